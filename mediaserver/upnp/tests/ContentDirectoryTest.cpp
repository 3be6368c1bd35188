// The ContentDirectory service object without a network: the caller gate (device admission,
// the notifier hand-off, folder permissions), Browse of every kind with paging and the size
// limits, Search, the update IDs with their events, and the Xbox 360 forms.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "library/ContainerBrowser.h"
#include "mediaserver/upnp/NotifierHandOff.h"
#include "mediaserver/upnp/tests/CdsFixture.h"
#include "platform/win/Registry.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::upnp;
using cds::test::CdsFixture;
using cds::test::Didl;
using cds::test::ParseDidl;
using platform::com::ComPtr;
using platform::com::CUnknown;
using ULONG = CContentDirectoryService::ULONG;

// Browse and Search call from this address unless a test names another. As a number it is
// 0xC0A80114, or 3232235796, which is how the device rows in ORVDevices are looked up.
constexpr const char* kClient = "192.168.1.20";

// Plays the endpoint object that the UPnP host hands to an action, so a test can choose the
// caller's address without a socket. It has two interface bases, hence the explicit casts where an
// interface pointer is given out.
class FakeEndpoint final : public CUnknown, public IUPnPRemoteEndpointInfo {
public:
    explicit FakeEndpoint(std::string address) : CUnknown("FakeEndpoint", nullptr), m_address(std::move(address)) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(const platform::com::IID& riid, void** ppv) override
    {
        // The cast picks the base whose function table belongs to this IID; a plain `this` could
        // give a caller the wrong one. Other IIDs go on to CUnknown.
        if (riid == IUPnPRemoteEndpointInfo::kIID)
            return platform::com::GetInterface(static_cast<IUPnPRemoteEndpointInfo*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT GetStringValue(std::string_view name, std::string* value) override
    {
        // Any other name is refused and leaves *value as it was, so a service that asked for a
        // different property would get no address from here.
        if (name != "RemoteAddress")
            return platform::com::E_INVALIDARG;
        *value = m_address;
        return S_OK;
    }

private:
    std::string m_address;
};

// Keeps the variable names of each event in the order they came. Events can arrive on the test's
// own thread, from a Send call, or on the service's watch thread, so m_events is touched only
// under m_lock.
class RecordingSink final : public CUnknown, public IUPnPEventSink {
public:
    RecordingSink() : CUnknown("RecordingSink", nullptr) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(const platform::com::IID& riid, void** ppv) override
    {
        if (riid == IUPnPEventSink::kIID)
            return platform::com::GetInterface(static_cast<IUPnPEventSink*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    // The service's content watch calls this on its own thread.
    HRESULT OnStateChanged(const std::vector<std::string>& variables) override
    {
        std::lock_guard lock(m_lock);
        m_events.push_back(variables);
        // Wakes WaitForEvents, which checks its count again under the same lock.
        m_arrived.notify_all();
        return S_OK;
    }
    // Gives back a copy made under the lock, so the caller can walk through it while more events
    // arrive.
    std::vector<std::vector<std::string>> Events()
    {
        std::lock_guard lock(m_lock);
        return m_events;
    }
    // Waits (up to `seconds`) until `count` events have come; the events then.
    std::vector<std::vector<std::string>> WaitForEvents(size_t count, int seconds)
    {
        std::unique_lock lock(m_lock);
        // The condition is tested before sleeping and after each wake, so events that came before
        // the call count too. Running out of time is not reported: the caller gets what has
        // arrived, perhaps nothing, and has to check the size.
        m_arrived.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_events.size() >= count; });
        return m_events;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::vector<std::vector<std::string>> m_events;
};

// What one Browse or Search call gave back, with the result text also parsed into objects. A test
// can compare the raw text, the counts and the objects of the same answer.
struct Answer {
    // Starts at a value that is not success, so an answer that no call has filled cannot pass a
    // check for 0.
    LONG error = -1;
    std::string result;
    ULONG returned = 0, total = 0, updateID = 0;
    Didl didl;

    std::vector<std::string> Titles() const
    {
        std::vector<std::string> titles;
        for (const auto& o : didl.objects)
            titles.push_back(o.Field("dc:title"));
        return titles;
    }
    // For answers whose order a test does not want to fix. Equal titles fall together here, so an
    // entry listed twice shows only in Titles() or in the counts.
    std::set<std::string> TitleSet() const
    {
        const std::vector<std::string> titles = Titles();
        return {titles.begin(), titles.end()};
    }
};

// Adds a media folder and short forms of the service calls to CdsFixture. The tests put rows and
// files in place through the helpers and then ask m_service as a client would.
class ContentDirectory : public CdsFixture {
protected:
    void SetUp() override
    {
        // GoogleTest does not chain overridden SetUp methods, so the base has to be called here,
        // before the service or the library is used.
        CdsFixture::SetUp();
        m_media = m_root.path() / "media";
        fs::create_directories(m_media);
    }

    // Makes one Browse call with filter "*" and no sort criteria. A new endpoint object is made
    // per call, so two calls count as the same device by their address and not by the object. A
    // count of 0 asks for all entries from start on.
    Answer Browse(const std::string& id, const std::string& flag = "BrowseDirectChildren", ULONG start = 0,
                  ULONG count = 0, const std::string& address = kClient)
    {
        Answer a;
        ComPtr<FakeEndpoint> caller = new FakeEndpoint(address);
        // A value that none of the tests expects. When a test then sees 0 or 0xFFFFFFFF, the
        // service must have written it, also on a failed call.
        a.updateID = 12345;
        a.error = m_service->Browse(caller, id, flag, "*", start, count, "", &a.result, &a.returned, &a.total,
                                    &a.updateID);
        // A refused call leaves the text empty, and that is not a document to parse; didl then
        // stays as it was constructed, without objects.
        if (!a.result.empty())
            a.didl = ParseDidl(a.result);
        return a;
    }
    // Same call pattern as Browse, but updateID starts at 0 here, so a 0xFFFFFFFF in the answer
    // was written by the service.
    Answer Search(const std::string& id, const std::string& criteria, ULONG start = 0, ULONG count = 0,
                  const std::string& address = kClient)
    {
        Answer a;
        ComPtr<FakeEndpoint> caller = new FakeEndpoint(address);
        a.error = m_service->Search(caller, id, criteria, "*", start, count, "", &a.result, &a.returned, &a.total,
                                    &a.updateID);
        if (!a.result.empty())
            a.didl = ParseDidl(a.result);
        return a;
    }

    // A stored item with a file in the media folder.
    int32_t AddFile(int32_t kind, const std::string& title, const std::string& file, const std::string& artist = {},
                    const std::string& album = {}, const std::string& genre = {})
    {
        CMediaItem item;
        item.m_lKind = kind;
        item.m_strTitle = title;
        item.m_strPath = (m_media / file).string();
        // extension() keeps the dot, so "song.mp3" gives ".mp3" and substr(1) gives "mp3". The
        // file name must have an extension: on empty text substr(1) throws std::out_of_range.
        item.m_strExtension = fs::path(file).extension().string().substr(1);
        item.m_strArtist = artist;
        item.m_strAlbum = album;
        item.m_strGenre = genre;
        // One byte is enough for a file that is listed but not played. A file that already exists
        // keeps its content, so a test may prepare its own first.
        if (!fs::exists(item.m_strPath))
            zorvan::test::WriteFile(item.m_strPath, "x");
        return Store(item);
    }
    // Stores a tree node and returns its number, from which the tests build the ID
    // "bnx-pn:<number>". Parent 0 is the root.
    int32_t AddNode(const std::string& title, int32_t parent = 0)
    {
        return StoreContainer(CPlaylistContainer("bnx-pn:", nullptr, title, "", "", parent));
    }
    // The switch is a value in the library's settings file. The assertion sits in a helper, so a
    // failure here ends the helper and is recorded, but the calling test goes on.
    void SetXbox(bool on)
    {
        ASSERT_TRUE(platform::win::WritePrivateProfileString("Sharehost", "SupportXbox", on ? "1" : "0",
                                                             library::SettingsFile()));
    }

    // Watch folders are made below this folder, which leaves room beside them for files that must
    // not be served.
    fs::path m_media;
};

// ---- The caller gate ----

TEST(CallerAddress, DottedTextBecomesTheLibrarysClientNumber)
{
    struct Case {
        const char* text;
        uint32_t number;
    };
    const Case cases[] = {
        {"192.168.1.20", 0xC0A80114u}, {"127.0.0.1", 0x7F000001u}, {"10.0.0.9", 167772169u},
        {"", 0u},                      {"::ffff:1.2.3.4", 0x01020304u}, {"0.0.0.0", 0u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AddressToNumber(c.text), c.number) << c.text;
}

// The class decides how the notifier is reached, so a changed mapping also changes which hand-off
// a system gets.
TEST(NotifierHandOff, VersionClassesOfTheSystemRecord)
{
    using mediaserver::OsVersionRecord;
    struct Case {
        int platform;
        uint32_t major, minor, build;
        int versionClass;
    };
    // Within 4.0 of the Windows 95 family the build decides: 950 gives 2, 1111 gives 3. NT 6.1
    // shares class 9 with 5.2. A version outside the table, such as 5.0 in the 95 family, or a
    // platform that is neither family, such as 7, gives 999.
    const Case cases[] = {
        {OsVersionRecord::Windows95Family, 4, 0, 950, 2},  {OsVersionRecord::Windows95Family, 4, 0, 1111, 3},
        {OsVersionRecord::Windows95Family, 4, 10, 0, 4},   {OsVersionRecord::Windows95Family, 4, 90, 0, 7},
        {OsVersionRecord::Windows95Family, 5, 0, 0, 999},  {OsVersionRecord::NtFamily, 3, 51, 0, 1},
        {OsVersionRecord::NtFamily, 4, 0, 0, 5},           {OsVersionRecord::NtFamily, 5, 0, 0, 6},
        {OsVersionRecord::NtFamily, 5, 1, 2600, 8},        {OsVersionRecord::NtFamily, 5, 2, 0, 9},
        {OsVersionRecord::NtFamily, 6, 1, 7601, 9},        {7, 5, 1, 0, 999},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mediaserver::WindowsVersionClass(OsVersionRecord{c.platform, c.major, c.minor, c.build}),
                  c.versionClass)
            << c.platform << " " << c.major << "." << c.minor;
    // No record at all ends in the same class as an unknown system.
    EXPECT_EQ(mediaserver::WindowsVersionClass(std::nullopt), 999);
    // The first argument is the device's status, 1 for admitted and 0 for refused. The same text
    // is what the next test finds in the hand-off file.
    EXPECT_EQ(mediaserver::NotifierParameters(1, "1.2.3.4"), "/Allow /IP:1.2.3.4");
    EXPECT_EQ(mediaserver::NotifierParameters(0, "1.2.3.4"), "/Deny /IP:1.2.3.4");
}

// Follows one device through admission and a second one through refusal. The order matters: the
// hand-off file is removed between the steps, so its presence later belongs to the later request.
TEST_F(ContentDirectory, NewDevicesAreStoredAnnouncedAndRefusedByTheSettings)
{
    const fs::path handOff = mediaserver::NotifierHandOffFile();
    // Connection decides about a device that has no row yet: 1 admits it, 0 refuses it.
    Sql("UPDATE ORVSettings SET Connection = 1, Quillnote = 1");
    Answer a = Browse("0");
    EXPECT_EQ(a.error, 0);
    // A missing file or key would read as the empty default, so a match shows that the file was
    // written during the Browse above.
    EXPECT_EQ(platform::win::GetPrivateProfileString("Zorvan", "IP", "", handOff), "/Allow /IP:192.168.1.20");

    // A known device is not announced again.
    fs::remove(handOff);
    // The first request stored the device, so this one finds its row and has nothing to announce.
    EXPECT_EQ(Browse("0").error, 0);
    EXPECT_FALSE(fs::exists(handOff));

    // A new device while new devices are refused: announced as refused, and refused from its
    // first request on, for Search as well; nothing of the library is listed.
    Sql("UPDATE ORVSettings SET Connection = 0");
    // An address that has not asked before, so the changed setting applies to it.
    a = Browse("0", "BrowseDirectChildren", 0, 0, "10.0.0.9");
    EXPECT_EQ(a.error, UPNP_ERROR_CM_ACCESS_DENIED);
    EXPECT_TRUE(a.result.empty());
    EXPECT_EQ(platform::win::GetPrivateProfileString("Zorvan", "IP", "", handOff), "/Deny /IP:10.0.0.9");
    // While Xbox support is off, Search answers 0 with nothing in it. An error here therefore
    // shows that the device check runs before that shortcut.
    EXPECT_EQ(Search("4", "", 0, 0, "10.0.0.9").error, UPNP_ERROR_CM_ACCESS_DENIED);

    // A stored device whose status is changed to refused.
    Sql("UPDATE ORVDevices SET Status = 0 WHERE IP = " + std::to_string(AddressToNumber(kClient)));
    // The status in the row is read again for a device that was admitted earlier in the same
    // session; admission is not final.
    EXPECT_EQ(Browse("0").error, UPNP_ERROR_CM_ACCESS_DENIED);
}

// The gate's answers (device, folder permission, the watch folder of a subfolder) follow
// changes written by another connection to the database, as another program makes them.
TEST_F(ContentDirectory, GateAnswersFollowChangesByAnotherConnection)
{
    const fs::path watch = m_media / "watch";
    fs::create_directories(watch / "Sub");
    zorvan::test::WriteFile(watch / "Sub" / "a.mp3", "x");
    const int32_t folder = StoreContainer(CWatchFolderContainer("bnx-wf:", nullptr, "Watch", watch.string(), "", 0, 5, 2, ""));
    // The folder on disk has no row of its own. Its ID carries the number of the stored watch
    // folder and the path, so permissions and existence are settled through the watch folder's
    // row.
    const std::string subId = CObjectID(folder, LibraryKind::SubFolder, "-1", (watch / "Sub").string()).m_strID;
    CMediaLibrary other;
    // A second library object on the same database file. Changes made through it bypass m_service,
    // which has to notice them without being told.
    ASSERT_TRUE(other.Open(m_path));
    // The assertion returns from the lambda only; the failure is still recorded against the test
    // and names the statement.
    const auto otherSql = [&](const std::string& sql) { ASSERT_EQ(other.ExecuteSQL(sql.c_str()), S_OK) << sql; };

    // Each answer asked twice, so that the second may come from what was kept.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(Browse(subId).returned, 1u);
    // The row is for the watch folder, with address 0 for every client and a last value of 0 for
    // refused. The Browse is of the subfolder, so the refusal shows that the watch folder's
    // permission reaches down to it.
    otherSql("INSERT INTO ORVPermissions VALUES (" + std::to_string(folder) + ", 0, 0, 0)");
    EXPECT_EQ(Browse(subId).error, UPNP_ERROR_CD_DESTINATION_RESOURCE_ACCESS_DENIED);
    // With no permission row left the folder is open again. The two requests after it would fail
    // if the refusal itself had been kept.
    otherSql("DELETE FROM ORVPermissions");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(Browse(subId).returned, 1u);
    otherSql("UPDATE ORVDevices SET Status = 0 WHERE IP = " + std::to_string(AddressToNumber(kClient)));
    // The device is refused with its own code, different from the one for a folder, so the test
    // can tell which check answered.
    EXPECT_EQ(Browse(subId).error, UPNP_ERROR_CM_ACCESS_DENIED);
    // Without a WHERE this admits the stored devices again, whatever their address.
    otherSql("UPDATE ORVDevices SET Status = 1");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(Browse(subId, "BrowseMetadata").error, 0);
    otherSql("DELETE FROM ORVPlaylist WHERE ID = " + std::to_string(folder));
    // The folder and its file are still on disk. With the row gone, the number in the ID leads
    // nowhere and both flags must say so, although the answers just before were good.
    EXPECT_EQ(Browse(subId).error, UPNP_ERROR_CD_NO_SUCH_OBJECT);
    EXPECT_EQ(Browse(subId, "BrowseMetadata").error, UPNP_ERROR_CD_NO_SUCH_OBJECT);
    other.Close();
}

// Covers the other way of reaching the notifier: on a class 8 system the service starts the
// program instead of writing the hand-off file. The test changes the process environment, which a
// started program inherits.
TEST_F(ContentDirectory, OlderSystemsStartTheNotifierProgram)
{
    if (!fs::exists(mediaserver::NotifierProgram()))
        GTEST_SKIP() << mediaserver::NotifierProgram() << " is not built";
    // Without a session bus the notifier writes its log instead of a desktop notification.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied before the change, because the pointer from getenv may not hold after unsetenv or
    // setenv.
    const std::string savedBus = bus ? bus : "";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Version "5.1" in the registry is what makes GetWindowsVersionClass return 8 below, the same
    // class as NT 5.1 in the table test.
    ASSERT_EQ(platform::win::Registry::SetValue(platform::win::Hive::LocalMachine,
                                                "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion",
                                                platform::win::RegValue::String("5.1")),
              platform::win::ERROR_SUCCESS);
    EXPECT_EQ(mediaserver::GetWindowsVersionClass(), 8);
    Sql("UPDATE ORVSettings SET Connection = 1, Quillnote = 1");
    const std::string runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    setenv("XDG_RUNTIME_DIR", m_root.path().c_str(), 1);  // a runtime folder without a bus
    // The environment has to be changed before this call, since a child gets its copy when it is
    // started, and can be put back right after it.
    EXPECT_EQ(Browse("0").error, 0);
    if (runtime.empty())
        unsetenv("XDG_RUNTIME_DIR");
    else
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    if (!savedBus.empty())
        setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1);

    // The program writes its log after making it: wait for the line, not for the file.
    const fs::path log = mediaserver::NotifierFolder() / "Quillnote.log";
    const std::string line = "192.168.1.20 may now use your media library";
    std::string text;
    // Up to 100 rounds of 50 ms, about 5 seconds. If the line does not come, the loop just ends
    // and the check after it fails, showing the text that was read.
    for (int i = 0; i < 100; ++i) {
        // The file is read only once it exists, and the text stays in `text` for the check below
        // the loop.
        if (fs::exists(log) && (text = zorvan::test::ReadFile(log)).find(line) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(mediaserver::NotifierHandOffFile())) << "one hand-off, not both";
}

// A permission row holds the container's number, the client's number, a third value that is 0
// here, and whether access is allowed.
TEST_F(ContentDirectory, FolderPermissionsRefuseABrowseWith719)
{
    const int32_t node = AddNode("Private");
    const int32_t song = AddFile(LibraryKind::Audio, "Song", "song.mp3");
    Link(node, song);
    // Everyone is refused but the one allowed address.
    Sql("INSERT INTO ORVPermissions VALUES (" + std::to_string(node) + ", 0, 0, 0)");
    Sql("INSERT INTO ORVPermissions VALUES (" + std::to_string(node) + ", " +
        std::to_string(AddressToNumber("192.168.1.30")) + ", 0, 1)");
    // The ID names the object first and then the container it was reached through, here the root.
    const std::string id = "bnx-pn:" + std::to_string(node) + ":bnx-pn:0";

    Answer refused = Browse(id);
    EXPECT_EQ(refused.error, UPNP_ERROR_CD_DESTINATION_RESOURCE_ACCESS_DENIED);
    EXPECT_TRUE(refused.result.empty());
    // Metadata is refused as well; otherwise the title of a closed folder could still be read.
    EXPECT_EQ(Browse(id, "BrowseMetadata").error, UPNP_ERROR_CD_DESTINATION_RESOURCE_ACCESS_DENIED);
    // The refused client does not see the container among the root's children either.
    for (const std::string& title : Browse("0").Titles())
        EXPECT_NE(title, "Private");

    // Same ID and same rows, other address. This shows that the refusals above came from the
    // permission and not from a wrong ID.
    Answer allowed = Browse(id, "BrowseDirectChildren", 0, 0, "192.168.1.30");
    EXPECT_EQ(allowed.error, 0);
    EXPECT_EQ(allowed.Titles(), std::vector<std::string>{"Song"});
}

// ---- Browse ----

TEST_F(ContentDirectory, RootListsItsChildrenAndAnswersItsMetadata)
{
    Answer children = Browse("0");
    ASSERT_EQ(children.error, 0);
    ASSERT_TRUE(children.didl.ok) << children.didl.error << "\n" << children.result;
    // A newly set up library has eleven containers under the root. The same number is expected as
    // childCount below and as TotalMatches in ActionsThroughTheHostInterface, so a change to the
    // default tree touches all three.
    EXPECT_EQ(children.returned, 11u);
    EXPECT_EQ(children.total, 11u);
    // The UpdateID of a browsed object is its own number, which is 0 for the root; the paging and
    // item tests expect the same of a node and a song.
    EXPECT_EQ(children.updateID, 0u);
    ASSERT_EQ(children.didl.objects.size(), 11u);
    for (const auto& o : children.didl.objects) {
        EXPECT_TRUE(o.container);
        EXPECT_EQ(o.Attribute("parentID"), "0");
        // The last part of a child's ID names the container it was listed in, so the same object
        // has another ID in another container.
        EXPECT_TRUE(o.Attribute("id").ends_with(":bnx-pn:0")) << o.Attribute("id");
    }

    Answer metadata = Browse("0", "BrowseMetadata");
    ASSERT_EQ(metadata.error, 0);
    EXPECT_EQ(metadata.returned, 1u);
    EXPECT_EQ(metadata.total, 1u);
    ASSERT_EQ(metadata.didl.objects.size(), 1u);
    EXPECT_EQ(metadata.didl.objects[0].Attribute("id"), "0");
    // ContentDirectory gives the root the parent "-1", as it has no container above it.
    EXPECT_EQ(metadata.didl.objects[0].Attribute("parentID"), "-1");
    EXPECT_EQ(metadata.didl.objects[0].Attribute("childCount"), "11");
}

TEST_F(ContentDirectory, BadArgumentsGive402AndLeaveTheOutValuesEmpty)
{
    Answer a = Browse("0", "BrowseEverything");
    EXPECT_EQ(a.error, UPNP_ERROR_INVALID_ARGS);
    // The value is no longer the 12345 that Browse put in: a failed call still sets the update ID.
    EXPECT_EQ(a.updateID, 0xFFFFFFFFu);
    EXPECT_TRUE(a.result.empty());
    // An empty ID counts as a missing argument and gives 402, unlike an ID with text that names
    // nothing, which gives 701.
    EXPECT_EQ(Browse("", "BrowseMetadata").error, UPNP_ERROR_INVALID_ARGS);

    ULONG returned = 0, total = 0, updateID = 0;
    // A null out pointer must be answered with an error and not written through. This call lacks
    // the result, the next one the total.
    EXPECT_EQ(m_service->Browse(nullptr, "0", "BrowseMetadata", "*", 0, 0, "", nullptr, &returned, &total, &updateID),
              UPNP_ERROR_INVALID_ARGS);
    std::string result;
    EXPECT_EQ(m_service->Search(nullptr, "4", "", "*", 0, 0, "", &result, &returned, nullptr, &updateID),
              UPNP_ERROR_INVALID_ARGS);
    EXPECT_EQ(m_service->GetSearchCapabilities(nullptr), UPNP_ERROR_INVALID_ARGS);
}

TEST_F(ContentDirectory, PagesCountTitledChildrenFromStartingIndex)
{
    const int32_t node = AddNode("Many");
    std::vector<std::string> titles;
    for (int i = 0; i < 30; ++i) {
        char title[16];
        // Two digits keep the order by title equal to the order of the numbers passed to Link:
        // "Song 09" comes before "Song 10".
        std::snprintf(title, sizeof(title), "Song %02d", i);
        titles.push_back(title);
        Link(node, AddFile(LibraryKind::Audio, title, std::string(title) + ".mp3"), i);
    }
    // An untitled item takes no position and is not a match.
    const int32_t untitled = AddFile(LibraryKind::Audio, "Untitled", "untitled.mp3");
    Sql("UPDATE ORVFile SET Title = '' WHERE ID = " + std::to_string(untitled));
    // The link is real, so a service that counted links instead of titled items would report 31.
    Link(node, untitled, 99);
    const std::string id = "bnx-pn:" + std::to_string(node) + ":bnx-pn:0";

    struct Case {
        ULONG start, count;
        size_t first, returned;
    };
    // Count 0 means all thirty. 25+10 has five entries left and returns those. A start at or past
    // the end is not an error: it returns none, while the total stays 30.
    const Case cases[] = {{0, 0, 0, 30}, {5, 10, 5, 10}, {25, 10, 25, 5}, {0, 1, 0, 1}, {30, 10, 30, 0}, {100, 0, 30, 0}};
    for (const Case& c : cases) {
        const Answer a = Browse(id, "BrowseDirectChildren", c.start, c.count);
        ASSERT_EQ(a.error, 0);
        EXPECT_EQ(a.returned, c.returned) << c.start << "+" << c.count;
        EXPECT_EQ(a.total, 30u) << c.start << "+" << c.count;
        EXPECT_EQ(a.updateID, static_cast<ULONG>(node));
        // For start 100 the table gives first as 30, so both iterators are the end of the list;
        // begin() + 100 would lie outside the vector.
        const std::vector<std::string> expected(titles.begin() + static_cast<long>(c.first),
                                                titles.begin() + static_cast<long>(c.first + c.returned));
        EXPECT_EQ(a.Titles(), expected) << c.start << "+" << c.count;
    }
    const Answer page = Browse(id, "BrowseDirectChildren", 5, 1);
    ASSERT_EQ(page.didl.objects.size(), 1u);
    // The parent is given as the node's short ID, without the part that says where the node itself
    // was reached from.
    EXPECT_EQ(page.didl.objects[0].Attribute("parentID"), "bnx-pn:" + std::to_string(node));
}

TEST_F(ContentDirectory, MetadataOfAnItemReachedThroughAContainer)
{
    const int32_t node = AddNode("Node");
    const int32_t song = AddFile(LibraryKind::Audio, "Song", "song.mp3");
    Link(node, song);
    // A song number followed by the container it was found in. The answer must repeat the ID
    // unchanged, since a client compares it with the one it has.
    const std::string id = "bnx-fa:" + std::to_string(song) + ":bnx-pn:" + std::to_string(node);
    const Answer a = Browse(id, "BrowseMetadata");
    ASSERT_EQ(a.error, 0);
    ASSERT_EQ(a.didl.objects.size(), 1u) << a.result;
    EXPECT_EQ(a.didl.objects[0].Attribute("id"), id);
    EXPECT_EQ(a.didl.objects[0].Attribute("parentID"), "bnx-pn:" + std::to_string(node));
    EXPECT_EQ(a.returned, 1u);
    EXPECT_EQ(a.total, 1u);
    // The song's number and not that of the container in the second half of the ID.
    EXPECT_EQ(a.updateID, static_cast<ULONG>(song));

    // An ID that names nothing is no such object, not an empty document.
    const Answer none = Browse("bnx-fa:99999:bnx-pn:0", "BrowseMetadata");
    EXPECT_EQ(none.error, UPNP_ERROR_CD_NO_SUCH_OBJECT);
    EXPECT_TRUE(none.result.empty());
    EXPECT_EQ(none.returned, 0u);
    EXPECT_EQ(none.total, 0u);
}

// IDs come from clients and can hold anything. The rule checked here is that a bad one is refused
// and does not fall back to number 0, which would answer with the root.
TEST_F(ContentDirectory, IdsThatDoNotParseOverflowOrNameNothingGive701)
{
    const fs::path watch = m_media / "watch";
    fs::create_directories(watch / "Gone");
    zorvan::test::WriteFile(watch / "kept.mp3", "x");
    zorvan::test::WriteFile(watch / "deleted.mp3", "x");
    const int32_t folder = StoreContainer(CWatchFolderContainer("bnx-wf:", nullptr, "Watch", watch.string(), "", 0, 5, 2, ""));
    const std::string number = std::to_string(folder);
    // A path ID: -1 in place of a stored number, then the full path. The file has no row in the
    // library; being inside a watch folder is what makes it reachable.
    const std::string deletedFile = "bnx-ff:-1:" + (watch / "deleted.mp3").string();
    const std::string goneFolder = "bnx-wc:" + number + ":" + (watch / "Gone").string();
    // Both IDs are tried before their targets are removed. Without this, the 701 in the table
    // could just as well come from an ID that was built wrongly.
    ASSERT_EQ(Browse(deletedFile, "BrowseMetadata").error, 0) << "the file's ID names it while it exists";
    ASSERT_EQ(Browse(goneFolder).error, 0) << "an existing empty folder lists nothing";
    EXPECT_EQ(Browse(goneFolder).returned, 0u);
    fs::remove(watch / "deleted.mp3");
    fs::remove(watch / "Gone");
    const int32_t emptyNode = AddNode("Empty");

    // 2147483648 is one more than the largest signed 32-bit number, 2147483647, so it must be
    // caught while the text is converted. The entries with 99999 are well formed and fail later,
    // when no row is found.
    const struct {
        std::string id;
        const char* why;
    } cases[] = {
        {"bnx-pn:2147483648", "past 32 bits (would have listed the root)"},
        {"bnx-pn:99999999999999999999", "far past 32 bits"},
        {"2147483648", "a bare number past 32 bits"},
        {"garbage", "no prefix and no number (would have read as 0, the root)"},
        {"12abc", "a number with trailing text"},
        {"bnx-pn:12abc", "a prefix whose number has trailing text"},
        {"bnx-pn:", "a prefix without a number"},
        {"bnx-zz:5", "an unknown prefix"},
        {"bnx-pn: 5", "a blank before the number"},
        {"bnx-pn:+5", "a signed number"},
        {"bnx-pn:99999", "a tree node that is not stored"},
        {"bnx-fa:99999:bnx-pn:0", "a song that is not stored"},
        {deletedFile, "the path ID of a deleted file"},
        {goneFolder, "the ID of a removed folder"},
        {"bnx-wc:" + number + ":/etc", "a folder outside the watch folder"},
        {"bnx-03:bnx-fa:99999", "a variant of nothing"},
    };
    for (const auto& c : cases) {
        // Both flags go through the table, sixteen IDs twice, because listing children and reading
        // metadata must agree on what exists.
        for (const char* flag : {"BrowseMetadata", "BrowseDirectChildren"}) {
            const Answer a = Browse(c.id, flag);
            EXPECT_EQ(a.error, UPNP_ERROR_CD_NO_SUCH_OBJECT) << c.id << " (" << c.why << ") " << flag << "\n" << a.result;
            EXPECT_TRUE(a.result.empty()) << c.id;
            EXPECT_EQ(a.updateID, 0xFFFFFFFFu) << c.id;
        }
    }
    EXPECT_EQ(UPnPErrorDescription(UPNP_ERROR_CD_NO_SUCH_OBJECT), "No such object");

    // What exists still answers, an empty container with an empty list; a bad flag stays 402
    // whatever the ID.
    const Answer empty = Browse("bnx-pn:" + std::to_string(emptyNode));
    // Empty is not the same as missing: an existing node without children gives success and a
    // document that parses, with a total of 0.
    EXPECT_EQ(empty.error, 0);
    EXPECT_TRUE(empty.didl.ok) << empty.result;
    EXPECT_EQ(empty.total, 0u);
    // A song's ID is accepted without the container part as well.
    const Answer song = Browse("bnx-fa:" + std::to_string(AddFile(LibraryKind::Audio, "Song", "song.mp3")), "BrowseMetadata");
    EXPECT_EQ(song.error, 0);
    EXPECT_EQ(song.total, 1u) << song.result;
    // The neighbour of the deleted file still answers, so the path form works and the 701 above
    // came from the deletion.
    EXPECT_EQ(Browse("bnx-ff:-1:" + (watch / "kept.mp3").string(), "BrowseMetadata").returned, 1u);
    // The flag is judged before the ID: both are wrong here, and the answer is 402, not 701.
    EXPECT_EQ(Browse("garbage", "BrowseEverything").error, UPNP_ERROR_INVALID_ARGS);
    EXPECT_EQ(Browse("bnx-pn:2147483648", "BrowseEverything").error, UPNP_ERROR_INVALID_ARGS);
}

TEST_F(ContentDirectory, ResultsStopNearTheLimitCountedInUtf16Units)
{
    // "é" is two bytes but one UTF-16 unit: counted in bytes, these answers would be twice
    // as long.
    std::string e;
    for (int i = 0; i < 1000; ++i)
        e += "\xc3\xa9";
    const int32_t node = AddNode("Long titles");
    // Entry i has the title 1000 + i followed by a thousand "é", so a title tells its position.
    // Three hundred of them are over 300,000 UTF-16 units in titles alone, more than one answer
    // may hold.
    for (int i = 0; i < 300; ++i)
        Link(node, AddFile(LibraryKind::Audio, std::to_string(1000 + i) + e, "long" + std::to_string(i) + ".mp3"), i);
    const std::string id = "bnx-pn:" + std::to_string(node) + ":bnx-pn:0";

    const Answer a = Browse(id);
    ASSERT_EQ(a.error, 0);
    EXPECT_EQ(a.total, 300u);
    // The bounds only make sure that the answer was cut somewhere in the middle; the exact place
    // is checked by length below.
    ASSERT_GT(a.returned, 20u);
    ASSERT_LT(a.returned, 300u);
    // NumberReturned must count what is really in the document, because the client uses it to
    // compute the start of its next page.
    EXPECT_EQ(a.didl.objects.size(), a.returned);
    const size_t length = didl::Utf16Length(a.result);
    // The cut comes after the stop length has been reached and before the hard limit, so the last
    // entry is whole.
    EXPECT_GE(length, didl::kStopLength);
    EXPECT_LE(length, didl::kMaxResultLength);
    // Without its last entry the answer was still short of the stop.
    const size_t lastItem = a.result.rfind("<item");
    ASSERT_NE(lastItem, std::string::npos);
    // Shows where the check is made: entries are added while the text is below the stop length,
    // and the one that reaches it is the last.
    EXPECT_LT(didl::Utf16Length(a.result.substr(0, lastItem)), didl::kStopLength);

    // The next page goes on where this one stopped.
    const Answer next = Browse(id, "BrowseDirectChildren", a.returned, 1);
    ASSERT_EQ(next.Titles().size(), 1u);
    // With k entries returned, the entry at start k must be the one titled 1000 + k, so nothing is
    // lost or repeated between two pages.
    EXPECT_EQ(next.Titles()[0], std::to_string(1000 + a.returned) + e);
}

// The stop length works between entries and cannot help when a single entry is too long. That case
// has to fail as a whole, since a cut document would not parse.
TEST_F(ContentDirectory, AnAnswerBeyondTheLimitFailsWith501)
{
    std::string huge;
    for (int i = 0; i < 105000; ++i)
        huge += "\xc3\xa9";  // 105,000 units, 210,000 bytes: fits
    const int32_t node = AddNode("Huge");
    Link(node, AddFile(LibraryKind::Audio, huge, "fits.mp3"));
    const std::string id = "bnx-pn:" + std::to_string(node) + ":bnx-pn:0";
    const Answer fits = Browse(id);
    EXPECT_EQ(fits.error, 0);
    EXPECT_EQ(fits.returned, 1u);

    Link(node, AddFile(LibraryKind::Audio, huge + huge, "toolong.mp3"), 1);
    // Start 1 skips the entry that fits. The one left has a title of 210,000 units.
    const Answer tooLong = Browse(id, "BrowseDirectChildren", 1, 0);
    EXPECT_EQ(tooLong.error, UPNP_ERROR_ACTION_FAILED);
    EXPECT_TRUE(tooLong.result.empty());
}

// Folders on disk are addressed by paths in the IDs, which a client can write itself. The test
// first walks down with IDs from the service's own answers and then tries paths that lead out.
TEST_F(ContentDirectory, WatchFoldersAndFoldersOnDiskAreServedOnlyInsideTheWatchFolder)
{
    const fs::path watch = m_media / "watch";
    fs::create_directories(watch / "Sub" / "Deeper");
    zorvan::test::WriteFile(watch / "a.mp3", "x");
    zorvan::test::WriteFile(watch / "Sub" / "b.mp3", "x");
    zorvan::test::WriteFile(watch / "Sub" / "c.mp3", "x");
    zorvan::test::WriteFile(m_media / "outside.mp3", "x");
    const int32_t folder = StoreContainer(CWatchFolderContainer("bnx-wf:", nullptr, "Watch", watch.string(), "", 0, 5, 2, ""));
    const std::string folderId = CObjectID(folder, LibraryKind::WatchFolder, "-1", watch.string()).m_strID;

    const Answer top = Browse(folderId);
    ASSERT_EQ(top.error, 0);
    ASSERT_TRUE(top.didl.ok) << top.didl.error;
    std::set<std::string> titles = top.TitleSet();
    // Files are titled by their name without the extension. outside.mp3 lies beside the watch
    // folder and must not appear.
    EXPECT_EQ(titles, (std::set<std::string>{"a", "Sub"})) << top.result;
    std::string subId;
    for (const auto& o : top.didl.objects)
        if (o.container) {
            // The ID is taken from the answer, as a client would do it, so the next Browse also
            // checks that listed IDs can be used.
            subId = o.Attribute("id");
            EXPECT_EQ(o.Attribute("childCount"), "3") << "Deeper, b and c";
        }
    // Stops here if no folder was listed; an empty ID would give 402 below and hide the real
    // cause.
    ASSERT_FALSE(subId.empty());

    const Answer sub = Browse(subId);
    ASSERT_EQ(sub.error, 0);
    titles = sub.TitleSet();
    EXPECT_EQ(titles, (std::set<std::string>{"Deeper", "b", "c"}));
    const Answer subMeta = Browse(subId, "BrowseMetadata");
    ASSERT_EQ(subMeta.didl.objects.size(), 1u);
    EXPECT_EQ(subMeta.didl.objects[0].Field("dc:title"), "Sub");

    // Paths a client made up: outside the watch folder, or out of it through "..".
    const std::string number = std::to_string(folder);
    // The second and third path both mean the media folder, yet as text they begin with the watch
    // folder's path. Comparing the beginning of the text would let them through, so the ".." parts
    // have to be resolved first.
    for (const std::string& id : {"bnx-wc:" + number + ":/etc", "bnx-wc:" + number + ":" + (watch / "..").string(),
                                  "bnx-wc:" + number + ":" + (watch / "Sub" / ".." / "..").string()}) {
        for (const char* flag : {"BrowseMetadata", "BrowseDirectChildren"}) {
            const Answer a = Browse(id, flag);
            EXPECT_EQ(a.error, UPNP_ERROR_CD_NO_SUCH_OBJECT);
            EXPECT_TRUE(a.didl.objects.empty()) << id << " " << flag << "\n" << a.result;
        }
    }
    // outside.mp3 exists, so it is refused for where it lies. The two prefixes are the path IDs of
    // folder files and of playlist entries; both need the check.
    for (const std::string& id : {"bnx-ff:-1:" + (m_media / "outside.mp3").string(), std::string("bnx-rf:-1:/etc/passwd")}) {
        const Answer a = Browse(id, "BrowseMetadata");
        EXPECT_EQ(a.error, UPNP_ERROR_CD_NO_SUCH_OBJECT);
        EXPECT_TRUE(a.didl.objects.empty()) << id << "\n" << a.result;
    }
    // The same kind of ID for a file inside the watch folder is served, with one resource.
    const Answer inside = Browse("bnx-ff:-1:" + (watch / "a.mp3").string(), "BrowseMetadata");
    ASSERT_EQ(inside.didl.objects.size(), 1u);
    EXPECT_EQ(inside.didl.objects[0].res.size(), 1u);
}

// Pages of a folder on disk are written once and copied from then on, until a file changes.
TEST_F(ContentDirectory, PagesOfAFolderOnDiskFollowItsFilesWhenCopiedFromWhatWasWritten)
{
    if (!zorvan::test::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is missing";
    const fs::path watch = m_media / "watch";
    fs::create_directories(watch / "Sub");
    const fs::path song = watch / "Sub" / "song.mp3";
    // A real MP3 with a tag is needed, because the artist is read from the file. The test later
    // looks for the name as plain bytes in it.
    const auto made = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1",
                                         "-metadata", "artist=Old Players", "-id3v2_version", "3", song.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    for (const char* name : {"a.mp3", "b.mp3", "c.mp3"})
        zorvan::test::WriteFile(watch / "Sub" / name, "x");
    const int32_t folder = StoreContainer(CWatchFolderContainer("bnx-wf:", nullptr, "Watch", watch.string(), "", 0, 5, 2, ""));
    const std::string subId = CObjectID(folder, LibraryKind::SubFolder, "-1", (watch / "Sub").string()).m_strID;
    // Reads one field of the entry with the given title. "size" comes from the first resource
    // instead of a child element. The texts in brackets keep a missing entry apart from an empty
    // field and make a failure readable.
    const auto field = [](const Answer& a, const std::string& title, const std::string& name) -> std::string {
        for (const auto& o : a.didl.objects)
            if (o.Field("dc:title") == title)
                return name != "size" ? o.Field(name) : o.res.empty() ? "(no res)" : o.res[0].attributes.at("size");
        return "(not listed)";
    };

    // One entry written first, then a page with it and the others, then the page again.
    ASSERT_EQ(Browse(subId, "BrowseDirectChildren", 1, 1).returned, 1u);
    const Answer mixed = Browse(subId);
    const Answer copied = Browse(subId);
    ASSERT_EQ(mixed.error, 0);
    ASSERT_TRUE(mixed.didl.ok) << mixed.didl.error;
    EXPECT_EQ(mixed.returned, 4u);
    // Compared as text: a copied entry must not differ in a single character from one that was
    // just written.
    EXPECT_EQ(copied.result, mixed.result);
    EXPECT_EQ(copied.returned, mixed.returned);
    EXPECT_EQ(copied.total, mixed.total);
    EXPECT_EQ(field(copied, "song", "upnp:artist"), "Old Players");

    // Tags rewritten in place (same size, later modification time), another file grown, a
    // third removed: each shows on the next page.
    std::string bytes = zorvan::test::ReadFile(song);
    const size_t at = bytes.find("Old Players");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 11, "New Players");
    {
        // Opening with in and out together keeps the content; out alone would empty the file. Both
        // names have 11 characters, so the tag's length fields and the file size stay right.
        std::fstream out(song, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(at));
        out.write("New Players", 11);
    }
    // Set after the stream has closed, or its last write would change the time again. With the
    // size unchanged, the time is what gives the change away, and three seconds ahead is clear of
    // a coarse clock.
    fs::last_write_time(song, fs::file_time_type::clock::now() + std::chrono::seconds(3));
    // From one byte to three, so this change shows in the size as well as in the content.
    zorvan::test::WriteFile(watch / "Sub" / "b.mp3", "xyz");
    fs::remove(watch / "Sub" / "c.mp3");
    const Answer changed = Browse(subId);
    ASSERT_TRUE(changed.didl.ok) << changed.didl.error;
    EXPECT_EQ(field(changed, "song", "upnp:artist"), "New Players");
    EXPECT_EQ(field(changed, "b", "size"), "3");
    EXPECT_EQ(field(changed, "a", "size"), "1");
    // The title of a file that is gone: the helper finds no entry and returns its marker.
    EXPECT_EQ(field(changed, "c", "dc:title"), "(not listed)");
    EXPECT_EQ(changed.returned, 3u);
}

// A page of a folder whose listing is kept is copied whole once written, and written again
// when one of its files changes in place (which leaves the folder as it was).
TEST_F(ContentDirectory, WholePagesOfAKeptListingFollowFilesChangedInPlace)
{
    if (!zorvan::test::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is missing";
    const fs::path watch = m_media / "watch";
    const fs::path sub = watch / "Sub";
    fs::create_directories(sub);
    const fs::path song = sub / "song.mp3";
    const auto made = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1",
                                         "-metadata", "artist=Old Players", "-id3v2_version", "3", song.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const auto wave = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.1",
                                         (sub / "c.wav").string()});
    ASSERT_EQ(wave.exitCode, 0) << wave.err;
    for (const char* name : {"a.mp3", "b.mp3"})
        zorvan::test::WriteFile(sub / name, "x");
    // A listing of a folder changed within the last two seconds is not kept.
    fs::last_write_time(sub, fs::file_time_type::clock::now() - std::chrono::seconds(30));
    const int32_t folder = StoreContainer(CWatchFolderContainer("bnx-wf:", nullptr, "Watch", watch.string(), "", 0, 5, 2, ""));
    const std::string subId = CObjectID(folder, LibraryKind::SubFolder, "-1", sub.string()).m_strID;
    const auto field = [](const Answer& a, const std::string& title, const std::string& name) -> std::string {
        for (const auto& o : a.didl.objects)
            if (o.Field("dc:title") == title)
                return name != "size" ? o.Field(name) : o.res.empty() ? "(no res)" : o.res[0].attributes.at("size");
        return "(not listed)";
    };
    // Checks all the values a client receives. The parsed objects are left out, as equal text
    // parses to equal objects.
    const auto same = [](const Answer& a, const Answer& b) {
        EXPECT_EQ(a.error, b.error);
        EXPECT_EQ(a.result, b.result);
        EXPECT_EQ(a.returned, b.returned);
        EXPECT_EQ(a.total, b.total);
        EXPECT_EQ(a.updateID, b.updateID);
    };

    const Answer written = Browse(subId);
    ASSERT_EQ(written.error, 0);
    ASSERT_TRUE(written.didl.ok) << written.didl.error;
    EXPECT_EQ(written.returned, 4u);
    EXPECT_EQ(field(written, "song", "upnp:artist"), "Old Players");
    // Taken after the first page, so the checks below compare differences and do not depend on
    // what was served before.
    const uint64_t before = m_service->KeptPagesServed();
    same(Browse(subId), written);
    EXPECT_EQ(m_service->KeptPagesServed(), before + 1);
    // A page of its own, from the second entry on.
    const Answer slice = Browse(subId, "BrowseDirectChildren", 1, 2);
    // Start and count are part of what identifies a kept page. The first request for 1+2 is
    // written, although the whole page is already kept, and its repeat is the second copy counted.
    ASSERT_EQ(slice.returned, 2u);
    same(Browse(subId, "BrowseDirectChildren", 1, 2), slice);
    EXPECT_EQ(m_service->KeptPagesServed(), before + 2);

    // New tags in place (same size, later modification time), another file grown.
    std::string bytes = zorvan::test::ReadFile(song);
    const size_t at = bytes.find("Old Players");
    ASSERT_NE(at, std::string::npos);
    {
        std::fstream out(song, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(at));
        out.write("New Players", 11);
    }
    // Neither this nor the write changes the folder's time, so the kept listing still looks
    // current. The page can be right only if the files themselves are checked too.
    fs::last_write_time(song, fs::file_time_type::clock::now() + std::chrono::seconds(3));
    zorvan::test::WriteFile(sub / "b.mp3", "xyz");
    const Answer changed = Browse(subId);
    ASSERT_TRUE(changed.didl.ok) << changed.didl.error;
    EXPECT_EQ(field(changed, "song", "upnp:artist"), "New Players");
    EXPECT_EQ(field(changed, "b", "size"), "3");
    EXPECT_EQ(field(changed, "a", "size"), "1");
    EXPECT_EQ(changed.returned, 4u);
    // Unchanged at 2: the page was written anew. The repeat after it is copied again and brings
    // the count to 3, so the new page replaced the old one.
    EXPECT_EQ(m_service->KeptPagesServed(), before + 2);
    same(Browse(subId), changed);
    EXPECT_EQ(m_service->KeptPagesServed(), before + 3);

    // A file gone changes the folder: the listing is read again and the page with it.
    fs::remove(sub / "a.mp3");
    const Answer removed = Browse(subId);
    // Removing an entry changes the folder's modification time, which is what makes the listing
    // out of date. Three of the four files are left.
    EXPECT_EQ(removed.returned, 3u);
    EXPECT_EQ(field(removed, "a", "dc:title"), "(not listed)");
    // This page was written too; serving the kept one would have listed the removed file.
    EXPECT_EQ(m_service->KeptPagesServed(), before + 3);
}

TEST_F(ContentDirectory, PlaylistEntriesAreServedByTheirPaths)
{
    const fs::path watch = m_media / "watch";
    fs::create_directories(watch);
    zorvan::test::WriteFile(watch / "one.mp3", "x");
    zorvan::test::WriteFile(watch / "two.mp3", "x");
    zorvan::test::WriteFile(m_media / "elsewhere.mp3", "x");
    // The playlist names files by path, and this stored watch folder decides which of them may be
    // served.
    StoreContainer(CWatchFolderContainer("bnx-wf:", nullptr, "Watch", watch.string(), "", 0, 5, 2, ""));
    const fs::path m3u = watch / "list.m3u";
    // The entries are deliberately not in alphabetical order, with the file from outside the watch
    // folder in the middle.
    zorvan::test::WriteFile(m3u, "#EXTM3U\n" + (watch / "two.mp3").string() + "\n" + (m_media / "elsewhere.mp3").string() +
                                     "\n" + (watch / "one.mp3").string() + "\n");
    const int32_t list = StoreContainer(CPlaylistFileContainer("bnx-pr:", nullptr, "List", m3u.string(), "", 0));

    const Answer a = Browse("bnx-pr:" + std::to_string(list) + ":bnx-pn:0");
    ASSERT_EQ(a.error, 0);
    // A vector and not a set, as the order of the playlist file must be kept. The entry outside
    // the watch folder is left out, and the total below does not count it.
    EXPECT_EQ(a.Titles(), (std::vector<std::string>{"two", "one"})) << a.result;
    EXPECT_EQ(a.returned, 2u);
    EXPECT_EQ(a.total, 2u);
    for (const auto& o : a.didl.objects) {
        // The IDs hold the path, with -1 where a stored number would be, so the entries can be
        // asked for without a row in the library.
        EXPECT_TRUE(o.Attribute("id").starts_with("bnx-rf:-1:" + watch.string())) << o.Attribute("id");
        ASSERT_EQ(o.res.size(), 1u);
        EXPECT_EQ(o.res[0].url, Url(o.Attribute("id")));
    }
}

// ---- Search, capabilities, update IDs ----

TEST_F(ContentDirectory, SearchWithoutXboxSupportAnswersNothing)
{
    AddFile(LibraryKind::Audio, "Song", "song.mp3", "Artist");
    // The song in the library fits these criteria, so the empty answer comes from the setting and
    // not from a search without matches.
    const Answer a = Search("4", "upnp:class derivedfrom \"object.item.audioItem\"");
    EXPECT_EQ(a.error, 0);
    EXPECT_TRUE(a.result.empty());
    EXPECT_EQ(a.returned, 0u);
    // Answer starts with 0 here, so the service wrote this value although the call succeeded.
    EXPECT_EQ(a.updateID, 0xFFFFFFFFu);
}

TEST_F(ContentDirectory, UpdateIDsAndTheirEvents)
{
    ComPtr<RecordingSink> sink = new RecordingSink;
    // The sink has two interface bases, so the cast names the one to register. Unadvise at the end
    // is given the same pointer.
    ASSERT_EQ(m_service->Advise(static_cast<IUPnPEventSink*>(sink.Get())), S_OK);

    EXPECT_EQ(m_service->ContainerUpdateIDExists("bnx-pn:5"), platform::com::S_FALSE);
    // The first call enters the ID with the value 1; calling again for the same ID raises it by 2,
    // which gives the 3 below.
    EXPECT_EQ(m_service->AddContainerUpdateID("bnx-pn:5"), S_OK);
    EXPECT_EQ(m_service->AddContainerUpdateID("bnx-pn:12"), S_OK);
    EXPECT_EQ(m_service->AddContainerUpdateID("bnx-pn:5"), S_OK);
    EXPECT_EQ(m_service->ContainerUpdateIDExists("bnx-pn:5"), S_OK);
    std::string ids;
    EXPECT_EQ(m_service->get_ContainerUpdateIDs(&ids), 0);
    // Keys are ordered as text, so "bnx-pn:12" comes before "bnx-pn:5" because '1' sorts before
    // '5'.
    EXPECT_EQ(ids, "bnx-pn:12,1,bnx-pn:5,3") << "key order, raised by 2 once";
    EXPECT_EQ(m_service->DeleteContainerUpdateID("bnx-pn:12"), S_OK);
    // Deleting an ID that is not in the list is no error.
    EXPECT_EQ(m_service->DeleteContainerUpdateID("bnx-pn:99"), S_OK);

    EXPECT_EQ(m_service->SendContainerUpdateIDsEvent(), S_OK);
    EXPECT_EQ(m_service->SendSystemUpdateIDEvent(), S_OK);
    // Read without waiting: the two Send calls reach the sink before they return.
    const auto events = sink->Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], std::vector<std::string>{"ContainerUpdateIDs"});
    EXPECT_EQ(events[1], std::vector<std::string>{"SystemUpdateID"});

    // What the host reads for the events and the state-variable queries.
    std::string value = "unchanged";
    // An event carries only the names of variables; the host then asks for the values here. The
    // list shows the deletion made above.
    EXPECT_EQ(m_service->QueryStateVariable("ContainerUpdateIDs", &value), 0);
    EXPECT_EQ(value, "bnx-pn:5,3");
    EXPECT_EQ(m_service->QueryStateVariable("SystemUpdateID", &value), 0);
    EXPECT_EQ(value, "0");
    value = "unchanged";
    EXPECT_EQ(m_service->QueryStateVariable("A_ARG_TYPE_Result", &value), 0);
    // A variable that is known but has no value of its own gives success and leaves the text
    // alone, whereas an unknown name is an error.
    EXPECT_EQ(value, "unchanged");
    EXPECT_EQ(m_service->QueryStateVariable("NoSuchVariable", &value), UPNP_ERROR_INVALID_VAR);

    EXPECT_EQ(m_service->Unadvise(static_cast<IUPnPEventSink*>(sink.Get())), S_OK);
    EXPECT_EQ(m_service->SendSystemUpdateIDEvent(), S_OK);
    // Still two: the event sent after Unadvise did not reach the sink.
    EXPECT_EQ(sink->Events().size(), 2u);
}

// Checks two things that run at different speeds: the value, which is right as soon as it is read,
// and the events, which come later from the watch thread.
TEST_F(ContentDirectory, SystemUpdateIDRisesWithTheContentAndIsEventedModerated)
{
    ULONG first = 99;
    ASSERT_EQ(m_service->GetSystemUpdateID(&first), 0);
    EXPECT_EQ(first, 0u) << "counted from when the library was set";
    ULONG again = 99;
    ASSERT_EQ(m_service->GetSystemUpdateID(&again), 0);
    EXPECT_EQ(again, first) << "reading changes nothing";

    ComPtr<RecordingSink> sink = new RecordingSink;
    ASSERT_EQ(m_service->Advise(static_cast<IUPnPEventSink*>(sink.Get())), S_OK);
    // A burst of additions: the value rises at once, the subscribers hear of it once the watch
    // has seen it, and not once per addition.
    for (int i = 0; i < 20; ++i) {
        // Stored directly and with one shared path, so the changes are to the database and not to
        // files on disk.
        CMediaItem item;
        item.m_lKind = LibraryKind::Audio;
        item.m_strTitle = "Added " + std::to_string(i);
        item.m_strPath = (m_media / "added.mp3").string();
        Store(item);
    }
    ULONG afterAdding = 0;
    ASSERT_EQ(m_service->GetSystemUpdateID(&afterAdding), 0);
    // Only the direction is fixed. How far twenty additions raise the value is left open, so the
    // later checks work relative to afterAdding.
    EXPECT_GT(afterAdding, first);
    // Waits for the first event, up to 20 seconds. The list is copied at that moment, so the upper
    // bound below applies to what had come by then.
    const auto events = sink->WaitForEvents(1, 20);
    ASSERT_FALSE(events.empty()) << "no SystemUpdateID event after the library changed";
    EXPECT_EQ(events[0], std::vector<std::string>{"SystemUpdateID"});
    EXPECT_LT(events.size(), 5u) << "moderated: one event for a burst, not one per change";
    std::string value;
    ASSERT_EQ(m_service->QueryStateVariable("SystemUpdateID", &value), 0);
    EXPECT_EQ(value, std::to_string(afterAdding)) << "what the event is read as";

    // Files of a watched folder are not stored: their changes are told to the service.
    const size_t seen = sink->Events().size();
    m_service->ContentChanged();
    ULONG afterDisk = 0;
    ASSERT_EQ(m_service->GetSystemUpdateID(&afterDisk), 0);
    // One report raises the value by exactly one, as nothing else changes the library in between.
    EXPECT_EQ(afterDisk, afterAdding + 1);
    EXPECT_GT(sink->WaitForEvents(seen + 1, 20).size(), seen) << "the disk change is evented too";

    // Ends the calls from the watch thread before the test gives up its sink.
    EXPECT_EQ(m_service->Unadvise(static_cast<IUPnPEventSink*>(sink.Get())), S_OK);
}

// The host passes arguments as pairs of name and text. The out list arrives with its names filled
// in, and the service puts each value beside its name.
TEST_F(ContentDirectory, ActionsThroughTheHostInterface)
{
    UPnPArguments out = {{"SearchCaps", ""}};
    // This action and the next need no caller, so a null endpoint is accepted for them.
    EXPECT_EQ(m_service->InvokeAction("GetSearchCapabilities", {}, out, nullptr), 0);
    EXPECT_EQ(out[0].value, "");
    out = {{"Id", ""}};
    EXPECT_EQ(m_service->InvokeAction("GetSystemUpdateID", {}, out, nullptr), 0);
    EXPECT_EQ(out[0].value, "0");

    ComPtr<FakeEndpoint> caller = new FakeEndpoint(kClient);
    // Numbers come as text and must be converted: start 2 and count 3 give three of the root's
    // eleven children, so the page is short while the total stays 11.
    const UPnPArguments in = {{"ObjectID", "0"},     {"BrowseFlag", "BrowseDirectChildren"}, {"Filter", "*"},
                              {"StartingIndex", "2"}, {"RequestedCount", "3"},               {"SortCriteria", ""}};
    out = {{"Result", ""}, {"NumberReturned", ""}, {"TotalMatches", ""}, {"UpdateID", ""}};
    ASSERT_EQ(m_service->InvokeAction("Browse", in, out, caller), 0);
    EXPECT_EQ(ParseDidl(out[0].value).objects.size(), 3u);
    EXPECT_EQ(out[1].value, "3");
    EXPECT_EQ(out[2].value, "11");
    EXPECT_EQ(out[3].value, "0");
    // A name the service does not offer is refused, here an optional action of ContentDirectory.
    EXPECT_EQ(m_service->InvokeAction("Delete", {}, out, caller), UPNP_ERROR_INVALID_ACTION);
}

// ---- Xbox 360 ----

class Xbox360 : public ContentDirectory {
protected:
    void SetUp() override
    {
        // ContentDirectory::SetUp runs first because AddFile writes into the media folder it
        // makes.
        ContentDirectory::SetUp();
        SetXbox(true);
        m_songs["Bright"] = AddFile(LibraryKind::Audio, "Bright", "bright.mp3", "O'Brien", "Coast", "Folk");
        m_songs["Dark"] = AddFile(LibraryKind::Audio, "Dark", "dark.mp3", "O'Brien", "Hills", "Folk");
        m_songs["Loud"] = AddFile(LibraryKind::Audio, "Loud", "loud.mp3", "Band", "Noise", "Rock");
        AddFile(LibraryKind::Image, "Photo", "photo.jpg");
        AddFile(LibraryKind::Video, "Clip", "clip.avi");
    }
    std::map<std::string, int32_t> m_songs;
};

TEST_F(Xbox360, BrowseOfTheConsolesFixedContainers)
{
    const Answer pictures = Browse("16");
    ASSERT_EQ(pictures.error, 0);
    ASSERT_TRUE(pictures.didl.ok) << pictures.didl.error;
    EXPECT_EQ(pictures.Titles(), std::vector<std::string>{"Photo"});
    EXPECT_EQ(pictures.updateID, 16u);
    ASSERT_EQ(pictures.didl.objects.size(), 1u);
    // Entries name the fixed container as their parent, as with any other node, although the
    // request gave it as a bare number.
    EXPECT_TRUE(pictures.didl.objects[0].Attribute("id").ends_with(":bnx-pn:16"));
    EXPECT_EQ(pictures.didl.objects[0].Attribute("parentID"), "bnx-pn:16");

    const Answer videos = Browse("15");
    EXPECT_EQ(videos.Titles(), std::vector<std::string>{"Clip"});
    EXPECT_EQ(videos.didl.objects[0].Field("upnp:class"), "object.item.videoItem");
    EXPECT_EQ(videos.updateID, 15u);

    // A number without content of its own gives success and a document without objects, not an
    // error.
    const Answer other = Browse("17");
    EXPECT_EQ(other.error, 0);
    EXPECT_TRUE(other.didl.ok);
    EXPECT_TRUE(other.didl.objects.empty());
    EXPECT_EQ(other.returned, 0u);
}

TEST_F(Xbox360, AnswersHoldAtMostAThousandEntriesAndStopNearTheLengthLimit)
{
    // Rows as the library stores them, copied from the one picture in one statement; each
    // picture has its own genre.
    Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
        "INSERT INTO ORVFile (TypeUID, File, Title, Extension, VisibleInList, Size, Genre) "
        "SELECT 2, File, 'P' || i, Extension, 1, 1, 'G' || i FROM n, ORVFile WHERE ORVFile.TypeUID = 2");

