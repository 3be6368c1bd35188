#pragma once
// CVideoResizeFilter: turns every uncompressed video frame into a frame of a fixed destination
// size in IYUV or YUY2. It straightens the source's picture aspect, crops and pads by preset
// values, fits the picture into the destination (stretched, cropped to fill or with margins)
// or centres it, flips bottom-up RGB and converts pixel formats. All geometry is done in
// planar YUV 4:2:0 through the FFmpeg forwarders of the process-wide CAVHelper, which the
// program loads before any graph runs.
//
// Contract
// - The owner configures the filter (SetResizeParams, SetSourceAspectRatio) before it is
//   connected. SetSourceAspectRatio may also be called while the graph runs: it raises an
//   atomic "geometry changed" flag and the next frame rebuilds the scalers and buffers, as a
//   type change does.
// - The geometry is a pure function of the connection types and the settings
//   (ComputeResizeGeometry): a list of steps, computed once per geometry. Each step owns its
//   scaler and buffer, made on first use and kept until the geometry changes.
// - Transform runs on the streaming thread under the transform base's receive lock; the
//   type checks and GetMediaType run under the filter lock. Nothing here blocks.
// - Bad input never makes the filter read or write outside a buffer: types with sizes
//   outside 1..16384 or a stated image size smaller than the picture are refused, a sample
//   shorter than its picture is not delivered, and a downstream buffer smaller than the
//   picture receives as much of the picture as it holds.
#include "engine/model/AVHelper.h"
#include "engine/model/FilterParamSets.h"
#include "engine/model/PixelFormat.h"
#include "engine/model/StreamInfo.h"
#include "platform/dshow/Transform.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace bnx {

using platform::com::HRESULT;
using platform::com::IUnknown;
using platform::dshow::CMediaType;
using platform::dshow::CTransformFilter;
using platform::dshow::CTransformInputPin;
using platform::dshow::IMediaSample;
using platform::dshow::REFERENCE_TIME;

extern const platform::com::CLSID CLSID_VideoResizeFilter;

// Largest width or height the filter accepts anywhere in its chain.
constexpr int32_t kMaxResizeDimension = 16384;

// Four edge values: crop bands (what is cut off) or margins (what is added around).
struct ResizeEdges {
    int32_t top = 0, bottom = 0, left = 0, right = 0;
    bool Any() const { return top || bottom || left || right; }
    friend bool operator==(const ResizeEdges&, const ResizeEdges&) = default;
};

// One step of the frame's way from the input buffer to the output buffer.
struct ResizeStep {
    enum Kind {
        Flip,        // bottom-up RGB rows reversed
        ConvertIn,   // source format -> planar YUV 4:2:0
        Aspect,      // scaled to the source's picture aspect
        PresetCrop,  // window cut out by the cropping parameters
        PresetPad,   // placed inside margins of the padding colour
        Fit,         // scaled into the display size, with bands cut off and margins added
        CustomSize,  // centre mode: scaled to the custom size
        CentreCrop,  // centre mode: the overhang cut off
        CentrePad,   // centre mode: margins around a smaller picture
        DestScale,   // scaled to the destination size
        BufferPad,   // placed at the top left of the output buffer's size
        Output,      // written into the output buffer (converted or copied)
    };
    Kind kind;
    int32_t inWidth = 0, inHeight = 0;
    int32_t outWidth = 0, outHeight = 0;
    ResizeEdges bands;      // cut off the input (Fit, crops)
    ResizeEdges margins;    // added around the picture (Fit, pads); BufferPad's may be negative
    // "aspect 720x480>640x480", "fit 854x480>640x480 b0/0/106/108 m0/0/0/0", ...
    std::string Describe() const;
};

// What the geometry depends on.
struct ResizeGeometryInput {
    PixelFormat sourceFormat = PixelFormat::NB;
    int32_t sourceWidth = -1, sourceHeight = -1;
    bool sourceBottomUp = false;
    double sourceAspect = 1.0;
    int32_t destWidth = -1, destHeight = -1;
    double destAspect = 1.0;
    PixelFormat outputFormat = PixelFormat::YUV420P;
    int32_t bufferWidth = -1, bufferHeight = -1;
    // The output type's target rectangle; empty counts as the whole destination.
    int32_t targetLeft = 0, targetTop = 0, targetRight = 0, targetBottom = 0;
    CVideoCroppingInfo crop;
    CVideoResizeInfo resize;
};

struct ResizeGeometry {
    bool valid = false;
    std::string error;               // why not valid
    std::vector<ResizeStep> steps;   // in order; the last one is Output
    int32_t displayWidth = 0;        // W' of the fit and centre steps
    // The steps' descriptions joined by "; ".
    std::string Describe() const;
};

// The picture (display) width of the destination: its width when the aspect is 1.0, else
// aspect x height, truncated and made even by adding 1.
int32_t ResizeDisplayWidth(int32_t destWidth, int32_t destHeight, double destAspect);

// The steps for one geometry. Pure: no FFmpeg, no logging.
ResizeGeometry ComputeResizeGeometry(const ResizeGeometryInput& input);

