// The Quillnote notifier program: the command line and the hand-off file it takes, and the log
// it writes when no desktop notification can be shown (the tests run it without a session bus).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/win/Folders.h"
#include "platform/win/Process.h"
#include "platform/win/Profile.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Takes the session bus away from the programs the test starts, and gives it back.
class NoSessionBus {
public:
    NoSessionBus()
    {
        // Child processes inherit the environment, so the variables must be gone before a test
        // starts the program.
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
            const char* value = std::getenv(name);
            // The value is copied before unsetenv, since the pointer from getenv may not outlive
            // the change. An unset variable is kept as nullopt, distinct from one set to an empty
            // string.
            m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
    }
    ~NoSessionBus()
    {
        // A variable that was not set before is left unset.
        for (const auto& [name, value] : m_saved)
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// True once process `pid` holds an inotify descriptor with a watch on it: from then on a write
// to the watched folder reaches it.
bool WaitForInotifyWatch(pid_t pid, int timeoutMs)
{
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(timeoutMs)) {
        std::error_code error;
        // If the process has no readable fd folder, the error overload yields an empty range
        // instead of throwing, and the loop tries again until the timeout.
        for (const auto& entry : fs::directory_iterator(fds, error)) {
            if (fs::read_symlink(entry.path(), error).string() != "anon_inode:inotify")
                continue;
            // The descriptor exists before any watch is added to it. The kernel lists each watch
            // as an "inotify wd:" line in fdinfo, so that line is the proof that watching has
            // begun.
            std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
            for (std::string line; std::getline(info, line);)
                if (line.rfind("inotify wd:", 0) == 0)
                    return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class Quillnote : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so a build without the program
        // reports a skip and not a failure.
        if (!fs::exists(Program()))
            GTEST_SKIP() << Program() << " is not built";
    }
    static fs::path Program() { return platform::win::ProgramFolder() / "Quillnote"; }
    static fs::path Folder()
    {
        return platform::win::GetFolder(platform::win::Folder::CommonDocuments) / "Brennix" / "Zorvan" / "Notify";
    }
    static std::string Log() { return zorvan::test::ReadFile(Folder() / "Quillnote.log"); }
    static zorvan::test::CommandResult Run(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {Program().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return zorvan::test::Run(argv, 60);
    }

    zorvan::test::TempRoot m_root;
    // Built before SetUp and destroyed after each test, so the environment is restored even when
    // an assertion ends the test early.
    NoSessionBus m_noBus;
};

TEST_F(Quillnote, TellsOfTheDeviceOnItsCommandLine)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* logged;  // nullptr: nothing logged
    };
    // The accepted rows show that switches may start with a slash or a dash and that their case
    // does not matter. The refused rows lack the address or the verdict, carry shell text or
    // markup around the address, add an unknown switch, or are empty; each must exit with 1 and
    // leave no log.
    const Case cases[] = {
        {{"/Allow", "/IP:192.168.1.20"}, 0, "192.168.1.20 may now use your media library"},
        {{"-deny", "/ip:10.0.0.9"}, 0, "10.0.0.9 asked for your media library and was refused"},
        {{"/Allow"}, 1, nullptr},
        {{"/IP:1.2.3.4"}, 1, nullptr},
        {{"/Allow", "/IP:1.2.3.4; touch /tmp/x"}, 1, nullptr},
        {{"/Allow", "/IP:<b>1.2.3.4</b>"}, 1, nullptr},
        {{"/Allow", "/IP:1.2.3.4", "/Extra"}, 1, nullptr},
        {{}, 1, nullptr},
    };
    for (const Case& c : cases) {
        // Each case starts without a log, so a line from an earlier case cannot satisfy this one,
        // and the absence check below means something.
        fs::remove(Folder() / "Quillnote.log");
        const auto result = Run(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << testing::PrintToString(c.args) << result.err;
        if (c.logged)
            EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
        else
            EXPECT_FALSE(fs::exists(Folder() / "Quillnote.log")) << testing::PrintToString(c.args);
    }
}

TEST_F(Quillnote, ReadsTheHandOffFileOnceOrWhileWatching)
{
    const fs::path handOff = Folder() / "ZRN1.TMP";
    // This has to run before the hand-off file is written below, as it checks the failure when
    // there is none.
    EXPECT_EQ(Run({"/File"}).exitCode, 1) << "no hand-off yet";
    ASSERT_TRUE(platform::win::CreateFolder(Folder()));
    ASSERT_TRUE(platform::win::WritePrivateProfileString("Zorvan", "IP", "/Deny /IP:10.1.2.3", handOff));
    EXPECT_EQ(Run({"/File"}).exitCode, 0);
    EXPECT_NE(Log().find("10.1.2.3 asked for your media library"), std::string::npos) << Log();

    // The watcher tells of every hand-off the service writes while it runs.
    const auto pid = platform::win::CreateProcess(Program().string(), {"/Watch"});
    ASSERT_TRUE(pid);
    // The second hand-off is written only after the watch exists, so that the write raises an
    // event for the watcher. This is an EXPECT so that the test goes on to stop the process even
    // after a timeout.
    EXPECT_TRUE(WaitForInotifyWatch(*pid, 30000)) << "the watcher never watched the folder";
    ASSERT_TRUE(platform::win::WritePrivateProfileString("Zorvan", "IP", "/Allow /IP:10.9.9.9", handOff));
    bool told = false;
    // Polls up to 100 times with 50 ms pauses, about five seconds, because the watcher writes its
    // log asynchronously.
    for (int i = 0; i < 100 && !told; ++i) {
        told = Log().find("10.9.9.9 may now use") != std::string::npos;
        if (!told)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(*pid, SIGTERM);
    // Starts at a value that cannot pass for success if the wait does not fill it in.
    int exitCode = -1;
    EXPECT_TRUE(platform::win::WaitForProcess(*pid, 5000, &exitCode));
    // SIGTERM has to lead to an orderly exit with 0, not to death by the signal.
    EXPECT_EQ(exitCode, 0);
    // Checked last, so the watcher has already been told to stop when this fails.
    EXPECT_TRUE(told) << Log();
}

} // namespace
