#include "engine/dshow/tests/EngineSandbox.h"

#include "foundation/sys/SystemHelpers.h"
#include "platform/win/Folders.h"

namespace enginetest {

namespace fs = std::filesystem;

EngineSandbox::EngineSandbox()
{
    fs::create_directories(SystemFolder());
    const fs::path standIns = platform::win::ProgramFolder() / "system32";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(standIns, ec))
        fs::copy_file(entry.path(), SystemFolder() / entry.path().filename(), fs::copy_options::overwrite_existing, ec);
}

bool MakeVersionedFile(const fs::path& file, const std::string& version, std::string* why)
{
    const fs::path section = file.parent_path() / (file.filename().string() + ".section");
    std::string text = "FileVersion=" + version + "\nProductVersion=" + version + "\n";
    text.push_back('\0');
    zorvan::test::WriteFile(section, text);
    // Any small ELF file serves as the body; only its version section is read.
    // Any small ELF file serves as the body (here the build's stand-in library, its own version
    // section replaced); only the version section is read.
    const fs::path body = platform::win::ProgramFolder() / "system32" / "OggDS.dll";
    auto result = zorvan::test::Run({"objcopy", "--remove-section=.zorvan_version", "--add-section",
                                     ".zorvan_version=" + section.string(), body.string(), file.string()});
    fs::remove(section);
    if (result.exitCode != 0 && why)
        *why = "objcopy: " + result.err;
    return result.exitCode == 0;
}

std::string ProgramVersion()
{
    std::string version;
    GetFileProductVersion(platform::win::ModulePath(), version);
    return version;
}

} // namespace enginetest
