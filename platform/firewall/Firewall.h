#pragma once
// platform/firewall/: the firewall manager in place of Windows Firewall's: nftables (a table of our
// own) or firewalld over D-Bus, and a fake for tests.
//
// The machine's firewall as the port opener sees it: a manager, its current profile, the
// profile's globally open ports, and one open port (port, protocol, name, enabled).
//
// Contract
// - Objects are handed out as shared_ptr; a caller keeps what it was given as long as it
//   likes and drops it to release it. No object is shared between threads.
// - Every operation returns an HRESULT (S_OK or a failure below); nothing throws.
// - Ports are 1..65535: the packet filters underneath cannot hold a larger port, so any
//   other port is refused with E_INVALIDARG rather than truncated.
// - OpenPorts::Add with the port and protocol of an existing entry replaces that entry
//   (this is how a disabled entry becomes enabled); the change is one transaction.
//
// Backends (CreateManager picks one per call)
// - firewalld, when it runs and governs this process's network namespace: the profile is
//   firewalld's default zone; an entry is a port of that zone. It is enabled when the zone
//   has it at run time and present-but-disabled when only the permanent configuration has
//   it; Add puts it into both. firewalld keeps no name for a port, so Item reports the
//   name as empty.
// - nftables otherwise, through libnftables, in a table of our own (family inet,
//   kNftTable). The map kNftOpenPortsMap holds one element per entry, key
//   (port . protocol), verdict accept (enabled) or continue (disabled), the entry's name
//   as the element's comment. The input chain kNftInputChain sends each packet through
//   that map. We create the chain with policy accept and never change its policy: the
//   policy is the profile's default for other inbound traffic, which an administrator may
//   set to drop to make this table the machine's inbound filter. An accept here cannot
//   override a drop in another nftables table, so a ruleset that drops elsewhere must
//   make room for this table itself.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/com/HResult.h"

namespace platform::firewall {

using com::E_ACCESSDENIED;
using com::E_FAIL;
using com::E_INVALIDARG;
using com::E_OUTOFMEMORY;
using com::FAILED;
using com::HRESULT;
using com::S_OK;
using com::SUCCEEDED;
// Item found no entry.
inline constexpr HRESULT E_NOT_FOUND = com::HRESULT_FROM_WIN32(com::ERROR_FILE_NOT_FOUND_CODE);
// The firewall service cannot be reached (ERROR_SERVICE_NOT_ACTIVE).
inline constexpr HRESULT E_SERVICE_NOT_ACTIVE = com::HRESULT_FROM_WIN32(1062);

// A short English text for the codes above ("0x%08x" for others).
std::string DescribeResult(HRESULT hr);

enum class IpProtocol : int32_t { Tcp = 6, Udp = 17 };

inline constexpr int32_t kMaxPort = 65535;
// S_OK when a firewall can hold (port, protocol): port 1..kMaxPort, TCP or UDP; else E_INVALIDARG.
HRESULT CheckPort(int32_t port, IpProtocol protocol);

// One open port. A new one is enabled and open to any remote address on both IP versions.
struct OpenPort {
    int32_t Port = 0;
    IpProtocol Protocol = IpProtocol::Tcp;
    std::string Name;
    bool Enabled = true;
};

class OpenPorts {
public:
    virtual ~OpenPorts() = default;
    // Looks up the entry for (port, protocol) and copies it to `entry`: S_OK when found,
    // E_NOT_FOUND when there is none, another failure when the firewall cannot be read.
    virtual HRESULT Item(int32_t port, IpProtocol protocol, OpenPort& entry) = 0;
    // Adds `entry` (copied), replacing an entry with the same port and protocol.
    virtual HRESULT Add(const OpenPort& entry) = 0;
};

class Profile {
public:
    virtual ~Profile() = default;
    virtual HRESULT GloballyOpenPorts(std::shared_ptr<OpenPorts>& ports) = 0;
};

class Manager {
public:
    virtual ~Manager() = default;
    // The profile in force now. (The local-policy level between the two has nothing of
    // its own on this platform.)
    virtual HRESULT CurrentProfile(std::shared_ptr<Profile>& profile) = 0;
};

// Names of our nftables objects.
inline constexpr const char* kNftTable = "zorvan_firewall";
inline constexpr const char* kNftOpenPortsMap = "open_ports";
inline constexpr const char* kNftInputChain = "input";

// The machine's firewall manager: firewalld when it governs this network namespace,
// nftables otherwise. Fails only when neither can be set up.
HRESULT CreateManager(std::shared_ptr<Manager>& manager);
// The nftables backend on a table named `table` (family inet).
HRESULT CreateNftablesManager(std::shared_ptr<Manager>& manager, const std::string& table = kNftTable);
// One element of the nftables backend's open-port map as `nft -j` lists it (JSON text of
// [key, verdict]), read into an entry; nullopt when it is not a port and protocol pair. nft
// names the protocol ("tcp") on a machine with /etc/protocols and gives its number (6) on one
// without: both forms are read.
std::optional<OpenPort> ReadNftOpenPortElement(const std::string& elementJson);
// The firewalld backend on the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured).
// E_SERVICE_NOT_ACTIVE when firewalld is not on the bus or governs another network namespace.
HRESULT CreateFirewalldManager(std::shared_ptr<Manager>& manager);

} // namespace platform::firewall
