// The media editor's play road on files made by the ffmpeg CLI: probe through the engine
// factory, open, run and answer the graph's messages until the job ends, as the player's video
// window does. Sound goes to SDL's disk driver (to /dev/null, without its real-time delay), so
// a play takes as long as decoding.
#include "engine/dshow/tests/EngineSandbox.h"
#include "engine/factory/EngineFactory.h"
#include "engine/model/AVHelper.h"
#include "engine/model/ConversionJob.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/FilterParamSets.h"
#include "engine/model/GenDShowEditorParams.h"
#include "engine/model/SrcFile.h"
#include "graphs/DShowMediaEditor.h"
#include "graphs/GraphDiagnostics.h"
#include "graphs/tests/LogCapture.h"
#include "platform/dshow/DShow.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/win/Window.h"
#include "tests/support/ProbeSections.h"
#include "tests/support/TestSupport.h"
#include "tools/playfile/PlayRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <dirent.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace bnx;
using namespace platform::com;
using namespace platform::dshow;

// `video` tells the play test what to expect: true compares the frames shown with ffprobe's count,
// false expects -1 because no video renderer is built.
struct Fixture {
    const char* file;
    bool video;
};
// A file listed here needs an audio stream, since the test that walks the table asserts decoded
// sound and an audio renderer. The silent v.mkv therefore stays out and is opened by name.
const Fixture kFixtures[] = {{"x.mkv", true}, {"xs.mkv", true}, {"x.avi", true}, {"a.mp3", false}, {"x.vob", true}};

// Returns an empty string on success, else the name of the file that failed with ffmpeg's error
// text, which SetUp prints as the reason.
std::string MakeFixtures(const fs::path& dir)
{
    const std::string d = dir.string() + "/";
    // Written before the commands run, because the one for xs.mkv reads it as its third input.
    zorvan::test::WriteFile(dir / "sub.srt", "1\n00:00:01,000 --> 00:00:03,000\nHello\n\n2\n00:00:05,000 --> "
                                             "00:00:07,000\nWorld\n\n");
    // The tests count on these lengths and rates: testsrc gives 25 frames a second at 320x240
    // unless told otherwise, so ten seconds are 250 frames. A changed duration, rate or size has
    // to be carried into the numbers the tests expect.
    const std::vector<std::vector<std::string>> commands = {
        {"-f", "lavfi", "-i", "testsrc=d=10", "-f", "lavfi", "-i", "sine=d=10", "-c:v", "libx264", "-c:a", "libvorbis",
         d + "x.mkv"},
        {"-f", "lavfi", "-i", "testsrc=d=10", "-f", "lavfi", "-i", "sine=d=10", "-i", d + "sub.srt", "-map", "0", "-map",
         "1", "-map", "2", "-c:v", "libx264", "-c:a", "libvorbis", "-c:s", "srt", d + "xs.mkv"},
        {"-f", "lavfi", "-i", "testsrc=d=10", "-f", "lavfi", "-i", "sine=d=10", "-c:v", "mpeg4", "-c:a", "libmp3lame",
         d + "x.avi"},
        {"-f", "lavfi", "-i", "sine=d=10", "-c:a", "libmp3lame", d + "a.mp3"},
        {"-f", "lavfi", "-i", "testsrc=rate=25:d=2", "-c:v", "libx264", d + "v.mkv"},
        {"-f", "lavfi", "-i", "testsrc=d=10", "-f", "lavfi", "-i", "sine=d=10", "-target", "pal-dvd", d + "x.vob"},
        {"-f", "lavfi", "-i", "testsrc=rate=25:d=10", "-f", "lavfi", "-i", "sine=d=10", "-c:v", "libx264", "-c:a", "aac",
         d + "xa.mkv"},
        {"-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=25:d=1", "-c:v", "libx264", "-preset", "ultrafast",
         d + "hd.mkv"},
    };
    for (const auto& args : commands) {
        // With -y ffmpeg overwrites a file left from an earlier attempt instead of asking, and "-v
        // error" keeps r.err down to what went wrong.
        std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = zorvan::test::Run(argv, 300);
        if (r.exitCode != 0)
            return "ffmpeg failed for " + args.back() + ": " + r.err;
    }
    return "";
}

// What one ffprobe run decodes of the file: the frames of its first video stream (-1 without
// one) and the bytes of its first audio stream as 16-bit samples of every channel, as ffmpeg's
// decode to s16le gives them. One run for both: each start of ffprobe or ffmpeg costs most of a
// second of processor time in loading its libraries.
struct Decoded {
    int64_t frames = -1;
    int64_t pcmBytes = -1;
};
Decoded DecodedByFfprobe(const fs::path& file)
{
    const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                      "stream=index,codec_type,channels,nb_read_frames:frame=stream_index,nb_samples",
                                      "-of", "compact", file.string()},
                                     300);
    // Samples are summed per stream index and looked up after the loop, so it does not matter
    // whether the frame sections come before the stream section that names the audio stream.
    std::map<int, int64_t> samplesOf;
    int audioIndex = -1, channels = 0;
    Decoded decoded;
    for (auto& [kind, field] : zorvan::test::ProbeSections(r.out)) {
        if (kind == "frame") {
            samplesOf[std::atoi(field["stream_index"].c_str())] += std::atoll(field["nb_samples"].c_str());
        } else if (kind == "stream" && field["codec_type"] == "video" && decoded.frames < 0) {
            // Taken from the first video stream alone: once frames is 0 or more, the condition
            // above no longer holds for a later one.
            decoded.frames = std::atoll(field["nb_read_frames"].c_str());
        } else if (kind == "stream" && field["codec_type"] == "audio" && audioIndex < 0) {
            audioIndex = std::atoi(field["index"].c_str());
            channels = std::atoi(field["channels"].c_str());
        }
    }
    // Samples are counted per channel, so the sum is multiplied by the channels and by the 2 bytes
    // of a 16-bit sample: 441000 samples of one channel make 882000 bytes. Without an audio stream
    // the count stays -1.
    if (audioIndex >= 0)
        decoded.pcmBytes = samplesOf[audioIndex] * channels * 2;
    return decoded;
}

// The start time of the picture on screen at `target` (100-ns units from the file's start): the
// last video packet at or before it, as ffprobe reads the file.
int64_t PictureOnScreenAt(const fs::path& file, int64_t target)
{
    // The file's start time and the packets' times from one ffprobe run.
    const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "packet=pts_time:format=start_time", "-of", "compact", file.string()});
    // The start time is subtracted after the loop, so it may be printed before or after the
    // packets. The offsets 16 and 18 below are the lengths of the two prefixes and change with
    // them.
    double origin = 0;
    std::vector<double> times;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("packet|pts_time=", 0) == 0)
            times.push_back(std::atof(line.c_str() + 16));
        else if (line.rfind("format|start_time=", 0) == 0)
            origin = std::atof(line.c_str() + 18);
    }
    // Packets come in decoding order, which differs from the order of display when a stream has
    // B-frames, so the whole list is searched for the latest time instead of stopping at the first
    // one past the target. The result stays -1 if no packet is early enough.
    int64_t best = -1;
    for (const double time : times) {
        // Turns seconds into 100-ns units counted from the file's start. With an origin of 0 and a
        // target of 50000000, a packet at 4.983 s becomes 49830000 and is taken, while the next at
        // 5.023 s becomes 50230000 and is past the target.
        const int64_t t = std::llround((time - origin) * 1e7);
        if (t <= target && t > best)
            best = t;
    }
    return best;
}

