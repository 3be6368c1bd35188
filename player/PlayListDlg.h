#pragma once
// The playlist window: one row per entry (PlayListModel) shown in a three-column list, or, while
// a DVD plays, the disc's chapter tree. It decides which entry plays next (in order, shuffled,
// wrapping), adds files, folders, playlists and network URLs, reorders rows by dragging, loads
// and saves M3U and PLS playlists and keeps the current playlist between runs in
// "LastPlayList.M3U".
//
// Every member runs on the user-interface thread, except ResolveAll, the resolving thread's
// pass, which is static and touches only the copies it is given. Every row insertion and
// deletion restarts the main window's resolve timer, which stops a running pass first; results
// of a pass come back through ApplyResolved, keyed by the row's identity.
#include "platform/ui/CommandRouter.h"
#include "player/PlayList.h"
#include "player/PlayListModel.h"

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QPoint>
#include <QWidget>

class QLabel;
class QTreeView;
class PlayListView;
class QTreeWidget;
class MediaDropTarget;
class CFileTypeList;
struct ResolveJob;
struct ResolveResult;
namespace bnx {
class CEngineFactory;
}

class CPlayListDlg : public QWidget {
public:
    CPlayListDlg();
    ~CPlayListDlg() override;

    platform::ui::CommandRouter& Router() { return m_router; }
    bool OnCommand(uint32_t id) { return m_router.Route(id); }

    // Adds a file, a folder's files (recursively) or a playlist (which replaces the rows); with
    // `play` a new file row becomes current and plays.
    void AddPath(const std::string& path, bool play);
    // Adds an http URL (any case of the scheme) as a row; with `play` it plays. False otherwise.
    bool AddNetworkItem(const std::string& url, const std::string& title, bool play);
    // One file chosen in the add-files dialog: a playlist's entries are appended; another known
    // file becomes a row, whose entry is returned. Null when nothing was added as a row.
    lvItem* AddFileEntry(const std::string& path);
    // Appends the playlist's entries as rows (after deleting every row when `clear`).
    void FillFromPlayList(CPlayList& list, bool clear);
    void ClearAll();

    int PlayIndex(int index, int flag);
    void PlayNext();
    void PlayPrevious();
    int PlayCurrent();
    void PickRandom();
    void ResetPlayed();
    // Deletes the selected rows; the current index follows its entry (-1 when it was deleted).
    void DeleteSelected();

    // 1 shows the chapter tree (DVD), anything else the list.
    void SetMode(int mode);
    // The DVD's titles with their chapter counts (chapters[t - 1] for title t); each chapter
    // node carries its title and chapter; a double click on one goes there.
    void FillChapterTree(int titles, const std::vector<unsigned long>& chapters);
    // The chapter now playing is drawn in the playing colour (0, 0: none).
    void SetPlayingChapter(int title, int chapter);
    int GetMode() const { return m_mode; }
    bool IsDVDMode() const { return m_dvdMode; }
    void EnableListRedraw(bool on);
    bool IsListRedrawOn() const { return m_redraw; }

    // "LastPlayList.M3U" in the user's application-data folder.
    static std::string LastPlayListPath();
    void SaveLastPlayList();

    // The dialogs of the menu's commands.
    void OnAddFiles();
    // The properties of the first selected entry, when it is an audio or video file.
    void OnProperties();
    void OnLoadPlayList();
    void OnSavePlayList();
    // Menu 149 at a screen point, as a right click on the list or on the window shows it.
    void ShowPlayListMenu(QPoint at, bool onList);

    // Dragging rows: begins at a row, follows the cursor (screen points), ends by moving the
    // selected rows to the row under the cursor, or by playing the first selected row over the
    // main or video window.
    void BeginDrag(int row, QPoint at);
    void DragMove(QPoint at);
    void EndDrag(QPoint at);
    void CancelDrag();
    bool IsDragging() const { return m_dragging; }
    // Moves the selected rows to `dropIndex` (-1: the end), keeping their entries.
    void MoveSelectedRows(int dropIndex);

    // The resolving pass: copies of every row's entry with its identity, in row order.
    std::vector<ResolveJob> GetResolveJobs() const;
    // One result of a pass; nothing when its row is gone.
    void ApplyResolved(const ResolveResult& result);
    // The pass itself, on the resolving thread: resolves the copies in order until `cancel`,
    // handing each result to `post`.
    static void ResolveAll(std::vector<ResolveJob>& jobs, const CFileTypeList* types, bnx::CEngineFactory* factory,
                           const std::atomic<bool>& cancel, const std::function<void(ResolveResult)>& post);

    // State as tests and the other windows read it.
    int GetItemCount() const { return m_model->Count(); }
    lvItem* GetEntry(int row) const { return m_model->GetEntry(row); }
    std::string GetItemText(int row, int column) const { return m_model->GetText(row, column).toStdString(); }
    int CurrentIndex() const { return m_current; }
    std::vector<int> SelectedRows() const;
    void SelectRows(const std::vector<int>& rows);
    PlayListModel* Model() const { return m_model; }
    QTreeView* ListView() const;
    QTreeWidget* ChapterTree() const { return m_tree; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void RegisterCommands();
    void ApplySkinLook();
    void LoadLastPlayList();
    void AddPathAt(const std::string& path, bool play, std::set<std::pair<dev_t, ino_t>>& visited, int depth);
    int AppendRows(std::vector<std::unique_ptr<lvItem>> entries);
    void RowsChanged();
    void SetCurrent(int row);
    void EnableOtherWindows(bool on);
    bool IsOverPlayerWindow(QWidget* widget) const;

    PlayListModel* m_model;
    PlayListView* m_list;
    QTreeWidget* m_tree;
    platform::ui::CommandRouter m_router;
    MediaDropTarget* m_dropTarget = nullptr;
    int m_current = -1;
    int m_mode = 0;
    bool m_dvdMode = false;
    bool m_redraw = true;
    bool m_menuOnList = false;

    // Dragging.
    bool m_dragging = false;
    int m_dragIndex = -1;
    int m_dropIndex = -1;
    QPoint m_pressAt;
    int m_pressRow = -1;
    QLabel* m_dragImage = nullptr;
};
