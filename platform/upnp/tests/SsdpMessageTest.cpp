/*
 * Checks SSDP handling in the order a datagram passes through it: text is parsed into a message, a
 * search is read from that message, and the search target is matched against the advertised
 * targets. Messages made by the formatting functions go back through the same parser, so both
 * sides must agree on the format. Mostly table-driven, with a label that names the failing row.
 * Parsing accepts any well-formed message, while the rules about MAN, MX and ST belong to the
 * later search step.
 */
#include "platform/upnp/SsdpMessage.h"

#include <gtest/gtest.h>

namespace platform::upnp {
namespace {

// The kind is compared only when ok is true; refused rows leave it value-initialised.
struct ParseCase {
    const char* name;
    std::string datagram;
    bool ok;
    SsdpKind kind;
};

// The first line decides the kind. Lines may end in a bare line feed, but the blank line that
// closes the headers is required, and a header needs both a colon and a name.
TEST(SsdpMessage, ParsesTheThreeKindsAndRejectsTheRest)
{
    const ParseCase cases[] = {
        {"search", "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ssdp:all\r\n\r\n",
         true, SsdpKind::MSearch},
        {"bare line feeds", "M-SEARCH * HTTP/1.1\nST: ssdp:all\n\n", true, SsdpKind::MSearch},
        {"notify", "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n\r\n", true, SsdpKind::Notify},
        {"response", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", true, SsdpKind::Response},
        {"no end of headers", "M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n", false, {}},
        {"other method", "GET / HTTP/1.1\r\n\r\n", false, {}},
        {"target not *", "M-SEARCH / HTTP/1.1\r\n\r\n", false, {}},
        {"header without colon", "M-SEARCH * HTTP/1.1\r\nST ssdp:all\r\n\r\n", false, {}},
        {"empty header name", "M-SEARCH * HTTP/1.1\r\n: x\r\n\r\n", false, {}},
        {"NUL byte", std::string("M-SEARCH * HTTP/1.1\r\nST: a\0b\r\n\r\n", 29), false, {}},
        {"short status", "HTTP/1.1 20\r\n\r\n", false, {}},
        {"empty", "", false, {}},
    };
    for (const ParseCase& c : cases) {
        const auto message = ParseSsdpMessage(c.datagram);
        EXPECT_EQ(c.ok, message.has_value()) << c.name;
        if (message && c.ok) {
            EXPECT_EQ(c.kind, message->kind) << c.name;
        }
    }
}

TEST(SsdpMessage, RefusesTooManyHeadersAndOversizedDatagrams)
{
    std::string many = "NOTIFY * HTTP/1.1\r\n";
    // The loop includes its bound, so it writes kMaxSsdpHeaders + 1 headers, one more than the
    // limit. Numbered names keep them distinct, so the result doesn't depend on how repeated
    // headers are treated.
    for (size_t i = 0; i <= kMaxSsdpHeaders; ++i)
        many += "X" + std::to_string(i) + ": v\r\n";
    // The closing blank line is added so that the number of headers, not a missing end, causes the
    // refusal.
    EXPECT_FALSE(ParseSsdpMessage(many + "\r\n"));
    // The filler alone is kMaxSsdpDatagram bytes long, so the whole text exceeds the limit
    // whatever its value, and with just one header the other limit plays no part.
    std::string big = "NOTIFY * HTTP/1.1\r\nX: " + std::string(kMaxSsdpDatagram, 'a') + "\r\n\r\n";
    EXPECT_FALSE(ParseSsdpMessage(big));
}

// The name is sent as "st" and looked up as "ST" and "St". Blanks around the value are removed,
// and a header that was not sent gives a null pointer.
TEST(SsdpMessage, HeadersAreFoundInAnyCaseAndTrimmed)
{
    const auto message = ParseSsdpMessage("M-SEARCH * HTTP/1.1\r\nst:   ssdp:all  \r\n\r\n");
    ASSERT_TRUE(message);
    ASSERT_NE(nullptr, message->Header("ST"));
    EXPECT_EQ("ssdp:all", *message->Header("St"));
    EXPECT_EQ(nullptr, message->Header("MX"));
}

// The headers field holds complete lines without the request line and the closing blank line,
// which the loop adds. The delay is compared only for accepted rows.
struct SearchCase {
    const char* name;
    const char* headers;
    bool multicast;
    bool ok;
    int delay;
};

TEST(SsdpMessage, ReadsValidSearches)
{
    // An MX of 120 is lowered to 5, but a number too long for an integer is refused, as are
    // negative numbers and words. Without MX a multicast search is refused, while a unicast one is
    // accepted with a delay of 0. MAN may be unquoted, but its value must be ssdp:discover.
    const SearchCase cases[] = {
        {"quoted MAN", "MAN: \"ssdp:discover\"\r\nMX: 3\r\nST: ssdp:all\r\n", true, true, 3},
        {"unquoted MAN", "MAN: ssdp:discover\r\nMX: 1\r\nST: ssdp:all\r\n", true, true, 1},
        {"large MX is capped", "MAN: \"ssdp:discover\"\r\nMX: 120\r\nST: ssdp:all\r\n", true, true, 5},
        {"huge MX is capped", "MAN: \"ssdp:discover\"\r\nMX: 99999999999999999999\r\nST: ssdp:all\r\n", true, false, 0},
        {"MX zero", "MAN: \"ssdp:discover\"\r\nMX: 0\r\nST: ssdp:all\r\n", true, true, 0},
        {"no MX on multicast", "MAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n", true, false, 0},
        {"no MX on unicast", "MAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n", false, true, 0},
        {"negative MX", "MAN: \"ssdp:discover\"\r\nMX: -1\r\nST: ssdp:all\r\n", true, false, 0},
        {"text MX", "MAN: \"ssdp:discover\"\r\nMX: soon\r\nST: ssdp:all\r\n", true, false, 0},
        {"wrong MAN", "MAN: \"ssdp:alive\"\r\nMX: 1\r\nST: ssdp:all\r\n", true, false, 0},
        {"no ST", "MAN: \"ssdp:discover\"\r\nMX: 1\r\n", true, false, 0},
        {"empty ST", "MAN: \"ssdp:discover\"\r\nMX: 1\r\nST:\r\n", true, false, 0},
    };
    for (const SearchCase& c : cases) {
        const auto message = ParseSsdpMessage(std::string("M-SEARCH * HTTP/1.1\r\n") + c.headers + "\r\n");
        // All rows must parse as messages, so a refusal further down comes from ReadSearch alone.
        ASSERT_TRUE(message) << c.name;
        const auto search = ReadSearch(*message, c.multicast);
        EXPECT_EQ(c.ok, search.has_value()) << c.name;
        if (search && c.ok) {
            EXPECT_EQ(c.delay, search->delaySeconds) << c.name;
        }
    }
}

// "ssdp:all" returns all targets in their given order, and other searches at most one. Device
// versions are backward compatible: an advertised MediaServer:2 also answers a search for version
// 1, but not one for version 3.
TEST(SsdpMessage, MatchesSearchTargets)
{
    const std::string udn = "uuid:11111111-2222-3333-4444-555555555555";
    // Each USN is the UDN, then "::" and the type, except for the entry of the UDN itself, where
    // the USN is just the UDN.
    const std::vector<SsdpTarget> targets = {
        {"upnp:rootdevice", udn + "::upnp:rootdevice"},
        {udn, udn},
        {"urn:schemas-upnp-org:device:MediaServer:2", udn + "::urn:schemas-upnp-org:device:MediaServer:2"},
        {"urn:schemas-upnp-org:service:ConnectionManager:1", udn + "::urn:schemas-upnp-org:service:ConnectionManager:1"},
    };
    struct Case {
        const char* target;
        std::vector<std::string> usns;
    };
    // The row for MediaServer:1 expects a USN ending in version 1, though no such target is in the
    // list; the answer is rewritten to the version that was asked for.
    const Case cases[] = {
        {"ssdp:all", {targets[0].usn, targets[1].usn, targets[2].usn, targets[3].usn}},
        {"upnp:rootdevice", {targets[0].usn}},
        {"uuid:11111111-2222-3333-4444-555555555555", {udn}},
        {"urn:schemas-upnp-org:device:MediaServer:2", {targets[2].usn}},
        {"urn:schemas-upnp-org:device:MediaServer:1", {udn + "::urn:schemas-upnp-org:device:MediaServer:1"}},
        {"urn:schemas-upnp-org:device:MediaServer:3", {}},
        {"urn:schemas-upnp-org:service:ConnectionManager:1", {targets[3].usn}},
        {"urn:schemas-upnp-org:service:ContentDirectory:1", {}},
        {"uuid:other", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> usns;
        for (const SsdpTarget& found : MatchSearch(targets, c.target))
            usns.push_back(found.usn);
        EXPECT_EQ(c.usns, usns) << c.target;
    }
    // A search for an older version is answered with the searched type.
    const auto older = MatchSearch(targets, "urn:schemas-upnp-org:device:MediaServer:1");
    ASSERT_EQ(1u, older.size());
    EXPECT_EQ("urn:schemas-upnp-org:device:MediaServer:1", older[0].type);
}

// Formatting followed by parsing must give back the same values, which also proves that the output
// has a proper start line and closing blank line.
TEST(SsdpMessage, FormattedMessagesParseBack)
{
    const SsdpTarget target{"upnp:rootdevice", "uuid:abc::upnp:rootdevice"};
    const std::string location = "http://127.0.0.1:2869/upnphost/x/description.xml";

    const auto alive = ParseSsdpMessage(FormatAlive(target, location, 1800, 1900));
    ASSERT_TRUE(alive);
    EXPECT_EQ(SsdpKind::Notify, alive->kind);
    EXPECT_EQ("ssdp:alive", *alive->Header("NTS"));
    EXPECT_EQ("max-age=1800", *alive->Header("CACHE-CONTROL"));
    EXPECT_EQ(location, *alive->Header("LOCATION"));
    EXPECT_EQ(target.usn, *alive->Header("USN"));
    // The port in HOST comes from the last argument of FormatAlive.
    EXPECT_EQ("239.255.255.250:1900", *alive->Header("HOST"));

    const auto byebye = ParseSsdpMessage(FormatByebye(target, 1900));
    ASSERT_TRUE(byebye);
    EXPECT_EQ("ssdp:byebye", *byebye->Header("NTS"));
    // A byebye has no LOCATION, as the device is leaving and there is no description to fetch.
    EXPECT_EQ(nullptr, byebye->Header("LOCATION"));

    const auto response = ParseSsdpMessage(FormatSearchResponse(target, location, 1800, std::chrono::system_clock::now()));
    ASSERT_TRUE(response);
    EXPECT_EQ(SsdpKind::Response, response->kind);
    EXPECT_EQ(200, response->status);
    EXPECT_EQ("upnp:rootdevice", *response->Header("ST"));
    // For EXT and DATE only presence is checked; the date comes from the current clock, so its
    // text differs from run to run.
    EXPECT_NE(nullptr, response->Header("EXT"));
    EXPECT_NE(nullptr, response->Header("DATE"));

    const auto search = ParseSsdpMessage(FormatSearch("ssdp:all", 2, 1900));
    ASSERT_TRUE(search);
    // Reading it as multicast applies the stricter rules, so the formatted search must carry an MX
    // as well.
    ASSERT_TRUE(ReadSearch(*search, true));
}

TEST(SsdpMessage, HttpDateIsRfc1123)
{
    // A value-initialised time point is the epoch of the clock, which gives a fixed text with a
    // known weekday and zero-padded day.
    EXPECT_EQ("Thu, 01 Jan 1970 00:00:00 GMT", HttpDate(std::chrono::system_clock::time_point{}));
    EXPECT_NE(std::string::npos, ServerHeaderValue().find(" UPnP/1.0 "));
}

} // namespace
} // namespace platform::upnp
