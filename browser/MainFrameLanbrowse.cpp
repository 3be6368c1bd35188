/*
 * Builds the browser's window and carries out its commands. The constructor registers the handlers
 * by command id; OnCreate then makes the bars and keys, OnCreateClient the two views, and
 * OnInitialUpdate, which needs those views, runs their first update. Menu entries and toolbar
 * buttons send their id through one router, whose update handlers also decide whether the add
 * commands are enabled. Those commands take item text from a view and send it to the player window
 * found at that moment.
 */
#include "browser/MainFrameLanbrowse.h"

#include "browser/BrowserImageList.h"
#include "browser/MediaServerListViewLite.h"
#include "browser/MediaServerTreeViewLite.h"
#include "browser/PlayerHandOff.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/Resources.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QSplitter>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>

using platform::ui::Resources;

namespace {

QString Text(uint32_t id)
{
    return QString::fromStdString(Resources::LoadString(id));
}

// A command's prompt: the status bar text, then after "\n" the tooltip.
void SetPrompt(QAction* action, uint32_t id)
{
    const QString prompt = Text(id);
    // Without a string the action keeps its default tips.
    if (prompt.isEmpty())
        return;
    const qsizetype split = prompt.indexOf('\n');
    action->setStatusTip(split < 0 ? prompt : prompt.left(split));
    if (split >= 0)
        action->setToolTip(prompt.mid(split + 1));
}

// Builds the menu recursively: a popup becomes a submenu and gets no id or handler of its own,
// while other entries route their id when triggered. The handlers hold the router by reference, so
// no entry may be triggered after the router is gone.
void FillMenu(QMenu* menu, const std::vector<platform::ui::MenuItem>& items, platform::ui::CommandRouter& router)
{
    for (const platform::ui::MenuItem& item : items) {
        if (item.separator) {
            menu->addSeparator();
        } else if (item.IsPopup()) {
            FillMenu(menu->addMenu(QString::fromStdString(item.text)), item.children, router);
        } else {
            QAction* action = menu->addAction(QString::fromStdString(item.text));
            // OnToolbarReset reads this id back to ask the router whether the entry is enabled.
            action->setData(item.id);
            SetPrompt(action, item.id);
            QObject::connect(action, &QAction::triggered, menu, [&router, id = item.id] { router.Route(id); });
        }
    }
}

} // namespace

CMainFrameLanbrowse::CMainFrameLanbrowse(platform::upnp::FinderSettings finder) : m_finderSettings(finder)
{
    SetUpCommands();
}

CMainFrameLanbrowse::~CMainFrameLanbrowse() = default;

void CMainFrameLanbrowse::SetUpCommands()
{
    // No widget exists yet when the handlers are registered, so they capture the frame and read
    // its members each time they run.
    platform::ui::CommandRouter& r = m_router;
    r.On(ID_ADD_SELECTED_ITEMS, [this] { OnAddSelectedItems(); });
    r.On(ID_ADD_FOLDER, [this] { OnAddFolder(false); });
    r.On(ID_ADD_FOLDER_AND_SUBFOLDERS, [this] { OnAddFolder(true); });
    r.On(ID_CLEAR_PLAYLIST, [this] { OnClearPlaylist(); });
    r.On(ID_REFRESH, [this] { OnRefresh(); });
    r.On(ID_VIEW_HELP, [this] { OnViewHelp(); });
    r.On(ID_CLOSE, [this] { close(); });
    r.On(ID_ADD_TO_PLAYER, [this] {
        // Relies on ID_ADD_TO_PLAYER standing first in `kButtons`: the menu opens from the widget
        // of the toolbar's first action.
        if (auto* button = qobject_cast<QToolButton*>(m_toolBar ? m_toolBar->widgetForAction(m_toolBar->actions().value(0)) : nullptr))
            button->showMenu();
    });

    r.OnUpdate(ID_ADD_SELECTED_ITEMS, [this](platform::ui::CommandState& state) {
        // The state can be asked for before OnCreateClient has made the list, hence the null test.
        state.enabled = m_list && !m_list->SelectedRows().empty();
    });
    // A folder below a server: not the root, not a server node.
    const auto folderSelected = [this](platform::ui::CommandState& state) {
        const ServerTreeModel::TreeItem* selected =
            m_tree && m_tree->HasModel() ? m_tree->Model().Selected() : nullptr;
        // The root has no parent and a server's parent is the root, so an entry with two levels
        // above it is a folder at whatever depth.
        state.enabled = selected && selected->parent && selected->parent->parent;
    };
    r.OnUpdate(ID_ADD_FOLDER, folderSelected);
    r.OnUpdate(ID_ADD_FOLDER_AND_SUBFOLDERS, folderSelected);
}

