#pragma once
// MediaItemRecord and ParseDidlLite: one record per item or container of a Browse Result.
//
// Contract
// - ParseDidlLite appends a record for every child element of the document's root whose tag
//   is "item" or "container" (any case), in document order, and returns true when the text
//   has a root element; without one it appends nothing and returns false. The text is outside
//   input: the XML reader caps nesting, so a nesting bomb is refused (false, logged), never a
//   crash.
// - Tag names compare without regard to case, attribute names exactly. Missing fields stay
//   empty or 0. Texts are UTF-8.
// - Sizes and bit rates are 64-bit; the duration is read as H+:MM:SS[.fff] (so 25:00:00 is
//   90000 s); a duration that does not read so is -3661, as it always was.
// - Records are plain values; the list that holds them owns them.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Media classes derived from the first resource's MIME type.
inline constexpr int kMediaClassNone = 0;
inline constexpr int kMediaClassAudio = 1;
inline constexpr int kMediaClassImage = 2;
inline constexpr int kMediaClassVideo = 4;

// What an unreadable duration gives (each of hours, minutes and seconds counting -1).
inline constexpr int64_t kBadDuration = -3661;

struct MediaItemRecord {
    using AttributeMap = std::map<std::string, std::string>;

    int kind = 0;   // 0 item, 1 container
    std::string id, parentId, title, upnpClass, creator, artist, album, genre, date;
    std::vector<std::string> resourceUrls;
    std::vector<AttributeMap> resourceAttributes;   // parallel to resourceUrls
    int resourceCount = 0;
    std::vector<std::string> albumArtUris;
    std::vector<AttributeMap> albumArtMaps;         // parallel: {tag name as written -> URI}
    int albumArtCount = 0;
    // From the first resource:
    std::string protocolInfo;
    std::string mimeType;
    int mediaClass = kMediaClassNone;
    int64_t size = 0;
    int width = 0, height = 0;
    int64_t duration = 0;   // seconds
    int64_t bitRate = 0;    // bits per second
    int sampleFrequency = 0;
    int colorDepth = 0;

    bool IsContainer() const { return kind == 1; }
    // About how many bytes the record holds (its texts, lists and maps), for caps on memory.
    size_t MemoryFootprint() const;
    // The value of a resource's attribute; empty when the map has none or the index is out
    // of range.
    std::string ResourceAttribute(size_t resource, const std::string& name) const;
};

using MediaItemList = std::vector<MediaItemRecord>;

bool ParseDidlLite(MediaItemList& list, std::string_view result);

// "H+:MM:SS" with an optional fraction after the last '.'; kBadDuration when it does not read.
int64_t ParseDurationSeconds(std::string_view text);

// The third colon-separated field of a protocolInfo ("http-get:*:audio/mpeg:*" -> audio/mpeg);
// empty with fewer than three colons.
std::string MimeTypeOfProtocolInfo(std::string_view protocolInfo);
// The same field as the item list shows it: up to the next ':' or the end of the text, so
// three fields give the third; empty with fewer than two colons.
std::string TypeOfProtocolInfo(std::string_view protocolInfo);

// One "URL\ntitle\n\n" record of the hand-off text, with every control character of the URL
// and the title replaced by a space, so no text from a server can add or split records.
void AppendHandOffRecord(std::string& text, std::string_view url, std::string_view title);
// One server text of a hand-off line, control characters made blanks.
void AppendHandOffText(std::string& text, std::string_view part);
