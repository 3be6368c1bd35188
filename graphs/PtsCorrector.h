#pragma once
// bnx::CPtsCorrector: the in-place filter that reviews the time stamps of every sample of a
// clip's source graph and passes it unchanged, passes it with rewritten times, or drops it.
// It closes gaps in the time line (the output runs on from the first sample's start),
// measures or enforces the source frame duration for sources whose stamps are unreliable
// (the PTSFILTER_* work-around flags), ends the stream at a stop position, and lets its owner
// stop the flow. Two filters derive from it: bnx::CAudioPTSCorrector (PCM audio) and
// bnx::CFpsTransFilter (the frame-rate transformer, the video corrector).
//
// Contract
// - The owner configures the corrector with SetFlags (which resets it) and, for video,
//   SetFPS, then sets the stop position after any reset (Reset clears it).
// - Threads: ReviewSample and the derived Transform run on the input's streaming thread under
//   the receive lock. SetFlags, SetFPS and Reset take the receive lock, so a reset never
//   interleaves with a review. The stop position (with its end-stream flag), the owner's
//   stop, the armed flush reset and the last delivered stop are atomics that any thread may
//   set or read without a lock.
// - Reaching the stop position with end of stream requested sends EC_USER_POSITION_REACHED
//   (param1 1 for audio, 0 for video) during the review; the sample that reached it is
//   delivered, and only then does end of stream go downstream. Every later sample is dropped
//   until the next reset, and the end of stream that upstream sends afterwards is not passed
//   on a second time (unless a flush came between).
// - A sample without a time stamp is taken to start at the last stop, lasting one input frame
//   (video) or its data length at the format's byte rate (audio; 0 when unknown).
// - Times are 64-bit counts of 100 ns; sums, differences and products saturate instead of
//   wrapping.
// - Observers (CSubject) get code 0 with each audio sample passed (the sample as data) and
//   code 1 (no data) when an armed flush resets the corrector; they are called on the
//   streaming or flushing thread.
// - Log lines go to category 43.
#include "foundation/threads/Subject.h"
#include "platform/dshow/DShow.h"

#include <atomic>
#include <cstdint>

namespace bnx {

using platform::dshow::REFERENCE_TIME;

inline constexpr uint32_t PTSFILTER_PASS_THROUGH = 0x1;
inline constexpr uint32_t PTSFILTER_USE_FIRSTDURATION_TO_COMPUTE_SRC_FPS = 0x10;
inline constexpr uint32_t PTSFILTER_USE_FIRST2SAMPLES_TO_COMPUTE_SRC_FPS = 0x20;
inline constexpr uint32_t PTSFILTER_USE_FIRST3SAMPLES_TO_COMPUTE_SRC_FPS = 0x40;
inline constexpr uint32_t PTSFILTER_USE_FRAMECOUNTER_TO_COMPUTE_SRC_TIMSTAMP = 0x100;
inline constexpr uint32_t PTSFILTER_DVD_RAW_TIME = 0x1000;

// Sent when a delivered stop reaches the stop position: EC_USER + 1.
inline constexpr platform::dshow::LONG EC_USER_POSITION_REACHED = 0x8001;

// Observer codes.
inline constexpr int32_t PTS_NOTIFY_SAMPLE = 0;
inline constexpr int32_t PTS_NOTIFY_FLUSH_RESET = 1;

// Times of 100 ns with saturation at the ends of the 64-bit range.
REFERENCE_TIME SatAdd(REFERENCE_TIME a, REFERENCE_TIME b);
REFERENCE_TIME SatSub(REFERENCE_TIME a, REFERENCE_TIME b);
REFERENCE_TIME SatMul(REFERENCE_TIME a, REFERENCE_TIME b);

class CPtsCorrector : public platform::dshow::CTransInPlaceFilter, public CSubject {
public:
    enum Review : int { kPassUnchanged = 0, kDrop = 1, kDeliverRetimed = 2 };

    // `video`: 1 in the frame-rate transformer, 0 for audio. The filter does not modify data.
    CPtsCorrector(const char* name, platform::com::IUnknown* outer, platform::com::REFCLSID clsid,
                  platform::com::HRESULT* phr, bool video);
    ~CPtsCorrector() override;

    // ---- owner's settings ----
    void SetFlags(uint32_t flags, int startCount);
    void SetFPS(REFERENCE_TIME inputDuration, REFERENCE_TIME outputDuration);
    platform::com::HRESULT SetStopPosition(REFERENCE_TIME stop, bool endStreamAtStop);
    void SetProcessingStopped(bool stopped);
    void ArmFlushReset();
    // The stop time of the last sample delivered (0 after construction).
    REFERENCE_TIME GetLastStopTime() const { return m_lastDeliveredStop.load(); }
    virtual void Reset();

    // ---- filter ----
    platform::com::HRESULT Stop() override;
    platform::com::HRESULT BeginFlush() override;
    platform::com::HRESULT EndFlush() override;
    platform::com::HRESULT EndOfStream() override;
    platform::com::HRESULT Receive(platform::dshow::IMediaSample* sample) override;
    platform::com::HRESULT AlterQuality(platform::dshow::Quality q) override;

    // Reviews a sample: kPassUnchanged, kDrop, or kDeliverRetimed with the times in *start
    // and *stop. Streaming thread, receive lock held.
    int ReviewSample(platform::dshow::IMediaSample* sample, REFERENCE_TIME* start, REFERENCE_TIME* stop);
    void CheckForceStopPos(REFERENCE_TIME stop);
    void ForceSendEOS();

    uint32_t GetFlags() const { return m_flags.load(); }
    // ---- state for diagnostics and tests (taken under the receive lock) ----
    int GetFrameCounter();
    REFERENCE_TIME GetInputFrameDuration();
    REFERENCE_TIME GetOutputFrameDuration();
    REFERENCE_TIME GetFirstStart();
    REFERENCE_TIME GetTotalGap();

protected:
    const char* Name() const { return m_pName.c_str(); }
    char Letter() const { return m_video ? 'V' : 'A'; }
    // Duration given to a sample without a time stamp.
    REFERENCE_TIME UntimedDuration(platform::dshow::IMediaSample* sample);
    // Reset without the lock (callers hold the receive lock).
    virtual void ResetLocked();

    const uint32_t m_video;
    // Atomic so that type checks on other threads read it without the receive lock.
    std::atomic<uint32_t> m_flags{0};
    int m_startCount = 0;
    int m_frameCounter = 0;
    REFERENCE_TIME m_inputFrameDuration = 0;
    REFERENCE_TIME m_outputFrameDuration = 0;
    REFERENCE_TIME m_rateBase = 0;
    REFERENCE_TIME m_firstStart = 0;
    REFERENCE_TIME m_dvdRawBase = 0;
    REFERENCE_TIME m_totalGap = 0;
    REFERENCE_TIME m_lastStop = 0;
    std::atomic<REFERENCE_TIME> m_stopPosition{0};
    std::atomic<bool> m_endStreamAtStop{false};
    bool m_stopReached = false;
    std::atomic<bool> m_processingStopped{false};
    std::atomic<bool> m_flushResetArmed{false};
    std::atomic<REFERENCE_TIME> m_lastDeliveredStop{0};

private:
    // Set during the review that reaches the stop position; Receive sends the end of stream
    // once the sample has left.
    bool m_eosPending = false;
    // End of stream went downstream since the last reset or flush.
    bool m_eosForced = false;
};

} // namespace bnx
