#pragma once
// A request queue: the requests routed to it wait here until a caller receives them, and
// the queue keeps, for each request until it is answered, what the send calls need to know
// (its connection, whether it was HEAD, what has been sent). The I/O loops put requests in;
// any caller thread takes them out and answers them. All members are thread-safe.
#include "platform/httpapi/HttpApi.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace platform::httpapi {

class HttpService;

// The answering side of one request. Send calls lock it for their whole run, so the parts
// of one response reach the connection's I/O loop in the order of the calls.
struct ResponseChannel {
    std::mutex lock;
    HTTP_CONNECTION_ID connectionId = 0;
    HTTP_REQUEST_ID requestId = HTTP_NULL_ID;
    bool isHead = false;
    bool clientKeepAlive = false;
    // Guarded by `lock`:
    bool headersSent = false;
    bool bodyAllowed = true;                 // false for HEAD, 1xx, 204 and 304
    std::optional<uint64_t> declaredLength;  // Content-Length sent; none: delimited by close
    uint64_t bodyBytes = 0;
    bool closeAfter = false;
};

class RequestQueue {
public:
    explicit RequestQueue(std::weak_ptr<HttpService> service);
    ~RequestQueue();
    RequestQueue(const RequestQueue&) = delete;
    RequestQueue& operator=(const RequestQueue&) = delete;

    // I/O loops: a routed request. False when the queue is closed or holds `maxWaiting`
    // requests that nobody has received yet.
    bool Enqueue(HttpRequest&& request, std::shared_ptr<ResponseChannel> channel, uint32_t maxWaiting);
    // I/O loops: the request's connection closed before the answer was complete.
    void Abandon(HTTP_REQUEST_ID requestId);

    // HttpReceiveHttpRequest.
    uint32_t Receive(HTTP_REQUEST_ID requestId, uint32_t flags, HttpRequest* request, uint32_t bufferLength,
                     uint32_t* bytesReturned);
    // The channel of a request that is still to be answered: ERROR_INVALID_HANDLE when the
    // queue is closed, ERROR_CONNECTION_INVALID when the request is unknown or answered.
    uint32_t FindChannel(HTTP_REQUEST_ID requestId, std::shared_ptr<ResponseChannel>& channel) const;
    // The request has been answered completely.
    void Retire(HTTP_REQUEST_ID requestId);

    // Closes the queue: wakes the receivers, forgets every request and has the server remove
    // the queue's prefixes and drop the connections of its unanswered requests.
    void Close();
    bool IsClosed() const;
    const std::weak_ptr<HttpService>& service() const { return m_service; }

private:
    std::weak_ptr<HttpService> m_service;
    mutable std::mutex m_lock;
    std::condition_variable m_arrived;
    bool m_closed = false;
    std::deque<HttpRequest> m_waiting;                                  // not received yet
    std::unordered_map<HTTP_REQUEST_ID, HttpRequest> m_parked;          // too big for the last buffer
    std::unordered_map<HTTP_REQUEST_ID, std::shared_ptr<ResponseChannel>> m_unanswered;
};

} // namespace platform::httpapi
