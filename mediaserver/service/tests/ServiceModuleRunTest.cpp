// The module's start-up, message loop and shutdown with a stand-in device-control object,
// registered with the device host inside a network namespace of the test's own: the order of
// the steps, the singleton class, the stop by SIGTERM, service-mode status reports and events,
// and a failed start.
#include "mediaserver/service/ServiceModule.h"

#include "mediaserver/upnp/ConnectionManagerService.h"
#include "mediaserver/upnp/DeviceRegistration.h"
#include "mediaserver/upnp/UPnPServiceObject.h"
#include "platform/service/EventLog.h"
#include "platform/service/tests/NotifySocket.h"
#include "platform/upnp/tests/NetTestSupport.h"
#include "platform/win/Registry.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::upnp;
using mediaserver::CServiceModule;
using platform::com::ComPtr;
using platform::com::CUnknown;
using platform::com::E_FAIL;
using platform::com::E_NOTIMPL;
using platform::com::S_OK;
using platform::service::test::NotifySocket;

// Template UDN that Initialize hands to the registrar. The host registers the device under a
// unique name derived for it, so the running device answers to m_udn and not to this constant.
constexpr const char* kTemplateUdn = "uuid:8b748481-b0be-4a55-81f1-42c2f58aa730";

// Reports success for every action and variable query and leaves the output arguments untouched,
// so the host gets a service object to work with but no content.
class StubContentDirectory final : public CUPnPServiceObject {
public:
    StubContentDirectory() : CUPnPServiceObject("StubContentDirectory") {}

protected:
    LONG OnAction(std::string_view, const UPnPArguments&, UPnPArguments&, IUPnPRemoteEndpointInfo*) override
    {
        return UPNP_ERROR_NONE;
    }
    LONG OnVariable(std::string_view, std::string*) override { return UPNP_ERROR_NONE; }
};

// What the test learns about the stand-in device's life.
struct DeviceTrace {
    // The counters are atomic so that they stay valid whichever thread creates or releases the
    // device.
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<bool> descriptionAtRelease{false};
    // Set in SetUp before a device can exist, because the device's destructor reads it.
    fs::path folder;
};

// Stands in for the device-control object: answers the host as the real one does and notes
// whether the description files still existed when it was destroyed.
class StandInDevice final : public CUnknown, public IUPnPDeviceControl, public IUlvexUPnPDeviceControl {
public:
    // The null outer object means the device is not aggregated. Counting in the constructor lets a
    // test tell one shared instance from one instance per activation.
    explicit StandInDevice(DeviceTrace& trace) : CUnknown("StandInDevice", nullptr), m_trace(trace) { ++trace.created; }
    ~StandInDevice() override
    {
        // The files are looked up before the destruction is counted, so whoever sees destroyed at
        // 1 also sees the final value of this flag.
        m_trace.descriptionAtRelease = fs::exists(m_trace.folder / mediaserver::kDeviceDescriptionFile);
        ++m_trace.destroyed;
    }
    DECLARE_IUNKNOWN

