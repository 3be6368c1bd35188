// The generic muxer filter hosting the libav test engine's writers (pushed to and pulling) at
// the end of a graph whose source is the generic source over the same engine's reader: the
// files ffprobe reads back, the order the samples reach the writer in, a full disk, a stop
// during writing and a pulled stream that never delivers.
#include "engine/dshow/DSReader.h"
#include "graphs/GenDShowMuxer.h"
#include "graphs/tests/LavGraphFixture.h"

#include "engine/model/AVFormat.h"
#include "engine/model/AVHelper.h"
#include "engine/model/DestFile.h"
#include "engine/model/DestStreamDef.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/GenDShowEditorParams.h"
#include "engine/model/SrcFile.h"
#include "engine/model/StreamInfo.h"
#include "platform/dshow/DShow.h"
#include "platform/dshow/ffmpeg/tests/MediaFixtures.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

using namespace bnx;
using namespace bnx::lavtest;
using namespace platform::dshow;
using platform::com::ComPtr;
using zorvan::test::Run;

namespace {

struct SourceSpec {
    const char* key;
    const char* video;   // lavfi testsrc options
    int sampleRate;
};
constexpr SourceSpec kSmall{"gen-muxer-src-2", "testsrc=d=4:size=320x240:rate=25", 44100};
constexpr SourceSpec kPal{"gen-muxer-pal-2", "testsrc=d=4:size=720x576:rate=25", 48000};

// PCM audio: with an encoder that delays its audio, the CLI drops and repeats pictures of the
// AVI to keep the two in step, and the source would have a hole at its second picture.
std::filesystem::path Source(const SourceSpec& spec, std::string* error)
{
    const auto dir = zorvan::test::SharedFixtures(spec.key, [&](const std::filesystem::path& out) {
        const auto r = Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", spec.video, "-f", "lavfi", "-i",
                            "sine=d=4:sample_rate=" + std::to_string(spec.sampleRate), "-c:v", "mpeg4", "-q:v", "5",
                            "-c:a", "pcm_s16le", (out / "src.avi").string()});
        return r.exitCode == 0 ? std::string() : r.err;
    }, error);
    return dir.empty() ? dir : dir / "src.avi";
}

std::string Probe(const std::filesystem::path& file, const std::string& stream, const std::string& entries)
{
    return Run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", entries, "-of", "csv=p=0",
                file.string()})
        .out;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// The first field of ffprobe's one-line answer.
std::vector<std::string> Field(const std::string& text)
{
    std::vector<std::string> fields;
    for (const std::string& line : Lines(text))
        fields.push_back(line.substr(0, line.find(',')));
    return fields;
}

struct Events {
    std::vector<std::pair<LONG, HRESULT>> list;
    bool Has(LONG code) const
    {
        for (auto& e : list)
            if (e.first == code)
                return true;
        return false;
    }
};

// Takes every queued event; with `untilEnd`, waits (up to the limit that only catches a graph
// that never ends) for an end event first.
Events DrainEvents(IGraphBuilder* graph, bool untilEnd)
{
    ComPtr<IMediaEvent> events;
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
    Events out;
    if (untilEnd) {
        LONG code = 0;
        events->WaitForCompletion(300000, &code);
    }
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
        out.list.emplace_back(code, static_cast<HRESULT>(p1));
        events->FreeEventParams(code, p1, p2);
    }
    return out;
}

