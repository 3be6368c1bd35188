#include "engines/realmedia/RealMediaAPI.h"
#include "engines/realmedia/RealMediaEngine.h"
#include "engines/realmedia/RealMediaReader.h"
#include "engines/realmedia/RealMediaTables.h"

#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engine/model/StreamInfo.h"
#include "platform/com/HResult.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace bnx {
namespace {

namespace fs = std::filesystem;
using zorvan::test::Run;

const fs::path kStandIn = REALMEDIA_STANDIN_DIR;

// ffmpeg-made RealMedia fixtures, made once for the whole suite.
class Fixtures {
public:
    static Fixtures& Get()
    {
        static Fixtures f;
        return f;
    }
    fs::path rv20ac3, rv10lpcj, videoOnly, audioOnly;

private:
    Fixtures()
    {
        auto make = [&](const std::string& name, std::vector<std::string> args) {
            const fs::path out = dir.path() / name;
            std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
            argv.insert(argv.end(), args.begin(), args.end());
            argv.insert(argv.end(), {"-f", "rm", out.string()});
            const auto r = Run(argv);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            return out;
        };
        rv20ac3 = make("rv20ac3.rm", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                                      "sine=frequency=440:sample_rate=48000", "-t", "2", "-c:v", "rv20", "-b:v", "500k",
                                      "-c:a", "ac3", "-ac", "2", "-ar", "48000"});
        rv10lpcj = make("rv10lpcj.rm", {"-f", "lavfi", "-i", "testsrc=size=176x144:rate=15", "-f", "lavfi", "-i",
                                        "sine=frequency=300:sample_rate=8000", "-t", "2", "-c:v", "rv10", "-c:a",
                                        "real_144", "-ar", "8000", "-ac", "1"});
        videoOnly = make("video.rm", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "1", "-c:v", "rv20"});
        audioOnly = make("audio.rm", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:a",
                                      "ac3", "-ac", "2"});
    }
    zorvan::test::TempDir dir;
};

// A RealMedia folder with both stand-ins and the client's installation key.
struct Install {
    Install()
    {
        fs::create_directories(folder / "common");
        fs::create_directories(folder / "tools");
        fs::copy_file(kStandIn / "common" / "pnen3260.so", folder / "common" / "pnen3260.so");
        fs::copy_file(kStandIn / "tools" / "encsession.so", folder / "tools" / "encsession.so");
        EXPECT_TRUE(RegisterRealMediaClient(folder));
    }
    zorvan::test::TempRoot root;
    fs::path folder = root / "RealMedia";
};

TEST(RealMediaReader, ProbesVideoAndSoundAsTheFileHasThem)
{
    Fixtures& fx = Fixtures::Get();
    Install install;
    RealMediaEngine engine(install.folder);
    ASSERT_EQ(engine.Init(), RC_OK);
    CSrcFile file;
    ASSERT_EQ(engine.ProbeFile(fx.rv20ac3.string(), &file), RC_OK);
    ASSERT_EQ(file.GetStreamCount(), 2);
    const CBasicAudioInfo* audio = file.GetStream(0)->GetAudioInfo();
    const CBasicVideoInfo* video = file.GetStream(1)->GetVideoInfo();
    ASSERT_NE(audio, nullptr);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->m_iWidth, 320);
    EXPECT_EQ(video->m_iHeight, 240);
    EXPECT_EQ(video->m_iRate, 25);
    EXPECT_EQ(video->m_PixelFormat, PixelFormat::BGR24);
    EXPECT_EQ(audio->iSampleRate, 48000);
    EXPECT_EQ(audio->nChannels, 2);
    EXPECT_NEAR(file.GetDurationUs(), 2016000, 20160);
    ASSERT_NE(file.m_pSrcFormat, nullptr);
    EXPECT_EQ(file.m_pSrcFormat->GetFormatID(), FORMAT_ID_REALMEDIA);
}

// Everything the reader gives, read as the generic source reads: the stream that lags most
// first, into buffers of the source's sizes (half a second of sound).
struct ReadOut {
    std::vector<std::string> frames;       // bytes of each picture
    std::vector<int64_t> frameTimes;
    std::string pcm;
    int32_t end = 0;                       // the result that ended reading
};

