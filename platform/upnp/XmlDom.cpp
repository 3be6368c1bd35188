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

struct ContextFree {
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

// Where the running parse of this thread keeps its first error.
thread_local std::string* t_firstError = nullptr;

// libxml2 reports some failures (a text node over its limit among them) through the generic
// error channel, which writes to stderr whatever the parse options say. A structured handler
// on the parse's own context takes every report instead; the first error is kept. (The
// handler's data argument is whichever user data the reporting path picks, so it is not used.)
void KeepFirstError(void*, xmlError* error)
{
    std::string* first = t_firstError;
    if (!first || !error || error->level < XML_ERR_ERROR || !first->empty())
        return;
    std::string message = error->message ? error->message : "error " + std::to_string(error->code);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    *first = "line " + std::to_string(error->line) + ": " + message;
}

} // namespace

DocPtr Parse(std::string_view text, std::string* why)
{
    InitOnce();
    std::string ignored;
    if (!why)
        why = &ignored;
    why->clear();
    if (text.size() > static_cast<size_t>(INT_MAX)) {
        *why = "the document is too large";
        return nullptr;
    }
    std::unique_ptr<xmlParserCtxt, ContextFree> context(xmlNewParserCtxt());
    if (!context) {
        *why = "out of memory";
        return nullptr;
    }
    std::string firstError;
    context->sax->serror = KeepFirstError;
    context->sax->initialized = XML_SAX2_MAGIC;
    context->sax->error = nullptr;
    context->sax->warning = nullptr;
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    std::string* outer = t_firstError;
    t_firstError = &firstError;
    DocPtr doc(xmlCtxtReadMemory(context.get(), text.data(), static_cast<int>(text.size()), nullptr, nullptr, options));
    t_firstError = outer;
    // A limit that libxml2 reaches (a text node over 10 MB) stops the parse as "out of memory"
    // with a document that is cut short but still called well-formed.
    if (!doc || !context->wellFormed || context->errNo == XML_ERR_NO_MEMORY) {
        *why = firstError.empty() ? "not well-formed XML" : "not well-formed XML (" + firstError + ")";
        return nullptr;
    }
    if (doc->intSubset || doc->extSubset) {
        *why = "a document type declaration is refused";
        return nullptr;
    }
    if (!xmlDocGetRootElement(doc.get())) {
        *why = "no root element";
        return nullptr;
    }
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
