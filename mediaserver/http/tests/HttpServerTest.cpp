// The media server end to end: a library in a temporary ZORVAN_ROOT, the server on
// 127.0.0.1 with a port of its own choosing, curl and ffprobe as clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/log/LogClient.h"
#include "library/MediaLibrary.h"
#include "library/ServiceSettings.h"
#include "mediaserver/http/UlvexHttpServer.h"
#include "platform/win/CodePage.h"
#include "platform/win/Folders.h"
#include "platform/win/Profile.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

zorvan::test::CommandResult Exec(const std::vector<std::string>& argv, int timeoutSeconds = 120)
{
    return zorvan::test::Run(argv, timeoutSeconds);
}

long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

using zorvan::test::PatternBytes;

// A client with a small receive buffer that reads only when told, so its download stalls.
class PausedClient {
public:
    PausedClient(uint16_t port, const std::string& target)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int size = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        m_connected = m_connected && ::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                                         static_cast<ssize_t>(request.size());
    }
    ~PausedClient() { ::close(m_fd); }
    PausedClient(const PausedClient&) = delete;
    PausedClient& operator=(const PausedClient&) = delete;

    bool connected() const { return m_connected; }
    // Waits (up to 10 s) until at least `bytes` have come in.
    bool ReadSome(size_t bytes)
    {
        const auto start = Clock::now();
        while (m_input.size() < bytes && MsSince(start) < 10000) {
            if (!ReadOnce(100))
                break;
        }
        return m_input.size() >= bytes;
    }
    // Reads the rest of the response (waiting up to two minutes: several run at once in a
    // sanitizer build) and returns its body (empty on a malformed answer).
    std::string ReadBody()
    {
        const auto start = Clock::now();
        size_t headerEnd = std::string::npos;
        size_t length = 0;
        while (MsSince(start) < 120000) {
            if (headerEnd == std::string::npos && (headerEnd = m_input.find("\r\n\r\n")) != std::string::npos) {
                const size_t at = m_input.find("Content-Length: ");
                if (at == std::string::npos || at > headerEnd)
                    return {};
                length = std::strtoull(m_input.c_str() + at + 16, nullptr, 10);
            }
            if (headerEnd != std::string::npos && m_input.size() >= headerEnd + 4 + length)
                return m_input.substr(headerEnd + 4, length);
            if (!ReadOnce(1000))
                return {};
        }
        return {};
    }

private:
    // False when the connection ended.
    bool ReadOnce(int timeoutMs)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return true;
        char buffer[65536];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        m_input.append(buffer, static_cast<size_t>(n));
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
    std::string m_input;
};

struct Reply {
    int exitCode = -1;
    int status = 0;
    std::map<std::string, std::string> headers;   // names in lower case
    std::string body;          // empty when the body was left in its file
    fs::path bodyFile;

    std::string Header(const std::string& name) const
    {
        const auto found = headers.find(name);
        return found == headers.end() ? "" : found->second;
    }
};

// Media files shared by every test: made once, never changed.
struct MediaFiles {
    zorvan::test::TempDir dir;
    fs::path watch, outside;
    std::string pattern, big;
    bool haveMedia = false;
};
MediaFiles* g_media = nullptr;

class MediaServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Clients must talk to 127.0.0.1 directly, never through a proxy of the environment.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        g_media = new MediaFiles;
        g_media->watch = g_media->dir / "Watch";
        g_media->outside = g_media->dir / "Outside";
        fs::create_directories(g_media->watch / "folder.mp3");
        fs::create_directories(g_media->outside);
        g_media->pattern = PatternBytes(1000, 7);
        g_media->big = PatternBytes(16 << 20, 11);   // more than the socket buffers hold
        zorvan::test::WriteFile(g_media->watch / "pattern.bin", g_media->pattern);
        zorvan::test::WriteFile(g_media->watch / "big.bin", g_media->big);
        zorvan::test::WriteFile(g_media->watch / "empty.bin", "");
        zorvan::test::WriteFile(g_media->watch / "feed.xml", "<rss/>");
        zorvan::test::WriteFile(g_media->outside / "secret.mp3", "secret");
        fs::create_symlink(g_media->outside / "secret.mp3", g_media->watch / "link.mp3");
        ASSERT_EQ(mkfifo((g_media->watch / "pipe.mp3").c_str(), 0600), 0);

        if (zorvan::test::HaveProgram("ffmpeg") && zorvan::test::HaveProgram("ffprobe")) {
            // Made once for every test process of the program; each copies them.
            const fs::path made = zorvan::test::SharedFixtures(
                "http-media|" + zorvan::test::ProgramStamp(), [](const fs::path& dir) -> std::string {
                    const auto video = Exec({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                            "testsrc=duration=6:size=160x120:rate=25", "-f", "lavfi", "-i",
                                            "sine=frequency=440:duration=6", "-c:v", "mpeg4", "-c:a", "aac",
                                            "-shortest", (dir / "clip.mp4").string()});
                    const auto audio = Exec({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                            "sine=frequency=440:duration=6", "-c:a", "libmp3lame", "-b:a", "128k",
                                            (dir / "song.mp3").string()});
                    const auto photo = Exec({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                             "testsrc=size=1600x1200", "-frames:v", "1", (dir / "photo.jpg").string()});
                    return video.exitCode == 0 && audio.exitCode == 0 && photo.exitCode == 0 ? "" : "ffmpeg failed";
                });
            std::error_code ec;
            for (const char* name : {"clip.mp4", "song.mp3", "photo.jpg"})
                if (!made.empty())
                    fs::copy_file(made / name, g_media->watch / name, ec);
            g_media->haveMedia = !made.empty() && !ec;
        }
    }
    static void TearDownTestSuite()
    {
        delete g_media;
        g_media = nullptr;
    }

    void SetUp() override
    {
        // Serve on loopback only, whatever addresses the machine has.
        ASSERT_TRUE(platform::win::CreateFolder(library::SettingsFolder()));
        ASSERT_TRUE(platform::win::WritePrivateProfileString("DB", "Interface", "lo", library::SettingsFile()));
        std::string path;
        ASSERT_TRUE(m_library.GetDatabasePath(path));
        ASSERT_TRUE(m_library.Create(path));
        ASSERT_TRUE(m_library.SetPragmas());
        CWatchFolderContainer folder("bnx-wf:", nullptr, "Watch", g_media->watch.string(), "", 0, 5, 1, "");
        ASSERT_EQ(m_library.AddObject(&folder, false, false), S_OK);

        m_keys["pattern"] = AddItem(LibraryKind::Other, "pattern.bin");
        m_keys["big"] = AddItem(LibraryKind::Other, "big.bin");
        m_keys["empty"] = AddItem(LibraryKind::Other, "empty.bin");
        m_keys["xml"] = AddItem(LibraryKind::Document, "feed.xml");
        m_keys["fifo"] = AddItem(LibraryKind::Audio, "pipe.mp3");
        m_keys["folder"] = AddItem(LibraryKind::Audio, "folder.mp3");
        m_keys["mp4"] = AddItem(LibraryKind::Video, "clip.mp4");
        m_keys["mp3"] = AddItem(LibraryKind::Audio, "song.mp3");
        m_keys["photo"] = AddItem(LibraryKind::Image, "photo.jpg", 1600, 1200);
    }

    void TearDown() override
    {
        m_server.StopServer();
        m_server.Terminate();
        m_library.Close();
    }

    void Start(HttpContentServices services = DefaultHttpContentServices())
    {
        ASSERT_TRUE(m_server.Initialize(0));
        m_server.SetDataAccess(&m_library);
        m_server.SetContentServices(std::move(services));
        ASSERT_TRUE(m_server.StartServer(5));
        ASSERT_EQ(m_server.GetBaseUrl().rfind("http://127.0.0.1:", 0), 0u) << m_server.GetBaseUrl();
        ASSERT_GT(m_server.GetPort(), 0);
    }

    std::string AddItem(int32_t kind, const std::string& name, int width = 0, int height = 0)
    {
        CMediaItem item;
        item.m_lKind = kind;
        item.m_lWidth = width;
        item.m_lHeight = height;
        item.m_strTitle = name;
        item.m_strPath = (g_media->watch / name).string();
        item.m_strExtension = fs::path(name).extension().string().substr(1);
        EXPECT_EQ(m_library.AddObject(&item, false, false), S_OK) << name;
        // As a client gets it from a listing of the root: the ID with the container it came through.
        return item.m_strObjectID + ":bnx-pn:0";
    }

    std::string Url(const std::string& name) { return m_server.FindUrl(m_keys.count(name) ? m_keys[name] : name); }

    // One request through curl; `extra` goes before the URL. A large body is better compared
    // in its file (`readBody` false): held in memory it costs the thread sanitizer seconds.
    Reply Fetch(const std::string& url, std::vector<std::string> extra = {}, bool readBody = true)
    {
        const int n = m_fetches++;
        const fs::path head = m_scratch / ("head" + std::to_string(n));
        const fs::path body = m_scratch / ("body" + std::to_string(n));
        std::vector<std::string> argv = {"curl", "-s", "--noproxy", "*", "--max-time", "30", "-D", head.string(),
                                         "-o", body.string(), "-w", "%{http_code}"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(url);
        const auto result = Exec(argv, 60);
        Reply reply;
        reply.exitCode = result.exitCode;
        reply.status = std::atoi(result.out.c_str());
        reply.bodyFile = body;
        reply.body = readBody && fs::exists(body) ? zorvan::test::ReadFile(body) : "";
        const std::string text = fs::exists(head) ? zorvan::test::ReadFile(head) : "";
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = text.find("\r\n", at);
            const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? text.size() : end + 2;
            if (line.rfind("HTTP/", 0) == 0) {
                reply.headers.clear();
                continue;
            }
            const size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        return reply;
    }

    zorvan::test::TempRoot m_root;   // first in: the settings and the database live inside it
    zorvan::test::TempDir m_scratch;
    CMediaLibrary m_library;
    UlvexHttpServer m_server;
    std::map<std::string, std::string> m_keys;
    std::atomic<int> m_fetches{0};   // requests run from several threads at once
};

