/*
 * Exercises CAVHelper, which loads the FFmpeg libraries at run time and forwards calls to them,
 * against the real libraries of the system. The load tests alter one candidate list of an
 * AVLibrarySearch at a time and check the return code, the error text and which forwarders still
 * work. The LoadedHelper tests start from a loaded helper and run memory, picture, scaling, audio,
 * encoder and queue calls with results that can be worked out by hand. Forwarders report failure
 * by value, as a null pointer, a negative number or a zero denominator, so the tests check for
 * those. Anything allocated through a helper is released through the same helper before the test
 * ends.
 */
#include "engine/model/AVHelper.h"
#include "engine/model/EngineDefs.h"
#include "platform/win/Folders.h"
#include "tests/support/TestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/version.h>
#include <libavutil/channel_layout.h>
#include <libswresample/version.h>
#include <libswscale/swscale.h>
#include <libswscale/version.h>
}

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace bnx;

namespace {

// Joins a base name and a major version, so "libavcodec" and 59 give "libavcodec.so.59".
std::string Soname(const char* base, int major)
{
    return std::string(base) + ".so." + std::to_string(major);
}

// The system's libraries by soname only.
AVLibrarySearch SystemSearch()
{
    AVLibrarySearch search;
    // The majors come from the headers this test is compiled with. The tests read and write fields
    // of AVFrame and AVCodecContext directly, so the loaded library must have the same struct
    // layout as those headers.
    search.avcodec = {Soname("libavcodec", LIBAVCODEC_VERSION_MAJOR)};
    search.avformat = {Soname("libavformat", LIBAVFORMAT_VERSION_MAJOR)};
    search.swscale = {Soname("libswscale", LIBSWSCALE_VERSION_MAJOR)};
    search.swresample = {Soname("libswresample", LIBSWRESAMPLE_VERSION_MAJOR)};
    return search;
}

// Where the scaler library this test is linked with lies.
std::filesystem::path ScalerLibraryFile()
{
    Dl_info info{};
    // dladdr returns zero when no loaded object contains the address. The result is then an empty
    // path, which the caller has to check before using it as a file.
    if (!dladdr(reinterpret_cast<void*>(&sws_getContext), &info) || !info.dli_fname)
        return {};
    return info.dli_fname;
}

// Restores the current folder when it goes.
class CurrentFolder {
public:
    // The member initializer reads the old folder before the body changes it. Were the order
    // reversed, the destructor would go back to the new folder.
    explicit CurrentFolder(const std::filesystem::path& folder) : m_previous(std::filesystem::current_path())
    {
        std::filesystem::current_path(folder);
    }
    ~CurrentFolder() { std::filesystem::current_path(m_previous); }

private:
    std::filesystem::path m_previous;
};

// Fixture for tests that need working libraries. Each test gets its own helper, and a failed
// ASSERT in SetUp keeps the test body from running, so the bodies need not check for a loaded
// helper again.
class LoadedHelper : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(helper.Load(), 0) << helper.GetLoadError(); }

    // Construction only stores where to search; nothing is loaded until SetUp calls Load.
    CAVHelper helper{SystemSearch()};
};

} // namespace

TEST(AVHelperLoad, SystemLibrariesLoadAndTheDefaultSearchFindsThem)
{
    CAVHelper helper(SystemSearch());
    EXPECT_FALSE(helper.IsLoaded()) << "nothing is loaded before Load";
    ASSERT_EQ(helper.Load(), 0) << helper.GetLoadError();
    EXPECT_TRUE(helper.IsLoaded());
    EXPECT_EQ(helper.GetLoadError(), "");
    // A second Load on a loaded helper must leave it usable and not report an error.
    EXPECT_EQ(helper.Load(), 0) << "loading again starts over and succeeds";

    CAVHelper byDefault;
    EXPECT_EQ(byDefault.Load(), 0) << byDefault.GetLoadError();
}

