#pragma once
// SOAP control messages: reading a control request and writing the response or the fault.
//
// Contract
// - ParseSoapActionHeader splits a SOAPACTION value ("\"urn:...:service:X:1#Action\"",
//   quotes optional) into the service type and the action name; nullopt when it has no "#"
//   or an empty part.
// - ParseSoapRequest reads a SOAP 1.1 envelope: Envelope and Body in the namespace
//   "http://schemas.xmlsoap.org/soap/envelope/", the first element of the Body is the
//   action (its namespace is the service type), its element children are the arguments in
//   order, each with its text content. An argument that holds elements, a missing Body or
//   action, or text that is not XML (or has a document type declaration) gives nullopt.
// - FormatSoapResponse and FormatSoapFault give complete envelopes with values escaped.
#include "platform/upnp/UPnPHost.h"

#include <optional>
#include <string>
#include <string_view>

namespace platform::upnp {

inline constexpr const char* kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* kControlNs = "urn:schemas-upnp-org:control-1-0";

struct SoapActionName {
    std::string serviceType;
    std::string action;
};
std::optional<SoapActionName> ParseSoapActionHeader(std::string_view value);

struct SoapRequest {
    std::string serviceType;   // the action element's namespace
    std::string action;        // its local name
    UPnPArguments arguments;   // in document order
};
std::optional<SoapRequest> ParseSoapRequest(std::string_view body);

std::string FormatSoapResponse(std::string_view serviceType, std::string_view action, const UPnPArguments& out);
std::string FormatSoapFault(LONG error, std::string_view description);

} // namespace platform::upnp
