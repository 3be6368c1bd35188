#pragma once
// Folder watching: one worker thread follows the watched folders with inotify and hands every
// change to a callback (the device-control object's FolderChangeCallback).
//
// Contract
// - Threads. Start, Stop, AddWatch, RemoveWatch and Find may be called from any thread; the
//   table of watches is guarded by the watcher's lock. Everything that touches the system's
//   watch descriptors (opening a watch, reading its changes, walking new folders, closing)
//   runs on the worker, which runs at idle priority. The callback runs on the worker, one
//   change at a time, in the order the system reported them; it must not call Stop.
// - Watches. A watch is one folder as AddWatch received it (trailing "/" removed, case and
//   bytes kept; two paths are the same when their bytes are). With the subtree flag every
//   folder below it is watched too, and folders that appear later (made, copied or moved in)
//   are added as they appear. Symbolic links are never followed below the watched folder.
//   A watch whose folder cannot be opened, or whose folder is deleted or moved away, stays in
//   the table closed: Find still reports it and it reports nothing more.
// - Changes. Every change the system reports is handed on, not only the first of a burst:
//   added (1), removed (2), modified (3, size, contents or attributes, when the filter asks
//   for them) and renamed (4, the old path in `path` and the new one in `secondPath`, when
//   both names lie in the same watch). A name moved out of a watch is reported as removed,
//   one moved in as added. A folder that appears brings an added change for each entry found
//   in it when its watch is placed (its own first), since entries made before that cannot be
//   reported otherwise (an entry made while that watch is being placed may be reported
//   twice, so handlers treat an added entry they know already as done). When the system's
//   change queue overflows, the watch is compared with
//   the disk again: folders that vanished are reported removed and folders without a watch
//   are reported added (error = kRescanChangeError). A watch with FOLDER_NOTIFY_RECONCILE
//   also gets a reconcile change for its whole folder after its placing (after AddWatch has
//   been released) and after every such comparison, so its owner can catch up what changed
//   while nothing watched.
// - Stop is cooperative: the worker is asked to end and leaves its loop at the next change
//   at the latest; Stop waits for it (the callback's work is bounded, and long work asks
//   StopRequested to end early), never kills it.
// - Results are HRESULTs; nothing throws.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/com/HResult.h"
#include "platform/win/Sync.h"

using platform::com::HRESULT;

// Change-notification filter bits (AddWatch's filter).
inline constexpr uint32_t FILE_NOTIFY_CHANGE_FILE_NAME = 0x01;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_DIR_NAME = 0x02;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x04;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_SIZE = 0x08;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_LAST_WRITE = 0x10;
inline constexpr uint32_t FILE_NOTIFY_CHANGE_CREATION = 0x40;
// Asks for a reconcile change (FOLDER_ACTION_RECONCILE) once the watch is placed and after
// every overflow of the system's change queue.
inline constexpr uint32_t FOLDER_NOTIFY_RECONCILE = 0x10000;
// What the service watches: names, attributes, size, last write and creation (95).
inline constexpr uint32_t kWatchFolderFilter = 95;

// Actions of a change.
inline constexpr int32_t FILE_ACTION_ADDED = 1;
inline constexpr int32_t FILE_ACTION_REMOVED = 2;
inline constexpr int32_t FILE_ACTION_MODIFIED = 3;
inline constexpr int32_t FILE_ACTION_RENAMED_OLD_NAME = 4;
inline constexpr int32_t FILE_ACTION_RENAMED_NEW_NAME = 5;
// The whole watch (its path in `path`) may differ from what its owner stored: changes made
// while nobody watched, or lost to an overflow (error kRescanChangeError), are to be caught
// up by comparing with the disk. Only for watches with FOLDER_NOTIFY_RECONCILE.
inline constexpr int32_t FOLDER_ACTION_RECONCILE = 6;

// The error a change carries when it comes from comparing a watch with the disk after the
// system's queue overflowed (the Windows error for "enumerate the folder again").
inline constexpr uint32_t kRescanChangeError = 1022;

// One change, made by the worker and owned by the callback.
struct FolderChange {
    uint32_t error = 0;      // 0, or kRescanChangeError
    int32_t action = 0;      // FILE_ACTION_...
    std::string path;        // the entry's full path
    std::string secondPath;  // the new path of a rename; empty otherwise
    bool directory = false;  // the entry was a folder when the system reported it
};

using FolderChangeFunction = void (*)(std::unique_ptr<FolderChange> change, void* context);

class CFolderWatch;

class CFolderWatcher {
public:
    CFolderWatcher();
    // Stops the worker when it still runs.
    ~CFolderWatcher();
    CFolderWatcher(const CFolderWatcher&) = delete;
    CFolderWatcher& operator=(const CFolderWatcher&) = delete;

    // Stop, then start the worker at idle priority with the callback and its context (borrowed
    // until Stop). E_OUTOFMEMORY style HRESULT from the Win32 error when the thread or the
    // worker's wake-up cannot be made.
    HRESULT Start(FolderChangeFunction callback, void* context);
    // Ends the worker (cooperatively), closes every watch and empties the table. Forgets the
    // callback and its context. Safe to call when stopped.
    void Stop();

    // Watches `path`. E_POINTER for null, E_INVALIDARG for an empty path or filter 0,
    // E_UNEXPECTED when the worker does not run, S_OK at once when the path is watched already.
    // Otherwise the watch is entered in the table and handed to the worker; the call returns
    // once the worker has placed it (or after a few seconds when the worker is busy), so
    // changes made after it returns are reported.
    HRESULT AddWatch(const char* path, bool subtree, uint32_t filter);
    // E_POINTER, E_UNEXPECTED as above; S_FALSE when not watched; S_OK once removed from the
    // table (the worker closes it).
    HRESULT RemoveWatch(const char* path);
    // S_OK when watched, S_FALSE when not, E_POINTER for null.
    HRESULT Find(const char* path);
    bool IsRunning() const;
    // True once Stop has asked the worker to end: a callback doing long work ends it early.
    bool StopRequested() const { return m_bQuit; }

    // Worker messages (thread messages of the worker).
    static constexpr uint32_t kMsgStart = 1033;
    static constexpr uint32_t kMsgAddWatch = 1035;
    static constexpr uint32_t kMsgRemoveWatch = 1036;
    static constexpr uint32_t kMsgQuit = 0x0012;  // WM_QUIT

private:
    struct Message {
        uint32_t message = 0;
        std::shared_ptr<CFolderWatch> watch;
        platform::win::Handle event;
    };

    static uint32_t ThreadProc(void* argument);
    uint32_t Run();
    // Queues a message and wakes the worker; false when the worker does not run.
    bool PostThreadMessage(Message message);
    static std::string NormalizePath(const char* path);

    mutable std::mutex m_lock;   // guards the table, the queue and the thread handle
    std::map<std::string, std::shared_ptr<CFolderWatch>> m_watches;
    std::deque<Message> m_queue;
    platform::win::Handle m_hThread;
    uint32_t m_nThreadId = 0;
    platform::win::Handle m_hReady;
    platform::win::Handle m_hFinished;
    int m_wakeFd = -1;           // eventfd the worker polls beside its watches
    std::atomic<bool> m_bQuit{false};
    FolderChangeFunction m_pCallback = nullptr;
    void* m_pContext = nullptr;
};
