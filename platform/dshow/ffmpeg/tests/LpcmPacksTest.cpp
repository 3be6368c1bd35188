// The LPCM frame headers of a program stream set from the sound: packs written the way the
// muxer writes them (every LPCM header saying seven frames, the first right after it) come out
// with the frames that really begin in each packet and the pointer to the first, however the
// bytes are cut into writes.
#include "platform/dshow/ffmpeg/LpcmPacks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace platform::dshow::ffmpeg;

struct Collect final : PositionedTarget {
    std::vector<uint8_t> bytes;
    int writes = 0;
    HRESULT failWith = S_OK;
    HRESULT WriteAt(int64_t offset, const void* data, size_t size) override
    {
        ++writes;
        if (FAILED(failWith))
            return failWith;
        if (bytes.size() < size_t(offset) + size)
            bytes.resize(size_t(offset) + size);
        std::memcpy(bytes.data() + offset, data, size);
        return S_OK;
    }
};

void Append(std::vector<uint8_t>& to, std::initializer_list<int> bytes)
{
    for (int b : bytes)
        to.push_back(uint8_t(b));
}

// An MPEG-2 pack header (no stuffing).
void Pack(std::vector<uint8_t>& s)
{
    Append(s, {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8});
}

// A private stream 1 packet of LPCM: a PTS, the header the muxer writes (7 frames, pointer 4),
// `format` (quantisation, rate, channels) and `sound` bytes counting up from `value`.
void LpcmPacket(std::vector<uint8_t>& s, uint8_t sub, uint8_t format, size_t sound, uint8_t value)
{
    const size_t length = 3 + 5 + 7 + sound;
    Append(s, {0, 0, 1, 0xBD, int(length >> 8), int(length & 0xFF), 0x81, 0x80, 5, 0x21, 0, 1, 0, 1});
    Append(s, {sub, 7, 0, 4, 0x0C, format, 0x80});
    for (size_t i = 0; i < sound; ++i)
        s.push_back(uint8_t(value + i));
}

// Another stream's packet (video), passed as it is.
void VideoPacket(std::vector<uint8_t>& s, size_t payload)
{
    const size_t length = 3 + payload;
    Append(s, {0, 0, 1, 0xE0, int(length >> 8), int(length & 0xFF), 0x81, 0x00, 0});
    for (size_t i = 0; i < payload; ++i)
        s.push_back(uint8_t(0x55));
}

struct Header {
    int frames;
    int pointer;
};

// Where the frame count of each LPCM header lies (the pointer follows it).
std::vector<size_t> HeaderOffsets(const std::vector<uint8_t>& s)
{
    std::vector<size_t> out;
    for (size_t i = 0; i + 6 <= s.size();) {
        if (s[i + 3] == 0xBA) {
            i += 14;
            continue;
        }
        if (s[i + 3] == 0xBD)
            out.push_back(i + 9 + s[i + 8] + 1);
        i += 6 + (size_t(s[i + 4]) << 8 | s[i + 5]);
    }
    return out;
}

// The LPCM headers of a stream, in order.
std::vector<Header> Headers(const std::vector<uint8_t>& s)
{
    std::vector<Header> out;
    for (size_t at : HeaderOffsets(s))
        out.push_back({s[at], s[at + 1] << 8 | s[at + 2]});
    return out;
}

// Runs `stream` through the target in writes of `piece` bytes (0: one write).
std::vector<uint8_t> Through(const std::vector<uint8_t>& stream, size_t piece, Collect* collect = nullptr)
{
    Collect own;
    Collect& c = collect ? *collect : own;
    LpcmPackTarget target(&c);
    const size_t step = piece ? piece : stream.size();
    for (size_t at = 0; at < stream.size(); at += step)
        EXPECT_EQ(S_OK, target.WriteAt(int64_t(at), stream.data() + at, std::min(step, stream.size() - at)));
    EXPECT_EQ(S_OK, target.Finish());
    return c.bytes;
}

