/*
 * Keeps a firewall's open ports in a map, so callers can be tested without touching the machine.
 * The manager hands out a profile and the profile a port collection, and both share ownership of
 * the one FakeFirewall, where the entries, injected failures and counters live. An injected
 * failure is returned before any other work. The FakeFirewall must itself be owned by a
 * shared_ptr, since CurrentProfile calls shared_from_this.
 */
#include "platform/firewall/FakeFirewall.h"

namespace platform::firewall {

namespace {

class FakeOpenPorts final : public OpenPorts {
public:
    explicit FakeOpenPorts(std::shared_ptr<FakeFirewall> firewall) : m_firewall(std::move(firewall)) {}

    HRESULT Item(int32_t port, IpProtocol protocol, OpenPort& entry) override
    {
        // Counted before the failure checks, so refused calls count too.
        ++m_firewall->itemCalls;
        if (FAILED(m_firewall->failItem))
            return m_firewall->failItem;
        if (HRESULT hr = CheckPort(port, protocol); FAILED(hr))
            return hr;
        const auto found = m_firewall->entries.find({port, protocol});
        if (found == m_firewall->entries.end())
            return E_NOT_FOUND;
        entry = found->second;
        return S_OK;
    }

    HRESULT Add(const OpenPort& entry) override
    {
        ++m_firewall->addCalls;
        if (FAILED(m_firewall->failAdd))
            return m_firewall->failAdd;
        if (HRESULT hr = CheckPort(entry.Port, entry.Protocol); FAILED(hr))
            return hr;
        // Assignment through the key replaces an existing entry whole, name and enabled flag
        // included.
        m_firewall->entries[{entry.Port, entry.Protocol}] = entry;
        return S_OK;
    }

private:
    std::shared_ptr<FakeFirewall> m_firewall;
};

class FakeProfile final : public Profile {
public:
    explicit FakeProfile(std::shared_ptr<FakeFirewall> firewall) : m_firewall(std::move(firewall)) {}

    HRESULT GloballyOpenPorts(std::shared_ptr<OpenPorts>& ports) override
    {
        if (FAILED(m_firewall->failGloballyOpenPorts))
            return m_firewall->failGloballyOpenPorts;
        ports = std::make_shared<FakeOpenPorts>(m_firewall);
        return S_OK;
    }

private:
    std::shared_ptr<FakeFirewall> m_firewall;
};

} // namespace

HRESULT FakeFirewall::CurrentProfile(std::shared_ptr<Profile>& profile)
{
    ++currentProfileCalls;
    if (FAILED(failCurrentProfile))
        return failCurrentProfile;
    profile = std::make_shared<FakeProfile>(shared_from_this());
    return S_OK;
}

} // namespace platform::firewall
