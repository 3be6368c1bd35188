#include "platform/httpapi/HttpService.h"

#include "platform/httpapi/RequestQueue.h"
#include "platform/win/CodePage.h"
#include "platform/win/Thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <future>

namespace platform::httpapi {
namespace {

// epoll data: 0 is the wake-up eventfd, listeners carry the top bit, connections their id.
constexpr uint64_t kWakeId = 0;
constexpr uint64_t kListenerBit = uint64_t{1} << 63;
constexpr int kTimerTickMs = 100;
constexpr int kAcceptPauseMs = 100;
constexpr int kMaxAcceptsPerEvent = 64;

std::mutex g_serviceLock;
int g_initializeCount = 0;
std::shared_ptr<HttpService> g_service;

uint32_t ErrorFromErrno(int error)
{
    switch (error) {
    case EADDRINUSE: return ERROR_SHARING_VIOLATION;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_INVALID_PARAMETER;
    }
}

HttpTransportAddress AddressOf(const sockaddr_in& address)
{
    return {address.sin_addr.s_addr, ntohs(address.sin_port)};
}

} // namespace

uint64_t MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

uint32_t HttpService::Initialize()
{
    std::lock_guard lock(g_serviceLock);
    if (g_initializeCount > 0) {
        ++g_initializeCount;
        return NO_ERROR;
    }
    auto service = std::make_shared<HttpService>();
    if (const uint32_t error = service->Start(); error != NO_ERROR)
        return error;
    g_service = std::move(service);
    g_initializeCount = 1;
    return NO_ERROR;
}

uint32_t HttpService::Terminate()
{
    // Held throughout, so a new server cannot start while this one still holds its ports.
    std::lock_guard lock(g_serviceLock);
    if (g_initializeCount == 0)
        return ERROR_INVALID_PARAMETER;
    if (--g_initializeCount > 0)
        return NO_ERROR;
    auto service = std::move(g_service);
    service->Stop();
    return NO_ERROR;
}

std::shared_ptr<HttpService> HttpService::Current()
{
    std::lock_guard lock(g_serviceLock);
    return g_service;
}

HttpService::HttpService() = default;

HttpService::~HttpService()
{
    Stop();
}

uint32_t HttpService::Start()
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    if (m_epoll < 0 || m_wake < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event) != 0) {
        Stop();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    m_limits = HttpGetServerLimits();
    uint32_t threadId = 0;
    m_thread = platform::win::CreateThread([this] { return Run(); }, &threadId);
    if (!m_thread) {
        Stop();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    m_threadId = threadId;
    return NO_ERROR;
}

void HttpService::Stop()
{
    if (m_thread) {
        // Queues first, while the thread still runs: their prefixes, listeners and
        // connections go, and blocked receivers wake up.
        std::vector<std::shared_ptr<RequestQueue>> queues;
        {
            std::lock_guard lock(m_queueLock);
            for (const auto& queue : m_queues)
                if (auto alive = queue.lock())
                    queues.push_back(std::move(alive));
            m_queues.clear();
        }
        for (const auto& queue : queues)
            queue->Close();
        {
            std::lock_guard lock(m_commandLock);
            m_stopping = true;
            m_commands.push_back([this] { m_stop = true; });
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
        platform::win::WaitForSingleObject(m_thread, platform::win::INFINITE);
        m_thread.reset();
    }
    // The thread has ended (or never ran): what is left belongs to this thread now.
    for (auto& [id, connection] : m_connections)
        connection->Close();
    m_connections.clear();
    m_interest.clear();
    m_connectionCount = 0;
    for (auto& [id, listener] : m_listeners)
        ::close(listener.fd);
    m_listeners.clear();
    m_registrations.clear();
    if (m_wake >= 0)
        ::close(m_wake);
    if (m_epoll >= 0)
        ::close(m_epoll);
    m_wake = m_epoll = -1;
}

bool HttpService::Post(std::function<void()> work)
{
    {
        std::lock_guard lock(m_commandLock);
        if (m_stopping)
            return false;
        m_commands.push_back(std::move(work));
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    return true;
}

uint32_t HttpService::Call(const std::function<uint32_t()>& work)
{
    if (OnIoThread())
        return work();
    std::promise<uint32_t> done;
    auto result = done.get_future();
    if (!Post([&work, &done] { done.set_value(work()); }))
        return ERROR_INVALID_HANDLE;
    return result.get();
}

bool HttpService::OnIoThread() const
{
    return m_threadId != 0 && platform::win::GetCurrentThreadId() == m_threadId;
}

std::shared_ptr<RequestQueue> HttpService::CreateQueue()
{
    auto queue = std::make_shared<RequestQueue>(weak_from_this());
    std::lock_guard lock(m_queueLock);
    std::erase_if(m_queues, [](const std::weak_ptr<RequestQueue>& q) { return q.expired(); });
    m_queues.push_back(queue);
    return queue;
}

uint32_t HttpService::AddUrl(const std::shared_ptr<RequestQueue>& queue, std::string_view url, std::string* registered)
{
    UrlPrefix prefix;
    if (const uint32_t error = ParseUrlPrefix(url, prefix); error != NO_ERROR)
        return error;
    std::string result;
    const uint32_t error = Call([&]() -> uint32_t {
        if (queue->IsClosed())
            return ERROR_INVALID_HANDLE;
        for (const auto& registration : m_registrations)
            if (prefix.port != 0 && registration.prefix.port == prefix.port &&
                registration.prefix.address == prefix.address &&
                platform::win::EqualsNoCase(registration.prefix.path, prefix.path))
                return ERROR_ALREADY_EXISTS;
        const Listener* listener = nullptr;
        if (prefix.port != 0)
            for (const auto& [id, candidate] : m_listeners)
                if (candidate.address == prefix.address && candidate.port == prefix.port)
                    listener = &candidate;
        if (!listener) {
            Listener opened;
            if (const uint32_t openError = OpenListener(prefix, opened); openError != NO_ERROR)
                return openError;
            listener = &(m_listeners[opened.id] = opened);
        }
        prefix.port = listener->port;
        m_registrations.push_back({prefix, std::string(url), listener->id, queue.get(), queue});
        result = prefix.ToString();
        return NO_ERROR;
    });
    if (error == NO_ERROR && registered)
        *registered = result;
    return error;
}

uint32_t HttpService::RemoveUrl(const RequestQueue* queue, std::string_view url)
{
    UrlPrefix prefix;
    if (const uint32_t error = ParseUrlPrefix(url, prefix); error != NO_ERROR)
        return error;
    return Call([&]() -> uint32_t {
        const auto found = std::find_if(m_registrations.begin(), m_registrations.end(), [&](const Registration& r) {
            return r.owner == queue && r.prefix.address == prefix.address &&
                   platform::win::EqualsNoCase(r.prefix.path, prefix.path) &&
                   (r.prefix.port == prefix.port || (prefix.port == 0 && r.requested == url));
        });
        if (found == m_registrations.end())
            return ERROR_FILE_NOT_FOUND;
        m_registrations.erase(found);
        CloseUnusedListeners();
        return NO_ERROR;
    });
}

void HttpService::ForgetQueue(const RequestQueue* queue, std::vector<HTTP_CONNECTION_ID> connections)
{
    auto work = [this, queue, connections = std::move(connections)]() -> uint32_t {
        std::erase_if(m_registrations, [queue](const Registration& r) { return r.owner == queue; });
        CloseUnusedListeners();
        for (const HTTP_CONNECTION_ID id : connections) {
            const auto found = m_connections.find(id);
            if (found == m_connections.end())
                continue;
            found->second->Close();
            AfterEvents(*found->second);
        }
        return NO_ERROR;
    };
    // On the I/O thread this runs from inside a connection's handling (the last handle of a
    // queue dropped there); the work would pull the connection from under it, so it waits
    // for the next turn of the loop. Elsewhere the caller waits until the prefixes are gone.
    if (OnIoThread())
        Post(std::move(work));
    else
        Call(work);
}

bool HttpService::PostResponse(HTTP_CONNECTION_ID connection, HTTP_REQUEST_ID request, OutputSegments&& segments,
                               bool final, bool closeAfter)
{
    return Post([this, connection, request, segments = std::move(segments), final, closeAfter]() mutable {
        const auto found = m_connections.find(connection);
        if (found == m_connections.end())
            return;   // the client has gone; the segments close their files
        found->second->QueueResponse(request, std::move(segments), final, closeAfter, MonotonicMs());
        AfterEvents(*found->second);
    });
}

HTTP_REQUEST_ID HttpService::Dispatch(HttpConnection& connection, ParsedRequest&& request, uint16_t& status)
{
    const Registration* best = nullptr;
    for (const auto& registration : m_registrations)
        if (registration.listenerId == connection.listenerId() &&
            PathUnderPrefix(request.absPath, registration.prefix.path) &&
            (!best || registration.prefix.path.size() > best->prefix.path.size()))
            best = &registration;
    if (!best) {
        status = 404;
        return HTTP_NULL_ID;
    }
    const auto queue = best->queue.lock();
    if (!queue) {
        status = 503;
        return HTTP_NULL_ID;
    }

    HttpRequest delivered;
    delivered.ConnectionId = delivered.RawConnectionId = connection.id();
    delivered.RequestId = m_nextRequestId++;
    delivered.Version = request.version;
    delivered.Verb = request.verb;
    delivered.UnknownVerb = std::move(request.unknownVerb);
    delivered.RawUrl = std::move(request.rawUrl);
    delivered.Address = connection.addresses();
    const HttpTransportAddress& local = delivered.Address.LocalAddress;
    HttpCookedUrl& cooked = delivered.CookedUrl;
    cooked.Host = request.host.empty() ? local.ToString() : request.host;
    cooked.AbsPath = std::move(request.absPath);
    cooked.QueryString = std::move(request.query);
    cooked.FullUrl = "http://" + cooked.Host + ":" + std::to_string(local.Port) + cooked.AbsPath + cooked.QueryString;
    delivered.Headers = std::move(request.headers);
    delivered.BytesReceived = request.bytesReceived;
    delivered.EntityBody = std::move(request.body);

    auto channel = std::make_shared<ResponseChannel>();
    channel->connectionId = connection.id();
    channel->requestId = delivered.RequestId;
    channel->isHead = request.verb == HttpVerbHEAD;
    channel->clientKeepAlive = request.keepAlive;
    const HTTP_REQUEST_ID id = delivered.RequestId;
    if (!queue->Enqueue(std::move(delivered), std::move(channel), m_limits.MaxQueueLength)) {
        status = 503;
        return HTTP_NULL_ID;
    }
    connection.SetQueue(queue);
    return id;
}

void HttpService::Abandon(HttpConnection& connection, HTTP_REQUEST_ID requestId)
{
    if (const auto queue = connection.queue().lock())
        queue->Abandon(requestId);
}

uint32_t HttpService::Run()
{
    platform::win::SetCurrentThreadName("HttpIo");
    // Every socket write of the layer happens here; sendfile has no MSG_NOSIGNAL, so a write
    // to a client that has gone must not raise SIGPIPE on this thread.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    uint64_t nextCheckMs = MonotonicMs() + kTimerTickMs;
    epoll_event events[64];
    while (!m_stop) {
        uint64_t nowMs = MonotonicMs();
        int timeout = -1;
        if (!m_connections.empty() || m_acceptPausedUntilMs != 0)
            timeout = nextCheckMs > nowMs ? static_cast<int>(nextCheckMs - nowMs) : 0;
        const int count = ::epoll_wait(m_epoll, events, 64, timeout);
        if (count < 0 && errno != EINTR) {
            // Cannot happen with a valid epoll set; end as if stopped so no Call waits forever.
            {
                std::lock_guard lock(m_commandLock);
                m_stopping = true;
            }
            RunCommands();
            break;
        }
        nowMs = MonotonicMs();
        for (int i = 0; i < count; ++i) {
            const uint64_t id = events[i].data.u64;
            if (id == kWakeId) {
                uint64_t value = 0;
                [[maybe_unused]] const ssize_t n = ::read(m_wake, &value, sizeof value);
                RunCommands();
            } else if (id & kListenerBit) {
                const auto found = m_listeners.find(id & ~kListenerBit);
                if (found != m_listeners.end())
                    Accept(found->second, nowMs);
            } else {
                const auto found = m_connections.find(id);
                if (found == m_connections.end())
                    continue;   // closed by an earlier event of this round
                found->second->OnEvents(events[i].events, nowMs);
                AfterEvents(*found->second);
            }
        }
        if (nowMs >= nextCheckMs) {
            CheckTimeouts(nowMs);
            nextCheckMs = nowMs + kTimerTickMs;
        }
    }
    return 0;
}

void HttpService::RunCommands()
{
    std::vector<std::function<void()>> commands;
    {
        std::lock_guard lock(m_commandLock);
        commands.swap(m_commands);
    }
    for (auto& command : commands)
        command();
}

void HttpService::Accept(Listener& listener, uint64_t nowMs)
{
    for (int i = 0; i < kMaxAcceptsPerEvent; ++i) {
        sockaddr_in remote{};
        socklen_t length = sizeof remote;
        const int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&remote), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the listener would report the waiting client again at
                // once; rest a moment instead of spinning.
                SetAccepting(false);
                m_acceptPausedUntilMs = nowMs + kAcceptPauseMs;
            }
            return;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in local{};
        length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);

        const HTTP_CONNECTION_ID id = m_nextConnectionId++;
        auto connection = std::make_unique<HttpConnection>(*this, fd, id, listener.id,
                                                           HttpTransportAddresses{AddressOf(remote), AddressOf(local)},
                                                           m_limits, nowMs);
        epoll_event event{};
        event.events = connection->Interest();
        event.data.u64 = id;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0)
            continue;   // the connection's destructor closes the socket
        m_interest[id] = event.events;
        m_connections.emplace(id, std::move(connection));
        ++m_connectionCount;
    }
}

