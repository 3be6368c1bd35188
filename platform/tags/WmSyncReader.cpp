/*
 * Reads an ASF file's tags and measured stream facts into one map keyed by stream number and name,
 * and answers lookups from that map alone. Open fills it in a fixed order: the content description
 * strings, then the attribute lists, which do not replace a name already there, then duration, bit
 * rate and file size, which do. Until an Open succeeds, a lookup finds nothing.
 */
#include "platform/tags/WmSyncReader.h"

#include <taglib/asffile.h>
#include <taglib/asftag.h>

#include "platform/tags/StreamFacts.h"

namespace platform::tags {

namespace {

WmAttribute Text(const TagLib::String& text)
{
    WmAttribute a;
    a.type = WmAttribute::Type::String;
    a.text = text.to8Bit(true);
    return a;
}

WmAttribute Number(WmAttribute::Type type, uint64_t value)
{
    WmAttribute a;
    a.type = type;
    a.number = value;
    return a;
}

WmAttribute FromAsf(const TagLib::ASF::Attribute& attribute)
{
    using TagLib::ASF::Attribute;
    // There is no default branch: a type outside this list falls to the last return, a String
    // attribute with empty text.
    switch (attribute.type()) {
    case Attribute::UnicodeType: return Text(attribute.toString());
    case Attribute::DWordType: return Number(WmAttribute::Type::Dword, attribute.toUInt());
    case Attribute::QWordType: return Number(WmAttribute::Type::Qword, attribute.toULongLong());
    case Attribute::WordType: return Number(WmAttribute::Type::Word, attribute.toUShort());
    case Attribute::BoolType: return Number(WmAttribute::Type::Bool, attribute.toBool() ? 1 : 0);
    case Attribute::GuidType:
    case Attribute::BytesType: {
        WmAttribute a;
        a.type = attribute.type() == Attribute::GuidType ? WmAttribute::Type::Guid
                                                         : WmAttribute::Type::Binary;
        // Held in a local so that begin and end belong to one object; each call of toByteVector
        // returns its own.
        const TagLib::ByteVector bytes = attribute.toByteVector();
        a.bytes.assign(bytes.begin(), bytes.end());
        return a;
    }
    }
    return WmAttribute{};
}

} // namespace

HRESULT WmSyncReader::Open(const std::filesystem::path& file)
{
    // Cleared before the first check, so a failed open leaves nothing of the file read before.
    m_attributes.clear();
    std::error_code error;
    const uint64_t fileSize = std::filesystem::file_size(file, error);
    if (error)
        return kWmFileNotFound;

    TagLib::ASF::File asf(file.c_str(), true);
    if (!asf.isValid() || !asf.tag())
        return NS_E_INVALID_INPUT_FORMAT;

    // The content description object: its five strings are attributes of the file.
    const TagLib::ASF::Tag* tag = asf.tag();
    const std::pair<const char*, TagLib::String> described[] = {
        {"Title", tag->title()},
        {"Author", tag->artist()},
        {"Copyright", tag->copyright()},
        {"Description", tag->comment()},
        {"Rating", tag->rating()},
    };
    for (const auto& [name, value] : described) {
        // An empty string counts as absent: the lookup gives nullopt, and the name stays free for
        // a value from the lists below.
        if (!value.isEmpty())
            m_attributes[{0, name}] = Text(value);
    }
    // The extended content description and metadata objects; the first value of a name counts.
    const TagLib::ASF::AttributeListMap& map = tag->attributeListMap();
    for (auto it = map.begin(); it != map.end(); ++it) {
        for (const TagLib::ASF::Attribute& attribute : it->second) {
            const auto key = std::make_pair(static_cast<uint16_t>(attribute.stream()),
                                            it->first.to8Bit(true));
            // try_emplace keeps what is there, so a filled Title from above beats a listed one,
            // and of the values Rock and Jazz under one name Rock stays.
            m_attributes.try_emplace(key, FromAsf(attribute));
        }
    }

    // Stream facts, computed as the runtime computes them from the header.
    uint64_t duration100ns = 0; // 100-ns units
    uint64_t bitRate = 0;       // bits per second
    if (const auto facts = ProbeStreamFacts(file)) {
        // Both branches end in the same unit: 3 seconds are 3,000,000 microseconds times 10 here,
        // or 3,000 milliseconds times 10,000 below, 30,000,000 either way.
        duration100ns = static_cast<uint64_t>(facts->durationMicroseconds) * 10;
        bitRate = static_cast<uint64_t>(facts->streamBitRate > 0 ? facts->streamBitRate
                                                                 : facts->fileBitRate);
    } else if (const TagLib::ASF::Properties* properties = asf.audioProperties()) {
        duration100ns = static_cast<uint64_t>(properties->lengthInMilliseconds()) * 10'000;
        bitRate = static_cast<uint64_t>(properties->bitrate()) * 1000;
    }
    // When neither source gave facts, duration and bit rate are stored as 0 rather than left out.
    m_attributes[{0, "Duration"}] = Number(WmAttribute::Type::Qword, duration100ns);
    m_attributes[{0, "Bitrate"}] = Number(WmAttribute::Type::Dword, bitRate & 0xFFFFFFFFu);
    m_attributes[{0, "FileSize"}] = Number(WmAttribute::Type::Qword, fileSize);
    return platform::com::S_OK;
}

std::optional<WmAttribute> WmSyncReader::GetAttributeByName(uint16_t stream,
                                                            std::string_view name) const
{
    const auto it = m_attributes.find(std::make_pair(stream, std::string(name)));
    if (it == m_attributes.end())
        return std::nullopt;
    return it->second;
}

} // namespace platform::tags
