// The media editor's play road on files made by the ffmpeg CLI: probe through the engine
// factory, open, run and answer the graph's messages until the job ends, as the player's video
// window does. Sound goes to SDL's disk driver (to /dev/null, without its real-time delay), so
// a play takes as long as decoding.
#include "engine/dshow/EngineFactory.h"
#include "engine/dshow/tests/EngineSandbox.h"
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
#include "tests/support/TestSupport.h"
#include "tools/playfile/PlayRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <dirent.h>
#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;
using namespace bnx;
using namespace platform::com;
using namespace platform::dshow;

struct Fixture {
    const char* file;
    bool video;
};
const Fixture kFixtures[] = {{"x.mkv", true}, {"xs.mkv", true}, {"x.avi", true}, {"a.mp3", false}, {"x.vob", true}};

std::string MakeFixtures(const fs::path& dir)
{
    const std::string d = dir.string() + "/";
    zorvan::test::WriteFile(dir / "sub.srt", "1\n00:00:01,000 --> 00:00:03,000\nHello\n\n2\n00:00:05,000 --> "
                                             "00:00:07,000\nWorld\n\n");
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
    };
    for (const auto& args : commands) {
        std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = zorvan::test::Run(argv, 300);
        if (r.exitCode != 0)
            return "ffmpeg failed for " + args.back() + ": " + r.err;
    }
    return "";
}

int64_t FfprobeFrames(const fs::path& file)
{
    const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                      "stream=nb_read_frames", "-of", "csv=p=0", file.string()});
    return std::atoll(r.out.c_str());
}

int64_t FfmpegPcmBytes(const fs::path& file, const fs::path& scratch)
{
    const fs::path pcm = scratch / (file.filename().string() + ".pcm");
    zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-i", file.string(), "-vn", "-f", "s16le", pcm.string()}, 300);
    std::error_code ec;
    const auto size = fs::file_size(pcm, ec);
    fs::remove(pcm, ec);
    return ec ? -1 : static_cast<int64_t>(size);
}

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

class MediaEditor : public ::testing::Test {
protected:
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
        m_fixtures = zorvan::test::SharedFixtures("media-editor-v2", MakeFixtures, &why);
        ASSERT_FALSE(m_fixtures.empty()) << why;
        m_factory = std::make_unique<CEngineFactory>();
    }
    fs::path Fx(const char* name) const { return m_fixtures / name; }

    enginetest::EngineSandbox m_sandbox;
    zorvan::test::TempDir m_scratch;
    fs::path m_fixtures;
    std::unique_ptr<CEngineFactory> m_factory;
};

