/*
 * Pins down how the XML classes parse, read and build, using tables of exact results and short
 * cursor walks. The parse table gives a text to CXmlReader and checks root, error text and
 * records; the read tests move the cursor and compare names, data and attributes. The build tests
 * run steps on a CXmlDocument, compare the text byte for byte and let xmllint judge documents that
 * were built. Cursor state carries over from call to call, so the order of calls inside a test
 * matters.
 */
#include "mediaserver/xml/XmlDocument.h"
#include "mediaserver/xml/XmlReader.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using zorvan::test::HaveProgram;
using zorvan::test::Run;
using zorvan::test::TempDir;
using zorvan::test::WriteFile;

// Every document built here must be well-formed XML to an independent parser.
void ExpectXmllintAccepts(const std::string& document, const std::string& what)
{
    // ASSERT_TRUE leaves just this helper: without xmllint the failure is recorded, yet the
    // calling test runs on.
    ASSERT_TRUE(HaveProgram("xmllint")) << "xmllint (libxml2-utils) is needed";
    TempDir dir;
    const auto file = dir / "built.xml";
    WriteFile(file, document);
    const auto result = Run({"xmllint", "--noout", file.string()}, 30);
    EXPECT_EQ(result.exitCode, 0) << what << ": " << result.err << "\n" << document;
    // The exit code alone is not enough: xmllint can print a complaint, for example about an
    // undeclared namespace prefix, and still return 0, so its error output must be empty as well.
    EXPECT_EQ(result.err, "") << what;
}

// ---- parsing ---------------------------------------------------------------------------------

struct ParseCase {
    const char* what;
    // A std::string and not a C string, because one row carries a NUL. That row states its length,
    // 7: four bytes for the element, the NUL and two bytes after it.
    std::string text;
    bool ok;
    // Empty does not mean success: the empty text and the lone end tag fail without leaving a
    // message, so ok is a separate field.
    const char* error;  // expected error text ("" when none is set)
    const char* root;   // tag name of the root on success
};

// The lambdas in the rows are called on the spot, so the long texts are built while the table is
// initialised. A mismatch message names the element still open, not the end tag that was met.
const ParseCase kParseCases[] = {
    {"declaration, empty child, text", "<?xml version='1.0'?><a><b x='1'/>t</a>", true, "", "a"},
    {"comment, doctype with internal subset, PI before root",
     "<!DOCTYPE plist [ <!ENTITY e \"x>y\"> ]>\n<!-- note -->\n<?pi x?><r/>", true, "", "r"},
    {"CDATA holding markup is not an element", "<a><![CDATA[<b>]]></a>", true, "", "a"},
    {"end tag with trailing blanks", "<a><b></b ></a  >", true, "", "a"},
    {"namespaced names", "<d:x xmlns:d='u'><d:y/></d:x>", true, "", "d:x"},
    {"text before the root is passed over", "junk <a/>", true, "", "a"},
    {"empty text has no root", "", false, "", ""},
    {"only an end tag", "</a>", false, "", ""},
    {"wrong end tag", "<a><b></a>", false, "End tag does not correspond to b", ""},
    {"end tag names are case-sensitive", "<a></A>", false, "End tag does not correspond to a", ""},
    {"longer end tag name", "<a></ab>", false, "End tag does not correspond to a", ""},
    {"missing end tag", "<a>", false, "Element tag not found", ""},
    {"text without end tag", "<a>text", false, "Element tag not found", ""},
    {"unclosed start tag", "<a", false, "End of tag not found", ""},
    {"lone bracket", "<", false, "Abrupt end within tag", ""},
    {"blank after bracket", "<a>< ", false, "Abrupt end within tag", ""},
    {"quoted tag name", "<'a'>", false, "Tag starts with quote", ""},
    {"unterminated comment", "<!-- open", false, "Invalid node", ""},
    {"unterminated declaration", "<?xml version='1.0'", false, "Invalid node", ""},
    {"unterminated CDATA inside", "<a><![CDATA[x</a>", false, "Invalid node", ""},
    {"unfinished end tag", "<a></a", false, "End tag not completed for element a", ""},
    {"nesting beyond the cap", [] {
         // 257 open tags, one more than the cap. End tags are left out, so a parser that missed
         // the cap would report a missing end tag instead, and the error text tells the two apart.
         std::string s;
         for (int i = 0; i < CXmlCore::kMaxDepth + 1; ++i)
             s += "<a>";
         return s;
     }(), false, "Element nesting too deep", ""},
    {"nesting at the cap", [] {
         std::string s;
         for (int i = 0; i < CXmlCore::kMaxDepth; ++i)
             s += "<a>";
         for (int i = 0; i < CXmlCore::kMaxDepth; ++i)
             s += "</a>";
         return s;
     }(), true, "", "a"},
    {"a million open tags give an error, not a stack overflow", [] {
         // Three million bytes, far below kMaxTextLength of 0x3FFFFFFF, so it is the depth cap
         // that must stop this text and not the length cap.
         std::string s;
         for (int i = 0; i < 1000000; ++i)
             s += "<a>";
         return s;
     }(), false, "Element nesting too deep", ""},
    {"text ends at a NUL", std::string("<a/>\0<b", 7), true, "", "a"},
};

