/*
 * Runs the reader end to end on real files. A Python script writes an iTunes library into the
 * fixture's temporary folder, CPlaylistParserManager parses it, and the tests compare the parser's
 * containers with literal values. Small hand-written files cover letter case and failures, and the
 * last test loads the shared library to look up symbols. Records are borrowed from the parser, so
 * each test keeps its manager alive while it reads them.
 */
#include "library/itunes/PlaylistParserManager.h"

#include "platform/win/CodePage.h"
#include "platform/win/Folders.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>

namespace {

using platform::win::Utf16ToUtf8;
using platform::win::Utf8ToUtf16;
using zorvan::test::TempDir;
using zorvan::test::WriteFile;

// Writes an iTunes library with Python's plistlib: integer and string forms of the same
// fields, the master list, a smart list, a special list, ordinary lists and a Track ID that two
// track dictionaries share. argv: output path, "sorted" (plistlib's default key order, which
// puts Playlists before Tracks) or "file-order" (the order iTunes writes).
const char* const kLibraryScript = R"PY(
import datetime, plistlib, sys
tracks = {
    "101": {"Track ID": 101, "Name": "Song & <One>", "Artist": "Bj\u00f6rk", "Album": "D\u00e9but",
            "Genre": "Pop", "Kind": "MPEG audio file", "Size": 123456, "Total Time": 215000,
            "Year": 1993, "Bit Rate": 256, "Sample Rate": 44100,
            "Date Added": datetime.datetime(2020, 1, 2, 3, 4, 5),
            "Location": "file://localhost/music/one.mp3"},
    "102": {"Track ID": 102, "Name": "Two", "Artist": "\U0001D11E Clef", "Total Time": "183000",
            "Year": "2001", "Bit Rate": "320 kbps", "Sample Rate": 48000,
            "Location": "file://localhost/music/two%20clef.m4a"},
    "103": {"Track ID": 103, "Name": "Three (old)", "Location": "file://localhost/music/old.mp3"},
    "104": {"Track ID": 103, "Name": "Three (new)", "Has Video": True,
            "Location": "file://localhost/music/three.mp3"},
}
def items(*ids):
    return [{"Track ID": i} for i in ids]
playlists = [
    {"Name": "Library", "Master": True, "Visible": False, "Playlist ID": 1, "All Items": True,
     "Playlist Items": items(101, 102, 103)},
    {"Name": "Recently Added", "Playlist ID": 2, "Smart Info": b"\x01\x00", "Smart Criteria": b"\x02",
     "All Items": True, "Playlist Items": items(103)},
    {"Name": "Music", "Playlist ID": 3, "Music": True, "All Items": True, "Playlist Items": items(101)},
    {"Name": "Road Trip & Co", "Playlist ID": 4, "Playlist Persistent ID": "ABCDEF", "All Items": True,
     "Playlist Items": items(102, 101, 103)},
    {"Name": "Nothing yet", "Playlist ID": 5, "Master": False, "Visible": True},
]
library = {"Major Version": 1, "Minor Version": 1, "Application Version": "12.9",
           "Date": datetime.datetime(2024, 5, 6, 7, 8, 9), "Features": 5,
           "Show Content Ratings": True, "Music Folder": "file://localhost/music/",
           "Library Persistent ID": "0123456789ABCDEF", "Tracks": tracks, "Playlists": playlists}
with open(sys.argv[1], "wb") as f:
    plistlib.dump(library, f, sort_keys=(sys.argv[2] == "sorted"))
)PY";

std::u16string U(const std::string& utf8) { return Utf8ToUtf16(utf8); }

// Each field is the UTF-8 text expected at the sTrack position of that name; "" means the reader
// leaves the position empty. Numbers are texts too, since the reader copies an element's
// characters without turning them into numbers.
struct ExpectedTrack {
    const char* id;
    const char* name;
    const char* artist;
    const char* album;
    const char* genre;
    const char* totalTime;
    const char* year;
    const char* bitRate;
    const char* sampleRate;
    const char* location;
};

