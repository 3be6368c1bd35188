#include "player/VideoFrame.h"

#include "player/FileDropTarget.h"

#include "engine/dshow/DSBaseFunctionsDVD.h"
#include "engine/factory/EngineFactory.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engine/model/StreamInfo.h"
#include "foundation/log/ErrorLine.h"
#include "foundation/log/LogClient.h"
#include "graphs/DShowMediaEditor.h"
#include "graphs/dvd/DShowDVD.h"
#include "platform/dshow/DShow.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/QtMessageTarget.h"
#include "platform/ui/Resources.h"
#include "platform/ui/SkinKit.h"
#include "platform/ui/Timers.h"
#include "platform/ui/VolumeWatch.h"
#include "player/DVDMenu.h"
#include "player/GeneralSettings.h"
#include "player/ImgViewerView.h"
#include "player/InfoStatic.h"
#include "player/MainFrm.h"
#include "player/NetworkItemDownload.h"
#include "player/OvPlayerApp.h"
#include "player/PlayerUtils.h"
#include "player/VideoArea.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QGuiApplication>
#include <QWindow>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSlider>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

using platform::ui::Resources;
using platform::ui::SkinKit;

namespace {

CGeneralSettings* Prefs() { return theApp.GetSettings(); }

// The first video, audio, sub-picture and text streams are played; later ones of those types
// are skipped; data streams are left as they are.
void SelectDefaultStreams(bnx::CSrcFile& file)
{
    bool seen[bnx::STREAM_TYPE_COUNT] = {};
    for (int32_t i = 0; i < file.GetStreamCount(); ++i) {
        bnx::CSrcStream* stream = file.GetStream(i);
        const int32_t type = stream->GetStreamType();
        if (type < 0 || type >= bnx::STREAM_TYPE_COUNT || type == bnx::STREAM_TYPE_DATA)
            continue;
        stream->m_bSkip = seen[type] ? 1 : 0;
        seen[type] = true;
    }
}

const bnx::CBasicVideoInfo* FirstVideo(const bnx::CSrcFile& file)
{
    for (int32_t i = 0; i < file.GetStreamCount(); ++i) {
        bnx::CSrcStream* s = file.GetStream(i);
        if (s->GetStreamType() == bnx::STREAM_TYPE_VIDEO && !s->m_bSkip)
            return dynamic_cast<const bnx::CBasicVideoInfo*>(s->GetStreamInfo());
    }
    return nullptr;
}

} // namespace

// Keeps the desktop's screen saver away while the window lives, through the session's
// org.freedesktop.ScreenSaver service; nothing happens where the service is absent.
class ScreenSaverInhibitor {
public:
    ScreenSaverInhibitor()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected() || !bus.interface() ||
            !bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.ScreenSaver")).value())
            return;
        QDBusInterface saver(QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
                             QStringLiteral("org.freedesktop.ScreenSaver"), bus);
        saver.setTimeout(2000);
        QDBusReply<uint> reply = saver.call(QStringLiteral("Inhibit"), QStringLiteral("Zorvan Media Player"),
                                            QStringLiteral("Playing media"));
        if (reply.isValid()) {
            m_cookie = reply.value();
            m_inhibited = true;
        }
    }
    ~ScreenSaverInhibitor()
    {
        if (!m_inhibited)
            return;
        QDBusInterface saver(QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
                             QStringLiteral("org.freedesktop.ScreenSaver"), QDBusConnection::sessionBus());
        saver.setTimeout(2000);
        saver.call(QStringLiteral("UnInhibit"), m_cookie);
    }

private:
    uint m_cookie = 0;
    bool m_inhibited = false;
};

CVideoFrame::CVideoFrame()
{
    setWindowTitle(QStringLiteral("Zorvan Media Player"));
    setObjectName(QStringLiteral("VideoFrame"));
    setMinimumSize(150, 150);
    setFocusPolicy(Qt::StrongFocus);

    m_editor = std::make_unique<bnx::CDShowMediaEditor>();
    m_videoArea = new CVideoArea(this);
    m_videoArea->FitClient(width(), height());
    m_editor->AttachVideoWindow(m_videoArea->Record(), nullptr, false);
    m_DVDPlayer = std::make_unique<CDShowDVD>();
    m_DVDPlayer->SetVideoWindow(m_videoArea->Record());
    m_pDVDMenu = std::make_unique<CDVDMenu>();
    // Over a DVD menu the mouse picks its buttons: the area reports moves without a button too.
    m_videoArea->setMouseTracking(true);
    m_videoArea->installEventFilter(this);
    // The picture view shares the client area with the video area; one of them shows at most.
    m_imageView = new CImgViewerView(this);
    m_imageView->setGeometry(rect());
    m_imageView->hide();
    m_messages = std::make_shared<platform::ui::QtMessageTarget>(this, [this](const platform::win::Message& m) {
        if (m.message == bnx::WM_DSHOWGRAPH_NOTIFICATION)
            OnPlayerNotify(m.wParam, m.lParam);
        else if (m.message == bnx::WM_DSHOWGRAPH_ENDOFSEGMENT)
            OnEndOfSegment(m.wParam, m.lParam);
    });
    m_editor->m_hwndApp = m_messages;
    m_timers = std::make_unique<platform::ui::TimerSet>([this](uint32_t id) { OnTimer(id); }, this);

    // The information window stands over the video area, in the information font (the dialog
    // font at 14-pixel characters) that the on-screen window shares; its text stays empty
    // until a DVD gives it one.
    QFont infoFont = font();
    infoFont.setPixelSize(14);
    m_info = new CInfoStatic(this);
    m_info->setObjectName(QStringLiteral("INFO_WIN"));
    m_info->setFont(infoFont);
    m_info->setGeometry(0, 0, 100, 100);
    m_info->SetKeepAbove(m_videoArea);
    m_info->SetText(QString());
    m_info->setVisible(Prefs() && Prefs()->VideoWnd.ShowInfo);
    PositionInfoWindow();
    RegisterCommands();
    // Files dragged onto the picture are played (one) or added (several), as on the other windows.
    m_dropTarget = new MediaDropTarget(this, &theApp);
    // A window of the player's own was active before: nothing to bring up. Any other window
    // (or none) was, and this one now is: the main and playlist windows come up with it.
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* now) {
        if (now && now == windowHandle())
            OnActivate(m_previousFocus.data());
        m_previousFocus = now;
    });
    m_volumes = std::make_unique<platform::ui::VolumeWatch>(
        [this](const std::string& point) { OnVolumeRemoved(point); }, this);
    m_screenSaver = std::make_unique<ScreenSaverInhibitor>();
    // Benchmark switches: end the process at the first picture the renderer presents (start-up
    // time), or leave the renderer's own null sink in place (decoding cost without painting).
    if (std::getenv("ZORVAN_BENCH_EXIT_ON_FIRST_FRAME"))
        m_videoArea->SetFirstFrameHook([] { std::_Exit(0); });
    m_nullSink = std::getenv("ZORVAN_BENCH_NULL_SINK") != nullptr;
    ShowViewForFile("");
}

