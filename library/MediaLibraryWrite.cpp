// CMediaLibrary: turning entries into rows and removing rows.
#include <set>
#include <vector>

#include "foundation/log/LogClient.h"
#include "library/MediaLibrary.h"
#include "library/SqlStatement.h"

using library::DbLock;
using library::SqlStatement;

namespace {

// Stores, changes and removes library entries. ResolveEntry first turns an entry into a row number
// and a kind; the kind then sends it to the container table ORVPlaylist or to the file table
// ORVFile. Work that touches several rows runs inside a Savepoint, so an early return undoes it
// and only Commit keeps it. A new media item is committed before artwork and lyrics are looked up
// for it. Deleting a tree collects the container numbers first and removes rows afterwards.
constexpr int32_t kFixedNode2 = 2;

// The row an entry names and the kind it is written as. The number comes from its object ID:
// -1 (a new row) for an empty ID or one without a number. The entry says what it is; the ID's
// prefix only stands in when the entry has no kind. E_INVALIDARG for a refused ID.
HRESULT ResolveEntry(const CLibraryObject* entry, int32_t& number, int32_t& kind)
{
    if (!entry)
        return E_POINTER;
    // Both results are set before the ID is looked at, so an entry without an ID leaves here as a
    // new row of its own kind.
    number = -1;
    kind = entry->m_lKind;
    if (entry->m_strObjectID.empty())
        return S_OK;
    CObjectID id;
    id.m_strID = entry->m_strObjectID;
    if (!id.Parse(false))
        return E_INVALIDARG;
    number = id.m_lID;
    if (kind == 0)
        kind = id.m_lKind;
    return S_OK;
}

// The kinds DeleteObject and UpdateObject write (a subfolder met on disk is neither).
bool IsWritableContainer(int32_t kind)
{
    return kind == LibraryKind::TreeNode || kind == LibraryKind::PlaylistFile ||
           kind == LibraryKind::SmartPlaylist || kind == LibraryKind::WatchFolder || kind == LibraryKind::DVD;
}

// "  .mp3 " -> "mp3"
std::string TrimBlanksAndDots(std::string_view text)
{
    // Text made up of blanks and dots alone has no first character to keep and gives an empty
    // string, for example the "." left by a name that ends in a dot.
    const auto first = text.find_first_not_of(" .");
    if (first == std::string_view::npos)
        return {};
    // In "  .mp3 " the first kept character is at 3 and the last at 5, so the length is 5 - 3 + 1
    // = 3. Dots between kept characters remain.
    const auto last = text.find_last_not_of(" .");
    return std::string(text.substr(first, last - first + 1));
}

// Scoped savepoint: released by Commit, rolled back otherwise. Savepoints nest, so an
// operation that runs inside another one's transaction stays one unit with it.
class Savepoint {
public:
    // The name goes into the SQL text without quotes, so it has to be a plain identifier such as
    // AddObject. Check Active() before doing any work: when the savepoint did not open, nothing
    // would be rolled back.
    Savepoint(CMediaLibrary& library, const char* name) : m_library(library), m_name(name)
    {
        m_active = m_library.Exec(("SAVEPOINT " + m_name).c_str());
    }
    ~Savepoint()
    {
        if (!m_active)
            return;
        // Exec can replace the last result, so the code of the step that failed is saved before
        // the rollback and put back after it. The caller can then still read why the operation
        // failed.
        const int rc = m_library.GetLastResult();
        // ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE after it is
        // what takes it off SQLite's stack.
        m_library.Exec(("ROLLBACK TO " + m_name).c_str());
        m_library.Exec(("RELEASE " + m_name).c_str());
        m_library.RestoreLastResult(rc);
    }
    bool Active() const { return m_active; }
    // Ends the savepoint's work, after which the destructor does nothing. Calling it a second
    // time, or on a savepoint that did not open, gives E_UNEXPECTED.
    HRESULT Commit()
    {
        if (!m_active)
            return E_UNEXPECTED;
        m_active = false;
        return m_library.Exec(("RELEASE " + m_name).c_str()) ? S_OK : E_UNEXPECTED;
    }

private:
    CMediaLibrary& m_library;
    std::string m_name;
    // True from a successful SAVEPOINT until Commit; the destructor rolls back while it is set.
    bool m_active = false;
};

// One shared object with the base class's own behaviour, so RunFollowUps can call the lookups
// without testing for null at every step.
ILibraryLookups& NoLookups()
{
    static ILibraryLookups none;
    return none;
}

} // namespace

