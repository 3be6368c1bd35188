#pragma once
// Private interfaces of outside filters that the engine asks for: the MPEG-2 video transcoder
// (installed by the FFmpeg layer, MpegFilters.h) and the state interfaces of two MPEG-2 decoders
// that this layer does not install. They are known by their ids and by the slot of each method
// the engine calls; the other slots are named after their position. A QueryInterface for a
// decoder's interface fails on every filter of this layer, so the callers' failure paths are
// what runs there.
#include "platform/dshow/Interfaces.h"

namespace platform::dshow {

inline constexpr CLSID CLSID_Mpeg2VideoTranscoder = MakeGuid("C9B2F17C-9D32-474B-8BD6-0BD50C536396");

#define ZORVAN_VENDOR_INTERFACE_END(Name) \
protected:                                \
    ~Name() = default;

// The transcoder's settings: output buffer size in bytes, and the stream's estimated size with
// the ratio of destination to source bit rate (x 100). GetProgress answers how far the input
// is: the bytes taken since streaming began and the estimated size (0 when none was set). The
// clip graph reads the same interface as a reader's progress.
struct IMPG2Transcoder : IUnknown {
    static constexpr IID kIID = MakeGuid("59FDEF12-FA16-41FA-9F6A-E44C1540BCB3");
    virtual HRESULT SetMaxOutputBufSize(LONGLONG bytes) = 0;
    virtual HRESULT SetParamsWithSize(LONGLONG streamSize, LONG ratio) = 0;
    virtual HRESULT GetProgress(LONGLONG* current, LONGLONG* total) = 0;
    ZORVAN_VENDOR_INTERFACE_END(IMPG2Transcoder)
};

// Size of the audio state record that GetAuInfo fills; the bit rate is the 32-bit value at
// byte offset 20.
inline constexpr size_t kCLAudioInfoSize = 124;

struct ICLAudProp3 : IUnknown {
    static constexpr IID kIID = MakeGuid("66AA0EC6-10E5-494C-AE9B-5541264CE597");
    virtual HRESULT Slot1() = 0;
    virtual HRESULT Slot2() = 0;
    virtual HRESULT GetAuInfo(BYTE* record) = 0;   // kCLAudioInfoSize bytes
    ZORVAN_VENDOR_INTERFACE_END(ICLAudProp3)
};

// Video mode bits 0x2 and 0x200 mean interlaced pictures.
struct IVideoSet : IUnknown {
    static constexpr IID kIID = MakeGuid("509C4001-13C5-11D5-8F2A-0080C84E9C39");
    virtual HRESULT Slot1() = 0;
    virtual HRESULT Slot2() = 0;
    virtual HRESULT Slot3() = 0;
    virtual HRESULT Slot4() = 0;
    virtual HRESULT Slot5() = 0;
    virtual HRESULT Slot6() = 0;
    virtual HRESULT GetVideoMode(LONG* mode) = 0;
    ZORVAN_VENDOR_INTERFACE_END(IVideoSet)
};

#undef ZORVAN_VENDOR_INTERFACE_END

inline constexpr IID IID_IMPG2Transcoder = IMPG2Transcoder::kIID;
inline constexpr IID IID_ICLAudProp3 = ICLAudProp3::kIID;
inline constexpr IID IID_IVideoSet = IVideoSet::kIID;

} // namespace platform::dshow
