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
#include "tools/convertjob/ConvertRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace bnx;

// 10 s of 320x240 testsrc at 25 fps with a sine (MPEG-4 and MP3 in AVI), and the same picture
// with digital silence.
fs::path Sources(std::string* error)
{
    return zorvan::test::SharedFixtures(
        "convert-editor-sources-1",
        [](const fs::path& dir) -> std::string {
            auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:d=10", "-f",
                                        "lavfi", "-i", "sine=d=10", "-c:v", "mpeg4", "-c:a", "libmp3lame",
                                        (dir / "src.avi").string()});
            if (r.exitCode != 0)
                return "ffmpeg src.avi: " + r.err;
            r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:d=4", "-f",
                                   "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "4", "-c:v", "mpeg4", "-c:a", "pcm_s16le",
                                   (dir / "silent.avi").string()});
            return r.exitCode == 0 ? std::string() : "ffmpeg silent.avi: " + r.err;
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

std::string Codec(const fs::path& file, const char* stream)
{
    const auto r = zorvan::test::Run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                      "stream=codec_name", "-of", "csv=p=0", file.string()});
    return r.out.substr(0, r.out.find('\n'));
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

} // namespace
