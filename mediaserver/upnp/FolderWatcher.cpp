// CFolderWatcher and CFolderWatch: watched folders followed with inotify on one worker thread.
#include "mediaserver/upnp/FolderWatcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>
#include <vector>

#include "foundation/log/LogClient.h"
#include "mediaserver/http/ThreadTrampoline.h"
#include "mediaserver/http/UlvexHttpServer.h"
#include "platform/win/CodePage.h"
#include "platform/win/Thread.h"

namespace win = platform::win;
using platform::com::E_INVALIDARG;
using platform::com::E_POINTER;
using platform::com::E_UNEXPECTED;
using platform::com::HRESULT_FROM_WIN32;
using platform::com::S_FALSE;
using platform::com::S_OK;

namespace {

constexpr uint32_t kErrorNotEnoughMemory = 8;
// How long AddWatch waits for the worker to place a watch before it returns anyway.
constexpr uint32_t kPlaceWatchWaitMs = 5000;
// How long an unmatched "moved from" waits for its "moved to" before it counts as removed.
// The kernel queues the two together, so the pair is normally complete in one read.
constexpr int kMovePairWaitMs = 10;
// Reads taken from one watch before the worker looks at its messages and other watches.
constexpr int kReadsPerTurn = 16;
constexpr size_t kReadBufferSize = 64 * 1024;

using Emit = std::function<void(std::unique_ptr<FolderChange>)>;

std::string JoinPath(const std::string& folder, const char* name)
{
    return folder == "/" ? "/" + std::string(name) : folder + "/" + name;
}

bool IsBelow(const std::string& path, const std::string& folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (folder == "/" || path[folder.size()] == '/');
}

std::unique_ptr<FolderChange> MakeChange(int32_t action, std::string path, bool directory, uint32_t error = 0)
{
    auto change = std::make_unique<FolderChange>();
    change->error = error;
    change->action = action;
    change->path = std::move(path);
    change->directory = directory;
    return change;
}

std::string ErrorText(int error) { return win::FormatSystemError(error); }

} // namespace

// One watched folder (with its subtree): an inotify instance of its own, so that folders
// shared by two watches (one watch inside another) are reported to each of them.
// Used only on the worker thread once it has been posted.
class CFolderWatch {
public:
    CFolderWatch(std::string path, bool subtree, uint32_t filter)
        : m_strPath(std::move(path)), m_bSubtree(subtree), m_dwFilter(filter)
    {
    }
    ~CFolderWatch() { Close(); }
    CFolderWatch(const CFolderWatch&) = delete;
    CFolderWatch& operator=(const CFolderWatch&) = delete;

    const std::string& Path() const { return m_strPath; }
    int Fd() const { return m_fd; }

    // Places the watches of the folder (and of every folder below it with the subtree flag).
    // False, with the watch closed, when the folder cannot be watched.
    bool Open(const std::atomic<bool>& quit)
    {
        Close();
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd < 0) {
            SERVICE_LOG("Open: inotify_init1 failed(%s)", ErrorText(errno).c_str());
            return false;
        }
        // The watched folder itself may be reached through a symbolic link.
        const int wd = inotify_add_watch(m_fd, m_strPath.c_str(), Mask() | IN_ONLYDIR);
        if (wd < 0) {
            SERVICE_LOG("Open: %s failed(%s)", m_strPath.c_str(), ErrorText(errno).c_str());
            Close();
            return false;
        }
        m_rootWd = wd;
        Remember(wd, m_strPath);
        if (m_bSubtree)
            WalkNewFolder(m_strPath, nullptr, quit);
        return true;
    }

    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);   // drops every watch of the instance
        m_fd = -1;
        m_rootWd = -1;
        m_folders.clear();
        m_wds.clear();
        m_pendingMoves.clear();
    }

    // Reads what the system has queued and reports it; returns when the queue is empty, after
    // a number of reads (so other watches get their turn), or when the worker is to end.
    void ReadChanges(const Emit& emit, const std::atomic<bool>& quit)
    {
        alignas(inotify_event) static thread_local char buffer[kReadBufferSize];
        for (int reads = 0; m_fd >= 0 && !quit; ++reads) {
            const ssize_t length = ::read(m_fd, buffer, sizeof buffer);
            if (length < 0 && errno == EINTR)
                continue;
            if (length < 0 && errno != EAGAIN) {
                SERVICE_LOG("ReadChanges: %s failed(%s)", m_strPath.c_str(), ErrorText(errno).c_str());
                Close();
                return;
            }
            if (length <= 0) {
                // Queue empty. A "moved from" may still be waiting for its "moved to".
                if (m_pendingMoves.empty())
                    return;
                if (WaitReadable(kMovePairWaitMs))
                    continue;
                FlushPendingMoves(emit, 0);
                return;
            }
            HandleEvents(buffer, static_cast<size_t>(length), emit, quit);
            // A pair split over two reads completes at once; an older half moved out.
            FlushPendingMoves(emit, kMovePairWaitMs);
            if (reads + 1 >= kReadsPerTurn && m_pendingMoves.empty())
                return;
        }
    }

