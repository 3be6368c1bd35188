// Rendering and playing real files (made by the ffmpeg CLI) through the installed filters,
// against what ffprobe says about the same files.
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/tests/MediaFixtures.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace platform::dshow;
using namespace zorvan::test;
using namespace zorvan::test::media;
using platform::com::ComPtr;

// Passes true to the base, so these tests are skipped where ffmpeg or ffprobe is missing and need
// no check of their own.
class Playback : public FiltersTest {
protected:
    Playback() : FiltersTest(true) {}

    // For files that ffmpeg is expected to make: an empty path is a test failure, though the call
    // still returns it. Formats that an ffmpeg build may lack go through MakeFixture directly,
    // where an empty path is no error.
    std::filesystem::path Fixture(const std::string& name)
    {
        auto path = MakeFixture(m_dir.path(), name);
        EXPECT_FALSE(path.empty()) << "ffmpeg could not make " << name;
        return path;
    }

    TempRoot m_root; // the registry hive of the installed filters
    TempDir m_dir;
};

bool Contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

struct ContainerCase {
    const char* fixture;
    CLSID reader; // the filter that reads the container
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ContainerCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const ContainerCase& c, std::ostream* out)
{
    *out << c.fixture;
}

// Each row becomes a test of its own, named after its file, so the file names must stay distinct.
// Several rows may name the same reader: program streams, the VOB and the MP3 file all go to one
// splitter.
const ContainerCase kContainers[] = {
    {"mpeg1.mpg", CLSID_MainConceptMPEGSplitter}, {"mpeg2.mpg", CLSID_MainConceptMPEGSplitter},
    {"dvd.vob", CLSID_MainConceptMPEGSplitter},   {"mpeg4.avi", CLSID_AviSplitter},
    {"clip.wmv", CLSID_WMAsfReader},              {"h264.mkv", CLSID_MatroskaSplitter},
    {"vorbis.ogg", CLSID_OggDSSplitter},          {"clip.flv", CLSID_FLVSplitter},
    {"tone.wav", CLSID_WAVEParser},               {"tone.mp3", CLSID_MainConceptMPEGSplitter},
    {"clip.dv", CLSID_DVSplitter},
};

// One test per container: each plays in real time on the audio clock, so together they would
// run into one test's time limit on a small machine; apart, CTest runs them side by side.
class PlaybackOfContainer : public Playback, public ::testing::WithParamInterface<ContainerCase> {};

// Takes ffprobe's counts as the truth and plays the file once from its start. Each comparison has
// a margin of its own: one picture, less than a codec frame of sound, one percent of the duration.
TEST_P(PlaybackOfContainer, RendersFullyAndPlaysWhatFfprobeDecodes)
{
    // Audio may differ by less than one codec frame (at most 2048 samples of two channels).
    constexpr long long kAudioSlack = 2048 * 2 * 2;
    const ContainerCase& c = GetParam();
    const auto path = Fixture(c.fixture);
    // Fixture has already recorded the failure; going on would only add errors that follow from
    // it.
    if (path.empty())
        return;
    const ProbeFacts facts = FfprobeFacts(path);
    const PlayResult played = RenderAndPlay(path);
    EXPECT_EQ(played.render, S_OK);
    // Looks for the class id, which says more than a working playback: another filter that could
    // read the file would not pass.
    EXPECT_NE(std::find(played.classes.begin(), played.classes.end(), c.reader), played.classes.end())
        << "no " << platform::com::GuidToString(c.reader);
    EXPECT_EQ(played.endCode, EC_COMPLETE);
    EXPECT_TRUE(played.errors.empty()) << "first error event 0x" << std::hex
                                       << (played.errors.empty() ? 0 : played.errors[0].first);
    EXPECT_LE(std::llabs(played.videoFrames - facts.videoFrames), 1)
        << "frames " << played.videoFrames << " ffprobe " << facts.videoFrames;
    // Both sides count 16-bit samples of at most two channels, so they can be compared for files
    // with more channels too. The slack is 2048 x 2 x 2 = 8192 bytes.
    EXPECT_LE(std::llabs(played.audioBytes - facts.audioBytes), kAudioSlack)
        << "audio bytes " << played.audioBytes << " ffprobe " << facts.audioBytes;
    // Relative to the length: a file of 2.04 seconds may be off by about 0.02.
    EXPECT_NEAR(played.duration, facts.duration, facts.duration * 0.01)
        << "duration " << played.duration << " ffprobe " << facts.duration;

    // The same file renders to the same graph again.
    PlayOptions noPlay;
    noPlay.play = false;
    // Compares the names in order, so a filter added, missing or found in another place counts as
    // a difference.
    EXPECT_EQ(RenderAndPlay(path, noPlay).filters, played.filters);
}

