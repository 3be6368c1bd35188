#pragma once
// A new library database in a temporary ZORVAN_ROOT, open for the test, plus the sqlite3
// program to look at the rows from outside.
#include <gtest/gtest.h>

#include <string>

#include "library/MediaLibrary.h"
#include "tests/support/TestSupport.h"

namespace library::test {

class LibraryFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!zorvan::test::HaveProgram("sqlite3"))
            GTEST_SKIP() << "the sqlite3 program is missing";
        ASSERT_TRUE(m_library.GetDatabasePath(m_path));
        ASSERT_TRUE(m_library.Create(m_path));
        ASSERT_TRUE(m_library.SetPragmas());
    }
    void TearDown() override { m_library.Close(); }

    // Rows as sqlite3 prints them in quote mode (texts quoted, NULL spelled out).
    std::string Sql(const std::string& sql)
    {
        auto result = zorvan::test::Run({"sqlite3", "-batch", "-cmd", ".mode quote", m_path, sql});
        EXPECT_EQ(result.exitCode, 0) << sql << "\n" << result.err;
        return result.out;
    }

    // An item as the tag reader would hand it over, stored; returns its number.
    int32_t AddItem(int32_t kind, const std::string& title, const std::string& path,
                    const std::string& artist = {}, bool visible = true)
    {
        CMediaItem item;
        item.m_lKind = kind;
        item.m_strTitle = title;
        item.m_strPath = path;
        item.m_strArtist = artist;
        item.m_bVisible = visible;
        EXPECT_EQ(m_library.AddObject(&item, false, false), S_OK) << title;
        CObjectID id(item.m_strObjectID, false);
        return id.m_lID;
    }

    zorvan::test::TempRoot m_root;  // first in, last out: the database lives inside it
    CMediaLibrary m_library;
    std::string m_path;
};

} // namespace library::test
