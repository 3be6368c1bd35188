// The correctors in real graphs over the installed filters, with files made by ffmpeg at test
// time: frame counts, the output grid, a hole in the source, contiguous audio.
#include "graphs/tests/CorrectorHarness.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "tests/support/TestSupport.h"

#include <cstdlib>

using namespace corrector_test;
using namespace zorvan::test;

namespace {

class CorrectorGraph : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed for the fixtures";
        platform::com::CoInitialize(nullptr);
        platform::dshow::RegisterInstalledFilters();
    }
    void TearDown() override { platform::com::CoUninitialize(); }

    // The output path goes last because ffmpeg applies the options before it to that file. A
    // failed run marks the test as failed but still returns the path.
    std::string Make(const std::string& name, const std::vector<std::string>& args)
    {
        const auto path = (m_dir / name).string();
        std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(path);
        const auto r = zorvan::test::Run(argv);
        EXPECT_EQ(0, r.exitCode) << r.err;
        return path;
    }

    // file -> (splitter, decoder) -> `filter` (or nothing) -> recording sink.
    std::shared_ptr<Journal> Play(const std::string& file, IBaseFilter* filter, bool keepData = false)
    {
        // The journal is shared with the sink and returned, so the recorded samples outlive the
        // graph, which ends with this call.
        auto journal = std::make_shared<Journal>();
        TestGraph g;
        ComPtr<IBaseFilter> source;
        EXPECT_EQ(S_OK, g.Graph()->AddSourceFilter(file.c_str(), "source", &source));
        SinkOptions options;
        options.keepData = keepData;
        if (!filter) // decoded video only, so that intelligent connect puts the decoder in
            options.accept = [](const CMediaType* mt) {
                // Compressed video has samples of varying size, so refusing those types forces a
                // decoder in between.
                return mt->majortype == MEDIATYPE_Video && mt->bFixedSizeSamples ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
            };
        ComPtr<IBaseFilter> sink = CreateRecordingSink(journal, options);
        EXPECT_EQ(S_OK, g.Add(sink, "sink"));
        if (filter) {
            EXPECT_EQ(S_OK, g.Add(filter, "corrector"));
            // Connect may insert the splitter and decoder before the filter. The next link is
            // direct, so the sink records exactly what the filter delivers, with nothing in
            // between.
            EXPECT_EQ(S_OK, g.Connect(source, filter));
            EXPECT_EQ(S_OK, g.ConnectDirect(filter, sink));
        } else {
            EXPECT_EQ(S_OK, g.Connect(source, sink));
        }
        EXPECT_TRUE(g.RunToCompletion(*journal));
        return journal;
    }

    TempRoot m_root; // the registry hive of the installed filters
    TempDir m_dir;
};

// Both arguments are frame durations in 100 ns, not rates: 400000 is 25 frames per second, 333667
// is about 29.97.
Made<bnx::CFpsTransFilter> Transformer(REFERENCE_TIME in, REFERENCE_TIME out)
{
    auto made = corrector_test::Make<bnx::CFpsTransFilter>();
    made.filter->SetFlags(0, 0);
    made.filter->SetFPS(in, out);
    return made;
}

// Output frames whose picture equals the one before.
size_t Repeats(const std::vector<Entry>& samples, size_t* longestRun)
{
    // A run counts the first picture too: A A B gives one repeat and a longest run of 2. The
    // comparison needs samples played with keepData.
    size_t repeats = 0, run = 1;
    *longestRun = 1;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (samples[i].data == samples[i - 1].data) {
            ++repeats;
            *longestRun = std::max(*longestRun, ++run);
        } else {
            run = 1;
        }
    }
    return repeats;
}

// Exact equality, with no tolerance, so rounding may not build up along the stream. A failed
// ASSERT leaves only this function; the calling test goes on.
void ExpectGrid(const std::vector<Entry>& samples, REFERENCE_TIME d)
{
    for (size_t i = 1; i < samples.size(); ++i) {
        ASSERT_EQ(samples[i - 1].start + d, samples[i].start) << "frame " << i;
        ASSERT_EQ(samples[i].start + d, samples[i].stop) << "frame " << i;
    }
}

