// Pack parsing: the streams and times of well-formed packs, and hostile packs whose lengths
// point outside the block (run under the address sanitizer: nothing may be read past it).
#include "platform/dvdnav/PackParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using platform::dvdnav::PackClock;
using platform::dvdnav::ParsePack;
using platform::dvdnav::PesPayload;
using platform::dvdnav::VobuTimes;

std::vector<uint8_t> PackHeader()
{
    return {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8};
}

void AppendPts(std::vector<uint8_t>& v, int64_t pts)
{
    v.push_back(uint8_t(0x21 | ((pts >> 29) & 0x0E)));
    v.push_back(uint8_t(pts >> 22));
    v.push_back(uint8_t(0x01 | ((pts >> 14) & 0xFE)));
    v.push_back(uint8_t(pts >> 7));
    v.push_back(uint8_t(0x01 | ((pts << 1) & 0xFE)));
}

// A PES packet of stream `id` (with the private stream's sub-stream header bytes first when
// `sub` is given) holding `payload`.
void AppendPes(std::vector<uint8_t>& v, int id, int64_t pts, std::vector<uint8_t> subHeader,
               const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> body = {0x81, uint8_t(pts >= 0 ? 0x80 : 0x00), uint8_t(pts >= 0 ? 5 : 0)};
    if (pts >= 0)
        AppendPts(body, pts);
    body.insert(body.end(), subHeader.begin(), subHeader.end());
    body.insert(body.end(), payload.begin(), payload.end());
    v.insert(v.end(), {0, 0, 1, uint8_t(id), uint8_t(body.size() >> 8), uint8_t(body.size())});
    v.insert(v.end(), body.begin(), body.end());
}

// The bytes in a buffer of exactly their size, so the sanitizer sees any read past them.
std::unique_ptr<uint8_t[]> Exact(const std::vector<uint8_t>& v)
{
    auto p = std::make_unique<uint8_t[]>(v.size());
    std::memcpy(p.get(), v.data(), v.size());
    return p;
}

// A pack header whose clock reference is `scr` (90 kHz), with the markers set.
std::vector<uint8_t> PackHeaderAt(int64_t scr)
{
    std::vector<uint8_t> h = PackHeader();
    h[4] = uint8_t(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03));
    h[5] = uint8_t(scr >> 20);
    h[6] = uint8_t(0x04 | ((scr >> 12) & 0xF8) | ((scr >> 13) & 0x03));
    h[7] = uint8_t(scr >> 5);
    h[8] = uint8_t(0x04 | ((scr << 3) & 0xF8));
    return h;
}

TEST(DvdPacks, TheClockReferenceOfAPack)
{
    for (const int64_t scr : {int64_t(0), int64_t(90000), int64_t(0x1'2345'6789), (int64_t(1) << 33) - 1}) {
        const auto pack = PackHeaderAt(scr);
        int64_t got = -1;
        ASSERT_TRUE(PackClock(pack.data(), pack.size(), &got));
        EXPECT_EQ(got, scr);
    }
    std::vector<uint8_t> mpeg1 = PackHeader();
    mpeg1[4] = 0x21;   // an MPEG-1 pack
    int64_t got = -1;
    EXPECT_FALSE(PackClock(mpeg1.data(), mpeg1.size(), &got));
    EXPECT_FALSE(PackClock(mpeg1.data(), 10, &got)) << "too short";
}

