// Conversion jobs run through the media editor in the test's own process, where the test can
// reach what the command line cannot: a reader of the test engine (behind "BNX Source Filter")
// that fails part-way, a job stopped while it writes, and audio scans. Each job's file is read
// back with ffprobe, and a job that does not finish must leave none of its files behind.
#include "engine/dshow/EngineFactory.h"
#include "engine/dshow/tests/EngineSandbox.h"
#include "engine/dshow/tests/LavEngine.h"
#include "engine/model/AVFormat.h"
#include "engine/model/AVHelper.h"
#include "engine/model/EngineDefs.h"
#include "graphs/DShowMediaEditor.h"
#include "tests/support/TestSupport.h"
#include "engine/model/ConversionJob.h"
#include "engine/model/GenDShowEditorParams.h"
#include "platform/dshow/DShow.h"
#include "tools/convertjob/ConvertRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace bnx;
using platform::com::ComPtr;
using platform::com::S_OK;
using platform::dshow::IBaseFilter;
using platform::dshow::IQualProp;

// 10 s of 320x240 testsrc at 25 fps with a sine (MPEG-4 and MP3 in AVI), the same picture
// with digital silence, and 5 s of a PAL DVD program stream.
fs::path Sources(std::string* error)
{
    return zorvan::test::SharedFixtures(
        "convert-editor-sources-2",
        [](const fs::path& dir) -> std::string {
            auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:d=10", "-f",
                                        "lavfi", "-i", "sine=d=10", "-c:v", "mpeg4", "-c:a", "libmp3lame",
                                        (dir / "src.avi").string()});
            if (r.exitCode != 0)
                return "ffmpeg src.avi: " + r.err;
            r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:d=4", "-f",
                                   "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "4", "-c:v", "mpeg4", "-c:a", "pcm_s16le",
                                   (dir / "silent.avi").string()});
            if (r.exitCode != 0)
                return "ffmpeg silent.avi: " + r.err;
            r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:d=5",
                                   "-f", "lavfi", "-i", "sine=d=5:sample_rate=48000", "-ac", "2", "-target", "pal-dvd",
                                   "-aspect", "4:3", (dir / "src.vob").string()});
            return r.exitCode == 0 ? std::string() : "ffmpeg src.vob: " + r.err;
        },
        error);
}

// What a job printed and how it ended.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string ReadAll(std::FILE* f)
{
    std::string text;
    std::rewind(f);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    return text;
}

double Duration(const fs::path& file, const char* stream)
{
    const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                      "packet=pts_time,duration_time", "-of", "csv=p=0", file.string()});
    // The end of the last packet: the stream's length as a player sees it.
    double end = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        double pts = 0, d = 0;
        if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &d) >= 1)
            end = std::max(end, pts + d);
    }
    return end;
}

