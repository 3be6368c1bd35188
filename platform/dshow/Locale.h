#pragma once
// Locale ids of languages (what DVD navigators and language menus pass around) with their
// ISO-639-1 codes and English names, looked up either way.
//
// Contract
// - The table holds one row per language: the locale id of its default sub-language
//   (MAKELANGID(primary, SUBLANG_DEFAULT), say 0x0409 for English), the two-letter code in
//   lower case and the English name. A few languages that share a primary id with another
//   (Serbian, Bosnian) have their own full locale id.
// - FindLocaleById matches the full id first, then the primary language (the low 10 bits), so
//   0x0809 (English, United Kingdom) and the neutral 0x0009 both find English. Unknown: null.
// - FindLocaleByCode compares the code without regard to case; an ISO-639-2 three-letter code
//   is not a key. Unknown: null.
// - The rows are static data; every call is thread-safe.
#include "platform/dshow/Types.h"

#include <string_view>

namespace platform::dshow {

struct LocaleEntry {
    LCID lcid;
    const char* iso639;      // "en"
    const char* englishName; // "English"
};

const LocaleEntry* FindLocaleById(LCID lcid);
const LocaleEntry* FindLocaleByCode(std::string_view iso639);

constexpr LCID PRIMARYLANGID(LCID lcid) { return lcid & 0x3FF; }
constexpr LCID MAKELANGID(LCID primary, LCID sub) { return (sub << 10) | primary; }

} // namespace platform::dshow