TEST(AVHelperLoad, AMissingLibraryOrEntryPointIsMinus18)
{
    struct Case {
        const char* what;
        // A pointer to member picks which of the four lists a case replaces, so one loop body
        // serves all the libraries.
        std::vector<std::string> AVLibrarySearch::*list;
        std::vector<std::string> entries;
        const char* named;   // in the error text
        // True only for the case where every library opens and a single entry point is absent.
        // Then av_malloc, found earlier, still works although Load has failed.
        bool earlierEntriesStay;
    };
    const std::string missing = "libzorvan-no-such-library.so.1";
    const Case cases[] = {
        {"avcodec missing", &AVLibrarySearch::avcodec, {missing}, "libavcodec", false},
        {"avformat missing while avcodec is present", &AVLibrarySearch::avformat, {missing, "/nonexistent/x.so"},
         "libavformat", false},
        {"swscale missing", &AVLibrarySearch::swscale, {}, "libswscale", false},
        {"swresample missing", &AVLibrarySearch::swresample, {missing}, "libswresample", false},
        // A library that loads but lacks the scaler's entry points.
        {"entry point missing", &AVLibrarySearch::swscale, {Soname("libswresample", LIBSWRESAMPLE_VERSION_MAJOR)},
         "sws_getContext", true},
    };
    for (const Case& c : cases) {
        AVLibrarySearch search = SystemSearch();
        // The other three lists keep their working entries, so a failure can come only from the
        // replaced one.
        search.*c.list = c.entries;
        CAVHelper helper(search);
        EXPECT_EQ(helper.Load(), RC_NO_LIBRARY) << c.what;
        EXPECT_FALSE(helper.IsLoaded()) << c.what;
        EXPECT_NE(helper.GetLoadError().find(c.named), std::string::npos) << c.what << ": " << helper.GetLoadError();
        // Entry points found before the missing one stay usable; without a library there are none.
        void* memory = helper.av_malloc(16);
        EXPECT_EQ(memory != nullptr, c.earlierEntriesStay) << c.what;
        // The pointer is null in the four cases with a missing library, so this also checks that
        // av_free takes null on a helper that failed to load.
        helper.av_free(memory);
        AVPictureHeader picture;
        // Conversion needs the scaler, so it has to fail in each case, even in the last one where
        // av_malloc succeeds.
        EXPECT_LT(helper.img_convert(&picture, PixelFormat::YUV420P, &picture, PixelFormat::RGB24, 16, 16), 0)
            << c.what;
    }
}

TEST(AVHelperLoad, LaterCandidatesAreTriedInOrder)
{
    AVLibrarySearch search = SystemSearch();
    // Both bad entries go in front of the good one, one an absolute path and one a bare name. Load
    // must pass over two failures and take the third candidate.
    search.avformat.insert(search.avformat.begin(), {"/nonexistent/libavformat.so", "libzorvan-missing.so"});
    CAVHelper helper(search);
    EXPECT_EQ(helper.Load(), 0) << helper.GetLoadError();
}