INSTANTIATE_TEST_SUITE_P(EveryContainer, PlaybackOfContainer, ::testing::ValuesIn(kContainers),
                         [](const ::testing::TestParamInfo<ContainerCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in a test
                             // name: "mpeg1.mpg" becomes "mpeg1_mpg".
                             std::string name = info.param.fixture;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// These containers must be refused at both doors, adding a source and rendering, so that the
// caller can turn to something else.
TEST_F(Playback, QuickTimeAndRealMediaFilesAreNotClaimed)
{
    for (const char* name : {"clip.mov", "clip.mp4", "clip.rm"}) {
        SCOPED_TRACE(name);
        const auto path = MakeFixture(m_dir.path(), name);
        if (path.empty())
            continue; // this ffmpeg cannot write the format
        ComPtr<IGraphBuilder> graph;
        ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
        ComPtr<IBaseFilter> source;
        EXPECT_EQ(graph->AddSourceFilter(path.string().c_str(), nullptr, &source), VFW_E_UNKNOWN_FILE_TYPE);
        EXPECT_TRUE(FAILED(graph->RenderFile(path.string().c_str(), nullptr)));
        // A failed attempt must leave nothing behind: no source filter may stay in the graph.
        EXPECT_TRUE(FilterNames(graph).empty());
    }
}

TEST_F(Playback, SeekingPlaysFromTheNewPosition)
{
    for (const char* name : {"h264.mkv", "mpeg4.avi", "mpeg2.mpg"}) {
        SCOPED_TRACE(name);
        const auto path = Fixture(name);
        const ProbeFacts facts = FfprobeFacts(path);
        PlayOptions options;
        // One second, which is 25 frames, lies before the new position.
        options.seekSeconds = 1.0;
        const PlayResult played = RenderAndPlay(path, options);
        EXPECT_EQ(played.endCode, EC_COMPLETE);
        EXPECT_TRUE(played.errors.empty()) << "a seek is no damage";
        // 25 frames a second: the second half, give or take the frames around the seek point.
        const long long rest = facts.videoFrames - 25;
        // With 50 frames in the file, 25 are left and 23 to 27 are accepted.
        EXPECT_NEAR(double(played.videoFrames), double(rest), 2.0);
        // About half of the sound is left, so between 40 and 60 percent must arrive. Multiplying
        // before dividing keeps the integer division from losing more than a byte.
        EXPECT_LT(played.audioBytes, facts.audioBytes * 6 / 10);
        EXPECT_GT(played.audioBytes, facts.audioBytes * 4 / 10);
    }
}

// Stops a graph twice that was paused but never run, then plays that same graph to its end.
// Whatever the stops leave behind in the filters would show up as an error event or a wrong frame
// count.
TEST_F(Playback, PausedStoppedAndRunAgainPlaysWithoutAnError)
{
    // The stop reaches the decoders before the splitter's threads: what they answer then is
    // no stream error.
    for (const char* name : {"h264.mkv", "mpeg4.avi"}) {
        SCOPED_TRACE(name);
        const auto path = Fixture(name);
        ComPtr<IGraphBuilder> graph;
        ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
        ASSERT_EQ(graph->RenderFile(path.string().c_str(), nullptr), S_OK);
        ComPtr<IMediaControl> control;
        ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control)), S_OK);
        for (int round = 0; round < 2; ++round) {
            control->Pause();
            OAFilterState state = State_Stopped;
            // Waits for the pause to be complete, so that the stop meets filters that already hold
            // data and threads that are working.
            ASSERT_EQ(control->GetState(10000, &state), S_OK);
            ASSERT_EQ(control->Stop(), S_OK);
        }
        PlayResult played;
        PlayGraph(graph, PlayOptions{}, &played);
        EXPECT_EQ(played.endCode, EC_COMPLETE);
        // The message is built only when the check fails, and then there is a first error to read.
        EXPECT_TRUE(played.errors.empty()) << std::hex << played.errors.front().second;
        // Exact, unlike the container test: after the stops the file must play from its first
        // frame with none lost.
        EXPECT_EQ(played.videoFrames, FfprobeFacts(path).videoFrames);
    }
}

