// The resize filter in a graph: pictures compared with what the ffmpeg CLI makes of the same
// frame, the output buffer's padding, type checks and bad input.
#include "graphs/tests/ResizeTestSupport.h"

#include "engine/model/AVHelper.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <regex>

using namespace zorvan::graphtest;
using zorvan::test::Run;
using zorvan::test::TempDir;

namespace {

// One luma plane is 720 * 480 = 345600 bytes, so a frame takes 518400 bytes as IYUV, 691200 as
// YUY2, 1036800 as RGB24 and 1382400 as RGB32.
constexpr int kW = 720, kH = 480;

struct InputKind {
    const char* name;
    GUID subtype;
    const char* ffmpegFormat;
    int bytesPerPixel;   // packed RGB rows are stored bottom-up (0: YUV)
};

// The order matters: tests below take entries 0 and 1 as the YUV formats, and the position of an
// entry is also its input number in the ffmpeg run that makes the references.
const InputKind kInputs[] = {
    {"IYUV", MEDIASUBTYPE_IYUV, "yuv420p", 0},
    {"YUY2", MEDIASUBTYPE_YUY2, "yuyv422", 0},
    {"RGB24", MEDIASUBTYPE_RGB24, "bgr24", 3},
    {"RGB32", MEDIASUBTYPE_RGB32, "bgra", 4},
};

// The source frames are made once for the whole suite and read back from files by each test that
// needs them. The directory is held by pointer so that it is created in the suite's setup and
// removed in its teardown, not at program start and exit.
class VideoResize : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(bnx::GetAVHelper()->Load(), 0) << bnx::GetAVHelper()->GetLoadError();
        s_dir = new TempDir;
        // One frame, written in every input format by one ffmpeg run.
        std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=720x480"};
        // ffmpeg applies output options to the next file named, so repeating the group gives one
        // file per format from the same picture. The file names must match those built in Upright
        // and in the reference run.
        for (const InputKind& k : kInputs)
            argv.insert(argv.end(), {"-frames:v", "1", "-pix_fmt", k.ffmpegFormat, "-f", "rawvideo",
                                     (*s_dir / (std::string(k.name) + ".raw")).string()});
        auto r = zorvan::test::Run(argv);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }

    // The upright frame as ffmpeg wrote it.
    static std::vector<BYTE> Upright(const InputKind& k)
    {
        const std::string data = zorvan::test::ReadFile(*s_dir / (std::string(k.name) + ".raw"));
        return std::vector<BYTE>(data.begin(), data.end());
    }
    // The frame as a sample of a type with positive height carries it: RGB rows bottom-up.
    static std::vector<BYTE> AsSample(const InputKind& k)
    {
        std::vector<BYTE> frame = Upright(k);
        // YUV frames have no flipped form here and are returned as read.
        if (k.bytesPerPixel) {
            const size_t row = size_t(kW) * k.bytesPerPixel;
            std::vector<BYTE> flipped(frame.size());
            // Row y moves to row kH - 1 - y, so row 0 lands at 479. Rows can be copied without
            // padding because 720 * 3 = 2160 and 720 * 4 = 2880 are already multiples of four, as
            // bitmap rows must be.
            for (int y = 0; y < kH; ++y)
                std::copy_n(frame.begin() + ptrdiff_t(y * row), row, flipped.begin() + ptrdiff_t((kH - 1 - y) * row));
            frame.swap(flipped);
        }
        return frame;
    }

    static TempDir* s_dir;
};

TempDir* VideoResize::s_dir = nullptr;

// The string is built from a range, so zero bytes in the picture are kept.
void WriteBytes(const std::filesystem::path& file, const std::vector<BYTE>& data)
{
    zorvan::test::WriteFile(file, std::string(data.begin(), data.end()));
}

// Raw files carry no header, so format, width and height must be exactly those both files were
// written with.
struct Comparison {
    std::filesystem::path ours, reference;
    const char* format;
    int width, height;
};

