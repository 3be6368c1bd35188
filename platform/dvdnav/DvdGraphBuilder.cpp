/*
 * Builds a playback graph for a DVD-Video volume: the navigator's video goes through a decoder to
 * a windowless VMR9, its audio through a decoder to a sound renderer, and its sub-pictures into
 * the video decoder. RenderDvdVideoVolume drives the build: it clears the previous graph, opens
 * and starts the disc, then renders the pins that offer a real media type. The filters it creates
 * are kept as members, and GetDvdInterface answers from them, so callers ask for interfaces after
 * rendering. One failed stream does not stop the others; it is counted in the status and turns the
 * result into S_FALSE.
 */
#include "platform/dvdnav/DvdGraphBuilder.h"

#include "platform/win/DebugLog.h"
#include "platform/com/ClassTable.h"
#include "platform/dshow/FilterRegistry.h"
#include "platform/dshow/Guids.h"
#include "platform/dshow/MediaType.h"
#include "platform/dshow/Vmr.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dvdnav/DvdDrives.h"
#include "platform/dvdnav/Navigator.h"

#include <mutex>
#include <string>

namespace platform::dvdnav {
namespace {

using namespace platform::dshow;
using platform::com::ComPtr;
using platform::com::CUnknown;

constexpr int kBuilderLog = 55;

// ---- the window face over a windowless renderer ----

class CRendererVideoWindow final : public CUnknown, public IVideoWindow {
public:
    explicit CRendererVideoWindow(IVMRWindowlessControl9* control)
        : CUnknown("DVD video window", nullptr), m_control(control)
    {
    }
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IVideoWindow)
            return platform::com::GetInterface(static_cast<IVideoWindow*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    // The windowless control takes no "no window"; taking the owner away (before the graph goes)
    // leaves the renderer with a window it no longer paints into.
    HRESULT put_Owner(platform::win::Window* owner) override
    {
        return owner ? m_control->SetVideoClippingWindow(owner) : S_OK;
    }
    // A windowless renderer has no window of its own to style or show, so this and the next two
    // setters just store the value and succeed.
    HRESULT put_WindowStyle(LONG style) override
    {
        m_style = style;
        return S_OK;
    }
    HRESULT put_AutoShow(LONG autoShow) override
    {
        m_autoShow = autoShow;
        return S_OK;
    }
    HRESULT put_Visible(LONG visible) override
    {
        m_visible = visible;
        return S_OK;
    }
    HRESULT SetWindowPosition(LONG left, LONG top, LONG width, LONG height) override
    {
        if (width < 0 || height < 0)
            return E_INVALIDARG;
        // The interface gives a size, the control takes edges: left 10, top 20, width 720, height
        // 480 become the rectangle 10, 20, 730, 500.
        const RECT destination{left, top, left + width, top + height};
        return m_control->SetVideoPosition(nullptr, &destination);
    }
    HRESULT SetWindowForeground(LONG) override { return S_OK; }

private:
    // Held as a reference, so the control outlives the builder's own pointers for as long as a
    // caller keeps this window face.
    ComPtr<IVMRWindowlessControl9> m_control;
    LONG m_style = 0;
    LONG m_autoShow = OATRUE;
    LONG m_visible = OATRUE;
};

// ---- building helpers ----

ComPtr<IPin> FirstPin(IBaseFilter* filter, PIN_DIRECTION direction)
{
    // Finds the first pin of the wanted direction that is still unconnected, or null, which
    // callers have to check. A pin already in use is passed over, so the answer depends on what
    // has been connected so far.
    ComPtr<IEnumPins> pins;
    if (FAILED(filter->EnumPins(&pins)) || !pins)
        return nullptr;
    IPin* pin = nullptr;
    ULONG got = 0;
    while (pins->Next(1, &pin, &got) == S_OK && got == 1) {
        ComPtr<IPin> held;
        // Attach takes over the reference that Next returned, so a pin that does not fit is
        // released at the end of its round.
        held.Attach(pin);
        PIN_DIRECTION d{};
        ComPtr<IPin> peer;
        if (SUCCEEDED(held->QueryDirection(&d)) && d == direction && held->ConnectedTo(&peer) == VFW_E_NOT_CONNECTED)
            return held;
    }
    return nullptr;
}

// Creates a class and adds it under `name`; the filter's registered name when `name` is null.
HRESULT AddByClass(IGraphBuilder* graph, REFCLSID clsid, const char* name, ComPtr<IBaseFilter>& filter)
{
    HRESULT hr = filter.CoCreateInstance(clsid, nullptr, platform::com::CLSCTX_INPROC_SERVER);
    if (FAILED(hr))
        return hr;
    std::string text = name ? name : "";
    if (!name) {
        const auto entry = FindFilterRegistration(clsid);
        text = entry ? entry->name : "Filter";
    }
    hr = graph->AddFilter(filter.Get(), text.c_str());
    // Clearing the pointer keeps a member filter from being set while it is not in the graph;
    // later steps and GetDvdInterface take a non-null member as present.
    if (FAILED(hr))
        filter = nullptr;
    return hr;
}

void RemoveAll(IGraphBuilder* graph)
{
    for (;;) {
        // A fresh enumerator each round, because removing a filter changes the graph and puts an
        // existing enumerator out of step. The first filter is taken until none is left.
        ComPtr<IEnumFilters> filters;
        if (FAILED(graph->EnumFilters(&filters)) || !filters)
            return;
        IBaseFilter* filter = nullptr;
        ULONG got = 0;
        if (filters->Next(1, &filter, &got) != S_OK || got != 1)
            return;
        ComPtr<IBaseFilter> held;
        held.Attach(filter);
        filters = nullptr;
        // Giving up here prevents an endless loop: a filter that cannot be removed would come up
        // again in the next round.
        if (FAILED(graph->RemoveFilter(held.Get())))
            return;
    }
}

// ---- the builder ----

class CDvdGraphBuilder final : public CUnknown, public IDvdGraphBuilder {
public:
    CDvdGraphBuilder(IUnknown* outer, HRESULT* phr) : CUnknown("DVD graph builder", outer)
    {
        // If the graph cannot be created, m_graph stays null, and GetFiltergraph and
        // RenderDvdVideoVolume then return E_UNEXPECTED.
        const HRESULT hr = m_graph.CoCreateInstance(CLSID_FilterGraph, nullptr, platform::com::CLSCTX_INPROC_SERVER);
        if (FAILED(hr) && phr)
            *phr = hr;
    }
    ~CDvdGraphBuilder() override
    {
        // The graph may outlive the builder when a caller holds it from GetFiltergraph, so it is
        // stopped here explicitly and not left to the last release.
        if (m_graph) {
            ComPtr<IMediaControl> control;
            if (SUCCEEDED(m_graph.QueryInterface(&control)))
                control->Stop();
        }
    }
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IDvdGraphBuilder)
            return platform::com::GetInterface(static_cast<IDvdGraphBuilder*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    HRESULT GetFiltergraph(IGraphBuilder** graph) override
    {
        if (!graph)
            return E_POINTER;
        *graph = m_graph.Get();
        if (!*graph)
            return E_UNEXPECTED;
        (*graph)->AddRef();
        return S_OK;
    }

    // Before a successful build the filter members are null and the answer is E_NOINTERFACE. A
    // later RenderDvdVideoVolume replaces the filters, so interfaces fetched earlier belong to the
    // old ones and have to be asked for again.
    HRESULT GetDvdInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IDvdControl2 || riid == IID_IDvdInfo2 || riid == IID_IBnxDvdNav)
            return m_nav ? m_nav->QueryInterface(riid, ppv) : E_NOINTERFACE;
        if (riid == IID_IVideoWindow) {
            // The window face is made on first request and kept, so repeated requests reach the
            // same object until Reset drops it.
            if (!m_window && m_renderer) {
                ComPtr<IVideoWindow> window;
                if (SUCCEEDED(CreateRendererVideoWindow(m_renderer.Get(), &window)))
                    m_window = window;
            }
            return m_window ? m_window->QueryInterface(riid, ppv) : E_NOINTERFACE;
        }
        if (riid == IID_IVMRWindowlessControl9 || riid == IID_IVMRFilterConfig9)
            return m_renderer ? m_renderer->QueryInterface(riid, ppv) : E_NOINTERFACE;
        if (riid == IID_IBasicAudio)
            return m_audioRenderer ? m_audioRenderer->QueryInterface(riid, ppv) : E_NOINTERFACE;
        return E_NOINTERFACE;
    }

