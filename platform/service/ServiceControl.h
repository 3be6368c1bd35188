#pragma once
// Running as a service: the control dispatcher, the control handler and status reports.
//
// Contract
// - There is no service manager to connect to: the program runs in the foreground, and
//   StartServiceCtrlDispatcher calls the table's service main function on the calling thread
//   and returns when it has returned. Only one dispatcher runs in a process at a time.
// - Control requests are signals. While a dispatcher runs, a handler registered with
//   RegisterServiceCtrlHandler is called with SERVICE_CONTROL_STOP on the dispatcher's own
//   control thread whenever SIGTERM or SIGINT arrives (once per signal). The handler must not
//   block: it reports a status and posts a message, as the service main's thread does the work.
//   The handler and the control thread end when the dispatcher returns; after that the two
//   signals have their earlier actions again.
// - Status reports go to systemd through $NOTIFY_SOCKET when the variable is set (started by
//   a unit of Type=notify): SERVICE_RUNNING is readiness ("READY=1"), SERVICE_STOP_PENDING is
//   "STOPPING=1", every state also sets a STATUS text. Without the variable a report does
//   nothing and succeeds, so the same program runs by hand.
// - StopSignalWatch is the same signal handling for a program that runs without a
//   dispatcher (the local-server mode): it calls its handler with SERVICE_CONTROL_STOP on its
//   own thread. Only one watch or dispatcher holds the signals at a time.
// - Errors are Windows error numbers (ERROR_...), or false; nothing throws.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::service {

// Current states.
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_PAUSED = 7;

// Control codes that reach a handler.
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

// Controls a service accepts (bits of dwControlsAccepted).
inline constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
inline constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;

inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_INTERACTIVE_PROCESS = 0x100;

// Error numbers of this layer.
inline constexpr long ERROR_INVALID_PARAMETER_CODE = 87;
inline constexpr long ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr long ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr long ERROR_NOT_ENOUGH_RESOURCES = 8;

struct SERVICE_STATUS {
    uint32_t dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    uint32_t dwCurrentState = SERVICE_STOPPED;
    uint32_t dwControlsAccepted = 0;
    uint32_t dwWin32ExitCode = 0;
    uint32_t dwServiceSpecificExitCode = 0;
    uint32_t dwCheckPoint = 0;
    uint32_t dwWaitHint = 0;   // milliseconds
};

// The service's main function: receives the service name as its only argument.
using ServiceMainFunction = std::function<void(const std::vector<std::string>& args)>;
using HandlerFunction = std::function<void(uint32_t control)>;

struct SERVICE_TABLE_ENTRY {
    std::string serviceName;
    ServiceMainFunction serviceMain;
};

// Runs the first entry's main function on the calling thread (a process runs one service).
// 0 once it has returned; ERROR_INVALID_PARAMETER for an empty table or entry,
// ERROR_SERVICE_ALREADY_RUNNING while another dispatcher or a StopSignalWatch holds the
// signals, ERROR_NOT_ENOUGH_RESOURCES when the control thread cannot be started.
long StartServiceCtrlDispatcher(const std::vector<SERVICE_TABLE_ENTRY>& table);

// Names the running service's status. Valid until the dispatcher returns.
class ServiceStatusHandle;
using SERVICE_STATUS_HANDLE = ServiceStatusHandle*;

// Installs `handler` for the service `serviceName` of the running dispatcher. Null (with the
// error in *error when given) outside a dispatcher, for another name or an empty handler.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const std::string& serviceName, HandlerFunction handler,
                                                 long* error = nullptr);

// Reports the status (see the contract). False for a null handle or when systemd refused the
// message.
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status);

// The message SetServiceStatus sends to systemd for a status.
std::string NotifyMessageFor(const SERVICE_STATUS& status);

// SIGTERM and SIGINT as stop requests outside a dispatcher (see the contract).
class StopSignalWatch {
public:
    StopSignalWatch() = default;
    ~StopSignalWatch();
    StopSignalWatch(const StopSignalWatch&) = delete;
    StopSignalWatch& operator=(const StopSignalWatch&) = delete;

    // False when the signals are held already or the watch thread cannot be started.
    bool Start(HandlerFunction handler);
    // Ends the watch (waits for a handler call in progress); the signals get their earlier
    // actions back. Must not be called from the handler.
    void Stop();
    bool IsRunning() const { return m_running; }

private:
    bool m_running = false;
};

} // namespace platform::service
