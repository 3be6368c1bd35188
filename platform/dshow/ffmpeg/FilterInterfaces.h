#pragma once
// Interfaces that the FFmpeg-backed installed filters offer beyond the graph core's:
// the pull-mode reader of the file source, the header attributes of the ASF reader, the
// counters of the renderers, the frame sink of the video renderer and the capability record of
// the audio converter's IAMStreamConfig.
//
// Contract (in addition to the one of platform/dshow/Interfaces.h)
// - IAsyncReader: SyncRead and Length may be called from any thread at any time while the pin
//   is connected; SyncRead answers S_OK when all bytes were read, S_FALSE when the file ended
//   first (the rest of the buffer is then zeroed), an error otherwise. Request/WaitForNext
//   serve one request at a time, in order; BeginFlush makes WaitForNext answer VFW_E_WRONG_STATE
//   until EndFlush. Positions of sample requests are their start times divided by UNITS.
// - IWMHeaderInfo::GetAttributeByName: with a null value only the length is reported; a
//   buffer that is too small gives ASF_E_BUFFERTOOSMALL; an unknown attribute
//   ASF_E_NOTFOUND. Strings are UTF-8 with a terminating zero. "Duration" is a QWORD in 100 ns.
// - IRendererCounts: counts since the renderer left the stopped state (a seek does not reset
//   them); readable from any thread.
// - IVideoFrameSink: called on the renderer's streaming thread for every frame it presents (and,
//   for the mixing renderers, on the owner's thread for a repaint, never at the same time);
//   the frame's memory is valid only during the call. The default sink drops the frames.
#include "platform/dshow/Guids.h"
#include "platform/dshow/Interfaces.h"

#include <cstdint>

