#pragma once
// CContentDirectoryService: the service object behind the device's ContentDirectory:1 service.
// It answers Browse (and, for Xbox 360 consoles, Search) with DIDL-Lite built from the media
// library, keeps the container update IDs that local programs set through the device-control
// object, and raises the service's events.
//
// Contract
// - Set-up: construct, SetHttpServer, SetMediaLibrary, then hand the object to the host. The
//   server handle and the library are borrowed and must outlive the object's last action.
// - Every Browse and Search passes the caller gate first: the caller's IPv4 address (from the
//   endpoint information) goes to the library's device gate; a device seen for the first time
//   may be announced through the notifier (NotifierHandOff.h); a refused device gets 705.
//   Then the requested container must be visible to that address under the folder
//   permissions (719).
// - Actions return UPnP error numbers: 0, 402 invalid arguments, 501 action failed (an answer
//   longer than didl::kMaxResultLength UTF-16 units), 705, 719. A library query that fails
//   gives an empty document and 0.
// - Results: NumberReturned counts the entries written into Result; TotalMatches counts the
//   entries that a client could list (every titled entry of the container); UpdateID is the
//   number of the requested object. Listing stops at RequestedCount or once Result has reached
//   didl::kStopLength UTF-16 units, also in the Xbox 360 forms.
// - Object IDs that carry a file-system path are served only inside the stored watch folders.
// - Threads: actions arrive on the host's worker threads, several at once. The update IDs and
//   the capability texts are guarded by the data lock; every library call takes the library's
//   own lock; a document and its entries belong to the one call that builds them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "library/ContainerBrowser.h"
#include "library/LibraryObject.h"
#include "library/MediaLibrary.h"
#include "mediaserver/http/UlvexHttpServer.h"
#include "mediaserver/upnp/DidlFragmentCache.h"
#include "mediaserver/upnp/DidlLite.h"
#include "mediaserver/upnp/UPnPServiceObject.h"

class CMediaLibrary;

// The caller's dotted IPv4 text as the library's client number (a.b.c.d -> a*2^24 + b*2^16 +
// c*2^8 + d): digits build a part, a dot closes one, other characters are skipped.
uint32_t AddressToNumber(std::string_view address);

// The artist that an Xbox 360 names in its search criteria on container "1", '... and
// (upnp:artist = "Name")': the text after the pattern without blanks, quotes and closing
// parentheses at its ends. False when the criteria name none.
bool ArtistOfSearchCriteria(const std::string& criteria, std::string& artist);

class CContentDirectoryService final : public CUPnPServiceObject {
public:
    using ULONG = platform::com::ULONG;
    using IUPnPRemoteEndpointInfo = platform::upnp::IUPnPRemoteEndpointInfo;

    // The update ID with which a container enters the update-ID map.
    static constexpr ULONG kInitialContainerUpdateID = 1;
    // Xbox 360 answers hold at most this many entries.
    static constexpr ULONG kXbox360MaxCount = 1000;

    CContentDirectoryService();
    ~CContentDirectoryService() override;

    void SetHttpServer(HULVEXHTTP server);
    // Keeps the library and hands it to the HTTP server.
    void SetMediaLibrary(CMediaLibrary* library);

    // ---- State variables (402 for a null out place) ----
    LONG get_ContainerUpdateIDs(std::string* pContainerUpdateIDs);  // "id,updateid,..." in key order
    LONG get_SystemUpdateID(ULONG* pSystemUpdateID);
    LONG get_SortCapabilities(std::string* pSortCapabilities);
    LONG get_SearchCapabilities(std::string* pSearchCapabilities);

    // ---- Actions ----
    // `caller` may be null (a local call): the address is then empty, number 0.
    // A null Result, NumberReturned, TotalMatches or UpdateID gives 402. Result is left empty
    // ("none") for every answer but a successful one.
    LONG Browse(IUPnPRemoteEndpointInfo* caller, const std::string& ObjectID, const std::string& BrowseFlag,
                const std::string& Filter, ULONG StartingIndex, ULONG RequestedCount, const std::string& SortCriteria,
                std::string* pResult, ULONG* pNumberReturned, ULONG* pTotalMatches, ULONG* pUpdateID);
    LONG Search(IUPnPRemoteEndpointInfo* caller, const std::string& ContainerID, const std::string& SearchCriteria,
                const std::string& Filter, ULONG StartingIndex, ULONG RequestedCount, const std::string& SortCriteria,
                std::string* pResult, ULONG* pNumberReturned, ULONG* pTotalMatches, ULONG* pUpdateID);
    LONG GetSearchCapabilities(std::string* pSearchCaps);
    LONG GetSortCapabilities(std::string* pSortCaps);
    LONG GetSystemUpdateID(ULONG* pId);

