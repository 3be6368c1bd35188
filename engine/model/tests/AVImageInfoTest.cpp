/*
 * Checks AVImageInfo, a picture that either owns a buffer or wraps the caller's memory, and
 * ConvertImage, which changes a picture's format and size. A helper subclass counts the
 * conversions and scalings on their way to the real libraries, so the tests can check the route
 * taken as well as the pixels. With equal sizes one conversion is enough, between two YUV 4:2:0
 * pictures one scaling is, and other pairs that need scaling go through YUV 4:2:0. The last test
 * does the same work with the process-wide loader, which must be loaded first and released after
 * the pictures.
 */
#include "engine/model/AVImageInfo.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace bnx;

namespace {

// The system's loader, counting the conversion and scaling steps ConvertImage takes and able
// to fail the n-th conversion.
class CountingHelper : public CAVHelper {
public:
    int img_convert(AVPictureHeader* dst, PixelFormat dstFormat, const AVPictureHeader* src, PixelFormat srcFormat,
                    int width, int height) override
    {
        // Counting comes before the check, so failConvert is one-based: 2 lets the first
        // conversion through and fails the second. The default of 0 never matches.
        ++converts;
        if (converts == failConvert)
            return -1;
        return CAVHelper::img_convert(dst, dstFormat, src, srcFormat, width, height);
    }
    ImgReSampleContext* img_resample_full_init(int outWidth, int outHeight, int inWidth, int inHeight, int topBand,
                                               int bottomBand, int leftBand, int rightBand, int padTop,
                                               int padBottom, int padLeft, int padRight) override
    {
        // Counts requests for a scaling context, including those that fail and return null.
        ++scalers;
        return CAVHelper::img_resample_full_init(outWidth, outHeight, inWidth, inHeight, topBand, bottomBand,
                                                 leftBand, rightBand, padTop, padBottom, padLeft, padRight);
    }
    void img_resample(ImgReSampleContext* context, AVPictureHeader* output, const AVPictureHeader* input) override
    {
        ++scalings;
        CAVHelper::img_resample(context, output, input);
    }

    int converts = 0;
    int scalers = 0;
    int scalings = 0;
    int failConvert = 0;
};

class ImageTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(helper.Load(), 0) << helper.GetLoadError(); }

    // A picture over `bytes` (which the caller keeps).
    AVImageInfo Wrap(std::vector<uint8_t>& bytes, PixelFormat format, int width, int height)
    {
        // The header is a local that ends with this call, so the image has to take over its plane
        // pointers. Those point into `bytes`, which must not be resized while the image is in use.
        AVPictureHeader header;
        helper.avpicture_fill(&header, bytes.data(), format, width, height);
        return AVImageInfo(format, width, height, &header);
    }

    // As a fixture member the helper outlives the images made inside a test body, so it is still
    // there when they release their buffers.
    CountingHelper helper;
};

