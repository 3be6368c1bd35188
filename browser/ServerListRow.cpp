/*
 * Turns media records and servers into list rows and derives from them the cell texts, icons, sort
 * order and hand-off texts. MakeFolderRows and MakeServerRow produce the rows, RowText and
 * RowImage present them, and SortOrder returns a permutation without moving anything. The
 * functions for selected rows sort the indexes and pass each through ItemRow, which leaves out
 * folders, servers, items without a resource and indexes out of range. Such indexes fit only the
 * vector they were taken from, so they must be taken anew after it is reordered.
 */
#include "browser/ServerListRow.h"

#include <QString>

#include <algorithm>
#include <numeric>

namespace {

// Reads digits up to the first other character: "1234abc" gives 1234, and an empty text or "abc"
// gives 0.
uint64_t LeadingNumber(std::string_view text)
{
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            break;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying, and keeps the result below kNoSize. For
        // 1844674407370955161 a next digit 4 still fits and gives 18446744073709551614; with 5 the
        // limit is 1844674407370955160, so the value is capped.
        if (value > (kNoSize - 1 - digit) / 10)
            return kNoSize - 1;   // the largest size that still shows
        value = value * 10 + digit;
    }
    return value;
}

QString Folded(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toCaseFolded();
}

int Sign(int v) { return (v > 0) - (v < 0); }

// std::string compares bytes, so "Z" sorts before "a" in these columns.
int CompareTexts(const std::string& a, const std::string& b) { return Sign(a.compare(b)); }

int CompareFolded(const QString& a, const QString& b) { return Sign(QString::compare(a, b, Qt::CaseSensitive)); }

// Folders (and servers) before items in the two first columns.
int CompareKinds(const ServerListRow& a, const ServerListRow& b)
{
    return a.IsFolder() == b.IsFolder() ? 0 : (a.IsFolder() ? -1 : 1);
}

int Compare(const ServerListRow& a, const QString& foldedA, const ServerListRow& b, const QString& foldedB, int column)
{
    switch (column) {
    case kColumnTitle:
    case kColumnSize: {
        if (const int kinds = CompareKinds(a, b))
            return kinds;
        // Both rows are of the same kind here, so testing one is enough. kNoSize is the largest
        // value, which puts items without a size last in ascending order; folders fall through to
        // their titles.
        if (column == kColumnSize && !a.IsFolder())
            return a.size == b.size ? 0 : (a.size < b.size ? -1 : 1);
        return CompareFolded(foldedA, foldedB);
    }
    case kColumnType: return CompareTexts(a.type, b.type);
    case kColumnDate: return CompareTexts(a.date, b.date);
    case kColumnDetails: return CompareTexts(a.details, b.details);
    // An unknown column makes all rows equal, so SortOrder returns them in their present order.
    default: return 0;
    }
}

// The selected rows as the list shows them, top to bottom: the player keeps the order it is
// handed, so its playlist then reads as the selection did (last row first reversed it).
std::vector<int> InListOrder(std::vector<int> selected)
{
    // The selection {4, 1, 4} becomes {1, 4}, so a repeated index does not send its item twice.
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    return selected;
}

const ServerListRow* ItemRow(const std::vector<ServerListRow>& rows, int index)
{
    if (index < 0 || static_cast<size_t>(index) >= rows.size())
        return nullptr;
    const ServerListRow& row = rows[static_cast<size_t>(index)];
    // The count and the URL list are separate fields, so both are tested; callers take front() of
    // the list, which must not be empty.
    if (row.IsFolder() || !row.item || row.item->resourceCount < 1 || row.item->resourceUrls.empty())
        return nullptr;
    return &row;
}

} // namespace

ServerListRow MakeRecordRow(const SharedItemList& list, size_t index)
{
    // The list must not be null and the index must be in range; neither is checked here.
    const MediaItemRecord& record = (*list)[index];
    ServerListRow row;
    // The pointer shares ownership of the whole list, so one remaining row keeps all of its
    // records in memory.
    row.item = std::shared_ptr<const MediaItemRecord>(list, &record);
    row.kind = record.IsContainer() ? 1 : 0;
    row.title = record.title;
    row.date = record.date;
    row.details = record.creator;
    if (row.IsFolder()) {
        row.size = 0;
        row.type = "Folder";
    } else if (record.resourceCount < 1 || record.resourceAttributes.empty()) {
        // The type stays empty as well, which gives the row the kImageOther icon.
        row.size = kNoSize;
    } else {
        // Size and type come from the first resource, the same one whose URL is handed off or
        // dragged.
        const MediaItemRecord::AttributeMap& first = record.resourceAttributes.front();
        const auto size = first.find("size");
        // A server that gives no size shows none, rather than claiming an empty file.
        row.size = size == first.end() ? kNoSize : LeadingNumber(size->second);
        const auto info = first.find("protocolInfo");
        if (info != first.end())
            row.type = TypeOfProtocolInfo(info->second);
    }
    return row;
}

