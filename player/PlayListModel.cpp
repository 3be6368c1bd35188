/*
 * Keeps the playlist's rows and answers the view's questions about them: texts, icon, colours and
 * alignment per cell. Rows enter through Append, which builds them from entries, or through
 * Insert, which puts back a row that Take removed, so a move keeps its entry, texts and identity.
 * Each change of the row vector runs between the matching begin and end calls of Qt, which
 * attached views rely on. The current and drop row numbers do not shift when rows come or go; the
 * caller sets them again.
 */
#include "player/PlayListModel.h"

#include <algorithm>

int PlayListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Count(); }

int PlayListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

QVariant PlayListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= Count())
        return {};
    const Row& row = m_rows[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        if (index.column() == 0)
            return row.text;
        if (index.column() == 2)
            return row.duration;
        return {};
    case Qt::DecorationRole: {
        if (index.column() != 0 || !row.entry)
            return {};
        // Entry kinds 4, 5 and 1 pick icons 0, 1 and 2; another kind gives -1 and no icon, as does
        // an icon list that is too short.
        int image = row.entry->kind == 4 ? 0 : row.entry->kind == 5 ? 1 : row.entry->kind == 1 ? 2 : -1;
        if (image < 0 || size_t(image) >= m_icons.size())
            return {};
        return m_icons[size_t(image)];
    }
    // The order decides: a current row that was already played is still drawn in the playing
    // colour.
    case Qt::ForegroundRole:
        if (index.row() == m_current)
            return m_colours.playing;
        if (row.entry && row.entry->played)
            return m_colours.played;
        return m_colours.text;
    case Qt::BackgroundRole:
        if (index.row() == m_dropRow)
            return m_colours.drop;
        return {};
    case Qt::TextAlignmentRole:
        return index.column() == 2 ? int(Qt::AlignRight | Qt::AlignVCenter) : int(Qt::AlignLeft | Qt::AlignVCenter);
    default:
        return {};
    }
}

QVariant PlayListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::DisplayRole) {
        static const char* const names[] = {"Title", "File", "Duration"};
        return section >= 0 && section < 3 ? QString(names[section]) : QVariant();
    }
    if (role == Qt::TextAlignmentRole)
        return section == 2 ? int(Qt::AlignRight | Qt::AlignVCenter) : int(Qt::AlignLeft | Qt::AlignVCenter);
    return {};
}

lvItem* PlayListModel::GetEntry(int row) const
{
    return row >= 0 && row < Count() ? m_rows[size_t(row)].entry.get() : nullptr;
}

// Identities start at 1, so 0 can stand for "no such row".
uint64_t PlayListModel::GetId(int row) const { return row >= 0 && row < Count() ? m_rows[size_t(row)].id : 0; }

QString PlayListModel::GetText(int row, int column) const
{
    if (row < 0 || row >= Count())
        return {};
    return column == 0 ? m_rows[size_t(row)].text : column == 2 ? m_rows[size_t(row)].duration : QString();
}

// A hint that still holds the identity saves the scan; after rows moved, the scan finds the new
// place.
int PlayListModel::FindRow(uint64_t id, int hint) const
{
    if (hint >= 0 && hint < Count() && m_rows[size_t(hint)].id == id)
        return hint;
    for (int i = 0; i < Count(); ++i)
        if (m_rows[size_t(i)].id == id)
            return i;
    return -1;
}

PlayListModel::Row PlayListModel::MakeRow(std::unique_ptr<lvItem> entry)
{
    Row row;
    entry->GetKind();
    row.text = QString::fromStdString(entry->title);
    row.duration = QString::fromStdString(entry->GetDurationText());
    row.entry = std::move(entry);
    row.id = m_nextId++;
    return row;
}

int PlayListModel::Append(std::vector<std::unique_ptr<lvItem>> entries)
{
    int first = Count();
    // An empty insertion would announce a last row before the first. With 5 rows and 3 entries the
    // range is 5 to 7 and 5 is returned.
    if (entries.empty())
        return first;
    beginInsertRows(QModelIndex(), first, first + int(entries.size()) - 1);
    for (auto& entry : entries)
        m_rows.push_back(MakeRow(std::move(entry)));
    endInsertRows();
    return first;
}

int PlayListModel::Append(std::unique_ptr<lvItem> entry)
{
    std::vector<std::unique_ptr<lvItem>> one;
    one.push_back(std::move(entry));
    return Append(std::move(one));
}

void PlayListModel::Insert(int at, Row row)
{
    at = std::clamp(at, 0, Count());
    beginInsertRows(QModelIndex(), at, at);
    m_rows.insert(m_rows.begin() + at, std::move(row));
    endInsertRows();
}

// The row must exist, as nothing checks it here. The caller receives the entry's ownership with
// the row; Remove lets it go, which deletes the entry.
PlayListModel::Row PlayListModel::Take(int row)
{
    beginRemoveRows(QModelIndex(), row, row);
    Row taken = std::move(m_rows[size_t(row)]);
    m_rows.erase(m_rows.begin() + row);
    endRemoveRows();
    return taken;
}

void PlayListModel::Remove(int row) { Take(row); }

// The identity counter is not reset, so a late result for a cleared row cannot match a new one.
void PlayListModel::Clear()
{
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

void PlayListModel::SetText(int row, int column, const QString& text)
{
    if (row < 0 || row >= Count())
        return;
    Row& r = m_rows[size_t(row)];
    (column == 0 ? r.text : r.duration) = text;
    emit dataChanged(index(row, column), index(row, column));
}

void PlayListModel::RowChanged(int row)
{
    if (row >= 0 && row < Count())
        emit dataChanged(index(row, 0), index(row, 2));
}

void PlayListModel::AllChanged()
{
    if (Count() > 0)
        emit dataChanged(index(0, 0), index(Count() - 1, 2));
}

void PlayListModel::SetDropRow(int row)
{
    if (row == m_dropRow)
        return;
    int old = m_dropRow;
    // Set before the signals, so that a view asking again sees the old row plain and the new one
    // highlighted; RowChanged ignores -1.
    m_dropRow = row;
    RowChanged(old);
    RowChanged(row);
}