TEST(AVHelperLoad, SearchEntriesNeverMeanTheCurrentFolder)
{
    // An entry with a relative path is resolved against the program's folder. With the program in
    // /opt/app/bin, "../libavcodec.so.59" becomes /opt/app/libavcodec.so.59. Bare names, absolute
    // paths and the empty entry come back unchanged.
    const std::filesystem::path program = platform::win::ProgramFolder();
    struct Case {
        std::string entry;
        std::string resolved;
    };
    const Case cases[] = {
        {"libavcodec.so.59", "libavcodec.so.59"},
        {"/usr/lib/libavcodec.so.59", "/usr/lib/libavcodec.so.59"},
        {"./libavcodec.so.59", (program / "libavcodec.so.59").string()},
        {"../libavcodec.so.59", (program.parent_path() / "libavcodec.so.59").string()},
        {"ffmpeg/libavcodec.so.59", (program / "ffmpeg/libavcodec.so.59").string()},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CAVHelper::ResolveSearchEntry(c.entry), c.resolved) << c.entry;

    // A real library lying in the current folder is found neither by its bare name nor by a
    // "./" path.
    zorvan::test::TempDir folder;
    const std::string name = "libzorvan-cwd-scaler.so";
    const std::filesystem::path scaler = ScalerLibraryFile();
    // Without a source path the copy below would throw, so the test stops here with a clear
    // failure instead.
    ASSERT_FALSE(scaler.empty());
    std::filesystem::copy_file(scaler, folder / name);
    // Declared after the temporary folder and therefore destroyed before it, so the process has
    // left the folder by the time its TempDir goes.
    CurrentFolder inside(folder.path());
    // The bare name is left to the system's own library search, while "./" is turned into a path
    // in the program's folder. Neither leads to the copy lying in the current folder.
    for (const std::string& entry : {name, "./" + name}) {
        AVLibrarySearch search = SystemSearch();
        search.swscale = {entry};
        CAVHelper helper(search);
        EXPECT_EQ(helper.Load(), RC_NO_LIBRARY) << entry;
    }
    // The counterpart to the loop: the copy loads when named in full, which shows that the
    // failures above come from the lookup and not from a damaged file.
    AVLibrarySearch absolute = SystemSearch();
    absolute.swscale = {(folder / name).string()};
    CAVHelper helper(absolute);
    EXPECT_EQ(helper.Load(), 0) << "the same file by its absolute path loads: " << helper.GetLoadError();
}

// The second pointer is not compared with the first, because an allocator may hand out the same
// address again. The unloaded state is what tells a fresh helper from the old one.
TEST(AVHelperLoad, TheProcessWideLoaderIsMadeOnceUntilReleased)
{
    CAVHelper* first = GetAVHelper();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetAVHelper(), first);
    ReleaseAVHelper();
    CAVHelper* second = GetAVHelper();
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(second->IsLoaded()) << "made without loading anything";
}

