#pragma once
// The one process-wide lock of the media library.
//
// Every public operation of CMediaLibrary holds it for its whole run, so statements from the
// ContentDirectory, HTTP and folder-watch threads never overlap on the one connection. It is
// recursive because public operations call each other (Open runs ExecuteSQL, AddObject runs
// the thumbnail code, which updates the row it just wrote) and callers such as the folder
// watcher hold it across several calls. It exists from program start to program end.
#include <mutex>

namespace library {

std::recursive_mutex& DatabaseMutex();

// Holds the database lock for the life of the object.
class DbLock {
public:
    DbLock() : m_lock(DatabaseMutex()) {}
    DbLock(const DbLock&) = delete;
    DbLock& operator=(const DbLock&) = delete;

private:
    std::lock_guard<std::recursive_mutex> m_lock;
};

} // namespace library
