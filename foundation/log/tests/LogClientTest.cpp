/*
 * Checks the log client's level strings, line prefixes, return values and thread behaviour, and
 * its marker file on disk. Most tests use a fixture that swaps the client's library functions for
 * captures, so each finished line lands in a global vector where it can be compared byte for byte.
 * The fixture also replaces the clock, which makes dates and elapsed times exact. The last test
 * runs against the real library and reads the log file back.
 */
#include "foundation/log/LogClient.h"

#include "platform/win/CodePage.h"
#include "platform/win/Folders.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {
// The capture functions are free functions with no link to the fixture object, so what they record
// has to be global. SetUp resets it for each test.
std::vector<std::string> g_lines;
std::string g_path;

void CaptureSetPath(const char16_t* p) { g_path = platform::win::Utf16ToUtf8(p); }
int g_starts = 0;
void CaptureStart() { ++g_starts; }
void CaptureLine(const char16_t* l) { g_lines.push_back(platform::win::Utf16ToUtf8(l)); }
int32_t CaptureIsLogging() { return 1; }

// A log client whose lines land in g_lines, started at a fixed clock (UTC).
class CapturedLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The expected prefixes hold a local time of day, so the zone is pinned before any line is
        // formatted.
        setenv("TZ", "UTC", 1);
        tzset();
        // The library table is reached through static functions and outlives the fixture's client.
        // It is saved here and put back in TearDown, or later tests would write into the captures.
        m_saved = CLogClient::GetLibrary();
        CLogClient::SetLibrary({CaptureSetPath, CaptureStart, CaptureLine, CaptureIsLogging});
        g_lines.clear();
        g_starts = 0;
        // The clock is set before Start because elapsed times count from the moment of Start. The
        // lambda reads m_now at each call, so a test moves time just by changing that member.
        m_log.SetClock([this] { return m_now; });
        m_log.Start();
    }
    void TearDown() override { CLogClient::SetLibrary(m_saved); }

    CLogClient m_log;
    // Tue Mar  4 05:06:07 2025 UTC, 89 ms
    CLogClient::Time m_now{1741064767, 89};
    CLogClient::Library m_saved;
};
} // namespace

TEST(LogLevels, LevelStringsSetThresholds)
{
    // A category that no entry names stays at -1. Levels are clamped to 0..9, so 12 gives 9 and -3
    // gives 0. A reversed range such as 12-10 sets nothing, while 98-120 still reaches category
    // 99.
    struct Case {
        const char* levels;
        int category;
        int expected;
    } cases[] = {
        {"all,5 43,0", 0, 5},   {"all,5 43,0", 43, 0},  {"all,5 43,0", 99, 5},
        {"10-12,3", 10, 3},     {"10-12,3", 12, 3},     {"10-12,3", 13, -1},
        {"12-10,3", 11, -1},    {"a-b,3", 0, -1},       {"5,12", 5, 9},
        {"5,-3", 5, 0},         {"150,2", 99, -1},      {"ALL,2   7,4", 7, 4},
        {"98-120,1", 99, 1},    {nullptr, 0, -1},       {"all,0 22,0 43,0 45,0", 55, 0},
    };
    for (const auto& c : cases) {
        CLogClient log;
        log.SetLevels(c.levels);
        EXPECT_EQ(log.Threshold(c.category), c.expected) << (c.levels ? c.levels : "null") << " category " << c.category;
    }
}

TEST_F(CapturedLog, ServiceOptionsGiveOneLinePerMessage)
{
    // The clock goes from 89 to 589 ms, which gives the elapsed time (0.500).
    m_now.milliseconds = 589; // half a second after start
    m_log.PrintA(0, 0, "Started %s.\n", "x");
    m_log.PrintA(3, 7, "no newline");
    ASSERT_EQ(g_lines.size(), 2u);
    // The message's own line break shows up as the visible text \r\n, and one real newline ends
    // the line. The first Print argument is the level, shown in <>, and the second is the
    // category, shown in [].
    EXPECT_EQ(g_lines[0], "   1 - Mar  4 05:06:07.589 - (0.500) - [00] - <00> - Started x.\\r\\n\n");
    EXPECT_EQ(g_lines[1], "   2 - Mar  4 05:06:07.589 - (0.500) - [07] - <03> - no newline\n");
}

TEST_F(CapturedLog, ASecondStartChangesNothing)
{
    // From 89 ms to two seconds later at 589 ms is 2.5 s. One more second must give 3.5 s, which
    // holds only if the second Start leaves the start time alone.
    m_now = {m_now.seconds + 2, 589};
    m_log.PrintA(0, 0, "before");
    m_log.Start();   // a second part of the program starting the log again
    m_now.seconds += 1;
    m_log.PrintA(0, 0, "after");
    EXPECT_EQ(g_starts, 1) << "the library is started once";
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_NE(g_lines[0].find("(2.500)"), std::string::npos) << g_lines[0];
    EXPECT_NE(g_lines[1].find("(3.500)"), std::string::npos) << "elapsed times only grow: " << g_lines[1];
}

TEST_F(CapturedLog, PlayerContinuationModeJoinsPartsOfALine)
{
    m_log.SetOptions(0x51);
    m_log.PrintA(0, 46, "part one, ");
    m_log.PrintA(0, 46, "part two\n");
    m_log.PrintA(0, 47, "next\n");
    // Each Print is one library call. The first text has no newline, so its line stays open and
    // the second part arrives without a prefix; its newline closes the line and the third call
    // gets a prefix again.
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0], "Mar  4 05:06:07.089 - [46] - part one, ");
    EXPECT_EQ(g_lines[1], "part two\n");
    EXPECT_EQ(g_lines[2], "Mar  4 05:06:07.089 - [47] - next\n");
}

