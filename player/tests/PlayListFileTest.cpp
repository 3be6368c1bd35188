// Playlist files and entries: one table of small M3U and PLS files written at test time, the
// writers checked by bytes and by other readers, the path rules and the file-type table.
#include "platform/ui/Dialogs.h"
#include "platform/ui/Resources.h"
#include "player/FileTypeList.h"
#include "player/OvPlayerApp.h"
#include "player/PlayList.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using zorvan::test::ReadFile;
using zorvan::test::WriteFile;

namespace {

// A duration the list does not give is 0 in an extended M3U and -1 in a plain M3U or a PLS. A
// title it does not give is the file name in an M3U and empty in a PLS.
struct Expected {
    std::string path;   // relative to the fixture folder ("@" stands for it)
    std::string title;
    int duration;
};

// An empty entries list means that the file still loads with result 1 but yields nothing, as the
// PNG bytes named .m3u do.
struct FileCase {
    const char* name;
    std::string file;      // file name inside the folder's "lists" folder
    std::string content;   // "@" stands for the fixture folder
    std::vector<Expected> entries;
};

// Puts root in place of each "@": with root "/tmp/x", "@/abs/c.mp3" becomes "/tmp/x/abs/c.mp3".
// The search starts again from the beginning after each replacement, so root itself must hold no
// "@" or the loop would not end.
std::string Expand(std::string text, const std::string& root)
{
    for (size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, root);
    return text;
}

class PlayListFiles : public ::testing::Test {
protected:
    // The media files are empty because the readers are tested on names and existence alone.
    // music/missing.mp3 is deliberately not made, so the tables can show that a local path without
    // a file is dropped.
    void SetUp() override
    {
        platform::ui::Resources::Install(kPlayerResource);
        theApp.GetFileTypeList();
        for (const char* f : {"lists/music/a.mp3", "lists/music/b.mp3", "lists/music/caf\xc3\xa9.mp3", "abs/c.mp3"})
            WriteFile(dir / f, "");
        root = dir.path().string();
    }
    zorvan::test::TempDir dir;
    std::string root;
};

TEST_F(PlayListFiles, EntriesReadFromFilesEqualTheExpectedLists)
{
    // 1,048,576 characters. It stands once as a path line and once as a title, and the path after
    // that oversized information line is dropped with it, so only b.mp3 remains of that case.
    const std::string megabyte(1 << 20, 'x');
    // In the first case b.mp3 is named four times but expected once: three of its lines follow an
    // information line that lacks a length, a title or a comma, and go with it. The Windows drive
    // and share paths name no file here and are dropped too. Strings holding NUL bytes are built
    // with an explicit length (13 and 16), since a plain literal would end at the first NUL.
    const std::vector<FileCase> cases = {
        {"extended, CRLF, Windows separators, bad records skipped", "a.m3u",
         "#EXTM3U junk after the tag\r\n#EXTINF:215,Some Title\r\nmusic\\a.mp3\r\n"
         "#EXTINF:,No length\r\nmusic/b.mp3\r\n#EXTINF:10,\r\nmusic/b.mp3\r\n#EXTINF:7 No comma\r\nmusic/b.mp3\r\n"
         "\r\n# a comment\r\nmusic/b.mp3\r\nmusic/missing.mp3\r\nhttp://host/x.mp3\r\nC:\\music\\a.mp3\r\n"
         "\\\\server\\share\\a.mp3\r\n@/abs/c.mp3\r\n#EXTINF: -3xyz,Neg\r\n\r\n",
         {{"@/lists/music/a.mp3", "Some Title", 215}, {"@/lists/music/b.mp3", "b.mp3", 0},
          {"http://host/x.mp3", "x.mp3", 0}, {"@/abs/c.mp3", "c.mp3", 0}}},
        {"network addresses stay whatever the file system says", "n.m3u",
         "#EXTM3U\n#EXTINF:12,Radio\nhttp://host/live\nhttps://host/a.mp3\nftp://host/b.ogg\nmms://host/c.wma\n"
         "HTTP://HOST/\nfile://host/d.mp3\n",
         {{"http://host/live", "Radio", 12}, {"https://host/a.mp3", "a.mp3", 0}, {"ftp://host/b.ogg", "b.ogg", 0},
          {"mms://host/c.wma", "c.wma", 0}, {"HTTP://HOST/", "HTTP://HOST/", 0}}},
        {"network addresses in the plain form and in PLS", "p.m3u", "http://host/a.mp3\r\nmusic/a.mp3\r\n",
         {{"http://host/a.mp3", "a.mp3", -1}, {"@/lists/music/a.mp3", "a.mp3", -1}}},
        {"PLS with an address", "e.pls", "[playlist]\nNumberOfEntries=1\nFile1=http://host/s.mp3\nTitle1=Stream\n",
         {{"http://host/s.mp3", "Stream", -1}}},
        {"an information tag in lower case keeps its path line", "b.m3u",
         "#EXTM3U\n#extinf:5,Lower\nmusic/a.mp3\n#EXTINF:6,Upper\nmusic/b.mp3\n",
         {{"@/lists/music/a.mp3", "Lower", 5}, {"@/lists/music/b.mp3", "Upper", 6}}},
        {"an information line at the end has no path", "c.m3u", "#EXTM3U\nmusic/a.mp3\n#EXTINF:1,X",
         {{"@/lists/music/a.mp3", "a.mp3", 0}}},
        {"plain form with CR-only line ends", "d.m3u", "music/a.mp3\rmusic/missing.mp3\r\rmusic\\b.mp3",
         {{"@/lists/music/a.mp3", "a.mp3", -1}, {"@/lists/music/b.mp3", "b.mp3", -1}}},
        {"a byte-order mark before the tag gives the plain form", "e.m3u",
         "\xEF\xBB\xBF#EXTM3U\n#EXTINF:1,X\nmusic/a.mp3\n", {{"@/lists/music/a.mp3", "a.mp3", -1}}},
        {"a Windows-1252 name", "f.m3u", "#EXTM3U\r\n#EXTINF:3,Caf\xe9\r\nmusic\\caf\xe9.mp3\r\n",
         {{"@/lists/music/caf\xc3\xa9.mp3", "Caf\xc3\xa9", 3}}},
        {"megabyte lines and NUL bytes are passed over", "g.m3u",
         "#EXTM3U\n" + megabyte + "\n#EXTINF:2," + megabyte + "\nmusic/a.mp3\n" + std::string("music/a.mp3\0x", 13) +
             "\nmusic/b.mp3\n",
         {{"@/lists/music/b.mp3", "b.mp3", 0}}},
        {"junk named .m3u", "h.m3u", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), {}},
        {"PLS with holes, missing titles and lengths", "a.pls",
         "[playlist]\nNumberOfEntries=3\nFile1=music/a.mp3\nTitle1=One\nLength1=12\nFile3=music\\b.mp3\n"
         "File2=music/missing.mp3\nTitle2=Gone\n",
         {{"@/lists/music/a.mp3", "One", 12}, {"@/lists/music/b.mp3", "", -1}}},
        {"PLS keys past the count are not read", "b.pls",
         "[Playlist]\nfile1=@/abs/c.mp3\nFILE2=music/a.mp3\nnumberofentries=1\n", {{"@/abs/c.mp3", "", -1}}},
        {"PLS with a count of two thousand million reads the keys present", "c.pls",
         "[playlist]\nNumberOfEntries=2000000000\nFile7=music/a.mp3\nLength7=3\nFile07=music/b.mp3\n",
         {{"@/lists/music/a.mp3", "", 3}}},
        {"PLS in Windows-1252 with CRLF", "d.pls", "[playlist]\r\nNumberOfEntries=1\r\nFile1=music\\caf\xe9.mp3\r\nTitle1=Caf\xe9\r\n",
         {{"@/lists/music/caf\xc3\xa9.mp3", "Caf\xc3\xa9", -1}}},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The list goes into "lists" because relative entries are resolved against the list's own
        // folder: music/a.mp3 has to reach lists/music/a.mp3.
        fs::path file = dir / ("lists/" + c.file);
        WriteFile(file, Expand(c.content, root));
        CPlayList list;
        EXPECT_EQ(list.Load(file.string(), false), 1);
        auto entries = list.TakeEntries();
        // An assertion that ends the test, because the loop below uses one index for both lists.
        ASSERT_EQ(entries.size(), c.entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(fs::path(entries[i]->path).lexically_normal(), fs::path(Expand(c.entries[i].path, root))) << i;
            EXPECT_EQ(entries[i]->title, c.entries[i].title) << i;
            EXPECT_EQ(entries[i]->duration, c.entries[i].duration) << i;
            EXPECT_TRUE(entries[i]->artist.empty()) << i;
        }
    }
    CPlayList missing;
    EXPECT_EQ(missing.ReadM3U((dir / "none.m3u").string()), 0);
    // The two readers differ on a file that is not there: the M3U reader reports 0, while the PLS
    // reader reports 1 and adds no entries. The FIFOs below give the same pair of results through
    // Load.
    EXPECT_EQ(missing.ReadPLS((dir / "none.pls").string()), 1);
    EXPECT_EQ(missing.ReadM3U(dir.path().string()), 0);   // a folder is no playlist
    // A FIFO named like a playlist is passed over at once; nobody ever writes to these.
    for (const char* name : {"fifo.m3u", "fifo.pls"})
        ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0) << name;
    EXPECT_EQ(missing.Load((dir / "fifo.m3u").string(), false), 0);
    EXPECT_EQ(missing.Load((dir / "fifo.pls").string(), false), 1);
    // One list took all five reads, so this shows that none of them left an entry behind.
    EXPECT_EQ(missing.GetCount(), 0u);
}

