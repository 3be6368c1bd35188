#pragma once
// platform/upnp/: the UPnP device host and control point: descriptions, SSDP, SOAP and GENA over
// the HTTP server layer and the HTTP client.
//
// The UPnP device host: what a program that publishes a UPnP device asks of the host, and
// what the host asks of the program's objects. The host does the protocol work underneath:
// it gives every device a unique device name, serves the description documents, service
// descriptions and icons over HTTP, announces the device with SSDP and answers searches,
// turns SOAP control requests into calls on the service objects and sends GENA events.
//
// Contract
// - Model. A program registers a running device with IUPnPRegistrar::RegisterRunningDevice:
//   the device description text, the device-control object (IUPnPDeviceControl) that answers
//   for the device, an init string, the resource folder that holds the service descriptions
//   and icons the description names by relative URL, and a lifetime in seconds (the SSDP
//   max-age; the announcements are renewed well within it). The host calls the object's
//   Initialize with the description as published (unique device names in place of the
//   template UDNs, URLs filled in) and then GetServiceObject once for every service of the
//   description; a failure of either fails the registration. UnregisterDevice says goodbye
//   on the network, ends the subscriptions and releases the objects.
// - Service objects (IUPnPServiceDispatch) answer actions and state-variable reads with text
//   values as they appear on the wire. The host checks an action and its in-arguments
//   against the service description before it calls the object, so InvokeAction sees only
//   known actions with every in-argument present once and of its declared data type.
//   A service object that also offers IUPnPEventSource is given an event sink at
//   registration (Advise) and loses it at unregistration (Unadvise); it calls
//   IUPnPEventSink::OnStateChanged when evented variables change.
// - Threads. Every function here may be called from any thread. Actions and variable reads
//   arrive on the host's worker threads, several at once; service objects guard their own
//   state. OnStateChanged never blocks and never calls back into the service object on the
//   caller's thread, so a service may call it while holding its own lock. The host holds no
//   lock of its own while it calls a program's object.
// - Ownership. Interfaces are counted (platform/com). The host holds a reference to the
//   device-control object and to each service object from registration until
//   unregistration, and to an in-flight action's objects until the action returns. The
//   endpoint information passed to an action is valid for the call; AddRef keeps it longer.
// - Errors. Host calls return HRESULTs. Actions and variable reads return UPnP error
//   numbers (0 success, 401 to 899 the error the control point receives as the SOAP fault's
//   errorCode); a failing HRESULT is answered as 501 Action Failed. Nothing throws.
// - Network. Settings (HostSettings) give the HTTP port (2869 by default) and optionally the
//   one IPv4 address to serve and announce on; without it the host serves every address and
//   announces on each multicast-capable interface (loopback only when it is the only one).
#include "platform/com/Unknown.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::upnp {

using platform::com::BOOL;
using platform::com::DWORD;
using platform::com::HRESULT;
using platform::com::IUnknown;
using platform::com::LONG;
using platform::com::MakeGuid;
using platform::com::ULONG;

// UPnP error numbers that actions return and control points receive.
inline constexpr LONG UPNP_ERROR_NONE = 0;
inline constexpr LONG UPNP_ERROR_INVALID_ACTION = 401;
inline constexpr LONG UPNP_ERROR_INVALID_ARGS = 402;       // ERROR_UPNP_INVALID_ARGS
inline constexpr LONG UPNP_ERROR_INVALID_VAR = 404;
inline constexpr LONG UPNP_ERROR_ACTION_FAILED = 501;
inline constexpr LONG UPNP_ERROR_ARGUMENT_VALUE_INVALID = 600;
inline constexpr LONG UPNP_ERROR_CM_ACCESS_DENIED = 705;   // ConnectionManager: device refused
inline constexpr LONG UPNP_ERROR_CD_NO_SUCH_OBJECT = 701;                // ContentDirectory: unknown ID
inline constexpr LONG UPNP_ERROR_CD_DESTINATION_RESOURCE_ACCESS_DENIED = 719;

// The standard description of an error number ("Invalid Args"); "Action Failed" for numbers
// without one.
std::string_view UPnPErrorDescription(LONG error);

// One argument of an action: its name and its value as text on the wire.
struct UPnPArgument {
    std::string name;
    std::string value;
};
using UPnPArguments = std::vector<UPnPArgument>;

// The value of the argument `name`, or null when the list has none.
const std::string* FindArgument(const UPnPArguments& arguments, std::string_view name);
// Sets the value of the argument `name`; false when the list has none.
bool SetArgument(UPnPArguments& arguments, std::string_view name, std::string value);

// The caller of an action.
struct IUPnPRemoteEndpointInfo : IUnknown {
    static constexpr platform::com::IID kIID = MakeGuid("628DF57E-FE26-4CE7-9D46-7AA794C1F0E3");
    // "RemoteAddress": the caller's IPv4 address as dotted text. "LocalAddress": the address
    // the request came in on. E_INVALIDARG for other names, E_POINTER for a null value.
    virtual HRESULT GetStringValue(std::string_view name, std::string* value) = 0;

protected:
    ~IUPnPRemoteEndpointInfo() = default;
};

