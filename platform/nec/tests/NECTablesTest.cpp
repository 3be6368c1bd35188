/*
 * Pins the NEC lookup tables, rate and count arithmetic, settings block and codec names to literal
 * values, so a changed entry, rounding or offset fails here. The lookups run as value-and-answer
 * lists that also hold inputs without an entry. The count test feeds the same ten-second length to
 * the single functions and to MakeNECWriteParams, which must agree. The settings test reads raw
 * bytes at fixed offsets before it trusts the round trip through Parse, since a matching mistake
 * in both directions would cancel out.
 */
#include "platform/nec/NECTables.h"

#include <gtest/gtest.h>

#include <climits>

namespace bnx {
namespace {

TEST(NECTables, StreamTypesFrameSizesAspectsAndFieldOrders)
{
    // An empty optional stands for "no type". Format 1 maps to type 0, so 0 cannot double as the
    // missing value.
    const std::pair<int32_t, std::optional<int32_t>> types[] = {{1, 0},  {2, 2},  {3, 5},         {4, 6},
                                                                 {5, 12}, {6, 13}, {7, 8},         {8, 9},
                                                                 {0, {}}, {9, {}}, {46, {}}, {-1, {}}};
    for (const auto& [format, type] : types)
        EXPECT_EQ(NECStreamTypeForFormat(format), type) << "format " << format;

    struct Size {
        int32_t w, h, code;
    };
    // Both dimensions must match in order: 720x576 has a code, while 576x720 gives 0 like any
    // unlisted size.
    for (const Size& s : {Size{720, 480, 0x20005}, Size{352, 240, 0x20003}, Size{352, 480, 0x20007},
                          Size{704, 480, 0x20009}, Size{720, 576, 0x2000E}, Size{352, 288, 0x2000C},
                          Size{352, 576, 0x20010}, Size{704, 576, 0x20012}, Size{640, 480, 0}, Size{576, 720, 0},
                          Size{0, 0, 0}})
        EXPECT_EQ(NECFrameSizeCode(s.w, s.h), s.code) << s.w << "x" << s.h;

    // Value 5 has the code 0xFFFF, which is a real entry; 0 is the answer for values outside 1 to
    // 5.
    const std::pair<int32_t, int32_t> aspects[] = {{1, 2}, {2, 3}, {3, 12}, {4, 8}, {5, 0xFFFF}, {0, 0}, {6, 0}};
    for (const auto& [value, code] : aspects)
        EXPECT_EQ(NECAspectCode(value), code) << "aspect " << value;

    const std::pair<int32_t, int32_t> orders[] = {{0, 1}, {1, 2}, {2, 4}, {3, 0}, {-1, 0}};
    for (const auto& [value, code] : orders)
        EXPECT_EQ(NECFieldOrder(value), code) << "field order " << value;
}

TEST(NECTables, MaximumRateIsTheCapOrNineteenTwentiethsOfTheAverage)
{
    // Modes 0 and 1 both take the average: 6000 x 19 / 20 = 5700 and 8000 x 19 / 20 = 7600. From
    // mode 2 on the cap counts, turned from bit/s to kbit/s.
    EXPECT_EQ(NECMaxRateKbps(0, 6000, 9800000), 5700);
    EXPECT_EQ(NECMaxRateKbps(1, 8000, 9800000), 7600);
    for (int32_t mode : {2, 3, 4})
        EXPECT_EQ(NECMaxRateKbps(mode, 6000, 9800000), 9800) << "mode " << mode;
}

TEST(NECTables, CountsForTenSecondsCoverTheLengthPlusOneSecond)
{
    const int64_t d = 10000000;
    EXPECT_EQ(NECVideoFrameCount(25, 1, d), 275);
    // 30000 x 11 / 1001 is 329.67; the fraction is dropped, not rounded up.
    EXPECT_EQ(NECVideoFrameCount(30000, 1001, d), 329);
    EXPECT_EQ(NECAudioSampleCount(48000, d), 528000);
    // Long jobs at high rates stay exact in 64 bits where 32 bits would wrap.
    const int64_t tenHours = 36000LL * 1000000;
    EXPECT_EQ(NECVideoFrameCount(30000, 1001, tenHours), 30000LL * (tenHours + 1000000) / (1001LL * 1000000));
    EXPECT_GT(NECAudioSampleCount(48000, tenHours), INT32_MAX / 1000);
    // Byte figures get no extra second: 1225000 bytes a second x 36000 s.
    EXPECT_EQ(NECExpectedBytes(9800000, tenHours), 9800000LL / 8 * 36000);
    // Zero divisors and negative lengths give nothing instead of a fault.
    EXPECT_EQ(NECVideoFrameCount(25, 0, d), 0);
    EXPECT_EQ(NECVideoFrameCount(25, 1, -1), 0);
    EXPECT_EQ(NECAudioSampleCount(0, d), 0);
    EXPECT_EQ(NECExpectedBytes(0, d), 0);

    const NECWriteParams p = MakeNECWriteParams(true, 30000, 1001, 720, 480, true, 2, 48000, 1, d);
    // 30000 x 1000 / 1001 = 29970.03, cut to a whole number.
    EXPECT_EQ(p.frameRateMilli, 29970);
    EXPECT_EQ(p.videoFrames, 329);
    EXPECT_EQ(p.audioSamples, 528000);
    // Two channels of 16 bits make 4 bytes a sample frame, and 48000 of them a second make the
    // 192000 below.
    EXPECT_EQ(p.wave.blockAlign, 4);
    EXPECT_EQ(p.wave.avgBytesPerSec, 192000u);
    EXPECT_EQ(p.fieldOrder, 2);
    // Both streams are switched on here, so the zeros come from the guarded divisions and not from
    // a missing stream.
    const NECWriteParams zero = MakeNECWriteParams(true, 25, 0, 720, 576, true, 2, 0, 0, d);
    EXPECT_EQ(zero.frameRateMilli, 0);
    EXPECT_EQ(zero.videoFrames, 0);
    EXPECT_EQ(zero.audioSamples, 0);
}

TEST(NECTables, SettingsBlockIsLittleEndianAtItsOffsetsAndReadsBack)
{
    // Fields left alone keep their defaults, which the checks at 152, 220, 224 and 230 rely on.
    NECEncoderSettings s;
    s.averageKbps = 6000;
    s.quality = 2;
    s.rateControl = 3;
    s.searchRange = 0x1234;
    s.bFrames = 2;
    s.gopLength = 15;
    s.frameSizeCode = 0x2000E;
    s.sceneChange = 1;
    s.maxKbps = 9800;
    s.closedGop = 1;
    s.aspectCode = 3;
    s.audioCodec = NEC_AUDIO_AC3;
    s.audioKbps = 192;
    s.videoSystem = 1;
    const auto b = s.Serialize();
    ASSERT_EQ(b.size(), 260u);
    auto at32 = [&](size_t o) { return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | b[o + 3] << 24; };
    EXPECT_EQ(at32(0), 6000);
    EXPECT_EQ(at32(12), 3);
    EXPECT_EQ(at32(16), 0x1234);
    // Checks the byte order directly: the low byte of 0x1234 comes first.
    EXPECT_EQ(b[16], 0x34);
    EXPECT_EQ(at32(32), 0x2000E);
    EXPECT_EQ(at32(44), 9800);
    EXPECT_EQ(at32(60), 3);
    EXPECT_EQ(at32(140), 0x8001);
    EXPECT_EQ(at32(148), 192);
    EXPECT_EQ(at32(152), 48000);
    EXPECT_EQ(at32(220), 2);
    EXPECT_EQ(at32(224), 1);
    EXPECT_EQ(b[228] | b[229] << 8, 1);
    EXPECT_EQ(b[230] | b[231] << 8, 5);
    // Unlisted bytes stay zero.
    for (size_t o : {8u, 28u, 40u, 48u, 52u, 64u, 139u, 144u, 200u, 232u, 259u})
        EXPECT_EQ(b[o], 0) << "offset " << o;

    const NECEncoderSettings r = NECEncoderSettings::Parse(b.data());
    // Comparing the serialized bytes spares the struct an equality operator and covers the
    // defaults as well as the fields set above.
    EXPECT_EQ(r.Serialize(), b);
}

TEST(NECTables, CodecNames)
{
    for (int32_t id : {2, 3, 4})
        EXPECT_STREQ(NECAudioCodecName(id), "MPEG-1 Layer 2");
    EXPECT_STREQ(NECAudioCodecName(0x8000), "Linear PCM");
    EXPECT_STREQ(NECAudioCodecName(0x8001), "AC3");
    // Unknown ids give an empty string and not a null pointer; EXPECT_STREQ tells the two apart.
    EXPECT_STREQ(NECAudioCodecName(1), "");
    for (int32_t t : {0, 5, 6})
        EXPECT_STREQ(NECVideoCodecName(t), "MPEG1-Video");
    for (int32_t t : {2, 8, 9, 12, 13})
        EXPECT_STREQ(NECVideoCodecName(t), "MPEG2-Video");
    EXPECT_STREQ(NECVideoCodecName(7), "");
}

} // namespace
} // namespace bnx
