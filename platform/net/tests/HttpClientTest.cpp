// The HTTP client that stands in for WinINet and URLDownloadToFile, against a stub server on
// 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/net/HttpClient.h"
#include "platform/net/tests/HttpStub.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace platform::net;
using zorvan::test::HttpStub;
using Route = HttpStub::Route;

// Drives the HTTP client over loopback: session requests, downloads to a file, header-only
// queries, and the parsers for dates and lengths. Most tests script the stub's routes, call the
// client under small limits, then compare the returned error code, the output and the stub's log
// of what arrived. The helpers that build the limits are tied to the routes: body sizes and
// request counts are chosen to land on or just past a cap, so the two must change together. The
// parser tests use tables of text and expected value and need no server.
constexpr const char* kAgent = "Test Agent 1.0";

// Requests that should finish get a total time far beyond any machine load, so only the
// stall cases, which wait for the short limit on purpose, depend on the clock.
HttpLimits TestLimits(std::chrono::milliseconds total = std::chrono::seconds(20))
{
    HttpLimits limits;
    limits.connectTimeout = std::chrono::milliseconds(2000);
    limits.totalTimeout = total;
    // The body-size test sits exactly on this cap: 1000 bytes pass and 1001 are refused.
    limits.maxResponseBytes = 1000;
    // Three redirects allowed means an endless loop costs four requests, which the redirect test
    // counts.
    limits.maxRedirects = 3;
    return limits;
}

HttpLimits ShortLimits()
{
    // 400 ms is far below the five seconds the stalling routes wait, so the limit runs out long
    // before the peer speaks.
    return TestLimits(std::chrono::milliseconds(400));
}

