#include "mediaserver/http/HttpWorkerPool.h"

#include "platform/win/Thread.h"

using namespace platform::win;

namespace {
// Completion key of the end marker; work items travel with key 0.
constexpr uintptr_t kShutdownKey = 1;
constexpr uint32_t kNotEnoughMemory = 8;
} // namespace

HttpWorkerPool::~HttpWorkerPool()
{
    Shutdown();
}

uint32_t HttpWorkerPool::Initialize(int threads, Handler handler, Handler discard)
{
    Shutdown();
    m_port = std::make_unique<CompletionPort>();
    m_handler = std::move(handler);
    m_discard = std::move(discard);
    for (int i = 0; i < threads; ++i) {
        Handle thread = CreateThread([this] {
            SetCurrentThreadName("HttpWorker");
            WorkerLoop();
            return 0u;
        });
        if (!thread) {
            Shutdown();
            return kNotEnoughMemory;
        }
        m_threads.push_back(std::move(thread));
    }
    return 0;
}

bool HttpWorkerPool::QueueRequest(void* item)
{
    return m_port && m_port->PostQueuedCompletionStatus(0, 0, item);
}

void HttpWorkerPool::WorkerLoop()
{
    CompletionPacket packet;
    while (m_port->GetQueuedCompletionStatus(packet, INFINITE)) {
        if (packet.completionKey == kShutdownKey)
            return;
        m_handler(packet.overlapped);
    }
}

void HttpWorkerPool::Shutdown(uint32_t waitMs)
{
    if (!m_port)
        return;
    for (size_t i = 0; i < m_threads.size(); ++i)
        m_port->PostQueuedCompletionStatus(0, kShutdownKey, nullptr);
    for (const Handle& thread : m_threads)
        WaitForSingleObject(thread, waitMs);
    m_port->Close();
    // Left behind only when a thread missed its time; the port refuses new posts by now.
    CompletionPacket packet;
    while (m_port->GetQueuedCompletionStatus(packet, 0)) {
        if (packet.completionKey != kShutdownKey && m_discard)
            m_discard(packet.overlapped);
    }
    bool allEnded = true;
    for (const Handle& thread : m_threads)
        allEnded = allEnded && IsSignaled(thread);
    m_threads.clear();
    // A thread that is still running keeps using the port; it is leaked rather than freed
    // under it.
    if (allEnded)
        m_port.reset();
    else
        (void)m_port.release();
}