    HRESULT RenderDvdVideoVolume(const char* path, DWORD, AM_DVD_RENDERSTATUS* status) override
    {
        AM_DVD_RENDERSTATUS local;
        // Without a caller's status the counts go to a local one, since the return value is worked
        // out from them.
        AM_DVD_RENDERSTATUS& st = status ? *status : local;
        st = AM_DVD_RENDERSTATUS{};
        if (!m_graph)
            return E_UNEXPECTED;
        std::string volume = path ? path : "";
        if (volume.empty()) {
            const auto drives = FindDvdDrives();
            if (drives.empty()) {
                platform::win::DebugLog(0, kBuilderLog,
                             "DVD Graph Builder: no path was given and no drive holds a DVD-Video disc\n");
                return VFW_E_DVD_RENDERFAIL;
            }
            // With several discs mounted, the first in mount table order is taken.
            volume = VideoTsPath(drives.front().root);
        }
        // Comes after the volume is chosen, so a call that finds no disc leaves the previous graph
        // untouched.
        Reset();

        HRESULT hr = AddByClass(m_graph.Get(), CLSID_DVDNavigator, "DVD Navigator", m_nav);
        if (FAILED(hr)) {
            platform::win::DebugLog(0, kBuilderLog, "DVD Graph Builder: the DVD navigator cannot be added (hr=0x%x)\n",
                         unsigned(hr));
            return VFW_E_DVD_RENDERFAIL;
        }
        ComPtr<IDvdControl2> control;
        m_nav.QueryInterface(&control);
        // The directory must be set before the disc is started, and both come before the pins are
        // examined, because OffersType judges them by what they offer at that moment.
        if (!control || FAILED(control->SetDVDDirectory(volume.c_str())) || FAILED(StartDisc(control.Get()))) {
            // Not a volume the navigator can play: a partial build the caller may retry with
            // another path.
            platform::win::DebugLog(0, kBuilderLog, "DVD Graph Builder: %s is no playable DVD-Video volume\n", volume.c_str());
            st.bDvdVolInvalid = 1;
            // S_FALSE passes a SUCCEEDED test, so callers need to look at bDvdVolInvalid. The
            // navigator stays in the graph until the next call resets it.
            return S_FALSE;
        }

        ComPtr<IPin> video, audio, subpicture;
        m_nav->FindPin("Video", &video);
        m_nav->FindPin("AC3", &audio);
        m_nav->FindPin("SubPicture", &subpicture);

        // A pin without a real type is not counted as a stream, so a disc lacking sub-pictures is
        // no failure. With three typed pins and a failing audio decoder, the status reads 3
        // streams, 1 failed, the audio flag set, and the call returns S_FALSE. Video goes first
        // because the sub-picture pin connects to the decoder RenderVideo creates.
        if (video && OffersType(video.Get())) {
            ++st.iNumStreams;
            if (FAILED(RenderVideo(video.Get())))
                Failed(st, AM_DVD_STREAM_VIDEO);
        }
        if (audio && OffersType(audio.Get())) {
            ++st.iNumStreams;
            if (FAILED(RenderAudio(audio.Get())))
                Failed(st, AM_DVD_STREAM_AUDIO);
        }
        if (subpicture && OffersType(subpicture.Get())) {
            ++st.iNumStreams;
            if (FAILED(RenderSubpicture(subpicture.Get())))
                Failed(st, AM_DVD_STREAM_SUBPIC);
        }
        if (st.iNumStreamsFailed > 0)
            platform::win::DebugLog(0, kBuilderLog, "DVD Graph Builder: %d of %d streams of %s not rendered (0x%x)\n",
                         int(st.iNumStreamsFailed), int(st.iNumStreams), volume.c_str(),
                         unsigned(st.dwFailedStreamsFlag));
        return st.iNumStreamsFailed > 0 ? S_FALSE : S_OK;
    }

private:
    static void Failed(AM_DVD_RENDERSTATUS& st, DWORD flag)
    {
        ++st.iNumStreamsFailed;
        st.dwFailedStreamsFlag |= flag;
    }