CVideoFrame::~CVideoFrame()
{
    disconnect(qApp, nullptr, this, nullptr);
    m_volumes.reset();
    CancelDownload();
    m_timers->KillTimer(kTimerPosition);
    UnhookFrames();
    HookDVDFrames(false);
    m_DVDPlayer->Close();
    m_DVDPlayer.reset();
    m_editor->Close();
    m_messages->Close();
    // The editor lets the video area's record go before the area itself is destroyed.
    m_editor.reset();
    m_pSrcFile.reset();
}

void CVideoFrame::UnhookFrames()
{
    if (!m_editor || !m_editor->GetVideoRenderer())
        return;
    platform::com::ComPtr<platform::dshow::IVideoSinkControl> control;
    if (platform::com::SUCCEEDED(m_editor->GetVideoRenderer()->QueryInterface(platform::dshow::IID_IVideoSinkControl,
                                                               reinterpret_cast<void**>(&control))))
        control->SetFrameSink(nullptr);
}

// --- modes and views --------------------------------------------------------------------------

void CVideoFrame::SetMode(int mode)
{
    m_mode = mode;
    CMainFrame* main = theApp.GetMainFrame();
    if (mode == 1) {
        m_imageView->hide();
        m_videoArea->show();
    }
    if (mode != 1) {
        m_showInfo = false;
        // A DVD's information does not belong to a file or a picture.
        m_info->SetText(QString());
        if (main)
            main->SetTitleChapter(0, 0);
        HookDVDFrames(false);
        m_DVDPlayer->Close();
        if (m_handCursor) {
            m_videoArea->unsetCursor();
            m_handCursor = false;
        }
    }
    if (main && main->ChapterSlider()) {
        main->ChapterSlider()->setRange(0, 0);
        main->ChapterSlider()->setValue(0);
    }
    if (main && main->SeekSlider())
        main->SeekSlider()->setRange(0, mode == 0 || mode == 3 ? 0 : 100);
    if (mode == 3) {
        UnhookFrames();
        m_editor->Stop(true);
        m_editor->Close();
        m_playing = false;
        m_timers->KillTimer(kTimerPosition);
        if (main && main->SeekSlider())
            main->SeekSlider()->setValue(0);
    }
}

void CVideoFrame::ShowViewForFile(const std::string& path)
{
    // Video and playlists show the video area; sound, unknown types and nothing show the skin.
    // The type of a network item would need a query of its server on this thread: its local
    // copy is shown by its own type once it is in.
    const CFileType* type = path.empty() || !theApp.GetSettings() || IsNetworkItemUrl(path)
                                ? nullptr
                                : theApp.GetFileTypeList()->FindByPath(path);
    const bool image = type && type->GetViewKind() == 1;
    const bool video = type && !image && (type->GetViewKind() == 2 || type->GetGroup() == 8);
    m_imageView->setVisible(image);
    m_videoArea->setVisible(video);
    update();
}

// --- opening ------------------------------------------------------------------------------------

bool CVideoFrame::OpenItem(const std::string& path, bool play)
{
    if (m_probing) {
        // An item asked for while a probe runs (a timer, another program's hand-over) is
        // opened once the probe has ended, after the item it interrupted.
        m_pendingOpen = std::make_pair(path, play);
        return true;
    }
    Record(std::string("open ") + path + (play ? " play" : ""));
    ShowViewForFile(path);
    CMainFrame* main = theApp.GetMainFrame();
    if (main) {
        main->StopSlideshow();
        if (main->SeekSlider())
            main->SeekSlider()->setValue(0);
    }
    if ((m_mode == 1 || m_mode == 3) && m_pSrcFile)
        m_srcPath.clear();   // the same file is opened again later
    // A later item replaces one still being brought in.
    CancelDownload();
    if (IsNetworkItemUrl(path)) {
        setCursor(Qt::WaitCursor);
        const auto progress = [this](uint64_t done, uint64_t total) {
            const std::string text =
                total > 0 ? platform::ui::FormatString(900, {int64_t(std::min<uint64_t>(done * 100 / total, 100))})
                          : platform::ui::FormatString(901, {int64_t((done + 1023) / 1024)});
            ShowOSDText(text);
        };
        m_download = std::make_unique<CNetworkItemDownload>(path, BringInOptions{}, this, progress,
            [this, play, url = path](std::optional<std::string> local) {
                unsetCursor();
                // Opening the copy stops what plays, and a stop ends the download: the object
                // that calls us is taken out of its place first and let go when this call ends,
                // whatever event loop the opening runs.
                const std::unique_ptr<CNetworkItemDownload> finished = std::move(m_download);
                if (!local) {
                    g_log.PrintA(0, 0, "CVideoFrame::OpenItem: %s could not be brought in\n", url.c_str());
                    return;
                }
                OpenItem(*local, play);
            });
        return true;
    }
    if (const CFileType* type = theApp.GetFileTypeList()->FindByPath(path); type && type->GetViewKind() == 1) {
        theApp.SetMode(3);
        return m_imageView->LoadImage(path);
    }
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return false;
    theApp.SetMode(2);
    const int32_t opened = OpenMedia(path);
    if (opened == 1)
        Stop(false, true);
    else if (opened != 0)
        return false;
    if (play)
        OnPlay(false);
    return true;
}

