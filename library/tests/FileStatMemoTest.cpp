// The stat memo of the disk listings: what it keeps must never outlive a change of the file,
// of the name or of the folder, and what inotify cannot report is never kept.
#include "library/FileStatMemo.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using library::FileStatMemo;
using zorvan::test::TempDir;
using zorvan::test::WriteFile;

class FileStatMemoTest : public ::testing::Test {
protected:
    // The memo's answers for the names in `folder`, through a descriptor of the folder as a
    // listing opens it.
    std::vector<FileStatMemo::Result> Ask(const fs::path& folder, const std::vector<std::string_view>& names)
    {
        std::vector<FileStatMemo::Result> results;
        const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << folder;
        m_memo.StatAll(fd, folder.string(), names, results);
        if (fd >= 0)
            ::close(fd);
        return results;
    }

    FileStatMemo::Result AskOne(const fs::path& folder, std::string_view name) { return Ask(folder, {name})[0]; }

    // Whether the temporary folder is on a file system the memo keeps results for.
    bool Watched()
    {
        struct statfs info {};
        if (::statfs(m_dir.path().c_str(), &info) != 0)
            return false;
        const auto type = static_cast<unsigned long>(info.f_type);
        return type == EXT4_SUPER_MAGIC || type == TMPFS_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC;
    }

    static void SetModified(const fs::path& file, time_t seconds)
    {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), times, 0)) << file;
    }

    TempDir m_dir;
    // Results stand for an hour here, so that only a change can make the memo ask again.
    FileStatMemo m_memo{FileStatMemo::kDefaultEntryCap, int64_t{3600} * 1'000'000'000};
};

TEST_F(FileStatMemoTest, AFileChangedRenamedOrRemovedIsAskedAgain)
{
    const fs::path folder = m_dir.path();
    WriteFile(folder / "song.mp3", "tags one");
    WriteFile(folder / "other.mp3", "x");
    SetModified(folder / "song.mp3", 1000);
    const std::vector<FileStatMemo::Result> first = Ask(folder, {"song.mp3", "other.mp3", "missing.mp3"});
    ASSERT_TRUE(first[0].found);
    EXPECT_TRUE(first[1].found);
    EXPECT_FALSE(first[2].found);
    EXPECT_EQ(1000, first[0].info.st_mtim.tv_sec);

    // Asked again unchanged: answered from memory, with what stat said.
    const uint64_t hits = m_memo.Hits();
    const FileStatMemo::Result again = AskOne(folder, "song.mp3");
    if (Watched()) {
        EXPECT_EQ(hits + 1, m_memo.Hits());
    }
    EXPECT_EQ(first[0].info.st_ino, again.info.st_ino);
    EXPECT_EQ(first[0].info.st_size, again.info.st_size);
    EXPECT_EQ(1000, again.info.st_mtim.tv_sec);
    EXPECT_TRUE(S_ISREG(again.info.st_mode));

    // Rewritten with new tags of the same size, then only its time changed.
    WriteFile(folder / "song.mp3", "tags two");
    SetModified(folder / "song.mp3", 2000);
    EXPECT_EQ(2000, AskOne(folder, "song.mp3").info.st_mtim.tv_sec);
    AskOne(folder, "song.mp3");
    SetModified(folder / "song.mp3", 3000);
    EXPECT_EQ(3000, AskOne(folder, "song.mp3").info.st_mtim.tv_sec);

    // Grown without a time change of its own making (the time is set back at once).
    AskOne(folder, "song.mp3");
    WriteFile(folder / "song.mp3", "tags three, longer");
    SetModified(folder / "song.mp3", 3000);
    EXPECT_EQ(static_cast<off_t>(std::string("tags three, longer").size()), AskOne(folder, "song.mp3").info.st_size);

    // Replaced by another file under the same name, then removed.
    WriteFile(folder / "new.tmp", "tags four");
    struct stat replacement {};
    ASSERT_EQ(0, ::stat((folder / "new.tmp").c_str(), &replacement));
    AskOne(folder, "song.mp3");
    fs::rename(folder / "new.tmp", folder / "song.mp3");
    EXPECT_EQ(replacement.st_ino, AskOne(folder, "song.mp3").info.st_ino);
    fs::remove(folder / "song.mp3");
    EXPECT_FALSE(AskOne(folder, "song.mp3").found);
    EXPECT_TRUE(AskOne(folder, "other.mp3").found);
}

TEST_F(FileStatMemoTest, LinksAndFilesWithOtherNamesAreAlwaysAsked)
{
    // A change made through another name reaches no watch of this folder.
    const fs::path folder = m_dir / "shared";
    const fs::path elsewhere = m_dir / "elsewhere";
    fs::create_directories(folder);
    fs::create_directories(elsewhere);
    WriteFile(elsewhere / "target.mp3", "1");
    fs::create_symlink(elsewhere / "target.mp3", folder / "link.mp3");
    WriteFile(folder / "linked.mp3", "1");
    fs::create_hard_link(folder / "linked.mp3", elsewhere / "second-name.mp3");

    for (int round = 0; round < 2; ++round) {
        const std::vector<FileStatMemo::Result> before = Ask(folder, {"link.mp3", "linked.mp3"});
        ASSERT_TRUE(before[0].found);
        EXPECT_TRUE(S_ISREG(before[0].info.st_mode));  // the link followed
        ASSERT_TRUE(before[1].found);
    }
    const uint64_t hits = m_memo.Hits();
    WriteFile(elsewhere / "target.mp3", "22");
    WriteFile(elsewhere / "second-name.mp3", "333");
    const std::vector<FileStatMemo::Result> after = Ask(folder, {"link.mp3", "linked.mp3"});
    EXPECT_EQ(2, after[0].info.st_size);
    EXPECT_EQ(3, after[1].info.st_size);
    EXPECT_EQ(hits, m_memo.Hits());
}

TEST_F(FileStatMemoTest, AnotherFolderAtThePathIsNotTheFolderKept)
{
    const fs::path folder = m_dir / "Music";
    fs::create_directories(folder);
    WriteFile(folder / "a.mp3", "old");
    AskOne(folder, "a.mp3");
    AskOne(folder, "a.mp3");

    // The folder moved away inside a parent that is renamed too, so that no event of the new
    // folder's own could tell: the path alone leads elsewhere now.
    fs::rename(m_dir.path(), m_dir.path().string() + ".gone");
    fs::create_directories(folder);
    WriteFile(folder / "a.mp3", "newer");
    const FileStatMemo::Result now = AskOne(folder, "a.mp3");
    fs::remove_all(m_dir.path().string() + ".gone");
    ASSERT_TRUE(now.found);
    EXPECT_EQ(5, now.info.st_size);
}

TEST_F(FileStatMemoTest, StaysWithinItsCapAndForgetsOnRequest)
{
    FileStatMemo small(4, int64_t{3600} * 1'000'000'000);
    const fs::path folder = m_dir.path();
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) {
        names.push_back("f" + std::to_string(i) + ".mp3");
        WriteFile(folder / names.back(), "x");
    }
    const std::vector<std::string_view> views(names.begin(), names.end());
    std::vector<FileStatMemo::Result> results;
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    small.StatAll(fd, folder.string(), views, results);
    EXPECT_LE(small.Entries(), 4u);
    small.StatAll(fd, folder.string(), std::vector<std::string_view>(views.begin(), views.begin() + 3), results);
    EXPECT_LE(small.Entries(), 4u);
    for (const FileStatMemo::Result& result : results)
        EXPECT_TRUE(result.found);
    small.Clear();
    EXPECT_EQ(0u, small.Entries());
    ::close(fd);
}

} // namespace
