#pragma once
// The NEC engine's fixed tables and the two blocks it hands the plug-in: both sides build with
// them, so they stand in the layer where the engine and the plug-in meet.
//
// Contract
// - NECWriteParams is this program's own record (not a byte image): the plug-in runs in our
//   process and gets native pointers to the callback and the settings. It never reaches a file.
// - NECEncoderSettings is the 260-byte settings block; Serialize writes it field by field,
//   little-endian, and Parse reads it back the same way (the stand-in plug-in uses Parse).
// - Counts and byte figures are 64-bit; a zero divisor gives 0 instead of a fault.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace bnx {

constexpr int32_t NEC_AUDIO_AC3 = 0x8001;
constexpr int32_t NEC_AUDIO_LPCM = 0x8000;

// The plug-in's stream type for a destination format id; nullopt for ids without one.
std::optional<int32_t> NECStreamTypeForFormat(int32_t formatId);
// DVD frame-size code for a picture size; 0 for sizes a DVD stream does not have.
int32_t NECFrameSizeCode(int32_t width, int32_t height);
// Aspect code for the destination's aspect value; 0 for unknown values.
int32_t NECAspectCode(int32_t aspect);
// The plug-in's field order from the destination's field-order value (0 progressive, 1 bottom
// field first, 2 top field first): 1, 2 and 4; 0 for other values.
int32_t NECFieldOrder(int32_t fieldOrder);
// Maximum kbit/s: the destination's maximum when a rate-control mode is set, else 19/20 of the
// average (kbit/s), so a mode-0 stream keeps headroom below its cap.
int32_t NECMaxRateKbps(int32_t rateMode, int32_t averageKbps, int32_t maximumBitRate);
// Frames for an expected duration D (microseconds) plus one second: rate x (D + 1 s) /
// (scale x 1 s). 0 when scale is 0 or D is negative.
int64_t NECVideoFrameCount(int64_t rate, int64_t scale, int64_t durationUs);
// Samples for D plus one second; 0 when the sample rate is 0 or D is negative.
int64_t NECAudioSampleCount(int64_t sampleRate, int64_t durationUs);
// Bytes expected up to a position at a bit rate: bitRate x positionUs / 8000000.
int64_t NECExpectedBytes(int64_t bitRate, int64_t positionUs);

// Names of the codecs of the engine.
const char* NECAudioCodecName(int32_t codecId);
const char* NECVideoCodecName(int32_t streamType);

struct NECEncoderSettings {
    static constexpr size_t kSize = 260;

    int32_t averageKbps = 0;        // 0
    int32_t quality = 0;            // 4
    int32_t rateControl = 0;        // 12: 2 CBR, 3 two-pass VBR, else 0
    int32_t searchRange = 0;        // 16
    int32_t bFrames = 0;            // 20
    int32_t gopLength = 0;          // 24
    int32_t frameSizeCode = 0;      // 32
    int32_t sceneChange = 0;        // 36
    int32_t maxKbps = 0;            // 44
    int32_t closedGop = 0;          // 56
    int32_t aspectCode = 0;         // 60
    int32_t audioCodec = 0;         // 140
    int32_t audioKbps = 0;          // 148
    int32_t audioRate = 48000;      // 152
    int32_t value220 = 2;           // 220
    int32_t value224 = 1;           // 224
    uint16_t videoSystem = 0;       // 228: 0 NTSC (type 8), 1 PAL (type 9)
    uint16_t value230 = 5;          // 230

    std::array<uint8_t, kSize> Serialize() const;
    static NECEncoderSettings Parse(const uint8_t* block);
};

struct NECWaveFormat {
    uint16_t formatTag = 1;
    uint16_t channels = 0;
    uint32_t samplesPerSec = 0;
    uint32_t avgBytesPerSec = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 16;
    uint16_t extraSize = 0;
};

// The callback the plug-in pulls through: context, id, two values, out pointer.
using NECCallback = int (*)(void* context, int id, int value1, int value2, void* out);

struct NECWriteParams {
    int32_t hasVideo = 0;
    int32_t frameRateMilli = 0;     // rate x 1000 / scale
    int32_t width = 0;
    int32_t height = 0;
    int64_t videoFrames = 0;
    int32_t hasAudio = 0;
    NECWaveFormat wave;
    int64_t audioSamples = 0;
    NECCallback callback = nullptr;
    const uint8_t* settings = nullptr;  // NECEncoderSettings::kSize bytes
    int32_t fieldOrder = 0;
};

// Fills the record's integer fields; guarded against zero scale and sample rate.
NECWriteParams MakeNECWriteParams(bool hasVideo, int32_t rate, int32_t scale, int32_t width, int32_t height,
                                  bool hasAudio, int32_t channels, int32_t sampleRate, int32_t fieldOrder,
                                  int64_t durationUs);

} // namespace bnx
