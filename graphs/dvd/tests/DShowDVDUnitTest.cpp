// The DVD player object without a disc: frame steps and angle changes on a scripted navigator,
// decoder entries, disc folders, drive discovery from a mount table of the test's own, the
// saved drive, and the clear failure when there is nothing to play.
#include "graphs/dvd/DShowDVD.h"
#include "graphs/tests/LogCapture.h"
#include "graphs/dvd/tests/FakeNavigatorBase.h"
#include "platform/dshow/BaseFilter.h"
#include "platform/dvdnav/DvdDrives.h"
#include "platform/dvdnav/DvdGraphBuilder.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace platform::dshow;
using platform::com::ComPtr;
namespace fs = std::filesystem;

// A navigator at a scripted location with a scripted number of angles; it records the commands.
class CFakeNavigator final : public graphs::dvd::test::CFakeNavigatorBase {
public:
    // The value initialisers put the fake at 0:00:00:00 on angle 1 of 1, so a test sets only what
    // it needs before it hands the fake to the player.
    DVD_PLAYBACK_LOCATION2 location{};
    DVD_HMSF_TIMECODE total{};
    ULONG angles = 1, angle = 1;
    // The tests compare this whole list, so an extra command fails them just as a lacking one
    // does. PlayAtTime, SelectAngle and the control's Pause write to it; the other commands answer
    // S_OK without a trace.
    std::vector<std::string> calls;

    // Writes a time as hours:minutes:seconds:frames with two digits each, so {0, 0, 5, 24} becomes
    // "00:00:05:24". Recorded calls and failure messages both use it, and the expected strings in
    // the tests must keep the same form.
    static std::string Tc(const DVD_HMSF_TIMECODE& t)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%02u:%02u:%02u:%02u", t.bHours, t.bMinutes, t.bSeconds, t.bFrames);
        return text;
    }
    HRESULT SetDVDDirectory(const char*) override { return S_OK; }
    HRESULT PlayTitle(ULONG, DWORD, IDvdCmd**) override { return S_OK; }
    // Records the target but leaves the location where it was, so a second relative step would
    // start from the same scripted time again. The flags go into the text in decimal, which is why
    // the expected strings use kBlockFlush.
    HRESULT PlayAtTime(DVD_HMSF_TIMECODE* t, DWORD f, IDvdCmd**) override
    {
        calls.push_back("PlayAtTime(" + Tc(*t) + "," + std::to_string(f) + ")");
        return S_OK;
    }
    HRESULT SelectAudioStream(ULONG, DWORD, IDvdCmd**) override { return S_OK; }
    HRESULT SelectSubpictureStream(ULONG, DWORD, IDvdCmd**) override { return S_OK; }
    HRESULT SetSubpictureState(BOOL, DWORD, IDvdCmd**) override { return S_OK; }
    // Unlike PlayAtTime, this changes the state: the next GetCurrentAngle reports the chosen
    // angle. Repeated calls of SelectNextAngle depend on that to move on.
    HRESULT SelectAngle(ULONG a, DWORD f, IDvdCmd**) override
    {
        calls.push_back("SelectAngle(" + std::to_string(a) + "," + std::to_string(f) + ")");
        angle = a;
        return S_OK;
    }
    HRESULT ShowMenu(DVD_MENU_ID, DWORD, IDvdCmd**) override { return S_OK; }
    HRESULT Resume(DWORD, IDvdCmd**) override { return S_OK; }
    HRESULT SetOption(DVD_OPTION_FLAG, BOOL) override { return S_OK; }
    using CFakeNavFilterFace::Pause;
    // This is the DVD control's Pause. Declaring it would hide the filter's Pause without
    // parameters, so the using-declaration above keeps that one visible; a pause of the filter
    // itself is not recorded.
    HRESULT Pause(BOOL on) override
    {
        calls.push_back("Pause(" + std::to_string(on) + ")");
        return S_OK;
    }
    // E_NOTIMPL stands for information this fake has no script for. It leaves the output arguments
    // untouched, so a caller must look at the result before it reads them.
    HRESULT GetTitleAttributes(ULONG, DVD_MenuAttributes*, DVD_TitleAttributes*) override { return E_NOTIMPL; }
    HRESULT GetCurrentAudio(ULONG*, ULONG*) override { return E_NOTIMPL; }
    HRESULT GetCurrentSubpicture(ULONG*, ULONG*, BOOL*) override { return E_NOTIMPL; }
    // The comma expression fills both outputs first and then yields S_OK as the return value. The
    // count comes first and the current angle second.
    HRESULT GetCurrentAngle(ULONG* n, ULONG* c) override { return *n = angles, *c = angle, S_OK; }
    HRESULT GetCurrentLocation(DVD_PLAYBACK_LOCATION2* l) override { return *l = location, S_OK; }
    // The fake claims to be inside a title whatever was called before, so the player never sees it
    // in a menu or stopped.
    HRESULT GetCurrentDomain(DVD_DOMAIN* d) override { return *d = DVD_DOMAIN_Title, S_OK; }
    // The frame rate flag comes from the scripted location, so one assignment sets the rate for
    // the position and for the title's length alike. A caller that does not want the flags may
    // pass null.
    HRESULT GetTotalTitleTime(DVD_HMSF_TIMECODE* t, ULONG* flags) override
    {
        *t = total;
        if (flags)
            *flags = location.TimeCodeFlags;
        return S_OK;
    }
    // In this mask a set bit forbids an operation, so 0 leaves every user operation allowed.
    HRESULT GetCurrentUOPS(ULONG* u) override { return *u = 0, S_OK; }
    HRESULT GetDiscID(const char*, ULONGLONG*) override { return E_NOTIMPL; }
};

