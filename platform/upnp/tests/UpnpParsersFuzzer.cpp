// Feeds outside input to every parser of the UPnP host: SSDP datagrams, SOAP envelopes and
// headers, GENA headers and service descriptions.
#include "platform/upnp/DeviceDescription.h"
#include "platform/upnp/GenaMessage.h"
#include "platform/upnp/ServiceDescription.h"
#include "platform/upnp/SoapMessage.h"
#include "platform/upnp/SsdpMessage.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace platform::upnp;

// The fuzzing engine calls this again and again with changed bytes. Results are ignored: a crash,
// a hang or a sanitizer report is what counts as failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The view has no terminating zero, may contain zero bytes and is valid only during this call.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto message = ParseSsdpMessage(text)) {
        // Both modes run because the search rules differ between multicast and unicast.
        ReadSearch(*message, true);
        ReadSearch(*message, false);
        if (const std::string* st = message->Header("ST"))
            MatchSearch({{"upnp:rootdevice", "uuid:a::upnp:rootdevice"}, {"urn:a:device:B:2", "uuid:a::urn:a:device:B:2"}}, *st);
    }
    ParseSoapActionHeader(text);
    ParseSoapRequest(text);
    if (const auto urls = ParseCallbackHeader(text))
        for (const auto& url : *urls)
            ParseHttpUrl(url);
    const std::string value(text);
    ParseTimeoutHeader(&value, 1800, 60, 1800);
    // Argument names double as values to check, which brings arbitrary text to IsValidValue along
    // with types from the same description.
    if (const auto scpd = ParseServiceDescription(text))
        for (const auto& action : scpd->actions)
            for (const auto& argument : action.arguments)
                IsValidValue(scpd->ArgumentType(argument), argument.name);
    PublishDescription(text, [](const std::string& udn) { return udn; }, "/upnphost/f/");
    return 0;
}
