#pragma once
// CContainerBrowser: the children and members of the library's containers, by kind.
//
//   tree node (64)        child containers, then the linked files (ORVPlaylist_To_File)
//   playlist file (128)   the files its M3U or PLS file lists (library/PlaylistFiles.h)
//   smart playlist (256)  child containers, then the items its rules select, ordered and limited
//   watch folder (512)    the folder's content on disk: subfolders and files
//   subfolder (1024), DVD (4096)
//                         no children when browsed (subfolders are browsed as folders on disk,
//                         BrowseDiskFolder); a DVD's members are its containers and links
//
// Contract
// - One browser per library, used on any thread. The public operations without "caller's
//   lock" take the library's database lock for their run, disk listings included, and let it
//   go before the listed files' facts are read; the browser's listing cache is guarded by
//   that same lock.
// - Results are the library's: S_OK, E_POINTER for a null container, E_UNEXPECTED for a failed
//   statement (the SQLite code is the library's last result), or the failure of a look-up.
//   Entries added before a failure stay in the map. Entries added to the map belong to the
//   caller; the container passed in is borrowed for the call and never changed.
// - `parentText` is the object ID through which the client reached the container: "-1" none,
//   "0" the root ("bnx-pn:0"), anything else used as it is. Children get IDs carrying it.
//   `client` is the client's IPv4 number; 0 skips folder permissions.
// - Disk content is served only from inside stored watch folders: a playlist entry is listed
//   only when it is a regular file whose real path lies inside one (dangling links, folders,
//   URLs and entries elsewhere are skipped).
// - Listings of folders on disk (watch folders and folders reached through subfolder IDs) open
//   no file: an entry's kind comes from its name, so counts (childCount, TotalMatches) cost a
//   folder read. The facts of the entries handed out (tags, stream and picture facts, size,
//   date) are read after the database lock is released, through the tag cache
//   (library/TagCache.h, keyed by the file's identity, size and modification time), so a file
//   changed in place shows its new tags on the next call and a deleted one is left out.
// - Listings read from disk (watch folders, folders on disk, playlist files) are kept per
//   container and reused while the folder or playlist file is unchanged (same inode, size,
//   modification and change times, and for playlists the same set of watch folders), so that
//   paging through a large folder reads it once rather than once per page. A listing of something modified in the
//   last two seconds is never reused, because a second change within the file system's
//   time-stamp resolution could leave the times as they were. Changes inside files (new tags)
//   in playlist entries that leave the playlist file untouched show once it changes or the
//   listing leaves the cache (it holds kCachedListings containers and up to
//   kCachedListingEntries entries, least recently used out first).
// - The library's own listings (the files linked to a tree node or DVD, the items of every
//   kind that a smart playlist's rules select) are kept as the row numbers they list, in
//   order, while the library's content is unchanged (LibraryContentVersion: any write through
//   the library or by another connection to the file drops them). A page then reads only its
//   own rows, so it costs the same at any offset; a count is one COUNT query, kept the same
//   way. At most kKeptRowListings listings and kKeptRows numbers are kept, least recently
//   used out first. These listings, with their child containers, are read in one read
//   transaction (CMediaLibrary::ReadScope).
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/LibraryObject.h"
#include "library/LibraryResult.h"

class CMediaLibrary;
namespace library {
class SqlStatement;
struct TagKey;
}
class CWatchFolderContainer;
struct FolderNaming;

class CContainerBrowser {
public:
    static constexpr size_t kCachedListings = 8;
    static constexpr size_t kCachedListingEntries = 60'000;
    // Folders only counted (a container's childCount) keep their counts, not their entries.
    static constexpr size_t kKeptCounts = 1024;
    static constexpr size_t kKeptRowListings = 32;
    static constexpr size_t kKeptRows = 1'000'000;

    // How many entries a listing holds: all of them, and those with a title (the ones a client
    // is shown and that take positions in a page).
    struct ListingCount {
        uint32_t all = 0;
        uint32_t titled = 0;
        // For a page of a disk folder: the kept listing it was taken from, a number no other
        // kept listing of this browser had; 0 when the page came from a listing not kept.
        uint64_t generation = 0;
    };

    // The library is borrowed and must outlive the browser.
    explicit CContainerBrowser(CMediaLibrary& library);
    ~CContainerBrowser();
    CContainerBrowser(const CContainerBrowser&) = delete;
    CContainerBrowser& operator=(const CContainerBrowser&) = delete;

    // The children of a container for a client's BrowseDirectChildren, added to the map in
    // order. `kindMask` limits the items (6143 every kind, 63 every file kind, or one file
    // kind); child containers are always listed. With `visibleOnly` hidden items are left out.
    HRESULT BrowseChildren(CLibraryObject* container, LibraryObjectMap& map, uint32_t client,
                           int32_t kindMask, bool visibleOnly, const std::string& parentText);