int CMainFrameLanbrowse::OnCreate()
{
    // The menu bar holds the placeholder menu and stays hidden.
    const std::optional<platform::ui::Menu> menu = Resources::LoadMenu(128);
    if (!menu)
        return -1;
    QMenuBar* bar = menuBar();
    bar->setObjectName("MenuBar");
    for (const platform::ui::MenuItem& item : menu->items)
        if (item.IsPopup())
            FillMenu(bar->addMenu(QString::fromStdString(item.text)), item.children, m_router);

    m_toolBar = new QToolBar(this);
    m_toolBar->setObjectName("ToolBar128");
    m_toolBar->setAllowedAreas(Qt::AllToolBarAreas);
    m_toolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_toolBar->setIconSize(QSize(16, 16));
    static const uint32_t kButtons[] = {ID_ADD_TO_PLAYER, ID_REFRESH, ID_VIEW_HELP, ID_CLOSE};
    for (size_t i = 0; i < std::size(kButtons); ++i) {
        const uint32_t id = kButtons[i];
        // The button texts run parallel to `kButtons`: index 0 takes string 134 and index 3 takes
        // 137, so moving a button means moving its string too.
        QAction* action = m_toolBar->addAction(CBrowserImageList::Picture(id), Text(134 + static_cast<uint32_t>(i)));
        action->setData(id);
        SetPrompt(action, id);
        connect(action, &QAction::triggered, this, [this, id] { m_router.Route(id); });
    }
    addToolBar(Qt::TopToolBarArea, m_toolBar);

    m_idle = new QLabel(Text(57345));
    statusBar()->addWidget(m_idle, 1);

    // Needs the filled toolbar, because it attaches the add menu to the first button.
    if (OnToolbarReset() != 0)
        return -1;
    bar->hide();

    auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(help, &QShortcut::activated, this, [this] { OnHelpInfo(); });
    // Of the framework's standard keys only the pane keys have a command behind them here: the
    // document holds nothing to make anew, open or save, and nothing in the window is edited
    // (the item views copy their current row's text on Ctrl+C by themselves).
    for (const QKeySequence& key : {QKeySequence(Qt::Key_F6), QKeySequence(Qt::SHIFT | Qt::Key_F6)}) {
        auto* pane = new QShortcut(key, this);
        connect(pane, &QShortcut::activated, this, [this] { OnNextPane(); });
    }
    return 0;
}

int CMainFrameLanbrowse::OnToolbarReset()
{
    const std::optional<platform::ui::Menu> menu = Resources::LoadMenu(130);
    if (!menu || menu->items.empty() || !menu->items.front().IsPopup() || !m_toolBar)
        return -1;
    auto* button = qobject_cast<QToolButton*>(m_toolBar->widgetForAction(m_toolBar->actions().value(0)));
    if (!button)
        return -1;
    // Lets this method run more than once; on the first call the pointer is null and the delete
    // does nothing.
    delete m_addMenu;
    m_addMenu = new QMenu(this);
    FillMenu(m_addMenu, menu->items.front().children, m_router);
    // The states are worked out each time the menu is about to open, so they follow the current
    // selection without the views having to report changes.
    connect(m_addMenu, &QMenu::aboutToShow, this, [this] {
        for (QAction* action : m_addMenu->actions())
            if (!action->isSeparator())
                action->setEnabled(m_router.Update(action->data().toUInt()).enabled);
    });
    button->setMenu(m_addMenu);
    // In this mode a click opens the menu and does not trigger the button's own action. A routed
    // ID_ADD_TO_PLAYER reaches the same menu through showMenu.
    button->setPopupMode(QToolButton::InstantPopup);
    return 0;
}

