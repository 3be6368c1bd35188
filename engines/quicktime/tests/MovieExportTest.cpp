// Movie exporters: the toolbox layer's atom containers, the settings each exporter of the family
// leaves in its component's atom tree, and exports of ffmpeg-made movies judged by ffprobe.
#include "engines/quicktime/QuickTimeExport.h"
#include "engines/quicktime/QuickTimeTables.h"
#include "engines/quicktime/tests/MovieToolboxTest.h"
#include "platform/quicktime/QTML.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qtml;
using bnx::QTFourCC;

using MovieExportTest = MovieToolboxTest;

// Takes ints so that literals and shifted values can stand in a braced list without narrowing
// casts; the cast keeps the low eight bits. Callers pass 0 to 255, so nothing is lost.
std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (const int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}
// The top byte needs no mask, since a 32-bit value shifted right by 24 is at most 255. BE32(1400),
// that is 0x578, gives the bytes 00 00 05 78, independent of the host's byte order.
std::vector<uint8_t> BE32(uint32_t v) { return Bytes({int(v >> 24), int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)}); }
// The array reference admits just literals of four characters plus the terminator, so a code of
// the wrong length does not compile.
std::vector<uint8_t> Code(const char (&s)[5]) { return BE32(QTFourCC(s)); }

// The data of the first atom along `path` (types from the top), or nullopt when one is missing.
std::optional<std::vector<uint8_t>> Leaf(QTAtomContainer c, std::initializer_list<uint32_t> path)
{
    // The walk starts at the container's root and makes each atom found the parent of the next
    // lookup. An empty path would therefore ask for the data of the root itself.
    QTAtom atom = kParentAtomIsContainer;
    for (const uint32_t type : path) {
        // Index 1 is the first atom of the type in sibling order; later siblings of the same type
        // are not looked at, so a test that cares about duplicates has to count them.
        atom = QTFindChildByIndex(c, atom, type, 1, nullptr);
        // Zero is the lookup's answer for "not found", so it must not be passed on as the next
        // parent.
        if (atom == 0)
            return std::nullopt;
    }
    std::vector<uint8_t> data;
    // A path ending at an atom with children also gives nullopt, because its data is refused with
    // notLeafAtomErr. An EXPECT_FALSE on a path thus says that there is no data there, not
    // strictly that there is no atom.
    if (QTGetAtomData(c, atom, &data) != noErr)
        return std::nullopt;
    return data;
}

// --- atom containers ---

TEST_F(MovieExportTest, AtomContainerIsATreeOfTypedAtoms)
{
    QTAtomContainer c = nullptr;
    ASSERT_EQ(QTNewAtomContainer(&c), noErr);
    const uint8_t one[4] = {0, 0, 0, 1}, two[2] = {0xAA, 0xBB};
    QTAtom a = 0, b = 0, first = 0, parent = 0;
    // Ids are given as one more than the largest of the type; explicit ids must be new.
    ASSERT_EQ(QTInsertChild(c, kParentAtomIsContainer, QTFourCC("leaf"), 0, 0, 4, one, &a), noErr);
    // The explicit id 7 leaves a gap after the first atom's id, so the next automatic id shows
    // whether it follows the largest id or the count: 8 against 3.
    ASSERT_EQ(QTInsertChild(c, kParentAtomIsContainer, QTFourCC("leaf"), 7, 0, 2, two, &b), noErr);
    QTAtom c3 = 0;
    // Position 0 appends after the existing atoms, as the order check further down confirms. No
    // data is given either, so this is an empty atom.
    ASSERT_EQ(QTInsertChild(c, kParentAtomIsContainer, QTFourCC("leaf"), 0, 0, 0, nullptr, &c3), noErr);
    QTAtomID id = 0;
    QTAtomType type = 0;
    ASSERT_EQ(QTGetAtomTypeAndID(c, c3, &type, &id), noErr);
    EXPECT_EQ(id, 8);
    // The refused insertion must leave nothing behind: the count of four leaves below holds
    // because this one was not added.
    EXPECT_EQ(QTInsertChild(c, kParentAtomIsContainer, QTFourCC("leaf"), 7, 0, 0, nullptr, nullptr),
              duplicateAtomTypeAndIDErr);
    // Index 1 puts the new atom first among its type.
    ASSERT_EQ(QTInsertChild(c, kParentAtomIsContainer, QTFourCC("leaf"), 0, 1, 0, nullptr, &first), noErr);
    // With the new atom in front the leaves stand as first, a, b, c3, so a has moved from index 1
    // to 2 and b, looked up by its id, reports index 3. Atom numbers stay the same while indexes
    // shift.
    EXPECT_EQ(QTFindChildByIndex(c, kParentAtomIsContainer, QTFourCC("leaf"), 1, &id), first);
    EXPECT_EQ(QTFindChildByIndex(c, kParentAtomIsContainer, QTFourCC("leaf"), 2, &id), a);
    // There are four leaves, so index 5 is past the end and gives 0 instead of an error code.
    EXPECT_EQ(QTFindChildByIndex(c, kParentAtomIsContainer, QTFourCC("leaf"), 5, nullptr), 0);
    int16_t index = 0;
    EXPECT_EQ(QTFindChildByID(c, kParentAtomIsContainer, QTFourCC("leaf"), 7, &index), b);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(QTCountChildrenOfType(c, kParentAtomIsContainer, QTFourCC("leaf")), 4);

    // A container atom with a leaf inside; an atom holds data or children, never both.
    ASSERT_EQ(QTInsertChild(c, kParentAtomIsContainer, QTFourCC("tree"), 0, 0, 0, nullptr, &parent), noErr);
    QTAtom inner = 0;
    // Taking a child is what makes the empty atom a container; from here on both setting and
    // reading data on it are refused.
    ASSERT_EQ(QTInsertChild(c, parent, QTFourCC("kid "), 0, 0, 4, one, &inner), noErr);
    EXPECT_EQ(QTSetAtomData(c, parent, 4, one), notLeafAtomErr);
    std::vector<uint8_t> data;
    EXPECT_EQ(QTGetAtomData(c, parent, &data), notLeafAtomErr);
    // The reverse case: a already holds four bytes, so it cannot take a child. The error differs
    // from the one for data on a container atom.
    EXPECT_EQ(QTInsertChild(c, a, QTFourCC("kid "), 0, 0, 0, nullptr, nullptr), invalidAtomErr);
    // Type 0 counts children of any type: four leaves and the tree. The atom inside the tree is
    // not counted, as just direct children are.
    EXPECT_EQ(QTCountChildrenOfType(c, kParentAtomIsContainer, 0), 5);

    // Data is replaced as given, of any size.
    ASSERT_EQ(QTSetAtomData(c, b, 4, one), noErr);
    // The atom held two bytes before, so reading four back shows that the replacement may be
    // longer than the old data.
    ASSERT_EQ(QTGetAtomData(c, b, &data), noErr);
    EXPECT_EQ(data, Bytes({0, 0, 0, 1}));

    // The children in order, whatever their type.
    std::vector<QTAtom> order;
    // Passing 0 asks for the first child; after that each answer is handed back to get its
    // successor, until 0 ends the walk.
    for (QTAtom at = QTNextChildAnyType(c, kParentAtomIsContainer, 0); at != 0;
         at = QTNextChildAnyType(c, kParentAtomIsContainer, at))
        order.push_back(at);
    EXPECT_EQ(order, (std::vector<QTAtom>{first, a, b, c3, parent}));

    // Removing an atom takes what is under it; its numbers are not found any more.
    ASSERT_EQ(QTRemoveAtom(c, parent), noErr);
    // inner was not removed itself but went with its parent, so its stale number must be answered
    // with an error rather than reach another atom.
    EXPECT_EQ(QTGetAtomTypeAndID(c, inner, &type, &id), cannotFindAtomErr);
    EXPECT_EQ(QTSetAtomData(c, inner, 4, one), cannotFindAtomErr);
    EXPECT_EQ(QTRemoveAtom(c, parent), cannotFindAtomErr);
    // The root constant stands for the container and is no atom of its own, so it cannot be
    // removed this way.
    EXPECT_EQ(QTRemoveAtom(c, kParentAtomIsContainer), cannotFindAtomErr);
    EXPECT_EQ(QTCountChildrenOfType(c, kParentAtomIsContainer, 0), 4);

    // The settings helpers: the first atom of a type is set in place, else one is appended;
    // removing a type that is not there is no failure.
    QTAtom set = 0;
    // The first leaf was empty and now receives the two bytes; the returned number equals the
    // existing atom's, which proves that no second leaf was added.
    ASSERT_EQ(bnx::SetSettingsAtom(c, kParentAtomIsContainer, QTFourCC("leaf"), 2, two, &set), noErr);
    EXPECT_EQ(set, first);
    ASSERT_EQ(bnx::SetSettingsAtom(c, kParentAtomIsContainer, QTFourCC("new "), 2, two, &set), noErr);
    // The tree is gone by now, so c3 was the last child and an appended atom must be the one right
    // after it.
    EXPECT_EQ(QTNextChildAnyType(c, kParentAtomIsContainer, c3), set);
    EXPECT_EQ(bnx::RemoveSettingsAtom(c, kParentAtomIsContainer, QTFourCC("none")), noErr);
    // One call takes away one atom, the first of the type. The leaf that was second, a, is then
    // found at index 1.
    EXPECT_EQ(bnx::RemoveSettingsAtom(c, kParentAtomIsContainer, QTFourCC("leaf")), noErr);
    EXPECT_EQ(QTFindChildByIndex(c, kParentAtomIsContainer, QTFourCC("leaf"), 1, nullptr), a);
    EXPECT_EQ(QTDisposeAtomContainer(c), noErr);
}

