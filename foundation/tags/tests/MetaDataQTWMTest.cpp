// The QuickTime and Windows Media readers: item decoding, files made by ffmpeg against what ffprobe
// reports, and files that are not movies.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "foundation/tags/MetaDataQT.h"
#include "foundation/tags/MetaDataWM.h"
#include "platform/tags/MovieMetadata.h"
#include "platform/tags/tests/TagFixtures.h"
#include "tests/support/TestSupport.h"

using namespace zorvan::test;
using namespace zorvan::test::tags;
using platform::tags::FourCC;

namespace {

// ï and Ω each take two bytes in UTF-8, so a reader that took each byte for a character would not
// agree with ffprobe.
const std::string kTitle = "T\xC3\xAFtle \xCE\xA9"; // "Tïtle Ω"

// Tag options follow the inputs and codecs, and MakeFixtures adds the output path last, because
// ffmpeg applies options to the file named after them.
std::vector<std::string> Args(std::vector<std::string> head,
                              const std::vector<std::pair<std::string, std::string>>& tags)
{
    return Join(std::move(head), MetadataArgs(tags));
}

const std::vector<std::string> kTone = {"-f", "lavfi", "-i", "sine=frequency=440:duration=3"};
const std::vector<std::string> kVideo = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=3",
                                         "-f", "lavfi", "-i", "sine=frequency=440:duration=3"};

// A record entry and the ffprobe tag it must equal ("" for a literal expectation in `value`).
struct Check {
    // A pointer to member, so a table row can name a field before any reader exists; ExpectChecks
    // applies it to the record it is given.
    std::string CMetaData::*entry;
    const char* probeTag;
    // Null means the whole tag is compared. It must be set when probeTag is empty, because
    // Expected then builds its result from it alone.
    const char* value = nullptr; // literal, or the part of a "n/m" tag: "n" or "m"
};

struct Fixture {
    const char* name;
    std::vector<std::string> args;
    std::vector<Check> checks;
};

const std::vector<std::pair<std::string, std::string>> kMovieTags = {
    {"title", kTitle},      {"artist", "Artist"},     {"album", "Album"},     {"genre", "Rock"},
    {"composer", "Composer"}, {"comment", "Comment"}, {"copyright", "Copy"},  {"date", "2004"},
    {"track", "5/12"},      {"disc", "1/2"},          {"grouping", "Group"},  {"lyrics", "La la"},
    {"compilation", "1"}};

// The encoder tag is not among kMovieTags: ffmpeg writes it by itself, so ffprobe supplies the
// expected text. Compilation needs a literal, since the file is given "1" while the record holds
// the word TRUE.
const std::vector<Check> kMovieChecks = {
    {&CMetaData::title, "title"},         {&CMetaData::artist, "artist"},
    {&CMetaData::album, "album"},         {&CMetaData::genre, "genre"},
    {&CMetaData::composer, "composer"},   {&CMetaData::comment, "comment"},
    {&CMetaData::year, "date"},
    {&CMetaData::track, "track", "n"},    {&CMetaData::trackCount, "track", "m"},
    {&CMetaData::disc, "disc", "n"},      {&CMetaData::discCount, "disc", "m"},
    {&CMetaData::grouping, "grouping"},   {&CMetaData::lyrics, "lyrics"},
    {&CMetaData::encodedBy, "encoder"},   {&CMetaData::compilation, "", "TRUE"}};

const std::vector<std::pair<std::string, std::string>> kWmTags = {
    {"title", kTitle},  {"artist", "Artist"},     {"copyright", "Copy"},       {"comment", "Described"},
    {"rating", "4"},    {"WM/AlbumTitle", "Album"}, {"WM/Genre", "Rock"},      {"WM/GenreID", "17"},
    {"WM/Composer", "Composer"}, {"WM/Year", "2004"}, {"WM/Track", "5"},       {"WM/OriginalArtist", "Orig"},
    {"WM/EncodedBy", "Enc"}, {"WM/Category", "Cat"}, {"WM/UserWebURL", "http://example.org/"},
    {"WM/BeatsPerMinute", "120"}};

