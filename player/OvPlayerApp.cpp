#include "player/OvPlayerApp.h"

#include "engine/factory/EngineFactory.h"
#include "engine/model/AVHelper.h"
#include "foundation/log/LogClient.h"
#include "foundation/sys/AppVersionInfo.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/QtMessageTarget.h"
#include "platform/ui/Resources.h"
#include "platform/ui/SkinKit.h"
#include "platform/win/Folders.h"
#include "player/CopyDataMessages.h"
#include "player/GCFileTypeAccess.h"
#include "player/GeneralSettings.h"
#include "player/MainFrm.h"
#include "player/NetworkItemDownload.h"
#include "player/OptionsDlg.h"
#include "player/PlayerUtils.h"
#include "player/UpdateThread.h"
#include "player/VideoFrame.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QSlider>

#include <strings.h>

#include <chrono>
#include <filesystem>
#include <thread>

using platform::ui::Resources;
using platform::ui::SkinKit;

COvPlayerApp theApp;

namespace {

// The skins tried at start: the configured one (beside the program when the bare name is not
// found), then "ZorvanMediaPlayer.smf" in the current folder.
bool LoadPlayerSkin(const std::string& configured)
{
    std::error_code ec;
    std::string path = configured;
    if (!std::filesystem::exists(path, ec))
        path = GetProgramFolder() + configured;
    for (const std::string& candidate : {path, std::string("ZorvanMediaPlayer.smf")}) {
        // A skin without its main window cannot show the player.
        if (SkinKit::LoadSkinFile(candidate) && SkinKit::FindObject("PlayerWindow"))
            return true;
    }
    SkinKit::Exit();
    return false;
}

// Every key press of the three windows reaches the shared key handler first, once, before the
// window that has the focus sees it.
class KeyRelay : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        // A key goes to the focus widget first and, unused, travels up to its parents: only the
        // first delivery counts. A key sent straight to a window counts there.
        QWidget* focus = QApplication::focusWidget();
        bool first = widget == focus || (widget->isWindow() && !(focus && focus != widget && widget->isAncestorOf(focus)));
        if (!first)
            return false;
        QWidget* top = widget->window();
        if (top != theApp.GetMainFrame() && top != theApp.GetVideoWnd() && top != theApp.GetPlayListWnd())
            return false;
        // F1 is the window's help request; it never reaches a control of the window.
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_F1 && !static_cast<QKeyEvent*>(event)->modifiers())
            return theApp.GetMainFrame() && theApp.GetMainFrame()->OnHelp();
        theApp.HandleKeyEvent(static_cast<QKeyEvent*>(event));
        return false;
    }
};

KeyRelay* g_keyRelay = nullptr;

// The process-wide update check: the object of the current or last check.
CUpdateThread* g_pUpdateThread = nullptr;
// Checks whose thread did not end within the limit at exit: their threads still use them, so
// they are never deleted. The list itself is never destroyed either, so they stay reachable to
// the end and a leak checker does not count them.
std::vector<CUpdateThread*>* g_abandonedUpdateThreads = new std::vector<CUpdateThread*>;
// An outside library call gets a minute before it counts as hung.
std::chrono::milliseconds g_updateWaitLimit = std::chrono::seconds(60);

} // namespace

COvPlayerApp::COvPlayerApp() = default;

COvPlayerApp::~COvPlayerApp() { m_guard.ReleaseLock(); }

