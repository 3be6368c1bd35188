// CContainerBrowser: children and members of library containers, with the disk listings kept
// per container while what they were read from is unchanged.
#include "library/ContainerBrowser.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <typeinfo>

#include "foundation/log/LogClient.h"
#include "library/FileStatMemo.h"
#include "library/MediaItemFiles.h"
#include "library/MediaLibrary.h"
#include "library/PlaylistFiles.h"
#include "library/SmartPlaylist.h"
#include "library/SqlStatement.h"
#include "library/TagCache.h"

using library::DbLock;
using library::SqlStatement;

namespace {

constexpr const char* kDvdPlaceholder = "DVDPLACEHOLDER";
// An ORVFile row whose item is visible, as the item's flag reads it (a 32-bit integer other
// than 0), for the counts that SQLite makes without handing out the rows.
constexpr const char* kVisibleRow = "(CAST(VisibleInList AS INTEGER) & 4294967295) <> 0";
// A listing of something modified this recently is not kept: a second change within the file
// system's time-stamp resolution (2 s on the coarsest) could leave the stamp as it was.
constexpr int64_t kSettleNanoseconds = 2'000'000'000;

// The listing kept under `key` in a most-recently-used list, moved to its front, while its stamp
// holds; one whose stamp no longer holds is dropped. Null when there is none.
template <typename KeptList, typename Stamp>
auto FindFresh(KeptList& kept, const std::string& key, const Stamp& stamp) -> decltype(kept.front().get())
{
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if ((*it)->key != key)
            continue;
        if (!((*it)->stamp == stamp)) {
            kept.erase(it);
            return nullptr;
        }
        kept.splice(kept.begin(), kept, it);
        return kept.front().get();
    }
    return nullptr;
}

// Drops the least recently used listings of a most-recently-used list beyond `maxLists` or once
// they hold more than `maxSize` entries between them (as `sizeOf` counts them); the newest one
// stays whatever its size.
template <typename KeptList, typename SizeOf>
void DropBeyond(KeptList& kept, size_t maxSize, size_t maxLists, SizeOf sizeOf)
{
    size_t held = 0;
    for (auto it = kept.begin(); it != kept.end();) {
        held += sizeOf(**it);
        if (it != kept.begin() && (held > maxSize || kept.size() > maxLists)) {
            held -= sizeOf(**it);
            it = kept.erase(it);
        } else {
            ++it;
        }
    }
}

// The number and kind an entry's object ID carries. Read without the parent flag: that reads
// the number of a plain ID and of an ID with a parent alike (the number ends at the ":"),
// where the parent flag would read a plain ID as object 0, the root.
CObjectID IdOf(const CLibraryObject& entry)
{
    return CObjectID(entry.m_strObjectID, false);
}

// A copy of an entry whose class is exactly one of `Classes`; null for any other class.
template <typename... Classes>
std::unique_ptr<CLibraryObject> CopyAsOneOf(const CLibraryObject& entry)
{
    std::unique_ptr<CLibraryObject> copy;
    const std::type_info& type = typeid(entry);
    (void)((type == typeid(Classes) && (copy = std::make_unique<Classes>(static_cast<const Classes&>(entry)))) ||
           ...);
    return copy;
}

// A copy of an entry of any of the library's entry classes; null for an unknown class.
std::unique_ptr<CLibraryObject> CloneEntry(const CLibraryObject& entry)
{
    return CopyAsOneOf<CMediaItem, CWatchFolderContainer, CPlaylistContainer, CPlaylistFileContainer,
                       CSmartPlaylistContainer, CDVDContainer, CLibraryContainer, CLibraryObject>(entry);
}

int64_t Nanoseconds(const timespec& time) { return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

// Files a page reads that the tag cache does not know are shared out among threads, each
// taking at least this many, at most one per processor and at most four: each reader holds
// its file's probe and tag buffers at once, and with eight of them the heap's high-water mark
// during a first walk (and what stayed resident after it) was higher by a few MiB, while the
// walk was no faster on a busy machine.
constexpr size_t kFilesPerReader = 4;
const size_t kMaxReaders = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);

// Tags read since the last save reach the cache file at most this often.
constexpr double kTagCacheSaveGapSeconds = 10.0;

// stat (links followed) of the items' files, each run of files in one folder through the
// stat memo: a page asked for again costs no stat per file while its folder is unchanged.
std::vector<library::FileStatMemo::Result> StatFiles(const std::vector<CMediaItem*>& items)
{
    std::vector<std::string_view> paths;
    paths.reserve(items.size());
    for (const CMediaItem* item : items)
        paths.push_back(item->m_strPath);
    std::vector<library::FileStatMemo::Result> results;
    library::StatPaths(paths, results);
    return results;
}