// Keys on the right are the names in the probe output, which differ from those written: WM/Year is
// looked up as WM_Year, WM/AlbumTitle as album and WM/EncodedBy as encoded_by. The comment tag is
// expected in description, not in comment.
const std::vector<Check> kWmChecks = {
    {&CMetaData::title, "title"},               {&CMetaData::artist, "artist"},
    {&CMetaData::album, "album"},               {&CMetaData::genre, "genre"},
    {&CMetaData::genreId, "WM_GenreID"},        {&CMetaData::composer, "composer"},
    {&CMetaData::copyright, "copyright"},       {&CMetaData::year, "WM_Year"},
    {&CMetaData::track, "WM_Track"},            {&CMetaData::originalArtist, "WM_OriginalArtist"},
    {&CMetaData::encodedBy, "encoded_by"},      {&CMetaData::description, "comment"},
    {&CMetaData::rating, "rating"},             {&CMetaData::category, "WM_Category"},
    {&CMetaData::url, "WM_UserWebURL"},         {&CMetaData::beatsPerMinute, "WM_BeatsPerMinute"}};

std::vector<Fixture> QtFixtures()
{
    // The extension picks ffmpeg's container, except for v.m4v, where the second -f sets it to mp4
    // outright.
    return {
        {"a.m4a", Args(Join(kTone, {"-c:a", "aac"}), kMovieTags), kMovieChecks},
        {"v.m4v", Args(Join(kVideo, {"-c:v", "mpeg4", "-c:a", "aac", "-f", "mp4"}), kMovieTags), kMovieChecks},
        // A classic QuickTime movie keeps © user-data texts rather than iTunes items.
        {"v.mov", Args(Join(kVideo, {"-c:v", "mpeg4", "-c:a", "aac"}), kMovieTags),
         {{&CMetaData::title, "title"}, {&CMetaData::artist, "artist"}, {&CMetaData::album, "album"},
          {&CMetaData::genre, "genre"}, {&CMetaData::comment, "comment"}, {&CMetaData::year, "date"},
          {&CMetaData::copyright, "copyright"}}}, // ©cpy; iTunes items keep it under "cprt"
    };
}

std::vector<Fixture> WmFixtures()
{
    return {
        {"a.wma", Args(Join(kTone, {"-c:a", "wmav2"}), kWmTags), kWmChecks},
        {"v.wmv", Args(Join(kVideo, {"-c:v", "wmv2", "-c:a", "wmav2"}), kWmTags), kWmChecks},
    };
}

// ffprobe's value for a check: the whole tag, one side of "n/m", or the literal.
std::string Expected(const Probe& probe, const Check& check)
{
    if (!*check.probeTag)
        return check.value;
    const std::string tag = Get(probe, std::string("format.tags.") + check.probeTag);
    if (!check.value)
        return tag;
    // With "5/12", "n" gives 5 and "m" gives 12. A tag without a slash is all number: "n" returns
    // it whole, because substr accepts npos as a length, and "m" returns an empty text.
    const size_t slash = tag.find('/');
    return std::string(check.value) == "n" ? tag.substr(0, slash)
                                           : slash == std::string::npos ? "" : tag.substr(slash + 1);
}

void ExpectChecks(const CMetaData& record, const Probe& probe, const std::vector<Check>& checks)
{
    for (const Check& check : checks) {
        const std::string expected = Expected(probe, check);
        // An empty expectation fails by itself. Otherwise a tag that ffmpeg dropped and a field
        // that the reader left empty would agree, and the check would prove nothing.
        EXPECT_FALSE(expected.empty()) << "ffprobe shows no " << check.probeTag;
        EXPECT_EQ(record.*check.entry, expected) << check.probeTag;
    }
}

class MovieFiles : public FixtureSuite<MovieFiles> {
public:
    // Returns the first error text, or an empty string when every file was made; after a failure
    // the remaining files are skipped so that the first message survives.
    static std::string MakeFixtures(const std::filesystem::path& dir)
    {
        std::string error;
        for (const auto& list : {QtFixtures(), WmFixtures()}) {
            for (const Fixture& f : list) {
                if (error.empty())
                    error = Ffmpeg(Join(f.args, {(dir / f.name).string()}));
            }
        }
        return error;
    }
};

} // namespace

