// The gap filler and the amplifier between the scripted source and the recording sink.
#include "graphs/AudioAmplifier.h"
#include "graphs/ResampleCompensatorA.h"
#include "graphs/tests/support/GraphTestSupport.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

using namespace zorvan::graphtest;
using zorvan::test::TempDir;

namespace {

// Used as one millisecond in reference time, 10000 units of 100 ns: 25 * kMs is 250000 units, in
// which a stream of 176400 bytes a second carries 4410 bytes.
constexpr REFERENCE_TIME kMs = MILLISECONDS;

// The default fill is not zero, so that passed audio can be told from inserted silence by its
// bytes alone. The length is not derived from the times; the caller has to keep the two in step.
ScriptedSample Pcm(REFERENCE_TIME start, REFERENCE_TIME stop, LONG length, BYTE fill = 0x11)
{
    ScriptedSample s = Timed(start, stop, length);
    s.data.assign(size_t(length), fill);
    return s;
}

// The defaults describe a failed run. Tests must assert completed before they look at the samples,
// because a chain that did not connect leaves an empty list.
struct AudioRun {
    bool completed = false;
    std::vector<Entry> samples;
};

// Runs one filter between the scripted source and the recording sink and returns what reached the
// sink. The caller keeps its own reference to the filter, so it can set parameters before the run
// and read peaks or state after it.
AudioRun RunThrough(IBaseFilter* filter, SourceScript script)
{
    AudioRun run;
    auto journal = std::make_shared<Journal>();
    SinkOptions options;
    // The tests compare bytes and not just times, so the sink has to keep the data of each sample.
    options.keepData = true;
    ComPtr<IBaseFilter> source = CreateScriptedSource(std::move(script));
    ComPtr<IBaseFilter> sink = CreateRecordingSink(journal, options);
    TestGraph g;
    // The filters are added in the order in which the data flows, and ConnectChain then joins
    // them.
    g.Add(source, "src");
    g.Add(filter, "under test");
    g.Add(sink, "sink");
    // A refused connection ends here with completed still false, so the test fails at its
    // assertion instead of waiting for a run that cannot start.
    if (g.ConnectChain() != S_OK)
        return run;
    run.completed = g.RunToCompletion(*journal);
    run.samples = journal->Samples();
    return run;
}

// An empty sample also counts as zero, since all_of is true for an empty range. A test that needs
// actual silence must check the length too.
bool AllZero(const Entry& e)
{
    return std::all_of(e.data.begin(), e.data.end(), [](BYTE b) { return b == 0; });
}

// PCM of a 16-bit stereo stream in samples of `chunk` bytes, back to back from 0.
std::vector<ScriptedSample> Chunks(const std::string& pcm, size_t chunk, int64_t bytesPerSecond)
{
    std::vector<ScriptedSample> samples;
    for (size_t at = 0; at < pcm.size(); at += chunk) {
        const size_t n = std::min(chunk, pcm.size() - at);
        // Both times are computed from the byte position and not by adding up durations, so
        // rounding does not pile up and each stop equals the next start. With 8820 bytes at 88200
        // a second, the second sample runs from 1000000 to 2000000, which is 100 to 200 ms.
        // Multiplying before dividing keeps the fraction.
        ScriptedSample s = Timed(REFERENCE_TIME(at) * UNITS / bytesPerSecond,
                                 REFERENCE_TIME(at + n) * UNITS / bytesPerSecond, LONG(n));
        // The last piece may be shorter than the chunk; n covers that for both the data and the
        // stop time.
        s.data.assign(pcm.begin() + ptrdiff_t(at), pcm.begin() + ptrdiff_t(at + n));
        samples.push_back(std::move(s));
    }
    return samples;
}

// Has ffmpeg compute two seconds of raw 16-bit samples at 44.1 kHz, without a header, so the
// file's bytes are the stream's bytes. For stereo the expression gives one formula per channel,
// separated by "|". The -y lets a loop write the same name again.
std::string MakePcm(const TempDir& dir, const std::string& expression, int channels, const char* name)
{
    const auto file = (dir / name).string();
    auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "aevalsrc=" + expression + ":d=2:s=44100" + (channels == 2 ? ":c=stereo" : ""),
                                "-c:a", "pcm_s16le", "-f", "s16le", file});
    // An ASSERT is not possible in a function that returns a value. A failed ffmpeg is recorded
    // here, and the caller's later checks deal with the unusable data.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return zorvan::test::ReadFile(file);
}

