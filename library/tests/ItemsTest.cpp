/*
 * Checks how files on disk become library items and how watch folders are listed. The first tests
 * feed texts and dates straight to the helper functions. The fixture tests copy prepared media
 * below the stored watch folder, then pass paths to CreateItemFromFile or to the listing
 * functions, which fill a map keyed from 0 in list order. ListingFixture adds links, a pipe and a
 * folder outside, so that its tests can show what a listing or a path look-up must leave out.
 * Refused paths still return S_OK, so the tests judge by the empty map.
 */
#include "library/MediaItemFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "library/DateValue.h"
#include "library/tests/ItemsFixture.h"

using library::test::ItemsFixture;
namespace fs = std::filesystem;

namespace {

// The year expected of files without a date of their own: the fixture has just written them, so
// their file time lies in the present.
int CurrentYear()
{
    const time_t now = time(nullptr);
    return PartsFromTime(now).year;
}

// Collects the IDs in the map's own order, so that one comparison with a vector checks content,
// number and order together.
std::vector<std::string> Ids(const LibraryObjectMap& map)
{
    std::vector<std::string> ids;
    for (const auto& [key, entry] : map)
        ids.push_back(entry->m_strObjectID);
    return ids;
}

// Null both for a missing key and for an entry that is no media item, such as a subfolder, so
// callers assert the result before using it. The map keeps the entry; the pointer must not be used
// after map.clear().
const CMediaItem* ItemAt(const LibraryObjectMap& map, int32_t key)
{
    auto it = map.find(key);
    return it == map.end() ? nullptr : dynamic_cast<const CMediaItem*>(it->second.get());
}

} // namespace

