// The frame-rate transformer with scripted frames: the corrector's review for video (the
// work-around flags), the output frame grid, time jumps, flushes, pass-through and its types.
#include "graphs/tests/CorrectorHarness.h"

#include <cmath>
#include <limits>

using namespace corrector_test;
using bnx::CFpsTransFilter;

namespace {

// RGB32 takes four bytes a pixel, so one picture is 8 * 4 * 4 = 128 bytes.
constexpr LONG kW = 8, kH = 4, kFrame = kW * kH * 4;

CMediaType Rgb(REFERENCE_TIME frameDuration)
{
    return VideoType(MEDIASUBTYPE_RGB32, kW, kH, frameDuration);
}

ScriptedSample F(REFERENCE_TIME start, REFERENCE_TIME stop)
{
    return Timed(start, stop, kFrame);
}

// `count` frames `step` apart, each lasting `duration` (the step when 0), from `first`.
std::vector<ScriptedSample> Frames(int count, REFERENCE_TIME step, REFERENCE_TIME first = 0, REFERENCE_TIME duration = 0)
{
    std::vector<ScriptedSample> out;
    for (int i = 0; i < count; ++i) {
        // A duration of 0 means back-to-back frames. With step 400000 and first 0, frame 2 runs
        // from 800000 to 1200000; a duration other than the step leaves gaps or overlaps between
        // frames.
        ScriptedSample s = F(first + i * step, first + i * step + (duration ? duration : step));
        // The media time is the frame's index within this call, so two batches joined together
        // both count from 0.
        s.mediaTime = {{i, i + 1}};
        out.push_back(s);
    }
    return out;
}

// What a finished run leaves behind. Holding the filter here lets a test read its durations and
// last stop time after the graph is gone; the two counters are copied earlier, while the graph is
// still running.
struct Played {
    std::shared_ptr<Journal> journal;
    Made<CFpsTransFilter> made;
    int counterAtEnd = 0;
    int outputCounterAtEnd = 0;
};

Played Play(uint32_t flags, REFERENCE_TIME in, REFERENCE_TIME out, std::vector<ScriptedSample> samples,
         std::function<void(CFpsTransFilter*, size_t)> hook = {}, bool keepData = false)
{
    Played r;
    r.made = Make<CFpsTransFilter>();
    r.made.filter->SetFlags(flags, 0);
    r.made.filter->SetFPS(in, out);
    SourceScript script;
    // An input duration of 0 or below is a setting for the filter under test only; the source then
    // still announces 400000, which is 25 frames a second in 100 ns units.
    script.types = {Rgb(in > 0 ? in : 400000)};
    script.samples = std::move(samples);
    // The hook gets the filter because Play creates it, so a caller has no earlier chance to
    // attach an observer or arm a reset. It runs ahead of the sample with the given index, and
    // ahead of that sample's flush.
    if (hook)
        script.beforeSample = [hook, f = r.made.filter](size_t i) { hook(f, i); };
    // Run by hand: a stop resets the corrector, and the counter is wanted from before.
    r.journal = std::make_shared<Journal>();
    TestGraph g;
    EXPECT_EQ(S_OK, g.Add(CreateScriptedSource(script), "source"));
    EXPECT_EQ(S_OK, g.Add(r.made.ref, "BNX FPS Transformer"));
    SinkOptions sink;
    sink.keepData = keepData;
    EXPECT_EQ(S_OK, g.Add(CreateRecordingSink(r.journal, sink), "sink"));
    EXPECT_EQ(S_OK, g.ConnectChain());
    EXPECT_EQ(S_OK, g.Control()->Run());
    // The end event comes once the stream has reached the sink, so the counters read next cover
    // every frame.
    EXPECT_TRUE(r.journal->WaitForEvent(EC_COMPLETE));
    r.counterAtEnd = r.made.filter->GetFrameCounter();
    r.outputCounterAtEnd = r.made.filter->GetOutputFrameCounter();
    return r;
}

// With no output frame duration the transformer delivers each frame once with the times the
// corrector's review gave it, so these rows show the review itself.
struct ReviewCase {
    const char* name;
    uint32_t flags;
    REFERENCE_TIME in, out;
    std::vector<ScriptedSample> samples;
    Times expected;
    REFERENCE_TIME expectedIn, expectedOut; // frame durations afterwards
    int expectedCounter;                    // the corrector's frame counter afterwards
};

TEST(FpsTransFilter, ReviewOfVideoFramesFollowsTheWorkAroundFlags)
{
    // The first row's third frame is pulled back from 2000000 to 800000, the previous stop, and
    // keeps its length. In the 0x100 row the starts 400000 and 1600000 lie three periods apart, so
    // three frames leave the counter at 3 + 2 = 5. Under 0x20 the first two frames keep their
    // one-unit length, and from the third on the stop is start + 333667. Under 0x40 the duration
    // is (1001001 - 0) / 3 = 333667.
    const ReviewCase cases[] = {
        {"gaps close for video too", 0, 400000, 0, {F(0, 400000), F(400000, 800000), F(2000000, 2400000)},
         {{0, 400000}, {400000, 800000}, {800000, 1200000}}, 400000, 0, 3},
        {"0x100 alone advances the counter by 2 on a three-period gap",
         bnx::PTSFILTER_USE_FRAMECOUNTER_TO_COMPUTE_SRC_TIMSTAMP, 400000, 0,
         {F(0, 400000), F(400000, 800000), F(1600000, 2000000)},
         {{0, 400000}, {400000, 800000}, {1600000, 2000000}}, 400000, 0, 5},
        {"0x100 with an input frame duration of 0 keeps the times",
         bnx::PTSFILTER_USE_FRAMECOUNTER_TO_COMPUTE_SRC_TIMSTAMP, 0, 400000,
         {F(1000, 401000), F(401000, 801000)}, {{1000, 401000}, {401000, 801000}}, 0, 400000, 2},
        {"0x10 takes the first frame's duration", bnx::PTSFILTER_USE_FIRSTDURATION_TO_COMPUTE_SRC_FPS, 400000, 0,
         {F(0, 333667), F(333667, 667334)}, {{0, 333667}, {333667, 667334}}, 333667, 333667, 2},
        {"0x20 measures between the second and third starts", bnx::PTSFILTER_USE_FIRST2SAMPLES_TO_COMPUTE_SRC_FPS,
         400000, 0, {F(0, 1), F(333667, 333668), F(667334, 667335), F(1001001, 1001002)},
         {{0, 1}, {333667, 333668}, {667334, 1001001}, {1001001, 1334668}}, 333667, 333667, 4},
        {"a negative input duration switches 0x20 on", 0, -1, 0,
         {F(0, 1), F(333667, 333668), F(667334, 667335)}, {{0, 1}, {333667, 333668}, {667334, 1001001}}, 333667,
         333667, 3},
        // 0x40 leaves the durations alone while it measures; the gaps are closed.
        {"0x40 works the duration out over three periods", bnx::PTSFILTER_USE_FIRST3SAMPLES_TO_COMPUTE_SRC_FPS,
         400000, 0, {F(0, 1), F(333667, 333668), F(667334, 667335), F(1001001, 1001002)},
         {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, 333667, 0, 4},
        {"0x40 with a matching first duration is switched off", bnx::PTSFILTER_USE_FIRST3SAMPLES_TO_COMPUTE_SRC_FPS,
         400000, 0, {F(0, 400000), F(400000, 800000)}, {{0, 400000}, {400000, 800000}}, 400000, 0, 2},
        {"a frame without time stamps lasts one input frame", 0, 400000, 0, {F(0, 400000), Untimed(kFrame)},
         {{0, 400000}, {400000, 800000}}, 400000, 0, 2},
    };
    for (const ReviewCase& c : cases) {
        SCOPED_TRACE(c.name);
        Played r = Play(c.flags, c.in, c.out, c.samples);
        EXPECT_EQ(c.expected, SampleTimes(*r.journal));
        // Both durations are read after Play has dropped the graph, so a measured value has to
        // outlive the stop that resets the counter.
        EXPECT_EQ(c.expectedIn, r.made.filter->GetInputFrameDuration());
        EXPECT_EQ(c.expectedOut, r.made.filter->GetOutputFrameDuration());
        EXPECT_EQ(c.expectedCounter, r.counterAtEnd);
    }
}

// Output frames must follow one another by exactly one output frame duration.
void ExpectOnGrid(const std::vector<Entry>& samples, REFERENCE_TIME first, REFERENCE_TIME d)
{
    // A failed ASSERT leaves this helper only, and the calling test goes on. An empty list passes,
    // so callers check the number of samples separately.
    for (size_t i = 0; i < samples.size(); ++i) {
        // The comparison is exact: each start is worked out from the first one, so a rounding
        // error that builds up over many frames would show.
        ASSERT_EQ(first + static_cast<REFERENCE_TIME>(i) * d, samples[i].start) << "frame " << i;
        ASSERT_EQ(samples[i].start + d, samples[i].stop) << "frame " << i;
        ASSERT_TRUE(samples[i].hasMediaTime);
        // Media times on the output number the output frames, so a repeated picture gets a number
        // of its own.
        ASSERT_EQ(static_cast<LONGLONG>(i), samples[i].mediaStart) << "frame " << i;
    }
}

TEST(FpsTransFilter, TwentyFiveToNtscDoublesAboutEveryFifthFrame)
{
    // Starting at 2 s shows that the grid begins at the first frame's start and not at zero.
    Played r = Play(0, 400000, 333667, Frames(100, 400000, 2 * kSec));
    const auto samples = r.journal->Samples();
    // 100 * 400000 / 333667 is about 119.9, so 119 or 120 frames pass; the tolerance covers how
    // the last slot is settled.
    EXPECT_NEAR(100.0 * 400000 / 333667, static_cast<double>(samples.size()), 1.0);
    ExpectOnGrid(samples, 2 * kSec, 333667);
    // The output counter includes the repeated frames.
    EXPECT_EQ(static_cast<int>(samples.size()), r.outputCounterAtEnd);
    EXPECT_EQ(samples.back().stop, r.made.filter->GetLastStopTime());
}

// Every output slot shows the last input frame that started before the slot's middle: a
// picture starts at most half an output frame from its own time, whichever way the rate goes
// (the pictures of a 25 fps source on an NTSC grid once came out up to a whole frame early,
// ahead of their sound).
TEST(FpsTransFilter, EachSlotShowsTheFrameOfItsTime)
{
    struct Case {
        const char* name;
        REFERENCE_TIME in, out;
        REFERENCE_TIME first;
    };
    const Case cases[] = {
        {"25 to NTSC", 400000, 333667, 0},
        {"25 to NTSC from a later start", 400000, 333667, 5 * kSec + 1234},
        {"NTSC to 25", 333667, 400000, 0},
        {"film to 25", 417083, 400000, 0},
        {"30 to 15", 333333, 666667, 0},
        {"15 to 30", 666667, 333333, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int kCount = 150;
        std::vector<ScriptedSample> in = Frames(kCount, c.in, c.first);
        for (int i = 0; i < kCount; ++i) {
            in[size_t(i)].data.assign(kFrame, 0);
            // Each picture carries its own index in its first two bytes, low byte first, so the
            // output shows which input frame filled a slot. Data has to be kept by the sink for
            // this, hence the last argument to Play.
            in[size_t(i)].data[0] = BYTE(i & 0xFF);
            in[size_t(i)].data[1] = BYTE(i >> 8);
        }
        Played r = Play(0, c.in, c.out, in, {}, true);
        const auto samples = r.journal->Samples();
        ExpectOnGrid(samples, c.first, c.out);
        EXPECT_NEAR(double(kCount) * double(c.in) / double(c.out), double(samples.size()), 1.0);
        for (size_t k = 0; k < samples.size(); ++k) {
            ASSERT_GE(samples[k].data.size(), 2u);
            const int shown = samples[k].data[0] | samples[k].data[1] << 8;
            // The last frame whose start lies before the slot's middle (doubled to stay whole).
            int expected = 0;
            // For 25 to NTSC, slot 2 starts at 667334: frame 2 gives 2 * (800000 - 667334) =
            // 265332, below 333667, so it is shown. Slot 3 at 1001001 shows it again, as frame 3
            // gives 397998. Halving would go wrong for 30 to 15: frame 1 starts at 333333, just
            // before the middle at 333333.5, but 666667 / 2 rounds down to 333333 and the test
            // would miss it. The count limit leaves the last frame in any slot past the end.
            while (expected + 1 < kCount && 2 * (c.first + (expected + 1) * c.in - samples[k].start) < c.out)
                ++expected;
            EXPECT_EQ(expected, shown) << "slot " << k << " at " << samples[k].start;
        }
    }
}

TEST(FpsTransFilter, ThirtyToFifteenKeepsEverySecondFrame)
{
    Played r = Play(0, 333333, 666667, Frames(90, 333333));
    const auto samples = r.journal->Samples();
    EXPECT_NEAR(45.0, static_cast<double>(samples.size()), 1.0);
    ExpectOnGrid(samples, 0, 666667);
}

TEST(FpsTransFilter, AnHourLongJumpRestartsTheGridInsteadOfDuplicating)
{
    // Raw DVD time does not close gaps, so the jump reaches the grid.
    std::vector<ScriptedSample> in = Frames(5, 400000, kSec);
    for (ScriptedSample s : Frames(5, 400000, kSec + 3600 * kSec)) {
        // This batch would otherwise repeat the numbers 0 to 4 of the first one.
        s.mediaTime.reset();
        in.push_back(s);
    }
    // Equal input and output durations mean one output per input, so any extra sample is a
    // duplicate. Filling the hour would take about 90000 of them.
    Played r = Play(bnx::PTSFILTER_DVD_RAW_TIME, 400000, 400000, in);
    const auto samples = r.journal->Samples();
    ASSERT_EQ(10u, samples.size());
    // With this flag the output times count from the first frame: its start of 1 s becomes 0, and
    // the frame at 3601 s comes out at 3600 s.
    EXPECT_EQ(0, samples[0].start);
    EXPECT_EQ(4 * 400000, samples[4].start);
    for (size_t i = 5; i < 10; ++i)
        EXPECT_EQ(3600 * kSec + static_cast<REFERENCE_TIME>(i - 5) * 400000, samples[i].start) << i;
}

TEST(FpsTransFilter, AJumpWithinTenSecondsIsFilledWithDuplicates)
{
    std::vector<ScriptedSample> in = Frames(2, 400000, kSec);
    in.push_back(F(kSec + 2 * kSec, kSec + 2 * kSec + 400000)); // 2 s after the first
    Played r = Play(bnx::PTSFILTER_DVD_RAW_TIME, 400000, 400000, in);
    const auto samples = r.journal->Samples();
    // The frame after the jump fills the slots up to its own time and its own slot (2 s in).
    ASSERT_EQ(51u, samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(static_cast<REFERENCE_TIME>(i) * 400000, samples[i].start) << i;
}

// Counts flush resets and ignores every other notification. The counter is atomic because the
// notification can come from a graph thread while the test owns the object.
class FlushObserver : public CObserver {
public:
    void OnNotify(CSubject*, int32_t code, void*) override
    {
        if (code == bnx::PTS_NOTIFY_FLUSH_RESET)
            ++resets;
    }
    std::atomic<int> resets{0};
};

TEST(FpsTransFilter, AFlushAfterArmFlushResetNotifiesAndRestartsTheGrid)
{
    std::vector<ScriptedSample> in = Frames(5, 400000);
    std::vector<ScriptedSample> after = Frames(3, 400000, 100 * kSec);
    // This frame becomes index 5 once the lists are joined, which is the index the hook arms at.
    after[0].flushBefore = true;
    in.insert(in.end(), after.begin(), after.end());
    // An unarmed flush changes nothing.
    in[2].flushBefore = true;
    // Declared before the run's result so that it outlives the filter it is attached to; it is
    // never detached.
    FlushObserver observer;
    Played r = Play(0, 400000, 400000, in, [&observer](CFpsTransFilter* f, size_t i) {
        if (i == 0)
            f->Attach(&observer);
        if (i == 5)
            f->ArmFlushReset();
    });
    // Two flushes went through but just the armed one may notify.
    EXPECT_EQ(1, observer.resets.load());
    const auto samples = r.journal->Samples();
    ASSERT_EQ(8u, samples.size());
    // The unarmed flush before frame 2 leaves no break in the grid.
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(static_cast<REFERENCE_TIME>(i) * 400000, samples[i].start) << i;
    // After the armed flush the grid starts afresh at the new frame's own time, and the media
    // times count from 0 again. The gap is kept, not closed.
    for (size_t i = 5; i < 8; ++i) {
        EXPECT_EQ(100 * kSec + static_cast<REFERENCE_TIME>(i - 5) * 400000, samples[i].start) << i;
        EXPECT_EQ(static_cast<LONGLONG>(i - 5), samples[i].mediaStart) << i;
    }
    // Armed or not, both flushes are passed on to the sink.
    EXPECT_EQ(2u, r.journal->Count(Entry::BeginFlush));
}

TEST(FpsTransFilter, PassThroughKeepsTimesAndCountsFrames)
{
    // A negative start, a gap of almost 5 s and an output duration unlike the input's: each would
    // be open to change outside pass-through.
    std::vector<ScriptedSample> in = {F(-400000, 0), F(0, 400000), F(5 * kSec, 5 * kSec + 400000)};
    Played r = Play(bnx::PTSFILTER_PASS_THROUGH, 400000, 333667, in);
    EXPECT_EQ((Times{{-400000, 0}, {0, 400000}, {5 * kSec, 5 * kSec + 400000}}), SampleTimes(*r.journal));
    EXPECT_EQ(3, r.outputCounterAtEnd);
    EXPECT_EQ(5 * kSec + 400000, r.made.filter->GetLastStopTime());
}

TEST(FpsTransFilter, AFrameCarryingAMediaTypeIsDeliveredWithIt)
{
    std::vector<ScriptedSample> in = Frames(3, 400000);
    // The attached type repeats the connection's own format, so the test is about the type
    // travelling with its frame and not about a change of format.
    in[1].mediaType = Rgb(400000);
    Played r = Play(0, 400000, 400000, in);
    const auto samples = r.journal->Samples();
    ASSERT_EQ(3u, samples.size());
    EXPECT_TRUE(samples[1].mediaType);
}

TEST(FpsTransFilter, OutputOffersUpstreamTypesWithTheOutputFrameDuration)
{
    auto made = Make<CFpsTransFilter>();
    made.filter->SetFlags(0, 0);
    made.filter->SetFPS(400000, 333667);
    ComPtr<IPin> out;
    ASSERT_EQ(S_OK, made.ref->FindPin("Out", &out));
    ComPtr<IEnumMediaTypes> types;
    // The offered types are derived from the input connection, so there are none to list before it
    // exists.
    EXPECT_EQ(VFW_E_NOT_CONNECTED, out->EnumMediaTypes(&types));

    SourceScript script;
    script.types = {Rgb(400000), VideoType(MEDIASUBTYPE_YUY2, kW, kH, 400000, true, 4, 3)};
    script.samples = Frames(1, 400000);
    auto journal = std::make_shared<Journal>();
    TestGraph g;
    ASSERT_EQ(S_OK, g.Add(CreateScriptedSource(script), "source"));
    ASSERT_EQ(S_OK, g.Add(made.ref, "BNX FPS Transformer"));
    // Only the source and the transformer are in the graph so far, which leaves the output pin
    // free to be asked for its types.
    ASSERT_EQ(S_OK, g.ConnectChain());
    ASSERT_EQ(S_OK, out->EnumMediaTypes(&types));
    AM_MEDIA_TYPE* mt = nullptr;
    ULONG fetched = 0;
    std::vector<CMediaType> offered;
    while (types->Next(1, &mt, &fetched) == S_OK && fetched == 1) {
        // The list takes a copy first, because the enumerated type belongs to the caller and is
        // freed on the next line.
        offered.emplace_back(*mt);
        DeleteMediaType(mt);
    }
    ASSERT_EQ(2u, offered.size());
    EXPECT_EQ(333667, reinterpret_cast<VIDEOINFOHEADER*>(offered[0].pbFormat)->AvgTimePerFrame);
    // The second type was built with the longer header, so its frame duration has to be read
    // through VIDEOINFOHEADER2.
    EXPECT_EQ(333667, reinterpret_cast<VIDEOINFOHEADER2*>(offered[1].pbFormat)->AvgTimePerFrame);

    // A reconnection must keep the stream's types.
    const CMediaType same = Rgb(200000), other = VideoType(MEDIASUBTYPE_YUY2, kW, kH, 400000);
    EXPECT_EQ(S_OK, made.filter->CheckInputType(&same));
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, made.filter->CheckInputType(&other));

    ComPtr<IBaseFilter> sink = CreateRecordingSink(journal);
    ASSERT_EQ(S_OK, g.Add(sink, "sink"));
    // A direct connection brings in no converter, so the type the sink records is one the
    // transformer offered.
    ASSERT_EQ(S_OK, g.ConnectDirect(made.ref, sink));
    ASSERT_TRUE(journal->ConnectionType());
    EXPECT_EQ(333667, reinterpret_cast<VIDEOINFOHEADER*>(journal->ConnectionType()->pbFormat)->AvgTimePerFrame);
}

TEST(FpsTransFilter, AcceptsOnlyVideoWithFixedSizeSamples)
{
    auto made = Make<CFpsTransFilter>();
    CMediaType variable = Rgb(400000);
    // This is the same picture type as the accepted one, so the missing fixed sample size is the
    // sole reason for its refusal.
    variable.SetVariableSize();
    const CMediaType audio = PcmType(8000, 1, 16), video = Rgb(400000);
    EXPECT_EQ(S_OK, made.filter->CheckInputType(&video));
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, made.filter->CheckInputType(&variable));
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, made.filter->CheckInputType(&audio));
}

} // namespace

