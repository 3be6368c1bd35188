#pragma once
// A ContentDirectory service over a new library in a temporary ZORVAN_ROOT, with an HTTP media
// server handle that makes URLs (the server itself is not started: nothing listens).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "library/MediaLibrary.h"
#include "library/ServiceSettings.h"
#include "mediaserver/http/UlvexHttpServer.h"
#include "mediaserver/upnp/ContentDirectoryService.h"
#include "mediaserver/upnp/tests/DidlTestSupport.h"
#include "platform/win/Folders.h"
#include "platform/win/Profile.h"
#include "tests/support/TestSupport.h"

namespace cds::test {

class CdsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::win::CreateFolder(library::SettingsFolder()));
        ASSERT_TRUE(platform::win::WritePrivateProfileString("DB", "Interface", "lo", library::SettingsFile()));
        ASSERT_TRUE(m_library.GetDatabasePath(m_path));
        ASSERT_TRUE(m_library.Create(m_path));
        ASSERT_TRUE(m_library.SetPragmas());
        ASSERT_TRUE(UlvexHttpInitialize(&m_http, 0));
        m_service = new CContentDirectoryService;
        m_service->SetHttpServer(m_http);
        m_service->SetMediaLibrary(&m_library);
    }

    void TearDown() override
    {
        m_service = nullptr;
        if (m_http)
            UlvexHttpTerminate(&m_http);
        m_library.Close();
    }

    // Stores the item; returns its number (its object ID is updated).
    int32_t Store(CMediaItem& item)
    {
        EXPECT_EQ(m_library.AddObject(&item, false, false), S_OK) << item.m_strTitle;
        return CObjectID(item.m_strObjectID, false).m_lID;
    }
    int32_t StoreContainer(CLibraryContainer&& container)
    {
        EXPECT_EQ(m_library.AddObject(&container, false, false), S_OK) << container.m_strTitle;
        return m_library.GetLastInsertID();
    }
    void Link(int32_t container, int32_t item, int order = 0)
    {
        ASSERT_EQ(m_library.ExecuteSQL(("INSERT INTO ORVPlaylist_To_File VALUES (" + std::to_string(container) + ", " +
                                        std::to_string(item) + ", " + std::to_string(order) + ", 0)")
                                           .c_str()),
                  S_OK);
    }
    void Sql(const std::string& sql) { ASSERT_EQ(m_library.ExecuteSQL(sql.c_str()), S_OK) << sql; }

    std::string Url(const std::string& key)
    {
        std::string url;
        EXPECT_TRUE(UlvexHttpFindUrl(m_http, key, &url));
        return url;
    }

    // One entry written by WriteItem (or the Xbox 360 form) into a document of its own.
    std::string Written(const CLibraryObject& entry, const std::string& parent, bool xbox = false)
    {
        didl::CDidlDocument document;
        didl::StartDidlLite(document);
        if (xbox)
            m_service->WriteContainer(document, entry, entry.m_strPath, parent);
        else
            m_service->WriteItem(document, entry, entry.m_strPath, parent);
        return document.GetDocument();
    }

    zorvan::test::TempRoot m_root;  // first in, last out: the database lives inside it
    CMediaLibrary m_library;
    std::string m_path;
    HULVEXHTTP m_http = nullptr;
    platform::com::ComPtr<CContentDirectoryService> m_service;
};

} // namespace cds::test