// One entry of a stream's description ("codec_name", "sample_rate", "nb_read_frames" with
// -count_frames).
std::string StreamEntry(const fs::path& file, const char* stream, const std::string& entry,
                        std::vector<std::string> extra = {})
{
    std::vector<std::string> argv = {"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                     "stream=" + entry, "-of", "csv=p=0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(file.string());
    const auto r = zorvan::test::Run(argv);
    return r.out.substr(0, r.out.find('\n'));
}

std::string Codec(const fs::path& file, const char* stream)
{
    return StreamEntry(file, stream, "codec_name");
}

class ConvertEditor : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"ffmpeg", "ffprobe"})
            if (!zorvan::test::HaveProgram(program))
                GTEST_SKIP() << program << " is needed";
        ASSERT_EQ(GetAVHelper()->Load(), 0) << GetAVHelper()->GetLoadError();
        std::string why;
        m_sources = Sources(&why);
        ASSERT_FALSE(m_sources.empty()) << why;
    }

    // The shipped engines, with the test engine first when asked (it then reads every AVI).
    void MakeFactory(bool testEngine)
    {
        std::vector<EngineMaker> makers;
        if (testEngine)
            makers.push_back(lavtest::LavEngineMaker({".avi"}));
        for (auto& m : DefaultEngineMakers())
            makers.push_back(std::move(m));
        m_factory = std::make_unique<CEngineFactory>(std::move(makers));
    }

    Outcome Run(convertjob::Options o)
    {
        o.quiet = true;
        o.timeoutSeconds = 300;
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        Outcome r;
        r.status = convertjob::RunJob(*m_factory, o, out, err);
        r.out = ReadAll(out);
        r.err = ReadAll(err);
        std::fclose(out);
        std::fclose(err);
        return r;
    }

    convertjob::Options Mkv(const char* source, const fs::path& destination) const
    {
        convertjob::Options o;
        o.source = (m_sources / source).string();
        o.destination = destination.string();
        o.formatId = FORMAT_ID_MATROSKA;
        return o;
    }

    enginetest::EngineSandbox m_sandbox;
    zorvan::test::TempDir m_dir;
    fs::path m_sources;
    std::unique_ptr<CEngineFactory> m_factory;
};

TEST_F(ConvertEditor, TheTestEnginesReaderConvertsWholeAndItsFailureLeavesNoFile)
{
    MakeFactory(true);
    auto* engine = static_cast<lavtest::CLavEngine*>(m_factory->FindEngine(lavtest::ENGINE_ID_LAVTEST));
    ASSERT_NE(engine, nullptr);
    zorvan::test::WriteFile(m_dir / "other.mkv", "not the job's");

    const fs::path whole = m_dir / "whole.mkv";
    const Outcome ok = Run(Mkv("src.avi", whole));
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("answer 0"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("progress: 100%"), std::string::npos) << ok.out;
    EXPECT_EQ(Codec(whole, "v:0"), "mpeg4");
    EXPECT_EQ(Codec(whole, "a:0"), "vorbis");
    EXPECT_NEAR(Duration(whole, "v:0"), 10.0, 0.1);
    EXPECT_NEAR(Duration(whole, "a:0"), 10.0, 0.1);

    // A read failure at 3 s is no end of the file: the job fails and its file goes. A full disk
    // under the reader is told apart by its error code.
    const struct {
        int32_t code;
        const char* errorCode;
    } failures[] = {{RC_FAIL, "error code 1"}, {RC_DISK_FULL, "error code 2"}};
    for (const auto& f : failures) {
        SCOPED_TRACE(f.code);
        engine->FailReadsAfter(3000000, f.code);
        const fs::path cut = m_dir / "cut.mkv";
        const Outcome failed = Run(Mkv("src.avi", cut));
        EXPECT_EQ(failed.status, 1);
        EXPECT_NE(failed.err.find("answer 2"), std::string::npos) << failed.err;
        EXPECT_NE(failed.err.find(f.errorCode), std::string::npos) << failed.err;
        EXPECT_FALSE(fs::exists(cut));
    }
    EXPECT_EQ(zorvan::test::ReadFile(m_dir / "other.mkv"), "not the job's");
    EXPECT_TRUE(fs::exists(whole)) << "a finished job's file is not touched by a later failure";
}

// The test engine's writers behind "BNX Muxer", pushed to and pulling, finish a job the editor
// runs: the MP4 they write is read back whole.
TEST_F(ConvertEditor, TheTestEnginesWritersFinishAnEditorJob)
{
    MakeFactory(true);
    auto* engine = static_cast<lavtest::CLavEngine*>(m_factory->FindEngine(lavtest::ENGINE_ID_LAVTEST));
    ASSERT_NE(engine, nullptr);
    CAVFormat mp4(lavtest::ENGINE_ID_LAVTEST, FORMAT_ID_MP4, false);
    for (bool pull : {false, true}) {
        SCOPED_TRACE(pull ? "pull" : "push");
        engine->SetPullWriters(pull);
        const fs::path out = m_dir / (pull ? "pull.mp4" : "push.mp4");
        auto o = Mkv("src.avi", out);
        o.format = &mp4;
        const Outcome r = Run(o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("answer 0"), std::string::npos) << r.out;
        EXPECT_EQ(Codec(out, "v:0"), "mpeg4");
        EXPECT_EQ(Codec(out, "a:0"), "aac");
        EXPECT_NEAR(Duration(out, "v:0"), 10.0, 0.1);
        EXPECT_NEAR(Duration(out, "a:0"), 10.0, 0.15);
    }
}

