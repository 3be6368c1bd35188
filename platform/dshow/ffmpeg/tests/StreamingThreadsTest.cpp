// The splitter's reading and delivery threads against state changes from the application's
// thread: stops, seeks and teardown in the middle of playing. Sound only (PCM straight from the
// Wave splitter into the audio renderer) so that it runs quickly under the thread sanitizer.
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/tests/MediaFixtures.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace platform::dshow;
using namespace zorvan::test;
using namespace zorvan::test::media;
using platform::com::ComPtr;

// The graph is made by each test through Rendered(), not held here, so a test's graph and
// interface pointers are locals that go out of scope before TearDown calls CoUninitialize. Keep it
// that way: a graph stored in a member would still be alive at that point.
class StreamingThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is needed";
        HeadlessAudio("/dev/null", true); // the device plays at the real rate
        platform::com::CoInitialize(nullptr);
        RegisterInstalledFilters();
        m_file = MakeFixture(m_dir.path(), "tone.wav");
        ASSERT_FALSE(m_file.empty());
    }
    void TearDown() override { platform::com::CoUninitialize(); }

    // The checks are EXPECT, not ASSERT, because gtest's ASSERT macros need a function that
    // returns void. A failed render is therefore recorded, and the graph is still returned to the
    // caller.
    ComPtr<IGraphBuilder> Rendered()
    {
        ComPtr<IGraphBuilder> graph;
        EXPECT_EQ(graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
        EXPECT_EQ(graph->RenderFile(m_file.string().c_str(), nullptr), S_OK);
        return graph;
    }

    TempRoot m_root;
    TempDir m_dir;
    std::filesystem::path m_file;
};

// The result is -1 when the graph has no sound renderer or the renderer does not offer its counts,
// so a missing renderer cannot be mistaken for one that received 0 bytes.
LONGLONG AudioBytes(IGraphBuilder* graph)
{
    ComPtr<IRendererCounts> counts;
    auto renderer = FindByClass(graph, CLSID_DSoundRender);
    if (!renderer || FAILED(renderer.QueryInterface(&counts)))
        return -1;
    LONGLONG bytes = 0;
    counts->GetCounts(nullptr, &bytes);
    return bytes;
}

