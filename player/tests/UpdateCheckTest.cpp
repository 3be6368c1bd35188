// The update check of the running player (in this process, against the updater stand-ins beside
// it) and the update thread on its own over broken installations.
#include "platform/maker/Upwise.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/tests/UiTestApp.h"
#include "platform/win/Folders.h"
#include "platform/win/Registry.h"
#include "player/FECFileDialog.h"
#include "player/MainFrm.h"
#include "player/OvPlayerApp.h"
#include "player/PlayListDlg.h"
#include "player/UpdateThread.h"
#include "player/VideoFrame.h"
#include "player/tests/PlayerTestBase.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XdgSandbox.h"

#include <gtest/gtest.h>

#include <QTest>

#include <fstream>
#include <sstream>

// Under the leak checker: fontconfig keeps what Qt's font database asked of it until the process
// ends, which says nothing about the player.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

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

fs::path UpwiseLogs() { return upwise::LogFolder(platform::win::GetFolder(platform::win::Folder::AppData)); }
std::vector<std::vector<std::string>> UpdaterRuns() { return upwise::ParseRecords(ReadAll(UpwiseLogs() / "upwise.log")); }
std::vector<std::vector<std::string>> Questions() { return upwise::ParseRecords(ReadAll(UpwiseLogs() / "checks.log")); }

void SetUpwise(const char* name, uint32_t value)
{
    ASSERT_EQ(Registry::SetValue(Hive::CurrentUser, upwise::kSettingsKey, name, RegValue::Dword(value)), 0);
}

// The program folder as the updater is given it: without its trailing "/".
std::string Folder() { return platform::win::ProgramFolder().string(); }

// A started player in a fresh ZORVAN_ROOT; its message boxes are recorded and answered OK.
class UpdateCheck : public PlayerTestBase {
protected:
    void TearDown() override
    {
        PlayerTestBase::TearDown();
        COvPlayerApp::SetUpdateWaitLimitForTest(std::chrono::seconds(60));
    }
    // Starts the player, whose start-up asks silently.
    bool Start()
    {
        results = theApp.UpdateResultsReceived();
        started = theApp.InitInstance({});
        return started;
    }
    // Waits until `n` more checks reported back (60 s at most).
    bool ResultsArrived(int n)
    {
        results += n;
        return QTest::qWaitFor([&] { return theApp.UpdateResultsReceived() >= results; }, 60000);
    }

    int results = 0;
};

TEST_F(UpdateCheck, AReportedUpdateStartsTheUpdaterWithTheArgumentsAsSeparateWords)
{
    SetUpwise("UpdateAvailable", 1);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(ResultsArrived(1));
    EXPECT_TRUE(boxes.empty());

    const std::string product = "prd=BrennixMediaPlayer&ver=2,1,0,1";
    const std::string text = "/V \"" + product + "\" /T /P \"" + Folder() + "\"";
    EXPECT_EQ(Questions(), std::vector<std::vector<std::string>>{{text}}) << "the library is asked with the whole text";
    ASSERT_TRUE(QTest::qWaitFor([] { return !UpdaterRuns().empty(); }, 60000));
    EXPECT_EQ(UpdaterRuns(), (std::vector<std::vector<std::string>>{{"/V", product, "/P", Folder()}}));

    ASSERT_NE(theApp.GetUpdateThread(), nullptr);
    const std::string parameters = theApp.GetUpdateThread()->Parameters();
    EXPECT_EQ(parameters, "/V \"" + product + "\"  /P \"" + Folder() + "\"");
    std::string withoutSwitch = text;
    withoutSwitch.erase(withoutSwitch.find("/T"), 2);
    EXPECT_EQ(parameters, withoutSwitch) << "two blanks where /T stood";
}

TEST_F(UpdateCheck, NoUpdateIsSilentAtStartAndString295WhenAskedFromAnyWindow)
{
    ASSERT_TRUE(Start());   // UpdateAvailable not set: none
    ASSERT_TRUE(ResultsArrived(1));
    EXPECT_TRUE(boxes.empty());

    const std::function<bool()> asks[] = {
        [] { return theApp.GetMainFrame()->OnCommand(32893); },
        [] { return theApp.GetVideoWnd()->OnCommand(32893); },
        [] { return theApp.GetPlayListWnd()->OnCommand(32893); },
    };
    for (const auto& ask : asks) {
        boxes.clear();
        EXPECT_TRUE(ask());
        ASSERT_TRUE(ResultsArrived(1));
        EXPECT_EQ(boxes, std::vector<uint32_t>{295});
    }
    EXPECT_EQ(boxText.back(), "No updates available! Your software is up-to-date!");
    EXPECT_TRUE(UpdaterRuns().empty());
}

