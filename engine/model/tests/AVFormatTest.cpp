/*
 * Pins down what a format object derives from its format id and, for the overhead, from its engine
 * id as well: supported streams, names, parameter sets, audio constraints and default encoder
 * values. Tests that cover many formats walk a table of expected rows and build a fresh format for
 * each, with the format id in the message so that a failing row can be found. Some plant a number
 * in a field first, to tell a written default from an untouched one. The codecs are simple doubles
 * owned by the test itself.
 */
#include "engine/model/AVFormat.h"
#include "engine/model/FmtParamSet.h"
#include "engine/model/StreamInfo.h"

#include <gtest/gtest.h>

#include <string>

using namespace bnx;

namespace {

// The unnamed namespace lets other test files use the same class name in one program.
class TestVideoCodec : public CVideoCodec {
public:
    TestVideoCodec(int32_t id, const char* name) : CVideoCodec(ENGINE_ID_DSHOW), m_id(id), m_name(name) {}
    void GetIntCodecName(std::string& name) const override { name = m_name; }
    int32_t GetCodecID() const override { return m_id; }

private:
    int32_t m_id;
    std::string m_name;
};

class TestAudioCodec : public CAudioCodec {
public:
    explicit TestAudioCodec(int32_t id) : CAudioCodec(ENGINE_ID_DSHOW), m_id(id) {}
    void GetIntCodecName(std::string& name) const override { name = "audio" + std::to_string(m_id); }
    int32_t GetCodecID() const override { return m_id; }

private:
    int32_t m_id;
};

} // namespace

TEST(AVFormat, SupportWordsAndOptionFlagByFormatId)
{
    struct Case {
        int32_t id;
        int32_t video, audio, text;
        uint8_t option;
    };
    // 11, 26 and 50 have audio only, 49 has video only, and 18, 20 and 24 are the only rows with
    // text. The option flag does not follow from the words: 33 has it set, while 17, 32 and 52
    // have the same three words without it.
    static const Case kCases[] = {
        {11, 0, 3, 0, 0}, {26, 0, 3, 0, 0}, {50, 0, 3, 0, 0}, {49, 3, 0, 0, 0},
        {17, 1, 1, 0, 0}, {32, 1, 1, 0, 0}, {52, 1, 1, 0, 0}, {33, 1, 1, 0, 1},
        {18, 3, 1, 1, 1}, {20, 3, 1, 1, 1}, {24, 3, 1, 1, 1}, {7, 3, 1, 0, 1},
        {46, 3, 1, 0, 1}, {1, 3, 1, 0, 0},  {35, 3, 1, 0, 0}, {0, 3, 1, 0, 0},
    };
    for (const auto& c : kCases) {
        CAVFormat format(ENGINE_ID_DSHOW, c.id, true);
        EXPECT_EQ(format.GetStreamSupport(STREAM_TYPE_VIDEO), c.video) << "format " << c.id;
        EXPECT_EQ(format.GetStreamSupport(STREAM_TYPE_AUDIO), c.audio) << "format " << c.id;
        EXPECT_EQ(format.GetStreamSupport(STREAM_TYPE_3GPPTEXT), c.text) << "format " << c.id;
        // No row supports data or sub-picture streams, so these two need no column.
        EXPECT_EQ(format.GetStreamSupport(STREAM_TYPE_DATA), 0) << "format " << c.id;
        EXPECT_EQ(format.GetStreamSupport(STREAM_TYPE_SUBPICTURE), 0) << "format " << c.id;
        EXPECT_EQ(format.GetOptionFlag(), c.option) << "format " << c.id;
    }
}

