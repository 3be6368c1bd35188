/*
 * Reads SOAP control requests and writes the replies as text. Requests go through the XML parser
 * and come out as strings that do not depend on the parsed document, while responses and faults
 * are built by joining text between a shared envelope start and end. A caller can compare the
 * service type and action from ParseSoapActionHeader with those ParseSoapRequest finds in the
 * body; neither function does so itself.
 */
#include "platform/upnp/SoapMessage.h"

#include "platform/upnp/TextUtil.h"
#include "platform/upnp/XmlDom.h"

namespace platform::upnp {

std::optional<SoapActionName> ParseSoapActionHeader(std::string_view value)
{
    value = Trim(value);
    // The size check keeps a lone quote from being taken as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    // Splits at the last "#": "urn:x#Play" has it at position 5, giving "urn:x" and "Play".
    // Position 0 would leave no service type, and a final "#" no action.
    const size_t hash = value.rfind('#');
    if (hash == std::string_view::npos || hash == 0 || hash + 1 == value.size())
        return std::nullopt;
    return SoapActionName{std::string(value.substr(0, hash)), std::string(value.substr(hash + 1))};
}

std::optional<SoapRequest> ParseSoapRequest(std::string_view body)
{
    const xml::DocPtr doc = xml::Parse(body);
    if (!doc)
        return std::nullopt;
    const xmlNode* envelope = xmlDocGetRootElement(doc.get());
    if (!xml::Is(envelope, kSoapEnvelopeNs, "Envelope"))
        return std::nullopt;
    const xmlNode* soapBody = xml::Child(envelope, kSoapEnvelopeNs, "Body");
    const std::vector<xmlNode*> actions = xml::Children(soapBody);
    // The namespace becomes the service type, so an action element without one is refused.
    if (actions.empty() || xml::Namespace(actions.front()).empty())
        return std::nullopt;
    SoapRequest request;
    request.serviceType = std::string(xml::Namespace(actions.front()));
    request.action = std::string(xml::Name(actions.front()));
    for (const xmlNode* argument : xml::Children(actions.front())) {
        if (xml::HasElementChildren(argument))
            return std::nullopt;
        request.arguments.push_back({std::string(xml::Name(argument)), xml::Text(argument)});
    }
    return request;
}

namespace {

// Declares the "s" prefix that the fault body and kEnvelopeEnd use, and leaves Envelope and Body
// open for kEnvelopeEnd to close.
constexpr const char* kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
constexpr const char* kEnvelopeEnd = "</s:Body></s:Envelope>\r\n";

} // namespace

std::string FormatSoapResponse(std::string_view serviceType, std::string_view action, const UPnPArguments& out)
{
    // An estimate that only saves reallocations; a longer text still grows. Names count twice for
    // their two tags, and an eighth of the value allows for escapes: a 5-character name with a
    // 16-character value adds 10 + 16 + 2 + 8 = 36.
    size_t size = 256 + 2 * action.size() + serviceType.size();
    for (const UPnPArgument& argument : out)
        size += 2 * argument.name.size() + argument.value.size() + argument.value.size() / 8 + 8;
    std::string text;
    text.reserve(size);
    text += kEnvelopeStart;
    text.append("<u:").append(action).append("Response xmlns:u=\"");
    AppendXmlEscaped(text, serviceType);
    text += "\">";
    for (const UPnPArgument& argument : out) {
        // Names are written as they are because they form the tags, so they must already be valid
        // XML names; only the value is escaped.
        text.append("<").append(argument.name).append(">");
        AppendXmlTextEscaped(text, argument.value);
        text.append("</").append(argument.name).append(">");
    }
    text.append("</u:").append(action).append("Response>");
    text += kEnvelopeEnd;
    return text;
}

std::string FormatSoapFault(LONG error, std::string_view description)
{
    std::string text = kEnvelopeStart;
    text += "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
            "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>";
    text += std::to_string(error);
    text += "</errorCode><errorDescription>" + XmlEscape(description) + "</errorDescription></UPnPError>"
            "</detail></s:Fault>";
    text += kEnvelopeEnd;
    return text;
}

} // namespace platform::upnp