// Given by the host to a service object's IUPnPEventSource::Advise.
struct IUPnPEventSink : IUnknown {
    static constexpr platform::com::IID kIID = MakeGuid("9D6FCD0F-E43B-4938-A08E-D0BBE0C11BE7");
    // The named evented state variables changed. The host reads their values through
    // QueryStateVariable on its event thread and sends one event to every subscriber.
    // Unknown or not evented names are ignored. S_OK; E_UNEXPECTED once the device is gone.
    virtual HRESULT OnStateChanged(const std::vector<std::string>& variables) = 0;

protected:
    ~IUPnPEventSink() = default;
};

// Offered by a service object whose state variables are evented.
struct IUPnPEventSource : IUnknown {
    static constexpr platform::com::IID kIID = MakeGuid("F0B03848-4991-4D50-9EAA-18999334C224");
    // `subscriber` offers IUPnPEventSink. E_POINTER for null.
    virtual HRESULT Advise(IUnknown* subscriber) = 0;
    virtual HRESULT Unadvise(IUnknown* subscriber) = 0;

protected:
    ~IUPnPEventSource() = default;
};

// What the host calls on a service object, in place of the object's dispatch interface.
struct IUPnPServiceDispatch : IUnknown {
    static constexpr platform::com::IID kIID = MakeGuid("E5C10633-9112-4F9E-AC6E-855C4669C535");
    // Runs `action`. `in` holds the in-arguments in the description's order; `out` holds the
    // out-arguments' names in the description's order with empty values, for the object to
    // fill (values it leaves alone go out empty). `caller` may be null for local calls.
    // Returns 0 or a UPnP error number; a failing HRESULT counts as 501.
    virtual LONG InvokeAction(std::string_view action, const UPnPArguments& in, UPnPArguments& out,
                              IUPnPRemoteEndpointInfo* caller) = 0;
    // The value of a state variable as text. 0, 404 for a variable the object does not
    // know, or another UPnP error number.
    virtual LONG QueryStateVariable(std::string_view variable, std::string* value) = 0;

protected:
    ~IUPnPServiceDispatch() = default;
};

// The object that answers for a registered device.
struct IUPnPDeviceControl : IUnknown {
    static constexpr platform::com::IID kIID = MakeGuid("72727E44-9C9F-4169-8B7B-1A86D9800FB6");
    // Called once at registration, before any GetServiceObject, with the description as
    // published, the device identifier that RegisterRunningDevice returns and the init string.
    virtual HRESULT Initialize(const std::string& xmlDescription, const std::string& deviceIdentifier,
                               const std::string& initString) = 0;
    // The service object of service `serviceId` of the device `udn` (a unique device name),
    // with a reference for the caller.
    virtual HRESULT GetServiceObject(const std::string& udn, const std::string& serviceId,
                                     IUPnPServiceDispatch** service) = 0;

protected:
    ~IUPnPDeviceControl() = default;
};

// Registration with the host.
struct IUPnPRegistrar : IUnknown {
    static constexpr platform::com::IID kIID = MakeGuid("F5F404E9-13FC-4FC7-806C-0BF94B32B182");
    // Publishes a device. `deviceControl` offers IUPnPDeviceControl; `resourcePath` is the
    // folder of the files the description names by relative URL; `lifeTime` is 1..86400
    // seconds. On success *deviceIdentifier names the registration.
    // E_POINTER, E_INVALIDARG for bad arguments or a description the host cannot use
    // (not XML, no device, a service without its description file), the failure of
    // Initialize or GetServiceObject, or HRESULT_FROM_WIN32 of the HTTP layer's error when
    // the host cannot serve (the port is taken).
    virtual HRESULT RegisterRunningDevice(const std::string& xmlDescription, IUnknown* deviceControl,
                                          const std::string& initString, const std::string& resourcePath,
                                          LONG lifeTime, std::string* deviceIdentifier) = 0;
    // Ends a registration: SSDP byebye, subscriptions dropped, objects released. `permanent`
    // is accepted for the callers' sake; a running device is never kept. E_INVALIDARG for an
    // unknown identifier.
    virtual HRESULT UnregisterDevice(const std::string& deviceIdentifier, BOOL permanent) = 0;
    // The unique device name that the host gave the device of `templateUdn` (the UDN as
    // written in the registered description) in registration `deviceIdentifier`.
    // E_INVALIDARG when either is unknown.
    virtual HRESULT GetUniqueDeviceName(const std::string& deviceIdentifier, const std::string& templateUdn,
                                        std::string* udn) = 0;

protected:
    ~IUPnPRegistrar() = default;
};

// The process-wide host's registrar, with a reference for the caller.
HRESULT CreateRegistrar(IUPnPRegistrar** registrar);

// Where the host serves and announces.
struct HostSettings {
    uint16_t httpPort = 2869;   // 0 picks a free port (tests)
    std::string address;        // one IPv4 address; empty: every address and interface
    uint16_t ssdpPort = 1900;   // the SSDP port; others only for tests in a namespace
};

// Registry: HKEY_LOCAL_MACHINE "SOFTWARE\Zorvan\UPnP Device Host", values "HttpPort" (DWORD)
// and "Address" (string); defaults for what is missing or out of range.
HostSettings ReadHostSettings();
// Settings the host uses from its next start (when no device is registered) instead of the
// registry's; ResetHostSettings goes back to the registry.
void SetHostSettings(const HostSettings& settings);
void ResetHostSettings();

} // namespace platform::upnp
