/*
 * Runs a service's main function in the foreground, turns SIGTERM and SIGINT into stop requests
 * and sends status reports to systemd. A signal travels as one byte from the signal handler
 * through a pipe to a control thread, where ordinary code may run. The dispatcher and
 * StopSignalWatch share one process-wide hub, so whichever acquires it first shuts the other out
 * until it releases. SetServiceStatus reports only through a handle that
 * RegisterServiceCtrlHandler has marked as registered.
 */
#include "platform/service/ServiceControl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

namespace platform::service {

namespace {

// The write end of the signal pipe while someone holds the signals; -1 otherwise. The signal
// handler only writes one byte to it, which is async-signal-safe.
std::atomic<int> g_signalFd{-1};

void OnSignal(int signal)
{
    // write may change errno while the interrupted code is about to read it, so the old value is
    // put back at the end.
    const int saved = errno;
    const int fd = g_signalFd.load();
    if (fd >= 0) {
        // The byte is the signal number, 15 for SIGTERM or 2 for SIGINT, so it cannot be mistaken
        // for the 0 with which Release ends the thread.
        const unsigned char byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
    }
    errno = saved;
}

// The one holder of SIGTERM and SIGINT in the process: the signal pipe, the control thread
// that turns each signal into SERVICE_CONTROL_STOP, and the handler it calls. Stops that
// arrive before a handler is set are kept and delivered when it is.
class SignalHub {
public:
    long Acquire(HandlerFunction handler)
    {
        std::lock_guard holding(m_holdLock);
        if (m_held)
            return ERROR_SERVICE_ALREADY_RUNNING;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return ERROR_NOT_ENOUGH_RESOURCES;
        // A flood of signals must never block the handler: extra bytes are simply lost.
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        m_readFd = fds[0];
        m_writeFd = fds[1];
        {
            std::lock_guard lock(m_lock);
            m_handler = std::move(handler);
            // Stops counted for an earlier holder must not reach this one.
            m_pendingStops = 0;
        }
        try {
            m_thread = std::thread([this] { ControlThread(); });
        } catch (...) {
            close(m_readFd);
            close(m_writeFd);
            return ERROR_NOT_ENOUGH_RESOURCES;
        }
        // The descriptor is published before the actions are installed, so the first signal to
        // reach OnSignal already finds the pipe and its reader.
        g_signalFd = m_writeFd;
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, &m_oldTerm);
        sigaction(SIGINT, &action, &m_oldInt);
        m_held = true;
        return 0;
    }

    void Release()
    {
        std::lock_guard holding(m_holdLock);
        if (!m_held)
            return;
        // The earlier actions come back before the descriptor is withdrawn, and the pipe is closed
        // only after the join, because the control thread reads from it until then.
        sigaction(SIGTERM, &m_oldTerm, nullptr);
        sigaction(SIGINT, &m_oldInt, nullptr);
        g_signalFd = -1;
        // The pipe is read in order, so signals queued ahead of this byte are still handled before
        // the thread ends.
        const unsigned char quit = 0;
        [[maybe_unused]] const ssize_t written = write(m_writeFd, &quit, 1);
        m_thread.join();
        close(m_readFd);
        close(m_writeFd);
        {
            std::lock_guard lock(m_lock);
            m_handler = nullptr;
        }
        m_held = false;
    }

    void SetHandler(HandlerFunction handler)
    {
        int pending = 0;
        {
            // Storing the handler and taking the count under one lock means that ControlThread
            // either counted a stop before this point or sees the new handler after it. No stop is
            // both counted and delivered directly.
            std::lock_guard lock(m_lock);
            m_handler = handler;
            pending = m_pendingStops;
            m_pendingStops = 0;
        }
        // Kept stops are delivered on the registering thread, before RegisterServiceCtrlHandler
        // returns. Two signals that came early give two calls.
        for (int i = 0; i < pending; ++i)
            handler(SERVICE_CONTROL_STOP);
    }

private:
    void ControlThread()
    {
        while (true) {
            unsigned char byte = 0;
            const ssize_t n = read(m_readFd, &byte, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || byte == 0)
                return;
            // The handler is copied under the lock and called without it, so a slow handler does
            // not hold up SetHandler.
            HandlerFunction handler;
            {
                std::lock_guard lock(m_lock);
                if (!m_handler) {
                    ++m_pendingStops;
                    continue;
                }
                handler = m_handler;
            }
            handler(SERVICE_CONTROL_STOP);
        }
    }

    std::mutex m_holdLock;   // Acquire and Release
    bool m_held = false;
    int m_readFd = -1;
    int m_writeFd = -1;
    std::thread m_thread;
    struct sigaction m_oldTerm {};
    struct sigaction m_oldInt {};

