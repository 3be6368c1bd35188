#pragma once
// library/: the media library of the service: its SQLite database of files and containers, the
// browsing of containers and folders, tags through the tag cache, and thumbnails.
//
// CMediaLibrary: the service's media library on one SQLite database, and the only class that
// talks to SQLite.
//
// Contract
// - One instance per service. The life cycle is: construct, GetDatabasePath, Open (or Create
//   when the file is missing), SetPragmas, then any operation from any thread, then Close.
// - Every public operation holds the process-wide database lock (library/DatabaseLock.h) for
//   its whole run. The operations documented "caller's lock" (Exec, the ...Impl operations,
//   the settings helpers) expect the caller to hold it; callers outside the library take a
//   DbLock around them. The connection is opened without SQLite's own mutex, so this lock is
//   all that keeps threads apart on it: nothing may use Handle() or Statements() without it.
// - Statements of fixed texts stay prepared for the life of the connection (Statements());
//   look-ups by number ("_ID=<n>") run on them with the number bound.
// - Results: bool, or HRESULT (S_OK, E_POINTER for a null argument, E_OUTOFMEMORY when an
//   entry cannot be made, E_UNEXPECTED for an SQLite failure). The SQLite code of the last
//   statement, failed or not, is kept and read with GetLastResult(); a failure is never
//   returned as a positive code that a caller could take for success.
// - Texts are UTF-8 on both sides (the database stores UTF-8). Paths keep their case.
// - Entries handed out belong to the caller (LibraryObjectMap, std::unique_ptr); entries
//   passed in are borrowed for the call.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "library/DatabaseLock.h"
#include "library/LibraryFilter.h"
#include "library/LibraryLookups.h"
#include "library/LibraryObject.h"
#include "library/LibraryResult.h"
#include "library/SqlStatement.h"

namespace platform::net {
class NeighbourTable;
}

inline constexpr int32_t kDatabaseVersion = 104;
// The tag cache's file (library/TagCache.h): the database's path with this added.
inline constexpr const char* kTagCacheSuffix = ".tags";

class CSmartPlaylistQuery;

// The state of the library's content at one moment: two equal versions mean that no row was
// written in between, through the library or by another connection to the file.
struct LibraryContentVersion {
    uint64_t connection = 0;   // which connection of the library (each open is a new one)
    int64_t dataVersion = 0;   // commits of other connections
    int64_t fileVersion = 0;   // every commit on the file seen so far, this connection's own
                               // (tables and indexes made or dropped among them) included
    int64_t changes = 0;       // rows this connection wrote
    bool operator==(const LibraryContentVersion&) const = default;
};

class CMediaLibrary {
public:
    class ReadScope;

    CMediaLibrary();
    // Closes a connection that is still open.
    ~CMediaLibrary();
    CMediaLibrary(const CMediaLibrary&) = delete;
    CMediaLibrary& operator=(const CMediaLibrary&) = delete;

    // ---- Database file and connection (all locked) ----

    // The database path: [DB] FileName of ORVSettings.ini in the database folder
    // (<Common Documents>/Brennix/Zorvan, made when missing). An empty or missing key gets the
    // default <folder>/Zorvan.db, written back. False when the folder cannot be made or the
    // default cannot be written.
    bool GetDatabasePath(std::string& path);
    // Opens an existing library database, empties fixed node 2 and upgrades an older schema.
    // False (file untouched) when the file is missing, is not an SQLite database or has no
    // readable schema version.
    bool Open(const std::string& path);
    // Builds a new database at `path` with the schema and the default content. Refuses a path
    // where something exists already; removes what it made when the schema cannot be built.
    bool Create(const std::string& path);
    // synchronous=NORMAL, temp_store=MEMORY and a large page cache; false at the first failure.
    bool SetPragmas();
    // Returns once no other operation holds the database lock.
    HRESULT WaitForIdle();
    // Closes the connection; true when SQLite closed it.
    bool Close();
    bool IsOpen() const { return m_pDb != nullptr; }

