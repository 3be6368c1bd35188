// The player in DVD mode on a disc made at test time (ffmpeg, spumux, dvdauthor: two titles of
// three chapters, English and German audio, one subtitle stream), offscreen, the sound going to
// SDL's disk driver in real time. Titles and chapters are checked against `lsdvd -x`, the resume
// point's bookmark file with olefile.
#include "graphs/dvd/DShowDVD.h"
#include "platform/dshow/DvdInterfaces.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/SkinKit.h"
#include "player/DVDMenu.h"
#include "player/DlgDVDResume.h"
#include "player/GeneralSettings.h"
#include "player/MainFrm.h"
#include "player/OvPlayerApp.h"
#include "player/PlayListDlg.h"
#include "player/PlayListModel.h"
#include "player/VideoFrame.h"
#include "player/VideoArea.h"
#include "player/tests/FakeDvdNavigator.h"
#include "player/tests/PlayerWindowFixture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTreeWidget>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace platform::dshow;
using platform::ui::Menu;
using platform::ui::MenuItem;
using platform::ui::SkinKit;

std::string MakeDisc(const fs::path& dir)
{
    const auto script = zorvan::test::SourceDir() / "player/tests/make-player-dvd.sh";
    const auto r = zorvan::test::Run({"sh", script.string(), dir.string()}, 300);
    return r.exitCode == 0 ? std::string() : "make-player-dvd.sh: " + r.err + r.out;
}

const MenuItem* PopupTitled(const Menu& menu, const std::string& title)
{
    for (const auto& item : menu.items)
        if (item.IsPopup() && item.text == title)
            return &item;
    return nullptr;
}

class PlayerDvd : public PlayerWindowFixture {
protected:
    static void SetUpTestSuite()
    {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
        unsetenv("SDL_DISKAUDIODELAY");   // real time: a title lasts its length
    }
    void SetUp() override
    {
        StartPlayer("player-dvd|" + zorvan::test::FileStamp(zorvan::test::SourceDir() / "player/tests/make-player-dvd.sh"),
                    MakeDisc);
        if (HasFatalFailure())
            return;
        disc = Fx("DISC");
    }
    void TearDown() override
    {
        CMainFrame::SetFolderAnswerForTest(nullptr);
        CDlgDVDResume::SetShowHookForTest(nullptr);
        PlayerWindowFixture::TearDown();
    }
    // "Play DVD Image..." with the folder dialog answered.
    void PlayImage(const std::string& folder)
    {
        CMainFrame::SetFolderAnswerForTest(&folder);
        Main()->OnCommand(32857);
        CMainFrame::SetFolderAnswerForTest(nullptr);
    }
    IDvdInfo2* Info() { return Video()->GetDVDPlayer()->GetDvdInfo(); }
    DVD_PLAYBACK_LOCATION2 Where()
    {
        DVD_PLAYBACK_LOCATION2 l{};
        EXPECT_EQ(Info()->GetCurrentLocation(&l), S_OK);
        return l;
    }
    static double Seconds(const DVD_HMSF_TIMECODE& t) { return t.bHours * 3600.0 + t.bMinutes * 60.0 + t.bSeconds + t.bFrames / 25.0; }
    bool Visible(const char* name)
    {
        return SkinKit::ObjectState(Main(), name).value_or(platform::ui::SkinObjectState{}).visible;
    }
    std::vector<std::string> VisibleRateImages()
    {
        std::vector<std::string> shown;
        for (const char* name : {"imgFwd0_5", "imgFwd0_75", "imgPlay", "imgFwd1_5", "imgFwd2_0", "imgFwd3_0", "imgFwd4_0",
                                 "imgFwd8_0", "imgFwd16_0", "imgFwd32_0", "imgBack0_5", "imgBack0_75", "imgBack1_5",
                                 "imgBack2_0", "imgBack3_0", "imgBack4_0", "imgBack8_0", "imgBack16_0", "imgBack32_0"})
            if (Visible(name))
                shown.emplace_back(name);
        return shown;
    }
    std::string disc;
};