TEST(UnescapeURL, DecodesOnlyCompletePercentSequences)
{
    struct Case { const char* in; const char* out; };
    // A percent sign without two hex digits after it stays as it is. In "%%41" the first is
    // followed by "%4", so it is kept, and the second then decodes to A. Decoding goes byte by
    // byte: %C3%A9 gives the two bytes of one UTF-8 letter.
    const Case cases[] = {
        {"%41%42", "AB"}, {"a%2fb%2Fc", "a/b/c"}, {"100%", "100%"}, {"%4", "%4"}, {"%zz%41", "%zzA"},
        {"%%41", "%A"},   {"plain", "plain"},      {"", ""},         {"%C3%A9", "\xC3\xA9"},
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        library::UnescapeURL(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(DateValue, CountsDaysFromTheEndOf1899)
{
    // Day 0 is 30 December 1899, so 1 January 1900 is 2. The same 0 is the answer for a date that
    // is refused, so a caller cannot tell the two apart.
    EXPECT_DOUBLE_EQ(DateFromParts({1899, 12, 30, 0, 0, 0}), 0);
    EXPECT_DOUBLE_EQ(DateFromParts({99, 1, 1, 0, 0, 0}), 0);      // outside the stored range
    EXPECT_DOUBLE_EQ(DateFromParts({1900, 1, 1, 0, 0, 0}), 2);
    // The time of day is the fraction: noon adds 0.5 to day 39248.
    EXPECT_DOUBLE_EQ(DateFromParts({2007, 6, 15, 12, 0, 0}), 39248.5);
    EXPECT_DOUBLE_EQ(DateFromParts({2007, 2, 29, 0, 0, 0}), 0);   // no such day
    EXPECT_DOUBLE_EQ(DateFromParts({2008, 2, 29, 0, 0, 0}), 39507);
    // Hour 24 is refused and does not roll over to midnight of the next day.
    EXPECT_DOUBLE_EQ(DateFromParts({2007, 6, 15, 24, 0, 0}), 0);
}

// The date comment of a picture, also when short or malformed: nothing is read past the text
// and no field out of range reaches the item.
TEST(ApplyImageComment, DateTextsAreCheckedBeforeTheyAreRead)
{
    setenv("LC_ALL", "C", 1);  // the locale's date form is then "06/15/07 10:20:30"
    const double morning = DateFromParts({2007, 6, 15, 10, 20, 30});
    const double midnight = DateFromParts({2007, 6, 15, 0, 0, 0});
    struct Case { const char* text; int year; double date; };
    // The year, the day and the time are judged in turn. A bad or cut-off time leaves the day at
    // midnight, a bad month or day leaves only the year, and a year without a separator after it,
    // or with a letter in it, leaves nothing.
    const Case cases[] = {
        {"2007:06:15 10:20:30", 2007, morning},
        {"2007-06-15T10:20:30", 2007, morning},
        {"06/15/07 10:20:30", 2007, morning},
        {"2007:06:15", 2007, midnight},
        {"2007:06:15 10:2", 2007, midnight},
        {"2007:06:15 25:20:30", 2007, midnight},
        {"2007:", 2007, 0},
        {"2007:13:15 10:20:30", 2007, 0},
        {"2007:02:29 10:20:30", 2007, 0},
        {"2007", 0, 0},
        {"20a7:06:15 10:20:30", 0, 0},
        {"", 0, 0},
        {"    :  :     :  :  ", 0, 0},
    };
    // The checks are EXPECT and not ASSERT, so a failed case does not leave the test before LC_ALL
    // is unset again.
    for (const Case& c : cases) {
        CMediaItem item;
        library::ApplyImageComment(item, 2, c.text);
        EXPECT_EQ(item.m_lYear, c.year) << '"' << c.text << '"';
        EXPECT_DOUBLE_EQ(item.m_dFullDate, c.date) << '"' << c.text << '"';
    }
    unsetenv("LC_ALL");
}

TEST(ApplyImageComment, ArtistGoesToComposerTooCopyrightIsDropped)
{
    CMediaItem item;
    library::ApplyImageComment(item, 0, "Jane Roe");
    library::ApplyImageComment(item, 1, "(c) Jane");
    library::ApplyImageComment(item, 3, "A day out");
    library::ApplyImageComment(item, 7, "ignored");
    EXPECT_EQ(item.m_strArtist, "Jane Roe");
    EXPECT_EQ(item.m_strComposer, "Jane Roe");
    EXPECT_EQ(item.m_strDescription, "A day out");
    EXPECT_EQ(item.m_strComment, "");
}

// Kinds, tags, sizes and dates of items made from the media files.
TEST_F(ItemsFixture, ItemsFromFilesCarryKindTagsSizeAndDate)
{
    const fs::path song = Place("song.mp3", "Albums/song.mp3");
    std::unique_ptr<CMediaItem> item;
    ASSERT_EQ(library::CreateItemFromFile(m_library, song.string(), item, true), S_OK);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->m_lKind, LibraryKind::Audio);
    // The ID is only the prefix for the kind, with no number after it, because the item was made
    // from a file and not read from the database: fa for audio, fi for pictures, fv for video, fo
    // for other files.
    EXPECT_EQ(item->m_strObjectID, "bnx-fa:");
    EXPECT_EQ(item->m_strExtension, "mp3");
    EXPECT_EQ(item->m_strTitle, "Tagged Song");
    EXPECT_EQ(item->m_strArtist, "The Testers");
    EXPECT_EQ(item->m_strAlbum, "Fixtures");
    EXPECT_EQ(item->m_strGenre, "Rock");
    EXPECT_EQ(item->m_lYear, 2004);
    EXPECT_EQ(item->m_lTrack, 3);
    // The tag holds only the year 2004, which becomes 1 January at midnight.
    EXPECT_DOUBLE_EQ(item->m_dFullDate, DateFromParts({2004, 1, 1}));
    EXPECT_EQ(item->m_lSampleRate, 44100);
    EXPECT_EQ(item->m_llDuration, 2);
    EXPECT_EQ(item->m_llSize, static_cast<int64_t>(fs::file_size(song)));
    // The fixture puts cover.jpg into the song with a stream copy, so the picture must come back
    // byte for byte.
    EXPECT_EQ(std::string(item->m_PictureData.begin(), item->m_PictureData.end()),
              zorvan::test::ReadFile(Media().File("cover.jpg")));
    EXPECT_TRUE(item->m_bResolved);

    const fs::path photo = Place("photo.jpg", "Photos/Trip/img1.jpg");
    // The same pointer is passed again; each successful call replaces the item it held.
    ASSERT_EQ(library::CreateItemFromFile(m_library, photo.string(), item, true), S_OK);
    EXPECT_EQ(item->m_lKind, LibraryKind::Image);
    EXPECT_EQ(item->m_strObjectID, "bnx-fi:");
    EXPECT_EQ(item->m_strTitle, "img1");
    EXPECT_EQ(item->m_lWidth, 3000);
    EXPECT_EQ(item->m_lHeight, 2000);
    EXPECT_EQ(item->m_lColorDepth, 24);
    // The album of a picture is the name of the folder that holds it: Photos/Trip/img1.jpg gives
    // Trip, not Photos.
    EXPECT_EQ(item->m_strAlbum, "Trip");
    EXPECT_EQ(item->m_strGenre, "Pictures");
    EXPECT_EQ(item->m_strArtist, "Jane Roe");
    EXPECT_EQ(item->m_strComposer, "Jane Roe");
    EXPECT_EQ(item->m_strDescription, "A day out");
    EXPECT_EQ(item->m_lYear, 2007);
    EXPECT_DOUBLE_EQ(item->m_dFullDate, DateFromParts({2007, 6, 15, 10, 20, 30}));
    EXPECT_EQ(item->m_llSize, static_cast<int64_t>(fs::file_size(photo)));

    // A picture without comments dates from its file.
    const fs::path shot = Place("shot.png", "Photos/shot.png");
    ASSERT_EQ(library::CreateItemFromFile(m_library, shot.string(), item, true), S_OK);
    EXPECT_EQ(item->m_lWidth, 640);
    EXPECT_EQ(item->m_lHeight, 480);
    EXPECT_EQ(item->m_lYear, CurrentYear());
    EXPECT_EQ(item->m_strAlbum, "Photos");
    // Dates count in days, so the tolerance of 1.0 is one day.
    EXPECT_NEAR(item->m_dFullDate, DateFromTime(time(nullptr)), 1.0);

    const fs::path clip = Place("clip.mp4", "Videos/clip.mp4");
    ASSERT_EQ(library::CreateItemFromFile(m_library, clip.string(), item, true), S_OK);
    EXPECT_EQ(item->m_lKind, LibraryKind::Video);
    EXPECT_EQ(item->m_strObjectID, "bnx-fv:");
    EXPECT_EQ(item->m_strAlbum, "Videos");
    // A video without a date keeps year 0, whereas the picture above and the text file below take
    // the year of the file.
    EXPECT_EQ(item->m_lYear, 0);
    EXPECT_EQ(item->m_llSize, static_cast<int64_t>(fs::file_size(clip)));

    // QuickTime files go through the tag reader, which knows the picture size.
    const fs::path movie = Place("clip.mov", "Videos/clip.mov");
    ASSERT_EQ(library::CreateItemFromFile(m_library, movie.string(), item, true), S_OK);
    EXPECT_EQ(item->m_lWidth, 320);
    EXPECT_EQ(item->m_lHeight, 240);
    EXPECT_EQ(item->m_strTitle, "clip");

    zorvan::test::WriteFile(m_watch / "notes.txt", "hello");
    ASSERT_EQ(library::CreateItemFromFile(m_library, (m_watch / "notes.txt").string(), item, true), S_OK);
    // An unknown extension is no failure: the item gets kind 0, and its album is Media because the
    // file lies directly in the watch folder.
    EXPECT_EQ(item->m_lKind, 0);
    EXPECT_EQ(item->m_strObjectID, "bnx-fo:");
    EXPECT_EQ(item->m_strAlbum, "Media");
    EXPECT_EQ(item->m_lYear, CurrentYear());
    EXPECT_EQ(item->m_llSize, 5);
}

TEST_F(ItemsFixture, TaglessNamesAndPercentTitles)
{
    const fs::path help = Place("tone.mp3", "Beatles/Help.mp3");
    std::unique_ptr<CMediaItem> item;
    ASSERT_EQ(library::CreateItemFromFile(m_library, help.string(), item, true), S_OK);
    EXPECT_EQ(item->m_strTitle, "Help");
    EXPECT_EQ(item->m_strExtension, "mp3");
    // Without tags the title falls back to the file name, but the folder name Beatles is not taken
    // as album, unlike for pictures and videos.
    EXPECT_EQ(item->m_strAlbum, "");
    EXPECT_EQ(item->m_strObjectID, "bnx-fa:");

    const fs::path percent = Place("percent.mp3", "percent.mp3");
    ASSERT_EQ(library::CreateItemFromFile(m_library, percent.string(), item, true), S_OK);
    // The tag reads "%41%42 100%": the two complete sequences decode to AB, and the last percent
    // sign has no digits after it and stays.
    EXPECT_EQ(item->m_strTitle, "AB 100%");

    // Without resolving only the file system is asked.
    const fs::path song = Place("song.mp3", "song.mp3");
    ASSERT_EQ(library::CreateItemFromFile(m_library, song.string(), item, false), S_OK);
    // The file's own title tag is "Tagged Song"; the plain name shows that the tags were not read.
    EXPECT_EQ(item->m_strTitle, "song");
    EXPECT_EQ(item->m_strArtist, "");
    EXPECT_GT(item->m_llSize, 0);
    EXPECT_FALSE(item->m_bResolved);

    // Dots and blanks around the extension are trimmed; a missing file still gives an item.
    ASSERT_EQ(library::CreateItemFromFile(m_library, (m_watch / "gone. .mp3 ").string(), item, true), S_OK);
    EXPECT_EQ(item->m_strExtension, "mp3");
    // Size 0 stands for the missing file. A missing picture, in the next test, gives no item at
    // all when it is to be resolved.
    EXPECT_EQ(item->m_llSize, 0);
}

TEST_F(ItemsFixture, PicturesTheKitCannotReadGiveNoItem)
{
    zorvan::test::WriteFile(m_watch / "broken.jpg", "not a picture");
    std::unique_ptr<CMediaItem> item;
    // Failure is a negative result, and the pointer stays null, so a caller must check the result
    // before using the item.
    EXPECT_LT(library::CreateItemFromFile(m_library, (m_watch / "broken.jpg").string(), item, true), 0);
    EXPECT_FALSE(item);
    EXPECT_LT(library::CreateItemFromFile(m_library, (m_watch / "missing.jpg").string(), item, true), 0);
    // Unresolved, the picture is not opened.
    EXPECT_EQ(library::CreateItemFromFile(m_library, (m_watch / "broken.jpg").string(), item, false), S_OK);
}

// A watch folder with a filter, subfolders and things that are no files of it.
class ListingFixture : public ItemsFixture {
protected:
    void SetUp() override
    {
        ItemsFixture::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function. Without
        // this check the lines below would go on with no database or watch folder.
        if (IsSkipped() || HasFatalFailure())
            return;
        Place("tone.mp3", "Song.MP3");
        // Contains ".jpg" but does not end in it, so a filter that searched anywhere in the name
        // would wrongly admit it.
        Place("shot.png", "x.jpg.png");
        Place("cover.jpg", "x.jpg");
        zorvan::test::WriteFile(m_watch / "notes.txt", "notes");
        zorvan::test::WriteFile(m_watch / "Thumbs.db", "cache");
        Place("tone.mp3", "sub/inner.mp3");
        // Outside lies next to the watch folder under the same root, so it can be reached by links
        // and by "..", yet belongs to no stored folder.
        m_outside = m_root / "Outside";
        fs::create_directories(m_outside);
        zorvan::test::WriteFile(m_outside / "secret.mp3", "secret");
        // The name passes an mp3 filter, so only the place the link leads to can keep it out.
        fs::create_symlink(m_outside / "secret.mp3", m_watch / "link.mp3");
        fs::create_directory_symlink(m_outside, m_watch / "escape");
        // Opening a pipe for reading waits for a writer, so a listing that opened this one could
        // hang.
        ASSERT_EQ(mkfifo((m_watch / "pipe.mp3").c_str(), 0600), 0);
        chmod((m_watch / "Song.MP3").c_str(), 0444);  // read-only files are files too
    }

    fs::path m_outside;
};

TEST_F(ListingFixture, MembersListSubfoldersAndFilteredFilesInNameOrder)
{
    // The empty part after the last semicolon must not count as an empty filter, which admits
    // every file; notes.txt would then appear.
    const auto folder = WatchFolder(m_watch, m_watchNumber, ".MP3;.jpg;");
    LibraryObjectMap map;
    ASSERT_EQ(library::ListWatchFolderForMembers(m_library, folder, map), S_OK);
    const std::string n = std::to_string(m_watchNumber);
    const std::string w = m_watch.string();
    // The subfolder's ID carries the number of its watch folder, while files carry -1. The
    // subfolder is one entry among the files and passes without the filter; inner.mp3 inside it is
    // not listed.
    EXPECT_EQ(Ids(map), (std::vector<std::string>{"bnx-ff:-1:" + w + "/Song.MP3",
                                                  "bnx-wc:" + n + ":" + w + "/sub",
                                                  "bnx-ff:-1:" + w + "/x.jpg"}));
    auto* sub = dynamic_cast<const CWatchFolderContainer*>(map.at(1).get());
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->m_lKind, LibraryKind::SubFolder);
    EXPECT_EQ(sub->m_strTitle, "sub");
    EXPECT_EQ(sub->m_strPath, w + "/sub");
    // Traverse 2 and author 5 are the values WatchFolder() gave the parent; the subfolder takes
    // them over.
    EXPECT_EQ(sub->m_lTraverse, 2);
    EXPECT_EQ(sub->m_lAuthor, 5);
    const CMediaItem* song = ItemAt(map, 0);
    ASSERT_TRUE(song);
    // A members listing uses the full path as title, where a browse listing uses the bare name.
    EXPECT_EQ(song->m_strTitle, w + "/Song.MP3");
    EXPECT_EQ(song->m_lKind, LibraryKind::DiskFile);  // ".MP3" is no known extension
    const CMediaItem* picture = ItemAt(map, 2);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->m_lKind, LibraryKind::Image | LibraryKind::DiskFile);
    // The width of cover.jpg can only come from the picture itself, so the listing has read it.
    EXPECT_EQ(picture->m_lWidth, 300);
}

