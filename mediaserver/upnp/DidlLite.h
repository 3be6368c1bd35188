#pragma once
// The pieces of DIDL-Lite that do not depend on the library or the HTTP server: namespaces,
// the DLNA protocolInfo and profile tables (from the content target, see DlnaProtocolInfo.h),
// picture boxes, durations, dates, classes, and CDidlDocument, the XML document that Browse
// answers with.
//
// Contract
// - Everything here is a pure function of its arguments or a constant table; any thread may
//   call it. A CDidlDocument belongs to one call on one thread.
// - Texts are UTF-8. Lengths that limit an answer are counted in UTF-16 units, as control
//   points that answer in UTF-16 count them.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "mediaserver/http/DlnaProtocolInfo.h"
#include "mediaserver/xml/XmlDocument.h"

namespace didl {

inline constexpr const char* kDidlNamespace = "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/";
inline constexpr const char* kDublinCoreNamespace = "http://purl.org/dc/elements/1.1/";
inline constexpr const char* kUpnpNamespace = "urn:schemas-upnp-org:metadata-1-0/upnp/";
inline constexpr const char* kDlnaNamespace = "urn:schemas-dlna-org:metadata-1-0/";

// Browse stops adding entries once the answer has reached kStopLength UTF-16 units and
// refuses (501) an answer longer than kMaxResultLength, so that a Result stays near 200 KB.
inline constexpr size_t kStopLength = 194560;
inline constexpr size_t kMaxResultLength = 204800;

// Longest res URL written (longer ones are cut).
inline constexpr size_t kMaxUrlLength = 1023;

// The protocolInfo tables and the rendering kinds are shared with the HTTP media server, which
// sends the same resources with the matching contentFeatures.dlna.org header.
using dlna::kAlbumArt;
using dlna::kJpegTn;
using dlna::kJpegSm;
using dlna::kJpegMed;
using dlna::kJpegLrg;
using dlna::kJpegSmIco;
using dlna::kJpegLrgIco;
using dlna::kPngSmIco;
using dlna::kPngLrgIco;
using dlna::kPngTn;
using dlna::VariantResource;
using dlna::FindVariantResource;
using dlna::JpegProfile;
using dlna::MainProtocolInfo;
using dlna::XboxProtocolInfo;
using dlna::VariantProtocolInfo;

struct PictureSize {
    int width = 0;
    int height = 0;
    bool operator==(const PictureSize&) const = default;
};
// Fits `source` into `box` keeping the aspect ratio, rounding toward zero; a source that fits
// keeps its size. A box or source side of 0 or less gives 0 x 0 for a source that does not fit.
PictureSize FitIntoBox(PictureSize source, PictureSize box);

// The upnp:class of an item: a playlist container for the extensions m3u, pls and asx (any
// case, with or without the dot), else by the first of "audio/", "image/", "video/", "text/"
// found in the MIME text; "object.item" otherwise.
std::string ItemClass(std::string_view extension, std::string_view mime);

// "HH:MM:SS.000" of a count of seconds; 24 hours and more are written as more hours (not
// wrapped to the next day), negative counts as 0.
std::string FormatDuration(int64_t seconds);

// A stored date (days since 30 December 1899, local time, the fraction the time of day) as
// calendar parts; false for values outside the years 100..9999.
bool DateOfStoredValue(double value, std::tm& parts);
// "YYYY-01-01" (audio) or "YYYY-MM-DDTHH:MM:SS".
std::string FormatDidlDate(const std::tm& parts, bool yearOnly);

// The text with every character that XML 1.0 cannot carry (controls other than tab, line feed
// and carriage return, U+FFFE, U+FFFF) left out and every byte that is not part of a valid
// UTF-8 sequence replaced by U+FFFD, so that a bad tag can never break a whole answer.
std::string CleanXmlText(std::string_view text);
// UTF-16 units of a UTF-8 text (valid or cleaned).
size_t Utf16Length(std::string_view text);

// The DIDL-Lite answer being built. Values pass through CleanXmlText. The document keeps a
// running count of its length in UTF-16 units, so that the writers can test the size limits
// after every entry without measuring the whole text each time (that was quadratic in the
// size of the answer); Length16() checks the count against the text itself before it says
// a limit has been reached.
class CDidlDocument : public CXmlDocument {
public:
    bool AddElement(std::string_view name, std::string_view value);
    bool SetAttribute(int index, std::string_view name, std::string_view value);
    bool EnterElement();
    bool LeaveElement();

    // The running count: never below the true length while the document is built only
    // through this class (the count is exact then).
    size_t TrackedLength16() const { return m_tracked; }
    // True when the document has reached `limit` UTF-16 units (measured, when the running
    // count says it might have).
    bool HasReached(size_t limit);

private:
    struct Level {
        std::string name;        // the element entered
        bool hasChild = false;   // whether an element was added inside it
    };
    std::string m_currentName;   // name of the element last added at this level
    std::vector<Level> m_levels;
    size_t m_tracked = 0;
};

// Starts an answer: the root "DIDL-Lite" with its four namespaces, entered. 0.
long StartDidlLite(CDidlDocument& document);

} // namespace didl
