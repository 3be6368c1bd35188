/*
 * Translates the program's own format, aspect, field-order and size values into the plug-in's
 * codes, and derives the rates, counts and byte totals used around an encode. Settings travel as a
 * fixed-size byte block: Serialize writes each field at a set offset and Parse reads it back from
 * the same place. MakeNECWriteParams gathers the stream description using the count and
 * field-order helpers.
 */
#include "platform/nec/NECTables.h"

#include <cstring>

namespace bnx {

// Unknown formats need nullopt rather than 0, because 0 is the valid stream type of format 1.
std::optional<int32_t> NECStreamTypeForFormat(int32_t formatId)
{
    switch (formatId) {
    case 1: return 0;
    case 2: return 2;
    case 3: return 5;
    case 4: return 6;
    case 5: return 12;
    case 6: return 13;
    case 7: return 8;
    case 8: return 9;
    default: return std::nullopt;
    }
}

// Both dimensions must match a row exactly: 720x576 gives 0x2000E, while 576x720 gives 0.
// MPEG_Write refuses settings whose code is 0.
int32_t NECFrameSizeCode(int32_t width, int32_t height)
{
    struct Row {
        int32_t w, h, code;
    };
    static constexpr Row kRows[] = {
        {720, 480, 0x20005}, {352, 240, 0x20003}, {352, 480, 0x20007}, {704, 480, 0x20009},
        {720, 576, 0x2000E}, {352, 288, 0x2000C}, {352, 576, 0x20010}, {704, 576, 0x20012},
    };
    for (const Row& r : kRows)
        if (r.w == width && r.h == height)
            return r.code;
    return 0;
}

int32_t NECAspectCode(int32_t aspect)
{
    switch (aspect) {
    case 1: return 2;
    case 2: return 3;
    case 3: return 12;
    case 4: return 8;
    case 5: return 0xFFFF;
    default: return 0;
    }
}

int32_t NECFieldOrder(int32_t fieldOrder)
{
    switch (fieldOrder) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    default: return 0;
    }
}

// Modes 2, 3 and 4 turn the bits-per-second maximum into kbps, so 9800000 gives 9800. Other modes
// take 95% of the average, so 6000 gives 5700; the product is 64-bit to avoid overflow before the
// division.
int32_t NECMaxRateKbps(int32_t rateMode, int32_t averageKbps, int32_t maximumBitRate)
{
    if (rateMode == 2 || rateMode == 3 || rateMode == 4)
        return maximumBitRate / 1000;
    return static_cast<int32_t>(static_cast<int64_t>(averageKbps) * 19 / 20);
}

// Counts one second more than the duration and rounds down: 30000/1001 over 10 seconds gives 329
// frames. A zero duration therefore still yields 29.
int64_t NECVideoFrameCount(int64_t rate, int64_t scale, int64_t durationUs)
{
    if (scale <= 0 || rate <= 0 || durationUs < 0)
        return 0;
    return rate * (durationUs + 1000000) / (scale * 1000000);
}

// Adds the same extra second as the frame count: 48000 Hz over 10 seconds gives 528000 samples.
int64_t NECAudioSampleCount(int64_t sampleRate, int64_t durationUs)
{
    if (sampleRate <= 0 || durationUs < 0)
        return 0;
    return sampleRate * (durationUs + 1000000) / 1000000;
}

int64_t NECExpectedBytes(int64_t bitRate, int64_t positionUs)
{
    if (bitRate <= 0 || positionUs <= 0)
        return 0;
    // Split to stay inside 64 bits for long positions at high rates.
    return bitRate * (positionUs / 8000000) + bitRate * (positionUs % 8000000) / 8000000;
}

const char* NECAudioCodecName(int32_t codecId)
{
    switch (codecId) {
    case 2:
    case 3:
    case 4: return "MPEG-1 Layer 2";
    case NEC_AUDIO_LPCM: return "Linear PCM";
    case NEC_AUDIO_AC3: return "AC3";
    default: return "";
    }
}

// Covers every stream type NECStreamTypeForFormat can return; other values give an empty string,
// not null.
const char* NECVideoCodecName(int32_t streamType)
{
    switch (streamType) {
    case 0:
    case 5:
    case 6: return "MPEG1-Video";
    case 2:
    case 8:
    case 9:
    case 12:
    case 13: return "MPEG2-Video";
    default: return "";
    }
}