// "D\xC3\xA9" "but" is split because a hex escape runs on through every hex digit, and the "b"
// would join it. Four track dictionaries shrink to three rows: keys "103" and "104" both hold
// Track ID 103, and the later one replaces the earlier whole, so nothing of "Three (old)" is
// merged in.
const ExpectedTrack kExpectedTracks[] = {
    {"101", "Song & <One>", "Bj\xC3\xB6rk", "D\xC3\xA9" "but", "Pop", "215000", "1993", "256", "44100",
     "file://localhost/music/one.mp3"},
    // "Bit Rate" as a string is not taken, and it takes nothing from the keys after it.
    {"102", "Two", "\xF0\x9D\x84\x9E Clef", "", "", "183000", "2001", "", "48000",
     "file://localhost/music/two%20clef.m4a"},
    {"103", "Three (new)", "", "", "", "", "", "", "", "file://localhost/music/three.mp3"},
};

class ITunesReader : public ::testing::Test {
protected:
    std::filesystem::path WriteLibrary(const std::string& name, const std::string& order)
    {
        // EXPECT below rather than ASSERT, because ASSERT macros return without a value and so
        // need a void function. With -c, the script sees the path as argv[1] and the order as
        // argv[2].
        const auto file = m_dir / name;
        const auto run = zorvan::test::Run({"python3", "-c", kLibraryScript, file.string(), order}, 60);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return file;
    }
    TempDir m_dir;
};

// Both key orders must give the same result. In "sorted" the playlists come before the tracks,
// which works because an item is kept as its Track ID text and is not looked up among the tracks
// while parsing.
TEST_F(ITunesReader, ReadsTracksAndOrdinaryPlaylistsOfAPlistlibLibrary)
{
    for (const std::string order : {"file-order", "sorted"}) {
        SCOPED_TRACE(order);
        const auto file = WriteLibrary("Library " + order + ".xml", order);
        CPlaylistParserManager manager;
        ASSERT_EQ(manager.ParsePlaylist(U(file.string()).c_str()), PLAYLIST_S_OK);
        CPlaylistParser* parser = manager.GetPlaylistParser();
        ASSERT_NE(parser, nullptr);
        EXPECT_EQ(parser->GetPath(), U(file.string()));

        const auto& tracks = *parser->GetTrackList();
        ASSERT_EQ(tracks.size(), std::size(kExpectedTracks)) << "the duplicate Track ID keeps one track";
        for (const auto& e : kExpectedTracks) {
            SCOPED_TRACE(e.id);
            const auto it = tracks.find(U(e.id));
            ASSERT_NE(it, tracks.end());
            const sTrack& t = *it->second;
            EXPECT_EQ(Utf16ToUtf8(t[sTrack::TrackID]), e.id);
            EXPECT_EQ(Utf16ToUtf8(t[sTrack::Name]), e.name);
            EXPECT_EQ(Utf16ToUtf8(t[sTrack::Artist]), e.artist);
            EXPECT_EQ(Utf16ToUtf8(t[sTrack::Album]), e.album);
            EXPECT_EQ(Utf16ToUtf8(t[sTrack::Genre]), e.genre);
            EXPECT_EQ(Utf16ToUtf8(t[sTrack::TotalTime]), e.totalTime);
            EXPECT_EQ(Utf16ToUtf8(t[sTrack::Year]), e.year);
            EXPECT_EQ(Utf16ToUtf8(t[sTrack::BitRate]), e.bitRate);
            EXPECT_EQ(Utf16ToUtf8(t[sTrack::SampleRate]), e.sampleRate);
            EXPECT_EQ(Utf16ToUtf8(t[sTrack::Location]), e.location);
            for (const auto unread : {sTrack::Size, sTrack::Kind, sTrack::DateAdded, sTrack::Composer})
                EXPECT_TRUE(t[unread].empty()) << "position " << unread << " is not read";
        }
        // U+1D11E takes two UTF-16 units, so the artist is 2, plus 1 for the space, plus 4 for
        // "Clef": 7 units.
        EXPECT_EQ(tracks.at(u"102")->text[sTrack::Artist].size(), 7u) << "the clef is a surrogate pair";

        // The master list, the smart list and the special "Music" list are left out.
        const auto& playlists = *parser->GetPlayList();
        ASSERT_EQ(playlists.size(), 2u);
        EXPECT_EQ(Utf16ToUtf8(playlists[0]->name), "Road Trip & Co");
        EXPECT_EQ(playlists[0]->playlistId, u"4");
        EXPECT_EQ(*playlists[0]->items, (std::vector<std::u16string>{u"102", u"101", u"103"}));
        EXPECT_TRUE(playlists[0]->persistentId.empty());
        // "Master" set to false is not the master list, whatever true value comes later.
        EXPECT_EQ(Utf16ToUtf8(playlists[1]->name), "Nothing yet");
        EXPECT_EQ(playlists[1]->playlistId, u"5");
        // This list has no "Playlist Items" key, so the vector is the empty one that sPlaylist
        // creates for itself.
        ASSERT_NE(playlists[1]->items, nullptr);
        EXPECT_TRUE(playlists[1]->items->empty());
    }
}

