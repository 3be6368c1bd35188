/*
 * Holds an XML document as one UTF-8 string plus a flat table of element records, which carry
 * positions in that string and links to parent, first child and next sibling. SetDocument builds
 * the table by recursive descent; the Find, Enter and Leave methods move a cursor of parent,
 * element and child over it, and the readers cut tokens out of the text on demand. AddElement and
 * SetAttribute edit the string through Replace and then shift the positions behind the edit, so
 * text and table must change together. Index 0 stands for the document level and also means "no
 * element".
 */
#include "mediaserver/xml/XmlCore.h"

#include "platform/win/CodePage.h"

#include <algorithm>
#include <cstdio>

namespace {

// Positions are signed 32-bit numbers, so this replaces std::string::npos. Position 0 is a valid
// hit; compare with this value and do not test for zero.
constexpr int32_t kNotFound = -1;

bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Quotes and square brackets are not delimiters. ReadToken treats a quote specially only at the
// start of a token, and a bracket can be part of a token such as "a[", which is why ScanNode looks
// at the single characters of a token.
bool IsDelimiter(char c)
{
    switch (c) {
    case ' ': case '\t': case '\n': case '\r':
    case '<': case '>': case '=': case '\\': case '/': case '?': case '!':
        return true;
    default:
        return false;
    }
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct Entity {
    std::string_view code;  // after the "&"
    char replacement;
};
// Checked in this order.
constexpr Entity kEntities[] = {{"lt;", '<'}, {"amp;", '&'}, {"gt;", '>'}, {"apos;", '\''}, {"quot;", '"'}};

} // namespace

CXmlCore::~CXmlCore() = default;

// ---- scanning helpers ------------------------------------------------------------------------

int32_t CXmlCore::Find(char c, int32_t from) const
{
    // A start outside the text counts as not found, so callers may pass positions such as i + 1 or
    // at + 4 without checking the end first.
    if (from < 0 || from >= Length())
        return kNotFound;
    const size_t at = m_text.find(c, static_cast<size_t>(from));
    return at == std::string::npos ? kNotFound : static_cast<int32_t>(at);
}

int32_t CXmlCore::Find(std::string_view s, int32_t from) const
{
    if (from < 0 || from >= Length())
        return kNotFound;
    const size_t at = m_text.find(s, static_cast<size_t>(from));
    return at == std::string::npos ? kNotFound : static_cast<int32_t>(at);
}

int32_t CXmlCore::SkipWhitespace(int32_t from) const
{
    int32_t i = std::max<int32_t>(from, 0);
    while (i < Length() && IsWhitespace(m_text[static_cast<size_t>(i)]))
        ++i;
    return i;
}

// Skips leading whitespace and returns false only at the end of the text. left and right are
// inclusive, and next is where the following read starts. For a quoted token, left and right
// exclude the quotes: with "ab" and its opening quote at 5, left is 6, right is 7 and next is 9.
bool CXmlCore::ReadToken(int32_t from, Token& token) const
{
    const int32_t i = SkipWhitespace(from);
    const int32_t end = Length();
    if (i >= end) {
        token = {end, end, end, false};
        return false;
    }
    const char c = m_text[static_cast<size_t>(i)];
    if (c == '"' || c == '\'') {
        const int32_t close = Find(c, i + 1);
        token.quoted = true;
        token.left = i + 1;
        // Without a closing quote the token runs to the end of the text. An empty value gives
        // right = left - 1, which TokenText turns into an empty view.
        token.right = close == kNotFound ? end - 1 : close - 1;
        token.next = close == kNotFound ? end : close + 1;
        return true;
    }
    token.quoted = false;
    token.left = i;
    if (IsDelimiter(c)) {
        token.right = i;
        token.next = i + 1;
        return true;
    }
    int32_t j = i;
    while (j < end && !IsDelimiter(m_text[static_cast<size_t>(j)]))
        ++j;
    token.right = j - 1;
    token.next = j;
    return true;
}

// The view points into m_text, so it must not be used after Replace or SetDocument has changed the
// text.
std::string_view CXmlCore::TokenText(const Token& token) const
{
    if (token.right < token.left)
        return {};
    return std::string_view(m_text).substr(static_cast<size_t>(token.left),
                                           static_cast<size_t>(token.right - token.left + 1));
}

bool CXmlCore::IsDelimiterToken(const Token& token, char c) const
{
    // The quoted test is needed because an attribute value of ">" consists of the same single
    // character as the end of a tag.
    return !token.quoted && token.left == token.right && At(token.left) == c;
}

// A token matches when it spells the wanted name's beginning and the wanted name ends there or
// goes on with " ", "=", "/" or "[" (so "item" matches "item", never "items" or "it").
bool CXmlCore::NameMatches(std::string_view token, std::string_view wanted, XmlNameCase nameCase)
{
    if (token.size() > wanted.size())
        return false;
    for (size_t i = 0; i < token.size(); ++i) {
        const bool same = nameCase == XmlNameCase::Exact ? token[i] == wanted[i]
                                                         : LowerAscii(token[i]) == LowerAscii(wanted[i]);
        if (!same)
            return false;
    }
    if (token.size() == wanted.size())
        return true;
    const char c = wanted[token.size()];
    return c == ' ' || c == '=' || c == '/' || c == '[';
}

// Records hold no names. The name is read from the text behind the "<" each time, so an edit
// leaves no copy to update.
bool CXmlCore::TagMatches(int index, std::string_view name, XmlNameCase nameCase) const
{
    Token token;
    if (!ReadToken(m_elements[static_cast<size_t>(index)].startTagLeft + 1, token))
        return false;
    return NameMatches(TokenText(token), name, nameCase);
}

// Classifies the node that begins at `at` and sets `next` to where scanning goes on.
int CXmlCore::ScanNode(int32_t at, int32_t& next) const
{
    const int32_t end = Length();
    // Each XML_NODE_NONE result below leaves next at the end of the text.
    next = end;
    if (At(at) != '<') {
        if (at >= end)
            return XML_NODE_NONE;
        const int32_t lt = Find('<', at);
        next = lt == kNotFound ? end : lt;
        for (int32_t i = at; i < next; ++i)
            if (!IsWhitespace(m_text[static_cast<size_t>(i)]))
                return XML_NODE_TEXT;
        return XML_NODE_WHITESPACE;
    }
    if (at + 2 >= end)
        return XML_NODE_NONE;
    const char c1 = At(at + 1);
    if (c1 == '?') {
        const int32_t close = Find("?>", at + 2);
        if (close == kNotFound)
            return XML_NODE_NONE;
        next = close + 2;
        return XML_NODE_PROCESSING_INSTRUCTION;
    }
    if (c1 == '!') {
        const char c2 = At(at + 2);
        if (c2 == '[' || c2 == '-') {
            // The search for the end of a comment starts behind the opening "<!--", so the dashes
            // of "<!-->" cannot count as its end as well.
            const int32_t close = c2 == '[' ? Find("]]>", at + 3) : Find("-->", at + 4);
            if (close == kNotFound)
                return XML_NODE_NONE;
            next = close + 3;
            return c2 == '[' ? XML_NODE_CDATA : XML_NODE_COMMENT;
        }
        // A declaration: its internal subset in brackets may hold ">" characters.
        int depth = 0;
        Token token;
        int32_t from = at + 2;
        while (ReadToken(from, token)) {
            from = token.next;
            if (token.quoted)
                continue;
            if (depth <= 0 && IsDelimiterToken(token, '>')) {
                next = token.next;
                return XML_NODE_DOCTYPE;
            }
            // In <!DOCTYPE a [<!ENTITY b "c">]> the first ">" is met at depth 1 and passed over;
            // "]" brings the depth back to 0 and the last ">" ends the node. Quoted tokens were
            // skipped above, so brackets inside them do not count.
            for (const char c : TokenText(token)) {
                if (c == '[')
                    ++depth;
                else if (c == ']')
                    --depth;
            }
        }
        return XML_NODE_NONE;
    }
    if (c1 == '/')
        return XML_NODE_NONE;
    // Only the "<" is stepped over, so scanning goes on inside the start tag and not behind the
    // element.
    next = at + 1;
    return XML_NODE_ELEMENT;
}

// ---- parsing ---------------------------------------------------------------------------------

void CXmlCore::ReserveRecord()
{
    // Growing can move the whole table, so a reference into m_elements does not survive this call
    // unless there was room already. The step is half the size but at least 1, because half of a
    // one-record table would be 0.
    if (static_cast<size_t>(m_nextFree) >= m_elements.size()) {
        const size_t size = m_elements.size();
        m_elements.resize(size + std::max<size_t>(size / 2, 1));
    }
}

int CXmlCore::TakeRecord()
{
    ReserveRecord();
    const int index = m_nextFree++;
    // The slot may still hold a record of an earlier document or one that ParseElement gave back,
    // so it is reset before use.
    m_elements[static_cast<size_t>(index)] = XmlElementRecord{};
    return index;
}

int CXmlCore::Fail(const char* format, std::string_view tagName)
{
    // Stores the message, gives back the record taken last and returns the -1 that ParseElement
    // passes on. The name is copied because a view has no terminating null, and cut to 256
    // characters so that it fits beside the fixed text. Formats without %s ignore it.
    char message[64 + 256];
    const std::string name(tagName.substr(0, 256));
    std::snprintf(message, sizeof message, format, name.c_str());
    m_error = message;
    --m_nextFree;
    return -1;
}

// Parses one element whose start tag is the next one after the parent's scan position (the
// parent's end-tag left while it is being parsed). Returns the new record index, 0 when the
// parent's end tag comes first, -1 on error.
int CXmlCore::ParseElement(int parent, int depth)
{
    // In "<a><b/></a>" the start tag of a spans 0 to 2 and its end tag 7 to 10; b gets 3 and 6 for
    // its start tag, 5 and 6 for its end. The record is taken before it is known whether a start
    // tag follows, so the path that meets an end tag has to give it back.
    const int index = TakeRecord();
    // These lambdas look the records up again at each use, because the recursive call below can
    // enlarge m_elements and would leave a stored reference dangling.
    auto rec = [this, index]() -> XmlElementRecord& { return m_elements[static_cast<size_t>(index)]; };
    auto par = [this, parent]() -> XmlElementRecord& { return m_elements[static_cast<size_t>(parent)]; };
    rec().startTagLeft = par().endTagLeft;
    rec().parent = parent;

    Token token;
    std::string_view tagName;
    for (;;) {
        const int32_t lt = Find('<', rec().startTagLeft);
        if (lt == kNotFound)
            return Fail("Element tag not found", {});
        rec().startTagLeft = lt;
        // The parent's endTagLeft follows each "<" tried here. When that turns out to be an end
        // tag, the parent already points at it, past any comment or CDATA section that contains a
        // "<" of its own.
        par().endTagLeft = lt;
        if (!ReadToken(lt + 1, token))
            return Fail("Abrupt end within tag", {});
        if (token.quoted)
            return Fail("Tag starts with quote", {});
        const char first = At(token.left);
        if (first == '!' || first == '?') {
            int32_t next = 0;
            // Comments, CDATA sections, declarations and processing instructions get no record;
            // the search for a start tag resumes behind them.
            if (ScanNode(lt, next) == XML_NODE_NONE)
                return Fail("Invalid node", {});
            rec().startTagLeft = next;
            continue;
        }
        if (first == '/') {
            --m_nextFree;
            return 0;
        }
        // Each nested element costs one level of recursion, so this limit bounds the stack a
        // deeply nested document can use.
        if (depth > kMaxDepth)
            return Fail("Element nesting too deep", {});
        // This view stays valid across the recursion, since parsing does not change m_text.
        tagName = TokenText(token);
        const int32_t gt = Find('>', token.next);
        if (gt == kNotFound)
            return Fail("End of tag not found", {});
        rec().startTagRight = gt;
        break;
    }

    const int32_t gt = rec().startTagRight;
    // In a self-closing tag endTagLeft is the "/" and both right ends are the same ">".
    // IsEmptyElement later recognises the element by endTagLeft lying before startTagRight.
    if (At(gt - 1) == '/') {
        rec().endTagLeft = gt - 1;
        rec().endTagRight = gt;
        return index;
    }

    // A provisional value: while children are parsed, this is where the search for the next one
    // begins, and after each child it moves to just behind that child.
    rec().endTagLeft = gt + 1;
    int previous = 0;
    for (;;) {
        const int child = ParseElement(index, depth + 1);
        if (child < 0)
            return -1;
        if (child == 0)
            break;
        if (previous == 0)
            rec().firstChild = child;
        else
            m_elements[static_cast<size_t>(previous)].nextSibling = child;
        previous = child;
        rec().endTagLeft = m_elements[static_cast<size_t>(child)].endTagRight + 1;
    }

    const int32_t lt = Find('<', rec().endTagLeft);
    if (lt == kNotFound)
        return Fail("End tag of %s element not found", tagName);
    rec().endTagLeft = lt;
    if (!ReadToken(lt + 1, token) || !IsDelimiterToken(token, '/'))
        return Fail("Expecting end tag of element %s", tagName);
    if (!ReadToken(token.next, token) || !NameMatches(TokenText(token), tagName, XmlNameCase::Exact))
        return Fail("End tag does not correspond to %s", tagName);
    // Tokens between the name and the ">" of the end tag are passed over without a check.
    while (ReadToken(token.next, token)) {
        if (IsDelimiterToken(token, '>')) {
            rec().endTagRight = token.left;
            return index;
        }
    }
    return Fail("End tag not completed for element %s", tagName);
}

// Replaces text and table and returns the cursor to the document level. It returns false for an
// empty text, for one longer than kMaxTextLength and for one whose root element does not parse;
// the table then holds no elements. What follows the root's end tag is not examined.
bool CXmlCore::SetDocument(std::string_view text)
{
    m_nextFree = 1;
    m_currentParent = m_currentElement = m_currentChild = m_nodeKind = 0;
    // The text ends at its first NUL, as a C string would. Without a NUL, find gives npos and
    // substr keeps everything.
    text = text.substr(0, text.find('\0'));
    if (text.size() > kMaxTextLength) {
        m_error = "Document too large";
        text = {};
    }
    m_text.assign(text);

    // A first guess of one record per 64 bytes plus 8, so 6400 bytes get 108 records.
    // ReserveRecord enlarges the table for denser documents, and it is not shrunk for a smaller
    // one loaded later.
    const size_t wanted = m_text.size() / 64 + 8;
    if (m_elements.size() < wanted)
        m_elements.resize(wanted);

    bool ok = false;
    if (!m_text.empty()) {
        m_elements[0] = XmlElementRecord{};
        // Record 0 acts as the root's parent. Only a positive result counts as success, since 0
        // means that an end tag came before any start tag.
        const int root = ParseElement(0, 1);
        if (root > 0) {
            m_elements[0].firstChild = root;
            ok = true;
        }
    }
    if (!ok) {
        m_elements[0] = XmlElementRecord{};
        m_nextFree = 1;
    }
    m_currentParent = m_currentElement = m_currentChild = m_nodeKind = 0;
    return ok;
}

bool CXmlCore::HasRootElement() const
{
    return !m_elements.empty() && m_elements[0].firstChild != 0;
}

// ---- reading ---------------------------------------------------------------------------------

bool CXmlCore::FindElement(std::string_view name, XmlNameCase nameCase)
{
    if (m_elements.empty())
        return false;
    // With a current element the search starts at its next sibling, otherwise at the parent's
    // first child, so repeated calls step through the matching siblings. A miss leaves the cursor
    // where it was.
    int at = m_currentElement != 0 ? m_elements[static_cast<size_t>(m_currentElement)].nextSibling
                                   : m_elements[static_cast<size_t>(m_currentParent)].firstChild;
    for (; at != 0; at = m_elements[static_cast<size_t>(at)].nextSibling) {
        if (name.empty() || TagMatches(at, name, nameCase)) {
            m_currentElement = at;
            m_currentParent = m_elements[static_cast<size_t>(at)].parent;
            m_currentChild = 0;
            m_nodeKind = XML_NODE_ELEMENT;
            return true;
        }
    }
    return false;
}

bool CXmlCore::FindChildElement(std::string_view name, XmlNameCase nameCase)
{
    // Without a current element, the first one at this level is made current, and it stays current
    // even when the child search then fails.
    if (m_currentElement == 0 && !FindElement())
        return false;
    int at = m_currentChild != 0 ? m_elements[static_cast<size_t>(m_currentChild)].nextSibling
                                 : m_elements[static_cast<size_t>(m_currentElement)].firstChild;
    for (; at != 0; at = m_elements[static_cast<size_t>(at)].nextSibling) {
        if (name.empty() || TagMatches(at, name, nameCase)) {
            m_currentChild = at;
            m_currentElement = m_elements[static_cast<size_t>(at)].parent;
            m_currentParent = m_elements[static_cast<size_t>(m_currentElement)].parent;
            m_nodeKind = m_currentElement != 0 ? XML_NODE_ELEMENT : XML_NODE_NONE;
            return true;
        }
    }
    return false;
}

// Moves the cursor down one level, and the child found last becomes the current element. If no
// child was selected there is no current element, and the next FindElement starts at the first
// child.
bool CXmlCore::EnterElement()
{
    if (m_currentElement == 0 || m_nodeKind != XML_NODE_ELEMENT)
        return false;
    m_currentParent = m_currentElement;
    m_currentElement = m_currentChild;
    m_currentChild = 0;
    m_nodeKind = m_currentElement != 0 ? XML_NODE_ELEMENT : XML_NODE_NONE;
    return true;
}

// The reverse of EnterElement. The element being left becomes the current child, so a following
// FindChildElement goes on with its next sibling.
bool CXmlCore::LeaveElement()
{
    if (m_currentParent == 0)
        return false;
    m_currentChild = m_currentElement;
    m_currentElement = m_currentParent;
    m_currentParent = m_elements[static_cast<size_t>(m_currentParent)].parent;
    m_nodeKind = m_currentElement != 0 ? XML_NODE_ELEMENT : XML_NODE_NONE;
    return true;
}

std::string CXmlCore::GetTagName(int index) const
{
    if (!IsValidIndex(index))
        return {};
    Token token;
    if (!ReadToken(m_elements[static_cast<size_t>(index)].startTagLeft + 1, token))
        return {};
    return std::string(TokenText(token));
}

// True for "<a/>", where startTagRight is 3 and endTagLeft is 2. The index is not checked here, so
// the caller must pass a valid one.
bool CXmlCore::IsEmptyElement(int index) const
{
    const auto& r = m_elements[static_cast<size_t>(index)];
    return r.startTagRight == r.endTagLeft + 1;
}

// True for "<a></a>", where startTagRight is 2 and endTagLeft is 3. Even a single space between
// the tags makes it false.
bool CXmlCore::HasNoContent(int index) const
{
    const auto& r = m_elements[static_cast<size_t>(index)];
    return r.startTagRight == r.endTagLeft - 1;
}

std::string CXmlCore::GetElementData(int index) const
{
    if (!IsValidIndex(index))
        return {};
    const auto& r = m_elements[static_cast<size_t>(index)];
    // Only elements without child elements have data: text that surrounds a child is not returned.
    if (r.firstChild != 0 || IsEmptyElement(index))
        return {};
    constexpr std::string_view kOpen = "<![CDATA[";
    const int32_t at = SkipWhitespace(r.startTagRight + 1);
    // The shortest section, "<![CDATA[]]>", has 12 characters, so its last one is at + 11 and must
    // lie before the end tag. The content is returned without unescaping, and whatever follows the
    // section is dropped.
    if (at < Length() && m_text.compare(static_cast<size_t>(at), kOpen.size(), kOpen) == 0 && at + 11 < r.endTagLeft) {
        const int32_t close = Find("]]>", at + static_cast<int32_t>(kOpen.size()));
        if (close != kNotFound && close + 3 <= r.endTagLeft) {
            const int32_t from = at + static_cast<int32_t>(kOpen.size());
            return m_text.substr(static_cast<size_t>(from), static_cast<size_t>(close - from));
        }
    }
    return UnescapeRange(r.startTagRight + 1, r.endTagLeft);
}

// The quoted value token of attribute `name` of element `index`.
std::optional<CXmlCore::Token> CXmlCore::FindAttributeValue(int index, std::string_view name) const
{
    if (!IsValidIndex(index) || m_nodeKind != XML_NODE_ELEMENT || name.empty())
        return std::nullopt;
    Token token;
    if (!ReadToken(m_elements[static_cast<size_t>(index)].startTagLeft + 1, token))  // the tag name
        return std::nullopt;
    // For x="1" the name sets the count to 0, "=" raises it to 1 and the value raises it to 2. An
    // unquoted second token, as in x=1, gives no result.
    int sinceName = -1;  // tokens read since the matching name; -1 before it
    while (ReadToken(token.next, token)) {
        if (sinceName >= 0 && ++sinceName == 2) {
            if (token.quoted)
                return token;
            return std::nullopt;
        }
        if (token.quoted)
            continue;
        if (IsDelimiterToken(token, '/') || IsDelimiterToken(token, '>') || IsDelimiterToken(token, '?'))
            return std::nullopt;
        if (IsDelimiterToken(token, '='))
            continue;
        if (sinceName < 0 && NameMatches(TokenText(token), name, XmlNameCase::Exact))
            sinceName = 0;
    }
    return std::nullopt;
}

std::string CXmlCore::GetAttribute(int index, std::string_view name) const
{
    const auto value = FindAttributeValue(index, name);
    // A missing attribute and one with an empty value both yield an empty string;
    // FindAttributeValue tells them apart.
    if (!value)
        return {};
    return UnescapeText(TokenText(*value));
}

std::string CXmlCore::UnescapeRange(int32_t from, int32_t to) const
{
    if (to <= from)
        return {};
    return UnescapeText(std::string_view(m_text).substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
}

namespace {

// The code points a character reference may name (XML 1.0's Char production).
bool IsXmlChar(uint32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// `rest` follows an "&": the length of a character reference "#NNN;" or "#xHHH;" that names a
// character XML allows, with that character; 0 when it is none. Digits past the largest code
// point stop counting, so no number of them overflows.
size_t CharacterReference(std::string_view rest, uint32_t& code)
{
    // "#65;" gives code 65 and length 4; "#x41;" gives the same code and length 5. The length
    // includes the ";" but not the "&".
    if (rest.size() < 3 || rest[0] != '#')
        return 0;
    const bool hex = rest[1] == 'x';
    size_t i = hex ? 2 : 1;
    const size_t firstDigit = i;
    uint64_t value = 0;
    for (; i < rest.size() && rest[i] != ';'; ++i) {
        const char d = rest[i];
        int digit = -1;
        if (d >= '0' && d <= '9')
            digit = d - '0';
        else if (hex && d >= 'a' && d <= 'f')
            digit = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F')
            digit = d - 'A' + 10;
        if (digit < 0)
            return 0;
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
        // Once too large, the value is pinned just above the limit. Further digits cannot bring it
        // back into range, and IsXmlChar then refuses it.
        if (value > 0x10FFFF)
            value = 0x110000;
    }
    // This refuses a reference without digits such as "#x;", one that lacks its ";", and one whose
    // character is not allowed. code is written only on success.
    if (i == firstDigit || i >= rest.size() || !IsXmlChar(static_cast<uint32_t>(value)))
        return 0;
    code = static_cast<uint32_t>(value);
    return i + 1;
}

} // namespace

// Character references are decoded besides the five named entities: any XML document may carry
// them, and servers write quotes and apostrophes so. A reference to a code point XML does not
// allow (NUL, a surrogate, beyond U+10FFFF) is not a character: it stays as written.
std::string CXmlCore::UnescapeText(std::string_view text)
{
    // The input is read in a single pass and the output is not scanned again, so "&amp;lt;"
    // becomes "&lt;" and not "<". An "&" that starts no known reference is copied as it stands.
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '&') {
            const std::string_view rest = text.substr(i + 1);
            const auto entity = std::find_if(std::begin(kEntities), std::end(kEntities),
                                             [&](const Entity& e) { return rest.starts_with(e.code); });
            if (entity != std::end(kEntities)) {
                out += entity->replacement;
                // This moves i to the ";" and the loop's own increment steps past it: for "&lt;"
                // at 0, i becomes 3 and the next character read is at 4.
                i += entity->code.size();
                continue;
            }
            uint32_t code = 0;
            if (const size_t length = CharacterReference(rest, code)) {
                out += platform::win::WideToUtf8(std::wstring(1, static_cast<wchar_t>(code)));
                i += length;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// Both kinds of quote are escaped for attributes, because SetAttribute may put the value between
// existing quotes of either kind. In element text they need no escape.
std::string CXmlCore::EscapeText(std::string_view text, bool forAttribute)
{
    std::string out;
    out.reserve(text.size() + text.size() / 10 + 7);
    for (const char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '&': out += "&amp;"; break;
        case '>': out += "&gt;"; break;
        case '\'':
            if (forAttribute)
                out += "&apos;";
            else
                out += c;
            break;
        case '"':
            if (forAttribute)
                out += "&quot;";
            else
                out += c;
            break;
        default: out += c; break;
        }
    }
    return out;
}

size_t CXmlCore::GetDocumentLength16() const
{
    // The whole text is converted at each call. The result cannot be compared with record
    // positions, which index m_text itself.
    return platform::win::Utf8ToUtf16(m_text).size();
}

// ---- building --------------------------------------------------------------------------------

int CXmlCore::PreviousSibling(int index) const
{
    // Records link only forward, so the predecessor is found by walking from the parent's first
    // child. The result 0 means that the element is the first one.
    const int parent = m_elements[static_cast<size_t>(index)].parent;
    int previous = 0;
    for (int at = m_elements[static_cast<size_t>(parent)].firstChild; at != 0 && at != index;
         at = m_elements[static_cast<size_t>(at)].nextSibling)
        previous = at;
    return previous;
}

int CXmlCore::LastChild(int parent) const
{
    int last = 0;
    for (int at = m_elements[static_cast<size_t>(parent)].firstChild; at != 0;
         at = m_elements[static_cast<size_t>(at)].nextSibling)
        last = at;
    return last;
}

// Shifts all four positions of `root` and of every element inside it (walked without
// recursion: built documents have no depth limit).
void CXmlCore::ShiftSubtree(int root, int32_t delta)
{
    // The walk goes down to the first child where there is one, otherwise up until an element has
    // a next sibling. Arriving back at root ends it, so root's own siblings are not touched.
    int at = root;
    for (;;) {
        auto& r = m_elements[static_cast<size_t>(at)];
        r.startTagLeft += delta;
        r.startTagRight += delta;
        r.endTagLeft += delta;
        r.endTagRight += delta;
        if (r.firstChild != 0) {
            at = r.firstChild;
            continue;
        }
        while (at != root && m_elements[static_cast<size_t>(at)].nextSibling == 0)
            at = m_elements[static_cast<size_t>(at)].parent;
        if (at == root)
            return;
        at = m_elements[static_cast<size_t>(at)].nextSibling;
    }
}

// After text was inserted inside or right after element `index`: every element after it in
// document order moves by `delta`, every element containing it only with its end tag.
void CXmlCore::ShiftFollowing(int index, int32_t delta)
{
    // The element at index and its descendants keep their positions; the caller has to set those.
    // Record 0 is not shifted either, since the climb stops at the document level.
    for (int at = index; at != 0;) {
        for (int s = m_elements[static_cast<size_t>(at)].nextSibling; s != 0;
             s = m_elements[static_cast<size_t>(s)].nextSibling)
            ShiftSubtree(s, delta);
        const int parent = m_elements[static_cast<size_t>(at)].parent;
        if (parent != 0) {
            m_elements[static_cast<size_t>(parent)].endTagLeft += delta;
            m_elements[static_cast<size_t>(parent)].endTagRight += delta;
        }
        at = parent;
    }
}

bool CXmlCore::Replace(int32_t at, int32_t length, const std::string& text)
{
    // The size is checked before anything changes, so a refused edit leaves the text as it was. On
    // success only the text is different, and the caller must correct the positions.
    if (m_text.size() - static_cast<size_t>(std::clamp(length, 0, Length())) + text.size() > kMaxTextLength)
        return false;
    const int32_t start = std::clamp(at, 0, Length());
    const int32_t count = std::clamp(length, 0, Length() - start);
    m_text.replace(static_cast<size_t>(start), static_cast<size_t>(count), text);
    return true;
}

// Adds an element beside the current one, or inside it when asChild is set, and moves the cursor
// to it, so repeated calls place each new element next to the last. The text edit has three forms:
// opening a self-closing parent, filling a parent whose two tags touch, and plain insertion.
bool CXmlCore::AddElement(std::string_view name, std::string_view value, bool insertBefore, bool asChild)
{
    if (name.empty())
        return false;
    if (m_elements.empty())
        m_elements.resize(8);
    ReserveRecord();  // so that nothing can fail between changing the text and linking the record
    int parent = 0;
    int reference = 0;
    if (asChild) {
        if (m_currentElement == 0)
            return false;
        parent = m_currentElement;
        reference = m_currentChild;
    } else {
        parent = m_currentParent;
        reference = m_currentElement;
        if (parent == 0) {
            // The document level takes a single element, so a second root is refused.
            if (m_elements[0].firstChild != 0)
                return false;
            reference = 0;
            m_elements[0].endTagLeft = Length();
        }
    }

    // The document level is never "empty" or "without content": those describe a start tag.
    const bool parentEmpty = parent != 0 && IsEmptyElement(parent);
    const bool parentNoContent = parent != 0 && !parentEmpty && HasNoContent(parent);
    const auto& p = m_elements[static_cast<size_t>(parent)];

    int32_t point = 0;
    if (reference != 0) {
        const auto& ref = m_elements[static_cast<size_t>(reference)];
        point = insertBefore ? ref.startTagLeft : ref.endTagRight + 1;
    } else if (parent == 0) {
        point = insertBefore ? 0 : Length();
    } else if (parentEmpty) {
        point = p.startTagRight;
    } else {
        point = insertBefore ? p.startTagRight + 1 : p.endTagLeft;
    }
    if (!parentEmpty) {
        // Whitespace in front of the next tag is stepped over: the new element takes that tag's
        // place and its line break pushes the tag onto a new line. When text follows instead, the
        // point stays.
        const int32_t next = SkipWhitespace(point);
        if (At(next) == '<')
            point = next;
    }
    // The new record is linked behind this one, or first when it is 0. The choice must agree with
    // the text position above, or link order and document order would differ.
    const int previous = reference != 0 ? (insertBefore ? PreviousSibling(reference) : reference)
                                        : (insertBefore ? 0 : LastChild(parent));

    const std::string escaped = EscapeText(value, false);
    const auto nameLength = static_cast<int32_t>(name.size());
    std::string element;
    element.reserve(2 * name.size() + escaped.size() + 8);
    if (!escaped.empty()) {
        element.append("<").append(name).append(">").append(escaped);
        element.append("</").append(name).append(">\r\n");
    } else {
        element.append("<").append(name).append("/>\r\n");
    }

    std::string insert;
    int32_t replaceAt = point;
    int32_t replaceLength = 0;
    const std::string parentName = parentEmpty ? GetTagName(parent) : std::string();
    if (parentEmpty) {
        // Only the "/" is replaced, and the old ">" ends up closing the new end tag. Adding an
        // empty b to "<a/>" replaces position 2 and yields "<a>", "<b/>" and "</a>" on three
        // lines.
        insert = ">\r\n" + element + "</" + parentName;
        replaceAt = p.startTagRight - 1;
        replaceLength = 1;
    } else if (parentNoContent) {
        insert = "\r\n" + element;
        replaceAt = p.startTagRight + 1;
    } else {
        insert = std::move(element);
    }
    // The text is changed before a record is taken, so a refused edit leaves no record without
    // text behind it.
    if (!Replace(replaceAt, replaceLength, insert))
        return false;

    const int index = TakeRecord();
    auto& r = m_elements[static_cast<size_t>(index)];
    r.parent = parent;
    // Both special forms put a line break of two characters before the element. For "<a/>" point
    // is 3, the position right behind the new ">", so the child starts at 5.
    r.startTagLeft = parentEmpty || parentNoContent ? point + 2 : point;
    if (!escaped.empty()) {
        // "<b>hi</b>" starting at 0 gets 2, 5 and 8 here; "<b/>" gets 3, 2 and 3 in the other
        // branch.
        r.startTagRight = r.startTagLeft + nameLength + 1;
        r.endTagLeft = r.startTagRight + static_cast<int32_t>(escaped.size()) + 1;
        r.endTagRight = r.endTagLeft + nameLength + 2;
    } else {
        r.startTagRight = r.startTagLeft + nameLength + 2;
        r.endTagLeft = r.startTagRight - 1;
        r.endTagRight = r.endTagLeft + 1;
    }
    if (previous != 0) {
        r.nextSibling = m_elements[static_cast<size_t>(previous)].nextSibling;
        m_elements[static_cast<size_t>(previous)].nextSibling = index;
    } else {
        r.nextSibling = m_elements[static_cast<size_t>(parent)].firstChild;
        m_elements[static_cast<size_t>(parent)].firstChild = index;
    }
    if (parentEmpty) {
        auto& opened = m_elements[static_cast<size_t>(parent)];
        // Prepares the opened parent so that the shift below completes it. With an empty b added
        // to "<a/>", startTagRight goes from 3 to 2 and endTagLeft from 2 to 0; the delta of 11
        // then puts endTagLeft on the "<" of "</a>" at 11.
        opened.startTagRight -= 1;
        opened.endTagLeft -= static_cast<int32_t>(parentName.size()) + 1;
    }
    ShiftFollowing(index, static_cast<int32_t>(insert.size()) - replaceLength);

    if (asChild) {
        m_currentChild = index;
    } else {
        m_currentParent = parent;
        m_currentElement = index;
        m_currentChild = 0;
    }
    m_nodeKind = XML_NODE_ELEMENT;
    return true;
}

bool CXmlCore::SetAttribute(int index, std::string_view name, std::string_view value)
{
    // The element is chosen by index, yet the cursor must also stand on an element, because
    // FindAttributeValue makes the same check and would otherwise report an existing attribute as
    // missing.
    if (!IsValidIndex(index) || m_nodeKind != XML_NODE_ELEMENT || name.empty())
        return false;
    const std::string escaped = EscapeText(value, true);
    int32_t at = 0;
    int32_t length = 0;
    std::string insert;
    if (const auto existing = FindAttributeValue(index, name)) {
        // A value whose closing quote is missing or lies beyond the start tag's ">" (a parsed
        // "<a x='1>2'>") cannot be replaced without cutting into what follows the tag.
        if (existing->next - 1 >= m_elements[static_cast<size_t>(index)].startTagRight)
            return false;
        at = existing->left;
        length = existing->right - existing->left + 1;
        insert = escaped;
    } else {
        const auto& r = m_elements[static_cast<size_t>(index)];
        // A new attribute goes before the ">" or, in a self-closing tag, before the "/".
        at = IsEmptyElement(index) ? r.startTagRight - 1 : r.startTagRight;
        insert.append(" ").append(name).append("=\"").append(escaped).append("\"");
    }
    if (!Replace(at, length, insert))
        return false;
    const int32_t delta = static_cast<int32_t>(insert.size()) - length;
    auto& r = m_elements[static_cast<size_t>(index)];
    // startTagLeft stays, since the change lies inside the start tag. Turning the value "1" into
    // "10" gives a delta of 1, which moves the rest of this element, its children and all that
    // follows.
    r.startTagRight += delta;
    r.endTagLeft += delta;
    r.endTagRight += delta;
    for (int child = r.firstChild; child != 0; child = m_elements[static_cast<size_t>(child)].nextSibling)
        ShiftSubtree(child, delta);
    ShiftFollowing(index, delta);
    return true;
}

// ---- self-check ------------------------------------------------------------------------------

bool CXmlCore::CheckPositions() const
{
    // Compares the records in use with the text, which shows whether an edit has shifted the
    // positions correctly. Record 0 is left out because the document level has no tags of its own.
    for (int i = 1; i < m_nextFree; ++i) {
        const auto& r = m_elements[static_cast<size_t>(i)];
        if (At(r.startTagLeft) != '<' || At(r.startTagRight) != '>' || At(r.endTagRight) != '>')
            return false;
        if (r.startTagLeft >= r.startTagRight || r.endTagRight < r.startTagRight)
            return false;
        if (IsEmptyElement(i)) {
            if (r.endTagRight != r.startTagRight || At(r.endTagLeft) != '/')
                return false;
        } else if (At(r.endTagLeft) != '<' || r.endTagLeft <= r.startTagRight) {
            return false;
        }
        // This moves from the end of the start tag to the end of each child in turn, so children
        // must lie in link order, without overlap, and end before the parent's end tag.
        int32_t after = r.startTagRight;
        for (int c = r.firstChild; c != 0; c = m_elements[static_cast<size_t>(c)].nextSibling) {
            const auto& child = m_elements[static_cast<size_t>(c)];
            if (child.parent != i || child.startTagLeft <= after || child.endTagRight >= r.endTagLeft)
                return false;
            after = child.endTagRight;
        }
    }
    return true;
}