    // Genre containers are short: a thousand of them fit.
    const Answer genres = Search("5", "", 0, 5000);
    ASSERT_EQ(genres.error, 0);
    EXPECT_EQ(genres.returned, 1000u);
    // 1005 genres from the inserted rows, G1 to G1005, plus Folk and Rock. The first picture has
    // no genre and adds none.
    EXPECT_EQ(genres.total, 1007u);
    // The text was still short of the stop length, so it was the limit on entries that ended this
    // answer.
    EXPECT_LT(didl::Utf16Length(genres.result), didl::kStopLength);

    // Pictures are not: the answer stops once it reaches the length limit.
    const Answer pictures = Browse("16", "BrowseDirectChildren", 0, 5000);
    ASSERT_EQ(pictures.error, 0);
    // The 1005 inserted rows and the one picture they were copied from. The join yields one row
    // per number because there was a single picture.
    EXPECT_EQ(pictures.total, 1006u);
    EXPECT_LT(pictures.returned, 1000u);
    EXPECT_EQ(pictures.didl.objects.size(), pictures.returned);
    EXPECT_GE(didl::Utf16Length(pictures.result), didl::kStopLength);
    EXPECT_LE(didl::Utf16Length(pictures.result), didl::kMaxResultLength);
}

TEST_F(Xbox360, SearchOfArtistsAndOfOneArtistWithAnApostrophe)
{
    const Answer artists = Search("6", "upnp:class = \"object.container.person.musicArtist\"");
    ASSERT_EQ(artists.error, 0);
    ASSERT_TRUE(artists.didl.ok) << artists.didl.error;
    // One container per artist, sorted by name, although O'Brien has two songs.
    EXPECT_EQ(artists.Titles(), (std::vector<std::string>{"Band", "O'Brien"}));
    EXPECT_EQ(artists.updateID, 6u);
    ASSERT_EQ(artists.didl.objects.size(), 2u);
    const auto& obrien = artists.didl.objects[1];
    EXPECT_TRUE(obrien.container);
    // The ID carries the name as it is, without escaping for SQL. Quoting is done when the query
    // is built, and the ID must come back to the service unchanged.
    EXPECT_EQ(obrien.Attribute("id"), "bnx-x2:O'Brien");
    EXPECT_EQ(obrien.Attribute("parentID"), "bnx-pn:6");
    EXPECT_EQ(obrien.Field("upnp:class"), "object.container.person.musicArtist");

    // The container the console was given.
    const Answer songs = Search(obrien.Attribute("id"), "upnp:class derivedfrom \"object.item.audioItem\"");
    ASSERT_EQ(songs.error, 0);
    EXPECT_EQ(songs.TitleSet(),
              (std::set<std::string>{"Bright", "Dark"}));
    for (const auto& o : songs.didl.objects) {
        // Songs found this way name the artist container as their place, so later requests for
        // them lead back to the same search.
        EXPECT_TRUE(o.Attribute("id").ends_with(":bnx-x2:O'Brien")) << o.Attribute("id");
        EXPECT_EQ(o.Attribute("parentID"), "bnx-x2:O'Brien");
        ASSERT_EQ(o.res.size(), 1u);
        EXPECT_EQ(o.Field("upnp:class"), "object.item.audioItem.musicTrack");
    }

    // "1" with the artist in the criteria, as the console writes them.
    const Answer byCriteria =
        Search("1", "(upnp:class derivedfrom \"object.item.audioItem\" and (upnp:artist = \"O'Brien\"))");
    EXPECT_EQ(byCriteria.TitleSet(),
              (std::set<std::string>{"Bright", "Dark"}));
    EXPECT_EQ(byCriteria.updateID, 1u);
    // Without an artist clause container "1" lists nothing; it does not fall back to all songs.
    const Answer noArtist = Search("1", "upnp:class derivedfrom \"object.item.audioItem\"");
    EXPECT_EQ(noArtist.error, 0);
    EXPECT_TRUE(noArtist.didl.objects.empty());
    // Quotes in the name stay inside the SQL text.
    const Answer injected = Search("1", "x and (upnp:artist = \"x' OR '1'='1\")");
    // Put into the query unquoted, the condition would read = 'x' OR '1'='1', which is true for
    // every row, and the songs would be listed. Taken as a name it matches no artist.
    EXPECT_EQ(injected.error, 0);
    EXPECT_TRUE(injected.didl.objects.empty()) << injected.result;

    std::string artist;
    // Two blanks after the equals sign are accepted, and an apostrophe does not end the name; the
    // double quote does.
    ASSERT_TRUE(ArtistOfSearchCriteria("a and (upnp:artist =  \"Sinead O'Connor\"))", artist));
    EXPECT_EQ(artist, "Sinead O'Connor");
    // The clause is not recognised at the very start of the text: something has to come before the
    // "and".
    EXPECT_FALSE(ArtistOfSearchCriteria("and (upnp:artist = \"At the start\")", artist));
}