TEST(XmlParse, TableOfDocumentsAndErrorTexts)
{
    for (const auto& c : kParseCases) {
        SCOPED_TRACE(c.what);
        CXmlReader reader(c.text);
        EXPECT_EQ(reader.HasRootElement(), c.ok);
        EXPECT_EQ(reader.GetErrorText(), c.error);
        EXPECT_TRUE(reader.CheckPositions());
        if (c.ok) {
            ASSERT_TRUE(reader.FindElement());
            EXPECT_EQ(reader.GetTagName(), c.root);
        } else {
            EXPECT_FALSE(reader.FindElement()) << "a failed parse leaves no elements to walk";
        }
    }
}

TEST(XmlParse, ErrorTextStaysAfterALaterSuccessAndSetDocumentReportsTheRoot)
{
    CXmlDocument doc;
    EXPECT_FALSE(doc.HasRootElement());
    EXPECT_FALSE(doc.SetDocument("<a><b></a>"));
    EXPECT_TRUE(doc.SetDocument("<a/>"));
    EXPECT_TRUE(doc.HasRootElement());
    // The message still comes from the failed text before the last parse, so callers must judge a
    // parse by its result or HasRootElement and not by an empty error text.
    EXPECT_EQ(doc.GetErrorText(), "End tag does not correspond to b");
    EXPECT_FALSE(doc.SetDocument(""));
    EXPECT_FALSE(doc.HasRootElement());
    EXPECT_EQ(doc.GetDocument(), "");

    // The parser ends a start tag at its first ">", so this value runs past the tag; replacing
    // it would cut into the content.
    const std::string crossing = "<a x='1>2'>t</a>";
    ASSERT_TRUE(doc.SetDocument(crossing));
    ASSERT_TRUE(doc.FindElement());
    // Counting from 0, the start tag ends at byte 7, the bracket inside the value, while the
    // closing quote is byte 9. SetAttribute refuses and leaves the text as it was.
    EXPECT_FALSE(doc.SetAttribute(doc.GetCurrentElement(), "x", "3"));
    EXPECT_EQ(doc.GetDocument(), crossing);
    EXPECT_TRUE(doc.CheckPositions());
}

// ---- reading ---------------------------------------------------------------------------------

TEST(XmlRead, WalksLevelsWithFindEnterAndLeave)
{
    CXmlReader reader("<?xml version='1.0'?><a><b x='1'/>t<c>v</c><bb/><B/></a>");
    ASSERT_TRUE(reader.HasRootElement());
    EXPECT_EQ(reader.GetTagName(), "") << "no current element before the first move";
    EXPECT_FALSE(reader.LeaveElement()) << "nothing to leave at document level";
    EXPECT_FALSE(reader.EnterElement()) << "nothing to enter without a current element";

    ASSERT_TRUE(reader.FindElement());
    EXPECT_EQ(reader.GetTagName(), "a");
    EXPECT_EQ(reader.GetCurrentData(), "") << "an element with children has no data";
    EXPECT_FALSE(reader.FindElement()) << "a second root is not read";
    EXPECT_EQ(reader.GetTagName(), "a") << "a failed search keeps the position";

    // The root has no current child yet, so entering leaves no current element and the next search
    // starts at b, the first child.
    ASSERT_TRUE(reader.EnterElement());
    ASSERT_TRUE(reader.FindElement("c"));
    EXPECT_EQ(reader.GetCurrentData(), "v");
    EXPECT_FALSE(reader.FindElement("b")) << "the search goes forward from the current element";
    EXPECT_EQ(reader.GetTagName(), "c");
    EXPECT_FALSE(reader.FindElement("b")) << "\"b\" matches neither \"bb\" nor \"B\"";
    ASSERT_TRUE(reader.FindElement("b", XmlNameCase::Ignore));
    EXPECT_EQ(reader.GetTagName(), "B");

    ASSERT_TRUE(reader.LeaveElement());
    EXPECT_EQ(reader.GetTagName(), "a");
    EXPECT_FALSE(reader.LeaveElement());

    // Leaving made B the current child of the root. Nothing follows B, so the search fails
    // although the first child is a b.
    EXPECT_FALSE(reader.FindChildElement("b")) << "the child search goes on after the child we left";
}