private:
    struct Folder {
        int wd = -1;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    struct PendingMove {
        uint32_t cookie = 0;
        std::string path;
        bool directory = false;
        uint64_t since = 0;   // tick count when it was read
    };

    uint32_t Mask() const
    {
        uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
        if (m_dwFilter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE))
            mask |= IN_MODIFY;
        if (m_dwFilter & FILE_NOTIFY_CHANGE_ATTRIBUTES)
            mask |= IN_ATTRIB;
        return mask;
    }
    bool ReportsNames() const
    {
        return (m_dwFilter & (FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                              FILE_NOTIFY_CHANGE_CREATION)) != 0;
    }

    bool WaitReadable(int milliseconds) const
    {
        pollfd fd{m_fd, POLLIN, 0};
        return ::poll(&fd, 1, milliseconds) > 0 && (fd.revents & POLLIN);
    }

    void Remember(int wd, const std::string& path)
    {
        Folder folder;
        folder.wd = wd;
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0) {
            folder.dev = info.st_dev;
            folder.ino = info.st_ino;
        }
        m_folders[path] = folder;
        m_wds[wd] = path;
    }

    // Watches `path` (a folder below the watched one). False when it cannot be watched or is
    // watched already under another name (a bind mount looping back), so the walk stops there.
    bool PlaceWatch(const std::string& path)
    {
        const int wd = inotify_add_watch(m_fd, path.c_str(), Mask() | IN_ONLYDIR | IN_DONT_FOLLOW);
        if (wd < 0) {
            SERVICE_LOG("PlaceWatch: %s failed(%s)", path.c_str(), ErrorText(errno).c_str());
            return false;
        }
        if (const auto known = m_wds.find(wd); known != m_wds.end() && known->second != path)
            return false;
        Remember(wd, path);
        return true;
    }

    // Calls `visit`(child path, is a folder) for each entry of `folder`, symbolic links not
    // followed. False when the folder cannot be read.
    static bool ListFolder(const std::string& folder, const std::function<void(std::string, bool)>& visit)
    {
        DIR* dir = ::opendir(folder.c_str());
        if (!dir)
            return false;
        while (const dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            bool isFolder = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info {};
                isFolder = ::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
            }
            visit(JoinPath(folder, name), isFolder);
        }
        ::closedir(dir);
        return true;
    }

    // Watches every folder below `top` that has no watch yet, breadth first. With `emit`, each
    // entry found is reported as added (folders before what they hold), so entries made before
    // the watch of their folder was placed are not lost.
    void WalkNewFolder(const std::string& top, const Emit* emit, const std::atomic<bool>& quit)
    {
        std::deque<std::string> pending{top};
        while (!pending.empty() && !quit) {
            const std::string folder = std::move(pending.front());
            pending.pop_front();
            ListFolder(folder, [&](std::string child, bool isFolder) {
                if (isFolder) {
                    if (m_folders.count(child))
                        return;
                    if (emit && ReportsNames())
                        (*emit)(MakeChange(FILE_ACTION_ADDED, child, true));
                    if (PlaceWatch(child))
                        pending.push_back(std::move(child));
                } else if (emit && ReportsNames()) {
                    (*emit)(MakeChange(FILE_ACTION_ADDED, std::move(child), false));
                }
            });
        }
    }

    // Drops what is known of `path` and the folders below it; with `removeWatches` their
    // watches are taken off too (a folder moved away keeps reporting otherwise).
    void ForgetTree(const std::string& path, bool removeWatches)
    {
        for (auto it = m_folders.lower_bound(path); it != m_folders.end();) {
            if (it->first != path && !IsBelow(it->first, path))
                break;
            if (removeWatches)
                inotify_rm_watch(m_fd, it->second.wd);
            m_wds.erase(it->second.wd);
            it = m_folders.erase(it);
        }
    }

    // A folder renamed inside the watch: its watches stay and take the new names.
    void RenameTree(const std::string& from, const std::string& to)
    {
        std::vector<std::pair<std::string, Folder>> moved;
        for (auto it = m_folders.lower_bound(from); it != m_folders.end();) {
            if (it->first != from && !IsBelow(it->first, from))
                break;
            moved.emplace_back(to + it->first.substr(from.size()), it->second);
            it = m_folders.erase(it);
        }
        for (auto& [path, folder] : moved) {
            m_wds[folder.wd] = path;
            m_folders[path] = folder;
        }
    }

    bool IsPending(uint32_t cookie) const
    {
        return std::any_of(m_pendingMoves.begin(), m_pendingMoves.end(),
                           [cookie](const PendingMove& move) { return move.cookie == cookie; });
    }

    // Reports the "moved from" halves older than `ageMs` as removed: they moved out of the watch.
    void FlushPendingMoves(const Emit& emit, uint64_t ageMs)
    {
        const uint64_t now = win::GetTickCount64();
        for (auto move = m_pendingMoves.begin(); move != m_pendingMoves.end();) {
            if (now - move->since < ageMs) {
                ++move;
                continue;
            }
            PendingMove gone = std::move(*move);
            move = m_pendingMoves.erase(move);
            if (gone.directory)
                ForgetTree(gone.path, true);
            if (ReportsNames())
                emit(MakeChange(FILE_ACTION_REMOVED, std::move(gone.path), gone.directory));
        }
    }

    void Appeared(const std::string& path, bool isFolder, const Emit& emit, const std::atomic<bool>& quit)
    {
        if (isFolder && m_bSubtree) {
            // Reported already by the walk of the folder that holds it.
            if (m_folders.count(path))
                return;
            if (ReportsNames())
                emit(MakeChange(FILE_ACTION_ADDED, path, true));
            if (PlaceWatch(path))
                WalkNewFolder(path, &emit, quit);
            return;
        }
        if (ReportsNames())
            emit(MakeChange(FILE_ACTION_ADDED, path, isFolder));
    }

    void HandleEvents(const char* buffer, size_t length, const Emit& emit, const std::atomic<bool>& quit)
    {
        std::string lastModified;
        for (size_t offset = 0; offset + sizeof(inotify_event) <= length && m_fd >= 0 && !quit;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += sizeof(inotify_event) + event->len;

            if (event->mask & IN_Q_OVERFLOW) {
                Rescan(emit, quit);
                lastModified.clear();
                continue;
            }
            // The kernel queues the two halves of a rename inside one watch back to back, so
            // a "moved from" followed by anything but its "moved to" left the watch; settle
            // it before this event, which may come from inside the folder that moved away.
            if (!m_pendingMoves.empty() && !((event->mask & IN_MOVED_TO) && IsPending(event->cookie)))
                FlushPendingMoves(emit, 0);
            const auto folder = m_wds.find(event->wd);
            if (folder == m_wds.end())
                continue;   // a watch taken off a moment ago
            const bool isRoot = event->wd == m_rootWd;
            if (event->mask & IN_IGNORED) {
                if (isRoot) {
                    Close();
                } else {
                    const auto known = m_folders.find(folder->second);
                    if (known != m_folders.end() && known->second.wd == event->wd)
                        m_folders.erase(known);
                    m_wds.erase(folder);
                }
                continue;
            }
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                if (isRoot) {
                    // The watched folder itself went: nothing below it can be followed any more.
                    if (ReportsNames())
                        emit(MakeChange(FILE_ACTION_REMOVED, m_strPath, true));
                    Close();
                }
                continue;
            }
            if (event->len == 0 || event->name[0] == 0)
                continue;
            const std::string path = JoinPath(folder->second, event->name);
            const bool isFolder = (event->mask & IN_ISDIR) != 0;

            if (event->mask & (IN_MODIFY | IN_ATTRIB)) {
                // A write arrives as many modifications in a row; one report is enough.
                if (path != lastModified)
                    emit(MakeChange(FILE_ACTION_MODIFIED, path, isFolder));
                lastModified = path;
                continue;
            }
            lastModified.clear();
            if (event->mask & IN_CREATE) {
                Appeared(path, isFolder, emit, quit);
            } else if (event->mask & IN_DELETE) {
                if (isFolder)
                    ForgetTree(path, false);
                if (ReportsNames())
                    emit(MakeChange(FILE_ACTION_REMOVED, path, isFolder));
            } else if (event->mask & IN_MOVED_FROM) {
                m_pendingMoves.push_back({event->cookie, path, isFolder, win::GetTickCount64()});
            } else if (event->mask & IN_MOVED_TO) {
                auto match = m_pendingMoves.begin();
                while (match != m_pendingMoves.end() && match->cookie != event->cookie)
                    ++match;
                if (match == m_pendingMoves.end()) {
                    Appeared(path, isFolder, emit, quit);   // moved in from elsewhere
                    continue;
                }
                const std::string from = std::move(match->path);
                m_pendingMoves.erase(match);
                if (isFolder)
                    RenameTree(from, path);
                if (ReportsNames()) {
                    auto change = MakeChange(FILE_ACTION_RENAMED_OLD_NAME, from, isFolder);
                    change->secondPath = path;
                    emit(std::move(change));
                }
            }
        }
    }

    // After an overflow the queue lost changes: compare the folders known with the disk.
    void Rescan(const Emit& emit, const std::atomic<bool>& quit)
    {
        SERVICE_LOG("Rescan: %s: change queue overflowed", m_strPath.c_str());
        m_pendingMoves.clear();
        std::vector<std::string> gone;
        for (const auto& [path, folder] : m_folders) {
            if (path == m_strPath)
                continue;
            struct stat info {};
            const bool same = ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                              info.st_dev == folder.dev && info.st_ino == folder.ino;
            if (!same && (gone.empty() || !IsBelow(path, gone.back())))
                gone.push_back(path);
        }
        for (const std::string& path : gone) {
            ForgetTree(path, true);
            if (ReportsNames())
                emit(MakeChange(FILE_ACTION_REMOVED, path, true, kRescanChangeError));
        }
        if (!m_bSubtree) {
            if (WantsReconcile())
                emit(MakeChange(FOLDER_ACTION_RECONCILE, m_strPath, true, kRescanChangeError));
            return;
        }
        // Folders without a watch are new; files cannot be told apart from old ones.
        std::deque<std::string> pending{m_strPath};
        while (!pending.empty() && !quit) {
            const std::string folder = std::move(pending.front());
            pending.pop_front();
            ListFolder(folder, [&](std::string child, bool isFolder) {
                if (!isFolder)
                    return;
                if (!m_folders.count(child)) {
                    if (!PlaceWatch(child))
                        return;
                    if (ReportsNames())
                        emit(MakeChange(FILE_ACTION_ADDED, child, true, kRescanChangeError));
                }
                pending.push_back(std::move(child));
            });
        }
        if (WantsReconcile())
            emit(MakeChange(FOLDER_ACTION_RECONCILE, m_strPath, true, kRescanChangeError));
    }