TEST_F(UpdateCheck, ASecondRequestDuringACheckIsRefusedAndClosingWaitsForTheCheck)
{
    SetUpwise("Delay", 3000);
    ASSERT_TRUE(Start());
    CUpdateThread* check = theApp.GetUpdateThread();
    ASSERT_NE(check, nullptr);
    EXPECT_TRUE(check->IsRunning());
    EXPECT_FALSE(theApp.CheckForUpdates(false));
    EXPECT_EQ(theApp.GetUpdateThread(), check);

    // Closing waits for the check (well within the limit) and frees it; the refused request and
    // the silent check show nothing.
    started = false;
    theApp.ExitInstance();
    EXPECT_EQ(theApp.GetUpdateThread(), nullptr);
    QCoreApplication::processEvents();
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(Questions().size(), 1u);
}

TEST_F(UpdateCheck, ACheckThatOutlastsTheLimitAtExitRunsOnWithItsObject)
{
    SetUpwise("Delay", 1500);
    COvPlayerApp::SetUpdateWaitLimitForTest(std::chrono::milliseconds(50));
    ASSERT_TRUE(Start());
    CUpdateThread* check = theApp.GetUpdateThread();
    ASSERT_NE(check, nullptr);
    started = false;
    theApp.ExitInstance();
    EXPECT_EQ(theApp.GetUpdateThread(), nullptr);
    // The object was left to its thread (never deleted), which ends on its own and reports to
    // no one: the player is gone.
    ASSERT_TRUE(QTest::qWaitFor([check] { return !check->IsRunning(); }, 60000));
    QCoreApplication::processEvents();
    EXPECT_EQ(theApp.UpdateResultsReceived(), results);
    EXPECT_TRUE(boxes.empty());
}

// The update thread on its own, over installations the player may meet.
class UpdateThreadAlone : public ::testing::Test {
protected:
    void SetUp() override { zorvan::test::UiApp(); }
    // Runs a check of `library` and `program` with the arguments for `folder` and returns what
    // it reported.
    uintptr_t Check(const fs::path& library, const fs::path& program, const std::string& folder)
    {
        auto queue = std::make_shared<platform::win::MessageQueue>();
        CUpdateThread thread(library.string(), program.string(), MakeUpdateArguments("2, 1, 0, 1", folder), false,
                             platform::win::WindowPtr(queue));
        EXPECT_TRUE(thread.CreateThread());
        platform::win::Message m;
        EXPECT_TRUE(queue->GetMessage(m, 60000));
        EXPECT_EQ(m.message, CUpdateThread::kMsgResult);
        EXPECT_EQ(m.lParam, 0);
        EXPECT_TRUE(thread.WaitForEnd(std::chrono::seconds(60)));
        EXPECT_FALSE(thread.IsRunning());
        return m.wParam;
    }
    static fs::path Beside(const char* name) { return platform::win::ProgramFolder() / name; }

    zorvan::test::TempRoot root;
    zorvan::test::TempDir dir;
};

TEST_F(UpdateThreadAlone, BrokenInstallationsEndTheCheckQuietly)
{
    SetUpwise("UpdateAvailable", 1);
    const std::string folder = dir.path().string();
    fs::copy_file(Beside("Upwise"), dir / "not-executable");
    fs::permissions(dir / "not-executable", fs::perms::owner_read | fs::perms::owner_write);

    struct Case {
        const char* what;
        fs::path library;
        fs::path program;
        uintptr_t expected;
    };
    const Case cases[] = {
        {"no library", dir / "libUpwise.so", Beside("Upwise"), CUpdateThread::kCheckFailed},
        {"a library without the export", Beside("libBnxLog.so"), Beside("Upwise"), CUpdateThread::kCheckFailed},
        {"no updater program", Beside("libUpwise.so"), dir / "Upwise", CUpdateThread::kUpdateAvailable},
        {"an updater that is not executable", Beside("libUpwise.so"), dir / "not-executable",
         CUpdateThread::kUpdateAvailable},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Check(c.library, c.program, folder), c.expected) << c.what;
    EXPECT_TRUE(UpdaterRuns().empty());
}

TEST_F(UpdateThreadAlone, AFolderWithQuotesAndASwitchInItsNameIsOneArgument)
{
    SetUpwise("UpdateAvailable", 1);
    const fs::path folder = dir / "say \"hi\" /P" / "Tools";
    fs::create_directories(folder);
    fs::copy_file(Beside("libUpwise.so"), folder / "libUpwise.so");
    fs::copy_file(Beside("Upwise"), folder / "Upwise");
    EXPECT_EQ(Check(folder / "libUpwise.so", folder / "Upwise", folder.string() + "/"), CUpdateThread::kUpdateAvailable);
    ASSERT_TRUE(QTest::qWaitFor([] { return !UpdaterRuns().empty(); }, 60000));
    EXPECT_EQ(UpdaterRuns(), (std::vector<std::vector<std::string>>{
                                 {"/V", "prd=BrennixMediaPlayer&ver=2,1,0,1", "/P", folder.string()}}));
    EXPECT_EQ(Questions(), (std::vector<std::vector<std::string>>{
                               {"/V \"prd=BrennixMediaPlayer&ver=2,1,0,1\" /T /P \"" + folder.string() + "\""}}));
}

} // namespace
