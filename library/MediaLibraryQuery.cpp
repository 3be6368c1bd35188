// CMediaLibrary: rows of ORVPlaylist and ORVFile turned into entries.
#include <charconv>
#include <filesystem>
#include <optional>

#include "foundation/log/LogClient.h"
#include "library/MediaLibrary.h"
#include "library/SqlStatement.h"

using library::DbLock;
using library::SqlStatement;

namespace {

// The number of a condition that names one row by number ("_ID=12", as the look-ups by number
// write it). Such a condition runs as "_ID=?2" on a statement kept prepared: these look-ups
// are the library's most frequent queries, and compiling each anew cost more than running it.
std::optional<int64_t> RowNumberOf(const std::string& condition)
{
    // The tail may hold up to 11 characters, the length of "-2147483648", so whatever passes this
    // test fits an int64_t without overflow.
    constexpr std::string_view kPrefix = "_ID=";
    if (condition.size() <= kPrefix.size() || condition.size() > kPrefix.size() + 11 ||
        condition.compare(0, kPrefix.size(), kPrefix) != 0)
        return std::nullopt;
    const char* first = condition.data() + kPrefix.size();
    const char* last = condition.data() + condition.size();
    // The conditional covers the whole test: after a minus sign a digit must follow, otherwise the
    // first character must itself be a digit. "_ID=-" and "_ID= 5" are turned away and run as
    // ordinary conditions.
    if (*first == '-' ? last - first < 2 || first[1] < '0' || first[1] > '9' : *first < '0' || *first > '9')
        return std::nullopt;
    int64_t number = 0;
    const auto [end, error] = std::from_chars(first, last, number);
    // Digits must reach the end of the text. "_ID=12" gives 12, while "_ID=12 AND Year=1999" stops
    // at the blank and is compiled as written, so its second half is not lost.
    if (error != std::errc() || end != last)
        return std::nullopt;
    return number;
}

// An empty parent selects the plain ID; any other parent text, "-1" included, selects the form
// that carries the parent.
std::string ObjectIDFor(int32_t number, int32_t kind, const std::string& parent, const std::string& path)
{
    CObjectID id(number, kind, parent, path);
    return parent.empty() ? id.m_strID : id.m_strIDWithParent;
}

// The container entry of one ORVPlaylist row; null for a kind that is not listed (1024).
std::unique_ptr<CLibraryContainer> ContainerFromRow(const SqlStatement& row)
{
    // The kind picks the class first, because the columns read in each case belong to that class
    // alone. The columns shared by every container are filled in after the switch.
    const int32_t type = row.Int("Type");
    std::unique_ptr<CLibraryContainer> entry;
    switch (type) {
    case LibraryKind::TreeNode:
        entry = std::make_unique<CPlaylistContainer>();
        break;
    case LibraryKind::PlaylistFile:
        entry = std::make_unique<CPlaylistFileContainer>();
        entry->m_strPath = row.Text("File");
        break;
    case LibraryKind::SmartPlaylist: {
        auto smart = std::make_unique<CSmartPlaylistContainer>();
        smart->m_strTreeToken = row.Text("DynamicTreeToken");
        smart->m_lOrderColumn = row.Int("OrderByColumn");
        smart->m_bAscending = row.Int("OrderByDirection") != 0;
        smart->m_lLimit = row.Int("LimitBy");
        smart->m_bCombineAnd = row.Int("CombineAnd") != 0;
        smart->m_lLimitType = row.Int("LimitType");
        entry = std::move(smart);
        break;
    }
    case LibraryKind::WatchFolder: {
        auto folder = std::make_unique<CWatchFolderContainer>();
        folder->m_strPath = row.Text("FolderPath");
        folder->m_lTraverse = row.Int("TraverseFolder");
        folder->m_strFilter = row.Text("Filter");
        entry = std::move(folder);
        break;
    }
    case LibraryKind::DVD: {
        auto dvd = std::make_unique<CDVDContainer>();
        dvd->m_lRunTime = row.Int("RunTime");
        dvd->m_lStreamNum = row.Int("StreamNum");
        entry = std::move(dvd);
        break;
    }
    default:
        return nullptr;
    }
    entry->m_lKind = type;
    entry->m_strTitle = row.Text("Name");
    entry->m_strDescription = row.Text("Description");
    entry->m_lParent = row.Int("ParentID");
    entry->m_lAuthor = row.Int("Author");
    return entry;
}

// The ORVFile columns an item is made of, looked up once per statement (ItemColumn indexes them).
constexpr std::string_view kItemColumns[] = {
    "TypeUID",     "Title",       "Extension",  "PlayCount",      "Composer",   "Album",      "Genre",
    "Track",       "Duration",    "Artist",     "File",           "Year",       "Description", "Size",
    "Resolved",    "Width",       "Height",     "ColorDepth",     "Ranking",    "Directors",  "Producers",
    "VisibleInList", "AudioCodec", "VideoCodec", "ThumbnailID",   "DateLastPlayed", "BitRate", "SampleRate",
    "FullDate",    "ProtocolInfo", "ServerName", "AdditionalInformationID", "ID",
};
// Each name must stand at the same position as its column in kItemColumns, since ItemFromRow uses
// the name as an index into the looked-up positions. A new column goes into both lists at the same
// place, ahead of kRowID.
enum ItemColumn {
    kTypeUID, kTitle, kExtension, kPlayCount, kComposer, kAlbum, kGenre,
    kTrack, kDuration, kArtist, kFile, kYear, kDescription, kSize,
    kResolved, kWidth, kHeight, kColorDepth, kRanking, kDirectors, kProducers,
    kVisibleInList, kAudioCodec, kVideoCodec, kThumbnailID, kDateLastPlayed, kBitRate, kSampleRate,
    kFullDate, kProtocolInfo, kServerName, kAdditionalInformationID, kRowID,
};
// kRowID is the last name, so its value plus one is the number of names: 32 + 1 = 33 columns. This
// catches a column added to one list alone; it compares counts, not order.
static_assert(std::size(kItemColumns) == kRowID + 1);

// Builds the item without an object ID, because that depends on the parent the caller lists under;
// QueryObjectsImpl sets it afterwards from ItemNumber.
std::unique_ptr<CMediaItem> ItemFromRow(const SqlStatement& row)
{
    const int* at = row.Columns(kItemColumns);
    auto item = std::make_unique<CMediaItem>();
    item->m_lKind = row.Int(at[kTypeUID]);
    item->m_strTitle = row.Text(at[kTitle]);
    item->m_strExtension = row.Text(at[kExtension]);
    item->m_lPlayCount = row.Int(at[kPlayCount]);
    item->m_strComposer = row.Text(at[kComposer]);
    item->m_strAlbum = row.Text(at[kAlbum]);
    item->m_strGenre = row.Text(at[kGenre]);
    item->m_lTrack = row.Int(at[kTrack]);
    item->m_llDuration = row.Int64(at[kDuration]);
    item->m_strArtist = row.Text(at[kArtist]);
    item->m_strPath = row.Text(at[kFile]);
    item->m_lYear = row.Int(at[kYear]);
    item->m_strDescription = row.Text(at[kDescription]);
    item->m_llSize = row.Int64(at[kSize]);
    item->m_bResolved = row.Int(at[kResolved]) != 0;
    item->m_lWidth = row.Int(at[kWidth]);
    item->m_lHeight = row.Int(at[kHeight]);
    item->m_lColorDepth = row.Int(at[kColorDepth]);
    item->m_lRanking = row.Int(at[kRanking]);
    item->m_strDirectors = row.Text(at[kDirectors]);
    item->m_strProducers = row.Text(at[kProducers]);
    item->m_bVisible = row.Int(at[kVisibleInList]) != 0;
    item->m_strAudioCodec = row.Text(at[kAudioCodec]);
    item->m_strVideoCodec = row.Text(at[kVideoCodec]);
    // NULL becomes -1 rather than 0 or a valid number, which keeps "no thumbnail" below 1, the
    // limit RunFollowUps tests for.
    item->m_lThumbnailID = row.IsNull(at[kThumbnailID]) ? -1 : row.Int(at[kThumbnailID]);
    item->m_llDateLastPlayed = row.Int64(at[kDateLastPlayed]);
    item->m_lBitRate = row.Int(at[kBitRate]);
    item->m_lSampleRate = row.Int(at[kSampleRate]);
    item->m_dFullDate = row.Double(at[kFullDate]);
    item->m_strProtocolInfo = row.Text(at[kProtocolInfo]);
    item->m_strServerName = row.Text(at[kServerName]);
    item->m_lAdditionalInfoID =
        row.IsNull(at[kAdditionalInformationID]) ? -1 : row.Int(at[kAdditionalInformationID]);
    return item;
}

// The row number of the row ItemFromRow read.
int32_t ItemNumber(const SqlStatement& row) { return row.Int(row.Columns(kItemColumns)[kRowID]); }

} // namespace