// Peak signal-to-noise ratio over the B, G and R bytes of two BGRA pictures.
double PsnrBgr(const uint8_t* a, const uint8_t* b, size_t pixels)
{
    double squared = 0;
    // The fourth byte of each pixel is left out of the sum, so alpha has no influence.
    for (size_t i = 0; i < pixels; ++i)
        for (size_t c = 0; c < 3; ++c) {
            const double d = static_cast<double>(a[i * 4 + c]) - static_cast<double>(b[i * 4 + c]);
            squared += d * d;
        }
    const double mse = squared / static_cast<double>(pixels * 3);
    // Identical pictures would divide by zero, so they get a fixed high value. An error of one
    // level in each byte gives about 48 dB.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace

TEST_F(ImageTest, AllocateSizesTheBufferAndAWrappedPictureOwnsNothing)
{
    // The constructor only records format and size; buffer and planes stay null until Allocate.
    AVImageInfo image(PixelFormat::YUV420P, 320, 240);
    EXPECT_EQ(image.GetBuffer(), nullptr);
    EXPECT_EQ(image.m_Picture.data[0], nullptr);
    ASSERT_TRUE(image.Allocate(helper));
    EXPECT_EQ(image.GetSize(), 115200);
    EXPECT_EQ(image.m_Picture.data[0], image.GetBuffer());
    // The planes share one buffer: 320 * 240 = 76800 bytes of luma, then chroma in rows of 160.
    EXPECT_EQ(image.m_Picture.data[1], image.GetBuffer() + 76800);
    EXPECT_EQ(image.m_Picture.linesize[1], 160);
    ASSERT_TRUE(image.Allocate(helper)) << "a second allocation replaces the first";
    EXPECT_EQ(image.GetSize(), 115200);

    std::vector<uint8_t> bytes(320 * 240 * 3);
    AVImageInfo wrapped = Wrap(bytes, PixelFormat::BGR24, 320, 240);
    EXPECT_EQ(wrapped.m_Picture.data[0], bytes.data());
    // GetBuffer reports only memory the image owns, so it stays null although the planes point at
    // valid pixels.
    EXPECT_EQ(wrapped.GetBuffer(), nullptr);

    for (auto [format, width] : {std::pair{PixelFormat::None, 320}, std::pair{PixelFormat::YUV420P, 0}}) {
        AVImageInfo bad(format, width, 240);
        EXPECT_FALSE(bad.Allocate(helper)) << static_cast<int>(format) << " " << width;
        // A failed allocation must leave the size at zero, so no caller takes it for a filled
        // picture.
        EXPECT_EQ(bad.GetSize(), 0);
    }
}

TEST_F(ImageTest, SameSizeIsOneConversionWithoutScaling)
{
    // 320x240 24-bit BGR, solid blue, into planar YUV 4:2:0.
    std::vector<uint8_t> bgr(320 * 240 * 3);
    // Blue is the first byte in BGR order, and the vector has zeroed the other two.
    for (size_t i = 0; i < bgr.size(); i += 3)
        bgr[i] = 255;
    AVImageInfo source = Wrap(bgr, PixelFormat::BGR24, 320, 240);
    AVImageInfo destination(PixelFormat::YUV420P, 320, 240);
    // The destination has no buffer yet; ConvertImage allocates it, as the size check below
    // confirms.
    ASSERT_TRUE(ConvertImage(source, destination, helper));
    EXPECT_EQ(helper.converts, 1);
    EXPECT_EQ(helper.scalers, 0);
    EXPECT_EQ(helper.scalings, 0);
    EXPECT_EQ(destination.GetSize(), 115200);
    // Reads the centre, row 120 and column 160, which is row 60 and column 80 in the halved chroma
    // plane.
    EXPECT_NEAR(destination.m_Picture.data[0][120 * 320 + 160], 41, 2);    // Y of blue
    EXPECT_NEAR(destination.m_Picture.data[1][60 * 160 + 80], 240, 2);     // U
}

TEST_F(ImageTest, BetweenTwoYuv420SizesIsOneScaling)
{
    AVImageInfo source(PixelFormat::YUV420P, 320, 240);
    ASSERT_TRUE(source.Allocate(helper));
    // One value across all planes gives a flat picture, which any scaler must reproduce unchanged.
    std::memset(source.GetBuffer(), 128, static_cast<size_t>(source.GetSize()));
    AVImageInfo destination(PixelFormat::YUV420P, 176, 144);
    ASSERT_TRUE(ConvertImage(source, destination, helper));
    EXPECT_EQ(helper.converts, 0);
    EXPECT_EQ(helper.scalings, 1);
    EXPECT_EQ(destination.GetSize(), 176 * 144 * 3 / 2);
    EXPECT_EQ(destination.m_Picture.data[0][72 * 176 + 88], 128);
}

TEST_F(ImageTest, OtherFormatsScaleThroughYuv420CloseToTheCommandLineScaler)
{
    if (!zorvan::test::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    zorvan::test::TempDir folder;
    const std::string sourceFile = (folder / "source.bgra").string();
    const std::string referenceFile = (folder / "reference.bgra").string();
    // Like a photograph: fine detail in the brightness (test pattern, text), smooth colour.
    // Hard saturated colour edges lose more to 4:2:0 chroma than any scaler can keep.
    auto made = zorvan::test::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "gradients=s=320x240:seed=3:rate=1",
                                   "-f", "lavfi", "-i", "testsrc2=s=320x240:rate=1,format=gray", "-filter_complex",
                                   "[1]format=bgra[g];[0]format=bgra[c];[c][g]blend=all_mode=average,format=bgra",
                                   "-frames:v", "1", "-f", "rawvideo", sourceFile});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // The command line tool halves the same source file, which gives an independent result to
    // compare with.
    made = zorvan::test::Run({"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", "320x240", "-i",
                              sourceFile, "-vf", "scale=160:120", "-pix_fmt", "bgra", "-f", "rawvideo",
                              referenceFile});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string sourceText = zorvan::test::ReadFile(sourceFile);
    const std::string reference = zorvan::test::ReadFile(referenceFile);
    ASSERT_EQ(sourceText.size(), 320u * 240 * 4);
    ASSERT_EQ(reference.size(), 160u * 120 * 4);

    std::vector<uint8_t> sourceBytes(sourceText.begin(), sourceText.end());
    // Source and destination use the same format code, so the result comes back in the byte order
    // of the BGRA reference and can be compared byte by byte.
    AVImageInfo source = Wrap(sourceBytes, PixelFormat::RGBA32, 320, 240);
    AVImageInfo destination(PixelFormat::RGBA32, 160, 120);
    ASSERT_TRUE(ConvertImage(source, destination, helper));
    EXPECT_EQ(helper.converts, 2) << "into planar YUV 4:2:0 and back";
    EXPECT_EQ(helper.scalings, 1);
    ASSERT_EQ(destination.GetSize(), 160 * 120 * 4);
    const double psnr = PsnrBgr(destination.GetBuffer(), reinterpret_cast<const uint8_t*>(reference.data()), 160 * 120);
    // 30 dB corresponds to a mean squared error of about 65, or roughly 8 levels per byte. An
    // exact match is not expected, because the route through 4:2:0 loses colour detail.
    EXPECT_GT(psnr, 30.0);
    RecordProperty("psnr", std::to_string(psnr));
}

