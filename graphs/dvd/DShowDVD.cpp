/*
 * Builds a DirectShow graph for a DVD-Video disc, shows it in a given window and steers the disc
 * through the navigator's control and info interfaces. PlayDVD comes first: it picks the disc, has
 * the DVD graph builder or a hand-made graph with chosen decoders render it, and fills the
 * interface members that running, seeking, volume and event calls then need. Close stops the graph
 * and lets those members go. Apart from this, the decoder lists are found by test connections in a
 * scratch graph, and their entries have the form the hand-made graph reads back.
 */
#include "graphs/dvd/DShowDVD.h"

#include "engine/dshow/DSBaseFunctionsDVD.h"
#include "engine/dshow/GraphUtils.h"
#include "foundation/log/ErrorLine.h"
#include "platform/com/Moniker.h"
#include "platform/dshow/Vmr.h"
#include "platform/dvdnav/DvdGraphBuilder.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>

using namespace platform::dshow;
using platform::com::ComPtr;

namespace {

constexpr int kLogCategory = 55;
constexpr const char* kSource = "DShowDVD";
constexpr uint32_t kGraphNotification = platform::win::WM_USER + 14;   // WM_DSHOWGRAPH_NOTIFICATION

template <class T> void ReleaseInto(T*& p)
{
    if (T* held = std::exchange(p, nullptr))
        held->Release();
}

// T::kIID picks the interface from the type of the out pointer, so the two cannot disagree. On
// success the caller owns one reference. A raw pointer's old value is overwritten unreleased,
// which is why members go through ReleaseInto first.
template <class T> HRESULT QueryInto(IUnknown* from, T** out)
{
    if (!from)
        return E_POINTER;
    return from->QueryInterface(T::kIID, reinterpret_cast<void**>(out));
}

// The frames in one second of a title, from its time-code flags (25 or 30 frames).
int FramesPerSecond(ULONG timeCodeFlags)
{
    constexpr ULONG kFlag25fps = 0x1;
    return (timeCodeFlags & kFlag25fps) ? 25 : 30;
}

// One frame on or back. The frame field counts within a second: a step over its end carries
// into the seconds (and on), a step back from frame 0 borrows from them; 00:00:00:00 stays.
DVD_HMSF_TIMECODE StepFrame(DVD_HMSF_TIMECODE tc, int rate, bool forward)
{
    // One count of seconds lets a carry or borrow run through all three fields. At 25 frames, a
    // step back from 00:01:00:00 turns 60 seconds and frame 0 into 59 and 24, so 00:00:59:24; a
    // step on from there gives 00:01:00:00 again.
    long seconds = (long(tc.bHours) * 60 + tc.bMinutes) * 60 + tc.bSeconds;
    int frames = tc.bFrames;
    if (forward) {
        if (++frames >= rate) {
            frames = 0;
            ++seconds;
        }
    } else if (frames > 0) {
        --frames;
    } else if (seconds > 0) {
        --seconds;
        frames = rate - 1;
    }
    // The hour field is one byte, so the hours stop at 255 instead of wrapping round.
    tc.bHours = BYTE(std::min<long>(seconds / 3600, 255));
    tc.bMinutes = BYTE((seconds / 60) % 60);
    tc.bSeconds = BYTE(seconds % 60);
    tc.bFrames = BYTE(frames);
    return tc;
}

// The casts to unsigned char matter: std::tolower is undefined for most negative values, which a
// plain char above 127 can become. The length test keeps the index within both strings.
bool IEquals(const std::string& a, const char* b)
{
    const std::string other(b);
    if (a.size() != other.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(other[i])))
            return false;
    return true;
}

// The first pin of a filter in a direction (any direction when `direction` is null): counted.
ComPtr<IPin> FirstPin(IBaseFilter* filter, const PIN_DIRECTION* direction, HRESULT* enumResult = nullptr)
{
    // enumResult is written only when no pin is returned: the enumeration's error, E_UNEXPECTED
    // for success without an enumerator, or S_FALSE when the pins ran out without a match.
    ComPtr<IEnumPins> pins;
    HRESULT hr = filter->EnumPins(&pins);
    if (FAILED(hr) || !pins) {
        if (enumResult)
            *enumResult = FAILED(hr) ? hr : E_UNEXPECTED;
        return nullptr;
    }
    IPin* pin = nullptr;
    ULONG got = 0;
    while ((hr = pins->Next(1, &pin, &got)) == S_OK && got == 1) {
        ComPtr<IPin> held;
        held.Attach(pin);
        PIN_DIRECTION d{};
        if (!direction || (SUCCEEDED(held->QueryDirection(&d)) && d == *direction))
            return held;
    }
    if (enumResult)
        *enumResult = hr;
    return nullptr;
}

} // namespace

CDShowDVD::CDShowDVD()
{
    // The registration has to come before the build methods create the graph builder by its class
    // id. The drive from the settings becomes the disc that PlayDVD(nullptr) opens.
    platform::dvdnav::RegisterDvdGraphBuilder();
    m_Settings.Load();
    m_csFilePath = m_Settings.GetDrive();
}

CDShowDVD::~CDShowDVD()
{
    // Notification is turned off and the graph stopped while their interfaces are still held.
    // After Close the members are null and each step falls through.
    if (m_pEvent)
        m_pEvent->SetNotifyWindow({}, 0, 0);
    if (m_pIMC)
        m_pIMC->Stop();
    ReleaseInto(m_pDVDNav);
    ReleaseInto(m_pGraph);
    ReleaseInto(m_pIDvdGB);
    ReleaseInto(m_pIDvdI2);
    ReleaseInto(m_pIDvdC2);
    ReleaseInto(m_pIMC);
    ReleaseInto(m_pEvent);
    ReleaseInto(m_pIVW);
}