// The alias _ID is what lets a condition such as "_ID=12" work here: SQLite accepts a result alias
// in WHERE. Callers pass the bare condition, without the word WHERE.
std::string CMediaLibrary::AllFilesQueryText(const std::string& condition)
{
    return "SELECT *,ID AS _ID FROM ORVFile" + (condition.empty() ? std::string() : " WHERE " + condition);
}

// Takes the lock and forwards. The same split runs through the class: the public method locks, and
// the Impl method expects the lock to be held already, so code inside the library calls the Impl.
HRESULT CMediaLibrary::QueryObjects(int32_t kindMask, const std::string& condition, LibraryObjectMap& map,
                                    uint32_t client, bool visibleOnly, const std::string& parentText)
{
    DbLock lock;
    return QueryObjectsImpl(kindMask, condition, map, client, visibleOnly, parentText);
}

// Containers and files live in two tables, so a mask can run two queries that fill the same map. A
// failure in the first returns before the second starts, and entries added up to then stay in the
// map.
HRESULT CMediaLibrary::QueryObjectsImpl(int32_t kindMask, const std::string& condition,
                                        LibraryObjectMap& map, uint32_t client, bool visibleOnly,
                                        const std::string& parentText)
{
    const std::string parent = ParentIdText(parentText);
    // A look-up by number binds the number (?2) to a kept statement; any other condition is
    // compiled as the caller wrote it.
    const std::optional<int64_t> rowNumber = RowNumberOf(condition);
    const std::string where = rowNumber ? std::string("_ID=?2") : condition;
    library::StatementCache* cache = rowNumber ? &m_Statements : nullptr;
    // Called for each of the statements below, since each is a separate one with its own ?2. A
    // condition that is not a plain number has no ?2 to fill, so nothing is bound.
    const auto bindNumber = [&](SqlStatement& statement) {
        if (rowNumber)
            statement.Bind(2, *rowNumber);
    };

    // One container bit is enough to run this query, and the mask does not narrow the rows: the
    // condition and ContainerFromRow decide which kinds end up in the map.
    if (kindMask & LibraryKind::AllContainers) {
        std::string sql = "SELECT *, ORVPlaylist.ID AS _ID FROM ORVPlaylist";
        sql += where.empty() ? " ORDER BY _ID" : " WHERE " + where;
        SqlStatement statement(m_pDb, cache, sql);
        if (!statement.ok())
            return Fail("QueryObjects", statement.rc());
        bindNumber(statement);
        if (const HRESULT hr = AddContainerRows(statement, map, client, parent); FAILED(hr))
            return hr;
    }

    if (kindMask & LibraryKind::AllFiles) {
        std::string sql;
        // Comparing with the exact AllFiles mask separates "every file" from "files of one kind".
        // Only the second form carries ?1, so the bind further down depends on the same flag.
        const bool byKind = kindMask != LibraryKind::AllFiles;
        if (!byKind)
            sql = AllFilesQueryText(where);
        else if (!where.empty())
            sql = "SELECT *,ID AS _ID FROM ORVFile WHERE TypeUID=?1 AND " + where;
        else
            sql = "SELECT * FROM ORVFile WHERE TypeUID=?1";
        SqlStatement statement(m_pDb, cache, sql);
        if (!statement.ok())
            return Fail("QueryObjects", statement.rc());
        if (byKind)
            statement.Bind(1, kindMask);  // the whole mask: only a mask of one kind matches rows
        bindNumber(statement);
        // Counts rows before the visibility test. A hidden row of the asked kind therefore still
        // counts as found and keeps the fallback below from running.
        int rows = 0;
        while (statement.Step() == SQLITE_ROW) {
            ++rows;
            auto item = ItemFromRow(statement);
            if (visibleOnly && !item->m_bVisible)
                continue;
            // The ID has to be set before the item is moved into the map, as the local pointer is
            // empty afterwards.
            item->m_strObjectID = ObjectIDFor(ItemNumber(statement), item->m_lKind, parent, "");
            AddLibraryObject(map, std::move(item));
        }
        // The loop ends on an error just as it does on the last row; the code from Finalize is
        // what tells the two apart.
        const int rc = statement.Finalize();
        if (rc != SQLITE_OK)
            return Fail("QueryObjects", rc);

        // For example, asking for kind Other with "_ID=12" when row 12 has a different kind: the
        // first query finds nothing, and the fallback returns row 12 under its own kind.
        if ((kindMask & LibraryKind::Other) && rows == 0) {
            // No row of the asked kind: every item that meets the condition, as a light item.
            SqlStatement fallback(m_pDb, cache,
                                  "SELECT *,ORVFile.ID AS _ID FROM ORVFile" +
                                      (where.empty() ? std::string() : " WHERE " + where));
            if (!fallback.ok())
                return Fail("QueryObjects", fallback.rc());
            bindNumber(fallback);
            while (fallback.Step() == SQLITE_ROW) {
                // Hidden items stay hidden here as in every other listing.
                if (visibleOnly && fallback.Int("VisibleInList") == 0)
                    continue;
                // Only the fields set here are filled from the row; the rest keep the defaults of
                // CMediaItem. Such an item is fit for listing, but passing it to UpdateObject
                // would write those defaults over the stored values.
                auto item = std::make_unique<CMediaItem>();
                item->m_lKind = fallback.Int("TypeUID");
                item->m_strTitle = fallback.Text("Title");
                item->m_strAlternateTitle = item->m_strTitle;
                item->m_strPath = fallback.Text("File");
                item->m_strExtension = fallback.Text("Extension");
                item->m_strObjectID = ObjectIDFor(fallback.Int("_ID"), item->m_lKind, parent, "");
                AddLibraryObject(map, std::move(item));
            }
            const int fallbackRc = fallback.Finalize();
            if (fallbackRc != SQLITE_OK)
                return Fail("QueryObjects", fallbackRc);
        }
    }
    // Permission checks made while listing containers store their own code in m_nLastResult, so
    // success is written last.
    m_nLastResult = SQLITE_OK;
    return S_OK;
}

