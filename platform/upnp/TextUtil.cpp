#include "platform/upnp/TextUtil.h"

#include <charconv>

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
    // Runs of plain bytes go in one append: a Browse answer is tens of kilobytes of DIDL-Lite
    // escaped once more here, and a byte at a time was a visible share of its cost.
    const char* run = text.data();
    const char* const end = text.data() + text.size();
    for (const char* at = run; at != end; ++at) {
        const char* entity;
        switch (*at) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        case '\'': entity = "&apos;"; break;
        default: continue;
        }
        out.append(run, at).append(entity);
        run = at + 1;
    }
    out.append(run, end);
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
