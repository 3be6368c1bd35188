// The audio timestamp corrector with scripted samples: gap closing, the first start, the
// work-around flags that apply to audio, the stop position, the owner's stop, type checks.
#include "graphs/tests/CorrectorHarness.h"

#include <limits>

using namespace corrector_test;
using bnx::CAudioPTSCorrector;
using bnx::CPtsCorrector;

namespace {

// 16000 bytes per second: 100 ms are 1600 bytes.
CMediaType Pcm()
{
    return PcmType(8000, 1, 16);
}

// The byte count follows from the times at 16 bytes per millisecond, so A(0, 100) carries 1600
// bytes and its length agrees with its stamps. A(0, 0) gives an empty sample whose start equals
// its stop.
ScriptedSample A(REFERENCE_TIME startMs, REFERENCE_TIME stopMs)
{
    return Timed(startMs * kMs, stopMs * kMs, static_cast<LONG>((stopMs - startMs) * 16));
}

// Multiplies the pairs by kMs, so that expected times are in the same unit as the ones A()
// scripts.
Times Ms(std::initializer_list<std::pair<REFERENCE_TIME, REFERENCE_TIME>> list)
{
    Times out;
    for (auto [a, b] : list)
        out.emplace_back(a * kMs, b * kMs);
    return out;
}

// One row scripts a run and the times expected downstream. A dropped sample has no entry in the
// expected list, so that list may be shorter than the input.
struct AudioCase {
    const char* name;
    uint32_t flags;
    std::vector<ScriptedSample> in;
    Times expected;
    // Called with the filter and a sample index before that sample goes in. Left empty, the run
    // has no interference from the owner.
    std::function<void(CPtsCorrector*, size_t)> hook = {};
};

TEST(AudioPTSCorrector, ScriptedSamplesComeOutAsTheTableSays)
{
    // Used for a start so late that adding to it could overflow. That sample spans 10 units and is
    // expected at 200 to 210, after the stop of its predecessor. Its 2 bytes would last 125
    // microseconds, so the expected length comes from the stamps and not from the byte count.
    constexpr REFERENCE_TIME kMax = std::numeric_limits<REFERENCE_TIME>::max();
    // Without flags a sample is expected to start where the last one stopped and to keep its
    // duration: after a stop at 200 ms, 400-500 becomes 200-300. An untimed sample has no duration
    // to keep, so its 1600 bytes have to yield the 100 ms. With the DVD flag the first start is
    // subtracted instead, 3000 - 1000 = 2000, and the hole stays.
    const AudioCase cases[] = {
        {"a 200 ms hole is closed", 0, {A(0, 100), A(100, 200), A(400, 500), A(500, 600)},
         Ms({{0, 100}, {100, 200}, {200, 300}, {300, 400}})},
        {"a 20 ms overlap moves later", 0, {A(0, 100), A(80, 180), A(180, 280)},
         Ms({{0, 100}, {100, 200}, {200, 300}})},
        {"a first sample at 5 s keeps 5 s", 0, {A(5000, 5100), A(5100, 5200), A(5400, 5500)},
         Ms({{5000, 5100}, {5100, 5200}, {5200, 5300}})},
        {"pass-through keeps times, a negative first start too", bnx::PTSFILTER_PASS_THROUGH,
         {A(-50, 50), A(400, 500), A(0, 0)}, Ms({{-50, 50}, {400, 500}, {0, 0}})},
        {"a negative first start and a later 0-0 sample are invalid", 0,
         {A(-100, 0), A(100, 200), A(0, 0), A(200, 300)}, Ms({{100, 200}, {200, 300}})},
        {"a sample without time stamps starts at the last stop", 0, {A(0, 100), Untimed(1600), A(300, 400)},
         Ms({{0, 100}, {100, 200}, {200, 300}})},
        {"DVD raw time with a first start of 0 does not rebase", bnx::PTSFILTER_DVD_RAW_TIME,
         {A(0, 100), A(2000, 2100)}, Ms({{0, 100}, {2000, 2100}})},
        {"DVD raw time rebases on the first start and keeps gaps", bnx::PTSFILTER_DVD_RAW_TIME,
         {A(1000, 1100), A(3000, 3100)}, Ms({{0, 100}, {2000, 2100}})},
        {"a jump to the end of the time range saturates", 0,
         {Timed(100, 200, 2), Timed(kMax - 10, kMax, 2)}, {{100, 200}, {200, 210}}},
        {"the owner's stop drops every later sample", 0, {A(0, 100), A(100, 200), A(200, 300), A(300, 400)},
         Ms({{0, 100}, {100, 200}}),
         [](CPtsCorrector* c, size_t i) {
             // Index 2 is the third sample, and the hook runs before it is delivered, so exactly
             // samples 0 and 1 are expected.
             if (i == 2)
                 c->SetProcessingStopped(true);
         }},
        {"the owner's stop drops in pass-through too", bnx::PTSFILTER_PASS_THROUGH,
         {A(0, 100), A(500, 600), A(600, 700)}, Ms({{0, 100}}),
         [](CPtsCorrector* c, size_t i) {
             if (i == 1)
                 c->SetProcessingStopped(true);
         }},
    };
    // Each row gets a new filter, since the last stop time and the owner's stop would otherwise
    // carry over into the next row.
    for (const AudioCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = Make<CAudioPTSCorrector>();
        made.filter->SetFlags(c.flags, 0);
        SourceScript script;
        script.types = {Pcm()};
        script.samples = c.in;
        // Calling an empty std::function throws, so the wrapper is installed just for rows that
        // have a hook.
        if (c.hook)
            script.beforeSample = [&c, f = made.filter](size_t i) { c.hook(f, i); };
        auto journal = RunThrough(made.ref, script);
        EXPECT_EQ(c.expected, SampleTimes(*journal));
    }
}

// Counts the observer notifications by code.
class CountingObserver : public CObserver {
public:
    // The count and the null check happen under one lock, so a notification from a streaming
    // thread can't interleave with a reader in the test. A sample notification without data is
    // counted in both totals.
    void OnNotify(CSubject*, int32_t code, void* data) override
    {
        std::lock_guard lock(m_lock);
        ++m_counts[code];
        if (code == bnx::PTS_NOTIFY_SAMPLE && !data)
            ++m_nullSamples;
    }
    // Needs the lock although it reads like a getter: operator[] inserts a zero for a code that
    // was not seen yet, which changes the map.
    int Count(int32_t code)
    {
        std::lock_guard lock(m_lock);
        return m_counts[code];
    }
    int NullSamples()
    {
        std::lock_guard lock(m_lock);
        return m_nullSamples;
    }

private:
    std::mutex m_lock;
    std::map<int32_t, int> m_counts;
    int m_nullSamples = 0;
};

// Fifteen 1 s samples, the stop position at 10 s with end of stream requested.
template <class F> std::shared_ptr<Journal> RunToStopPosition(F* filter, IBaseFilter* ref, const CMediaType& type,
                                                              LONG length)
{
    SourceScript script;
    script.types = {type};
    for (int i = 0; i < 15; ++i)
        script.samples.push_back(Timed(i * kSec, (i + 1) * kSec, length));
    // The position is set once, before the first sample. Sample 9 spans 9 s to 10 s and so is the
    // one that reaches it; samples 10 to 14 lie beyond it and must vanish.
    script.beforeSample = [filter](size_t i) {
        if (i == 0)
            filter->SetStopPosition(10 * kSec, true);
    };
    return RunThrough(ref, script);
}

// Checks the whole order of the stream: nine samples, the event, the tenth sample, the end of
// stream. The caller passes param1 because the two filters differ in it: 1 from the audio
// corrector, 0 from the frame rate filter.
void ExpectEndAtStopPosition(const Journal& journal, LONG_PTR param1)
{
    const auto entries = StreamEntries(journal);
    // Ten samples, one event and one end of stream. A late sample or a second end of stream would
    // raise the count. The assertion leaves this helper on a mismatch, which protects the indexing
    // below.
    ASSERT_EQ(12u, entries.size());
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(Entry::Sample, entries[i].kind) << i;
    EXPECT_EQ(Entry::GraphEvent, entries[9].kind);
    EXPECT_EQ(bnx::EC_USER_POSITION_REACHED, entries[9].eventCode);
    EXPECT_EQ(param1, entries[9].param1);
    EXPECT_EQ(0, entries[9].param2);
    EXPECT_EQ(Entry::Sample, entries[10].kind);
    EXPECT_EQ(9 * kSec, entries[10].start);
    EXPECT_EQ(10 * kSec, entries[10].stop);
    EXPECT_FALSE(entries[10].afterEndOfStream);
    EXPECT_EQ(Entry::EndOfStream, entries[11].kind);
}

TEST(AudioPTSCorrector, StopPositionSendsTheEventThenTheSampleThenOneEndOfStreamThenDrops)
{
    auto made = Make<CAudioPTSCorrector>();
    made.filter->SetFlags(0, 0);
    CountingObserver observer;
    made.filter->Attach(&observer);
    auto journal = RunToStopPosition(made.filter, made.ref, Pcm(), 16000);
    ExpectEndAtStopPosition(*journal, 1);
    // Ten and not fifteen: samples dropped after the stop position must not be reported to the
    // observer.
    EXPECT_EQ(10, observer.Count(bnx::PTS_NOTIFY_SAMPLE));
    EXPECT_EQ(0, observer.NullSamples());
    EXPECT_EQ(10 * kSec, made.filter->GetLastStopTime());
}

TEST(AudioPTSCorrector, AStopResetsSoTheNextRunStartsAfresh)
{
    auto made = Make<CAudioPTSCorrector>();
    made.filter->SetFlags(0, 0);
    auto first = RunToStopPosition(made.filter, made.ref, Pcm(), 16000);
    EXPECT_EQ(10u, first->Samples().size());
    // The same filter in a new graph: the stop reset it, so neither the stop position nor the
    // old time line holds any more.
    SourceScript script;
    script.types = {Pcm()};
    script.samples = {A(2000, 2100), A(2100, 2200)};
    auto second = RunThrough(made.ref, script);
    // The first start of 2 s must be kept. A last stop of 10 s left from the first run would shift
    // both samples to 10 s and later.
    EXPECT_EQ(Ms({{2000, 2100}, {2100, 2200}}), SampleTimes(*second));
    EXPECT_EQ(1u, second->Count(Entry::EndOfStream));
}

TEST(FpsTransFilter, StopPositionSendsTheEventThenTheSampleThenOneEndOfStreamThenDrops)
{
    auto made = Make<bnx::CFpsTransFilter>();
    made.filter->SetFlags(0, 0);
    made.filter->SetFPS(kSec, kSec);
    const CMediaType type = VideoType(MEDIASUBTYPE_RGB32, 8, 4, kSec);
    // A 8x4 picture at 4 bytes per pixel is 128 bytes, one full frame per sample.
    auto journal = RunToStopPosition(made.filter, made.ref, type, 8 * 4 * 4);
    ExpectEndAtStopPosition(*journal, 0);
}

TEST(AudioPTSCorrector, AcceptsOnlyPcmOfAtMostSixteenBitsAndTwoChannels)
{
    CMediaType shortBlock = Pcm();
    shortBlock.cbFormat = 14; // the tail of the record is missing
    CMediaType floats = PcmType(48000, 2, 32);
    floats.subtype = MEDIASUBTYPE_IEEE_FLOAT;
    CMediaType noFormat = Pcm();
    noFormat.formattype = FORMAT_None;
    // The rows hold copies taken after the changes above, so restoring shortBlock at the end does
    // not alter the case under test.
    const struct {
        const char* name;
        CMediaType type;
        HRESULT expected;
    } cases[] = {
        {"16-bit stereo", PcmType(44100, 2, 16), S_OK},
        {"8-bit mono", PcmType(22050, 1, 8), S_OK},
        {"24-bit", PcmType(48000, 2, 24), VFW_E_TYPE_NOT_ACCEPTED},
        {"six channels", PcmType(48000, 6, 16), VFW_E_TYPE_NOT_ACCEPTED},
        {"float", floats, VFW_E_TYPE_NOT_ACCEPTED},
        {"no wave format", noFormat, VFW_E_TYPE_NOT_ACCEPTED},
        {"short wave format block", shortBlock, VFW_E_TYPE_NOT_ACCEPTED},
        {"video", VideoType(MEDIASUBTYPE_RGB32, 8, 8, 400000), VFW_E_TYPE_NOT_ACCEPTED},
    };
    auto made = Make<CAudioPTSCorrector>();
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, made.filter->CheckInputType(&c.type)) << c.name;
    shortBlock.cbFormat = sizeof(WAVEFORMATEX); // give the block back its length before it is freed
}

