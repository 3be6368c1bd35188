/*
 * Shows the playlist as a flat list, or a disc's titles and chapters as a tree in its place, and
 * turns menu commands, keys and mouse drags into changes of the row model and calls to the
 * application. New entries reach the model through AppendRows, which also restarts the resolve
 * timer; GetResolveJobs then hands out copies, and ApplyResolved writes the results back by row
 * id, because rows can move or go in the meantime. The current entry is kept as a row number, so
 * code that removes or moves rows has to correct it through SetCurrent. Playing goes through
 * PlayIndex, whichever command, key or drag asked for it.
 */
#include "player/PlayListDlg.h"
#include "player/PropertiesDlg.h"

#include "foundation/log/LogClient.h"
#include "platform/desktop/FileManager.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/Resources.h"
#include "platform/ui/SkinKit.h"
#include "platform/win/Folders.h"
#include "player/FECFileDialog.h"
#include "player/FileDropTarget.h"
#include "player/FileTypeList.h"
#include "player/GeneralSettings.h"
#include "player/MainFrm.h"
#include "player/OvPlayerApp.h"
#include "player/PlayerUtils.h"
#include "player/ResolveMediaThread.h"
#include "player/VideoFrame.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTreeView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>

using platform::ui::Resources;

namespace {

CGeneralSettings* Settings() { return theApp.GetSettings(); }

// Folders deeper than this are not walked: a tree that deep is a loop the visited set missed
// (a bind mount of a parent, say) or nothing a person would play.
constexpr int kMaxFolderDepth = 64;

// The request is dropped while there is no main frame, so rows can be added without one.
void RestartResolveTimer()
{
    if (CMainFrame* main = theApp.GetMainFrame())
        main->StartResolveTimer();
}

// Seeded once, on first use; later picks continue the same sequence instead of starting a new one.
std::mt19937& RandomEngine()
{
    static std::mt19937 engine{std::random_device{}()};
    return engine;
}

// The length test comes first: without it a text shorter than the suffix would make the pointer
// start before the text.
bool EndsWithNoCase(const std::string& text, const char* suffix)
{
    size_t n = std::strlen(suffix);
    return text.size() >= n && strncasecmp(text.c_str() + text.size() - n, suffix, n) == 0;
}

} // namespace

// The list's view: a flat list, so a row's place follows from its number and the common row
// height; scrolling a row into view then costs nothing however long the list is.
class PlayListView : public QTreeView {
public:
    using QTreeView::QTreeView;
    // Scrolls by the least amount that shows the whole row, and not at all when it is already in
    // view. With rows 20 pixels high, a viewport of 200 and the bar at 0, row 30 spans 600 to 620,
    // so the bar goes to 420 and the row becomes the lowest one visible. This needs equal row
    // heights and a scroll bar that counts pixels, both set in the CPlayListDlg constructor.
    void EnsureRowVisible(int row)
    {
        if (!model() || row < 0 || row >= model()->rowCount())
            return;
        int height = indexRowSizeHint(model()->index(0, 0));
        if (height <= 0)
            return;
        QScrollBar* bar = verticalScrollBar();
        int top = row * height, visible = viewport()->height();
        if (top < bar->value())
            bar->setValue(top);
        else if (top + height > bar->value() + visible)
            bar->setValue(top + height - visible);
    }
};

// Builds both views before anything fills them: the skin colours go to the model and the views,
// and the saved playlist, read last, appends its rows to the model.
CPlayListDlg::CPlayListDlg() : m_model(new PlayListModel), m_list(new PlayListView(this)), m_tree(new QTreeWidget(this))
{
    // As a child of the window the model is deleted with it; the two views got their parent when
    // they were made.
    m_model->setParent(this);
    setWindowTitle(QStringLiteral("Playlist"));
    setObjectName(QStringLiteral("PlayListDlg"));
    setMinimumSize(150, 150);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_list);
    layout->addWidget(m_tree);

    m_list->setObjectName(QStringLiteral("PlayListView"));
    m_list->setModel(m_model);
    m_list->setRootIsDecorated(false);
    m_list->setItemsExpandable(false);
    m_list->setUniformRowHeights(true);   // long lists stay quick to lay out
    m_list->setAllColumnsShowFocus(true);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // EnsureRowVisible sets the scroll bar in pixels; scrolling by items would make it jump to
    // wrong places.
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Keeps a press on a selected row from dropping the rest of the selection before a drag.
    m_list->setDragEnabled(true);
    // Qt's own drag and drop stays off, since eventFilter recognises the drag and BeginDrag,
    // DragMove and EndDrag carry it out.
    m_list->setDragDropMode(QAbstractItemView::NoDragDrop);
    m_list->setContextMenuPolicy(Qt::NoContextMenu);
    // The title takes what the duration's 70 pixels leave, at any width of the window.
    m_list->header()->setStretchLastSection(false);
    m_list->header()->setSectionsMovable(false);
    m_list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_list->header()->setSectionResizeMode(2, QHeaderView::Fixed);
    m_list->setColumnWidth(1, 0);
    m_list->setColumnHidden(1, true);
    m_list->setColumnWidth(2, 70);
    // Mouse events arrive at the viewport and key presses at the list itself, so the filter has to
    // sit on both.
    m_list->viewport()->installEventFilter(this);
    m_list->installEventFilter(this);
    // The signal's index is not used: the topmost selected row plays, and nothing does when the
    // selection is empty.
    connect(m_list, &QTreeView::doubleClicked, this, [this](const QModelIndex&) {
        std::vector<int> rows = SelectedRows();
        if (!rows.empty())
            PlayIndex(rows.front(), 1);
    });

    m_tree->setObjectName(QStringLiteral("ChapterTree"));
    m_tree->setHeaderHidden(true);
    m_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    // The position is in viewport coordinates, hence the mapping through the viewport and not
    // through the tree.
    connect(m_tree, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        if (auto menu = Resources::LoadMenu(278)) {
            QPoint global = m_tree->viewport()->mapToGlobal(at);
            platform::ui::TrackPopupMenu(*menu, global.x(), global.y(), m_router, this);
        }
    });
    connect(m_tree, &QTreeWidget::itemDoubleClicked, this, [](QTreeWidgetItem* item, int) {
        // Title nodes carry no place.
        const QVariant place = item ? item->data(0, Qt::UserRole) : QVariant();
        if (!place.isValid())
            return;
        // The point holds the title in x and the chapter in y, as FillChapterTree stored them;
        // GotoChapter takes the chapter first.
        const QPoint tc = place.toPoint();
        if (CVideoFrame* video = theApp.GetVideoWnd())
            video->GotoChapter(tc.y(), tc.x());
    });
    // The tree stays hidden until SetMode(1) swaps it with the list.
    m_tree->hide();

    m_dropTarget = new MediaDropTarget(this, &theApp);
    RegisterCommands();
    ApplySkinLook();
    LoadLastPlayList();
}

