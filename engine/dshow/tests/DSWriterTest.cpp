// The DirectShow writer over the engine's discovered codecs: CreateWriter for a destination,
// the source's decoded pins connected with SetInputPin, the graph run to its end and the
// written file checked with ffprobe; and the writer's answers that need no graph run.
#include "engine/dshow/DSCodecs.h"
#include "engine/dshow/DSEngine.h"
#include "engine/dshow/DSFormatRaw.h"
#include "engine/dshow/DSWriter.h"
#include "engine/dshow/tests/EngineSandbox.h"
#include "engine/model/AVFormat.h"
#include "engine/model/DestFile.h"
#include "engine/model/DestStreamDef.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/FmtParamSet.h"
#include "engine/model/GenDShowEditorParams.h"
#include "engine/model/StreamInfo.h"
#include "graphs/AudioPTSCorrector.h"
#include "platform/dshow/ffmpeg/GraphWalk.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

using namespace bnx;
using namespace platform::dshow;
using platform::com::ComPtr;
namespace fs = std::filesystem;

// Returns the first codec in the engine's video or audio list whose name matches exactly, or null.
// The pointer is only lent: the list's smart pointer still owns the codec, so it must not be
// deleted here.
CAbsCodec* CodecNamed(const CAVEngine& engine, const std::string& name, bool video)
{
    std::string n;
    if (video) {
        // GetIntCodecName writes into n, and the comma makes the comparison read n only after that
        // call has filled it.
        for (const auto& c : engine.GetVideoCodecs())
            if ((c->GetIntCodecName(n), n) == name)
                return c.get();
    } else {
        for (const auto& c : engine.GetAudioCodecs())
            if ((c->GetIntCodecName(n), n) == name)
                return c.get();
    }
    return nullptr;
}

// The graph's filter of that class (counted), or null.
ComPtr<IBaseFilter> FilterOfClass(IGraphBuilder* graph, const CLSID& clsid)
{
    for (auto& f : FiltersInStreamOrder(graph)) {
        CLSID c;
        // The class id starts out uninitialised, so it is compared only once GetClassID has
        // succeeded.
        if (SUCCEEDED(f->GetClassID(&c)) && c == clsid)
            return f;
    }
    return nullptr;
}

// Runs the graph without a clock until it ends; the end code (0 on time-out) and the first
// error code.
std::pair<LONG, HRESULT> RunToEnd(IGraphBuilder* graph)
{
    ComPtr<IMediaFilter> filter;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;
    graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&filter));
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
    // With no clock the sinks don't wait for each sample's presentation time, so the two-second
    // source runs as fast as it can be encoded.
    filter->SetSyncSource(nullptr);
    // A graph that won't start gives an end code of 0, the same as a time-out, and E_FAIL tells
    // the two apart.
    if (FAILED(control->Run()))
        return {0, E_FAIL};
    LONG end = 0;
    HRESULT error = S_OK;
    // The steady clock keeps the two-minute limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!end && std::chrono::steady_clock::now() < deadline) {
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        // Waits at most 50 ms for an event, so the deadline is looked at again even when the graph
        // sends nothing.
        if (events->GetEvent(&code, &p1, &p2, 50) != S_OK)
            continue;
        if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT)
            end = code;
        // For EC_ERRORABORT the first event parameter is the HRESULT of the failure.
        if (code == EC_ERRORABORT && error == S_OK)
            error = static_cast<HRESULT>(p1);
        // Event parameters can own strings or references, so they are freed for each event
        // received, including those the loop otherwise ignores.
        events->FreeEventParams(code, p1, p2);
    }
    // Stops the graph after a time-out too, so that the caller never gets back a graph that is
    // still streaming.
    control->Stop();
    return {end, error};
}

// The engine with a codec that discovery never offers, as a caller may still hand one in.
class TestEngine : public CDSEngine {
public:
    // The engine takes ownership and the caller gets a borrowed pointer. The pointer stays good
    // when the list grows, because only the unique_ptr moves and not the codec it holds.
    CAudioCodec* AddAudioCodec(std::unique_ptr<CAudioCodec> codec)
    {
        // Held over both the insertion and the read of back(), so another user of the list can't
        // add a codec in between.
        std::unique_lock lock(ListLock());
        m_AudioCodecs.push_back(std::move(codec));
        return m_AudioCodecs.back().get();
    }
};

