/*
 * Checks the QuickTime lookup tables and text helpers by calling them with fixed inputs and
 * comparing the answers with literal values. The tests share no state and can run in any order.
 * Within a test, a lookup reports success through its return value and hands its result back
 * through the last argument, so the lookup is asserted before its result is read.
 */
#include "engines/quicktime/QuickTimeTables.h"

#include "engine/model/EngineDefs.h"

#include <gtest/gtest.h>

namespace bnx {
namespace {

TEST(QuickTimeTables, TimeScaleFollowsTheFrameRate)
{
    struct Case {
        int32_t rate, scale, expected;
    };
    // Equal rates may be written differently: 24000 over 1001 and 24 over 1 both expect 24000. A
    // rate without a scale of its own, such as 23 or 50, expects 30000, and so do the largest
    // int32 and a negative rate. A zero on either side expects 1000.
    const Case cases[] = {
        {24000, 1001, 24000}, {24, 1, 24000},    {25, 1, 25000},   {15, 1, 30000},  {30000, 1001, 30000},
        {30, 1, 30000},       {50, 1, 30000},    {23, 1, 30000},   {0, 1, 1000},    {25, 0, 1000},
        {2147483647, 1, 30000}, {-25, 1, 30000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QuickTimeTimeScaleForRate(c.rate, c.scale), c.expected) << c.rate << "/" << c.scale;
}

TEST(QuickTimeTables, FileTypesAndFormatsMapBothWays)
{
    struct Case {
        const char* type;
        int32_t format;
    };
    // The first row with the type wins: 'mpg4' reads as MPEG-4 (17), not PLAY-YAN (41).
    for (const Case& c : {Case{"MooV", 24}, Case{"VfW ", 32}, Case{"mpg4", 17}, Case{"M4A ", 48}, Case{"M4V ", 43},
                          Case{"3gpp", 18}, Case{"amc ", 22}, Case{"3gp2", 19}, Case{"3G2 ", 19}, Case{"kddi", 21},
                          Case{"MSNV", 42}}) {
        // No row expects -1, so a lookup that claims success without setting the id still fails.
        int32_t id = -1;
        // The cast turns the pointer back into the five-char array a literal would be, so each
        // type needs exactly four characters, padded with spaces where shorter.
        const uint32_t type = QTFourCC(*reinterpret_cast<const char(*)[5]>(c.type));
        EXPECT_TRUE(QuickTimeFormatForFileType(type, id)) << c.type;
        EXPECT_EQ(id, c.format) << c.type;
    }
    uint32_t type = 0;
    // The way back is not a strict inverse: 41 gives 'mpg4', which itself reads as 17, and 19 has
    // two types but gives '3gp2'.
    ASSERT_TRUE(QuickTimeFileTypeForFormat(41, type));
    EXPECT_EQ(type, QTFourCC("mpg4"));
    ASSERT_TRUE(QuickTimeFileTypeForFormat(19, type));
    EXPECT_EQ(type, QTFourCC("3gp2"));
    int32_t id = 0;
    EXPECT_FALSE(QuickTimeFormatForFileType(QTFourCC("WAVE"), id));
    EXPECT_FALSE(QuickTimeFileTypeForFormat(FORMAT_ID_AVI + 1000, type));
}

TEST(QuickTimeTables, CapabilitiesAreLookedUpByFormatThenAny)
{
    EXPECT_EQ(QuickTimeAudioCapabilityRowCount(), 24u);
    EXPECT_EQ(QuickTimeVideoCapabilityRowCount(), 64u);

    const QTVideoCapabilities* caps = nullptr;
    ASSERT_TRUE(FindVideoCapabilities(FORMAT_ID_PSP, QTFourCC("mp4v"), caps));
    EXPECT_EQ(caps->iMinBitRate, 96000);
    EXPECT_EQ(caps->iMaxBitRate, 768000);
    EXPECT_EQ(caps->iFlags, 182);
    ASSERT_NE(caps->frameRates, nullptr);
    EXPECT_FLOAT_EQ(caps->frameRates[0], 14.985f);
    int32_t w = 0, h = 0;
    // The row stores a code for each frame size, which has to be resolved into width and height.
    ASSERT_TRUE(GetStandardFrameSize(caps->frameSizes[0], w, h));
    EXPECT_EQ(w, 160);
    EXPECT_EQ(h, 112);
    ASSERT_TRUE(FindVideoCapabilities(FORMAT_ID_IPOD, QTFourCC("avc1"), caps));
    EXPECT_EQ(caps->iMinBitRate, 512000);
    ASSERT_TRUE(GetStandardFrameSize(caps->frameSizes[0], w, h));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 176);
    // Another format falls through to the row for any format.
    ASSERT_TRUE(FindVideoCapabilities(FORMAT_ID_MOV, QTFourCC("avc1"), caps));
    EXPECT_EQ(caps->iMaxBitRate, 36550000);
    // A row may carry no frame rate list, so the pointer needs a check before indexing.
    EXPECT_EQ(caps->frameRates, nullptr);
    ASSERT_TRUE(FindVideoCapabilities(FORMAT_ID_MOV, QTFourCC("SVQ3"), caps));
    EXPECT_EQ(caps->iMaxBitRate, -1);
    EXPECT_FALSE(FindVideoCapabilities(FORMAT_ID_MOV, QTFourCC("hvc1"), caps));

    const AudioConstraint* list = nullptr;
    ASSERT_TRUE(FindAudioCapabilities(FORMAT_ID_IPOD, QTFourCC("mp4a"), list));
    size_t rows = 0;
    // The list comes without a length; a sample rate of -1 ends it.
    for (const AudioConstraint* r = list; r->iSampleRate != -1; ++r, ++rows) {
        EXPECT_TRUE(r->iSampleRate == 44100 || r->iSampleRate == 48000);
        EXPECT_EQ(r->nChannels, 2);
        EXPECT_GE(r->iBitRate, 64000);
        EXPECT_LE(r->iBitRate, 160000);
        EXPECT_EQ(r->iValue3, -1);
        EXPECT_EQ(r->nValue3, 0xFFFF);
    }
    // The count keeps the loop's checks from passing on an empty list.
    EXPECT_EQ(rows, 9u);
    ASSERT_TRUE(FindAudioCapabilities(FORMAT_ID_PSP, QTFourCC("mp4a"), list));
    rows = 0;
    for (const AudioConstraint* r = list; r->iSampleRate != -1; ++r, ++rows)
        EXPECT_TRUE(r->iSampleRate == 24000 || r->iSampleRate == 48000);
    EXPECT_EQ(rows, 22u);
    ASSERT_TRUE(FindAudioCapabilities(FORMAT_ID_3GPP, QTFourCC("samr"), list));
    EXPECT_EQ(list[0].iBitRate, 4750);
    EXPECT_EQ(list[7].iBitRate, 12200);
    EXPECT_EQ(list[8].iSampleRate, -1);
    ASSERT_TRUE(FindAudioCapabilities(FORMAT_ID_MOV, QTFourCC("NONE"), list));
    EXPECT_EQ(list[0].iBitRate, 64000);   // 8000 Hz mono 8-bit uncompressed
    ASSERT_TRUE(FindAudioCapabilities(FORMAT_ID_MOV, QTFourCC("MAC3"), list));
    // 8000 x 2 x 16 bits / 6 is 42666.67, cut to a whole number.
    EXPECT_EQ(list[1].iBitRate, 42666);   // 8000 Hz stereo at 3:1
    EXPECT_FALSE(FindAudioCapabilities(FORMAT_ID_MOV, QTFourCC("opus"), list));
}

TEST(QuickTimeTables, VersionAndFourCCTexts)
{
    EXPECT_EQ(FormatQuickTimeVersion(0x07600000), "7.6.0");
    EXPECT_EQ(FormatQuickTimeVersion(0x06500000), "6.5.0");
    // The top byte is the major version and the next two hex digits are the minor and the patch:
    // 07, 6, 3.
    EXPECT_EQ(FormatQuickTimeVersion(0x07630000), "7.6.3");
    EXPECT_EQ(FourCCToQuotedText(QTFourCC("zyxw")), "\"zyxw\"");
    EXPECT_EQ(FourCCToQuotedText(QTFourCC("raw ")), "\"raw \"");
}

} // namespace
} // namespace bnx
