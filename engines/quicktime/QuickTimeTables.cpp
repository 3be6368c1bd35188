/*
 * Answers questions about file types, codecs and versions from fixed tables and small
 * calculations. The lookups scan a table from its top and take the first matching row, so row
 * order is part of the data: a row for one format has to stand above the row that serves any
 * format. The file-type, output-format and video tables are compile-time constants. The audio
 * lists are built in memory by the first successful audio lookup and then stay unchanged, so
 * pointers handed out remain valid for the rest of the run.
 */
#include "engines/quicktime/QuickTimeTables.h"

#include "engine/model/EngineDefs.h"

#include <cstdio>
#include <vector>

namespace bnx {

namespace {

// The pairs are searched in both directions, and neither column is unique, so a translation there
// and back need not return the value it began with.
struct FileTypeRow {
    int32_t formatId;
    uint32_t fileType;
};

// The first match wins in both directions. FORMAT_ID_3GPP2 therefore yields "3gp2", although "3G2
// " also leads back to that format, and "mpg4" yields FORMAT_ID_MP4, although
// FORMAT_ID_PLAYYAN_MP4 is written with the same type. Moving rows changes these answers.
constexpr FileTypeRow kFileTypes[] = {
    {FORMAT_ID_MOV, QTFourCC("MooV")},        {FORMAT_ID_AVI, QTFourCC("VfW ")},
    {FORMAT_ID_MP4, QTFourCC("mpg4")},        {FORMAT_ID_AAC, QTFourCC("M4A ")},
    {FORMAT_ID_IPOD, QTFourCC("M4V ")},       {FORMAT_ID_3GPP, QTFourCC("3gpp")},
    {FORMAT_ID_AMC, QTFourCC("amc ")},        {FORMAT_ID_3GPP2, QTFourCC("3gp2")},
    {FORMAT_ID_3GPP2, QTFourCC("3gp2")},      {FORMAT_ID_3GPP2, QTFourCC("3G2 ")},
    {FORMAT_ID_3GPP2_EZMOVIE, QTFourCC("kddi")}, {FORMAT_ID_PSP, QTFourCC("MSNV")},
    {FORMAT_ID_PLAYYAN_MP4, QTFourCC("mpg4")},
};

constexpr uint32_t A = QTFourCC("mp4a"), R = QTFourCC("samr"), V = QTFourCC("mp4v"), H = QTFourCC("h263"),
                   X = QTFourCC("avc1");

// Entries left out of a row are zero-initialised, and that zero FourCC is what ends the list, so a
// list using all 16 places would have no end mark. Where a list has entries, its first one is the
// single default.
constexpr QTOutputFormatRow kOutputFormats[] = {
    {FORMAT_ID_3GPP, {{A, true}, {R, false}}, {{V, true}, {H, false}, {X, false}}},
    {FORMAT_ID_3GPP2, {{A, true}, {R, false}}, {{V, true}, {H, false}, {X, false}}},
    {FORMAT_ID_3GPP2_EZMOVIE, {{A, true}, {R, false}}, {{V, true}, {H, false}}},
    {FORMAT_ID_MP4, {{A, true}}, {{V, true}, {X, false}}},
    {FORMAT_ID_AAC, {{A, true}}, {}},
    {FORMAT_ID_PLAYYAN_MP4, {{A, true}}, {{V, true}}},
    {FORMAT_ID_MOV, {}, {}},
    {FORMAT_ID_PSP, {{A, true}}, {{V, true}, {X, false}}},
    {FORMAT_ID_IPOD, {{A, true}}, {{V, true}, {X, false}}},
};

constexpr int32_t kRates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000};

// Each row gets the same last three values, so rows differ only in rate, channels, bit rate and
// sample size. Channels and bits are narrowed to 16 bits and have to fit.
AudioConstraint Row(int32_t rate, int channels, int32_t bitRate, int bits)
{
    return AudioConstraint{rate, static_cast<uint16_t>(channels), bitRate, static_cast<uint16_t>(bits), -1, 0xFFFF, 0};
}

// The finder hands out a bare pointer without a length, so a reader can recognise the end of a
// list only by this row's rate of -1.
constexpr AudioConstraint kEnd{-1, 0, 0, 0, 0, 0, 0};

// Every rate of kRates, mono and stereo, at a bit rate of `bitsPerSample` per sample and channel
// divided by `ratio`, reported as `bits` bits per sample.
std::vector<AudioConstraint> RateList(const std::vector<int>& bitsList, int bitsPerSample, int ratio)
{
    std::vector<AudioConstraint> list;
    // The product is formed before the division, which then truncates: 8000 Hz mono at 8 bits and
    // ratio 3 gives 64000 / 3 = 21333. The largest product here, 48000 * 2 * 16 = 1536000, stays
    // well inside 32 bits.
    for (const int32_t rate : kRates)
        for (const int channels : {1, 2})
            for (const int bits : bitsList)
                list.push_back(Row(rate, channels, rate * channels * bitsPerSample / ratio, bits));
    list.push_back(kEnd);
    return list;
}

// Each list is closed with kEnd by the constructor, including those that RateList returns. One
// list can serve several codecs, so a change to pcm16, for example, reaches each table row that
// points to it.
struct AudioLists {
    std::vector<AudioConstraint> none, raw, pcm16, mac3, mac6, cdx4, cdx2, qdm2, qclp, aac41, aac42, aac43, amr;