void CDShowDVD::ReleaseAll()
{
    ReleaseInto(m_pIDvdI2);
    ReleaseInto(m_pIDvdC2);
    ReleaseInto(m_pIMC);
    ReleaseInto(m_pIVW);
    ReleaseInto(m_pEvent);
    ReleaseInto(m_pDVDNav);
    ReleaseInto(m_pIDvdGB);
    ReleaseInto(m_pGraph);
}

// ---- building ----

HRESULT CDShowDVD::PlayDVD(const char* path)
{
    // A null path means the disc in m_csFilePath; an empty one, from either source, means the
    // first DVD drive found. The first step that fails ends the method, and what was stored until
    // then stays until the next build, Close or the destructor.
    constexpr const char* function = "CDShowDVD::PlayDVD";
    std::string disc = path ? path : m_csFilePath;
    m_BookmarkLabels.clear();
    if (disc.empty()) {
        // FindDVDDrives numbers from 0 and the map is ordered, so begin() is the first drive
        // found. The call also refreshes the table SelectDrive reads.
        std::map<int, std::string> roots, labels;
        FindDVDDrives(&roots, &labels);
        if (!roots.empty())
            disc = platform::dvdnav::VideoTsPath(roots.begin()->second);
    }
    if (disc.empty()) {
        // Nothing to open: never hand "" to the navigator, which would take the current folder.
        LOG_ERROR_AT(kLogCategory, function, "no disc path and no drive holding a DVD-Video disc",
                     VFW_E_DVD_RENDERFAIL, kSource);
        return VFW_E_DVD_RENDERFAIL;
    }
    // The disc being played is the one its bookmarks and the saved drive refer to.
    m_csFilePath = disc;
    HRESULT hr = S_OK;
    // The hand-made graph needs both decoders chosen; with just one set, the DVD graph builder
    // picks the filters itself.
    if (!m_csDvdVidDecSel.empty() && !m_csDvdAudDecSel.empty()) {
        hr = PlayDVDManual(disc);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kLogCategory, function, "hr = PlayDVDManual(pszwDiscPath)", hr, kSource);
            return hr;
        }
    } else {
        hr = PlayDVDAuto(disc);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kLogCategory, function, "hr = PlayDVDAuto(pszwDiscPath)", hr, kSource);
            return hr;
        }
    }
    // m_csFilePath is saved rather than disc, since either build may have replaced it with the
    // VIDEO_TS path of its second try. Saving after the build keeps a disc that fails to render
    // out of the settings.
    m_Settings.SetDrive(m_csFilePath);
    m_Settings.Save();

    ReleaseInto(m_pIMC);
    hr = QueryInto(m_pGraph, &m_pIMC);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "m_pGraph->QueryInterface(IID_IMediaControl, (void **)&m_pIMC)", hr, kSource);
        return hr;
    }
    if (!m_pIVW) {
        LOG_ERROR_AT(kLogCategory, function, "m_pIVW", E_POINTER, kSource);
        return E_POINTER;
    }
    // The owner is set before the child style, as a child window needs a parent.
    hr = m_pIVW->put_Owner(m_hVideoWindow);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "m_pIVW->put_Owner((OAHWND)m_hVideoWindow)", hr, kSource);
        return hr;
    }
    hr = m_pIVW->put_WindowStyle(LONG(platform::win::WS_CHILD | platform::win::WS_CLIPSIBLINGS));
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "m_pIVW->put_WindowStyle(WS_CHILD | WS_CLIPSIBLINGS)", hr, kSource);
        return hr;
    }
    // SetWindowPosition takes left, top, width and height; a client rectangle starts at 0,0, so
    // its right and bottom are the width and height.
    const RECT rc = m_hVideoWindow ? m_hVideoWindow->GetClientRect() : RECT{};
    hr = m_pIVW->SetWindowPosition(rc.left, rc.top, rc.right, rc.bottom);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "m_pIVW->SetWindowPosition(rc.left, rc.top, rc.right, rc.bottom)", hr,
                     kSource);
        return hr;
    }
    // With AutoShow the video window appears by itself when the graph pauses or runs, so no call
    // here has to make it visible.
    hr = m_pIVW->put_AutoShow(OATRUE);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "m_pIVW->put_AutoShow(OATRUE)", hr, kSource);
        return hr;
    }
    ReleaseInto(m_pEvent);
    hr = QueryInto(m_pGraph, &m_pEvent);
    if (FAILED(hr))
        LOG_ERROR_AT(kLogCategory, function, "m_pGraph->QueryInterface(IID_IMediaEventEx, (void **)&m_pEvent)", hr,
                     kSource);
    return hr;
}