// Counts what the amplifier reports. Code 0 with data is taken as a sample and code 1 without data
// as a flush; other combinations are ignored, so a notification with the wrong payload shows up as
// a low count.
class CountingObserver : public CObserver, public bnx::CAudioFormatObserver {
public:
    void OnNotify(CSubject*, int32_t code, void* data) override
    {
        if (code == 0 && data)
            ++samples;
        if (code == 1 && !data)
            ++flushes;
    }
    // Only the channel count of the latest format is kept, while formats tells how often one was
    // announced.
    void OnAudioFormat(CSubject*, const WAVEFORMATEX& format) override
    {
        ++formats;
        channels = format.nChannels;
    }
    int samples = 0, flushes = 0, formats = 0, channels = 0;
};

// The caller owns the returned reference. Raw pointers that the tests cast from it stay valid only
// as long as this ComPtr lives.
ComPtr<IBaseFilter> Create(const CLSID& clsid)
{
    ComPtr<IBaseFilter> filter;
    EXPECT_EQ(filter.CoCreateInstance(clsid), S_OK);
    return filter;
}

} // namespace

// ---- gap filler ----------------------------------------------------------------------

TEST(GapFiller, HundredMillisecondHoleGetsWholeFramesOfSilence)
{
    // 44.1 kHz 16-bit stereo: 176400 bytes a second; samples of 25 ms are 4410 bytes. The
    // source's buffers hold 4411 bytes, so each silence chunk is cut to 4408 (whole frames).
    SourceScript script;
    script.types = {PcmType(44100, 2, 16)};
    // The first sample ends at 25 ms and the second starts at 125 ms. The hole of 100 ms needs
    // 17640 bytes of silence.
    script.samples = {Pcm(0, 25 * kMs, 4410), Pcm(125 * kMs, 150 * kMs, 4410)};
    // An odd size that is no multiple of the 4-byte frame forces the filter to round down. Filling
    // the buffer completely would split a frame and swap the channels' bytes from there on.
    script.bufferSize = 4411;
    ComPtr<IBaseFilter> filter = Create(bnx::CLSID_ResampleCompensatorA);
    AudioRun run = RunThrough(filter, script);
    ASSERT_TRUE(run.completed);
    ASSERT_GE(run.samples.size(), 3u);
    EXPECT_EQ(run.samples.front().start, 0);
    EXPECT_EQ(run.samples.front().stop, 25 * kMs);
    LONG silence = 0;
    REFERENCE_TIME at = 25 * kMs;
    // Everything between the first and the last sample must be silence. Writing the bound as i + 1
    // < size avoids taking 1 from an unsigned size.
    for (size_t i = 1; i + 1 < run.samples.size(); ++i) {
        const Entry& e = run.samples[i];
        SCOPED_TRACE(i);
        EXPECT_TRUE(AllZero(e));
        EXPECT_EQ(e.length % 4, 0);
        EXPECT_LE(e.length, 4408);
        // Each piece starts exactly where the one before stopped, so the silence has neither holes
        // nor overlaps of its own.
        EXPECT_EQ(e.start, at);
        EXPECT_TRUE(e.syncPoint);
        EXPECT_FALSE(e.discontinuity);
        at = e.stop;
        silence += e.length;
    }
    EXPECT_EQ(silence, 17640);
    // Four full pieces make 17632 bytes and the last one brings the remaining 8. With the two
    // audio samples that is seven.
    EXPECT_EQ(run.samples.size(), 2u + 5u);   // 4 x 4408 + 8
    // After the last piece the running time has arrived at the second sample's start, so the audio
    // needs no shift.
    EXPECT_EQ(at, 125 * kMs);
    EXPECT_EQ(run.samples.back().start, 125 * kMs);
    EXPECT_EQ(run.samples.back().stop, 150 * kMs);
    EXPECT_FALSE(AllZero(run.samples.back()));
}

