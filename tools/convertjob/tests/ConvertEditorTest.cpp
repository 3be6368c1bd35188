// Conversion jobs run through the media editor in the test's own process, where the test can
// reach what the command line cannot: a reader of the test engine (behind "BNX Source Filter")
// that fails part-way, a job stopped while it writes, and audio scans. Each job's file is read
// back with ffprobe, and a job that does not finish must leave none of its files behind.
#include "engine/dshow/tests/EngineSandbox.h"
#include "engine/factory/EngineFactory.h"
#include "engine/model/AVFormat.h"
#include "engine/model/AVHelper.h"
#include "engine/model/ConversionJob.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/GenDShowEditorParams.h"
#include "graphs/DShowMediaEditor.h"
#include "graphs/tests/LavEngine.h"
#include "platform/dshow/DShow.h"
#include "tests/support/TestSupport.h"
#include "tools/convertjob/ConvertRun.h"
#include "tools/convertjob/tests/JobOutcome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using convertjob::test::Outcome;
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
        "convert-editor-sources-5",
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
            if (r.exitCode != 0)
                return "ffmpeg src.vob: " + r.err;
            return std::string();
        },
        error);
}

// The DVD jobs' sources: 2 s of PAL and NTSC DVD sizes and of 1280x720 at 25 fps, with a white
// band in the top rows, and 48 kHz stereo. What those jobs check (the road they take, picture
// size, rate, fields, the band's place, the lengths, the disc authored from the file) holds for
// any length; the plug-in's queues and passes over longer stretches are the NEC writer's tests.
fs::path DvdSources(std::string* error)
{
    return zorvan::test::SharedFixtures(
        "convert-editor-dvd-sources-1",
        [](const fs::path& dir) -> std::string {
            for (const auto& [name, size, rate] : {std::tuple{"band576.avi", "720x576", "25"},
                                                   std::tuple{"band480.avi", "720x480", "30000/1001"},
                                                   std::tuple{"band720.avi", "1280x720", "25"}}) {
                const auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                  std::string("testsrc=size=") + size + ":rate=" + rate +
                                                      ":d=2,drawbox=x=0:y=0:w=iw:h=32:color=white:t=fill",
                                                  "-f", "lavfi", "-i", "sine=d=2:sample_rate=48000", "-ac", "2", "-c:v",
                                                  "mpeg4", "-q:v", "2", "-c:a", "pcm_s16le", (dir / name).string()});
                if (r.exitCode != 0)
                    return std::string("ffmpeg ") + name + ": " + r.err;
            }
            return std::string();
        },
        error);
}

// What one ffprobe run reads of a program stream: the first video and audio streams' entries,
// and the field flags ("interlaced_frame,top_field_first") of every picture.
struct ProgramStream {
    std::map<std::string, std::string> video, audio;
    std::vector<std::string> fieldFlags;
};

ProgramStream ProbeProgramStream(const fs::path& file)
{
    const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-show_entries",
                                      "stream=codec_type,codec_name,width,height,r_frame_rate,sample_rate,channels,"
                                      "bit_rate,start_time,duration:frame=media_type,interlaced_frame,top_field_first",
                                      "-of", "compact", file.string()});
    ProgramStream probed;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::map<std::string, std::string> fields;
        std::istringstream parts(line);
        std::string section;
        std::getline(parts, section, '|');
        for (std::string field; std::getline(parts, field, '|');)
            if (const size_t eq = field.find('='); eq != std::string::npos)
                fields[field.substr(0, eq)] = field.substr(eq + 1);
        if (section == "frame" && fields["media_type"] == "video") {
            probed.fieldFlags.push_back(fields["interlaced_frame"] + "," + fields["top_field_first"]);
        } else if (section == "stream") {
            auto& stream = fields["codec_type"] == "video" ? probed.video : probed.audio;
            if (stream.empty() && (fields["codec_type"] == "video" || fields["codec_type"] == "audio"))
                stream = fields;
        }
    }
    return probed;
}

// Where a file's first sound stream ends: its last packet's timestamp and duration, in seconds
// (-1 when it has none). A program stream stamps only the first frame starting in each pack, and
// ffprobe's stream duration counts from the last stamped pack, which may hold two more frames.
double SoundEnd(const fs::path& file)
{
    const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                      "packet=pts_time,duration_time", "-of", "csv=p=0", file.string()});
    double end = -1;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        double pts = 0, duration = 0;
        if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &duration) == 2)
            end = std::max(end, pts + duration);
    }
    return end;
}