// ffmpeg's average PSNR of each pair, in one run (1000 for identical pictures, -1 when
// ffmpeg gave none).
std::vector<double> Psnr(const std::vector<Comparison>& pairs)
{
    // The log level is left at its default here, unlike in the other runs: the psnr filter reports
    // its averages as information on stderr, and "-v error" would silence them.
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostats"};
    std::string graph;
    for (size_t i = 0; i < pairs.size(); ++i) {
        const Comparison& c = pairs[i];
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        for (const auto& file : {c.ours, c.reference})
            argv.insert(argv.end(), {"-f", "rawvideo", "-pix_fmt", c.format, "-s", size, "-i", file.string()});
        // Pair i uses inputs 2i and 2i + 1, in the order they were added above. Pair 1, for
        // example, adds ";[2][3]psnr[o1]".
        graph += (i ? ";" : "") + std::string("[") + std::to_string(2 * i) + "][" + std::to_string(2 * i + 1) +
                 "]psnr[o" + std::to_string(i) + "]";
    }
    argv.insert(argv.end(), {"-filter_complex", graph});
    // Each labelled output of the graph has to go somewhere, so it is mapped to the null muxer,
    // which discards the pictures.
    for (size_t i = 0; i < pairs.size(); ++i)
        argv.insert(argv.end(), {"-map", "[o" + std::to_string(i) + "]", "-f", "null", "-"});
    auto r = zorvan::test::Run(argv);
    std::vector<double> result(pairs.size(), -1);
    // ffmpeg names a filter by its position in the graph. The graph holds psnr filters only, so
    // the number in "Parsed_psnr_3" is the index of the pair.
    const std::regex line("Parsed_psnr_([0-9]+)[^\\n]*average:([0-9.]+|inf)");
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), line); it != std::sregex_iterator(); ++it) {
        const size_t i = std::stoul((*it)[1].str());
        // Pairs without a report keep -1, which fails the caller's check against 35 dB.
        if (i < result.size())
            result[i] = (*it)[2] == "inf" ? 1000.0 : std::atof((*it)[2].str().c_str());
    }
    return result;
}

// One picture setting in two forms: the values handed to the resize filter by Configure, and the
// ffmpeg filters that should give the same picture. Both have to be changed together.
struct PictureRow {
    const char* name;
    double aspect;
    int destW, destH;
    bool fit, keepAspect, cropToFill, custom;
    int customW, customH;
    const char* filters;   // what the ffmpeg CLI is given for the same picture
};

// Offsets are half the spare space, brought down to an even number to suit 4:2:0 chroma. With
// margins, 480 - 358 = 122 leaves 61, so the picture starts at row 60. Cropped to fill, 854 - 640
// = 214 leaves 107, so the cut starts at column 106. The centred crop needs no rounding: (720 -
// 640) / 2 = 40 and (480 - 360) / 2 = 60.
const PictureRow kPictureRows[] = {
    {"4:3 into 640x480", 1.3333, 640, 480, true, false, true, false, 0, 0, "scale=640:480"},
    {"16:9 with margins", 1.7778, 640, 480, true, true, false, false, 0, 0, "scale=640:358,pad=640:480:0:60:black"},
    {"16:9 cropped to fill", 1.7778, 640, 480, true, true, true, false, 0, 0, "scale=854:480,crop=640:480:106:0"},
    {"centred and cropped", 1.0, 640, 360, false, false, true, false, 0, 0, "crop=640:360:40:60"},
    {"custom size centred", 1.0, 640, 480, false, false, true, true, 320, 240, "scale=320:240,pad=640:480:160:120:black"},
};

// Serves as the job's configure step, so it runs before the filter is connected and the
// destination size is known when output types are discussed. The custom sizes are zero in rows
// that don't use them.
void Configure(bnx::CVideoResizeFilter& f, const PictureRow& row)
{
    bnx::CBasicVideoInfo src, dst;
    src.m_iWidth = kW;
    src.m_iHeight = kH;
    src.m_dAspectRatio = row.aspect;
    dst.m_iWidth = row.destW;
    dst.m_iHeight = row.destH;
    bnx::CVideoResizeInfo resize;
    resize.m_bFit = row.fit;
    resize.m_bKeepPictureAspect = row.keepAspect;
    resize.m_bCropToFill = row.cropToFill;
    resize.m_bCustomSize = row.custom;
    resize.m_iCustomWidth = row.customW;
    resize.m_iCustomHeight = row.customH;
    f.SetResizeParams(&src, &dst, nullptr, &resize, 400000);
}

} // namespace

