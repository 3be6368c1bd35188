/*
 * Both halves of a two-event thread start: the created thread copies its block, reports that, and
 * runs the function once it is released.
 */
#include "mediaserver/http/ThreadTrampoline.h"

using namespace platform::win;

uint32_t ThreadTrampoline(const ThreadStartBlock* block)
{
    const ThreadFunction function = block->function;
    void* const argument = block->argument;
    // The thread's own copy, usable after the starter's block is gone.
    Handle go = block->go;
    SetEvent(block->started);   // `block` may vanish from here on
    WaitForSingleObject(go, INFINITE);
    go.reset();
    return function(argument);
}

Handle StartThroughTrampoline(const ThreadStartBlock* block, uint32_t* threadId)
{
    return CreateThread([block] { return ThreadTrampoline(block); }, threadId, true);
}
