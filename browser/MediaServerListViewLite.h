#pragma once
// CMediaServerListViewLite: the item list on the right of the browser's window, a report view of
// what the tree's selected node holds (the servers for the root, else the folder's sub-folders
// and items), over ServerListModel.
//
// Contract
// - User-interface thread only. The list is told what to show by 1028 (WM_SHOW_NODE) on its
//   window, with the node to show or none for the servers; a node that no tree item carries any
//   more, or that is not the selected one, is not shown.
// - Rows share the records they show (ServerListRow.h); the list keeps no node pointer between
//   fillings, so a node that goes while its rows are shown leaves nothing dangling.
// - Large folders are inserted in batches of kBatch rows, one batch per turn of the event
//   loop, so the window keeps answering while 100,000 rows go in.
// - A folder whose browse failed shows no rows but the reason, in words, in the list's place;
//   a folder cut short at the browser's cap says so in the frame's status bar.
// - A double-click on a single folder or server row posts 1029 with that row's title (by value)
//   to the tree.
#include "browser/ServerListRow.h"
#include "platform/ui/QtMessageTarget.h"

#include <QAbstractTableModel>
#include <QTreeView>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CBrowserImageList;
class CMediaServerTreeViewLite;

class ServerListModel final : public QAbstractTableModel {
public:
    static constexpr size_t kBatch = 2000;

    explicit ServerListModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}
    void SetImages(const CBrowserImageList* images) { m_images = images; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Replaces every row: the first batch now, the rest on later turns of the event loop.
    void Fill(std::vector<ServerListRow> rows);
    void Clear();
    bool Filling() const { return m_next < m_pending.size(); }
    // Inserts every row still waiting, now.
    void FinishFill();
    // Sorts the rows (the pending ones first put in); selections follow their rows.
    void Sort(int column, bool descending);

    const std::vector<ServerListRow>& Rows() const { return m_rows; }

private:
    void InsertBatch(uint64_t fill);

    const CBrowserImageList* m_images = nullptr;
    std::vector<ServerListRow> m_rows;
    std::vector<ServerListRow> m_pending;
    size_t m_next = 0;
    uint64_t m_fill = 0;
};

class CMediaServerListViewLite final : public QTreeView {
public:
    explicit CMediaServerListViewLite(QWidget* parent = nullptr);
    ~CMediaServerListViewLite() override;

    void SetTreeView(CMediaServerTreeViewLite* tree) { m_tree = tree; }
    // The list's window: the tree and its model post 1028 here.
    platform::win::WindowRef Window() const { return m_target; }

    void OnInitialUpdate();
    void OnFill(const ServerTreeNode* node);
    void OnColumnClick(int column);
    void OnDblClk();
    // The "Add Selected Items" text: see CollectSelectedItemsText.
    std::string CollectSelectedItems() const;
    // What a drag of the selection offers as text (empty: no drag starts).
    std::string DragText() const;

    // What the list says in place of its rows (a folder that could not be read); empty when
    // it shows rows.
    const QString& Message() const { return m_message; }

    // Selected rows in display order.
    std::vector<int> SelectedRows() const;
    ServerListModel& Model() { return m_model; }
    int SortColumn() const { return m_sortColumn; }
    bool NextSortDescending() const { return m_descendingNext; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void HandleMessage(const platform::win::Message& message);
    void SetMessage(const QString& message);
    void ShowNote(const QString& note);

    ServerListModel m_model;
    std::shared_ptr<platform::ui::QtMessageTarget> m_target;
    CMediaServerTreeViewLite* m_tree = nullptr;
    int m_sortColumn = -1;        // the column sorted last
    bool m_descendingNext = false;
    QString m_message;
};
