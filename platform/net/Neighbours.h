#pragma once
// The hardware (MAC) address of an IPv4 neighbour, in place of IP Helper's SendARP.
//
// The kernel's neighbour table (/proc/net/arp) is read, never probed: no request goes on the
// wire and no call waits on the network. Answers, found or not, are cached per address for a
// short time, so a client browsing page after page costs one table read, not one per request.
// Addresses are IPv4 numbers with the first octet in the most significant byte
// (127.0.0.1 is 0x7F000001). Every call is thread-safe.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace platform::net {

using MacAddress = std::array<uint8_t, 6>;

// Where the library asks for a neighbour's hardware address; tests put a fake in its place.
class NeighbourTable {
public:
    virtual ~NeighbourTable() = default;
    // The hardware address of `ipv4`; nullopt when the table has none.
    virtual std::optional<MacAddress> SendARP(uint32_t ipv4) = 0;
};

// The kernel's table, with a per-address cache.
class KernelNeighbourTable : public NeighbourTable {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit KernelNeighbourTable(std::chrono::milliseconds ttl = std::chrono::seconds(10),
                                  std::filesystem::path table = "/proc/net/arp", Clock clock = {});
    std::optional<MacAddress> SendARP(uint32_t ipv4) override;

private:
    struct Entry {
        std::optional<MacAddress> mac;
        std::chrono::steady_clock::time_point expires;
    };
    std::chrono::milliseconds m_ttl;
    std::filesystem::path m_table;
    Clock m_clock;
    std::mutex m_lock;
    std::map<uint32_t, Entry> m_cache;
};

// The process's table over the kernel's (built on first use, lives to the end).
NeighbourTable& SystemNeighbourTable();

// The complete entry for `ipv4` in the text of /proc/net/arp; incomplete entries (flags
// without ATF_COM) and all-zero addresses count as none.
std::optional<MacAddress> FindInArpTable(std::string_view text, uint32_t ipv4);

} // namespace platform::net