TEST_F(ConvertEditor, StopWhileWritingAbortsAtOnceAndDeletesTheFile)
{
    MakeFactory(false);
    const fs::path out = m_dir / "stopped.mkv";
    auto o = Mkv("src.avi", out);
    bool stopped = false;
    o.onRunning = [&](CDShowMediaEditor& editor) {
        // The graph runs and the writer writes: the user stops the job.
        if (!stopped) {
            stopped = true;
            EXPECT_EQ(editor.GetWorkingMode(), EDITOR_MODE_CONVERT);
            EXPECT_TRUE(platform::com::SUCCEEDED(editor.Stop(false)));
            EXPECT_FALSE(editor.HasJob()) << "a Matroska job closes as it stops";
        }
    };
    const Outcome r = Run(o);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("answer 1"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(ConvertEditor, AnAudioScanRunsFirstAndTheConversionTakesItsGains)
{
    MakeFactory(false);
    const struct {
        const char* source;
        bool louder;   // a quiet sine is brought up; silence keeps 100 %
    } cases[] = {{"silent.avi", false}, {"src.avi", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const fs::path out = m_dir / (std::string(c.source) + ".mkv");
        auto o = Mkv(c.source, out);
        o.normalize = true;
        const Outcome r = Run(o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("scanning the audio"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("answer 4"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("answer 0"), std::string::npos) << r.out;
        int left = 0, right = 0;
        const size_t at = r.out.find("audio scan: ");
        ASSERT_NE(at, std::string::npos) << r.out;
        ASSERT_EQ(std::sscanf(r.out.c_str() + at, "audio scan: left gain %d%%, right gain %d%%", &left, &right), 2);
        if (c.louder) {
            EXPECT_GT(left, 100);
        } else {
            EXPECT_EQ(left, 100);
            EXPECT_EQ(right, 100);
        }
        EXPECT_EQ(Codec(out, "a:0"), "vorbis");
    }
}

// Roads of the writer graph and of the passes that only some jobs take, on one set-up: the job's
// options, a look at the editor while it runs, and how the job ends and what its file holds.
// - Audio at 44.1 kHz written at 48 kHz by a writer of another engine: the resampler's output
//   goes through the "Resample Compensator", and the file has the asked rate and its length.
// - A job with a preview: the Smart Tee's preview pin feeds a video renderer while the file is
//   still written whole.
// - The second pass of a transcoding DVD job runs inside the writer (the multiplexing of the
//   elementary streams); the user stops the job then: it is aborted and leaves nothing.
TEST_F(ConvertEditor, ResampledAudioThePreviewAndAStopInTheInternalPass)
{
    MakeFactory(true);
    CAVFormat mp4(lavtest::ENGINE_ID_LAVTEST, FORMAT_ID_MP4, false);
    ComPtr<IBaseFilter> previewRenderer;
    bool sawCompensator = false, sawTee = false, stoppedInternal = false;
    struct Case {
        const char* name;
        const char* source;
        const char* file;
        std::function<void(convertjob::Options&)> setUp;
        std::function<void(CDShowMediaEditor&)> whileRunning;   // after Run and after every message
        const char* answer;                                     // printed by the job at its end
        std::function<void(const fs::path&)> check;             // the file of a finished job
    };
    const Case cases[] = {
        {"resampled for another engine's writer", "src.avi", "resampled.mp4",
         [&](convertjob::Options& o) {
             o.format = &mp4;
             o.sampleRate = 48000;
         },
         [&](CDShowMediaEditor& editor) {
             ComPtr<IBaseFilter> found;
             if (editor.GetRenderGraph() && editor.GetRenderGraph()->FindFilterByName("Resample Compensator", &found) == S_OK)
                 sawCompensator = true;
         },
         "answer 0",
         [&](const fs::path& file) {
             EXPECT_TRUE(sawCompensator);
             EXPECT_EQ(StreamEntry(file, "a:0", "sample_rate"), "48000");
             EXPECT_NEAR(Duration(file, "a:0"), 10.0, 0.15);
             EXPECT_NEAR(Duration(file, "v:0"), 10.0, 0.1);
         }},
        {"previewed", "src.avi", "previewed.mkv", [&](convertjob::Options& o) { o.preview = true; },
         [&](CDShowMediaEditor& editor) {
             if (editor.GetPreviewTee())
                 sawTee = true;
             if (!previewRenderer && editor.GetVideoRenderer())
                 previewRenderer = editor.GetVideoRenderer();
         },
         "answer 0",
         [&](const fs::path& file) {
             EXPECT_TRUE(sawTee);
             ASSERT_TRUE(previewRenderer) << "the preview pin is rendered";
             ComPtr<IQualProp> quality;
             ASSERT_EQ(previewRenderer.QueryInterface(&quality), S_OK);
             int drawn = 0;
             ASSERT_EQ(quality->get_FramesDrawn(&drawn), S_OK);
             EXPECT_GT(drawn, 0) << "the preview pin got pictures";
             EXPECT_EQ(StreamEntry(file, "v:0", "nb_read_frames", {"-count_frames"}), "250") << "the file is whole";
             EXPECT_NEAR(Duration(file, "a:0"), 10.0, 0.1);
         }},
        {"stopped in the internal pass", "src.vob", "stopped.mpg",
         [&](convertjob::Options& o) {
             o.formatId = 8;   // PAL DVD
             o.video.mode = 1;   // transcoded
             o.video.bitRate = 4200000;
             o.sampleRate = 48000;
         },
         [&](CDShowMediaEditor& editor) {
             const CConversionJob* job = editor.GetJob();
             if (!stoppedInternal && job && job->m_iPassMode == 0 && job->GetCurConvPass() >= 1) {
                 stoppedInternal = true;
                 EXPECT_TRUE(platform::com::SUCCEEDED(editor.Stop(false)));
             }
         },
         "answer 1", {}},
    };
    // The transcoded DVD is multiplexed in a pass of its own only when asked to.
    const bool onePass = gDShowEditorParams.m_bMPG2TrancodingInOnePass;
    gDShowEditorParams.m_bMPG2TrancodingInOnePass = false;
    struct Restore {
        bool value;
        ~Restore() { gDShowEditorParams.m_bMPG2TrancodingInOnePass = value; }
    } restore{onePass};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = m_dir / c.file;
        auto o = Mkv(c.source, out);
        c.setUp(o);
        o.onRunning = c.whileRunning;
        const Outcome r = Run(o);
        const bool finished = c.check != nullptr;
        EXPECT_EQ(r.status, finished ? 0 : 1) << r.err;
        EXPECT_NE((finished ? r.out : r.err).find(c.answer), std::string::npos) << r.out << r.err;
        if (finished) {
            c.check(out);
        } else {
            EXPECT_FALSE(fs::exists(out));
        }
    }
    EXPECT_TRUE(stoppedInternal) << "the DVD job reached its internal pass";
    // The internal pass's elementary-stream files went with the job.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(m_sandbox.path(), ec))
        EXPECT_NE(entry.path().filename().string().rfind("mpegmux-", 0), 0u) << entry.path();
}

} // namespace
