#pragma once
// Samples that carry a decoded picture by reference instead of a copy of its bytes.
//
// The video decoders hand their pictures on in samples of their own allocator: a sample keeps a
// reference on the decoder's AVFrame and copies it into its buffer only when someone asks for
// the bytes (GetPointer); any filter that reads the bytes gets them as from any sample. A filter
// that reads pictures through FFmpeg (an encoder, a writer that encodes) asks the sample for its
// frame instead and reads the planes where the decoder left them, as FFmpeg's own tools hand a
// decoded picture to an encoder: one copy of every picture less, two where the writer's scaler
// only copied.
#include "platform/dshow/Allocator.h"
#include "platform/dshow/ffmpeg/LibAv.h"

namespace platform::dshow::ffmpeg {

struct IFrameSample : IUnknown {
    static constexpr IID kIID = MakeGuid("5C1E7D42-3A8B-4F60-9D2E-81B4C6A0F3D5");
    // Takes a reference on `frame`, to be copied as `format` (same size) on demand.
    virtual HRESULT AttachFrame(const AVFrame* frame, AVPixelFormat format, int width, int height) = 0;
    // The picture carried while no one has asked for the bytes, else null; borrowed, valid while
    // the sample is held and its bytes are not asked for.
    virtual const AVFrame* Frame() = 0;

protected:
    ~IFrameSample() = default;
};

// The picture `sample` carries by reference (see IFrameSample), or null.
inline const AVFrame* CarriedFrame(IMediaSample* sample)
{
    IFrameSample* carrier = nullptr;
    if (!sample || FAILED(sample->QueryInterface(IFrameSample::kIID, reinterpret_cast<void**>(&carrier))) || !carrier)
        return nullptr;
    const AVFrame* frame = carrier->Frame();
    carrier->Release(); // the caller holds the sample
    return frame;
}

} // namespace platform::dshow::ffmpeg
