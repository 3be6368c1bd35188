// The ID3 reader: every kind of tag the MP3 files of today carry, against what ffprobe reports,
// the genre rule, and damaged files.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "foundation/tags/MetaDataMP3.h"
#include "platform/tags/tests/TagFixtures.h"
#include "tests/support/TestSupport.h"

using namespace zorvan::test;
using namespace zorvan::test::tags;

namespace {

// The omega has no ISO-8859-1 code, so the title survives only if writer and reader both handle a
// Unicode encoding.
const std::string kTitle = "H\xC3\xA9llo W\xC3\xB6rld \xCE\xA9"; // "Héllo Wörld Ω"

const std::vector<std::pair<std::string, std::string>> kFfmpegTags = {
    {"title", kTitle},   {"artist", "Artist"},         {"album", "Album"},
    {"genre", "(17)"},   {"composer", "Composer"},     {"copyright", "Copyright"},
    {"comment", "Note"}, {"date", "2004"},             {"track", "5/12"},
    {"TOPE", "Original"}, {"encoded_by", "Encoder"},   {"TBPM", "120"}};

// What to compare: a record entry with an ffprobe tag (which must exist), or with a literal.
struct Check {
    // Points at the record entry under test, so one loop can compare any text entry of the reader.
    std::string CMetaData::*entry;
    const char* probeTag; // format.tags.<probeTag>, or null
    const char* literal;  // when probeTag is null
};

// One row drives both halves of the suite: `make` writes the file under `name` before the tests,
// and `checks` are compared after it is read back.
struct Fixture {
    const char* name;
    std::function<std::string(const std::filesystem::path& file)> make; // "" on success
    std::vector<Check> checks;
};

std::string Tone(const std::filesystem::path& file, std::vector<std::string> extra)
{
    std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-ar",
                                     "44100", "-c:a", "libmp3lame", "-b:a", "128k"};
    // The extra arguments must follow the input and precede the output file, because ffmpeg
    // applies options to the next file named.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(file.string());
    return Ffmpeg(args);
}

// A hand-built tag in front of a tagless MP3.
std::string Crafted(const std::filesystem::path& file, const std::string& tag)
{
    // The untagged tone goes to a file of its own beside the target, because the target is written
    // as the tag's bytes followed by the whole tone.
    const std::filesystem::path plain = file.string() + ".plain.mp3";
    if (std::string error = MakeToneMp3(plain, 3); !error.empty())
        return error;
    WriteFile(file, tag + ReadFile(plain));
    return {};
}

// The flag says where the fixture's comment is stored: true expects it from a COMM frame in
// `comment`, false from a TXXX frame in `userText`. The genre id is compared with a literal, since
// ffprobe reports only the genre's name.
std::vector<Check> FfmpegChecks(bool commentInComm)
{
    return {{&CMetaData::title, "title", nullptr},
            {&CMetaData::artist, "artist", nullptr},
            {&CMetaData::album, "album", nullptr},
            {&CMetaData::genre, "genre", nullptr},      // ffprobe names "(17)" as we do: Rock
            {&CMetaData::genreId, nullptr, "17"},
            {&CMetaData::composer, "composer", nullptr},
            {&CMetaData::copyright, "copyright", nullptr},
            // ffmpeg writes a comment as TXXX "comment" and ffprobe reads it back as the comment
            {commentInComm ? &CMetaData::comment : &CMetaData::userText, "comment", nullptr},
            {&CMetaData::year, "date", nullptr},
            {&CMetaData::track, "track", nullptr},
            {&CMetaData::originalArtist, "TOPE", nullptr},
            {&CMetaData::encodedBy, "encoded_by", nullptr},
            {&CMetaData::beatsPerMinute, "TBPM", nullptr}};
}

