#pragma once
// The update check: a worker thread asks the updater library beside the program whether a newer
// version exists and, when one does, starts the updater program beside it. The result goes back
// to the user-interface thread as a posted message; nothing here touches a window.
#include "platform/win/Messages.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What a check is given, built from the same parts: the text the library is asked with and the
// updater's argument vector. The vector is never made by splitting the text, so a folder holding
// a double quote or "/T" cannot change the updater's arguments.
struct UpdateArguments {
    // /V "prd=<product>&ver=<version>" /T /P "<folder>"
    std::string text;
    // The text without the /T switch (two blanks stay where it stood): what the updater is given.
    std::string parameters;
    // /V, prd=<product>&ver=<version>, /P, <folder>
    std::vector<std::string> argv;
};

// The product id and version lose their blanks; `folder` is the program folder (a trailing "/"
// is dropped).
UpdateArguments MakeUpdateArguments(const std::string& productVersion, const std::string& folder);

inline constexpr const char* kUpdateProductId = "BrennixMediaPlayer";

class CUpdateThread {
public:
    // The message posted to `resultTarget` when a check ends: wParam kUpdateAvailable,
    // kNoUpdate or kCheckFailed (no library or no export), lParam 1 for a silent check.
    static constexpr uint32_t kMsgResult = platform::win::WM_APP + 105;
    enum Result : uintptr_t { kNoUpdate = 0, kUpdateAvailable = 1, kCheckFailed = 2 };

    CUpdateThread(std::string libraryPath, std::string programPath, UpdateArguments arguments, bool silent,
                  platform::win::WindowRef resultTarget);
    // Only for an object whose thread has ended or never started (see WaitForEnd).
    ~CUpdateThread();
    CUpdateThread(const CUpdateThread&) = delete;
    CUpdateThread& operator=(const CUpdateThread&) = delete;

    // Marks the check running and starts its thread; false when the thread could not start.
    bool CreateThread();
    // The check itself, on the new thread.
    bool InitInstance();

    bool IsRunning() const { return m_running.load(); }
    // Waits up to `limit` for the thread to end; true (and the thread joined) when it did.
    bool WaitForEnd(std::chrono::milliseconds limit);
    // Lets a thread that did not end in time run on: the object must then never be deleted.
    void Abandon();

    const std::string& Parameters() const { return m_arguments.parameters; }
    bool IsSilent() const { return m_silent; }

private:
    const std::string m_libraryPath;
    const std::string m_programPath;
    const UpdateArguments m_arguments;
    const bool m_silent;
    const platform::win::WindowRef m_target;
    std::atomic<bool> m_running{false};
    std::mutex m_lock;
    std::condition_variable m_endedSignal;
    bool m_ended = false;   // under m_lock
    std::thread m_thread;
};
