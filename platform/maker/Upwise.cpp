// libUpwise.so: the updater library's check, answered from a setting (see Upwise.h).
#include "platform/maker/Upwise.h"

#include "platform/win/Folders.h"
#include "platform/win/Registry.h"

#include <chrono>
#include <thread>


namespace {

uint32_t DwordSetting(const char* name)
{
    using platform::win::Registry;
    platform::win::RegValue value;
    if (Registry::QueryValue(platform::win::Hive::CurrentUser, upwise::kSettingsKey, name, value) !=
            platform::win::ERROR_SUCCESS ||
        value.type != platform::win::REG_DWORD)
        return 0;   // missing or of another type: as if not set
    return value.dword;
}

} // namespace

extern "C" __attribute__((visibility("default"))) unsigned char QuickCheckForUpdates(const char* arguments)
{
    const auto appData = platform::win::GetFolder(platform::win::Folder::AppData);
    upwise::AppendRecord(upwise::LogFolder(appData) / "checks.log", {arguments ? arguments : ""});
    if (uint32_t delay = DwordSetting("Delay"))
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return DwordSetting("UpdateAvailable") != 0 ? 1 : 0;
}