// Every record names the same file, so this also shows that duplicates are kept. Length and title
// carry the record's number, which lets the last entry prove that nothing was lost or shifted on
// the way.
TEST_F(PlayListFiles, AHundredThousandEntriesAreReadWhole)
{
    std::string text = "#EXTM3U\n";
    for (int i = 0; i < 100000; ++i)
        text += "#EXTINF:" + std::to_string(i) + ",T" + std::to_string(i) + "\nmusic/a.mp3\n";
    WriteFile(dir / "lists/big.m3u", text);
    CPlayList list;
    ASSERT_EQ(list.ReadM3U((dir / "lists/big.m3u").string()), 1);
    ASSERT_EQ(list.GetCount(), 100000u);
    EXPECT_EQ(list.GetAt(99999)->title, "T99999");
    EXPECT_EQ(list.GetAt(99999)->duration, 99999);
}

// Gives the list plain pointers in the same order, which decides the numbering in a PLS. Ownership
// stays with the caller's vector, so that vector must outlive the use of the list; the tests
// declare it first for this reason.
std::vector<const lvItem*> Borrow(const std::vector<std::unique_ptr<lvItem>>& entries)
{
    std::vector<const lvItem*> out;
    for (const auto& e : entries)
        out.push_back(e.get());
    return out;
}