// Shared by QueryObjectsImpl and QueryChildContainersImpl. It needs a statement that is already
// bound and whose SQL names the row number _ID, and it finalizes that statement when the rows run
// out.
HRESULT CMediaLibrary::AddContainerRows(SqlStatement& statement, LibraryObjectMap& map, uint32_t client,
                                        const std::string& parent)
{
    while (statement.Step() == SQLITE_ROW) {
        auto entry = ContainerFromRow(statement);
        if (!entry)
            continue;
        const int32_t number = statement.Int("_ID");
        // A watch folder is the one container kind whose path goes into its object ID; the others
        // are identified without it.
        entry->m_strObjectID = ObjectIDFor(number, entry->m_lKind, parent,
                                           entry->m_lKind == LibraryKind::WatchFolder ? entry->m_strPath : "");
        // Starts as true because a folder without a deciding rule stays listed. Only a rule that
        // decides and denies removes the entry, and client 0 skips the look-up altogether.
        bool allowed = true;
        if (client != 0 && CheckFolderPermissionImpl(client, number, allowed) && !allowed)
            continue;
        AddLibraryObject(map, std::move(entry));
    }
    const int rc = statement.Finalize();
    if (rc != SQLITE_OK)
        return Fail("QueryObjects", rc);
    return S_OK;
}

