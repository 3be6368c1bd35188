#pragma once
// Observer subject.
//
// Observers are called on the notifying thread with the subject's lock held. An observer may
// call back into the same subject on that thread (the lock is re-entrant), but must not wait
// for another thread that notifies or attaches to the same subject. The subject does not own
// its observers.
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class CSubject;

class CObserver {
public:
    virtual void OnNotify(CSubject* subject, int32_t code, void* data) = 0;
    virtual ~CObserver() = default;

    // 1 while the subject is calling this observer in a notification (see CSubject).
    uint8_t m_inNotification = 0;
};

class CSubject {
public:
    CSubject() = default;
    virtual ~CSubject() = default;
    CSubject(const CSubject&) = delete;
    CSubject& operator=(const CSubject&) = delete;

    // False when the observer is already attached; else appends it (atEnd) or puts it first.
    bool Attach(CObserver* observer, bool atEnd = true);
    // Empties the list (the observers themselves are not touched); always true.
    bool DetachAll();
    // Calls every observer in list order; an observer attached by a callback during the walk
    // is reached in the same notification.
    void Notify(int32_t code, void* data);
    // Calls `visit` for every observer in list order under the subject's lock, for subjects
    // whose observers have callbacks beyond OnNotify (the same rules as Notify apply).
    void ForEachObserver(const std::function<void(CObserver*)>& visit);
    int32_t GetLastCode() const;
    size_t GetObserverCount() const;

private:
    std::vector<CObserver*> m_observers;
    mutable std::recursive_mutex m_lock;
    int32_t m_lastCode = 0;
};
