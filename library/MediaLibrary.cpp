// CMediaLibrary: database file, connection, schema, settings row and extension map.
#include "library/MediaLibrary.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>

#include "foundation/log/Fault.h"
#include "foundation/log/LogClient.h"
#include "library/LibrarySchema.h"
#include "library/SmartPlaylist.h"
#include "library/SqlStatement.h"
#include "library/TagCache.h"
#include "platform/maker/Shelfres.h"
#include "platform/win/Folders.h"
#include "platform/win/Profile.h"

namespace fs = std::filesystem;
using library::DbLock;
using library::SqlStatement;
using namespace platform::maker;

namespace {

constexpr uint32_t kLocalDeviceIP = 2130706433;  // 127.0.0.1
constexpr int32_t kFixedNode2 = 2;

struct ExtensionList {
    int32_t kind;
    std::initializer_list<const char*> extensions;
};

const ExtensionList kExtensionLists[] = {
    {LibraryKind::Audio,
     {".au", ".ape", ".fla", ".flac", ".m4a", ".m4b", ".m4p", ".mp+", ".mp2", ".mp3", ".mpc", ".ogg",
      ".wav", ".wave", ".wma"}},
    {LibraryKind::Image,
     {".afp", ".ai",  ".art", ".bmp", ".cal", ".cgm", ".cit", ".cmp", ".cmw", ".cmx", ".cpt",
      ".cdr", ".cut", ".dxf", ".eps", ".fax", ".flc", ".fli", ".fpx", ".gif", ".ica", ".iff",
      ".itg", ".img", ".j2k", ".j6i", ".jbg", ".jp2", ".jpeg", ".jpe", ".jpg", ".mac", ".pcd",
      ".pct", ".pdd", ".pic", ".png", ".psd", ".ptk", ".riff", ".rif", ".thm", ".tif"}},
    {LibraryKind::Video,
     {".3gp", ".3g2", ".amc", ".asf", ".avi", ".divx", ".m2p", ".m2t", ".m2ts", ".m2v", ".m4v",
      ".mkv", ".mov", ".mp4", ".mpeg", ".mpg", ".ogm", ".rm", ".rmvb", ".wmv", ".vob", ".vro"}},
    {LibraryKind::Document, {".doc", ".pdf", ".ppt", ".pps"}},
};

// The default smart playlists of a new database and their one rule.
struct DefaultPlaylist {
    uint32_t title;
    uint32_t description;
    const char* treeToken;
    int32_t column;   // 0: no rule
    int32_t operand;
    int32_t number;   // the value of a numeric rule; text rules compare with the empty text
};

const DefaultPlaylist kDefaultPlaylists[] = {
    {461, 233, "%ARTIST%ALBUM", 10, 3, 0},
    {14, 234, "%GENRE%ARTIST", 12, 3, 0},
    {475, 235, "%YEAR%GENRE%ARTIST%ALBUM", 13, 4, 0},
    {236, 237, "", 2, 1, LibraryKind::Audio},
    {238, 239, "", 2, 1, LibraryKind::Image},
    {240, 241, "", 2, 1, LibraryKind::Video},
    {242, 243, "%FILETYPE", 8, 3, 0},
    {244, 245, "", 33, 4, 0},
    {246, 247, "", 5, 4, 0},
    {248, 249, "", 0, 0, 0},
    {255, 256, "", 39, 3, 0},
};

const char* const kSettingColumns[] = {"Connection", "Quillnote", "DatabaseVersion"};

bool IsSettingColumn(const char* column)
{
    if (!column)
        return false;
    for (const char* known : kSettingColumns)
        if (std::string_view(known) == column)
            return true;
    return false;
}

} // namespace

CMediaLibrary::CMediaLibrary() = default;

CMediaLibrary::~CMediaLibrary()
{
    // A connection left open would leak its handle and an unfinished journal.
    DbLock lock;
    CloseConnection();
}

HRESULT CMediaLibrary::Fail(const char* operation, int rc)
{
    m_nLastResult = rc;
    SERVICE_LOG("%s: failed(%s)\n", operation, m_pDb ? sqlite3_errmsg(m_pDb) : sqlite3_errstr(rc));
    NoteFailure(operation, rc);
    return E_UNEXPECTED;
}