// Lists one level, the direct children of the given container, in the order their rows were
// numbered. Deeper levels need a call per child.
HRESULT CMediaLibrary::QueryChildContainersImpl(int32_t number, LibraryObjectMap& map, uint32_t client,
                                                const std::string& parentText)
{
    SqlStatement statement(m_Statements,
                           "SELECT *, ORVPlaylist.ID AS _ID FROM ORVPlaylist WHERE ParentID=?1 ORDER BY ROWID ASC");
    if (!statement.ok())
        return Fail("QueryObjects", statement.rc());
    statement.Bind(1, number);
    if (const HRESULT hr = AddContainerRows(statement, map, client, ParentIdText(parentText)); FAILED(hr))
        return hr;
    m_nLastResult = SQLITE_OK;
    return S_OK;
}

HRESULT CMediaLibrary::GetObjectByID(int32_t number, int32_t kindMask, std::unique_ptr<CLibraryObject>& entry)
{
    DbLock lock;
    return GetObjectByIDImpl(number, kindMask, entry);
}

HRESULT CMediaLibrary::GetObjectByIDImpl(int32_t number, int32_t kindMask, std::unique_ptr<CLibraryObject>& entry)
{
    // The two numbers change places here: this method takes number first, GetObjectByIDEx takes
    // kindMask first. Both are int32_t, so the compiler accepts them in the wrong order too.
    return GetObjectByIDEx(kindMask, number, entry, true);
}

