/*
 * Exercises the imaging kit's public calls: fitting sizes, reading facts and comments, loading,
 * resizing, saving, thumbnails and the thumbnail embedded in EXIF data. Tests that need files make
 * them in a TempDir of their own, mostly through MakePicture, so no test relies on another's files
 * or order. The fixtures drive the GraphicsMagick tool outside the kit, which makes them an
 * independent source of input and, through IdentifyPicture, an independent judge of output. Setup
 * steps use ASSERT, because later checks mean nothing without the picture; result checks mostly
 * use EXPECT, so one run reports several mismatches.
 */
#include "platform/imaging/Image.h"

#include <gtest/gtest.h>

#include "platform/imaging/tests/PictureFixtures.h"
#include "tests/support/TestSupport.h"

namespace imaging = platform::imaging;
using zorvan::test::TempDir;

namespace platform::imaging {
// Sits in the namespace of Size so that argument-dependent lookup finds it, both for the messages
// streamed below and for GoogleTest's own printing of unequal sizes.
std::ostream& operator<<(std::ostream& out, Size size) { return out << size.width << "x" << size.height; }
}

// FitWithin applies the smaller of the two ratios box/picture to both sides, and leaves the
// picture alone when that ratio is 1 or more.
TEST(ImagingFit, FitsIntoTheBoxKeepingAspectWithoutEnlarging)
{
    struct Case { imaging::Size picture, box, expected; };
    // 3000x2000 into 200x240 is limited by width: 2000 * 200 / 3000 = 133.3, which gives 133.
    // 1200x1600 into 640x480 is limited by height: 1200 * 480 / 1600 = 360. For 10000x1 the height
    // would come to 0.02 and is held at 1.
    const Case cases[] = {
        {{400, 300}, {200, 240}, {200, 150}},
        {{100, 80}, {200, 240}, {100, 80}},
        {{3000, 2000}, {200, 240}, {200, 133}},
        {{2000, 3000}, {200, 240}, {160, 240}},
        {{1600, 1200}, {640, 480}, {640, 480}},
        {{1200, 1600}, {640, 480}, {360, 480}},
        {{100, 50}, {640, 480}, {100, 50}},
        {{10000, 1}, {200, 240}, {200, 1}},     // never rounds down to nothing
        {{500, 400}, {0, 0}, {500, 400}},       // an empty box limits nothing
        {{500, 400}, {4096, 4096}, {500, 400}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(imaging::FitWithin(c.picture, c.box), c.expected) << c.picture << " into " << c.box;
}

// Makes one picture per row and compares what ReadInfo reports with the row. The rows cover
// colour, grey and transparent pictures, since depth and alpha differ between them: 24 bits for
// colour, 8 for grey, 32 with alpha.
TEST(ImagingInfo, ReportsSizeDepthAndFormatOfFiles)
{
    TempDir dir;
    struct Case { const char* name; int width, height; const char* pattern; std::vector<std::string> options;
                  int bits; imaging::Format format; bool alpha; };
    // A depth of -1 means the row does not check bits per pixel.
    const Case cases[] = {
        {"colour.jpg", 320, 200, "gradient:red-blue", {}, 24, imaging::Format::Jpeg, false},
        {"grey.jpg", 64, 48, "gradient:black-white", {"-colorspace", "gray"}, 8, imaging::Format::Jpeg, false},
        {"grey.png", 64, 48, "gradient:black-white", {"-colorspace", "gray"}, 8, imaging::Format::Png, false},
        {"alpha.png", 40, 30, "xc:none", {}, 32, imaging::Format::Png, true},
        // Names the kit would otherwise read as a format prefix or a frame selection.
        {"png:odd[1].gif", 10, 20, "xc:red", {}, -1, imaging::Format::Gif, false},
    };
    for (const Case& c : cases) {
        // Joined with operator/, the odd name stays a single path component, because it holds no
        // slash.
        const auto file = dir / c.name;
        // The tool itself would misread the odd name; make it under a plain one and rename.
        const auto plain = dir / ("plain" + file.extension().string());
        ASSERT_TRUE(zorvan::test::MakePicture(plain, c.width, c.height, c.pattern, c.options));
        // The rename also clears the plain name, so the next row with the same extension starts
        // without a leftover file.
        std::filesystem::rename(plain, file);
        imaging::ImageInfo info;
        ASSERT_EQ(imaging::ReadInfo(file, info), imaging::kSuccess) << c.name;
        EXPECT_EQ(info.width, c.width) << c.name;
        EXPECT_EQ(info.height, c.height) << c.name;
        if (c.bits > 0) {
            EXPECT_EQ(info.bitsPerPixel, c.bits) << c.name;
        }
        EXPECT_EQ(info.format, c.format) << c.name;
        EXPECT_EQ(info.hasAlpha, c.alpha) << c.name;
    }
}

// Two kinds of refusal are told apart: a path that is no regular file must give kErrorFileNotFound
// exactly, while unreadable content only has to give some negative code.
TEST(ImagingInfo, RefusesWhatIsNoPicture)
{
    TempDir dir;
    zorvan::test::WriteFile(dir / "notes.jpg", "not a picture at all");
    zorvan::test::WriteFile(dir / "empty.png", "");
    imaging::ImageInfo info;
    EXPECT_EQ(imaging::ReadInfo(dir / "missing.jpg", info), imaging::kErrorFileNotFound);
    EXPECT_EQ(imaging::ReadInfo(dir.path(), info), imaging::kErrorFileNotFound);
    // The device exists and can be opened, but reading it never reaches an end, so it has to be
    // turned away before its content is read.
    EXPECT_EQ(imaging::ReadInfo("/dev/zero", info), imaging::kErrorFileNotFound);
    EXPECT_LT(imaging::ReadInfo(dir / "notes.jpg", info), 0);
    EXPECT_LT(imaging::ReadInfo(dir / "empty.png", info), 0);
    // Starts empty and is reused for each failing Load, so the check below shows that a failed
    // load leaves no half-made picture behind.
    imaging::Image image;
    EXPECT_LT(imaging::Load(dir / "notes.jpg", image), 0);
    EXPECT_TRUE(image.empty());
    const std::vector<uint8_t> garbage(100, 0x42);
    EXPECT_LT(imaging::Load(garbage, image), 0);
    EXPECT_LT(imaging::ReadInfo(garbage, info), 0);

    // Formats whose decoders run outside programs never reach the kit, whatever the name says.
    for (const std::string text : {"<html><body><img src=x></body></html>", "%!PS-Adobe-3.0\nshowpage\n",
                                   "P3 1 1 255 0 0 0", "push graphic-context\nviewbox 0 0 1 1\n"}) {
        // Load and ReadInfo take encoded data as a vector of bytes, so the text is copied into
        // one. No file name is involved here; the content alone must lead to the refusal.
        const std::vector<uint8_t> bytes(text.begin(), text.end());
        EXPECT_LT(imaging::Load(bytes, image), 0) << text;
        EXPECT_LT(imaging::ReadInfo(bytes, info), 0) << text;
    }
}

TEST(ImagingComments, ReadsExifFieldsOfJpegAndRefusesFormatsWithout)
{
    TempDir dir;
    const auto jpeg = dir / "trip.jpg";
    ASSERT_TRUE(zorvan::test::MakePicture(jpeg, 64, 48));
    ASSERT_TRUE(zorvan::test::AddExif(jpeg, {"Jane Roe", "(c) Jane", "2007:06:15 10:20:30", "A day out"}));
    imaging::Comments comments;
    ASSERT_EQ(imaging::ReadComments(jpeg, comments), imaging::kSuccess);
    EXPECT_EQ(comments[0], "Jane Roe");
    EXPECT_EQ(comments[1], "(c) Jane");
    EXPECT_EQ(comments[2], "2007:06:15 10:20:30");
    EXPECT_EQ(comments[3], "A day out");

    const auto bare = dir / "bare.jpg";
    ASSERT_TRUE(zorvan::test::MakePicture(bare, 16, 16));
    // The same object still holds the first picture's texts, so the empty strings expected below
    // also prove that ReadComments clears old values. A JPEG without EXIF data counts as success
    // with nothing in it.
    ASSERT_EQ(imaging::ReadComments(bare, comments), imaging::kSuccess);
    for (const auto& text : comments)
        EXPECT_EQ(text, "");

    const auto gif = dir / "a.gif";
    ASSERT_TRUE(zorvan::test::MakePicture(gif, 16, 16));
    // A readable picture in a format without such comments has its own error code, distinct from
    // that of a path that does not exist.
    EXPECT_EQ(imaging::ReadComments(gif, comments), imaging::kErrorNoComments);
    EXPECT_EQ(imaging::ReadComments(dir / "missing.jpg", comments), imaging::kErrorFileNotFound);
}

// The hint is a lower bound for the decoded size, not the exact result: the picture must still
// cover 200x150 so that a later resize only shrinks it. The limit of 1000 is a quarter of the 4000
// pixel width, so a decode at full or half scale (4000 or 2000) fails the test.
TEST(ImagingLoad, SizeHintDecodesLargeJpegAtReducedScale)
{
    TempDir dir;
    const auto jpeg = dir / "camera.jpg";
    ASSERT_TRUE(zorvan::test::MakePicture(jpeg, 4000, 3000));
    imaging::Image image;
    ASSERT_EQ(imaging::Load(jpeg, image, {200, 150}), imaging::kSuccess);
    EXPECT_GE(image.width(), 200);
    EXPECT_GE(image.height(), 150);
    EXPECT_LE(image.width(), 1000) << "the hint did not reduce the decode";

    // Without a hint the same file must come back at its full size, which shows that the reduction
    // above was caused by the hint.
    imaging::Image full;
    ASSERT_EQ(imaging::Load(jpeg, full), imaging::kSuccess);
    EXPECT_EQ(full.width(), 4000);
    EXPECT_EQ(full.height(), 3000);
}

// Follows one picture through load, resize and save. The saved files are examined by the external
// tool, so a matching mistake in the kit's own writer and reader could not hide.
TEST(ImagingSave, ResizedPicturesDecodeAtTheirNewSize)
{
    TempDir dir;
    const auto source = dir / "source.png";
    ASSERT_TRUE(zorvan::test::MakePicture(source, 300, 200));
    imaging::Image image;
    ASSERT_EQ(imaging::Load(source, image), imaging::kSuccess);
    ASSERT_EQ(imaging::Resize(image, {150, 100}), imaging::kSuccess);
    EXPECT_EQ(image.width(), 150);

    ASSERT_EQ(imaging::SaveJpeg(image, dir / "out.jpg", 95), imaging::kSuccess);
    ASSERT_EQ(imaging::SavePng(image, dir / "out.png"), imaging::kSuccess);
    const auto jpeg = zorvan::test::IdentifyPicture(dir / "out.jpg");
    const auto png = zorvan::test::IdentifyPicture(dir / "out.png");
    EXPECT_EQ(jpeg.width, 150);
    EXPECT_EQ(jpeg.height, 100);
    EXPECT_EQ(jpeg.format, "JPEG");
    EXPECT_EQ(png.width, 150);
    EXPECT_EQ(png.format, "PNG");

    // The overload that encodes into memory is checked through ReadInfo on the same bytes, with no
    // file in between.
    std::vector<uint8_t> bytes;
    ASSERT_EQ(imaging::SaveJpeg(image, bytes, 90), imaging::kSuccess);
    imaging::ImageInfo info;
    ASSERT_EQ(imaging::ReadInfo(bytes, info), imaging::kSuccess);
    EXPECT_EQ(info.format, imaging::Format::Jpeg);
    EXPECT_EQ(info.width, 150);
}

// Covers two ways for a save to fail: a target folder that does not exist, which must not be
// created on the way, and an image without pixels, which must not leave an empty file at the
// target.
TEST(ImagingSave, FailedWriteLeavesNoFile)
{
    TempDir dir;
    imaging::Image image;
    ASSERT_TRUE(zorvan::test::MakePicture(dir / "a.png", 20, 20));
    ASSERT_EQ(imaging::Load(dir / "a.png", image), imaging::kSuccess);
    EXPECT_LT(imaging::SaveJpeg(image, dir / "no-such-folder" / "x.jpg", 90), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "no-such-folder"));
    imaging::Image empty;
    EXPECT_LT(imaging::SavePng(empty, dir / "empty.png"), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "empty.png"));
}

