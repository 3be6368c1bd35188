// The pixel-format table must send each of our codes to the FFmpeg format that stores pictures
// the same way. Each case below writes a small test picture by hand in the layout that our code
// stands for (plane order, chroma subsampling, byte order, range), then has swscale read it as
// the mapped FFmpeg format and convert it to a plain reference format, and compares; where
// swscale can also write the mapped format it converts the reference back and compares the
// bytes with the hand-made picture.
#include "engine/model/PixelFormat.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using bnx::PixelFormat;

namespace {

constexpr int W = 16;
constexpr int H = 16;

// Chroma and colours are constant over 8x8 blocks, so every subsampling keeps them exactly.
int Quadrant(int x, int y)
{
    return (x >= W / 2 ? 1 : 0) + (y >= H / 2 ? 2 : 0);
}

// A picture in one of the reference layouts: up to three planes of W x H bytes (YUV 4:4:4),
// or one plane of 3 x W x H (RGB24) or W x H (GRAY8).
struct Reference {
    AVPixelFormat format;
    std::array<std::vector<uint8_t>, 3> planes;
    std::array<int, 3> linesizes{};
};

Reference MakeYuv(bool fullRange)
{
    static const uint8_t kU[4] = {60, 90, 150, 200};
    static const uint8_t kV[4] = {70, 100, 170, 210};
    Reference ref{fullRange ? AV_PIX_FMT_YUVJ444P : AV_PIX_FMT_YUV444P, {}, {W, W, W}};
    for (auto& plane : ref.planes)
        plane.resize(W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            ref.planes[0][y * W + x] = static_cast<uint8_t>(fullRange ? (x * 17 + y * 5) % 256 : 16 + (x * 13 + y * 7) % 200);
            ref.planes[1][y * W + x] = kU[Quadrant(x, y)];
            ref.planes[2][y * W + x] = kV[Quadrant(x, y)];
        }
    return ref;
}

struct Rgb {
    uint8_t r, g, b;
};

const Rgb kColours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};