    AudioLists()
    {
        // RateList takes one sample size for the whole list. Here the bit rate follows the
        // reported size instead: 8000 Hz mono gives 64000 at 8 bits and 128000 at 16 bits, so the
        // loops are written out.
        for (const int32_t rate : kRates)
            for (const int channels : {1, 2})
                for (const int bits : {8, 16})
                    none.push_back(Row(rate, channels, rate * channels * bits, bits));
        none.push_back(kEnd);
        raw = RateList({8}, 8, 1);
        pcm16 = RateList({16}, 16, 1);
        // The MACE kinds compress 8-bit sound 3:1 and 6:1.
        mac3 = RateList({8}, 8, 3);
        mac6 = RateList({8}, 8, 6);
        // The bit rate counts 4 bits per sample while the row reports 16: 44100 Hz stereo gives
        // 44100 * 2 * 4 = 352800. The list below counts 8 bits and gives 705600.
        cdx4 = RateList({16}, 4, 1);
        cdx2 = RateList({16}, 8, 1);
        // Both lists hold the same eight bit rates, for 8000 Hz mono only, but they are separate
        // vectors, so one can change without the other.
        for (const int32_t bitRate : {4750, 5150, 5900, 6700, 7400, 7950, 10200, 12200}) {
            qdm2.push_back(Row(8000, 1, bitRate, 16));
            amr.push_back(Row(8000, 1, bitRate, 16));
        }
        qdm2.push_back(kEnd);
        amr.push_back(kEnd);
        for (const int32_t rate : kRates)
            for (const int32_t bitRate : {6800, 14000})
                qclp.push_back(Row(rate, 1, bitRate, 16));
        qclp.push_back(kEnd);
        // AAC: 8 to 48 kHz (12 kHz too), mono and stereo, from 8 kbit/s up to what the rate
        // carries (six bits per sample and channel), at most 320 kbit/s.
        constexpr int32_t kAacRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
        constexpr int32_t kAacBitRates[] = {8000,  16000, 24000,  32000,  40000,  48000,  56000,  64000,
                                            80000, 96000, 112000, 128000, 160000, 192000, 256000, 320000};
        // The lower bound grows with the channels and the upper one with rate and channels. 8000
        // Hz mono keeps 8000 to 48000, 8000 Hz stereo keeps 16000 to 96000, and 48000 Hz mono,
        // with a ceiling of 288000, stops at the listed 256000.
        for (const int32_t rate : kAacRates)
            for (const int channels : {1, 2})
                for (const int32_t bitRate : kAacBitRates)
                    if (bitRate >= 8000 * channels && bitRate <= rate * channels * 6)
                        aac41.push_back(Row(rate, channels, bitRate, 16));
        aac41.push_back(kEnd);
        // These are fixed choices, not filtered by what the rate carries: both rates get the same
        // five mono and six stereo bit rates.
        for (const int32_t rate : {24000, 48000}) {
            for (const int32_t bitRate : {20000, 24000, 32000, 48000, 64000})
                aac42.push_back(Row(rate, 1, bitRate, 16));
            for (const int32_t bitRate : {32000, 48000, 56000, 64000, 96000, 128000})
                aac42.push_back(Row(rate, 2, bitRate, 16));
        }
        aac42.push_back(kEnd);
        // Stereo only, and the two rates differ: 112000 is offered at 44100 Hz but not at 48000
        // Hz.
        for (const int32_t bitRate : {64000, 96000, 112000, 128000, 160000})
            aac43.push_back(Row(44100, 2, bitRate, 16));
        for (const int32_t bitRate : {64000, 96000, 128000, 160000})
            aac43.push_back(Row(48000, 2, bitRate, 16));
        aac43.push_back(kEnd);
    }
};

// A function-local static is constructed once, on the first call, and the language makes
// concurrent first calls wait for it. Since it is const afterwards, addresses inside its vectors
// do not move.
const AudioLists& Lists()
{
    static const AudioLists lists;
    return lists;
}

struct AudioCapRow {
    uint32_t fourcc;
    // A pointer to member names the list without needing the AudioLists object, so the table can
    // be set up before the lists have been built.
    const std::vector<AudioConstraint> AudioLists::*list;
    int32_t formatId;
};

// The three "mp4a" rows for single formats must stay above the one with format id 0, which would
// otherwise match first and hide them. FORMAT_ID_PSP gets aac42 and FORMAT_ID_IPOD gets aac43,
// while a format without its own row falls through to aac41.
const AudioCapRow kAudioCaps[] = {
    {QTFourCC("NONE"), &AudioLists::none, 0},  {QTFourCC("raw "), &AudioLists::raw, 0},
    {QTFourCC("twos"), &AudioLists::pcm16, 0}, {QTFourCC("sowt"), &AudioLists::pcm16, 0},
    {QTFourCC("fl32"), &AudioLists::pcm16, 0}, {QTFourCC("fl64"), &AudioLists::pcm16, 0},
    {QTFourCC("in24"), &AudioLists::pcm16, 0}, {QTFourCC("in32"), &AudioLists::pcm16, 0},
    {QTFourCC("23ni"), &AudioLists::pcm16, 0}, {QTFourCC("MAC3"), &AudioLists::mac3, 0},
    {QTFourCC("MAC6"), &AudioLists::mac6, 0},  {QTFourCC("cdx4"), &AudioLists::cdx4, 0},
    {QTFourCC("cdx2"), &AudioLists::cdx2, 0},  {QTFourCC("ima4"), &AudioLists::cdx4, 0},
    {QTFourCC("ulaw"), &AudioLists::cdx2, 0},  {QTFourCC("alaw"), &AudioLists::cdx2, 0},
    {QTFourCC("QDM2"), &AudioLists::qdm2, 0},  {QTFourCC("Qclp"), &AudioLists::qclp, 0},
    {QTFourCC("alac"), &AudioLists::pcm16, 0}, {A, &AudioLists::aac41, FORMAT_ID_PLAYYAN_MP4},
    {A, &AudioLists::aac42, FORMAT_ID_PSP},    {A, &AudioLists::aac43, FORMAT_ID_IPOD},
    {A, &AudioLists::aac41, 0},                {R, &AudioLists::amr, 0},
};
// The header states this count too, so a row added or removed stops the build until both are
// brought into line.
static_assert(std::size(kAudioCaps) == 24);

// A codec with this record is known but unrestricted. That differs from an unlisted codec, for
// which FindVideoCapabilities returns false.
constexpr QTVideoCapabilities kAny{-1, -1, 0, nullptr, nullptr};
constexpr float kRates43[] = {25.0f, 30.0f, -1.0f};
// The values are rounded decimals: 30000/1001 is 29.97003 and not exactly 29.97, so a computed
// rate has to be compared with some tolerance.
constexpr float kRates42[] = {14.985f, 15.0f, 24.0f, 25.0f, 29.97f, 30.0f, -1.0f};
constexpr float kRatesAvc42[] = {29.97f, -1.0f};
// Standard frame-size indexes: 5 320x240, 9 480x480, 18 160x112, 19 368x208, 20 320x176.
constexpr int32_t kSizesMp4v43[] = {20, 5, 9, -1};
constexpr int32_t kSizesMp4v42[] = {18, 5, 19, -1};
constexpr int32_t kSizesAvc43[] = {20, 5, -1};
constexpr int32_t kSizesAvc42[] = {5, -1};

struct VideoCapRow {
    uint32_t fourcc;
    QTVideoCapabilities caps;
    int32_t formatId;
};

// As in the audio table, format-specific rows precede the general one. "mp4v" for FORMAT_ID_IPOD
// is held to 256000 to 2048000 with listed rates and sizes, while for FORMAT_ID_MP4 the search
// runs on to the row of 1000 to 36550000.
constexpr VideoCapRow kVideoCaps[] = {
    {QTFourCC("raw "), kAny, 0}, {QTFourCC("cvid"), kAny, 0}, {QTFourCC("smc "), kAny, 0},
    {QTFourCC("rle "), kAny, 0}, {QTFourCC("rpza"), kAny, 0}, {QTFourCC("yuv2"), kAny, 0},
    {QTFourCC("jpeg"), kAny, 0}, {QTFourCC("mjpa"), kAny, 0}, {QTFourCC("mjpb"), kAny, 0},
    {QTFourCC(".SGI"), kAny, 0}, {QTFourCC("8BPS"), kAny, 0}, {QTFourCC("PNTG"), kAny, 0},
    {QTFourCC("gif "), kAny, 0}, {QTFourCC("kpcd"), kAny, 0}, {QTFourCC("qdgx"), kAny, 0},
    {QTFourCC("avr "), kAny, 0}, {QTFourCC("dmb1"), kAny, 0}, {QTFourCC("WRLE"), kAny, 0},
    {QTFourCC("WRAW"), kAny, 0}, {QTFourCC("path"), kAny, 0}, {QTFourCC("qdrw"), kAny, 0},
    {QTFourCC("ripl"), kAny, 0}, {QTFourCC("fire"), kAny, 0}, {QTFourCC("clou"), kAny, 0},
    {QTFourCC("h261"), kAny, 0}, {QTFourCC("h263"), kAny, 0}, {QTFourCC("dvc "), kAny, 0},
    {QTFourCC("dvcp"), kAny, 0}, {QTFourCC("dvpp"), kAny, 0}, {QTFourCC("base"), kAny, 0},
    {QTFourCC("flic"), kAny, 0}, {QTFourCC("tga "), kAny, 0}, {QTFourCC("png "), kAny, 0},
    {QTFourCC("tiff"), kAny, 0}, {QTFourCC("yuvu"), kAny, 0}, {QTFourCC("yuvs"), kAny, 0},
    {QTFourCC("cmyk"), kAny, 0}, {QTFourCC("msvc"), kAny, 0}, {QTFourCC("SVQ1"), kAny, 0},
    {QTFourCC("SVQ3"), kAny, 0}, {QTFourCC("IV41"), kAny, 0},
    {V, {64000, 1024000, 54, nullptr, nullptr}, FORMAT_ID_PLAYYAN_MP4},
    {V, {256000, 2048000, 182, kRates43, kSizesMp4v43}, FORMAT_ID_IPOD},
    {V, {96000, 768000, 182, kRates42, kSizesMp4v42}, FORMAT_ID_PSP},
    {V, {1000, 36550000, 0, nullptr, nullptr}, 0},
    {X, {512000, 768000, 182, kRates43, kSizesAvc43}, FORMAT_ID_IPOD},
    {X, {1000, 768000, 182, kRatesAvc42, kSizesAvc42}, FORMAT_ID_PSP},
    {X, {1000, 36550000, 0, nullptr, nullptr}, 0},
    {QTFourCC("b64a"), kAny, 0}, {QTFourCC("b48r"), kAny, 0}, {QTFourCC("b32a"), kAny, 0},
    {QTFourCC("b16g"), kAny, 0}, {QTFourCC("myuv"), kAny, 0}, {QTFourCC("y420"), kAny, 0},
    {QTFourCC("syv9"), kAny, 0}, {QTFourCC("2vuy"), kAny, 0}, {QTFourCC("v308"), kAny, 0},
    {QTFourCC("v408"), kAny, 0}, {QTFourCC("v216"), kAny, 0}, {QTFourCC("v210"), kAny, 0},
    {QTFourCC("v410"), kAny, 0}, {QTFourCC("r408"), kAny, 0}, {QTFourCC("mjp2"), kAny, 0},
    {QTFourCC("pxlt"), kAny, 0},
};
static_assert(std::size(kVideoCaps) == 64);

} // namespace