TEST_F(Playback, SubtitlesAndOtherStreamsWithoutRendererEndInANullRenderer)
{
    const auto subtitles = m_dir / "subs.srt";
    // Two cues, both inside the two seconds of video, so both are due before the end.
    WriteFile(subtitles, "1\n00:00:00,200 --> 00:00:01,000\nHello\n\n2\n00:00:01,200 --> 00:00:01,800\nWorld\n");
    const auto video = Fixture("mpeg4.avi");
    const auto path = m_dir / "subtitled.mkv";
    // The first -c copies the streams as they are and -c:s then overrides it for subtitles. The
    // two -map options take everything from both inputs, so picture, sound and text end up in one
    // file.
    ASSERT_EQ(zorvan::test::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", video.string(), "-i", subtitles.string(),
                   "-map", "0", "-map", "1", "-c", "copy", "-c:s", "srt", path.string()})
                  .exitCode,
              0);
    const PlayResult played = RenderAndPlay(path);
    EXPECT_EQ(played.render, S_OK);
    EXPECT_TRUE(Contains(played.filters, "Null Renderer"));
    EXPECT_EQ(played.endCode, EC_COMPLETE);
    // One sample for each cue, counted at the null renderer.
    EXPECT_EQ(played.otherSamples, 2);
    // Two seconds at 25 frames: the extra stream must not cost a picture.
    EXPECT_EQ(played.videoFrames, 50);
}

TEST_F(Playback, SurroundAudioIsMixedDownToTwoChannelsOfSixteenBits)
{
    const auto path = Fixture("surround.wav");
    const PlayResult played = RenderAndPlay(path);
    EXPECT_EQ(played.render, S_OK);
    EXPECT_EQ(played.endCode, EC_COMPLETE);
    // 48000 x 2 x 2 = 192000 bytes. PCM has no codec frames to round to, so there is no slack
    // here; channels passed on without mixing would give more.
    EXPECT_EQ(played.audioBytes, 48000LL * 2 * 2); // one second, stereo, 16 bits
}

// `major` and `subtype` pick the pin; the fields after them are what its type must then say.
struct MediaTypeCase {
    const char* fixture;
    GUID major;
    GUID subtype;
    GUID format;
    DWORD aspectX, aspectY; // for the MPEG-2 video info; 0: not checked
    WORD waveTag;           // for audio; 0: not checked
    WORD mpegLayer;         // MPEG1WAVEFORMAT layer bit; 0: not checked
};