TEST(AVFormat, SupportsStreamTypeReadsTheCarriedBit)
{
    CAVFormat mp3(ENGINE_ID_DSHOW, FORMAT_ID_MP3, false);
    EXPECT_FALSE(mp3.SupportsStreamType(STREAM_TYPE_VIDEO));
    EXPECT_TRUE(mp3.SupportsStreamType(STREAM_TYPE_AUDIO));

    // Two formats of the same engine that differ in text support, so the answer has to come from
    // the format id.
    CAVFormat mobile(ENGINE_ID_QUICKTIME, FORMAT_ID_3GPP_MOBILE, false);
    CAVFormat mp4(ENGINE_ID_QUICKTIME, FORMAT_ID_MP4, false);
    EXPECT_TRUE(mobile.SupportsStreamType(STREAM_TYPE_3GPPTEXT));
    EXPECT_FALSE(mp4.SupportsStreamType(STREAM_TYPE_3GPPTEXT));

    // A type outside the five words is never supported (and never read past the words).
    EXPECT_FALSE(mp4.SupportsStreamType(-1));
    // The valid types are 0 to 4, so -1 and 5 are the nearest values outside; for such a type
    // GetStreamSupport answers 0.
    EXPECT_FALSE(mp4.SupportsStreamType(5));
    EXPECT_EQ(mp4.GetStreamSupport(100), 0);
}

TEST(AVFormat, NameExtensionAndIdentity)
{
    CAVFormat divx(ENGINE_ID_DSHOW, FORMAT_ID_DIVX, false);
    // Starts filled, so that the getters are seen to replace the text and not to append to it.
    std::string text = "stale";
    divx.GetFormatName(text);
    EXPECT_EQ(text, "DivX");
    divx.GetFileExtension(text);
    EXPECT_EQ(text, "avi");
    EXPECT_EQ(divx.GetFormatID(), 47);
    EXPECT_EQ(divx.GetEngineID(), 9);
    EXPECT_FALSE(divx.IsInput());
    EXPECT_EQ(divx.GetInputFormat(), nullptr);

    // This format has neither a name nor an extension. The string still holds the extension of the
    // format before, so the first empty result proves that the getter wrote it.
    CAVFormat elementary(ENGINE_ID_DSHOW, FORMAT_ID_ELEMENTARY, true);
    elementary.GetFormatName(text);
    EXPECT_EQ(text, "");
    elementary.GetFileExtension(text);
    EXPECT_EQ(text, "");
    EXPECT_TRUE(elementary.IsInput());
}

TEST(AVFormat, CodecListsLookupsAndDefaults)
{
    // Declared before the format, so they are destroyed after it; the format only points at them
    // and does not own them.
    TestVideoCodec mpeg2(100001, "mpeg2"), mpeg2Again(100001, "second"), h264(100002, "h264");
    TestAudioCodec mp2(80), ac3(0x8001);
    CAVFormat format(ENGINE_ID_DSHOW, FORMAT_ID_MPEG2, false);
    format.AddVideoCodec(&mpeg2);
    format.AddVideoCodec(&mpeg2Again);
    format.AddVideoCodec(&h264);
    format.AddAudioCodec(&mp2);
    format.AddAudioCodec(&ac3);

    // The second codec with id 100001 is stored too, although the lookup by id does not reach it.
    EXPECT_EQ(format.GetVideoCodecs().size(), 3u);
    EXPECT_EQ(format.FindVideoCodec(100001), &mpeg2);   // the first of that id
    EXPECT_EQ(format.FindVideoCodec(7), nullptr);
    EXPECT_EQ(format.FindAudioCodec(0x8001), &ac3);

    // Selection goes by id among the codecs already added, and 0 means that one was found.
    EXPECT_EQ(format.SelectDefaultVideoCodec(100002), 0);
    EXPECT_EQ(format.GetDefaultVideoCodec(), &h264);
    EXPECT_EQ(format.SelectDefaultAudioCodec(80), 0);
    EXPECT_EQ(format.GetDefaultAudioCodec(), &mp2);

    // An id the format does not offer: -7 and the earlier default is gone.
    EXPECT_EQ(format.SelectDefaultAudioCodec(12345), RC_NOT_AVAILABLE);
    EXPECT_EQ(format.GetDefaultAudioCodec(), nullptr);
    EXPECT_EQ(format.SelectDefaultVideoCodec(-1), -7);
    EXPECT_EQ(format.GetDefaultVideoCodec(), nullptr);

    // Takes the codec itself rather than an id, and works again after the failed selection cleared
    // the default.
    EXPECT_EQ(format.SetDefaultAudioCodec(&ac3), 0);
    EXPECT_EQ(format.GetDefaultAudioCodec(), &ac3);
}