TEST(MetaDataQT, StoresItemsByKey)
{
    using Bytes = std::vector<uint8_t>;
    struct Case {
        const char* what;
        uint32_t key;
        Bytes value;
        std::string CMetaData::*entry;
        std::string expected;
    };
    const std::string longTitle(300, 'x');
    // 258 one-byte letters put the two bytes of Ω at positions 259 and 260. A plain cut at 259
    // would keep only the first of them, so the expected text stops at 258.
    const std::string cutInCharacter = std::string(258, 'y') + "\xCE\xA9"; // Ω across byte 259
    // Numbers are big-endian: gnre {0x00, 0x12} is 18, and ids count from 0 where the item counts
    // from 1, hence 17. In trkn and disk the number sits in bytes 2-3 and the count in bytes 4-5.
    // The key literals are split after \xA9 where the next letter is a hex digit (A, a, c),
    // because the escape would otherwise swallow it; "\xA9nam" needs no split.
    const Case cases[] = {
        {"gnre 18 is genre 17", FourCC("gnre"), {0x00, 0x12}, &CMetaData::genreId, "17"},
        {"gnre 18 names Rock", FourCC("gnre"), {0x00, 0x12}, &CMetaData::genre, "Rock"},
        {"gnre 0 names nothing", FourCC("gnre"), {0x00, 0x00}, &CMetaData::genre, ""},
        {"gnre 0 is id -1", FourCC("gnre"), {0x00, 0x00}, &CMetaData::genreId, "-1"},
        {"gnre past the list", FourCC("gnre"), {0x01, 0x00}, &CMetaData::genre, ""},
        {"trkn number", FourCC("trkn"), {0, 0, 0, 5, 0, 12, 0, 0}, &CMetaData::track, "5"},
        {"trkn count", FourCC("trkn"), {0, 0, 0, 5, 0, 12, 0, 0}, &CMetaData::trackCount, "12"},
        {"short trkn reads zeros", FourCC("trkn"), {0, 0}, &CMetaData::trackCount, "0"},
        {"disk number", FourCC("disk"), {0, 0, 0, 1, 0, 2, 0, 0}, &CMetaData::disc, "1"},
        {"disk count", FourCC("disk"), {0, 0, 0, 1, 0, 2, 0, 0}, &CMetaData::discCount, "2"},
        {"tmpo", FourCC("tmpo"), {0x00, 0x78}, &CMetaData::beatsPerMinute, "120"},
        {"cpil 1", FourCC("cpil"), {1}, &CMetaData::compilation, "TRUE"},
        {"cpil 0", FourCC("cpil"), {0}, &CMetaData::compilation, "FALSE"},
        {"cpil 2 leaves it", FourCC("cpil"), {2}, &CMetaData::compilation, ""},
        {"text", FourCC("\xA9nam"), {'H', 'i'}, &CMetaData::title, "Hi"},
        {"text to its zero", FourCC("\xA9" "ART"), {'A', 0, 'B'}, &CMetaData::artist, "A"},
        {"text cut at 259 bytes", FourCC("\xA9" "alb"), Bytes(longTitle.begin(), longTitle.end()),
         &CMetaData::album, longTitle.substr(0, 259)},
        {"no half character at the cut", FourCC("\xA9" "cmt"),
         Bytes(cutInCharacter.begin(), cutInCharacter.end()), &CMetaData::comment, std::string(258, 'y')},
        {"unknown key ignored", FourCC("\xA9xyz"), {'Z'}, &CMetaData::title, ""},
    };
    for (const Case& c : cases) {
        // A new reader for each case, so an expected empty field cannot be hidden by a value
        // stored earlier.
        CMetaDataQT reader;
        reader.StoreItem(c.key, c.value);
        EXPECT_EQ(reader.*c.entry, c.expected) << c.what;
    }
}

TEST_F(MovieFiles, QuickTimeFieldsAgreeWithFfprobe)
{
    for (const Fixture& f : QtFixtures()) {
        SCOPED_TRACE(f.name);
        CMetaDataQT reader;
        ASSERT_EQ(reader.ReadMetaData(File(f.name).string()), platform::com::S_OK);
        ExpectChecks(reader, ProbeFile(File(f.name)), f.checks);
        // This reader gives no duration: the fixtures are three seconds long, yet the field stays
        // 0 and the unit is None.
        EXPECT_EQ(reader.duration, 0);
        EXPECT_EQ(reader.GetDurationUnit(), CMetaData::DurationUnit::None);
    }
}

