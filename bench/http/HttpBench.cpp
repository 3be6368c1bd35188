// http_bench [MiB] [seconds]: the media server beside nginx on 127.0.0.1, serving the same
// files in the same run, and what the server reaches as a share of nginx.
//
//   one download       one client fetches the large file (default 1024 MiB)
//   eight downloads    eight clients fetch it at the same time
//   small thumbnails   eight keep-alive clients ask for 6 KiB pictures for `seconds` (default 3)
//
// Debian's nginx (/usr/sbin/nginx) is started with a configuration of the benchmark's own
// that listens on 127.0.0.1 only. Every measurement runs twice per server, alternating, and
// the better run counts. Everything is made in a temporary folder that is removed at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "library/MediaLibrary.h"
#include "library/ServiceSettings.h"
#include "mediaserver/http/UlvexHttpServer.h"
#include "platform/win/Folders.h"
#include "platform/win/Process.h"
#include "platform/win/Profile.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ThumbnailRate starts its eight clients 25 pictures apart, and 8 x 25 = 200, so with this count
// their starting points are spread evenly over the list.
constexpr int kThumbnails = 200;
// ThumbnailRate takes an answer of any other length as a failure, so the files written and the
// length expected must both come from this constant.
constexpr size_t kThumbnailBytes = 6 * 1024;
constexpr int kParallel = 8;

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One server as the clients see it: a port and the request target of each file.
struct Target {
    // Both servers get lists in the same order, so one index means the same picture on either.
    // `thumbnails` must not be empty when ThumbnailRate runs, which takes an index modulo its
    // size.
    const char* name = "";
    uint16_t port = 0;
    std::string big;
    std::vector<std::string> thumbnails;
};

// Returns a connected loopback socket that the caller must close, or -1 with nothing left open.
// Nginx::Start also uses it to probe whether the port answers yet.
int Connect(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    // Without Nagle's algorithm a small request leaves at once instead of waiting for an earlier
    // segment to be acknowledged, which would distort the thumbnail rate.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A keep-alive HTTP/1.1 client that reads and drops bodies.
class Client {
public:
    // A failed connect is not reported here: m_fd stays -1 and the first Get returns -1.
    explicit Client(uint16_t port) : m_fd(Connect(port)), m_buffer(256 * 1024) {}
    ~Client()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would share the descriptor, and both destructors would close it.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The body length of a 200 answer; -1 on any failure.
    int64_t Get(const std::string& target)
    {
        // After any -1 the place in the stream is unknown, so a client that failed must not be
        // used again; both callers drop it.
        if (m_fd < 0)
            return -1;
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // A request is a few hundred bytes at most, so a partial send is treated as a failure
        // rather than continued.
        if (::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return -1;
        // Bytes read past the end of the previous answer come first, as they belong to the head of
        // this one.
        std::string head = std::move(m_pending);
        m_pending.clear();
        size_t end;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(m_fd, m_buffer.data(), m_buffer.size(), 0);
            if (n <= 0)
                return -1;
            head.append(m_buffer.data(), static_cast<size_t>(n));
        }
        // The twelve characters compared cover the version and the status code, so a 206 or a 404
        // fails as well.
        if (head.compare(0, 12, "HTTP/1.1 200") != 0)
            return -1;
        // The search is case-sensitive and covers all bytes received, so a match beyond `end` lies
        // in the body and does not count. An answer without a length, such as a chunked one,
        // returns -1.
        const size_t at = head.find("Content-Length: ");
        if (at == std::string::npos || at > end)
            return -1;
        // 16 is the length of "Content-Length: ", so parsing starts at the first digit.
        const uint64_t length = std::strtoull(head.c_str() + at + 16, nullptr, 10);
        // The last recv for the head usually brings some body too: with the blank line ending at
        // byte 200 and 1000 bytes received, 800 already count towards the length.
        uint64_t have = head.size() - (end + 4);
        if (have > length) {   // the start of a next answer (never sent ahead here)
            m_pending = head.substr(end + 4 + length);
            have = length;
        }
        while (have < length) {
            // Never asking for more than the rest of this body keeps the next answer's bytes in
            // the socket.
            const size_t want = static_cast<size_t>(std::min<uint64_t>(m_buffer.size(), length - have));
            const ssize_t n = ::recv(m_fd, m_buffer.data(), want, 0);
            if (n <= 0)
                return -1;
            have += static_cast<uint64_t>(n);
        }
        return static_cast<int64_t>(length);
    }

private:
    int m_fd;
    std::vector<char> m_buffer;
    std::string m_pending;
};

// MB/s of `clients` simultaneous downloads of the large file; 0 when one failed.
double DownloadRate(const Target& target, int clients)
{
    std::atomic<int64_t> total{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    // The clock starts before the threads do, so thread start and connecting are part of the
    // measured time.
    const auto start = Clock::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            Client client(target.port);
            const int64_t n = client.Get(target.big);
            if (n < 0)
                failed = true;
            else
                total += n;
        });
    }
    for (auto& thread : threads)
        thread.join();
    const double seconds = Seconds(start);
    // Megabytes are decimal here: 1024 MiB in one second is 1073741824 / 1e6, about 1074 MB/s. One
    // failed client voids the whole round.
    return failed ? 0.0 : double(total) / 1e6 / seconds;
}