TEST_F(MediaEditor, EveryFixturePlaysToTheEndWithEveryFrameAndAllItsSound)
{
    for (const auto& f : kFixtures) {
        SCOPED_TRACE(f.file);
        Kept kept;
        playfile::PlayOptions options;
        options.onEnded = [&](CDShowMediaEditor& editor) {
            kept.videoRenderer = editor.GetVideoRenderer();
            kept.audioRenderer = editor.GetAudioRenderer();
            kept.graph = editor.GetRenderGraph();
        };
        const auto r = playfile::PlayFile(*m_factory, Fx(f.file).string(), options);
        ASSERT_GE(r.probe, 0);
        ASSERT_EQ(r.open, S_OK);
        ASSERT_EQ(r.run, S_OK);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.answer, EDITOR_EVENT_FINISHED);
        if (f.video) {
            const int64_t expected = FfprobeFrames(Fx(f.file));
            EXPECT_NEAR(r.frames, expected, 1);
        } else {
            EXPECT_EQ(r.frames, -1) << "an audio-only job has no video renderer";
        }
        const int64_t pcm = FfmpegPcmBytes(Fx(f.file), m_scratch.path());
        ASSERT_GT(pcm, 0);
        EXPECT_NEAR(r.audioBytes, pcm, 8192) << "within one buffer of ffmpeg's decode";
        EXPECT_EQ(r.close, S_OK);
        EXPECT_EQ(r.secondClose, S_FALSE);
        // Nothing else holds the graph or its renderers once the job is closed (the graph goes
        // first: it keeps its clock, the audio renderer's, until it goes).
        ASSERT_TRUE(kept.graph);
        EXPECT_EQ(kept.graph.Detach()->Release(), 0u);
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
    bool checked = false;
    options.onPrepared = [&](CDShowMediaEditor& editor) {
        checked = true;
        EXPECT_FALSE(editor.HasVideo());
        EXPECT_TRUE(editor.HasAudio());
        ASSERT_EQ(editor.GetStreamCount(), 1);
        EXPECT_EQ(editor.GetStream(0).type, STREAM_TYPE_AUDIO);
        EXPECT_EQ(editor.GetVideoRenderer(), nullptr);
        CClipEntry* clip = editor.GetFirstClip();
        ASSERT_NE(clip, nullptr);
        EXPECT_TRUE(clip->GetRanges().empty());
        EXPECT_GE(clip->GetTolerance(), CFrameRangeMapper::kMinTolerance) << "no frame count: the floor, no division";
        int64_t duration = 0;
        editor.GetDuration(&duration);
        EXPECT_NEAR(duration / 1e7, 10.0, 0.1);
    };
    const auto r = playfile::PlayFile(*m_factory, Fx("a.mp3").string(), options);
    EXPECT_TRUE(checked);
    EXPECT_EQ(r.answer, EDITOR_EVENT_FINISHED);
}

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
            if (s->GetStreamType() == STREAM_TYPE_VIDEO && (s->m_uFlags & CSrcStream::FLAG_CREATED) &&
                s->HasId(static_cast<uint32_t>(sub->m_iID)))
                ++combined;
        }
        EXPECT_EQ(combined, 1);
        EXPECT_EQ(alone, 0);
        EXPECT_EQ(editor.GetStreamCount(), 2);
    };
    const auto r = playfile::PlayFile(*m_factory, Fx("xs.mkv").string(), options);
    EXPECT_TRUE(checked);
    EXPECT_EQ(r.answer, EDITOR_EVENT_FINISHED);
    EXPECT_NEAR(r.frames, 250, 1);
}

TEST_F(MediaEditor, RangeOfTwoSecondsPlaysFiftyFrames)
{
    LogCapture log;
    playfile::PlayOptions options;
    options.ranges = {tagFrameRange{0, 0, 2'000'000, 4'000'000}};
    std::string dump;
    options.onPrepared = [&](CDShowMediaEditor& editor) {
        CClipEntry* clip = editor.GetFirstClip();
        ASSERT_NE(clip, nullptr);
        EXPECT_EQ(clip->GetRanges().size(), 1u);
        int64_t duration = 0;
        editor.GetDuration(&duration);
        EXPECT_NEAR(duration / 1e7, 2.0, 0.01);
        log.Clear();
        DumpGraph(clip->GetGraph());
        dump = log.Text();
    };
    const auto r = playfile::PlayFile(*m_factory, Fx("x.mkv").string(), options);
    EXPECT_EQ(r.answer, EDITOR_EVENT_FINISHED) << log.Text();
    EXPECT_NEAR(r.frames, 50, 1);
    // A job of the caller's keeps its video size: the resizer joins the chain, as does the
    // amplifier of every play.
    for (const char* name : {"Matroska Splitter", "BNX Video Resizer", "BNX Audio Amplifier", "Video Renderer",
                             "DirectSound Renderer"})
        EXPECT_NE(dump.find(name), std::string::npos) << name << " missing from\n" << dump;
}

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
    const auto r = playfile::PlayFile(*m_factory, Fx("x.avi").string(), options);
    EXPECT_EQ(r.answer, EDITOR_EVENT_FINISHED);
    EXPECT_NE(dump.find("AVI Splitter"), std::string::npos) << dump;
    EXPECT_NE(dump.find("BNX Audio Amplifier"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("BNX Video Resizer"), std::string::npos) << dump;
}

