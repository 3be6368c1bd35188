// The libav test engine behind the factory: what it offers, its samples against ffprobe's
// counts, its seek and its injected read failure.
#include "graphs/tests/LavEngine.h"

#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engine/model/StreamInfo.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>

using namespace bnx;
using namespace bnx::lavtest;
using zorvan::test::Run;

namespace {

// Six seconds of 25 fps test picture and a 44.1 kHz tone, as the ffmpeg CLI makes them.
std::filesystem::path Source(std::string* error)
{
    const auto dir = zorvan::test::SharedFixtures("lav-engine-src-1", [](const std::filesystem::path& out) {
        const auto r = Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=d=6:size=320x240:rate=25", "-f",
                            "lavfi", "-i", "sine=d=6", "-c:v", "mpeg4", "-c:a", "libmp3lame", (out / "src.avi").string()});
        return r.exitCode == 0 ? std::string() : r.err;
    }, error);
    return dir.empty() ? dir : dir / "src.avi";
}

int64_t ProbeVideoFrames(const std::filesystem::path& file)
{
    const auto r = Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                        "stream=nb_read_frames", "-of", "csv=p=0", file.string()});
    return r.exitCode == 0 ? std::stoll(r.out) : -1;
}

struct Opened {
    std::unique_ptr<CEngineFactory> factory;
    CSrcFile file;
    CAVReader* reader = nullptr;
    CAVEngine* engine = nullptr;
    ~Opened()
    {
        if (reader)
            engine->DestroyReader(reader);
    }
};

class LavEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        m_src = Source(&error);
        if (m_src.empty())
            GTEST_SKIP() << "ffmpeg could not make the source: " << error;
    }

    // The file probed by a factory holding only the test engine, and a reader of it.
    void Open(Opened& o, int64_t failAfter = -1)
    {
        o.factory = std::make_unique<CEngineFactory>(std::vector<EngineMaker>{LavEngineMaker({".avi"})});
        o.engine = o.factory->FindEngine(ENGINE_ID_LAVTEST);
        ASSERT_NE(o.engine, nullptr);
        static_cast<CLavEngine*>(o.engine)->FailReadsAfter(failAfter, RC_FAIL);
        ASSERT_EQ(o.factory->ProbeFile(m_src.string(), &o.file), 0);
        ASSERT_EQ(o.engine->CreateReader(&o.file, nullptr, o.reader, CAVEngine::FLAG_FORCONVERSION), 0);
        ASSERT_EQ(o.reader->BeginReading(), 0);
    }

    zorvan::test::TempRoot m_root;
    std::filesystem::path m_src;
};

TEST_F(LavEngineTest, ProbeDescribesTheStreamsAndClaimsOnlyItsExtensions)
{
    Opened o;
    ASSERT_NO_FATAL_FAILURE(Open(o));
    ASSERT_NE(o.file.m_pSrcFormat, nullptr);
    EXPECT_EQ(o.file.m_pSrcFormat->GetEngineID(), ENGINE_ID_LAVTEST);
    EXPECT_NEAR(static_cast<double>(o.file.GetDurationUs()), 6e6, 1e5);
    const CSrcStream* video = o.file.FindStream(STREAM_TYPE_VIDEO);
    const CSrcStream* audio = o.file.FindStream(STREAM_TYPE_AUDIO);
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(video->GetVideoInfo()->m_iWidth, 320);
    EXPECT_EQ(video->GetVideoInfo()->m_iHeight, 240);
    EXPECT_EQ(video->GetVideoInfo()->m_iRate * 1.0 / video->GetVideoInfo()->m_iScale, 25.0);
    EXPECT_EQ(audio->GetAudioInfo()->iSampleRate, 44100);
    EXPECT_EQ(audio->GetAudioInfo()->GetBlockAlign(), 2 * audio->GetAudioInfo()->nChannels);

    // The same file under another name is not the engine's.
    zorvan::test::TempDir dir;
    std::filesystem::copy_file(m_src, dir / "src.mkv");
    CSrcFile other;
    EXPECT_NE(o.factory->ProbeFile((dir / "src.mkv").string(), &other), 0);
    EXPECT_EQ(other.m_pSrcFormat, nullptr);
}

// Every picture ffprobe counts comes out once, in time order with the audio, and the audio
// covers the file.
TEST_F(LavEngineTest, ReadsEveryPictureAndTheWholeToneInTimeOrder)
{
    const int64_t frames = ProbeVideoFrames(m_src);
    ASSERT_GT(frames, 0);
    Opened o;
    ASSERT_NO_FATAL_FAILURE(Open(o));
    std::map<int32_t, int64_t> count, bytes, lastStop;
    int64_t lastPts = -1;
    const int64_t audioFrameUs = 1152 * 1000000LL / 44100;
    for (;;) {
        CAVInputStream* stream = nullptr;
        MediaSample sample;
        const int32_t r = o.reader->ReadNextSample(stream, nullptr, &sample);
        if (r == RC_END_OF_FILE)
            break;
        ASSERT_EQ(r, 0);
        ASSERT_NE(stream, nullptr);
        ASSERT_NE(sample.data[0], nullptr);
        EXPECT_EQ(sample.iStreamType, stream->GetStreamType());
        // Served by the earliest next sample: never more than one audio frame out of order.
        EXPECT_GE(sample.llPts, lastPts - audioFrameUs);
        lastPts = std::max(lastPts, sample.llPts);
        EXPECT_GT(sample.llStop, sample.llPts);
        EXPECT_EQ(stream->m_llNextSampleTime, sample.llStop);
        if (sample.iStreamType == STREAM_TYPE_VIDEO) {
            EXPECT_EQ(sample.iByteCount, 320 * 240 * 3 / 2);
        }
        ++count[sample.iStreamType];
        bytes[sample.iStreamType] += sample.iByteCount;
        lastStop[sample.iStreamType] = sample.llStop;
        o.reader->ReleaseSample(stream);
    }
    EXPECT_EQ(count[STREAM_TYPE_VIDEO], frames);
    const CBasicAudioInfo* audio = o.file.FindStream(STREAM_TYPE_AUDIO)->GetAudioInfo();
    const double seconds = static_cast<double>(bytes[STREAM_TYPE_AUDIO]) / (audio->GetBlockAlign() * 44100.0);
    EXPECT_NEAR(seconds, 6.0, 0.1);
    EXPECT_NEAR(static_cast<double>(lastStop[STREAM_TYPE_VIDEO]), 6e6, 1e5);
}