// Without Load each forwarder must return its failure value instead of calling through an entry
// point that was never found. Callers can then use their normal error paths on a machine without
// the libraries.
TEST(AVHelperUnloaded, ForwardersAnswerFailureValues)
{
    CAVHelper helper(SystemSearch());
    AVPictureHeader picture;
    EXPECT_EQ(helper.av_malloc(8), nullptr);
    EXPECT_EQ(helper.av_mallocz(8), nullptr);
    helper.av_free(nullptr);
    EXPECT_LT(helper.avpicture_get_size(PixelFormat::YUV420P, 16, 16), 0);
    EXPECT_LT(helper.avpicture_alloc(&picture, PixelFormat::YUV420P, 16, 16), 0);
    EXPECT_LT(helper.img_convert(&picture, PixelFormat::YUV420P, &picture, PixelFormat::RGB24, 16, 16), 0);
    EXPECT_EQ(helper.img_resample_full_init(8, 8, 16, 16, 0, 0, 0, 0, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(helper.avcodec_alloc_frame(), nullptr);
    // A fraction has no null or negative marker, so a zero denominator stands for failure.
    EXPECT_EQ(helper.av_d2q(25.0, 100).den, 0);
    EXPECT_EQ(helper.audio_resample_init(1, 2, 22050, 44100), nullptr);
    EXPECT_EQ(helper.avcodec_get_pix_fmt_name(PixelFormat::YUV420P), nullptr);
    EXPECT_EQ(helper.fifo_init(16), nullptr);
}

TEST_F(LoadedHelper, MemoryForwarders)
{
    auto* zeroed = static_cast<uint8_t*>(helper.av_mallocz(64));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(std::count(zeroed, zeroed + 64, 0), 64);
    // Seven bytes are the six letters and the terminator, which the string comparison after the
    // reallocation relies on.
    std::memcpy(zeroed, "zorvan", 7);
    // The block may move when it grows, so the old pointer is dead from here on and only the new
    // one is freed.
    auto* grown = static_cast<char*>(helper.av_realloc(zeroed, 4096));
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(grown, "zorvan");
    helper.av_free(grown);
    void* plain = helper.av_malloc(100);
    EXPECT_NE(plain, nullptr);
    helper.av_free(plain);
}

// Sizes count tightly packed planes. For YUV420P at 320x240 that is 76800 bytes of luma plus two
// chroma planes of 160x120, or 19200 bytes each, which makes 115200. At 161x121 the chroma planes
// are 81x61, giving 19481 + 9882 = 29363.
TEST_F(LoadedHelper, PictureSizesFollowTheEngineCodes)
{
    struct Case {
        PixelFormat format;
        int width, height, size;
    };
    const Case cases[] = {
        {PixelFormat::YUV420P, 320, 240, 115200},
        {PixelFormat::YUV420P, 161, 121, 161 * 121 + 2 * 81 * 61},   // odd sizes round chroma up
        {PixelFormat::RGBA32, 320, 240, 307200},
        {PixelFormat::BGR24, 3, 2, 18},                                 // rows packed, no padding
        {PixelFormat::YUV422, 320, 240, 153600},
        {PixelFormat::PAL8, 16, 16, 256 + 1024},                        // with its palette
        {PixelFormat::YUV420P, 0, 240, -1},
        {PixelFormat::None, 320, 240, -1},
        {PixelFormat::XVMC_MPEG2_MC, 320, 240, -1},
    };
    for (const Case& c : cases) {
        const int size = helper.avpicture_get_size(c.format, c.width, c.height);
        // The -1 in the table stands for any negative result, so the exact error code is left
        // open.
        if (c.size < 0)
            EXPECT_LT(size, 0) << static_cast<int>(c.format) << " " << c.width;
        else
            EXPECT_EQ(size, c.size) << static_cast<int>(c.format) << " " << c.width << "x" << c.height;
    }
}

TEST_F(LoadedHelper, PictureAllocationFillCopyAndLayout)
{
    AVPictureHeader source;
    ASSERT_EQ(helper.avpicture_alloc(&source, PixelFormat::RGB24, 4, 2), 0);
    // Four pixels of three bytes make a row of 12 with no padding, which is why the loops and
    // comparisons below can treat the picture as 24 bytes in a row.
    EXPECT_EQ(source.linesize[0], 12);
    // The values run from 0 to 161 without repeating or wrapping, so a byte copied to the wrong
    // place shows up.
    for (int i = 0; i < 24; ++i)
        source.data[0][i] = static_cast<uint8_t>(i * 7);

    std::vector<uint8_t> buffer(24);
    AVPictureHeader copy;
    // Filling only points the header into the caller's memory and returns the size needed. The
    // vector keeps ownership, so this header is never passed to avpicture_free.
    EXPECT_EQ(helper.avpicture_fill(&copy, buffer.data(), PixelFormat::RGB24, 4, 2), 24);
    EXPECT_EQ(copy.data[0], buffer.data());
    helper.img_copy(&copy, &source, PixelFormat::RGB24, 4, 2);
    EXPECT_EQ(std::memcmp(buffer.data(), source.data[0], 24), 0);

    std::vector<uint8_t> packed(24);
    EXPECT_EQ(helper.avpicture_layout(&source, PixelFormat::RGB24, 4, 2, packed.data(), 24), 24);
    EXPECT_EQ(packed, buffer);
    // One byte less than the 24 needed must already be refused.
    EXPECT_LT(helper.avpicture_layout(&source, PixelFormat::RGB24, 4, 2, packed.data(), 23), 0)
        << "a destination too small is refused";

    // Freeing also clears the plane pointer, so a header that is looked at afterwards no longer
    // shows released memory.
    helper.avpicture_free(&source);
    EXPECT_EQ(source.data[0], nullptr);
    helper.avpicture_free(nullptr);
}

TEST_F(LoadedHelper, ConvertsPixelFormats)
{
    // A solid pure red picture in 24-bit RGB becomes the limited-range YUV of red.
    std::vector<uint8_t> rgb(16 * 16 * 3);
    // Only the first byte of each triple is set; the vector has already zeroed green and blue.
    for (size_t i = 0; i < rgb.size(); i += 3)
        rgb[i] = 255;
    AVPictureHeader source;
    helper.avpicture_fill(&source, rgb.data(), PixelFormat::RGB24, 16, 16);
    AVPictureHeader yuv;
    ASSERT_EQ(helper.avpicture_alloc(&yuv, PixelFormat::YUV420P, 16, 16), 0);
    ASSERT_EQ(helper.img_convert(&yuv, PixelFormat::YUV420P, &source, PixelFormat::RGB24, 16, 16), 0);
    // Samples are taken at pixel 8,8, away from the edges. Chroma is halved both ways, so the same
    // spot is 4,4 in the second and third planes. For red, luma is 16 + 0.299 * 219, about 81.
    EXPECT_NEAR(yuv.data[0][8 * yuv.linesize[0] + 8], 81, 2);
    EXPECT_NEAR(yuv.data[1][4 * yuv.linesize[1] + 4], 90, 2);
    EXPECT_NEAR(yuv.data[2][4 * yuv.linesize[2] + 4], 240, 2);

    AVPictureHeader palette;
    EXPECT_LT(helper.img_convert(&palette, PixelFormat::XVMC_MPEG2_IDCT, &source, PixelFormat::RGB24, 16, 16), 0);
    // Here the formats and buffers are all valid and only the width of zero causes the refusal.
    EXPECT_LT(helper.img_convert(&yuv, PixelFormat::YUV420P, &source, PixelFormat::RGB24, 0, 16), 0);
    helper.avpicture_free(&yuv);
}

TEST_F(LoadedHelper, ResamplesInsideBandsAndPadding)
{
    // Input 64x48: the top 16 rows are black, the rest grey 200. Cropping the top band of 16
    // leaves only grey; the output 40x40 keeps 8 columns and 8 rows of padding untouched.
    AVPictureHeader input;
    ASSERT_EQ(helper.avpicture_alloc(&input, PixelFormat::YUV420P, 64, 48), 0);
    for (int y = 0; y < 48; ++y)
        std::memset(input.data[0] + y * input.linesize[0], y < 16 ? 16 : 200, 64);
    // A 4:2:0 picture of 48 rows has 24 chroma rows, and 128 is neutral, so the picture stays
    // grey.
    std::memset(input.data[1], 128, static_cast<size_t>(input.linesize[1]) * 24);
    std::memset(input.data[2], 128, static_cast<size_t>(input.linesize[2]) * 24);
    AVPictureHeader output;
    ASSERT_EQ(helper.avpicture_alloc(&output, PixelFormat::YUV420P, 40, 40), 0);
    // Zero is neither the black of the input (16) nor its grey (200), so a padding pixel that gets
    // written can be told apart.
    std::memset(output.data[0], 0, static_cast<size_t>(output.linesize[0]) * 40);

    // The arguments after the two sizes are the bands (top, bottom, left, right) and then the
    // padding in the same order. The band cuts the input to 64x32, and the padding leaves a 32x32
    // area starting at 8,8. A wrong crop would bring black into its upper rows.
    ImgReSampleContext* context = helper.img_resample_full_init(40, 40, 64, 48, 16, 0, 0, 0, 8, 0, 8, 0);
    ASSERT_NE(context, nullptr);
    helper.img_resample(context, &output, &input);
    helper.img_resample_close(context);

    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) {
            // Rows are addressed through linesize, which need not equal the width of 40.
            const int value = output.data[0][y * output.linesize[0] + x];
            if (y < 8 || x < 8)
                ASSERT_EQ(value, 0) << "padding at " << x << "," << y;
            else
                ASSERT_NEAR(value, 200, 2) << "picture at " << x << "," << y;
        }
    // Bands of 30 and 30 take 60 rows out of a picture that has 48. In the padding case below, 20
    // and 20 use up all 40 output rows.
    EXPECT_EQ(helper.img_resample_full_init(40, 40, 64, 48, 30, 30, 0, 0, 0, 0, 0, 0), nullptr)
        << "bands that leave no picture";
    EXPECT_EQ(helper.img_resample_full_init(40, 40, 64, 48, 0, 0, 0, 0, 20, 20, 0, 0), nullptr)
        << "padding that leaves no picture";
    helper.img_resample_close(nullptr);
    helper.avpicture_free(&input);
    helper.avpicture_free(&output);
}

TEST_F(LoadedHelper, FractionsAndNames)
{
    // The second argument caps the numerator and denominator. 2997/100 fits well below 100000 and
    // is returned in lowest terms.
    const Rational ntsc = helper.av_d2q(29.97, 100000);
    EXPECT_EQ(ntsc.num, 2997);
    EXPECT_EQ(ntsc.den, 100);
    const Rational difference = helper.av_sub_q({1, 2}, {1, 3});
    EXPECT_EQ(difference.num, 1);
    EXPECT_EQ(difference.den, 6);
    int num = 0, den = 0;
    // The result 1 says the reduction is exact, as 10/4 becomes 5/2 with both parts under the
    // limit of 100.
    EXPECT_EQ(helper.av_reduce(&num, &den, 10, 4, 100), 1);
    EXPECT_EQ(num, 5);
    EXPECT_EQ(den, 2);
    EXPECT_EQ(helper.av_rescale(10, 3, 2), 15);
    // Adding 15000, half the divisor, makes the integer division round to nearest. The product is
    // about 1.1e15, so the expected value does not overflow 64 bits.
    EXPECT_EQ(helper.av_rescale(1LL << 40, 1001, 30000), ((1LL << 40) * 1001 + 15000) / 30000);

    EXPECT_STREQ(helper.avcodec_get_pix_fmt_name(PixelFormat::YUV420P), "yuv420p");
    EXPECT_STREQ(helper.avcodec_get_pix_fmt_name(PixelFormat::BGR24), "bgr24");
    EXPECT_EQ(helper.avcodec_get_pix_fmt_name(PixelFormat::None), nullptr);
}

TEST_F(LoadedHelper, FramesGoBackToTheirDefaults)
{
    AVFrame* frame = helper.avcodec_alloc_frame();
    ASSERT_NE(frame, nullptr);
    frame->width = 320;
    frame->pts = 99;
    helper.avcodec_get_frame_defaults(frame);
    EXPECT_EQ(frame->width, 0);
    // The default timestamp is the "no value" marker and not zero, since zero is a valid time.
    EXPECT_EQ(frame->pts, AV_NOPTS_VALUE);
    helper.avcodec_free_frame(frame);
    EXPECT_EQ(frame, nullptr);
}

TEST_F(LoadedHelper, ResamplesAudio)
{
    // One tenth of a second of a 1 kHz tone, 44.1 kHz stereo, down to 22.05 kHz mono.
    const int inSamples = 4410;
    std::vector<int16_t> input(static_cast<size_t>(inSamples) * 2);
    // Both channels carry the same signal, so mixing them down to mono should keep the peak near
    // 10000.
    for (int i = 0; i < inSamples; ++i)
        input[2 * i] = input[2 * i + 1] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 1000 * i / 44100.0));
    // Output comes before input in both pairs: one channel from two, then 22050 Hz from 44100 Hz.
    ReSampleContext* context = helper.audio_resample_init(1, 2, 22050, 44100);
    ASSERT_NE(context, nullptr);
    std::vector<int16_t> output(4000);
    // Lengths are in samples per channel, so 4410 stands for 8820 input values.
    int produced = helper.audio_resample(context, output.data(), 4000, input.data(), inSamples);
    ASSERT_GT(produced, 0);
    // The resampler holds a few samples back; draining gives them.
    const int drained = helper.audio_resample(context, output.data() + produced, 4000 - produced, nullptr, 0);
    ASSERT_GE(drained, 0);
    // Halving the rate turns 4410 samples into 2205. Only the sum is checked, because how many
    // come out at once and how many on draining is up to the resampler.
    EXPECT_NEAR(produced + drained, 2205, 2);
    int16_t peak = 0;
    for (int i = 0; i < produced + drained; ++i)
        peak = std::max<int16_t>(peak, output[static_cast<size_t>(i)]);
    EXPECT_NEAR(peak, 10000, 800) << "the tone survives";

    EXPECT_GE(helper.av_resample_compensate(context, 10, 4410), 0);
    EXPECT_LT(helper.av_resample_compensate(context, 10, -1), 0);
    // A null input means draining only with a count of zero; with a count of 5 it is an error.
    EXPECT_LT(helper.audio_resample(context, output.data(), 10, nullptr, 5), 0) << "samples without data";
    helper.audio_resample_close(context);
    EXPECT_EQ(helper.audio_resample_init(0, 2, 22050, 44100), nullptr);
}