TEST_F(PlayerDvd, PlayDvdImageShowsTheDiscsTitlesChaptersAndStreams)
{
    PlayImage(disc);
    ASSERT_EQ(Video()->GetMode(), 1);
    ASSERT_TRUE(Video()->IsPlaying()) << "boxes: " << boxes.size();
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(Visible("imgDVDMode"));
    EXPECT_EQ(Main()->windowTitle().toStdString(), "Zorvan Media Player : DVD");

    // The chapter tree and the chapter slider say what lsdvd reads.
    const auto lsdvd = zorvan::test::Run({"lsdvd", "-x", disc});
    ASSERT_EQ(lsdvd.exitCode, 0) << lsdvd.err;
    std::vector<int> chapters;
    const std::regex title(R"(Title: \d+, Length: [0-9:.]+ Chapters: (\d+))");
    for (std::sregex_iterator it(lsdvd.out.begin(), lsdvd.out.end(), title), end; it != end; ++it)
        chapters.push_back(std::stoi((*it)[1]));
    ASSERT_EQ(chapters, (std::vector<int>{3, 3}));
    QTreeWidget* tree = List()->ChapterTree();
    EXPECT_TRUE(tree->isVisibleTo(List()));
    ASSERT_EQ(tree->topLevelItemCount(), int(chapters.size()));
    for (int t = 0; t < tree->topLevelItemCount(); ++t) {
        EXPECT_EQ(tree->topLevelItem(t)->text(0).toStdString(), "Title " + std::to_string(t + 1));
        EXPECT_EQ(tree->topLevelItem(t)->childCount(), chapters[size_t(t)]);
    }
    ASSERT_TRUE(Until([&] { return Main()->ChapterSlider()->maximum() == chapters[0]; }));
    EXPECT_EQ(Main()->ChapterSlider()->minimum(), 1);

    // The DVD context menu: no unsupported item, the title's two languages, English playing.
    auto menu = Video()->BuildDVDContextMenu();
    ASSERT_TRUE(menu);
    for (uint32_t id : {32819u, 32821u, 32835u, 32824u, 32825u, 32826u, 32828u})
        EXPECT_FALSE(menu->Find(id)) << id;
    const MenuItem* audio = PopupTitled(*menu, "Audio Language");
    ASSERT_TRUE(audio);
    ASSERT_EQ(audio->children.size(), 2u);
    EXPECT_EQ(audio->children[0].text, "English");
    EXPECT_EQ(audio->children[0].id, 55126u);
    EXPECT_TRUE(audio->children[0].checked);
    EXPECT_EQ(audio->children[1].text, "German");
    EXPECT_EQ(audio->children[1].id, 55127u);
    ASSERT_TRUE(Video()->OnCommand(55127));
    ULONG available = 0, current = 0;
    ASSERT_EQ(Info()->GetCurrentAudio(&available, &current), S_OK);
    EXPECT_EQ(current, 1u);
    const MenuItem* subtitles = PopupTitled(*menu, "Subtitle Language");
    ASSERT_TRUE(subtitles);
    ASSERT_EQ(subtitles->children.size(), 2u);
    EXPECT_EQ(subtitles->children[1].text, "English");

    // Go To title 2, chapter 2.
    const MenuItem* go = PopupTitled(*menu, "Go To");
    ASSERT_TRUE(go);
    ASSERT_EQ(go->children.size(), 2u);
    ASSERT_EQ(go->children[1].children.size(), 3u);
    ASSERT_TRUE(Video()->OnCommand(go->children[1].children[1].id));
    ASSERT_TRUE(Until([&] {
        return SkinKit::GetObjectText(Main(), "strTitle") == "2" && SkinKit::GetObjectText(Main(), "strChapter") == "2";
    }));
    EXPECT_EQ(Where().TitleNum, 2u);
}

