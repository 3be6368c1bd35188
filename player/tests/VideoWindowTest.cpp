// The video window playing media files through the media editor, offscreen, with the sound
// going to SDL's disk driver (to /dev/null without its real-time delay, so a play takes as long
// as decoding). Files are made by the ffmpeg CLI; counts come from ffprobe.
#include "engine/model/AVHelper.h"
#include "graphs/DShowMediaEditor.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/Resources.h"
#include "platform/ui/SkinKit.h"
#include "platform/ui/Timers.h"
#include "platform/ui/tests/UiTestApp.h"
#include "player/GeneralSettings.h"
#include "player/InfoStatic.h"
#include "player/MainFrm.h"
#include "player/OvPlayerApp.h"
#include "player/PlayerUtils.h"
#include "player/PropertiesDlg.h"
#include "player/VideoArea.h"
#include "player/VideoFrame.h"
#include "player/tests/PlayerWindowFixture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSlider>
#include <QTest>
#include <QWindow>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using platform::ui::SkinKit;

std::string MakeFixtures(const fs::path& dir)
{
    const std::string d = dir.string() + "/";
    const std::vector<std::vector<std::string>> commands = {
        {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:d=3", "-f", "lavfi", "-i", "sine=d=3", "-c:v", "libx264", "-g",
         "25", "-c:a", "libmp3lame", d + "x.mkv"},
        {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:d=3", "-f", "lavfi", "-i", "sine=d=3", "-c:v", "libx264", "-g",
         "25", "-c:a", "libmp3lame", d + "y.mkv"},
        {"-f", "lavfi", "-i", "color=c=red:size=320x240:rate=25:d=2", "-c:v", "libx264", d + "red.mkv"},
        {"-f", "lavfi", "-i", "sine=d=2", "-c:a", "libmp3lame", d + "a.mp3"},
        {"-f", "lavfi", "-i", "sine=d=2", "-c:a", "libmp3lame", "-b:a", "128k", "-metadata", "title=Tone", "-metadata",
         "artist=Zorvan", "-metadata", "track=3/12", d + "t.mp3"},
        // Pictures in a file whose name says sound.
        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=1", "-f", "lavfi", "-i", "sine=d=1", "-c:v", "libtheora",
         "-c:a", "libvorbis", d + "theora.ogg"},
    };
    if (std::string failed = MakeEach({"ffmpeg", "-v", "error", "-y"}, commands); !failed.empty())
        return failed;
    // A file cut to 60 % of its length.
    const auto r = zorvan::test::Run({"sh", "-c", "head -c $(( $(stat -c %s \"$0\") * 6 / 10 )) \"$0\" > \"$1\"",
                                      d + "x.mkv", d + "cut.mkv"});
    return r.exitCode == 0 ? "" : "head failed: " + r.err;
}

int64_t FfprobeFrames(const fs::path& file)
{
    const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                      "stream=nb_read_frames", "-of", "csv=p=0", file.string()});
    return std::atoll(r.out.c_str());
}

class VideoWindow : public PlayerWindowFixture {
protected:
    static void SetUpTestSuite()
    {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
        setenv("SDL_DISKAUDIODELAY", "0", 1);
    }
    void SetUp() override
    {
        StartPlayer("video-window-v3", MakeFixtures);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(bnx::GetAVHelper()->Load(), 0);
    }
    bool Visible(const char* name)
    {
        return SkinKit::ObjectState(Main(), name).value_or(platform::ui::SkinObjectState{}).visible;
    }
};

TEST_F(VideoWindow, FilePlaysToTheEndWithEveryFrameAndThePlayStateFollows)
{
    Prefs().PlayList.RepeatMode = 0;
    ASSERT_TRUE(Video()->OpenItem(Fx("x.mkv"), true));
    EXPECT_EQ(Video()->GetMode(), 2);
    EXPECT_EQ(theApp.GetPlayState(), 1);
    EXPECT_TRUE(Visible("imgPlay"));
    EXPECT_TRUE(Video()->Timers().IsRunning(kTimerPosition));
    ASSERT_TRUE(Until([&] { return theApp.GetPlayState() == 2; })) << "the job never ended";
    EXPECT_TRUE(Visible("imgStop"));
    EXPECT_FALSE(Video()->Timers().IsRunning(kTimerPosition));
    // Every frame of the file reached the sink once; the stop then shows the first one again.
    EXPECT_NEAR(double(Video()->VideoArea()->FramesForward()), double(FfprobeFrames(Fx("x.mkv"))), 1.0);
    EXPECT_GT(Video()->VideoArea()->FramesReceived(), Video()->VideoArea()->FramesForward());
    EXPECT_TRUE(boxes.empty()) << (boxText.empty() ? "" : boxText[0]);
    // The pictures were painted into the area, not only handed over.
    ASSERT_TRUE(Until([&] { return Video()->VideoArea()->FramesPainted() > 0 || !Video()->isVisible(); }));
}

