/*
 * Turns a DIDL-Lite answer into item records and formats text for the hand-off to the player.
 * ParseDidlLite walks the elements below the root and lets ReadEntry fill a record for each item
 * or container; an entry's first resource also sets the record's own fields, such as size and MIME
 * type. Plain numbers are read leniently, ignoring what follows the digits, whereas a duration
 * must match its pattern in full or gives kBadDuration.
 */
#include "browser/MediaItemRecord.h"

#include "foundation/log/LogClient.h"
#include "mediaserver/xml/XmlReader.h"
#include "platform/win/CodePage.h"

#include <climits>
#include <cstdlib>

namespace {

const char* const kResourceAttributes[] = {"protocolInfo", "size", "resolution", "duration",
                                           "colorDepth", "bitrate", "sampleFrequency"};

// The leading decimal number of a text, as the C library reads it (blanks, a sign, digits);
// 0 when there is none. Values beyond 64 bits stop at the limit.
int64_t LeadingNumber(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Tests before multiplying, since signed overflow is undefined. After 922337203685477580 a
        // digit 7 still fits exactly, while an 8 stops at INT64_MAX. A negative number stops at
        // -INT64_MAX.
        if (value > (INT64_MAX - digit) / 10) {
            value = INT64_MAX;
            break;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

int LeadingInt(std::string_view text)
{
    const int64_t value = LeadingNumber(text);
    // Clamps instead of cutting off the high bits: "3000000000" gives INT_MAX.
    return static_cast<int>(value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : value);
}

// Looks for the words anywhere in the text, and the first match wins: a type holding both "image"
// and "audio" counts as an image.
int MediaClassOf(const std::string& mime)
{
    if (mime.find("image") != std::string::npos)
        return kMediaClassImage;
    if (mime.find("video") != std::string::npos)
        return kMediaClassVideo;
    if (mime.find("audio") != std::string::npos)
        return kMediaClassAudio;
    return kMediaClassNone;
}

void ReadFirstResource(MediaItemRecord& record, const MediaItemRecord::AttributeMap& attributes)
{
    const auto get = [&](const char* name) {
        const auto found = attributes.find(name);
        return found == attributes.end() ? std::string() : found->second;
    };
    record.protocolInfo = get("protocolInfo");
    record.mimeType = MimeTypeOfProtocolInfo(record.protocolInfo);
    record.mediaClass = MediaClassOf(record.mimeType);
    // Here and below, an absent or empty attribute leaves its field as it was, so it can be told
    // from a written 0 if the field starts with another value.
    if (const std::string size = get("size"); !size.empty())
        record.size = LeadingNumber(size);
    if (const std::string resolution = get("resolution"); !resolution.empty()) {
        const size_t x = resolution.find('x');
        // "1920x1080" gives 1920 and 1080, and "1920x" gives a height of 0. "1920" or "x1080"
        // changes neither field.
        if (x != std::string::npos && x != 0) {
            record.width = LeadingInt(std::string_view(resolution).substr(0, x));
            record.height = LeadingInt(std::string_view(resolution).substr(x + 1));
        }
    }
    if (const std::string duration = get("duration"); !duration.empty())
        record.duration = ParseDurationSeconds(duration);
    if (const std::string depth = get("colorDepth"); !depth.empty())
        record.colorDepth = LeadingInt(depth);
    if (const std::string bitrate = get("bitrate"); !bitrate.empty()) {
        const int64_t bytesPerSecond = LeadingNumber(bitrate);
        // Turns bytes into bits, so 16000 becomes 128000. The limits are compared after dividing
        // by 8, because the product itself could overflow.
        record.bitRate = bytesPerSecond > INT64_MAX / 8 ? INT64_MAX : bytesPerSecond < INT64_MIN / 8 ? INT64_MIN
                                                                                                      : bytesPerSecond * 8;
    }
    if (const std::string frequency = get("sampleFrequency"); !frequency.empty())
        record.sampleFrequency = LeadingInt(frequency);
}

bool Is(const std::string& tag, std::string_view name)
{
    return platform::win::EqualsNoCase(tag, name);
}

void ReadEntry(CXmlReader& reader, MediaItemRecord& record)
{
    // Nothing was entered, so LeaveElement must not be called; the record keeps just its kind and
    // ids.
    if (!reader.EnterElement())
        return;
    while (reader.FindElement()) {
        const std::string tag = reader.GetTagName();
        std::string* field = nullptr;
        if (Is(tag, "dc:title"))
            field = &record.title;
        else if (Is(tag, "upnp:class"))
            field = &record.upnpClass;
        else if (Is(tag, "dc:creator"))
            field = &record.creator;
        else if (Is(tag, "upnp:artist"))
            field = &record.artist;
        else if (Is(tag, "upnp:album"))
            field = &record.album;
        else if (Is(tag, "upnp:genre"))
            field = &record.genre;
        else if (Is(tag, "dc:date"))
            field = &record.date;
        // A repeated element overwrites the earlier one: of two upnp:artist elements the second
        // stays.
        if (field) {
            *field = reader.GetCurrentData();
        } else if (Is(tag, "res")) {
            // URL, attribute map and count grow together, so one index serves both lists. A
            // resource without known attributes still adds an empty map.
            record.resourceUrls.push_back(reader.GetCurrentData());
            MediaItemRecord::AttributeMap attributes;
            for (const char* name : kResourceAttributes)
                if (std::string value = reader.GetCurrentAttribute(name); !value.empty())
                    attributes.emplace(name, std::move(value));
            // Must run before the map is moved into the list and before the count rises, which is
            // what limits it to the first resource.
            if (record.resourceCount == 0)
                ReadFirstResource(record, attributes);
            record.resourceAttributes.push_back(std::move(attributes));
            ++record.resourceCount;
        } else if (Is(tag, "upnp:albumArtURI")) {
            std::string uri = reader.GetCurrentData();
            // Copies the URI into the map before the next line moves it away.
            record.albumArtMaps.push_back({{tag, uri}});
            record.albumArtUris.push_back(std::move(uri));
            ++record.albumArtCount;
        }
    }
    // Brings the reader back to the entry's level, so that ParseDidlLite goes on with the next
    // sibling.
    reader.LeaveElement();
}

} // namespace

size_t MediaItemRecord::MemoryFootprint() const
{
    // A string's heap block when it is longer than the small-string buffer; a map node's links.
    const auto text = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
    const auto map = [&](const AttributeMap& m) {
        size_t n = 0;
        for (const auto& [name, value] : m)
            n += 32 + sizeof(name) + sizeof(value) + text(name) + text(value);
        return n;
    };
    // Already includes the string and vector objects themselves, so the rest adds what they hold
    // on the heap. Capacities are counted rather than sizes because reserved room takes memory
    // too. BrowseFolder adds up these figures for its byte limit.
    size_t n = sizeof(*this);
    for (const std::string* s : {&id, &parentId, &title, &upnpClass, &creator, &artist, &album, &genre, &date,
                                 &protocolInfo, &mimeType})
        n += text(*s);
    n += resourceUrls.capacity() * sizeof(std::string) + albumArtUris.capacity() * sizeof(std::string);
    n += (resourceAttributes.capacity() + albumArtMaps.capacity()) * sizeof(AttributeMap);
    for (const std::string& s : resourceUrls)
        n += text(s);
    for (const std::string& s : albumArtUris)
        n += text(s);
    for (const AttributeMap& m : resourceAttributes)
        n += map(m);
    for (const AttributeMap& m : albumArtMaps)
        n += map(m);
    return n;
}

std::string MediaItemRecord::ResourceAttribute(size_t resource, const std::string& name) const
{
    if (resource >= resourceAttributes.size() || resource >= static_cast<size_t>(resourceCount))
        return {};
    const auto found = resourceAttributes[resource].find(name);
    return found == resourceAttributes[resource].end() ? std::string() : found->second;
}

namespace {

// The third colon-separated field; with `needsEnd`, only when a fourth follows.
std::string ThirdField(std::string_view protocolInfo, bool needsEnd)
{
    // "http-get:*:audio/mpeg:*" has colons at 8, 10 and 21, so the ten characters from 11 on give
    // "audio/mpeg". Without the last ":*" the result is empty if `needsEnd` is set and the same
    // text if not.
    const size_t first = protocolInfo.find(':');
    if (first == std::string_view::npos)
        return {};
    const size_t second = protocolInfo.find(':', first + 1);
    if (second == std::string_view::npos)
        return {};
    const size_t third = protocolInfo.find(':', second + 1);
    if (third == std::string_view::npos && needsEnd)
        return {};
    return std::string(protocolInfo.substr(second + 1, third == std::string_view::npos ? std::string_view::npos : third - second - 1));
}

} // namespace

std::string MimeTypeOfProtocolInfo(std::string_view protocolInfo)
{
    return ThirdField(protocolInfo, true);
}

std::string TypeOfProtocolInfo(std::string_view protocolInfo)
{
    return ThirdField(protocolInfo, false);
}

int64_t ParseDurationSeconds(std::string_view text)
{
    const size_t dot = text.rfind('.');
    // Drops the fraction without rounding: "0:03:25.500" gives 3 * 60 + 25 = 205. A leading dot
    // stays and fails below for want of a digit.
    if (dot != std::string_view::npos && dot != 0)
        text = text.substr(0, dot);
    // H+ : MM : SS, each part digits only; minutes and seconds below 60.
    int64_t parts[3] = {0, 0, 0};
    size_t at = 0;
    for (int part = 0; part < 3; ++part) {
        const size_t start = at;
        int64_t value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Nine digits of hours times 3600 stay far below the 64-bit limit, so the final sum
            // cannot overflow. Single digits pass too: "1:2:3" gives 3723.
            if (at - start >= (part == 0 ? 9u : 2u))
                return kBadDuration;
            value = value * 10 + (text[at] - '0');
            ++at;
        }
        if (at == start || (part > 0 && value > 59))
            return kBadDuration;
        parts[part] = value;
        if (part < 2) {
            if (at >= text.size() || text[at] != ':')
                return kBadDuration;
            ++at;
        }
    }
    // Rejects text left over after the seconds, as in "0:03:25x".
    if (at != text.size())
        return kBadDuration;
    return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

bool ParseDidlLite(MediaItemList& list, std::string_view result)
{
    static const char kMarker[] = "**************************************************  Parsing MediaServerItem";
    g_log.PrintA(0, 0, "%s (BEGIN)", kMarker);
    // The view need not end in a null character, so its length goes along as the precision, which
    // printf takes as an int.
    g_log.PrintA(0, 0, "%.*s", static_cast<int>(std::min<size_t>(result.size(), INT_MAX)), result.data());
    g_log.PrintA(0, 0, "%s (END)", kMarker);

    CXmlReader reader(result);
    // A root without entries is no failure: the function returns true and adds nothing, which
    // BrowseFolder takes as the end of the folder.
    if (!reader.HasRootElement()) {
        g_log.PrintA(0, 0, "ParseDidlLite: %s", reader.GetErrorText().c_str());
        return false;
    }
    reader.FindElement();
    reader.EnterElement();
    while (reader.FindElement()) {
        const std::string tag = reader.GetTagName();
        const bool item = Is(tag, "item");
        if (!item && !Is(tag, "container"))
            continue;
        MediaItemRecord record;
        record.kind = item ? 0 : 1;
        record.id = reader.GetCurrentAttribute("id");
        record.parentId = reader.GetCurrentAttribute("parentID");
        ReadEntry(reader, record);
        // Appends and never clears, which lets BrowseFolder gather all its pages in one list.
        list.push_back(std::move(record));
    }
    return true;
}

void AppendHandOffText(std::string& text, std::string_view part)
{
    // Line breaks separate the parts of a record, so one inside a title must become a blank. The
    // cast keeps UTF-8 bytes from 0x80 up from counting as negative, and so as control characters,
    // where char is signed.
    for (const char c : part)
        text.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
}

void AppendHandOffRecord(std::string& text, std::string_view url, std::string_view title)
{
    // A URL "u" with the title "t" gives "u\nt\n\n"; the empty line ends the record.
    AppendHandOffText(text, url);
    text.push_back('\n');
    AppendHandOffText(text, title);
    text.append("\n\n");
}
