#pragma once
// Helpers shared by the control point's files. Internal to platform/upnp.
#include <string>

namespace platform::upnp {

// One line to the control point's log function (when one is set).
void CpLog(const std::string& line);
// "<OS>/<release> UPnP/1.0 Zorvan-ControlPoint/1.0"
const std::string& UserAgent();
// `reference` resolved against the absolute http URL `base` (absolute, "/path" or relative).
std::string ResolveUrl(const std::string& base, const std::string& reference);
// The local IPv4 address (dotted) of the route to `peer`; empty when there is none.
std::string LocalAddressFor(const std::string& peer);

} // namespace platform::upnp
