// The playlist window in a started player (offscreen): next, previous and shuffle, deleting,
// dragging, adding folders and playlists, the menu, the dialogs and the saved current playlist.
#include "platform/ui/Dialogs.h"
#include "platform/ui/Timers.h"
#include "platform/ui/tests/UiTestApp.h"
#include "player/FECFileDialog.h"
#include "player/GeneralSettings.h"
#include "player/MainFrm.h"
#include "player/OvPlayerApp.h"
#include "player/PlayListDlg.h"
#include "player/VideoFrame.h"
#include "player/tests/PlayerTestBase.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QTreeView>
#include <QTreeWidget>

#include <sys/stat.h>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using zorvan::test::WriteFile;

namespace {

class PlayListWindow : public PlayerTestBase {
protected:
    void Start()
    {
        started = theApp.InitInstance({});
        ASSERT_TRUE(started);
    }
    CPlayListDlg* List() { return theApp.GetPlayListWnd(); }
    CPlayListSettings& Settings() { return theApp.GetSettings()->PlayList; }
    // Rows that name nothing on disk: playing only records what the video window was asked.
    void AddRows(int count)
    {
        List()->EnableListRedraw(false);
        for (int i = 0; i < count; ++i)
            List()->AddNetworkItem("http://127.0.0.1:9/" + std::to_string(i) + ".mp3", "T" + std::to_string(i), false);
        List()->EnableListRedraw(true);
    }
    std::vector<std::string> Titles()
    {
        std::vector<std::string> titles;
        for (int i = 0; i < List()->GetItemCount(); ++i)
            titles.push_back(List()->GetEntry(i)->title);
        return titles;
    }
};

TEST_F(PlayListWindow, NextAndPreviousWrapWhateverTheRepeatMode)
{
    Start();
    Settings().RepeatMode = 0;
    List()->PlayNext();   // nothing to play
    EXPECT_EQ(List()->CurrentIndex(), -1);
    AddRows(3);
    List()->PlayPrevious();   // no current row: nothing
    EXPECT_EQ(List()->CurrentIndex(), -1);
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i) {
        List()->PlayNext();
        seen.push_back(List()->CurrentIndex());
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 0}));
    EXPECT_EQ(theApp.GetVideoWnd()->Calls().back(), "open http://127.0.0.1:9/0.mp3 play");
    List()->PlayPrevious();
    EXPECT_EQ(List()->CurrentIndex(), 2);
    List()->PlayPrevious();
    EXPECT_EQ(List()->CurrentIndex(), 1);
    List()->PlayCurrent();   // again, without the play flag
    EXPECT_EQ(List()->CurrentIndex(), 1);
    EXPECT_EQ(theApp.GetVideoWnd()->Calls().back(), "open http://127.0.0.1:9/1.mp3");
    EXPECT_EQ(List()->PlayIndex(3, 1), 0);   // outside the rows: nothing changes
    EXPECT_EQ(List()->CurrentIndex(), 1);
    List()->ClearAll();
    EXPECT_EQ(List()->CurrentIndex(), -1);
    AddRows(2);
    List()->PlayNext();
    EXPECT_EQ(List()->CurrentIndex(), 0);
    // Without shuffle nothing is marked played.
    EXPECT_EQ(List()->GetEntry(0)->played, 0);
}

TEST_F(PlayListWindow, ShuffleWithRepeatAllPlaysEveryRowOnceBeforeAnyRepeats)
{
    Start();
    const int rows = 40000;
    AddRows(rows);
    Settings().Random = true;
    Settings().RepeatMode = 2;
    std::vector<char> played(rows, 0);
    for (int i = 0; i < rows; ++i) {
        List()->PlayNext();
        int row = List()->CurrentIndex();
        ASSERT_GE(row, 0);
        ASSERT_FALSE(played[size_t(row)]) << "row " << row << " again after " << i << " picks";
        played[size_t(row)] = 1;
    }
    // Every row played: the marks are cleared and a new round begins with one pick.
    List()->PlayNext();
    int marked = 0;
    for (int i = 0; i < rows; ++i)
        marked += List()->GetEntry(i)->played;
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(List()->GetEntry(List()->CurrentIndex())->played, 1);

    // The menu's shuffle command clears the marks and switches shuffle off.
    List()->OnCommand(32800);
    EXPECT_FALSE(Settings().Random);
    EXPECT_EQ(List()->GetEntry(List()->CurrentIndex())->played, 0);
}