TEST(DvdPacks, StreamsAndTimesOfAWellFormedPack)
{
    std::vector<uint8_t> pack = PackHeader();
    AppendPes(pack, 0xE0, 0x1'2345'6789, {}, {0, 0, 1, 0xB3, 0x16});
    AppendPes(pack, 0xBD, 90000, {0x81, 1, 0, 1}, {0x0B, 0x77, 0xAA});
    AppendPes(pack, 0xBD, -1, {0xA0, 1, 0, 1, 0x00, 0x01, 0x80}, {1, 2, 3, 4});   // 16 bit, 48 kHz, 2 ch
    AppendPes(pack, 0xBD, 1800, {0x21}, {9, 9});
    AppendPes(pack, 0xBE, -1, {}, {0xFF, 0xFF});                                   // padding
    const auto bytes = Exact(pack);
    std::vector<PesPayload> out;
    ASSERT_TRUE(ParsePack(bytes.get(), pack.size(), out));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].key, 0xE0);
    EXPECT_TRUE(out[0].hasPts);
    EXPECT_EQ(out[0].pts, 0x1'2345'6789);
    EXPECT_EQ(out[0].size, 5u);
    EXPECT_EQ(out[0].data[3], 0xB3);
    EXPECT_EQ(out[1].key, 0x81);
    EXPECT_EQ(out[1].pts, 90000);
    EXPECT_EQ(out[1].size, 3u);
    EXPECT_EQ(out[1].data[0], 0x0B);
    EXPECT_EQ(out[2].key, 0xA0);
    EXPECT_FALSE(out[2].hasPts);
    EXPECT_EQ(out[2].lpcmBits, 16);
    EXPECT_EQ(out[2].lpcmRate, 48000);
    EXPECT_EQ(out[2].lpcmChannels, 2);
    EXPECT_EQ(out[2].size, 4u);
    EXPECT_EQ(out[3].key, 0x21);
    EXPECT_EQ(out[3].size, 2u);
}

