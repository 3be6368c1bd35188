/*
 * Puts video frames on an even output grid: a sample is dropped, passed on or repeated so that the
 * output keeps a fixed frame duration. Transform() takes the times from the base class's
 * ReviewSample(), turns them into slot numbers and sends extra copies through DeliverDuplicate();
 * the sample itself follows when it returns S_OK. m_outputFrameCounter is the next free slot, and
 * m_gridOrigin and m_gridBase tie slot numbers to times; ResetLocked() sets all three back. The
 * input must be connected before the output can offer types, because GetMediaType() rewrites those
 * of the upstream pin.
 */
#include "graphs/FpsTransFilter.h"

#include "engine/dshow/GraphUtils.h"
#include "foundation/log/LogClient.h"

#include <cinttypes>
#include <cmath>
#include <cstring>

namespace bnx {

using namespace platform::dshow;

const CLSID CLSID_FpsTransFilter = MakeGuid("7618F4F9-D6E2-4526-A54A-2AF4F0FD1F08");

namespace {

constexpr int kFpsTransLogCategory = 42;
constexpr int kFpsTransTraceLevel = 9;
constexpr int kFpsTransInfoLevel = 0;
// The most duplicated output that one input frame may produce.
constexpr REFERENCE_TIME kMaxDuplicatedTime = 10 * UNITS;

struct FpsTransFilterRegistration {
    FpsTransFilterRegistration()
    {
        platform::com::RegisterClass(CLSID_FpsTransFilter, "BNX FPS Transformer", &CFpsTransFilter::CreateInstance);
    }
};

// Its constructor runs during static initialization, so the class is registered without any call.
const FpsTransFilterRegistration g_fpsTransRegistration;

// The two formats whose header holds AvgTimePerFrame, the field that GetMediaType() rewrites.
bool IsVideoInfoFormat(const AM_MEDIA_TYPE& mt)
{
    return mt.formattype == FORMAT_VideoInfo || mt.formattype == FORMAT_VideoInfo2;
}

} // namespace

// ---------------------------------------------------------------------------------------
// CFpsTransOutputPin

CFpsTransOutputPin::CFpsTransOutputPin(const char* objectName, CFpsTransFilter* filter, HRESULT* phr, const char* name)
    : CTransInPlaceOutputPin(objectName, filter, phr, name)
{
}

// Lists this pin's own types, which carry the new frame duration. Upstream's enumerator would show
// the old one.
HRESULT CFpsTransOutputPin::EnumMediaTypes(IEnumMediaTypes** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    *ppEnum = nullptr;
    if (!m_pTIPFilter->InputPin() || !m_pTIPFilter->InputPin()->IsConnected())
        return VFW_E_NOT_CONNECTED;
    return CreatePinMediaTypeEnumerator(this, ppEnum);
}

// ---------------------------------------------------------------------------------------
// CFpsTransFilter

CFpsTransFilter::CFpsTransFilter(IUnknown* outer, HRESULT* phr)
    : CPtsCorrector("BNX FPS Transformer", outer, CLSID_FpsTransFilter, phr, true)
{
}

CUnknown* CFpsTransFilter::CreateInstance(IUnknown* outer, HRESULT* phr)
{
    return new CFpsTransFilter(outer, phr);
}

// Both pins are made on first use and before the base class looks them up, so that it finds the
// special output pin instead of making its own.
CBasePin* CFpsTransFilter::GetPin(int n)
{
    if (!m_pInput || !m_pOutput) {
        HRESULT hr = S_OK;
        if (!m_pInput)
            m_pInput = new CTransInPlaceInputPin("fps transformer input pin", this, &hr, "Input");
        if (!m_pOutput)
            m_pOutput = new CFpsTransOutputPin("fps transformer output pin", this, &hr, "Output");
    }
    return CPtsCorrector::GetPin(n);
}

HRESULT CFpsTransFilter::CheckInputType(const CMediaType* mt)
{
    if (!mt)
        return E_POINTER;
    if (mt->majortype != MEDIATYPE_Video || !mt->bFixedSizeSamples) {
        g_log.PrintA(kFpsTransInfoLevel, kFpsTransLogCategory, "\t\t\t CFpsTransFilter: input type rejected: not video or variable size\n");
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    if (!m_pInput || !m_pInput->IsConnected())
        return S_OK;
    // A reconnection: the stream must stay what it was.
    const CMediaType& current = m_pInput->CurrentMediaType();
    if (!(GetFlags() & PTSFILTER_PASS_THROUGH) && !IsVideoInfoFormat(current))
        return E_UNEXPECTED;
    // Only these three must match, so a reconnection may still change the contents of the format
    // block, such as the picture size.
    if (mt->majortype != current.majortype || mt->subtype != current.subtype || mt->formattype != current.formattype)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

// Offers upstream's type at the same position, with the output frame duration written into it
// unless the filter passes through. A duration of 400000 units, for example, announces 25 frames
// per second.
HRESULT CFpsTransFilter::GetMediaType(int position, CMediaType* mt)
{
    if (!mt)
        return E_POINTER;
    if (position < 0)
        return E_INVALIDARG;
    IPin* upstream = m_pInput ? m_pInput->GetConnected() : nullptr;
    if (!upstream)
        return VFW_E_NOT_CONNECTED;
    AM_MEDIA_TYPE* next = nullptr;
    const HRESULT hr = GetOfferedMediaType(upstream, position, &next);
    if (hr != S_OK)
        return FAILED(hr) ? hr : VFW_S_NO_MORE_ITEMS;
    *mt = *next;
    // The assignment has copied the format block too, so upstream's can be freed.
    DeleteMediaType(next);
    if (GetFlags() & PTSFILTER_PASS_THROUGH)
        return S_OK;
    if (!IsVideoInfoFormat(*mt))
        return E_UNEXPECTED;
    const REFERENCE_TIME duration = GetOutputFrameDuration();
    if (duration <= 0)
        return S_OK; // nothing better to offer than upstream's own frame duration
    if (mt->formattype == FORMAT_VideoInfo && mt->pbFormat && mt->cbFormat >= sizeof(VIDEOINFOHEADER))
        reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->AvgTimePerFrame = duration;
    else if (mt->formattype == FORMAT_VideoInfo2 && mt->pbFormat && mt->cbFormat >= sizeof(VIDEOINFOHEADER2))
        reinterpret_cast<VIDEOINFOHEADER2*>(mt->pbFormat)->AvgTimePerFrame = duration;
    else
        return E_UNEXPECTED; // a block too short to hold the header
    return S_OK;
}

// An empty m_gridOrigin makes Transform() measure from m_firstStart, so slot m_startCount begins
// at the first frame's time.
void CFpsTransFilter::ResetLocked()
{
    CPtsCorrector::ResetLocked();
    m_outputFrameCounter = m_startCount;
    m_gridOrigin.reset();
    m_gridBase = m_startCount;
}

int CFpsTransFilter::GetOutputFrameCounter()
{
    // The base classes hold this lock while a sample is processed, so the counter is not read in
    // the middle of a Transform().
    CAutoLock lock(&m_csReceive);
    return m_outputFrameCounter;
}

// Sends one extra frame downstream, preferably as a copy in a buffer of its own. If there is no
// free buffer or the data does not fit, the sample itself is delivered. The times come from the
// sample, so Transform() must stamp it first.
void CFpsTransFilter::DeliverDuplicate(IMediaSample* sample)
{
    IMediaSample* copy = nullptr;
    IMemAllocator* allocator = m_pOutput ? m_pOutput->Allocator() : nullptr;
    // Waiting for a buffer could block forever, since the sample in hand may occupy the only one;
    // with AM_GBF_NOWAIT the call fails at once and the fallback is used.
    if (allocator && SUCCEEDED(allocator->GetBuffer(&copy, nullptr, nullptr, AM_GBF_NOWAIT)) && copy) {
        BYTE* from = nullptr;
        BYTE* to = nullptr;
        sample->GetPointer(&from);
        copy->GetPointer(&to);
        const LONG length = sample->GetActualDataLength();
        if (from && to && length >= 0 && length <= copy->GetSize()) {
            std::memcpy(to, from, static_cast<size_t>(length));
            copy->SetActualDataLength(length);
            REFERENCE_TIME start = 0, stop = 0;
            sample->GetTime(&start, &stop);
            copy->SetTime(&start, &stop);
            LONGLONG mediaStart = 0, mediaStop = 0;
            if (sample->GetMediaTime(&mediaStart, &mediaStop) == S_OK)
                copy->SetMediaTime(&mediaStart, &mediaStop);
            copy->SetSyncPoint(sample->IsSyncPoint() == S_OK);
            copy->SetPreroll(sample->IsPreroll() == S_OK);
            m_pOutput->Deliver(copy); // failures of duplicates are not reported
            copy->Release();
            return;
        }
        copy->Release();
    }
    sample->AddRef();
    m_pOutput->Deliver(sample);
    sample->Release();
}

// S_OK lets the base class deliver the sample, S_FALSE drops it without an error.
HRESULT CFpsTransFilter::Transform(IMediaSample* sample)
{
    if (!sample)
        return E_POINTER;
    REFERENCE_TIME start = 0, stop = 0;
    const int review = ReviewSample(sample, &start, &stop);
    if (review == kPassUnchanged) {
        g_log.PrintA(kFpsTransTraceLevel, kFpsTransLogCategory, "%s: *** pass through\n", Name());
        m_lastDeliveredStop = stop;
        ++m_outputFrameCounter;
        return S_OK;
    }
    if (review == kDrop) {
        g_log.PrintA(kFpsTransTraceLevel, kFpsTransLogCategory, "%s: *** dropped\n", Name());
        return S_FALSE;
    }

    const REFERENCE_TIME d = m_outputFrameDuration;
    if (d <= 0) {
        // No output grid to put the frame on.
        sample->SetTime(&start, &stop);
        g_log.PrintA(kFpsTransTraceLevel, kFpsTransLogCategory, "%s: *** pass %12" PRId64 " - %12" PRId64 "  Frame #%d\n", Name(), start,
                     stop, m_outputFrameCounter);
        ++m_outputFrameCounter;
        m_lastDeliveredStop = stop;
        return S_OK;
    }

    // A frame takes the slots from round(pos(start)) to round(pos(stop)) - 1, pos(t) the grid
    // position of time t: each slot shows the last frame that started before the slot's
    // middle. A frame all of whose slots are taken already is dropped; one that comes after
    // free slots (a stop cut short, a jump in raw DVD time) fills those too. A picture thus
    // starts within half an output frame of its own time; filling from the next free slot up
    // to the frame's start instead put each picture up to one output frame ahead of its sound.
    REFERENCE_TIME origin = m_gridOrigin.value_or(m_firstStart);
    // At 30 frames per second in and 25 out (d = 400000, counting from 0), stops of 333333,
    // 666666, 999999 and 1333332 give slots 1, 2, 2 and 3: the third frame finds no free slot and
    // is dropped. With d = 200000, a frame from 0 to 400000 ends at slot 2 and is sent twice.
    auto slotOf = [&](REFERENCE_TIME t) {
        return std::floor(static_cast<double>(SatSub(t, origin)) / static_cast<double>(d) + 0.5) +
               static_cast<double>(m_gridBase);
    };
    // A frame without a usable stop time claims one slot from its start.
    const double end = stop > start ? slotOf(stop) : slotOf(start) + 1;
    const double count = end - static_cast<double>(m_outputFrameCounter);
    if (count < 1) {
        g_log.PrintA(kFpsTransTraceLevel, kFpsTransLogCategory, "%s: *** drop %12" PRId64 " - %12" PRId64 "\n", Name(), start, stop);
        return S_FALSE;
    }
    // Converting a double beyond the range of int64_t is undefined, so huge counts are capped
    // first.
    int64_t n = count >= 9.0e18 ? INT64_MAX : static_cast<int64_t>(count);
    // Ten seconds at d = 400000 allow 250 slots; 251 restart the grid. The lower bound of 1 keeps
    // a frame duration above ten seconds from allowing none.
    const int64_t maxCopies = std::max<int64_t>(1, kMaxDuplicatedTime / d);
    if (n > maxCopies) {
        // A damaged source (or a raw DVD time line) jumped far ahead: restart the grid here
        // rather than fill the jump with duplicates.
        g_log.PrintA(kFpsTransInfoLevel, kFpsTransLogCategory,
                     "%s: Time stamp jump of %" PRId64 " frames at %12" PRId64 ": output grid restarts at Frame #%d\n",
                     Name(), n, start, m_outputFrameCounter);
        // Ties the next free slot to this frame's start: the numbering runs on without a gap while
        // the times jump.
        m_gridOrigin = start;
        m_gridBase = m_outputFrameCounter;
        origin = start;
        n = 1;
    }

    LONGLONG mediaStart = 0, mediaStop = 0;
    const bool hasMediaTime = sample->GetMediaTime(&mediaStart, &mediaStop) == S_OK;
    // Slot 5 with base 0, origin 0 and d = 400000 starts at 2000000. Just after a restart the
    // difference is 0, so the frame keeps its own start.
    REFERENCE_TIME outStart = SatAdd(SatMul(m_outputFrameCounter - m_gridBase, d), origin);
    for (int64_t copy = 1; copy <= n; ++copy) {
        REFERENCE_TIME outStop = SatAdd(outStart, d);
        const bool last = copy == n;
        g_log.PrintA(kFpsTransTraceLevel, kFpsTransLogCategory,
                     last ? "%s: *** pass %12" PRId64 " - %12" PRId64 "  Frame #%d\n"
                          : "%s: *** dup  %12" PRId64 " - %12" PRId64 "  Frame #%d\n",
                     Name(), outStart, outStop, m_outputFrameCounter);
        sample->SetTime(&outStart, &outStop);
        if (hasMediaTime) {
            // Media times become frame numbers, one per slot, but only for samples that came with
            // a media time.
            LONGLONG a = m_outputFrameCounter, b = static_cast<LONGLONG>(m_outputFrameCounter) + 1;
            sample->SetMediaTime(&a, &b);
        }
        // The counter stops at its maximum instead of overflowing.
        if (m_outputFrameCounter < INT32_MAX)
            ++m_outputFrameCounter;
        // The last copy is the sample itself, which the base class delivers after the return;
        // sending it here as well would show it twice.
        if (last) {
            m_lastDeliveredStop = outStop;
            break;
        }
        DeliverDuplicate(sample);
        outStart = outStop;
    }
    return S_OK;
}

} // namespace bnx