// The loop runs the filter for each combination and writes its picture to a file, while it only
// collects the arguments for the matching reference. The references are then made in one run and
// all pairs are measured in another, so nothing is compared until the loop is over.
TEST_F(VideoResize, PicturesMatchTheFfmpegCliAbove35dB)
{
    struct Out {
        GUID subtype;
        const char* format;
    };
    const Out iyuv{MEDIASUBTYPE_IYUV, "yuv420p"}, yuy2{MEDIASUBTYPE_YUY2, "yuyv422"};
    std::vector<Comparison> pairs;
    std::vector<std::string> names;
    // Every reference from one ffmpeg run: each input kind is an input of it, each picture an
    // output (a start of ffmpeg costs most of a second of processor time in loading its libraries).
    std::vector<std::string> refArgv = {"ffmpeg", "-v", "error", "-y"};
    // ffmpeg reads the upright files directly, whereas the filter gets the same frame through
    // AsSample with its RGB rows turned over. A filter that ignored the row order would give an
    // upside-down picture and a low PSNR.
    for (const InputKind& in : kInputs)
        refArgv.insert(refArgv.end(), {"-f", "rawvideo", "-pix_fmt", in.ffmpegFormat, "-s", "720x480", "-i",
                                       (*s_dir / (std::string(in.name) + ".raw")).string()});
    for (size_t input = 0; input < std::size(kInputs); ++input) {
        const InputKind& in = kInputs[input];
        for (const PictureRow& row : kPictureRows) {
            for (const Out& out : {iyuv, yuy2}) {
                // YUY2 output once per input kind is enough: it is the same picture converted.
                if (out.subtype == MEDIASUBTYPE_YUY2 && std::string(row.name) != "16:9 with margins")
                    continue;
                const std::string name = std::string(in.name) + " -> " + out.format + ": " + row.name;
                SCOPED_TRACE(name);
                ResizeJob job;
                job.input = VideoType(in.subtype, kW, kH, 400000);
                job.frames = {Frame(AsSample(in))};
                job.configure = [&row](bnx::CVideoResizeFilter& f) { Configure(f, row); };
                job.outputSubtype = out.subtype;
                ResizeRun run = RunResize(job);
                ASSERT_EQ(run.connected, S_OK);
                ASSERT_TRUE(run.completed);
                ASSERT_EQ(run.samples.size(), 1u);
                ASSERT_TRUE(run.output);
                const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(run.output->pbFormat);
                // The height must be positive as well as the right size, and the sample must be
                // one whole image without padding, because the file written from it is later read
                // as plain rows of destW by destH.
                ASSERT_EQ(vih->bmiHeader.biWidth, row.destW);
                ASSERT_EQ(vih->bmiHeader.biHeight, row.destH);
                ASSERT_EQ(run.samples[0].length, LONG(vih->bmiHeader.biSizeImage));

                // Taken before the pair is added, so the number in the file names is the pair's
                // index in pairs and names.
                const std::string tag = std::to_string(pairs.size());
                Comparison c{*s_dir / ("ours" + tag + ".raw"), *s_dir / ("ref" + tag + ".raw"), out.format,
                             row.destW, row.destH};
                WriteBytes(c.ours, run.samples[0].data);
                // The map option picks the input by its place in kInputs, which is the order the
                // inputs were added in before the loop.
                refArgv.insert(refArgv.end(), {"-map", std::to_string(input) + ":v", "-vf", row.filters, "-pix_fmt",
                                               out.format, "-f", "rawvideo", c.reference.string()});
                pairs.push_back(c);
                names.push_back(name);
            }
        }
    }
    auto r = zorvan::test::Run(refArgv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Four input kinds with five pictures each give 20 IYUV pairs, and one YUY2 picture per kind
    // adds 4. A new row or kind changes this count; the check also catches a row name that no
    // longer matches the one in the loop's skip test.
    ASSERT_EQ(pairs.size(), 24u);
    const std::vector<double> psnr = Psnr(pairs);
    for (size_t i = 0; i < pairs.size(); ++i)
        EXPECT_GT(psnr[i], 35.0) << names[i];
}

// Sends a picture that needs no scaling into wider rows, so the picture part can be compared byte
// for byte and the remaining 64 luma columns, or 32 chroma columns, must hold the padding colour.
TEST_F(VideoResize, StridePaddedBufferGetsThePaddingColourOnTheRight)
{
    constexpr int kBufW = 704;
    // A 640x480 picture into a downstream buffer 704 wide whose target is the picture.
    CMediaType outType = VideoType(MEDIASUBTYPE_IYUV, kBufW, 480, 400000);
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(outType.pbFormat);
    // The rectangles tell the filter that only the left 640 columns are picture, while the bitmap
    // header's width of 704 sets the length of a row.
    vih->rcSource = RECT{0, 0, 640, 480};
    vih->rcTarget = RECT{0, 0, 640, 480};
    outType.SetSampleSize(vih->bmiHeader.biSizeImage);

    std::vector<BYTE> frame(640 * 480 * 3 / 2);
    // The values run from 20 to 219, so no luma byte of the picture equals the padding's 235.
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = BYTE(20 + i % 200);
    ResizeJob job;
    job.input = VideoType(MEDIASUBTYPE_IYUV, 640, 480, 400000);
    job.frames = {Frame(frame)};
    job.outputType = outType;
    job.configure = [](bnx::CVideoResizeFilter& f) {
        bnx::CBasicVideoInfo src, dst;
        src.m_iWidth = dst.m_iWidth = 640;
        src.m_iHeight = dst.m_iHeight = 480;
        bnx::CVideoCroppingInfo crop;
        // Each plane gets a different padding value, so padding written with U and V exchanged
        // would be noticed.
        crop.m_iPadColorY = 235;
        crop.m_iPadColorU = 40;
        crop.m_iPadColorV = 210;
        f.SetResizeParams(&src, &dst, &crop, nullptr, 400000);
    };
    ResizeRun run = RunResize(job);
    ASSERT_EQ(run.connected, S_OK);
    ASSERT_TRUE(run.completed);
    ASSERT_EQ(run.samples.size(), 1u);
    const std::vector<BYTE>& out = run.samples[0].data;
    ASSERT_EQ(out.size(), size_t(kBufW * 480 * 3 / 2));
    // Mismatches are counted and checked once at the end, so a wrong picture gives one failure and
    // not hundreds of thousands.
    int wrong = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < kBufW; ++x) {
            // The two buffers have different row lengths: the first pixel of row 1 is byte 640 of
            // the source and byte 704 of the output.
            const BYTE expected = x < 640 ? frame[size_t(y) * 640 + x] : 235;
            wrong += out[size_t(y) * kBufW + x] != expected;
        }
    // The planes follow one another at the buffer's width, not the picture's: U starts at 704 *
    // 480 = 337920 and V 352 * 240 = 84480 bytes later, at 422400.
    const BYTE* u = out.data() + kBufW * 480;
    const BYTE* v = u + (kBufW / 2) * 240;
    const BYTE* srcU = frame.data() + 640 * 480;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < kBufW / 2; ++x) {
            // U is compared across the full row, picture and padding; V is compared in the padding
            // columns.
            wrong += u[y * (kBufW / 2) + x] != (x < 320 ? srcU[y * 320 + x] : 40);
            wrong += x >= 320 && v[y * (kBufW / 2) + x] != 210;
        }
    EXPECT_EQ(wrong, 0);
}

