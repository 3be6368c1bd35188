#pragma once
// mediaserver/service/: the media sharing service, ZorvanService: its command line, registration,
// start-up, message loop and shutdown.
//
// CServiceModule: the media sharing service's one module object. It registers and
// unregisters the program, and runs it: start-up (class objects, description files, the one
// device-control object, registration with the UPnP device host for 1800 seconds), the main
// thread's message loop, and the shutdown in reverse order.
//
// Contract
// - Modes. The command line only registers ("RegServer", "UnregServer", "Service", after "-"
//   or "/", any case) and ends the program. Otherwise the value LocalService under the AppID
//   key decides: present, the program runs as a service (ServiceMain under the dispatcher of
//   platform/service, status reports to systemd, events 1000 to 1003 to syslog); absent, it
//   runs as a local server. Both run in the foreground until SIGTERM or SIGINT.
// - Registration. "Service" writes the AppID with LocalService, the event source and a
//   systemd user unit that starts the program with the user's session; "RegServer" writes the
//   AppID without LocalService and removes the unit; both register the device-control class
//   and the type library. "UnregServer" removes all of it but the event source.
// - Threads. Run's thread (the main thread) runs the message loop and does all the work of
//   start-up and shutdown. Stop requests arrive on the control thread of platform/service and
//   only report a status and post WM_QUIT to the main thread's queue.
// - Objects. The module holds the device-control object from its creation in PreMessageLoop
//   until PostMessageLoop; the class is a singleton (every activation returns the same
//   object) made from the module's object map.
// - Errors come back as HRESULTs or Windows error numbers, as the process's exit code (see
//   ProcessExitStatus); start-up failures are also written to the service log and stderr.
#include "mediaserver/upnp/UlvexInterfaces.h"
#include "platform/com/ClassTable.h"
#include "platform/com/Unknown.h"
#include "platform/service/ServiceControl.h"
#include "platform/win/Messages.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace mediaserver {

using platform::com::HRESULT;

inline constexpr const char* kServiceName = "ZorvanService";   // string resource 100
// LimitNOFILE of the service unit.
inline constexpr uint64_t kServiceFileLimit = 65536;
inline constexpr const char* kServiceDescription = "Zorvan Server Service";
inline constexpr const char* kInitString = "Zorvan Server";
inline constexpr const char* kEventMessageFile = "SharehostLog.so";

inline constexpr uint32_t kEventServiceStarted = 1000;
inline constexpr uint32_t kEventServiceStopped = 1001;
inline constexpr uint32_t kEventHandlerNotInstalled = 1002;
inline constexpr uint32_t kEventBadServiceRequest = 1003;

// Registry keys and the value that marks service mode.
inline constexpr const char* kAppIdKey = "AppID\\{2B77C7C5-AE1D-41C4-A145-DF165E238B9E}";
inline constexpr const char* kLocalServiceValue = "LocalService";
inline constexpr const char* kEventSourceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZorvanService";

// One class of the module's object map: its id, a name for diagnostics and the creator of
// its objects (platform/com ClassTable.h's rules; the module makes the class a singleton).
struct ServiceClassObject {
    platform::com::CLSID clsid;
    std::string name;
    platform::com::ClassCreator creator;
};

// What the command line asks for.
enum class CommandLineAction { Start, RegServer, UnregServer, Service };
// The first word that is one of the three switches after one or more "-" or "/", compared
// without regard to case; Start when there is none.
CommandLineAction ParseCommandLineAction(const std::string& commandLine);

// The process exit status for a result: 0 for success (S_OK), the number itself for a
// Windows error number from 1 to 255, 1 for anything else (a failing HRESULT's low byte may
// be 0, and a failure must never exit as success).
int ProcessExitStatus(long result);

class CServiceModule {
public:
    // `resourceFolder` empty: the description folder of the device registration (the program
    // folder or its writable stand-in).
    explicit CServiceModule(std::vector<ServiceClassObject> objectMap, std::filesystem::path resourceFolder = {});
    ~CServiceModule();
    CServiceModule(const CServiceModule&) = delete;
    CServiceModule& operator=(const CServiceModule&) = delete;

    // The program: registration switches, else Start. The exit code (see ProcessExitStatus).
    long WinMain(const std::string& commandLine);
    // True: nothing asked, go on and start. False: a registration ran; *result is its result.
    bool ParseCommandLine(const std::string& commandLine, HRESULT* result);

    HRESULT RegisterServer(bool serviceMode);
    HRESULT UnregisterServer();
    HRESULT RegisterAppId(bool serviceMode);
    HRESULT UnregisterAppId();
    // The systemd user unit; false (after a message on stderr) when it cannot be made or removed.
    bool Install();
    bool Uninstall();
    bool IsInstalled() const;

    // Reads the mode from the registry and runs; the exit code.
    long Start();
    void ServiceMain(const std::vector<std::string>& args);
    void Handler(uint32_t control);
    void OnStop();
    // Writes event `id` with at most one text to the service's event source.
    void LogEvent(uint32_t id, const char* text);

    HRESULT Run();
    HRESULT PreMessageLoop();
    void RunMessageLoop();
    HRESULT PostMessageLoop();
    HRESULT PrepareDescriptionFiles();

    bool IsServiceMode() const { return m_bService; }
    void SetServiceMode(bool service) { m_bService = service; }
    const std::string& DeviceIdentifier() const { return m_deviceIdentifier; }
    const std::string& DescriptionPath() const { return m_descriptionPath; }
    const std::filesystem::path& ResourceFolder() const { return m_resourceFolder; }
    bool HoldsDevice() const { return m_pDeviceControl.Get() != nullptr; }
    // The main thread's queue: a stop request posts WM_QUIT here.
    platform::win::MessageQueue& MainQueue() { return m_mainQueue; }
    uint32_t ExitCode() const { return m_status.dwWin32ExitCode; }

private:
    class SingletonClass;

    void RegisterClassObjects();
    void RevokeClassObjects();
    void ReleaseDeviceControl();
    HRESULT RegisterClassesAndTypeLibrary();
    HRESULT UnregisterClassesAndTypeLibrary();
    void SetServiceStatus(uint32_t state);
    void ReportStartFailure(const std::string& what, long result);
    void StartServiceLog();

    std::vector<ServiceClassObject> m_objectMap;
    std::vector<std::shared_ptr<SingletonClass>> m_classes;
    std::filesystem::path m_configuredResourceFolder;

    platform::service::SERVICE_STATUS m_status;
    platform::service::SERVICE_STATUS_HANDLE m_hServiceStatus = nullptr;
    bool m_bService = false;
    platform::win::MessageQueue m_mainQueue;
    platform::service::StopSignalWatch m_stopSignals;   // local-server mode's end of the loop

    platform::com::ComPtr<IUlvexUPnPDeviceControl> m_pDeviceControl;
    std::string m_deviceIdentifier;
    std::string m_descriptionPath;
    std::filesystem::path m_resourceFolder;
};

} // namespace mediaserver