// An AC-3 or DTS packet's time is that of the first frame starting in it (its first-access
// pointer counts from the pointer's last byte): bytes ahead of that frame come first, untimed.
TEST(DvdPacks, AnAudioPacketsTimeStartsAtItsFirstAccessUnit)
{
    const std::vector<uint8_t> body = {0xEE, 0xEE, 0xEE, 0x0B, 0x77, 0x01, 0x02};
    const struct {
        const char* name;
        int sub, frames, pointer;
        int64_t pts;
        size_t untimed;   // bytes of the untimed payload ahead of the timed one; 0: one payload
    } cases[] = {
        {"a frame after three bytes of the last", 0x80, 1, 4, 3000, 3},
        {"DTS alike", 0x88, 2, 4, 3000, 3},
        {"a frame at the start", 0x80, 1, 1, 3000, 0},
        {"no frame starts here", 0x80, 0, 4, 3000, 0},
        {"a pointer of nothing", 0x80, 1, 0, 3000, 0},
        {"a pointer past the packet", 0x80, 1, 8, 3000, 0},
        {"a pointer far past it", 0x80, 1, 0xFFFF, 3000, 0},
        {"no time to place", 0x80, 1, 4, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pack = PackHeader();
        AppendPes(pack, 0xBD, c.pts, {uint8_t(c.sub), uint8_t(c.frames), uint8_t(c.pointer >> 8), uint8_t(c.pointer)},
                  body);
        const auto bytes = Exact(pack);
        std::vector<PesPayload> out;
        ASSERT_TRUE(ParsePack(bytes.get(), pack.size(), out));
        ASSERT_EQ(out.size(), c.untimed ? 2u : 1u);
        const PesPayload& timed = out.back();
        EXPECT_EQ(timed.key, c.sub);
        EXPECT_EQ(timed.hasPts, c.pts >= 0);
        if (c.pts >= 0) {
            EXPECT_EQ(timed.pts, c.pts);
        }
        EXPECT_EQ(timed.size, body.size() - c.untimed);
        EXPECT_EQ(timed.data[0], body[c.untimed]);
        if (c.untimed) {
            EXPECT_EQ(out[0].key, c.sub);
            EXPECT_FALSE(out[0].hasPts);
            EXPECT_EQ(out[0].size, c.untimed);
            EXPECT_EQ(out[0].data + out[0].size, timed.data) << "the two cover the payload";
        }
    }
}

TEST(DvdPacks, HostileLengthsEndTheParseInsideTheBlock)
{
    std::vector<uint8_t> good = PackHeader();
    AppendPes(good, 0xE0, 0, {}, {1, 2, 3});
    const size_t firstEnd = good.size();
    struct Case {
        const char* what;
        std::vector<uint8_t> pack;
        bool isPack;
        size_t payloads;
    };
    std::vector<Case> cases;
    cases.push_back({"too short for a pack header", {0, 0, 1, 0xBA, 0x44}, false, 0});
    cases.push_back({"an MPEG-1 pack", {0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0, 1, 0, 0}, false, 0});
    {
        auto p = good;
        p.insert(p.end(), {0, 0, 1, 0xE0, 0x07, 0xFF, 0x81, 0x80, 0x05});   // claims 2047 bytes
        cases.push_back({"a packet longer than the block", p, true, 1});
    }
    {
        auto p = good;
        p.insert(p.end(), {0, 0, 1, 0xE0, 0x00, 0x03, 0x81, 0x80, 0xF0});   // header longer than the packet
        cases.push_back({"a header longer than its packet", p, true, 1});
    }
    {
        auto p = good;
        p.insert(p.end(), {0, 0, 1, 0xBD, 0x00, 0x04, 0x81, 0x00, 0x00, 0xA0});   // LPCM without its header
        cases.push_back({"an LPCM sub-stream cut short", p, true, 1});
    }
    {
        auto p = good;
        p.insert(p.end(), {0, 0, 1, 0xBD, 0x00, 0x03, 0x81, 0x00, 0x00});   // no sub-stream id
        cases.push_back({"a private packet without its sub-stream id", p, true, 1});
    }
    {
        auto p = good;
        p.insert(p.end(), {0, 0, 1, 0xE0, 0x00});   // cut inside the length
        cases.push_back({"a packet cut inside its length", p, true, 1});
    }
    {
        auto p = PackHeader();
        p[13] = 0xFF;   // seven stuffing bytes that are not there
        cases.push_back({"stuffing past the end", p, true, 0});
    }
    for (const auto& c : cases) {
        const auto bytes = Exact(c.pack);
        std::vector<PesPayload> out;
        EXPECT_EQ(ParsePack(bytes.get(), c.pack.size(), out), c.isPack) << c.what;
        EXPECT_EQ(out.size(), c.payloads) << c.what;
        for (const auto& p : out)
            EXPECT_LE(p.data + p.size, bytes.get() + c.pack.size()) << c.what;
    }
    EXPECT_GT(firstEnd, 0u);
}

// A navigation pack: a system header, then the presentation control packet whose times are
// the VOBU's start and end, then the data search packet.
TEST(DvdPacks, TheTimesOfANavigationPackAndNoneFromOtherPacks)
{
    std::vector<uint8_t> nav = PackHeader();
    const std::vector<uint8_t> system(18, 0xFF);
    nav.insert(nav.end(), {0, 0, 1, 0xBB, 0, uint8_t(system.size())});
    nav.insert(nav.end(), system.begin(), system.end());
    std::vector<uint8_t> pci(980, 0);
    const uint32_t start = 0x00012345, end = 0x0003A2F1;
    for (int i = 0; i < 4; ++i) {
        pci[1 + 12 + i] = uint8_t(start >> (24 - 8 * i));
        pci[1 + 16 + i] = uint8_t(end >> (24 - 8 * i));
    }
    nav.insert(nav.end(), {0, 0, 1, 0xBF, uint8_t(pci.size() >> 8), uint8_t(pci.size())});
    nav.insert(nav.end(), pci.begin(), pci.end());
    int64_t s = 0, e = 0;
    auto whole = Exact(nav);
    ASSERT_TRUE(VobuTimes(whole.get(), nav.size(), &s, &e));
    EXPECT_EQ(s, int64_t(start));
    EXPECT_EQ(e, int64_t(end));

    // Cut inside the control packet: no times, nothing read past the block.
    const size_t cut = nav.size() - 900;
    auto shortened = Exact(std::vector<uint8_t>(nav.begin(), nav.begin() + long(cut)));
    EXPECT_FALSE(VobuTimes(shortened.get(), cut, &s, &e));

    // A video pack has no VOBU times.
    std::vector<uint8_t> video = PackHeader();
    AppendPes(video, 0xE0, 3600, {}, std::vector<uint8_t>(100, 0x55));
    auto v = Exact(video);
    EXPECT_FALSE(VobuTimes(v.get(), video.size(), &s, &e));
}

} // namespace
