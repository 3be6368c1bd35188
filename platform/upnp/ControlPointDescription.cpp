// Reading device descriptions for the control point.
#include "platform/upnp/ControlPoint.h"
#include "platform/upnp/ControlPointInternal.h"
#include "platform/upnp/GenaMessage.h"
#include "platform/upnp/TextUtil.h"
#include "platform/upnp/XmlDom.h"

#include "platform/net/HttpClient.h"

namespace platform::upnp {

namespace {

// Turns the XML text of a device description into a UPnPDevice. LoadDevice fetches the text over
// HTTP and hands it to ParseDeviceDescription, which checks size and root element, picks the
// wanted device with FindDevice and lets DeviceBuilder fill it in. Relative URLs go through
// ResolveUrl, and a service whose control or event URL leaves the sender's host is left out while
// the rest of the device stays. TypeAtLeast decides version matches both here and later in
// FindService. Failures come back as null with a reason, which LoadDevice logs.
constexpr std::string_view kDeviceNs = "urn:schemas-upnp-org:device-1-0";

std::string ChildText(const xmlNode* node, std::string_view name)
{
    return xml::TrimmedText(xml::Child(node, kDeviceNs, name));
}

// Depth-first search over the device and its embedded devices (bounded: descriptions are
// capped at 1 MiB and libxml2 caps nesting).
const xmlNode* FindDevice(const xmlNode* device, std::string_view type, int depth)
{
    // The null test also covers a description without a device element. The depth test admits the
    // top device at 0 and embedded ones down to 16.
    if (!device || depth > 16)
        return nullptr;
    // A device is tested before its children, so an empty type yields the top device and an outer
    // match wins over an embedded one.
    if (type.empty() || TypeAtLeast(ChildText(device, "deviceType"), type))
        return device;
    const xmlNode* list = xml::Child(device, kDeviceNs, "deviceList");
    for (const xmlNode* child : xml::Children(list))
        if (xml::Is(child, kDeviceNs, "device"))
            if (const xmlNode* found = FindDevice(child, type, depth + 1))
                return found;
    return nullptr;
}

} // namespace

struct DeviceBuilder {
    static UPnPDevicePtr Build(const xmlNode* device, const std::string& base, const std::string& location,
                               const std::string& sender, std::string* why)
    {
        auto built = std::make_shared<UPnPDevice>();
        built->m_type = ChildText(device, "deviceType");
        built->m_friendlyName = ChildText(device, "friendlyName");
        built->m_udn = ChildText(device, "UDN");
        built->m_location = location;
        built->m_address = sender;
        // Only a missing UDN refuses the device; a missing name or type just leaves that string
        // empty.
        if (built->m_udn.empty()) {
            *why = "the device has no UDN";
            return nullptr;
        }
        const xmlNode* list = xml::Child(device, kDeviceNs, "serviceList");
        for (const xmlNode* node : xml::Children(list)) {
            if (!xml::Is(node, kDeviceNs, "service"))
                continue;
            ServiceInfo info;
            info.serviceType = ChildText(node, "serviceType");
            info.serviceId = ChildText(node, "serviceId");
            const std::string control = ChildText(node, "controlURL");
            const std::string event = ChildText(node, "eventSubURL");
            const std::string scpd = ChildText(node, "SCPDURL");
            info.controlUrl = ResolveUrl(base, control);
            // ResolveUrl turns an empty reference into the base URL, so a missing eventSubURL has
            // to stay empty here to keep meaning that the service has no events.
            info.eventSubUrl = event.empty() ? std::string() : ResolveUrl(base, event);
            info.scpdUrl = ResolveUrl(base, scpd);
            // Compares the host only, so another port on the same device passes. A URL that
            // ParseHttpUrl cannot read counts as pointing elsewhere.
            const auto sameHost = [&](const std::string& url) {
                const auto parsed = ParseHttpUrl(url);
                return parsed && parsed->host == sender;
            };
            // A device may only send our requests to itself.
            if (info.serviceType.empty() || !sameHost(info.controlUrl) ||
                (!info.eventSubUrl.empty() && !sameHost(info.eventSubUrl))) {
                CpLog("description " + location + ": service \"" + info.serviceType +
                      "\" skipped: its URLs do not point at " + sender);
                continue;
            }
            built->m_services.push_back(std::make_shared<UPnPService>(std::move(info), sender));
        }
        return built;
    }
};

// An absolute reference is returned as it is, whatever its scheme. Against a base whose path is
// /desc/root.xml?v=1, the reference /ctl gives /ctl on the same origin and ctl/cd gives
// /desc/ctl/cd.
std::string ResolveUrl(const std::string& base, const std::string& reference)
{
    if (reference.empty())
        return base;
    if (platform::net::IsHttpUrl(reference) || reference.find("://") != std::string::npos)
        return reference;
    const size_t schemeEnd = base.find("://");
    if (schemeEnd == std::string::npos)
        return reference;
    // The search starts behind the scheme separator, whose own slashes would otherwise be taken
    // for the start of the path.
    const size_t pathStart = base.find('/', schemeEnd + 3);
    const std::string origin = pathStart == std::string::npos ? base : base.substr(0, pathStart);
    if (reference.front() == '/')
        return origin + reference;
    std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
    // The query is cut first because it may hold a slash, which the rfind below would take for the
    // end of the directory.
    const size_t query = path.find_first_of("?#");
    if (query != std::string::npos)
        path.erase(query);
    path.erase(path.rfind('/') + 1);
    return origin + path + reference;
}

UPnPDevicePtr ParseDeviceDescription(std::string_view text, const std::string& location,
                                     const std::string& senderAddress, std::string_view deviceType,
                                     std::string* why)
{
    std::string ignored;
    if (!why)
        why = &ignored;
    if (text.size() > kMaxDescriptionBytes) {
        *why = "the description is larger than 1 MiB";
        return nullptr;
    }
    std::string parseWhy;
    const xml::DocPtr doc = xml::Parse(text, &parseWhy);
    if (!doc) {
        *why = "the description is not usable XML: " + parseWhy;
        return nullptr;
    }
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!xml::Is(root, kDeviceNs, "root")) {
        *why = "the description's root is not a UPnP device description";
        return nullptr;
    }
    const std::string urlBase = ChildText(root, "URLBase");
    // URLBase counts only when it is an http URL; otherwise relative URLs resolve against the
    // place the description was read from.
    const std::string base = platform::net::IsHttpUrl(urlBase) ? urlBase : location;
    const xmlNode* device = FindDevice(xml::Child(root, kDeviceNs, "device"), deviceType, 0);
    if (!device) {
        *why = "the description holds no device of type " + std::string(deviceType);
        return nullptr;
    }
    return DeviceBuilder::Build(device, base, location, senderAddress, why);
}