// These are flag values and not frame counts. With the first a second holds frames 0 to 24, with
// the second frames 0 to 29.
constexpr ULONG k25fps = 1, k30fps = 2;
// Kept as text because the fake records its flags through std::to_string; the tests can then join
// it straight into the expected call.
const std::string kBlockFlush = std::to_string(DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush);

// GoogleTest builds a new fixture object for each test, so a drive saved by one test goes to that
// test's own root. The member exists before the test body runs, which matters because a player
// reads the saved drive in its constructor.
class DvdPlayerUnit : public ::testing::Test {
protected:
    zorvan::test::TempRoot root;   // the saved drive lives in this root's registry
};

TEST_F(DvdPlayerUnit, FrameStepsCarryAndBorrowAcrossSecondsByTheTitlesFrameRate)
{
    // Each row gives one step from a time at a rate. At 25 fps frame 24 is the last, so 5:24 plus
    // one frame is 6:00, while at 30 fps it is 5:25. Backwards, 6:00 borrows a second and becomes
    // 5:24 or 5:29. The carry runs through minutes and hours, as in 0:59:59:24 to 1:00:00:00, and
    // a step back from zero stays at zero.
    const struct {
        int type;
        DVD_HMSF_TIMECODE at;
        ULONG rate;
        const char* expected;
    } cases[] = {
        {CDShowDVD::SEEK_FRAME_NEXT, {0, 0, 5, 23}, k25fps, "00:00:05:24"},
        {CDShowDVD::SEEK_FRAME_NEXT, {0, 0, 5, 24}, k25fps, "00:00:06:00"},
        {CDShowDVD::SEEK_FRAME_NEXT, {0, 0, 5, 24}, k30fps, "00:00:05:25"},
        {CDShowDVD::SEEK_FRAME_NEXT, {0, 0, 5, 29}, k30fps, "00:00:06:00"},
        {CDShowDVD::SEEK_FRAME_NEXT, {0, 59, 59, 24}, k25fps, "01:00:00:00"},
        {CDShowDVD::SEEK_FRAME_PREV, {0, 0, 6, 1}, k25fps, "00:00:06:00"},
        {CDShowDVD::SEEK_FRAME_PREV, {0, 0, 6, 0}, k25fps, "00:00:05:24"},
        {CDShowDVD::SEEK_FRAME_PREV, {0, 0, 6, 0}, k30fps, "00:00:05:29"},
        {CDShowDVD::SEEK_FRAME_PREV, {1, 0, 0, 0}, k25fps, "00:59:59:24"},
        {CDShowDVD::SEEK_FRAME_PREV, {0, 0, 0, 0}, k25fps, "00:00:00:00"},
    };
    for (const auto& c : cases) {
        // A new navigator for each row starts with an empty call list. It is declared before the
        // player, so the player is destroyed first and the navigator outlives its use.
        ComPtr<CFakeNavigator> nav(new CFakeNavigator);
        nav->location.TimeCode = c.at;
        nav->location.TimeCodeFlags = c.rate;
        CDShowDVD player;
        ASSERT_EQ(player.UseNavigator(nav->Filter()), S_OK);
        EXPECT_EQ(player.SeekFrame(c.type), S_OK);
        // One step is three commands in this order: pause, seek to the computed time, pause again.
        // The seek must carry both the block and the flush flag.
        const std::vector<std::string> expected{"Pause(1)", "PlayAtTime(" + std::string(c.expected) + "," + kBlockFlush + ")",
                                                "Pause(1)"};
        EXPECT_EQ(nav->calls, expected) << CFakeNavigator::Tc(c.at) << " step " << c.type << " at rate flag " << c.rate;
    }
}

