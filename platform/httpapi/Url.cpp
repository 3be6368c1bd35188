/*
 * Turns URL text into forms that can be compared: a registration string becomes a UrlPrefix, and a
 * raw request path becomes a decoded path without dot segments. ParseUrlPrefix runs its own path
 * through DecodeRequestPath and refuses one that would change, so both sides of PathUnderPrefix
 * have the same form. The functions share no state.
 */
#include "platform/httpapi/Url.h"

#include "platform/httpapi/HttpApi.h"

#include <arpa/inet.h>

#include <charconv>
#include <vector>

namespace platform::httpapi {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

std::string UrlPrefix::ToString() const
{
    return "http://" + host + ":" + std::to_string(port) + path;
}

uint32_t ParseUrlPrefix(std::string_view url, UrlPrefix& out)
{
    // Cleared first and filled after the last check that can fail, so on an error the caller sees
    // default values.
    out = {};
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos)
        return ERROR_INVALID_PARAMETER;
    std::string scheme;
    for (char c : url.substr(0, schemeEnd))
        scheme += Lower(c);
    if (scheme != "http")
        return scheme == "https" ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER;

    const std::string_view rest = url.substr(schemeEnd + 3);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
        return ERROR_INVALID_PARAMETER;
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = rest.substr(slash);
    if (path.back() != '/' || path.find_first_of("?#% \t\r\n") != std::string_view::npos)
        return ERROR_INVALID_PARAMETER;
    // A registered path is matched against decoded, canonical paths; one that is not
    // canonical itself could never match.
    std::string canonical;
    // "/a/../b/" decodes to "/b/", differs from what was written and is refused.
    if (!DecodeRequestPath(path, canonical) || (canonical != path && canonical + "/" != path))
        return ERROR_INVALID_PARAMETER;

    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return ERROR_INVALID_PARAMETER;   // the port is not optional, as in the API
    const std::string_view portText = authority.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // Comparing `end` refuses trailing text such as "80x", and the range check stops 70000 before
    // the cast to 16 bits would cut it.
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
        return ERROR_INVALID_PARAMETER;

    std::string host;
    for (char c : authority.substr(0, colon))
        host += Lower(c);
    if (host == "+" || host == "*") {
        out.address = htonl(INADDR_ANY);
    } else if (host == "localhost") {
        out.address = htonl(INADDR_LOOPBACK);
    } else {
        in_addr parsed{};
        if (inet_pton(AF_INET, host.c_str(), &parsed) != 1)
            return ERROR_INVALID_PARAMETER;
        out.address = parsed.s_addr;
    }
    out.host = host;
    out.port = static_cast<uint16_t>(port);
    out.path = std::string(path);
    return NO_ERROR;
}

bool DecodeRequestPath(std::string_view raw, std::string& out)
{
    out.clear();
    if (raw.empty() || raw.front() != '/')
        return false;
    std::string decoded;
    decoded.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            decoded += raw[i];
            continue;
        }
        // Both digits must exist: in "/a%4" the "%" is at 2 and the size is 4, so 2 + 2 >= 4 fails
        // the path. "%41" gives 4 * 16 + 1 = 65, "A".
        if (i + 2 >= raw.size())
            return false;
        const int high = HexValue(raw[i + 1]);
        const int low = HexValue(raw[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return false;
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }

    // Resolve dot segments over the decoded text, so an escaped "/" or "." cannot smuggle a
    // ".." past the prefix match.
    std::vector<std::string_view> segments;
    std::string_view text = decoded;
    text.remove_prefix(1);
    bool trailingSlash = false;
    while (true) {
        const size_t slash = text.find('/');
        // Without a further slash the count is npos, and substr takes the rest as the last
        // segment.
        const std::string_view segment = text.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        // With no segment left, ".." removes nothing, so the path stays at the root. "/a/b/.."
        // leaves "a" and the flag, which gives "/a/".
        if (segment == "..") {
            if (!segments.empty())
                segments.pop_back();
            trailingSlash = true;
        } else if (segment == ".") {
            trailingSlash = true;
        } else {
            // Empty segments are kept. "/upnp/" splits into "upnp" and an empty one, and joining
            // them restores the final slash.
            segments.push_back(segment);
            trailingSlash = false;
        }
        if (last)
            break;
        text.remove_prefix(slash + 1);
    }
    out = "/";
    for (size_t i = 0; i < segments.size(); ++i) {
        out += segments[i];
        if (i + 1 < segments.size())
            out += '/';
    }
    if (trailingSlash && out.back() != '/')
        out += '/';
    return true;
}

bool PathUnderPrefix(std::string_view path, std::string_view prefixPath)
{
    auto equalNoCase = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (Lower(a[i]) != Lower(b[i]))
                return false;
        return true;
    };
    // The prefix's final slash takes part in the comparison, so "/upnpx/" is not under "/upnp/".
    if (path.size() >= prefixPath.size())
        return equalNoCase(path.substr(0, prefixPath.size()), prefixPath);
    // "/upnp" has 5 characters and "/upnp/" 6, so the sizes fit and the first 5 are compared.
    return path.size() + 1 == prefixPath.size() && equalNoCase(path, prefixPath.substr(0, path.size()));
}

} // namespace platform::httpapi
