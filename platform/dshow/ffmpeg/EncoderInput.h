#pragma once
// What the encoding filters take in: uncompressed video (IYUV/YV12, YUY2, RGB32, RGB24 in a
// VIDEOINFOHEADER) and 8- or 16-bit PCM, read from the input pin's media type. Shared by the
// compressors and the FLV encoder-writer.
#include "platform/dshow/MediaType.h"
#include "platform/dshow/ffmpeg/CodecMap.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace platform::dshow::ffmpeg {

inline constexpr int kMinSize = 16;
inline constexpr int kMaxSize = 4096;

struct InputFormat {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int width = 0;
    int height = 0;
    bool swapUV = false;
    bool bottomUp = false;
    int rgbStride = 0; // DIB rows are padded to 4 bytes
    REFERENCE_TIME frameTime = 0;
};

inline bool InputOfType(const AM_MEDIA_TYPE& mt, InputFormat* out)
{
    if (mt.majortype != MEDIATYPE_Video || mt.formattype != FORMAT_VideoInfo || !mt.pbFormat ||
        mt.cbFormat < sizeof(VIDEOINFOHEADER))
        return false;
    InputFormat f;
    f.format = PixelFormatOfSubtype(mt.subtype, &f.swapUV);
    if (f.format == AV_PIX_FMT_NONE)
        return false;
    if (f.format != AV_PIX_FMT_YUV420P && f.format != AV_PIX_FMT_YUYV422 && f.format != AV_PIX_FMT_BGR0 &&
        f.format != AV_PIX_FMT_BGR24)
        return false;
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
    f.width = vih->bmiHeader.biWidth;
    const LONG h = vih->bmiHeader.biHeight;
    f.height = h < 0 ? -h : h;
    if (f.width < kMinSize || f.width > kMaxSize || f.height < kMinSize || f.height > kMaxSize)
        return false;
    const bool rgb = f.format == AV_PIX_FMT_BGR0 || f.format == AV_PIX_FMT_BGR24;
    f.bottomUp = rgb && h > 0;
    if (rgb)
        f.rgbStride = ((f.width * (f.format == AV_PIX_FMT_BGR24 ? 24 : 32) + 31) / 32) * 4;
    f.frameTime = vih->AvgTimePerFrame;
    *out = f;
    return true;
}

inline LONG InputImageSize(const InputFormat& f)
{
    if (f.rgbStride)
        return f.rgbStride * f.height;
    return av_image_get_buffer_size(f.format, f.width, f.height, 1);
}

// The picture's planes in a sample of InputImageSize bytes (bottom-up RGB read upside down).
inline void InputPlanes(const InputFormat& f, const BYTE* data, const uint8_t* planes[4], int strides[4])
{
    if (f.rgbStride) {
        if (f.bottomUp) {
            planes[0] = data + static_cast<ptrdiff_t>(f.rgbStride) * (f.height - 1);
            strides[0] = -f.rgbStride;
        } else {
            planes[0] = data;
            strides[0] = f.rgbStride;
        }
        return;
    }
    av_image_fill_arrays(const_cast<uint8_t**>(planes), strides, data, f.format, f.width, f.height, 1);
    if (f.swapUV)
        std::swap(planes[1], planes[2]);
}

struct PcmInput {
    int rate = 0;
    int channels = 0;
    int bits = 0;
};

inline bool PcmOfType(const AM_MEDIA_TYPE& mt, PcmInput* out)
{
    if (mt.majortype != MEDIATYPE_Audio || mt.subtype != MEDIASUBTYPE_PCM || mt.formattype != FORMAT_WaveFormatEx ||
        !mt.pbFormat || mt.cbFormat < sizeof(WAVEFORMATEX))
        return false;
    const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
    if (wf->wFormatTag != WAVE_FORMAT_PCM || (wf->wBitsPerSample != 8 && wf->wBitsPerSample != 16) ||
        wf->nChannels < 1 || wf->nChannels > 8 || wf->nSamplesPerSec < 1000 || wf->nSamplesPerSec > 192000)
        return false;
    *out = PcmInput{static_cast<int>(wf->nSamplesPerSec), wf->nChannels, wf->wBitsPerSample};
    return true;
}

} // namespace platform::dshow::ffmpeg