// Counts the entries of /proc/self/task, where Linux keeps one directory for each thread of the
// process. The entries "." and ".." are skipped by their first character, and the result is 0 if
// the directory cannot be opened.
size_t ThreadCount()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The text for a failed thread count: the kernel ends each comm file with a line break, so the
// names come out one to a line.
std::string ThreadNames()
{
    std::string names;
    for (const auto& e : fs::directory_iterator("/proc/self/task"))
        names += zorvan::test::ReadFile(e.path() / "comm");
    return names;
}

// A reference that outlives the editor: after Close the holder's Release must free the object.
struct Kept {
    ComPtr<IBaseFilter> videoRenderer;
    ComPtr<IBaseFilter> audioRenderer;
    ComPtr<IGraphBuilder> graph;
};

// Gives each test a factory of its own and the shared files, and runs plays through Play. The
// tests look into a running play with callbacks in PlayOptions, which receive the editor while its
// job exists.
class MediaEditor : public ::testing::Test {
protected:
    // SDL picks its audio driver when its audio part starts, so these variables have to be set
    // before the first play of the process. The last argument replaces values already in the
    // environment.
    static void SetUpTestSuite()
    {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
        setenv("SDL_DISKAUDIODELAY", "0", 1);
    }
    static void LoadLibraries() { ASSERT_EQ(GetAVHelper()->Load(), 0) << GetAVHelper()->GetLoadError(); }
    void SetUp() override
    {
        // The player loads the FFmpeg libraries at start; the resizer works through them.
        LoadLibraries();
        std::string why;
        // An empty path means the files could not be made, and `why` then holds the text
        // MakeFixtures returned. The files are shared, so a test that wants to cut or rename one
        // works on a copy in m_scratch.
        m_fixtures = zorvan::test::SharedFixtures("media-editor-v3", MakeFixtures, &why);
        ASSERT_FALSE(m_fixtures.empty()) << why;
        m_factory = std::make_unique<CEngineFactory>();
    }
    fs::path Fx(const char* name) const { return m_fixtures / name; }
    // A play of `file` whose pause may take as long as the test may. The first pictures of
    // hd.mkv cost seconds of processor time (frame-threaded decoding into fresh buffers), and at
    // a load of 45 on this machine's cores the editor's own 20 s ran out: a test of what the
    // play does must not fail on how fast a shared machine is.
    playfile::PlayResult Play(const fs::path& file, playfile::PlayOptions options = {})
    {
        // Zero stands for "not set" here, so a test can still give a limit of its own. The default
        // is 300000 ms, five minutes.
        if (options.pauseLimitMs == 0)
            options.pauseLimitMs = 300000;
        return playfile::PlayFile(*m_factory, file.string(), options);
    }

    // Members are destroyed in reverse order, so the factory goes first and the sandbox last. Keep
    // the factory below the others if members are added.
    enginetest::EngineSandbox m_sandbox;
    zorvan::test::TempDir m_scratch;
    fs::path m_fixtures;
    std::unique_ptr<CEngineFactory> m_factory;
};

// Plays each fixture once and compares the renderers' counts with what ffprobe decodes from the
// same file. It then checks that closing let go of the graph and both renderers.
TEST_F(MediaEditor, EveryFixturePlaysToTheEndWithEveryFrameAndAllItsSound)
{
    for (const auto& f : kFixtures) {
        SCOPED_TRACE(f.file);
        Kept kept;
        playfile::PlayOptions options;
        // The references are taken while the editor still has its graph and are held past the end
        // of Play, where the editor can no longer be asked for them.
        options.onEnded = [&](CDShowMediaEditor& editor) {
            kept.videoRenderer = editor.GetVideoRenderer();
            kept.audioRenderer = editor.GetAudioRenderer();
            kept.graph = editor.GetRenderGraph();
        };
        const auto r = Play(Fx(f.file), options);
        ASSERT_GE(r.probe, 0);
        ASSERT_EQ(r.open, S_OK);
        ASSERT_EQ(r.run, S_OK);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.answer, EDITOR_EVENT_FINISHED);
        const Decoded decoded = DecodedByFfprobe(Fx(f.file));
        if (f.video) {
            ASSERT_GT(decoded.frames, 0);
            // One frame of tolerance either way: a file of 250 frames passes with 249 to 251
            // shown.
            EXPECT_NEAR(r.frames, decoded.frames, 1);
        } else {
            EXPECT_EQ(r.frames, -1) << "an audio-only job has no video renderer";
        }
        ASSERT_GT(decoded.pcmBytes, 0);
        EXPECT_NEAR(r.audioBytes, decoded.pcmBytes, 8192) << "within one buffer of FFmpeg's decode";
        EXPECT_EQ(r.close, S_OK);
        // The first Close had a job to close; the second finds none and says so with S_FALSE,
        // which is still a success code.
        EXPECT_EQ(r.secondClose, S_FALSE);
        // Nothing else holds the graph or its renderers once the job is closed (the graph goes
        // first: it keeps its clock, the audio renderer's, until it goes).
        ASSERT_TRUE(kept.graph);
        // Detach gives up the pointer without releasing it, so the explicit Release is the last
        // one and its result is the number of references left. Zero proves that the editor and the
        // graph kept none; calling Release on a pointer still held would release it twice.
        EXPECT_EQ(kept.graph.Detach()->Release(), 0u);
        // Null for the audio-only file, where no video renderer was built.
        if (kept.videoRenderer) {
            EXPECT_EQ(kept.videoRenderer.Detach()->Release(), 0u);
        }
        ASSERT_TRUE(kept.audioRenderer);
        EXPECT_EQ(kept.audioRenderer.Detach()->Release(), 0u);
    }
}

TEST_F(MediaEditor, AudioOnlyFileHasOneStreamAndNoVideoRenderer)
{
    playfile::PlayOptions options;
    // The expectations sit in a callback that is not reached if the open fails. Without this flag,
    // checked after the play, such a run would pass having tested nothing.
    bool checked = false;
    options.onPrepared = [&](CDShowMediaEditor& editor) {
        checked = true;
        EXPECT_FALSE(editor.HasVideo());
        EXPECT_TRUE(editor.HasAudio());
        // A failed ASSERT inside the callback returns from the callback alone. The lines after it
        // are skipped but the play goes on, so the checks below the play still run.
        ASSERT_EQ(editor.GetStreamCount(), 1);
        EXPECT_EQ(editor.GetStream(0).type, STREAM_TYPE_AUDIO);
        EXPECT_EQ(editor.GetVideoRenderer(), nullptr);
        CClipEntry* clip = editor.GetFirstClip();
        ASSERT_NE(clip, nullptr);
        // No ranges were asked for, so the clip covers the whole file.
        EXPECT_TRUE(clip->GetRanges().empty());
        EXPECT_GE(clip->GetTolerance(), CFrameRangeMapper::kMinTolerance) << "no frame count: the floor, no division";
        int64_t duration = 0;
        editor.GetDuration(&duration);
        // GetDuration counts in 100-ns units, so dividing by 1e7 gives seconds.
        EXPECT_NEAR(duration / 1e7, 10.0, 0.1);
    };
    const auto r = Play(Fx("a.mp3"), options);
    EXPECT_TRUE(checked);
    EXPECT_EQ(r.answer, EDITOR_EVENT_FINISHED);
}