namespace {

// Stores the low byte first whatever the host's byte order; -2 becomes FE FF FF FF.
void Put32(uint8_t* b, size_t at, int32_t v)
{
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(u >> (8 * i));
}

void Put16(uint8_t* b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

int32_t Get32(const uint8_t* b, size_t at)
{
    uint32_t u = 0;
    // Widening to unsigned before the shift keeps a high top byte from overflowing a signed int.
    for (int i = 0; i < 4; ++i)
        u |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return static_cast<int32_t>(u);
}

uint16_t Get16(const uint8_t* b, size_t at)
{
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

} // namespace

// Offsets must stay in step with Parse. The block starts zeroed, so the gaps between fields, such
// as bytes 8 to 11, go out as zero.
std::array<uint8_t, NECEncoderSettings::kSize> NECEncoderSettings::Serialize() const
{
    std::array<uint8_t, kSize> b{};
    uint8_t* p = b.data();
    Put32(p, 0, averageKbps);
    Put32(p, 4, quality);
    Put32(p, 12, rateControl);
    Put32(p, 16, searchRange);
    Put32(p, 20, bFrames);
    Put32(p, 24, gopLength);
    Put32(p, 32, frameSizeCode);
    Put32(p, 36, sceneChange);
    Put32(p, 44, maxKbps);
    Put32(p, 56, closedGop);
    Put32(p, 60, aspectCode);
    Put32(p, 140, audioCodec);
    Put32(p, 148, audioKbps);
    Put32(p, 152, audioRate);
    Put32(p, 220, value220);
    Put32(p, 224, value224);
    Put16(p, 228, videoSystem);
    Put16(p, 230, value230);
    static_assert(230 + 2 <= kSize);
    return b;
}

// Takes no length, so the caller must supply a block readable through byte 231. Gaps are ignored
// and no value is checked here.
NECEncoderSettings NECEncoderSettings::Parse(const uint8_t* p)
{
    NECEncoderSettings s;
    s.averageKbps = Get32(p, 0);
    s.quality = Get32(p, 4);
    s.rateControl = Get32(p, 12);
    s.searchRange = Get32(p, 16);
    s.bFrames = Get32(p, 20);
    s.gopLength = Get32(p, 24);
    s.frameSizeCode = Get32(p, 32);
    s.sceneChange = Get32(p, 36);
    s.maxKbps = Get32(p, 44);
    s.closedGop = Get32(p, 56);
    s.aspectCode = Get32(p, 60);
    s.audioCodec = Get32(p, 140);
    s.audioKbps = Get32(p, 148);
    s.audioRate = Get32(p, 152);
    s.value220 = Get32(p, 220);
    s.value224 = Get32(p, 224);
    s.videoSystem = Get16(p, 228);
    s.value230 = Get16(p, 230);
    return s;
}

// The counts are computed whatever hasVideo and hasAudio say. The callback and settings pointers
// are not assigned here, and MPEG_Write returns 0 without them.
NECWriteParams MakeNECWriteParams(bool hasVideo, int32_t rate, int32_t scale, int32_t width, int32_t height,
                                  bool hasAudio, int32_t channels, int32_t sampleRate, int32_t fieldOrder,
                                  int64_t durationUs)
{
    NECWriteParams p;
    p.hasVideo = hasVideo ? 1 : 0;
    // Frames per second times 1000, rounded down: 30000/1001 gives 29970. A scale of zero or less
    // gives 0 instead of dividing.
    p.frameRateMilli = scale > 0 ? static_cast<int32_t>(static_cast<int64_t>(rate) * 1000 / scale) : 0;
    p.width = width;
    p.height = height;
    p.videoFrames = NECVideoFrameCount(rate, scale, durationUs);
    p.hasAudio = hasAudio ? 1 : 0;
    p.wave.channels = static_cast<uint16_t>(channels);
    p.wave.samplesPerSec = static_cast<uint32_t>(sampleRate);
    // Two bytes per sample per channel: stereo gives 4, and at 48000 Hz the next line makes 192000
    // bytes per second from it.
    p.wave.blockAlign = static_cast<uint16_t>(channels * 2);
    p.wave.avgBytesPerSec = static_cast<uint32_t>(p.wave.blockAlign) * static_cast<uint32_t>(sampleRate);
    p.audioSamples = NECAudioSampleCount(sampleRate, durationUs);
    p.fieldOrder = NECFieldOrder(fieldOrder);
    return p;
}

} // namespace bnx