    std::mutex m_lock;       // the handler and the stops kept for it
    HandlerFunction m_handler;
    int m_pendingStops = 0;
};

SignalHub& Hub()
{
    static SignalHub hub;
    return hub;
}

} // namespace

// Lives on the stack of StartServiceCtrlDispatcher; a status handle is a plain pointer to it and
// dangles once the dispatcher has returned.
class ServiceStatusHandle {
public:
    std::string name;
    bool registered = false;
};

namespace {
std::mutex g_dispatcherLock;
ServiceStatusHandle* g_running = nullptr;   // the running dispatcher's service
} // namespace

long StartServiceCtrlDispatcher(const std::vector<SERVICE_TABLE_ENTRY>& table)
{
    if (table.empty() || table.front().serviceName.empty() || !table.front().serviceMain)
        return ERROR_INVALID_PARAMETER_CODE;
    // No handler exists yet, so stops that arrive before the service main registers one are
    // counted instead of ending the process.
    const long acquired = Hub().Acquire(nullptr);
    if (acquired != 0)
        return acquired;
    ServiceStatusHandle service;
    service.name = table.front().serviceName;
    {
        std::lock_guard lock(g_dispatcherLock);
        g_running = &service;
    }
    table.front().serviceMain({service.name});
    {
        std::lock_guard lock(g_dispatcherLock);
        // Cleared while the service object still exists, so a registration that starts later finds
        // null and fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
        g_running = nullptr;
    }
    Hub().Release();
    return 0;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const std::string& serviceName, HandlerFunction handler,
                                                 long* error)
{
    auto fail = [&](long code) -> SERVICE_STATUS_HANDLE {
        if (error)
            *error = code;
        return nullptr;
    };
    if (!handler)
        return fail(ERROR_INVALID_PARAMETER_CODE);
    ServiceStatusHandle* service = nullptr;
    {
        std::lock_guard lock(g_dispatcherLock);
        service = g_running;
    }
    if (!service || service->name != serviceName)
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    service->registered = true;
    Hub().SetHandler(std::move(handler));
    if (error)
        *error = 0;
    return service;
}

std::string NotifyMessageFor(const SERVICE_STATUS& status)
{
    std::string message;
    switch (status.dwCurrentState) {
    case SERVICE_START_PENDING:
        message = "STATUS=Starting";
        break;
    case SERVICE_RUNNING:
        message = "READY=1\nSTATUS=Running";
        break;
    case SERVICE_STOP_PENDING:
        message = "STOPPING=1\nSTATUS=Stopping";
        break;
    case SERVICE_STOPPED:
        if (status.dwWin32ExitCode == 0) {
            message = "STATUS=Stopped";
        } else {
            // "0x", eight digits and the terminator take 11 bytes. Exit code 5 is written as
            // 0x00000005.
            char code[16];
            std::snprintf(code, sizeof(code), "0x%08X", status.dwWin32ExitCode);
            message = std::string("STATUS=Stopped with exit code ") + code;
        }
        break;
    case SERVICE_PAUSED:
        message = "STATUS=Paused";
        break;
    // The continue and pause pending states land here too, as does an unknown number.
    default:
        message = "STATUS=Changing state";
        break;
    }
    // A pending state with a wait hint asks systemd for that much more time.
    const bool pending = status.dwCurrentState == SERVICE_START_PENDING ||
                         status.dwCurrentState == SERVICE_STOP_PENDING ||
                         status.dwCurrentState == SERVICE_CONTINUE_PENDING ||
                         status.dwCurrentState == SERVICE_PAUSE_PENDING;
    // systemd wants microseconds: a hint of 3000 gives 3000000. The value is widened first because
    // a 32-bit product would overflow for hints above 4294967 ms.
    if (pending && status.dwWaitHint > 0)
        message += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status.dwWaitHint} * 1000);
    return message;
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status)
{
    if (!handle || !handle->registered)
        return false;
    // sd_notify answers 0 when $NOTIFY_SOCKET is not set: nobody to tell is no failure.
    return sd_notify(0, NotifyMessageFor(status).c_str()) >= 0;
}

StopSignalWatch::~StopSignalWatch()
{
    Stop();
}

bool StopSignalWatch::Start(HandlerFunction handler)
{
    if (m_running || !handler)
        return false;
    m_running = Hub().Acquire(std::move(handler)) == 0;
    return m_running;
}

void StopSignalWatch::Stop()
{
    // Release does not check who holds the hub, so without this test an idle watch, even in its
    // destructor, would take the signals away from a running dispatcher.
    if (!m_running)
        return;
    Hub().Release();
    m_running = false;
}

} // namespace platform::service