// --- the exporters' settings ---

bnx::CExtVideoInfo Video(const char (&codec)[5])
{
    // The values are chosen for the exporter checks below: 30000/1001 is a frame rate that is not
    // whole, 512000 bits per second come back as 64000 bytes, and 15 is the key frame interval.
    // The hint fields are left at their defaults.
    bnx::CExtVideoInfo v;
    v.m_iCodecID = static_cast<int32_t>(QTFourCC(codec));
    v.m_iWidth = 320;
    v.m_iHeight = 240;
    v.m_iRate = 30000;
    v.m_iScale = 1001;
    v.m_iBitrate = 512000;
    v.iKeyFrameInterval = 15;
    return v;
}
bnx::CExtAudioInfo Audio(const char (&codec)[5])
{
    // Just the codec is set. A code of four zero characters gives codec 0, which the tests pass
    // where a sound description exists but the file has no sound.
    bnx::CExtAudioInfo a;
    a.m_iCodecID = static_cast<int32_t>(QTFourCC(codec));
    return a;
}

// The settings the exporter's component holds now.
struct Settings {
    // Takes the container from the exporter's component at construction and disposes of it at the
    // end, so a later Configure needs a new Settings. The lookups return copies of the bytes,
    // which is why a temporary such as Settings(psp)({...}) can be used within one expression.
    explicit Settings(const bnx::QuickTimeExport& e)
    {
        EXPECT_EQ(MovieExportGetSettingsAsAtomContainer(e.GetComponent(), &c), noErr);
    }
    ~Settings() { QTDisposeAtomContainer(c); }
    std::optional<std::vector<uint8_t>> operator()(std::initializer_list<uint32_t> path) const { return Leaf(c, path); }
    QTAtomContainer c = nullptr;
};

// Covers the choice alone: no exporter is configured here, and the sound description is null
// throughout.
TEST_F(MovieExportTest, CreateChoosesTheExporterByFileType)
{
    const bnx::CExtVideoInfo avc = Video("avc1"), mp4v = Video("mp4v");
    struct Case {
        const char* fileType;
        const bnx::CExtVideoInfo* video;
        uint32_t subType;   // 0: no exporter
    };
    // The 'M4V ' type is the one that depends on the video codec: 'avc1' selects the exporter of
    // that subtype, 'mp4v' falls to the MPEG-4 one. The last three types have no exporter and must
    // give null.
    const Case cases[] = {
        {"3gp2", &mp4v, QTFourCC("3gpp")}, {"3gpp", &mp4v, QTFourCC("3gpp")}, {"MSNV", &mp4v, QTFourCC("3gpp")},
        {"M4A ", nullptr, QTFourCC("mpg4")}, {"mpg4", &mp4v, QTFourCC("mpg4")}, {"M4V ", &avc, QTFourCC("M4V ")},
        {"M4V ", &mp4v, QTFourCC("mpg4")}, {"MooV", &mp4v, QTFourCC("MooV")}, {"kddi", &mp4v, QTFourCC("3gpp")},
        {"3G2 ", &mp4v, 0}, {"amc ", &mp4v, 0}, {"VfW ", &mp4v, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileType);
        // QTFourCC is given literals, while the table holds pointers, so the code is packed by
        // hand. The casts to uint8_t keep a negative char from spreading its sign into the higher
        // bytes.
        const uint32_t type = (uint32_t(uint8_t(c.fileType[0])) << 24) | (uint32_t(uint8_t(c.fileType[1])) << 16) |
                              (uint32_t(uint8_t(c.fileType[2])) << 8) | uint8_t(c.fileType[3]);
        std::unique_ptr<bnx::QuickTimeExport> e(bnx::CreateQuickTimeExport(type, nullptr, c.video));
        if (c.subType == 0) {
            EXPECT_EQ(e, nullptr);
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->GetSubType(), c.subType);
        // The 'kddi' exporter shares its '3gpp' subtype with the plain 3GPP one, so the subtype
        // cannot tell them apart and the class has to be checked.
        EXPECT_EQ(dynamic_cast<bnx::QuickTimeExport3gpp2EzMovie*>(e.get()) != nullptr, type == QTFourCC("kddi"));
    }
}