public:
    bool WantsReconcile() const { return (m_dwFilter & FOLDER_NOTIFY_RECONCILE) != 0; }

private:

    const std::string m_strPath;
    const bool m_bSubtree;
    const uint32_t m_dwFilter;
    int m_fd = -1;
    int m_rootWd = -1;
    std::map<std::string, Folder> m_folders;   // watched folders by path (ordered: subtrees are ranges)
    std::map<int, std::string> m_wds;          // watch descriptor -> folder path
    std::vector<PendingMove> m_pendingMoves;
};

// ---- CFolderWatcher ----

CFolderWatcher::CFolderWatcher() = default;

CFolderWatcher::~CFolderWatcher() { Stop(); }

std::string CFolderWatcher::NormalizePath(const char* path)
{
    std::string text(path);
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

bool CFolderWatcher::IsRunning() const
{
    std::lock_guard lock(m_lock);
    return m_hThread && !win::IsSignaled(m_hThread);
}

HRESULT CFolderWatcher::Start(FolderChangeFunction callback, void* context)
{
    Stop();

    const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        const uint32_t error = Win32ErrorFromErrno(errno);
        SERVICE_LOG("Start: eventfd failed(%s)", GetErrorText(error).c_str());
        return HRESULT_FROM_WIN32(error);
    }
    ThreadStartBlock block;
    block.started = win::CreateEvent(true, false);
    block.go = win::CreateEvent(true, false);
    win::Handle ready = win::CreateEvent(true, false);
    win::Handle finished = win::CreateEvent(true, false);
    if (!block.started || !block.go || !ready || !finished) {
        ::close(wakeFd);
        SERVICE_LOG("Start: CreateEvent failed(%s)", GetErrorText(kErrorNotEnoughMemory).c_str());
        return HRESULT_FROM_WIN32(kErrorNotEnoughMemory);
    }
    block.function = &CFolderWatcher::ThreadProc;
    block.argument = this;

    uint32_t threadId = 0;
    win::Handle thread = StartThroughTrampoline(&block, &threadId);
    if (!thread) {
        ::close(wakeFd);
        SERVICE_LOG("Start: _beginthreadex failed(%s)", GetErrorText(kErrorNotEnoughMemory).c_str());
        return HRESULT_FROM_WIN32(kErrorNotEnoughMemory);
    }
    {
        std::lock_guard lock(m_lock);
        m_hThread = thread;
        m_nThreadId = threadId;
        m_hReady = ready;
        m_hFinished = finished;
        m_wakeFd = wakeFd;
        m_pCallback = callback;
        m_pContext = context;
        m_bQuit = false;
    }
    // Changes are background work: they must never compete with streaming or browsing.
    win::SetThreadPriority(thread, win::THREAD_PRIORITY_IDLE);
    win::ResumeThread(thread);
    win::WaitForSingleObject(block.started, win::INFINITE);
    block.started.reset();
    win::SetEvent(block.go);
    PostThreadMessage({kMsgStart, nullptr, nullptr});
    win::WaitForSingleObject(ready, win::INFINITE);
    return S_OK;
}