TEST_F(PlayListWindow, ShuffleWithOtherRepeatModesPicksFreely)
{
    Start();
    AddRows(4);
    Settings().Random = true;
    Settings().RepeatMode = 1;
    std::set<int> seen;
    for (int i = 0; i < 200; ++i) {
        int before = theApp.GetVideoWnd()->Calls().size();
        List()->PlayNext();
        ASSERT_EQ(int(theApp.GetVideoWnd()->Calls().size()), before + 1) << "pick " << i << " played nothing";
        seen.insert(List()->CurrentIndex());
    }
    EXPECT_EQ(seen.size(), 4u);   // 200 uniform picks of 4 miss one with odds of about 1 in 10^24
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(List()->GetEntry(i)->played, 0);
}

TEST_F(PlayListWindow, DeletingRowsKeepsTheCurrentEntry)
{
    Start();
    AddRows(6);
    List()->PlayIndex(3, 1);
    lvItem* current = List()->GetEntry(3);
    List()->SelectRows({0, 2});
    List()->DeleteSelected();
    EXPECT_EQ(List()->CurrentIndex(), 1);
    EXPECT_EQ(List()->GetEntry(1), current);
    EXPECT_EQ(Titles(), (std::vector<std::string>{"T1", "T3", "T4", "T5"}));
    // The Delete key does the same; deleting the current row leaves none.
    List()->SelectRows({1, 3});
    QTest::keyClick(List()->ListView(), Qt::Key_Delete);
    EXPECT_EQ(List()->CurrentIndex(), -1);
    EXPECT_EQ(Titles(), (std::vector<std::string>{"T1", "T4"}));
    // Each deletion restarted the resolve timer.
    EXPECT_TRUE(theApp.GetMainFrame()->Timers().IsRunning(101));
}

TEST_F(PlayListWindow, MovedRowsKeepTheirEntriesAndTheCurrentOne)
{
    Start();
    AddRows(5);
    List()->PlayIndex(1, 1);
    lvItem* current = List()->GetEntry(1);
    struct Case {
        std::vector<int> selected;
        int drop;
        std::vector<std::string> titles;
    };
    // Each case starts from the order the previous one left.
    const Case cases[] = {
        {{1}, 4, {"T0", "T2", "T3", "T1", "T4"}},    // a row after the taken one moves up by one
        {{3}, -1, {"T0", "T2", "T3", "T4", "T1"}},   // -1 is the end
        {{4}, 0, {"T1", "T0", "T2", "T3", "T4"}},
        {{0, 3}, 2, {"T0", "T1", "T3", "T2", "T4"}},   // several rows keep their order
    };
    for (const Case& c : cases) {
        List()->SelectRows(c.selected);
        List()->MoveSelectedRows(c.drop);
        EXPECT_EQ(Titles(), c.titles);
        EXPECT_EQ(List()->GetEntry(List()->CurrentIndex()), current);
    }
    EXPECT_EQ(List()->SelectedRows(), (std::vector<int>{1, 2}));
}

TEST_F(PlayListWindow, MouseDragOfTheCurrentRowKeepsItCurrentAndADropOnTheVideoWindowPlays)
{
    Start();
    AddRows(5);
    CPlayListDlg* list = List();
    list->show();
    list->setGeometry(0, 0, 300, 400);   // the offscreen screen is small: everything on it
    ASSERT_TRUE(QTest::qWaitForWindowExposed(list));
    list->PlayIndex(0, 1);
    QTreeView* view = list->ListView();
    QWidget* viewport = view->viewport();
    auto rowPoint = [&](int row) { return view->visualRect(view->model()->index(row, 0)).center(); };
    list->SelectRows({0});
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, rowPoint(0));
    QTest::mouseMove(viewport, rowPoint(1));
    ASSERT_TRUE(list->IsDragging());
    QTest::mouseMove(viewport, rowPoint(3));
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, rowPoint(3));
    EXPECT_FALSE(list->IsDragging());
    EXPECT_EQ(Titles(), (std::vector<std::string>{"T1", "T2", "T0", "T3", "T4"}));
    EXPECT_EQ(list->CurrentIndex(), 2);

    // Escape ends a drag without moving anything.
    list->BeginDrag(2, viewport->mapToGlobal(rowPoint(2)));
    QTest::keyClick(view, Qt::Key_Escape);
    EXPECT_FALSE(list->IsDragging());
    EXPECT_EQ(Titles(), (std::vector<std::string>{"T1", "T2", "T0", "T3", "T4"}));

    // Over the video window the first selected row plays.
    CVideoFrame* video = theApp.GetVideoWnd();
    video->show();
    video->setGeometry(320, 420, 300, 150);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(video));
    list->SelectRows({3, 4});
    list->BeginDrag(3, viewport->mapToGlobal(rowPoint(3)));
    QPoint overVideo = video->mapToGlobal(video->rect().center());
    ASSERT_EQ(QApplication::widgetAt(overVideo) ? QApplication::widgetAt(overVideo)->window() : nullptr, video)
        << "the video window is not under " << overVideo.x() << "," << overVideo.y();
    list->DragMove(overVideo);
    list->EndDrag(overVideo);
    EXPECT_EQ(list->CurrentIndex(), 3);
    EXPECT_EQ(video->Calls().back(), "open http://127.0.0.1:9/3.mp3 play");
    EXPECT_EQ(Titles(), (std::vector<std::string>{"T1", "T2", "T0", "T3", "T4"}));
}