ReadOut ReadAll(RealMediaReader& reader, int64_t stopUs = INT64_MAX)
{
    ReadOut out;
    std::vector<uint8_t> video, audio;
    for (CAVInputStream* s : reader.GetStreams()) {
        if (s->GetStreamType() == STREAM_TYPE_VIDEO) {
            const CBasicVideoInfo* v = s->m_pSrcStream->GetVideoInfo();
            video.resize(static_cast<size_t>((v->m_iWidth * 3 + 3) / 4 * 4) * v->m_iHeight);
        } else {
            const CBasicAudioInfo* a = s->m_pSrcStream->GetAudioInfo();
            audio.resize(static_cast<size_t>(a->GetBlockAlign()) * a->iSampleRate / 2);
        }
    }
    std::vector<bool> ended(reader.GetStreams().size());
    for (;;) {
        CAVInputStream* serve = nullptr;
        size_t index = 0;
        for (size_t i = 0; i < reader.GetStreams().size(); ++i) {
            CAVInputStream* s = reader.GetStreams()[i];
            if (!ended[i] && s->m_llNextSampleTime < stopUs && (!serve || s->m_llNextSampleTime < serve->m_llNextSampleTime)) {
                serve = s;
                index = i;
            }
        }
        if (!serve)
            return out;
        MediaSample sample;
        const bool isVideo = serve->GetStreamType() == STREAM_TYPE_VIDEO;
        sample.data[0] = isVideo ? video.data() : audio.data();
        sample.iByteCount = static_cast<int32_t>(isVideo ? video.size() : audio.size());
        const int32_t r = reader.ReadStreamSample(serve, &sample);
        if (r < 0) {
            out.end = r;
            ended[index] = true;
            if (r != RC_END_OF_FILE)
                return out;
            continue;
        }
        if (isVideo) {
            out.frames.emplace_back(reinterpret_cast<const char*>(video.data()), static_cast<size_t>(sample.iByteCount));
            out.frameTimes.push_back(sample.llPts);
        } else {
            out.pcm.append(reinterpret_cast<const char*>(audio.data()), static_cast<size_t>(sample.iByteCount));
        }
    }
}

