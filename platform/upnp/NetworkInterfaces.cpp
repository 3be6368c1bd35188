/*
 * Lists the machine's IPv4 interfaces that are up and can multicast, and picks those to announce
 * on. MulticastInterfaces filters what AllMulticastInterfaces reads from getifaddrs, while
 * AddressText and InSubnet work on one entry. An interface with several IPv4 addresses gives one
 * entry for each address.
 */
#include "platform/upnp/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace platform::upnp {

std::string NetworkInterface::AddressText() const
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = address;
    inet_ntop(AF_INET, &in, text, sizeof(text));
    return text;
}

bool NetworkInterface::InSubnet(uint32_t peer) const
{
    return (peer & netmask) == (address & netmask);
}

std::vector<NetworkInterface> AllMulticastInterfaces()
{
    std::vector<NetworkInterface> all;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return all;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(entry->ifa_flags & IFF_UP) || !(entry->ifa_flags & IFF_MULTICAST))
            continue;
        NetworkInterface iface;
        iface.name = entry->ifa_name;
        iface.index = if_nametoindex(entry->ifa_name);
        iface.address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        // Without a netmask all bits count, so InSubnet then accepts only the interface's own
        // address.
        iface.netmask = entry->ifa_netmask ? reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr
                                           : 0xFFFFFFFFu;
        iface.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        // if_nametoindex gives 0 on failure, for example when the interface vanished after
        // getifaddrs.
        if (iface.index != 0)
            all.push_back(iface);
    }
    freeifaddrs(list);
    return all;
}

std::vector<NetworkInterface> MulticastInterfaces(const std::string& onlyAddress)
{
    const std::vector<NetworkInterface> all = AllMulticastInterfaces();
    std::vector<NetworkInterface> chosen;
    if (!onlyAddress.empty()) {
        for (const NetworkInterface& iface : all)
            if (iface.AddressText() == onlyAddress)
                chosen.push_back(iface);
        return chosen;
    }
    for (const NetworkInterface& iface : all)
        if (!iface.loopback)
            chosen.push_back(iface);
    if (chosen.empty())
        for (const NetworkInterface& iface : all)
            if (iface.loopback)
                chosen.push_back(iface);
    return chosen;
}

} // namespace platform::upnp
