/*
 * Requests cross here from the I/O loops to receiving threads, with one mutex guarding the three
 * containers and the closed flag. Enqueue puts a request in m_waiting and its channel in
 * m_unanswered; Receive moves the request out, or into m_parked when the buffer is too small, to
 * be fetched again by id. The channel stays until Retire, Abandon or Close removes it, so
 * FindChannel still works after the request was received. Closing is final.
 */
#include "platform/httpapi/RequestQueue.h"

#include "platform/httpapi/HttpService.h"

#include <algorithm>

namespace platform::httpapi {

RequestQueue::RequestQueue(std::weak_ptr<HttpService> service) : m_service(std::move(service)) {}

RequestQueue::~RequestQueue()
{
    Close();
}

bool RequestQueue::Enqueue(HttpRequest&& request, std::shared_ptr<ResponseChannel> channel, uint32_t maxWaiting)
{
    {
        std::lock_guard lock(m_lock);
        if (m_closed || m_waiting.size() >= maxWaiting)
            return false;
        // The id is read before the next line moves the request away.
        m_unanswered.emplace(request.RequestId, std::move(channel));
        m_waiting.push_back(std::move(request));
    }
    m_arrived.notify_one();
    return true;
}

void RequestQueue::Abandon(HTTP_REQUEST_ID requestId)
{
    std::lock_guard lock(m_lock);
    m_unanswered.erase(requestId);
    m_parked.erase(requestId);
    const auto waiting = std::find_if(m_waiting.begin(), m_waiting.end(),
                                      [requestId](const HttpRequest& r) { return r.RequestId == requestId; });
    if (waiting != m_waiting.end())
        m_waiting.erase(waiting);
}

uint32_t RequestQueue::Receive(HTTP_REQUEST_ID requestId, uint32_t flags, HttpRequest* request,
                               uint32_t bufferLength, uint32_t* bytesReturned)
{
    if (!request)
        return ERROR_INVALID_PARAMETER;
    const bool withBody = (flags & HTTP_RECEIVE_REQUEST_FLAG_COPY_BODY) != 0;

    std::unique_lock lock(m_lock);
    HttpRequest taken;
    if (requestId == HTTP_NULL_ID) {
        // The predicate also lets m_closed end the wait; otherwise a receiver on an empty queue
        // would sleep through Close.
        m_arrived.wait(lock, [this] { return m_closed || !m_waiting.empty(); });
        if (m_closed)
            return ERROR_OPERATION_ABORTED;
        taken = std::move(m_waiting.front());
        m_waiting.pop_front();
    } else {
        if (m_closed)
            return ERROR_OPERATION_ABORTED;
        const auto parked = m_parked.find(requestId);
        if (parked == m_parked.end())
            return ERROR_CONNECTION_INVALID;
        taken = std::move(parked->second);
        m_parked.erase(parked);
    }

    const uint32_t needed = HttpRequestBufferSize(taken, withBody);
    if (bytesReturned)
        *bytesReturned = needed;
    if (needed > bufferLength) {
        // The caller gets nothing but the id and the needed size, and calls again with both. The
        // request no longer heads m_waiting, so other receivers go on with the next one.
        request->RequestId = taken.RequestId;
        m_parked.emplace(taken.RequestId, std::move(taken));
        return ERROR_MORE_DATA;
    }
    if (withBody) {
        taken.Flags &= ~HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS;
    } else if (!taken.EntityBody.empty()) {
        taken.Flags |= HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS;
        taken.EntityBody.clear();
    }
    *request = std::move(taken);
    return NO_ERROR;
}

uint32_t RequestQueue::FindChannel(HTTP_REQUEST_ID requestId, std::shared_ptr<ResponseChannel>& channel) const
{
    std::lock_guard lock(m_lock);
    if (m_closed)
        return ERROR_INVALID_HANDLE;
    const auto found = m_unanswered.find(requestId);
    if (found == m_unanswered.end())
        return ERROR_CONNECTION_INVALID;
    channel = found->second;
    return NO_ERROR;
}

void RequestQueue::Retire(HTTP_REQUEST_ID requestId)
{
    std::lock_guard lock(m_lock);
    m_unanswered.erase(requestId);
}

void RequestQueue::Close()
{
    std::vector<HTTP_CONNECTION_ID> connections;
    {
        std::lock_guard lock(m_lock);
        // A second call returns here, so the destructor does nothing after an explicit Close.
        if (m_closed)
            return;
        m_closed = true;
        for (const auto& [id, channel] : m_unanswered)
            connections.push_back(channel->connectionId);
        m_unanswered.clear();
        m_parked.clear();
        m_waiting.clear();
    }
    // Both the wake-up and ForgetQueue run after m_lock is released, so the service can call back
    // into this queue without deadlock.
    m_arrived.notify_all();
    if (const auto service = m_service.lock())
        service->ForgetQueue(this, std::move(connections));
}

bool RequestQueue::IsClosed() const
{
    std::lock_guard lock(m_lock);
    return m_closed;
}

} // namespace platform::httpapi
