// The firewalld backend, over firewalld's D-Bus interface on the system bus.
//
// The current profile is firewalld's default zone. An entry is enabled when the zone has
// the port at run time; when only the permanent configuration has it, the entry exists
// but is disabled. Add writes both, so an opened port stays open after a reload.
#include "platform/firewall/Firewall.h"

#include <sys/stat.h>

#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <utility>

namespace platform::firewall {

namespace {

// The bus name doubles as an interface name: getDefaultZone is called on an interface spelled the
// same way.
constexpr const char* kService = "org.fedoraproject.FirewallD1";
constexpr const char* kPath = "/org/fedoraproject/FirewallD1";
constexpr const char* kZoneInterface = "org.fedoraproject.FirewallD1.zone";
constexpr const char* kConfigPath = "/org/fedoraproject/FirewallD1/config";
constexpr const char* kConfigInterface = "org.fedoraproject.FirewallD1.config";
constexpr const char* kConfigZoneInterface = "org.fedoraproject.FirewallD1.config.zone";
// In microseconds: 10 * 1000 * 1000 is ten seconds.
constexpr uint64_t kCallTimeoutUsec = 10 * 1000 * 1000;

using BusPtr = std::shared_ptr<sd_bus>;

struct MessageDeleter {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// A method-call failure as an HRESULT.
HRESULT ResultOfError(int r, const sd_bus_error& error)
{
    // The error name is examined before the errno value, because it tells more about the cause; r
    // is only the fallback for errors whose name and message are not recognised here.
    if (sd_bus_error_has_names(&error, SD_BUS_ERROR_ACCESS_DENIED, SD_BUS_ERROR_AUTH_FAILED,
                               SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED))
        return E_ACCESSDENIED;
    // firewalld reports a refused authorisation through its own exception name.
    if (error.message && std::string(error.message).find("NOT_AUTHORIZED") != std::string::npos)
        return E_ACCESSDENIED;
    // Names for a service that is absent from the bus or does not answer, kept apart from a
    // refusal so the caller can tell "not running" from "not allowed".
    if (sd_bus_error_has_names(&error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER,
                               SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_DISCONNECTED))
        return E_SERVICE_NOT_ACTIVE;
    if (r == -EACCES || r == -EPERM)
        return E_ACCESSDENIED;
    return E_FAIL;
}

// Calls a firewalld method; `reply` (optional) receives the answer.
template <typename... Args>
HRESULT Call(sd_bus* bus, const char* path, const char* interface, const char* member, MessagePtr* reply,
             const char* types, Args... args)
{
    // sd-bus requires the error to start out as SD_BUS_ERROR_NULL; it fills in the name and
    // message that ResultOfError reads.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* message = nullptr;
    // The arguments travel as C varargs, so each must match its letter in types: a const char* for
    // "s", an int for "i". A std::string has to be passed as c_str().
    const int r = sd_bus_call_method(bus, kService, path, interface, member, &error, &message, types, args...);
    HRESULT hr = S_OK;
    if (r < 0)
        hr = ResultOfError(r, error);
    // Freed only after ResultOfError has read the name and message, which belong to the error.
    sd_bus_error_free(&error);
    // Takes ownership at once, so the answer is released even when the caller passed no reply
    // pointer.
    MessagePtr owned(message);
    // Moving into *reply releases the message it held before, which lets Query use one MessagePtr
    // for two calls. On failure *reply keeps its old content.
    if (SUCCEEDED(hr) && reply)
        *reply = std::move(owned);
    return hr;
}

HRESULT ReadString(sd_bus_message* reply, char type, std::string& value)
{
    // text points into the message, so it is copied into value and outlives the reply. On failure
    // value stays unchanged, which ConfigZonePath relies on.
    const char* text = nullptr;
    if (sd_bus_message_read_basic(reply, type, &text) < 0 || !text)
        return E_FAIL;
    value = text;
    return S_OK;
}

HRESULT ReadBool(sd_bus_message* reply, bool& value)
{
    // sd-bus stores a 'b' as an int; reading straight into a C++ bool would write past it.
    int flag = 0;
    if (sd_bus_message_read_basic(reply, 'b', &flag) < 0)
        return E_FAIL;
    value = flag != 0;
    return S_OK;
}

const char* ProtocolName(IpProtocol protocol)
{
    // Whatever is not Udp becomes "tcp", so callers run CheckPort first.
    return protocol == IpProtocol::Udp ? "udp" : "tcp";
}

// The open ports of one zone, built from two sources: the run-time state and the permanent
// configuration. Item merges the two into one entry and Add brings both into line with the entry
// it is given.
class FirewalldOpenPorts final : public OpenPorts {
public:
    FirewalldOpenPorts(BusPtr bus, std::string zone) : m_bus(std::move(bus)), m_zone(std::move(zone)) {}