CPlayListDlg::~CPlayListDlg()
{
    // A running drag has pushed an override cursor onto the application's stack; unless it is
    // popped here it would outlive the window.
    if (m_dragging)
        QApplication::restoreOverrideCursor();
    // The label was made without a parent, so Qt does not delete it along with the window.
    delete m_dragImage;
}

// Can run again after a skin change, as it replaces colours and icons as a whole. The colours are
// also stored in the model, where SetPlayingChapter fetches them for the chapter leaves.
void CPlayListDlg::ApplySkinLook()
{
    using platform::ui::SkinKit;
    PlayListModel::Colours colours;
    colours.text = SkinKit::Colour("StaticColorListText", "Color", colours.text);
    colours.played = SkinKit::Colour("StaticColorListTextPlayed", "Color", colours.played);
    colours.playing = SkinKit::Colour("StaticColorListTextPlaying", "Color", colours.playing);
    colours.background = SkinKit::Colour("StaticColorListBackground", "Color", colours.background);
    m_model->SetColours(colours);
    std::vector<QIcon> icons;
    for (const QImage& image : SkinKit::ImageList("imgListPlayListIcons"))
        icons.emplace_back(QPixmap::fromImage(image));
    m_model->SetIcons(std::move(icons));
    for (QWidget* view : {static_cast<QWidget*>(m_list), static_cast<QWidget*>(m_tree)}) {
        QPalette palette = view->palette();
        palette.setColor(QPalette::Base, colours.background);
        palette.setColor(QPalette::Window, colours.background);
        palette.setColor(QPalette::Text, colours.text);
        view->setPalette(palette);
        view->setAutoFillBackground(true);
    }
}

// Ties command numbers to handlers in the router that the popup menus use. The handlers capture
// this window, so the router must not be used after the window is gone.
void CPlayListDlg::RegisterCommands()
{
    auto& r = m_router;
    // Switching shuffle on or off clears the played marks, so the next shuffle again chooses among
    // all rows.
    r.On(32800, [this] {
        Settings()->PlayList.Random = !Settings()->PlayList.Random;
        ResetPlayed();
    });
    r.OnUpdate(32800, [](platform::ui::CommandState& s) { s.checked = Settings()->PlayList.Random; });
    r.On(32781, [this] { OnAddFiles(); });
    r.On(32779, [this] { OnLoadPlayList(); });
    r.On(32780, [this] { OnSavePlayList(); });
    r.On(32785, [this] { ClearAll(); });
    r.On(32786, [this] { DeleteSelected(); });
    // Reads m_menuOnList, which ShowPlayListMenu sets just for the time of its menu call. The row
    // commands are therefore off in a menu opened beside the list, even with rows selected.
    auto needsSelection = [this](platform::ui::CommandState& s) { s.enabled = m_menuOnList && !SelectedRows().empty(); };
    r.OnUpdate(32786, needsSelection);
    r.OnUpdate(32801, needsSelection);
    r.On(32784, [this] {
        hide();
        Settings()->PlayList.Visible = false;
    });
    r.On(32801, [this] { OnProperties(); });
    r.On(32876, [this] { theApp.ShowOptions(0, this); });
    r.On(32878, [this] { theApp.ShowOptions(0, this); });
    r.On(32893, [] {
        if (CMainFrame* main = theApp.GetMainFrame())
            main->OnCommand(32893);
    });
    // Passed on under a different number: the main frame knows this command as 32775.
    r.On(32782, [] {
        if (CMainFrame* main = theApp.GetMainFrame())
            main->OnCommand(32775);
    });
}