HRESULT CDShowDVD::PlayDVDAuto(const std::string& path)
{
    constexpr const char* function = "CDShowDVD::PlayDVDAuto";
    // The graph builder chooses decoders and renderer, and the interfaces are then collected from
    // it. Each member is released just before it is refilled, so playing another disc without
    // Close leaks no reference.
    ReleaseInto(m_pIDvdGB);
    HRESULT hr = platform::com::CoCreateInstance(CLSID_DvdGraphBuilder, nullptr, platform::com::CLSCTX_INPROC_SERVER,
                                                 IID_IDvdGraphBuilder, reinterpret_cast<void**>(&m_pIDvdGB));
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "CoCreateInstance(CLSID_DvdGraphBuilder, ...)", hr, kSource);
        return hr;
    }
    AM_DVD_RENDERSTATUS status;
    hr = m_pIDvdGB->RenderDvdVideoVolume(path.c_str(), m_dwRenderFlags, &status);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "m_pIDvdGB->RenderDvdVideoVolume(pszwDiscPath, m_dwRenderFlags, &buildStatus)",
                     hr, kSource);
        return hr;
    }
    // S_FALSE is a success code, so FAILED alone would let a partly rendered disc pass. A second
    // S_FALSE is turned into E_INVALIDARG below, because PlayDVD tests with FAILED too.
    if (hr == S_FALSE) {
        // Partly rendered: the path may name the disc's root rather than its VIDEO_TS folder.
        const std::string again = platform::dvdnav::VideoTsPath(path);
        hr = m_pIDvdGB->RenderDvdVideoVolume(again.c_str(), m_dwRenderFlags, &status);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kLogCategory, function, "m_pIDvdGB->RenderDvdVideoVolume(szPath, m_dwRenderFlags, &buildStatus)",
                         hr, kSource);
            return hr;
        }
        if (hr == S_FALSE) {
            LOG_ERROR_AT(kLogCategory, function, "m_pIDvdGB->RenderDvdVideoVolume(szPath, ...) == S_FALSE",
                         E_INVALIDARG, kSource);
            return E_INVALIDARG;
        }
        m_csFilePath = again;
    }
    ReleaseInto(m_pGraph);
    hr = m_pIDvdGB->GetFiltergraph(&m_pGraph);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "m_pIDvdGB->GetFiltergraph(&m_pGraph)", hr, kSource);
        return hr;
    }
    ReleaseInto(m_pIVW);
    hr = m_pIDvdGB->GetDvdInterface(IID_IVideoWindow, reinterpret_cast<void**>(&m_pIVW));
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "m_pIDvdGB->GetDvdInterface(IID_IVideoWindow, (void**)&m_pIVW)", hr, kSource);
        return hr;
    }
    ReleaseInto(m_pIDvdI2);
    hr = m_pIDvdGB->GetDvdInterface(IID_IDvdInfo2, reinterpret_cast<void**>(&m_pIDvdI2));
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "m_pIDvdGB->GetDvdInterface(IID_IDvdInfo2, (void**)&m_pIDvdI2)", hr, kSource);
        return hr;
    }
    ReleaseInto(m_pIDvdC2);
    hr = m_pIDvdGB->GetDvdInterface(IID_IDvdControl2, reinterpret_cast<void**>(&m_pIDvdC2));
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "m_pIDvdGB->GetDvdInterface(IID_IDvdControl2, (void**)&m_pIDvdC2)", hr,
                     kSource);
        return hr;
    }
    ReleaseInto(m_pDVDNav);
    // Found by name, so the string has to match the one the graph builder gave its navigator.
    // Close sends its Stop through this filter.
    hr = m_pGraph->FindFilterByName("DVD Navigator", &m_pDVDNav);
    if (FAILED(hr))
        LOG_ERROR_AT(kLogCategory, function, "m_pGraph->FindFilterByName(L\"DVD Navigator\", &m_pDVDNav)", hr, kSource);
    return hr;
}