// Three frames cover the state before the change, the frame that meets it and one that must keep
// it. All carry the same picture, so a difference in the output comes from the new aspect ratio.
TEST_F(VideoResize, SourceAspectChangedWhileRunningRebuildsTheScalers)
{
    const std::vector<BYTE> frame = AsSample(kInputs[0]);
    ResizeJob job;
    job.input = VideoType(MEDIASUBTYPE_IYUV, kW, kH, 400000);
    job.frames = {Frame(frame, 0), Frame(frame, 400000), Frame(frame, 800000)};
    job.outputSubtype = MEDIASUBTYPE_IYUV;
    job.configure = [](bnx::CVideoResizeFilter& f) {
        bnx::CBasicVideoInfo src, dst;
        src.m_iWidth = dst.m_iWidth = kW;
        src.m_iHeight = dst.m_iHeight = kH;
        bnx::CVideoResizeInfo resize;
        resize.m_bKeepPictureAspect = 1;
        resize.m_bCropToFill = 0;
        f.SetResizeParams(&src, &dst, nullptr, &resize, 400000);
    };
    // 16:9 from the second frame on: 854 wide, fitted back into 720 with margins above and below.
    job.beforeFrame = [](size_t i, bnx::CVideoResizeFilter& f) {
        // The index counts from zero, so the ratio is set just before the second frame is sent.
        if (i == 1)
            f.SetSourceAspectRatio(16.0 / 9.0);
    };
    ResizeRun run = RunResize(job);
    ASSERT_TRUE(run.completed);
    ASSERT_EQ(run.samples.size(), 3u);
    // One build is for the first frame and one for the changed ratio; the third frame must reuse
    // the second geometry.
    EXPECT_EQ(run.rebuilds, 2);
    // Compares the luma plane, the first 720 * 480 bytes, which must be unchanged while no new
    // ratio is set.
    EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + kW * kH, run.samples[0].data.begin()));
    for (size_t i = 1; i < 3; ++i) {
        const std::vector<BYTE>& out = run.samples[i].data;
        // At 16:9 the picture is about 720 / 1.7778 = 405 rows high, which leaves roughly 37 black
        // rows above it. Checking 30 stays clear of the edge. Luma 16 is black in video range, and
        // row 200 lies well inside the picture, so it must not be all black.
        EXPECT_TRUE(std::all_of(out.begin(), out.begin() + kW * 30, [](BYTE y) { return y == 16; })) << i;
        EXPECT_FALSE(std::all_of(out.begin() + kW * 200, out.begin() + kW * 201, [](BYTE y) { return y == 16; }));
    }
}

