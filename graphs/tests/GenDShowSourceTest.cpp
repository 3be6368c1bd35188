// The generic source filter hosting the libav test engine's reader in a graph: what each pin
// delivers against ffprobe's counts, a seek, a read failure and the refused rate.
#include "graphs/GenDShowSource.h"
#include "graphs/tests/LavGraphFixture.h"

#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engine/model/StreamInfo.h"
#include "graphs/BnxMediaTypes.h"
#include "graphs/tests/LogCapture.h"
#include "platform/dshow/DShow.h"
#include "platform/dshow/ffmpeg/tests/MediaFixtures.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>

using namespace bnx;
using namespace bnx::lavtest;
using namespace platform::dshow;
using platform::com::ComPtr;
using zorvan::test::Run;

namespace {

const CLSID CLSID_SampleLog = platform::com::MakeGuid("5A0C3E7B-2D41-4F8E-9B6A-71C2E4D8F301");

// Keeps what reaches it: count, bytes, the first sample's times and flags, the segment, and
// how many end-of-streams came.
class CSampleLog final : public CBaseRenderer {
public:
    explicit CSampleLog(HRESULT* phr) : CBaseRenderer(CLSID_SampleLog, "Sample Log", nullptr, phr) {}
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    HRESULT EndOfStream() override
    {
        ++endOfStreams;
        return CBaseRenderer::EndOfStream();
    }
    HRESULT DoRenderSample(IMediaSample* sample) override
    {
        std::lock_guard lock(m_lock);
        REFERENCE_TIME t0 = 0, t1 = 0;
        sample->GetTime(&t0, &t1);
        if (count == 0) {
            firstStart = t0;
            firstDiscontinuity = sample->IsDiscontinuity() == S_OK;
        }
        lastStop = t1;
        ++count;
        bytes += sample->GetActualDataLength();
        m_changed.notify_all();
        return S_OK;
    }
    // Waits until a sample ending at `stop` or later came; false after a minute (a source that
    // stopped delivering).
    bool WaitForStop(REFERENCE_TIME stop)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::minutes(1), [&] { return lastStop >= stop; });
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    long long count = 0, bytes = 0;
    REFERENCE_TIME firstStart = -1, lastStop = -1;
    bool firstDiscontinuity = false;
    std::atomic<int> endOfStreams{0};
};

std::filesystem::path Source(std::string* error)
{
    const auto dir = zorvan::test::SharedFixtures("gen-source-src-1", [](const std::filesystem::path& out) {
        const auto r = Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=d=6:size=320x240:rate=25", "-f",
                            "lavfi", "-i", "sine=d=6", "-c:v", "mpeg4", "-c:a", "libmp3lame", (out / "src.avi").string()});
        return r.exitCode == 0 ? std::string() : r.err;
    }, error);
    return dir.empty() ? dir : dir / "src.avi";
}

// Presentation times (seconds) of the video frames ffprobe decodes.
std::vector<double> ProbeFrameTimes(const std::filesystem::path& file)
{
    const auto r = Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of",
                        "csv=p=0", file.string()});
    std::vector<double> times;
    std::istringstream in(r.out);
    double t;
    while (in >> t)
        times.push_back(t);
    return times;
}

class GenDShowSourceTest : public LavGraphFixture {
protected:
    // Decoding six seconds under the address sanitizer on a loaded machine can take most of
    // the helper's default half minute: the limit only catches a graph that never ends.
    static zorvan::test::media::PlayOptions Options()
    {
        zorvan::test::media::PlayOptions options;
        options.timeoutSeconds = 300;
        return options;
    }

    void SetUp() override
    {
        std::string error;
        m_src = Source(&error);
        if (m_src.empty())
            GTEST_SKIP() << "ffmpeg could not make the source: " << error;
        OpenSource(m_src);
    }

