// Pin types and dumps of graphs rendered from files made by ffmpeg, checked against ffprobe,
// and the state-transition wait on a running graph.
#include "graphs/GraphDiagnostics.h"

#include "engine/dshow/GraphUtils.h"
#include "engine/dshow/MediaTypeNames.h"
#include "engine/dshow/tests/GraphFixtures.h"
#include "graphs/tests/LogCapture.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace platform::dshow;
using platform::com::ComPtr;

// Each test renders a file made by ffmpeg into a fresh filter graph and compares the splitter's
// pins, or the text logged by the dumps, with what ffprobe reports. Render has to come before
// SplitterOutputs, since it is what fills m_splitter.
class FileGraph : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!graphfixtures::HaveFfmpeg())
            GTEST_SKIP() << "ffmpeg/ffprobe missing";
        // Rendering the sound stream then needs no audio device on the machine.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        RegisterInstalledFilters();
        ASSERT_EQ(m_graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp skipped the test, and the graph is still null then.
        if (m_graph)
            FreeAllFilters(m_graph);
    }
    void Render(const std::filesystem::path& file)
    {
        ASSERT_FALSE(file.empty()) << "ffmpeg could not make the fixture";
        const HRESULT hr = m_graph->RenderFile(file.c_str(), nullptr);
        ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
        ASSERT_EQ(bnx::FindSplitter(m_graph, &m_splitter), S_OK);
    }
    std::vector<ComPtr<IPin>> SplitterOutputs()
    {
        std::vector<ComPtr<IPin>> pins;
        ComPtr<IPin> pin;
        // The number of pins kept so far is the next index to ask for, so the loop ends at the
        // first index without a pin.
        while (GetPinAt(m_splitter, PINDIR_OUTPUT, &pin, static_cast<int>(pins.size())) == S_OK)
            pins.push_back(pin);
        return pins;
    }

    // Members are destroyed in reverse order: the splitter and the graph are released before the
    // directories holding the rendered file.
    zorvan::test::TempRoot m_root;
    zorvan::test::TempDir m_dir;
    ComPtr<IGraphBuilder> m_graph;
    ComPtr<IBaseFilter> m_splitter;
};

TEST_F(FileGraph, SplitterPinsOfAnAviAreVideoThenAudio)
{
    const auto avi = graphfixtures::MakeAvi(m_dir.path());
    Render(avi);
    std::string name;
    GetFilterName(m_splitter, name);
    EXPECT_EQ(name, "AVI Splitter");
    const auto pins = SplitterOutputs();
    ASSERT_EQ(pins.size(), graphfixtures::ProbeStreamIndexes(avi).size());
    // Fatal, because the next lines index both pins.
    ASSERT_EQ(pins.size(), 2u);
    EXPECT_EQ(GetPinType(pins[0]), 0);
    EXPECT_EQ(GetPinType(pins[1]), 1);

    ComPtr<IMediaControl> control;
    ASSERT_EQ(m_graph.QueryInterface(&control), S_OK);
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    // Run may succeed with S_FALSE while filters are still changing state, so the wait has to
    // confirm the end of the transition.
    EXPECT_EQ(WaitForStateTransition(control, 10000), S_OK);
    EXPECT_EQ(control->Stop(), S_OK);
}

TEST_F(FileGraph, DumpsOfA169DvdStream)
{
    const auto vob = graphfixtures::MakeVob(m_dir.path());
    Render(vob);
    LogCapture log;
    ASSERT_EQ(DumpGraph(m_graph), S_OK);
    const std::string text = log.Text();
    int filters = 0;
    ComPtr<IEnumFilters> e;
    ASSERT_EQ(m_graph->EnumFilters(&e), S_OK);
    ComPtr<IBaseFilter> f;
    ULONG n = 0;
    size_t pinLines = 0;
    while (e->Next(1, &f, &n) == S_OK) {
        ++filters;
        std::string name;
        GetFilterName(f, name);
        EXPECT_NE(text.find(" " + name + ":\n"), std::string::npos) << name << "\n" << text;
        ComPtr<IEnumPins> pins;
        ASSERT_EQ(f->EnumPins(&pins), S_OK);
        ComPtr<IPin> p;
        while (pins->Next(1, &p, &n) == S_OK)
            ++pinLines;
    }
    // Guards against an enumeration that yields nothing, where the comparisons would pass as 0
    // against 0.
    EXPECT_GE(filters, 4);
    size_t found = 0;
    for (size_t at = text.find(" Pin: "); at != std::string::npos; at = text.find(" Pin: ", at + 1))
        ++found;
    // Equality catches a pin dumped twice as well as one left out.
    EXPECT_EQ(found, pinLines) << text;

    ComPtr<IPin> video;
    video.Attach(FindPinByMediaType(m_splitter, PINDIR_OUTPUT, true));
    ASSERT_TRUE(video);
    ComPtr<IEnumMediaTypes> types;
    ASSERT_EQ(video->EnumMediaTypes(&types), S_OK);
    AM_MEDIA_TYPE* mt = nullptr;
    ASSERT_EQ(types->Next(1, &mt, &n), S_OK);
    // Drops the graph dump, so the searches below can match only the media type's own text.
    log.Clear();
    DumpMediaType(mt);
    DeleteMediaType(mt);
    const std::string dump = log.Text();
    EXPECT_EQ(graphfixtures::ProbeVideoEntry(vob, "width,height"), "720,576");
    // 720/576 is 1.25, so the 16x9 expected below cannot come from the frame size alone.
    EXPECT_EQ(graphfixtures::ProbeVideoEntry(vob, "display_aspect_ratio"), "16:9");
    EXPECT_NE(dump.find("Sub Type: MPEG2_VIDEO\nFormat Type: MPEG2Video\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Format: 720x576 "), std::string::npos) << dump;
    EXPECT_NE(dump.find("Aspect Ratio: 16x9\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Profile: Main\nLevel: Main\n"), std::string::npos) << dump;
    const size_t seq = dump.find("SequenceHeader(");
    ASSERT_NE(seq, std::string::npos) << dump;
    // Eleven characters are the "):", a space and eight hex digits: the start code that opens an
    // MPEG-2 sequence header.
    EXPECT_EQ(dump.substr(dump.find("):", seq), 11), "): 000001b3") << dump;
}

} // namespace
