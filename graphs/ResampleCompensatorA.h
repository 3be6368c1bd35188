#pragma once
// CResampleCompensatorA, the gap filler: keeps PCM audio continuous for a writer. Every sample
// is moved to start where the previous one ended; a hole larger than the engine setting
// AudioResampleCompensationThreshold (microseconds) is first filled with silence taken from
// the output pin's allocator.
//
// Contract
// - Transform runs on the input's streaming thread under the receive lock; Stop clears the
//   expected start after the base Stop has waited for a sample in progress.
// - Silence is delivered in whole sample frames (every chunk a multiple of the block align),
//   with time stamps counted from the bytes delivered so far, so no rounding accumulates.
// - The silence loop ends when the allocator gives no buffer (decommitted while the graph
//   stops): the rest of the hole is given up and logged, and the sample is still moved. Stop
//   decommits the output allocator before it waits for the streaming thread, so a loop that
//   waits for an output buffer always ends.
// - A jump of more than kMaxCompensatedGap is a broken stamp: no silence, the sample is moved.
#include "platform/dshow/Transform.h"

#include <atomic>
#include <cstdint>

namespace bnx {

using platform::com::HRESULT;
using platform::com::IUnknown;
using platform::dshow::CMediaType;
using platform::dshow::CTransInPlaceFilter;
using platform::dshow::IMediaSample;
using platform::dshow::PIN_DIRECTION;
using platform::dshow::REFERENCE_TIME;

extern const platform::com::CLSID CLSID_ResampleCompensatorA;

// Ten minutes in 100-ns units.
constexpr REFERENCE_TIME kMaxCompensatedGap = 10LL * 60 * 10000000;

// Bytes of silence for a hole: gap x bytes per second / 10^7, rounded down to whole blocks;
// 0 for a non-positive gap or format values of 0. The product is formed in 128 bits.
int64_t SilenceBytes(REFERENCE_TIME gap, int64_t bytesPerSecond, int32_t blockAlign);

class CResampleCompensatorA : public CTransInPlaceFilter {
public:
    CResampleCompensatorA(const char* name, IUnknown* outer, HRESULT* phr);
    static platform::com::CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);

    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* mt) override;
    HRESULT Stop() override;
    HRESULT Transform(IMediaSample* sample) override;

    REFERENCE_TIME GetExpectedStart() const { return m_rtExpectedStart; }
    // True while the silence loop runs (tests stop the graph at that point).
    bool IsFillingGap() const { return m_bFillingGap; }

private:
    // Delivers `bytes` of zeros from the expected start on; false when it gave up early.
    bool DeliverSilence(int64_t bytes);

    std::atomic<REFERENCE_TIME> m_rtExpectedStart{0};
    std::atomic<bool> m_bFillingGap{false};
    int64_t m_llBytesPerSecond = 0;
    int32_t m_iBlockAlign = 0;
};

} // namespace bnx