    HRESULT NonDelegatingQueryInterface(const platform::com::IID& riid, void** ppv) override
    {
        // The pointer leaves as void*, so the cast has to select the right base here: with several
        // bases, each interface sits at its own address inside the object.
        if (riid == IUPnPDeviceControl::kIID)
            return platform::com::GetInterface(static_cast<IUPnPDeviceControl*>(this), ppv);
        if (riid == IUlvexUPnPDeviceControl::kIID)
            return platform::com::GetInterface(static_cast<IUlvexUPnPDeviceControl*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT Initialize(const std::string&, const std::string& deviceIdentifier, const std::string&) override
    {
        // Slot 0 is the connection manager and slot 1 the content directory; GetServiceObject
        // relies on this order. The ComPtr members keep both services alive as long as the device.
        m_services[0] = new CConnectionManagerService;
        m_services[1] = new StubContentDirectory;
        ComPtr<IUPnPRegistrar> registrar;
        if (platform::com::FAILED(CreateRegistrar(&registrar)))
            return E_FAIL;
        // Turns the template UDN into this device's own and keeps it in m_udn, which later service
        // requests are matched against. A failure goes back to the caller unchanged.
        return registrar->GetUniqueDeviceName(deviceIdentifier, kTemplateUdn, &m_udn);
    }
    HRESULT GetServiceObject(const std::string& udn, const std::string& serviceId, IUPnPServiceDispatch** service) override
    {
        // Runs parallel to m_services, so an index found here picks the service. Both the UDN and
        // the service id have to match; ContentDirectory under a foreign UDN, for example, ends in
        // E_FAIL.
        const char* ids[] = {"urn:upnp-org:serviceId:ConnectionManager", "urn:upnp-org:serviceId:ContentDirectory"};
        for (int i = 0; i < 2; ++i)
            if (udn == m_udn && serviceId == ids[i])
                return m_services[i]->QueryInterface(IUPnPServiceDispatch::kIID, reinterpret_cast<void**>(service));
        return E_FAIL;
    }

    // The local programs' interface is not used by the module.
    HRESULT ContainerUpdateIDExists(const char*) override { return E_NOTIMPL; }
    HRESULT AddContainerUpdateID(const char*) override { return E_NOTIMPL; }
    HRESULT DeleteContainerUpdateID(const char*) override { return E_NOTIMPL; }
    HRESULT SendContainerUpdateIDsEvent() override { return E_NOTIMPL; }
    HRESULT SendSystemUpdateIDEvent() override { return E_NOTIMPL; }

private:
    DeviceTrace& m_trace;
    std::string m_udn;
    ComPtr<CUPnPServiceObject> m_services[2];
};

// Builds the module's class table with a single entry. The factory holds trace by reference, so
// the trace has to outlive the module and its device; fail is copied.
std::vector<mediaserver::ServiceClassObject> ObjectMap(DeviceTrace& trace, bool fail = false)
{
    return {{CLSID_UlvexUPnPMediaServer, "StandInDevice",
             [&trace, fail](platform::com::IUnknown*, platform::com::HRESULT* phr) -> CUnknown* {
                 // Fails before a device is constructed, so trace.created stays 0, and reports it
                 // both through phr and by the null result.
                 if (fail) {
                     *phr = E_FAIL;
                     return nullptr;
                 }
                 return new StandInDevice(trace);
             }}};
}

// The seven files expected in the folder while the module runs and gone after shutdown or a failed
// start.
const char* const kDescriptionFiles[] = {"DeviceDescription.xml", "ContentDirectory.xml", "ConnectionManager.xml",
                                         "SmallIcon.png", "SmallIcon.jpg", "LargeIcon.png", "LargeIcon.jpg"};

// Returns the handler currently installed for a signal. With null as the new action, sigaction
// only reports and changes nothing.
void (*CurrentAction(int signal))(int)
{
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    return now.sa_handler;
}

class ServiceModuleRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty string means the namespace was entered; otherwise the text is the reason for
        // the skip. The skip returns from SetUp, so the steps below it and the test body do not
        // run, while TearDown still does.
        const std::string why = platform::upnp::test::EnterTestNamespace();
        if (!why.empty())
            GTEST_SKIP() << why;
        ResetHostSettings();
        m_trace.folder = m_folder.path();
        // The sink captures the fixture, so TearDown has to remove it before the fixture goes
        // away. The lock covers events written from threads other than the test's.
        platform::service::SetEventSink([this](const platform::service::EventRecord& e) {
            std::lock_guard lock(m_eventLock);
            m_events.push_back(e);
        });
    }
    void TearDown() override { platform::service::SetEventSink(nullptr); }