TEST_F(VideoWindow, SeekSliderMovesThePlayToItsShareOfTheFile)
{
    Prefs().PlayList.RepeatMode = 0;
    ASSERT_TRUE(Video()->OpenItem(Fx("x.mkv"), false));
    QSlider* seek = Main()->SeekSlider();
    ASSERT_NE(seek, nullptr);
    ASSERT_EQ(seek->maximum(), 100);
    seek->setSliderPosition(50);
    Main()->OnHScroll(TB_ENDTRACK, 0, seek);
    int64_t position = -1;
    ASSERT_EQ(Video()->Editor().GetCurrentPos(&position), 0);
    // Key frames lie a second apart (-g 25): the seek lands within one group of 1.5 s.
    EXPECT_NEAR(double(position), 15000000.0, 10000000.0);
    EXPECT_EQ(SkinKit::GetObjectText(Main(), "strTime"), FormatTime(position));

    // A frame step moves by one frame (40 ms) and the time text follows.
    Video()->OnNextFrame();
    int64_t after = -1;
    Video()->Editor().GetCurrentPos(&after);
    EXPECT_NEAR(double(after - position), 400000.0, 1.0);
}

TEST_F(VideoWindow, VolumeSliderAndMuteReachTheEditor)
{
    ASSERT_TRUE(Video()->OpenItem(Fx("x.mkv"), true));
    QSlider* volume = Main()->VolumeSlider();
    ASSERT_NE(volume, nullptr);
    if (Prefs().Muted)
        Main()->OnButtonMute();
    volume->setSliderPosition(50);
    Main()->OnHScroll(TB_ENDTRACK, 0, volume);
    // 50 of 100 is half the range below full: -5000, the editor's -301 dB at the renderer.
    EXPECT_EQ(Video()->VolumeLevel(), -5000);
    EXPECT_EQ(bnx::VolumeToDecibels(-5000), -301);
    Main()->OnButtonMute();
    EXPECT_TRUE(Video()->IsMuted());
    Main()->OnButtonMute();
    EXPECT_FALSE(Video()->IsMuted());
    Video()->Stop(false, false);
}

TEST_F(VideoWindow, VideoSizeFollowsThePictureAndAnAudioFileChangesNothing)
{
    ASSERT_TRUE(Video()->OpenItem(Fx("x.mkv"), false));
    Video()->SetVideoSize(200);
    QCoreApplication::processEvents();
    EXPECT_EQ(Video()->VideoArea()->size(), QSize(640, 480));
    Video()->SetVideoSize(50);
    QCoreApplication::processEvents();
    EXPECT_EQ(Video()->VideoArea()->size(), QSize(160, 150)) << "the window's least size holds";

    ASSERT_TRUE(Video()->OpenItem(Fx("a.mp3"), false));
    const QSize before = Video()->size();
    Video()->SetVideoSize(200);
    QCoreApplication::processEvents();
    EXPECT_EQ(Video()->size(), before);
}

TEST_F(VideoWindow, PicturesShowWhateverTheNameSays)
{
    // ".ogg" is typed as sound; the probe finds Theora pictures in it, and they are shown.
    ASSERT_TRUE(Video()->OpenItem(Fx("theora.ogg"), true));
    EXPECT_TRUE(Video()->VideoArea()->isVisible());
    ASSERT_TRUE(Until([&] { return Video()->VideoArea()->FramesReceived() > 0; })) << "no picture reached the window";
    // A sound file keeps the skin's strip.
    ASSERT_TRUE(Video()->OpenItem(Fx("a.mp3"), false));
    EXPECT_FALSE(Video()->VideoArea()->isVisible());
    EXPECT_TRUE(boxes.empty()) << (boxText.empty() ? "" : boxText[0]);
}

