#pragma once
// CMainFrameLanbrowse: the browser's one window, "Browse Network Media": the server tree and the
// item list side by side in a splitter, a toolbar, a hidden menu bar and a status bar, and the
// commands that hand items to the running player.
//
// Contract
// - User-interface thread only. Commands go through Router() by id, as the toolbar, the "Add"
//   menu and the keys send them; tests route ids the same way.
// - The hand-off looks the player up when a command runs; with no player nothing is sent and
//   nothing reported. The sends are synchronous (at most the message layer's 5 s).
// - Closing stops the tree's workers first (bounded), then the window goes.
#include "platform/ui/CommandRouter.h"
#include "platform/upnp/ControlPoint.h"

#include <QMainWindow>

#include <cstdint>

class CMediaServerTreeViewLite;
class CMediaServerListViewLite;
class QLabel;
class QMenu;
class QSplitter;
class QToolBar;

inline constexpr uint32_t ID_ADD_SELECTED_ITEMS = 32771;
inline constexpr uint32_t ID_CLEAR_PLAYLIST = 32772;
inline constexpr uint32_t ID_ADD_FOLDER = 32773;
inline constexpr uint32_t ID_ADD_FOLDER_AND_SUBFOLDERS = 32774;
inline constexpr uint32_t ID_REFRESH = 32775;
inline constexpr uint32_t ID_VIEW_HELP = 32777;
inline constexpr uint32_t ID_CLOSE = 32779;
inline constexpr uint32_t ID_ADD_TO_PLAYER = 32780;

inline constexpr int kHelpContext = 200;

class CMainFrameLanbrowse final : public QMainWindow {
public:
    explicit CMainFrameLanbrowse(platform::upnp::FinderSettings finder = {});
    ~CMainFrameLanbrowse() override;

    // The window's creation: the bars (-1 on failure), then the client area (false on
    // failure), then the views' initial updates.
    int OnCreate();
    bool OnCreateClient();
    int OnToolbarReset();
    void OnInitialUpdate();

    platform::ui::CommandRouter& Router() { return m_router; }
    bool OnCommand(uint32_t id) { return m_router.Route(id); }
    platform::ui::CommandState UpdateCommand(uint32_t id) const { return m_router.Update(id); }

    CMediaServerTreeViewLite* TreeView() const { return m_tree; }
    CMediaServerListViewLite* ListView() const { return m_list; }
    QSplitter* Splitter() const { return m_splitter; }
    QToolBar* ToolBar() const { return m_toolBar; }
    QMenu* AddMenu() const { return m_addMenu; }
    QLabel* IdleText() const { return m_idle; }

    void OnHelpInfo();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void SetUpCommands();
    void OnAddSelectedItems();
    void OnAddFolder(bool withSubfolders);
    void OnClearPlaylist();
    void OnRefresh();
    void OnViewHelp();
    void OnNextPane();

    platform::upnp::FinderSettings m_finderSettings;
    platform::ui::CommandRouter m_router;
    CMediaServerTreeViewLite* m_tree = nullptr;
    CMediaServerListViewLite* m_list = nullptr;
    QSplitter* m_splitter = nullptr;
    QToolBar* m_toolBar = nullptr;
    QMenu* m_addMenu = nullptr;
    QLabel* m_idle = nullptr;
};
