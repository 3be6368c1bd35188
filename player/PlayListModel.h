#pragma once
// The rows of the playlist window: one row per entry, in playlist order, each owning its entry
// and carrying an identity that stays with the entry when rows move (results of the resolving
// thread find their row by it). Three columns: 0 the title text, 1 the file (never filled),
// 2 the duration text. Rows are coloured by state (the current row, played entries) and carry an
// icon by the entry's kind. User-interface thread only.
#include "player/PlayList.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QIcon>

#include <memory>
#include <vector>

class PlayListModel : public QAbstractTableModel {
public:
    struct Row {
        std::unique_ptr<lvItem> entry;
        uint64_t id = 0;
        QString text;       // column 0
        QString duration;   // column 2
    };
    struct Colours {
        QColor text{0, 255, 0};
        QColor played{128, 128, 128};
        QColor playing{255, 0, 0};
        QColor background{0, 0, 0};
        QColor drop{40, 90, 130};
    };

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    int Count() const { return int(m_rows.size()); }
    lvItem* GetEntry(int row) const;
    uint64_t GetId(int row) const;
    QString GetText(int row, int column) const;
    // The row of an entry identity, trying `hint` first; -1 when the row is gone.
    int FindRow(uint64_t id, int hint = -1) const;

    // Appends rows for the entries (texts from the entries) in one insertion; the first new row.
    int Append(std::vector<std::unique_ptr<lvItem>> entries);
    int Append(std::unique_ptr<lvItem> entry);
    void Insert(int at, Row row);
    Row Take(int row);
    void Remove(int row);
    void Clear();
    void SetText(int row, int column, const QString& text);
    // Redraws a row (its entry changed: kind, played mark).
    void RowChanged(int row);
    void AllChanged();

    void SetCurrent(int row) { m_current = row; }
    // The row a drag would drop onto is highlighted; -1 for none.
    void SetDropRow(int row);
    int GetDropRow() const { return m_dropRow; }
    void SetColours(const Colours& colours) { m_colours = colours; }
    const Colours& GetColours() const { return m_colours; }
    // Icons by kind: audio, video, image.
    void SetIcons(std::vector<QIcon> icons) { m_icons = std::move(icons); }

private:
    Row MakeRow(std::unique_ptr<lvItem> entry);

    std::vector<Row> m_rows;
    uint64_t m_nextId = 1;
    int m_current = -1;
    int m_dropRow = -1;
    Colours m_colours;
    std::vector<QIcon> m_icons;
};