TEST_F(VideoWindow, BadFilesGiveNoWindowAndNoHang)
{
    zorvan::test::TempDir dir;
    zorvan::test::WriteFile(dir.path() / "empty.mkv", "");
    fs::create_directory(dir.path() / "x.mkv");
    const std::string missing = (dir.path() / "gone.mkv").string();
    // An MP4 whose media have no time scale: no sample of it has a time, so it is refused at
    // once rather than played on a clock that never reaches its end.
    const std::string noScale = (dir.path() / "no-time-scale.mp4").string();
    ASSERT_EQ(zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=d=1:size=160x120", "-f",
                                 "lavfi", "-i", "sine=d=1", noScale}).exitCode, 0);
    std::string movie = zorvan::test::ReadFile(noScale);
    for (size_t at = movie.find("mdhd"); at != std::string::npos; at = movie.find("mdhd", at + 4))
        movie.replace(at + 4 + (movie[at + 4] == 1 ? 20 : 12), 4, std::string(4, '\0'));
    zorvan::test::WriteFile(noScale, movie);
    // A file no engine reads says so, and leaves nothing of the file before on the display;
    // a path that names nothing is passed over quietly.
    struct Case { std::string path; bool told; };
    const Case cases[] = {{(dir.path() / "empty.mkv").string(), true}, {(dir.path() / "x.mkv").string(), true},
                          {noScale, true}, {missing, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        boxes.clear();
        boxText.clear();
        theApp.GetMainFrame()->SetTimeText("00:01:23");
        EXPECT_FALSE(Video()->OpenItem(c.path, true));
        EXPECT_FALSE(Video()->HasMediaFile());
        if (!c.told) {
            EXPECT_TRUE(boxes.empty());
            continue;
        }
        ASSERT_EQ(boxes, std::vector<uint32_t>{131});
        EXPECT_EQ(boxText[0], "Failed to open file " + c.path + " in Zorvan Media Player.\r\n\r\n ERROR: 0x80004005 - " +
                                  GetDirectShowErrorText(platform::dshow::E_FAIL));
        EXPECT_EQ(platform::ui::SkinKit::GetObjectText(theApp.GetMainFrame(), "strTime"), "00:00:00");
        EXPECT_EQ(theApp.GetPlayState(), 2);
        EXPECT_FALSE(Video()->VideoArea()->isVisible());
    }
}

TEST_F(VideoWindow, SameFileIsRewoundInsteadOfProbedAgain)
{
    // Both spellings live in a folder of this test's own: the shared fixtures are read by the
    // other cases running in parallel and are never written.
    zorvan::test::TempDir own;
    const std::string lower = (own / "x.mkv").string();
    const std::string upper = (own / "X.MKV").string();
    for (const std::string& name : {lower, upper}) {
        std::error_code ec;
        fs::copy_file(Fx("x.mkv"), name, ec);
        ASSERT_FALSE(ec) << name << ": " << ec.message();
    }
    ASSERT_TRUE(Video()->OpenItem(lower, false));
    bnx::CSrcFile* first = Video()->GetSourceFile();
    Video()->SeekTo(20000000);
    EXPECT_EQ(Video()->OpenMedia(lower), 1);
    ASSERT_TRUE(Video()->OpenItem(lower, false));
    EXPECT_EQ(Video()->GetSourceFile(), first);
    int64_t position = -1;
    Video()->Editor().GetCurrentPos(&position);
    EXPECT_EQ(position, 0) << "stopped and rewound";
    // Another spelling of the path is another file. (Its description may take the freed one's
    // address, so the path tells them apart, not the pointer.)
    EXPECT_EQ(Video()->OpenMedia(upper), 0);
    ASSERT_NE(Video()->GetSourceFile(), nullptr);
    EXPECT_EQ(Video()->GetSourceFile()->m_szSrcFile, upper);
}

