/*
 * Builds the XML text of a DIDL-Lite answer and the small values that go into it: dates,
 * durations, item classes and picture sizes. Text given to CDidlDocument is cleaned, then escaped,
 * and rests in a pending element. Adding a sibling, adding a child after entering, or leaving the
 * level moves that element into m_text, which only grows at its end. m_levels holds the entered
 * elements, and m_tracked counts the length so that the text is measured only near a limit. The
 * order of calls is add, set attributes, enter, add children, leave.
 */
#include "mediaserver/upnp/DidlLite.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/win/CodePage.h"

namespace didl {

namespace {

// UTF-16 units that one byte of a UTF-8 text adds: a lead byte beyond the BMP starts a
// surrogate pair, continuation bytes add nothing.
constexpr size_t Utf16Units(unsigned char byte)
{
    // The bytes C3 A9 (U+00E9) count 1 + 0; F0 9F 98 80 (U+1F600) count 2 + 0 + 0 + 0.
    if (byte < 0x80 || (byte >= 0xC0 && byte < 0xF0))
        return 1;
    return byte >= 0xF0 ? 2 : 0;
}

// The code point is not checked here, so callers pass a valid one. U+FFFD comes out as EF BF BD.
void AppendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Decodes one UTF-8 sequence at `at`; false for a byte that starts no valid sequence
// (overlong forms and surrogates included).
bool DecodeUtf8(std::string_view text, size_t at, uint32_t& code, size_t& length)
{
    // `at` must lie inside the text, as this byte is read before any length check.
    const auto byte = static_cast<unsigned char>(text[at]);
    uint32_t minimum = 0;
    if (byte < 0x80) {
        code = byte;
        length = 1;
        return true;
    }
    // C0 and C1 are left out because they could only start overlong forms; F5 and above would pass
    // U+10FFFF.
    if (byte >= 0xC2 && byte <= 0xDF) {
        code = byte & 0x1F;
        length = 2;
        minimum = 0x80;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        code = byte & 0x0F;
        length = 3;
        minimum = 0x800;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        code = byte & 0x07;
        length = 4;
        minimum = 0x10000;
    } else {
        return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (at + length > text.size())
        return false;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
            return false;
        code = (code << 6) | (next & 0x3F);
    }
    // The minimum catches overlong forms that the lead byte lets through: E0 80 80 decodes to 0,
    // below 0x800. E2 82 AC gives 0x20AC and passes.
    return code >= minimum && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
}

// Surrogates need no test here, since DecodeUtf8 has already refused them.
bool CanCarry(uint32_t code)
{
    if (code < 0x20)
        return code == '\t' || code == '\n' || code == '\r';
    return code != 0xFFFE && code != 0xFFFF;
}

// Days since 1970-01-01 -> proleptic Gregorian date.
void CivilFromDays(int64_t days, int& year, int& month, int& day)
{
    // Moves day 0 to 1 March of year 0. With years that start in March, the leap day is the last
    // day of a year and shifts no month.
    days += 719468;
    // An era is 400 years, 146097 days. Division truncates toward zero, so negative days are
    // lowered first to round down and keep dayOfEra in 0..146096.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0. For 1970-01-01, dayOfEra is 135080, yearOfEra 369 and
    // dayOfYear 306; shifted is then 10, which gives day 1, month 1 and year 369 + 1600 + 1.
    const int64_t shifted = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
    month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
    year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

} // namespace

// Limits the width first and then the height, scaling the other side each time. 1024 x 2048 in a
// 512 x 512 box becomes 512 x 1024, then 256 x 512. The second step only shrinks the width, so the
// first limit still holds.
PictureSize FitIntoBox(PictureSize source, PictureSize box)
{
    PictureSize size = source;
    if (size.width > box.width) {
        // Reached with a width of 0 or less only when the box width is negative; it keeps the
        // division below from dividing by zero.
        if (size.width <= 0)
            return {};
        size.height = static_cast<int>(static_cast<double>(box.width) / size.width * size.height);
        size.width = box.width;
    }
    if (size.height > box.height) {
        if (size.height <= 0)
            return {};
        size.width = static_cast<int>(static_cast<double>(box.height) / size.height * size.width);
        size.height = box.height;
    }
    if (size.width < 0 || size.height < 0)
        return {};
    return size;
}

// The extension is tested before the MIME text, so an m3u file with an audio MIME type is still a
// playlist container.
std::string ItemClass(std::string_view extension, std::string_view mime)
{
    if (!extension.empty() && extension.front() == '.')
        extension.remove_prefix(1);
    for (const char* playlist : {"m3u", "pls", "asx"})
        if (platform::win::EqualsNoCase(extension, playlist))
            return "object.container.playlistContainer";
    struct Row {
        const char* mime;
        const char* upnpClass;
    };
    static constexpr Row kClasses[] = {
        {"audio/", "object.item.audioItem.musicTrack"},
        {"image/", "object.item.imageItem.photo"},
        {"video/", "object.item.videoItem"},
        {"text/", "object.item.textItem"},
    };
    // The row text may stand anywhere in `mime`, and the order of the rows decides when several
    // match.
    for (const Row& row : kClasses)
        if (mime.find(row.mime) != std::string_view::npos)
            return row.upnpClass;
    return "object.item";
}

// Only minutes and seconds wrap at 60: 3725 gives "01:02:05.000" and 90000 gives "25:00:00.000".
std::string FormatDuration(int64_t seconds)
{
    if (seconds < 0)
        seconds = 0;
    char text[48];
    std::snprintf(text, sizeof(text), "%02lld:%02d:%02d.000", static_cast<long long>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return text;
}

bool DateOfStoredValue(double value, std::tm& parts)
{
    // NaN would pass the range test below, because comparisons with it are false. On every false
    // return `parts` stays untouched.
    if (!std::isfinite(value))
        return false;
    double whole = std::floor(value);
    // Whole seconds of the day; rounding may carry into the next day.
    auto seconds = static_cast<int64_t>(std::llround((value - whole) * 86400.0));
    // A fraction of 0.999999 is 86399.9 seconds and rounds to 86400, which becomes 00:00:00 of the
    // next day. The range is tested after this carry, so a value rounding past the end of 9999 is
    // refused.
    if (seconds >= 86400) {
        whole += 1;
        seconds -= 86400;
    }
    // 1 January 100 and 31 December 9999 as stored values.
    if (whole < -657434 || whole > 2958465)
        return false;
    int year = 0, month = 0, day = 0;
    // 25569 is the stored value of 1 January 1970, so 25569.5 gives 1970-01-01 12:00:00.
    CivilFromDays(static_cast<int64_t>(whole) - 25569, year, month, day);
    parts = std::tm{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = static_cast<int>(seconds / 3600);
    parts.tm_min = static_cast<int>(seconds / 60 % 60);
    parts.tm_sec = static_cast<int>(seconds % 60);
    return true;
}

// Expects the ranges of std::tm: a tm_year of 124 and a tm_mon of 1 print as 2024-02. No time zone
// is written.
std::string FormatDidlDate(const std::tm& parts, bool yearOnly)
{
    char text[64];
    if (yearOnly)
        std::snprintf(text, sizeof(text), "%04d-01-01", parts.tm_year + 1900);
    else
        std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                      parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::string CleanXmlText(std::string_view text)
{
    // Tab, line feed, carriage return and bytes from 0x20 to 0x7F need no change, so a text made
    // only of them is returned without decoding.
    bool plain = true;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r')) {
            plain = false;
            break;
        }
    }
    if (plain)
        return std::string(text);
    std::string clean;
    clean.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        uint32_t code = 0;
        size_t length = 1;
        if (!DecodeUtf8(text, at, code, length)) {
            AppendUtf8(clean, 0xFFFD);
            // DecodeUtf8 may have set `length` before it failed, so the step is a fixed single
            // byte. Decoding resumes at the next byte, and a valid character after a broken lead
            // byte is kept.
            at += 1;
            continue;
        }
        if (CanCarry(code))
            clean.append(text.substr(at, length));
        at += length;
    }
    return clean;
}

size_t Utf16Length(std::string_view text)
{
    size_t units = 0;
    for (const char c : text)
        units += Utf16Units(static_cast<unsigned char>(c));
    return units;
}

// ---- CDidlDocument ----

namespace {

// Per byte of a cleaned text: the bytes its escaped form adds, and the UTF-16 units that form
// takes; one table for element values, one for attribute values (quotes escaped too).
struct EscapeTable {
    uint8_t extra[256];
    uint8_t units[256];
};

constexpr EscapeTable MakeEscapeTable(bool forAttribute)
{
    EscapeTable table{};
    for (int byte = 0; byte < 256; ++byte) {
        table.extra[byte] = 0;
        table.units[byte] = static_cast<uint8_t>(Utf16Units(static_cast<unsigned char>(byte)));
    }
    // An entity is plain ASCII and replaces one byte, so its units equal its length, extra + 1:
    // "&amp;" adds 4 bytes and takes 5 units.
    const auto set = [&table](unsigned char byte, uint8_t extra) {
        table.extra[byte] = extra;
        table.units[byte] = static_cast<uint8_t>(extra + 1);
    };
    set('&', 4);  // &amp;
    set('<', 3);  // &lt;
    set('>', 3);  // &gt;
    if (forAttribute) {
        set('"', 5);   // &quot;
        set('\'', 5);  // &apos;
    }
    return table;
}

constexpr EscapeTable kElementEscapes = MakeEscapeTable(false);
constexpr EscapeTable kAttributeEscapes = MakeEscapeTable(true);

// Appends the escaped form of a cleaned text (& < > always, quotes in attribute values) and
// returns the UTF-16 units it takes. Sized in one pass, written in a second.
size_t AppendEscaped(std::string& out, std::string_view text, bool forAttribute)
{
    const EscapeTable& table = forAttribute ? kAttributeEscapes : kElementEscapes;
    size_t added = 0;
    size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        added += table.extra[byte];
        units += table.units[byte];
    }
    // Nothing to escape: the text goes in as it is, and its units are already counted.
    if (added == 0) {
        out.append(text);
        return units;
    }
    const size_t at = out.size();
    // Grows `out` once to the exact final size: "a<b" needs 3 + 3 bytes for "a&lt;b". The growth
    // may move the buffer, so `text` must not be a view into `out`.
    out.resize(at + text.size() + added);
    char* to = out.data() + at;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (table.extra[byte] == 0) {
            *to++ = c;
            continue;
        }
        const char* entity = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : "&apos;";
        const size_t length = table.extra[byte] + 1u;
        std::memcpy(to, entity, length);
        to += length;
    }
    return units;
}

// The text as it may stand in the document: itself when it needs no cleaning (the usual
// case, with no copy), else its cleaned form kept in `scratch`.
std::string_view Cleaned(std::string_view text, std::string& scratch)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Valid UTF-8 beyond ASCII also takes this way, since only decoding can tell it from
        // broken bytes.
        if (byte >= 0x80 || (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r')) {
            scratch = CleanXmlText(text);
            // The view points into `scratch`, so the caller must keep that string alive and
            // unchanged while using it.
            return scratch;
        }
    }
    return text;
}