std::unique_ptr<bnx::CSrcFile> CVideoFrame::ProbeSourceFile(const std::string& path)
{
    if (!theApp.LoadEngine())
        return nullptr;
    bnx::CEngineFactory* factory = theApp.GetEngine();
    if (!factory)
        return nullptr;
    const bool unchanged = path.find('|') != std::string::npos ||
                           (path.size() >= 6 && QString::fromStdString(path.substr(0, 6)).compare("http:/", Qt::CaseInsensitive) == 0);
    if (!unchanged) {
        // Regular files only: a FIFO or a device named like media would block the probe.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return nullptr;
    }
    // The probe opens and reads the user's file: it runs on a worker while this thread keeps
    // painting (user input waits until it ends), so a slow disc, a network folder or a reader
    // that blocks never freezes the windows. The worker owns what it uses, so a probe that
    // outlives the limit is let go without harm.
    struct Probe {
        std::unique_ptr<bnx::CSrcFile> file = std::make_unique<bnx::CSrcFile>();
        int32_t result = -1;
    };
    auto probe = std::make_shared<Probe>();
    m_probing = true;
    const bool ended = RunOnWorker([probe, factory, path] { probe->result = factory->ProbeFile(path, probe->file.get()); },
                                   kProbeLimit);
    m_probing = false;
    if (m_pendingOpen) {
        QMetaObject::invokeMethod(this, [this, item = *m_pendingOpen] { OpenItem(item.first, item.second); },
                                  Qt::QueuedConnection);
        m_pendingOpen.reset();
    }
    if (!ended) {
        g_log.PrintA(0, 0, "CVideoFrame::ProbeSourceFile: the probe of %s did not end within %lld s\n", path.c_str(),
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kProbeLimit).count()));
        return nullptr;
    }
    if (probe->result < 0)
        return nullptr;
    SelectDefaultStreams(*probe->file);
    return std::move(probe->file);
}

int32_t CVideoFrame::OpenMedia(const std::string& path)
{
    m_currentPath = path;
    // Byte for byte: the same file under another case is another file. A description whose
    // job was closed (a failed job, a closed window) is opened afresh, not taken as open.
    if (m_pSrcFile && m_srcPath == path && HasMediaFile())
        return 1;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    CloseMedia();
    m_pSrcFile.reset();
    m_srcPath.clear();
    m_pSrcFile = ProbeSourceFile(path);
    QApplication::restoreOverrideCursor();
    if (!m_pSrcFile) {
        // No engine reads it: the user is told, as for a file that the graph cannot open, and
        // nothing of the file before stays on the display.
        if (CMainFrame* main = theApp.GetMainFrame())
            main->ResetSliders();
        theApp.SetPlayState(2);
        ShowViewForFile("");
        const int32_t hr = platform::dshow::E_FAIL;
        platform::ui::MessageBoxById(this, 131, platform::ui::MB_ICONERROR, {path, int64_t(hr), GetDirectShowErrorText(hr)});
        return hr;
    }
    m_srcPath = path;
    std::error_code ec;
    m_srcCanonical = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec).string();
    // What the file holds decides the view, not its name: Ogg, for one, is named as sound and
    // may carry Theora pictures.
    if (m_mode != 3 && FirstVideo(*m_pSrcFile)) {
        m_imageView->hide();
        m_videoArea->show();
    }
    OpenSourceFile(m_pSrcFile.get());
    update();
    return 0;
}

int32_t CVideoFrame::OpenSourceFile(bnx::CSrcFile* source)
{
    CloseMedia();
    bool playable = false;
    for (int32_t i = 0; i < source->GetStreamCount(); ++i) {
        bnx::CSrcStream* s = source->GetStream(i);
        if (!s->m_bSkip && (s->GetStreamType() == bnx::STREAM_TYPE_VIDEO || s->GetStreamType() == bnx::STREAM_TYPE_AUDIO))
            playable = true;
    }
    if (!playable)
        return platform::dshow::E_FAIL;
    m_editor->m_pEngineFactory = theApp.GetEngine();
    const int32_t hr = m_editor->OpenFile(source);
    m_lastErrorAtOpen = m_editor->GetLastError();
    if (hr >= 0) {
        // The renderer takes the volume and the mute before the first sample can reach the
        // device: applied only after the run, a muted player let the start of every file be
        // heard.
        m_editor->SetVolume(m_volumeLevel);
        m_editor->SetMute(m_muted);
        // The area fills the client; the renderer letter-boxes the picture in it.
        m_videoArea->FitClient(width(), height());
        m_editor->UpdateVideoWndSize();
        platform::com::ComPtr<platform::dshow::IVideoSinkControl> control;
        if (!m_nullSink && m_editor->GetVideoRenderer() &&
            platform::com::SUCCEEDED(m_editor->GetVideoRenderer()->QueryInterface(platform::dshow::IID_IVideoSinkControl,
                                                                   reinterpret_cast<void**>(&control))))
            control->SetFrameSink(m_videoArea);
        if (m_mode != 3)
            m_editor->UpdateCurrentMonitor();
        return hr;
    }
    std::string text = GetDirectShowErrorText(hr);
    platform::ui::MessageBoxById(this, 131, platform::ui::MB_ICONERROR, {source->m_szSrcFile, int64_t(hr), text});
    return hr;
}

void CVideoFrame::CloseMedia()
{
    UnhookFrames();
    m_editor->Close();
    m_videoArea->ClearPicture();
    CMainFrame* main = theApp.GetMainFrame();
    if (main && main->SeekSlider()) {
        m_editor->UpdateCurrentMonitor();
        Stop(false, true);
        main->SeekSlider()->setValue(0);
        main->SeekSlider()->update();
    }
}

// --- transport ----------------------------------------------------------------------------------

bool CVideoFrame::HasMediaFile() const
{
    if (m_testMedia)
        return *m_testMedia;
    return m_editor && m_editor->HasJob();
}