class GenDShowMuxerTest : public LavGraphFixture {
protected:
    void Prepare(const SourceSpec& spec, int32_t formatId, const std::string& destName, bool pull)
    {
        std::string error;
        m_src = Source(spec, &error);
        if (m_src.empty())
            GTEST_SKIP() << "ffmpeg could not make the source: " << error;
        ASSERT_NO_FATAL_FAILURE(OpenSource(m_src));
        m_engine->SetPullWriters(pull);
        // Waits that only a stalled stream ends: the order the writer sees is then the rule's
        // alone, however loaded the machine is.
        gDShowEditorParams.m_iTimeWaitForSampleOfLeastStream = 300000;

        m_format = std::make_unique<CAVFormat>(ENGINE_ID_LAVTEST, formatId, false);
        m_dest.SetFormat(m_format.get());
        m_out = m_dir / destName;
        m_dest.SetDestFileName(m_out.string());
        const CBasicVideoInfo* sv = m_file.FindStream(STREAM_TYPE_VIDEO)->GetVideoInfo();
        auto video = std::make_unique<CExtVideoInfo>();
        video->m_iWidth = sv->m_iWidth;
        video->m_iHeight = sv->m_iHeight;
        video->m_iRate = 25;
        video->m_iScale = 1;
        video->m_iBitrate = 2000000;
        m_dest.GetOrCreateStreamDef(STREAM_TYPE_VIDEO)->AddParamSet(std::move(video));
        auto audio = std::make_unique<CExtAudioInfo>();
        audio->iSampleRate = spec.sampleRate;
        audio->nChannels = 1;
        audio->nBitsPerSample = 16;
        audio->iBitRate = formatId == FORMAT_ID_DVD_PAL ? 192000 : 96000;
        m_dest.GetOrCreateStreamDef(STREAM_TYPE_AUDIO)->AddParamSet(std::move(audio));
    }

    void TearDown() override
    {
        LavGraphFixture::TearDown();
        gDShowEditorParams.m_iTimeWaitForSampleOfLeastStream = 1000;
        gDShowEditorParams.m_iTimeWaitForPullSample = 30;
    }

    // The writer graph: the generic source's pins straight into the generic muxer's.
    void Build(bool connect = true)
    {
        ASSERT_NO_FATAL_FAILURE(MakeGraph());
        IDSReader* source = nullptr;
        ASSERT_EQ(m_factory->CreateDShowReader(&m_file, m_graph.Get(), &source, &m_reader, CAVEngine::FLAG_FORCONVERSION), 0);
        ASSERT_EQ(m_factory->CreateDShowWriter(&m_dest, m_graph.Get(), &m_muxer, &m_writer, 0), S_OK);
        ASSERT_NE(m_muxer, nullptr);
        ASSERT_NE(AsGenericMuxer(m_muxer), nullptr);
        const auto names = zorvan::test::media::FilterNames(m_graph.Get());
        EXPECT_NE(std::find(names.begin(), names.end(), "BNX Muxer"), names.end());
        if (!connect)
            return;
        for (int32_t type : {STREAM_TYPE_VIDEO, STREAM_TYPE_AUDIO}) {
            ComPtr<IPin> out;
            ASSERT_EQ(source->GetOutputPin(m_file.FindStream(type), &out), S_OK);
            ComPtr<IPin> in;
            ASSERT_EQ(m_muxer->SetInputPin(m_writer->FindOutputStream(type), out.Get(), &in), S_OK) << "type " << type;
            ASSERT_NE(in, nullptr);
        }
    }

    Events Play()
    {
        ComPtr<IMediaFilter> filter;
        m_graph.QueryInterface(&filter);
        filter->SetSyncSource(nullptr);
        ComPtr<IMediaControl> control;
        m_graph.QueryInterface(&control);
        EXPECT_TRUE(SUCCEEDED(control->Run()));
        Events events = DrainEvents(m_graph.Get(), true);
        control->Stop();
        return events;
    }

    // The stop of every sample the writer took, per type, at each point of the order.
    void ExpectInterleaved(bool mpeg2)
    {
        const auto log = WriteLogOf(m_writer);
        ASSERT_FALSE(log.empty());
        int64_t last[2] = {0, 0};
        int64_t longest[2] = {0, 0};
        for (const auto& e : log)
            longest[e.type] = std::max(longest[e.type], e.stop - e.pts);
        size_t counts[2] = {0, 0};
        for (const auto& e : log)
            ++counts[e.type];
        size_t seen[2] = {0, 0};
        for (const auto& e : log) {
            const int me = e.type, other = 1 - e.type;
            const bool otherEnded = seen[other] == counts[other];
            if (!otherEnded) {
                if (mpeg2 && me == STREAM_TYPE_VIDEO) {
                    EXPECT_LE(last[STREAM_TYPE_VIDEO], last[STREAM_TYPE_AUDIO])
                        << "video written at " << e.pts << " before audio led it";
                } else if (mpeg2) {
                    EXPECT_GE(last[STREAM_TYPE_VIDEO], last[STREAM_TYPE_AUDIO])
                        << "audio written at " << e.pts << " while it led video";
                } else {
                    EXPECT_LE(last[me], last[other]) << "stream " << me << " written at " << e.pts
                                                     << " while the other lagged";
                }
            }
            last[me] = e.stop;
            ++seen[me];
            if (mpeg2 && seen[STREAM_TYPE_AUDIO] < counts[STREAM_TYPE_AUDIO]) {
                EXPECT_GE(last[STREAM_TYPE_AUDIO], last[STREAM_TYPE_VIDEO] - longest[STREAM_TYPE_VIDEO]);
            }
        }
    }