void CFolderWatcher::Stop()
{
    win::Handle thread;
    win::Handle finished;
    {
        std::lock_guard lock(m_lock);
        thread = m_hThread;
        finished = m_hFinished;
    }
    if (thread) {
        m_bQuit = true;
        PostThreadMessage({kMsgQuit, nullptr, nullptr});
        if (win::WaitForSingleObject(finished, 1000) == win::WAIT_TIMEOUT) {
            // The worker is inside a change handler; it ends right after it. Killing it
            // could leave the library's lock held.
            SERVICE_LOG("Stop: the folder-watch thread is still busy; waiting for it");
            win::WaitForSingleObject(finished, win::INFINITE);
        }
        win::WaitForSingleObject(thread, win::INFINITE);
    }
    std::map<std::string, std::shared_ptr<CFolderWatch>> watches;
    std::deque<Message> queue;
    {
        std::lock_guard lock(m_lock);
        watches.swap(m_watches);
        queue.swap(m_queue);
        m_hThread.reset();
        m_nThreadId = 0;
        m_hReady.reset();
        m_hFinished.reset();
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
        m_wakeFd = -1;
        m_pCallback = nullptr;
        m_pContext = nullptr;
        m_bQuit = false;
    }
    // Whoever waits for a message that will never be handled stops waiting.
    for (const Message& message : queue)
        if (message.event)
            win::SetEvent(message.event);
}

