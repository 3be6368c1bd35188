// The request parser on its own: what it takes from a byte stream and what it refuses.
#include "platform/httpapi/RequestParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace platform::httpapi;

namespace {

// Defaults describe a run that fed nothing: an empty input yields NeedMore, no requests and status
// 0. `result` is overwritten after each Feed call, so it holds the last one; `errorStatus` and
// `leftover` are filled in only on Error and stay 0 otherwise.
struct Outcome {
    RequestParser::Result result = RequestParser::Result::NeedMore;
    std::vector<ParsedRequest> requests;
    uint16_t errorStatus = 0;
    size_t leftover = 0;   // bytes not used when the parser stopped
};

// Feeds `input` in pieces of `step` bytes (0: all at once), taking every complete request,
// as a connection does.
Outcome ParseAll(const std::string& input, size_t step = 0, ParserLimits limits = {})
{
    RequestParser parser(limits);
    Outcome outcome;
    std::string pending;
    size_t position = 0;
    // Runs on while bytes are undelivered or still pending, since Feed may leave a tail unused
    // that has to be offered again together with the next piece.
    while (position < input.size() || !pending.empty()) {
        if (position < input.size()) {
            // The last piece may be short: 10 bytes with a step of 7 arrive as 7 and then 3.
            const size_t take = step == 0 ? input.size() - position : std::min(step, input.size() - position);
            pending += input.substr(position, take);
            position += take;
        }
        bool stalled = false;
        // HeadersComplete has no branch below, so the loop simply feeds the rest. Feed is never
        // called with an empty view, so a request without a body has to reach MessageComplete
        // while bytes are still pending.
        while (!pending.empty()) {
            RequestParser::Result result;
            const size_t used = parser.Feed(pending, result);
            // Erase before looking at the result, so that `leftover` counts only bytes Feed did
            // not use.
            pending.erase(0, used);
            outcome.result = result;
            if (result == RequestParser::Result::MessageComplete) {
                outcome.requests.push_back(parser.TakeRequest());
            } else if (result == RequestParser::Result::Error) {
                outcome.errorStatus = parser.ErrorStatus();
                // Adds the unused part of the delivered bytes to the input that was never
                // delivered.
                outcome.leftover = pending.size() + (input.size() - position);
                return outcome;
            } else if (result == RequestParser::Result::NeedMore) {
                stalled = true;
                break;
            }
        }
        // NeedMore with no input left would repeat forever on the same pending bytes, so a cut-off
        // request ends the run here.
        if (stalled && position >= input.size())
            break;
    }
    return outcome;
}

} // namespace

TEST(RequestParser, ReadsRequestsWholeAndByteByByte)
{
    // Four requests back to back, ending in different ways: blank line only, HTTP/1.0 without
    // Host, Content-Length and chunked. Nothing separates "hello" from SUBSCRIBE, so a body length
    // wrong by one byte would spoil the next verb.
    const std::string input =
        "GET /media/bnx-fa%3A12?x=1 HTTP/1.1\r\n"
        "Host: 127.0.0.1:50000\r\n"
        "Range:  bytes=0-99 \r\n"
        "X-Custom: one\r\n"
        "Accept: a\r\n"
        "accept: b\r\n"
        "\r\n"
        "HEAD /a/../b HTTP/1.0\r\n"
        "\r\n"
        "POST /ctl HTTP/1.1\r\n"
        "Host: h\r\n"
        "Content-Length: 5\r\n"
        "\r\n"
        "hello"
        "SUBSCRIBE /evt HTTP/1.1\r\n"
        "Host: h\r\n"
        "Transfer-Encoding: chunked\r\n"
        "\r\n"
        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    // The whole input at once, then cuts between all bytes, then cuts at shifting places; the
    // results must not depend on them.
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
        SCOPED_TRACE("step " + std::to_string(step));
        const Outcome outcome = ParseAll(input, step);
        ASSERT_EQ(outcome.requests.size(), 4u);

        const ParsedRequest& get = outcome.requests[0];
        EXPECT_EQ(get.verb, HttpVerbGET);
        // `rawUrl` keeps the target as sent, while `absPath` has %3A decoded to ":" and loses the
        // query, which keeps its "?".
        EXPECT_EQ(get.rawUrl, "/media/bnx-fa%3A12?x=1");
        EXPECT_EQ(get.absPath, "/media/bnx-fa:12");
        EXPECT_EQ(get.query, "?x=1");
        EXPECT_EQ(get.host, "127.0.0.1");
        EXPECT_EQ(get.headers.KnownHeaders[HttpHeaderRange], "bytes=0-99");
        // Header names match without regard to case, and repeated values are joined in order of
        // arrival.
        EXPECT_EQ(get.headers.KnownHeaders[HttpHeaderAccept], "a, b");
        ASSERT_EQ(get.headers.UnknownHeaders.size(), 1u);
        EXPECT_EQ(get.headers.UnknownHeaders[0].Name, "X-Custom");
        EXPECT_EQ(get.headers.UnknownHeaders[0].RawValue, "one");
        EXPECT_TRUE(get.keepAlive);
        EXPECT_EQ(get.version.MajorVersion, 1);
        EXPECT_EQ(get.version.MinorVersion, 1);

        const ParsedRequest& head = outcome.requests[1];
        EXPECT_EQ(head.verb, HttpVerbHEAD);
        EXPECT_EQ(head.absPath, "/b");
        EXPECT_FALSE(head.keepAlive);   // HTTP/1.0 without "keep-alive"

        EXPECT_EQ(outcome.requests[2].verb, HttpVerbPOST);
        EXPECT_EQ(outcome.requests[2].body, "hello");

        const ParsedRequest& subscribe = outcome.requests[3];
        // A method without an enum value is still accepted, and its text is kept in `unknownVerb`.
        EXPECT_EQ(subscribe.verb, HttpVerbUnknown);
        EXPECT_EQ(subscribe.unknownVerb, "SUBSCRIBE");
        EXPECT_EQ(subscribe.body, "abcde");
    }
}

