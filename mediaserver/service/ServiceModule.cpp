/*
 * Runs the program from command line to shutdown. A registration switch writes or removes the
 * registry entries and the service unit; otherwise Start checks the registration and reaches Run,
 * directly in the foreground or through the service dispatcher and ServiceMain. Run brings the
 * device up in PreMessageLoop, waits in RunMessageLoop and takes it down in PostMessageLoop. A
 * service stop request and a foreground signal both just post WM_QUIT to m_mainQueue, so the
 * teardown happens on the thread that called Run. The device object is shared through
 * SingletonClass, whose reference has to be dropped as well as the module's own.
 */
#include "mediaserver/service/ServiceModule.h"

#include "foundation/log/Fault.h"
#include "foundation/log/LogClient.h"
#include "library/MediaLibrary.h"
#include "library/ServiceSettings.h"
#include "mediaserver/http/UlvexHttpServer.h"
#include "mediaserver/service/RegistryScript.h"
#include "mediaserver/upnp/DeviceRegistration.h"
#include "platform/httpapi/HttpApi.h"
#include "platform/service/EventLog.h"
#include "platform/service/ServiceManager.h"
#include "platform/upnp/UPnPHost.h"
#include "platform/win/CodePage.h"
#include "platform/win/Folders.h"
#include "platform/win/Registry.h"

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace mediaserver {

namespace fs = std::filesystem;
namespace svc = platform::service;
using platform::com::CUnknown;
using platform::com::E_FAIL;
using platform::com::FAILED;
using platform::com::HRESULT_FROM_WIN32;
using platform::com::IUnknown;
using platform::com::S_OK;
using platform::com::SUCCEEDED;
using platform::win::Hive;
using platform::win::Registry;
using platform::win::RegValue;

namespace {

// The position is the meaning: ParseCommandLineAction returns the index plus one as a
// CommandLineAction, so the order here must follow that enum.
constexpr const char* kSwitches[] = {"RegServer", "UnregServer", "Service"};
constexpr const char* kLogFileName = "ZorvanService.txt";

// The cast keeps the low 32 bits, so a negative result in a 64-bit long prints as eight digits:
// E_FAIL gives "0x80004005". That is ten characters and the terminator, well inside the buffer.
std::string Hex(long result)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<uint32_t>(result));
    return text;
}

// The id is the same text as kAppId in RegistryScript.h, and the two have to stay equal. The
// module path is looked up on each call, so a registration names the program that is running it.
RegistryReplacements Replacements()
{
    return {{"%APPID%", "{2B77C7C5-AE1D-41C4-A145-DF165E238B9E}"}, {"%MODULE%", platform::win::ModulePath().string()}};
}

// A message the Windows program showed in a box; here the user reads it on stderr.
void ShowMessage(const std::string& text)
{
    std::fprintf(stderr, "%s: %s\n", kServiceName, text.c_str());
}

// Why a database file would not open, for the message of a failed start; empty when the
// file looks like a database (the service log then has the library's own reason).
std::string DescribeDatabaseFile(const std::string& path)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // A missing file also gives empty text; the caller then falls back on a recorded cause or its
    // general message.
    if (!fs::exists(status))
        return {};
    if (!fs::is_regular_file(status))
        return "it is not a regular file";
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string("it cannot be read (") + std::strerror(errno) + ")";
    const uintmax_t size = fs::file_size(path, ec);
    if (!ec && size == 0)
        return "it is empty";
    unsigned char header[100] = {};
    in.read(reinterpret_cast<char*>(header), sizeof(header));
    // Sixteen bytes take in the terminating zero of the 15-character text, which is part of the
    // file's signature. A file with a good signature but fewer than 100 bytes falls through to the
    // next check and is called truncated.
    if (in.gcount() < 16 || std::memcmp(header, "SQLite format 3", 16) != 0)
        return "it is not an SQLite database";
    if (in.gcount() < static_cast<std::streamsize>(sizeof(header)))
        return "it is truncated (" + std::to_string(in.gcount()) + " bytes, shorter than a database header)";
    // The header counts the file's pages when its change counter matches the "valid for" one.
    // A file shorter than that lost its end (copied or written incompletely). A write-ahead
    // log beside it may still hold pages of a checkpoint in progress, so then nothing is said.
    auto be32 = [&](size_t at) {
        // Reads four bytes, highest first: 00 00 01 02 gives 258. The casts come before the shifts
        // so that a top byte of 128 or more does not overflow a signed int.
        return uint32_t(header[at]) << 24 | uint32_t(header[at + 1]) << 16 | uint32_t(header[at + 2]) << 8 | header[at + 3];
    };
    // The size is two bytes, highest first, so 10 00 (hex) is 4096. 65536 does not fit in them and
    // is stored as 1, hence the special case.
    const uint32_t pageSize = header[16] == 0 && header[17] == 1 ? 65536u : uint32_t(header[16]) << 8 | header[17];
    const uint32_t pages = be32(28);
    // The product is taken in 64 bits, since pages times page size can exceed 32. With 10 pages of
    // 4096 the header promises 40960 bytes, so a file of 36864 is reported. A longer file is not.
    if (!ec && pages > 0 && be32(24) == be32(92) && uintmax_t(pages) * pageSize > size &&
        !fs::exists(path + "-wal", ec))
        return "it is truncated (" + std::to_string(size) + " bytes where its header counts " + std::to_string(pages) +
               " pages of " + std::to_string(pageSize) + ")";
    return {};
}

