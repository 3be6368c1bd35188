#pragma once
// GUIDs: class ids, interface ids, categories and the media type ids of the graph layer.
//
// Contract
// - GUID is a plain 16-byte value with its fields in host order; IID and CLSID are the same
//   type. Values compare with == and order with < (for maps).
// - MakeGuid("XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX") builds one at compile time (braces
//   optional); a malformed literal does not compile.
// - GuidToString gives the registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper
//   case. ParseGuid accepts that form, with or without braces, in any case. CLSIDFromString
//   requires the braces and answers CO_E_CLASSSTRING for anything else, leaving its output
//   untouched.
// - FourCCMap(fourcc) is the media subtype made from a four-character code:
//   {fourcc-0000-0010-8000-00AA00389B71}.
#include "platform/com/HResult.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::com {

struct GUID {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    uint8_t Data4[8] = {};

    friend constexpr bool operator==(const GUID&, const GUID&) = default;
    friend constexpr bool operator<(const GUID& a, const GUID& b)
    {
        if (a.Data1 != b.Data1)
            return a.Data1 < b.Data1;
        if (a.Data2 != b.Data2)
            return a.Data2 < b.Data2;
        if (a.Data3 != b.Data3)
            return a.Data3 < b.Data3;
        for (int i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i])
                return a.Data4[i] < b.Data4[i];
        return false;
    }
};
static_assert(sizeof(GUID) == 16);

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

namespace detail {
constexpr int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

constexpr bool ParseHex(std::string_view text, size_t at, size_t digits, uint64_t& value)
{
    value = 0;
    for (size_t i = 0; i < digits; ++i) {
        int d = HexDigit(text[at + i]);
        if (d < 0)
            return false;
        value = value * 16 + static_cast<uint64_t>(d);
    }
    return true;
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", exactly 36 characters.
constexpr std::optional<GUID> ParseBare(std::string_view t)
{
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-')
        return std::nullopt;
    GUID g;
    uint64_t v = 0;
    if (!ParseHex(t, 0, 8, v))
        return std::nullopt;
    g.Data1 = static_cast<uint32_t>(v);
    if (!ParseHex(t, 9, 4, v))
        return std::nullopt;
    g.Data2 = static_cast<uint16_t>(v);
    if (!ParseHex(t, 14, 4, v))
        return std::nullopt;
    g.Data3 = static_cast<uint16_t>(v);
    const size_t at[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        if (!ParseHex(t, at[i], 2, v))
            return std::nullopt;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    return g;
}
} // namespace detail

// Accepts the braced or the bare form.
constexpr std::optional<GUID> ParseGuid(std::string_view text)
{
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        return detail::ParseBare(text.substr(1, 36));
    return detail::ParseBare(text);
}

consteval GUID MakeGuid(const char* text)
{
    auto g = ParseGuid(text);
    if (!g)
        throw "malformed GUID literal";
    return *g;
}

constexpr GUID FourCCMap(uint32_t fourcc)
{
    return GUID{fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

inline constexpr GUID GUID_NULL{};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::string GuidToString(REFGUID guid);
// The same text into `out`; returns its length with the closing brace (38).
int StringFromGUID2(REFGUID guid, std::string& out);
HRESULT CLSIDFromString(std::string_view text, CLSID* clsid);
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }

struct GuidHash {
    size_t operator()(const GUID& g) const noexcept
    {
        uint64_t h = g.Data1 ^ (uint64_t(g.Data2) << 32) ^ (uint64_t(g.Data3) << 48);
        for (int i = 0; i < 8; ++i)
            h = h * 131 + g.Data4[i];
        return static_cast<size_t>(h);
    }
};

} // namespace platform::com