// Makes a fresh engine, source file and graph for each test. The usual path is Destination, then
// DecodedSource, which fills m_graph, then CreateWriter on that graph, SetInputPin for the decoded
// pins, Run, and Probe on the finished file.
class DSWriterRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!zorvan::test::HaveProgram("ffmpeg") || !zorvan::test::HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        platform::com::CoInitialize(nullptr);
        // Done before Init, so the installed filters are already registered when the engine starts
        // up.
        RegisterInstalledFilters();
        ASSERT_EQ(m_engine.Init(), 0);
        m_source = m_dir.path() / "source.mkv";
        // The expected values further down come from this source: 2 s at 25 pictures a second is
        // 50 pictures, and 44100 Hz x 2 channels x 2 bytes is the 176400 bytes a second that
        // Destination takes by default.
        const auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                          "testsrc=size=320x240:rate=25:d=2", "-f", "lavfi", "-i",
                                          "sine=frequency=440:sample_rate=44100:d=2", "-ac", "2", "-c:v", "ffv1",
                                          "-c:a", "pcm_s16le", m_source.string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    void TearDown() override
    {
        // The graph is a COM object, so its last reference held here has to go before COM is shut
        // down.
        m_graph = nullptr;
        platform::com::CoUninitialize();
    }

    // A destination of `formatId` whose video and audio are encoded with the named codecs.
    std::unique_ptr<CDestFile> Destination(int32_t formatId, const fs::path& path, const char* video, const char* audio,
                                           int32_t audioByteRate = 176400)
    {
        auto dest = std::make_unique<CDestFile>();
        dest->SetFormat(m_engine.FindOutputFormat(formatId));
        dest->SetDestFileName(path.string());
        // Both stream definitions are created whatever the names are; a null name marks its stream
        // as skipped instead of leaving it out.
        auto* v = dest->GetOrCreateStreamDef(STREAM_TYPE_VIDEO);
        auto* a = dest->GetOrCreateStreamDef(STREAM_TYPE_AUDIO);
        auto codecId = [&](const char* name, bool isVideo) {
            CAbsCodec* codec = CodecNamed(m_engine, name, isVideo);
            // EXPECT and not ASSERT, because the lambda returns a value. An unknown name fails the
            // test but carries on with codec id 0.
            EXPECT_TRUE(codec) << name;
            return codec ? codec->GetCodecID() : 0;
        };
        if (video) {
            auto p = std::make_unique<CExtVideoInfo>();
            p->m_iCodecID = codecId(video, true);
            p->m_iWidth = 320;
            p->m_iHeight = 240;
            // Rate over scale is the picture rate: 25 / 1 matches the source, so no picture has to
            // be added or dropped.
            p->m_iRate = 25;
            p->m_iScale = 1;
            p->m_iBitrate = 800000;
            v->AddParamSet(std::move(p));
        } else {
            v->m_bSkip = 1;
        }
        if (audio) {
            auto p = std::make_unique<CExtAudioInfo>();
            p->m_iCodecID = codecId(audio, false);
            p->iSampleRate = 44100;
            p->nChannels = 2;
            p->nBitsPerSample = 16;
            // The byte rate differs by codec while the bit rate below stays fixed: PCM needs
            // 176400, and a 128000 bit/s stream needs 128000 / 8 = 16000.
            p->iAvgBytesPerSec = audioByteRate;
            p->iBitRate = 128000;
            a->AddParamSet(std::move(p));
        } else {
            a->m_bSkip = 1;
        }
        return dest;
    }

    // The source decoded in m_graph: its free decoded pins (video, audio).
    std::pair<ComPtr<IPin>, ComPtr<IPin>> DecodedSource()
    {
        EXPECT_EQ(platform::com::CoCreateInstance(CLSID_FilterGraph, nullptr, platform::com::CLSCTX_INPROC_SERVER,
                                                  IID_IGraphBuilder, reinterpret_cast<void**>(&m_graph)),
                  S_OK);
        // RenderFile builds a whole playback graph, decoders and renderers included. The loop
        // below then takes the renderers away, which leaves the decoders' outputs free for the
        // writer.
        EXPECT_EQ(m_graph->RenderFile(m_source.c_str(), nullptr), S_OK);
        ComPtr<IPin> pins[2];
        int i = 0;
        // The order of this list gives the order of the returned pair, video first and audio
        // second.
        for (const CLSID& clsid : {CLSID_VideoRenderer, CLSID_DSoundRender}) {
            auto renderer = FilterOfClass(m_graph.Get(), clsid);
            if (!renderer)
                continue;
            // The upstream pin has to be fetched while the renderer is still connected;
            // RemoveFilter breaks the connection, and the decoder's pin could no longer be reached
            // from here.
            for (auto& pin : PinsOf(renderer.Get()))
                pin->ConnectedTo(&pins[i]);
            m_graph->RemoveFilter(renderer.Get());
            ++i;
        }
        return {pins[0], pins[1]};
    }

    // Accepts only a normal end of stream. An end code of 0 means that the graph didn't start or
    // ran into the deadline.
    void Run()
    {
        const auto [end, error] = RunToEnd(m_graph.Get());
        EXPECT_EQ(end, EC_COMPLETE);
        EXPECT_EQ(error, S_OK) << std::hex << error;
    }

    // The -count_frames option makes ffprobe decode the file, so nb_read_frames is a real count
    // and not a header value. Output that can't be parsed gives a discarded JSON value instead of
    // an exception.
    nlohmann::json Probe(const fs::path& file)
    {
        const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-of", "json", "-count_frames", "-show_entries",
                                          "stream=codec_name,codec_tag_string,nb_read_frames,sample_rate:format=duration",
                                          file.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return nlohmann::json::parse(r.out, nullptr, false);
    }

    // Members are built in this order and destroyed in reverse, so the sandbox and the temporary
    // folder are there before the engine and outlive it.
    enginetest::EngineSandbox m_sandbox;
    zorvan::test::TempDir m_dir;
    TestEngine m_engine;
    fs::path m_source;
    ComPtr<IGraphBuilder> m_graph;
};

