#include "library/ServiceSettings.h"

#include <sys/stat.h>
#include <time.h>

#include <mutex>

#include "library/ObjectID.h"
#include "platform/win/Folders.h"
#include "platform/win/Profile.h"

namespace library {

namespace fs = std::filesystem;
using namespace platform::win;

fs::path SettingsFolder()
{
    return GetFolder(Folder::CommonDocuments) / "Brennix" / "Zorvan";
}

fs::path SettingsFile() { return SettingsFolder() / "ORVSettings.ini"; }

uint16_t ReadHttpPort()
{
    // Read with overflow detection: "-1" or "4294967297" must not wrap into the valid range.
    const std::string text = GetPrivateProfileString("DB", "Port", "", SettingsFile());
    int32_t port = 0;
    if (!ParseObjectNumber(text, port) || port < 1 || port > 65535)
        return kDefaultHttpPort;
    return static_cast<uint16_t>(port);
}

std::string ReadFriendlyName(const std::string& defaultName)
{
    const fs::path folder = SettingsFolder();
    CreateFolder(folder);
    const fs::path file = SettingsFile();

    char buffer[261] = {};
    std::string name;
    if (GetPrivateProfileString("DB", "Name", "", buffer, sizeof(buffer), file) > 0) {
        name = buffer;
    } else {
        name = defaultName;
        WritePrivateProfileString("DB", "Name", name.c_str(), file);
    }

    const std::string placeholder = kComputerNamePlaceholder;
    const size_t at = name.find(placeholder);
    if (at != std::string::npos) {
        const std::string computer = GetComputerName();
        if (computer.empty())
            name.erase(at);
        else
            name.replace(at, placeholder.size(), computer);
    }
    return name;
}

int32_t ReadSupportXbox()
{
    // Asked on every Browse and Search: the file is parsed again only when its stamp changed.
    // A stamp from the last two seconds is not trusted (time stamps can be as coarse as that,
    // so a second same-size write could keep it); the file is read each time until it settles.
    struct Kept {
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        int32_t value = 0;
    };
    static std::mutex lock;
    static Kept kept;
    const std::string path = SettingsFile().string();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    const auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    {
        std::lock_guard guard(lock);
        if (kept.path == path && kept.device == info.st_dev && kept.inode == info.st_ino && kept.size == info.st_size &&
            same(kept.modified, info.st_mtim) && same(kept.changed, info.st_ctim))
            return kept.value;
    }
    const auto value = static_cast<int32_t>(GetPrivateProfileInt("Sharehost", "SupportXbox", 0, path));
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    constexpr time_t kSettleSeconds = 2;
    if (now.tv_sec - info.st_mtim.tv_sec > kSettleSeconds && now.tv_sec - info.st_ctim.tv_sec > kSettleSeconds) {
        std::lock_guard guard(lock);
        kept = {path, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim, value};
    }
    return value;
}

} // namespace library
