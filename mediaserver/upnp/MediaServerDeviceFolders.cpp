// CMediaServerDevice: folder watching and what a change in a watched folder does to the
// library's stored folders (watch folders, kind 512, and the subfolders stored below them,
// kind 1024, linked by ParentID and found by their FolderPath).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "foundation/log/LogClient.h"
#include "library/DatabaseLock.h"
#include "library/MediaLibrary.h"
#include "library/SqlStatement.h"
#include "mediaserver/upnp/FolderNotifyRecord.h"
#include "mediaserver/upnp/MediaServerDevice.h"

using library::DbLock;
using library::SqlStatement;
using platform::com::E_FAIL;
using platform::com::E_POINTER;
using platform::com::E_UNEXPECTED;
using platform::com::FAILED;
using platform::com::HRESULT_FROM_WIN32;
using platform::com::S_OK;

namespace {

// A stored folder row.
struct FolderRow {
    int32_t id = -1;
    int32_t type = 0;
    int32_t parent = 0;
    std::string path;
};

// A notification of a change, sent once the change is committed.
struct PendingNotice {
    int32_t event;
    int32_t value;
    std::string path;
    int32_t flag;
};

constexpr const char* kStoredFolderKinds = "512,1024";
constexpr const char* kSubfolderKind = "1024";

std::string ParentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsBelow(const std::string& path, const std::string& folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (folder == "/" || path[folder.size()] == '/');
}

// Library rows are read and written under the library's lock (the caller holds it), with
// every value bound: paths are outside text. FolderPath is compared with "=", which keeps
// two folders whose names differ only in case apart (LIKE would fold ASCII case).
class StoredFolders {
public:
    explicit StoredFolders(CMediaLibrary& library) : m_library(library) {}

    // Rows of the given kinds whose FolderPath is exactly `path`, by ID.
    std::vector<FolderRow> WithPath(const std::string& path, const char* kinds)
    {
        SqlStatement statement(m_library.Handle(), std::string("SELECT ID, Type, ParentID, FolderPath FROM ORVPlaylist "
                                                               "WHERE Type IN (") +
                                                       kinds + ") AND FolderPath=?1 ORDER BY ID");
        statement.Bind(1, std::string_view(path));
        return Rows(statement, "WithPath");
    }

    // The subfolder rows below `id` at any depth, deepest first (so that removing them in
    // this order never leaves a row without its parent). Cycles written by other programs
    // are cut.
    std::vector<FolderRow> Below(int32_t id)
    {
        std::vector<FolderRow> found;
        std::set<int32_t> seen{id};
        std::vector<int32_t> pending{id};
        while (!pending.empty() && m_ok) {
            const int32_t parent = pending.back();
            pending.pop_back();
            for (FolderRow& row : Children(parent))
                if (seen.insert(row.id).second) {
                    pending.push_back(row.id);
                    found.push_back(std::move(row));
                }
        }
        // Found breadth by breadth from the top: the reverse puts children before parents.
        return {found.rbegin(), found.rend()};
    }

    // Stores a new subfolder row below `parent`; its ID, or -1.
    int32_t AddSubfolder(int32_t parent, const std::string& path)
    {
        CWatchFolderContainer entry("", nullptr, NameOf(path), path, "no description", parent, 5, 1, "",
                                    LibraryKind::SubFolder);
        if (FAILED(m_library.AddObjectImpl(&entry, true, false)))
            return Failed("AddSubfolder");
        const int32_t id = m_library.GetLastInsertID();
        // The library's insert leaves the folder columns of a subfolder empty.
        SqlStatement statement(m_library.Handle(), "UPDATE ORVPlaylist SET FolderPath=?1, TraverseFolder=1 WHERE ID=?2");
        statement.Bind(1, std::string_view(path));
        statement.Bind(2, id);
        return Run(statement, "AddSubfolder") ? id : -1;
    }

