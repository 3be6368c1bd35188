#pragma once
// player/: the media player, ZorvanMediaPlayer: its application object, main, video and playlist
// windows, dialogs and settings, and the default skin drawn at build time.
//
// The player's application object, `theApp`: start-up and shutdown, the hub through which the
// three top-level windows reach each other, the mode and play state shown by the skin, the key
// handler shared by the windows and the reception of dropped files and text. Everything here
// runs on the user-interface thread.
//
// Modes: 0 nothing open, 1 DVD, 2 media file, 3 image. Play states: 1 playing, 2 stopped,
// 3 paused.
#include "player/PlayListDlg.h"
#include "player/SingleInstanceGuard.h"

#include "player/FileTypeList.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QObject>

namespace bnx {
class CEngineFactory;
}
class CMainFrame;
class CVideoFrame;
class CGeneralSettings;
class CUpdateThread;
class QKeyEvent;
namespace platform::ui {
class QtMessageTarget;
}

class IAppMediaFileReceiver {
public:
    virtual ~IAppMediaFileReceiver() = default;
    virtual void ReceiveMediaFile(const std::string& path, int count, int index) = 0;
};

// A key as the key handler sees it: the Qt key with the modifiers held.
struct KeyMessage {
    int key = 0;
    bool alt = false;
    bool ctrl = false;
};

class COvPlayerApp : public IAppMediaFileReceiver {
public:
    COvPlayerApp();
    ~COvPlayerApp() override;

    // The start-up sequence with the program's arguments (without the program's name); false
    // ends the program, with ExitCode() telling how.
    bool InitInstance(const std::vector<std::string>& args);
    // The shutdown sequence; returns the program's exit code.
    int ExitInstance();
    int ExitCode() const { return m_exitCode; }

    CVideoFrame* GetVideoWnd() const { return m_pVideoWnd; }
    CPlayListDlg* GetPlayListWnd() const { return m_pPlayListWnd; }
    CMainFrame* GetMainFrame() const { return m_pMainWnd; }
    CGeneralSettings* GetSettings() const { return m_pSettings.get(); }
    void CreateVideoWnd();

    void SetMode(int mode);
    void SetPlayState(int state);
    int GetPlayState() const { return m_playState; }

    // The shared key handler; true when the key did something.
    bool HandleKey(const KeyMessage& key);
    // Converts a key press of any of the three windows and runs the handler.
    bool HandleKeyEvent(const QKeyEvent* event);

    bool ShowHelp(int command, int data);
    bool ShowOptions(int page, QWidget* parent);
    int StartResolving();
    // Makes sure the engine factory exists: 1 when it does, 0 (after string 274) when it cannot
    // be made.
    int LoadEngine();
    bnx::CEngineFactory* GetEngine() const { return m_pEngineFactory; }
    bool PlayDVDFolder(const std::string& path);
    // The known file types, made and filled on the first call (user-interface thread); any
    // thread may read the filled list.
    CFileTypeList* GetFileTypeList();
    // True when the path has a known type.
    bool IsKnownFileType(const std::string& path);
    void SetWindowTitle(const lvItem& entry);
    // Opens the entry in the video window; marks it played under shuffle with repeat all.
    bool PlayEntry(lvItem* entry, int flag);
    void ReceiveMediaFile(const std::string& path, int count, int index) override;
    void ReceiveDroppedText(const std::string& text);
    // Removes the player's file associations (the uninstall switch).
    void Uninstall();
    // True when an argument is the uninstall switch (the whole argument, in any case).
    static bool HasUninstallSwitch(const std::vector<std::string>& args);
    // The uninstall switch on its own, before any window system is touched; the exit code.
    int RunUninstallSwitch();

    // The path the command line names: an argument that both starts and ends with a double
    // quote loses the two.
    static std::string UnquoteArgument(const std::string& arg);

    SingleInstanceGuard& Guard() { return m_guard; }

    // Starts an update check on its own thread (silent: no message when there is no update);
    // false only when the previous check is still running.
    bool CheckForUpdates(bool silent);
    // The object of the current or last check (null when none was made since start-up).
    CUpdateThread* GetUpdateThread() const;
    // How many checks have reported back to this thread since start-up.
    int UpdateResultsReceived() const { return m_updateResults; }
    // How long exit waits for a running check (the limit for a library call unless a test sets
    // it shorter).
    static void SetUpdateWaitLimitForTest(std::chrono::milliseconds limit);

private:
    void DestroyWindows();
    // At exit: waits for a running check up to the limit; one that does not end in time is left
    // to run on with its object.
    void EndUpdateCheck();
    void OnUpdateResult(uintptr_t result, bool silent);
    // Hands the command line to the running instance; true when it took it.
    bool HandOffToRunningInstance(const std::vector<std::string>& args);

    CMainFrame* m_pMainWnd = nullptr;
    CVideoFrame* m_pVideoWnd = nullptr;
    CPlayListDlg* m_pPlayListWnd = nullptr;
    std::unique_ptr<CGeneralSettings> m_pSettings;
    // Never freed: a resolving thread abandoned at exit may still read it.
    CFileTypeList* m_pFileTypeList = nullptr;
    // The process-wide factory (owned by the engine; it lives until the process ends).
    bnx::CEngineFactory* m_pEngineFactory = nullptr;
    int m_playState = 2;
    int m_exitCode = 0;
    SingleInstanceGuard m_guard;
    // The update check's results come back through this queue to the user-interface thread.
    std::shared_ptr<platform::ui::QtMessageTarget> m_updateTarget;
    int m_updateResults = 0;
};

extern COvPlayerApp theApp;

// The player's compiled-in string table and menus.
extern const char kPlayerResource[];
