// Registered prefixes and request paths.
#include "platform/httpapi/Url.h"
#include "platform/httpapi/HttpApi.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

using namespace platform::httpapi;

TEST(UrlPrefix, ParsesWhatMayBeRegistered)
{
    // The defaults let a refused URL be written as just its text and error code.
    struct Case {
        const char* url;
        uint32_t error;
        const char* address = "";
        uint16_t port = 0;
        const char* path = "";
    };
    // Scheme and host are matched without case, and both wildcards give 0.0.0.0. Port 0 is
    // accepted, while 65536 is one past the 16-bit range. A well-formed https URL has its own
    // error, distinct from the one for malformed input.
    const Case cases[] = {
        {"http://127.0.0.1:50000/", NO_ERROR, "127.0.0.1", 50000, "/"},
        {"HTTP://LocalHost:8080/upnp/", NO_ERROR, "127.0.0.1", 8080, "/upnp/"},
        {"http://+:0/a/b/", NO_ERROR, "0.0.0.0", 0, "/a/b/"},
        {"http://*:80/", NO_ERROR, "0.0.0.0", 80, "/"},
        {"https://127.0.0.1:443/", ERROR_NOT_SUPPORTED},
        {"ftp://127.0.0.1:21/", ERROR_INVALID_PARAMETER},
        {"http://127.0.0.1/", ERROR_INVALID_PARAMETER},            // no port
        {"http://127.0.0.1:65536/", ERROR_INVALID_PARAMETER},
        {"http://127.0.0.1:-1/", ERROR_INVALID_PARAMETER},
        {"http://127.0.0.1:80", ERROR_INVALID_PARAMETER},          // no path
        {"http://127.0.0.1:80/media", ERROR_INVALID_PARAMETER},    // no final "/"
        {"http://127.0.0.1:80/a/../", ERROR_INVALID_PARAMETER},    // not canonical
        {"http://127.0.0.1:80/a%20b/", ERROR_INVALID_PARAMETER},
        {"http://example.com:80/", ERROR_INVALID_PARAMETER},       // no host-name routing
        {"http://300.1.1.1:80/", ERROR_INVALID_PARAMETER},
        {"", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        UrlPrefix prefix;
        EXPECT_EQ(ParseUrlPrefix(c.url, prefix), c.error) << c.url;
        // After a refusal the contents of prefix are left unchecked.
        if (c.error != NO_ERROR)
            continue;
        // inet_pton writes network byte order, so the parsed address is expected in that order
        // too, while the port is compared as a plain number.
        in_addr expected{};
        inet_pton(AF_INET, c.address, &expected);
        EXPECT_EQ(prefix.address, expected.s_addr) << c.url;
        EXPECT_EQ(prefix.port, c.port) << c.url;
        EXPECT_EQ(prefix.path, c.path) << c.url;
    }
}

TEST(RequestPath, DecodesAndResolvesDotSegments)
{
    struct Case {
        const char* raw;
        bool ok;
        const char* path = "";
    };
    // Escapes are decoded before dot segments are resolved: "/a%2F..%2F..%2Fx" becomes
    // "/a/../../x" and then "/x". Surplus ".." segments stop at the root, and a final ".." leaves
    // a trailing slash. Empty input, a missing leading slash, a cut or non-hex escape and an
    // encoded NUL are refused.
    const Case cases[] = {
        {"/", true, "/"},
        {"/a/b", true, "/a/b"},
        {"/a/b/", true, "/a/b/"},
        {"/a%2Fb", true, "/a/b"},
        {"/bnx-rf%3A-1%3A%2Fmusic%2Fa%20b.mp3", true, "/bnx-rf:-1:/music/a b.mp3"},
        {"/a/./b/../c", true, "/a/c"},
        {"/a/b/..", true, "/a/"},
        {"/../../etc/passwd", true, "/etc/passwd"},
        {"/a/%2e%2e/%2e%2e/x", true, "/x"},
        {"/a%2F..%2F..%2Fx", true, "/x"},
        {"/%C3%A9t%C3%A9", true, "/\xC3\xA9t\xC3\xA9"},
        {"", false, ""},
        {"a/b", false, ""},
        {"/a%", false, ""},
        {"/a%4", false, ""},
        {"/a%g0", false, ""},
        {"/a%00", false, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(DecodeRequestPath(c.raw, out), c.ok) << c.raw;
        // The output is compared only for accepted paths, so a refusal promises nothing about it.
        if (c.ok) {
            EXPECT_EQ(out, c.path) << c.raw;
        }
    }
}

TEST(RequestPath, MatchesPrefixesWithoutCase)
{
    EXPECT_TRUE(PathUnderPrefix("/upnp/control/cd", "/upnp/"));
    EXPECT_TRUE(PathUnderPrefix("/UPNP/x", "/upnp/"));
    // The prefix matches even when the path lacks its final slash.
    EXPECT_TRUE(PathUnderPrefix("/upnp", "/upnp/"));
    EXPECT_TRUE(PathUnderPrefix("/anything", "/"));
    // A match must end at a segment boundary: "/upnpx" shares the letters of "/upnp" but is
    // another segment.
    EXPECT_FALSE(PathUnderPrefix("/upnpx/a", "/upnp/"));
    EXPECT_FALSE(PathUnderPrefix("/up", "/upnp/"));
}
