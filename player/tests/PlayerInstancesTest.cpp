// Single instance and the messages other programs send: the player under test runs in this
// process, the second instances and the sending tool as real processes.
#include "platform/ui/CopyDataReceiver.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/tests/UiTestApp.h"
#include "platform/win/CodePage.h"
#include "platform/win/CopyData.h"
#include "platform/win/Folders.h"
#include "platform/win/Registry.h"
#include "player/CopyDataMessages.h"
#include "player/MainFrm.h"
#include "player/OvPlayerApp.h"
#include "player/PlayListDlg.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>

namespace fs = std::filesystem;
using platform::win::Hive;
using platform::win::Registry;
using platform::win::RegValue;

namespace {

// Hosts the first player in this process and owns the child processes a test launches. TearDown
// runs even when an ASSERT leaves the test early, so both are ended there and not in the tests.
class Instances : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorvan::test::UiApp();
        // The guard here must use the same name as the launched program, or the two would not
        // recognise each other as instances of one player.
        SingleInstanceGuard::SetPropertyNameForTest("ZorvanMediaPlayer");
        // Answers message boxes at once; a modal one would wait for a click and stall the test.
        platform::ui::SetMessageBoxHook([](const platform::ui::MessageBoxCall&) { return platform::ui::IDOK; });
    }
    void TearDown() override
    {
        // ExitInstance is only due after an InitInstance that succeeded.
        if (started)
            theApp.ExitInstance();
        for (auto& p : processes)
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(10000);
            }
        platform::ui::SetMessageBoxHook(nullptr);
        SingleInstanceGuard::SetPropertyNameForTest("");
    }
    // The assignment is intended: the result is kept for TearDown and also returned to the
    // caller's ASSERT_TRUE.
    bool Start() { return started = theApp.InitInstance({}); }
    CPlayListDlg* List() { return theApp.GetPlayListWnd(); }

    static QString Program(const char* name)
    {
        return QString::fromStdString((platform::win::ProgramFolder() / name).string());
    }
    // Starts a program; the event loop of this process keeps running while it works.
    QProcess* Launch(const char* name, const QStringList& args, const fs::path& cwd = fs::current_path())
    {
        processes.push_back(std::make_unique<QProcess>());
        // The raw pointer stays valid when later launches grow the vector, since only the
        // unique_ptr moves and not the QProcess.
        QProcess* p = processes.back().get();
        p->setWorkingDirectory(QString::fromStdString(cwd.string()));
        p->start(Program(name), args);
        return p;
    }
    // The exit code, or -1 when it did not end within the limit.
    int Finish(QProcess* p)
    {
        // qWaitFor keeps handling events. A blocking waitForFinished would stop the player in this
        // process from answering the child, which could then not finish.
        if (!QTest::qWaitFor([p] { return p->state() == QProcess::NotRunning; }, 60000))
            return -1;
        // The exit code means nothing after a crash or a kill, so those also give -1.
        return p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
    }
    int Run(const char* name, const QStringList& args, const fs::path& cwd = fs::current_path())
    {
        return Finish(Launch(name, args, cwd));
    }
    std::vector<std::string> Paths()
    {
        std::vector<std::string> out;
        for (int i = 0; i < List()->GetItemCount(); ++i)
            out.push_back(List()->GetEntry(i)->path);
        return out;
    }

    // Members are destroyed in reverse order, so the process objects are gone before this root is.
    zorvan::test::TempRoot root;
    std::vector<std::unique_ptr<QProcess>> processes;
    bool started = false;
};