// Lets Savepoint, which is not a member of the class, put back the code it saved around its
// rollback.
void CMediaLibrary::RestoreLastResult(int rc) { m_nLastResult = rc; }

// Keeps the bare pointer, so the object must live until it is replaced. Null is allowed and makes
// RunFollowUps use NoLookups.
void CMediaLibrary::SetLookups(ILibraryLookups* lookups)
{
    DbLock lock;
    m_pLookups = lookups;
}

// ---- Adding ----

HRESULT CMediaLibrary::AddObject(CLibraryObject* entry, bool lookup, bool extensionFlag)
{
    DbLock lock;
    return AddObjectImpl(entry, lookup, extensionFlag);
}

HRESULT CMediaLibrary::AddObjectImpl(CLibraryObject* entry, bool lookup, bool extensionFlag)
{
    int32_t number = -1;
    int32_t kind = 0;
    if (const HRESULT hr = ResolveEntry(entry, number, kind); FAILED(hr))
        return hr;
    // The resolved kind is written back because both insert methods read it from the entry. An
    // entry that arrived without a kind leaves with the one from its ID.
    entry->m_lKind = kind;

    if (LibraryKind::IsContainerKind(entry->m_lKind))
        return InsertContainer(*entry, number);
    // The number is not passed on: a media item is inserted as a new row even if its ID names one,
    // while a container keeps the number from its ID.
    if (LibraryKind::IsFileKind(entry->m_lKind))
        return InsertMediaItem(*entry, lookup, extensionFlag);
    // Any other kind is accepted and nothing is written, so S_OK alone does not prove that a row
    // was added.
    return S_OK;
}

// Writes one ORVPlaylist row with the columns that fit the kind. The entry does not learn its new
// number here, unlike a media item, whose object ID is set after the insert.
HRESULT CMediaLibrary::InsertContainer(CLibraryObject& entry, int32_t number)
{
    auto* container = dynamic_cast<CLibraryContainer*>(&entry);
    if (!container)
        return E_INVALIDARG;
    const int32_t kind = entry.m_lKind;

    // The statement names no columns, so parameter n is the n-th column of the table. A change to
    // the table's columns must be matched here. A parameter that is not bound is stored as NULL.
    SqlStatement statement(m_pDb, "INSERT INTO ORVPlaylist VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,"
                                  "?11,?12,?13,?14,?15,?16,?17,?18,?19)");
    // Without a number ?1 stays NULL, which is the case of a new row.
    if (number != -1)
        statement.Bind(1, number);
    statement.Bind(2, std::string_view(entry.m_strTitle));
    statement.Bind(3, kind);
    statement.Bind(4, std::string_view(entry.m_strDescription));
    statement.Bind(5, container->m_lParent);
    statement.Bind(6, container->m_lAuthor);
    statement.Bind(7, int32_t(0));
    // Column 8 takes the path of a playlist file, or of a tree node with author 2 that has a path.
    // A watch folder's path goes to column 10 instead.
    if (kind == LibraryKind::PlaylistFile ||
        (kind == LibraryKind::TreeNode && container->m_lAuthor == 2 && !entry.m_strPath.empty()))
        statement.Bind(8, std::string_view(entry.m_strPath));
    // Class and kind are both checked, here and in the two blocks below, because m_lKind is a
    // plain field that can disagree with the object's class. Columns are filled only when the two
    // agree.
    if (auto* folder = dynamic_cast<CWatchFolderContainer*>(&entry); folder && kind == LibraryKind::WatchFolder) {
        statement.Bind(9, folder->m_lTraverse);
        statement.Bind(10, std::string_view(entry.m_strPath));
        statement.Bind(11, std::string_view(folder->m_strFilter));
    }
    if (auto* smart = dynamic_cast<CSmartPlaylistContainer*>(&entry); smart && kind == LibraryKind::SmartPlaylist) {
        statement.Bind(12, std::string_view(smart->m_strTreeToken));
        statement.Bind(15, smart->m_lOrderColumn);
        statement.Bind(16, int32_t(smart->m_bAscending ? 1 : 0));
        statement.Bind(17, smart->m_lLimit);
        statement.Bind(18, int32_t(smart->m_bCombineAnd ? 1 : 0));
        statement.Bind(19, smart->m_lLimitType);
    }
    if (auto* dvd = dynamic_cast<CDVDContainer*>(&entry); dvd && kind == LibraryKind::DVD) {
        statement.Bind(13, dvd->m_lRunTime);
        statement.Bind(14, dvd->m_lStreamNum);
    }
    return RunOnce(statement, "AddObject");
}

