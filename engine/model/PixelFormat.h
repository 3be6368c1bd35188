#pragma once
// Pixel format codes of the engine records (CBasicVideoInfo, AVImageInfo).
//
// The records keep the numbering that the engines, their saved settings and their callers have
// always used (0 planar YUV 4:2:0, 6 32-bit RGB, 15 full-range planar YUV 4:2:0, 22 "none").
// Current FFmpeg numbers its pixel formats differently, so the codes below are our own and
// ToFFmpegPixelFormat / FromFFmpegPixelFormat are the only place where the two meet.
#include <cstdint>

namespace bnx {

enum class PixelFormat : int32_t {
    None = -1,
    YUV420P = 0,       // planar Y, U, V; one U and one V sample per 2x2 Y samples
    YUV422 = 1,        // packed Y0 U Y1 V (YUY2)
    RGB24 = 2,         // packed bytes R G B
    BGR24 = 3,         // packed bytes B G R
    YUV422P = 4,       // planar, one U and one V per 2x1 Y
    YUV444P = 5,       // planar, no chroma subsampling
    RGBA32 = 6,        // one 32-bit word 0xAARRGGBB per pixel in machine byte order
    YUV410P = 7,       // planar, one U and one V per 4x4 Y
    YUV411P = 8,       // planar, one U and one V per 4x1 Y
    RGB565 = 9,        // one 16-bit word rrrrrggggggbbbbb in machine byte order
    RGB555 = 10,       // one 16-bit word 1rrrrrgggggbbbbb in machine byte order
    GRAY8 = 11,
    MONOWHITE = 12,    // 1 bit per pixel, first pixel in the high bit, 0 is white
    MONOBLACK = 13,    // the same, 0 is black
    PAL8 = 14,         // 8-bit index into a palette of 256 words 0xAARRGGBB (second plane)
    YUVJ420P = 15,     // YUV420P with full-range (0..255) samples
    YUVJ422P = 16,
    YUVJ444P = 17,
    XVMC_MPEG2_MC = 18,    // hardware surfaces; no picture layout, no FFmpeg counterpart
    XVMC_MPEG2_IDCT = 19,
    UYVY422 = 20,      // packed U Y0 V Y1
    UYVY411 = 21,      // packed U Y0 Y1 V Y2 Y3
    NB = 22,           // number of codes; records use it for "not set"
};

// The FFmpeg pixel format (an AVPixelFormat value) that stores pictures in the same layout as
// `format`; -1 (AV_PIX_FMT_NONE) for None, NB, the hardware codes and unknown values.
int ToFFmpegPixelFormat(PixelFormat format);

// The reverse: our code for an AVPixelFormat value, or PixelFormat::None when no code has that
// layout.
PixelFormat FromFFmpegPixelFormat(int avPixelFormat);

// A planar 4:2:0 picture packed in one buffer as FFmpeg packs one and as the decoders hand it
// out: rows of their widths, the planes one after the other, each chroma plane (width + 1) / 2
// by (height + 1) / 2 samples (an odd width or height rounds up, not down).
int64_t PackedYuv420Bytes(int32_t width, int32_t height);
// Points data[0..2] and linesize[0..2] at the planes of such a picture at `buffer`.
void PackedYuv420Planes(uint8_t* buffer, int32_t width, int32_t height, uint8_t* data[4], int32_t linesize[4]);

} // namespace bnx