TEST(AVFormat, OverheadByFormatAndEngine)
{
    struct Case {
        int32_t format, engine;
        double ratio;
        int32_t fixed;
    };
    // Overhead is given as a ratio or as a fixed number, never as both in one row. The engine
    // matters as well as the format: 42 has 0.025 with ENGINE_ID_QUICKTIME but 0.1 with
    // ENGINE_ID_DSHOW, and 1 changes from a ratio of 0.043 to a fixed 31600. Formats 11 and 9 have
    // neither.
    static const Case kCases[] = {
        {42, ENGINE_ID_QUICKTIME, 0.025, 0}, {42, ENGINE_ID_DSHOW, 0.1, 0},
        {42, ENGINE_ID_REALMEDIA, 0.1, 0},   {48, ENGINE_ID_QUICKTIME, 0.025, 0},
        {1, ENGINE_ID_NECMPEG2, 0.043, 0},   {8, ENGINE_ID_NECMPEG2, 0.043, 0},
        {1, ENGINE_ID_DSHOW, 0.0, 31600},    {4, ENGINE_ID_DSHOW, 0.0, 31600},
        {2, ENGINE_ID_DSHOW, 0.0, 67600},    {7, ENGINE_ID_DSHOW, 0.0, 67600},
        {32, ENGINE_ID_DSHOW, 0.045, 0},     {53, ENGINE_ID_QUICKTIME, 0.045, 0},
        {11, ENGINE_ID_DSHOW, 0.0, 0},       {9, ENGINE_ID_DSHOW, 0.0, 0},
    };
    for (const auto& c : kCases) {
        CAVFormat format(c.engine, c.format, false);
        EXPECT_DOUBLE_EQ(format.GetOverheadRatio(), c.ratio) << "format " << c.format << " engine " << c.engine;
        EXPECT_EQ(format.GetFixedOverhead(), c.fixed) << "format " << c.format << " engine " << c.engine;
    }
}

TEST(AVFormat, CreateParamSetByFormat)
{
    struct Case {
        int32_t format;
        int32_t setFormatId;   // 0: no set
    };
    // A set may carry another id than its format: 47, 52 and 53 expect 32, while the other formats
    // with a set expect their own id.
    static const Case kCases[] = {
        {11, 11}, {28, 28}, {44, 44}, {32, 32}, {47, 32}, {52, 32}, {53, 32}, {42, 42},
        {35, 0},  {1, 0},   {0, 0},
    };
    for (const auto& c : kCases) {
        CAVFormat format(ENGINE_ID_DSHOW, c.format, false);
        auto set = format.CreateParamSet();
        if (c.setFormatId == 0) {
            EXPECT_EQ(set, nullptr) << "format " << c.format;
            // Ends the row here, as there is no set to look into.
            continue;
        }
        // Fatal, because the lines below read through the pointer.
        ASSERT_NE(set, nullptr) << "format " << c.format;
        auto* fmt = dynamic_cast<CFmtParamSet*>(set.get());
        ASSERT_NE(fmt, nullptr);
        EXPECT_EQ(fmt->GetKind(), PARAMSET_FORMAT);
        EXPECT_EQ(fmt->m_iFormatID, c.setFormatId) << "format " << c.format;
    }
    // The id alone does not show the class of a set, so two formats are checked for that too; FLV
    // uses the AVI class.
    CAVFormat avi(ENGINE_ID_DSHOW, FORMAT_ID_FLV, false);
    EXPECT_NE(dynamic_cast<CAVIParamSet*>(avi.CreateParamSet().get()), nullptr);
    CAVFormat psp(ENGINE_ID_QUICKTIME, FORMAT_ID_PSP, false);
    EXPECT_NE(dynamic_cast<CPSPParamSet*>(psp.CreateParamSet().get()), nullptr);
}

