#pragma once
// The installed filters that this layer backs with FFmpeg (libavformat, libavcodec,
// libswscale, libswresample) and SDL2 audio: what the graphs of the engine and the player find
// by class id, by name, by moniker and through intelligent connect.
//
// The table (registered by RegisterInstalledFilters, each entry switchable off through the
// registry hive with SetFilterInstalled):
//
//   role                    name                              class id                 merit
//   file source             File Source (Async.)              CLSID_AsyncReader        normal
//   ASF source + demux      WM ASF Reader                     CLSID_WMAsfReader        normal
//   MPEG PS/ES/audio demux  MainConcept MPEG Splitter         CLSID_MainConceptMPEGSplitter normal+1
//   MPEG-1 demux            MPEG-1 Stream Splitter            CLSID_MPEG1Splitter      normal
//   MPEG demux (by id only) MPEG-2 Splitter                   CLSID_MMSPLITTER         do not use
//   AVI demux               AVI Splitter                      CLSID_AviSplitter        normal
//   WAV demux               Wave Splitter                     CLSID_WAVEParser         normal
//   Matroska demux          Matroska Splitter                 CLSID_MatroskaSplitter   normal
//   Ogg demux               Ogg Splitter                      CLSID_OggDSSplitter      normal
//   FLV demux               FLV Splitter                      CLSID_FLVSplitter        normal
//   DV demux                DV Splitter                       CLSID_DVSplitter         normal
//   any video decoder       FFmpeg Video Decoder              CLSID_FFmpegVideoDecoder preferred
//   any audio decoder       FFmpeg Audio Decoder              CLSID_FFmpegAudioDecoder preferred
//   MPEG-1/2 video          Elecard MPEG-2 Video Decoder      CLSID_ElecardMPEG2VideoDecoder preferred
//   MPEG-1 video            MPEG Video Decoder                CLSID_CMpegVideoCodec    normal
//   MPEG audio              MPEG Audio Decoder                CLSID_CMpegAudioCodec    normal
//   MPEG audio, AC-3, LPCM  MainConcept MPEG Audio Decoder    CLSID_MainConceptMPEGAudioDecoder normal
//   AC-3, DTS, MPEG audio   AC3Filter                         CLSID_Ac3Filter          normal
//   MPEG audio              MADFilter MPEG Audio Decoder      CLSID_MadFilterMPEGAudioDecoder normal
//   Vorbis                  Vorbis Decoder                    CLSID_OggDSVorbisDec     normal
//   colour conversion, VfW  AVI Decompressor                  CLSID_AVIDec             normal
//   audio conversion, ACM   ACM Wrapper                       CLSID_ACMWrapper         normal
//   tee                     Smart Tee                         CLSID_SmartTee           do not use
//   sink for other streams  Null Renderer                     CLSID_NullRenderer       unlikely
//   video output            Video Renderer                    CLSID_VideoRenderer      preferred+1
//   windowless video output Video Mixing Renderer             CLSID_VideoMixingRenderer do not use
//   windowless video output Video Mixing Renderer 9           CLSID_VideoMixingRenderer9 do not use
//   audio output (SDL2)     Default DirectSound Device        CLSID_DSoundRender       preferred+1
//
// The compressors (video and audio compressor categories only, never picked by intelligent
// connect) are listed in EncoderInterfaces.h and EncoderTable.cpp.
//
// Splitters have "Splitter" in their names and offer one output pin per usable stream in
// stream order; QuickTime-family and RealMedia files are claimed by none of them (their own
// engines read them). Filters that the engine's graphs name but that have no sensible backing
// here (the CyberLink, Blaze and GPL MPEG-2 decoders, the RealMedia splitter, DivX) are
// not registered and so stay "not installed".
//
// Registration happens once per process: RegisterInstalledFilters() is idempotent and is also
// run by a static registrar of this library (which programs link whole, see CMakeLists.txt).
#include "platform/com/Guid.h"
#include "platform/dshow/Guids.h"