    // ---- Container update IDs (what the device-control object calls) ----
    HRESULT ContainerUpdateIDExists(const std::string& containerID);  // S_OK or S_FALSE
    // A new ID enters with kInitialContainerUpdateID; a known one is raised by 2.
    HRESULT AddContainerUpdateID(const std::string& containerID);
    HRESULT DeleteContainerUpdateID(const std::string& containerID);
    // Events of ContainerUpdateIDs and SystemUpdateID through the advised sink (S_OK without).
    HRESULT SendContainerUpdateIDsEvent();
    HRESULT SendSystemUpdateIDEvent();

    // ---- SystemUpdateID ----
    // SystemUpdateID rises by one whenever the content a client can browse has changed since it
    // was last read: the library's content version moved (any write to the library, through it
    // or by another program), or ContentChanged was called (files on disk, which the library
    // does not store). It starts at 0 when the library is set. While a sink is
    // advised, a watch thread reads the version every kContentPoll and events SystemUpdateID
    // when it has risen, at most once every kEventModeration (the variable is moderated, so a
    // burst of changes is one event carrying the latest value).
    static constexpr std::chrono::milliseconds kContentPoll{1000};
    static constexpr std::chrono::milliseconds kEventModeration{2000};
    // Files in a watched folder appeared, went or changed. Any thread.
    void ContentChanged();
    // Advise starts the watch thread, Unadvise ends it (waiting for it).
    HRESULT Advise(IUnknown* subscriber) override;
    HRESULT Unadvise(IUnknown* subscriber) override;

    // ---- Xbox 360 forms (after the caller gate; `address` is the caller's number) ----
    LONG BrowseXBox360(uint32_t address, const std::string& ObjectID, const std::string& BrowseFlag,
                       const std::string& Filter, ULONG StartingIndex, ULONG RequestedCount,
                       const std::string& SortCriteria, std::string* pResult, ULONG* pNumberReturned,
                       ULONG* pTotalMatches, ULONG* pUpdateID);
    LONG SearchXBox360(uint32_t address, const std::string& ContainerID, const std::string& SearchCriteria,
                       const std::string& Filter, ULONG StartingIndex, ULONG RequestedCount,
                       const std::string& SortCriteria, std::string* pResult, ULONG* pNumberReturned,
                       ULONG* pTotalMatches, ULONG* pUpdateID);

    // ---- DIDL-Lite writers ----
    // One item or container element for the entry (borrowed); `parentText` is the ID the
    // client reached it through. False when nothing was written: an item whose type cannot be
    // found or that the HTTP server does not know.
    bool WriteItem(didl::CDidlDocument& document, const CLibraryObject& entry, const std::string& path,
                   const std::string& parentText);
    // The Xbox 360 form of the element.
    bool WriteContainer(didl::CDidlDocument& document, const CLibraryObject& entry, const std::string& path,
                        const std::string& parentText);
    // MIME text (the stored protocolInfo, else the content type of the path's extension) and
    // upnp:class of an item. False when the content type cannot be had.
    bool GetUpnpClass(const std::string& path, std::string& mime, std::string& upnpClass, const CLibraryObject& entry);
    static const char* GetJpegProfile(int width, int height) { return didl::JpegProfile(width, height); }

    // The picture a variant resource is rendered from: for audio and video the stored
    // thumbnail, for other items the item's own size and colour depth.
    struct SourcePicture {
        int width = 0;
        int height = 0;
        int colorDepth = 0;
    };
    SourcePicture GetSourcePicture(const CMediaItem& item);
    // Size and colour depth of variant `kind` of the source (0 x 0 for kinds without a box).
    static void GetImageSize(const SourcePicture& source, int32_t kind, int& width, int& height, int& colorDepth);
    // One res element for variant `kind` (0x8001..0x8006 JPEG, 0x8007..0x8009 PNG) of the item
    // whose object ID is `objectID`. False when its URL cannot be had.
    bool AddImageResources(didl::CDidlDocument& document, int32_t kind, const std::string& path,
                           const SourcePicture& source, const std::string& objectID);
    bool AddPngResources(didl::CDidlDocument& document, int32_t kind, const std::string& path,
                         const SourcePicture& source, const std::string& objectID);

