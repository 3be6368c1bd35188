#pragma once
// The process-wide server behind the HTTP functions: the I/O thread with its epoll set, the
// listening sockets, the URL prefixes and the connections.
//
// Only the I/O thread touches listeners, prefixes and connections. Other threads reach them
// through the service's command queue: Post hands over work and returns; Call waits for the
// result (run in place when the caller is the I/O thread itself). The I/O thread reaches the
// callers only through RequestQueue, which is thread-safe.
#include "platform/httpapi/HttpApi.h"
#include "platform/httpapi/HttpConnection.h"
#include "platform/httpapi/Output.h"
#include "platform/httpapi/Url.h"
#include "platform/win/Sync.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::httpapi {

class RequestQueue;
struct ResponseChannel;

class HttpService final : public ConnectionHost, public std::enable_shared_from_this<HttpService> {
public:
    // Counted start and end of the process's server (HttpInitialize, HttpTerminate).
    static uint32_t Initialize();
    static uint32_t Terminate();
    // The running server, or null.
    static std::shared_ptr<HttpService> Current();

    HttpService();
    ~HttpService() override;
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    std::shared_ptr<RequestQueue> CreateQueue();
    uint32_t AddUrl(const std::shared_ptr<RequestQueue>& queue, std::string_view url, std::string* registered);
    uint32_t RemoveUrl(const RequestQueue* queue, std::string_view url);
    // A closed queue: its prefixes go, and the connections of its unanswered requests.
    void ForgetQueue(const RequestQueue* queue, std::vector<HTTP_CONNECTION_ID> connections);
    // Hands response bytes to the connection's I/O; false when the server has stopped.
    bool PostResponse(HTTP_CONNECTION_ID connection, HTTP_REQUEST_ID request, OutputSegments&& segments,
                      bool final, bool closeAfter);
    size_t ConnectionCount() const { return m_connectionCount.load(); }

    // ConnectionHost (I/O thread)
    HTTP_REQUEST_ID Dispatch(HttpConnection& connection, ParsedRequest&& request, uint16_t& status) override;
    void Abandon(HttpConnection& connection, HTTP_REQUEST_ID requestId) override;

private:
    struct Listener {
        uint64_t id = 0;
        int fd = -1;
        uint32_t address = 0;   // network order
        uint16_t port = 0;
    };
    struct Registration {
        UrlPrefix prefix;              // with the port the listener got
        std::string requested;         // as the caller wrote it
        uint64_t listenerId = 0;
        const RequestQueue* owner = nullptr;
        std::weak_ptr<RequestQueue> queue;
    };

    uint32_t Start();
    void Stop();
    bool Post(std::function<void()> work);
    uint32_t Call(const std::function<uint32_t()>& work);
    bool OnIoThread() const;

    uint32_t Run();
    void RunCommands();
    void Accept(Listener& listener, uint64_t nowMs);
    void AfterEvents(HttpConnection& connection);
    void CheckTimeouts(uint64_t nowMs);
    uint64_t NextTimeoutMs(uint64_t nowMs);
    uint32_t OpenListener(const UrlPrefix& prefix, Listener& out);
    void CloseListener(uint64_t listenerId);
    void CloseUnusedListeners();
    void SetAccepting(bool accepting);

    // Fixed while the thread runs.
    int m_epoll = -1;
    int m_wake = -1;   // eventfd: commands are waiting
    platform::win::Handle m_thread;
    std::atomic<uint32_t> m_threadId{0};

    std::mutex m_commandLock;
    std::vector<std::function<void()>> m_commands;
    bool m_stopping = false;   // guarded by m_commandLock

    std::mutex m_queueLock;
    std::vector<std::weak_ptr<RequestQueue>> m_queues;   // closed when the server ends

    // I/O thread only.
    std::map<uint64_t, Listener> m_listeners;
    std::vector<Registration> m_registrations;
    std::unordered_map<HTTP_CONNECTION_ID, std::unique_ptr<HttpConnection>> m_connections;
    std::unordered_map<HTTP_CONNECTION_ID, uint32_t> m_interest;
    HttpServerLimits m_limits;
    uint64_t m_nextListenerId = 1;
    uint64_t m_acceptPausedUntilMs = 0;
    bool m_stop = false;

    std::atomic<size_t> m_connectionCount{0};
    std::atomic<HTTP_CONNECTION_ID> m_nextConnectionId{1};
    std::atomic<HTTP_REQUEST_ID> m_nextRequestId{1};
};

// Milliseconds of a monotonic clock.
uint64_t MonotonicMs();

} // namespace platform::httpapi
