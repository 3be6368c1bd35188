#pragma once
// Helpers for tests that run the real ZorvanService: a private program folder holding a copy
// of the program, its log library and its media kits modules (the service writes its
// description files beside itself, so tests running at once must not share one), and its
// registry keys.
#include "platform/win/Registry.h"

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/TestSupport.h"

namespace mediaserver::test {

class ProgramFolder {
public:
    ProgramFolder()
    {
        const std::filesystem::path built = zorvan::test::BinaryDir() / "bin";
        std::filesystem::create_directories(m_dir / "bin");
        for (const char* file :
             {"ZorvanService", "zorvanctl", "libBnxLog.so", "libZorvanTagKit.so", "libZorvanImageKit.so"})
            if (std::filesystem::exists(built / file))
                std::filesystem::copy_file(built / file, m_dir / "bin" / file);
    }
    std::filesystem::path Folder() const { return m_dir / "bin"; }
    std::filesystem::path Program() const { return Folder() / "ZorvanService"; }
    bool Exists() const { return std::filesystem::exists(Program()); }

private:
    zorvan::test::TempDir m_dir;
};

inline std::optional<std::string> ClassesRootString(const std::string& key, const std::string& name = "")
{
    return platform::win::Registry::GetString(platform::win::Hive::ClassesRoot, key, name);
}

inline bool ClassesRootKey(const std::string& key)
{
    return platform::win::Registry::KeyExists(platform::win::Hive::ClassesRoot, key);
}

} // namespace mediaserver::test