// Called once to make the files and again to check them, so the rows must come out the same each
// time. Between them they reach both ways of reading ID3v2 text, through id3lib and through
// TagLib.
std::vector<Fixture> Fixtures()
{
    return {
        {"id3v23.mp3",
         [](auto file) {
             auto args = MetadataArgs(kFfmpegTags);
             // Without this option ffmpeg writes version 2.4, which is what the next fixture
             // relies on.
             args.insert(args.end(), {"-id3v2_version", "3"});
             return Tone(file, args);
         },
         FfmpegChecks(false)},
        {"id3v24.mp3", [](auto file) { return Tone(file, MetadataArgs(kFfmpegTags)); },
         FfmpegChecks(false)},
        // ffmpeg writes ID3v1 only beside an ID3v2 tag; the id3v2 tool writes it alone.
        {"id3v1.mp3",
         [](auto file) {
             // The id3v2 tool edits an existing file in place, so the tone has to be there first.
             if (std::string error = MakeToneMp3(file, 3); !error.empty())
                 return error;
             const CommandResult r = Run({"id3v2", "-1", "-t", "Old Title", "-a", "Old Artist",
                                          "-A", "Old Album", "-y", "1999", "-c", "Old note", "-T",
                                          "7", "-g", "17", file.string()});
             return r.exitCode == 0 ? std::string() : "id3v2 failed: " + r.err;
         },
         {{&CMetaData::title, "title", nullptr},
          {&CMetaData::artist, "artist", nullptr},
          {&CMetaData::album, "album", nullptr},
          {&CMetaData::year, "date", nullptr},
          {&CMetaData::comment, "comment", nullptr},
          {&CMetaData::track, "track", nullptr},
          {&CMetaData::genre, "genre", nullptr},
          {&CMetaData::genreId, nullptr, "17"}}},
        // id3v2 writes a COMM frame (ffmpeg writes TXXX) and takes any TCON text.
        {"id3v2-tool.mp3",
         [](auto file) {
             if (std::string error = MakeToneMp3(file, 3); !error.empty())
                 return error;
             const CommandResult r = Run({"id3v2", "-2", "-t", "Tool Title", "-c", "A comment",
                                          "--TCON", "(RX)", "--TENC", "Tool", file.string()});
             return r.exitCode == 0 ? std::string() : "id3v2 failed: " + r.err;
         },
         {{&CMetaData::title, "title", nullptr},
          {&CMetaData::comment, "comment", nullptr},
          {&CMetaData::encodedBy, "encoded_by", nullptr},
          {&CMetaData::genreId, nullptr, "RX"},
          {&CMetaData::genre, nullptr, "Remix"}}}, // never genre 0, "Blues"
        // Version 2.4 compression: ffmpeg reads it, so ffprobe can vouch for the text.
        {"compressed-v24.mp3",
         [](auto file) {
             // The plain frame sits between two compressed ones, so the album is found only if the
             // reader steps over the packed sizes correctly.
             return Crafted(file, Tag(4, CompressedFrame(4, "TIT2", TextBody(kTitle, 3))
                                             + Frame(4, "TPE1", TextBody("Plain Artist", 0))
                                             + CompressedFrame(4, "TALB", TextBody("Packed Album"))));
         },
         {{&CMetaData::title, "title", nullptr},
          {&CMetaData::artist, "artist", nullptr},
          {&CMetaData::album, "album", nullptr}}},
        // Version 2.3 compression (flag 0x0080): ffmpeg tests the 2.4 bit for it and shows the
        // packed bytes, so the check is against the text written.
        {"compressed-v23.mp3",
         [](auto file) {
             return Crafted(file, Tag(3, CompressedFrame(3, "TIT2", TextBody("Packed Title"))
                                             + Frame(3, "TPE1", TextBody("Plain Artist"))));
         },
         {{&CMetaData::title, nullptr, "Packed Title"},
          {&CMetaData::artist, "artist", nullptr}}},
        // UTF-16 with a big-endian byte-order mark (ffmpeg writes little-endian ones).
        {"utf16be.mp3",
         [](auto file) {
             // The explicit length of 10 is needed because the text contains zero bytes, at which
             // a plain literal would end. After the mark come H (0048), é (00E9), Ω (03A9) and a
             // two-byte terminator.
             const std::string be = std::string("\xFE\xFF\x00H\x00\xE9\x03\xA9\x00\x00", 10);
             // The leading 0x01 is the frame's encoding byte: UTF-16 with a byte-order mark.
             return Crafted(file, Tag(3, Frame(3, "TIT2", std::string(1, '\x01') + be)));
         },
         {{&CMetaData::title, "title", nullptr}, {&CMetaData::title, nullptr, "H\xC3\xA9\xCE\xA9"}}},
    };
}

