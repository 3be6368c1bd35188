#pragma once
// The single-instance rule of the player: a named mutex held by the first instance and a window
// property that marks its main window once it is shown, both named after the executable.
// Everything here runs on the user-interface thread.
#include "platform/win/CopyData.h"

#include <memory>
#include <optional>
#include <string>

class SingleInstanceGuard {
public:
    // Creates the mutex with initial ownership. True when another instance already held it (the
    // handle is then closed again); false when this instance now holds it.
    bool TryLock(const std::string& name);
    // The live window of a process that carries the property `name`.
    std::optional<platform::win::WindowId> FindRunningWindow(const std::string& name);
    // Stores the value and marks this process's main window with the executable's base name.
    void MarkMainWindow(int value);
    // Removes the mark when its value is `value`.
    void RemoveMark(int value);
    void ReleaseLock();
    bool HoldsLock() const { return m_mutex && m_mutex->Owned(); }

    // The name of the mutex and the property: the executable's file name without extension.
    static std::string PropertyName();
    // Tests that run the player inside a test program take the player's name (empty: the
    // executable's again).
    static void SetPropertyNameForTest(const std::string& name);

private:
    int m_mark = 0;
    std::unique_ptr<platform::win::NamedMutex> m_mutex;
};