bool CFolderWatcher::PostThreadMessage(Message message)
{
    std::lock_guard lock(m_lock);
    if (!m_hThread || m_wakeFd < 0)
        return false;
    m_queue.push_back(std::move(message));
    const uint64_t one = 1;
    return ::write(m_wakeFd, &one, sizeof one) == sizeof one || errno == EAGAIN;
}

HRESULT CFolderWatcher::AddWatch(const char* path, bool subtree, uint32_t filter)
{
    if (!path)
        return E_POINTER;
    if (filter == 0 || path[0] == 0)
        return E_INVALIDARG;
    const std::string key = NormalizePath(path);
    win::Handle placed = win::CreateEvent(true, false);
    if (!placed)
        return HRESULT_FROM_WIN32(kErrorNotEnoughMemory);
    {
        std::lock_guard lock(m_lock);
        if (!m_hThread || m_wakeFd < 0)
            return E_UNEXPECTED;
        if (m_watches.count(key))
            return S_OK;
        auto watch = std::make_shared<CFolderWatch>(key, subtree, filter);
        m_queue.push_back({kMsgAddWatch, watch, placed});
        const uint64_t one = 1;
        if (::write(m_wakeFd, &one, sizeof one) != sizeof one && errno != EAGAIN) {
            const uint32_t error = Win32ErrorFromErrno(errno);
            m_queue.pop_back();
            return HRESULT_FROM_WIN32(error);
        }
        m_watches.emplace(key, std::move(watch));
    }
    win::WaitForSingleObject(placed, kPlaceWatchWaitMs);
    return S_OK;
}