void CMediaLibrary::NoteFailure(const char* operation, int rc)
{
    std::string text = m_pDb && sqlite3_errcode(m_pDb) == rc ? sqlite3_errmsg(m_pDb) : sqlite3_errstr(rc);
    if (const int system = m_pDb ? sqlite3_system_errno(m_pDb) : 0; system != 0)
        text += std::string(": ") + std::strerror(system);
    const int primary = rc & 0xff;
    const bool storage = primary == SQLITE_READONLY || primary == SQLITE_FULL || primary == SQLITE_IOERR ||
                         primary == SQLITE_CANTOPEN || primary == SQLITE_PERM;
    {
        std::lock_guard lock(m_faultLock);
        m_strLastError = text;
        if (storage && m_strWriteFault.empty())
            m_strWriteFault = text;
    }
    // A library that has stopped taking writes says so once for each kind of write, so the
    // user learns of it without a log and without a flood.
    if (storage)
        zorvan::fault::ReportOnce(std::string("library:") + operation,
                                  std::string("the media library could not ") + operation + " (" + text +
                                      "); it goes on read-only");
}

std::string CMediaLibrary::GetLastErrorText() const
{
    std::lock_guard lock(m_faultLock);
    return m_strLastError;
}

std::string CMediaLibrary::GetWriteFault() const
{
    std::lock_guard lock(m_faultLock);
    return m_strWriteFault;
}

HRESULT CMediaLibrary::RunOnce(SqlStatement& statement, const char* operation)
{
    if (!statement.ok())
        return Fail(operation, statement.rc());
    statement.Step();
    const int rc = statement.Finalize();
    if (rc != SQLITE_OK)
        return Fail(operation, rc);
    m_nLastResult = rc;
    return S_OK;
}

// ---- Database file ----

bool CMediaLibrary::GetDatabasePath(std::string& path)
{
    DbLock lock;
    path.clear();
    const fs::path folder = platform::win::GetFolder(platform::win::Folder::CommonDocuments) /
                            ShelfresString(IDS_SHELFRES_MAKER_FOLDER) /
                            ShelfresString(IDS_SHELFRES_PRODUCT_FOLDER);
    std::error_code ec;
    if (!fs::is_directory(folder, ec) && !platform::win::CreateFolder(folder)) {
        SERVICE_LOG("GetDatabasePath: cannot create %s\n", folder.c_str());
        return false;
    }
    const fs::path settings = folder / "ORVSettings.ini";
    const std::string defaultPath = (folder / "Zorvan.db").string();

    const std::string value = platform::win::GetPrivateProfileString("DB", "FileName", "", settings);
    if (value.empty()) {
        if (!platform::win::WritePrivateProfileString("DB", "FileName", defaultPath.c_str(), settings)) {
            SERVICE_LOG("GetDatabasePath: cannot write %s\n", settings.c_str());
            return false;
        }
        path = defaultPath;
        return true;
    }
    if (!fs::path(value).is_absolute()) {
        // A drive-letter path from a Windows installation, or a path relative to wherever the
        // service happens to run: neither names a file here. The key is left for the user.
        SERVICE_LOG("GetDatabasePath: FileName %s is not an absolute path; using %s\n", value.c_str(),
                    defaultPath.c_str());
        path = defaultPath;
        return true;
    }
    path = value;
    return true;
}