TEST_F(MovieExportTest, ThreeGppSettingsFollowTheHintModeBrandAndSound)
{
    const bnx::CExtAudioInfo aac = Audio("mp4a"), amr = Audio("samr");
    bnx::CExtVideoInfo video = Video("mp4v");

    // Hint mode 1: the mode alone, big-endian.
    bnx::QuickTimeExport3g hint1;
    // No hint mode was set on the video, so the mode 1 expected here comes from the defaults. That
    // mode brings neither a brand nor packet limits with it.
    ASSERT_TRUE(hint1.Configure(QTFourCC("3gpp"), &aac, &video));
    {
        Settings s(hint1);
        EXPECT_EQ(s({QTFourCC("hint")}), BE32(1));
        EXPECT_FALSE(s({QTFourCC("ftyp")}));
        EXPECT_FALSE(s({QTFourCC("psiz")}));
        EXPECT_FALSE(s({QTFourCC("pdur")}));
        EXPECT_EQ(s({QTFourCC("envi")}), Code("past"));
        EXPECT_EQ(s({QTFourCC("enso")}), Code("past"));
    }
    // Hint mode 2: the streaming brand with the packet size and duration.
    video.iHintMode = 2;
    // The video keeps mode 2 and these packet values for the rest of the test. Where a later case
    // expects no hint although it has video, the exporter left it out because of the file type,
    // not for lack of a mode.
    video.iHintPacketSize = 1400;
    video.iHintPacketDuration = 250;
    bnx::QuickTimeExport3g hint2;
    ASSERT_TRUE(hint2.Configure(QTFourCC("3gpp"), &aac, &video));
    {
        Settings s(hint2);
        EXPECT_EQ(s({QTFourCC("hint")}), BE32(2));
        EXPECT_EQ(s({QTFourCC("ftyp")}), Code("mmp4"));
        EXPECT_EQ(s({QTFourCC("psiz")}), BE32(1400));
        EXPECT_EQ(s({QTFourCC("pdur")}), BE32(250));
    }
    // 3GPP2 with AMR: AMR sound and the 3GPP2 brand, no hint.
    bnx::QuickTimeExport3g amr3g2;
    ASSERT_TRUE(amr3g2.Configure(QTFourCC("3gp2"), &amr, &video));
    {
        Settings s(amr3g2);
        EXPECT_EQ(s({QTFourCC("enso")}), Code("amr "));
        EXPECT_EQ(s({QTFourCC("ftyp")}), Code("3g2a"));
        // The video still asks for hint mode 2; the 3GPP2 file type overrules it.
        EXPECT_FALSE(s({QTFourCC("hint")}));
    }
    // A file of one stream: the missing stream's settings go, the hint goes with the video.
    bnx::QuickTimeExport3g picturesOnly, soundOnly;
    ASSERT_TRUE(picturesOnly.Configure(QTFourCC("3gpp"), nullptr, &video));
    {
        Settings s(picturesOnly);
        EXPECT_EQ(s({QTFourCC("envi")}), Code("past"));
        EXPECT_FALSE(s({QTFourCC("enso")}));
        EXPECT_EQ(s({QTFourCC("hint")}), BE32(2));
    }
    ASSERT_TRUE(soundOnly.Configure(QTFourCC("3gpp"), &aac, nullptr));
    {
        Settings s(soundOnly);
        EXPECT_FALSE(s({QTFourCC("envi")}));
        EXPECT_EQ(s({QTFourCC("enso")}), Code("past"));
        // The hint belongs to the video description, so without one there is no mode to take, and
        // the sound settings stand alone.
        EXPECT_FALSE(s({QTFourCC("hint")}));
    }
    // 3GPP keeps AMR sound as it is; PSP takes neither hint nor brand; no stream at all or a
    // sound codec of another kind fails, and the exporter lets its component go.
    bnx::QuickTimeExport3g amr3gp, psp, failing;
    ASSERT_TRUE(amr3gp.Configure(QTFourCC("3gpp"), &amr, &video));
    // The same AMR description gave 'amr ' for the '3gp2' type above, so the sound setting depends
    // on the file type together with the codec.
    EXPECT_EQ(Settings(amr3gp)({QTFourCC("enso")}), Code("past"));
    ASSERT_TRUE(psp.Configure(QTFourCC("MSNV"), &aac, &video));
    EXPECT_FALSE(Settings(psp)({QTFourCC("hint")}));
    EXPECT_FALSE(Settings(psp)({QTFourCC("ftyp")}));
    EXPECT_FALSE(failing.Configure(QTFourCC("3gpp"), nullptr, nullptr));
    EXPECT_EQ(failing.GetComponent(), nullptr);
    const bnx::CExtAudioInfo ulaw = Audio("ulaw");
    // The same object is configured again after its first failure, now with video present, so that
    // the unsupported sound codec is what makes it fail. Both failures must leave it empty-handed.
    EXPECT_FALSE(failing.Configure(QTFourCC("3gpp"), &ulaw, &video));
    EXPECT_EQ(failing.GetSettings(), nullptr);
}

