// The splitter's reading and delivery threads against state changes from the application's
// thread: stops, seeks and teardown in the middle of playing. Sound only (PCM straight from the
// Wave splitter into the audio renderer) so that it runs quickly under the thread sanitizer.
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/tests/MediaFixtures.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace platform::dshow;
using namespace zorvan::test;
using namespace zorvan::test::media;
using platform::com::ComPtr;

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
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        LONGLONG at = (round % 3) * UNITS / 2;
        EXPECT_EQ(seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (round % 2) {
            EXPECT_TRUE(SUCCEEDED(control->Pause()));
        }
        EXPECT_TRUE(SUCCEEDED(control->Stop()));
    }
    // Events of the rounds above are not the end of what follows.
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK)
        events->FreeEventParams(code, p1, p2);
    // From the start once more: every byte arrives and the graph completes.
    LONGLONG zero = 0;
    ASSERT_EQ(seeking->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    EXPECT_EQ(events->WaitForCompletion(20000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    EXPECT_EQ(AudioBytes(graph), 2 * 44100 * 2);
    control->Stop();
}

TEST_F(StreamingThreads, AGraphReleasedWhilePlayingShutsDown)
{
    for (int round = 0; round < 4; ++round) {
        auto graph = Rendered();
        ComPtr<IMediaControl> control;
        ASSERT_EQ(graph.QueryInterface(&control), S_OK);
        ASSERT_TRUE(SUCCEEDED(control->Run()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * round));
        // Released here while the threads run.
    }
}

} // namespace
