// The reader over real graphs: files made by ffmpeg are probed and compared with ffprobe, then
// read through the stream map into counting sinks; the job's handle modes shape the chains.
#include "engine/dshow/DSReader.h"
#include "engine/dshow/GraphUtils.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engine/model/SrcStream.h"
#include "engine/model/StreamInfo.h"
#include "graphs/tests/LogCapture.h"
#include "platform/dshow/FilterRegistry.h"
#include "platform/dshow/VendorInterfaces.h"
#include "platform/win/Folders.h"
#include "graphs/tests/support/GraphTestSupport.h"
#include "tests/support/ProbeSections.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

namespace {

using namespace bnx;
using namespace platform::dshow;
using platform::com::ComPtr;
using zorvan::test::Run;

// ---- fixtures ----

struct Fixture {
    const char* file;
    std::vector<std::string> args;   // ffmpeg arguments between the inputs and the output
};

// Two seconds at 25 frames a second give 50 frames of 0.04 s each, and the sine gives 2 * 44100 =
// 88200 samples. The reading test measures what reaches its sinks against this length.
const std::vector<std::string> kTestSrc = {"-f", "lavfi", "-i", "testsrc=d=2:size=320x240:rate=25"};
const std::vector<std::string> kSine = {"-f", "lavfi", "-i", "sine=d=2:sample_rate=44100"};

// Returns an empty string when every file was made, otherwise the name of the first file that
// failed together with ffmpeg's error text. It stops at that file, so later recipes are not run.
std::string MakeFixtures(const std::filesystem::path& dir)
{
    // Written before the loop because the t.mkv recipe opens it as its third input. Both cues end
    // within the two seconds of picture.
    zorvan::test::WriteFile(dir / "s.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n"
                                           "2\n00:00:01,000 --> 00:00:01,900\nWorld\n");
    // The extension of the output name picks the container, as ffmpeg chooses its muxer by it. The
    // video flag decides whether the test picture becomes an input; the sine is an input of every
    // recipe.
    struct Recipe {
        const char* out;
        bool video;
        bool audio;
        std::vector<std::string> codecs;
    };
    const Recipe recipes[] = {
        {"t.avi", true, true, {"-c:v", "mpeg4", "-c:a", "libmp3lame"}},
        {"t.mkv", true, true, {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "libvorbis", "-c:s", "srt"}},
        {"t.wmv", true, true, {"-c:v", "wmv2", "-c:a", "wmav2"}},
        {"t.ogg", true, true, {"-c:v", "libtheora", "-c:a", "libvorbis"}},
        {"t.flv", true, true, {"-c:v", "flv", "-c:a", "libmp3lame"}},
        {"t.wav", false, true, {"-c:a", "pcm_s16le"}},
        {"t.mp3", false, true, {"-c:a", "libmp3lame"}},
    };
    for (const Recipe& r : recipes) {
        // ffmpeg applies an option to the next file named after it, so the order is fixed: inputs,
        // then stream choice and codecs, then the output. With -y a file that already exists is
        // overwritten instead of stopping the run with a question.
        std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
        // The picture goes in before the sine, which makes it input 0 and the sine input 1, the
        // numbers the -map arguments below rely on. Without a picture, as in t.wav, the sine
        // itself is input 0.
        if (r.video)
            argv.insert(argv.end(), kTestSrc.begin(), kTestSrc.end());
        argv.insert(argv.end(), kSine.begin(), kSine.end());
        const bool subs = std::string(r.out) == "t.mkv";
        // Once -map is given, ffmpeg takes only the streams named and in the order named. That
        // makes t.mkv video 0, audio 1 and subtitle 2, the indexes the subtitle test asks for.
        if (subs) {
            argv.insert(argv.end(), {"-i", (dir / "s.srt").string(), "-map", "0:v", "-map", "1:a", "-map", "2:s"});
        }
        argv.insert(argv.end(), r.codecs.begin(), r.codecs.end());
        argv.push_back((dir / r.out).string());
        const auto result = Run(argv, 120);
        if (result.exitCode != 0)
            return std::string("ffmpeg failed for ") + r.out + ": " + result.err;
    }
    return "";
}

class DSReaderFiles : public ::testing::Test {
protected:
    // GTEST_SKIP leaves SetUp and keeps the test body from running, so a machine without the tools
    // reports skipped tests and no failures.
    void SetUp() override
    {
        if (!zorvan::test::HaveProgram("ffmpeg") || !zorvan::test::HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        std::string error;
        // An empty path is taken as a failure to make the fixtures, and error is then printed as
        // the reason.
        m_dir = zorvan::test::SharedFixtures("dsreader-media-1", MakeFixtures, &error);
        ASSERT_FALSE(m_dir.empty()) << error;
    }
    std::string Path(const char* name) const { return (m_dir / name).string(); }

    std::filesystem::path m_dir;
};

// ---- ffprobe ----

using Fields = std::map<std::string, std::string>;

// The streams as ffprobe describes them, and the format's duration in the same run: each start
// of ffprobe costs most of a second of processor time in loading its libraries.
std::vector<Fields> FfprobeStreams(const std::string& file, double* duration = nullptr)
{
    // The compact writer prints one line for each section, such as
    // stream|codec_type=video|width=320, which ProbeSections splits into a kind and its fields. An
    // audio stream has no width field, so callers must look at a stream's type before they ask for
    // a field with at().
    const auto r = Run({"ffprobe", "-v", "error", "-show_entries",
                        "stream=codec_type,width,height,avg_frame_rate,sample_rate,channels,bits_per_sample:"
                        "format=duration",
                        "-of", "compact", file},
                       60);
    std::vector<Fields> streams;
    // Streams are kept in the order ffprobe prints them, so the position in the result serves as
    // the stream index. A null duration pointer skips the format section. A format without a
    // duration gives -1, while a text such as N/A becomes 0 through atof. If no format section is
    // printed, the caller's value stays as it was.
    for (auto& [kind, f] : zorvan::test::ProbeSections(r.out)) {
        if (kind == "stream" && !f.empty())
            streams.push_back(f);
        else if (kind == "format" && duration)
            *duration = f.count("duration") ? std::atof(f["duration"].c_str()) : -1;
    }
    return streams;
}

// For calls whose arguments make ffprobe print a single number, such as a duration or a frame
// count.
double FfprobeNumber(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = Run(argv, 120);
    // stod stops at the first character that is not part of the number, so a trailing newline does
    // no harm. It throws on empty or non-numeric output, which becomes -1, a value that no real
    // duration or frame count can equal.
    try {
        return std::stod(r.out);
    } catch (...) {
        return -1;
    }
}

double FfprobeDuration(const std::string& file)
{
    return FfprobeNumber({"-show_entries", "format=duration", "-of", "csv=p=0", file});
}

// ffprobe writes frame rates as fractions: "25/1" gives 25 and "30000/1001" about 29.97. For an
// unknown rate it writes "0/0", which gives 0 here instead of a division by zero. Text that holds
// no number makes stod throw.
double Ratio(const std::string& text)
{
    const size_t slash = text.find('/');
    if (slash == std::string::npos)
        return std::stod(text);
    const double den = std::stod(text.substr(slash + 1));
    return den == 0 ? 0 : std::stod(text.substr(0, slash)) / den;
}

// Translates ffprobe's word for a stream into the constant the reader uses. Other kinds, such as
// data or attachment, give -1.
int StreamTypeOf(const std::string& codecType)
{
    if (codecType == "video")
        return STREAM_TYPE_VIDEO;
    if (codecType == "audio")
        return STREAM_TYPE_AUDIO;
    if (codecType == "subtitle")
        return STREAM_TYPE_SUBPICTURE;
    return -1;
}

// ---- probing ----

TEST_F(DSReaderFiles, ProbeDescribesEveryStreamAsFfprobeDoes)
{
    const char* files[] = {"t.avi", "t.mkv", "t.wmv", "t.ogg", "t.flv", "t.wav", "t.mp3"};
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const std::string path = Path(name);
        CDSReader reader(nullptr);
        CSrcFile file;
        ASSERT_EQ(reader.ProbeFile(path, nullptr, &file), S_OK);
        EXPECT_EQ(file.m_pSrcFormat, nullptr) << "no engine, no format";

        double seconds = -1;
        const auto expected = FfprobeStreams(path, &seconds);
        // This has to hold before the loop starts, because the reader's stream index is used to
        // look into ffprobe's list.
        ASSERT_EQ(file.GetStreamCount(), static_cast<int32_t>(expected.size()));
        // The tolerance of the duration check after the loop is one frame. Files without video
        // keep this default; with video it becomes 1 / fps, which is again 0.04 s at 25 frames a
        // second.
        double frameSeconds = 0.04;
        for (int32_t i = 0; i < file.GetStreamCount(); ++i) {
            SCOPED_TRACE("stream " + std::to_string(i));
            const CSrcStream* s = file.GetStream(i);
            const Fields& f = expected[static_cast<size_t>(i)];
            EXPECT_EQ(s->GetStreamType(), StreamTypeOf(f.at("codec_type")));
            EXPECT_EQ(s->m_iID, i);
            if (const CBasicVideoInfo* v = s->GetVideoInfo()) {
                EXPECT_EQ(v->m_iWidth, std::stoi(f.at("width")));
                // A bitmap header may carry a negative height for rows stored from the top down,
                // so only the magnitude is compared with ffprobe.
                EXPECT_EQ(std::abs(v->m_iHeight), std::stoi(f.at("height")));
                // The frame rate is held as a fraction of two integers, for example 25 / 1, so a
                // scale of zero must stop the test before the division.
                ASSERT_GT(v->m_iScale, 0);
                const double fps = static_cast<double>(v->m_iRate) / v->m_iScale;
                EXPECT_NEAR(fps, Ratio(f.at("avg_frame_rate")), 0.01);
                // A stream's codec id is the base plus the stream's index: stream 0 has the base
                // itself and stream 1 the base plus one. The handler's codec list follows the same
                // numbering.
                EXPECT_EQ(v->m_iCodecID, SOURCE_CODEC_ID_BASE + i);
                frameSeconds = 1.0 / fps;
            } else if (const CBasicAudioInfo* a = s->GetAudioInfo()) {
                EXPECT_EQ(a->iSampleRate, std::stoi(f.at("sample_rate")));
                EXPECT_EQ(a->nChannels, std::stoi(f.at("channels")));
                // ffprobe gives 0 for compressed audio, where a container's header may still
                // state the sample size the stream decodes to.
                const int bits = std::stoi(f.at("bits_per_sample"));
                // Just one combination is let through: ffprobe gives 0 and the reader gives 16.
                // For t.wav both sides give 16 and are compared, and a reader's 24 against
                // ffprobe's 0 would fail.
                if (bits != 0 || a->nBitsPerSample != 16) {
                    EXPECT_EQ(a->nBitsPerSample, bits);
                }
                EXPECT_EQ(a->m_iCodecID, SOURCE_CODEC_ID_BASE + i);
            }
        }
        // The duration is counted in microseconds, so 2000000 stands for two seconds. The added
        // 1e-6 allows for rounding to a whole microsecond.
        EXPECT_NEAR(static_cast<double>(file.m_llDuration) / 1e6, seconds, frameSeconds + 1e-6);
        EXPECT_EQ(reader.GetDuration(), file.m_llDuration);
    }
}

// The first block follows the subtitle of t.mkv from the probe into a read graph. The table then
// checks the codec list kept by the format handler together with the stream info kept in the
// description.
TEST_F(DSReaderFiles, ProbeNamesSubtitlesAfterTheirPinAndMarksMpegLayer3)
{
    {
        CDSReader reader(nullptr);
        CSrcFile file;
        ASSERT_EQ(reader.ProbeFile(Path("t.mkv"), nullptr, &file), S_OK);
        ASSERT_EQ(file.GetStreamCount(), 3);
        const CSrcStream* sub = file.GetStream(2);
        EXPECT_EQ(sub->GetStreamType(), STREAM_TYPE_SUBPICTURE);
        // A probed subtitle starts out as skipped. A caller that wants a stream clears this flag
        // and maps the stream, as the reading tests do for video and audio.
        EXPECT_EQ(sub->m_bSkip, 1);
        EXPECT_FALSE(sub->m_szName.empty());

        // The read graph's stream map names the same pin.
        zorvan::graphtest::TestGraph graph;
        // A second reader works from the description that the first one filled. No stream was
        // mapped, yet the map has three entries: an unmapped stream still gets its entry, which is
        // why map index and stream index can be compared directly.
        CDSReader readReader(nullptr);
        ASSERT_EQ(readReader.CreateReader(&file, graph.Graph(), nullptr, false), S_OK);
        ASSERT_EQ(readReader.GetStreamCount(), 3);
        EXPECT_EQ(static_cast<CDSInputStream*>(readReader.GetStream(2))->GetName(), sub->m_szName);
    }
    struct Case {
        const char* file;
        int stream;
        const char* name; // null: any
        bool mp3;
        bool decoded;     // the pin feeds a decoder, whose name the stream carries
    };
    const Case cases[] = {
        {"t.mp3", 0, "MPEG-1 Layer-3", true, true},   // an MPEG-1 wave format with layer 3
        {"t.avi", 1, nullptr, true, true},            // wave format tag 0x55
        {"t.wav", 0, nullptr, false, false},          // PCM goes straight to the audio renderer
        {"t.mkv", 1, "Vorbis", false, true},
        {"t.mkv", 0, "AVC1", false, true},            // the four-character code of the header
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        CDSReader reader(nullptr);
        CSrcFile file;
        ASSERT_EQ(reader.ProbeFile(Path(c.file), nullptr, &file), S_OK);
        // This refers into the format handler held by the reader, so it is valid only while that
        // reader lives. The list is indexed by stream, hence the size check before the element is
        // taken.
        const auto& codecs = reader.GetFormat()->m_SourceCodecs;
        ASSERT_GT(codecs.size(), static_cast<size_t>(c.stream));
        const auto& codec = codecs[static_cast<size_t>(c.stream)];
        EXPECT_EQ(codec.codecId, SOURCE_CODEC_ID_BASE + c.stream);
        if (c.name) {
            EXPECT_EQ(codec.name, c.name);
        }
        EXPECT_FALSE(codec.name.empty());
        EXPECT_EQ(codec.mp3, c.mp3);
        const CParamSet* info = file.GetStream(c.stream)->GetStreamInfo();
        // The info is cast to its derived class and dereferenced just below, so a null pointer has
        // to end the test here.
        ASSERT_NE(info, nullptr);
        // Two names are kept apart: codec.name tells the format of the data, and this one the
        // decoder behind the pin. PCM in t.wav shows the difference, since its codec has a name
        // while this name is empty.
        EXPECT_EQ(static_cast<const CBasicStreamInfo*>(info)->m_szName.empty(), !c.decoded)
            << static_cast<const CBasicStreamInfo*>(info)->m_szName;
    }
}

// Each name is tried in both ways, first by building a read graph and then by probing. Neither may
// leave something behind, be it a filter in the graph or a stream in the description.
TEST_F(DSReaderFiles, AFileThatDoesNotRenderLeavesTheGraphEmpty)
{
    zorvan::test::TempDir dir;
    zorvan::test::WriteFile(dir / "junk.avi", std::string(4096, 'x'));
    // A folder is read as a DVD (format 46); without VIDEO_TS.IFO its probe fails in the
    // navigator (the DVD tests check that failure).
    std::filesystem::create_directories(dir / "disc.dvd");
    for (const char* name : {"junk.avi", "disc.dvd"}) {
        SCOPED_TRACE(name);
        CSrcFile file;
        // Building a read graph takes the path from the description, whereas ProbeFile below gets
        // it as an argument and starts from an empty description.
        file.m_szSrcFile = (dir / name).string();
        zorvan::graphtest::TestGraph graph;
        CDSReader reader(nullptr);
        EXPECT_EQ(reader.CreateReader(&file, graph.Graph(), nullptr, false), VFW_E_CANNOT_RENDER);
        ComPtr<IEnumFilters> filters;
        ASSERT_EQ(graph.Graph()->EnumFilters(&filters), S_OK);
        ComPtr<IBaseFilter> any;
        ULONG fetched = 0;
        // Next returns S_OK only when it hands out the one filter asked for, so another result
        // here means that the graph is empty.
        EXPECT_NE(filters->Next(1, &any, &fetched), S_OK) << "a filter stayed in the graph";

        CSrcFile probed;
        CDSReader prober(nullptr);
        const HRESULT probe = prober.ProbeFile((dir / name).string(), nullptr, &probed);
        if (std::string(name) == "junk.avi")
            EXPECT_EQ(probe, VFW_E_CANNOT_RENDER);
        else
            EXPECT_TRUE(FAILED(probe));
        EXPECT_EQ(probed.GetStreamCount(), 0);
    }
}

// The handler's ASF step is called directly, without a reader around it, so the duration can come
// only from this one call.
TEST_F(DSReaderFiles, TheAsfReaderGivesTheDurationOfItsHeader)
{
    zorvan::test::TempDir dir;
    zorvan::test::WriteFile(dir / "junk.wmv", std::string(4096, 'x'));
    struct Case {
        std::string path;
        bool opens;
    };
    const Case cases[] = {{Path("t.wmv"), true}, {(dir / "junk.wmv").string(), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CSrcFile file;
        // A marker value: a successful open has to replace it with the real duration, and a failed
        // one has to leave it alone.
        file.m_llDuration = 123;
        CDSFormat format(nullptr, nullptr);
        // The duration is written into this description, so the handler must know it before the
        // filter is created.
        format.SetSrcFile(&file);
        zorvan::graphtest::TestGraph graph;
        const HRESULT hr = format.CreateWMAsfReaderFilter(c.path, graph.Graph());
        if (c.opens) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_NEAR(static_cast<double>(file.m_llDuration) / 1e6, FfprobeDuration(c.path), 0.1);
            ComPtr<IBaseFilter> reader;
            // The handler puts the filter into the graph under this fixed name, by which it can be
            // found again.
            EXPECT_EQ(graph.Graph()->FindFilterByName("Source URL Filter", &reader), S_OK);
        } else {
            EXPECT_TRUE(FAILED(hr));
            EXPECT_EQ(file.m_llDuration, 123) << "a failed read keeps the duration";
        }
    }
}

// ---- reading ----

// Every filter of the graph but the source has a connected input pin: nothing was left behind
// half removed.
bool NoOrphanFilters(IGraphBuilder* graph, std::string* orphan)
{
    ComPtr<IEnumFilters> filters;
    if (FAILED(graph->EnumFilters(&filters)))
        return false;
    ComPtr<IBaseFilter> filter;
    ULONG fetched = 0;
    while (filters->Next(1, &filter, &fetched) == S_OK && filter) {
        ComPtr<IPin> in;
        // Attach takes over the reference that GetPin returns, so it is released once and not
        // leaked. A filter without an input pin is a source and passes. Of a filter with several
        // inputs only the pin returned here is looked at.
        in.Attach(GetPin(filter, PINDIR_INPUT));
        if (in && !IsPinConnected(in)) {
            // QueryFilterInfo hands out the graph pointer with a reference of its own. It has to
            // be released here, or the graph would outlive the test.
            FILTER_INFO info;
            if (SUCCEEDED(filter->QueryFilterInfo(&info)) && info.pGraph)
                info.pGraph->Release();
            *orphan = info.achName;
            return false;
        }
    }
    return true;
}

// The journal is shared with the recording filter built on it, so the recorded samples can still
// be read whatever happens to the filter.
struct Sink {
    std::shared_ptr<zorvan::graphtest::Journal> journal = std::make_shared<zorvan::graphtest::Journal>();
    ComPtr<IBaseFilter> filter;
};

// Each file goes through the whole path: probe, map the first video and the first audio stream,
// build the graph, connect one sink to each stream, run to the end and count what arrived.
TEST_F(DSReaderFiles, MappedStreamsDeliverEveryFrameAndTheAudioOfTheDuration)
{
    const char* files[] = {"t.avi", "t.mkv", "t.wmv", "t.ogg", "t.flv"};
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const std::string path = Path(name);
        CSrcFile file;
        {
            // The prober is gone before the reader is made. What passes between the two is the
            // description in file, together with the choices made on its streams.
            CDSReader prober(nullptr);
            ASSERT_EQ(prober.ProbeFile(path, nullptr, &file), S_OK);
        }
        CSrcStream* video = nullptr;
        CSrcStream* audio = nullptr;
        for (int32_t i = 0; i < file.GetStreamCount(); ++i) {
            CSrcStream* s = file.GetStream(i);
            if (!video && s->GetStreamType() == STREAM_TYPE_VIDEO)
                video = s;
            if (!audio && s->GetStreamType() == STREAM_TYPE_AUDIO)
                audio = s;
        }
        ASSERT_NE(video, nullptr);
        ASSERT_NE(audio, nullptr);
        // Clearing the skip flag and mapping come before CreateReader, because the reader decides
        // while it builds the graph which pins to keep. A stream mapped later would have no pin to
        // hand out.
        for (CSrcStream* s : {video, audio}) {
            s->m_bSkip = 0;
            file.MapStream(s);
        }

        zorvan::graphtest::TestGraph graph;
        CDSReader reader(nullptr);
        ASSERT_EQ(reader.CreateReader(&file, graph.Graph(), nullptr, true), S_OK);

        Sink sinks[2];
        CSrcStream* streams[2] = {video, audio};
        for (int i = 0; i < 2; ++i) {
            sinks[i].filter = zorvan::graphtest::CreateRecordingSink(sinks[i].journal);
            ASSERT_EQ(graph.Add(sinks[i].filter, i == 0 ? "video sink" : "audio sink"), S_OK);
            ComPtr<IPin> out;
            ASSERT_EQ(reader.GetOutputPin(streams[i], &out), S_OK);
            // Connect may put further filters between the two pins when they do not agree on a
            // type directly, so the sink need not accept the type the reader's pin offers.
            ASSERT_EQ(graph.Graph()->Connect(out, zorvan::graphtest::FreePin(sinks[i].filter, PINDIR_INPUT)), S_OK);
        }
        ASSERT_EQ(graph.Control()->Run(), S_OK);
        // Both sinks must have seen the end of their stream before the graph is stopped, since
        // Stop would cut off samples still on their way and the counts below would be too low.
        for (Sink& s : sinks)
            ASSERT_TRUE(s.journal->WaitForEndOfStream(std::chrono::seconds(60)));
        graph.Control()->Stop();

        // With -count_frames ffprobe decodes the stream and counts the frames it really gets, and
        // does not trust a number in the header. If the call fails, -1 is returned, which no
        // sample count can equal.
        const double frames =
            FfprobeNumber({"-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames", "-of",
                           "csv=p=0", path});
        EXPECT_EQ(static_cast<double>(sinks[0].journal->Samples().size()), frames);

        const auto type = sinks[1].journal->ConnectionType();
        ASSERT_TRUE(type.has_value());
        // The format block may be read as a WAVEFORMATEX only when the type says so, so this check
        // comes before the cast.
        ASSERT_EQ(type->formattype, FORMAT_WaveFormatEx);
        const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(type->pbFormat);
        int64_t bytes = 0;
        for (const auto& e : sinks[1].journal->Samples())
            bytes += e.length;
        ASSERT_GT(wf->nBlockAlign, 0);
        // Dividing by the block size counts samples per channel: 176400 bytes of 16-bit mono, at 2
        // bytes a block, are 88200 samples, whatever buffer sizes the bytes came in.
        const double samples = static_cast<double>(bytes) / wf->nBlockAlign;
        // The ffmpeg CLI decoding the same stream is the measure (encoders add a delay and pad
        // the last frame); and that is the stream's two seconds within two codec frames.
        const auto decoded =
            zorvan::test::Run({"ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-f", "s16le", "-ac", "1", "-"}, 120);
        ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
        // The decoded output is 16-bit mono, so half its size is the sample count. The tolerance
        // is one millisecond, 44.1 samples at 44100 Hz.
        EXPECT_NEAR(samples, static_cast<double>(decoded.out.size()) / 2, wf->nSamplesPerSec / 1000.0);
        // Two frames of 1152 samples are 2304 samples, so at 44100 Hz the length may differ from
        // two seconds by about 0.052 s.
        EXPECT_NEAR(samples / wf->nSamplesPerSec, 2.0, 2 * 1152.0 / wf->nSamplesPerSec);
    }
}