namespace platform::dshow {

// ---- class ids the graphs name that Guids.h does not carry ----
inline constexpr CLSID CLSID_MainConceptMPEGSplitter = MakeGuid("2BE4D120-6F2E-4B3A-B0BD-E880917238DC");
inline constexpr CLSID CLSID_MMSPLITTER = MakeGuid("3AE86B20-7BE8-11D1-ABE6-00A0C905F375");
inline constexpr CLSID CLSID_WAVEParser = MakeGuid("D51BD5A1-7548-11CF-A520-0080C77EF58A");
inline constexpr CLSID CLSID_MatroskaSplitter = MakeGuid("149D2E01-C32E-4939-80F6-C07B81015A7A");
inline constexpr CLSID CLSID_OggDSSplitter = MakeGuid("F07E245F-5A1F-4D1E-8BFF-DC31D84A55AB");
inline constexpr CLSID CLSID_DVSplitter = MakeGuid("4EB31670-9FC6-11CF-AF6E-00AA00B67A42");
inline constexpr CLSID CLSID_ElecardMPEG2VideoDecoder = MakeGuid("BC4EB321-771F-4E9F-AF67-37C631ECA106");
inline constexpr CLSID CLSID_MainConceptMPEGAudioDecoder = MakeGuid("2BE4D130-6F2E-4B3A-B0BD-E880917238DC");
inline constexpr CLSID CLSID_Ac3Filter = MakeGuid("A753A1EC-973E-4718-AF8E-A3F554D45C44");
inline constexpr CLSID CLSID_MadFilterMPEGAudioDecoder = MakeGuid("D1A36F81-56AE-11D6-8C1F-00104B49AA66");
inline constexpr CLSID CLSID_OggDSVorbisDec = MakeGuid("02391F44-2767-4E6A-A484-9B47B506F3A4");

// ---- our own class ids ----
inline constexpr CLSID CLSID_FLVSplitter = MakeGuid("5C1E7D21-3A8B-4F60-9D2E-81B4C6A0F3D5");
inline constexpr CLSID CLSID_FFmpegVideoDecoder = MakeGuid("5C1E7D22-3A8B-4F60-9D2E-81B4C6A0F3D5");
inline constexpr CLSID CLSID_FFmpegAudioDecoder = MakeGuid("5C1E7D23-3A8B-4F60-9D2E-81B4C6A0F3D5");

// ---- media types of our own (the file source's subtypes, streams without a renderer) ----
inline constexpr GUID MEDIASUBTYPE_Matroska = MakeGuid("5C1E7D30-3A8B-4F60-9D2E-81B4C6A0F3D5");
inline constexpr GUID MEDIASUBTYPE_Ogg = MakeGuid("5C1E7D31-3A8B-4F60-9D2E-81B4C6A0F3D5");
inline constexpr GUID MEDIASUBTYPE_FLV = MakeGuid("5C1E7D32-3A8B-4F60-9D2E-81B4C6A0F3D5");
inline constexpr GUID MEDIASUBTYPE_DVStream = MakeGuid("5C1E7D33-3A8B-4F60-9D2E-81B4C6A0F3D5");
inline constexpr GUID MEDIASUBTYPE_QuickTimeStream = MakeGuid("5C1E7D34-3A8B-4F60-9D2E-81B4C6A0F3D5");
inline constexpr GUID MEDIASUBTYPE_RealMediaStream = MakeGuid("5C1E7D35-3A8B-4F60-9D2E-81B4C6A0F3D5");
inline constexpr GUID MEDIATYPE_Subtitle = MakeGuid("E487EB08-6B26-4BE9-9DD3-993434D313FD");
inline constexpr GUID MEDIATYPE_StreamData = MakeGuid("5C1E7D36-3A8B-4F60-9D2E-81B4C6A0F3D5");
inline constexpr GUID FORMAT_SubtitleInfo = MakeGuid("A33D2F7D-96BC-4337-B23B-A8B9FBC295E9");
inline constexpr GUID FORMAT_CodecParameters = MakeGuid("5C1E7D37-3A8B-4F60-9D2E-81B4C6A0F3D5");

// The Vorbis types that the Ogg demultiplexer of this era offered (and the engine recognises).
inline constexpr GUID MEDIASUBTYPE_Vorbis = MakeGuid("8D2FD10B-5841-4A6B-8905-588FEC1ADED9");
inline constexpr GUID FORMAT_VorbisFormat = MakeGuid("6BDDFA7E-9F22-46A9-AB5E-884EFF294D9F");

// Registers every filter of the table (once per process; later calls do nothing).
void RegisterInstalledFilters();

} // namespace platform::dshow