HRESULT CDShowDVD::PlayDVDManual(const std::string& path)
{
    // The order matters: navigator, decoders and video renderer are all in the graph first, then
    // the disc is set, then the navigator's pins are rendered. No audio renderer is added here;
    // Render has to bring one in.
    constexpr const char* function = "CDShowDVD::PlayDVDManual";
    if (m_csDvdVidDecSel.empty() || m_csDvdAudDecSel.empty())
        return E_UNEXPECTED;
    ReleaseInto(m_pGraph);
    HRESULT hr = platform::com::CoCreateInstance(CLSID_FilterGraph, nullptr, platform::com::CLSCTX_INPROC_SERVER,
                                                 IID_IGraphBuilder, reinterpret_cast<void**>(&m_pGraph));
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "CoCreateInstance(CLSID_FilterGraph, ...)", hr, kSource);
        return hr;
    }
    ReleaseInto(m_pDVDNav);
    hr = AddFilterByCLSID(m_pGraph, CLSID_DVDNavigator, "DShow DVD Navigator", &m_pDVDNav);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "AddFilterByCLSID(m_pGraph, CLSID_DVDNavigator, L\"DShow DVD Navigator\", &m_pDVDNav)",
                     hr, kSource);
        return hr;
    }
    ComPtr<IBaseFilter> videoDecoder, audioDecoder, renderer;
    hr = CreateFilterFromDisplayName(DecoderDisplayName(m_csDvdVidDecSel).c_str(), &videoDecoder);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "CreateFilterFromDisplayName(szVidDecDisplayName, &pVidDec)", hr, kSource);
        return hr;
    }
    hr = CreateFilterFromDisplayName(DecoderDisplayName(m_csDvdAudDecSel).c_str(), &audioDecoder);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "CreateFilterFromDisplayName(szAudDecDisplayName, &pAudDec)", hr, kSource);
        return hr;
    }
    // Render tries filters already in the graph before it looks for installed ones, so adding the
    // decoders beforehand gives the chosen ones the first chance.
    hr = m_pGraph->AddFilter(videoDecoder.Get(), m_csDvdVidDecSel.c_str());
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "m_pGraph->AddFilter(pVidDec, m_csDvdVidDecSel)", hr, kSource);
        return hr;
    }
    hr = m_pGraph->AddFilter(audioDecoder.Get(), m_csDvdAudDecSel.c_str());
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "m_pGraph->AddFilter(pAudDec, m_csDvdAudDecSel)", hr, kSource);
        return hr;
    }
    hr = AddFilterByCLSID(m_pGraph, CLSID_VideoMixingRenderer9, "Vid Renderer9", &renderer);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "AddFilterByCLSID(m_pGraph, CLSID_VideoMixingRenderer9, L\"Vid Renderer9\", &pVMR9)",
                     hr, kSource);
        return hr;
    }
    // VMR9 takes a rendering mode only before its pins are connected, so this precedes the Render
    // calls. The result is not checked; without this interface the renderer keeps its default
    // mode.
    ComPtr<IVMRFilterConfig9> config;
    if (SUCCEEDED(QueryInto(renderer.Get(), &config)))
        config->SetRenderingMode(VMR9Mode_Windowless);
    // Held in a local until the build is complete, so a build that fails on the way leaves
    // m_pIDvdC2 untouched.
    ComPtr<IDvdControl2> control;
    hr = QueryInto(m_pDVDNav, &control);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "m_pDVDNav->QueryInterface(IID_IDvdControl2, (void **)&m_pIDvdC2)", hr, kSource);
        return hr;
    }
    // Our navigator knows its streams once it has the disc: the directory is set (and the
    // navigator placed where the disc starts) before the pins are rendered, not after.
    hr = control->SetDVDDirectory(path.c_str());
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "m_pIDvdC2->SetDVDDirectory(pszwDiscPath)", hr, kSource);
        return hr;
    }
    if (hr == S_FALSE) {
        const std::string again = platform::dvdnav::VideoTsPath(path);
        hr = control->SetDVDDirectory(again.c_str());
        if (FAILED(hr)) {
            LOG_ERROR_AT(kLogCategory, function, "m_pIDvdC2->SetDVDDirectory(szPath)", hr, kSource);
            return hr;
        }
        m_csFilePath = again;
    }
    // hr is reused below, so the directory's success code is put aside and returned at the end.
    // PlayDVD takes any success code, S_FALSE included, as a finished build.
    const HRESULT directoryResult = hr;
    hr = platform::dvdnav::StartDisc(control.Get());
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "StartDisc(m_pIDvdC2)", hr, kSource);
        return hr;
    }
    // A pin that cannot be found ends the build, while one that offers no type is passed over, so
    // a title without subpictures still gets its graph.
    for (const char* name : {"Video", "AC3", "SubPicture"}) {
        ComPtr<IPin> pin;
        hr = m_pDVDNav->FindPin(name, &pin);
        if (FAILED(hr) || !pin) {
            LOG_ERROR_AT(kLogCategory, function, "m_pDVDNav->FindPin(szPinName, &pPin)", FAILED(hr) ? hr : E_POINTER,
                         kSource);
            return FAILED(hr) ? hr : E_POINTER;
        }
        if (!platform::dvdnav::OffersType(pin.Get()))
            continue;   // a stream the title does not have
        hr = m_pGraph->Render(pin.Get());
        if (FAILED(hr)) {
            LOG_ERROR_AT(kLogCategory, function, "m_pGraph->Render(pPin)", hr, kSource);
            return hr;
        }
    }
    ReleaseInto(m_pIVW);
    hr = QueryInto(m_pGraph, &m_pIVW);
    if (FAILED(hr))   // the windowless renderer answers through a window face of its own
        hr = platform::dvdnav::CreateRendererVideoWindow(renderer.Get(), &m_pIVW);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "m_pGraph->QueryInterface(IID_IVideoWindow, (void **)&m_pIVW)", hr, kSource);
        return hr;
    }
    ReleaseInto(m_pIDvdI2);
    hr = QueryInto(m_pDVDNav, &m_pIDvdI2);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "m_pDVDNav->QueryInterface(IID_IDvdInfo2, (void **)&m_pIDvdI2)", hr, kSource);
        return hr;
    }
    ReleaseInto(m_pIDvdC2);
    // Detach hands the local's reference to the member without counting again, so there is one to
    // release.
    m_pIDvdC2 = control.Detach();
    return directoryResult;
}

// Points seeking, angle and position calls at a navigator made elsewhere; Run, volume and events
// still need what PlayDVD sets. Both interfaces are fetched into locals first, so a failure leaves
// the present navigator in place.
HRESULT CDShowDVD::UseNavigator(IBaseFilter* navigator)
{
    if (!navigator)
        return E_POINTER;
    IDvdInfo2* info = nullptr;
    IDvdControl2* control = nullptr;
    HRESULT hr = QueryInto(navigator, &info);
    if (SUCCEEDED(hr))
        hr = QueryInto(navigator, &control);
    if (FAILED(hr)) {
        ReleaseInto(info);
        return hr;
    }
    // Counted before the releases below, because the caller may pass the navigator already held
    // and releasing first could destroy it. info and control already carry the references
    // QueryInterface gave.
    navigator->AddRef();
    ReleaseInto(m_pDVDNav);
    ReleaseInto(m_pIDvdI2);
    ReleaseInto(m_pIDvdC2);
    m_pDVDNav = navigator;
    m_pIDvdI2 = info;
    m_pIDvdC2 = control;
    return S_OK;
}