TEST_F(DvdPlayerUnit, StartAndEndSeekToTheTitlesFirstAndLastFrames)
{
    ComPtr<CFakeNavigator> nav(new CFakeNavigator);
    // A length of 12 seconds at 25 fps means that the last frame begins one frame before 12:00, at
    // 11:24. The seek to the end has to use that time and not the length itself.
    nav->total = {0, 0, 12, 0};
    nav->location.TimeCodeFlags = k25fps;
    CDShowDVD player;
    ASSERT_EQ(player.UseNavigator(nav->Filter()), S_OK);
    EXPECT_EQ(player.SeekFrame(CDShowDVD::SEEK_FRAME_START), S_OK);
    EXPECT_EQ(player.SeekFrame(CDShowDVD::SEEK_FRAME_END), S_OK);
    // Unlike the single frame steps, the jumps to the start and the end send no Pause around the
    // seek.
    const std::vector<std::string> expected{"PlayAtTime(00:00:00:00," + kBlockFlush + ")",
                                            "PlayAtTime(00:00:11:24," + kBlockFlush + ")"};
    EXPECT_EQ(nav->calls, expected);
    // 7 is no seek type, and it is refused although a navigator is present.
    EXPECT_EQ(player.SeekFrame(7), E_INVALIDARG);
}

TEST_F(DvdPlayerUnit, TheNextAngleWrapsToTheFirstAfterTheLast)
{
    ComPtr<CFakeNavigator> nav(new CFakeNavigator);
    // With two angles and the fake starting on angle 1, three calls give 2, 1 and 2. Angles count
    // from 1, so the wrap goes to 1 and not to 0.
    nav->angles = 2;
    CDShowDVD player;
    ASSERT_EQ(player.UseNavigator(nav->Filter()), S_OK);
    EXPECT_EQ(player.SelectNextAngle(), S_OK);
    EXPECT_EQ(player.SelectNextAngle(), S_OK);
    EXPECT_EQ(player.SelectNextAngle(), S_OK);
    const std::vector<std::string> expected{"SelectAngle(2," + kBlockFlush + ")", "SelectAngle(1," + kBlockFlush + ")",
                                            "SelectAngle(2," + kBlockFlush + ")"};
    EXPECT_EQ(nav->calls, expected);
}

TEST_F(DvdPlayerUnit, OperationsWithoutTheirInterfaceAnswerEPointerAndLogIt)
{
    LogCapture log;
    // This player gets no navigator and builds no graph, so the calls below meet empty interfaces.
    CDShowDVD player;
    REFERENCE_TIME position = 0;
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    EXPECT_EQ(player.SeekFrame(CDShowDVD::SEEK_FRAME_NEXT), E_POINTER);
    EXPECT_EQ(player.SelectNextAngle(), E_POINTER);
    EXPECT_EQ(player.GetCurrentPos(&position), E_POINTER);
    // The argument is checked before the interface: a null position gives E_INVALIDARG although
    // the interface is absent too. GetDVDEvent keeps the same order below, with its null third
    // argument.
    EXPECT_EQ(player.GetCurrentPos(nullptr), E_INVALIDARG);
    EXPECT_EQ(player.put_Volume(-10000), E_POINTER);
    EXPECT_EQ(player.Run(), E_POINTER);
    EXPECT_EQ(player.UpdateVideoWndSize(), E_POINTER);
    EXPECT_EQ(player.GetDVDEvent(&code, &p1, nullptr), E_INVALIDARG);
    EXPECT_EQ(player.GetDVDEvent(&code, &p1, &p2), E_POINTER);
    EXPECT_EQ(player.Close(), S_OK);   // nothing to close
    // An entry in the log names the class and the method that failed. The next check looks for the
    // source name and line that go with it.
    EXPECT_NE(log.Text().find("Error AT CDShowDVD::SeekFrame"), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("(DShowDVD line "), std::string::npos) << log.Text();
}

