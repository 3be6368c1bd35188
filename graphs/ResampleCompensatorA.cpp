/*
 * Rewrites the time stamps of a PCM stream so that each sample starts where the one before it
 * ended, with silence put into the larger holes. The input type check lets through only formats
 * whose values can be used as divisors, and setting the type stores the block align and byte rate
 * that all later time and byte conversions use. Transform then measures each stamp against
 * m_rtExpectedStart, has DeliverSilence push buffers downstream ahead of the sample, and restamps
 * the sample in place. m_rtExpectedStart carries the time line between calls, and 0 in it means
 * that no time line has begun.
 */
#include "graphs/ResampleCompensatorA.h"

#include "engine/model/GenDShowEditorParams.h"
#include "foundation/log/ErrorLine.h"
#include "platform/com/ClassTable.h"
#include "platform/dshow/Codes.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace bnx {

using namespace platform::dshow;

const CLSID CLSID_ResampleCompensatorA = MakeGuid("C091F964-991C-41D8-B473-078EBF9E8262");

namespace {

constexpr int kCompensatorLogCategory = 44;

struct CompensatorRegistration {
    CompensatorRegistration()
    {
        platform::com::RegisterClass(CLSID_ResampleCompensatorA, "Resample Compensator",
                                     &CResampleCompensatorA::CreateInstance);
    }
};
// Has to stay below CLSID_ResampleCompensatorA: objects of one source file are initialised in the
// order of their definition, and the constructor reads that id.
const CompensatorRegistration g_compensatorRegistration;

#define GAP_ERROR(function, expression, hr) LOG_ERROR_AT(kCompensatorLogCategory, function, expression, hr, "ResampleCompensatorA")

// The wave format of a PCM type, or null when the block is missing or too short.
const WAVEFORMATEX* PcmFormat(const AM_MEDIA_TYPE& mt)
{
    if (mt.majortype != MEDIATYPE_Audio || mt.subtype != MEDIASUBTYPE_PCM || mt.formattype != FORMAT_WaveFormatEx ||
        !mt.pbFormat || mt.cbFormat < sizeof(WAVEFORMATEX))
        return nullptr;
    return reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
}

// a x b / c without overflow for the values a sample can carry, truncated toward zero.
int64_t MulDiv64(int64_t a, int64_t b, int64_t c)
{
    // Also covers a byte rate still at 0 before any media type was set: lengths then come out as 0
    // instead of a division fault.
    if (c == 0)
        return 0;
    // The product of two 64-bit values always fits in 128 bits, so only the quotient needs
    // clamping.
    const __int128 r = static_cast<__int128>(a) * b / c;
    if (r > INT64_MAX)
        return INT64_MAX;
    if (r < INT64_MIN)
        return INT64_MIN;
    return static_cast<int64_t>(r);
}

} // namespace

int64_t SilenceBytes(REFERENCE_TIME gap, int64_t bytesPerSecond, int32_t blockAlign)
{
    if (gap <= 0 || bytesPerSecond <= 0 || blockAlign <= 0)
        return 0;
    // At 44.1 kHz with 4-byte blocks (176400 bytes per second) a gap of 12345 gives 217 bytes, cut
    // to 216, which is 54 whole blocks.
    const int64_t bytes = MulDiv64(gap, bytesPerSecond, UNITS);
    return bytes - bytes % blockAlign;
}

CResampleCompensatorA::CResampleCompensatorA(const char* name, IUnknown* outer, HRESULT* phr)
    : CTransInPlaceFilter(name, outer, CLSID_ResampleCompensatorA, phr, true)
{
    if (phr)
        *phr = S_OK;
}

platform::com::CUnknown* CResampleCompensatorA::CreateInstance(IUnknown* outer, HRESULT* phr)
{
    return new CResampleCompensatorA("Resample Compensator", outer, phr);
}