// Why a folder the service must write in cannot be used; empty when it can. A missing folder
// is fine when it can be made.
std::string DescribeUnusableFolder(const fs::path& folder)
{
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    // For a folder that does not exist, what counts is whether it could be made, so the nearest
    // ancestor that does exist is tested in its place.
    if (!fs::exists(status)) {
        fs::path existing = folder;
        // Climbs until something exists, the path has no parent left, or the parent equals the
        // path itself, as it does at the root. For /a/b/c with only /a present, it ends at /a.
        while (existing.has_parent_path() && existing != existing.parent_path() && !fs::exists(existing, ec))
            existing = existing.parent_path();
        if (!fs::is_directory(existing, ec))
            return existing.string() + " is not a folder";
        // Making an entry in a folder takes both write and search permission, so both are asked
        // for.
        if (::access(existing.c_str(), W_OK | X_OK) != 0)
            return existing.string() + " cannot be written (" + std::strerror(errno) + ")";
        return {};
    }
    if (!fs::is_directory(status))
        return "it is not a folder";
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return std::string("it cannot be written (") + std::strerror(errno) + ")";
    return {};
}

} // namespace

// Returns the first known switch and ignores every other word, so a command line with no known
// switch means Start. Case does not matter, and a switch may begin with any run of "-" and "/".
CommandLineAction ParseCommandLineAction(const std::string& commandLine)
{
    std::istringstream words(commandLine);
    std::string word;
    while (words >> word) {
        // 0 means the word has no switch prefix, npos that it is nothing but prefix characters.
        // For "--service" the result is 2, the name is "service", and its index 2 gives the action
        // with value 3.
        const size_t start = word.find_first_not_of("-/");
        if (start == 0 || start == std::string::npos)
            continue;
        const std::string name = word.substr(start);
        for (size_t i = 0; i < std::size(kSwitches); ++i)
            if (platform::win::EqualsNoCase(name, kSwitches[i]))
                return static_cast<CommandLineAction>(i + 1);
    }
    return CommandLineAction::Start;
}

// An exit status keeps only eight bits, so a larger value could turn into another number: 256
// would read as 0, success. Anything outside 0 to 255, such as a failed HRESULT, therefore becomes
// 1.
int ProcessExitStatus(long result)
{
    if (result >= 0 && result <= 255)
        return static_cast<int>(result);
    return 1;
}

// Every activation returns the one object; the first makes it. The class keeps a reference
// until the module drops it, so the object lives from its creation to the module's release.
class CServiceModule::SingletonClass {
public:
    explicit SingletonClass(platform::com::ClassCreator create) : m_create(std::move(create)) {}

