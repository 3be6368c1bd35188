/*
 * Checks how the player's settings travel between the registry and memory, where windows go when
 * their stored place is off screen, and how a MIME type maps to a file extension. The settings
 * tests each create a temporary root first, write raw values with Put if they need any, call
 * LoadAll and compare the fields; two of them go on to SaveAll and read the registry back. The
 * placement rule is tested once as a pure function on rectangles and once through a real widget.
 * The MIME test needs neither registry nor window.
 */
#include "platform/ui/tests/UiTestApp.h"
#include "platform/win/Registry.h"
#include "player/GeneralSettings.h"
#include "player/MimeTypeMap.h"
#include "player/PlayerUtils.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QWidget>

using platform::win::Hive;
using platform::win::Registry;
using platform::win::RegValue;

namespace {

const std::string kKey = "Software\\Brennix\\Zorvan Media Player\\";

// Returns void because ASSERT_EQ requires it. A failure leaves only this helper, and the calling
// test carries on.
void Put(const std::string& section, const std::string& name, RegValue v)
{
    ASSERT_EQ(Registry::SetValue(Hive::CurrentUser, kKey + section, name, v), 0);
}

// A missing value gives an empty optional, which equals no number, so comparing with a plain value
// also proves that it exists.
std::optional<uint32_t> Dword(const std::string& section, const std::string& name)
{
    return Registry::GetDword(Hive::CurrentUser, kKey + section, name);
}

TEST(PlayerSettings, FreshUserGetsTheDefaultsAndSavesThemAll)
{
    zorvan::test::TempRoot root;
    CGeneralSettings s;
    s.LoadAll();
    EXPECT_EQ(s.SkinName, "ZorvanMediaPlayer.smf");
    EXPECT_EQ(s.Volume, 100);
    EXPECT_FALSE(s.Muted);
    EXPECT_TRUE(s.SingleInstance);
    EXPECT_TRUE(s.StickWindows);
    // Defaults are laid out around the main window at 100, 100 with its size of 502 by 175: the
    // playlist starts at 100 + 502 = 602, the video window at 100 + 175 = 275 down.
    EXPECT_EQ(s.PlayList.WindowX, 602);
    EXPECT_EQ(s.PlayList.WindowY, 100);
    EXPECT_EQ(s.PlayList.RepeatMode, 2);
    EXPECT_TRUE(s.PlayList.Visible);
    EXPECT_EQ(s.VideoWnd.WindowX, 100);
    EXPECT_EQ(s.VideoWnd.WindowY, 275);
    EXPECT_EQ(s.VideoWnd.OSDDisplay, 0);
    EXPECT_EQ(s.VideoWnd.ShowStatus, 3);
    EXPECT_EQ(s.VideoWnd.OSDPosition, 2);
    s.SaveAll();
    struct Stored { const char* section; const char* name; uint32_t value; };
    const Stored expected[] = {
        {"General", "Volume", 100},   {"General", "WindowX", 100},  {"General", "SingleInstance", 1},
        {"General", "TitleDisplay", 2}, {"PlayList", "WindowX", 602}, {"PlayList", "Height", 575},
        {"PlayList", "RepeatMode", 2}, {"VideoWnd", "WindowY", 275}, {"VideoWnd", "Width", 500},
        {"VideoWnd", "ChangeImageTime", 5}, {"VideoWnd", "OSDPosition", 2}, {"VideoWnd", "ShowStatus", 3},
    };
    for (const auto& e : expected)
        EXPECT_EQ(Dword(e.section, e.name), e.value) << e.section << "\\" << e.name;
    EXPECT_EQ(Registry::GetString(Hive::CurrentUser, kKey + "General", "SkinName"), "ZorvanMediaPlayer.smf");
}

TEST(PlayerSettings, StoredValuesReadByTheirRules)
{
    zorvan::test::TempRoot root;
    Put("General", "WindowX", RegValue::Dword(10));
    Put("General", "Volume", RegValue::String("50"));              // wrong type: the default
    Put("General", "SkinName", RegValue::Dword(3));                // wrong type: the default
    Put("VideoWnd", "OSDDisplay", RegValue::Dword(1));
    // Any non-zero number reads as true, and saving writes it back as 1.
    Put("VideoWnd", "StretchImage", RegValue::Dword(5));
    Put("VideoWnd", "Height", RegValue::Dword(0xFFFFFFF6u));       // -10 as a signed value
    Put("PlayList", "Visible", RegValue::Binary({1, 0, 0, 0}));    // wrong type: the default
    CGeneralSettings s;
    s.LoadAll();
    EXPECT_EQ(s.WindowX, 10);
    // 10 + 502 = 512, so General has to be loaded before the sections whose defaults derive from
    // it.
    EXPECT_EQ(s.PlayList.WindowX, 512);   // follows the General value just loaded
    EXPECT_EQ(s.VideoWnd.WindowX, 10);
    EXPECT_EQ(s.Volume, 100);
    EXPECT_EQ(s.SkinName, "ZorvanMediaPlayer.smf");
    EXPECT_EQ(s.VideoWnd.OSDDisplay, 1);
    EXPECT_TRUE(s.VideoWnd.StretchImage);
    EXPECT_EQ(s.VideoWnd.Height, -10);
    EXPECT_TRUE(s.PlayList.Visible);
    s.SaveAll();
    EXPECT_EQ(Dword("VideoWnd", "StretchImage"), 1u);
    // Saving replaces the string of the wrong type with a proper number, the default that was in
    // use.
    EXPECT_EQ(Dword("General", "Volume"), 100u);
}

TEST(PlayerSettings, PlacementFallsBackOnlyWhenOffEveryScreen)
{
    const PlaceRect screen{0, 0, 1920, 1080};
    struct Case { const char* what; PlaceRect stored; bool kept; };
    // A place is kept when its size is positive and it overlaps the screen. The partly off case
    // still shows 100 by 180 pixels, while one starting at x = 1920 shares only an edge. The last
    // two need sums wider than 32 bits: -2147483000 + 4294966000 gives a right edge of 2147483000,
    // so that rectangle covers the screen.
    const Case cases[] = {
        {"on screen", {100, 100, 500, 400}, true},
        {"partly off", {-400, 900, 500, 400}, true},
        {"far away", {-5000, -5000, 502, 175}, false},
        {"just touching the right edge", {1920, 0, 300, 300}, false},
        {"negative size", {100, 100, -500, 400}, false},
        {"zero size", {100, 100, 0, 400}, false},
        {"sizes that would wrap in 32 bits", {2147483000LL, 0, 2147483000LL, 100}, false},
        {"huge size from far left", {-2147483000LL, 0, 4294966000LL, 100}, true},
    };
    const PlaceRect fallback{100, 100, 502, 175};
    for (const auto& c : cases) {
        PlaceRect r = ChoosePlacement(c.stored, screen, fallback);
        // No stored rectangle equals the fallback, so this comparison does tell kept from
        // replaced.
        EXPECT_EQ(r == c.stored, c.kept) << c.what;
        if (!c.kept) {
            EXPECT_EQ(r, fallback) << c.what;
        }
    }
}

TEST(PlayerSettings, MainWindowStoredOffScreenOpensAtTheFallbackWithItsSize)
{
    zorvan::test::UiApp();
    zorvan::test::TempRoot root;
    // Stored as the unsigned 4294962296, which loads as -5000 again.
    Put("General", "WindowX", RegValue::Dword(uint32_t(-5000)));
    Put("General", "WindowY", RegValue::Dword(uint32_t(-5000)));
    CGeneralSettings s;
    s.LoadAll();
    QWidget w;
    w.resize(502, 175);
    // The widget's own size completes the stored position: from -5000 it reaches only to -4498, so
    // the fallback position applies and the size stays.
    s.PlaceMainWindow(&w);
    EXPECT_EQ(w.pos(), QPoint(100, 100));
    EXPECT_EQ(w.size(), QSize(502, 175));
}

TEST(MimeTypes, LookupIsExactAndTheTableIsWhole)
{
    struct Case { const char* type; const char* ext; };
    // Matching is case-sensitive and unlisted types are not guessed: video/mpeg gives .mpg but
    // VIDEO/MPEG gives an empty string.
    const Case cases[] = {
        {"video/x-msvideo", ".avi"}, {"video/avi", ".avi"}, {"video/mp4", ""}, {"image/jpg", ""},
        {"audio/mp4", ".mp4"}, {"image/cgmComputer", ".cgm"}, {"VIDEO/MPEG", ""}, {"video/mpeg", ".mpg"},
        {"application/octet-stream", ""}, {"audio/x-mpegurl", ".m3u"}, {"application/x-shockwave-flash", ".swf"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LookupMimeExtension(c.type), c.ext) << c.type;
    // This total and the one below are fixed numbers, so adding or removing table entries means
    // updating them here.
    EXPECT_EQ(MimeTypeMapSize(), 421u);
    size_t withExtension = 0;
    // Adds 1 for each pair whose extension is not the empty string.
    for (size_t i = 0; i < kMimeTypePairCount; ++i)
        withExtension += kMimeTypePairs[i].extension[0] != 0;
    EXPECT_EQ(withExtension, 303u);
}

} // namespace
