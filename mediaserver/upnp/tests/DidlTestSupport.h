/*
 * Turns the text of an answer into plain C++ values that tests can compare. ParseDidl walks the
 * libxml2 tree, names each element and attribute through QualifiedName, and copies texts and
 * attributes into a Didl with TextOf and AttributesOf. All results are copies, so nothing points
 * into the libxml2 document once it is freed. Tests should look at ok and error before they rely
 * on objects.
 */
#pragma once
// Reading DIDL-Lite answers back in tests, with libxml2 and its namespaces: an element whose
// namespace is not the one DIDL-Lite readers expect does not show under its usual name, so a
// wrong namespace fails the test that looks for it.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cds::test {

struct DidlRes {
    std::string url;
    std::map<std::string, std::string> attributes;  // "protocolInfo", "dlna:profileID", ...
};

struct DidlObject {
    bool container = false;
    std::map<std::string, std::string> attributes;   // "id", "parentID", ...
    std::multimap<std::string, std::string> fields;  // "dc:title", "upnp:class", ... -> text
    std::vector<DidlRes> res;
    std::map<std::string, std::string> albumArt;     // attributes of upnp:albumArtURI, "" -> URL

    // Gives "<missing>" for an absent element, so a test can tell it from one that is present but
    // empty, which gives "". When a name occurs more than once, find may return any of them; go
    // through fields to check them all.
    std::string Field(const std::string& name) const
    {
        const auto at = fields.find(name);
        return at == fields.end() ? std::string("<missing>") : at->second;
    }
    std::string Attribute(const std::string& name) const
    {
        const auto at = attributes.find(name);
        return at == attributes.end() ? std::string("<missing>") : at->second;
    }
};

struct Didl {
    bool ok = false;
    std::string error;
    std::vector<DidlObject> objects;
};

// The prefix comes from the namespace URI, not from the one written in the document: x:title with
// x bound to the Dublin Core URI still becomes "dc:title". An unknown namespace stays visible, as
// in "{urn:x}title".
inline std::string QualifiedName(const xmlNode* node, const xmlNs* ns, const xmlChar* localName)
{
    (void)node;
    const std::string_view uri = ns && ns->href ? reinterpret_cast<const char*>(ns->href) : "";
    const std::string local = reinterpret_cast<const char*>(localName);
    if (uri == "http://purl.org/dc/elements/1.1/")
        return "dc:" + local;
    if (uri == "urn:schemas-upnp-org:metadata-1-0/upnp/")
        return "upnp:" + local;
    if (uri == "urn:schemas-dlna-org:metadata-1-0/")
        return "dlna:" + local;
    if (uri == "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" || uri.empty())
        return local;
    return "{" + std::string(uri) + "}" + local;
}

inline std::string TextOf(const xmlNode* node)
{
    // libxml2 allocates this string and the caller must free it, hence the copy into value first.
    xmlChar* text = xmlNodeGetContent(node);
    std::string value = text ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return value;
}

inline std::map<std::string, std::string> AttributesOf(const xmlNode* node)
{
    std::map<std::string, std::string> attributes;
    for (const xmlAttr* attribute = node->properties; attribute; attribute = attribute->next) {
        xmlChar* value = xmlNodeListGetString(node->doc, attribute->children, 1);
        attributes[QualifiedName(node, attribute->ns, attribute->name)] = value ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
    }
    // Namespace declarations on the element itself ("xmlns:dlna").
    for (const xmlNs* ns = node->nsDef; ns; ns = ns->next)
        attributes[ns->prefix ? "xmlns:" + std::string(reinterpret_cast<const char*>(ns->prefix)) : "xmlns"] =
            reinterpret_cast<const char*>(ns->href);
    return attributes;
}

inline Didl ParseDidl(const std::string& text)
{
    Didl didl;
    xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "didl.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
        didl.error = "not well-formed XML";
        return didl;
    }
    const xmlNode* root = xmlDocGetRootElement(doc);
    // QualifiedName also returns the plain name when there is no namespace at all, so root->ns has
    // to be tested separately.
    if (!root || QualifiedName(root, root->ns, root->name) != "DIDL-Lite" || !root->ns) {
        didl.error = "the root is not DIDL-Lite in its namespace";
        xmlFreeDoc(doc);
        return didl;
    }
    for (const xmlNode* node = root->children; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        DidlObject object;
        const std::string name = QualifiedName(node, node->ns, node->name);
        object.container = name == "container";
        if (name != "container" && name != "item") {
            // Reading goes on after an unexpected element: the other objects are still collected,
            // ok ends up false, and error names the last such element.
            didl.error = "unexpected element " + name;
            continue;
        }
        object.attributes = AttributesOf(node);
        for (const xmlNode* child = node->children; child; child = child->next) {
            if (child->type != XML_ELEMENT_NODE)
                continue;
            const std::string field = QualifiedName(child, child->ns, child->name);
            if (field == "res") {
                object.res.push_back({TextOf(child), AttributesOf(child)});
            } else {
                // Album art is stored twice: here with its attributes, where a later one replaces
                // an earlier, and below in fields, which keeps every one.
                if (field == "upnp:albumArtURI") {
                    object.albumArt = AttributesOf(child);
                    object.albumArt[""] = TextOf(child);
                }
                object.fields.emplace(field, TextOf(child));
            }
        }
        didl.objects.push_back(std::move(object));
    }
    xmlFreeDoc(doc);
    didl.ok = didl.error.empty();
    return didl;
}

} // namespace cds::test
