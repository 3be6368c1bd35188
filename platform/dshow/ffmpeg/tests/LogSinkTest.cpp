// The layer's messages reach the sink its user hands it, and only then.
#include "platform/dshow/ffmpeg/LibAv.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace platform::dshow::ffmpeg;

std::mutex g_lock;
std::vector<std::string> g_lines;
bool g_wanted = true;

bool Wants()
{
    std::lock_guard lock(g_lock);
    return g_wanted;
}

void Write(const char* line)
{
    std::lock_guard lock(g_lock);
    g_lines.push_back(line);
}

std::vector<std::string> Lines()
{
    std::lock_guard lock(g_lock);
    return std::exchange(g_lines, {});
}

TEST(LayerLog, MessagesGoToTheSinkWhenOneIsSetAndWantsThem)
{
    InitLibav();
    SetLogSink({});
    LogMessage("dropped %d\n", 1);
    av_log(nullptr, AV_LOG_ERROR, "dropped too\n");
    EXPECT_TRUE(Lines().empty());

    SetLogSink({&Wants, &Write});
    LogMessage("Audio renderer: %s\n", "no device");
    av_log(nullptr, AV_LOG_WARNING, "a warning %d\n", 7);
    av_log(nullptr, AV_LOG_INFO, "information is not logged\n");
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Audio renderer: no device\n", "FFmpeg: a warning 7\n"}));

    {
        std::lock_guard lock(g_lock);
        g_wanted = false;
    }
    av_log(nullptr, AV_LOG_ERROR, "not wanted\n");
    EXPECT_TRUE(Lines().empty());

    SetLogSink({nullptr, &Write});   // no filter: everything
    av_log(nullptr, AV_LOG_ERROR, "an error\n");
    EXPECT_EQ(Lines(), (std::vector<std::string>{"FFmpeg: an error\n"}));
    SetLogSink({});
}

} // namespace
