#include "platform/firewall/Firewall.h"

#include <cstdio>

namespace platform::firewall {

std::string DescribeResult(HRESULT hr)
{
    switch (hr) {
    case S_OK: return "success";
    case E_FAIL: return "the firewall refused the change";
    case E_OUTOFMEMORY: return "out of memory";
    case E_INVALIDARG: return "the firewall cannot hold this port";
    case E_ACCESSDENIED: return "access denied";
    case E_NOT_FOUND: return "no such entry";
    case E_SERVICE_NOT_ACTIVE: return "the firewall service is not running";
    default: break;
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
    return text;
}

HRESULT CheckPort(int32_t port, IpProtocol protocol)
{
    if (port < 1 || port > kMaxPort)
        return E_INVALIDARG;
    if (protocol != IpProtocol::Tcp && protocol != IpProtocol::Udp)
        return E_INVALIDARG;
    return S_OK;
}

HRESULT CreateManager(std::shared_ptr<Manager>& manager)
{
    // firewalld's own rules would drop what an nftables table of ours accepts, so when it
    // governs this namespace the port has to be opened through it.
    if (SUCCEEDED(CreateFirewalldManager(manager)))
        return S_OK;
    return CreateNftablesManager(manager);
}

} // namespace platform::firewall
