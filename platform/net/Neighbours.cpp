/*
 * Finds the MAC address of an IPv4 neighbour by reading a text ARP table; nothing here sends a
 * packet. A lookup tries a mutex-guarded cache first, and on a miss parses the table afresh and
 * stores the outcome until its time to live ends. IPv4 addresses are in host byte order
 * throughout.
 */
#include "platform/net/Neighbours.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace platform::net {

namespace {

constexpr unsigned kArpComplete = 0x2;  // ATF_COM
constexpr size_t kMaxCachedAddresses = 4096;

std::optional<MacAddress> ParseMac(const std::string& text)
{
    MacAddress mac{};
    unsigned bytes[6];
    char tail = 0;
    // The trailing %c catches extra text: a seventh conversion makes the count 7, so only exactly
    // six fields pass.
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &bytes[0], &bytes[1], &bytes[2],
                    &bytes[3], &bytes[4], &bytes[5], &tail) != 6)
        return std::nullopt;
    bool allZero = true;
    for (int i = 0; i < 6; ++i) {
        mac[i] = static_cast<uint8_t>(bytes[i]);
        allZero = allZero && mac[i] == 0;
    }
    if (allZero)
        return std::nullopt;
    return mac;
}

} // namespace

std::optional<MacAddress> FindInArpTable(std::string_view text, uint32_t ipv4)
{
    std::istringstream lines{std::string(text)};
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, flags, mac;
        if (!(fields >> address >> type >> flags >> mac))
            continue;
        in_addr parsed{};
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1 || ntohl(parsed.s_addr) != ipv4)
            continue;
        // Flags are hexadecimal bits: "0x6" passes, "0x0" is skipped.
        if ((std::strtoul(flags.c_str(), nullptr, 16) & kArpComplete) == 0)
            continue;
        if (auto found = ParseMac(mac))
            return found;
    }
    return std::nullopt;
}

KernelNeighbourTable::KernelNeighbourTable(std::chrono::milliseconds ttl, std::filesystem::path table,
                                           Clock clock)
    : m_ttl(ttl), m_table(std::move(table)), m_clock(std::move(clock))
{
    if (!m_clock)
        m_clock = [] { return std::chrono::steady_clock::now(); };
}

std::optional<MacAddress> KernelNeighbourTable::SendARP(uint32_t ipv4)
{
    const auto now = m_clock();
    // Held across the file read too, so callers missing at once take turns.
    std::lock_guard lock(m_lock);
    if (auto it = m_cache.find(ipv4); it != m_cache.end() && now < it->second.expires)
        return it->second.mac;

    // A table that cannot be opened gives empty text, hence no match.
    std::ifstream file(m_table);
    std::stringstream text;
    text << file.rdbuf();
    const auto mac = FindInArpTable(text.str(), ipv4);

    // Expired entries go first; if none had expired, the whole cache is dropped to keep its bound.
    if (m_cache.size() >= kMaxCachedAddresses) {
        for (auto it = m_cache.begin(); it != m_cache.end();)
            it = now < it->second.expires ? std::next(it) : m_cache.erase(it);
        if (m_cache.size() >= kMaxCachedAddresses)
            m_cache.clear();
    }
    // Misses are cached too, so a new neighbour may stay unseen until the entry expires.
    m_cache[ipv4] = Entry{mac, now + m_ttl};
    return mac;
}

NeighbourTable& SystemNeighbourTable()
{
    // Never deleted, so it stays usable while other statics are destroyed at exit.
    static auto* table = new KernelNeighbourTable();
    return *table;
}

} // namespace platform::net
