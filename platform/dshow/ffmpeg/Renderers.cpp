// "Null Renderer" (any type, counts and drops), "Video Renderer" (RGB32, YUY2 and IYUV frames to
// a frame sink; none by default), the video mixing renderers 7 and 9 (windowless frame sinks
// that also take YV12, show the held picture while paused and repaint the last one; see
// platform/dshow/Vmr.h) and "Smart Tee" (the same samples on "Capture", copies without
// times on "Preview", dropped when the preview is busy).
#include "platform/dshow/Allocator.h"
#include "platform/dshow/Renderer.h"
#include "platform/dshow/Vmr.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/Filters.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

namespace platform::dshow::ffmpeg {

namespace {

// Counting shared by the renderers.
class RenderCounter {
public:
    // Runs on the streaming thread while Get may run on another, hence the atomics. The two values
    // are updated one after the other, so a reader can briefly see the new sample count with the
    // old byte count.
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
    // Either pointer may be null; get_FramesDrawn asks for the samples alone.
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

// Ends a stream without showing it. The counts go back to zero when streaming starts, not when it
// stops, so they can still be read after a run.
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
    // No type is refused, because the bytes are never read; only their length is counted.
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

// What the video renderers share: the pictures they accept, the frame sink, the counters and
// the quality and size faces.
class CFrameRenderer : public CBaseRenderer,
                       public IRendererCounts,
                       public IVideoSinkControl,
                       public IQualProp,
                       public IBasicVideo {
public:
    CFrameRenderer(REFCLSID clsid, const char* name, bool acceptYV12, IUnknown* outer, HRESULT* phr)
        : CBaseRenderer(clsid, name, outer, phr), m_acceptYV12(acceptYV12)
    {
    }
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

    // A type that does not fit gets S_FALSE, not an error. A negative height passes, since that is
    // how a BITMAPINFOHEADER marks a top-down picture; a height of zero or a width of zero or less
    // does not.
    HRESULT CheckMediaType(const CMediaType* mt) override
    {
        if (!mt || mt->majortype != MEDIATYPE_Video)
            return S_FALSE;
        const bool planar = mt->subtype == MEDIASUBTYPE_IYUV || (m_acceptYV12 && mt->subtype == MEDIASUBTYPE_YV12);
        if (!planar && mt->subtype != MEDIASUBTYPE_RGB32 && mt->subtype != MEDIASUBTYPE_YUY2)
            return S_FALSE;
        const BITMAPINFOHEADER* bmi = Bitmap(*mt);
        return bmi && bmi->biWidth > 0 && bmi->biHeight != 0 ? S_OK : S_FALSE;
    }

    // Prepares the VideoFrame that Present copies for each picture. It starts from a fresh
    // VideoFrame, so the aspect ratio of an earlier VIDEOINFOHEADER2 type does not survive a
    // change to a plain VIDEOINFOHEADER.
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
        // Only RGB uses the sign of the height for the row order. RGB32 with biHeight 480 gives
        // height 480 and bottomUp true, with -480 height 480 and bottomUp false; YUY2 with 480
        // gives bottomUp false.
        m_format.bottomUp = mt->subtype == MEDIASUBTYPE_RGB32 && bmi->biHeight > 0;
        if (mt->formattype == FORMAT_VideoInfo2) {
            const auto* vih2 = reinterpret_cast<const VIDEOINFOHEADER2*>(mt->pbFormat);
            m_format.aspectX = vih2->dwPictAspectRatioX;
            m_format.aspectY = vih2->dwPictAspectRatioY;
        }
        return S_OK;
    }