    // Needs a non-null m_graph, which RenderDvdVideoVolume checks beforehand. The graph is
    // stopped, the builder's references are dropped, and RemoveAll then takes the filters out of
    // the graph.
    void Reset()
    {
        ComPtr<IMediaControl> control;
        if (SUCCEEDED(m_graph.QueryInterface(&control)))
            control->Stop();
        // Has to go along with m_renderer: GetDvdInterface makes a window only when this is null,
        // and would otherwise hand out one tied to the old renderer.
        m_window = nullptr;
        m_nav = nullptr;
        m_videoDecoder = nullptr;
        m_renderer = nullptr;
        m_audioDecoder = nullptr;
        m_audioRenderer = nullptr;
        RemoveAll(m_graph.Get());
    }

    // An early return leaves the filters added so far in the graph and in their members. If only
    // the renderer fails, m_videoDecoder is still set and RenderSubpicture can connect to it.
    HRESULT RenderVideo(IPin* video)
    {
        HRESULT hr = AddByClass(m_graph.Get(), CLSID_ElecardMPEG2VideoDecoder, nullptr, m_videoDecoder);
        if (FAILED(hr))
            return hr;
        // Relies on the video input being the first free input the decoder lists, as it has a
        // "SubPicture" input too.
        ComPtr<IPin> in = FirstPin(m_videoDecoder.Get(), PINDIR_INPUT);
        if (!in)
            return VFW_E_NOT_CONNECTED;
        // ConnectDirect puts no filter in between: the decoder has to accept the navigator's type
        // itself.
        hr = m_graph->ConnectDirect(video, in.Get(), nullptr);
        if (FAILED(hr))
            return hr;
        hr = AddByClass(m_graph.Get(), CLSID_VideoMixingRenderer9, "Video Mixing Renderer 9", m_renderer);
        if (FAILED(hr))
            return hr;
        ComPtr<IVMRFilterConfig9> config;
        // The VMR9 takes its rendering mode only while unconnected, so this must stay ahead of the
        // Connect below.
        if (SUCCEEDED(m_renderer.QueryInterface(&config)))
            config->SetRenderingMode(VMR9Mode_Windowless);
        ComPtr<IPin> out, rendererIn = FirstPin(m_renderer.Get(), PINDIR_INPUT);
        // The output is looked up by its id first; the first free output pin serves when the
        // decoder knows no such id.
        if (FAILED(m_videoDecoder->FindPin("Video Out", &out)) || !out)
            out = FirstPin(m_videoDecoder.Get(), PINDIR_OUTPUT);
        if (!out || !rendererIn)
            return VFW_E_NOT_CONNECTED;
        return m_graph->Connect(out.Get(), rendererIn.Get());
    }