TEST_F(MovieExportTest, Mpeg4AndQuickTimeSettings)
{
    const bnx::CExtAudioInfo aac = Audio("mp4a"), amr = Audio("samr"), none = Audio("\0\0\0\0");
    const bnx::CExtVideoInfo video = Video("mp4v");

    // Without video the video settings go; the brand and the conformance are set.
    bnx::QuickTimeExportMP4 audioOnly;
    // A null description stands for the missing stream here; the next case reaches the same result
    // for sound with a description whose codec is 0. Both forms must be understood.
    ASSERT_TRUE(audioOnly.Configure(QTFourCC("M4A "), &aac, nullptr));
    {
        Settings s(audioOnly);
        for (const uint32_t gone : {QTFourCC("envi"), QTFourCC("vrat"), QTFourCC("vsrt")})
            EXPECT_FALSE(s({gone}));
        EXPECT_EQ(s({QTFourCC("ftyp")}), Code("mp42"));
        EXPECT_EQ(s({QTFourCC("conf")}), Code("mpg4"));
        EXPECT_EQ(s({QTFourCC("enso")}), Code("past"));
        // This asks just that the atom has data to read; its value is not compared.
        EXPECT_TRUE(s({QTFourCC("arat")}));
    }
    // Without sound the sound settings go.
    bnx::QuickTimeExportMP4 silent;
    ASSERT_TRUE(silent.Configure(QTFourCC("mpg4"), &none, &video));
    {
        Settings s(silent);
        for (const uint32_t gone : {QTFourCC("enso"), QTFourCC("arat"), QTFourCC("asrt")})
            EXPECT_FALSE(s({gone}));
        EXPECT_EQ(s({QTFourCC("envi")}), Code("past"));
    }
    // MPEG-4 and QuickTime movies take no AMR.
    bnx::QuickTimeExportMP4 mp4Amr;
    EXPECT_FALSE(mp4Amr.Configure(QTFourCC("mpg4"), &amr, &video));
    EXPECT_EQ(mp4Amr.GetComponent(), nullptr);
    bnx::QuickTimeExportMOV movAmr, mov;
    EXPECT_FALSE(movAmr.Configure(QTFourCC("MooV"), &amr, &video));
    ASSERT_TRUE(mov.Configure(QTFourCC("MooV"), &aac, &video));
    EXPECT_EQ(Settings(mov)({QTFourCC("envi")}), Code("past"));

    // The iPod exporter writes the picture's size, rate and data rate into its video settings.
    const bnx::CExtVideoInfo avc = Video("avc1");
    bnx::QuickTimeExportIPod ipod;
    ASSERT_TRUE(ipod.Configure(QTFourCC("M4V "), &aac, &avc));
    Settings s(ipod);
    const uint32_t vide = QTFourCC("vide");
    // Sizes are stored as 16.16 fixed point, the whole part in the upper half: 320 becomes
    // 0x01400000 and is expected as the bytes 01 40 00 00.
    EXPECT_EQ(s({vide, QTFourCC("wdth")}), BE32(320u << 16));
    EXPECT_EQ(s({vide, QTFourCC("hegt")}), BE32(240u << 16));
    EXPECT_EQ(s({vide, QTFourCC("bfra")}), Bytes({1}));
    // Both expected values are built word by word, big-endian. The first has three words: 1023,
    // the frame rate, the key frame interval. The second has four: 512000 / 8 = 64000 bytes per
    // second, then 0, 1023 and 1023.
    std::vector<uint8_t> temporal = BE32(1023), rate = BE32(512000 / 8);
    // The frame rate is 16.16 fixed point, truncated: 30000 * 65536 / 1001 gives 1964115, about
    // 29.97. The shift is done in 64 bits because a rate of 32768 or more would no longer fit a
    // signed 32-bit value.
    for (const uint32_t v : {uint32_t((int64_t(30000) << 16) / 1001), 15u})
        for (const uint8_t b : BE32(v))
            temporal.push_back(b);
    for (const uint32_t v : {0u, 1023u, 1023u})
        for (const uint8_t b : BE32(v))
            rate.push_back(b);
    EXPECT_EQ(s({vide, QTFourCC("tprl")}), temporal);
    EXPECT_EQ(s({vide, QTFourCC("drat")}), rate);
}

// Seconds since 1904 of a calendar day.
uint32_t Day1904(int year, int month, int day)
{
    // timegm reads the fields as UTC, so the result is midnight UTC whatever the machine's time
    // zone. The constant moves the epoch from 1970 to 1904. For 2 March 2027 the sum is 1803945600
    // + 2082844800 = 3886790400, which fits 32 bits unsigned but not signed.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    return static_cast<uint32_t>(timegm(&t) + 2082844800);
}
// Mid-afternoon local time on a day.
std::time_t LocalAfternoon(int year, int month, int day)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 15;
    // -1 lets the C library decide whether daylight saving time applies on that day; a fixed 0
    // could shift the hour where it does.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

TEST_F(MovieExportTest, EzMovieSettings)
{
    // 30 days after 31 January: 2 March, or 1 March in a leap year.
    EXPECT_EQ(bnx::EzMovieExpiryDate(LocalAfternoon(2027, 1, 31)), Day1904(2027, 3, 2));
    // In 2028 February has 29 days, so 29 of the 30 days lead to 29 February and the last one to 1
    // March. The input is an afternoon and the expected value a midnight, so the time of day must
    // be dropped.
    EXPECT_EQ(bnx::EzMovieExpiryDate(LocalAfternoon(2028, 1, 31)), Day1904(2028, 3, 1));
    // Crosses the year: 14 days lead to 31 December and the remaining 16 to 16 January.
    EXPECT_EQ(bnx::EzMovieExpiryDate(LocalAfternoon(2026, 12, 17)), Day1904(2027, 1, 16));

    const bnx::CExtAudioInfo amr = Audio("samr");
    bnx::CExtVideoInfo video = Video("mp4v");
    video.iHintMode = 2;   // not used: the stored file type stays a QuickTime movie's
    bnx::QuickTimeExport3gpp2EzMovie ez;
    // Replaces the exporter's clock, so that the expiry date in the settings can be compared with
    // a fixed day. It has to be in place before Configure writes them.
    ez.m_Now = [] { return LocalAfternoon(2027, 1, 31); };
    ASSERT_TRUE(ez.Configure(QTFourCC("kddi"), &amr, &video));
    Settings s(ez);
    EXPECT_EQ(s({QTFourCC("ftyp")}), Code("kddi"));
    EXPECT_EQ(s({QTFourCC("ddrm")}), Bytes({0, 0}));
    EXPECT_EQ(s({QTFourCC("enso")}), Code("past"));
    EXPECT_EQ(s({QTFourCC("afrt")}), BE32(1));
    EXPECT_EQ(s({QTFourCC("frag"), QTFourCC("fini")}), BE32(15000));
    EXPECT_EQ(s({QTFourCC("frag"), QTFourCC("fdur")}), BE32(15000));
    const uint32_t dext = QTFourCC("dext");
    EXPECT_EQ(s({dext, QTFourCC("dmod")}), BE32(0));
    EXPECT_EQ(s({dext, QTFourCC("drmf")}), BE32(0));
    EXPECT_EQ(s({dext, QTFourCC("dpbc")}), BE32(3));
    EXPECT_EQ(s({dext, QTFourCC("dedt")}), BE32(Day1904(2027, 3, 2)));
    EXPECT_EQ(s({dext, QTFourCC("dvdr")}), BE32(30));
    // The description is a flat block read at fixed offsets. Its presence and its size of 56 bytes
    // are asserted first, because the iterators below would otherwise run past the data.
    const auto cdec = s({QTFourCC("soun"), QTFourCC("cdec")});
    ASSERT_TRUE(cdec);
    ASSERT_EQ(cdec->size(), 56u);
    EXPECT_EQ(std::string(cdec->begin() + 4, cdec->begin() + 12), "frmasamr");
    EXPECT_EQ(std::string(cdec->begin() + 26, cdec->begin() + 34), "samrappl");
    EXPECT_EQ(cdec->at(35), 0x00);
    EXPECT_EQ(cdec->at(36), 0x80);
    for (const uint32_t gone : {QTFourCC("entx"), QTFourCC("psiz"), QTFourCC("pdur"), QTFourCC("hint")})
        EXPECT_FALSE(s({gone}));
    // A path lookup sees the first atom of a type, so a second 'dext' beside it would go unnoticed
    // without this count.
    EXPECT_EQ(QTCountChildrenOfType(s.c, kParentAtomIsContainer, dext), 1);
}

// --- exports ---

nlohmann::json Probe(const fs::path& file)
{
    // Parsing with exceptions off yields a discarded value when the output is not JSON. Callers
    // therefore check for "streams" before they index into the result.
    const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", file.string()});
    return nlohmann::json::parse(r.out, nullptr, false);
}

