#include "platform/upnp/TextUtil.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace platform::upnp {

std::string_view Trim(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool ParseDecimal(std::string_view text, long& value)
{
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return false;
    long parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec != std::errc() || end != text.data() + text.size())
        return false;
    value = parsed;
    return true;
}

void AppendXmlEscaped(std::string& out, std::string_view text)
{
    // A Browse answer is tens of kilobytes of DIDL-Lite escaped once more here: the output is
    // sized in one pass and written in a second, with no append per run of plain bytes.
    static constexpr auto kExtra = [] {
        std::array<uint8_t, 256> extra{};
        extra['&'] = 4;   // &amp;
        extra['<'] = 3;   // &lt;
        extra['>'] = 3;   // &gt;
        extra['"'] = 5;   // &quot;
        extra['\''] = 5;  // &apos;
        return extra;
    }();
    size_t added = 0;
    for (const char c : text)
        added += kExtra[static_cast<unsigned char>(c)];
    const size_t at = out.size();
    if (added == 0) {
        out.append(text);
        return;
    }
    out.resize(at + text.size() + added);
    char* to = out.data() + at;
    for (const char c : text) {
        switch (c) {
        case '&': std::memcpy(to, "&amp;", 5); to += 5; break;
        case '<': std::memcpy(to, "&lt;", 4); to += 4; break;
        case '>': std::memcpy(to, "&gt;", 4); to += 4; break;
        case '"': std::memcpy(to, "&quot;", 6); to += 6; break;
        case '\'': std::memcpy(to, "&apos;", 6); to += 6; break;
        default: *to++ = c; break;
        }
    }
}

std::string XmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    AppendXmlEscaped(out, text);
    return out;
}

} // namespace platform::upnp

#include <uuid/uuid.h>

namespace platform::upnp {

std::string NewUuid()
{
    uuid_t id;
    uuid_generate_random(id);
    char text[37] = {};
    uuid_unparse_lower(id, text);
    return text;
}

} // namespace platform::upnp