// --- rows ------------------------------------------------------------------------------------

int CPlayListDlg::AppendRows(std::vector<std::unique_ptr<lvItem>> entries)
{
    // Returns the number of the first new row, which callers can pass to PlayIndex, or -1 when
    // there was nothing to add; in that case the timer is not touched either.
    if (entries.empty())
        return -1;
    int first = m_model->Append(std::move(entries));
    RowsChanged();
    return first;
}

void CPlayListDlg::RowsChanged() { RestartResolveTimer(); }

// The current row is held twice, here for next and previous and in the model for drawing. Change
// it through this method, or the two drift apart.
void CPlayListDlg::SetCurrent(int row)
{
    m_current = row;
    m_model->SetCurrent(row);
}

// Leaves `list` empty, as the rows take over its entries. Without `clear` the entries go to the
// end and the current row number stays valid.
void CPlayListDlg::FillFromPlayList(CPlayList& list, bool clear)
{
    if (clear)
        ClearAll();
    AppendRows(list.TakeEntries());
}

void CPlayListDlg::ClearAll()
{
    // An empty model needs no timer restart, but the current row is reset either way.
    if (m_model->Count() > 0) {
        m_model->Clear();
        RowsChanged();
    }
    SetCurrent(-1);
}

// Each call starts with its own set of visited folders, so loops are caught within one walk while
// the same folder can be added again by a later call.
void CPlayListDlg::AddPath(const std::string& path, bool play)
{
    std::set<std::pair<dev_t, ino_t>> visited;
    AddPathAt(path, play, visited, 0);
}

// Adds a media file, the contents of a playlist, or a folder with all that lies below it. The
// hidden and system settings apply to the path given at the start as well as to names found on the
// way. `play` has an effect for a media file named directly: children are passed false, and the
// playlist branch does not use it.
void CPlayListDlg::AddPathAt(const std::string& path, bool play, std::set<std::pair<dev_t, ino_t>>& visited,
                             int depth)
{
    // Hidden names are "."-names; nothing has the system attribute here.
    if (!Settings()->PlayList.AllowSystem && HasFileAttribute(path, 0x4))
        return;
    if (!Settings()->PlayList.AllowHidden && HasFileAttribute(path, 0x2))
        return;
    struct stat st {};
    // stat follows links, so a link to a folder yields the target's device and inode. If a/back
    // points to a, the pair is already in `visited` when a/back is reached, and the walk turns
    // round there.
    if (::stat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        // A folder reached again through a link is a cycle: walked once only.
        if (depth >= kMaxFolderDepth || !visited.emplace(st.st_dev, st.st_ino).second)
            return;
        // The slash is added just where it is lacking, so "/" does not become "//". A folder that
        // cannot be opened leaves `names` empty and adds nothing.
        std::string folder = path.empty() || path.back() == '/' ? path : path + "/";
        // The names are collected and the directory closed before going deeper, so one directory
        // handle is open at a time however deep the tree is.
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (dirent* d = ::readdir(dir)) {
                std::string name = d->d_name;
                if (name != "." && name != "..")
                    names.push_back(std::move(name));
            }
            ::closedir(dir);
        }
        // readdir returns names in no defined order. The comparison is by bytes, so "10.mp3" comes
        // before "2.mp3" and "B.mp3" before "a.mp3".
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::string child = folder + name;
            struct stat cst {};
            // Only folders and regular files: a FIFO named like media would block whoever opens it.
            if (::stat(child.c_str(), &cst) != 0 || !(S_ISDIR(cst.st_mode) || S_ISREG(cst.st_mode)))
                continue;
            AddPathAt(child, false, visited, depth + 1);
        }
        return;
    }
    // A playlist reached this way replaces the rows, whereas AddFileEntry appends them. The rows
    // stay as they were when Load fails.
    if (IsPlayListFile(path)) {
        CPlayList list;
        if (list.Load(path, false))
            FillFromPlayList(list, true);
        return;
    }
    if (!S_ISREG(st.st_mode) || !theApp.IsKnownFileType(path))
        return;
    // The one-element vector is filled with push_back because a braced list would have to copy the
    // unique_ptr, which cannot be copied.
    int row = AppendRows([&] {
        std::vector<std::unique_ptr<lvItem>> one;
        one.push_back(MakeEntryFromPath(path));
        return one;
    }());
    if (play && row >= 0)
        PlayIndex(row, 1);
}

// Gives a pointer that is only borrowed, as the entry belongs to its row. Null does not mean that
// nothing was added: a playlist file puts its entries into the list and still returns null.
lvItem* CPlayListDlg::AddFileEntry(const std::string& path)
{
    // Regular files only, as for every other way in: a FIFO named like media blocks its reader.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    std::unique_ptr<lvItem> entry = MakeEntryFromPath(path);
    if (!entry->GetKind())
        return nullptr;
    if (entry->kind == 8) {
        CPlayList list;
        if (list.Load(path, false))
            FillFromPlayList(list, false);
        return nullptr;
    }
    // Taken before the move, after which `entry` is null.
    lvItem* added = entry.get();
    std::vector<std::unique_ptr<lvItem>> one;
    one.push_back(std::move(entry));
    AppendRows(std::move(one));
    return added;
}