// Requests per second of eight keep-alive clients cycling through the thumbnails.
double ThumbnailRate(const Target& target, double seconds)
{
    std::atomic<int64_t> done{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < kParallel; ++i) {
        // `i` is captured by value because the loop goes on changing it while the threads start.
        threads.emplace_back([&, i] {
            Client client(target.port);
            size_t next = static_cast<size_t>(i) * 25;
            int64_t mine = 0;
            // The time is checked only between requests, so each client finishes the one under way
            // after the limit. The rate is therefore divided by the time really elapsed, not by
            // `seconds`.
            while (Seconds(start) < seconds) {
                if (client.Get(target.thumbnails[next++ % target.thumbnails.size()]) != int64_t(kThumbnailBytes)) {
                    failed = true;
                    return;
                }
                ++mine;
            }
            // Each client counts privately and adds once at the end, so the threads do not contend
            // for the shared counter during the measurement.
            done += mine;
        });
    }
    for (auto& thread : threads)
        thread.join();
    return failed ? 0.0 : double(done) / Seconds(start);
}

// Fills a file with `size` bytes of xorshift output, the same for the same seed and size. False
// when the file could not be opened or a write failed.
bool WritePattern(const fs::path& file, uint64_t size, uint32_t seed)
{
    std::vector<uint32_t> block(1 << 21);   // 8 MiB
    // Xorshift never leaves zero, so the lowest bit is set to keep the state nonzero.
    uint32_t x = seed | 1;
    for (auto& word : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        word = x;
    }
    std::ofstream out(file, std::ios::binary);
    for (uint64_t left = size; left > 0 && out;) {
        // Words are four bytes, so a pass writes 8 MiB at most; a 6 KiB thumbnail takes one pass
        // of 6144 bytes.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size() * 4));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
        block[left % block.size()] ^= 0x9E3779B9u;   // no two blocks alike
    }
    return static_cast<bool>(out);
}

