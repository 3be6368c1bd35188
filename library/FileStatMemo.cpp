/*
 * Answers stat for batches of names in one folder, from memory where inotify can vouch for it and
 * from the file system otherwise. StatPaths cuts a path list into runs by folder and passes each
 * to StatAll, which drains queued events, finds or attaches the folder, takes fresh entries and
 * stats the rest without the lock. Before storing those it locks and drains again, and keeps
 * nothing of the batch if the folder has changed. The list owns the folders, while both maps hold
 * iterators into it, so all three change together.
 */
#include "library/FileStatMemo.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace library {
namespace {

// Everything that changes a name's file or what the name leads to, and the folder's own end.
constexpr uint32_t kWatchMask = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

#ifndef F2FS_SUPER_MAGIC
#define F2FS_SUPER_MAGIC 0xF2F52010
#endif

// Local file systems whose every change passes through this kernel and so reaches inotify.
// Network and FUSE file systems change under it unseen; overlays report changes made through
// them only.
bool ReportsEveryChange(int folderFd)
{
    struct statfs info {};
    if (::fstatfs(folderFd, &info) != 0)
        return false;
    switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

int64_t MonotonicNanoseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// stat with links followed; `keepable` tells whether inotify on the folder would report a
// change of what was found.
bool StatName(int folderFd, const struct stat& folderInfo, std::string_view name, struct stat& info, bool& keepable)
{
    keepable = false;
    const std::string text(name);
    if (::fstatat(folderFd, text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // A link's target can change in a folder that has no watch here, so its result is returned but
    // keepable stays false.
    if (S_ISLNK(info.st_mode))
        return ::fstatat(folderFd, text.c_str(), &info, 0) == 0;
    keepable = S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_dev == folderInfo.st_dev;
    return true;
}

} // namespace

FileStatMemo::FileStatMemo(size_t entryCap, int64_t lifetimeNanoseconds)
    : m_entryCap(entryCap), m_lifetime(lifetimeNanoseconds)
{
    // On failure this stays -1: AttachLocked then refuses every folder and StatAll asks the file
    // system each time.
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

FileStatMemo::~FileStatMemo()
{
    if (m_inotify >= 0)
        ::close(m_inotify);
}

void FileStatMemo::StatAll(int folderFd, const std::string& folderPath, std::span<const std::string_view> names,
                           std::vector<Result>& results)
{
    results.assign(names.size(), Result{});
    struct stat folderInfo {};
    const bool folderKnown = folderFd >= 0 && ::fstat(folderFd, &folderInfo) == 0;
    std::vector<size_t> misses;
    uint64_t folderId = 0;
    uint64_t changes = 0;
    if (folderKnown) {
        std::lock_guard lock(m_lock);
        DrainLocked();
        if (Folder* folder = AttachLocked(folderFd, folderPath, folderInfo)) {
            folderId = folder->id;
            // Remembered to compare after the unlocked stats: if it was 7 here and an event makes
            // it 8, the batch is not kept.
            changes = folder->changes;
            const int64_t now = MonotonicNanoseconds();
            for (size_t i = 0; i < names.size(); ++i) {
                const auto kept = folder->entries.find(names[i]);
                // An entry exactly as old as the lifetime has expired, so a lifetime of 0 makes
                // every lookup a miss.
                if (kept == folder->entries.end() || now - kept->second.keptAt >= m_lifetime) {
                    misses.push_back(i);
                    continue;
                }
                Result& result = results[i];
                result.found = true;
                result.info.st_mode = kept->second.mode;
                result.info.st_dev = kept->second.device;
                result.info.st_ino = kept->second.inode;
                result.info.st_size = kept->second.size;
                result.info.st_mtim = kept->second.modified;
                // Only files with one link are ever kept, so this needs no field in Kept.
                result.info.st_nlink = 1;
                ++m_hits;
            }
        }
    }
    if (folderId == 0) {
        // Not watched: every name is asked.
        for (size_t i = 0; i < names.size(); ++i) {
            bool keepable = false;
            results[i].found = folderFd >= 0 && StatName(folderFd, folderInfo, names[i], results[i].info, keepable);
        }
        return;
    }
    std::vector<size_t> keep;
    // Taken before the first stat, so a slow batch cannot make its entries look younger than they
    // are.
    const int64_t statedAt = MonotonicNanoseconds();
    for (const size_t i : misses) {
        bool keepable = false;
        results[i].found = StatName(folderFd, folderInfo, names[i], results[i].info, keepable);
        if (results[i].found && keepable)
            keep.push_back(i);
    }
    if (keep.empty())
        return;
    std::lock_guard lock(m_lock);
    // An event read meanwhile (by this thread or another) may be about a file stated before
    // it: nothing of this batch is kept then.
    DrainLocked();
    // The lock was released, so the earlier Folder pointer may be gone. The folder is looked up
    // afresh by path, and its id tells whether it was forgotten and attached again meanwhile.
    const auto at = m_byPath.find(folderPath);
    if (at == m_byPath.end() || at->second->id != folderId || at->second->changes != changes)
        return;
    Folder& folder = *at->second;
    for (const size_t i : keep) {
        const struct stat& info = results[i].info;
        const auto [entry, inserted] = folder.entries.try_emplace(std::string(names[i]));
        entry->second = {info.st_mode, info.st_dev, info.st_ino, info.st_size, info.st_mtim, statedAt};
        if (inserted)
            ++m_entries;
    }
    TrimLocked(&folder);
}

FileStatMemo::Folder* FileStatMemo::AttachLocked(int folderFd, const std::string& folderPath,
                                                 const struct stat& folderInfo)
{
    if (const auto found = m_byPath.find(folderPath); found != m_byPath.end()) {
        const FolderList::iterator it = found->second;
        if (it->device == folderInfo.st_dev && it->inode == folderInfo.st_ino) {
            // Moves the folder to the front as most recently used; splice keeps list iterators
            // valid, so both maps still point right.
            m_folders.splice(m_folders.begin(), m_folders, it);
            return &*it;
        }
        // The path leads to another folder now.
        EraseLocked(it, true);
    }
    if (m_inotify < 0 || !ReportsEveryChange(folderFd))
        return nullptr;
    // The watch goes on the folder the descriptor holds, not on what the path leads to by now.
    const std::string held = "/proc/self/fd/" + std::to_string(folderFd);
    const int watch = ::inotify_add_watch(m_inotify, held.c_str(), kWatchMask);
    if (watch < 0)
        return nullptr;
    // inotify gives one watch number per inode, so adding a folder already watched returns the
    // number in use. Removing it here would end the other path's watch.
    if (m_byWatch.count(watch)) {
        // The same folder by another path: its one watch stays with the path that has it.
        return nullptr;
    }
    Folder folder;
    folder.path = folderPath;
    folder.device = folderInfo.st_dev;
    folder.inode = folderInfo.st_ino;
    folder.watch = watch;
    folder.id = m_nextId++;
    m_folders.push_front(std::move(folder));
    m_byPath[folderPath] = m_folders.begin();
    m_byWatch[watch] = m_folders.begin();
    TrimLocked(&m_folders.front());
    return &m_folders.front();
}

void FileStatMemo::DrainLocked()
{
    if (m_inotify < 0)
        return;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t length = ::read(m_inotify, buffer, sizeof buffer);
        if (length <= 0)
            return;  // EAGAIN: nothing more queued
        // Records vary in length: each is a header followed by len bytes of padded name, so the
        // next begins after both.
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // An overflow event carries no watch (wd is -1), so it must be handled before the
            // lookup by watch. Raising changes for each folder also stops batches now being
            // statted from being kept.
            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost: nothing kept can be trusted.
                for (Folder& folder : m_folders) {
                    m_entries -= folder.entries.size();
                    folder.entries.clear();
                    ++folder.changes;
                }
                continue;
            }
            // Events queued before a watch was removed can still arrive after its folder was
            // erased.
            const auto found = m_byWatch.find(event->wd);
            if (found == m_byWatch.end())
                continue;
            Folder& folder = *found->second;
            if (event->mask & IN_IGNORED) {
                EraseLocked(found->second, false);
                continue;
            }
            if (event->mask & kFolderGone) {
                EraseLocked(found->second, true);
                continue;
            }
            // Counted even when no entry matches, because another thread may be statting that very
            // name now.
            ++folder.changes;
            if (event->len > 0) {
                const std::string_view name(event->name);
                if (const auto kept = folder.entries.find(name); kept != folder.entries.end()) {
                    folder.entries.erase(kept);
                    --m_entries;
                }
            }
        }
    }
}

// The maps are cleared by keys read from the folder, so the list node goes last; the iterator and
// any pointer to the folder are dead afterwards. removeWatch is false when the kernel has ended
// the watch itself.
void FileStatMemo::EraseLocked(FolderList::iterator it, bool removeWatch)
{
    if (removeWatch && it->watch >= 0)
        ::inotify_rm_watch(m_inotify, it->watch);
    m_entries -= it->entries.size();
    m_byWatch.erase(it->watch);
    m_byPath.erase(it->path);
    m_folders.erase(it);
}

void FileStatMemo::TrimLocked(const Folder* keep)
{
    while (m_folders.size() > 1 && (m_entries > m_entryCap || m_folders.size() > kMaxFolders)) {
        auto last = std::prev(m_folders.end());
        if (&*last == keep)
            break;
        EraseLocked(last, true);
    }
    // With the cap at 4096, a folder of 5000 files ends up with nothing kept, though the caller
    // already has its results. The watches stay, so later batches can be kept without attaching
    // again.
    if (m_entries > m_entryCap) {
        // One folder alone over the cap: it starts again.
        for (Folder& folder : m_folders) {
            m_entries -= folder.entries.size();
            folder.entries.clear();
        }
    }
}

uint64_t FileStatMemo::Hits() const
{
    std::lock_guard lock(m_lock);
    return m_hits;
}

size_t FileStatMemo::Entries() const
{
    std::lock_guard lock(m_lock);
    return m_entries;
}

void FileStatMemo::Clear()
{
    std::lock_guard lock(m_lock);
    // A StatAll now between its two locks finds no folder with its id and keeps nothing.
    while (!m_folders.empty())
        EraseLocked(m_folders.begin(), true);
}

FileStatMemo& SharedFileStatMemo()
{
    static FileStatMemo* memo = new FileStatMemo;  // lives for the process, used by any thread
    return *memo;
}

void StatPaths(std::span<const std::string_view> paths, std::vector<FileStatMemo::Result>& results)
{
    results.assign(paths.size(), {});
    const auto statPath = [&](size_t i) {
        const std::string path(paths[i]);
        results[i].found = ::stat(path.c_str(), &results[i].info) == 0;
    };
    std::vector<std::string_view> names;
    std::vector<FileStatMemo::Result> batch;
    for (size_t i = 0; i < paths.size();) {
        const std::string_view path = paths[i];
        const size_t slash = path.rfind('/');
        // A bare name, a file directly under the root and a path ending in a slash give no usable
        // pair of folder and name, so each is asked by itself.
        if (slash == std::string_view::npos || slash == 0 || slash + 1 == path.size()) {
            statPath(i++);
            continue;
        }
        const std::string_view folder = path.substr(0, slash);
        size_t end = i;
        names.clear();
        for (; end < paths.size(); ++end) {
            const std::string_view next = paths[end];
            // The size test comes first so that next[slash] stays in range. For /m/a.jpg,
            // /m/b.jpg, /m/sub/c.jpg the run ends after two. The first path always passes, so end
            // moves past i and the outer loop advances.
            if (next.size() <= slash + 1 || next[slash] != '/' || next.substr(0, slash) != folder ||
                next.find('/', slash + 1) != std::string_view::npos)
                break;
            names.push_back(next.substr(slash + 1));
        }
        const std::string folderPath(folder);
        // O_PATH needs no read permission on the folder. If it cannot be opened, each path of the
        // run is asked directly.
        const int fd = ::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            for (; i < end; ++i)
                statPath(i);
            continue;
        }
        SharedFileStatMemo().StatAll(fd, folderPath, names, batch);
        ::close(fd);
        for (size_t k = 0; k < batch.size(); ++k)
            results[i + k] = batch[k];
        i = end;
    }
}

} // namespace library