namespace platform::dshow {

#define ZORVAN_FFMPEG_INTERFACE_END(Name) \
protected:                                \
    ~Name() = default;

struct IAsyncReader : IUnknown {
    static constexpr IID kIID = MakeGuid("56A868AA-0AD4-11CE-B03A-0020AF0BA770");
    // Proposes an allocator for sample requests; `preferred` may be null.
    virtual HRESULT RequestAllocator(IMemAllocator* preferred, ALLOCATOR_PROPERTIES* props,
                                     IMemAllocator** actual) = 0;
    virtual HRESULT Request(IMediaSample* sample, DWORD_PTR user) = 0;
    virtual HRESULT WaitForNext(DWORD timeoutMs, IMediaSample** sample, DWORD_PTR* user) = 0;
    virtual HRESULT SyncReadAligned(IMediaSample* sample) = 0;
    virtual HRESULT SyncRead(LONGLONG position, LONG length, BYTE* buffer) = 0;
    virtual HRESULT Length(LONGLONG* total, LONGLONG* available) = 0;
    virtual HRESULT BeginFlush() = 0;
    virtual HRESULT EndFlush() = 0;
    ZORVAN_FFMPEG_INTERFACE_END(IAsyncReader)
};

enum WMT_ATTR_DATATYPE : int32_t {
    WMT_TYPE_DWORD = 0,
    WMT_TYPE_STRING = 1,
    WMT_TYPE_BINARY = 2,
    WMT_TYPE_BOOL = 3,
    WMT_TYPE_QWORD = 4,
    WMT_TYPE_WORD = 5,
    WMT_TYPE_GUID = 6,
};

inline constexpr HRESULT ASF_E_BUFFERTOOSMALL = MakeHResult(0xC00D07F0);
inline constexpr HRESULT ASF_E_NOTFOUND = MakeHResult(0xC00D07F4);

struct IWMHeaderInfo : IUnknown {
    static constexpr IID kIID = MakeGuid("96406BDA-2B2B-11D3-B36B-00C04F6108FF");
    virtual HRESULT GetAttributeCount(WORD streamNum, WORD* count) = 0;
    // `streamNum` 0 is the whole file. `length` is in bytes, in and out.
    virtual HRESULT GetAttributeByName(WORD* streamNum, const char* name, WMT_ATTR_DATATYPE* type, BYTE* value,
                                       WORD* length) = 0;
    ZORVAN_FFMPEG_INTERFACE_END(IWMHeaderInfo)
};

struct IRendererCounts : IUnknown {
    static constexpr IID kIID = MakeGuid("7A3C1F52-5D0B-4E8E-9B61-2C4F0E8D3A17");
    // Samples rendered (frames for video) and the bytes they carried.
    virtual HRESULT GetCounts(LONGLONG* samples, LONGLONG* bytes) = 0;
    ZORVAN_FFMPEG_INTERFACE_END(IRendererCounts)
};

// One frame as the video renderer presents it.
struct VideoFrame {
    GUID subtype;             // MEDIASUBTYPE_RGB32, _YUY2 or _IYUV
    LONG width = 0;
    LONG height = 0;          // always positive
    bool bottomUp = false;    // RGB32 rows stored from the bottom row up
    const BYTE* data = nullptr;
    LONG size = 0;
    REFERENCE_TIME start = 0; // stream time of the sample; both 0 when it had none
    REFERENCE_TIME stop = 0;
    REFERENCE_TIME segmentStart = 0; // where the current segment starts: start + segmentStart
                                     // is the picture's place in the source
    DWORD aspectX = 0;        // picture aspect ratio, 0 when unknown
    DWORD aspectY = 0;
};

struct IVideoFrameSink {
    virtual ~IVideoFrameSink() = default;
    virtual void OnFrame(const VideoFrame& frame) = 0;
};

struct IVideoSinkControl : IUnknown {
    static constexpr IID kIID = MakeGuid("0E6C2B8D-91A4-4F37-8C55-6D0A7B3E2F41");
    // The sink is borrowed: the caller keeps it alive until it sets another one (null: drop
    // the frames). In any state; once the call returns the old sink is called no more.
    virtual HRESULT SetFrameSink(IVideoFrameSink* sink) = 0;
    ZORVAN_FFMPEG_INTERFACE_END(IVideoSinkControl)
};

// The capability record that IAMStreamConfig::GetStreamCaps fills for audio (52 bytes).
struct AUDIO_STREAM_CONFIG_CAPS {
    GUID guid;
    ULONG MinimumChannels = 0;
    ULONG MaximumChannels = 0;
    ULONG ChannelsGranularity = 0;
    ULONG MinimumBitsPerSample = 0;
    ULONG MaximumBitsPerSample = 0;
    ULONG BitsPerSampleGranularity = 0;
    ULONG MinimumSampleFrequency = 0;
    ULONG MaximumSampleFrequency = 0;
    ULONG SampleFrequencyGranularity = 0;
};
static_assert(sizeof(AUDIO_STREAM_CONFIG_CAPS) == 52);

// The record of one PCM format offered as it stands: its rate, channels and bits are each the
// only value there is.
inline AUDIO_STREAM_CONFIG_CAPS FixedPcmCaps(int rate, int channels, int bits)
{
    AUDIO_STREAM_CONFIG_CAPS c;
    c.guid = MEDIATYPE_Audio;
    c.MinimumChannels = c.MaximumChannels = static_cast<ULONG>(channels);
    c.ChannelsGranularity = 1;
    c.MinimumBitsPerSample = c.MaximumBitsPerSample = static_cast<ULONG>(bits);
    c.BitsPerSampleGranularity = 8;
    c.MinimumSampleFrequency = c.MaximumSampleFrequency = static_cast<ULONG>(rate);
    c.SampleFrequencyGranularity = 1;
    return c;
}

// The module configuration of the Elecard MPEG-2 video decoder: parameters by GUID, applied
// together by CommitChanges. Only the slots callers use are named, at their vtable positions
// (SetValue is slot 8, CommitChanges slot 14). The decoder keeps what it is given (VT_UI4 and
// VT_I4 values); the values steer the vendor's own decoder and change nothing in FFmpeg's.
struct IModuleConfig : IUnknown {
    static constexpr IID kIID = MakeGuid("486F726E-4D43-49B9-8A0C-C22A2B0524E8");
    virtual HRESULT Slot3() = 0;
    virtual HRESULT Slot4() = 0;
    virtual HRESULT Slot5() = 0;
    virtual HRESULT Slot6() = 0;
    virtual HRESULT Slot7() = 0;
    // E_POINTER for null arguments; E_INVALIDARG for a value that is no 32-bit number.
    virtual HRESULT SetValue(const GUID* parameter, const platform::com::VARIANT* value) = 0;
    // The stored value: S_OK, or E_INVALIDARG when the parameter was never set.
    virtual HRESULT GetValue(const GUID* parameter, platform::com::VARIANT* value) = 0;
    virtual HRESULT Slot10() = 0;
    virtual HRESULT Slot11() = 0;
    virtual HRESULT Slot12() = 0;
    virtual HRESULT Slot13() = 0;
    // Applies the values set since the last commit; `reason` may be null. S_OK.
    virtual HRESULT CommitChanges(platform::com::VARIANT* reason) = 0;
    ZORVAN_FFMPEG_INTERFACE_END(IModuleConfig)
};

#undef ZORVAN_FFMPEG_INTERFACE_END
inline constexpr IID IID_IModuleConfig = IModuleConfig::kIID;

inline constexpr IID IID_IAsyncReader = IAsyncReader::kIID;
inline constexpr IID IID_IWMHeaderInfo = IWMHeaderInfo::kIID;
inline constexpr IID IID_IRendererCounts = IRendererCounts::kIID;
inline constexpr IID IID_IVideoSinkControl = IVideoSinkControl::kIID;

} // namespace platform::dshow