TEST_F(LavEngineTest, SeekStartsEachStreamAtThePosition)
{
    Opened o;
    ASSERT_NO_FATAL_FAILURE(Open(o));
    // Read a little first, so the seek must throw away decoded samples.
    for (int i = 0; i < 10; ++i) {
        CAVInputStream* stream = nullptr;
        MediaSample sample;
        ASSERT_EQ(o.reader->ReadNextSample(stream, nullptr, &sample), 0);
        o.reader->ReleaseSample(stream);
    }
    ASSERT_EQ(o.reader->Seek(5000000), 0);
    std::map<int32_t, int64_t> first;
    while (first.size() < 2) {
        CAVInputStream* stream = nullptr;
        MediaSample sample;
        ASSERT_EQ(o.reader->ReadNextSample(stream, nullptr, &sample), 0);
        first.emplace(sample.iStreamType, sample.llPts);
        o.reader->ReleaseSample(stream);
    }
    EXPECT_EQ(first[STREAM_TYPE_VIDEO], 5000000);
    EXPECT_NEAR(static_cast<double>(first[STREAM_TYPE_AUDIO]), 5e6, 1e6 / 44100 + 1);
}

// Per stream into buffers of the caller, as a hosting filter reads: a picture plane by plane,
// audio clipped to the buffer with the rest coming next, both streams' times continuous.
TEST_F(LavEngineTest, StreamReadsFillTheCallersBuffers)
{
    Opened o;
    ASSERT_NO_FATAL_FAILURE(Open(o));
    CAVInputStream* video = nullptr;
    CAVInputStream* audio = nullptr;
    for (CAVInputStream* s : o.reader->GetStreams())
        (s->GetStreamType() == STREAM_TYPE_VIDEO ? video : audio) = s;
    ASSERT_TRUE(video && audio);

    std::vector<uint8_t> y(336 * 240), u(168 * 120), v(168 * 120);
    // The AVI the CLI writes has no picture at 40 ms (an empty packet): times are whole frames
    // and only ever grow.
    int64_t expected = -1;
    for (int i = 0; i < 30; ++i) {
        MediaSample sample;
        sample.data[0] = y.data();
        sample.data[1] = u.data();
        sample.data[2] = v.data();
        sample.linesize[0] = 336;
        sample.linesize[1] = sample.linesize[2] = 168;
        ASSERT_EQ(o.reader->ReadStreamSample(video, &sample), 0);
        EXPECT_EQ(sample.data[0], y.data());
        EXPECT_GT(sample.llPts, expected);
        EXPECT_EQ(sample.llPts % 40000, 0);
        EXPECT_EQ(sample.llStop, sample.llPts + 40000);
        expected = sample.llPts;
    }

    std::vector<uint8_t> buffer(1000);   // less than one decoded frame, and not whole samples
    expected = 0;
    int64_t bytes = 0;
    const uint16_t align = o.file.FindStream(STREAM_TYPE_AUDIO)->GetAudioInfo()->GetBlockAlign();
    for (int i = 0; i < 20; ++i) {
        MediaSample sample;
        sample.data[0] = buffer.data();
        sample.iByteCount = static_cast<int32_t>(buffer.size());
        ASSERT_EQ(o.reader->ReadStreamSample(audio, &sample), 0);
        EXPECT_LE(sample.iByteCount, 1000);
        EXPECT_EQ(sample.iByteCount % align, 0);
        EXPECT_NEAR(static_cast<double>(sample.llPts), static_cast<double>(expected), 1.0);
        expected = sample.llStop;
        bytes += sample.iByteCount;
    }
    EXPECT_NEAR(static_cast<double>(expected), bytes / align * 1e6 / 44100, 2.0);
}

TEST_F(LavEngineTest, InjectedFailureAnswersFromItsTimeOn)
{
    Opened o;
    ASSERT_NO_FATAL_FAILURE(Open(o, 3000000));
    int64_t last = 0;
    int32_t r = 0;
    for (;;) {
        CAVInputStream* stream = nullptr;
        MediaSample sample;
        r = o.reader->ReadNextSample(stream, nullptr, &sample);
        if (r != 0)
            break;
        last = sample.llPts;
        o.reader->ReleaseSample(stream);
    }
    EXPECT_EQ(r, RC_FAIL);
    EXPECT_LT(last, 3000000);
    EXPECT_GT(last, 2800000);
}

} // namespace
