#pragma once
// The codec plug-ins the stand-in producer offers: what FFmpeg can encode into its rm muxer.
// Video: "rv10" and "rv20". Audio: "dnet" (AC-3) and "lpcJ" (RealAudio 1.0, 8 kHz mono; other
// input rates are resampled). There is no cook encoder, so "cook" is never offered.
#include <cstdint>
#include <span>

namespace platform::realmedia {

struct ProducerAudioFlavor {
    const char* codecName;      // "dnet", "lpcJ"
    const char* longName;
    uint32_t flavor;            // the codec's flavor number
    uint32_t sampleRate;        // Hz
    uint32_t channelFormat;     // the channel mask: 4 mono, 3 stereo
    uint32_t avgBitrate;        // bit/s
};

struct ProducerVideoCodec {
    const char* codecName;      // "rv10", "rv20"
    const char* longName;
};

std::span<const ProducerAudioFlavor> ProducerAudioFlavors();
std::span<const ProducerVideoCodec> ProducerVideoCodecs();

// The sample format the audio pins take (16-bit signed, machine order) and the colour format
// of the video pins (BGR24, rows top to bottom... as the pin's format says).
inline constexpr uint32_t kAudioSampleFormatS16 = 1032;

} // namespace platform::realmedia