TEST_F(VideoResize, SameSizeYuvGoesOutInItsOwnFormatByteForByte)
{
    // Nothing to resize: the sink takes either format, so the source's own one is agreed and
    // the picture leaves exactly as it came: the first frame copied while the geometry is
    // made, the later ones handed on untouched.
    for (const InputKind& in : {kInputs[0], kInputs[1]}) {
        SCOPED_TRACE(in.name);
        const std::vector<BYTE> frame = AsSample(in);
        ResizeJob job;
        job.input = VideoType(in.subtype, kW, kH, 400000);
        job.frames = {Frame(frame, 0), Frame(frame, 400000), Frame(frame, 800000)};
        // The sizes are equal and no cropping or resize options are given, so the settings ask for
        // no change to the picture.
        job.configure = [](bnx::CVideoResizeFilter& f) {
            bnx::CBasicVideoInfo src, dst;
            src.m_iWidth = dst.m_iWidth = kW;
            src.m_iHeight = dst.m_iHeight = kH;
            f.SetResizeParams(&src, &dst, nullptr, nullptr, 400000);
        };
        ResizeRun run = RunResize(job);
        ASSERT_EQ(run.connected, S_OK);
        ASSERT_TRUE(run.completed);
        ASSERT_TRUE(run.output);
        EXPECT_EQ(run.output->subtype, in.subtype);
        ASSERT_EQ(run.samples.size(), 3u);
        // Of the three frames only the last two count, since the first is copied.
        EXPECT_EQ(run.passedThrough, 2);
        for (size_t i = 0; i < run.samples.size(); ++i) {
            ASSERT_EQ(run.samples[i].length, LONG(frame.size())) << i;
            EXPECT_TRUE(run.samples[i].data == frame) << i;
            // The start times must come through as 0, 400000 and 800000 on both paths, copied and
            // handed on.
            EXPECT_EQ(run.samples[i].start, REFERENCE_TIME(i) * 400000) << i;
        }
    }
}

