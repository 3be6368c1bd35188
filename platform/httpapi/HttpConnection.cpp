#include "platform/httpapi/HttpConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

namespace platform::httpapi {
namespace {

// Bytes read or written for one connection per readiness event, so one fast client cannot
// starve the others on its I/O loop.
constexpr size_t kReadBudget = 256 * 1024;
constexpr size_t kWriteBudget = 8 * 1024 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// sendfile moves at most this much per call on Linux.
constexpr size_t kSendfileMax = 0x7ffff000;

ParserLimits ParserLimitsOf(const HttpServerLimits& limits)
{
    return {limits.MaxRequestHeaderBytes, limits.MaxRequestBodyBytes};
}

bool HasBody(const ParsedRequest& request)
{
    const std::string& length = request.headers.KnownHeaders[HttpHeaderContentLength];
    return !request.headers.KnownHeaders[HttpHeaderTransferEncoding].empty() ||
           (!length.empty() && length.find_first_not_of('0') != std::string::npos);
}

} // namespace

HttpConnection::HttpConnection(ConnectionHost& host, int fd, HTTP_CONNECTION_ID id, uint64_t listenerId,
                               HttpTransportAddresses addresses, const HttpServerLimits& limits, uint64_t nowMs)
    : m_host(host), m_fd(fd), m_id(id), m_listenerId(listenerId), m_addresses(std::move(addresses)),
      m_parser(ParserLimitsOf(limits)), m_acceptedMs(nowMs), m_lastProgressMs(nowMs)
{
}

HttpConnection::~HttpConnection()
{
    CompleteWritten(ERROR_CONNECTION_INVALID);
    if (m_fd >= 0)
        ::close(m_fd);
}

void HttpConnection::CompleteWritten(uint32_t error)
{
    std::vector<HttpSendCompletion> written;
    written.swap(m_written);
    for (HttpSendCompletion& completion : written)
        completion(error);
}

void HttpConnection::AssertState([[maybe_unused]] std::initializer_list<State> allowed) const
{
    assert(std::find(allowed.begin(), allowed.end(), m_state) != allowed.end());
}

void HttpConnection::SetState(State state)
{
    switch (state) {
    case State::Idle: AssertState({State::Draining}); break;
    case State::ReadingRequest: AssertState({State::Idle}); break;
    case State::Dispatched: AssertState({State::ReadingRequest}); break;
    case State::Draining: AssertState({State::ReadingRequest, State::Dispatched}); break;
    case State::Lingering: AssertState({State::Draining}); break;
    case State::Closed: break;
    }
    m_state = state;
}

void HttpConnection::OnEvents(uint32_t events, uint64_t nowMs)
{
    if (m_state == State::Closed)
        return;
    if (events & (EPOLLERR | EPOLLHUP)) {
        Close();
        return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP)) {
        switch (m_state) {
        case State::Idle:
        case State::ReadingRequest:
            ReadInput(nowMs);
            ProcessInput(nowMs);
            if (m_state == State::ReadingRequest)
                AcknowledgeAtOnce();
            break;
        case State::Dispatched:
            // The next request may wait in the socket; it is read after this response.
            if (events & EPOLLRDHUP) {
                m_peerShutdown = true;
                m_keepAlive = false;
            }
            break;
        case State::Draining:
            if (m_keepAlive) {
                if (events & EPOLLRDHUP) {
                    m_peerShutdown = true;
                    m_keepAlive = false;
                }
            } else {
                DiscardInput();
            }
            break;
        case State::Lingering:
            DiscardInput();
            break;
        case State::Closed:
            return;
        }
    }
    if (m_state != State::Closed && (events & EPOLLOUT))
        Flush(nowMs);
}

void HttpConnection::ReadInput(uint64_t nowMs)
{
    AssertState({State::Idle, State::ReadingRequest});
    size_t total = 0;
    char buffer[kReadChunk];
    while (total < kReadBudget) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            m_input.append(buffer, static_cast<size_t>(n));
            total += static_cast<size_t>(n);
            m_lastProgressMs = nowMs;
            // Parse as we go, so the header limit holds however much the client sends.
            if (m_input.size() >= kReadChunk)
                return;
            continue;
        }
        if (n == 0) {
            m_peerShutdown = true;
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            Close();
        return;
    }
}