    zorvan::test::TempDir m_dir;
    std::filesystem::path m_out;
    std::unique_ptr<CAVFormat> m_format;
    CDestFile m_dest;
    IDSWriter* m_muxer = nullptr;
};

TEST(MapWriterError, EngineResultsAsHResults)
{
    const std::pair<int32_t, HRESULT> table[] = {
        {RC_OK, S_OK},
        {RC_NOT_AVAILABLE, E_NOTIMPL},
        {RC_NOT_SUPPORTED, E_NOTIMPL},
        {RC_OUT_OF_MEMORY, E_OUTOFMEMORY},
        {RC_DISK_FULL, static_cast<HRESULT>(0x80070070)},
        {RC_USER_ABORT, E_FAIL},
        {RC_FAIL, E_FAIL},
        {RC_END_OF_FILE, E_FAIL},
        {-1000, E_FAIL},
    };
    for (auto [rc, hr] : table)
        EXPECT_EQ(MapWriterError(rc), hr) << "result " << rc;
}

// Pushed to and pulling: an MP4 that ffprobe reads with every picture and the whole tone, the
// samples reaching the writer in the order of the stream written least far.
class GenDShowMuxerWritesTest : public GenDShowMuxerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GenDShowMuxerWritesTest, WritesAnMp4FfprobeReads)
{
    const bool pull = GetParam();
    ASSERT_NO_FATAL_FAILURE(Prepare(kSmall, FORMAT_ID_MP4, "out.mp4", pull));
    ASSERT_NO_FATAL_FAILURE(Build());
    const Events events = Play();
    ASSERT_TRUE(events.Has(EC_COMPLETE));
    EXPECT_FALSE(events.Has(EC_ERRORABORT));
    EXPECT_TRUE(AsGenericMuxer(m_muxer)->IsCompleted());

    EXPECT_EQ(Field(Probe(m_out, "v:0", "stream=codec_name")), std::vector<std::string>{"mpeg4"});
    EXPECT_EQ(Field(Probe(m_out, "a:0", "stream=codec_name")), std::vector<std::string>{"aac"});
    const auto frames = Lines(Probe(m_out, "v:0", "frame=pts_time"));
    const auto source = Lines(Probe(m_src, "v:0", "frame=pts_time"));
    EXPECT_EQ(frames.size(), source.size());
    const double duration = std::atof(Probe(m_out, "", "format=duration").c_str());
    EXPECT_NEAR(duration, 4.0, 0.1);
    if (!pull)
        ExpectInterleaved(false);
}

