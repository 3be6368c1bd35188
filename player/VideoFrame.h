#pragma once
// CVideoFrame: the player's output window. In media mode it plays files through the media editor:
// the video area (control 1001) is the editor's video child window and paints the windowless
// renderer's pictures; graph messages 1038/1039 come back as queued calls on this window's
// thread; the transport (play, pause, stop, frame steps, seeks), the main window's sliders and
// time text, on-screen messages, video sizes and full screen are driven from here. In DVD mode
// the DVD player (CDShowDVD) plays a disc folder or mounted disc into the same video area; its
// graph events arrive as message 1038 too, the DVD context menu and the main window's DVD
// buttons are built by the DVD menu object, and a disc's resume point is offered when it starts.
//
// Contract
// - Lives on the user-interface thread; every operation runs there.
// - Owns the media editor and the source description of the file open in it; the engine
//   factory is the application's.
// - Calls() records what the application and the other windows asked of the window (the
//   commands, opened items and on-screen texts), oldest first, so tests see what reached it.
#include <cstdint>
#include <functional>
#include <map>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "platform/dshow/DvdInterfaces.h"
#include "platform/ui/CommandRouter.h"
#include "platform/ui/Resources.h"

class QWindow;

namespace bnx {
class CEngineFactory;
class CDShowMediaEditor;
class CSrcFile;
}
namespace platform::ui {
class QtMessageTarget;
class TimerSet;
}
class CVideoArea;
class CDShowDVD;
class CDVDMenu;
class CNetworkItemDownload;
class CInfoStatic;
class CImgViewerView;
class MediaDropTarget;
class ScreenSaverInhibitor;
namespace platform::ui {
class VolumeWatch;
}

// Timers of the window.
inline constexpr uint32_t kTimerPosition = 100;   // position and sliders, every 300 ms while playing
inline constexpr uint32_t kTimerOSD = 106;        // ends an on-screen message

class CVideoFrame : public QWidget {
public:
    CVideoFrame();
    ~CVideoFrame() override;

    void SetMode(int mode);
    int GetMode() const { return m_mode; }

    bool IsFullScreen() const { return m_fullScreen; }
    void SetFullScreen(bool on);

    // Items and media files. A network item (an "http:/" URL) is taken at once (true) and
    // brought in on a worker under the wait cursor, with its progress on the on-screen display;
    // when it is in, its local copy is opened with the same play flag. Stop cancels it; a
    // failure shows nothing.
    bool OpenItem(const std::string& path, bool play);
    // The network item being brought in, or null.
    const CNetworkItemDownload* Download() const { return m_download.get(); }
    // 0 opened, 1 already open, negative: failure.
    int32_t OpenMedia(const std::string& path);
    int32_t OpenSourceFile(bnx::CSrcFile* source);
    void CloseMedia();
    void ShowViewForFile(const std::string& path);

    // Transport.
    void OnMenuPlay() { Record("play"), OnPlay(true); }
    void OnPlay(bool show);
    void OnPause();
    // The user's stop also ends an item still being brought in.
    void OnStop() { CancelDownload(), Stop(true, true), Record("stop"); }
    // Stops what plays. An item still being brought in goes on: what plays ending, failing or
    // losing its medium is no reason to drop the item asked for after it.
    void Stop(bool show, bool reopen);
    // Ends the bring-in of a network item, if one runs; nothing is opened from it.
    void CancelDownload();
    // Previous and next entry of the playlist (media files and pictures).
    void OnFirst();
    void OnLast();
    void OnPrevFrame();
    void OnNextFrame();
    void OnVideoSize50() { Record("size50"), SetVideoSize(50); }
    void OnVideoSize100() { Record("size100"), SetVideoSize(100); }
    void OnVideoSize200() { Record("size200"), SetVideoSize(200); }
    void SetVideoSize(int percent);
    // Starts the DVD player on its disc path (see PlayDVDFolder), fills the playlist's chapter
    // tree and offers the disc's resume point.
    void OnPlayDVD();
    // The playlist window's properties command (its selected entry).
    static void OnProperties();
    // A DVD chapter; title < 0: of the current title.
    void GotoChapter(int chapter, int title);