    // Counting comes before presenting, so samples rendered while no sink is set are included.
    // Present itself does not count, which keeps repaints and the picture shown while paused out
    // of the numbers.
    HRESULT DoRenderSample(IMediaSample* sample) override
    {
        m_counter.Add(sample);
        Present(sample);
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
        // The present lock makes the change safe in any state: once this returns, the old
        // sink is called no more.
        CAutoLock lock(&m_presentLock);
        // Only the pointer is stored, so the sink has to stay alive until it is replaced or set to
        // null here. The kept picture goes as well: the new sink gets its first picture from a
        // sample, not from a repaint.
        m_sink = sink;
        m_last.clear();
        m_hasLast = false;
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
        // Disconnecting does not clear m_format, so without this check the size of the last
        // connection would be reported.
        if (!m_pInputPin->IsConnected())
            return VFW_E_NOT_CONNECTED;
        CAutoLock lock(&m_formatLock);
        *width = m_format.width;
        *height = m_format.height;
        return S_OK;
    }

protected:
    // Hands a picture to the sink. A renderer that repaints keeps a copy, so that the picture
    // can be shown again after the sample went back to its allocator; the copy is made only
    // while a sink listens.
    void Present(IMediaSample* sample)
    {
        // Held until OnFrame returns, which also keeps m_last from being overwritten while the
        // sink reads it. A slow sink therefore holds up repaints and sink changes. m_formatLock is
        // taken inside this lock; code that nested them the other way round could deadlock.
        CAutoLock lock(&m_presentLock);
        IVideoFrameSink* sink = m_sink;
        if (!sink)
            return;
        VideoFrame frame;
        {
            CAutoLock format(&m_formatLock);
            frame = m_format;
        }
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        frame.data = data;
        frame.size = sample->GetActualDataLength();
        REFERENCE_TIME start = 0, stop = 0;
        // For a sample without times GetTime fails, and the frame keeps the start and stop that a
        // fresh VideoFrame has.
        if (SUCCEEDED(sample->GetTime(&start, &stop))) {
            frame.start = start;
            frame.stop = stop;
        }
        // Sample times count from the start of the segment, so the sink needs this value to find
        // the place in the stream: at normal speed, a start of 2 s in a segment that began at 60 s
        // is second 62.
        frame.segmentStart = m_pInputPin->CurrentStartTime();
        if (m_keepLast && data && frame.size > 0) {
            // The vector may move to new memory when a picture is larger than the last, so both
            // data pointers are set after the assign. The sink reads the copy, not the sample's
            // memory.
            m_last.assign(data, data + frame.size);
            m_lastFrame = frame;
            m_lastFrame.data = m_last.data();
            m_hasLast = true;
            frame.data = m_last.data();
        }
        sink->OnFrame(frame);
    }

    // Hands the kept picture to the sink again; false when there is none.
    bool PresentAgain()
    {
        // Sends the kept frame with its old times, so a sink can see the same start more than
        // once. Without m_keepLast no picture is ever kept and the answer is false.
        CAutoLock lock(&m_presentLock);
        if (!m_sink || !m_hasLast)
            return false;
        m_sink->OnFrame(m_lastFrame);
        return true;
    }

    // Returns a copy, which stays consistent when SetMediaType replaces the format right
    // afterwards.
    VideoFrame CurrentFormat()
    {
        CAutoLock lock(&m_formatLock);
        return m_format;
    }

    // The bitmap header lies at a different offset in the two format blocks. The length is checked
    // against the whole structure before the cast, so a short block gives null, as does another
    // format type; CheckMediaType and SetMediaType then refuse the type.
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

    bool m_keepLast = false;

private:
    const bool m_acceptYV12;
    RenderCounter m_counter;
    CCritSec m_formatLock;
    VideoFrame m_format;
    // The sink and the kept picture: taken by the streaming thread while it presents and by
    // the owner's thread while it repaints or changes the sink.
    CCritSec m_presentLock;
    IVideoFrameSink* m_sink = nullptr;
    std::vector<BYTE> m_last;
    VideoFrame m_lastFrame;
    bool m_hasLast = false;
};

// YV12 is refused and m_keepLast stays false, so pictures go to the sink straight from the
// sample's memory, without a copy.
class CVideoRenderer final : public CFrameRenderer {
public:
    explicit CVideoRenderer(IUnknown* outer, HRESULT* phr)
        : CFrameRenderer(CLSID_VideoRenderer, "Video Renderer", false, outer, phr)
    {
    }
};

// The video mixing renderers (7 and 9): windowless frame sinks. Both families share this
// state; each class answers its own family's interfaces only.
class CMixingRenderer : public CFrameRenderer {
public:
    CMixingRenderer(REFCLSID clsid, const char* name, IUnknown* outer, HRESULT* phr)
        : CFrameRenderer(clsid, name, true, outer, phr)
    {
        // RepaintVideo and DisplayModeChanged depend on this: they can only show what Present has
        // kept.
        m_keepLast = true;
    }

