// The image view of the video window: fitting, loading on its own thread with progress, the
// slideshow over pictures, and bad files; pictures made by gm at test time.
#include "platform/imaging/Display.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/SkinKit.h"
#include "platform/ui/Timers.h"
#include "platform/ui/tests/UiTestApp.h"
#include "player/GeneralSettings.h"
#include "player/ImgViewerView.h"
#include "player/MainFrm.h"
#include "player/OvPlayerApp.h"
#include "player/VideoArea.h"
#include "player/VideoFrame.h"
#include "player/tests/PlayerWindowFixture.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QScrollBar>

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using platform::ui::SkinKit;

std::string MakeFixtures(const fs::path& dir)
{
    const std::string d = dir.string() + "/";
    const std::vector<std::vector<std::string>> commands = {
        {"-size", "4000x3000", "gradient:red-blue", d + "large.jpg"},
        {"-size", "100x80", "xc:#3366cc", d + "small.png"},
        {"-size", "64x64", "xc:#3366cc", d + "solid.png"},
        {"-size", "64x64", "xc:#cc6633", d + "other.png"},
    };
    if (std::string failed = MakeEach({"gm", "convert"}, commands); !failed.empty())
        return failed;
    // A JPEG damaged from its first marker on: no header to read.
    std::string damaged = zorvan::test::ReadFile(d + "small.png");
    damaged = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(200, '\x5A');
    zorvan::test::WriteFile(d + "damaged.jpg", damaged);
    return "";
}

class ImageViewer : public PlayerWindowFixture {
protected:
    void SetUp() override
    {
        StartPlayer("image-viewer-v1", MakeFixtures);
        if (HasFatalFailure())
            return;
        Prefs().VideoWnd.FitMode = 0;
        Prefs().VideoWnd.StretchImage = false;
        Prefs().VideoWnd.OSDDisplay = 1;
        Prefs().VideoWnd.ShowStatus = 3;
    }
    void TearDown() override
    {
        CImgViewerView::SetDecoderForTest(nullptr);
        PlayerWindowFixture::TearDown();
    }
    CImgViewerView* View() { return Video()->ImageView(); }
    // Opens a picture in the video window and waits for its load to end.
    bool Show(const std::string& path)
    {
        const bool taken = Video()->OpenItem(path, false);
        Until([&] { return View()->IsIdle(); });
        return taken;
    }
    // The video window sized so that the image view is w x h.
    void ViewSize(int w, int h)
    {
        Video()->resize(w, h);
        QCoreApplication::processEvents();
    }
};

// Where the picture goes: (view, picture, fit mode, stretch) -> destination and scroll range.
TEST_F(ImageViewer, FittingTable)
{
    struct Case {
        const char* picture;
        int fitMode;
        bool stretch;
        QRect destination;
        QSize content;   // scrollable size; empty: no scroll range
    };
    const Case cases[] = {
        {"large.jpg", 0, false, QRect(0, 12, 500, 375), QSize()},       // reduced to fit, no scrolling
        {"large.jpg", 0, true, QRect(0, 12, 500, 375), QSize()},
        {"small.png", 0, false, QRect(200, 160, 100, 80), QSize()},     // own size, centred
        {"small.png", 0, true, QRect(0, 0, 500, 400), QSize()},         // enlarged to fit, centred
        {"large.jpg", 2, false, QRect(0, 0, 4000, 3000), QSize(4000, 3000)},   // own size, scrolled
    };
    ViewSize(500, 400);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.picture) + " fit " + std::to_string(c.fitMode) + (c.stretch ? " stretched" : ""));
        Prefs().VideoWnd.FitMode = 0;
        Prefs().VideoWnd.StretchImage = c.stretch;
        ASSERT_TRUE(Show(Fx(c.picture)));
        ASSERT_TRUE(View()->HasPicture());
        ASSERT_EQ(View()->viewport()->size(), QSize(500, 400));
        if (c.fitMode == 2)
            View()->OnCommand(32866);   // Fit Image To Window off: its own size
        EXPECT_EQ(Prefs().VideoWnd.FitMode, c.fitMode);
        EXPECT_EQ(View()->Destination(), c.destination);
        QScrollBar* h = View()->horizontalScrollBar();
        QScrollBar* v = View()->verticalScrollBar();
        if (c.content.isEmpty()) {
            EXPECT_EQ(h->maximum(), 0);
            EXPECT_EQ(v->maximum(), 0);
        } else {
            EXPECT_EQ(h->maximum() + h->pageStep(), c.content.width());
            EXPECT_EQ(v->maximum() + v->pageStep(), c.content.height());
        }
        Prefs().VideoWnd.FitMode = 0;
    }
    // The video window's size commands take the picture's size; FitMode 2 goes back to 0.
    Prefs().VideoWnd.FitMode = 2;
    ASSERT_TRUE(Show(Fx("small.png")));
    Video()->SetVideoSize(200);
    QCoreApplication::processEvents();
    EXPECT_EQ(View()->size(), QSize(200, 160));
    EXPECT_EQ(Prefs().VideoWnd.FitMode, 0);
}