// Checks how the editor maps a video with a subtitle: one created video stream that carries the
// subtitle's id as well, and no mapped stream for the subtitle by itself.
TEST_F(MediaEditor, SubtitleIsPlayedOverTheVideoAndNeverMappedAlone)
{
    playfile::PlayOptions options;
    bool checked = false;
    options.onPrepared = [&](CDShowMediaEditor& editor) {
        checked = true;
        CSrcFile* file = editor.GetJob()->GetSrcInput()->GetSrcFiles().front();
        CSrcStream* sub = file->FindStream(STREAM_TYPE_SUBPICTURE);
        ASSERT_NE(sub, nullptr) << "the fixture's subtitle is the first sub-picture and in use";
        int combined = 0, alone = 0;
        for (int32_t i = 0; i < file->GetMappedStreamCount(); ++i) {
            const CSrcStream* s = file->GetMappedStream(i);
            if (s->GetStreamType() == STREAM_TYPE_SUBPICTURE)
                ++alone;
            // A combined stream is known by three things together: its type is video, it was
            // created rather than read from the file, and it has the subtitle's id among its own.
            if (s->GetStreamType() == STREAM_TYPE_VIDEO && (s->m_uFlags & CSrcStream::FLAG_CREATED) &&
                s->HasId(static_cast<uint32_t>(sub->m_iID)))
                ++combined;
        }
        EXPECT_EQ(combined, 1);
        EXPECT_EQ(alone, 0);
        // The video with its subtitle counts as one stream and the sound as the other.
        EXPECT_EQ(editor.GetStreamCount(), 2);
    };
    const auto r = Play(Fx("xs.mkv"), options);
    EXPECT_TRUE(checked);
    EXPECT_EQ(r.answer, EDITOR_EVENT_FINISHED);
    // Ten seconds at 25 frames a second: the subtitle neither adds nor drops pictures.
    EXPECT_NEAR(r.frames, 250, 1);
}

TEST_F(MediaEditor, RangeOfTwoSecondsPlaysFiftyFrames)
{
    LogCapture log;
    playfile::PlayOptions options;
    // The range is given in microseconds, unlike the 100-ns units of GetDuration: 4'000'000 less
    // 2'000'000 is the two seconds expected below.
    options.ranges = {tagFrameRange{0, 0, 2'000'000, 4'000'000}};
    std::string dump;
    options.onPrepared = [&](CDShowMediaEditor& editor) {
        CClipEntry* clip = editor.GetFirstClip();
        ASSERT_NE(clip, nullptr);
        EXPECT_EQ(clip->GetRanges().size(), 1u);
        int64_t duration = 0;
        editor.GetDuration(&duration);
        EXPECT_NEAR(duration / 1e7, 2.0, 0.01);
        // Clears what building the graph logged, so that the dump is the list of filters alone and
        // a filter named in an earlier message does not count as present.
        log.Clear();
        DumpGraph(clip->GetGraph());
        dump = log.Text();
    };
    const auto r = Play(Fx("x.mkv"), options);
    EXPECT_EQ(r.answer, EDITOR_EVENT_FINISHED) << log.Text();
    // Two seconds at 25 frames a second make 50 frames, with one to spare at either edge of the
    // range.
    EXPECT_NEAR(r.frames, 50, 1);
    // A job of the caller's keeps its video size: the resizer joins the chain, as does the
    // amplifier of every play.
    for (const char* name : {"Matroska Splitter", "BNX Video Resizer", "BNX Audio Amplifier", "Video Renderer",
                             "DirectSound Renderer"})
        EXPECT_NE(dump.find(name), std::string::npos) << name << " missing from\n" << dump;
}

// The counterpart of the range test: the dump of this play must have the splitter and the
// amplifier but no resizer. The log is cleared before the dump for the same reason as there.
TEST_F(MediaEditor, OpenFileBuildsNoResizerForItsOwnJob)
{
    LogCapture log;
    std::string dump;
    playfile::PlayOptions options;
    options.onPrepared = [&](CDShowMediaEditor& editor) {
        log.Clear();
        DumpGraph(editor.GetFirstClip()->GetGraph());
        dump = log.Text();
    };
    const auto r = Play(Fx("x.avi"), options);
    EXPECT_EQ(r.answer, EDITOR_EVENT_FINISHED);
    EXPECT_NE(dump.find("AVI Splitter"), std::string::npos) << dump;
    EXPECT_NE(dump.find("BNX Audio Amplifier"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("BNX Video Resizer"), std::string::npos) << dump;
}

// Goes through the ways a job can fail to start, on one editor, so each step also shows that the
// failure before it left the editor usable. What Close returns tells whether the failed call left
// a job behind.
TEST_F(MediaEditor, BadInputFailsCleanly)
{
    auto window = std::make_shared<platform::win::MessageQueue>();
    CDShowMediaEditor editor;
    editor.m_pEngineFactory = m_factory.get();
    editor.m_hwndApp = window;
    // Before the first job the transport calls are refused as a wrong state, while Close is
    // harmless and a graph message is ignored.
    EXPECT_EQ(editor.Close(), S_FALSE) << "Close without a job";
    EXPECT_EQ(editor.Run(), VFW_E_WRONG_STATE);
    EXPECT_EQ(editor.Pause(), VFW_E_WRONG_STATE);
    EXPECT_EQ(editor.Stop(true), VFW_E_WRONG_STATE);
    EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_IGNORED);

    // A file no engine recognises.
    const fs::path noise = m_scratch / "noise.mkv";
    // The name ends in .mkv but the content is one repeated byte, so the refusal has to come from
    // looking into the file and not from its extension.
    zorvan::test::WriteFile(noise, std::string(64 * 1024, '\x5a'));
    CSrcFile unknown;
    EXPECT_LT(m_factory->ProbeFile(noise.string(), &unknown), 0);
    EXPECT_EQ(editor.OpenFile(&unknown), VFW_E_UNKNOWN_FILE_TYPE);
    EXPECT_EQ(editor.GetClipCount(), 0u);
    // S_FALSE because a file of unknown type is refused before a job exists. The file without
    // streams below does leave a job, so its first Close gives S_OK and just the second gives
    // S_FALSE.
    EXPECT_EQ(editor.Close(), S_FALSE);

    // A file whose streams are all left out has nothing to play.
    CSrcFile silent;
    // Probing selects no streams by itself. Leaving out the SelectDefaultStreams call, which the
    // next case makes, is what gives a file with nothing to play.
    ASSERT_GE(m_factory->ProbeFile(Fx("x.mkv").string(), &silent), 0);
    EXPECT_EQ(editor.OpenFile(&silent), E_EDITOR_NO_STREAMS);
    EXPECT_EQ(editor.GetClipCount(), 0u);
    EXPECT_EQ(editor.Close(), S_OK);
    EXPECT_EQ(editor.Close(), S_FALSE);

    // A video effect this program does not have: the clip fails naming it, nothing is dropped
    // silently and no clip is left.
    CSrcFile file;
    ASSERT_GE(m_factory->ProbeFile(Fx("x.mkv").string(), &file), 0);
    playfile::SelectDefaultStreams(file);
    CConversionJob job;
    // The order matters: the streams must be selected before the job builds its destination
    // streams from the source, and the video definition the effect is added to is there only after
    // that.
    job.AddSrcFile(&file);
    job.BuildDestStreams(job.GetSrcInput());
    auto effect = std::make_unique<CVideoEffectInfo>();
    // One changed parameter is enough to make the effect one that cannot be built, and the failed
    // step has to name that parameter with its value.
    effect->m_Params.dValue2 = 2.0;
    job.GetDestFile()->FindStreamDef(STREAM_TYPE_VIDEO)->AddParamSet(std::move(effect));
    EXPECT_LT(editor.PrepareJob(&job, EDITOR_MODE_PLAY), 0);
    EXPECT_EQ(editor.GetClipCount(), 0u);
    EXPECT_NE(editor.GetFailedStep().find("dValue2 = 2"), std::string::npos) << editor.GetFailedStep();
    EXPECT_EQ(editor.Close(), S_OK);
    // The source file is a local of this test, so it is taken out of the job's input before either
    // of them is destroyed.
    job.GetSrcInput()->DetachAll();
}

