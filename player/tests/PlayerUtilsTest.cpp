#include "platform/dshow/Codes.h"
#include "platform/dshow/Locale.h"
#include "platform/ui/Resources.h"
#include "platform/ui/tests/UiTestApp.h"
#include "platform/win/Shell.h"
#include "player/OvPlayerApp.h"
#include "player/PlayerUtils.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <clocale>
#include <memory>
#include <thread>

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

TEST(PlayerUtils, ErrorTextsLanguageNamesAndShellNames)
{
    ASSERT_TRUE(platform::ui::Resources::Install(kPlayerResource));
    EXPECT_EQ(GetDirectShowErrorText(platform::dshow::VFW_E_NOT_CONNECTED), "The pin is not connected.");
    EXPECT_EQ(GetDirectShowErrorText(0x12345678), "Unspecified Error.");
    EXPECT_EQ(GetDirectShowErrorText(0), "Unspecified Error.");

    std::setlocale(LC_MESSAGES, "C");   // untranslated names, whatever the tester's locale
    EXPECT_EQ(player::GetLanguageName(0x0407), "German (Germany)");
    EXPECT_EQ(player::GetLanguageName(0x0C04), "Chinese (Hong Kong)");
    EXPECT_EQ(player::GetLanguageName(0x007F), "");
    // Every language a DVD's stream can name (its code turned into a locale id) has a name.
    for (uint32_t primary = 1; primary < 0x400; ++primary) {
        const auto* entry = platform::dshow::FindLocaleById(platform::dshow::MAKELANGID(primary, 1));
        if (entry && entry->lcid == platform::dshow::MAKELANGID(primary, 1)) {
            EXPECT_NE(player::GetLanguageName(entry->lcid), "") << entry->iso639;
        }
    }
    EXPECT_NE(player::GetLanguageName(platform::dshow::FindLocaleByCode("sr")->lcid), "");
    EXPECT_NE(player::GetLanguageName(platform::dshow::FindLocaleByCode("bs")->lcid), "");

    using namespace platform::win;
    zorvan::test::TempDir dir;
    zorvan::test::WriteFile(dir / "a.desktop", "[Desktop Entry]\nName=Shown Name\n");
    const ShellFolder folder(dir.path());
    const ItemIdList item{"a.desktop"};
    struct Case { uint32_t flags; std::string name; };
    const Case cases[] = {
        {SHGDN_FORPARSING, (dir / "a.desktop").string()},      // the shell's ANSI text
        {SHGDN_FORPARSING | SHGDN_INFOLDER, "a.desktop"},      // ANSI text inside the item
        {SHGDN_NORMAL, "Shown Name"},                           // UTF-16 text
    };
    for (const auto& c : cases) {
        std::string buffer;
        EXPECT_TRUE(GetShellDisplayName(&folder, &item, c.flags, buffer)) << c.flags;
        EXPECT_EQ(buffer, c.name) << c.flags;
    }
    std::string kept = "kept";
    const ItemIdList escaping{"../a"};
    EXPECT_FALSE(GetShellDisplayName(&folder, &escaping, SHGDN_NORMAL, kept));
    EXPECT_FALSE(GetShellDisplayName(nullptr, &item, SHGDN_NORMAL, kept));
    EXPECT_FALSE(GetShellDisplayName(&folder, nullptr, SHGDN_NORMAL, kept));
    EXPECT_EQ(kept, "kept");
}