TEST(XmlRead, FindChildElementMovesAChildCursorAndEnterTakesIt)
{
    CXmlReader reader("<a><b x='1'/>t<c>v</c><bb/></a>");
    ASSERT_TRUE(reader.FindElement());
    ASSERT_TRUE(reader.FindChildElement("b"));
    EXPECT_EQ(reader.GetTagName(), "a") << "the current element stays";
    EXPECT_EQ(reader.GetAttribute(reader.GetCurrentChild(), "x"), "1");
    EXPECT_EQ(reader.GetElementData(reader.GetCurrentChild()), "") << "an empty element has no data";
    ASSERT_TRUE(reader.FindChildElement());
    EXPECT_EQ(reader.GetTagName(reader.GetCurrentChild()), "c");
    ASSERT_TRUE(reader.EnterElement());
    EXPECT_EQ(reader.GetTagName(), "c");
    ASSERT_TRUE(reader.FindElement());
    EXPECT_EQ(reader.GetTagName(), "bb");
}

TEST(XmlRead, FindChildElementStartsAtTheRootWithoutACurrentElement)
{
    CXmlReader reader("<plist><dict><key>k</key></dict></plist>");
    ASSERT_TRUE(reader.FindChildElement("dict"));
    EXPECT_EQ(reader.GetTagName(), "plist");
    ASSERT_TRUE(reader.EnterElement());
    EXPECT_EQ(reader.GetTagName(), "dict");
    // dict has no current child, unlike plist at the first EnterElement, so this call leaves no
    // current element and key is searched for from the first child.
    ASSERT_TRUE(reader.EnterElement());
    ASSERT_TRUE(reader.FindElement("key"));
    EXPECT_EQ(reader.GetData(), "k");
}

TEST(XmlRead, IndexesThatNameNoElementGiveEmptyResults)
{
    CXmlReader reader("<a x='1'/>");
    ASSERT_TRUE(reader.FindElement());
    // The one element is record 1. 0 stands for the document level, 2 is the first index past the
    // records, and the other two lie outside on either side.
    for (const int index : {-1, 0, 2, 1000}) {
        EXPECT_EQ(reader.GetTagName(index), "") << index;
        EXPECT_EQ(reader.GetElementData(index), "") << index;
        EXPECT_EQ(reader.GetAttribute(index, "x"), "") << index;
    }
    EXPECT_EQ(reader.GetAttribute(1, "x"), "1");
}

struct DataCase {
    const char* text;
    const char* data;  // of the root element
};

// Plain text comes back with its blanks and even an embedded comment as written, whereas blanks
// around a CDATA section are dropped and its content is not decoded. References without the
// closing semicolon stay as they are.
const DataCase kDataCases[] = {
    {"<a>&lt;x&gt; &amp;#xD;</a>", "<x> &#xD;"},   // decoded once: "&amp;" makes no reference
    {"<a>&apos;&quot;&amp;amp;</a>", "'\"&amp;"},
    {"<a>&unknown; &amp &lt</a>", "&unknown; &amp &lt"},
    {"<a><![CDATA[<b>&amp;]]></a>", "<b>&amp;"},
    {"<a>\n  <![CDATA[x]]>\n</a>", "x"},
    {"<a><![CDATA[]]></a>", ""},
    {"<a>  spaced  </a>", "  spaced  "},
    {"<a>t<!-- c -->u</a>", "t<!-- c -->u"},
    {"<a></a>", ""},
    {"<a/>", ""},
    {"<a>Bj\xC3\xB6rk \xF0\x9D\x84\x9E</a>", "Bj\xC3\xB6rk \xF0\x9D\x84\x9E"},
};

