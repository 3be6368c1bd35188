// Damaged files on the player's play road (probe through the engine factory, open, run, answer
// the graph's messages): each ends in seconds, played as far as it can be read or refused in
// words, never held for minutes by a time from the damage or by a scan through gigabytes that
// hold nothing. The files are small ffmpeg files changed by the test.
#include "engine/dshow/tests/EngineSandbox.h"
#include "engine/factory/EngineFactory.h"
#include "engine/model/AVHelper.h"
#include "engine/model/EngineDefs.h"
#include "graphs/DShowMediaEditor.h"
#include "platform/dshow/DShow.h"
#include "tests/support/TestSupport.h"
#include "tools/playfile/PlayRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

namespace {

namespace fs = std::filesystem;
using namespace bnx;
using namespace platform::dshow;

// Where the time of the first MPEG-2 PES header of stream `id` after `at` begins (00 00 01 id,
// the length, two flag bytes and the header's length come before it); npos when none has one.
size_t PesTimeAfter(const std::string& b, size_t at, unsigned char id)
{
    const std::string start = std::string("\0\0\1", 3) + static_cast<char>(id);
    for (size_t i = b.find(start, at); i != std::string::npos && i + 14 <= b.size(); i = b.find(start, i + 1))
        if ((static_cast<unsigned char>(b[i + 6]) & 0xC0) == 0x80 && (static_cast<unsigned char>(b[i + 7]) & 0x80))
            return i + 9;
    return std::string::npos;
}

// FLV tags: the offset of each tag header.
std::vector<size_t> FlvTags(const std::string& b)
{
    std::vector<size_t> tags;
    for (size_t at = 13; at + 11 <= b.size();) {
        tags.push_back(at);
        const auto u8 = [&](size_t i) { return size_t{static_cast<unsigned char>(b[at + i])}; };
        at += 11 + ((u8(1) << 16) | (u8(2) << 8) | u8(3)) + 4;
    }
    return tags;
}

using Change = std::function<bool(const fs::path& file, std::string& bytes)>;

// Bits of the time of the first picture tag after the middle flipped (2.3 hours on).
bool FlipFlvTimes(const fs::path&, std::string& b)
{
    const auto tags = FlvTags(b);
    for (size_t k = tags.size() / 2; k < tags.size(); ++k)
        if (b[tags[k]] == 9) { // a video tag
            b[tags[k] + 4] = static_cast<char>(b[tags[k] + 4] ^ 0x7F);
            return true;
        }
    return false;
}

// The top bits of the first picture and sound PES times after the middle set (a day on).
bool FlipPesTimes(const fs::path&, std::string& b)
{
    bool changed = false;
    for (unsigned char id : {0xE0, 0xC0}) {
        const size_t at = PesTimeAfter(b, b.size() / 2, id);
        if (at == std::string::npos)
            continue;
        b[at] = static_cast<char>(b[at] | 0x0E);
        changed = true;
    }
    return changed;
}

// The file's first 4 KiB, then 4 GiB that were never written (sparse: zeros to a reader).
bool HeaderThenNothing(const fs::path& file, std::string& b)
{
    b.resize(4096);
    zorvan::test::WriteFile(file, b);
    fs::resize_file(file, uint64_t{4} << 30);
    b.clear(); // written already
    return true;
}

// Every media header's time scale set to 0.
bool ZeroTimeScale(const fs::path&, std::string& b)
{
    bool changed = false;
    for (size_t i = b.find("mdhd"); i != std::string::npos && i + 24 <= b.size(); i = b.find("mdhd", i + 4)) {
        const size_t field = i + 4 + 4 + (b[i + 4] == 1 ? 16 : 8);
        b.replace(field, 4, std::string(4, '\0'));
        changed = true;
    }
    return changed;
}

struct Case {
    const char* name;
    std::vector<std::string> options; // ffmpeg's output options for the file, from a 2 s clip
    Change change;
    bool plays; // what is readable is played (else refusing the file is an answer too)
};

std::vector<std::string> With(std::vector<std::string> base, const std::vector<std::string>& more)
{
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

class DamagedPlay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
        setenv("SDL_DISKAUDIODELAY", "0", 1);
    }
    void SetUp() override
    {
        if (!zorvan::test::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is needed";
        ASSERT_EQ(GetAVHelper()->Load(), 0) << GetAVHelper()->GetLoadError();
        m_factory = std::make_unique<CEngineFactory>();
    }

    enginetest::EngineSandbox m_sandbox;
    zorvan::test::TempDir m_dir;
    std::unique_ptr<CEngineFactory> m_factory;
};

TEST_F(DamagedPlay, EndsInSecondsPlayingWhatCanBeRead)
{
    // Generous: the point is that no case waits for minutes, not how fast the machine is.
    constexpr auto kBound = std::chrono::seconds(20);
    const std::vector<std::string> second = {"-t", "1"};
    const std::vector<std::string> sound = {"-t", "1", "-vn"};
    const Case cases[] = {
        {"times.flv", {"-c:v", "flv1", "-c:a", "libmp3lame", "-ar", "44100"}, FlipFlvTimes, true},
        {"times.mpg", {"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "vob"}, FlipPesTimes, true},
        {"zeros.mpg", second, HeaderThenNothing, false},
        {"zeros.flv", second, HeaderThenNothing, false},
        {"zeros.avi", second, HeaderThenNothing, false},
        {"zeros.mkv", With(second, {"-c:v", "mpeg4"}), HeaderThenNothing, false},
        {"zeros.mp3", sound, HeaderThenNothing, false},
        {"zeros.wav", sound, HeaderThenNothing, false},
        {"timescale0.mp4", {"-c:v", "mpeg4", "-c:a", "aac"}, ZeroTimeScale, false},
    };
    // One ffmpeg run makes every file (each start of it costs a second of processor time).
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc=size=160x120:rate=25:d=2", "-f", "lavfi", "-i", "sine=d=2"};
    for (const Case& c : cases) {
        argv.insert(argv.end(), {"-map", "0:v", "-map", "1:a"});
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back((m_dir / c.name).string());
    }
    const auto made = zorvan::test::Run(argv, 120);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = m_dir / c.name;
        std::string bytes = zorvan::test::ReadFile(file);
        ASSERT_TRUE(c.change(file, bytes)) << "the damage found nothing to change";
        if (!bytes.empty())
            zorvan::test::WriteFile(file, bytes);

        playfile::PlayOptions options;
        options.timeoutSeconds = static_cast<int>(kBound.count());
        const auto began = std::chrono::steady_clock::now();
        const auto r = playfile::PlayFile(*m_factory, file.string(), options);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_LT(took, kBound) << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
        EXPECT_FALSE(r.timedOut);
        if (c.plays) {
            ASSERT_GE(r.probe, 0);
            ASSERT_EQ(r.open, S_OK) << r.failedStep;
            EXPECT_EQ(r.answer, EDITOR_EVENT_FINISHED);
            EXPECT_GT(r.frames, 25) << "less than the half before the damage was shown";
        } else if (r.probe >= 0 && r.open >= 0 && r.run >= 0) {
            EXPECT_TRUE(r.answer == EDITOR_EVENT_FINISHED || r.answer == EDITOR_EVENT_FAILED) << r.answer;
        }
        fs::remove(file);
    }
}

} // namespace
