// The x264 adapter alone: the job's command line in, an MP4 file with every picture out, and
// arguments outside that form refused before x264 starts.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using zorvan::test::TempDir;

std::string Adapter() { return (zorvan::test::BinaryDir() / "bin" / "x264" / "x264").string(); }

std::vector<std::string> JobArguments(const std::string& output, const std::string& input, const std::string& size)
{
    return {Adapter(), "--pass", "1", "--bitrate", "384", "--subme", "1", "--keyint", "24", "--analyse", "none",
            "--direct", "none", "--me", "dia", "--threads", "1", "--fps", "29.97", "--progress", "--no-psnr",
            "--output", output, input, size};
}

TEST(X264Adapter, WritesAnMp4WithEveryPictureAndReportsProgress)
{
    if (!zorvan::test::HaveProgram("ffmpeg") || !std::filesystem::exists("/usr/bin/x264"))
        GTEST_SKIP() << "ffmpeg or x264 missing";
    TempDir dir;
    // A folder with a space and a quote, and the adapter run from a folder of its own: the pass
    // statistics must land in neither.
    const auto folder = dir / "a b'c";
    std::filesystem::create_directories(folder);
    const std::string raw = (folder / "in put_inputYUV420").string();
    const auto made = zorvan::test::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30000/1001",
                           "-frames:v", "75", "-pix_fmt", "yuvj420p", "-f", "rawvideo", raw});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string output = (folder / "out put_outputH264.mp4").string();
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const auto ran = zorvan::test::Run(JobArguments(output, raw, "320x240"));
    std::filesystem::current_path(before);
    ASSERT_EQ(ran.exitCode, 0) << ran.err;
    EXPECT_NE(ran.out.find("%)"), std::string::npos) << ran.out;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "a b'c") << "left behind: " << entry.path();

    const auto probe = zorvan::test::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,profile,width,height,nb_read_frames,has_b_frames", "-of",
                            "default=nw=1", output});
    ASSERT_EQ(probe.exitCode, 0) << probe.err;
    for (const char* expected : {"codec_name=h264", "profile=Main", "width=320", "height=240", "nb_read_frames=75"})
        EXPECT_NE(probe.out.find(expected), std::string::npos) << expected << " in\n" << probe.out;
}

TEST(X264Adapter, RefusesArgumentsOutsideTheJobsForm)
{
    TempDir dir;
    const std::string in = (dir / "in").string(), out = (dir / "out.mp4").string();
    struct Case {
        const char* what;
        std::vector<std::string> argv;
    };
    std::vector<std::string> unknown = JobArguments(out, in, "320x240");
    unknown.insert(unknown.begin() + 1, {"--crf", "20"});
    std::vector<std::string> noSize = JobArguments(out, in, "320x240");
    noSize.pop_back();
    std::vector<std::string> badFps = JobArguments(out, in, "320x240");
    badFps[18] = "fast";
    std::vector<std::string> noOutput = JobArguments(out, in, "320x240");
    noOutput.erase(noOutput.begin() + 21, noOutput.begin() + 23);
    std::vector<std::string> shell = JobArguments(out, in, "320x240");
    shell[4] = "384;touch " + (dir / "ran").string();
    const Case cases[] = {
        {"no arguments", {Adapter()}},
        {"an option the job never gives", unknown},
        {"no size", noSize},
        {"an odd size", JobArguments(out, in, "321x240")},
        {"a size that is no size", JobArguments(out, in, "big")},
        {"a frame rate that is no number", badFps},
        {"no output", noOutput},
        {"a bit rate carrying a command", shell},
    };
    for (const auto& c : cases) {
        const auto ran = zorvan::test::Run(c.argv);
        EXPECT_EQ(ran.exitCode, 2) << c.what << ": " << ran.err;
        EXPECT_FALSE(ran.err.empty()) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST(X264Adapter, FailsWithoutOutputWhenThereAreNoPictures)
{
    if (!std::filesystem::exists("/usr/bin/x264"))
        GTEST_SKIP() << "x264 missing";
    TempDir dir;
    const std::string in = (dir / "empty_inputYUV420").string(), out = (dir / "out.mp4").string();
    zorvan::test::WriteFile(in, "");
    zorvan::test::WriteFile(out, "");   // the job made the name already
    const auto ran = zorvan::test::Run(JobArguments(out, in, "320x240"));
    EXPECT_EQ(ran.exitCode, 1) << ran.err;
    EXPECT_FALSE(std::filesystem::exists(out));
}

} // namespace
