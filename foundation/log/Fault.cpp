/*
 * Keeps two pieces of state under one mutex, the first noted start failure and the set of kinds
 * already reported, and writes faults to stderr and syslog. ReportOnce decides under the lock and
 * calls Report after releasing it.
 */
#include "foundation/log/Fault.h"

#include "platform/win/Folders.h"

#include <syslog.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

namespace zorvan::fault {
namespace {

std::mutex g_lock;
std::string g_startFailure;
std::set<std::string> g_reported;

} // namespace

void NoteStartFailure(const std::string& cause)
{
    std::lock_guard lock(g_lock);
    if (g_startFailure.empty())
        g_startFailure = cause;
}

std::string TakeStartFailure()
{
    std::lock_guard lock(g_lock);
    // The exchange leaves an empty string, which NoteStartFailure takes as nothing noted, so the
    // next cause is kept.
    return std::exchange(g_startFailure, {});
}

void Report(const std::string& text)
{
    const std::string name = platform::win::ModuleBaseName();
    std::fprintf(stderr, "%s: %s\n", name.c_str(), text.c_str());
    std::fflush(stderr);
    // openlog is left to the program: without it syslog names the program itself.
    syslog(LOG_ERR, "%s", text.c_str());
}

bool ReportOnce(const std::string& kind, const std::string& text)
{
    {
        std::lock_guard lock(g_lock);
        // Of two threads reporting one kind together, only one inserts it and goes on.
        if (!g_reported.insert(kind).second)
            return false;
    }
    Report(text);
    return true;
}

void ResetReported()
{
    std::lock_guard lock(g_lock);
    g_reported.clear();
}

} // namespace zorvan::fault