    HRESULT RenderSubpicture(IPin* subpicture)
    {
        // Null when the video pin offered nothing or the decoder could not be added; the
        // sub-picture stream then counts as failed.
        if (!m_videoDecoder)
            return VFW_E_NOT_CONNECTED;
        ComPtr<IPin> in;
        HRESULT hr = m_videoDecoder->FindPin("SubPicture", &in);
        // A success code with no pin is turned into an error, so the caller does not count the
        // stream as rendered.
        if (FAILED(hr) || !in)
            return FAILED(hr) ? hr : VFW_E_NOT_CONNECTED;
        return m_graph->ConnectDirect(subpicture, in.Get(), nullptr);
    }

    HRESULT RenderAudio(IPin* audio)
    {
        HRESULT hr = AddByClass(m_graph.Get(), CLSID_MainConceptMPEGAudioDecoder, nullptr, m_audioDecoder);
        if (FAILED(hr))
            return hr;
        ComPtr<IPin> in = FirstPin(m_audioDecoder.Get(), PINDIR_INPUT);
        if (!in)
            return VFW_E_NOT_CONNECTED;
        // Unlike the video path, both audio links use Connect, which lets the graph insert filters
        // between the two pins if they do not agree directly.
        hr = m_graph->Connect(audio, in.Get());
        if (FAILED(hr))
            return hr;
        hr = AddByClass(m_graph.Get(), CLSID_DSoundRender, "DSound Renderer", m_audioRenderer);
        if (FAILED(hr))
            return hr;
        ComPtr<IPin> out = FirstPin(m_audioDecoder.Get(), PINDIR_OUTPUT);
        ComPtr<IPin> rendererIn = FirstPin(m_audioRenderer.Get(), PINDIR_INPUT);
        if (!out || !rendererIn)
            return VFW_E_NOT_CONNECTED;
        return m_graph->Connect(out.Get(), rendererIn.Get());
    }