TEST(GapFiller, SmallHolesAndOverlapsMoveTheAudio)
{
    struct Case {
        const char* name;
        REFERENCE_TIME secondStart;
    };
    // The rows move only the second sample's start, and the third follows 25 ms after it. With the
    // 20 ms overlap they arrive stamped 5 and 30 ms and must leave at 25 and 50 ms. A jump of 11
    // minutes is treated as a wrong stamp, since filling it would produce minutes of silence.
    const Case cases[] = {
        {"0.4 ms hole, below the threshold: moved earlier", 25 * kMs + 4000},
        {"20 ms overlap: moved later", 5 * kMs},
        {"11 minutes ahead: a broken stamp, no silence", 25 * kMs + 11LL * 60 * UNITS},
        {"no hole", 25 * kMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SourceScript script;
        script.types = {PcmType(44100, 2, 16)};
        // The second and third samples join without a gap, so the correction made for the second
        // has to carry over to the third.
        script.samples = {Pcm(0, 25 * kMs, 4410), Pcm(c.secondStart, c.secondStart + 25 * kMs, 4410),
                          Pcm(c.secondStart + 25 * kMs, c.secondStart + 50 * kMs, 4410)};
        ComPtr<IBaseFilter> filter = Create(bnx::CLSID_ResampleCompensatorA);
        AudioRun run = RunThrough(filter, script);
        ASSERT_TRUE(run.completed);
        // Exactly three samples prove that no silence was inserted; in these cases only the times
        // may change.
        ASSERT_EQ(run.samples.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            // Whatever the case, the output runs without a break: 0, 25 and 50 ms as starts.
            EXPECT_EQ(run.samples[i].start, REFERENCE_TIME(i) * 25 * kMs) << i;
            EXPECT_EQ(run.samples[i].stop, REFERENCE_TIME(i + 1) * 25 * kMs) << i;
        }
    }
}

TEST(GapFiller, FirstSampleKeepsItsTimeAndStopStartsAgain)
{
    SourceScript script;
    script.types = {PcmType(44100, 2, 16)};
    // A stream that begins at 5 seconds has no hole before it. The first sample sets the expected
    // time, and no silence is made from 0 up to it.
    script.samples = {Pcm(5 * UNITS, 5 * UNITS + 25 * kMs, 4410)};
    ComPtr<IBaseFilter> filter = Create(bnx::CLSID_ResampleCompensatorA);
    AudioRun run = RunThrough(filter, script);
    ASSERT_TRUE(run.completed);
    ASSERT_EQ(run.samples.size(), 1u);
    EXPECT_EQ(run.samples[0].start, 5 * UNITS);
    // The expected start is back at 0 after the run, so the next stream again begins with its own
    // first time. A value left over would make the filter see a hole or an overlap that is not
    // there.
    EXPECT_EQ(static_cast<bnx::CResampleCompensatorA*>(filter.Get())->GetExpectedStart(), 0);
}

TEST(GapFiller, StopDuringAGapFillNeverHangs)
{
    // One buffer: the sample in the filter holds it, so the silence loop waits for an output
    // buffer that only a stop can answer.
    SourceScript script;
    script.types = {PcmType(44100, 2, 16)};
    // The hole runs from 25 ms to 5 seconds, so the filter has to fill nearly five seconds when
    // the second sample arrives.
    script.samples = {Pcm(0, 25 * kMs, 4410), Pcm(5 * UNITS, 5 * UNITS + 25 * kMs, 4410)};
    script.buffers = 1;
    auto journal = std::make_shared<Journal>();
    ComPtr<IBaseFilter> filter = Create(bnx::CLSID_ResampleCompensatorA);
    auto* gap = static_cast<bnx::CResampleCompensatorA*>(filter.Get());
    ComPtr<IBaseFilter> source = CreateScriptedSource(script);
    SinkOptions options;
    options.keepData = true;
    ComPtr<IBaseFilter> sink = CreateRecordingSink(journal, options);
    TestGraph g;
    g.Add(source, "src");
    g.Add(filter, "Resample Compensator");
    g.Add(sink, "sink");
    ASSERT_EQ(g.ConnectChain(), S_OK);
    ASSERT_TRUE(SUCCEEDED(g.Control()->Run()));
    // The limit turns a fill that never begins into a failed assertion instead of an endless loop.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Stop is only of interest while the filter is inside its fill loop. Calling it earlier could
    // end the run before the second sample arrives, and the test would prove nothing.
    while (!gap->IsFillingGap() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(gap->IsFillingGap());

    // Stop runs on another thread so that this one can watch the time it takes and report a hang
    // by its message.
    auto stopped = std::async(std::launch::async, [&g] { return g.Control()->Stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "Stop hangs";
    EXPECT_TRUE(SUCCEEDED(stopped.get()));
    // Leaving the loop through a stop must also reset the state, both the filling flag and the
    // expected start.
    EXPECT_FALSE(gap->IsFillingGap());
    EXPECT_EQ(gap->GetExpectedStart(), 0);
    // No silence was made without a buffer. The held sample may still pass, moved to the end
    // of the first, when the sink had not stopped yet.
    const std::vector<Entry> samples = journal->Samples();
    ASSERT_GE(samples.size(), 1u);
    ASSERT_LE(samples.size(), 2u);
    for (const Entry& e : samples)
        EXPECT_EQ(e.data, std::vector<BYTE>(4410, 0x11));
    if (samples.size() == 2) {
        // With no silence made, the late sample is joined to the end of the first at 25 ms and
        // does not keep its 5 seconds.
        EXPECT_EQ(samples[1].start, 25 * kMs);
    }
}

TEST(GapFiller, SilenceBytesAreWholeBlocks)
{
    // A tenth of a second at 176400 bytes a second is 17640 bytes, or 4410 frames of 4. One unit
    // of 100 ns more does not reach the next frame and is rounded down.
    EXPECT_EQ(bnx::SilenceBytes(100 * kMs, 176400, 4), 17640);
    EXPECT_EQ(bnx::SilenceBytes(100 * kMs + 1, 176400, 4), 17640);
    // One millisecond at 288000 bytes a second is 288 bytes, which is 48 blocks of 6. The block
    // size need not be a power of two, so rounding by a bit mask would not do.
    EXPECT_EQ(bnx::SilenceBytes(1 * kMs, 48000 * 6, 6), 288);       // 5.1 would-be block of 6
    // 700 ns are about 0.12 bytes, so no block is due. The next three calls also give 0: a
    // negative duration, a rate of 0, and a block size of 0, which must not be divided by.
    EXPECT_EQ(bnx::SilenceBytes(7, 176400, 4), 0);
    EXPECT_EQ(bnx::SilenceBytes(-5 * kMs, 176400, 4), 0);
    EXPECT_EQ(bnx::SilenceBytes(100 * kMs, 0, 4), 0);
    EXPECT_EQ(bnx::SilenceBytes(100 * kMs, 176400, 0), 0);
    // A product beyond 64 bits: 2^62 x 2^31 / 10^7 is still exact in 128 bits.
    EXPECT_EQ(bnx::SilenceBytes(INT64_MAX / 2, 1LL << 31, 1) > 0, true);
}

// ---- amplifier -----------------------------------------------------------------------

namespace {

// The values in in and out are interleaved by channel, so in a stereo case the even positions are
// left and the odd ones right. params changes only what the case is about; the rest keeps its
// defaults.
struct AmpCase {
    const char* name;
    WORD bits;
    WORD channels;
    std::function<void(bnx::CAudioEffectInfo&)> params;
    std::vector<int> in;
    std::vector<int> out;
};

// 8-bit PCM is unsigned with its middle at 128 and takes one byte per value. 16-bit PCM is signed
// and is written low byte first.
std::vector<BYTE> Encode(const std::vector<int>& values, WORD bits)
{
    std::vector<BYTE> data;
    for (int v : values) {
        if (bits == 8) {
            data.push_back(BYTE(v));
        } else {
            const int16_t s = int16_t(v);
            data.push_back(BYTE(s & 0xFF));
            data.push_back(BYTE((s >> 8) & 0xFF));
        }
    }
    return data;
}

std::vector<int> Decode(const std::vector<BYTE>& data, WORD bits)
{
    std::vector<int> values;
    if (bits == 8)
        return std::vector<int>(data.begin(), data.end());
    // The cast to int16_t brings the sign back: the bytes FD FF join to 0xFFFD, which is -3. An
    // odd byte at the end is left out.
    for (size_t i = 0; i + 1 < data.size(); i += 2)
        values.push_back(int16_t(data[i] | (data[i + 1] << 8)));
    return values;
}

} // namespace

TEST(AudioAmplifier, GainAndOffsetPerChannel)
{
    // The expected values show the rounding and the limits. 30000 at 150 % would be 45000 and
    // stops at 32767, and the negative side stops at -32767, not -32768. 10 % of 32767 is 3276.7
    // and comes out as 3276. In 8 bits the gain works on the distance from 128: 200 is 72 above
    // it, half of that is 36, so the result is 164.
    const AmpCase cases[] = {
        {"16-bit gain 150 limits to +-32767", 16, 2, [](auto& p) { p.m_iLeftGain = p.m_iRightGain = 150; },
         {30000, -30000, 1000, -1000}, {32767, -32767, 1500, -1500}},
        {"16-bit left 200, right untouched", 16, 2, [](auto& p) { p.m_iLeftGain = 200; }, {20000, 20000, -3, 7},
         {32767, 20000, -6, 7}},
        {"16-bit offset +10 % on the left", 16, 2,
         [](auto& p) {
             p.m_bOffsetOn = 1;
             p.m_iLeftOffset = 10;
         },
         {0, 0, -32767, 5}, {3276, 0, -29490, 5}},
        {"8-bit gain 50 around 128", 8, 1, [](auto& p) { p.m_iLeftGain = 50; }, {200, 128, 0, 255},
         {164, 128, 64, 191}},
        {"8-bit offset -20 % truncates and limits", 8, 2,
         [](auto& p) {
             p.m_bOffsetOn = 1;
             p.m_iLeftOffset = p.m_iRightOffset = -20;
         },
         {10, 100, 128, 255}, {0, 74, 102, 229}},
        {"scan applies no gain", 16, 1,
         [](auto& p) {
             p.m_bScan = 1;
             p.m_iLeftGain = 150;
         },
         {30000, -30000}, {30000, -30000}},
    };
    for (const AmpCase& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<IBaseFilter> filter = Create(bnx::CLSID_AudioAmplifier);
        // Built anew for each row, so a gain or offset from one case does not leak into the next.
        bnx::CAudioEffectInfo params;
        c.params(params);
        static_cast<bnx::CAudioAmplifier*>(filter.Get())->SetEffectParams(&params);
        SourceScript script;
        script.types = {PcmType(44100, c.channels, c.bits)};
        // The stamps span 10 ms although the data is only 4 or 8 bytes long. That does no harm
        // here, because only the bytes are compared.
        ScriptedSample s = Timed(0, 10 * kMs);
        s.data = Encode(c.in, c.bits);
        s.length = -1;
        script.samples = {s};
        AudioRun run = RunThrough(filter, script);
        ASSERT_TRUE(run.completed);
        ASSERT_EQ(run.samples.size(), 1u);
        EXPECT_EQ(Decode(run.samples[0].data, c.bits), c.out);
    }
}

namespace {

// The amplifier filter set to scan (measure peaks) instead of amplifying.
bnx::CAudioAmplifier* Scanning(IBaseFilter* filter)
{
    // The cast is unchecked, so the argument must be a filter created from CLSID_AudioAmplifier.
    // The returned pointer holds no reference of its own; the caller's ComPtr has to outlive it.
    auto* amp = static_cast<bnx::CAudioAmplifier*>(filter);
    bnx::CAudioEffectInfo params;
    params.m_bScan = 1;
    amp->SetEffectParams(&params);
    return amp;
}

} // namespace

TEST(AudioAmplifier, ScanTracksPeaksPerChannel)
{
    // The right channel never reaches 0: its maximum is its largest negative value.
    ComPtr<IBaseFilter> filter = Create(bnx::CLSID_AudioAmplifier);
    bnx::CAudioAmplifier* amp = Scanning(filter.Get());
    SourceScript script;
    script.types = {PcmType(44100, 2, 16)};
    ScriptedSample a = Timed(0, 10 * kMs), b = Timed(10 * kMs, 20 * kMs);
    // Left and right alternate, so the left channel sees 1000 and -2000 here and 300 and 12 in the
    // next sample, while the right sees -5, -100, -40 and -7000. The extremes come from different
    // samples, so the peaks must survive from one to the next.
    a.data = Encode({1000, -5, -2000, -100}, 16);
    b.data = Encode({300, -40, 12, -7000}, 16);
    a.length = b.length = -1;
    script.samples = {a, b};
    AudioRun run = RunThrough(filter, script);
    ASSERT_TRUE(run.completed);
    // This counts media samples and not PCM values: two buffers arrived, with eight values in
    // them.
    EXPECT_EQ(amp->GetSampleCount(), 2);
    EXPECT_EQ(amp->GetMaxLeft(), 1000);
    EXPECT_EQ(amp->GetMinLeft(), -2000);
    // A peak that started at 0 would stay at 0 here, because each value on the right is negative.
    EXPECT_EQ(amp->GetMaxRight(), -5);
    EXPECT_EQ(amp->GetMinRight(), -7000);
    EXPECT_EQ(amp->GetChannels(), 2);
    EXPECT_EQ(amp->GetBitsPerSample(), 16);
}

TEST(AudioAmplifier, ScanOfFfmpegTonesGivesTheNormalisingGain)
{
    TempDir dir;
    struct Tone {
        const char* expression;
        int expected;
        int tolerance;
    };
    // A quarter of full scale needs 400 %; silence gets 100 %, never a division by zero.
    for (const Tone& t : {Tone{"0.25*sin(2*PI*440*t)", 400, 20}, Tone{"0", 100, 0}}) {
        SCOPED_TRACE(t.expression);
        const std::string pcm = MakePcm(dir, t.expression, 1, "tone.raw");
        // Two seconds, 44100 values a second, two bytes each: 176400 bytes. A mismatch means that
        // ffmpeg did not deliver the expected format.
        ASSERT_EQ(pcm.size(), 2u * 44100 * 2);
        ComPtr<IBaseFilter> filter = Create(bnx::CLSID_AudioAmplifier);
        bnx::CAudioAmplifier* amp = Scanning(filter.Get());
        SourceScript script;
        script.types = {PcmType(44100, 1, 16)};
        // 8820 bytes are 100 ms of this mono stream, which makes the 20 samples counted below.
        script.samples = Chunks(pcm, 8820, 88200);
        AudioRun run = RunThrough(filter, script);
        ASSERT_TRUE(run.completed);
        EXPECT_EQ(amp->GetSampleCount(), 20);
        // Each peak is passed next to the end of the range it is measured against, first the upper
        // pair and then the lower one. A sine at a quarter of full scale peaks near 8191, and
        // 32767 / 8191 is about 4, hence 400 %.
        const int gain =
            bnx::ComputeScanGain(32767, amp->GetMaxLeft(), -32768, amp->GetMinLeft(), amp->GetTargetLevel());
        EXPECT_NEAR(gain, t.expected, t.tolerance);
    }
}

TEST(AudioAmplifier, ScanGainRule)
{
    struct Case {
        const char* name;
        int rangeMax, peakMax, rangeMin, peakMin, level, expected;
    };
    // The gain is the largest that keeps both peaks within the range. With peaks of 8191 and
    // -16384 the upper side alone would allow 400 %, but the lower one allows 200 % and decides. A
    // level of 90 takes 200 to 180. In 8 bits the expected 201 fits a middle of 127.5: 127.5 /
    // 63.5 is 2.008. Peaks of 3 would ask for more than 10000 % and are held at 1000.
    const Case cases[] = {
        {"half scale, symmetric", 32767, 16383, -32768, -16384, 100, 200},
        {"the nearer peak decides", 32767, 8191, -32768, -16384, 100, 200},
        {"target level scales", 32767, 16383, -32768, -16384, 90, 180},
        {"8-bit", 255, 191, 0, 64, 100, 201},
        {"nothing seen", 32767, -32767, -32768, 32767, 100, 100},
        {"flat line", 32767, 0, -32768, 0, 100, 100},
        {"within one step of the middle", 32767, 0, -32768, -1, 100, 100},
        {"near silence is capped at +20 dB", 32767, 3, -32768, -3, 100, 1000},
        {"full scale", 32767, 32767, -32768, -32768, 100, 100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bnx::ComputeScanGain(c.rangeMax, c.peakMax, c.rangeMin, c.peakMin, c.level), c.expected) << c.name;
}

// The scan's result as the job keeps it: the flag that asks for a scan is always cleared (a job
// whose scan saw nothing must not scan again), and the gains follow the link flag.
TEST(AudioAmplifier, ScanResultClearsTheScanAndSetsTheGains)
{
    // measured is the expected return value, which tells whether the scan saw any samples; left
    // and right are the gains expected in the result.
    struct Case {
        const char* name;
        bnx::AudioScanPeaks peaks;
        int link;
        bool measured;
        int left, right;
    };
    // Mind the order of the last four arguments: maximum before minimum, left channel before
    // right.
    auto peaks = [](int64_t samples, int bits, int channels, int maxL, int minL, int maxR, int minR) {
        bnx::AudioScanPeaks p;
        p.samples = samples;
        p.bitsPerSample = bits;
        p.channels = channels;
        p.maxLeft = maxL;
        p.minLeft = minL;
        p.maxRight = maxR;
        p.minRight = minR;
        return p;
    };
    // With peaks of 16383 and 8191 the channels on their own get 200 % and 400 %. Linked, both
    // take 200 %, since 400 % would drive the louder one past full scale. In the mono row the
    // right peaks are 0 and must not be used; the left gain is copied instead.
    const Case cases[] = {
        {"no samples: 100 % both", peaks(0, 16, 2, -32767, 32767, -32767, 32767), 0, false, 100, 100},
        {"stereo, each its own", peaks(10, 16, 2, 16383, -16384, 8191, -8192), 0, true, 200, 400},
        {"stereo, linked: the louder channel decides", peaks(10, 16, 2, 16383, -16384, 8191, -8192), 1, true, 200, 200},
        {"mono: the right repeats the left", peaks(10, 16, 1, 8191, -8192, 0, 0), 0, true, 400, 400},
        {"8-bit", peaks(10, 8, 1, 191, 64, 0, 0), 0, true, 201, 201},
        {"silence", peaks(10, 16, 2, 0, 0, 0, 0), 1, true, 100, 100},
    };
    for (const Case& c : cases) {
        bnx::CAudioEffectInfo result;
        result.m_bActive = 1;
        // 55 is a result that no row expects, so a gain that was not written is noticed. Even the
        // case without samples has to replace it, by 100.
        result.m_iLeftGain = result.m_iRightGain = 55;
        result.m_bLinkChannels = c.link;
        EXPECT_EQ(bnx::ApplyAudioScanResult(c.peaks, &result), c.measured) << c.name;
        // Checked in each row, including the one without samples, where the function returns false
        // and still has to clear the flag.
        EXPECT_EQ(result.m_bActive, 0) << c.name;
        EXPECT_EQ(result.m_iLeftGain, c.left) << c.name;
        EXPECT_EQ(result.m_iRightGain, c.right) << c.name;
    }
}

TEST(AudioAmplifier, PlayModeDefaultsLeaveTheBytesIdentical)
{
    TempDir dir;
    const std::string pcm = MakePcm(dir, "0.8*sin(2*PI*1000*t)|0.3*sin(2*PI*300*t)", 2, "in.raw");
    ComPtr<IBaseFilter> filter = Create(bnx::CLSID_AudioAmplifier);
    auto* amp = static_cast<bnx::CAudioAmplifier*>(filter.Get());
    // A null pointer stands for the default parameters, which change nothing in the sound.
    amp->SetEffectParams(nullptr);
    CountingObserver observer;
    amp->Attach(&observer);
    SourceScript script;
    script.types = {PcmType(44100, 2, 16)};
    // 17640 bytes are 100 ms of 16-bit stereo, a whole number of 4-byte frames, so no frame is
    // split between two samples.
    script.samples = Chunks(pcm, 17640, 176400);
    const size_t count = script.samples.size();
    // A flush in the middle of the stream must neither lose nor repeat bytes. It comes before the
    // fourth sample and should reach the observer exactly once.
    script.samples[3].flushBefore = true;
    AudioRun run = RunThrough(filter, script);
    ASSERT_TRUE(run.completed);
    std::string out;
    for (const Entry& e : run.samples)
        out.append(e.data.begin(), e.data.end());
    zorvan::test::WriteFile(dir / "out.raw", out);
    auto r = zorvan::test::Run({"cmp", (dir / "in.raw").string(), (dir / "out.raw").string()});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // Each sample is reported once, and the format once for the whole run; the flush does not make
    // the filter announce it again.
    EXPECT_EQ(size_t(observer.samples), count);
    EXPECT_EQ(observer.flushes, 1);
    EXPECT_EQ(observer.formats, 1);
    EXPECT_EQ(observer.channels, 2);
    // The observer was declared after the filter and is destroyed first, so it has to be detached
    // while it still exists. Otherwise the filter would keep a dangling pointer.
    amp->DetachAll();
}

TEST(AudioFilters, RefuseFormatsTheyCannotDivideBy)
{
    // The two flags differ where a format is whole blocks of PCM but not 8 or 16 bits in one or
    // two channels. The gap filler only has to count bytes and takes 24 bits or three channels;
    // the amplifier has to work on the values and refuses them.
    struct Case {
        const char* name;
        std::function<void(CMediaType&)> change;
        bool gapFiller, amplifier;   // accepted by each
    };
    // Gives access to the format block inside the media type so that a row can spoil a single
    // field. The pointer must not be kept, because replacing the type or its format buffer can
    // free the block.
    auto wfx = [](CMediaType& mt) { return reinterpret_cast<WAVEFORMATEX*>(mt.pbFormat); };
    const Case cases[] = {
        {"16-bit stereo", [](CMediaType&) {}, true, true},
        {"8-bit mono", [](CMediaType& mt) { mt = PcmType(8000, 1, 8); }, true, true},
        {"0 channels", [&](CMediaType& mt) { wfx(mt)->nChannels = 0; }, false, false},
        {"0 rate", [&](CMediaType& mt) { wfx(mt)->nSamplesPerSec = 0; }, false, false},
        {"block align 0", [&](CMediaType& mt) { wfx(mt)->nBlockAlign = 0; }, false, false},
        {"24 bits", [](CMediaType& mt) { mt = PcmType(48000, 2, 24); }, true, false},
        {"12 bits", [&](CMediaType& mt) { wfx(mt)->wBitsPerSample = 12; }, true, false},
        {"3 channels", [](CMediaType& mt) { mt = PcmType(48000, 3, 16); }, true, false},
        {"float", [](CMediaType& mt) { mt.SetSubtype(&MEDIASUBTYPE_IEEE_FLOAT); }, false, false},
        {"video", [](CMediaType& mt) { mt.SetType(&MEDIATYPE_Video); }, false, false},
        {"short format block", [](CMediaType& mt) { mt.ReallocFormatBuffer(10); }, false, false},
    };
    ComPtr<IBaseFilter> gapHolder = Create(bnx::CLSID_ResampleCompensatorA);
    ComPtr<IBaseFilter> ampHolder = Create(bnx::CLSID_AudioAmplifier);
    auto* gap = static_cast<bnx::CResampleCompensatorA*>(gapHolder.Get());
    auto* amp = static_cast<bnx::CAudioAmplifier*>(ampHolder.Get());
    for (const Case& c : cases) {
        // Each row starts from a valid type, so a refusal comes from that row's one change.
        // CheckInputType is called directly, without a graph or a connection.
        CMediaType mt = PcmType(44100, 2, 16);
        c.change(mt);
        EXPECT_EQ(gap->CheckInputType(&mt), c.gapFiller ? S_OK : VFW_E_TYPE_NOT_ACCEPTED) << c.name;
        EXPECT_EQ(amp->CheckInputType(&mt), c.amplifier ? S_OK : VFW_E_TYPE_NOT_ACCEPTED) << c.name;
    }
}
