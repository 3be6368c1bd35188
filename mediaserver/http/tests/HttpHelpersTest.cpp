// The media server's pure helpers: ranges, keys in URLs, dates, chunk sizes, the address.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "library/LibraryObject.h"
#include "mediaserver/http/UlvexHttpServer.h"

using namespace platform::httpapi;

namespace {

// Lets a failed check print "whole" against "partial" instead of bare enum values. The texts must
// stay distinct, since the test compares results through them.
const char* Name(RangeResult result)
{
    switch (result) {
    case RangeResult::Whole:
        return "whole";
    case RangeResult::Partial:
        return "partial";
    case RangeResult::Unsatisfiable:
        return "unsatisfiable";
    }
    // Reached only by a value that is none of the enumerators above.
    return "?";
}

// A header that cannot be read as a range is ignored and the whole file is meant; one that reads
// well but names no byte is unsatisfiable. Syntax is judged before size, which is why "bytes=abc-"
// on an empty file is still Whole.
TEST(HttpRanges, ReadsTheRangeHeaderOfAFile)
{
    struct Case {
        const char* header;
        uint64_t size;
        RangeResult result;
        // For Whole and Unsatisfiable these are 0 and the full size.
        uint64_t offset, length;
    };
    // An end past the file is cut to its last byte: "bytes=100-5000" on 1000 runs from 100 to 999,
    // which is 900 bytes. A suffix counts from the end, so "bytes=-500" starts at 1000 - 500 =
    // 500, and one longer than the file starts at 0.
    const Case cases[] = {
        {"", 1000, RangeResult::Whole, 0, 1000},
        {"bytes=0-", 1000, RangeResult::Partial, 0, 1000},
        {"bytes=-500", 1000, RangeResult::Partial, 500, 500},
        {"bytes=100-", 1000, RangeResult::Partial, 100, 900},
        {"bytes=100-5000", 1000, RangeResult::Partial, 100, 900},
        {"bytes=999-999", 1000, RangeResult::Partial, 999, 1},
        {"bytes=-5000", 1000, RangeResult::Partial, 0, 1000},
        {"bytes= 10-19", 1000, RangeResult::Partial, 10, 10},
        {"bytes=500-100", 1000, RangeResult::Whole, 0, 1000},
        {"bytes=abc-", 1000, RangeResult::Whole, 0, 1000},
        {"bytes=-", 1000, RangeResult::Whole, 0, 1000},
        {"bytes=5", 1000, RangeResult::Whole, 0, 1000},
        {"0-100", 1000, RangeResult::Whole, 0, 1000},
        {"bytes=99999999999999999999-", 1000, RangeResult::Whole, 0, 1000},   // overflows
        {"bytes=1-99999999999999999999", 1000, RangeResult::Whole, 0, 1000},
        // Starting at or past the end names no byte; neither does a suffix of nothing.
        {"bytes=2000-", 1000, RangeResult::Unsatisfiable, 0, 1000},
        {"bytes=1000-", 1000, RangeResult::Unsatisfiable, 0, 1000},
        {"bytes=1000-2000", 1000, RangeResult::Unsatisfiable, 0, 1000},
        {"bytes=-0", 1000, RangeResult::Unsatisfiable, 0, 1000},
        {"bytes=0-", 0, RangeResult::Unsatisfiable, 0, 0},
        {"bytes=-500", 0, RangeResult::Unsatisfiable, 0, 0},
        {"bytes=0-0", 0, RangeResult::Unsatisfiable, 0, 0},
        {"bytes=abc-", 0, RangeResult::Whole, 0, 0},
    };
    for (const Case& c : cases) {
        // No row expects 7, so an output that the parser leaves unwritten fails the checks below.
        uint64_t offset = 7, length = 7;
        const RangeResult result = ParseRangeHeader(c.header, c.size, offset, length);
        EXPECT_STREQ(Name(result), Name(c.result)) << c.header << " on " << c.size;
        EXPECT_EQ(offset, c.offset) << c.header << " on " << c.size;
        EXPECT_EQ(length, c.length) << c.header << " on " << c.size;
    }
}

// Under HTTP/1.1 the chunk grows with the body to keep the number of chunks bounded; under
// HTTP/1.0 the body is a single chunk of its own length.
TEST(HttpRanges, ChunkListStaysBelowTenThousandEntries)
{
    const HTTP_VERSION http11{1, 1}, http10{1, 0};
    EXPECT_EQ(BodyChunkSize(30000000, http11), 20480u);   // 1,465 chunks
    EXPECT_EQ(BodyChunkSize(50000000, http10), 50000000u);
    EXPECT_EQ(BodyChunkSize(1000, http11), 2048u);
    // The boundary: 9,998 chunks of 2,048 bytes are still accepted, while one chunk more moves to
    // the tenfold size, which brings the count down to 1,000.
    EXPECT_EQ(BodyChunkSize(2048ull * 9998, http11), 2048u);
    EXPECT_EQ(BodyChunkSize(2048ull * 9999, http11), 20480u);
    // The largest length is half the 64-bit range, so that the rounding up below cannot wrap
    // around.
    for (uint64_t length : {1ull, 20479999ull, 1ull << 30, 1ull << 40, ~0ull / 2}) {
        const uint64_t size = BodyChunkSize(length, http11);
        EXPECT_LE((length + size - 1) / size, 9999u) << length;
    }
}

TEST(HttpKeys, EscapedKeysComeBackFromTheRequestPath)
{
    // The last key contains a literal "%41". Its percent sign is escaped too, so decoding once
    // restores "%41", while decoding twice would turn it into "A".
    const std::string keys[] = {
        "bnx-fa:12",
        "bnx-ff:-1:/music/Artist/a b.mp3",
        "bnx-rf:-1:c:\\a\\b.avi",
        "bnx-02:bnx-ff:-1:/pictures/caf\xC3\xA9 %41?#.jpg",
    };
    for (const std::string& key : keys) {
        const std::string escaped = EscapeUrl(key);
        // A raw "/" or "?" left in the escaped key would be taken for a path separator or the
        // start of the query.
        EXPECT_EQ(escaped.find_first_of("/:\\ ?#"), std::string::npos) << escaped;
        EXPECT_EQ(ItemKeyFromRawUrl("/" + escaped), key);
        // The query has to go before the last slash is looked for, or the key would come out as
        // "y".
        EXPECT_EQ(ItemKeyFromRawUrl("/" + escaped + "?x=/y"), key);
        EXPECT_EQ(ItemKeyFromRawUrl("http://127.0.0.1:50000/" + escaped), key);
    }
    // Letters, digits and * - . @ _ stay as they are; other bytes become a percent sign and two
    // upper-case hex digits, so a UTF-8 character of two bytes takes two escapes.
    EXPECT_EQ(EscapeUrl("a:b\\c/d e\x01\xC3\xA9*-.@_Z9"), "a%3Ab%5Cc%2Fd%20e%01%C3%A9*-.@_Z9");

    // The last segment is taken before decoding: "/a/b%2Fc" gives "b/c", where decoding first
    // would leave only "c". A broken escape or an encoded NUL empties the whole key instead of
    // cutting it short.
    const struct {
        const char* raw;
        const char* key;
    } targets[] = {
        {"/", ""},      {"", ""},             {"/a/b%2Fc", "b/c"}, {"/x?y", "x"},
        {"/bad%zz", ""}, {"/cut%4", ""},      {"/nul%00x", ""},     {"http://host", ""},
    };
    for (const auto& t : targets)
        EXPECT_EQ(ItemKeyFromRawUrl(t.raw), t.key) << t.raw;
}

TEST(HttpKeys, RemoteUrlsAndDlnaFeatures)
{
    // The scheme is matched without regard to case and only at the start; nothing has to follow
    // the slashes.
    EXPECT_TRUE(IsRemoteUrl("HTTP://x"));
    EXPECT_TRUE(IsRemoteUrl("http://"));
    EXPECT_FALSE(IsRemoteUrl("http:/"));
    EXPECT_FALSE(IsRemoteUrl("/media/http://x"));

    // The features are those the ContentDirectory announces for the same resource: by the
    // item's content type and picture size, by the rendering, or the item's stored text.
    struct Case {
        const char* contentType;
        int width, height;
        const char* stored;
        int32_t variantKind;
        const char* features;
    };
    // The kind outranks the item's own type and size: the 3000x2000 JPEG is JPEG_LRG with CI=0 as
    // itself, but JPEG_SM with CI=1 as 0x8002.
    const Case cases[] = {
        {"audio/mpeg", 0, 0, "", 0, "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01"},
        {"video/mpeg", 0, 0, "", 0, "DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=01"},
        {"audio/x-ms-wma", 0, 0, "", 0, "DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
        {"image/jpeg", 400, 300, "", 0, "DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
        {"image/jpeg", 3000, 2000, "", 0, "DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
        {"image/jpeg", 3000, 2000, "", 0x8002, "DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_CI=1"},
        {"audio/mpeg", 0, 0, "", 0x8000, "DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01;DLNA.ORG_CI=1"},
        {"image/jpeg", 3000, 2000, "", 0x8009, "DLNA.ORG_PN=PNG_TN;DLNA.ORG_OP=01;DLNA.ORG_CI=1"},
        {"image/png", 3000, 2000, "", 0x9003, ""},
        {"image/jpeg", 3000, 2000, "", 0x800A, ""},
        {"video/mp4", 0, 0, "", 0, "DLNA.ORG_OP=01"},
        {"video/quicktime", 0, 0, "", 0, ""},
        {"", 0, 0, "", 0, ""},
        {"audio/mpeg", 0, 0, "http-get:*:audio/L16:DLNA.ORG_PN=LPCM", 0, "DLNA.ORG_PN=LPCM"},
    };
    for (const Case& c : cases) {
        CMediaItem item;
        item.m_lWidth = c.width;
        item.m_lHeight = c.height;
        item.m_strProtocolInfo = c.stored;
        EXPECT_EQ(DlnaContentFeatures(item, c.variantKind, c.contentType), c.features)
            << c.contentType << " " << std::hex << c.variantKind;
    }
}

TEST(HttpDates, FormatsUtcTimes)
{
    EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // 2000 is a leap year because 400 divides it: 951782400 / 86400 = 11016 days, which is 59 days
    // after 1 January 2000.
    EXPECT_EQ(FormatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(HttpAddress, PicksTheFirstRealAddressOrTheNamedInterface)
{
    // Returns the address in network byte order, as inet_pton stores it.
    auto a = [](const char* text) {
        in_addr in{};
        inet_pton(AF_INET, text, &in);
        return in.s_addr;
    };
    // The first three rows are each passed over for a different reason: loopback, no address, and
    // being down. That leaves eth1 as the default choice.
    const std::vector<ServerAddressRow> rows = {
        {"lo", a("127.0.0.1"), true},
        {"dummy0", a("0.0.0.0"), true},
        {"eth0", a("10.0.0.5"), false},
        {"eth1", a("192.168.1.2"), true},
        {"eth2", a("192.168.2.9"), true},
    };
    EXPECT_EQ(ChooseServerAddress(rows, ""), a("192.168.1.2"));
    EXPECT_EQ(ChooseServerAddress({}, ""), a("127.0.0.1"));
    EXPECT_EQ(ChooseServerAddress({rows[0], rows[1]}, ""), a("127.0.0.1"));
    EXPECT_EQ(ChooseServerAddress(rows, "lo"), a("127.0.0.1"));
    EXPECT_EQ(ChooseServerAddress(rows, "eth2"), a("192.168.2.9"));
    EXPECT_EQ(ChooseServerAddress(rows, "eth0"), a("10.0.0.5"));   // named: taken even when down
    EXPECT_EQ(ChooseServerAddress(rows, "192.168.2.9"), a("192.168.2.9"));
    // A name that matches nothing falls back to loopback, not to eth1, the choice made when no
    // name is given.
    EXPECT_EQ(ChooseServerAddress(rows, "wlan7"), a("127.0.0.1"));
    EXPECT_EQ(ChooseServerAddress(rows, "172.16.0.1"), a("127.0.0.1"));
}

TEST(HttpErrors, TextsForTheServersErrors)
{
    // System codes and the HTTP layer's own codes both have texts; an unknown code comes back as
    // its decimal digits, so a log line still identifies it.
    EXPECT_EQ(GetErrorText(2), "The system cannot find the file specified.");
    EXPECT_EQ(GetErrorText(ERROR_CONNECTION_INVALID), std::string(HttpErrorText(ERROR_CONNECTION_INVALID)));
    EXPECT_EQ(GetErrorText(424242), "424242");
    // Maps errno values to the codes GetErrorText takes: ENOENT becomes 2, whose text is checked
    // above.
    EXPECT_EQ(Win32ErrorFromErrno(ENOENT), 2u);
    EXPECT_EQ(Win32ErrorFromErrno(EACCES), 5u);
}

} // namespace