// Binding with port 0 lets the kernel choose, and getsockname tells which port it chose. The
// socket is closed again so that nginx can bind that port; 0 means failure.
uint16_t FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// nginx on 127.0.0.1:port serving `www`, in the foreground as our child.
class Nginx {
public:
    // Returns true once the port accepts a connection, false when nginx exits first or ten seconds
    // pass. After a timeout m_pid stays set, so the destructor still stops the process.
    bool Start(const fs::path& root, const fs::path& www, uint16_t port)
    {
        const fs::path conf = root / "nginx.conf";
        // nginx creates the last folder of each temp path itself but not its parent.
        fs::create_directories(root / "nginx-temp");
        std::ofstream out(conf);
        const std::string temp = (root / "nginx-temp").string();
        // "daemon off" keeps the master process as the child that was started; a daemon would fork
        // away and m_pid would name a process already gone.
        out << "worker_processes auto;\n"
            << "daemon off;\n"
            << "pid " << (root / "nginx.pid").string() << ";\n"
            << "error_log " << (root / "nginx-error.log").string() << " warn;\n"
            << "events { worker_connections 1024; }\n"
            << "http {\n"
            << "  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 100000000;\n"
            << "  client_body_temp_path " << temp << "/body;\n  proxy_temp_path " << temp << "/proxy;\n"
            << "  fastcgi_temp_path " << temp << "/fastcgi;\n  uwsgi_temp_path " << temp << "/uwsgi;\n"
            << "  scgi_temp_path " << temp << "/scgi;\n"
            << "  types { image/jpeg jpg; application/octet-stream bin; }\n"
            << "  server { listen 127.0.0.1:" << port << "; root " << www.string() << "; }\n"
            << "}\n";
        // Closing flushes the configuration to disk before nginx reads it.
        out.close();
        platform::win::SpawnOptions options;
        options.stderrFile = root / "nginx-stderr.log";
        const auto pid = platform::win::CreateProcess(
            "/usr/sbin/nginx", {"-p", root.string(), "-c", conf.string(), "-e", (root / "nginx-error.log").string()},
            options);
        if (!pid)
            return false;
        m_pid = *pid;
        const auto start = Clock::now();
        while (Seconds(start) < 10) {
            const int fd = Connect(port);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            // This wait is also the pause of up to 50 ms between two connection attempts.
            if (platform::win::WaitForProcess(m_pid, 50)) {
                // Clearing the pid keeps the destructor from signalling a process that has ended.
                m_pid = 0;
                return false;
            }
        }
        return false;
    }
    ~Nginx()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            // nginx gets ten seconds to end after SIGTERM, and only then SIGKILL.
            if (!platform::win::WaitForProcess(m_pid, 10000)) {
                ::kill(m_pid, SIGKILL);
                platform::win::WaitForProcess(m_pid, 10000);
            }
        }
    }

private:
    pid_t m_pid = 0;
};

// `run` returns a rate in `unit`, with 0 standing for a failed round.
struct Measure {
    const char* what;
    const char* unit;
    std::function<double(const Target&)> run;
};

} // namespace