HRESULT CResampleCompensatorA::CheckInputType(const CMediaType* mtIn)
{
    if (!mtIn)
        return E_POINTER;
    const WAVEFORMATEX* wfx = PcmFormat(*mtIn);
    // Every value below divides something later: a format with a 0 in it is refused here.
    if (!wfx || wfx->nChannels == 0 || wfx->nSamplesPerSec == 0 || wfx->nBlockAlign == 0) {
        g_log.PrintA(0, kCompensatorLogCategory, "RresampleCompensator: input type rejected (%s, %u bytes of format)\n",
                     mtIn->majortype == MEDIATYPE_Audio ? "audio" : "no audio", unsigned(mtIn->cbFormat));
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    return S_OK;
}

HRESULT CResampleCompensatorA::SetMediaType(PIN_DIRECTION direction, const CMediaType* mt)
{
    if (direction == PINDIR_INPUT && mt) {
        g_log.PrintA(0, kCompensatorLogCategory, "Media Type set on RresampleCompensator ... \n");
        if (const WAVEFORMATEX* wfx = PcmFormat(*mt)) {
            m_iBlockAlign = wfx->nBlockAlign;
            // Computed from rate and block align, not taken from nAvgBytesPerSec, so bytes and
            // times agree whatever that field holds.
            m_llBytesPerSecond = int64_t(wfx->nSamplesPerSec) * wfx->nBlockAlign;
        }
    }
    return CTransInPlaceFilter::SetMediaType(direction, mt);
}

HRESULT CResampleCompensatorA::Stop()
{
    CAutoLock lock(&m_csFilter);
    // With 0 here the next sample starts a new time line instead of being measured against the old
    // one.
    m_rtExpectedStart = 0;
    // The base Stop waits for the sample in progress; a silence loop waiting there for an
    // output buffer must get its refusal first, whichever filter the graph stops first.
    if (!IsStopped() && m_pOutput && m_pOutput->Allocator())
        m_pOutput->Allocator()->Decommit();
    HRESULT hr = CTransInPlaceFilter::Stop();
    // A sample that was in Transform while we cleared has finished now: clear after it too.
    m_rtExpectedStart = 0;
    return hr;
}

// Expects a whole number of blocks, as SilenceBytes returns; 0 bytes succeeds at once. For 38400
// bytes at 192000 bytes per second and 16384-byte buffers the chunks are 16384, 16384 and 5632,
// ending 853333, 1706666 and 2000000 after the start. Adding up separately rounded chunk lengths
// would end at 1999999.
bool CResampleCompensatorA::DeliverSilence(int64_t bytes)
{
    // Kept apart because m_rtExpectedStart moves with every chunk, while the stamps are counted
    // from the start of the hole.
    const REFERENCE_TIME first = m_rtExpectedStart;
    int64_t delivered = 0;
    while (delivered < bytes) {
        IMediaSample* buffer = nullptr;
        HRESULT hr = m_pOutput->GetDeliveryBuffer(&buffer, nullptr, nullptr, 0);
        if (FAILED(hr) || !buffer) {
            // Decommitted: the graph is stopping. The rest of the hole is given up.
            GAP_ERROR("CResampleCompensatorA::Transform", "m_pOutput->GetDeliveryBuffer(&pSample, NULL, NULL, 0)", hr);
            g_log.PrintA(0, kCompensatorLogCategory, "Silence of %12" PRId64 " bytes given up\n", bytes - delivered);
            return false;
        }
        BYTE* data = nullptr;
        hr = buffer->GetPointer(&data);
        // A buffer smaller than one block gives 0 here and ends the loop below; otherwise the loop
        // would never advance.
        const int64_t room = buffer->GetSize() - buffer->GetSize() % m_iBlockAlign;
        if (FAILED(hr) || !data || room <= 0) {
            GAP_ERROR("CResampleCompensatorA::Transform", "pSample->GetPointer(&pData)", FAILED(hr) ? hr : E_FAIL);
            buffer->Release();
            return false;
        }
        const int64_t chunk = std::min(room, bytes - delivered);
        std::memset(data, 0, size_t(chunk));
        buffer->SetActualDataLength(LONG(chunk));
        REFERENCE_TIME start = first + MulDiv64(delivered, UNITS, m_llBytesPerSecond);
        delivered += chunk;
        REFERENCE_TIME stop = first + MulDiv64(delivered, UNITS, m_llBytesPerSecond);
        buffer->SetTime(&start, &stop);
        // Moved on chunk by chunk, so that if a later buffer is refused, Transform places the
        // sample directly behind the silence already made.
        m_rtExpectedStart = stop;
        g_log.PrintA(0, kCompensatorLogCategory, "Silence of %12" PRId64 " long (%d bytes) added\n", stop - start, int(chunk));
        buffer->SetPreroll(0);
        buffer->SetDiscontinuity(0);
        buffer->SetSyncPoint(1);
        hr = m_pOutput->Deliver(buffer);
        if (FAILED(hr))
            GAP_ERROR("CResampleCompensatorA::Transform", "m_pOutput->Deliver(pSample)", hr);
        buffer->Release();
    }
    return true;
}

HRESULT CResampleCompensatorA::Transform(IMediaSample* sample)
{
    if (!sample)
        return E_POINTER;
    REFERENCE_TIME start = 0, stop = 0;
    HRESULT hr = sample->GetTime(&start, &stop);
    if (FAILED(hr))
        return hr;
    // VFW_S_NO_STOP_TIME is a success code, so it passes the FAILED test above; the end then has
    // to come from the data length.
    if (hr == VFW_S_NO_STOP_TIME)
        stop = start + MulDiv64(sample->GetActualDataLength(), UNITS, m_llBytesPerSecond);

    // The first sample keeps its own times and only sets where the next one should start.
    if (m_rtExpectedStart == 0) {
        m_rtExpectedStart = stop;
        return S_OK;
    }

    // Negative when the sample overlaps the previous one; neither branch below applies then, and
    // the sample is just moved later.
    const REFERENCE_TIME gap = start - m_rtExpectedStart;
    const REFERENCE_TIME threshold = REFERENCE_TIME(gDShowEditorParams.m_iAudioResampleCompensationThreshold) * 10;
    if (gap > kMaxCompensatedGap) {
        // No source has a hole that long: the stamp is broken, and silence for it could be
        // gigabytes. The sample is only moved.
        g_log.PrintA(0, kCompensatorLogCategory, "EXCEPTION: time stamp jump of %12" PRId64 " not compensated\n", gap);
    } else if (gap > threshold) {
        g_log.PrintA(0, kCompensatorLogCategory, "Gap before compensation: %12" PRId64 "\n", gap);
        m_bFillingGap = true;
        DeliverSilence(SilenceBytes(gap, m_llBytesPerSecond, m_iBlockAlign));
        m_bFillingGap = false;
        g_log.PrintA(0, kCompensatorLogCategory, "Gap after compensation: %12" PRId64 "\n", start - m_rtExpectedStart);
    }

    // Small holes are closed without silence, but they add up. With a threshold of 500000 and
    // 2000000 expected, a sample at 2300000 to 2500000 becomes 2000000 to 2200000; one that
    // follows at 2500000 already shows a gap of 300000, and silence comes once the sum passes the
    // threshold.
    REFERENCE_TIME newStart = m_rtExpectedStart;
    REFERENCE_TIME newStop = newStart + (stop - start);
    m_rtExpectedStart = newStop;
    hr = sample->SetTime(&newStart, &newStop);
    if (FAILED(hr))
        GAP_ERROR("CResampleCompensatorA::Transform", "pSample->SetTime(&rtStart, &rtStop)", hr);
    return S_OK;
}

} // namespace bnx