// Inserts two linked rows, then updates the entry to match them and starts the follow-ups. The
// entry is left unchanged by this method as long as either insert fails.
HRESULT CMediaLibrary::InsertMediaItem(CLibraryObject& entry, bool lookup, bool extensionFlag)
{
    auto* item = dynamic_cast<CMediaItem*>(&entry);
    if (!item)
        return E_INVALIDARG;

    std::string extension;
    std::string title;
    // With the flag set, title and extension are stored exactly as the entry has them, even when
    // empty. Otherwise both are worked out from the path.
    if (extensionFlag) {
        extension = item->m_strExtension;
        title = item->m_strTitle;
    } else {
        // For "/media/music/Song.MP3" the name is "Song.MP3", the extension "MP3" with its case
        // kept, and the title, if the entry has none, the full "Song.MP3".
        const size_t slash = item->m_strPath.rfind('/');
        const std::string_view name = slash == std::string::npos
                                          ? std::string_view(item->m_strPath)
                                          : std::string_view(item->m_strPath).substr(slash + 1);
        // The dot is searched in the name alone, so "/media/a.b/song" has no extension instead of
        // taking one from the folder.
        const size_t dot = name.rfind('.');
        extension = dot == std::string_view::npos ? std::string() : TrimBlanksAndDots(name.substr(dot));
        title = item->m_strTitle.empty() ? std::string(name) : item->m_strTitle;
    }

    // The additional-information row and the item's row stand or fall together.
    Savepoint savepoint(*this, "AddObject");
    if (!savepoint.Active())
        return Fail("AddObject", m_nLastResult);
    {
        // This row comes first because the item's row has to store its number. Its second column
        // starts as NULL; SetLyrics can fill in the text later.
        SqlStatement info(m_pDb, "INSERT INTO ORVFileAdditionalInformation VALUES(NULL,NULL)");
        if (const HRESULT hr = RunOnce(info, "AddObject"); FAILED(hr))
            return hr;
    }
    // Must be read before the next insert, since SQLite then returns the number of the newer row.
    const auto infoID = static_cast<int32_t>(sqlite3_last_insert_rowid(m_pDb));

    // Parameter n lands in column n + 1, because the first column is the NULL for the row number.
    // The time in Unix seconds takes the place of ?3. No value is bound to ?38, so it is stored as
    // NULL.
    SqlStatement statement(
        m_pDb, "INSERT INTO ORVFile VALUES(NULL,?1,?2,strftime('%s','now'),?4,?5,?6,?7,?8,?9,?10,?11,"
               "?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23,?24,?25,?26,?27,?28,?29,?30,?31,?32,"
               "?33,?34,?35,?36,?37,?38,?39,?40,?41,?42,?43)");
    const int32_t zero = 0;
    const std::string_view empty;
    statement.Bind(1, item->m_lKind);
    statement.Bind(2, std::string_view(item->m_strPath));
    statement.Bind(4, item->m_lPlayCount);
    statement.Bind(5, item->m_llSize);
    statement.Bind(6, std::string_view(title));
    statement.Bind(7, std::string_view(extension));
    statement.Bind(8, int32_t(item->m_bResolved ? 1 : 0));
    statement.Bind(9, std::string_view(item->m_strArtist));
    statement.Bind(10, std::string_view(item->m_strAlbum));
    statement.Bind(11, std::string_view(item->m_strGenre));
    statement.Bind(12, item->m_lYear);
    statement.Bind(13, zero);
    statement.Bind(14, zero);
    statement.Bind(15, std::string_view(item->m_strDescription));
    statement.Bind(16, item->m_llDuration);
    statement.Bind(17, item->m_lTrack);
    statement.Bind(18, std::string_view(item->m_strKeyword));
    statement.Bind(19, zero);
    statement.Bind(20, zero);
    statement.Bind(21, empty);
    statement.Bind(22, empty);
    statement.Bind(23, empty);
    statement.Bind(24, std::string_view(item->m_strComposer));
    statement.Bind(25, zero);
    statement.Bind(26, empty);
    statement.Bind(27, empty);
    statement.Bind(28, zero);
    statement.Bind(29, item->m_lWidth);
    statement.Bind(30, item->m_lHeight);
    statement.Bind(31, item->m_lColorDepth);
    statement.Bind(32, item->m_lRanking);
    statement.Bind(33, std::string_view(item->m_strDirectors));
    statement.Bind(34, std::string_view(item->m_strProducers));
    statement.Bind(35, int32_t(item->m_bVisible ? 1 : 0));
    statement.Bind(36, std::string_view(item->m_strAudioCodec));
    statement.Bind(37, std::string_view(item->m_strVideoCodec));
    statement.Bind(39, empty);
    statement.Bind(40, item->m_dFullDate);
    statement.Bind(41, std::string_view(item->m_strProtocolInfo));
    statement.Bind(42, std::string_view(item->m_strServerName));
    // Links the item to its additional-information row; DeleteMediaItemRows follows this number to
    // remove both together.
    statement.Bind(43, infoID);
    if (const HRESULT hr = RunOnce(statement, "AddObject"); FAILED(hr))
        return hr;
    // Taken before the follow-ups run, as a row inserted by them would change what SQLite reports.
    const auto number = static_cast<int32_t>(sqlite3_last_insert_rowid(m_pDb));
    if (FAILED(savepoint.Commit()))
        return Fail("AddObject", m_nLastResult);
    m_nLastResult = SQLITE_OK;

    // The entry now mirrors its row, so a follow-up that writes it again (the thumbnail code
    // updates the row) keeps the title and extension that were stored.
    item->m_lAdditionalInfoID = infoID;
    item->m_strTitle = title;
    item->m_strExtension = extension;
    CObjectID id(number, item->m_lKind, "-1", "");
    item->m_strObjectID = id.m_strID;
    // Runs after the commit, so a lookup that finds nothing or fails cannot undo the stored item.
    // It also needs the object ID and m_lAdditionalInfoID set just above.
    RunFollowUps(*item, lookup);
    return S_OK;
}