UPnPDevicePtr LoadDevice(const std::string& location, std::string_view deviceType)
{
    const auto url = ParseHttpUrl(location);
    if (!url) {
        CpLog("description " + location + " refused: not an http URL with an IPv4 host");
        return nullptr;
    }
    platform::net::HttpLimits limits;
    limits.connectTimeout = std::chrono::milliseconds(5000);
    limits.totalTimeout = std::chrono::milliseconds(10000);
    limits.maxResponseBytes = kMaxDescriptionBytes;
    // Without redirects the text comes from the host named in location, which is the host passed
    // on below as the sender.
    limits.maxRedirects = 0;
    platform::net::HttpSession session(UserAgent(), limits);
    session.SetAbortFlag(ScopedAbort::Current());
    platform::net::HttpRequestSpec request;
    request.url = location;
    request.followRedirects = false;
    platform::net::HttpReply reply;
    const long rc = session.Request(request, reply);
    if (rc != platform::net::ERROR_SUCCESS || reply.status != 200) {
        CpLog("description " + location + " not read: error " + std::to_string(rc) + ", status " +
              std::to_string(reply.status));
        return nullptr;
    }
    std::string why;
    UPnPDevicePtr device = ParseDeviceDescription(reply.body, location, url->host, deviceType, &why);
    if (!device)
        CpLog("description " + location + " refused: " + why);
    return device;
}

// Versions compare as numbers after the last colon: ContentDirectory:3 satisfies a wanted
// ContentDirectory:1 but not the reverse, and 10 ranks above 9. The part before that colon must be
// the same text. Types without a numeric version match only when identical.
bool TypeAtLeast(std::string_view offered, std::string_view wanted)
{
    if (offered == wanted)
        return true;
    const size_t a = offered.rfind(':'), b = wanted.rfind(':');
    if (a == std::string_view::npos || b == std::string_view::npos || offered.substr(0, a) != wanted.substr(0, b))
        return false;
    long offeredVersion = 0, wantedVersion = 0;
    return ParseDecimal(offered.substr(a + 1), offeredVersion) && ParseDecimal(wanted.substr(b + 1), wantedVersion) &&
           offeredVersion >= wantedVersion;
}

// Services are tried in document order, so with versions 1 and 2 both listed and version 1 wanted,
// the one listed first is returned, not the highest.
UPnPServicePtr UPnPDevice::FindService(std::string_view serviceType) const
{
    for (const UPnPServicePtr& service : m_services)
        if (TypeAtLeast(service->ServiceTypeIdentifier(), serviceType))
            return service;
    return nullptr;
}

} // namespace platform::upnp