std::optional<int64_t> CVideoFrame::GetDuration() const
{
    if (m_testMedia)
        return m_testDuration;
    int64_t duration = 0;
    if (!HasMediaFile() || m_editor->GetDuration(&duration) != platform::dshow::S_OK)
        return std::nullopt;
    return duration;
}

void CVideoFrame::SeekTo(int64_t time)
{
    Record("seek " + std::to_string(time));
    if (m_editor->HasJob())
        m_editor->SeekTo(time);
}

void CVideoFrame::OnPlay(bool show)
{
    if (show)
        ShowStatusText(228);
    m_timers->KillTimer(kTimerPosition);
    CPlayListDlg* list = theApp.GetPlayListWnd();
    if (m_mode == 0) {
        if (list && list->GetItemCount() == 0)
            list->OnAddFiles();
        else if (list)
            list->PlayNext();
        return;
    }
    if (m_mode == 3) {
        if (theApp.GetMainFrame() && theApp.GetMainFrame()->StartSlideshow())
            theApp.SetPlayState(1);
        return;
    }
    if (!HasMediaFile()) {
        if (m_mode == 2) {
            m_DVDPlayer->Close();
            return;
        }
        if (m_mode == 1) {
            if (m_DVDPlayer->GetGraph()) {
                if (platform::dshow::IDvdControl2* control = DvdControl("CVideoFrame::OnPlay")) {
                    auto hr = control->Pause(0);
                    if (platform::com::FAILED(hr))
                        LOG_ERROR_AT(0, "CVideoFrame::OnPlay", "hr = pControl->Pause(FALSE)", hr, "VideoFrame");
                    // A disc that played to its end plays again from its first title.
                    platform::dshow::DVD_DOMAIN domain = platform::dshow::DVD_DOMAIN_Title;
                    platform::dshow::IDvdInfo2* info = m_DVDPlayer->GetDvdInfo();
                    if (info && platform::com::SUCCEEDED(info->GetCurrentDomain(&domain)) &&
                        domain == platform::dshow::DVD_DOMAIN_Stop) {
                        hr = control->PlayTitle(1, platform::dshow::DVD_CMD_FLAG_Block | platform::dshow::DVD_CMD_FLAG_Flush, nullptr);
                        if (platform::com::FAILED(hr))
                            LOG_ERROR_AT(0, "CVideoFrame::OnPlay", "hr = pControl->PlayTitle(1, ...)", hr, "VideoFrame");
                    }
                }
                m_DVDPlayer->SetPaused(false);
                m_playing = true;
                theApp.SetPlayState(1);
                m_timers->SetTimer(kTimerPosition, 300);
            } else {
                OnPlayDVD();
            }
        }
        return;
    }
    theApp.SetMode(2);
    UpdateCurrentPos();
    if (m_playing) {
        m_editor->Pause();
        m_playing = false;
        theApp.SetPlayState(3);
        return;
    }
    const int32_t hr = m_editor->Run();
    if (hr < 0) {
        if (hr == platform::dshow::VFW_E_WRONG_STATE)
            platform::ui::MessageBoxById(this, 226, platform::ui::MB_ICONERROR);
        return;
    }
    if (theApp.GetMainFrame())
        theApp.GetMainFrame()->ApplyVolume();
    m_timers->SetTimer(kTimerPosition, 300);
    m_playing = true;
    theApp.SetPlayState(1);
}

void CVideoFrame::OnPause()
{
    Record("pause");
    ShowStatusText(229);
    theApp.SetPlayState(3);
    if (m_mode == 1) {
        if (platform::dshow::IDvdControl2* control = DvdControl("CVideoFrame::OnPause")) {
            const auto hr = control->Pause(1);
            if (platform::com::FAILED(hr))
                LOG_ERROR_AT(0, "CVideoFrame::OnPause", "hr = pControl->Pause(TRUE)", hr, "VideoFrame");
            m_DVDPlayer->SetPaused(true);
        }
        m_playing = false;
    } else if (m_mode == 3) {
        if (theApp.GetMainFrame())
            theApp.GetMainFrame()->StopSlideshow();
    } else if (m_mode == 2) {
        m_editor->Pause();
        m_playing = false;
    }
}

bool CVideoFrame::BringingIn() const { return m_download && m_download->Running(); }

void CVideoFrame::CancelDownload()
{
    if (!m_download)
        return;
    if (m_download->Running())
        unsetCursor();
    m_download.reset();
}

void CVideoFrame::Stop(bool show, bool reopen)
{
    theApp.SetPlayState(2);
    m_timers->KillTimer(kTimerPosition);
    m_playing = false;
    if (m_mode == 1) {
        // The place the disc was left at is its resume point.
        m_DVDPlayer->SaveDVDBookmark(0);
        HookDVDFrames(false);
        m_DVDPlayer->Close();
        m_DVDPlayer->SetPaused(false);
        m_videoArea->ClearPicture();
        // The playlist's current entry is the item being brought in, if one is: it opens once it is in.
        if (reopen && !BringingIn()) {
            CPlayListDlg* list = theApp.GetPlayListWnd();
            if (!list || list->PlayCurrent() == 0) {
                theApp.SetMode(2);
                ShowViewForFile("");
                if (CMainFrame* main = theApp.GetMainFrame())
                    main->ResetSliders();
            }
        }
    } else if (m_mode == 2) {
        if (m_editor->HasJob() && m_editor->Stop(true) >= 0)
            UpdateCurrentPos();
    } else if (m_mode == 3) {
        if (theApp.GetMainFrame())
            theApp.GetMainFrame()->StopSlideshow();
    }
    // A stop keeps the direction and plays it at the normal speed again.
    if (m_DVDPlayer->GetPlaySpeed(CDShowDVD::PLAY_DIRECTION_FORWARD) != 0)
        m_DVDPlayer->SetPlaySpeed(CDShowDVD::PLAY_DIRECTION_FORWARD, 1.0);
    else if (m_DVDPlayer->GetPlaySpeed(CDShowDVD::PLAY_DIRECTION_BACKWARD) != 0)
        m_DVDPlayer->SetPlaySpeed(CDShowDVD::PLAY_DIRECTION_BACKWARD, 1.0);
    if (show)
        ShowStatusText(230);
}

