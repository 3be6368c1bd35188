/*
 * Rewrites a UPnP device description in its XML tree so that its relative addresses become paths
 * under one base path, and collects what a host needs to answer there. PublishDescription parses
 * the text and hands the root device to Publisher, which takes icons, services and then embedded
 * devices by recursion, changing nodes and filling the result in one pass. One Publisher serves
 * the entire tree, so its set of used keys also keeps the service paths of different devices
 * apart. A failure ends the walk with false and drops the half-changed tree and result; the text
 * is serialized after the walk succeeds.
 */
#include "platform/upnp/DeviceDescription.h"

#include "platform/upnp/XmlDom.h"

#include <algorithm>
#include <set>

namespace platform::upnp {

namespace {

constexpr std::string_view kDeviceNs = "urn:schemas-upnp-org:device-1-0";

bool HasScheme(std::string_view url) { return url.find("://") != std::string_view::npos; }

// The relative file path of a relative URL; nullopt when it climbs out of the folder or
// holds what a file path must not.
std::optional<std::string> RelativeFile(std::string_view url)
{
    while (!url.empty() && url.front() == '/')
        url.remove_prefix(1);
    const size_t query = url.find_first_of("?#");
    if (query != std::string_view::npos)
        return std::nullopt;
    if (url.empty() || url.find('\\') != std::string_view::npos)
        return std::nullopt;
    size_t start = 0;
    // The <= lets the loop see the empty segment after a trailing slash: "icons/" has size 6, the
    // second round starts at 6 and is refused, while "a.xml" ends with start 6 past size 5.
    while (start <= url.size()) {
        const size_t end = std::min(url.find('/', start), url.size());
        const std::string_view segment = url.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..")
            return std::nullopt;
        // A '%' is refused because "%2e%2e" passes the ".." test as text but means ".." once
        // decoded. The cast keeps bytes above 0x7f from counting as negative, and so as control
        // characters, where char is signed.
        for (const char c : segment)
            if (static_cast<unsigned char>(c) < 0x20 || c == '%' || c == ' ')
                return std::nullopt;
        start = end + 1;
    }
    return std::string(url);
}

// Takes the text after the last colon and drops characters outside letters, digits, '_' and '-'.
// "urn:upnp-org:serviceId:AVTransport" gives "AVTransport", and a second service with that ending
// gives "AVTransport-2".
std::string PathKey(std::string_view serviceId, std::set<std::string>& used)
{
    std::string key;
    // Without a colon rfind returns npos, and npos + 1 wraps to 0, so the whole id is used.
    const std::string_view last = serviceId.substr(serviceId.rfind(':') + 1);
    for (const char c : last)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
            key += c;
    if (key.empty())
        key = "service";
    std::string unique = key;
    for (int n = 2; used.count(unique); ++n)
        unique = key + "-" + std::to_string(n);
    used.insert(unique);
    return unique;
}

class Publisher {
public:
    Publisher(const std::function<std::string(const std::string&)>& uniqueName, const std::string& basePath,
              PublishedDescription& out)
        : m_uniqueName(uniqueName), m_basePath(basePath), m_out(out)
    {
    }