// Shortens the file between the probe and the open, so that the editor works with a duration the
// data no longer reaches. The play must end by itself, well inside its time limit.
TEST_F(MediaEditor, FileCutShortAfterItsProbeEndsWithoutHanging)
{
    // The probe saw ten seconds; reading finds three.
    const fs::path copy = m_scratch / "cut.vob";
    // A copy, because the shared fixture is read by other tests.
    fs::copy_file(Fx("x.vob"), copy);
    playfile::PlayOptions options;
    options.timeoutSeconds = 60;
    // Keeps three tenths of the bytes, which for ten seconds is about three. The cut has to wait
    // for this callback, since a file cut earlier would be probed with its real length.
    options.onProbed = [&] { fs::resize_file(copy, fs::file_size(copy) * 3 / 10); };
    const auto r = Play(copy, options);
    EXPECT_FALSE(r.timedOut);
    // Either ending is accepted: the reader may take the cut as the normal end or as an error.
    // What counts is that an answer came.
    EXPECT_TRUE(r.answer == EDITOR_EVENT_FINISHED || r.answer == EDITOR_EVENT_FAILED) << r.answer;
    EXPECT_GT(r.frames, 0);
    // The whole file has 250 frames, so staying under 200 shows that the cut took effect.
    EXPECT_LT(r.frames, 200);
    EXPECT_EQ(r.close, S_OK);
}

// Plays the five fixtures twice and compares the thread count with that after a first play. One
// thread left behind per play would show as ten more.
TEST_F(MediaEditor, OpenRunCloseCyclesLeaveNoThreadBehind)
{
    // The first play starts what stays for the process (SDL's audio part, FFmpeg's pools).
    ASSERT_EQ(Play(Fx("a.mp3")).answer, EDITOR_EVENT_FINISHED);
    // Taken after the first play, so the threads that stay for the whole process are part of the
    // baseline and are not mistaken for leaks.
    const size_t threads = ThreadCount();
    for (int round = 0; round < 2; ++round) {
        for (const auto& f : kFixtures) {
            SCOPED_TRACE(f.file);
            EXPECT_EQ(Play(Fx(f.file)).answer, EDITOR_EVENT_FINISHED);
        }
    }
    // Threads that were told to end may still be on their way out: wait for them, with a limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 10 ms and stops as soon as the count is back at the baseline, so the 30 seconds
    // are spent only when a thread really stays.
    while (ThreadCount() > threads && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Fewer threads than at the start are fine, as a pool may have shrunk; only more count as a
    // leak, and their names are printed.
    EXPECT_LE(ThreadCount(), threads) << ThreadNames();
}

// Takes the pause's events off the clip graph: EC_PAUSED comes from a helper thread of the
// graph, so it is waited for (with a limit) before the queue counts as empty.
void Drain(CDShowMediaEditor& editor)
{
    ComPtr<IMediaEvent> events;
    ASSERT_EQ(editor.GetFirstClip()->GetGraph()->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events)), S_OK);
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    bool paused = false;
    // `paused` is tested first, so no further event is waited for once the pause was seen. The
    // limit of 30000 ms holds for a single wait.
    while (!paused && events->GetEvent(&code, &p1, &p2, 30000) == S_OK)
        paused = code == EC_PAUSED;
    ASSERT_TRUE(paused) << "the prepared graph reports its pause";
    // A timeout of 0 returns at once when the queue is empty, which ends the loop. Whatever came
    // along with the pause is dropped here, so a test's next event is its own.
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    }
}

// Puts an event into the clip graph through the interface filters use to report theirs, so the
// editor reads it from the queue like a real one. Nothing is handled until EventNotified is
// called.
void Queue(CDShowMediaEditor& editor, LONG code, LONG_PTR p1, LONG_PTR p2 = 0)
{
    ComPtr<IMediaEventSink> sink;
    ASSERT_EQ(editor.GetFirstClip()->GetGraph()->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink)), S_OK);
    ASSERT_EQ(sink->Notify(code, p1, p2), S_OK);
}

// Feeds the editor made-up graph events and checks the answer and the stored error for each. It
// runs on a prepared, paused job, so the events come from the script and not from playing.
TEST_F(MediaEditor, ScriptedEventsGetTheirAnswers)
{
    LogCapture log;
    bool checked = false;
    playfile::PlayOptions options;
    options.onPrepared = [&](CDShowMediaEditor& editor) {
        checked = true;
        ComPtr<IMediaEventEx> events;
        ASSERT_EQ(editor.GetFirstClip()->GetGraph()->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events)),
                  S_OK);
        // By default the graph keeps EC_COMPLETE back until its renderers have reported, and would
        // swallow the scripted ones. Draining comes next, since a leftover pause event would
        // otherwise be answered in place of a scripted one.
        events->CancelDefaultHandling(EC_COMPLETE);   // queue the scripted ones as they come
        Drain(editor);

        Queue(editor, EC_COMPLETE, S_OK);
        Queue(editor, EC_COMPLETE, S_OK);
        // One call uses up one completion, so two queued events give two finished answers, and the
        // third call finds the queue empty and answers "continue".
        EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_FINISHED);
        EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_FINISHED) << "the second stayed queued";
        EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_CONTINUE);

        // The stream error does not end the play, but its code is kept for GetLastError to report
        // afterwards.
        Queue(editor, EC_STREAM_ERROR_STILLPLAYING, static_cast<LONG_PTR>(VFW_E_INVALID_FILE_FORMAT));
        EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_CONTINUE);
        EXPECT_EQ(editor.GetLastError(), VFW_E_INVALID_FILE_FORMAT);
        Queue(editor, EC_DVD_WARNING, 2);   // an unsupported format ends the play, as finished
        EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_FINISHED);
        Queue(editor, EC_DVD_WARNING, 5);   // a disc that cannot be sought ends it as failed
        EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_FAILED);
        EXPECT_EQ(editor.GetErrorCode(), 7);

        // The inner cast makes the code a negative 32-bit HRESULT, which then keeps its sign when
        // widened to LONG_PTR. Without it the unsigned constant would arrive as a large positive
        // number on a 64-bit build and would not look like a failure.
        Queue(editor, EC_ERRORABORT, static_cast<LONG_PTR>(static_cast<HRESULT>(0x80070070u)));
        EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_FAILED);
        EXPECT_EQ(editor.GetErrorCode(), 2) << "the disk is full";
        // A general failure gets a different error code from the full disk above, though both
        // answer "failed".
        Queue(editor, EC_ERRORABORT, static_cast<LONG_PTR>(E_FAIL));
        EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_FAILED);
        EXPECT_EQ(editor.GetErrorCode(), 1);

        EXPECT_EQ(editor.EventNotified(0, 7), EDITOR_EVENT_IGNORED) << "no clip 7";
        log.Clear();
        // The graph number 5 belongs to no clip here, so the message is only logged and the call
        // returns 1.
        EXPECT_EQ(editor.OnEndOfSegment(5, 0), 1);
        EXPECT_NE(log.Text().find("INFO: EndOfSegment message origined from GRAPH #5 received ignored (This Graph #-1)."),
                  std::string::npos)
            << log.Text();

        // A disc clip that keeps reporting the same title time is taken as ended.
        uint64_t now = 1000;
        // The editor's clock is replaced by one that reads this local by reference, so time moves
        // only when the test adds to it and no real waiting is needed.
        editor.m_nowMs = [&] { return now; };
        // The parameter is in seconds and the clock in milliseconds. With a limit of 10 the three
        // reports below would come at 1000, 10999 and 11000: the first starts the count, the
        // second is 1 ms short, and the third reaches the limit.
        const int limitMs = gDShowEditorParams.m_iTimeDetectingEndOfDVDPlayback * 1000;
        Queue(editor, EC_DVD_DOMAIN_CHANGE, 4);
        Queue(editor, EC_DVD_CURRENT_TIME, 0x00012500);
        EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_CONTINUE);
        EXPECT_EQ(editor.GetDVDDomain(), 4);
        now += limitMs - 1;
        Queue(editor, EC_DVD_CURRENT_TIME, 0x00012500);
        EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_CONTINUE);
        EXPECT_TRUE(editor.HasCurrentClip()) << "not yet stalled long enough";
        log.Clear();
        // The last millisecond completes the limit. The answer is still "continue"; the stall
        // shows in the log and in the current clip being gone.
        now += 1;
        Queue(editor, EC_DVD_CURRENT_TIME, 0x00012500);
        EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_CONTINUE);
        const std::string text = log.Text();
        EXPECT_NE(text.find("EXCEPTION: EOS assumed on DVD playback due to long stalling"), std::string::npos) << text;
        // The assumed end is reported for the video and the audio pin in turn, and the clip counts
        // as ended when none is left to go.
        EXPECT_NE(text.find("EOS V ... 1 pins to go"), std::string::npos) << text;
        EXPECT_NE(text.find("EOS A received ... all pins reached EOS"), std::string::npos) << text;
        EXPECT_FALSE(editor.HasCurrentClip());

        // Closed inside the callback, so the message after it meets an editor without a job.
        // Play's result is of no use then, and `checked` alone tells that the script ran.
        EXPECT_EQ(editor.Close(), S_OK);
        EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_IGNORED) << "a closed job";
    };
    Play(Fx("x.mkv"), options);
    EXPECT_TRUE(checked);
}