// Reads the facts of the listed items in the map (library::ResolveListedItem), outside the
// database lock: only the entries a client is about to be shown are read, never a whole
// folder. An item whose file is gone is dropped and the map numbered again.
void ResolvePending(LibraryObjectMap& map, const CContainerBrowser::KnownFile& known = {})
{
    // First what the tag cache knows (a stat each, or what the stat memo kept), then the files
    // it does not know, read by several threads at once: a first walk reads every file once,
    // a page at a time.
    std::vector<std::unique_ptr<CLibraryObject>*> unread;
    bool dropped = false;
    std::vector<std::unique_ptr<CLibraryObject>*> pending;
    std::vector<CMediaItem*> pendingItems;
    for (auto& [position, entry] : map) {
        auto* item = dynamic_cast<CMediaItem*>(entry.get());
        if (item && item->m_bFactsPending) {
            pending.push_back(&entry);
            pendingItems.push_back(item);
        }
    }
    const std::vector<library::FileStatMemo::Result> stated = StatFiles(pendingItems);
    for (size_t p = 0; p < pending.size(); ++p) {
        std::unique_ptr<CLibraryObject>& entry = *pending[p];
        CMediaItem* item = pendingItems[p];
        const struct stat& info = stated[p].info;
        const bool found = stated[p].found;
        if (found && known && S_ISREG(info.st_mode) && known(*item, library::TagKey::Of(info)))
            continue;
        if (!library::ResolveListedItem(*item, true, found, info)) {
            entry.reset();
            dropped = true;
        } else if (item->m_bFactsPending) {
            unread.push_back(&entry);
        }
    }
    const auto readFrom = [&](size_t first, size_t step) {
        std::vector<CMediaItem*> share;
        for (size_t i = first; i < unread.size(); i += step)
            share.push_back(static_cast<CMediaItem*>(unread[i]->get()));
        const std::vector<bool> resolved = library::ResolveListedItems(share);
        for (size_t i = first, n = 0; i < unread.size(); i += step, ++n)
            if (!resolved[n])
                unread[i]->reset();
    };
    const size_t readers = std::min<size_t>(kMaxReaders, (unread.size() + kFilesPerReader - 1) / kFilesPerReader);
    if (readers <= 1) {
        readFrom(0, 1);
    } else {
        std::vector<std::thread> threads;
        for (size_t r = 1; r < readers; ++r) {
            try {
                threads.emplace_back(readFrom, r, readers);
            } catch (const std::system_error&) {
                readFrom(r, readers);  // no thread to be had: this one reads that share too
            }
        }
        readFrom(0, readers);
        for (std::thread& thread : threads)
            thread.join();
    }
    // What reading files took (whole pages of tags, pictures' first bytes) is freed by now;
    // hand the free pages back rather than keep them after a walk.
    if (!unread.empty())
        malloc_trim(0);
    for (const auto* entry : unread)
        dropped = dropped || !*entry;
    if (dropped) {
        LibraryObjectMap kept;
        for (auto& [position, entry] : map)
            if (entry)
                AddLibraryObject(kept, std::move(entry));
        map.swap(kept);
    }
    library::SharedTagCache().SaveIfDue(kTagCacheSaveGapSeconds);
}

HRESULT StatementFailed(CMediaLibrary& library, const char* operation, int rc)
{
    SERVICE_LOG("%s: failed(%s)\n", operation,
                library.Handle() ? sqlite3_errmsg(library.Handle()) : sqlite3_errstr(rc));
    library.RestoreLastResult(rc);
    return E_UNEXPECTED;
}

} // namespace

// Where entries go: all of them, one page of the titled ones, or none (counting only).
struct CContainerBrowser::Window {
    explicit Window(LibraryObjectMap& target) : map(target) {}
    // A window on one page: `count` titled entries from the titled entry `first` on.
    Window(LibraryObjectMap& target, uint32_t first, uint32_t pageCount)
        : map(target), paged(true), start(first), count(pageCount)
    {
    }

    // Counts the entry; true when it belongs in the map.
    bool Wants(const CLibraryObject& entry)
    {
        ++total;
        const bool titled = !entry.m_strTitle.empty();
        if (titled)
            ++position;
        if (counting)
            return false;
        if (!paged)
            return true;
        if (!titled)
            return false;
        const uint32_t at = position - 1;
        return at >= start && (count == 0 || at - start < count);
    }
    void Add(std::unique_ptr<CLibraryObject> entry)
    {
        if (entry && Wants(*entry))
            AddLibraryObject(map, std::move(entry));
    }
    void AddAll(LibraryObjectMap& entries)
    {
        for (auto& [key, entry] : entries)
            Add(std::move(entry));
    }

    // For a paged window and a run of entries of which `titled` have a title: the titled ones
    // of the run that the page holds, as [first, last) counted within the run's titled ones.
    std::pair<uint32_t, uint32_t> TitledSlice(uint32_t titled) const
    {
        const uint64_t from = std::max<uint64_t>(start, position);
        const uint64_t to = std::min<uint64_t>(count == 0 ? UINT64_MAX : uint64_t{start} + count,
                                               uint64_t{position} + titled);
        if (from >= to)
            return {0, 0};
        return {static_cast<uint32_t>(from - position), static_cast<uint32_t>(to - position)};
    }
    // Adds an entry that the caller chose from TitledSlice; it is counted by Skip.
    void Place(std::unique_ptr<CLibraryObject> entry) { AddLibraryObject(map, std::move(entry)); }
    // Counts a run of entries that went past Wants.
    void Skip(size_t all, size_t titled)
    {
        total += static_cast<uint32_t>(all);
        position += static_cast<uint32_t>(titled);
    }

    LibraryObjectMap& map;
    bool paged = false;
    bool counting = false;
    uint32_t start = 0;
    uint32_t count = 0;
    uint32_t position = 0;  // titled entries seen
    uint32_t total = 0;     // every entry seen
    uint64_t generation = 0;  // of the kept listing a page came from
};

// What a disk listing was read from: equal stamps mean the folder (or playlist file) was not
// changed in between, as far as the file system can tell.
struct CContainerBrowser::Stamp {
    bool valid = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified = 0;
    int64_t changed = 0;

