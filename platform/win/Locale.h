#pragma once
// Names of locales by locale id, the way a program asks the system for a language's name.
//
// Contract
// - A locale id (LCID) is a primary language in the low 10 bits and a sub-language above them.
//   The layer knows the common ids: a neutral id (sub-language 0) names only the language, the
//   default sub-language (1) the language with its main country, and a table lists the others.
//   An id it does not know has no information (GetLocaleInfo answers 0).
// - The names come from the system's ISO code lists (the iso-codes package: ISO 639-3 languages,
//   ISO 3166-1 countries, the common name where the list has one, without a trailing
//   parenthesis such as "(macrolanguage)"). LOCALE_SLANGUAGE is translated into the user's
//   message language through the lists' gettext catalogues; LOCALE_SENGLANGUAGE and
//   LOCALE_SENGCOUNTRY stay English. Without the lists the names are missing (0), the codes are not.
// - The lists are read once, on first use, under a lock; every call is thread-safe.
#include <cstdint>
#include <filesystem>
#include <string>

namespace platform::win {

using LCID = uint32_t;

enum LCTYPE : uint32_t {
    LOCALE_SLANGUAGE = 0x0002,          // "English (United States)", in the user's language
    LOCALE_SENGLANGUAGE = 0x1001,       // "English"
    LOCALE_SENGCOUNTRY = 0x1002,        // "United States"; empty for a neutral id
    LOCALE_SISO639LANGNAME = 0x0059,    // "en"
    LOCALE_SISO3166CTRYNAME = 0x005A,   // "US"; empty for a neutral id
};

// Copies the information with its terminating NUL into `data` (UTF-8). With `size` 0 it only
// answers the size needed. Answers the bytes written (or needed) including the NUL; 0 when the
// id or type is unknown, the name is missing or `size` is too small.
int GetLocaleInfo(LCID lcid, LCTYPE type, char* data, int size);
// The same as a string; empty when GetLocaleInfo would answer 0.
std::string GetLocaleInfoString(LCID lcid, LCTYPE type);

// Reads the code lists from another folder from now on (tests; default /usr/share/iso-codes/json).
void SetIsoCodesFolder(const std::filesystem::path& folder);

} // namespace platform::win
