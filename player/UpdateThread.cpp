/*
 * Runs one update check on a worker thread and launches the updater when the library reports a
 * newer version. MakeUpdateArguments prepares what both are given; CreateThread starts
 * InitInstance, which posts the result and then sets m_ended under m_lock. WaitForEnd sleeps on
 * that flag and joins the thread. The worker uses the object's members until it ends, so the owner
 * either waits successfully or calls Abandon and keeps the object alive.
 */
#include "player/UpdateThread.h"

#include "foundation/log/LogClient.h"
#include "platform/win/Process.h"

#include <dlfcn.h>

namespace {

std::string WithoutBlanks(std::string s)
{
    std::erase(s, ' ');
    return s;
}

using QuickCheckFn = unsigned char (*)(const char*);

} // namespace

UpdateArguments MakeUpdateArguments(const std::string& productVersion, const std::string& folder)
{
    std::string dir = folder;
    // Stops at one character so that the root folder "/" survives; "/opt/p//" becomes "/opt/p".
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    const std::string product = "prd=" + WithoutBlanks(kUpdateProductId) + "&ver=" + WithoutBlanks(productVersion);
    UpdateArguments a;
    a.text = "/V \"" + product + "\" /T /P \"" + dir + "\"";
    a.parameters = "/V \"" + product + "\"  /P \"" + dir + "\"";
    a.argv = {"/V", product, "/P", dir};
    return a;
}

CUpdateThread::CUpdateThread(std::string libraryPath, std::string programPath, UpdateArguments arguments,
                             bool silent, platform::win::WindowRef resultTarget)
    : m_libraryPath(std::move(libraryPath)), m_programPath(std::move(programPath)),
      m_arguments(std::move(arguments)), m_silent(silent), m_target(std::move(resultTarget))
{
}

CUpdateThread::~CUpdateThread()
{
    if (m_thread.joinable())
        m_thread.join();
}

bool CUpdateThread::CreateThread()
{
    // Running from the moment the check is asked for, so that a request right after this one is
    // refused even before the new thread has begun.
    m_running = true;
    try {
        m_thread = std::thread([this] { InitInstance(); });
    } catch (const std::system_error&) {
        // No worker exists to clear the flag or report the end, so both are settled here.
        m_running = false;
        std::lock_guard hold(m_lock);
        m_ended = true;
        return false;
    }
    return true;
}

bool CUpdateThread::InitInstance()
{
    m_running = true;
    Result result = kCheckFailed;
    if (void* module = dlopen(m_libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (auto check = reinterpret_cast<QuickCheckFn>(dlsym(module, "QuickCheckForUpdates"))) {
            result = check(m_arguments.text.c_str()) != 0 ? kUpdateAvailable : kNoUpdate;
            if (result == kUpdateAvailable) {
                g_log.PrintA(0, 0, "CUpdateThread: starting %s %s\n", m_programPath.c_str(),
                             m_arguments.parameters.c_str());
                // The waiting thread below holds only a copy of the pid, so it may outlive this
                // object, and the check does not wait for the updater to exit.
                platform::win::SpawnOptions detached;
                detached.detach = true;
                // A failure to start the updater is not reported.
                if (auto pid = platform::win::CreateProcess(m_programPath, m_arguments.argv, detached))
                    std::thread([p = *pid] { platform::win::WaitForProcess(p, 0xFFFFFFFFu); }).detach();
            }
        }
        dlclose(module);
    }
    platform::win::PostMessage(m_target, kMsgResult, result, m_silent ? 1 : 0);
    m_running = false;
    {
        // Set under the lock so that WaitForEnd cannot miss the signal between testing the flag
        // and going to sleep.
        std::lock_guard hold(m_lock);
        m_ended = true;
    }
    m_endedSignal.notify_all();
    return true;
}

bool CUpdateThread::WaitForEnd(std::chrono::milliseconds limit)
{
    {
        std::unique_lock hold(m_lock);
        if (!m_endedSignal.wait_for(hold, limit, [this] { return m_ended || !m_thread.joinable(); }))
            return false;
    }
    // m_ended is set shortly before the thread function returns; the join covers that remainder,
    // including the notify on m_endedSignal.
    if (m_thread.joinable())
        m_thread.join();
    return true;
}

void CUpdateThread::Abandon()
{
    if (m_thread.joinable())
        m_thread.detach();
}