// Tries the picture carried by the item, then local artwork, then the web, where the last step
// also needs lookup and the setting. Once a step has set m_lThumbnailID to 1 or more, the later
// ones are skipped. Lyrics do not depend on the lookup argument. No result is passed back, so
// AddObject succeeds either way.
void CMediaLibrary::RunFollowUps(CMediaItem& item, bool lookup)
{
    ILibraryLookups& lookups = m_pLookups ? *m_pLookups : NoLookups();
    if (!item.m_PictureData.empty())
        lookups.InsertThumbnail(*this, item, item.m_PictureData);
    if (item.m_lThumbnailID < 1)
        lookups.FindLocalArtwork(*this, item);
    if (item.m_lThumbnailID < 1 && lookup && lookups.IsArtworkLookupEnabled())
        lookups.FetchWebArtwork(*this, item);
    if (!item.m_strArtist.empty() && !item.m_strTitle.empty() && lookups.IsLyricsLookupEnabled()) {
        const std::string lyrics = lookups.LookupLyrics(item.m_strArtist, item.m_strTitle);
        if (!lyrics.empty())
            SetLyrics(item, lyrics);
    }
}

// Finds the row through m_lAdditionalInfoID, so the item must have been inserted or read from the
// database first. When called from RunFollowUps during AddObject the lock is already held, so
// DbLock has to allow the same thread to take it again.
HRESULT CMediaLibrary::SetLyrics(const CMediaItem& item, const std::string& lyrics)
{
    DbLock lock;
    SqlStatement statement(m_pDb, "UPDATE ORVFileAdditionalInformation SET Lyrics=?1 WHERE ID=?2");
    statement.Bind(1, std::string_view(lyrics));
    statement.Bind(2, item.m_lAdditionalInfoID);
    return RunOnce(statement, "SetLyrics");
}

