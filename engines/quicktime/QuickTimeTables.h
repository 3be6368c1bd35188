#pragma once
// The QuickTime engine's fixed tables: file types and format ids, the output formats with their
// codecs, the audio and video capability tables, the movie time-scale rule, version texts.
// Constant tables and pure functions: thread-safe, no state.
#include "engine/model/AbsCodec.h"

#include <cstdint>
#include <span>
#include <string>

namespace bnx {

// FourCC as a 32-bit number, first character in the top byte.
constexpr uint32_t QTFourCC(const char (&s)[5])
{
    return (uint32_t{static_cast<uint8_t>(s[0])} << 24) | (uint32_t{static_cast<uint8_t>(s[1])} << 16) |
           (uint32_t{static_cast<uint8_t>(s[2])} << 8) | uint32_t{static_cast<uint8_t>(s[3])};
}

// Codec flag bits set on the engine's codec descriptions.
constexpr uint32_t QT_CODEC_FLAG_H264 = 0x800;
constexpr uint32_t QT_CODEC_FLAG_MPEG4 = 0x400;
constexpr uint32_t QT_CODEC_FLAG_AAC = 0x1000;
constexpr uint32_t QT_CODEC_FLAG_AMR = 0x2000;
uint32_t QuickTimeCodecFlags(uint32_t fourcc);

// The file-type table (first row first).
bool QuickTimeFormatForFileType(uint32_t fileType, int32_t& formatId);
bool QuickTimeFileTypeForFormat(int32_t formatId, uint32_t& fileType);

// One row of the output-format table: up to 16 audio and 16 video FourCCs (0 ends a list), with
// the default flag per entry. Format 24 lists none: it offers every installed compressor.
struct QTOutputFormatRow {
    int32_t formatId;
    struct Entry {
        uint32_t fourcc;
        bool isDefault;
    };
    Entry audio[16];
    Entry video[16];
};
std::span<const QTOutputFormatRow> QuickTimeOutputFormatTable();

// A video capability record: bit-rate range (-1 = any), flags, allowed frame rates (ended by
// -1.0; null = any) and frame-size indexes of the standard table (ended by -1; null = any).
struct QTVideoCapabilities {
    int32_t iMinBitRate;
    int32_t iMaxBitRate;
    int32_t iFlags;
    const float* frameRates;
    const int32_t* frameSizes;
};

// First row whose FourCC matches and whose format id is `formatId` or 0 (any format).
bool FindAudioCapabilities(int32_t formatId, uint32_t fourcc, const AudioConstraint*& list);
bool FindVideoCapabilities(int32_t formatId, uint32_t fourcc, const QTVideoCapabilities*& record);
// The tables' row counts (24 audio, 64 video rows).
size_t QuickTimeAudioCapabilityRowCount();
size_t QuickTimeVideoCapabilityRowCount();

// The movie time scale for a frame rate rate/scale.
int32_t QuickTimeTimeScaleForRate(int32_t rate, int32_t scale);

// "%d.%d.%d" of a packed version (0x07600000 -> "7.6.0").
std::string FormatQuickTimeVersion(uint32_t version);
// The four characters, top byte first, in double quotes.
std::string FourCCToQuotedText(uint32_t fourcc);
// The four characters without quotes (unprintable bytes as '?').
std::string FourCCToText(uint32_t fourcc);

} // namespace bnx
