/*
 * Turns a movie's metadata items into record entries. ReadMetaData clears the record and hands
 * each item to StoreItem, which decodes numeric keys itself and looks the others up in a table of
 * text entries, ignoring keys found in neither. Items are taken in file order, so a repeated key
 * overwrites the earlier value.
 */
#include "foundation/tags/MetaDataQT.h"

#include <algorithm>

#include "foundation/tags/GenreNames.h"
#include "platform/tags/MovieMetadata.h"

using platform::tags::FourCC;

namespace {

constexpr size_t kValueBuffer = 260; // values are read into this many zeroed bytes
constexpr size_t kMaxPathBytes = 255; // a length-prefixed name holds no more

struct TextKey {
    uint32_t key;
    std::string CMetaData::*entry;
};

// The literal is split where the next letter is a hex digit (A, a, c, d); otherwise "\xA9" would
// swallow it into the escape.
const TextKey kTextKeys[] = {
    {FourCC("\xA9nam"), &CMetaData::title},     {FourCC("\xA9" "ART"), &CMetaData::artist},
    {FourCC("\xA9wrt"), &CMetaData::composer},  {FourCC("\xA9" "alb"), &CMetaData::album},
    {FourCC("\xA9gen"), &CMetaData::genre},     {FourCC("\xA9grp"), &CMetaData::grouping},
    {FourCC("\xA9" "day"), &CMetaData::year},   {FourCC("\xA9" "cmt"), &CMetaData::comment},
    {FourCC("\xA9" "cpy"), &CMetaData::copyright}, {FourCC("\xA9too"), &CMetaData::encodedBy},
    {FourCC("\xA9lyr"), &CMetaData::lyrics},
};

uint32_t Be32(const uint8_t* p)
{
    // Widening before the shift matters: a byte of 0x80 or more shifted by 24 would not fit a
    // signed int.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// A value cut at the buffer's end may end inside a UTF-8 sequence; drop that partial character.
std::string WholeCharacters(std::string text)
{
    size_t end = text.size();
    size_t continuation = 0;
    while (end > 0 && (static_cast<uint8_t>(text[end - 1]) & 0xC0) == 0x80 && continuation < 3) {
        --end;
        ++continuation;
    }
    if (end > 0) {
        const uint8_t lead = static_cast<uint8_t>(text[end - 1]);
        const size_t expected = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        // A text ending in E2 82 has one continuation byte where E2 needs two, so both go; C3 A9
        // is complete and stays.
        if (lead >= 0xC0 && expected > continuation)
            text.resize(end - 1);
    }
    return text;
}

} // namespace

CMetaDataQT::CMetaDataQT() = default;

CMetaDataQT::~CMetaDataQT() = default;

CMetaData::HRESULT CMetaDataQT::ReadMetaData(const std::string& filePath)
{
    ClearRecord();
    path = filePath;
    if (filePath.size() > kMaxPathBytes)
        return platform::com::E_UNEXPECTED;
    const auto items = platform::tags::ReadMovieMetadata(filePath);
    if (!items)
        return platform::com::E_UNEXPECTED;
    for (const platform::tags::MovieMetaItem& item : *items)
        StoreItem(item.key, item.value);
    return platform::com::S_OK;
}

void CMetaDataQT::StoreItem(uint32_t key, std::span<const uint8_t> value)
{
    // The zeroes end every text and stand in for the missing bytes of a short value, so the
    // fixed-offset reads below need no length checks.
    uint8_t buffer[kValueBuffer] = {};
    const size_t length = std::min(value.size(), kValueBuffer - 1);
    std::copy_n(value.begin(), length, buffer);

    if (key == FourCC("gnre")) {
        // The stored number is one above the ID3v1 genre: bytes 00 12 are 18, giving id "17",
        // Rock.
        const long long number = static_cast<long long>(Be16(buffer)) - 1;
        genreId = std::to_string(number);
        genre = Id3v1GenreName(number);
    } else if (key == FourCC("trkn")) {
        // Bytes 00 00 00 05 00 0C give track "5" of "12".
        track = std::to_string(Be32(buffer));
        trackCount = std::to_string(Be16(buffer + 4));
    } else if (key == FourCC("disk")) {
        disc = std::to_string(Be32(buffer));
        discCount = std::to_string(Be16(buffer + 4));
    } else if (key == FourCC("tmpo")) {
        beatsPerMinute = std::to_string(Be16(buffer));
    } else if (key == FourCC("cpil")) {
        if (buffer[0] == 1)
            compilation = "TRUE";
        else if (buffer[0] == 0)
            compilation = "FALSE";
    } else {
        for (const TextKey& textKey : kTextKeys) {
            if (textKey.key == key) {
                std::string text(reinterpret_cast<const char*>(buffer));
                this->*textKey.entry = length < value.size() ? WholeCharacters(std::move(text)) : text;
                break;
            }
        }
    }
}