// ffmpeg's own decode of the file: BGR24 pictures with rows bottom to top, and 16-bit PCM.
std::vector<std::string> FfmpegFrames(const fs::path& file, int width, int height)
{
    const auto r = Run({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v", "-f", "rawvideo", "-pix_fmt", "bgr24", "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const size_t row = static_cast<size_t>(width) * 3;
    const size_t size = row * height;
    std::vector<std::string> frames;
    for (size_t at = 0; at + size <= r.out.size(); at += size) {
        std::string flipped(size, '\0');
        for (int y = 0; y < height; ++y)
            flipped.replace(static_cast<size_t>(height - 1 - y) * row, row, r.out, at + static_cast<size_t>(y) * row, row);
        frames.push_back(std::move(flipped));
    }
    return frames;
}

std::string FfmpegPcm(const fs::path& file)
{
    const auto r = Run({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:a", "-f", "s16le", "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// The largest difference of two 16-bit PCM texts over their common length.
int MaxPcmDifference(const std::string& a, const std::string& b)
{
    int worst = 0;
    for (size_t i = 0; i + 1 < std::min(a.size(), b.size()); i += 2) {
        const int x = static_cast<int16_t>(static_cast<uint8_t>(a[i]) | static_cast<uint8_t>(a[i + 1]) << 8);
        const int y = static_cast<int16_t>(static_cast<uint8_t>(b[i]) | static_cast<uint8_t>(b[i + 1]) << 8);
        worst = std::max(worst, std::abs(x - y));
    }
    return worst;
}

struct Opened {
    explicit Opened(const fs::path& file) : engine(install.folder)
    {
        EXPECT_EQ(engine.Init(), RC_OK);
        CSrcFile src;
        src.m_szSrcFile = file.string();
        CAVReader* made = nullptr;
        result = engine.CreateReader(&src, nullptr, made, 0);
        reader = static_cast<RealMediaReader*>(made);
    }
    ~Opened()
    {
        if (reader) {
            reader->EndReading();
            engine.DestroyReader(reader);
        }
    }
    Install install;
    RealMediaEngine engine;
    RealMediaReader* reader = nullptr;
    int32_t result = 0;
};

TEST(RealMediaReader, PicturesAndSoundEqualFfmpegsDecode)
{
    Fixtures& fx = Fixtures::Get();
    struct Case {
        fs::path file;
        int width, height;
    };
    for (const Case& c : {Case{fx.rv20ac3, 320, 240}, Case{fx.rv10lpcj, 176, 144}}) {
        SCOPED_TRACE(c.file.filename().string());
        Opened o(c.file);
        ASSERT_EQ(o.result, RC_OK);
        ASSERT_EQ(o.reader->BeginReading(), RC_OK);
        const ReadOut out = ReadAll(*o.reader);
        EXPECT_EQ(out.end, RC_END_OF_FILE);

        const std::vector<std::string> expected = FfmpegFrames(c.file, c.width, c.height);
        ASSERT_FALSE(expected.empty());
        // The last picture may be given once more, to last to the presentation's end.
        ASSERT_GE(out.frames.size(), expected.size());
        ASSERT_LE(out.frames.size(), expected.size() + 1);
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_TRUE(out.frames[i] == expected[i]) << "picture " << i;

        const std::string pcm = FfmpegPcm(c.file);
        EXPECT_LE(MaxPcmDifference(out.pcm, pcm), 1);
        EXPECT_NEAR(static_cast<double>(out.pcm.size()), static_cast<double>(pcm.size()), pcm.size() * 0.01);
    }
}

// ffprobe's word on a stream: its codec tag, size, rate and duration.
std::map<std::string, std::string> Probe(const fs::path& file, const std::string& stream)
{
    const auto r = Run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                        "stream=codec_tag_string,width,height,r_frame_rate,sample_rate,channels:format=duration", "-of",
                        "default=noprint_wrappers=1", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, std::string> facts;
    size_t at = 0;
    while (at < r.out.size()) {
        const size_t end = r.out.find('\n', at);
        const std::string line = r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            facts[line.substr(0, eq)] = line.substr(eq + 1);
        at = end == std::string::npos ? r.out.size() : end + 1;
    }
    return facts;
}

TEST(RealMediaReader, ProbeFactsEqualFfprobes)
{
    Fixtures& fx = Fixtures::Get();
    Install install;
    RealMediaEngine engine(install.folder);
    ASSERT_EQ(engine.Init(), RC_OK);
    for (const fs::path& file : {fx.rv20ac3, fx.rv10lpcj}) {
        SCOPED_TRACE(file.filename().string());
        CSrcFile src;
        ASSERT_EQ(engine.ProbeFile(file.string(), &src), RC_OK);
        ASSERT_EQ(src.GetStreamCount(), 2);
        const auto v = Probe(file, "v");
        const auto a = Probe(file, "a");
        const CBasicVideoInfo* video = src.GetStream(1)->GetVideoInfo();
        const CBasicAudioInfo* audio = src.GetStream(0)->GetAudioInfo();
        ASSERT_TRUE(video && audio);
        EXPECT_EQ(std::to_string(video->m_iWidth), v.at("width"));
        EXPECT_EQ(std::to_string(video->m_iHeight), v.at("height"));
        EXPECT_EQ(std::to_string(video->m_iRate) + "/" + std::to_string(video->m_iScale), v.at("r_frame_rate"));
        EXPECT_EQ(std::to_string(audio->iSampleRate), a.at("sample_rate"));
        EXPECT_EQ(std::to_string(audio->nChannels), a.at("channels"));
        EXPECT_NEAR(src.GetDurationUs() / 1e6, std::stod(v.at("duration")), std::stod(v.at("duration")) * 0.01);

        // The codecs found in the file, under their tags.
        CAVFormat* input = engine.FindInputFormat(FORMAT_ID_REALMEDIA);
        ASSERT_NE(input, nullptr);
        std::string name;
        CVideoCodec* vc = input->FindVideoCodec(video->m_iCodecID);
        CAudioCodec* ac = input->FindAudioCodec(audio->m_iCodecID);
        ASSERT_TRUE(vc && ac);
        vc->GetIntCodecName(name);
        EXPECT_EQ(name, v.at("codec_tag_string"));
        ac->GetIntCodecName(name);
        EXPECT_EQ(name, a.at("codec_tag_string"));
    }
    // One codec description per id, whatever the number of files opened.
    CSrcFile again;
    ASSERT_EQ(engine.ProbeFile(fx.rv20ac3.string(), &again), RC_OK);
    EXPECT_EQ(engine.FindInputFormat(FORMAT_ID_REALMEDIA)->GetVideoCodecs().size(), 2u);
    EXPECT_EQ(engine.FindInputFormat(FORMAT_ID_REALMEDIA)->GetAudioCodecs().size(), 2u);
}

TEST(RealMediaReader, FilesItCannotReadFailAtOpenOrEndTheReading)
{
    Fixtures& fx = Fixtures::Get();
    zorvan::test::TempDir dir;
    const std::string whole = zorvan::test::ReadFile(fx.rv20ac3);
    const fs::path cutHeader = dir / "cut-header.rm";
    zorvan::test::WriteFile(cutHeader, whole.substr(0, 60));
    const fs::path notRm = dir / "not.rm";
    zorvan::test::WriteFile(notRm, zorvan::test::PatternBytes(4000, 7));
    const fs::path cutPackets = dir / "cut-packets.rm";
    zorvan::test::WriteFile(cutPackets, whole.substr(0, whole.size() / 2));

    {
        // Sound only: the presentation opens without its video format.
        Install install;
        RealMediaEngine engine(install.folder);
        ASSERT_EQ(engine.Init(), RC_OK);
        RealMediaReader reader(&engine);
        EXPECT_EQ(reader.Open(fx.audioOnly.string()), RC_NO_VIDEO_FORMAT);
        for (const fs::path& bad : {cutHeader, notRm, dir / "missing.rm"})
            EXPECT_EQ(reader.Open(bad.string()), RC_NOT_SUPPORTED) << bad;
        // A path longer than the reader keeps is refused before anything opens.
        EXPECT_LT(reader.Open("/" + std::string(300, 'x') + ".rm"), 0);
        EXPECT_EQ(reader.GetStreamCount(), 0);

        // Through the engine every one of them is E_FAIL.
        CSrcFile src;
        EXPECT_EQ(engine.ProbeFile(fx.audioOnly.string(), &src), platform::com::E_FAIL);
        EXPECT_EQ(engine.ProbeFile(cutHeader.string(), &src), platform::com::E_FAIL);
    }

    // Packets past the end: the reading stops with the end of the file, in time.
    Opened o(cutPackets);
    ASSERT_EQ(o.result, RC_OK);
    ASSERT_EQ(o.reader->BeginReading(), RC_OK);
    const ReadOut out = ReadAll(*o.reader);
    EXPECT_EQ(out.end, RC_END_OF_FILE);
    EXPECT_GT(out.frames.size(), 5u);
}

TEST(RealMediaReader, OneReaderReadsAtATimeAndVideoOnlyFilesHaveOneStream)
{
    Fixtures& fx = Fixtures::Get();
    Opened first(fx.videoOnly);
    ASSERT_EQ(first.result, RC_OK);
    ASSERT_EQ(first.reader->GetStreamCount(), 1);
    EXPECT_EQ(first.reader->GetStream(0)->GetStreamType(), STREAM_TYPE_VIDEO);
    CAVFormat* input = first.engine.FindInputFormat(FORMAT_ID_REALMEDIA);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->GetVideoCodecs().size(), 1u);
    EXPECT_TRUE(input->GetAudioCodecs().empty());

    ASSERT_EQ(first.reader->BeginReading(), RC_OK);
    EXPECT_EQ(RealMediaReader::ActiveReader(), first.reader);
    {
        RealMediaReader second(&first.engine);
        EXPECT_EQ(second.Open(fx.rv20ac3.string()), RC_NOT_AVAILABLE);
        EXPECT_EQ(first.reader->BeginReading(), RC_NOT_AVAILABLE);
    }
    const ReadOut out = ReadAll(*first.reader);
    EXPECT_EQ(out.end, RC_END_OF_FILE);
    EXPECT_EQ(out.frames.size(), 10u);
    // Frame times follow the frame rate, whatever times the client reported.
    for (size_t i = 0; i < out.frameTimes.size(); ++i)
        EXPECT_EQ(out.frameTimes[i], static_cast<int64_t>(i) * 100000);
    first.reader->EndReading();
    EXPECT_EQ(RealMediaReader::ActiveReader(), nullptr);

    // Once the first stopped, another may read.
    RealMediaReader second(&first.engine);
    EXPECT_EQ(second.Open(fx.rv20ac3.string()), RC_OK);
}

TEST(RealMediaReader, SeeksLandOnThePictureAndTheSampleOfTheTarget)
{
    Fixtures& fx = Fixtures::Get();
    Opened o(fx.rv20ac3);
    ASSERT_EQ(o.result, RC_OK);
    ASSERT_EQ(o.reader->BeginReading(), RC_OK);
    const std::vector<std::string> frames = FfmpegFrames(fx.rv20ac3, 320, 240);
    const std::string pcm = FfmpegPcm(fx.rv20ac3);
    // Forward past what was decoded (decoding starts again before the target), back to the
    // start (served from what was kept), and to a position between two sound blocks.
    for (int64_t at : {int64_t{1200000}, int64_t{0}, int64_t{1613000}, int64_t{400000}}) {
        SCOPED_TRACE(at);
        ASSERT_EQ(o.reader->Seek(at), RC_OK);
        const ReadOut out = ReadAll(*o.reader, at + 200000);
        ASSERT_FALSE(out.frames.empty());
        const size_t first = static_cast<size_t>(at / 40000);
        EXPECT_EQ(out.frameTimes[0], static_cast<int64_t>(first) * 40000);
        for (size_t i = 0; i < out.frames.size() && first + i < frames.size(); ++i)
            EXPECT_TRUE(out.frames[i] == frames[first + i]) << "picture " << first + i;
        // Sound from the 10 ms step at or before the target, sample for sample. The AC-3
        // decoder dithers quiet coefficients with a random sequence that runs on from where
        // its decoding started, so after a seek single samples may differ by a few units; a
        // sound shifted by even one sample frame differs by thousands.
        const size_t offset = static_cast<size_t>(at / 10000 * 480 * 4);
        ASSERT_GT(out.pcm.size(), 0u);
        EXPECT_LE(MaxPcmDifference(out.pcm, pcm.substr(offset)), 8);
    }
}

// lpcJ packets all carry the time 0, so after a seek past what was decoded nothing in the file
// says where the sound stands: the sound after such a seek must still be the target's.
TEST(RealMediaReader, FarSeeksInSoundWithoutTimesLandOnTheTarget)
{
    Fixtures& fx = Fixtures::Get();
    Opened o(fx.rv10lpcj);
    ASSERT_EQ(o.result, RC_OK);
    ASSERT_EQ(o.reader->BeginReading(), RC_OK);
    const std::vector<std::string> frames = FfmpegFrames(fx.rv10lpcj, 176, 144);
    const std::string pcm = FfmpegPcm(fx.rv10lpcj);
    // 15 fps pictures, 8 kHz mono sound.
    for (int64_t at : {int64_t{1400000}, int64_t{600000}, int64_t{1800000}}) {
        SCOPED_TRACE(at);
        ASSERT_EQ(o.reader->Seek(at), RC_OK);
        const ReadOut out = ReadAll(*o.reader, at + 150000);
        ASSERT_FALSE(out.frames.empty()) << "ended with " << out.end << ", " << out.pcm.size() << " bytes of sound";
        const size_t first = static_cast<size_t>((at * 15 + 999999) / 1000000);
        EXPECT_NEAR(static_cast<double>(out.frameTimes[0]), static_cast<double>(first) * 1e6 / 15, 1.0);
        if (first < frames.size()) {
            EXPECT_TRUE(out.frames[0] == frames[first]) << "picture " << first;
        }
        const size_t offset = static_cast<size_t>(at / 10000 * 80 * 2);
        ASSERT_GT(out.pcm.size(), 0u);
        EXPECT_LE(MaxPcmDifference(out.pcm, pcm.substr(offset)), 1);
    }
}

// The scripted client holds back what RM_CLIENT_SCRIPT names. The wait for the open and began
// events is shortened: the client sends both while it executes the command the control waited
// for already, so a slow machine cannot make them late.
struct ScriptedClient {
    explicit ScriptedClient(const char* script)
    {
        fs::remove(install.folder / "common" / "pnen3260.so");
        fs::copy_file(REALMEDIA_SCRIPTED_CLIENT, install.folder / "common" / "pnen3260.so");
        setenv("RM_CLIENT_SCRIPT", script, 1);
        RealMediaWaitLimits::openMs = 400;
    }
    ~ScriptedClient()
    {
        unsetenv("RM_CLIENT_SCRIPT");
        RealMediaWaitLimits::openMs = kOpenWaitMs;
        RealMediaWaitLimits::commandMs = kCommandWaitMs;
    }
    Install install;
};

TEST(RealMediaReader, WaitsForTheClientAreLimited)
{
    Fixtures& fx = Fixtures::Get();
    using Clock = std::chrono::steady_clock;
    // No presentation-opened event, or no statistics after play: the open fails with -6 in
    // about the time of the limit, and the control is reset.
    for (const char* script : {"silent-open", "silent-begin"}) {
        SCOPED_TRACE(script);
        ScriptedClient client(script);
        RealMediaEngine engine(client.install.folder);
        ASSERT_EQ(engine.Init(), RC_OK);
        RealMediaReader reader(&engine);
        const auto start = Clock::now();
        EXPECT_EQ(reader.Open(fx.rv20ac3.string()), RC_NOT_SUPPORTED);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(reader.GetStreamCount(), 0);
    }
    // A seek the client does not finish in time: the read fails (-1) instead of waiting, and
    // the control stays unusable (-1 at once) until the next open.
    ScriptedClient client("slow-seek");
    RealMediaEngine engine(client.install.folder);
    ASSERT_EQ(engine.Init(), RC_OK);
    RealMediaReader reader(&engine);
    ASSERT_EQ(reader.Open(fx.rv20ac3.string()), RC_OK);
    ASSERT_EQ(reader.BeginReading(), RC_OK);
    // Shortened only now: the seek (and the play sent while it runs) cannot be answered in time.
    RealMediaWaitLimits::commandMs = 500;
    std::vector<uint8_t> picture(320 * 240 * 3);
    MediaSample sample;
    sample.data[0] = picture.data();
    sample.iByteCount = static_cast<int32_t>(picture.size());
    auto start = Clock::now();
    EXPECT_EQ(reader.ReadStreamSample(&reader.VideoStream(), &sample), RC_FAIL);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    start = Clock::now();
    EXPECT_EQ(reader.ReadStreamSample(&reader.VideoStream(), &sample), RC_FAIL);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    reader.EndReading();
}

TEST(RealMediaReader, StreamTimesNeverDivideByZeroAndAudioSeeksKeepTheChannels)
{
    RealMediaStreamVideoIn video;
    video.SetCodecInfo(0x30325652, "RV20", 0.0);
    // No rate: frames last the unset-rate duration.
    EXPECT_EQ(video.FrameTime(3), 3 * UNSET_FRAME_DURATION / 10);
    EXPECT_TRUE(video.Seek(1000000));
    EXPECT_EQ(video.m_llCurSampleTime, 1 * UNSET_FRAME_DURATION / 10);
    video.SetCodecInfo(0x30325652, "RV20", 25.0);
    EXPECT_EQ(video.FrameTime(3), 120000);

    RealMediaStreamAudioIn audio;
    rma::RMAAudioFormat format;
    format.uChannels = 2;
    format.uBitsPerSample = 16;
    format.ulSamplesPerSec = 44100;
    format.uMaxBlockSize = 1764;
    audio.SetFormat(format);
    for (int64_t at : {int64_t{12345}, int64_t{999999}, int64_t{1234567}, int64_t{7}}) {
        ASSERT_TRUE(audio.Seek(at));
        // A whole sample frame on the 10 ms grid at or before the target.
        EXPECT_LE(audio.m_llCurSampleTime, at);
        EXPECT_GT(audio.m_llCurSampleTime, at - 10000);
        EXPECT_EQ(audio.m_llCurSampleTime % 10000, 0);
    }
    format.ulSamplesPerSec = 22051;   // not a whole number of samples per 10 ms
    audio.SetFormat(format);
    ASSERT_TRUE(audio.Seek(1000001));
    EXPECT_LE(audio.m_llCurSampleTime, 1000001);
}

// graphprobe, given a RealMedia file that no installed filter reads, takes it through the engine
// factory as the player does: the RealMedia engine beside the program reads it, and every
// stream plays to the end.
TEST(RealMediaReader, GraphprobePlaysAFileThroughTheEngineBesideTheProgram)
{
    const fs::path probe = zorvan::test::BinaryDir() / "bin" / "graphprobe";
    if (!fs::exists(probe) || !fs::exists(probe.parent_path() / "RealMedia" / "common" / "pnen3260.so"))
        GTEST_SKIP() << "graphprobe or the RealMedia client is not built";
    Fixtures& fx = Fixtures::Get();
    zorvan::test::TempRoot root;   // a registry in which the client is not yet installed
    const auto run = zorvan::test::Run({probe.string(), "--timeout", "120", fx.rv20ac3.string()}, 180);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("probe: engine 8 format 30, 2 streams"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("filter \"BNX Source Filter\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("end: EC_COMPLETE"), std::string::npos) << run.out;
    // Every picture, and the last one shown to the end of the sound.
    const auto count = zorvan::test::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
                            "stream=nb_read_frames", "-of", "csv=p=0", fx.rv20ac3.string()});
    const int frames = std::atoi(count.out.c_str());
    ASSERT_GT(frames, 0) << count.err;
    const auto at = run.out.find("video frames: ");
    ASSERT_NE(at, std::string::npos) << run.out;
    EXPECT_NEAR(std::atoi(run.out.c_str() + at + 14), frames, 1) << run.out;
}

} // namespace
} // namespace bnx