// Character references: decimal and hex decoded to UTF-8; what names no XML character, or is
// not a complete reference, stays as written.
const DataCase kReferenceCases[] = {
    {"<a>Pictures &#39;n&#39; &#34;More&#34;</a>", "Pictures 'n' \"More\""},
    {"<a>&#x26;&#x3C;&#X41;</a>", "&<&#X41;"},
    {"<a>&#xe9;&#xE9;&#233;</a>", "\xC3\xA9\xC3\xA9\xC3\xA9"},
    {"<a>&#x1D11E;&#x10FFFF;</a>", "\xF0\x9D\x84\x9E\xF4\x8F\xBF\xBF"},
    {"<a>&#9;&#10;&#13;</a>", "\t\n\r"},
    {"<a>&#0;&#x0;&#8;&#xD800;&#xDFFF;&#xFFFE;&#xFFFF;&#x110000;</a>", "&#0;&#x0;&#8;&#xD800;&#xDFFF;&#xFFFE;&#xFFFF;&#x110000;"},
    {"<a>&#99999999999999999999999;&#x;&#;&#12&#x4g;&# 65;</a>", "&#99999999999999999999999;&#x;&#;&#12&#x4g;&# 65;"},
    {"<a>&amp;#39;&#38;#39;</a>", "&#39;&#39;"},
};

TEST(XmlRead, ElementDataDecodesCharacterReferences)
{
    // &#38;#39; must give &#39; and not an apostrophe: the & that comes out of a reference is not
    // read again as the start of one. Of the control characters in the table 9, 10 and 13 are
    // decoded while 0 and 8 stay as written, and 0x10FFFF is decoded while 0x110000 is not.
    for (const auto& c : kReferenceCases) {
        CXmlReader reader(c.text);
        ASSERT_TRUE(reader.FindElement()) << c.text;
        EXPECT_EQ(reader.GetCurrentData(), c.data) << c.text;
    }
    CXmlReader reader("<a t=\"Rock &#x26; Roll&#39;s\"/>");
    ASSERT_TRUE(reader.FindElement());
    EXPECT_EQ(reader.GetAttribute("t"), "Rock & Roll's") << "attribute values decode them too";
}

TEST(XmlRead, ElementDataResolvesEntitiesAndKeepsCdata)
{
    for (const auto& c : kDataCases) {
        CXmlReader reader(c.text);
        ASSERT_TRUE(reader.FindElement()) << c.text;
        EXPECT_EQ(reader.GetCurrentData(), c.data) << c.text;
    }
}

struct AttributeCase {
    const char* tag;
    const char* name;
    const char* value;
};

// Names must match in full and in case: id must not be found in the tail of parentID, ID does not
// find id, and the x that is the value of title is not taken for the attribute x. An empty value
// stands for a missing attribute as well as an unquoted one.
const AttributeCase kAttributeCases[] = {
    {"<a x='1'/>", "x", "1"},
    {"<a x = \"1\" />", "x", "1"},
    {"<a y='2' x=\"a&amp;b&quot;\"></a>", "x", "a&b\""},
    {"<a x=1/>", "x", ""},
    {"<a x/>", "x", ""},
    {"<a/>", "x", ""},
    {"<a parentID='1' id='5'/>", "id", "5"},
    {"<a id='5'/>", "ID", ""},
    {"<a xmlns:dc='urn:dc'/>", "xmlns:dc", "urn:dc"},
    {"<a title='x' x='2'/>", "x", "2"},
};

TEST(XmlRead, AttributesAreQuotedValuesOfExactlyMatchingNames)
{
    for (const auto& c : kAttributeCases) {
        CXmlReader reader(c.tag);
        ASSERT_TRUE(reader.FindElement()) << c.tag;
        EXPECT_EQ(reader.GetAttribute(c.name), c.value) << c.tag << " " << c.name;
    }
    CXmlReader reader("<a x='1'/>");
    EXPECT_EQ(reader.GetCurrentAttribute("x"), "") << "no current element";
}

// ---- building --------------------------------------------------------------------------------

