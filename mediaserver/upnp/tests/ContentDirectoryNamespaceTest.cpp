// The ContentDirectory end to end, with real peers: a fixture library (a tagged 65 s MP3 with
// its cover, a 3000 x 2000 JPEG, an MPEG video, a watch folder with subfolders, an M3U
// playlist) behind the real service objects and the HTTP media server, registered with the
// host inside a network namespace of the test's own; a GUPnP control point browses it with
// GUPnP-AV's DIDL-Lite parser and fetches every res URL.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "library/ContainerBrowser.h"
#include "library/MediaItemFiles.h"
#include "library/MediaLibrary.h"
#include "library/ServiceSettings.h"
#include "library/Thumbnails.h"
#include "mediaserver/http/UlvexHttpServer.h"
#include "mediaserver/upnp/ConnectionManagerService.h"
#include "mediaserver/upnp/ContentDirectoryService.h"
#include "mediaserver/upnp/DeviceRegistration.h"
#include "mediaserver/upnp/MediaReceiverRegistrarService.h"
#include "mediaserver/upnp/NotifierHandOff.h"
#include "mediaserver/upnp/tests/TestDeviceControl.h"
#include "platform/imaging/tests/PictureFixtures.h"
#include "platform/upnp/tests/NetTestSupport.h"
#include "platform/win/Folders.h"
#include "platform/win/Profile.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::upnp;
using mediaserver::test::LastJsonLine;
using mediaserver::test::TestDeviceControl;
using nlohmann::json;
using platform::com::ComPtr;
using platform::com::S_OK;

// Used for the probe in SetUpTestSuite and for the script in Peer, so the interpreter found to
// have the GUPnP bindings is the one that runs the control point.
constexpr const char* kPython = "/usr/bin/python3";


// The fields of a protocolInfo text.
std::vector<std::string> Split(const std::string& text, char separator)
{
    // Empty parts are kept, so n separators give n + 1 parts and an empty text gives one empty
    // part. The protocolInfo check counts on this: four fields stay four even when one of them is
    // empty.
    std::vector<std::string> parts;
    size_t at = 0;
    while (true) {
        const size_t next = text.find(separator, at);
        parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos)
            return parts;
        // After a trailing separator this equals the text's size, where substr is still valid and
        // gives an empty part: "a;" becomes "a" and "".
        at = next + 1;
    }
}

// The DLNA.ORG_PN value of a fourth field or header, "" when none.
std::string Profile(const std::string& features)
{
    // The prefix is 12 characters long, hence the substr: "DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01"
    // splits into two parts, the first matches and JPEG_LRG is returned. The first match wins.
    for (const std::string& part : Split(features, ';'))
        if (part.starts_with("DLNA.ORG_PN="))
            return part.substr(12);
    return {};
}

// Runs the real service stack in this process and a control point in a child process. The suite's
// set-up enters the namespace and finds or makes the media files; SetUp then builds a library over
// them, starts the HTTP server and prepares the device. A test makes its own changes to settings
// or tables, calls Register, and then Peer with a mode, whose JSON answer it checks. The static
// s_why carries any reason not to run from the suite's set-up to SetUp, which skips the test with
// it.
class ContentDirectoryInNamespace : public ::testing::Test {
protected:
    // Problems are recorded in s_why instead of failing, so a machine without the tools skips
    // these tests. The checks form a chain: the media is asked for only when the namespace, the
    // Python bindings and both ffmpeg programs are there.
    static void SetUpTestSuite()
    {
        s_why = EnterTestNamespace();
        if (!s_why.empty())
            return;
        // require_version raises when the typelib of that version is not installed, which makes
        // Python exit with a non-zero code; its error output then becomes part of the skip reason.
        const auto probe = zorvan::test::Run(
            {kPython, "-c", "import gi; gi.require_version('GUPnP', '1.6'); gi.require_version('GUPnPAV', '1.0')"}, 60);
        if (probe.exitCode != 0)
            s_why = "GUPnP or GUPnP-AV for python is missing: " + probe.err;
        else if (!zorvan::test::HaveProgram("ffmpeg") || !zorvan::test::HaveProgram("ffprobe"))
            s_why = "ffmpeg is missing";
        else
            s_media = zorvan::test::SharedFixtures("cds-namespace-media-2", MakeMedia, &s_why);
        // Catches an empty path that came without a reason, since the tests would otherwise run
        // with file names built on an empty folder. A reason already set is kept.
        if (s_media.empty() && s_why.empty())
            s_why = "the fixture files could not be made";
    }

