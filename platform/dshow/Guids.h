/*
 * Names the ids that the graph layer and its callers pass around: class ids pick what to create,
 * categories pick what to enumerate, and the major type, subtype and format type together describe
 * a stream when pins connect. Most ids are spelled out as text through MakeGuid; the rest widen a
 * 32-bit code through FourCCMap, and TIME_FORMAT_NONE is all zero. Matching is by value, so one
 * changed digit yields another valid-looking id that simply never matches. The header holds no
 * logic and no mutable state.
 */
#pragma once
// The GUIDs of the graph layer: major types, subtypes, format types, time formats, filter
// categories and the class ids of the layer's own classes and of the installed filters that
// callers create by class id.
//
// The classes that this layer implements itself (filter graph, capture graph builder,
// system device enumerator, system clock) are declared `extern`: their definitions sit in
// the same unit that puts the classes into the class table, so any program that names one of
// them also links its registration. All other ids are compile-time constants.
#include "platform/com/Guid.h"

namespace platform::dshow {

using platform::com::FourCCMap;
using platform::com::GUID;
using platform::com::MakeGuid;
using platform::com::CLSID;

// ---- classes implemented by this layer ----
extern const CLSID CLSID_FilterGraph;
// With no initializer visible here, an extern id cannot be used in a static_assert or to fill a
// constexpr table, unlike the inline constexpr ids below.
extern const CLSID CLSID_CaptureGraphBuilder2;
// Its object offers ICreateDevEnum, and the category ids below are what CreateClassEnumerator
// takes. An empty category answers S_FALSE, which passes a SUCCEEDED test, so callers compare with
// S_OK or check the enumerator for null before using it.
extern const CLSID CLSID_SystemDeviceEnum;
extern const CLSID CLSID_SystemClock;

// ---- filter categories (registry "CLSID\{category}\Instance\...") ----
inline constexpr CLSID CLSID_LegacyAmFilterCategory = MakeGuid("083863F1-70DE-11D0-BD40-00A0C911CE86");
inline constexpr CLSID CLSID_VideoCompressorCategory = MakeGuid("33D9A760-90C8-11D0-BD43-00A0C911CE86");
// Differs from the video compressor category only in the last digit of the first field, 60 against
// 61, so take care when copying either.
inline constexpr CLSID CLSID_AudioCompressorCategory = MakeGuid("33D9A761-90C8-11D0-BD43-00A0C911CE86");
inline constexpr CLSID CLSID_AudioRendererCategory = MakeGuid("E0F158E1-CB04-11D0-BD4E-00A0C911CE86");

// ---- installed filters that callers create by class id ----
inline constexpr CLSID CLSID_AsyncReader = MakeGuid("E436EBB5-524F-11CE-9F53-0020AF0BA770");
inline constexpr CLSID CLSID_FileWriter = MakeGuid("8596E5F0-0DA5-11D0-BD21-00A0C911CE86");
inline constexpr CLSID CLSID_AviDest = MakeGuid("E2510970-F137-11CE-8B67-00AA00A3F1A6");
inline constexpr CLSID CLSID_AviSplitter = MakeGuid("1B544C20-FD0B-11CE-8C63-00AA0044B51E");
inline constexpr CLSID CLSID_AVIDec = MakeGuid("CF49D4E0-1115-11CE-B03A-0020AF0BA770");
inline constexpr CLSID CLSID_ACMWrapper = MakeGuid("6A08CF80-0E18-11CF-A24D-0020AFD79767");
inline constexpr CLSID CLSID_DSoundRender = MakeGuid("79376820-07D0-11CF-A24D-0020AFD79767");
inline constexpr CLSID CLSID_VideoRenderer = MakeGuid("70E102B0-5556-11CE-97C0-00AA0055595A");
inline constexpr CLSID CLSID_VideoMixingRenderer = MakeGuid("B87BEB7B-8D29-423F-AE4D-6582C10175AC");
inline constexpr CLSID CLSID_VideoMixingRenderer9 = MakeGuid("51B4ABF3-748F-4E3B-A276-C828330E926A");
inline constexpr CLSID CLSID_NullRenderer = MakeGuid("C1F400A4-3F08-11D3-9F0B-006008039E37");
inline constexpr CLSID CLSID_SmartTee = MakeGuid("CC58E280-8AA1-11D1-B3F1-00AA003761C5");
inline constexpr CLSID CLSID_MPEG1Splitter = MakeGuid("336475D0-942A-11CE-A870-00AA002FEAB5");
inline constexpr CLSID CLSID_CMpegVideoCodec = MakeGuid("FEB50740-7BEF-11CE-9BD9-0000E202599C");
inline constexpr CLSID CLSID_CMpegAudioCodec = MakeGuid("4A2286E0-7BEF-11CE-9BD9-0000E202599C");
inline constexpr CLSID CLSID_WMAsfReader = MakeGuid("187463A0-5BB7-11D3-ACBE-0080C75E246E");
// Writes its file itself, so it is the kind of multiplexer class id that SetOutputFileName accepts
// in place of MEDIASUBTYPE_Avi; no separate file writer is needed behind it.
inline constexpr CLSID CLSID_WMAsfWriter = MakeGuid("7C23220E-55BB-11D3-8B16-00C04FB6BD3D");

// ---- major types ----
inline constexpr GUID MEDIATYPE_Video = FourCCMap(0x73646976);       // 'vids'
// The characters are packed lowest byte first: 'a' 61, 'u' 75, 'd' 64, 's' 73 gives 0x73647561.
// Read as hex digits from the left, the code looks reversed.
inline constexpr GUID MEDIATYPE_Audio = FourCCMap(0x73647561);       // 'auds'
inline constexpr GUID MEDIATYPE_Text = FourCCMap(0x73747874);        // 'txts'
inline constexpr GUID MEDIATYPE_Midi = FourCCMap(0x7364696D);        // 'mids'
inline constexpr GUID MEDIATYPE_Interleaved = FourCCMap(0x73766169); // 'iavs'
inline constexpr GUID MEDIATYPE_Stream = MakeGuid("E436EB83-524F-11CE-9F53-0020AF0BA770");
// Easily confused with its neighbours: 82 is this major type, 83 is MEDIATYPE_Stream, and 84 is
// the subtype MEDIASUBTYPE_MPEG1System.
inline constexpr GUID MEDIATYPE_MPEG1SystemStream = MakeGuid("E436EB82-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIATYPE_AUXLine21Data = MakeGuid("670AEA80-3A82-11D0-B79B-00AA003767A7");
inline constexpr GUID MEDIATYPE_MPEG2_PES = MakeGuid("E06D8020-DB46-11CF-B4D1-00805F6CBBEA");
inline constexpr GUID MEDIATYPE_ScriptCommand = FourCCMap(0x646D6373); // 'scmd'
inline constexpr GUID MEDIATYPE_Timecode = MakeGuid("0482DEE3-7817-11CF-8A03-00AA006ECB65");
inline constexpr GUID MEDIATYPE_DVD_ENCRYPTED_PACK = MakeGuid("ED0B916A-044D-11D1-AA78-00C04FC31D60");

// ---- subtypes ----
inline constexpr GUID MEDIASUBTYPE_None = MakeGuid("E436EB8E-524F-11CE-9F53-0020AF0BA770");
// The E436EBxx ids form one numbered run that mixes kinds. 78 to 7E are the RGB subtypes here, 7F
// is MEDIASUBTYPE_Overlay further down, and 82 and 83 are major types, so a neighbouring number
// does not imply the same role.
inline constexpr GUID MEDIASUBTYPE_RGB1 = MakeGuid("E436EB78-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_RGB4 = MakeGuid("E436EB79-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_RGB8 = MakeGuid("E436EB7A-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_RGB565 = MakeGuid("E436EB7B-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_RGB555 = MakeGuid("E436EB7C-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_RGB24 = MakeGuid("E436EB7D-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_RGB32 = MakeGuid("E436EB7E-524F-11CE-9F53-0020AF0BA770");
// Lies outside the RGB run and does not compare equal to MEDIASUBTYPE_RGB32, although both use 32
// bits per pixel. Code that takes either must test for both.
inline constexpr GUID MEDIASUBTYPE_ARGB32 = MakeGuid("773C9AC0-3274-11D0-B724-00AA006C1A01");
inline constexpr GUID MEDIASUBTYPE_YUY2 = FourCCMap(0x32595559); // 'YUY2'
inline constexpr GUID MEDIASUBTYPE_UYVY = FourCCMap(0x59565955); // 'UYVY'
inline constexpr GUID MEDIASUBTYPE_IYUV = FourCCMap(0x56555949); // 'IYUV'
// Same planar 4:2:0 layout as IYUV, but with the V plane before the U plane. Treating one as the
// other keeps the picture and swaps its colours.
inline constexpr GUID MEDIASUBTYPE_YV12 = FourCCMap(0x32315659); // 'YV12'
inline constexpr GUID MEDIASUBTYPE_NV12 = FourCCMap(0x3231564E); // 'NV12'
// Letter case counts, because the codes are compared as numbers: 'dvsd' is 0x64737664, while
// 'DVSD' would be 0x44535644 and a different id.
inline constexpr GUID MEDIASUBTYPE_dvsd = FourCCMap(0x64737664); // 'dvsd'
// For audio the 32-bit value is the wave format tag, not four characters. A subtype can therefore
// be derived from a WAVEFORMATEX: tag 0x0055 gives FourCCMap(0x55), which equals MEDIASUBTYPE_MP3.
inline constexpr GUID MEDIASUBTYPE_PCM = FourCCMap(0x00000001);
inline constexpr GUID MEDIASUBTYPE_IEEE_FLOAT = FourCCMap(0x00000003);
inline constexpr GUID MEDIASUBTYPE_MPEG1AudioPayload = FourCCMap(0x00000050);
inline constexpr GUID MEDIASUBTYPE_MP3 = FourCCMap(0x00000055);
inline constexpr GUID MEDIASUBTYPE_MPEG1Packet = MakeGuid("E436EB80-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_MPEG1Payload = MakeGuid("E436EB81-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_MPEG1System = MakeGuid("E436EB84-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_MPEG1VideoCD = MakeGuid("E436EB85-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_MPEG1Video = MakeGuid("E436EB86-524F-11CE-9F53-0020AF0BA770");
// Not the same id as MEDIASUBTYPE_MPEG1AudioPayload, which is built from tag 0x50; a comparison
// with one does not catch the other.
inline constexpr GUID MEDIASUBTYPE_MPEG1Audio = MakeGuid("E436EB87-524F-11CE-9F53-0020AF0BA770");
// Also passed as the `type` of SetOutputFileName, where a class id may stand instead. Both travel
// as a const GUID pointer, so the compiler does not catch a mix-up.
inline constexpr GUID MEDIASUBTYPE_Avi = MakeGuid("E436EB88-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_WAVE = MakeGuid("E436EB8B-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_Asf = MakeGuid("3DB80F90-9412-11D1-ADED-0000F8754B99");
inline constexpr GUID MEDIASUBTYPE_MPEG2_PROGRAM = MakeGuid("E06D8022-DB46-11CF-B4D1-00805F6CBBEA");
inline constexpr GUID MEDIASUBTYPE_MPEG2_TRANSPORT = MakeGuid("E06D8023-DB46-11CF-B4D1-00805F6CBBEA");
inline constexpr GUID MEDIASUBTYPE_MPEG2_VIDEO = MakeGuid("E06D8026-DB46-11CF-B4D1-00805F6CBBEA");
inline constexpr GUID MEDIASUBTYPE_MPEG2_AUDIO = MakeGuid("E06D802B-DB46-11CF-B4D1-00805F6CBBEA");
inline constexpr GUID MEDIASUBTYPE_DOLBY_AC3 = MakeGuid("E06D802C-DB46-11CF-B4D1-00805F6CBBEA");
inline constexpr GUID MEDIASUBTYPE_DVD_SUBPICTURE = MakeGuid("E06D802D-DB46-11CF-B4D1-00805F6CBBEA");
inline constexpr GUID MEDIASUBTYPE_DVD_LPCM_AUDIO = MakeGuid("E06D8032-DB46-11CF-B4D1-00805F6CBBEA");
inline constexpr GUID MEDIASUBTYPE_AI44 = FourCCMap(0x34344941); // 'AI44'
// Only the two low bytes differ from AI44: 49 41 here, 41 49 there. The alpha and index halves of
// each pixel byte change places too, so the two are not interchangeable.
inline constexpr GUID MEDIASUBTYPE_IA44 = FourCCMap(0x34344149); // 'IA44'
inline constexpr GUID MEDIASUBTYPE_AYUV = FourCCMap(0x56555941); // 'AYUV'
inline constexpr GUID MEDIASUBTYPE_ARGB1555 = MakeGuid("297C55AF-E209-4CB3-B757-C76D6B9C88A8");
inline constexpr GUID MEDIASUBTYPE_ARGB4444 = MakeGuid("6E6415E6-5C24-425F-93CD-80102B3D1CCA");
inline constexpr GUID MEDIASUBTYPE_Overlay = MakeGuid("E436EB7F-524F-11CE-9F53-0020AF0BA770");
// Built from a wave format tag, and distinct from MEDIASUBTYPE_DOLBY_AC3: this one marks AC-3
// wrapped for an S/PDIF link, not the plain bitstream.
inline constexpr GUID MEDIASUBTYPE_DOLBY_AC3_SPDIF = FourCCMap(0x00000092);
inline constexpr GUID MEDIASUBTYPE_DRM_Audio = FourCCMap(0x00000009);
inline constexpr GUID MEDIASUBTYPE_QTMovie = MakeGuid("E436EB89-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_QTRpza = FourCCMap(0x617A7072); // 'rpza'
// A three-letter code is padded with a space, 0x20 in the top byte. Padding with zero would give
// 0x00636D73, which matches nothing here.
inline constexpr GUID MEDIASUBTYPE_QTSmc = FourCCMap(0x20636D73);  // 'smc '
inline constexpr GUID MEDIASUBTYPE_QTRle = FourCCMap(0x20656C72);  // 'rle '
inline constexpr GUID MEDIASUBTYPE_QTJpeg = FourCCMap(0x6765706A); // 'jpeg'
inline constexpr GUID MEDIASUBTYPE_AU = MakeGuid("E436EB8C-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_AIFF = MakeGuid("E436EB8D-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_Line21_BytePair = MakeGuid("6E8D4A22-310C-11D0-B79A-00AA003767A7");
inline constexpr GUID MEDIASUBTYPE_Line21_GOPPacket = MakeGuid("6E8D4A23-310C-11D0-B79A-00AA003767A7");
inline constexpr GUID MEDIASUBTYPE_Line21_VBIRawData = MakeGuid("6E8D4A24-310C-11D0-B79A-00AA003767A7");
inline constexpr GUID MEDIASUBTYPE_TELETEXT = MakeGuid("F72A76E3-EB0A-11D0-ACE4-0000C0CC16BA");

// ---- format types ----
inline constexpr GUID FORMAT_None = MakeGuid("0F6417D6-C318-11D0-A43F-00A0C9223196");
// The format type says which structure the format block holds, so check it, and the block's size,
// before casting the pointer.
inline constexpr GUID FORMAT_VideoInfo = MakeGuid("05589F80-C356-11CE-BF01-00AA0055595A");
inline constexpr GUID FORMAT_WaveFormatEx = MakeGuid("05589F81-C356-11CE-BF01-00AA0055595A");
inline constexpr GUID FORMAT_MPEGVideo = MakeGuid("05589F82-C356-11CE-BF01-00AA0055595A");
inline constexpr GUID FORMAT_MPEGStreams = MakeGuid("05589F83-C356-11CE-BF01-00AA0055595A");
inline constexpr GUID FORMAT_DvInfo = MakeGuid("05589F84-C356-11CE-BF01-00AA0055595A");
// The DirectShow header for this type has extra fields ahead of the bitmap header, so reading the
// block as a FORMAT_VideoInfo one takes the width and height from the wrong offset.
inline constexpr GUID FORMAT_VideoInfo2 = MakeGuid("F72A76A0-EB0A-11D0-ACE4-0000C0CC16BA");
inline constexpr GUID FORMAT_MPEG2Video = MakeGuid("E06D80E3-DB46-11CF-B4D1-00805F6CBBEA");

// ---- time formats of IMediaSeeking (only media time is supported by this layer) ----
inline constexpr GUID TIME_FORMAT_NONE{};
// The format in use sets the unit of the LONGLONG positions in IMediaSeeking: the same 250 could
// be a frame number, a byte offset or 25 microseconds.
inline constexpr GUID TIME_FORMAT_FRAME = MakeGuid("7B785570-8C82-11CF-BC0C-00AA00AC74F6");
inline constexpr GUID TIME_FORMAT_BYTE = MakeGuid("7B785571-8C82-11CF-BC0C-00AA00AC74F6");
inline constexpr GUID TIME_FORMAT_SAMPLE = MakeGuid("7B785572-8C82-11CF-BC0C-00AA00AC74F6");
inline constexpr GUID TIME_FORMAT_FIELD = MakeGuid("7B785573-8C82-11CF-BC0C-00AA00AC74F6");
// Units of 100 ns, so one second is 10,000,000. IMediaPosition uses seconds instead: 1.5 there
// corresponds to 15,000,000 here.
inline constexpr GUID TIME_FORMAT_MEDIA_TIME = MakeGuid("7B785574-8C82-11CF-BC0C-00AA00AC74F6");

} // namespace platform::dshow