class MetaDataMP3Files : public FixtureSuite<MetaDataMP3Files> {
public:
    static std::string MakeFixtures(const std::filesystem::path& dir)
    {
        std::string error;
        for (const Fixture& f : Fixtures()) {
            // After the first failure nothing more is made, so the message returned is that of the
            // fixture that broke.
            if (error.empty())
                error = f.make(dir / f.name);
        }
        return error;
    }
};

} // namespace

TEST(MetaDataMP3, GenreFromTcon)
{
    struct Case {
        const char* tcon;
        const char* id;
        const char* name;
    };
    // Edges of the rule: "(17" has no closing parenthesis, so the rest of the text is the id; text
    // after the parenthesis in "(17)Rock" is ignored; "(148)" is past the last name and keeps its
    // id with an empty name; "(-1)" fails the digits test. The 20-digit id exceeds the nine-digit
    // limit, so it never reaches std::stoll, which would throw on it.
    const Case cases[] = {
        {"(17)", "17", "Rock"},   {"(17", "17", "Rock"},       {"Rock", "Rock", "Rock"},
        {"(0)", "0", "Blues"},    {"(147)", "147", "Synthpop"}, {"(148)", "148", ""},
        {"(17)Rock", "17", "Rock"}, {"(RX)", "RX", "Remix"},   {"(CR)", "CR", "Cover"},
        {"(abc)", "abc", ""},     {"()", "", ""},              {"(-1)", "-1", ""},
        {"(99999999999999999999)", "99999999999999999999", ""}, {"", "", ""},
    };
    for (const Case& c : cases) {
        const CMetaDataMP3::Genre genre = CMetaDataMP3::GenreFromTcon(c.tcon);
        EXPECT_EQ(genre.id, c.id) << "TCON " << c.tcon;
        EXPECT_EQ(genre.name, c.name) << "TCON " << c.tcon;
    }
}

TEST_F(MetaDataMP3Files, FieldsAgreeWithFfprobe)
{
    for (const Fixture& f : Fixtures()) {
        SCOPED_TRACE(f.name);
        const Probe probe = ProbeFile(File(f.name));
        // Stops here, since without ffprobe's output there is nothing to compare the record with.
        ASSERT_FALSE(probe.empty());
        CMetaDataMP3 reader;
        ASSERT_EQ(reader.ReadMetaData(File(f.name).string()), platform::com::S_OK);
        EXPECT_EQ(reader.path, File(f.name).string());
        for (const Check& check : f.checks) {
            const std::string expected =
                check.probeTag ? Get(probe, std::string("format.tags.") + check.probeTag) : check.literal;
            // An empty expected text would match an entry the reader failed to fill, so the tag
            // has to be present for the comparison to mean anything.
            if (check.probeTag) {
                EXPECT_FALSE(expected.empty()) << "ffprobe shows no " << check.probeTag;
            }
            EXPECT_EQ(reader.*check.entry, expected) << (check.probeTag ? check.probeTag : "literal");
        }
        // The MPEG stream: bit rate in bits per second, Hz, and whole seconds.
        EXPECT_EQ(std::to_string(reader.bitRate), Get(probe, "streams.stream.0.bit_rate"));
        EXPECT_EQ(std::to_string(reader.sampleRate), Get(probe, "streams.stream.0.sample_rate"));
        // The reader divides whole microseconds by 1,000,000 and drops the rest, so ffprobe's
        // fractional seconds are rounded down too: 3.03 becomes 3.
        EXPECT_EQ(reader.duration, static_cast<int64_t>(std::floor(Seconds(probe))));
        EXPECT_EQ(reader.GetDurationUnit(), CMetaData::DurationUnit::Seconds);
    }
}