    bool Move(const FolderRow& row, const std::string& path, int32_t parent)
    {
        SqlStatement statement(m_library.Handle(),
                               "UPDATE ORVPlaylist SET FolderPath=?1, Name=?2, ParentID=?3 WHERE ID=?4");
        statement.Bind(1, std::string_view(path));
        statement.Bind(2, std::string_view(NameOf(path)));
        statement.Bind(3, parent);
        statement.Bind(4, row.id);
        return Run(statement, "Move");
    }

    bool SetPath(int32_t id, const std::string& path)
    {
        SqlStatement statement(m_library.Handle(), "UPDATE ORVPlaylist SET FolderPath=?1 WHERE ID=?2");
        statement.Bind(1, std::string_view(path));
        statement.Bind(2, id);
        return Run(statement, "SetPath");
    }

    // Every stored subfolder's path with its row ID, in one read.
    std::map<std::string, int32_t> SubfolderIDs()
    {
        std::map<std::string, int32_t> ids;
        SqlStatement statement(m_library.Handle(), "SELECT ID, FolderPath FROM ORVPlaylist WHERE Type=1024 ORDER BY ID");
        if (!statement.ok()) {
            Failed("SubfolderIDs");
            return ids;
        }
        int rc = SQLITE_OK;
        while ((rc = statement.Step()) == SQLITE_ROW)
            ids.emplace(statement.Text(1), statement.Int(0));
        if (rc != SQLITE_DONE)
            Failed("SubfolderIDs");
        return ids;
    }

    // The subfolder rows right below `id`.
    std::vector<FolderRow> Children(int32_t id)
    {
        SqlStatement statement(m_library.Handle(), "SELECT ID, Type, ParentID, FolderPath FROM ORVPlaylist "
                                                   "WHERE Type=1024 AND ParentID=?1 ORDER BY ID");
        statement.Bind(1, id);
        return Rows(statement, "Children");
    }

    // The row with everything stored below it.
    void Remove(int32_t id)
    {
        if (FAILED(m_library.DeletePlaylistTree(id)))
            Failed("Remove");
    }

    bool Begin() { return m_library.Exec("SAVEPOINT FolderChange"); }
    bool Commit() { return m_ok && m_library.Exec("RELEASE FolderChange"); }
    void Rollback()
    {
        m_library.Exec("ROLLBACK TO FolderChange");
        m_library.Exec("RELEASE FolderChange");
    }
    bool Ok() const { return m_ok; }

private:
    std::vector<FolderRow> Rows(SqlStatement& statement, const char* operation)
    {
        std::vector<FolderRow> rows;
        if (!statement.ok()) {
            Failed(operation);
            return rows;
        }
        int rc = SQLITE_OK;
        while ((rc = statement.Step()) == SQLITE_ROW)
            rows.push_back({statement.Int(0), statement.Int(1), statement.Int(2), statement.Text(3)});
        if (rc != SQLITE_DONE)
            Failed(operation);
        return rows;
    }
    bool Run(SqlStatement& statement, const char* operation)
    {
        if (statement.ok() && statement.Step() == SQLITE_DONE)
            return true;
        Failed(operation);
        return false;
    }
    int32_t Failed(const char* operation)
    {
        SERVICE_LOG("%s: failed(%s)", operation, sqlite3_errmsg(m_library.Handle()));
        m_ok = false;
        return -1;
    }