// SeekTo is used in two ways: a single int64_t is a time to go to, while a small number with &t is
// a step, where 0 goes back a frame, 1 goes forward and 3 goes near the end. A step reports its
// target in t, and GetCurrentPos tells where the play landed.
TEST_F(MediaEditor, SeeksAndFrameStepsLandWhereTheySay)
{
    for (const char* name : {"x.mkv", "xa.mkv", "x.avi"}) {
        SCOPED_TRACE(name);
        bool checked = false;
        playfile::PlayOptions options;
        options.onPrepared = [&](CDShowMediaEditor& editor) {
            checked = true;
            // One second is 10000000 units of 100 ns, and a 25th of it is 400000.
            constexpr int64_t kFrame = 400000;   // 25 frames a second
            int64_t total = 0, position = -1, t = -1;
            editor.GetDuration(&total);
            ASSERT_NEAR(total, 100000000, 1000000);

            // At the start there is no frame to go back to: S_FALSE says nothing moved, and the
            // target is held at 0 instead of turning negative.
            EXPECT_EQ(editor.SeekTo(0, &t), S_FALSE) << "back from 0";
            EXPECT_EQ(t, 0);

            ASSERT_EQ(editor.SeekTo(int64_t{50000000}), S_OK);
            ASSERT_EQ(editor.GetCurrentPos(&position), S_OK);
            EXPECT_NEAR(position, 50000000, kFrame);
            EXPECT_EQ(editor.SeekTo(1, &t), S_OK);
            // The step is counted from the position last read: from 50000000 a step forward aims
            // at 50400000, and the step back from there at 50000000 again.
            EXPECT_EQ(t, position + kFrame);
            editor.GetCurrentPos(&position);
            EXPECT_NEAR(position, t, kFrame / 2);
            EXPECT_EQ(editor.SeekTo(0, &t), S_OK);
            EXPECT_EQ(t, position - kFrame);

            EXPECT_EQ(editor.SeekTo(3, &t), S_OK);
            // For a total of 100000000 that is 100000000 - 800000 + 1 = 99200001, which leaves
            // room for exactly one more step forward.
            EXPECT_EQ(t, total - 2 * kFrame + 1) << "two frames before the end";
            editor.GetCurrentPos(&position);
            EXPECT_EQ(editor.SeekTo(1, &t), S_OK);
            int64_t last = 0;
            editor.GetCurrentPos(&last);
            EXPECT_EQ(editor.SeekTo(1, &t), S_FALSE) << "past the end";
            // The refused step still reports where it would have gone. From 99600001 that is
            // 100000001, past the end, so the position read next has to be unchanged.
            EXPECT_EQ(t, last + kFrame);
            int64_t after = 0;
            editor.GetCurrentPos(&after);
            EXPECT_EQ(after, last) << "no seek";

            // The duration itself is already out of range: valid times run from 0 to total - 1.
            EXPECT_EQ(editor.SeekTo(int64_t{total}), E_INVALIDARG);
            EXPECT_EQ(editor.SeekTo(SEEK_TO_BEGINNING, &t), S_OK);
            EXPECT_EQ(t, 0);
            editor.Close();
        };
        Play(Fx(name), options);
        EXPECT_TRUE(checked);
    }
}

// Sets the editor's linear volume and reads back what arrives at the audio renderer, whose scale
// is hundredths of a decibel from -10000 (silence) to 0 (full).
TEST_F(MediaEditor, VolumeReachesTheAudioRendererInDecibels)
{
    bool checked = false;
    playfile::PlayOptions options;
    options.onPrepared = [&](CDShowMediaEditor& editor) {
        checked = true;
        ComPtr<IBasicAudio> audio;
        ASSERT_EQ(editor.GetAudioRenderer()->QueryInterface(IID_IBasicAudio, reinterpret_cast<void**>(&audio)), S_OK);
        // The pairs follow 10 * log10 of the share of full volume, in hundredths and cut towards
        // zero. For -5000 the share is 5000 / 10000 = 0.5, or -3.01 dB, giving -301; for -2000 it
        // is 0.8, or -0.969 dB, giving -96. A share of 0 has no logarithm and takes the floor of
        // -10000.
        for (auto [volume, decibels] : {std::pair{0L, 0L}, {-5000L, -301L}, {-10000L, -10000L}, {-2000L, -96L}}) {
            EXPECT_EQ(editor.SetVolume(volume), S_OK);
            // Starts at 1, which lies outside the renderer's range, so a read that fails cannot
            // pass for an expected value.
            LONG got = 1;
            audio->get_Volume(&got);
            EXPECT_EQ(got, decibels) << volume;
        }
        EXPECT_EQ(editor.SetMute(true), S_OK);
        LONG got = 1;
        audio->get_Volume(&got);
        EXPECT_EQ(got, -10000);
        EXPECT_EQ(editor.SetMute(false), S_OK);
        audio->get_Volume(&got);
        // The volume set last in the loop was -2000. Muting must leave that stored value alone and
        // change only what the renderer gets.
        EXPECT_EQ(got, -96) << "the stored volume comes back";
        editor.Close();
        EXPECT_EQ(editor.SetVolume(0), VFW_E_WRONG_STATE) << "no job";
    };
    Play(Fx("x.mkv"), options);
    EXPECT_TRUE(checked);

    // The flag and the options are used again for the second play, so the flag has to be cleared
    // or the first run would vouch for the second.
    checked = false;
    options.onPrepared = [&](CDShowMediaEditor& editor) {
        checked = true;
        // v.mkv has no sound, so volume and mute are refused just as they are without a job.
        EXPECT_FALSE(editor.HasAudio());
        EXPECT_EQ(editor.SetVolume(-5000), VFW_E_WRONG_STATE);
        EXPECT_EQ(editor.SetMute(true), VFW_E_WRONG_STATE);
        editor.Close();
    };
    Play(Fx("v.mkv"), options);
    EXPECT_TRUE(checked);
}

