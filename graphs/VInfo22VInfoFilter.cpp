/*
 * Copies video samples unchanged while presenting their VIDEOINFOHEADER2 type downstream as a
 * VIDEOINFOHEADER one. While the pins connect, GetMediaType converts the types the upstream pin
 * offers, CheckTransform holds an output type against the input type, and DecideBufferSize sizes
 * the output buffers. ReadInputType takes the picture aspect ratio for both SetMediaType and
 * Transform, so the owner hears of it at connection and again when a sample brings a new type. The
 * owner has to be set before the input connects to receive that first ratio.
 */
#include "graphs/VInfo22VInfoFilter.h"

#include "engine/dshow/GraphUtils.h"
#include "foundation/log/LogClient.h"

#include <cstring>

namespace bnx {

using namespace platform::dshow;

const CLSID CLSID_VInfo22VInfoFilter = MakeGuid("16359C41-7764-4256-B9E7-590B0CAD9C67");

namespace {

constexpr int kVInfo2LogCategory = 44;
constexpr int kVInfo2TraceLevel = 9;
constexpr int kVInfo2InfoLevel = 0;

// The constructor registers the class during static initialization. It reads
// CLSID_VInfo22VInfoFilter, which is defined earlier in this source and is therefore initialized
// first.
struct VInfo22VInfoFilterRegistration {
    VInfo22VInfoFilterRegistration()
    {
        platform::com::RegisterClass(CLSID_VInfo22VInfoFilter, "BNX VideoInfo2 To CBasicVideoInfo",
                                     &CVInfo22VInfoFilter::CreateInstance);
    }
};

const VInfo22VInfoFilterRegistration g_vinfo2Registration;

} // namespace

CVInfo22VInfoFilter::CVInfo22VInfoFilter(IUnknown* outer, HRESULT*)
    : CTransformFilter("BNX VideoInfo2 To CBasicVideoInfo", outer, CLSID_VInfo22VInfoFilter)
{
}

// phr is left untouched, as the constructor ignores it. The new object has no owner until SetOwner
// is called.
CUnknown* CVInfo22VInfoFilter::CreateInstance(IUnknown* outer, HRESULT* phr)
{
    return new CVInfo22VInfoFilter(outer, phr);
}

// Deliberately loose: either condition is enough, so a plain VIDEOINFOHEADER video type passes
// here and is turned down only in CheckTransform.
HRESULT CVInfo22VInfoFilter::CheckInputType(const CMediaType* mt)
{
    if (!mt)
        return E_POINTER;
    if (mt->majortype == MEDIATYPE_Video || mt->formattype == FORMAT_VideoInfo2)
        return S_OK;
    return VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CVInfo22VInfoFilter::CheckTransform(const CMediaType* in, const CMediaType* out)
{
    g_log.PrintA(kVInfo2TraceLevel, kVInfo2LogCategory, "CVInfo22VInfoFilter::CheckTransform() ... \n");
    if (!in || !out)
        return E_POINTER;
    if (CheckInputType(in) != S_OK) {
        g_log.PrintA(kVInfo2InfoLevel, kVInfo2LogCategory, "CheckTransform: input type invalid!\n");
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    // The output must have fixed-size samples, and the comparison below wants the same flag on the
    // input, so variable-size input cannot pass either.
    if (out->majortype != MEDIATYPE_Video || !out->bFixedSizeSamples) {
        g_log.PrintA(kVInfo2TraceLevel, kVInfo2LogCategory, "\t\t\t... rejected: unknown type or variable size.\n");
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    // Both blocks are read only when they are long enough for their headers.
    bool same = IsVideoInfo2Type(in) && out->subtype == in->subtype && out->formattype == FORMAT_VideoInfo &&
                out->pbFormat && out->cbFormat >= sizeof(VIDEOINFOHEADER) &&
                out->bFixedSizeSamples == in->bFixedSizeSamples &&
                out->bTemporalCompression == in->bTemporalCompression && out->lSampleSize == in->lSampleSize;
    if (same) {
        const auto* v2 = reinterpret_cast<const VIDEOINFOHEADER2*>(in->pbFormat);
        const auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(out->pbFormat);
        // The bitmap headers are compared byte by byte, so a biSizeImage of 0 on one side and the
        // computed size on the other counts as a mismatch. Frame interval and bit rate are not
        // compared.
        same = std::memcmp(&v->bmiHeader, &v2->bmiHeader, sizeof(BITMAPINFOHEADER)) == 0 &&
               v->rcSource == v2->rcSource && v->rcTarget == v2->rcTarget;
    }
    if (!same) {
        g_log.PrintA(kVInfo2TraceLevel, kVInfo2LogCategory, "\t\t\t... rejected: media type mismatched.\n");
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    g_log.PrintA(kVInfo2TraceLevel, kVInfo2LogCategory, "\t\t\t... acceptable\n");
    return S_OK;
}

HRESULT CVInfo22VInfoFilter::GetMediaType(int position, CMediaType* mt)
{
    if (!mt)
        return E_POINTER;
    g_log.PrintA(kVInfo2TraceLevel, kVInfo2LogCategory, "Getting No. %d, type\n", position);
    if (position < 0)
        return E_INVALIDARG;
    // The output types are derived from the upstream pin's list, so nothing can be offered before
    // the input is connected.
    IPin* upstream = m_pInput ? m_pInput->GetConnected() : nullptr;
    if (!upstream)
        return VFW_E_NOT_CONNECTED;
    AM_MEDIA_TYPE* next = nullptr;
    HRESULT hr = GetOfferedMediaType(upstream, position, &next);
    // Anything but S_OK is handed on, which is also how the end of the upstream list reaches the
    // caller.
    if (hr != S_OK)
        return hr;
    hr = VIH2ToVIHMediaType(next, mt);
    // The upstream type is freed whether or not the conversion succeeded.
    DeleteMediaType(next);
    return hr;
}

HRESULT CVInfo22VInfoFilter::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request)
{
    if (!allocator || !request || !m_pOutput)
        return E_POINTER;
    const CMediaType& mt = m_pOutput->CurrentMediaType();
    LONG size = static_cast<LONG>(mt.lSampleSize);
    if (mt.formattype == FORMAT_VideoInfo && mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
        const auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
        // The header's own image size wins; 0 means it must be computed. A 1280x720 picture of 24
        // bits with biSizeImage 0 needs 1280 * 3 * 720 = 2764800 bytes.
        size = static_cast<LONG>(v->bmiHeader.biSizeImage ? v->bmiHeader.biSizeImage : GetBitmapSize(&v->bmiHeader));
    }
    if (size <= 0)
        return E_FAIL;
    // Starts from the caller's request so that its alignment and prefix survive; only count and
    // size are replaced, and the request itself stays unmodified.
    ALLOCATOR_PROPERTIES want = *request, actual;
    want.cBuffers = 3;
    want.cbBuffer = size;
    HRESULT hr = allocator->SetProperties(&want, &actual);
    if (FAILED(hr))
        return hr;
    return actual.cbBuffer < size ? E_FAIL : S_OK;
}

void CVInfo22VInfoFilter::ReadInputType(const AM_MEDIA_TYPE* mt)
{
    g_log.PrintA(kVInfo2InfoLevel, kVInfo2LogCategory, "Input type set for CVInfo22VInfoFilter ... \n");
    double ratio = 1.0;
    if (IsVideoInfo2Type(mt)) {
        const auto* v2 = reinterpret_cast<const VIDEOINFOHEADER2*>(mt->pbFormat);
        // Both parts must be nonzero, which also rules out a division by zero. 16 and 9 give about
        // 1.778; 0 and 9 leave the ratio at 1.0.
        if (v2->dwPictAspectRatioX != 0 && v2->dwPictAspectRatioY != 0)
            ratio = static_cast<double>(v2->dwPictAspectRatioX) / static_cast<double>(v2->dwPictAspectRatioY);
    }
    m_dSrcAspectRatio = ratio;
    if (m_pOwner)
        m_pOwner->SetSourceAspectRatio(ratio);
}

HRESULT CVInfo22VInfoFilter::SetMediaType(PIN_DIRECTION direction, const CMediaType* mt)
{
    if (direction == PINDIR_INPUT && mt)
        ReadInputType(mt);
    return CTransformFilter::SetMediaType(direction, mt);
}

HRESULT CVInfo22VInfoFilter::Transform(IMediaSample* in, IMediaSample* out)
{
    if (!in || !out)
        return E_POINTER;
    AM_MEDIA_TYPE* mt = nullptr;
    // A type attached to the sample only refreshes the aspect ratio; the frame is still copied as
    // it is.
    if (in->GetMediaType(&mt) == S_OK && mt) {
        g_log.PrintA(kVInfo2InfoLevel, kVInfo2LogCategory, "Dynamic type change requested from upstream filter: \n");
        ReadInputType(mt);
        DeleteMediaType(mt);
        mt = nullptr;
    }
    // The downstream request is logged and its type freed; it does not alter the copy.
    if (out->GetMediaType(&mt) == S_OK && mt) {
        g_log.PrintA(kVInfo2InfoLevel, kVInfo2LogCategory, "Dynamic type change requested from downstream filter: \n");
        DeleteMediaType(mt);
    }

    ComPtr<IMediaSample2> out2;
    if (SUCCEEDED(out->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&out2))) && out2) {
        AM_SAMPLE2_PROPERTIES props = *m_pInput->SampleProps();
        // Limits the copied properties to the fields up to and including dwStreamId, 36 bytes. The
        // media type and buffer pointers that follow belong to the input sample and must not
        // replace those of the output.
        props.cbData = offsetof(AM_SAMPLE2_PROPERTIES, dwStreamId) + sizeof(DWORD);
        const HRESULT hr = out2->SetProperties(props.cbData, reinterpret_cast<const BYTE*>(&props));
        if (FAILED(hr))
            return hr;
    } else {
        REFERENCE_TIME start = 0, stop = 0;
        const HRESULT timeResult = in->GetTime(&start, &stop);
        if (timeResult == S_OK)
            out->SetTime(&start, &stop);
        else if (timeResult == VFW_S_NO_STOP_TIME)
            out->SetTime(&start, nullptr);
        if (in->IsSyncPoint() == S_OK)
            out->SetSyncPoint(1);
        if (in->IsDiscontinuity() == S_OK || m_bSampleSkipped)
            out->SetDiscontinuity(1);
        if (in->IsPreroll() == S_OK)
            out->SetPreroll(1);
    }

    // The media time is no part of the sample properties, so it is carried over separately on both
    // paths.
    LONGLONG mediaStart = 0, mediaStop = 0;
    if (in->GetMediaTime(&mediaStart, &mediaStop) == S_OK)
        out->SetMediaTime(&mediaStart, &mediaStop);
    const LONG length = in->GetActualDataLength();
    BYTE* from = nullptr;
    BYTE* to = nullptr;
    in->GetPointer(&from);
    out->GetPointer(&to);
    // An empty sample passes even with null pointers, because nothing is copied then.
    if (length < 0 || length > out->GetSize() || (length > 0 && (!from || !to)))
        return E_UNEXPECTED; // never more than the output buffer holds
    HRESULT hr = out->SetActualDataLength(length);
    if (FAILED(hr))
        return hr;
    if (length > 0)
        std::memcpy(to, from, static_cast<size_t>(length));
    return S_OK;
}

} // namespace bnx
