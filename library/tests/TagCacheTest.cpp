/*
 * Tests the cache that keeps a media file's tags under a key made of device, inode, size and
 * modification time, so that a changed file misses and is read again. The first tests use a
 * TagCache alone: its byte cap, the numbers it stores, and saving and loading, where a damaged
 * file must leave the cache empty. The later ones go through a library, where browsing a watched
 * folder fills the shared cache, closing the library writes it beside the database and opening
 * reads it back.
 */
#include "library/TagCache.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>

#include "library/ContainerBrowser.h"
#include "library/MediaItemFiles.h"
#include "library/tests/ItemsFixture.h"

using library::TagCache;
using library::TagKey;
using library::test::ItemsFixture;
namespace fs = std::filesystem;

namespace {

// Device and size stay fixed, so two keys differ just by inode and modification time unless a test
// changes more.
TagKey Key(uint64_t inode, int64_t modified = 1)
{
    TagKey key;
    key.device = 7;
    key.inode = inode;
    key.size = 1000;
    key.modified = modified;
    return key;
}

// The fields set here are the ones the tests look for after Find; the fractional date shows that a
// double survives as well.
CMediaItem Facts(const std::string& artist, int32_t year)
{
    CMediaItem item;
    item.m_strArtist = artist;
    item.m_strAlbum = "Album";
    item.m_lYear = year;
    item.m_llDuration = 123;
    item.m_llSize = 1000;
    item.m_dFullDate = 40000.5;
    return item;
}

// Binary mode and stream iterators keep every byte, zeros and line ends included, which the damage
// cases below depend on.
std::string ReadBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Sets the file's modification time `seconds` into the past.
void Age(const fs::path& path, int seconds)
{
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
}

} // namespace

TEST(TagCache, KeepsFactsPerFileStateWithinItsByteCap)
{
    TagCache cache(64 * 1024);
    cache.Store(Key(1), Facts("One", 2001), false);
    cache.Store(Key(2), Facts("Two", 2002), true);

    CMediaItem item;
    // Starts as true so that the check for false proves Find wrote it. The flag comes back as it
    // was given to Store, and an entry stored with true still counts as found.
    bool failed = true;
    ASSERT_TRUE(cache.Find(Key(1), item, failed));
    EXPECT_FALSE(failed);
    EXPECT_EQ(item.m_strArtist, "One");
    EXPECT_EQ(item.m_lYear, 2001);
    EXPECT_EQ(item.m_llDuration, 123);
    EXPECT_DOUBLE_EQ(item.m_dFullDate, 40000.5);
    ASSERT_TRUE(cache.Find(Key(2), item, failed));
    EXPECT_TRUE(failed);
    // Another modification time, size or inode is another state of the file.
    EXPECT_FALSE(cache.Find(Key(1, 2), item, failed));
    TagKey bigger = Key(1);
    bigger.size = 1001;
    EXPECT_FALSE(cache.Find(bigger, item, failed));

    // Filling far past the cap keeps the cache within it, the most recently used kept.
    for (uint64_t i = 10; i < 5000; ++i) {
        cache.Store(Key(i), Facts(std::string(100, 'x'), 1999), false);
        // Looking up Key(10) after every 50th number renews its place. Key(11), stored right after
        // it but not looked up again, becomes the oldest and is dropped.
        if (i % 50 == 0) {
            ASSERT_TRUE(cache.Find(Key(10), item, failed)) << "used just now, so kept";
        }
        // Checked after each Store, since the cap must hold all the time and not just once filling
        // ends.
        ASSERT_LE(cache.Bytes(), cache.ByteCap());
    }
    EXPECT_TRUE(cache.Find(Key(4999), item, failed));
    EXPECT_FALSE(cache.Find(Key(11), item, failed));
    EXPECT_LT(cache.Entries(), 4990u);
}