// The context menus of the video window and the playlist's chapter tree, as the windows use them.
TEST(PlayerUtils, ContextMenusCarryTheCommandsTheWindowsRoute)
{
    using platform::ui::Resources;
    ASSERT_TRUE(Resources::Install(kPlayerResource));
    struct Case { uint32_t menu; const char* name; std::vector<uint32_t> ids; };
    const Case cases[] = {
        {135, "ContextVideo", {32794, 32795, 32796, 32797, 32798, 32787, 32887, 32888, 32889, 32882, 32777, 32893, 32776}},
        {160, "ContextDvd", {32809, 32810, 32811, 32812, 32813, 32803, 32804, 32805, 32806, 32807, 32808, 32829,
                             32831, 32818, 32894, 32895, 32896, 32832, 32893, 32897,
                             // placeholders the DVD menus replace by their pop-ups
                             32814, 32815, 32816, 32817, 32822, 32823, 32836}},
        {278, "ChapterTreeMenu", {32784, 32878, 32893, 32782}},
    };
    for (const auto& c : cases) {
        auto menu = Resources::LoadMenu(c.menu);
        ASSERT_TRUE(menu) << c.menu;
        EXPECT_EQ(menu->name, c.name);
        for (uint32_t id : c.ids)
            EXPECT_NE(menu->Find(id), nullptr) << c.name << " lacks " << id;
    }
    auto video = Resources::LoadMenu(135);
    EXPECT_TRUE(video->Find(32797)->grayed);
    EXPECT_TRUE(video->Find(32798)->grayed);
    EXPECT_FALSE(video->Find(32794)->grayed);
    // A placeholder is replaced in place, so it must be a top-level item.
    auto dvd = Resources::LoadMenu(160);
    for (uint32_t id : {32814u, 32815u, 32816u, 32817u, 32822u, 32823u, 32836u})
        EXPECT_GE(dvd->FindPosition(id), 0) << id;
    // The seven items this player does not offer are all there to be taken out, and then none remain.
    const uint32_t unsupported[] = {32819, 32821, 32835, 32824, 32825, 32826, 32828};
    for (uint32_t id : unsupported)
        EXPECT_TRUE(dvd->RemoveItem(id)) << id;
    for (uint32_t id : unsupported)
        EXPECT_EQ(dvd->Find(id), nullptr) << id;
}

} // namespace

// The drive to eject: the device mounted where the disc lies (the longest mount point that
// holds it, blanks in mount points escaped as the kernel writes them), else the first optical
// drive, else none.
TEST(PlayerUtils, TheDriveBehindADiscPathIsItsMountsDeviceOrTheFirstOpticalDrive)
{
    zorvan::test::TempDir dir;
    const std::string mounted = (dir.path() / "my disc").string();
    std::filesystem::create_directories(mounted + "/VIDEO_TS");
    std::string escaped = mounted;
    escaped.replace(escaped.find(' '), 1, "\\040");
    zorvan::test::WriteFile(dir / "mountinfo",
                            "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                            "40 22 11:0 / " + escaped + " ro,relatime shared:9 - udf /dev/sr1 ro\n"
                            "41 22 0:50 / " + dir.path().string() + " rw shared:10 - tmpfs tmpfs rw\n");
    std::filesystem::create_directories(dir / "dev");
    for (const char* name : {"sr3", "sr0", "sda", "srx"})
        zorvan::test::WriteFile(dir / "dev" / name, "");
    const std::string table = (dir / "mountinfo").string(), devices = (dir / "dev").string();
    EXPECT_EQ(DiscDeviceFor(mounted + "/VIDEO_TS", table, devices), "/dev/sr1");
    // On a mount that is no device (tmpfs), or with no path: the first optical drive.
    EXPECT_EQ(DiscDeviceFor((dir / "elsewhere").string(), table, devices), (dir / "dev" / "sr0").string());
    EXPECT_EQ(DiscDeviceFor("", table, devices), (dir / "dev" / "sr0").string());
    EXPECT_EQ(DiscDeviceFor("", table, (dir / "none").string()), "");
    // No device: nothing to open, only the status text.
    EXPECT_FALSE(EjectDisc(""));
    EXPECT_FALSE(EjectDisc((dir / "dev" / "sda").string()));
}

TEST(PlayerUtils, WorkOffTheUiThreadLetsItsTimersRunAndIsLetGoAtTheLimit)
{
    zorvan::test::UiApp();
    // The work waits for the UI thread's timer: it can only end while that thread runs on.
    auto released = std::make_shared<std::atomic<bool>>(false);
    std::thread::id worker;
    QTimer::singleShot(20, [released] { *released = true; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(RunOnWorker(
        [released, &worker] {
            worker = std::this_thread::get_id();
            while (!*released)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        std::chrono::seconds(30)));
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    // Work that never ends is let go at the limit; what it shares outlives the call.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    EXPECT_FALSE(RunOnWorker(
        [stop] {
            while (!*stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        std::chrono::milliseconds(50)));
    *stop = true;
}