void HttpConnection::AcknowledgeAtOnce()
{
    // A client that writes its headers and its body apart with Nagle on holds the body until
    // the headers are acknowledged, and with nothing to answer yet the kernel delays that
    // acknowledgement (40 ms on a kept-alive connection). The option is not sticky: it is set
    // again after each read that leaves a request unfinished, and sends the pending one now.
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void HttpConnection::DiscardInput()
{
    AssertState({State::Draining, State::Lingering});
    size_t total = 0;
    char buffer[kReadChunk];
    while (total < kReadBudget) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            total += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // End of the stream or an error: a lingering connection is done; a draining one
        // keeps writing until a write fails.
        m_peerShutdown = true;
        if (n < 0 || m_state == State::Lingering)
            Close();
        return;
    }
}

void HttpConnection::ProcessInput(uint64_t nowMs)
{
    while ((m_state == State::Idle || m_state == State::ReadingRequest) && !m_input.empty()) {
        RequestParser::Result result;
        const bool inBody = m_parser.HeadersDone();
        const size_t used = m_parser.Feed(m_input, result);
        m_input.erase(0, used);
        if (inBody)
            m_bodyBytes += used;
        if (m_state == State::Idle && m_parser.Started()) {
            SetState(State::ReadingRequest);
            m_requestStartMs = nowMs;
        }
        if (result == RequestParser::Result::HeadersComplete) {
            m_bodyStartMs = nowMs;
            m_bodyBytes = 0;
            if (m_parser.Request().expectContinue && HasBody(m_parser.Request()))
                QueueBytes("HTTP/1.1 100 Continue\r\n\r\n");
        } else if (result == RequestParser::Result::MessageComplete) {
            Dispatch(nowMs);
        } else if (result == RequestParser::Result::Error) {
            Reject(m_parser.ErrorStatus(), nowMs);
        }
    }
    if (m_peerShutdown && (m_state == State::Idle || m_state == State::ReadingRequest)) {
        Close();   // the client left without finishing a request
        return;
    }
    if (m_state == State::ReadingRequest && !m_output.empty())
        Flush(nowMs);
}

void HttpConnection::Dispatch(uint64_t nowMs)
{
    AssertState({State::ReadingRequest});
    ParsedRequest request = m_parser.TakeRequest();
    m_servedOne = true;
    const bool withBody = request.verb != HttpVerbHEAD;
    m_keepAlive = request.keepAlive && !m_peerShutdown;
    uint16_t status = 0;
    const HTTP_REQUEST_ID id = m_host.Dispatch(*this, std::move(request), status);
    if (id != HTTP_NULL_ID) {
        m_request = id;
        SetState(State::Dispatched);
        return;
    }
    SetState(State::Draining);
    QueueBytes(FormatStatusResponse(status, m_keepAlive, withBody));
    Flush(nowMs);
}

void HttpConnection::Reject(uint16_t status, uint64_t nowMs)
{
    AssertState({State::Idle, State::ReadingRequest});
    if (m_state == State::Idle)
        SetState(State::ReadingRequest);
    m_keepAlive = false;
    m_input.clear();
    SetState(State::Draining);
    QueueBytes(FormatStatusResponse(status, false, true));
    Flush(nowMs);
}

void HttpConnection::QueueBytes(std::string bytes)
{
    OutputSegment segment;
    segment.bytes = std::move(bytes);
    m_output.push_back(std::move(segment));
}

void HttpConnection::QueueResponse(HTTP_REQUEST_ID requestId, OutputSegments&& segments, bool final,
                                   bool closeAfter, HttpSendCompletion written, uint64_t nowMs)
{
    if (m_state != State::Dispatched || requestId != m_request) {
        // Closed, or the request was abandoned.
        if (written)
            written(ERROR_CONNECTION_INVALID);
        return;
    }
    if (written)
        m_written.push_back(std::move(written));
    if (m_output.empty())
        m_lastProgressMs = nowMs;   // a stall is measured from when there is something to send
    for (auto& segment : segments)
        m_output.push_back(std::move(segment));
    if (closeAfter)
        m_keepAlive = false;
    if (final)
        SetState(State::Draining);
    Flush(nowMs);
}

