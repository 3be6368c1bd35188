#pragma once
// mediaserver/xml/: XML documents for the service, the exported-library reader and the browser: one
// core with a reading and a building face.
//
// The one XML design behind CXmlDocument (building) and CXmlReader (reading).
//
// Contract
// - A document is one text plus an array of element records. Every record says where the
//   element's start tag and end tag lie in the text (byte indexes) and links the element to its
//   parent, first child and next sibling. Parsing fills the array in one pass, building inserts
//   text and shifts the recorded positions; there is no node object per element.
// - Text is UTF-8. Every character that the scanner looks at is ASCII, so byte indexes work as
//   the character indexes of a UTF-16 text would; GetDocumentLength16() gives the length in
//   UTF-16 units where a size limit is counted that way.
// - A cursor (current parent, current element, current child) moves over the records:
//   FindElement walks the current level, FindChildElement the children of the current element,
//   EnterElement and LeaveElement change level.
// - Errors: a parse failure leaves a document without a root element and keeps the message in
//   GetErrorText(). Element indexes that name no record give an empty result or false; nothing
//   here throws except std::bad_alloc.
// - Nesting deeper than kMaxDepth and texts longer than kMaxTextLength are parse errors, so
//   outside input can neither exhaust the stack nor overflow a 32-bit position.
// - Not thread-safe: one object belongs to one thread at a time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One element: the positions of its tags in the document text and its links. For an empty
// element ("<a/>") end-tag left is the "/" and end-tag right equals start-tag right.
struct XmlElementRecord {
    int32_t startTagLeft = 0;   // the "<" of the start tag
    int32_t startTagRight = 0;  // the ">" of the start tag
    int32_t endTagLeft = 0;     // the "<" of the end tag ("/" of an empty element)
    int32_t endTagRight = 0;    // the ">" of the end tag
    int32_t reserved = 0;
    int32_t parent = 0;         // record index of the parent, 0 = document level
    int32_t firstChild = 0;     // 0 = none
    int32_t nextSibling = 0;    // 0 = none
};
static_assert(sizeof(XmlElementRecord) == 32);

// How FindElement and FindChildElement compare tag names.
enum class XmlNameCase { Exact, Ignore };

// Node kinds of the scanner.
enum XmlNodeKind : int {
    XML_NODE_NONE = 0,  // end of text or an unterminated node
    XML_NODE_ELEMENT = 1,
    XML_NODE_TEXT = 2,
    XML_NODE_WHITESPACE = 4,
    XML_NODE_CDATA = 8,
    XML_NODE_PROCESSING_INSTRUCTION = 16,
    XML_NODE_COMMENT = 32,
    XML_NODE_DOCTYPE = 64,
};

class CXmlCore {
public:
    static constexpr int kMaxDepth = 256;
    static constexpr size_t kMaxTextLength = 0x3FFFFFFF;

    virtual ~CXmlCore();

    // ---- parsing -------------------------------------------------------------------------
    // Replaces the document with `text` (cut at the first NUL, as a C string ends) and parses
    // it. True when a root element was parsed; the cursor is reset to nothing either way.
    // Content after the root element is not examined.
    bool SetDocument(std::string_view text);
    bool HasRootElement() const;
    // The message of the last parse failure; a later successful parse does not clear it.
    const std::string& GetErrorText() const { return m_error; }

    // ---- reading -------------------------------------------------------------------------
    // Moves to the next element of the current level whose tag name matches `name` (empty:
    // any element): after the current element, or from the first child of the current parent
    // when there is no current element. False and no move when there is none.
    // A tag matches when it equals the whole name ("item" finds neither "items" nor "Item";
    // a name written "item attr" or "item/" still finds "item"); XmlNameCase::Ignore compares
    // ASCII letters without case for readers of files whose tag case varies.
    bool FindElement(std::string_view name = {}, XmlNameCase nameCase = XmlNameCase::Exact);
    // Moves the current child to the next matching child of the current element (taking the
    // first element of the level as current element when there is none).
    bool FindChildElement(std::string_view name = {}, XmlNameCase nameCase = XmlNameCase::Exact);
    // The current element becomes the parent and its current child the current element
    // (none after a plain FindElement, so that the next FindElement starts at the first child).
    bool EnterElement();
    // Back one level: the parent becomes the current element. False at document level.
    bool LeaveElement();