// Durations must match exactly, so the seconds are rounded to whole microseconds before scaling:
// 3.123456 s becomes 3123456, then 31234560 units. Plain truncation could lose a microsecond, or
// ten units, when the floating-point product lands just below a whole number.
TEST_F(MovieFiles, WindowsMediaFieldsAgreeWithFfprobe)
{
    for (const Fixture& f : WmFixtures()) {
        SCOPED_TRACE(f.name);
        const Probe probe = ProbeFile(File(f.name));
        CMetaDataWM reader;
        ASSERT_EQ(reader.ReadMetaData(File(f.name).string()), platform::com::S_OK);
        ExpectChecks(reader, probe, f.checks);
        // 100-ns units; ffprobe prints microseconds.
        EXPECT_EQ(reader.duration, std::llround(Seconds(probe) * 1e6) * 10);
        EXPECT_EQ(reader.GetDurationUnit(), CMetaData::DurationUnit::HundredNanoseconds);
        EXPECT_EQ(std::to_string(reader.fileSize), Get(probe, "format.size"));
        int64_t streams = 0;
        // The record's bit rate is the sum over the streams. Two indexes cover both fixtures: the
        // video has two streams, while a.wma has one and adds 0 for the second. "N/A" must be
        // filtered out first because std::stoll throws on it.
        for (int i = 0; i < 2; ++i) {
            const std::string rate = Get(probe, "streams.stream." + std::to_string(i) + ".bit_rate");
            streams += rate.empty() || rate == "N/A" ? 0 : std::stoll(rate);
        }
        EXPECT_EQ(reader.bitRate, streams);
    }
}

// Covers empty, foreign and truncated content. The QuickTime reader answers E_UNEXPECTED for all
// of these and for a missing file alike, while the Windows Media reader tells a bad format from a
// file that is not there.
TEST_F(MovieFiles, FilesThatAreNoMoviesFail)
{
    const std::string m4a = ReadFile(File("a.m4a"));
    const std::string wma = ReadFile(File("a.wma"));
    const std::vector<std::pair<const char*, std::string>> files = {
        {"empty.m4a", ""},          {"text.m4a", "not a movie\n"},
        {"cut.m4a", m4a.substr(0, 40)}, {"garbage.mov", std::string(1000, '\x07')},
        {"empty.wma", ""},          {"garbage.wma", std::string(1000, '\x07')},
        {"cut.wma", wma.substr(0, 16)},
    };
    // These names differ from the fixtures', so the good files stay intact for the other tests.
    // The missing.* names are deliberately not written.
    for (const auto& [name, bytes] : files)
        WriteFile(File(name), bytes);

    for (const char* name : {"empty.m4a", "text.m4a", "cut.m4a", "garbage.mov", "missing.m4v"}) {
        CMetaDataQT reader;
        EXPECT_EQ(reader.ReadMetaData(File(name).string()), platform::com::E_UNEXPECTED) << name;
        // The joined text is empty only when both fields are, so one comparison shows that nothing
        // was stored before the failure.
        EXPECT_EQ(reader.title + reader.track, "") << name;
    }
    for (const char* name : {"empty.wma", "garbage.wma", "cut.wma"}) {
        CMetaDataWM reader;
        EXPECT_EQ(reader.ReadMetaData(File(name).string()), platform::tags::NS_E_INVALID_INPUT_FORMAT) << name;
        EXPECT_EQ(reader.title + reader.track, "") << name;
        EXPECT_EQ(reader.duration, 0) << name;
    }
    CMetaDataWM reader;
    EXPECT_EQ(reader.ReadMetaData(File("missing.wma").string()), platform::tags::kWmFileNotFound);

    // A movie name holds at most 255 bytes of path.
    std::filesystem::path deep = File(std::string(120, 'd')) / std::string(120, 'e');
    // Two folder names of 120 characters each stay within the usual 255-byte limit for a single
    // name, while the whole path exceeds it. They and the file name add 248 bytes with their
    // separators, so the total also depends on the fixture folder; the ASSERT_GT below confirms
    // it.
    std::filesystem::create_directories(deep);
    // A copy of a file that reads well from its short path, so only the length can explain the
    // failure.
    std::filesystem::copy_file(File("a.m4a"), deep / "a.m4a");
    ASSERT_GT((deep / "a.m4a").string().size(), 255u);
    CMetaDataQT longPath;
    EXPECT_EQ(longPath.ReadMetaData((deep / "a.m4a").string()), platform::com::E_UNEXPECTED);
}