// Records are kept in as few bytes as their numbers need; every number comes back as it was,
// the extremes and negative ones too, in memory and through the file.
TEST(TagCache, NumbersOfEverySizeComeBack)
{
    // Besides the type limits, the values sit where a number outgrows seven bits: 127 fits and 128
    // does not, and for signed numbers -64 fits and -65 does not. The texts of 200 and 130
    // characters have lengths above 127 for the same reason.
    CMediaItem extreme = Facts(std::string(200, 'a'), INT32_MIN);
    extreme.m_llSize = INT64_MAX;
    extreme.m_llDuration = INT64_MIN;
    extreme.m_lTrack = INT32_MAX;
    extreme.m_lBitRate = -1;
    extreme.m_lSampleRate = 127;
    extreme.m_lWidth = 128;
    extreme.m_lHeight = -64;
    extreme.m_lColorDepth = -65;
    extreme.m_strGenre = std::string(130, 'g');

    // The process number keeps test runs at the same time from sharing one file.
    const fs::path file = fs::temp_directory_path() / ("tagcache-numbers-" + std::to_string(::getpid()));
    TagCache cache;
    cache.Store(Key(1), extreme, false);
    ASSERT_TRUE(cache.Save(file));
    TagCache loaded;
    ASSERT_TRUE(loaded.Load(file));
    // Removed before the lookups, so the loaded cache has to answer from memory.
    fs::remove(file);
    for (TagCache* from : {&cache, &loaded}) {
        CMediaItem item;
        bool failed = true;
        ASSERT_TRUE(from->Find(Key(1), item, failed));
        EXPECT_FALSE(failed);
        EXPECT_EQ(item.m_strArtist, extreme.m_strArtist);
        EXPECT_EQ(item.m_strGenre, extreme.m_strGenre);
        EXPECT_EQ(item.m_lYear, INT32_MIN);
        EXPECT_EQ(item.m_llSize, INT64_MAX);
        EXPECT_EQ(item.m_llDuration, INT64_MIN);
        EXPECT_EQ(item.m_lTrack, INT32_MAX);
        EXPECT_EQ(item.m_lBitRate, -1);
        EXPECT_EQ(item.m_lSampleRate, 127);
        EXPECT_EQ(item.m_lWidth, 128);
        EXPECT_EQ(item.m_lHeight, -64);
        EXPECT_EQ(item.m_lColorDepth, -65);
        EXPECT_DOUBLE_EQ(item.m_dFullDate, 40000.5);
    }
}

TEST(TagCache, SavedFileIsReadBackAndADamagedOneIsDiscarded)
{
    zorvan::test::TempDir dir;
    const fs::path file = dir.path() / "Zorvan.db.tags";
    TagCache cache;
    for (uint64_t i = 1; i <= 50; ++i)
        cache.Store(Key(i), Facts("Artist " + std::to_string(i), 1950 + static_cast<int32_t>(i)), false);
    ASSERT_TRUE(cache.Save(file));
    const std::string good = ReadBytes(file);
    ASSERT_FALSE(good.empty());
    // A directory of its own makes this check possible: whatever Save created besides the final
    // file would be listed here.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path(), file) << "no temporary file left behind";

    TagCache loaded;
    ASSERT_TRUE(loaded.Load(file));
    EXPECT_EQ(loaded.Entries(), 50u);
    CMediaItem item;
    bool failed = false;
    ASSERT_TRUE(loaded.Find(Key(17), item, failed));
    EXPECT_EQ(item.m_strArtist, "Artist 17");
    // Record i has the year 1950 + i, so record 17 gives 1967.
    EXPECT_EQ(item.m_lYear, 1967);

    // Each variant spoils one thing in a good file. The byte at offset 8 belongs to the format
    // version and the first byte to the mark that identifies the file. The flipped bit in the
    // middle keeps the length, so a check of size and header alone would miss it.
    std::string otherVersion = good;
    otherVersion[8] = static_cast<char>(otherVersion[8] + 1);
    std::string foreign = good;
    foreign[0] = 'X';
    std::string flipped = good;
    flipped[good.size() / 2] ^= 0x20;
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        {"cut short", good.substr(0, good.size() - 9)},
        {"cut to the header", good.substr(0, 20)},
        {"one byte changed", flipped},
        {"another format version", otherVersion},
        {"another program's file", foreign},
        {"text", "not a cache at all, but long enough to hold a header and a checksum"},
    };
    for (const Case& c : cases) {
        // Written anew for each case, because the failed Load before it has removed the file.
        WriteBytes(file, c.bytes);
        TagCache damaged;
        // Stored before loading to show that a failed Load also clears what the cache already
        // held, and does not just skip the file.
        damaged.Store(Key(999), Facts("kept before", 2000), false);
        EXPECT_FALSE(damaged.Load(file)) << c.what;
        EXPECT_EQ(damaged.Entries(), 0u) << c.what << ": nothing of it is trusted";
        EXPECT_FALSE(damaged.Find(Key(17), item, failed)) << c.what;
        EXPECT_FALSE(fs::exists(file)) << c.what << ": the file is removed, to be rebuilt";
    }
}

using TagCacheBrowse = ItemsFixture;