    CUnknown* Create(IUnknown* outer, HRESULT* phr)
    {
        // Held while the creator runs, so two activations at once cannot make two objects. The
        // creator must not activate the same class on the same thread, as this mutex is not
        // recursive.
        std::lock_guard lock(m_lock);
        if (outer) {
            *phr = platform::com::CLASS_E_NOAGGREGATION;
            return nullptr;
        }
        // The pointer is handed out without adding a reference here; m_held is what keeps it
        // valid.
        if (m_object) {
            *phr = S_OK;
            return m_object;
        }
        HRESULT hr = S_OK;
        CUnknown* object = m_create ? m_create(nullptr, &hr) : nullptr;
        *phr = hr;
        if (!object || FAILED(hr))
            return object;   // the class table frees an object that comes with a failure
        m_object = object;
        // Remembered only after success, so a failed creation leaves the class empty and the next
        // activation tries again.
        m_held = object->NonDelegatingUnknown();
        return object;
    }

    // Takes the class's reference away, so the object goes once no one else holds it. The class
    // itself stays usable: a later Create makes a new object.
    void Drop()
    {
        // Declared outside the locked block so that the release runs after the lock is freed. The
        // object's destruction may be long, and it must not happen while Create and Drop are shut
        // out.
        platform::com::ComPtr<IUnknown> held;
        {
            std::lock_guard lock(m_lock);
            held = std::move(m_held);
            m_object = nullptr;
        }
    }

private:
    platform::com::ClassCreator m_create;
    std::mutex m_lock;
    // A plain pointer without a reference of its own, valid just as long as m_held is set; the two
    // are set and cleared together under m_lock.
    CUnknown* m_object = nullptr;
    platform::com::ComPtr<IUnknown> m_held;
};

// Only fills in the status record; classes, files and the device wait for PreMessageLoop.
CServiceModule::CServiceModule(std::vector<ServiceClassObject> objectMap, fs::path resourceFolder)
    : m_objectMap(std::move(objectMap)), m_configuredResourceFolder(std::move(resourceFolder))
{
    m_status.dwServiceType = svc::SERVICE_WIN32_OWN_PROCESS;
    m_status.dwCurrentState = svc::SERVICE_STOPPED;
    m_status.dwControlsAccepted = svc::SERVICE_ACCEPT_STOP | svc::SERVICE_ACCEPT_PAUSE_CONTINUE |
                                  svc::SERVICE_ACCEPT_SHUTDOWN;
}

// Also finishes a run that ended early, such as when PostMessageLoop returned because
// unregistering failed. Each step does nothing if it has already been done.
CServiceModule::~CServiceModule()
{
    m_deviceIdentifier.clear();
    ReleaseDeviceControl();
    RevokeClassObjects();
}

// ---- Command line and registration ----

long CServiceModule::WinMain(const std::string& commandLine)
{
    // Set by ParseCommandLine when a switch was carried out; in that case the program ends with it
    // and does not start.
    HRESULT result = S_OK;
    if (!ParseCommandLine(commandLine, &result))
        return result;
    return Start();
}

// Returns true when the program should go on to start. For a registration switch it does the work,
// tells the user, puts the outcome in result and returns false, whether or not the work succeeded.
bool CServiceModule::ParseCommandLine(const std::string& commandLine, HRESULT* result)
{
    const CommandLineAction action = ParseCommandLineAction(commandLine);
    HRESULT hr = S_OK;
    switch (action) {
    case CommandLineAction::Start:
        return true;
    case CommandLineAction::UnregServer:
        hr = UnregisterServer();
        if (SUCCEEDED(hr))
            std::printf("%s: registration removed.\n", kServiceName);
        break;
    case CommandLineAction::RegServer:
        hr = RegisterServer(false);
        if (SUCCEEDED(hr))
            std::printf("%s: registered to run in the foreground (no service unit).\n", kServiceName);
        break;
    case CommandLineAction::Service:
        hr = RegisterServer(true);
        if (SUCCEEDED(hr)) {
            const svc::ServiceManager manager;
            std::printf("%s: registered as a service; unit %s.\n", kServiceName,
                        manager.UnitFile(kServiceName).c_str());
            if (manager.UnitFolderIsSystemds())
                std::printf("It starts with your next session; to start it now: "
                            "systemctl --user daemon-reload && systemctl --user start %s\n",
                            kServiceName);
            else
                std::printf("That folder lies under ZORVAN_ROOT, where systemd does not look.\n");
        }
        break;
    }
    if (FAILED(hr))
        ShowMessage("the registration failed (" + Hex(hr) + ")");
    std::fflush(stdout);
    *result = hr;
    return false;
}