    // Declared first and therefore released last, after the filters and the window face.
    ComPtr<IGraphBuilder> m_graph;
    ComPtr<IBaseFilter> m_nav, m_videoDecoder, m_renderer, m_audioDecoder, m_audioRenderer;
    ComPtr<IVideoWindow> m_window;
};

} // namespace

void RegisterDvdGraphBuilder()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The navigator's class has to be registered as well, since RenderDvdVideoVolume creates
        // it by its class id. The once flag makes repeated or simultaneous calls harmless.
        RegisterNavigator();
        platform::com::RegisterClass(CLSID_DvdGraphBuilder, "DVD Graph Builder",
                                     [](IUnknown* outer, HRESULT* phr) -> CUnknown* {
                                         return new CDvdGraphBuilder(outer, phr);
                                     });
    });
}

HRESULT CreateRendererVideoWindow(IBaseFilter* renderer, IVideoWindow** window)
{
    if (!window)
        return E_POINTER;
    *window = nullptr;
    if (!renderer)
        return E_POINTER;
    ComPtr<IVMRWindowlessControl9> control;
    const HRESULT hr = renderer->QueryInterface(IID_IVMRWindowlessControl9, reinterpret_cast<void**>(&control));
    if (FAILED(hr) || !control)
        return E_NOINTERFACE;
    // The query's reference becomes the caller's; nothing here keeps another one, so the face
    // lives as long as the caller holds it.
    auto* face = new CRendererVideoWindow(control.Get());
    return face->NonDelegatingQueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(window));
}

// Leaves a disc that is already in its First Play domain to run its own opening, and otherwise
// starts title 1. The domain is preset to Stop, so a navigator that cannot report one also gets
// PlayTitle.
HRESULT StartDisc(IDvdControl2* control)
{
    if (!control)
        return E_POINTER;
    ComPtr<IDvdInfo2> info;
    DVD_DOMAIN domain = DVD_DOMAIN_Stop;
    if (SUCCEEDED(control->QueryInterface(IID_IDvdInfo2, reinterpret_cast<void**>(&info))) && info &&
        SUCCEEDED(info->GetCurrentDomain(&domain)) && domain == DVD_DOMAIN_FirstPlay)
        return S_OK;
    return control->PlayTitle(1, 0, nullptr);
}

// Looks at the first offered type alone: a pin offering nothing, or a first type whose major type
// is GUID_NULL, counts as having no stream.
bool OffersType(IPin* pin)
{
    ComPtr<IEnumMediaTypes> types;
    if (FAILED(pin->EnumMediaTypes(&types)) || !types)
        return false;
    AM_MEDIA_TYPE* mt = nullptr;
    ULONG got = 0;
    if (types->Next(1, &mt, &got) != S_OK || got != 1 || !mt)
        return false;
    // Read before DeleteMediaType frees the structure, which the enumerator handed over to the
    // caller.
    const bool typed = mt->majortype != GUID_NULL;
    DeleteMediaType(mt);
    return typed;
}

} // namespace platform::dvdnav
