// The updater stand-ins: the library's answer from the user's settings, and the program's log of
// the argument vector it was started with.
#include "platform/maker/Upwise.h"

#include "platform/win/Folders.h"
#include "platform/win/Process.h"
#include "platform/win/Registry.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using platform::win::Hive;
using platform::win::Registry;
using platform::win::RegValue;

namespace {

std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

fs::path Logs() { return upwise::LogFolder(platform::win::GetFolder(platform::win::Folder::AppData)); }

using CheckFn = unsigned char (*)(const char*);

TEST(Upwise, TheLibraryAnswersFromTheSettingAndRecordsTheQuestion)
{
    zorvan::test::TempRoot root;
    void* module = dlopen((platform::win::ProgramFolder() / "libUpwise.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto check = reinterpret_cast<CheckFn>(dlsym(module, "QuickCheckForUpdates"));
    ASSERT_NE(check, nullptr);

    struct Case {
        const char* what;
        std::optional<RegValue> setting;
        unsigned char expected;
    };
    // The last row holds the bytes of a little-endian 1 but must still answer 0, because the
    // library checks the value's type before its content.
    const Case cases[] = {
        {"no setting", std::nullopt, 0},
        {"UpdateAvailable 1", RegValue::Dword(1), 1},
        {"UpdateAvailable 0", RegValue::Dword(0), 0},
        {"any other number", RegValue::Dword(7), 1},
        {"a text, not a number", RegValue::String("1"), 0},
        {"binary", RegValue::Binary({1, 0, 0, 0}), 0},
    };
    std::vector<std::vector<std::string>> asked;
    for (const Case& c : cases) {
        // Clears the previous row's value, so that the "no setting" row and the others start
        // alike. The result is ignored, as there may be nothing to delete.
        Registry::DeleteValue(Hive::CurrentUser, upwise::kSettingsKey, "UpdateAvailable");
        if (c.setting) {
            ASSERT_EQ(Registry::SetValue(Hive::CurrentUser, upwise::kSettingsKey, "UpdateAvailable", *c.setting), 0);
        }
        // The row's name makes each question different, so the comparison after the loop also
        // proves the order of the records.
        const std::string question = std::string("/V \"prd=X&ver=1\" /T /P \"") + c.what + "\"";
        EXPECT_EQ(check(question.c_str()), c.expected) << c.what;
        asked.push_back({question});
    }
    EXPECT_EQ(upwise::ParseRecords(ReadAll(Logs() / "checks.log")), asked);
    dlclose(module);
}

TEST(Upwise, TheProgramLogsItsArgumentVectorAsGiven)
{
    zorvan::test::TempRoot root;
    // Covers quotes, a backslash, a line feed and an empty argument. The line feed is logged as a
    // backslash and an n, which keeps the argument on one line of the record.
    const std::vector<std::string> args = {"/V", "prd=A&ver=2,1", "/P", "/opt/a \"quoted\" /T folder\\x", "two\nlines", ""};
    auto pid = platform::win::CreateProcess((platform::win::ProgramFolder() / "Upwise").string(), args);
    ASSERT_TRUE(pid);
    int code = -1;
    ASSERT_TRUE(platform::win::WaitForProcess(*pid, 60000, &code));
    EXPECT_EQ(code, 0);
    auto records = upwise::ParseRecords(ReadAll(Logs() / "upwise.log"));
    // Must stop the test on a mismatch, since the next line indexes the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], args);
}

} // namespace