// End of an item by repeat mode: which entries the playlist plays, how often.
TEST_F(VideoWindow, EndOfItemFollowsTheRepeatMode)
{
    struct Case {
        const char* what;
        int repeat;
        std::vector<const char*> entries;
        int plays;              // opens of the video window before it stops
    };
    const Case cases[] = {
        {"repeat off stops after the entry", 0, {"x.mkv", "y.mkv"}, 1},
        {"repeat one plays the entry twice and more", 1, {"x.mkv", "y.mkv"}, 3},
        {"repeat all goes on to the next entries", 2, {"x.mkv", "cut.mkv", "y.mkv"}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        List()->ClearAll();
        for (const char* e : c.entries)
            List()->AddPath(Fx(e), false);
        Prefs().PlayList.RepeatMode = c.repeat;
        Prefs().PlayList.Random = false;
        Video()->ClearCalls();
        auto opens = [&] {
            int n = 0;
            for (const auto& call : Video()->Calls())
                n += call.rfind("open ", 0) == 0;
            return n;
        };
        List()->PlayIndex(0, 1);
        ASSERT_TRUE(Until([&] { return opens() >= c.plays || theApp.GetPlayState() == 2; }));
        if (c.repeat == 0) {
            EXPECT_EQ(opens(), 1);
        } else {
            std::vector<std::string> opened;
            for (const auto& call : Video()->Calls())
                if (call.rfind("open ", 0) == 0)
                    opened.push_back(call.substr(0, call.find(" play")));
            ASSERT_GE(opened.size(), size_t(c.plays));
            if (c.repeat == 1) {
                EXPECT_EQ(opened[1], opened[0]);
            } else {
                EXPECT_NE(opened[1].find("cut.mkv"), std::string::npos);
                EXPECT_NE(opened[2].find("y.mkv"), std::string::npos);
                EXPECT_NE(opened[3].find("x.mkv"), std::string::npos) << "the list wraps";
            }
        }
        Video()->Stop(false, false);
    }
}

TEST_F(VideoWindow, ListOfOnlyFailingEntriesStopsAfterOnePass)
{
    Prefs().PlayList.RepeatMode = 2;
    Prefs().PlayList.Random = false;
    List()->ClearAll();
    List()->AddPath(Fx("cut.mkv"), false);
    Video()->ClearCalls();
    List()->PlayIndex(0, 1);
    ASSERT_TRUE(Until([&] { return theApp.GetPlayState() == 2 && !Video()->IsPlaying(); }));
    // Let any queued message run: nothing plays again.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    int opens = 0;
    for (const auto& call : Video()->Calls())
        opens += call.rfind("open ", 0) == 0;
    EXPECT_LE(opens, 2) << "one try, then the stop";
    EXPECT_FALSE(Video()->IsPlaying());
}

TEST_F(VideoWindow, OnScreenMessagesOnlyWhenSwitchedOn)
{
    struct Case { int display; int seconds; bool shown; };
    const Case cases[] = {{0, 3, false}, {1, 0, false}, {1, 3, true}};
    for (const Case& c : cases) {
        Prefs().VideoWnd.OSDDisplay = c.display;
        Prefs().VideoWnd.ShowStatus = c.seconds;
        Video()->Timers().KillTimer(kTimerOSD);
        EXPECT_EQ(Video()->ShowOSDText("00:00:01"), c.shown);
        EXPECT_EQ(Video()->Timers().IsRunning(kTimerOSD), c.shown);
        EXPECT_EQ(Video()->OSDWindow() != nullptr && Video()->OSDWindow()->isVisible(), c.shown);
        if (c.shown) {
            Video()->Timers().Fire(kTimerOSD);
            EXPECT_EQ(Video()->OSDWindow(), nullptr) << "the timer ends the message";
        }
    }
}

std::string Probe(const std::string& file, const char* stream, const char* entry)
{
    auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                std::string("stream=") + entry, "-of", "csv=p=0", file});
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r'))
        r.out.pop_back();
    return r.out;
}

