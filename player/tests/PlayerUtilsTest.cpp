#include "platform/ui/tests/UiTestApp.h"
#include "player/PlayerUtils.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFontDatabase>

namespace {

TEST(PlayerUtils, FormatTimeKeepsHoursAndSixtyFourBits)
{
    struct Case { int64_t time; const char* text; };
    const Case cases[] = {
        {0, "00:00:00"},
        {36000000000LL, "01:00:00"},
        {100 * 36000000000LL, "100:00:00"},
        {59 * 10000000LL + 9999999, "00:00:59"},
        // Over 2^31 seconds: 32-bit seconds would wrap to a negative time.
        {700000 * 36000000000LL, "700000:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatTime(c.time), c.text) << c.time;
}

TEST(PlayerUtils, SnapWindowWithinElevenPixelsAlongOverlappingEdges)
{
    const QRect r(100, 100, 200, 100);   // right edge at 300, bottom at 200
    struct Case { const char* what; QRect moved; bool snaps; QPoint to; };
    const Case cases[] = {
        {"right edge 11 px left of R's left", QRect(-11, 120, 100, 50), true, QPoint(0, 120)},
        {"right edge 12 px left of R's left", QRect(-12, 120, 100, 50), false, QPoint(-12, 120)},
        {"left edge 11 px right of R's right", QRect(311, 120, 100, 50), true, QPoint(300, 120)},
        {"top 11 px below R's bottom", QRect(150, 211, 100, 50), true, QPoint(150, 200)},
        {"bottom 5 px above R's top", QRect(150, 45, 100, 50), true, QPoint(150, 50)},
        {"near but no vertical overlap", QRect(-5, 400, 100, 50), false, QPoint(-5, 400)},
    };
    for (const auto& c : cases) {
        QRect m = c.moved;
        EXPECT_EQ(SnapRect(r, m), c.snaps) << c.what;
        EXPECT_EQ(m.topLeft(), c.to) << c.what;
        EXPECT_EQ(m.size(), c.moved.size()) << c.what;
    }
}

TEST(PlayerUtils, DockedWithinSixPixelsNotSeven)
{
    const QRect a(100, 100, 502, 175);   // bottom at 275
    struct Case { QRect b; QPoint at; bool docked; };
    const Case cases[] = {
        {QRect(100, 281, 500, 400), QPoint(0, 0), true},     // 6 px below
        {QRect(100, 282, 500, 400), QPoint(0, 0), false},    // 7 px below
        {QRect(608, 100, 250, 575), QPoint(0, 0), true},     // 6 px right of A's right (602)
        {QRect(609, 100, 250, 575), QPoint(0, 0), false},
        {QRect(100, 2000, 500, 400), QPoint(0, 0), false},
        // A taken at its last position: after A moved 50 px right, B still touches where A was.
        {QRect(652, 100, 250, 575), QPoint(150, 100), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsRectDocked(a, c.b, c.at), c.docked) << c.b.x() << "," << c.b.y();
}

TEST(PlayerUtils, SmallTextAndPathHelpers)
{
    EXPECT_EQ(MakeDownloadFileName("http://server:80/x/y.mp3"), "server80xymp3");
    EXPECT_EQ(MakeDownloadFileName("http:/"), "");
    std::string longName = MakeDownloadFileName("http://" + std::string(30, 'a') + std::string(40, 'b'));
    EXPECT_EQ(longName, std::string(16, 'a') + std::string(32, 'b'));
    EXPECT_EQ(IsNotDVDFile("/media/VIDEO_TS/VIDEO_TS.IFO"), 0);
    EXPECT_EQ(IsNotDVDFile("x/VTS_01_0.bup"), 0);
    EXPECT_EQ(IsNotDVDFile("movie.vob"), 1);
    EXPECT_EQ(IsNotDVDFile("noextension"), 1);
    EXPECT_EQ(DriveLetterFromMask(0x4), 'C');
    EXPECT_EQ(DriveLetterFromMask(0), char('Z' + 1));
    EXPECT_FALSE(IsValidYear(1000));
    EXPECT_TRUE(IsValidYear(2026));
    int left = -1, top = -1, w = 0, h = 0;
    FitToAspect(400, 400, 200, 100, &left, &top, w, h);
    EXPECT_EQ(std::tie(left, top, w, h), std::make_tuple(0, 100, 400, 200));
    FitToAspect(400, 100, 200, 100, &left, &top, w, h);
    EXPECT_EQ(std::tie(left, top, w, h), std::make_tuple(100, 0, 200, 100));
    FitToAspect(400, 100, 0, 0, &left, &top, w, h);   // an image without size divides by nothing
    EXPECT_EQ(h, 100);
    zorvan::test::TempDir dir;
    zorvan::test::WriteFile(dir / ".hidden", "x");
    zorvan::test::WriteFile(dir / "shown", "x");
    EXPECT_TRUE(HasFileAttribute(dir / ".hidden", 0x2));
    EXPECT_FALSE(HasFileAttribute(dir / "shown", 0x2 | 0x4));
    EXPECT_TRUE(HasFileAttribute(dir / "missing", 0x4));
    EXPECT_TRUE(CreateDirectories((dir / "a/b/c").string()));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
    EXPECT_EQ(GetBrowserPath(), GetProgramFolder() + "Lanbrowse");
}

TEST(PlayerUtils, InstallSkinFontRegistersTheFamily)
{
    zorvan::test::UiApp();
    std::string family = InstallSkinFont();
    EXPECT_EQ(family, "DejaVu Sans");
    EXPECT_TRUE(QFontDatabase::families().contains(QString::fromStdString(family)));
}

} // namespace