TEST_F(VideoResize, ShortInputSampleIsNotDelivered)
{
    // Connected but not running: the transform is called directly with a sample that holds
    // a thousand bytes of a 518400-byte picture.
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(filter.CoCreateInstance(bnx::CLSID_VideoResizeFilter), S_OK);
    auto* resize = static_cast<bnx::CVideoResizeFilter*>(filter.Get());
    SourceScript script;
    script.types = {VideoType(MEDIASUBTYPE_IYUV, kW, kH, 400000)};
    ComPtr<IBaseFilter> source = CreateScriptedSource(script);
    ComPtr<IBaseFilter> sink = CreateRecordingSink(std::make_shared<Journal>());
    TestGraph g;
    g.Add(source, "src");
    g.Add(filter, "BNX Video Resizer");
    g.Add(sink, "sink");
    // The connection is needed even though nothing runs, because it gives the filter the input and
    // output types that the direct calls below work with.
    ASSERT_EQ(g.ConnectChain(), S_OK);

    // The input's bytes lie at the start of a larger block, so reading past them would not
    // crash: the output must stay untouched to show that nothing was read or made.
    std::vector<BYTE> input(kW * kH * 2, 0x55), output(kW * kH * 2, 0xEE);
    HRESULT hr = S_OK;
    auto* in = new CMediaSample("short input", nullptr, &hr, input.data(), LONG(input.size()));
    auto* out = new CMediaSample("output", nullptr, &hr, output.data(), LONG(output.size()));
    in->AddRef();
    out->AddRef();
    // The sample's buffer is large enough for a full picture; only its actual data length says
    // that 1000 bytes are valid. The filter has to go by that length and not by the buffer's size.
    in->SetActualDataLength(1000);
    // Starts at zero so that a length set by a failed call would be seen.
    out->SetActualDataLength(0);
    EXPECT_EQ(resize->Transform(in, out), E_FAIL);
    EXPECT_EQ(out->GetActualDataLength(), 0);
    EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](BYTE b) { return b == 0xEE; }));
    // The same two samples are used again with the full 518400 bytes stated, which shows that the
    // length alone caused the refusal.
    in->SetActualDataLength(kW * kH * 3 / 2);
    EXPECT_EQ(resize->Transform(in, out), S_OK);
    EXPECT_EQ(out->GetActualDataLength(), kW * kH * 3 / 2);   // a 4:2:0 source gets 4:2:0 first
    in->Release();
    out->Release();
}

