/*
 * Rewrites the time stamps of one audio or video stream as it passes, closing gaps or turning them
 * into whole frames, and can end the stream at a set position. ReviewSample decides whether a
 * sample is dropped, passed or retimed and moves the counter, last stop and total gap on.
 * CheckForceStopPos only marks an end of stream as pending; Receive sends it once the base class
 * is done with the sample. The receive lock guards this running state, and ResetLocked puts it
 * back to the start. Call SetFlags first, then SetFPS, then SetStopPosition, because SetFlags
 * overwrites or clears what the others set.
 */
#include "graphs/PtsCorrector.h"

#include "foundation/log/LogClient.h"

#include <cinttypes>
#include <limits>

namespace bnx {

using namespace platform::dshow;

namespace {

constexpr int kPtsLogCategory = 43;
constexpr int kPtsTraceLevel = 9; // per-sample lines
constexpr int kPtsInfoLevel = 0;

std::string TypeText(const AM_MEDIA_TYPE& mt)
{
    return "major " + platform::com::GuidToString(mt.majortype) + " sub " + platform::com::GuidToString(mt.subtype) +
           " format " + platform::com::GuidToString(mt.formattype);
}

} // namespace

// A sum overflows only when both operands have the same sign, so the sign of b tells which limit
// was passed: the maximum plus 1 stays at the maximum.
REFERENCE_TIME SatAdd(REFERENCE_TIME a, REFERENCE_TIME b)
{
    REFERENCE_TIME r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<REFERENCE_TIME>::max() : std::numeric_limits<REFERENCE_TIME>::min();
    return r;
}

// A difference overflows only when the signs differ, so a negative b means the upper limit: 0
// minus the minimum gives the maximum.
REFERENCE_TIME SatSub(REFERENCE_TIME a, REFERENCE_TIME b)
{
    REFERENCE_TIME r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<REFERENCE_TIME>::max() : std::numeric_limits<REFERENCE_TIME>::min();
    return r;
}

// The limit follows from the signs: unequal signs give the minimum, equal signs the maximum. A
// zero factor cannot overflow.
REFERENCE_TIME SatMul(REFERENCE_TIME a, REFERENCE_TIME b)
{
    REFERENCE_TIME r;
    if (__builtin_mul_overflow(a, b, &r))
        return (a < 0) != (b < 0) ? std::numeric_limits<REFERENCE_TIME>::min()
                                  : std::numeric_limits<REFERENCE_TIME>::max();
    return r;
}

// The false passed to the base class says that sample data is not modified; this filter changes
// times only.
CPtsCorrector::CPtsCorrector(const char* name, IUnknown* outer, REFCLSID clsid, HRESULT* phr, bool video)
    : CTransInPlaceFilter(name, outer, clsid, phr, false), m_video(video ? 1 : 0)
{
}

CPtsCorrector::~CPtsCorrector() = default;

// Replaces the whole flag word, including bits that SetFPS added or ReviewSample cleared, and
// resets the stream state, a stop position included. The start count takes effect through that
// reset.
void CPtsCorrector::SetFlags(uint32_t flags, int startCount)
{
    CAutoLock lock(&m_csReceive);
    m_flags = flags;
    m_startCount = startCount;
    ResetLocked();
}

void CPtsCorrector::SetFPS(REFERENCE_TIME inputDuration, REFERENCE_TIME outputDuration)
{
    CAutoLock lock(&m_csReceive);
    m_inputFrameDuration = inputDuration;
    m_outputFrameDuration = outputDuration;
    // A negative input duration asks for it to be measured from the samples. The two-sample method
    // is chosen unless the flags already name one of the other two; a duration of 0 does not
    // trigger this.
    if (inputDuration < 0 &&
        !(m_flags & (PTSFILTER_USE_FIRSTDURATION_TO_COMPUTE_SRC_FPS | PTSFILTER_USE_FIRST3SAMPLES_TO_COMPUTE_SRC_FPS)))
        m_flags |= PTSFILTER_USE_FIRST2SAMPLES_TO_COMPUTE_SRC_FPS;
    g_log.PrintA(kPtsInfoLevel, kPtsLogCategory, "%s: Input Duration: %12" PRId64 "  Output duration: %12" PRId64 " initialized.\n",
                 Name(), inputDuration, outputDuration);
}

// A position of 0 means that there is none. Any reset clears the position, so it must be set again
// after SetFlags, Reset, Stop or an armed flush.
HRESULT CPtsCorrector::SetStopPosition(REFERENCE_TIME stop, bool endStreamAtStop)
{
    m_endStreamAtStop = endStreamAtStop;
    m_stopPosition = stop;
    return S_OK;
}

void CPtsCorrector::SetProcessingStopped(bool stopped)
{
    m_processingStopped = stopped;
}

// Arms one flush only: the reset that BeginFlush then makes clears the mark again. A flush that
// was not armed keeps the counter and the gaps.
void CPtsCorrector::ArmFlushReset()
{
    m_flushResetArmed = true;
}

void CPtsCorrector::Reset()
{
    CAutoLock lock(&m_csReceive);
    ResetLocked();
}

// The caller must hold the receive lock. Flags and frame durations are left alone, so a duration
// measured by ReviewSample outlives the reset.
void CPtsCorrector::ResetLocked()
{
    m_processingStopped = false;
    m_flushResetArmed = false;
    // ReviewSample recognises the first sample by the counter still being equal to the start
    // count. With a start count of 100 and 400000 units per frame, counter-based stamps begin at
    // 40000000, which is 4 seconds.
    m_frameCounter = m_startCount;
    m_lastStop = 0;
    m_totalGap = 0;
    m_rateBase = 0;
    m_firstStart = 0;
    m_dvdRawBase = 0;
    m_stopPosition = 0;
    m_stopReached = false;
    m_eosPending = false;
    m_eosForced = false;
}

int CPtsCorrector::GetFrameCounter()
{
    CAutoLock lock(&m_csReceive);
    return m_frameCounter;
}

// The value can change while streaming: it is what SetFPS gave until ReviewSample measures another
// one.
REFERENCE_TIME CPtsCorrector::GetInputFrameDuration()
{
    CAutoLock lock(&m_csReceive);
    return m_inputFrameDuration;
}

REFERENCE_TIME CPtsCorrector::GetOutputFrameDuration()
{
    CAutoLock lock(&m_csReceive);
    return m_outputFrameDuration;
}

REFERENCE_TIME CPtsCorrector::GetFirstStart()
{
    CAutoLock lock(&m_csReceive);
    return m_firstStart;
}

REFERENCE_TIME CPtsCorrector::GetTotalGap()
{
    CAutoLock lock(&m_csReceive);
    return m_totalGap;
}

HRESULT CPtsCorrector::Stop()
{
    // The filter lock is taken before the receive lock, which Reset takes inside it. Code that
    // needs both must keep this order to avoid a deadlock.
    CAutoLock lock(&m_csFilter);
    g_log.PrintA(kPtsInfoLevel, kPtsLogCategory, "%s: Stopping and restting pts corrector %c ...\n", Name(), Letter());
    // The base first: it stops the input and waits for a sample in progress, so the reset
    // cannot wait on a streaming thread that waits on a stopping neighbour.
    HRESULT hr = CTransInPlaceFilter::Stop();
    Reset();
    return hr;
}

HRESULT CPtsCorrector::BeginFlush()
{
    // The base class goes first: its flush makes a blocked delivery downstream return, which frees
    // the receive lock that Reset needs. The notification follows the reset, so a listener finds
    // the fresh state.
    HRESULT hr = CTransInPlaceFilter::BeginFlush();
    if (m_flushResetArmed) {
        g_log.PrintA(kPtsInfoLevel, kPtsLogCategory, "%s: Flushing and restting pts corrector %c ...\n", Name(), Letter());
        Reset();
        Notify(PTS_NOTIFY_FLUSH_RESET, nullptr);
    }
    return hr;
}

HRESULT CPtsCorrector::EndFlush()
{
    {
        // Without this, a flush that was not armed would leave the mark of a forced end set, and
        // EndOfStream would swallow the next real one. The inner block frees the lock before the
        // base class is called.
        CAutoLock lock(&m_csReceive);
        m_eosForced = false;
        m_eosPending = false;
    }
    return CTransInPlaceFilter::EndFlush();
}

HRESULT CPtsCorrector::EndOfStream()
{
    // Called under the receive lock.
    if (m_eosForced) {
        g_log.PrintA(kPtsInfoLevel, kPtsLogCategory, "%s: End of stream %c already sent at the stop position.\n", Name(),
                     Letter());
        return S_OK;
    }
    return CTransInPlaceFilter::EndOfStream();
}

HRESULT CPtsCorrector::Receive(IMediaSample* sample)
{
    // Called under the receive lock.
    HRESULT hr = CTransInPlaceFilter::Receive(sample);
    // The pending mark is set by CheckForceStopPos while the sample is being reviewed. It is
    // cleared before sending, so the end goes out once, and the result returned is still that of
    // the sample.
    if (m_eosPending) {
        m_eosPending = false;
        ForceSendEOS();
    }
    return hr;
}

HRESULT CPtsCorrector::AlterQuality(Quality q)
{
    // Proportion counts in thousandths, so 800 is printed as 80%.
    g_log.PrintA(kPtsInfoLevel, kPtsLogCategory,
                 "%s: %c Warning: QualityControl Msg Received: %s Prop: %d%% Late: %12" PRId64 " Time: %12" PRId64 "\n",
                 Name(), Letter(), q.Type == Flood ? "Flood" : "Famine", static_cast<int>(q.Proportion * 100 / 1000),
                 q.Late, q.TimeStamp);
    // S_FALSE tells the base class that the message was not handled here, so it is offered to the
    // upstream side.
    return S_FALSE;
}

// Estimates the length of a sample without times: one input frame for video, bytes divided by the
// byte rate for audio. 17640 bytes at 176400 bytes per second give 1000000 units, or 100 ms. Where
// nothing can be worked out the answer is 0, which makes an empty interval.
REFERENCE_TIME CPtsCorrector::UntimedDuration(IMediaSample* sample)
{
    if (m_video)
        return m_inputFrameDuration > 0 ? m_inputFrameDuration : 0;
    if (!m_pInput)
        return 0;
    const CMediaType& mt = m_pInput->CurrentMediaType();
    if (mt.formattype != FORMAT_WaveFormatEx || !mt.pbFormat || mt.cbFormat < sizeof(WAVEFORMATEX))
        return 0;
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
    const LONG length = sample->GetActualDataLength();
    if (wfx->nAvgBytesPerSec == 0 || length <= 0)
        return 0;
    // Multiplying before dividing keeps the part below one second.
    return SatMul(length, UNITS) / wfx->nAvgBytesPerSec;
}

void CPtsCorrector::CheckForceStopPos(REFERENCE_TIME stop)
{
    // Read once, so that the test and the log line use the same value. The comparison includes
    // equality: with a position of 10000000, a sample from 9600000 to 10000000 reaches it. That
    // sample is still kept; ReviewSample drops those after it.
    const REFERENCE_TIME position = m_stopPosition;
    if (position == 0 || stop < position || m_stopReached)
        return;
    g_log.PrintA(kPtsInfoLevel, kPtsLogCategory, "%s: Stop position reached: %12" PRId64 " vs. %12" PRId64 "\n", Name(), stop,
                 position);
    if (m_endStreamAtStop) {
        NotifyEvent(EC_USER_POSITION_REACHED, m_video ? 0 : 1, 0);
        // The end of stream follows the sample that reached the position (see Receive), so
        // downstream never gets a sample after it.
        m_eosPending = true;
    }
    // Keeps the event and the pending end from being raised again for later samples. Only a reset
    // clears it.
    m_stopReached = true;
}

// Runs from Receive, under the receive lock. It calls the output pin directly and then sets the
// mark that makes EndOfStream ignore the later one from upstream.
void CPtsCorrector::ForceSendEOS()
{
    g_log.PrintA(kPtsInfoLevel, kPtsLogCategory, "%s: Sending EOS downstreams %c ...\n", Name(), Letter());
    if (m_pOutput)
        m_pOutput->DeliverEndOfStream();
    m_eosForced = true;
}

// Returns the verdict and, in *pStart and *pStop, the times that go with it. The steps depend on
// their order: shift DVD times, drop, pass through, settle the frame duration, remove gaps, check
// the stop position. A dropped sample returns before the counter and m_lastStop change, so the
// next sample still counts as the first if none has been kept.
int CPtsCorrector::ReviewSample(IMediaSample* sample, REFERENCE_TIME* pStart, REFERENCE_TIME* pStop)
{
    const bool first = m_frameCounter == m_startCount;
    const int index = m_frameCounter - m_startCount; // samples reviewed and kept since the reset
    if (first) {
        g_log.PrintA(kPtsInfoLevel, kPtsLogCategory, "%s: Input type for PtsCorrector %c ... \n", Name(), Letter());
        if (m_pInput)
            g_log.PrintA(kPtsInfoLevel, kPtsLogCategory, "%s:   %s\n", Name(), TypeText(m_pInput->CurrentMediaType()).c_str());
        g_log.PrintA(kPtsInfoLevel, kPtsLogCategory, "%s: Output type for PtsCorrector %c ... \n", Name(), Letter());
        if (m_pOutput)
            g_log.PrintA(kPtsInfoLevel, kPtsLogCategory, "%s:   %s\n", Name(), TypeText(m_pOutput->CurrentMediaType()).c_str());
    }

    AM_MEDIA_TYPE* attached = nullptr;
    // GetMediaType returns S_OK only when a type is attached, and hands over a copy that must be
    // deleted here. The type is only logged.
    if (sample->GetMediaType(&attached) == S_OK && attached) {
        g_log.PrintA(kPtsInfoLevel, kPtsLogCategory, "%s: Dynamic type change requested from upstream filter: \n", Name());
        g_log.PrintA(kPtsInfoLevel, kPtsLogCategory, "%s:   %s\n", Name(), TypeText(*attached).c_str());
        DeleteMediaType(attached);
    }

    LONGLONG mediaStart = 0, mediaStop = 0;
    sample->GetMediaTime(&mediaStart, &mediaStop);
    REFERENCE_TIME start = 0, stop = 0;
    // A sample without times is placed directly behind the previous one, so it opens no gap.
    if (FAILED(sample->GetTime(&start, &stop))) {
        start = m_lastStop;
        stop = SatAdd(start, UntimedDuration(sample));
        g_log.PrintA(kPtsTraceLevel, kPtsLogCategory, "%s: %c sample without time stamp taken as %12" PRId64 " - %12" PRId64 "\n",
                     Name(), Letter(), start, stop);
    }
    g_log.PrintA(kPtsTraceLevel, kPtsLogCategory,
                 "%s: Orig  %2s %12" PRId64 " - %12" PRId64 "  Duration: %8" PRId64
                 "  Size: %8d B Dis:%c  Pre:%c #%6d Frame MediaTime:#%d\n",
                 Name(), m_video ? "V " : " A", start, stop, SatSub(stop, start), sample->GetActualDataLength(),
                 sample->IsDiscontinuity() == S_OK ? 'Y' : 'N', sample->IsPreroll() == S_OK ? 'Y' : 'N', m_frameCounter,
                 static_cast<int>(mediaStart));

    // Shifts the stream to begin at zero. With a base of 5000000, a sample from 5400000 to 5800000
    // becomes 400000 to 800000. The new times are also written into the sample itself, so they
    // hold even when the verdict is to pass it unchanged.
    if (m_flags & PTSFILTER_DVD_RAW_TIME) {
        if (first)
            m_dvdRawBase = start;
        if (m_dvdRawBase != 0) {
            REFERENCE_TIME rawStart = SatSub(start, m_dvdRawBase);
            REFERENCE_TIME rawStop = SatSub(stop, m_dvdRawBase);
            const HRESULT hr = sample->SetTime(&rawStart, &rawStop);
            if (FAILED(hr))
                g_log.PrintA(kPtsInfoLevel, kPtsLogCategory, "Error AT %s: %s (hr=0x%x) ... (%s line %d).\n",
                             "bnx::CPtsCorrector::ReviewSample", "pSample->SetTime(&tRawStart, &tRawStop)",
                             static_cast<unsigned>(hr), "PtsCorrector", __LINE__);
            g_log.PrintA(kPtsTraceLevel, kPtsLogCategory, "%s: DVD Raw Time: %12" PRId64 " - %12" PRId64 "\n", Name(), start, stop);
            g_log.PrintA(kPtsTraceLevel, kPtsLogCategory, "%s: DVD Raw Time Corrected: %12" PRId64 " - %12" PRId64 "\n", Name(),
                         rawStart, rawStop);
            start = rawStart;
            stop = rawStop;
        }
    }

    *pStart = start;
    *pStop = stop;
    const REFERENCE_TIME duration = SatSub(stop, start);

    if (m_stopPosition > 0 && m_stopReached) {
        g_log.PrintA(kPtsTraceLevel, kPtsLogCategory, "%s: Sample dropped as stop pos reached.\n", Name());
        return kDrop;
    }
    if (m_processingStopped) {
        g_log.PrintA(kPtsTraceLevel, kPtsLogCategory, "%s: Sample dropped as processing stopped by the controller.\n", Name());
        return kDrop;
    }
    if (!(m_flags & PTSFILTER_PASS_THROUGH)) {
        // Two zero times count as no time at all. Negative times are refused only for the first
        // sample, whose start becomes the stream's origin.
        if ((start == 0 && stop == 0) || (first && (start < 0 || stop < 0))) {
            g_log.PrintA(kPtsInfoLevel, kPtsLogCategory, "%s: %c invalid PTS: %12" PRId64 " - %12" PRId64 "\n", Name(), Letter(),
                         start, stop);
            return kDrop;
        }
    }
    if (start != m_lastStop) {
        const REFERENCE_TIME gap = SatSub(start, m_lastStop);
        g_log.PrintA(kPtsTraceLevel, kPtsLogCategory, "%s: %c PTS Gap detected: %12" PRId64 " vs. %12" PRId64 " (%9" PRId64 " ms)\n",
                     Name(), Letter(), start, m_lastStop, gap / 10 / 1000);
    }
    // Times stay as they are here, but the stop position is still watched and the counter still
    // runs.
    if (m_flags & PTSFILTER_PASS_THROUGH) {
        CheckForceStopPos(*pStop);
        ++m_frameCounter;
        m_lastStop = stop;
        return kPassUnchanged;
    }
    if (first)
        m_firstStart = start;

    if (m_video) {
        if (m_flags & PTSFILTER_USE_FIRST2SAMPLES_TO_COMPUTE_SRC_FPS) {
            if (index == 0)
                g_log.PrintA(kPtsInfoLevel, kPtsLogCategory, "%s: Work-around: source frame duration from samples 2 and 3.\n",
                             Name());
            // The base is overwritten by the second sample, so index 2 measures from the second
            // start to the third: starts of 0, 400000 and 800000 give 400000. Until then the stop
            // is provisional, one output frame or at least one unit after the start. A sample
            // whose own length equals the preset duration ends the measuring.
            if (index <= 1) {
                if (m_inputFrameDuration == duration) {
                    m_flags &= ~PTSFILTER_USE_FIRST2SAMPLES_TO_COMPUTE_SRC_FPS;
                } else {
                    m_rateBase = start;
                    g_log.PrintA(kPtsInfoLevel, kPtsLogCategory,
                                 "%s: WARNING: both input and output TPF are ZERO. Make sure this is in PLAY mode!\n", Name());
                    *pStop = SatAdd(*pStart, m_outputFrameDuration > 0 ? m_outputFrameDuration : 1);
                }
            } else {
                if (index == 2) {
                    m_inputFrameDuration = SatSub(start, m_rateBase);
                    if (m_outputFrameDuration <= 0) {
                        m_outputFrameDuration = m_inputFrameDuration;
                        g_log.PrintA(kPtsInfoLevel, kPtsLogCategory,
                                     "%s: Input Duration: %12" PRId64 "  Output duration set: %12" PRId64 "\n", Name(),
                                     m_inputFrameDuration, m_outputFrameDuration);
                    }
                }
                // From the third sample on, a length that disagrees with the measured duration is
                // replaced; the start is kept.
                if (m_inputFrameDuration != duration)
                    *pStop = SatAdd(*pStart, m_inputFrameDuration);
            }
        } else if (m_flags & PTSFILTER_USE_FIRST3SAMPLES_TO_COMPUTE_SRC_FPS) {
            if (index == 0) {
                g_log.PrintA(kPtsInfoLevel, kPtsLogCategory, "%s: Work-around: source frame duration over three frames.\n",
                             Name());
                if (m_inputFrameDuration == duration)
                    m_flags &= ~(PTSFILTER_USE_FIRST3SAMPLES_TO_COMPUTE_SRC_FPS |
                                 PTSFILTER_USE_FRAMECOUNTER_TO_COMPUTE_SRC_TIMSTAMP);
                else
                    m_rateBase = start;
            }
            // Averaging over three frames evens out rounded stamps: starts of 0, 330000, 670000
            // and 1000000 give 333333.
            if (index == 3) {
                m_inputFrameDuration = SatSub(start, m_rateBase) / 3;
                g_log.PrintA(kPtsInfoLevel, kPtsLogCategory, "%s: Source TPF worked out: %12" PRId64 "\n", Name(),
                             m_inputFrameDuration);
            }
        } else if (m_flags & PTSFILTER_USE_FIRSTDURATION_TO_COMPUTE_SRC_FPS) {
            if (index == 0) {
                g_log.PrintA(kPtsInfoLevel, kPtsLogCategory, "%s: Work-around: source frame duration from the first sample.\n",
                             Name());
                // The first sample's own length wins over the value given to SetFPS.
                if (duration != m_inputFrameDuration) {
                    g_log.PrintA(kPtsInfoLevel, kPtsLogCategory,
                                 "%s: WARNING: input sample duration does not match with pre-specified input TPF %12" PRId64
                                 " vs. %12" PRId64 "\n",
                                 Name(), duration, m_inputFrameDuration);
                    m_inputFrameDuration = duration;
                }
                if (m_outputFrameDuration <= 0) {
                    m_outputFrameDuration = m_inputFrameDuration;
                    g_log.PrintA(kPtsInfoLevel, kPtsLogCategory,
                                 "%s: Input Duration: %12" PRId64 "  Output duration set: %12" PRId64 "\n", Name(),
                                 m_inputFrameDuration, m_outputFrameDuration);
                }
            }
        } else if (m_flags & PTSFILTER_USE_FRAMECOUNTER_TO_COMPUTE_SRC_TIMSTAMP) {
            const REFERENCE_TIME tpf = m_inputFrameDuration;
            // Also guards the divisions by tpf below.
            if (tpf <= 0) {
                // The frame count cannot be turned into a time: the sample keeps its times.
                g_log.PrintA(kPtsInfoLevel, kPtsLogCategory,
                             "%s: No input frame duration: time stamps not computed from the frame counter.\n", Name());
            } else {
                // Counts, rounded to the nearest, the frames between the last stop and this one.
                // With tpf 400000, a last stop of 400000 and a stop of 1600000, n is 3, so a
                // counter of 1 jumps by 2 and the sample starts at 3 * 400000 = 1200000. The gap
                // survives as whole frames. An n of 1 or less moves nothing.
                const REFERENCE_TIME n = SatAdd(SatSub(stop, m_lastStop), tpf / 2) / tpf;
                if (n > 1) {
                    // Limits the jump so that the counter, including the increment at the end,
                    // cannot pass the largest int.
                    const int64_t room = static_cast<int64_t>(std::numeric_limits<int>::max()) - m_frameCounter - 1;
                    const int64_t jump = std::min<int64_t>(n - 1, std::max<int64_t>(room, 0));
                    g_log.PrintA(kPtsInfoLevel, kPtsLogCategory,
                                 "%s: Fixes for large timestamp gap applied by increasing input frame counter by %d\n",
                                 Name(), static_cast<int>(std::min<int64_t>(n, std::numeric_limits<int>::max())));
                    m_frameCounter += static_cast<int>(jump);
                }
                *pStart = SatMul(m_frameCounter, tpf);
                *pStop = SatAdd(*pStart, tpf);
            }
        }
    }

    // Stamps from the frame counter already account for gaps, so they skip this part; audio goes
    // through it whatever the flags.
    if (!m_video || !(m_flags & PTSFILTER_USE_FRAMECOUNTER_TO_COMPUTE_SRC_TIMSTAMP)) {
        if (start != m_lastStop && !(m_flags & PTSFILTER_DVD_RAW_TIME)) {
            // Overlaps count as negative gaps. The first sample's start is counted too, because
            // m_lastStop is still 0 then.
            m_totalGap = SatAdd(m_totalGap, SatSub(start, m_lastStop));
            g_log.PrintA(kPtsTraceLevel, kPtsLogCategory, "%s: %c Total PTS Gap updated: %12" PRId64 "\n", Name(), Letter(),
                         m_totalGap);
        }
        if (m_totalGap != 0 && (!m_video || !(m_flags & PTSFILTER_USE_FIRST2SAMPLES_TO_COMPUTE_SRC_FPS))) {
            *pStart = SatSub(*pStart, m_totalGap);
            *pStop = SatSub(*pStop, m_totalGap);
        }
        // Gives back the first start that the total gap took away. A first sample from 1000000 to
        // 1400000 keeps its times; a next one starting at 2000000 raises the gap to 1600000 and
        // comes out at 1400000, right behind it.
        if (m_firstStart > 0) {
            *pStart = SatAdd(*pStart, m_firstStart);
            *pStop = SatAdd(*pStop, m_firstStart);
        }
    }

    // Holds the incoming stop, not the corrected one, because the next gap is measured between
    // incoming times. The stop position, in contrast, is compared with the corrected time.
    m_lastStop = stop;
    CheckForceStopPos(*pStop);
    if (m_frameCounter < std::numeric_limits<int>::max())
        ++m_frameCounter;
    if (!m_video)
        return kDeliverRetimed;
    // Video without a positive duration on either side is not retimed.
    return (m_inputFrameDuration > 0 || m_outputFrameDuration > 0) ? kDeliverRetimed : kPassUnchanged;
}

} // namespace bnx