// Where the value of attribute `name` starts in an attribute list (' name="value"' each);
// npos when the list has none. Values are escaped, so a quote always ends one.
size_t FindAttributeValue(std::string_view attributes, std::string_view name)
{
    // The space before and the =" after make it a whole name: "dc" does not match inside
    // "xmlns:dc", nor "xmlns" at its start. An escaped value holds no quote, so =" cannot occur
    // inside one.
    for (size_t at = attributes.find(name); at != std::string_view::npos; at = attributes.find(name, at + 1)) {
        const size_t after = at + name.size();
        if (at > 0 && attributes[at - 1] == ' ' && attributes.substr(after, 2) == "=\"")
            return after + 2;
    }
    return std::string_view::npos;
}

} // namespace

void CDidlDocument::AppendStartTag(std::string& out, const Element& element)
{
    out.append("<").append(element.name).append(element.attributes).append(">");
}

void CDidlDocument::AppendClosed(std::string& out, const Element& element)
{
    if (element.value.empty()) {
        out.append("<").append(element.name).append(element.attributes).append("/>");
        return;
    }
    AppendStartTag(out, element);
    out.append(element.value).append("</").append(element.name).append(">");
}

// After this the element's attributes are fixed. Its length is not counted here, because it was
// added to m_tracked when the element was described.
void CDidlDocument::WritePending()
{
    if (!m_hasPending)
        return;
    AppendClosed(m_text, m_pending);
    m_hasPending = false;
}