// Keeps what the mixing renderer shows: called on the streaming thread (and on this one for a
// repaint), read here.
class Frames final : public IVideoFrameSink {
public:
    void OnFrame(const VideoFrame& frame) override
    {
        std::lock_guard lock(m_lock);
        // A picture's start counts from its segment, which begins anew at each seek. Adding the
        // segment's start gives the time in the file: after a seek to 5 s, a picture with start 0
        // is stored as 50000000.
        m_times.push_back(frame.start + frame.segmentStart);
        m_cv.notify_all();
    }
    // Taken before an action, the count lets a test tell the pictures that action brings from the
    // earlier ones.
    size_t Count()
    {
        std::lock_guard lock(m_lock);
        return m_times.size();
    }
    // Waits (30 s at most) until more than `count` pictures arrived; the time of the first new
    // one, or -1.
    int64_t WaitBeyond(size_t count)
    {
        std::unique_lock lock(m_lock);
        // The condition looks at the stored times, so a picture that came before the wait began is
        // not missed. Indexes start at 0, so m_times[count] is the first picture after the `count`
        // already known.
        if (!m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_times.size() > count; }))
            return -1;
        return m_times[count];
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<int64_t> m_times;
};

// Passing null takes the sink off again, which the callbacks do at their end because the sink is a
// local of the test. If the renderer lacks the interface, the error of the query is returned.
HRESULT SetSink(CDShowMediaEditor& editor, IVideoFrameSink* sink)
{
    ComPtr<IVideoSinkControl> control;
    HRESULT hr = editor.GetVideoRenderer()->QueryInterface(IID_IVideoSinkControl, reinterpret_cast<void**>(&control));
    return SUCCEEDED(hr) ? control->SetFrameSink(sink) : hr;
}

// Each renderer family answers to its own interface id, and the common base lets the tests use
// both alike. The result is null if the query fails, so callers check it first.
ComPtr<IVMRWindowlessControlBase> Windowless(CDShowMediaEditor& editor)
{
    ComPtr<IVMRWindowlessControlBase> control;
    editor.GetVideoRenderer()->QueryInterface(editor.IsUsingVMR9() ? IID_IVMRWindowlessControl9
                                                                   : IID_IVMRWindowlessControl,
                                              reinterpret_cast<void**>(&control));
    return control;
}

// Puts the mixing renderers back as they were, whatever a test switched off.
struct RenderersInstalled {
    // The switches are set without reference to an editor, so they outlast the test. A destructor
    // restores them even when a failed ASSERT leaves the test early.
    ~RenderersInstalled()
    {
        SetFilterInstalled(CLSID_VideoMixingRenderer, true);
        SetFilterInstalled(CLSID_VideoMixingRenderer9, true);
    }
};

TEST_F(MediaEditor, PlaysThroughMixingRendererSevenElseNineAndFailsWithNeither)
{
    RenderersInstalled restore;
    struct Case {
        bool seven, nine;
        bool builds;
        bool vmr9;
    };
    // The first renderer wins whenever it is installed, also beside the second; the second is used
    // only in its absence. With neither, the open has to fail.
    const Case cases[] = {{true, true, true, false}, {false, true, true, true}, {true, false, true, false},
                          {false, false, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "7 " << c.seven << ", 9 " << c.nine);
        ASSERT_EQ(SetFilterInstalled(CLSID_VideoMixingRenderer, c.seven), S_OK);
        ASSERT_EQ(SetFilterInstalled(CLSID_VideoMixingRenderer9, c.nine), S_OK);
        LogCapture log;
        // The windows and the sink are declared before the play and so outlive the editor, which
        // paints into one and feeds the other.
        platform::win::Window frame(nullptr, RECT{0, 0, 800, 600});
        platform::win::Window area(&frame, RECT{0, 0, 640, 480}, platform::win::WS_CHILD, 1001);
        Frames sink;
        bool checked = false;
        playfile::PlayOptions options;
        options.onCreated = [&](CDShowMediaEditor& editor) {
            editor.AttachVideoWindow(&area, nullptr, false);
            // Without a job the window paints itself black.
            area.Invalidate();
            area.UpdateWindow();
            // Exactly one fill, covering the whole client area. Once a picture is shown, the same
            // repaint below must leave this list empty.
            ASSERT_EQ(area.LastPaint().size(), 1u);
            EXPECT_EQ(area.LastPaint()[0], (platform::win::PaintDC::Fill{RECT{0, 0, 640, 480}, 0}));
        };
        options.onPrepared = [&](CDShowMediaEditor& editor) {
            checked = true;
            EXPECT_EQ(editor.IsUsingVMR9(), c.vmr9);
            CLSID clsid{};
            editor.GetVideoRenderer()->GetClassID(&clsid);
            EXPECT_EQ(clsid, c.vmr9 ? CLSID_VideoMixingRenderer9 : CLSID_VideoMixingRenderer);
            EXPECT_TRUE(editor.IsWindowless());
            EXPECT_EQ(editor.GetCurrentMonitor(), 0u);
            EXPECT_EQ(gdwTotalMonitors, 1u);

            // A paused seek shows its picture; a paint shows it again through the family's
            // own windowless control.
            ASSERT_EQ(SetSink(editor, &sink), S_OK);
            ASSERT_EQ(editor.SeekTo(int64_t{20000000}), S_OK);
            ASSERT_GE(sink.WaitBeyond(0), 0);
            // Counted only after the seek's picture has arrived. The paused graph brings no
            // further ones by itself, so the paint and the display change must each add exactly
            // one. UpdateWindow paints before it returns, which is why no wait is needed.
            const size_t shown = sink.Count();
            area.Invalidate();
            area.UpdateWindow();
            EXPECT_EQ(sink.Count(), shown + 1);
            EXPECT_TRUE(area.LastPaint().empty()) << "the picture, no black fill";
            EXPECT_EQ(area.SendMessage(platform::win::WM_DISPLAYCHANGE), 1);
            EXPECT_EQ(sink.Count(), shown + 2) << "a display change repaints";

            // A resized window hands its new size to either family.
            area.SetWindowPos(RECT{0, 0, 320, 200}, platform::win::SWP_NOACTIVATE);
            // Resizing the window is not enough for the test: this call hands the new client size
            // to the renderer, and the destination read back must be equal to it.
            EXPECT_EQ(editor.UpdateVideoWndSize(), S_OK);
            RECT dest{};
            ASSERT_TRUE(Windowless(editor));
            Windowless(editor)->GetVideoPosition(nullptr, &dest);
            EXPECT_EQ(dest, (RECT{0, 0, 320, 200}));
            ASSERT_EQ(SetSink(editor, nullptr), S_OK);
        };
        const auto r = Play(Fx("x.mkv"), options);
        if (c.builds) {
            EXPECT_TRUE(checked);
            EXPECT_EQ(r.answer, EDITOR_EVENT_FINISHED);
            // The seek to 2 s is kept when the play runs on, which leaves 8 seconds at 25 frames a
            // second.
            EXPECT_NEAR(r.frames, 200, 1) << "from the seek at 2 s to the end";
        } else {
            // The build stops before the job is prepared, so the callback with the checks must not
            // have run.
            EXPECT_FALSE(checked);
            EXPECT_LT(r.open, 0);
            EXPECT_NE(log.Text().find("FATAL: Failed to create VMR, graph building aborted!"), std::string::npos)
                << log.Text();
        }
        EXPECT_EQ(area.SendMessage(platform::win::WM_DISPLAYCHANGE), 0) << "the editor gone, the window is its own";
    }
}