    // The full qualification matters: inside the class the bare name finds this member first, and
    // the call would recurse.
    static std::string EnterTestNamespace() { return platform::upnp::test::EnterTestNamespace(); }

    // The fixture files, made once per build tree (every case runs in a process of its own, and
    // nine ffmpeg runs each cost seconds on a loaded machine). Empty on success.
    static std::string MakeMedia(const fs::path& dir)
    {
        // Takes the arguments by value because it puts the program and the common options in front
        // of them; callers give only inputs, codecs and the output file. The result is the error
        // text, so an empty string lets the next step run.
        const auto run = [](std::vector<std::string> args) {
            args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
            const auto result = zorvan::test::Run(args, 300);
            return result.exitCode == 0 ? std::string() : result.err;
        };
        // ffmpeg does not create missing folders, so the whole chain is made before the first
        // output file. It gives the watch folder two levels below it.
        fs::create_directories(dir / "watch" / "Sub" / "Deeper");
        // Made before the song, which takes it as its second input. Being square, it stays square
        // when scaled down, which the album art check for 160 x 160 relies on.
        std::string error = run({"-f", "lavfi", "-i", "testsrc=size=300x300:rate=1", "-frames:v", "1",
                                 (dir / "cover.jpg").string()});
        // From here on a step runs only while error is empty, so the first failure is the one
        // returned. The tags and the length chosen here come back in the browse test: 65 s as
        // 00:01:05.000, track 7, and the year 1999 as a full date. The apostrophe in the artist is
        // needed by the Xbox 360 test.
        if (error.empty())
            error = run({"-f", "lavfi", "-i", "sine=frequency=440:duration=65", "-i", (dir / "cover.jpg").string(),
                         "-map", "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-b:a", "128k", "-c:v", "copy",
                         "-id3v2_version", "3", "-disposition:v", "attached_pic", "-metadata", "title=Ballad",
                         "-metadata", "artist=O'Brien", "-metadata", "album=Coast", "-metadata", "genre=Folk",
                         "-metadata", "track=7", "-metadata", "date=1999", (dir / "song.mp3").string()});
        if (error.empty())
            error = run({"-f", "lavfi", "-i", "testsrc=size=3000x2000:rate=1", "-frames:v", "1", "-q:v", "5",
                         (dir / "photo.jpg").string()});
        // The lavfi sources have no end of their own here, so -t is what stops the encoding. The
        // same holds for the movie below, where it also fixes the duration the browse test
        // expects.
        if (error.empty())
            error = run({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                         "sine=frequency=330:duration=3", "-t", "3", "-c:v", "mpeg1video", "-c:a", "mp2", "-f", "mpeg",
                         (dir / "clip.mpg").string()});
        if (error.empty())
            error = run({"-f", "lavfi", "-i", "testsrc=size=352x288:rate=25", "-f", "lavfi", "-i",
                         "sine=frequency=220:duration=4", "-t", "4", "-c:v", "mpeg4", "-c:a", "aac",
                         (dir / "movie.mov").string()});
        // a.mp3 also serves as the file behind the paging items and "Storm" in BuildLibrary, so it
        // has to exist even for tests that ignore the watch folder. Neither file is given a title
        // tag.
        for (const char* name : {"watch/a.mp3", "watch/Sub/b.mp3"})
            if (error.empty())
                error = run({"-f", "lavfi", "-i", "sine=frequency=550:duration=2", "-c:a", "libmp3lame", "-b:a",
                             "64k", (dir / name).string()});
        if (error.empty())
            error = run({"-f", "lavfi", "-i", "testsrc=size=400x300:rate=1", "-frames:v", "1",
                         (dir / "watch/Sub/Deeper/pic.jpg").string()});
        if (error.empty())
            // Entries relative to the playlist: the folder is made under a temporary name and
            // renamed when whole, so an absolute path written here would name nothing.
            zorvan::test::WriteFile(dir / "watch" / "list.m3u", "#EXTM3U\nSub/b.mp3\na.mp3\n");
        return error.empty() ? std::string() : "fixture: " + error;
    }

    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp at once. The test body is then not run but TearDown still
        // is, so TearDown must cope with members that were never set.
        if (!s_why.empty())
            GTEST_SKIP() << s_why;
        fs::create_directories(library::SettingsFolder());
        platform::win::WritePrivateProfileString("DB", "Name", "CDS test", library::SettingsFile());
        platform::win::WritePrivateProfileString("DB", "Interface", "lo", library::SettingsFile());
        ResetHostSettings();
        std::string path;
        ASSERT_TRUE(m_library.GetDatabasePath(path));
        ASSERT_TRUE(m_library.Create(path));
        ASSERT_TRUE(m_library.SetPragmas());
        m_library.SetLookups(&m_lookups);
        BuildLibrary();
        ASSERT_TRUE(UlvexHttpInitialize(&m_http, 0));
        // The library is handed over before the server starts, so no request can be answered
        // without it.
        UlvexSetDataAccess(nullptr, m_http, &m_library);
        ASSERT_TRUE(UlvexHttpStartServer(m_http, 5));
        // The device gets a factory, not a finished service. The lambda captures this and reads
        // m_http and m_library when it is called, so both must be ready before the device is
        // registered and must outlive its use.
        m_device = new TestDeviceControl([this] {
            ComPtr<CContentDirectoryService> directory = new CContentDirectoryService;
            directory->SetHttpServer(m_http);
            directory->SetMediaLibrary(&m_library);
            return ComPtr<CUPnPServiceObject>(directory.Get());
        });
    }

    // Goes against the order of construction: the host lets go of the device first, then the
    // device is released, then the HTTP server stops, and the library closes last because the
    // service and the server both hold a pointer to it. The checks on m_id and m_http cover a
    // skipped test and one that failed before they were set.
    void TearDown() override
    {
        if (!m_id.empty())
            mediaserver::UnregisterFromDeviceHost(m_id);
        m_device = nullptr;
        if (m_http) {
            UlvexHttpStopServer(m_http);
            UlvexHttpTerminate(&m_http);
        }
        mediaserver::DeleteDescriptionFiles(m_folder.path());
        m_library.Close();
    }

    // Reads the file's tags into an item, stores it and returns its library number, taken from the
    // object ID that AddObject updates. Gives -1, with the test marked as failed, when no item
    // could be made.
    int32_t AddFile(const fs::path& file)
    {
        std::unique_ptr<CMediaItem> item;
        EXPECT_EQ(library::CreateItemFromFile(m_library, file.string(), item, true), S_OK) << file;
        if (!item)
            return -1;
        EXPECT_EQ(m_library.AddObject(item.get(), true, false), S_OK) << file;
        return CObjectID(item->m_strObjectID, false).m_lID;
    }
    // The number comes from the last insert on the library, not from the container, so nothing
    // else may be inserted between the two calls. Callers pass temporaries, which the rvalue
    // reference allows.
    int32_t AddContainer(CLibraryContainer&& container)
    {
        EXPECT_EQ(m_library.AddObject(&container, false, false), S_OK) << container.m_strTitle;
        return m_library.GetLastInsertID();
    }
    // ASSERT_EQ needs a function returning void and leaves just this one: after a failed statement
    // the test is marked as failed, but the caller carries on.
    void Sql(const std::string& sql) { ASSERT_EQ(m_library.ExecuteSQL(sql.c_str()), S_OK) << sql; }
    // The order value sets the item's place in the listing; the paging test reads the titles back
    // in exactly this order.
    void Link(int32_t container, int32_t item, int order)
    {
        Sql("INSERT INTO ORVPlaylist_To_File VALUES (" + std::to_string(container) + ", " + std::to_string(item) +
            ", " + std::to_string(order) + ", 0)");
    }

    // The counts in the tests follow from what is stored here: one tagged song, twelve paging
    // items and "Storm" make the 14 songs of the Xbox 360 search. The files under "watch" are not
    // stored as items of their own; they are reached through the watch folder and the playlist
    // file.
    void BuildLibrary()
    {
        const fs::path& dir = s_media;
        const int32_t fixtures = AddContainer(CPlaylistContainer("bnx-pn:", nullptr, "Fixtures", "", "", 0));
        m_song = AddFile(dir / "song.mp3");
        m_photo = AddFile(dir / "photo.jpg");
        m_clip = AddFile(dir / "clip.mpg");
        const int32_t movie = AddFile(dir / "movie.mov");
        Link(fixtures, m_song, 0);
        Link(fixtures, m_photo, 1);
        Link(fixtures, m_clip, 2);
        Link(fixtures, movie, 3);
        AddContainer(CWatchFolderContainer("bnx-wf:", nullptr, "Watch", (dir / "watch").string(), "", 0, 5, 2, ""));
        AddContainer(CPlaylistFileContainer("bnx-pr:", nullptr, "List", (dir / "watch" / "list.m3u").string(), "", 0));
        const int32_t paging = AddContainer(CPlaylistContainer("bnx-pn:", nullptr, "Paging", "", "", 0));
        // The items are filled in by hand over one shared file, so their titles are known in
        // advance. The padding gives "Page 09" and then "Page 10", so order by title and order by
        // link agree.
        for (int i = 0; i < 12; ++i) {
            CMediaItem item;
            item.m_lKind = LibraryKind::Audio;
            item.m_strTitle = "Page " + std::string(i < 10 ? "0" : "") + std::to_string(i);
            item.m_strPath = (dir / "watch" / "a.mp3").string();
            item.m_strExtension = "mp3";
            ASSERT_EQ(m_library.AddObject(&item, false, false), S_OK);
            // Must follow AddObject, which puts the new number into the object ID.
            Link(paging, CObjectID(item.m_strObjectID, false).m_lID, i);
        }
        // Its number is kept in m_denied because the refused container does not show up in the
        // listing of the root; a test can only ask for it by an ID it builds itself.
        const int32_t denied = AddContainer(CPlaylistContainer("bnx-pn:", nullptr, "Denied", "", "", 0));
        Sql("INSERT INTO ORVPermissions VALUES (" + std::to_string(denied) + ", 0, 0, 0)");
        m_denied = denied;
        // A second artist and a song of another genre, for the Xbox 360 search.
        CMediaItem other;
        other.m_lKind = LibraryKind::Audio;
        other.m_strTitle = "Storm";
        other.m_strArtist = "Band";
        other.m_strGenre = "Rock";
        other.m_strAlbum = "Noise";
        other.m_strPath = (dir / "watch" / "a.mp3").string();
        other.m_strExtension = "mp3";
        ASSERT_EQ(m_library.AddObject(&other, false, false), S_OK);
        // The paging items carry no tags: keep them out of the console's artist lists.
        Sql("UPDATE ORVFile SET Artist = 'Band' WHERE Title LIKE 'Page %'");
    }

    // Not part of SetUp, so that a test can first change what must be in place when the device
    // appears, such as the emptied device table or the Xbox setting. On success m_id is filled,
    // and TearDown uses it to unregister.
    void Register()
    {
        std::string path;
        mediaserver::WriteDescriptionFiles(&path, m_folder.path());
        ASSERT_EQ(S_OK, mediaserver::RegisterWithDeviceHost(path, static_cast<IUPnPDeviceControl*>(m_device.Get()),
                                                            "Zorvan Server - test", m_folder.path(),
                                                            mediaserver::kDeviceLifeTimeSeconds, &m_id));
    }

    // Runs the script in the given mode and returns the JSON object it printed. The checks are
    // EXPECTs because ASSERT cannot be used in a function that returns a value; output that is no
    // object becomes an empty one, so a caller's contains() is false instead of failing on a wrong
    // type.
    json Peer(const std::string& mode, const std::string& argument = "")
    {
        const fs::path script = zorvan::test::SourceDir() / "mediaserver/upnp/tests/peers/cds_browse.py";
        const auto result = zorvan::test::Run({kPython, script.string(), mode, "60", argument}, 400);
        EXPECT_EQ(0, result.exitCode) << result.err;
        json seen = LastJsonLine(result.out);
        EXPECT_TRUE(seen.is_object()) << result.out << result.err;
        if (!seen.is_object())
            return json::object();
        EXPECT_TRUE(seen.value("found", false)) << "the control point found no ContentDirectory";
        EXPECT_FALSE(seen.contains("exception")) << seen.value("exception", "");
        return seen;
    }

    // Empty means the tests can run; otherwise it is the text shown with the skip.
    static inline std::string s_why;
    static inline fs::path s_media; // read only: the tests share it

    // Declared before the library and so destroyed after it, since the database lies inside this
    // folder.
    zorvan::test::TempRoot m_root;
    zorvan::test::TempDir m_folder;
    CMediaLibrary m_library;
    library::CThumbnailLookups m_lookups;
    HULVEXHTTP m_http = nullptr;
    ComPtr<TestDeviceControl> m_device;
    std::string m_id;
    int32_t m_song = 0, m_photo = 0, m_clip = 0, m_denied = 0;
};