// Calls the two type checks directly, without a graph. Inputs are checked before the filter has
// been given sizes, outputs afterwards, because what is accepted as output depends on the
// destination.
TEST(VideoResizeTypes, RefusesWhatItCannotHold)
{
    ComPtr<IBaseFilter> holder;
    ASSERT_EQ(holder.CoCreateInstance(bnx::CLSID_VideoResizeFilter), S_OK);
    auto& f = *static_cast<bnx::CVideoResizeFilter*>(holder.Get());

    struct InputCase {
        const char* name;
        // Edits a fresh type that is valid as it stands, so a refusal comes from this row's change
        // alone.
        std::function<void(CMediaType&)> change;
        HRESULT expected;
    };
    // The limits are tested one at a time. The 16385-wide picture is only two rows high, so its
    // 131080 bytes are not what rules it out. INT32_MIN has no positive counterpart in 32 bits, so
    // its height can't be found by negating it. An image size of 1000 is far below the 518400
    // bytes that 720x480 needs.
    const InputCase inputs[] = {
        {"IYUV", [](CMediaType&) {}, S_OK},
        {"VideoInfo2", [](CMediaType& mt) { mt = VideoType(MEDIASUBTYPE_RGB32, 720, 480, 0, true, 16, 9); }, S_OK},
        {"audio", [](CMediaType& mt) { mt.SetType(&MEDIATYPE_Audio); }, VFW_E_TYPE_NOT_ACCEPTED},
        {"variable size", [](CMediaType& mt) { mt.SetVariableSize(); }, VFW_E_TYPE_NOT_ACCEPTED},
        {"UYVY", [](CMediaType& mt) { mt.SetSubtype(&MEDIASUBTYPE_UYVY); }, VFW_E_TYPE_NOT_ACCEPTED},
        {"wave format", [](CMediaType& mt) { mt.SetFormatType(&FORMAT_WaveFormatEx); }, VFW_E_TYPE_NOT_ACCEPTED},
        {"short VideoInfo2 block",
         [](CMediaType& mt) {
             // The type is valid until its block is cut to 100 bytes, 12 short of a whole
             // VIDEOINFOHEADER2.
             mt = VideoType(MEDIASUBTYPE_IYUV, 720, 480, 0, true);
             mt.ReallocFormatBuffer(100);
         },
         VFW_E_TYPE_NOT_ACCEPTED},
        {"width 0", [](CMediaType& mt) { mt = VideoType(MEDIASUBTYPE_IYUV, 0, 480, 0); }, VFW_E_TYPE_NOT_ACCEPTED},
        {"negative width", [](CMediaType& mt) { mt = VideoType(MEDIASUBTYPE_YUY2, -8, 480, 0); },
         VFW_E_TYPE_NOT_ACCEPTED},
        {"too wide", [](CMediaType& mt) { mt = VideoType(MEDIASUBTYPE_RGB32, 16385, 2, 0); }, VFW_E_TYPE_NOT_ACCEPTED},
        {"most negative height",
         [](CMediaType& mt) { reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader.biHeight = INT32_MIN; },
         VFW_E_TYPE_NOT_ACCEPTED},
        {"image size smaller than the picture",
         [](CMediaType& mt) { reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader.biSizeImage = 1000; },
         VFW_E_TYPE_NOT_ACCEPTED},
    };
    for (const InputCase& c : inputs) {
        CMediaType mt = VideoType(MEDIASUBTYPE_IYUV, 720, 480, 0);
        c.change(mt);
        EXPECT_EQ(f.CheckInputType(&mt), c.expected) << c.name;
    }

    bnx::CBasicVideoInfo src, dst;
    src.m_iWidth = 720;
    src.m_iHeight = 480;
    dst.m_iWidth = 640;
    dst.m_iHeight = 480;
    // Must come before the output checks: it fixes the picture at 640x480, which the rectangles
    // and sizes in the rows below are measured against.
    f.SetResizeParams(&src, &dst, nullptr, nullptr, 0);
    const CMediaType in = VideoType(MEDIASUBTYPE_IYUV, 720, 480, 0);
    struct OutputCase {
        const char* name;
        std::function<void(CMediaType&)> change;
        HRESULT expected;
    };
    // Two refusal codes are told apart: unsuitable rectangles give VFW_E_INVALIDMEDIATYPE, the
    // other refused rows VFW_E_TYPE_NOT_ACCEPTED. Empty rectangles are accepted.
    const OutputCase outputs[] = {
        {"IYUV 640x480", [](CMediaType&) {}, S_OK},
        {"wider buffer", [](CMediaType& mt) {
             mt = VideoType(MEDIASUBTYPE_YUY2, 704, 480, 0);
             // Taken after the assignment, which replaces the format block and would leave an
             // earlier pointer dangling.
             auto* v = reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat);
             v->rcSource = v->rcTarget = RECT{0, 0, 640, 480};
         }, S_OK},
        {"empty rectangles", [](CMediaType& mt) {
             auto* v = reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat);
             v->rcSource = v->rcTarget = RECT{};
         }, S_OK},
        {"RGB32 out", [](CMediaType& mt) { mt = VideoType(MEDIASUBTYPE_RGB32, 640, 480, 0); }, VFW_E_TYPE_NOT_ACCEPTED},
        {"VideoInfo2 out", [](CMediaType& mt) { mt = VideoType(MEDIASUBTYPE_IYUV, 640, 480, 0, true); },
         VFW_E_TYPE_NOT_ACCEPTED},
        {"no format block once the destination is known", [](CMediaType& mt) { mt.ResetFormatBuffer(); },
         VFW_E_TYPE_NOT_ACCEPTED},
        {"target elsewhere", [](CMediaType& mt) {
             // The rectangle still measures 640x480 but starts at column 8, so its position is
             // what gets it refused.
             reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->rcTarget = RECT{8, 0, 648, 480};
         }, VFW_E_INVALIDMEDIATYPE},
        {"source of another size", [](CMediaType& mt) {
             // This is the size of the input picture, not of the 640x480 one the filter makes.
             reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->rcSource = RECT{0, 0, 720, 480};
         }, VFW_E_INVALIDMEDIATYPE},
        {"buffer too wide", [](CMediaType& mt) {
             mt = VideoType(MEDIASUBTYPE_IYUV, 20000, 480, 0);
             auto* v = reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat);
             // Emptied because empty rectangles are accepted in the row above, which leaves the
             // width of 20000 as the reason for refusal.
             v->rcSource = v->rcTarget = RECT{};
         }, VFW_E_TYPE_NOT_ACCEPTED},
    };
    for (const OutputCase& c : outputs) {
        CMediaType mt = VideoType(MEDIASUBTYPE_IYUV, 640, 480, 0);
        c.change(mt);
        EXPECT_EQ(f.CheckTransform(&in, &mt), c.expected) << c.name;
    }
}
