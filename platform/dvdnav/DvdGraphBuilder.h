#pragma once
// The DVD graph builder (CLSID_DvdGraphBuilder): builds the playback graph of a DVD-Video
// volume in a filter graph of its own:
//
//   "DVD Navigator" --Video------> MPEG-2 video decoder --> "Video Mixing Renderer 9" (windowless)
//                   --SubPicture-> (the decoder's "SubPicture" pin)
//                   --AC3--------> MPEG audio decoder ----> "DSound Renderer"
//
// Contract
// - RenderDvdVideoVolume may be called again (after a partial build, with another path): each
//   call starts from an empty graph. A null or empty path means the first drive that holds a
//   DVD-Video disc (DvdDrives.h); with none the call answers VFW_E_DVD_RENDERFAIL (logged) and
//   never opens "".
// - S_FALSE is a partial build: the volume could not be opened (bDvdVolInvalid) or a stream
//   could not be rendered (its AM_DVD_STREAM_* bit in dwFailedStreamsFlag). The graph keeps
//   what was built.
// - The navigator is given the volume and started as the disc says (StartDisc below): Run
//   plays the disc's first-play program (a disc with menus usually opens in one), or title 1
//   from its start on a disc without menus. Either way its pins have their types first.
// - GetDvdInterface hands out counted interfaces: IDvdControl2, IDvdInfo2 and IBnxDvdNav of the
//   navigator, IVideoWindow (a window face over the renderer's windowless control),
//   IVMRWindowlessControl9 and IVMRFilterConfig9 of the renderer, IBasicAudio of the audio
//   renderer. Before a build, or for a part the build lacks: E_NOINTERFACE.
// - The object is used from the thread that owns the graph.
#include "platform/dshow/DvdInterfaces.h"
#include "platform/dshow/Interfaces.h"

namespace platform::dshow {

inline constexpr HRESULT VFW_E_DVD_GRAPHNOTREADY = MakeHResult(0x80040279);
inline constexpr HRESULT VFW_E_DVD_RENDERFAIL = MakeHResult(0x8004027A);
inline constexpr HRESULT VFW_E_DVD_DECNOTENOUGH = MakeHResult(0x8004027B);

enum AM_DVD_STREAM_FLAGS : DWORD {
    AM_DVD_STREAM_VIDEO = 0x1,
    AM_DVD_STREAM_AUDIO = 0x2,
    AM_DVD_STREAM_SUBPIC = 0x4,
};

struct AM_DVD_RENDERSTATUS {
    HRESULT hrVPEStatus = S_OK;
    BOOL bDvdVolInvalid = 0;
    BOOL bDvdVolUnknown = 0;
    BOOL bNoLine21In = 0;
    BOOL bNoLine21Out = 0;
    int32_t iNumStreams = 0;
    int32_t iNumStreamsFailed = 0;
    DWORD dwFailedStreamsFlag = 0;
};

struct IDvdGraphBuilder : IUnknown {
    static constexpr IID kIID = MakeGuid("FCC152B6-F372-11D0-8E00-00C04FD7C08B");
    // The builder's graph (counted); it exists from the builder's creation.
    virtual HRESULT GetFiltergraph(IGraphBuilder** graph) = 0;
    virtual HRESULT GetDvdInterface(REFIID riid, void** ppv) = 0;
    // `path`: a VIDEO_TS folder or a folder holding one; `status` may be null.
    virtual HRESULT RenderDvdVideoVolume(const char* path, DWORD flags, AM_DVD_RENDERSTATUS* status) = 0;

protected:
    ~IDvdGraphBuilder() = default;
};

inline constexpr IID IID_IDvdGraphBuilder = IDvdGraphBuilder::kIID;
inline constexpr CLSID CLSID_DvdGraphBuilder = MakeGuid("FCC152B7-F372-11D0-8E00-00C04FD7C08B");
// The navigator under its system name (the program's own navigator serves it).
inline constexpr CLSID CLSID_DVDNavigator = GUID_DSHOW_DVD_NAVIGATOR;

} // namespace platform::dshow

namespace platform::dvdnav {

// Registers the graph builder (and the navigator it uses); idempotent.
void RegisterDvdGraphBuilder();

// A window face (IVideoWindow, counted) over a windowless mixing renderer: the owner becomes
// the clipping window, the window position the destination rectangle; visibility and style are
// kept only. E_NOINTERFACE when the filter has no windowless control.
dshow::HRESULT CreateRendererVideoWindow(dshow::IBaseFilter* renderer, dshow::IVideoWindow** window);

// True when the pin offers a media type with a major type: the navigator's pins offer none for
// a stream the title lacks, and such a pin is left unconnected.
bool OffersType(dshow::IPin* pin);

// Places a navigator that was just given its disc where the disc starts: a disc with menus is
// left at its first-play program (the navigator reports DVD_DOMAIN_FirstPlay and its pins
// already offer its first title's streams); any other plays title 1. Answers the failure of
// the calls made.
dshow::HRESULT StartDisc(dshow::IDvdControl2* control);

} // namespace platform::dvdnav