    // Copies the ids in order of arrival. It takes m_eventLock itself, and std::mutex is not
    // recursive, so a caller must not already hold that lock.
    std::vector<uint32_t> EventIds()
    {
        std::lock_guard lock(m_eventLock);
        std::vector<uint32_t> ids;
        for (const auto& e : m_events)
            ids.push_back(e.eventId);
        return ids;
    }

    // Writes the registry entries that make the module run in service mode: the AppID key and, for
    // true, its local-service value. A failed ASSERT leaves only this helper; the calling test
    // carries on.
    static void RegisterAppId(bool serviceMode)
    {
        using platform::win::Hive;
        using platform::win::Registry;
        ASSERT_EQ(0, Registry::CreateKey(Hive::ClassesRoot, mediaserver::kAppIdKey));
        if (serviceMode) {
            ASSERT_EQ(0, Registry::SetValue(Hive::ClassesRoot, mediaserver::kAppIdKey, mediaserver::kLocalServiceValue,
                                            platform::win::RegValue::String("ZorvanService")));
        }
    }

    zorvan::test::TempRoot m_root;
    zorvan::test::TempDir m_folder;
    // Belongs to the fixture so that it outlives the modules local to each test, whose device
    // still writes to it when destroyed.
    DeviceTrace m_trace;
    std::mutex m_eventLock;
    std::vector<platform::service::EventRecord> m_events;
};

// Calls the three phases one by one instead of Run, so that the state can be checked between them.
TEST_F(ServiceModuleRun, LocalServerRunsUntilSigtermThenUndoesTheStartInReverseOrder)
{
    // Has to be read before PreMessageLoop takes over the signal, as it is the value the last
    // comparison expects back.
    const auto before = CurrentAction(SIGTERM);
    CServiceModule module(ObjectMap(m_trace), m_folder.path());
    ASSERT_EQ(S_OK, module.PreMessageLoop());
    EXPECT_FALSE(module.IsServiceMode());
    EXPECT_FALSE(module.DeviceIdentifier().empty());
    EXPECT_EQ((m_folder / "DeviceDescription.xml").string(), module.DescriptionPath());
    for (const char* file : kDescriptionFiles)
        EXPECT_TRUE(fs::exists(m_folder / file)) << file;
    EXPECT_TRUE(module.HoldsDevice());

    // The class is a singleton: a second activation gets the same object.
    ComPtr<platform::com::IUnknown> again;
    ASSERT_EQ(S_OK, platform::com::CoCreateInstance(CLSID_UlvexUPnPMediaServer, nullptr,
                                                    platform::com::CLSCTX_ALL, platform::com::IID_IUnknown,
                                                    reinterpret_cast<void**>(&again)));
    // Drops the extra reference now. If it lasted to the end of the test, the device would survive
    // PostMessageLoop and destroyed would still be 0 below.
    again = nullptr;
    EXPECT_EQ(1, m_trace.created);

    // Only possible after PreMessageLoop: under the default action SIGTERM would end the test
    // process.
    kill(getpid(), SIGTERM);
    module.RunMessageLoop();   // returns once the stop request has posted WM_QUIT
    EXPECT_EQ(S_OK, module.PostMessageLoop());

    EXPECT_EQ(1, m_trace.destroyed) << "the device is released at shutdown";
    EXPECT_TRUE(m_trace.descriptionAtRelease) << "the device goes before the description files";
    for (const char* file : kDescriptionFiles)
        EXPECT_FALSE(fs::exists(m_folder / file)) << file;
    EXPECT_TRUE(module.DeviceIdentifier().empty());
    EXPECT_FALSE(module.HoldsDevice());
    EXPECT_FALSE(platform::com::IsClassAvailable(CLSID_UlvexUPnPMediaServer)) << "class revoked";
    EXPECT_EQ(before, CurrentAction(SIGTERM)) << "the stop signals are given back";
    EXPECT_TRUE(EventIds().empty()) << "a local server writes no events";
}

