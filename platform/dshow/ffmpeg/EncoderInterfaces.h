#pragma once
// The compressor filters of this layer (video and audio compressor categories) and the
// interfaces they offer beyond the graph core's: the capability record of a video output pin,
// the DV encoder's format interface and the control interface of the two MP3 encoder filters.
//
// Contract of every compressor
// - One input pin ("In") and one output pin ("Out"). The output pin answers IAMStreamConfig;
//   video compressors' output pins also answer IAMVideoCompression.
// - IAMStreamConfig::GetStreamCaps hands out a media type of the compressed output and a
//   VIDEO_STREAM_CONFIG_CAPS (128 bytes) or AUDIO_STREAM_CONFIG_CAPS (52 bytes) record.
//   SetFormat takes such a type: a size, frame duration, rate, channel count or bit rate
//   outside what the caps allow gives VFW_E_TYPE_NOT_ACCEPTED. A format chosen while the
//   output is connected must equal the connected one (VFW_E_ALREADY_CONNECTED otherwise).
// - Settings (format, key-frame rate, quality, DV resolution, MP3 tags) take effect for the
//   next run; changing them while the output is connected gives VFW_E_ALREADY_CONNECTED,
//   because the output type (the codec's headers) depends on them. An MP3 encoder that writes
//   its own file (SetFileName) takes them while connected too: its output only feeds a
//   renderer that discards it.
// - The Vorbis encoder has no capabilities of its own: GetNumberOfCapabilities and
//   GetStreamCaps answer E_NOTIMPL; it encodes whatever PCM it is given.
// - Encoders run with the thread count and rate control the ffmpeg command line uses by
//   default: a bit rate given through SetFormat is an average bit rate target, a quality
//   (0..1) given through put_Quality applies only when no bit rate was given.
// - Output samples: start time = presentation time, media time = decoding time (100 ns,
//   relative to the segment start), sync point = key frame.
#include "platform/dshow/Interfaces.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"

#include <cstdint>