TEST_F(PlayerDvd, SlidersSpeedsAndStopFollowTheDisc)
{
    PlayImage(disc);
    ASSERT_TRUE(Video()->IsPlaying());
    Video()->OnPause();
    DVD_HMSF_TIMECODE total{};
    ASSERT_EQ(Info()->GetTotalTitleTime(&total, nullptr), S_OK);

    // The seek slider let go at half its range: half the title's length.
    QSlider* seek = Main()->SeekSlider();
    ASSERT_GT(seek->maximum(), 0);
    seek->setSliderPosition(seek->maximum() / 2);
    Main()->OnHScroll(TB_ENDTRACK, 0, seek);
    EXPECT_NEAR(Seconds(Where().TimeCode), Seconds(total) / 2, 1.0);

    // The chapter slider let go at 3: chapter 3.
    QSlider* chapter = Main()->ChapterSlider();
    ASSERT_TRUE(Until([&] { return chapter->maximum() == 3; }));
    chapter->setValue(3);
    Main()->OnHScroll(TB_ENDTRACK, 0, chapter);
    EXPECT_EQ(Where().ChapterNum, 3u);

    // A zero range is no division: the time is 0 and nothing moves.
    EXPECT_EQ(Seconds(Main()->SliderPosToTime(false, 5, 0)), 0.0);

    Video()->OnPlay(false);
    ASSERT_TRUE(Video()->OnCommand(dvdcmd::kForwardFirst + 4));   // 2.00x
    EXPECT_EQ(VisibleRateImages(), std::vector<std::string>{"imgFwd2_0"});
    ASSERT_TRUE(Video()->OnCommand(dvdcmd::kBackwardFirst + 4));
    EXPECT_EQ(VisibleRateImages(), std::vector<std::string>{"imgBack2_0"});
    Video()->OnStop();

    // After a stop during backward play the backward pop-up marks 1.0, the forward one nothing.
    std::vector<platform::ui::PopupCall> shown;
    platform::ui::SetPopupHook([&](const platform::ui::PopupCall& call) {
        shown.push_back(call);
        return 0u;
    });
    Main()->OnCommand(7020);
    Main()->OnCommand(7021);
    ASSERT_EQ(shown.size(), 2u);
    auto marked = [](const platform::ui::PopupCall& call) {
        std::vector<std::string> texts;
        for (const auto& item : call.items)
            if (item.checked)
                texts.push_back(item.text);
        return texts;
    };
    EXPECT_EQ(marked(shown[0]), std::vector<std::string>{"1.00x"});
    EXPECT_TRUE(marked(shown[1]).empty());
}

// A disc that plays to its end is shown stopped (not playing on with nothing moving), and Play
// plays it again from its first title.
TEST_F(PlayerDvd, ADiscThatEndsShowsStoppedAndPlayStartsItAgain)
{
    PlayImage(disc);
    ASSERT_TRUE(Video()->IsPlaying());
    EXPECT_EQ(theApp.GetPlayState(), 1);
    Video()->GotoChapter(3, 2);   // the last 2 s of the last title
    ASSERT_TRUE(Until([&] { return theApp.GetPlayState() == 2; }));
    EXPECT_FALSE(Video()->IsPlaying());
    DVD_DOMAIN domain = DVD_DOMAIN_Title;
    ASSERT_EQ(Info()->GetCurrentDomain(&domain), S_OK);
    EXPECT_EQ(domain, DVD_DOMAIN_Stop);
    EXPECT_EQ(Video()->GetMode(), 1) << "the disc stays open";

    Video()->OnPlay(false);
    EXPECT_EQ(theApp.GetPlayState(), 1);
    EXPECT_TRUE(Video()->IsPlaying());
    ASSERT_EQ(Info()->GetCurrentDomain(&domain), S_OK);
    EXPECT_EQ(domain, DVD_DOMAIN_Title);
    EXPECT_EQ(Where().TitleNum, 1u);
    ASSERT_TRUE(Until([&] { return SkinKit::GetObjectText(Main(), "strTitle") == "1"; }));
}

// Backward play reaches the title's start and goes on forward at the normal speed: the main
// window's speed image and the backward pop-up follow.
TEST_F(PlayerDvd, BackwardPlayThatReachesTheStartShowsTheNormalSpeedAgain)
{
    PlayImage(disc);
    ASSERT_TRUE(Video()->IsPlaying());
    Video()->GotoChapter(2, 1);   // 2 s into title 1
    ASSERT_TRUE(Video()->OnCommand(dvdcmd::kBackwardFirst + 4));   // 2.00x
    EXPECT_EQ(VisibleRateImages(), std::vector<std::string>{"imgBack2_0"});
    ASSERT_TRUE(Until([&] { return VisibleRateImages() == std::vector<std::string>{"imgPlay"}; }));
    EXPECT_EQ(Video()->GetDVDPlayer()->GetPlaySpeed(CDShowDVD::PLAY_DIRECTION_BACKWARD), 0.0);
    EXPECT_EQ(Video()->GetDVDPlayer()->GetPlaySpeed(CDShowDVD::PLAY_DIRECTION_FORWARD), 1.0);
    EXPECT_EQ(theApp.GetPlayState(), 1);
}

