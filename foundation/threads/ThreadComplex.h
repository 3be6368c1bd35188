#pragma once
// A CSubject that owns one worker thread with wake, idle and stop events, a thread name, and
// an optional route for posting notifications (with a text) to two message targets.
//
//   no thread (idle set) --Start--> started (code 1) --Run works on wake--> Stop signals stop
//   --> Run returns (code 7, idle set) --> Stop (waiting) forgets the thread --> no thread
//
// Contract
// - Run is the subclass's work: it waits on the wake and stop events and returns soon after
//   stop is signalled. Because Run is virtual, a subclass must Stop(false) in its own
//   destructor; the base destructor stops too, but by then the subclass part is gone.
// - Notifications 1 (thread started) and 7 (thread finished) are sent on the worker thread.
// - The thread object and the text queue are guarded by the object lock; events are signalled
//   outside it. Stop with waiting has no time limit, as the owners rely on it.
// - PostNotification queues its text before posting, so the receiver takes texts in order
//   with TakeText.
#include "foundation/threads/Subject.h"
#include "platform/win/Messages.h"
#include "platform/win/Sync.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

class CThreadComplex : public CSubject {
public:
    static constexpr int32_t kNotifyStarted = 1;
    static constexpr int32_t kNotifyFinished = 7;
    using ThreadProc = uint32_t (*)(CThreadComplex* self);

    CThreadComplex();
    ~CThreadComplex() override;

    // Starts `procedure` on a new thread at `priority` (platform::win THREAD_PRIORITY_*). With
    // autoDelete the thread forgets itself when the procedure ends. False when the thread
    // cannot be created; the complex is then idle again, so Stop returns at once.
    bool Start(ThreadProc procedure, int priority, bool autoDelete);
    // Start with the standard procedure: Notify(1), Run, Notify(7), signal idle.
    bool StartWorker(int priority, bool autoDelete);
    // Signals stop and wake; unless noWait, waits for idle and for the thread to end.
    void Stop(bool noWait);
    // When a thread exists: clears idle and stop and signals wake.
    void Wake();
    void SetThreadName(const std::string& name);
    const std::string& GetThreadName() const { return m_name; }

    // Posts (value << 16) | type with lParam = this to target 1 (types 0, 4 and 6) or 2 (others),
    // queueing `text` first; nothing unless both targets and both message ids are set.
    virtual void PostNotification(int16_t type, int16_t value, const std::string& text);
    void QueueText(const std::string& text);
    // The receiver's side: the oldest queued text, nullopt when none.
    std::optional<std::string> TakeText();

    bool HasThread() const;
    const platform::win::Handle& GetWakeEvent() const { return m_hWake; }
    const platform::win::Handle& GetIdleEvent() const { return m_hIdle; }
    const platform::win::Handle& GetStopEvent() const { return m_hStop; }
    uint32_t GetThreadId() const { return m_threadId; }

    // Notification targets; the owner sets them before it starts the thread.
    uint32_t m_message1 = 0;
    uint32_t m_message2 = 0;
    platform::win::WindowRef m_window1;
    platform::win::WindowRef m_window2;

protected:
    virtual int32_t Run() = 0;
    static uint32_t StandardThreadProc(CThreadComplex* self);

    platform::win::Handle m_hWake;
    platform::win::Handle m_hIdle;
    platform::win::Handle m_hStop;

private:
    mutable std::recursive_mutex m_objectLock;
    platform::win::Handle m_thread; // the worker thread, under m_objectLock
    bool m_autoDelete = false;
    uint32_t m_threadId = 0;
    std::deque<std::string> m_texts;
    std::string m_name;
};

// Names a thread of this process for debuggers and tools (at most 8 characters are kept).
void SetThreadName(uint32_t threadId, const std::string& name);