TEST_F(ListingFixture, BrowseTitlesByNameAndEmptyFilterAdmitsEveryFile)
{
    const auto folder = WatchFolder(m_watch, m_watchNumber, "");
    LibraryObjectMap map;
    ASSERT_EQ(library::ListWatchFolderForBrowse(m_library, folder, map), S_OK);
    std::vector<std::string> titles;
    for (const auto& [key, entry] : map)
        titles.push_back(entry->m_strTitle);
    // No Thumbs.db, no pipe, no links out of the folder.
    EXPECT_EQ(titles, (std::vector<std::string>{"notes", "Song", "sub", "x", "x.jpg"}));

    // Traverse values 0 and 1 leave subfolders out.
    map.clear();
    ASSERT_EQ(library::ListWatchFolderForBrowse(m_library, WatchFolder(m_watch, m_watchNumber, "", 1), map), S_OK);
    for (const auto& [key, entry] : map)
        EXPECT_NE(entry->m_lKind, LibraryKind::SubFolder);
    // The five entries above less sub.
    EXPECT_EQ(map.size(), 4u);
}

TEST_F(ListingFixture, DiskFoldersAreListedOnlyInsideAWatchFolder)
{
    LibraryObjectMap map;
    // The path is a subfolder and not the stored watch folder itself; lying inside one is enough.
    ASSERT_EQ(library::BrowseDiskFolder(m_library, (m_watch / "sub").string(), 2, ".mp3;", map, m_watchNumber, "0"),
              S_OK);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at(0)->m_strObjectID, "bnx-ff:-1:" + (m_watch / "sub" / "inner.mp3").string());
    EXPECT_EQ(map.at(0)->m_strTitle, "inner");

    // The ".." path begins with the text of the watch folder's own path, so comparing the
    // unresolved text would let it through.
    const std::string outsideWays[] = {
        m_outside.string(),
        (m_watch / "escape").string(),          // a link out of the watch folder
        (m_watch / ".." / "Outside").string(),
        m_root.path().string(),                  // the watch folder's parent
        "/",
        (m_watch / "missing").string(),
    };
    for (const std::string& way : outsideWays) {
        map.clear();
        // The empty filter admits every file, so an empty map is owed to the place and not to the
        // names.
        EXPECT_EQ(library::BrowseDiskFolder(m_library, way, 2, "", map, m_watchNumber, "-1"), S_OK);
        EXPECT_TRUE(map.empty()) << way << " listed " << map.size() << " entries";
    }
}

