#include "platform/com/Guid.h"

#include <cstdio>

namespace platform::com {

std::string GuidToString(REFGUID g)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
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
