// CMediaLibrary: turning entries into rows and removing rows.
#include <set>
#include <vector>

#include "foundation/log/LogClient.h"
#include "library/MediaLibrary.h"
#include "library/SqlStatement.h"

using library::DbLock;
using library::SqlStatement;

namespace {

constexpr int32_t kFixedNode2 = 2;

// The number an entry's object ID gives its row: -1 (SQLite numbers a new row) for an empty
// ID or one without a number. False when the ID is refused.
bool RowNumberOf(const CLibraryObject& entry, int32_t& number, int32_t& parsedKind)
{
    number = -1;
    parsedKind = 0;
    if (entry.m_strObjectID.empty())
        return true;
    CObjectID id;
    id.m_strID = entry.m_strObjectID;
    if (!id.Parse(false))
        return false;
    number = id.m_lID;
    parsedKind = id.m_lKind;
    return true;
}

// Scoped savepoint: released on Commit, rolled back otherwise. Savepoints nest, so a delete
// that runs inside another operation's transaction stays one unit with it.
class Savepoint {
public:
    Savepoint(CMediaLibrary& library, const char* name) : m_library(library), m_name(name)
    {
        m_active = m_library.Exec(("SAVEPOINT " + m_name).c_str());
    }
    ~Savepoint()
    {
        if (m_active) {
            const int rc = m_library.GetLastResult();
            m_library.Exec(("ROLLBACK TO " + m_name).c_str());
            m_library.Exec(("RELEASE " + m_name).c_str());
            m_library.RestoreLastResult(rc);
        }
    }
    bool Active() const { return m_active; }
    bool Commit()
    {
        if (!m_active)
            return false;
        m_active = false;
        return m_library.Exec(("RELEASE " + m_name).c_str());
    }

private:
    CMediaLibrary& m_library;
    std::string m_name;
    bool m_active = false;
};

} // namespace

void CMediaLibrary::RestoreLastResult(int rc) { m_nLastResult = rc; }

HRESULT CMediaLibrary::AddObjectImpl(CLibraryObject* entry, bool lookup, bool extensionFlag)
{
    if (!entry)
        return E_POINTER;
    int32_t number = -1;
    int32_t parsedKind = 0;
    if (!RowNumberOf(*entry, number, parsedKind))
        return E_INVALIDARG;
    // The entry says what it is; the ID's prefix only stands in when the entry has no kind.
    const int32_t kind = entry->m_lKind != 0 ? entry->m_lKind : parsedKind;
    entry->m_lKind = kind;

    if (LibraryKind::IsContainerKind(kind))
        return InsertContainer(*entry, number);
    if (LibraryKind::IsFileKind(kind))
        return InsertMediaItem(*entry, lookup, extensionFlag);
    return S_OK;
}

HRESULT CMediaLibrary::InsertContainer(CLibraryObject& entry, int32_t number)
{
    auto* container = dynamic_cast<CLibraryContainer*>(&entry);
    if (!container)
        return E_INVALIDARG;
    const int32_t kind = entry.m_lKind;

    SqlStatement statement(m_pDb, "INSERT INTO ORVPlaylist VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,"
                                  "?11,?12,?13,?14,?15,?16,?17,?18,?19)");
    if (!statement.ok())
        return Fail("AddObject", statement.rc());
    if (number != -1)
        statement.Bind(1, number);
    statement.Bind(2, std::string_view(entry.m_strTitle));
    statement.Bind(3, kind);
    statement.Bind(4, std::string_view(entry.m_strDescription));
    statement.Bind(5, container->m_lParent);
    statement.Bind(6, container->m_lAuthor);
    statement.Bind(7, int32_t(0));
    if (kind == LibraryKind::PlaylistFile ||
        (kind == LibraryKind::TreeNode && container->m_lAuthor == 2 && !entry.m_strPath.empty()))
        statement.Bind(8, std::string_view(entry.m_strPath));
    if (kind == LibraryKind::WatchFolder) {
        if (auto* folder = dynamic_cast<CWatchFolderContainer*>(&entry)) {
            statement.Bind(9, folder->m_lTraverse);
            statement.Bind(10, std::string_view(entry.m_strPath));
            statement.Bind(11, std::string_view(folder->m_strFilter));
        }
    }
    if (kind == LibraryKind::SmartPlaylist) {
        if (auto* smart = dynamic_cast<CSmartPlaylistContainer*>(&entry)) {
            statement.Bind(12, std::string_view(smart->m_strTreeToken));
            statement.Bind(15, smart->m_lOrderColumn);
            statement.Bind(16, int32_t(smart->m_bAscending ? 1 : 0));
            statement.Bind(17, smart->m_lLimit);
            statement.Bind(18, int32_t(smart->m_bCombineAnd ? 1 : 0));
            statement.Bind(19, smart->m_lLimitType);
        }
    }
    if (kind == LibraryKind::DVD) {
        if (auto* dvd = dynamic_cast<CDVDContainer*>(&entry)) {
            statement.Bind(13, dvd->m_lRunTime);
            statement.Bind(14, dvd->m_lStreamNum);
        }
    }
    statement.Step();
    const int rc = statement.Finalize();
    if (rc != SQLITE_OK)
        return Fail("AddObject", rc);
    m_nLastResult = rc;
    return S_OK;
}

