// M3U and PLS readers: entries in order, resolved against the playlist's folder, case and
// UTF-8 kept, and outside input that never hangs or crashes them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "library/PlaylistFiles.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using List = std::vector<std::string>;

// Feeds playlist texts and files to the readers and compares the resulting lists, each joined into
// one bracketed line so that a failure shows every entry and where it ends. The first tests pass
// text straight to the M3U and PLS parsers with a fixed folder. The later ones write real files
// and go through ReadPlaylistFile, which picks the parser by extension and turns away what it
// should not read. List order counts throughout, because it is the order of play.
std::string Joined(const List& list)
{
    std::string text;
    for (const auto& entry : list)
        text += "[" + entry + "]";
    return text;
}

// Shared by the M3U and PLS tables. The name is printed when a row fails, since the text itself is
// hard to recognise.
struct TextCase {
    const char* name;
    std::string text;
    List expected;
};

TEST(PlaylistFiles, M3uTextListsItsEntriesResolvedAgainstTheFolder)
{
    // With the seven characters of "/lists/" in front, the expected entry is 3007 long, so a
    // reader that cut or split long lines would show up.
    const std::string longName(3000, 'x');
    // A relative entry gets the folder in front, and its backslashes stay. A leading slash, a
    // drive letter or a URL scheme marks an entry as complete. "://odd" has nothing before its
    // colon, so it counts as a relative name.
    const TextCase cases[] = {
        {"plain, LF", "a.mp3\nsub/b.mp3\n/abs/c.mp3\n", {"/lists/a.mp3", "/lists/sub/b.mp3", "/abs/c.mp3"}},
        {"plain, CR LF, no final line end", "a.mp3\r\n/abs/c.mp3", {"/lists/a.mp3", "/abs/c.mp3"}},
        {"extended, CR LF",
         "#EXTM3U\r\n#EXTINF:123,Artist - Title\r\nMusic/Song A.MP3\r\n\r\n#EXTINF:-1,Radio\r\nhttp://host:8000/s.mp3\r\n",
         {"/lists/Music/Song A.MP3", "http://host:8000/s.mp3"}},
        {"extended, other directives and comments name no file",
         "#EXTM3U\n#PLAYLIST:Mine\n# a comment\n#EXTGRP:x\nb.mp3\n", {"/lists/b.mp3"}},
        {"byte-order mark and UTF-8 names", "\xEF\xBB\xBF#EXTM3U\nM\xC3\xBCsik/\xC3\x84rger.mp3\n",
         {"/lists/M\xC3\xBCsik/\xC3\x84rger.mp3"}},
        {"blanks around entries", "  a.mp3 \t\r\n\t\n", {"/lists/a.mp3"}},
        {"Windows entries stay as written",
         "C:\\Music\\A.mp3\nmusic\\b.mp3\nd:\\x.mp3\n", {"C:\\Music\\A.mp3", "/lists/music\\b.mp3", "d:\\x.mp3"}},
        {"URL schemes after the first character", "file:///srv/a.mp3\n://odd\n", {"file:///srv/a.mp3", "/lists/://odd"}},
        {"a long line is one entry", longName + "\nb.mp3\n", {"/lists/" + longName, "/lists/b.mp3"}},
        {"only the header", "#EXTM3U\n", {}},
    };
    for (const auto& c : cases) {
        List list;
        EXPECT_TRUE(ParseM3uText(c.text, "/lists/", list)) << c.name;
        EXPECT_EQ(Joined(list), Joined(c.expected)) << c.name;
    }
    List list;
    // An empty list alone is no failure: the header-only text above gives true with no entries,
    // while a text with no line at all gives false.
    EXPECT_FALSE(ParseM3uText("", "/lists/", list)) << "a text without a line";
    EXPECT_TRUE(list.empty());
}

