// The RealMedia writer driven as the generic muxer drives it (BeginWriting, Write..., WriteDone
// per pass, EndWriting), against the stand-in producer: the files are checked with ffprobe and
// read back by our own reader; stops, failures and the size limit leave what they should.
#include "engines/realmedia/RealMediaAPI.h"
#include "engines/realmedia/RealMediaEngine.h"
#include "engines/realmedia/RealMediaTables.h"
#include "engines/realmedia/RealMediaWriter.h"

#include "engine/model/DestFile.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/PixelFormat.h"
#include "engine/model/SrcFile.h"
#include "engine/model/StreamInfo.h"
#include "platform/com/HResult.h"
#include "platform/realmedia/Counted.h"
#include "platform/realmedia/PropertyBag.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <vector>

namespace bnx {
namespace {

namespace fs = std::filesystem;
namespace win = platform::win;
using Json = nlohmann::json;

const fs::path kStandIn = REALMEDIA_STANDIN_DIR;

// A RealMedia folder with both stand-ins and the client's installation key.
struct Install {
    // The default member initializers run before this body, so `folder` already names a path under
    // the temporary root. EXPECT is used because ASSERT expands to a return statement, which a
    // constructor does not allow; a failed registration is recorded and construction goes on.
    Install()
    {
        fs::create_directories(folder / "common");
        fs::create_directories(folder / "tools");
        fs::copy_file(kStandIn / "common" / "pnen3260.so", folder / "common" / "pnen3260.so");
        fs::copy_file(kStandIn / "tools" / "encsession.so", folder / "tools" / "encsession.so");
        EXPECT_TRUE(RegisterRealMediaClient(folder));
    }
    // Must be declared before `folder`, whose initializer reads it. Members are initialized in the
    // order of their declaration.
    zorvan::test::TempRoot root;
    fs::path folder = root / "RealMedia";
};

// Runs ffprobe and parses its JSON. With exceptions turned off, output that does not parse comes
// back as a discarded value, so callers check is_object() before they index into it.
Json Probe(const fs::path& file)
{
    // -count_frames makes ffprobe decode the streams and count what comes out. Without it
    // nb_read_frames has no number to give.
    const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-count_frames", "-of", "json", "-show_entries",
                                      "stream=codec_name,codec_tag_string,width,height,sample_rate,channels,"
                                      "nb_read_frames:format=format_name,duration",
                                      file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return Json::parse(r.out, nullptr, false);
}

// Files in `dir` whose names start with a dot: the producer's unfinished files.
std::vector<fs::path> HiddenFiles(const fs::path& dir)
{
    std::vector<fs::path> found;
    std::error_code ec;
    // With the error_code overload a folder that cannot be opened gives an empty range instead of
    // an exception, so the answer is then an empty list. rfind with position 0 can match only at
    // the start of the name.
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().filename().string().rfind('.', 0) == 0)
            found.push_back(entry.path());
    return found;
}

// One job's settings. The defaults make 50 pictures at 25 per second, which is 2 s, with 48 kHz
// stereo sound.
struct JobSpec {
    const char* video = "rv20";
    const char* audio = "dnet";   // nullptr: no audio
    int width = 320, height = 240;
    // Whole pictures per second. It should divide sampleRate evenly, as Feed hands over sampleRate
    // / rate samples with each picture: 48000 / 25 = 1920, 22050 / 15 = 1470. A remainder would
    // leave the sound shorter than the pictures.
    int rate = 25;
    int frames = 50;
    int sampleRate = 48000;
    int channels = 2;
    bool twoPass = false;
    int bitRate = 400000;
    bool detailed = false;   // grain over the gradient: pictures that cost many bits
};

// Holds one engine and at most one writer at a time. A test calls Make, then BeginWriting, Feed
// and WriteDone once per pass, and Destroy before it looks at the file or makes another writer.
class RealMediaWriterTest : public ::testing::Test {
protected:
    // A skip or a fatal failure here keeps the test body from running, but TearDown is still
    // called, so Destroy has to cope with a writer that was never made.
    void SetUp() override
    {
        if (!zorvan::test::HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffprobe is needed";
        ASSERT_EQ(engine.Init(), RC_OK);
        format = engine.FindOutputFormat(FORMAT_ID_REALMEDIA);
        ASSERT_NE(format, nullptr);
        // One event serves all the writers of a test, so a test that sets it must reset it before
        // it starts another job.
        stop = win::CreateEvent(true, false);
    }
    void TearDown() override { Destroy(); }

    // Ends the job at whatever point it stands, then hands the writer back to the engine that made
    // it. Clearing the pointer makes a second call harmless, which TearDown relies on after a test
    // has called this itself.
    void Destroy()
    {
        if (writer) {
            writer->EndWriting();
            engine.DestroyWriter(writer);
            writer = nullptr;
        }
    }

    // The destination of a spec and the writer made for it, as the factory places it.
    RealMediaWriter* Make(const JobSpec& spec, const fs::path& path)
    {
        // Replaces the destination of the previous job. The earlier writer was created from that
        // one, so Destroy must have run first.
        dest = std::make_unique<CDestFile>();
        dest->SetFormat(format);
        dest->SetDestFileName(path.string());
        auto v = std::make_unique<CExtVideoInfo>();
        v->m_iCodecID = FourCCFromName(spec.video);
        v->m_iWidth = spec.width;
        v->m_iHeight = spec.height;
        // Rate over scale is the picture rate: 25 / 1 is 25 pictures per second.
        v->m_iRate = spec.rate;
        v->m_iScale = 1;
        v->m_iBitrate = spec.bitRate;
        v->bTwoPass = spec.twoPass ? 1 : 0;
        // The plain pointer is taken before the move hands ownership on; it must not be used after
        // the next Make.
        video = v.get();
        dest->GetOrCreateStreamDef(STREAM_TYPE_VIDEO)->AddParamSet(std::move(v));
        if (spec.audio) {
            auto a = std::make_unique<CExtAudioInfo>();
            a->m_iCodecID = FourCCFromName(spec.audio);
            a->iSampleRate = spec.sampleRate;
            a->nChannels = static_cast<uint16_t>(spec.channels);
            a->nBitsPerSample = 16;
            audio = a.get();
            dest->GetOrCreateStreamDef(STREAM_TYPE_AUDIO)->AddParamSet(std::move(a));
        }
        CAVWriter* made = nullptr;
        const int32_t r = engine.CreateWriter(dest.get(), nullptr, made, 0);
        EXPECT_EQ(r, RC_OK);
        // Gives null when creation failed or the engine made a writer of another class; callers
        // assert on the returned pointer.
        writer = dynamic_cast<RealMediaWriter*>(made);
        if (writer)
            writer->m_hStopEvent = stop;
        return writer;
    }

    // Null without a writer.
    CAVOutputStream* Stream(int32_t type) { return writer ? writer->FindOutputStream(type) : nullptr; }

    // One pass of pictures (a moving gradient made as 32-bit RGB, handed over as the planar
    // 4:2:0 the stream asks for) and sound (a tone) in time order; answers the first result that
    // was not 0.
    int32_t Feed(const JobSpec& spec, int frames = -1)
    {
        // A negative count means the whole job. The tests of stops and failures pass a small count
        // to end in the middle.
        if (frames < 0)
            frames = spec.frames;
        const int stride = spec.width * 4;
        std::vector<uint8_t> picture(static_cast<size_t>(stride) * spec.height), planar;
        const int perFrame = spec.sampleRate / spec.rate;
        std::vector<int16_t> sound(static_cast<size_t>(perFrame) * spec.channels);
        // Runs on across pictures so that the tone has no jump in phase where one buffer ends and
        // the next begins. It starts at 0 again with each call, as a second pass must repeat the
        // first.
        int64_t sampleIndex = 0;
        // A fixed seed gives the same grain in each call, so both passes of a two-pass job see
        // identical pictures.
        uint32_t grain = 12345;
        for (int f = 0; f < frames; ++f) {
            for (int y = 0; y < spec.height; ++y)
                for (int x = 0; x < spec.width; ++x) {
                    uint8_t* p = &picture[static_cast<size_t>(y) * stride + x * 4];
                    int g = 0;
                    if (spec.detailed) {
                        // A linear congruential generator that relies on unsigned 32-bit
                        // wraparound. The next line takes the top five bits because the low bits
                        // of such a generator repeat after short periods.
                        grain = grain * 1664525u + 1013904223u;
                        // The five bits give 0 to 31, which become -64 to 60 in steps of 4.
                        g = static_cast<int>(grain >> 27) * 4 - 64;
                    }
                    // The gradient wraps at 256 first, then the grain is added and the sum is held
                    // to a byte: 255 + 60 stays 255 instead of wrapping to 59. The byte order is
                    // blue, green, red, unused, as ToYuv420 reads it.
                    p[0] = static_cast<uint8_t>(std::clamp(((x + f * 4) & 0xFF) + g, 0, 255));
                    p[1] = static_cast<uint8_t>(std::clamp(((y * 2) & 0xFF) + g, 0, 255));
                    // Red takes the grain with the opposite sign to blue and green, so the noise
                    // reaches the chroma planes as well as the luma.
                    p[2] = static_cast<uint8_t>(std::clamp((((x + y) / 2 + f) & 0xFF) - g, 0, 255));
                    p[3] = 0xFF;
                }
            MediaSample v;
            v.iStreamType = STREAM_TYPE_VIDEO;
            v.data[0] = picture.data();
            v.linesize[0] = stride;
            v.iByteCount = static_cast<int32_t>(picture.size());
            // The conversion below makes planar 4:2:0 only, so this must hold for the samples to
            // be in the form the stream expects.
            EXPECT_EQ(static_cast<CVideoOutputStream*>(Stream(STREAM_TYPE_VIDEO))->GetPicturePixelFormat(),
                      PixelFormat::YUV420P);
            ToYuv420(picture, spec.width, spec.height, planar);
            // The planes point into `planar`, which is refilled for the next picture.
            PackedYuv420Planes(planar.data(), spec.width, spec.height, v.data, v.linesize);
            v.iByteCount = static_cast<int32_t>(planar.size());
            // Kept as RGB from before the conversion, so that the later comparison with the
            // decoded file also covers ToYuv420 and its colour order.
            if (f == 0)
                firstPicture = picture;
            // Leaves at the first result that is not 0, whether that is an error or the 1 of the
            // size limit, before this picture's sound is written.
            if (const int32_t r = writer->Write(Stream(STREAM_TYPE_VIDEO), &v); r != 0)
                return r;
            if (!spec.audio)
                continue;
            // The index goes up once per sample time, not once per channel, so all channels carry
            // the same tone at the right pitch.
            for (int i = 0; i < perFrame; ++i, ++sampleIndex)
                for (int c = 0; c < spec.channels; ++c)
                    sound[static_cast<size_t>(i) * spec.channels + c] = static_cast<int16_t>(
                        8000 * std::sin(2 * M_PI * 440 * static_cast<double>(sampleIndex) / spec.sampleRate));
            MediaSample a;
            a.iStreamType = STREAM_TYPE_AUDIO;
            a.data[0] = reinterpret_cast<uint8_t*>(sound.data());
            // Bytes, not samples: 1920 samples of 2 channels at 2 bytes are 7680.
            a.iByteCount = static_cast<int32_t>(sound.size() * sizeof(int16_t));
            if (const int32_t r = writer->Write(Stream(STREAM_TYPE_AUDIO), &a); r != 0)
                return r;
        }
        return 0;
    }

    // BGRX to planar 4:2:0 packed as the decoders pack it, studio range: chroma of each 2x2
    // block's top left pixel (an odd size's last column and row are blocks of their own).
    static void ToYuv420(const std::vector<uint8_t>& bgrx, int w, int h, std::vector<uint8_t>& out)
    {
        out.assign(static_cast<size_t>(PackedYuv420Bytes(w, h)), 0);
        // Rounded up so that an odd last column has its chroma. For 323x241 the chroma planes are
        // 162x121: U starts at byte 77843 and V at 77843 + 19602 = 97445.
        const int cw = (w + 1) / 2;
        uint8_t* u = out.data() + w * h;
        uint8_t* v = u + cw * ((h + 1) / 2);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* p = &bgrx[(static_cast<size_t>(y) * w + x) * 4];
                const int b = p[0], g = p[1], r = p[2];
                // Integer BT.601 weights scaled by 256, with 128 added to round. Black gives 16;
                // white gives (220 * 255 + 128) >> 8 = 219, plus 16 makes 235.
                out[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
                // Even coordinates touch each chroma sample once. At width 323 the last even x is
                // 322, which lands in column 161, the last of 162.
                if (x % 2 == 0 && y % 2 == 0) {
                    const size_t c = static_cast<size_t>(y / 2) * cw + x / 2;
                    // The weights in each chroma line add up to 0, so any grey gives 128. Pure red
                    // gives U = 90 and V = 240.
                    u[c] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
                    v[c] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
                }
            }
    }

    std::vector<uint8_t> firstPicture;   // the last Feed's first, as 32-bit RGB

    // Declared before `engine`, which is built from its folder, and therefore destroyed after it.
    Install install;
    RealMediaEngine engine{install.folder};
    CAVFormat* format = nullptr;
    std::unique_ptr<CDestFile> dest;
    // Points into the current destination's parameters, as `audio` does.
    CExtVideoInfo* video = nullptr;
    CExtAudioInfo* audio = nullptr;
    RealMediaWriter* writer = nullptr;
    win::Handle stop;
    zorvan::test::TempDir dir;
};

// Each case runs a complete job, closes the writer and then checks the file three ways: ffprobe
// for the stream data, ffmpeg for the look of the first picture, and the engine's own reader.
TEST_F(RealMediaWriterTest, WritesFilesThatFfprobeAndOurReaderReadBack)
{
    struct Case {
        const char* name;
        JobSpec spec;
        // Null when the case has no sound; the probed rate and channels are then not looked at.
        const char* audioCodec;   // ffprobe's name
        int probedWidth, probedHeight, probedRate, probedChannels;
    };
    JobSpec rv20;
    rv20.width = 322;   // the codec takes multiples of 4: the pictures are scaled to 320x240
    rv20.height = 242;
    JobSpec rv10;
    rv10.video = "rv10";
    rv10.audio = "lpcJ";
    rv10.width = 176;
    rv10.height = 144;
    rv10.rate = 15;
    rv10.frames = 30;
    rv10.sampleRate = 22050;   // resampled to the codec's 8 kHz mono
    rv10.channels = 2;
    rv10.twoPass = true;
    JobSpec rv10OnePass = rv10;
    rv10OnePass.twoPass = false;
    JobSpec rv20TwoPass;
    rv20TwoPass.twoPass = true;
    JobSpec silent;
    silent.audio = nullptr;
    // A rate below what the first pass shows the pictures need: the codec's second-pass
    // planner refuses it, and libavcodec then freed memory twice.
    JobSpec wideTwoPass;
    wideTwoPass.video = "rv10";
    wideTwoPass.width = 1280;
    wideTwoPass.height = 720;
    // One second of pictures. At the default 400 kbit/s that leaves about 16000 bits for each
    // 1280x720 picture full of grain.
    wideTwoPass.frames = 25;
    wideTwoPass.twoPass = true;
    wideTwoPass.detailed = true;
    // Key pictures that a buffer of one second would let grow past the format's 64 kB packet.
    JobSpec wideFast = wideTwoPass;
    wideFast.twoPass = false;
    // One second at this rate is 375 kB, several times the 64 kB a packet can hold.
    wideFast.bitRate = 3000000;
    // An odd size: its chroma planes round up.
    JobSpec odd;
    odd.width = 323;
    odd.height = 241;
    const Case cases[] = {
        {"rv20 + dnet", rv20, "ac3", 320, 240, 48000, 2},
        {"rv10 + lpcJ, two passes", rv10, "ra_144", 176, 144, 8000, 1},
        {"rv10 + lpcJ", rv10OnePass, "ra_144", 176, 144, 8000, 1},
        {"rv20 + dnet, two passes", rv20TwoPass, "ac3", 320, 240, 48000, 2},
        {"rv20 alone", silent, nullptr, 320, 240, 0, 0},
        {"rv10 1280x720 in two passes below the pictures' need", wideTwoPass, "ac3", 1280, 720, 48000, 2},
        {"rv10 1280x720 at 3 Mbit/s", wideFast, "ac3", 1280, 720, 48000, 2},
        {"rv20 + dnet, 323x241", odd, "ac3", 320, 240, 48000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that agree in video codec, number of passes and sound share a name, as the first
        // and the last do, and the later file replaces the earlier. A two-pass case needs a name
        // of its own, because the file must not exist after its first pass.
        const fs::path out = dir.path() / (std::string(c.spec.video) + (c.spec.twoPass ? "-2" : "-1") +
                                           (c.spec.audio ? c.spec.audio : "") + ".rm");
        ASSERT_NE(Make(c.spec, out), nullptr);
        EXPECT_EQ(writer->m_iExternalPasses, c.spec.twoPass ? 2 : 1);
        const int passes = c.spec.twoPass ? 2 : 1;
        for (int pass = 0; pass < passes; ++pass) {
            ASSERT_EQ(writer->BeginWriting(), RC_OK);
            ASSERT_EQ(Feed(c.spec), RC_OK);
            ASSERT_EQ(writer->WriteDone(), RC_OK) << "pass " << pass + 1;
            // Only a pass with another one to follow is counted: two-pass jobs show 1 after both
            // calls, one-pass jobs show 0.
            EXPECT_EQ(writer->GetPassesDone(), c.spec.twoPass ? 1 : 0);
            // The file is put in place only when the job has finished.
            EXPECT_EQ(fs::exists(out), pass + 1 == passes) << "pass " << pass + 1;
        }
        // The writer is closed before other programs open the file.
        Destroy();

        const Json probe = Probe(out);
        ASSERT_TRUE(probe.is_object());
        EXPECT_EQ(probe["format"].value("format_name", ""), "rm");
        // ffprobe gives the duration as text in seconds. 50 pictures at 25 and 30 at 15 both come
        // to 2 s.
        EXPECT_NEAR(std::atof(probe["format"].value("duration", "0").c_str()),
                    static_cast<double>(c.spec.frames) / c.spec.rate, 0.1);
        const Json& streams = probe["streams"];
        ASSERT_EQ(streams.size(), c.audioCodec ? 2u : 1u);
        EXPECT_EQ(streams[0].value("codec_name", ""), c.spec.video);
        EXPECT_EQ(streams[0].value("width", 0), c.probedWidth);
        EXPECT_EQ(streams[0].value("height", 0), c.probedHeight);
        // The count is text too, and one picture more or less is accepted.
        EXPECT_NEAR(std::atoi(streams[0].value("nb_read_frames", "0").c_str()), c.spec.frames, 1);
        if (c.audioCodec) {
            EXPECT_EQ(streams[1].value("codec_name", ""), c.audioCodec);
            EXPECT_EQ(streams[1].value("codec_tag_string", ""), c.spec.audio);
            // ffprobe writes the sample rate as a string but the channels as a number, hence the
            // two kinds of comparison.
            EXPECT_EQ(streams[1].value("sample_rate", ""), std::to_string(c.probedRate));
            EXPECT_EQ(streams[1].value("channels", 0), c.probedChannels);
        }
        EXPECT_TRUE(HiddenFiles(dir.path()).empty());

        // The first picture is the one fed, colours the right way round, whichever form it
        // went in.
        const fs::path first = dir.path() / "first.bgra";
        // Raw pixels without a header, so ffmpeg has to be told the pixel format and the size as
        // it was fed.
        zorvan::test::WriteFile(first, std::string(firstPicture.begin(), firstPicture.end()));
        const std::string size = std::to_string(c.spec.width) + "x" + std::to_string(c.spec.height);
        // trim keeps the first decoded picture, and the fed one is scaled to the coded size
        // because psnr needs equal sizes, for example 322x242 to 320x240. The log level must be
        // info: the psnr summary is an info message on the error output.
        const auto psnr = zorvan::test::Run(
            {"ffmpeg", "-v", "info", "-i", out.string(), "-f", "rawvideo", "-pix_fmt", "bgra", "-s", size, "-i",
             first.string(), "-lavfi",
             "[0:v]trim=end_frame=1[a];[1:v]scale=" + std::to_string(c.probedWidth) + ":" +
                 std::to_string(c.probedHeight) + "[b];[a][b]psnr",
             "-f", "null", "-"});
        // The last match is the summary's overall figure. The 8 added below steps over the length
        // of "average:".
        const size_t at = psnr.err.rfind("average:");
        ASSERT_NE(at, std::string::npos) << psnr.err;
        // In decibels. Grain at a tight bit rate costs much more quality than the smooth gradient,
        // so it has a lower bar.
        EXPECT_GT(std::atof(psnr.err.c_str() + at + 8), c.spec.detailed ? 20.0 : 40.0) << psnr.err;

        // Our reader takes the file back.
        CSrcFile file;
        ASSERT_EQ(engine.ProbeFile(out.string(), &file), RC_OK);
        ASSERT_EQ(file.GetStreamCount(), c.audioCodec ? 2 : 1);
        const CBasicVideoInfo* v = nullptr;
        // Looks for the stream with video data instead of relying on the order in which the reader
        // lists them.
        for (int i = 0; i < file.GetStreamCount(); ++i)
            if (file.GetStream(i)->GetVideoInfo())
                v = file.GetStream(i)->GetVideoInfo();
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->m_iWidth, c.probedWidth);
        // Microseconds: 2 s is 2000000, with 0.1 s of tolerance.
        EXPECT_NEAR(static_cast<double>(file.GetDurationUs()), 1e6 * c.spec.frames / c.spec.rate, 1e5);
    }
}

// Three jobs that end badly, run one after the other in the same folder. Each is destroyed before
// the next is made, and the files are checked after that.
TEST_F(RealMediaWriterTest, AStopOrAFailureLeavesNoFile)
{
    const JobSpec spec;
    // Stopped while WriteDone waits for the job: a failure that is no full disk, and the finished
    // file goes too.
    const fs::path stopped = dir.path() / "stopped.rm";
    ASSERT_NE(Make(spec, stopped), nullptr);
    ASSERT_EQ(writer->BeginWriting(), RC_OK);
    ASSERT_EQ(Feed(spec, 10), RC_OK);
    // Set after Feed has returned, so the ten pictures go in normally and WriteDone is the call
    // that meets the stop.
    win::SetEvent(stop);
    EXPECT_EQ(writer->WriteDone(), RC_FAIL);
    Destroy();
    EXPECT_FALSE(fs::exists(stopped));

    // A writer closed in the middle of the job: the producer's unfinished file goes.
    win::ResetEvent(stop);
    // The event was reset just above; left set, it would stop this job as well.
    const fs::path cut = dir.path() / "cut.rm";
    ASSERT_NE(Make(spec, cut), nullptr);
    ASSERT_EQ(writer->BeginWriting(), RC_OK);
    ASSERT_EQ(Feed(spec, 10), RC_OK);
    // Shows that an unfinished file really exists at this point, which gives the check for none at
    // the end of the test its meaning.
    EXPECT_FALSE(HiddenFiles(dir.path()).empty()) << "the producer writes under a name of its own";
    Destroy();
    EXPECT_FALSE(fs::exists(cut));

    // The file cannot be put in place (a folder has its name): the producer's error ends the job
    // with -2 and every later Write says so; the folder stays as it was.
    const fs::path taken = dir.path() / "taken.rm";
    fs::create_directories(taken);
    ASSERT_NE(Make(spec, taken), nullptr);
    ASSERT_EQ(writer->BeginWriting(), RC_OK);
    // The writes still succeed, because the destination's name is not needed until the job
    // finishes.
    ASSERT_EQ(Feed(spec, 10), RC_OK);
    EXPECT_EQ(writer->WriteDone(), RC_DISK_FULL);
    EXPECT_EQ(Feed(spec, 1), RC_DISK_FULL);
    Destroy();
    EXPECT_TRUE(fs::is_directory(taken));
    // Covers all three jobs, as they share the folder.
    EXPECT_TRUE(HiddenFiles(dir.path()).empty());
}

// The producer's first fatal error decides what the writer reports: only its destination
// failing to be written is a full disk to the user; an encoder that failed is a plain failure.
TEST(RealMediaEncodingLog, OnlyTheDestinationsFailureIsAFullDisk)
{
    constexpr uint32_t kEncoder = 0xFF00, kDestination = 0xFF02, kNotice = 0x0001;
    // The order of the codes matters: an encoder error followed by a destination error is a plain
    // failure, while the same two the other way round are a full disk. A notice before them
    // changes nothing.
    const struct {
        std::vector<uint32_t> codes;
        int32_t result;
    } cases[] = {
        {{}, RC_OK},
        {{kNotice}, RC_OK},
        {{kEncoder}, RC_FAIL},
        {{kDestination}, RC_DISK_FULL},
        {{kNotice, kEncoder, kDestination}, RC_FAIL},
        {{kDestination, kEncoder}, RC_DISK_FULL},
    };
    for (const auto& c : cases) {
        auto* log = new RealMediaEncodingLog;
        for (uint32_t code : c.codes)
            log->OnLogMessage(0, code, 0, 0, 0, 0, "a message", nullptr);
        // EXPECT rather than ASSERT, so that the Release below is reached even when a case fails.
        EXPECT_EQ(log->ErrorResult(), c.result) << c.codes.size() << " messages";
        EXPECT_EQ(log->HasError(), c.result != RC_OK);
        log->Release();
    }
}

// Reaching the limit is not an error: Write answers 1, WriteDone still succeeds, and a shorter
// file that can be played is left.
TEST_F(RealMediaWriterTest, TheSizeLimitEndsTheFileShortAndWhole)
{
    const JobSpec spec;
    const fs::path out = dir.path() / "limited.rm";
    ASSERT_NE(Make(spec, out), nullptr);
    // About half of the 2 s at the expected 400 + 192 kbit/s.
    writer->m_llSizeLimit = 75000;
    ASSERT_EQ(writer->BeginWriting(), RC_OK);
    EXPECT_EQ(Feed(spec), 1);
    EXPECT_TRUE(writer->IsSizeLimitHit());
    EXPECT_EQ(Feed(spec, 1), 1) << "every later Write";
    EXPECT_EQ(writer->WriteDone(), RC_OK);
    Destroy();
    const Json probe = Probe(out);
    ASSERT_TRUE(probe.is_object());
    const double duration = std::atof(probe["format"].value("duration", "0").c_str());
    // 75000 bytes at 592 kbit/s last about 1.01 s. The wide bounds allow for the real rate
    // differing from the expected one, yet exclude both an almost empty file and the full 2 s.
    EXPECT_GT(duration, 0.5);
    EXPECT_LT(duration, 1.5);
}

TEST_F(RealMediaWriterTest, DestinationsItCannotWriteAreRefusedAtOpen)
{
    // Sound alone: the client could not read such a file back.
    CDestFile soundOnly;
    soundOnly.SetFormat(format);
    soundOnly.SetDestFileName((dir.path() / "sound.rm").string());
    auto a = std::make_unique<CExtAudioInfo>();
    a->m_iCodecID = FourCCFromName("dnet");
    soundOnly.GetOrCreateStreamDef(STREAM_TYPE_AUDIO)->AddParamSet(std::move(a));
    // Starts as a pointer that is not null, so the check for null below proves that a refused call
    // clears it.
    CAVWriter* made = reinterpret_cast<CAVWriter*>(1);
    EXPECT_EQ(engine.CreateWriter(&soundOnly, nullptr, made, 0), platform::com::E_FAIL);
    EXPECT_EQ(made, nullptr);

    // Without the producer there is nothing to write with (an engine of a folder without it,
    // given this engine's format).
    RealMediaEngine bare(dir.path() / "Empty");
    // Hides the fixture's member of the same name; this destination is local to the test.
    CDestFile dest;
    dest.SetFormat(format);
    dest.SetDestFileName((dir.path() / "none.rm").string());
    auto v = std::make_unique<CExtVideoInfo>();
    v->m_iCodecID = FourCCFromName("rv10");
    v->m_iWidth = 160;
    v->m_iHeight = 128;
    dest.GetOrCreateStreamDef(STREAM_TYPE_VIDEO)->AddParamSet(std::move(v));
    EXPECT_EQ(bare.CreateWriter(&dest, nullptr, made, 0), platform::com::E_FAIL);
    EXPECT_EQ(made, nullptr);
    EXPECT_FALSE(fs::exists(dir.path() / "none.rm"));
}

using namespace platform::realmedia;
using platform::com::HRESULT;
using platform::com::IUnknown;
using platform::com::REFIID;

// An empty part: the tests look at the bag it was built from, not at the stream itself.
class FakeStream final : public Counted<IHXTAudienceStream> {};

// Counts the streams added to it and keeps no reference to them.
class FakeAudience final : public Counted<IHXTAudience> {
public:
    HRESULT AddStream(IHXTAudienceStream*) override
    {
        ++streams;
        return 0;
    }
    int streams = 0;
};

// A job factory that makes real property bags and keeps the bag of every part it builds.
class RecordingFactory final : public Counted<IHXTJobFactory> {
public:
    // Hands out real property bags, so whatever is written into them can be read back by name
    // afterwards. The caller receives the reference that comes with the new object.
    HRESULT CreateInstance(REFIID iid, IUnknown** object) override
    {
        if (iid != IHXTPropertyBag::kIID)
            return platform::com::E_NOINTERFACE;
        *object = static_cast<IHXTPropertyBag*>(new PropertyBag);
        return 0;
    }
    HRESULT BuildInstance(REFIID iid, IHXTPropertyBag* bag, IUnknown** object) override
    {
        // The factory's own reference keeps the bag readable after the code that filled it has
        // released it.
        bag->AddRef();
        // Recorded in the order of building, which the test relies on when it picks bags by index.
        bags.push_back(bag);
        if (iid == IHXTAudience::kIID) {
            // Remembered without a reference of its own, so it may be used only until the caller
            // releases the audience.
            audience = new FakeAudience;
            *object = static_cast<IHXTAudience*>(audience);
        } else if (iid == IHXTAudienceStream::kIID) {
            *object = static_cast<IHXTAudienceStream*>(new FakeStream);
        } else {
            return platform::com::E_NOINTERFACE;
        }
        return 0;
    }
    std::vector<IHXTPropertyBag*> bags;   // audience, video stream, audio stream
    FakeAudience* audience = nullptr;

private:
    // Private, so the object cannot be a local variable or be deleted directly; it ends through
    // Release, which also gives back the references to the recorded bags.
    ~RecordingFactory() override
    {
        for (IHXTPropertyBag* b : bags)
            b->Release();
    }
};

// Turns a missing property into "(none)", so a case can also expect that a setting was left out.
// The result is a copy and does not depend on the bag.
std::string Text(IHXTPropertyBag* bag, const char* name)
{
    const char* value = nullptr;
    return bag->GetString(name, &value) >= 0 && value ? value : "(none)";
}

uint32_t Number(IHXTPropertyBag* bag, const char* name)
{
    // A starting value that no case expects, so a property that GetUint does not fill in fails the
    // comparison.
    uint32_t value = 0xFFFFFFFF;
    bag->GetUint(name, &value);
    return value;
}

// The bags of the audience and its streams, from the destination's encoder parameters.
TEST(RealMediaAudience, BagsCarryTheDestinationsSettings)
{
    RealMediaCodecVideoOut rv10(FourCCFromName("rv10"), "RealVideo 1.0", "rn-videocodec-realvideo", "rv10");
    RealMediaCodecAudioOut dnet(FourCCFromName("dnet"), "RealAudio (dnet)", "rn-audiocodec-realaudio", "dnet");
    // The last argument is the flavor's number. The numbers skip 1, so a flavor's place in the
    // list and its number differ: the second entry is flavor 2.
    dnet.AddFlavor(48000, 2, 192000, 0);
    dnet.AddFlavor(44100, 2, 128000, 2);
    dnet.AddFlavor(44100, 2, 96000, 3);
    struct Case {
        const char* name;
        // The expected quality is held to 1 to 100: 0 becomes 1 and 150 becomes 100.
        int quality, keyInterval, encodingType;
        bool audio;
        // A bit rate or own flavor of -1 means that none is named; an own flavor of 0 is a real
        // choice.
        int rate, channels, bitRate, ownFlavor;
        // What the bags say.
        uint32_t avgBitrate, videoQuality;
        // Seconds, at most 60: the case of 90 expects 60.
        double maxKeyFrameInterval;
        const char* encodingTypeText;
        uint32_t flavor;
    };
    // The expected average is the 400000 of the video plus the bit rate of the chosen flavor.
    // Flavor 3 gives 400000 + 96000 = 496000. A named flavor 0 gives 592000, since its own 192000
    // counts and not the 96000 in the parameters. Mono at 44100 falls to flavor 2 and gives
    // 528000.
    const Case cases[] = {
        {"no audio, quality 0, key frames every 90 s, type 5", 0, 90, 5, false, 0, 0, 0, -1, 400000, 1, 60.0, "(none)", 0},
        {"the flavor of the rate, channels and bit rate", 150, 5, 2, true, 44100, 2, 96000, -1, 496000, 100, 5.0,
         "vbrBitrate", 3},
        {"a flavor the parameters name", 50, 10, 0, true, 44100, 2, 96000, 0, 592000, 50, 10.0, "cbr", 0},
        {"a rate no flavor has: the first", 50, 10, 4, true, 22050, 1, -1, -1, 592000, 50, 10.0,
         "vbrUnconstrainedBitrate", 0},
        {"mono at a rate of stereo flavors: the rate's first", 50, 10, 1, true, 44100, 1, -1, -1, 528000, 50, 10.0,
         "vbrQuality", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CExtVideoInfo video;
        video.m_iBitrate = 400000;
        video.m_iQuality = c.quality;
        video.iKeyFrameInterval = c.keyInterval;
        video.iEncodingType = c.encodingType;
        CExtAudioInfo audio;
        audio.iSampleRate = c.rate;
        audio.nChannels = static_cast<uint16_t>(c.channels);
        audio.iBitRate = c.bitRate;
        audio.iFlavor = c.ownFlavor;
        auto* factory = new RecordingFactory;
        IHXTAudience* made = nullptr;
        ASSERT_EQ(RealMediaAudience::Build(factory, &video, &rv10, c.audio ? &audio : nullptr, c.audio ? &dnet : nullptr,
                                           &made),
                  RC_OK);
        ASSERT_NE(made, nullptr);
        // One bag for the audience and one for each stream, so the audio bag at index 2 exists
        // only in cases with sound.
        ASSERT_EQ(factory->bags.size(), c.audio ? 3u : 2u);
        EXPECT_EQ(factory->audience->streams, c.audio ? 2 : 1);
        IHXTPropertyBag* audienceBag = factory->bags[0];
        EXPECT_EQ(Number(audienceBag, "avgBitrate"), c.avgBitrate);
        // The peak is twice the average, for example 992000 for 496000.
        EXPECT_EQ(Number(audienceBag, "maxBitrate"), 2 * c.avgBitrate);
        IHXTPropertyBag* v = factory->bags[1];
        EXPECT_EQ(Text(v, "pluginType"), "videoStream");
        EXPECT_EQ(Text(v, "pluginName"), "rn-videocodec-realvideo");
        EXPECT_EQ(Text(v, "codecName"), "rv10");
        EXPECT_EQ(Text(v, "encodingType"), c.encodingTypeText);
        EXPECT_EQ(Text(v, "encodingComplexity"), "high");
        EXPECT_EQ(Number(v, "quality"), c.videoQuality);
        double seconds = -1;
        EXPECT_GE(v->GetDouble("maxKeyFrameInterval", &seconds), 0);
        EXPECT_EQ(seconds, c.maxKeyFrameInterval);
        // Starts as true, so reading false shows that the property was really set.
        bool protection = true;
        EXPECT_GE(v->GetBool("enableLossProtection", &protection), 0);
        EXPECT_FALSE(protection);
        if (c.audio) {
            IHXTPropertyBag* a = factory->bags[2];
            EXPECT_EQ(Text(a, "pluginType"), "audioStream");
            EXPECT_EQ(Text(a, "pluginName"), "rn-audiocodec-realaudio");
            EXPECT_EQ(Text(a, "codecName"), "dnet");
            EXPECT_EQ(Number(a, "codecFlavor"), c.flavor);
            IUnknown* context = nullptr;
            ASSERT_GE(a->GetUnknown("streamContext", &context), 0);
            IHXTPropertyBag* contextBag = nullptr;
            // The context comes out as a plain IUnknown and has to be asked for its bag interface.
            // Both calls hand out a reference, so both pointers are released below.
            ASSERT_GE(context->QueryInterface(IHXTPropertyBag::kIID, reinterpret_cast<void**>(&contextBag)), 0);
            EXPECT_EQ(Text(contextBag, "audioMode"), "music");
            EXPECT_EQ(Text(contextBag, "presentationType"), "audio-video");
            contextBag->Release();
            context->Release();
        }
        // Comes after the last look at factory->audience, which has no reference of its own.
        made->Release();
        factory->Release();
    }
}

} // namespace
} // namespace bnx