// Returns the first object with exactly this title, or null. The pointer leads into seen, which
// must stay alive and unchanged while it is used.
const json* FindObject(const json& seen, const std::string& title)
{
    for (const json& o : seen["objects"])
        if (o["title"] == title)
            return &o;
    return nullptr;
}

TEST_F(ContentDirectoryInNamespace, ControlPointBrowsesTheFixtureLibraryAndFetchesEveryResource)
{
    // The loopback client is new to the library.
    Sql("DELETE FROM ORVDevices");
    Register();
    // The container is asked for directly, since browsing cannot discover it. With number 40 the
    // text is "bnx-pn:40:bnx-pn:0".
    const std::string deniedId = "bnx-pn:" + std::to_string(m_denied) + ":bnx-pn:0";
    const json seen = Peer("browse", deniedId);
    // Has to be an ASSERT: operator[] on a const json object is undefined for a key that is not
    // there, and the lines below index freely.
    ASSERT_TRUE(seen.contains("objects")) << seen.dump(1);
    EXPECT_TRUE(seen["parseErrors"].empty()) << seen["parseErrors"].dump();
    EXPECT_TRUE(seen["countErrors"].empty()) << "NumberReturned against the objects parsed: "
                                             << seen["countErrors"].dump();

    // Root.
    ASSERT_EQ(seen["rootMetadata"].size(), 1u) << seen["rootMetadata"].dump();
    EXPECT_EQ(seen["rootMetadata"][0]["attributes"]["id"], "0");
    EXPECT_EQ(seen["rootMetadata"][0]["attributes"]["parentID"], "-1");
    // The first request stored the device and handed it to the notifier.
    EXPECT_EQ(platform::win::GetPrivateProfileString("Zorvan", "IP", "", mediaserver::NotifierHandOffFile()),
              "/Allow /IP:127.0.0.1");

    // Faults: an unknown flag, and the container the permissions refuse (which the listing of
    // the root leaves out).
    EXPECT_EQ(seen["badFlag"], 402);
    EXPECT_EQ(seen["denied"]["BrowseDirectChildren"], 719) << seen["denied"].dump();
    EXPECT_EQ(seen["denied"]["BrowseMetadata"], 719) << seen["denied"].dump();
    EXPECT_TRUE(seen["faults"].empty()) << seen["faults"].dump();
    EXPECT_EQ(FindObject(seen, "Denied"), nullptr);

    // Every object answers its own metadata with itself.
    for (const json& o : seen["objects"]) {
        // Comparing the whole array also catches an answer with no object or with several, not
        // just one with a wrong ID.
        EXPECT_EQ(o["metadata"]["ids"], json::array({o["id"]})) << o["title"] << " " << o["metadata"].dump();
    }

    // The MP3: class, protocolInfo, duration, bitrate, the six variants and the album art.
    const json* song = FindObject(seen, "Ballad");
    ASSERT_NE(song, nullptr);
    EXPECT_EQ((*song)["class"], "object.item.audioItem.musicTrack");
    const json& songRaw = (*song)["raw"];
    ASSERT_EQ(songRaw["res"].size(), 7u) << songRaw.dump(1);
    EXPECT_EQ(songRaw["res"][0]["attributes"]["protocolInfo"], "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01");
    EXPECT_EQ(songRaw["res"][0]["attributes"]["duration"], "00:01:05.000");
    // The res attribute counts bytes per second, so the 128 kbit/s of the fixture become 128000 /
    // 8 = 16000.
    EXPECT_EQ(songRaw["res"][0]["attributes"]["bitrate"], "16000");
    EXPECT_EQ(songRaw["fields"]["upnp:artist"], "O'Brien");
    EXPECT_EQ(songRaw["fields"]["upnp:originalTrackNumber"], "7");
    // The tag holds only a year, which is completed to the first of January.
    EXPECT_EQ(songRaw["fields"]["dc:date"], "1999-01-01");
    ASSERT_TRUE(songRaw.contains("albumArt"));
    EXPECT_EQ(songRaw["albumArt"]["profile"], "JPEG_TN");
    EXPECT_EQ(songRaw["albumArt"]["fetched"]["status"], 200);
    EXPECT_EQ(songRaw["albumArt"]["fetched"]["size"], json::array({160, 160}));
    // The default of 0.0 makes a missing duration fail. The tolerance leaves room for the padding
    // an MP3 encoder adds.
    EXPECT_NEAR(songRaw["res"][0]["fetched"].value("duration", 0.0), 65.0, 0.5);

    // The picture: JPEG_LRG and eight variants, 640x426 among them.
    const json* photo = FindObject(seen, "photo");
    ASSERT_NE(photo, nullptr);
    const json& photoRaw = (*photo)["raw"];
    ASSERT_EQ(photoRaw["res"].size(), 9u) << photoRaw.dump(1);
    EXPECT_EQ(photoRaw["res"][0]["attributes"]["protocolInfo"],
              "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0");
    std::set<std::string> resolutions;
    for (const json& res : photoRaw["res"])
        resolutions.insert(res["attributes"]["resolution"].get<std::string>());
    // The nine entries share six distinct sizes. The scaled ones keep the 3:2 ratio with the
    // height cut, not rounded: 1024 * 2 / 3 = 682.67 gives 682, 640 gives 426 and 160 gives 106.
    EXPECT_EQ(resolutions, (std::set<std::string>{"3000x2000", "1024x682", "640x426", "160x106", "48x32", "120x80"}));

    // The videos, the watch folder with its subfolders and the playlist's entries.
    const json* clip = FindObject(seen, "clip");
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ((*clip)["class"], "object.item.videoItem");
    EXPECT_EQ((*clip)["raw"]["res"][0]["attributes"]["protocolInfo"],
              "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=01");
    const json* movie = FindObject(seen, "movie");
    ASSERT_NE(movie, nullptr);
    EXPECT_EQ((*movie)["class"], "object.item.videoItem");
    EXPECT_EQ((*movie)["raw"]["res"][0]["attributes"]["resolution"], "352x288");
    EXPECT_EQ((*movie)["raw"]["res"][0]["attributes"]["duration"], "00:00:04.000");
    // "Sub" and "Deeper" show that browsing descends two levels. The files carry no title tag, so
    // their names without extension serve as titles.
    for (const char* title : {"Watch", "Sub", "Deeper", "a", "b", "pic", "List"})
        EXPECT_NE(FindObject(seen, title), nullptr) << title;
    for (const char* title : {"Watch", "Sub", "Deeper", "List"}) {
        // A missing title was already reported by the loop above; the test here just avoids
        // following a null pointer.
        if (const json* c = FindObject(seen, title)) {
            EXPECT_TRUE((*c)["container"].get<bool>()) << title;
        }
    }
    const json* list = FindObject(seen, "List");
    ASSERT_NE(list, nullptr);
    // The playlist file has three lines, but #EXTM3U is its header. Both entries are relative, so
    // two children also means they were resolved against the playlist's folder.
    EXPECT_EQ(seen["listed"][(*list)["id"].get<std::string>()].size(), 2u) << seen["listed"].dump(1);

    // Every resource, fetched: 200, the MIME type of its protocolInfo, exactly its DLNA fields
    // as contentFeatures (no header where it has none), and the size the DIDL-Lite announced.
    size_t fetchedCount = 0, withFeatures = 0;
    for (const json& o : seen["objects"]) {
        for (const json& res : o["raw"]["res"]) {
            const std::string protocolInfo = res["attributes"].value("protocolInfo", "");
            const std::vector<std::string> fields = Split(protocolInfo, ':');
            ASSERT_EQ(fields.size(), 4u) << protocolInfo;
            const json& fetched = res["fetched"];
            ++fetchedCount;
            ASSERT_EQ(fetched.value("status", 0), 200) << res["url"] << " " << fetched.dump();
            EXPECT_EQ(fetched.value("contentType", ""), fields[2]) << res["url"];
            // A missing header becomes a null json, and so does a fourth field of "*" in the
            // comparison below. A mismatch therefore fails both ways: fields announced but not
            // sent, and a header sent where none was announced.
            const json features = fetched.contains("contentFeatures") ? fetched["contentFeatures"] : json();
            EXPECT_EQ(features, fields[3] == "*" ? json() : json(fields[3]))
                << res["url"] << " announced as " << protocolInfo;
            withFeatures += fields[3] == "*" ? 0 : 1;
            // Compared only where a resolution is announced and the peer measured a size; [640,
            // 426] becomes "640x426".
            if (res["attributes"].contains("resolution") && fetched.contains("size")) {
                EXPECT_EQ(res["attributes"]["resolution"].get<std::string>(),
                          std::to_string(fetched["size"][0].get<int>()) + "x" +
                              std::to_string(fetched["size"][1].get<int>()))
                    << res["url"];
            }
        }
    }
    // Shows that the loops above had something to check; the seven entries of the song and the
    // nine of the photo alone make 16.
    EXPECT_GT(fetchedCount, 20u);
    EXPECT_LT(withFeatures, fetchedCount) << "no resource without DLNA fields (the movie has none)";
    // The album art is announced by its profile alone.
    for (const json& o : seen["objects"]) {
        if (!o["raw"].contains("albumArt"))
            continue;
        const json& art = o["raw"]["albumArt"];
        const json& features = art["fetched"]["contentFeatures"];
        // Checked first because get<std::string>() throws on a null value.
        ASSERT_TRUE(features.is_string()) << art.dump();
        EXPECT_EQ(Profile(features.get<std::string>()), art["profile"]) << art.dump();
    }

    // Paging through 12 items.
    const json& paging = seen["paging"];
    ASSERT_EQ(paging.size(), 4u);
    const std::pair<size_t, std::vector<std::string>> expected[] = {
        {12, {"Page 00", "Page 01", "Page 02", "Page 03", "Page 04", "Page 05", "Page 06", "Page 07", "Page 08",
              "Page 09", "Page 10", "Page 11"}},
        {4, {"Page 05", "Page 06", "Page 07", "Page 08"}},
        {2, {"Page 10", "Page 11"}},
        {0, {}},
    };
    // The total stays 12 whatever the page holds, while the returned number follows the slice: the
    // third answer is cut to two at the end of the list, and the fourth is empty without being a
    // fault.
    for (size_t i = 0; i < paging.size(); ++i) {
        EXPECT_EQ(paging[i]["returned"], expected[i].first) << paging[i].dump();
        EXPECT_EQ(paging[i]["total"], 12) << paging[i].dump();
        EXPECT_EQ(paging[i]["titles"].get<std::vector<std::string>>(), expected[i].second) << paging[i].dump();
    }
}