    // The clip graph: the source through the factory, each stream's pin into a sample log.
    void Build()
    {
        ASSERT_NO_FATAL_FAILURE(MakeGraph());
        IDSReader* face = nullptr;
        ASSERT_EQ(m_factory->CreateDShowReader(&m_file, m_graph.Get(), &face, &m_reader, CAVEngine::FLAG_FORCONVERSION), 0);
        ASSERT_NE(face, nullptr);
        ASSERT_NE(m_reader, nullptr);
        EXPECT_EQ(m_reader->m_bHosted.load(), 1);
        for (auto [type, log] : {std::pair{STREAM_TYPE_VIDEO, &m_video}, std::pair{STREAM_TYPE_AUDIO, &m_audio}}) {
            ComPtr<IPin> out;
            ASSERT_EQ(face->GetOutputPin(m_file.FindStream(type), &out), S_OK);
            HRESULT hr = S_OK;
            auto* sink = new CSampleLog(&hr);
            ComPtr<IBaseFilter> filter;
            sink->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter));
            m_filters.push_back(filter);
            *log = sink;
            ASSERT_EQ(m_graph->AddFilter(filter.Get(), type == STREAM_TYPE_VIDEO ? "video log" : "audio log"), S_OK);
            ASSERT_EQ(m_graph->ConnectDirect(out.Get(), sink->InputPin(), nullptr), S_OK);
        }
    }

    CSampleLog* m_video = nullptr;   // the two logs (m_filters holds them)
    CSampleLog* m_audio = nullptr;
};

TEST_F(GenDShowSourceTest, DeliversEveryFrameAndTheWholeTone)
{
    ASSERT_NO_FATAL_FAILURE(Build());
    zorvan::test::media::PlayResult result;
    zorvan::test::media::PlayGraph(m_graph.Get(), Options(), &result);
    ASSERT_EQ(result.endCode, EC_COMPLETE);
    EXPECT_NEAR(result.duration, 6.0, 0.1);
    EXPECT_EQ(m_video->count, static_cast<long long>(ProbeFrameTimes(m_src).size()));
    EXPECT_EQ(m_video->bytes, m_video->count * 320 * 240 * 3 / 2);
    EXPECT_NEAR(m_audio->bytes / (2.0 * 44100), 6.0, 0.1);
    EXPECT_EQ(m_video->firstStart, 0);
    EXPECT_TRUE(m_video->firstDiscontinuity);
    EXPECT_EQ(m_reader->m_bReadFailed.load(), 0);
}

// Samples before the position are dropped; the first one delivered starts at 0 of the new
// segment.
TEST_F(GenDShowSourceTest, SeekDeliversFromThePosition)
{
    ASSERT_NO_FATAL_FAILURE(Build());
    zorvan::test::media::PlayOptions options = Options();
    options.seekSeconds = 5;
    zorvan::test::media::PlayResult result;
    zorvan::test::media::PlayGraph(m_graph.Get(), options, &result);
    ASSERT_EQ(result.endCode, EC_COMPLETE);
    long long after = 0;
    for (double t : ProbeFrameTimes(m_src))
        after += t >= 5.0 - 1e-6;
    EXPECT_EQ(m_video->count, after);
    EXPECT_EQ(m_video->firstStart, 0);
    EXPECT_TRUE(m_video->firstDiscontinuity);
    EXPECT_NEAR(m_audio->bytes / (2.0 * 44100), 1.0, 0.05);
}

// A reader failing at 3 s: the pins deliver what they have, then the graph is told of the
// failure (a full disk by its own code), so a job fails rather than finishing short. No pin
// sends end-of-stream, before the graph stops or while it stops: what is downstream must not
// finish on the cut streams.
TEST_F(GenDShowSourceTest, ReadFailureDeliversTheQueuedSamplesThenAbortsWithoutEndOfStream)
{
    m_engine->FailReadsAfter(3000000, RC_DISK_FULL);
    ASSERT_NO_FATAL_FAILURE(Build());
    ComPtr<IMediaFilter> clock;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;
    ASSERT_EQ(m_graph.QueryInterface(&clock), S_OK);
    ASSERT_EQ(m_graph.QueryInterface(&control), S_OK);
    ASSERT_EQ(m_graph.QueryInterface(&events), S_OK);
    clock->SetSyncSource(nullptr);
    ASSERT_TRUE(platform::com::SUCCEEDED(control->Run()));
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    std::vector<std::pair<LONG, HRESULT>> ends;
    while (ends.empty() && events->GetEvent(&code, &p1, &p2, 300000) == S_OK) {
        if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT)
            ends.emplace_back(code, static_cast<HRESULT>(p1));
        events->FreeEventParams(code, p1, p2);
    }
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].first, EC_ERRORABORT);
    EXPECT_EQ(ends[0].second, static_cast<HRESULT>(0x80070070));
    EXPECT_EQ(m_reader->m_bReadFailed.load(), 1);
    // The pin that raised the error delivered all it had; the other delivers the rest of its
    // ring: every sample read before the failure at 3 s.
    EXPECT_TRUE(m_video->WaitForStop(30000000));
    EXPECT_TRUE(m_audio->WaitForStop(30000000));
    control->Stop();
    long long before = 0;
    for (double t : ProbeFrameTimes(m_src))
        before += t < 3.0 - 1e-6;
    EXPECT_EQ(m_video->count, before);
    EXPECT_EQ(m_video->lastStop, 30000000);
    EXPECT_LT(m_audio->lastStop, 30000000 + 5000000);
    EXPECT_EQ(m_video->endOfStreams.load(), 0);
    EXPECT_EQ(m_audio->endOfStreams.load(), 0);
    // Nothing else was told: one end event only.
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
        EXPECT_NE(code, EC_COMPLETE);
        EXPECT_NE(code, EC_ERRORABORT);
        events->FreeEventParams(code, p1, p2);
    }
}