bool CPlayListDlg::AddNetworkItem(const std::string& url, const std::string& title, bool play)
{
    if (url.size() < 7 || strncasecmp(url.c_str(), "http://", 7) != 0)
        return false;
    std::vector<std::unique_ptr<lvItem>> one;
    one.push_back(MakeNetworkEntry(url, title));
    int row = AppendRows(std::move(one));
    // While EnableListRedraw(false) is in force the list is not scrolled for each address added.
    if (m_redraw)
        m_list->EnsureRowVisible(row);
    if (play)
        PlayIndex(row, 1);
    return true;
}

void CPlayListDlg::DeleteSelected()
{
    // The current row is corrected before each removal. With row 5 current and rows 2 and 3
    // selected, removing 3 makes it 4 and removing 2 makes it 3, which is where the same entry now
    // stands. If the current row itself goes, -1 stays through the remaining removals and PlayNext
    // then begins at row 0.
    std::vector<int> rows = SelectedRows();
    // From the last selected row up, so the indexes of the rows still to go stay valid.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        int row = *it;
        if (row == m_current)
            SetCurrent(-1);
        else if (row < m_current)
            SetCurrent(m_current - 1);
        m_model->Remove(row);
        RowsChanged();
    }
    m_list->viewport()->update();   // colours follow the current row and the played marks
}

