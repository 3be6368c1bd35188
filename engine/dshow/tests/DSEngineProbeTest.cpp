// Files made by the ffmpeg CLI probed through the engine factory and read through the engine's
// reader: what the engine describes agrees with ffprobe.
#include "engine/dshow/DSReader.h"
#include "engine/dshow/tests/EngineSandbox.h"
#include "engine/dshow/tests/MpegFixtures.h"
#include "engine/factory/EngineFactory.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engine/model/SrcStream.h"
#include "engine/model/StreamInfo.h"
#include "platform/dshow/DShow.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "tests/support/ProbeSections.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

namespace {

using namespace bnx;
using namespace platform::com;
using namespace platform::dshow;

// What ffprobe states of the first video and audio stream and of the format, from one run (each
// start of ffprobe costs most of a second of processor time in loading its libraries). Keys are
// "v.<entry>", "a.<entry>" and "format.<entry>".
std::map<std::string, std::string> Probe(const std::filesystem::path& file)
{
    const std::string out = zorvan::test::Run({"ffprobe", "-v", "error", "-show_entries",
                                               "stream=codec_type,r_frame_rate,sample_rate,channels:format=duration",
                                               "-of", "compact", file.string()},
                                              120)
                                .out;
    std::map<std::string, std::string> facts;
    // The binding is a non-const reference because operator[] on the field map may insert an empty
    // entry. A stream section without a codec_type then reads as an empty string and gets no
    // prefix.
    for (auto& [kind, field] : zorvan::test::ProbeSections(out)) {
        std::string prefix = kind;
        // Streams that are neither video nor audio get an empty prefix and are dropped below,
        // while a format section keeps its own name as the prefix.
        if (kind == "stream")
            prefix = field["codec_type"] == "video" ? "v" : field["codec_type"] == "audio" ? "a" : "";
        if (prefix.empty())
            continue;
        // emplace leaves an existing key alone, so a second audio stream cannot replace
        // "a.channels". A key the first stream lacked would still be filled in from a later one.
        for (const auto& [key, value] : field)
            facts.emplace(prefix + "." + key, value); // the first stream of its kind wins
    }
    return facts;
}

// Turns ffprobe's "num/den" text into a number: "30000/1001" gives about 29.97. Text without a
// slash keeps the denominator 1, and both empty text and "0/0" give 0.
double Rational(const std::string& text)
{
    int num = 0, den = 1;
    char slash = 0;
    std::istringstream in(text);
    in >> num >> slash >> den;
    return den ? double(num) / den : 0;
}

// The first described stream of the type (skipped or not: a probe leaves the choice open).
CSrcStream* StreamOfType(const CSrcFile& file, int32_t type)
{
    for (int32_t i = 0; i < file.GetStreamCount(); ++i)
        if (file.GetStream(i)->GetStreamType() == type)
            return file.GetStream(i);
    return nullptr;
}

class EngineProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        // A fatal assertion in SetUp keeps the test body from running, so the tests can use
        // m_fixtures without checking it again.
        m_fixtures = mpegfixtures::Folder(&why);
        ASSERT_FALSE(m_fixtures.empty()) << why;
    }
    enginetest::EngineSandbox m_sandbox;
    std::filesystem::path m_fixtures;
};

TEST_F(EngineProbe, MpegTargetsProbeToTheirFormatsAndAgreeWithFfprobe)
{
    CEngineFactory factory;
    for (const auto& f : mpegfixtures::kFixtures) {
        // Adds the fixture's name to failure messages, which would otherwise look alike for every
        // pass of the loop.
        SCOPED_TRACE(f.file);
        const auto path = m_fixtures / f.file;
        CSrcFile file;
        ASSERT_EQ(factory.ProbeFile(path.string(), &file), 0);
        ASSERT_NE(file.m_pSrcFormat, nullptr);
        EXPECT_EQ(file.m_pSrcFormat->GetFormatID(), f.formatId);
        EXPECT_EQ(file.m_pSrcFormat->GetEngineID(), ENGINE_ID_DSHOW);

        CSrcStream* video = StreamOfType(file, STREAM_TYPE_VIDEO);
        CSrcStream* audio = StreamOfType(file, STREAM_TYPE_AUDIO);
        // Both pointers are dereferenced below, so a missing stream has to end the test here.
        ASSERT_TRUE(video && audio);
        const CBasicVideoInfo* v = video->GetVideoInfo();
        EXPECT_EQ(v->m_iWidth, f.width);
        EXPECT_EQ(v->m_iHeight, f.height);
        // Not const, because the lookups use operator[]. A missing entry yields an empty string,
        // which Rational turns into 0 and std::stoi and std::stod reject with an exception.
        auto probed = Probe(path);
        // The cast comes before the division so that the fraction survives. The tolerance still
        // tells 30000/1001 (29.97) from 30, which are 0.03 apart.
        EXPECT_NEAR(double(v->m_iRate) / v->m_iScale, Rational(probed["v.r_frame_rate"]), 0.01);
        const CBasicAudioInfo* a = audio->GetAudioInfo();
        EXPECT_EQ(a->iSampleRate, std::stoi(probed["a.sample_rate"]));
        EXPECT_EQ(a->nChannels, std::stoi(probed["a.channels"]));
        const double seconds = std::stod(probed["format.duration"]);
        // The engine's microseconds are scaled to seconds; 0.05 s is a little more than one frame
        // at 25 frames per second (0.04 s).
        EXPECT_NEAR(file.GetDurationUs() / 1e6, seconds, 0.05);
        // Both codec IDs must lie in the range 200000 to 299999.
        for (const CSrcStream* s : {video, audio}) {
            const int32_t codec = s == video ? v->m_iCodecID : a->m_iCodecID;
            EXPECT_GE(codec, 200000);
            EXPECT_LT(codec, 300000);
        }
    }
}