    static Stamp Of(const std::string& path)
    {
        Stamp stamp;
        struct stat info {};
        if (path.empty() || ::stat(path.c_str(), &info) != 0)
            return stamp;
        stamp.valid = true;
        stamp.device = info.st_dev;
        stamp.inode = info.st_ino;
        stamp.size = info.st_size;
        stamp.modified = Nanoseconds(info.st_mtim);
        stamp.changed = Nanoseconds(info.st_ctim);
        return stamp;
    }
    bool operator==(const Stamp& other) const
    {
        return valid && other.valid && device == other.device && inode == other.inode && size == other.size &&
               modified == other.modified && changed == other.changed;
    }
    // Whether a listing taken now may be kept: the last change lies far enough back that any
    // later change gets a different modification time.
    bool Settled() const
    {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return valid && Nanoseconds(now) - modified >= kSettleNanoseconds;
    }
};

// How a folder listing names its files (library::BrowseDiskFolderImpl): a file's path is the
// folder's path joined with its name, its ID made from that path and the parent text.
struct FolderNaming {
    std::string folder;
    std::string parentText;

    std::string PathOf(std::string_view name) const { return (std::filesystem::path(folder) / name).string(); }
    std::string IdOf(int32_t kind, const std::string& path) const
    {
        return CObjectID(-1, kind, parentText, path).m_strIDWithParent;
    }
};

// One entry of a kept listing. A file listed by name alone (the most of any large folder) is
// kept as the few texts its listing gave it rather than as a whole item, a fifth of the size;
// in a folder listing, as its name alone when its path and ID are what the folder's naming
// makes of that name (checked when it is kept), which most names fit in without an allocation.
// One entry of a kept listing. A file listed by name is kept as what it takes to make its item
// again, in as few bytes as that allows: a large folder's listing is kept for as long as the
// folder is unchanged.
struct KeptEntry {
    // A listed file whose path, ID or title do not follow from its name.
    struct Spelled {
        std::string objectID;
        std::string path;
        std::string title;
        std::string extension;
    };
    std::unique_ptr<CLibraryObject> object;  // an entry kept whole; null for a file
    std::unique_ptr<Spelled> spelled;        // null for a file whose name says it all
    std::string name;                        // that file's name (its title and extension follow)
    int32_t kind = 0;

    static KeptEntry Of(std::unique_ptr<CLibraryObject> entry, const FolderNaming* naming)
    {
        KeptEntry kept;
        CLibraryObject& object = *entry;
        auto* item = typeid(object) == typeid(CMediaItem) ? static_cast<CMediaItem*>(&object) : nullptr;
        if (!item || !item->m_bFactsPending || !item->m_bListedInside) {
            kept.object = std::move(entry);
            return kept;
        }
        kept.kind = item->m_lKind;
        if (naming) {
            const size_t slash = item->m_strPath.rfind('/');
            std::string name = slash == std::string::npos ? std::string() : item->m_strPath.substr(slash + 1);
            if (!name.empty() && naming->PathOf(name) == item->m_strPath &&
                naming->IdOf(kept.kind, item->m_strPath) == item->m_strObjectID &&
                library::ListedTitleOf(name) == item->m_strTitle &&
                library::ListedExtensionOf(name) == item->m_strExtension) {
                kept.name = std::move(name);
                return kept;
            }
        }
        kept.spelled = std::make_unique<Spelled>(Spelled{std::move(item->m_strObjectID), std::move(item->m_strPath),
                                                         std::move(item->m_strTitle),
                                                         std::move(item->m_strExtension)});
        return kept;
    }
    std::unique_ptr<CLibraryObject> Copy(const FolderNaming* naming) const
    {
        if (object)
            return CloneEntry(*object);
        auto item = std::make_unique<CMediaItem>();
        if (spelled) {
            item->m_strObjectID = spelled->objectID;
            item->m_strPath = spelled->path;
            item->m_strTitle = spelled->title;
            item->m_strExtension = spelled->extension;
        } else if (naming) {
            item->m_strPath = naming->PathOf(name);
            item->m_strObjectID = naming->IdOf(kind, item->m_strPath);
            item->m_strTitle = library::ListedTitleOf(name);
            item->m_strExtension = library::ListedExtensionOf(name);
        } else {
            return nullptr; // kept by name only where the listing has its naming
        }
        item->m_lKind = kind;
        item->m_bFactsPending = true;
        item->m_bListedInside = true;
        return item;
    }
};

struct CContainerBrowser::Listing {
    std::string key;
    Stamp stamp;
    uint64_t generation = 0;
    std::optional<FolderNaming> naming;  // a folder listing's, for entries kept by name
    std::vector<KeptEntry> entries;
    std::vector<uint32_t> titled;  // positions in `entries` of the entries with a title
    // A listing kept as counts only has no entries and titled; these tell how many there were.
    size_t allCount = 0;
    size_t titledCount = 0;
};

// The rows of one of the library's listings, by number, in the listing's order; or only how
// many there are, where only that was asked.
struct CContainerBrowser::RowListing {
    std::string key;
    LibraryContentVersion version;
    bool numbered = true;          // false: only `all` is known
    size_t all = 0;                // rows listed
    std::vector<int32_t> numbers;  // every row listed (numbered listings)
    std::vector<uint32_t> titled;  // positions in `numbers` of the rows with a title
};

CContainerBrowser::CContainerBrowser(CMediaLibrary& library) : m_Library(library) {}

CContainerBrowser::~CContainerBrowser() = default;

// ---- Public operations ----