    // A paused renderer shows the picture it holds, as a seek while paused expects.
    void OnReceiveFirstSample(IMediaSample* sample) override { Present(sample); }

    HRESULT BreakConnect() override
    {
        CAutoLock lock(&m_controlLock);
        // The source rectangle was checked against the old picture size and could lie outside the
        // next one. The destination, the clipping window and the windowless mode outlast the
        // connection.
        m_source = RECT{};
        m_sourceSet = false;
        return CFrameRenderer::BreakConnect();
    }

    // ---- rendering mode ----
    HRESULT DoSetRenderingMode(DWORD mode)
    {
        // An unknown value gives E_INVALIDARG, and a known mode other than windowless E_NOTIMPL.
        // Windowless is accepted once, before the input pin is connected; asking for it again
        // gives VFW_E_WRONG_STATE, and there is no way back.
        if (mode != VMRMode_Windowed && mode != VMRMode_Windowless && mode != VMRMode_Renderless)
            return E_INVALIDARG;
        if (mode != VMRMode_Windowless)
            return E_NOTIMPL;
        CAutoLock lock(&m_controlLock);
        if (m_windowless || m_pInputPin->IsConnected())
            return VFW_E_WRONG_STATE;
        m_windowless = true;
        return S_OK;
    }
    HRESULT DoGetRenderingMode(DWORD* mode)
    {
        if (!mode)
            return E_POINTER;
        CAutoLock lock(&m_controlLock);
        *mode = m_windowless ? VMRMode_Windowless : VMRMode_Windowed;
        return S_OK;
    }
    bool IsWindowless()
    {
        CAutoLock lock(&m_controlLock);
        return m_windowless;
    }