TEST_F(ImageViewer, SolidPicturePaintsItsColourAtTheCentre)
{
    ViewSize(300, 200);
    ASSERT_TRUE(Show(Fx("solid.png")));
    EXPECT_EQ(Video()->GetMode(), 3);
    EXPECT_TRUE(View()->isVisible());
    EXPECT_FALSE(Video()->VideoArea()->isVisible());
    const QImage shot = View()->viewport()->grab().toImage();
    EXPECT_EQ(shot.pixelColor(shot.width() / 2, shot.height() / 2), QColor(0x33, 0x66, 0xcc));
    EXPECT_EQ(shot.pixelColor(2, 2), QColor(Qt::black)) << "background around the picture";
    EXPECT_TRUE(boxes.empty());
}

TEST_F(ImageViewer, SlowLoadShowsItsProgressAndAFastOneDoesNot)
{
    std::mutex lock;
    std::condition_variable wake;
    bool release = false;
    // A decoder that reports half of its rows and then waits to be let go.
    CImgViewerView::SetDecoderForTest([&](const std::string& path, platform::imaging::DisplayPicture& picture,
                                          const platform::imaging::DecodeProgress& progress) {
        progress(49, 100);
        std::unique_lock hold(lock);
        // A view closed by a failing test stops this wait through its progress answer.
        while (!release) {
            if (!progress(49, 100))
                return platform::imaging::kErrorCancelled;
            wake.wait_for(hold, std::chrono::milliseconds(20));
        }
        hold.unlock();
        return platform::imaging::DecodeForDisplay(path, picture, {}, progress);
    });
    Video()->ClearCalls();
    ASSERT_TRUE(Video()->OpenItem(Fx("solid.png"), false));
    ASSERT_TRUE(Until([&] { return View()->Timers().IsRunning(kTimerLoadProgress); }));
    EXPECT_EQ(View()->Timers().Interval(kTimerLoadProgress), 400u);
    // A second picture while this one loads is ignored.
    EXPECT_TRUE(View()->LoadImage(Fx("other.png")));
    EXPECT_EQ(View()->Path(), Fx("solid.png"));
    View()->Timers().Fire(kTimerLoadProgress);
    EXPECT_EQ(Video()->Calls().back(), "osd Loading image 50%");
    {
        std::lock_guard hold(lock);
        release = true;
    }
    wake.notify_all();
    ASSERT_TRUE(Until([&] { return View()->IsIdle(); }));
    EXPECT_TRUE(View()->HasPicture());
    EXPECT_EQ(Video()->Calls().back(), "osd Loading image 100%");
    EXPECT_FALSE(View()->Timers().IsRunning(kTimerLoadProgress));

    // A fast load: its end meets the start of the progress timer in one pass of the event loop.
    CImgViewerView::SetDecoderForTest(nullptr);
    Video()->ClearCalls();
    ASSERT_TRUE(Video()->OpenItem(Fx("other.png"), false));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!View()->LoadEndPosted() && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    ASSERT_TRUE(Until([&] { return View()->IsIdle(); }));
    for (const auto& call : Video()->Calls())
        EXPECT_EQ(call.find("osd Loading"), std::string::npos) << call;
    EXPECT_FALSE(View()->Timers().IsRunning(kTimerLoadProgress));
}

