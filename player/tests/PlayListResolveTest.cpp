// The resolving pass over ffmpeg-made files: durations as ffprobe sees them, titles from tags,
// one pass after many additions, a pass stopped by a deletion and the next one skipping what
// the first resolved. Threaded: also built and run under the thread sanitizer.
#include "platform/ui/Dialogs.h"
#include "platform/ui/Timers.h"
#include "platform/ui/tests/UiTestApp.h"
#include "player/FECFileDialog.h"
#include "player/MainFrm.h"
#include "player/OvPlayerApp.h"
#include "player/PlayListDlg.h"
#include "player/ResolveMediaThread.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QTest>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

// Qt's libraries are not instrumented: the thread sanitizer sees only the memory calls its
// pooled painting threads make, without the locks around them. Those calls say nothing about
// this program's threads, whose own accesses stay checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Core.so.6\ncalled_from_lib:libQt6Gui.so.6\ncalled_from_lib:libQt6Widgets.so.6\n";
}

namespace {

// Seconds long, each a little past a whole second so a rounding difference cannot cross it.
struct Fixture {
    const char* name;
    std::vector<std::string> args;   // ffmpeg arguments between the inputs and the output
    const char* length;
};
const Fixture kFixtures[] = {
    {"mpeg1.mpg", {"-c:v", "mpeg1video", "-c:a", "mp2", "-f", "mpeg"}, "3.5"},
    {"mpeg2.vob", {"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "vob"}, "2.5"},
    {"clip.avi", {"-c:v", "mpeg4", "-c:a", "pcm_s16le"}, "4.5"},
    {"song.mp3", {"-vn", "-c:a", "libmp3lame"}, "5.5"},
    {"tagged.mp3", {"-vn", "-c:a", "libmp3lame"}, "3.5"},
    {"tone.wav", {"-vn", "-c:a", "pcm_s16le"}, "6.5"},
    {"short.wav", {"-vn", "-c:a", "pcm_s16le"}, "0.4"},
    {"movie.mp4", {"-c:v", "mpeg4", "-c:a", "aac"}, "2.5"},
};

fs::path MediaFolder()
{
    std::string error;
    fs::path folder = zorvan::test::SharedFixtures(
        "playlist-resolve-media-1",
        [](const fs::path& out) -> std::string {
            for (const Fixture& f : kFixtures) {
                std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                              std::string("testsrc=size=160x120:rate=25:duration=") + f.length,
                                              "-f", "lavfi", "-i", std::string("sine=duration=") + f.length};
                argv.insert(argv.end(), f.args.begin(), f.args.end());
                argv.insert(argv.end(), {"-t", f.length, (out / f.name).string()});
                auto r = zorvan::test::Run(argv);
                if (r.exitCode != 0)
                    return std::string("ffmpeg for ") + f.name + ": " + r.err;
            }
            auto tag = zorvan::test::Run({"id3v2", "-a", "A", "-t", "T", (out / "tagged.mp3").string()});
            return tag.exitCode == 0 ? "" : "id3v2: " + tag.err;
        },
        &error);
    EXPECT_FALSE(folder.empty()) << error;
    return folder;
}

int FfprobeSeconds(const fs::path& file)
{
    auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                file.string()});
    return std::max(1, int(std::floor(std::stod(r.out))));
}

class Resolving : public ::testing::Test {
protected:
    void SetUp() override
    {
        zorvan::test::UiApp();
        platform::ui::SetMessageBoxHook([](const platform::ui::MessageBoxCall&) { return platform::ui::IDOK; });
        started = theApp.InitInstance({});
        ASSERT_TRUE(started);
        media = MediaFolder();
        ASSERT_FALSE(media.empty());
    }
    void TearDown() override
    {
        ResolveMediaThread::SetEntryHookForTest(nullptr);
        CFECFileDialog::SetAnswerForTest(nullptr);
        if (started)
            theApp.ExitInstance();
        platform::ui::SetMessageBoxHook(nullptr);
    }
    CPlayListDlg* List() { return theApp.GetPlayListWnd(); }
    CMainFrame* Main() { return theApp.GetMainFrame(); }
    // Waits out the resolve timer and the pass it starts.
    bool WaitForPasses(int passes)
    {
        return QTest::qWaitFor([&] {
            return Main()->ResolvePassCount() >= passes && !Main()->IsResolving() && !Main()->Timers().IsRunning(101);
        }, 120000);
    }
    int Resolved()
    {
        int n = 0;
        for (int i = 0; i < List()->GetItemCount(); ++i)
            n += List()->GetEntry(i)->needsResolving == 0;
        return n;
    }
    // `count` copies of the plain MP3 in a folder of their own, chosen in the add-files dialog.
    std::vector<std::string> Copies(const zorvan::test::TempDir& dir, int count)
    {
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i) {
            fs::path p = dir / ("copy" + std::to_string(1000 + i) + ".mp3");
            fs::copy_file(media / "song.mp3", p);
            paths.push_back(p.string());
        }
        return paths;
    }

    bool started = false;
    fs::path media;
    zorvan::test::TempRoot root;
};