// 2 s of 320x240 testsrc (mpeg4) and a sine (aac), with tags, as ffmpeg writes a movie.
void MakeSource(const fs::path& file, bool faststart = false)
{
    // Two seconds at 25 pictures a second make the 50 frames that the export tests look for, and
    // the three tags are the texts they expect to find in the targets.
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=44100:duration=2", "-c:v", "mpeg4", "-c:a", "aac",
                                     "-metadata", "title=Export title", "-metadata", "artist=Export artist",
                                     "-metadata", "album=Export album"};
    if (faststart) {
        // Moves the movie's index to the front of the file, which the test with a cut file depends
        // on.
        argv.push_back("-movflags");
        argv.push_back("+faststart");
    }
    argv.push_back(file.string());
    const auto made = zorvan::test::Run(argv);
    // A failed assertion leaves this helper but not the test that called it; the test then stops
    // at its own check that the movie could be opened.
    ASSERT_EQ(made.exitCode, 0) << made.err;
}

// The text of the 3GPP asset atom `type` (version and flags, language, text ended by 0).
std::string AssetText(const std::string& bytes, const char* type)
{
    // Offsets are counted from the type code: the four bytes before it are the atom's size, and
    // after it come the code itself, four bytes of version and flags and two of language, so the
    // text starts at +10. The search takes the first occurrence in the file.
    const size_t at = bytes.find(type);
    if (at == std::string::npos || at < 4 || at + 10 > bytes.size())
        return {};
    const size_t size = (size_t(uint8_t(bytes[at - 4])) << 24) | (size_t(uint8_t(bytes[at - 3])) << 16) |
                        (size_t(uint8_t(bytes[at - 2])) << 8) | size_t(uint8_t(bytes[at - 1]));
    // The 14 bytes before the text must be there, or size - 14 would wrap around to a huge length;
    // the second test keeps the atom within the file.
    if (size < 14 || at - 4 + size > bytes.size())
        return {};
    // For "Export title" the atom has 14 + 12 + 1 = 27 bytes, so 13 are taken here and the next
    // line cuts off the ending 0.
    std::string text = bytes.substr(at + 10, size - 14);
    return text.substr(0, text.find('\0'));
}

// Returns null when the file cannot be opened or holds no readable movie; otherwise the caller has
// to dispose of the movie. The file reference is closed on both outcomes, and the movie is still
// usable for export afterwards.
Movie OpenMovie(const fs::path& file)
{
    FSSpec spec;
    EXPECT_EQ(FSMakeFSSpec(file.string(), &spec), noErr);
    int16_t ref = 0;
    if (OpenMovieFile(spec, &ref, 1) != noErr)
        return nullptr;
    Movie movie = nullptr;
    const OSErr err = NewMovieFromFile(&movie, ref, nullptr, 0);
    CloseMovieFile(ref);
    return err == noErr ? movie : nullptr;
}

// Directory iteration has no fixed order, so the names are sorted. Tests compare the whole list,
// which makes a forgotten temporary file fail them under whatever name it has.
std::vector<std::string> FilesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Records what the progress procedure reports; stops at the update `stopAt` (0: never).
class ProgressSink : public bnx::IQuickTimeExportProgress {
public:
    explicit ProgressSink(int stopAt = 0, bool twoStage = false) : m_stopAt(stopAt), m_twoStage(twoStage) {}
    // With stopAt 0 the short circuit leaves the counter alone and the export runs through. With 5
    // the first four questions are answered false and the fifth, like those after it, true.
    bool StopRequested() override { return m_stopAt != 0 && ++m_updates >= m_stopAt; }
    void ExportStopped() override { ++m_stops; }
    bool TwoStage() const override { return m_twoStage; }
    void NotifyProgress(int32_t stage, int32_t percent) override
    {
        // Stage 1 is expected for two-stage jobs as well; there the second half shows in the
        // percentage, not in the stage number.
        EXPECT_EQ(stage, 1);
        m_reported.push_back(percent);
    }
    std::vector<int32_t> m_reported;
    int m_stops = 0;

private:
    int m_stopAt;
    bool m_twoStage;
    int m_updates = 0;
};