TEST_F(MetaDataMP3Files, TaglessMpegAudioGivesStreamFactsOnly)
{
    ASSERT_TRUE(MakeToneMp3(File("plain.mp3"), 2).empty());
    CMetaDataMP3 reader;
    // A stream without tags is enough for S_OK; E_FAIL needs both to be missing.
    ASSERT_EQ(reader.ReadMetaData(File("plain.mp3").string()), platform::com::S_OK);
    EXPECT_EQ(reader.title, "");
    EXPECT_EQ(reader.bitRate, 128000);
    EXPECT_EQ(reader.sampleRate, 44100);
    EXPECT_EQ(reader.duration, 2);
}

TEST_F(MetaDataMP3Files, DamagedFilesGiveAnEmptyRecordAndFailure)
{
    const std::string good = ReadFile(File("id3v23.mp3"));
    // Three seconds at 128 kbit/s are about 48,000 bytes, so the second half starts well past the
    // tag. Appending it to a broken tag shows that audio after the tag does not rescue the read.
    const std::string audio = good.substr(good.size() / 2);
    // Sizes in a tag header carry seven bits per byte. FF bytes are therefore invalid there, and
    // 00 10 00 00 claims 262,144 bytes where only one short frame follows. The unknown version 7
    // declares 0x20, matching its 32 filler bytes, so only the version is wrong. The two inflate
    // cases claim almost 4 GiB and 0x0FFFFFFF, the largest value 28 bits can hold. Explicit
    // lengths keep the zero bytes in the literals.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty.mp3", ""},
        {"text.mp3", "not audio at all\n"},
        {"garbage-header.mp3", std::string("ID3\x03\x00\x00\xFF\xFF\xFF\xFF", 10) + audio},
        {"unknown-version.mp3", std::string("ID3\x07\x00\x00\x00\x00\x00\x20", 10) + std::string(32, 'x') + audio},
        {"cut-in-tag.mp3", good.substr(0, 120)},
        {"tag-past-end.mp3", std::string("ID3\x03\x00\x00\x00\x10\x00\x00", 10) + Frame(3, "TIT2", TextBody("x"))},
        {"absurd-frame.mp3", Tag(3, "TIT2" + BigEndian32(0x7FFFFFF0) + std::string(2, '\0') + TextBody("x")) + audio},
        {"absurd-inflate-v23.mp3", Tag(3, CompressedFrame(3, "TIT2", TextBody("x"), 0xFFFFFFF0)) + audio},
        {"absurd-inflate-v24.mp3", Tag(4, CompressedFrame(4, "TIT2", TextBody("x"), 0x0FFFFFFF)) + audio},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        WriteFile(File(name), bytes);
        CMetaDataMP3 reader;
        EXPECT_EQ(reader.ReadMetaData(File(name).string()), platform::com::E_FAIL);
        // Joining the texts lets one comparison prove all five empty.
        EXPECT_EQ(reader.title + reader.artist + reader.genre + reader.genreId + reader.track, "");
        // Zero even where audio follows the tag: a malformed tag ends the read before the stream
        // is probed.
        EXPECT_EQ(reader.bitRate, 0);
        EXPECT_EQ(reader.sampleRate, 0);
        EXPECT_EQ(reader.duration, 0);
    }
    // This file is never written, so the read has neither tag nor stream to find.
    CMetaDataMP3 reader;
    EXPECT_EQ(reader.ReadMetaData(File("missing.mp3").string()), platform::com::E_FAIL);
}
