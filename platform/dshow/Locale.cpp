/*
 * Maps Windows locale ids and two-letter language codes to rows of one constant table. Both
 * lookups scan it from the top and return a pointer into it, or null, so a result stays valid for
 * the whole run and must not be freed. The id lookup scans twice, exact ids before primary
 * languages, so that a language with its own full id is not taken for another that shares its low
 * bits.
 */
#include "platform/dshow/Locale.h"

#include <cctype>

namespace platform::dshow {

namespace {

// Croatian 0x041A, Serbian 0x0C1A and Bosnian 0x141A share the primary id 0x1A; the bits above the
// low ten are 1, 3 and 5. Codes must be lower case here, because FindLocaleByCode folds only its
// argument.
constexpr LocaleEntry kLocales[] = {
    {0x0401, "ar", "Arabic"},     {0x0402, "bg", "Bulgarian"},   {0x0403, "ca", "Catalan"},
    {0x0404, "zh", "Chinese"},    {0x0405, "cs", "Czech"},       {0x0406, "da", "Danish"},
    {0x0407, "de", "German"},     {0x0408, "el", "Greek"},       {0x0409, "en", "English"},
    {0x040A, "es", "Spanish"},    {0x040B, "fi", "Finnish"},     {0x040C, "fr", "French"},
    {0x040D, "he", "Hebrew"},     {0x040E, "hu", "Hungarian"},   {0x040F, "is", "Icelandic"},
    {0x0410, "it", "Italian"},    {0x0411, "ja", "Japanese"},    {0x0412, "ko", "Korean"},
    {0x0413, "nl", "Dutch"},      {0x0414, "no", "Norwegian"},   {0x0415, "pl", "Polish"},
    {0x0416, "pt", "Portuguese"}, {0x0417, "rm", "Romansh"},     {0x0418, "ro", "Romanian"},
    {0x0419, "ru", "Russian"},    {0x041A, "hr", "Croatian"},    {0x041B, "sk", "Slovak"},
    {0x041C, "sq", "Albanian"},   {0x041D, "sv", "Swedish"},     {0x041E, "th", "Thai"},
    {0x041F, "tr", "Turkish"},    {0x0420, "ur", "Urdu"},        {0x0421, "id", "Indonesian"},
    {0x0422, "uk", "Ukrainian"},  {0x0423, "be", "Belarusian"},  {0x0424, "sl", "Slovenian"},
    {0x0425, "et", "Estonian"},   {0x0426, "lv", "Latvian"},     {0x0427, "lt", "Lithuanian"},
    {0x0428, "tg", "Tajik"},      {0x0429, "fa", "Persian"},     {0x042A, "vi", "Vietnamese"},
    {0x042B, "hy", "Armenian"},   {0x042C, "az", "Azerbaijani"}, {0x042D, "eu", "Basque"},
    {0x042F, "mk", "Macedonian"}, {0x0436, "af", "Afrikaans"},   {0x0437, "ka", "Georgian"},
    {0x0438, "fo", "Faroese"},    {0x0439, "hi", "Hindi"},       {0x043A, "mt", "Maltese"},
    {0x043B, "se", "Sami"},       {0x043C, "ga", "Irish"},       {0x043D, "yi", "Yiddish"},
    {0x043E, "ms", "Malay"},      {0x043F, "kk", "Kazakh"},      {0x0441, "sw", "Swahili"},
    {0x0443, "uz", "Uzbek"},      {0x0444, "tt", "Tatar"},       {0x0445, "bn", "Bengali"},
    {0x0446, "pa", "Punjabi"},    {0x0447, "gu", "Gujarati"},    {0x0449, "ta", "Tamil"},
    {0x044A, "te", "Telugu"},     {0x044B, "kn", "Kannada"},     {0x044C, "ml", "Malayalam"},
    {0x044E, "mr", "Marathi"},    {0x044F, "sa", "Sanskrit"},    {0x0450, "mn", "Mongolian"},
    {0x0452, "cy", "Welsh"},      {0x0453, "km", "Khmer"},       {0x0454, "lo", "Lao"},
    {0x0456, "gl", "Galician"},   {0x0461, "ne", "Nepali"},      {0x0462, "fy", "Frisian"},
    {0x0463, "ps", "Pashto"},     {0x0465, "dv", "Divehi"},      {0x0481, "mi", "Maori"},
    {0x0C1A, "sr", "Serbian"},    {0x141A, "bs", "Bosnian"},
};

} // namespace

const LocaleEntry* FindLocaleById(LCID lcid)
{
    // 0x0C07 has no row, so the second pass reduces it to 0x07 and finds German at 0x0407. 0x081A
    // likewise yields Croatian, as the other two rows fail the sub-language test.
    for (const auto& e : kLocales)
        if (e.lcid == lcid)
            return &e;
    // Only rows of a default sub-language stand for their whole primary language.
    for (const auto& e : kLocales)
        if (PRIMARYLANGID(e.lcid) == PRIMARYLANGID(lcid) && (e.lcid >> 10) == 1)
            return &e;
    return nullptr;
}

const LocaleEntry* FindLocaleByCode(std::string_view iso639)
{
    // Must precede the indexing of both characters below.
    if (iso639.size() != 2)
        return nullptr;
    // tolower is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(iso639[0])));
    const char b = static_cast<char>(std::tolower(static_cast<unsigned char>(iso639[1])));
    for (const auto& e : kLocales)
        if (e.iso639[0] == a && e.iso639[1] == b)
            return &e;
    return nullptr;
}

} // namespace platform::dshow
