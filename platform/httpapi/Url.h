#pragma once
// URL pieces of the HTTP layer: registered prefixes and request paths. Both come from
// outside (settings, the network); every function rejects what it cannot read.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::httpapi {

// "http://host:port/path/" taken apart. Host "+" and "*" bind every address (0.0.0.0),
// "localhost" is 127.0.0.1, otherwise an IPv4 literal.
struct UrlPrefix {
    uint32_t address = 0;   // network byte order
    uint16_t port = 0;      // 0: any free port
    std::string host;       // as written, lower case
    std::string path;       // begins and ends with "/"
    std::string ToString() const;   // "http://" host ":" port path
};

// NO_ERROR, ERROR_NOT_SUPPORTED (scheme other than http) or ERROR_INVALID_PARAMETER.
uint32_t ParseUrlPrefix(std::string_view url, UrlPrefix& out);

// Percent-decodes a request path and resolves its "." and ".." segments (never above "/").
// False for a path that does not begin with "/", a malformed escape or an escaped NUL.
bool DecodeRequestPath(std::string_view raw, std::string& out);

// True when `path` lies under `prefixPath` (which ends with "/"), ASCII case ignored; the
// prefix without its final "/" also matches ("/upnp" is under "/upnp/").
bool PathUnderPrefix(std::string_view path, std::string_view prefixPath);

} // namespace platform::httpapi