TEST_F(PlayerDvd, TheResumePointIsOfferedAndTheChoiceCanBeKept)
{
    PlayImage(disc);
    ASSERT_TRUE(Video()->IsPlaying());
    Video()->OnPause();
    QSlider* seek = Main()->SeekSlider();
    seek->setSliderPosition(seek->maximum() / 2);
    Main()->OnHScroll(TB_ENDTRACK, 0, seek);
    const double saved = Seconds(Where().TimeCode);
    ASSERT_TRUE(Video()->OnCommand(dvdcmd::kAddBookmark));
    const std::string file = Video()->GetDVDPlayer()->GetBookmarkFileName();
    Video()->OnStop();
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    const auto streams = zorvan::test::Run(
        {"/usr/bin/python3", "-c", "import olefile,sys; print([e[-1] for e in olefile.OleFileIO(sys.argv[1]).listdir()])", file});
    ASSERT_EQ(streams.exitCode, 0) << streams.err;
    EXPECT_NE(streams.out.find("bnxresume_"), std::string::npos) << streams.out;

    // Asked, and resumed: the place it was stopped at.
    int asked = 0;
    CDlgDVDResume::SetShowHookForTest([&](CDlgDVDResume& dialog) {
        ++asked;
        EXPECT_TRUE(dialog.Resume()->isChecked());
        dialog.Ok()->click();
    });
    PlayImage(disc);
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(Video()->IsPlaying());
    Video()->OnPause();
    EXPECT_NEAR(Seconds(Where().TimeCode), saved, 0.5);
    Video()->OnStop();

    // The close box (a rejection) starts from the beginning and keeps asking.
    CDlgDVDResume::SetShowHookForTest([&](CDlgDVDResume& dialog) {
        ++asked;
        dialog.reject();
    });
    PlayImage(disc);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(Prefs().VideoWnd.AutoBookmarkDVD, 0);
    Video()->OnPause();
    EXPECT_LT(Seconds(Where().TimeCode), 1.0);
    Video()->OnStop();

    // "Do not show again" with the beginning: kept in the hive, and no question next time.
    CDlgDVDResume::SetShowHookForTest([&](CDlgDVDResume& dialog) {
        ++asked;
        dialog.Beginning()->setChecked(true);
        dialog.DoNotShow()->setChecked(true);
        dialog.Ok()->click();
    });
    PlayImage(disc);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(Prefs().VideoWnd.AutoBookmarkDVD, 1);
    Prefs().SaveAll();
    EXPECT_EQ(GetProfileInt("VideoWnd", "AutoBookmarkDVD", -1), 1);
    Video()->OnStop();
    PlayImage(disc);
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(Video()->IsPlaying());
}

TEST_F(PlayerDvd, DamagedDiscsAndFoldersThatAreNoDiscsShowTheirMessage)
{
    PlayImage(Fx("BROKEN"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0] == 226 || boxes[0] == 282) << boxes[0];
    EXPECT_FALSE(Video()->IsPlaying());

    // A folder named like a format is shown as its name.
    const fs::path odd = root.path() / "100%s %d%n";
    fs::create_directories(odd);
    boxes.clear();
    PlayImage(odd.string());
    ASSERT_EQ(boxes, std::vector<uint32_t>{282});
    EXPECT_EQ(boxText.back(), "Failed to load DVD from " + odd.string() + ".");
}

