// The service's tag library stand-in: every format it reads, against what ffprobe reports about
// the same files, and damaged files that must give no record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <memory>

#include "platform/tags/StreamFacts.h"
#include "platform/tags/Tagwell.h"
#include "platform/tags/tests/TagFixtures.h"
#include "tests/support/TestSupport.h"

using namespace zorvan::test;
using namespace zorvan::test::tags;

namespace {

const std::string kTitle = "T\xC3\xAFtle \xCE\xA9"; // "Tïtle Ω": non-Latin-1 text on purpose

// Input arguments only; each fixture adds its encoder, its tags and finally the file name.
const std::vector<std::string> kTone = {"-f", "lavfi", "-i", "sine=frequency=440:duration=3"};
// Two inputs, picture and sound. Without a -map, ffmpeg takes one video and one audio stream from
// them.
const std::vector<std::string> kVideo = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=3",
                                         "-f", "lavfi", "-i", "sine=frequency=440:duration=3"};
// The track is given with its total on purpose: the record holds a number, so 5/12 has to come out
// as 5. The comment is written to the files but is in no fixture's list of compared fields.
const std::vector<std::pair<std::string, std::string>> kCommonTags = {
    {"title", kTitle}, {"artist", "Artist"}, {"album", "Album"}, {"genre", "Rock"},
    {"composer", "Composer"}, {"comment", "Comment"}, {"date", "2004"}, {"track", "5/12"}};

// The tone with cover.png as its attached picture.
std::vector<std::string> WithCover(const std::filesystem::path& dir)
{
    // Input 0 is the tone and input 1 the picture, so both need a -map. The picture is copied, not
    // encoded again, which lets the test compare the embedded bytes with cover.png itself. That
    // file must exist before these arguments are used.
    return Join(kTone, {"-i", (dir / "cover.png").string(), "-map", "0:a", "-map", "1:v", "-c:v",
                        "copy", "-disposition:v", "attached_pic"});
}