bool COvPlayerApp::HandOffToRunningInstance(const std::vector<std::string>& args)
{
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    const std::vector<std::byte> text = MakeHandOffText(args, cwd);
    // The first instance marks its window only once it is shown: one that is still starting is
    // waited for a while rather than losing the files.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        if (auto window = m_guard.FindRunningWindow(SingleInstanceGuard::PropertyName())) {
            platform::win::LRESULT result = 0;
            auto sent = platform::win::SendCopyData(*window, kCopyDataOpenPaths, text.data(), text.size(), result);
            if (sent == platform::win::SendResult::Sent)
                return true;
            if (sent != platform::win::SendResult::NoWindow)
                return false;   // refused or timed out: a second try would not do better
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string COvPlayerApp::UnquoteArgument(const std::string& arg)
{
    if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"')
        return arg.substr(1, arg.size() - 2);
    return arg;
}

bool COvPlayerApp::InitInstance(const std::vector<std::string>& args)
{
    m_exitCode = 0;
    // The string table first: every message below comes from it.
    Resources::Install(kPlayerResource);
    QApplication::setApplicationName(QString::fromStdString(Resources::LoadString(57344)));

    if (HasUninstallSwitch(args)) {
        Uninstall();
        return false;
    }

    InstallSkinFont();

    m_pSettings = std::make_unique<CGeneralSettings>();
    m_pSettings->LoadAll();

    if (m_pSettings->SingleInstance && m_guard.TryLock(SingleInstanceGuard::PropertyName())) {
        m_exitCode = HandOffToRunningInstance(args) ? 0 : 1;
        m_pSettings.reset();
        return false;
    }

    bnx::CAVHelper* helper = bnx::GetAVHelper();
    if (!helper || helper->Load() < 0) {
        platform::ui::MessageBoxById(nullptr, 163, platform::ui::MB_OK | platform::ui::MB_ICONERROR);
        bnx::ReleaseAVHelper();
        m_pSettings.reset();
        m_exitCode = 1;
        return false;
    }

    SkinKit::Init("OrvelloPlayer");
    if (!LoadPlayerSkin(m_pSettings->GetSkinName())) {
        platform::ui::MessageBoxById(nullptr, 275);
        m_pSettings.reset();
        m_exitCode = 1;
        return false;
    }

    m_pMainWnd = new CMainFrame;
    CreateVideoWnd();
    m_pPlayListWnd = new CPlayListDlg;

    if (!m_pMainWnd->ApplySkin()) {
        platform::ui::MessageBoxById(nullptr, 275);
        DestroyWindows();
        m_pSettings.reset();
        m_exitCode = 1;
        return false;
    }
    SkinKit::SetDialogSkin(m_pPlayListWnd, 3);
    KeepModalDialogActive(m_pMainWnd);

    m_pSettings->PlaceMainWindow(m_pMainWnd);
    m_pSettings->PlaceVideoWindow(m_pVideoWnd);
    m_pSettings->PlacePlaylistWindow(m_pPlayListWnd);
    m_pVideoWnd->show();

    if (g_log.SetLogFile("OvPlayer.txt", true, true, "")) {
        g_log.Start();
        g_log.SetOptions(0x51);
    }

    CreateDirectories((platform::win::GetFolder(platform::win::Folder::AppData) / Resources::LoadString(273) /
                       Resources::LoadString(128)).string());

    SetMode(0);
    SetPlayState(2);

    m_pMainWnd->show();
    m_pMainWnd->RegisterWindowClass();
    m_guard.MarkMainWindow(1);
    m_pMainWnd->CreateSkinControls();
    m_pPlayListWnd->setVisible(m_pSettings->PlayList.Visible);

    // Each argument is one path (desktop files pass every selected file); the first is played.
    bool first = true;
    for (const std::string& arg : args) {
        std::string path = UnquoteArgument(arg);
        if (path.empty())
            continue;
        m_pPlayListWnd->AddPath(path, first);
        first = false;
    }

    if (!g_keyRelay) {
        g_keyRelay = new KeyRelay;
        qApp->installEventFilter(g_keyRelay);
    }
    m_pMainWnd->StartResolveTimer();
    CheckForUpdates(true);
    return true;
}

void COvPlayerApp::DestroyWindows()
{
    delete m_pVideoWnd;
    m_pVideoWnd = nullptr;
    delete m_pPlayListWnd;
    m_pPlayListWnd = nullptr;
    delete m_pMainWnd;
    m_pMainWnd = nullptr;
}

int COvPlayerApp::ExitInstance()
{
    EndUpdateCheck();
    if (g_keyRelay) {
        qApp->removeEventFilter(g_keyRelay);
        delete g_keyRelay;
        g_keyRelay = nullptr;
    }
    SkinKit::Exit();
    m_guard.RemoveMark(1);
    DestroyWindows();
    // Network items still being brought in were cancelled with the video window; their
    // workers end within about a second.
    WaitForNetworkItemWorkers(std::chrono::seconds(2));
    // The factory itself belongs to the engine and lives until the process ends.
    m_pEngineFactory = nullptr;
    if (m_pSettings) {
        m_pSettings->SaveAll();
        m_pSettings.reset();
    }
    // Released here too, not only when the process ends: a new instance may start at once.
    m_guard.ReleaseLock();
    return m_exitCode;
}

bool COvPlayerApp::CheckForUpdates(bool silent)
{
    const std::string folder = GetProgramFolder();
    CAppVersionInfo version;
    if (folder.empty() || !version.Load(platform::win::ModulePath()))
        return true;   // nothing to ask with: no check, no message
    UpdateArguments arguments = MakeUpdateArguments(version.GetValue("ProductVersion"), folder);

    if (g_pUpdateThread) {
        if (g_pUpdateThread->IsRunning())
            return false;
        delete g_pUpdateThread;
        g_pUpdateThread = nullptr;
    }
    if (!m_updateTarget && m_pMainWnd)
        m_updateTarget = std::make_shared<platform::ui::QtMessageTarget>(m_pMainWnd, [](const platform::win::Message& m) {
            if (m.message == CUpdateThread::kMsgResult)
                theApp.OnUpdateResult(m.wParam, m.lParam != 0);
        });
    g_pUpdateThread = new CUpdateThread(folder + "libUpwise.so", folder + "Upwise", std::move(arguments), silent,
                                        platform::win::WindowPtr(m_updateTarget));
    g_pUpdateThread->CreateThread();
    return true;
}

void COvPlayerApp::OnUpdateResult(uintptr_t result, bool silent)
{
    ++m_updateResults;
    if (result == CUpdateThread::kNoUpdate && !silent)
        platform::ui::MessageBoxById(m_pMainWnd, 295, platform::ui::MB_OK | platform::ui::MB_ICONINFORMATION);
}

CUpdateThread* COvPlayerApp::GetUpdateThread() const { return g_pUpdateThread; }

void COvPlayerApp::SetUpdateWaitLimitForTest(std::chrono::milliseconds limit) { g_updateWaitLimit = limit; }

void COvPlayerApp::EndUpdateCheck()
{
    // No result is shown once the player is closing.
    if (m_updateTarget) {
        m_updateTarget->Close();
        m_updateTarget.reset();
    }
    if (!g_pUpdateThread)
        return;
    if (g_pUpdateThread->WaitForEnd(g_updateWaitLimit)) {
        delete g_pUpdateThread;
    } else {
        g_log.PrintA(0, 0, "COvPlayerApp::ExitInstance: the update check did not end within %lld ms\n",
                     static_cast<long long>(g_updateWaitLimit.count()));
        g_pUpdateThread->Abandon();
        g_abandonedUpdateThreads->push_back(g_pUpdateThread);
    }
    g_pUpdateThread = nullptr;
}

void COvPlayerApp::CreateVideoWnd()
{
    if (m_pVideoWnd)
        return;
    m_pVideoWnd = new CVideoFrame;
    m_pVideoWnd->SetEngineFactory(m_pEngineFactory);
    m_pVideoWnd->ShowInfoWindow(m_pSettings && m_pSettings->VideoWnd.ShowInfo);
}

void COvPlayerApp::SetMode(int mode)
{
    if (m_pPlayListWnd)
        m_pPlayListWnd->SetMode(mode);
    if (m_pVideoWnd)
        m_pVideoWnd->SetMode(mode);
    QWidget* w = m_pMainWnd;
    if (!w)
        return;
    SkinKit::ShowObject(w, "imgDVDMode", mode == 1);
    SkinKit::ShowObject(w, "imgFileMode", mode == 0 || mode == 2 || mode == 3);
    SkinKit::ShowObject(w, "imgDLNAMode", false);
    for (const char* name : {"btnDvdMenu", "btnGoToBookmark", "btnAddBookmark", "btnBackSpeed", "btnFwdSpeed",
                             "btnLanguage", "btnAngle", "btnSubtitles"})
        SkinKit::EnableObject(w, name, mode == 1);
    for (const char* name : {"btnPrevFrame", "btnNextFrame"})
        SkinKit::EnableObject(w, name, mode == 1 || mode == 2);
    w->repaint();
}

void COvPlayerApp::SetPlayState(int state)
{
    m_playState = state;
    double rate = 0;
    bool dvd = m_pVideoWnd && m_pVideoWnd->GetMode() == 1;
    if (state == 1) {
        rate = 1;
        double speed = 0;
        int direction = 0;
        if (dvd && m_pVideoWnd->GetDVDPlaySpeed(speed, direction))
            rate = direction == 2 ? -speed : speed;
    }
    QWidget* w = m_pMainWnd;
    if (!w)
        return;
    struct RateImage {
        const char* name;
        double rate;
    };
    static const RateImage kRates[] = {
        {"imgFwd0_5", 0.5},   {"imgFwd0_75", 0.75},   {"imgFwd1_5", 1.5},   {"imgFwd2_0", 2},
        {"imgFwd3_0", 3},     {"imgFwd4_0", 4},       {"imgFwd8_0", 8},     {"imgFwd16_0", 16},
        {"imgFwd32_0", 32},   {"imgBack0_5", -0.5},   {"imgBack0_75", -0.75}, {"imgBack1_5", -1.5},
        {"imgBack2_0", -2},   {"imgBack3_0", -3},     {"imgBack4_0", -4},   {"imgBack8_0", -8},
        {"imgBack16_0", -16}, {"imgBack32_0", -32},
    };
    for (const auto& r : kRates)
        SkinKit::ShowObject(w, r.name, rate == r.rate);
    SkinKit::ShowObject(w, "imgPlay", rate == 1 || rate == -1);
    SkinKit::ShowObject(w, "imgPause", state == 3);
    SkinKit::ShowObject(w, "imgStop", state == 2);
    SkinKit::ShowObject(w, "btnPause", state == 1);
    SkinKit::ShowObject(w, "btnPlay", state != 1);
    SkinKit::EnableObject(w, "btnNextFrame", state == 3);
    SkinKit::EnableObject(w, "btnPrevFrame", state == 3);
    w->repaint();
}

bool COvPlayerApp::HandleKeyEvent(const QKeyEvent* event)
{
    if (!event || event->type() != QEvent::KeyPress)
        return false;
    KeyMessage key;
    key.key = event->key();
    key.alt = event->modifiers() & Qt::AltModifier;
    key.ctrl = event->modifiers() & Qt::ControlModifier;
    return HandleKey(key);
}

bool COvPlayerApp::HandleKey(const KeyMessage& key)
{
    CMainFrame* main = m_pMainWnd;
    CVideoFrame* video = m_pVideoWnd;
    if (!main)
        return false;
    auto command = [&](uint32_t id) { return main->OnCommand(id); };
    // A key with Alt is a system key: only the Alt rows apply.
    if (key.alt) {
        switch (key.key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return command(7014);
        case Qt::Key_1:
            if (video)
                video->OnVideoSize50();
            return video != nullptr;
        case Qt::Key_2:
            if (video)
                video->OnVideoSize100();
            return video != nullptr;
        case Qt::Key_3:
            if (video)
                video->OnVideoSize200();
            return video != nullptr;
        default:
            return false;
        }
    }
    if (key.key == Qt::Key_Escape && video && video->IsFullScreen()) {
        video->SetFullScreen(false);
        return true;
    }
    if (key.ctrl) {
        if (key.key == Qt::Key_F)
            return command(7014);
        if (key.key == Qt::Key_E)
            return command(32858);
    }
    switch (key.key) {
    case Qt::Key_Space:
    case Qt::Key_MediaTogglePlayPause:
    case Qt::Key_MediaPlay:
        return command(m_playState == 1 ? 7005 : 7000);
    case Qt::Key_PageUp:
    case Qt::Key_Up:
    case Qt::Key_Back:
        return command(7006);
    case Qt::Key_PageDown:
    case Qt::Key_Down:
    case Qt::Key_Forward:
        return command(7007);
    case Qt::Key_VolumeMute:
        main->OnButtonMute();
        return true;
    case Qt::Key_VolumeUp:
    case Qt::Key_VolumeDown:
        if (QSlider* slider = main->VolumeSlider()) {
            // The slider moves by 5 and its own handling applies the new level.
            slider->setValue(slider->value() + (key.key == Qt::Key_VolumeUp ? 5 : -5));
            main->OnHScroll(TB_ENDTRACK, 0, slider);
        }
        return true;
    case Qt::Key_MediaStop:
        return command(7008);
    default:
        return false;
    }
}

bool COvPlayerApp::ShowHelp(int, int data) { return platform::ui::ShowHelpContext(data); }

bool COvPlayerApp::ShowOptions(int page, QWidget* parent)
{
    if (!m_pSettings)
        return false;
    COptionsDlg dialog(*m_pSettings, parent ? parent : m_pMainWnd);
    return dialog.Run(page < 0 ? 0 : page) == platform::ui::IDOK;
}

int COvPlayerApp::LoadEngine()
{
    if (m_pEngineFactory)
        return 1;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    bnx::CEngineFactory* factory = GetEngineFactory();
    QApplication::restoreOverrideCursor();
    if (!factory) {
        platform::ui::MessageBoxById(m_pMainWnd, 274);
        return 0;
    }
    m_pEngineFactory = factory;
    if (m_pVideoWnd)
        m_pVideoWnd->SetEngineFactory(factory);
    return 1;
}

int COvPlayerApp::StartResolving()
{
    if (m_pMainWnd)
        m_pMainWnd->StartResolveThread();
    return 1;
}

bool COvPlayerApp::PlayDVDFolder(const std::string& path)
{
    CreateVideoWnd();
    int result = m_pVideoWnd->IsDVDFolder(path);
    if (result == 1 || result < 0) {
        platform::ui::MessageBoxById(m_pMainWnd, 282, platform::ui::MB_OK, {path});
        return false;
    }
    m_pVideoWnd->OnStop();
    m_pVideoWnd->OnPlayDVD();
    return true;
}

CFileTypeList* COvPlayerApp::GetFileTypeList()
{
    if (!m_pFileTypeList) {
        m_pFileTypeList = new CFileTypeList;
        m_pFileTypeList->Fill();
    }
    return m_pFileTypeList;
}

bool COvPlayerApp::IsKnownFileType(const std::string& path)
{
    const CFileType* type = GetFileTypeList()->FindByPath(path);
    return type && type->GetGroup() != 0;
}

void COvPlayerApp::SetWindowTitle(const lvItem& entry)
{
    if (!m_pMainWnd)
        return;
    size_t slash = entry.path.find_last_of('/');
    std::string name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
    std::string caption = Resources::LoadString(254) + " " + name + " [" + entry.title + "]";
    m_pMainWnd->setWindowTitle(QString::fromStdString(caption));
}

bool COvPlayerApp::PlayEntry(lvItem* entry, int flag)
{
    CreateVideoWnd();
    if (m_pSettings && m_pSettings->PlayList.Random && m_pSettings->PlayList.RepeatMode == 2)
        entry->played = 1;
    SetWindowTitle(*entry);
    return m_pVideoWnd->OpenItem(entry->path, flag != 0);
}

void COvPlayerApp::ReceiveMediaFile(const std::string& path, int count, int index)
{
    if (!m_pPlayListWnd)
        return;
    if (index == 0)
        m_pPlayListWnd->EnableListRedraw(false);
    m_pPlayListWnd->AddPath(path, count == 1);
    if (index == count - 1) {
        m_pPlayListWnd->EnableListRedraw(true);
        if (m_pMainWnd)
            m_pMainWnd->StartResolveThread();
    }
}

void COvPlayerApp::ReceiveDroppedText(const std::string& text)
{
    if (!m_pPlayListWnd)
        return;
    m_pPlayListWnd->EnableListRedraw(false);
    // One pass over the text: each line is looked at once, so a huge text costs one scan.
    std::string_view rest(text);
    bool first = true;
    for (size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);   // text from Windows programs ends its lines with CR LF
        if (line.empty())
            break;
        if (line.size() >= 6 && strncasecmp(line.data(), "http:/", 6) == 0) {
            std::string url(line);
            m_pPlayListWnd->AddNetworkItem(url, url, first);
            first = false;
        }
    }
    m_pPlayListWnd->EnableListRedraw(true);
}

bool COvPlayerApp::HasUninstallSwitch(const std::vector<std::string>& args)
{
    // Only a whole argument counts: a file named uninstall.mp3 is a file to play.
    for (const std::string& arg : args)
        if (strcasecmp(arg.c_str(), "UNINSTALL") == 0)
            return true;
    return false;
}

int COvPlayerApp::RunUninstallSwitch()
{
    Resources::Install(kPlayerResource);
    Uninstall();
    return 0;
}

void COvPlayerApp::Uninstall()
{
    AssociationBatch batch;
    std::string patterns = GetFileTypeList()->GetPatternList();
    for (;;) {
        size_t star = patterns.find("*.");
        if (star == std::string::npos)
            break;
        patterns.erase(0, star + 2);
        size_t semicolon = patterns.find(';');
        if (semicolon == std::string::npos || semicolon == 0)
            break;
        UnregisterFileAssociation(patterns.substr(0, semicolon));
        patterns.erase(0, semicolon);
    }
    // What the player may have left beside the defaults it still holds goes too.
    ForgetPlayerAssociations();
}