TEST(LpcmPacks, EachPacketSaysTheFramesBeginningInItAndWhereTheFirstBegins)
{
    struct Case {
        const char* name;
        uint8_t format;
        std::vector<size_t> sounds;
        std::vector<Header> expected;
    };
    const Case cases[] = {
        // 48 kHz stereo: frames of 320 bytes.
        {"48 kHz stereo", 0x01, {2008, 2012, 2012, 320, 40, 400},
         {{7, 4}, {6, 236}, {6, 144}, {1, 52}, {0, 0}, {2, 12}}},
        // 48 kHz 5.1: frames of 960 bytes; the second packet begins inside the third frame.
        {"48 kHz 5.1", 0x05, {2000, 2000, 960}, {{3, 4}, {2, 884}, {1, 804}}},
        // 96 kHz mono: 160 samples of 2 bytes.
        {"96 kHz mono", 0x10, {1000, 1000}, {{4, 4}, {3, 284}}},
        // 44.1 kHz has no whole number of samples in 1/600 s: left as the muxer wrote it.
        {"44.1 kHz left alone", 0x21, {2000, 2000}, {{7, 4}, {7, 4}}},
        // 20-bit sound is left alone too.
        {"20 bits left alone", 0x41, {2000, 2000}, {{7, 4}, {7, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> stream;
        uint8_t value = 0;
        for (size_t sound : c.sounds) {
            Pack(stream);
            VideoPacket(stream, 37);
            LpcmPacket(stream, 0xA0, c.format, sound, value);
            value = uint8_t(value + sound);
        }
        Append(stream, {0, 0, 1, 0xB9});
        for (size_t piece : {size_t(0), size_t(1), size_t(7), size_t(2048), size_t(4093)}) {
            SCOPED_TRACE("writes of " + std::to_string(piece));
            const std::vector<uint8_t> out = Through(stream, piece);
            ASSERT_EQ(stream.size(), out.size());
            const std::vector<Header> headers = Headers(out);
            ASSERT_EQ(c.expected.size(), headers.size());
            for (size_t i = 0; i < headers.size(); ++i) {
                EXPECT_EQ(c.expected[i].frames, headers[i].frames) << "packet " << i;
                EXPECT_EQ(c.expected[i].pointer, headers[i].pointer) << "packet " << i;
            }
            // Nothing else changes.
            std::vector<uint8_t> a = stream, b = out;
            for (size_t at : HeaderOffsets(stream))
                for (auto* s : {&a, &b})
                    (*s)[at] = (*s)[at + 1] = (*s)[at + 2] = 0;
            EXPECT_TRUE(a == b);
        }
    }
}

TEST(LpcmPacks, TwoSubstreamsCountTheirOwnSound)
{
    std::vector<uint8_t> stream;
    Pack(stream);
    LpcmPacket(stream, 0xA0, 0x01, 2000, 0);
    LpcmPacket(stream, 0xA1, 0x00, 1000, 0); // mono, frames of 160 bytes
    Pack(stream);
    LpcmPacket(stream, 0xA0, 0x01, 2000, 0);
    LpcmPacket(stream, 0xA1, 0x00, 1000, 0);
    const std::vector<Header> headers = Headers(Through(stream, 0));
    ASSERT_EQ(4u, headers.size());
    EXPECT_EQ(7, headers[0].frames);
    EXPECT_EQ(7, headers[1].frames);
    EXPECT_EQ(6, headers[2].frames);
    EXPECT_EQ(240 + 4, headers[2].pointer); // 2000 = 6 x 320 + 80
    EXPECT_EQ(6, headers[3].frames);
    EXPECT_EQ(120 + 4, headers[3].pointer); // 1000 = 6 x 160 + 40
}

TEST(LpcmPacks, ASeekPassesTheRestUnchangedAndFinishSendsACutUnit)
{
    std::vector<uint8_t> stream;
    Pack(stream);
    LpcmPacket(stream, 0xA0, 0x01, 2000, 0);
    Pack(stream);
    LpcmPacket(stream, 0xA0, 0x01, 2000, 0);

    Collect c;
    LpcmPackTarget target(&c);
    const size_t half = stream.size() / 2 + 5; // inside the second packet
    ASSERT_EQ(S_OK, target.WriteAt(0, stream.data(), half));
    // A write elsewhere: the held start of the second packet goes out as it was.
    const uint8_t mark[2] = {0xEE, 0xEE};
    ASSERT_EQ(S_OK, target.WriteAt(4, mark, 2));
    ASSERT_EQ(S_OK, target.WriteAt(int64_t(half), stream.data() + half, stream.size() - half));
    ASSERT_EQ(S_OK, target.Finish());
    ASSERT_EQ(stream.size(), c.bytes.size());
    EXPECT_EQ(0xEE, c.bytes[4]);
    EXPECT_TRUE(std::equal(stream.begin() + 2100, stream.end(), c.bytes.begin() + 2100)) << "the rest unchanged";
    const std::vector<Header> headers = Headers(c.bytes);
    ASSERT_EQ(2u, headers.size());
    EXPECT_EQ(7, headers[1].frames) << "the second packet as the muxer wrote it";
    EXPECT_EQ(4, headers[1].pointer);

    // A stream cut inside a unit: Finish sends what there is.
    Collect cut;
    LpcmPackTarget t2(&cut);
    ASSERT_EQ(S_OK, t2.WriteAt(0, stream.data(), 100));
    EXPECT_TRUE(cut.bytes.size() < 100u);
    ASSERT_EQ(S_OK, t2.Finish());
    EXPECT_EQ(100u, cut.bytes.size());
}

TEST(LpcmPacks, TheInnerTargetsErrorStays)
{
    std::vector<uint8_t> stream;
    Pack(stream);
    LpcmPacket(stream, 0xA0, 0x01, 2000, 0);
    Collect c;
    c.failWith = HRESULT_DISK_FULL;
    LpcmPackTarget target(&c);
    EXPECT_EQ(HRESULT_DISK_FULL, target.WriteAt(0, stream.data(), stream.size()));
    EXPECT_EQ(HRESULT_DISK_FULL, target.WriteAt(int64_t(stream.size()), stream.data(), 10));
    EXPECT_EQ(HRESULT_DISK_FULL, target.Finish());
    EXPECT_EQ(1, c.writes);
}

} // namespace