    // On-screen messages: true when shown. seconds < 0: VideoWnd\ShowStatus.
    bool ShowOSDText(const std::string& text, int seconds = -1);
    bool ShowStatusText(uint32_t id);
    bool ShowStatusText(const std::string& text) { return ShowOSDText(text); }
    // The information window is wanted or not; it shows only in DVD mode, where it has a text.
    void ShowInfoWindow(bool show);
    bool IsInfoWindowShown() const { return m_showInfo; }
    void OnShowInformation() { ShowInfoWindow(!m_showInfo); }
    CInfoStatic* InfoWindow() const { return m_info; }
    void PositionInfoWindow();
    void UpdateCurrentPos();

    // Volume -10000..0 and mute, handed to the media editor.
    void SetVolume(int level);
    void SetMute(bool mute);
    int VolumeLevel() const { return m_volumeLevel; }
    bool IsMuted() const { return m_muted; }

    // The open media file's duration in 100-ns units, when a file is open and says it.
    std::optional<int64_t> GetDuration() const;
    bool HasMediaFile() const;
    void SeekTo(int64_t time);

    // Graph messages (1038 and 1039) as the editor posts them; answered as the window answers.
    intptr_t OnPlayerNotify(uintptr_t wParam, intptr_t lParam);
    intptr_t OnEndOfSegment(uintptr_t wParam, intptr_t lParam);

    // The DVD player's speed and direction (2 backward); false without a DVD.
    bool GetDVDPlaySpeed(double& speed, int& direction) const;
    // Whether a folder holds a DVD-Video disc: 0 yes (it becomes the DVD player's disc path),
    // 1 no, negative when it cannot be read.
    int IsDVDFolder(const std::string& path);

    // DVD playback.
    CDShowDVD* GetDVDPlayer() const { return m_DVDPlayer.get(); }
    CDVDMenu* GetDVDMenu() const { return m_pDVDMenu.get(); }
    // The Go To menu's entries: entry number -> "title-chapter".
    std::map<int, std::string>& DVDTitleChapterMap() { return m_DVDTitleChpEvent; }
    std::string GetDVDMediaInformation();
    // The DVD context menu (menu 160) with its pop-ups built, as it would be shown.
    std::optional<platform::ui::Menu> BuildDVDContextMenu();
    void BuildDVDMenu(platform::ui::Menu& menu);
    void UpdateDVDMenuItems(platform::ui::Menu& menu);
    // A point of the video area to the picture's own pixels (false outside the picture).
    bool VideoAreaToPicture(QPoint at, long* x, long* y);
    // The mouse over and on the video area in DVD mode: menu buttons are highlighted, the hand
    // cursor shows over them, a click activates them.
    void OnDVDMouseMove(QPoint at);
    // The disc went to another domain (a DVD_DOMAIN): outside a title the main window's title,
    // chapter and time show no title (a title's events set them again).
    void OnDVDDomainChange(long domain);
    // Outside a title (a menu, a stop): no title position, no chapter.
    void ShowNoTitlePosition();
    void OnDVDMouseDown(QPoint at);

    // The engine factory the window probes and opens files with (not owned; null until loaded).
    void SetEngineFactory(bnx::CEngineFactory* factory) { m_pEngineFactory = factory; }
    bnx::CEngineFactory* GetEngineFactory() const { return m_pEngineFactory; }

    bnx::CDShowMediaEditor& Editor() { return *m_editor; }
    bnx::CSrcFile* GetSourceFile() const { return m_pSrcFile.get(); }
    CVideoArea* VideoArea() const { return m_videoArea; }
    CImgViewerView* ImageView() const { return m_imageView; }
    platform::ui::TimerSet& Timers() { return *m_timers; }
    bool IsPlaying() const { return m_playing; }
    // The on-screen message window while one is shown, else null.
    CInfoStatic* OSDWindow() const { return m_osd; }

    // The window's commands (its menus and the accelerators that reach it).
    platform::ui::CommandRouter& Router() { return m_router; }
    bool OnCommand(uint32_t id) { return m_router.Route(id); }
    // The media context menu at a screen point (a right click on the window).
    void ShowContextMenu(QPoint at);

    // A volume was taken away (unmounted, its device gone). A media file on it stops as a user
    // stop would, since the rest of it can no longer be read.
    void OnVolumeRemoved(const std::string& mountPoint);

