#pragma once
// The vocabulary every media engine describes itself in: engine ids, result codes, stream
// types, the format-id table shared by all engines, the standard frame sizes and frame-rate
// fractions. Everything here is a constant table or a pure function: thread-safe, no state.
#include <cstdint>
#include <span>
#include <string>

namespace bnx {

// Engine ids.
constexpr int32_t ENGINE_ID_QUICKTIME = 3;
constexpr int32_t ENGINE_ID_NECMPEG2 = 6;
constexpr int32_t ENGINE_ID_REALMEDIA = 8;
constexpr int32_t ENGINE_ID_DSHOW = 9;

// Result codes of engine, reader and writer operations: 0 and positive values are success,
// negative values failures.
constexpr int32_t RC_OK = 0;
constexpr int32_t RC_FAIL = -1;
constexpr int32_t RC_DISK_FULL = -2;          // the engines map HRESULT 0x80070070 here
constexpr int32_t RC_OUT_OF_MEMORY = -5;
constexpr int32_t RC_NOT_SUPPORTED = -6;
constexpr int32_t RC_NOT_AVAILABLE = -7;      // busy, or no codec of the requested id
constexpr int32_t RC_NO_VIDEO_FORMAT = -8;    // a presentation opened without its video format
constexpr int32_t RC_EMPTY_SLOT = -9;
constexpr int32_t RC_END_OF_FILE = -11;       // also a failed read
constexpr int32_t RC_CANNOT_SEEK = -12;
constexpr int32_t RC_USER_ABORT = -14;
constexpr int32_t RC_NO_LIBRARY = -18;        // outside library or entry point missing

// Stream types (source streams, destination definitions, stream descriptions, support words).
constexpr int32_t STREAM_TYPE_VIDEO = 0;
constexpr int32_t STREAM_TYPE_AUDIO = 1;
constexpr int32_t STREAM_TYPE_DATA = 2;
constexpr int32_t STREAM_TYPE_SUBPICTURE = 3;
constexpr int32_t STREAM_TYPE_3GPPTEXT = 4;
constexpr int32_t STREAM_TYPE_COUNT = 5;

// The log letter of a stream type: 'V', 'A', 'D', 'S', '3' for types 0 to 4, '?' otherwise.
char StreamTypeLetter(int32_t type);

// Format ids: rows of the shared format-id table (FormatIdTable below).
constexpr int32_t FORMAT_ID_UNSPECIFIED = 0;
constexpr int32_t FORMAT_ID_MPEG1 = 1;
constexpr int32_t FORMAT_ID_MPEG2 = 2;
constexpr int32_t FORMAT_ID_VCD_NTSC = 3;
constexpr int32_t FORMAT_ID_VCD_PAL = 4;
constexpr int32_t FORMAT_ID_SVCD_NTSC = 5;
constexpr int32_t FORMAT_ID_SVCD_PAL = 6;
constexpr int32_t FORMAT_ID_DVD_NTSC = 7;
constexpr int32_t FORMAT_ID_DVD_PAL = 8;
constexpr int32_t FORMAT_ID_VRO = 9;
constexpr int32_t FORMAT_ID_MP2 = 10;
constexpr int32_t FORMAT_ID_MP3 = 11;
constexpr int32_t FORMAT_ID_ASF = 12;
constexpr int32_t FORMAT_ID_WAV = 14;
constexpr int32_t FORMAT_ID_DV = 15;
constexpr int32_t FORMAT_ID_AMR = 16;
constexpr int32_t FORMAT_ID_MP4 = 17;
constexpr int32_t FORMAT_ID_3GPP = 18;
constexpr int32_t FORMAT_ID_3GPP2 = 19;
constexpr int32_t FORMAT_ID_3GPP_MOBILE = 20;
constexpr int32_t FORMAT_ID_3GPP2_EZMOVIE = 21;
constexpr int32_t FORMAT_ID_AMC = 22;
constexpr int32_t FORMAT_ID_MOV = 24;
constexpr int32_t FORMAT_ID_WMA = 26;
constexpr int32_t FORMAT_ID_SDVIDEO = 28;
constexpr int32_t FORMAT_ID_XVD = 29;
constexpr int32_t FORMAT_ID_REALMEDIA = 30;
constexpr int32_t FORMAT_ID_AVI = 32;
constexpr int32_t FORMAT_ID_MATROSKA = 33;
constexpr int32_t FORMAT_ID_WMV = 35;
constexpr int32_t FORMAT_ID_OGM = 37;
constexpr int32_t FORMAT_ID_PLAYYAN_MP4 = 41;
constexpr int32_t FORMAT_ID_PSP = 42;
constexpr int32_t FORMAT_ID_IPOD = 43;
constexpr int32_t FORMAT_ID_PLAYYAN_ASF = 44;
constexpr int32_t FORMAT_ID_OGG_AUDIO = 45;
constexpr int32_t FORMAT_ID_DVD = 46;
constexpr int32_t FORMAT_ID_DIVX = 47;
constexpr int32_t FORMAT_ID_AAC = 48;
constexpr int32_t FORMAT_ID_MPEG2_VIDEO = 49;
constexpr int32_t FORMAT_ID_MPEG2_AUDIO = 50;
constexpr int32_t FORMAT_ID_ELEMENTARY = 51;   // the DirectShow elementary-stream writer; no row
constexpr int32_t FORMAT_ID_FLV = 52;
constexpr int32_t FORMAT_ID_DMF = 53;

struct FormatIdEntry {
    const char* name;        // display name
    const char* extension;   // file extension without the leading dot
    int32_t id;
};

// The rows of the format-id table in search order (the "Unspecified" end row is not part of it).
std::span<const FormatIdEntry> FormatIdTable();
// The row of an id, or null when the table has none (ids 0 and 51, unknown ids).
const FormatIdEntry* FindFormatIdEntry(int32_t formatId);
// Display name and extension of a format id; empty text when the table has no row for it.
std::string GetFormatIdName(int32_t formatId);
std::string GetFileExtensionOfFormatId(int32_t formatId);

// Standard frame sizes: rows 0 to 23, then an end row of -1 x -1 at index 24. Callers walk the
// indexes from 0 until the width is -1. `name` (optional) receives the row's display name or
// null. An index outside the table gives the end row and false.
bool GetStandardFrameSize(int32_t index, int32_t& width, int32_t& height, const char** name = nullptr);

// Frame rate as a fraction: 24 -> 24/1, 25 -> 25/1, (29.9, 30) -> 30000/1001,
// (23.9, 24) -> 24000/1001, anything else the nearest fraction with terms up to 0x7FFFFFFF.
void FrameRateToRational(int32_t& rate, int32_t& scale, double framesPerSecond);

} // namespace bnx
