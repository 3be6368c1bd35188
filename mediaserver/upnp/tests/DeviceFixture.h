#pragma once
// A device-control object over a library in a temporary ZORVAN_ROOT with one real watch
// folder, its HTTP server on 127.0.0.1 and a free port, and a look at the stored folders.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "library/DatabaseLock.h"
#include "library/MediaLibrary.h"
#include "library/ServiceSettings.h"
#include "library/SqlStatement.h"
#include "mediaserver/upnp/MediaServerDevice.h"
#include "platform/win/Profile.h"
#include "tests/support/TestSupport.h"

namespace device::test {

namespace fs = std::filesystem;

// A stored folder as the tests compare it.
struct StoredFolder {
    int32_t id = 0;
    int32_t type = 0;
    int32_t parent = 0;
    std::string name;
    std::string path;
    bool operator==(const StoredFolder&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const StoredFolder& f)
{
    return out << "{" << f.id << " type " << f.type << " parent " << f.parent << " '" << f.name << "' " << f.path << "}";
}

// A folder notification as the tests compare it (the second path is checked on its own).
struct Notice {
    int32_t event = 0;
    int32_t value = 0;
    std::string path;
    int32_t flag = 0;
    bool operator==(const Notice&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Notice& n)
{
    return out << "{" << n.event << " " << n.value << " " << n.path << " " << n.flag << "}";
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
inline int FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

class DeviceFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_watch = fs::canonical(m_media.path()) / "Shared Media";
        fs::create_directories(m_watch);
        fs::create_directories(library::SettingsFolder());
        // The HTTP server serves on loopback only.
        platform::win::WritePrivateProfileString("DB", "Interface", "lo", library::SettingsFile());
        platform::win::WritePrivateProfileString("DB", "Port", std::to_string(FreeLoopbackPort()).c_str(),
                                                 library::SettingsFile());
        // The watch folder is stored before the service starts, as a library manager does.
        {
            CMediaLibrary library;
            std::string database;
            ASSERT_TRUE(library.GetDatabasePath(database));
            ASSERT_TRUE(library.Create(database));
            CWatchFolderContainer folder("bnx-wf:", nullptr, m_watch.filename().string(), m_watch.string(), "", 0, 5);
            ASSERT_EQ(library.AddObject(&folder, false, false), platform::com::S_OK);
            m_watchID = library.GetLastInsertID();
            library.Close();
        }
        BeforeDeviceStarts();
        platform::com::HRESULT hr = platform::com::E_FAIL;
        m_device.Attach(CMediaServerDevice::CreateInstance(&hr));
        ASSERT_EQ(hr, platform::com::S_OK);
        ASSERT_TRUE(m_device);
    }

    void TearDown() override { m_device.Release(); }

    // What is on disk before the device starts is not new to it.
    virtual void BeforeDeviceStarts() {}

    // The stored watch folders and subfolders, by ID.
    std::vector<StoredFolder> StoredFolders()
    {
        library::DbLock lock;
        library::SqlStatement rows(m_device->MediaLibrary()->Handle(),
                                   "SELECT ID, Type, ParentID, Name, FolderPath FROM ORVPlaylist "
                                   "WHERE Type IN (512,1024) ORDER BY ID");
        std::vector<StoredFolder> folders;
        while (rows.Step() == SQLITE_ROW)
            folders.push_back({rows.Int(0), rows.Int(1), rows.Int(2), rows.Text(3), rows.Text(4)});
        return folders;
    }
    // Waits up to a minute (the watcher runs at idle priority and may wait long for the CPU on
    // a busy machine) until the stored folders are `expected`; returns what they are then.
    std::vector<StoredFolder> WaitForStoredFolders(const std::vector<StoredFolder>& expected)
    {
        for (int i = 0; i < 1200 && StoredFolders() != expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return StoredFolders();
    }
    StoredFolder WatchFolderRow() const
    {
        return {m_watchID, 512, 0, m_watch.filename().string(), m_watch.string()};
    }
    // The ID of the stored folder with that path; -1 when none.
    int32_t IdOf(const fs::path& path)
    {
        for (const StoredFolder& folder : StoredFolders())
            if (folder.path == path.string())
                return folder.id;
        return -1;
    }

    zorvan::test::TempRoot m_root;   // first: the settings and the database live inside it
    zorvan::test::TempDir m_media;
    fs::path m_watch;
    int32_t m_watchID = -1;
    platform::com::ComPtr<CMediaServerDevice> m_device;
};

} // namespace device::test
