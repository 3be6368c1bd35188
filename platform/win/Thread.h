#pragma once
// Threads that can be waited on like kernel objects.
//
// CreateThread starts `body` on a new system thread and returns a Handle that becomes
// signalled when the body has returned; it can be waited on any number of times, by any
// number of threads, and outlives the thread. The thread owns nothing of the caller's: the
// body's captures are destroyed on the thread before the handle is signalled.
#include "platform/win/Sync.h"

#include <cstdint>
#include <functional>
#include <string>

namespace platform::win {

// Priorities in the Windows scale; on Linux they map to the thread's nice value. Raising a
// priority above normal needs privileges and is then silently kept at normal.
inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;

// Starts the thread at once (suspended == false) or when ResumeThread is called.
// Returns null when the thread cannot be created. `threadId` receives the new thread's id.
Handle CreateThread(std::function<uint32_t()> body, uint32_t* threadId = nullptr,
                    bool suspended = false);
bool ResumeThread(const Handle& thread);
// True and the body's result once the thread has ended; false while it runs.
bool GetExitCodeThread(const Handle& thread, uint32_t* exitCode);
bool SetThreadPriority(const Handle& thread, int priority);
int GetThreadPriority(const Handle& thread);
// The calling thread's id (the kernel's thread id) and name (at most 15 bytes are kept).
uint32_t GetCurrentThreadId();
void SetCurrentThreadName(const std::string& name);
// Names another thread of this process by its id.
void SetThreadNameById(uint32_t threadId, const std::string& name);

// Fault injection for tests: the next `count` CreateThread calls fail as if the system had no
// resources left.
void FailNextThreadCreations(int count);

} // namespace platform::win