    std::string GetTagName() const { return GetTagName(m_currentElement); }
    std::string GetTagName(int index) const;
    // Text content with the five predefined entities and the character references ("&#39;",
    // "&#x26;") replaced, or a CDATA section's content
    // unchanged; empty for an element with children or an empty element.
    std::string GetCurrentData() const { return GetElementData(m_currentElement); }
    std::string GetData() const { return GetCurrentData(); }
    std::string GetElementData(int index) const;
    // The quoted value of an attribute of the element with entities replaced; empty when the
    // attribute is missing or its value is not quoted.
    std::string GetCurrentAttribute(std::string_view name) const { return GetAttribute(m_currentElement, name); }
    std::string GetAttribute(std::string_view name) const { return GetCurrentAttribute(name); }
    std::string GetAttribute(int index, std::string_view name) const;

    int GetCurrentElement() const { return m_currentElement; }
    int GetCurrentParent() const { return m_currentParent; }
    int GetCurrentChild() const { return m_currentChild; }

    // ---- building ------------------------------------------------------------------------
    // A copy of the document text.
    std::string GetDocument() const { return m_text; }
    // The document's length counted in UTF-16 units.
    size_t GetDocumentLength16() const;

    // Adds element `name` holding the escaped `value` (written "<name/>" when the value is
    // empty). By default the element goes after the current element at the current level and
    // becomes the current element; `insertBefore` puts it before, `asChild` makes it a child of
    // the current element (after, or before, the current child). False without a place for it:
    // as a child without a current element, or a second element at document level.
    bool AddElement(std::string_view name, std::string_view value, bool insertBefore = false,
                    bool asChild = false);
    // Sets an attribute of element `index` (callers pass the current element): replaces the
    // value of an existing one, else appends name="value" to the start tag.
    bool SetAttribute(int index, std::string_view name, std::string_view value);

    static std::string EscapeText(std::string_view text, bool forAttribute);
    static std::string UnescapeText(std::string_view text);

    // Self-check of the records against the text (tags where the records say, children inside
    // their parents, siblings in order); for tests and the fuzzer.
    bool CheckPositions() const;

protected:
    CXmlCore() = default;
    CXmlCore(const CXmlCore&) = default;
    CXmlCore& operator=(const CXmlCore&) = default;

private:
    struct Token {
        int32_t left = 0;
        int32_t right = -1;  // inclusive
        int32_t next = 0;
        bool quoted = false;
    };

    int32_t Length() const { return static_cast<int32_t>(m_text.size()); }
    char At(int32_t i) const { return i >= 0 && i < Length() ? m_text[static_cast<size_t>(i)] : '\0'; }
    int32_t Find(char c, int32_t from) const;
    int32_t Find(std::string_view s, int32_t from) const;
    int32_t SkipWhitespace(int32_t from) const;
    bool ReadToken(int32_t from, Token& token) const;
    std::string_view TokenText(const Token& token) const;
    bool IsDelimiterToken(const Token& token, char c) const;
    static bool NameMatches(std::string_view token, std::string_view wanted, XmlNameCase nameCase);
    bool TagMatches(int index, std::string_view name, XmlNameCase nameCase) const;
    int ScanNode(int32_t at, int32_t& next) const;

    int ParseElement(int parent, int depth);
    int Fail(const char* format, std::string_view tagName);
    void ReserveRecord();
    int TakeRecord();
    bool IsValidIndex(int index) const { return index >= 1 && index < m_nextFree; }
    bool IsEmptyElement(int index) const;
    bool HasNoContent(int index) const;
    std::optional<Token> FindAttributeValue(int index, std::string_view name) const;
    std::string UnescapeRange(int32_t from, int32_t to) const;

    int PreviousSibling(int index) const;
    int LastChild(int parent) const;
    void ShiftSubtree(int root, int32_t delta);
    void ShiftFollowing(int index, int32_t delta);
    bool Replace(int32_t at, int32_t length, const std::string& text);

    std::string m_text;
    std::string m_error;
    std::vector<XmlElementRecord> m_elements;
    int m_currentParent = 0;
    int m_currentElement = 0;
    int m_currentChild = 0;
    int m_nextFree = 1;
    int m_nodeKind = 0;
};
