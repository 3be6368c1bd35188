// The writing filters: a 2-second ffmpeg-made fixture decoded, encoded by the compressors,
// multiplexed and written by the File Writer (or the FLV encoder-writer, or the File Sinker),
// and the written file checked with ffprobe; the failures of writing (refused paths, disk
// full, a file size limit) and the muxers' refusals.
#include "platform/dshow/ffmpeg/EncoderInterfaces.h"
#include "platform/dshow/ffmpeg/FileOutput.h"
#include "platform/dshow/ffmpeg/GraphWalk.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/WriterFilters.h"
#include "platform/win/Registry.h"
#include "platform/dshow/ffmpeg/tests/MediaFixtures.h"
#include "platform/dshow/FilterRegistry.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <map>

namespace {

using namespace platform::dshow;
using namespace zorvan::test;
using namespace zorvan::test::media;
using platform::com::ComPtr;
using platform::com::CLSCTX_INPROC_SERVER;
namespace fs = std::filesystem;

// The first matching pin in the filter's own order is returned, or null if there is none. With
// `unconnected` left true, repeated calls on a multiplexer move on to its next input as the
// earlier ones get connected; false also accepts a pin in use, as Decode needs.
ComPtr<IPin> PinOf(IBaseFilter* filter, PIN_DIRECTION want, bool unconnected = true)
{
    for (auto& pin : PinsOf(filter)) {
        PIN_DIRECTION dir;
        ComPtr<IPin> peer;
        // ConnectedTo fails on a pin without a peer, and that failure is what marks the pin as
        // free.
        if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == want && (!unconnected || FAILED(pin->ConnectedTo(&peer))))
            return pin;
    }
    return nullptr;
}

