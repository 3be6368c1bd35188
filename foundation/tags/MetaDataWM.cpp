/*
 * Fills the record from a Windows Media file by asking for a fixed list of attributes by name.
 * ReadMetaData opens a new reader, then walks the table; each row says how to convert the value
 * and which record entry receives it. An attribute that is absent, or whose text is no number
 * where one is needed, is skipped, so its entry keeps the value the initial clear gave it.
 */
#include "foundation/tags/MetaDataWM.h"

#include <charconv>
#include <optional>

using platform::tags::WmAttribute;

namespace {

enum class As { Text, Number32Text, Number32, Number64 };

// Each row sets just one of the three member pointers, the one its `as` selects. The switch in
// ReadMetaData dereferences that pointer unchecked, so a new row must keep the two in step.
struct AttributeEntry {
    const char* name;
    As as;
    std::string CMetaData::*text;
    int32_t CMetaData::*number32;
    int64_t CMetaData::*number64;
};

// In the reader's order.
const AttributeEntry kAttributes[] = {
    {"Title", As::Text, &CMetaData::title, nullptr, nullptr},
    {"Author", As::Text, &CMetaData::artist, nullptr, nullptr},
    {"WM/AlbumTitle", As::Text, &CMetaData::album, nullptr, nullptr},
    {"WM/Genre", As::Text, &CMetaData::genre, nullptr, nullptr},
    {"WM/GenreID", As::Text, &CMetaData::genreId, nullptr, nullptr},
    {"WM/Composer", As::Text, &CMetaData::composer, nullptr, nullptr},
    {"Copyright", As::Text, &CMetaData::copyright, nullptr, nullptr},
    {"WM/Year", As::Text, &CMetaData::year, nullptr, nullptr},
    {"WM/Track", As::Number32Text, &CMetaData::track, nullptr, nullptr},
    {"WM/OriginalArtist", As::Text, &CMetaData::originalArtist, nullptr, nullptr},
    {"WM/EncodedBy", As::Text, &CMetaData::encodedBy, nullptr, nullptr},
    {"Description", As::Text, &CMetaData::description, nullptr, nullptr},
    {"Rating", As::Text, &CMetaData::rating, nullptr, nullptr},
    {"WM/Category", As::Text, &CMetaData::category, nullptr, nullptr},
    {"Bitrate", As::Number32, nullptr, &CMetaData::bitRate, nullptr},
    {"Duration", As::Number64, nullptr, nullptr, &CMetaData::duration},
    {"FileSize", As::Number64, nullptr, nullptr, &CMetaData::fileSize},
    {"WM/UserWebURL", As::Text, &CMetaData::url, nullptr, nullptr},
    {"WM/BeatsPerMinute", As::Text, &CMetaData::beatsPerMinute, nullptr, nullptr},
};

// Numbers may be stored as numbers or as decimal text ("WM/Track" often is text).
std::optional<uint64_t> AsNumber(const WmAttribute& attribute)
{
    if (attribute.type != WmAttribute::Type::String)
        return attribute.number;
    uint64_t value = 0;
    const char* begin = attribute.text.data();
    const char* end = begin + attribute.text.size();
    // Parsing stops at the first non-digit, so "5/12" yields 5. A leading space or minus sign, or
    // a value beyond 64 bits, yields no number.
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || stop == begin)
        return std::nullopt;
    return value;
}

std::string AsText(const WmAttribute& attribute)
{
    if (attribute.type == WmAttribute::Type::String)
        return attribute.text;
    // These types have no readable text form, so the entry becomes empty instead of showing a
    // number.
    if (attribute.type == WmAttribute::Type::Binary || attribute.type == WmAttribute::Type::Guid)
        return {};
    return std::to_string(attribute.number);
}

} // namespace

CMetaDataWM::CMetaDataWM() = default;

CMetaDataWM::~CMetaDataWM() = default;

CMetaData::HRESULT CMetaDataWM::ReadMetaData(const std::string& filePath)
{
    ClearRecord();
    // Set before the open, so the path is recorded even when opening fails.
    path = filePath;
    m_pReader = std::make_unique<platform::tags::WmSyncReader>();
    const HRESULT hr = m_pReader->Open(filePath);
    if (platform::com::FAILED(hr))
        return hr;

    for (const AttributeEntry& entry : kAttributes) {
        const auto attribute = m_pReader->GetAttributeByName(0, entry.name);
        if (!attribute)
            continue;
        switch (entry.as) {
        case As::Text: this->*entry.text = AsText(*attribute); break;
        case As::Number32Text:
            // Going through a number normalises the text: "05" and "5/12" both end up as "5".
            if (const auto n = AsNumber(*attribute))
                this->*entry.text = std::to_string(static_cast<uint32_t>(*n));
            break;
        case As::Number32:
            // Only the low 32 bits are kept, and values from 0x80000000 up come out negative.
            if (const auto n = AsNumber(*attribute))
                this->*entry.number32 = static_cast<int32_t>(static_cast<uint32_t>(*n));
            break;
        case As::Number64:
            if (const auto n = AsNumber(*attribute))
                this->*entry.number64 = static_cast<int64_t>(*n);
            break;
        }
    }
    return platform::com::S_OK;
}
