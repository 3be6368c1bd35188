#pragma once
// graphs/dvd/: DVD playing: the graph of the DVD navigator and its decoders, bookmarks and resume
// points, and the DVD settings.
//
// CDShowDVD: plays a DVD-Video disc or folder on the DVD navigator. The graph is built either by
// the DVD graph builder (automatic) or by hand with the decoders the user chose (manual); the
// video is placed in the player's video area, graph events go to the video window as message
// 1038, and the navigation operations the video window, the DVD menus and the main window use
// are here. It also lists the installed DVD decoders, finds the drives holding a DVD-Video
// disc and keeps the disc's bookmarks (DShowDVDBookmarks.cpp).
//
// Contract
// - UI thread only; no threads of its own. Graph events are posted to the notify window.
// - Interfaces are counted references held by the object; Close and the destructor release
//   them. A graph exists from a successful PlayDVD until Close.
// - Every operation that lacks the interface it needs answers E_POINTER (logged) and changes
//   nothing. Failures are logged in the player's error-line form with "CDShowDVD::<operation>",
//   the failing expression and "DShowDVD" with its line, and returned.
// - Paths are UTF-8 with "/" separators; a drive root plus "VIDEO_TS" never doubles the "/".
//
// States
//
//   no graph --PlayDVD ok--> built (stopped) --Run--> running
//       ^                         |                     |
//       +-------- Close ----------+---------------------+
//
//   A failed PlayDVD keeps what it obtained; the next Close releases it.
#include "graphs/dvd/DVDSettings.h"
#include "platform/dshow/DvdInterfaces.h"
#include "platform/dvdnav/DvdDrives.h"
#include "platform/win/Messages.h"
#include "platform/win/Window.h"

#include <map>
#include <string>
#include <vector>

namespace platform::dshow {
struct IDvdGraphBuilder;
}

class CDShowDVD {
public:
    using HRESULT = platform::com::HRESULT;

    // SeekFrame types.
    static constexpr int SEEK_FRAME_START = 0;
    static constexpr int SEEK_FRAME_END = 1;
    static constexpr int SEEK_FRAME_NEXT = 2;
    static constexpr int SEEK_FRAME_PREV = 3;
    // Play-speed directions.
    static constexpr int PLAY_DIRECTION_FORWARD = 1;
    static constexpr int PLAY_DIRECTION_BACKWARD = 2;

    CDShowDVD();
    ~CDShowDVD();
    CDShowDVD(const CDShowDVD&) = delete;
    CDShowDVD& operator=(const CDShowDVD&) = delete;

    // Builds the graph for `path` (null: the path last played, or the first drive found) and
    // attaches the video window. Callers stop and close a running DVD first.
    HRESULT PlayDVD(const char* path = nullptr);
    HRESULT PlayDVDAuto(const std::string& path);
    HRESULT PlayDVDManual(const std::string& path);
    HRESULT Run();
    HRESULT Close();

    // The navigator filter, not add-referenced; null without a graph.
    platform::dshow::IBaseFilter* GetDVDNav() const { return m_pDVDNav; }
    // Takes a navigator built elsewhere (a graph of the caller's, a scripted navigator) as the
    // one the navigation operations drive; its IDvdInfo2 and IDvdControl2 are held.
    HRESULT UseNavigator(platform::dshow::IBaseFilter* navigator);
    // Interfaces of the current graph for callers that drive it (not add-referenced).
    platform::dshow::IDvdInfo2* GetDvdInfo() const { return m_pIDvdI2; }
    platform::dshow::IDvdControl2* GetDvdControl() const { return m_pIDvdC2; }
    platform::dshow::IGraphBuilder* GetGraph() const { return m_pGraph; }

    // One pending event without waiting; all three out places are required (E_INVALIDARG).
    HRESULT GetDVDEvent(platform::dshow::LONG* code, platform::dshow::LONG_PTR* param1,
                        platform::dshow::LONG_PTR* param2);
    // Events are posted to `window` as WM_DSHOWGRAPH_NOTIFICATION (1038) with lParam 0.
    HRESULT SetNotifyWindow(platform::win::WindowRef window);
    // The window the video is placed in (the video window's video area).
    void SetVideoWindow(platform::win::HWND window) { m_hVideoWindow = window; }
    platform::win::HWND GetVideoWindow() const { return m_hVideoWindow; }
    HRESULT UpdateVideoWndSize();

    // The location's time code in 100 ns (frames dropped); `position` is required.
    HRESULT GetCurrentPos(platform::dshow::REFERENCE_TIME* position);
    // IBasicAudio units (-10000..0) on the filter named "DSound Renderer".
    HRESULT put_Volume(long volume);
    HRESULT SeekFrame(int type);
    HRESULT SelectNextAngle();

