// The MPEG reading format's source graph: the splitter chosen by the reader's subtype, the
// decoders from their ordered lists, the fallbacks when a filter is switched off, and files
// it must refuse.
#include "engine/dshow/DSFormatMPG.h"
#include "engine/dshow/GraphUtils.h"
#include "engine/dshow/MediaTypeNames.h"
#include "engine/dshow/tests/EngineSandbox.h"
#include "engine/dshow/tests/MpegFixtures.h"
#include "engine/model/GenDShowEditorParams.h"
#include "foundation/log/LogClient.h"
#include "graphs/GraphDiagnostics.h"
#include "graphs/tests/LogCapture.h"
#include "platform/dshow/DShow.h"
#include "platform/dshow/FilterRegistry.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"

#include <gtest/gtest.h>

namespace {

using namespace bnx;
using namespace platform::com;
using namespace platform::dshow;

// Builds filter graphs from MPEG files with CDSFormatMPG and checks, by filter name and by
// connection, which filters they hold. Build runs the format over one file and returns graph,
// splitter and result together; Find and NextFilterName then turn the graph into names a test can
// compare. The fixture sets the global MPEG-2 decoder choice to 2 before a test starts. Graphs
// made by Build are emptied with FreeAllFilters before the next one is built, and a filter
// switched off for one case is switched on again before the next.
ComPtr<IBaseFilter> Find(IGraphBuilder* graph, const char* name)
{
    ComPtr<IBaseFilter> filter;
    graph->FindFilterByName(name, &filter);
    return filter;
}

// The filter connected downstream of `filter`'s first output pin, by graph name.
std::string NextFilterName(IBaseFilter* filter, bool video)
{
    ComPtr<IPin> out;
    // Attach takes over the reference the raw pin pointer carries. A plain assignment would add a
    // second one and keep the pin alive for good.
    out.Attach(FindPinByMediaType(filter, PINDIR_OUTPUT, video));
    ComPtr<IBaseFilter> next;
    // A missing pin and an unconnected pin both end as an empty name, which the probing check
    // below reads as "leads nowhere".
    if (!out || FAILED(GetConnectedFilter(out.Get(), &next)))
        return {};
    std::string name;
    GetFilterName(next.Get(), name);
    return name;
}

struct Graph {
    // Members are destroyed in reverse order, so the splitter's reference goes before the graph's.
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> splitter;
    // Starts as a failure, so a result that was never filled in cannot pass for a built graph.
    HRESULT hr = E_FAIL;
};

Graph Build(const std::filesystem::path& file, bool probing)
{
    Graph g;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one.
    EXPECT_EQ(g.graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
    CDSFormatMPG format(nullptr, nullptr);
    format.m_bProbing = probing ? 1 : 0;
    // The format object ends with this function; what the caller keeps lives on through the
    // references in g.
    g.hr = format.BuildSrcGraph(file.string(), g.graph.Get(), &g.splitter);
    return g;
}

class MpegSourceGraph : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        m_fixtures = mpegfixtures::Folder(&why);
        // A fatal failure in SetUp keeps the test body from running, so no test works on an empty
        // folder path.
        ASSERT_FALSE(m_fixtures.empty()) << why;
        gDShowEditorParams.SetMpeg2DecoderChoice(2);
    }
    std::filesystem::path File(const char* name) const { return m_fixtures / name; }

    enginetest::EngineSandbox m_sandbox;
    std::filesystem::path m_fixtures;
};

TEST_F(MpegSourceGraph, DvdGraphHoldsTheChainAndTheUnconnectedProbe)
{
    // Both modes must give the same chain; the one difference allowed is what hangs behind the
    // video decoder.
    for (bool probing : {false, true}) {
        SCOPED_TRACE(probing ? "probing" : "reading");
        Graph g = Build(File("pal-dvd.vob"), probing);
        ASSERT_EQ(g.hr, S_OK);
        ASSERT_TRUE(g.splitter);
        auto source = Find(g.graph.Get(), "Source Filter");
        auto splitter = Find(g.graph.Get(), "Mainconcept MPEG Splitter");
        auto video = Find(g.graph.Get(), "MainConcept MPEG-2 Video Decoder");
        auto audio = Find(g.graph.Get(), "MainConcept MPEG Audio Decoder");
        auto probe = Find(g.graph.Get(), "Elecard");
        ASSERT_TRUE(source && splitter && video && audio && probe);
        EXPECT_EQ(splitter.Get(), g.splitter.Get()) << "the splitter handed out is the graph's";
        EXPECT_EQ(NextFilterName(splitter.Get(), true), "MainConcept MPEG-2 Video Decoder");
        EXPECT_EQ(NextFilterName(splitter.Get(), false), "MainConcept MPEG Audio Decoder");
        EXPECT_FALSE(IsFilterConnected(probe.Get())) << "the probe stays unconnected";
        // The decoder's input is connected in both modes, as the splitter check above has shown,
        // so the second half decides: reading gives an empty next name and false, probing gives a
        // name and true.
        EXPECT_EQ(IsFilterConnected(video.Get()) && !NextFilterName(video.Get(), true).empty(), probing)
            << "decoder outputs are rendered only while probing";
        EXPECT_EQ(gDShowEditorParams.m_iMpeg2DecoderChoice.load(), 2);

        // The Elecard decoder took its two module parameters.
        ComPtr<IModuleConfig> config;
        // The interface is asked of the decoder found in the graph, so the values read are those
        // set on this instance while the graph was built.
        ASSERT_EQ(video->QueryInterface(IID_IModuleConfig, reinterpret_cast<void**>(&config)), S_OK);
        VARIANT value;
        const GUID first = MakeGuid("9CF1A330-E72B-4A6D-BBE8-199595944546");
        const GUID second = MakeGuid("9CF1A332-E72B-4A6D-BBE8-199595944546");
        ASSERT_EQ(config->GetValue(&first, &value), S_OK);
        EXPECT_EQ(value.lVal, 3);
        ASSERT_EQ(config->GetValue(&second, &value), S_OK);
        EXPECT_EQ(value.lVal, 1);

        // The graph's dump names the whole chain and the probe.
        LogCapture log;
        g_log.SetLevels("all,0");
        DumpGraph(g.graph.Get());
        const std::string dump = log.Text();
        for (const char* name : {"Source Filter", "Mainconcept MPEG Splitter", "MainConcept MPEG-2 Video Decoder",
                                 "MainConcept MPEG Audio Decoder", "Elecard"})
            EXPECT_NE(dump.find(name), std::string::npos) << name << " in\n" << dump;
        FreeAllFilters(g.graph.Get());
    }
}

