// The structural check that stands between outside ID3v2 tags and the tag parsers.
#include <gtest/gtest.h>

#include "platform/tags/Id3v2Scan.h"
#include "platform/tags/tests/TagFixtures.h"
#include "tests/support/TestSupport.h"

using platform::tags::Id3v2Scan;
using platform::tags::ScanId3v2;
using namespace zorvan::test::tags;
using Verdict = Id3v2Scan::Verdict;

namespace {

// 404 bytes that do not begin with "ID3": alone they are the case without a tag, behind a tag they
// are what the scan must stop at.
const std::string kAudio = std::string("\xFF\xFB\x90\x64", 4) + std::string(400, '\x55');

std::string Title(int version) { return Frame(version, "TIT2", TextBody("Title"), 0); }

std::string Unsynchronised()
{
    // A frame whose text holds FF E0: stored as FF 00 E0, its size counts the bytes without the 00.
    const std::string frame = Frame(3, "TIT2", TextBody(std::string("a\xFF\xE0z", 4)));
    // The frame body is five bytes (encoding, a, FF, E0, z) and its size field says 5, but six are
    // stored once the zero is put in.
    std::string stored;
    for (size_t i = 0; i < frame.size(); ++i) {
        stored += frame[i];
        if (static_cast<uint8_t>(frame[i]) == 0xFF)
            stored += '\0';
    }
    // Tag measures the stored bytes, so the tag's size counts the added zero although the frame's
    // does not: 16 stored bytes and 16 of padding give 32.
    std::string tag = Tag(3, stored, 16);
    // Byte 5 is the header's flag byte, behind "ID3" and two version bytes; 0x80 marks the whole
    // tag as unsynchronised.
    tag[5] = '\x80';
    return tag;
}

// Six bytes always follow the size field, which in version 2.3 does not count itself. A claim of 6
// therefore fits, while 0x7FFFFF runs far past the end of the tag.
std::string WithExtendedHeader(uint32_t claimed)
{
    std::string tag = Tag(3, BigEndian32(claimed) + std::string(6, '\0') + Title(3), 16);
    // 0x40 announces the extended header; without it the scan would have to take the size field
    // for a frame.
    tag[5] = '\x40';
    return tag;
}

// One input and what the scan must say of it. The verdict and `compressed` are compared in every
// case; `frames`, `stray` and `extended` only when the verdict is Sound, so their values in
// malformed rows have no effect.
struct Case {
    const char* what;
    std::string bytes;
    Verdict verdict;
    bool compressed;
    int frames;
    bool stray = false;
    bool extended = false;
};

std::vector<Case> Cases()
{
    // Kept in a variable because it is used whole and cut. Its header announces 97 bytes (frames
    // of 16 and 17, padding of 64), so the first 20 bytes hold just the tag header and the first
    // frame's header.
    const std::string v23 = Tag(3, Title(3) + Frame(3, "TPE1", TextBody("Artist")));
    // Literals with zero bytes inside are given with their length, or they would end at the first
    // zero. The 200-letter album makes a body of 201 bytes, whose sync-safe size 00 00 01 49
    // differs from the plain 00 00 00 C9, so reading it the wrong way shows.
    return {
        {"no tag", kAudio, Verdict::NoTag, false, 0},
        {"version 2.3, two frames", v23 + kAudio, Verdict::Sound, false, 2},
        {"version 2.2 frames", Tag(2, "TT2" + std::string("\0\0\x06", 3) + TextBody("Title")) + kAudio,
         Verdict::Sound, false, 1},
        {"version 2.4 sync-safe frame sizes", Tag(4, Title(4) + Frame(4, "TALB", TextBody(std::string(200, 'a')))) + kAudio,
         Verdict::Sound, false, 2},
        {"compressed 2.3 frame", Tag(3, CompressedFrame(3, "TIT2", TextBody("Packed"))) + kAudio,
         Verdict::Sound, true, 1},
        {"compressed 2.4 frame", Tag(4, CompressedFrame(4, "TIT2", TextBody("Packed"))) + kAudio,
         Verdict::Sound, true, 1},
        {"unsynchronised 2.3 tag", Unsynchronised() + kAudio, Verdict::Sound, false, 1},
        {"extended header", WithExtendedHeader(6) + kAudio, Verdict::Sound, false, 1, false, true},
        {"garbage where frames should be", Tag(3, Title(3) + "\x01\x02garbage") + kAudio,
         Verdict::Sound, false, 1, true},
        {"second tag with a compressed frame",
         Tag(3, Title(3)) + Tag(3, CompressedFrame(3, "TPE1", TextBody("A"))) + kAudio,
         Verdict::Sound, true, 2},
        {"frame size past the tag",
         Tag(3, "TIT2" + BigEndian32(0x7FFFFFF0) + std::string(2, '\0') + TextBody("x")) + kAudio,
         Verdict::Malformed, false, 0},
        {"absurd inflated size (2.3)",
         Tag(3, CompressedFrame(3, "TIT2", TextBody("Packed"), 0xFFFFFFF0)) + kAudio,
         Verdict::Malformed, true, 0},
        {"absurd inflated size (2.4)",
         Tag(4, CompressedFrame(4, "TIT2", TextBody("Packed"), 0x0FFFFFFF)) + kAudio,
         Verdict::Malformed, true, 0},
        {"2.4 compression without data length",
         Tag(4, Frame(4, "TIT2", TextBody("x"), 0x0008)) + kAudio, Verdict::Malformed, true, 0},
        {"extended header past the tag", WithExtendedHeader(0x7FFFFF) + kAudio, Verdict::Malformed,
         false, 0},
        {"unknown version", std::string("ID3\x05\x00\x00\x00\x00\x00\x10", 10) + std::string(16, '\0'),
         Verdict::Malformed, false, 0},
        {"size not sync-safe", std::string("ID3\x03\x00\x00\xFF\xFF\xFF\xFF", 10) + kAudio,
         Verdict::Malformed, false, 0},
        {"tag cut short", v23.substr(0, 20), Verdict::Malformed, false, 0},
        {"header only", std::string("ID3\x03\x00\x00\x00\x00\x01\x00", 10), Verdict::Malformed, false, 0},
    };
}

} // namespace

