/*
 * Checks how folder identifiers become paths. With the root override in force a folder is the root
 * plus its own name; without it the XDG variables and HOME decide. The runtime folder is looked up
 * twice, because a lookup also has to repair its access mode.
 */
#include "platform/win/Folders.h"

#include "tests/support/TestSupport.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace platform::win;

TEST(Folders, ZorvanRootRelocatesEveryFolder)
{
    zorvan::test::TempRoot root;
    struct Case {
        Folder folder;
        const char* name;
    } cases[] = {{Folder::CommonDocuments, "CommonDocuments"}, {Folder::CommonAppData, "CommonAppData"},
                 {Folder::AppData, "AppData"}, {Folder::LocalAppData, "LocalAppData"}, {Folder::Temp, "Temp"},
                 {Folder::Registry, "Registry"}, {Folder::Run, "Run"}};
    for (const auto& c : cases)
        EXPECT_EQ(GetFolder(c.folder), root.path() / c.name);
}

TEST(Folders, XdgDefaultsWithoutZorvanRoot)
{
    zorvan::test::TempDir home;
    const char* old = std::getenv("ZORVAN_ROOT");
    // Copied because the pointer from getenv may no longer hold the old value once unsetenv has
    // run.
    std::string saved = old ? old : "";
    unsetenv("ZORVAN_ROOT");
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    // A relative value does not count, so the registry folder falls back to .config under HOME,
    // while the absolute data path is used as given.
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    setenv("HOME", home.path().c_str(), 1);
    EXPECT_EQ(GetFolder(Folder::CommonDocuments), home / "data/zorvan/CommonDocuments");
    EXPECT_EQ(GetFolder(Folder::Registry), home / ".config/zorvan/registry");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    if (old)
        setenv("ZORVAN_ROOT", saved.c_str(), 1);
}

TEST(Folders, RuntimeFolderIsPrivate)
{
    zorvan::test::TempRoot root;
    auto run = RuntimeFolder();
    ASSERT_TRUE(run.has_value());
    struct stat st {};
    ASSERT_EQ(stat(run->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Loosens the mode so that the second RuntimeFolder call has something to correct.
    chmod(run->c_str(), 0755);
    ASSERT_TRUE(RuntimeFolder().has_value());
    ASSERT_EQ(stat(run->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "a loosened folder is tightened again";
}

TEST(Folders, ModuleAndProgramFolder)
{
    EXPECT_EQ(ModuleBaseName(), "platform_win_tests");
    EXPECT_TRUE(std::filesystem::is_directory(ProgramFolder()));
    EXPECT_FALSE(GetComputerName().empty());
}
