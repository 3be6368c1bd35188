// Pictures for the screen: the decoder from the content, limits before decoding, first frames,
// row progress and stopping, on pictures made by gm and ffmpeg at test time.
#include "platform/imaging/Display.h"

#include <gtest/gtest.h>

#include "platform/imaging/tests/PictureFixtures.h"
#include "tests/support/TestSupport.h"

#include <sys/resource.h>

#include <cstring>

namespace imaging = platform::imaging;
using zorvan::test::TempDir;

namespace {

// The CRC that PNG chunks use, one bit at a time. Subtracting the low bit from 0 gives a mask of
// all ones or all zeros, so the polynomial is applied only when that bit is set. The text
// 123456789 gives 0xCBF43926.
uint32_t Crc32(const std::string& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Overwrites four bytes in place, highest first, as PNG stores numbers: 30000 is 0x7530 and
// becomes 00 00 75 30. The string must already reach past at + 3.
void Be32(std::string& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char((v >> (8 * (3 - i))) & 0xff);
}

// A small PNG whose header claims width x height (its CRC made right); the rows stay the few
// the file really holds.
std::string ClaimedPng(const std::filesystem::path& small, uint32_t width, uint32_t height)
{
    std::string b = zorvan::test::ReadFile(small);
    // Signature (8), length (4), "IHDR" (4), then width and height.
    Be32(b, 16, width);
    Be32(b, 20, height);
    // The CRC covers the chunk's type and data, 4 + 13 = 17 bytes from offset 12, and is stored
    // right after them at 29. It must be computed after both sides are patched, or a decoder would
    // reject the header as damaged before looking at its size.
    Be32(b, 29, Crc32(b.substr(12, 17)));
    return b;
}

// A high-water mark, in KiB on Linux. It never falls, so the difference of two readings shows only
// growth beyond the earlier peak.
long PeakResidentKiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(ImagingDisplay, SolidPictureComesOutAsRgbaRows)
{
    TempDir dir;
    ASSERT_TRUE(zorvan::test::MakePicture(dir / "solid.png", 64, 48, "xc:#3366cc"));
    imaging::DisplayPicture picture;
    ASSERT_EQ(imaging::DecodeForDisplay(dir / "solid.png", picture), imaging::kSuccess);
    ASSERT_EQ(picture.width, 64);
    ASSERT_EQ(picture.height, 48);
    ASSERT_EQ(picture.rgba.size(), 64u * 48u * 4u);
    // Row 24, column 32, four bytes a pixel: (24 * 64 + 32) * 4 = 6272.
    const size_t middle = (24 * 64 + 32) * 4;
    EXPECT_EQ(picture.rgba[middle], 0x33);
    EXPECT_EQ(picture.rgba[middle + 1], 0x66);
    EXPECT_EQ(picture.rgba[middle + 2], 0xcc);
    EXPECT_EQ(picture.rgba[middle + 3], 0xff) << "opaque";
    EXPECT_EQ(picture.info.format, imaging::Format::Png);
}

// Each name disagrees with its content or has nothing usable behind it. Reading the facts and
// decoding must give the same code for every case.
TEST(ImagingDisplay, DecoderFollowsTheContentNeverTheName)
{
    TempDir dir;
    ASSERT_TRUE(zorvan::test::MakePicture(dir / "real.gif", 20, 10, "xc:red"));
    std::filesystem::rename(dir / "real.gif", dir / "looks-like.jpg");
    zorvan::test::WriteFile(dir / "text.jpg", "just some words, not a picture\n");
    zorvan::test::WriteFile(dir / "vector.png",
                            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect width=\"10\" height=\"10\"/></svg>");
    zorvan::test::WriteFile(dir / "draw.png", "viewbox 0 0 10 10\nfill red\nrectangle 0,0 10,10\n");
    zorvan::test::WriteFile(dir / "empty.jpg", "");
    struct Case { const char* name; int rc; };
    const Case cases[] = {
        {"looks-like.jpg", imaging::kSuccess},   // a GIF, read as one
        {"text.jpg", imaging::kErrorUnknownFormat},
        {"vector.png", imaging::kErrorUnknownFormat},
        {"draw.png", imaging::kErrorUnknownFormat},
        {"empty.jpg", imaging::kErrorFailure},
        {"missing.png", imaging::kErrorFileNotFound},
    };
    // The picture is new for each case, so the check on its pixels cannot be met by an earlier
    // decode.
    for (const Case& c : cases) {
        imaging::DisplayPicture picture;
        imaging::ImageInfo info;
        EXPECT_EQ(imaging::ReadDisplayInfo(dir / c.name, info), c.rc) << c.name;
        EXPECT_EQ(imaging::DecodeForDisplay(dir / c.name, picture), c.rc) << c.name;
        EXPECT_EQ(picture.rgba.empty(), c.rc != imaging::kSuccess) << c.name;
    }
    // A folder is not a picture file.
    imaging::ImageInfo info;
    EXPECT_EQ(imaging::ReadDisplayInfo(dir.path(), info), imaging::kErrorFileNotFound);
}

TEST(ImagingDisplay, OfferedRasterFormatsAreRecognisedByTheirBytes)
{
    TempDir dir;
    for (const char* ext : {"bmp", "gif", "tif", "png", "jpg", "pcx", "ppm", "pgm", "pbm", "tga", "sgi", "ras", "xpm",
                            "xwd"}) {
        const auto file = dir / (std::string("p.") + ext);
        // The sides differ, so a decoder that swapped width and height would fail the checks
        // below.
        ASSERT_TRUE(zorvan::test::MakePicture(file, 16, 12, "gradient:red-blue")) << ext;
        // Renamed: the name says nothing, the bytes say all.
        const auto anonymous = dir / (std::string("anonymous-") + ext);
        std::filesystem::rename(file, anonymous);
        imaging::DisplayPicture picture;
        EXPECT_EQ(imaging::DecodeForDisplay(anonymous, picture), imaging::kSuccess) << ext;
        EXPECT_EQ(picture.width, 16) << ext;
        EXPECT_EQ(picture.height, 12) << ext;
    }
}

// The header claims 900 million pixels, about 3.6 GB as RGBA, while the peak may grow by less than
// 50 MiB. A decoder that allocated and filled the rows before checking would go far past that.
TEST(ImagingDisplay, LimitsRefuseAPictureBeforeItsPixelsAreDecoded)
{
    TempDir dir;
    ASSERT_TRUE(zorvan::test::MakePicture(dir / "small.png", 16, 16, "xc:white"));
    zorvan::test::WriteFile(dir / "bomb.png", ClaimedPng(dir / "small.png", 30000, 30000));
    ASSERT_LT(std::filesystem::file_size(dir / "bomb.png"), 4096u);
    const long before = PeakResidentKiB();
    imaging::DisplayPicture picture;
    imaging::ImageInfo info;
    EXPECT_EQ(imaging::ReadDisplayInfo(dir / "bomb.png", info), imaging::kErrorTooLarge);
    EXPECT_EQ(imaging::DecodeForDisplay(dir / "bomb.png", picture), imaging::kErrorTooLarge);
    EXPECT_LT(PeakResidentKiB() - before, 50L * 1024) << "no memory spike";

    struct Case { imaging::DisplayLimits limits; int rc; };
    // Each set tightens one limit just below what the 16 x 16 picture needs: 15 for a side and 255
    // for its 256 pixels. Ten bytes is less than any PNG, whose signature and header chunk alone
    // take 33. The default limits come last and show that the picture itself is acceptable.
    imaging::DisplayLimits narrow, low, few, smallFile;
    narrow.maxWidth = 15;
    low.maxHeight = 15;
    few.maxPixels = 255;
    smallFile.maxFileBytes = 10;
    for (const Case& c : {Case{narrow, imaging::kErrorTooLarge}, Case{low, imaging::kErrorTooLarge},
                          Case{few, imaging::kErrorTooLarge}, Case{smallFile, imaging::kErrorTooLarge},
                          Case{imaging::DisplayLimits{}, imaging::kSuccess}})
        EXPECT_EQ(imaging::DecodeForDisplay(dir / "small.png", picture, c.limits), c.rc);
}

TEST(ImagingDisplay, ProgressCountsRowsAndCanStopTheDecode)
{
    TempDir dir;
    ASSERT_TRUE(zorvan::test::MakePicture(dir / "large.jpg", 2000, 1500, "gradient:red-blue"));
    std::vector<std::pair<int64_t, int64_t>> calls;
    imaging::DisplayPicture picture;
    ASSERT_EQ(imaging::DecodeForDisplay(dir / "large.jpg", picture, {}, [&](int64_t row, int64_t height) {
        calls.emplace_back(row, height);
        return true;
    }), imaging::kSuccess);
    // More than ten calls rules out a single report at the end.
    ASSERT_GT(calls.size(), 10u) << "rows are reported as they arrive";
    for (size_t i = 1; i < calls.size(); ++i)
        EXPECT_GE(calls[i].first, calls[i - 1].first);
    EXPECT_EQ(calls.back().second, 1500);
    // Rows count from 0, hence the + 1. The last report must reach at least row 1350 of 1500,
    // which leaves room for reports that skip rows.
    EXPECT_GE(calls.back().first + 1, 1500 * 9 / 10);

    // The callback agrees twice and refuses on its third call, so a count above 3 would mean
    // decoding went on after the refusal.
    int seen = 0;
    EXPECT_EQ(imaging::DecodeForDisplay(dir / "large.jpg", picture, {}, [&](int64_t, int64_t) { return ++seen < 3; }),
              imaging::kErrorCancelled);
    EXPECT_EQ(seen, 3) << "no callback after the stop";
    // The first decode filled this same picture, so this also shows that a cancelled call clears
    // old pixels.
    EXPECT_TRUE(picture.rgba.empty());
}

TEST(ImagingDisplay, DamagedAndOddFiles)
{
    TempDir dir;
    ASSERT_TRUE(zorvan::test::MakePicture(dir / "whole.jpg", 400, 300, "gradient:red-blue"));
    const std::string whole = zorvan::test::ReadFile(dir / "whole.jpg");
    // Keeps the first 60 percent, so the header is whole and the later rows are missing.
    zorvan::test::WriteFile(dir / "cut.jpg", whole.substr(0, whole.size() * 6 / 10));
    imaging::DisplayPicture picture;
    EXPECT_EQ(imaging::DecodeForDisplay(dir / "cut.jpg", picture), imaging::kSuccess) << "a cut JPEG shows what it has";
    EXPECT_EQ(picture.width, 400);

    // A GIF of 1000 frames: the first only.
    auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=25", "-frames:v",
                                "1000", (dir / "many.gif").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Gains an entry whenever row 0 is reported, roughly one for each pass over a frame. Decoding
    // all 1000 frames would push it far above the bound of 2.
    std::vector<int64_t> heights;
    EXPECT_EQ(imaging::DecodeForDisplay(dir / "many.gif", picture, {}, [&](int64_t row, int64_t h) {
        if (row == 0)
            heights.push_back(h);
        return true;
    }), imaging::kSuccess);
    EXPECT_EQ(picture.width, 32);
    EXPECT_EQ(picture.height, 24);
    EXPECT_LE(heights.size(), 2u) << "the later frames are not decoded";

    // A TIFF whose width tag says 0.
    ASSERT_TRUE(zorvan::test::MakePicture(dir / "t.tif", 20, 10, "xc:red", {"-compress", "none"}));
    std::string tiff = zorvan::test::ReadFile(dir / "t.tif");
    ASSERT_EQ(tiff.substr(0, 2), "II");
    // Reads n bytes as a little-endian number, from the highest byte down: 08 00 00 00 gives 8.
    // The check for II above guarantees this byte order.
    auto le = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = (v << 8) | uint8_t(tiff[at + i]);
        return v;
    };
    // Byte 4 holds the offset of the first directory. That begins with a two-byte entry count,
    // followed by entries of 12 bytes: tag, type, count, and the value at offset 8.
    const uint32_t ifd = le(4, 4);
    bool patched = false;
    for (uint32_t e = 0; e < le(ifd, 2); ++e) {
        const size_t entry = ifd + 2 + 12 * e;
        // 0x100 is the ImageWidth tag. Clearing all four value bytes gives 0 whether the width is
        // stored as a 16-bit or a 32-bit number.
        if (le(entry, 2) == 0x100) {
            std::memset(&tiff[entry + 8], 0, 4);
            patched = true;
        }
    }
    // Without this, a file lacking the tag would go on unpatched and the refusal below would test
    // nothing.
    ASSERT_TRUE(patched);
    zorvan::test::WriteFile(dir / "zero.tif", tiff);
    // Any failure code will do. The picture still holds the GIF frame from above, so the refusal
    // must also empty it.
    EXPECT_NE(imaging::DecodeForDisplay(dir / "zero.tif", picture), imaging::kSuccess);
    EXPECT_TRUE(picture.rgba.empty());
}

} // namespace