HRESULT CContainerBrowser::BrowseChildren(CLibraryObject* container, LibraryObjectMap& map, uint32_t client,
                                          int32_t kindMask, bool visibleOnly, const std::string& parentText)
{
    HRESULT hr;
    {
        DbLock lock;
        Window window(map);
        hr = Children(container, window, client, kindMask, visibleOnly, parentText, false);
    }
    ResolvePending(map);
    return hr;
}

HRESULT CContainerBrowser::BrowseChildrenPage(CLibraryObject* container, LibraryObjectMap& map, uint32_t client,
                                              int32_t kindMask, bool visibleOnly, const std::string& parentText,
                                              uint32_t start, uint32_t count, uint32_t& total)
{
    ListingCount listed;
    const HRESULT hr = BrowseChildrenPage(container, map, client, kindMask, visibleOnly, parentText, start, count, listed);
    total = listed.all;
    return hr;
}

HRESULT CContainerBrowser::BrowseChildrenPage(CLibraryObject* container, LibraryObjectMap& map, uint32_t client,
                                              int32_t kindMask, bool visibleOnly, const std::string& parentText,
                                              uint32_t start, uint32_t count, ListingCount& total)
{
    HRESULT hr;
    {
        DbLock lock;
        Window window(map, start, count);
        hr = Children(container, window, client, kindMask, visibleOnly, parentText, false);
        total = {window.total, window.position};
    }
    ResolvePending(map);
    return hr;
}

HRESULT CContainerBrowser::GetContainerMembers(CLibraryObject* container, LibraryObjectMap& map, uint32_t client,
                                               int32_t kindMask, bool visibleOnly)
{
    HRESULT hr;
    {
        DbLock lock;
        Window window(map);
        hr = Children(container, window, client, kindMask, visibleOnly, "-1", true);
    }
    ResolvePending(map);
    return hr;
}

HRESULT CContainerBrowser::CountContainerMembers(CLibraryObject* container, uint32_t client, int32_t kindMask,
                                                 bool visibleOnly, uint32_t& count)
{
    DbLock lock;
    LibraryObjectMap none;
    Window window(none);
    window.counting = true;
    const HRESULT hr = Children(container, window, client, kindMask, visibleOnly, "-1", true);
    count = window.total;
    return hr;
}

HRESULT CContainerBrowser::GetChildContainersForBrowse(int32_t kindMask, int32_t number, LibraryObjectMap& map,
                                                       uint32_t client, const std::string& filter,
                                                       int32_t filterMask, const std::string& extra,
                                                       const std::string& parentText)
{
    Window window(map);
    return ChildContainers(kindMask, number, window, client, filter, filterMask, extra, parentText, true);
}

HRESULT CContainerBrowser::GetChildContainers(int32_t kindMask, int32_t number, LibraryObjectMap& map,
                                              uint32_t client, const std::string& filter, int32_t filterMask,
                                              const std::string& extra, const std::string& parentText)
{
    Window window(map);
    return ChildContainers(kindMask, number, window, client, filter, filterMask, extra, parentText, false);
}

HRESULT CContainerBrowser::BrowseDiskFolder(const std::string& folder, int32_t traverse, const std::string& filter,
                                            LibraryObjectMap& map, int32_t number, const std::string& parentText)
{
    HRESULT hr;
    {
        DbLock lock;
        Window window(map);
        hr = DiskFolder(folder, traverse, filter, window, number, parentText);
    }
    ResolvePending(map);
    return hr;
}

HRESULT CContainerBrowser::BrowseDiskFolderPage(const std::string& folder, int32_t traverse, const std::string& filter,
                                                LibraryObjectMap& map, int32_t number, const std::string& parentText,
                                                uint32_t start, uint32_t count, uint32_t& total)
{
    ListingCount listed;
    const HRESULT hr = BrowseDiskFolderPage(folder, traverse, filter, map, number, parentText, start, count, listed);
    total = listed.all;
    return hr;
}

HRESULT CContainerBrowser::BrowseDiskFolderPage(const std::string& folder, int32_t traverse, const std::string& filter,
                                                LibraryObjectMap& map, int32_t number, const std::string& parentText,
                                                uint32_t start, uint32_t count, ListingCount& total)
{
    return BrowseDiskFolderPage(folder, traverse, filter, map, number, parentText, start, count, total, {});
}

HRESULT CContainerBrowser::BrowseDiskFolderPage(const std::string& folder, int32_t traverse, const std::string& filter,
                                                LibraryObjectMap& map, int32_t number, const std::string& parentText,
                                                uint32_t start, uint32_t count, ListingCount& total,
                                                const KnownFile& known)
{
    HRESULT hr;
    {
        DbLock lock;
        Window window(map, start, count);
        hr = DiskFolder(folder, traverse, filter, window, number, parentText);
        total = {window.total, window.position, window.generation};
    }
    ResolvePending(map, known);
    return hr;
}

bool CContainerBrowser::KeptDiskFolder(const std::string& folder, int32_t traverse, const std::string& filter,
                                       int32_t number, const std::string& parentText, ListingCount& total)
{
    const std::string key = DiskFolderKey(folder, traverse, filter, number, parentText);
    // The folder is looked at before the lock is taken: every Browse of a kept page asks, and
    // the others wait on that lock for no more than the look-up of the kept listing.
    const Stamp stamp = Stamp::Of(folder);
    DbLock lock;
    const Listing* kept = FindListing(key, stamp);
    if (!kept)
        return false;
    total = {static_cast<uint32_t>(kept->entries.size()), static_cast<uint32_t>(kept->titled.size()),
             kept->generation};
    return true;
}

