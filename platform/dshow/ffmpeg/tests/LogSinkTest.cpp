// The layer's messages reach the platform layers' log sink (as the engine's warnings), and
// only when one is installed and wants them.
#include "platform/dshow/ffmpeg/LibAv.h"
#include "platform/win/DebugLog.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace platform::dshow::ffmpeg;
using platform::win::SetDebugLogSink;

// Guards g_lines and g_wanted; each helper below takes it for the length of one call.
std::mutex g_lock;
std::vector<std::string> g_lines;
bool g_wanted = true;

bool Wants(int level, int category)
{
    std::lock_guard lock(g_lock);
    return g_wanted && level == 1 && category == 55;
}

void Write(int level, int category, const char* line)
{
    std::lock_guard lock(g_lock);
    g_lines.push_back(std::to_string(level) + "/" + std::to_string(category) + " " + line);
}

std::vector<std::string> Lines()
{
    std::lock_guard lock(g_lock);
    // Taking the lines also empties the list, so each check sees only what was logged since the
    // one before.
    return std::exchange(g_lines, {});
}

TEST(LayerLog, MessagesGoToTheSinkWhenOneIsSetAndWantsThem)
{
    InitLibav();
    // Messages sent with no sink must be lost, not kept for later: the exact list expected after
    // the next installation would show them.
    SetDebugLogSink({});
    LogMessage("dropped %d\n", 1);
    av_log(nullptr, AV_LOG_ERROR, "dropped too\n");
    EXPECT_TRUE(Lines().empty());

    SetDebugLogSink({&Wants, &Write});
    LogMessage("Audio renderer: %s\n", "no device");
    av_log(nullptr, AV_LOG_WARNING, "a warning %d\n", 7);
    av_log(nullptr, AV_LOG_INFO, "information is not logged\n");
    EXPECT_EQ(Lines(), (std::vector<std::string>{"1/55 Audio renderer: no device\n", "1/55 FFmpeg: a warning 7\n"}));

    {
        // The block releases g_lock before anything is logged. Wants locks the same non-recursive
        // mutex, so logging while it is held here could deadlock.
        std::lock_guard lock(g_lock);
        g_wanted = false;
    }
    av_log(nullptr, AV_LOG_ERROR, "not wanted\n");
    LogMessage("not wanted either\n");
    EXPECT_TRUE(Lines().empty());

    SetDebugLogSink({nullptr, &Write});   // no filter: everything
    av_log(nullptr, AV_LOG_ERROR, "an error\n");
    EXPECT_EQ(Lines(), (std::vector<std::string>{"1/55 FFmpeg: an error\n"}));
    SetDebugLogSink({});
}

} // namespace