ServerListRow MakeServerRow(const std::string& title, const SharedItemList& ownMetadata)
{
    ServerListRow row;
    if (ownMetadata && ownMetadata->size() == 1)
        row.item = std::shared_ptr<const MediaItemRecord>(ownMetadata, &ownMetadata->front());
    // Kind 1 makes a server count as a folder for sorting, for its icon and for being left out of
    // the hand-off.
    row.kind = 1;
    row.title = title;
    row.size = 0;
    row.type = "Server";
    return row;
}

std::vector<ServerListRow> MakeFolderRows(const SharedItemList& items)
{
    std::vector<ServerListRow> rows;
    if (!items)
        return rows;
    rows.reserve(items->size());
    // Two passes put folders first and keep the server's order within each group. A record of any
    // other kind gets no row.
    for (const int kind : {1, 0})
        for (size_t i = 0; i < items->size(); ++i)
            if ((*items)[i].kind == kind)
                rows.push_back(MakeRecordRow(items, i));
    return rows;
}

std::string SizeText(uint64_t bytes)
{
    // Adding the remainder test rounds up without the overflow that bytes + 1023 could cause: 0
    // gives 0, 1 and 1024 give 1, 1025 gives 2.
    const uint64_t kilobytes = bytes / 1024 + (bytes % 1024 != 0);
    std::string digits = std::to_string(kilobytes);
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: 1234567 gets one with 6
        // left and one with 3 left, giving 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            grouped.push_back(',');
        grouped.push_back(digits[i]);
    }
    return grouped + " KB";
}

int IconIndexForMime(std::string_view type)
{
    if (type.starts_with("image/"))
        return kImageImage;
    if (type.starts_with("video/"))
        return kImageVideo;
    // The playlist types begin with "audio/" too, so they must be tested before the general
    // prefix.
    if (type == "audio/mpegurl" || type == "audio/x-mpegurl")
        return kImagePlaylist;
    if (type.starts_with("audio/"))
        return kImageAudio;
    return kImageOther;
}

std::string RowText(const ServerListRow& row, int column)
{
    switch (column) {
    case kColumnTitle: return row.title;
    case kColumnSize: return row.IsFolder() || row.size == kNoSize ? std::string() : SizeText(row.size);
    case kColumnType: return row.type;
    case kColumnDate: return row.date;
    case kColumnDetails: return row.details;
    default: return {};
    }
}

int RowImage(const ServerListRow& row)
{
    return row.IsFolder() ? kImageFolder : IconIndexForMime(row.type);
}

int CompareRows(const ServerListRow& a, const ServerListRow& b, int column)
{
    return Compare(a, Folded(a.title), b, Folded(b.title), column);
}

std::vector<size_t> SortOrder(const std::vector<ServerListRow>& rows, int column, bool descending)
{
    std::vector<QString> folded;
    // Only these two columns compare titles; folding each title once here spares doing it again in
    // every comparison.
    if (column == kColumnTitle || column == kColumnSize) {
        folded.reserve(rows.size());
        for (const ServerListRow& row : rows)
            folded.push_back(Folded(row.title));
    }
    // The lambda below returns a reference, so the empty text has to outlive each call.
    static const QString none;
    const auto key = [&](size_t i) -> const QString& { return folded.empty() ? none : folded[i]; };
    std::vector<size_t> order(rows.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const int result = Compare(rows[a], key(a), rows[b], key(b), column);
        // Swapping the test, instead of reversing the finished order, lets the stable sort keep
        // equal rows in their order when descending too.
        return descending ? result > 0 : result < 0;
    });
    return order;
}

std::string CollectSelectedItemsText(const std::vector<ServerListRow>& rows, std::vector<int> selected)
{
    std::string text;
    for (const int index : InListOrder(std::move(selected)))
        if (const ServerListRow* row = ItemRow(rows, index))
            AppendHandOffRecord(text, row->item->resourceUrls.front(), row->title);
    return text;
}

std::vector<std::string> DragUrls(const std::vector<ServerListRow>& rows, std::vector<int> selected)
{
    std::vector<std::string> urls;
    for (const int index : InListOrder(std::move(selected)))
        if (const ServerListRow* row = ItemRow(rows, index)) {
            std::string url;
            AppendHandOffText(url, row->item->resourceUrls.front());
            urls.push_back(std::move(url));
        }
    return urls;
}

std::string DragText(const std::vector<ServerListRow>& rows, std::vector<int> selected)
{
    std::string text;
    for (const std::string& url : DragUrls(rows, std::move(selected)))
        text += url + "\n";
    return text;
}
