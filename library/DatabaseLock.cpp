#include "library/DatabaseLock.h"

namespace library {

std::recursive_mutex& DatabaseMutex()
{
    // Never destroyed: threads that outlive main's locals may still finish an operation.
    static auto* mutex = new std::recursive_mutex;
    return *mutex;
}

} // namespace library