void CVideoFrame::OnFirst()
{
    Record("previous");
    if (m_mode == 1) {
        StepDVDChapter(-1);
        return;
    }
    if ((m_mode == 2 || m_mode == 3) && theApp.GetPlayListWnd())
        theApp.GetPlayListWnd()->PlayPrevious();
}

void CVideoFrame::OnLast()
{
    Record("next");
    if (m_mode == 1) {
        StepDVDChapter(+1);
        return;
    }
    CPlayListDlg* list = theApp.GetPlayListWnd();
    if (m_mode == 3) {
        if (CMainFrame* main = theApp.GetMainFrame()) {
            main->StopSlideshow();
            main->SetTimeText(FormatTime(0));
        }
    }
    if ((m_mode == 2 || m_mode == 3) && list)
        list->PlayNext();
}

void CVideoFrame::OnPrevFrame()
{
    Record("prevframe");
    if (m_mode == 1)
        m_DVDPlayer->SeekFrame(CDShowDVD::SEEK_FRAME_PREV);
    if (m_mode == 2 && m_editor->HasJob()) {
        int64_t t = 0;
        m_editor->SeekTo(0, &t);
        UpdateCurrentPos();
    }
}

void CVideoFrame::OnNextFrame()
{
    Record("nextframe");
    if (m_mode == 1)
        m_DVDPlayer->SeekFrame(CDShowDVD::SEEK_FRAME_NEXT);
    if (m_mode == 2 && m_editor->HasJob()) {
        int64_t t = 0;
        m_editor->SeekTo(1, &t);
        UpdateCurrentPos();
    }
}

void CVideoFrame::SetVolume(int level)
{
    m_volumeLevel = level;
    if (m_mode == 1 && m_DVDPlayer->GetGraph()) {
        m_DVDPlayer->put_Volume(m_muted ? -10000 : level);
        return;
    }
    if (m_editor->HasJob())
        m_editor->SetVolume(level);
}

void CVideoFrame::SetMute(bool mute)
{
    m_muted = mute;
    if (m_mode == 1 && m_DVDPlayer->GetGraph()) {
        m_DVDPlayer->put_Volume(mute ? -10000 : m_volumeLevel);
        return;
    }
    if (m_editor->HasJob())
        m_editor->SetMute(mute);
}

void CVideoFrame::UpdateCurrentPos()
{
    int64_t position = 0;
    CMainFrame* main = theApp.GetMainFrame();
    platform::dshow::IDvdInfo2* info = m_mode == 1 ? m_DVDPlayer->GetDvdInfo() : nullptr;
    platform::dshow::DVD_DOMAIN domain = platform::dshow::DVD_DOMAIN_Title;
    if (info && platform::com::SUCCEEDED(info->GetCurrentDomain(&domain)) && domain != platform::dshow::DVD_DOMAIN_Title) {
        // In a menu the navigator still answers with the last title's time and chapter: they
        // are not set again over the menu.
        ShowNoTitlePosition();
    } else if (info) {
        int64_t at = 0, length = 0;
        platform::dshow::DVD_HMSF_TIMECODE total{};
        platform::dshow::ULONG flags = 0;
        QSlider* seek = main ? main->SeekSlider() : nullptr;
        if (platform::com::SUCCEEDED(m_DVDPlayer->GetCurrentPos(&at)) &&
            platform::com::SUCCEEDED(info->GetTotalTitleTime(&total, &flags)) &&
            platform::com::SUCCEEDED(bnx::dvd2refTime(&total, &length)) && seek && !seek->isSliderDown())
            seek->setValue(length > 0 ? int(int64_t(seek->maximum()) * at / length) : 0);
        QSlider* chapters = main ? main->ChapterSlider() : nullptr;
        if (chapters && !chapters->isSliderDown()) {
            platform::dshow::DVD_PLAYBACK_LOCATION2 location{};
            platform::dshow::ULONG count = 0;
            if (platform::com::FAILED(info->GetCurrentLocation(&location))) {
                chapters->setRange(1, 1);
                chapters->setValue(0);
            } else if (platform::com::SUCCEEDED(info->GetNumberOfChapters(location.TitleNum, &count)) && count > 0) {
                chapters->setRange(1, int(count));
                chapters->setValue(int(location.ChapterNum));
            }
        }
    }
    if (info && m_info->isVisible()) {
        m_info->SetText(QString::fromStdString(GetDVDMediaInformation()));
        PositionInfoWindow();
    }
    if (m_mode == 2 && m_editor->HasJob()) {
        m_editor->GetCurrentPos(&position);
        int64_t total = 0, current = 0, duration = 0;
        QSlider* seek = main ? main->SeekSlider() : nullptr;
        const bool known = m_editor->GetDuration(&duration) == platform::dshow::S_OK && duration > 0;
        // The graph's clock runs on while a renderer waits for a sample that never comes (a
        // file whose times lie beyond its length): the play has not gone past the end.
        if (known)
            position = std::clamp<int64_t>(position, 0, duration);
        if (m_editor->GetCurrentDownloadPos(&total, &current) == platform::dshow::S_OK && known && seek &&
            !seek->isSliderDown())
            seek->setValue(int(int64_t(seek->maximum()) * position / duration));
    }
    if (m_mode == 1)
        position = 0;
    if (main)
        main->SetTimeText(FormatTime(position));
}