// ---- Updating ----

HRESULT CMediaLibrary::UpdateObject(CLibraryObject* entry)
{
    DbLock lock;
    int32_t number = -1;
    int32_t kind = 0;
    if (const HRESULT hr = ResolveEntry(entry, number, kind); FAILED(hr))
        return hr;
    // Container kinds outside IsWritableContainer, such as a subfolder met on disk, fall through
    // to S_OK without a write.
    if (IsWritableContainer(kind))
        return UpdateContainer(*entry, number);
    if (LibraryKind::IsFileKind(kind))
        return UpdateMediaItem(*entry, number);
    return S_OK;
}

HRESULT CMediaLibrary::UpdateContainer(const CLibraryObject& entry, int32_t number)
{
    const auto* container = dynamic_cast<const CLibraryContainer*>(&entry);
    if (!container)
        return E_INVALIDARG;
    const int32_t kind = entry.m_lKind != 0 ? entry.m_lKind : LibraryKind::TreeNode;

    // A parent of -1 marks these nodes, and the entry's other fields are ignored for them, so a
    // partly filled entry cannot change their kind or place.
    if (container->m_lParent == -1) {
        // The fixed nodes only change their name.
        SqlStatement statement(m_pDb, "UPDATE ORVPlaylist SET Name=?1 WHERE ID=?2");
        statement.Bind(1, std::string_view(entry.m_strTitle));
        statement.Bind(2, number);
        return RunOnce(statement, "UpdateObject");
    }

    // Columns of other kinds are cleared (NULL stays unbound); LimitType only belongs to
    // smart playlists and is left alone for the others.
    std::string sql = "UPDATE ORVPlaylist SET Name=?1, Type=?2, Description=?3, ParentID=?4, Author=?5, "
                      "File=?6, TraverseFolder=?7, FolderPath=?8, Filter=?9, DynamicTreeToken=?10, "
                      "RunTime=?11, StreamNum=?12, OrderByColumn=?13, OrderByDirection=?14, LimitBy=?15, "
                      "CombineAnd=?16";
    // ?17 exists in the text only for this kind, and the bind for it further down is guarded by
    // the same kind. The parameters carry explicit numbers, so leaving ?17 out does not shift ?18.
    if (kind == LibraryKind::SmartPlaylist)
        sql += ", LimitType=?17";
    sql += " WHERE ID=?18";
    SqlStatement statement(m_pDb, sql);
    statement.Bind(1, std::string_view(entry.m_strTitle));
    statement.Bind(2, kind);
    statement.Bind(3, std::string_view(entry.m_strDescription));
    statement.Bind(4, container->m_lParent);
    statement.Bind(5, container->m_lAuthor);
    if (kind == LibraryKind::PlaylistFile)
        statement.Bind(6, std::string_view(entry.m_strPath));
    // If class and kind do not agree, these parameters stay unbound and the columns become NULL,
    // as they do for other kinds.
    if (const auto* folder = dynamic_cast<const CWatchFolderContainer*>(&entry);
        folder && kind == LibraryKind::WatchFolder) {
        statement.Bind(7, folder->m_lTraverse);
        statement.Bind(8, std::string_view(entry.m_strPath));
        statement.Bind(9, std::string_view(folder->m_strFilter));
    }
    if (const auto* smart = dynamic_cast<const CSmartPlaylistContainer*>(&entry);
        smart && kind == LibraryKind::SmartPlaylist) {
        statement.Bind(10, std::string_view(smart->m_strTreeToken));
        statement.Bind(13, smart->m_lOrderColumn);
        statement.Bind(14, int32_t(smart->m_bAscending ? 1 : 0));
        statement.Bind(15, smart->m_lLimit);
        statement.Bind(16, int32_t(smart->m_bCombineAnd ? 1 : 0));
        statement.Bind(17, smart->m_lLimitType);
    }
    if (const auto* dvd = dynamic_cast<const CDVDContainer*>(&entry); dvd && kind == LibraryKind::DVD) {
        statement.Bind(11, dvd->m_lRunTime);
        statement.Bind(12, dvd->m_lStreamNum);
    }
    statement.Bind(18, number);
    return RunOnce(statement, "UpdateObject");
}