HRESULT CDShowDVD::Run()
{
    if (!m_pIMC) {
        LOG_ERROR_AT(kLogCategory, "CDShowDVD::Run", "m_pIMC", E_POINTER, kSource);
        return E_POINTER;
    }
    const HRESULT hr = m_pIMC->Run();
    if (FAILED(hr))
        LOG_ERROR_AT(kLogCategory, "CDShowDVD::Run", "m_pIMC->Run()", hr, kSource);
    return hr;
}

HRESULT CDShowDVD::Close()
{
    // Takes the player down in a fixed order: navigator, notification, graph, video window,
    // references. A second call after a complete one finds null members and returns S_OK.
    constexpr const char* function = "CDShowDVD::Close";
    HRESULT hr = S_OK;
    if (m_pDVDNav) {
        ComPtr<IDvdControl2> control;
        if (SUCCEEDED(QueryInto(m_pDVDNav, &control)))
            hr = control->Stop();
    }
    if (m_pEvent) {
        hr = m_pEvent->SetNotifyWindow({}, 0, 0);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kLogCategory, function, "m_pEvent->SetNotifyWindow((OAHWND)NULL, 0, 0)", hr, kSource);
            return hr;
        }
    }
    // The streaming threads end with the graph's stop, before the filters are let go.
    if (m_pIMC)
        m_pIMC->Stop();
    // The owner is cleared while the interface is still held; a video window that kept it could go
    // on sending messages to that window. Failures here are logged but do not hold up the
    // releases.
    if (m_pIVW) {
        hr = m_pIVW->put_Visible(OAFALSE);
        if (FAILED(hr))
            LOG_ERROR_AT(kLogCategory, function, "m_pIVW->put_Visible(OAFALSE)", hr, kSource);
        hr = m_pIVW->put_Owner(nullptr);
        if (FAILED(hr))
            LOG_ERROR_AT(kLogCategory, function, "m_pIVW->put_Owner(NULL)", hr, kSource);
    }
    ReleaseAll();
    return hr;
}

// ---- events, window, position ----

HRESULT CDShowDVD::GetDVDEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2)
{
    // Takes one event off the queue, so a caller repeats it until it fails. The zero timeout makes
    // GetEvent return at once, with a failure when the queue is empty, and the caller's three
    // values then stay as they were.
    if (!code || !param1 || !param2)
        return E_INVALIDARG;
    if (!m_pEvent)
        return E_POINTER;
    LONG c = 0;
    LONG_PTR p1 = 0, p2 = 0;
    const HRESULT hr = m_pEvent->GetEvent(&c, &p1, &p2, 0);
    if (FAILED(hr))
        return hr;
    m_pEvent->FreeEventParams(c, p1, p2);
    *code = c;
    *param1 = p1;
    *param2 = p2;
    return hr;
}

HRESULT CDShowDVD::SetNotifyWindow(platform::win::WindowRef window)
{
    // The posted message only says that events are waiting; the receiver fetches them with
    // GetDVDEvent. PlayDVD must have set m_pEvent before this call.
    if (!m_pEvent) {
        LOG_ERROR_AT(kLogCategory, "CDShowDVD::SetNotifyWindow", "m_pEvent", E_POINTER, kSource);
        return E_POINTER;
    }
    const HRESULT hr = m_pEvent->SetNotifyWindow(std::move(window), LONG(kGraphNotification), 0);
    if (FAILED(hr))
        LOG_ERROR_AT(kLogCategory, "CDShowDVD::SetNotifyWindow",
                     "m_pEvent->SetNotifyWindow((OAHWND)hWnd, WM_DSHOWGRAPH_NOTIFICATION, 0)", hr, kSource);
    return hr;
}

// To be called when the owner window changes size, as the video window keeps the position last
// set. Without an owner window the rectangle is empty and the video gets zero size.
HRESULT CDShowDVD::UpdateVideoWndSize()
{
    if (!m_pIVW) {
        LOG_ERROR_AT(kLogCategory, "CDShowDVD::UpdateVideoWndSize", "m_pIVW", E_POINTER, kSource);
        return E_POINTER;
    }
    const RECT rc = m_hVideoWindow ? m_hVideoWindow->GetClientRect() : RECT{};
    const HRESULT hr = m_pIVW->SetWindowPosition(rc.left, rc.top, rc.right, rc.bottom);
    if (FAILED(hr))
        LOG_ERROR_AT(kLogCategory, "CDShowDVD::UpdateVideoWndSize",
                     "m_pIVW->SetWindowPosition(rc.left, rc.top, rc.right, rc.bottom)", hr, kSource);
    return hr;
}

HRESULT CDShowDVD::GetCurrentPos(REFERENCE_TIME* position)
{
    if (!position)
        return E_INVALIDARG;
    if (!m_pIDvdI2) {
        LOG_ERROR_AT(kLogCategory, "CDShowDVD::GetCurrentPos", "m_pIDvdI2", E_POINTER, kSource);
        return E_POINTER;
    }
    DVD_PLAYBACK_LOCATION2 location{};
    HRESULT hr = m_pIDvdI2->GetCurrentLocation(&location);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, "CDShowDVD::GetCurrentPos", "m_pIDvdI2->GetCurrentLocation(&dvdLocation)", hr, kSource);
        return hr;
    }
    return bnx::dvd2refTime(&location.TimeCode, position);
}

