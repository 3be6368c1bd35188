#pragma once
// A thin layer over libxml2 for the host's documents (descriptions, SOAP envelopes).
// Internal to platform/upnp.
//
// Parsing never touches the network, never loads external entities and writes no messages;
// documents with a document type declaration are refused (no description or envelope needs
// one, and refusing it keeps entity expansion out).
#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::upnp::xml {

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// Null when the text is not well-formed XML or has a document type declaration, with `why`
// (when given) saying so in words; libxml2's own messages go there, never to stderr.
DocPtr Parse(std::string_view text, std::string* why = nullptr);

// The element's local name and namespace URI ("" when it has none).
std::string_view Name(const xmlNode* node);
std::string_view Namespace(const xmlNode* node);
bool Is(const xmlNode* node, std::string_view ns, std::string_view name);

// The element children of `node`, in document order.
std::vector<xmlNode*> Children(const xmlNode* node);
// The first element child with this namespace and local name; null when none.
xmlNode* Child(const xmlNode* node, std::string_view ns, std::string_view name);
// The text content of the element and its descendants.
std::string Text(const xmlNode* node);
// Text content without leading and trailing white space.
std::string TrimmedText(const xmlNode* node);
// Replaces the element's content with `text`.
void SetText(xmlNode* node, std::string_view text);
// True when the element has element children.
bool HasElementChildren(const xmlNode* node);

// The document as UTF-8 text with an XML declaration.
std::string Serialize(xmlDoc* doc);

} // namespace platform::upnp::xml
