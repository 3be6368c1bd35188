// The HTTP layer end to end: a small file server on it, driven by curl and by raw sockets,
// on 127.0.0.1 with ephemeral ports only.
#include "TestFileServer.h"

#include "platform/httpapi/HttpApi.h"
#include "platform/win/Thread.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

using namespace platform::httpapi;
using zorvan::test::TestFileServer;

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps limits right when the system time is changed. Fractions of a millisecond
// are cut off.
long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

using zorvan::test::PatternBytes;

// A plain TCP client for what curl will not send.
class RawClient {
public:
    // `from`: the loopback address the client connects from.
    explicit RawClient(uint16_t port, const char* from = nullptr)
    {
        // Close-on-exec keeps the socket out of the curl processes the tests start. A copy held by
        // a child would keep the connection open after this client closed its own.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &source.sin_addr);
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failure is merely recorded, for the test to check with connected(). Success means that
        // the kernel finished the handshake, which can be before the server has accepted the
        // connection; tests that count connections therefore wait with WaitForConnections.
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_connected; }
    int fd() const { return m_fd; }
    // Loops because send may take fewer bytes than it was given. MSG_NOSIGNAL turns a write to a
    // closed connection into an error and a false result, where SIGPIPE would end the test
    // program. True means that the kernel took the bytes, not that the server read them.
    bool Send(const std::string& data)
    {
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until the server closes or `timeoutMs` pass; `closed` tells which.
    std::string ReadUntilClosed(int timeoutMs, bool& closed)
    {
        std::string data;
        closed = false;
        const auto start = Clock::now();
        // The time limit is checked between polls of at most 50 ms, so a silent server cannot hold
        // the test much beyond `timeoutMs`. Several tests use this call with a short limit as a
        // pause that also notices a close.
        while (MsSince(start) < timeoutMs) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buffer[65536];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative result an error such as a reset; both count
            // as closed.
            if (n <= 0) {
                closed = true;
                break;
            }
            data.append(buffer, static_cast<size_t>(n));
        }
        return data;
    }
    // Reads until `marker` has arrived (or the time is up).
    std::string ReadUntil(const std::string& marker, int timeoutMs)
    {
        // What is returned can go past the marker, since recv takes whatever is there. A caller
        // that needs the following bytes must take them from the result, as ReadResponse does with
        // the start of the body.
        std::string data;
        const auto start = Clock::now();
        while (data.find(marker) == std::string::npos && MsSince(start) < timeoutMs) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            data.append(buffer, static_cast<size_t>(n));
        }
        return data;
    }
    // Closes with a reset instead of an orderly close, like a client that is killed.
    void Reset()
    {
        // Lingering switched on with zero seconds makes close discard unsent data and send a
        // reset.
        linger hard{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(m_fd);
        // The destructor tests for this value; closing the old number again could hit a descriptor
        // opened since.
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// Waits for an exact count, since connections are accepted and dropped on the server's own
// threads, some time after the client's call. The last line looks once more, for a change that
// came during the final sleep.
bool WaitForConnections(size_t count, int timeoutMs)
{
    const auto start = Clock::now();
    while (MsSince(start) < timeoutMs) {
        if (HttpOpenConnectionCount() == count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return HttpOpenConnectionCount() == count;
}

// The value of a header in a block of response headers ("" when missing).
std::string HeaderValue(const std::string& headers, const std::string& name)
{
    // The leading line break ties the name to the start of a line, so "Date" is not found inside
    // "X-Date". The match is case-sensitive and expects one space after the colon.
    const std::string key = "\r\n" + name + ": ";
    const size_t at = headers.find(key);
    if (at == std::string::npos)
        return {};
    const size_t start = at + key.size();
    // If no line break follows, npos - start is still larger than the remaining text, and substr
    // stops at the end.
    return headers.substr(start, headers.find("\r\n", start) - start);
}

// One response of a keep-alive connection: the head, then a body of its Content-Length.
// False when it did not arrive within `timeoutMs`.
bool ReadResponse(RawClient& client, int timeoutMs, std::string& head, std::string& body)
{
    // The clock starts before the head is read, so head and body share one time limit.
    const auto start = Clock::now();
    std::string data = client.ReadUntil("\r\n\r\n", timeoutMs);
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    head = data.substr(0, end + 4);
    body = data.substr(end + 4);
    // A head without Content-Length gives 0, so the response then counts as complete only with no
    // body.
    const size_t length = std::strtoul(HeaderValue(head, "Content-Length").c_str(), nullptr, 10);
    while (body.size() < length && MsSince(start) < timeoutMs) {
        pollfd p{client.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char buffer[65536];
        // Asks for no more than the body still lacks, so this loop cannot take bytes of a
        // following response. The tests also send the next request only after reading the answer
        // before it.
        const ssize_t n = ::recv(client.fd(), buffer, std::min(sizeof buffer, length - body.size()), 0);
        if (n <= 0)
            break;
        body.append(buffer, static_cast<size_t>(n));
    }
    return body.size() == length;
}

// Prepares files with known contents in a directory of the test's own. Tests that need the file
// server call StartServer, after setting any limits; the tests of the plain API set up their own
// queue and leave m_server empty.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping leaves SetUp here and also keeps the test body from running. TearDown still
        // runs, which is one reason it checks m_server.
        if (!zorvan::test::HaveProgram("curl"))
            GTEST_SKIP() << "curl is not installed";
        zorvan::test::WriteFile(m_dir / "small.txt", "hello world\n");
        zorvan::test::WriteFile(m_dir / "empty.txt", "");
        // 4 * 1024 * 1024 = 4194304 bytes. The range test's expected lengths and the parallel
        // test's largest offset depend on this size.
        m_medium = PatternBytes(4 * 1024 * 1024, 7);
        zorvan::test::WriteFile(m_dir / "medium.bin", m_medium);
    }
    void TearDown() override
    {
        if (m_server)
            m_server->Stop();
        // Limits are set without naming a server and before one is started, so they would carry
        // over to the next test. Default values put back here keep a 300 ms time-out or a cap of 4
        // out of tests that don't expect it.
        HttpSetServerLimits(HttpServerLimits{});
    }

    TestFileServer& StartServer(int workers = 5)
    {
        m_server = std::make_unique<TestFileServer>(m_dir.path(), workers);
        const uint32_t error = m_server->Start();
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function must
        // return a reference.
        EXPECT_EQ(error, NO_ERROR) << HttpErrorText(error);
        return *m_server;
    }

    // curl with a time limit; the output file or "-" for standard output.
    zorvan::test::CommandResult Curl(std::vector<std::string> args, int maxSeconds = 20)
    {
        std::vector<std::string> argv = {"curl", "-s", "--max-time", std::to_string(maxSeconds)};
        argv.insert(argv.end(), args.begin(), args.end());
        // Run gets ten seconds more than curl, so curl's own limit strikes first and shows as exit
        // code 28, which the tests of slow downloads look for.
        return zorvan::test::Run(argv, maxSeconds + 10);
    }

    zorvan::test::TempDir m_dir;
    std::string m_medium;
    // Declared last and so destroyed first, while the directory it serves still exists.
    std::unique_ptr<TestFileServer> m_server;
};

} // namespace

TEST_F(HttpServerTest, GetAndHeadAnswerFromFiles)
{
    TestFileServer& server = StartServer();
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {{"small.txt", "hello world\n"}, {"empty.txt", ""}, {"medium.bin", m_medium}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto body = m_dir / "out.bin";
        // "-D -" writes the response headers to standard output and "-o" sends the body to a file,
        // so the two can be checked apart.
        const auto get = Curl({"-D", "-", "-o", body.string(), server.Url(c.name)});
        ASSERT_EQ(get.exitCode, 0) << get.err;
        // rfind with position 0 looks at the start only; a result of 0 means that the text begins
        // with this status line.
        EXPECT_EQ(get.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << get.out;
        EXPECT_EQ(HeaderValue(get.out, "Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(HeaderValue(get.out, "Date").size(), 29u) << get.out;   // "Sun, 06 Nov 1994 08:49:37 GMT"
        EXPECT_EQ(zorvan::test::ReadFile(body), c.body);

        const auto head = Curl({"-I", server.Url(c.name)});
        ASSERT_EQ(head.exitCode, 0) << head.err;
        EXPECT_EQ(head.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head.out;
        EXPECT_EQ(HeaderValue(head.out, "Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(head.out.substr(head.out.size() - 4), "\r\n\r\n") << "HEAD must end after its headers";
    }
    // "-w" prints the status code after the transfer. With the body sent to /dev/null, the code is
    // the entire output.
    const auto missing = Curl({"-o", "/dev/null", "-w", "%{http_code}", server.Url("nothing-here")});
    EXPECT_EQ(missing.out, "404");
    const auto post = Curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", server.Url("small.txt")});
    EXPECT_EQ(post.out, "501");
}

TEST_F(HttpServerTest, FileRangesComeFromTheirOffset)
{
    TestFileServer& server = StartServer();
    struct Case {
        const char* range;
        size_t offset;
        size_t length;
    };
    // Range ends are inclusive, so "0-0" is one byte and "1000-1999" is 1000. "4194000-" runs to
    // the end: 4194304 - 4194000 = 304. An end beyond the file is cut back to it: 4194304 - 5 =
    // 4194299.
    const Case cases[] = {{"1000-1999", 1000, 1000}, {"0-0", 0, 1}, {"4194000-", 4194000, 304}, {"5-9999999", 5, 4194299}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        const auto body = m_dir / "range.bin";
        const auto result = Curl({"-D", "-", "-r", c.range, "-o", body.string(), server.Url("medium.bin")});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << result.out;
        EXPECT_EQ(HeaderValue(result.out, "Content-Length"), std::to_string(c.length));
        // Compared inside EXPECT_TRUE, so that a failure doesn't print megabytes of binary data as
        // EXPECT_EQ would.
        EXPECT_TRUE(zorvan::test::ReadFile(body) == m_medium.substr(c.offset, c.length)) << "bytes differ";
    }
}

TEST_F(HttpServerTest, TwoRequestsShareOneKeepAliveConnection)
{
    TestFileServer& server = StartServer();
    // One curl process fetches both URLs, since reuse happens within a process. Each "-o" belongs
    // to one URL, "-D -" collects both heads in order, and "-v" reports reuse on standard error.
    const auto result = Curl({"-v", "-D", "-", "-o", "/dev/null", server.Url("small.txt"), "-o", "/dev/null",
                              server.Url("medium.bin")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The first status line starts at 0, so searching from 1 finds the second.
    const size_t second = result.out.find("HTTP/1.1 200", 1);
    ASSERT_NE(second, std::string::npos) << result.out;
    // Reuse is checked from both ends: the server must name the same connection id in both heads,
    // and curl must report that it kept the connection.
    const std::string first = HeaderValue(result.out.substr(0, second), "X-Connection-Id");
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, HeaderValue(result.out.substr(second - 2), "X-Connection-Id"));
    EXPECT_EQ(HeaderValue(result.out, "Connection"), "keep-alive");
    EXPECT_NE(result.err.find("Re-using existing connection"), std::string::npos) << result.err;
}

TEST_F(HttpServerTest, LargeFileArrivesIntact)
{
    const size_t size = 96 * 1024 * 1024;
    zorvan::test::WritePatternFile(m_dir / "big.bin", size, 11);
    TestFileServer& server = StartServer();
    const auto body = m_dir / "big.out";
    const auto result = Curl({"-o", body.string(), server.Url("big.bin")}, 60);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The size comes first, so a transfer that was cut short is told apart from one with wrong
    // bytes.
    ASSERT_EQ(std::filesystem::file_size(body), size);
    EXPECT_TRUE(zorvan::test::SameContents(body, m_dir / "big.bin")) << "the bytes differ";
}

TEST_F(HttpServerTest, SlowPausedAndIdleClientsHoldNoWorker)
{
    zorvan::test::WritePatternFile(m_dir / "big.bin", 32 * 1024 * 1024, 3);
    // One worker: a client that held it would keep every other request waiting.
    TestFileServer& server = StartServer(1);

    // At 100K a second for 4 seconds, curl fetches roughly 400 KB of the 32 MiB. It cannot finish,
    // so it keeps its connection busy throughout the quick request and then ends with exit code
    // 28.
    auto slow = std::async(std::launch::async, [&] {
        return Curl({"--limit-rate", "100K", "-o", "/dev/null", server.Url("big.bin")}, 4);
    });
    RawClient paused(server.port());
    ASSERT_TRUE(paused.connected());
    ASSERT_TRUE(paused.Send("GET /files/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));   // and never reads
    // Connects and sends nothing, so the server holds a connection that has no request yet.
    RawClient idle(server.port());
    ASSERT_TRUE(idle.connected());
    // Gives the three clients time to reach their states before the quick request starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const auto start = Clock::now();
    const auto quick = Curl({"-o", "-", server.Url("small.txt")}, 3);
    const long long quickMs = MsSince(start);
    EXPECT_EQ(quick.exitCode, 0) << quick.err;
    EXPECT_EQ(quick.out, "hello world\n");
    // 500 ms of sleep and 2500 ms for this request stay below the slow client's 4 seconds, which
    // leaves room for the overlap checked next.
    EXPECT_LT(quickMs, 2500);
    // A wait of zero seconds just asks for the state: a time-out means that the download is still
    // running.
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the slow download ended before the quick request was answered";
    EXPECT_EQ(slow.get().exitCode, 28) << "the slow download should run into its time limit";
}

TEST_F(HttpServerTest, AbortedDownloadsFreeTheirConnection)
{
    zorvan::test::WritePatternFile(m_dir / "big.bin", 32 * 1024 * 1024, 5);
    TestFileServer& server = StartServer(1);

    // curl gives up in the middle of the transfer.
    const auto aborted = Curl({"--limit-rate", "200K", "-o", "/dev/null", server.Url("big.bin")}, 1);
    // One second at 200K moves about 200 KB of 32 MiB, so curl must stop in mid-transfer.
    EXPECT_EQ(aborted.exitCode, 28);
    EXPECT_TRUE(WaitForConnections(0, 3000)) << HttpOpenConnectionCount() << " connections left";

    // A client that resets the connection after the first bytes.
    {
        RawClient client(server.port());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.Send("GET /files/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        // Waiting for the head makes sure that the response is under way. A reset sent earlier
        // could reach the server before it had started to answer.
        EXPECT_NE(client.ReadUntil("\r\n\r\n", 2000).find("200 OK"), std::string::npos);
        client.Reset();
    }
    EXPECT_TRUE(WaitForConnections(0, 3000)) << HttpOpenConnectionCount() << " connections left";

    // The process is alive (no SIGPIPE) and the one worker is free.
    const auto after = Curl({"-o", "-", server.Url("small.txt")}, 3);
    EXPECT_EQ(after.out, "hello world\n");
}

TEST_F(HttpServerTest, OversizedHeadersAreRefused)
{
    TestFileServer& server = StartServer();
    const auto big = Curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "X-Big: " + std::string(20000, 'a'),
                           server.Url("small.txt")});
    // Either refusal will do for the single long header; the raw request below must get 431.
    EXPECT_TRUE(big.out == "431" || big.out == "400") << big.out << big.err;

    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    std::string request = "GET /files/small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // Each line has 44 to 47 bytes, which makes about 93,000 bytes of headers, spread over many
    // short lines instead of one long one.
    for (int i = 0; i < 2000; ++i)
        request += "X-Header-" + std::to_string(i) + ": " + std::string(30, 'v') + "\r\n";
    // The result is not checked, as the server may refuse and close while the rest is still being
    // sent.
    client.Send(request + "\r\n");
    bool closed = false;
    const std::string answer = client.ReadUntilClosed(5000, closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 431 ", 0), 0u) << answer.substr(0, 200);
    EXPECT_TRUE(closed);

    // Headers below the limit but beyond the receive buffer are taken up again by request id.
    const auto grown = Curl({"-o", "-", "-H", "X-Medium: " + std::string(3000, 'm'), server.Url("small.txt")});
    EXPECT_EQ(grown.out, "hello world\n");
    // Shows that the request really took the longer way: a buffer of more than 3000 bytes was
    // used, where a small one would have got ERROR_MORE_DATA from RequestQueue::Receive.
    EXPECT_GT(server.largestBuffer(), 3000u);
}

TEST_F(HttpServerTest, MalformedRequestsAreRefusedAndClosed)
{
    TestFileServer& server = StartServer();
    struct Case {
        const char* request;
        const char* status;
    };
    // In order: no request line at all, a fourth word in the request line, an escape whose digits
    // are not hexadecimal, a version that is not supported, and two statements of the body's
    // length that contradict each other. A separate connection for each case keeps one refusal
    // from affecting the next.
    const Case cases[] = {
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
        {"GET /files/small.txt HTTP/1.1 extra\r\nHost: h\r\n\r\n", "HTTP/1.1 400 "},
        {"GET /files/a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 "},
        {"GET /files/small.txt HTTP/3.0\r\nHost: h\r\n\r\n", "HTTP/1.1 505 "},
        {"GET /files/small.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 400 "},
    };
    for (const Case& c : cases) {
        RawClient client(server.port());
        ASSERT_TRUE(client.connected());
        client.Send(c.request);
        bool closed = false;
        const std::string answer = client.ReadUntilClosed(3000, closed);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.request << " -> " << answer;
        // The refusal is a complete response with a length of its own, so a client can tell its
        // end without waiting for the close.
        EXPECT_NE(HeaderValue(answer, "Content-Length"), "") << answer;
        // After a request that cannot be read, nothing tells where the next one would start, so
        // the connection must not be used again.
        EXPECT_TRUE(closed) << c.request;
    }
    // Paths no queue claims are answered by the layer itself.
    const auto unclaimed = Curl({"-D", "-", "-o", "/dev/null", "http://127.0.0.1:" + std::to_string(server.port()) + "/other"});
    EXPECT_EQ(unclaimed.out.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << unclaimed.out;
    EXPECT_FALSE(HeaderValue(unclaimed.out, "Date").empty());
}

TEST_F(HttpServerTest, IdleConnectionsTimeOut)
{
    HttpServerLimits limits;
    limits.IdleConnectionTimeoutMs = 300;
    limits.HeaderWaitTimeoutMs = 300;
    // Set before StartServer, so the limits are in place when the first connection arrives.
    ASSERT_EQ(HttpSetServerLimits(limits), NO_ERROR);
    TestFileServer& server = StartServer();
    struct Case {
        const char* name;
        std::string send;
        const char* reply;   // expected start of what arrives before the close
    };
    // The first three clients never complete a request head. The last one gets its answer and then
    // stays silent, so its connection must be closed between requests.
    const Case cases[] = {
        {"silent client", "", ""},
        {"half a request line", "GET /files/sm", ""},
        {"headers trickling", "GET /files/small.txt HTTP/1.1\r\nHost: 1", ""},
        {"idle after a keep-alive answer", "GET /files/small.txt HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK"},
    };
    for (const Case& c : cases) {
        RawClient client(server.port());
        ASSERT_TRUE(client.connected());
        if (!c.send.empty())
            client.Send(c.send);
        const auto start = Clock::now();
        bool closed = false;
        const std::string answer = client.ReadUntilClosed(3000, closed);
        EXPECT_TRUE(closed) << c.name;
        // Far above the 300 ms limits, to allow for a slow machine, and still below the 3000 ms
        // that ReadUntilClosed would wait if nothing closed.
        EXPECT_LT(MsSince(start), 2000) << c.name;
        EXPECT_EQ(answer.rfind(c.reply, 0), 0u) << c.name << ": " << answer;
    }
    EXPECT_TRUE(WaitForConnections(0, 1000));
}

TEST_F(HttpServerTest, ABodyThatTricklesIsDroppedOnceItFallsBelowTheMinimumRate)
{
    HttpServerLimits limits;
    limits.IdleConnectionTimeoutMs = 20000;   // no pause is that long: the rate must decide
    limits.HeaderWaitTimeoutMs = 300;
    limits.MinBodyBytesPerSecond = 1000;
    ASSERT_EQ(HttpSetServerLimits(limits), NO_ERROR);
    TestFileServer& server = StartServer();

    // 10 bytes every 50 ms is 200 bytes a second: dropped once the grace has passed.
    RawClient slow(server.port());
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(slow.Send("POST /files/echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n"));
    const auto start = Clock::now();
    bool closed = false;
    // At this rate 100000 bytes would take 500 seconds, so the loop cannot end by completing the
    // body. It ends when the server closes, seen either as a failed send or as `closed`, or after
    // 10 seconds, which fails the check below.
    while (!closed && MsSince(start) < 10000) {
        if (!slow.Send(std::string(10, 'x')))
            break;
        slow.ReadUntilClosed(50, closed);
    }
    EXPECT_LT(MsSince(start), 5000) << "the trickling body was not dropped";

    // A body at a fair rate still arrives whole, pauses and all.
    RawClient fair(server.port());
    ASSERT_TRUE(fair.Send("POST /files/echo HTTP/1.1\r\nHost: h\r\nContent-Length: 6000\r\n\r\n"));
    for (int i = 0; i < 3; ++i) {
        // Three parts of 2000 make up the declared 6000. Two pauses of 100 ms keep the rate far
        // above the 1000 bytes a second that the limit asks for.
        ASSERT_TRUE(fair.Send(std::string(2000, 'y')));
        if (i == 2)
            break;   // the answer comes now
        bool early = false;
        fair.ReadUntilClosed(100, early);
        // An early close is caught here, at the part that caused it, and not as a missing answer
        // later.
        ASSERT_FALSE(early);
    }
    std::string head, body;
    ASSERT_TRUE(ReadResponse(fair, 3000, head, body));
    // The echo answer has a line each for the method, the path, the NT header and the number of
    // body bytes. No NT header was sent, so the third line is empty.
    EXPECT_EQ(body, "POST\n/files/echo\n\n6000\n");
}

TEST_F(HttpServerTest, OneAddressHoldsAtMostItsShareWhileOthersAreServed)
{
    HttpServerLimits limits;
    limits.MaxConnectionsPerAddress = 4;
    ASSERT_EQ(HttpSetServerLimits(limits), NO_ERROR);
    TestFileServer& server = StartServer();
    const std::string get = "GET /files/small.txt HTTP/1.1\r\nHost: h\r\n\r\n";

    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.1"));
        ASSERT_TRUE(held.back()->connected());
    }
    // The server must have counted the four before the fifth arrives, otherwise the fifth could be
    // taken as one of them.
    ASSERT_TRUE(WaitForConnections(4, 3000));
    // The fifth of the same address is told to come back later and closed.
    RawClient refused(server.port(), "127.0.0.1");
    bool closed = false;
    // This client sends nothing: the refusal comes for the connection itself, before any request.
    const std::string answer = refused.ReadUntilClosed(3000, closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
    EXPECT_EQ(HeaderValue(answer, "Retry-After"), "5");

    // Another address is served as usual.
    RawClient other(server.port(), "127.0.0.2");
    ASSERT_TRUE(other.connected());
    ASSERT_TRUE(other.Send(get));
    std::string head, body;
    ASSERT_TRUE(ReadResponse(other, 3000, head, body));
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;

    // A held connection let go frees its place for the same address.
    held.front()->Reset();
    ASSERT_TRUE(WaitForConnections(4, 3000));
    RawClient again(server.port(), "127.0.0.1");
    ASSERT_TRUE(again.Send(get));
    ASSERT_TRUE(ReadResponse(again, 3000, head, body));
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
}

TEST_F(HttpServerTest, AtTheCapTheLongestHeldIdleConnectionMakesRoom)
{
    HttpServerLimits limits;
    limits.MaxConnections = 4;
    // No time-out may close a held connection while the test runs, however slow the machine
    // (a sanitizer build on a loaded one): only the cap in all may.
    limits.HeaderWaitTimeoutMs = 600000;
    limits.IdleConnectionTimeoutMs = 600000;
    ASSERT_EQ(HttpSetServerLimits(limits), NO_ERROR);
    TestFileServer& server = StartServer();

    // Each from an address of its own, so that only the cap in all can close one.
    const char* addresses[] = {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
    std::vector<std::unique_ptr<RawClient>> idle;
    for (const char* address : addresses) {
        idle.push_back(std::make_unique<RawClient>(server.port(), address));
        ASSERT_TRUE(idle.back()->connected());
        // One at a time, so they are held in this order.
        ASSERT_TRUE(WaitForConnections(idle.size(), 3000));
    }
    // Half a request line leaves this client without a complete request. It was accepted second,
    // so it must outlive the first in spite of what it sent.
    idle[1]->Send("GET /files/sm");   // slow headers count as not being answered too

    RawClient fresh(server.port(), "127.0.0.7");
    ASSERT_TRUE(fresh.Send("GET /files/small.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string head, body;
    // The fifth connection is answered, not refused, although the cap of 4 was reached when it
    // came.
    ASSERT_TRUE(ReadResponse(fresh, 3000, head, body));
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
    // Three of the idle clients and the fresh one. The check comes before the clients are read,
    // while all of them still hold their sockets.
    EXPECT_TRUE(WaitForConnections(4, 3000)) << HttpOpenConnectionCount();
    // The first one held is the one closed, whichever loop holds it and whichever loop the
    // fresh connection came to.
    std::vector<bool> gone;
    for (const auto& client : idle) {
        bool closed = false;
        // 200 ms is enough to see a close that has already happened; for the clients still
        // connected the time simply runs out.
        client->ReadUntilClosed(200, closed);
        gone.push_back(closed);
    }
    // Comparing the whole list checks two things at once: the oldest went, and no other went with
    // it.
    EXPECT_EQ(gone, (std::vector<bool>{true, false, false, false}));
}

TEST_F(HttpServerTest, BodiesAndOtherVerbsReachTheQueue)
{
    TestFileServer& server = StartServer();
    const auto subscribe = Curl({"-o", "-", "-X", "SUBSCRIBE", "-H", "NT: upnp:event", server.Url("echo?a=%2F")});
    // The "%2F" in the query comes back as it was sent, so the query is not decoded on its way to
    // the queue. The last line is the body size, here 0.
    EXPECT_EQ(subscribe.out, "SUBSCRIBE\n/files/echo?a=%2F\nupnp:event\n0\n");

    zorvan::test::WriteFile(m_dir / "post.xml", std::string(5000, 'x'));
    // With this header curl holds the body back at first and waits for an interim "100 Continue",
    // so the test covers a body that arrives apart from its head.
    const auto post = Curl({"-o", "-", "-H", "Expect: 100-continue", "--data-binary", "@" + (m_dir / "post.xml").string(),
                            server.Url("echo")});
    EXPECT_EQ(post.out, "POST\n/files/echo\n\n5000\n") << post.err;

    const auto chunked = Curl({"-o", "-", "-H", "Transfer-Encoding: chunked", "--data-binary",
                               "@" + (m_dir / "post.xml").string(), server.Url("echo")});
    // The count is the 5000 bytes of the file, without the size lines and line breaks that chunked
    // coding adds on the wire.
    EXPECT_EQ(chunked.out, "POST\n/files/echo\n\n5000\n") << chunked.err;
}

namespace {

// Moves the calling thread (and the threads it starts, the server's among them) into a network
// namespace of its own with loopback up, so that the namespace's TCP counters count this test's
// connections only. Empty on success, else why not.
std::string EnterPrivateNetwork()
{
    if (::geteuid() != 0)
        return "needs root for a network namespace";
    // unshare moves the calling thread alone; threads and processes it starts later inherit the
    // namespace. It must therefore come before the server starts and the client opens its socket.
    // Nothing here moves the thread back, so what it runs afterwards stays in the new namespace.
    if (::unshare(CLONE_NEWNET) != 0)
        return std::string("no network namespace: ") + std::strerror(errno);
    const auto up = zorvan::test::Run({"ip", "link", "set", "lo", "up"}, 30);
    return up.exitCode == 0 ? std::string() : "ip link set lo up: " + up.err;
}

// The kernel's count of acknowledgements it sent late, when its delayed-ACK timer ran out
// (TcpExt DelayedACKs of the calling thread's network namespace); -1 when unreadable.
long long DelayedAcks()
{
    std::istringstream netstat(zorvan::test::ReadFile("/proc/self/net/netstat"));
    std::string names, values;
    // The file consists of pairs of lines, first the counters' names and then their values, both
    // beginning with the same group name. Reading two at a time keeps a pair together.
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (!names.starts_with("TcpExt:"))
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        // Names and values are read in step. The group name stands first on both lines, so the
        // columns stay aligned.
        while (n >> name && v >> value)
            if (name == "DelayedACKs")
                return std::stoll(value);
    }
    return -1;
}

} // namespace

TEST_F(HttpServerTest, ANagleClientWritingHeadersAndBodyApartIsAcknowledgedAtOnce)
{
    // Such a client holds its body until the headers are acknowledged; on a kept-alive
    // connection the kernel would delay that by 40 ms on every request unless the server asks
    // for the acknowledgement as it reads. Counted, not timed: each late acknowledgement is one
    // the kernel's delayed-ACK timer sent.
    const std::string why = EnterPrivateNetwork();
    if (!why.empty())
        GTEST_SKIP() << why;
    TestFileServer& server = StartServer();
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    // 3000 bytes are less than one full segment on loopback. Nagle's algorithm holds such a piece
    // back while earlier data is unacknowledged, and RawClient leaves that algorithm on.
    const std::string body(3000, 'b');
    const std::string headers = "POST /files/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n";
    constexpr int kRequests = 30;
    // Read after the connection is set up, so that what came before doesn't count.
    const long long before = DelayedAcks();
    ASSERT_GE(before, 0) << "no TcpExt DelayedACKs counter";
    for (int i = 0; i < kRequests; ++i) {
        // Two sends on purpose: joined into one, head and body would leave together and nothing
        // would wait for an acknowledgement.
        ASSERT_TRUE(client.Send(headers));
        ASSERT_TRUE(client.Send(body));
        std::string head, answer;
        ASSERT_TRUE(ReadResponse(client, 10000, head, answer)) << "request " << i;
        EXPECT_EQ(answer, "POST\n/files/echo\n\n3000\n");
    }
    const long long late = DelayedAcks() - before;
    // 30 / 4 is 7 in whole numbers, so up to 6 late acknowledgements pass. A server that left them
    // to the timer would come close to one for each request.
    EXPECT_LT(late, kRequests / 4) << late << " of " << kRequests << " requests waited for a delayed acknowledgement";
}

// Calls that are wrong, checked against a live request where they need one.
TEST_F(HttpServerTest, ApiRefusesMisuse)
{
    RequestQueueHandle queue;
    // Before HttpInitialize no queue can be created.
    EXPECT_EQ(HttpCreateHttpHandle(&queue), ERROR_DLL_INIT_FAILED);
    EXPECT_EQ(HttpInitialize({2, 0}, HTTP_INITIALIZE_SERVER), ERROR_INVALID_PARAMETER);
    // The refused initialisation above must not count, so there is nothing to terminate yet.
    EXPECT_EQ(HttpTerminate(HTTP_INITIALIZE_SERVER), ERROR_INVALID_PARAMETER);

    // Makes the next thread creation fail. The same call right after must succeed, which shows
    // that the failed start left nothing behind that blocks another.
    platform::win::FailNextThreadCreations(1);
    EXPECT_EQ(HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER), ERROR_NOT_ENOUGH_MEMORY);
    ASSERT_EQ(HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER), NO_ERROR);
    ASSERT_EQ(HttpCreateHttpHandle(&queue), NO_ERROR);

    std::string registered;
    ASSERT_EQ(HttpAddUrl(queue, "http://127.0.0.1:0/api/", &registered), NO_ERROR);
    const uint16_t port = static_cast<uint16_t>(std::stoi(registered.substr(registered.rfind(':') + 1)));
    const std::string host = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(HttpAddUrl(queue, host + "/api/"), ERROR_ALREADY_EXISTS);
    // A prefix must end with "/"; ParseUrlPrefix gives this error for a path that does not.
    EXPECT_EQ(HttpAddUrl(queue, host + "/api"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(HttpAddUrl(queue, "https://127.0.0.1:0/"), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(HttpRemoveUrl(queue, host + "/nothing/"), ERROR_FILE_NOT_FOUND);
    {
        // A port that another socket holds.
        const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the kernel picks a free one and getsockname reads it back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::listen(other, 1);
        ::getsockname(other, reinterpret_cast<sockaddr*>(&address), &length);
        EXPECT_EQ(HttpAddUrl(queue, "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"),
                  ERROR_SHARING_VIOLATION);
        ::close(other);
    }

    // One live request to answer wrongly.
    auto takeRequest = [&](RawClient& client, const std::string& request, HttpRequest& received) {
        EXPECT_TRUE(client.Send(request));
        uint32_t size = 0;
        // Called with no flags, so a body would not be copied. 65536 bytes are ample for these
        // short requests, which avoids the second call that ERROR_MORE_DATA would need.
        return HttpReceiveHttpRequest(queue, HTTP_NULL_ID, 0, &received, 65536, &size);
    };
    RawClient client(port);
    HttpRequest request;
    ASSERT_EQ(takeRequest(client, "GET /api/x HTTP/1.1\r\nHost: h\r\n\r\n", request), NO_ERROR);
    EXPECT_EQ(request.CookedUrl.AbsPath, "/api/x");
    EXPECT_EQ(request.Address.RemoteAddress.ToString(), "127.0.0.1");
    EXPECT_EQ(request.Address.LocalAddress.Port, port);

    int pipeFds[2] = {-1, -1};
    // A pipe has no size and no offsets, so it cannot stand for a file range.
    ASSERT_EQ(::pipe(pipeFds), 0);
    const auto file = m_dir / "small.txt";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const HttpDataChunk pipeChunk = HttpDataChunk::File(pipeFds[0]);
    // small.txt has 12 bytes, and 5 + 100 = 105 lies beyond its end.
    const HttpDataChunk pastEnd = HttpDataChunk::File(fd, 5, 100);

    HttpResponse injected;
    // Written out as it stands, the line break in the value would start a second header line,
    // Set-Cookie, that the caller never listed. The reason text below carries a line break for the
    // same check on the status line.
    injected.Headers.UnknownHeaders.push_back({"X-A", "1\r\nSet-Cookie: x"});
    HttpResponse badReason;
    badReason.Reason = "OK\r\n";
    HttpResponse badLength;
    badLength.Headers.KnownHeaders[HttpHeaderContentLength] = "12x";
    HttpResponse withPipe;
    withPipe.EntityChunks.push_back(pipeChunk);
    HttpResponse withPastEnd;
    withPastEnd.EntityChunks.push_back(pastEnd);

    // Body data before any response head is refused. These refusals must leave the request as it
    // was, because the same id is answered properly further down.
    EXPECT_EQ(HttpSendResponseEntityBody(queue, request.RequestId, 0, {}), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(HttpSendHttpResponse(queue, request.RequestId, 0, injected), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(HttpSendHttpResponse(queue, request.RequestId, 0, badReason), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(HttpSendHttpResponse(queue, request.RequestId, 0, badLength), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(HttpSendHttpResponse(queue, request.RequestId, 0, withPipe), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(HttpSendHttpResponse(queue, request.RequestId, 0, withPastEnd), ERROR_HANDLE_EOF);
    // No request has this id, so this is the error that FindChannel gives for an unknown one.
    EXPECT_EQ(HttpSendHttpResponse(queue, request.RequestId + 1000, 0, HttpResponse{}), ERROR_CONNECTION_INVALID);

    // A Content-Length of 20 and 5 bytes: more than 20 is refused, fewer ends the connection.
    HttpResponse declared;
    declared.Headers.KnownHeaders[HttpHeaderContentLength] = "20";
    // The flag keeps the response open for the entity calls that follow.
    ASSERT_EQ(HttpSendHttpResponse(queue, request.RequestId, HTTP_SEND_RESPONSE_FLAG_MORE_DATA, declared), NO_ERROR);
    // The head has gone out and cannot be sent a second time.
    EXPECT_EQ(HttpSendHttpResponse(queue, request.RequestId, 0, declared), ERROR_INVALID_PARAMETER);
    // One byte more than the declared 20, so the chunk must be refused before any of it is sent.
    const std::string tooMuch(21, 'z');
    const HttpDataChunk tooMuchChunk = HttpDataChunk::Memory(tooMuch);
    EXPECT_EQ(HttpSendResponseEntityBody(queue, request.RequestId, HTTP_SEND_RESPONSE_FLAG_MORE_DATA, {&tooMuchChunk, 1}),
              ERROR_INVALID_PARAMETER);
    const HttpDataChunk five = HttpDataChunk::File(fd, 0, 5);
    // Without the MORE_DATA flag this call ends the response, at 5 of the 20 bytes announced.
    EXPECT_EQ(HttpSendResponseEntityBody(queue, request.RequestId, 0, {&five, 1}), NO_ERROR);
    ::close(fd);   // the layer has its own descriptor
    // The request counts as answered and is no longer known, hence the connection error and not
    // one about the chunk.
    EXPECT_EQ(HttpSendResponseEntityBody(queue, request.RequestId, 0, {&five, 1}), ERROR_CONNECTION_INVALID);
    bool closed = false;
    const std::string answer = client.ReadUntilClosed(3000, closed);
    // Four bytes end the head and five are the body. None of the 21 refused bytes may stand
    // between them.
    EXPECT_EQ(answer.substr(answer.size() - 9), "\r\n\r\nhello") << answer;
    EXPECT_TRUE(closed) << "a short body must be told by closing the connection";
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);

    // Closing the queue wakes a blocked receiver and drops the request it still holds.
    RawClient waiting(port);
    ASSERT_TRUE(waiting.Send("GET /api/y HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_EQ(takeRequest(waiting, "", request), NO_ERROR);
    // The only request has already been taken, so this call finds the queue empty and blocks in
    // the wait inside RequestQueue::Receive.
    auto receiver = std::async(std::launch::async, [&] {
        HttpRequest next;
        uint32_t size = 0;
        return HttpReceiveHttpRequest(queue, HTTP_NULL_ID, 0, &next, 65536, &size);
    });
    // Time for the receiver to reach its wait, so that the close has somebody to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(HttpCloseRequestQueue(queue), NO_ERROR);
    ASSERT_EQ(receiver.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(receiver.get(), ERROR_OPERATION_ABORTED);
    waiting.ReadUntilClosed(3000, closed);
    EXPECT_TRUE(closed) << "the unanswered request's connection stays open";
    // A closed queue gives the handle error, even for a request that it once knew.
    EXPECT_EQ(HttpSendHttpResponse(queue, request.RequestId, 0, HttpResponse{}), ERROR_INVALID_HANDLE);
    EXPECT_EQ(HttpAddUrl(queue, host + "/again/"), ERROR_INVALID_HANDLE);

    EXPECT_EQ(HttpTerminate(HTTP_INITIALIZE_SERVER), NO_ERROR);
    // Read straight after HttpTerminate, without waiting: the connections must be gone by the time
    // it returns.
    EXPECT_EQ(HttpOpenConnectionCount(), 0u);
}

// A send's completion tells when the whole response has gone out, or that its connection
// closed first; it belongs to the response, not to the part it was given with.
TEST_F(HttpServerTest, SendCompletionsFollowTheWholeResponse)
{
    ASSERT_EQ(HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER), NO_ERROR);
    RequestQueueHandle queue;
    ASSERT_EQ(HttpCreateHttpHandle(&queue), NO_ERROR);
    std::string registered;
    ASSERT_EQ(HttpAddUrl(queue, "http://127.0.0.1:0/done/", &registered), NO_ERROR);
    const uint16_t port = static_cast<uint16_t>(std::stoi(registered.substr(registered.rfind(':') + 1)));
    auto receive = [&](HttpRequest& request) {
        uint32_t size = 0;
        return HttpReceiveHttpRequest(queue, HTTP_NULL_ID, 0, &request, 65536, &size);
    };
    // Each completion reports its result here; a second call would be a fault.
    struct Outcome {
        std::promise<uint32_t> result;
        std::atomic<int> calls{0};
        HttpSendCompletion Completion()
        {
            // The callback keeps a pointer to this object, so the Outcome must live until the
            // completion has run.
            return [this](uint32_t error) {
                // A promise throws when it is set twice. Only the first call sets it; further ones
                // just raise the counter, which is checked at the end.
                if (calls++ == 0)
                    result.set_value(error);
            };
        }
    };
    constexpr auto kLimit = std::chrono::seconds(10);   // only bounds a failing run

    // Head now, body later: nothing is complete until the last part has been written.
    RawClient client(port);
    ASSERT_TRUE(client.Send("GET /done/a HTTP/1.1\r\nHost: h\r\n\r\n"));
    HttpRequest request;
    ASSERT_EQ(receive(request), NO_ERROR);
    Outcome whole;
    std::future<uint32_t> wholeResult = whole.result.get_future();
    HttpResponse head;
    head.Headers.KnownHeaders[HttpHeaderContentLength] = "5";
    // The completion is handed over with the head, although the response ends with a later call.
    ASSERT_EQ(HttpSendHttpResponse(queue, request.RequestId, HTTP_SEND_RESPONSE_FLAG_MORE_DATA, head,
                                   whole.Completion()),
              NO_ERROR);
    const std::string headBytes = client.ReadUntil("\r\n\r\n", 5000);
    ASSERT_NE(headBytes.find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(whole.calls.load(), 0) << "completed with the body still to come";
    // A call the layer refuses never runs its completion.
    Outcome refused;
    // Refused because the head of this response has already been sent.
    EXPECT_EQ(HttpSendHttpResponse(queue, request.RequestId, 0, head, refused.Completion()), ERROR_INVALID_PARAMETER);
    const HttpDataChunk body = HttpDataChunk::Memory("hello");
    // No completion is given here; the one passed with the head must now run.
    ASSERT_EQ(HttpSendResponseEntityBody(queue, request.RequestId, 0, {&body, 1}), NO_ERROR);
    ASSERT_EQ(wholeResult.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(wholeResult.get(), NO_ERROR);
    std::string rest = headBytes.substr(headBytes.find("\r\n\r\n") + 4);
    if (rest.size() < 5)
        rest += client.ReadUntil("hello", 5000);
    EXPECT_EQ(rest, "hello");

    // The same connection, next request: a client that goes in the middle of the response.
    ASSERT_TRUE(client.Send("GET /done/b HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_EQ(receive(request), NO_ERROR);
    Outcome cut;
    std::future<uint32_t> cutResult = cut.result.get_future();
    // The head announces 5 bytes that are never sent, so the response is certainly unfinished when
    // the client goes.
    ASSERT_EQ(HttpSendHttpResponse(queue, request.RequestId, HTTP_SEND_RESPONSE_FLAG_MORE_DATA, head, cut.Completion()),
              NO_ERROR);
    // The head must have arrived before the reset, otherwise the connection might break before the
    // response had begun.
    ASSERT_NE(client.ReadUntil("\r\n\r\n", 5000).find("\r\n\r\n"), std::string::npos);
    client.Reset();
    ASSERT_EQ(cutResult.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(cutResult.get(), ERROR_CONNECTION_INVALID);

    // A response given complete in one call, on a connection that closes after it.
    RawClient once(port);
    ASSERT_TRUE(once.Send("GET /done/c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    ASSERT_EQ(receive(request), NO_ERROR);
    Outcome single;
    std::future<uint32_t> singleResult = single.result.get_future();
    HttpResponse complete;
    complete.EntityChunks.push_back(body);
    ASSERT_EQ(HttpSendHttpResponse(queue, request.RequestId, 0, complete, single.Completion()), NO_ERROR);
    ASSERT_EQ(singleResult.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(singleResult.get(), NO_ERROR);
    bool closed = false;
    const std::string answer = once.ReadUntilClosed(5000, closed);
    EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;

    EXPECT_EQ(HttpCloseRequestQueue(queue), NO_ERROR);
    EXPECT_EQ(HttpTerminate(HTTP_INITIALIZE_SERVER), NO_ERROR);
    // The counters are read after HttpTerminate, so a second call made while the layer shuts down
    // would show as well.
    EXPECT_EQ(whole.calls.load(), 1);
    EXPECT_EQ(cut.calls.load(), 1);
    EXPECT_EQ(single.calls.load(), 1);
    EXPECT_EQ(refused.calls.load(), 0);
}

// A response of many memory chunks (empty ones among them) around a file range, larger than
// the socket takes at once: the layer sends the memory in a row together and a write may end
// anywhere in it, so every byte must still arrive once and in order.
TEST_F(HttpServerTest, ManyChunksReachTheClientWholeAndInOrder)
{
    // Five bytes longer than 3 MiB. The range used below starts at 1 and is 3 MiB long, which
    // leaves 4 bytes unused at the end, so both a wrong start and an overrun would show.
    zorvan::test::WritePatternFile(m_dir / "middle.bin", 3 * 1024 * 1024 + 5, 11);
    ASSERT_EQ(HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER), NO_ERROR);
    RequestQueueHandle queue;
    ASSERT_EQ(HttpCreateHttpHandle(&queue), NO_ERROR);
    std::string registered;
    ASSERT_EQ(HttpAddUrl(queue, "http://127.0.0.1:0/many/", &registered), NO_ERROR);
    const uint16_t port = static_cast<uint16_t>(std::stoi(registered.substr(registered.rfind(':') + 1)));

    // With the file range the body comes to about 14.75 million bytes. Odd sizes such as 70001
    // keep the borders between pieces off round block sizes, and a different pattern number for
    // each large piece makes swapped ones visible.
    const std::vector<std::string> pieces = {"", "a", PatternBytes(5 * 1024 * 1024 + 3, 1), "bcdefgh", "",
                                             PatternBytes(70001, 2), "", PatternBytes(6 * 1024 * 1024 + 1, 3), "ij"};
    const int file = ::open((m_dir / "middle.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    std::vector<HttpDataChunk> chunks;
    std::string expected;
    for (size_t i = 0; i < pieces.size(); ++i) {
        chunks.push_back(HttpDataChunk::Memory(pieces[i]));
        expected += pieces[i];
        // The file range goes in behind the sixth piece, so memory is sent both before and after
        // it.
        if (i == 5) {
            chunks.push_back(HttpDataChunk::File(file, 1, 3 * 1024 * 1024));
            // The same size and pattern number as in the WritePatternFile call above, so this is
            // the file's content rebuilt in memory.
            expected += PatternBytes(3 * 1024 * 1024 + 5, 11).substr(1, 3 * 1024 * 1024);
        }
    }

    RawClient client(port);
    ASSERT_TRUE(client.Send("GET /many/x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    HttpRequest request;
    uint32_t size = 0;
    ASSERT_EQ(HttpReceiveHttpRequest(queue, HTTP_NULL_ID, 0, &request, 65536, &size), NO_ERROR);
    HttpResponse response;
    response.EntityChunks = chunks;
    // The client starts reading only after this call returns, and the sockets cannot hold the
    // whole body. The call must therefore return without waiting for all of it to be written.
    ASSERT_EQ(HttpSendHttpResponse(queue, request.RequestId, 0, response), NO_ERROR);
    ::close(file);   // the layer holds its own descriptor

    bool closed = false;
    const std::string answer = client.ReadUntilClosed(20000, closed);
    EXPECT_TRUE(closed) << answer.size() << " bytes before the time ran out";
    const size_t bodyAt = answer.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos);
    // The response sets no Content-Length, so the layer has to work it out from the memory chunks
    // and the file range together.
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(expected.size())), std::string::npos);
    const std::string body = answer.substr(bodyAt + 4);
    // Also needed by the next step: std::mismatch reads as many bytes of `expected` as `body` has.
    ASSERT_EQ(body.size(), expected.size());
    const auto differs = std::mismatch(body.begin(), body.end(), expected.begin());
    EXPECT_TRUE(differs.first == body.end()) << "first difference at byte " << (differs.first - body.begin());

    EXPECT_EQ(HttpCloseRequestQueue(queue), NO_ERROR);
    EXPECT_EQ(HttpTerminate(HTTP_INITIALIZE_SERVER), NO_ERROR);
}

// Connections are spread over several I/O loops and answered from several worker threads
// while other connections of the same loops are in the middle of large transfers; every
// answer must reach its own connection, whole and in order.
TEST_F(HttpServerTest, ParallelConnectionsGetTheirOwnAnswers)
{
    TestFileServer& server = StartServer(4);
    constexpr int kClients = 24;
    constexpr int kRounds = 4;
    constexpr size_t kRangeBytes = 256 * 1024;
    // Sized before the threads start. Each thread writes only its own entry and the entries are
    // read after the join, so no lock is needed.
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            RawClient client(server.port());
            std::string& failure = failures[c];
            std::string connectionId;
            for (int round = 0; round < kRounds && failure.empty(); ++round) {
                // Every third client takes the whole file, the others ranges of it, then the small file.
                const bool whole = c % 3 == 0;
                // Every pair of client and round gets a range of its own, so an answer sent to the
                // wrong connection has the wrong bytes. The largest is (23 * 4 + 3) * 37 * 1024 =
                // 3599360; with 262144 bytes added that is 3861504, still inside the 4194304 of
                // the file.
                const size_t offset = whole ? 0 : static_cast<size_t>(c * kRounds + round) * 37 * 1024;
                const size_t length = whole ? m_medium.size() : kRangeBytes;
                std::string request = "GET /files/medium.bin HTTP/1.1\r\nHost: h\r\n";
                if (!whole)
                    request += "Range: bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1) + "\r\n";
                std::string head, body, smallHead, smallBody;
                if (!client.Send(request + "\r\n") || !ReadResponse(client, 20000, head, body) ||
                    !client.Send("GET /files/small.txt HTTP/1.1\r\nHost: h\r\n\r\n") ||
                    !ReadResponse(client, 20000, smallHead, smallBody)) {
                    failure = "round " + std::to_string(round) + ": no complete answer";
                    break;
                }
                // The first answer sets the id that all later answers on this connection must
                // carry.
                if (connectionId.empty())
                    connectionId = HeaderValue(head, "X-Connection-Id");
                // The first failure is kept as text and ends the client's loop; the main thread
                // reports it after the join.
                if (body != m_medium.substr(offset, length))
                    failure = "round " + std::to_string(round) + ": the file's bytes differ";
                else if (smallBody != "hello world\n")
                    failure = "round " + std::to_string(round) + ": small file " + smallBody;
                else if (HeaderValue(head, "X-Connection-Id") != connectionId ||
                         HeaderValue(smallHead, "X-Connection-Id") != connectionId)
                    failure = "round " + std::to_string(round) + ": answered for connection " +
                              HeaderValue(smallHead, "X-Connection-Id") + " instead of " + connectionId;
            }
        });
    }
    for (auto& client : clients)
        client.join();
    for (int c = 0; c < kClients; ++c)
        EXPECT_EQ(failures[c], "") << "client " << c;
    // 24 clients * 4 rounds * 2 requests = 192 answers, with none lost or given twice.
    EXPECT_EQ(server.answered(), kClients * kRounds * 2);
}

// Removing the last prefix of a port, and closing a queue with unanswered requests, drop
// connections that live on different I/O loops; they are gone when the call returns.
TEST_F(HttpServerTest, DroppedPrefixesAndQueuesCloseConnectionsOnEveryLoop)
{
    constexpr int kClients = 16;
    ASSERT_EQ(HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER), NO_ERROR);
    RequestQueueHandle queue;
    ASSERT_EQ(HttpCreateHttpHandle(&queue), NO_ERROR);
    auto connectAll = [&](std::vector<std::unique_ptr<RawClient>>& clients) {
        std::string registered;
        EXPECT_EQ(HttpAddUrl(queue, "http://127.0.0.1:0/drop/", &registered), NO_ERROR);
        const uint16_t port = static_cast<uint16_t>(std::stoi(registered.substr(registered.rfind(':') + 1)));
        for (int c = 0; c < kClients; ++c) {
            clients.push_back(std::make_unique<RawClient>(port));
            // Complete requests and not just connections, because the queue can then be used to
            // wait until all 16 have been accepted and read.
            EXPECT_TRUE(clients.back()->Send("GET /drop/x HTTP/1.1\r\nHost: h\r\n\r\n"));
        }
        std::vector<HTTP_REQUEST_ID> received;
        // Each call blocks until a request is there. The order may differ from that of the
        // clients, which doesn't matter, as both users of this helper treat the requests alike.
        for (int c = 0; c < kClients; ++c) {
            HttpRequest request;
            uint32_t size = 0;
            if (HttpReceiveHttpRequest(queue, HTTP_NULL_ID, 0, &request, 65536, &size) == NO_ERROR)
                received.push_back(request.RequestId);
        }
        EXPECT_EQ(received.size(), size_t{kClients});
        return std::make_pair(registered, received);
    };
    auto expectAllClosed = [](std::vector<std::unique_ptr<RawClient>>& clients, const char* what) {
        // Asked at once and without WaitForConnections, because the connections must already be
        // closed when the call before it returns. The loop then confirms the close from the
        // clients' side.
        EXPECT_EQ(HttpOpenConnectionCount(), 0u) << what;
        for (auto& client : clients) {
            bool closed = false;
            client->ReadUntilClosed(3000, closed);
            EXPECT_TRUE(closed) << what;
        }
    };

    {
        // Idle keep-alive connections after an answer: removing the prefix closes its listener.
        std::vector<std::unique_ptr<RawClient>> clients;
        const auto [registered, received] = connectAll(clients);
        HttpResponse ok;
        const std::string text = "ok";
        ok.EntityChunks.push_back(HttpDataChunk::Memory(text));
        for (const HTTP_REQUEST_ID id : received)
            EXPECT_EQ(HttpSendHttpResponse(queue, id, 0, ok), NO_ERROR);
        // Reading each answer to its end makes sure that the connections are idle, not in the
        // middle of a response, when the prefix is removed.
        for (auto& client : clients) {
            std::string head, body;
            EXPECT_TRUE(ReadResponse(*client, 3000, head, body));
            EXPECT_EQ(body, "ok");
        }
        // Answering must not have closed them, or the removal below would have nothing left to
        // close.
        EXPECT_EQ(HttpOpenConnectionCount(), size_t{kClients});
        ASSERT_EQ(HttpRemoveUrl(queue, registered), NO_ERROR);
        expectAllClosed(clients, "after HttpRemoveUrl");
    }
    {
        // Requests received and never answered: closing the queue drops their connections.
        std::vector<std::unique_ptr<RawClient>> clients;
        // The queue is still open after losing its prefix, so it takes a new one, on another free
        // port.
        connectAll(clients);
        // Exactly 16 again: the connections of the first part no longer count.
        EXPECT_EQ(HttpOpenConnectionCount(), size_t{kClients});
        ASSERT_EQ(HttpCloseRequestQueue(queue), NO_ERROR);
        expectAllClosed(clients, "after HttpCloseRequestQueue");
    }
    queue.reset();
    EXPECT_EQ(HttpTerminate(HTTP_INITIALIZE_SERVER), NO_ERROR);
}