TEST_F(CapturedLog, TimeOfDayAndIndentPrefixes)
{
    m_log.SetOptions(0x21);
    m_log.PrintA(0, 0, "a");
    // SetOptions replaces the earlier options instead of adding to them, so the time of day is
    // gone from the next lines.
    m_log.SetOptions(0x100);
    m_log.PrintA(0, 0, "b");
    m_log.PrintA(2, 0, "c");
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0], "05:06:07.089 - a\n");
    EXPECT_EQ(g_lines[1], " b\n") << "level 0 indents by one blank";
    EXPECT_EQ(g_lines[2], "      c\n");
}

TEST_F(CapturedLog, FormattingFailuresAndThresholds)
{
    // Both texts are too long for the client to format. The call still returns 1 and logs one line
    // with the error text in place of the message.
    const std::string huge(300000, 'x');
    EXPECT_EQ(m_log.PrintA(0, 0, "%s", huge.c_str()), 1);
    const std::wstring wideHuge(200000, L'y');
    EXPECT_EQ(m_log.PrintW(0, 0, L"%ls", wideHuge.c_str()), 1);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_NE(g_lines[0].find("- ERROR WHEN FORMATTING LOG\n"), std::string::npos);
    EXPECT_NE(g_lines[1].find("- ERROR WHEN FORMATTING LOG\n"), std::string::npos);

    // A message passes when its level is at least the threshold of its category. Level 4 in
    // category 1 is below 5 and is dropped, while level 0 in category 43 meets its threshold of 0.
    // For a dropped message PrintA returns 0 but PrintW returns 2.
    m_log.SetLevels("all,5 43,0");
    EXPECT_EQ(m_log.PrintA(4, 1, "dropped"), 0);
    EXPECT_EQ(m_log.PrintW(4, 1, L"dropped"), 2);
    EXPECT_EQ(m_log.PrintA(0, 43, "kept"), 1);
    EXPECT_EQ(m_log.PrintA(99, 1, "level 99 always passes"), 1);
    EXPECT_EQ(m_log.PrintW(0, 43, L"wide %ls %d", L"é€", 5), 1);
    // The 13 counts UTF-8 bytes, not characters: é takes two and € takes three.
    EXPECT_EQ(g_lines.back().substr(g_lines.back().size() - 13), "wide é€ 5\n");
}

TEST_F(CapturedLog, ConcurrentPrintsNeverInterleave)
{
    m_log.SetOptions(0x08);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 200; ++i)
                m_log.PrintA(0, 0, "thread %d line %d", t, i);
        });
    for (auto& th : threads)
        th.join();
    // The capture vector has no lock of its own, so the client must hand lines over one at a time.
    ASSERT_EQ(g_lines.size(), 800u);
    for (size_t i = 0; i < g_lines.size(); ++i) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "%4zu - ", i + 1);
        // The line at index i must start with number i + 1, so taking a number and delivering its
        // line have to be one step. The rfind at position 0 is a prefix test.
        EXPECT_EQ(g_lines[i].rfind(expected, 0), 0u) << g_lines[i];
    }
}

TEST(LogClient, NothingIsWrittenBeforeStart)
{
    CLogClient log;
    // Level 9 is the highest threshold a level string can set, so the refusal comes from the
    // missing Start and not from the level.
    EXPECT_FALSE(log.WouldLog(9, 0));
    EXPECT_EQ(log.PrintA(9, 0, "x"), 0);
    EXPECT_EQ(log.PrintW(9, 0, L"x"), 2);
}

TEST(LogClient, MarkerFileSwitchesLoggingThroughTheRealLibrary)
{
    zorvan::test::TempRoot root;
    CLogClient log;
    const auto folder = root / "CommonDocuments/Brennix/Logs/foundation_log_tests";
    EXPECT_FALSE(log.SetLogFile("ZorvanService.txt", true, true, "")) << "no marker: no log";
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << "the folder is made anyway";

    // Marker mode creates and deletes the marker; it never names a log file.
    EXPECT_EQ(log.PrepareLogPath("x.txt", true, true, ""), "");
    EXPECT_TRUE(std::filesystem::exists(folder / "Logging"));
    EXPECT_EQ(log.PrepareLogPath("x.txt", false, false, ""), (folder / "x.txt").string());
    EXPECT_EQ(log.PrepareLogPath("x.txt", true, false, ""), "");
    EXPECT_FALSE(std::filesystem::exists(folder / "Logging"));

    // The marker is put back because the call with true, false has just deleted it, and SetLogFile
    // needs it to succeed.
    zorvan::test::WriteFile(folder / "Logging", "");
    ASSERT_NE(CLogClient::GetLibrary().logMessage, nullptr) << "libBnxLog.so beside the test";
    ASSERT_TRUE(log.SetLogFile("ZorvanService.txt", true, true, ""));
    log.Start();
    EXPECT_TRUE(log.IsLogging());
    log.PrintA(0, 0, "%s", std::string(50, '*').c_str());
    log.PrintA(0, 0, "Initialize: done\n");
    const std::string text = zorvan::test::ReadFile(folder / "ZorvanService.txt");
    EXPECT_NE(text.find("**************************************************\n"), std::string::npos) << text;
    EXPECT_NE(text.find("<00> - Initialize: done\\r\\n\n"), std::string::npos) << text;

    CLogClient other;
    EXPECT_TRUE(other.SetLogFile("Other.txt", true, true, "SomeFolder") == false) << "no marker in that folder";
}