TEST(AVFormat, AudioConstraintTables)
{
    // Turns a constraint table into one string, with the six fields of a row separated by slashes
    // and closed by a semicolon, so that a single comparison covers the values, the number of rows
    // and their order.
    auto rows = [](int32_t formatId) {
        CAVFormat format(ENGINE_ID_DSHOW, formatId, false);
        std::string out;
        // A null table becomes the word none, which keeps it apart from a table without rows,
        // whose string would be empty.
        const AudioConstraint* row = format.GetAudioConstraints(0);
        if (!row)
            return std::string("none");
        // A row with sample rate -1 ends the table and is not printed; without it the loop would
        // run past the end.
        for (; row->iSampleRate != -1; ++row)
            out += std::to_string(row->iSampleRate) + "/" + std::to_string(row->nChannels) + "/" +
                   std::to_string(row->iBitRate) + "/" + std::to_string(row->nBitsPerSample) + "/" +
                   std::to_string(row->iValue3) + "/" + std::to_string(row->nValue3) + ";";
        return out;
    };
    EXPECT_EQ(rows(3), "44100/65535/224000/65535/-1/65535;");
    EXPECT_EQ(rows(6), "44100/65535/-1/65535/-1/65535;");
    // 48000 has to come before 44100, as the order is part of the comparison.
    EXPECT_EQ(rows(8), "48000/2/-1/65535/-1/65535;44100/2/-1/65535/-1/65535;");
    EXPECT_EQ(rows(44), "8000/1/32000/16/-1/65535;");
    EXPECT_EQ(rows(1), "none");
    EXPECT_EQ(rows(42), "none");
}

