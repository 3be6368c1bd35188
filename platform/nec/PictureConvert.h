#pragma once
// The plug-in's picture conversion: the host's 24-bit BGR rows to the encoder's planar YUV 4:2:0.
//
// Contract
// - BT.601 studio swing in integers: Y = (8414 R + 16519 G + 3208 B) / 2^15 + 16, rounded; each
//   chroma sample from the sum of its 2x2 pixels (an edge pixel counts twice where a picture of
//   odd width or height leaves it without a neighbour), U and V rounded, both 128 for grey.
//   Every output lies within 16-235 (Y) and 16-240 (U, V): nothing needs clipping.
// - The source's rows are `bgrStride` bytes apart; a negative step walks a bottom-up picture
//   from its last stored row. Chroma planes are (width + 1) / 2 by (height + 1) / 2.
// - With `simd` the rows go 32 pixels at a time through AVX2 where the processor has it; the
//   result is the same byte for byte as without.
#include <cstddef>
#include <cstdint>

namespace necplug {

struct YuvPlanes {
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    ptrdiff_t yStride = 0;
    ptrdiff_t chromaStride = 0;
};

void BgrToYuv420(const uint8_t* bgr, ptrdiff_t bgrStride, int width, int height, const YuvPlanes& out,
                 bool simd = true);

} // namespace necplug