    // ---- windowless control ----
    HRESULT DoGetNativeVideoSize(LONG* width, LONG* height, LONG* arWidth, LONG* arHeight)
    {
        if (!m_pInputPin->IsConnected())
            return VFW_E_NOT_CONNECTED;
        // One copy serves all four values, so they belong to the same format. The picture size
        // stands in for the aspect ratio unless both parts are given: 720x576 with 16:9 reports 16
        // and 9, with 16:0 it reports 720 and 576.
        const VideoFrame f = CurrentFormat();
        if (width)
            *width = f.width;
        if (height)
            *height = f.height;
        if (arWidth)
            *arWidth = f.aspectX && f.aspectY ? static_cast<LONG>(f.aspectX) : f.width;
        if (arHeight)
            *arHeight = f.aspectX && f.aspectY ? static_cast<LONG>(f.aspectY) : f.height;
        return S_OK;
    }
    HRESULT DoGetMaxIdealVideoSize(LONG* width, LONG* height)
    {
        if (!width || !height)
            return E_POINTER;
        const RECT r = platform::win::GetMonitorInfo().rcMonitor;
        *width = r.right - r.left;
        *height = r.bottom - r.top;
        return S_OK;
    }
    // A null rectangle leaves the stored one as it is. Both are checked before either is stored,
    // so a refused call changes nothing. The source must have an area and lie within the picture:
    // for 720x576, {0,0,720,576} is accepted, while {0,0,721,576} and {10,0,10,576} are not. The
    // destination may be empty but not inverted.
    HRESULT DoSetVideoPosition(const RECT* source, const RECT* destination)
    {
        if (!source && !destination)
            return E_POINTER;
        if (destination && (destination->right < destination->left || destination->bottom < destination->top))
            return E_INVALIDARG;
        if (source) {
            const VideoFrame f = CurrentFormat();
            if (source->left < 0 || source->top < 0 || source->right <= source->left ||
                source->bottom <= source->top || source->right > f.width || source->bottom > f.height)
                return E_INVALIDARG;
        }
        CAutoLock lock(&m_controlLock);
        if (source) {
            m_source = *source;
            m_sourceSet = true;
        }
        if (destination)
            m_destination = *destination;
        return S_OK;
    }
    HRESULT DoGetVideoPosition(RECT* source, RECT* destination)
    {
        if (!source && !destination)
            return E_POINTER;
        const bool connected = m_pInputPin->IsConnected();
        // Read before m_controlLock is taken, so that this call never holds the format lock and
        // the control lock together.
        const VideoFrame f = CurrentFormat();
        CAutoLock lock(&m_controlLock);
        // With no source set, a connected renderer reports the whole picture, for example {0, 0,
        // 720, 576}, and an unconnected one an empty rectangle.
        if (source)
            *source = m_sourceSet ? m_source : connected ? RECT{0, 0, f.width, f.height} : RECT{};
        if (destination)
            *destination = m_destination;
        return S_OK;
    }
    HRESULT DoGetAspectRatioMode(DWORD* mode)
    {
        if (!mode)
            return E_POINTER;
        CAutoLock lock(&m_controlLock);
        *mode = m_aspectMode;
        return S_OK;
    }
    HRESULT DoSetAspectRatioMode(DWORD mode)
    {
        if (mode != VMR_ARMODE_NONE && mode != VMR_ARMODE_LETTER_BOX)
            return E_INVALIDARG;
        CAutoLock lock(&m_controlLock);
        m_aspectMode = mode;
        return S_OK;
    }
    HRESULT DoSetVideoClippingWindow(HWND window)
    {
        if (!window)
            return E_INVALIDARG;
        CAutoLock lock(&m_controlLock);
        m_clippingWindow = window;
        return S_OK;
    }
    HRESULT DoRepaintVideo(HWND window, HDC dc)
    {
        if (!window || !dc)
            return E_POINTER;
        {
            // The inner scope releases the lock before PresentAgain calls the sink, so a sink that
            // takes time does not block the other control calls.
            CAutoLock lock(&m_controlLock);
            if (!m_clippingWindow)
                return VFW_E_WRONG_STATE;
        }
        ++m_repaints;
        // With a kept picture the sink does the drawing and dc is not touched. Black is painted on
        // dc only when no sink is set or no picture has been kept yet.
        if (!PresentAgain()) {
            CAutoLock lock(&m_controlLock);
            dc->FillSolidRect(m_destination, platform::win::RGB(0, 0, 0));
        }
        return S_OK;
    }
    HRESULT DoDisplayModeChanged()
    {
        // Counted and answered with S_OK even when there is no picture to show again.
        ++m_displayChanges;
        PresentAgain();
        return S_OK;
    }

    // ---- monitors: the one monitor record, device 0 ----
    HRESULT MonitorCount(DWORD max, DWORD* count, const std::function<void(const platform::win::MonitorInfo&)>& fill)
    {
        if (!count)
            return E_POINTER;
        *count = 1;
        // An empty fill means that the caller only asks how many monitors there are, and the count
        // stays 1. For a table of four records the first is filled and the count is 1; for a table
        // of size zero nothing is written and the count is 0.
        if (fill && max > 0)
            fill(platform::win::GetMonitorInfo());
        else if (fill)
            *count = 0;
        return S_OK;
    }
    HRESULT SelectMonitor(UINT device)
    {
        if (device != 0)
            return E_INVALIDARG;
        CAutoLock lock(&m_controlLock);
        m_monitor = device;
        return S_OK;
    }
    UINT SelectedMonitor()
    {
        CAutoLock lock(&m_controlLock);
        return m_monitor;
    }