TEST_F(MediaServer, GetAndHeadSendTheSameHeaders)
{
    Start();
    const std::pair<std::string, const char*> items[] = {
        {"pattern", "pattern.bin"}, {"empty", "empty.bin"}, {"big", "big.bin"}, {"mp3", "song.mp3"}};
    for (const auto& [name, fileName] : items) {
        if (name == "mp3" && !g_media->haveMedia)
            continue;
        const fs::path file = g_media->watch / fileName;
        Reply get = Fetch(Url(name), {}, false);
        Reply head = Fetch(Url(name), {"-I"});
        EXPECT_EQ(get.status, 200) << name;
        EXPECT_EQ(head.status, 200) << name;
        EXPECT_TRUE(zorvan::test::SameContents(get.bodyFile, file)) << name;
        EXPECT_EQ(get.headers["content-length"], std::to_string(fs::file_size(file))) << name;
        EXPECT_EQ(get.headers["accept-ranges"], "bytes") << name;
        EXPECT_EQ(get.headers["connection"], "keep-alive") << name;
        EXPECT_NE(get.headers["last-modified"].find(" GMT"), std::string::npos) << name;
        get.headers.erase("date");
        head.headers.erase("date");
        EXPECT_EQ(get.headers, head.headers) << name;
    }

    // HTTP/1.0 gets the body as one piece.
    Reply old = Fetch(Url("big"), {"--http1.0"}, false);
    EXPECT_EQ(old.status, 200);
    EXPECT_TRUE(zorvan::test::SameContents(old.bodyFile, g_media->watch / "big.bin"));

    if (g_media->haveMedia) {
        // The DLNA features that the ContentDirectory announces for the same items.
        EXPECT_EQ(Fetch(Url("mp3"), {"-I"}).headers["contentfeatures.dlna.org"], "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01");
        EXPECT_EQ(Fetch(Url("mp4"), {"-I"}).headers["contentfeatures.dlna.org"], "DLNA.ORG_OP=01");
        EXPECT_EQ(Fetch(Url("photo"), {"-I"}).headers["contentfeatures.dlna.org"],
                  "DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0");
    }
}