// `extra` goes between the fixed options and the file name, so callers choose what is shown while
// the output stays JSON.
nlohmann::json Probe(const fs::path& file, const std::vector<std::string>& extra)
{
    std::vector<std::string> argv = {"ffprobe", "-v", "error", "-of", "json"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(file.string());
    const CommandResult r = zorvan::test::Run(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // With exceptions switched off, output that is not JSON gives a discarded value instead of
    // throwing here.
    return nlohmann::json::parse(r.out, nullptr, false);
}

// The order of the streams is the order in which ffprobe lists them, and the tests compare by that
// index where the order matters.
struct StreamFacts {
    std::string codec;
    std::string tag;
    long long frames = 0;
};

struct FileFacts {
    std::vector<StreamFacts> streams;
    double duration = 0;
    double longestRun = 0; // seconds of the longest run of packets of one stream
};

// ffprobe runs twice: once for the streams and the duration, once for the packets in file order,
// from which the interleaving is measured.
FileFacts Facts(const fs::path& file)
{
    FileFacts f;
    // With -count_frames ffprobe decodes the streams, so nb_read_frames is what can really be read
    // and not a number taken from a header.
    const auto s = Probe(file, {"-count_frames", "-show_entries",
                                "stream=codec_name,codec_tag_string,nb_read_frames:format=duration"});
    // ffprobe writes these numbers as JSON strings, hence atoll and atof. A missing field falls
    // back to "" or "0", so it shows up in the caller's comparison.
    for (const auto& st : s.value("streams", nlohmann::json::array()))
        f.streams.push_back({st.value("codec_name", ""), st.value("codec_tag_string", ""),
                             std::atoll(st.value("nb_read_frames", "0").c_str())});
    f.duration = std::atof(s.value("format", nlohmann::json::object()).value("duration", "0").c_str());
    const auto p = Probe(file, {"-show_entries", "packet=stream_index,dts_time,duration_time"});
    // No stream has index -1, so the first packet opens the first run.
    int runStream = -1;
    double runStart = 0;
    for (const auto& packet : p.value("packets", nlohmann::json::array())) {
        const int index = packet.value("stream_index", -1);
        const double at = std::atof(packet.value("dts_time", "0").c_str());
        const double end = at + std::atof(packet.value("duration_time", "0").c_str());
        // A run lasts until a packet of another stream comes. Three video packets at 0, 0.04 and
        // 0.08 s, each 0.04 s long, followed by sound make a run of 0.12 s.
        if (index != runStream) {
            runStream = index;
            runStart = at;
        }
        // Updated at each packet, so the last run counts too, although no other stream's packet
        // ends it.
        f.longestRun = std::max(f.longestRun, end - runStart);
    }
    return f;
}

// A test calls Decode for a graph with two free decoder outputs, leads each to a multiplexer with
// Feed or to Discard, plays with RunGraph and reads the result with Facts. The graph and the two
// pins are shared by these helpers, and a test that loops over cases has to clear them between
// cases.
class Writers : public FiltersTest {
protected:
    Writers() : FiltersTest(true) {}
    void TearDown() override
    {
        // The graph is let go while what the base class set up still stands.
        m_graph = nullptr;
        FiltersTest::TearDown();
    }

    // 2 seconds of 320x240 at 25 frames/s with a 44.1 kHz stereo tone, losslessly stored.
    fs::path Fixture()
    {
        // Decode may be called several times in one test; the source is encoded the first time and
        // reused after that.
        const auto path = m_dir / "source.mkv";
        if (fs::exists(path))
            return path;
        const CommandResult r = zorvan::test::Run(
            {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:d=2", "-f", "lavfi",
             "-i", "sine=frequency=440:sample_rate=44100:d=2", "-ac", "2", "-c:v", "ffv1", "-c:a", "pcm_s16le",
             path.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return path;
    }

    // A graph that decodes the fixture; the decoders' free output pins in m_video and m_audio.
    void Decode()
    {
        ASSERT_EQ(platform::com::CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                                  reinterpret_cast<void**>(&m_graph)),
                  S_OK);
        // RenderFile builds a complete playing graph, which finds the splitter and decoders. The
        // renderers are then taken away again to free the decoders' outputs.
        ASSERT_EQ(m_graph->RenderFile(Fixture().c_str(), nullptr), S_OK);
        for (bool video : {true, false}) {
            auto renderer = FindByClass(m_graph.Get(), video ? CLSID_VideoRenderer : CLSID_DSoundRender);
            ASSERT_TRUE(renderer);
            ComPtr<IPin> out;
            // The renderer's input is in use, so PinOf is told to accept connected pins. The peer
            // has to be fetched before RemoveFilter, which breaks the connection.
            PinOf(renderer.Get(), PINDIR_INPUT, false)->ConnectedTo(&out);
            m_graph->RemoveFilter(renderer.Get());
            (video ? m_video : m_audio) = out;
        }
    }

    // A filter that cannot be made is recorded as a failure and returned as null; otherwise the
    // graph holds it as well as the caller.
    ComPtr<IBaseFilter> Add(const CLSID& clsid, const char* name)
    {
        ComPtr<IBaseFilter> filter;
        EXPECT_EQ(platform::com::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                                  reinterpret_cast<void**>(&filter)),
                  S_OK);
        if (filter) {
            EXPECT_EQ(m_graph->AddFilter(filter.Get(), name), S_OK);
        }
        return filter;
    }

    // Decoded pin -> encoder (none: the pin as it is) -> the muxer's free input.
    HRESULT Feed(IPin* from, const CLSID* encoderClass, IBaseFilter* mux)
    {
        ComPtr<IPin> pin(from);
        if (encoderClass) {
            // The counter keeps names unique within a graph, such as "Encoder 1" and "Null 2".
            // DirectShow answers a repeated name with a success code other than S_OK, which Add
            // would count as a failure.
            auto encoder = Add(*encoderClass, ("Encoder " + std::to_string(++m_added)).c_str());
            if (!encoder)
                return E_FAIL;
            // Connect may put converters between the decoder and the encoder, so the encoder need
            // not take the decoder's format directly.
            HRESULT hr = m_graph->Connect(pin.Get(), PinOf(encoder.Get(), PINDIR_INPUT).Get());
            if (FAILED(hr))
                return hr;
            pin = PinOf(encoder.Get(), PINDIR_OUTPUT);
        }
        // ConnectDirect adds nothing in between, so a multiplexer's refusal of the encoder's
        // format comes back as this function's result. The first free input is taken, so the order
        // of the Feed calls is the order of the inputs.
        return m_graph->ConnectDirect(pin.Get(), PinOf(mux, PINDIR_INPUT).Get(), nullptr);
    }

    // A stream the case does not write ends in a null renderer.
    void Discard(IPin* pin)
    {
        auto null = Add(CLSID_NullRenderer, ("Null " + std::to_string(++m_added)).c_str());
        EXPECT_EQ(m_graph->ConnectDirect(pin, PinOf(null.Get(), PINDIR_INPUT).Get(), nullptr), S_OK);
    }

    // The writer's IMediaSeeking says it has written up to the last sample before `seconds`,
    // and refuses a seek.
    static void ExpectWrittenUpTo(IBaseFilter* writer, double seconds)
    {
        ASSERT_TRUE(writer);
        ComPtr<IMediaSeeking> seeking;
        ASSERT_EQ(writer->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)), S_OK);
        LONGLONG position = 0;
        EXPECT_EQ(seeking->GetCurrentPosition(&position), S_OK);
        // The position is the start of the last sample, not its end: at 25 frames/s the last
        // picture of 2 seconds starts at 1.96 s, which is within 0.1 of 2.0 and still below it.
        EXPECT_NEAR(double(position) / UNITS, seconds, 0.1);
        EXPECT_LT(double(position) / UNITS, seconds);
        LONGLONG zero = 0;
        EXPECT_EQ(seeking->SetPositions(&zero, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
                  E_NOTIMPL);
    }

    // The callers open the written file as soon as this returns.
    PlayResult RunGraph()
    {
        PlayResult result;
        PlayGraph(m_graph.Get(), PlayOptions{120, -1, false, true}, &result);
        return result;
    }

    TempRoot m_root;
    TempDir m_dir;
    ComPtr<IGraphBuilder> m_graph;
    ComPtr<IPin> m_video;
    ComPtr<IPin> m_audio;
    int m_added = 0;
};

// ---- the multiplexers through the File Writer ----

struct MuxCase {
    const char* name;
    CLSID muxer;
    const char* file;
    const CLSID* video; // null: no video stream
    const CLSID* audio;
    // In stream order, video before sound, with one entry for each stream the file should hold.
    std::vector<std::string> codecs;
    // Null where the container's tag is not checked.
    const char* videoTag;
};

// Each case builds its own graph from the same source, writes one file and compares it with the
// row of the table.
TEST_F(Writers, MuxersWriteWhatTheEncodersMadeThroughTheFileWriter)
{
    const MuxCase cases[] = {
        {"AVI, Xvid + PCM", CLSID_AviDest, "a.avi", &CLSID_XvidEncoder, &CLSID_PcmConverter, {"mpeg4", "pcm_s16le"}, "XVID"},
        {"AVI, Xvid + MPEG Layer-2", CLSID_AviDest, "b.avi", &CLSID_XvidEncoder, &CLSID_MpegLayer2Encoder, {"mpeg4", "mp2"}, "XVID"},
        {"AVI, DV", CLSID_AviDest, "c.avi", &CLSID_DVVideoEncoder, nullptr, {"dvvideo"}, "dvsd"},
        {"Matroska, Xvid + Vorbis", CLSID_MatroskaMuxer1009, "d.mkv", &CLSID_XvidEncoder, &CLSID_OggDSVorbisEnc, {"mpeg4", "vorbis"}, nullptr},
        {"Ogg, Theora + Vorbis", CLSID_OggDSMux, "e.ogg", &CLSID_TheoraEncoder, &CLSID_OggDSVorbisEnc, {"theora", "vorbis"}, nullptr},
        {"Ogg, Vorbis alone", CLSID_OggDSMux, "f.ogg", nullptr, &CLSID_OggDSVorbisEnc, {"vorbis"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decode();
        const fs::path out = m_dir / c.file;
        ComPtr<IBaseFilter> mux;
        if (c.muxer == CLSID_AviDest) {
            // The way the engine asks for it: the capture graph builder adds AVI Mux and the writer.
            ComPtr<ICaptureGraphBuilder2> builder;
            ASSERT_EQ(platform::com::CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                                      IID_ICaptureGraphBuilder2, reinterpret_cast<void**>(&builder)),
                      S_OK);
            ASSERT_EQ(builder->SetFiltergraph(m_graph.Get()), S_OK);
            // This one call adds the multiplexer and the writer, names the file and connects the
            // two. The multiplexer comes back for the Feed calls; the writer is looked up by its
            // class after the run.
            ASSERT_EQ(builder->SetOutputFileName(&MEDIASUBTYPE_Avi, out.c_str(), &mux, nullptr), S_OK);
        } else {
            // For the other containers the same chain is put together by hand: multiplexer,
            // writer, file name, connection.
            mux = Add(c.muxer, "Muxer");
            auto writer = Add(CLSID_FileWriter, "File Writer");
            ComPtr<IFileSinkFilter> sink;
            ASSERT_EQ(writer.QueryInterface(&sink), S_OK);
            ASSERT_EQ(sink->SetFileName(out.c_str(), nullptr), S_OK);
            ASSERT_EQ(m_graph->ConnectDirect(PinOf(mux.Get(), PINDIR_OUTPUT).Get(),
                                             PinOf(writer.Get(), PINDIR_INPUT).Get(), nullptr),
                      S_OK);
        }
        EXPECT_FALSE(fs::exists(out)) << "the file is made when the graph runs";
        // Video is connected before sound, so it becomes stream 0, which the frame count and tag
        // checks below rely on.
        if (c.video) {
            ASSERT_EQ(Feed(m_video.Get(), c.video, mux.Get()), S_OK);
        } else {
            Discard(m_video.Get());
        }
        if (c.audio)
            ASSERT_EQ(Feed(m_audio.Get(), c.audio, mux.Get()), S_OK);
        else
            Discard(m_audio.Get());
        const PlayResult r = RunGraph();
        ASSERT_EQ(r.endCode, EC_COMPLETE);
        EXPECT_TRUE(r.errors.empty());
        const FileFacts f = Facts(out);
        // This has to be an ASSERT, since the loop below indexes the streams by the expected
        // count.
        ASSERT_EQ(f.streams.size(), c.codecs.size());
        for (size_t i = 0; i < c.codecs.size(); ++i)
            EXPECT_EQ(f.streams[i].codec, c.codecs[i]) << i;
        if (c.video) {
            // 2 seconds at 25 frames/s.
            EXPECT_EQ(f.streams[0].frames, 50);
            if (c.videoTag) {
                EXPECT_EQ(f.streams[0].tag, c.videoTag);
            }
        }
        EXPECT_NEAR(f.duration, 2.0, 0.1);
        // The AVI multiplexer interleaves by 1 second unless told otherwise, so neither stream may
        // run longer than that before the other gets its turn. A file with one stream is a single
        // run of 2 seconds, hence the condition on the sound.
        if (c.muxer == CLSID_AviDest && c.audio) {
            EXPECT_LE(f.longestRun, 1.0);
        }
        // How far the file has come in time, as the graph asks its file writer (the renderer):
        // the multiplexer's last sample; a file being written cannot be sought.
        ExpectWrittenUpTo(FindByClass(m_graph.Get(), CLSID_FileWriter).Get(), 2.0);
        // The pins belong to filters of this graph, so they go with it before the next case's
        // Decode fills all three again.
        m_graph = nullptr;
        m_video = m_audio = nullptr;
    }
}

TEST_F(Writers, AviMuxReportsItsSettingsAndRefusesChangesWhileRunning)
{
    ComPtr<IBaseFilter> mux;
    ASSERT_EQ(platform::com::CoCreateInstance(CLSID_AviDest, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                              reinterpret_cast<void**>(&mux)),
              S_OK);
    ComPtr<IConfigAviMux> avi;
    ComPtr<IConfigInterleaving> interleaving;
    ASSERT_EQ(mux.QueryInterface(&avi), S_OK);
    ASSERT_EQ(mux.QueryInterface(&interleaving), S_OK);
    REFERENCE_TIME interleave = 0, preroll = 0;
    ASSERT_EQ(interleaving->get_Interleaving(&interleave, &preroll), S_OK);
    // Times are in units of 100 ns: interleaving of 1 second and a preroll of 0.75 seconds are
    // what a new multiplexer reports.
    EXPECT_EQ(interleave, 10000000);
    EXPECT_EQ(preroll, 7500000);
    const REFERENCE_TIME half = 5000000;
    // A null preroll means "leave it"; the 0.75 seconds are checked again below.
    EXPECT_EQ(interleaving->put_Interleaving(&half, nullptr), S_OK);
    EXPECT_EQ(interleaving->put_Mode(INTERLEAVE_NONE_BUFFERED), S_OK);
    // A value outside the enumeration is refused, and the mode set just before has to survive it.
    EXPECT_EQ(interleaving->put_Mode(InterleavingMode(7)), E_INVALIDARG);
    EXPECT_EQ(avi->SetMasterStream(1), S_OK);
    EXPECT_EQ(avi->SetOutputCompatibilityIndex(0), S_OK);
    // These start with values other than the expected ones, so a getter that writes nothing fails
    // the comparison.
    InterleavingMode mode = INTERLEAVE_FULL;
    LONG master = 0;
    BOOL compat = 1;
    interleaving->get_Interleaving(&interleave, &preroll);
    interleaving->get_Mode(&mode);
    avi->GetMasterStream(&master);
    avi->GetOutputCompatibilityIndex(&compat);
    EXPECT_EQ(interleave, half);
    EXPECT_EQ(preroll, 7500000);
    EXPECT_EQ(mode, INTERLEAVE_NONE_BUFFERED);
    EXPECT_EQ(master, 1);
    EXPECT_EQ(compat, 0);
    // Only the AVI multiplexer has these.
    ComPtr<IBaseFilter> mkv;
    ASSERT_EQ(platform::com::CoCreateInstance(CLSID_MatroskaMuxer1009, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                              reinterpret_cast<void**>(&mkv)),
              S_OK);
    EXPECT_EQ(mkv.QueryInterface(&interleaving), E_NOINTERFACE);
}

// The refusals have to come when the pins are connected: the graph is never run here, and naming
// the file alone must not create it.
TEST_F(Writers, OggRefusesOtherVideoAndLeavesNoFile)
{
    Decode();
    auto mux = Add(CLSID_OggDSMux, "OggDS Multiplexer");
    auto writer = Add(CLSID_FileWriter, "File Writer");
    ComPtr<IFileSinkFilter> sink;
    ASSERT_EQ(writer.QueryInterface(&sink), S_OK);
    const fs::path out = m_dir / "x.ogg";
    ASSERT_EQ(sink->SetFileName(out.c_str(), nullptr), S_OK);
    // The encoder itself connects to the decoder; the error is the multiplexer's answer to the
    // encoder's output, handed through by Feed.
    EXPECT_EQ(Feed(m_video.Get(), &CLSID_XvidEncoder, mux.Get()), VFW_E_NO_ACCEPTABLE_TYPES);
    EXPECT_EQ(Feed(m_audio.Get(), &CLSID_MpegLayer3Encoder, mux.Get()), VFW_E_NO_ACCEPTABLE_TYPES);
    // The two pins are the output and one free input. A refused connection must not count as a
    // used input.
    EXPECT_EQ(PinsOf(mux.Get()).size(), 2u) << "nothing got connected, so no further input was added";
    EXPECT_FALSE(fs::exists(out));
}

// ---- the FLV encoder-writer ----

TEST_F(Writers, FlvEncoderWritesFlv1AndMp3WithTheBitRatesOfItsSettingsBlock)
{
    Decode();
    auto flv = Add(CLSID_FLVEncoder, "Brennix FLV Encoder");
    ComPtr<IFileSinkFilter> sink;
    ASSERT_EQ(flv.QueryInterface(&sink), S_OK);
    // 0x80070003 is the Windows "path not found" error as an HRESULT. A missing folder is reported
    // when the name is set, and the refusal does not stop the good name below from being accepted.
    EXPECT_EQ(sink->SetFileName((m_dir / "no" / "such" / "x.flv").c_str(), nullptr), HRESULT(0x80070003));
    const fs::path out = m_dir / "x.flv";
    ASSERT_EQ(sink->SetFileName(out.c_str(), nullptr), S_OK);
    FlvEncoderSettings* settings = nullptr;
    // What comes back for this identifier is a pointer to a block of settings, not to an
    // interface. The reference is held through the block's `owner`, so it is given back by
    // owner->Release() further down.
    ASSERT_EQ(flv->QueryInterface(IID_FLVEncoder, reinterpret_cast<void**>(&settings)), S_OK);
    ASSERT_TRUE(settings && settings->owner);
    // The block is also written as plain 32-bit words at fixed byte offsets: offset 20 is word 5,
    // 28 is word 7 and 44 is word 11. The two checks after it tie offsets 20 and 44 to the named
    // fields, so moving a field in the structure fails here.
    auto* words = reinterpret_cast<int32_t*>(settings);
    words[20 / 4] = 300000;
    words[28 / 4] = 1;
    words[44 / 4] = 64000;
    EXPECT_EQ(settings->videoBitRate, 300000);
    EXPECT_EQ(settings->audioBitRate, 64000);
    // After this the block is not touched again, as its owner may be gone with the reference.
    settings->owner->Release();
    ASSERT_EQ(m_graph->Connect(m_video.Get(), PinOf(flv.Get(), PINDIR_INPUT).Get()), S_OK);
    // The video input is taken by now, so PinOf finds the other one for the sound.
    ASSERT_EQ(m_graph->Connect(m_audio.Get(), PinOf(flv.Get(), PINDIR_INPUT).Get()), S_OK);
    const PlayResult r = RunGraph();
    ASSERT_EQ(r.endCode, EC_COMPLETE);
    const FileFacts f = Facts(out);
    std::map<std::string, long long> frames;
    // Collected by codec name, so the order of the two streams does not matter.
    for (const auto& st : f.streams)
        frames[st.codec] = st.frames;
    ASSERT_EQ(f.streams.size(), 2u);
    EXPECT_EQ(frames["flv1"], 50);
    // count() is used because operator[] would add the missing entry.
    EXPECT_EQ(frames.count("mp3"), 1u);
    EXPECT_NEAR(f.duration, 2.0, 0.1);
    ExpectWrittenUpTo(flv.Get(), 2.0);
    // The rate read from the file shows that the value written into the settings block reached the
    // sound encoder.
    const auto a = Probe(out, {"-select_streams", "a", "-show_entries", "stream=bit_rate"});
    EXPECT_EQ(a["streams"][0].value("bit_rate", ""), "64000");
}

// ---- the File Sinker ----

TEST_F(Writers, FileSinkerWritesThePayloadsAsTheyArrive)
{
    Decode();
    // The source always has a picture stream, which has to end somewhere while the sound is
    // written.
    Discard(m_video.Get());
    auto encoder = Add(CLSID_MpegLayer2Encoder, "MPEG Layer-2");
    ASSERT_EQ(m_graph->Connect(m_audio.Get(), PinOf(encoder.Get(), PINDIR_INPUT).Get()), S_OK);
    auto sinker = Add(CLSID_ESF, "File Sinker");
    ComPtr<IFileSinkFilter> sink;
    ASSERT_EQ(sinker.QueryInterface(&sink), S_OK);
    const fs::path out = m_dir / "x.m2a";
    ASSERT_EQ(sink->SetFileName(out.c_str(), nullptr), S_OK);
    ASSERT_EQ(m_graph->ConnectDirect(PinOf(encoder.Get(), PINDIR_OUTPUT).Get(), PinOf(sinker.Get(), PINDIR_INPUT).Get(),
                                     nullptr),
              S_OK);
    const PlayResult r = RunGraph();
    ASSERT_EQ(r.endCode, EC_COMPLETE);
    const FileFacts f = Facts(out);
    ASSERT_EQ(f.streams.size(), 1u);
    EXPECT_EQ(f.streams[0].codec, "mp2");
    EXPECT_NEAR(f.duration, 2.0, 0.1);
}

// ---- failures of writing ----

TEST_F(Writers, AFailedWriteAbortsWithItsCodeAndLeavesNoFile)
{
    struct Case {
        const char* name;
        bool sizeLimit; // else: the disk is full (/dev/full)
        HRESULT code;
    };
    // 0x80070070 is the Windows "disk full" error as an HRESULT.
    const Case cases[] = {
        {"file size limit", true, HRESULT(0x80070070)}, // a user sees a full disk either way
        {"disk full", false, HRESULT(0x80070070)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decode();
        auto mux = Add(CLSID_MatroskaMuxer1009, "Matroska Muxer");
        auto writer = Add(CLSID_FileWriter, "File Writer");
        ComPtr<IFileSinkFilter> sink;
        ASSERT_EQ(writer.QueryInterface(&sink), S_OK);
        // On Linux /dev/full can be opened, but writes to it fail for lack of space, so the
        // failure comes during the run and not when the file is named.
        const fs::path out = c.sizeLimit ? m_dir / "limited.mkv" : fs::path("/dev/full");
        ASSERT_EQ(sink->SetFileName(out.c_str(), nullptr), S_OK);
        ASSERT_EQ(m_graph->ConnectDirect(PinOf(mux.Get(), PINDIR_OUTPUT).Get(), PinOf(writer.Get(), PINDIR_INPUT).Get(),
                                         nullptr),
                  S_OK);
        ASSERT_EQ(Feed(m_video.Get(), &CLSID_HuffyuvEncoder, mux.Get()), S_OK); // big enough to pass the limit; VfW video in Matroska
        Discard(m_audio.Get());
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        if (c.sizeLimit) {
            rlimit limited = saved;
            // 262144 bytes, and the soft limit alone: the hard limit stays, so an unprivileged
            // process can raise the soft one again. A write past the limit also raises SIGXFSZ,
            // whose default action ends the process, so the signal must be ignored or handled for
            // the checks to be reached.
            limited.rlim_cur = 256 * 1024;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        }
        const PlayResult r = RunGraph();
        // The limit holds for the whole process, so it is lifted right after the run. Put no
        // ASSERT between setting and lifting it: that would return with the limit still in force.
        if (c.sizeLimit)
            setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(r.endCode, EC_ERRORABORT);
        // An ASSERT, because front() on an empty list is undefined.
        ASSERT_FALSE(r.errors.empty());
        EXPECT_EQ(r.errors.front().second, c.code) << std::hex << r.errors.front().second;
        if (c.sizeLimit) {
            EXPECT_FALSE(fs::exists(out));
        } else {
            EXPECT_TRUE(fs::exists("/dev/full")) << "a device is never removed";
        }
        m_graph = nullptr;
        m_video = m_audio = nullptr;
    }
}

// ---- the table ----

TEST_F(Writers, EachWriterIsInstalledUnderItsNameAndCanBeSwitchedOff)
{
    const std::pair<CLSID, const char*> writers[] = {
        {CLSID_FileWriter, "File writer"},          {CLSID_ESF, "File Sinker"},
        {CLSID_AviDest, "AVI Mux"},                 {CLSID_MatroskaMuxer1009, "Matroska Muxer"},
        {CLSID_OggDSMux, "OggDS Multiplexer"},      {CLSID_FLVEncoder, "Brennix FLV Encoder"},
        {CLSID_WMAsfWriter, "WM ASF Writer"},
    };
    for (const auto& [clsid, name] : writers) {
        SCOPED_TRACE(name);
        auto entry = FindFilterRegistration(clsid);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->name, name);
        ASSERT_EQ(SetFilterInstalled(clsid, false), S_OK);
        ComPtr<IBaseFilter> filter;
        // The class must look unregistered, as it would on a system where the filter was never
        // installed, and not fail in some other way.
        EXPECT_EQ(platform::com::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                                  reinterpret_cast<void**>(&filter)),
                  REGDB_E_CLASSNOTREG);
        ASSERT_EQ(SetFilterInstalled(clsid, true), S_OK);
        EXPECT_EQ(platform::com::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                                  reinterpret_cast<void**>(&filter)),
                  S_OK);
    }
    // The Windows Media writer's installation is what says that the encoder is there.
    ASSERT_EQ(SetFilterInstalled(CLSID_WMAsfWriter, false), S_OK);
    // The key is checked after both changes: gone when the writer is switched off, back when it is
    // switched on, so a key left over from earlier cannot pass the test.
    EXPECT_FALSE(platform::win::Registry::KeyExists(platform::win::Hive::LocalMachine, kWindowsMediaEncoderKey));
    ASSERT_EQ(SetFilterInstalled(CLSID_WMAsfWriter, true), S_OK);
    EXPECT_TRUE(platform::win::Registry::KeyExists(platform::win::Hive::LocalMachine, kWindowsMediaEncoderKey));
}

} // namespace
