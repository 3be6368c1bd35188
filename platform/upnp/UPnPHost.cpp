/*
 * Connects the public functions and the registrar interface to the single DeviceHost instance,
 * which does the actual work. A Registrar holds no device state of its own, so registrations made
 * through one object can be ended through another. Beside it stand the helpers for argument lists
 * and error texts, and the reading of host settings from the registry.
 */
#include "platform/upnp/UPnPHost.h"

#include "platform/upnp/DeviceHost.h"
#include "platform/win/Registry.h"

#include <arpa/inet.h>

namespace platform::upnp {

using platform::com::CUnknown;
using platform::com::E_POINTER;
using platform::com::REFIID;
using platform::com::S_OK;

namespace {

constexpr const char* kHostKey = "SOFTWARE\\Zorvan\\UPnP Device Host";

// The registrar object: a counted face of the one process-wide host.
class Registrar final : public CUnknown, public IUPnPRegistrar {
public:
    Registrar() : CUnknown("UPnPRegistrar", nullptr) {}
    DECLARE_IUNKNOWN

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        // The cast selects the IUPnPRegistrar part of the object. With two base classes its
        // address can differ from `this`, and a caller using the wrong one would reach the wrong
        // function table.
        if (riid == IUPnPRegistrar::kIID)
            return platform::com::GetInterface(static_cast<IUPnPRegistrar*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    HRESULT RegisterRunningDevice(const std::string& xmlDescription, IUnknown* deviceControl,
                                  const std::string& initString, const std::string& resourcePath, LONG lifeTime,
                                  std::string* deviceIdentifier) override
    {
        return DeviceHost::Instance().Register(xmlDescription, deviceControl, initString, resourcePath, lifeTime,
                                               deviceIdentifier);
    }
    HRESULT UnregisterDevice(const std::string& deviceIdentifier, BOOL) override
    {
        return DeviceHost::Instance().Unregister(deviceIdentifier);
    }
    HRESULT GetUniqueDeviceName(const std::string& deviceIdentifier, const std::string& templateUdn,
                                std::string* udn) override
    {
        return DeviceHost::Instance().UniqueDeviceName(deviceIdentifier, templateUdn, udn);
    }
};

} // namespace

std::string_view UPnPErrorDescription(LONG error)
{
    switch (error) {
    case 401: return "Invalid Action";
    case 402: return "Invalid Args";
    case 404: return "Invalid Var";
    case 501: return "Action Failed";
    case 600: return "Argument Value Invalid";
    case 601: return "Argument Value Out of Range";
    case 602: return "Optional Action Not Implemented";
    case 603: return "Out of Memory";
    case 604: return "Human Intervention Required";
    case 605: return "String Argument Too Long";
    case 701: return "No such object";
    case 705: return "Access Denied";
    case 719: return "Destination Resource Access Denied";
    default: return "Action Failed";
    }
}

// Names compare exactly, case included, unlike SSDP header names. The pointer refers into the list
// and goes stale when the list changes.
const std::string* FindArgument(const UPnPArguments& arguments, std::string_view name)
{
    for (const UPnPArgument& argument : arguments)
        if (argument.name == name)
            return &argument.value;
    return nullptr;
}

// Changes the first match and adds nothing, so the names and order of an out-argument list stay as
// the host laid them out.
bool SetArgument(UPnPArguments& arguments, std::string_view name, std::string value)
{
    for (UPnPArgument& argument : arguments) {
        if (argument.name == name) {
            argument.value = std::move(value);
            return true;
        }
    }
    return false;
}

HRESULT CreateRegistrar(IUPnPRegistrar** registrar)
{
    if (!registrar)
        return E_POINTER;
    Registrar* object = new Registrar;
    // Holds the object through the query. The release below gives this reference up again, leaving
    // the caller the one that came with the interface.
    object->NonDelegatingAddRef();
    const HRESULT hr = object->NonDelegatingQueryInterface(IUPnPRegistrar::kIID, reinterpret_cast<void**>(registrar));
    object->NonDelegatingRelease();
    return hr;
}

HostSettings ReadHostSettings()
{
    using platform::win::Hive;
    using platform::win::Registry;
    HostSettings settings;
    // The range is checked before the narrowing: 70000 would otherwise turn into port 4464. A 0 is
    // refused here as well, so a free port can be requested through SetHostSettings but not
    // through the registry.
    if (const auto port = Registry::GetDword(Hive::LocalMachine, kHostKey, "HttpPort"); port && *port >= 1 && *port <= 65535)
        settings.httpPort = static_cast<uint16_t>(*port);
    if (const auto address = Registry::GetString(Hive::LocalMachine, kHostKey, "Address")) {
        in_addr parsed{};
        // inet_pton returns 1 for a complete dotted IPv4 address. Host names and short forms such
        // as "10.1" leave the address empty, which means every interface.
        if (inet_pton(AF_INET, address->c_str(), &parsed) == 1)
            settings.address = *address;
    }
    return settings;
}

void SetHostSettings(const HostSettings& settings) { DeviceHost::Instance().SetSettings(settings); }

// An empty optional removes the override, while SetHostSettings stores one.
void ResetHostSettings() { DeviceHost::Instance().SetSettings(std::nullopt); }

} // namespace platform::upnp
