#pragma once
// GENA event subscriptions: the header values of SUBSCRIBE and UNSUBSCRIBE, callback URLs,
// and the property sets that NOTIFY carries.
//
// Contract
// - ParseCallbackHeader reads "<url1><url2>..." into the URLs, in order; nullopt when the
//   value is not a sequence of bracketed URLs or holds none.
// - ParseHttpUrl accepts only "http://" URLs whose host is an IPv4 literal (a host name
//   would send the host to whoever the name points at); the port defaults to 80, the path
//   to "/". Characters that cannot stand in a request line are refused.
// - ParseTimeoutHeader reads "Second-N" or "Second-infinite" (any case); absent or
//   unreadable values give `defaultSeconds`; the result lies in [minSeconds, maxSeconds].
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::upnp {

std::optional<std::vector<std::string>> ParseCallbackHeader(std::string_view value);

struct HttpUrl {
    std::string host;   // dotted IPv4
    uint16_t port = 80;
    std::string path;   // begins with "/"
};
std::optional<HttpUrl> ParseHttpUrl(std::string_view url);

int ParseTimeoutHeader(const std::string* value, int defaultSeconds, int minSeconds, int maxSeconds);

// <e:propertyset> with one <e:property> per variable, values escaped.
std::string FormatPropertySet(const std::vector<std::pair<std::string, std::string>>& variables);

} // namespace platform::upnp