namespace {

TEST(FpsTransFilter, AVideoInfo2BlockTooShortForItsHeaderIsNotOffered)
{
    auto made = Make<CFpsTransFilter>();
    made.filter->SetFlags(0, 0);
    made.filter->SetFPS(400000, 333667);
    CMediaType shortBlock = VideoType(MEDIASUBTYPE_YUY2, kW, kH, 400000, true, 16, 9);
    // VIDEOINFOHEADER2 is 112 bytes and its last 40 are the bitmap header, so a length of 100 cuts
    // that header off 12 bytes early.
    shortBlock.cbFormat = 100; // the bitmap header would lie past the end
    SourceScript script;
    script.types = {shortBlock};
    script.samples = Frames(1, 400000);
    TestGraph g;
    ASSERT_EQ(S_OK, g.Add(CreateScriptedSource(script), "source"));
    ASSERT_EQ(S_OK, g.Add(made.ref, "BNX FPS Transformer"));
    ASSERT_EQ(S_OK, g.ConnectChain());
    CMediaType offered;
    // The input connection with this type succeeds; the block's length is held against it when the
    // output is asked for a type.
    EXPECT_EQ(E_UNEXPECTED, made.filter->GetMediaType(0, &offered));
    shortBlock.cbFormat = sizeof(VIDEOINFOHEADER2);
}

} // namespace
