#pragma once
// The IPv4 interfaces the host announces on. Internal to platform/upnp.
#include <cstdint>
#include <string>
#include <vector>

namespace platform::upnp {

struct NetworkInterface {
    std::string name;
    unsigned index = 0;
    uint32_t address = 0;   // network byte order
    uint32_t netmask = 0;   // network byte order
    bool loopback = false;

    std::string AddressText() const;
    // True when `peer` (network byte order) lies in this interface's subnet.
    bool InSubnet(uint32_t peer) const;
    bool operator==(const NetworkInterface&) const = default;
};

// Up, multicast-capable IPv4 interfaces. With `onlyAddress` set, the interface that has that
// address (none when no interface has it); otherwise every such interface except loopback,
// or loopback alone when there is no other.
std::vector<NetworkInterface> MulticastInterfaces(const std::string& onlyAddress);
// Every up, multicast-capable IPv4 interface, loopback included (where a control point
// searches).
std::vector<NetworkInterface> AllMulticastInterfaces();

} // namespace platform::upnp
