/*
 * Starts real programs and waits for them, checking their arguments, output file, exit code,
 * time-out and start failure.
 */
#include "platform/win/Process.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace platform::win;

TEST(Process, ArgumentsReachTheProgramVerbatimWithoutAShell)
{
    zorvan::test::TempDir dir;
    const auto out = dir / "out.txt";
    SpawnOptions opts;
    opts.stdoutFile = out;
    // printf repeats its format for each further argument, so the bars show where one ends. The
    // unexpanded "$(id)" shows that no shell took part.
    auto pid = CreateProcess("printf", {"%s|", "a b", "$(id)", "; echo x"}, opts);
    ASSERT_TRUE(pid.has_value());
    int code = -1;
    ASSERT_TRUE(WaitForProcess(*pid, 10000, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(zorvan::test::ReadFile(out), "a b|$(id)|; echo x|");
}

TEST(Process, WaitTimesOutAndMissingProgramsFail)
{
    auto pid = CreateProcess("sleep", {"5"});
    ASSERT_TRUE(pid.has_value());
    EXPECT_FALSE(WaitForProcess(*pid, 20));
    kill(*pid, SIGKILL);
    int code = 0;
    ASSERT_TRUE(WaitForProcess(*pid, 5000, &code));
    // A process ended by a signal reports 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(code, 128 + SIGKILL);
    EXPECT_FALSE(CreateProcess("/nonexistent/program", {}).has_value());
}