TEST_F(Xbox360, SearchOfSongsGenresAlbumsAndTheEmptyContainer)
{
    const Answer all = Search("4", "upnp:class derivedfrom \"object.item.audioItem\"", 0, 2);
    ASSERT_EQ(all.error, 0);
    EXPECT_EQ(all.returned, 2u);
    // The page holds two, but the total counts all three songs, so the console knows there is
    // more.
    EXPECT_EQ(all.total, 3u);
    for (const auto& o : all.didl.objects)
        EXPECT_TRUE(o.Attribute("id").ends_with(":bnx-pn:4")) << o.Attribute("id");

    const Answer genres = Search("5", "");
    // Two songs share Folk, yet it is listed once. The search inside it then finds both.
    EXPECT_EQ(genres.Titles(), (std::vector<std::string>{"Folk", "Rock"}));
    EXPECT_EQ(genres.didl.objects[0].Field("upnp:class"), "object.container.genre.musicGenre");
    const Answer folk = Search("bnx-x1:Folk", "");
    EXPECT_EQ(folk.total, 2u);

    const Answer albums = Search("7", "");
    EXPECT_EQ(albums.Titles(), (std::vector<std::string>{"Coast", "Hills", "Noise"}));
    EXPECT_EQ(albums.didl.objects[0].Field("upnp:class"), "object.container.album.musicAlbum");
    // The prefix of the ID selects the field that is searched: bnx-x0 for the album, bnx-x1 for
    // the genre above, bnx-x2 for the artist.
    const Answer hills = Search("bnx-x0:Hills", "");
    EXPECT_EQ(hills.Titles(), std::vector<std::string>{"Dark"});

    const Answer empty = Search("F", "");
    EXPECT_EQ(empty.error, 0);
    // Unlike Search with the support off, which leaves the text empty, this gives a document that
    // parses and has no objects.
    EXPECT_TRUE(empty.didl.ok);
    EXPECT_TRUE(empty.didl.objects.empty());
}

TEST_F(Xbox360, TheGatesApplyToTheConsoleToo)
{
    // The fixed containers have permission rows under their own numbers, 16 here and 4 below, so
    // they can be closed like stored nodes.
    Sql("INSERT INTO ORVPermissions VALUES (16, 0, 0, 0)");
    EXPECT_EQ(Browse("16").error, UPNP_ERROR_CD_DESTINATION_RESOURCE_ACCESS_DENIED);
    Sql("INSERT INTO ORVPermissions VALUES (4, 0, 0, 0)");
    EXPECT_EQ(Search("4", "").error, UPNP_ERROR_CD_DESTINATION_RESOURCE_ACCESS_DENIED);
    Sql("UPDATE ORVSettings SET Connection = 0");
    // Container 15 has no permission row, so this refusal comes from the device check, for an
    // address that has not asked before.
    EXPECT_EQ(Browse("15", "BrowseDirectChildren", 0, 0, "10.1.1.1").error, UPNP_ERROR_CM_ACCESS_DENIED);
}

} // namespace
