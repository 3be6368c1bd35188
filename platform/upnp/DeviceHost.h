#pragma once
// The process-wide device host behind IUPnPRegistrar (UPnPHost.h has the contract).
// Internal to platform/upnp.
//
// Registrations and unregistrations run one at a time (m_registerLock); the first
// registration starts serving (HTTP queue under "/upnphost/", worker threads, SSDP, event
// delivery) and the last unregistration stops it, so a program that has unregistered
// everything holds no port. The tables that request threads read are guarded by m_lock,
// which is never held while a program's object is called.
#include "platform/httpapi/HttpApi.h"
#include "platform/upnp/DeviceDescription.h"
#include "platform/upnp/EventPublisher.h"
#include "platform/upnp/ServiceDescription.h"
#include "platform/upnp/SsdpAdvertiser.h"
#include "platform/upnp/UPnPHost.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::upnp {

class DeviceHost {
public:
    // Control requests are answered by one worker a processor the process may run on, and at
    // least this many (a worker also waits on the library and on the network).
    static constexpr int kMinWorkerThreads = 4;
    static constexpr int kMaxWorkerThreads = 64;
    static int WorkerThreads();
    static constexpr const char* kPathPrefix = "/upnphost/";

    static DeviceHost& Instance();

    HRESULT Register(const std::string& xmlDescription, IUnknown* deviceControl, const std::string& initString,
                     const std::string& resourcePath, LONG lifeTime, std::string* deviceIdentifier);
    HRESULT Unregister(const std::string& deviceIdentifier);
    HRESULT UniqueDeviceName(const std::string& deviceIdentifier, const std::string& templateUdn, std::string* udn);

    void SetSettings(std::optional<HostSettings> settings);

    struct ServiceEntry;
    struct DeviceEntry;

private:
    enum class RouteKind { Description, Resource, Control, Event };
    struct Route {
        RouteKind kind = RouteKind::Description;
        std::shared_ptr<DeviceEntry> device;
        std::shared_ptr<ServiceEntry> service;
        std::string file;   // resources: relative to the device's resource folder
    };

    DeviceHost() = default;

    HRESULT StartServing();
    void StopServing();
    void ReleaseDevice(DeviceEntry& device);
    std::string UniqueNameFor(const std::string& templateUdn);
    // A state variable's value from the service object; the type's empty value when the
    // object leaves it empty. 404 for a variable the description does not declare.
    static LONG ReadVariable(const ServiceEntry& service, const std::string& name, std::string* value);

    void Worker();
    void Handle(const httpapi::HttpRequest& request);
    void ServeResource(const httpapi::HttpRequest& request, const Route& route);
    void HandleControl(const httpapi::HttpRequest& request, const Route& route);
    void HandleSubscribe(const httpapi::HttpRequest& request, const Route& route);
    void HandleUnsubscribe(const httpapi::HttpRequest& request, const Route& route);
    // `written` runs once the answer has gone out (or its connection has closed first).
    void Respond(const httpapi::HttpRequest& request, uint16_t status, const std::string& contentType,
                 const std::string& body, std::vector<httpapi::HttpUnknownHeader> headers = {},
                 httpapi::HttpSendCompletion written = {});
    void RespondFault(const httpapi::HttpRequest& request, LONG error);

    std::mutex m_registerLock;
    std::mutex m_lock;
    std::map<std::string, std::shared_ptr<DeviceEntry>> m_devices;   // by identifier
    std::map<std::string, Route> m_routes;                           // by URL path

    // Serving state; changed only under m_registerLock.
    std::optional<HostSettings> m_override;
    httpapi::RequestQueueHandle m_queue;
    std::vector<std::thread> m_workers;
    std::unique_ptr<SsdpAdvertiser> m_ssdp;
    std::shared_ptr<EventPublisher> m_events;
};

} // namespace platform::upnp
