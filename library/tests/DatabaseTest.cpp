// Creating, opening and upgrading the library database.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "library/MediaLibrary.h"
#include "platform/win/Profile.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using zorvan::test::ReadFile;
using zorvan::test::WriteFile;

// These tests run CMediaLibrary on real database files below a temporary root and judge the
// outcome mostly from outside, with the sqlite3 program. A typical test makes a library with
// CreateLibrary, changes it through Sqlite, opens it again with the class, closes it and queries
// the file once more. Closing comes before each outside query of an opened library, so that the
// other process sees the finished file. Golden files hold the expected schema and default rows.
fs::path Golden(const std::string& name) { return zorvan::test::SourceDir() / "library/tests/golden" / name; }

// Quote mode puts text in single quotes and leaves numbers bare, so a comparison also checks the
// stored type: '104' is text, 104 an integer. A failing statement marks the test as failed, but
// the output so far is still returned.
std::string Sqlite(const fs::path& db, const std::string& sql)
{
    auto result = zorvan::test::Run({"sqlite3", "-batch", "-cmd", ".mode quote", db.string(), sql});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

// What the tests compare as "the default rows".
const char* kDefaultRowsQuery =
    "SELECT 'ORVPlaylist'; SELECT * FROM ORVPlaylist ORDER BY ID;"
    "SELECT 'ORVPlaylistSQL'; SELECT * FROM ORVPlaylistSQL ORDER BY ID;"
    "SELECT 'ORVDevices'; SELECT * FROM ORVDevices ORDER BY ID;"
    "SELECT 'ORVSettings'; SELECT * FROM ORVSettings ORDER BY ID;"
    "SELECT 'counts'; SELECT (SELECT count(*) FROM ORVFile), (SELECT count(*) FROM ORVThumbnailData),"
    " (SELECT count(*) FROM ORVPlaylist_To_File), (SELECT count(*) FROM ORVPermissions),"
    " (SELECT count(*) FROM ORVDVDProperties), (SELECT count(*) FROM ORVGridSettings),"
    " (SELECT count(*) FROM ORVFileAdditionalInformation);";

class LibraryDatabase : public ::testing::Test {
protected:
    // A skip issued here keeps the test body from running at all.
    void SetUp() override
    {
        if (!zorvan::test::HaveProgram("sqlite3"))
            GTEST_SKIP() << "the sqlite3 program is missing";
    }

    // Uses EXPECT because the ASSERT macros need a function returning void. The library is closed
    // again before the path is handed out, so callers can change the file with sqlite3 or open it
    // with a second CMediaLibrary.
    std::string CreateLibrary()
    {
        CMediaLibrary library;
        std::string path;
        EXPECT_TRUE(library.GetDatabasePath(path));
        EXPECT_TRUE(library.Create(path));
        EXPECT_TRUE(library.SetPragmas());
        EXPECT_TRUE(library.Close());
        return path;
    }

    // GoogleTest builds a new fixture for each test, so each starts with its own root. As a member
    // it also outlives every library object local to a test body.
    zorvan::test::TempRoot m_root;
};

// Contents plus modification time: the time gives away a rewrite that put the same bytes back.
struct FileState {
    std::string bytes;
    struct timespec mtime {};
    bool operator==(const FileState& o) const
    {
        return bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

FileState StateOf(const fs::path& file)
{
    FileState state;
    state.bytes = ReadFile(file);
    // If stat fails the time stays zero, so a file that cannot be examined differs from one with a
    // real time stamp.
    struct stat st {};
    if (stat(file.c_str(), &st) == 0)
        state.mtime = st.st_mtim;
    return state;
}

TEST_F(LibraryDatabase, NewDatabaseMatchesGoldenSchemaAndDefaultRows)
{
    const std::string path = CreateLibrary();
    EXPECT_EQ(fs::path(path), m_root.path() / "CommonDocuments/Brennix/Zorvan/Zorvan.db");

    auto schema = zorvan::test::Run({"sqlite3", path, ".schema"});
    ASSERT_EQ(schema.exitCode, 0) << schema.err;
    EXPECT_EQ(schema.out, ReadFile(Golden("schema.sql")));
    EXPECT_EQ(Sqlite(path, kDefaultRowsQuery), ReadFile(Golden("default_rows.txt")));
    // The page size is stored in the file, so another process can read it back.
    EXPECT_EQ(Sqlite(path, "PRAGMA page_size;"), "4096\n");
}

// The steps build on each other: each one starts from the key and the path value that the one
// before left behind.
TEST_F(LibraryDatabase, DatabasePathComesFromTheSettingsFile)
{
    CMediaLibrary library;
    const fs::path settings = m_root.path() / "CommonDocuments/Brennix/Zorvan/ORVSettings.ini";
    const std::string defaultPath = (settings.parent_path() / "Zorvan.db").string();

    // Missing key: the default is used and written back.
    std::string path;
    ASSERT_TRUE(library.GetDatabasePath(path));
    EXPECT_EQ(path, defaultPath);
    // The fallback given here is empty, so the default path can only come from a key that was
    // really written.
    EXPECT_EQ(platform::win::GetPrivateProfileString("DB", "FileName", "", settings), defaultPath);

    // An empty key is replaced too.
    ASSERT_TRUE(platform::win::WritePrivateProfileString("DB", "FileName", "", settings));
    ASSERT_TRUE(library.GetDatabasePath(path));
    EXPECT_EQ(path, defaultPath);
    EXPECT_EQ(platform::win::GetPrivateProfileString("DB", "FileName", "", settings), defaultPath);

    // Another absolute path is used as it stands, case kept.
    const std::string other = (m_root.path() / "Elsewhere/My Library.DB").string();
    ASSERT_TRUE(platform::win::WritePrivateProfileString("DB", "FileName", other.c_str(), settings));
    ASSERT_TRUE(library.GetDatabasePath(path));
    EXPECT_EQ(path, other);

    // A Windows drive path names nothing here: the default is used, the key is left alone.
    ASSERT_TRUE(platform::win::WritePrivateProfileString("DB", "FileName", "C:\\Data\\Zorvan.db", settings));
    ASSERT_TRUE(library.GetDatabasePath(path));
    // The variable still held the other path from the step before, so this also shows that it was
    // overwritten.
    EXPECT_EQ(path, defaultPath);
    EXPECT_EQ(platform::win::GetPrivateProfileString("DB", "FileName", "", settings), "C:\\Data\\Zorvan.db");
}

TEST_F(LibraryDatabase, OpeningEmptiesFixedNodeTwoButKeepsIt)
{
    const std::string path = CreateLibrary();
    // A tree below node 2, links, rules, an address rule, and a container elsewhere that must
    // stay. Node 2's own ParentID points into its tree: a cycle that must not recurse forever.
    Sqlite(path,
           "INSERT INTO ORVPlaylist (ID, Name, Type, ParentID) VALUES (100, 'a', 64, 2), (101, 'b', 64, 100),"
           " (102, 'c', 256, 101), (104, 'd', 128, 101), (200, 'keep', 64, 1);"
           "UPDATE ORVPlaylist SET ParentID = 104 WHERE ID = 2;"
           "INSERT INTO ORVPlaylist_To_File VALUES (2, 7, 0, 1), (2, 8, 1, 0), (101, 9, 0, 0), (200, 9, 0, 1);"
           "INSERT INTO ORVPermissions VALUES (101, 0, 0, 0);"
           "INSERT INTO ORVPlaylistSQL (PlaylistID, ColumnNum) VALUES (102, 10);");

    CMediaLibrary library;
    ASSERT_TRUE(library.Open(path));
    ASSERT_TRUE(library.Close());

    EXPECT_EQ(Sqlite(path, "SELECT ID FROM ORVPlaylist WHERE ID IN (2, 100, 101, 102, 104, 200) ORDER BY ID;"),
              "2\n200\n");
    // Links (2, 7, 0, 1) and (200, 9, 0, 1) end in the same two values, yet only the first goes:
    // that cleanup is bound to node 2. Link (101, 9) goes with its container.
    EXPECT_EQ(Sqlite(path, "SELECT PlaylistID, FileID FROM ORVPlaylist_To_File ORDER BY PlaylistID, FileID;"),
              "2,8\n200,9\n")
        << "node 2 loses only its burn links; deleted containers lose all theirs";
    EXPECT_EQ(Sqlite(path, "SELECT count(*) FROM ORVPermissions;"), "0\n");
    EXPECT_EQ(Sqlite(path, "SELECT count(*) FROM ORVPlaylistSQL WHERE PlaylistID = 102;"), "0\n");
}

TEST_F(LibraryDatabase, Version103UpgradesTo104)
{
    const fs::path path = m_root.path() / "old.db";
    // A version-103 database: today's tables plus the file-type table of that version.
    std::string script = ReadFile(Golden("schema.sql"));
    script +=
        "CREATE TABLE ORVType (ID INTEGER PRIMARY KEY, Name, Extension);\n"
        "CREATE INDEX Index_ORVType1 ON ORVType (Name);\n"
        "CREATE INDEX Index_ORVType2 ON ORVType (Extension);\n"
        "INSERT INTO ORVType VALUES (1, 'MP3', 'mp3');\n"
        "INSERT INTO ORVSettings VALUES (1, 1, 0, 103);\n"
        "INSERT INTO ORVPlaylist (ID, Name, Type, ParentID, Author) VALUES (0, 'root', 64, -1, 0);\n";
    auto made = zorvan::test::Run({"sqlite3", path.string(), script});
    ASSERT_EQ(made.exitCode, 0) << made.err;

    CMediaLibrary library;
    ASSERT_TRUE(library.Open(path.string()));
    ASSERT_TRUE(library.Close());

    // The pattern also matches Index_ORVType1 and Index_ORVType2, so the indexes must be gone
    // along with the table.
    EXPECT_EQ(Sqlite(path, "SELECT name FROM sqlite_master WHERE name LIKE '%ORVType%';"), "");
    // Only the version changes, from 103 to the text '104'; the connection value 1 and the
    // Quillnote value 0 of the old row survive.
    EXPECT_EQ(Sqlite(path, "SELECT DatabaseVersion, Connection, Quillnote FROM ORVSettings;"), "'104',1,0\n");
    EXPECT_EQ(Sqlite(path, "SELECT Name FROM ORVPlaylist WHERE ID = 0;"), "'root'\n");
}

// With version 99 the ORVType table stays, which shows that dropping it belongs to the step from
// 103 and not to opening in general.
TEST_F(LibraryDatabase, OtherVersionsAreRestampedOnly)
{
    const std::string path = CreateLibrary();
    Sqlite(path, "UPDATE ORVSettings SET DatabaseVersion = 99;"
                 "CREATE TABLE ORVType (ID INTEGER PRIMARY KEY);");
    CMediaLibrary library;
    ASSERT_TRUE(library.Open(path));
    ASSERT_TRUE(library.Close());
    EXPECT_EQ(Sqlite(path, "SELECT DatabaseVersion FROM ORVSettings;"), "'104'\n");
    EXPECT_EQ(Sqlite(path, "SELECT name FROM sqlite_master WHERE name = 'ORVType';"), "'ORVType'\n");
}

TEST_F(LibraryDatabase, FilesThatAreNoLibraryAreRefusedAndLeftUntouched)
{
    struct Case {
        const char* name;
        std::string content;   // written as is; a leading "sql:" makes it with sqlite3
    };
    // SQLite itself takes an empty file for an empty database, so that case needs a refusal by the
    // library. The header case has the 16 correct first bytes, ending in a zero byte that the
    // explicit length keeps, and then filler. The last case has library tables but no settings
    // row; its playlist row 5 lies below node 2, so it would vanish if opening emptied that node
    // before checking the version.
    const Case cases[] = {
        {"empty.db", ""},
        {"text.db", "This is not a database, just some text that looks like a file.\n"},
        {"header.db", std::string("SQLite format 3\0", 16) + std::string(200, '\x7f')},
        {"other.db", "sql:CREATE TABLE Notes (Body); INSERT INTO Notes VALUES ('keep me');"},
        {"noversion.db", "sql:CREATE TABLE ORVSettings (ID INTEGER PRIMARY KEY, Connection, Quillnote,"
                         " DatabaseVersion); CREATE TABLE ORVPlaylist (ID INTEGER PRIMARY KEY, ParentID);"
                         " INSERT INTO ORVPlaylist VALUES (5, 2);"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = m_root.path() / c.name;
        if (c.content.rfind("sql:", 0) == 0)
            ASSERT_EQ(zorvan::test::Run({"sqlite3", path.string(), c.content.substr(4)}).exitCode, 0);
        else
            WriteFile(path, c.content);
        const FileState before = StateOf(path);
        // Lets the clock move on, so that a later write gets a different modification time and
        // cannot pass unnoticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

        CMediaLibrary library;
        EXPECT_FALSE(library.Open(path.string()));
        EXPECT_NE(library.GetLastResult(), 0) << "the SQLite code is kept";
        EXPECT_FALSE(library.IsOpen());
        EXPECT_FALSE(library.Create(path.string())) << "Create never replaces a file";

        // Taken after both the failed Open and the failed Create, so it covers the two together.
        EXPECT_TRUE(StateOf(path) == before) << "the file changed";
        EXPECT_FALSE(fs::exists(path.string() + "-journal"));
        EXPECT_FALSE(fs::exists(path.string() + "-wal"));
    }
    CMediaLibrary library;
    EXPECT_FALSE(library.Open((m_root.path() / "missing.db").string()));
    EXPECT_FALSE(fs::exists(m_root.path() / "missing.db")) << "Open creates nothing";
}

// SQLite can create a database file but not the folders above it.
TEST_F(LibraryDatabase, CreateInAMissingFolderFailsAndLeavesNothing)
{
    CMediaLibrary library;
    const fs::path path = m_root.path() / "no/such/folder/x.db";
    EXPECT_FALSE(library.Create(path.string()));
    EXPECT_NE(library.GetLastResult(), 0);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(LibraryDatabase, PragmasAndSettingsRow)
{
    const std::string path = CreateLibrary();
    CMediaLibrary library;
    ASSERT_TRUE(library.Open(path));
    ASSERT_TRUE(library.SetPragmas());
    {
        // The cache size belongs to the connection and is not kept in the file, so it has to be
        // read through the library's own handle, under the database lock. The block ends the hold
        // before the calls below.
        library::DbLock lock;
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(library.Handle(), "PRAGMA cache_size", -1, &stmt, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        // A positive value counts pages: 60000 pages of 4096 bytes allow up to 245,760,000 bytes
        // of cache.
        EXPECT_EQ(sqlite3_column_int(stmt, 0), 60000);
        // An open statement keeps the connection busy, so it is released before the library is
        // closed.
        sqlite3_finalize(stmt);

        int32_t value = 0;
        EXPECT_TRUE(library.GetSettingInt("Connection", value));
        EXPECT_EQ(value, 1);
        library.SetSetting("Quillnote", "0");
        EXPECT_TRUE(library.GetSettingInt("Quillnote", value));
        EXPECT_EQ(value, 0);
        EXPECT_FALSE(library.GetSettingInt("Connection FROM ORVDevices --", value))
            << "only the settings columns are read";
    }
    EXPECT_EQ(library.ExecuteSQL(nullptr), E_POINTER);
    EXPECT_EQ(library.ExecuteSQL("SELEKT 1"), E_UNEXPECTED);
    // The HRESULT is general; the exact SQLite code is still available here.
    EXPECT_EQ(library.GetLastResult(), SQLITE_ERROR);
    EXPECT_EQ(library.ExecuteSQL("INSERT INTO ORVDevices VALUES (NULL, 'x', 1, '', 1);"
                                 "INSERT INTO ORVDevices VALUES (NULL, 'y', 2, '', 1);"),
              S_OK);
    // A NULL key makes SQLite pick the next ID. The new database already has device 1, so the two
    // rows get 2 and 3, and 3 proves that both statements ran.
    EXPECT_EQ(library.GetLastInsertID(), 3);
    EXPECT_TRUE(library.Close());
}

TEST_F(LibraryDatabase, ExtensionMapIsCaseSensitive)
{
    const std::string path = CreateLibrary();
    CMediaLibrary library;
    ASSERT_TRUE(library.Open(path));
    // Kind 0 means no match. It is expected for upper case, for no extension, for a bare trailing
    // dot, and for "/m.d/noext", where the only dot is in the folder name.
    struct {
        const char* path;
        int32_t kind;
    } cases[] = {
        {"/m/song.mp3", 1}, {"/m/song.MP3", 0},  {"/m/README", 0},     {"/m/paper.pdf", 8},
        {"/m/a.jpeg", 2},   {"/m/clip.m2ts", 4}, {"/m/x.mp+", 1},      {"/m.d/noext", 0},
        {"/m/x.wave", 1},   {"/m/x.tif", 2},     {"/m/x.vro", 4},      {"/m/x.", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(library.GetTypeFromExtension(c.path), c.kind) << c.path;
    EXPECT_EQ(library.GetTypeFromExtension("/m/x." + std::string(127, 'a')), 0);
    EXPECT_TRUE(library.Close());
}

TEST_F(LibraryDatabase, LockIsReentrantAcrossPublicOperations)
{
    const std::string path = CreateLibrary();
    CMediaLibrary library;
    ASSERT_TRUE(library.Open(path));
    library::DbLock outer;  // a caller holding the lock may still call public operations
    EXPECT_EQ(library.WaitForIdle(), S_OK);
    EXPECT_EQ(library.ExecuteSQL("SELECT 1"), S_OK);

    // Another thread waits until this one lets go.
    std::atomic<bool> done{false};
    std::thread other([&] {
        library.WaitForIdle();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    // Unlocks the mutex behind the guard's back. One unlock is enough because the calls above have
    // already given up their own holds.
    library::DatabaseMutex().unlock();
    // Must come before locking again: if this thread took the mutex back first, the other could
    // wait for it forever while this one waits in join.
    other.join();
    library::DatabaseMutex().lock();  // give `outer` its hold back
    EXPECT_TRUE(done);
    // Runs while the guard still holds the lock. The guard was declared after the library, so it
    // lets go before the library is destroyed.
    EXPECT_TRUE(library.Close());
}

} // namespace