    bool Device(xmlNode* device)
    {
        PublishedDevice published;
        xmlNode* deviceType = xml::Child(device, kDeviceNs, "deviceType");
        xmlNode* udn = xml::Child(device, kDeviceNs, "UDN");
        published.deviceType = xml::TrimmedText(deviceType);
        published.templateUdn = xml::TrimmedText(udn);
        if (published.deviceType.empty() || !published.templateUdn.starts_with("uuid:"))
            return false;
        published.udn = m_uniqueName(published.templateUdn);
        if (!published.udn.starts_with("uuid:"))
            return false;
        xml::SetText(udn, published.udn);

        for (xmlNode* icon : xml::Children(xml::Child(device, kDeviceNs, "iconList"))) {
            xmlNode* url = xml::Child(icon, kDeviceNs, "url");
            // An icon without a url element is passed over, but one with an unusable relative URL
            // fails the whole description.
            if (xml::Is(icon, kDeviceNs, "icon") && url && !Resource(url, nullptr, nullptr))
                return false;
        }
        for (xmlNode* serviceNode : xml::Children(xml::Child(device, kDeviceNs, "serviceList"))) {
            if (!xml::Is(serviceNode, kDeviceNs, "service"))
                continue;
            PublishedService service;
            service.serviceType = xml::TrimmedText(xml::Child(serviceNode, kDeviceNs, "serviceType"));
            service.serviceId = xml::TrimmedText(xml::Child(serviceNode, kDeviceNs, "serviceId"));
            xmlNode* scpd = xml::Child(serviceNode, kDeviceNs, "SCPDURL");
            if (service.serviceType.empty() || service.serviceId.empty() || !scpd)
                return false;
            // For an SCPDURL with a scheme this succeeds and leaves scpdPath and scpdFile empty.
            if (!Resource(scpd, &service.scpdPath, &service.scpdFile))
                return false;
            const std::string key = PathKey(service.serviceId, m_keys);
            service.controlPath = m_basePath + key + "/control";
            service.eventPath = m_basePath + key + "/event";
            SetOrAdd(serviceNode, "controlURL", service.controlPath);
            SetOrAdd(serviceNode, "eventSubURL", service.eventPath);
            published.services.push_back(std::move(service));
        }
        // Stored before the recursion below, so that a parent stands ahead of its embedded devices
        // in the list.
        m_out.devices.push_back(std::move(published));

        for (xmlNode* embedded : xml::Children(xml::Child(device, kDeviceNs, "deviceList")))
            if (xml::Is(embedded, kDeviceNs, "device") && !Device(embedded))
                return false;
        return true;
    }

private:
    // Rewrites a relative URL element to the host's path and records it.
    bool Resource(xmlNode* element, std::string* path, std::string* file)
    {
        const std::string url = xml::TrimmedText(element);
        if (HasScheme(url))
            return true;
        const std::optional<std::string> relative = RelativeFile(url);
        if (!relative)
            return false;
        // The parts are joined without a separator, so basePath has to end in '/': "/upnphost/7/"
        // and "scpd/a.xml" give "/upnphost/7/scpd/a.xml".
        const std::string hostPath = m_basePath + *relative;
        m_out.resources[hostPath] = *relative;
        xml::SetText(element, hostPath);
        if (path)
            *path = hostPath;
        if (file)
            *file = *relative;
        return true;
    }

    void SetOrAdd(xmlNode* parent, const char* name, const std::string& value)
    {
        xmlNode* element = xml::Child(parent, kDeviceNs, name);
        // The new element takes the parent's namespace, as a lookup by kDeviceNs would otherwise
        // miss it.
        if (!element)
            element = xmlNewChild(parent, parent->ns, reinterpret_cast<const xmlChar*>(name), nullptr);
        xml::SetText(element, value);
    }

    // References to the caller's objects: a Publisher must not outlive them.
    const std::function<std::string(const std::string&)>& m_uniqueName;
    const std::string& m_basePath;
    PublishedDescription& m_out;
    std::set<std::string> m_keys;
};

} // namespace

std::optional<PublishedDescription> PublishDescription(
    std::string_view text, const std::function<std::string(const std::string& templateUdn)>& uniqueName,
    const std::string& basePath)
{
    const xml::DocPtr doc = xml::Parse(text);
    if (!doc)
        return std::nullopt;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!xml::Is(root, kDeviceNs, "root"))
        return std::nullopt;
    xmlNode* device = xml::Child(root, kDeviceNs, "device");
    if (!device)
        return std::nullopt;
    if (xmlNode* urlBase = xml::Child(root, kDeviceNs, "URLBase")) {
        // xmlFreeNode does not detach a node, so without the unlink the tree would keep pointers
        // to freed memory.
        xmlUnlinkNode(urlBase);
        xmlFreeNode(urlBase);
    }
    PublishedDescription published;
    Publisher publisher(uniqueName, basePath, published);
    if (!publisher.Device(device))
        return std::nullopt;
    published.text = xml::Serialize(doc.get());
    return published;
}

} // namespace platform::upnp
