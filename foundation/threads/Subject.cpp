/*
 * Keeps an ordered list of observer pointers and calls them in turn under one re-entrant lock.
 * Attach refuses a pointer already listed, so no observer is entered twice. Notify stores the code
 * before the first call, so a callback that asks GetLastCode gets the current one.
 */
#include "foundation/threads/Subject.h"

#include <algorithm>

bool CSubject::Attach(CObserver* observer, bool atEnd)
{
    std::lock_guard lock(m_lock);
    if (std::find(m_observers.begin(), m_observers.end(), observer) != m_observers.end())
        return false;
    if (atEnd) {
        observer->m_inNotification = 0;
        m_observers.push_back(observer);
    } else {
        observer->m_inNotification = 1;
        m_observers.insert(m_observers.begin(), observer);
    }
    return true;
}

bool CSubject::DetachAll()
{
    std::lock_guard lock(m_lock);
    m_observers.clear();
    return true;
}

void CSubject::Notify(int32_t code, void* data)
{
    std::lock_guard lock(m_lock);
    m_lastCode = code;
    // Index and size are read afresh each round, since a callback may append and reallocate the
    // vector; DetachAll from a callback ends the walk.
    for (size_t i = 0; i < m_observers.size(); ++i) {
        CObserver* observer = m_observers[i];
        if (!observer)
            break;
        observer->m_inNotification = 1;
        observer->OnNotify(this, code, data);
    }
    for (CObserver* observer : m_observers)
        if (observer)
            observer->m_inNotification = 0;
}

void CSubject::ForEachObserver(const std::function<void(CObserver*)>& visit)
{
    std::lock_guard lock(m_lock);
    for (size_t i = 0; i < m_observers.size(); ++i)
        if (m_observers[i])
            visit(m_observers[i]);
}

int32_t CSubject::GetLastCode() const
{
    std::lock_guard lock(m_lock);
    return m_lastCode;
}

size_t CSubject::GetObserverCount() const
{
    std::lock_guard lock(m_lock);
    return m_observers.size();
}
