#pragma once
// The UPnP control point: finding devices with SSDP, reading their descriptions, calling
// actions with SOAP and following state variables with GENA events. It stands in for the
// control point objects a browser asks for (UPnPDeviceFinder, IUPnPDevice, IUPnPService).
//
// Contract
// - Model. UPnPDeviceFinder runs asynchronous searches for one device type. A search sends
//   M-SEARCH (kSearchRepeats times, MX kSearchDelaySeconds) on every multicast interface
//   (loopback too) and
//   listens for NOTIFY alive and byebye on the SSDP port for as long as it runs. Each device
//   seen is described once (its description fetched and parsed) and reported with DeviceAdded;
//   SearchComplete follows when the answers to the searches have been handled; DeviceRemoved
//   reports a byebye or a device whose max-age ran out without a renewal.
// - Trust. A LOCATION is followed only when it is an http URL whose host is the IPv4 address
//   the datagram came from (another answer only is dropped, never the device); descriptions
//   above kMaxDescriptionBytes, descriptions that are not XML and services whose control or
//   event URL points at another host are refused, each with a log line. One sending address
//   has at most a few devices described or known at once, so a host that announces hundreds
//   leaves room for the others. Nothing a device sends can hold another device's report up for longer
//   than one transfer's time-out: descriptions are fetched on threads of their own.
// - Threads. Finder callbacks run on the finder's own thread, one at a time, and must not
//   block (post and return). UPnPDevice is immutable once reported; UPnPService may be used
//   from several threads at once. InvokeAction and subscription changes are synchronous network
//   calls with time-outs; call them on worker threads, never on a UI thread. Every network wait
//   of the calling thread ends early when the abort flag of a ScopedAbort on that thread is
//   raised (E_ABORT).
// - Events. AddCallback and the first QueryStateVariable subscribe to the service's events
//   (callback on a listener bound to the local address of the route to the device; it takes
//   NOTIFY only for our SIDs and only from the device's address). Subscriptions are renewed
//   before they run out and released with UNSUBSCRIBE when the service object goes (on the
//   event thread, never on the caller's). Callbacks run on the event thread and must not
//   block.
// - Errors. HRESULTs. A SOAP fault gives UPnPFaultResult(errorCode) (the error number is also
//   logged and kept in LastUPnPError); transport failures, time-outs and answers that are not
//   SOAP give the UPNP_E_ values below. Nothing throws except std::bad_alloc.
// - Logging. The layer logs through the function given to SetControlPointLog (nothing before).
#include "platform/upnp/UPnPHost.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::upnp {

inline constexpr int kSearchRepeats = 3;
inline constexpr int kSearchDelaySeconds = 2;
inline constexpr size_t kMaxDescriptionBytes = size_t{1} << 20;
// libxml2 refuses a text node above 10,000,000 bytes, and a Browse answer is mostly one text
// node: a larger answer could be received but never read, so it is not received.
inline constexpr size_t kMaxSoapResponseBytes = 10'000'000;

// Results of control-point calls.
inline constexpr HRESULT UPNP_E_ACTION_SPECIFIC_BASE = platform::com::MakeHResult(0x80040300);
inline constexpr HRESULT UPNP_E_ACTION_REQUEST_FAILED = platform::com::MakeHResult(0x80040500);
inline constexpr HRESULT UPNP_E_DEVICE_ERROR = platform::com::MakeHResult(0x80040501);
inline constexpr HRESULT UPNP_E_DEVICE_TIMEOUT = platform::com::MakeHResult(0x80040502);
inline constexpr HRESULT UPNP_E_ERROR_PROCESSING_RESPONSE = platform::com::MakeHResult(0x80040503);
inline constexpr HRESULT UPNP_E_INVALID_ACTION = platform::com::MakeHResult(0x80040506);
inline constexpr HRESULT UPNP_E_INVALID_ARGUMENTS = platform::com::MakeHResult(0x80040507);
inline constexpr HRESULT UPNP_E_VARIABLE_VALUE_UNKNOWN = platform::com::MakeHResult(0x80040508);
inline constexpr HRESULT UPNP_E_EVENT_SUBSCRIPTION_FAILED = platform::com::MakeHResult(0x80040509);
inline constexpr HRESULT UPNP_E_TRANSPORT_ERROR = platform::com::MakeHResult(0x80040511);

// The HRESULT of a SOAP fault with UPnP error number `error`: 401 and 402 their own codes,
// 600..855 UPNP_E_ACTION_SPECIFIC_BASE + (error - 600), others UPNP_E_DEVICE_ERROR.
HRESULT UPnPFaultResult(LONG error);

// Where the layer's log lines go (any thread). Empty: nowhere.
void SetControlPointLog(std::function<void(const std::string&)> log);

// While alive, raising *flag makes every control-point network wait of this thread end with
// E_ABORT within about a second. Nests; the innermost flag counts.
class ScopedAbort {
public:
    explicit ScopedAbort(const std::atomic<bool>* flag);
    ~ScopedAbort();
    ScopedAbort(const ScopedAbort&) = delete;
    ScopedAbort& operator=(const ScopedAbort&) = delete;
    static const std::atomic<bool>* Current();

private:
    const std::atomic<bool>* m_previous;
};

class UPnPService;

// What a service reports to a callback added with AddCallback (event thread).
struct IUPnPServiceCallback {
    virtual ~IUPnPServiceCallback() = default;
    virtual void StateVariableChanged(UPnPService& service, const std::string& variable, const std::string& value) = 0;
    // The subscription ended and could not be renewed: no further events come.
    virtual void ServiceInstanceDied(UPnPService& service) = 0;
};