// Looks the row up as client 0, so folder permissions play no part, and with parent "-1". The
// condition has exactly the form RowNumberOf recognises, so it runs on a kept statement.
HRESULT CMediaLibrary::GetObjectByIDEx(int32_t kindMask, int32_t number, std::unique_ptr<CLibraryObject>& entry,
                                       bool visibleOnly)
{
    entry.reset();
    LibraryObjectMap map;
    const HRESULT hr =
        QueryObjectsImpl(kindMask, "_ID=" + std::to_string(number), map, 0, visibleOnly, "-1");
    // No match, or more than one, leaves entry null while hr can still report success. Callers
    // have to test entry as well as the result.
    if (map.size() == 1)
        entry = std::move(map.begin()->second);
    return hr;
}

HRESULT CMediaLibrary::GetObjectByObjectID(const std::string& objectID, std::unique_ptr<CLibraryObject>& entry,
                                           const std::string& parentText)
{
    DbLock lock;
    return GetObjectByObjectIDImpl(objectID, entry, parentText);
}

HRESULT CMediaLibrary::GetObjectByObjectIDImpl(const std::string& objectID,
                                               std::unique_ptr<CLibraryObject>& entry,
                                               const std::string& parentText)
{
    entry.reset();
    // Whether a parent text was given also decides how the ID is parsed, so an ID that carries its
    // parent must come with a parentText that is not empty.
    CObjectID id(objectID, !parentText.empty());
    if (!id.IsValid())
        return E_INVALIDARG;
    const std::string parent = ParentIdText(parentText);

    LibraryObjectMap map;
    HRESULT hr;
    // These two kinds have no row in the database: the ID holds a path, and the entry is built
    // from the file on disk. Every other kind is looked up by number, with hidden items left out.
    if (id.m_lKind == LibraryKind::DiskFile)
        hr = GetPathItemFFImpl(id.m_strPath, map);
    else if (id.m_lKind == LibraryKind::PathFile)
        hr = GetPathItemRFImpl(id.m_strPath, map);
    else
        hr = QueryObjectsImpl(id.m_lKind, "_ID=" + std::to_string(id.m_lID), map, 0, true, parent);
    if (map.size() == 1)
        entry = std::move(map.begin()->second);
    return hr;
}