    CMediaLibrary& m_library;
    bool m_ok = true;
};

bool IsFolder(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

HRESULT CMediaServerDevice::StartFolderWatching()
{
    if (const HRESULT hr = m_FolderWatcher.Start(&FolderChangeCallback, this); FAILED(hr))
        return hr;
    LibraryObjectMap folders;
    const HRESULT hr = m_pMediaLibrary->QueryObjects(LibraryKind::WatchFolder, "ORVPlaylist.Type=512", folders, 0,
                                                     false, "-1");
    if (FAILED(hr))
        return hr;
    for (const auto& [position, entry] : folders)
        if (entry && !entry->m_strPath.empty())
            m_FolderWatcher.AddWatch(entry->m_strPath.c_str(), true, kWatchFolderFilter | FOLDER_NOTIFY_RECONCILE);
    return S_OK;
}

void FolderChangeCallback(std::unique_ptr<FolderChange> change, void* context)
{
    auto* device = static_cast<CMediaServerDevice*>(context);
    if (!change || !device || change->path.empty())
        return;
    // Files in watched folders are listed from disk, not stored: a change among them changes
    // what clients browse without any write to the library.
    if (change->action != FOLDER_ACTION_RECONCILE)
        device->OnContentChanged();
    switch (change->action) {
    case FILE_ACTION_ADDED:
        device->OnFileAdded(change->path);
        break;
    case FILE_ACTION_REMOVED:
        device->OnFileRemoved(change->path);
        break;
    case FILE_ACTION_MODIFIED:
        device->OnFileModified(change->path.c_str());
        break;
    case FILE_ACTION_RENAMED_OLD_NAME:
        if (!change->secondPath.empty())
            device->OnFileRenamed(change->path, change->secondPath);
        break;
    case FOLDER_ACTION_RECONCILE:
        device->ReconcileWatchFolder(change->path);
        break;
    default:
        break;
    }
}

namespace {

// Stores a row for the folder at `path` below its stored parent, inside the caller's
// transaction; the notification to send goes to `notices`. False only when the library failed.
bool StoreFolder(StoredFolders& stored, const std::string& path, std::vector<PendingNotice>& notices)
{
    if (!stored.WithPath(path, kStoredFolderKinds).empty() || !stored.Ok())
        return stored.Ok();   // stored already (a change reported twice, or a folder moved back)
    const std::vector<FolderRow> parents = stored.WithPath(ParentOf(path), kStoredFolderKinds);
    if (parents.empty())
        return stored.Ok();   // its folder is not stored: nothing to hang it on
    const int32_t folderID = parents.front().id;
    const int32_t rowID = stored.AddSubfolder(folderID, path);
    if (rowID < 0)
        return false;
    notices.push_back({kFolderNotifyAdded, folderID, path, rowID});
    return true;
}

// Removes the stored rows of the folder at `path`, with what is stored below them, inside the
// caller's transaction; the notifications to send go to `notices`.
bool ForgetFolder(StoredFolders& stored, const std::string& path, std::vector<PendingNotice>& notices)
{
    for (const FolderRow& row : stored.WithPath(path, kStoredFolderKinds)) {
        // What was stored below the folder went with it; each is reported, deepest first.
        for (const FolderRow& below : stored.Below(row.id))
            notices.push_back({kFolderNotifyRemoved, below.parent, below.path, -1});
        if (row.type == LibraryKind::SubFolder) {
            stored.Remove(row.id);
        } else {
            // A watch folder's own row is the library manager's to remove.
            for (const FolderRow& child : stored.Children(row.id))
                stored.Remove(child.id);
        }
        notices.push_back({kFolderNotifyRemoved, row.parent, row.path, -1});
    }
    return stored.Ok();
}

// One change of the stored folders: Begin reads what a transaction's changes rely on, Apply
// makes one change inside it (false when the library failed).
struct FolderChangeStep {
    bool (*apply)(StoredFolders&, const std::string&, std::vector<PendingNotice>&) = nullptr;
    bool Begin(StoredFolders&) { return true; }
    bool Apply(StoredFolders& stored, const std::string& path, std::vector<PendingNotice>& notices)
    {
        return apply(stored, path, notices);
    }
};

// Applies `step` to each path in one transaction under the library's lock. When it was
// committed, its notices are sent before the lock is released: whoever reads the stored
// folders (under that lock) and registers a callback window after has seen the change
// already and never gets its notice, and notices of changes made by different threads go out
// in the order of the commits. False (nothing kept, nothing sent) when it was not committed.
template <typename Step>
bool InOneTransaction(CMediaServerDevice& device, CMediaLibrary& library, Step& step, const std::string* first,
                      const std::string* last)
{
    DbLock lock;
    StoredFolders stored(library);
    if (!stored.Begin())
        return false;
    std::vector<PendingNotice> notices;
    const std::string* path = first;
    if (step.Begin(stored))
        while (path != last && step.Apply(stored, *path, notices))
            ++path;
    if (path != last || !stored.Commit()) {
        stored.Rollback();
        return false;
    }
    for (const PendingNotice& notice : notices)
        device.NotifyCallbackWindows(notice.event, notice.value, notice.path.c_str(), nullptr, notice.flag);
    return true;
}

// Applies `step` to the paths in batches of one transaction each, each batch's notices sent
// as its transaction is committed. A change per transaction costs a sync of the disk
// each: a large tree made while the service was stopped would take minutes to catch up. Batches
// keep that to a few syncs while no hold of the library's lock grows long. Ends between batches
// once `stopping` says so.
template <typename Step, typename Stopping>
void InBatches(CMediaServerDevice& device, CMediaLibrary& library, Step& step, const std::vector<std::string>& paths,
               Stopping stopping)
{
    constexpr size_t kBatch = 256;
    for (size_t begin = 0; begin < paths.size() && !stopping(); begin += kBatch) {
        const size_t end = std::min(paths.size(), begin + kBatch);
        if (!InOneTransaction(device, library, step, paths.data() + begin, paths.data() + end)) {
            // One change the library refuses must not cost the others of its batch.
            for (size_t i = begin; i < end; ++i)
                InOneTransaction(device, library, step, &paths[i], &paths[i] + 1);
        }
    }
}

// Stores the folders found on disk below a watch folder during a catch-up. What is stored is
// read once per transaction and then kept up to date here: a look-up by path per folder reads
// every stored subfolder, which made a catch-up of thousands of folders quadratic.
class CatchUpStore {
public:
    CatchUpStore(std::string root, int32_t rootID) : m_root(std::move(root)), m_rootID(rootID) {}

    // The watch folder may have been unshared meanwhile: then nothing more hangs below it.
    // Other changes may have been stored since the last transaction: they are read again.
    bool Begin(StoredFolders& stored)
    {
        const std::vector<FolderRow> roots = stored.WithPath(m_root, "512");
        if (!stored.Ok() || roots.empty() || roots.front().id != m_rootID)
            return false;
        m_ids = stored.SubfolderIDs();
        m_ids[m_root] = m_rootID;
        return stored.Ok();
    }
    bool Apply(StoredFolders& stored, const std::string& path, std::vector<PendingNotice>& notices)
    {
        if (m_ids.count(path))
            return true;   // stored meanwhile
        const auto parent = m_ids.find(ParentOf(path));
        if (parent == m_ids.end())
            return true;   // below a folder that could not be stored
        const int32_t rowID = stored.AddSubfolder(parent->second, path);
        if (rowID < 0)
            return false;
        m_ids[path] = rowID;
        notices.push_back({kFolderNotifyAdded, parent->second, path, rowID});
        return true;
    }

private:
    std::string m_root;
    int32_t m_rootID;
    std::map<std::string, int32_t> m_ids;   // stored folder paths and their row IDs
};

} // namespace

HRESULT CMediaServerDevice::OnFileAdded(const std::string& path)
{
    if (path.empty())
        return E_FAIL;
    // Files are listed from disk when their folder is browsed; only folders are stored.
    if (!IsFolder(path))
        return S_OK;
    FolderChangeStep step{StoreFolder};
    InBatches(*this, *m_pMediaLibrary, step, {path}, [] { return false; });
    return S_OK;
}

HRESULT CMediaServerDevice::OnFileRemoved(const std::string& path)
{
    if (path.empty())
        return E_FAIL;
    FolderChangeStep step{ForgetFolder};
    InBatches(*this, *m_pMediaLibrary, step, {path}, [] { return false; });
    return S_OK;
}

void CMediaServerDevice::ReconcileWatchFolder(const std::string& path)
{
    // What is stored, read at once under the lock.
    std::map<std::string, int32_t> stored;
    int32_t rootID = -1;
    {
        DbLock lock;
        StoredFolders folders(*m_pMediaLibrary);
        const std::vector<FolderRow> roots = folders.WithPath(path, "512");
        if (roots.empty())
            return;
        rootID = roots.front().id;
        for (const FolderRow& root : roots)
            for (const FolderRow& row : folders.Below(root.id))
                stored.emplace(row.path, row.id);
        if (!folders.Ok())
            return;
    }
    // The watcher waits for this when the service stops: a long catch-up ends early then, and
    // the next start catches up the rest.
    const auto stopping = [this] { return m_FolderWatcher.StopRequested(); };
    // What is on disk, without the lock: the walk may take long on a large tree. Links are not
    // followed, as the watcher does not follow them.
    constexpr size_t kMaxFolders = 200000;
    std::set<std::string> onDisk;
    std::deque<std::string> pending{path};
    while (!pending.empty() && onDisk.size() < kMaxFolders) {
        if (stopping())
            return;
        const std::string folder = std::move(pending.front());
        pending.pop_front();
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (!it->is_directory(error) || it->is_symlink(error))
                continue;
            std::string child = it->path().string();
            onDisk.insert(child);
            pending.push_back(std::move(child));
        }
    }
    if (onDisk.size() >= kMaxFolders)
        SERVICE_LOG("ReconcileWatchFolder: %s: more than %zu folders; the rest is caught up as it changes",
                    path.c_str(), kMaxFolders);
    // Vanished ones, top first: removing one removes what is below it (deepest first).
    std::vector<std::string> vanished;
    std::string removedTop;
    for (const auto& [folder, id] : stored) {
        if (onDisk.count(folder) || (!removedTop.empty() && IsBelow(folder, removedTop)))
            continue;
        if (IsFolder(folder))
            continue;   // beyond the walk's cap, or made again meanwhile
        removedTop = folder;
        vanished.push_back(folder);
    }
    FolderChangeStep forget{ForgetFolder};
    InBatches(*this, *m_pMediaLibrary, forget, vanished, stopping);
    // New ones, parents before children (a map and a set order "/a" before "/a/b").
    std::vector<std::string> added;
    for (const std::string& folder : onDisk)
        if (!stored.count(folder))
            added.push_back(folder);
    CatchUpStore store(path, rootID);
    InBatches(*this, *m_pMediaLibrary, store, added, stopping);
}

HRESULT CMediaServerDevice::OnFileModified(const char* path)
{
    if (!path)
        return E_POINTER;
    if (!*path)
        return E_FAIL;
    struct stat info {};
    if (::lstat(path, &info) != 0)
        return HRESULT_FROM_WIN32(Win32ErrorFromErrno(errno));
    return S_OK;   // contents and attributes are not stored
}

HRESULT CMediaServerDevice::OnFileRenamed(const std::string& oldPath, const std::string& newPath)
{
    if (oldPath.empty() || newPath.empty())
        return E_FAIL;
    {
        DbLock lock;
        StoredFolders stored(*m_pMediaLibrary);
        const std::vector<FolderRow> rows = stored.WithPath(oldPath, kSubfolderKind);
        if (!stored.Ok())
            return S_OK;
        // Not stored before (a file, or a folder that was there before its watch folder was
        // shared): it may now be a new folder below a stored one.
        if (rows.empty())
            return OnFileAdded(newPath);
        const std::vector<FolderRow> parents = stored.WithPath(ParentOf(newPath), kStoredFolderKinds);
        // Moved below a folder that is not stored: gone from the stored tree.
        if (parents.empty())
            return OnFileRemoved(oldPath);
        if (!stored.Begin())
            return S_OK;
        for (const FolderRow& row : rows) {
            const std::vector<FolderRow> below = stored.Below(row.id);
            stored.Move(row, newPath, parents.front().id);
            for (const FolderRow& inner : below)
                if (IsBelow(inner.path, oldPath))
                    stored.SetPath(inner.id, newPath + inner.path.substr(oldPath.size()));
        }
        if (!stored.Commit())
            stored.Rollback();
    }
    return S_OK;
}