// A row names one stream, so a file with picture and sound has two. FourCCMap puts its number into
// the first field of the GUID, lowest byte first: 0x34504D46 is the bytes 46 4D 50 34, "FMP4". The
// audio rows use it with the wave format tag, which is why 0x00FF and 0x0161 come back in the tag
// column.
const MediaTypeCase kMediaTypes[] = {
    {"dvd.vob", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 4, 3, 0, 0},
    {"dvd.vob", MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3, FORMAT_WaveFormatEx, 0, 0, 0x2000, 0},
    {"mpeg1.mpg", MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo, 0, 0, 0, 0},
    {"mpeg1.mpg", MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1Payload, FORMAT_WaveFormatEx, 0, 0, WAVE_FORMAT_MPEG, ACM_MPEG_LAYER2},
    {"tone.mp3", MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1Payload, FORMAT_WaveFormatEx, 0, 0, WAVE_FORMAT_MPEG, ACM_MPEG_LAYER3},
    {"mpeg4.avi", MEDIATYPE_Video, FourCCMap(0x34504D46 /* FMP4 */), FORMAT_VideoInfo, 0, 0, 0, 0},
    {"mpeg4.avi", MEDIATYPE_Audio, MEDIASUBTYPE_MP3, FORMAT_WaveFormatEx, 0, 0, WAVE_FORMAT_MPEGLAYER3, 0},
    {"h264.mkv", MEDIATYPE_Video, FourCCMap(0x31435641 /* AVC1 */), FORMAT_MPEG2Video, 4, 3, 0, 0},
    {"h264.mkv", MEDIATYPE_Audio, FourCCMap(0x00FF), FORMAT_WaveFormatEx, 0, 0, 0x00FF, 0},
    {"clip.wmv", MEDIATYPE_Video, FourCCMap(0x32564D57 /* WMV2 */), FORMAT_VideoInfo, 0, 0, 0, 0},
    {"clip.wmv", MEDIATYPE_Audio, FourCCMap(0x0161), FORMAT_WaveFormatEx, 0, 0, 0x0161, 0},
    {"vorbis.ogg", MEDIATYPE_Audio, MEDIASUBTYPE_Vorbis, FORMAT_VorbisFormat, 0, 0, 0, 0},
    {"tone.wav", MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, 0, 0, WAVE_FORMAT_PCM, 0},
};

// Renders each file without playing it and reads the types from the connected pins, so what is
// checked is the type that two filters agreed on, not merely one that was offered.
TEST_F(Playback, SplitterPinsOfferTypesBuiltFromTheCodecParameters)
{
    for (const auto& c : kMediaTypes) {
        SCOPED_TRACE(std::string(c.fixture) + (c.major == MEDIATYPE_Video ? " video" : " audio"));
        const auto path = Fixture(c.fixture);
        ComPtr<IGraphBuilder> graph;
        ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
        ASSERT_EQ(graph->RenderFile(path.string().c_str(), nullptr), S_OK);
        // The pin of that kind on the filter that reads the container (the first filter with
        // compressed or container output).
        bool found = false;
        ComPtr<IEnumFilters> filters;
        graph->EnumFilters(&filters);
        IBaseFilter* f = nullptr;
        // `found` ends both loops, so the first pin that matches is the only one checked.
        while (!found && filters->Next(1, &f, nullptr) == S_OK) {
            ComPtr<IBaseFilter> filter(f);
            // `filter` keeps its own count; this gives back the one that came from Next. The pins
            // below are handled the same way.
            f->Release();
            ComPtr<IEnumPins> pins;
            filter->EnumPins(&pins);
            IPin* p = nullptr;
            while (!found && pins->Next(1, &p, nullptr) == S_OK) {
                ComPtr<IPin> pin(p);
                p->Release();
                PIN_DIRECTION dir;
                CMediaType mt;
                // The order matters: `dir` is read only if QueryDirection has filled it. An output
                // that is not connected has no connection type and is passed over by the last
                // test.
                if (FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT || FAILED(pin->ConnectionMediaType(&mt)))
                    continue;
                if (mt.majortype != c.major || mt.subtype != c.subtype)
                    continue;
                found = true;
                EXPECT_EQ(mt.formattype, c.format);
                if (c.aspectX) {
                    // The struct ends in an array of one DWORD where the sequence header begins.
                    // Less those 4 bytes it is the fixed part, which must be there before the cast
                    // is read.
                    ASSERT_GE(mt.cbFormat, sizeof(MPEG2VIDEOINFO) - 4);
                    const auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(mt.pbFormat);
                    EXPECT_EQ(info->hdr.dwPictAspectRatioX, c.aspectX);
                    EXPECT_EQ(info->hdr.dwPictAspectRatioY, c.aspectY);
                    // The decoder needs the sequence header from the stream, so an empty one would
                    // not do even with the right aspect ratio.
                    EXPECT_GT(info->cbSequenceHeader, 0u);
                }
                if (c.waveTag) {
                    ASSERT_GE(mt.cbFormat, sizeof(WAVEFORMATEX));
                    const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
                    EXPECT_EQ(wf->wFormatTag, c.waveTag);
                    // cbSize counts the codec's extra bytes that follow the struct; the block must
                    // really be long enough to hold them.
                    EXPECT_GE(mt.cbFormat, sizeof(WAVEFORMATEX) + wf->cbSize);
                }
                if (c.mpegLayer) {
                    ASSERT_GE(mt.cbFormat, sizeof(MPEG1WAVEFORMAT));
                    EXPECT_EQ(reinterpret_cast<const MPEG1WAVEFORMAT*>(mt.pbFormat)->fwHeadLayer, c.mpegLayer);
                }
            }
        }
        EXPECT_TRUE(found) << "no output pin of that type";
    }
}