    // sqlite3_last_insert_rowid (the low 32 bits).
    int32_t GetLastInsertID();
    // Runs one or more statements; E_POINTER for null, E_UNEXPECTED on failure.
    HRESULT ExecuteSQL(const char* sql);
    // The SQLite result code of the last statement the library ran.
    int GetLastResult() const { return m_nLastResult; }
    // SQLite's text for the last failure (with the system's error text when there was one);
    // empty when nothing has failed.
    std::string GetLastErrorText() const;
    // Empty while the database takes writes; once a statement has failed for want of
    // storage (a read-only file or folder, a full disk, an I/O error) the cause of the first
    // such failure. Reads may go on meanwhile.
    std::string GetWriteFault() const;

    // File kind of a path from its extension (".mp3" -> 1), case-sensitive; 0 when unknown.
    int32_t GetTypeFromExtension(std::string_view path) const;

    // ---- Writing entries (locked) ----

    // Inserts the entry. Its kind is the entry's own; an entry whose object ID carries no
    // number (empty, or a bare prefix) becomes a new row. A stored media item gets its new
    // object ID (prefix + number), the title and extension it was stored with, and the
    // follow-up look-ups (LibraryLookups.h). The item's row and its additional-information row
    // are written together or not at all. Containers keep their object ID; GetLastInsertID
    // gives the new number.
    HRESULT AddObject(CLibraryObject* entry, bool lookup, bool extensionFlag);
    // Rewrites the entry's row (kind 1024 is not updated).
    HRESULT UpdateObject(CLibraryObject* entry);
    // Deletes the entry's row with what it owns: for a media item its links, thumbnail and
    // additional-information rows; for a container its links, address rules and (through the
    // trigger) smart-playlist rules. One transaction.
    HRESULT DeleteObject(CLibraryObject* entry);
    // Deletes every container below the container (not the container itself), at any depth,
    // in one transaction. Media items are not touched.
    HRESULT DeleteChildren(CLibraryObject* container);
    // Stores the item's lyrics in its additional-information row.
    HRESULT SetLyrics(const CMediaItem& item, const std::string& lyrics);
    // A copy with single quotes doubled (see also EscapeSQLLikeText in LibraryFilter.h).
    std::string EscapeSQLText(const std::string& text);

    // ---- Queries (locked) ----
    //
    // `parentText` is the object ID through which the client reached the rows: "-1" none
    // (entries get plain IDs), "0" the root ("bnx-pn:0"), anything else is used as it is.
    // `client` is the client's IPv4 number; 0 skips the folder-permission check.

    // Adds the entries of the kinds in `kindMask` that meet `condition` (an SQL fragment the
    // caller built from numbers or escaped text) to the map. E_UNEXPECTED when a statement
    // fails; the entries added before stay in the map.
    HRESULT QueryObjects(int32_t kindMask, const std::string& condition, LibraryObjectMap& map,
                         uint32_t client, bool visibleOnly, const std::string& parentText);
    // The one visible entry with that number; `entry` stays empty unless exactly one exists.
    HRESULT GetObjectByID(int32_t number, int32_t kindMask, std::unique_ptr<CLibraryObject>& entry);
    // The one visible entry an object-ID text names, its ID built with `parentText`.
    HRESULT GetObjectByObjectID(const std::string& objectID, std::unique_ptr<CLibraryObject>& entry,
                                const std::string& parentText);
    // Whether an object-ID text names a servable object: a visible media item's row, or for
    // the path kinds a regular file inside a stored watch folder.
    bool ObjectExists(const std::string& objectID);
    // First column of the first row of "SELECT * FROM <table> <condition>"; -1 for none.
    int32_t FindFirstID(const std::string& table, const std::string& condition);
    // The distinct values of a column, sorted without regard to case.
    void GetColumnValues(std::vector<std::string>& values, const std::string& table,
                         const std::string& column, const std::string& trailing, bool numericOnly,
                         bool unique, int32_t kind);

    // ---- Devices and folder permissions (locked) ----