TEST_F(ITunesReader, TheExtensionPicksTheParserAndOthersLeaveTheEarlierOneInPlace)
{
    const auto file = WriteLibrary("Library.XML", "file-order");
    CPlaylistParserManager manager;
    EXPECT_EQ(manager.GetPlaylistParser(), nullptr);
    manager.DisplayData();
    ASSERT_EQ(manager.ParsePlaylist(U(file.string()).c_str()), PLAYLIST_S_OK) << "\".XML\" in capitals";
    CPlaylistParser* first = manager.GetPlaylistParser();
    ASSERT_NE(first, nullptr);

    // One path per way to fail the check: another extension, ".xml" not last, the dot in a folder
    // name, no dot, and null. The cast gives null the same type as the literals, which the list's
    // type deduction needs.
    for (const char16_t* path : {u"/music/library.plist", u"/music/library.xml.bak", u"/music.xml/library",
                                 u"/music/libraryxml", static_cast<const char16_t*>(nullptr)}) {
        EXPECT_EQ(manager.ParsePlaylist(path), PLAYLIST_E_EXTENSION);
        // Same pointer and same 3 tracks: a refused path returns before the manager's parser is
        // replaced, so its records stay valid.
        EXPECT_EQ(manager.GetPlaylistParser(), first);
        EXPECT_EQ(first->GetTrackList()->size(), 3u);
    }
}

struct FailureCase {
    const char* what;
    const char* name;        // file in the temp folder ("" = none is written)
    const char* content;
    int result;
};

// Each path the loop builds ends in ".xml", so the result comes from the parser and not from the
// extension check. The broken file opens with a plist tag but still counts as having no root
// element, so nothing of it reaches the containers.
const FailureCase kFailures[] = {
    {"a text without any element", "empty.xml", "just text, no markup\n", PLAYLIST_E_UNEXPECTED},
    {"an empty file", "nothing.xml", "", PLAYLIST_E_UNEXPECTED},
    {"malformed XML", "broken.xml", "<plist><dict><key>Tracks</key></plist>", PLAYLIST_E_UNEXPECTED},
    {"a missing file", "", "", PLAYLIST_E_FILE_NOT_FOUND},
};

TEST_F(ITunesReader, FailuresAreResultCodesAndLeaveTheContainersEmpty)
{
    for (const auto& c : kFailures) {
        SCOPED_TRACE(c.what);
        auto file = m_dir / (std::string(*c.name ? c.name : "missing.xml"));
        if (*c.name)
            WriteFile(file, c.content);
        CPlaylistParserManager manager;
        EXPECT_EQ(manager.ParsePlaylist(U(file.string()).c_str()), c.result);
        ASSERT_NE(manager.GetPlaylistParser(), nullptr);
        EXPECT_TRUE(manager.GetPlaylistParser()->GetTrackList()->empty());
        EXPECT_TRUE(manager.GetPlaylistParser()->GetPlayList()->empty());
    }
    // A folder can be opened read-only, so it is the regular-file check after opening that refuses
    // it, as EISDIR, which maps to access denied.
    std::filesystem::create_directory(m_dir / "folder.xml");
    CPlaylistParserManager manager;
    EXPECT_EQ(manager.ParsePlaylist(U((m_dir / "folder.xml").string()).c_str()), PLAYLIST_E_ACCESS_DENIED);
}

