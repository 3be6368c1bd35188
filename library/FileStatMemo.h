#pragma once
// What stat said about the files of folders a page was read from, kept in memory so that a
// page asked for again is checked against the files without a stat per file.
//
// A folder's results are kept only while inotify watches it, and every event about a name in
// it drops what was kept for that name before the next lookup (the kernel queues the event
// with the change, and each lookup reads the queue first). A folder is looked up through an
// open descriptor and its kept results count only while its path still leads to the same
// folder. What inotify cannot report is never kept: links, files with other hard links, files
// of another device, folders on file systems other than the local ones it reports fully. Each
// result is kept for a second at most, which bounds what a change that inotify still misses
// (writes through a shared mapping) can leave unseen.
//
// Thread-safe: the memo's own lock is held for the lookups and stores of a batch, never for a
// stat.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace library {

class FileStatMemo {
public:
    // Results kept across all folders; past it the least recently used folders go first.
    static constexpr size_t kDefaultEntryCap = 4096;
    // Folders watched at once.
    static constexpr size_t kMaxFolders = 256;
    // How long one result stands, in nanoseconds.
    static constexpr int64_t kDefaultLifetimeNanoseconds = 1'000'000'000;

    explicit FileStatMemo(size_t entryCap = kDefaultEntryCap,
                          int64_t lifetimeNanoseconds = kDefaultLifetimeNanoseconds);
    ~FileStatMemo();
    FileStatMemo(const FileStatMemo&) = delete;
    FileStatMemo& operator=(const FileStatMemo&) = delete;

    struct Result {
        bool found = false;
        // Links followed; from memory only type, device, inode, size and modification time.
        struct stat info {};
    };
    // stat (links followed) of each name in the folder open as `folderFd` (an O_PATH or
    // O_RDONLY descriptor of the folder at `folderPath`), into `results` in the names' order.
    void StatAll(int folderFd, const std::string& folderPath, std::span<const std::string_view> names,
                 std::vector<Result>& results);

    // Lookups answered from memory, and results kept now.
    uint64_t Hits() const;
    size_t Entries() const;
    // Forgets every folder and its watch.
    void Clear();

private:
    struct Kept {
        mode_t mode = 0;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        int64_t keptAt = 0;  // monotonic nanoseconds
    };
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };
    struct Folder {
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
        int watch = -1;
        uint64_t id = 0;       // never reused: a folder forgotten and watched again is another
        uint64_t changes = 0;  // events seen for it
        std::unordered_map<std::string, Kept, NameHash, std::equal_to<>> entries;
    };
    using FolderList = std::list<Folder>;

    void DrainLocked();
    Folder* AttachLocked(int folderFd, const std::string& folderPath, const struct stat& folderInfo);
    void EraseLocked(FolderList::iterator it, bool removeWatch);
    void TrimLocked(const Folder* keep);

    const size_t m_entryCap;
    const int64_t m_lifetime;
    mutable std::mutex m_lock;
    int m_inotify = -1;
    FolderList m_folders;  // most recently used first
    std::unordered_map<std::string, FolderList::iterator> m_byPath;
    std::unordered_map<int, FolderList::iterator> m_byWatch;
    size_t m_entries = 0;
    uint64_t m_nextId = 1;
    uint64_t m_hits = 0;
};

// The memo the disk listings use, for the life of the process.
FileStatMemo& SharedFileStatMemo();

// stat (links followed) of each path, into `results` in the paths' order: each run of paths
// in one folder is looked up through the shared memo from the folder's open descriptor, any
// other path is asked directly.
void StatPaths(std::span<const std::string_view> paths, std::vector<FileStatMemo::Result>& results);

} // namespace library