// Exits with 2 when nginx is missing, 1 when the setup or a measurement failed, and 0 otherwise. A
// ratio below 0.9 is only marked in the table and does not change the exit code.
int main(int argc, char** argv)
{
    // Text that is not a number reads as 0 and is raised to the minimum of 1 MiB.
    const uint64_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1024;
    const double seconds = argc > 2 ? std::max(0.5, std::atof(argv[2])) : 3.0;
    if (::access("/usr/sbin/nginx", X_OK) != 0) {
        std::fprintf(stderr, "http_bench: /usr/sbin/nginx is missing (Debian package nginx)\n");
        return 2;
    }
    // The media server runs in this same process, where a write to a connection its client has
    // closed would otherwise end the benchmark.
    signal(SIGPIPE, SIG_IGN);

    char pattern[] = "/tmp/zorvan-http-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("http_bench: mkdtemp");
        return 1;
    }
    const fs::path root = pattern;
    // nginx's workers run as another user when started by root: they must reach the files.
    ::chmod(root.c_str(), 0755);
    const fs::path www = root / "www";
    fs::create_directories(www / "thumbs");
    ::setenv("ZORVAN_ROOT", (root / "zorvan").c_str(), 1);

    // Stays 1 until both servers are up. The block below makes the server, the library and nginx
    // go away before the folder they work in is removed.
    int status = 1;
    {
        std::printf("making a %llu MiB file and %d thumbnails in %s\n", static_cast<unsigned long long>(mib),
                    kThumbnails, root.c_str());
        // `made` gathers the result of the setup: after the first failure the && chains skip the
        // later steps that depend on it.
        bool made = WritePattern(www / "big.bin", mib << 20, 5);
        std::vector<std::string> names;
        for (int i = 0; i < kThumbnails && made; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "t%03d.jpg", i);
            names.push_back(name);
            made = WritePattern(www / "thumbs" / name, kThumbnailBytes, 100 + i);
        }

        CMediaLibrary library;
        std::string database;
        platform::win::CreateFolder(library::SettingsFolder());
        platform::win::WritePrivateProfileString("DB", "Interface", "lo", library::SettingsFile());
        made = made && library.GetDatabasePath(database) && library.Create(database) && library.SetPragmas();
        CWatchFolderContainer folder("bnx-wf:", nullptr, "www", www.string(), "", 0, 5, 1, "");
        made = made && library.AddObject(&folder, false, false) == S_OK;

        // Adds one file to the library and returns the request target under which the media server
        // offers it, or an empty string when the library refuses it. The target is built from the
        // object id, so the item must be added first.
        auto add = [&](int32_t kind, const fs::path& file) {
            CMediaItem item;
            item.m_lKind = kind;
            item.m_strTitle = file.filename().string();
            item.m_strPath = file.string();
            if (library.AddObject(&item, false, false) != S_OK)
                return std::string();
            return "/" + EscapeUrl(item.m_strObjectID + ":bnx-pn:0");
        };
        Target ours, nginx;
        ours.name = "zorvan";
        nginx.name = "nginx";
        ours.big = add(LibraryKind::Other, www / "big.bin");
        nginx.big = "/big.bin";
        for (const auto& name : names) {
            ours.thumbnails.push_back(add(LibraryKind::Image, www / "thumbs" / name));
            nginx.thumbnails.push_back("/thumbs/" + name);
        }

        // Declared after the library, whose address it is given, so it is destroyed before it.
        UlvexHttpServer server;
        made = made && server.Initialize(0);
        server.SetDataAccess(&library);
        made = made && server.StartServer(5);
        // The port is asked for only after StartServer.
        ours.port = static_cast<uint16_t>(server.GetPort());

        Nginx peer;
        nginx.port = FreePort();
        if (!made) {
            std::fprintf(stderr, "http_bench: could not set up the files, the library or the server\n");
        } else if (!peer.Start(root, www, nginx.port)) {
            std::fprintf(stderr, "http_bench: nginx did not start (see %s)\n", (root / "nginx-error.log").c_str());
        } else {
            const Measure measures[] = {
                {"one download", "MB/s", [](const Target& t) { return DownloadRate(t, 1); }},
                {"eight downloads", "MB/s", [](const Target& t) { return DownloadRate(t, kParallel); }},
                {"small thumbnails", "req/s", [seconds](const Target& t) { return ThumbnailRate(t, seconds); }},
            };
            std::printf("\n%-18s %14s %14s %8s\n", "", "zorvan", "nginx", "ratio");
            status = 0;
            for (const Measure& m : measures) {
                double best[2] = {0, 0};
                // The order is ours, nginx, ours, nginx, so a drift in the machine's load touches
                // both sides.
                for (int round = 0; round < 2; ++round) {
                    best[0] = std::max(best[0], m.run(ours));
                    best[1] = std::max(best[1], m.run(nginx));
                }
                const double ratio = best[1] > 0 ? best[0] / best[1] : 0;
                std::printf("%-18s %8.0f %-5s %8.0f %-5s %8.2f%s\n", m.what, best[0], m.unit, best[1], m.unit, ratio,
                            ratio >= 0.9 ? "" : "  (below 0.9)");
                // The better round counts, so this is zero only when both rounds of a side failed.
                if (best[0] == 0 || best[1] == 0)
                    status = 1;
            }
        }
        // The server is stopped before the library it reads from is closed; this also runs when
        // the setup failed.
        server.StopServer();
        server.Terminate();
        library.Close();
    }
    // With an error code remove_all does not throw, so a leftover file cannot change the exit
    // status.
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
