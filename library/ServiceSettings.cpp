#include "library/ServiceSettings.h"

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
    return static_cast<int32_t>(GetPrivateProfileInt("Sharehost", "SupportXbox", 0, SettingsFile()));
}

} // namespace library