bool CDidlDocument::AddElement(std::string_view name, std::string_view value)
{
    // At the document level one root is allowed; a refused call changes nothing.
    if (name.empty() || (m_levels.empty() && m_hasRoot))
        return false;
    std::string scratch;
    const std::string_view clean = Cleaned(value, scratch);
    // The previous sibling must reach m_text before m_pending is reused for the new element.
    WritePending();
    // "<name>value</name>" or "<name/>".
    size_t added = clean.empty() ? name.size() + 3 : 2 * name.size() + 5;
    if (!m_levels.empty()) {
        Element& parent = m_levels.back();
        // The first child opens an empty parent: its "/" becomes ">" ... "</parent".
        if (!parent.hasChild) {
            // An empty parent "<a/>" was counted as 4 units, and "<a></a>" takes 7, which is the
            // name's length plus 2 more.
            added += parent.name.size() + 2;
            AppendStartTag(m_text, parent);
            m_text.append(parent.value);
        }
        parent.hasChild = true;
    } else {
        m_hasRoot = true;
    }
    m_pending.name.assign(name);
    m_pending.attributes.clear();
    m_pending.value.clear();
    added += AppendEscaped(m_pending.value, clean, false);
    // Numbers start at 1, which leaves 0 free to mean that there is no current element.
    m_pending.index = ++m_count;
    m_pending.hasChild = false;
    m_hasPending = true;
    m_current = m_pending.index;
    m_tracked += added;
    return true;
}