// Answers for files only; a container's ID gives false even when its row exists. A stored file
// must also be visible, and a file on disk must lie inside a watch folder.
bool CMediaLibrary::ObjectExists(const std::string& objectID)
{
    DbLock lock;
    CObjectID id(objectID, true);
    if (!id.IsValid())
        return false;
    if (id.m_lKind == LibraryKind::DiskFile || id.m_lKind == LibraryKind::PathFile)
        return IsInsideWatchFolderImpl(id.m_strPath);
    if (!LibraryKind::IsFileKind(id.m_lKind))
        return false;
    SqlStatement statement(m_Statements, "SELECT ID FROM ORVFile WHERE ID=?1 AND VisibleInList=1");
    if (!statement.ok()) {
        Fail("ObjectExists", statement.rc());
        return false;
    }
    statement.Bind(1, id.m_lID);
    const bool found = statement.Step() == SQLITE_ROW;
    m_nLastResult = statement.Finalize();
    // A row that was read still does not count when Finalize reports an error.
    return found && m_nLastResult == SQLITE_OK;
}

bool CMediaLibrary::IsInsideWatchFolderImpl(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // Resolves links and ".." and fails for a path that does not exist. A link placed in a watch
    // folder is therefore judged by where it points, not by where it lies.
    const fs::path file = fs::canonical(path, ec);
    if (ec || !fs::is_regular_file(file, ec))
        return false;
    SqlStatement statement(m_Statements, "SELECT FolderPath FROM ORVPlaylist WHERE Type=512");
    if (!statement.ok()) {
        Fail("IsInsideWatchFolder", statement.rc());
        return false;
    }
    bool inside = false;
    while (!inside && statement.Step() == SQLITE_ROW) {
        const std::string folderText = statement.Text(0);
        if (folderText.empty())
            continue;
        // A watch folder that cannot be resolved, such as one on a drive that is not mounted, is
        // passed over and the next one is tried.
        const fs::path folder = fs::canonical(folderText, ec);
        if (ec)
            continue;
        // Component by component, so "/media/music2" is not inside "/media/music".
        auto f = folder.begin();
        auto p = file.begin();
        for (; f != folder.end() && p != file.end() && *f == *p; ++f, ++p) {
        }
        // The folder must be used up while the file still has parts left. With "/media/music" and
        // "/media/music/a.mp3", three parts match and "a.mp3" remains, so the file is inside; the
        // folder's own path would leave nothing and is not.
        inside = f == folder.end() && p != file.end();
    }
    m_nLastResult = statement.Finalize();
    return inside;
}

// Gives 1 or 0 for an answer and -1 when the query fails, so the result must not be used as a
// plain bool. The text is placed inside EXISTS(), which means it has to be a complete SELECT
// without a closing semicolon.
int32_t CMediaLibrary::QueryExists(const std::string& query)
{
    SqlStatement statement(m_pDb, "SELECT EXISTS(" + query + ")");
    if (!statement.ok()) {
        Fail("QueryExists", statement.rc());
        return -1;
    }
    const int32_t result = statement.Step() == SQLITE_ROW ? statement.Int(0) : -1;
    m_nLastResult = statement.Finalize();
    return m_nLastResult == SQLITE_OK ? result : -1;
}

