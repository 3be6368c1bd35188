/*
 * Publishes a program's UPnP devices: descriptions, resource files, actions and event
 * subscriptions over HTTP, presence over SSDP. Register checks a description, starts the shared
 * queue, workers, publisher and advertiser if they are not running, and fills m_routes; the
 * Unregister that empties m_devices stops them again. Each worker receives a request, finds its
 * path in m_routes and passes it to the handler for that kind of route. m_registerLock serialises
 * registration, removal and settings, while m_lock guards only the m_devices and m_routes maps and
 * is never held while the program's own objects are called.
 */
#include "platform/upnp/DeviceHost.h"

#include "platform/upnp/GenaMessage.h"
#include "platform/upnp/SoapMessage.h"
#include "platform/upnp/TextUtil.h"
#include "platform/win/Registry.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <fstream>
#include <sstream>

namespace platform::upnp {

namespace fs = std::filesystem;
using namespace platform::httpapi;
using platform::com::ComPtr;
using platform::com::CUnknown;
using platform::com::E_FAIL;
using platform::com::E_INVALIDARG;
using platform::com::E_POINTER;
using platform::com::E_UNEXPECTED;
using platform::com::FAILED;
using platform::com::HRESULT_FROM_WIN32;
using platform::com::REFIID;
using platform::com::S_OK;
using platform::com::SUCCEEDED;

namespace {


// Each value under this key is named by a template UDN and holds the "uuid:" name generated for
// it; UniqueNameFor reads and writes them.
constexpr const char* kDevicesKey = "SOFTWARE\\Zorvan\\UPnP Device Host\\Devices";
constexpr const char* kDescriptionFile = "description.xml";
constexpr const char* kXmlContentType = "text/xml; charset=\"utf-8\"";
// 8 << 20 is 8,388,608 bytes, the buffer limit a worker gives for receiving one request.
constexpr uint32_t kReceiveBufferBytes = 8u << 20;

// What an event sink needs after the host has let the device go: nothing but a flag.
struct SinkState {
    // ReleaseDevice clears this before it calls Unadvise, so a source that keeps its sink
    // reference and reports later is refused.
    std::atomic<bool> alive{true};
    // Weak, because the program may hold a sink for longer than the host serves; a strong
    // reference would keep the publisher alive past StopServing.
    std::weak_ptr<EventPublisher> events;
    // The service's event path, the same key that AddService, Subscribe and RemoveService use.
    std::string key;
    std::vector<std::string> evented;
};

// Given to a service's event source through Advise. It holds only the shared SinkState, never the
// device or service entry, so a program that keeps the sink does not keep those alive.
class HostEventSink final : public CUnknown, public IUPnPEventSink {
public:
    explicit HostEventSink(std::shared_ptr<SinkState> state) : CUnknown("HostEventSink", nullptr), m_state(std::move(state)) {}
    DECLARE_IUNKNOWN

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IUPnPEventSink::kIID)
            return platform::com::GetInterface(static_cast<IUPnPEventSink*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    HRESULT OnStateChanged(const std::vector<std::string>& variables) override
    {
        if (!m_state->alive)
            return E_UNEXPECTED;
        // The locked pointer keeps the publisher alive for the length of this call even if
        // StopServing resets m_events meanwhile.
        const std::shared_ptr<EventPublisher> events = m_state->events.lock();
        if (!events)
            return E_UNEXPECTED;
        events->StateChanged(m_state->key, variables);
        return S_OK;
    }

private:
    std::shared_ptr<SinkState> m_state;
};

// Passed to InvokeAction so that the program can ask who called. Both addresses are copied as
// text, so the object does not depend on the request after it is built.
class RemoteEndpointInfo final : public CUnknown, public IUPnPRemoteEndpointInfo {
public:
    RemoteEndpointInfo(std::string remote, std::string local)
        : CUnknown("RemoteEndpointInfo", nullptr), m_remote(std::move(remote)), m_local(std::move(local))
    {
    }
    DECLARE_IUNKNOWN

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IUPnPRemoteEndpointInfo::kIID)
            return platform::com::GetInterface(static_cast<IUPnPRemoteEndpointInfo*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    // An unknown name returns E_INVALIDARG and leaves *value as it was.
    HRESULT GetStringValue(std::string_view name, std::string* value) override
    {
        if (!value)
            return E_POINTER;
        if (name == "RemoteAddress")
            *value = m_remote;
        else if (name == "LocalAddress")
            *value = m_local;
        else
            return E_INVALIDARG;
        return S_OK;
    }

private:
    std::string m_remote;
    std::string m_local;
};

// Searches only the headers HTTP has no known slot for, which is where SOAPACTION, SID, NT,
// CALLBACK and TIMEOUT arrive. The first match wins, and the pointer refers into the request, so
// it must not outlive it.
const std::string* RequestHeader(const HttpRequest& request, std::string_view name)
{
    for (const HttpUnknownHeader& header : request.Headers.UnknownHeaders)
        if (EqualsNoCase(header.Name, name))
            return &header.RawValue;
    return nullptr;
}

// Goes by the lower-cased extension alone, never the content: "icon.PNG" gives ".png" and so
// image/png, and an unlisted or absent extension falls back to a generic binary type.
std::string ContentTypeOf(const fs::path& file)
{
    const std::string extension = AsciiLower(file.extension().string());
    if (extension == ".xml")
        return kXmlContentType;
    if (extension == ".png")
        return "image/png";
    if (extension == ".jpg" || extension == ".jpeg")
        return "image/jpeg";
    if (extension == ".gif")
        return "image/gif";
    if (extension == ".bmp")
        return "image/bmp";
    return "application/octet-stream";
}

// A file of the resource folder, read whole; nullopt when it is missing, not a regular
// file or (through links) outside the folder.
std::optional<std::string> ReadResourceFile(const fs::path& folder, const std::string& relative)
{
    std::error_code ec;
    const fs::path base = fs::canonical(folder, ec);
    if (ec)
        return std::nullopt;
    // canonical resolves links and ".." and fails if the file does not exist, so the check below
    // compares real locations rather than the text that was asked for.
    const fs::path file = fs::canonical(base / relative, ec);
    if (ec || !fs::is_regular_file(file, ec))
        return std::nullopt;
    // The trailing slash makes the prefix end at a folder boundary: with base /srv/dev, the file
    // /srv/dev2/a.xml does not match "/srv/dev/". An absolute relative path replaces the base in
    // operator/ and is caught here too.
    const std::string baseText = base.string() + "/";
    if (file.string().compare(0, baseText.size(), baseText) != 0)
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    // An empty file gives an empty string, not nullopt, so it counts as found.
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Builds the pairs of search target and unique service name to advertise. The first device counts
// as the root and gets one extra entry. A root with two services of the same type plus an embedded
// device with one service gives 3 + 1 + 2 + 1 = 7 targets.
std::vector<SsdpTarget> TargetsOf(const PublishedDescription& description)
{
    std::vector<SsdpTarget> targets;
    for (size_t i = 0; i < description.devices.size(); ++i) {
        const PublishedDevice& device = description.devices[i];
        if (i == 0)
            targets.push_back({"upnp:rootdevice", device.udn + "::upnp:rootdevice"});
        targets.push_back({device.udn, device.udn});
        targets.push_back({device.deviceType, device.udn + "::" + device.deviceType});
        std::vector<std::string> seen;
        for (const PublishedService& service : device.services) {
            // A type is announced once per device however many services share it, since the pair
            // would be identical each time.
            if (std::find(seen.begin(), seen.end(), service.serviceType) != seen.end())
                continue;
            seen.push_back(service.serviceType);
            targets.push_back({service.serviceType, device.udn + "::" + service.serviceType});
        }
    }
    return targets;
}

} // namespace

// One service of a registered device. It is shared by its DeviceEntry and by the control and event
// routes, so a request already holding a route can go on using it after Unregister.
struct DeviceHost::ServiceEntry {
    std::string udn;
    PublishedService published;
    ServiceDescription scpd;
    // The program's service object. The event thread and the HTTP workers take it while
    // Unregister may drop it, so after registration it is only read through Object() and
    // dropped through DropObject().
    ComPtr<IUPnPServiceDispatch> object;
    mutable std::mutex objectLock;
    // Returns a counted copy, so a call in progress keeps the program's object alive even if
    // DropObject runs in the middle of it. A null result means the service has been released.
    ComPtr<IUPnPServiceDispatch> Object() const
    {
        std::lock_guard lock(objectLock);
        return object;
    }
    void DropObject()
    {
        ComPtr<IUPnPServiceDispatch> gone;
        {
            std::lock_guard lock(objectLock);
            gone = std::move(object);
        }
        // Released outside the lock: the object's last release may run the program's code.
    }
    // Stays null when the service object does not implement IUPnPEventSource; ReleaseDevice then
    // has nothing to unadvise.
    ComPtr<IUPnPEventSource> source;
    ComPtr<HostEventSink> sink;
    std::shared_ptr<SinkState> sinkState;
};

// One registered device tree with everything needed to serve it. m_devices and each of its routes
// share ownership, so the entry lives until the last request using it is done.
struct DeviceHost::DeviceEntry {
    std::string id;
    PublishedDescription description;
    fs::path resourceFolder;
    ComPtr<IUPnPDeviceControl> control;
    std::vector<std::shared_ptr<ServiceEntry>> services;
    int lifeTime = 1800;
};

// Shared by the control query and the event publisher's reader. The variable must be declared in
// the service description and the object still present; otherwise the program is not called at all
// and *value is untouched.
LONG DeviceHost::ReadVariable(const ServiceEntry& service, const std::string& name, std::string* value)
{
    const ScpdStateVariable* variable = service.scpd.FindVariable(name);
    const ComPtr<IUPnPServiceDispatch> object = service.Object();
    if (!variable || !object)
        return UPNP_ERROR_INVALID_VAR;
    value->clear();
    const LONG result = object->QueryStateVariable(name, value);
    // A program may succeed without writing a value; the declared data type then decides what is
    // reported instead.
    if (result == UPNP_ERROR_NONE && value->empty())
        *value = EmptyValueOf(variable->dataType);
    return result;
}

DeviceHost& DeviceHost::Instance()
{
    // Never destroyed: devices still registered when the program ends keep their threads
    // until the process goes, instead of racing static destruction.
    static DeviceHost* host = new DeviceHost;
    return *host;
}

// Takes effect the next time StartServing really starts, because a host already serving returns
// early there. Passing nullopt goes back to ReadHostSettings. The lock is the one StartServing's
// caller holds while m_override is read.
void DeviceHost::SetSettings(std::optional<HostSettings> settings)
{
    std::lock_guard registering(m_registerLock);
    m_override = std::move(settings);
}

// Gives a template UDN the same unique name on every registration by keeping it in the registry.
std::string DeviceHost::UniqueNameFor(const std::string& templateUdn)
{
    using platform::win::Hive;
    using platform::win::Registry;
    const std::optional<std::string> kept = Registry::GetString(Hive::LocalMachine, kDevicesKey, templateUdn);
    // "uuid:" is 5 characters and a UUID in text form 36, hence 41. A stored value of another
    // shape is ignored and replaced by a new name.
    if (kept && kept->size() == 41 && kept->starts_with("uuid:"))
        return *kept;
    const std::string udn = "uuid:" + NewUuid();
    // A registry that cannot be written only costs the name's stability across runs.
    Registry::SetValue(Hive::LocalMachine, kDevicesKey, templateUdn, platform::win::RegValue::String(udn));
    return udn;
}

// Works in stages: check the input, start serving, let the program's control object initialise and
// hand over its service objects, wire up events, then open the routes and advertise.
// *deviceIdentifier is written only on success, but the control object already receives the id in
// Initialize.
HRESULT DeviceHost::Register(const std::string& xmlDescription, IUnknown* deviceControl, const std::string& initString,
                             const std::string& resourcePath, LONG lifeTime, std::string* deviceIdentifier)
{
    if (!deviceControl || !deviceIdentifier)
        return E_POINTER;
    if (lifeTime < 1 || lifeTime > 86400)
        return E_INVALIDARG;
    ComPtr<IUPnPDeviceControl> control;
    const HRESULT queried = control.QueryFrom(deviceControl);
    if (FAILED(queried))
        return queried;

    // Held to the end, so no other registration or removal can come between the duplicate check
    // and the insertion, or stop the servers this device relies on.
    std::lock_guard registering(m_registerLock);
    auto device = std::make_shared<DeviceEntry>();
    // A new id for each registration, so the URL paths built from it below are also new each time,
    // even for the same description.
    device->id = NewUuid();
    device->resourceFolder = resourcePath;
    device->control = control;
    device->lifeTime = lifeTime;
    const std::string basePath = std::string(kPathPrefix) + device->id + "/";
    // Each template UDN is replaced through UniqueNameFor, and the service and resource paths are
    // placed under basePath.
    std::optional<PublishedDescription> published =
        PublishDescription(xmlDescription, [this](const std::string& udn) { return UniqueNameFor(udn); }, basePath);
    if (!published)
        return E_INVALIDARG;
    device->description = std::move(*published);

    {
        std::lock_guard lock(m_lock);
        // Because UniqueNameFor returns the stored name, registering a description again while its
        // first device is still live produces equal UDNs and is refused here.
        for (const auto& [id, other] : m_devices)
            for (const PublishedDevice& theirs : other->description.devices)
                for (const PublishedDevice& ours : device->description.devices)
                    if (theirs.udn == ours.udn)
                        return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    }
    for (const PublishedDevice& described : device->description.devices) {
        for (const PublishedService& service : described.services) {
            auto entry = std::make_shared<ServiceEntry>();
            entry->udn = described.udn;
            entry->published = service;
            // A service that names no description file, or whose file cannot be read or parsed,
            // fails the whole registration, since control requests are checked against this
            // description.
            const std::optional<std::string> scpdText =
                service.scpdFile.empty() ? std::nullopt : ReadResourceFile(device->resourceFolder, service.scpdFile);
            std::optional<ServiceDescription> scpd = scpdText ? ParseServiceDescription(*scpdText) : std::nullopt;
            if (!scpd)
                return E_INVALIDARG;
            entry->scpd = std::move(*scpd);
            device->services.push_back(std::move(entry));
        }
    }

    // The returns above leave no device entry, route or thread behind, though names stored in the
    // registry stay. StartServing cleans up after its own failure, so fail is needed only from the
    // insertion below onwards.
    const HRESULT started = StartServing();
    if (FAILED(started))
        return started;
    {
        std::lock_guard lock(m_lock);
        m_devices[device->id] = device;
    }
    // Undoes a registration that the program's objects refused. Routes and the SSDP entry are
    // added only after the last possible failure, so they need no undoing. ReleaseDevice gets
    // services that are only partly filled in and copes with that.
    auto fail = [&](HRESULT hr) {
        {
            std::lock_guard lock(m_lock);
            m_devices.erase(device->id);
        }
        ReleaseDevice(*device);
        if (m_devices.empty())
            StopServing();
        return hr;
    };

    // The program's object may ask for its unique device name from here on.
    HRESULT hr = control->Initialize(device->description.text, device->id, initString);
    if (FAILED(hr))
        return fail(hr);
    for (const std::shared_ptr<ServiceEntry>& service : device->services) {
        IUPnPServiceDispatch* object = nullptr;
        hr = control->GetServiceObject(service->udn, service->published.serviceId, &object);
        // Success with a null object is treated as a failure too, because an action would have
        // nothing to call.
        if (FAILED(hr) || !object)
            return fail(FAILED(hr) ? hr : E_FAIL);
        // Attach takes over the reference that GetServiceObject handed out. Writing the member
        // without objectLock is possible because no route or event reader refers to this service
        // yet.
        service->object.Attach(object);
    }

    for (const std::shared_ptr<ServiceEntry>& service : device->services) {
        std::vector<std::string> evented;
        for (const ScpdStateVariable& variable : service->scpd.variables)
            if (variable.sendEvents)
                evented.push_back(variable.name);
        // The publisher's reader must not own the entry, or the callback would prolong its life.
        // Once the entry is gone or its object dropped, the reader returns false instead of a
        // value.
        std::weak_ptr<ServiceEntry> weak = service;
        m_events->AddService(service->published.eventPath, evented,
                             [weak](const std::string& variable, std::string* value) {
                                 const std::shared_ptr<ServiceEntry> entry = weak.lock();
                                 return entry && ReadVariable(*entry, variable, value) == UPNP_ERROR_NONE;
                             });
        service->sinkState = std::make_shared<SinkState>();
        service->sinkState->events = m_events;
        service->sinkState->key = service->published.eventPath;
        service->sinkState->evented = evented;
        // Event sources are optional: a service without one still registers and is added to the
        // publisher, but has no sink to report changes through.
        if (SUCCEEDED(service->source.QueryFrom(service->object.Get()))) {
            service->sink = new HostEventSink(service->sinkState);
            service->source->Advise(static_cast<IUPnPEventSink*>(service->sink.Get()));
        }
    }

    {
        // From here on workers can find the device, so its objects and event entries have to be
        // complete by now. All paths appear under one lock, and a request never sees only part of
        // them.
        std::lock_guard lock(m_lock);
        m_routes[basePath + kDescriptionFile] = Route{RouteKind::Description, device, nullptr, {}};
        for (const auto& [path, file] : device->description.resources)
            m_routes[path] = Route{RouteKind::Resource, device, nullptr, file};
        for (const std::shared_ptr<ServiceEntry>& service : device->services) {
            m_routes[service->published.controlPath] = Route{RouteKind::Control, device, service, {}};
            m_routes[service->published.eventPath] = Route{RouteKind::Event, device, service, {}};
        }
    }
    // Advertised last, so a control point that reacts at once to the announcement finds the
    // description path already served.
    m_ssdp->Add({device->id, TargetsOf(device->description), basePath + kDescriptionFile, lifeTime});
    *deviceIdentifier = device->id;
    return S_OK;
}

// Cuts the ties to the program's objects. Must be called without m_lock, because Unadvise and the
// last releases can run the program's code. It serves both Unregister and a failed Register, where
// sinkState, source and sink may still be null.
void DeviceHost::ReleaseDevice(DeviceEntry& device)
{
    for (const std::shared_ptr<ServiceEntry>& service : device.services) {
        if (m_events)
            m_events->RemoveService(service->published.eventPath);
        if (service->sinkState)
            service->sinkState->alive = false;
        if (service->source && service->sink)
            service->source->Unadvise(static_cast<IUPnPEventSink*>(service->sink.Get()));
        service->source = nullptr;
        service->sink = nullptr;
        service->DropObject();
    }
    device.control = nullptr;
}

// Takes the device out of reach first and tears it down afterwards: new requests get 404 as soon
// as the routes are gone, while requests that already copied a route finish on their shared entry,
// which finds no object once it is dropped.
HRESULT DeviceHost::Unregister(const std::string& deviceIdentifier)
{
    std::lock_guard registering(m_registerLock);
    std::shared_ptr<DeviceEntry> device;
    {
        std::lock_guard lock(m_lock);
        const auto found = m_devices.find(deviceIdentifier);
        if (found == m_devices.end())
            return E_INVALIDARG;
        // This reference keeps the entry alive past the erase, so its destruction and the
        // program's releases do not happen under m_lock.
        device = found->second;
        m_devices.erase(found);
        std::erase_if(m_routes, [&](const auto& route) { return route.second.device == device; });
    }
    if (m_ssdp)
        m_ssdp->Remove(device->id);
    ReleaseDevice(*device);
    bool last = false;
    {
        std::lock_guard lock(m_lock);
        last = m_devices.empty();
    }
    // m_registerLock is still held, so no device can be added between the check and the stop.
    if (last)
        StopServing();
    return S_OK;
}

// Translates a UDN as written in the program's template to the one published. It takes only
// m_lock, which lets a control object call it from Initialize while Register holds m_registerLock.
HRESULT DeviceHost::UniqueDeviceName(const std::string& deviceIdentifier, const std::string& templateUdn,
                                     std::string* udn)
{
    if (!udn)
        return E_POINTER;
    std::lock_guard lock(m_lock);
    const auto found = m_devices.find(deviceIdentifier);
    if (found == m_devices.end())
        return E_INVALIDARG;
    for (const PublishedDevice& device : found->second->description.devices) {
        if (device.templateUdn == templateUdn) {
            *udn = device.udn;
            return S_OK;
        }
    }
    return E_INVALIDARG;
}

// Called with m_registerLock held. m_queue doubles as the mark that the host is serving, and the
// members are set only once every step has succeeded, so a failure leaves the host stopped and can
// be retried by a later registration.
HRESULT DeviceHost::StartServing()
{
    if (m_queue)
        return S_OK;
    const HostSettings settings = m_override ? *m_override : ReadHostSettings();
    uint32_t error = HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER);
    if (error != NO_ERROR)
        return HRESULT_FROM_WIN32(error);
    RequestQueueHandle queue;
    error = HttpCreateHttpHandle(&queue);
    std::string registered;
    if (error == NO_ERROR) {
        // "+" is the HTTP Server API's wildcard for any host name, used when no address is
        // configured.
        const std::string host = settings.address.empty() ? "+" : settings.address;
        error = HttpAddUrl(queue, "http://" + host + ":" + std::to_string(settings.httpPort) + kPathPrefix, &registered);
    }
    long port = 0;
    if (error == NO_ERROR) {
        // "http://host:port/upnphost/"
        const size_t slash = registered.find('/', 7);
        const size_t colon = registered.rfind(':', slash);
        if (colon == std::string::npos || !ParseDecimal(registered.substr(colon + 1, slash - colon - 1), port))
            error = ERROR_INVALID_PARAMETER;
    }
    if (error != NO_ERROR) {
        if (queue)
            HttpCloseRequestQueue(queue);
        HttpTerminate(0);
        return HRESULT_FROM_WIN32(error);
    }
    // The advertiser gets the port read back from the registered URL, because its announcements
    // must point to where the queue really listens.
    auto ssdp = std::make_unique<SsdpAdvertiser>(settings.address, settings.ssdpPort, static_cast<uint16_t>(port));
    if (!ssdp->Start()) {
        HttpCloseRequestQueue(queue);
        HttpTerminate(0);
        return E_FAIL;
    }
    m_queue = queue;
    m_ssdp = std::move(ssdp);
    m_events = std::make_shared<EventPublisher>();
    // Started last: a worker copies m_queue at once and uses m_events when it serves
    // subscriptions, so both must be set before.
    for (int i = 0, workers = WorkerThreads(); i < workers; ++i)
        m_workers.emplace_back([this] { Worker(); });
    return S_OK;
}

// Counts the processors this process may run on, which can be fewer than the machine has.
int DeviceHost::WorkerThreads()
{
    int processors = 0;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        processors = CPU_COUNT(&set);
    // hardware_concurrency may itself return 0; the clamp then still yields kMinWorkerThreads.
    if (processors <= 0)
        processors = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(processors, kMinWorkerThreads, kMaxWorkerThreads);
}

// The order matters: advertising ends before the queue closes, and closing the queue makes the
// waiting receives fail so that the workers return. m_queue and m_events are reset only after the
// join, because requests still being handled use them. The caller must hold m_registerLock but not
// m_lock, which a finishing worker may need, and must not itself be a worker, as it would wait for
// itself.
void DeviceHost::StopServing()
{
    if (!m_queue)
        return;
    m_ssdp.reset();
    HttpCloseRequestQueue(m_queue);
    for (std::thread& worker : m_workers)
        worker.join();
    m_workers.clear();
    m_queue.reset();
    m_events.reset();
    HttpTerminate(0);
}

// Runs on each worker thread, one request at a time, so different requests are handled in
// parallel.
void DeviceHost::Worker()
{
    const RequestQueueHandle queue = m_queue;
    while (true) {
        HttpRequest request;
        uint32_t bytes = 0;
        // COPY_BODY brings the body along with the headers, so HandleControl can parse EntityBody
        // without a second receive.
        const uint32_t error = HttpReceiveHttpRequest(queue, HTTP_NULL_ID, HTTP_RECEIVE_REQUEST_FLAG_COPY_BODY,
                                                      &request, kReceiveBufferBytes, &bytes);
        // These errors mean the queue is closed or the API is shut down, and they end the thread.
        // Any other error skips that request and waits for the next.
        if (error == ERROR_OPERATION_ABORTED || error == ERROR_INVALID_HANDLE || error == ERROR_DLL_INIT_FAILED)
            return;
        if (error == NO_ERROR)
            Handle(request);
    }
}

// Sends the whole answer in one call. written, when given, is told the outcome of the send, which
// HandleSubscribe uses to time the initial event.
void DeviceHost::Respond(const HttpRequest& request, uint16_t status, const std::string& contentType,
                         const std::string& body, std::vector<HttpUnknownHeader> headers,
                         HttpSendCompletion written)
{
    HttpResponse response;
    response.StatusCode = status;
    response.Headers.KnownHeaders[HttpHeaderServer] = ServerHeaderValue();
    if (!contentType.empty())
        response.Headers.KnownHeaders[HttpHeaderContentType] = contentType;
    response.Headers.UnknownHeaders = std::move(headers);
    if (!body.empty())
        response.EntityChunks.push_back(HttpDataChunk::Memory(body));
    else
        response.Headers.KnownHeaders[HttpHeaderContentLength] = "0";
    HttpSendHttpResponse(m_queue, request.RequestId, 0, response, std::move(written));
}

// SOAP over HTTP carries faults with status 500; the UPnP error code and its text travel in the
// body.
void DeviceHost::RespondFault(const HttpRequest& request, LONG error)
{
    Respond(request, 500, kXmlContentType, FormatSoapFault(error, UPnPErrorDescription(error)), {{"EXT", ""}});
}

// Matches the path exactly, then checks the verb for that kind of route. A wrong verb gets 405
// with an Allow header listing the ones accepted.
void DeviceHost::Handle(const HttpRequest& request)
{
    Route route;
    {
        std::lock_guard lock(m_lock);
        const auto found = m_routes.find(request.CookedUrl.AbsPath);
        if (found == m_routes.end()) {
            Respond(request, 404, {}, {});
            return;
        }
        // Copying the route copies its shared pointers, so device and service outlive an
        // Unregister that runs while the request is handled without the lock.
        route = found->second;
    }
    const bool read = request.Verb == HttpVerbGET || request.Verb == HttpVerbHEAD;
    switch (route.kind) {
    case RouteKind::Description:
        if (read)
            Respond(request, 200, kXmlContentType, route.device->description.text);
        else
            Respond(request, 405, {}, {}, {{"Allow", "GET, HEAD"}});
        return;
    case RouteKind::Resource:
        if (read)
            ServeResource(request, route);
        else
            Respond(request, 405, {}, {}, {{"Allow", "GET, HEAD"}});
        return;
    case RouteKind::Control:
        if (request.Verb == HttpVerbPOST)
            HandleControl(request, route);
        else
            Respond(request, 405, {}, {}, {{"Allow", "POST"}});
        return;
    case RouteKind::Event:
        // SUBSCRIBE and UNSUBSCRIBE have no verb constant of their own in the HTTP API and are
        // told apart by their text.
        if (request.Verb == HttpVerbUnknown && request.UnknownVerb == "SUBSCRIBE")
            HandleSubscribe(request, route);
        else if (request.Verb == HttpVerbUnknown && request.UnknownVerb == "UNSUBSCRIBE")
            HandleUnsubscribe(request, route);
        else
            Respond(request, 405, {}, {}, {{"Allow", "SUBSCRIBE, UNSUBSCRIBE"}});
        return;
    }
}

void DeviceHost::ServeResource(const HttpRequest& request, const Route& route)
{
    // The file name comes from the route, filled from the device description, not from the
    // request. The file is read afresh each time, so changes on disk show at once.
    const std::optional<std::string> content = ReadResourceFile(route.device->resourceFolder, route.file);
    if (!content) {
        Respond(request, 404, {}, {});
        return;
    }
    Respond(request, 200, ContentTypeOf(route.file), *content);
}

// Checks the request step by step before the program is called, so InvokeAction sees only declared
// actions whose in-arguments are all present and valid for their types.
void DeviceHost::HandleControl(const HttpRequest& request, const Route& route)
{
    const ServiceEntry& service = *route.service;
    const std::string* header = RequestHeader(request, "SOAPACTION");
    const std::optional<SoapActionName> named = header ? ParseSoapActionHeader(*header) : std::nullopt;
    const std::optional<SoapRequest> soap = ParseSoapRequest(request.EntityBody);
    if (!soap) {
        Respond(request, 400, {}, {});
        return;
    }
    // The header and the body each name the action and service type, and both must agree; a
    // missing or malformed header counts as a mismatch.
    if (!named || named->action != soap->action || named->serviceType != soap->serviceType) {
        RespondFault(request, UPNP_ERROR_INVALID_ACTION);
        return;
    }
    const ComPtr<IUPnPServiceDispatch> object = service.Object();
    // Null once Unregister has dropped the object while this request was under way.
    if (!object) {
        RespondFault(request, UPNP_ERROR_ACTION_FAILED);
        return;
    }

    // The old variable query of the control protocol, still sent by some control points.
    if (soap->serviceType == kControlNs && soap->action == "QueryStateVariable") {
        const std::string* name = FindArgument(soap->arguments, "varName");
        if (!name || soap->arguments.size() != 1) {
            RespondFault(request, UPNP_ERROR_INVALID_ARGS);
            return;
        }
        std::string value;
        const LONG result = ReadVariable(service, *name, &value);
        if (result != UPNP_ERROR_NONE) {
            // Only results from 1 to 999 are passed on as UPnP error codes: 714 goes out as it is,
            // while -1 or 1000 becomes UPNP_ERROR_ACTION_FAILED.
            RespondFault(request, result > 0 && result < 1000 ? result : UPNP_ERROR_ACTION_FAILED);
            return;
        }
        Respond(request, 200, kXmlContentType, FormatSoapResponse(kControlNs, "QueryStateVariable", {{"return", value}}),
                {{"EXT", ""}});
        return;
    }

    if (soap->serviceType != service.published.serviceType) {
        RespondFault(request, UPNP_ERROR_INVALID_ACTION);
        return;
    }
    const ScpdAction* action = service.scpd.FindAction(soap->action);
    if (!action) {
        RespondFault(request, UPNP_ERROR_INVALID_ACTION);
        return;
    }
    UPnPArguments in;
    UPnPArguments out;
    size_t given = 0;
    // Follows the order of the service description, not of the request, so the program gets its
    // arguments in declared order. Out-arguments are prepared by name with empty values for
    // InvokeAction to fill.
    for (const ScpdArgument& argument : action->arguments) {
        if (argument.out) {
            out.push_back({argument.name, {}});
            continue;
        }
        const std::string* value = FindArgument(soap->arguments, argument.name);
        if (!value || !IsValidValue(service.scpd.ArgumentType(argument), *value)) {
            RespondFault(request, UPNP_ERROR_INVALID_ARGS);
            return;
        }
        in.push_back({argument.name, *value});
        ++given;
    }
    // Every argument sent must be a distinct in-argument of the action.
    if (given != soap->arguments.size()) {
        RespondFault(request, UPNP_ERROR_INVALID_ARGS);
        return;
    }

    const ComPtr<RemoteEndpointInfo> caller =
        new RemoteEndpointInfo(request.Address.RemoteAddress.ToString(), request.Address.LocalAddress.ToString());
    // Runs the program's code on this worker with no host lock held, so several actions may reach
    // the same object at once.
    const LONG result = object->InvokeAction(action->name, in, out, caller.Get());
    if (result != UPNP_ERROR_NONE) {
        RespondFault(request, result > 0 && result < 1000 ? result : UPNP_ERROR_ACTION_FAILED);
        return;
    }
    Respond(request, 200, kXmlContentType, FormatSoapResponse(service.published.serviceType, action->name, out),
            {{"EXT", ""}});
}

// A request with a SID renews a subscription, one without asks for a new one. NT and CALLBACK
// belong only to the second form, so mixing them with a SID gets 400, while a new request lacking
// either gets 412.
void DeviceHost::HandleSubscribe(const HttpRequest& request, const Route& route)
{
    const std::string& key = route.service->published.eventPath;
    const std::string* sid = RequestHeader(request, "SID");
    const std::string* nt = RequestHeader(request, "NT");
    const std::string* callback = RequestHeader(request, "CALLBACK");
    const int timeout = ParseTimeoutHeader(RequestHeader(request, "TIMEOUT"), EventPublisher::kDefaultTimeoutSeconds,
                                           EventPublisher::kMinTimeoutSeconds, EventPublisher::kMaxTimeoutSeconds);
    EventPublisher::Granted granted;
    bool fresh = false;
    if (sid) {
        if (nt || callback) {
            Respond(request, 400, {}, {});
            return;
        }
        granted = m_events->Renew(key, *sid, timeout);
    } else {
        if (!nt || *nt != "upnp:event" || !callback) {
            Respond(request, 412, {}, {});
            return;
        }
        // Events go only to the subscriber's own address: a callback elsewhere would make
        // the host send traffic to a third party on anyone's request.
        const std::string subscriber = request.Address.RemoteAddress.ToString();
        std::vector<HttpUrl> accepted;
        if (const auto urls = ParseCallbackHeader(*callback))
            for (const std::string& url : *urls)
                if (const std::optional<HttpUrl> parsed = ParseHttpUrl(url); parsed && parsed->host == subscriber)
                    accepted.push_back(*parsed);
        if (accepted.empty()) {
            Respond(request, 412, {}, {});
            return;
        }
        granted = m_events->Subscribe(key, std::move(accepted), timeout);
        fresh = true;
    }
    // The publisher's refusal status is passed straight on as the HTTP status.
    if (granted.status != 200) {
        Respond(request, static_cast<uint16_t>(granted.status), {}, {});
        return;
    }
    HttpSendCompletion written;
    if (fresh) {
        // The subscriber learns its SID from this answer and may drop an event that comes
        // before it; so the initial event starts only once the answer is in the socket, and
        // not at all when the answer could not be sent.
        written = [events = std::weak_ptr<EventPublisher>(m_events), key, sid = granted.sid](uint32_t error) {
            if (error != NO_ERROR)
                return;
            if (const std::shared_ptr<EventPublisher> publisher = events.lock())
                publisher->SendInitialEvent(key, sid);
        };
    }
    // For a renewal written is empty, so no second initial event is sent.
    Respond(request, 200, {}, {},
            {{"SID", granted.sid}, {"TIMEOUT", "Second-" + std::to_string(granted.timeoutSeconds)}},
            std::move(written));
}

// The checks run in order: a missing SID gives 412 even if NT or CALLBACK is present, and those
// headers beside a SID give 400. Otherwise the publisher's result is used as the HTTP status.
void DeviceHost::HandleUnsubscribe(const HttpRequest& request, const Route& route)
{
    const std::string* sid = RequestHeader(request, "SID");
    if (!sid) {
        Respond(request, 412, {}, {});
        return;
    }
    if (RequestHeader(request, "NT") || RequestHeader(request, "CALLBACK")) {
        Respond(request, 400, {}, {});
        return;
    }
    Respond(request, static_cast<uint16_t>(m_events->Unsubscribe(route.service->published.eventPath, *sid)), {}, {});
}

} // namespace platform::upnp