HRESULT CDShowDVD::put_Volume(long volume)
{
    // The value is passed on unchanged, in DirectShow's scale of hundredths of a decibel: -10000
    // is silence and 0 full volume.
    constexpr const char* function = "CDShowDVD::put_Volume";
    if (!m_pGraph) {
        LOG_ERROR_AT(kLogCategory, function, "m_pGraph", E_POINTER, kSource);
        return E_POINTER;
    }
    ComPtr<IBaseFilter> renderer;
    ComPtr<IBasicAudio> audio;
    HRESULT hr = m_pGraph->FindFilterByName("DSound Renderer", &renderer);
    if (SUCCEEDED(hr) && renderer)
        hr = QueryInto(renderer.Get(), &audio);
    else
        // A graph built by hand names its audio renderer as the installed filter is named; the
        // graph's own IBasicAudio reaches it there.
        hr = QueryInto(m_pGraph, &audio);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "pRenderer->QueryInterface(IID_IBasicAudio, (void **)&pBA)", hr, kSource);
        return hr;
    }
    hr = audio->put_Volume(LONG(volume));
    if (FAILED(hr))
        LOG_ERROR_AT(kLogCategory, function, "pBA->put_Volume(lVolume)", hr, kSource);
    return hr;
}

// ---- navigation ----

HRESULT CDShowDVD::SeekFrame(int type)
{
    // Start and end go to an absolute time in the title; next and previous read the current
    // location and move one frame from it. An unknown type returns E_INVALIDARG without sending a
    // command.
    constexpr const char* function = "CDShowDVD::SeekFrame";
    if (!m_pIDvdI2 || !m_pIDvdC2) {
        LOG_ERROR_AT(kLogCategory, function, "m_pIDvdI2 && m_pIDvdC2", E_POINTER, kSource);
        return E_POINTER;
    }
    // Block makes the call wait until the command is done, and Flush drops what is queued in the
    // graph, so the new picture shows without the old ones playing out first.
    constexpr DWORD kFlags = DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush;
    HRESULT hr = S_OK;
    switch (type) {
    case SEEK_FRAME_START: {
        DVD_HMSF_TIMECODE start{};
        hr = m_pIDvdC2->PlayAtTime(&start, kFlags, nullptr);
        break;
    }
    case SEEK_FRAME_END: {
        DVD_HMSF_TIMECODE total{};
        ULONG flags = 0;
        hr = m_pIDvdI2->GetTotalTitleTime(&total, &flags);
        if (FAILED(hr))
            break;
        // The title's length is the place just past its last picture, where no play can
        // start: the end is the last frame before it.
        DVD_HMSF_TIMECODE last = StepFrame(total, FramesPerSecond(flags), false);
        // A 25-frame title of 00:10:00:00 is thus entered at 00:09:59:24, and one of zero length
        // at 00:00:00:00.
        hr = m_pIDvdC2->PlayAtTime(&last, kFlags, nullptr);
        break;
    }
    case SEEK_FRAME_NEXT:
    case SEEK_FRAME_PREV: {
        DVD_PLAYBACK_LOCATION2 location{};
        hr = m_pIDvdI2->GetCurrentLocation(&location);
        if (FAILED(hr)) {
            LOG_ERROR_AT(kLogCategory, function, "m_pIDvdI2->GetCurrentLocation(&dvdLocation)", hr, kSource);
            return hr;
        }
        DVD_HMSF_TIMECODE tc =
            StepFrame(location.TimeCode, FramesPerSecond(location.TimeCodeFlags), type == SEEK_FRAME_NEXT);
        // PlayAtTime starts playback, so without the second Pause a frame step would run on. hr
        // keeps the result of PlayAtTime; those of Pause are not looked at.
        m_pIDvdC2->Pause(1);
        hr = m_pIDvdC2->PlayAtTime(&tc, kFlags, nullptr);
        m_pIDvdC2->Pause(1);
        break;
    }
    default:
        return E_INVALIDARG;
    }
    if (FAILED(hr))
        LOG_ERROR_AT(kLogCategory, function, "m_pIDvdC2->PlayAtTime(&dvdTimeCode, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, NULL)",
                     hr, kSource);
    return hr;
}

HRESULT CDShowDVD::SelectNextAngle()
{
    constexpr const char* function = "CDShowDVD::SelectNextAngle";
    if (!m_pIDvdI2 || !m_pIDvdC2) {
        LOG_ERROR_AT(kLogCategory, function, "m_pIDvdI2 && m_pIDvdC2", E_POINTER, kSource);
        return E_POINTER;
    }
    ULONG available = 0, current = 0;
    HRESULT hr = m_pIDvdI2->GetCurrentAngle(&available, &current);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "m_pIDvdI2->GetCurrentAngle(&ulAnglesAvailable, &ulCurrentAngle)", hr, kSource);
        return hr;
    }
    // Angles count from 1. With 3 available, angle 2 leads to 3, and 3 leads to 4, which is past
    // the end and becomes 1. A single angle selects itself again.
    ULONG next = current + 1;
    if (next > available)
        next = 1;
    hr = m_pIDvdC2->SelectAngle(next, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, nullptr);
    if (FAILED(hr))
        LOG_ERROR_AT(kLogCategory, function, "m_pIDvdC2->SelectAngle(ulNextAngle, DVD_CMD_FLAG_Block | DVD_CMD_FLAG_Flush, NULL)",
                     hr, kSource);
    return hr;
}

HRESULT CDShowDVD::SetPlaySpeed(int direction, double speed)
{
    // Keeps the speed in members and sends nothing to the navigator. Setting one direction zeroes
    // the other, so GetPlaySpeed answers 0 for it. An unknown direction changes nothing and still
    // gives S_OK.
    if (direction == PLAY_DIRECTION_FORWARD) {
        m_dForwardSpeed = speed;
        m_dBackwardSpeed = 0;
        m_nPlayDirection = direction;
    } else if (direction == PLAY_DIRECTION_BACKWARD) {
        m_dBackwardSpeed = speed;
        m_dForwardSpeed = 0;
        m_nPlayDirection = direction;
    }
    return S_OK;
}