TEST(ImagingThumbnail, FitsTheBoxAndLaysTransparencyOnTheBackground)
{
    TempDir dir;
    const auto large = dir / "large.jpg";
    const auto small = dir / "small.png";
    const auto clear = dir / "clear.png";
    ASSERT_TRUE(zorvan::test::MakePicture(large, 3000, 2000));
    ASSERT_TRUE(zorvan::test::MakePicture(small, 100, 80));
    ASSERT_TRUE(zorvan::test::MakePicture(clear, 50, 50, "xc:none"));

    // One Image takes the three results in turn, so each MakeThumbnail call must replace the
    // earlier picture. The expected sizes follow the FitWithin rules: 3000x2000 becomes 200x133,
    // and 100x80 is not enlarged.
    imaging::Image thumb;
    ASSERT_EQ(imaging::MakeThumbnail(large, {200, 240}, thumb), imaging::kSuccess);
    EXPECT_EQ(thumb.width(), 200);
    EXPECT_EQ(thumb.height(), 133);
    ASSERT_EQ(imaging::MakeThumbnail(small, {200, 240}, thumb), imaging::kSuccess);
    EXPECT_EQ(thumb.width(), 100);
    EXPECT_EQ(thumb.height(), 80);

    // The source is fully transparent, so an alpha channel that survived would show in ReadInfo as
    // hasAlpha and 32 bits per pixel instead of 24.
    ASSERT_EQ(imaging::MakeThumbnail(clear, {200, 240}, thumb), imaging::kSuccess);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(imaging::SaveOpaquePng(thumb, bytes), imaging::kSuccess);
    imaging::ImageInfo info;
    ASSERT_EQ(imaging::ReadInfo(bytes, info), imaging::kSuccess);
    EXPECT_EQ(info.format, imaging::Format::Png);
    EXPECT_FALSE(info.hasAlpha);
    EXPECT_EQ(info.bitsPerPixel, 24);
}

