// The two-pass box scaler: contribution tables and the pixels they give.
#include "engines/quicktime/2PassScale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using bnx::C2PassScale;
using bnx::CBoxFilter;

#if defined(__SANITIZE_ADDRESS__)
#define SCALER_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCALER_TEST_ASAN 1
#endif
#endif
#ifndef SCALER_TEST_ASAN
#define SCALER_TEST_ASAN 0
#endif

namespace {

uint32_t Grey(uint32_t v) { return v | (v << 8) | (v << 16); }

// One value per pixel (all three channels alike) for readable expectations.
std::vector<uint32_t> Channel(const uint32_t* p, size_t n)
{
    std::vector<uint32_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = p[i] & 0xFF;
        EXPECT_EQ(p[i], Grey(out[i])) << "channels differ or top byte set at " << i;
    }
    return out;
}

} // namespace

TEST(TwoPassScale, ContributionTablesOfTheTypicalSizes)
{
    C2PassScale<CBoxFilter> scaler;
    struct Case {
        const char* what;
        uint32_t out, src;
        int64_t window;
        std::vector<std::vector<double>> rows;   // weights from left to right of each output pixel
        std::vector<int64_t> lefts;
    };
    const double third = 1.0 / 3;
    const Case cases[] = {
        // Halving: three equal weights around 2i, two at the left edge.
        {"320 to 160", 160, 320, 3, {{0.5, 0.5}, {third, third, third}, {third, third, third}}, {0, 1, 3}},
        // Doubling: the nearest pixel, both neighbours when exactly between them.
        {"2 to 4", 4, 2, 3, {{1, 0}, {0.5, 0.5}, {0, 1}, {1}}, {0, 0, 0, 1}},
        // Equal sizes: each pixel alone.
        {"5 to 5", 5, 5, 3, {{1, 0}, {0, 1, 0}, {0, 1, 0}}, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto table = scaler.CalcContributions(c.out, c.src, double(c.out) / c.src);
        EXPECT_EQ(table.m_iWindowSize, c.window);
        ASSERT_EQ(table.m_ContribRow.size(), c.out);
        for (size_t i = 0; i < c.rows.size(); ++i) {
            const auto& row = table.m_ContribRow[i];
            EXPECT_EQ(row.m_iLeft, c.lefts[i]) << "pixel " << i;
            ASSERT_EQ(row.m_iRight - row.m_iLeft + 1, int64_t(c.rows[i].size())) << "pixel " << i;
            for (size_t k = 0; k < c.rows[i].size(); ++k)
                EXPECT_DOUBLE_EQ(row.m_Weights[k], c.rows[i][k]) << "pixel " << i << " weight " << k;
        }
    }
}

TEST(TwoPassScale, PixelsOfTheTypicalSizes)
{
    C2PassScale<CBoxFilter> scaler;
    {
        // Enlarging a row: [a, (a+b)/2 with each half truncated, b, b].
        const uint32_t src[] = {Grey(101), Grey(201)};
        const auto out = scaler.Scale(src, 2, 1, 4, 1);
        ASSERT_TRUE(out);
        EXPECT_EQ(Channel(out.get(), 4), (std::vector<uint32_t>{101, 50 + 100, 201, 201}));
    }
    {
        // Equal sizes reproduce the picture exactly, every channel in place.
        std::vector<uint32_t> src(7 * 5);
        for (size_t i = 0; i < src.size(); ++i)
            src[i] = uint32_t(i * 37 % 256) | (uint32_t(i * 91 % 256) << 8) | (uint32_t(i * 13 % 256) << 16) |
                     0xAB000000u;   // the top byte is not read
        const auto out = scaler.Scale(src.data(), 7, 5, 7, 5);
        ASSERT_TRUE(out);
        for (size_t i = 0; i < src.size(); ++i)
            EXPECT_EQ(out[i], src[i] & 0xFFFFFF) << "pixel " << i;
    }
    {
        // 100 with three weights of 1/3 gives 33 + 33 + 33 = 99, in both passes: a flat 6x6
        // picture halved is 100 in the corner (two halves twice), 98 beside it in the first row
        // (99 from the rows, then 49 + 49) and 99 below (100 from the rows, then three thirds).
        std::vector<uint32_t> src(36, Grey(100));
        const auto out = scaler.Scale(src.data(), 6, 6, 3, 3);
        ASSERT_TRUE(out);
        EXPECT_EQ(Channel(out.get(), 9), (std::vector<uint32_t>{100, 98, 98, 99, 99, 99, 99, 99, 99}));
    }
}

TEST(TwoPassScale, HalvingAveragesThreeNeighbours)
{
    // 320x240 with a horizontal ramp (channel = x % 200, distinct per channel) to 160x120:
    // output column i holds the truncated thirds of columns 2i-1, 2i, 2i+1.
    std::vector<uint32_t> src(320 * 240);
    for (uint32_t y = 0; y < 240; ++y)
        for (uint32_t x = 0; x < 320; ++x)
            src[y * 320 + x] = (x % 200) | ((255 - x % 200) << 8) | ((x / 2) << 16);
    C2PassScale<CBoxFilter> scaler;
    const auto out = scaler.Scale(src.data(), 320, 240, 160, 120);
    ASSERT_TRUE(out);
    auto third = [](uint32_t v) { return uint32_t(v * (1.0 / 3)); };
    for (uint32_t i : {1u, 2u, 50u, 99u, 100u, 158u}) {
        uint32_t r = 0, g = 0, b = 0;
        for (uint32_t k = 2 * i - 1; k <= 2 * i + 1; ++k) {
            r += third(k % 200);
            g += third(255 - k % 200);
            b += third(k / 2);
        }
        // Rows are alike, so the vertical pass gives three thirds of each value.
        const uint32_t p = out[60 * 160 + i];
        EXPECT_EQ(p & 0xFF, third(r) * 3) << "column " << i;
        EXPECT_EQ((p >> 8) & 0xFF, third(g) * 3) << "column " << i;
        EXPECT_EQ((p >> 16) & 0xFF, third(b) * 3) << "column " << i;
        EXPECT_EQ(p >> 24, 0u);
    }
    // Pixel 0 takes source pixels 0 and 1 at a half each; in the first row too.
    EXPECT_EQ(out[0] & 0xFF, uint32_t(0.5 * 0) + uint32_t(0.5 * 1));
}

TEST(TwoPassScale, RefusesEmptySizesAbortsAndRunsOutOfMemoryQuietly)
{
    const uint32_t px[4] = {Grey(1), Grey(2), Grey(3), Grey(4)};
    C2PassScale<CBoxFilter> scaler;
    EXPECT_FALSE(scaler.Scale(px, 0, 2, 2, 2));
    EXPECT_FALSE(scaler.Scale(px, 2, 0, 2, 2));
    EXPECT_FALSE(scaler.Scale(px, 2, 2, 0, 2));
    EXPECT_FALSE(scaler.Scale(px, 2, 2, 2, 0));
    EXPECT_FALSE(scaler.Scale(nullptr, 2, 2, 2, 2));

    // A callback that refuses at once: nothing is scaled, and it was asked once, at 0 %.
    struct Seen {
        int calls = 0;
        int first = -1;
    } seen;
    C2PassScale<CBoxFilter> aborting(
        [](uint8_t percent, void* c) {
            auto* s = static_cast<Seen*>(c);
            if (s->calls++ == 0)
                s->first = percent;
            return false;
        },
        &seen);
    EXPECT_FALSE(aborting.Scale(px, 2, 2, 4, 4));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.first, 0);

    // Progress runs from 0 to below 100 over rows, then columns.
    std::vector<int> percents;
    C2PassScale<CBoxFilter> watching(
        [](uint8_t percent, void* c) {
            static_cast<std::vector<int>*>(c)->push_back(percent);
            return true;
        },
        &percents);
    ASSERT_TRUE(watching.Scale(px, 2, 2, 4, 4));
    EXPECT_EQ(percents, (std::vector<int>{0, 25, 50, 62, 75, 87}));

    // Sizes whose picture cannot be allocated (or whose byte count overflows) give none.
    EXPECT_FALSE(scaler.Scale(px, 2, 2, 0xFFFFFFFFu, 0xFFFFFFFFu));
#if !SCALER_TEST_ASAN
    // The sanitizer's allocator ends the process on such a request instead of failing it.
    EXPECT_FALSE(scaler.Scale(px, 2, 2, 1u << 20, 1u << 20));
#endif
}