// The mean luma of 16 rows from each of `rows`, across the width of a file's fifth picture.
std::vector<double> RowMeans(const fs::path& file, int width, int height, const std::vector<int>& rows)
{
    const auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-i", file.string(), "-frames:v", "5", "-f", "rawvideo",
                                      "-pix_fmt", "yuv420p", "-"});
    const size_t picture = size_t(width) * size_t(height) * 3 / 2;
    std::vector<double> means;
    if (r.out.size() != 5 * picture)
        return means;
    const auto* luma = reinterpret_cast<const uint8_t*>(r.out.data()) + 4 * picture;
    for (int y : rows) {
        double sum = 0;
        for (int row = y; row < y + 16; ++row)
            for (int x = 0; x < width; ++x)
                sum += luma[size_t(row) * size_t(width) + size_t(x)];
        means.push_back(sum / (16.0 * width));
    }
    return means;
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

    // `timeoutSeconds`: how long a pass may go without progress.
    Outcome Run(convertjob::Options o, int timeoutSeconds = 300)
    {
        o.quiet = true;
        o.timeoutSeconds = timeoutSeconds;
        return convertjob::test::RunCaptured(*m_factory, o);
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
// runs: the MP4 they write is read back whole. With a reader that fails at 3 s the muxer never
// completes on the cut streams, so the job fails and its file goes, whether the editor handles
// the source's error before or after the muxer wrote what it had.
TEST_F(ConvertEditor, TheTestEnginesWritersFinishAnEditorJobAndFailWithTheirSource)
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

        engine->FailReadsAfter(3000000, RC_FAIL);
        const fs::path cut = m_dir / (pull ? "pull-cut.mp4" : "push-cut.mp4");
        auto f = Mkv("src.avi", cut);
        f.format = &mp4;
        const Outcome failed = Run(f);
        engine->FailReadsAfter(-1, RC_FAIL);
        EXPECT_EQ(failed.status, 1) << failed.out;
        EXPECT_NE(failed.err.find("answer 2"), std::string::npos) << failed.out << failed.err;
        EXPECT_NE(failed.err.find("error code 1"), std::string::npos) << failed.err;
        EXPECT_FALSE(fs::exists(cut));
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

// A pass's limit counts from its last progress: a job held paused goes no further and ends
// when the limit has passed since, aborted, its file removed.
TEST_F(ConvertEditor, AJobThatGoesNoFurtherEndsAtItsLimitAndLeavesNoFile)
{
    MakeFactory(false);
    const fs::path out = m_dir / "held.mkv";
    auto o = Mkv("src.avi", out);
    bool paused = false;
    std::chrono::steady_clock::time_point pausedAt;
    o.onRunning = [&](CDShowMediaEditor& editor) {
        if (!paused) {
            paused = true;
            EXPECT_TRUE(platform::com::SUCCEEDED(editor.Pause()));
            pausedAt = std::chrono::steady_clock::now();
        }
    };
    const Outcome r = Run(o, 2);
    ASSERT_TRUE(paused);
    EXPECT_GE(std::chrono::steady_clock::now() - pausedAt, std::chrono::seconds(2)) << "not before the limit";
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("pass 1 (no progress in 2 s)"), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(fs::exists(out));
}

// A source read slowly (at twice its speed, by the test engine) keeps a job going for longer
// than its limit: the limit counts from the last progress, so the job runs to its end.
TEST_F(ConvertEditor, AJobThatGoesOnRunsPastItsLimit)
{
    MakeFactory(true);
    auto* engine = static_cast<lavtest::CLavEngine*>(m_factory->FindEngine(lavtest::ENGINE_ID_LAVTEST));
    ASSERT_NE(engine, nullptr);
    engine->PaceReads(2.0);
    const fs::path out = m_dir / "slow.mkv";
    const auto start = std::chrono::steady_clock::now();
    const Outcome r = Run(Mkv("src.avi", out), 2);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GE(took, std::chrono::seconds(4)) << "10 s of source at twice its speed, twice the limit";
    EXPECT_NEAR(Duration(out, "v:0"), 10.0, 0.1);
    EXPECT_NEAR(Duration(out, "a:0"), 10.0, 0.1);
}

// The MP3 encoder writes its own file behind a renderer that discards what it gets: the job's
// position is how far that file has been written, so it never goes back, never passes the job's
// length and reaches the end of the sound while the graph still runs.
TEST_F(ConvertEditor, AnMp3JobsPositionIsHowFarItsFileIsWritten)
{
    MakeFactory(false);
    const fs::path out = m_dir / "position.mp3";
    auto o = Mkv("src.avi", out);
    o.formatId = FORMAT_ID_MP3;
    bool looked = false;
    std::vector<int64_t> positions;
    int64_t duration = 0;
    o.onRunning = [&](CDShowMediaEditor& editor) {
        if (looked)
            return;
        looked = true;
        editor.GetDuration(&duration);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            // Until its first packet is written the encoder has no position of its own.
            int64_t position = -1;
            if (platform::com::SUCCEEDED(editor.GetCurrentPos(&position)) &&
                (positions.empty() || position != positions.back()))
                positions.push_back(position);
            if (position >= duration - 1000000)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    const Outcome r = Run(o);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(looked);
    ASSERT_NEAR(duration, 100000000, 1000000);
    ASSERT_FALSE(positions.empty());
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_GE(positions.back(), duration - 1000000) << "the whole sound is written";
    EXPECT_LE(positions.back(), duration);
    EXPECT_EQ(Codec(out, "a:0"), "mp3");
    EXPECT_NEAR(Duration(out, "a:0"), 10.0, 0.1);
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
             // DVD jobs with AC3 (the format's default) take the NEC plug-in's road, which has no
             // internal pass; linear PCM keeps the job on the DirectShow engine's.
             o.audio.codec = "Linear PCM";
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

TEST_F(ConvertEditor, DvdJobsWithAc3GoThroughTheNecPlugIn)
{
    MakeFactory(false);
    ASSERT_NE(m_factory->FindEngine(ENGINE_ID_NECMPEG2), nullptr) << "the plug-in is in the program folder";
    std::string why;
    const fs::path sources = DvdSources(&why);
    ASSERT_FALSE(sources.empty()) << why;
    constexpr double kSeconds = 2.0;   // the sources' length
    const bool authoring = zorvan::test::HaveProgram("dvdauthor") && zorvan::test::HaveProgram("lsdvd");
    struct Case {
        const char* name;
        const char* source;
        int format, height;
        const char* rate;
        double fps;
        int vbr;              // -1: the format's default
        const char* video;    // VIDEO_FORMAT for dvdauthor
        int fieldOrder;       // 0 progressive, 1 bottom field first, 2 top field first
        const char* flags;    // interlaced_frame,top_field_first of every frame
    };
    const Case cases[] = {
        {"PAL", "band576.avi", FORMAT_ID_DVD_PAL, 576, "25/1", 25.0, -1, "PAL", 2, "1,1"},
        {"NTSC", "band480.avi", FORMAT_ID_DVD_NTSC, 480, "30000/1001", 30000.0 / 1001, -1, "NTSC", 1, "1,0"},
        // A source that is not DVD-sized is scaled to the PAL picture without a given size.
        {"PAL from 1280x720", "band720.avi", FORMAT_ID_DVD_PAL, 576, "25/1", 25.0, -1, "PAL", 2, "1,1"},
        // 25 pictures a second become NTSC's rate: the plug-in encodes at the rate it is given.
        {"NTSC from 25 a second", "band720.avi", FORMAT_ID_DVD_NTSC, 480, "30000/1001", 30000.0 / 1001, -1, "NTSC", 1,
         "1,0"},
        // Two passes: the sound is only queued in the second, and the file has all of it.
        {"PAL in two passes", "band576.avi", FORMAT_ID_DVD_PAL, 576, "25/1", 25.0, 3, "PAL", 0, "0,0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = m_dir / (std::string(c.name) + ".mpg");
        auto o = Mkv(c.source, out);
        o.source = (sources / c.source).string();
        o.formatId = c.format;
        o.audio.codec = "AC3";
        o.audio.bitRate = 192000;
        o.sampleRate = 48000;
        o.video.vbrIndex = c.vbr;
        o.fieldOrder = c.fieldOrder;
        int32_t engine = -1, passes = 0;
        o.onRunning = [&](CDShowMediaEditor& editor) {
            if (CAVWriter* w = editor.GetWriter(0)) {
                engine = w->GetEngineID();
                passes = w->m_iExternalPasses;
            }
        };
        const Outcome r = Run(o);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(engine, ENGINE_ID_NECMPEG2);
        EXPECT_EQ(passes, c.vbr == 3 ? 2 : 1);

        ProgramStream probed = ProbeProgramStream(out);
        auto& v = probed.video;
        auto& a = probed.audio;
        EXPECT_EQ(v["codec_name"] + "," + v["width"] + "," + v["height"] + "," + v["r_frame_rate"],
                  "mpeg2video,720," + std::to_string(c.height) + "," + c.rate);
        EXPECT_EQ(a["codec_name"] + "," + a["sample_rate"] + "," + a["channels"] + "," + a["bit_rate"],
                  "ac3,48000,2,192000");
        // Each stream's length as ffprobe gives it (from its own start).
        EXPECT_NEAR(std::atof(v["duration"].c_str()), kSeconds, 0.1);
        EXPECT_NEAR(std::atof(a["duration"].c_str()), kSeconds, 0.1);
        // All of the source's sound, its last block filled out with at most one AC-3 frame of
        // silence: counted from the first picture, where the source's first sample plays (the
        // encoder's own lead-in comes before it).
        const double soundEnd = SoundEnd(out) - std::atof(v["start_time"].c_str());
        EXPECT_GE(soundEnd, kSeconds - 1e-3);
        EXPECT_LE(soundEnd, kSeconds + 0.032 + 1e-3);
        // The asked field order, in every picture.
        const std::vector<std::string>& flags = probed.fieldFlags;
        EXPECT_NEAR(double(flags.size()), kSeconds * c.fps, 2.0);
        EXPECT_EQ(std::count(flags.begin(), flags.end(), c.flags), static_cast<ptrdiff_t>(flags.size())) << c.flags;
        // The band stays at the top.
        const std::vector<double> rows = RowMeans(out, 720, c.height, {8, c.height / 2});
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_GT(rows[0], 200.0);
        EXPECT_LT(rows[1], 200.0);

        if (authoring) {
            const fs::path disc = m_dir / (std::string(c.name) + "-disc");
            const std::string env = std::string("VIDEO_FORMAT=") + c.video + " ";
            const auto author = zorvan::test::Run({"sh", "-c", env + "dvdauthor -o '" + disc.string() + "' -t '" +
                                                                 out.string() + "' && " + env + "dvdauthor -o '" +
                                                                 disc.string() + "' -T"});
            ASSERT_EQ(author.exitCode, 0) << author.out << author.err;
            EXPECT_EQ((author.out + author.err).find("WARN"), std::string::npos) << author.out << author.err;
            const auto listing = zorvan::test::Run({"lsdvd", "-x", disc.string()});
            const std::string text = listing.out + listing.err;
            const bool ntsc = c.format == FORMAT_ID_DVD_NTSC;
            EXPECT_NE(text.find(ntsc ? "FPS: 29.97, Format: NTSC" : "FPS: 25.00, Format: PAL"), std::string::npos) << text;
            const size_t title = text.find("Title: 01, Length: ");
            ASSERT_NE(title, std::string::npos) << text;
            int hours = -1, minutes = -1;
            double seconds = -1;
            ASSERT_EQ(std::sscanf(text.c_str() + title, "Title: 01, Length: %d:%d:%lf", &hours, &minutes, &seconds), 3)
                << text;
            EXPECT_NEAR(hours * 3600 + minutes * 60 + seconds, kSeconds, 0.2) << text;
            EXPECT_EQ(text.find("Title: 02"), std::string::npos) << text;
            EXPECT_NE(text.find("Format: ac3"), std::string::npos) << text;
        }
    }

    // A stop while the plug-in writes: the job ends as stopped and nothing of the file is left.
    const fs::path out = m_dir / "stopped-nec.mpg";
    auto o = Mkv("band576.avi", out);
    o.source = (sources / "band576.avi").string();
    o.formatId = FORMAT_ID_DVD_PAL;
    o.audio.codec = "AC3";
    o.sampleRate = 48000;
    bool stopped = false;
    o.onRunning = [&](CDShowMediaEditor& editor) {
        // The graph runs and the plug-in's thread has asked for its first picture.
        CAVWriter* w = editor.GetWriter(0);
        if (!stopped && w && w->GetEngineID() == ENGINE_ID_NECMPEG2) {
            stopped = true;
            EXPECT_TRUE(platform::com::SUCCEEDED(editor.Stop(false)));
        }
    };
    const Outcome r = Run(o);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("answer 1"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
}

} // namespace