// Each known codec has a bit of its own, so results can be combined with OR. Any other FourCC
// gives 0.
uint32_t QuickTimeCodecFlags(uint32_t fourcc)
{
    if (fourcc == A)
        return QT_CODEC_FLAG_AAC;
    if (fourcc == R)
        return QT_CODEC_FLAG_AMR;
    if (fourcc == X)
        return QT_CODEC_FLAG_H264;
    if (fourcc == V)
        return QT_CODEC_FLAG_MPEG4;
    return 0;
}

// The comparison covers all four characters, so the trailing blank of a type such as "M4V "
// counts. When nothing matches, the output argument keeps its old value.
bool QuickTimeFormatForFileType(uint32_t fileType, int32_t& formatId)
{
    for (const FileTypeRow& row : kFileTypes)
        if (row.fileType == fileType) {
            formatId = row.formatId;
            return true;
        }
    return false;
}

bool QuickTimeFileTypeForFormat(int32_t formatId, uint32_t& fileType)
{
    for (const FileTypeRow& row : kFileTypes)
        if (row.formatId == formatId) {
            fileType = row.fileType;
            return true;
        }
    return false;
}

std::span<const QTOutputFormatRow> QuickTimeOutputFormatTable() { return kOutputFormats; }

bool FindAudioCapabilities(int32_t formatId, uint32_t fourcc, const AudioConstraint*& list)
{
    for (const AudioCapRow& row : kAudioCaps)
        if (row.fourcc == fourcc && (row.formatId == formatId || row.formatId == 0)) {
            // Rows of the table refer to static storage, so the caller must not free the list. On
            // a miss neither the lists are built nor the caller's pointer changed.
            list = (Lists().*row.list).data();
            return true;
        }
    return false;
}