HRESULT CContainerBrowser::CountDiskFolder(const std::string& folder, int32_t traverse, const std::string& filter,
                                           int32_t number, const std::string& parentText, uint32_t& count)
{
    DbLock lock;
    LibraryObjectMap none;
    Window window(none);
    window.counting = true;
    const HRESULT hr = DiskFolder(folder, traverse, filter, window, number, parentText);
    count = window.total;
    return hr;
}

bool CContainerBrowser::IsContainerEmpty(const CLibraryObject* container, int32_t number, const std::string& filter,
                                         int32_t filterMask, const std::string& /*extra: no kind uses it*/)
{
    if (!container)
        return true;
    std::string query;
    switch (container->m_lKind) {
    case LibraryKind::TreeNode:
    case LibraryKind::DVD:
        query = "SELECT * FROM ORVPlaylist_To_File LEFT JOIN ORVFile ON ORVPlaylist_To_File.FileID=ORVFile.ID "
                "WHERE ORVPlaylist_To_File.PlaylistID=" +
                std::to_string(number) + " ";
        if (filterMask != LibraryKind::All)
            query += " AND ORVFile.TypeUID=" + std::to_string(filterMask);
        if (!filter.empty())
            query += " AND " + filter;
        break;
    case LibraryKind::SmartPlaylist: {
        CSmartPlaylistQuery rules(&m_Library, dynamic_cast<const CSmartPlaylistContainer*>(container), number);
        if (FAILED(m_Library.ReadSmartPlaylistRules(number, rules)))
            return true;
        query = "SELECT ID FROM ORVFile WHERE" + rules.GetWhere();
        break;
    }
    default:
        return true;
    }
    return m_Library.QueryExists(query) < 1;
}

uint64_t CContainerBrowser::DiskListings() const
{
    DbLock lock;
    return m_DiskListings;
}

uint64_t CContainerBrowser::RowListings() const
{
    DbLock lock;
    return m_RowListingReads;
}

void CContainerBrowser::ForgetListings()
{
    DbLock lock;
    m_Listings.clear();
    m_Counts.clear();
    m_RowListings.clear();
}

// ---- By kind ----

HRESULT CContainerBrowser::Children(CLibraryObject* container, Window& window, uint32_t client, int32_t kindMask,
                                    bool visibleOnly, const std::string& parentText, bool members)
{
    if (!container)
        return E_POINTER;
    const CObjectID id = IdOf(*container);
    if (!id.IsValid())
        return E_INVALIDARG;
    // Members carry their own IDs; children the container they were reached through.
    const std::string parent = members ? std::string("-1") : parentText;

    switch (id.m_lKind) {
    case LibraryKind::DVD:
        if (!members)
            return S_OK;  // a DVD is played, not browsed
        [[fallthrough]];
    case LibraryKind::TreeNode: {
        CMediaLibrary::ReadScope read(m_Library);
        const HRESULT hr = ChildContainers(kindMask | LibraryKind::AllContainers, id.m_lID, window, client, "",
                                           LibraryKind::All, "", parent, !members);
        if (FAILED(hr))
            return hr;
        return LinkedFiles(id.m_lID, kindMask, visibleOnly, parent, window, members);
    }
    case LibraryKind::PlaylistFile:
        return PlaylistFileEntries(*container, window);
    case LibraryKind::SmartPlaylist: {
        CMediaLibrary::ReadScope read(m_Library);
        return SmartPlaylistItems(id.m_lID, client, kindMask, parent, window, members);
    }
    case LibraryKind::WatchFolder:
        return WatchFolderContent(id.m_lID, window, members);
    default:
        // Subfolders are browsed as folders on disk; files have no children.
        return S_OK;
    }
}

HRESULT CContainerBrowser::ChildContainers(int32_t kindMask, int32_t number, Window& window, uint32_t client,
                                           const std::string& filter, int32_t filterMask, const std::string& extra,
                                           const std::string& parentText, bool browse)
{
    if (!(kindMask & LibraryKind::AllContainers))
        return S_OK;

    // Tree nodes keep a file text that the central query does not read: the browse variant
    // hides DVD placeholders by it and hands it out as the node's path.
    std::map<int32_t, std::string> nodeFiles;
    if (browse) {
        SqlStatement files(m_Library.Statements(), "SELECT ID, File FROM ORVPlaylist WHERE ParentID=?1 AND Type=64");
        if (!files.ok())
            return StatementFailed(m_Library, "GetChildContainersForBrowse", files.rc());
        files.Bind(1, number);
        while (files.Step() == SQLITE_ROW)
            nodeFiles[files.Int(0)] = files.Text(1);
        const int rc = files.Finalize();
        if (rc != SQLITE_OK)
            return StatementFailed(m_Library, "GetChildContainersForBrowse", rc);
    }

    LibraryObjectMap rows;
    const HRESULT hr = m_Library.QueryChildContainersImpl(number, rows, client, parentText);
    const bool filtered = !filter.empty() || filterMask != LibraryKind::All;
    for (auto& [key, entry] : rows) {
        const int32_t kind = entry->m_lKind;
        const int32_t childNumber = IdOf(*entry).m_lID;
        if (kind == LibraryKind::TreeNode || kind == LibraryKind::SmartPlaylist) {
            const bool test = filtered || (!browse && kind == LibraryKind::SmartPlaylist && !extra.empty());
            if (test && IsContainerEmpty(entry.get(), childNumber, filter, filterMask, extra))
                continue;
        }
        if (browse && kind == LibraryKind::TreeNode) {
            const auto file = nodeFiles.find(childNumber);
            if (file != nodeFiles.end()) {
                if (file->second == kDvdPlaceholder)
                    continue;
                entry->m_strPath = file->second;
            }
        }
        window.Add(std::move(entry));
    }
    return hr;
}