// The sizes are compared first because std::equal reads as many characters of b as a has.
bool EqualsNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(),
                         [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// A file made by ffmpeg and the record fields ffprobe must agree on.
struct Fixture {
    // The extension also tells ffmpeg which container to write, unless the arguments name one with
    // -f.
    const char* name;
    // A function rather than a finished list, because the folder holding cover.png is known only
    // when the fixtures are made.
    std::function<std::vector<std::string>(const std::filesystem::path& dir)> args;
    // Names as ffprobe prints them, so the WMA year is WM_Year; RecordField and ProbeField must
    // both know each one.
    std::vector<const char*> tagFields; // fields whose ffprobe tag must exist and match
    bool picture;                       // carries cover.png as its picture
};

// Both the making of the files and the tests walk this list, so a format added here is created and
// checked without further changes, provided its fields are known to RecordField.
std::vector<Fixture> Fixtures()
{
    const std::vector<const char*> all = {"title", "artist", "album", "genre", "composer", "date", "track"};
    // Lists are shorter where fewer fields are compared, and v.mpg has none: for it only the
    // stream facts count. v24.mp3 names no tag version, as ffmpeg writes ID3v2.4 by default.
    return {
        {"v23.mp3", [](auto dir) { return Join(Join(WithCover(dir), {"-c:a", "libmp3lame", "-id3v2_version", "3"}), MetadataArgs(kCommonTags)); },
         all, true},
        {"v24.mp3", [](auto) { return Join(Join(kTone, {"-c:a", "libmp3lame"}), MetadataArgs(kCommonTags)); },
         all, false},
        {"a.wma", [](auto) { return Join(Join(kTone, {"-c:a", "wmav2"}), MetadataArgs({{"title", kTitle}, {"artist", "Artist"}, {"album", "Album"}, {"genre", "Rock"}, {"composer", "Composer"}, {"WM/Year", "2004"}, {"track", "5"}})); },
         {"title", "artist", "album", "genre", "composer", "WM_Year", "track"}, false},
        {"a.m4a", [](auto dir) { return Join(Join(WithCover(dir), {"-c:a", "aac"}), MetadataArgs(kCommonTags)); },
         all, true},
        {"v.mp4", [](auto) { return Join(Join(kVideo, {"-c:v", "mpeg4", "-c:a", "aac"}), MetadataArgs(kCommonTags)); },
         all, false},
        {"v.mov", [](auto) { return Join(Join(kVideo, {"-c:v", "mpeg4", "-c:a", "aac"}), MetadataArgs(kCommonTags)); },
         {"title", "artist", "album", "genre", "date"}, false},
        {"a.flac", [](auto dir) { return Join(Join(WithCover(dir), {"-c:a", "flac"}), MetadataArgs(kCommonTags)); },
         {"title", "artist", "album", "genre", "composer", "date"}, true},
        {"a.ogg", [](auto) { return Join(Join(kTone, {"-c:a", "libvorbis"}), MetadataArgs(kCommonTags)); },
         {"title", "artist", "album", "genre", "composer", "date"}, false},
        {"a.wav", [](auto) { return Join(Join(kTone, {"-c:a", "pcm_s16le"}), MetadataArgs({{"title", kTitle}, {"artist", "Artist"}, {"album", "Album"}, {"genre", "Rock"}, {"date", "2004"}})); },
         {"title", "artist", "album", "genre", "date"}, false},
        {"v.wmv", [](auto) { return Join(Join(kVideo, {"-c:v", "wmv2", "-c:a", "wmav2"}), MetadataArgs({{"title", kTitle}, {"artist", "Artist"}})); },
         {"title", "artist"}, false},
        {"v.mpg", [](auto) { return Join(kVideo, {"-c:v", "mpeg1video", "-c:a", "mp2", "-f", "mpeg"}); },
         {}, false},
    };
}

// Gives a record field as text, to be set against ProbeField's text for the same name; the track
// number becomes plain decimal for that reason.
std::string RecordField(const tagwell::CMetaData& r, const std::string& field)
{
    if (field == "title") return r.title;
    if (field == "artist") return r.artist;
    if (field == "album") return r.album;
    if (field == "genre") return r.genre;
    if (field == "composer") return r.composer;
    if (field == "date" || field == "WM_Year") return r.year;
    if (field == "track") return std::to_string(r.track);
    // A name not handled above gives a text that should match nothing, so a slip in a fixture's
    // list fails the test instead of passing unnoticed.
    return "?";
}

// ffprobe's text for a field, as the record holds it: years and track numbers as numbers.
std::string ProbeField(const Probe& probe, const std::string& field)
{
    // Ogg keeps its comments with the stream, in upper case.
    std::string value;
    // The container's tags are searched before those of the first stream, and the first text that
    // is not empty stays.
    for (const std::string where : {"format.tags.", "streams.stream.0.tags."}) {
        for (const auto& [key, text] : probe) {
            // All keys are walked because a map lookup minds the case: streams.stream.0.tags.TITLE
            // has to answer for title.
            if (value.empty() && EqualsNoCase(key, where + field))
                value = text;
        }
    }
    // A full date such as 2004-05-01 is cut to 2004. A missing tag stays empty, which the test
    // reports.
    if (field == "date" || field == "WM_Year")
        return value.substr(0, 4);
    // atoi stops at the slash, so 5/12 gives 5. A missing track gives 0, which is why the test
    // refuses "0" as well as an empty text.
    if (field == "track")
        return std::to_string(std::atoi(value.c_str()));
    return value;
}

// What the record should say of the streams. Zeros and an empty codec stand for a missing stream,
// as they do in the record.
struct StreamExpectation {
    int64_t bitRate = 0, sampleRate = 0, width = 0, height = 0;
    std::string audioCodec;
};

// Works out from ffprobe's report what the reader should find: the first audio and first video
// stream give the details, while the bit rates of all streams are added up. Two streams of 128000
// and 64000 expect 192000.
StreamExpectation FromProbe(const Probe& probe)
{
    StreamExpectation e;
    bool audio = false, video = false;
    // Streams are numbered without gaps, so the first number without an index ends the list.
    for (int i = 0; !Get(probe, "streams.stream." + std::to_string(i) + ".index").empty(); ++i) {
        const std::string s = "streams.stream." + std::to_string(i) + ".";
        // A cover is listed as a video stream; counted, it would give a sound file a width and
        // height.
        if (Get(probe, s + "disposition.attached_pic") == "1")
            continue;
        const std::string rate = Get(probe, s + "bit_rate");
        // N/A is no number and std::stoll would throw on it.
        if (!rate.empty() && rate != "N/A")
            e.bitRate += std::stoll(rate);
        if (Get(probe, s + "codec_type") == "audio" && !audio) {
            audio = true;
            e.sampleRate = std::stoll(Get(probe, s + "sample_rate"));
            e.audioCodec = Get(probe, s + "codec_name");
        } else if (Get(probe, s + "codec_type") == "video" && !video) {
            video = true;
            e.width = std::stoll(Get(probe, s + "width"));
            e.height = std::stoll(Get(probe, s + "height"));
        }
    }
    // Only when no stream states a rate does the container's overall rate stand in.
    if (e.bitRate == 0 && !Get(probe, "format.bit_rate").empty())
        e.bitRate = std::stoll(Get(probe, "format.bit_rate"));
    return e;
}

class TagwellFiles : public FixtureSuite<TagwellFiles> {
public:
    static std::string MakeFixtures(const std::filesystem::path& dir)
    {
        // The cover comes first, since several fixtures take it as an input.
        std::string error = Ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=32x32", "-frames:v", "1",
                                    (dir / "cover.png").string()});
        for (const Fixture& f : Fixtures()) {
            // After the first failure no more files are made, so the message that reaches the
            // tests is the one that started the trouble.
            if (error.empty())
                error = Ffmpeg(Join(f.args(dir), {(dir / f.name).string()}));
        }
        return error;
    }
};

} // namespace