// The AppID comes first because that step also removes an installed unit, so the classes are not
// rewritten if this fails. A failure leaves what was already written.
HRESULT CServiceModule::RegisterServer(bool serviceMode)
{
    const HRESULT hr = RegisterAppId(serviceMode);
    if (FAILED(hr))
        return hr;
    return RegisterClassesAndTypeLibrary();
}

// The reverse of RegisterServer: the classes that refer to the AppID go before the AppID itself.
HRESULT CServiceModule::UnregisterServer()
{
    const HRESULT hr = UnregisterClassesAndTypeLibrary();
    if (FAILED(hr))
        return hr;
    return UnregisterAppId();
}

HRESULT CServiceModule::RegisterClassesAndTypeLibrary()
{
    const HRESULT hr = RegisterScript(DeviceControlClassScript(), Replacements());
    if (FAILED(hr))
        return hr;
    return RegisterScript(TypeLibraryScript(), Replacements());
}

HRESULT CServiceModule::UnregisterClassesAndTypeLibrary()
{
    const HRESULT hr = UnregisterScript(DeviceControlClassScript(), Replacements());
    if (FAILED(hr))
        return hr;
    return UnregisterScript(TypeLibraryScript(), Replacements());
}

HRESULT CServiceModule::RegisterAppId(bool serviceMode)
{
    // Both modes start from no installed unit. This is how registering for the foreground undoes
    // an earlier registration as a service, and why Install below writes a fresh unit with the
    // current path.
    if (!Uninstall())
        return E_FAIL;
    HRESULT hr = RegisterScript(AppIdScript(), Replacements());
    if (FAILED(hr))
        return hr;
    long error = Registry::CreateKey(Hive::ClassesRoot, kAppIdKey);
    if (error != platform::win::ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(error);
    // The presence of this value is what Start reads as "run as a service". It is cleared first
    // for both modes and set again only for service mode; its absence is no error here.
    Registry::DeleteValue(Hive::ClassesRoot, kAppIdKey, kLocalServiceValue);
    if (!serviceMode)
        return S_OK;

    error = Registry::SetValue(Hive::ClassesRoot, kAppIdKey, kLocalServiceValue, RegValue::String(kServiceName));
    if (error != platform::win::ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(error);
    // The event source names a message file beside the program, so without the program's path the
    // registration cannot be completed.
    const fs::path module = platform::win::ModulePath();
    if (module.empty())
        return E_FAIL;
    error = Registry::CreateKey(Hive::LocalMachine, kEventSourceKey);
    if (error == platform::win::ERROR_SUCCESS)
        error = Registry::SetValue(Hive::LocalMachine, kEventSourceKey, "EventMessageFile",
                                   RegValue::String((module.parent_path() / kEventMessageFile).string()));
    if (error == platform::win::ERROR_SUCCESS)
        error = Registry::SetValue(Hive::LocalMachine, kEventSourceKey, "TypesSupported", RegValue::Dword(7));
    if (error != platform::win::ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(error);
    // Last, so that a unit is written only when the registry entries it depends on are in place.
    if (!Install())
        return E_FAIL;
    return S_OK;
}

HRESULT CServiceModule::UnregisterAppId()
{
    // The unit goes first; if it cannot be removed, the registration it relies on is left alone.
    if (!Uninstall())
        return E_FAIL;
    Registry::DeleteValue(Hive::ClassesRoot, kAppIdKey, kLocalServiceValue);
    return UnregisterScript(AppIdScript(), Replacements());
}

bool CServiceModule::IsInstalled() const
{
    return svc::ServiceManager().ServiceExists(kServiceName);
}

// An installed unit counts as success and is not rewritten. A change of path or environment
// therefore reaches the unit only through Uninstall first, as RegisterAppId does.
bool CServiceModule::Install()
{
    if (IsInstalled())
        return true;
    svc::ServiceManager manager;
    // The unit folder may not exist yet for this user, and CreateService needs it to write the
    // file.
    if (!platform::win::CreateFolder(manager.UnitFolder())) {
        ShowMessage("Could not open Service Manager (cannot make " + manager.UnitFolder().string() + ")");
        return false;
    }
    svc::ServiceConfig config;
    config.name = kServiceName;
    config.description = kServiceDescription;
    config.executable = platform::win::ModulePath();
    // The service must find the registration it was installed with.
    if (const char* root = std::getenv("ZORVAN_ROOT"); root && *root)
        config.environment.emplace_back("ZORVAN_ROOT", root);
    // systemd's default soft limit of 1,024 descriptors is what a crowd of clients exhausts
    // first; the service raises its soft limit to this hard one when it starts.
    config.fileLimit = kServiceFileLimit;
    const long error = manager.CreateService(config);
    if (error != 0) {
        ShowMessage("Could not start service (cannot write " + manager.UnitFile(kServiceName).string() +
                    ", error " + std::to_string(error) + ")");
        return false;
    }
    return true;
}

// Returns true when no unit is left, including when there was none. A service that will not stop
// is reported, but its unit is still deleted.
bool CServiceModule::Uninstall()
{
    if (!IsInstalled())
        return true;
    svc::ServiceManager manager;
    if (manager.StopService(kServiceName) != 0 && manager.QueryServiceState(kServiceName) == svc::SERVICE_RUNNING)
        ShowMessage("Could not stop service");
    const long error = manager.DeleteService(kServiceName);
    // A unit that vanished between the check above and this call is as good as deleted.
    if (error != 0 && error != svc::ERROR_SERVICE_DOES_NOT_EXIST) {
        ShowMessage("Could not delete service (" + manager.UnitFile(kServiceName).string() + ", error " +
                    std::to_string(error) + ")");
        return false;
    }
    return true;
}

// ---- Start and the service's control ----

long CServiceModule::Start()
{
    // A root the service cannot write in would otherwise read as "not registered" or fail
    // later with a less telling message.
    const char* root = std::getenv("ZORVAN_ROOT");
    // An empty ZORVAN_ROOT is treated like one that is not set, here and in the message below, and
    // the registry's own folder is checked then.
    const fs::path rootFolder = root && *root ? fs::path(root) : platform::win::GetFolder(platform::win::Folder::Registry);
    if (const std::string why = DescribeUnusableFolder(rootFolder); !why.empty()) {
        zorvan::fault::Report(std::string("the start failed: the ") + (root && *root ? "Zorvan root folder " : "settings folder ") +
                              rootFolder.string() + " cannot be used: " + why);
        // The early exits return plain Windows error numbers, 5 here and 2 below, which
        // ProcessExitStatus passes through unchanged.
        return platform::win::ERROR_ACCESS_DENIED;
    }
    // Registration creates both keys, so if either is missing it was never done or did not finish.
    if (!Registry::KeyExists(Hive::ClassesRoot, "AppID") || !Registry::KeyExists(Hive::ClassesRoot, kAppIdKey)) {
        ShowMessage("not registered; run it once with -RegServer (foreground) or -Service (service unit)");
        return platform::win::ERROR_FILE_NOT_FOUND;
    }
    // The mode comes from the registration and not from the command line; what the value says is
    // not looked at.
    m_bService = Registry::GetString(Hive::ClassesRoot, kAppIdKey, kLocalServiceValue).has_value();
    if (!m_bService)
        return Run();
    // ServiceMain runs from inside this call, so m_status holds its outcome when the dispatcher
    // returns without an error.
    const long error =
        svc::StartServiceCtrlDispatcher({{kServiceName, [this](const std::vector<std::string>& args) { ServiceMain(args); }}});
    if (error != 0)
        return error;
    // ServiceMain stored the result as unsigned. Going through int32_t restores the sign, so
    // 0x80004005 is a negative failure again instead of a large positive long.
    return static_cast<int32_t>(m_status.dwWin32ExitCode);
}

// The service counterpart of calling Run directly: it wraps Run in the status reports the service
// manager expects and in COM start and end.
void CServiceModule::ServiceMain(const std::vector<std::string>&)
{
    m_status.dwCurrentState = svc::SERVICE_START_PENDING;
    // Before any status report, since SetServiceStatus sends through this handle.
    m_hServiceStatus = svc::RegisterServiceCtrlHandler(kServiceName, [this](uint32_t control) { Handler(control); });
    if (!m_hServiceStatus) {
        LogEvent(kEventHandlerNotInstalled, "Handler not installed.");
        return;
    }
    SetServiceStatus(svc::SERVICE_START_PENDING);
    m_status.dwWin32ExitCode = 0;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = 0;

    if (FAILED(platform::com::CoInitializeEx(nullptr, 0)))
        return;
    // Stored before the stopped report below, so that the report carries the exit code.
    m_status.dwWin32ExitCode = static_cast<uint32_t>(Run());
    platform::com::CoUninitialize();
    SetServiceStatus(svc::SERVICE_STOPPED);
    LogEvent(kEventServiceStopped, nullptr);
    // Cleared only after the last report that needs it.
    m_hServiceStatus = nullptr;
}

// Only the stop request has an effect. The four others named are accepted silently, so that they
// are not logged as bad requests.
void CServiceModule::Handler(uint32_t control)
{
    switch (control) {
    case svc::SERVICE_CONTROL_STOP:
        OnStop();
        break;
    case svc::SERVICE_CONTROL_PAUSE:
    case svc::SERVICE_CONTROL_CONTINUE:
    case svc::SERVICE_CONTROL_INTERROGATE:
    case svc::SERVICE_CONTROL_SHUTDOWN:
        break;
    default:
        LogEvent(kEventBadServiceRequest, "Bad service request.");
    }
}

// Announces the stop and wakes the message loop; the teardown itself is left to PostMessageLoop on
// Run's thread.
void CServiceModule::OnStop()
{
    SetServiceStatus(svc::SERVICE_STOP_PENDING);
    m_mainQueue.PostMessage(platform::win::WM_QUIT, 0, 0);
}

// Sends the whole record, so fields set earlier, such as the exit code, go out with each change of
// state.
void CServiceModule::SetServiceStatus(uint32_t state)
{
    m_status.dwCurrentState = state;
    svc::SetServiceStatus(m_hServiceStatus, m_status);
}

// A null text gives an event without strings. If the event source cannot be opened the event is
// dropped, as logging must not decide how the service runs.
void CServiceModule::LogEvent(uint32_t id, const char* text)
{
    svc::EVENT_SOURCE_HANDLE source = svc::RegisterEventSource(kServiceName);
    if (!source)
        return;
    std::vector<std::string> strings;
    if (text)
        strings.emplace_back(text);
    svc::ReportEvent(source, svc::EVENTLOG_INFORMATION_TYPE, 0, id, strings);
    svc::DeregisterEventSource(source);
}

// ---- Run ----

HRESULT CServiceModule::Run()
{
    // On failure PreMessageLoop has already released the device and deleted the files it wrote for
    // it, which leaves only the signals and the classes to undo here.
    const HRESULT hr = PreMessageLoop();
    if (FAILED(hr)) {
        m_stopSignals.Stop();
        RevokeClassObjects();
        return hr;
    }
    if (hr == S_OK) {
        // Reported only now, after the device is registered, so that the service does not count as
        // running while its start can still fail.
        if (m_bService) {
            LogEvent(kEventServiceStarted, "Service started.");
            SetServiceStatus(svc::SERVICE_RUNNING);
        }
        // The device host answers on every address unless one is set; renderers are given the
        // media server's address, so that is the one to show.
        const platform::upnp::HostSettings host = platform::upnp::ReadHostSettings();
        const std::string address = host.address.empty() ? ServerAddressText() : host.address;
        std::printf("%s: sharing media; the device description is at http://%s:%u/upnphost/%s/description.xml\n"
                    "%s: stop it with Ctrl-C or SIGTERM (kill %d).\n",
                    kServiceName, address.c_str(), host.httpPort,
                    m_deviceIdentifier.c_str(), kServiceName, static_cast<int>(getpid()));
        // Output to a pipe or file is buffered, and the loop below can wait for days; without the
        // flush the address would not be seen until the end.
        std::fflush(stdout);
        RunMessageLoop();
        std::printf("%s: stopping; saying goodbye on the network.\n", kServiceName);
        std::fflush(stdout);
        // Its result becomes the result of the run, so a device that could not be unregistered
        // shows in the exit code.
        const HRESULT stopped = PostMessageLoop();
        if (SUCCEEDED(stopped))
            std::printf("%s: stopped.\n", kServiceName);
        std::fflush(stdout);
        return stopped;
    }
    return PostMessageLoop();
}

void CServiceModule::StartServiceLog()
{
    // Started before the media library opens, so that a library that cannot be opened says
    // why in the log (the HTTP server, which starts it otherwise, comes after the library).
    if (!g_log.IsEnabled() && g_log.SetLogFile(kLogFileName, true, true, ""))
        g_log.Start();
}

void CServiceModule::ReportStartFailure(const std::string& what, long result)
{
    SERVICE_LOG("PreMessageLoop: %s failed(%s)\n", what.c_str(), Hex(result).c_str());
    // On stderr and in the system log whether or not the service log is on: a service that
    // did not start has nothing else to say why.
    zorvan::fault::Report("the start failed: " + what + " (" + Hex(result) + ")");
}

// Each step needs the one before: descriptor limit, log, classes, description files, device
// object, then registration with the device host. If creating or registering the device fails,
// everything but the classes and the signals is undone here, and Run undoes those.
HRESULT CServiceModule::PreMessageLoop()
{
    // Every descriptor the process may have: the HTTP servers size their connection caps by it.
    platform::httpapi::RaiseDescriptorLimit();
    StartServiceLog();
    // Process-wide COM security has no counterpart: the local interfaces admit peers of the
    // same user only, and the network side answers through the device host.
    RegisterClassObjects();
    // In the foreground signals take the place of the service manager's stop request and end the
    // same message loop.
    if (!m_bService)
        m_stopSignals.Start([this](uint32_t) { m_mainQueue.PostMessage(platform::win::WM_QUIT, 0, 0); });

    // Sets m_resourceFolder and m_descriptionPath, which the registration with the device host
    // uses below.
    HRESULT hr = PrepareDescriptionFiles();
    if (FAILED(hr)) {
        ReportStartFailure("writing the description files to " + m_resourceFolder.string(), hr);
        return hr;
    }

    zorvan::fault::TakeStartFailure();   // a cause from an earlier attempt says nothing now
    // Activates the class registered above, so this goes through SingletonClass, which keeps a
    // second reference of its own.
    hr = m_pDeviceControl.CoCreateInstance(CLSID_UlvexUPnPMediaServer, nullptr, platform::com::CLSCTX_ALL);
    platform::com::ComPtr<IUnknown> unknown;
    if (SUCCEEDED(hr))
        hr = m_pDeviceControl.QueryInterface(&unknown);
    // Kept apart from other failures because it concerns the program's own class table; looking at
    // the database would explain nothing.
    if (hr == platform::com::REGDB_E_CLASSNOTREG) {
        ReportStartFailure("creating the media server device (the program offers no such class)", hr);
    } else if (FAILED(hr)) {
        // The object says no more than E_FAIL; name what it needs so the user knows where to look.
        std::string path;
        // Used only to learn the path of the database file; the library is not opened through it.
        CMediaLibrary library;
        library.GetDatabasePath(path);
        // What is wrong with the file outranks a recorded cause, since it names something the user
        // can act on. The recorded cause is used when the file looks sound, and the general
        // message when neither says anything.
        const std::string why = DescribeDatabaseFile(path);
        const std::string cause = zorvan::fault::TakeStartFailure();
        if (!cause.empty() && why.empty())
            ReportStartFailure("creating the media server device: " + cause, hr);
        else if (!why.empty())
            ReportStartFailure("creating the media server device: the media library " + path +
                                   " cannot be opened (" + why + "); it is left as it is",
                               hr);
        else
            ReportStartFailure("creating the media server device: the media library " + path +
                                   " or the HTTP server on port " + std::to_string(library::ReadHttpPort()) +
                                   " could not start (the service log says which)",
                               hr);
    }

    if (SUCCEEDED(hr)) {
        std::string initString = kInitString;
        const std::string computer = platform::win::GetComputerName();
        // Tells several servers on one network apart: on a computer named HOST, " - HOST" is
        // added. Without a computer name the text stays as it is.
        if (!computer.empty())
            initString += " - " + computer;
        // Fills m_deviceIdentifier, and a non-empty identifier is what later tells PostMessageLoop
        // that there is a device to unregister.
        hr = RegisterWithDeviceHost(m_descriptionPath, unknown.Get(), initString, m_resourceFolder,
                                    kDeviceLifeTimeSeconds, &m_deviceIdentifier);
        if (FAILED(hr)) {
            std::string cause = zorvan::fault::TakeStartFailure();
            const platform::upnp::HostSettings host = platform::upnp::ReadHostSettings();
            // For these two errors the port is the more useful explanation, so it replaces a
            // recorded cause. For other errors the recorded cause stands, or none is given.
            if (hr == HRESULT_FROM_WIN32(32))
                cause = "port " + std::to_string(host.httpPort) + " is in use";
            else if (hr == HRESULT_FROM_WIN32(5))
                cause = "port " + std::to_string(host.httpPort) + " may not be opened by this user";
            ReportStartFailure("registering the device with the UPnP device host" + (cause.empty() ? "" : ": " + cause),
                               hr);
        }
    }
    // This local reference must go before ReleaseDeviceControl, or the object would outlive that
    // call and do its final release later.
    unknown = nullptr;
    if (FAILED(hr)) {
        m_deviceIdentifier.clear();
        ReleaseDeviceControl();
        DeleteDescriptionFiles(m_resourceFolder);
        return hr;
    }
    return S_OK;
}

void CServiceModule::RunMessageLoop()
{
    // The wait also ends when GetMessage returns false, not just on WM_QUIT.
    platform::win::Message message;
    // There are no windows to dispatch to: the loop only waits for WM_QUIT.
    while (m_mainQueue.GetMessage(message) && message.message != platform::win::WM_QUIT) {
    }
}

// Undoes PreMessageLoop from the outside in: first the network registration, then the object, its
// files, the classes and the signals.
HRESULT CServiceModule::PostMessageLoop()
{
    // An empty identifier means nothing is registered, so a call without a device goes straight on
    // to the cleanup.
    if (!m_deviceIdentifier.empty()) {
        const HRESULT hr = UnregisterFromDeviceHost(m_deviceIdentifier);
        if (FAILED(hr)) {
            SERVICE_LOG("PostMessageLoop: UnregisterFromDeviceHost failed(%s)\n", Hex(hr).c_str());
            ShowMessage("the device could not be unregistered (" + Hex(hr) + ")");
            // Leaves the object and classes in place, as the host may still hold the device; the
            // destructor releases them later.
            return hr;
        }
        m_deviceIdentifier.clear();
    }
    ReleaseDeviceControl();
    DeleteDescriptionFiles(m_resourceFolder);
    RevokeClassObjects();
    m_stopSignals.Stop();
    return S_OK;
}

// Sets both paths that the start and the cleanup use. A folder given to the constructor wins over
// the default one.
HRESULT CServiceModule::PrepareDescriptionFiles()
{
    m_resourceFolder = m_configuredResourceFolder.empty() ? DescriptionFolder() : m_configuredResourceFolder;
    const uint32_t error = WriteDescriptionFiles(&m_descriptionPath, m_resourceFolder);
    // The writer returns a Windows error number with 0 for success; 5, for example, becomes
    // 0x80070005.
    return error == 0 ? S_OK : HRESULT_FROM_WIN32(static_cast<long>(error));
}

// ---- Class objects ----

void CServiceModule::RegisterClassObjects()
{
    // Clears what an earlier run left, so that a class is not registered twice.
    RevokeClassObjects();
    for (const ServiceClassObject& entry : m_objectMap) {
        // Owned jointly by the creator function in the class table and by m_classes, which needs
        // it to call Drop.
        auto singleton = std::make_shared<SingletonClass>(entry.creator);
        platform::com::RegisterClass(entry.clsid, entry.name, [singleton](IUnknown* outer, HRESULT* phr) {
            return singleton->Create(outer, phr);
        });
        m_classes.push_back(std::move(singleton));
    }
}

void CServiceModule::RevokeClassObjects()
{
    // Revoking comes before Drop, so that no activation through the class table can make a new
    // object after the old one was let go. An empty m_classes means nothing is registered, which
    // makes a repeated call harmless.
    for (const ServiceClassObject& entry : m_objectMap)
        if (!m_classes.empty())
            platform::com::RevokeClass(entry.clsid);
    for (const auto& singleton : m_classes)
        singleton->Drop();
    m_classes.clear();
}

// The classes stay registered here; RevokeClassObjects removes them afterwards.
void CServiceModule::ReleaseDeviceControl()
{
    m_pDeviceControl = nullptr;
    // The class's own reference goes too, so the object's final release (HTTP server and
    // folder watching stopped, library closed) happens here and not when the class is revoked.
    for (const auto& singleton : m_classes)
        singleton->Drop();
}

} // namespace mediaserver
