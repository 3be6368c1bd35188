#include "platform/upnp/XmlDom.h"

#include <libxml/parser.h>
#include <libxml/xmlsave.h>

#include <climits>
#include <mutex>

namespace platform::upnp::xml {

namespace {

void InitOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

const char* Chars(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

} // namespace

DocPtr Parse(std::string_view text)
{
    InitOnce();
    if (text.size() > static_cast<size_t>(INT_MAX))
        return nullptr;
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    DocPtr doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, options));
    if (!doc || doc->intSubset || doc->extSubset || !xmlDocGetRootElement(doc.get()))
        return nullptr;
    return doc;
}

std::string_view Name(const xmlNode* node)
{
    return node && node->name ? std::string_view(Chars(node->name)) : std::string_view();
}

std::string_view Namespace(const xmlNode* node)
{
    return node && node->ns && node->ns->href ? std::string_view(Chars(node->ns->href)) : std::string_view();
}

bool Is(const xmlNode* node, std::string_view ns, std::string_view name)
{
    return node && node->type == XML_ELEMENT_NODE && Name(node) == name && Namespace(node) == ns;
}

std::vector<xmlNode*> Children(const xmlNode* node)
{
    std::vector<xmlNode*> children;
    for (xmlNode* child = node ? node->children : nullptr; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE)
            children.push_back(child);
    return children;
}

xmlNode* Child(const xmlNode* node, std::string_view ns, std::string_view name)
{
    for (xmlNode* child = node ? node->children : nullptr; child; child = child->next)
        if (Is(child, ns, name))
            return child;
    return nullptr;
}

std::string Text(const xmlNode* node)
{
    std::string text;
    if (!node)
        return text;
    xmlChar* content = xmlNodeGetContent(node);
    if (content) {
        text = Chars(content);
        xmlFree(content);
    }
    return text;
}

std::string TrimmedText(const xmlNode* node)
{
    const std::string text = Text(node);
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

void SetText(xmlNode* node, std::string_view text)
{
    // xmlNodeSetContent parses entity references; escape first so the text stays as given.
    xmlChar* escaped = xmlEncodeSpecialChars(node->doc, reinterpret_cast<const xmlChar*>(std::string(text).c_str()));
    xmlNodeSetContent(node, escaped);
    xmlFree(escaped);
}

bool HasElementChildren(const xmlNode* node)
{
    for (const xmlNode* child = node ? node->children : nullptr; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE)
            return true;
    return false;
}

std::string Serialize(xmlDoc* doc)
{
    xmlChar* buffer = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc, &buffer, &size, "UTF-8");
    std::string text;
    if (buffer) {
        text.assign(Chars(buffer), static_cast<size_t>(size));
        xmlFree(buffer);
    }
    return text;
}

} // namespace platform::upnp::xml