    // Browse pages copied whole from the page cache (for tests and benchmarks).
    uint64_t KeptPagesServed() const { return m_keptPagesServed.load(std::memory_order_relaxed); }

protected:
    LONG OnAction(std::string_view action, const UPnPArguments& in, UPnPArguments& out,
                  IUPnPRemoteEndpointInfo* caller) override;
    LONG OnVariable(std::string_view variable, std::string* value) override;

private:
    // A copy of a capability text (guarded by the data lock), logged as `operation`.
    LONG CopyCapabilities(const std::string& capabilities, std::string* out, const char* operation);
    // The library's answers that every Browse asks again (device admission, folder
    // permissions, watch-folder rows), kept while the library's content is unchanged: an action
    // reads the content version once (Sync) and looks the answers up; an answer is kept only
    // under the version its action read, so one read before a write is never kept after it.
    // Bounded: past kMaxAnswers everything is forgotten.
    class LibraryAnswers {
    public:
        static constexpr size_t kMaxAnswers = 4096;
        using Version = std::optional<LibraryContentVersion>;

        // The library's content version now (none when it cannot be read: nothing is kept);
        // what was kept for another version is forgotten.
        Version Sync(CMediaLibrary& library);
        std::optional<int32_t> FindDevice(uint32_t address, const std::string& mac);
        void KeepDevice(const Version& seen, uint32_t address, const std::string& mac, int32_t status);
        // (a rule applies, it allows)
        std::optional<std::pair<bool, bool>> FindPermission(uint32_t address, int32_t number);
        void KeepPermission(const Version& seen, uint32_t address, int32_t number, std::pair<bool, bool> answer);
        // The stored watch folder `number` (null: none stored); nullopt when not kept.
        std::optional<std::shared_ptr<const CWatchFolderContainer>> FindWatchFolder(int32_t number);
        void KeepWatchFolder(const Version& seen, int32_t number, std::shared_ptr<const CWatchFolderContainer> row);

    private:
        bool MayKeepLocked(const Version& seen);

        std::mutex m_lock;
        Version m_version;
        std::map<std::pair<uint32_t, std::string>, int32_t> m_devices;
        std::map<std::pair<uint32_t, int32_t>, std::pair<bool, bool>> m_permissions;
        std::map<int32_t, std::shared_ptr<const CWatchFolderContainer>> m_watchFolders;
    };

    // The caller gate: address, device admission with the notifier hand-off. 0 or 705.
    // `seen` receives the library's content version the action's answers are kept under.
    LONG CheckCaller(IUPnPRemoteEndpointInfo* caller, const char* operation, uint32_t& address,
                     LibraryAnswers::Version* seen = nullptr);
    // Folder permission of object `number` for the caller: 0 or 719.
    LONG CheckPermission(uint32_t address, int32_t number, const char* operation,
                         const LibraryAnswers::Version* seen = nullptr);
    // Result of a finished document: 0, or 501 (with Result left empty) when it is too long.
    LONG FinishResult(didl::CDidlDocument& document, std::string* pResult, const char* operation);
    void LogAnswer(const char* operation, const std::string& result, ULONG returned, ULONG total, ULONG updateID);

