#pragma once
// The playlist's resolving thread: one pass over copies of the playlist's entries that fills in
// kind, duration and size (probing through the engine factory) and title and artist (tags), off
// the user-interface thread.
//
// Contract
// - The thread owns copies only: a ResolveJob is an entry's identity (its row id) and a copy of
//   the entry taken on the user-interface thread when the pass starts. It never touches a row,
//   a widget or an entry of the playlist.
// - Results reach the user-interface thread through a queue: the thread appends under the
//   queue's lock and wakes the user-interface thread through an event descriptor, whose notifier
//   runs `onResult` for each resolved entry in order, then `onEnd` once after the pass (finished
//   or cancelled). Both run on the user-interface thread. The receiver looks the row up by its
//   id, so a row removed meanwhile is simply not updated. (The thread calls nothing of Qt, so
//   the hand-over is all standard locks and descriptor writes, which the thread sanitizer sees.)
// - Cancel asks the thread to stop between entries; WaitForEnd waits for that with a limit and
//   never needs the user-interface thread (the thread only posts). A thread still busy when the
//   object goes is abandoned: it keeps running on its copies and its late results are dropped.
// - The engine factory and the file-type list must outlive the thread (both live until exit).
// - Every member runs on the user-interface thread.
#include "player/PlayList.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class CFileTypeList;
namespace bnx {
class CEngineFactory;
}

struct ResolveJob {
    uint64_t id = 0;   // the row's identity
    lvItem entry;      // a copy
};

struct ResolveResult {
    uint64_t id = 0;
    lvItem entry;             // the resolved copy
    bool setTitle = false;    // column 0 gets `title`
    std::string title;        // "artist - title", or the title
    std::string duration;     // column 2
};

class ResolveMediaThread {
public:
    using ResultHandler = std::function<void(const ResolveResult&)>;
    using EndHandler = std::function<void()>;

    ResolveMediaThread(std::vector<ResolveJob> jobs, const CFileTypeList* types, bnx::CEngineFactory* factory,
                       ResultHandler onResult, EndHandler onEnd);
    // Waits for an ended thread; abandons one that still runs.
    ~ResolveMediaThread();
    ResolveMediaThread(const ResolveMediaThread&) = delete;
    ResolveMediaThread& operator=(const ResolveMediaThread&) = delete;

    // Begins the thread and its one pass.
    void Start();
    void Cancel();
    // True when the thread ended within `milliseconds`; its results already posted are then
    // delivered before this returns.
    bool WaitForEnd(int milliseconds);
    bool HasEnded() const;

    // How many entries were probed by every pass of the process (tests).
    static int ProbeCount();
    // Called on the thread after each entry's result was queued, with the entry's position and
    // the cancel flag (tests hold a pass at a known place with it). Set it before a pass starts.
    using EntryHook = std::function<void(size_t index, const std::atomic<bool>& cancel)>;
    static void SetEntryHookForTest(EntryHook hook);

private:
    struct Shared;
    // Applies the queued results; with `reportEnd` also the end once the pass has ended.
    void Drain(bool reportEnd);

    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
    class QSocketNotifier* m_notifier = nullptr;
    bool m_endReported = false;
};