// Reads every fixture through the manager and compares tags, stream facts and picture with
// ffprobe's account of the same file.
TEST_F(TagwellFiles, RecordAgreesWithFfprobe)
{
    const std::string cover = ReadFile(File("cover.png"));
    // One manager reads all files in turn, so anything left over from the file before would show:
    // v23.mp3 has a picture and v24.mp3, read next, must have none.
    tagwell::CMetaDataManager manager;
    for (const Fixture& f : Fixtures()) {
        SCOPED_TRACE(f.name);
        const Probe probe = ProbeFile(File(f.name));
        ASSERT_FALSE(probe.empty());
        const tagwell::CMetaData* record = manager.ReadMetaData(File(f.name).string());
        // Has to stop the test here, as the record is dereferenced below.
        ASSERT_NE(record, nullptr);
        for (const char* field : f.tagFields) {
            const std::string expected = ProbeField(probe, field);
            // Guards the comparison itself: if ffprobe found no tag either, an empty record would
            // agree with it and prove nothing.
            EXPECT_FALSE(expected.empty() || expected == "0") << "ffprobe has no " << field;
            EXPECT_EQ(RecordField(*record, field), expected) << field;
        }
        const StreamExpectation stream = FromProbe(probe);
        // The record drops the fraction, so a file of 3.02 seconds counts as 3.
        EXPECT_EQ(record->durationSeconds, static_cast<int64_t>(std::floor(Seconds(probe))));
        EXPECT_EQ(record->bitRate, stream.bitRate);
        EXPECT_EQ(record->sampleRate, stream.sampleRate);
        EXPECT_EQ(record->audioCodec, stream.audioCodec);
        EXPECT_EQ(record->width, stream.width);
        EXPECT_EQ(record->height, stream.height);
        // Compared as a plain true or false, so a mismatch prints the picture's size and not its
        // bytes.
        if (f.picture)
            EXPECT_TRUE(std::string(record->picture.begin(), record->picture.end()) == cover)
                << "picture of " << record->picture.size() << " bytes";
        else
            EXPECT_TRUE(record->picture.empty());
    }
}