int32_t CMediaLibrary::FindFirstID(const std::string& table, const std::string& condition)
{
    DbLock lock;
    return FindFirstIDImpl(table, condition);
}

// Reads the first column of the first row as a number. The condition follows the table name
// directly, so it must bring its own WHERE or ORDER BY. Both "nothing found" and a failure give
// -1; m_nLastResult is SQLITE_OK only in the first case.
int32_t CMediaLibrary::FindFirstIDImpl(const std::string& table, const std::string& condition)
{
    SqlStatement statement(m_pDb, "SELECT * FROM " + table + " " + condition);
    if (!statement.ok()) {
        Fail("FindFirstID", statement.rc());
        return -1;
    }
    const bool found = statement.Step() == SQLITE_ROW;
    const int32_t result = found ? statement.Int(0) : -1;
    m_nLastResult = statement.Finalize();
    if (m_nLastResult != SQLITE_OK) {
        Fail("FindFirstID", m_nLastResult);
        return -1;
    }
    return result;
}

void CMediaLibrary::GetColumnValues(std::vector<std::string>& values, const std::string& table,
                                    const std::string& column, const std::string& trailing, bool numericOnly,
                                    bool unique, int32_t kind)
{
    DbLock lock;
    GetColumnValuesImpl(values, table, column, trailing, numericOnly, unique, kind);
}

void CMediaLibrary::GetColumnValuesImpl(std::vector<std::string>& values, const std::string& table,
                                        const std::string& column, const std::string& trailing,
                                        bool numericOnly, bool unique, int32_t kind)
{
    // The sorted array sets the final order and drops repeats, whatever order the query delivers.
    CSortedStringArray sorted;
    GetDistinctValues(sorted, table, column, trailing, numericOnly, unique, kind);
    values = sorted.Items();
}

// Runs in one of two ways: with trailing text the caller controls the rest of the query, and kind
// and numericOnly have no effect; without it the filter, grouping and order are built here. If the
// query cannot be prepared, values comes back empty.
void CMediaLibrary::GetDistinctValues(CSortedStringArray& values, const std::string& table,
                                      const std::string& column, const std::string& trailing,
                                      bool numericOnly, bool /*unique: Add never inserts twice*/,
                                      int32_t kind)
{
    values.Clear();
    std::string sql;
    if (!trailing.empty()) {
        sql = "SELECT " + column + " FROM " + table + " " + trailing;
    } else {
        sql = "SELECT " + column;
        // TypeUID is added after the wanted column, so the value stays in column 0, where the loop
        // reads it.
        if (kind != LibraryKind::AllFiles)
            sql += ",TypeUID ";
        sql += " FROM " + table + " WHERE ";
        if (kind != LibraryKind::AllFiles)
            sql += "TypeUID='" + std::to_string(kind) + "' AND ";
        // For column Genre and all files the text becomes: SELECT Genre FROM ORVFile WHERE Genre
        // <> '' GROUP BY (Genre) ORDER BY lower(Genre).
        sql += column + " <> '' GROUP BY (" + column + ") ORDER BY lower(" + column + ")";
    }
    SqlStatement statement(m_pDb, sql);
    if (!statement.ok()) {
        Fail("GetDistinctValues", statement.rc());
        return;
    }
    while (statement.Step() == SQLITE_ROW) {
        const std::string value = statement.Text(0);
        if (value.empty())
            continue;
        // Drops values that read as the number 0, such as a year stored as 0, while 1999 passes.
        if (trailing.empty() && numericOnly && statement.Int(0) == 0)
            continue;
        values.Add(value);
    }
    // An error in the middle of the rows is reported here, but the values read before it stay in
    // the array.
    m_nLastResult = statement.Finalize();
    if (m_nLastResult != SQLITE_OK)
        Fail("GetDistinctValues", m_nLastResult);
}