TEST_F(PlayListFiles, PlsIsWrittenInTheFormatsKeyOrder)
{
    std::vector<std::unique_ptr<lvItem>> entries;
    // Despite its name the helper is used here for local paths as well: it gives an entry with a
    // path, a title and a duration of -1, which is written as Length1=-1.
    entries.push_back(MakeNetworkEntry(root + "/lists/music/a.mp3", "First"));
    entries.push_back(MakeNetworkEntry(root + "/abs/c.mp3", "Second"));
    entries[1]->duration = 215;
    // The upper-case extension checks that Save chooses the writer without regard to case.
    std::string path = (dir / "out/list.PLS").string();
    WriteFile(path, "[other]\nkept=no\n");   // the old file is replaced whole
    CPlayList list(Borrow(entries));
    ASSERT_EQ(list.Save(path), 1);
    EXPECT_EQ(ReadFile(path), "[playlist]\nFile1=" + root + "/lists/music/a.mp3\nTitle1=First\nLength1=-1\nFile2=" +
                                  root + "/abs/c.mp3\nTitle2=Second\nLength2=215\nNumberOfEntries=2\nVersion=2\n");
    // A reader independent of the player parses the file. Interpolation is off so that a percent
    // sign in a path stays literal, and optionxform is replaced because configparser would
    // otherwise turn the keys to lower case. Items print in file order, so the key order is
    // checked again.
    auto read = zorvan::test::Run(
        {"/usr/bin/python3", "-c",
         "import configparser, sys\nc = configparser.ConfigParser(interpolation=None)\nc.optionxform = str\n"
         "c.read(sys.argv[1])\nprint(' '.join(k + '=' + v for k, v in c['playlist'].items()))",
         path});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, "File1=" + root + "/lists/music/a.mp3 Title1=First Length1=-1 File2=" + root +
                            "/abs/c.mp3 Title2=Second Length2=215 NumberOfEntries=2 Version=2\n");
    // Only the list itself may be in the folder afterwards, so a temporary file left by the writer
    // would fail here.
    for (const auto& e : fs::directory_iterator(dir / "out"))
        EXPECT_EQ(e.path().filename(), "list.PLS") << "left behind: " << e.path();

    CPlayList back;
    ASSERT_EQ(back.Load(path, false), 1);
    ASSERT_EQ(back.GetCount(), 2u);
    EXPECT_EQ(back.GetAt(0)->duration, -1);
    EXPECT_EQ(back.GetAt(1)->title, "Second");
}