double CDShowDVD::GetPlaySpeed(int direction) const
{
    if (direction == PLAY_DIRECTION_FORWARD)
        return m_dForwardSpeed;
    if (direction == PLAY_DIRECTION_BACKWARD)
        return m_dBackwardSpeed;
    return 0;
}

// ---- discs and drives ----

int CDShowDVD::IsDVDFolder(const std::string& folder)
{
    // Returns 0 when the folder is found and 1 when not, so the result must not be read as a bool.
    // A path containing VIDEO_TS, in exactly this case, is tested as given; for others the derived
    // VIDEO_TS path is tested.
    std::string test = folder;
    if (folder.find("VIDEO_TS") == std::string::npos)
        test = platform::dvdnav::VideoTsPath(folder);
    std::error_code ec;
    if (!std::filesystem::exists(test, ec))
        return 1;
    // The folder is kept as given, not the tested path; both builds try the VIDEO_TS path
    // themselves after an S_FALSE. When nothing is found the previous path stays.
    m_csFilePath = folder;
    return 0;
}

HRESULT CDShowDVD::FindDVDDrives(std::map<int, std::string>* roots, std::map<int, std::string>* labels)
{
    if (!roots || !labels)
        return E_INVALIDARG;
    // The member tables start afresh, but the caller's maps are only written at 0, 1, 2 and so on:
    // old entries beyond the new count would stay, so empty maps should be passed.
    m_DriveRoots.clear();
    m_DriveLabels.clear();
    int index = 0;
    for (const auto& drive : platform::dvdnav::FindDvdDrives(m_DriveSources)) {
        (*labels)[index] = drive.label;
        m_DriveLabels[index] = drive.label;
        (*roots)[index] = drive.root;
        m_DriveRoots[index] = drive.root;
        ++index;
    }
    return S_OK;
}

HRESULT CDShowDVD::SelectDrive(int index)
{
    // The index is one that FindDVDDrives gave out. An unknown one leaves the path as it was and
    // also returns S_OK, so the result does not tell whether a drive was chosen.
    const auto it = m_DriveRoots.find(index);
    if (it != m_DriveRoots.end())
        m_csFilePath = it->second;
    return S_OK;
}

// ---- decoders ----

std::string CDShowDVD::DecoderDisplayName(const std::string& entry)
{
    // Takes apart the form GetDecList writes, name(display name): "Dec(abc)" gives "abc". An entry
    // without a bracket gives an empty string.
    const size_t open = entry.find('(');
    if (open == std::string::npos)
        return {};
    // The part after the first "(" up to the next one, as a split at "(" gives it.
    std::string name = entry.substr(open + 1);
    const size_t next = name.find('(');
    if (next != std::string::npos)
        name.resize(next);
    std::string out;
    for (const char c : name)
        if (c != ')')
            out.push_back(c);
    return out;
}

namespace {

// Tests installed filters one at a time in a scratch graph: each is added, tried between the
// navigator's pin and a renderer, and removed. Matches are appended to list, which is not emptied
// first, and stay there even when a later AddFilter fails.
HRESULT GetDecList(bool video, std::vector<std::string>& list)
{
    const char* function = video ? "CDShowDVD::GetVidDecList" : "CDShowDVD::GetAudDecList";
    platform::dvdnav::RegisterDvdGraphBuilder();   // class-wide: no player object may exist yet
    ComPtr<IGraphBuilder> graph;
    HRESULT hr = graph.CoCreateInstance(CLSID_FilterGraph, nullptr, platform::com::CLSCTX_INPROC_SERVER);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "CoCreateInstance(CLSID_FilterGraph, ...)", hr, kSource);
        return hr;
    }
    ComPtr<ICreateDevEnum> devices;
    hr = devices.CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, platform::com::CLSCTX_INPROC_SERVER);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "CoCreateInstance(CLSID_SystemDeviceEnum, ...)", hr, kSource);
        return hr;
    }
    ComPtr<platform::com::IEnumMoniker> monikers;
    hr = devices->CreateClassEnumerator(CLSID_LegacyAmFilterCategory, &monikers, 0);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "pSysDevEnum->CreateClassEnumerator(CLSID_LegacyAmFilterCategory, &pEnumCat, 0)",
                     hr, kSource);
        return hr;
    }
    // An empty category is answered with S_FALSE and a null enumerator, which a test with FAILED
    // alone would let through to the loop.
    if (hr == S_FALSE || !monikers)
        return S_FALSE;
    ComPtr<IBaseFilter> navigator;
    hr = AddFilterByCLSID(graph.Get(), CLSID_DVDNavigator, "DVD Navigator", &navigator);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "AddFilterByCLSID(pGB, CLSID_DVDNavigator, L\"DVD Navigator\", &pDVDNav)", hr,
                     kSource);
        return hr;
    }
    ComPtr<IPin> navigatorPin;
    hr = navigator->FindPin(video ? "Video" : "AC3", &navigatorPin);
    if (FAILED(hr) || !navigatorPin) {
        LOG_ERROR_AT(kLogCategory, function, "pDVDNav->FindPin(szPinName, &pDVDNavPin)", FAILED(hr) ? hr : E_POINTER,
                     kSource);
        return FAILED(hr) ? hr : E_POINTER;
    }
    hr = S_OK;
    for (;;) {
        platform::com::IMoniker* raw = nullptr;
        ULONG got = 0;
        if (monikers->Next(1, &raw, &got) != S_OK || got != 1 || !raw)
            break;
        ComPtr<platform::com::IMoniker> moniker;
        moniker.Attach(raw);
        // A filter that cannot be named, read or created is skipped with hr still S_OK, so one
        // unusable entry does not end the search.
        std::string displayName;
        if (FAILED(moniker->GetDisplayName(nullptr, nullptr, &displayName)))
            continue;
        ComPtr<platform::com::IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, platform::com::IID_IPropertyBag, reinterpret_cast<void**>(&bag))) ||
            !bag)
            continue;
        platform::com::VARIANT name;
        if (FAILED(bag->Read("FriendlyName", &name, nullptr)) || name.vt != platform::com::VT_BSTR)
            continue;
        if (IEquals(name.bstrVal, "WMT Screen Capture filter"))
            continue;
        ComPtr<IBaseFilter> candidate;
        if (FAILED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&candidate))) ||
            !candidate)
            continue;
        hr = graph->AddFilter(candidate.Get(), name.bstrVal.c_str());
        if (FAILED(hr)) {
            // A graph that takes no more filters takes no later candidate either.
            LOG_ERROR_AT(kLogCategory, function, "pGB->AddFilter(pFilter, varName.bstrVal)", hr, kSource);
            break;
        }
        // S_OK stands for a complete chain; S_FALSE, a candidate without an output pin, is a
        // success code but no match. The entry joins friendly name and display name in the form
        // DecoderDisplayName takes apart.
        const HRESULT connected = CDShowDVD::Connect(video, graph.Get(), navigatorPin.Get(), candidate.Get());
        if (connected == S_OK)
            list.push_back(name.bstrVal + "(" + displayName + ")");
        // A candidate that refuses the navigator's stream is no decoder of it: the table lists
        // every installed filter, so ending here would hide the decoders that follow.
        graph->RemoveFilter(candidate.Get());
        // AddFilter can succeed with another code than S_OK, for instance when it had to alter a
        // duplicate name; the reset keeps that from becoming the result of the search.
        hr = S_OK;
    }
    return hr;
}

} // namespace

