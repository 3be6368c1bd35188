/*
 * Translates pixel format codes to and from FFmpeg's through one table searched in both
 * directions, and works out the size and plane positions of a packed 4:2:0 picture. The size and
 * plane functions must keep the same rounding, or the last plane would run past a buffer sized by
 * the first.
 */
#include "engine/model/PixelFormat.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace bnx {

namespace {

// One pairing of codes. A code without an FFmpeg counterpart carries AV_PIX_FMT_NONE.
struct PixelFormatRow {
    PixelFormat ours;
    AVPixelFormat ffmpeg;
};

// The machine-byte-order words of RGBA32, RGB565 and RGB555 are FFmpeg's native-endian aliases
// (AV_PIX_FMT_RGB32 and friends), which pick the LE or BE variant for this machine.
const PixelFormatRow kPixelFormats[] = {
    {PixelFormat::YUV420P, AV_PIX_FMT_YUV420P},
    {PixelFormat::YUV422, AV_PIX_FMT_YUYV422},
    {PixelFormat::RGB24, AV_PIX_FMT_RGB24},
    {PixelFormat::BGR24, AV_PIX_FMT_BGR24},
    {PixelFormat::YUV422P, AV_PIX_FMT_YUV422P},
    {PixelFormat::YUV444P, AV_PIX_FMT_YUV444P},
    {PixelFormat::RGBA32, AV_PIX_FMT_RGB32},
    {PixelFormat::YUV410P, AV_PIX_FMT_YUV410P},
    {PixelFormat::YUV411P, AV_PIX_FMT_YUV411P},
    {PixelFormat::RGB565, AV_PIX_FMT_RGB565},
    {PixelFormat::RGB555, AV_PIX_FMT_RGB555},
    {PixelFormat::GRAY8, AV_PIX_FMT_GRAY8},
    {PixelFormat::MONOWHITE, AV_PIX_FMT_MONOWHITE},
    {PixelFormat::MONOBLACK, AV_PIX_FMT_MONOBLACK},
    {PixelFormat::PAL8, AV_PIX_FMT_PAL8},
    {PixelFormat::YUVJ420P, AV_PIX_FMT_YUVJ420P},
    {PixelFormat::YUVJ422P, AV_PIX_FMT_YUVJ422P},
    {PixelFormat::YUVJ444P, AV_PIX_FMT_YUVJ444P},
    {PixelFormat::XVMC_MPEG2_MC, AV_PIX_FMT_NONE},
    {PixelFormat::XVMC_MPEG2_IDCT, AV_PIX_FMT_NONE},
    {PixelFormat::UYVY422, AV_PIX_FMT_UYVY422},
    {PixelFormat::UYVY411, AV_PIX_FMT_UYYVYY411},
};

} // namespace

int ToFFmpegPixelFormat(PixelFormat format)
{
    for (const auto& row : kPixelFormats)
        if (row.ours == format)
            return row.ffmpeg;
    return AV_PIX_FMT_NONE;
}

PixelFormat FromFFmpegPixelFormat(int avPixelFormat)
{
    // The two XVMC rows hold AV_PIX_FMT_NONE, so without this early return the search would answer
    // XVMC_MPEG2_MC for "no format".
    if (avPixelFormat == AV_PIX_FMT_NONE)
        return PixelFormat::None;
    // Apart from AV_PIX_FMT_NONE no FFmpeg value stands in two rows, so the order of the rows does
    // not matter.
    for (const auto& row : kPixelFormats)
        if (row.ffmpeg == avPixelFormat)
            return row.ours;
    return PixelFormat::None;
}

int64_t PackedYuv420Bytes(int32_t width, int32_t height)
{
    // Widening to 64 bits comes before the additions and products, so large sizes do not overflow
    // 32 bits. A 5x3 picture has 3 * 2 = 6 bytes per chroma plane and 15 + 2 * 6 = 27 in all.
    const int64_t chroma = (int64_t{width} + 1) / 2 * ((int64_t{height} + 1) / 2);
    return int64_t{width} * height + 2 * chroma;
}

void PackedYuv420Planes(uint8_t* buffer, int32_t width, int32_t height, uint8_t* data[4], int32_t linesize[4])
{
    // For 5x3 the U plane starts at byte 15 and the V plane at 21, ending at 27. data[3] and
    // linesize[3] are left as the caller had them.
    const int32_t chromaWidth = (width + 1) / 2;
    data[0] = buffer;
    data[1] = buffer + static_cast<size_t>(width) * static_cast<size_t>(height);
    data[2] = data[1] + static_cast<size_t>(chromaWidth) * static_cast<size_t>((height + 1) / 2);
    linesize[0] = width;
    linesize[1] = linesize[2] = chromaWidth;
}

} // namespace bnx