    // One page of BrowseChildren: only the children at positions start .. start+count-1
    // (count 0: to the end) are added. Children with an empty title are never shown to a
    // client, so they take no position and are not added; `total` receives the number of
    // all children, titled or not, as the full listing would hold.
    HRESULT BrowseChildrenPage(CLibraryObject* container, LibraryObjectMap& map, uint32_t client,
                               int32_t kindMask, bool visibleOnly, const std::string& parentText,
                               uint32_t start, uint32_t count, uint32_t& total);
    // The same, with the number of titled children beside the number of all.
    HRESULT BrowseChildrenPage(CLibraryObject* container, LibraryObjectMap& map, uint32_t client,
                               int32_t kindMask, bool visibleOnly, const std::string& parentText,
                               uint32_t start, uint32_t count, ListingCount& total);

    // The members of a container for the DIDL-Lite writer: like BrowseChildren, with every
    // entry under its own ID, DVD containers listed like tree nodes and DVD placeholders kept.
    HRESULT GetContainerMembers(CLibraryObject* container, LibraryObjectMap& map, uint32_t client,
                                int32_t kindMask, bool visibleOnly);
    // How many entries GetContainerMembers would add (`count`), without making them.
    HRESULT CountContainerMembers(CLibraryObject* container, uint32_t client, int32_t kindMask, bool visibleOnly,
                                  uint32_t& count);

    // A folder on disk reached through a subfolder ID: library::BrowseDiskFolder (`number` the
    // watch folder's number carried in subfolder IDs, `parentText` as above), with the listing
    // kept like a watch folder's. The page form works as BrowseChildrenPage does.
    HRESULT BrowseDiskFolder(const std::string& folder, int32_t traverse, const std::string& filter,
                             LibraryObjectMap& map, int32_t number, const std::string& parentText);
    HRESULT BrowseDiskFolderPage(const std::string& folder, int32_t traverse, const std::string& filter,
                                 LibraryObjectMap& map, int32_t number, const std::string& parentText,
                                 uint32_t start, uint32_t count, uint32_t& total);
    HRESULT BrowseDiskFolderPage(const std::string& folder, int32_t traverse, const std::string& filter,
                                 LibraryObjectMap& map, int32_t number, const std::string& parentText,
                                 uint32_t start, uint32_t count, ListingCount& total);
    // Asked for each file of a page whose identity (device, inode, size, modification time)
    // was just read, before its facts are: true when the caller already holds what it makes of
    // that file, which then stays unread (m_bFactsPending). Called on the browsing thread.
    using KnownFile = std::function<bool(const CMediaItem& item, const library::TagKey& key)>;
    HRESULT BrowseDiskFolderPage(const std::string& folder, int32_t traverse, const std::string& filter,
                                 LibraryObjectMap& map, int32_t number, const std::string& parentText,
                                 uint32_t start, uint32_t count, ListingCount& total, const KnownFile& known);
    // The counts and generation of the listing BrowseDiskFolderPage would take its page from,
    // when that listing is kept and its folder unchanged; false (nothing read) otherwise. A
    // caller that kept what it made of a page of that generation may use it again, as long as
    // the page's files are unchanged too.
    bool KeptDiskFolder(const std::string& folder, int32_t traverse, const std::string& filter, int32_t number,
                        const std::string& parentText, ListingCount& total);
    // How many entries BrowseDiskFolder would add (`count`), without making them.
    HRESULT CountDiskFolder(const std::string& folder, int32_t traverse, const std::string& filter, int32_t number,
                            const std::string& parentText, uint32_t& count);

    // ---- Caller's lock ----

    // Child containers of container `number` in row order, when `kindMask` holds a container
    // kind. Left out: containers whose folder permission refuses the client; with a filter
    // (text, a mask other than 6143, or for smart playlists here an extra text) tree nodes and
    // smart playlists without a matching member. The browse variant also leaves out tree nodes
    // whose file text is "DVDPLACEHOLDER" and gives tree nodes their file text as path.
    HRESULT GetChildContainersForBrowse(int32_t kindMask, int32_t number, LibraryObjectMap& map,
                                        uint32_t client, const std::string& filter, int32_t filterMask,
                                        const std::string& extra, const std::string& parentText);
    HRESULT GetChildContainers(int32_t kindMask, int32_t number, LibraryObjectMap& map, uint32_t client,
                               const std::string& filter, int32_t filterMask, const std::string& extra,
                               const std::string& parentText);
    // True when the tree node, DVD container or smart playlist has no member that matches the
    // filter (`filter` is an SQL fragment the caller built safely; `filterMask` 6143 means
    // every kind). Every other kind counts as empty.
    bool IsContainerEmpty(const CLibraryObject* container, int32_t number, const std::string& filter,
                          int32_t filterMask, const std::string& extra);

