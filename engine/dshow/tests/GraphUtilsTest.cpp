// The graph utilities on graphs rendered from files made by ffmpeg, over the installed
// filters; the wave format names with and without the compression manager; the server
// version of an installed filter through the machine's classes path.
#include "engine/dshow/GraphUtils.h"
#include "engine/dshow/MediaTypeNames.h"
#include "engine/dshow/tests/GraphFixtures.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "foundation/sys/SystemHelpers.h"
#include "platform/win/Folders.h"
#include "platform/win/Registry.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace platform::dshow;
using platform::com::ComPtr;

// Members are destroyed in reverse order, so the graph goes before the directory holding its media
// and before the root.
class RenderedGraph : public ::testing::Test {
protected:
    // Runs after the members are built, so the root exists before the filters are registered. The
    // dummy SDL driver lets audio render on a machine without a sound device.
    void SetUp() override
    {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        RegisterInstalledFilters();
        ASSERT_EQ(m_graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even when an assertion in SetUp failed, so the graph may be
        // null here.
        if (m_graph)
            FreeAllFilters(m_graph);
    }
    // An empty path, the fixtures' failure value, returns false without recording a failure.
    // Partial success codes from RenderFile count as success.
    bool Render(const std::filesystem::path& file)
    {
        if (file.empty())
            return false;
        const HRESULT hr = m_graph->RenderFile(file.c_str(), nullptr);
        EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
        return SUCCEEDED(hr);
    }
    // Takes a snapshot with a reference to each filter, so callers can remove filters from the
    // graph while looping over the result.
    std::vector<ComPtr<IBaseFilter>> Filters()
    {
        std::vector<ComPtr<IBaseFilter>> all;
        ComPtr<IEnumFilters> e;
        if (FAILED(m_graph->EnumFilters(&e)))
            return all;
        ComPtr<IBaseFilter> f;
        ULONG n = 0;
        while (e->Next(1, &f, &n) == S_OK)
            all.push_back(f);
        return all;
    }

    zorvan::test::TempRoot m_root; // the hive of the installed filters
    zorvan::test::TempDir m_dir;
    ComPtr<IGraphBuilder> m_graph;
};

// The number of pins found so far is also the next index to ask for, so the loop ends at the first
// index GetPinAt refuses.
int CountPins(IBaseFilter* filter, PIN_DIRECTION dir)
{
    int n = 0;
    ComPtr<IPin> pin;
    while (GetPinAt(filter, dir, &pin, n) == S_OK)
        ++n;
    return n;
}

TEST_F(RenderedGraph, SplitterChainsAndEmptying)
{
    if (!graphfixtures::HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg/ffprobe missing";
    const auto avi = graphfixtures::MakeAvi(m_dir.path());
    ASSERT_FALSE(avi.empty());
    ASSERT_TRUE(Render(avi));

    ComPtr<IBaseFilter> splitter;
    ASSERT_EQ(bnx::FindSplitter(m_graph, &splitter), S_OK);
    std::string name;
    ASSERT_EQ(GetFilterName(splitter, name), S_OK);
    EXPECT_EQ(name, "AVI Splitter");
    // One output pin is expected per stream: the AVI has one video and one audio stream, so both
    // sides should give 2.
    EXPECT_EQ(static_cast<size_t>(CountPins(splitter, PINDIR_OUTPUT)), graphfixtures::ProbeStreamIndexes(avi).size());

    // Without the renderers, the video chain ends at the decoder's output pin.
    for (auto& f : Filters()) {
        // A filter without output pins can only consume data, which is how the renderers are
        // recognised. Removing one leaves the pin that fed it unconnected.
        if (CountPins(f, PINDIR_OUTPUT) == 0) {
            ASSERT_EQ(m_graph->RemoveFilter(f), S_OK);
        }
    }
    ComPtr<IPin> video;
    video.Attach(FindPinByMediaType(splitter, PINDIR_OUTPUT, true));
    ASSERT_TRUE(video);
    ComPtr<IPin> end;
    end.Attach(FindChainEndPin(video));
    ASSERT_TRUE(end);
    // The splitter's pin is still joined to the decoder, so the walk has to move past its starting
    // point.
    EXPECT_NE(end.Get(), video.Get());
    ComPtr<IBaseFilter> decoder;
    ASSERT_EQ(GetConnectedFilter(video, &decoder), S_OK);
    ComPtr<IPin> decoderOut;
    decoderOut.Attach(GetPin(decoder, PINDIR_OUTPUT));
    EXPECT_EQ(end.Get(), decoderOut.Get()) << "the decoder's output pin ends the chain";
    EXPECT_FALSE(IsPinConnected(end));

    EXPECT_EQ(FreeAllFilters(m_graph), S_OK);
    EXPECT_TRUE(Filters().empty());
}

TEST_F(RenderedGraph, FiltersAreMadeByClassAndByMonikerName)
{
    ComPtr<IBaseFilter> f;
    ASSERT_EQ(AddFilterByCLSID(m_graph, CLSID_AviSplitter, "AVI Splitter", &f), S_OK);
    std::string name;
    EXPECT_EQ(GetFilterName(f, name), S_OK);
    EXPECT_EQ(name, "AVI Splitter");

    // The name has the form "@device:sw:{category}\{class}", so the filter is bound through its
    // category entry and not by class directly.
    const std::string display = "@device:sw:" + platform::com::GuidToString(CLSID_LegacyAmFilterCategory) + "\\" +
                                platform::com::GuidToString(CLSID_NullRenderer);
    ComPtr<IBaseFilter> bound;
    ASSERT_EQ(CreateFilterFromDisplayName(display.c_str(), &bound), S_OK);
    CLSID clsid{};
    ASSERT_EQ(bound->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_NullRenderer);
    // The pointer still holds the null renderer from the successful call, so the null check below
    // shows that a failure clears the output.
    EXPECT_TRUE(FAILED(CreateFilterFromDisplayName("@device:sw:{00000000-0000-0000-0000-000000000000}\\x", &bound)));
    EXPECT_EQ(bound.Get(), nullptr);

    // Once the class is marked as not installed, creation must fail and also clear the filter that
    // the first call left in f.
    ASSERT_EQ(SetFilterInstalled(CLSID_AviSplitter, false), S_OK);
    EXPECT_TRUE(FAILED(AddFilterByCLSID(m_graph, CLSID_AviSplitter, "gone", &f)));
    EXPECT_EQ(f.Get(), nullptr);
}

TEST_F(RenderedGraph, WaveFormatNamesWithAndWithoutTheCompressionManager)
{
    EXPECT_EQ(GetAudioFormatName(0x55), "MPEG Layer-3") << "the manager's name first";
    EXPECT_EQ(GetAudioFormatName(0x161), "Windows Media Audio V2");
    EXPECT_EQ(GetAudioFormatName(0x7B), "WAVE_FORMAT_VOXWARE_SC3") << "a tag the manager cannot convert";
    // Without the wrapper filter the names come from the built-in fallback, so tag 0x55 changes
    // from "MPEG Layer-3" to "MPEG-1 Layer-3".
    ASSERT_EQ(SetFilterInstalled(CLSID_ACMWrapper, false), S_OK);
    EXPECT_EQ(GetAudioFormatName(0x55), "MPEG-1 Layer-3");
    EXPECT_EQ(GetAudioFormatName(0x161), "WAVE_FORMAT_MSAUDIO2");
}

TEST_F(RenderedGraph, InstalledFilterServerVersionThroughTheMachinePath)
{
    std::string version;
    ASSERT_EQ(ShowFilenameByCLSID(CLSID_MatroskaSplitter, version), S_OK);
    std::string product;
    // The installed filters name the running module as their server, as the path check below
    // confirms, so the expected version is read from the test program itself.
    ASSERT_TRUE(GetFileProductVersion(platform::win::ModulePath(), product)) << "the test carries a version table";
    EXPECT_EQ(version, product) << "the program's own version table";
    // The path is read through HKLM\Software\Classes: the same hive entry as the classes root.
    const std::string key = "Software\\Classes\\CLSID\\" + platform::com::GuidToString(CLSID_MatroskaSplitter) +
                            "\\InprocServer32";
    EXPECT_EQ(platform::win::Registry::GetString(platform::win::Hive::LocalMachine, key, ""),
              platform::win::ModulePath().string());

    // Switching the filter off and on again shows that each lookup follows the current
    // registration and does not reuse an earlier answer.
    ASSERT_EQ(SetFilterInstalled(CLSID_MatroskaSplitter, false), S_OK);
    EXPECT_EQ(ShowFilenameByCLSID(CLSID_MatroskaSplitter, version), E_UNEXPECTED);
    ASSERT_EQ(SetFilterInstalled(CLSID_MatroskaSplitter, true), S_OK);
    EXPECT_EQ(ShowFilenameByCLSID(CLSID_MatroskaSplitter, version), S_OK);
}

} // namespace
