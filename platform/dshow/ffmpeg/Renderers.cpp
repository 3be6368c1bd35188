// "Null Renderer" (any type, counts and drops), "Video Renderer" (RGB32, YUY2 and IYUV frames to
// a frame sink; none by default) and "Smart Tee" (the same samples on "Capture", copies without
// times on "Preview", dropped when the preview is busy).
#include "platform/dshow/Renderer.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/Filters.h"

#include <atomic>
#include <cstring>

namespace platform::dshow::ffmpeg {

namespace {

// Counting shared by the renderers.
class RenderCounter {
public:
    void Add(IMediaSample* sample)
    {
        ++m_samples;
        m_bytes += sample->GetActualDataLength();
    }
    void Reset()
    {
        m_samples = 0;
        m_bytes = 0;
    }
    HRESULT Get(LONGLONG* samples, LONGLONG* bytes) const
    {
        if (samples)
            *samples = m_samples;
        if (bytes)
            *bytes = m_bytes;
        return S_OK;
    }

private:
    std::atomic<LONGLONG> m_samples{0};
    std::atomic<LONGLONG> m_bytes{0};
};

class CNullRenderer final : public CBaseRenderer, public IRendererCounts {
public:
    explicit CNullRenderer(IUnknown* outer, HRESULT* phr) : CBaseRenderer(CLSID_NullRenderer, "Null Renderer", outer, phr) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IRendererCounts)
            return GetInterface(static_cast<IRendererCounts*>(this), ppv);
        return CBaseRenderer::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT CheckMediaType(const CMediaType* mt) override { return mt ? S_OK : E_POINTER; }
    HRESULT DoRenderSample(IMediaSample* sample) override
    {
        m_counter.Add(sample);
        return S_OK;
    }
    HRESULT OnStartStreaming() override
    {
        m_counter.Reset();
        return S_OK;
    }
    HRESULT GetCounts(LONGLONG* samples, LONGLONG* bytes) override { return m_counter.Get(samples, bytes); }

private:
    RenderCounter m_counter;
};

class CVideoRenderer final : public CBaseRenderer,
                             public IRendererCounts,
                             public IVideoSinkControl,
                             public IQualProp,
                             public IBasicVideo {
public:
    explicit CVideoRenderer(IUnknown* outer, HRESULT* phr) : CBaseRenderer(CLSID_VideoRenderer, "Video Renderer", outer, phr) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IRendererCounts)
            return GetInterface(static_cast<IRendererCounts*>(this), ppv);
        if (riid == IID_IVideoSinkControl)
            return GetInterface(static_cast<IVideoSinkControl*>(this), ppv);
        if (riid == IID_IQualProp)
            return GetInterface(static_cast<IQualProp*>(this), ppv);
        if (riid == IID_IBasicVideo)
            return GetInterface(static_cast<IBasicVideo*>(this), ppv);
        return CBaseRenderer::NonDelegatingQueryInterface(riid, ppv);
    }

    HRESULT CheckMediaType(const CMediaType* mt) override
    {
        if (!mt || mt->majortype != MEDIATYPE_Video)
            return S_FALSE;
        if (mt->subtype != MEDIASUBTYPE_RGB32 && mt->subtype != MEDIASUBTYPE_YUY2 && mt->subtype != MEDIASUBTYPE_IYUV)
            return S_FALSE;
        const BITMAPINFOHEADER* bmi = Bitmap(*mt);
        return bmi && bmi->biWidth > 0 && bmi->biHeight != 0 ? S_OK : S_FALSE;
    }

    HRESULT SetMediaType(const CMediaType* mt) override
    {
        const BITMAPINFOHEADER* bmi = Bitmap(*mt);
        if (!bmi)
            return VFW_E_TYPE_NOT_ACCEPTED;
        CAutoLock lock(&m_formatLock);
        m_format = VideoFrame{};
        m_format.subtype = mt->subtype;
        m_format.width = bmi->biWidth;
        m_format.height = std::abs(bmi->biHeight);
        m_format.bottomUp = mt->subtype == MEDIASUBTYPE_RGB32 && bmi->biHeight > 0;
        if (mt->formattype == FORMAT_VideoInfo2) {
            const auto* vih2 = reinterpret_cast<const VIDEOINFOHEADER2*>(mt->pbFormat);
            m_format.aspectX = vih2->dwPictAspectRatioX;
            m_format.aspectY = vih2->dwPictAspectRatioY;
        }
        return S_OK;
    }

    HRESULT DoRenderSample(IMediaSample* sample) override
    {
        m_counter.Add(sample);
        IVideoFrameSink* sink = m_sink.load();
        if (!sink)
            return S_OK;
        VideoFrame frame;
        {
            CAutoLock lock(&m_formatLock);
            frame = m_format;
        }
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        frame.data = data;
        frame.size = sample->GetActualDataLength();
        REFERENCE_TIME start = 0, stop = 0;
        if (SUCCEEDED(sample->GetTime(&start, &stop))) {
            frame.start = start;
            frame.stop = stop;
        }
        sink->OnFrame(frame);
        return S_OK;
    }

    HRESULT OnStartStreaming() override
    {
        m_counter.Reset();
        return S_OK;
    }

    HRESULT GetCounts(LONGLONG* samples, LONGLONG* bytes) override { return m_counter.Get(samples, bytes); }

    HRESULT SetFrameSink(IVideoFrameSink* sink) override
    {
        if (!IsStopped())
            return VFW_E_NOT_STOPPED;
        m_sink = sink;
        return S_OK;
    }

    // IQualProp: nothing is dropped here.
    HRESULT get_FramesDroppedInRenderer(int* frames) override { return Put(frames, 0); }
    HRESULT get_FramesDrawn(int* frames) override
    {
        LONGLONG n = 0;
        m_counter.Get(&n, nullptr);
        return Put(frames, static_cast<int>(n));
    }
    HRESULT get_AvgFrameRate(int* rateTimes100) override { return Put(rateTimes100, 0); }
    HRESULT get_Jitter(int* jitter) override { return Put(jitter, 0); }
    HRESULT get_AvgSyncOffset(int* offset) override { return Put(offset, 0); }
    HRESULT get_DevSyncOffset(int* deviation) override { return Put(deviation, 0); }

    HRESULT GetVideoSize(LONG* width, LONG* height) override
    {
        if (!width || !height)
            return E_POINTER;
        if (!m_pInputPin->IsConnected())
            return VFW_E_NOT_CONNECTED;
        CAutoLock lock(&m_formatLock);
        *width = m_format.width;
        *height = m_format.height;
        return S_OK;
    }