TEST_F(ContentDirectoryInNamespace, SystemUpdateIDRisesWhenAFileIsAddedAndSubscribersHearOfIt)
{
    Register();
    const fs::path marker = m_folder.path() / "subscribed";
    json seen;
    // Atomic because the loop below polls it while the peer thread runs. seen needs no such care:
    // it is read only after the join.
    std::atomic<bool> ended{false};
    std::thread peer([&] {
        seen = Peer("updates", marker.string());
        ended = true;
    });
    // Bounded by the peer's own time limit: it ends (and the loop with it) within a minute.
    while (!ended && !fs::exists(marker))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Read once, so that the decision to add the file and the check after the join cannot
    // disagree.
    const bool subscribed = fs::exists(marker);
    // The file is added only after the initial event was heard, so the rise comes as a later event
    // and is not already part of the first value.
    if (subscribed)
        AddFile(s_media / "watch" / "a.mp3");
    // Joined before the first ASSERT: leaving the test early with a joinable std::thread would
    // terminate the whole process.
    peer.join();
    ASSERT_TRUE(subscribed) << "the control point never heard its initial event: " << seen.dump();
    ASSERT_TRUE(seen["initial"].is_number()) << seen.dump();
    const unsigned initial = seen["initial"].get<unsigned>();
    ASSERT_TRUE(seen.contains("after")) << "no event with a higher SystemUpdateID: " << seen.dump();
    EXPECT_GT(seen["events"].back().get<unsigned>(), initial) << seen.dump();
    // The ID may go on rising after the last event, so a higher value is accepted here, but not a
    // lower one.
    EXPECT_GE(seen["after"].get<unsigned>(), seen["events"].back().get<unsigned>()) << seen.dump();
}

