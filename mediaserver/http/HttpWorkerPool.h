#pragma once
// The pool of HTTP worker threads on one completion port.
//
// Contract
// - Initialize starts the threads on a new port; each thread takes packets in arrival order
//   and runs the handler with the packet's item. QueueRequest may be called from any thread
//   while the pool runs. The handler owns the item it is given (it frees it).
// - Shutdown posts one end marker per thread behind everything already queued, so queued
//   items are still handled; it waits up to `waitMs` for each thread. Items that no thread
//   took (a thread that did not end in time) are handed to the discard function, so none leaks.
// - Initialize, Shutdown and the destructor belong to one owner thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/win/CompletionPort.h"
#include "platform/win/Sync.h"

class HttpWorkerPool {
public:
    using Handler = std::function<void(void* item)>;

    HttpWorkerPool() = default;
    ~HttpWorkerPool();
    HttpWorkerPool(const HttpWorkerPool&) = delete;
    HttpWorkerPool& operator=(const HttpWorkerPool&) = delete;

    // Starts `threads` workers. Returns 0, or 8 (not enough memory) when a thread cannot be
    // made; the threads started so far are then shut down again.
    uint32_t Initialize(int threads, Handler handler, Handler discard);
    // False when the pool is not running (the item stays the caller's).
    bool QueueRequest(void* item);
    void Shutdown(uint32_t waitMs = 36000);
    int ThreadCount() const { return static_cast<int>(m_threads.size()); }

private:
    void WorkerLoop();

    std::unique_ptr<platform::win::CompletionPort> m_port;
    std::vector<platform::win::Handle> m_threads;
    Handler m_handler;
    Handler m_discard;
};