// One description is used in both blocks, and only the video's handle mode changes between them.
// The mapping made before the first block therefore still holds in the second.
TEST_F(DSReaderFiles, HandleModesShapeTheChainBehindEachPin)
{
    const std::string path = Path("t.avi");
    CSrcFile file;
    {
        CDSReader prober(nullptr);
        ASSERT_EQ(prober.ProbeFile(path, nullptr, &file), S_OK);
    }
    CSrcStream* video = file.GetStream(0);
    CSrcStream* audio = file.GetStream(1);
    video->m_bSkip = 0;
    video->m_iHandleMode = CSrcStream::STREAM_COPY;
    file.MapStream(video);

    // Stored video of a converted source; the audio is not used.
    {
        zorvan::graphtest::TestGraph graph;
        CDSReader reader(nullptr);
        ASSERT_EQ(reader.CreateReader(&file, graph.Graph(), nullptr, true), S_OK);
        ComPtr<IPin> out;
        ASSERT_EQ(reader.GetOutputPin(video, &out), S_OK);
        ComPtr<IBaseFilter> owner;
        owner.Attach(bnx::GetFilter(out));
        // For a copied stream the pin must belong to the splitter itself: a pin of a decoder would
        // deliver pictures instead of the stored data.
        EXPECT_EQ(owner.Get(), reader.GetFormat()->m_pMuxDemux.Get()) << "not the splitter's own pin";
        AM_MEDIA_TYPE* mt = nullptr;
        ComPtr<IEnumMediaTypes> types;
        ASSERT_EQ(out->EnumMediaTypes(&types), S_OK);
        ULONG fetched = 0;
        ASSERT_EQ(types->Next(1, &mt, &fetched), S_OK);
        // The type offered must be the stored one, so none of these four uncompressed picture
        // types may come first.
        EXPECT_NE(mt->subtype, MEDIASUBTYPE_RGB32);
        EXPECT_NE(mt->subtype, MEDIASUBTYPE_YV12);
        EXPECT_NE(mt->subtype, MEDIASUBTYPE_IYUV);
        EXPECT_NE(mt->subtype, MEDIASUBTYPE_YUY2);
        // Next allocates the media type and its format block for the caller, and DeleteMediaType
        // frees both.
        DeleteMediaType(mt);

        // The unmapped audio: no pin, its splitter pin cut loose, its decoder gone.
        ComPtr<IPin> none;
        // S_FALSE tells that the stream is known but has no pin. As it counts as success for
        // SUCCEEDED, callers must compare with S_OK or look at the pin.
        EXPECT_EQ(reader.GetOutputPin(audio, &none), S_FALSE);
        EXPECT_EQ(none.Get(), nullptr);
        ComPtr<IPin> audioPin;
        const std::string audioPinName = static_cast<CDSInputStream*>(reader.GetStream(1))->GetName();
        ASSERT_EQ(FindPinByName(reader.GetFormat()->m_pMuxDemux, PINDIR_OUTPUT, &audioPin, audioPinName.c_str()), S_OK);
        EXPECT_FALSE(IsPinConnected(audioPin));
        std::string orphan;
        EXPECT_TRUE(NoOrphanFilters(graph.Graph(), &orphan)) << orphan;

        // A second InitRead starts from an empty map.
        zorvan::graphtest::TestGraph second;
        // The same handler is started on another graph. Entries kept from the first run would
        // bring the count to four.
        ASSERT_EQ(reader.GetFormat()->InitRead(second.Graph()), S_OK);
        EXPECT_EQ(reader.GetStreamCount(), 2);
    }

    // Transcoding without the MPEG-2 transcoder installed: the stream gets no pin, and why is
    // logged.
    {
        // The destructor puts the filter back even when an ASSERT leaves the block early, so other
        // tests find the registry as it was. Being declared first, the object is destroyed last,
        // after the reader and the graph.
        struct TranscoderOff {
            TranscoderOff() { platform::dshow::SetFilterInstalled(platform::dshow::CLSID_Mpeg2VideoTranscoder, false); }
            ~TranscoderOff() { platform::dshow::SetFilterInstalled(platform::dshow::CLSID_Mpeg2VideoTranscoder, true); }
        } off;
        video->m_iHandleMode = CSrcStream::STREAM_TRANSCODE;
        // The capture has to exist before the reader is created, because the message is logged
        // while the graph is built.
        LogCapture log;
        zorvan::graphtest::TestGraph graph;
        CDSReader reader(nullptr);
        // A missing transcoder does not make the reader fail. It shows only in the stream's answer
        // and in the log.
        ASSERT_EQ(reader.CreateReader(&file, graph.Graph(), nullptr, true), S_OK);
        ComPtr<IPin> out;
        EXPECT_EQ(reader.GetOutputPin(video, &out), S_FALSE);
        EXPECT_EQ(out.Get(), nullptr);
        EXPECT_NE(log.Text().find("MPEG-2 Video Transcoder"), std::string::npos) << log.Text();
        EXPECT_EQ(reader.GetVideoFilter(video), nullptr);
    }
}

