#pragma once
// Device descriptions: reading a registered description and making the one the host
// publishes from it.
//
// Contract
// - PublishDescription reads a device description (root element "root" in the namespace
//   "urn:schemas-upnp-org:device-1-0" with one device, which may hold embedded devices) and
//   rewrites it for publishing under `basePath` ("/upnphost/<id>/"):
//   - every UDN is replaced by uniqueName(UDN); a device without a UDN beginning "uuid:"
//     fails;
//   - every service gets controlURL basePath + key + "/control" and eventSubURL
//     basePath + key + "/event", key being the last part of its serviceId made safe for a
//     path (and made unique); serviceType, serviceId and SCPDURL are required;
//   - SCPDURL and icon URLs that are relative (no scheme) become basePath + the relative
//     path, and are listed in `resources` (URL path to relative file path); a relative path
//     that climbs out with ".." fails; URLs with a scheme stay as they are;
//   - URLBase is removed (every URL is then an absolute path on the host that serves it).
//   The result keeps every other element as it was. nullopt for anything it cannot use.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::upnp {

struct PublishedService {
    std::string serviceType;
    std::string serviceId;
    std::string scpdPath;       // URL path of the service description on the host (empty: not ours)
    std::string scpdFile;       // its file, relative to the resource folder (empty: not ours)
    std::string controlPath;
    std::string eventPath;
};

struct PublishedDevice {
    std::string deviceType;
    std::string templateUdn;
    std::string udn;
    std::vector<PublishedService> services;
};

struct PublishedDescription {
    std::string text;                              // the description as published
    std::vector<PublishedDevice> devices;          // root device first, then embedded ones
    std::map<std::string, std::string> resources;  // URL path -> file relative to the resource folder
};

std::optional<PublishedDescription> PublishDescription(
    std::string_view xml, const std::function<std::string(const std::string& templateUdn)>& uniqueName,
    const std::string& basePath);

} // namespace platform::upnp