// One service of a described device.
struct ServiceInfo {
    std::string serviceType;
    std::string serviceId;
    std::string controlUrl;    // absolute
    std::string eventSubUrl;   // absolute; empty when the service has no events
    std::string scpdUrl;       // absolute
};

struct EventState;

class UPnPService {
public:
    UPnPService(ServiceInfo info, std::string deviceAddress);
    ~UPnPService();
    UPnPService(const UPnPService&) = delete;
    UPnPService& operator=(const UPnPService&) = delete;

    const std::string& ServiceTypeIdentifier() const { return m_info.serviceType; }
    const std::string& Id() const { return m_info.serviceId; }
    const ServiceInfo& Info() const { return m_info; }
    // The device's IPv4 address (dotted), the only sender whose events are taken.
    const std::string& DeviceAddress() const { return m_deviceAddress; }

    // Calls `action` with the in-arguments in order; `out` (when given) receives the
    // response's out-arguments by name, in the order sent. `spokenType` names the service type
    // (and so the version) the action is sent as: a control point that knows an earlier
    // version than the service offers speaks that one, as later versions must answer it.
    // Empty: the service's own type.
    HRESULT InvokeAction(std::string_view action, const UPnPArguments& in, UPnPArguments* out,
                         std::string_view spokenType = {});
    // The variable's last evented value. Subscribes on first use. A variable no event has
    // carried yet fails with UPNP_E_VARIABLE_VALUE_UNKNOWN, except SystemUpdateID, which is
    // then read with the GetSystemUpdateID action.
    HRESULT QueryStateVariable(std::string_view variable, std::string* value);
    // Subscribes (once) and adds the callback.
    HRESULT AddCallback(std::shared_ptr<IUPnPServiceCallback> callback);
    // The UPnP error number of the last SOAP fault this service answered (0 when none).
    LONG LastUPnPError() const { return m_lastError.load(); }
    // True while a subscription is held.
    bool IsSubscribed() const;

private:
    HRESULT EnsureSubscribed();

    ServiceInfo m_info;
    std::string m_deviceAddress;
    std::atomic<LONG> m_lastError{0};
    std::shared_ptr<EventState> m_events;
    std::mutex m_subscribeLock;   // one SUBSCRIBE at a time for this service
};

using UPnPServicePtr = std::shared_ptr<UPnPService>;

class UPnPDevice {
public:
    const std::string& FriendlyName() const { return m_friendlyName; }
    const std::string& UniqueDeviceName() const { return m_udn; }
    const std::string& Type() const { return m_type; }
    const std::string& DescriptionUrl() const { return m_location; }
    const std::string& Address() const { return m_address; }
    const std::vector<UPnPServicePtr>& Services() const { return m_services; }
    // The first service of that type in the same or a later version (TypeAtLeast), or null.
    UPnPServicePtr FindService(std::string_view serviceType) const;

private:
    friend struct DeviceBuilder;
    std::string m_friendlyName, m_udn, m_type, m_location, m_address;
    std::vector<UPnPServicePtr> m_services;
};

using UPnPDevicePtr = std::shared_ptr<UPnPDevice>;

// True when the device or service type `offered` is `wanted` or a later version of it
// ("urn:schemas-upnp-org:service:ContentDirectory:3" offers ContentDirectory:1).
bool TypeAtLeast(std::string_view offered, std::string_view wanted);

// Reads a description: the device of type `deviceType` (the same type in the same or a
// higher version; the root device when `deviceType` is empty) with its services, the URLs
// resolved against URLBase or `location`. Null, with `why` set, when the text is not a
// usable description. `senderAddress` is the only host its URLs may point at.
UPnPDevicePtr ParseDeviceDescription(std::string_view text, const std::string& location,
                                     const std::string& senderAddress, std::string_view deviceType,
                                     std::string* why);
// Fetches and reads a description (on the calling thread); null and a log line on failure.
UPnPDevicePtr LoadDevice(const std::string& location, std::string_view deviceType);

// What an asynchronous search reports (finder thread).
struct IUPnPDeviceFinderCallback {
    virtual ~IUPnPDeviceFinderCallback() = default;
    virtual void DeviceAdded(long findData, UPnPDevicePtr device) = 0;
    virtual void DeviceRemoved(long findData, const std::string& udn) = 0;
    virtual void SearchComplete(long findData) = 0;
};

struct FinderSettings {
    uint16_t ssdpPort = 1900;
    int searchRepeats = kSearchRepeats;
    int searchDelaySeconds = kSearchDelaySeconds;
    std::chrono::milliseconds descriptionTimeout{5000};
};

class UPnPDeviceFinder {
public:
    explicit UPnPDeviceFinder(FinderSettings settings = {});
    ~UPnPDeviceFinder();   // cancels every search
    UPnPDeviceFinder(const UPnPDeviceFinder&) = delete;
    UPnPDeviceFinder& operator=(const UPnPDeviceFinder&) = delete;

    // A new search (not started) for `deviceType`; the cookie, or 0 for bad arguments.
    long CreateAsyncFind(std::string_view deviceType, DWORD flags, std::shared_ptr<IUPnPDeviceFinderCallback> callback);
    // Starts it: sockets, searches, listening. E_INVALIDARG for an unknown or started cookie,
    // E_FAIL when no socket could be opened.
    HRESULT StartAsyncFind(long findData);
    // Stops it and waits for its threads; no callback of it runs after the return.
    HRESULT CancelAsyncFind(long findData);

private:
    struct Search;
    FinderSettings m_settings;
    std::mutex m_lock;
    long m_nextCookie = 1;
    std::map<long, std::shared_ptr<Search>> m_searches;
};

// Ends every subscription (UNSUBSCRIBE, bounded in time) and stops the event thread and
// listener; for a program's exit. Later subscriptions start them again.
void ShutdownControlPoint();

} // namespace platform::upnp
