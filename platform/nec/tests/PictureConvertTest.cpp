// The plug-in's BGR to 4:2:0 conversion: the colours it gives, the chroma of a 2x2 block, and
// the AVX2 rows against the plain ones for sizes around the 32-pixel step and any layout.
#include "platform/nec/PictureConvert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace necplug {
namespace {

struct Yuv {
    int width = 0, height = 0;
    std::vector<uint8_t> y, u, v;

    Yuv(int w, int h)
        : width(w), height(h), y(static_cast<size_t>(w) * h),
          u(static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2)), v(u.size())
    {
    }
    YuvPlanes Planes()
    {
        YuvPlanes p;
        p.y = y.data();
        p.u = u.data();
        p.v = v.data();
        p.yStride = width;
        p.chromaStride = (width + 1) / 2;
        return p;
    }
};

// A top-down BGR picture with rows `stride` bytes apart, converted.
Yuv Convert(const std::vector<uint8_t>& bgr, int stride, int width, int height, bool simd)
{
    Yuv out(width, height);
    BgrToYuv420(bgr.data(), stride, width, height, out.Planes(), simd);
    return out;
}

std::vector<uint8_t> Uniform(int width, int height, uint8_t b, uint8_t g, uint8_t r)
{
    std::vector<uint8_t> bgr(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < bgr.size(); i += 3) {
        bgr[i] = b;
        bgr[i + 1] = g;
        bgr[i + 2] = r;
    }
    return bgr;
}

TEST(PictureConvert, ColoursComeOutAtTheirStudioSwingValues)
{
    struct Case {
        const char* name;
        uint8_t b, g, r;
        int y, u, v;
    } cases[] = {
        {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
        {"grey", 128, 128, 128, 126, 128, 128},  {"red", 0, 0, 255, 81, 90, 240},
        {"green", 0, 255, 0, 145, 54, 34},       {"blue", 255, 0, 0, 41, 240, 110},
    };
    // 67 columns: two 32-pixel steps and an odd tail; 5 rows: a last row without a partner.
    for (const Case& c : cases)
        for (const bool simd : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (simd ? " simd" : " plain"));
            const Yuv out = Convert(Uniform(67, 5, c.b, c.g, c.r), 67 * 3, 67, 5, simd);
            for (const uint8_t y : out.y)
                ASSERT_EQ(y, c.y);
            for (size_t i = 0; i < out.u.size(); ++i) {
                ASSERT_EQ(out.u[i], c.u);
                ASSERT_EQ(out.v[i], c.v);
            }
        }
}

TEST(PictureConvert, ChromaIsTheMeanOfItsTwoByTwoBlock)
{
    // Columns and rows alternate two reds whose mean is a third: the chroma is that of a
    // picture of the mean colour, the luma follows each pixel.
    const int w = 64, h = 4;
    std::vector<uint8_t> mixed(static_cast<size_t>(w) * h * 3, 0);
    for (int row = 0; row < h; ++row)
        for (int x = 0; x < w; ++x)
            mixed[(static_cast<size_t>(row) * w + x) * 3 + 2] = ((row + x) % 2) ? 200 : 100;
    for (const bool simd : {true, false}) {
        SCOPED_TRACE(simd ? "simd" : "plain");
        const Yuv got = Convert(mixed, w * 3, w, h, simd);
        const Yuv mean = Convert(Uniform(w, h, 0, 0, 150), w * 3, w, h, simd);
        EXPECT_EQ(got.u, mean.u);
        EXPECT_EQ(got.v, mean.v);
        const Yuv high = Convert(Uniform(w, h, 0, 0, 200), w * 3, w, h, simd);
        const Yuv low = Convert(Uniform(w, h, 0, 0, 100), w * 3, w, h, simd);
        EXPECT_EQ(got.y[0], low.y[0]);
        EXPECT_EQ(got.y[1], high.y[0]);
        EXPECT_EQ(got.y[w], high.y[0]);
    }
}

TEST(PictureConvert, SimdRowsMatchThePlainOnesInEverySizeAndLayout)
{
    std::mt19937 random(7);
    struct Size {
        int w, h;
    } sizes[] = {{720, 576}, {704, 480}, {352, 288}, {32, 2}, {34, 4}, {63, 7}, {65, 3}, {1, 1}, {2, 2}, {31, 9}};
    for (const Size& s : sizes) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
        const int line = s.w * 3;
        // Noise, and on some rows the extremes, so that every sum and weight is exercised.
        std::vector<uint8_t> bgr(static_cast<size_t>(line) * s.h);
        for (size_t i = 0; i < bgr.size(); ++i)
            bgr[i] = static_cast<uint8_t>(random());
        for (int row = 0; row < s.h; row += 3)
            for (int i = 0; i < line; ++i)
                bgr[static_cast<size_t>(row) * line + i] = (i / 3) % 2 ? 255 : 0;
        const Yuv plain = Convert(bgr, line, s.w, s.h, false);

        // Against a floating-point reference: within one step.
        for (int row = 0; row < s.h; ++row)
            for (int x = 0; x < s.w; ++x) {
                const uint8_t* p = &bgr[static_cast<size_t>(row) * line + static_cast<size_t>(x) * 3];
                const double y = 16 + 219.0 / 255 * (0.299 * p[2] + 0.587 * p[1] + 0.114 * p[0]);
                ASSERT_LE(std::fabs(plain.y[static_cast<size_t>(row) * s.w + x] - y), 1.0) << row << "," << x;
            }

        struct Layout {
            const char* name;
            int stride;
            bool bottomUp;
        } layouts[] = {{"top-down", line, false}, {"bottom-up", line, true}, {"padded rows", line + 37, false}};
        for (const Layout& l : layouts) {
            SCOPED_TRACE(l.name);
            std::vector<uint8_t> laid(static_cast<size_t>(l.stride) * s.h, 0xAB);
            for (int row = 0; row < s.h; ++row) {
                const int stored = l.bottomUp ? s.h - 1 - row : row;
                std::copy_n(&bgr[static_cast<size_t>(row) * line], line, &laid[static_cast<size_t>(stored) * l.stride]);
            }
            // A bottom-up picture is walked from its last stored row with a negative step.
            const uint8_t* start = l.bottomUp ? &laid[static_cast<size_t>(s.h - 1) * l.stride] : laid.data();
            const ptrdiff_t step = l.bottomUp ? -l.stride : l.stride;
            for (const bool simd : {true, false}) {
                SCOPED_TRACE(simd ? "simd" : "plain");
                Yuv got(s.w, s.h);
                BgrToYuv420(start, step, s.w, s.h, got.Planes(), simd);
                EXPECT_EQ(got.y, plain.y);
                EXPECT_EQ(got.u, plain.u);
                EXPECT_EQ(got.v, plain.v);
            }
        }
    }
}

} // namespace
} // namespace necplug