TEST_F(EngineProbe, ReadGraphDeliversEveryFrame)
{
    CEngineFactory factory;
    const auto path = m_fixtures / "pal-dvd.vob";
    CSrcFile file;
    ASSERT_EQ(factory.ProbeFile(path.string(), &file), 0);
    CSrcStream* video = StreamOfType(file, STREAM_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    // The video stream is mapped before the reader is created from the same file object, and its
    // output pin is requested further down.
    file.MapStream(video);

    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
    IDSReader* face = nullptr;
    CAVReader* reader = nullptr;
    ASSERT_EQ(factory.CreateDShowReader(&file, graph.Get(), &face, &reader, CAVEngine::FLAG_FORCONVERSION), 0);
    ASSERT_TRUE(face && reader);
    EXPECT_EQ(reader->m_pFormat, file.m_pSrcFormat);
    EXPECT_EQ(reader->m_szPath, path.string());
    {
        // This inner scope releases the filter, pin and control interfaces before the reader is
        // destroyed below.
        ComPtr<IBaseFilter> probe;
        EXPECT_EQ(graph->FindFilterByName("Elecard", &probe), S_OK) << "the decoder probe stays in the read graph";
        ComPtr<IPin> pin;
        ASSERT_EQ(face->GetOutputPin(video, &pin), S_OK);
        ComPtr<IBaseFilter> sink;
        // The null renderer discards its samples, so the graph can run to the end without a
        // window.
        ASSERT_EQ(sink.CoCreateInstance(CLSID_NullRenderer), S_OK);
        ASSERT_EQ(graph->AddFilter(sink.Get(), "Counting Sink"), S_OK);
        ComPtr<IPin> in;
        ASSERT_EQ(sink->FindPin("In", &in), S_OK);
        // Connect may insert intermediate filters to join the two pins, so the link need not be
        // direct.
        ASSERT_EQ(graph->Connect(pin.Get(), in.Get()), S_OK);
        ComPtr<IMediaFilter> mediaFilter;
        ComPtr<IMediaControl> control;
        ComPtr<IMediaEvent> events;
        ASSERT_EQ(graph.QueryInterface(&mediaFilter), S_OK);
        ASSERT_EQ(graph.QueryInterface(&control), S_OK);
        ASSERT_EQ(graph.QueryInterface(&events), S_OK);
        // Without a reference clock the graph runs as fast as it can instead of at playback speed.
        // This has to be set while the graph is stopped, hence before Run.
        mediaFilter->SetSyncSource(nullptr);
        // Run may return S_FALSE while filters are still changing state, so a check for S_OK would
        // be too strict.
        ASSERT_TRUE(SUCCEEDED(control->Run()));
        LONG code = 0;
        // Waits at most 60 seconds; on a timeout the call does not return S_OK. The event code
        // then separates a normal end from an abort.
        ASSERT_EQ(events->WaitForCompletion(60000, &code), S_OK);
        EXPECT_EQ(code, EC_COMPLETE);
        control->Stop();
        ComPtr<IRendererCounts> counts;
        ASSERT_EQ(sink.QueryInterface(&counts), S_OK);
        LONGLONG frames = 0;
        counts->GetCounts(&frames, nullptr);
        // With -count_frames ffprobe decodes the stream and counts its frames instead of relying
        // on a header. The csv option p=0 omits the section name, leaving a bare number for
        // std::stoll.
        const auto expected = zorvan::test::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                                 "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                                                 path.string()});
        EXPECT_EQ(frames, std::stoll(expected.out));
    }
    // The reader goes back to the engine it points to, after the scope above has let go of its
    // interfaces.
    reader->m_pEngine->DestroyReader(reader);
}

TEST_F(EngineProbe, ProbeFailuresLetTheNextEngineTry)
{
    CEngineFactory factory;
    CSrcFile file;
    // The empty path: the DirectShow engine refuses it, and the factory answers with the last
    // engine's failure (the NEC engine, which reads nothing, is last when its plug-in is there).
    EXPECT_EQ(factory.FindEngine(ENGINE_ID_DSHOW)->ProbeFile("", &file), E_UNEXPECTED) << "the empty path";
    // Comparing with the last engine's own answer keeps this check valid whichever engine is last
    // in the list.
    EXPECT_EQ(factory.ProbeFile("", &file), factory.GetEngines().back()->ProbeFile("", &file));
    const auto noise = m_sandbox.path() / "noise.mpg";
    // One repeated byte, 0x33, contains no MPEG start code, which needs zero bytes, so only the
    // file's extension suggests MPEG.
    zorvan::test::WriteFile(noise, std::string(32 * 1024, '\x33'));
    CSrcFile other;
    const int32_t hr = factory.ProbeFile(noise.string(), &other);
    EXPECT_NE(hr, 0);
    // The failed probe must leave the file without a format; the reader request below relies on
    // that state.
    EXPECT_EQ(other.m_pSrcFormat, nullptr);
    IDSReader* face = nullptr;
    CAVReader* reader = nullptr;
    // A file without a format is refused with this specific code, even though no graph is
    // supplied.
    EXPECT_EQ(factory.CreateDShowReader(&other, nullptr, &face, &reader, 0), VFW_E_UNKNOWN_FILE_TYPE);
}

} // namespace