HRESULT CContainerBrowser::LinkedFiles(int32_t number, int32_t kindMask, bool visibleOnly,
                                       const std::string& parentText, Window& window, bool members)
{
    // 6143 and 63 both mean every file kind; one kind is tested against the file's row. A link
    // whose file row is gone lists nothing. The links come in the order of their key.
    const bool byKind = kindMask != LibraryKind::All && kindMask != LibraryKind::AllFiles;
    const std::string from = std::string(" FROM ORVPlaylist_To_File JOIN ORVFile ON ORVPlaylist_To_File.FileID=ORVFile.ID "
                                         "WHERE ORVPlaylist_To_File.PlaylistID=?1") +
                             (byKind ? " AND ORVFile.TypeUID=?2" : "");
    const std::string key = "links\n" + std::to_string(number) + "\n" + (byKind ? std::to_string(kindMask) : "*") +
                            (visibleOnly ? "\nvisible" : "\nall");
    const bool numbered = !window.counting;
    std::unique_ptr<RowListing> unkept;
    int rc = SQLITE_OK;
    const RowListing& rows = ListRows(key, numbered, unkept, rc, [&](RowListing& listing) {
        listing.numbered = numbered;
        SqlStatement links(m_Library.Statements(),
                           numbered ? "SELECT ORVFile.ID, ORVFile.VisibleInList, ORVFile.Title" + from +
                                          " ORDER BY ORVPlaylist_To_File.FileID"
                                    : "SELECT COUNT(*)" + from + (visibleOnly ? std::string(" AND ") + kVisibleRow : ""));
        if (!links.ok())
            return links.rc();
        links.Bind(1, number);
        if (byKind)
            links.Bind(2, kindMask);
        if (numbered)
            return ReadRows(links, 0, 1, 2, visibleOnly, listing);
        if (links.Step() == SQLITE_ROW)
            listing.all = static_cast<size_t>(links.Int64(0));
        return links.Finalize();
    });
    // On a failure the links read so far are still listed.
    return AddListedRows(rows, rc, "BrowseChildren", visibleOnly, members ? std::string() : ParentIdText(parentText),
                         window);
}

HRESULT CContainerBrowser::SmartPlaylistItems(int32_t number, uint32_t client, int32_t kindMask,
                                              const std::string& parentText, Window& window, bool members)
{
    // The stored row, not the entry passed in, holds the order and limit that apply.
    std::unique_ptr<CLibraryObject> row;
    HRESULT hr = m_Library.GetObjectByIDEx(LibraryKind::SmartPlaylist, number, row, true);
    if (FAILED(hr) || !row)
        return hr;

    hr = ChildContainers(LibraryKind::AllContainers, number, window, client, "", LibraryKind::All, "", parentText,
                         false);
    if (FAILED(hr))
        return hr;

    const int32_t fileMask = kindMask & LibraryKind::AllFiles;
    if (fileMask == 0)
        return S_OK;
    CSmartPlaylistQuery rules(&m_Library, dynamic_cast<const CSmartPlaylistContainer*>(row.get()), number);
    hr = m_Library.ReadSmartPlaylistRules(number, rules);
    if (FAILED(hr))
        return hr;
    if (fileMask != LibraryKind::AllFiles) {
        // One kind (a client's filter): the central query as it stands.
        LibraryObjectMap items;
        hr = m_Library.QueryObjectsImpl(fileMask, rules.GetWhere(), items, 0, true, members ? "-1" : parentText);
        window.AddAll(items);
        return hr;
    }
    // Every kind: the rows of the very statement the central query runs (so in its order),
    // kept by number; a count (a childCount) is SQLite's count of the statement's visible rows.
    // The central query's second pass, for rows of kind 32 when none came, would run the same
    // statement again and find none either.
    const std::string sql = CMediaLibrary::AllFilesQueryText(rules.GetWhere());
    const bool numbered = !window.counting;
    std::unique_ptr<RowListing> unkept;
    int rc = SQLITE_OK;
    const RowListing& rows = ListRows("rules\n" + sql, numbered, unkept, rc, [&](RowListing& listing) {
        if (!numbered) {
            listing.numbered = false;
            SqlStatement count(m_Library.Handle(), "SELECT COUNT(*) FROM (" + sql + ") WHERE " + kVisibleRow);
            if (!count.ok())
                return count.rc();
            if (count.Step() == SQLITE_ROW)
                listing.all = static_cast<size_t>(count.Int64(0));
            return count.Finalize();
        }
        SqlStatement statement(m_Library.Handle(), sql);
        if (!statement.ok())
            return statement.rc();
        return ReadRows(statement, statement.ColumnIndex("ID"), statement.ColumnIndex("VisibleInList"),
                        statement.ColumnIndex("Title"), true, listing);
    });
    return AddListedRows(rows, rc, "QueryObjects", true, members ? std::string() : ParentIdText(parentText), window);
}

HRESULT CContainerBrowser::AddListedRows(const RowListing& rows, int rc, const char* operation, bool visibleOnly,
                                         const std::string& parent, Window& window)
{
    if (rc != SQLITE_OK)
        StatementFailed(m_Library, operation, rc);
    const HRESULT hr = AddRows(rows, visibleOnly, parent, window);
    if (FAILED(hr))
        return hr;
    if (rc != SQLITE_OK) {
        m_Library.RestoreLastResult(rc);
        return E_UNEXPECTED;
    }
    return S_OK;
}

