// The device-control object: construction over the library, the watched-folder interface and
// its tables, folder changes turned into stored folders and notifications, callback windows,
// the forwarding to the ContentDirectory and the host's interface (registered inside a network
// namespace of the test's own).
#include "mediaserver/upnp/tests/DeviceFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <sys/socket.h>

#include "mediaserver/upnp/ContentDirectoryService.h"
#include "mediaserver/upnp/DeviceRegistration.h"
#include "mediaserver/upnp/FolderNotifyRecord.h"
#include "mediaserver/upnp/LocalControl.h"
#include "mediaserver/upnp/LocalControlServer.h"
#include "platform/upnp/tests/NetTestSupport.h"

namespace {

namespace fs = std::filesystem;
using device::test::DeviceFixture;
using device::test::Notice;
using device::test::StoredFolder;
using platform::com::E_FAIL;
using platform::com::E_POINTER;
using platform::com::HRESULT;
using platform::com::HRESULT_FROM_WIN32;
using platform::com::S_FALSE;
using platform::com::S_OK;

constexpr HRESULT kFileNotFound = HRESULT_FROM_WIN32(2);

using MediaServerDevice = DeviceFixture;

TEST_F(MediaServerDevice, ConstructionOpensTheLibraryWatchesItsFoldersAndServes)
{
    EXPECT_TRUE(m_device->MediaLibrary()->IsOpen());
    EXPECT_EQ(m_device->Exists(m_watch.c_str()), S_OK);
    ASSERT_NE(m_device->HttpServer(), nullptr);
    ASSERT_NE(m_device->ControlServer(), nullptr);
    // The HTTP server answers on loopback.
    const int port = GetServerPort();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    // A new device over a missing database makes one.
    m_device.Release();
    std::string database;
    CMediaLibrary library;
    ASSERT_TRUE(library.GetDatabasePath(database));
    fs::remove(database);
    HRESULT hr = E_FAIL;
    m_device.Attach(CMediaServerDevice::CreateInstance(&hr));
    ASSERT_EQ(hr, S_OK);
    EXPECT_TRUE(fs::exists(database));
    EXPECT_EQ(m_device->Exists(m_watch.c_str()), S_FALSE);
}

TEST_F(MediaServerDevice, AddExistsAndDeleteFollowTheWatcher)
{
    const fs::path other = m_media.path() / "Other";
    fs::create_directory(other);
    EXPECT_EQ(m_device->Exists(other.c_str()), S_FALSE);
    EXPECT_EQ(m_device->Add(other.c_str()), S_OK);
    EXPECT_EQ(m_device->Add((other.string() + "/").c_str()), S_OK);
    EXPECT_EQ(m_device->Exists(other.c_str()), S_OK);
    EXPECT_EQ(m_device->Delete(other.c_str()), S_OK);
    EXPECT_EQ(m_device->Delete(other.c_str()), S_FALSE);
    EXPECT_EQ(m_device->Exists(other.c_str()), S_FALSE);
    for (auto call : {&CMediaServerDevice::Exists, &CMediaServerDevice::Add, &CMediaServerDevice::Delete,
                      &CMediaServerDevice::IsSubfolder}) {
        EXPECT_EQ((m_device.Get()->*call)(nullptr), E_POINTER);
        EXPECT_EQ((m_device.Get()->*call)(""), E_FAIL);
    }
}

TEST_F(MediaServerDevice, SubfolderAndSearchTablesOnLinuxPaths)
{
    fs::create_directories(m_watch / "a/b");
    zorvan::test::WriteFile(m_watch / "notes.txt", "x");
    zorvan::test::WriteFile(m_watch / "list.m3u", "#EXTM3U\n");
    zorvan::test::WriteFile(m_watch / "list.pls", "[playlist]\nNumberOfEntries=1\nFile1=a.mp3\n");
    zorvan::test::WriteFile(m_watch / "list.M3U", "x.mp3\n");
    const fs::path outside = m_media.path() / "Outside";
    fs::create_directory(outside);
    std::string upper = m_watch.string();
    upper.replace(upper.size() - 5, 5, "MEDIA");   // ".../Shared MEDIA": another folder here

    struct Case {
        std::string path;
        HRESULT isSubfolder, searchFolder, searchPlaylist;
    };
    const Case cases[] = {
        {m_watch.string(), S_OK, S_OK, E_FAIL},
        {m_watch.string() + "/", S_OK, S_OK, E_FAIL},
        {(m_watch / "a/b").string(), S_OK, S_OK, E_FAIL},                       // two levels below
        {(m_watch / "a/missing").string(), S_OK, kFileNotFound, kFileNotFound},
        {(m_watch / "notes.txt").string(), S_OK, E_FAIL, E_FAIL},               // neither playlist nor folder
        {(m_watch / "list.m3u").string(), S_OK, E_FAIL, S_OK},                  // only "#EXTM3U"
        {(m_watch / "list.pls").string(), S_OK, E_FAIL, S_OK},
        {(m_watch / "list.M3U").string(), S_OK, E_FAIL, S_OK},
        {outside.string(), S_FALSE, E_FAIL, E_FAIL},
        {upper, S_FALSE, kFileNotFound, kFileNotFound},                          // case is kept
        {"/", S_FALSE, E_FAIL, E_FAIL},
        {"relative/path", S_FALSE, kFileNotFound, kFileNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(m_device->IsSubfolder(c.path.c_str()), c.isSubfolder);
        EXPECT_EQ(m_device->SearchFolder(c.path.c_str(), 1), c.searchFolder);
        EXPECT_EQ(m_device->SearchPlaylist(c.path.c_str(), 1), c.searchPlaylist);
    }
    EXPECT_EQ(m_device->SearchFolder(nullptr, 0), E_POINTER);
    EXPECT_EQ(m_device->SearchPlaylist("", 0), E_FAIL);
}

// A client of the device's control socket with one callback window.
class Listener {
public:
    explicit Listener(CMediaServerDevice& device, int32_t window = 5) : m_window(window)
    {
        EXPECT_TRUE(m_client.Connect(device.ControlServer()->Path()));
        EXPECT_EQ(m_client.AddCallbackWnd(window), S_OK);
    }
    // Waits until `count` records have arrived (the watcher runs at idle priority, so on a
    // busy machine they may take seconds), then a moment more for records nobody expected.
    std::vector<FolderNotifyRecord> Records(size_t count, std::chrono::milliseconds limit = kNoticeLimit)
    {
        std::vector<FolderNotifyRecord> records;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        localcontrol::Notification notification;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            const auto wait = records.size() < count
                                  ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                  : kExtraRecordWait;
            if (wait.count() <= 0 || !m_client.WaitNotification(notification, static_cast<int>(wait.count())))
                break;
            EXPECT_EQ(notification.hWnd, m_window);
            EXPECT_EQ(notification.dwData, kFolderNotifyCopyDataId);
            FolderNotifyRecord record;
            EXPECT_TRUE(DecodeFolderNotifyRecord(notification.data, record));
            records.push_back(record);
        }
        return records;
    }
    static constexpr std::chrono::milliseconds kNoticeLimit{60'000};
    static constexpr std::chrono::milliseconds kExtraRecordWait{300};
    localcontrol::LocalControlClient m_client;
    int32_t m_window;
};

std::vector<Notice> Notices(const std::vector<FolderNotifyRecord>& records)
{
    std::vector<Notice> notices;
    for (const FolderNotifyRecord& r : records) {
        EXPECT_EQ(FolderNotifySecondPath(r), "");
        notices.push_back({r.lEvent, r.lValue, FolderNotifyPath(r), r.lFlag});
    }
    return notices;
}

// A watch folder that holds a folder from before the device started.
class MediaServerDeviceWithOldFolder : public DeviceFixture {
protected:
    void BeforeDeviceStarts() override { fs::create_directory(m_watch / "Existing"); }
};

TEST_F(MediaServerDeviceWithOldFolder, FolderChangesStoreSubfoldersAndNotify)
{
    const std::string w = m_watch.string();
    // The folder made while nothing watched is caught up at the start.
    const int32_t existing = m_watchID + 1;
    const StoredFolder existingRow{existing, 1024, m_watchID, "Existing", w + "/Existing"};
    ASSERT_EQ(WaitForStoredFolders({WatchFolderRow(), existingRow}), (std::vector<StoredFolder>{WatchFolderRow(), existingRow}));
    Listener listener(*m_device);

    // New folders (case kept) are stored below the folder that holds them; files are not.
    fs::create_directories(m_watch / "Alpha/Beta");
    zorvan::test::WriteFile(m_watch / "song.mp3", "x");
    const int32_t alpha = existing + 1;   // rows are numbered in order
    const int32_t beta = existing + 2;
    const std::vector<StoredFolder> afterAdding = {WatchFolderRow(), existingRow,
                                                   {alpha, 1024, m_watchID, "Alpha", w + "/Alpha"},
                                                   {beta, 1024, alpha, "Beta", w + "/Alpha/Beta"}};
    EXPECT_EQ(WaitForStoredFolders(afterAdding), afterAdding);
    // The start's catch-up of "Existing" was stored before the listener came: it is not
    // reported to it.
    EXPECT_EQ(Notices(listener.Records(2)),
              (std::vector<Notice>{{1, m_watchID, w + "/Alpha", alpha}, {1, alpha, w + "/Alpha/Beta", beta}}));

    // A rename moves the folder and what is stored below it; nothing is reported.
    fs::create_directory(m_watch / "Alpha/Beta/Gamma");
    const int32_t gamma = beta + 1;
    ASSERT_EQ(Notices(listener.Records(1)), (std::vector<Notice>{{1, beta, w + "/Alpha/Beta/Gamma", gamma}}));
    fs::rename(m_watch / "Alpha/Beta", m_watch / "Delta");
    const std::vector<StoredFolder> afterRenaming = {WatchFolderRow(), existingRow,
                                                     {alpha, 1024, m_watchID, "Alpha", w + "/Alpha"},
                                                     {beta, 1024, m_watchID, "Delta", w + "/Delta"},
                                                     {gamma, 1024, beta, "Gamma", w + "/Delta/Gamma"}};
    EXPECT_EQ(WaitForStoredFolders(afterRenaming), afterRenaming);
    EXPECT_TRUE(listener.Records(0).empty());

    // Removed with what is stored below it, deepest first, each reported.
    fs::remove_all(m_watch / "Delta");
    const std::vector<StoredFolder> afterRemoving = {WatchFolderRow(), existingRow,
                                                     {alpha, 1024, m_watchID, "Alpha", w + "/Alpha"}};
    EXPECT_EQ(WaitForStoredFolders(afterRemoving), afterRemoving);
    EXPECT_EQ(Notices(listener.Records(2)),
              (std::vector<Notice>{{2, beta, w + "/Delta/Gamma", -1}, {2, m_watchID, w + "/Delta", -1}}));
}

// The stored tree of a service that was stopped: one folder stored and still there, two
// stored and removed since (one inside the other), two made since (one inside the other).
class MediaServerDeviceAfterAStop : public DeviceFixture {
protected:
    void BeforeDeviceStarts() override
    {
        fs::create_directories(m_watch / "Kept");
        fs::create_directories(m_watch / "Made/Inner");
        CMediaLibrary library;
        std::string database;
        ASSERT_TRUE(library.GetDatabasePath(database));
        ASSERT_TRUE(library.Open(database));
        m_kept = StoreSubfolder(library, m_watchID, m_watch / "Kept");
        m_gone = StoreSubfolder(library, m_watchID, m_watch / "Gone");
        m_goneInner = StoreSubfolder(library, m_gone, m_watch / "Gone/Inner");
        library.Close();
    }
    static int32_t StoreSubfolder(CMediaLibrary& library, int32_t parent, const fs::path& path)
    {
        library::DbLock lock;
        CWatchFolderContainer entry("", nullptr, path.filename().string(), path.string(), "no description", parent, 5, 1, "",
                                    LibraryKind::SubFolder);
        EXPECT_EQ(library.AddObjectImpl(&entry, true, false), S_OK);
        const int32_t id = library.GetLastInsertID();
        EXPECT_TRUE(library.Exec(("UPDATE ORVPlaylist SET FolderPath='" + library.EscapeSQLText(path.string()) +
                                  "', TraverseFolder=1 WHERE ID=" + std::to_string(id))
                                     .c_str()));
        return id;
    }
    int32_t m_kept = -1, m_gone = -1, m_goneInner = -1;
};

TEST_F(MediaServerDeviceAfterAStop, TheStartCatchesUpFoldersMadeAndRemovedMeanwhile)
{
    const std::string w = m_watch.string();
    // Row numbers of removed rows are used again, so the tree is compared by paths: each
    // stored folder with the path of the folder it is stored below.
    const auto tree = [this] {
        std::map<int32_t, std::string> paths;
        const std::vector<StoredFolder> rows = StoredFolders();
        for (const StoredFolder& row : rows)
            paths[row.id] = row.path;
        std::set<std::pair<std::string, std::string>> pairs;
        for (const StoredFolder& row : rows)
            pairs.insert({row.path, row.type == 512 ? std::string() : paths[row.parent]});
        return pairs;
    };
    const auto waitForTree = [&](const std::set<std::pair<std::string, std::string>>& expected) {
        for (int i = 0; i < 200 && tree() != expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return tree();
    };
    std::set<std::pair<std::string, std::string>> expected = {
        {w, ""}, {w + "/Kept", w}, {w + "/Made", w}, {w + "/Made/Inner", w + "/Made"}};
    EXPECT_EQ(waitForTree(expected), expected);

    // The same catch-up later, as after an overflow of the change queue: rows changed behind
    // the watcher's back are put right, with the notifications of live changes.
    // The watcher may report a new folder twice (once as made, once when its own watch is
    // placed). Changes are handled in order, so once the notice of a folder made after "Quiet"
    // is in, all of that is done.
    Listener listener(*m_device);
    fs::create_directories(m_watch / "Quiet");   // reported live: let that pass first
    fs::create_directories(m_watch / "Later");
    bool later = false;
    for (int i = 0; i < 16 && !later; ++i)
        for (const FolderNotifyRecord& record : listener.Records(1))
            later = later || FolderNotifyPath(record) == w + "/Later";
    ASSERT_TRUE(later);
    {
        library::DbLock lock;
        ASSERT_TRUE(m_device->MediaLibrary()->Exec(("DELETE FROM ORVPlaylist WHERE ID=" +
                                                    std::to_string(IdOf(m_watch / "Quiet"))).c_str()));
    }
    StoreSubfolder(*m_device->MediaLibrary(), m_kept, m_watch / "Kept/Stale");
    m_device->ReconcileWatchFolder(w);
    expected.insert({w + "/Quiet", w});
    expected.insert({w + "/Later", w});
    EXPECT_EQ(tree(), expected);
    EXPECT_EQ(Notices(listener.Records(2)), (std::vector<Notice>{{2, m_kept, w + "/Kept/Stale", -1},
                                                                {1, m_watchID, w + "/Quiet", IdOf(m_watch / "Quiet")}}));
}

// Many folders made while the service was stopped: the catch-up stores them in several
// transactions, and a folder whose parent was stored in an earlier one still hangs below it.
class MediaServerDeviceAfterAStopWithManyFolders : public DeviceFixture {
protected:
    // 301 folders: two transactions of at most 256, and little more, since the catch-up runs
    // at idle priority and a busy machine leaves it only what the other work does not take.
    static constexpr int kAlbums = 150;
    void BeforeDeviceStarts() override
    {
        for (int i = 0; i < kAlbums; ++i)
            fs::create_directories(m_watch / ("Album " + std::to_string(i)) / (i % 2 ? "Disc 1" : "Extras"));
    }
};

TEST_F(MediaServerDeviceAfterAStopWithManyFolders, EveryFolderIsStoredBelowItsParent)
{
    const std::string w = m_watch.string();
    std::set<std::pair<std::string, std::string>> expected = {{w, ""}};
    for (int i = 0; i < kAlbums; ++i) {
        const std::string album = w + "/Album " + std::to_string(i);
        expected.insert({album, w});
        expected.insert({album + (i % 2 ? "/Disc 1" : "/Extras"), album});
    }
    std::set<std::pair<std::string, std::string>> stored;
    // The watcher runs at idle priority: on a busy machine the catch-up may take a while.
    for (int i = 0; i < 1200 && stored != expected; ++i) {
        if (i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::map<int32_t, std::string> paths;
        const std::vector<StoredFolder> rows = StoredFolders();
        for (const StoredFolder& row : rows)
            paths[row.id] = row.path;
        stored.clear();
        for (const StoredFolder& row : rows)
            stored.insert({row.path, row.type == 512 ? std::string() : paths[row.parent]});
    }
    EXPECT_EQ(stored.size(), expected.size());
    EXPECT_EQ(stored, expected);
}

TEST_F(MediaServerDevice, RemovedWatchFolderKeepsItsRowAndLosesWhatIsBelow)
{
    Listener listener(*m_device);
    fs::create_directory(m_watch / "Sub");
    const int32_t sub = m_watchID + 1;
    ASSERT_EQ(Notices(listener.Records(1)), (std::vector<Notice>{{1, m_watchID, m_watch.string() + "/Sub", sub}}));
    fs::remove_all(m_watch);
    EXPECT_EQ(WaitForStoredFolders({WatchFolderRow()}), std::vector<StoredFolder>{WatchFolderRow()});
    EXPECT_EQ(Notices(listener.Records(2)), (std::vector<Notice>{{2, m_watchID, m_watch.string() + "/Sub", -1},
                                                                {2, 0, m_watch.string(), -1}}));
    EXPECT_EQ(m_device->Exists(m_watch.c_str()), S_OK);
}

TEST_F(MediaServerDevice, CallbackWindowsGetOneNotificationPerChangeInHandleOrder)
{
    localcontrol::LocalControlClient client;
    ASSERT_TRUE(client.Connect(m_device->ControlServer()->Path()));
    EXPECT_EQ(client.AddCallbackWnd(9), S_OK);
    EXPECT_EQ(client.AddCallbackWnd(9), S_FALSE);
    EXPECT_EQ(client.AddCallbackWnd(3), S_OK);
    EXPECT_EQ(m_device->AddCallbackWnd(3), S_FALSE);   // one set, whoever asks

    fs::create_directory(m_watch / "New");
    std::vector<int32_t> windows;
    localcontrol::Notification notification;
    // The first notice may take a while on a busy machine (the watcher runs at idle priority);
    // the second follows it at once.
    for (int wait = 60'000; client.WaitNotification(notification, wait); wait = windows.size() < 2 ? 60'000 : 300)
        windows.push_back(notification.hWnd);
    EXPECT_EQ(windows, (std::vector<int32_t>{3, 9}));

    EXPECT_EQ(client.DeleteCallbackWnd(3), S_OK);
    EXPECT_EQ(client.DeleteCallbackWnd(3), S_FALSE);
    // A window without a connection (added in process) receives nothing and stops no one.
    EXPECT_EQ(m_device->AddCallbackWnd(1), S_OK);
    m_device->NotifyCallbackWindows(2, 7, "/x", nullptr, -1);
    ASSERT_TRUE(client.WaitNotification(notification, 60'000));
    EXPECT_EQ(notification.hWnd, 9);
}

TEST_F(MediaServerDevice, NotificationRecordsCarryTheirFieldsAndCutLongPaths)
{
    Listener listener(*m_device, 4);
    m_device->NotifyCallbackWindows(1, 7, nullptr, nullptr, 8);     // no path: nothing
    m_device->NotifyCallbackWindows(4, 7, "/old", nullptr, 8);       // a rename without its new name
    m_device->NotifyCallbackWindows(4, 7, "/old", "/new", 8);
    // The 259-unit cut falls between the two halves of a surrogate pair: both go.
    const std::string longPath = "/" + std::string(257, 'x') + "\xF0\x9F\x8E\xB5" + "tail";
    m_device->NotifyCallbackWindows(1, -3, longPath.c_str(), nullptr, 12);
    const std::vector<FolderNotifyRecord> records = listener.Records(2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].lEvent, 4);
    EXPECT_EQ(FolderNotifyPath(records[0]), "/old");
    EXPECT_EQ(FolderNotifySecondPath(records[0]), "/new");
    EXPECT_EQ(records[1].lValue, -3);
    EXPECT_EQ(records[1].lFlag, 12);
    EXPECT_EQ(FolderNotifyPath(records[1]), longPath.substr(0, 258));
    EXPECT_EQ(records[1].szPath[258], u'\0');
}

TEST_F(MediaServerDevice, UpdateIDsAndServicesNeedInitialize)
{
    EXPECT_EQ(m_device->ContainerUpdateIDExists("bnx-pn:1"), E_FAIL);
    EXPECT_EQ(m_device->AddContainerUpdateID("bnx-pn:1"), E_FAIL);
    EXPECT_EQ(m_device->DeleteContainerUpdateID("bnx-pn:1"), E_FAIL);
    EXPECT_EQ(m_device->SendContainerUpdateIDsEvent(), E_FAIL);
    EXPECT_EQ(m_device->SendSystemUpdateIDEvent(), E_FAIL);
    platform::upnp::IUPnPServiceDispatch* service = nullptr;
    EXPECT_EQ(m_device->GetServiceObject(CMediaServerDevice::kUdnTemplate, CMediaServerDevice::kServiceIds[1], &service),
              E_FAIL);
    EXPECT_EQ(service, nullptr);
    EXPECT_EQ(m_device->GetServiceObject(CMediaServerDevice::kUdnTemplate, CMediaServerDevice::kServiceIds[1], nullptr),
              E_POINTER);
    EXPECT_EQ(m_device->Initialize("", "id", ""), E_FAIL);
    // Initialize with an identifier the host does not know leaves no services.
    EXPECT_EQ(m_device->Initialize("<root/>", "unknown", ""), E_FAIL);
    EXPECT_EQ(m_device->AddContainerUpdateID("bnx-pn:1"), E_FAIL);
}

TEST_F(MediaServerDevice, RegisteredWithTheHostItHandsOutItsServicesForItsOwnName)
{
    const std::string why = platform::upnp::test::EnterTestNamespace();
    if (!why.empty())
        GTEST_SKIP() << why;
    platform::upnp::HostSettings settings;
    settings.httpPort = 0;
    platform::upnp::SetHostSettings(settings);
    zorvan::test::TempDir descriptions;
    std::string path;
    mediaserver::WriteDescriptionFiles(&path, descriptions.path());
    std::string id;
    ASSERT_EQ(mediaserver::RegisterWithDeviceHost(path, static_cast<platform::upnp::IUPnPDeviceControl*>(m_device.Get()),
                                                  "Zorvan Server - test", descriptions.path(),
                                                  mediaserver::kDeviceLifeTimeSeconds, &id),
              S_OK);
    const std::string udn = m_device->UniqueDeviceName();
    EXPECT_NE(udn, "");
    EXPECT_NE(udn, CMediaServerDevice::kUdnTemplate);
    for (const char* serviceId : CMediaServerDevice::kServiceIds) {
        SCOPED_TRACE(serviceId);
        platform::com::ComPtr<platform::upnp::IUPnPServiceDispatch> service;
        EXPECT_EQ(m_device->GetServiceObject(udn, serviceId, &service), S_OK);
        EXPECT_TRUE(service);
        EXPECT_EQ(m_device->GetServiceObject(CMediaServerDevice::kUdnTemplate, serviceId, &service), E_FAIL);
        EXPECT_FALSE(service);
    }
    platform::com::ComPtr<platform::upnp::IUPnPServiceDispatch> service;
    EXPECT_EQ(m_device->GetServiceObject(udn, "urn:upnp-org:serviceId:AVTransport", &service), E_FAIL);

    // The update IDs reach the ContentDirectory, whose variable shows them.
    EXPECT_EQ(m_device->ContainerUpdateIDExists("bnx-pn:1"), S_FALSE);
    EXPECT_EQ(m_device->AddContainerUpdateID("bnx-pn:1"), S_OK);
    EXPECT_EQ(m_device->ContainerUpdateIDExists("bnx-pn:1"), S_OK);
    EXPECT_EQ(m_device->SendContainerUpdateIDsEvent(), S_OK);
    EXPECT_EQ(m_device->SendSystemUpdateIDEvent(), S_OK);
    ASSERT_EQ(m_device->GetServiceObject(udn, CMediaServerDevice::kServiceIds[1], &service), S_OK);
    std::string value;
    EXPECT_EQ(service->QueryStateVariable("ContainerUpdateIDs", &value), 0);
    EXPECT_EQ(value, "bnx-pn:1," + std::to_string(CContentDirectoryService::kInitialContainerUpdateID));
    EXPECT_EQ(m_device->DeleteContainerUpdateID("bnx-pn:1"), S_OK);
    EXPECT_EQ(m_device->ContainerUpdateIDExists("bnx-pn:1"), S_FALSE);
    service.Release();

    EXPECT_EQ(mediaserver::UnregisterFromDeviceHost(id), S_OK);
    mediaserver::DeleteDescriptionFiles(descriptions.path());
    platform::upnp::ResetHostSettings();
}

TEST(MediaServerDeviceClass, TheCreatorReturnsAnUncountedObjectOrItsFailure)
{
    zorvan::test::TempRoot root;
    fs::create_directories(library::SettingsFolder());
    platform::win::WritePrivateProfileString("DB", "Interface", "lo", library::SettingsFile());
    platform::win::WritePrivateProfileString("DB", "Port", std::to_string(device::test::FreeLoopbackPort()).c_str(),
                                             library::SettingsFile());
    HRESULT hr = E_FAIL;
    platform::com::CUnknown* object = CreateMediaServerDevice(nullptr, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->RefCount(), 0);
    object->NonDelegatingAddRef();
    platform::com::ComPtr<IUlvexWatchFolder> watchFolder;
    EXPECT_EQ(object->NonDelegatingQueryInterface(IUlvexWatchFolder::kIID, reinterpret_cast<void**>(&watchFolder)), S_OK);
    object->NonDelegatingRelease();
    EXPECT_EQ(watchFolder->AddCallbackWnd(1), S_OK);
    watchFolder.Release();

    // A database file that is no database fails the construction.
    std::string database;
    CMediaLibrary library;
    ASSERT_TRUE(library.GetDatabasePath(database));
    zorvan::test::WriteFile(database, "not a database");
    object = CreateMediaServerDevice(nullptr, &hr);
    EXPECT_EQ(hr, E_FAIL);
    delete object;
}

} // namespace
