// The console pipe that runs the x264 adapter: output reaches OnOutput on the reader thread,
// the child is reaped and the done event set at its end, and Terminate ends a child (and its
// own children) that ignores its output ending.
#include "engines/quicktime/PSPx264.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <mutex>
#include <string>

namespace {

using namespace bnx;

class RecordingPipe final : public CConsolePipe {
public:
    RecordingPipe() : CConsolePipe(true) {}
    ~RecordingPipe() override { Close(); }
    std::string Text()
    {
        std::lock_guard lock(m_Lock);
        return m_Text;
    }
    // Signalled by the first output.
    const platform::win::Handle& FirstOutput() const { return m_hFirstOutput; }
    bool Ended()
    {
        std::lock_guard lock(m_Lock);
        return m_bEnded;
    }

protected:
    void OnOutput(const char* text) override
    {
        std::lock_guard lock(m_Lock);
        if (text) {
            EXPECT_LE(std::string(text).size(), 255u);
            m_Text += text;
            platform::win::SetEvent(m_hFirstOutput);
        } else {
            m_bEnded = true;
        }
    }

private:
    std::mutex m_Lock;
    std::string m_Text;
    bool m_bEnded = false;
    platform::win::Handle m_hFirstOutput = platform::win::CreateEvent(true, false);
};

TEST(ConsolePipe, HandsOnTheOutputAndReapsTheChild)
{
    RecordingPipe pipe;
    const auto done = platform::win::CreateEvent(true, false);
    pipe.SetDoneEvent(done);
    // More than one chunk, on stdout and stderr, an argument with a space and a quote kept whole.
    ASSERT_EQ(pipe.Run({"/bin/sh", "-c", "printf '%0300d\\n' 0; echo \"$1\" >&2; exit 3", "sh", "a b'c"}), 0);
    ASSERT_EQ(platform::win::WaitForSingleObject(done, platform::win::INFINITE), platform::win::WAIT_OBJECT_0);
    pipe.Close();
    EXPECT_EQ(pipe.Text(), std::string(300, '0') + "\na b'c\n");
    EXPECT_TRUE(pipe.Ended());
    EXPECT_EQ(pipe.GetExitCode(), 3);
    EXPECT_EQ(::kill(pipe.GetProcessId(), 0), -1) << "reaped";
}

TEST(ConsolePipe, RefusesAnEmptyOrMissingProgramAndASecondRun)
{
    RecordingPipe pipe;
    const auto done = platform::win::CreateEvent(true, false);
    pipe.SetDoneEvent(done);
    EXPECT_EQ(pipe.Run({}), 1);
    EXPECT_TRUE(platform::win::IsSignaled(done));
    zorvan::test::TempDir dir;
    EXPECT_EQ(pipe.Run({(dir / "x264" / "x264").string()}), 1);

    RecordingPipe running;
    ASSERT_EQ(running.Run({"/bin/sh", "-c", "exec sleep 600"}), 0);
    EXPECT_EQ(running.Run({"/bin/true"}), 2);
    running.Terminate(std::chrono::milliseconds(2000));
    EXPECT_EQ(running.GetExitCode(), 128 + SIGTERM);
}

TEST(ConsolePipe, TerminateEndsTheChildsGroupEvenWhenItIgnoresSigterm)
{
    RecordingPipe pipe;
    const auto done = platform::win::CreateEvent(true, false);
    pipe.SetDoneEvent(done);
    // The shell ignores SIGTERM; its own child keeps the output pipe open.
    ASSERT_EQ(pipe.Run({"/bin/sh", "-c", "trap '' TERM; echo '(10.0%)'; sleep 600 & wait"}), 0);
    // Once it speaks, it ignores SIGTERM (and so does its child, which inherits that).
    ASSERT_EQ(platform::win::WaitForSingleObject(pipe.FirstOutput(), platform::win::INFINITE), platform::win::WAIT_OBJECT_0);
    pipe.Terminate(std::chrono::milliseconds(200));
    EXPECT_TRUE(platform::win::IsSignaled(done));
    EXPECT_EQ(pipe.GetExitCode(), 128 + SIGKILL);
    // The output ended: the shell's child, which held it open, is gone too.
    EXPECT_TRUE(pipe.Ended());
}

} // namespace