TEST_F(LoadedHelper, EncodesVideo)
{
    const AVCodec* codec = helper.avcodec_find_encoder(AV_CODEC_ID_MPEG1VIDEO);
    ASSERT_NE(codec, nullptr);
    AVCodecContext* context = helper.avcodec_alloc_context();
    ASSERT_NE(context, nullptr);
    // Size, pixel format and time base have to be set before the codec is opened, as the encoder
    // configures itself from them.
    context->width = 160;
    context->height = 120;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = AVRational{1, 25};
    context->framerate = AVRational{25, 1};
    context->max_b_frames = 2;   // the encoder holds frames back; draining must give them
    ASSERT_EQ(helper.avcodec_open(context, codec), 0);

    AVPictureHeader picture;
    ASSERT_EQ(helper.avpicture_alloc(&picture, PixelFormat::YUV420P, 160, 120), 0);
    AVFrame* frame = helper.avcodec_alloc_frame();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 160;
    frame->height = 120;
    // The frame only borrows the planes of the picture. The picture must outlive the encoding
    // calls, and each of the two is freed on its own below.
    for (int i = 0; i < 3; ++i) {
        frame->data[i] = picture.data[i];
        frame->linesize[i] = picture.linesize[i];
    }
    std::vector<uint8_t> buffer(200000);
    int total = 0;
    for (int n = 0; n < 10; ++n) {
        // Luma rises by 20 a frame, from 16 to 196, so successive frames differ.
        std::memset(picture.data[0], 16 + n * 20, static_cast<size_t>(picture.linesize[0]) * 120);
        frame->pts = n;
        const int bytes = helper.avcodec_encode_video(context, buffer.data(), static_cast<int>(buffer.size()), frame);
        // Zero is a valid answer here: the encoder has taken the frame but has no packet ready
        // yet.
        ASSERT_GE(bytes, 0) << "frame " << n;
        total += bytes;
    }
    int packets = 0;
    // A null frame asks for what the encoder still holds, one packet per call, until a call
    // returns zero or less.
    for (int bytes; (bytes = helper.avcodec_encode_video(context, buffer.data(), static_cast<int>(buffer.size()),
                                                         nullptr)) > 0;) {
        total += bytes;
        ++packets;
    }
    EXPECT_GT(packets, 0) << "frames held back come out when draining";
    EXPECT_GT(total, 0);
    EXPECT_LT(helper.avcodec_encode_video(context, buffer.data(), 0, frame), 0) << "a frame after draining";

    helper.avcodec_free_frame(frame);
    helper.avpicture_free(&picture);
    EXPECT_EQ(helper.avcodec_close(context), 0);
    // Closing also clears the caller's pointer, so the context cannot be used by accident
    // afterwards.
    EXPECT_EQ(context, nullptr);
}