TEST_F(GenDShowSourceTest, RateNotAboveZeroIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(Build());
    ComPtr<IMediaSeeking> seeking;
    m_graph.QueryInterface(&seeking);
    ASSERT_TRUE(seeking);
    EXPECT_TRUE(FAILED(seeking->SetRate(0.0)));
    double rate = 0;
    ASSERT_EQ(seeking->GetRate(&rate), S_OK);
    EXPECT_EQ(rate, 1.0);
}

// A reader with one timed-text stream whose buffers hold 16 bytes; its second sample says it
// is longer than that (a reader that reports the text's length, not what it copied).
class CTextReader final : public CAVReader {
public:
    CTextReader() : CAVReader(nullptr), m_Src(STREAM_TYPE_3GPPTEXT), m_Stream(&m_Src)
    {
        m_Src.m_iID = 7;
        m_Src.m_bSkip = 0;
        static_cast<CBasicTextInfo*>(m_Src.GetStreamInfo())->m_iSampleSize = 16;
        AddStream(&m_Stream);
    }
    int64_t GetDuration() const override { return 3000000; }
    int32_t ReadNextSample(CAVInputStream*&, MediaSample*, MediaSample*) override { return RC_FAIL; }
    int32_t ReadStreamSample(CAVInputStream* stream, MediaSample* sample) override
    {
        static const std::string texts[] = {"short", "a text much longer than the sample buffer", "end"};
        if (m_Next >= 3)
            return RC_END_OF_FILE;
        const std::string& text = texts[m_Next];
        const size_t capacity = static_cast<size_t>(sample->iByteCount);
        std::memcpy(sample->data[0], text.data(), std::min(capacity, text.size()));
        sample->iByteCount = static_cast<int32_t>(text.size());
        sample->llPts = m_Next * 1000000LL;
        sample->llDuration = 500000;
        sample->llStop = sample->llPts + 1000000;
        stream->m_llNextSampleTime = sample->llStop;
        ++m_Next;
        return RC_OK;
    }
    int32_t Seek(int64_t) override
    {
        m_Next = 0;
        return RC_OK;
    }
    void ReleaseSample(CAVInputStream*) override {}

    CSrcStream m_Src;
    CAVInputStream m_Stream;
    int m_Next = 0;
};

// The text stream's pin: "Output3GT" with the text type, each sample timed by its duration and
// clipped to the stream's buffer.
TEST(GenDShowSourceText, TextSamplesAreTimedAndClippedToTheirBuffer)
{
    zorvan::test::TempRoot root;
    CTextReader reader;
    ComPtr<IGraphBuilder> graph;
    ASSERT_TRUE(SUCCEEDED(platform::com::CoCreateInstance(CLSID_FilterGraph, nullptr, platform::com::CLSCTX_INPROC_SERVER,
                                                          IID_IGraphBuilder, reinterpret_cast<void**>(&graph))));
    IDSReader* face = nullptr;
    ComPtr<IBaseFilter> source;
    {
        LogCapture log;
        ASSERT_EQ(MakeGenericSourceFilter(&reader, graph.Get(), &face, &source), S_OK);
        const std::string text = log.Text();
        EXPECT_NE(text.find("  Duration: 00:00:03.0"), std::string::npos) << text;
        EXPECT_NE(text.find("  Stream #0.0: 3GP Text"), std::string::npos) << text;
    }
    ComPtr<IPin> out;
    ASSERT_EQ(face->GetOutputPin(&reader.m_Src, &out), S_OK);
    std::string id;
    out->QueryId(&id);
    EXPECT_EQ(id, "Output3GT");
    ComPtr<IEnumMediaTypes> types;
    ASSERT_EQ(out->EnumMediaTypes(&types), S_OK);
    AM_MEDIA_TYPE* first = nullptr;
    ASSERT_EQ(types->Next(1, &first, nullptr), S_OK);
    EXPECT_EQ(first->majortype, MEDIATYPE_BNX_3GTextInfo);
    DeleteMediaType(first);

    HRESULT hr = S_OK;
    auto* sink = new CSampleLog(&hr);
    ComPtr<IBaseFilter> sinkFilter;
    sink->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&sinkFilter));
    ASSERT_EQ(graph->AddFilter(sinkFilter.Get(), "text log"), S_OK);
    ASSERT_EQ(graph->ConnectDirect(out.Get(), sink->InputPin(), nullptr), S_OK);
    zorvan::test::media::PlayOptions options;
    options.timeoutSeconds = 300;
    zorvan::test::media::PlayResult result;
    zorvan::test::media::PlayGraph(graph.Get(), options, &result);
    ASSERT_EQ(result.endCode, EC_COMPLETE);
    EXPECT_EQ(sink->count, 3);
    EXPECT_EQ(sink->bytes, 5 + 16 + 3);
    EXPECT_EQ(sink->firstStart, 0);
    EXPECT_EQ(sink->lastStop, 20000000 + 5000000);
    graph = nullptr;
    sinkFilter = nullptr;
    source = nullptr;
}