    // What was asked of the window, oldest first.
    const std::vector<std::string>& Calls() const { return m_calls; }
    void ClearCalls() { m_calls.clear(); }
    // Stands in for an open file or a running DVD in tests.
    void SetMediaForTest(bool open, std::optional<int64_t> duration) { m_testMedia = open, m_testDuration = duration; }
    void SetDVDSpeedForTest(std::function<bool(double&, int&)> source) { m_dvdSpeed = std::move(source); }
    // Jobs that ended as failed (or finished with a stream error) one after another, without a
    // clean play between them.
    int FailedInARow() const { return m_failedInARow; }

protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Record(std::string call) { m_calls.push_back(std::move(call)); }
    void OnTimer(uint32_t id);
    void OnSize(int cx, int cy);
    std::unique_ptr<bnx::CSrcFile> ProbeSourceFile(const std::string& path);
    void UnhookFrames();
    bool BringingIn() const;
    void OnRButtonUp();
    void ShowDVDContextMenu(QPoint at);
    // The DVD navigator's faces, or null (logged as the handler's E_POINTER).
    platform::dshow::IDvdControl2* DvdControl(const char* handler);
    platform::dshow::IDvdInfo2* DvdInfo(const char* handler);
    void HookDVDFrames(bool on);
    void FillChapterTree();
    // The previous (-1) or next (+1) chapter of the title, within its chapters.
    void StepDVDChapter(int step);
    void RegisterCommands();
    void RegisterDVDCommands();
    void OnActivate(QWindow* other);
    // An entry whose job ended: the playlist plays on or stops.
    void EndOfItem(bool failed);

    int m_mode = 0;
    bool m_fullScreen = false;
    bool m_playlistWasVisible = false;
    bool m_releaseEndsDoubleClick = false;
    bool m_nullSink = false;          // benchmark: the renderer's own sink drops the pictures
    QRect m_normalGeometry;
    bool m_showInfo = false;
    bool m_playing = false;
    bool m_probing = false;             // a probe runs on its worker; this thread waits painting
    std::optional<std::pair<std::string, bool>> m_pendingOpen;   // the last item asked for meanwhile
    // A probe is a call into the engines' outside libraries: a minute, then it counts as hung.
    static constexpr std::chrono::seconds kProbeLimit{60};
    int m_volumeLevel = 0;
    bool m_muted = false;
    int m_failedInARow = 0;
    int32_t m_lastErrorAtOpen = 0;   // a stream error kept later differs from it
    std::optional<bool> m_testMedia;
    std::optional<int64_t> m_testDuration;
    std::function<bool(double&, int&)> m_dvdSpeed;
    std::vector<std::string> m_calls;
    bnx::CEngineFactory* m_pEngineFactory = nullptr;

    std::unique_ptr<bnx::CDShowMediaEditor> m_editor;
    std::unique_ptr<CDShowDVD> m_DVDPlayer;
    std::unique_ptr<CDVDMenu> m_pDVDMenu;
    std::map<int, std::string> m_DVDTitleChpEvent;
    bool m_handCursor = false;
    std::unique_ptr<bnx::CSrcFile> m_pSrcFile;
    std::string m_srcPath;          // the held source description's path ("" once cleared)
    std::string m_currentPath;
    CVideoArea* m_videoArea = nullptr;
    CImgViewerView* m_imageView = nullptr;
    CInfoStatic* m_info = nullptr;
    CInfoStatic* m_osd = nullptr;
    MediaDropTarget* m_dropTarget = nullptr;   // files dropped on the window go to the application
    std::shared_ptr<platform::ui::QtMessageTarget> m_messages;
    std::unique_ptr<platform::ui::TimerSet> m_timers;
    std::unique_ptr<ScreenSaverInhibitor> m_screenSaver;
    std::unique_ptr<CNetworkItemDownload> m_download;
    platform::ui::CommandRouter m_router;
    std::unique_ptr<platform::ui::VolumeWatch> m_volumes;
    std::string m_srcCanonical;         // the open file's path with links resolved, for volume removals
    QPointer<QWindow> m_previousFocus;   // the window that was active before this one
};