void CVideoFrame::SetVideoSize(int percent)
{
    SetFullScreen(false);
    int w = 0, h = 0;
    if (m_mode == 2 && m_pSrcFile) {
        if (const bnx::CBasicVideoInfo* video = FirstVideo(*m_pSrcFile)) {
            w = video->m_iWidth;
            h = video->m_iHeight;
        }
    } else if (m_mode == 1) {
        platform::dshow::DVD_VideoAttributes video;
        if (m_DVDPlayer->GetDvdInfo() &&
            platform::com::SUCCEEDED(m_DVDPlayer->GetDvdInfo()->GetCurrentVideoAttributes(&video))) {
            w = int(video.ulSourceResolutionX);
            h = int(video.ulSourceResolutionY);
        }
    } else if (m_mode == 3) {
        if (Prefs() && Prefs()->VideoWnd.FitMode == 2)
            Prefs()->VideoWnd.FitMode = 0;
        w = m_imageView->GetPictureSize().width();
        h = m_imageView->GetPictureSize().height();
    }
    if (w < 1 || h < 1)
        return;
    const QSize frame = frameGeometry().size(), client = m_mode == 3 ? m_imageView->size() : m_videoArea->size();
    const int64_t nw = int64_t(frame.width()) - client.width() + int64_t(w) * percent / 100;
    const int64_t nh = int64_t(frame.height()) - client.height() + int64_t(h) * percent / 100;
    // Picture sizes come from the file: a size no screen could show is not applied.
    if (nw > 32767 || nh > 32767)
        return;
    resize(int(nw) - (frame.width() - width()), int(nh) - (frame.height() - height()));
}

void CVideoFrame::SetFullScreen(bool on)
{
    if (on == m_fullScreen)
        return;
    Record(on ? "fullscreen on" : "fullscreen off");
    const bool removed = SkinKit::RemoveWindowSkin(this) || on;
    m_fullScreen = removed;
    CMainFrame* main = theApp.GetMainFrame();
    CPlayListDlg* list = theApp.GetPlayListWnd();
    if (m_fullScreen) {
        m_normalGeometry = geometry();
        showFullScreen();
        // Without a window manager nothing resizes a full-screen window: it takes the screen.
        if (screen())
            setGeometry(screen()->geometry());
        m_videoArea->FitClient(width(), height());
        m_editor->UpdateVideoWndSize();
        if (main && list) {
            m_playlistWasVisible = list->isVisible();
            list->hide();
        }
    } else {
        SkinKit::SetWindowSkin(this, "FrmVideo");
        showNormal();
        if (m_normalGeometry.isValid())
            setGeometry(m_normalGeometry);
        m_videoArea->FitClient(width(), height());
        m_editor->UpdateVideoWndSize();
        if (main)
            main->show();
        if (m_playlistWasVisible && list && Prefs() && Prefs()->PlayList.Visible)
            list->show();
    }
}

// --- messages -----------------------------------------------------------------------------------

intptr_t CVideoFrame::OnPlayerNotify(uintptr_t wParam, intptr_t lParam)
{
    if (m_mode == 1 && m_DVDPlayer->GetGraph()) {
        using namespace platform::dshow;
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        CMainFrame* main = theApp.GetMainFrame();
        if (platform::com::SUCCEEDED(m_DVDPlayer->GetDVDEvent(&code, &p1, &p2))) {
            DVD_PLAYBACK_LOCATION2 location{};
            switch (code) {
            case EC_DVD_TITLE_CHANGE:
            case EC_DVD_CHAPTER_START:
                if (main && m_DVDPlayer->GetDvdInfo() &&
                    platform::com::SUCCEEDED(m_DVDPlayer->GetDvdInfo()->GetCurrentLocation(&location))) {
                    main->SetTitleChapter(int(location.TitleNum), int(location.ChapterNum));
                    if (CPlayListDlg* list = theApp.GetPlayListWnd())
                        list->SetPlayingChapter(int(location.TitleNum), int(location.ChapterNum));
                }
                break;
            case EC_DVD_VALID_UOPS_CHANGE:
                m_DVDPlayer->SetValidUOPs(ULONG(p1));
                break;
            case EC_DVD_DOMAIN_CHANGE:
                OnDVDDomainChange(long(p1));
                break;
            case EC_DVD_PLAYBACK_RATE_CHANGE:
                // Backward play that reached the title's start goes on forward at the normal
                // speed by itself: the speed the player shows follows.
                if (p1 == 10000 && m_DVDPlayer->GetPlaySpeed(CDShowDVD::PLAY_DIRECTION_BACKWARD) != 0) {
                    m_DVDPlayer->SetPlaySpeed(CDShowDVD::PLAY_DIRECTION_FORWARD, 1.0);
                    if (m_playing)
                        theApp.SetPlayState(1);
                }
                break;
            case EC_DVD_PLAYBACK_STOPPED:
                // The disc played to its end (the user's Stop closes the graph first, so this is
                // the disc's own): the player shows it stopped, not still playing; the graph stays,
                // so the DVD menu offers Play, which plays the disc again.
                m_timers->KillTimer(kTimerPosition);
                m_playing = false;
                m_DVDPlayer->SetPaused(false);
                theApp.SetPlayState(2);
                break;
            case EC_DVD_CURRENT_TIME:
            case EC_DVD_CURRENT_HMSF_TIME:
                if (main && m_DVDPlayer->GetDvdInfo() &&
                    platform::com::SUCCEEDED(m_DVDPlayer->GetDvdInfo()->GetCurrentLocation(&location)))
                    main->SetDVDTimeText(location.TimeCode.bHours, location.TimeCode.bMinutes,
                                         location.TimeCode.bSeconds);
                break;
            default:
                break;
            }
        }
    }
    const int answer = m_editor->EventNotified(wParam, lParam);
    switch (answer) {
    case bnx::EDITOR_EVENT_FINISHED:
        // A job that reached its end with a stream error played damaged: it counts toward the
        // pass over a playlist of nothing but failures.
        if (m_editor->GetLastError() < 0 && m_editor->GetLastError() != m_lastErrorAtOpen)
            ++m_failedInARow;
        else
            m_failedInARow = 0;
        EndOfItem(false);
        break;
    case bnx::EDITOR_EVENT_CLOSED:
        Stop(false, true);
        break;
    case bnx::EDITOR_EVENT_FAILED: {
        const int code = m_editor->GetErrorCode();
        ++m_failedInARow;
        if (code != 0)
            platform::ui::MessageBoxById(this, 164, platform::ui::MB_ICONERROR, {code, GetErrorMessageText(code)});
        CloseMedia();
        EndOfItem(true);
        break;
    }
    default:
        break;
    }
    return 1;
}