    // Read by the layer's tests.
    HWND ClippingWindow()
    {
        CAutoLock lock(&m_controlLock);
        return m_clippingWindow;
    }

protected:
    std::atomic<int> m_repaints{0};
    std::atomic<int> m_displayChanges{0};

private:
    // Guards the fields below it. It is not held while the sink is called, so m_presentLock is not
    // taken inside it there.
    CCritSec m_controlLock;
    bool m_windowless = false;
    HWND m_clippingWindow = nullptr;
    DWORD m_aspectMode = VMR_ARMODE_NONE;
    RECT m_source;
    bool m_sourceSet = false;
    RECT m_destination;
    UINT m_monitor = 0;
};

// One family's faces over the shared state: the rendering mode and the windowless control
// answered the same way; the monitor faces differ by family and are added below.
template <class Config, class Control, class Monitors>
class CMixingRendererFamily : public CMixingRenderer, public Config, public Control, public Monitors {
public:
    CMixingRendererFamily(REFCLSID clsid, const char* name, IUnknown* outer, HRESULT* phr)
        : CMixingRenderer(clsid, name, outer, phr)
    {
    }
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == Config::kIID)
            return GetInterface(static_cast<Config*>(this), ppv);
        if (riid == Control::kIID) {
            // The windowless control stays hidden until the mode is set. A caller has to ask for
            // the config face, call SetRenderingMode with the windowless mode before the input pin
            // is connected, and then ask for this one.
            if (!IsWindowless()) {
                *ppv = nullptr;
                return E_NOINTERFACE;
            }
            return GetInterface(static_cast<Control*>(this), ppv);
        }
        if (riid == Monitors::kIID)
            return GetInterface(static_cast<Monitors*>(this), ppv);
        return CMixingRenderer::NonDelegatingQueryInterface(riid, ppv);
    }

    // Both families declare these calls with the same signatures, so one set of overrides serves
    // either; only the monitor calls are left to the final classes.
    HRESULT SetRenderingMode(DWORD mode) override { return DoSetRenderingMode(mode); }
    HRESULT GetRenderingMode(DWORD* mode) override { return DoGetRenderingMode(mode); }

    HRESULT GetNativeVideoSize(LONG* w, LONG* h, LONG* arW, LONG* arH) override
    {
        return DoGetNativeVideoSize(w, h, arW, arH);
    }
    HRESULT GetMaxIdealVideoSize(LONG* w, LONG* h) override { return DoGetMaxIdealVideoSize(w, h); }
    HRESULT SetVideoPosition(const RECT* s, const RECT* d) override { return DoSetVideoPosition(s, d); }
    HRESULT GetVideoPosition(RECT* s, RECT* d) override { return DoGetVideoPosition(s, d); }
    HRESULT GetAspectRatioMode(DWORD* mode) override { return DoGetAspectRatioMode(mode); }
    HRESULT SetAspectRatioMode(DWORD mode) override { return DoSetAspectRatioMode(mode); }
    HRESULT SetVideoClippingWindow(HWND window) override { return DoSetVideoClippingWindow(window); }
    HRESULT RepaintVideo(HWND window, HDC dc) override { return DoRepaintVideo(window, dc); }
    HRESULT DisplayModeChanged() override { return DoDisplayModeChanged(); }

protected:
    // Fills the first record of a monitor table from the one monitor record.
    template <class Record> static void Describe(Record& record, const platform::win::MonitorInfo& m)
    {
        // Reset first, so that fields not set here do not keep what the caller had in the table.
        record = Record{};
        record.rcMonitor = m.rcMonitor;
        record.dwFlags = m.primary ? MONITORINFOF_PRIMARY : 0;
        record.szDevice = m.device;
        record.szDescription = "Zorvan frame sink";
    }
};