TEST(Id3v2Scan, JudgesTagStructure)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
        const Id3v2Scan scan = ScanId3v2({data, c.bytes.size()}, c.bytes.size());
        EXPECT_EQ(scan.verdict, c.verdict) << scan.problem;
        // Compared for malformed tags too: a compressed frame with a bad size must still be
        // reported as compressed.
        EXPECT_EQ(scan.compressedFrames, c.compressed);
        if (c.verdict == Verdict::Sound) {
            EXPECT_EQ(scan.strayData, c.stray);
            EXPECT_EQ(scan.extendedHeader, c.extended);
        }
        if (c.verdict == Verdict::Sound) {
            EXPECT_EQ(scan.frameCount, c.frames);
        }
        if (c.verdict == Verdict::Malformed) {
            // A refusal has to come with its reason in words.
            EXPECT_FALSE(scan.problem.empty());
        }
    }
}

TEST(Id3v2Scan, FileScanReadsOnlyWhatTheFileHolds)
{
    zorvan::test::TempDir dir;
    // A header claiming 256 MiB in a file of 20 bytes: refused without reading or allocating it.
    const std::string huge = std::string("ID3\x03\x00\x00\x7F\x7F\x7F\x7F", 10) + std::string(10, 'x');
    zorvan::test::WriteFile(dir / "huge.mp3", huge);
    EXPECT_EQ(platform::tags::ScanId3v2File(dir / "huge.mp3").verdict, Verdict::Malformed);

    // Two tags of different versions back to back: the scan has to go on behind the first and read
    // the second by its own version's rules.
    const std::string sound = Tag(3, Title(3)) + Tag(4, Title(4)) + kAudio;
    zorvan::test::WriteFile(dir / "two.mp3", sound);
    const Id3v2Scan scan = platform::tags::ScanId3v2File(dir / "two.mp3");
    EXPECT_EQ(scan.verdict, Verdict::Sound) << scan.problem;
    EXPECT_EQ(scan.frameCount, 2);
    // Headers and padding count as tag bytes: 10 + 16 + 64 makes 90 for each tag, 180 together.
    EXPECT_EQ(scan.tagBytes, sound.size() - kAudio.size());

    // A file that cannot be read is Malformed, not NoTag, so it is not mistaken for one without a
    // tag.
    EXPECT_EQ(platform::tags::ScanId3v2File(dir / "missing.mp3").verdict, Verdict::Malformed);
}