TEST_F(VideoWindow, PropertiesShowTheStreamsAsFfprobeSeesThemAndTheTags)
{
    std::vector<std::pair<std::string, CPropertiesDlg::Rows>> shown;
    CPropertiesDlg::SetShowHookForTest([&](CPropertiesDlg& d) { shown = d.Groups(); });
    auto value = [&](size_t group, const std::string& name) -> std::string {
        if (group >= shown.size())
            return "(no group)";
        for (const auto& [n, v] : shown[group].second)
            if (n == name)
                return v;
        return "(no row)";
    };
    List()->ClearAll();
    List()->AddPath(Fx("x.mkv"), false);
    List()->AddPath(Fx("t.mp3"), false);
    List()->SelectRows({0});
    List()->Router().Route(32801);
    ASSERT_EQ(shown.size(), 3u) << "General, Stream, Stream; no tags read from Matroska";
    EXPECT_EQ(shown[0].first, "General");
    // The container's duration as ffprobe reads it (the sound's padding makes it 3.02 s here).
    const auto d = zorvan::test::Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", Fx("x.mkv")});
    EXPECT_EQ(value(0, "Duration"), CPropertiesDlg::FormatDuration(int64_t(std::atof(d.out.c_str()) * 1e7 + 0.5)));
    EXPECT_EQ(value(0, "Duration").rfind("00:00:03.", 0), 0u);
    EXPECT_EQ(value(0, "Number of Streams"), "2");
    EXPECT_EQ(value(1, "Type"), "Video");
    EXPECT_EQ(value(1, "Width"), Probe(Fx("x.mkv"), "v:0", "width"));
    EXPECT_EQ(value(1, "Height"), Probe(Fx("x.mkv"), "v:0", "height"));
    const std::string rate = Probe(Fx("x.mkv"), "v:0", "r_frame_rate");   // "25/1"
    const double fps = std::atof(rate.c_str()) / std::atof(rate.substr(rate.find('/') + 1).c_str());
    char expected[32];
    std::snprintf(expected, sizeof expected, "%.2f fps", fps);
    EXPECT_EQ(value(1, "Frame Rate"), expected);
    EXPECT_EQ(value(1, "Aspect Ratio"), "4:3");
    EXPECT_EQ(value(1, "Video Mode"), "Progressive");
    EXPECT_EQ(value(2, "Type"), "Audio");
    EXPECT_EQ(value(2, "Channels"), Probe(Fx("x.mkv"), "a:0", "channels"));
    EXPECT_EQ(value(2, "Sample Rate"), Probe(Fx("x.mkv"), "a:0", "sample_rate") + " hz");

    shown.clear();
    List()->SelectRows({1});
    List()->Router().Route(32801);
    ASSERT_EQ(shown.size(), 3u) << "General, Stream, Meta Data";
    EXPECT_EQ(value(1, "Bit Rate"), "128.0 Kbps");
    EXPECT_EQ(shown[2].first, "Meta Data");
    EXPECT_EQ(value(2, "Title"), "Tone");
    EXPECT_EQ(value(2, "Artist"), "Zorvan");
    EXPECT_EQ(value(2, "Track #"), "3/12") << "ID3 keeps number and count in one frame, shown as stored";

    // A picture: with no file manager on a session bus here, the file's own facts.
    zorvan::test::TempDir pictures;
    zorvan::test::WriteFile(pictures / "p.png", std::string(2048, 'x'));
    List()->AddPath((pictures / "p.png").string(), false);
    shown.clear();
    List()->SelectRows({2});
    List()->Router().Route(32801);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "General");
    EXPECT_EQ(value(0, "Name"), "p.png");
    EXPECT_EQ(value(0, "Folder"), pictures.path().string());
    EXPECT_EQ(value(0, "Type"), "Portable Network Graphics");
    EXPECT_EQ(value(0, "Size"), "2.0 KB (2048 bytes)");
    EXPECT_NE(value(0, "Modified"), "(no row)");
    CPropertiesDlg::SetShowHookForTest(nullptr);
}

const platform::ui::PopupItem* FindItem(const std::vector<platform::ui::PopupItem>& items, uint32_t id)
{
    for (const auto& item : items) {
        if (item.id == id)
            return &item;
        if (const auto* inner = FindItem(item.children, id))
            return inner;
    }
    return nullptr;
}