    // The device gate: a known device (IPv4 and MAC) gets its stored status; a new one is
    // stored with status 1 or 0 by the Connection setting (1 when unreadable). True asks the
    // caller to announce the new device (Quillnote setting above 0). `status` 1 admits.
    // `macUsed`, when given, receives the hardware address the answer was found for.
    bool CheckDevice(uint32_t ip, int32_t reserved, int32_t& status, std::string* macUsed = nullptr);
    // True when an address rule of the container applies to the client; `allowed` then says
    // whether it lets the client in. False (allowed untouched) when no rule applies.
    bool CheckFolderPermission(uint32_t client, int32_t number, bool& allowed);
    // The hardware address CheckDevice pairs with `ip` ("3C:22:FB:0A:1B:FF", empty when
    // unknown). Takes no database lock: the neighbour table guards itself.
    std::string DeviceAddress(uint32_t ip);
    // GetContentVersion under the lock.
    bool ReadContentVersion(LibraryContentVersion& version);
    // Where hardware addresses come from (the kernel's table unless a test sets another).
    // Not owned; must outlive the library.
    void SetNeighbourTable(platform::net::NeighbourTable* table);
    // The follow-up work of AddObject. Not owned; must outlive the library. Null restores
    // the one that does nothing.
    void SetLookups(ILibraryLookups* lookups);

    // ---- Caller's lock ----

    bool Exec(const char* sql);
    bool BeginTransaction();
    void InsertDefaultSettings();
    // Setting columns of the one ORVSettings row: "Connection", "Quillnote", "DatabaseVersion".
    void SetSetting(const char* column, const std::string& value);
    bool GetSetting(const char* column, std::string& value);
    bool GetSettingInt(const char* column, int32_t& value);
    bool LoadExtensionTypes();
    // One ORVDevices row; E_UNEXPECTED on failure.
    HRESULT InsertDevice(const std::string& name, uint32_t ip, const std::string& mac, int32_t status);
    // The neighbour's hardware address as "3C:22:FB:0A:1B:FF"; unchanged when unknown.
    void GetMACAddress(uint32_t ip, std::string& mac);
    bool CheckFolderPermissionImpl(uint32_t client, int32_t number, bool& allowed);

    HRESULT AddObjectImpl(CLibraryObject* entry, bool lookup, bool extensionFlag);
    HRESULT DeleteChildrenImpl(CLibraryObject* container);
    // Deletes the containers below `number` (and `number` itself unless it is fixed node 2)
    // with what they own, and the burn-file links of `number`, in one transaction.
    HRESULT DeletePlaylistTree(int32_t number);

    HRESULT QueryObjectsImpl(int32_t kindMask, const std::string& condition, LibraryObjectMap& map,
                             uint32_t client, bool visibleOnly, const std::string& parentText);
    // The containers whose parent is `number`, in row order: what QueryObjectsImpl gives for
    // every container kind and the condition "ParentID=<number> ORDER BY ROWID ASC", on a kept
    // statement.
    HRESULT QueryChildContainersImpl(int32_t number, LibraryObjectMap& map, uint32_t client,
                                     const std::string& parentText);
    HRESULT GetObjectByIDImpl(int32_t number, int32_t kindMask, std::unique_ptr<CLibraryObject>& entry);
    HRESULT GetObjectByIDEx(int32_t kindMask, int32_t number, std::unique_ptr<CLibraryObject>& entry,
                            bool visibleOnly);
    HRESULT GetObjectByObjectIDImpl(const std::string& objectID, std::unique_ptr<CLibraryObject>& entry,
                                    const std::string& parentText);
    // 1 or 0 for "SELECT EXISTS(<query>)"; -1 when no row comes back.
    int32_t QueryExists(const std::string& query);
    int32_t FindFirstIDImpl(const std::string& table, const std::string& condition);
    void GetColumnValuesImpl(std::vector<std::string>& values, const std::string& table,
                             const std::string& column, const std::string& trailing, bool numericOnly,
                             bool unique, int32_t kind);
    void GetDistinctValues(CSortedStringArray& values, const std::string& table,
                           const std::string& column, const std::string& trailing, bool numericOnly,
                           bool unique, int32_t kind);
    // Items of files on disk (kinds 2048 and 16384), built by the disk listings.
    HRESULT GetPathItemFFImpl(const std::string& path, LibraryObjectMap& map);
    HRESULT GetPathItemRFImpl(const std::string& path, LibraryObjectMap& map);
    // Whether `path` is a regular file whose canonical path lies inside the canonical path
    // of a stored watch folder.
    bool IsInsideWatchFolderImpl(const std::string& path);

    // Stores every rule of the query as an ORVPlaylistSQL row.
    HRESULT InsertSmartPlaylistRules(const CSmartPlaylistQuery& query);
    // Loads the playlist's rules into the query and builds its condition.
    HRESULT ReadSmartPlaylistRules(int32_t number, CSmartPlaylistQuery& query);