TEST_F(MediaEditor, BadInputFailsCleanly)
{
    auto window = std::make_shared<platform::win::MessageQueue>();
    CDShowMediaEditor editor;
    editor.m_pEngineFactory = m_factory.get();
    editor.m_hwndApp = window;
    EXPECT_EQ(editor.Close(), S_FALSE) << "Close without a job";
    EXPECT_EQ(editor.Run(), VFW_E_WRONG_STATE);
    EXPECT_EQ(editor.Pause(), VFW_E_WRONG_STATE);
    EXPECT_EQ(editor.Stop(true), VFW_E_WRONG_STATE);
    EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_IGNORED);

    // A file no engine recognises.
    const fs::path noise = m_scratch / "noise.mkv";
    zorvan::test::WriteFile(noise, std::string(64 * 1024, '\x5a'));
    CSrcFile unknown;
    EXPECT_LT(m_factory->ProbeFile(noise.string(), &unknown), 0);
    EXPECT_EQ(editor.OpenFile(&unknown), VFW_E_UNKNOWN_FILE_TYPE);
    EXPECT_EQ(editor.GetClipCount(), 0u);
    EXPECT_EQ(editor.Close(), S_FALSE);

    // A file whose streams are all left out has nothing to play.
    CSrcFile silent;
    ASSERT_GE(m_factory->ProbeFile(Fx("x.mkv").string(), &silent), 0);
    EXPECT_EQ(editor.OpenFile(&silent), E_EDITOR_NO_STREAMS);
    EXPECT_EQ(editor.GetClipCount(), 0u);
    EXPECT_EQ(editor.Close(), S_OK);
    EXPECT_EQ(editor.Close(), S_FALSE);

    // Video effects need a filter that is not installed: the clip fails, nothing is dropped
    // silently and no clip is left.
    CSrcFile file;
    ASSERT_GE(m_factory->ProbeFile(Fx("x.mkv").string(), &file), 0);
    playfile::SelectDefaultStreams(file);
    CConversionJob job;
    job.AddSrcFile(&file);
    job.BuildDestStreams(job.GetSrcInput());
    job.GetDestFile()->FindStreamDef(STREAM_TYPE_VIDEO)->AddParamSet(std::make_unique<CAudioEffectInfo>());
    EXPECT_LT(editor.PrepareJob(&job, EDITOR_MODE_PLAY), 0);
    EXPECT_EQ(editor.GetClipCount(), 0u);
    EXPECT_EQ(editor.Close(), S_OK);
    job.GetSrcInput()->DetachAll();
}

TEST_F(MediaEditor, FileCutShortAfterItsProbeEndsWithoutHanging)
{
    // The probe saw ten seconds; reading finds three.
    const fs::path copy = m_scratch / "cut.vob";
    fs::copy_file(Fx("x.vob"), copy);
    playfile::PlayOptions options;
    options.timeoutSeconds = 60;
    options.onProbed = [&] { fs::resize_file(copy, fs::file_size(copy) * 3 / 10); };
    const auto r = playfile::PlayFile(*m_factory, copy.string(), options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.answer == EDITOR_EVENT_FINISHED || r.answer == EDITOR_EVENT_FAILED) << r.answer;
    EXPECT_GT(r.frames, 0);
    EXPECT_LT(r.frames, 200);
    EXPECT_EQ(r.close, S_OK);
}