TEST_F(LoadedHelper, EncodesAudioInTheEncodersSampleFormat)
{
    // MP2 takes interleaved 16-bit samples, AC-3 planar floats.
    for (AVCodecID id : {AV_CODEC_ID_MP2, AV_CODEC_ID_AC3}) {
        const AVCodec* codec = helper.avcodec_find_encoder(id);
        ASSERT_NE(codec, nullptr) << id;
        AVCodecContext* context = helper.avcodec_alloc_context();
        context->sample_rate = 48000;
        // Takes the first format the encoder lists, so the context differs between the two codecs
        // while the samples handed in below stay interleaved 16-bit.
        context->sample_fmt = codec->sample_fmts[0];
        context->ch_layout.order = AV_CHANNEL_ORDER_NATIVE;
        context->ch_layout.nb_channels = 2;
        context->ch_layout.u.mask = AV_CH_LAYOUT_STEREO;
        context->bit_rate = 192000;
        ASSERT_EQ(helper.avcodec_open(context, codec), 0) << id;
        // The codec sets frame_size when it is opened. It is the number of samples per channel
        // that each encode call consumes, so the input buffer can be sized only after this point.
        ASSERT_GT(context->frame_size, 0) << id;

        std::vector<int16_t> samples(static_cast<size_t>(context->frame_size) * 2);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<int16_t>(8000 * std::sin(static_cast<double>(i) / 20));
        std::vector<uint8_t> buffer(100000);
        int total = 0;
        for (int n = 0; n < 4; ++n) {
            const int bytes = helper.avcodec_encode_audio(context, buffer.data(), static_cast<int>(buffer.size()),
                                                          samples.data());
            ASSERT_GE(bytes, 0) << id;
            total += bytes;
        }
        // As with video, null input drains the encoder and a result of zero or less ends the loop.
        for (int bytes; (bytes = helper.avcodec_encode_audio(context, buffer.data(),
                                                             static_cast<int>(buffer.size()), nullptr)) > 0;)
            total += bytes;
        EXPECT_GT(total, 0) << id;
        EXPECT_LT(helper.avcodec_encode_audio(context, buffer.data(), 1, samples.data()), 0)
            << id << ": output that does not fit";
        helper.avcodec_close(context);
    }
}

TEST_F(LoadedHelper, ByteQueue)
{
    // Room for 4 bytes is only the starting size; the write of 10 below has to enlarge the queue.
    AVFifo* fifo = helper.fifo_init(4);
    ASSERT_NE(fifo, nullptr);
    const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(helper.fifo_write(fifo, bytes, 10), 0) << "the queue grows";
    EXPECT_EQ(helper.fifo_size(fifo), 10u);
    uint8_t out[10] = {};
    EXPECT_EQ(helper.fifo_read(fifo, out, 4), 0);
    EXPECT_EQ(out[3], 4);
    EXPECT_EQ(helper.fifo_size(fifo), 6u);
    // A read that asks for more than is queued takes nothing. The six remaining bytes, 5 to 10,
    // are still there for the next read.
    EXPECT_LT(helper.fifo_read(fifo, out, 7), 0) << "fewer bytes queued than asked for";
    EXPECT_EQ(helper.fifo_size(fifo), 6u);
    EXPECT_EQ(helper.fifo_read(fifo, out, 6), 0);
    EXPECT_EQ(out[5], 10);
    helper.fifo_free(fifo);
    EXPECT_EQ(fifo, nullptr);
}
