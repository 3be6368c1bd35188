#pragma once
// One accepted TCP connection: reads requests, hands each complete one to the server, and
// writes the response the caller queued for it.
//
//                 bytes of a request                 request complete
//      +--> Idle ---------------------> ReadingRequest -----------------> Dispatched
//      |     |                            |       |                          |
//      |     | idle time-out, EOF         |       | bad or oversized         | last part of
//      |     v                            |       | request: error reply     | the response
//      |   Closed <-- time-out, EOF ------+       v                          | queued
//      |     ^                                  Draining <-------------------+
//      |     |                                    |    |
//      |     +-- linger time-out, EOF -- Lingering <---+ written out, no keep-alive
//      |                                               |
//      +---------------------------------- written out, keep-alive
//
//   Any state -> Closed on a socket error, the peer's reset, a send failure, a response that
//   stalls for the idle time-out, or the server dropping the connection.
//
//   transition                              function
//   Idle -> ReadingRequest                  ProcessInput (parser started)
//   ReadingRequest -> Dispatched            Dispatch (the server accepted the request)
//   ReadingRequest -> Draining              Dispatch (no queue: 404/503), Reject (parse error)
//   Dispatched -> Draining                  QueueResponse (final part)
//   Draining -> Idle                        FinishResponse (keep-alive)
//   Draining -> Lingering                   FinishResponse (close): shut down our side and
//                                           read what the client still sends, so our reply
//                                           is not lost to a reset
//   any -> Closed                           Close
//
// Owned and used by one I/O loop only (IoLoop), from its acceptance to its end; nothing here is
// thread-safe.
#include "platform/httpapi/HttpApi.h"
#include "platform/httpapi/Output.h"
#include "platform/httpapi/RequestParser.h"

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace platform::httpapi {

class HttpConnection;
class RequestQueue;

// What a connection needs from the server that owns it.
class ConnectionHost {
public:
    virtual ~ConnectionHost() = default;
    // Routes a complete request to its queue. Returns its id, or HTTP_NULL_ID with `status`
    // set to the answer the layer gives itself (404 no prefix, 503 queue closed or full).
    virtual HTTP_REQUEST_ID Dispatch(HttpConnection& connection, ParsedRequest&& request, uint16_t& status) = 0;
    // The connection of a dispatched request closes before the request was answered.
    virtual void Abandon(HttpConnection& connection, HTTP_REQUEST_ID requestId) = 0;
};

class HttpConnection {
public:
    enum class State { Idle, ReadingRequest, Dispatched, Draining, Lingering, Closed };

    HttpConnection(ConnectionHost& host, int fd, HTTP_CONNECTION_ID id, uint64_t listenerId,
                   HttpTransportAddresses addresses, const HttpServerLimits& limits, uint64_t nowMs);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Socket readiness (epoll events).
    void OnEvents(uint32_t events, uint64_t nowMs);
    // The caller's response for `requestId`; ignored unless that request is the one being
    // answered (`written` then fails at once). `final` completes the response; `closeAfter`
    // ends keep-alive. `written`, when given, runs with NO_ERROR once the whole response has
    // been handed to the socket, or with ERROR_CONNECTION_INVALID when the connection closes
    // before that.
    void QueueResponse(HTTP_REQUEST_ID requestId, OutputSegments&& segments, bool final, bool closeAfter,
                       HttpSendCompletion written, uint64_t nowMs);
    // Applies the time-outs; closes the connection when one has passed.
    void CheckTimeouts(const HttpServerLimits& limits, uint64_t nowMs);
    // Drops the connection now (server stopping, listener or queue closed).
    void Close();

    // The epoll events wanted in the current state, and the next time-out (0: none).
    uint32_t Interest() const;
    uint64_t Deadline(const HttpServerLimits& limits) const;

    // Waiting for or reading a request (nothing is being answered): what may be closed to
    // make room for a new connection when the server is at its cap.
    bool Sheddable() const
    {
        return m_state == State::Idle || m_state == State::ReadingRequest || m_state == State::Lingering;
    }
    uint64_t acceptedMs() const { return m_acceptedMs; }

    State state() const { return m_state; }
    int fd() const { return m_fd; }
    HTTP_CONNECTION_ID id() const { return m_id; }
    uint64_t listenerId() const { return m_listenerId; }
    const HttpTransportAddresses& addresses() const { return m_addresses; }
    // The queue of the request being answered, kept so an abandoned request can be withdrawn.
    void SetQueue(std::weak_ptr<RequestQueue> queue) { m_queue = std::move(queue); }
    const std::weak_ptr<RequestQueue>& queue() const { return m_queue; }

private:
    void AssertState(std::initializer_list<State> allowed) const;
    void SetState(State state);
    void ReadInput(uint64_t nowMs);
    // Has the kernel acknowledge what was read now rather than after its delay.
    void AcknowledgeAtOnce();
    void DiscardInput();
    void ProcessInput(uint64_t nowMs);
    void Dispatch(uint64_t nowMs);
    void Reject(uint16_t status, uint64_t nowMs);
    void QueueBytes(std::string bytes);
    void Flush(uint64_t nowMs);
    void FinishResponse(uint64_t nowMs);
    // Runs and forgets the completions of the response being written.
    void CompleteWritten(uint32_t error);

    ConnectionHost& m_host;
    int m_fd;
    HTTP_CONNECTION_ID m_id;
    uint64_t m_listenerId;
    HttpTransportAddresses m_addresses;
    State m_state = State::Idle;
    RequestParser m_parser;
    std::string m_input;                 // received and not yet parsed
    std::deque<OutputSegment> m_output;  // queued and not yet written
    size_t m_frontWritten = 0;           // bytes of the front memory segment already written
    std::vector<HttpSendCompletion> m_written;   // of the response being answered
    HTTP_REQUEST_ID m_request = HTTP_NULL_ID;
    std::weak_ptr<RequestQueue> m_queue;
    bool m_keepAlive = false;            // after the response being written
    bool m_peerShutdown = false;         // the client sends no more (EOF or RDHUP)
    uint64_t m_acceptedMs = 0;
    bool m_servedOne = false;            // a request has been read on this connection
    uint64_t m_requestStartMs = 0;
    uint64_t m_bodyStartMs = 0;          // when the headers of the request being read ended
    uint64_t m_bodyBytes = 0;            // body bytes of that request read so far
    uint64_t m_lastProgressMs = 0;
    uint64_t m_lingerStartMs = 0;
};

} // namespace platform::httpapi
