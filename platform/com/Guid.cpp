#include "platform/com/Guid.h"

namespace platform::com {

std::string GuidToString(REFGUID g)
{
    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", written digit by digit: filter registration
    // names thousands of class identifiers while a job starts, and a formatted print of each
    // took a sizeable part of that start.
    std::string text(38, '-');
    size_t at = 0;
    const auto put = [&](uint64_t value, int digits) {
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
            text[at++] = "0123456789ABCDEF"[(value >> shift) & 0xF];
    };
    text[at++] = '{';
    put(g.Data1, 8);
    ++at;
    put(g.Data2, 4);
    ++at;
    put(g.Data3, 4);
    ++at;
    put(uint64_t{g.Data4[0]} << 8 | g.Data4[1], 4);
    ++at;
    for (int i = 2; i < 8; ++i)
        put(g.Data4[i], 2);
    text[at] = '}';
    return text;
}

int StringFromGUID2(REFGUID guid, std::string& out)
{
    out = GuidToString(guid);
    return static_cast<int>(out.size());
}

HRESULT CLSIDFromString(std::string_view text, CLSID* clsid)
{
    if (!clsid)
        return E_POINTER;
    if (text.size() != 38 || text.front() != '{')
        return CO_E_CLASSSTRING;
    auto parsed = ParseGuid(text);
    if (!parsed)
        return CO_E_CLASSSTRING;
    *clsid = *parsed;
    return S_OK;
}

} // namespace platform::com