// Six rounds disturb a playing graph, then one undisturbed pass over the same graph shows whether
// the threads were left in order: it has to complete and deliver the full sound.
TEST_F(StreamingThreads, StopsAndSeeksWhilePlayingLeaveAGraphThatPlaysToTheEnd)
{
    auto graph = Rendered();
    ComPtr<IMediaControl> control;
    ComPtr<IMediaSeeking> seeking;
    ComPtr<IMediaEvent> events;
    ASSERT_EQ(graph.QueryInterface(&control), S_OK);
    ASSERT_EQ(graph.QueryInterface(&seeking), S_OK);
    ASSERT_EQ(graph.QueryInterface(&events), S_OK);
    // The clock stays: the device paces the playing, so the changes land in the middle of it.
    for (int round = 0; round < 6; ++round) {
        ASSERT_TRUE(SUCCEEDED(control->Run()));
        // The threads get 30 ms to start delivering before the seek, and 20 ms more after it, so
        // that the stop also meets them at work.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // UNITS is one second, so the rounds seek to 0, 0.5 and 1 second and then through the same
        // three places again.
        LONGLONG at = (round % 3) * UNITS / 2;
        EXPECT_EQ(seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Odd rounds go through a pause before the stop, even rounds stop straight from running.
        // With three seek positions, six rounds meet each pairing once: 0.5 s is followed by a
        // pause in round 1 and by a direct stop in round 4.
        if (round % 2) {
            EXPECT_TRUE(SUCCEEDED(control->Pause()));
        }
        EXPECT_TRUE(SUCCEEDED(control->Stop()));
    }
    // Events of the rounds above are not the end of what follows.
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // A timeout of 0 makes GetEvent fail at once on an empty queue, which ends the loop. A
    // completion left in the queue would end the wait below too early.
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK)
        events->FreeEventParams(code, p1, p2);
    // From the start once more: every byte arrives and the graph completes.
    LONGLONG zero = 0;
    ASSERT_EQ(seeking->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    EXPECT_EQ(events->WaitForCompletion(20000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    // The match is exact, 176400 bytes: a lost buffer makes it smaller, a buffer delivered twice
    // makes it larger, and so would bytes of the earlier rounds still in the count.
    EXPECT_EQ(AudioBytes(graph), 2 * 44100 * 2);
    control->Stop();
}

// There is no check after Run: a deadlock, a crash or a sanitizer report during the release is
// what fails this test.
TEST_F(StreamingThreads, AGraphReleasedWhilePlayingShutsDown)
{
    for (int round = 0; round < 4; ++round) {
        auto graph = Rendered();
        ComPtr<IMediaControl> control;
        ASSERT_EQ(graph.QueryInterface(&control), S_OK);
        ASSERT_TRUE(SUCCEEDED(control->Run()));
        // The waits are 0, 10, 20 and 30 ms, so round 0 lets go of the graph while the threads are
        // barely started and later rounds catch them delivering.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * round));
        // Released here while the threads run.
    }
}

} // namespace

namespace {

using namespace platform::dshow;
using namespace zorvan::test;
using namespace zorvan::test::media;
using platform::com::ComPtr;

// The counters are atomic because pictures may be delivered on the graph's threads while the
// test's own thread goes on working.
struct CountingSink final : IVideoFrameSink {
    void OnFrame(const VideoFrame& frame) override
    {
        // Counted before the data is looked at, so a frame without data is still counted.
        frames.fetch_add(1);
        // Touch the picture: a picture freed under the sink shows in the sanitizers.
        if (frame.data && frame.size > 0)
            checksum.fetch_add(frame.data[0] + frame.data[frame.size - 1]);
    }
    std::atomic<int> frames{0};
    std::atomic<long long> checksum{0};
};

// The test's thread repaints and exchanges the sink in a loop while the graph plays, so both
// compete for the renderer's current picture and current sink.
TEST(MixingRendererThreads, RepaintsAndSinkChangesWhilePicturesArrive)
{
    if (!HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is needed";
    TempRoot root;
    TempDir dir;
    HeadlessAudio();
    platform::com::CoInitialize(nullptr);
    RegisterInstalledFilters();
    const auto path = dir / "small.avi";
    ASSERT_EQ(zorvan::test::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                   "testsrc=size=64x48:rate=25", "-t", "2", "-c:v", "mpeg4", path.string()})
                  .exitCode,
              0);
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
    ComPtr<IBaseFilter> vmr;
    ASSERT_EQ(vmr.CoCreateInstance(CLSID_VideoMixingRenderer9), S_OK);
    ASSERT_EQ(graph->AddFilter(vmr, "Video Renderer"), S_OK);
    ComPtr<IVMRFilterConfig9> config;
    ASSERT_EQ(vmr->QueryInterface(IID_IVMRFilterConfig9, reinterpret_cast<void**>(&config)), S_OK);
    // The mode is set before RenderFile, because this renderer takes its rendering mode while its
    // inputs are still unconnected.
    ASSERT_EQ(config->SetRenderingMode(VMR9Mode_Windowless), S_OK);
    // The renderer in the graph before the file is rendered takes the pictures.
    ASSERT_EQ(graph->RenderFile(path.string().c_str(), nullptr), S_OK);
    ASSERT_FALSE(FindByClass(graph, CLSID_VideoRenderer)) << "the mixing renderer took the picture";
    ComPtr<IVMRWindowlessControl9> control;
    ASSERT_EQ(vmr->QueryInterface(IID_IVMRWindowlessControl9, reinterpret_cast<void**>(&control)), S_OK);
    platform::win::Window area(nullptr, RECT{0, 0, 64, 48});
    ASSERT_EQ(control->SetVideoClippingWindow(&area), S_OK);
    ComPtr<IVideoSinkControl> sinks;
    ASSERT_EQ(vmr->QueryInterface(IID_IVideoSinkControl, reinterpret_cast<void**>(&sinks)), S_OK);

    // The renderer gets plain pointers to these two locals, which are destroyed before the
    // renderer's own pointer, so the sink has to be taken off before the test returns.
    CountingSink first, second;
    ComPtr<IMediaFilter> filter;
    ASSERT_EQ(graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&filter)), S_OK);
    filter->SetSyncSource(nullptr);   // as fast as the pictures come
    ComPtr<IMediaControl> media;
    ComPtr<IMediaEvent> events;
    ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&media)), S_OK);
    ASSERT_EQ(graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events)), S_OK);
    ASSERT_EQ(sinks->SetFrameSink(&first), S_OK);
    ASSERT_TRUE(SUCCEEDED(media->Run()));
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    bool complete = false;
    for (int round = 0; !complete; ++round) {
        platform::win::PaintDC dc = area.BeginPaint();
        EXPECT_EQ(control->RepaintVideo(&area, &dc), S_OK);
        area.EndPaint(dc);
        // The sinks take turns: round 0 has none, round 1 the second, round 2 the first, then
        // again from none.
        EXPECT_EQ(sinks->SetFrameSink(round % 3 == 0 ? nullptr : round % 3 == 1 ? &second : &first), S_OK);
        // Waiting up to 1 ms for an event also paces the loop.
        if (events->GetEvent(&code, &p1, &p2, 1) == S_OK) {
            complete = code == EC_COMPLETE;
            events->FreeEventParams(code, p1, p2);
            ASSERT_NE(code, EC_ERRORABORT);
        }
    }
    ASSERT_EQ(sinks->SetFrameSink(nullptr), S_OK);
    const int after = first.frames + second.frames;
    // The fixture has 50 pictures, but those that arrive in rounds without a sink are not counted,
    // so no exact number can be expected.
    EXPECT_GT(after, 0);
    // The stream is over, but a repaint could still hand the last picture to a sink that was kept.
    platform::win::PaintDC dc = area.BeginPaint();
    EXPECT_EQ(control->RepaintVideo(&area, &dc), S_OK);
    EXPECT_EQ(first.frames + second.frames, after) << "a sink that was let go hears nothing more";
    media->Stop();
    graph = nullptr;
    platform::com::CoUninitialize();
}

} // namespace