int CContainerBrowser::ReadRows(SqlStatement& statement, int number, int visible, int title, bool visibleOnly,
                                RowListing& rows)
{
    // Visible and titled as the entries made from these rows would be.
    while (statement.Step() == SQLITE_ROW) {
        if (visibleOnly && statement.Int(visible) == 0)
            continue;
        if (statement.TextSize(title) > 0)
            rows.titled.push_back(static_cast<uint32_t>(rows.numbers.size()));
        rows.numbers.push_back(statement.Int(number));
    }
    rows.all = rows.numbers.size();
    return statement.Finalize();
}

template <typename Read>
const CContainerBrowser::RowListing& CContainerBrowser::ListRows(const std::string& key, bool numbered,
                                                                 std::unique_ptr<RowListing>& unkept, int& rc, Read read)
{
    rc = SQLITE_OK;
    LibraryContentVersion version;
    const bool known = m_Library.GetContentVersion(version);
    for (auto it = m_RowListings.begin(); it != m_RowListings.end(); ++it) {
        if ((*it)->key != key)
            continue;
        if (known && (*it)->version == version && ((*it)->numbered || !numbered)) {
            m_RowListings.splice(m_RowListings.begin(), m_RowListings, it);
            return *m_RowListings.front();
        }
        m_RowListings.erase(it);
        break;
    }

    ++m_RowListingReads;
    auto rows = std::make_unique<RowListing>();
    rows->key = key;
    rows->version = version;
    rc = read(*rows);
    if (rc != SQLITE_OK || !known) {
        unkept = std::move(rows);
        return *unkept;
    }
    m_RowListings.push_front(std::move(rows));
    DropBeyond(m_RowListings, kKeptRows, kKeptRowListings, [](const RowListing& kept) { return kept.numbers.size(); });
    return *m_RowListings.front();
}

HRESULT CContainerBrowser::AddRows(const RowListing& rows, bool visibleOnly, const std::string& parent, Window& window)
{
    const auto item = [&](int32_t number, std::unique_ptr<CLibraryObject>& entry) {
        const HRESULT hr = m_Library.GetObjectByIDEx(LibraryKind::AllFiles, number, entry, visibleOnly);
        if (entry && !parent.empty())
            entry->m_strObjectID = CObjectID(number, entry->m_lKind, parent, "").m_strIDWithParent;
        return hr;
    };
    if (window.counting) {
        window.Skip(rows.all, rows.titled.size());
        return S_OK;
    }
    if (window.paged) {
        const auto [first, last] = window.TitledSlice(static_cast<uint32_t>(rows.titled.size()));
        for (uint32_t at = first; at < last; ++at) {
            std::unique_ptr<CLibraryObject> entry;
            const HRESULT hr = item(rows.numbers[rows.titled[at]], entry);
            if (FAILED(hr))
                return hr;
            if (entry)
                window.Place(std::move(entry));
        }
        window.Skip(rows.numbers.size(), rows.titled.size());
        return S_OK;
    }
    for (const int32_t number : rows.numbers) {
        std::unique_ptr<CLibraryObject> entry;
        const HRESULT hr = item(number, entry);
        if (FAILED(hr))
            return hr;
        window.Add(std::move(entry));
    }
    return S_OK;
}

HRESULT CContainerBrowser::WatchFolderContent(int32_t number, Window& window, bool members)
{
    std::unique_ptr<CLibraryObject> row;
    const HRESULT hr =
        m_Library.GetObjectByIDEx(LibraryKind::WatchFolder | LibraryKind::SubFolder, number, row, true);
    auto* folder = dynamic_cast<CWatchFolderContainer*>(row.get());
    if (FAILED(hr) || !folder)
        return hr;
    if (folder->m_lTraverse == 0)
        return S_OK;

    const std::string key = std::string(members ? "members\n" : "browse\n") + folder->m_strObjectID + "\n" +
                            std::to_string(folder->m_lTraverse) + "\n" + folder->m_strFilter;
    return FromDisk(key, folder->m_strPath, window, [&](LibraryObjectMap& entries) {
        return members ? library::ListWatchFolderForMembers(m_Library, *folder, entries, false)
                       : library::ListWatchFolderForBrowse(m_Library, *folder, entries, false);
    });
}

HRESULT CContainerBrowser::PlaylistFileEntries(const CLibraryObject& container, Window& window)
{
    const std::string& path = container.m_strPath;
    // Which entries may be listed depends on the watch folders; without knowing them a kept
    // listing cannot be told from a stale one, so nothing is kept then.
    const std::optional<std::string> folders = WatchFolderSignature();
    const std::string key = "playlist\n" + path + "\n" + folders.value_or("");
    return FromDisk(key, folders ? path : std::string(), window, [&](LibraryObjectMap& entries) {
        std::vector<std::string> paths;
        if (!ReadPlaylistFile(path, paths)) {
            SERVICE_LOG("BrowseChildren: cannot read the playlist %s\n", path.c_str());
            return S_OK;
        }
        for (const std::string& entry : paths) {
            // Only regular files inside a watch folder are served; this also drops URLs,
            // dangling links and entries written for another machine that do not exist here.
            if (!m_Library.IsInsideWatchFolderImpl(entry))
                continue;
            std::unique_ptr<CMediaItem> item;
            if (FAILED(library::CreateItemFromFile(m_Library, entry, item, true)) || !item)
                continue;
            AddLibraryObject(entries, std::move(item));
        }
        return S_OK;
    });
}

