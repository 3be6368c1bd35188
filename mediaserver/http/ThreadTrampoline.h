#pragma once
// The thread start shared by the folder watcher and the HTTP server's receive thread.
//
// The starter fills a ThreadStartBlock (on its own stack), creates the thread suspended with
// StartThroughTrampoline, resumes it and waits for `started`; from then on the block may go,
// because the thread has copied what it needs. The starter then sets `go` and the thread runs
// `function(argument)`, ending with its result. The two events let the starter finish its own
// bookkeeping (thread id, priority) before the thread body touches shared state.
#include <cstdint>

#include "platform/win/Sync.h"
#include "platform/win/Thread.h"

using ThreadFunction = uint32_t (*)(void* argument);

struct ThreadStartBlock {
    platform::win::Handle started;   // manual-reset, set once the block has been copied
    platform::win::Handle go;        // manual-reset, set by the starter when the body may run
    ThreadFunction function = nullptr;
    void* argument = nullptr;
};

// Body of a thread started through the trampoline: copies the block, sets `started`, waits
// without limit for `go`, drops it and returns function(argument).
uint32_t ThreadTrampoline(const ThreadStartBlock* block);

// Creates the thread, suspended, that runs ThreadTrampoline(block). Null when it cannot be
// created. `block` must stay valid until its `started` event is set.
platform::win::Handle StartThroughTrampoline(const ThreadStartBlock* block, uint32_t* threadId);