bool CMediaLibrary::OpenConnection(const std::string& path, bool create)
{
    sqlite3* db = nullptr;
    // Every use of the connection holds the library's own lock, so SQLite's per-connection
    // mutex would only be taken and dropped again around every call (every column read).
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    m_nLastResult = rc;
    if (rc != SQLITE_OK) {
        SERVICE_LOG("Open: sqlite3_open %s failed(%s)\n", path.c_str(),
                    db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        {
            std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
            if (const int system = db ? sqlite3_system_errno(db) : 0; system != 0)
                text += std::string(": ") + std::strerror(system);
            std::lock_guard lock(m_faultLock);
            m_strLastError = text;
        }
        sqlite3_close(db);
        return false;
    }
    m_pDb = db;
    ++m_nConnection;
    m_Statements.Attach(m_pDb);
    sqlite3_busy_timeout(m_pDb, 1000);
    sqlite3_extended_result_codes(m_pDb, 1);
    // What the tag readers found is kept in a file of its own beside the database, never in it.
    if (!path.empty() && path.front() == '/')
        library::SharedTagCache().Attach(path + kTagCacheSuffix);
    return true;
}

void CMediaLibrary::CloseConnection()
{
    if (!m_pDb)
        return;
    // SQLite closes no connection that still has prepared statements.
    m_Statements.Clear();
    m_nLastResult = sqlite3_close(m_pDb);
    if (m_nLastResult == SQLITE_OK) {
        m_pDb = nullptr;
        m_Statements.Attach(nullptr);
    }
}

bool CMediaLibrary::GetContentVersion(LibraryContentVersion& version)
{
    if (!m_pDb)
        return false;
    // The data version sees only other connections' commits, and only from a read transaction
    // (the pragma's own). The pager's version, read after it, moves with every commit on the
    // file it has seen, this connection's too, tables made or dropped among them; the change
    // counter adds this connection's writes not yet committed. A plain pragma: the table-valued
    // form prepared its pragma again on every read, on every Browse.
    SqlStatement statement(m_Statements, "PRAGMA data_version");
    if (!statement.ok() || statement.Step() != SQLITE_ROW)
        return false;
    version.connection = m_nConnection;
    version.dataVersion = statement.Int64(0);
    if (statement.Finalize() != SQLITE_OK)
        return false;
    unsigned int fileVersion = 0;
    if (sqlite3_file_control(m_pDb, "main", SQLITE_FCNTL_DATA_VERSION, &fileVersion) != SQLITE_OK)
        return false;
    version.fileVersion = fileVersion;
    version.changes = sqlite3_total_changes64(m_pDb);
    return true;
}

CMediaLibrary::ReadScope::ReadScope(CMediaLibrary& library) : m_library(library)
{
    if (!library.m_pDb || !sqlite3_get_autocommit(library.m_pDb))
        return;
    SqlStatement begin(library.m_Statements, "BEGIN");
    m_began = begin.Step() == SQLITE_DONE && begin.Finalize() == SQLITE_OK;
}

CMediaLibrary::ReadScope::~ReadScope()
{
    sqlite3* db = m_library.m_pDb;
    if (!m_began || !db || sqlite3_get_autocommit(db))
        return;
    SqlStatement commit(m_library.m_Statements, "COMMIT");
    if (commit.Step() == SQLITE_DONE && commit.Finalize() == SQLITE_OK)
        return;
    // Ending a read cannot fail for want of locks; whatever went wrong, no transaction may be
    // left open for the operations that follow.
    SERVICE_LOG("ReadScope: cannot end the read transaction(%s)\n", sqlite3_errmsg(db));
    commit.Finalize();
    SqlStatement rollback(m_library.m_Statements, "ROLLBACK");
    rollback.Step();
}

bool CMediaLibrary::ReadVersion(int32_t& version)
{
    return GetSettingInt("DatabaseVersion", version);
}

bool CMediaLibrary::Open(const std::string& path)
{
    DbLock lock;
    if (!m_pDb) {
        if (!OpenConnection(path, false))
            return false;
        // Nothing may be written before the file is known to be a library database.
        int32_t version = 0;
        if (!ReadVersion(version)) {
            const int rc = m_nLastResult;
            SERVICE_LOG("Open: %s is not a library database (no readable schema version); "
                        "it is left as it is\n", path.c_str());
            {
                std::lock_guard faultLock(m_faultLock);
                if (m_strLastError.empty() || rc == SQLITE_OK)
                    m_strLastError = "it holds no library schema version";
            }
            CloseConnection();
            m_nLastResult = rc == SQLITE_OK ? SQLITE_NOTADB : rc;
            return false;
        }
        DeletePlaylistTree(kFixedNode2);
    }

    int32_t version = 0;
    if (ReadVersion(version) && version != kDatabaseVersion) {
        UpgradeSchema(version);
        CloseConnection();
        if (m_pDb) {
            SERVICE_LOG("Open: cannot close %s after the upgrade\n", path.c_str());
            return false;
        }
        if (!OpenConnection(path, false))
            return false;
    }
    LoadExtensionTypes();
    return true;
}

bool CMediaLibrary::Create(const std::string& path)
{
    DbLock lock;
    if (m_pDb) {
        SERVICE_LOG("Create: a database is open already\n");
        return false;
    }
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) {
        SERVICE_LOG("Create: %s exists already and is not replaced\n", path.c_str());
        m_nLastResult = SQLITE_CANTOPEN;
        return false;
    }
    if (!OpenConnection(path, true))
        return false;
    if (!CreateSchema()) {
        const int rc = m_nLastResult;
        CloseConnection();
        // A half-built database must not be taken for a library on the next start.
        fs::remove(path, ec);
        fs::remove(path + "-journal", ec);
        m_nLastResult = rc;
        return false;
    }
    LoadExtensionTypes();
    CreateDefaultContent();
    return true;
}