size_t FilesIn(const std::filesystem::path& folder)
{
    // Counts every entry directly in the folder, dot files included, so a leftover under any
    // temporary name shows up. A folder that does not exist throws.
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

TEST(HttpClient, GetHandsOverBodyAndStatusWithTheUserAgent)
{
    HttpStub stub;
    // Routes are keyed by path without the query, so "/a?x=1" below is answered by "/a".
    stub.SetRoutes({{"/a", Route{.body = "hello"}}, {"/missing", Route{.status = 404, .body = "no such thing"}}});
    HttpSession session(kAgent, TestLimits());

    std::string body;
    long status = 0;
    EXPECT_EQ(session.Get(stub.Url("/a?x=1"), body, &status), ERROR_SUCCESS);
    EXPECT_EQ(body, "hello");
    EXPECT_EQ(status, 200);
    // An error page is a response all the same; the status tells it apart.
    EXPECT_EQ(session.Get(stub.Url("/missing"), body, &status), ERROR_SUCCESS);
    EXPECT_EQ(body, "no such thing");
    EXPECT_EQ(status, 404);

    // Comparing the whole log shows that the query string went out unchanged and that each Get
    // cost exactly one request.
    EXPECT_EQ(stub.RequestLines(), (std::vector<std::string>{"GET /a?x=1 HTTP/1.1", "GET /missing HTTP/1.1"}));
    EXPECT_EQ(stub.UserAgents(), (std::vector<std::string>{kAgent, kAgent}));
}

TEST(HttpClient, PostSendsItsBodyAndHeaders)
{
    HttpStub stub;
    stub.SetRoutes({{"/form", Route{.status = 201, .body = "taken"}}});
    HttpSession session(kAgent, TestLimits());
    HttpRequestSpec request;
    request.method = "POST";
    request.url = stub.Url("/form?q=1");
    request.headers = {{"X-One", "1"}, {"Content-Type", "text/plain"}};
    // The length is explicit because construction from a bare literal would stop at the zero: 9
    // bytes before it, the zero itself and 5 after make 15.
    request.body = std::string("a=1&b=two\0three", 15);   // bytes, a zero among them
    HttpReply reply;
    ASSERT_EQ(session.Request(request, reply), ERROR_SUCCESS);
    EXPECT_EQ(reply.body, "taken");
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(stub.RequestLines(), (std::vector<std::string>{"POST /form?q=1 HTTP/1.1"}));
    EXPECT_EQ(stub.UserAgents(), (std::vector<std::string>{kAgent}));
    const auto posts = stub.Posts();
    // This has to stop the test on failure, since posts[0] is read right after.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, request.body);
    // The stub records each header as "Name: value" plus a newline, so including the newline in
    // the search pins the end of the value: "X-One: 12" would not match.
    EXPECT_NE(posts[0].headers.find("X-One: 1\n"), std::string::npos) << posts[0].headers;
    EXPECT_NE(posts[0].headers.find("Content-Type: text/plain\n"), std::string::npos) << posts[0].headers;
    // An Expect header can make a client hold the body back until the server sends an interim
    // answer, so none may be added.
    EXPECT_EQ(posts[0].headers.find("Expect:"), std::string::npos) << posts[0].headers;

    // A header that would start a line of its own is refused before anything is sent.
    for (const auto& header : {std::pair<std::string, std::string>{"X-A", "1\r\nX-B: 2"},
                               {"X-A", "1\nGET / HTTP/1.1"}, {"X-A\r\nX-B", "2"}}) {
        // Replaces the whole header list; URL, method and body stay those of the request that
        // succeeded, so the header alone can cause the refusal.
        request.headers = {header};
        EXPECT_NE(session.Request(request, reply), ERROR_SUCCESS) << header.first << ": " << header.second;
    }
    // Still the one POST from the first half: none of the three refused requests reached the stub.
    EXPECT_EQ(stub.Posts().size(), 1u);
}

TEST(HttpClient, RefusesEverySchemeButHttpAndHttps)
{
    HttpStub stub;
    HttpSession session(kAgent, TestLimits());
    const std::string refused[] = {"file:///etc/passwd", "FILE:///etc/hostname", "ftp://127.0.0.1/x",
                                   "data:text/plain,hi", "/etc/passwd", "127.0.0.1:80/x", "http://", ""};
    for (const auto& url : refused) {
        // A fresh string for each URL, so the emptiness check speaks for this call and not an
        // earlier one.
        std::string body;
        EXPECT_EQ(session.Get(url, body), ERROR_INTERNET_UNRECOGNIZED_SCHEME) << url;
        EXPECT_TRUE(body.empty()) << url;
        EXPECT_FALSE(IsHttpUrl(url)) << url;
    }
    EXPECT_TRUE(IsHttpUrl("HTTP://127.0.0.1/"));
    EXPECT_TRUE(IsHttpUrl("https://127.0.0.1/"));

    zorvan::test::TempDir dir;
    // The download path applies the same scheme rule and must refuse before it creates the target.
    EXPECT_EQ(session.DownloadToFile("file:///etc/passwd", dir / "copy"), ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    EXPECT_FALSE(std::filesystem::exists(dir / "copy"));
}

TEST(HttpClient, FollowsRedirectsOnlyToHttpAndOnlyAFew)
{
    HttpStub stub;
    // "/moved" and "/loop" give a relative Location, which has to be resolved against the URL that
    // was asked for.
    stub.SetRoutes({
        {"/moved", Route{.status = 302, .headers = {{"Location", "/target"}}}},
        {"/target", Route{.body = "arrived"}},
        {"/to-file", Route{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}}},
        {"/loop", Route{.status = 302, .headers = {{"Location", "/loop"}}}},
    });
    HttpSession session(kAgent, TestLimits());
    std::string body;
    long status = 0;
    EXPECT_EQ(session.Get(stub.Url("/moved"), body, &status), ERROR_SUCCESS);
    EXPECT_EQ(body, "arrived");
    EXPECT_EQ(status, 200);

    // The scheme rule holds for redirect targets too: the first URL is plain http, yet the call
    // ends with the same code as a direct file: URL.
    EXPECT_EQ(session.Get(stub.Url("/to-file"), body), ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    EXPECT_EQ(body.find("root:"), std::string::npos);

    // The three requests logged so far (/moved, /target, /to-file) would otherwise be added to the
    // count below.
    stub.ClearLog();
    EXPECT_EQ(session.Get(stub.Url("/loop"), body), ERROR_HTTP_REDIRECT_FAILED);
    EXPECT_EQ(stub.RequestLines().size(), 4u) << "the first request and three redirects";
}

TEST(HttpClient, StalledPeersEndInTheTimeOut)
{
    HttpStub stub;
    // The two routes stall in different phases: "/silent" sends nothing for five seconds,
    // "/trickle" sends its headers at once and then holds back the body. The total limit has to
    // cover both.
    stub.SetRoutes({{"/silent", Route{.body = "late", .delay = 5}},
                    {"/trickle", Route{.body = "late", .bodyDelay = 5}}});
    HttpSession session(kAgent, ShortLimits());
    for (const char* path : {"/silent", "/trickle"}) {
        const auto start = std::chrono::steady_clock::now();
        std::string body;
        EXPECT_EQ(session.Get(stub.Url(path), body), ERROR_INTERNET_TIMEOUT) << path;
        // Three seconds lies between the 400 ms limit and the five-second stall, so a call that
        // waited for the peer fails here while a slow machine still has room.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << path;
    }
}

TEST(HttpClient, ClosedPortIsACannotConnect)
{
    // A port that was free a moment ago on loopback.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and bind lets the kernel pick a free one; getsockname
    // then reads back which. The socket never listens and is closed before the client connects.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);

    HttpSession session(kAgent, TestLimits());
    std::string body;
    // sin_port is in network byte order, hence ntohs before it goes into the URL as text.
    EXPECT_EQ(session.Get("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/", body),
              ERROR_INTERNET_CANNOT_CONNECT);
}

TEST(HttpClient, ResponsesPastTheCapAreRefused)
{
    HttpStub stub;
    // "/announced" is one byte over and says so in its Content-Length. "/unannounced" sends 100 x
    // 50 = 5000 bytes without a length, so the cap has to be applied while the bytes arrive.
    stub.SetRoutes({
        {"/fits", Route{.body = std::string(1000, 'x')}},
        {"/announced", Route{.body = std::string(1001, 'x')}},
        {"/unannounced", Route{.body = std::string(100, 'x'), .repeat = 50, .noLength = true}},
    });
    HttpSession session(kAgent, TestLimits());
    std::string body;
    EXPECT_EQ(session.Get(stub.Url("/fits"), body), ERROR_SUCCESS);
    EXPECT_EQ(body.size(), 1000u);
    EXPECT_EQ(session.Get(stub.Url("/announced"), body), ERROR_FILE_TOO_LARGE);
    EXPECT_EQ(session.Get(stub.Url("/unannounced"), body), ERROR_FILE_TOO_LARGE);
    // A refused call may leave part of the response in the body, but no more than the cap.
    EXPECT_LE(body.size(), 1000u);
}

TEST(HttpClient, DownloadReplacesTheTargetOnlyWhenComplete)
{
    HttpStub stub;
    stub.SetRoutes({
        {"/art", Route{.body = "picture bytes"}},
        {"/gone", Route{.status = 404, .body = "error page"}},
        {"/huge", Route{.body = std::string(100, 'x'), .repeat = 50, .noLength = true}},
        {"/stall", Route{.body = "late", .bodyDelay = 5}},
    });
    zorvan::test::TempDir dir;
    const auto target = dir / "art.bin";
    HttpSession session(kAgent, TestLimits());
    // Only the stalling route needs the short limit; the other cases keep the long one so that
    // machine load cannot turn their error into a time-out.
    HttpSession impatient(kAgent, ShortLimits());

    // Puts a good file in place first; each failure below is then measured against its contents.
    ASSERT_EQ(session.DownloadToFile(stub.Url("/art"), target), ERROR_SUCCESS);
    EXPECT_EQ(zorvan::test::ReadFile(target), "picture bytes");

    // Each row names the session to use by reference, so both sessions must outlive the array.
    const struct {
        const char* path;
        long error;
        HttpSession& client;
    } failures[] = {
        {"/gone", ERROR_HTTP_INVALID_SERVER_RESPONSE, session},
        {"/huge", ERROR_FILE_TOO_LARGE, session},
        {"/stall", ERROR_INTERNET_TIMEOUT, impatient},
    };
    for (const auto& c : failures) {
        EXPECT_EQ(c.client.DownloadToFile(stub.Url(c.path), target), c.error) << c.path;
        EXPECT_EQ(zorvan::test::ReadFile(target), "picture bytes") << c.path;
        EXPECT_EQ(FilesIn(dir.path()), 1u) << c.path << ": a partial file was left behind";
    }
}

TEST(HttpClient, UserTempFolderIsPrivate)
{
    zorvan::test::TempRoot root;
    // The folder name ends in the numeric user id, so user 1000 gets "zorvan-1000" and users do
    // not share a folder.
    const auto expected = root / "Temp" / ("zorvan-" + std::to_string(::getuid()));

    auto folder = UserTempFolder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, expected);
    struct stat st {};
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    // st_mode also holds the file type; the mask leaves the nine permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A looser mode is tightened again.
    ::chmod(folder->c_str(), 0755);
    // The folder exists by now, so this call takes the path that checks and repairs it rather than
    // creating it.
    ASSERT_TRUE(UserTempFolder());
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The call creates the file as well as naming it: it is there, empty and open to its owner
    // alone, before anything is written.
    const auto file = MakeTempFile(*folder, "DIF");
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->filename().string().starts_with("DIF"));
    ASSERT_EQ(::stat(file->c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The first file still exists, so the same prefix must not lead to the same path again.
    EXPECT_NE(MakeTempFile(*folder, "DIF"), file);

    // Something planted in its place is not used.
    std::filesystem::remove_all(*folder);
    // The link leads to a real directory, so a check that followed links would find nothing wrong;
    // the call has to notice the link itself.
    std::filesystem::create_directory_symlink(root.path(), expected);
    EXPECT_FALSE(UserTempFolder());
}

// ---- dates, lengths, header queries and large downloads -------------------------------------

std::optional<int64_t> Epoch(std::string_view text)
{
    // Flattens the parsed time to seconds since 1970, so that a failed parse compares directly
    // with the nullopt in the table.
    const auto time = ParseHttpDate(text);
    return time ? std::optional<int64_t>(time->time_since_epoch().count()) : std::nullopt;
}

TEST(HttpDates, TheThreeFormsReadAsUtcAndAnythingElseReadsAsNothing)
{
    struct Case {
        const char* text;
        std::optional<int64_t> epoch;
    };
    // The first four rows are one moment, 784111777, in each of the three forms and once with
    // blanks around it. Most rejected rows change one thing in a valid date: the zone, a day
    // February lacks, hour 24, minute 61, missing seconds, a five-digit year or trailing text.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"  Sun, 06 Nov 1994 08:49:37 GMT \t", 784111777},
        {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
        {"Thursday, 01-Jan-65 00:00:00 GMT", 2997993600},   // two-digit years before 70 are 20xx
        {"Mon, 01 Jan 2990 00:00:00 GMT", 32188147200},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
        {"784111777", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt},
        {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:61:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
        {"Sun, 06 Nov 19945 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT and more", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
        {"Sun, 06 Nov 0999 08:49:37 GMT", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Epoch(c.text), c.epoch) << '"' << c.text << '"';
}

TEST(HttpDates, ContentLengthsAreDigitsThatFitSixtyThreeBits)
{
    struct Case {
        const char* text;
        std::optional<uint64_t> value;
    };
    // 17179869184 is 2^34 and needs more than 32 bits. The accepted range ends at 2^63 - 1, and
    // the next number up is refused rather than wrapped. Blanks around the digits are dropped,
    // blanks between them are not, and either sign is refused.
    const Case cases[] = {
        {"0", 0},
        {" 1234 ", 1234},
        {"17179869184", uint64_t{16} << 30},
        {"9223372036854775807", uint64_t{INT64_MAX}},
        {"9223372036854775808", std::nullopt},
        {"1180591620717411303424", std::nullopt},   // 2^70
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {"abc", std::nullopt},
        {"12abc", std::nullopt},
        {"1 2", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseContentLength(c.text), c.value) << '"' << c.text << '"';
}

HeaderQueryLimits QuickQuery(std::chrono::milliseconds total = std::chrono::seconds(20))
{
    HeaderQueryLimits limits;
    limits.connectTimeout = std::chrono::seconds(2);
    limits.totalTimeout = total;
    limits.maxRedirects = 3;
    return limits;
}

TEST(HttpResourceQuery, AsksForTheHeadersOnlyAndReadsThem)
{
    HttpStub stub;
    // 17 characters plus 10000, so the value comes back whole only if no small fixed buffer cuts
    // it.
    const std::string longType = "video/x-msvideo; " + std::string(10000, 'x');
    // "/odd" sets noLength so that its scripted Content-Length is the one that arrives, not one
    // the stub works out from the body.
    stub.SetRoutes({
        {"/a.avi", Route{.body = std::string(5000, 'v'),
                         .headers = {{"Content-Type", "video/x-msvideo"},
                                     {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}}}},
        {"/odd", Route{.headers = {{"Content-Type", longType}, {"Last-Modified", "soon"}, {"Content-Length", "1180591620717411303424"}},
                       .noLength = true}},
        {"/missing", Route{.status = 404, .body = "no such thing", .headers = {{"Content-Type", "text/html"}}}},
        {"/loop", Route{.status = 302, .headers = {{"Location", "/loop"}}}},
        {"/to-a", Route{.status = 301, .headers = {{"Location", "/a.avi"}}}},
    });

    // One object serves all the queries on purpose of checking resets: "/a.avi" fills
    // lastModified, and "/odd" must leave it empty again.
    HttpResourceFacts facts;
    ASSERT_EQ(QueryHttpResource(stub.Url("/a.avi"), facts, QuickQuery()), ERROR_SUCCESS);
    EXPECT_EQ(facts.status, 200);
    EXPECT_EQ(facts.contentType, "video/x-msvideo");
    EXPECT_EQ(facts.contentLength, 5000u);
    ASSERT_TRUE(facts.lastModified);
    EXPECT_EQ(facts.lastModified->time_since_epoch().count(), 784111777);
    EXPECT_TRUE(facts.date) << "the stub's own Date header";

    // A redirect is followed; the final answer's headers count.
    ASSERT_EQ(QueryHttpResource(stub.Url("/to-a"), facts, QuickQuery()), ERROR_SUCCESS);
    EXPECT_EQ(facts.contentLength, 5000u);

    // Headers that do not read leave their fields empty; the rest still counts.
    ASSERT_EQ(QueryHttpResource(stub.Url("/odd"), facts, QuickQuery()), ERROR_SUCCESS);
    EXPECT_EQ(facts.contentType, longType);
    EXPECT_FALSE(facts.lastModified);
    // The scripted length is 2^70: all digits, but too large. That only leaves the field empty,
    // whereas text such as "-5" fails the whole query in a later test.
    EXPECT_FALSE(facts.contentLength);

    // Only a 2xx answer has facts.
    EXPECT_EQ(QueryHttpResource(stub.Url("/missing"), facts, QuickQuery()), ERROR_HTTP_INVALID_SERVER_RESPONSE);
    // The status survives the failure so a caller can tell why, while the error page's own
    // Content-Type is dropped.
    EXPECT_EQ(facts.status, 404);
    EXPECT_TRUE(facts.contentType.empty());
    EXPECT_EQ(QueryHttpResource(stub.Url("/loop"), facts, QuickQuery()), ERROR_HTTP_REDIRECT_FAILED);
    EXPECT_EQ(QueryHttpResource("ftp://127.0.0.1/a", facts, QuickQuery()), ERROR_INTERNET_UNRECOGNIZED_SCHEME);

    // Holds for redirects and the 404 as well: neither makes the query fall back to GET.
    for (const std::string& line : stub.RequestLines())
        EXPECT_TRUE(line.starts_with("HEAD ")) << line;
}

TEST(HttpResourceQuery, AServerWithoutHeadIsAskedWithAGetThatEndsBeforeTheBody)
{
    HttpStub stub;
    // headStatus applies to HEAD alone, so a GET for the same path still answers 200. 405 and 501
    // are the two answers that lead to the second request.
    stub.SetRoutes({{"/a", Route{.body = "x", .headers = {{"Content-Type", "audio/mpeg"}}, .repeat = 200000, .headStatus = 405}},
                    {"/b", Route{.body = "", .headers = {{"Content-Type", "audio/mpeg"}}, .headStatus = 501}}});
    HttpResourceFacts facts;
    ASSERT_EQ(QueryHttpResource(stub.Url("/a"), facts, QuickQuery()), ERROR_SUCCESS);
    EXPECT_EQ(facts.status, 200);
    EXPECT_EQ(facts.contentType, "audio/mpeg");
    EXPECT_EQ(facts.contentLength, 200000u);
    ASSERT_EQ(QueryHttpResource(stub.Url("/b"), facts, QuickQuery()), ERROR_SUCCESS);
    // Zero is a known length and must stay distinct from an absent one, which would be nullopt.
    EXPECT_EQ(facts.contentLength, 0u);
    EXPECT_EQ(stub.RequestLines(),
              (std::vector<std::string>{"HEAD /a HTTP/1.1", "GET /a HTTP/1.1", "HEAD /b HTTP/1.1", "GET /b HTTP/1.1"}));
}

TEST(HttpResourceQuery, LengthsThatDoNotReadFailTheQuery)
{
    HttpStub stub;
    stub.SetRoutes({{"/neg", Route{.headers = {{"Content-Length", "-5"}}, .noLength = true}},
                    {"/abc", Route{.headers = {{"Content-Length", "abc"}}, .noLength = true}}});
    for (const char* path : {"/neg", "/abc"}) {
        HttpResourceFacts facts;
        // Any error will do here; what counts is that a malformed length does not pass as success.
        EXPECT_NE(QueryHttpResource(stub.Url(path), facts, QuickQuery()), ERROR_SUCCESS) << path;
        EXPECT_FALSE(facts.contentLength) << path;
    }
}

TEST(HttpResourceQuery, AStalledPeerEndsAtTheTimeLimitOrTheAbortFlag)
{
    HttpStub stub;
    stub.SetRoutes({{"/stall", Route{.delay = 120}}});
    HttpResourceFacts facts;
    EXPECT_EQ(QueryHttpResource(stub.Url("/stall"), facts, QuickQuery(std::chrono::milliseconds(500))), ERROR_INTERNET_TIMEOUT);

    // Atomic because the raiser thread writes it while the query reads it; it must outlive both.
    std::atomic<bool> abort{false};
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        abort = true;
    });
    // The time limit is as long as the stub's 120-second delay, so only the flag, raised after
    // about 200 ms, can end the call early with this code.
    EXPECT_EQ(QueryHttpResource(stub.Url("/stall"), facts, QuickQuery(std::chrono::seconds(120)), &abort),
              ERROR_INTERNET_OPERATION_CANCELLED);
    // Destroying a thread that has not been joined ends the process. The check above is an EXPECT,
    // so this line is reached even when it fails.
    raiser.join();
}

DownloadOptions QuickDownload()
{
    DownloadOptions options;
    options.connectTimeout = std::chrono::seconds(2);
    // "/ok" sends 10 x 1000 bytes and lands exactly on this cap; the "/big" routes send 10001.
    options.maxBytes = 10000;
    options.maxRedirects = 3;
    return options;
}

TEST(HttpDownload, KeepsOnlyACompleteSuccessfulBodyInAPrivateFile)
{
    HttpStub stub;
    zorvan::test::TempDir dir;
    stub.SetRoutes({{"/ok", Route{.body = "abcdefghij", .repeat = 1000}},
                    {"/big", Route{.body = "x", .repeat = 10001}},
                    {"/big-unannounced", Route{.body = "x", .repeat = 10001, .noLength = true}},
                    {"/missing", Route{.status = 404, .body = "not here"}}});
    const auto target = dir / "item.avi";

    // Collects every (done, total) pair; the last must be (10000, 10000), so a progress display
    // reaches its end.
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    DownloadOptions options = QuickDownload();
    options.progress = [&](uint64_t done, uint64_t total) { reports.emplace_back(done, total); };
    ASSERT_EQ(DownloadHttpFile(stub.Url("/ok"), target, options), ERROR_SUCCESS);
    EXPECT_EQ(zorvan::test::ReadFile(target).size(), 10000u);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), std::make_pair(uint64_t{10000}, uint64_t{10000})) << "the end is reported";

    // Failures leave the earlier file as it was and nothing else in the folder.
    options.progress = nullptr;
    // The target from the successful download is still there, so these failures run against an
    // existing file.
    EXPECT_EQ(DownloadHttpFile(stub.Url("/big"), target, options), ERROR_FILE_TOO_LARGE);
    EXPECT_EQ(DownloadHttpFile(stub.Url("/big-unannounced"), target, options), ERROR_FILE_TOO_LARGE);
    EXPECT_EQ(DownloadHttpFile(stub.Url("/missing"), target, options), ERROR_HTTP_INVALID_SERVER_RESPONSE);
    EXPECT_EQ(zorvan::test::ReadFile(target).size(), 10000u);
    EXPECT_EQ(FilesIn(dir.path()), 1u);

    // Now with a target that does not exist yet: the failure must not create one.
    EXPECT_EQ(DownloadHttpFile(stub.Url("/missing"), dir / "other", options), ERROR_HTTP_INVALID_SERVER_RESPONSE);
    EXPECT_FALSE(std::filesystem::exists(dir / "other")) << "an error page is not kept";
    EXPECT_EQ(FilesIn(dir.path()), 1u);
}

TEST(HttpDownload, ASlowPeerEndsAtTheLowSpeedLimitAndACancelEndsAnyTransfer)
{
    HttpStub stub;
    zorvan::test::TempDir dir;
    // One byte every five seconds: the peer keeps sending, so only a speed limit or a cancel ends
    // the transfer early.
    stub.SetRoutes({{"/slow", Route{.body = "0123456789", .trickle = 5}}});
    DownloadOptions options = QuickDownload();
    // The route averages 0.2 bytes a second, far under 100, so one second of that is enough to
    // give up.
    options.lowSpeedBytesPerSecond = 100;
    options.lowSpeedTime = std::chrono::seconds(1);
    EXPECT_EQ(DownloadHttpFile(stub.Url("/slow"), dir / "slow", options), ERROR_INTERNET_TIMEOUT);
    EXPECT_EQ(FilesIn(dir.path()), 0u);

    std::atomic<bool> cancel{false};
    options = QuickDownload();   // the low-speed limit would take 30 s here
    options.cancel = &cancel;
    std::thread raiser([&] {
        // Gives the transfer time to get under way, so the cancel meets a running download.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    EXPECT_EQ(DownloadHttpFile(stub.Url("/slow"), dir / "slow", options), ERROR_INTERNET_OPERATION_CANCELLED);
    raiser.join();
    EXPECT_EQ(FilesIn(dir.path()), 0u);
}

} // namespace
