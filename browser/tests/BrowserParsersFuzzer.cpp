// Outside input of the browser: DIDL-Lite Result texts, durations and device descriptions.
#include "browser/MediaItemRecord.h"
#include "platform/upnp/ControlPoint.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Runs one input through four parsers in turn and ignores what they return; the trap turns a
// broken record into a crash that the fuzzer can report.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    MediaItemList list;
    ParseDidlLite(list, text);
    // Resource URLs and attribute sets are matched by index, so their counts must agree even when
    // the document was refused.
    for (const MediaItemRecord& record : list)
        if (record.resourceUrls.size() != record.resourceAttributes.size())
            __builtin_trap();
    ParseDurationSeconds(text.substr(0, 64));
    MimeTypeOfProtocolInfo(text.substr(0, 256));
    std::string why;
    platform::upnp::ParseDeviceDescription(text, "http://127.0.0.1:1/d.xml", "127.0.0.1",
                                           "urn:schemas-upnp-org:device:MediaServer:1", &why);
    return 0;
}
