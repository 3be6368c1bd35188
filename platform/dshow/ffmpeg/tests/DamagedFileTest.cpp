// Cut-off and damaged files end with an error event (never a crash or a hang); files whose
// start is garbage are not rendered at all.
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/tests/MediaFixtures.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace platform::dshow;
using namespace zorvan::test;
using namespace zorvan::test::media;

// Plays broken copies of generated media files through the filter graph and checks how each run
// ends. Changed makes a fixture, hands its bytes to a callback that shortens or garbles them and
// writes a copy; RenderAndPlay then gives the render result, end code and error events to judge.
// Cut files must render and end with an error, files garbled inside may also be refused, and those
// with a garbled start must be.
class DamagedFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg is needed";
        HeadlessAudio();
        platform::com::CoInitialize(nullptr);
        RegisterInstalledFilters();
    }
    void TearDown() override { platform::com::CoUninitialize(); }

    // A copy of the fixture changed by `change`.
    std::filesystem::path Changed(const std::string& fixture, const std::string& prefix,
                                  const std::function<void(std::string&)>& change)
    {
        const auto path = MakeFixture(m_dir.path(), fixture);
        EXPECT_FALSE(path.empty());
        std::string bytes = ReadFile(path);
        change(bytes);
        // The prefix goes in front so that the copy keeps the fixture's extension, as in
        // cut-mpeg4.avi, and the original stays as it was.
        const auto out = m_dir / (prefix + fixture);
        WriteFile(out, bytes);
        return out;
    }

    // Overwrites up to `length` bytes from `at`, stopping at the end of the data. The fixed seed
    // gives the same garbage on every run.
    static void Garble(std::string& bytes, size_t at, size_t length, unsigned seed)
    {
        std::mt19937 random(seed);
        for (size_t i = at; i < std::min(bytes.size(), at + length); ++i)
            bytes[i] = static_cast<char>(random() & 0xFF);
    }

    TempRoot m_root;
    TempDir m_dir;
};

void ExpectEndsWithAnErrorEvent(const PlayResult& played)
{
    if (FAILED(played.render))
        return; // not rendered at all is an answer too
    EXPECT_NE(played.endCode, 0) << "the graph did not come to an end";
    EXPECT_FALSE(played.errors.empty()) << "ended without an error event";
}

TEST_F(DamagedFiles, CutOffFilesPlayWhatTheyHoldAndReportIt)
{
    for (const char* fixture : {"mpeg4.avi", "mpeg2.mpg", "dvd.vob", "clip.wmv", "h264.mkv", "noise.ogg", "clip.flv",
                                "tone.wav", "tone.mp3"}) {
        SCOPED_TRACE(fixture);
        // Multiplied before divided, as 55 / 100 alone is 0 in integers: 1000 bytes become 550.
        const auto path = Changed(fixture, "cut-", [](std::string& b) { b.resize(b.size() * 55 / 100); });
        PlayOptions options;
        options.timeoutSeconds = 30;
        const PlayResult played = RenderAndPlay(path, options);
        EXPECT_EQ(played.render, S_OK);
        ExpectEndsWithAnErrorEvent(played);
        EXPECT_GT(played.videoFrames + played.audioBytes, 0) << "nothing of the first half played";
    }
}

TEST_F(DamagedFiles, GarbageInsideEndsWithAnErrorEvent)
{
    // Garbage over 2 % of the file at three places; PCM and ASF payloads are left out, as
    // garbage there is indistinguishable from sound and skipped without a trace.
    for (const char* fixture : {"mpeg4.avi", "mpeg1.mpg", "dvd.vob", "h264.mkv", "clip.flv", "tone.mp3"}) {
        SCOPED_TRACE(fixture);
        const auto path = Changed(fixture, "garbled-", [](std::string& b) {
            // The stretches start at 30, 50 and 70 % of the file. With 100000 bytes, 2000 are
            // overwritten at 30000, 50000 and 70000; small files get at least 64 each.
            for (int k = 0; k < 3; ++k)
                Garble(b, b.size() * (3 + 2 * k) / 10, std::max<size_t>(64, b.size() / 50), 7 + k);
        });
        PlayOptions options;
        options.timeoutSeconds = 30;
        ExpectEndsWithAnErrorEvent(RenderAndPlay(path, options));
    }
}

TEST_F(DamagedFiles, FilesWithAGarbledStartAreNotRendered)
{
    for (const char* fixture : {"mpeg4.avi", "h264.mkv", "clip.wmv", "clip.flv", "noise.ogg", "tone.wav"}) {
        SCOPED_TRACE(fixture);
        const auto path = Changed(fixture, "headless-", [](std::string& b) { Garble(b, 0, 512, 3); });
        EXPECT_TRUE(FAILED(RenderAndPlay(path).render));
    }
    const auto noise = m_dir / "noise.mpg";
    // Noise from the first byte to the last: the .mpg name alone must not get a file rendered.
    std::string bytes(200000, '\0');
    Garble(bytes, 0, bytes.size(), 11);
    WriteFile(noise, bytes);
    EXPECT_TRUE(FAILED(RenderAndPlay(noise).render));
}

} // namespace
