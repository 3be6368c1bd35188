/*
 * Turns a newly seen device into a notice for the notifier. AnnounceDevice writes the client
 * number as dotted text for HandOffNewDevice, which picks a route by version class: start the
 * notifier as a process, or write a profile file. The class is read from the registry again for
 * each notice, so no state is kept between calls. Failures end in a log line and no result goes
 * back to the caller.
 */
#include "mediaserver/upnp/NotifierHandOff.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/log/LogClient.h"
#include "library/ServiceSettings.h"
#include "platform/win/Folders.h"
#include "platform/win/Process.h"
#include "platform/win/Profile.h"
#include "platform/win/Registry.h"

namespace mediaserver {

namespace {

constexpr const char* kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The notifier shows its notice and ends; a child still running after this long is left alone.
constexpr uint32_t kReapMilliseconds = 10 * 60 * 1000;

// Leaves `at` on the first character not taken, so the caller can check what follows. At most nine
// digits are read, which keeps the value within 32 bits; a tenth stays unread. Without a digit it
// returns false and `value` is 0.
bool ParseNumber(const std::string& text, size_t& at, uint32_t& value)
{
    const size_t start = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 9)
        value = value * 10 + static_cast<uint32_t>(text[at++] - '0');
    return at > start;
}

} // namespace

int WindowsVersionClass(const std::optional<OsVersionRecord>& record)
{
    // 999 is above the limit of 8 that HandOffNewDevice tests, so a missing record leads to the
    // file.
    if (!record)
        return 999;
    const OsVersionRecord& v = *record;
    if (v.platform == OsVersionRecord::Windows95Family) {
        if (v.major == 4 && v.minor == 0)
            return v.build == 1111 ? 3 : 2;
        if (v.major == 4 && v.minor == 10)
            return 4;
        if (v.major == 4 && v.minor == 90)
            return 7;
        return 999;
    }
    if (v.platform == OsVersionRecord::NtFamily) {
        if (v.major <= 3)
            return 1;
        if (v.major == 4)
            return 5;
        if (v.major == 5 && v.minor == 0)
            return 6;
        if (v.major == 5 && v.minor == 1)
            return 8;
        return 9;  // 5.2 and every later version
    }
    return 999;
}

std::optional<OsVersionRecord> ReadOsVersionRecord()
{
    using platform::win::Hive;
    using platform::win::Registry;
    const std::optional<std::string> version = Registry::GetString(Hive::LocalMachine, kVersionKey, "CurrentVersion");
    if (!version)
        return std::nullopt;
    OsVersionRecord record;
    size_t at = 0;
    // For "5.1" this reads 5 and stops on the dot; the second read takes 1 and must reach the end,
    // so "5." and "5.1.2" give no record.
    if (!ParseNumber(*version, at, record.major) || at >= version->size() || (*version)[at] != '.')
        return std::nullopt;
    ++at;
    if (!ParseNumber(*version, at, record.minor) || at != version->size())
        return std::nullopt;
    if (const auto build = Registry::GetString(Hive::LocalMachine, kVersionKey, "CurrentBuildNumber")) {
        size_t b = 0;
        // The result can be ignored: without leading digits the build stays 0, and the class of an
        // NT-family record does not depend on it.
        ParseNumber(*build, b, record.build);
    }
    return record;
}

int GetWindowsVersionClass()
{
    return WindowsVersionClass(ReadOsVersionRecord());
}

std::string NotifierParameters(int32_t status, const std::string& address)
{
    return std::string("/") + (status == 1 ? "Allow" : "Deny") + " /IP:" + address;
}

std::filesystem::path NotifierFolder()
{
    return library::SettingsFolder() / "Notify";
}

std::filesystem::path NotifierHandOffFile()
{
    return NotifierFolder() / "ZRN1.TMP";
}

std::filesystem::path NotifierProgram()
{
    return platform::win::ProgramFolder() / "Quillnote";
}

void HandOffNewDevice(int32_t status, const std::string& address)
{
    const std::string parameters = NotifierParameters(status, address);
    if (GetWindowsVersionClass() <= 8) {
        // The program takes the two words as its arguments; no shell ever sees the address.
        platform::win::SpawnOptions options;
        options.detach = true;
        const auto pid = platform::win::CreateProcess(NotifierProgram().string(),
                                                      {status == 1 ? "/Allow" : "/Deny", "/IP:" + address}, options);
        if (!pid) {
            SERVICE_LOG("HandOffNewDevice: cannot start %s (%s)", NotifierProgram().c_str(), std::strerror(errno));
            return;
        }
        // The wait, up to ten minutes, gets its own thread so that the caller returns at once. The
        // process ID is copied into the lambda because this frame may be gone by then.
        std::thread([p = *pid] { platform::win::WaitForProcess(p, kReapMilliseconds); }).detach();
        return;
    }
    const std::filesystem::path folder = NotifierFolder();
    if (!platform::win::CreateFolder(folder)) {
        SERVICE_LOG("HandOffNewDevice: cannot create %s", folder.c_str());
        return;
    }
    if (!platform::win::WritePrivateProfileString("Zorvan", "IP", parameters.c_str(), NotifierHandOffFile().c_str()))
        SERVICE_LOG("HandOffNewDevice: cannot write %s", NotifierHandOffFile().c_str());
}

void AnnounceDevice(uint32_t client, bool admitted)
{
    // The first octet is in the top byte: 0x01020304 gives the octets 1, 2, 3 and 4 in that order.
    const std::string address = std::to_string(client >> 24) + "." + std::to_string((client >> 16) & 0xFF) + "." +
                                std::to_string((client >> 8) & 0xFF) + "." + std::to_string(client & 0xFF);
    HandOffNewDevice(admitted ? 1 : 0, address);
}

} // namespace mediaserver
