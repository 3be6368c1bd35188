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

// The DIDL-Lite answer being built, written front to back: an element's start tag is written
// once its attributes can no longer change (when a sibling or a child is added, or its level is
// left), so building costs no more than the text itself. Values pass through CleanXmlText and
// are escaped. The document keeps a running count of its length in UTF-16 units, so that the
// writers can test the size limits after every entry without measuring the whole text each
// time; HasReached() checks the count against the text itself before it says a limit has
// been reached.
//
// Attributes can be set only on the element last added (GetCurrentElement()) while nothing has
// been added after it, which is how the writers describe an entry: SetAttribute refuses any
// other element. GetDocument() gives the text as if every entered element were left.
class CDidlDocument {
public:
    // Adds an element after the current one at this level (the first at a new level); false
    // for an empty name or a second element at the document level.
    bool AddElement(std::string_view name, std::string_view value);
    // Sets (or replaces) an attribute of the element last added; false for any other index.
    bool SetAttribute(int index, std::string_view name, std::string_view value);
    // Adds a finished element after the current one at this level, as another document wrote
    // it at its own top level (GetDocument of a document holding that one element) with
    // `length16` its UTF-16 units. False at the document level. The element cannot be given
    // attributes or entered: the current element is none afterwards.
    bool AddWrittenElement(std::string_view text, size_t length16);
    // Goes inside the element last added; false when there is none.
    bool EnterElement();
    // Goes back to the level of the element entered last; false at the document level.
    bool LeaveElement();
    // The number of the element last added or left (0: none yet at this level).
    int GetCurrentElement() const { return m_current; }

    std::string GetDocument() const;
    // GetDocument's text without a copy of it; the document is empty afterwards.
    std::string TakeDocument();
    size_t GetDocumentLength16() const;
    // Room for `bytes` of text, so that a page is not copied as it grows.
    void Reserve(size_t bytes) { m_text.reserve(bytes); }

    // The running count: never below the true length while the document is built only
    // through this class (the count is exact then).
    size_t TrackedLength16() const { return m_tracked; }
    // True when the document has reached `limit` UTF-16 units (measured, when the running
    // count says it might have).
    bool HasReached(size_t limit);

private:
    // An element whose start tag is not written yet, or an entered one.
    struct Element {
        std::string name;
        std::string attributes;  // ' name="escaped"' each
        std::string value;       // escaped
        int index = 0;
        bool hasChild = false;   // entered: a child was added (so the start tag is written)
    };
    static void AppendClosed(std::string& out, const Element& element);
    static void AppendStartTag(std::string& out, const Element& element);
    // The end of an entered element: its end tag, or the whole element when it has no child.
    static void AppendEnd(std::string& out, const Element& entered);
    // The pending element and the ends of the entered ones, innermost first: what the text
    // lacks to be a whole document.
    void AppendUnwritten(std::string& out) const;
    void WritePending();

    std::string m_text;             // everything before the pending element
    Element m_pending;              // the element last added, when m_hasPending
    bool m_hasPending = false;
    std::vector<Element> m_levels;  // the entered elements, outermost first
    int m_count = 0;                // elements added
    int m_current = 0;
    bool m_hasRoot = false;
    size_t m_tracked = 0;
};

// Starts an answer: the root "DIDL-Lite" with its four namespaces, entered. 0.
long StartDidlLite(CDidlDocument& document);

} // namespace didl