TEST_F(ImageTest, AFailedStepFailsTheConversion)
{
    std::vector<uint8_t> bgr(64 * 48 * 3, 90);
    AVImageInfo source = Wrap(bgr, PixelFormat::BGR24, 64, 48);
    for (int failing : {1, 2}) {
        // The counter carries on across calls, so it is reset for failConvert to count from the
        // start of this conversion.
        helper.converts = 0;
        helper.failConvert = failing;
        // Both format and size differ from the source, so the route has two conversions, one
        // before and one after the scaling, and each can be made to fail.
        AVImageInfo destination(PixelFormat::RGB24, 32, 24);
        EXPECT_FALSE(ConvertImage(source, destination, helper)) << "conversion " << failing << " fails";
    }
    // Switches the forced failure off, so the refusals below come from the format and the size
    // themselves.
    helper.failConvert = 0;

    AVImageInfo hardware(PixelFormat::XVMC_MPEG2_MC, 64, 48);
    EXPECT_FALSE(ConvertImage(source, hardware, helper)) << "a destination that has no picture layout";
    AVImageInfo empty(PixelFormat::YUV420P, 0, 0);
    EXPECT_FALSE(ConvertImage(source, empty, helper)) << "no size to scale to";
}

TEST_F(ImageTest, TheProcessWideLoaderServesPicturesOnceLoaded)
{
    // Drops any loader left by an earlier test in this process; otherwise the first conversion
    // below could find it loaded and succeed.
    ReleaseAVHelper();
    {
        // The pictures go before the loader that allocated their buffers.
        std::vector<uint8_t> bgr(16 * 16 * 3, 200);
        AVImageInfo source = Wrap(bgr, PixelFormat::BGR24, 16, 16);
        AVImageInfo destination(PixelFormat::YUV420P, 16, 16);
        EXPECT_FALSE(ConvertImage(source, destination)) << "nothing loaded yet";
        ASSERT_EQ(GetAVHelper()->Load(), 0);
        EXPECT_TRUE(ConvertImage(source, destination));
        // Grey 200 maps to the limited range as 16 + 200 * 219 / 255, about 188.
        EXPECT_NEAR(destination.m_Picture.data[0][8 * 16 + 8], 188, 2);
        EXPECT_TRUE(destination.Allocate());
    }
    ReleaseAVHelper();
}