// Two objects are needed: one made through COM to prove that the class is registered under its
// CLSID, and one made directly to reach C++ methods that IBaseFilter does not offer.
TEST(AudioPTSCorrector, IsInTheClassTableAndHasNoTypesOrCopyingTransformOfItsOwn)
{
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(S_OK, filter.CoCreateInstance(bnx::CLSID_AudioPTSCorrector));
    CLSID clsid;
    ASSERT_EQ(S_OK, filter->GetClassID(&clsid));
    EXPECT_EQ(bnx::CLSID_AudioPTSCorrector, clsid);
    auto made = Make<CAudioPTSCorrector>();
    CMediaType mt;
    EXPECT_EQ(E_UNEXPECTED, made.filter->GetMediaType(0, &mt));
    EXPECT_EQ(E_UNEXPECTED, made.filter->Transform(nullptr, nullptr));
    EXPECT_EQ(E_POINTER, made.filter->Transform(nullptr));
    ComPtr<IPin> in, out;
    EXPECT_EQ(S_OK, filter->FindPin("In", &in));
    EXPECT_EQ(S_OK, filter->FindPin("Out", &out));
}

TEST(AudioPTSCorrector, QualityMessagesGoOnUpstream)
{
    auto made = Make<CAudioPTSCorrector>();
    Quality q;
    q.Type = Flood;
    q.Proportion = 500;
    // In the DirectShow base classes S_FALSE from AlterQuality means that the filter did not
    // handle the message, and the caller then passes it to the upstream filter. S_OK would end it
    // here.
    EXPECT_EQ(S_FALSE, made.filter->AlterQuality(q));
}

} // namespace