TEST_F(DvdPlayerUnit, DecoderEntriesGiveBackTheirDisplayName)
{
    // The display name is what follows the first "(" up to the next "(", with each ")" dropped. So
    // "Name(@device:sw:a)b)" gives "@device:sw:ab". An entry without a bracket, or with nothing in
    // it, gives an empty string.
    const struct {
        const char* entry;
        const char* displayName;
    } cases[] = {
        {"Elecard MPEG-2 Video Decoder(@device:sw:{083863F1-70DE-11D0-BD40-00A0C911CE86}\\{BC4EB321})",
         "@device:sw:{083863F1-70DE-11D0-BD40-00A0C911CE86}\\{BC4EB321}"},
        {"No moniker", ""},
        {"Name()", ""},
        {"A (beta)(@device:sw:x)", "beta"},   // the split at "(" takes the second part
        {"Name(@device:sw:a)b)", "@device:sw:ab"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CDShowDVD::DecoderDisplayName(c.entry), c.displayName) << c.entry;
}

TEST_F(DvdPlayerUnit, PlaySpeedsKeepOneDirectionAtATime)
{
    // No navigator is attached here: the speeds, the direction and the paused flag are state of
    // the player itself and can be set without one.
    CDShowDVD player;
    EXPECT_EQ(player.GetPlayDirection(), CDShowDVD::PLAY_DIRECTION_FORWARD);
    EXPECT_EQ(player.GetPlaySpeed(CDShowDVD::PLAY_DIRECTION_FORWARD), 1.0);
    // Setting a backward speed of 2.0 also turns the direction round and drops the forward speed
    // from 1.0 to 0.0. At most one direction has a speed other than zero.
    EXPECT_EQ(player.SetPlaySpeed(CDShowDVD::PLAY_DIRECTION_BACKWARD, 2.0), S_OK);
    EXPECT_EQ(player.GetPlaySpeed(CDShowDVD::PLAY_DIRECTION_BACKWARD), 2.0);
    EXPECT_EQ(player.GetPlaySpeed(CDShowDVD::PLAY_DIRECTION_FORWARD), 0.0);
    // An unknown direction reads as speed 0.0 and not as an error.
    EXPECT_EQ(player.GetPlaySpeed(7), 0.0);
    EXPECT_EQ(player.GetPlayDirection(), CDShowDVD::PLAY_DIRECTION_BACKWARD);
    player.SetPaused(true);
    EXPECT_TRUE(player.IsPaused());
}

// Creates the two files by which the drive search knows a DVD-Video disc. Their content is no real
// IFO data, so this folder serves tests that look for files and not tests that play. With upper
// false, folder and files get lower-case names, as some mounts show them.
void MakeDiscFiles(const fs::path& root, bool upper = true)
{
    const fs::path folder = root / (upper ? "VIDEO_TS" : "video_ts");
    fs::create_directories(folder);
    zorvan::test::WriteFile(folder / (upper ? "VIDEO_TS.IFO" : "video_ts.ifo"), "ifo");
    zorvan::test::WriteFile(folder / (upper ? "VTS_01_0.IFO" : "vts_01_0.ifo"), "ifo");
}

TEST_F(DvdPlayerUnit, DiscFoldersAreTakenOnlyWhenTheirVideoTsExists)
{
    zorvan::test::TempDir dir;
    MakeDiscFiles(dir.path() / "disc");
    fs::create_directories(dir.path() / "empty");
    CDShowDVD player;
    // IsDVDFolder answers 0 for a disc folder and 1 for anything else, so its result must not be
    // read as a bool.
    EXPECT_EQ(player.IsDVDFolder((dir.path() / "empty").string()), 1);
    EXPECT_EQ(player.IsDVDFolder((dir.path() / "missing").string()), 1);
    EXPECT_EQ(player.IsDVDFolder((dir.path() / "disc").string()), 0);
    // A successful check also stores the path as the one to play.
    EXPECT_EQ(player.GetFilePath(), (dir.path() / "disc").string());
    EXPECT_EQ(player.IsDVDFolder((dir.path() / "disc/").string()), 0);
    // The VIDEO_TS folder itself is accepted as well, and the path is kept as given, not cut back
    // to its parent.
    EXPECT_EQ(player.IsDVDFolder((dir.path() / "disc" / "VIDEO_TS").string()), 0);
    EXPECT_EQ(player.GetFilePath(), (dir.path() / "disc" / "VIDEO_TS").string());
}

TEST_F(DvdPlayerUnit, VideoTsPathsNeverDoubleTheSeparator)
{
    EXPECT_EQ(platform::dvdnav::VideoTsPath("/media/cdrom"), "/media/cdrom/VIDEO_TS");
    EXPECT_EQ(platform::dvdnav::VideoTsPath("/media/cdrom/"), "/media/cdrom/VIDEO_TS");
    // The root folder is itself a separator, so nothing may be added before VIDEO_TS.
    EXPECT_EQ(platform::dvdnav::VideoTsPath("/"), "/VIDEO_TS");
}

TEST_F(DvdPlayerUnit, DrivesAreTheMountedDiscsHoldingDvdVideoWithTheirLabels)
{
    zorvan::test::TempDir dir;
    // Four mounts, two of which count: a has a space in its path, b has lower-case names, c loses
    // its title set file below, and d is complete but lies on ext4.
    const fs::path a = dir.path() / "sr0 disc", b = dir.path() / "udf", c = dir.path() / "no-vts", d = dir.path() / "ext4";
    MakeDiscFiles(a);
    MakeDiscFiles(b, false);
    MakeDiscFiles(c);
    fs::remove(c / "VIDEO_TS" / "VTS_01_0.IFO");
    MakeDiscFiles(d);
    // A mount table separates its fields by spaces, so a space inside a path is written as the
    // octal escape \040. The search must undo it, as the expected root is the plain path.
    auto escaped = [](std::string path) {
        std::string out;
        for (const char ch : path)
            out += ch == ' ' ? std::string("\\040") : std::string(1, ch);
        return out;
    };
    zorvan::test::WriteFile(dir.path() / "mounts",
                            "/dev/sda1 / ext4 rw 0 0\n"
                            "/dev/sr0 " + escaped(a.string()) + " iso9660 ro 0 0\n" +
                            (dir.path() / "loop3").string() + " " + b.string() + " udf ro 0 0\n"
                            "/dev/sr1 " + c.string() + " udf ro 0 0\n"
                            "/dev/sdb1 " + d.string() + " ext4 rw 0 0\n");
    zorvan::test::WriteFile(dir.path() / "blkid.tab",
                            "<device DEVNO=\"0xb00\" TIME=\"1\" LABEL=\"HOLIDAY 2009\" TYPE=\"iso9660\">/dev/sr0</device>\n");
    fs::create_directories(dir.path() / "by-label");
    // The link may be made before its target exists; the device file is written on the next line.
    // Its name holds the escape as literal text, which must come back as the space in "MY DISC".
    fs::create_symlink(dir.path() / "loop3", dir.path() / "by-label" / "MY\\x20DISC");
    zorvan::test::WriteFile(dir.path() / "loop3", "");

    // Pointing the three sources into the temporary folder keeps the result free of the discs and
    // labels of the machine that runs the test.
    platform::dvdnav::DriveSources sources;
    sources.mounts = (dir.path() / "mounts").string();
    sources.blkidCache = (dir.path() / "blkid.tab").string();
    sources.byLabel = (dir.path() / "by-label").string();

    CDShowDVD player;
    player.SetDriveSources(sources);
    std::map<int, std::string> roots, labels;
    // Both maps are required; a null one is refused.
    EXPECT_EQ(player.FindDVDDrives(&roots, nullptr), E_INVALIDARG);
    ASSERT_EQ(player.FindDVDDrives(&roots, &labels), S_OK);
    // The first label comes from blkid's cache, the second from the by-label link to its
    // device (udev's "\x20" undone); the drives without both IFO files or on another file
    // system are not listed.
    const std::map<int, std::string> expectedRoots{{0, a.string()}, {1, b.string()}};
    // The numbers count the discs found and not the lines of the table: the ext4 line comes first,
    // and yet /dev/sr0 gets 0. Roots and labels share the same number.
    const std::map<int, std::string> expectedLabels{{0, "HOLIDAY 2009"}, {1, "MY DISC"}};
    EXPECT_EQ(roots, expectedRoots);
    EXPECT_EQ(labels, expectedLabels);

    // A number that is not in the list still answers S_OK, so the path and not the result shows
    // which drive was taken.
    EXPECT_EQ(player.SelectDrive(5), S_OK);
    EXPECT_NE(player.GetFilePath(), b.string());
    EXPECT_EQ(player.SelectDrive(1), S_OK);
    EXPECT_EQ(player.GetFilePath(), b.string());
}

TEST_F(DvdPlayerUnit, ThePathLastPlayedIsLoadedAtConstruction)
{
    // The settings must be saved before the player is constructed, since its constructor reads
    // them.
    CDVDSettings settings;
    settings.SetDrive("/media/cdrom/VIDEO_TS");
    settings.Save();
    CDShowDVD player;
    EXPECT_EQ(player.GetFilePath(), "/media/cdrom/VIDEO_TS");
}

TEST_F(DvdPlayerUnit, NoPathAndNoDriveFailsWithTheClearErrorWithoutOpeningAnything)
{
    zorvan::test::TempDir dir;
    // The only mount is a hard disk partition, so the search runs normally and finds no disc.
    zorvan::test::WriteFile(dir.path() / "mounts", "/dev/sda1 / ext4 rw 0 0\n");
    platform::dvdnav::DriveSources none;
    none.mounts = (dir.path() / "mounts").string();
    LogCapture log;
    CDShowDVD player;
    player.SetDriveSources(none);
    // Without an argument and without a saved path, PlayDVD falls back on the drive search. The
    // checks below show that it gives up before a graph exists and before a folder reaches the
    // navigator.
    EXPECT_EQ(player.PlayDVD(), VFW_E_DVD_RENDERFAIL);
    EXPECT_EQ(player.GetGraph(), nullptr);
    EXPECT_NE(log.Text().find("no drive holding a DVD-Video disc"), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("SetDVDDirectory"), std::string::npos) << log.Text();

    // The graph builder looks for a drive itself when given no path.
    if (!platform::dvdnav::FindDvdDrives().empty())
        GTEST_SKIP() << "this machine has a DVD-Video disc mounted";
    // The class must be registered before CoCreateInstance can find it.
    platform::dvdnav::RegisterDvdGraphBuilder();
    ComPtr<IDvdGraphBuilder> builder;
    ASSERT_EQ(builder.CoCreateInstance(CLSID_DvdGraphBuilder, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
    AM_DVD_RENDERSTATUS status;
    // Clearing drops what the player wrote above, so the search below sees the builder's own
    // message.
    log.Clear();
    // A null path and an empty one are treated alike: both start the builder's own search.
    EXPECT_EQ(builder->RenderDvdVideoVolume(nullptr, 0, &status), VFW_E_DVD_RENDERFAIL);
    EXPECT_EQ(builder->RenderDvdVideoVolume("", 0, &status), VFW_E_DVD_RENDERFAIL);
    EXPECT_NE(log.Text().find("no drive holds a DVD-Video disc"), std::string::npos) << log.Text();

    // And the player finds none either.
    CDShowDVD plain;
    // Finding no drive is a success with nothing added. The entry under 7 shows that the map is
    // not emptied first, so a caller that wants only the current drives passes an empty map.
    std::map<int, std::string> roots{{7, "kept"}}, labels;
    EXPECT_EQ(plain.FindDVDDrives(&roots, &labels), S_OK);
    EXPECT_EQ(roots.size(), 1u);
    EXPECT_TRUE(labels.empty());
}

TEST_F(DvdPlayerUnit, AFolderThatIsNoDiscIsTriedOnceMoreThroughVideoTsAndThenRefused)
{
    zorvan::test::TempDir dir;
    // The folder exists but holds no IFO files, so both the given path and its VIDEO_TS folder
    // fail.
    fs::create_directories(dir.path() / "VIDEO_TS");
    LogCapture log;
    CDShowDVD player;
    EXPECT_EQ(player.PlayDVD(dir.path().string().c_str()), E_INVALIDARG);
    const std::string text = log.Text();
    EXPECT_NE(text.find(dir.path().string() + " is no playable"), std::string::npos) << text;
    EXPECT_NE(text.find((dir.path() / "VIDEO_TS").string() + " is no playable"), std::string::npos) << text;
    // The second try goes one level down and stops there; the retry must not add the folder name
    // again.
    EXPECT_EQ(text.find("VIDEO_TS/VIDEO_TS"), std::string::npos) << text;
    EXPECT_NE(text.find("Error AT CDShowDVD::PlayDVD: hr = PlayDVDAuto(pszwDiscPath)"), std::string::npos) << text;
    EXPECT_EQ(player.Close(), S_OK);   // what the failed build obtained is let go
    EXPECT_EQ(player.GetGraph(), nullptr);
}

} // namespace