bool CDidlDocument::AddWrittenElement(std::string_view text, size_t length16)
{
    if (m_levels.empty())
        return false;
    // The pending sibling comes first in the document, so it is written before the finished text
    // is appended.
    WritePending();
    Element& parent = m_levels.back();
    if (!parent.hasChild) {
        m_tracked += parent.name.size() + 2;
        AppendStartTag(m_text, parent);
        m_text.append(parent.value);
    }
    parent.hasChild = true;
    m_text.append(text);
    m_tracked += length16;
    ++m_count;
    m_current = 0;
    return true;
}

bool CDidlDocument::SetAttribute(int index, std::string_view name, std::string_view value)
{
    // Once an element is written or entered, nothing is pending, so even its right index is
    // refused.
    if (!m_hasPending || index != m_pending.index || name.empty())
        return false;
    std::string scratch;
    const std::string_view clean = Cleaned(value, scratch);
    std::string& attributes = m_pending.attributes;
    if (const size_t from = FindAttributeValue(attributes, name); from != std::string::npos) {
        // The search finds the closing quote of this value, since quotes inside it are stored as
        // &quot;.
        const size_t to = attributes.find('"', from);
        std::string escaped;
        m_tracked += AppendEscaped(escaped, clean, true);  // still never below the true length
        attributes.replace(from, to - from, escaped);
        return true;
    }
    // Besides name and value this adds four characters, the space, the equals sign and two quotes:
    // ' id="7"' is 2 + 4 + 1 = 7 units.
    attributes.append(" ").append(name).append("=\"");
    // ' name="value"'.
    m_tracked += name.size() + 4 + AppendEscaped(attributes, clean, true);
    attributes.append("\"");
    return true;
}

bool CDidlDocument::EnterElement()
{
    if (!m_hasPending)
        return false;
    // Nothing is written yet: the start tag waits for the first child, so that an element left
    // without one can still be closed as "<name/>".
    m_levels.push_back(std::move(m_pending));
    m_pending = Element{};
    m_hasPending = false;
    m_current = 0;
    return true;
}

bool CDidlDocument::LeaveElement()
{
    if (m_levels.empty())
        return false;
    // The last child has to be written before the end tag of its parent.
    WritePending();
    const Element& left = m_levels.back();
    AppendEnd(m_text, left);
    // `left` refers into m_levels, so its index is read before the pop. The number names the
    // element left, but SetAttribute no longer accepts it.
    m_current = left.index;
    m_levels.pop_back();
    return true;
}

void CDidlDocument::AppendEnd(std::string& out, const Element& entered)
{
    if (entered.hasChild)
        out.append("</").append(entered.name).append(">");
    else
        AppendClosed(out, entered);
}

// Changes no member, so a document can be read in the middle of building and then continued. The
// length of these ends is already part of m_tracked.
void CDidlDocument::AppendUnwritten(std::string& out) const
{
    if (m_hasPending)
        AppendClosed(out, m_pending);
    for (auto level = m_levels.rbegin(); level != m_levels.rend(); ++level)
        AppendEnd(out, *level);
}

std::string CDidlDocument::GetDocument() const
{
    std::string text;
    // The extra room is for the end tags appended after the copy.
    text.reserve(m_text.size() + 256);
    text = m_text;
    AppendUnwritten(text);
    return text;
}

std::string CDidlDocument::TakeDocument()
{
    // Only m_text is moved out; the pending element and the levels are still whole for the next
    // line. The reset afterwards also drops any room reserved earlier.
    std::string text = std::move(m_text);
    AppendUnwritten(text);
    *this = CDidlDocument();
    return text;
}

// Builds a full copy of the text to measure it, so its cost grows with the document; HasReached
// avoids it below the limit.
size_t CDidlDocument::GetDocumentLength16() const
{
    return Utf16Length(GetDocument());
}

bool CDidlDocument::HasReached(size_t limit)
{
    if (m_tracked < limit)
        return false;
    // The measured length replaces the count, so later additions start from the true value. With a
    // limit of 100, a count of 104 and a measured 98, the answer is false and counting goes on
    // from 98.
    m_tracked = GetDocumentLength16();
    return m_tracked >= limit;
}

// Needs an empty document, as AddElement refuses a second root. The namespaces are set before
// EnterElement, after which the root takes no more attributes.
long StartDidlLite(CDidlDocument& document)
{
    document.AddElement("DIDL-Lite", "");
    const int root = document.GetCurrentElement();
    document.SetAttribute(root, "xmlns", kDidlNamespace);
    document.SetAttribute(root, "xmlns:dc", kDublinCoreNamespace);
    document.SetAttribute(root, "xmlns:upnp", kUpnpNamespace);
    document.SetAttribute(root, "xmlns:dlna", kDlnaNamespace);
    document.EnterElement();
    return 0;
}

} // namespace didl