TEST_F(ContentDirectoryInNamespace, RefusedDeviceGets705)
{
    Register();
    // The loopback client is known and refused.
    Sql("UPDATE ORVDevices SET Status = 0 WHERE IP = " + std::to_string(0x7F000001u));
    const json seen = Peer("faults");
    // The refusal is by device, so browsing and searching get the same error; a single refused
    // container gives 719 instead.
    EXPECT_EQ(seen["root"], 705) << seen.dump();
    EXPECT_EQ(seen["search"], 705) << seen.dump();
}

TEST_F(ContentDirectoryInNamespace, Xbox360RequestsAnswerTheConsolesContainers)
{
    ASSERT_TRUE(platform::win::WritePrivateProfileString("Sharehost", "SupportXbox", "1", library::SettingsFile()));
    Register();
    const json seen = Peer("xbox");
    ASSERT_TRUE(seen.contains("browse")) << seen.dump(1);
    // A set drops order and repeats, so it tells which titles occur but not how often; counts are
    // checked separately where they matter.
    const auto titles = [](const json& answer) {
        std::set<std::string> set;
        for (const json& o : answer["objects"])
            set.insert(o["fields"]["dc:title"].get<std::string>());
        return set;
    };

    // Only stored items appear here: pic.jpg, reachable just through the watch folder, is absent.
    EXPECT_EQ(titles(seen["browse"]["16"]), (std::set<std::string>{"photo"}));
    EXPECT_EQ(seen["browse"]["16"]["updateID"], 16);
    EXPECT_EQ(titles(seen["browse"]["15"]), (std::set<std::string>{"clip", "movie"}));
    EXPECT_EQ(seen["browse"]["17"]["returned"], 0);
    EXPECT_EQ(seen["search"]["F"]["returned"], 0);
    // In these answers the parent is the console's container, not the playlist the item was linked
    // to, and an item has a single resource where the ordinary listing gives the photo nine.
    for (const char* id : {"15", "16"}) {
        for (const json& o : seen["browse"][id]["objects"]) {
            EXPECT_EQ(o["attributes"]["parentID"], std::string("bnx-pn:") + id);
            ASSERT_EQ(o["res"].size(), 1u);
            EXPECT_EQ(o["res"][0]["fetched"].value("status", 0), 200) << o.dump();
        }
    }

    const json& songs = seen["search"]["4"];
    EXPECT_EQ(songs["total"], 14) << "the song, the twelve paging items and Storm";
    EXPECT_EQ(titles(seen["search"]["6"]), (std::set<std::string>{"Band", "O'Brien"}));
    // Genres and albums of every file: pictures and videos are given theirs by the library
    // (the picture genre, the folder name as album).
    const std::string folderAlbum = s_media.filename().string();
    // The paging items have neither genre nor album, and no empty title is expected for them in
    // either set.
    EXPECT_EQ(titles(seen["search"]["5"]), (std::set<std::string>{"Folk", "Pictures", "Rock"}));
    EXPECT_EQ(titles(seen["search"]["7"]), (std::set<std::string>{"Coast", "Noise", folderAlbum}));
    EXPECT_EQ(seen["containers"]["bnx-x1:Pictures"]["returned"], 0) << "no songs in the picture genre";
    for (const json& o : seen["search"]["6"]["objects"])
        EXPECT_EQ(o["fields"]["upnp:class"], "object.container.person.musicArtist");

    // The artist with an apostrophe: by the criteria on "1" and by its container.
    EXPECT_EQ(titles(seen["search"]["1"]), (std::set<std::string>{"Ballad"})) << seen["search"]["1"].dump(1);
    // An apostrophe ends a string literal in SQL, so this name finds its song only if it is quoted
    // properly on the way to the database.
    ASSERT_TRUE(seen["containers"].contains("bnx-x2:O'Brien")) << seen["containers"].dump(1);
    const json& obrien = seen["containers"]["bnx-x2:O'Brien"];
    EXPECT_EQ(titles(obrien), (std::set<std::string>{"Ballad"}));
    for (const json& o : obrien["objects"]) {
        // The ID ends with that of the container it was listed in, so the same song has another ID
        // here than in the "Fixtures" playlist.
        EXPECT_TRUE(o["attributes"]["id"].get<std::string>().ends_with(":bnx-x2:O'Brien"));
        EXPECT_EQ(o["res"][0]["attributes"]["protocolInfo"], "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01");
        EXPECT_EQ(o["res"][0]["attributes"]["duration"], "00:01:05.000");
    }
    // The prefixes select by genre (x1) and by album (x0), as x2 does by artist above.
    EXPECT_EQ(titles(seen["containers"]["bnx-x1:Rock"]), (std::set<std::string>{"Storm"}));
    EXPECT_EQ(titles(seen["containers"]["bnx-x0:Coast"]), (std::set<std::string>{"Ballad"}));
}

} // namespace