TEST_F(VideoWindow, ContextMenuComesFromTheResourceAndFollowsThePlayState)
{
    std::vector<platform::ui::PopupCall> offered;
    uint32_t choice = 0;
    platform::ui::SetPopupHook([&](const platform::ui::PopupCall& c) {
        offered.push_back(c);
        return choice;
    });
    ASSERT_TRUE(Video()->OpenItem(Fx("x.mkv"), false));
    // Stopped: Play on; Pause, Stop and Properties off; the size sub-menu resizes the window.
    choice = 32888;
    Video()->ShowContextMenu(QPoint(10, 10));
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].menuId, 135u);
    struct State { uint32_t id; bool enabled; };
    for (const State& s : {State{32794, true}, State{32795, false}, State{32796, false}, State{32882, false},
                           State{32797, false}, State{32798, false}, State{32787, true}, State{32776, true}}) {
        const auto* item = FindItem(offered[0].items, s.id);
        ASSERT_NE(item, nullptr) << s.id;
        EXPECT_EQ(item->enabled, s.enabled) << s.id;
    }
    EXPECT_FALSE(FindItem(offered[0].items, 32787)->checked);
    ASSERT_NE(FindItem(offered[0].items, 32889), nullptr) << "the Video size sub-menu";
    QCoreApplication::processEvents();
    EXPECT_EQ(Video()->VideoArea()->size(), QSize(320, 240));

    // Playing: Play off, the others on; Pause from the menu pauses.
    Video()->OnPlay(false);
    ASSERT_TRUE(Video()->IsPlaying());
    choice = 32795;
    Video()->ShowContextMenu(QPoint(10, 10));
    ASSERT_EQ(offered.size(), 2u);
    for (const State& s : {State{32794, false}, State{32795, true}, State{32796, true}, State{32882, true}})
        EXPECT_EQ(FindItem(offered[1].items, s.id)->enabled, s.enabled) << s.id;
    EXPECT_FALSE(Video()->IsPlaying());
    EXPECT_EQ(theApp.GetPlayState(), 3);
    // Full screen from the menu, checked there the next time.
    choice = 32787;
    Video()->ShowContextMenu(QPoint(10, 10));
    EXPECT_TRUE(Video()->IsFullScreen());
    choice = 0;
    Video()->ShowContextMenu(QPoint(10, 10));
    EXPECT_TRUE(FindItem(offered.back().items, 32787)->checked);
    Video()->SetFullScreen(false);
    Video()->Stop(false, false);
}

TEST_F(VideoWindow, InformationWindowStandsEmptyAboveTheVideoAreaOutsideDvdMode)
{
    CInfoStatic* info = Video()->InfoWindow();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->font().pixelSize(), 14);
    ASSERT_TRUE(Video()->OpenItem(Fx("x.mkv"), false));
    Video()->resize(500, 400);
    QCoreApplication::processEvents();
    // Centred over the area at its top edge, with the size its (empty) text asks for.
    const QRect area = Video()->VideoArea()->geometry();
    EXPECT_EQ(info->size(), QSize(info->GetTextSize().width() + 8, info->GetTextSize().height()));
    EXPECT_EQ(info->x(), area.x() + (area.width() - info->width()) / 2);
    EXPECT_EQ(info->y(), area.y());
    const QObjectList& order = Video()->children();   // bottom first
    EXPECT_GT(order.indexOf(info), order.indexOf(Video()->VideoArea())) << "above the video area";
    EXPECT_TRUE(info->Text().isEmpty());

    // The information command toggles the wish; outside DVD mode the window does not change.
    const bool visible = info->isVisible();
    Video()->ShowInfoWindow(false);
    Video()->OnCommand(32829);
    EXPECT_TRUE(Video()->IsInfoWindowShown());
    EXPECT_EQ(info->isVisible(), visible);
    Video()->OnCommand(32829);
    EXPECT_FALSE(Video()->IsInfoWindowShown());
    // A mode other than DVD clears the wish and any text a DVD left.
    Video()->ShowInfoWindow(true);
    info->SetText(QStringLiteral("Title: 1/1"));
    theApp.SetMode(2);
    EXPECT_FALSE(Video()->IsInfoWindowShown());
    EXPECT_TRUE(info->Text().isEmpty());
}

TEST_F(VideoWindow, ActivationFromAnotherWindowBringsThePlayerWindowsUp)
{
    auto raises = [&] {
        int n = 0;
        for (const auto& call : Video()->Calls())
            n += call == "raise companions";
        return n;
    };
    auto activate = [](QWidget* w) {
        w->show();
        w->activateWindow();
        return QTest::qWaitForWindowActive(w, 10000);
    };
    QWidget other;
    other.setWindowTitle(QStringLiteral("another program"));
    ASSERT_TRUE(activate(&other));
    Video()->ClearCalls();
    ASSERT_TRUE(activate(Video()));
    EXPECT_EQ(raises(), 1);
    // From the main window (or the playlist) nothing is brought up.
    ASSERT_TRUE(activate(Main()));
    ASSERT_TRUE(activate(Video()));
    EXPECT_EQ(raises(), 1);
    ASSERT_TRUE(activate(List()));
    ASSERT_TRUE(activate(Video()));
    EXPECT_EQ(raises(), 1);
}