TEST(AVFormat, DefaultVideoInfoByFormat)
{
    struct Case {
        int32_t format;
        int32_t width, height, rate, scale, bitrate, target, gop, option, bframes, interlace, quality,
            encoderQuality, formatDefault;
    };
    // Fields a row leaves unchanged keep the construction values (-1, 4000000, 12, 31, 0, ...).
    static const Case kCases[] = {
        {1, 352, 240, 30000, 1001, 1016000, 1016000, 15, 15, 3, 0, 0, 0, 1},
        {2, 720, 480, 30000, 1001, 6500000, 6500000, 15, 31, 3, 0, 0, 0, 1},
        {4, 352, 240, 30000, 1001, 1150000, 1150000, 15, 15, 3, 0, 0, 0, 1},
        {6, 480, 480, 30000, 1001, 2520000, 2520000, 15, 31, 3, 2, 0, 0, 1},
        {7, 720, 480, 30000, 1001, 4500000, 4500000, 15, 31, 3, 2, 0, 0, 1},
        {44, 176, 144, 15, 1, 352000, 352000, 60, 31, 0, 0, 100, 0, 1},
        {30, 320, 240, 30000, 1001, 350000, 350000, 60, 31, 0, 0, 100, 0, 1},
        {53, 640, 480, 30000, 1001, 700000, 700000, 60, 31, 0, 0, 100, 0, 1},
        {35, 640, 480, 30000, 1001, 2000000, 4000000, 3, 31, 0, 0, 100, 100, 1},
        {11, -1, -1, -1, 1, 200000, 4000000, 12, 31, 0, 0, 0, 0, 0},
    };
    for (const auto& c : kCases) {
        CAVFormat format(ENGINE_ID_DSHOW, c.format, false);
        // A fresh description for each row, so fields that the format leaves alone show their
        // construction values. In row 35 the target stays at 4000000 that way while the bit rate
        // becomes 2000000.
        CExtVideoInfo info;
        info.iMotionSearchRange = 9;   // the MPEG rows reset it
        format.GetDefaultVideoInfo(info);
        // Ids 1 to 8 count as MPEG here; the table has 1, 2, 4, 6 and 7 of them.
        const bool mpeg = c.format >= 1 && c.format <= 8;
        EXPECT_EQ(info.m_iWidth, c.width) << "format " << c.format;
        EXPECT_EQ(info.m_iHeight, c.height) << "format " << c.format;
        EXPECT_EQ(info.m_iRate, c.rate) << "format " << c.format;
        EXPECT_EQ(info.m_iScale, c.scale) << "format " << c.format;
        EXPECT_EQ(info.m_iBitrate, c.bitrate) << "format " << c.format;
        EXPECT_EQ(info.iTargetBitRate, c.target) << "format " << c.format;
        EXPECT_EQ(info.gop_size, c.gop) << "format " << c.format;
        EXPECT_EQ(info.iOptionValue, c.option) << "format " << c.format;
        EXPECT_EQ(info.iBFrames, c.bframes) << "format " << c.format;
        // Construction gives 0 as well, so only the planted 9 makes the reset visible.
        EXPECT_EQ(info.iMotionSearchRange, mpeg ? 0 : 9) << "format " << c.format;
        EXPECT_EQ(info.m_iInterlaceMode, c.interlace) << "format " << c.format;
        EXPECT_EQ(info.m_iQuality, c.quality) << "format " << c.format;
        EXPECT_EQ(info.iEncoderQuality, c.encoderQuality) << "format " << c.format;
        EXPECT_EQ(info.iFormatDefault1, c.formatDefault) << "format " << c.format;
        EXPECT_EQ(info.iFormatDefault2, c.formatDefault) << "format " << c.format;
        // Expected for each format of the table, row 11 included, where the ratio from
        // construction would be 1.0.
        EXPECT_DOUBLE_EQ(info.m_dAspectRatio, 1.3333333333333333) << "format " << c.format;
        EXPECT_EQ(info.iAspectRatioCode, 1) << "format " << c.format;
        // No default codec was selected, so the id remains 0.
        EXPECT_EQ(info.m_iCodecID, 0) << "format " << c.format;
    }
}

TEST(AVFormat, DefaultVideoInfoKeepsInterlaceWhereTheFormatHasNone)
{
    CAVFormat mpeg1(ENGINE_ID_DSHOW, FORMAT_ID_MPEG1, false);
    CExtVideoInfo info;
    // Not the 0 from construction, because in the table test a written 0 and an untouched 0 look
    // alike. MPEG-1 must leave this 1 in place; the same description then goes on to MPEG-2, which
    // must overwrite it with 0.
    info.m_iInterlaceMode = 1;
    mpeg1.GetDefaultVideoInfo(info);
    EXPECT_EQ(info.m_iInterlaceMode, 1);

    CAVFormat mpeg2(ENGINE_ID_DSHOW, FORMAT_ID_MPEG2, false);
    mpeg2.GetDefaultVideoInfo(info);
    EXPECT_EQ(info.m_iInterlaceMode, 0);
}

TEST(AVFormat, DefaultInfosTakeTheDefaultCodecIds)
{
    TestVideoCodec wmv(0x33564D57, "WMV3");
    TestAudioCodec wma(0x161);
    CAVFormat format(ENGINE_ID_DSHOW, FORMAT_ID_WMV, false);
    format.AddVideoCodec(&wmv);
    format.AddAudioCodec(&wma);
    // The codecs have to be added before this. A failed selection leaves no default, so the test
    // stops here instead of reporting wrong ids further down.
    ASSERT_EQ(format.SelectDefaultVideoCodec(0x33564D57), 0);
    ASSERT_EQ(format.SelectDefaultAudioCodec(0x161), 0);

    CExtVideoInfo video;
    format.GetDefaultVideoInfo(video);
    EXPECT_EQ(video.m_iCodecID, 0x33564D57);
    CExtAudioInfo audio;
    format.GetDefaultAudioInfo(audio);
    EXPECT_EQ(audio.m_iCodecID, 0x161);
}