// Checks where the video window ends up inside the area reserved for it, in three stages: attached
// without a job, with a video built, and after Close.
TEST_F(MediaEditor, VideoIsPlacedInItsPlaceholder)
{
    struct Case {
        const char* file;
        bool owner;
        bool hideWhenIdle;
        RECT placed;   // the child in the frame's client coordinates
    };
    const RECT placeholder{10, 20, 650, 500};
    // The placeholder is 640 wide and 480 high. 1920x1080 shrinks to a third, 640x360, and the
    // spare 120 rows are halved: top 20 + 60 = 80, bottom 440. 320x240 is not enlarged: left 10 +
    // 320 / 2 = 170, top 20 + 240 / 2 = 140.
    const Case cases[] = {
        {"hd.mkv", true, false, {10, 80, 650, 440}},     // scaled to 640x360, centred
        {"x.mkv", true, true, {170, 140, 490, 380}},     // 320x240 keeps its size, centred
        {"hd.mkv", false, false, placeholder},           // no owner: the renderer letter-boxes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.file << " owner " << c.owner);
        platform::win::Window frame(nullptr, RECT{0, 0, 800, 600});
        platform::win::Window area(&frame, placeholder, platform::win::WS_CHILD, 1001);
        bool checked = false;
        playfile::PlayOptions options;
        options.onCreated = [&](CDShowMediaEditor& editor) {
            editor.AttachVideoWindow(&area, c.owner ? &frame : nullptr, c.hideWhenIdle);
            EXPECT_EQ(editor.GetVideoWindow(), &area);
            // With hideWhenIdle the window is hidden as soon as it is attached, shown while a job
            // with video exists and hidden again on Close.
            EXPECT_EQ(area.IsWindowVisible(), !c.hideWhenIdle);
            EXPECT_TRUE(area.GetStyle() & platform::win::WS_CLIPSIBLINGS);
            EXPECT_EQ(area.GetWindowRectInParent(), placeholder) << "no video yet: the whole placeholder";
            EXPECT_EQ(editor.UpdateVideoWndSize(), VFW_E_WRONG_STATE);
        };
        options.onPrepared = [&](CDShowMediaEditor& editor) {
            checked = true;
            EXPECT_TRUE(area.IsWindowVisible()) << "shown once a job with video is built";
            EXPECT_EQ(area.GetWindowRectInParent(), c.placed);
            // The destination is in the child's own coordinates and starts at 0,0, unlike the
            // placement above, which is in the frame's. For the first case it is 640 by 360.
            const RECT client = area.GetClientRect();
            EXPECT_EQ(editor.GetVideoDest(), client);
            RECT source{}, dest{};
            ASSERT_TRUE(Windowless(editor));
            EXPECT_EQ(Windowless(editor)->GetVideoPosition(&source, &dest), S_OK);
            EXPECT_EQ(dest, client);
            RECT native{};
            // The renderer's source rectangle must be the whole native picture, so scaling is done
            // by the destination alone and nothing is cropped.
            EXPECT_EQ(editor.GetVideoSrcRect(&native), S_OK);
            EXPECT_EQ(source, native);
            EXPECT_EQ(native.right, std::string(c.file) == "hd.mkv" ? 1920 : 320);
            // Looking up the monitor asks for one repaint even though the monitor stays the same.
            const uint64_t invalidations = area.InvalidateCount();
            editor.UpdateCurrentMonitor();
            EXPECT_EQ(editor.GetCurrentMonitor(), 0u);
            EXPECT_EQ(area.InvalidateCount(), invalidations + 1);
            editor.Close();
            EXPECT_EQ(area.IsWindowVisible(), !c.hideWhenIdle) << "hidden again when idle";
        };
        const auto r = Play(Fx(c.file), options);
        EXPECT_TRUE(checked) << "probe " << r.probe << ", open " << r.open;
    }
}

TEST_F(MediaEditor, PausedSeekShowsThePictureAtTheTarget)
{
    for (const char* name : {"xa.mkv", "x.avi"}) {
        SCOPED_TRACE(name);
        const int64_t onScreen = PictureOnScreenAt(Fx(name), 50000000);
        // A check of the fixture itself: the picture expected at 5 s must have begun less than one
        // frame before it, or the comparison below would mean nothing.
        ASSERT_GT(onScreen, 50000000 - 400000);
        Frames sink;
        bool checked = false;
        playfile::PlayOptions options;
        options.onPrepared = [&](CDShowMediaEditor& editor) {
            checked = true;
            // The sink is set before the seek, so that its first entry is the picture the seek
            // produced.
            ASSERT_EQ(SetSink(editor, &sink), S_OK);
            ASSERT_EQ(editor.SeekTo(int64_t{50000000}), S_OK);
            int64_t position = 0;
            ASSERT_EQ(editor.GetCurrentPos(&position), S_OK);
            EXPECT_NEAR(position, 50000000, 400000) << "within one frame";
            // The first picture is the one on screen at the target: the frame at 5 s in the
            // AVI; in the Matroska file, whose video starts 23 ms late beside AAC's priming,
            // the one that began 17 ms before.
            const int64_t first = sink.WaitBeyond(0);
            EXPECT_NEAR(first, onScreen, 10000) << "1 ms for the files' rounding";
            int64_t total = 0;
            editor.GetDuration(&total);
            // One value below the range and two from its upper end, where the duration itself is
            // already refused. The position is read again after each to show that it did not move.
            for (int64_t bad : {int64_t{-1}, total, total + 1}) {
                EXPECT_EQ(editor.SeekTo(bad), E_INVALIDARG) << bad;
                int64_t after = 0;
                editor.GetCurrentPos(&after);
                EXPECT_EQ(after, position) << "a bad seek changes nothing";
            }
            ASSERT_EQ(SetSink(editor, nullptr), S_OK);
            editor.Close();
        };
        Play(Fx(name), options);
        EXPECT_TRUE(checked);
    }
}

// Unlike the test that cuts after the probe, these files are already short when probed, while
// their headers may still promise the full length.
TEST_F(MediaEditor, FilesCutToSixtyPercentEndWithoutHanging)
{
    for (const char* name : {"xa.mkv", "x.avi"}) {
        SCOPED_TRACE(name);
        const fs::path cut = m_scratch / (std::string("cut-") + name);
        // The paths are passed as $0 and $1 and not pasted into the script, so special characters
        // in them do no harm. Multiplying before dividing matters in whole numbers: 6 / 10 first
        // would give 0.
        const auto r0 = zorvan::test::Run({"sh", "-c", "head -c $(( $(stat -c %s \"$0\") * 6 / 10 )) \"$0\" > \"$1\"",
                                           Fx(name).string(), cut.string()});
        ASSERT_EQ(r0.exitCode, 0) << r0.err;
        LogCapture log;
        HRESULT lastError = S_OK;
        playfile::PlayOptions options;
        options.timeoutSeconds = 60;
        // Read in this callback because the editor is out of reach once Play has returned.
        options.onEnded = [&](CDShowMediaEditor& editor) { lastError = editor.GetLastError(); };
        const auto r = Play(cut, options);
        EXPECT_FALSE(r.timedOut);
        EXPECT_TRUE(r.answer == EDITOR_EVENT_FINISHED || r.answer == EDITOR_EVENT_FAILED) << r.answer;
        // Six tenths of 250 frames are 150. The limits leave 50 either way, as bytes are not
        // spread evenly over the playing time.
        EXPECT_GT(r.frames, 100);
        EXPECT_LT(r.frames, 200);
        // Not each cut file makes the reader report an error, so the kept code is checked only
        // when the log shows that one was raised.
        if (log.Text().find("EC_STREAM_ERROR_STILLPLAYING") != std::string::npos) {
            EXPECT_LT(lastError, 0) << "the stream error is kept";
        }
        EXPECT_EQ(r.close, S_OK);
    }
}

