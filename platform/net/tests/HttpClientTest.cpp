// The HTTP client that stands in for WinINet and URLDownloadToFile, against a stub server on
// 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "platform/net/HttpClient.h"
#include "platform/net/tests/HttpStub.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace platform::net;
using zorvan::test::HttpStub;
using Route = HttpStub::Route;

constexpr const char* kAgent = "Test Agent 1.0";

// Requests that should finish get a total time far beyond any machine load, so only the
// stall cases, which wait for the short limit on purpose, depend on the clock.
HttpLimits TestLimits(std::chrono::milliseconds total = std::chrono::seconds(20))
{
    HttpLimits limits;
    limits.connectTimeout = std::chrono::milliseconds(2000);
    limits.totalTimeout = total;
    limits.maxResponseBytes = 1000;
    limits.maxRedirects = 3;
    return limits;
}

HttpLimits ShortLimits()
{
    return TestLimits(std::chrono::milliseconds(400));
}

size_t FilesIn(const std::filesystem::path& folder)
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

TEST(HttpClient, GetHandsOverBodyAndStatusWithTheUserAgent)
{
    HttpStub stub;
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

    EXPECT_EQ(stub.RequestLines(), (std::vector<std::string>{"GET /a?x=1 HTTP/1.1", "GET /missing HTTP/1.1"}));
    EXPECT_EQ(stub.UserAgents(), (std::vector<std::string>{kAgent, kAgent}));
}

TEST(HttpClient, PostSendsItsBodyAndHeaders)
{
    HttpStub stub;
    stub.SetRoutes({{"/form", Route{.status = 201, .body = "taken"}}});
    HttpSession session(kAgent, ShortLimits());
    HttpRequestSpec request;
    request.method = "POST";
    request.url = stub.Url("/form?q=1");
    request.headers = {{"X-One", "1"}, {"Content-Type", "text/plain"}};
    request.body = std::string("a=1&b=two\0three", 15);   // bytes, a zero among them
    HttpReply reply;
    ASSERT_EQ(session.Request(request, reply), ERROR_SUCCESS);
    EXPECT_EQ(reply.body, "taken");
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(stub.RequestLines(), (std::vector<std::string>{"POST /form?q=1 HTTP/1.1"}));
    EXPECT_EQ(stub.UserAgents(), (std::vector<std::string>{kAgent}));
    const auto posts = stub.Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, request.body);
    EXPECT_NE(posts[0].headers.find("X-One: 1\n"), std::string::npos) << posts[0].headers;
    EXPECT_NE(posts[0].headers.find("Content-Type: text/plain\n"), std::string::npos) << posts[0].headers;
    EXPECT_EQ(posts[0].headers.find("Expect:"), std::string::npos) << posts[0].headers;

    // A header that would start a line of its own is refused before anything is sent.
    for (const auto& header : {std::pair<std::string, std::string>{"X-A", "1\r\nX-B: 2"},
                               {"X-A", "1\nGET / HTTP/1.1"}, {"X-A\r\nX-B", "2"}}) {
        request.headers = {header};
        EXPECT_NE(session.Request(request, reply), ERROR_SUCCESS) << header.first << ": " << header.second;
    }
    EXPECT_EQ(stub.Posts().size(), 1u);
}

TEST(HttpClient, RefusesEverySchemeButHttpAndHttps)
{
    HttpStub stub;
    HttpSession session(kAgent, TestLimits());
    const std::string refused[] = {"file:///etc/passwd", "FILE:///etc/hostname", "ftp://127.0.0.1/x",
                                   "data:text/plain,hi", "/etc/passwd", "127.0.0.1:80/x", "http://", ""};
    for (const auto& url : refused) {
        std::string body;
        EXPECT_EQ(session.Get(url, body), ERROR_INTERNET_UNRECOGNIZED_SCHEME) << url;
        EXPECT_TRUE(body.empty()) << url;
        EXPECT_FALSE(IsHttpUrl(url)) << url;
    }
    EXPECT_TRUE(IsHttpUrl("HTTP://127.0.0.1/"));
    EXPECT_TRUE(IsHttpUrl("https://127.0.0.1/"));

    zorvan::test::TempDir dir;
    EXPECT_EQ(session.DownloadToFile("file:///etc/passwd", dir / "copy"), ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    EXPECT_FALSE(std::filesystem::exists(dir / "copy"));
}

TEST(HttpClient, FollowsRedirectsOnlyToHttpAndOnlyAFew)
{
    HttpStub stub;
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

    EXPECT_EQ(session.Get(stub.Url("/to-file"), body), ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    EXPECT_EQ(body.find("root:"), std::string::npos);

    stub.ClearLog();
    EXPECT_EQ(session.Get(stub.Url("/loop"), body), ERROR_HTTP_REDIRECT_FAILED);
    EXPECT_EQ(stub.RequestLines().size(), 4u) << "the first request and three redirects";
}

TEST(HttpClient, StalledPeersEndInTheTimeOut)
{
    HttpStub stub;
    stub.SetRoutes({{"/silent", Route{.body = "late", .delay = 5}},
                    {"/trickle", Route{.body = "late", .bodyDelay = 5}}});
    HttpSession session(kAgent, ShortLimits());
    for (const char* path : {"/silent", "/trickle"}) {
        const auto start = std::chrono::steady_clock::now();
        std::string body;
        EXPECT_EQ(session.Get(stub.Url(path), body), ERROR_INTERNET_TIMEOUT) << path;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << path;
    }
}

TEST(HttpClient, ClosedPortIsACannotConnect)
{
    // A port that was free a moment ago on loopback.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);

    HttpSession session(kAgent, TestLimits());
    std::string body;
    EXPECT_EQ(session.Get("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/", body),
              ERROR_INTERNET_CANNOT_CONNECT);
}

TEST(HttpClient, ResponsesPastTheCapAreRefused)
{
    HttpStub stub;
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
    HttpSession impatient(kAgent, ShortLimits());

    ASSERT_EQ(session.DownloadToFile(stub.Url("/art"), target), ERROR_SUCCESS);
    EXPECT_EQ(zorvan::test::ReadFile(target), "picture bytes");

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
    const auto expected = root / "Temp" / ("zorvan-" + std::to_string(::getuid()));

    auto folder = UserTempFolder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, expected);
    struct stat st {};
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A looser mode is tightened again.
    ::chmod(folder->c_str(), 0755);
    ASSERT_TRUE(UserTempFolder());
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const auto file = MakeTempFile(*folder, "DIF");
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->filename().string().starts_with("DIF"));
    ASSERT_EQ(::stat(file->c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(MakeTempFile(*folder, "DIF"), file);

    // Something planted in its place is not used.
    std::filesystem::remove_all(*folder);
    std::filesystem::create_directory_symlink(root.path(), expected);
    EXPECT_FALSE(UserTempFolder());
}

} // namespace
