#pragma once
// Opening a port in the current firewall profile: the profile, whether a port is open,
// adding an open port, and the whole step as one call.
//
// All functions run on the caller's thread and return what the firewall answered; none
// throws. A profile handed out by GetCurrentFirewallProfile belongs to the caller, who
// gives it back with ReleaseFirewallProfile (or just drops it).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/firewall/Firewall.h"

namespace fw = platform::firewall;

// Makes the firewall manager; tests hand in a fake, the program the machine's firewall.
using FirewallManagerFactory = std::function<fw::HRESULT(std::shared_ptr<fw::Manager>&)>;

// Creates the manager and takes its current profile.
fw::HRESULT GetCurrentFirewallProfile(const FirewallManagerFactory& createManager,
                                      std::shared_ptr<fw::Profile>& profile);
void ReleaseFirewallProfile(std::shared_ptr<fw::Profile>& profile);

// open = whether the profile's globally open ports hold (port, protocol) enabled. An entry
// that cannot be looked up counts as not open; only failing to reach the list fails.
fw::HRESULT IsFirewallPortOpen(fw::Profile& profile, int32_t port, fw::IpProtocol protocol, bool& open);

// Adds an open port named `name` unless (port, protocol) is already open. An empty name
// gives E_OUTOFMEMORY without changing anything.
fw::HRESULT AddFirewallOpenPort(fw::Profile& profile, int32_t port, fw::IpProtocol protocol,
                                const std::string& name);

// Makes sure the current profile has TCP `port` open under `name`: true when every step
// succeeded. `failure` (optional) receives the failing result.
bool OpenFirewallPort(const FirewallManagerFactory& createManager, int32_t port, const std::string& name,
                      fw::HRESULT* failure = nullptr);
