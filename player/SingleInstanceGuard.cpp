/*
 * Settles which process is the first instance and lets a later one find the first one's window.
 * TryLock decides ownership through a named mutex; MarkMainWindow publishes a window property that
 * FindRunningWindow can search for. RemoveMark and ReleaseLock undo these two steps separately.
 */
#include "player/SingleInstanceGuard.h"

#include "platform/win/Folders.h"

#include <filesystem>

#include <unistd.h>

bool SingleInstanceGuard::TryLock(const std::string& name)
{
    bool existed = false;
    auto mutex = platform::win::NamedMutex::CreateMutex(name, existed);
    if (existed)
        return true;
    m_mutex = std::move(mutex);
    return false;
}

std::optional<platform::win::WindowId> SingleInstanceGuard::FindRunningWindow(const std::string& name)
{
    return platform::win::FindWindowWithProp(name);
}

void SingleInstanceGuard::MarkMainWindow(int value)
{
    m_mark = value;
    platform::win::SetProp(PropertyName(), value);
}

void SingleInstanceGuard::RemoveMark(int value)
{
    platform::win::WindowId self;
    self.pid = static_cast<int>(getpid());
    // Compared first, so a property that holds another value by now stays in place.
    if (platform::win::GetProp(self, PropertyName()) == value)
        platform::win::RemoveProp(PropertyName());
}

void SingleInstanceGuard::ReleaseLock()
{
    if (m_mutex)
        m_mutex->Release();
    m_mutex.reset();
}

namespace {
std::string g_nameForTest;
}

void SingleInstanceGuard::SetPropertyNameForTest(const std::string& name) { g_nameForTest = name; }

std::string SingleInstanceGuard::PropertyName()
{
    if (!g_nameForTest.empty())
        return g_nameForTest;
    // stem() drops only the last extension: "player.bin" gives "player".
    std::string name = std::filesystem::path(platform::win::ModuleBaseName()).stem().string();
    return name.empty() ? "ZorvanMediaPlayer" : name;
}
