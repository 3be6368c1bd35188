#include "foundation/threads/SysThread.h"

#include "platform/win/Thread.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace platform::win;

namespace {
// Runs until stopped, counting its runs and whether it saw a stop signal at its start.
class Worker : public bnx::SysThread {
public:
    std::atomic<int> runs{0};
    std::atomic<int> startHooks{0}, endHooks{0};
    std::atomic<bool> stoppedAtStart{false};
    std::atomic<int32_t> lastArgument{-1};

protected:
    int32_t Run(int32_t argument) override
    {
        lastArgument = argument;
        // The first thread may legitimately see its own stop; the second must start clean.
        if (argument == 4 && WaitForSingleObject(GetStopEvent(), 0) == WAIT_OBJECT_0)
            stoppedAtStart = true;
        ++runs;
        WaitForSingleObject(GetStopEvent(), 10000);
        return argument * 2;
    }
    void OnThreadStart() override { ++startHooks; }
    void OnThreadEnd() override { ++endHooks; }
};

class Quick : public bnx::SysThread {
protected:
    int32_t Run(int32_t) override { return 5; }
};
} // namespace

TEST(SysThread, StartStopAndRestartNeverSeesTheOldStop)
{
    Worker w;
    EXPECT_FALSE(w.IsRunning());
    w.Stop(false); // not running: nothing happens
    w.Stop(true);  // never started: returns at once
    ASSERT_TRUE(w.Start(3));
    EXPECT_TRUE(w.IsRunning());
    ASSERT_TRUE(w.Start(4)) << "a second Start ends the first thread";
    // Let the new thread look at its stop event before this test stops it.
    for (int i = 0; i < 5000 && w.runs.load() < 2; ++i)
        Sleep(1);
    w.Stop(true);
    EXPECT_FALSE(w.IsRunning());
    EXPECT_TRUE(IsSignaled(w.GetFinishedEvent()));
    EXPECT_EQ(w.runs.load(), 2);
    EXPECT_EQ(w.lastArgument.load(), 4);
    EXPECT_FALSE(w.stoppedAtStart.load()) << "the new thread must not see the old stop signal";
    uint32_t code = 0;
    ASSERT_TRUE(GetExitCodeThread(w.GetThreadHandle(), &code));
    EXPECT_EQ(code, 8u);
    EXPECT_EQ(w.startHooks.load(), 2);
    EXPECT_EQ(w.endHooks.load(), 2);
}

TEST(SysThread, FailedStartLeavesItIdleAndStopReturns)
{
    Worker w;
    FailNextThreadCreations(1);
    EXPECT_FALSE(w.Start(1));
    EXPECT_FALSE(w.IsRunning());
    w.Stop(true); // returns: there is no thread to wait for
    ASSERT_TRUE(w.Start(2));
    w.Stop(true);
    EXPECT_EQ(w.runs.load(), 1);
}

TEST(SysThread, RunReturningOnItsOwnClearsRunningAndSetsFinished)
{
    Quick q;
    ASSERT_TRUE(q.Start(0));
    q.Wait();
    EXPECT_FALSE(q.IsRunning());
    EXPECT_TRUE(IsSignaled(q.GetFinishedEvent()));
    q.Stop(true);
    ASSERT_TRUE(q.Start(0)) << "a stopped object starts again";
    q.Wait();
}
