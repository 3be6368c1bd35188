/*
 * Opens a port in steps: make a manager, take its current profile, look the port up, and add an
 * entry if it is not open. A failing result ends the sequence and travels back to
 * OpenFirewallPort, which turns it into a bool. The exception is a failed lookup of a single
 * entry, which counts as not open.
 */
#include "firewall/FirewallPort.h"

using fw::FAILED;
using fw::HRESULT;
using fw::S_OK;
using fw::SUCCEEDED;

HRESULT GetCurrentFirewallProfile(const FirewallManagerFactory& createManager,
                                  std::shared_ptr<fw::Profile>& profile)
{
    std::shared_ptr<fw::Manager> manager;
    HRESULT hr = createManager(manager);
    if (FAILED(hr))
        return hr;
    // A factory may report success and still leave manager null; that becomes E_FAIL instead of a
    // null dereference below.
    if (!manager)
        return fw::E_FAIL;
    return manager->CurrentProfile(profile);
}

void ReleaseFirewallProfile(std::shared_ptr<fw::Profile>& profile)
{
    profile.reset();
}

HRESULT IsFirewallPortOpen(fw::Profile& profile, int32_t port, fw::IpProtocol protocol, bool& open)
{
    open = false;
    std::shared_ptr<fw::OpenPorts> ports;
    HRESULT hr = profile.GloballyOpenPorts(ports);
    if (FAILED(hr))
        return hr;
    fw::OpenPort entry;
    if (SUCCEEDED(ports->Item(port, protocol, entry)))
        open = entry.Enabled;
    return S_OK;
}

HRESULT AddFirewallOpenPort(fw::Profile& profile, int32_t port, fw::IpProtocol protocol, const std::string& name)
{
    bool open = false;
    HRESULT hr = IsFirewallPortOpen(profile, port, protocol, open);
    // When open is true, hr is S_OK, so an open port returns success before name is looked at.
    if (FAILED(hr) || open)
        return hr;
    std::shared_ptr<fw::OpenPorts> ports;
    hr = profile.GloballyOpenPorts(ports);
    if (FAILED(hr))
        return hr;
    fw::OpenPort entry; // enabled, any remote address, both IP versions
    entry.Port = port;
    entry.Protocol = protocol;
    if (name.empty())
        return fw::E_OUTOFMEMORY;
    entry.Name = name;
    return ports->Add(entry);
}

bool OpenFirewallPort(const FirewallManagerFactory& createManager, int32_t port, const std::string& name,
                      HRESULT* failure)
{
    std::shared_ptr<fw::Profile> profile;
    HRESULT hr = GetCurrentFirewallProfile(createManager, profile);
    if (SUCCEEDED(hr)) {
        bool open = false;
        hr = IsFirewallPortOpen(*profile, port, fw::IpProtocol::Tcp, open);
        if (SUCCEEDED(hr) && !open)
            hr = AddFirewallOpenPort(*profile, port, fw::IpProtocol::Tcp, name);
    }
    ReleaseFirewallProfile(profile);
    // Written on success too, so the caller's variable does not keep an older failure.
    if (failure)
        *failure = hr;
    return SUCCEEDED(hr);
}