TEST_F(PlayListFiles, M3URoundTripsKeepDurationsAndTitles)
{
    std::vector<std::unique_ptr<lvItem>> entries;
    entries.push_back(MakeNetworkEntry(root + "/lists/music/caf\xc3\xa9.mp3", "Caf\xc3\xa9 -1"));
    // CR and LF each become one space, hence the two spaces in "Two  lines". Written unchanged,
    // they would split the information line and "lines" would be read as a path.
    entries.push_back(MakeNetworkEntry(root + "/abs/c.mp3", "Two\r\nlines"));
    entries[1]->duration = 215;
    entries.push_back(MakeNetworkEntry("http://host/stream.mp3", "Network"));
    std::string path = (dir / "new/deeper/list.m3u").string();
    CPlayList list(Borrow(entries));
    ASSERT_EQ(list.Save(path), 1);   // the folders are made
    EXPECT_EQ(ReadFile(path), "#EXTM3U\r\n#EXTINF:-1,Caf\xc3\xa9 -1\r\n" + root + "/lists/music/caf\xc3\xa9.mp3\r\n" +
                                  "#EXTINF:215,Two  lines\r\n" + root + "/abs/c.mp3\r\n" +
                                  "#EXTINF:-1,Network\r\nhttp://host/stream.mp3\r\n");
    CPlayList back;
    ASSERT_EQ(back.Load(path, false), 1);
    // The network entry comes back as it was written.
    ASSERT_EQ(back.GetCount(), 3u);
    EXPECT_EQ(back.GetAt(2)->path, "http://host/stream.mp3");
    EXPECT_EQ(back.GetAt(2)->title, "Network");
    EXPECT_EQ(back.GetAt(2)->duration, -1);
    EXPECT_EQ(back.GetAt(0)->duration, -1);
    EXPECT_EQ(back.GetAt(0)->title, "Caf\xc3\xa9 -1");
    EXPECT_EQ(back.GetAt(1)->duration, 215);

    // A folder that cannot be made: nothing written, and the old file stays.
    WriteFile(dir / "blocker", "a file");
    // "blocker" is a regular file, so no folder of that name can be made for the list.
    EXPECT_EQ(list.WriteM3U((dir / "blocker/list.m3u").string()), 0);
    EXPECT_EQ(list.WriteM3U("list.m3u"), 0);   // no folder part
}