Reference MakeRgb(const std::function<Rgb(int, int)>& colourAt)
{
    Reference ref{AV_PIX_FMT_RGB24, {}, {3 * W, 0, 0}};
    ref.planes[0].resize(3 * W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const Rgb c = colourAt(x, y);
            uint8_t* p = &ref.planes[0][y * 3 * W + 3 * x];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    return ref;
}

Reference MakeGray(bool blackAndWhite)
{
    Reference ref{AV_PIX_FMT_GRAY8, {}, {W, 0, 0}};
    ref.planes[0].resize(W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            ref.planes[0][y * W + x] = static_cast<uint8_t>(
                blackAndWhite ? ((x * 3 + y * 5) % 7 < 3 ? 255 : 0) : (x * 16 + y) & 0xFF);
    return ref;
}

uint8_t RefAt(const Reference& ref, int plane, int x, int y)
{
    return ref.planes[plane][y * ref.linesizes[plane] + x];
}

// A picture written by hand in the layout our code describes.
// Each plane has slack after its last row: swscale may touch a few bytes past a row's end.
struct Picture {
    static constexpr size_t kSlack = 256;
    std::array<std::vector<uint8_t>, 4> planes;
    std::array<int, 4> linesizes{};
    std::array<size_t, 4> sizes{};

    void Add(int plane, int linesize, int rows)
    {
        linesizes[plane] = linesize;
        sizes[plane] = static_cast<size_t>(linesize) * rows;
        planes[plane].assign(sizes[plane] + kSlack, 0);
    }
    const uint8_t* const* Data(std::array<const uint8_t*, 4>& out) const
    {
        for (int i = 0; i < 4; ++i)
            out[i] = planes[i].empty() ? nullptr : planes[i].data();
        return out.data();
    }
};

// Planar Y, U, V with one chroma sample per (1 << sx) x (1 << sy) luma samples.
Picture PackPlanar(const Reference& yuv, int sx, int sy)
{
    Picture pic;
    pic.Add(0, W, H);
    pic.Add(1, W >> sx, H >> sy);
    pic.Add(2, W >> sx, H >> sy);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            pic.planes[0][y * W + x] = RefAt(yuv, 0, x, y);
    for (int y = 0; y < (H >> sy); ++y)
        for (int x = 0; x < (W >> sx); ++x) {
            pic.planes[1][y * (W >> sx) + x] = RefAt(yuv, 1, x << sx, y << sy);
            pic.planes[2][y * (W >> sx) + x] = RefAt(yuv, 2, x << sx, y << sy);
        }
    return pic;
}

// Packed YUV: `order` lists the bytes of one group of pixels ("YUYV": two pixels sharing one
// U and one V; "UYYVYY": four pixels).
Picture PackPackedYuv(const Reference& yuv, const std::string& order)
{
    int pixelsPerGroup = 0;
    for (char c : order)
        pixelsPerGroup += c == 'Y';
    const int bytesPerGroup = static_cast<int>(order.size());
    const int linesize = W / pixelsPerGroup * bytesPerGroup;
    Picture pic;
    pic.Add(0, linesize, H);
    for (int y = 0; y < H; ++y)
        for (int group = 0; group < W / pixelsPerGroup; ++group) {
            uint8_t* out = &pic.planes[0][y * linesize + group * bytesPerGroup];
            int x = group * pixelsPerGroup;
            const int firstX = x;
            for (char c : order) {
                if (c == 'Y')
                    *out++ = RefAt(yuv, 0, x++, y);
                else
                    *out++ = RefAt(yuv, c == 'U' ? 1 : 2, firstX, y);
            }
        }
    return pic;
}

Picture PackRgb24(const Reference& rgb, bool bgr)
{
    Picture pic;
    pic.Add(0, 3 * W, H);
    for (int i = 0; i < W * H; ++i) {
        const uint8_t* in = &rgb.planes[0][3 * i];
        uint8_t* out = &pic.planes[0][3 * i];
        out[0] = bgr ? in[2] : in[0];
        out[1] = in[1];
        out[2] = bgr ? in[0] : in[2];
    }
    return pic;
}

// Words in machine byte order: 32-bit 0xAARRGGBB, 16-bit rrrrrggggggbbbbb or 1rrrrrgggggbbbbb.
Picture PackRgbWords(const Reference& rgb, int bits)
{
    const int bytes = bits == 32 ? 4 : 2;
    Picture pic;
    pic.Add(0, bytes * W, H);
    for (int i = 0; i < W * H; ++i) {
        const uint32_t r = rgb.planes[0][3 * i], g = rgb.planes[0][3 * i + 1], b = rgb.planes[0][3 * i + 2];
        if (bits == 32) {
            const uint32_t word = 0xFF000000u | r << 16 | g << 8 | b;
            std::memcpy(&pic.planes[0][4 * i], &word, 4);
        } else {
            const uint16_t word = bits == 565 ? static_cast<uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | b >> 3)
                                              : static_cast<uint16_t>(0x8000 | (r >> 3) << 10 | (g >> 3) << 5 | b >> 3);
            std::memcpy(&pic.planes[0][2 * i], &word, 2);
        }
    }
    return pic;
}

Picture PackGray(const Reference& gray)
{
    Picture pic;
    pic.Add(0, W, H);
    std::copy(gray.planes[0].begin(), gray.planes[0].end(), pic.planes[0].begin());
    return pic;
}

// One bit per pixel, the first pixel of a byte in its high bit.
Picture PackMono(const Reference& gray, bool zeroIsWhite)
{
    Picture pic;
    pic.Add(0, W / 8, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const bool white = RefAt(gray, 0, x, y) == 255;
            if (white != zeroIsWhite)
                pic.planes[0][y * (W / 8) + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    return pic;
}

// Index plane plus a palette of 256 machine-order words 0xAARRGGBB.
Picture PackPal8()
{
    Picture pic;
    pic.Add(0, W, H);
    pic.Add(1, 4 * 256, 1);
    for (int i = 0; i < 4; ++i) {
        const uint32_t word = 0xFF000000u | uint32_t{kColours[i].r} << 16 | uint32_t{kColours[i].g} << 8 | kColours[i].b;
        std::memcpy(&pic.planes[1][4 * i], &word, 4);
    }
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            pic.planes[0][y * W + x] = static_cast<uint8_t>((x + 3 * y) % 4);
    return pic;
}

Rgb QuadrantColour(int x, int y)
{
    return kColours[Quadrant(x, y)];
}

Rgb PaletteColour(int x, int y)
{
    return kColours[(x + 3 * y) % 4];
}

struct Case {
    PixelFormat ours;
    const char* name;
    std::function<Reference()> reference;
    std::function<Picture(const Reference&)> pack;
    uint16_t ignoreMask = 0;   // bits of each 16-bit word the layout leaves undefined
};

const std::vector<Case>& Cases()
{
    static const std::vector<Case> kCases = {
        {PixelFormat::YUV420P, "YUV420P", [] { return MakeYuv(false); }, [](const Reference& r) { return PackPlanar(r, 1, 1); }},
        {PixelFormat::YUV422, "YUV422", [] { return MakeYuv(false); }, [](const Reference& r) { return PackPackedYuv(r, "YUYV"); }},
        {PixelFormat::RGB24, "RGB24", [] { return MakeRgb(QuadrantColour); }, [](const Reference& r) { return PackRgb24(r, false); }},
        {PixelFormat::BGR24, "BGR24", [] { return MakeRgb(QuadrantColour); }, [](const Reference& r) { return PackRgb24(r, true); }},
        {PixelFormat::YUV422P, "YUV422P", [] { return MakeYuv(false); }, [](const Reference& r) { return PackPlanar(r, 1, 0); }},
        {PixelFormat::YUV444P, "YUV444P", [] { return MakeYuv(false); }, [](const Reference& r) { return PackPlanar(r, 0, 0); }},
        {PixelFormat::RGBA32, "RGBA32", [] { return MakeRgb(QuadrantColour); }, [](const Reference& r) { return PackRgbWords(r, 32); }},
        {PixelFormat::YUV410P, "YUV410P", [] { return MakeYuv(false); }, [](const Reference& r) { return PackPlanar(r, 2, 2); }},
        {PixelFormat::YUV411P, "YUV411P", [] { return MakeYuv(false); }, [](const Reference& r) { return PackPlanar(r, 2, 0); }},
        {PixelFormat::RGB565, "RGB565", [] { return MakeRgb(QuadrantColour); }, [](const Reference& r) { return PackRgbWords(r, 565); }},
        {PixelFormat::RGB555, "RGB555", [] { return MakeRgb(QuadrantColour); }, [](const Reference& r) { return PackRgbWords(r, 555); }, 0x8000},
        {PixelFormat::GRAY8, "GRAY8", [] { return MakeGray(false); }, PackGray},
        {PixelFormat::MONOWHITE, "MONOWHITE", [] { return MakeGray(true); }, [](const Reference& r) { return PackMono(r, true); }},
        {PixelFormat::MONOBLACK, "MONOBLACK", [] { return MakeGray(true); }, [](const Reference& r) { return PackMono(r, false); }},
        {PixelFormat::PAL8, "PAL8", [] { return MakeRgb(PaletteColour); }, [](const Reference&) { return PackPal8(); }},
        {PixelFormat::YUVJ420P, "YUVJ420P", [] { return MakeYuv(true); }, [](const Reference& r) { return PackPlanar(r, 1, 1); }},
        {PixelFormat::YUVJ422P, "YUVJ422P", [] { return MakeYuv(true); }, [](const Reference& r) { return PackPlanar(r, 1, 0); }},
        {PixelFormat::YUVJ444P, "YUVJ444P", [] { return MakeYuv(true); }, [](const Reference& r) { return PackPlanar(r, 0, 0); }},
        {PixelFormat::UYVY422, "UYVY422", [] { return MakeYuv(false); }, [](const Reference& r) { return PackPackedYuv(r, "UYVY"); }},
        {PixelFormat::UYVY411, "UYVY411", [] { return MakeYuv(false); }, [](const Reference& r) { return PackPackedYuv(r, "UYYVYY"); }},
    };
    return kCases;
}

constexpr int kExact = SWS_POINT | SWS_BITEXACT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP | SWS_FULL_CHR_H_INT;

// swscale: `src` read as `srcFormat`, written into `dst` as `dstFormat`.
bool Convert(AVPixelFormat srcFormat, const uint8_t* const src[4], const int srcLines[4], AVPixelFormat dstFormat,
             uint8_t* const dst[4], const int dstLines[4])
{
    SwsContext* ctx = sws_getContext(W, H, srcFormat, W, H, dstFormat, kExact, nullptr, nullptr, nullptr);
    if (!ctx)
        return false;
    const int rows = sws_scale(ctx, src, srcLines, 0, H, dst, dstLines);
    sws_freeContext(ctx);
    return rows == H;
}

// For the one layout swscale cannot read (packed 4:1:1): compare the hand-made picture with
// FFmpeg's description of the mapped format. The description gives the bits per pixel, the
// chroma subsampling and where U and V sit in each group exactly; it cannot express two luma
// samples side by side, so the luma bytes are left to the packing itself.
void ExpectDescriptionMatches(const Picture& pic, AVPixelFormat mapped, const Reference& ref)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(mapped);
    ASSERT_NE(desc, nullptr);
    ASSERT_EQ(desc->nb_components, 3);
    EXPECT_EQ(av_get_bits_per_pixel(desc), pic.linesizes[0] * 8 / W);
    EXPECT_EQ(desc->log2_chroma_h, 0);
    std::array<const uint8_t*, 4> data{};
    pic.Data(data);
    const int lines[4] = {pic.linesizes[0], pic.linesizes[1], pic.linesizes[2], pic.linesizes[3]};
    const int chromaWidth = W >> desc->log2_chroma_w;
    for (int c = 1; c < 3; ++c) {
        std::vector<uint16_t> row(chromaWidth);
        for (int y = 0; y < H; ++y) {
            av_read_image_line2(row.data(), data.data(), lines, desc, 0, y, c, chromaWidth, 0, 2);
            for (int x = 0; x < chromaWidth; ++x)
                ASSERT_EQ(row[x], RefAt(ref, c, x << desc->log2_chroma_w, y)) << "component " << c << " at " << x << "," << y;
        }
    }
}

} // namespace

TEST(PixelFormatTable, EveryCodeMapsToTheFFmpegFormatWithTheSameLayout)
{
    av_log_set_level(AV_LOG_ERROR);   // swscale's notes on old full-range formats are expected
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        const auto mapped = static_cast<AVPixelFormat>(bnx::ToFFmpegPixelFormat(c.ours));
        ASSERT_NE(mapped, AV_PIX_FMT_NONE);
        EXPECT_EQ(bnx::FromFFmpegPixelFormat(mapped), c.ours);

        const Reference ref = c.reference();
        const Picture pic = c.pack(ref);

        if (!sws_isSupportedInput(mapped)) {
            ExpectDescriptionMatches(pic, mapped, ref);
            continue;
        }

        // Forward: the hand-made picture, read as the mapped format, is the reference picture.
        uint8_t* out[4] = {};
        int outLines[4] = {};
        ASSERT_GE(av_image_alloc(out, outLines, W, H, ref.format, 16), 0);
        std::array<const uint8_t*, 4> src{};
        ASSERT_TRUE(Convert(mapped, pic.Data(src), pic.linesizes.data(), ref.format, out, outLines));
        const int planeCount = ref.format == AV_PIX_FMT_RGB24 || ref.format == AV_PIX_FMT_GRAY8 ? 1 : 3;
        const int rowBytes = ref.format == AV_PIX_FMT_RGB24 ? 3 * W : W;
        for (int p = 0; p < planeCount; ++p)
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < rowBytes; ++x)
                    ASSERT_EQ(out[p][y * outLines[p] + x], RefAt(ref, p, x, y)) << "plane " << p << " byte " << x << " row " << y;
        av_freep(&out[0]);

        // And back: the reference written as the mapped format is the hand-made picture.
        if (!sws_isSupportedOutput(mapped))
            continue;
        Picture back = pic;
        for (auto& plane : back.planes)
            std::fill(plane.begin(), plane.end(), 0);
        const uint8_t* refData[4] = {ref.planes[0].data(), ref.planes[1].empty() ? nullptr : ref.planes[1].data(),
                                     ref.planes[2].empty() ? nullptr : ref.planes[2].data(), nullptr};
        const int refLines[4] = {ref.linesizes[0], ref.linesizes[1], ref.linesizes[2], 0};
        uint8_t* backData[4] = {};
        for (int i = 0; i < 4; ++i)
            backData[i] = back.planes[i].empty() ? nullptr : back.planes[i].data();
        ASSERT_TRUE(Convert(ref.format, refData, refLines, mapped, backData, back.linesizes.data()));
        for (int p = 0; p < 4; ++p)
            for (size_t i = 0; i < pic.sizes[p]; ++i) {
                uint8_t mask = 0xFF;
                if (c.ignoreMask) {
                    uint16_t word = static_cast<uint16_t>(~c.ignoreMask);
                    uint8_t bytes[2];
                    std::memcpy(bytes, &word, 2);
                    mask = bytes[i % 2];
                }
                ASSERT_EQ(back.planes[p][i] & mask, pic.planes[p][i] & mask) << "plane " << p << " byte " << i;
            }
    }
}

TEST(PixelFormatTable, HardwareAndEndCodesHaveNoLayout)
{
    for (PixelFormat f : {PixelFormat::XVMC_MPEG2_MC, PixelFormat::XVMC_MPEG2_IDCT, PixelFormat::None, PixelFormat::NB,
                          static_cast<PixelFormat>(40)})
        EXPECT_EQ(bnx::ToFFmpegPixelFormat(f), AV_PIX_FMT_NONE) << static_cast<int>(f);

    EXPECT_EQ(bnx::FromFFmpegPixelFormat(AV_PIX_FMT_NONE), PixelFormat::None);
    EXPECT_EQ(bnx::FromFFmpegPixelFormat(AV_PIX_FMT_NV12), PixelFormat::None);
    // The codes keep the numbers the records have always carried.
    EXPECT_EQ(static_cast<int>(PixelFormat::RGBA32), 6);
    EXPECT_EQ(static_cast<int>(PixelFormat::YUVJ420P), 15);
    EXPECT_EQ(static_cast<int>(PixelFormat::NB), 22);
}