TEST(XmlBuild, AddingIntoAnEmptyRootOpensItAndSiblingsFollow)
{
    CXmlDocument doc;
    ASSERT_TRUE(doc.AddElement("DIDL-Lite", ""));
    EXPECT_EQ(doc.GetDocument(), "<DIDL-Lite/>\r\n");
    EXPECT_FALSE(doc.AddElement("second", "")) << "one root only";
    // Leaves no current element inside the root, so the next AddElement makes a child. Without
    // this step the call would ask for a second root and be refused.
    ASSERT_TRUE(doc.EnterElement());
    // The root is still an empty element without an end tag, so its slash has to go and a full end
    // tag is written behind the child.
    ASSERT_TRUE(doc.AddElement("item", ""));
    EXPECT_EQ(doc.GetDocument(), "<DIDL-Lite>\r\n<item/>\r\n</DIDL-Lite>\r\n");
    ASSERT_TRUE(doc.AddElement("container", ""));
    EXPECT_EQ(doc.GetDocument(), "<DIDL-Lite>\r\n<item/>\r\n<container/>\r\n</DIDL-Lite>\r\n");
    EXPECT_TRUE(doc.CheckPositions());
    ExpectXmllintAccepts(doc.GetDocument(), "opened root");
}

TEST(XmlBuild, SettingAnAttributeAgainReplacesOnlyItsValueEscaped)
{
    CXmlDocument doc;
    ASSERT_TRUE(doc.AddElement("a", ""));
    // Inserts six bytes before the slash, which moves from byte 2 to byte 8; the recorded end of
    // the tag has to move along.
    ASSERT_TRUE(doc.SetAttribute(doc.GetCurrentElement(), "x", "1"));
    EXPECT_EQ(doc.GetDocument(), "<a x=\"1\"/>\r\n");
    ASSERT_TRUE(doc.SetAttribute(doc.GetCurrentElement(), "y", "R&B \"live\" <'>"));
    ASSERT_TRUE(doc.SetAttribute(doc.GetCurrentElement(), "x", "longer"));
    EXPECT_EQ(doc.GetDocument(), "<a x=\"longer\" y=\"R&amp;B &quot;live&quot; &lt;&apos;&gt;\"/>\r\n");
    ASSERT_TRUE(doc.SetAttribute(doc.GetCurrentElement(), "x", ""));
    EXPECT_EQ(doc.GetAttribute("x"), "");
    EXPECT_EQ(doc.GetAttribute("y"), "R&B \"live\" <'>");
    EXPECT_TRUE(doc.CheckPositions());
    ExpectXmllintAccepts(doc.GetDocument(), "attributes");
    EXPECT_FALSE(doc.SetAttribute(0, "z", "1")) << "the document record has no tag";
    EXPECT_FALSE(doc.SetAttribute(7, "z", "1")) << "no such element";
}

