// The generic source filter hosting the libav test engine's reader in a graph: what each pin
// delivers against ffprobe's counts, a seek, a read failure and the refused rate.
#include "engine/dshow/GenDShowSource.h"
#include "engine/dshow/tests/LavEngine.h"

#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engine/model/StreamInfo.h"
#include "platform/dshow/DShow.h"
#include "platform/dshow/ffmpeg/tests/MediaFixtures.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

using namespace bnx;
using namespace bnx::lavtest;
using namespace platform::dshow;
using platform::com::ComPtr;
using zorvan::test::Run;

namespace {

const CLSID CLSID_SampleLog = platform::com::MakeGuid("5A0C3E7B-2D41-4F8E-9B6A-71C2E4D8F301");

// Keeps what reaches it: count, bytes, the first sample's times and flags, the segment.
class CSampleLog final : public CBaseRenderer {
public:
    explicit CSampleLog(HRESULT* phr) : CBaseRenderer(CLSID_SampleLog, "Sample Log", nullptr, phr) {}
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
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
        return S_OK;
    }
    std::mutex m_lock;
    long long count = 0, bytes = 0;
    REFERENCE_TIME firstStart = -1, lastStop = -1;
    bool firstDiscontinuity = false;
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

class GenDShowSourceTest : public ::testing::Test {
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
        m_factory = std::make_unique<CEngineFactory>(std::vector<EngineMaker>{LavEngineMaker({".avi"})});
        m_engine = static_cast<CLavEngine*>(m_factory->FindEngine(ENGINE_ID_LAVTEST));
        ASSERT_NE(m_engine, nullptr);
        ASSERT_EQ(m_factory->ProbeFile(m_src.string(), &m_file), 0);
    }
    void TearDown() override
    {
        if (m_graph) {
            ComPtr<IMediaControl> control;
            m_graph.QueryInterface(&control);
            if (control)
                control->Stop();
        }
        m_graph = nullptr;
        m_filters.clear();   // the filters leave before their reader goes
        if (m_reader)
            m_engine->DestroyReader(m_reader);
    }

    // The clip graph: the source through the factory, each stream's pin into a sample log.
    void Build()
    {
        ASSERT_TRUE(SUCCEEDED(platform::com::CoCreateInstance(CLSID_FilterGraph, nullptr,
                                                              platform::com::CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                                              reinterpret_cast<void**>(&m_graph))));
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

    zorvan::test::TempRoot m_root;
    std::filesystem::path m_src;
    std::unique_ptr<CEngineFactory> m_factory;
    CLavEngine* m_engine = nullptr;
    CSrcFile m_file;
    ComPtr<IGraphBuilder> m_graph;
    CAVReader* m_reader = nullptr;
    std::vector<ComPtr<IBaseFilter>> m_filters;   // holds the two logs
    CSampleLog* m_video = nullptr;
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
// failure (a full disk by its own code), so a job fails rather than finishing short.
TEST_F(GenDShowSourceTest, ReadFailureDeliversTheQueuedSamplesThenAborts)
{
    m_engine->FailReadsAfter(3000000, RC_DISK_FULL);
    ASSERT_NO_FATAL_FAILURE(Build());
    zorvan::test::media::PlayResult result;
    zorvan::test::media::PlayGraph(m_graph.Get(), Options(), &result);
    ASSERT_EQ(result.endCode, EC_ERRORABORT);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].second, static_cast<HRESULT>(0x80070070));
    EXPECT_EQ(m_reader->m_bReadFailed.load(), 1);
    EXPECT_LE(m_video->lastStop, 30000000 + 400000);
    EXPECT_GT(m_video->count, 60);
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

} // namespace