void HttpService::AfterEvents(HttpConnection& connection)
{
    const HTTP_CONNECTION_ID id = connection.id();
    if (connection.state() == HttpConnection::State::Closed) {
        // Closing the socket took it out of the epoll set.
        m_interest.erase(id);
        if (m_connections.erase(id))
            --m_connectionCount;
        return;
    }
    const uint32_t interest = connection.Interest();
    uint32_t& current = m_interest[id];
    if (interest == current)
        return;
    epoll_event event{};
    event.events = interest;
    event.data.u64 = id;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, connection.fd(), &event);
    current = interest;
}

void HttpService::CheckTimeouts(uint64_t nowMs)
{
    m_limits = HttpGetServerLimits();
    if (m_acceptPausedUntilMs != 0 && nowMs >= m_acceptPausedUntilMs) {
        m_acceptPausedUntilMs = 0;
        SetAccepting(true);
    }
    std::vector<HttpConnection*> connections;
    connections.reserve(m_connections.size());
    for (auto& [id, connection] : m_connections)
        connections.push_back(connection.get());
    for (HttpConnection* connection : connections) {
        connection->CheckTimeouts(m_limits, nowMs);
        AfterEvents(*connection);
    }
}

uint32_t HttpService::OpenListener(const UrlPrefix& prefix, Listener& out)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return ErrorFromErrno(errno);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(prefix.port);
    address.sin_addr.s_addr = prefix.address;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd);
        return ErrorFromErrno(error);
    }
    out.id = m_nextListenerId++;
    out.fd = fd;
    out.address = prefix.address;
    out.port = ntohs(address.sin_port);
    epoll_event event{};
    event.events = m_acceptPausedUntilMs != 0 ? 0u : uint32_t{EPOLLIN};
    event.data.u64 = kListenerBit | out.id;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        const int error = errno;
        ::close(fd);
        return ErrorFromErrno(error);
    }
    return NO_ERROR;
}

void HttpService::CloseListener(uint64_t listenerId)
{
    const auto found = m_listeners.find(listenerId);
    if (found == m_listeners.end())
        return;
    ::close(found->second.fd);
    m_listeners.erase(found);
    std::vector<HttpConnection*> connections;
    for (auto& [id, connection] : m_connections)
        if (connection->listenerId() == listenerId)
            connections.push_back(connection.get());
    for (HttpConnection* connection : connections) {
        connection->Close();
        AfterEvents(*connection);
    }
}

void HttpService::CloseUnusedListeners()
{
    std::vector<uint64_t> unused;
    for (const auto& [id, listener] : m_listeners)
        if (std::none_of(m_registrations.begin(), m_registrations.end(),
                         [id = id](const Registration& r) { return r.listenerId == id; }))
            unused.push_back(id);
    for (const uint64_t id : unused)
        CloseListener(id);
}

void HttpService::SetAccepting(bool accepting)
{
    for (const auto& [id, listener] : m_listeners) {
        epoll_event event{};
        event.events = accepting ? uint32_t{EPOLLIN} : 0u;
        event.data.u64 = kListenerBit | id;
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, listener.fd, &event);
    }
}

} // namespace platform::httpapi