TEST_F(PlayerDvd, TheSourceMenuOffersMountedDiscsAndRemovingTheMountStops)
{
    // A mount table and a label cache of the test's own: the disc folder is "mounted" from
    // /dev/sr0 under the label LABEL.
    const fs::path mounts = root.path() / "mounts", blkid = root.path() / "blkid.tab";
    zorvan::test::WriteFile(mounts, "/dev/sda1 / ext4 rw 0 0\n/dev/sr0 " + disc + " udf ro 0 0\n");
    zorvan::test::WriteFile(blkid, "<device DEVNO=\"0xb00\" LABEL=\"LABEL\" TYPE=\"udf\">/dev/sr0</device>\n");
    platform::dvdnav::DriveSources sources;
    sources.mounts = mounts.string();
    sources.blkidCache = blkid.string();
    sources.byLabel = (root.path() / "none").string();
    Video()->GetDVDPlayer()->SetDriveSources(sources);

    std::vector<platform::ui::PopupCall> shown;
    platform::ui::SetPopupHook([&](const platform::ui::PopupCall& call) {
        shown.push_back(call);
        return 54000u;
    });
    Main()->OnCommand(7009);
    ASSERT_EQ(shown.size(), 1u);
    const auto& items = shown[0].items;
    const auto drive = std::find_if(items.begin(), items.end(), [](const auto& i) { return i.id == 54000; });
    ASSERT_NE(drive, items.end());
    EXPECT_EQ(drive->text, "[" + disc + "] LABEL");
    EXPECT_EQ(std::count_if(items.begin(), items.end(), [](const auto& i) { return i.id == 32802; }), 0);
    ASSERT_EQ(Video()->GetMode(), 1);
    ASSERT_TRUE(Video()->IsPlaying());

    // Another volume going leaves the disc playing; its own mount going stops it.
    Video()->OnVolumeRemoved(disc + "x");
    EXPECT_TRUE(Video()->IsPlaying());
    Video()->OnVolumeRemoved(disc);
    EXPECT_FALSE(Video()->IsPlaying());
    EXPECT_EQ(theApp.GetPlayState(), 2);
}

TEST_F(PlayerDvd, OverAMenuTheHandShowsOnButtonsAndAClickActivatesTheOneUnderIt)
{
    platform::com::ComPtr<playertest::CFakeDvdNavigator> nav(new playertest::CFakeDvdNavigator);
    nav->buttons = {{360, 288, 720, 576}};   // the picture's lower right quarter
    ASSERT_EQ(Video()->GetDVDPlayer()->UseNavigator(nav->Filter()), S_OK);
    theApp.SetMode(1);
    CVideoArea* area = Video()->VideoArea();
    area->setGeometry(0, 0, 500, 400);   // a 16:9 picture: 500x281 between bars of 59 above and below
    const double top = (400 - 500.0 * 9 / 16) / 2, scale = 500.0 / 720;

    const QPoint onButton(int(540 * scale), int(top + 432 * 281.25 / 576));
    Video()->OnDVDMouseMove(onButton);
    EXPECT_EQ(area->cursor().shape(), Qt::PointingHandCursor);
    ASSERT_FALSE(nav->calls.empty());
    long x = 0, y = 0;
    ASSERT_TRUE(Video()->VideoAreaToPicture(onButton, &x, &y));
    EXPECT_NEAR(x, 540, 2);
    EXPECT_NEAR(y, 432, 2);

    Video()->OnDVDMouseMove(QPoint(int(100 * scale), int(top + 100 * 281.25 / 576)));
    EXPECT_EQ(area->cursor().shape(), Qt::ArrowCursor);
    // The bars are no part of the picture: nothing is asked there.
    nav->calls.clear();
    Video()->OnDVDMouseMove(QPoint(250, 10));
    EXPECT_TRUE(nav->calls.empty());

    nav->calls.clear();
    Video()->OnDVDMouseDown(QPoint(int(100 * scale), int(top + 100 * 281.25 / 576)));
    EXPECT_EQ(std::count(nav->calls.begin(), nav->calls.end(), "ActivateButton(1)"), 0) << "no button there";
    Video()->OnDVDMouseDown(onButton);
    EXPECT_EQ(nav->calls.back(), "ActivateButton(1)");
    theApp.SetMode(2);
}