namespace platform::dshow {

struct SIZE {
    LONG cx = 0;
    LONG cy = 0;
};

// The capability record that IAMStreamConfig::GetStreamCaps fills for video.
struct VIDEO_STREAM_CONFIG_CAPS {
    GUID guid;
    ULONG VideoStandard = 0;
    SIZE InputSize{};
    SIZE MinCroppingSize{};
    SIZE MaxCroppingSize{};
    int32_t CropGranularityX = 0;
    int32_t CropGranularityY = 0;
    int32_t CropAlignX = 0;
    int32_t CropAlignY = 0;
    SIZE MinOutputSize{};
    SIZE MaxOutputSize{};
    int32_t OutputGranularityX = 0;
    int32_t OutputGranularityY = 0;
    int32_t StretchTapsX = 0;
    int32_t StretchTapsY = 0;
    int32_t ShrinkTapsX = 0;
    int32_t ShrinkTapsY = 0;
    LONGLONG MinFrameInterval = 0;
    LONGLONG MaxFrameInterval = 0;
    LONG MinBitsPerSecond = 0;
    LONG MaxBitsPerSecond = 0;
};
static_assert(sizeof(VIDEO_STREAM_CONFIG_CAPS) == 128);

// ---- the DV encoder ----
inline constexpr int DVENCODERVIDEOFORMAT_NTSC = 2000;
inline constexpr int DVENCODERVIDEOFORMAT_PAL = 2001;
inline constexpr int DVENCODERFORMAT_DVSD = 2007;
inline constexpr int DVENCODERFORMAT_DVHD = 2008;
inline constexpr int DVENCODERFORMAT_DVSL = 2009;
inline constexpr int DVENCODERRESOLUTION_720x480 = 2012; // full resolution (720x576 for PAL)
inline constexpr int DVENCODERRESOLUTION_360x240 = 2013;
inline constexpr int DVENCODERRESOLUTION_180x120 = 2014;
inline constexpr int DVENCODERRESOLUTION_88x60 = 2015;

struct DVINFO {
    DWORD dwDVAAuxSrc = 0;
    DWORD dwDVAAuxCtl = 0;
    DWORD dwDVAAuxSrc1 = 0;
    DWORD dwDVAAuxCtl1 = 0;
    DWORD dwDVVAuxSrc = 0;
    DWORD dwDVVAuxCtl = 0;
    DWORD dwDVReserved[2] = {0, 0};
};

struct IDVEnc : IUnknown {
    static constexpr IID kIID = MakeGuid("D18E17A0-AACB-11D0-AFB0-00AA00B67A42");
    // Out parameters may be null; `dvInfo` is filled when `fDVInfo` is non-zero.
    virtual HRESULT get_IFormatResolution(int* videoFormat, int* dvFormat, int* resolution, BYTE fDVInfo,
                                          DVINFO* dvInfo) = 0;
    // Only DVSD at full resolution is made; other formats or resolutions give E_INVALIDARG.
    virtual HRESULT put_IFormatResolution(int videoFormat, int dvFormat, int resolution, BYTE fDVInfo,
                                          DVINFO* dvInfo) = 0;

protected:
    ~IDVEnc() = default;
};
inline constexpr IID IID_IDVEnc = IDVEnc::kIID;

// ---- the MP3 encoder filters ----
// The record SetFormat takes.
struct Mp3EncoderFormat {
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t bitRate = 0; // bits per second
};

// One entry of the block GetFormatList hands out (12 bytes; the block starts with a 32-bit
// count and is freed with CoTaskMemFree).
struct Mp3FormatEntry {
    uint32_t sampleRate = 0;
    uint16_t channels = 0;
    uint16_t unused = 0;
    uint32_t bitRate = 0;
};
static_assert(sizeof(Mp3FormatEntry) == 12);

// Both MP3 encoder filters share this layout (methods in table order after IUnknown's three;
// the SlotN entries are not used by this system and answer E_NOTIMPL).
//
// With a file name set, the filter writes the MP3 file itself (an ID3v2.3 tag first and an
// ID3v1 tag last, from the texts, year and genre set) while still delivering the MP3 frames
// on its output pin. The file is written when the graph runs; a run that fails removes it.
// Texts are 8-bit in the system's code page (UTF-8 here). The genre is an ID3v1 genre number
// (0..191; 255 or a negative number means none).
struct IMp3EncoderControl : IUnknown {
    virtual HRESULT Slot3() = 0;
    virtual HRESULT Slot4() = 0;
    virtual HRESULT Slot5() = 0;
    virtual HRESULT Slot6() = 0;
    // A new block: 32-bit count, then count Mp3FormatEntry records.
    virtual HRESULT GetFormatList(BYTE** block) = 0;
    virtual HRESULT Slot8() = 0;
    // A rate, channel count or bit rate that GetFormatList does not list gives
    // VFW_E_TYPE_NOT_ACCEPTED.
    virtual HRESULT SetFormat(const Mp3EncoderFormat* format) = 0;
    virtual HRESULT Slot10() = 0;
    virtual HRESULT Slot11() = 0;
    virtual HRESULT Slot12() = 0;
    virtual HRESULT SetTitle(const char* text) = 0;
    virtual HRESULT SetArtist(const char* text) = 0;
    virtual HRESULT SetAlbum(const char* text) = 0;
    virtual HRESULT SetYear(int32_t year) = 0;
    virtual HRESULT SetComment(const char* text) = 0;
    virtual HRESULT Slot18() = 0;
    virtual HRESULT SetGenre(int32_t genre) = 0;
    virtual HRESULT Slot20() = 0;
    // Null or empty: no file of its own. `flags` must be 0.
    virtual HRESULT SetFileName(const char* path, DWORD flags) = 0;

protected:
    ~IMp3EncoderControl() = default;
};

inline constexpr IID IID_IVantoliMP3EncodeFilter = MakeGuid("4E96A14D-0EDF-4906-8FA2-AA923D307153");
inline constexpr IID IID_IbnxMP3EncodeFilter = MakeGuid("7841B0AC-C642-4DF8-A5C9-EB2E2434A4EB");

// ---- class ids and names ----
inline constexpr CLSID CLSID_XvidEncoder = MakeGuid("64697678-0000-0010-8000-00AA00389B71");
inline constexpr CLSID CLSID_Mpeg4VideoEncoder = MakeGuid("5C1E7D50-3A8B-4F60-9D2E-81B4C6A0F3D5");
inline constexpr CLSID CLSID_H264VideoEncoder = MakeGuid("5C1E7D51-3A8B-4F60-9D2E-81B4C6A0F3D5");
inline constexpr CLSID CLSID_TheoraEncoder = MakeGuid("5C1E7D52-3A8B-4F60-9D2E-81B4C6A0F3D5");
inline constexpr CLSID CLSID_DVVideoEncoder = MakeGuid("5C1E7D55-3A8B-4F60-9D2E-81B4C6A0F3D5");
inline constexpr CLSID CLSID_MjpegEncoder = MakeGuid("5C1E7D53-3A8B-4F60-9D2E-81B4C6A0F3D5");
inline constexpr CLSID CLSID_HuffyuvEncoder = MakeGuid("5C1E7D54-3A8B-4F60-9D2E-81B4C6A0F3D5");
inline constexpr CLSID CLSID_PcmConverter = MakeGuid("5C1E7D58-3A8B-4F60-9D2E-81B4C6A0F3D5");
inline constexpr CLSID CLSID_ImaAdpcmEncoder = MakeGuid("5C1E7D59-3A8B-4F60-9D2E-81B4C6A0F3D5");
inline constexpr CLSID CLSID_MpegLayer2Encoder = MakeGuid("5C1E7D5A-3A8B-4F60-9D2E-81B4C6A0F3D5");
inline constexpr CLSID CLSID_Ac3Encoder = MakeGuid("5C1E7D5B-3A8B-4F60-9D2E-81B4C6A0F3D5");
inline constexpr CLSID CLSID_MpegLayer3Encoder = MakeGuid("5C1E7D5C-3A8B-4F60-9D2E-81B4C6A0F3D5");
inline constexpr CLSID CLSID_OggDSVorbisEnc = MakeGuid("889EF574-0656-4B52-9091-072E52BB1B80");
inline constexpr CLSID CLSID_VantoliMP3EncodeFilter = MakeGuid("F9243F67-B105-4E38-87C9-EBB18033AC9F");
inline constexpr CLSID CLSID_bnxMP3EncodeFilter = MakeGuid("F27CF08C-A1B2-4C79-83D0-2757C317DE92");

inline constexpr const char* kXvidUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\XviD_is1";
inline constexpr const char* kXvidDisplayVersion = "1.3.7";

} // namespace platform::dshow