void CVideoFrame::EndOfItem(bool failed)
{
    // The item asked for next is still being brought in: it replaces this one when it is in,
    // and repeating or moving on would replace it instead.
    if (BringingIn()) {
        Stop(false, true);
        return;
    }
    const int repeat = Prefs() ? Prefs()->PlayList.RepeatMode : 0;
    CPlayListDlg* list = theApp.GetPlayListWnd();
    if (repeat == 0 || failed)
        Stop(false, true);
    // Every entry of the list failed one after another: one pass is enough.
    if (list && m_failedInARow > 0 && m_failedInARow >= list->GetItemCount()) {
        Stop(false, true);
        m_failedInARow = 0;
        return;
    }
    if (repeat == 1 && !failed) {
        // Repeat one plays the same entry again.
        if (list)
            list->PlayCurrent();
        if (m_editor->HasJob() && !m_playing) {
            m_editor->SeekTo(int64_t{0});
            OnPlay(false);
        }
        return;
    }
    if (repeat == 2 || failed) {
        if (list)
            list->PlayNext();
    }
}

intptr_t CVideoFrame::OnEndOfSegment(uintptr_t wParam, intptr_t lParam)
{
    m_editor->OnEndOfSegment(wParam, lParam);
    return 0;
}

void CVideoFrame::OnTimer(uint32_t id)
{
    if (id == kTimerPosition) {
        CMainFrame* main = theApp.GetMainFrame();
        // The user drags the seek slider: the position waits until it is let go.
        if (!(main && main->SeekSlider() && main->SeekSlider()->isSliderDown()))
            UpdateCurrentPos();
    } else if (id == kTimerOSD) {
        m_timers->KillTimer(kTimerOSD);
        delete m_osd;
        m_osd = nullptr;
    }
}

bool CVideoFrame::ShowOSDText(const std::string& text, int seconds)
{
    Record("osd " + text);
    CGeneralSettings* prefs = Prefs();
    if (!prefs || !prefs->VideoWnd.OSDDisplay)
        return false;
    if (seconds < 0)
        seconds = prefs->VideoWnd.ShowStatus;
    if (seconds <= 0)
        return false;
    if (!m_osd) {
        m_osd = new CInfoStatic(this);
        m_osd->setObjectName(QStringLiteral("INFO_MODE_WIN"));
        m_osd->setFont(m_info->font());
        m_osd->SetAlignment(Qt::AlignHCenter | Qt::AlignTop);
    }
    // Over the picture when one is shown, else over the window.
    QWidget* parent = m_imageView->isVisible() ? m_imageView->viewport() : static_cast<QWidget*>(this);
    if (m_osd->parentWidget() != parent)
        m_osd->setParent(parent);
    m_osd->SetText(QString::fromStdString(text));
    m_osd->FitToText();
    m_osd->PlaceInParent(parent, prefs->VideoWnd.OSDPosition);
    m_osd->show();
    m_osd->raise();
    m_timers->SetTimer(kTimerOSD, uint32_t(std::min(seconds, 3600)) * 1000);
    return true;
}

bool CVideoFrame::ShowStatusText(uint32_t id) { return ShowOSDText(Resources::LoadString(id)); }

// --- window events ------------------------------------------------------------------------------

void CVideoFrame::OnSize(int cx, int cy)
{
    m_videoArea->FitClient(cx, cy);
    if (m_mode == 1 && m_DVDPlayer->GetGraph())
        m_DVDPlayer->UpdateVideoWndSize();
    else
        m_editor->UpdateVideoWndSize();
    PositionInfoWindow();
    m_imageView->setGeometry(0, 0, cx, cy);
    if (m_mode == 3)
        m_imageView->Refit();
    update();
}

void CVideoFrame::ShowInfoWindow(bool show)
{
    m_showInfo = show;
    if (m_mode == 1) {
        m_info->setVisible(show);
        PositionInfoWindow();
    }
}

void CVideoFrame::PositionInfoWindow()
{
    // The size its text asks for, centred over the video area at its top edge.
    m_info->FitToText();
    const QRect area = m_videoArea->geometry();
    m_info->move(area.x() + (area.width() - m_info->width()) / 2, area.y());
    m_info->raise();
    m_info->update();
}

void CVideoFrame::OnActivate(QWindow* other)
{
    CMainFrame* main = theApp.GetMainFrame();
    CPlayListDlg* list = theApp.GetPlayListWnd();
    auto handle = [](QWidget* w) { return w ? w->windowHandle() : nullptr; };
    if (other && (other == handle(list) || other == handle(main)))
        return;
    Record("raise companions");
    if (list && list->isVisible())
        list->raise();
    if (main && main->isVisible())
        main->raise();
    KeepDialogsOnTop();
    // The activation can arrive after a pop-up menu of the click that caused it was shown:
    // the menu stays above the windows just raised.
    if (QWidget* popup = QApplication::activePopupWidget())
        popup->raise();
}

void CVideoFrame::OnVolumeRemoved(const std::string& mountPoint)
{
    // The file's medium is gone: what remains buffered would play on and then fail; stop now,
    // as the stop button does.
    if (m_mode == 2 && HasMediaFile() && !m_srcCanonical.empty() &&
        platform::ui::IsOnMountPoint(m_srcCanonical, mountPoint)) {
        Record("volume removed " + mountPoint);
        Stop(true, true);
        return;
    }
    // The disc being played is compared by its mount point (not by a first letter).
    if (m_mode == 1 && m_DVDPlayer->GetGraph() && !m_DVDPlayer->GetFilePath().empty()) {
        std::error_code ec;
        const std::string disc =
            std::filesystem::weakly_canonical(std::filesystem::absolute(m_DVDPlayer->GetFilePath(), ec), ec).string();
        if (!disc.empty() && mountPoint != "/" && platform::ui::IsOnMountPoint(disc, mountPoint)) {
            Record("volume removed " + mountPoint);
            Stop(true, true);
        }
    }
}

void CVideoFrame::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    OnSize(width(), height());
}

