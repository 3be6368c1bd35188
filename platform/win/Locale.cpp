/*
 * Turns a numeric locale id into language and country codes, and those into readable names.
 * Information does the work: Split finds the codes in the two built-in tables, the names come from
 * the ISO lists that LoadedNames reads on first use, and gettext translates them for
 * LOCALE_SLANGUAGE. GetLocaleInfo puts the text into a caller's buffer, and GetLocaleInfoString
 * calls it twice, for the size and then for the text. The folder and the loaded names are shared
 * state under g_lock; SetIsoCodesFolder drops the names so that the next lookup reads them again.
 */
#include "platform/win/Locale.h"

#include <nlohmann/json.hpp>

#include <libintl.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

namespace platform::win {

namespace {

// One primary language with the country that its default sub-language (1) stands for.
struct Primary {
    uint16_t id;
    const char* language;   // ISO 639-1 (639-3 where the language has no two-letter code)
    // Null where no country belongs to the language (yi); Split turns that into an empty string.
    const char* country;    // ISO 3166-1 of the default sub-language
};

// Split scans this table from the start and stops at the first matching id, so each id should
// appear once.
constexpr Primary kPrimaries[] = {
    {0x01, "ar", "SA"}, {0x02, "bg", "BG"}, {0x03, "ca", "ES"}, {0x04, "zh", "TW"}, {0x05, "cs", "CZ"},
    {0x06, "da", "DK"}, {0x07, "de", "DE"}, {0x08, "el", "GR"}, {0x09, "en", "US"}, {0x0A, "es", "ES"},
    {0x0B, "fi", "FI"}, {0x0C, "fr", "FR"}, {0x0D, "he", "IL"}, {0x0E, "hu", "HU"}, {0x0F, "is", "IS"},
    {0x10, "it", "IT"}, {0x11, "ja", "JP"}, {0x12, "ko", "KR"}, {0x13, "nl", "NL"}, {0x14, "no", "NO"},
    {0x15, "pl", "PL"}, {0x16, "pt", "BR"}, {0x17, "rm", "CH"}, {0x18, "ro", "RO"}, {0x19, "ru", "RU"},
    {0x1A, "hr", "HR"}, {0x1B, "sk", "SK"}, {0x1C, "sq", "AL"}, {0x1D, "sv", "SE"}, {0x1E, "th", "TH"},
    {0x1F, "tr", "TR"}, {0x20, "ur", "PK"}, {0x21, "id", "ID"}, {0x22, "uk", "UA"}, {0x23, "be", "BY"},
    {0x24, "sl", "SI"}, {0x25, "et", "EE"}, {0x26, "lv", "LV"}, {0x27, "lt", "LT"}, {0x28, "tg", "TJ"},
    {0x29, "fa", "IR"}, {0x2A, "vi", "VN"}, {0x2B, "hy", "AM"}, {0x2C, "az", "AZ"}, {0x2D, "eu", "ES"},
    {0x2F, "mk", "MK"}, {0x32, "tn", "ZA"}, {0x34, "xh", "ZA"}, {0x35, "zu", "ZA"}, {0x36, "af", "ZA"},
    {0x37, "ka", "GE"}, {0x38, "fo", "FO"}, {0x39, "hi", "IN"}, {0x3A, "mt", "MT"}, {0x3B, "se", "NO"},
    {0x3C, "ga", "IE"}, {0x3D, "yi", nullptr}, {0x3E, "ms", "MY"}, {0x3F, "kk", "KZ"}, {0x40, "ky", "KG"},
    {0x41, "sw", "KE"}, {0x42, "tk", "TM"}, {0x43, "uz", "UZ"}, {0x44, "tt", "RU"}, {0x45, "bn", "IN"},
    {0x46, "pa", "IN"}, {0x47, "gu", "IN"}, {0x48, "or", "IN"}, {0x49, "ta", "IN"}, {0x4A, "te", "IN"},
    {0x4B, "kn", "IN"}, {0x4C, "ml", "IN"}, {0x4D, "as", "IN"}, {0x4E, "mr", "IN"}, {0x4F, "sa", "IN"},
    {0x50, "mn", "MN"}, {0x51, "bo", "CN"}, {0x52, "cy", "GB"}, {0x53, "km", "KH"}, {0x54, "lo", "LA"},
    {0x55, "my", "MM"}, {0x56, "gl", "ES"}, {0x5B, "si", "LK"}, {0x5E, "am", "ET"}, {0x61, "ne", "NP"},
    {0x62, "fy", "NL"}, {0x63, "ps", "AF"}, {0x64, "fil", "PH"}, {0x65, "dv", "MV"}, {0x68, "ha", "NG"},
    {0x6A, "yo", "NG"}, {0x6E, "lb", "LU"}, {0x6F, "kl", "GL"}, {0x70, "ig", "NG"}, {0x7E, "br", "FR"},
    {0x81, "mi", "NZ"}, {0x82, "oc", "FR"}, {0x83, "co", "FR"}, {0x87, "rw", "RW"}, {0x88, "wo", "SN"},
};

// Sub-languages other than the default, and ids whose default differs from the primary's.
struct Sub {
    // The complete id, sub-language included, unlike Primary::id, which holds the low bits only.
    uint16_t lcid;
    const char* language;
    const char* country;
};

// Searched before kPrimaries, so an entry here wins over the default. 0x0414 shows it: its
// sub-language is 1 and its primary 0x14 would give "no", but this table answers "nb".
constexpr Sub kSubs[] = {
    {0x0801, "ar", "IQ"}, {0x0C01, "ar", "EG"}, {0x1001, "ar", "LY"}, {0x1401, "ar", "DZ"}, {0x1801, "ar", "MA"},
    {0x1C01, "ar", "TN"}, {0x2001, "ar", "OM"}, {0x2401, "ar", "YE"}, {0x2801, "ar", "SY"}, {0x2C01, "ar", "JO"},
    {0x3001, "ar", "LB"}, {0x3401, "ar", "KW"}, {0x3801, "ar", "AE"}, {0x3C01, "ar", "BH"}, {0x4001, "ar", "QA"},
    {0x0804, "zh", "CN"}, {0x0C04, "zh", "HK"}, {0x1004, "zh", "SG"}, {0x1404, "zh", "MO"},
    {0x0807, "de", "CH"}, {0x0C07, "de", "AT"}, {0x1007, "de", "LU"}, {0x1407, "de", "LI"},
    {0x0809, "en", "GB"}, {0x0C09, "en", "AU"}, {0x1009, "en", "CA"}, {0x1409, "en", "NZ"}, {0x1809, "en", "IE"},
    {0x1C09, "en", "ZA"}, {0x2009, "en", "JM"}, {0x2809, "en", "BZ"}, {0x2C09, "en", "TT"}, {0x3009, "en", "ZW"},
    {0x3409, "en", "PH"}, {0x4009, "en", "IN"}, {0x4409, "en", "MY"}, {0x4809, "en", "SG"},
    {0x080A, "es", "MX"}, {0x0C0A, "es", "ES"}, {0x100A, "es", "GT"}, {0x140A, "es", "CR"}, {0x180A, "es", "PA"},
    {0x1C0A, "es", "DO"}, {0x200A, "es", "VE"}, {0x240A, "es", "CO"}, {0x280A, "es", "PE"}, {0x2C0A, "es", "AR"},
    {0x300A, "es", "EC"}, {0x340A, "es", "CL"}, {0x380A, "es", "UY"}, {0x3C0A, "es", "PY"}, {0x400A, "es", "BO"},
    {0x440A, "es", "SV"}, {0x480A, "es", "HN"}, {0x4C0A, "es", "NI"}, {0x500A, "es", "PR"}, {0x540A, "es", "US"},
    {0x080C, "fr", "BE"}, {0x0C0C, "fr", "CA"}, {0x100C, "fr", "CH"}, {0x140C, "fr", "LU"}, {0x180C, "fr", "MC"},
    {0x0810, "it", "CH"}, {0x0813, "nl", "BE"}, {0x0414, "nb", "NO"}, {0x0814, "nn", "NO"}, {0x0816, "pt", "PT"},
    {0x0818, "ro", "MD"}, {0x0819, "ru", "MD"}, {0x081D, "sv", "FI"}, {0x0820, "ur", "IN"}, {0x082C, "az", "AZ"},
    {0x083B, "se", "SE"}, {0x0C3B, "se", "FI"}, {0x083C, "ga", "IE"}, {0x083E, "ms", "BN"}, {0x0843, "uz", "UZ"},
    {0x0845, "bn", "BD"}, {0x0850, "mn", "CN"}, {0x0861, "ne", "IN"},
    {0x101A, "hr", "BA"}, {0x081A, "sr", "RS"}, {0x0C1A, "sr", "RS"}, {0x141A, "bs", "BA"}, {0x201A, "bs", "BA"},
};

// The codes of one id, not yet names; both are keys into the maps of Names.
struct Parts {
    std::string language;
    std::string country;   // empty for a neutral id
};

// Takes an exact match from kSubs first, then splits the id into its two halves and looks up the
// primary language.
std::optional<Parts> Split(LCID lcid)
{
    if (lcid > 0xFFFF)
        return std::nullopt;   // a sort id above the language id: not one of ours
    for (const auto& s : kSubs)
        if (s.lcid == lcid)
            return Parts{s.language, s.country};
    // 0x0409 gives primary 0x09 and sub-language 1, hence "en" and "US"; 0x0009 gives sub-language
    // 0, hence "en" without a country.
    const uint32_t primary = lcid & 0x3FF, sub = lcid >> 10;
    for (const auto& p : kPrimaries) {
        if (p.id != primary)
            continue;
        if (sub == 0)
            return Parts{p.language, ""};
        if (sub == 1)
            return Parts{p.language, p.country ? p.country : ""};
        // The language is known but the sub-language is not in kSubs: 0x7809 (sub-language 30)
        // gets no answer instead of a guessed country.
        return std::nullopt;
    }
    return std::nullopt;
}

// The names of the code lists, read once.
struct Names {
    // A language with both a two-letter and a three-letter code is entered under each, because
    // kPrimaries uses either kind ("en", "fil"). Names keep their qualifier here, since the
    // translation is looked up by the full listed name.
    std::map<std::string, std::string> languages;   // code -> name as listed (the msgid)
    std::map<std::string, std::string> countries;
};

// Guards g_folder and g_names together, so names from one folder are never paired with another
// folder's path.
std::mutex g_lock;
std::filesystem::path g_folder = "/usr/share/iso-codes/json";
// Empty until the first name lookup and again after SetIsoCodesFolder.
std::optional<Names> g_names;

// A file that is absent, is not valid JSON or does not hold an object at the top gives nullopt;
// the parser is told not to throw.
std::optional<nlohmann::json> ReadJson(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    auto json = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    return json;
}

// Reads `list` of the file: each entry's code field mapped to its common name, else its name.
void ReadList(const std::filesystem::path& file, const char* list, std::initializer_list<const char*> codeFields,
              std::map<std::string, std::string>& out)
{
    auto json = ReadJson(file);
    // A list that cannot be used leaves `out` as it was, so its names are simply missing later.
    if (!json || !json->contains(list) || !(*json)[list].is_array())
        return;
    for (const auto& entry : (*json)[list]) {
        if (!entry.is_object())
            continue;
        const char* field = entry.contains("common_name") ? "common_name" : "name";
        // Presence is checked before each access, because operator[] on a const JSON object
        // requires the key to exist.
        if (!entry.contains(field) || !entry[field].is_string())
            continue;
        // emplace keeps the first name when a code turns up twice.
        for (const char* code : codeFields)
            if (entry.contains(code) && entry[code].is_string())
                out.emplace(entry[code].get<std::string>(), entry[field].get<std::string>());
    }
}

// The caller must hold g_lock, and for as long as it uses the reference, because SetIsoCodesFolder
// destroys the object behind it.
const Names& LoadedNames()
{
    if (!g_names) {
        Names names;
        ReadList(g_folder / "iso_639-3.json", "639-3", {"alpha_2", "alpha_3"}, names.languages);
        ReadList(g_folder / "iso_3166-1.json", "3166-1", {"alpha_2"}, names.countries);
        // Stored even when both lists were unreadable, so the files are not tried again on every
        // call; SetIsoCodesFolder forces a new attempt.
        g_names = std::move(names);
    }
    return *g_names;
}

// "Malay (macrolanguage)" -> "Malay"; the qualifier reads badly in a menu of languages.
std::string WithoutQualifier(std::string name)
{
    if (!name.empty() && name.back() == ')') {
        const size_t open = name.rfind(" (");
        // Only the last parenthesis goes, and a name that starts with " (" is kept whole so that
        // the result is never cut to nothing.
        if (open != std::string::npos && open > 0)
            name.resize(open);
    }
    return name;
}

std::string Translated(const char* domain, const std::string& msgid)
{
    // The qualifier is removed after the translation: the catalogue knows the full name, and a
    // translated text may carry its own. dgettext hands back the msgid itself when it has no
    // translation.
    return WithoutQualifier(dgettext(domain, msgid.c_str()));
}

std::string Lookup(const std::map<std::string, std::string>& names, const std::string& code)
{
    auto it = names.find(code);
    return it == names.end() ? std::string() : it->second;
}

// The text of the information; nullopt when there is none (a neutral id has an empty country).
std::optional<std::string> Information(LCID lcid, LCTYPE type)
{
    auto parts = Split(lcid);
    if (!parts)
        return std::nullopt;
    // The codes are answered before the lock and the lists come into play, so they work without
    // the iso-codes files.
    if (type == LOCALE_SISO639LANGNAME)
        return parts->language;
    if (type == LOCALE_SISO3166CTRYNAME)
        return parts->country;
    if (type != LOCALE_SENGLANGUAGE && type != LOCALE_SENGCOUNTRY && type != LOCALE_SLANGUAGE)
        return std::nullopt;
    std::lock_guard lock(g_lock);
    const Names& names = LoadedNames();
    const std::string language = Lookup(names.languages, parts->language);
    const std::string country = parts->country.empty() ? std::string() : Lookup(names.countries, parts->country);
    if (type == LOCALE_SENGCOUNTRY) {
        // A country code without a listed name counts as missing, while a neutral id, which has no
        // code, succeeds with an empty text.
        if (country.empty() && !parts->country.empty())
            return std::nullopt;
        return country;
    }
    if (language.empty())
        return std::nullopt;
    if (type == LOCALE_SENGLANGUAGE)
        return WithoutQualifier(language);
    std::string text = Translated("iso_639-3", language);
    // The country is left out when it has no name, and must not be translated then: gettext
    // answers an empty msgid with the catalogue's header.
    if (!country.empty())
        text += " (" + Translated("iso_3166-1", country) + ")";
    return text;
}

} // namespace

int GetLocaleInfo(LCID lcid, LCTYPE type, char* data, int size)
{
    const auto text = Information(lcid, type);
    if (!text)
        return 0;
    // The NUL is counted, so "en" needs 3 and an empty country needs 1, which keeps it distinct
    // from the 0 of a failure.
    const int needed = static_cast<int>(text->size()) + 1;
    if (size == 0)
        return needed;
    // A buffer that is too small is left untouched; the text is never cut.
    if (!data || size < needed)
        return 0;
    std::memcpy(data, text->c_str(), static_cast<size_t>(needed));
    return needed;
}

std::string GetLocaleInfoString(LCID lcid, LCTYPE type)
{
    const int needed = GetLocaleInfo(lcid, type, nullptr, 0);
    if (needed <= 0)
        return {};
    std::string buffer(static_cast<size_t>(needed), '\0');
    // The names can change between the two calls, for example through SetIsoCodesFolder. A
    // different length then gives an empty string, not a text with the wrong size.
    if (GetLocaleInfo(lcid, type, buffer.data(), needed) != needed)
        return {};
    // Drops the NUL that GetLocaleInfo wrote, since the string keeps its own.
    buffer.resize(static_cast<size_t>(needed - 1));
    return buffer;
}

void SetIsoCodesFolder(const std::filesystem::path& folder)
{
    std::lock_guard lock(g_lock);
    g_folder = folder;
    g_names.reset();
}

} // namespace platform::win
