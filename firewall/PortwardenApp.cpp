/*
 * Turns a command line into an exit code: parse the arguments, read a port from the first one's
 * value, and turn to the firewall only if that port is in range. InitInstance resets m_port and
 * m_failure first, so Port and Failure describe the latest run.
 */
#include "firewall/PortwardenApp.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "firewall/CmdLineArgList.h"
#include "firewall/Resource.h"

namespace {

// Ports the firewall is asked about; it refuses those it cannot hold (above 65535).
constexpr int32_t kLowestPort = 1;
constexpr int32_t kHighestPort = 99999;

struct StringEntry {
    int id;
    const char* text;
};
constexpr StringEntry kStrings[] = {
    {IDS_FIREWALL_ENTRY_NAME, "Zorvan Media Sharing Service"},
};

} // namespace

std::string LoadResourceString(int id)
{
    for (const StringEntry& entry : kStrings)
        if (entry.id == id)
            return entry.text;
    return {};
}

CPortwardenApp::CPortwardenApp(FirewallManagerFactory createManager) : m_createManager(std::move(createManager)) {}

int32_t CPortwardenApp::PortFromText(const std::string& text)
{
    size_t pos = 0;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    int64_t value = 0;
    // One above the int32 maximum, so that negation can still reach the int32 minimum; the
    // positive side is cut back by one below.
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    // Capping at each digit keeps value * 10 within int64 however long the text is: 4295017296
    // stops at 2147483648.
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
        value = std::min(kLimit, value * 10 + (text[pos] - '0'));
    if (negative)
        value = -value;
    if (value > std::numeric_limits<int32_t>::max())
        value = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

int CPortwardenApp::InitInstance(const std::string& commandLine)
{
    // No window and no message loop: no toolkit or COM start-up is needed.
    m_port = 0;
    m_failure = fw::S_OK;

    CCmdLineArgList args;
    args.Parse(commandLine);
    if (args.GetCount() == 0)
        return kExitNoPort;

    // Only the first argument counts; the rest were parsed and are ignored.
    m_port = PortFromText(args.GetAt(0).GetValue());
    // A switch without a value, such as /port or -5, reads as 0 and ends here, before a manager is
    // made.
    if (m_port < kLowestPort || m_port > kHighestPort)
        return kExitNoPort;

    const std::string name = LoadResourceString(IDS_FIREWALL_ENTRY_NAME);
    return OpenFirewallPort(m_createManager, m_port, name, &m_failure) ? kExitPortOpen : kExitNotOpened;
}