TEST_F(ITunesReader, TagsAndKeysCompareWithoutCase)
{
    const auto file = m_dir / "hand.xml";
    // Written by hand because plistlib writes its tags in a fixed case. Opening and closing tags
    // must still agree, as XML itself is case-sensitive. The key "7" in front of the track is
    // passed over; the map key comes from the "track id" inside.
    WriteFile(file, "<plist><DICT><Key>TRACKS</Key><Dict><key>7</key><DICT><KEY>track id</KEY><Integer>7</Integer>"
                    "<key>NAME</key><String>x &amp; y</String><key>total time</key><INTEGER>5</INTEGER></DICT></Dict>"
                    "<key>playlists</key><Array><dict><key>name</key><string>P</string><key>playlist items</key>"
                    "<array><DICT><key>Track ID</key><integer>7</integer></DICT></array></dict></Array></DICT></plist>");
    CPlaylistParserManager manager;
    ASSERT_EQ(manager.ParsePlaylist(U(file.string()).c_str()), PLAYLIST_S_OK);
    const auto& tracks = *manager.GetPlaylistParser()->GetTrackList();
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ((*tracks.at(u"7"))[sTrack::Name], u"x & y");
    EXPECT_EQ((*tracks.at(u"7"))[sTrack::TotalTime], u"5");
    const auto& playlists = *manager.GetPlaylistParser()->GetPlayList();
    ASSERT_EQ(playlists.size(), 1u);
    EXPECT_EQ(*playlists[0]->items, std::vector<std::u16string>{u"7"});
}

TEST_F(ITunesReader, ParsingAgainReplacesWhatTheParserHeld)
{
    const auto file = WriteLibrary("Library.xml", "file-order");
    CPlaylistParserManager manager;
    ASSERT_EQ(manager.ParsePlaylist(U(file.string()).c_str()), PLAYLIST_S_OK);
    CPlaylistParser* parser = manager.GetPlaylistParser();
    // Parse is called on the object itself, since ParsePlaylist would make a new parser and hide
    // anything left over.
    ASSERT_EQ(parser->Parse(U(file.string()).c_str()), PLAYLIST_S_OK);
    EXPECT_EQ(parser->GetTrackList()->size(), 3u);
    // This count shows the clearing: without it the second run would append to the vector and give
    // 4, while the track map would stay at 3 because equal IDs replace each other.
    EXPECT_EQ(parser->GetPlayList()->size(), 2u);
}

// Programs outside the suite load the library by path and find the reader's entry points by
// name; the XML code linked into it stays private.
TEST(ITunesReaderLibrary, ExportsOnlyTheReaderInterface)
{
    // The shared library sits in the program folder beside the executables.
    const auto library = platform::win::ProgramFolder() / "libZorvanITunesReader.so";
    // RTLD_NOW resolves the library's undefined functions at load, so a missing one fails here and
    // not at a later call.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    // Mangled names carry the parameter types, so changing a signature changes the symbol that
    // outside programs look up. C1 and D1 mark the complete-object constructor and destructor.
    const char* const exported[] = {
        "_ZN22CPlaylistParserManagerC1Ev",               // CPlaylistParserManager::CPlaylistParserManager()
        "_ZN22CPlaylistParserManagerD1Ev",               // CPlaylistParserManager::~CPlaylistParserManager()
        "_ZN22CPlaylistParserManager11DisplayDataEv",    // CPlaylistParserManager::DisplayData()
        "_ZN15CPlaylistParser11GetPlayListEv",           // CPlaylistParser::GetPlayList()
        "_ZN22CPlaylistParserManager17GetPlaylistParserEv",  // CPlaylistParserManager::GetPlaylistParser()
        "_ZN15CPlaylistParser12GetTrackListB5cxx11Ev",  // CPlaylistParser::GetTrackList() (the map holds std::u16string)
        "_ZN22CPlaylistParserManager13ParsePlaylistEPKDs",   // CPlaylistParserManager::ParsePlaylist(const char16_t*)
    };
    for (const char* name : exported)
        EXPECT_NE(dlsym(handle, name), nullptr) << name;
    // The XML classes and the concrete parser must not be found by name. Keep these names in step
    // with the signatures, since a name that matches nothing gives null too.
    for (const char* hidden : {"_ZN10CXmlReaderC1ESt17basic_string_viewIcSt11char_traitsIcEE",
                               "_ZN8CXmlCore11SetDocumentESt17basic_string_viewIcSt11char_traitsIcEE",
                               "_ZN20CITunesLibraryParser5ParseEPKDs"})
        EXPECT_EQ(dlsym(handle, hidden), nullptr) << hidden;
    dlclose(handle);
}

} // namespace