// The kit needs its one-time start before its first image object; an Image made before any
// other call must not find it unstarted. Run in a fresh process to be the first use.
TEST(ImagingDeathTest, AnImageMayBeTheFirstUseOfTheKit)
{
    // The "threadsafe" style starts the test program again for the child. The "fast" style only
    // forks, and the child would inherit a kit that an earlier test had already started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            imaging::Image image;
            std::exit(image.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A camera's thumbnail is found in either byte order of the EXIF block; a block that does not
// hold together gives none, and nothing outside the file is ever handed out (every prefix of
// the file is tried too, so a sanitizer build sees any read past its end).
TEST(ImagingEmbeddedThumbnail, FindsTheCamerasThumbnailAndRefusesBrokenBlocks)
{
    TempDir dir;
    const auto small = dir / "small.jpg";
    ASSERT_TRUE(zorvan::test::MakePicture(small, 160, 120, "xc:blue"));
    const std::string thumbnail = zorvan::test::ReadFile(small);
    // Returns a copy of the thumbnail bytes, because the span points into the argument, which is a
    // temporary string in some calls. Before copying, it checks that both ends of a non-empty span
    // lie inside the input.
    const auto found = [](const std::string& bytes) {
        const std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        const std::span<const uint8_t> part = imaging::EmbeddedThumbnail(all);
        if (!part.empty()) {
            EXPECT_GE(part.data(), all.data());
            EXPECT_LE(part.data() + part.size(), all.data() + all.size());
        }
        return std::string(reinterpret_cast<const char*>(part.data()), part.size());
    };

    const auto photo = dir / "photo.jpg";
    ASSERT_TRUE(zorvan::test::MakePicture(photo, 640, 480, "xc:red"));
    const std::string plain = zorvan::test::ReadFile(photo);
    EXPECT_EQ(found(plain), "") << "no EXIF block";
    for (const bool motorola : {false, true}) {
        // Restores the picture without EXIF data first, so each byte order is tested with a single
        // block in the file.
        zorvan::test::WriteFile(photo, plain);
        ASSERT_TRUE(zorvan::test::AddExifThumbnail(photo, thumbnail, motorola));
        EXPECT_EQ(found(zorvan::test::ReadFile(photo)), thumbnail) << (motorola ? "MM" : "II");
    }

    // The little-endian block: the TIFF header 12 bytes into the file, the second IFD at 14,
    // its offset entry's value at 24, its length entry's value at 36.
    zorvan::test::WriteFile(photo, plain);
    ASSERT_TRUE(zorvan::test::AddExifThumbnail(photo, thumbnail));
    const std::string good = zorvan::test::ReadFile(photo);
    // 2 bytes of start marker, 2 of segment marker, 2 of segment length and 6 of "Exif" identifier
    // come before the TIFF header.
    constexpr size_t kTiff = 12;
    // Copies the good file and overwrites `width` bytes, lowest first, at an offset counted from
    // the TIFF header. patched(10, 0) clears the link to the second IFD at file bytes 22 to 25.
    const auto patched = [&](size_t at, uint32_t value, int width = 4) {
        std::string bytes = good;
        for (int i = 0; i < width; ++i)
            bytes[kTiff + at + i] = static_cast<char>(value >> (8 * i));
        return bytes;
    };
    // Each row breaks one thing and leaves the rest valid. Offset 0xFFFFFFF0 plus a length of
    // 0x100 would wrap to 0xF0 in 32 bits, so a bounds check on such a sum would pass. Offset 8
    // lies inside the block but points at the first IFD's zero entry count, not at a JPEG start
    // marker. The last row ends 52 bytes into the file, while the segment length still promises
    // the whole block.
    const struct {
        const char* what;
        std::string bytes;
    } broken[] = {
        {"not a TIFF byte order", patched(0, 0x5858, 2)},
        {"first IFD past the block", patched(4, 0x00FFFFFF)},
        {"no second IFD", patched(10, 0)},
        {"second IFD past the block", patched(10, 0x00FFFFFF)},
        {"more entries than the block holds", patched(14, 0xFFFF, 2)},
        {"thumbnail offset past the block", patched(24, 0xFFFFFFF0)},
        {"thumbnail longer than the block", patched(36, 0x7FFFFFFF)},
        {"offset to bytes that are no JPEG", patched(24, 8)},
        {"segment longer than the file", good.substr(0, kTiff + 40)},
    };
    for (const auto& [what, bytes] : broken)
        EXPECT_EQ(found(bytes), "") << what;
    // Tries lengths 0 to 75. The thumbnail starts at byte 12 + 44 = 56, so the cuts fall in the
    // markers, the header, both IFDs and the first bytes of the thumbnail.
    for (size_t length = 0; length < kTiff + 64; ++length)
        EXPECT_EQ(found(good.substr(0, length)), "") << "cut at " << length;
}