    HRESULT Item(int32_t port, IpProtocol protocol, OpenPort& entry) override
    {
        if (HRESULT hr = CheckPort(port, protocol); FAILED(hr))
            return hr;
        bool runtime = false, permanent = false;
        if (HRESULT hr = Query(port, protocol, runtime, permanent); FAILED(hr))
            return hr;
        if (!runtime && !permanent)
            return E_NOT_FOUND;
        // Enabled follows the run-time state alone: a port found only in the permanent
        // configuration comes back with Enabled false, one found only at run time with true.
        entry = OpenPort{port, protocol, std::string(), runtime};
        return S_OK;
    }

    HRESULT Add(const OpenPort& entry) override
    {
        if (HRESULT hr = CheckPort(entry.Port, entry.Protocol); FAILED(hr))
            return hr;
        bool runtime = false, permanent = false;
        if (HRESULT hr = Query(entry.Port, entry.Protocol, runtime, permanent); FAILED(hr))
            return hr;
        const std::string port = std::to_string(entry.Port);
        const char* protocol = ProtocolName(entry.Protocol);
        // firewalld answers ALREADY_ENABLED / NOT_ENABLED for a change that is already in
        // place, so only what differs is sent.
        if (!permanent) {
            // Written for a disabled entry too, since the permanent record alone is what makes
            // Item find the port as disabled. It goes before the run-time change, so a failure
            // here leaves the running firewall as it was.
            std::string path;
            if (HRESULT hr = ConfigZonePath(path); FAILED(hr))
                return hr;
            if (HRESULT hr = Call(m_bus.get(), path.c_str(), kConfigZoneInterface, "addPort", nullptr, "ss",
                                  port.c_str(), protocol);
                FAILED(hr))
                return hr;
        }
        // The trailing 0 is the timeout in seconds; zero means the port does not expire.
        if (entry.Enabled && !runtime)
            return Call(m_bus.get(), kPath, kZoneInterface, "addPort", nullptr, "sssi", m_zone.c_str(),
                        port.c_str(), protocol, 0);
        // Only the run-time port goes; the permanent one stays. Adding 8080/tcp with Enabled false
        // while it is open closes it now, and Item then reports it as disabled.
        if (!entry.Enabled && runtime)
            return Call(m_bus.get(), kPath, kZoneInterface, "removePort", nullptr, "sss", m_zone.c_str(),
                        port.c_str(), protocol);
        return S_OK;
    }

private:
    // Asks the running firewall first and the permanent configuration second; both flags are valid
    // only when the result is S_OK.
    HRESULT Query(int32_t port, IpProtocol protocol, bool& runtime, bool& permanent)
    {
        const std::string text = std::to_string(port);
        MessagePtr reply;
        if (HRESULT hr = Call(m_bus.get(), kPath, kZoneInterface, "queryPort", &reply, "sss", m_zone.c_str(),
                              text.c_str(), ProtocolName(protocol));
            FAILED(hr))
            return hr;
        if (HRESULT hr = ReadBool(reply.get(), runtime); FAILED(hr))
            return hr;
        std::string path;
        if (HRESULT hr = ConfigZonePath(path); FAILED(hr))
            return hr;
        // Here the object path already stands for the zone, so the call takes port and protocol
        // only, where the run-time call above also names the zone.
        if (HRESULT hr = Call(m_bus.get(), path.c_str(), kConfigZoneInterface, "queryPort", &reply, "ss",
                              text.c_str(), ProtocolName(protocol));
            FAILED(hr))
            return hr;
        return ReadBool(reply.get(), permanent);
    }