TEST(XmlBuild, EscapesElementTextAndAttributeValues)
{
    // Quotes are escaped in attribute values but not in element text. Escaping twice changes the
    // text again, as &amp; becomes &amp;amp;, so callers must pass raw text.
    struct Case {
        const char* text;
        bool attribute;
        const char* escaped;
    } const cases[] = {
        {"a<b>&c", false, "a&lt;b&gt;&amp;c"},
        {"it's \"x\"", false, "it's \"x\""},
        {"it's \"x\"", true, "it&apos;s &quot;x&quot;"},
        {"&amp;", true, "&amp;amp;"},
        {"", true, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CXmlDocument::EscapeText(c.text, c.attribute), c.escaped) << c.text;
}

// A sequence of building steps and the exact text it must give.
struct BuildCase {
    const char* what;
    const char* start;  // parsed first ("" = empty document)
    std::function<bool(CXmlDocument&)> steps;
    const char* text;
};

const BuildCase kBuildCases[] = {
    {"value is escaped", "", [](CXmlDocument& d) { return d.AddElement("a", "x<y & z"); },
     "<a>x&lt;y &amp; z</a>\r\n"},
    {"after a parsed element", "<r><a/></r>",
     [](CXmlDocument& d) { return d.FindElement() && d.EnterElement() && d.FindElement("a") && d.AddElement("b", "1"); },
     "<r><a/><b>1</b>\r\n</r>"},
    {"into an element without content", "<r></r>",
     [](CXmlDocument& d) { return d.FindElement() && d.EnterElement() && d.AddElement("b", ""); },
     "<r>\r\n<b/>\r\n</r>"},
    {"into an empty element with attributes", "<r a='1' />",
     [](CXmlDocument& d) { return d.FindElement() && d.EnterElement() && d.AddElement("b", "v"); },
     "<r a='1' >\r\n<b>v</b>\r\n</r>"},
    {"as child, then a second child after it", "<r><a/></r>",
     [](CXmlDocument& d) {
         // The root stays the current element through both calls, so c1 and c2 become siblings and
         // not parent and child. Without a current child c1 goes behind the last one.
         return d.FindElement() && d.AddElement("c1", "", false, true) && d.AddElement("c2", "", false, true);
     },
     "<r><a/><c1/>\r\n<c2/>\r\n</r>"},
    {"as child before the current child", "<r>\n <a/>\n <b/>\n</r>",
     [](CXmlDocument& d) {
         // FindChildElement takes the root as current element and b as current child. The new
         // element goes in right at the start of b, so the blank that indented b now stands before
         // x.
         return d.FindChildElement("b") && d.AddElement("x", "", true, true);
     },
     "<r>\n <a/>\n <x/>\r\n<b/>\n</r>"},
    {"before the first element of a level", "<r>\n<a/></r>",
     [](CXmlDocument& d) {
         return d.FindElement() && d.EnterElement() && d.FindElement("a") && d.AddElement("z", "", true);
     },
     "<r>\n<z/>\r\n<a/></r>"},
    {"a deep element shifts every containing end tag", "<r><s><t/></s><u/></r>",
     [](CXmlDocument& d) {
         // Adding n inserts ten bytes, eight for the element and two for CR LF, so the end tags of
         // s and r and the whole of u move by ten. After two LeaveElement calls r is current with
         // s as its current child; EnterElement returns to s and the search finds u. The attribute
         // lands in the right place only if the record of u moved too.
         return d.FindElement() && d.EnterElement() && d.FindElement("s") && d.EnterElement() &&
                d.FindElement("t") && d.AddElement("n", "1") && d.LeaveElement() && d.LeaveElement() &&
                d.EnterElement() && d.FindElement("u") && d.SetAttribute(d.GetCurrentElement(), "k", "v");
     },
     "<r><s><t/><n>1</n>\r\n</s><u k=\"v\"/></r>"},
    {"attribute on a parent shifts its children", "<r><a>1</a><b/></r>",
     [](CXmlDocument& d) {
         // The attribute takes ten bytes, with & written as five, so b moves from byte 11 to byte
         // 21 before c is placed behind it.
         return d.FindElement() && d.SetAttribute(d.GetCurrentElement(), "x", "&") && d.EnterElement() &&
                d.FindElement("b") && d.AddElement("c", "2");
     },
     "<r x=\"&amp;\"><a>1</a><b/><c>2</c>\r\n</r>"},
    {"after the declaration of a document without root", "<?xml version=\"1.0\"?>",
     [](CXmlDocument& d) { return d.AddElement("root", ""); }, "<?xml version=\"1.0\"?><root/>\r\n"},
};

TEST(XmlBuild, TableOfBuildingSteps)
{
    for (const auto& c : kBuildCases) {
        SCOPED_TRACE(c.what);
        CXmlDocument doc(c.start);
        ASSERT_TRUE(c.steps(doc));
        EXPECT_EQ(doc.GetDocument(), c.text);
        // The text can be right while the records are wrong, which might not show until a later
        // edit, so the records are checked on their own.
        EXPECT_TRUE(doc.CheckPositions());
        CXmlReader again(doc.GetDocument());
        EXPECT_TRUE(again.HasRootElement()) << again.GetErrorText();
        ExpectXmllintAccepts(doc.GetDocument(), c.what);
    }
}

TEST(XmlBuild, RefusesWhatHasNoPlace)
{
    CXmlDocument doc;
    EXPECT_FALSE(doc.AddElement("a", "", false, true)) << "a child needs a current element";
    EXPECT_FALSE(doc.AddElement("", "x")) << "an element needs a name";
    EXPECT_EQ(doc.GetDocument(), "");
}

// Builds a document the way the DIDL-Lite writer does and reads it back.
TEST(XmlBuild, DidlLiteDocumentReadsBackAndIsWellFormed)
{
    struct Item {
        const char* id;
        const char* title;
        const char* url;
        const char* protocolInfo;
    } const items[] = {
        {"bnx-fa:1", "Rock & Roll <Live>", "http://127.0.0.1:2869/a?x=1&y=2", "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01"},
        {"bnx-fv:2", "\"Quoted\" 'title' \xC3\xA9\xF0\x9D\x84\x9E", "http://127.0.0.1:2869/b", "http-get:*:video/mpeg:*"},
        {"bnx-fi:3", "", "http://127.0.0.1:2869/c", "http-get:*:image/jpeg:*"},
    };
    CXmlDocument doc;
    ASSERT_TRUE(doc.AddElement("DIDL-Lite", ""));
    ASSERT_TRUE(doc.SetAttribute(doc.GetCurrentElement(), "xmlns", "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/"));
    // The prefixes dc, upnp and dlna are used below; undeclared they would make xmllint complain.
    ASSERT_TRUE(doc.SetAttribute(doc.GetCurrentElement(), "xmlns:dc", "http://purl.org/dc/elements/1.1/"));
    ASSERT_TRUE(doc.SetAttribute(doc.GetCurrentElement(), "xmlns:upnp", "urn:schemas-upnp-org:metadata-1-0/upnp/"));
    ASSERT_TRUE(doc.SetAttribute(doc.GetCurrentElement(), "xmlns:dlna", "urn:schemas-dlna-org:metadata-1-0/"));
    // The root's attributes must be set before this call: after it there is no current element,
    // and SetAttribute refuses index 0.
    ASSERT_TRUE(doc.EnterElement());
    for (const auto& item : items) {
        ASSERT_TRUE(doc.AddElement("item", ""));
        ASSERT_TRUE(doc.SetAttribute(doc.GetCurrentElement(), "id", item.id));
        ASSERT_TRUE(doc.SetAttribute(doc.GetCurrentElement(), "parentID", "0"));
        ASSERT_TRUE(doc.SetAttribute(doc.GetCurrentElement(), "restricted", "true"));
        ASSERT_TRUE(doc.EnterElement());
        ASSERT_TRUE(doc.AddElement("dc:title", item.title));
        ASSERT_TRUE(doc.AddElement("upnp:class", "object.item"));
        ASSERT_TRUE(doc.AddElement("res", item.url));
        // Goes on res, which AddElement has just made current; once upnp:albumArtURI is added it
        // would land there instead.
        ASSERT_TRUE(doc.SetAttribute(doc.GetCurrentElement(), "protocolInfo", item.protocolInfo));
        ASSERT_TRUE(doc.SetAttribute(doc.GetCurrentElement(), "size", "3000"));
        ASSERT_TRUE(doc.AddElement("upnp:albumArtURI", item.url));
        ASSERT_TRUE(doc.SetAttribute(doc.GetCurrentElement(), "dlna:profileID", "JPEG_TN"));
        // The item becomes current again, so the next one is added behind it instead of inside it.
        ASSERT_TRUE(doc.LeaveElement());
        ASSERT_TRUE(doc.CheckPositions());
    }
    const std::string text = doc.GetDocument();
    ExpectXmllintAccepts(text, "DIDL-Lite");
    // Both characters stand once in the document, in the second title. The rest is ASCII, one unit
    // per byte, so the difference is 1 + 2 = 3.
    EXPECT_EQ(doc.GetDocumentLength16(), text.size() - 3)
        << "the e-acute is one UTF-16 unit in two bytes, the clef two units in four bytes";

    CXmlDocument reader(text);
    ASSERT_TRUE(reader.FindElement());
    EXPECT_EQ(reader.GetTagName(), "DIDL-Lite");
    ASSERT_TRUE(reader.EnterElement());
    for (const auto& item : items) {
        SCOPED_TRACE(item.id);
        ASSERT_TRUE(reader.FindElement("item"));
        EXPECT_EQ(reader.GetAttribute("id"), item.id);
        EXPECT_EQ(reader.GetAttribute("parentID"), "0");
        ASSERT_TRUE(reader.EnterElement());
        // Searches run forward, so names must be asked for in the order they were written;
        // upnp:class is passed over on the way to res.
        ASSERT_TRUE(reader.FindElement("dc:title"));
        EXPECT_EQ(reader.GetData(), item.title);
        ASSERT_TRUE(reader.FindElement("res"));
        EXPECT_EQ(reader.GetData(), item.url);
        EXPECT_EQ(reader.GetAttribute("protocolInfo"), item.protocolInfo);
        EXPECT_EQ(reader.GetAttribute("size"), "3000");
        ASSERT_TRUE(reader.FindElement("upnp:albumArtURI"));
        EXPECT_EQ(reader.GetAttribute("dlna:profileID"), "JPEG_TN");
        EXPECT_FALSE(reader.FindElement());
        ASSERT_TRUE(reader.LeaveElement());
    }
    // The cursor stands on the third item, so this shows that no further item was written and that
    // the loop took them one after another.
    EXPECT_FALSE(reader.FindElement("item"));
}

} // namespace
