#pragma once
// An in-memory firewall for unit tests: a Manager whose single profile holds a table of
// open ports. Failures can be injected per operation, and calls are counted so a test can
// see that nothing was changed.
#include <map>
#include <memory>
#include <utility>

#include "platform/firewall/Firewall.h"

namespace platform::firewall {

class FakeFirewall : public Manager, public std::enable_shared_from_this<FakeFirewall> {
public:
    using Key = std::pair<int32_t, IpProtocol>;

    // The globally open ports of the current profile.
    std::map<Key, OpenPort> entries;

    // A failure to return from the operation instead of doing it (S_OK: none).
    HRESULT failCurrentProfile = S_OK;
    HRESULT failGloballyOpenPorts = S_OK;
    HRESULT failItem = S_OK;
    HRESULT failAdd = S_OK;

    int currentProfileCalls = 0;
    int itemCalls = 0;
    int addCalls = 0;

    HRESULT CurrentProfile(std::shared_ptr<Profile>& profile) override;
};

} // namespace platform::firewall