private:
    static const BITMAPINFOHEADER* Bitmap(const AM_MEDIA_TYPE& mt)
    {
        if (mt.formattype == FORMAT_VideoInfo && mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER))
            return &reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
        if (mt.formattype == FORMAT_VideoInfo2 && mt.pbFormat && mt.cbFormat >= sizeof(VIDEOINFOHEADER2))
            return &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader;
        return nullptr;
    }
    static HRESULT Put(int* out, int value)
    {
        if (!out)
            return E_POINTER;
        *out = value;
        return S_OK;
    }

    RenderCounter m_counter;
    std::atomic<IVideoFrameSink*> m_sink{nullptr};
    CCritSec m_formatLock;
    VideoFrame m_format;
};

// ---------------------------------------------------------------------------------------
// Smart Tee

class CSmartTee;

class CTeeInputPin final : public CBaseInputPin {
public:
    CTeeInputPin(CSmartTee* tee, CCritSec* lock, HRESULT* phr);
    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT Receive(IMediaSample* sample) override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
    HRESULT BreakConnect() override;

private:
    CSmartTee* m_tee;
};

class CTeeOutputPin final : public CBaseOutputPin {
public:
    CTeeOutputPin(CSmartTee* tee, CCritSec* lock, HRESULT* phr, const char* name, bool preview);
    HRESULT CheckConnect(IPin* pin) override;
    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT GetMediaType(int position, CMediaType* mt) override;
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
    bool IsPreview() const { return m_preview; }

private:
    CSmartTee* m_tee;
    bool m_preview;
};

class CSmartTee final : public CBaseFilter {
public:
    explicit CSmartTee(IUnknown* outer) : CBaseFilter("Smart Tee", outer, &m_lock, CLSID_SmartTee)
    {
        HRESULT hr = S_OK;
        m_input = new CTeeInputPin(this, &m_lock, &hr);
        m_capture = new CTeeOutputPin(this, &m_lock, &hr, "Capture", false);
        m_preview = new CTeeOutputPin(this, &m_lock, &hr, "Preview", true);
    }
    ~CSmartTee() override
    {
        delete m_input;
        delete m_capture;
        delete m_preview;
    }
    int GetPinCount() override { return 3; }
    CBasePin* GetPin(int n) override
    {
        switch (n) {
        case 0:
            return m_input;
        case 1:
            return m_capture;
        case 2:
            return m_preview;
        default:
            return nullptr;
        }
    }
    CTeeInputPin* Input() const { return m_input; }
    CTeeOutputPin* Capture() const { return m_capture; }
    CTeeOutputPin* Preview() const { return m_preview; }

private:
    CCritSec m_lock;
    CTeeInputPin* m_input;
    CTeeOutputPin* m_capture;
    CTeeOutputPin* m_preview;
};