TEST_F(DSWriterRun, WritesDestinationsThroughTheirFormatHandlers)
{
    struct Case {
        int32_t format;
        const char* file;
        const char* video;
        const char* audio;
        std::vector<std::string> codecs;
        int32_t audioByteRate = 176400; // what the encoder's wave format states
    };
    // The codecs are listed in the stream order expected from ffprobe, with video as stream 0.
    // Layer-2 sound overrides the byte rate with 16000, which is 128 kbit/s.
    const Case cases[] = {
        {FORMAT_ID_AVI, "x.avi", "XviD MPEG-4 Codec", "PCM", {"mpeg4", "pcm_s16le"}},
        {FORMAT_ID_AVI, "y.avi", "XviD MPEG-4 Codec", "MPEG Layer-2", {"mpeg4", "mp2"}, 16000},
        {FORMAT_ID_MATROSKA, "x.mkv", "XviD MPEG-4 Codec", "Vorbis Encoder", {"mpeg4", "vorbis"}},
        {FORMAT_ID_OGM, "x.ogg", "Theora Encoder", "Vorbis Encoder", {"theora", "vorbis"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path out = m_dir.path() / c.file;
        auto dest = Destination(c.format, out, c.video, c.audio, c.audioByteRate);
        // Comes before CreateWriter because it creates m_graph, the graph that the writer is built
        // into.
        auto [video, audio] = DecodedSource();
        CAVWriter* made = nullptr;
        ASSERT_EQ(m_engine.CreateWriter(dest.get(), m_graph.Get(), made, 0), S_OK);
        // Takes ownership at once, so an ASSERT that leaves the test early still deletes the
        // writer.
        std::unique_ptr<CAVWriter> writer(made);
        auto* ds = dynamic_cast<CDSWriter*>(made);
        ASSERT_TRUE(ds);
        ASSERT_TRUE(ds->GetMuxDemux());
        // S_FALSE: the multiplexer has no free output after the connection (it feeds the writer).
        ASSERT_TRUE(SUCCEEDED(ds->SetInputPin(ds->FindOutputStream(STREAM_TYPE_VIDEO), video.Get(), nullptr)));
        ASSERT_TRUE(SUCCEEDED(ds->SetInputPin(ds->FindOutputStream(STREAM_TYPE_AUDIO), audio.Get(), nullptr)));
        // The order matters: BeginWriting before the graph runs, EndWriting once it has stopped,
        // and only then is the file probed.
        EXPECT_EQ(writer->BeginWriting(), 0);
        Run();
        EXPECT_EQ(writer->EndWriting(), 0);
        const auto p = Probe(out);
        ASSERT_EQ(p["streams"].size(), c.codecs.size());
        for (size_t i = 0; i < c.codecs.size(); ++i)
            EXPECT_EQ(p["streams"][i].value("codec_name", ""), c.codecs[i]);
        // The 50 pictures of the source, none lost or repeated. ffprobe gives its counts and times
        // as strings, hence the text comparison here and atof for the duration.
        EXPECT_EQ(p["streams"][0].value("nb_read_frames", ""), "50");
        EXPECT_NEAR(std::atof(p["format"].value("duration", "0").c_str()), 2.0, 0.1);
        // The writer goes before the graph it works in, and the graph is cleared so that the next
        // case starts with an empty m_graph.
        writer.reset();
        m_graph = nullptr;
    }
}

// The system's MP3 codec in AVI stamps its frames by its PCM input; with the work-around on, the
// audio timestamp corrector sits between it and the multiplexer and the sound stays in step with
// the pictures (and stays MP3: a decoder slipped in before the corrector would write PCM).
TEST_F(DSWriterRun, SystemMp3CodecInAviGoesThroughTheCorrectorWhenTheSettingIsOn)
{
    // Has to be in the list before Destination is called, since that looks the codec up by its
    // name to get the codec id.
    auto* mp3 = m_engine.AddAudioCodec(std::make_unique<CDSAudioCodec>(
        100999, "MPEG Layer-3", "@device:cm:{33D9A761-90C8-11D0-BD43-00A0C911CE86}\\85MPEG Layer-3", nullptr, 0x55));
    ASSERT_TRUE(mp3);
    const bool before = gDShowEditorParams.m_bMP3EncAVIMuxing;
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "setting on" : "setting off");
        // Set before the writer is created and its pins are connected, as the test looks for the
        // corrector in the graph straight after those steps.
        gDShowEditorParams.m_bMP3EncAVIMuxing = on;
        const fs::path out = m_dir.path() / (on ? "on.avi" : "off.avi");
        auto dest = Destination(FORMAT_ID_AVI, out, "XviD MPEG-4 Codec", "MPEG Layer-3", 16000);
        auto [video, audio] = DecodedSource();
        CAVWriter* made = nullptr;
        ASSERT_EQ(m_engine.CreateWriter(dest.get(), m_graph.Get(), made, 0), S_OK);
        std::unique_ptr<CAVWriter> writer(made);
        auto* ds = dynamic_cast<CDSWriter*>(made);
        ASSERT_TRUE(ds);
        ASSERT_TRUE(SUCCEEDED(ds->SetInputPin(ds->FindOutputStream(STREAM_TYPE_VIDEO), video.Get(), nullptr)));
        ASSERT_TRUE(SUCCEEDED(ds->SetInputPin(ds->FindOutputStream(STREAM_TYPE_AUDIO), audio.Get(), nullptr)));
        ComPtr<IBaseFilter> corrector;
        // The result isn't checked: a filter that isn't found leaves the pointer null, and the
        // next line compares that with the setting.
        m_graph->FindFilterByName("AudioPTSCorrector 4 mp3Enc_in_avi", &corrector);
        EXPECT_EQ(corrector != nullptr, on);
        if (corrector) {
            CLSID clsid{};
            corrector->GetClassID(&clsid);
            EXPECT_EQ(clsid, CLSID_AudioPTSCorrector);
            // Two connected pins, one on each side, show that the corrector is really in the
            // sound's path and not merely added to the graph.
            int connected = 0;
            for (auto& pin : PinsOf(corrector.Get())) {
                ComPtr<IPin> to;
                connected += SUCCEEDED(pin->ConnectedTo(&to)) && to;
            }
            EXPECT_EQ(connected, 2) << "between the encoder and the multiplexer";
        }
        EXPECT_EQ(writer->BeginWriting(), 0);
        Run();
        EXPECT_EQ(writer->EndWriting(), 0);
        // Probe doesn't ask for the start time and duration of each stream, so this test runs its
        // own query.
        const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-of", "json", "-show_entries",
                                          "stream=codec_name,start_time,duration", out.string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto streams = nlohmann::json::parse(r.out, nullptr, false)["streams"];
        ASSERT_EQ(streams.size(), 2u) << r.out;
        EXPECT_EQ(streams[1].value("codec_name", ""), "mp3");
        auto seconds = [&](int i, const char* key) { return std::atof(streams[i].value(key, "0").c_str()); };
        // The tolerance of 40 ms is one picture at 25 a second. Both start and length have to
        // agree, whether the setting is on or off.
        EXPECT_NEAR(seconds(0, "start_time"), seconds(1, "start_time"), 0.040) << r.out;
        EXPECT_NEAR(seconds(0, "duration"), seconds(1, "duration"), 0.040) << r.out;
        writer.reset();
        m_graph = nullptr;
    }
    gDShowEditorParams.m_bMP3EncAVIMuxing = before;
}