TEST_F(MediaServer, ConfirmsTheDlnaTransferModesItKnows)
{
    Start();
    struct Case {
        const char* header;     // the request's header line; "" sends none
        bool range;             // a Range request (206) rather than the whole file (200)
        const char* answered;   // the answer's transferMode.dlna.org; "" none
    };
    const Case cases[] = {
        {"transferMode.dlna.org: Streaming", false, "Streaming"},
        {"transferMode.dlna.org: Streaming", true, "Streaming"},
        {"transferMode.dlna.org: Interactive", false, "Interactive"},
        {"transferMode.dlna.org: Background", true, "Background"},
        {"TRANSFERMODE.DLNA.ORG:   interactive  ", true, "Interactive"},
        {"transferMode.dlna.org: Bulk", false, ""},
        {"transferMode.dlna.org: Streaming;Interactive", true, ""},
        {"transferMode.dlna.org:", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        for (const bool head : {false, true}) {
            std::vector<std::string> extra;
            if (*c.header)
                extra.insert(extra.end(), {"-H", c.header});
            if (c.range)
                extra.insert(extra.end(), {"-H", "Range: bytes=10-19"});
            if (head)
                extra.push_back("-I");
            const Reply reply = Fetch(Url("pattern"), extra);
            const std::string what = std::string("[") + c.header + "]" + (c.range ? " range" : "") + (head ? " HEAD" : "");
            EXPECT_EQ(reply.status, c.range ? 206 : 200) << what;
            EXPECT_EQ(reply.Header("transfermode.dlna.org"), c.answered) << what;
        }
    }
}

TEST_F(MediaServer, AnswersByteRanges)
{
    Start();
    const std::string& file = g_media->pattern;
    struct Case {
        const char* range;
        int status;
        const char* contentRange;   // "" none
        size_t offset, length;
    };
    const Case cases[] = {
        {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=-500", 206, "bytes 500-999/1000", 500, 500},
        {"bytes=100-", 206, "bytes 100-999/1000", 100, 900},
        {"bytes=100-5000", 206, "bytes 100-999/1000", 100, 900},
        {"bytes=2000-", 416, "bytes */1000", 0, 0},
        {"bytes=500-100", 200, "", 0, 1000},
        {"bytes=abc-", 200, "", 0, 1000},
        {"100-200", 200, "", 0, 1000},
    };
    for (const Case& c : cases) {
        for (const bool head : {false, true}) {
            std::vector<std::string> extra = {"-H", std::string("Range: ") + c.range};
            if (head)
                extra.push_back("-I");
            const Reply reply = Fetch(Url("pattern"), extra);
            const std::string what = std::string(c.range) + (head ? " HEAD" : " GET");
            EXPECT_EQ(reply.status, c.status) << what;
            EXPECT_EQ(reply.Header("content-range"), c.contentRange) << what;
            if (c.status == 416)
                continue;
            EXPECT_EQ(reply.Header("content-length"), std::to_string(c.length)) << what;
            if (!head) {
                EXPECT_TRUE(reply.body == file.substr(c.offset, c.length)) << what << ": " << reply.body.size();
            }
        }
    }

    const Reply empty = Fetch(Url("empty"), {"-H", "Range: bytes=0-"});
    EXPECT_EQ(empty.status, 416);
    EXPECT_EQ(empty.Header("content-range"), "bytes */0");

    // A range in the middle of a large body that is sent as many chunks.
    const Reply middle = Fetch(Url("big"), {"-H", "Range: bytes=1000000-3000000"});
    EXPECT_EQ(middle.status, 206);
    EXPECT_EQ(middle.Header("content-range"), "bytes 1000000-3000000/" + std::to_string(g_media->big.size()));
    EXPECT_TRUE(middle.body == g_media->big.substr(1000000, 2000001)) << middle.body.size();
}

TEST_F(MediaServer, RefusesWhatItDoesNotServe)
{
    Start();
    const std::string base = m_server.GetBaseUrl();
    struct Case {
        std::string url;
        std::vector<std::string> extra;
        int status;
    };
    const std::vector<Case> cases = {
        {base, {}, 404},
        {base + EscapeUrl("bnx-fa:999:bnx-pn:0"), {}, 404},
        {base + EscapeUrl(m_keys.at("pattern").substr(0, m_keys.at("pattern").find(':', 4))), {}, 404},   // no parent: object 0
        {base + "nothing", {}, 404},
        {base + EscapeUrl("bnx-fo:99999999999999999999"), {}, 404},
        {Url("pattern"), {"-X", "POST", "-d", "x=1"}, 501},
        {Url("pattern"), {"-X", "DELETE"}, 501},
        {base + "bnx%zz", {}, 400},   // the layer refuses a broken escape
    };
    for (const Case& c : cases)
        EXPECT_EQ(Fetch(c.url, c.extra).status, c.status) << c.url;
}

TEST_F(MediaServer, KeepsAConnectionForSeveralRequests)
{
    Start();
    const auto result = Exec({"curl", "-s", "--noproxy", "*", "--max-time", "30", "-o", "/dev/null", "-o", "/dev/null",
                             "-w", "%{http_code} %{num_connects}\n", Url("pattern"), Url("big")},
                            60);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "200 1\n200 0\n");
}

TEST_F(MediaServer, SlowDownloadsDoNotHoldTheWorkers)
{
    Start();
    const std::string target = "/" + EscapeUrl(m_keys["big"]);
    std::vector<std::unique_ptr<PausedClient>> slow;
    for (int i = 0; i < 6; ++i)
        slow.push_back(std::make_unique<PausedClient>(m_server.GetPort(), target));
    for (auto& client : slow)
        ASSERT_TRUE(client->connected());
    // Each has its headers and a first part of the body by now, and stalls on its full buffer.
    for (auto& client : slow)
        EXPECT_TRUE(client->ReadSome(4096)) << "no answer to a slow download";
    EXPECT_GE(platform::httpapi::HttpOpenConnectionCount(), 6u);

    // Answered while all six are stalled. Were the workers held by them, only the server's
    // time-out for stalled responses could free one, and that download would come short below.
    const Reply quick = Fetch(Url("pattern"));
    EXPECT_EQ(quick.status, 200);

    // All six drained at once: one read after another would leave the last stalled for as long
    // as the others take, which on a slow machine passes that time-out.
    std::vector<std::future<std::string>> bodies;
    for (auto& client : slow)
        bodies.push_back(std::async(std::launch::async, [&client] { return client->ReadBody(); }));
    for (auto& body : bodies) {
        const std::string received = body.get();
        EXPECT_TRUE(received == g_media->big) << received.size() << " bytes";
    }
}

TEST_F(MediaServer, RenderingsWaitInTheirOwnBoundedQueueAndNeverHoldUpMedia)
{
    // Renderings that do not end until the test lets them.
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    int running = 0;
    const fs::path temp = m_scratch / "renderings";
    fs::create_directories(temp);
    std::atomic<int> made{0};
    HttpContentServices services;
    services.getVariantFile = [&](CMediaLibrary&, const CMediaItem&, int32_t) -> std::string {
        std::unique_lock held(lock);
        ++running;
        changed.notify_all();
        changed.wait(held, [&] { return release; });
        const fs::path file = temp / ("R" + std::to_string(++made) + ".jpg");
        zorvan::test::WriteFile(file, "rendered");
        return file.string();
    };
    // However the test ends, the renderings end (the server's stop waits for them).
    const std::shared_ptr<void> releaseAtEnd(nullptr, [&](void*) {
        std::lock_guard held(lock);
        release = true;
        changed.notify_all();
    });
    Start(services);
    const int threads = UlvexHttpServer::RenderingThreads();
    const int limit = UlvexHttpServer::RenderingQueueLimit();
    ASSERT_GE(threads, 1);
    ASSERT_LE(threads, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));

    // As many renderings as the queue holds: `threads` run, the rest wait.
    const std::string photo = m_server.FindUrl("bnx-02:" + m_keys["photo"]);
    std::vector<std::future<Reply>> queued;
    for (int i = 0; i < limit; ++i)
        queued.push_back(std::async(std::launch::async, [&, photo] { return Fetch(photo); }));
    {
        std::unique_lock held(lock);
        ASSERT_TRUE(changed.wait_for(held, std::chrono::seconds(20), [&] { return running == threads; }));
    }
    for (int i = 0; i < 200 && m_server.RenderingLoad() < limit; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(m_server.RenderingLoad(), limit);

    // One more is told to come back later; media and other files are answered meanwhile. The
    // renderings cannot end before the release below, so an answer here shows that nothing
    // waited for them (however long a busy machine takes to give it).
    const Reply refused = Fetch(photo);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.Header("retry-after"), "2");
    EXPECT_EQ(Fetch(Url("mp3")).status, 200);
    EXPECT_EQ(Fetch(Url("pattern"), {"-r", "0-99"}).status, 206);
    {
        std::lock_guard held(lock);
        EXPECT_EQ(running, threads) << "no more renderings at once than the pool has threads";
        release = true;
    }
    changed.notify_all();
    for (auto& reply : queued)
        EXPECT_EQ(reply.get().status, 200);
    // A rendering leaves the load once its answer is sent, which the client may see first.
    for (int i = 0; i < 500 && m_server.RenderingLoad() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(m_server.RenderingLoad(), 0);
}

TEST_F(MediaServer, AnAbortedDownloadFreesItsConnection)
{
    Start();
    // curl gives up mid-transfer when it cannot write what it got.
    const auto aborted = Exec({"curl", "-s", "--noproxy", "*", "--max-time", "30", "-o", "/dev/full", Url("big")}, 60);
    EXPECT_EQ(aborted.exitCode, 23);
    {
        PausedClient client(m_server.GetPort(), "/" + EscapeUrl(m_keys["big"]));
        EXPECT_TRUE(client.ReadSome(4096));
    }   // hangs up with most of the body unread

    const auto start = Clock::now();
    while (platform::httpapi::HttpOpenConnectionCount() > 0 && MsSince(start) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(platform::httpapi::HttpOpenConnectionCount(), 0u);
    EXPECT_EQ(Fetch(Url("pattern")).status, 200);
}

TEST_F(MediaServer, ServesPathKeysOnlyForRegularFilesInsideWatchFolders)
{
    Start();
    const std::string watch = g_media->watch.string();
    // Refused before anything is opened: the worker never waits on the FIFO (a worker opening
    // it would wait for a writer that never comes, and no answer would arrive at all).
    for (const char* prefix : {"bnx-ff:-1:", "bnx-rf:-1:"}) {
        for (const std::string& path : {watch + "/pipe.mp3", watch + "/folder.mp3", watch + "/link.mp3",
                                        (g_media->outside / "secret.mp3").string(), watch + "/../Outside/secret.mp3",
                                        watch + "/missing.mp3"})
            EXPECT_EQ(Fetch(m_server.FindUrl(prefix + path)).status, 404) << prefix << path;
    }
    // Stored items whose files are no longer regular files name nothing servable: not found,
    // without blocking a worker.
    for (const char* name : {"fifo", "folder"})
        EXPECT_EQ(Fetch(Url(name)).status, 404) << name;

    // A file inside: its key holds "/" and ":" and must come back whole from the request path.
    const std::string inside = "bnx-ff:-1:" + watch + "/pattern.bin";
    EXPECT_TRUE(m_library.ObjectExists(inside));
    const Reply reply = Fetch(m_server.FindUrl(inside));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body == g_media->pattern);
}

TEST_F(MediaServer, RefusedDevicesGetForbidden)
{
    // The library knows this computer from the start; here it is forgotten, and new devices
    // are refused and announced.
    ASSERT_EQ(m_library.ExecuteSQL("DELETE FROM ORVDevices;"
                                   "UPDATE ORVSettings SET Connection = 0, Quillnote = 1;"),
              S_OK);
    std::mutex lock;
    std::vector<std::pair<uint32_t, bool>> announced;
    HttpContentServices services = DefaultHttpContentServices();
    services.announceDevice = [&](uint32_t client, bool admitted) {
        std::lock_guard hold(lock);
        announced.emplace_back(client, admitted);
    };
    Start(services);
    EXPECT_EQ(Fetch(Url("pattern")).status, 403);
    EXPECT_EQ(Fetch(Url("pattern"), {"-I"}).status, 403);
    std::lock_guard hold(lock);
    ASSERT_EQ(announced.size(), 1u);   // announced once, when first seen
    EXPECT_EQ(announced[0].first, 0x7F000001u);
    EXPECT_FALSE(announced[0].second);
}

TEST_F(MediaServer, SendsRenderedVariantsAndDeletesThem)
{
    const fs::path temp = m_scratch / "renderings";
    fs::create_directories(temp);
    std::atomic<int> rendered{0};
    HttpContentServices services;
    services.findContentType = [](const std::string& path, std::string& type) {
        type = fs::path(path).extension() == ".xml" ? "TEXT/XML" : fs::path(path).extension() == ".jpg" ? "image/jpeg"
                                                                                                         : "";
        return 0u;
    };
    services.getVariantFile = [&](CMediaLibrary&, const CMediaItem& item, int32_t kind) -> std::string {
        if (kind == 0x8002) {
            const fs::path file = temp / ("DIF" + std::to_string(++rendered) + ".jpg");
            zorvan::test::WriteFile(file, "rendered " + item.m_strTitle);
            return file.string();
        }
        if (kind == 0x8005)
            return item.m_strPath;   // nothing could be rendered: the item itself
        return {};                   // no rendering for this kind
    };
    Start(services);

    const std::string inner = m_keys["pattern"];
    const Reply variant = Fetch(m_server.FindUrl("bnx-02:" + inner));
    EXPECT_EQ(variant.status, 200);
    EXPECT_EQ(variant.body, "rendered pattern.bin");
    EXPECT_EQ(variant.Header("content-type"), "image/jpeg");
    EXPECT_EQ(variant.Header("contentfeatures.dlna.org"), "DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_CI=1");
    const Reply head = Fetch(m_server.FindUrl("bnx-02:" + inner), {"-I"});
    EXPECT_EQ(head.Header("content-length"), "20");
    EXPECT_EQ(rendered.load(), 2);
    // The server removes a rendering once its answer has gone out, so the client can see the
    // answer a moment before the file goes: wait for that (a busy machine makes it longer).
    const auto start = Clock::now();
    while (!fs::is_empty(temp) && MsSince(start) < 20000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::is_empty(temp)) << "a rendering was left behind";

    const Reply own = Fetch(m_server.FindUrl("bnx-05:" + inner));
    EXPECT_EQ(own.status, 200);
    EXPECT_TRUE(own.body == g_media->pattern);
    EXPECT_EQ(own.headers.count("contentfeatures.dlna.org"), 0u) << "the item itself is no JPEG_SM_ICO rendering";
    EXPECT_TRUE(fs::exists(g_media->watch / "pattern.bin"));

    // A rendering kind that does not exist names nothing servable.
    EXPECT_EQ(Fetch(m_server.FindUrl("bnx-10:" + inner)).status, 404);
    EXPECT_EQ(Fetch(m_server.FindUrl("bnx-02:bnx-fa:999:bnx-pn:0")).status, 404);

    EXPECT_EQ(Fetch(Url("xml")).headers["content-type"], "text/xml; charset=utf-8");
}

TEST_F(MediaServer, RendersPictureVariantsIntoTemporaryFiles)
{
    if (!g_media->haveMedia)
        GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    Start();
    const fs::path temp = platform::win::GetFolder(platform::win::Folder::Temp);
    struct Case {
        const char* prefix;
        const char* type;
        const char* size;   // as ffprobe prints width,height
        const char* features;
    };
    const Case cases[] = {
        {"bnx-02:", "image/jpeg", "640,480", "DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_CI=1"},
        {"bnx-07:", "image/png", "48,36", "DLNA.ORG_PN=PNG_SM_ICO;DLNA.ORG_OP=01;DLNA.ORG_CI=1"},
        {"bnx-00:", "image/jpeg", "160,120", "DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01;DLNA.ORG_CI=1"},
        {"bnx-x3:", "image/jpeg", "1600,1200", nullptr},
    };
    for (const Case& c : cases) {
        const Reply reply = Fetch(m_server.FindUrl(c.prefix + m_keys["photo"]));
        ASSERT_EQ(reply.status, 200) << c.prefix;
        EXPECT_EQ(reply.Header("content-type"), c.type) << c.prefix;
        if (c.features) {
            EXPECT_EQ(reply.Header("contentfeatures.dlna.org"), c.features) << c.prefix;
        } else {
            EXPECT_EQ(reply.headers.count("contentfeatures.dlna.org"), 0u) << c.prefix;
        }
        const fs::path picture = m_scratch / (std::string("variant") + (c.type[6] == 'p' ? ".png" : ".jpg"));
        zorvan::test::WriteFile(picture, reply.body);
        const auto probe = Exec({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "stream=width,height", "-of", "csv=p=0", picture.string()});
        EXPECT_EQ(probe.out, std::string(c.size) + "\n") << c.prefix << ": " << probe.err;
    }
    if (fs::exists(temp)) {
        for (const auto& entry : fs::directory_iterator(temp))
            EXPECT_NE(entry.path().filename().string().rfind("DIF", 0), 0u) << "left behind: " << entry.path();
    }
}

TEST_F(MediaServer, FfprobeReadsAndSeeksServedMedia)
{
    if (!g_media->haveMedia)
        GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    Start();
    for (const char* name : {"mp4", "mp3"}) {
        const auto format = Exec({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                 Url(name)},
                                60);
        ASSERT_EQ(format.exitCode, 0) << name << ": " << format.err;
        EXPECT_NEAR(std::atof(format.out.c_str()), 6.0, 0.3) << name;

        // Reading from 4 s on makes ffprobe seek, which it does with byte ranges.
        const auto seek = Exec({"ffprobe", "-v", "error", "-read_intervals", "4%+0.5", "-select_streams", "a:0",
                               "-show_entries", "packet=pts_time", "-of", "csv=p=0", Url(name)},
                              60);
        ASSERT_EQ(seek.exitCode, 0) << name << ": " << seek.err;
        const double first = std::atof(seek.out.c_str());
        EXPECT_GT(first, 3.0) << name << ": " << seek.out.substr(0, 200);
        EXPECT_LT(first, 4.6) << name;
    }
}

// Lines of the process-wide log client, captured while a test runs.
std::mutex g_logLock;
std::vector<std::string> g_logLines;
void CaptureLogPath(const char16_t*) {}
void CaptureLogStart() {}
void CaptureLogLine(const char16_t* line)
{
    std::lock_guard hold(g_logLock);
    g_logLines.push_back(platform::win::Utf16ToUtf8(line));
}
void DropLogLine(const char16_t*) {}
int32_t CaptureIsLogging() { return 1; }

TEST_F(MediaServer, LogsWhatHappens)
{
    CLogClient::SetLibrary({CaptureLogPath, CaptureLogStart, CaptureLogLine, CaptureIsLogging});
    g_log.Start();
    {
        UlvexHttpServer idle;
        EXPECT_FALSE(idle.StartServer(5));
    }
    EXPECT_FALSE(UlvexHttpInitialize(nullptr, 0));
    HULVEXHTTP none = nullptr;
    EXPECT_FALSE(UlvexHttpTerminate(&none));
    Start();
    EXPECT_EQ(Fetch(Url("pattern"), {"-X", "POST", "-d", "x=1"}).status, 501);
    EXPECT_EQ(Fetch(Url("fifo")).status, 404);
    m_server.StopServer();
    CLogClient::SetLibrary({CaptureLogPath, CaptureLogStart, DropLogLine, CaptureIsLogging});

    const std::string expected[] = {
        "**************************************************",
        "StartServer: Not initialized.",
        "UlvexHttpInitialize: Invalid parameter.\\r\\n",
        "UlvexHttpTerminate: Invalid handle.\\r\\n",
        "Initialize: BaseUrl = [http://127.0.0.1:0/]",
        "--------------------------- DebugHttpRequest BEGIN",
        "\tVerb = HttpVerbPOST",
        "\tVersion = 1.1",
        "--------------------------- DebugHttpRequest END",
        "SendHttpResponse: CreateFile(" + (g_media->watch / "pipe.mp3").string() + ") failed(Access is denied.)",
    };
    std::lock_guard hold(g_logLock);
    std::string all;
    for (const std::string& line : g_logLines)
        all += line;
    for (const std::string& text : expected)
        EXPECT_NE(all.find(" - " + text + "\n"), std::string::npos) << "missing line: " << text;
}

TEST(MediaServerHandle, InterfaceFunctionsCheckTheirArguments)
{
    zorvan::test::TempRoot root;
    ASSERT_TRUE(platform::win::CreateFolder(library::SettingsFolder()));
    ASSERT_TRUE(platform::win::WritePrivateProfileString("DB", "Interface", "lo", library::SettingsFile()));
    ASSERT_TRUE(platform::win::WritePrivateProfileString("DB", "Port", "0", library::SettingsFile()));
    EXPECT_EQ(GetServerPort(), 50000);   // out of range: the default
    ASSERT_TRUE(platform::win::WritePrivateProfileString("DB", "Port", "50123", library::SettingsFile()));
    EXPECT_EQ(GetServerPort(), 50123);

    std::string text;
    EXPECT_FALSE(UlvexHttpInitialize(nullptr, 0));
    EXPECT_FALSE(UlvexHttpTerminate(nullptr));
    HULVEXHTTP none = nullptr;
    EXPECT_FALSE(UlvexHttpTerminate(&none));
    EXPECT_FALSE(UlvexHttpStartServer(nullptr, 5));
    EXPECT_FALSE(UlvexHttpStopServer(nullptr));
    EXPECT_FALSE(UlvexHttpFileExists(nullptr, "bnx-fa:1"));
    EXPECT_FALSE(UlvexSetDataAccess(nullptr, nullptr, nullptr));
    EXPECT_FALSE(UlvexHttpFindUrl(nullptr, "k", &text));
    EXPECT_FALSE(UlvexHttpFindContentType(nullptr, "/a.mp3", &text));

    HULVEXHTTP handle = nullptr;
    ASSERT_TRUE(UlvexHttpInitialize(&handle, 0));
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(UlvexHttpStartServer(handle, 0));
    EXPECT_FALSE(UlvexHttpFindUrl(handle, "k", nullptr));
    EXPECT_FALSE(UlvexHttpFindContentType(handle, "/a.mp3", nullptr));
    EXPECT_FALSE(UlvexHttpFileExists(handle, "bnx-fa:1"));   // no library yet
    ASSERT_TRUE(UlvexHttpStartServer(handle, 5));

    std::string url;
    ASSERT_TRUE(UlvexHttpFindUrl(handle, "bnx-ff:-1:/a/b c.mp3", &url));
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    EXPECT_NE(url.find("/bnx-ff%3A-1%3A%2Fa%2Fb%20c.mp3"), std::string::npos) << url;
    EXPECT_EQ(url.find(":0/"), std::string::npos) << "the URL must carry the port the server got: " << url;

    // Started again (it stops first), the server keeps its port and answers.
    std::string again;
    ASSERT_TRUE(UlvexHttpStartServer(handle, 2));
    ASSERT_TRUE(UlvexHttpFindUrl(handle, "x", &again));
    EXPECT_EQ(again.substr(0, again.size() - 1), url.substr(0, url.find("bnx-")));
    const auto reply = Exec({"curl", "-s", "--noproxy", "*", "--max-time", "10", "-o", "/dev/null", "-w",
                            "%{http_code}", again},
                           30);
    EXPECT_EQ(reply.out, "404");

    EXPECT_TRUE(UlvexHttpStopServer(handle));
    EXPECT_TRUE(UlvexHttpTerminate(&handle));
    EXPECT_EQ(handle, nullptr);
}

} // namespace