    // What one page of a disk listing takes from the kept elements (DidlFragmentCache): the
    // elements found by path, the identity of the files not found (to keep what is written for
    // them), and the MIME types and base URL they were checked against. One Browse call's own.
    struct PageElements {
        std::string parent;
        std::string baseUrl;
        std::unordered_map<std::string, std::string> mimes;  // extension -> MIME type
        struct Found {
            std::shared_ptr<const didl::WrittenElement> element;
            library::TagKey file;
        };
        // Keyed by the page's entries themselves, which stay where they are until it is written.
        std::unordered_map<const CLibraryObject*, Found> found;
        std::unordered_map<std::string, library::TagKey> unkept;
        // The page as it was written, while every entry of it was a kept (or newly kept)
        // element: what the page cache keeps of it.
        bool whole = true;
        didl::DidlPageCache::Page written;
    };
    // The page of a kept disk listing written from the page cache when the page, its files,
    // their MIME types and the base URL are all as they were kept; false (nothing written)
    // otherwise.
    bool WriteKeptPage(didl::CDidlDocument& document, CObjectID& id, const CWatchFolderContainer& watchFolder,
                       PageElements& page, ULONG start, ULONG count, ULONG& written, ULONG& listable);
    // Keeps the page just written when it was made of kept elements only and holds every
    // entry the listing has for it.
    void KeepWrittenPage(PageElements& page, const CContainerBrowser::ListingCount& listed, ULONG start, ULONG count,
                         ULONG written);
    // The MIME type kept elements of the file are checked against; false when it has none.
    bool PageMime(PageElements& page, const CMediaItem& item, std::string& mime);
    // The callback by which a disk listing skips reading the files whose element is kept.
    CContainerBrowser::KnownFile KeptElementCheck(PageElements& page);
    // WriteItem through the kept elements: a file found for the page is copied in, one read
    // for it is written and kept when nothing it was written from can change unseen.
    bool WritePageItem(didl::CDidlDocument& document, CLibraryObject& entry, PageElements& page);
    // Adds a kept element of the page to what the page cache may keep of it.
    void RecordPageElement(PageElements& page, const CMediaItem& item, const library::TagKey& file,
                           std::shared_ptr<const didl::WrittenElement> element);

    // BrowseMetadata and BrowseDirectChildren into `map`. Each returns false when the ID names
    // no object (a failed library query is not that: it gives an empty answer).
    bool ListMetadata(CObjectID& id, LibraryObjectMap& map, const LibraryAnswers::Version* seen);
    // One page of the children: the titled ones from position `start`, at most `count` of them
    // (0: to the end), with the number of all children and of the titled ones.
    // A subfolder's page comes from `watchFolder`, the watch folder WatchFolderOfSubfolder found.
    bool ListChildren(const std::string& objectID, CObjectID& id, uint32_t address, LibraryObjectMap& map,
                      ULONG start, ULONG count, CContainerBrowser::ListingCount& listed, PageElements& page,
                      const CWatchFolderContainer* watchFolder);
    // The stored watch folder of a subfolder ID's number; null when none is stored or the
    // subfolder's path is not a folder inside it.
    std::unique_ptr<CWatchFolderContainer> WatchFolderOfSubfolder(const CObjectID& id,
                                                                  const LibraryAnswers::Version* seen = nullptr);
    // childCount of a container element.
    size_t CountMembers(const CLibraryObject& container);
    // A file entry from a playlist or disk listing that carries no number of its own is
    // served by its path.
    static void GivePathIdentity(CLibraryObject& entry);
    // Writes the Xbox 360 entries of `map` (titled ones, from StartingIndex, up to the count).
    void WriteXbox360Entries(didl::CDidlDocument& document, LibraryObjectMap& map, const std::string& appendID,
                             const std::string& parentText, ULONG StartingIndex, ULONG RequestedCount,
                             ULONG& written, ULONG& listable);

    bool FindUrl(const std::string& key, std::string& url);

    // SystemUpdateID after taking in the library's content version `now` (none: unreadable,
    // nothing to compare). Guarded by the data lock.
    ULONG SystemUpdateIDAt(const std::optional<LibraryContentVersion>& now);
    // SystemUpdateID after reading the library's content version.
    ULONG CurrentSystemUpdateID();
    void WatchContent(ULONG subscribed);
    void StopContentWatch();

    std::mutex m_dataLock;  // the update IDs, the capability texts and the content watch's state
    std::map<std::string, ULONG> m_containerUpdateIDs;
    ULONG m_systemUpdateID = 0;
    std::optional<LibraryContentVersion> m_seenVersion;  // the content version SystemUpdateID is at
    std::condition_variable m_contentWake;
    bool m_watching = false;
    std::thread m_contentWatch;
    std::mutex m_watchStartLock;  // Advise and Unadvise, so one thread at most is started
    std::string m_sortCapabilities;
    std::string m_searchCapabilities;

    HULVEXHTTP m_hHttpServer = nullptr;
    CMediaLibrary* m_pMediaLibrary = nullptr;
    std::unique_ptr<CContainerBrowser> m_pBrowser;
    didl::DidlFragmentCache m_keptElements;
    didl::DidlPageCache m_keptPages;
    std::atomic<uint64_t> m_keptPagesServed{0};
    LibraryAnswers m_answers;
};
