#pragma once
// CMediaLibrary: the service's media library on one SQLite database, and the only class that
// talks to SQLite.
//
// Contract
// - One instance per service. The life cycle is: construct, GetDatabasePath, Open (or Create
//   when the file is missing), SetPragmas, then any operation from any thread, then Close.
// - Every public operation holds the process-wide database lock (library/DatabaseLock.h) for
//   its whole run. The operations documented "caller's lock" (Exec, the ...Impl operations,
//   the settings helpers) expect the caller to hold it; callers outside the library take a
//   DbLock around them.
// - Results: bool, or HRESULT (S_OK, E_POINTER for a null argument, E_OUTOFMEMORY when an
//   entry cannot be made, E_UNEXPECTED for an SQLite failure). The SQLite code of the last
//   statement, failed or not, is kept and read with GetLastResult(); a failure is never
//   returned as a positive code that a caller could take for success.
// - Texts are UTF-8 on both sides (the database stores UTF-8). Paths keep their case.
// - Entries handed out belong to the caller (LibraryObjectMap, std::unique_ptr); entries
//   passed in are borrowed for the call.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "library/DatabaseLock.h"
#include "library/LibraryFilter.h"
#include "library/LibraryObject.h"
#include "library/LibraryResult.h"

inline constexpr int32_t kDatabaseVersion = 104;

class CSmartPlaylistQuery;

class CMediaLibrary {
public:
    CMediaLibrary();
    // Does not close the connection: Close must run first.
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

    // File kind of a path from its extension (".mp3" -> 1), case-sensitive; 0 when unknown.
    int32_t GetTypeFromExtension(std::string_view path) const;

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

    // Inserts the entry (containers now; media items are written by the item writer).
    HRESULT AddObjectImpl(CLibraryObject* entry, bool lookup, bool extensionFlag);
    // Deletes the containers below `number` (and `number` itself unless it is fixed node 2)
    // with what they own, and the burn-file links of `number`, in one transaction.
    HRESULT DeletePlaylistTree(int32_t number);

    // Stores every rule of the query as an ORVPlaylistSQL row.
    HRESULT InsertSmartPlaylistRules(const CSmartPlaylistQuery& query);
    // Loads the playlist's rules into the query and builds its condition.
    HRESULT ReadSmartPlaylistRules(int32_t number, CSmartPlaylistQuery& query);

    // The browse filter (empty in the service; smart playlists consult it).
    const CLibraryFilter& GetFilter() const { return m_Filter; }
    CLibraryFilter& GetFilter() { return m_Filter; }
    sqlite3* Handle() const { return m_pDb; }
    // Puts back a result code that clean-up statements overwrote.
    void RestoreLastResult(int rc);

private:
    bool OpenConnection(const std::string& path, bool create);
    bool ReadVersion(int32_t& version);
    bool CreateSchema();
    bool UpgradeSchema(int32_t version);
    HRESULT CreateDefaultContent();
    // Logs "<operation>: <what> failed(<SQLite text>)", keeps `rc` as the last result.
    HRESULT Fail(const char* operation, int rc);
    HRESULT InsertContainer(CLibraryObject& entry, int32_t number);
    HRESULT InsertMediaItem(CLibraryObject& entry, bool lookup, bool extensionFlag);
    // Deletes a container's row with its links and address rules.
    HRESULT DeleteContainerRows(int32_t number);
    HRESULT CollectDescendants(int32_t number, std::vector<int32_t>& descendants);
    void CloseConnection();

    sqlite3* m_pDb = nullptr;
    int m_nLastResult = SQLITE_OK;
    std::unordered_map<std::string, int32_t> m_ExtensionTypes;
    CLibraryFilter m_Filter;
};