HRESULT CDShowDVD::GetVidDecList(std::vector<std::string>& list) { return GetDecList(true, list); }

HRESULT CDShowDVD::GetAudDecList(std::vector<std::string>& list) { return GetDecList(false, list); }

HRESULT CDShowDVD::Connect(bool video, IGraphBuilder* graph, IPin* navigatorPin, IBaseFilter* candidate)
{
    // Tells whether the candidate can sit between the navigator and a renderer: S_OK when both
    // connections succeed, S_FALSE when it has no output pin, else an error. The caller adds the
    // candidate to the graph beforehand and removes it afterwards.
    constexpr const char* function = "CDShowDVD::Connect";
    if (!graph || !navigatorPin || !candidate)
        return E_POINTER;
    // The first pin of either direction is tried as the input; if it is an output pin,
    // ConnectDirect fails below and the candidate is turned down.
    ComPtr<IPin> first = FirstPin(candidate, nullptr);
    if (!first)
        return E_UNEXPECTED;
    graph->Disconnect(navigatorPin);
    graph->Disconnect(first.Get());
    // ConnectDirect puts no other filter in between, so success speaks for this candidate alone.
    // The null media type leaves the format to the two pins.
    HRESULT hr = graph->ConnectDirect(navigatorPin, first.Get(), nullptr);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "pGB->ConnectDirect(pDVDNavPin, pFilterPin, NULL)", hr, kSource);
        return hr;
    }
    const PIN_DIRECTION output = PINDIR_OUTPUT;
    HRESULT enumResult = S_FALSE;
    // Looked for after the input is connected, because a filter may add output pins only once it
    // knows its input type.
    ComPtr<IPin> out = FirstPin(candidate, &output, &enumResult);
    if (!out) {
        graph->Disconnect(navigatorPin);
        graph->Disconnect(first.Get());
        return FAILED(enumResult) ? enumResult : S_FALSE;
    }
    ComPtr<IBaseFilter> renderer;
    hr = AddFilterByCLSID(graph, video ? CLSID_VideoMixingRenderer9 : CLSID_DSoundRender, "Vid Renderer", &renderer);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "AddFilterByCLSID(pGB, clsidRenderer, L\"Vid Renderer\", &pRenderer)", hr,
                     kSource);
        graph->Disconnect(navigatorPin);
        graph->Disconnect(first.Get());
        return hr;
    }
    if (video) {
        ComPtr<IVMRFilterConfig9> config;
        if (SUCCEEDED(QueryInto(renderer.Get(), &config)))
            config->SetRenderingMode(VMR9Mode_Windowless);
    }
    hr = bnx::DirectConnectFilters(graph, candidate, renderer.Get());
    // Undone before hr is tested, so success and failure leave the same graph for the next
    // candidate. RemoveFilter also breaks the renderer's own connection.
    graph->Disconnect(navigatorPin);
    graph->Disconnect(first.Get());
    graph->RemoveFilter(renderer.Get());
    if (FAILED(hr)) {
        LOG_ERROR_AT(kLogCategory, function, "bnx::DirectConnectFilters(pGB, pFilter, pRenderer)", hr, kSource);
        return hr;
    }
    // Any success code of the connection becomes plain S_OK, the single value GetDecList counts as
    // a match.
    return S_OK;
}