bool CMediaLibrary::SetPragmas()
{
    DbLock lock;
    // 60000 pages of 4096 bytes: the whole of a large library stays in memory.
    return Exec("PRAGMA synchronous=NORMAL;") && Exec("PRAGMA temp_store=MEMORY;") &&
           Exec("PRAGMA cache_size=60000;");
}

HRESULT CMediaLibrary::WaitForIdle()
{
    DbLock lock;
    return S_OK;
}

bool CMediaLibrary::Close()
{
    DbLock lock;
    if (!m_pDb)
        return true;
    library::SharedTagCache().SaveNow();
    CloseConnection();
    return m_pDb == nullptr;
}

int32_t CMediaLibrary::GetLastInsertID()
{
    DbLock lock;
    return m_pDb ? static_cast<int32_t>(sqlite3_last_insert_rowid(m_pDb)) : 0;
}

HRESULT CMediaLibrary::ExecuteSQL(const char* sql)
{
    DbLock lock;
    if (!sql)
        return E_POINTER;
    return Exec(sql) ? S_OK : E_UNEXPECTED;
}

// ---- Schema ----

bool CMediaLibrary::Exec(const char* sql)
{
    if (!m_pDb) {
        m_nLastResult = SQLITE_MISUSE;
        return false;
    }
    char* error = nullptr;
    m_nLastResult = sqlite3_exec(m_pDb, sql, nullptr, nullptr, &error);
    if (m_nLastResult != SQLITE_OK) {
        SERVICE_LOG("Exec: failed(%s)\n", error ? error : sqlite3_errstr(m_nLastResult));
        sqlite3_free(error);
        // Named by the statement's first word: "write (SAVEPOINT ...)" and the like.
        const std::string_view text(sql);
        const std::string verb(text.substr(0, std::min(text.find(' '), size_t{32})));
        NoteFailure(("write (" + verb + ")").c_str(), m_nLastResult);
        return false;
    }
    return true;
}

bool CMediaLibrary::BeginTransaction() { return Exec("BEGIN TRANSACTION"); }

bool CMediaLibrary::CreateSchema()
{
    if (!Exec("PRAGMA page_size=4096;"))
        return false;
    if (!BeginTransaction())
        return false;
    bool allTables = true;
    for (const auto& table : library::schema::Tables())
        allTables = Exec(table.sql) && allTables;

    // Failures of the rows, the trigger and the indexes do not fail the schema.
    InsertDevice("My Computer", kLocalDeviceIP, "", 1);
    InsertDefaultSettings();
    Exec(library::schema::Trigger());
    Exec(library::schema::Indexes());

    const bool ended = Exec("END TRANSACTION");
    return ended && allTables;
}

bool CMediaLibrary::UpgradeSchema(int32_t version)
{
    // Each historic step runs with its failures ignored; the version is restamped whatever
    // the old version was. One transaction, so a crash cannot leave half a step behind.
    const bool inTransaction = BeginTransaction();
    for (const auto& step : library::schema::UpgradeSteps()) {
        if (step.from != version)
            continue;
        for (const char* statement : step.statements)
            ExecuteSQL(statement);
    }
    SetSetting("DatabaseVersion", std::to_string(kDatabaseVersion));
    if (inTransaction && !Exec("END TRANSACTION")) {
        Exec("ROLLBACK");
        return false;
    }
    return true;
}

void CMediaLibrary::InsertDefaultSettings()
{
    Exec(("Insert INTO ORVSettings VALUES (NULL, 1, 1, " + std::to_string(kDatabaseVersion) + ")").c_str());
}

void CMediaLibrary::SetSetting(const char* column, const std::string& value)
{
    if (!IsSettingColumn(column)) {
        m_nLastResult = SQLITE_MISUSE;
        return;
    }
    SqlStatement statement(m_pDb, std::string("Update ORVSettings Set ") + column + "=?1 WHERE ID=1");
    if (!statement.ok()) {
        m_nLastResult = statement.rc();
        return;
    }
    statement.Bind(1, std::string_view(value));
    statement.Step();
    m_nLastResult = statement.Finalize();
}