// Makes its own file with interlaced coding and the top field first, and expects each of the two
// settings as a flag of its own in the video info.
TEST_F(Playback, InterlacedMpeg2CarriesTheInterlaceFlag)
{
    const auto path = m_dir / "interlaced.mpg";
    ASSERT_EQ(zorvan::test::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                   "testsrc=size=720x576:rate=25", "-t", "1", "-c:v", "mpeg2video", "-flags", "+ilme+ildct", "-top", "1",
                   "-f", "vob", path.string()})
                  .exitCode,
              0);
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(graph.CoCreateInstance(CLSID_FilterGraph), S_OK);
    ASSERT_EQ(graph->RenderFile(path.string().c_str(), nullptr), S_OK);
    auto splitter = FindByClass(graph, CLSID_MainConceptMPEGSplitter);
    ASSERT_TRUE(splitter);
    ComPtr<IPin> pin;
    ASSERT_EQ(splitter->FindPin("Video", &pin), S_OK);
    CMediaType mt;
    ASSERT_EQ(pin->ConnectionMediaType(&mt), S_OK);
    // An assertion, because the cast below is valid only for this format type.
    ASSERT_EQ(mt.formattype, FORMAT_MPEG2Video);
    const auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(mt.pbFormat);
    EXPECT_TRUE(info->hdr.dwInterlaceFlags & AMINTERLACE_IsInterlaced);
    EXPECT_TRUE(info->hdr.dwInterlaceFlags & AMINTERLACE_Field1First);
}