TEST(RequestParser, StopsAfterHeadersAndAfterTheRequest)
{
    RequestParser parser;
    const std::string input = "PUT /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nokGET";
    RequestParser::Result result;
    // Feed stops at the end of the headers although the body is already in the buffer, which gives
    // the caller a chance to answer the Expect header first.
    size_t used = parser.Feed(input, result);
    EXPECT_EQ(result, RequestParser::Result::HeadersComplete);
    EXPECT_TRUE(parser.Request().expectContinue);
    EXPECT_TRUE(parser.HeadersDone());
    // `used` is the running offset into `input`, so the second call starts at the body.
    used += parser.Feed(std::string_view(input).substr(used), result);
    EXPECT_EQ(result, RequestParser::Result::MessageComplete);
    EXPECT_EQ(input.substr(used), "GET");   // the next request is left alone
    EXPECT_EQ(parser.TakeRequest().body, "ok");
    // Taking the request also resets the parser for the next one.
    EXPECT_FALSE(parser.Started());
}

TEST(RequestParser, RefusesWhatItCannotRead)
{
    struct Case {
        const char* name;
        std::string input;
        uint16_t status;
    };
    const std::string longValue(20000, 'a');
    const std::string longUrl = "/" + std::string(20000, 'u');
    // The declared length of 2000000 is refused with no body sent. The chunked case sends 0x100000
    // (1048576) bytes and then one more, so sizes must add up across chunks. The literal after
    // \x01 is split because "b" would otherwise be read as another hex digit.
    const Case cases[] = {
        {"garbage request line", "GARBAGE\r\n\r\n", 400},
        {"blank in the method", "G T / HTTP/1.1\r\n\r\n", 400},
        {"no version", "GET / FOO\r\n\r\n", 400},
        {"HTTP/2", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
        {"HTTP/0.9 simple request", "GET /\r\n\r\n", 505},
        {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"cut escape", "GET /a% HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"escaped NUL", "GET /a%00b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"authority target", "CONNECT example.com:443 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"bad Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        {"length and chunked", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"two lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
        {"bad length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", 400},
        {"bad chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"control character in a header", std::string("GET / HTTP/1.1\r\nHost: h\r\nX: a\x01" "b\r\n\r\n"), 400},
        {"header too large", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + longValue + "\r\n\r\n", 431},
        {"many small headers", [] {
             // Each line has at most 11 bytes but together they exceed 20000, so a check on single
             // lines would not catch this.
             std::string text = "GET / HTTP/1.1\r\nHost: h\r\n";
             for (int i = 0; i < 2000; ++i)
                 text += "X-" + std::to_string(i) + ": v\r\n";
             return text + "\r\n";
         }(), 431},
        {"URL too long", "GET " + longUrl + " HTTP/1.1\r\nHost: h\r\n\r\n", 414},
        {"body too large", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n", 413},
        {"chunked body too large", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                       std::string("100000\r\n") + std::string(0x100000, 'b') + "\r\n1\r\nb\r\n0\r\n\r\n",
         413},
    };
    for (const Case& c : cases) {
        // The status must be the same however the input is cut.
        for (size_t step : {size_t{0}, size_t{3}}) {
            const Outcome outcome = ParseAll(c.input, step);
            EXPECT_EQ(outcome.result, RequestParser::Result::Error) << c.name << ", step " << step;
            EXPECT_EQ(outcome.errorStatus, c.status) << c.name << ", step " << step;
            EXPECT_TRUE(outcome.requests.empty()) << c.name;
        }
    }
}

TEST(RequestParser, AcceptsAbsoluteTargetsAndLeadingBlankLines)
{
    // The host in the target wins over the Host header, and its port is dropped. %2e%2e is decoded
    // before dot segments are resolved, so /a/./b/../c becomes /a/c.
    const Outcome outcome = ParseAll("\r\n\r\nGET http://Example.com:8080/a/./b/%2e%2e/c HTTP/1.1\r\nHost: other\r\n\r\n");
    ASSERT_EQ(outcome.requests.size(), 1u);
    EXPECT_EQ(outcome.requests[0].host, "Example.com");
    EXPECT_EQ(outcome.requests[0].absPath, "/a/c");
    EXPECT_EQ(outcome.requests[0].rawUrl, "http://Example.com:8080/a/./b/%2e%2e/c");
}

TEST(RequestParser, HeaderLimitCountsTheWholeHead)
{
    ParserLimits limits;
    limits.maxHeaderBytes = 100;
    // 104 bytes in all: 56 for the request line, 9 for Host, 37 for X-A and 2 for the blank line.
    // No line alone exceeds 100, so only the sum can trigger 431.
    const std::string request = "GET /" + std::string(40, 'p') + " HTTP/1.1\r\nHost: h\r\nX-A: " + std::string(30, 'v') + "\r\n\r\n";
    ASSERT_GT(request.size(), 100u);
    EXPECT_EQ(ParseAll(request, 0, limits).errorStatus, 431);
    // The limit is inclusive: a head of exactly that size passes.
    limits.maxHeaderBytes = static_cast<uint32_t>(request.size());
    EXPECT_EQ(ParseAll(request, 0, limits).requests.size(), 1u);
}
