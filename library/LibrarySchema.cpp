/*
 * Holds the database schema and its upgrade statements as constant SQL texts and hands them out
 * through four small functions. Nothing is executed here; the caller runs the texts, with the
 * tables before the trigger and the indexes that refer to them. The returned spans and pointers
 * refer to static data, so they stay valid for the whole run and are not to be freed.
 */
#include "library/LibrarySchema.h"

namespace library::schema {

namespace {

// Many columns have no declared type on purpose or not, SQLite then stores a value as it is bound:
// the text "5" stays text there, while an INTEGER column turns it into a number. Adding a type
// would therefore change comparisons and sorting. An ID declared INTEGER PRIMARY KEY is the row ID
// itself, and the key pair of ORVPlaylist_To_File lets a file appear once per playlist.
constexpr Table kTables[] = {
    {"ORVFile",
     "CREATE TABLE ORVFile (ID INTEGER PRIMARY KEY, TypeUID INTEGER, File, DateAdded, "
     "PlayCount INTEGER DEFAULT 0, Size INTEGER, Title, Extension, Resolved INTEGER, Artist, "
     "Album, Genre, Year INTEGER, Month INTEGER, Day INTEGER, Description, Duration INTEGER, "
     "Track, Keyword, BPM, BitRate, Category, Comment, Compilation, Composer, DiscNumber, "
     "Grouping, Kind, SampleRate, Width INTEGER, Height INTEGER, ColorDepth, Ranking, "
     "Directors, Producers, VisibleInList INTEGER, AudioCodec, VideoCodec, ThumbnailID INTEGER, "
     "DateLastPlayed, FullDate REAL, ProtocolInfo, ServerName, AdditionalInformationID INTEGER)"},
    {"ORVThumbnailData",
     "CREATE TABLE ORVThumbnailData (ID INTEGER PRIMARY KEY, DataSize, Data, Hash)"},
    {"ORVPlaylist",
     "CREATE TABLE ORVPlaylist (ID INTEGER PRIMARY KEY, Name, Type INTEGER, Description, "
     "ParentID INTEGER, Author INTEGER, Icon INTEGER, File, TraverseFolder, FolderPath, Filter, "
     "DynamicTreeToken, RunTime, StreamNum, OrderByColumn INTEGER, OrderByDirection INTEGER, "
     "LimitBy INTEGER, CombineAnd INTEGER, LimitType INTEGER)"},
    {"ORVPlaylist_To_File",
     "CREATE TABLE ORVPlaylist_To_File (PlaylistID INTEGER NOT NULL, FileID INTEGER NOT NULL, "
     "FileOrder INTEGER, IsBurnFile INTEGER, PRIMARY KEY (PlaylistID, FileID))"},
    {"ORVPermissions", "CREATE TABLE ORVPermissions (FolderID, StartIP, EndIP, Whitelist)"},
    {"ORVPlaylistSQL",
     "CREATE TABLE ORVPlaylistSQL (ID INTEGER PRIMARY KEY, PlaylistID INTEGER, ColumnNum INTEGER, "
     "ColumnType INTEGER, Operand INTEGER, ValueOneText, ValueTwoText, ValueOneInt INTEGER, "
     "ValueTwoInt INTEGER)"},
    {"ORVDVDProperties",
     "CREATE TABLE ORVDVDProperties (ID INTEGER PRIMARY KEY, ParentID, Type, Codec, FrameRate, "
     "Width, Height, AspectRatioX, AspectRatioY, BitRate, SampleRate, VideoMode, Channels, "
     "Language)"},
    {"ORVDevices", "CREATE TABLE ORVDevices (ID INTEGER PRIMARY KEY, Name, IP, MAC, Status)"},
    {"ORVSettings",
     "CREATE TABLE ORVSettings (ID INTEGER PRIMARY KEY, Connection, Quillnote, DatabaseVersion)"},
    {"ORVGridSettings", "CREATE TABLE ORVGridSettings (PlaylistID UNIQUE, Data)"},
    {"ORVFileAdditionalInformation",
     "CREATE TABLE ORVFileAdditionalInformation (ID INTEGER PRIMARY KEY, Lyrics)"},
};

// old.ROWID equals the playlist's ID, because that column is the INTEGER PRIMARY KEY. The trigger
// fires for playlists of every type and simply finds no rules for most. Without IF NOT EXISTS,
// creating it a second time fails.
constexpr const char* kTrigger =
    "CREATE TRIGGER DeleteSmartPlaylistSQL DELETE ON ORVPlaylist "
    "BEGIN DELETE FROM ORVPlaylistSQL WHERE PlaylistID = old.ROWID; END";

// The adjacent literals form one string, so each statement needs its closing semicolon. IF NOT
// EXISTS lets the whole text run again on a database that has some of the indexes.
constexpr const char* kIndexes =
    "CREATE INDEX IF NOT EXISTS Index_ORVFileCombo1 ON ORVFile (Artist);"
    "CREATE INDEX IF NOT EXISTS Index_ORVFileCombo2 ON ORVFile (Album);"
    "CREATE INDEX IF NOT EXISTS Index_ORVFileCombo3 ON ORVFile (Genre);"
    "CREATE INDEX IF NOT EXISTS Index_ORVFileCombo4 ON ORVFile (Year);"
    "CREATE INDEX IF NOT EXISTS Index_ORVFileFile ON ORVFile (File);"
    "CREATE INDEX IF NOT EXISTS Index_ORVPlaylist1 ON ORVPlaylist (Type);"
    "CREATE INDEX IF NOT EXISTS Index_ORVPlaylist2 ON ORVPlaylist (ParentID);"
    "CREATE INDEX IF NOT EXISTS Index_ORVPlaylistSQL ON ORVPlaylistSQL (PlaylistID);";

// 103 -> 104: the file-type table and its indexes went away.
constexpr const char* kFrom103[] = {
    "DROP TABLE ORVType",
    "DROP INDEX Index_ORVType1",
    "DROP INDEX Index_ORVType2",
};

// A step is keyed by the version it starts from, and its span takes the length from the array. In
// SQLite, dropping a table also drops its indexes, so the DROP INDEX statements of step 103 can
// fail after the first one succeeds.
constexpr UpgradeStep kUpgradeSteps[] = {
    {103, kFrom103},
};

} // namespace

std::span<const Table> Tables() { return kTables; }
const char* Trigger() { return kTrigger; }
const char* Indexes() { return kIndexes; }
std::span<const UpgradeStep> UpgradeSteps() { return kUpgradeSteps; }

} // namespace library::schema