// This family names a monitor by a GUID pointer, the other by a number; both come down to device
// 0.
class CVideoMixingRenderer7 final
    : public CMixingRendererFamily<IVMRFilterConfig, IVMRWindowlessControl, IVMRMonitorConfig> {
public:
    CVideoMixingRenderer7(IUnknown* outer, HRESULT* phr)
        : CMixingRendererFamily(CLSID_VideoMixingRenderer, "Video Mixing Renderer", outer, phr)
    {
    }

    HRESULT SetMonitor(const VMRGUID* guid) override
    {
        if (!guid)
            return E_POINTER;
        // The one monitor is the default device.
        return guid->pGUID ? E_INVALIDARG : SelectMonitor(0);
    }
    // An empty VMRGUID stands for the default device, the same form that SetMonitor accepts.
    HRESULT GetMonitor(VMRGUID* guid) override
    {
        if (!guid)
            return E_POINTER;
        *guid = VMRGUID{};
        return S_OK;
    }
    HRESULT GetAvailableMonitors(VMRMONITORINFO* info, DWORD max, DWORD* count) override
    {
        if (!info)
            return MonitorCount(0, count, nullptr);
        // MonitorCount calls the lambda only when max is above 0, so info[0] exists when it is
        // written.
        return MonitorCount(max, count, [&](const platform::win::MonitorInfo& m) { Describe(info[0], m); });
    }
};

class CVideoMixingRenderer9 final
    : public CMixingRendererFamily<IVMRFilterConfig9, IVMRWindowlessControl9, IVMRMonitorConfig9> {
public:
    CVideoMixingRenderer9(IUnknown* outer, HRESULT* phr)
        : CMixingRendererFamily(CLSID_VideoMixingRenderer9, "Video Mixing Renderer 9", outer, phr)
    {
    }

    HRESULT SetMonitor(UINT device) override { return SelectMonitor(device); }
    HRESULT GetMonitor(UINT* device) override
    {
        if (!device)
            return E_POINTER;
        *device = SelectedMonitor();
        return S_OK;
    }
    HRESULT GetAvailableMonitors(VMR9MonitorInfo* info, DWORD max, DWORD* count) override
    {
        if (!info)
            return MonitorCount(0, count, nullptr);
        return MonitorCount(max, count, [&](const platform::win::MonitorInfo& m) {
            Describe(info[0], m);
            // The same number that SelectMonitor accepts, so a caller can pass it back to
            // SetMonitor.
            info[0].uDevID = 0;
        });
    }
};

// ---------------------------------------------------------------------------------------
// Smart Tee

class CSmartTee;

// Passes samples and stream events from upstream on to whichever outputs are connected. Copying
// for the preview and the order of the flush steps are handled here; the output pins only
// negotiate type and buffers.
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

// Offers exactly the type of the connected input, so an output can connect only after it. Capture
// and Preview share the class; within its methods m_preview changes only the number of buffers
// asked for.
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

// Owns its three pins, which share its lock and keep a plain pointer back to it. They live from
// the constructor to the destructor, so Input, Capture and Preview can be used without a null
// check.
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
    // The base class decides first whether the sample may be taken. S_FALSE during a flush, or an
    // error, ends the call before either output sees it.
    HRESULT hr = CBaseInputPin::Receive(sample);
    if (hr != S_OK)
        return hr;
    CTeeOutputPin* preview = m_tee->Preview();
    if (preview->IsConnected()) {
        // A copy without times: the preview shows at once and never holds up the capture.
        IMediaSample* copy = nullptr;
        // With AM_GBF_NOWAIT the call fails at once when all preview buffers are in use; the
        // sample is then missing from the preview only.
        if (SUCCEEDED(preview->GetDeliveryBuffer(&copy, nullptr, nullptr, AM_GBF_NOWAIT))) {
            BYTE *from = nullptr, *to = nullptr;
            sample->GetPointer(&from);
            copy->GetPointer(&to);
            // Limits the copy to the preview's buffer: 6000 bytes for a buffer of 4096 copy 4096,
            // and the length set below matches what was copied.
            const LONG n = std::min(sample->GetActualDataLength(), copy->GetSize());
            if (n > 0)
                std::memcpy(to, from, static_cast<size_t>(n));
            copy->SetActualDataLength(std::max<LONG>(n, 0));
            copy->SetTime(nullptr, nullptr);
            // IsSyncPoint answers S_OK or S_FALSE, which both count as success, so it is compared
            // with S_OK and not tested with SUCCEEDED.
            copy->SetSyncPoint(sample->IsSyncPoint() == S_OK ? 1 : 0);
            // The result is ignored, so an error in the preview branch does not stop the capture.
            // The Release after it gives up the reference from GetDeliveryBuffer; without it the
            // buffer would never become free again.
            preview->Deliver(copy);
            copy->Release();
        }
    }
    CTeeOutputPin* capture = m_tee->Capture();
    // The capture gets the original sample, times included, and its result is what upstream sees.
    // Without a capture, S_OK keeps the source going for the preview.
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
    // The base class goes first: it marks this pin as flushing, so Receive refuses new samples
    // before the outputs pass the flush on.
    CBaseInputPin::BeginFlush();
    for (CTeeOutputPin* out : {m_tee->Capture(), m_tee->Preview()})
        if (out->IsConnected())
            out->DeliverBeginFlush();
    return S_OK;
}