TEST_F(VideoWindow, RemovingTheVolumeOfThePlayingFileStopsIt)
{
    ASSERT_TRUE(Video()->OpenItem(Fx("x.mkv"), true));
    ASSERT_TRUE(Video()->IsPlaying());
    Video()->OnVolumeRemoved("/nonexistent-volume");
    const std::string dir = fs::canonical(m_fixtures).string();
    Video()->OnVolumeRemoved(dir + "x");   // a sibling whose name begins the same
    EXPECT_TRUE(Video()->IsPlaying()) << "another volume leaves playback running";
    Video()->ClearCalls();
    Video()->OnVolumeRemoved(dir);
    EXPECT_FALSE(Video()->IsPlaying());
    EXPECT_EQ(theApp.GetPlayState(), 2);
    EXPECT_EQ(Video()->Calls().front(), "volume removed " + dir);
}

// The sound that reached SDL's disk driver: 16-bit samples in the file the driver wrote.
struct DiskAudio {
    std::vector<int16_t> samples;
    size_t NonSilent() const
    {
        return size_t(std::count_if(samples.begin(), samples.end(), [](int16_t v) { return v != 0; }));
    }
    double Rms() const
    {
        double sum = 0;
        size_t n = 0;
        for (int16_t v : samples)
            if (v != 0)
                sum += double(v) * v, ++n;
        return n ? std::sqrt(sum / double(n)) : 0.0;
    }
};

TEST_F(VideoWindow, DiskAudioLastsAsLongAsTheFileAndFollowsVolumeAndMute)
{
    // The driver paces itself in real time here, so the idle device writes silence slowly;
    // silence is left out of the counts.
    const char* delay = std::getenv("SDL_DISKAUDIODELAY");
    const std::string oldDelay = delay ? delay : "";
    unsetenv("SDL_DISKAUDIODELAY");
    const int rate = std::atoi(Probe(Fx("x.mkv"), "a:0", "sample_rate").c_str());
    const int channels = std::atoi(Probe(Fx("x.mkv"), "a:0", "channels").c_str());
    ASSERT_GT(rate * channels, 0);
    if (Prefs().Muted)
        Main()->OnButtonMute();
    auto play = [&](const char* name, int volume, bool mute) {
        const fs::path out = root.path() / name;
        setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
        Main()->VolumeSlider()->setSliderPosition(volume);
        Main()->OnHScroll(TB_ENDTRACK, 0, Main()->VolumeSlider());
        if (mute != Prefs().Muted)
            Main()->OnButtonMute();
        DiskAudio audio;
        const bool opened = Video()->OpenItem(Fx("x.mkv"), true);
        // The device opened with the play (the driver opened the file then); the stop at the
        // end shows the first picture again, which opens a new device: that one writes to
        // nothing, or it would start the file anew.
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
        if (!opened)
            return audio;
        Until([&] { return theApp.GetPlayState() == 2; });
        Video()->CloseMedia();
        const std::string bytes = zorvan::test::ReadFile(out);
        audio.samples.resize(bytes.size() / 2);
        std::memcpy(audio.samples.data(), bytes.data(), audio.samples.size() * 2);
        return audio;
    };
    Prefs().PlayList.RepeatMode = 0;
    const DiskAudio full = play("full.raw", 100, false);
    const DiskAudio half = play("half.raw", 50, false);
    const DiskAudio muted = play("muted.raw", 100, true);
    if (Prefs().Muted)
        Main()->OnButtonMute();
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    setenv("SDL_DISKAUDIODELAY", oldDelay.empty() ? "0" : oldDelay.c_str(), 1);

    const double seconds = double(full.NonSilent()) / (double(rate) * channels);
    EXPECT_NEAR(seconds, 3.0, 0.06) << "the sound of a 3 s file";
    // Volume 50 is -3.01 dB at the renderer: the sine's level falls to 0.708 of full.
    ASSERT_GT(full.Rms(), 100.0);
    EXPECT_NEAR(half.Rms() / full.Rms(), std::pow(10.0, -301.0 / 2000.0), 0.01);
    EXPECT_NEAR(double(half.NonSilent()) / double(full.NonSilent()), 1.0, 0.02);
    // Muted, the device ran (its file holds the time) but every sample is silence.
    EXPECT_GE(double(muted.samples.size()) / (double(rate) * channels), 2.9);
    EXPECT_EQ(muted.NonSilent(), 0u);
}

