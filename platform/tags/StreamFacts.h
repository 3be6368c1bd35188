#pragma once
// Stream facts of a media file (duration, bit rates, sample rate, picture size, codec), read with
// libavformat. The tag readers take from here what the tag libraries know only roughly or not at
// all. Thread-safe: every call opens and closes its own demuxer.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace platform::tags {

struct StreamFacts {
    int64_t durationMicroseconds = 0; // of the whole file; 0 when the container does not say
    int64_t fileBitRate = 0;          // bits per second over the whole file (size / duration)
    int64_t streamBitRate = 0;        // bits per second, the sum over the streams that state one
    int64_t audioBitRate = 0;         // bits per second of the first audio stream, 0 when unknown
    int32_t sampleRate = 0;           // Hz, first audio stream
    int32_t width = 0;                // pixels, first video stream that is not a cover picture
    int32_t height = 0;
    std::string audioCodec;           // libavcodec's short name of the first audio codec ("mp3")
    bool mpegAudio = false;           // the first audio stream is MPEG-1/2 audio (layer I, II, III)
};

// nullopt when libavformat cannot open the file or finds no stream in it.
std::optional<StreamFacts> ProbeStreamFacts(const std::filesystem::path& file);

} // namespace platform::tags
