// The PSP thumbnail: a frame scaled to 160x120 and written as a JPEG that GraphicsMagick reads,
// with the picture's colours where they were; failures leave no file.
#include "engines/quicktime/PSPThumbnail.h"

#include "engines/quicktime/QuickTimeTempFiles.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;
using namespace zorvan::test;
using namespace bnx;

namespace {

// Mean R, G, B of a region of the thumbnail, as GraphicsMagick decodes it.
std::vector<int> Mean(const fs::path& jpeg, const char* geometry)
{
    const auto r = zorvan::test::Run({"gm", "convert", jpeg.string(), "-crop", geometry, "-resize", "1x1!", "-depth", "8", "rgb:-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (r.out.size() != 3)
        return {};
    return {uint8_t(r.out[0]), uint8_t(r.out[1]), uint8_t(r.out[2])};
}

void ExpectNear(const std::vector<int>& got, const std::vector<int>& want, const char* where)
{
    ASSERT_EQ(got.size(), 3u) << where;
    for (int i = 0; i < 3; ++i)
        // The scaler truncates every weighted product, which darkens a flat area by a few
        // steps (220 becomes 213 here); swapped channels or rows are far off.
        EXPECT_NEAR(got[i], want[i], 10) << where << " channel " << i;
}

} // namespace

TEST(PSPThumbnail, A160By120JpegWithTheFramesColours)
{
    TempRoot root;
    // A 720x576 BGR frame, left half red, right half blue, with padded rows; the top 100 rows
    // of the left half green, so rows and channels both show if they were swapped.
    const int w = 720, h = 576;
    const size_t stride = w * 3 + 16;
    std::vector<uint8_t> frame(stride * h, 0xEE);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &frame[y * stride + x * 3];
            const bool left = x < w / 2, top = y < 100;
            p[0] = left ? 0 : 200;                    // B
            p[1] = left && top ? 180 : 0;             // G
            p[2] = left && !top ? 220 : 0;            // R
        }
    const fs::path dest = root / "MAQ00001.MP4";
    const fs::path thm = PSPThumbnailPath(dest);
    EXPECT_EQ(thm, root / "MAQ00001.THM");
    ASSERT_TRUE(WritePSPThumbnail(frame.data(), w, h, stride, thm));

    const auto id = zorvan::test::Run({"gm", "identify", "-format", "%m %w %h %Q", thm.string()});
    ASSERT_EQ(id.exitCode, 0) << id.err;
    EXPECT_EQ(id.out, "JPEG 160 120 100\n");
    ExpectNear(Mean(thm, "40x40+10+60"), {220, 0, 0}, "left");
    ExpectNear(Mean(thm, "40x40+110+60"), {0, 0, 200}, "right");
    ExpectNear(Mean(thm, "40x10+10+2"), {0, 180, 0}, "top left");

    // Writing again replaces it; the temporary file is gone either way.
    ASSERT_TRUE(WritePSPThumbnail(frame.data(), w, h, stride, thm));
    const auto folder = QuickTimeTempFolder();
    ASSERT_TRUE(folder);
    EXPECT_TRUE(fs::is_empty(*folder));
}

TEST(PSPThumbnail, FailuresLeaveNoFile)
{
    TempRoot root;
    std::vector<uint8_t> frame(64 * 48 * 3, 0x80);
    // An empty frame, a short stride, a folder that does not exist.
    EXPECT_FALSE(WritePSPThumbnail(nullptr, 64, 48, 64 * 3, root / "a.THM"));
    EXPECT_FALSE(WritePSPThumbnail(frame.data(), 0, 48, 64 * 3, root / "a.THM"));
    EXPECT_FALSE(WritePSPThumbnail(frame.data(), 64, 48, 64 * 2, root / "a.THM"));
    EXPECT_FALSE(WritePSPThumbnail(frame.data(), 64, 48, 64 * 3, root / "missing" / "a.THM"));
    EXPECT_FALSE(fs::exists(root / "a.THM"));
    const auto folder = QuickTimeTempFolder();
    ASSERT_TRUE(folder);
    EXPECT_TRUE(fs::is_empty(*folder));
    // A frame smaller than the thumbnail is enlarged.
    EXPECT_TRUE(WritePSPThumbnail(frame.data(), 64, 48, 64 * 3, root / "small.THM"));
    EXPECT_EQ(zorvan::test::Run({"gm", "identify", "-format", "%w %h", (root / "small.THM").string()}).out, "160 120\n");
}
