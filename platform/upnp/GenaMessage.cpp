/*
 * Turns the text of subscription headers into checked values and builds the XML body of an event.
 * A callback header is split into strings, each of which can then be parsed as a URL; text that
 * does not fit gives nullopt, while an unusable timeout falls back to the default. No state is
 * kept between calls.
 */
#include "platform/upnp/GenaMessage.h"

#include "platform/upnp/TextUtil.h"

#include <arpa/inet.h>

#include <algorithm>

namespace platform::upnp {

// Only the brackets are checked here: a stray character between two URLs rejects the whole header,
// while an empty pair passes as an empty string, which ParseHttpUrl refuses.
std::optional<std::vector<std::string>> ParseCallbackHeader(std::string_view value)
{
    std::vector<std::string> urls;
    value = Trim(value);
    while (!value.empty()) {
        if (value.front() != '<')
            return std::nullopt;
        const size_t close = value.find('>');
        if (close == std::string_view::npos)
            return std::nullopt;
        urls.emplace_back(value.substr(1, close - 1));
        value = Trim(value.substr(close + 1));
    }
    if (urls.empty())
        return std::nullopt;
    return urls;
}

std::optional<HttpUrl> ParseHttpUrl(std::string_view url)
{
    constexpr std::string_view kScheme = "http://";
    if (url.size() < kScheme.size() || !EqualsNoCase(url.substr(0, kScheme.size()), kScheme))
        return std::nullopt;
    url.remove_prefix(kScheme.size());
    const size_t slash = url.find('/');
    const std::string_view authority = url.substr(0, slash);
    HttpUrl parsed;
    parsed.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    // PostNotify writes the path into its request line, where a space or line break would end it
    // early.
    for (const char c : parsed.path)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return std::nullopt;
    if (authority.find('@') != std::string_view::npos)
        return std::nullopt;
    const size_t colon = authority.find(':');
    parsed.host = std::string(authority.substr(0, colon));
    in_addr address{};
    // Host names are refused, as PostNotify does no name lookup.
    if (parsed.host.empty() || inet_pton(AF_INET, parsed.host.c_str(), &address) != 1)
        return std::nullopt;
    if (colon != std::string_view::npos) {
        long port = 0;
        // The range is checked before narrowing to 16 bits, where 65536 would turn into 0.
        if (!ParseDecimal(authority.substr(colon + 1), port) || port < 1 || port > 65535)
            return std::nullopt;
        parsed.port = static_cast<uint16_t>(port);
    }
    return parsed;
}

int ParseTimeoutHeader(const std::string* value, int defaultSeconds, int minSeconds, int maxSeconds)
{
    int seconds = defaultSeconds;
    if (value) {
        const std::string_view text = Trim(*value);
        constexpr std::string_view kPrefix = "second-";
        if (text.size() > kPrefix.size() && EqualsNoCase(text.substr(0, kPrefix.size()), kPrefix)) {
            const std::string_view number = text.substr(kPrefix.size());
            long parsed = 0;
            if (EqualsNoCase(number, "infinite"))
                seconds = maxSeconds;
            else if (ParseDecimal(number, parsed))
                seconds = static_cast<int>(std::min<long>(parsed, maxSeconds));
        }
    }
    // With limits of 60 and 1800, "second-10" gives 60 and "second-7200" gives 1800. The default
    // is clamped too.
    return std::clamp(seconds, minSeconds, maxSeconds);
}

std::string FormatPropertySet(const std::vector<std::pair<std::string, std::string>>& variables)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                       "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
    // Values are escaped because they may hold characters such as an ampersand that would break
    // the XML.
    for (const auto& [name, value] : variables)
        text += "<e:property><" + name + ">" + XmlEscape(value) + "</" + name + "></e:property>";
    text += "</e:propertyset>\r\n";
    return text;
}

} // namespace platform::upnp