TEST(PlaylistFiles, PlsTextListsFileKeysUpToNumberOfEntries)
{
    // Entries follow the key numbers, not the order of the lines: File2 written before File1 still
    // comes second. The count is an upper limit, gaps below it are skipped, and a missing or
    // negative count lists nothing.
    const TextCase cases[] = {
        {"empty value skipped", "[playlist]\nFile1=a.mp3\nFile2=\nFile3=/x/B.mp3\nNumberOfEntries=3\n",
         {"/lists/a.mp3", "/x/B.mp3"}},
        {"names in any case, quotes, CR LF",
         "[Playlist]\r\nnumberofentries=2\r\nfile1=\"Song One.mp3\"\r\nFILE2 = C:\\x.mp3 \r\nTitle1=One\r\n",
         {"/lists/Song One.mp3", "C:\\x.mp3"}},
        {"count below the keys", "[playlist]\nNumberOfEntries=1\nFile1=a.mp3\nFile2=b.mp3\n", {"/lists/a.mp3"}},
        {"count above the keys", "[playlist]\nNumberOfEntries=9\nFile2=b.mp3\nFile1=a.mp3\n",
         {"/lists/a.mp3", "/lists/b.mp3"}},
        {"hexadecimal count", "[playlist]\nNumberOfEntries=0x2\nFile1=a.mp3\nFile2=b.mp3\n",
         {"/lists/a.mp3", "/lists/b.mp3"}},
        {"first key and first section win",
         "[playlist]\nNumberOfEntries=1\nFile1=a.mp3\nfile1=z.mp3\n[other]\nFile1=q.mp3\n[PLAYLIST]\nFile1=w.mp3\n",
         {"/lists/a.mp3"}},
        {"other sections and comments", "[x]\nFile1=q.mp3\n[playlist]\n;File1=c.mp3\nNumberOfEntries=1\nFile1=u.mp3\n",
         {"/lists/u.mp3"}},
        {"no count", "[playlist]\nFile1=a.mp3\n", {}},
        {"negative count", "[playlist]\nNumberOfEntries=-5\nFile1=a.mp3\n", {}},
        {"no section", "NumberOfEntries=1\nFile1=a.mp3\n", {}},
        {"URL", "[playlist]\nNumberOfEntries=1\nFile1=http://radio/stream\n", {"http://radio/stream"}},
    };
    for (const auto& c : cases) {
        List list;
        ParsePlsText(c.text, "/lists/", list);
        EXPECT_EQ(Joined(list), Joined(c.expected)) << c.name;
    }
}

TEST(PlaylistFiles, HugeEntryCountCostsNoMoreThanTheKeysPresent)
{
    // A steady clock does not jump when the system time is set, so the measured span can be relied
    // on.
    const auto start = std::chrono::steady_clock::now();
    List list;
    ParsePlsText("[playlist]\nNumberOfEntries=2147483647\nFile1=a.mp3\n", "/l/", list);
    EXPECT_EQ(Joined(list), "[/l/a.mp3]");
    // Walking two billion keys would take minutes; anything bounded takes microseconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(PlaylistFiles, ReadPlaylistFileChoosesTheReaderByExtension)
{
    zorvan::test::TempDir dir;
    // The readers put the folder directly before a relative entry, so the expected texts need the
    // closing slash too.
    const std::string folder = dir.path().string() + "/";
    zorvan::test::WriteFile(dir / "a.m3u", "#EXTM3U\r\n#EXTINF:1,x\r\nOne.mp3\r\n");
    zorvan::test::WriteFile(dir / "B.M3U8", "\xEF\xBB\xBFZw\xC3\xB6lf.mp3\n");
    zorvan::test::WriteFile(dir / "c.Pls", "[playlist]\nNumberOfEntries=1\nFile1=Two.mp3\n");
    // The same line would be a valid M3U entry, so only the extension can cause the refusal.
    zorvan::test::WriteFile(dir / "d.txt", "One.mp3\n");
    zorvan::test::WriteFile(dir / "empty.m3u", "");
    zorvan::test::WriteFile(dir / "header.m3u", "#EXTM3U\n");
    // A folder can carry a playlist extension too, so the name alone must not decide that
    // something is readable.
    fs::create_directories(dir / "folder.m3u");
    ASSERT_EQ(::mkfifo((dir / "pipe.m3u").c_str(), 0600), 0);

    struct Case {
        std::string file;
        bool ok;
        List expected;
    };
    const Case cases[] = {
        {"a.m3u", true, {folder + "One.mp3"}},
        {"B.M3U8", true, {folder + "Zw\xC3\xB6lf.mp3"}},
        {"c.Pls", true, {folder + "Two.mp3"}},
        {"d.txt", false, {}},
        {"empty.m3u", false, {}},
        {"header.m3u", true, {}},
        {"missing.m3u", false, {}},
        {"folder.m3u", false, {}},
        {"pipe.m3u", false, {}},  // would block forever if opened for reading
    };
    for (const auto& c : cases) {
        // Starts with an entry in the list to show that it is emptied on every path, failures
        // included, and that results are not added to old ones.
        List list = {"left over"};
        EXPECT_EQ(ReadPlaylistFile((dir / c.file).string(), list), c.ok) << c.file;
        EXPECT_EQ(Joined(list), Joined(c.expected)) << c.file;
    }
    List list = {"left over"};
    EXPECT_FALSE(ReadPlaylistFile("", list));
    EXPECT_TRUE(list.empty());
}

TEST(PlaylistFiles, OversizedFileIsRefused)
{
    zorvan::test::TempDir dir;
    const fs::path file = dir / "big.m3u";
    // Begins with a valid entry, so the size is the only reason left to refuse the file.
    zorvan::test::WriteFile(file, "a.mp3\n");
    // One byte over the limit is the smallest size that must be refused.
    fs::resize_file(file, kMaxPlaylistFileSize + 1);  // sparse: costs no disk
    List list;
    EXPECT_FALSE(ReadPlaylistFile(file.string(), list));
    EXPECT_TRUE(list.empty());
}

} // namespace