TEST_F(CorrectorGraph, TwentyFiveFramesPerSecondBecomeNtscRate)
{
    const auto file = Make("t25.avi", {"-f", "lavfi", "-i", "testsrc=rate=25:size=160x120:d=10", "-c:v", "mpeg4"});
    auto fps = Transformer(400000, 333667);
    const auto samples = Play(file, fps.ref, true)->Samples();
    // 10 s divided by 33.3667 ms is 299.7 frames, hence the margin of one.
    EXPECT_NEAR(300.0, static_cast<double>(samples.size()), 1.0);
    ExpectGrid(samples, 333667);
    size_t longest = 0;
    // 250 pictures spread over 300 frames: every fifth picture is shown twice, never more.
    EXPECT_NEAR(50.0, static_cast<double>(Repeats(samples, &longest)), 1.0);
    EXPECT_EQ(2u, longest);
}

TEST_F(CorrectorGraph, ThirtyFramesPerSecondBecomeFifteen)
{
    const auto file = Make("t30.avi", {"-f", "lavfi", "-i", "testsrc=rate=30:size=160x120:d=10", "-c:v", "mpeg4"});
    auto fps = Transformer(333333, 666667);
    const auto samples = Play(file, fps.ref)->Samples();
    EXPECT_NEAR(150.0, static_cast<double>(samples.size()), 1.0);
    ExpectGrid(samples, 666667);
}

TEST_F(CorrectorGraph, AOneSecondHoleGivesNoBurstOfDuplicates)
{
    // The comma inside the filter expression is escaped because a bare one would separate two
    // filters. Passthrough keeps ffmpeg from filling the hole with repeated frames.
    const auto file = Make("hole.avi", {"-f", "lavfi", "-i", "testsrc=rate=25:size=160x120:d=10", "-vf",
                                        "select=not(between(t\\,4\\,5))", "-vsync", "passthrough", "-c:v", "mpeg4"});
    // The file does have the hole: the decoder's frames jump by about a second.
    const auto input = Play(file, nullptr)->Samples();
    // between() includes both ends, so 26 of the 250 frames are gone and about 224 remain.
    ASSERT_GT(input.size(), 200u);
    REFERENCE_TIME widest = 0;
    for (size_t i = 1; i < input.size(); ++i)
        widest = std::max(widest, input[i].start - input[i - 1].stop);
    ASSERT_GE(widest, 9 * kSec / 10);

    auto fps = Transformer(400000, 333667);
    const auto samples = Play(file, fps.ref, true)->Samples();
    // The output has no gap where the input has one. The count expected below comes from the
    // number of input frames, about 224 * 400000 / 333667 = 268, and not from the 10 s of the
    // clip, so the hole is closed up rather than filled.
    ExpectGrid(samples, 333667);
    // The grid ends within a frame or two of where the input ends.
    EXPECT_NEAR(input.size() * 400000.0 / 333667.0, static_cast<double>(samples.size()), 2.0);
    size_t longest = 0;
    Repeats(samples, &longest);
    // Filling the hole with one picture would show it about 30 times in a row; normal rate
    // conversion shows a picture at most twice.
    EXPECT_LE(longest, 2u);
}

TEST_F(CorrectorGraph, PcmAudioComesOutContiguousAndAsLongAsFfprobeSays)
{
    const auto file = Make("tone.wav", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=10",
                                        "-ac", "2", "-c:a", "pcm_s16le"});
    // The output format drops the section wrapper and the key, leaving a bare number for atof.
    // Text that is no number would read as 0, which the check for more than 9 s catches.
    const auto probe = zorvan::test::Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=duration",
                            "-of", "default=nw=1:nk=1", file});
    ASSERT_EQ(0, probe.exitCode) << probe.err;
    const double seconds = std::atof(probe.out.c_str());
    ASSERT_GT(seconds, 9.0);

    auto made = corrector_test::Make<bnx::CAudioPTSCorrector>();
    made.filter->SetFlags(0, 0);
    const auto samples = Play(file, made.ref)->Samples();
    ASSERT_FALSE(samples.empty());
    for (size_t i = 1; i < samples.size(); ++i)
        ASSERT_EQ(samples[i - 1].stop, samples[i].start) << "sample " << i;
    // The loop above has shown that the samples join without gaps, so last stop minus first start
    // is the length of the sound itself. It may differ from ffprobe's figure by 1 ms.
    const REFERENCE_TIME total = samples.back().stop - samples.front().start;
    EXPECT_NEAR(seconds * kSec, static_cast<double>(total), 1.0 * kMs);
}

} // namespace