// The mean of the first picture's brightness (luma of IYUV and YUY2, the colours of RGB32).
class FirstPictureBrightness final : public IVideoFrameSink {
public:
    void OnFrame(const VideoFrame& f) override
    {
        std::lock_guard lock(m_lock);
        // A mean of 0 or more marks the first picture as measured, so later ones are ignored. A
        // call without data or size is passed over and the wait goes on.
        if (m_mean >= 0 || !f.data || f.width <= 0 || f.height <= 0)
            return;
        // Widened before multiplying, so the product is computed in 64 bits.
        const int64_t pixels = int64_t{f.width} * f.height;
        int64_t sum = 0, count = 0;
        // IYUV stores the whole luma plane first, one byte per pixel, so the first width * height
        // bytes are enough. The size is checked before reading, here and in the other two
        // branches.
        if (f.subtype == MEDIASUBTYPE_IYUV && f.size >= pixels) {
            for (int64_t i = 0; i < pixels; ++i, ++count)
                sum += f.data[i];
        } else if (f.subtype == MEDIASUBTYPE_YUY2 && f.size >= 2 * pixels) {
            // YUY2 alternates luma with colour bytes, so a step of 2 from offset 0 meets only
            // luma.
            for (int64_t i = 0; i < 2 * pixels; i += 2, ++count)
                sum += f.data[i];
        } else if (f.size >= 4 * pixels) {
            // Four bytes per pixel, of which the first three are colours and the fourth is
            // skipped; hence the count grows by 3 while the index grows by 4.
            for (int64_t i = 0; i < 4 * pixels; i += 4, count += 3)
                sum += f.data[i] + f.data[i + 1] + f.data[i + 2];
        }
        // A buffer too small for its format leaves the count at 0. The mean is then 0.0, which
        // avoids dividing by zero and still ends the wait.
        m_mean = count ? double(sum) / double(count) : 0.0;
        m_cv.notify_all();
    }
    // Waits (30 s at most) for the first picture; -1 when none came.
    double Wait()
    {
        std::unique_lock lock(m_lock);
        // The result of the wait can be ignored: after a timeout the mean is still -1, which is
        // what the caller gets.
        m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_mean >= 0; });
        return m_mean;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    double m_mean = -1;
};

// A job with video effects plays them (the MPEG-2 decoder's VIDEOINFOHEADER2 through the
// converter in front of the effect filter), and one that asks for an effect this program does
// not have fails, naming it.
TEST_F(MediaEditor, VideoEffectsArePlayedOrRefusedByName)
{
    // The DVD fixture read as an MPEG-2 program stream (the reader goes by the extension).
    const fs::path mpeg = m_scratch.path() / "x.mpg";
    fs::copy_file(Fx("x.vob"), mpeg);
    VideoEffectParams brighter;
    // Comes before the one changed value, because it fills in the whole structure and would undo a
    // change made earlier.
    InitVideoEffectParams(brighter);
    brighter.iValues1[5] = 160;
    VideoEffectParams mirrored;
    InitVideoEffectParams(mirrored);
    mirrored.iValues1[11] = 1;
    VideoEffectParams unknown;
    InitVideoEffectParams(unknown);
    unknown.iValues2[0] = 7;

    // Plays the file with the given effects and returns the brightness of its first picture, or -1
    // if the job was never prepared, as with a refused effect. The play's own result goes out
    // through the pointer.
    auto brightness = [&](std::vector<VideoEffectParams> effects, playfile::PlayResult* result) {
        FirstPictureBrightness sink;
        double mean = -1;
        playfile::PlayOptions options;
        options.videoEffects = std::move(effects);
        options.onPrepared = [&](CDShowMediaEditor& editor) {
            ASSERT_EQ(SetSink(editor, &sink), S_OK);
            // A paused seek shows the picture at the target: the first one, through the effects.
            ASSERT_EQ(editor.SeekTo(int64_t{0}), S_OK);
            // Waits while the graph is still open, since the picture comes from the streaming
            // thread. The sink is taken off before it goes out of scope.
            mean = sink.Wait();
            ASSERT_EQ(SetSink(editor, nullptr), S_OK);
            editor.Close();
        };
        *result = Play(mpeg, options);
        return mean;
    };
    playfile::PlayResult plain, effected, refused;
    // Both plays mirror the picture, so both have the effect filter in their graph and differ only
    // in brightness. Mirroring moves pixels without changing their mean.
    const double before = brightness({mirrored}, &plain);
    const double after = brightness({brighter, mirrored}, &effected);
    ASSERT_GE(before, 0) << "a picture without the brightness";
    // Brightness runs from 0 to 255, so a rise of more than 40 is well beyond what rounding or a
    // colour conversion would cause.
    EXPECT_GT(after, before + 40) << "the brightness reached the picture";
    for (const auto* r : {&plain, &effected}) {
        EXPECT_EQ(r->open, S_OK);
        // Exactly one of each: a filter that is missing or was inserted twice fails alike.
        const auto has = [&](const char* name) { return std::count(r->filters.begin(), r->filters.end(), name) == 1; };
        EXPECT_TRUE(has("BNX VideoInfo2 To CBasicVideoInfo"));
        EXPECT_TRUE(has("BNX Video Effect Filter"));
    }

    // The known effect beside the unknown one must not rescue the job. The brightness is not
    // looked at, as no picture is expected.
    brightness({brighter, unknown}, &refused);
    EXPECT_LT(refused.open, 0);
    EXPECT_NE(refused.failedStep.find("iValues2[0] = 7"), std::string::npos) << refused.failedStep;
}

// Sends messages that match no clip or no job and checks the answer together with the log line.
// lParam picks the sender: 0 is the first clip, -1 the render graph, and 7 or -3 match nothing.
TEST_F(MediaEditor, MessagesForNoJobOrNoClipAreIgnoredWithTheirLines)
{
    struct Case {
        uintptr_t wParam;
        intptr_t lParam;
        bool withJob;
        int answer;
        const char* line;
    };
    const Case cases[] = {
        {0, 7, true, EDITOR_EVENT_IGNORED, "Source GraphEvent: ignored as event object has been destroyed!"},
        {0, -3, true, EDITOR_EVENT_IGNORED, "Source GraphEvent: ignored as event object has been destroyed!"},
        {12345, 0, true, EDITOR_EVENT_CONTINUE, ""},
        {MSG_GRAPH_WRITER_INTERNAL_GRAPH_COMPLETED, 9, true, EDITOR_EVENT_CONTINUE,
         "Workaround MSG_GRAPH_WRITER_INTERNAL_GRAPH_COMPLETED received from internal graph!"},
        {0, 0, false, EDITOR_EVENT_IGNORED, "Source GraphEvent: ignored as event object has been destroyed!"},
        {0, -1, false, EDITOR_EVENT_IGNORED, "Render GraphEvent: ignored as event object has been destroyed!"},
        {MSG_GRAPH_WRITER_INTERNAL_GRAPH_COMPLETED, 1, false, EDITOR_EVENT_IGNORED,
         "message ignored as the job has been closed!"},
        {MSG_GRAPH_RENDER_USERABORT, -1, false, EDITOR_EVENT_CLOSED, "Workaround EC_USERABORT received from render graph!"},
    };
    bool checked = false;
    playfile::PlayOptions options;
    options.onPrepared = [&](CDShowMediaEditor& editor) {
        checked = true;
        // With the queue emptied first, the message sent for clip 0 finds no event waiting and
        // gets "continue", not the answer to a leftover.
        Drain(editor);
        // The cases with a job run first, because Close ends the job for good; the others then run
        // on the same editor in its closed state.
        for (bool withJob : {true, false}) {
            if (!withJob)
                editor.Close();
            for (const Case& c : cases) {
                if (c.withJob != withJob)
                    continue;
                SCOPED_TRACE(::testing::Message() << c.wParam << "/" << c.lParam);
                // A new capture for each case starts with empty text, so a line logged by an
                // earlier case cannot satisfy a later one.
                LogCapture log;
                EXPECT_EQ(editor.EventNotified(c.wParam, c.lParam), c.answer);
                EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
            }
        }
    };
    Play(Fx("x.mkv"), options);
    EXPECT_TRUE(checked);
}

} // namespace