TEST_F(ImageViewer, PictureCaptionNamesTheEntryAsVideoDoes)
{
    List()->ClearAll();
    List()->AddPath(Fx("solid.png"), false);
    ASSERT_NE(List()->GetEntry(0), nullptr);
    List()->GetEntry(0)->title = "Blue Square";
    List()->PlayIndex(0, 1);
    ASSERT_TRUE(Until([&] { return View()->IsIdle() && View()->HasPicture(); }));
    EXPECT_EQ(Main()->windowTitle().toStdString(), "Zorvan Media Player :  solid.png [Blue Square]");
}

TEST_F(ImageViewer, SlideshowCountsDownPassesADamagedPictureAndGoesOn)
{
    Prefs().PlayList.RepeatMode = 2;
    Prefs().PlayList.Random = false;
    Prefs().VideoWnd.ChangeImageTime = 2;
    List()->ClearAll();
    for (const char* name : {"solid.png", "damaged.jpg", "other.png"})
        List()->AddPath(Fx(name), false);
    List()->PlayIndex(0, 1);
    ASSERT_TRUE(Until([&] { return View()->IsIdle() && View()->HasPicture(); }));
    Video()->OnPlay(false);   // play starts the slideshow
    EXPECT_EQ(theApp.GetPlayState(), 1);
    EXPECT_EQ(SkinKit::GetObjectText(Main(), "strTime"), "00:00:02");
    Main()->Timers().Fire(105);
    EXPECT_EQ(SkinKit::GetObjectText(Main(), "strTime"), "00:00:01");
    Main()->Timers().Fire(104);
    // The damaged picture is passed over in silence and the show goes on.
    ASSERT_TRUE(Until([&] { return View()->IsIdle(); }));
    EXPECT_EQ(List()->CurrentIndex(), 1);
    EXPECT_TRUE(boxes.empty()) << (boxText.empty() ? "" : boxText[0]);
    ASSERT_TRUE(Main()->Timers().IsRunning(104)) << "the slideshow runs on";
    Main()->Timers().Fire(104);
    ASSERT_TRUE(Until([&] { return View()->IsIdle() && View()->Path() == Fx("other.png"); }));
    ASSERT_TRUE(Until([&] { return View()->HasPicture(); }));
    EXPECT_EQ(List()->CurrentIndex(), 2);
    EXPECT_TRUE(Main()->Timers().IsRunning(104)) << "restarted after the load";

    // Stopped, the same damaged file says why it is not shown.
    Video()->Stop(false, false);
    EXPECT_FALSE(Main()->Timers().IsRunning(104));
    EXPECT_FALSE(Video()->OpenItem(Fx("damaged.jpg"), false));
    ASSERT_EQ(boxes, std::vector<uint32_t>{224});
    EXPECT_NE(boxText[0].find("damaged.jpg"), std::string::npos);
}

