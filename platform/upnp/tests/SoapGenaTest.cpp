/*
 * Checks the SOAP and GENA text functions through tables of inputs and expected results, and the
 * subscription limits of EventPublisher through its public calls. SOAP requests are wrapped by a
 * small helper and parsed, while generated responses are fed back into the request parser so that
 * writing and reading are held to the same format. The escaping functions are compared with fixed
 * strings, and one of them also with a slow reference over pseudo-random text. Parsers report
 * refusal through an empty optional, so a test asserts success before it looks inside a result.
 * The subscription test depends on order, since each grant uses up room that later steps count on.
 */
#include "platform/upnp/EventPublisher.h"
#include "platform/upnp/GenaMessage.h"
#include "platform/upnp/SoapMessage.h"
#include "platform/upnp/TextUtil.h"

#include <gtest/gtest.h>

namespace platform::upnp {
namespace {

// The body goes in verbatim, so callers must pass finished XML with its own namespace declarations
// and escapes. The prefix s is already bound here to the SOAP envelope namespace.
std::string Envelope(const std::string& body)
{
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" + body + "</s:Body></s:Envelope>";
}

// The header splits at the '#' into service type and action, with surrounding blanks and the
// quotes both optional. The quoted and padded value holding urn:x#A gives "urn:x" and "A"; a
// missing '#' or an empty half refuses the whole value.
TEST(SoapMessage, SplitsTheSoapActionHeader)
{
    // When ok is false, type and action are only fillers and are not compared.
    struct Case {
        const char* value;
        bool ok;
        const char* type;
        const char* action;
    };
    const Case cases[] = {
        {"\"urn:schemas-upnp-org:service:ConnectionManager:1#GetProtocolInfo\"", true,
         "urn:schemas-upnp-org:service:ConnectionManager:1", "GetProtocolInfo"},
        {"urn:x:service:Y:1#Do", true, "urn:x:service:Y:1", "Do"},
        {" \"urn:x#A\" ", true, "urn:x", "A"},
        {"urn:x:service:Y:1", false, "", ""},
        {"#Action", false, "", ""},
        {"\"urn:x#\"", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        const auto parsed = ParseSoapActionHeader(c.value);
        EXPECT_EQ(c.ok, parsed.has_value()) << c.value;
        // Both conditions matter: the first keeps an empty optional from being dereferenced, the
        // second skips the fillers when a value was accepted against expectation.
        if (parsed && c.ok) {
            EXPECT_EQ(c.type, parsed->serviceType);
            EXPECT_EQ(c.action, parsed->action);
        }
    }
}

TEST(SoapMessage, ReadsTheActionAndItsArguments)
{
    // One request covers plain text, CDATA, an empty element and entities. Arguments come back in
    // document order, which the indexes below rely on.
    const auto request = ParseSoapRequest(Envelope(
        "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
        "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
        "<Filter><![CDATA[dc:title,res]]></Filter><SortCriteria></SortCriteria>"
        "<SearchCriteria>a &amp; b &lt; c</SearchCriteria></u:Browse>"));
    ASSERT_TRUE(request);
    EXPECT_EQ("urn:schemas-upnp-org:service:ContentDirectory:1", request->serviceType);
    EXPECT_EQ("Browse", request->action);
    // This has to be an assertion, because a shorter list would make the indexed reads below run
    // past its end.
    ASSERT_EQ(5u, request->arguments.size());
    EXPECT_EQ("ObjectID", request->arguments[0].name);
    EXPECT_EQ("0", request->arguments[0].value);
    EXPECT_EQ("dc:title,res", request->arguments[2].value);
    // An empty element still counts as an argument with an empty value. Dropping it would shift
    // SearchCriteria from index 4 to 3.
    EXPECT_EQ("", request->arguments[3].value);
    // Entities are decoded exactly once, so "a &amp; b &lt; c" arrives as "a & b < c".
    EXPECT_EQ("a & b < c", request->arguments[4].value);

    // The default namespace on the action element works as well as a prefix.
    const auto plain = ParseSoapRequest(Envelope("<GetProtocolInfo xmlns=\"urn:x:service:Y:1\"/>"));
    ASSERT_TRUE(plain);
    EXPECT_EQ("GetProtocolInfo", plain->action);
    EXPECT_TRUE(plain->arguments.empty());
}

// Each text breaks a different rule: no XML, a cut-off document, an Envelope outside the SOAP
// namespace, no Body, an empty Body, an action without a namespace, an argument with a child
// element, a DOCTYPE that defines entities, and a reference to an undefined entity.
TEST(SoapMessage, RefusesMalformedEnvelopes)
{
    const char* const cases[] = {
        "",
        "not xml at all",
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>",
        "<Envelope><Body><u:A xmlns:u=\"urn:x\"/></Body></Envelope>",
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"/>",
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body/></s:Envelope>",
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><A/></s:Body></s:Envelope>",
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:A xmlns:u=\"urn:x\"><B><C/></B></u:A></s:Body></s:Envelope>",
        ("<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]>"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:A xmlns:u=\"urn:x\"><B>&b;</B></u:A></s:Body></s:Envelope>"),
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:A xmlns:u=\"urn:x\"><B>&undefined;</B></u:A></s:Body></s:Envelope>",
    };
    for (const char* text : cases)
        EXPECT_FALSE(ParseSoapRequest(text)) << text;
}

// Round trip through the writer and the parser, which catches a value escaped too little or twice.
// The fault is checked by substrings instead, so its remaining layout may change without breaking
// the test.
TEST(SoapMessage, WritesResponsesAndFaultsThatReadBack)
{
    const std::string response =
        FormatSoapResponse("urn:x:service:Y:1", "GetProtocolInfo", {{"Source", "a<b>&\"c\""}, {"Sink", ""}});
    // A response is an envelope too; reading it as a request shows its parts.
    const auto read = ParseSoapRequest(response);
    ASSERT_TRUE(read);
    // The writer is given the bare action name and adds the suffix "Response" itself.
    EXPECT_EQ("GetProtocolInfoResponse", read->action);
    ASSERT_EQ(2u, read->arguments.size());
    EXPECT_EQ("a<b>&\"c\"", read->arguments[0].value);
    EXPECT_EQ("Sink", read->arguments[1].name);

    const std::string fault = FormatSoapFault(402, "Invalid Args");
    EXPECT_NE(std::string::npos, fault.find("<errorCode>402</errorCode>"));
    EXPECT_NE(std::string::npos, fault.find("<errorDescription>Invalid Args</errorDescription>"));
    EXPECT_NE(std::string::npos, fault.find("<faultcode>s:Client</faultcode>"));
}

// Full escaping replaces all five markup characters, both quotes included, and leaves other bytes
// alone, so the two bytes of a UTF-8 é pass through unchanged.
TEST(SoapMessage, EscapesEveryMarkupCharacterWhereverItStands)
{
    // In the first long row '&' sits at index 15, the last byte of a sixteen-byte block, and '<'
    // at index 32, the first byte of the third. The second long row has markup at indexes 0 and
    // 32.
    const struct {
        const char* text;
        const char* escaped;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"&", "&amp;"},
        {"<a href='x'>\"q\" & r</a>", "&lt;a href=&apos;x&apos;&gt;&quot;q&quot; &amp; r&lt;/a&gt;"},
        {"ends with <", "ends with &lt;"},
        {"Caf\xc3\xa9 &&", "Caf\xc3\xa9 &amp;&amp;"},
        // Markup on either side of sixteen-byte steps and in a short tail.
        {"0123456789abcde&0123456789abcdef<>x'", "0123456789abcde&amp;0123456789abcdef&lt;&gt;x&apos;"},
        {"&0123456789abcdef0123456789abcde\"", "&amp;0123456789abcdef0123456789abcde&quot;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.escaped, XmlEscape(c.text)) << c.text;
        // Starting from "x" proves that the function appends and keeps what the string already
        // held. XmlEscape must give the same text without that prefix.
        std::string appended = "x";
        AppendXmlEscaped(appended, c.text);
        EXPECT_EQ(std::string("x") + c.escaped, appended) << c.text;
    }
}

// What element text must escape, one character at a time: the reference the fast form is
// checked against.
std::string TextEscapedOneByOne(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The '>' test looks back at the input, not at the output, and needs i >= 2 so that the
        // unsigned index can't wrap. In "]>]]]>" the '>' at index 1 stays, while the one at index
        // 5 follows two brackets and becomes "&gt;".
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>' && i >= 2 && text[i - 1] == ']' && text[i - 2] == ']')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// Element text needs less escaping than attribute text: quotes and a lone '>' may stand, but "]]>"
// is not allowed in XML character data, so its '>' is replaced.
TEST(SoapMessage, ElementTextEscapesOnlyWhatWouldEndOrOpenMarkup)
{
    // The three long rows put the brackets at indexes 14 and 15, 15 and 16, then 16 and 17. That
    // places the block boundary after, between and before them.
    const struct {
        const char* text;
        const char* escaped;
    } cases[] = {
        {"", ""},
        {"<item id=\"1\" a='2'>x</item>", "&lt;item id=\"1\" a='2'>x&lt;/item>"},
        {"a & b", "a &amp; b"},
        {"]]>", "]]&gt;"},
        {"]>]]]>", "]>]]]&gt;"},
        {"] ]>", "] ]>"},
        // "]]>" across the sixteen-byte steps: the brackets in one block, the ">" in the next.
        {"0123456789abcd]]>x", "0123456789abcd]]&gt;x"},
        {"0123456789abcde]]>0123456789abcdef", "0123456789abcde]]&gt;0123456789abcdef"},
        {"0123456789abcdef]]>\"", "0123456789abcdef]]&gt;\""},
    };
    for (const auto& c : cases) {
        std::string appended = "x";
        AppendXmlTextEscaped(appended, c.text);
        EXPECT_EQ(std::string("x") + c.escaped, appended) << c.text;
    }
    // Every placement of the characters that matter, against the one-by-one form.
    const char alphabet[] = {'a', ']', '>', '<', '&', '"'};
    // A fixed seed makes each run produce the same texts, so a failure can be repeated. The
    // unsigned multiplication wraps by definition.
    uint32_t seed = 12345;
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 69 and start over, which covers the empty text, exact multiples of
        // sixteen and short tails after as many as four full blocks.
        std::string text(static_cast<size_t>(round % 70), 'a');
        for (char& c : text) {
            seed = seed * 1103515245u + 12345u;
            // The array has no terminating zero, so sizeof gives 6, the number of characters. The
            // upper bits are used because the low bits of such a generator repeat after short
            // periods.
            c = alphabet[(seed >> 16) % sizeof alphabet];
        }
        // A fresh string is needed in each round, since the function appends to what it is given.
        std::string escaped;
        AppendXmlTextEscaped(escaped, text);
        ASSERT_EQ(TextEscapedOneByOne(text), escaped) << text;
    }
    // What a SOAP answer carries reads back as it was.
    const std::string didl = "<DIDL-Lite><item id=\"a&amp;b\"><dc:title>]]> \"q\" & 'r'</dc:title></item></DIDL-Lite>";
    const auto read = ParseSoapRequest(FormatSoapResponse("urn:x:service:Y:1", "Browse", {{"Result", didl}}));
    ASSERT_TRUE(read);
    ASSERT_EQ(1u, read->arguments.size());
    EXPECT_EQ(didl, read->arguments[0].value);
}

TEST(Gena, ReadsCallbackHeaders)
{
    // The extra parentheses keep commas inside braces from being taken as separators between macro
    // arguments.
    EXPECT_EQ((std::vector<std::string>{"http://10.0.0.2:4000/ev"}), ParseCallbackHeader("<http://10.0.0.2:4000/ev>"));
    EXPECT_EQ((std::vector<std::string>{"http://a/", "http://b/"}), ParseCallbackHeader(" <http://a/> <http://b/>"));
    EXPECT_FALSE(ParseCallbackHeader(""));
    EXPECT_FALSE(ParseCallbackHeader("http://a/"));
    EXPECT_FALSE(ParseCallbackHeader("<http://a/"));
    // Text outside the angle brackets refuses the whole header, even though a complete URL was
    // read before it.
    EXPECT_FALSE(ParseCallbackHeader("<http://a/>junk"));
}

// The host must be a numeric IPv4 address; names, user parts and out-of-range octets are refused.
// The scheme matches in any case, a missing port becomes 80 and a missing path becomes "/".
TEST(Gena, AcceptsOnlyHttpUrlsWithAnAddress)
{
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        uint16_t port;
        const char* path;
    };
    // Port 65536 is one more than a uint16_t can hold, so it would turn into 0 if it were narrowed
    // without a check. Blanks and line breaks can't stand in the target of an HTTP request line,
    // hence the two refused paths.
    const Case cases[] = {
        {"http://127.0.0.1:4004/cb/1", true, "127.0.0.1", 4004, "/cb/1"},
        {"HTTP://10.1.2.3/", true, "10.1.2.3", 80, "/"},
        {"http://10.1.2.3", true, "10.1.2.3", 80, "/"},
        {"http://10.1.2.3:0/", false, "", 0, ""},
        {"http://10.1.2.3:65536/", false, "", 0, ""},
        {"http://10.1.2.3:x/", false, "", 0, ""},
        {"http://host.example/", false, "", 0, ""},
        {"http://user@10.1.2.3/", false, "", 0, ""},
        {"https://10.1.2.3/", false, "", 0, ""},
        {"http://10.1.2.3/a b", false, "", 0, ""},
        {"http://10.1.2.3/a\r\nX: y", false, "", 0, ""},
        {"http://999.1.2.3/", false, "", 0, ""},
        {"http:///path", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        const auto url = ParseHttpUrl(c.url);
        EXPECT_EQ(c.ok, url.has_value()) << c.url;
        if (url && c.ok) {
            EXPECT_EQ(c.host, url->host);
            EXPECT_EQ(c.port, url->port);
            EXPECT_EQ(c.path, url->path);
        }
    }
}

// A missing or unreadable timeout gives 1800, and so do "infinite" and numbers too large for an
// integer. Short requests are raised: "Second-1" becomes 60. The prefix matches in any case but
// can't be left out.
TEST(Gena, ReadsTimeouts)
{
    struct Case {
        const char* value;   // null: header absent
        int seconds;
    };
    const Case cases[] = {
        {nullptr, 1800}, {"Second-300", 300}, {"second-300", 300}, {"Second-infinite", 1800},
        {"Second-99999999", 1800}, {"Second-99999999999999999999999", 1800}, {"Second-1", 60},
        {"Second--5", 1800}, {"300", 1800}, {"Second-", 1800},
    };
    for (const Case& c : cases) {
        const std::string value = c.value ? c.value : "";
        // An absent header is passed as a null pointer, not as an empty string; the local value
        // exists only to give the other rows an address.
        EXPECT_EQ(c.seconds, ParseTimeoutHeader(c.value ? &value : nullptr, 1800, 60, 1800)) << (c.value ? c.value : "none");
    }
}

TEST(Gena, PropertySetsEscapeValues)
{
    // The first value must come through unchanged and the second must be escaped. Each name is
    // used as the element name.
    const std::string set = FormatPropertySet({{"SourceProtocolInfo", "http-get:*:audio/mpeg:*,"}, {"X", "<&>"}});
    EXPECT_NE(std::string::npos,
              set.find("<e:property><SourceProtocolInfo>http-get:*:audio/mpeg:*,</SourceProtocolInfo></e:property>"));
    EXPECT_NE(std::string::npos, set.find("<X>&lt;&amp;&gt;</X>"));
    EXPECT_NE(std::string::npos, set.find("xmlns:e=\"urn:schemas-upnp-org:event-1-0\""));
}


// Two limits apply to a subscription, one for each callback host and one for the whole service,
// and going over either is answered with 503.
TEST(Gena, OneHostTakesAtMostItsShareOfTheSubscriptions)
{
    // Nothing is sent: no subscription here has its initial event taken up.
    EventPublisher publisher;
    publisher.AddService("/cds/event", {"SystemUpdateID"}, [](const std::string&, std::string* value) {
        *value = "0";
        return true;
    });
    // The number becomes the last octet of the address, so each number stands for a separate host
    // while port and path stay the same.
    auto callbackOf = [](int host) {
        return std::vector<HttpUrl>{{"10.9.0." + std::to_string(host), 80, "/cb"}};
    };
    using Publisher = EventPublisher;
    // Fills host 1 exactly to its limit. These are assertions because the later count takes each
    // grant for certain.
    for (size_t i = 0; i < Publisher::kMaxSubscriptionsPerHost; ++i)
        ASSERT_EQ(publisher.Subscribe("/cds/event", callbackOf(1), 300).status, 200) << i;
    EXPECT_EQ(publisher.Subscribe("/cds/event", callbackOf(1), 300).status, 503);
    EXPECT_EQ(publisher.Subscribe("/cds/event", callbackOf(2), 300).status, 200) << "another host keeps its place";

    // The service's own cap still holds over many hosts.
    size_t granted = Publisher::kMaxSubscriptionsPerHost + 1;
    // The count starts with the full share of host 1 plus the single grant of host 2, so filling
    // goes on from host 3. Both loops test the total, which stops the inner one in the middle of a
    // host's share once the service is full.
    for (int host = 3; granted < Publisher::kMaxSubscriptionsPerService; ++host)
        for (size_t i = 0; i < Publisher::kMaxSubscriptionsPerHost && granted < Publisher::kMaxSubscriptionsPerService; ++i) {
            ASSERT_EQ(publisher.Subscribe("/cds/event", callbackOf(host), 300).status, 200);
            ++granted;
        }
    // Refused calls must leave no entry behind: the 503 given to host 1 does not show in this
    // count.
    EXPECT_EQ(publisher.SubscriptionCount("/cds/event"), Publisher::kMaxSubscriptionsPerService);
    EXPECT_EQ(publisher.Subscribe("/cds/event", callbackOf(200), 300).status, 503);
}

} // namespace
} // namespace platform::upnp