INSTANTIATE_TEST_SUITE_P(PushAndPull, GenDShowMuxerWritesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Pull") : std::string("Push"); });

// A DVD destination: audio goes first, and after each write audio trails video by less than
// one video sample.
TEST_F(GenDShowMuxerTest, DvdAudioLeadsVideoByAtMostOneSample)
{
    ASSERT_NO_FATAL_FAILURE(Prepare(kPal, FORMAT_ID_DVD_PAL, "out.mpg", false));
    ASSERT_NO_FATAL_FAILURE(Build());
    const Events events = Play();
    ASSERT_TRUE(events.Has(EC_COMPLETE));
    ExpectInterleaved(true);

    // The file's order is its multiplexer's (which schedules packs by its own buffer model);
    // ffprobe checks what was written.
    EXPECT_EQ(Field(Probe(m_out, "v:0", "stream=codec_name")), std::vector<std::string>{"mpeg2video"});
    EXPECT_EQ(Field(Probe(m_out, "a:0", "stream=codec_name")), std::vector<std::string>{"mp2"});
    EXPECT_EQ(Lines(Probe(m_out, "v:0", "frame=pts_time")).size(), Lines(Probe(m_src, "v:0", "frame=pts_time")).size());
}

// Stop while the writer writes: EC_USERABORT, or no end event at all with the silent flag,
// and the stop returns.
class GenDShowMuxerStopTest : public GenDShowMuxerTest,
                              public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(GenDShowMuxerStopTest, StopDuringWriting)
{
    const auto [pull, silent] = GetParam();
    ASSERT_NO_FATAL_FAILURE(Prepare(kSmall, FORMAT_ID_MP4, "out.mp4", pull));
    ASSERT_NO_FATAL_FAILURE(Build());
    ComPtr<IMediaFilter> filter;
    m_graph.QueryInterface(&filter);
    filter->SetSyncSource(nullptr);
    ComPtr<IMediaControl> control;
    m_graph.QueryInterface(&control);
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    ASSERT_TRUE(WaitForWrites(m_writer, 10));
    if (silent)
        AsGenericMuxer(m_muxer)->SetSilent(true);
    ASSERT_TRUE(SUCCEEDED(control->Stop()));
    // The push muxer's Stop returns once its thread ended; a pulling writer ends on its own
    // thread.
    if (pull) {
        ASSERT_TRUE(WaitForEnd(m_writer));
    }
    const Events events = DrainEvents(m_graph.Get(), false);
    EXPECT_FALSE(events.Has(EC_COMPLETE));
    EXPECT_FALSE(events.Has(EC_ERRORABORT));
    EXPECT_EQ(events.Has(EC_USERABORT), !silent);
    EXPECT_FALSE(AsGenericMuxer(m_muxer)->IsCompleted());
    EXPECT_LT(WriteLogOf(m_writer).size(), Lines(Probe(m_src, "v:0", "frame=pts_time")).size());
}

INSTANTIATE_TEST_SUITE_P(Variants, GenDShowMuxerStopTest, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Pull" : "Push") +
                                    (std::get<1>(info.param) ? "Silent" : "");
                         });

// A pulled stream that nothing arrives on: the pull fails after TimeWaitForPullSample and
// the writer ends with a failure.
TEST_F(GenDShowMuxerTest, PullWithNothingQueuedFailsAfterTheWait)
{
    ASSERT_NO_FATAL_FAILURE(Prepare(kSmall, FORMAT_ID_MP4, "out.mp4", true));
    // Set before the writer begins writing: it pulls from then on.
    gDShowEditorParams.m_iTimeWaitForPullSample = 1;
    ASSERT_NO_FATAL_FAILURE(Build(false));
    ASSERT_TRUE(WaitForEnd(m_writer));
    EXPECT_TRUE(WriteLogOf(m_writer).empty());
    const Events events = DrainEvents(m_graph.Get(), false);
    ASSERT_TRUE(events.Has(EC_ERRORABORT));
    EXPECT_FALSE(events.Has(EC_COMPLETE));
    EXPECT_FALSE(AsGenericMuxer(m_muxer)->IsCompleted());
}

// The writing side of the full-disk case, run in a child whose file size limit is small:
// prints the end event and its code.
TEST_F(GenDShowMuxerTest, DISABLED_FullDiskChild)
{
    const char* out = std::getenv("ZORVAN_FULL_DISK_OUT");
    ASSERT_NE(out, nullptr);
    // Past the limit a write fails with EFBIG instead of the signal ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_NO_FATAL_FAILURE(Prepare(kSmall, FORMAT_ID_MP4, "out.mp4", std::getenv("ZORVAN_FULL_DISK_PULL") != nullptr));
    m_dest.SetDestFileName((std::filesystem::path(out) / "out.mp4").string());
    ASSERT_NO_FATAL_FAILURE(Build());
    const Events events = Play();
    for (auto& [code, hr] : events.list)
        if (code == EC_COMPLETE || code == EC_ERRORABORT || code == EC_USERABORT)
            std::printf("END %ld 0x%08x\n", static_cast<long>(code), static_cast<unsigned>(hr));
}

