// Queries: entries from rows, object IDs with parents, visibility, permissions, look-ups.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "library/tests/LibraryFixture.h"
#include "platform/win/CodePage.h"

namespace {

namespace fs = std::filesystem;
using library::test::LibraryFixture;

// Runs queries and look-ups against a fresh database and compares the object IDs that come back,
// joined in map order into one text. Rows get in either through AddObject, as the program stores
// them, or as plain SQL through the outside sqlite3 program, which can set columns and numbers
// directly. The fixture opens a new library for each test, so item numbers start at 1 again and
// tests do not see each other's rows. Beyond the IDs, the tests cover parents, hidden items,
// watch-folder limits, client permissions, error results, schema changes and use from several
// threads.
class LibraryQuery : public LibraryFixture {
protected:
    // IDs of the entries in map order.
    static std::string IDs(const LibraryObjectMap& map)
    {
        // One space between IDs and none at the ends, so an empty map gives the empty text that
        // the tables use for no result.
        std::string text;
        for (const auto& [key, entry] : map)
            text += (text.empty() ? "" : " ") + entry->m_strObjectID;
        return text;
    }
    // The defaults stand for the plainest request: visible items only, no parent in the IDs and no
    // particular client. A failed query is reported but does not stop the test.
    std::string Query(int32_t mask, const std::string& condition, bool visibleOnly = true,
                      const std::string& parent = "-1", uint32_t client = 0)
    {
        LibraryObjectMap map;
        EXPECT_EQ(m_library.QueryObjects(mask, condition, map, client, visibleOnly, parent), S_OK);
        return IDs(map);
    }
};

// The containers a new database already holds, numbered 0 to 13. Rows that tests insert start at
// 14 or higher so that they do not collide.
constexpr const char* kDefaultContainers =
    "bnx-pn:0 bnx-pn:1 bnx-pn:2 bnx-ps:3 bnx-ps:4 bnx-ps:5 bnx-ps:6 bnx-ps:7 bnx-ps:8 bnx-ps:9 bnx-ps:10 "
    "bnx-ps:11 bnx-ps:12 bnx-ps:13";

TEST_F(LibraryQuery, KindMasksSelectContainersAndItems)
{
    // Row 15 has kind 1024 and is there to be left out of the lists below.
    Sql("INSERT INTO ORVPlaylist (ID, Name, Type, ParentID, FolderPath) VALUES (14, 'w', 512, 0, '/W'),"
        " (15, 'sub', 1024, 14, '/W/s'), (16, 'dvd', 4096, 1, NULL), (17, 'list', 128, 1, NULL);");
    // The three items get the numbers 1, 2 and 3 in this order, and the expected IDs rely on that.
    AddItem(LibraryKind::Audio, "a", "/m/a.mp3");
    AddItem(LibraryKind::Image, "i", "/m/i.jpg");
    AddItem(LibraryKind::Audio, "hidden", "/m/h.mp3", "", false);

    const std::string containers = std::string(kDefaultContainers) + " bnx-wf:14:/W bnx-pd:16 bnx-pr:17";
    // 6080 is 64 + 128 + 256 + 512 + 1024 + 4096, so row 15 stays out although its bit is set. 63
    // is the sum of the six item kinds 1 to 32 and selects every item, while 3 selects none
    // because no row has that very number. 6143 is 6080 + 63 and gives containers first, then
    // items.
    struct {
        int32_t mask;
        bool visibleOnly;
        std::string ids;
    } cases[] = {
        {6080, true, containers},                     // every listed kind, in ID order, never 1024
        {LibraryKind::Audio, true, "bnx-fa:1"},
        {LibraryKind::Audio, false, "bnx-fa:1 bnx-fa:3"},
        {LibraryKind::Image, true, "bnx-fi:2"},
        {LibraryKind::Video, true, ""},
        {3, true, ""},                                // the whole mask is compared with TypeUID
        {63, true, "bnx-fa:1 bnx-fi:2"},
        {63, false, "bnx-fa:1 bnx-fi:2 bnx-fa:3"},
        // No row of the mask's kind: every item, as light items, hidden ones still hidden.
        {6143, true, containers + " bnx-fa:1 bnx-fi:2"},
        {6143, false, containers + " bnx-fa:1 bnx-fi:2 bnx-fa:3"},
        {LibraryKind::Other, true, "bnx-fa:1 bnx-fi:2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Query(c.mask, "", c.visibleOnly), c.ids) << "mask " << c.mask << " visible only " << c.visibleOnly;

    // The helper returns only IDs, so the query runs again to look at the entries themselves.
    LibraryObjectMap map;
    ASSERT_EQ(m_library.QueryObjects(LibraryKind::Other, "", map, 0, true, "-1"), S_OK);
    ASSERT_EQ(map.size(), 2u);
    // Keys start at 0, so this is the first item. The cast gives null if the entry is of another
    // class.
    auto* light = dynamic_cast<CMediaItem*>(map.at(0).get());
    ASSERT_NE(light, nullptr);
    EXPECT_EQ(light->m_strAlternateTitle, "a");
    EXPECT_EQ(light->m_strPath, "/m/a.mp3");
}

TEST_F(LibraryQuery, EntriesCarryTheParentTheyWereReachedThrough)
{
    AddItem(LibraryKind::Audio, "a", "/m/a.mp3");
    // "-1" adds nothing, "0" is written out as "bnx-pn:0", and other text is appended as given.
    // The parent is not looked up: in a new database number 7 is a smart playlist, yet "bnx-pn:7"
    // is accepted.
    struct {
        const char* parent;
        const char* ids;
    } cases[] = {{"-1", "bnx-fa:1"}, {"0", "bnx-fa:1:bnx-pn:0"}, {"bnx-pn:7", "bnx-fa:1:bnx-pn:7"},
                 {"bnx-ps:3:bnx-pn:0", "bnx-fa:1:bnx-ps:3:bnx-pn:0"}};
    for (const auto& c : cases)
        EXPECT_EQ(Query(1, "", true, c.parent), c.ids) << c.parent;
    // The condition narrows the kinds in the mask further: of the fourteen default containers only
    // 3 to 13 lie directly under the root.
    EXPECT_EQ(Query(6080, "ParentID=0", true, "0"),
              "bnx-ps:3:bnx-pn:0 bnx-ps:4:bnx-pn:0 bnx-ps:5:bnx-pn:0 bnx-ps:6:bnx-pn:0 bnx-ps:7:bnx-pn:0 "
              "bnx-ps:8:bnx-pn:0 bnx-ps:9:bnx-pn:0 bnx-ps:10:bnx-pn:0 bnx-ps:11:bnx-pn:0 bnx-ps:12:bnx-pn:0 "
              "bnx-ps:13:bnx-pn:0");
}

TEST_F(LibraryQuery, EntriesMirrorTheirRows)
{
    // These inserts name no columns, so each needs all 19 values in table order. A column added to
    // the schema makes them fail until they are extended.
    Sql("INSERT INTO ORVPlaylist VALUES (20, 'Smart', 256, 'd', 0, 2, 0, NULL, NULL, NULL, NULL, '%YEAR', NULL,"
        " NULL, 13, 1, 10, 0, 1);"
        "INSERT INTO ORVPlaylist VALUES (21, 'Watch', 512, '', 0, 5, 0, NULL, 1, '/Srv/Media', '.mp3;', NULL, NULL,"
        " NULL, NULL, NULL, NULL, NULL, NULL);"
        "INSERT INTO ORVPlaylist VALUES (22, 'Disc', 4096, '', 1, 5, 0, NULL, NULL, NULL, NULL, NULL, 7200, 2,"
        " NULL, NULL, NULL, NULL, NULL);");
    std::unique_ptr<CLibraryObject> entry;
    ASSERT_EQ(m_library.GetObjectByID(20, LibraryKind::SmartPlaylist, entry), S_OK);
    auto* smart = dynamic_cast<CSmartPlaylistContainer*>(entry.get());
    ASSERT_NE(smart, nullptr);
    EXPECT_EQ(smart->m_strTitle, "Smart");
    EXPECT_EQ(smart->m_strDescription, "d");
    EXPECT_EQ(smart->m_lAuthor, 2);
    EXPECT_EQ(smart->m_strTreeToken, "%YEAR");
    EXPECT_EQ(smart->m_lOrderColumn, 13);
    EXPECT_TRUE(smart->m_bAscending);
    EXPECT_EQ(smart->m_lLimit, 10);
    // The row holds 0 here and 1 in the column for the sort direction, so two swapped flags would
    // be noticed.
    EXPECT_FALSE(smart->m_bCombineAnd);
    EXPECT_EQ(smart->m_lLimitType, 1);

    // The look-up replaces the entry, which destroys the smart playlist. The pointer to it must
    // not be used from here on.
    ASSERT_EQ(m_library.GetObjectByObjectID("bnx-wf:21:/Srv/Media", entry, "-1"), S_OK);
    auto* folder = dynamic_cast<CWatchFolderContainer*>(entry.get());
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->m_strPath, "/Srv/Media");
    EXPECT_EQ(folder->m_lTraverse, 1);
    EXPECT_EQ(folder->m_strFilter, ".mp3;");
    EXPECT_EQ(folder->m_strObjectID, "bnx-wf:21:/Srv/Media");

    ASSERT_EQ(m_library.GetObjectByObjectID("bnx-pd:22:bnx-pn:1", entry, "bnx-pn:1"), S_OK);
    auto* dvd = dynamic_cast<CDVDContainer*>(entry.get());
    ASSERT_NE(dvd, nullptr);
    EXPECT_EQ(dvd->m_lRunTime, 7200);
    EXPECT_EQ(dvd->m_lStreamNum, 2);
    // This number comes from the row's own parent column, while the parent inside the object ID
    // comes from the argument of the look-up.
    EXPECT_EQ(dvd->m_lParent, 1);
    EXPECT_EQ(dvd->m_strObjectID, "bnx-pd:22:bnx-pn:1");
}

TEST_F(LibraryQuery, HiddenItemsStayHiddenInEveryLookup)
{
    const int32_t hidden = AddItem(LibraryKind::Audio, "hidden", "/m/h.mp3", "", false);
    const std::string id = "bnx-fa:" + std::to_string(hidden);
    std::unique_ptr<CLibraryObject> entry;
    // Finding nothing is not an error: the result is S_OK and the entry is null. Callers have to
    // test the pointer as well as the result.
    EXPECT_EQ(m_library.GetObjectByID(hidden, LibraryKind::Audio, entry), S_OK);
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(m_library.GetObjectByObjectID(id + ":bnx-pn:0", entry, "0"), S_OK);
    EXPECT_EQ(entry, nullptr);
    EXPECT_FALSE(m_library.ObjectExists(id + ":bnx-pn:0"));
    {
        // The lock is taken by the caller for this look-up, and the inner block gives it back
        // before the calls that follow.
        library::DbLock lock;
        // Takes the kind before the number, the reverse of GetObjectByID. The last argument turns
        // the visibility filter off.
        EXPECT_EQ(m_library.GetObjectByIDEx(LibraryKind::Audio, hidden, entry, false), S_OK);
    }
    EXPECT_NE(entry, nullptr) << "callers that ask for hidden items still get them";
    EXPECT_EQ(Query(LibraryKind::Other, "", true), "");
    // A condition is applied along with the visibility filter, not in its place, so it cannot
    // bring a hidden item back.
    EXPECT_EQ(Query(LibraryKind::Other, "ID > 0", true), "");
    // The root container is missing from this list because its number is 0.
    EXPECT_EQ(Query(LibraryKind::All, "ID > 0", false), "bnx-pn:1 bnx-pn:2 bnx-ps:3 bnx-ps:4 bnx-ps:5 bnx-ps:6 bnx-ps:7 "
                                                         "bnx-ps:8 bnx-ps:9 bnx-ps:10 bnx-ps:11 bnx-ps:12 bnx-ps:13 " + id);

    const int32_t visible = AddItem(LibraryKind::Audio, "shown", "/m/s.mp3");
    EXPECT_TRUE(m_library.ObjectExists("bnx-fa:" + std::to_string(visible) + ":bnx-pn:0"));
    // The variant prefix is looked through, so the item inside decides whether the object exists.
    EXPECT_TRUE(m_library.ObjectExists("bnx-03:bnx-fa:" + std::to_string(visible) + ":bnx-pn:0"));
    EXPECT_FALSE(m_library.ObjectExists("bnx-ps:3:bnx-pn:0")) << "containers are not served";
    // A number too large for 32 bits must count as not found, not wrap round to some other item.
    EXPECT_FALSE(m_library.ObjectExists("bnx-fa:99999999999:bnx-pn:0"));
}

TEST_F(LibraryQuery, PathItemsExistOnlyInsideAWatchFolder)
{
    const fs::path inside = m_root / "Media/Music";
    const fs::path outside = m_root / "Private";
    fs::create_directories(inside / "Sub");
    fs::create_directories(outside);
    // Shares its first letters with the watched folder. A plain comparison of the path's beginning
    // would take Music2 for a part of Music.
    fs::create_directories(m_root / "Media/Music2");
    zorvan::test::WriteFile(inside / "Sub/Song.mp3", "x");
    zorvan::test::WriteFile(outside / "secret.mp3", "x");
    zorvan::test::WriteFile(m_root / "Media/Music2/near.mp3", "x");
    // The two links cross the border in opposite directions, which shows that the target decides
    // and not the place of the link.
    fs::create_symlink(outside / "secret.mp3", inside / "link.mp3");
    fs::create_symlink(inside / "Sub/Song.mp3", outside / "in.mp3");
    // Only this folder becomes a watch folder, so its path is the border for all cases below.
    CWatchFolderContainer folder("bnx-wf:", nullptr, "Music", inside.string(), "", 0, 5, 1, "");
    ASSERT_EQ(m_library.AddObject(&folder, false, false), S_OK);

    struct {
        std::string path;
        bool exists;
    } cases[] = {
        {(inside / "Sub/Song.mp3").string(), true},
        {(inside / "Sub/../Sub/Song.mp3").string(), true},
        {(outside / "in.mp3").string(), true},          // a link whose target lies inside
        {(inside / "link.mp3").string(), false},        // a link out of the folder
        {(outside / "secret.mp3").string(), false},
        {(m_root / "Media/Music2/near.mp3").string(), false},
        {(inside / "Sub/../../../Private/secret.mp3").string(), false},
        {(inside / "Sub").string(), false},             // folders are not sent
        {(inside / "missing.mp3").string(), false},
        {(inside / "Sub/song.MP3").string(), false},    // paths keep their case
    };
    for (const auto& c : cases) {
        // These IDs have no row number, just -1 and a path, so the answer has to come from the
        // path and the watch folders. Both path kinds must follow the same rule.
        EXPECT_EQ(m_library.ObjectExists("bnx-ff:-1:" + c.path), c.exists) << c.path;
        EXPECT_EQ(m_library.ObjectExists("bnx-rf:-1:" + c.path), c.exists) << c.path;
    }
}

TEST_F(LibraryQuery, FolderPermissionsFilterContainers)
{
    // The first part of the address is in the highest byte. The value is beyond the signed 32-bit
    // range, so it has to stay unsigned to be written as a positive number into the SQL.
    const uint32_t client = 0xC0A80114;  // 192.168.1.20
    // The last column decides: 0 takes container 4 away from this client and 1 leaves container 5
    // in place.
    Sql("INSERT INTO ORVPermissions VALUES (4, " + std::to_string(client) + ", 0, 0);"
        "INSERT INTO ORVPermissions VALUES (5, " + std::to_string(client) + ", 0, 1);");
    // Containers 3 and 6 have no permission row and are still listed, so a missing row means
    // access is allowed.
    EXPECT_EQ(Query(6080, "ParentID=0 AND _ID < 7", true, "-1", client), "bnx-ps:3 bnx-ps:5 bnx-ps:6");
    // The next client number has no rows of its own, so nothing is filtered. A permission holds
    // for one client only.
    EXPECT_EQ(Query(6080, "ParentID=0 AND _ID < 7", true, "-1", client + 1), "bnx-ps:3 bnx-ps:4 bnx-ps:5 bnx-ps:6");
    EXPECT_EQ(Query(6080, "ParentID=0 AND _ID < 7", true, "-1", 0), "bnx-ps:3 bnx-ps:4 bnx-ps:5 bnx-ps:6");
}

TEST_F(LibraryQuery, SqliteErrorsAreReported)
{
    LibraryObjectMap map;
    EXPECT_EQ(m_library.QueryObjects(6080, "NoSuchColumn = 1", map, 0, true, "-1"), E_UNEXPECTED);
    // The code belongs to the latest database call, so it is read before another call can replace
    // it.
    EXPECT_EQ(m_library.GetLastResult(), SQLITE_ERROR);
    EXPECT_EQ(m_library.QueryObjects(63, "Title = ", map, 0, true, "-1"), E_UNEXPECTED);
    EXPECT_TRUE(map.empty());
    // -1 also means that no row matched, so only the last result tells an error from an empty
    // table.
    EXPECT_EQ(m_library.FindFirstID("NoSuchTable", ""), -1);
    EXPECT_EQ(m_library.GetLastResult(), SQLITE_ERROR);

    std::unique_ptr<CLibraryObject> entry;
    // An ID that cannot be parsed is an invalid argument, unlike a well-formed ID without a row,
    // which gives S_OK and no entry.
    EXPECT_EQ(m_library.GetObjectByObjectID("bnx-pn:99999999999:bnx-pn:0", entry, "-1"), E_INVALIDARG);
}

TEST_F(LibraryQuery, FindFirstIDAndLikeEscaping)
{
    EXPECT_EQ(m_library.FindFirstID("ORVFile", ""), -1);
    // Number 3 is the first smart playlist among the default containers.
    EXPECT_EQ(m_library.FindFirstID("ORVPlaylist", "WHERE Type=256"), 3);

    // A folder path with LIKE wildcards in it matches only itself once escaped.
    Sql("INSERT INTO ORVPlaylist (ID, Name, Type, FolderPath) VALUES (30, 'x', 512, '/media/a_b'),"
        " (31, 'y', 512, '/media/axb'), (32, 'z', 512, '/media/100%'), (33, 'w', 512, '/media/1000');");
    // The descending order makes a missing escape visible. Unescaped, "a_b" would also match
    // "axb", and 31 would come back before 30; "100%" would match "1000" and give 33 in place of
    // 32.
    const auto find = [&](const std::string& path) {
        return m_library.FindFirstID("ORVPlaylist", "WHERE FolderPath LIKE '" + EscapeSQLLikeText(path) +
                                                        "' ESCAPE '\\' ORDER BY ID DESC");
    };
    EXPECT_EQ(find("/media/a_b"), 30);
    EXPECT_EQ(find("/media/axb"), 31);
    EXPECT_EQ(find("/media/100%"), 32);
    EXPECT_EQ(find("/media/it's"), -1);
}

TEST_F(LibraryQuery, DistinctColumnValues)
{
    // Every item gets the same path, so this also relies on AddObject accepting a path more than
    // once.
    const auto add = [&](int32_t kind, const char* genre, int32_t year) {
        CMediaItem item;
        item.m_lKind = kind;
        item.m_strPath = "/m/x.mp3";
        item.m_strGenre = genre;
        item.m_lYear = year;
        // A failed assertion here leaves only the lambda, so the remaining items are still added.
        ASSERT_EQ(m_library.AddObject(&item, false, false), S_OK);
    };
    add(1, "rock", 1999);
    add(1, "Rock", 0);
    add(1, "Jazz", 1999);
    add(1, "", 2001);
    add(2, "Pictures", 2005);

    std::vector<std::string> values;
    // "rock" and "Rock" count once (whichever SQLite returns first).
    const auto lower = [](std::vector<std::string> list) {
        for (auto& text : list)
            text = platform::win::AsciiLower(text);
        return list;
    };
    // Mask 1 leaves out the genre of the kind 2 item, and the empty genre does not count as a
    // value. The order is ascending.
    m_library.GetColumnValues(values, "ORVFile", "Genre", "", false, true, 1);
    EXPECT_EQ(lower(values), (std::vector<std::string>{"jazz", "rock"}));
    // The year 0 is left out just as the empty genre was, and 1999 counts once although two items
    // have it. Numbers come back as text. The genres from the call before are gone, so the list is
    // replaced.
    m_library.GetColumnValues(values, "ORVFile", "Year", "", true, true, 1);
    EXPECT_EQ(values, (std::vector<std::string>{"1999", "2001"}));
    m_library.GetColumnValues(values, "ORVFile", "Genre", "", false, true, 63);
    EXPECT_EQ(lower(values), (std::vector<std::string>{"jazz", "pictures", "rock"}));
    // The given condition and the mask both apply: 63 admits all item kinds, and the condition
    // then leaves kind 2 alone.
    m_library.GetColumnValues(values, "ORVFile", "Genre", "WHERE TypeUID=2", false, true, 63);
    EXPECT_EQ(values, (std::vector<std::string>{"Pictures"}));
}

TEST_F(LibraryQuery, LookUpsByNumberStayRightAcrossSchemaChangesAndReopens)
{
    // Look-ups by number run on statements kept prepared for the connection. A column added
    // by another connection moves the "_ID" column of "SELECT *, ... AS _ID"; a kept statement
    // that read its old position would number every container 0.
    const int32_t song = AddItem(LibraryKind::Audio, "Song", "/m/song.mp3", "Artist");
    // The same checks run three times, and the label tells which pass failed. They mix look-ups by
    // number with general queries, so the two ways must agree.
    const auto lookUp = [&](const char* when) {
        std::unique_ptr<CLibraryObject> playlist, item;
        EXPECT_EQ(m_library.GetObjectByID(3, LibraryKind::SmartPlaylist, playlist), S_OK) << when;
        EXPECT_EQ(m_library.GetObjectByID(song, LibraryKind::Audio, item), S_OK) << when;
        // Ends this pass before a null entry is used below. The test itself goes on with the next
        // step.
        ASSERT_TRUE(playlist && item) << when;
        EXPECT_EQ(playlist->m_strObjectID, "bnx-ps:3") << when;
        EXPECT_EQ(item->m_strObjectID, "bnx-fa:" + std::to_string(song)) << when;
        EXPECT_EQ(static_cast<CMediaItem&>(*item).m_strArtist, "Artist") << when;
        EXPECT_EQ(Query(6080, "_ID=3", true, "0"), "bnx-ps:3:bnx-pn:0") << when;
        EXPECT_EQ(Query(63, "_ID=" + std::to_string(song)), "bnx-fa:" + std::to_string(song)) << when;
    };
    lookUp("first");
    // The sqlite3 program changes the tables through its own connection while the library's stays
    // open, so the library gets no direct word of it.
    Sql("ALTER TABLE ORVPlaylist ADD COLUMN Extra; ALTER TABLE ORVFile ADD COLUMN Extra;");
    lookUp("after the schema changed");

    // Kept statements do not keep the connection from closing, nor outlive it.
    ASSERT_TRUE(m_library.Close());
    ASSERT_TRUE(m_library.Open(m_path));
    lookUp("after a reopen");
}

TEST_F(LibraryQuery, ThreadsShareTheConnectionThroughTheLock)
{
    // Browse, HTTP and folder-watch threads use the one library at once.
    constexpr int kThreads = 4, kItems = 40;
    std::vector<std::thread> threads;
    // Atomic because all threads may add to it at once. It is checked a single time, after they
    // have finished.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop goes on changing it while the thread runs.
        // The rest is used by reference, which is valid because the threads are joined before
        // those variables end.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kItems; ++i) {
                CMediaItem item;
                item.m_lKind = LibraryKind::Audio;
                item.m_strPath = "/m/" + std::to_string(t) + "-" + std::to_string(i) + ".mp3";
                if (m_library.AddObject(&item, false, false) != S_OK)
                    ++failures;
                // Other threads insert at the same time, so the number of entries is not
                // predictable and only success is checked.
                LibraryObjectMap map;
                if (m_library.QueryObjects(LibraryKind::Audio, "", map, 0, true, "0") != S_OK)
                    ++failures;
                std::unique_ptr<CLibraryObject> entry;
                // AddObject has written the new ID into the item, so each thread looks for exactly
                // the row it has just stored.
                if (m_library.GetObjectByObjectID(item.m_strObjectID + ":bnx-pn:0", entry, "0") != S_OK || !entry)
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    // 4 threads with 40 items each give "160,160". A smaller second number would mean that two
    // inserts had taken the same additional-information number, which happens when steps of
    // different threads mix.
    EXPECT_EQ(Sql("SELECT count(*), count(DISTINCT AdditionalInformationID) FROM ORVFile"),
              std::to_string(kThreads * kItems) + "," + std::to_string(kThreads * kItems) + "\n");
}

} // namespace