HRESULT CFolderWatcher::RemoveWatch(const char* path)
{
    if (!path)
        return E_POINTER;
    const std::string key = NormalizePath(path);
    std::shared_ptr<CFolderWatch> watch;
    {
        std::lock_guard lock(m_lock);
        if (!m_hThread || m_wakeFd < 0)
            return E_UNEXPECTED;
        const auto found = m_watches.find(key);
        if (found == m_watches.end())
            return S_FALSE;
        watch = found->second;
        m_watches.erase(found);
    }
    if (!PostThreadMessage({kMsgRemoveWatch, std::move(watch), nullptr}))
        return E_UNEXPECTED;
    return S_OK;
}

HRESULT CFolderWatcher::Find(const char* path)
{
    if (!path)
        return E_POINTER;
    std::lock_guard lock(m_lock);
    return m_watches.count(NormalizePath(path)) ? S_OK : S_FALSE;
}

uint32_t CFolderWatcher::ThreadProc(void* argument) { return static_cast<CFolderWatcher*>(argument)->Run(); }

uint32_t CFolderWatcher::Run()
{
    win::SetCurrentThreadName("FolderWatch");
    int wakeFd = -1;
    win::Handle ready;
    win::Handle finished;
    {
        std::lock_guard lock(m_lock);
        wakeFd = m_wakeFd;
        ready = m_hReady;
        finished = m_hFinished;
    }
    win::SetEvent(ready);

    const Emit emit = [this](std::unique_ptr<FolderChange> change) {
        if (m_pCallback)
            m_pCallback(std::move(change), m_pContext);
    };
    std::vector<std::shared_ptr<CFolderWatch>> open;   // in the order they were posted
    std::vector<std::shared_ptr<CFolderWatch>> reconcile;   // placed, their reconcile not yet sent
    // Handles the queued messages; false once the worker is to end. While closing, watches
    // are no longer opened and only their waiters are released.
    auto handleMessages = [&](bool closing) {
        std::deque<Message> messages;
        {
            std::lock_guard lock(m_lock);
            messages.swap(m_queue);
        }
        bool keepGoing = true;
        for (Message& message : messages) {
            switch (message.message) {
            case kMsgAddWatch:
                if (keepGoing && !closing) {
                    message.watch->Open(m_bQuit);
                    open.push_back(message.watch);
                    if (message.watch->WantsReconcile())
                        reconcile.push_back(message.watch);
                }
                break;
            case kMsgRemoveWatch:
                std::erase(open, message.watch);
                message.watch->Close();
                break;
            case kMsgStart:
                break;
            default:
                keepGoing = false;
                break;
            }
            if (message.event)
                win::SetEvent(message.event);
        }
        return keepGoing;
    };

    std::vector<pollfd> fds;
    // Shared, so a watch removed by a message handled below stays alive until this round ends.
    std::vector<std::shared_ptr<CFolderWatch>> polled;
    while (!m_bQuit) {
        fds.assign(1, pollfd{wakeFd, POLLIN, 0});
        polled.clear();
        for (const auto& watch : open)
            if (watch->Fd() >= 0) {
                fds.push_back(pollfd{watch->Fd(), POLLIN, 0});
                polled.push_back(watch);
            }
        const int ready = ::poll(fds.data(), fds.size(), 500);
        if (ready < 0 && errno != EINTR) {
            SERVICE_LOG("ThreadProc: poll failed(%s)", ErrorText(errno).c_str());
            break;
        }
        if (m_bQuit)
            break;
        if (ready <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            while (::read(wakeFd, &count, sizeof count) == sizeof count) {
            }
            if (!handleMessages(false))
                break;
            // After the waiters of AddWatch were released: a reconcile may take a while.
            for (const auto& watch : reconcile)
                if (!m_bQuit && watch->Fd() >= 0)
                    emit(MakeChange(FOLDER_ACTION_RECONCILE, watch->Path(), true));
            reconcile.clear();
        }
        for (size_t i = 1; i < fds.size() && !m_bQuit; ++i)
            if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) && polled[i - 1]->Fd() == fds[i].fd)
                polled[i - 1]->ReadChanges(emit, m_bQuit);
    }
    for (const auto& watch : open)
        watch->Close();
    open.clear();
    // Messages left behind release their waiters.
    handleMessages(true);
    win::SetEvent(finished);
    return 0;
}
