/*
 * Starts the whole player in a test process and checks it from outside: window geometry, skin
 * objects, stored settings, timers, routed commands and the calls the video window records. A test
 * seeds the registry or files first where start-up must find them, then calls Start, which runs
 * InitInstance, and from there reaches the three windows through theApp. Input goes in as key
 * clicks, direct handler calls or hand-fired timers, so no test has to wait for real time to pass.
 * Modal boxes block their caller, so a zero-delay timer queued beforehand inspects and closes them
 * from inside their own event loop.
 */
#include "engine/factory/EngineFactory.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/SkinKit.h"
#include "platform/ui/Timers.h"
#include "platform/ui/tests/UiTestApp.h"
#include "platform/win/Folders.h"
#include "platform/win/Registry.h"
#include "player/AboutDlg.h"
#include "player/BrowserHyperLink.h"
#include "player/FECFileDialog.h"
#include "player/FileDropTarget.h"
#include "player/GeneralSettings.h"
#include "player/ImgViewerView.h"
#include "player/MainFrm.h"
#include "player/OptionsDlg.h"
#include "player/OvPlayerApp.h"
#include "player/PlayListDlg.h"
#include "player/PlayerUtils.h"
#include "player/VideoFrame.h"
#include "player/tests/PlayerTestBase.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XdgSandbox.h"

#include <gtest/gtest.h>

#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QUrl>

#include <unistd.h>

using platform::ui::SkinKit;
using platform::win::Hive;
using platform::win::Registry;
using platform::win::RegValue;