// A reader with a stream of the file and one it made for the job from that stream and another
// (as a video with text over it is made): the job's stream carries the file stream's id, yet its
// pin is the made stream's; the file's stream keeps its own pin.
TEST(GenDShowSourceText, AJobsStreamGetsThePinOfTheStreamMadeForIt)
{
    zorvan::test::TempRoot root;
    class CTwoStreams final : public CAVReader {
    public:
        CTwoStreams() : CAVReader(nullptr), m_File(STREAM_TYPE_3GPPTEXT), m_Made(STREAM_TYPE_3GPPTEXT),
                        m_FileStream(&m_File), m_MadeStream(&m_Made)
        {
            for (CSrcStream* s : {&m_File, &m_Made}) {
                s->m_bSkip = 0;
                static_cast<CBasicTextInfo*>(s->GetStreamInfo())->m_iSampleSize = 16;
            }
            m_File.m_iID = 3;
            m_File.AddId(3);
            m_Made.m_iID = 1;
            m_Made.m_uFlags |= CSrcStream::FLAG_CREATED;
            m_Made.AddId(3);
            m_Made.AddId(7);
            AddStream(&m_FileStream);
            AddStream(&m_MadeStream);
        }
        int64_t GetDuration() const override { return 1000000; }
        int32_t ReadNextSample(CAVInputStream*&, MediaSample*, MediaSample*) override { return RC_FAIL; }
        int32_t ReadStreamSample(CAVInputStream*, MediaSample*) override { return RC_END_OF_FILE; }
        int32_t Seek(int64_t) override { return RC_OK; }
        void ReleaseSample(CAVInputStream*) override {}
        CSrcStream m_File, m_Made;
        CAVInputStream m_FileStream, m_MadeStream;
    } reader;
    ComPtr<IGraphBuilder> graph;
    ASSERT_TRUE(SUCCEEDED(platform::com::CoCreateInstance(CLSID_FilterGraph, nullptr, platform::com::CLSCTX_INPROC_SERVER,
                                                          IID_IGraphBuilder, reinterpret_cast<void**>(&graph))));
    IDSReader* face = nullptr;
    ComPtr<IBaseFilter> source;
    ASSERT_EQ(MakeGenericSourceFilter(&reader, graph.Get(), &face, &source), S_OK);

    CSrcStream job(STREAM_TYPE_3GPPTEXT);
    job = reader.m_File;   // the job's stream copies the file's, id included
    job.m_uFlags |= CSrcStream::FLAG_CREATED;
    job.AddId(7);
    ComPtr<IPin> forJob, forFile, forFileAgain;
    ASSERT_EQ(face->GetOutputPin(&job, &forJob), S_OK);
    ASSERT_EQ(face->GetOutputPin(&reader.m_File, &forFile), S_OK);
    EXPECT_NE(forJob.Get(), forFile.Get());
    // Made from other streams: no made stream matches, the id finds the file's pin.
    CSrcStream other(STREAM_TYPE_3GPPTEXT);
    other = reader.m_File;
    other.m_uFlags |= CSrcStream::FLAG_CREATED;
    other.AddId(8);
    ASSERT_EQ(face->GetOutputPin(&other, &forFileAgain), S_OK);
    EXPECT_EQ(forFileAgain.Get(), forFile.Get());
    forJob = forFile = forFileAgain = nullptr;
    graph = nullptr;
    source = nullptr;
}

} // namespace