HRESULT CTeeInputPin::EndFlush()
{
    // The reverse order of BeginFlush: the branches downstream leave the flush first, and only
    // then does this pin take samples again, so none reaches a branch that still refuses it.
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
            // DisconnectInternal gives up the output's reference to the peer, so one is held here
            // to keep the pointer good for peer->Disconnect(). Both ends have to be disconnected,
            // or one would still believe in the connection.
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
    // The capture passes samples on as they are and the preview copies their bytes. Nothing is
    // converted, so only the exact input type fits.
    return *mt == m_tee->Input()->CurrentMediaType() ? S_OK : S_FALSE;
}

HRESULT CTeeOutputPin::GetMediaType(int position, CMediaType* mt)
{
    if (position < 0)
        return E_INVALIDARG;
    // There is one type to offer, at position 0; a later position or an unconnected input ends the
    // list.
    if (position > 0 || !m_tee->Input()->IsConnected())
        return VFW_S_NO_MORE_ITEMS;
    *mt = m_tee->Input()->CurrentMediaType();
    return S_OK;
}

HRESULT CTeeOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request)
{
    // The buffers of the pin upstream decide how large a sample can be.
    ALLOCATOR_PROPERTIES upstream;
    // 1 << 20 is 1,048,576 bytes, used when the upstream allocator is absent, gives no answer or
    // reports size 0. The result is raised to the type's sample size where that is larger: 65,536
    // from upstream and 1,382,400 for 720x480 RGB32 give 1,382,400.
    LONG size = 1 << 20;
    if (IMemAllocator* in = m_tee->Input()->PeekAllocator())
        if (SUCCEEDED(in->GetProperties(&upstream)) && upstream.cbBuffer > 0)
            size = upstream.cbBuffer;
    const ULONG typeSize = m_tee->Input()->CurrentMediaType().GetSampleSize();
    if (typeSize > 0)
        size = std::max<LONG>(size, static_cast<LONG>(typeSize));
    // Two buffers let the preview fill one while the other is still in use downstream. The capture
    // delivers the input's own samples, so the minimum of one is enough for it.
    return AskForBuffers(allocator, *request, m_preview ? 2 : 1, size);
}

} // namespace

CUnknown* CreateNullRenderer(IUnknown* outer, HRESULT* phr)
{
    // The constructor reports into a local, so phr may be null. The filter is returned even when
    // hr holds a failure; the caller learns of it through phr.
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

CUnknown* CreateVideoMixingRenderer(bool nine, IUnknown* outer, HRESULT* phr)
{
    HRESULT hr = S_OK;
    // The casts give both branches of the conditional the same type; pointers to two sibling
    // classes have no common type of their own.
    CUnknown* filter = nine ? static_cast<CUnknown*>(new CVideoMixingRenderer9(outer, &hr))
                            : static_cast<CUnknown*>(new CVideoMixingRenderer7(outer, &hr));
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