TEST_F(MpegSourceGraph, FallbackChainsWithFiltersSwitchedOff)
{
    struct Case {
        const char* what;
        CLSID off;
        const char* file;
        const char* splitter;
        const char* videoDecoder;   // downstream of the splitter's video pin
        const char* audioDecoder;
    };
    // Each row switches off one filter and names the whole chain expected. Without the MainConcept
    // splitter, for example, pal-vcd.mpg goes through the MPEG-1 splitter while both decoders stay
    // the same.
    const Case cases[] = {
        {"Elecard decoder off", CLSID_ElecardMPEG2VideoDecoder, "pal-vcd.mpg", "Mainconcept MPEG Splitter",
         "MPEG Video Decoder", "MainConcept MPEG Audio Decoder"},
        {"MainConcept splitter off", CLSID_MainConceptMPEGSplitter, "pal-vcd.mpg", "MPEG-1 stream splitter",
         "MainConcept MPEG-2 Video Decoder", "MainConcept MPEG Audio Decoder"},
        {"MainConcept audio decoder off", CLSID_MainConceptMPEGAudioDecoder, "pal-dvd.vob",
         "Mainconcept MPEG Splitter", "MainConcept MPEG-2 Video Decoder", "AC3Filter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Must come before Build, since the filters are chosen while the graph is built.
        ASSERT_EQ(SetFilterInstalled(c.off, false), S_OK);
        Graph g = Build(File(c.file), false);
        EXPECT_EQ(g.hr, S_OK);
        auto splitter = Find(g.graph.Get(), c.splitter);
        ASSERT_TRUE(splitter);
        std::string video = NextFilterName(splitter.Get(), true);
        // With start position 0, rfind can match only at the very front, so this is a prefix test.
        EXPECT_EQ(video.rfind(c.videoDecoder, 0), 0u) << video;   // a second "MPEG Video Decoder" gets a suffix
        EXPECT_EQ(NextFilterName(splitter.Get(), false), c.audioDecoder);
        FreeAllFilters(g.graph.Get());
        // The next row expects only its own filter to be missing.
        ASSERT_EQ(SetFilterInstalled(c.off, true), S_OK);
    }
}

TEST_F(MpegSourceGraph, FilesTheSplittersCannotTakeFail)
{
    const std::filesystem::path garbage = m_sandbox.path() / "noise.mpg";
    // 65,536 equal bytes of 0x5A hold no MPEG start code, which would need the bytes 00 00 01.
    zorvan::test::WriteFile(garbage, std::string(64 * 1024, '\x5a'));
    const std::filesystem::path truncated = m_sandbox.path() / "cut.vob";
    const std::string whole = zorvan::test::ReadFile(File("pal-dvd.vob"));
    // DVD packs are 2048 bytes long, so 3000 bytes keep one pack and 952 bytes of the next.
    zorvan::test::WriteFile(truncated, whole.substr(0, 3000));

    // A reader whose subtypes are none of the MPEG ones gives E_UNEXPECTED, no splitter.
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
    ComPtr<IBaseFilter> reader, splitter;
    ASSERT_EQ(AddFilterByCLSID(graph.Get(), CLSID_AsyncReader, "Source Filter", &reader), S_OK);
    ComPtr<IFileSourceFilter> source;
    ASSERT_EQ(reader->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&source)), S_OK);
    const std::filesystem::path wav = m_sandbox.path() / "tone.wav";
    ASSERT_EQ(zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.2", wav.string()}).exitCode,
              0);
    // The file is loaded before the splitter is asked for, because the reader offers its subtypes
    // from the loaded file.
    ASSERT_EQ(source->Load(wav.string().c_str(), nullptr), S_OK);
    EXPECT_EQ(AddMpegSplitter(graph.Get(), reader.Get(), &splitter), E_UNEXPECTED);
    EXPECT_FALSE(splitter);

    // Noise and a cut-off program stream either fail or give what they hold; never a hang.
    for (const auto& file : {garbage, truncated}) {
        SCOPED_TRACE(file.filename().string());
        Graph g = Build(file, true);
        // Either outcome is accepted, but success without a splitter is not.
        if (SUCCEEDED(g.hr)) {
            EXPECT_TRUE(g.splitter);
        }
        // Runs after a failed build too, as the graph may already hold filters by then.
        FreeAllFilters(g.graph.Get());
    }
}

} // namespace