TEST_F(PlayListFiles, OtherExtensionsAreRefusedWithTheirMessage)
{
    std::vector<uint32_t> boxes;
    // The hook answers in place of a user and notes which message was asked for. It refers to the
    // local vector, so it has to be taken out before the test ends.
    platform::ui::SetMessageBoxHook([&](const platform::ui::MessageBoxCall& c) {
        boxes.push_back(c.stringId);
        return platform::ui::IDOK;
    });
    CPlayList list;
    EXPECT_EQ(list.Load((dir / "lists/a.txt").string(), false), 0);
    // m3u8 must not pass for m3u because it begins the same way.
    EXPECT_EQ(list.Save((dir / "lists/a.m3u8").string()), 0);
    EXPECT_FALSE(fs::exists(dir / "lists/a.m3u8"));
    platform::ui::SetMessageBoxHook(nullptr);
    EXPECT_EQ(boxes, (std::vector<uint32_t>{225, 225}));
}

TEST(PlayListEntries, DurationAndSizeTexts)
{
    struct Case {
        int32_t duration;
        uint64_t size;
        const char* text;
    };
    // A duration above zero is shown as time: 3661 is 1 h, 1 min and 1 s. Otherwise the size is
    // shown, and nothing if that is zero too. Kilobytes give way to megabytes at 10000 * 1024 =
    // 10,240,000 bytes: one byte less rounds to "10000.0 KB", while the limit itself is 9.77 MB
    // and shows as "9.8 MB".
    const Case cases[] = {
        {59, 0, "0:59"},          {3599, 0, "59:59"},         {3600, 0, "1:00:00"},     {3661, 0, "1:01:01"},
        {360000, 0, "100:00:00"}, {0, 500, "500 bytes"},      {-1, 2048, "2.0 KB"},     {0, 20000000, "19.1 MB"},
        {0, 0, ""},               {0, 10239999, "10000.0 KB"}, {0, 10240000, "9.8 MB"},
    };
    for (const Case& c : cases) {
        lvItem entry;
        entry.duration = c.duration;
        entry.size = c.size;
        EXPECT_EQ(entry.GetDurationText(), c.text) << c.duration << " " << c.size;
    }
}

TEST(PlayListEntries, PathRules)
{
    struct Case {
        const char* path;
        const char* folder;
        const char* fileName;
        const char* resolved;   // against "/lists/"
        bool playlist;
    };
    // The folder part ends at a forward slash only, while the file name also starts after a
    // backslash; a bare name such as a.PLS gives neither. Resolving turns backslashes into slashes
    // and puts the base in front unless the path starts with "/" or is an address, so a drive path
    // lands below the base. ".m3u" is no playlist because nothing stands before the dot.
    const Case cases[] = {
        {"/music/a.mp3", "/music/", "a.mp3", "/music/a.mp3", false},
        {"music\\sub\\a.MP3", "", "a.MP3", "/lists/music/sub/a.MP3", false},
        {"\\music\\a.mp3", "", "a.mp3", "/lists/music/a.mp3", false},
        {"C:\\music\\a.mp3", "", "a.mp3", "/lists/C:/music/a.mp3", false},
        {"http://host/a.m3u", "http://host/", "a.m3u", "http://host/a.m3u", true},
        {"a.PLS", "", "", "/lists/a.PLS", true},
        {".m3u", "", "", "/lists/.m3u", false},
        {"/x.y/name", "/x.y/", "name", "/x.y/name", false},
        {"", "", "", "/lists/", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetFolderPart(c.path), c.folder) << c.path;
        EXPECT_EQ(GetFileNamePart(c.path), c.fileName) << c.path;
        EXPECT_EQ(ResolveEntryPath(c.path, "/lists/"), c.resolved) << c.path;
        EXPECT_EQ(IsPlayListFile(c.path), c.playlist) << c.path;
    }
    // The scheme is matched in any case and one slash after the colon is enough, but file: counts
    // as local.
    EXPECT_TRUE(IsURL("MMS://x") && IsURL("ftp:/x") && !IsURL("file:///x"));
    EXPECT_EQ(DecodePlayListText("caf\xe9"), "caf\xc3\xa9");
    EXPECT_EQ(DecodePlayListText("caf\xc3\xa9"), "caf\xc3\xa9");
    // The three bytes would encode U+D800, which UTF-8 forbids, so each is read as Windows-1252
    // instead: ED gives í, A0 a no-break space and 80 the euro sign.
    EXPECT_EQ(DecodePlayListText("\xed\xa0\x80"), "\xc3\xad\xc2\xa0\xe2\x82\xac");   // a surrogate is no UTF-8
}