// The null audio name skips the sound, so only the video connection can fail. CreateWriter still
// succeeds, since the codec is refused when its pin is connected, and no output file is left
// behind.
TEST_F(DSWriterRun, OggWithOtherVideoFailsAtItsConnectionAndUnknownFormatsAreRefused)
{
    const fs::path out = m_dir.path() / "x.ogg";
    auto dest = Destination(FORMAT_ID_OGM, out, "XviD MPEG-4 Codec", nullptr);
    auto [video, audio] = DecodedSource();
    CAVWriter* made = nullptr;
    ASSERT_EQ(m_engine.CreateWriter(dest.get(), m_graph.Get(), made, 0), S_OK);
    std::unique_ptr<CAVWriter> writer(made);
    auto* ds = dynamic_cast<CDSWriter*>(made);
    EXPECT_TRUE(FAILED(ds->SetInputPin(ds->FindOutputStream(STREAM_TYPE_VIDEO), video.Get(), nullptr)));
    EXPECT_FALSE(fs::exists(out));

    // Built directly and not by CreateWriter, so it has no format handler. The unknown format id
    // 9999 is refused and leaves it without one, which is why the pass below fails as well.
    CDSWriter bare(&m_engine);
    EXPECT_EQ(bare.InitDShow("", 9999, m_graph.Get(), dest.get()), E_INVALIDARG);
    EXPECT_EQ(bare.BeginExternalPass(0), E_UNEXPECTED) << "no handler, no pass";
}