TEST_F(MovieExportTest, ExportsWriteTheFileTypeOfTheExporterWithItsBrand)
{
    const fs::path source = m_root / "source.mov";
    MakeSource(source);
    Movie movie = OpenMovie(source);
    ASSERT_NE(movie, nullptr);

    const bnx::CExtAudioInfo aac = Audio("mp4a");
    bnx::CExtVideoInfo video = Video("mp4v"), hinted = Video("mp4v");
    // Hint mode 2 is what changes the expected brand of the second 3GPP case from "3gp4" to
    // "mmp4"; the two cases are otherwise alike.
    hinted.iHintMode = 2;
    struct Case {
        const char* name;
        const char* fileType;
        const bnx::CExtVideoInfo* video;
        const char* brand;
        bool assetTags;   // the movie's tags become 3GPP asset atoms
    };
    const Case cases[] = {
        {"out.mov", "MooV", &video, "qt  ", false},  {"out.mp4", "mpg4", &video, "mp42", false},
        {"out.3gp", "3gpp", &video, "3gp4", true},    {"hinted.3gp", "3gpp", &hinted, "mmp4", true},
        {"out.3g2", "3gp2", &video, "3g2a", true},    {"ez.3g2", "kddi", &video, "kddi", true},
        {"psp.mp4", "MSNV", &video, "3gp4", true},    {"sound.m4a", "M4A ", nullptr, "M4A ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t type = (uint32_t(uint8_t(c.fileType[0])) << 24) | (uint32_t(uint8_t(c.fileType[1])) << 16) |
                              (uint32_t(uint8_t(c.fileType[2])) << 8) | uint8_t(c.fileType[3]);
        std::unique_ptr<bnx::QuickTimeExport> e(bnx::CreateQuickTimeExport(type, &aac, c.video));
        ASSERT_NE(e, nullptr);
        ASSERT_TRUE(e->Configure(type, &aac, c.video));
        const fs::path target = m_root / c.name;
        ProgressSink progress;
        ASSERT_EQ(bnx::RunQuickTimeExport(*e, movie, target.string(), &progress), 0);
        // 0 at the open, rising percents, 100 at the close.
        ASSERT_GE(progress.m_reported.size(), 3u);
        EXPECT_EQ(progress.m_reported.front(), 0);
        EXPECT_EQ(progress.m_reported.back(), 100);
        // Sorted order permits repeated values, so the same percentage may be reported twice but
        // must not fall back.
        EXPECT_TRUE(std::is_sorted(progress.m_reported.begin(), progress.m_reported.end()));

        const nlohmann::json probe = Probe(target);
        ASSERT_TRUE(probe.contains("streams"));
        EXPECT_EQ(probe["format"]["tags"].value("major_brand", ""), c.brand);
        // Video comes first when there is any, so the sound is the last stream: index 1 with
        // video, index 0 in the sound-only file.
        const size_t streams = c.video ? 2 : 1;
        ASSERT_EQ(probe["streams"].size(), streams);
        if (c.video) {
            EXPECT_EQ(probe["streams"][0]["codec_name"], "mpeg4");
            EXPECT_EQ(probe["streams"][0]["nb_frames"], "50");
        }
        EXPECT_EQ(probe["streams"][streams - 1]["codec_name"], "aac");
        // The tolerance leaves room for streams that end on a packet boundary: one AAC frame of
        // 1024 samples at 44100 Hz lasts about 23 ms, one picture 40 ms.
        EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 2.0, 0.05);
        if (c.assetTags) {
            // 3GPP files keep them as asset atoms, which ffprobe does not read back.
            const std::string bytes = zorvan::test::ReadFile(target);
            EXPECT_EQ(AssetText(bytes, "titl"), "Export title");
            EXPECT_EQ(AssetText(bytes, "perf"), "Export artist");
            EXPECT_EQ(AssetText(bytes, "albm"), "Export album");
        } else {
            EXPECT_EQ(probe["format"]["tags"].value("title", ""), "Export title");
            EXPECT_EQ(probe["format"]["tags"].value("artist", ""), "Export artist");
            EXPECT_EQ(probe["format"]["tags"].value("album", ""), "Export album");
        }
        // Decodes the whole target and throws the result away. The exit code is not enough, since
        // ffmpeg can end with 0 after reporting decoding errors, so its error output must be empty
        // too.
        const auto decoded = zorvan::test::Run({"ffmpeg", "-v", "error", "-i", target.string(), "-f", "null", "-"});
        EXPECT_EQ(decoded.exitCode, 0);
        EXPECT_EQ(decoded.err, "");
    }

    // The iPod exporter's own settings, as the writer uses it for H.264: MPEG-4 pictures go as
    // they are, uncompressed ones are encoded into H.264 an iPod plays (Baseline, level 1.3 at
    // 320x240), each picture kept with its time.
    const fs::path raw = m_root / "raw.mov";
    // The same pictures uncompressed, with the sound copied, give the iPod exporter a source it
    // has to encode instead of passing on.
    const auto made = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-i", source.string(), "-c:v", "rawvideo",
                                         "-pix_fmt", "rgb24", "-c:a", "copy", raw.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    Movie rawMovie = OpenMovie(raw);
    ASSERT_NE(rawMovie, nullptr);
    const struct {
        Movie movie;
        const char* name;
        const char* codec;
        const char* profile;
    } ipodCases[] = {{movie, "out.m4v", "mpeg4", "Simple Profile"}, {rawMovie, "raw.m4v", "h264", "Constrained Baseline"}};
    for (const auto& c : ipodCases) {
        SCOPED_TRACE(c.name);
        ComponentInstance ipod = nullptr;
        // Opens the component directly, without a QuickTimeExport and its Configure, so the export
        // runs with the settings the component starts with.
        ASSERT_EQ(OpenADefaultComponent(MovieExportType, QTFourCC("M4V "), &ipod), noErr);
        FSSpec spec;
        FSMakeFSSpec((m_root / c.name).string(), &spec);
        EXPECT_EQ(MovieExportToFile(ipod, spec, c.movie, nullptr, 0, GetMovieDuration(c.movie)), noErr);
        CloseComponent(ipod);
        const nlohmann::json probe = Probe(m_root / c.name);
        EXPECT_EQ(probe["format"]["tags"].value("major_brand", ""), "M4V ");
        // Checked before the size and the indexing, because a failed probe would have no array
        // here.
        ASSERT_TRUE(probe["streams"].is_array());
        ASSERT_EQ(probe["streams"].size(), 2u);
        const auto& video = probe["streams"][0];
        EXPECT_EQ(video.value("codec_name", ""), c.codec);
        EXPECT_EQ(video.value("profile", ""), c.profile);
        EXPECT_EQ(video.value("nb_frames", ""), "50");
        EXPECT_NEAR(std::stod(video.value("duration", "0")), 2.0, 0.001);
        EXPECT_EQ(probe["streams"][1].value("codec_name", ""), "aac");
        const auto decoded = zorvan::test::Run({"ffmpeg", "-v", "error", "-i", (m_root / c.name).string(), "-f", "null", "-"});
        EXPECT_EQ(decoded.err, "");
    }
    DisposeMovie(rawMovie);
    DisposeMovie(movie);
}

TEST_F(MovieExportTest, StoppedOrFailedExportsLeaveNoFileOfTheirOwn)
{
    const fs::path source = m_root / "source.mov";
    MakeSource(source);
    Movie movie = OpenMovie(source);
    ASSERT_NE(movie, nullptr);
    const bnx::CExtAudioInfo aac = Audio("mp4a");
    const bnx::CExtVideoInfo video = Video("mp4v");
    bnx::QuickTimeExportMP4 e;
    ASSERT_TRUE(e.Configure(QTFourCC("mpg4"), &aac, &video));

    // A stop halfway through: -14, no destination, no temporary file; a file that was there
    // before is left as it was, and the stopped job shows no 100 %.
    const fs::path target = m_root / "stopped.mp4";
    // Stops at the fifth question of a two-stage job. The export is the second half of such a job,
    // so its own 0 % is reported as 50, the first value expected below.
    ProgressSink stopping(5, true);
    ASSERT_EQ(bnx::RunQuickTimeExport(e, movie, target.string(), &stopping), -14);
    EXPECT_EQ(stopping.m_stops, 1);
    EXPECT_EQ(stopping.m_reported.front(), 50);
    EXPECT_EQ(std::count(stopping.m_reported.begin(), stopping.m_reported.end(), 100), 0);
    for (const int32_t p : stopping.m_reported)
        EXPECT_GE(p, 50);   // the second half of a two-stage job
    // With just the source left, neither the target nor a temporary file under another name has
    // stayed behind.
    EXPECT_EQ(FilesIn(m_root.path()), (std::vector<std::string>{"source.mov"}));
    zorvan::test::WriteFile(target, "earlier file");
    ProgressSink stoppingAgain(2);
    ASSERT_EQ(bnx::RunQuickTimeExport(e, movie, target.string(), &stoppingAgain), -14);
    // The old content survives a stop, so the export must not write to an existing target before
    // it is complete.
    EXPECT_EQ(zorvan::test::ReadFile(target), "earlier file");
    EXPECT_EQ(FilesIn(m_root.path()), (std::vector<std::string>{"source.mov", "stopped.mp4"}));

    // A destination whose folder is missing, or whose path is too long, fails and makes nothing.
    EXPECT_EQ(bnx::RunQuickTimeExport(e, movie, (m_root / "missing" / "out.mp4").string(), nullptr), -2);
    // The file name has 244 characters, which fits the usual limit of 255 for a single name; it is
    // the path with the folder in front that becomes too long.
    const fs::path longPath = m_root / (std::string(240, 'a') + ".mp4");
    EXPECT_EQ(bnx::RunQuickTimeExport(e, movie, longPath.string(), nullptr), -2);
    EXPECT_EQ(FilesIn(m_root.path()), (std::vector<std::string>{"source.mov", "stopped.mp4"}));

    // A movie whose data was cut short (its index first, its samples after) fails with -2.
    const fs::path cut = m_root / "cut.mov";
    MakeSource(cut, true);
    // Keeps the first two thirds. Because the index stands in front, the movie still opens, and
    // the loss shows when the export reads samples that are no longer there. With the index at the
    // end, opening would already fail.
    fs::resize_file(cut, fs::file_size(cut) * 2 / 3);
    Movie damaged = OpenMovie(cut);
    ASSERT_NE(damaged, nullptr);
    EXPECT_EQ(bnx::RunQuickTimeExport(e, damaged, (m_root / "from-cut.mp4").string(), nullptr), -2);
    DisposeMovie(damaged);
    EXPECT_EQ(FilesIn(m_root.path()), (std::vector<std::string>{"cut.mov", "source.mov", "stopped.mp4"}));

    // A movie with its sound exported as AMR must hold AMR already.
    bnx::QuickTimeExport3g amr;
    const bnx::CExtAudioInfo samr = Audio("samr");
    // Configure succeeds because it judges the description it is given, not the movie. That the
    // movie's sound is AAC comes out in the export.
    ASSERT_TRUE(amr.Configure(QTFourCC("3gp2"), &samr, &video));
    EXPECT_EQ(bnx::RunQuickTimeExport(amr, movie, (m_root / "amr.3g2").string(), nullptr), -2);
    EXPECT_FALSE(fs::exists(m_root / "amr.3g2"));
    DisposeMovie(movie);
}