// The stream facts come from the container's header where it states them all and from the
// first packets otherwise, through the demuxer the name and first bytes point at or through a probe
// of every demuxer: whichever way, the same as ffprobe, and the same under a misleading name.
TEST_F(TagwellFiles, StreamFactsAgreeWithFfprobeUnderAnyName)
{
    for (const Fixture& f : Fixtures()) {
        SCOPED_TRACE(f.name);
        const Probe probe = ProbeFile(File(f.name));
        const auto facts = platform::tags::ProbeStreamFacts(File(f.name));
        ASSERT_TRUE(facts.has_value());
        const StreamExpectation stream = FromProbe(probe);
        // Rounded, not cut: the decimal text read into a double may land just below the whole
        // microsecond, and cutting would lose one.
        EXPECT_EQ(facts->durationMicroseconds, std::llround(Seconds(probe) * 1e6));
        // The file's own rate is checked against the container's here, not against the sum over
        // the streams that the record is held to.
        EXPECT_EQ(facts->fileBitRate, std::stoll(Get(probe, "format.bit_rate")));
        EXPECT_EQ(facts->sampleRate, stream.sampleRate);
        EXPECT_EQ(facts->audioCodec, stream.audioCodec);
        EXPECT_EQ(facts->width, stream.width);
        EXPECT_EQ(facts->height, stream.height);

        const std::string bytes = ReadFile(File(f.name));
        // The bytes stay the same and only the name changes: for most fixtures .mp3 or .m4a names
        // the wrong format, and .bin names none.
        for (const char* extension : {".mp3", ".m4a", ".bin"}) {
            const std::filesystem::path renamed = File(std::string("renamed-") + f.name + extension);
            WriteFile(renamed, bytes);
            const auto again = platform::tags::ProbeStreamFacts(renamed);
            ASSERT_TRUE(again.has_value()) << extension;
            // Measured against the first answer rather than ffprobe's, which also covers fields
            // not compared above, such as the audio bit rate and the MPEG audio mark.
            EXPECT_EQ(again->durationMicroseconds, facts->durationMicroseconds) << extension;
            EXPECT_EQ(again->fileBitRate, facts->fileBitRate) << extension;
            EXPECT_EQ(again->streamBitRate, facts->streamBitRate) << extension;
            EXPECT_EQ(again->audioBitRate, facts->audioBitRate) << extension;
            EXPECT_EQ(again->sampleRate, facts->sampleRate) << extension;
            EXPECT_EQ(again->audioCodec, facts->audioCodec) << extension;
            EXPECT_EQ(again->mpegAudio, facts->mpegAudio) << extension;
            EXPECT_EQ(again->width, facts->width) << extension;
            EXPECT_EQ(again->height, facts->height) << extension;
        }
    }
}

// Damaged, foreign and missing files must all give null rather than a partly filled record.
TEST_F(TagwellFiles, UnreadableFilesGiveNoRecord)
{
    const std::string mp3 = ReadFile(File("v23.mp3"));
    // The second half of a good MP3, put behind bad tags: there is sound data in the file, yet the
    // tag in front has to be enough to refuse it.
    const std::string audio = mp3.substr(mp3.size() / 2);
    // Damage of several kinds: nothing at all, filler bytes, bad sizes, files cut short and plain
    // text under a media name. In absurd-inflate.mp3 a body of two bytes claims to unpack to
    // nearly 4 GiB.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty.mp3", ""},
        {"garbage.mp3", std::string(4096, '\x5A')},
        {"garbage-header.mp3", std::string("ID3\x03\x00\x00\xFF\xFF\xFF\xFF", 10) + audio},
        {"cut-in-tag.mp3", mp3.substr(0, 300)},
        {"absurd-frame.mp3", Tag(3, "TIT2" + BigEndian32(0x7FFFFFF0) + "\0\0" + TextBody("x")) + audio},
        {"absurd-inflate.mp3", Tag(3, CompressedFrame(3, "TIT2", TextBody("x"), 0xFFFFFFF0)) + audio},
        {"text.m4a", "just some text, not a movie\n"},
        {"cut.m4a", ReadFile(File("a.m4a")).substr(0, 64)},
        {"garbage.wma", std::string(2048, '\x11')},
    };
    tagwell::CMetaDataManager manager;
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        WriteFile(File(name), bytes);
        EXPECT_EQ(manager.ReadMetaData(File(name).string()), nullptr);
    }
    EXPECT_EQ(manager.ReadMetaData(File("missing.mp3").string()), nullptr);
    // A folder exists but is no file, and gives null like a missing one.
    EXPECT_EQ(manager.ReadMetaData(s_dir->path().string()), nullptr);
}

// The UTF-16 overload must reach the same file as the UTF-8 one; the title, with letters beyond
// ASCII, shows that the tags were really read.
TEST_F(TagwellFiles, TakesUtf16Paths)
{
    tagwell::CMetaDataManager manager;
    const std::u16string path = File("v24.mp3").u16string();
    const tagwell::CMetaData* record = manager.ReadMetaData(path);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->title, kTitle);
}