TEST_F(ServiceModuleRun, ServiceModeReportsReadinessAndStopToSystemdAndWritesItsEvents)
{
    RegisterAppId(true);
    NotifySocket notify;
    // Filled by the manager thread alone and read only after the join, so it needs no lock.
    std::vector<std::string> messages;
    // Needs its own thread because Start blocks until the stop arrives. The loop ends at the
    // stopped status, at six messages or when nothing more comes, so a wrong sequence gives a
    // mismatch and not a hang.
    std::thread manager([&] {
        // Plays systemd: waits for readiness, then asks the service to stop.
        for (std::string m; messages.size() < 6 && (m = notify.Receive()) != "(nothing)";) {
            messages.push_back(m);
            // A prefix test, because the same message carries a second line, STATUS=Running.
            // Waiting for readiness ensures that the stop reaches a running service.
            if (m.starts_with("READY=1"))
                kill(getpid(), SIGTERM);
            // The prefix also matches "STATUS=Stopped with exit code ...", so a failed service
            // ends the loop as well.
            if (m.starts_with("STATUS=Stopped"))
                break;
        }
    });
    CServiceModule module(ObjectMap(m_trace), m_folder.path());
    const long exitCode = module.Start();
    manager.join();
    EXPECT_EQ(0, exitCode);
    EXPECT_TRUE(module.IsServiceMode());
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::vector<std::string>{"STATUS=Starting", "READY=1\nSTATUS=Running", "STOPPING=1\nSTATUS=Stopping",
                                        "STATUS=Stopped"}),
              messages);
    EXPECT_EQ((std::vector<uint32_t>{1000, 1001}), EventIds());
    // Taken only after EventIds has returned, since that call locks the same mutex.
    std::lock_guard lock(m_eventLock);
    ASSERT_EQ(2u, m_events.size());
    EXPECT_EQ(std::vector<std::string>{"Service started."}, m_events[0].strings);
    EXPECT_TRUE(m_events[1].strings.empty());
    EXPECT_EQ(1, m_trace.destroyed);
    EXPECT_FALSE(fs::exists(m_folder / "DeviceDescription.xml"));
}

TEST_F(ServiceModuleRun, AFailedStartLeavesNoDeviceAndNoFilesAndReportsTheFailure)
{
    // Local server.
    {
        // The true makes the factory fail. The enclosing block destroys this module before the
        // service-mode one is built.
        CServiceModule module(ObjectMap(m_trace, true), m_folder.path());
        testing::internal::CaptureStderr();
        EXPECT_EQ(E_FAIL, module.Run());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find("the start failed: creating the media server device")) << err;
        EXPECT_NE(std::string::npos, err.find("Zorvan.db")) << "names the library's database: " << err;
        EXPECT_FALSE(module.HoldsDevice());
        EXPECT_TRUE(module.DeviceIdentifier().empty());
        for (const char* file : kDescriptionFiles)
            EXPECT_FALSE(fs::exists(m_folder / file)) << file;
        EXPECT_FALSE(platform::com::IsClassAvailable(CLSID_UlvexUPnPMediaServer));
    }
    // Service: stopped with the failure as its exit code, and only the stop event.
    RegisterAppId(true);
    // No second thread is needed here: the failed start returns by itself, and the messages wait
    // in the socket until they are read below.
    NotifySocket notify;
    CServiceModule module(ObjectMap(m_trace, true), m_folder.path());
    testing::internal::CaptureStderr();
    EXPECT_EQ(E_FAIL, module.Start());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ("STATUS=Starting", notify.Receive(2000));
    // The code is E_FAIL printed as unsigned hexadecimal. Coming straight after STATUS=Starting,
    // it also shows that neither READY nor STOPPING was sent.
    EXPECT_EQ("STATUS=Stopped with exit code 0x80004005", notify.Receive(2000));
    EXPECT_EQ((std::vector<uint32_t>{1001}), EventIds());
    // Covers both halves, as the two modules share one trace.
    EXPECT_EQ(0, m_trace.created);
}

} // namespace