TEST_F(MovieExportTest, AWrittenMovieExportsOnceItIsFinished)
{
    // 1 s of pictures compressed into a movie written through the layer, as the two-pass writer
    // makes its temporary movie.
    const fs::path raw = m_root / "in.bgr";
    const auto made = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc=size=176x144:rate=25:duration=1", "-pix_fmt", "bgr24", "-f",
                                         "rawvideo", raw.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string pictures = zorvan::test::ReadFile(raw);
    // Three bytes per pixel and no padding between rows: 76032 bytes a picture, 1900800 for all
    // 25. The size check guards the pointer arithmetic in the encoding loop.
    const size_t pictureBytes = 176 * 144 * 3;
    ASSERT_EQ(pictures.size(), pictureBytes * 25);

    FSSpec spec;
    FSMakeFSSpec((m_root / "temporary.mov").string(), &spec);
    Movie movie = nullptr;
    ASSERT_EQ(CreateMovieFile(spec, QTFourCC("MooV"), 0, &movie), noErr);
    // The track size is 16.16 fixed point. The media counts 2500 units per second, the same scale
    // as the session's options below, so the durations handed to the callback can be stored
    // unchanged.
    Media media = NewTrackMedia(NewMovieTrack(movie, 176 << 16, 144 << 16, 0), VideoMediaType, 2500);
    ASSERT_NE(media, nullptr);
    ICMCompressionSessionOptions options;
    options.width = 176;
    options.height = 144;
    options.timeScale = 2500;
    // The callback captures this by reference and passes it along with each sample. It is filled
    // once the session exists and before the first picture is encoded, an order that must be kept.
    SampleDescription description;
    ICMCompressionSession session = nullptr;
    ASSERT_EQ(ICMCompressionSessionCreate(
                  options,
                  [&](const uint8_t* data, int64_t size, TimeValue64, TimeValue64 duration, uint32_t flags) {
                      return AddMediaSample2(media, data, size, duration, 0, &description, flags, nullptr);
                  },
                  &session),
              noErr);
    ASSERT_EQ(ICMCompressionSessionGetImageDescription(session, &description.image), noErr);
    // Each picture lasts 100 of 2500 units, or 1/25 s, and starts at i * 100; the last one ends at
    // 2500, exactly one second.
    for (size_t i = 0; i < 25; ++i)
        ASSERT_EQ(ICMCompressionSessionEncodeFrame(session, reinterpret_cast<const uint8_t*>(pictures.data()) +
                                                                pictureBytes * i,
                                                   176 * 3, static_cast<TimeValue64>(i) * 100, 100),
                  noErr);
    // Pictures the session still holds are delivered through the callback here, so this comes
    // before the release, while media and description are alive, and before the index is written.
    ASSERT_EQ(ICMCompressionSessionCompleteFrames(session), noErr);
    ICMCompressionSessionRelease(session);

    const bnx::CExtAudioInfo none = Audio("\0\0\0\0");
    const bnx::CExtVideoInfo video = Video("mp4v");
    bnx::QuickTimeExport3g e;
    ASSERT_TRUE(e.Configure(QTFourCC("3gpp"), &none, &video));
    const fs::path target = m_root / "out.3gp";
    // Not yet finished: nothing to export.
    EXPECT_EQ(bnx::RunQuickTimeExport(e, movie, target.string(), nullptr), -2);
    EXPECT_FALSE(fs::exists(target));
    // Writing the index is the one thing that changes between the refused export and the
    // successful one; movie, exporter and target are the same.
    ASSERT_EQ(AddMovieResource(movie), noErr);
    ASSERT_EQ(bnx::RunQuickTimeExport(e, movie, target.string(), nullptr), 0);
    DisposeMovie(movie);

    const nlohmann::json probe = Probe(target);
    ASSERT_TRUE(probe.contains("streams"));
    ASSERT_EQ(probe["streams"].size(), 1u);
    EXPECT_EQ(probe["streams"][0]["codec_name"], "mpeg4");
    EXPECT_EQ(probe["streams"][0]["nb_frames"], "25");
    EXPECT_EQ(probe["format"]["tags"].value("major_brand", ""), "3gp4");
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 1.0, 0.05);
}