// Streams whose headers claim what no picture has: a raw video of 65535 x 65535 and a Matroska
// segment of negative duration. An error or an end, never a hang, a crash or a huge window.
TEST_F(VideoWindow, StreamsClaimingImpossibleSizesOrDurations)
{
    zorvan::test::TempDir dir;
    const std::string d = dir.path().string() + "/";
    ASSERT_EQ(zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:size=16x16:rate=25:d=1",
                                 "-c:v", "rawvideo", "-pix_fmt", "gray", d + "raw.avi"}).exitCode, 0);
    auto patch = [](const std::string& from, const std::string& to, const std::function<bool(std::string&)>& edit) {
        std::string bytes = zorvan::test::ReadFile(from);
        if (!edit(bytes))
            return false;
        zorvan::test::WriteFile(to, bytes);
        return true;
    };
    auto le32 = [](std::string& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = char((v >> (8 * i)) & 0xff);
    };
    // The stream format's width and height (BITMAPINFOHEADER after "strf" and its size), and
    // the main header's (after "avih", its size and eight fields).
    ASSERT_TRUE(patch(d + "raw.avi", d + "big.avi", [&](std::string& b) {
        const size_t strf = b.find("strf"), avih = b.find("avih");
        if (strf == std::string::npos || avih == std::string::npos)
            return false;
        le32(b, strf + 12, 65535), le32(b, strf + 16, 65535);
        le32(b, avih + 8 + 32, 65535), le32(b, avih + 8 + 36, 65535);
        return true;
    }));
    // The segment's Duration element (id 0x4489, an 8-byte float) becomes -3000 ms.
    ASSERT_TRUE(patch(Fx("x.mkv"), d + "neg.mkv", [](std::string& b) {
        const size_t at = b.find("\x44\x89\x88");
        if (at == std::string::npos)
            return false;
        const double value = -3000.0;
        uint64_t bits = 0;
        std::memcpy(&bits, &value, 8);
        for (int i = 0; i < 8; ++i)
            b[at + 3 + i] = char((bits >> (8 * (7 - i))) & 0xff);
        return true;
    }));
    auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", d + "neg.mkv"});
    ASSERT_LT(std::atof(r.out.c_str()), 0.0) << "the fixture claims a negative duration";

    Prefs().PlayList.RepeatMode = 0;
    const QSize before = Video()->size();
    if (Video()->OpenItem(d + "big.avi", true)) {
        Until([&] { return theApp.GetPlayState() == 2; });
        Video()->SetVideoSize(200);
        QCoreApplication::processEvents();
        EXPECT_EQ(Video()->size(), before) << "no window from the claimed size";
        EXPECT_LE(Video()->VideoArea()->FramesReceived(), 25) << "no more pictures than the file has";
    }
    Video()->Stop(false, false);

    // The negative duration: the file plays to its end; the seek slider stays in its range.
    QSlider* seek = Main()->SeekSlider();
    ASSERT_TRUE(Video()->OpenItem(d + "neg.mkv", true));
    bool inRange = true;
    Until([&] {
        inRange = inRange && seek->value() >= seek->minimum() && seek->value() <= seek->maximum();
        return theApp.GetPlayState() == 2;
    });
    EXPECT_EQ(theApp.GetPlayState(), 2);
    EXPECT_TRUE(inRange);
    Video()->SetVideoSize(100);
    QCoreApplication::processEvents();
    EXPECT_EQ(Video()->VideoArea()->size(), QSize(320, 240));
}

TEST(PropertiesTexts, DurationAspectAndNumbers)
{
    zorvan::test::UiApp();
    platform::ui::Resources::Install(kPlayerResource);
    EXPECT_EQ(CPropertiesDlg::FormatDuration(37255000000), "01:02:05.50");
    EXPECT_EQ(CPropertiesDlg::FormatDuration(int64_t(100) * 3600 * 10000000), "100:00:00.00") << "hours not wrapped";
    struct Aspect { double value; const char* text; };
    for (const Aspect& a : {Aspect{4.0 / 3.0, "4:3"}, Aspect{16.0 / 9.0, "16:9"}, Aspect{1.33, "1:1"}, Aspect{0, "1:1"}})
        EXPECT_EQ(CPropertiesDlg::AspectText(a.value), a.text) << a.value;
    struct Number { const char* n; const char* count; const char* text; };
    for (const Number& n : {Number{"3", "12", "3 / 12"}, Number{"3", "", "3"}, Number{"3", "0", "3"}, Number{"0", "", ""},
                            Number{"", "", ""}})
        EXPECT_EQ(CPropertiesDlg::NumberWithCount(n.n, n.count), n.text) << n.n << "/" << n.count;
}

} // namespace