TEST_F(PlayerDvd, ATitleThatEndsInAMenuLeavesNoPositionAndNoChapterMarked)
{
    platform::com::ComPtr<playertest::CFakeDvdNavigator> nav(new playertest::CFakeDvdNavigator);
    nav->chapters = {4, 2};
    nav->title = 1, nav->chapter = 3;
    nav->length = {0, 1, 0, 0};
    nav->time = {0, 0, 30, 0};
    ASSERT_EQ(Video()->GetDVDPlayer()->UseNavigator(nav->Filter()), S_OK);
    theApp.SetMode(1);
    QSlider* seek = Main()->SeekSlider();
    QSlider* chapters = Main()->ChapterSlider();
    ASSERT_TRUE(seek && chapters);
    List()->FillChapterTree(2, {4, 2});
    QTreeWidget* tree = List()->ChapterTree();
    const QColor playing = List()->Model()->GetColours().playing;
    auto marked = [&] {
        std::vector<std::string> nodes;
        for (int t = 0; t < tree->topLevelItemCount(); ++t)
            for (int c = 0; c < tree->topLevelItem(t)->childCount(); ++c)
                if (tree->topLevelItem(t)->child(c)->foreground(0).color() == playing)
                    nodes.push_back(std::to_string(t + 1) + "-" + std::to_string(c + 1));
        return nodes;
    };

    // In the title: half way, chapter 3 of 4, marked in the tree.
    Main()->SetTitleChapter(1, 3);
    List()->SetPlayingChapter(1, 3);
    Video()->UpdateCurrentPos();
    EXPECT_EQ(seek->value(), 50);
    EXPECT_EQ(chapters->maximum(), 4);
    EXPECT_EQ(chapters->value(), 3);
    EXPECT_EQ(marked(), std::vector<std::string>{"1-3"});

    // The title ends in the disc's menu; the navigator still tells the title's last place, and
    // the position timer goes on firing.
    nav->domain = DVD_DOMAIN_VideoManagerMenu;
    Video()->OnDVDDomainChange(DVD_DOMAIN_VideoManagerMenu);
    for (int tick = 0; tick < 2; ++tick) {
        Video()->UpdateCurrentPos();
        EXPECT_EQ(seek->value(), 0);
        EXPECT_EQ(seek->maximum(), 0) << "the seek slider cannot be dragged in a menu";
        EXPECT_EQ(chapters->value(), 0);
        EXPECT_EQ(chapters->maximum(), 0);
        EXPECT_TRUE(marked().empty()) << marked().front();
    }

    // A title again: its position is shown and can be sought.
    nav->domain = DVD_DOMAIN_Title;
    Video()->OnDVDDomainChange(DVD_DOMAIN_Title);
    Video()->UpdateCurrentPos();
    EXPECT_EQ(seek->maximum(), 100);
    EXPECT_EQ(seek->value(), 50);
    EXPECT_EQ(chapters->value(), 3);
    theApp.SetMode(2);
}

TEST_F(PlayerDvd, ADiscOfNinetyNineTitlesOfNinetyNineChaptersBuildsItsMenuAndTree)
{
    platform::com::ComPtr<playertest::CFakeDvdNavigator> nav(new playertest::CFakeDvdNavigator);
    nav->chapters.assign(99, 99);
    nav->title = 99, nav->chapter = 99;
    ASSERT_EQ(Video()->GetDVDPlayer()->UseNavigator(nav->Filter()), S_OK);
    theApp.SetMode(1);
    auto menu = Video()->BuildDVDContextMenu();
    ASSERT_TRUE(menu);
    const MenuItem* go = PopupTitled(*menu, "Go To");
    ASSERT_TRUE(go);
    ASSERT_EQ(go->children.size(), 99u);
    EXPECT_TRUE(go->children.back().children.back().checked);
    EXPECT_EQ(Video()->DVDTitleChapterMap().size(), 99u * 99u);
    ASSERT_TRUE(Video()->OnCommand(go->children[41].children[6].id));
    EXPECT_EQ(nav->calls.back(), "PlayChapterInTitle(42,7)");

    List()->FillChapterTree(99, std::vector<unsigned long>(99, 99));
    QTreeWidget* tree = List()->ChapterTree();
    ASSERT_EQ(tree->topLevelItemCount(), 99);
    EXPECT_EQ(tree->topLevelItem(98)->childCount(), 99);
    // A double click on a chapter goes there; on a title it does nothing.
    nav->calls.clear();
    emit tree->itemDoubleClicked(tree->topLevelItem(1), 0);
    EXPECT_TRUE(nav->calls.empty());
    emit tree->itemDoubleClicked(tree->topLevelItem(1)->child(2), 0);
    EXPECT_EQ(nav->calls.back(), "PlayChapterInTitle(2,3)");
    theApp.SetMode(2);
}

} // namespace