TEST(AVFormat, DefaultAudioInfoByFormat)
{
    struct Case {
        int32_t format;
        int32_t sampleRate;
        uint16_t channels;
        int32_t bitRate;
        uint16_t bits;
        int32_t maxBitRate, sampleSize;
    };
    // Row 42 shows an untouched description: 44100 Hz, 1 channel, bit rate -1 and 0 bits are the
    // values from construction. Formats 26 and 35 are the only rows with a maximum, 202000, which
    // is 10000 above their bit rate, and the only ones with sample size 0.
    static const Case kCases[] = {
        {1, 44100, 2, 224000, 16, 0, 1},      {5, 44100, 2, 224000, 16, 0, 1},
        {2, 44100, 2, 128000, 16, 0, 1},      {8, 44100, 2, 192000, 16, 0, 1},
        {11, 44100, 2, 128000, 0xFFFF, 0, 1}, {26, 48000, 2, 192000, 16, 202000, 0},
        {35, 48000, 2, 192000, 16, 202000, 0}, {28, 8000, 1, 32000, 0xFFFF, 0, 1},
        {30, 44100, 2, 44100, 16, 0, 1},      {45, 48000, 2, 128000, 16, 0, 1},
        {52, 48000, 2, 128000, 16, 0, 1},     {42, 44100, 1, -1, 0, 0, 1},
    };
    for (const auto& c : kCases) {
        CAVFormat format(ENGINE_ID_DSHOW, c.format, false);
        CExtAudioInfo info;
        // Differs from the 0 of construction, so that a format which writes the mode can be told
        // from one that does not.
        info.iBitRateMode = 2;
        format.GetDefaultAudioInfo(info);
        EXPECT_EQ(info.iSampleRate, c.sampleRate) << "format " << c.format;
        EXPECT_EQ(info.nChannels, c.channels) << "format " << c.format;
        EXPECT_EQ(info.iBitRate, c.bitRate) << "format " << c.format;
        EXPECT_EQ(info.nBitsPerSample, c.bits) << "format " << c.format;
        EXPECT_EQ(info.iMaxBitRate, c.maxBitRate) << "format " << c.format;
        EXPECT_EQ(info.iSampleSize, c.sampleSize) << "format " << c.format;
        // Rows with a maximum bit rate must set the mode to 0; the others must leave the planted
        // 2.
        EXPECT_EQ(info.iBitRateMode, c.maxBitRate ? 0 : 2) << "format " << c.format;
    }
}

TEST(VideoCodec, SupportsBitRateNeedsCapabilitiesWithAMaximum)
{
    TestVideoCodec codec(1, "c");
    EXPECT_EQ(codec.m_uFlags, 0u);
    EXPECT_EQ(codec.GetEngineID(), ENGINE_ID_DSHOW);
    EXPECT_FALSE(codec.SupportsBitRate());
    EXPECT_EQ(codec.GetCapabilities(), nullptr);

    // The second value is the maximum bit rate. Having capabilities is not enough: with -1 there
    // the answer stays false, and with 8000000 it becomes true.
    codec.SetCapabilities({0, -1, 0, 0});
    EXPECT_FALSE(codec.SupportsBitRate());
    codec.SetCapabilities({64000, 8000000, 3, 0});
    EXPECT_TRUE(codec.SupportsBitRate());
    ASSERT_NE(codec.GetCapabilities(), nullptr);
    EXPECT_EQ(codec.GetCapabilities()->iMaxBitRate, 8000000);

    // A new audio codec has no run-time parameter sets, which shows as null and not as an empty
    // list.
    TestAudioCodec audio(80);
    EXPECT_EQ(audio.GetRunTimeParamSets(), nullptr);
}