// Ascending order is part of the contract: the selection model lists rows in no useful order,
// while DeleteSelected and MoveSelectedRows work from the bottom up and other callers take front()
// as the topmost row.
std::vector<int> CPlayListDlg::SelectedRows() const
{
    std::vector<int> rows;
    if (!m_list->selectionModel())
        return rows;
    for (const QModelIndex& index : m_list->selectionModel()->selectedRows())
        rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Each range runs from column 0 to column 2 so that the row counts as wholly selected. Numbers
// outside the list are skipped, and with none left the old selection is still cleared.
void CPlayListDlg::SelectRows(const std::vector<int>& rows)
{
    QItemSelection selection;
    for (int row : rows)
        if (row >= 0 && row < m_model->Count())
            selection.select(m_model->index(row, 0), m_model->index(row, 2));
    m_list->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// --- playing ---------------------------------------------------------------------------------

int CPlayListDlg::PlayIndex(int index, int flag)
{
    // An index without an entry returns 0 and leaves the current row as it was.
    lvItem* entry = m_model->GetEntry(index);
    if (!entry)
        return 0;
    m_list->EnsureRowVisible(index);
    // Set before playing and kept if playing fails, so PlayNext then moves on past the failed
    // entry instead of trying it again.
    SetCurrent(index);
    int result = theApp.PlayEntry(entry, flag) ? 1 : 0;
    m_list->viewport()->update();   // colours follow the current row and the played marks
    return result;
}

// The one caller that passes flag 0; the others in this class pass 1.
int CPlayListDlg::PlayCurrent() { return m_current < 0 ? 0 : PlayIndex(m_current, 0); }

void CPlayListDlg::PlayNext()
{
    if (Settings()->PlayList.Random) {
        PickRandom();
        return;
    }
    // With 3 rows and row 2 current, next is 3 and row 0 plays; with no current row the list
    // starts at row 0.
    int count = m_model->Count();
    int next = m_current < 0 ? 0 : m_current + 1;
    m_list->clearSelection();
    if (count == 0)
        return;
    // The list wraps whatever the repeat mode.
    PlayIndex(next >= count ? 0 : next, 1);
}

// Does nothing without a current row, unlike PlayNext. Row 0 wraps to the last row, so with 5 rows
// it plays row 4. The min keeps a current number beyond the end usable: 9 with 5 rows also gives
// row 4.
void CPlayListDlg::PlayPrevious()
{
    if (m_current < 0)
        return;
    m_list->clearSelection();
    int count = m_model->Count();
    if (count == 0)
        return;
    PlayIndex(m_current == 0 ? count - 1 : std::min(m_current, count) - 1, 1);
}

void CPlayListDlg::PickRandom()
{
    // An empty list must leave here, because the distribution below needs its upper bound, which
    // is inclusive, to be at least 0.
    const int n = m_model->Count();
    if (n == 0)
        return;
    std::uniform_int_distribution<int> pick(0, n - 1);
    // The second round is reached only after ResetPlayed, when each row is a candidate again, so
    // at most one reset happens per call.
    for (int round = 0; round < 2; ++round) {
        // Uniform over the entries not yet played: a few draws find one while many are left;
        // when few are left they are collected and one of them drawn.
        for (int attempt = 0; attempt < 32; ++attempt) {
            int r = pick(RandomEngine());
            if (!m_model->GetEntry(r)->played) {
                PlayIndex(r, 1);
                return;
            }
        }
        // The fallback keeps the odds even: with one unplayed row among 100, the 32 draws hit it
        // only a little over a quarter of the time, and this list then finds it for certain.
        // `left` must not be empty at the draw, or size() - 1 would wrap round.
        std::vector<int> left;
        for (int i = 0; i < n; ++i)
            if (!m_model->GetEntry(i)->played)
                left.push_back(i);
        if (!left.empty()) {
            std::uniform_int_distribution<size_t> among(0, left.size() - 1);
            PlayIndex(left[among(RandomEngine())], 1);
            return;
        }
        // Every entry played: repeat all starts a new round, other modes stop.
        if (Settings()->PlayList.RepeatMode != 2)
            return;
        ResetPlayed();
    }
}

void CPlayListDlg::ResetPlayed()
{
    for (int i = 0; i < m_model->Count(); ++i)
        m_model->GetEntry(i)->played = 0;
    m_list->viewport()->update();   // colours follow the current row and the played marks
}

// --- modes and look ----------------------------------------------------------------------------

void CPlayListDlg::SetMode(int mode)
{
    // Mode 1 shows the tree and any other value the list; they share one layout, and the visible
    // one fills the window.
    m_mode = mode;
    m_dvdMode = mode == 1;
    m_list->setVisible(!m_dvdMode);
    m_tree->setVisible(m_dvdMode);
}

// chapters[i] is the number of chapters of title i + 1. A title past the end of the vector gets no
// leaves: 3 titles with counts 12 and 5 leave title 3 bare.
void CPlayListDlg::FillChapterTree(int titles, const std::vector<unsigned long>& chapters)
{
    m_tree->setUpdatesEnabled(false);
    m_tree->clear();
    QList<QTreeWidgetItem*> roots;
    for (int t = 1; t <= titles; ++t) {
        auto* title = new QTreeWidgetItem(QStringList(QString::fromStdString(platform::ui::FormatString(243, {t}))));
        const unsigned long count = size_t(t) <= chapters.size() ? chapters[size_t(t) - 1] : 0;
        for (unsigned long c = 1; c <= count; ++c) {
            auto* node = new QTreeWidgetItem(title, QStringList(QString::fromStdString(platform::ui::FormatString(242, {int(c)}))));
            // Both numbers count from 1. The double-click handler and SetPlayingChapter read this
            // point back.
            node->setData(0, Qt::UserRole, QPoint(t, int(c)));
        }
        roots.push_back(title);
    }
    m_tree->addTopLevelItems(roots);
    // Expanding works only once the items belong to the tree, so it follows addTopLevelItems.
    for (QTreeWidgetItem* title : roots)
        title->setExpanded(true);
    if (!roots.empty())
        m_tree->scrollToItem(roots.front());
    m_tree->setUpdatesEnabled(true);
    CMainFrame* main = theApp.GetMainFrame();
    // Without a main frame the place is 0, 0, which matches no leaf and so leaves all of them in
    // the plain colour.
    SetPlayingChapter(main ? main->GetTitleNumber() : 0, main ? main->GetChapterNumber() : 0);
}

void CPlayListDlg::SetPlayingChapter(int title, int chapter)
{
    const QColor playing = m_model->GetColours().playing;
    const QColor text = m_model->GetColours().text;
    // Every leaf is coloured anew, so the previously marked chapter loses its colour without
    // having to be remembered.
    for (int t = 0; t < m_tree->topLevelItemCount(); ++t) {
        QTreeWidgetItem* node = m_tree->topLevelItem(t);
        for (int c = 0; c < node->childCount(); ++c) {
            QTreeWidgetItem* leaf = node->child(c);
            const bool now = leaf->data(0, Qt::UserRole).toPoint() == QPoint(title, chapter);
            leaf->setForeground(0, now ? playing : text);
        }
    }
}

void CPlayListDlg::EnableListRedraw(bool on)
{
    // Override cursors stack in Qt. Ignoring a repeated call with the same value keeps one push
    // matched by one pop.
    if (on == m_redraw)
        return;
    m_redraw = on;
    m_list->setUpdatesEnabled(on);
    if (on) {
        QApplication::restoreOverrideCursor();
        m_list->update();
    } else {
        QApplication::setOverrideCursor(Qt::WaitCursor);
    }
}

void CPlayListDlg::resizeEvent(QResizeEvent* event) { QWidget::resizeEvent(event); }

void CPlayListDlg::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    // Positions set before the window is shown are kept as given; snapping to the main frame
    // starts once it is visible.
    if (isVisible())
        SnapWindow(theApp.GetMainFrame(), this);
}

void CPlayListDlg::contextMenuEvent(QContextMenuEvent* event)
{
    // The window around the list: the row commands are off.
    ShowPlayListMenu(event->globalPos(), false);
}

void CPlayListDlg::ShowPlayListMenu(QPoint at, bool onList)
{
    auto menu = Resources::LoadMenu(149);
    if (!menu)
        return;
    // Raised around the menu call alone, for the enabling handler in RegisterCommands.
    m_menuOnList = onList;
    platform::ui::TrackPopupMenu(*menu, at.x(), at.y(), m_router, this);
    m_menuOnList = false;
}

// --- files -------------------------------------------------------------------------------------

std::string CPlayListDlg::LastPlayListPath()
{
    // The extension matters: CPlayList chooses the M3U format by it when loading and saving.
    return (platform::win::GetFolder(platform::win::Folder::AppData) / Resources::LoadString(273) /
            Resources::LoadString(128) / "LastPlayList.M3U")
        .string();
}

void CPlayListDlg::LoadLastPlayList()
{
    CPlayList list;
    if (list.Load(LastPlayListPath(), false))
        FillFromPlayList(list, false);
    // The file stays until it is rewritten at close, so a crash never loses the playlist.
}

void CPlayListDlg::SaveLastPlayList()
{
    // The CPlayList only borrows these entries, so no row may be removed before Save returns. An
    // empty list is saved too, and an emptied playlist therefore does not come back at the next
    // start.
    std::vector<const lvItem*> rows;
    rows.reserve(size_t(m_model->Count()));
    for (int i = 0; i < m_model->Count(); ++i)
        rows.push_back(m_model->GetEntry(i));
    CPlayList list(std::move(rows));
    list.Save(LastPlayListPath());
}

// Used in pairs around a file dialog. A path that turns the windows off and leaves without turning
// them on again would keep the player locked.
void CPlayListDlg::EnableOtherWindows(bool on)
{
    if (CMainFrame* main = theApp.GetMainFrame())
        main->setEnabled(on);
    if (CVideoFrame* video = theApp.GetVideoWnd())
        video->setEnabled(on);
}

void CPlayListDlg::OnAddFiles()
{
    EnableOtherWindows(false);
    const CFileTypeList* types = theApp.GetFileTypeList();
    CFECFileDialog dialog(true, "", "", 0, types ? types->GetFilterString() : std::string(), this);
    if (dialog.DoModal() == 1) {
        // New rows go to the end, so `before` is where the first chosen file lands: with 4 rows
        // already there, row 4 plays. If that first path was refused or was a playlist, nothing
        // starts, because `first` is false for the paths after it.
        int before = m_model->Count();
        bool first = true;
        for (const std::string& path : dialog.GetPathNames()) {
            lvItem* added = AddFileEntry(path);
            if (first && added)
                PlayIndex(before, 1);
            first = false;
        }
    }
    EnableOtherWindows(true);
    theApp.StartResolving();
}

void CPlayListDlg::OnLoadPlayList()
{
    EnableOtherWindows(false);
    CFECFileDialog dialog(true, "", "", 0, Resources::LoadString(253), this);
    if (dialog.DoModal() == 1 && !dialog.GetPathNames().empty()) {
        // Read into a separate list first, so a cancelled dialog or a failed load leaves the
        // present rows alone.
        CPlayList list;
        if (list.Load(dialog.GetPathNames().front(), false)) {
            FillFromPlayList(list, true);
            RestartResolveTimer();
        }
    }
    EnableOtherWindows(true);
}

void CPlayListDlg::OnSavePlayList()
{
    EnableOtherWindows(false);
    CFECFileDialog dialog(false, ".M3U", "", 0, Resources::LoadString(241), this);
    if (dialog.DoModal() == 1 && !dialog.GetPathNames().empty()) {
        std::string path = dialog.GetPathNames().front();
        // CPlayList::Save refuses other extensions, so "mix.txt" is written as "mix.txt.m3u".
        if (!EndsWithNoCase(path, ".pls") && !EndsWithNoCase(path, ".m3u"))
            path += ".m3u";
        std::vector<const lvItem*> rows;
        for (int i = 0; i < m_model->Count(); ++i)
            rows.push_back(m_model->GetEntry(i));
        CPlayList list(std::move(rows));
        list.Save(path);
    }
    EnableOtherWindows(true);
}

// --- resolving ---------------------------------------------------------------------------------

std::vector<ResolveJob> CPlayListDlg::GetResolveJobs() const
{
    // Each job carries a copy of the entry, which another thread may work on while the window
    // changes the original. The id goes with it because a row number could be out of date when the
    // result arrives.
    std::vector<ResolveJob> jobs;
    jobs.reserve(size_t(m_model->Count()));
    for (int i = 0; i < m_model->Count(); ++i)
        jobs.push_back({m_model->GetId(i), *m_model->GetEntry(i)});
    return jobs;
}

void CPlayListDlg::ApplyResolved(const ResolveResult& result)
{
    // The row may have been deleted since the job was made; its result is then dropped.
    int row = m_model->FindRow(result.id);
    if (row < 0)
        return;
    lvItem* entry = m_model->GetEntry(row);
    // The resolved facts; the played mark is the window's own.
    entry->title = result.entry.title;
    entry->artist = result.entry.artist;
    entry->duration = result.entry.duration;
    entry->size = result.entry.size;
    entry->kind = result.entry.kind;
    entry->needsResolving = result.entry.needsResolving;
    // The text shown in column 0 is set apart from entry->title and changes only when the result
    // asks for it; the duration text is always replaced.
    if (result.setTitle)
        m_model->SetText(row, 0, QString::fromStdString(result.title));
    m_model->SetText(row, 2, QString::fromStdString(result.duration));
    m_model->RowChanged(row);
}

// --- dragging ----------------------------------------------------------------------------------

bool CPlayListDlg::IsOverPlayerWindow(QWidget* widget) const
{
    if (!widget)
        return false;
    // The cursor is mostly over a child widget, so the comparison uses its top-level window. That
    // is never null, so a missing main or video window cannot match.
    QWidget* top = widget->window();
    return top == theApp.GetMainFrame() || top == theApp.GetVideoWnd();
}

void CPlayListDlg::BeginDrag(int row, QPoint at)
{
    if (row < 0 || row >= m_model->Count())
        return;
    // Resolving rests during the drag; MoveSelectedRows starts it again after a drop on the list.
    if (CMainFrame* main = theApp.GetMainFrame())
        main->StopResolving();
    m_dragIndex = row;
    m_dropIndex = -1;
    m_dragging = true;
    // Made at the first drag and reused for later ones.
    if (!m_dragImage) {
        m_dragImage = new QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
        m_dragImage->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_dragImage->setWindowOpacity(0.8);
    }
    QRect rect = m_list->visualRect(m_model->index(row, 0));
    // visualRect covers just the title cell; widening it to the viewport puts the duration into
    // the picture too.
    rect.setWidth(m_list->viewport()->width());
    m_dragImage->setPixmap(m_list->viewport()->grab(rect));
    m_dragImage->adjustSize();
    // The offset keeps the picture away from the cursor's own point, where widgetAt must find the
    // window underneath.
    m_dragImage->move(at + QPoint(8, 8));
    m_dragImage->show();
    // The single push of a drag. DragMove only changes this cursor, and CancelDrag pops it.
    QApplication::setOverrideCursor(Qt::ArrowCursor);
}

void CPlayListDlg::DragMove(QPoint at)
{
    if (!m_dragging)
        return;
    if (m_dragImage)
        m_dragImage->move(at + QPoint(8, 8));
    QWidget* under = QApplication::widgetAt(at);
    QWidget* viewport = m_list->viewport();
    // Below the last row the index is invalid and the drop row is -1, which MoveSelectedRows takes
    // as the end of the list.
    if (under == viewport || (under && viewport->isAncestorOf(under))) {
        QModelIndex index = m_list->indexAt(viewport->mapFromGlobal(at));
        m_dropIndex = index.isValid() ? index.row() : -1;
        m_model->SetDropRow(m_dropIndex);
        QApplication::changeOverrideCursor(Qt::ArrowCursor);
        return;
    }
    m_model->SetDropRow(-1);
    bool overPlayer = IsOverPlayerWindow(under);
    QApplication::changeOverrideCursor(overPlayer ? Qt::ArrowCursor : Qt::ForbiddenCursor);
    // Off the list's top or bottom edge (still within its width, less than 100 pixels out) the
    // list scrolls towards the cursor.
    QPoint local = viewport->mapFromGlobal(at);
    // With a viewport 300 high, y = -40 scrolls up by 10 and y = 350 down by 10, while y = 400 is
    // already too far out. A step happens per mouse move, so a cursor held still does not scroll.
    bool besideVertically = local.x() >= 0 && local.x() < viewport->width();
    bool nearEdge = (local.y() < 0 && local.y() > -100) ||
                    (local.y() >= viewport->height() && local.y() < viewport->height() + 100);
    if (besideVertically && nearEdge && !overPlayer) {
        QScrollBar* bar = m_list->verticalScrollBar();
        bar->setValue(bar->value() + (local.y() > viewport->height() / 2 ? 10 : -10));
    }
}

void CPlayListDlg::EndDrag(QPoint at)
{
    if (!m_dragging)
        return;
    // Looks up the target and the drop row from the release point, not from the last move, since
    // the mouse may have travelled between the two.
    QWidget* under = QApplication::widgetAt(at);
    QWidget* viewport = m_list->viewport();
    bool overList = under == viewport || (under && viewport->isAncestorOf(under));
    if (overList) {
        QModelIndex index = m_list->indexAt(viewport->mapFromGlobal(at));
        m_dropIndex = index.isValid() ? index.row() : -1;
    }
    // The drag is ended first, so picture, drop mark and cursor are gone before rows move or
    // playing starts. CancelDrag leaves m_dropIndex alone, which is needed just after.
    CancelDrag();
    if (overList) {
        MoveSelectedRows(m_dropIndex);
    } else if (IsOverPlayerWindow(under)) {
        std::vector<int> rows = SelectedRows();
        if (!rows.empty())
            PlayIndex(rows.front(), 1);
    }
}

// The common end of every drag, dropped or abandoned. The guard makes a second call harmless, as
// it would otherwise pop a cursor that is not its own.
void CPlayListDlg::CancelDrag()
{
    if (!m_dragging)
        return;
    m_dragging = false;
    if (m_dragImage)
        m_dragImage->hide();
    m_model->SetDropRow(-1);
    QApplication::restoreOverrideCursor();
}

// Moves the selected rows as one block, in their order, in front of the row dropped on. With A B C
// D E, rows 1 and 3 selected and a drop on 4, two taken rows lie above the target, so `at` is 4 -
// 2 = 2 and the result is A C B D E. A drop index of -1 becomes 5, `at` is 3, and the block ends
// up last.
void CPlayListDlg::MoveSelectedRows(int dropIndex)
{
    std::vector<int> rows = SelectedRows();
    if (rows.empty())
        return;
    // m_current goes stale while rows are taken out and put back, so the entry is remembered by id
    // and looked up again at the end; an id of 0 means no current entry.
    uint64_t currentId = m_model->GetId(m_current);
    int count = m_model->Count();
    if (dropIndex < 0 || dropIndex > count)
        dropIndex = count;
    // The drop index counts rows as they were: rows taken out above it move it up.
    int above = int(std::count_if(rows.begin(), rows.end(), [&](int r) { return r < dropIndex; }));
    std::vector<PlayListModel::Row> taken;
    // Taken from the bottom up so the numbers still to come stay valid; the reverse below restores
    // list order.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        taken.push_back(m_model->Take(*it));
    std::reverse(taken.begin(), taken.end());
    int at = std::clamp(dropIndex - above, 0, m_model->Count());
    for (size_t i = 0; i < taken.size(); ++i)
        m_model->Insert(at + int(i), std::move(taken[i]));
    std::vector<int> moved;
    for (size_t i = 0; i < taken.size(); ++i)
        moved.push_back(at + int(i));
    SelectRows(moved);
    // The current entry stays current wherever it went.
    SetCurrent(currentId ? m_model->FindRow(currentId) : -1);
    m_list->viewport()->update();   // colours follow the current row and the played marks
    theApp.StartResolving();
}

// Returning true keeps an event from the view. Left presses are only noted and passed on, so the
// view still does the selecting.
bool CPlayListDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_list->viewport()) {
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (e->button() == Qt::LeftButton) {
                m_pressAt = e->position().toPoint();
                QModelIndex index = m_list->indexAt(m_pressAt);
                m_pressRow = index.isValid() ? index.row() : -1;
            }
            break;
        }
        case QEvent::MouseMove: {
            auto* e = static_cast<QMouseEvent*>(event);
            // During a drag the view must not see the moves, or it would go on changing the
            // selection.
            if (m_dragging) {
                DragMove(e->globalPosition().toPoint());
                return true;
            }
            // A drag needs a press that began on a row and enough travel, so a slightly shaky
            // click remains a click.
            if ((e->buttons() & Qt::LeftButton) && m_pressRow >= 0 &&
                (e->position().toPoint() - m_pressAt).manhattanLength() >= QApplication::startDragDistance()) {
                BeginDrag(m_pressRow, e->globalPosition().toPoint());
                return true;
            }
            break;
        }
        case QEvent::MouseButtonRelease: {
            auto* e = static_cast<QMouseEvent*>(event);
            // Cleared on release, so the next drag needs a fresh press on a row.
            m_pressRow = -1;
            if (m_dragging && e->button() == Qt::LeftButton) {
                EndDrag(e->globalPosition().toPoint());
                return true;
            }
            if (e->button() == Qt::RightButton) {
                ShowPlayListMenu(e->globalPosition().toPoint(), true);
                return true;
            }
            break;
        }
        case QEvent::ContextMenu: {
            // The list's menu opens on the right button's release (above). The context event
            // that the press raises would otherwise reach the window around the list and open
            // the window's menu first, with the row commands off; from the keyboard it opens
            // the list's menu.
            auto* e = static_cast<QContextMenuEvent*>(event);
            if (e->reason() != QContextMenuEvent::Mouse)
                ShowPlayListMenu(e->globalPos(), true);
            return true;
        }
        default:
            break;
        }
    } else if (watched == m_list && event->type() == QEvent::KeyPress) {
        auto* e = static_cast<QKeyEvent*>(event);
        // Escape is taken only while dragging; otherwise it goes on to the view.
        if (m_dragging && e->key() == Qt::Key_Escape) {
            CancelDrag();
            return true;
        }
        if (e->key() == Qt::Key_Delete) {
            DeleteSelected();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

QTreeView* CPlayListDlg::ListView() const { return m_list; }

void CPlayListDlg::OnProperties()
{
    // With several rows selected, the topmost is the one described.
    const std::vector<int> rows = SelectedRows();
    lvItem* entry = rows.empty() ? nullptr : m_model->GetEntry(rows.front());
    if (!entry || strncasecmp(entry->path.c_str(), "http://", 7) == 0)
        return;
    const CFileType* type = theApp.GetFileTypeList()->FindByPath(entry->path);
    if (!type || (type->GetViewKind() != 2 && type->GetViewKind() != 3)) {
        // Pictures and other kinds get the desktop's own properties window (its file
        // manager's); where no file manager answers, the file's facts in a window of ours.
        std::string why;
        if (platform::desktop::ShowItemProperties(entry->path, &why))
            return;
        // The reason is logged before the plain window opens; it is filled by FillFileFacts alone,
        // without the OnInitDialog call of the branch below.
        g_log.PrintA(3, 0, "CPlayListDlg::OnProperties: %s: %s\n", entry->path.c_str(), why.c_str());
        CPropertiesDlg facts(this, entry->path);
        facts.FillFileFacts();
        CPropertiesDlg::RunModal(facts);
        return;
    }
    CPropertiesDlg dialog(this, entry->path);
    // Called by hand before RunModal, as the dialog is an ordinary object on the stack that lives
    // until RunModal returns.
    dialog.OnInitDialog();
    CPropertiesDlg::RunModal(dialog);
}
