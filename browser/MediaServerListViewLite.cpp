/*
 * Shows what the tree's selected node holds as a flat table, and hands selected rows on as text,
 * URLs or a message to the tree. A WM_SHOW_NODE message leads through HandleMessage to OnFill,
 * which builds rows from the tree's current selection and gives them to the model. The model keeps
 * them in a waiting list and moves them into the visible one in batches; the fill number ties each
 * queued batch to the fill that started it. Sorting first drains the waiting list. SetTreeView has
 * to come before OnInitialUpdate and the first fill, since icons and rows are both taken from the
 * tree.
 */
#include "browser/MediaServerListViewLite.h"

#include "browser/BrowserImageList.h"
#include "browser/BrowserMessages.h"
#include "browser/MediaServerTreeViewLite.h"
#include "platform/ui/Resources.h"

#include <QDrag>
#include <QHeaderView>
#include <QMainWindow>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>

#include <algorithm>

using platform::ui::Resources;

// ---- the model -----------------------------------------------------------------------------

int ServerListModel::rowCount(const QModelIndex& parent) const
{
    // The table is flat: only the invisible root, an invalid index, has rows.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int ServerListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant ServerListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || static_cast<size_t>(index.row()) >= m_rows.size())
        return {};
    const ServerListRow& row = m_rows[static_cast<size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        return QString::fromStdString(RowText(row, index.column()));
    case Qt::ToolTipRole:
        // The info tip: the whole text of a title the column may cut.
        return index.column() == kColumnTitle ? QVariant(QString::fromStdString(row.title)) : QVariant();
    case Qt::DecorationRole:
        if (index.column() == kColumnTitle && m_images)
            return m_images->Image(RowImage(row));
        return {};
    case Qt::TextAlignmentRole:
        if (index.column() == kColumnSize)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    default:
        return {};
    }
}

QVariant ServerListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount)
        return {};
    // Column titles are consecutive string resources from 129 on: section 0 loads 129, section 2
    // loads 131. Reordering the columns means reordering those strings too.
    if (role == Qt::DisplayRole)
        return QString::fromStdString(Resources::LoadString(129 + static_cast<uint32_t>(section)));
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue((section == kColumnSize ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    return {};
}

Qt::ItemFlags ServerListModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsDragEnabled | Qt::ItemNeverHasChildren;
}