TEST_F(Instances, ASecondInstanceHandsItsPathsToTheFirstAndEnds)
{
    ASSERT_TRUE(Start());
    EXPECT_TRUE(theApp.Guard().HoldsLock());
    zorvan::test::TempDir dir;
    zorvan::test::WriteFile(dir / "a b.mkv", "x");
    zorvan::test::WriteFile(dir / "other/rel.mp3", "x");
    // The canonical form has symbolic links resolved, so it can be compared with the path the
    // player stored.
    const std::string ab = fs::canonical(dir / "a b.mkv").string();

    // QProcess uses no shell, so the quotes reach the program as part of the argument. The path
    // expected in the list has none.
    EXPECT_EQ(Run("ZorvanMediaPlayer", {QString::fromStdString("\"" + ab + "\"")}), 0);
    EXPECT_EQ(Paths(), std::vector<std::string>{ab});
    EXPECT_EQ(List()->CurrentIndex(), 0);

    // Relative paths are the second instance's: made absolute against its own folder.
    EXPECT_EQ(Run("ZorvanMediaPlayer", {"rel.mp3", "../a b.mkv"}, dir / "other"), 0);
    // Handed paths are appended and duplicates are kept: the first entry stays at index 0, rel.mp3
    // lands at 1 and becomes current, and the same mkv appears again at 2.
    EXPECT_EQ(Paths(), (std::vector<std::string>{ab, fs::canonical(dir / "other/rel.mp3").string(), ab}));
    EXPECT_EQ(List()->CurrentIndex(), 1) << "the first handed path plays";

    EXPECT_EQ(Run("ZorvanMediaPlayer", {}), 0) << "an empty command line still hands over";
    EXPECT_EQ(List()->GetItemCount(), 3);
}

TEST_F(Instances, TheToolHandsNetworkItemsAndClearsThePlaylist)
{
    ASSERT_TRUE(Start());
    // The tool's exit code tells the outcomes apart: 0 when the message was delivered, even if the
    // player adds nothing from it, 3 for the frame cut short and 2 for a window class that does
    // not exist.
    auto copydata = [&](QStringList args) { return Run("copydata", args); };
    // Each record is an address line, a title line and a blank line. The second address checks
    // that the scheme is accepted in upper case.
    EXPECT_EQ(copydata({"--code", "8082", "--text", "http://127.0.0.1:9/a/1.mp3\nOne\n\nHTTP://127.0.0.1:9/b/2.mp3\nTwo\n\n", "--zero"}), 0);
    ASSERT_EQ(List()->GetItemCount(), 2);
    EXPECT_EQ(List()->GetEntry(1)->title, "Two");
    EXPECT_EQ(List()->CurrentIndex(), 0);
    EXPECT_EQ(copydata({"--code", "8081", "--text", "Clear Playlist", "--zero"}), 0);
    EXPECT_EQ(List()->GetItemCount(), 0);
    // After the title One comes an address where the blank line belongs, so parsing stops before
    // even the first record is added.
    EXPECT_EQ(copydata({"--code", "8082", "--text", "http://127.0.0.1:9/a/1.mp3\nOne\nhttp://127.0.0.1:9/b/2.mp3\nTwo\n\n", "--zero"}), 0);
    EXPECT_EQ(List()->GetItemCount(), 0) << "a record without its blank line ends the parsing";
    EXPECT_EQ(copydata({"--code", "8083"}), 0);
    EXPECT_EQ(List()->GetItemCount(), 0);
    // An odd count and a frame cut short neither crash nor block the player.
    EXPECT_EQ(copydata({"--code", "8083", "--text", "/x\n", "--cb", "9", "--timeout", "500"}), 3);
    zorvan::test::TempDir dir;
    zorvan::test::WriteFile(dir / "song.mp3", "x");
    const std::string song = fs::canonical(dir / "song.mp3").string();
    // Code 8083 carries UTF-16 little-endian text with one path per line. Two bytes per unit make
    // the length even, so the single x appended below makes it odd.
    const std::string line = platform::win::Utf16ToLeBytes(platform::win::Utf8ToUtf16(song + "\n"));
    zorvan::test::WriteFile(dir / "odd", line + "x");   // an odd byte count: the last byte is dropped
    EXPECT_EQ(copydata({"--code", "8083", "--raw", QString::fromStdString((dir / "odd").string())}), 0);
    ASSERT_EQ(List()->GetItemCount(), 1);
    EXPECT_EQ(List()->GetEntry(0)->path, song);
    EXPECT_EQ(copydata({"--class", "NoSuchClass", "--code", "8081"}), 2);
}