TEST_F(MovieExportTest, AmrSoundIsExportedAsItIs)
{
    // 2 s of AMR narrowband frames (12.2 kbit/s, silent payload) beside mpeg4 pictures in a 3GPP
    // movie: ffmpeg here has no AMR encoder, so the frames are made by hand.
    std::string amr = "#!AMR\n";
    // An AMR frame covers 20 ms, so 100 of them make the two seconds that match the pictures.
    for (int i = 0; i < 100; ++i) {
        // The header byte carries the 12.2 kbit/s mode. The 244 speech bits of that mode fill 30.5
        // bytes, padded to 31, so a frame takes 32 bytes with its header.
        amr += '\x3C';
        amr += std::string(31, '\0');
    }
    zorvan::test::WriteFile(m_root / "in.amr", amr);
    const fs::path source = m_root / "source.3gp";
    // The sound is the first input, but ffmpeg's default stream choice puts video first in the
    // output, hence the sound is looked up as stream 1 below.
    const auto made = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-i", (m_root / "in.amr").string(), "-f",
                                         "lavfi", "-i", "testsrc=size=176x144:rate=25:duration=2", "-c:a", "copy",
                                         "-c:v", "mpeg4", "-shortest", source.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    Movie movie = OpenMovie(source);
    ASSERT_NE(movie, nullptr);

    const bnx::CExtAudioInfo samr = Audio("samr");
    const bnx::CExtVideoInfo video = Video("mp4v");
    bnx::QuickTimeExport3g threeGpp2;
    ASSERT_TRUE(threeGpp2.Configure(QTFourCC("3gp2"), &samr, &video));
    bnx::QuickTimeExport3gpp2EzMovie ez;
    ASSERT_TRUE(ez.Configure(QTFourCC("kddi"), &samr, &video));
    struct Case {
        bnx::QuickTimeExport* exporter;
        const char* name;
        const char* brand;
    };
    // Two exporters of different classes run over the same open movie in turn; the first export
    // must leave the movie usable for the second.
    for (const Case& c : {Case{&threeGpp2, "amr.3g2", "3g2a"}, Case{&ez, "ez.3g2", "kddi"}}) {
        SCOPED_TRACE(c.name);
        const fs::path target = m_root / c.name;
        ASSERT_EQ(bnx::RunQuickTimeExport(*c.exporter, movie, target.string(), nullptr), 0);
        const nlohmann::json probe = Probe(target);
        ASSERT_TRUE(probe.contains("streams"));
        ASSERT_EQ(probe["streams"].size(), 2u);
        EXPECT_EQ(probe["format"]["tags"].value("major_brand", ""), c.brand);
        EXPECT_EQ(probe["streams"][1]["codec_name"], "amr_nb");
        EXPECT_EQ(probe["streams"][1]["sample_rate"], "8000");
        EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 2.0, 0.05);
        const auto decoded = zorvan::test::Run({"ffmpeg", "-v", "error", "-i", target.string(), "-f", "null", "-"});
        EXPECT_EQ(decoded.exitCode, 0);
        EXPECT_EQ(decoded.err, "");
    }
    DisposeMovie(movie);
}

} // namespace

namespace {

// A composed movie: the tracks of two files in one movie, one stretched to the other's length,
// exported with every picture and each track ending where it should; calls outside whole
// selections of file movies and whole tracks of composed ones are refused.
TEST_F(MovieExportTest, AComposedMovieJoinsTwoFilesAndStretchesATrack)
{
    const fs::path pictures = m_root / "pictures.mp4", sound = m_root / "sound.mov";
    // The lengths differ on purpose, 2 s of pictures against 3 s of sound, so that there is
    // something to stretch.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-c:v",
              "mpeg4", pictures.string()},
             {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=3", "-c:a", "aac",
              sound.string()}}) {
        const auto made = zorvan::test::Run(argv);
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    Movie video = OpenMovie(pictures);
    Movie audio = OpenMovie(sound);
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    // This movie has no file behind it, in contrast to the two opened above, and so it can take
    // the selections of others.
    Movie joined = NewMovie(0);
    ASSERT_NE(joined, nullptr);

    // A selection that is not the whole movie, and a file movie as the target.
    ASSERT_EQ(SetMovieSelection(video, 0, GetMovieDuration(video) / 2), noErr);
    EXPECT_EQ(AddMovieSelection(joined, video), paramErr);
    EXPECT_EQ(AddMovieSelection(audio, video), paramErr);
    // The whole movie has to be selected again, since the half chosen above would still be
    // refused.
    ASSERT_EQ(SetMovieSelection(video, 0, GetMovieDuration(video)), noErr);
    ASSERT_EQ(SetMovieSelection(audio, 0, GetMovieDuration(audio)), noErr);
    ASSERT_EQ(AddMovieSelection(joined, video), noErr);
    // The order of the two additions sets the track order: pictures become track 1 and sound track
    // 2, and the indexes below count from 1.
    ASSERT_EQ(AddMovieSelection(joined, audio), noErr);
    // The composed movie reads the files itself.
    DisposeMovie(video);
    DisposeMovie(audio);
    ASSERT_EQ(GetMovieTrackCount(joined), 2);
    Track first = GetMovieIndTrack(joined, 1), second = GetMovieIndTrack(joined, 2);
    const TimeScale scale = GetMovieTimeScale(joined);
    const TimeValue64 a = GetTrackDuration(first), b = GetTrackDuration(second);
    EXPECT_NEAR(static_cast<double>(a) / scale, 2.0, 0.001);
    EXPECT_NEAR(static_cast<double>(b) / scale, 3.0, 0.001);   // the edit list's, without AAC's priming

    // Each row spoils one argument and keeps the others valid, so a refusal can be traced to that
    // argument. A refused call must also leave the track alone, as the valid call afterwards still
    // gives its length as a.
    const struct {
        const char* what;
        Track track;
        TimeValue64 start, from, to;
    } refused[] = {
        {"not from the start", first, 1, a, b},
        {"not the track's length", first, 0, a + 1, b},
        {"to nothing", first, 0, a, 0},
        {"from nothing", first, 0, 0, b},
        {"no track", nullptr, 0, a, b},
    };
    for (const auto& r : refused)
        EXPECT_EQ(ScaleTrackSegment(r.track, r.start, r.from, r.to), paramErr) << r.what;
    // Stretches 2 s to 3 s, a factor of 1.5: a picture of 40 ms then lasts 60 ms, and 50 of them
    // fill the three seconds. The movie's duration follows its longest track.
    ASSERT_EQ(ScaleTrackSegment(first, 0, a, b), noErr);
    EXPECT_EQ(GetTrackDuration(first), b);
    EXPECT_EQ(GetMovieDuration(joined), b);

    const bnx::CExtAudioInfo aac = Audio("mp4a");
    const bnx::CExtVideoInfo mp4v = Video("mp4v");
    std::unique_ptr<bnx::QuickTimeExport> e(bnx::CreateQuickTimeExport(QTFourCC("mpg4"), &aac, &mp4v));
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->Configure(QTFourCC("mpg4"), &aac, &mp4v));
    const fs::path target = m_root / "joined.mp4";
    ASSERT_EQ(bnx::RunQuickTimeExport(*e, joined, target.string(), nullptr), 0);
    DisposeMovie(joined);

    // With -count_frames ffprobe reads the stream through and reports nb_read_frames, so the
    // number comes from pictures really present and not from a header.
    const auto probe = zorvan::test::Run({"ffprobe", "-v", "error", "-count_frames", "-of", "json", "-show_entries",
                                          "stream=codec_type,duration,nb_read_frames", target.string()});
    ASSERT_EQ(probe.exitCode, 0) << probe.err;
    const nlohmann::json streams = nlohmann::json::parse(probe.out)["streams"];
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].value("codec_type", ""), "video");
    // Stretching alters the times of the pictures, not their number, so all 50 must still be
    // there.
    EXPECT_EQ(streams[0].value("nb_read_frames", ""), "50");
    EXPECT_NEAR(std::stod(streams[0].value("duration", "0")), 3.0, 0.002);
    EXPECT_EQ(streams[1].value("codec_type", ""), "audio");
    EXPECT_NEAR(std::stod(streams[1].value("duration", "0")), 3.0, 0.002);
}

} // namespace