TEST_F(MediaEditor, OpenRunCloseCyclesLeaveNoThreadBehind)
{
    // The first play starts what stays for the process (SDL's audio part, FFmpeg's pools).
    ASSERT_EQ(playfile::PlayFile(*m_factory, Fx("a.mp3").string()).answer, EDITOR_EVENT_FINISHED);
    const size_t threads = ThreadCount();
    for (int round = 0; round < 2; ++round) {
        for (const auto& f : kFixtures) {
            SCOPED_TRACE(f.file);
            EXPECT_EQ(playfile::PlayFile(*m_factory, Fx(f.file).string()).answer, EDITOR_EVENT_FINISHED);
        }
    }
    // Threads that were told to end may still be on their way out: wait for them, with a limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ThreadCount() > threads && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    while (!paused && events->GetEvent(&code, &p1, &p2, 30000) == S_OK)
        paused = code == EC_PAUSED;
    ASSERT_TRUE(paused) << "the prepared graph reports its pause";
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    }
}

void Queue(CDShowMediaEditor& editor, LONG code, LONG_PTR p1, LONG_PTR p2 = 0)
{
    ComPtr<IMediaEventSink> sink;
    ASSERT_EQ(editor.GetFirstClip()->GetGraph()->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&sink)), S_OK);
    ASSERT_EQ(sink->Notify(code, p1, p2), S_OK);
}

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
        events->CancelDefaultHandling(EC_COMPLETE);   // queue the scripted ones as they come
        Drain(editor);

        Queue(editor, EC_COMPLETE, S_OK);
        Queue(editor, EC_COMPLETE, S_OK);
        EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_FINISHED);
        EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_FINISHED) << "the second stayed queued";
        EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_CONTINUE);

        Queue(editor, EC_STREAM_ERROR_STILLPLAYING, static_cast<LONG_PTR>(VFW_E_INVALID_FILE_FORMAT));
        Queue(editor, EC_DVD_WARNING, 2);   // an unsupported format: news, not an end
        EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_CONTINUE);
        EXPECT_EQ(editor.GetLastError(), VFW_E_INVALID_FILE_FORMAT);
        Queue(editor, EC_DVD_WARNING, 5);   // a seek failure ends the play as failed
        EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_FAILED);
        EXPECT_EQ(editor.GetErrorCode(), 7);

        Queue(editor, EC_ERRORABORT, static_cast<LONG_PTR>(static_cast<HRESULT>(0x80070070u)));
        EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_FAILED);
        EXPECT_EQ(editor.GetErrorCode(), 2) << "the disk is full";
        Queue(editor, EC_ERRORABORT, static_cast<LONG_PTR>(E_FAIL));
        EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_FAILED);
        EXPECT_EQ(editor.GetErrorCode(), 1);

        EXPECT_EQ(editor.EventNotified(0, 7), EDITOR_EVENT_IGNORED) << "no clip 7";
        log.Clear();
        EXPECT_EQ(editor.OnEndOfSegment(5, 0), 1);
        EXPECT_NE(log.Text().find("INFO: EndOfSegment message origined from GRAPH #5 received ignored (This Graph #-1)."),
                  std::string::npos)
            << log.Text();

        // A disc clip that keeps reporting the same title time is taken as ended.
        uint64_t now = 1000;
        editor.m_nowMs = [&] { return now; };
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
        now += 1;
        Queue(editor, EC_DVD_CURRENT_TIME, 0x00012500);
        EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_CONTINUE);
        const std::string text = log.Text();
        EXPECT_NE(text.find("EXCEPTION: EOS assumed on DVD playback due to long stalling"), std::string::npos) << text;
        EXPECT_NE(text.find("EOS V ... 1 pins to go"), std::string::npos) << text;
        EXPECT_NE(text.find("EOS A received ... all pins reached EOS"), std::string::npos) << text;
        EXPECT_FALSE(editor.HasCurrentClip());

        EXPECT_EQ(editor.Close(), S_OK);
        EXPECT_EQ(editor.EventNotified(0, 0), EDITOR_EVENT_IGNORED) << "a closed job";
    };
    playfile::PlayFile(*m_factory, Fx("x.mkv").string(), options);
    EXPECT_TRUE(checked);
}

