// What reaches the audio device: a tone played through SDL's disk driver at the real rate.
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/tests/MediaFixtures.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using namespace platform::dshow;
using namespace zorvan::test;
using namespace zorvan::test::media;

double Rms(const std::vector<int16_t>& s, size_t from, size_t to)
{
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += double(s[i]) * s[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
}

TEST(AudioOutput, ToneThroughTheDiskDriverArrivesWithItsLengthAndLevel)
{
    if (!HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is needed";
    TempRoot root;
    TempDir dir;
    const auto tone = dir / "tone.wav";
    // One second of 1 kHz at 1/8 of full scale (the sine source's level), mono, 44.1 kHz.
    ASSERT_EQ(zorvan::test::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                   "sine=frequency=1000:sample_rate=44100", "-t", "1", "-c:a", "pcm_s16le", tone.string()})
                  .exitCode,
              0);
    const auto played = dir / "played.raw";
    HeadlessAudio(played.string(), true);
    platform::com::CoInitialize(nullptr);
    PlayOptions options;
    options.realtime = true;
    // The device starts with a quarter second in the renderer's buffer (half of it: a sample that
    // does not fit waits for the device, and is not counted, while paused), so what is checked below
    // is what the renderer hands on, not whether a busy machine let the reading thread run
    // within a few milliseconds of the start (the sound card would run dry then too).
    options.prerollAudioBytes = 22050;
    const PlayResult result = RenderAndPlay(tone, options);
    platform::com::CoUninitialize();
    ASSERT_EQ(result.render, S_OK);
    ASSERT_EQ(result.endCode, EC_COMPLETE);
    EXPECT_EQ(result.audioBytes, 88200);

    const std::string raw = ReadFile(played);
    std::vector<int16_t> samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    size_t first = samples.size(), last = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > 1000) {
            first = std::min(first, i);
            last = i;
        }
    }
    ASSERT_LT(first, last) << "no tone in " << samples.size() << " samples";
    // The tone's length, give or take a device buffer (1024 samples) at either end.
    const double seconds = double(last - first + 1) / 44100.0;
    EXPECT_NEAR(seconds, 1.0, 0.03);
    const double expected = 32767.0 / 8 / std::sqrt(2.0);
    EXPECT_NEAR(Rms(samples, first, last + 1), expected, expected * 0.03);
    // No gap inside: every 10 ms carries the tone.
    for (size_t at = first; at + 441 <= last; at += 441)
        ASSERT_GT(Rms(samples, at, at + 441), expected * 0.8) << "gap at sample " << at;
}

} // namespace
