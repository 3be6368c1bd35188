#pragma once
// bnx::CVideoEffectFilter: the video effect filter that a clip puts in its video chain for a
// job with video effects (graph name "BNX Video Effect Filter"). Each effect block (a
// VideoEffectParams record, see engine/model/FilterParamSets.h) is turned into a libavfilter
// chain: brightness, contrast, saturation and gamma (eq), hue and grey (hue), mirror (hflip)
// and upside down (vflip). A block that sets any other field of the record asks for an effect
// this filter does not have: put_EffectParam refuses it and GetRefusal names it.
//
// Contract
// - Pins: the transform filter's. Input: video with a VIDEOINFOHEADER (IYUV/I420, YUY2, RGB24
//   or RGB32); a VIDEOINFOHEADER2 is refused, so a clip puts the VideoInfo2 converter in front.
//   Output: exactly the input type (same size and pixel format).
// - put_EffectParam and RemoveEffectParamAll may come from any thread; the streaming thread
//   takes the new effects with its next sample. Blocks add up in order.
// - Errors: put_EffectParam answers E_POINTER (no block), E_INVALIDARG (a block of another
//   size, or an effect without a counterpart here). A libavfilter failure while streaming fails
//   the sample with E_FAIL after a log line (category 47).
#include "engine/model/FilterParamSets.h"
#include "platform/dshow/DShow.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bnx {

inline constexpr platform::com::CLSID CLSID_UlvexQTFilter = platform::com::MakeGuid("0B5D9E69-3F1C-4C8E-9A77-51E2C0D4B6F3");

// The effect filter's control interface.
struct IUlvexQTFilter : platform::com::IUnknown {
    static constexpr platform::com::IID kIID = platform::com::MakeGuid("0B5D9E6A-3F1C-4C8E-9A77-51E2C0D4B6F3");
    virtual platform::com::HRESULT put_EffectParam(const uint8_t* block, uint32_t size) = 0;
    virtual platform::com::HRESULT RemoveEffectParamAll() = 0;

protected:
    ~IUlvexQTFilter() = default;
};

// The effects that one record asks for, in the filter's terms.
struct VideoEffects {
    double brightness = 0.0;   // -1..1, 0 none
    double contrast = 1.0;
    double saturation = 1.0;
    double gamma = 1.0;
    int hue = 0;               // degrees
    bool grey = false;
    bool mirror = false;
    bool upsideDown = false;
};

// Reads a record: true with its effects, or false with the refused field named in *refusal.
bool ReadVideoEffects(const VideoEffectParams& params, VideoEffects* effects, std::string* refusal);
// The libavfilter chain of the effects ("" when they change nothing).
std::string VideoEffectChain(const std::vector<VideoEffects>& effects);

class CVideoEffectFilter : public platform::dshow::CTransformFilter, public IUlvexQTFilter {
public:
    CVideoEffectFilter(platform::com::IUnknown* outer, platform::com::HRESULT* phr);
    ~CVideoEffectFilter() override;
    static platform::com::CUnknown* CreateInstance(platform::com::IUnknown* outer, platform::com::HRESULT* phr);

    DECLARE_IUNKNOWN
    platform::com::HRESULT NonDelegatingQueryInterface(platform::com::REFIID riid, void** ppv) override;

    platform::com::HRESULT put_EffectParam(const uint8_t* block, uint32_t size) override;
    platform::com::HRESULT RemoveEffectParamAll() override;
    // Why the last block was refused ("" when none was).
    std::string GetRefusal();

    platform::com::HRESULT CheckInputType(const platform::dshow::CMediaType* mt) override;
    platform::com::HRESULT CheckTransform(const platform::dshow::CMediaType* in,
                                          const platform::dshow::CMediaType* out) override;
    platform::com::HRESULT GetMediaType(int position, platform::dshow::CMediaType* mt) override;
    platform::com::HRESULT DecideBufferSize(platform::dshow::IMemAllocator* allocator,
                                            platform::dshow::ALLOCATOR_PROPERTIES* request) override;
    platform::com::HRESULT StopStreaming() override;
    platform::com::HRESULT Transform(platform::dshow::IMediaSample* in, platform::dshow::IMediaSample* out) override;

private:
    struct Graph;

    std::mutex m_lock;                       // guards the three below
    std::vector<VideoEffects> m_Effects;
    bool m_bChanged = true;
    std::string m_szRefusal;
    std::unique_ptr<Graph> m_pGraph;         // streaming thread only
};

} // namespace bnx