// ---- filter libraries ----

TEST(DSFormatLibrary, CreatesTheFilterOfALibraryInTheProgramFolderOnly)
{
    const CLSID testClass = platform::com::MakeGuid("6E1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8");
    IBaseFilter* filter = nullptr;
    void* module = nullptr;
    // A path written for Windows, relative to the program folder.
    ASSERT_EQ(CDSFormat::LoadFilterFromLibrary(".\\DSFilterTest\\TestFilter.ax", testClass, &filter, &module), S_OK);
    ASSERT_NE(filter, nullptr);
    ASSERT_NE(module, nullptr);
    ComPtr<IPin> out;
    EXPECT_EQ(filter->FindPin("Out", &out), S_OK);
    // The pin's code lives in the library. The pin and then the filter must be released before the
    // library is freed, or their Release would run in code that is no longer loaded.
    out = nullptr;
    filter->Release();
    CDSFormat::FreeFilterLibrary(module);

    // A class the library does not make: its class object's answer.
    EXPECT_EQ(CDSFormat::LoadFilterFromLibrary("DSFilterTest/TestFilter.ax", platform::com::GUID{}, &filter, &module),
              platform::com::CLASS_E_CLASSNOTAVAILABLE);
    // The variable still held the address of the filter released above, so null here shows that
    // the function clears it on failure.
    EXPECT_EQ(filter, nullptr);
    // The module is handed out even when no filter comes of it, so the caller has to free it after
    // a failure too.
    CDSFormat::FreeFilterLibrary(module);

    // Without the entry point: E_FAIL, with the module already handed out.
    EXPECT_EQ(CDSFormat::LoadFilterFromLibrary("DSFilterTest/NoEntry.ax", testClass, &filter, &module), E_FAIL);
    EXPECT_NE(module, nullptr);
    EXPECT_EQ(filter, nullptr);
    CDSFormat::FreeFilterLibrary(module);

    zorvan::test::TempDir dir;
    const auto text = dir / "Text.ax";
    zorvan::test::WriteFile(text, "not a library\n");
    EXPECT_EQ(CDSFormat::LoadFilterFromLibrary(text.string(), testClass, &filter, &module), E_FAIL);
    // No module was loaded, so there is nothing to free. The old handle in the variable has been
    // replaced by null.
    EXPECT_EQ(module, nullptr);

    // A library of the same relative name in the current folder is never loaded.
    const auto built = platform::win::ProgramFolder() / "DSFilterTest" / "TestFilter.ax";
    std::filesystem::create_directories(dir / "Here");
    // Both copies come from the library that loaded above, so a failure here is due to where the
    // files lie and not to what they contain.
    std::filesystem::copy_file(built, dir / "Only.ax");
    std::filesystem::copy_file(built, dir / "Here" / "Only.ax");
    // The current folder belongs to the whole process. Both results are therefore stored first and
    // the folder is put back before they are checked, which also lets the temporary folder be
    // removed.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const HRESULT plain = CDSFormat::LoadFilterFromLibrary("Only.ax", testClass, &filter, &module);
    const HRESULT dotted = CDSFormat::LoadFilterFromLibrary(".\\Here\\Only.ax", testClass, &filter, &module);
    std::filesystem::current_path(previous);
    EXPECT_EQ(plain, E_FAIL);
    EXPECT_EQ(dotted, E_FAIL);
    EXPECT_EQ(filter, nullptr);
}

} // namespace