// Uses the reader alone, without a graph: loading the file must be enough to answer from its
// header.
TEST_F(Playback, AsfReaderAnswersTheDurationAttribute)
{
    const auto path = Fixture("clip.wmv");
    const ProbeFacts facts = FfprobeFacts(path);
    ComPtr<IBaseFilter> reader;
    ASSERT_EQ(reader.CoCreateInstance(CLSID_WMAsfReader, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
    ComPtr<IFileSourceFilter> file;
    ASSERT_EQ(reader.QueryInterface(&file), S_OK);
    ASSERT_EQ(file->Load(path.string().c_str(), nullptr), S_OK);
    ComPtr<IWMHeaderInfo> info;
    ASSERT_EQ(reader.QueryInterface(&info), S_OK);

    // Stream 0 stands for the file as a whole. The duration belongs to the file, so the same
    // question for stream 1 finds nothing.
    WORD stream = 0, length = 0;
    WMT_ATTR_DATATYPE type{};
    // A null buffer asks only for the type and the length, so that a caller can size its buffer
    // first.
    EXPECT_EQ(info->GetAttributeByName(&stream, "Duration", &type, nullptr, &length), S_OK);
    EXPECT_EQ(type, WMT_TYPE_QWORD);
    EXPECT_EQ(length, 8);
    BYTE value[8] = {};
    length = 4;
    EXPECT_EQ(info->GetAttributeByName(&stream, "Duration", &type, value, &length), ASF_E_BUFFERTOOSMALL);
    // `length` goes in as the size of the buffer and may be changed by the call, so it is set
    // again after the refusal.
    length = 8;
    ASSERT_EQ(info->GetAttributeByName(&stream, "Duration", &type, value, &length), S_OK);
    uint64_t duration = 0;
    // The value is little-endian, so it is put together from its highest byte down. Two seconds in
    // units of 100 ns are 20000000, stored as 00 2D 31 01 and four zeros.
    for (int i = 7; i >= 0; --i)
        duration = duration << 8 | value[i];
    EXPECT_NEAR(double(duration) / UNITS, facts.duration, facts.duration * 0.01);
    EXPECT_EQ(info->GetAttributeByName(&stream, "NoSuchAttribute", &type, value, &length), ASF_E_NOTFOUND);
    stream = 1;
    EXPECT_EQ(info->GetAttributeByName(&stream, "Duration", &type, value, &length), ASF_E_NOTFOUND);

    // A file cut in half still states the full length in its header.
    const std::string bytes = ReadFile(path);
    const auto cut = m_dir / "cut.wmv";
    // Keeps the front half of the bytes, where the header is, and drops the later part of the
    // media data.
    WriteFile(cut, bytes.substr(0, bytes.size() / 2));
    ComPtr<IBaseFilter> cutReader;
    ASSERT_EQ(cutReader.CoCreateInstance(CLSID_WMAsfReader, nullptr, platform::com::CLSCTX_INPROC_SERVER), S_OK);
    ASSERT_EQ(cutReader.QueryInterface(&file), S_OK);
    ASSERT_EQ(file->Load(cut.string().c_str(), nullptr), S_OK);
    ASSERT_EQ(cutReader.QueryInterface(&info), S_OK);
    // Back to the whole file, after the question about stream 1.
    stream = 0;
    length = 8;
    ASSERT_EQ(info->GetAttributeByName(&stream, "Duration", &type, value, &length), S_OK);
    duration = 0;
    for (int i = 7; i >= 0; --i)
        duration = duration << 8 | value[i];
    // A length worked out from the data that is left would come to about half; more than 90
    // percent can only come from the header.
    EXPECT_GT(double(duration) / UNITS, facts.duration * 0.9);
}

// Runs the command line tool as a process of its own and checks its text and exit status: 0 for a
// file that played, 2 for one that cannot be rendered, 1 when no file is given.
TEST_F(Playback, GraphProbeDumpsAndPlaysAFile)
{
    const auto probe = BinaryDir() / "bin" / "graphprobe";
    if (!std::filesystem::exists(probe))
        GTEST_SKIP() << "graphprobe is not built";
    const auto path = Fixture("mpeg4.avi");
    const auto run = zorvan::test::Run({probe.string(), path.string()}, 60);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // Each text may stand anywhere in the output. Neither the order nor the rest of the lines is
    // checked, so the tool may print more without breaking this.
    for (const char* line : {"render: 0x00000000 S_OK", "filter \"AVI Splitter\"", "out pin \"Video\" -> \"FFmpeg Video Decoder\"",
                             "Video/FMP4 VideoInfo 320x240 25.000 fps", "duration: 2.040 s", "video frames: 50",
                             "end: EC_COMPLETE"})
        EXPECT_NE(run.out.find(line), std::string::npos) << "missing: " << line << "\n" << run.out;
    // A file it cannot render: a sentence that says why, and exit status 2.
    const auto mov = MakeFixture(m_dir.path(), "clip.mov");
    // Left out where ffmpeg cannot write the format; the text file below needs no ffmpeg and
    // checks the same exit status.
    if (!mov.empty()) {
        const auto movie = zorvan::test::Run({probe.string(), mov.string()}, 60);
        EXPECT_EQ(movie.exitCode, 2);
        EXPECT_NE(movie.err.find("is a QuickTime movie (.mov, .mp4, .m4a); no installed filter reads it: the player "
                                 "plays it with its QuickTime engine."),
                  std::string::npos)
            << movie.err;
    }
    // Plain words with no signature of a media file, so it gets the general sentence rather than
    // the one for a known but unsupported format.
    const auto text = m_dir.path() / "notes.txt";
    zorvan::test::WriteFile(text, "just some words\n");
    const auto other = zorvan::test::Run({probe.string(), text.string()}, 60);
    EXPECT_EQ(other.exitCode, 2);
    EXPECT_NE(other.err.find("is of no type that an installed filter reads; they read MPEG-1"), std::string::npos)
        << other.err;
    EXPECT_EQ(zorvan::test::Run({probe.string()}, 10).exitCode, 1);
}

} // namespace