CTeeInputPin::CTeeInputPin(CSmartTee* tee, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("smart tee input", tee, lock, phr, "Input"), m_tee(tee)
{
}

HRESULT CTeeInputPin::CheckMediaType(const CMediaType* mt)
{
    return mt && mt->majortype != GUID_NULL ? S_OK : S_FALSE;
}

HRESULT CTeeInputPin::Receive(IMediaSample* sample)
{
    HRESULT hr = CBaseInputPin::Receive(sample);
    if (hr != S_OK)
        return hr;
    CTeeOutputPin* preview = m_tee->Preview();
    if (preview->IsConnected()) {
        // A copy without times: the preview shows at once and never holds up the capture.
        IMediaSample* copy = nullptr;
        if (SUCCEEDED(preview->GetDeliveryBuffer(&copy, nullptr, nullptr, AM_GBF_NOWAIT))) {
            BYTE *from = nullptr, *to = nullptr;
            sample->GetPointer(&from);
            copy->GetPointer(&to);
            const LONG n = std::min(sample->GetActualDataLength(), copy->GetSize());
            if (n > 0)
                std::memcpy(to, from, static_cast<size_t>(n));
            copy->SetActualDataLength(std::max<LONG>(n, 0));
            copy->SetTime(nullptr, nullptr);
            copy->SetSyncPoint(sample->IsSyncPoint() == S_OK ? 1 : 0);
            preview->Deliver(copy);
            copy->Release();
        }
    }
    CTeeOutputPin* capture = m_tee->Capture();
    return capture->IsConnected() ? capture->Deliver(sample) : S_OK;
}

HRESULT CTeeInputPin::EndOfStream()
{
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    for (CTeeOutputPin* out : {m_tee->Capture(), m_tee->Preview()})
        if (out->IsConnected())
            out->DeliverEndOfStream();
    return S_OK;
}

HRESULT CTeeInputPin::BeginFlush()
{
    CBaseInputPin::BeginFlush();
    for (CTeeOutputPin* out : {m_tee->Capture(), m_tee->Preview()})
        if (out->IsConnected())
            out->DeliverBeginFlush();
    return S_OK;
}

HRESULT CTeeInputPin::EndFlush()
{
    for (CTeeOutputPin* out : {m_tee->Capture(), m_tee->Preview()})
        if (out->IsConnected())
            out->DeliverEndFlush();
    return CBaseInputPin::EndFlush();
}

HRESULT CTeeInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate)
{
    CBasePin::NewSegment(start, stop, rate);
    for (CTeeOutputPin* out : {m_tee->Capture(), m_tee->Preview()})
        if (out->IsConnected())
            out->DeliverNewSegment(start, stop, rate);
    return S_OK;
}

HRESULT CTeeInputPin::BreakConnect()
{
    // Outputs follow the input's type; they go when it goes.
    for (CTeeOutputPin* out : {m_tee->Capture(), m_tee->Preview()}) {
        if (IPin* peer = out->GetConnected()) {
            peer->AddRef();
            out->DisconnectInternal();
            peer->Disconnect();
            peer->Release();
        }
    }
    return CBaseInputPin::BreakConnect();
}

CTeeOutputPin::CTeeOutputPin(CSmartTee* tee, CCritSec* lock, HRESULT* phr, const char* name, bool preview)
    : CBaseOutputPin("smart tee output", tee, lock, phr, name), m_tee(tee), m_preview(preview)
{
}

HRESULT CTeeOutputPin::CheckConnect(IPin* pin)
{
    if (!m_tee->Input()->IsConnected())
        return VFW_E_NOT_CONNECTED;
    return CBaseOutputPin::CheckConnect(pin);
}

HRESULT CTeeOutputPin::CheckMediaType(const CMediaType* mt)
{
    if (!mt || !m_tee->Input()->IsConnected())
        return S_FALSE;
    return *mt == m_tee->Input()->CurrentMediaType() ? S_OK : S_FALSE;
}

HRESULT CTeeOutputPin::GetMediaType(int position, CMediaType* mt)
{
    if (position < 0)
        return E_INVALIDARG;
    if (position > 0 || !m_tee->Input()->IsConnected())
        return VFW_S_NO_MORE_ITEMS;
    *mt = m_tee->Input()->CurrentMediaType();
    return S_OK;
}

HRESULT CTeeOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request)
{
    // The buffers of the pin upstream decide how large a sample can be.
    ALLOCATOR_PROPERTIES upstream;
    LONG size = 1 << 20;
    if (IMemAllocator* in = m_tee->Input()->PeekAllocator())
        if (SUCCEEDED(in->GetProperties(&upstream)) && upstream.cbBuffer > 0)
            size = upstream.cbBuffer;
    const ULONG typeSize = m_tee->Input()->CurrentMediaType().GetSampleSize();
    if (typeSize > 0)
        size = std::max<LONG>(size, static_cast<LONG>(typeSize));
    ALLOCATOR_PROPERTIES want = *request, actual;
    want.cBuffers = std::max<LONG>(want.cBuffers, m_preview ? 2 : 1);
    want.cbBuffer = std::max(want.cbBuffer, size);
    if (want.cbAlign <= 0)
        want.cbAlign = 1;
    return allocator->SetProperties(&want, &actual);
}

} // namespace

CUnknown* CreateNullRenderer(IUnknown* outer, HRESULT* phr)
{
    HRESULT hr = S_OK;
    auto* filter = new CNullRenderer(outer, &hr);
    if (phr)
        *phr = hr;
    return filter;
}

CUnknown* CreateVideoRenderer(IUnknown* outer, HRESULT* phr)
{
    HRESULT hr = S_OK;
    auto* filter = new CVideoRenderer(outer, &hr);
    if (phr)
        *phr = hr;
    return filter;
}

CUnknown* CreateSmartTee(IUnknown* outer, HRESULT* phr)
{
    if (phr)
        *phr = S_OK;
    return new CSmartTee(outer);
}

} // namespace platform::dshow::ffmpeg