    // How many times a folder or playlist file was read from disk (for tests and benchmarks).
    uint64_t DiskListings() const;
    // How many times a listing of the library's rows was read from the database (for tests
    // and benchmarks).
    uint64_t RowListings() const;
    // Drops every kept listing, of the disk and of the library's rows.
    void ForgetListings();

private:
    struct Window;
    struct Listing;
    struct Stamp;
    struct RowListing;

    HRESULT Children(CLibraryObject* container, Window& window, uint32_t client, int32_t kindMask,
                     bool visibleOnly, const std::string& parentText, bool members);
    HRESULT ChildContainers(int32_t kindMask, int32_t number, Window& window, uint32_t client,
                            const std::string& filter, int32_t filterMask, const std::string& extra,
                            const std::string& parentText, bool browse);
    HRESULT LinkedFiles(int32_t number, int32_t kindMask, bool visibleOnly, const std::string& parent,
                        Window& window, bool members);
    HRESULT SmartPlaylistItems(int32_t number, uint32_t client, int32_t kindMask, const std::string& parentText,
                               Window& window, bool members);
    // Reads the rows of a listing statement into `rows`: the first of the named columns numbers
    // the row, the others tell whether it is visible and titled. The statement's result.
    static int ReadRows(library::SqlStatement& statement, int number, int visible, int title, bool visibleOnly,
                        RowListing& rows);
    // The kept row listing for `key` while the library's content is unchanged (and, when
    // `numbered`, it holds the rows, not only their count); otherwise `read(rows)` lists the rows
    // (returning the SQLite result), kept when it succeeded. `unkept` holds a listing that is
    // not kept; `rc` is the reading's result.
    template <typename Read>
    const RowListing& ListRows(const std::string& key, bool numbered, std::unique_ptr<RowListing>& unkept, int& rc,
                               Read read);
    // Adds the items of the listed rows the window wants (each looked up by its number, its ID
    // carrying `parent` unless that is empty); counts the others. A listing that is not
    // numbered serves counting windows only.
    HRESULT AddRows(const RowListing& rows, bool visibleOnly, const std::string& parent, Window& window);
    // AddRows for rows listed with the result `rc`: a failed listing is logged under `operation`,
    // its rows read so far are still added, and the call then fails with E_UNEXPECTED.
    HRESULT AddListedRows(const RowListing& rows, int rc, const char* operation, bool visibleOnly,
                          const std::string& parent, Window& window);

    HRESULT WatchFolderContent(int32_t number, Window& window, bool members);
    HRESULT PlaylistFileEntries(const CLibraryObject& container, Window& window);
    HRESULT DiskFolder(const std::string& folder, int32_t traverse, const std::string& filter, Window& window,
                       int32_t number, const std::string& parentText);
    static std::string DiskFolderKey(const std::string& folder, int32_t traverse, const std::string& filter,
                                     int32_t number, const std::string& parentText);
    // The kept listing for `key` while what `stampPath` names is unchanged; otherwise
    // `read(entries)` lists it from disk, and the listing is kept when that thing did not change
    // meanwhile and has settled. An empty `stampPath` keeps nothing.
    // `naming`: a folder listing's naming, by which its files' entries are kept as names.
    template <typename Read>
    HRESULT FromDisk(const std::string& key, const std::string& stampPath, Window& window, Read read,
                     const FolderNaming* naming = nullptr);

    // The kept listing for `key` when its stamp still holds, else null.
    const Listing* FindListing(const std::string& key, const Stamp& stamp);
    const Listing* KeepListing(const std::string& key, const Stamp& stamp, LibraryObjectMap&& entries,
                               const FolderNaming* naming = nullptr);
    // The same for listings kept as counts only (no entries).
    const Listing* FindCount(const std::string& key, const Stamp& stamp);
    void KeepCount(const std::string& key, const Stamp& stamp, const LibraryObjectMap& entries);
    // Every stored watch folder's path, in row order, joined: part of a playlist listing's key,
    // since the set of folders decides which entries may be listed. Nothing when unreadable.
    std::optional<std::string> WatchFolderSignature();

    CMediaLibrary& m_Library;
    std::list<std::unique_ptr<Listing>> m_Listings;  // most recently used first
    std::list<std::unique_ptr<Listing>> m_Counts;    // most recently used first; no entries
    uint64_t m_DiskListings = 0;
    uint64_t m_NextGeneration = 1;
    std::list<std::unique_ptr<RowListing>> m_RowListings;  // most recently used first
    uint64_t m_RowListingReads = 0;
};