void CVideoFrame::closeEvent(QCloseEvent* event)
{
    // Closing the video window closes the player.
    event->ignore();
    if (CMainFrame* main = theApp.GetMainFrame())
        QMetaObject::invokeMethod(main, [main] { main->close(); }, Qt::QueuedConnection);
}

void CVideoFrame::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton) {
        OnRButtonUp();
        return;
    }
    // The release that ends a double click belongs to the click that toggled full screen.
    const bool endsDoubleClick = std::exchange(m_releaseEndsDoubleClick, false);
    if (event->button() == Qt::LeftButton && m_fullScreen && !endsDoubleClick) {
        if (CMainFrame* main = theApp.GetMainFrame())
            main->setVisible(!main->isVisible());
        if (m_playlistWasVisible && theApp.GetPlayListWnd())
            theApp.GetPlayListWnd()->setVisible(!theApp.GetPlayListWnd()->isVisible());
    }
    QWidget::mouseReleaseEvent(event);
}

void CVideoFrame::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_releaseEndsDoubleClick = true;
        SetFullScreen(!m_fullScreen);
    }
    QWidget::mouseDoubleClickEvent(event);
}

void CVideoFrame::keyPressEvent(QKeyEvent* event)
{
    // The application's key filter has seen the key already; Escape never closes the window.
    if (event->key() == Qt::Key_Escape)
        return;
    QWidget::keyPressEvent(event);
}

void CVideoFrame::OnRButtonUp()
{
    if (m_mode == 1)
        ShowDVDContextMenu(QCursor::pos());
    else
        ShowContextMenu(QCursor::pos());
}

void CVideoFrame::ShowContextMenu(QPoint at)
{
    if (auto menu = Resources::LoadMenu(135))
        platform::ui::TrackPopupMenu(*menu, at.x(), at.y(), m_router, this);
}

void CVideoFrame::RegisterCommands()
{
    auto& r = m_router;
    auto mainCommand = [](uint32_t id) {
        return [id] {
            if (CMainFrame* main = theApp.GetMainFrame())
                main->OnCommand(id);
        };
    };
    for (uint32_t id : {32776u, 32897u})
        r.On(id, mainCommand(32775));   // About
    for (uint32_t id : {32777u, 32832u})
        r.On(id, [this] { theApp.ShowOptions(0, this); });
    for (uint32_t id : {32787u, 32818u}) {
        r.On(id, [this] { SetFullScreen(!m_fullScreen); });
        r.OnUpdate(id, [this](platform::ui::CommandState& s) { s.checked = m_fullScreen; });
    }
    for (uint32_t id : {32794u, 32809u}) {
        r.On(id, [this] { OnMenuPlay(); });
        r.OnUpdate(id, [this](platform::ui::CommandState& s) { s.enabled = !m_playing; });
    }
    for (uint32_t id : {32795u, 32811u})
        r.On(id, [this] { OnPause(); });
    for (uint32_t id : {32796u, 32810u})
        r.On(id, [this] { OnStop(); });
    // Pause, Stop and Properties have nothing to act on unless something plays.
    for (uint32_t id : {32795u, 32796u, 32882u})
        r.OnUpdate(id, [this](platform::ui::CommandState& s) { s.enabled = m_playing; });
    for (uint32_t id : {32797u, 32798u})
        r.On(id, [] {});   // Next and Previous are disabled in the menu
    r.On(32882, [] { OnProperties(); });
    for (uint32_t id : {32887u, 32894u})
        r.On(id, [this] { OnVideoSize50(); });
    for (uint32_t id : {32888u, 32895u})
        r.On(id, [this] { OnVideoSize100(); });
    for (uint32_t id : {32889u, 32896u})
        r.On(id, [this] { OnVideoSize200(); });
    r.On(32829, [this] { OnShowInformation(); });
    r.OnUpdate(32829, [this](platform::ui::CommandState& s) { s.checked = m_info->isVisible() && m_mode == 1; });
    r.On(32893, mainCommand(32893));
    RegisterDVDCommands();
}

void CVideoFrame::OnProperties()
{
    if (CPlayListDlg* list = theApp.GetPlayListWnd())
        list->Router().Route(32801);
}

bool CVideoFrame::GetDVDPlaySpeed(double& speed, int& direction) const
{
    if (m_dvdSpeed)
        return m_dvdSpeed(speed, direction);
    if (!m_DVDPlayer)
        return false;
    direction = m_DVDPlayer->GetPlayDirection();
    speed = m_DVDPlayer->GetPlaySpeed(direction);
    return speed > 0;
}

int CVideoFrame::IsDVDFolder(const std::string& path)
{
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec))
        return -1;
    return m_DVDPlayer->IsDVDFolder(path);
}

void CVideoFrame::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    if (m_mode == 2)
        m_editor->UpdateCurrentMonitor();
    // The video window snaps to the main window when it comes near it.
    if (!m_fullScreen && isVisible())
        SnapWindow(theApp.GetMainFrame(), this);
}

void CVideoFrame::paintEvent(QPaintEvent*)
{
    // The skin's strip (left, tiled middle, right) along the bottom, black above it.
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    QImage left = SkinKit::Image("FrmVideo", "ImageLeft");
    QImage middle = SkinKit::Image("FrmVideo", "ImageMiddle");
    QImage right = SkinKit::Image("FrmVideo", "ImageRight");
    int h = std::max({left.height(), middle.height(), right.height()});
    if (h <= 0)
        return;
    int y = height() - h;
    int x = 0;
    if (!left.isNull()) {
        p.drawImage(0, y, left);
        x = left.width();
    }
    bool withRight = !right.isNull() && width() >= left.width() + right.width();
    int end = withRight ? width() - right.width() : width();
    if (!middle.isNull() && middle.width() > 0)
        for (; x < end; x += middle.width())
            p.drawImage(QRect(x, y, std::min(middle.width(), end - x), middle.height()), middle,
                        QRect(0, 0, std::min(middle.width(), end - x), middle.height()));
    if (withRight)
        p.drawImage(end, y, right);
}