TEST_F(PlayListWindow, AddingAFolderWalksItOnceWithoutHiddenOrSpecialFiles)
{
    Start();
    zorvan::test::TempDir dir;
    for (const char* f : {"music/b.mp3", "music/a.wav", "music/sub/c.avi", "music/sub/deeper/d.mpg", "music/notes.txt",
                          "music/.hidden.mp3", "music/.secret/e.mp3", "music/list.m3u8"})
        WriteFile(dir / f, "");
    ASSERT_EQ(::mkfifo((dir / "music/fifo.mp3").c_str(), 0600), 0);
    fs::create_directory_symlink("..", dir / "music/sub/loop");       // a cycle back to music
    fs::create_directory_symlink("../sub", dir / "music/sub/deeper/again");
    const std::string music = (dir / "music").string();

    List()->AddPath(music, true);
    std::vector<std::string> paths;
    for (int i = 0; i < List()->GetItemCount(); ++i)
        paths.push_back(List()->GetEntry(i)->path);
    EXPECT_EQ(paths, (std::vector<std::string>{music + "/a.wav", music + "/b.mp3", music + "/sub/c.avi",
                                               music + "/sub/deeper/d.mpg"}));
    EXPECT_EQ(List()->CurrentIndex(), -1);   // files of a folder do not play
    EXPECT_EQ(List()->GetItemText(0, 0), "a.wav");
    EXPECT_EQ(List()->GetEntry(0)->kind, 4);
    EXPECT_EQ(List()->GetEntry(0)->duration, -1);

    List()->ClearAll();
    Settings().AllowHidden = true;
    List()->AddPath(music, false);
    EXPECT_EQ(List()->GetItemCount(), 6);
    List()->AddPath((dir / "music/fifo.mp3").string(), true);   // never opened
    List()->AddPath((dir / "music/notes.txt").string(), true);
    EXPECT_EQ(List()->GetItemCount(), 6);
    List()->AddPath((dir / "music/b.mp3").string(), true);
    EXPECT_EQ(List()->CurrentIndex(), 6);
}

TEST_F(PlayListWindow, PlaylistsReplaceThroughAddPathAndAppendThroughTheDialog)
{
    Start();
    zorvan::test::TempDir dir;
    WriteFile(dir / "a.mp3", "");
    WriteFile(dir / "b.mp3", "");
    WriteFile(dir / "list.m3u", "#EXTM3U\n#EXTINF:61,From the list\na.mp3\nb.mp3\n");
    AddRows(2);
    List()->AddPath((dir / "list.m3u").string(), true);
    EXPECT_EQ(Titles(), (std::vector<std::string>{"From the list", "b.mp3"}));
    EXPECT_EQ(List()->CurrentIndex(), -1);
    EXPECT_EQ(List()->GetItemText(0, 2), "1:01");

    std::vector<std::string> answer{(dir / "list.m3u").string(), (dir / "b.mp3").string(), (dir / "none.xyz").string()};
    CFECFileDialog::SetAnswerForTest(&answer);
    List()->OnCommand(32781);
    // The playlist's entries were appended, then b.mp3; the first chosen path added no row of
    // its own, so nothing plays.
    EXPECT_EQ(Titles(), (std::vector<std::string>{"From the list", "b.mp3", "From the list", "b.mp3", "b.mp3"}));
    EXPECT_EQ(List()->CurrentIndex(), -1);
    answer = {(dir / "a.mp3").string()};
    List()->OnCommand(32781);
    EXPECT_EQ(List()->CurrentIndex(), 5);
    EXPECT_TRUE(theApp.GetMainFrame()->isEnabled());

    // Load replaces the rows; save appends ".m3u" to a name without a playlist extension.
    answer = {(dir / "list.m3u").string()};
    List()->OnCommand(32779);
    EXPECT_EQ(List()->GetItemCount(), 2);
    answer = {(dir / "saved").string()};
    List()->OnCommand(32780);
    EXPECT_EQ(zorvan::test::ReadFile(dir / "saved.m3u"),
              "#EXTM3U\r\n#EXTINF:61,From the list\r\n" + (dir / "a.mp3").string() + "\r\n#EXTINF:0,b.mp3\r\n" +
                  (dir / "b.mp3").string() + "\r\n");
    answer = {(dir / "list.txt").string()};
    List()->OnCommand(32779);
    // The empty a.mp3 that the dialog played is no media file and says so; then the extension.
    EXPECT_EQ(boxes, (std::vector<uint32_t>{131, 225}));
    EXPECT_EQ(List()->GetItemCount(), 2);

    // A playlist of network entries, as one given on the command line reaches the list: they stay.
    WriteFile(dir / "radio.m3u", "#EXTM3U\n#EXTINF:12,Radio\nhttp://127.0.0.1:9/live\nhttps://127.0.0.1:9/a.mp3\n"
                                 "ftp://127.0.0.1:9/b.ogg\nmms://127.0.0.1:9/c.wma\n");
    List()->AddPath((dir / "radio.m3u").string(), false);
    EXPECT_EQ(Titles(), (std::vector<std::string>{"Radio", "a.mp3", "b.ogg", "c.wma"}));
}