HRESULT CMediaLibrary::InsertMediaItem(CLibraryObject&, bool, bool)
{
    return platform::com::E_NOTIMPL;
}

HRESULT CMediaLibrary::DeleteContainerRows(int32_t number)
{
    // A container owns its links and its address rules; its smart-playlist rules go with
    // the row through the trigger.
    const char* statements[] = {
        "DELETE FROM ORVPlaylist WHERE ID=?1",
        "DELETE FROM ORVPlaylist_To_File WHERE PlaylistID=?1",
        "DELETE FROM ORVPermissions WHERE FolderID=?1",
    };
    for (const char* sql : statements) {
        SqlStatement statement(m_pDb, sql);
        if (!statement.ok())
            return Fail("DeleteContainer", statement.rc());
        statement.Bind(1, number);
        statement.Step();
        const int rc = statement.Finalize();
        if (rc != SQLITE_OK)
            return Fail("DeleteContainer", rc);
    }
    m_nLastResult = SQLITE_OK;
    return S_OK;
}

HRESULT CMediaLibrary::CollectDescendants(int32_t number, std::vector<int32_t>& descendants)
{
    // Breadth first with a visited set: rows written by other programs may form a cycle
    // through ParentID, which must not recurse without end.
    std::set<int32_t> seen{number};
    std::vector<int32_t> pending{number};
    while (!pending.empty()) {
        const int32_t parent = pending.back();
        pending.pop_back();
        SqlStatement statement(m_pDb, "SELECT ID FROM ORVPlaylist WHERE ParentID=?1 ORDER BY ROWID");
        if (!statement.ok())
            return Fail("DeletePlaylistTree", statement.rc());
        statement.Bind(1, parent);
        while (statement.Step() == SQLITE_ROW) {
            const int32_t child = statement.Int(0);
            if (seen.insert(child).second) {
                descendants.push_back(child);
                pending.push_back(child);
            }
        }
        const int rc = statement.Finalize();
        if (rc != SQLITE_OK)
            return Fail("DeletePlaylistTree", rc);
    }
    return S_OK;
}

HRESULT CMediaLibrary::DeletePlaylistTree(int32_t number)
{
    Savepoint savepoint(*this, "DeletePlaylistTree");
    if (!savepoint.Active())
        return E_UNEXPECTED;
    std::vector<int32_t> descendants;
    HRESULT hr = CollectDescendants(number, descendants);
    for (size_t i = 0; SUCCEEDED(hr) && i < descendants.size(); ++i)
        hr = DeleteContainerRows(descendants[i]);
    if (SUCCEEDED(hr) && number != kFixedNode2)
        hr = DeleteContainerRows(number);
    if (SUCCEEDED(hr)) {
        SqlStatement statement(m_pDb, "DELETE FROM ORVPlaylist_To_File WHERE PlaylistID=?1 AND IsBurnFile=1");
        if (!statement.ok())
            return Fail("DeletePlaylistTree", statement.rc());
        statement.Bind(1, number);
        statement.Step();
        const int rc = statement.Finalize();
        if (rc != SQLITE_OK)
            hr = Fail("DeletePlaylistTree", rc);
    }
    if (FAILED(hr))
        return hr;
    return savepoint.Commit() ? S_OK : E_UNEXPECTED;
}