TEST_F(MediaEditor, SeeksAndFrameStepsLandWhereTheySay)
{
    bool checked = false;
    playfile::PlayOptions options;
    options.onPrepared = [&](CDShowMediaEditor& editor) {
        checked = true;
        constexpr int64_t kFrame = 400000;   // 25 frames a second
        int64_t total = 0, position = -1, t = -1;
        editor.GetDuration(&total);
        ASSERT_NEAR(total, 100000000, 1000000);

        EXPECT_EQ(editor.SeekTo(0, &t), S_FALSE) << "back from 0";
        EXPECT_EQ(t, 0);

        ASSERT_EQ(editor.SeekTo(int64_t{50000000}), S_OK);
        ASSERT_EQ(editor.GetCurrentPos(&position), S_OK);
        EXPECT_NEAR(position, 50000000, kFrame);
        EXPECT_EQ(editor.SeekTo(1, &t), S_OK);
        EXPECT_EQ(t, position + kFrame);
        editor.GetCurrentPos(&position);
        EXPECT_NEAR(position, t, kFrame / 2);
        EXPECT_EQ(editor.SeekTo(0, &t), S_OK);
        EXPECT_EQ(t, position - kFrame);

        EXPECT_EQ(editor.SeekTo(3, &t), S_OK);
        EXPECT_EQ(t, total - 2 * kFrame + 1) << "two frames before the end";
        editor.GetCurrentPos(&position);
        EXPECT_EQ(editor.SeekTo(1, &t), S_OK);
        int64_t last = 0;
        editor.GetCurrentPos(&last);
        EXPECT_EQ(editor.SeekTo(1, &t), S_FALSE) << "past the end";
        EXPECT_EQ(t, last + kFrame);
        int64_t after = 0;
        editor.GetCurrentPos(&after);
        EXPECT_EQ(after, last) << "no seek";

        EXPECT_EQ(editor.SeekTo(int64_t{total}), E_INVALIDARG);
        EXPECT_EQ(editor.SeekTo(SEEK_TO_BEGINNING, &t), S_OK);
        EXPECT_EQ(t, 0);
        editor.Close();
    };
    playfile::PlayFile(*m_factory, Fx("x.mkv").string(), options);
    EXPECT_TRUE(checked);
}

TEST_F(MediaEditor, VolumeReachesTheAudioRendererInDecibels)
{
    bool checked = false;
    playfile::PlayOptions options;
    options.onPrepared = [&](CDShowMediaEditor& editor) {
        checked = true;
        ComPtr<IBasicAudio> audio;
        ASSERT_EQ(editor.GetAudioRenderer()->QueryInterface(IID_IBasicAudio, reinterpret_cast<void**>(&audio)), S_OK);
        for (auto [volume, decibels] : {std::pair{0L, 0L}, {-5000L, -301L}, {-10000L, -10000L}, {-2000L, -96L}}) {
            EXPECT_EQ(editor.SetVolume(volume), S_OK);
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
        EXPECT_EQ(got, -96) << "the stored volume comes back";
        editor.Close();
        EXPECT_EQ(editor.SetVolume(0), VFW_E_WRONG_STATE) << "no job";
    };
    playfile::PlayFile(*m_factory, Fx("x.mkv").string(), options);
    EXPECT_TRUE(checked);

    checked = false;
    options.onPrepared = [&](CDShowMediaEditor& editor) {
        checked = true;
        EXPECT_FALSE(editor.HasAudio());
        EXPECT_EQ(editor.SetVolume(-5000), VFW_E_WRONG_STATE);
        EXPECT_EQ(editor.SetMute(true), VFW_E_WRONG_STATE);
        editor.Close();
    };
    playfile::PlayFile(*m_factory, Fx("v.mkv").string(), options);
    EXPECT_TRUE(checked);
}

} // namespace