    // The browse filter (empty in the service; smart playlists consult it).
    const CLibraryFilter& GetFilter() const { return m_Filter; }
    CLibraryFilter& GetFilter() { return m_Filter; }
    sqlite3* Handle() const { return m_pDb; }
    // Prepared statements of fixed texts kept for the life of the connection (finalised by
    // Close); see library/SqlStatement.h.
    library::StatementCache& Statements() { return m_Statements; }
    // The statement QueryObjectsImpl runs for the items of every file kind (mask 63) that meet
    // `condition`.
    static std::string AllFilesQueryText(const std::string& condition);
    // The current content version; false when it cannot be read (nothing may then be taken
    // for unchanged).
    bool GetContentVersion(LibraryContentVersion& version);
    // Puts back a result code that clean-up statements overwrote.
    void RestoreLastResult(int rc);

private:
    bool OpenConnection(const std::string& path, bool create);
    bool ReadVersion(int32_t& version);
    bool CreateSchema();
    bool UpgradeSchema(int32_t version);
    HRESULT CreateDefaultContent();
    // Logs "<operation>: failed(<SQLite text>)", keeps `rc` as the last result.
    HRESULT Fail(const char* operation, int rc);
    // After a failed statement: keeps its text and, for a failure of storage, reports the
    // first of each operation on stderr and the system log and keeps the write fault.
    void NoteFailure(const char* operation, int rc);
    // Adds the containers of the statement's ORVPlaylist rows (those the client may see) and
    // finalises it.
    HRESULT AddContainerRows(library::SqlStatement& statement, LibraryObjectMap& map, uint32_t client,
                             const std::string& parent);
    // Runs a prepared statement once and finalises it: S_OK, or Fail with its code.
    HRESULT RunOnce(library::SqlStatement& statement, const char* operation);
    // Runs each statement once with ?1 bound to `number`, stopping at the first failure.
    HRESULT RunEachWithNumber(std::initializer_list<const char*> statements, int32_t number,
                              const char* operation);
    // Deletes the containers below `number` with what they own; with `includeSelf` also
    // `number` itself, with `burnLinks` the burn-file links of `number`. One savepoint.
    HRESULT DeleteContainerTree(int32_t number, bool deletableOnly, bool includeSelf, bool burnLinks,
                                const char* operation);
    HRESULT InsertContainer(CLibraryObject& entry, int32_t number);
    HRESULT InsertMediaItem(CLibraryObject& entry, bool lookup, bool extensionFlag);
    void RunFollowUps(CMediaItem& item, bool lookup);
    HRESULT DeleteMediaItemRows(int32_t number);
    HRESULT UpdateContainer(const CLibraryObject& entry, int32_t number);
    HRESULT UpdateMediaItem(const CLibraryObject& entry, int32_t number);
    // Deletes a container's row with its links and address rules.
    HRESULT DeleteContainerRows(int32_t number);
    // Numbers of the containers below `number` at any depth (each once, cycles cut); with
    // `deletableOnly` the walk follows only the kinds DeleteObject removes.
    HRESULT CollectDescendants(int32_t number, std::vector<int32_t>& descendants, bool deletableOnly);
    void CloseConnection();

    sqlite3* m_pDb = nullptr;
    library::StatementCache m_Statements;
    uint64_t m_nConnection = 0;  // raised by every open
    std::atomic<int> m_nLastResult{SQLITE_OK};  // read by callers on other threads
    mutable std::mutex m_faultLock;             // guards the two texts below
    std::string m_strLastError;
    std::string m_strWriteFault;
    std::unordered_map<std::string, int32_t> m_ExtensionTypes;
    CLibraryFilter m_Filter;
    platform::net::NeighbourTable* m_pNeighbours = nullptr;
    ILibraryLookups* m_pLookups = nullptr;
};

// Holds the database lock and, unless a transaction is open already, one read transaction for
// its life: the statements run meanwhile share one file lock and one check of the file for
// changes, where SQLite would otherwise take and drop the lock around every statement (most
// of the cost of a look-up by number). They also see one state of the file. Only for reading:
// nothing that writes may run inside.
class CMediaLibrary::ReadScope {
public:
    explicit ReadScope(CMediaLibrary& library);
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

private:
    library::DbLock m_lock;
    CMediaLibrary& m_library;
    bool m_began = false;
};