    HRESULT SetPlaySpeed(int direction, double speed);
    double GetPlaySpeed(int direction) const;
    int GetPlayDirection() const { return m_nPlayDirection; }
    void SetPaused(bool paused) { m_bPaused = paused; }
    bool IsPaused() const { return m_bPaused; }

    // The navigator's valid user operations as last reported (EC_DVD_VALID_UOPS_CHANGE).
    void SetValidUOPs(platform::dshow::ULONG uops) { m_ulValidUOPs = uops; }
    platform::dshow::ULONG GetValidUOPs() const { return m_ulValidUOPs; }

    // 0: the folder holds a disc and becomes the path to play; 1: refused.
    int IsDVDFolder(const std::string& folder);
    // The mounted drives holding a readable DVD-Video disc: index -> root and index -> label.
    HRESULT FindDVDDrives(std::map<int, std::string>* roots, std::map<int, std::string>* labels);
    // The index-th found drive's root becomes the path to play; other indexes change nothing.
    HRESULT SelectDrive(int index);
    // Where FindDVDDrives looks (tests point it at a mount table of their own).
    void SetDriveSources(const platform::dvdnav::DriveSources& sources) { m_DriveSources = sources; }
    const std::string& GetFilePath() const { return m_csFilePath; }

    // The installed DVD decoders as entries "<friendly name>(<display name>)", appended to
    // `list`. Class-wide: they use no member.
    static HRESULT GetVidDecList(std::vector<std::string>& list);
    static HRESULT GetAudDecList(std::vector<std::string>& list);
    // Connects the navigator's pin to the candidate's first pin and the candidate's first output
    // to a test renderer: S_OK when the candidate decodes, S_FALSE without an output pin.
    static HRESULT Connect(bool video, platform::dshow::IGraphBuilder* graph, platform::dshow::IPin* navigatorPin,
                           platform::dshow::IBaseFilter* candidate);
    // The display name inside a decoder entry: the part after "(" with every ")" removed.
    static std::string DecoderDisplayName(const std::string& entry);

    void SetVidDecSel(const std::string& entry) { m_csDvdVidDecSel = entry; }
    void SetAudDecSel(const std::string& entry) { m_csDvdAudDecSel = entry; }
    const std::string& GetVidDecSel() const { return m_csDvdVidDecSel; }
    const std::string& GetAudDecSel() const { return m_csDvdAudDecSel; }

    // Bookmarks (DShowDVDBookmarks.cpp).
    // The disc's bookmark file; empty without IDvdInfo2 or when the disc id cannot be read.
    std::string GetBookmarkFileName();
    // 0 saves the resume point, any other value a new bookmark.
    HRESULT SaveDVDBookmark(int index);
    HRESULT RestoreDVDBookmark(int number);
    std::map<int, std::string> GetBookmarkList() const { return m_BookmarkLabels; }

private:
    void ReleaseAll();

    std::string m_csFilePath;
    platform::dshow::DWORD m_dwRenderFlags = 0;
    platform::dshow::ULONG m_ulValidUOPs = 0;
    std::map<int, std::string> m_DriveRoots;
    std::map<int, std::string> m_DriveLabels;
    std::map<int, std::string> m_BookmarkLabels;

    platform::dshow::IGraphBuilder* m_pGraph = nullptr;         // counted
    platform::dshow::IDvdGraphBuilder* m_pIDvdGB = nullptr;     // counted; automatic build only
    platform::dshow::IDvdInfo2* m_pIDvdI2 = nullptr;            // counted
    platform::dshow::IDvdControl2* m_pIDvdC2 = nullptr;         // counted
    platform::dshow::IMediaControl* m_pIMC = nullptr;           // counted
    platform::dshow::IVideoWindow* m_pIVW = nullptr;            // counted
    platform::dshow::IMediaEventEx* m_pEvent = nullptr;         // counted
    platform::dshow::IBaseFilter* m_pDVDNav = nullptr;          // counted

    int m_nPlayDirection = PLAY_DIRECTION_FORWARD;
    double m_dForwardSpeed = 1.0;
    double m_dBackwardSpeed = 0.0;
    bool m_bPaused = false;

    std::string m_csDvdVidDecSel;
    std::string m_csDvdAudDecSel;
    platform::win::HWND m_hVideoWindow = nullptr;
    CDVDSettings m_Settings;
    platform::dvdnav::DriveSources m_DriveSources;
};