bool FindVideoCapabilities(int32_t formatId, uint32_t fourcc, const QTVideoCapabilities*& record)
{
    for (const VideoCapRow& row : kVideoCaps)
        if (row.fourcc == fourcc && (row.formatId == formatId || row.formatId == 0)) {
            record = &row.caps;
            return true;
        }
    return false;
}

size_t QuickTimeAudioCapabilityRowCount() { return std::size(kAudioCaps); }
size_t QuickTimeVideoCapabilityRowCount() { return std::size(kVideoCaps); }

int32_t QuickTimeTimeScaleForRate(int32_t rate, int32_t scale)
{
    // Guards the division below; a rate that is not known gets a scale of milliseconds.
    if (rate == 0 || scale == 0)
        return 1000;
    const double fps = static_cast<double>(rate) / static_cast<double>(scale);
    // The window takes in both 24000/1001 (23.976) and exact 24. A rate outside both windows, such
    // as 15, 29.97 or 50, ends at 30000, where a picture at 50 per second lasts 600 units.
    if (fps > 23.0 && fps < 24.1)
        return 24000;
    if (fps > 24.9 && fps < 25.1)
        return 25000;
    return 30000;
}

std::string FormatQuickTimeVersion(uint32_t version)
{
    char text[32];
    // Shifts bind tighter than the mask, so the second and third numbers are the two halves of the
    // second byte: 0x07630000 gives 7, 6 and 3. The low 16 bits are not shown.
    std::snprintf(text, sizeof text, "%u.%u.%u", version / 0x1000000u, version >> 20 & 0xFu, version >> 16 & 0xFu);
    return text;
}

std::string FourCCToText(uint32_t fourcc)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>(fourcc >> shift & 0xFF);
        // A byte of 0x80 or more becomes '?' whether char is signed or not: as a negative value it
        // fails the first test, as a positive one the second. The text thus has exactly four
        // characters.
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

std::string FourCCToQuotedText(uint32_t fourcc) { return "\"" + FourCCToText(fourcc) + "\""; }

} // namespace bnx