TEST_F(Instances, WithoutSingleInstanceTwoPlayersRunAndNeitherHoldsTheLock)
{
    // Has to be stored before Start, because the player decides about the lock while it
    // initialises.
    Registry::SetValue(Hive::CurrentUser, "Software\\Brennix\\Zorvan Media Player\\General", "SingleInstance",
                       RegValue::Dword(0));
    ASSERT_TRUE(Start());
    EXPECT_FALSE(theApp.Guard().HoldsLock());
    QProcess* second = Launch("ZorvanMediaPlayer", {});
    // Counts the window of this process and that of the child.
    EXPECT_TRUE(QTest::qWaitFor([] { return platform::win::FindWindows(kPlayerWindowClass).size() == 2; }, 60000));
    EXPECT_EQ(second->state(), QProcess::Running);
    // Starts as true, so the false expected below can only come from CreateMutex. Creating the
    // mutex anew shows that neither running player holds it.
    bool existed = true;
    auto lock = platform::win::NamedMutex::CreateMutex("ZorvanMediaPlayer", existed);
    EXPECT_FALSE(existed);
}

TEST_F(Instances, AKilledFirstInstanceLeavesNothingThatStopsTheNext)
{
    QProcess* first = Launch("ZorvanMediaPlayer", {});
    // Waits until the child has published its window, so that the kill hits a fully started
    // instance with something to leave behind.
    ASSERT_TRUE(QTest::qWaitFor([] { return platform::win::FindWindowWithProp("ZorvanMediaPlayer").has_value(); },
                                60000));
    // Read before the kill, since QProcess reports 0 once the process has ended.
    const int pid = static_cast<int>(first->processId());
    first->kill();   // SIGKILL: no clean-up at all
    // The result is -1 after a kill and is ignored; the call only makes sure the process is gone
    // before Start.
    Finish(first);
    ASSERT_TRUE(Start());
    EXPECT_TRUE(theApp.Guard().HoldsLock());
    for (const auto& entry : fs::directory_iterator(root / "Run"))
        EXPECT_EQ(entry.path().filename().string().find("." + std::to_string(pid)), std::string::npos)
            << entry.path() << " was left behind";
    auto window = platform::win::FindWindowWithProp("ZorvanMediaPlayer");
    ASSERT_TRUE(window);
    // The window found must belong to this process and not be a stale record of the killed one.
    EXPECT_EQ(window->pid, getpid());
}

TEST_F(Instances, ASecondInstanceWaitsForAFirstThatIsStillStarting)
{
    // This process plays a first instance that holds the lock but has not shown its window yet.
    bool existed = false;
    // Held until the end of the test, so the launched player finds the lock taken and must act as
    // a second instance.
    auto lock = platform::win::NamedMutex::CreateMutex("ZorvanMediaPlayer", existed);
    ASSERT_FALSE(existed);
    zorvan::test::TempDir dir;
    zorvan::test::WriteFile(dir / "late.mkv", "x");
    QProcess* second = Launch("ZorvanMediaPlayer", {QString::fromStdString((dir / "late.mkv").string())});
    QTest::qWait(300);   // the second instance is looking by now (or will be soon; either way it finds us)
    // Declared before the receiver that is given its address, so it outlives the receiver.
    QObject context;
    std::vector<std::vector<std::byte>> frames;
    platform::ui::CopyDataReceiver receiver(platform::win::ClassWindow::RegisterClass(kPlayerWindowClass),
                                            [&](uint32_t code, const std::vector<std::byte>& data) {
                                                if (code == kCopyDataOpenPaths)
                                                    frames.push_back(data);
                                                return platform::win::LRESULT(0);
                                            },
                                            &context);
    // Set only once the receiver exists: the property is what the second instance looks for, and a
    // frame sent earlier would find nobody to take it.
    ASSERT_TRUE(platform::win::SetProp("ZorvanMediaPlayer", 1));
    EXPECT_EQ(Finish(second), 0);
    ASSERT_EQ(frames.size(), 1u);
    std::string bytes(reinterpret_cast<const char*>(frames[0].data()), frames[0].size());
    // The frame is UTF-16 little-endian text, with a newline after the path even when there is
    // just one.
    EXPECT_EQ(platform::win::Utf16ToUtf8(platform::win::Utf16FromLeBytes(bytes)), (dir / "late.mkv").string() + "\n");
    // Undoes the SetProp above, so that a later lookup of this name does not find this process.
    platform::win::RemoveProp("ZorvanMediaPlayer");
}

} // namespace
