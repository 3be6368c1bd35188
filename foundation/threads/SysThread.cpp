/*
 * Runs the subclass's Run on its own thread and tracks it with three manual-reset events. Start
 * sets running before creating the thread, so a Run that ends at once still resets it last.
 * Finished is signalled before OnThreadEnd, so Wait blocks on the thread handle instead.
 */
#include "foundation/threads/SysThread.h"

#include "platform/win/Thread.h"

namespace bnx {

using namespace platform::win;

SysThread::SysThread()
    : m_hRunning(CreateEvent(true, false)), m_hStop(CreateEvent(true, false)), m_hFinished(CreateEvent(true, false))
{
}

bool SysThread::IsRunning() { return IsSignaled(m_hRunning); }

bool SysThread::Start(int32_t argument)
{
    if (IsRunning()) {
        SetEvent(m_hStop);
        ResetEvent(m_hRunning);
        Wait();
    }
    m_argument = argument;
    SetEvent(m_hRunning);
    // Cleared only after the wait above; earlier, the old Run could miss its stop.
    ResetEvent(m_hStop);
    ResetEvent(m_hFinished);
    uint32_t id = 0;
    Handle thread = CreateThread([this] { return ThreadProc(); }, &id);
    if (!thread) {
        ResetEvent(m_hRunning);
        return false;
    }
    m_hThread = thread; // the previous, ended thread's handle is dropped here
    m_threadId = id;
    return true;
}

uint32_t SysThread::ThreadProc()
{
    ResetEvent(m_hFinished);
    OnThreadStart();
    const int32_t result = Run(m_argument);
    ResetEvent(m_hRunning);
    SetEvent(m_hFinished);
    OnThreadEnd();
    return static_cast<uint32_t>(result);
}

void SysThread::Stop(bool wait)
{
    if (IsRunning()) {
        SetEvent(m_hStop);
        ResetEvent(m_hRunning);
    }
    if (wait)
        Wait();
}

void SysThread::Wait()
{
    if (m_hThread)
        WaitForSingleObject(m_hThread, INFINITE);
}

} // namespace bnx
