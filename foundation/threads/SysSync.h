#pragma once
// Synchronisation wrappers owned by the engine's worker threads and their owners.
// Each object owns its kernel object; a failed creation leaves it null and every later
// operation then returns false. None of them needs further locking.
#include "platform/win/Sync.h"

#include <mutex>

class SysHandle {
public:
    SysHandle() : m_hEvent(platform::win::CreateEvent(true, false)) {} // manual reset, unsignalled
    virtual ~SysHandle() = default;
    SysHandle(const SysHandle&) = delete;
    SysHandle& operator=(const SysHandle&) = delete;

    bool Set() { return platform::win::SetEvent(m_hEvent); }
    bool Reset() { return platform::win::ResetEvent(m_hEvent); }
    const platform::win::Handle& GetHandle() const { return m_hEvent; }

private:
    platform::win::Handle m_hEvent;
};

// Re-entrant for the thread that holds it, like a Windows critical section.
class SysCriticalSection {
public:
    SysCriticalSection() = default;
    virtual ~SysCriticalSection() = default;
    SysCriticalSection(const SysCriticalSection&) = delete;
    SysCriticalSection& operator=(const SysCriticalSection&) = delete;

    void Lock() { m_cs.lock(); }
    void Unlock() { m_cs.unlock(); }
    // For std::lock_guard and friends.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    std::recursive_mutex m_cs;
};

class SysSemaphore {
public:
    explicit SysSemaphore(long maximumCount)
        : m_hSemaphore(platform::win::CreateSemaphore(0, maximumCount)), m_maximumCount(maximumCount)
    {
    }
    virtual ~SysSemaphore() = default;
    SysSemaphore(const SysSemaphore&) = delete;
    SysSemaphore& operator=(const SysSemaphore&) = delete;

    bool Release(long count, long* previousCount = nullptr)
    {
        return platform::win::ReleaseSemaphore(m_hSemaphore, count, previousCount);
    }
    // Drops every pending count (between passes): a new semaphore with count 0.
    bool Recreate()
    {
        m_hSemaphore = platform::win::CreateSemaphore(0, m_maximumCount);
        return m_hSemaphore != nullptr;
    }
    const platform::win::Handle& GetHandle() const { return m_hSemaphore; }
    long GetMaximumCount() const { return m_maximumCount; }

private:
    platform::win::Handle m_hSemaphore;
    long m_maximumCount;
};
