/*
 * Runs functions on detached threads behind waitable handles. CreateThread returns once the new
 * thread has published its kernel id; the thread then holds until it is started, runs the body,
 * and records its exit code and end under the wait lock of Sync.h, which satisfies waits on the
 * handle. Start flag, id and priority are guarded by the object's own mutex instead. The running
 * thread shares ownership of its object, so dropping the handle does not end it.
 */
#include "platform/win/Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>

namespace platform::win {

namespace {
// Tested from the lowest priority up. Zero and everything above it give nice 0, as negative nice
// values ordinarily need privileges.
int NiceFor(int priority)
{
    if (priority <= THREAD_PRIORITY_IDLE)
        return 19;
    if (priority <= THREAD_PRIORITY_LOWEST)
        return 10;
    if (priority < 0)
        return 5;
    return 0;
}

class ThreadObject final : public Waitable {
public:
    explicit ThreadObject(std::function<uint32_t()> body) : m_body(std::move(body)) {}

    bool Launch(bool suspended)
    {
        m_started = !suspended;
        try {
            // The captured reference keeps the object alive until Main returns, even if the caller
            // drops its handle at once.
            auto self = std::static_pointer_cast<ThreadObject>(m_self.lock());
            std::thread t([self] { self->Main(); });
            t.detach();
        } catch (...) {
            return false;
        }
        // Wait until the thread has published its id, so callers can name it at once.
        std::unique_lock lock(m_mutex);
        // Also ends for a suspended thread, because Main publishes the id before it waits to be
        // started.
        m_cv.wait(lock, [this] { return m_tid != 0; });
        return true;
    }

    // Sets a flag rather than counting, so one call is enough and repeats change nothing.
    void Resume()
    {
        std::lock_guard lock(m_mutex);
        m_started = true;
        m_cv.notify_all();
    }

    uint32_t Tid()
    {
        std::lock_guard lock(m_mutex);
        return m_tid;
    }

    bool ExitCode(uint32_t* code)
    {
        // Main writes the end flag and the code under this lock, not under m_mutex.
        auto lock = LockWaitState();
        if (!m_ended)
            return false;
        if (code)
            *code = m_exitCode;
        return true;
    }

    void SetPriority(int priority)
    {
        std::lock_guard lock(m_mutex);
        m_priority = priority;
        // On Linux a thread id given here changes the nice value of that thread alone.
        if (m_tid)
            setpriority(PRIO_PROCESS, static_cast<id_t>(m_tid), NiceFor(priority));
    }

    int Priority()
    {
        std::lock_guard lock(m_mutex);
        return m_priority;
    }

    // Weak, since an owning reference to itself would keep the object from ever being freed. Must
    // be set before Launch.
    std::weak_ptr<Waitable> m_self;

protected:
    // Nothing is consumed by a wait, so an ended thread stays signalled for later ones.
    bool IsSignaledLocked() const override { return m_ended; }

private:
    void Main()
    {
        {
            std::unique_lock lock(m_mutex);
            m_tid = static_cast<uint32_t>(syscall(SYS_gettid));
            m_cv.notify_all();
            m_cv.wait(lock, [this] { return m_started; });
            if (m_priority != THREAD_PRIORITY_NORMAL)
                setpriority(PRIO_PROCESS, static_cast<id_t>(m_tid), NiceFor(m_priority));
        }
        uint32_t code = 0;
        {
            // The inner scope destroys the body and its captures before the end is signalled, so
            // whoever waited for the thread can rely on them being gone.
            auto body = std::move(m_body);
            code = body();
        }
        // Code and flag change together, so a satisfied wait finds the exit code ready.
        ChangeSignalState([&] {
            m_exitCode = code;
            m_ended = true;
        });
    }

    std::function<uint32_t()> m_body;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint32_t m_tid = 0;
    bool m_started = false;
    int m_priority = THREAD_PRIORITY_NORMAL;
    bool m_ended = false;      // under the wait lock
    uint32_t m_exitCode = 0;   // under the wait lock
};
} // namespace

namespace {
std::atomic<int> g_failThreadCreations{0};
}

void FailNextThreadCreations(int count) { g_failThreadCreations = count; }

Handle CreateThread(std::function<uint32_t()> body, uint32_t* threadId, bool suspended)
{
    if (!body)
        return nullptr;
    // A failed exchange reloads n and tries again, so each count fails exactly one call: after a
    // count of 2, three simultaneous calls give two null handles.
    for (int n = g_failThreadCreations.load(); n > 0;)
        if (g_failThreadCreations.compare_exchange_weak(n, n - 1))
            return nullptr;
    auto thread = std::make_shared<ThreadObject>(std::move(body));
    thread->m_self = thread;
    if (!thread->Launch(suspended))
        return nullptr;
    if (threadId)
        *threadId = thread->Tid();
    return thread;
}

bool ResumeThread(const Handle& thread)
{
    auto* t = dynamic_cast<ThreadObject*>(thread.get());
    if (!t)
        return false;
    t->Resume();
    return true;
}

bool GetExitCodeThread(const Handle& thread, uint32_t* exitCode)
{
    auto* t = dynamic_cast<ThreadObject*>(thread.get());
    // False for a thread still running too, with exitCode left untouched.
    return t && t->ExitCode(exitCode);
}

bool SetThreadPriority(const Handle& thread, int priority)
{
    auto* t = dynamic_cast<ThreadObject*>(thread.get());
    if (!t)
        return false;
    t->SetPriority(priority);
    return true;
}

int GetThreadPriority(const Handle& thread)
{
    auto* t = dynamic_cast<ThreadObject*>(thread.get());
    // Other handles answer normal priority, which cannot be told from a thread that has it.
    return t ? t->Priority() : THREAD_PRIORITY_NORMAL;
}

uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void SetCurrentThreadName(const std::string& name)
{
    // Linux allows 15 bytes plus the terminator and rejects a longer name instead of cutting it.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void SetThreadNameById(uint32_t threadId, const std::string& name)
{
    // /proc/self/task/<tid>/comm is the one way to name a thread known only by its id.
    std::string path = "/proc/self/task/" + std::to_string(threadId) + "/comm";
    // If the thread has already ended the open fails and the call does nothing.
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(name.substr(0, 15).c_str(), f);
        std::fclose(f);
    }
}

} // namespace platform::win
