#pragma once
// The process-wide server behind the HTTP functions: its I/O loops, the listening sockets,
// the URL prefixes and the connections.
//
// Threads
// - The server runs several I/O loops (IoLoop), one thread each. A connection is accepted on
//   the first loop and handed round-robin to a loop (the loop of connection id n is n modulo
//   the number of loops), which owns it from then on; so the parts of one connection's work
//   never run on two threads, and sends for it are posted to that one loop.
// - Listening sockets and the accept pause live on the first loop, the control loop: the
//   prefix calls (AddUrl, RemoveUrl, ForgetQueue) run there through its command queue.
// - The prefix table is read by every loop when it routes a request; the control loop
//   changes it under the exclusive side of m_routesLock, routing holds the shared side up to
//   the request's arrival in its queue, so a prefix that RemoveUrl took away receives nothing
//   once the call has returned.
// - Closing a listener or a queue drops connections on every loop. A caller's thread waits
//   for each loop in turn, so the connections are gone when its call returns; a loop thread
//   posts the work instead, as loops never wait for each other. The loops reach the callers
//   only through RequestQueue, which is thread-safe.
#include "platform/httpapi/HttpApi.h"
#include "platform/httpapi/HttpConnection.h"
#include "platform/httpapi/IoLoop.h"
#include "platform/httpapi/Output.h"
#include "platform/httpapi/Url.h"
#include "platform/win/Sync.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::httpapi {

class RequestQueue;
struct ResponseChannel;

class HttpService final : public LoopHost, public std::enable_shared_from_this<HttpService> {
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
    // Hands response bytes to the loop of the connection; false when the server has stopped
    // (`written` is then dropped unrun).
    bool PostResponse(HTTP_CONNECTION_ID connection, HTTP_REQUEST_ID request, OutputSegments&& segments,
                      bool final, bool closeAfter, HttpSendCompletion written);
    size_t ConnectionCount() const { return m_connectionCount.load(); }

    // LoopHost (on the loop threads)
    HTTP_REQUEST_ID Dispatch(HttpConnection& connection, ParsedRequest&& request, uint16_t& status) override;
    void Abandon(HttpConnection& connection, HTTP_REQUEST_ID requestId) override;
    void OnListenerReady(IoLoop& loop, uint64_t listenerId, uint64_t nowMs) override;
    void OnTick(IoLoop& loop, uint64_t nowMs) override;
    void OnConnectionGone(uint64_t listenerId, const HttpTransportAddresses& addresses) override;
    void SeekShed(size_t fromIndex, unsigned retries) override;
    void ContinueShed(size_t fromIndex, const ShedSearch& search) override;
    void FinishShed(const ShedSearch& search) override;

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
    IoLoop& ControlLoop() const { return *m_loops.front(); }
    IoLoop& LoopOf(HTTP_CONNECTION_ID connection) const { return *m_loops[connection % m_loops.size()]; }
    // True on the thread of one of this server's loops.
    bool OnIoThread() const;

    // Control loop only. Each returns the listeners it closed; their connections on the
    // other loops are left to DropConnections.
    std::vector<uint64_t> ForgetRegistrations(const RequestQueue* queue);
    std::vector<uint64_t> CloseUnusedListeners();
    uint32_t OpenListener(const UrlPrefix& prefix, Listener& out);
    void SetAccepting(bool accepting);
    // Counts a new connection of `address` on a listener; false when it already holds its share.
    bool AdmitAddress(uint64_t listenerId, uint32_t address, uint32_t maxPerAddress);
    // Any thread: drops on every loop the connections of `listenerIds` and those in
    // `connections`. A caller's thread returns when they are gone; a loop thread posts.
    void DropConnections(std::vector<uint64_t> listenerIds, std::vector<HTTP_CONNECTION_ID> connections);

    // Made by Start, fixed until the server is destroyed; the first is the control loop.
    std::vector<std::unique_ptr<IoLoop>> m_loops;

    std::mutex m_queueLock;
    std::vector<std::weak_ptr<RequestQueue>> m_queues;   // closed when the server ends

    // Changed on the control loop under the exclusive lock, read by every loop under the
    // shared one.
    mutable std::shared_mutex m_routesLock;
    std::vector<Registration> m_registrations;

    // Control loop only.
    std::map<uint64_t, Listener> m_listeners;
    uint64_t m_nextListenerId = 1;
    uint64_t m_acceptPausedUntilMs = 0;
    std::atomic<HTTP_CONNECTION_ID> m_nextConnectionId{1};   // taken on the control loop, read by SeekShed

    // Connections per listener and client address, counted from acceptance until the owning
    // loop lets them go (any loop thread).
    static uint64_t AddressKey(uint64_t listenerId, uint32_t address) { return listenerId << 32 | address; }
    std::mutex m_addressLock;
    std::unordered_map<uint64_t, uint32_t> m_perAddress;

    std::atomic<size_t> m_connectionCount{0};
    std::atomic<HTTP_REQUEST_ID> m_nextRequestId{1};
};

} // namespace platform::httpapi
