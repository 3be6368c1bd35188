#pragma once
// MediaServerRecord: one media server shown in the tree, with its ContentDirectory calls;
// ServiceCallback: the event callback registered on its ContentDirectory service.
//
// Contract
// - A record is made on an add-server worker and then handed to the UI thread; it is shared
//   (shared_ptr) by the tree nodes of its server and by workers that browse or poll it.
// - Browse and QueryStateVariable are synchronous network calls: workers only. They honour
//   the calling thread's platform::upnp::ScopedAbort flag.
// - Errors are HRESULTs; E_UNEXPECTED without a ContentDirectory service.
#include "platform/upnp/ControlPoint.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

using platform::com::HRESULT;

inline constexpr const char* kMediaServerType = "urn:schemas-upnp-org:device:MediaServer:1";
inline constexpr const char* kContentDirectoryType = "urn:schemas-upnp-org:service:ContentDirectory:1";

// Events are taken into the service's own cache; the callback has nothing more to do.
class ServiceCallback final : public platform::upnp::IUPnPServiceCallback {
public:
    void StateVariableChanged(platform::upnp::UPnPService&, const std::string&, const std::string&) override {}
    void ServiceInstanceDied(platform::upnp::UPnPService&) override {}
};

struct BrowseReply {
    std::optional<std::string> result;   // none when the answer had no Result
    uint32_t numberReturned = 0;
    uint32_t totalMatches = 0;
    uint32_t updateId = 0xFFFFFFFFu;
};

class MediaServerRecord {
public:
    MediaServerRecord(std::string udn, std::string friendlyName, platform::upnp::UPnPDevicePtr device);

    const std::string& Udn() const { return m_udn; }
    const std::string& FriendlyName() const { return m_friendlyName; }
    const platform::upnp::UPnPDevicePtr& Device() const { return m_device; }
    const platform::upnp::UPnPServicePtr& Service() const { return m_service; }
    void SetService(platform::upnp::UPnPServicePtr service) { m_service = std::move(service); }
    void SetCallback(std::shared_ptr<ServiceCallback> callback) { m_callback = std::move(callback); }

    // The Browse action; out-arguments read by name.
    HRESULT Browse(const std::string& objectId, const std::string& browseFlag, const std::string& filter,
                   uint32_t startingIndex, uint32_t requestedCount, const std::string& sortCriteria,
                   BrowseReply& reply) const;
    HRESULT QueryStateVariable(const std::string& name, std::string* value) const;

private:
    std::string m_udn;
    std::string m_friendlyName;
    platform::upnp::UPnPDevicePtr m_device;
    platform::upnp::UPnPServicePtr m_service;
    std::shared_ptr<ServiceCallback> m_callback;
};

using MediaServerRecordPtr = std::shared_ptr<MediaServerRecord>;