// A full disk, pushed to or pulling: the writer's failure reaches the graph as EC_ERRORABORT
// with 0x80070070.
TEST_F(GenDShowMuxerTest, FullDiskEndsWithDiskFull)
{
    std::string error;
    ASSERT_FALSE(Source(kSmall, &error).empty()) << error;
    for (const char* pull : {"", "ZORVAN_FULL_DISK_PULL=1 "}) {
        SCOPED_TRACE(pull);
        const auto result = zorvan::test::Run(
            {"sh", "-c",
             std::string("ulimit -f 64; ") + pull +
                 "ZORVAN_FULL_DISK_OUT=\"$1\" exec \"$0\" --gtest_also_run_disabled_tests "
                 "--gtest_filter=GenDShowMuxerTest.DISABLED_FullDiskChild",
             std::filesystem::read_symlink("/proc/self/exe").string(), m_dir.path().string()},
            600);
        EXPECT_NE(result.out.find("END 3 0x80070070"), std::string::npos) << result.out << result.err;
        EXPECT_EQ(result.out.find("END 1 "), std::string::npos) << result.out;
    }
}

const CLSID CLSID_RgbPictures = platform::com::MakeGuid("3C9E51A2-6B0D-4E7F-8A14-D25B7C90E6F3");

// Ten top-down 32-bit RGB pictures of 64 x 48, 40 ms each; the picture numbered `shortAt`
// carries only part of its bytes.
class CRgbPictures final : public CSource {
public:
    CRgbPictures(HRESULT* phr, int shortAt) : CSource("RGB pictures", nullptr, CLSID_RgbPictures, phr)
    {
        m_pPin = new CPin(phr, this, shortAt);   // the filter owns its pins
    }
    IPin* Pin() { return m_pPin; }

private:
    class CPin final : public CSourceStream {
    public:
        CPin(HRESULT* phr, CSource* filter, int shortAt) : CSourceStream("RGB pin", phr, filter, "Out"), m_iShortAt(shortAt)
        {
        }
        HRESULT GetMediaType(int position, CMediaType* mt) override
        {
            if (position > 0)
                return VFW_S_NO_MORE_ITEMS;
            mt->InitMediaType();
            mt->SetType(&MEDIATYPE_Video);
            mt->SetSubtype(&MEDIASUBTYPE_RGB32);
            mt->SetFormatType(&FORMAT_VideoInfo);
            mt->SetSampleSize(kBytes);
            auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
            *vih = VIDEOINFOHEADER{};
            vih->AvgTimePerFrame = 400000;
            vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
            vih->bmiHeader.biWidth = 64;
            vih->bmiHeader.biHeight = -48;
            vih->bmiHeader.biPlanes = 1;
            vih->bmiHeader.biBitCount = 32;
            vih->bmiHeader.biSizeImage = kBytes;
            return S_OK;
        }
        HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override
        {
            ALLOCATOR_PROPERTIES want = *request, actual{};
            want.cbBuffer = kBytes;
            want.cBuffers = 3;
            return allocator->SetProperties(&want, &actual);
        }
        HRESULT FillBuffer(IMediaSample* sample) override
        {
            if (m_iNext == 10)
                return S_FALSE;
            BYTE* data = nullptr;
            sample->GetPointer(&data);
            std::memset(data, 0x40 + 16 * m_iNext, kBytes);
            sample->SetActualDataLength(m_iNext == m_iShortAt ? kBytes / 2 : kBytes);
            REFERENCE_TIME start = m_iNext * 400000LL, stop = start + 400000;
            sample->SetTime(&start, &stop);
            sample->SetSyncPoint(1);
            ++m_iNext;
            return S_OK;
        }

    private:
        static constexpr LONG kBytes = 64 * 48 * 4;
        int m_iShortAt;
        int m_iNext = 0;
    };
    CPin* m_pPin;
};

