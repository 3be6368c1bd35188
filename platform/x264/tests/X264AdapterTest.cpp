// The x264 adapter alone: the job's command line in, an MP4 file with every picture out, and
// arguments outside that form refused before x264 starts.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using zorvan::test::TempDir;

std::string Adapter() { return (zorvan::test::BinaryDir() / "bin" / "x264" / "x264").string(); }

// The full command line in a fixed order. The refusal test edits it by position, so moving an
// option here means changing the indexes there: 4 is the bit rate, 18 the frame rate, 21 and 22
// are --output and its value.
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
    // Raw video has no header, so the adapter can learn size and rate only from its arguments.
    // 30000/1001 is the 29.97 of the job's --fps.
    const auto made = zorvan::test::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30000/1001",
                           "-frames:v", "75", "-pix_fmt", "yuvj420p", "-f", "rawvideo", raw});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string output = (folder / "out put_outputH264.mp4").string();
    const auto before = std::filesystem::current_path();
    // The child inherits this folder, so a statistics file written to the current folder would
    // show up in the listing below. The old folder is restored before the first ASSERT on the
    // result, so a failure cannot leave later tests in a folder that is gone.
    std::filesystem::current_path(dir.path());
    const auto ran = zorvan::test::Run(JobArguments(output, raw, "320x240"));
    std::filesystem::current_path(before);
    ASSERT_EQ(ran.exitCode, 0) << ran.err;
    // x264 itself prints "%]"; only the adapter's rewritten "(51.1%)" lines contain "%)".
    EXPECT_NE(ran.out.find("%)"), std::string::npos) << ran.out;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "a b'c") << "left behind: " << entry.path();

    // With -count_frames ffprobe decodes the stream, so nb_read_frames is the number of pictures
    // really read back and not a figure taken from the container.
    const auto probe = zorvan::test::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,profile,width,height,nb_read_frames,has_b_frames", "-of",
                            "default=nw=1", output});
    ASSERT_EQ(probe.exitCode, 0) << probe.err;
    for (const char* expected : {"codec_name=h264", "profile=Main", "width=320", "height=240", "nb_read_frames=75"})
        EXPECT_NE(probe.out.find(expected), std::string::npos) << expected << " in\n" << probe.out;
}

// Each case must end in the adapter's Parse, which gives exit code 2 and a message. The input file
// is never created, so the refusal cannot come from reading it.
TEST(X264Adapter, RefusesArgumentsOutsideTheJobsForm)
{
    TempDir dir;
    const std::string in = (dir / "in").string(), out = (dir / "out.mp4").string();
    struct Case {
        const char* what;
        std::vector<std::string> argv;
    };
    std::vector<std::string> unknown = JobArguments(out, in, "320x240");
    // Goes in right after the program name. x264 knows --crf, but the adapter's option table does
    // not.
    unknown.insert(unknown.begin() + 1, {"--crf", "20"});
    std::vector<std::string> noSize = JobArguments(out, in, "320x240");
    noSize.pop_back();
    std::vector<std::string> badFps = JobArguments(out, in, "320x240");
    badFps[18] = "fast";
    std::vector<std::string> noOutput = JobArguments(out, in, "320x240");
    // Takes out --output together with its value; removing the name alone would leave the path as
    // a third positional argument and test another rule.
    noOutput.erase(noOutput.begin() + 21, noOutput.begin() + 23);
    std::vector<std::string> shell = JobArguments(out, in, "320x240");
    // The number check wants the digits to reach the end of the text, so "384;" is already
    // refused. If a shell ever ran the value, the file "ran" would appear.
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
    // An existing file makes the last check meaningful: the output must be removed, not merely
    // never written.
    zorvan::test::WriteFile(out, "");   // the job made the name already
    const auto ran = zorvan::test::Run(JobArguments(out, in, "320x240"));
    EXPECT_EQ(ran.exitCode, 1) << ran.err;
    EXPECT_FALSE(std::filesystem::exists(out));
}

// SIGTERM while x264 runs (here waiting for pictures from a pipe that stays open): the adapter
// ends x264, reaps it, removes its temp folder and the output, and exits 143.
TEST(X264Adapter, SigtermEndsX264AndLeavesNothing)
{
    if (!std::filesystem::exists("/usr/bin/x264") || !zorvan::test::HaveProgram("pgrep"))
        GTEST_SKIP() << "x264 or pgrep missing";
    TempDir dir;
    // The adapter takes its temp folder from TMPDIR, so pointing that here lets the test see
    // whether anything stays behind. The folder has to exist, or the adapter falls back to /tmp.
    const auto temp = dir / "tmp";
    std::filesystem::create_directories(temp);
    const std::string fifo = (dir / "pictures_inputYUV420").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string out = (dir / "out.mp4").string();
    zorvan::test::WriteFile(out, "");

    const std::vector<std::string> argv = JobArguments(out, fifo, "320x240");
    // These pointers borrow from argv, as env does from tmpdir, so the strings must outlive the
    // spawn. Both arrays end with a null pointer.
    std::vector<char*> cargv;
    for (const auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    const std::string tmpdir = "TMPDIR=" + temp.string();
    char* env[] = {const_cast<char*>(tmpdir.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t adapter = -1;
    ASSERT_EQ(posix_spawn(&adapter, cargv[0], &actions, nullptr, cargv.data(), env), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The open returns once x264 has opened the pipe to read; one picture, and the pipe stays open.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // One 4:2:0 picture is 320 * 240 * 3 / 2 = 115200 bytes. That is more than a Linux pipe holds
    // by default (65536), so the full write returns only after x264 has begun to read.
    const std::string picture(320 * 240 * 3 / 2, '\x80');
    EXPECT_EQ(::write(fd, picture.data(), picture.size()), static_cast<ssize_t>(picture.size()));
    // The write end is still open, so x264 sees no end of input and can finish only because the
    // adapter stops it.
    ASSERT_EQ(::kill(adapter, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(adapter, &status, 0), adapter);
    ::close(fd);
    // A normal exit shows that the adapter's handler ran; death by the signal itself would fail
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 143);
    // x264 was the adapter's child: nothing still names the pipe, and nothing is left behind.
    const auto left = zorvan::test::Run({"pgrep", "-f", fifo});
    // pgrep exits non-zero when nothing matches. The pipe's path stands in the command lines of
    // both the adapter and x264, so a survivor of either would be found.
    EXPECT_NE(left.exitCode, 0) << left.out;
    EXPECT_TRUE(std::filesystem::is_empty(temp));
    EXPECT_FALSE(std::filesystem::exists(out));
}

} // namespace