// The same geometry with scalings in a row (aspect, fit, custom size, destination size) made
// one: each resampling is a bicubic pass over the picture, and a 16:9 picture fitted into a 4:3
// disc's display width and then scaled to its stored width took two where one gives the same
// picture, sharper. A step that cuts bands is not joined to the one before it; margins carry
// over scaled to the joined step's output, made even as the fit makes them. The filter runs the
// joined steps.
ResizeGeometry JoinScaleSteps(ResizeGeometry geometry);

// The working format of a media subtype: IYUV 0, YUY2 1, RGB32/ARGB32 6, RGB24 3, else NB.
PixelFormat PixelFormatOfSubtype(const platform::com::GUID& subtype);

class CVideoResizeFilter : public CTransformFilter {
public:
    class CResizeFilterInputPinV : public CTransformInputPin {
    public:
        CResizeFilterInputPinV(CVideoResizeFilter* filter, HRESULT* phr);
        // IYUV, YUY2, RGB24, RGB32, in that order, without a format block.
        HRESULT GetMediaType(int iPosition, CMediaType* mt) override;
    };

    CVideoResizeFilter(const char* name, IUnknown* outer, HRESULT* phr);
    ~CVideoResizeFilter() override;
    static platform::com::CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);

    // Each record may be null. Returns 0.
    HRESULT SetResizeParams(const CBasicVideoInfo* source, const CBasicVideoInfo* dest,
                            const CVideoCroppingInfo* crop, const CVideoResizeInfo* resize,
                            REFERENCE_TIME frameDuration);
    void SetSourceAspectRatio(double ratio);

    platform::dshow::CBasePin* GetPin(int n) override;
    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT GetMediaType(int iPosition, CMediaType* mt) override;
    HRESULT DecideBufferSize(platform::dshow::IMemAllocator* allocator,
                             platform::dshow::ALLOCATOR_PROPERTIES* request) override;
    // A frame that needs nothing done (same size and format, no type change carried) goes
    // downstream as it came; every other one is transformed into a buffer of our own.
    HRESULT Receive(IMediaSample* in) override;
    HRESULT Transform(IMediaSample* in, IMediaSample* out) override;

    // The geometry of the latest frame (tests and diagnostics; streaming thread only).
    const ResizeGeometry& CurrentGeometry() const { return m_Geometry; }
    // How many times the steps' scalers and buffers were built.
    int GetRebuildCount() const { return m_iRebuilds; }
    // How many frames went downstream untouched (streaming thread only).
    int64_t GetPassedThroughCount() const { return m_iPassedThrough; }

private:
    // A picture of the frame on its way: a step's buffer, a window into one, or the input.
    struct Picture {
        AVPictureHeader header;
        PixelFormat format = PixelFormat::YUV420P;
        int32_t width = 0, height = 0;
    };
    struct StepResources {
        ImgReSampleContext* scaler = nullptr;
        SwsContext* converter = nullptr;   // pixel-format conversion, kept for the next frames
        AVPictureHeader buffer;     // owned (avpicture_alloc)
        bool allocated = false;
    };

    bool ReadInputType(const CMediaType& mt);
    bool ReadOutputType(const CMediaType& mt);
    void FreeResources();
    void LogSetup() const;
    // The step's own buffer of the given format and size; null when out of memory.
    AVPictureHeader* StepBuffer(size_t index, PixelFormat format, int32_t width, int32_t height);
    HRESULT RunStep(size_t index, const ResizeStep& step, Picture& picture, IMediaSample* out);
    HRESULT WriteOutput(const ResizeStep& step, StepResources& res, const Picture& picture, IMediaSample* out);
    void FillPadding(AVPictureHeader& picture, int32_t width, int32_t height, int32_t left, int32_t top,
                     int32_t innerWidth, int32_t innerHeight) const;

    // Configuration (application thread before the graph runs).
    CVideoSize m_SourceSize;
    std::atomic<double> m_dSourceAspectRatio{1.0};
    PixelFormat m_SourcePixelFormat = PixelFormat::NB;
    bool m_bSourceBottomUp = false;
    CVideoSize m_DestSize;
    double m_dDestAspectRatio = 1.0;
    PixelFormat m_OutputPixelFormat = PixelFormat::YUV420P;
    int32_t m_iOutputBufferWidth = -1;
    int32_t m_iOutputBufferHeight = -1;
    platform::dshow::RECT m_rcOutputTarget;
    CVideoCroppingInfo m_CroppingInfo;
    CVideoResizeInfo m_ResizeInfo;
    REFERENCE_TIME m_rtExpectedFrameDuration = 0;
    const PixelFormat m_WorkingPixelFormat = PixelFormat::YUV420P;
    bool m_bFormatsRead = false;

    // Streaming state.
    std::atomic<bool> m_bGeometryChanged{true};
    ResizeGeometry m_Geometry;
    std::vector<StepResources> m_Resources;
    AVPictureHeader m_FinalPicture;   // the output picture when the downstream buffer is too small
    bool m_bFinalAllocated = false;
    int m_iRebuilds = 0;
    bool m_bIdentity = false;        // the geometry is the output step alone, in the source format
    int64_t m_iPassedThrough = 0;
};

} // namespace bnx