    HRESULT ConfigZonePath(std::string& path)
    {
        // Looked up once and kept. A failed lookup leaves m_configZone empty, so the next call
        // tries again.
        if (m_configZone.empty()) {
            MessagePtr reply;
            if (HRESULT hr = Call(m_bus.get(), kConfigPath, kConfigInterface, "getZoneByName", &reply, "s",
                                  m_zone.c_str());
                FAILED(hr))
                return hr;
            // The answer is a D-Bus object path, type 'o' and not 's'; reading it with the wrong
            // type would fail.
            if (HRESULT hr = ReadString(reply.get(), 'o', m_configZone); FAILED(hr))
                return hr;
        }
        path = m_configZone;
        return S_OK;
    }

    BusPtr m_bus;
    // Fixed when the profile was obtained: a later change of the default zone shows only through a
    // new CurrentProfile call.
    std::string m_zone;
    std::string m_configZone;
};

class FirewalldProfile final : public Profile {
public:
    FirewalldProfile(BusPtr bus, std::string zone) : m_bus(std::move(bus)), m_zone(std::move(zone)) {}
    HRESULT GloballyOpenPorts(std::shared_ptr<OpenPorts>& ports) override
    {
        ports = std::make_shared<FirewalldOpenPorts>(m_bus, m_zone);
        return S_OK;
    }

private:
    BusPtr m_bus;
    std::string m_zone;
};

// Asks firewalld for its default zone on each CurrentProfile call and passes the name down through
// the profile to the open ports, all on the same bus connection.
class FirewalldManager final : public Manager {
public:
    explicit FirewalldManager(BusPtr bus) : m_bus(std::move(bus)) {}
    HRESULT CurrentProfile(std::shared_ptr<Profile>& profile) override
    {
        MessagePtr reply;
        if (HRESULT hr = Call(m_bus.get(), kPath, kService, "getDefaultZone", &reply, ""); FAILED(hr))
            return hr;
        std::string zone;
        if (HRESULT hr = ReadString(reply.get(), 's', zone); FAILED(hr))
            return hr;
        profile = std::make_shared<FirewalldProfile>(m_bus, zone);
        return S_OK;
    }

private:
    BusPtr m_bus;
};

bool SameNetworkNamespace(pid_t pid)
{
    // stat follows the link to the namespace itself, and two processes share a namespace when
    // device and inode both match.
    struct stat ours {}, theirs {};
    if (stat("/proc/self/ns/net", &ours) != 0)
        return true;
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    // Without the right to look, assume the usual case: one namespace for the machine.
    if (stat(path.c_str(), &theirs) != 0)
        return true;
    return ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

// True when firewalld owns its bus name and filters the network namespace we are in (a
// firewalld of the host must not be asked to open a port for a container's namespace).
bool GovernsOurNamespace(sd_bus* bus)
{
    sd_bus_creds* creds = nullptr;
    // Fails when nobody owns the name, which is how a machine without a running firewalld is
    // recognised.
    if (sd_bus_get_name_creds(bus, kService, SD_BUS_CREDS_PID, &creds) < 0)
        return false;
    pid_t pid = 0;
    // An owner whose process id cannot be learned is taken to govern this namespace.
    const bool havePid = sd_bus_creds_get_pid(creds, &pid) >= 0 && pid > 0;
    sd_bus_creds_unref(creds);
    return !havePid || SameNetworkNamespace(pid);
}

} // namespace

HRESULT CreateFirewalldManager(std::shared_ptr<Manager>& manager)
{
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0)
        return E_SERVICE_NOT_ACTIVE;
    // Manager, profile and open ports share this pointer; the connection is flushed and closed
    // when the last of them goes, and also on the early return below.
    BusPtr bus(raw, [](sd_bus* b) { sd_bus_flush_close_unref(b); });
    sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUsec);
    if (!GovernsOurNamespace(bus.get()))
        return E_SERVICE_NOT_ACTIVE;
    // Assigned only on success, so CreateManager can pass the same reference on to the nftables
    // backend after a failure.
    manager = std::make_shared<FirewalldManager>(std::move(bus));
    return S_OK;
}

} // namespace platform::firewall