// Overwrites every column named in the SQL, whether or not the caller changed it, so the entry
// should be complete before it comes here. Columns not named, such as DateLastPlayed and
// AdditionalInformationID, keep their values.
HRESULT CMediaLibrary::UpdateMediaItem(const CLibraryObject& entry, int32_t number)
{
    const auto* item = dynamic_cast<const CMediaItem*>(&entry);
    if (!item)
        return E_INVALIDARG;
    // Parameters are matched by number, not by position: ?4 and ?5 do not occur, and the row
    // number is ?39, in the middle of the range. A new column should take a number above 42.
    SqlStatement statement(
        m_pDb,
        "UPDATE ORVFile SET TypeUID=?1, Title=?2, File=?3, Size=?6, Resolved=?7, Description=?8, "
        "Composer=?9, Keyword=?10, Comment=?11, Ranking=?12, Artist=?13, Album=?14, Genre=?15, Year=?16, "
        "Month=?17, Day=?18, Duration=?19, Track=?20, BPM=?21, BitRate=?22, Category=?23, "
        "Compilation=?24, DiscNumber=?25, Grouping=?26, Kind=?27, SampleRate=?28, AudioCodec=?29, "
        "VideoCodec=?30, Width=?31, Height=?32, ColorDepth=?33, Directors=?34, Producers=?35, "
        "VisibleInList=?36, PlayCount=?37, ThumbnailID=?38, FullDate=?40, ProtocolInfo=?41, "
        "ServerName=?42 WHERE ID=?39");
    const int32_t zero = 0;
    const std::string_view empty;
    statement.Bind(1, item->m_lKind);
    statement.Bind(2, std::string_view(item->m_strTitle));
    statement.Bind(3, std::string_view(item->m_strPath));
    statement.Bind(6, item->m_llSize);
    statement.Bind(7, int32_t(item->m_bResolved ? 1 : 0));
    statement.Bind(8, std::string_view(item->m_strDescription));
    statement.Bind(9, std::string_view(item->m_strComposer));
    statement.Bind(10, std::string_view(item->m_strKeyword));
    statement.Bind(11, std::string_view(item->m_strComment));
    statement.Bind(12, item->m_lRanking);
    statement.Bind(13, std::string_view(item->m_strArtist));
    statement.Bind(14, std::string_view(item->m_strAlbum));
    statement.Bind(15, std::string_view(item->m_strGenre));
    statement.Bind(16, item->m_lYear);
    // Month and Day are set to 0 on each update, whatever the row held before.
    statement.Bind(17, zero);
    statement.Bind(18, zero);
    statement.Bind(19, item->m_llDuration);
    statement.Bind(20, item->m_lTrack);
    statement.Bind(21, item->m_lBPM);
    statement.Bind(22, item->m_lBitRate);
    statement.Bind(23, empty);
    statement.Bind(24, empty);
    statement.Bind(25, empty);
    statement.Bind(26, empty);
    statement.Bind(27, empty);
    statement.Bind(28, item->m_lSampleRate);
    statement.Bind(29, std::string_view(item->m_strAudioCodec));
    statement.Bind(30, std::string_view(item->m_strVideoCodec));
    statement.Bind(31, item->m_lWidth);
    statement.Bind(32, item->m_lHeight);
    statement.Bind(33, item->m_lColorDepth);
    statement.Bind(34, std::string_view(item->m_strDirectors));
    statement.Bind(35, std::string_view(item->m_strProducers));
    statement.Bind(36, int32_t(item->m_bVisible ? 1 : 0));
    statement.Bind(37, item->m_lPlayCount);
    // An item without a thumbnail writes -1 here. ItemFromRow reads both that and NULL back as -1,
    // so the two forms mean the same.
    statement.Bind(38, item->m_lThumbnailID);
    statement.Bind(39, number);
    statement.Bind(40, item->m_dFullDate);
    statement.Bind(41, std::string_view(item->m_strProtocolInfo));
    statement.Bind(42, std::string_view(item->m_strServerName));
    return RunOnce(statement, "UpdateObject");
}

