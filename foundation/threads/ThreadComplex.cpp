/*
 * Runs one worker thread and steers it through three events, with a text queue beside it for
 * posted messages. Start clears the old signals and launches the thread, StandardThreadProc wraps
 * Run between two notifications, and Stop signals the thread and may wait for its end. The object
 * lock covers the handle and the queue, and Stop lets go of it before waiting for the thread
 * handle.
 */
#include "foundation/threads/ThreadComplex.h"

#include "platform/win/Thread.h"

using namespace platform::win;

void SetThreadName(uint32_t threadId, const std::string& name)
{
    SetThreadNameById(threadId, name.substr(0, 8));
}

// Idle begins set, so a Stop before the first Start does not block. Stop and idle are manual-reset
// and stay set until cleared, while wake resets itself after releasing one wait.
CThreadComplex::CThreadComplex()
    : m_hWake(CreateEvent(false, false)), m_hIdle(CreateEvent(true, true)), m_hStop(CreateEvent(true, false))
{
}

CThreadComplex::~CThreadComplex()
{
    if (HasThread())
        Stop(false);
}

bool CThreadComplex::HasThread() const
{
    std::lock_guard lock(m_objectLock);
    return m_thread != nullptr;
}

bool CThreadComplex::Start(ThreadProc procedure, int priority, bool autoDelete)
{
    // A stop signal left by an earlier Stop would otherwise end the new Run at once.
    ResetEvent(m_hStop);
    ResetEvent(m_hIdle);
    std::lock_guard lock(m_objectLock);
    uint32_t id = 0;
    // The thread is created suspended and runs only after ResumeThread, so its handle, id and
    // autoDelete flag are stored before the procedure can look at them.
    Handle thread = CreateThread([this, procedure] { return procedure(this); }, &id, true);
    if (!thread) {
        // Nothing will ever signal idle for a thread that does not exist.
        SetEvent(m_hIdle);
        return false;
    }
    m_thread = thread;
    m_threadId = id;
    m_autoDelete = autoDelete;
    SetThreadPriority(thread, priority);
    if (!m_name.empty())
        SetThreadNameById(id, m_name);
    ResumeThread(thread);
    return true;
}

bool CThreadComplex::StartWorker(int priority, bool autoDelete)
{
    return Start(&CThreadComplex::StandardThreadProc, priority, autoDelete);
}

// With autoDelete the handle is dropped before code 7 goes out, so observers of that code already
// find HasThread false. The idle signal here comes last, after the observers have been told.
uint32_t CThreadComplex::StandardThreadProc(CThreadComplex* self)
{
    self->Notify(kNotifyStarted, nullptr);
    const int32_t result = self->Run();
    {
        std::lock_guard lock(self->m_objectLock);
        if (self->m_autoDelete)
            self->m_thread.reset();
    }
    self->Notify(kNotifyFinished, nullptr);
    SetEvent(self->m_hIdle);
    return static_cast<uint32_t>(result);
}

void CThreadComplex::Stop(bool noWait)
{
    std::unique_lock lock(m_objectLock);
    if (m_thread) {
        SetThreadPriority(m_thread, THREAD_PRIORITY_ABOVE_NORMAL);
        lock.unlock();
        SetEvent(m_hStop);
        SetEvent(m_hWake);
    }
    if (noWait)
        return;
    WaitForSingleObject(m_hIdle, INFINITE);
    if (!lock.owns_lock())
        lock.lock();
    if (m_thread) {
        // Idle alone does not prove the thread has ended, since Run may signal it between pieces
        // of work. The wait uses a copy of the handle with the lock released, because the ending
        // thread takes that lock itself.
        Handle thread = m_thread;
        lock.unlock();
        WaitForSingleObject(thread, INFINITE);
        lock.lock();
        // The thread may have forgotten itself meanwhile, or another may have been started; only
        // the handle that was waited for is cleared.
        if (m_thread == thread)
            m_thread.reset();
    }
}

void CThreadComplex::Wake()
{
    if (!HasThread())
        return;
    ResetEvent(m_hIdle);
    ResetEvent(m_hStop);
    SetEvent(m_hWake);
}

void CThreadComplex::SetThreadName(const std::string& name)
{
    std::lock_guard lock(m_objectLock);
    // Without a thread the name is just kept, and the next Start applies it.
    m_name = name.substr(0, 8);
    if (m_thread)
        SetThreadNameById(m_threadId, m_name);
}

void CThreadComplex::QueueText(const std::string& text)
{
    std::lock_guard lock(m_objectLock);
    m_texts.push_back(text);
}

std::optional<std::string> CThreadComplex::TakeText()
{
    std::lock_guard lock(m_objectLock);
    if (m_texts.empty())
        return std::nullopt;
    std::string text = std::move(m_texts.front());
    m_texts.pop_front();
    return text;
}

void CThreadComplex::PostNotification(int16_t type, int16_t value, const std::string& text)
{
    if (!m_message1 || !m_message2 || m_window1.expired() || m_window2.expired())
        return;
    const bool first = type == 0 || type == 4 || type == 6;
    const WindowRef& window = first ? m_window1 : m_window2;
    const uint32_t message = first ? m_message1 : m_message2;
    // Tested before queueing, because a text without its message would pair later messages with
    // the wrong texts.
    if (!IsWindow(window))
        return;
    QueueText(text);
    // Going through uint16_t keeps a negative value from spilling into higher bits: value -1 with
    // type 6 gives 0xFFFF0006, and value 3 with type 4 gives 0x00030004.
    const uintptr_t wParam = (static_cast<uintptr_t>(static_cast<uint16_t>(value)) << 16) |
                             static_cast<uint16_t>(type);
    PostMessage(window, message, wParam, reinterpret_cast<intptr_t>(this));
}
