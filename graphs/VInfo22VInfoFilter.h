#pragma once
// bnx::CVInfo22VInfoFilter: turns video described by a VIDEOINFOHEADER2 into the same video
// described by a VIDEOINFOHEADER, copying the frames unchanged, and tells its owner the
// source's picture aspect ratio.
//
// Contract
// - Pins: the transform filter's input and output. The input takes any video (and any
//   VideoInfo2 type); the output offers the upstream pin's types converted to VideoInfo and
//   accepts only the VideoInfo form of a VideoInfo2 input (same subtype, sizes, bitmap
//   header and rectangles). A source that offers only VIDEOINFOHEADER therefore leaves the
//   output unconnected, and the owner removes the filter.
// - The owner (set right after construction, not counted, must outlive the filter's use)
//   receives SetSourceAspectRatio with X / Y of the VideoInfo2 picture aspect (1.0 when the
//   type is no VideoInfo2 type, its block is shorter than 112 bytes, or X or Y is 0): on the
//   connecting thread when the input type is set, on the streaming thread when a sample
//   carries a new type.
// - Log lines go to category 44.
#include "platform/dshow/DShow.h"

#include <atomic>

namespace bnx {

extern const platform::com::CLSID CLSID_VInfo22VInfoFilter; // {16359C41-7764-4256-B9E7-590B0CAD9C67}

// What the converter reports to the clip that owns it.
class IVInfo2Owner {
public:
    virtual void SetSourceAspectRatio(double ratio) = 0;

protected:
    ~IVInfo2Owner() = default;
};

class CVInfo22VInfoFilter : public platform::dshow::CTransformFilter {
public:
    CVInfo22VInfoFilter(platform::com::IUnknown* outer, platform::com::HRESULT* phr);
    static platform::com::CUnknown* CreateInstance(platform::com::IUnknown* outer, platform::com::HRESULT* phr);

    void SetOwner(IVInfo2Owner* owner) { m_pOwner = owner; }
    double GetSourceAspectRatio() const { return m_dSrcAspectRatio.load(); }

    platform::com::HRESULT CheckInputType(const platform::dshow::CMediaType* mt) override;
    platform::com::HRESULT CheckTransform(const platform::dshow::CMediaType* in,
                                          const platform::dshow::CMediaType* out) override;
    platform::com::HRESULT GetMediaType(int position, platform::dshow::CMediaType* mt) override;
    platform::com::HRESULT DecideBufferSize(platform::dshow::IMemAllocator* allocator,
                                            platform::dshow::ALLOCATOR_PROPERTIES* request) override;
    platform::com::HRESULT SetMediaType(platform::dshow::PIN_DIRECTION direction,
                                        const platform::dshow::CMediaType* mt) override;
    platform::com::HRESULT Transform(platform::dshow::IMediaSample* in, platform::dshow::IMediaSample* out) override;

private:
    // Takes the aspect ratio from an input type and tells the owner.
    void ReadInputType(const platform::dshow::AM_MEDIA_TYPE* mt);

    IVInfo2Owner* m_pOwner = nullptr;
    std::atomic<double> m_dSrcAspectRatio{1.0};
};

} // namespace bnx