void ServerListModel::Clear()
{
    // Comes before the early return because rows may be waiting or a batch queued in any state;
    // the new number makes a batch of the earlier fill return without inserting.
    ++m_fill;
    m_pending.clear();
    m_next = 0;
    if (m_rows.empty())
        return;
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

// m_fill is read after Clear has raised it, so the batches of this fill carry the new number.
void ServerListModel::Fill(std::vector<ServerListRow> rows)
{
    Clear();
    m_pending = std::move(rows);
    m_next = 0;
    m_rows.reserve(m_pending.size());
    InsertBatch(m_fill);
}

// Moves the next rows from the waiting list and queues itself until none are left. With 4500 rows
// the batches announce 0 to 1999, 2000 to 3999 and 4000 to 4499, as beginInsertRows takes an
// inclusive last row.
void ServerListModel::InsertBatch(uint64_t fill)
{
    if (fill != m_fill || m_next >= m_pending.size())
        return;
    const size_t count = std::min(kBatch, m_pending.size() - m_next);
    const int first = static_cast<int>(m_rows.size());
    beginInsertRows({}, first, first + static_cast<int>(count) - 1);
    for (size_t i = 0; i < count; ++i)
        m_rows.push_back(std::move(m_pending[m_next++]));
    endInsertRows();
    if (m_next < m_pending.size()) {
        // A zero timer lets waiting events run between batches. Passing this as context drops the
        // call if the model is destroyed first.
        QTimer::singleShot(0, this, [this, fill] { InsertBatch(fill); });
    } else {
        m_pending.clear();
        m_next = 0;
    }
}

void ServerListModel::FinishFill()
{
    // With nothing waiting, the last row announced would lie before the first, which
    // beginInsertRows does not allow.
    if (!Filling())
        return;
    const int first = static_cast<int>(m_rows.size());
    beginInsertRows({}, first, first + static_cast<int>(m_pending.size() - m_next) - 1);
    for (; m_next < m_pending.size(); ++m_next)
        m_rows.push_back(std::move(m_pending[m_next]));
    endInsertRows();
    m_pending.clear();
    m_next = 0;
    ++m_fill;   // the batch still queued finds nothing to do
}

void ServerListModel::Sort(int column, bool descending)
{
    // Rows inserted after the sort would land unsorted at the end, so the waiting ones go in
    // first.
    FinishFill();
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // order[i] is the old row that goes to place i, and moved is its inverse. If order is 2, 0, 1,
    // old row 2 moves to 0, old row 0 to 1 and old row 1 to 2.
    const std::vector<size_t> order = SortOrder(m_rows, column, descending);
    std::vector<int> moved(m_rows.size());
    std::vector<ServerListRow> sorted;
    sorted.reserve(m_rows.size());
    for (size_t i = 0; i < order.size(); ++i) {
        moved[order[i]] = static_cast<int>(i);
        sorted.push_back(std::move(m_rows[order[i]]));
    }
    m_rows = std::move(sorted);
    // Read only after layoutAboutToBeChanged, because selection models create persistent indexes
    // in answer to that signal. They must point at the new rows before layoutChanged, or the
    // selection would stay on the old row numbers.
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    to.reserve(from.size());
    for (const QModelIndex& index : from)
        to.append(index.isValid() ? createIndex(moved[static_cast<size_t>(index.row())], index.column()) : QModelIndex());
    changePersistentIndexList(from, to);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// ---- the view ------------------------------------------------------------------------------

CMediaServerListViewLite::CMediaServerListViewLite(QWidget* parent)
    : QTreeView(parent),
      m_target(std::make_shared<platform::ui::QtMessageTarget>(this, [this](const platform::win::Message& m) {
          HandleMessage(m);
      }))
{
    // A report view: no tree decoration, rows of one height (large folders stay fast).
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragOnly);
    setDefaultDropAction(Qt::CopyAction);
    // Header clicks are handled by OnColumnClick instead of Qt's own sorting.
    setSortingEnabled(false);
    setModel(&m_model);
}

CMediaServerListViewLite::~CMediaServerListViewLite()
{
    // The target's handler captures this view, so it is closed while the members are still alive.
    m_target->Close();
}

void CMediaServerListViewLite::OnInitialUpdate()
{
    if (m_tree)
        m_model.SetImages(&m_tree->Images());
    static const int kWidths[kColumnCount] = {200, 100, 100, 100, 100};
    QHeaderView* head = header();
    head->setSectionsClickable(true);
    head->setSortIndicatorShown(false);
    head->setStretchLastSection(false);
    for (int column = 0; column < kColumnCount; ++column)
        head->resizeSection(column, kWidths[column]);
    // Call this method once per view: a second connection would run OnColumnClick twice per click
    // and flip the order straight back.
    connect(head, &QHeaderView::sectionClicked, this, [this](int column) { OnColumnClick(column); });
}

void CMediaServerListViewLite::HandleMessage(const platform::win::Message& message)
{
    if (message.message == WM_SHOW_NODE)
        OnFill(reinterpret_cast<const ServerTreeNode*>(message.lParam));
}

void CMediaServerListViewLite::OnFill(const ServerTreeNode* node)
{
    // Emptied first, so every early return below leaves no rows, message or note of the previous
    // folder.
    m_model.Clear();
    SetMessage({});
    ShowNote({});
    if (!m_tree || !m_tree->HasModel())
        return;
    ServerTreeModel& tree = m_tree->Model();
    ServerTreeModel::TreeItem* selected = tree.Selected();
    // Without a selection, or with the root selected, the servers are listed and the node argument
    // is ignored. A server without a node yet gets an empty item list.
    if (!selected || selected == &tree.Root()) {
        std::vector<ServerListRow> rows;
        for (const auto& child : tree.Root().children)
            rows.push_back(MakeServerRow(child->text, child->node ? child->node->ownMetadata : SharedItemList()));
        m_model.Fill(std::move(rows));
        return;
    }
    // A node told before the selection moved on, or one that has gone, is not shown.
    ServerTreeModel::TreeItem* item = tree.ItemOfNode(node);
    // The pointer came through a message and may be stale, so this method reads through it only
    // after the lookup has matched the selected item.
    if (!item || item != selected)
        return;
    if (!node->loaded) {
        SetMessage(QString::fromStdString(node->error.empty() ? kUnreadableAnswer : node->error));
        return;
    }
    m_model.Fill(MakeFolderRows(node->items));
    if (node->truncated)
        ShowNote(QString::fromStdString(TruncatedNote(node->items->size())));
}

void CMediaServerListViewLite::SetMessage(const QString& message)
{
    if (m_message == message)
        return;
    m_message = message;
    viewport()->update();
}

void CMediaServerListViewLite::ShowNote(const QString& note)
{
    // Outside a QMainWindow there is no status bar to write to, and the note is dropped.
    auto* frame = qobject_cast<QMainWindow*>(window());
    if (!frame)
        return;
    if (note.isEmpty())
        frame->statusBar()->clearMessage();
    else
        frame->statusBar()->showMessage(note);
}

void CMediaServerListViewLite::paintEvent(QPaintEvent* event)
{
    QTreeView::paintEvent(event);
    // Rows win over the message; it is drawn only on an empty viewport, after the base class has
    // painted.
    if (m_message.isEmpty() || m_model.rowCount() > 0)
        return;
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect area = viewport()->rect().adjusted(8, 8, -8, -8);
    painter.drawText(area, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, m_message);
}

void CMediaServerListViewLite::OnColumnClick(int column)
{
    if (column < 0 || column >= kColumnCount)
        return;
    // The column sorted last is kept here, not in the list's selection mark, which moves with
    // every click on a row.
    const bool descending = column == m_sortColumn && m_descendingNext;
    // A first click on a column sorts ascending, a second descending, a third ascending again;
    // another column starts ascending whatever the flag says. Filling the list resets neither
    // field.
    m_descendingNext = !descending;
    m_model.Sort(column, descending);
    m_sortColumn = column;
}

std::vector<int> CMediaServerListViewLite::SelectedRows() const
{
    std::vector<int> rows;
    if (!selectionModel())
        return rows;
    for (const QModelIndex& index : selectionModel()->selectedRows())
        rows.push_back(index.row());
    // selectedRows promises no order, while callers expect display order.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void CMediaServerListViewLite::OnDblClk()
{
    const std::vector<int> selected = SelectedRows();
    if (selected.size() != 1 || !m_tree)
        return;
    const ServerListRow& row = m_model.Rows()[static_cast<size_t>(selected.front())];
    if (!row.IsFolder())
        return;
    // The title goes by value: the row may be gone by the time the tree reads the message.
    auto* title = new std::string(row.title);
    // A message that was posted hands the string to the receiver; one that was not leaves it ours
    // to free.
    if (!platform::win::PostMessage(m_tree->Window(), WM_SELECT_CHILD, 0, reinterpret_cast<intptr_t>(title)))
        delete title;
}

void CMediaServerListViewLite::mouseDoubleClickEvent(QMouseEvent* event)
{
    QTreeView::mouseDoubleClickEvent(event);
    OnDblClk();
}

std::string CMediaServerListViewLite::CollectSelectedItems() const
{
    return CollectSelectedItemsText(m_model.Rows(), SelectedRows());
}

std::string CMediaServerListViewLite::DragText() const
{
    // The leading :: picks the free function; without it the name would find this member, which
    // takes no arguments.
    return ::DragText(m_model.Rows(), SelectedRows());
}

void CMediaServerListViewLite::startDrag(Qt::DropActions)
{
    const std::vector<int> selected = SelectedRows();
    const std::string text = ::DragText(m_model.Rows(), selected);
    if (text.empty())
        return;
    auto* data = new QMimeData;
    data->setData("text/plain;charset=utf-8", QByteArray::fromStdString(text));
    data->setText(QString::fromStdString(text));
    QList<QUrl> urls;
    for (const std::string& url : DragUrls(m_model.Rows(), selected)) {
        // fromEncoded keeps existing percent escapes instead of escaping them again. An address
        // that does not parse is left out of the URL list but stays in the text.
        const QUrl parsed = QUrl::fromEncoded(QByteArray::fromStdString(url));
        if (parsed.isValid())
            urls.append(parsed);
    }
    data->setUrls(urls);
    auto* drag = new QDrag(this);
    // The drag takes ownership of the data. Only copying is offered, so a drop target cannot ask
    // for a move.
    drag->setMimeData(data);
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}