// A 32-bit RGB connection to a planar 4:2:0 destination: the muxer converts each picture. One
// that cannot be converted (it lacks half its bytes) fails the writing instead of letting the
// file end short as if complete.
TEST(GenDShowMuxerConversion, ConvertsPicturesAndFailsOnOneItCannotConvert)
{
    // The picture functions come from the FFmpeg loader, which programs load at start-up.
    ASSERT_EQ(GetAVHelper()->Load(), 0) << GetAVHelper()->GetLoadError();
    for (int shortAt : {-1, 5}) {
        SCOPED_TRACE(shortAt);
        zorvan::test::TempRoot root;
        zorvan::test::TempDir dir;
        CEngineFactory factory(std::vector<EngineMaker>{LavEngineMaker({".avi"})});
        auto* engine = static_cast<CLavEngine*>(factory.FindEngine(ENGINE_ID_LAVTEST));
        ASSERT_NE(engine, nullptr);
        CAVFormat format(ENGINE_ID_LAVTEST, FORMAT_ID_MP4, false);
        CDestFile dest;
        dest.SetFormat(&format);
        dest.SetDestFileName((dir / "out.mp4").string());
        auto video = std::make_unique<CExtVideoInfo>();
        video->m_iWidth = 64;
        video->m_iHeight = 48;
        video->m_iRate = 25;
        video->m_iScale = 1;
        dest.GetOrCreateStreamDef(STREAM_TYPE_VIDEO)->AddParamSet(std::move(video));
        dest.FindStreamDef(STREAM_TYPE_AUDIO)->m_bSkip = 1;

        ComPtr<IGraphBuilder> graph;
        ASSERT_TRUE(SUCCEEDED(platform::com::CoCreateInstance(CLSID_FilterGraph, nullptr,
                                                              platform::com::CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                                              reinterpret_cast<void**>(&graph))));
        HRESULT hr = S_OK;
        auto* source = new CRgbPictures(&hr, shortAt);
        ComPtr<IBaseFilter> sourceFilter;
        source->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&sourceFilter));
        ASSERT_EQ(graph->AddFilter(sourceFilter.Get(), "RGB pictures"), S_OK);
        IDSWriter* muxer = nullptr;
        CAVWriter* writer = nullptr;
        ASSERT_EQ(factory.CreateDShowWriter(&dest, graph.Get(), &muxer, &writer, 0), S_OK);
        // Straight in, so that the muxer is the one converting.
        ComPtr<IBaseFilter> muxerFilter = zorvan::test::media::FindByClass(graph.Get(), CLSID_GenDShowMuxer);
        ASSERT_TRUE(muxerFilter);
        ComPtr<IPin> in;
        ASSERT_EQ(muxerFilter->FindPin("InputPinV", &in), S_OK);
        ASSERT_EQ(graph->ConnectDirect(source->Pin(), in.Get(), nullptr), S_OK);
        AM_MEDIA_TYPE connected{};
        ASSERT_EQ(in->ConnectionMediaType(&connected), S_OK);
        EXPECT_EQ(connected.subtype, MEDIASUBTYPE_RGB32);
        FreeMediaType(connected);

        ComPtr<IMediaFilter> filter;
        graph.QueryInterface(&filter);
        filter->SetSyncSource(nullptr);
        ComPtr<IMediaControl> control;
        graph.QueryInterface(&control);
        ASSERT_TRUE(SUCCEEDED(control->Run()));
        const Events events = DrainEvents(graph.Get(), true);
        control->Stop();
        const size_t written = WriteLogOf(writer).size();
        if (shortAt < 0) {
            EXPECT_TRUE(events.Has(EC_COMPLETE));
            EXPECT_EQ(written, 10u);
            EXPECT_EQ(Lines(Probe(dir / "out.mp4", "v:0", "frame=pts_time")).size(), 10u);
        } else {
            EXPECT_FALSE(events.Has(EC_COMPLETE));
            ASSERT_TRUE(events.Has(EC_ERRORABORT));
            for (auto& [code, result] : events.list) {
                if (code == EC_ERRORABORT) {
                    EXPECT_EQ(result, E_FAIL);
                }
            }
            EXPECT_EQ(written, 5u);
        }
        // Everything that holds the muxer goes before its writer does.
        in = nullptr;
        muxerFilter = nullptr;
        filter = nullptr;
        control = nullptr;
        graph = nullptr;
        sourceFilter = nullptr;
        engine->DestroyWriter(writer);
    }
}

} // namespace