// A listed file is read for the page that shows it, and read again once it changes.
TEST_F(TagCacheBrowse, ChangedFileShowsItsNewTagsAndADeletedOneDisappears)
{
    const fs::path song = Place("song.mp3", "Song.mp3");
    Place("tone.mp3", "Tone.mp3");
    Age(m_watch, 60);
    CContainerBrowser browser(m_library);
    CWatchFolderContainer folder = WatchFolder(m_watch, m_watchNumber, "");

    // Fetches the first page afresh on each call. The facts must be complete by the time the page
    // is returned, so a pending item is an error even if its artist is right.
    auto artistOfSong = [&]() -> std::string {
        LibraryObjectMap page;
        uint32_t total = 0;
        EXPECT_EQ(browser.BrowseChildrenPage(&folder, page, 0, LibraryKind::All, true, "-1", 0, 10, total), S_OK);
        for (const auto& [position, entry] : page) {
            const auto* item = dynamic_cast<const CMediaItem*>(entry.get());
            if (item && item->m_strTitle == "Song") {
                EXPECT_FALSE(item->m_bFactsPending);
                EXPECT_GT(item->m_llSize, 0);
                return item->m_strArtist;
            }
        }
        return "(not listed)";
    };
    EXPECT_EQ(artistOfSong(), "The Testers");
    EXPECT_EQ(artistOfSong(), "The Testers");

    // Rewritten in place with other tags of the same length: same size, same inode, only the
    // modification time moves (the folder itself is untouched, so its listing is kept).
    std::string bytes = ReadBytes(song);
    // Both names are 11 bytes long, so overwriting one with the other leaves the file's size as it
    // was.
    const size_t at = bytes.find("The Testers");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 11, "New Players");
    const auto folderTime = fs::last_write_time(m_watch);
    {
        // Opening for both reading and writing changes the file in place. Output alone would
        // truncate it first, and replacing the file would give it another inode and touch the
        // folder.
        std::fstream out(song, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(at));
        out.write("New Players", 11);
    }
    // Set three seconds ahead so that the time differs from the old one even where file times are
    // coarse. It is the one part of the key that changes.
    fs::last_write_time(song, fs::file_time_type::clock::now() + std::chrono::seconds(3));
    // Guards the setup: had the folder's time moved, the new tags could come from a new listing
    // and the test would prove nothing about the file's key.
    ASSERT_EQ(fs::last_write_time(m_watch), folderTime);
    EXPECT_EQ(artistOfSong(), "New Players");
    EXPECT_EQ(browser.DiskListings(), 1u) << "the folder's listing was kept throughout";

    // Removing a file changes its folder's modification time, unlike the rewrite above, so the
    // kept listing no longer fits.
    fs::remove(song);
    EXPECT_EQ(artistOfSong(), "(not listed)");
}

// The cache file beside the database is written and, after a reopen, read instead of the files.
TEST_F(TagCacheBrowse, ReopenedLibraryFindsTheTagsInItsCacheFile)
{
    Place("song.mp3", "Song.mp3");
    Age(m_watch, 60);
    {
        // The block ends the browser, folder and map before the library is closed.
        CContainerBrowser browser(m_library);
        CWatchFolderContainer folder = WatchFolder(m_watch, m_watchNumber, "");
        LibraryObjectMap map;
        ASSERT_EQ(browser.BrowseChildren(&folder, map, 0, LibraryKind::All, true, "-1"), S_OK);
        ASSERT_EQ(map.size(), 1u);
    }
    // Closing is what writes the cache file, so its existence is checked before the library is
    // opened again.
    ASSERT_TRUE(m_library.Close());
    const fs::path cacheFile = m_dbPath + kTagCacheSuffix;
    ASSERT_TRUE(fs::exists(cacheFile));
    ASSERT_TRUE(m_library.Open(m_dbPath));
    EXPECT_GE(library::SharedTagCache().Entries(), 1u);

    // Found in the cache, not read: the bytes are overwritten with zeros but the file keeps
    // its inode, size and modification time, so only the kept record can give its tags.
    const fs::path song = m_watch / "Song.mp3";
    // Taken before the overwrite and put back after it. WriteBytes truncates and refills the same
    // file with the same number of bytes, so inode and size hold too and the key still matches.
    const auto modified = fs::last_write_time(song);
    WriteBytes(song, std::string(fs::file_size(song), '\0'));
    fs::last_write_time(song, modified);
    CMediaItem item;
    item.m_strPath = song.string();
    // Built by hand the way a listing leaves an entry: path, kind and title known, facts still
    // pending for ResolveListedItem to fill in.
    item.m_lKind = LibraryKind::Audio | LibraryKind::DiskFile;
    item.m_strTitle = "Song";
    item.m_bFactsPending = true;
    ASSERT_TRUE(library::ResolveListedItem(item));
    EXPECT_EQ(item.m_strArtist, "The Testers");
    EXPECT_EQ(item.m_strTitle, "Song");
}
