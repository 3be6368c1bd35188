// Outside input of the HTTP layer: the values of Date, Last-Modified and Content-Length.
#include "platform/net/HttpClient.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto time = platform::net::ParseHttpDate(text)) {
        // Years 1601 to 9999 only.
        const int64_t seconds = time->time_since_epoch().count();
        if (seconds < -11644473600 || seconds > 253402300799 + 1)
            __builtin_trap();
    }
    if (const auto length = platform::net::ParseContentLength(text))
        if (*length > uint64_t{INT64_MAX})
            __builtin_trap();
    return 0;
}
