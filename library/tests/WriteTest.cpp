// Adding, updating and deleting entries.
#include <gtest/gtest.h>

#include "library/tests/LibraryFixture.h"
#include "foundation/log/Fault.h"
#include "library/SmartPlaylist.h"

namespace {

using library::test::LibraryFixture;

// Runs the media library's write calls and then reads the tables back with raw SQL, so the
// expected strings pin down columns, NULLs and stored types as well as return codes. The literal
// row numbers rely on a test starting from the default rows alone: the first new container is 14
// and the first item is 1. An added item gets its new object ID written back, while a container
// keeps the ID it came with, so its number has to be fetched with GetLastInsertID before the next
// insert. Refusals are provoked with a duplicate key, triggers and a query-only connection.
// Follow-up work after an add is observed through a recording implementation of the lookup
// interface.
class LibraryWrite : public LibraryFixture {};

// Each kind fills its own columns and leaves the others NULL. The row is read with SELECT *, so
// adding or reordering a column of ORVPlaylist means changing every expected string here.
TEST_F(LibraryWrite, AddsEveryContainerKindWithItsColumns)
{
    struct Case {
        std::unique_ptr<CLibraryContainer> entry;
        const char* row;  // the ORVPlaylist row, without its ID
    };
    // The entries are held by base pointer, so one loop can add them all and AddObject has to find
    // the concrete kind itself.
    std::vector<Case> cases;
    cases.push_back({std::make_unique<CPlaylistContainer>("bnx-pn:", nullptr, "Node", "/ignored", "d", 1, 5),
                     "'Node',64,'d',1,5,0,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL"});
    // For a tree node the author value decides whether the path is kept: with author 5 above,
    // "/ignored" is dropped and File is NULL, while author 2 here puts the path into File.
    cases.push_back({std::make_unique<CPlaylistContainer>("bnx-pn:", nullptr, "Disc", "DVDPLACEHOLDER", "", 1, 2),
                     "'Disc',64,'',1,2,0,'DVDPLACEHOLDER',NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL"});
    cases.push_back({std::make_unique<CPlaylistFileContainer>("bnx-pr:", nullptr, "Mix", "/Lists/Mix.m3u", "", 0, 5),
                     "'Mix',128,'',0,5,0,'/Lists/Mix.m3u',NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL"});
    // The boolean true is stored as 1 in the direction column, next to 13 for the order column and
    // 25 for the limit. The empty path becomes NULL, not an empty string.
    cases.push_back({std::make_unique<CSmartPlaylistContainer>("bnx-ps:", nullptr, "Smart", "", "s", 0, 5, false,
                                                               "%GENRE", 13, true, 25, 1),
                     "'Smart',256,'s',0,5,0,NULL,NULL,NULL,NULL,'%GENRE',NULL,NULL,13,1,25,0,1"});
    cases.push_back({std::make_unique<CWatchFolderContainer>("bnx-wf:", nullptr, "Music", "/srv/Music", "", 0, 5, 1,
                                                             ".mp3;.flac;"),
                     "'Music',512,'',0,5,0,NULL,1,'/srv/Music','.mp3;.flac;',NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL"});
    // The same class with the SubFolder kind is stored as type 1024. Its path, traverse value and
    // filter are not written: those columns stay NULL, unlike in the watch folder row above.
    cases.push_back({std::make_unique<CWatchFolderContainer>("", nullptr, "Sub", "/srv/Music/Sub", "", 0, 5, 1, "",
                                                             LibraryKind::SubFolder),
                     "'Sub',1024,'',0,5,0,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL"});
    // The last two arguments are the stream number and then the running time, but the table holds
    // them the other way round, so 3, 5400 reads back as 5400,3.
    cases.push_back({std::make_unique<CDVDContainer>("bnx-pd:", nullptr, "Film", "", "", 1, 5, 3, 5400),
                     "'Film',4096,'',1,5,0,NULL,NULL,NULL,NULL,NULL,5400,3,NULL,NULL,NULL,NULL,NULL"});

    for (auto& c : cases) {
        // All cases share the same assertions, so the expected row is attached to a failure
        // message to tell which kind failed.
        SCOPED_TRACE(c.row);
        ASSERT_EQ(m_library.AddObject(c.entry.get(), false, false), S_OK);
        // This must be read before the next insert, because the entry itself does not receive the
        // number.
        const int32_t number = m_library.GetLastInsertID();
        EXPECT_GT(number, 13) << "a new row, never the root or a default row";
        EXPECT_EQ(Sql("SELECT * FROM ORVPlaylist WHERE ID=" + std::to_string(number)),
                  std::to_string(number) + "," + c.row + "\n");
    }

    // A number in the ID is the row's number.
    CPlaylistContainer numbered("bnx-pn:500", nullptr, "Five hundred");
    // With 500 in the ID, the insert uses that number instead of letting the database choose one.
    ASSERT_EQ(m_library.AddObject(&numbered, false, false), S_OK);
    EXPECT_EQ(Sql("SELECT Name FROM ORVPlaylist WHERE ID=500"), "'Five hundred'\n");
    EXPECT_EQ(numbered.m_strObjectID, "bnx-pn:500") << "a container keeps its object ID";

    // The same number again is refused, and the refusal is a failure with the SQLite code.
    CPlaylistContainer again("bnx-pn:500", nullptr, "Again");
    EXPECT_EQ(m_library.AddObject(&again, false, false), E_UNEXPECTED);
    // This is SQLite's extended code, which tells a primary key clash from other constraint
    // failures. The HRESULT alone would not.
    EXPECT_EQ(m_library.GetLastResult(), SQLITE_CONSTRAINT_PRIMARYKEY);

    EXPECT_EQ(m_library.AddObject(nullptr, false, false), E_POINTER);
}

// Each kind is added and then updated through a second object that shares only the row number with
// the first, so what is read back must come from the update.
TEST_F(LibraryWrite, UpdatesEveryContainerKind)
{
    CPlaylistContainer node("bnx-pn:", nullptr, "Node", "", "", 1, 2);
    // Author 2 lets the path reach File. The column needs a value first, or the later check that
    // an update clears it would pass without proving anything.
    node.m_strPath = "keep?";
    ASSERT_EQ(m_library.AddObject(&node, false, false), S_OK);
    // The prefix "bnx-pn:" is seven characters long, so substr(7) further down yields the bare row
    // number: "bnx-pn:14" gives "14".
    const std::string nodeID = "bnx-pn:" + std::to_string(m_library.GetLastInsertID());
    ASSERT_EQ(Sql("SELECT File FROM ORVPlaylist WHERE ID=" + nodeID.substr(7)), "'keep?'\n");

    CPlaylistContainer changed(nodeID, nullptr, "Renamed", "", "new", 0, 5);
    ASSERT_EQ(m_library.UpdateObject(&changed), S_OK);
    EXPECT_EQ(Sql("SELECT Name, Description, ParentID, Author, File FROM ORVPlaylist WHERE ID=" + nodeID.substr(7)),
              "'Renamed','new',0,5,NULL\n")
        << "updating a tree node clears its File";

    // Row 3 is one of the default smart playlists, so the update is tried on a row that this test
    // did not add.
    CSmartPlaylistContainer smart("bnx-ps:3", nullptr, "Artists!", "", "x", 0, 2, false, "%ALBUM", 10, true, 50, 0);
    ASSERT_EQ(m_library.UpdateObject(&smart), S_OK);
    EXPECT_EQ(Sql("SELECT Name, DynamicTreeToken, OrderByColumn, OrderByDirection, LimitBy, CombineAnd, LimitType"
                  " FROM ORVPlaylist WHERE ID=3"),
              "'Artists!','%ALBUM',10,1,50,0,0\n");

    CWatchFolderContainer folder("bnx-wf:", nullptr, "W", "/a", "", 0, 5, 1, ".mp3;");
    ASSERT_EQ(m_library.AddObject(&folder, false, false), S_OK);
    const int32_t folderNumber = m_library.GetLastInsertID();
    // The ID has the folder path after the number, as in "bnx-wf:15:/a". The update must take 15
    // as the row and ignore the rest, and must store the new path with its capitals intact.
    CWatchFolderContainer moved("bnx-wf:" + std::to_string(folderNumber) + ":/a", nullptr, "W2", "/B/Case Kept", "",
                                0, 5, 0, ".jpg;");
    ASSERT_EQ(m_library.UpdateObject(&moved), S_OK);
    EXPECT_EQ(Sql("SELECT Name, TraverseFolder, FolderPath, Filter FROM ORVPlaylist WHERE ID=" +
                  std::to_string(folderNumber)),
              "'W2',0,'/B/Case Kept','.jpg;'\n");

    CPlaylistFileContainer list("bnx-pr:", nullptr, "L", "/one.m3u");
    ASSERT_EQ(m_library.AddObject(&list, false, false), S_OK);
    CPlaylistFileContainer list2("bnx-pr:" + std::to_string(m_library.GetLastInsertID()), nullptr, "L", "/two.pls");
    ASSERT_EQ(m_library.UpdateObject(&list2), S_OK);
    // Selecting by type instead of by ID also shows that the update changed the row in place: had
    // it inserted another, two lines would come back. The DVD check below works the same way.
    EXPECT_EQ(Sql("SELECT File FROM ORVPlaylist WHERE Type=128"), "'/two.pls'\n");

    CDVDContainer dvd("bnx-pd:", nullptr, "D", "", "", 1, 5, 1, 10);
    ASSERT_EQ(m_library.AddObject(&dvd, false, false), S_OK);
    CDVDContainer dvd2("bnx-pd:" + std::to_string(m_library.GetLastInsertID()), nullptr, "D", "", "", 1, 5, 2, 20);
    ASSERT_EQ(m_library.UpdateObject(&dvd2), S_OK);
    EXPECT_EQ(Sql("SELECT StreamNum, RunTime FROM ORVPlaylist WHERE Type=4096"), "2,20\n");

    // A fixed node (parent -1) only changes its name.
    CPlaylistContainer fixed("bnx-pn:1", nullptr, "Lists", "", "ignored", -1, 9);
    // The description "ignored" and the author 9 must not reach the row: it keeps its empty
    // description and author 1.
    ASSERT_EQ(m_library.UpdateObject(&fixed), S_OK);
    EXPECT_EQ(Sql("SELECT Name, Description, ParentID, Author FROM ORVPlaylist WHERE ID=1"), "'Lists','',-1,1\n");
}

// Rows that refer to a container by its number must go with it. Left behind, they would attach
// themselves to a later container that was given the same number.
TEST_F(LibraryWrite, DeletingAContainerRemovesWhatItOwns)
{
    struct Case {
        std::unique_ptr<CLibraryContainer> entry;
        const char* prefix;
    };
    std::vector<Case> cases;
    cases.push_back({std::make_unique<CPlaylistContainer>("bnx-pn:"), "bnx-pn:"});
    cases.push_back({std::make_unique<CPlaylistFileContainer>("bnx-pr:"), "bnx-pr:"});
    cases.push_back({std::make_unique<CSmartPlaylistContainer>("bnx-ps:"), "bnx-ps:"});
    cases.push_back({std::make_unique<CWatchFolderContainer>("bnx-wf:"), "bnx-wf:"});
    cases.push_back({std::make_unique<CDVDContainer>("bnx-pd:"), "bnx-pd:"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        ASSERT_EQ(m_library.AddObject(c.entry.get(), false, false), S_OK);
        const std::string n = std::to_string(m_library.GetLastInsertID());
        // Gives the container one dependent row in each of the three tables, so that the zero
        // counts after the delete mean something.
        Sql("INSERT INTO ORVPlaylist_To_File VALUES (" + n + ", 1, 0, 0);"
            "INSERT INTO ORVPermissions VALUES (" + n + ", 0, 0, 1);"
            "INSERT INTO ORVPlaylistSQL (PlaylistID, ColumnNum) VALUES (" + n + ", 10);");
        // Adding did not put the new number into the container's ID, so it is set here. Otherwise
        // the delete would have only a bare prefix and no row to aim at.
        c.entry->m_strObjectID = c.prefix + n;
        ASSERT_EQ(m_library.DeleteObject(c.entry.get()), S_OK);
        EXPECT_EQ(Sql("SELECT (SELECT count(*) FROM ORVPlaylist WHERE ID=" + n +
                      "), (SELECT count(*) FROM ORVPlaylist_To_File WHERE PlaylistID=" + n +
                      "), (SELECT count(*) FROM ORVPermissions WHERE FolderID=" + n +
                      "), (SELECT count(*) FROM ORVPlaylistSQL WHERE PlaylistID=" + n + ")"),
                  "0,0,0,0\n");
    }
    // The default smart playlists' rules go with them through the trigger.
    CSmartPlaylistContainer artists("bnx-ps:3");
    ASSERT_EQ(m_library.DeleteObject(&artists), S_OK);
    EXPECT_EQ(Sql("SELECT count(*) FROM ORVPlaylistSQL WHERE PlaylistID=3"), "0\n");
    // The nine rules left belong to other playlists, which shows that the removal is limited to
    // the deleted one.
    EXPECT_EQ(Sql("SELECT count(*) FROM ORVPlaylistSQL"), "9\n");
}

// The walk down the tree must end even when the parents form a loop, must not remove the container
// it started from, and must pass over kinds that cannot be deleted.
TEST_F(LibraryWrite, DeleteChildrenRemovesEveryContainerBelowAtAnyDepth)
{
    // 20 <- 21 <- 22 (smart) ; 21 <- 23 (watch folder) ; 20 <- 24 (subfolder, not deletable)
    // and a cycle: 20's parent is 22. Items and unrelated containers stay.
    Sql("INSERT INTO ORVPlaylist (ID, Name, Type, ParentID) VALUES (20, 'top', 64, 22), (21, 'a', 64, 20),"
        " (22, 'b', 256, 21), (23, 'c', 512, 21), (24, 'd', 1024, 20), (30, 'other', 64, 0);"
        "INSERT INTO ORVPlaylistSQL (PlaylistID, ColumnNum) VALUES (22, 10);");
    const int32_t item = AddItem(LibraryKind::Audio, "Song", "/m/song.mp3");
    Sql("INSERT INTO ORVPlaylist_To_File VALUES (21, " + std::to_string(item) + ", 0, 0);");

    // The ID names the container and then its parent; the first number, 20, is the one whose
    // children are removed.
    CPlaylistContainer top("bnx-pn:20:bnx-pn:0");
    ASSERT_EQ(m_library.DeleteChildren(&top), S_OK);
    // From 20 the walk finds 21 and 24, and from 21 it finds 22 and 23. Row 22 leads back to 20,
    // which stays although it is also a child there. Row 24 stays because of its kind and 30
    // because it lies outside the tree.
    EXPECT_EQ(Sql("SELECT ID FROM ORVPlaylist WHERE ID >= 20 ORDER BY ID"), "20\n24\n30\n");
    EXPECT_EQ(Sql("SELECT count(*) FROM ORVPlaylistSQL WHERE PlaylistID=22"), "0\n");
    EXPECT_EQ(Sql("SELECT count(*) FROM ORVPlaylist_To_File"), "0\n");
    // The song loses its link to container 21 but is itself kept, since a container does not own
    // the items it lists.
    EXPECT_EQ(Sql("SELECT count(*) FROM ORVFile"), "1\n");
}

// Follows one item through insert, read and update, because the two writes do not treat every
// column alike.
TEST_F(LibraryWrite, ItemsStoreEveryColumnAndGetTheirNewID)
{
    // The duration is three hours in units of 100 nanoseconds: 3 * 3600 * 10000000 = 108000000000.
    // That is beyond 32 bits, so a narrower type anywhere on the way would show up.
    CMediaItem item("bnx-fa:", nullptr, LibraryKind::Audio, "Blue in Green", "/Music/Kind of Blue/03 Blue.flac",
                    "modal", 31457280, "", "", "Evans", "Kind of Blue", "Jazz", 3, 108000000000LL, 1959, 44100,
                    1411, 0, "Miles Davis", 0, 0, 0);
    item.m_strKeyword = "cool";
    item.m_lRanking = 5;
    item.m_strDirectors = "dir";
    item.m_strProducers = "Macero";
    item.m_strAudioCodec = "FLAC";
    item.m_strVideoCodec = "";
    item.m_lPlayCount = 2;
    item.m_bResolved = true;
    item.m_dFullDate = 21613.5;
    item.m_strProtocolInfo = "http-get:*:audio/flac:*";
    item.m_strServerName = "srv";
    ASSERT_EQ(m_library.AddObject(&item, false, false), S_OK);
    // Unlike a container, the item comes back with its number in its object ID, and with the
    // number of its companion row in ORVFileAdditionalInformation.
    EXPECT_EQ(item.m_strObjectID, "bnx-fa:1");
    EXPECT_EQ(item.m_lAdditionalInfoID, 1);

    // DateAdded varies from run to run, so only its type is compared. FullDate is compared inside
    // SQL, giving 1, which avoids depending on how a floating-point number is printed. BitRate and
    // SampleRate are 0 after an insert; the update further down is what fills them.
    EXPECT_EQ(Sql("SELECT ID, TypeUID, File, typeof(DateAdded), PlayCount, Size, Title, Extension, Resolved, Artist,"
                  " Album, Genre, Year, Month, Day, Description, Duration, Track, Keyword, BPM, BitRate, Category,"
                  " Comment, Compilation, Composer, DiscNumber, Grouping, Kind, SampleRate, Width, Height,"
                  " ColorDepth, Ranking, Directors, Producers, VisibleInList, AudioCodec, VideoCodec, ThumbnailID,"
                  " DateLastPlayed, FullDate = 21613.5, ProtocolInfo, ServerName, AdditionalInformationID FROM ORVFile"),
              "1,1,'/Music/Kind of Blue/03 Blue.flac','text',2,31457280,'Blue in Green','flac',1,'Miles Davis',"
              "'Kind of Blue','Jazz',1959,0,0,'modal',108000000000,3,'cool',0,0,'','','','Evans',0,'','',0,0,0,0,"
              "5,'dir','Macero',1,'FLAC','',NULL,'',1,'http-get:*:audio/flac:*','srv',1\n");

    // Read back, the three-hour duration keeps all its bits; an update keeps them too.
    std::unique_ptr<CLibraryObject> entry;
    ASSERT_EQ(m_library.GetObjectByID(1, LibraryKind::Audio, entry), S_OK);
    // The library returns the base type and entry keeps ownership, so this pointer is valid only
    // as long as entry holds the object.
    auto* stored = dynamic_cast<CMediaItem*>(entry.get());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->m_llDuration, 108000000000LL);
    EXPECT_EQ(stored->m_llSize, 31457280);
    // The insert left ThumbnailID NULL, which reads back as -1. The update then writes that -1
    // into the column, as the last query shows.
    EXPECT_EQ(stored->m_lThumbnailID, -1);

    // The extra 1 is the smallest possible step. A single-precision float could not hold it at
    // this size, so it would reveal a lossy conversion.
    stored->m_llDuration = 3LL * 3600 * 10000000 + 1;
    stored->m_lBPM = 120;
    stored->m_lBitRate = 900;
    stored->m_lSampleRate = 48000;
    stored->m_strComment = "remaster";
    stored->m_strTitle = "Blue";
    ASSERT_EQ(m_library.UpdateObject(stored), S_OK);
    // An update does not reproduce the insert exactly: DiscNumber was 0 after the insert and is an
    // empty string now.
    EXPECT_EQ(Sql("SELECT Duration, BPM, BitRate, SampleRate, Comment, Title, DiscNumber, Kind, ThumbnailID,"
                  " AdditionalInformationID FROM ORVFile"),
              "108000000001,120,900,48000,'remaster','Blue','','',-1,1\n");
}

// An empty title is replaced by the last part of the path, unchanged. The extension is the text
// after the last dot of that part with trailing spaces removed, so "song.mp3 " gives "mp3",
// "..mp3.." gives nothing, and the dot in "/a.b/noext" does not count because it belongs to the
// folder.
TEST_F(LibraryWrite, TitleAndExtensionComeFromThePath)
{
    struct {
        const char* title;
        const char* path;
        // Passed as the last argument of AddObject. When true, the item's own extension is stored
        // exactly as given, so " .OGG" keeps its space, dot and capitals even though the path ends
        // in ".ogg".
        bool extensionFlag;
        const char* extension;  // given with the flag
        const char* storedTitle;
        const char* storedExtension;
    } cases[] = {
        {"", "/Music/Help.mp3", false, "", "Help.mp3", "mp3"},
        {"", "song.mp3 ", false, "", "song.mp3 ", "mp3"},
        {"Given", "/a.b/noext", false, "", "Given", ""},
        {"", "/Music/..mp3..", false, "", "..mp3..", ""},
        {"As Is", "/x/y.ogg", true, " .OGG", "As Is", " .OGG"},
    };
    for (const auto& c : cases) {
        CMediaItem item;
        item.m_lKind = LibraryKind::Audio;
        item.m_strTitle = c.title;
        item.m_strPath = c.path;
        item.m_strExtension = c.extension;
        ASSERT_EQ(m_library.AddObject(&item, false, c.extensionFlag), S_OK);
        // The number is taken from the object ID that AddObject wrote back into the item.
        const std::string n = std::to_string(CObjectID(item.m_strObjectID, false).m_lID);
        EXPECT_EQ(Sql("SELECT Title, Extension FROM ORVFile WHERE ID=" + n),
                  "'" + std::string(c.storedTitle) + "','" + c.storedExtension + "'\n")
            << c.path;
    }
}

TEST_F(LibraryWrite, EmptyObjectIDIsANewRowNotTheRoot)
{
    CPlaylistContainer node("", nullptr, "Fresh", "", "", 0, 5);
    ASSERT_EQ(m_library.AddObject(&node, false, false), S_OK);
    // The default rows end at 13, so 14 is the next free number. The check on row 0 below makes
    // sure the root kept its name.
    EXPECT_EQ(m_library.GetLastInsertID(), 14);
    EXPECT_EQ(Sql("SELECT Name FROM ORVPlaylist WHERE ID=0"), "'Media Library'\n");

    // An item whose ID names another kind is stored as the kind the entry says.
    CMediaItem item("bnx-fv:", nullptr, LibraryKind::Image, "P", "/p.jpg", "", 0, "", "", "", "", "", 0, 0, 0, 0,
                    0, 0, "", 0, 0, 0);
    ASSERT_EQ(m_library.AddObject(&item, false, false), S_OK);
    // The entry's kind wins over the prefix it came with: the ID is rewritten from "bnx-fv:" to
    // "bnx-fi:1" and the type stored is 2.
    EXPECT_EQ(item.m_strObjectID, "bnx-fi:1");
    EXPECT_EQ(Sql("SELECT TypeUID FROM ORVFile"), "2\n");
}

// Adding an item involves a row in ORVFile and a companion row. If the first is refused, the
// second must not survive alone, and the item must not carry an ID that no row has.
TEST_F(LibraryWrite, AFailedItemInsertLeavesNothingBehind)
{
    Sql("CREATE TRIGGER NoFiles BEFORE INSERT ON ORVFile BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    CMediaItem item;
    item.m_lKind = LibraryKind::Audio;
    item.m_strPath = "/m/a.mp3";
    EXPECT_EQ(m_library.AddObject(&item, false, false), E_UNEXPECTED);
    // RAISE(ABORT) inside a trigger is reported by SQLite under this extended constraint code.
    EXPECT_EQ(m_library.GetLastResult(), SQLITE_CONSTRAINT_TRIGGER);
    EXPECT_EQ(item.m_strObjectID, "");
    EXPECT_EQ(Sql("SELECT (SELECT count(*) FROM ORVFile), (SELECT count(*) FROM ORVFileAdditionalInformation)"),
              "0,0\n");
}

// Logs each follow-up call as a word in one string, so a single comparison checks which calls were
// made, in what order and with which arguments. Only InsertThumbnail touches the database; the two
// flags let a test switch the artwork and lyrics lookups off.
class RecordingLookups : public ILibraryLookups {
public:
    void InsertThumbnail(CMediaLibrary& library, CMediaItem& item, const std::vector<uint8_t>& picture) override
    {
        calls += "thumbnail(" + std::to_string(picture.size()) + ") ";
        // As the thumbnail code does: a row, then the item written again.
        library::DbLock lock;
        library.ExecuteSQL("INSERT INTO ORVThumbnailData VALUES (NULL, 3, x'010203', 'h')");
        // Must come straight after the insert, while the lock is held, because another insert
        // would replace the number. UpdateObject then stores the link in the item's row, which
        // already exists at this point.
        item.m_lThumbnailID = library.GetLastInsertID();
        library.UpdateObject(&item);
    }
    void FindLocalArtwork(CMediaLibrary&, CMediaItem&) override { calls += "local "; }
    void FetchWebArtwork(CMediaLibrary&, CMediaItem&) override { calls += "web "; }
    bool IsArtworkLookupEnabled() override { return artwork; }
    bool IsLyricsLookupEnabled() override { return lyrics; }
    std::string LookupLyrics(const std::string& artist, const std::string& title) override
    {
        calls += "lyrics(" + artist + "/" + title + ") ";
        return "la la la";
    }
    std::string calls;
    bool artwork = true;
    bool lyrics = true;
};

TEST_F(LibraryWrite, FollowUpsRunInOrderAndOnlyWhenAsked)
{
    RecordingLookups lookups;
    // The library is given the address of a local variable, so it is set back to null at the end
    // of the test, before the variable goes out of scope.
    m_library.SetLookups(&lookups);

    // Clears the log first, so each expectation covers a single add. The title is left empty,
    // which is why the lyrics are looked up under the file name "Song.mp3".
    auto add = [&](bool picture, bool lookup, const char* artist) {
        lookups.calls.clear();
        CMediaItem item;
        item.m_lKind = LibraryKind::Audio;
        item.m_strPath = "/m/Song.mp3";
        item.m_strArtist = artist;
        if (picture)
            item.m_PictureData = {1, 2, 3};
        // EXPECT is needed here, since GoogleTest's ASSERT macros return without a value and this
        // lambda returns the item.
        EXPECT_EQ(m_library.AddObject(&item, lookup, false), S_OK);
        return item;
    };
    add(false, true, "Band");
    EXPECT_EQ(lookups.calls, "local web lyrics(Band/Song.mp3) ");
    add(false, false, "Band");
    // Without the lookup argument only the web search is skipped; local artwork and lyrics are
    // still tried.
    EXPECT_EQ(lookups.calls, "local lyrics(Band/Song.mp3) ");
    const CMediaItem withPicture = add(true, true, "");
    EXPECT_EQ(lookups.calls, "thumbnail(3) ") << "a stored thumbnail ends the artwork search; no artist, no lyrics";
    EXPECT_EQ(Sql("SELECT ThumbnailID FROM ORVFile WHERE ID=" +
                  std::to_string(CObjectID(withPicture.m_strObjectID, false).m_lID)),
              "1\n");
    lookups.artwork = lookups.lyrics = false;
    add(false, true, "Band");
    // With both flags off the web and lyrics calls disappear even though the lookup was asked for.
    // Local artwork does not depend on the artwork flag.
    EXPECT_EQ(lookups.calls, "local ");

    // One companion row exists for each of the four adds. The third had no artist and the fourth
    // had lyrics switched off, so theirs stay NULL.
    EXPECT_EQ(Sql("SELECT ID, Lyrics FROM ORVFileAdditionalInformation ORDER BY ID"),
              "1,'la la la'\n2,'la la la'\n3,NULL\n4,NULL\n");
    m_library.SetLookups(nullptr);
}

// A thumbnail goes with its item only when no other item row uses it; companion rows and playlist
// links go in either case.
TEST_F(LibraryWrite, DeletingAnItemRemovesItsThumbnailInformationAndLinks)
{
    const int32_t a = AddItem(LibraryKind::Audio, "A", "/m/a.mp3");
    const int32_t b = AddItem(LibraryKind::Audio, "B", "/m/b.mp3");
    // Item a owns thumbnail 1; thumbnail 2 is shared by a careless writer between a row of
    // its own and item b, so it stays.
    Sql("INSERT INTO ORVThumbnailData VALUES (1, 1, x'00', 'h1'), (2, 1, x'00', 'h2');"
        "UPDATE ORVFile SET ThumbnailID = 1 WHERE ID = " + std::to_string(a) + ";"
        "UPDATE ORVFile SET ThumbnailID = 2 WHERE ID = " + std::to_string(b) + ";"
        "INSERT INTO ORVFile (ID, TypeUID, ThumbnailID, VisibleInList) VALUES (99, 1, 2, 1);"
        "INSERT INTO ORVPlaylist_To_File VALUES (1, " + std::to_string(a) + ", 0, 0), (1, " + std::to_string(b) +
        ", 1, 0);");

    // Apart from the kind, the item carries nothing but its ID, so the delete has to look up the
    // thumbnail and companion row in the database.
    CMediaItem itemA("bnx-fa:" + std::to_string(a), nullptr, 1, "", "", "", 0, "", "", "", "", "", 0, 0, 0, 0, 0, 0,
                     "", 0, 0, 0);
    ASSERT_EQ(m_library.DeleteObject(&itemA), S_OK);
    // The ID also names the playlist the item was reached through. The delete still removes the
    // item itself, not just its link to that playlist.
    CMediaItem itemB("bnx-fa:" + std::to_string(b) + ":bnx-pn:1", nullptr, 1, "", "", "", 0, "", "", "", "", "", 0,
                     0, 0, 0, 0, 0, "", 0, 0, 0);
    ASSERT_EQ(m_library.DeleteObject(&itemB), S_OK);

    EXPECT_EQ(Sql("SELECT ID FROM ORVFile"), "99\n");
    // Thumbnail 1 lost its only user. Thumbnail 2 is still referred to by row 99, and removing it
    // would leave that row pointing at nothing.
    EXPECT_EQ(Sql("SELECT ID FROM ORVThumbnailData"), "2\n");
    EXPECT_EQ(Sql("SELECT count(*) FROM ORVFileAdditionalInformation"), "0\n");
    EXPECT_EQ(Sql("SELECT count(*) FROM ORVPlaylist_To_File"), "0\n");
}

// The trigger refuses the removal of the ORVFile row. The link and the companion row must then
// still be there, or the item would remain in the library stripped of its playlist entry and
// details.
TEST_F(LibraryWrite, AFailedDeleteChangesNothing)
{
    const int32_t a = AddItem(LibraryKind::Audio, "A", "/m/a.mp3");
    Sql("INSERT INTO ORVPlaylist_To_File VALUES (1, " + std::to_string(a) + ", 0, 0);"
        "CREATE TRIGGER KeepFiles BEFORE DELETE ON ORVFile BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    CMediaItem item("bnx-fa:" + std::to_string(a), nullptr, 1, "", "", "", 0, "", "", "", "", "", 0, 0, 0, 0, 0, 0,
                    "", 0, 0, 0);
    EXPECT_EQ(m_library.DeleteObject(&item), E_UNEXPECTED);
    EXPECT_EQ(Sql("SELECT (SELECT count(*) FROM ORVFile), (SELECT count(*) FROM ORVPlaylist_To_File),"
                  " (SELECT count(*) FROM ORVFileAdditionalInformation)"),
              "1,1,1\n");
}

TEST_F(LibraryWrite, EscapeDoublesSingleQuotes)
{
    EXPECT_EQ(m_library.EscapeSQLText("O'Neil"), "O''Neil");
    EXPECT_EQ(m_library.EscapeSQLText("''"), "''''");
    // The LIKE variant puts a backslash before %, _ and the backslash itself, and doubles quotes
    // as well. SQLite has no default escape character for LIKE, so a query using this text must
    // name the backslash in an ESCAPE clause.
    EXPECT_EQ(EscapeSQLLikeText("50%_a\\b'c"), "50\\%\\_a\\\\b''c");
}

} // namespace

namespace {

// A library whose writes fail for want of storage says so once for each kind of write, with
// SQLite's cause, and keeps answering reads.
TEST_F(LibraryWrite, TheFirstFailedWriteOfEachKindIsReportedWithItsCause)
{
    // Stored while writing still works, so that there is a row to read once writes are refused.
    CPlaylistContainer stored("bnx-pn:", nullptr, "Before", "", "", 0);
    ASSERT_EQ(m_library.AddObject(&stored, false, false), S_OK);
    const int32_t storedID = m_library.GetLastInsertID();
    EXPECT_EQ(m_library.GetWriteFault(), "");
    // Reports are limited to one per kind, so a kind already reported by an earlier test in the
    // same process could otherwise stay silent here.
    zorvan::fault::ResetReported();
    // As a read-only file would (root, which runs the tests, may write any file).
    ASSERT_TRUE(m_library.Exec("PRAGMA query_only=1"));

    // The reports go to standard error, so the capture has to start before the first failing write
    // and end before the text is examined.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        CPlaylistContainer node("bnx-pn:", nullptr, "Node " + std::to_string(i), "", "", 0);
        EXPECT_TRUE(platform::com::FAILED(m_library.AddObject(&node, false, false)));
    }
    EXPECT_TRUE(platform::com::FAILED(m_library.DeleteObject(&stored)));
    const std::string reported = testing::internal::GetCapturedStderr();

    size_t reports = 0;
    // Moving on by one character after each match keeps the search from finding the same report
    // again.
    for (size_t at = 0; (at = reported.find("the media library could not", at)) != std::string::npos; ++at)
        ++reports;
    EXPECT_GE(reports, 2u) << reported;
    // Four calls fail, three adds and one delete, so a report for each failure would give at least
    // four and break this limit.
    EXPECT_LE(reports, 3u) << "once per kind, not once per failure:\n" << reported;
    EXPECT_NE(reported.find("AddObject"), std::string::npos) << reported;
    EXPECT_NE(reported.find("readonly database"), std::string::npos) << reported;
    // The cause also stays available from the library itself, where it was empty before the first
    // failure.
    EXPECT_NE(m_library.GetWriteFault().find("readonly database"), std::string::npos) << m_library.GetWriteFault();

    // Reads go on.
    std::unique_ptr<CLibraryObject> entry;
    // query_only blocks changes but not queries, so the row stored at the start must still be
    // found.
    EXPECT_EQ(m_library.GetObjectByID(storedID, LibraryKind::TreeNode, entry), S_OK);
    EXPECT_TRUE(entry);
}

} // namespace