TEST(FileTypes, TableLookupsAndFilter)
{
    platform::ui::Resources::Install(kPlayerResource);
    CFileTypeList types;
    types.Fill();
    ASSERT_EQ(types.GetCount(), 85u);
    struct Case {
        const char* path;
        const char* description;   // null: no type
        int group;
    };
    // Extensions match in any case, and a path without a known type gives a null pointer rather
    // than a default type.
    const Case cases[] = {
        {"/music/song.MP3", "MP3 Audio", 4},
        {"/video/clip.m2p", "MPEG Video", 5},
        {"/pictures/a.JpE", "JPEG", 1},
        {"list.pls", "PlayList", 8},
        {"/music/noextension", nullptr, 0},
        {"/music.d/noextension", nullptr, 0},   // the text after the folder's dot is no extension
        {"http://127.0.0.1:9/video.avi", nullptr, 0},  // no server answers: no type
        {"/a/b.", nullptr, 0},
    };
    for (const Case& c : cases) {
        const CFileType* type = types.FindByPath(c.path);
        // Rows without a type stop here, since the checks below read through the pointer.
        if (!c.description) {
            EXPECT_EQ(type, nullptr) << c.path;
            continue;
        }
        ASSERT_NE(type, nullptr) << c.path;
        EXPECT_EQ(type->GetDescription(), c.description) << c.path;
        EXPECT_EQ(type->GetGroup(), c.group) << c.path;
    }
    EXPECT_EQ(types.FindByExtension("TIFF")->GetExtension(), "tiff");
    // Patterns are in upper case and each ends with a semicolon, the last one too: three of six
    // characters make the 18 compared here, and two make the final 12.
    std::string patterns = types.GetPatternList();
    EXPECT_EQ(patterns.substr(0, 18), "*.BMP;*.DIB;*.RLE;");
    EXPECT_EQ(patterns.substr(patterns.size() - 12), "*.M3U;*.PLS;");
    // The filter is a run of label|patterns pairs closed by "||", with the catch-all and the
    // playlists ahead of the groups.
    std::string filter = types.GetFilterString();
    const std::string head = "All Files (*.*)|*.*|Playlists (*.m3u;*.pls)|*.m3u;*.pls|Image Files (*.bmp; *.dib; *.rle; *.gif;";
    EXPECT_EQ(filter.substr(0, head.size()), head);
    EXPECT_NE(filter.find("|Audio Files (*.mp3; *.ogg; *.wma; *.m4a; *.wav)|*.mp3;*.ogg;*.wma;*.m4a;*.wav|"), std::string::npos);
    EXPECT_NE(filter.find("*.amc;*.asf||"), std::string::npos);
    EXPECT_EQ(filter.substr(filter.size() - 2), "||");
    // The search starts after the head because the head itself names m3u.
    EXPECT_EQ(filter.find("m3u", head.size()), std::string::npos);   // the playlists have no group of their own
}

} // namespace