TEST_F(ImageViewer, BadPicturesFailAndTheViewStaysUsable)
{
    zorvan::test::TempDir dir;
    zorvan::test::WriteFile(dir.path() / "words.jpg", "not a picture at all\n");
    zorvan::test::WriteFile(dir.path() / "vector.png", "viewbox 0 0 10 10\nfill red\nrectangle 0,0 10,10\n");
    // A PNG whose header claims 30000 x 30000 pixels in a few hundred bytes.
    std::string bomb = zorvan::test::ReadFile(Fx("solid.png"));
    auto be32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bomb[at + i] = char((v >> (8 * (3 - i))) & 0xff);
    };
    be32(16, 30000);
    be32(20, 30000);
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bomb.substr(12, 17)) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    be32(29, ~crc);
    zorvan::test::WriteFile(dir.path() / "bomb.png", bomb);

    rusage before {};
    getrusage(RUSAGE_SELF, &before);
    for (const char* name : {"words.jpg", "vector.png", "bomb.png"}) {
        boxes.clear();
        EXPECT_FALSE(Video()->OpenItem((dir.path() / name).string(), false)) << name;
        EXPECT_EQ(boxes, std::vector<uint32_t>{224}) << name;
        EXPECT_TRUE(View()->IsIdle());
        EXPECT_FALSE(View()->HasPicture());
    }
    rusage after {};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 50L * 1024) << "KiB more at the peak";

    // A file replaced by another picture while it loads is a failed load.
    CImgViewerView::SetDecoderForTest([&](const std::string&, platform::imaging::DisplayPicture& picture,
                                          const platform::imaging::DecodeProgress& progress) {
        return platform::imaging::DecodeForDisplay(Fx("small.png"), picture, {}, progress);
    });
    boxes.clear();
    EXPECT_TRUE(Video()->OpenItem(Fx("solid.png"), false));
    ASSERT_TRUE(Until([&] { return View()->IsIdle(); }));
    EXPECT_FALSE(View()->HasPicture());
    EXPECT_EQ(boxes, std::vector<uint32_t>{224});
    CImgViewerView::SetDecoderForTest(nullptr);
    // And the view still shows the next picture.
    ASSERT_TRUE(Show(Fx("solid.png")));
    EXPECT_TRUE(View()->HasPicture());
}

TEST_F(ImageViewer, ClosingDuringALoadStopsAndJoinsItsThread)
{
    std::atomic<int> calls{0};
    // A decoder that would run for ever unless told to stop.
    CImgViewerView::SetDecoderForTest([&](const std::string&, platform::imaging::DisplayPicture&,
                                          const platform::imaging::DecodeProgress& progress) {
        for (int64_t row = 0;; row = (row + 1) % 100) {
            ++calls;
            if (!progress(row, 100))
                return platform::imaging::kErrorCancelled;
            std::this_thread::yield();
        }
    });
    auto* view = new CImgViewerView(nullptr);
    view->resize(200, 200);
    ASSERT_TRUE(view->LoadImage(Fx("solid.png")));
    while (calls < 10)
        std::this_thread::yield();
    delete view;   // returns only once the thread has ended
    const int after = calls;
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, after) << "nothing runs after the view is gone";
}

TEST_F(ImageViewer, ContextMenuOffersTheViewsCommands)
{
    std::vector<platform::ui::PopupCall> offered;
    platform::ui::SetPopupHook([&](const platform::ui::PopupCall& c) {
        offered.push_back(c);
        return 32898u;   // Stretch Images
    });
    ASSERT_TRUE(Show(Fx("small.png")));
    Prefs().VideoWnd.StretchImage = false;
    View()->ShowContextMenu(QPoint(5, 5));
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].menuId, 222u);
    auto find = [&](uint32_t id) -> const platform::ui::PopupItem* {
        for (const auto& item : offered.back().items) {
            if (item.id == id)
                return &item;
            for (const auto& child : item.children)
                if (child.id == id)
                    return &child;
        }
        return nullptr;
    };
    ASSERT_NE(find(32892), nullptr);
    EXPECT_TRUE(find(32866)->checked) << "fitted to the window";
    EXPECT_FALSE(find(32898)->checked);
    EXPECT_TRUE(Prefs().VideoWnd.StretchImage) << "the chosen command ran";
    View()->ShowContextMenu(QPoint(5, 5));
    EXPECT_TRUE(find(32898)->checked);
}

} // namespace