void HttpConnection::Flush(uint64_t nowMs)
{
    AssertState({State::ReadingRequest, State::Dispatched, State::Draining});
    size_t budget = kWriteBudget;
    while (!m_output.empty() && budget > 0) {
        OutputSegment& segment = m_output.front();
        ssize_t n;
        if (!segment.IsFile()) {
            const int more = m_output.size() > 1 ? MSG_MORE : 0;
            n = ::send(m_fd, segment.bytes.data() + m_frontWritten, segment.bytes.size() - m_frontWritten,
                       MSG_NOSIGNAL | MSG_DONTWAIT | more);
        } else {
            off_t offset = static_cast<off_t>(segment.offset);
            const size_t count = static_cast<size_t>(std::min<uint64_t>({segment.length, budget, kSendfileMax}));
            n = ::sendfile(m_fd, segment.file->fd(), &offset, count);
            if (n == 0) {
                Close();   // the file ended early: it shrank under the transfer
                return;
            }
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                Close();   // the client is gone
            return;
        }
        m_lastProgressMs = nowMs;
        budget -= std::min(budget, static_cast<size_t>(n));
        if (!segment.IsFile()) {
            m_frontWritten += static_cast<size_t>(n);
            if (m_frontWritten == segment.bytes.size()) {
                m_output.pop_front();
                m_frontWritten = 0;
            }
        } else {
            segment.offset += static_cast<uint64_t>(n);
            segment.length -= static_cast<uint64_t>(n);
            if (segment.length == 0)
                m_output.pop_front();
        }
    }
    if (m_output.empty() && m_state == State::Draining)
        FinishResponse(nowMs);
}

void HttpConnection::FinishResponse(uint64_t nowMs)
{
    AssertState({State::Draining});
    m_request = HTTP_NULL_ID;
    m_queue.reset();
    // The whole response is in the socket: its completions run now, before a next request.
    CompleteWritten(NO_ERROR);
    if (m_keepAlive && !m_peerShutdown) {
        SetState(State::Idle);
        m_lastProgressMs = nowMs;
        ProcessInput(nowMs);   // a request the client sent ahead
        return;
    }
    // Closing with unread input would reset the connection and could destroy the reply on
    // its way; so stop sending and read until the client closes (or the linger time-out).
    ::shutdown(m_fd, SHUT_WR);
    SetState(State::Lingering);
    m_lingerStartMs = nowMs;
    DiscardInput();
}

void HttpConnection::CheckTimeouts(const HttpServerLimits& limits, uint64_t nowMs)
{
    const uint64_t deadline = Deadline(limits);
    if (deadline != 0 && nowMs >= deadline)
        Close();
}

uint64_t HttpConnection::Deadline(const HttpServerLimits& limits) const
{
    switch (m_state) {
    case State::Idle:
        // A connection that never sends a request is held no longer than a slow header.
        return m_servedOne ? m_lastProgressMs + limits.IdleConnectionTimeoutMs
                           : m_acceptedMs + limits.HeaderWaitTimeoutMs;
    case State::ReadingRequest: {
        if (!m_parser.HeadersDone())
            return m_requestStartMs + limits.HeaderWaitTimeoutMs;
        // A body may pause, but must keep an average rate once the grace has passed: a
        // trickle of a byte now and then would otherwise hold the connection for ever.
        const uint64_t stall = m_lastProgressMs + limits.IdleConnectionTimeoutMs;
        const uint64_t rate = std::max<uint32_t>(1, limits.MinBodyBytesPerSecond);
        const uint64_t earned = m_bodyStartMs + limits.HeaderWaitTimeoutMs + m_bodyBytes * 1000 / rate;
        return std::min(stall, earned);
    }
    case State::Dispatched:
        // The caller may take its time; only a response that stalls on the client counts.
        return m_output.empty() ? 0 : m_lastProgressMs + limits.IdleConnectionTimeoutMs;
    case State::Draining:
        return m_lastProgressMs + limits.IdleConnectionTimeoutMs;
    case State::Lingering:
        return m_lingerStartMs + limits.LingerTimeoutMs;
    case State::Closed:
        return 0;
    }
    return 0;
}

uint32_t HttpConnection::Interest() const
{
    const uint32_t out = m_output.empty() ? 0u : uint32_t{EPOLLOUT};
    const uint32_t hangup = m_peerShutdown ? 0u : uint32_t{EPOLLRDHUP};
    switch (m_state) {
    case State::Idle:
    case State::ReadingRequest:
        return EPOLLIN | EPOLLRDHUP | out;
    case State::Dispatched:
        return hangup | out;
    case State::Draining:
        if (m_keepAlive)
            return hangup | out;
        return (m_peerShutdown ? 0u : uint32_t{EPOLLIN | EPOLLRDHUP}) | out;
    case State::Lingering:
        return EPOLLIN | EPOLLRDHUP;
    case State::Closed:
        return 0;
    }
    return 0;
}

void HttpConnection::Close()
{
    if (m_state == State::Closed)
        return;
    if (m_state == State::Dispatched && m_request != HTTP_NULL_ID)
        m_host.Abandon(*this, m_request);
    ::close(m_fd);
    m_fd = -1;
    m_output.clear();
    m_input.clear();
    m_request = HTTP_NULL_ID;
    m_state = State::Closed;
    CompleteWritten(ERROR_CONNECTION_INVALID);
}

} // namespace platform::httpapi