TEST_F(ListingFixture, PathItemsOnlyForRegularFilesInsideAWatchFolder)
{
    const std::string song = (m_watch / "sub" / "inner.mp3").string();
    LibraryObjectMap map;
    ASSERT_EQ(library::GetPathItemRF(m_library, song, map), S_OK);
    ASSERT_EQ(map.size(), 1u);
    const CMediaItem* item = ItemAt(map, 0);
    ASSERT_TRUE(item);
    // The two functions differ in the ID prefix and the kind flag: rf goes with PathFile, ff with
    // DiskFile. Both keep the Audio flag beside it.
    EXPECT_EQ(item->m_strObjectID, "bnx-rf:-1:" + song);
    EXPECT_EQ(item->m_strTitle, song);
    EXPECT_EQ(item->m_strPath, song);
    EXPECT_EQ(item->m_lKind, LibraryKind::Audio | LibraryKind::PathFile);

    map.clear();
    ASSERT_EQ(library::GetPathItemFF(m_library, song, map), S_OK);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at(0)->m_strObjectID, "bnx-ff:-1:" + song);
    EXPECT_EQ(map.at(0)->m_lKind, LibraryKind::Audio | LibraryKind::DiskFile);

    // The library's object-ID look-up reaches the same items.
    std::unique_ptr<CLibraryObject> entry;
    ASSERT_EQ(m_library.GetObjectByObjectID("bnx-rf:-1:" + song, entry, "-1"), S_OK);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->m_strObjectID, "bnx-rf:-1:" + song);
    // entry still holds the item found above, so this call must empty it. The result is S_OK even
    // when nothing is found; callers have to test the pointer.
    EXPECT_EQ(m_library.GetObjectByObjectID("bnx-ff:-1:" + (m_outside / "secret.mp3").string(), entry, "-1"), S_OK);
    EXPECT_FALSE(entry);

    // Media2 begins with the letters of Media, so a path check has to compare up to a separator
    // and not just the leading text.
    fs::create_directories(m_root / "Media2");
    zorvan::test::WriteFile(m_root / "Media2" / "next.mp3", "x");
    const std::string refused[] = {
        (m_outside / "secret.mp3").string(),
        (m_watch / "link.mp3").string(),                  // a link out of the watch folder
        (m_watch / "escape" / "secret.mp3").string(),     // through a linked folder
        (m_watch / ".." / "Outside" / "secret.mp3").string(),
        (m_root / "Media2" / "next.mp3").string(),        // a neighbour whose name starts alike
        (m_watch / "pipe.mp3").string(),
        (m_watch / "sub").string(),
        (m_watch / "missing.mp3").string(),
        "",
    };
    // Both functions write to the same map, so an item from either one fails the check.
    for (const std::string& path : refused) {
        map.clear();
        EXPECT_EQ(library::GetPathItemFF(m_library, path, map), S_OK);
        EXPECT_EQ(library::GetPathItemRF(m_library, path, map), S_OK);
        EXPECT_TRUE(map.empty()) << path;
    }
}
