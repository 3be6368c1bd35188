#pragma once
// ServerListRow: one row of the item list, with the texts, icons, order and hand-off texts the
// list shows and sends. No widgets here: the list view paints rows and tests read them.
//
// Contract
// - A row shares the record it shows (an aliasing pointer into the node's shared list), so a
//   row stays readable whatever happens to the tree node it came from.
// - Texts are UTF-8. Sizes are 64-bit; kNoSize means "show no size".
// - Everything here is plain functions on values: any thread, no state.
#include "browser/MediaItemRecord.h"
#include "browser/ServerTreeNode.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint64_t kNoSize = ~uint64_t{0};

// Indexes into the shared image list.
inline constexpr int kImageOpenFolder = 0;
inline constexpr int kImageFolder = 1;
inline constexpr int kImageImage = 2;
inline constexpr int kImageVideo = 3;
inline constexpr int kImageAudio = 4;
inline constexpr int kImagePlaylist = 5;
inline constexpr int kImageOther = 6;

// Columns of the list.
inline constexpr int kColumnTitle = 0;
inline constexpr int kColumnSize = 1;
inline constexpr int kColumnType = 2;
inline constexpr int kColumnDate = 3;
inline constexpr int kColumnDetails = 4;
inline constexpr int kColumnCount = 5;

struct ServerListRow {
    std::shared_ptr<const MediaItemRecord> item;   // none for a server without one own record
    int kind = 0;                                  // 1 folder or server, 0 item
    std::string title;
    uint64_t size = 0;
    std::string type;      // "Folder", "Server" or the item's MIME type
    std::string date;
    std::string details;   // the creator
    bool IsFolder() const { return kind == 1; }
};

// The row of one record of `list` (a folder or an item).
ServerListRow MakeRecordRow(const SharedItemList& list, size_t index);
// The row of a server node: its title and, when its own-metadata list holds exactly one
// record, that record.
ServerListRow MakeServerRow(const std::string& title, const SharedItemList& ownMetadata);
// The rows of a folder node: its folders, then its items, each in server order.
std::vector<ServerListRow> MakeFolderRows(const SharedItemList& items);

// Kilobytes as the desktop shell writes them: rounded up, grouped by thousands, " KB".
std::string SizeText(uint64_t bytes);
int IconIndexForMime(std::string_view type);

// The texts and the image of a row.
std::string RowText(const ServerListRow& row, int column);
int RowImage(const ServerListRow& row);

// <0, 0 or >0 as a sorts before, with or after b in the column, ascending. Titles compare
// without regard to case (Unicode case folding), the texts of columns 2 to 4 with regard to it.
int CompareRows(const ServerListRow& a, const ServerListRow& b, int column);
// The rows' new order (indexes into `rows`) sorted by the column; rows that compare equal keep
// their order. Descending reverses every comparison, so folders then come last.
std::vector<size_t> SortOrder(const std::vector<ServerListRow>& rows, int column, bool descending);

// The hand-off text of the selected item rows (indexes into `rows`, any order): in list order,
// from the first row to the last, each item with a resource as one "URL\ntitle\n\n" record, line
// breaks in server texts made blanks. Folder and server rows add nothing.
std::string CollectSelectedItemsText(const std::vector<ServerListRow>& rows, std::vector<int> selected);
// The dragged text: the first resource URL of each selected item row, in list order, each
// followed by "\n". Empty when no item row is selected.
std::string DragText(const std::vector<ServerListRow>& rows, std::vector<int> selected);
// The same URLs, in the same order, for a URI list.
std::vector<std::string> DragUrls(const std::vector<ServerListRow>& rows, std::vector<int> selected);