TEST_F(DSWriterRun, ElementaryStreamsGetOneNameEachAndNeverOverwrite)
{
    const fs::path out = m_dir.path() / "x.mpg";
    { std::ofstream(m_dir.path() / "x.m2v") << "keep me"; }
    // The raw handler is called directly, so the AVI format plays no part in the names; they come
    // from the path and the codecs.
    auto dest = Destination(FORMAT_ID_AVI, out, "XviD MPEG-4 Codec", "MPEG Layer-2");
    CDSFormatRaw raw(nullptr, nullptr);
    // Called for the graph it creates; the two pins aren't used.
    auto [video, audio] = DecodedSource();
    ASSERT_EQ(raw.InitWrite(m_graph.Get(), dest.get()), S_OK);
    const auto names = raw.GetFileNames();
    ASSERT_EQ(names.size(), 2u);
    // x.m2v is taken, so the video gets x(1).m2v. The sound's x.m2a is free and needs no number:
    // each name is settled by itself.
    EXPECT_EQ(names[0], (m_dir.path() / "x(1).m2v").string());
    EXPECT_EQ(names[1], (m_dir.path() / "x.m2a").string());
    // Reads the older file back, because the new name alone wouldn't prove that its content was
    // left as it was.
    std::ifstream kept(m_dir.path() / "x.m2v");
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "keep me");
}

} // namespace
