#pragma once
// The SD-Video filter package: an ASF multiplexer for MPEG-4 video and G.726 audio that writes
// its own file, the MPEG-4 video encoder and G.726 audio encoder in front of it, and the two
// decoders that read such files back. They are configured through property sets
// (IKsPropertySet) with the records below.
//
//   role                 graph name                class id                   property set (record)
//   ASF multiplexer      SD-Video asf muxer        CLSID_MX_AsfMultiplexer    ASF multiplexer (SdVideoMuxParameters),
//                                                                             on the filter; IFileSinkFilter
//   MPEG-4 encoder       SD-Video MP4 encoder      CLSID_MX_Mpeg4VideoEncoder Common (SdVideoDirectShowRecord) and
//                                                                             MPEG-4 encoder (SdVideoWords), on
//                                                                             the output pin
//   G.726 encoder        SD-Video G726 Encoder     CLSID_MX_PG726Enc          G.726 encoder (SdVideoWords), on the
//                                                                             filter
//   G.726 decoder        SD-Video G726 Decoder     CLSID_PG726Dec             none (the set answers unsupported)
//   MPEG-4 decoder       SD-Video MPEG-4 Decoder   CLSID_PMPG4Dec             none
//
// Contract
// - Records are read with Get and written with Set whole (property id 2 of each set); a wrong
//   size gives E_INVALIDARG, an unknown set E_PROP_SET_UNSUPPORTED, an unknown property
//   E_PROP_ID_UNSUPPORTED. Settings change only while the filter is stopped (VFW_E_NOT_STOPPED).
// - MPEG-4 encoder record: word 0 the bit rate / 400, word 4 (bytes 16..19) the frames per
//   second the stream is meant for (informational: the encoder keeps the upstream's frame
//   time), the other words as the encoder keeps them. The Common record's word 2 is kept.
// - G.726 encoder record: word 0 the bit rate in kbit/s, 16, 24, 32 or 40 (8 kHz mono).
// - Multiplexer record: the five texts become the ASF title, author, copyright, description and
//   rating; the block is kept (it is the multiplexer's own business).
// - The decoders are not picked by intelligent connection: a graph that needs them has them
//   put in first, and the graph's Connect tries the filters already in the graph.
#include "platform/dshow/ffmpeg/Filters.h"

#include <cstddef>
#include <cstdint>

namespace platform::dshow {

inline constexpr CLSID CLSID_MX_AsfMultiplexer = MakeGuid("1A04FA93-FE63-47AD-82BD-BFA7F1CF405F");
inline constexpr CLSID CLSID_MX_Mpeg4VideoEncoder = MakeGuid("8090C720-D0B3-41F0-A8DB-5E4DBCDB6AEB");
inline constexpr CLSID CLSID_MX_PG726Enc = MakeGuid("436C5E99-6FEA-4E82-BC94-7ADADB8AE0E5");
inline constexpr CLSID CLSID_PG726Dec = MakeGuid("57B1274A-874F-42BE-BD33-8A6D095CC13F");
inline constexpr CLSID CLSID_PMPG4Dec = MakeGuid("45C126DF-8DD1-41D5-98E1-15704E61BECE");

inline constexpr GUID MX_KSPROPERTYSETID_AsfMultiplexer = MakeGuid("D3B1EF72-DFB7-4695-83E5-2E238ADB4086");
inline constexpr GUID MX_KSPROPERTYSETID_Common = MakeGuid("394FD0A0-D966-11D3-9DCB-00105A5DCB12");
inline constexpr GUID MX_KSPROPERTYSETID_Mpeg4VideoEncoder = MakeGuid("F467484B-82C5-418B-84EE-5E57A1867B7C");
inline constexpr GUID MX_KSPROPERTYSETID_PG726Enc = MakeGuid("846B7D3D-1C85-4874-B38F-F8359E49A1C7");
inline constexpr DWORD MX_PROPERTY_ASFMUX_PARAMETER = 2;
inline constexpr DWORD MX_PROPERTY_COMMON_DIRECTSHOW = 2;
inline constexpr DWORD MX_PROPERTY_MPEG4VIDEOENC_PARAMETER = 2;
inline constexpr DWORD MX_PROPERTY_PG726ENC_PARAMETER = 2;

// A record of 32-bit words (the encoders' parameter records: 64 words).
struct SdVideoWords {
    uint32_t words[64] = {};
};
static_assert(sizeof(SdVideoWords) == 256);

struct SdVideoDirectShowRecord {
    uint32_t words[16] = {};
};
static_assert(sizeof(SdVideoDirectShowRecord) == 64);

// One text of the multiplexer record: at most 1023 UTF-16 characters ended by a zero; `bytes`
// is 2 x (characters + 1), or 0 for no text.
struct SdVideoText {
    uint32_t bytes = 0;
    char16_t chars[1024] = {};
};
static_assert(sizeof(SdVideoText) == 2052);

// The multiplexer's parameter record: the texts themselves and the block by value.
struct SdVideoMuxParameters {
    uint32_t words[7] = {}; // word 1: 1 when `block` holds the destination's block
    uint32_t block[4] = {};
    SdVideoText texts[5];   // title, author, copyright, description, rating
};
static_assert(sizeof(SdVideoMuxParameters) == 28 + 16 + 5 * 2052);

} // namespace platform::dshow

namespace platform::dshow::ffmpeg {

// The G.726 encoder's bit rates (8 kHz mono).
inline constexpr int kG726BitRates[] = {16000, 24000, 32000, 40000};

} // namespace platform::dshow::ffmpeg