bool CMediaLibrary::GetSetting(const char* column, std::string& value)
{
    if (!IsSettingColumn(column)) {
        m_nLastResult = SQLITE_MISUSE;
        return false;
    }
    SqlStatement statement(m_pDb, std::string("SELECT ") + column + " FROM ORVSettings WHERE ID=1");
    if (!statement.ok()) {
        m_nLastResult = statement.rc();
        return false;
    }
    const int step = statement.Step();
    const bool found = step == SQLITE_ROW && !statement.IsNull(0);
    if (found)
        value = statement.Text(0);
    m_nLastResult = statement.Finalize();
    return found && m_nLastResult == SQLITE_OK;
}

bool CMediaLibrary::GetSettingInt(const char* column, int32_t& value)
{
    std::string text;
    if (!GetSetting(column, text))
        return false;
    if (!ParseObjectNumber(text, value))
        value = 0;
    return true;
}

bool CMediaLibrary::LoadExtensionTypes()
{
    for (const auto& list : kExtensionLists)
        for (const char* extension : list.extensions)
            m_ExtensionTypes[extension] = list.kind;
    return true;
}

int32_t CMediaLibrary::GetTypeFromExtension(std::string_view path) const
{
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos)
        return 0;
    const std::string_view extension = path.substr(dot);
    if (extension.size() > 127)
        return 0;
    const auto it = m_ExtensionTypes.find(std::string(extension));
    return it == m_ExtensionTypes.end() ? 0 : it->second;
}

HRESULT CMediaLibrary::InsertDevice(const std::string& name, uint32_t ip, const std::string& mac,
                                    int32_t status)
{
    SqlStatement statement(m_pDb, "INSERT INTO ORVDevices VALUES (NULL, ?1, ?2, ?3, ?4)");
    statement.Bind(1, std::string_view(name));
    statement.Bind(2, static_cast<int64_t>(ip));
    statement.Bind(3, std::string_view(mac));
    statement.Bind(4, status);
    return RunOnce(statement, "InsertDevice");
}

// ---- Default content ----

namespace {

template <class T, class... Args>
std::unique_ptr<T> NewEntry(Args&&... args)
{
    return std::unique_ptr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}

} // namespace

HRESULT CMediaLibrary::CreateDefaultContent()
{
    // The root, then the two fixed nodes; they have no parent (-1).
    struct Fixed {
        const char* objectID;
        int32_t author;
        uint32_t title;
    };
    const Fixed fixed[] = {{"bnx-pn:0", 0, IDS_SHELFRES_ROOT},
                           {"bnx-pn:1", 1, IDS_SHELFRES_FIXED_NODE_1},
                           {"bnx-pn:2", 6, IDS_SHELFRES_FIXED_NODE_2}};
    int32_t rootNumber = 0;
    for (const auto& node : fixed) {
        auto entry = NewEntry<CPlaylistContainer>(node.objectID, nullptr, ShelfresString(node.title),
                                                  "", "", -1, node.author);
        if (!entry)
            return E_OUTOFMEMORY;
        // A refused insert is skipped; only a missing entry stops the default content.
        AddObjectImpl(entry.get(), true, false);
        if (node.author == 0)
            rootNumber = m_pDb ? static_cast<int32_t>(sqlite3_last_insert_rowid(m_pDb)) : 0;
    }

    for (const auto& playlist : kDefaultPlaylists) {
        auto entry = NewEntry<CSmartPlaylistContainer>(
            "bnx-ps:", nullptr, ShelfresString(playlist.title), "", ShelfresString(playlist.description),
            rootNumber, 2, true, playlist.treeToken);
        if (!entry)
            return E_OUTOFMEMORY;
        if (FAILED(AddObjectImpl(entry.get(), true, false)))
            continue;  // no row: its rules would belong to another playlist
        const int32_t number = static_cast<int32_t>(sqlite3_last_insert_rowid(m_pDb));
        CSmartPlaylistQuery query(this, entry.get(), number);
        if (playlist.column != 0) {
            auto rule = NewEntry<CSmartPlaylistRule>();
            if (!rule)
                return E_OUTOFMEMORY;
            rule->m_lColumnNum = playlist.column;
            rule->m_lOperand = playlist.operand;
            rule->m_lValueOne = playlist.number;
            query.AddRule(std::move(rule));
        }
        InsertSmartPlaylistRules(query);
    }
    return S_OK;
}