TEST_F(Resolving, AFolderGetsDurationsTitlesAndSizes)
{
    zorvan::test::TempDir dir;
    fs::copy(media, dir / "media");
    const int before = Main()->ResolvePassCount();
    List()->AddPath((dir / "media").string(), false);
    ASSERT_EQ(List()->GetItemCount(), int(std::size(kFixtures)));
    ASSERT_TRUE(Main()->Timers().IsRunning(101));
    // The real timer, then the pass.
    ASSERT_TRUE(WaitForPasses(before + 1));
    EXPECT_EQ(Main()->ResolvePassCount(), before + 1);
    for (int i = 0; i < List()->GetItemCount(); ++i) {
        const lvItem* entry = List()->GetEntry(i);
        std::string name = fs::path(entry->path).filename().string();
        SCOPED_TRACE(name);
        EXPECT_EQ(entry->needsResolving, 0);
        EXPECT_EQ(entry->size, fs::file_size(entry->path));
        // movie.mp4 too: the QuickTime engine reads it.
        EXPECT_EQ(entry->duration, FfprobeSeconds(entry->path));
        EXPECT_EQ(List()->GetItemText(i, 2), entry->GetDurationText());
        EXPECT_EQ(List()->GetItemText(i, 0), name == "tagged.mp3" ? "A - T" : name);
    }
    EXPECT_EQ(List()->GetEntry(0)->kind, 5);   // clip.avi
    EXPECT_EQ(fs::path(List()->GetEntry(6)->path).filename(), "tagged.mp3");
    // A second pass probes nothing again.
    const int probes = ResolveMediaThread::ProbeCount();
    Main()->StartResolveThread();
    ASSERT_TRUE(WaitForPasses(before + 2));
    EXPECT_EQ(ResolveMediaThread::ProbeCount(), probes);
    EXPECT_EQ(List()->GetItemText(6, 0), "A - T");   // tags are read on every pass
}

TEST_F(Resolving, AHundredFilesFromOneDialogStartOnePass)
{
    zorvan::test::TempDir dir;
    std::vector<std::string> answer = Copies(dir, 100);
    ASSERT_TRUE(WaitForPasses(1));   // the pass that start-up schedules, over no rows
    const int before = Main()->ResolvePassCount();
    const int probes = ResolveMediaThread::ProbeCount();
    CFECFileDialog::SetAnswerForTest(&answer);
    List()->OnCommand(32781);
    EXPECT_EQ(List()->GetItemCount(), 100);
    EXPECT_EQ(List()->CurrentIndex(), 0);
    // The dialog's own start waits for the timer that the insertions armed.
    EXPECT_FALSE(Main()->IsResolving());
    EXPECT_TRUE(Main()->Timers().IsRunning(101));
    ASSERT_TRUE(WaitForPasses(before + 1));
    EXPECT_EQ(Main()->ResolvePassCount(), before + 1);
    EXPECT_EQ(ResolveMediaThread::ProbeCount() - probes, 100);
    EXPECT_EQ(Resolved(), 100);
    EXPECT_EQ(List()->GetItemText(99, 2), "0:05");
}

TEST_F(Resolving, ADeletionStopsThePassAndTheNextSkipsWhatWasResolved)
{
    zorvan::test::TempDir dir;
    std::vector<std::string> answer = Copies(dir, 40);
    ASSERT_TRUE(WaitForPasses(1));
    // The pass waits after its fifth entry until it is asked to stop.
    ResolveMediaThread::SetEntryHookForTest([](size_t index, const std::atomic<bool>& cancel) {
        if (index != 4)
            return;
        for (int i = 0; i < 120000 && !cancel; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const int before = Main()->ResolvePassCount();
    const int probes = ResolveMediaThread::ProbeCount();
    CFECFileDialog::SetAnswerForTest(&answer);
    List()->OnCommand(32781);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Resolved() == 5; }, 120000));
    ASSERT_TRUE(Main()->IsResolving());
    const lvItem* last = List()->GetEntry(39);
    List()->SelectRows({39});
    List()->DeleteSelected();
    EXPECT_FALSE(Main()->IsResolving());
    EXPECT_TRUE(Main()->Timers().IsRunning(101));
    EXPECT_EQ(Resolved(), 5);
    EXPECT_NE(List()->GetEntry(38), last);
    ResolveMediaThread::SetEntryHookForTest(nullptr);
    ASSERT_TRUE(WaitForPasses(before + 2));
    EXPECT_EQ(Resolved(), 39);
    // Each entry was probed once: the second pass skipped the five the first one resolved.
    EXPECT_EQ(ResolveMediaThread::ProbeCount() - probes, 39);
}

TEST_F(Resolving, ClosingThePlayerStopsAPassAndItsResultsGoNowhere)
{
    zorvan::test::TempDir dir;
    std::vector<std::string> answer = Copies(dir, 10);
    ASSERT_TRUE(WaitForPasses(1));
    ResolveMediaThread::SetEntryHookForTest([](size_t index, const std::atomic<bool>& cancel) {
        for (int i = 0; index == 1 && i < 120000 && !cancel; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    CFECFileDialog::SetAnswerForTest(&answer);
    List()->OnCommand(32781);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Main()->IsResolving(); }, 120000));
    Main()->close();
    EXPECT_FALSE(Main()->IsResolving());
    theApp.ExitInstance();
    started = false;
    QTest::qWait(50);   // anything still queued would now reach deleted windows
}

} // namespace