bool CMainFrameLanbrowse::OnCreateClient()
{
    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setObjectName("Splitter59648");
    m_splitter->setChildrenCollapsible(false);
    m_tree = new CMediaServerTreeViewLite(m_splitter, m_finderSettings);
    m_list = new CMediaServerListViewLite(m_splitter);
    m_splitter->addWidget(m_tree);
    m_splitter->addWidget(m_list);
    // The tree keeps its width; the list takes what the window gives beyond it.
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setSizes({200, 100});
    // The views are linked here, before OnInitialUpdate runs, so each already has the other by
    // then.
    m_tree->SetListView(m_list);
    m_list->SetTreeView(m_tree);
    setCentralWidget(m_splitter);
    return true;
}

void CMainFrameLanbrowse::OnInitialUpdate()
{
    m_tree->OnInitialUpdate();
    m_list->OnInitialUpdate();
    m_tree->setMinimumWidth(0);
    // The application resizes the window between OnCreateClient and this call, so the widths are
    // applied again at the new size.
    m_splitter->setSizes({200, 100});
}

void CMainFrameLanbrowse::closeEvent(QCloseEvent* event)
{
    // The tree is still null if the window closes before OnCreateClient has run.
    if (m_tree)
        m_tree->StopThreads();
    event->accept();
}

// ---- commands ------------------------------------------------------------------------------

void CMainFrameLanbrowse::OnAddSelectedItems()
{
    // An id can be routed without passing through the menu, so the state is checked again here. It
    // also ensures that `m_list` is set and has a selection.
    if (!m_router.Update(ID_ADD_SELECTED_ITEMS).enabled)
        return;
    const std::optional<platform::win::WindowId> player = FindPlayerWindow();
    if (!player)
        return;
    CopyDataAddItems(*player, m_list->CollectSelectedItems());
}

void CMainFrameLanbrowse::OnAddFolder(bool withSubfolders)
{
    if (!m_router.Update(withSubfolders ? ID_ADD_FOLDER_AND_SUBFOLDERS : ID_ADD_FOLDER).enabled)
        return;
    // Tested before collecting, so that no folder is browsed when there is no player to receive
    // the items.
    if (!FindPlayerWindow())
        return;
    // Collecting may browse; the items go when the text is complete, to the player running then.
    m_tree->CollectFolderItems(withSubfolders, [](std::string text) {
        if (const std::optional<platform::win::WindowId> player = FindPlayerWindow())
            CopyDataAddItems(*player, text);
    });
}

void CMainFrameLanbrowse::OnClearPlaylist()
{
    if (const std::optional<platform::win::WindowId> player = FindPlayerWindow())
        CopyDataClearPlaylist(*player);
}

void CMainFrameLanbrowse::OnRefresh()
{
    // The stop comes first; the other way round it would meet the discovery just started.
    m_tree->StopThreads();
    m_tree->StartDiscovery();
}

void CMainFrameLanbrowse::OnViewHelp()
{
    // The player's help; a missing page shows nothing and reports nothing.
    platform::ui::ShowHelpContext(kHelpContext);
}

void CMainFrameLanbrowse::OnHelpInfo()
{
    OnViewHelp();
}

void CMainFrameLanbrowse::OnNextPane()
{
    // With two panes, F6 and Shift+F6 do the same. When neither pane has the focus, as after a
    // click elsewhere, it goes to the tree.
    if (m_tree->hasFocus())
        m_list->setFocus(Qt::ShortcutFocusReason);
    else
        m_tree->setFocus(Qt::ShortcutFocusReason);
}