// ---- Deleting ----

HRESULT CMediaLibrary::RunEachWithNumber(std::initializer_list<const char*> statements, int32_t number,
                                         const char* operation)
{
    // Runs the statements in the order given and stops at the first failure, leaving the earlier
    // ones done. It opens no savepoint of its own; its callers work inside one that undoes the
    // partial work. Every statement takes the number as ?1.
    for (const char* sql : statements) {
        SqlStatement statement(m_pDb, sql);
        statement.Bind(1, number);
        if (const HRESULT hr = RunOnce(statement, operation); FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Removes the entry itself. Containers below a deleted container keep their rows;
// DeletePlaylistTree is the method that takes the whole tree.
HRESULT CMediaLibrary::DeleteObject(CLibraryObject* entry)
{
    DbLock lock;
    int32_t number = -1;
    int32_t kind = 0;
    if (const HRESULT hr = ResolveEntry(entry, number, kind); FAILED(hr))
        return hr;
    if (!IsWritableContainer(kind) && !LibraryKind::IsFileKind(kind))
        return S_OK;

    Savepoint savepoint(*this, "DeleteObject");
    if (!savepoint.Active())
        return Fail("DeleteObject", m_nLastResult);
    // Returning on failure without Commit is what triggers the rollback in the destructor, so rows
    // removed by earlier statements come back.
    const HRESULT hr = IsWritableContainer(kind) ? DeleteContainerRows(number) : DeleteMediaItemRows(number);
    if (FAILED(hr))
        return hr;
    return SUCCEEDED(savepoint.Commit()) ? S_OK : Fail("DeleteObject", m_nLastResult);
}

// The order matters: the first two statements find their rows through the ORVFile row, so that one
// must go last. If two files name thumbnail 7, the count is 2 and the picture stays; once one file
// is gone, deleting the other finds a count of 1 and removes it.
HRESULT CMediaLibrary::DeleteMediaItemRows(int32_t number)
{
    // The thumbnail and additional-information rows belong to this item alone unless another
    // row names them too (rows written by other programs might).
    return RunEachWithNumber(
        {"DELETE FROM ORVThumbnailData WHERE ID IN (SELECT ThumbnailID FROM ORVFile WHERE ID=?1) "
         "AND (SELECT count(*) FROM ORVFile WHERE ThumbnailID=ORVThumbnailData.ID) = 1",
         "DELETE FROM ORVFileAdditionalInformation WHERE ID IN "
         "(SELECT AdditionalInformationID FROM ORVFile WHERE ID=?1) "
         "AND (SELECT count(*) FROM ORVFile WHERE AdditionalInformationID=ORVFileAdditionalInformation.ID) = 1",
         "DELETE FROM ORVPlaylist_To_File WHERE FileID=?1",
         "DELETE FROM ORVFile WHERE ID=?1"},
        number, "DeleteObject");
}

// Handles a single container and does not look at its children, so DeleteContainerTree calls it
// once per collected number. Files linked to the container keep their ORVFile rows.
HRESULT CMediaLibrary::DeleteContainerRows(int32_t number)
{
    // A container owns its links and its address rules; its smart-playlist rules go with
    // the row through the trigger.
    return RunEachWithNumber({"DELETE FROM ORVPlaylist WHERE ID=?1",
                              "DELETE FROM ORVPlaylist_To_File WHERE PlaylistID=?1",
                              "DELETE FROM ORVPermissions WHERE FolderID=?1"},
                             number, "DeleteObject");
}

// Appends the numbers of all containers below the given one, without the start itself. With
// deletableOnly a child of another type is left out, and whatever lies below it is not reached
// either. On failure the list may be partly filled.
HRESULT CMediaLibrary::CollectDescendants(int32_t number, std::vector<int32_t>& descendants,
                                          bool deletableOnly)
{
    // A walk with a visited set: rows written by other programs may form a cycle through
    // ParentID, which must not recurse without end.
    const char* sql = deletableOnly
                          ? "SELECT ID FROM ORVPlaylist WHERE ParentID=?1 AND Type IN (64,128,256,512,4096) "
                            "ORDER BY ROWID"
                          : "SELECT ID FROM ORVPlaylist WHERE ParentID=?1 ORDER BY ROWID";
    // The start is marked as seen from the beginning, so a cycle that leads back to it does not
    // put it on the list.
    std::set<int32_t> seen{number};
    std::vector<int32_t> pending{number};
    while (!pending.empty()) {
        // Takes the newest number first. If 5 has the children 6 and 7, and 6 has the child 8, the
        // list becomes 6, 7, 8: a parent stands before its own children, but levels can mix.
        const int32_t parent = pending.back();
        pending.pop_back();
        SqlStatement statement(m_pDb, sql);
        if (!statement.ok())
            return Fail("DeleteChildren", statement.rc());
        statement.Bind(1, parent);
        while (statement.Step() == SQLITE_ROW) {
            const int32_t child = statement.Int(0);
            // insert reports false for a number met before; such a row is neither listed twice nor
            // walked again, which is what ends the loop on a cycle.
            if (seen.insert(child).second) {
                descendants.push_back(child);
                pending.push_back(child);
            }
        }
        const int rc = statement.Finalize();
        if (rc != SQLITE_OK)
            return Fail("DeleteChildren", rc);
    }
    return S_OK;
}

// Shared by DeleteChildrenImpl and DeletePlaylistTree, which differ only in the flags. The
// operation name also serves as the savepoint name, so it must be a plain identifier.
HRESULT CMediaLibrary::DeleteContainerTree(int32_t number, bool deletableOnly, bool includeSelf,
                                           bool burnLinks, const char* operation)
{
    Savepoint savepoint(*this, operation);
    if (!savepoint.Active())
        return Fail(operation, m_nLastResult);
    std::vector<int32_t> doomed;
    // The whole tree is read before any row is deleted, because the ParentID links needed to find
    // deeper levels disappear with the rows.
    HRESULT hr = CollectDescendants(number, doomed, deletableOnly);
    if (includeSelf)
        doomed.push_back(number);
    // The test of hr covers a failed collection as well: in that case nothing is deleted from the
    // partial list.
    for (size_t i = 0; SUCCEEDED(hr) && i < doomed.size(); ++i)
        hr = DeleteContainerRows(doomed[i]);
    // Meant for a container that keeps its row: of its links, just those with IsBurnFile=1 are
    // removed.
    if (SUCCEEDED(hr) && burnLinks)
        hr = RunEachWithNumber({"DELETE FROM ORVPlaylist_To_File WHERE PlaylistID=?1 AND IsBurnFile=1"}, number,
                               operation);
    if (FAILED(hr))
        return hr;
    return SUCCEEDED(savepoint.Commit()) ? S_OK : Fail(operation, m_nLastResult);
}

HRESULT CMediaLibrary::DeleteChildren(CLibraryObject* container)
{
    DbLock lock;
    return DeleteChildrenImpl(container);
}

// The entry is used for its number alone; the resolved kind plays no part, and neither the entry
// nor its own row is changed.
HRESULT CMediaLibrary::DeleteChildrenImpl(CLibraryObject* container)
{
    int32_t number = -1;
    int32_t kind = 0;
    if (const HRESULT hr = ResolveEntry(container, number, kind); FAILED(hr))
        return hr;
    // Only the containers below; the container keeps its row and its links.
    return DeleteContainerTree(number, true, false, false, "DeleteChildren");
}

HRESULT CMediaLibrary::DeletePlaylistTree(int32_t number)
{
    // Fixed node 2 stays and loses only its burn-file links; any other container goes with
    // everything it owns.
    const bool keep = number == kFixedNode2;
    // For number 2 the flags become includeSelf false and burnLinks true. For number 9 they are
    // the reverse: its row goes, and DeleteContainerRows removes its links, burn files among them.
    // Children of every type are collected in both cases.
    return DeleteContainerTree(number, false, !keep, keep, "DeletePlaylistTree");
}

// Takes DbLock around the Impl method; code that already holds the lock can call EscapeSQLTextImpl
// directly.
std::string CMediaLibrary::EscapeSQLText(const std::string& text)
{
    DbLock lock;
    return EscapeSQLTextImpl(text);
}