HRESULT CContainerBrowser::DiskFolder(const std::string& folder, int32_t traverse, const std::string& filter,
                                      Window& window, int32_t number, const std::string& parentText)
{
    const FolderNaming naming{folder, parentText};
    return FromDisk(DiskFolderKey(folder, traverse, filter, number, parentText), folder, window,
                    [&](LibraryObjectMap& entries) {
        return library::BrowseDiskFolderImpl(m_Library, folder, traverse, filter, entries, number, parentText, false);
    }, &naming);
}

std::string CContainerBrowser::DiskFolderKey(const std::string& folder, int32_t traverse, const std::string& filter,
                                            int32_t number, const std::string& parentText)
{
    return "disk\n" + folder + "\n" + std::to_string(traverse) + "\n" + filter + "\n" + std::to_string(number) +
           "\n" + parentText;
}

template <typename Read>
HRESULT CContainerBrowser::FromDisk(const std::string& key, const std::string& stampPath, Window& window, Read read,
                                    const FolderNaming* naming)
{
    // Stamped before reading, so that a change while reading leaves a stamp that no longer holds.
    const Stamp before = Stamp::Of(stampPath);
    const Listing* kept = FindListing(key, before);
    if (!kept && window.counting) {
        // A folder that is only counted (the childCount of a container on a page) is not kept
        // whole: its entries would double what the listing that browses it holds.
        if (const Listing* counted = FindCount(key, before)) {
            window.Skip(counted->allCount, counted->titledCount);
            return S_OK;
        }
    }
    if (!kept) {
        ++m_DiskListings;
        LibraryObjectMap entries;
        const HRESULT hr = read(entries);
        if (FAILED(hr) || !before.Settled() || !(Stamp::Of(stampPath) == before)) {
            window.AddAll(entries);
            return hr;
        }
        if (window.counting) {
            KeepCount(key, before, entries);
            window.AddAll(entries);
            return S_OK;
        }
        kept = KeepListing(key, before, std::move(entries), naming);
    }
    if (window.counting) {
        window.Skip(kept->entries.size(), kept->titled.size());
        return S_OK;
    }
    if (window.paged) {
        // Straight to the page: the listing knows where its titled entries are.
        const auto [first, last] = window.TitledSlice(static_cast<uint32_t>(kept->titled.size()));
        for (uint32_t at = first; at < last; ++at)
            if (auto copy = kept->entries[kept->titled[at]].Copy(kept->naming ? &*kept->naming : nullptr))
                window.Place(std::move(copy));
        window.Skip(kept->entries.size(), kept->titled.size());
        window.generation = kept->generation;
        return S_OK;
    }
    for (const KeptEntry& entry : kept->entries)
        window.Add(entry.Copy(kept->naming ? &*kept->naming : nullptr));
    return S_OK;
}

// ---- Kept listings ----

const CContainerBrowser::Listing* CContainerBrowser::FindListing(const std::string& key, const Stamp& stamp)
{
    return FindFresh(m_Listings, key, stamp);
}

const CContainerBrowser::Listing* CContainerBrowser::KeepListing(const std::string& key, const Stamp& stamp,
                                                                 LibraryObjectMap&& entries,
                                                                 const FolderNaming* naming)
{
    auto listing = std::make_unique<Listing>();
    if (naming)
        listing->naming = *naming;
    listing->key = key;
    listing->stamp = stamp;
    listing->generation = m_NextGeneration++;
    listing->entries.reserve(entries.size());
    for (auto& [position, entry] : entries) {
        if (!entry)
            continue;
        if (!entry->m_strTitle.empty())
            listing->titled.push_back(static_cast<uint32_t>(listing->entries.size()));
        listing->entries.push_back(KeptEntry::Of(std::move(entry), naming));
    }
    m_Listings.push_front(std::move(listing));
    DropBeyond(m_Listings, kCachedListingEntries, kCachedListings,
               [](const Listing& kept) { return kept.entries.size(); });
    return m_Listings.front().get();
}

const CContainerBrowser::Listing* CContainerBrowser::FindCount(const std::string& key, const Stamp& stamp)
{
    return FindFresh(m_Counts, key, stamp);
}

void CContainerBrowser::KeepCount(const std::string& key, const Stamp& stamp, const LibraryObjectMap& entries)
{
    auto counted = std::make_unique<Listing>();
    counted->key = key;
    counted->stamp = stamp;
    for (const auto& [position, entry] : entries) {
        if (!entry)
            continue;
        ++counted->allCount;
        if (!entry->m_strTitle.empty())
            ++counted->titledCount;
    }
    std::erase_if(m_Counts, [&](const std::unique_ptr<Listing>& old) { return old->key == key; });
    m_Counts.push_front(std::move(counted));
    if (m_Counts.size() > kKeptCounts)
        m_Counts.pop_back();
}

std::optional<std::string> CContainerBrowser::WatchFolderSignature()
{
    std::string signature;
    SqlStatement folders(m_Library.Statements(), "SELECT ID, FolderPath FROM ORVPlaylist WHERE Type=512 ORDER BY ID");
    if (!folders.ok())
        return std::nullopt;
    while (folders.Step() == SQLITE_ROW)
        signature += std::to_string(folders.Int(0)) + "=" + folders.Text(1) + "\n";
    if (folders.Finalize() != SQLITE_OK)
        return std::nullopt;
    return signature;
}