namespace {

// Ends in a backslash so that a section name can be appended directly, as in kKey + "General".
const std::string kKey = "Software\\Brennix\\Zorvan Media Player\\";

// A started player in a fresh ZORVAN_ROOT; message boxes are recorded and answered OK.
class Player : public PlayerTestBase {
protected:
    // The result is kept in the fixture's started flag as well as returned. A test that calls
    // ExitInstance itself must set the flag back to false, because the player it stood for has
    // ended.
    bool Start(const std::vector<std::string>& args = {})
    {
        started = theApp.InitInstance(args);
        return started;
    }
    CMainFrame* Main() { return theApp.GetMainFrame(); }
    CVideoFrame* Video() { return theApp.GetVideoWnd(); }
    CPlayListDlg* List() { return theApp.GetPlayListWnd(); }
    // ObjectState returns an optional. For a name without a state, value_or supplies a default
    // SkinObjectState instead of reading an empty optional.
    bool Visible(const char* name) { return SkinKit::ObjectState(Main(), name).value_or(platform::ui::SkinObjectState{}).visible; }
    bool Enabled(const char* name) { return SkinKit::ObjectState(Main(), name).value_or(platform::ui::SkinObjectState{}).enabled; }
};

TEST_F(Player, FreshUserWindowsAtTheirDefaultsAndDefaultsStoredAtExit)
{
    ASSERT_TRUE(Start());
    EXPECT_EQ(Main()->pos(), QPoint(100, 100));
    EXPECT_EQ(Main()->size(), QSize(502, 175));
    // The three windows tile without gaps. The list starts at the main window's right edge, 100 +
    // 502 = 602, and the video window at its bottom edge, 100 + 175 = 275. The list's height of
    // 575 is the main window's 175 plus the video window's 400.
    EXPECT_EQ(QRect(List()->pos(), List()->size()), QRect(602, 100, 250, 575));
    EXPECT_EQ(QRect(Video()->pos(), Video()->size()), QRect(100, 275, 500, 400));
    EXPECT_TRUE(List()->isVisible());
    // The shape of the skin's mask: rounded corners are outside.
    for (QPoint corner : {QPoint(1, 1), QPoint(500, 1), QPoint(1, 173), QPoint(500, 173)})
        EXPECT_FALSE(Main()->mask().contains(corner)) << corner.x() << "," << corner.y();
    // The centre of the 502 by 175 window. Without this check an empty mask would also pass the
    // corner tests above.
    EXPECT_TRUE(Main()->mask().contains(QPoint(251, 87)));
    EXPECT_EQ(Main()->VolumeSlider()->value(), 100);
    EXPECT_TRUE(Visible("btnMute"));
    EXPECT_FALSE(Visible("btnMuted"));
    EXPECT_TRUE(Main()->Timers().IsRunning(101));
    EXPECT_TRUE(std::filesystem::is_directory(root / "AppData/Brennix/Zorvan Media Player"));
    // The values are read back after both the close and ExitInstance, so it does not matter here
    // which of the two steps writes a given one.
    Main()->close();
    theApp.ExitInstance();
    started = false;
    struct Stored { const char* section; const char* name; uint32_t value; };
    // The positions and sizes repeat the geometry checked above, which ties the stored values to
    // what was on screen. A fresh user therefore ends up with explicit entries and not just
    // built-in defaults.
    const Stored expected[] = {
        {"General", "WindowX", 100}, {"General", "WindowY", 100}, {"General", "Volume", 100},
        {"General", "Muted", 0}, {"PlayList", "WindowX", 602}, {"PlayList", "Width", 250},
        {"PlayList", "Height", 575}, {"PlayList", "Visible", 1}, {"PlayList", "RepeatMode", 2},
        {"VideoWnd", "WindowX", 100}, {"VideoWnd", "WindowY", 275}, {"VideoWnd", "Width", 500},
        {"VideoWnd", "Height", 400}, {"VideoWnd", "OSDPosition", 2}, {"VideoWnd", "ShowStatus", 3},
    };
    for (const auto& e : expected)
        EXPECT_EQ(Registry::GetDword(Hive::CurrentUser, kKey + e.section, e.name), e.value) << e.section << "\\" << e.name;
    EXPECT_TRUE(boxes.empty());
}

TEST_F(Player, StoredPositionOffEveryScreenComesBackAtTheFallback)
{
    // A registry DWORD is unsigned, so -5000 is stored as 4294962296 and has to be read back as a
    // signed number. Both values must be written before Start, since the window is placed during
    // start-up.
    Registry::SetValue(Hive::CurrentUser, kKey + "General", "WindowX", RegValue::Dword(uint32_t(-5000)));
    Registry::SetValue(Hive::CurrentUser, kKey + "General", "WindowY", RegValue::Dword(uint32_t(-5000)));
    ASSERT_TRUE(Start());
    EXPECT_EQ(Main()->pos(), QPoint(100, 100));
}

// Changes the current folder for a scope. That folder belongs to the whole process, so the
// destructor puts the old one back even when a failed ASSERT leaves the test early. The old path
// is captured in the initializer, before the body switches.
struct Cwd {
    explicit Cwd(const std::filesystem::path& to) : old(std::filesystem::current_path()) { std::filesystem::current_path(to); }
    ~Cwd() { std::filesystem::current_path(old); }
    std::filesystem::path old;
};

TEST_F(Player, MissingSkinFallsBackToTheCurrentFolderElseString275AndFailure)
{
    Registry::SetValue(Hive::CurrentUser, kKey + "General", "SkinName", RegValue::String("/nowhere/Other.smf"));
    {
        // The build's program folder holds ZorvanMediaPlayer.smf: run from there.
        Cwd cwd(GetProgramFolder());
        // The stored skin does not exist, yet the start succeeds and no box appears: falling back
        // to the current folder is silent.
        EXPECT_TRUE(Start());
        EXPECT_TRUE(boxes.empty());
        theApp.ExitInstance();
        started = false;
    }
    zorvan::test::TempDir empty;
    // Declared after the temporary folder, so it is destroyed first and the process has left that
    // folder by the time the folder object goes away.
    Cwd cwd(empty.path());
    // With no skin in the stored place or in the current folder, start-up fails as a whole: one
    // box with string 275, a nonzero exit code and no main window left behind.
    EXPECT_FALSE(Start());
    EXPECT_EQ(boxes, std::vector<uint32_t>{275});
    EXPECT_NE(theApp.ExitCode(), 0);
    EXPECT_EQ(theApp.GetMainFrame(), nullptr);
}

TEST_F(Player, SetModeShowsTheModeAndEnablesItsButtons)
{
    ASSERT_TRUE(Start());
    struct Case { int mode; bool dvdImage, fileImage, dvdButtons, frameButtons; };
    // Mode 1 is the one row with the DVD image and the DVD buttons. The previous-frame button
    // follows its own rule: it is enabled in modes 1 and 2, while mode 3 shares the file image but
    // not the button.
    const Case cases[] = {
        {0, false, true, false, false},
        {1, true, false, true, true},
        {2, false, true, false, true},
        {3, false, true, false, false},
    };
    for (const auto& c : cases) {
        theApp.SetMode(c.mode);
        EXPECT_EQ(Visible("imgDVDMode"), c.dvdImage) << c.mode;
        EXPECT_EQ(Visible("imgFileMode"), c.fileImage) << c.mode;
        EXPECT_FALSE(Visible("imgDLNAMode")) << c.mode;
        for (const char* b : {"btnDvdMenu", "btnGoToBookmark", "btnAddBookmark", "btnBackSpeed", "btnFwdSpeed",
                              "btnLanguage", "btnAngle", "btnSubtitles"})
            EXPECT_EQ(Enabled(b), c.dvdButtons) << c.mode << " " << b;
        EXPECT_EQ(Enabled("btnPrevFrame"), c.frameButtons) << c.mode;
        // One call on the application must reach the video window and the playlist too, otherwise
        // the three windows would disagree about the mode.
        EXPECT_EQ(Video()->GetMode(), c.mode);
        EXPECT_EQ(List()->GetMode(), c.mode);
    }
}

TEST_F(Player, SetPlayStateShowsExactlyTheMatchingImages)
{
    ASSERT_TRUE(Start());
    const char* rateImages[] = {"imgFwd0_5", "imgFwd0_75", "imgPlay", "imgFwd1_5", "imgFwd2_0", "imgFwd3_0",
                                "imgFwd4_0", "imgFwd8_0", "imgFwd16_0", "imgFwd32_0", "imgBack0_5", "imgBack0_75",
                                "imgBack1_5", "imgBack2_0", "imgBack3_0", "imgBack4_0", "imgBack8_0", "imgBack16_0",
                                "imgBack32_0", "imgPause", "imgStop"};
    double speed = 1;
    int direction = 1;
    // The callback captures speed and direction by reference, so the loop below changes what the
    // video window reports simply by assigning to them. Returning true means that a speed is
    // available.
    Video()->SetDVDSpeedForTest([&](double& s, int& d) {
        s = speed;
        d = direction;
        return true;
    });
    struct Case { int mode, state; double speed; int direction; const char* shown; bool playButton; };
    // Direction 1 is forward and 2 is backward. The mode 2 rows carry a speed of 0 and still
    // expect the plain play image, so the rate picture belongs to DVD playback. The last row shows
    // that pausing wins over a running rate.
    const Case cases[] = {
        {2, 1, 0, 0, "imgPlay", false},
        {2, 2, 0, 0, "imgStop", true},
        {2, 3, 0, 0, "imgPause", true},
        {1, 1, 2, 2, "imgBack2_0", false},    // DVD at double speed backward
        {1, 1, 0.5, 1, "imgFwd0_5", false},
        {1, 1, 1, 2, "imgPlay", false},       // normal speed backward is still "play"
        {1, 3, 2, 2, "imgPause", true},
    };
    for (const auto& c : cases) {
        theApp.SetMode(c.mode);
        speed = c.speed;
        direction = c.direction;
        // The mode and the reported speed have to be in place before this call, because the image
        // is chosen from them when the state is set.
        theApp.SetPlayState(c.state);
        for (const char* img : rateImages)
            EXPECT_EQ(Visible(img), std::string(img) == c.shown) << "mode " << c.mode << " state " << c.state << " " << img;
        // Play and pause are opposites, so one of them is showing in each state: pause while
        // playing (1), play while stopped (2) or paused (3).
        EXPECT_EQ(Visible("btnPlay"), c.playButton);
        EXPECT_EQ(Visible("btnPause"), !c.playButton);
        // Stepping to the next frame needs a paused picture. It stays disabled while playing and
        // while stopped, whatever the mode of the case.
        EXPECT_EQ(Enabled("btnNextFrame"), c.state == 3);
        EXPECT_EQ(theApp.GetPlayState(), c.state);
    }
}

TEST_F(Player, KeysActThroughTheSharedHandler)
{
    ASSERT_TRUE(Start());
    struct Case { const char* what; int state; bool fullScreen; Qt::Key key; Qt::KeyboardModifiers mods;
                  std::vector<uint32_t> routed; bool fullScreenAfter; };
    // Space routes 7005 when playing and 7000 otherwise. Escape leaves full screen without routing
    // any command, so its expected list is empty although the full-screen flag changes.
    const Case cases[] = {
        {"space while playing pauses", 1, false, Qt::Key_Space, Qt::NoModifier, {7005}, false},
        {"space while paused plays", 3, false, Qt::Key_Space, Qt::NoModifier, {7000}, false},
        {"space while stopped plays", 2, false, Qt::Key_Space, Qt::NoModifier, {7000}, false},
        {"ctrl with space is space", 1, false, Qt::Key_Space, Qt::ControlModifier, {7005}, false},
        {"alt+enter toggles full screen", 2, false, Qt::Key_Return, Qt::AltModifier, {7014}, true},
        {"ctrl+f toggles full screen", 2, true, Qt::Key_F, Qt::ControlModifier, {7014}, false},
        {"escape outside full screen does nothing", 2, false, Qt::Key_Escape, Qt::NoModifier, {}, false},
        {"escape in full screen leaves it", 2, true, Qt::Key_Escape, Qt::NoModifier, {}, false},
        {"page down is next", 2, false, Qt::Key_PageDown, Qt::NoModifier, {7007}, false},
        {"up is previous", 2, false, Qt::Key_Up, Qt::NoModifier, {7006}, false},
        {"alt with another key does nothing", 2, false, Qt::Key_Space, Qt::AltModifier, {}, false},
        {"media stop", 1, false, Qt::Key_MediaStop, Qt::NoModifier, {7008}, false},
    };
    for (const auto& c : cases) {
        theApp.SetPlayState(c.state);
        Video()->SetFullScreen(c.fullScreen);
        // The router accumulates commands. Clearing it after the state is prepared leaves just
        // what the key press itself routes.
        Main()->Router().ClearRouted();
        QTest::keyClick(Main(), c.key, c.mods);
        EXPECT_EQ(Main()->Router().Routed(), c.routed) << c.what;
        EXPECT_EQ(Video()->IsFullScreen(), c.fullScreenAfter) << c.what;
    }
    // Ctrl+E from any of the three windows shows and hides the playlist and stores it.
    ASSERT_TRUE(List()->isVisible());
    // The first press goes to the video window and the second to the main window. The setting is
    // checked after both, since hiding or showing the list must also change what is stored for the
    // next start.
    QTest::keyClick(Video(), Qt::Key_E, Qt::ControlModifier);
    EXPECT_FALSE(List()->isVisible());
    EXPECT_FALSE(theApp.GetSettings()->PlayList.Visible);
    QTest::keyClick(Main(), Qt::Key_E, Qt::ControlModifier);
    EXPECT_TRUE(List()->isVisible());
    EXPECT_TRUE(theApp.GetSettings()->PlayList.Visible);
}

TEST_F(Player, VolumeMuteAndTheirSlider)
{
    ASSERT_TRUE(Start());
    QSlider* volume = Main()->VolumeSlider();
    volume->setSliderPosition(40);
    Main()->OnHScroll(TB_THUMBTRACK, 40, volume);
    EXPECT_EQ(theApp.GetSettings()->Volume, 40);
    // The level is in hundredths of a decibel, 100 for each step below full volume: (40 - 100) *
    // 100 = -6000. The later check at 55 gives -4500 in the same way.
    EXPECT_EQ(Video()->VolumeLevel(), -6000);
    EXPECT_EQ(Main()->OnToolTipNeedText(7800), "40%");

    Main()->OnCommand(7018);   // mute
    EXPECT_TRUE(theApp.GetSettings()->Muted);
    EXPECT_TRUE(Visible("btnMuted"));
    EXPECT_FALSE(Visible("btnMute"));
    EXPECT_TRUE(Video()->IsMuted());
    // An arrow key on the slider carries no position: the player stays muted.
    Main()->OnHScroll(TB_LINEDOWN, 0, volume);
    EXPECT_TRUE(theApp.GetSettings()->Muted);
    // Dragging the thumb away from 0 unmutes.
    Main()->OnHScroll(TB_THUMBTRACK, 30, volume);
    EXPECT_FALSE(theApp.GetSettings()->Muted);
    EXPECT_TRUE(Visible("btnMute"));

    // Volume keys move the slider by 5 and apply it through the slider's handling.
    volume->setValue(50);
    // The slider was set to 50 without going through OnHScroll, so the stored volume of 55 proves
    // that the key both moved the slider and applied the new value.
    QTest::keyClick(Main(), Qt::Key_VolumeUp);
    EXPECT_EQ(volume->value(), 55);
    EXPECT_EQ(theApp.GetSettings()->Volume, 55);
    EXPECT_EQ(Video()->VolumeLevel(), -4500);

    // A slider without range divides by nothing.
    volume->setRange(0, 0);
    Main()->OnHScroll(TB_ENDTRACK, 0, volume);
    EXPECT_EQ(Video()->VolumeLevel(), 0);
}

TEST_F(Player, SeekAndChapterTooltips)
{
    ASSERT_TRUE(Start());
    EXPECT_EQ(Main()->OnToolTipNeedText(7801), "");   // nothing open
    theApp.SetMode(2);
    // The length is in units of 100 nanoseconds. Two hours make 72,000,000,000, which does not fit
    // in 32 bits, so the first factor is widened before the multiplication.
    Video()->SetMediaForTest(true, int64_t(2) * 3600 * 10000000);   // two hours
    QSlider* seek = Main()->SeekSlider();
    seek->setRange(0, 100);
    seek->setSliderPosition(50);
    // Position 50 of 100 in two hours is one hour. The tooltip and the on-screen text during a
    // drag must give the same time.
    EXPECT_EQ(Main()->OnToolTipNeedText(7801), "01:00:00");
    Main()->OnHScroll(TB_THUMBTRACK, 50, seek);
    EXPECT_EQ(Video()->Calls().back(), "osd 01:00:00");
    seek->setRange(0, 0);   // a zero maximum is not divided by
    EXPECT_EQ(Main()->OnToolTipNeedText(7801), "");
    Main()->OnHScroll(TB_THUMBTRACK, 0, seek);
    QSlider* chapter = Main()->ChapterSlider();
    EXPECT_EQ(Main()->OnToolTipNeedText(7802), "");
    // Chapters count from 1, and the slider position is the chapter number itself, with no scaling
    // as for the seek slider.
    chapter->setRange(1, 12);
    chapter->setSliderPosition(3);
    EXPECT_EQ(Main()->OnToolTipNeedText(7802), "Goto Chapter 3");
}

TEST_F(Player, RepeatAndSourceMenus)
{
    ASSERT_TRUE(Start());
    platform::ui::PopupCall seen;
    // The hook stands in for the user. Its return value is the chosen command: 32863 for the
    // repeat menu and 0, no choice, for any other.
    platform::ui::SetPopupHook([&](const platform::ui::PopupCall& c) {
        seen = c;
        return c.menuId == 216 ? 32863u : 0u;
    });
    Main()->OnCommand(7016);
    ASSERT_EQ(seen.menuId, 216u);
    ASSERT_EQ(seen.items.size(), 3u);
    // The items were captured while the menu was opening, so the check mark still shows the old
    // mode. The setting on the next line already reflects the choice.
    EXPECT_TRUE(seen.items[1].checked);   // Repeat All, the default
    EXPECT_EQ(theApp.GetSettings()->PlayList.RepeatMode, 1);
    // QRect's bottomLeft is still inside the button, so one more pixel down gives the first row
    // beneath it. The rectangle is relative to the window and must be mapped to the screen.
    QPoint under = Main()->mapToGlobal(SkinKit::ObjectRect("btnRepeat")->bottomLeft() + QPoint(0, 1));
    EXPECT_EQ(QPoint(seen.x, seen.y), under);

    Main()->OnCommand(7009);
    ASSERT_EQ(seen.menuId, 155u);
    std::vector<uint32_t> ids;
    for (const auto& item : seen.items)
        ids.push_back(item.id);
    // The third entry depends on the machine: it is expected only when the browser file exists, so
    // the list is built with that same condition.
    std::vector<uint32_t> expected = {32789, 32857};
    if (std::filesystem::exists(GetBrowserPath()))
        expected.push_back(32788);
    EXPECT_EQ(ids, expected);   // no DVD drive with a disc: no DVD entry
}

TEST_F(Player, SlideshowCountsDownAndAdvances)
{
    ASSERT_TRUE(Start());
    List()->AddNetworkItem("http://127.0.0.1:9/a/1.jpg", "One", false);
    List()->AddNetworkItem("http://127.0.0.1:9/a/2.jpg", "Two", false);
    List()->PlayIndex(0, 1);
    theApp.SetMode(3);
    EXPECT_TRUE(Main()->StartSlideshow());
    EXPECT_EQ(SkinKit::GetObjectText(Main(), "strTime"), "00:00:05");
    // Two timers work together: 104 runs once for the whole 5 second picture, and 105 ticks each
    // second to count the display down. Firing them by hand replaces the wait.
    EXPECT_EQ(Main()->Timers().Interval(104), 5000u);
    EXPECT_EQ(Main()->Timers().Interval(105), 1000u);
    Main()->Timers().Fire(105);
    EXPECT_EQ(SkinKit::GetObjectText(Main(), "strTime"), "00:00:04");
    // The end of the interval zeroes the clock, plays the next row and stops the countdown timer,
    // so no late tick can count on from the old picture.
    Main()->Timers().Fire(104);
    EXPECT_EQ(SkinKit::GetObjectText(Main(), "strTime"), "00:00:00");
    EXPECT_EQ(List()->CurrentIndex(), 1);
    EXPECT_EQ(Video()->Calls().back(), "open http://127.0.0.1:9/a/2.jpg play");
    EXPECT_FALSE(Main()->Timers().IsRunning(105));
    Main()->OnCommand(32862);   // repeat off: no slideshow
    EXPECT_FALSE(Main()->StartSlideshow());
    // Outside mode 3 the command 32861 leaves the slideshow timer stopped.
    theApp.SetMode(2);
    Main()->OnCommand(32861);
    EXPECT_FALSE(Main()->Timers().IsRunning(104));
}

TEST_F(Player, DockedWindowsFollowTheMainWindowUnlessShiftIsHeld)
{
    ASSERT_TRUE(Start());
    Qt::KeyboardModifiers mods = Qt::NoModifier;
    // The window keeps the pointer and reads the modifiers through it, so assigning to mods later
    // acts like pressing or releasing the key. It must be reset to null before this local variable
    // goes out of scope.
    Main()->SetModifiersForTest(&mods);
    QPoint video = Video()->pos(), list = List()->pos();
    Main()->SetNewMove();
    // The first move after SetNewMove gives the reference position. The second is 50 right and 30
    // down from it, and the docked windows shift by that difference and not to an absolute place.
    Main()->OnMove(100, 100);
    Main()->OnMove(150, 130);
    EXPECT_TRUE(Main()->IsVideoDocked());
    EXPECT_EQ(Video()->pos(), video + QPoint(50, 30));
    EXPECT_EQ(List()->pos(), list + QPoint(50, 30));
    mods = Qt::ShiftModifier;
    Main()->OnMove(170, 130);
    EXPECT_EQ(Video()->pos(), video + QPoint(50, 30));
    EXPECT_FALSE(Main()->IsVideoDocked());
    // A window far away is not docked on the next move, even with Shift released.
    mods = Qt::NoModifier;
    Video()->move(900, 900);
    // Docking is decided per move, so the running one has to end first. The next OnMove starts
    // again from 170, and the step to 180 would carry the video window to 910 if it still counted
    // as docked.
    Main()->Timers().Fire(102);   // the move ended
    Main()->OnMove(170, 130);
    Main()->OnMove(180, 130);
    EXPECT_EQ(Video()->pos(), QPoint(900, 900));
    Main()->SetModifiersForTest(nullptr);
}

// Gives the text as raw bytes in the machine's own byte order, two for each code unit, without a
// terminator. QByteArray copies them, so the result outlives the string.
QByteArray Utf16(const std::u16string& s)
{
    return QByteArray(reinterpret_cast<const char*>(s.data()), qsizetype(s.size() * 2));
}

TEST_F(Player, ItemsFromOtherPrograms)
{
    ASSERT_TRUE(Start());
    // The size passed on includes the two zero bytes when they are appended, so both terminated
    // and unterminated text reach the handler.
    auto send = [&](uint32_t code, const std::u16string& text, bool withZero) {
        QByteArray bytes = Utf16(text);
        if (withZero)
            bytes.append(2, '\0');
        return Main()->OnCopyData(code, reinterpret_cast<const uint8_t*>(bytes.data()), size_t(bytes.size()));
    };
    // An item is an address line, a title line and a blank line. The scheme is matched without
    // regard to case, so both items are added, and the first one plays.
    EXPECT_EQ(send(8082, u"http://127.0.0.1:9/a/1.mp3\nOne\n\nHTTP://127.0.0.1:9/b/2.mp3\nTwo\n\n", true), 0);
    ASSERT_EQ(List()->GetItemCount(), 2);
    EXPECT_EQ(List()->GetEntry(1)->title, "Two");
    EXPECT_EQ(List()->CurrentIndex(), 0);
    EXPECT_EQ(Video()->Calls().back(), "open http://127.0.0.1:9/a/1.mp3 play");
    send(8081, u"", false);
    EXPECT_EQ(List()->GetItemCount(), 0);
    // One missing separator spoils the whole message: not even the second item, which is complete
    // on its own, is added.
    send(8082, u"http://127.0.0.1:9/a/1.mp3\nOne\nhttp://127.0.0.1:9/b/2.mp3\nTwo\n\n", true);   // blank line missing
    EXPECT_EQ(List()->GetItemCount(), 0);

    zorvan::test::TempDir dir;
    zorvan::test::WriteFile(dir / "song.mp3", "x");
    std::filesystem::create_directories(dir / "sub");
    // The path goes through a folder that must exist for ".." to resolve. The list is expected to
    // hold the canonical path, not the text that was sent.
    std::string viaDots = (dir / "sub/../song.mp3").string();
    std::u16string lines = QString::fromStdString(viaDots + "\n" + (dir / "missing.mp3").string() + "\nignored")
                               .toStdU16String();
    send(8083, lines, false);
    // The missing file resolves to no path, which adds nothing.
    ASSERT_EQ(List()->GetItemCount(), 1);
    EXPECT_EQ(List()->GetEntry(0)->path, std::filesystem::canonical(dir / "song.mp3").string());
    EXPECT_EQ(List()->CurrentIndex(), 0);
    send(8083, u"", false);   // nothing added, still brought to the front
    EXPECT_EQ(List()->GetItemCount(), 1);
    // The text would be a valid item under code 8082. An unknown code must leave the list alone
    // whatever it carries.
    send(9999, u"http://127.0.0.1:9/x\nX\n\n", true);
    EXPECT_EQ(List()->GetItemCount(), 1);
}

TEST_F(Player, DropsOfFilesAndText)
{
    ASSERT_TRUE(Start());
    zorvan::test::TempDir music;
    for (int i = 0; i < 10000; ++i)
        zorvan::test::WriteFile(music / (std::to_string(i) + ".mp3"), "");
    std::string one = (music / "1.mp3").string();
    // The second argument is the number of files in the drop and the third is this file's index. A
    // drop of a single file plays it; the drop of three further down just fills the list.
    theApp.ReceiveMediaFile(one, 1, 0);
    EXPECT_EQ(List()->CurrentIndex(), 0);
    // The window may note other things (its companions raised) while the file is probed.
    EXPECT_NE(std::find(Video()->Calls().begin(), Video()->Calls().end(), "open " + one + " play"), Video()->Calls().end());
    List()->ClearAll();
    for (int i = 0; i < 3; ++i)
        theApp.ReceiveMediaFile((music / (std::to_string(i) + ".mp3")).string(), 3, i);
    EXPECT_EQ(List()->GetItemCount(), 3);
    EXPECT_EQ(List()->CurrentIndex(), -1);
    // The list must be redrawing again once the last file of a drop has arrived, or the new rows
    // would stay unpainted.
    EXPECT_TRUE(List()->IsListRedrawOn());

    List()->ClearAll();
    // Two of four lines count: the ftp address is skipped, and the last line has no line end, so
    // it is not taken. The upper-case scheme is accepted, and the path keeps its spelling.
    theApp.ReceiveDroppedText("http://127.0.0.1:9/a/1\nftp://b/2\nHTTP://127.0.0.1:9/c/3\nhttp://127.0.0.1:9/d/4");
    ASSERT_EQ(List()->GetItemCount(), 2);
    EXPECT_EQ(List()->GetEntry(1)->path, "HTTP://127.0.0.1:9/c/3");
    EXPECT_EQ(List()->CurrentIndex(), 0);
    List()->ClearAll();
    theApp.ReceiveDroppedText("http://127.0.0.1:9/a/1\n\nhttp://127.0.0.1:9/b/2\n");   // stops at the empty line
    EXPECT_EQ(List()->GetItemCount(), 1);
    List()->ClearAll();
    theApp.ReceiveDroppedText(std::string(8 << 20, 'h'));       // megabytes without a line end
    EXPECT_EQ(List()->GetItemCount(), 0);

    // A drag from a file manager offers the files and their text: the files win.
    QMimeData data;
    QList<QUrl> urls;
    for (int i = 0; i < 10000; ++i)
        urls << QUrl::fromLocalFile(QString::fromStdString((music / (std::to_string(i) + ".mp3")).string()));
    data.setUrls(urls);
    data.setText("http://127.0.0.1:9/not/this\n");
    EXPECT_TRUE(Main()->DropTarget()->DragEnter({(music / "0.mp3").string()}, true));
    EXPECT_TRUE(Main()->DropTarget()->DropData(&data));
    ASSERT_EQ(List()->GetItemCount(), 10000);
    // The last row holding the last file shows that the order of the drop is kept. As with the
    // drop of three, nothing starts to play.
    EXPECT_EQ(List()->GetEntry(9999)->path, (music / "9999.mp3").string());
    EXPECT_EQ(List()->CurrentIndex(), -1);
}

TEST_F(Player, TitleHelpAndDvdFolder)
{
    ASSERT_TRUE(Start());
    lvItem entry;
    entry.path = "/music/album/a.mp3";
    entry.title = "A Song";
    theApp.SetWindowTitle(entry);
    // The title combines the file name, without its folder, with the entry's own title in
    // brackets.
    EXPECT_EQ(Main()->windowTitle().toStdString(), "Zorvan Media Player :  a.mp3 [A Song]");
    // Help opens the player's page; every context the windows and the browser ask for has one.
    std::vector<int> topics;
    auto previous = platform::ui::SetHelpHook([&](int context) {
        topics.push_back(context);
        return true;
    });
    EXPECT_TRUE(Main()->OnCommand(7001));
    // The second argument is the help context, which is why 20 and not 15 is recorded.
    EXPECT_TRUE(theApp.ShowHelp(15, 20));
    // F1 is the help request of each of the three windows, also from a control inside one.
    for (QWidget* window : std::initializer_list<QWidget*>{Main(), Video(), List(), List()->ListView()})
        QTest::keyClick(window, Qt::Key_F1);
    // The hook captures topics by reference, so the previous one goes back before that vector is
    // destroyed.
    platform::ui::SetHelpHook(previous);
    EXPECT_EQ(topics, (std::vector<int>{20, 20, 20, 20, 20, 20}));
    for (int context : {20, 30, 11, 12, 14, 16, 200})
        EXPECT_TRUE(std::filesystem::is_regular_file(platform::win::ProgramFolder() / "help" /
                                                     (std::to_string(context) + ".html")))
            << context;
    zorvan::test::TempDir notDvd;
    EXPECT_FALSE(theApp.PlayDVDFolder(notDvd.path().string()));
    ASSERT_EQ(boxes, std::vector<uint32_t>{282});
    EXPECT_EQ(boxText[0], "Failed to load DVD from " + notDvd.path().string() + ".");
}

TEST_F(Player, AboutShowsTheVersionAndASecondRequestOnlyRaisesIt)
{
    ASSERT_TRUE(Start());
    CAboutDlg about(Main());
    EXPECT_EQ(about.VersionText(), "Version 2.1.0.1");
    EXPECT_EQ(about.NameText(), "Zorvan Media Player");
    // Spaces are dropped and commas become dots, as version resources may be written in either
    // form.
    EXPECT_EQ(FormatAboutVersion(" 3 , 0,0, 12"), "Version 3.0.0.12");
    int second = -1;
    bool disabledMeanwhile = false;
    // DoModal blocks until its box closes, so the checks are queued first and run from its event
    // loop. The second DoModal returns 1 at once without becoming the open box; accepting the
    // first one then lets the outer call return.
    QTimer::singleShot(0, [&] {
        disabledMeanwhile = !Video()->isEnabled() && !List()->isEnabled();
        CAboutDlg again(Main());
        second = again.DoModal();
        EXPECT_EQ(CAboutDlg::OpenBox(), &about);
        about.accept();
    });
    EXPECT_EQ(about.DoModal(), 1);
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(disabledMeanwhile);
    EXPECT_TRUE(Video()->isEnabled());
    EXPECT_EQ(CAboutDlg::OpenBox(), nullptr);
}

TEST_F(Player, AboutFromEveryWindowIsOneBoxWhoseLinkOpensTheShortcutBesideTheProgram)
{
    ASSERT_TRUE(Start());
    ASSERT_NE(Video()->ImageView(), nullptr);
    std::vector<std::string> opened;
    // Records the target instead of launching anything, and reports success. It is removed again
    // below while the vector it captures still exists.
    BrowserHyperLink::SetOpenerForTest([&](const std::string& target) {
        opened.push_back(target);
        return true;
    });
    // Each window's About item while the box is open: the same box, raised, nothing more.
    std::vector<CAboutDlg*> seen;
    QTimer::singleShot(0, [&] {
        CAboutDlg* box = CAboutDlg::OpenBox();
        seen.push_back(box);
        EXPECT_TRUE(Video()->OnCommand(32776));
        EXPECT_TRUE(Video()->OnCommand(32897));
        EXPECT_TRUE(List()->OnCommand(32782));
        EXPECT_TRUE(Video()->ImageView()->OnCommand(32872));
        seen.push_back(CAboutDlg::OpenBox());
        if (box) {
            EXPECT_EQ(box->VersionText(), "Version 2.1.0.1");
            FileHyperlink* link = box->Link();
            ASSERT_NE(link, nullptr);
            link->Open();
            box->accept();
        }
    });
    // Returns only after the queued callback has accepted the box, so the results it collected can
    // be checked straight afterwards.
    EXPECT_TRUE(Main()->OnCommand(32775));
    BrowserHyperLink::SetOpenerForTest(nullptr);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(opened, std::vector<std::string>{GetProgramFolder() + "company.url"});
    EXPECT_EQ(CAboutDlg::OpenBox(), nullptr);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(Player, OptionsRunModallyFromTheMenusOverTheSettingsWithTheWindowsDisabled)
{
    ASSERT_TRUE(Start());
    struct Run { int page; bool ok; int shownPage; };
    // Pages outside the dialog's range, here -3 and 9, open page 0, while 2 is used as given.
    // ShowOptions returns true for OK and false for Cancel.
    const Run runs[] = {{-3, true, 0}, {2, false, 2}, {9, true, 0}};
    for (const Run& r : runs) {
        bool disabled = false;
        int shown = -1;
        QTimer::singleShot(0, [&] {
            // The cast yields null if some other modal window is on top, so the test cannot press
            // buttons in the wrong dialog.
            auto* dlg = dynamic_cast<COptionsDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(dlg, nullptr);
            disabled = !Main()->isEnabled() && !Video()->isEnabled() && !List()->isEnabled() && dlg->isEnabled();
            shown = dlg->GetCurrentPage();
            // The dialog edits the player's own settings object.
            EXPECT_EQ(&dlg->Settings(), theApp.GetSettings());
            (r.ok ? dlg->OkButton() : dlg->CancelButton())->click();
        });
        EXPECT_EQ(theApp.ShowOptions(r.page, nullptr), r.ok) << r.page;
        EXPECT_TRUE(disabled) << r.page;
        EXPECT_EQ(shown, r.shownPage) << r.page;
        EXPECT_TRUE(Main()->isEnabled() && Video()->isEnabled() && List()->isEnabled());
    }
    // The menus' options command reaches the dialog.
    bool opened = false;
    QTimer::singleShot(0, [&] {
        auto* dlg = dynamic_cast<COptionsDlg*>(QApplication::activeModalWidget());
        opened = dlg != nullptr;
        if (dlg)
            dlg->CancelButton()->click();
    });
    Main()->OnCommand(32778);
    EXPECT_TRUE(opened);
}

TEST_F(Player, TheEngineIsMadeOnceAndHandedToTheVideoWindow)
{
    ASSERT_TRUE(Start());
    EXPECT_EQ(theApp.GetEngine(), nullptr);   // not made at start-up
    ASSERT_EQ(theApp.LoadEngine(), 1);
    bnx::CEngineFactory* factory = theApp.GetEngine();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory, GetEngineFactory());
    EXPECT_EQ(Video()->GetEngineFactory(), factory);
    // A repeated load reports success and must keep the same factory, because the video window
    // already holds that pointer.
    EXPECT_EQ(theApp.LoadEngine(), 1);
    EXPECT_EQ(theApp.GetEngine(), factory);
    // A dropped file starts resolving, which needs the engine.
    theApp.ReceiveMediaFile("/music/one.mp3", 1, 0);
    EXPECT_EQ(theApp.GetEngine(), factory);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(Player, CommandLinePathsAndUninstall)
{
    zorvan::test::TempDir music;
    for (const char* name : {"quoted name.mp3", "half.mp3", "plain.mp3"})
        zorvan::test::WriteFile(music / name, "");
    std::string folder = music.path().string() + "/";
    // The arguments cover a quoted path, one with just an opening quote and a bare one. Two rows
    // result, and the first of them plays.
    ASSERT_TRUE(Start({"\"" + folder + "quoted name.mp3\"", "\"" + folder + "half.mp3", folder + "plain.mp3"}));
    // Only a pair of quotes is taken off: the half-quoted path names no file.
    ASSERT_EQ(List()->GetItemCount(), 2);
    EXPECT_EQ(List()->GetEntry(0)->path, folder + "quoted name.mp3");
    EXPECT_EQ(List()->GetEntry(1)->path, folder + "plain.mp3");
    EXPECT_EQ(List()->CurrentIndex(), 0);
    theApp.ExitInstance();
    started = false;
    // The word is found in any letter case and behind other arguments. InitInstance then returns
    // false with exit code 0 and no window, unlike a failed start, whose code is nonzero.
    EXPECT_FALSE(theApp.InitInstance({"/music/a.mp3", "uNiNsTaLl"}));
    EXPECT_EQ(theApp.ExitCode(), 0);
    EXPECT_EQ(theApp.GetMainFrame(), nullptr);
    EXPECT_TRUE(theApp.InitInstance({"/music/uninstall.mp3"}));   // only a whole argument counts
    // InitInstance was called directly and not through Start, so the flag has to be set by hand to
    // record that a player is running.
    started = true;
}

} // namespace
