#pragma once
// Network helpers for the host's tests: a network namespace of the test's own, a plain
// HTTP exchange, a GENA callback listener and SSDP sockets on the loopback interface.
// Everything here runs only inside the namespace that EnterTestNamespace made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace platform::upnp::test {

inline std::string MakeTestNamespace()
{
    if (geteuid() != 0)
        return "needs root for network namespaces";
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("network namespaces unavailable: ") + std::strerror(errno);
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "set", "lo", "multicast", "on"},
        {"ip", "route", "add", "224.0.0.0/4", "dev", "lo"},
    };
    for (const auto& step : steps) {
        const auto result = zorvan::test::Run(step, 30);
        if (result.exitCode != 0)
            return step[0] + " " + step[1] + ": " + result.err;
    }
    return {};
}

// Moves the calling process into a new network namespace with loopback up, multicast on
// and a multicast route on loopback. Empty on success, else why it could not. Only the
// first call makes the namespace: a network namespace belongs to a thread, and threads that
// earlier tests left running (the HTTP layer's) must stay in the same one as the test.
inline std::string EnterTestNamespace()
{
    static const std::string result = [] { return MakeTestNamespace(); }();
    return result;
}


class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

inline sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Sends `request` to 127.0.0.1:port and returns everything the server sends until it closes
// the connection or `timeoutMs` passes.
inline std::string HttpExchange(uint16_t port, const std::string& request, int timeoutMs = 5000)
{
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = Loopback(port);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0)
        return {};
    size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = recv(fd.get(), buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    return answer;
}

// "HTTP/1.1 200 OK..." -> 200; 0 when there is no status line.
inline int StatusOf(const std::string& response)
{
    if (response.size() < 12 || response.compare(0, 7, "HTTP/1.") != 0)
        return 0;
    return std::atoi(response.c_str() + 9);
}

// The value of a header in a raw HTTP message (first match, any case); nullopt when absent.
inline std::optional<std::string> HeaderOf(const std::string& message, const std::string& name)
{
    const size_t end = message.find("\r\n\r\n");
    size_t at = message.find("\r\n");
    while (at != std::string::npos && at < end) {
        const size_t next = message.find("\r\n", at + 2);
        const std::string line = message.substr(at + 2, next - at - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            colon == name.size()) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            return value;
        }
        at = next;
    }
    return std::nullopt;
}

inline std::string BodyOf(const std::string& message)
{
    const size_t end = message.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : message.substr(end + 4);
}

// A GENA callback: accepts NOTIFY requests on 127.0.0.1 and answers them 200.
class NotifyListener {
public:
    NotifyListener() : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in any = Loopback(0);
        const int on = 1;
        setsockopt(m_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        bind(m_fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any));
        listen(m_fd.get(), 16);
        socklen_t size = sizeof(any);
        getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&any), &size);
        m_port = ntohs(any.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~NotifyListener()
    {
        m_stop = true;
        m_thread.join();
    }
    uint16_t Port() const { return m_port; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/event"; }

    // Waits until `count` requests have come in; returns what has come.
    std::vector<std::string> WaitFor(size_t count, int timeoutMs = 5000)
    {
        std::unique_lock lock(m_lock);
        m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_requests.size() >= count; });
        return m_requests;
    }

private:
    void Run()
    {
        while (!m_stop) {
            pollfd p{m_fd.get(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            Fd client(accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            std::string request;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < deadline) {
                const size_t end = request.find("\r\n\r\n");
                if (end != std::string::npos) {
                    const auto length = HeaderOf(request, "CONTENT-LENGTH");
                    if (request.size() >= end + 4 + (length ? std::stoul(*length) : 0))
                        break;
                }
                pollfd q{client.get(), POLLIN, 0};
                if (poll(&q, 1, 100) <= 0)
                    continue;
                char buffer[4096];
                const ssize_t n = recv(client.get(), buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
            }
            const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send(client.get(), ok.data(), ok.size(), MSG_NOSIGNAL);
            std::lock_guard lock(m_lock);
            m_requests.push_back(request);
            m_changed.notify_all();
        }
    }

    Fd m_fd;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// A UDP socket on loopback: joined to the SSDP group on port `ssdpPort` when `listen` is set
// (it sees announcements), else on a free port (it sends searches and reads answers).
class SsdpSocket {
public:
    SsdpSocket(bool listen, uint16_t ssdpPort = 1900) : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), m_ssdpPort(ssdpPort)
    {
        const int on = 1;
        setsockopt(m_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = listen ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
        local.sin_port = htons(listen ? ssdpPort : 0);
        bind(m_fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local));
        if (listen) {
            ip_mreqn join{};
            join.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
            join.imr_address.s_addr = htonl(INADDR_LOOPBACK);
            setsockopt(m_fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join));
        }
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        setsockopt(m_fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback));
    }

    void SendMulticast(const std::string& datagram)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = inet_addr("239.255.255.250");
        to.sin_port = htons(m_ssdpPort);
        sendto(m_fd.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    // Datagrams that arrive within `ms`.
    std::vector<std::string> Receive(int ms)
    {
        std::vector<std::string> received;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{m_fd.get(), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[9000];
            const ssize_t n = recv(m_fd.get(), buffer, sizeof(buffer), 0);
            if (n > 0)
                received.emplace_back(buffer, static_cast<size_t>(n));
        }
        return received;
    }

private:
    Fd m_fd;
    uint16_t m_ssdpPort;
};

} // namespace platform::upnp::test