TEST_F(PlayListWindow, MenuStatesAndHiding)
{
    Start();
    AddRows(2);
    std::vector<platform::ui::PopupCall> calls;
    platform::ui::SetPopupHook([&](const platform::ui::PopupCall& c) {
        calls.push_back(c);
        return 0u;
    });
    auto state = [](const platform::ui::PopupCall& c, uint32_t id) {
        for (const auto& item : c.items)
            if (item.id == id)
                return std::make_pair(item.enabled, item.checked);
        return std::make_pair(false, false);
    };
    Settings().Random = true;
    List()->ShowPlayListMenu(QPoint(10, 10), true);   // on the list, nothing selected
    List()->SelectRows({1});
    List()->ShowPlayListMenu(QPoint(10, 10), true);
    List()->ShowPlayListMenu(QPoint(10, 10), false);   // on the window around the list
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].menuId, 149u);
    EXPECT_EQ(state(calls[0], 32786), std::make_pair(false, false));
    EXPECT_EQ(state(calls[1], 32786), std::make_pair(true, false));
    EXPECT_EQ(state(calls[1], 32801), std::make_pair(true, false));
    EXPECT_EQ(state(calls[2], 32786), std::make_pair(false, false));
    EXPECT_EQ(state(calls[2], 32800), std::make_pair(true, true));

    List()->show();
    List()->OnCommand(32784);
    EXPECT_FALSE(List()->isVisible());
    EXPECT_FALSE(Settings().Visible);
    List()->OnCommand(32785);
    EXPECT_EQ(List()->GetItemCount(), 0);

    List()->SetMode(1);
    EXPECT_TRUE(List()->IsDVDMode());
    EXPECT_FALSE(List()->ListView()->isVisibleTo(List()));
    EXPECT_TRUE(List()->ChapterTree()->isVisibleTo(List()));
    List()->SetMode(2);
    EXPECT_TRUE(List()->ListView()->isVisibleTo(List()));
    EXPECT_FALSE(List()->ChapterTree()->isVisibleTo(List()));
}

TEST_F(PlayListWindow, TheCurrentPlaylistIsKeptBetweenRuns)
{
    zorvan::test::TempDir dir;
    WriteFile(dir / "a.mp3", "");
    WriteFile(dir / "b.wav", "");
    Start();
    List()->AddPath((dir / "a.mp3").string(), false);
    List()->AddPath((dir / "b.wav").string(), false);
    AddRows(1);   // a network entry, kept like the files
    theApp.GetMainFrame()->close();
    const std::string saved = CPlayListDlg::LastPlayListPath();
    ASSERT_TRUE(fs::exists(saved));
    const std::string bytes = zorvan::test::ReadFile(saved);
    theApp.ExitInstance();
    started = false;

    Start();
    EXPECT_EQ(Titles(), (std::vector<std::string>{"a.mp3", "b.wav", "T0"}));
    EXPECT_EQ(List()->GetEntry(1)->kind, 4);
    // Read at start, the file stays until it is written again.
    EXPECT_EQ(zorvan::test::ReadFile(saved), bytes);
}

} // namespace
