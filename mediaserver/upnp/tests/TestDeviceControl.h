#pragma once
// A stand-in for the device-control object of the service in tests that register the device
// with a real host: it makes the three service objects at Initialize (the ContentDirectory one
// by the test's own maker) and hands them out for its unique device name. Also the last JSON
// line of a peer's output, which is how the peers report what they saw.
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <utility>

#include "mediaserver/upnp/ConnectionManagerService.h"
#include "mediaserver/upnp/DeviceRegistration.h"
#include "mediaserver/upnp/MediaReceiverRegistrarService.h"
#include "platform/upnp/UPnPHost.h"

namespace mediaserver::test {

class TestDeviceControl final : public platform::com::CUnknown, public platform::upnp::IUPnPDeviceControl {
public:
    using MakeDirectory = std::function<platform::com::ComPtr<CUPnPServiceObject>()>;
    explicit TestDeviceControl(MakeDirectory makeDirectory)
        : CUnknown("TestDeviceControl", nullptr), m_makeDirectory(std::move(makeDirectory))
    {
    }
    DECLARE_IUNKNOWN

    HRESULT NonDelegatingQueryInterface(const platform::com::IID& riid, void** ppv) override
    {
        if (riid == IUPnPDeviceControl::kIID)
            return platform::com::GetInterface(static_cast<IUPnPDeviceControl*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    HRESULT Initialize(const std::string&, const std::string& deviceIdentifier, const std::string&) override
    {
        m_services[0] = new CConnectionManagerService;
        m_services[1] = m_makeDirectory();
        m_services[2] = new CMediaReceiverRegistrarService;
        platform::com::ComPtr<platform::upnp::IUPnPRegistrar> registrar;
        if (platform::com::FAILED(platform::upnp::CreateRegistrar(&registrar)))
            return platform::com::E_FAIL;
        return registrar->GetUniqueDeviceName(deviceIdentifier, kTemplateUdn, &m_udn);
    }

    HRESULT GetServiceObject(const std::string& udn, const std::string& serviceId,
                             platform::upnp::IUPnPServiceDispatch** service) override
    {
        if (!service)
            return platform::com::E_POINTER;
        for (int i = 0; i < 3; ++i)
            if (udn == m_udn && serviceId == kServiceIds[i] && m_services[i])
                return m_services[i]->QueryInterface(platform::upnp::IUPnPServiceDispatch::kIID,
                                                     reinterpret_cast<void**>(service));
        return platform::com::E_FAIL;
    }

    std::string m_udn;

private:
    static constexpr const char* kTemplateUdn = "uuid:8b748481-b0be-4a55-81f1-42c2f58aa730";
    static constexpr const char* kServiceIds[] = {"urn:upnp-org:serviceId:ConnectionManager",
                                                  "urn:upnp-org:serviceId:ContentDirectory",
                                                  "urn:microsoft.com:serviceId:X_MS_MediaReceiverRegistrar"};

    MakeDirectory m_makeDirectory;
    platform::com::ComPtr<CUPnPServiceObject> m_services[3];
};

// The last line of `out` that starts with "{", parsed (discarded when it does not parse).
inline nlohmann::json LastJsonLine(const std::string& out)
{
    const size_t start = out.rfind("\n{");
    return nlohmann::json::parse(out.substr(start == std::string::npos ? 0 : start + 1), nullptr, false);
}

} // namespace mediaserver::test
