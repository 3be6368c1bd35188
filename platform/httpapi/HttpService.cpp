#include "platform/httpapi/HttpService.h"

#include "platform/httpapi/RequestQueue.h"
#include "platform/win/CodePage.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace platform::httpapi {
namespace {

constexpr int kAcceptPauseMs = 100;
constexpr int kMaxAcceptsPerEvent = 64;
// A loop holds several connections, and while it waits for a processor every transfer it holds
// waits with it; on a busy machine the scheduler shares processors per thread, so a few loops
// among many busy clients fall behind a server with a process per client. So there are more
// loops than processors, and never fewer than a handful of concurrent streams; an idle loop
// costs a thread asleep in epoll_wait. Past kMaxLoops more threads only add switching.
constexpr size_t kLoopsPerProcessor = 2;
constexpr size_t kMinLoops = 8;
constexpr size_t kMaxLoops = 16;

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

// A client over its address's share gets a short answer (when its socket takes it at once)
// and the connection closes: no loop, parser or time-out is spent on it.
void RefuseBusy(int fd)
{
    static constexpr char kBusy[] =
        "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    [[maybe_unused]] const ssize_t sent = ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

HttpTransportAddress AddressOf(const sockaddr_in& address)
{
    return {address.sin_addr.s_addr, ntohs(address.sin_port)};
}

// kLoopsPerProcessor loops per processor the process may run on, within kMinLoops and kMaxLoops.
size_t LoopCountForThisMachine()
{
    size_t processors = 0;
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        processors = static_cast<size_t>(CPU_COUNT(&set));
    if (processors == 0)
        processors = std::thread::hardware_concurrency();
    return std::clamp<size_t>(processors * kLoopsPerProcessor, kMinLoops, kMaxLoops);
}

} // namespace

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
    const size_t count = LoopCountForThisMachine();
    for (size_t i = 0; i < count; ++i) {
        m_loops.push_back(std::make_unique<IoLoop>(*this, i, m_connectionCount));
        if (const uint32_t error = m_loops.back()->Start(); error != NO_ERROR) {
            Stop();
            return error;
        }
    }
    return NO_ERROR;
}

void HttpService::Stop()
{
    // Queues first, while the loops still run: their prefixes, listeners and connections go,
    // and blocked receivers wake up.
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
    // The control loop first, so no connection is handed to a loop that has stopped. The
    // loops stay (stopped) until the server is destroyed: a late send finds them refusing.
    for (const auto& loop : m_loops)
        loop->Stop();
    // Every loop has ended: what is left belongs to this thread now.
    for (auto& [id, listener] : m_listeners)
        ::close(listener.fd);
    m_listeners.clear();
    std::lock_guard routes(m_routesLock);
    m_registrations.clear();
}

bool HttpService::OnIoThread() const
{
    const IoLoop* current = IoLoop::Current();
    return current && current->index() < m_loops.size() && m_loops[current->index()].get() == current;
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
    const uint32_t error = ControlLoop().Call([&]() -> uint32_t {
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
        {
            std::lock_guard routes(m_routesLock);
            m_registrations.push_back({prefix, std::string(url), listener->id, queue.get(), queue});
        }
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
    std::vector<uint64_t> closed;
    const uint32_t error = ControlLoop().Call([&]() -> uint32_t {
        {
            std::lock_guard routes(m_routesLock);
            const auto found = std::find_if(m_registrations.begin(), m_registrations.end(), [&](const Registration& r) {
                return r.owner == queue && r.prefix.address == prefix.address &&
                       platform::win::EqualsNoCase(r.prefix.path, prefix.path) &&
                       (r.prefix.port == prefix.port || (prefix.port == 0 && r.requested == url));
            });
            if (found == m_registrations.end())
                return ERROR_FILE_NOT_FOUND;
            m_registrations.erase(found);
        }
        closed = CloseUnusedListeners();
        return NO_ERROR;
    });
    if (error == NO_ERROR)
        DropConnections(std::move(closed), {});
    return error;
}

void HttpService::ForgetQueue(const RequestQueue* queue, std::vector<HTTP_CONNECTION_ID> connections)
{
    if (OnIoThread()) {
        // A loop thread (the last handle of a queue dropped while a connection was handled):
        // the work would pull connections from under that handling and no loop waits for
        // another, so it is all posted, to run on later turns of the loops.
        ControlLoop().Post([this, queue, connections = std::move(connections)]() mutable {
            DropConnections(ForgetRegistrations(queue), std::move(connections));
        });
        return;
    }
    std::vector<uint64_t> closed;
    if (ControlLoop().Call([&]() -> uint32_t {
            closed = ForgetRegistrations(queue);
            return NO_ERROR;
        }) != NO_ERROR)
        return;   // stopped: nothing is left to drop
    DropConnections(std::move(closed), std::move(connections));
}

std::vector<uint64_t> HttpService::ForgetRegistrations(const RequestQueue* queue)
{
    {
        std::lock_guard routes(m_routesLock);
        std::erase_if(m_registrations, [queue](const Registration& r) { return r.owner == queue; });
    }
    return CloseUnusedListeners();
}

void HttpService::DropConnections(std::vector<uint64_t> listenerIds, std::vector<HTTP_CONNECTION_ID> connections)
{
    const bool post = OnIoThread();
    for (const auto& loop : m_loops) {
        std::vector<HTTP_CONNECTION_ID> mine;
        for (const HTTP_CONNECTION_ID id : connections)
            if (&LoopOf(id) == loop.get())
                mine.push_back(id);
        if (mine.empty() && listenerIds.empty())
            continue;
        IoLoop* target = loop.get();
        auto drop = [target, listenerIds, mine = std::move(mine)] {
            target->CloseConnectionsOf(listenerIds);
            for (const HTTP_CONNECTION_ID id : mine)
                target->CloseConnection(id);
        };
        if (post)
            target->Post(std::move(drop));
        else
            target->Call([&drop] {
                drop();
                return NO_ERROR;
            });
    }
}

bool HttpService::PostResponse(HTTP_CONNECTION_ID connection, HTTP_REQUEST_ID request, OutputSegments&& segments,
                               bool final, bool closeAfter, HttpSendCompletion written)
{
    IoLoop& loop = LoopOf(connection);
    return loop.Post([&loop, connection, request, segments = std::move(segments), final, closeAfter,
                      written = std::move(written)]() mutable {
        loop.QueueResponse(connection, request, std::move(segments), final, closeAfter, std::move(written));
    });
}

HTTP_REQUEST_ID HttpService::Dispatch(HttpConnection& connection, ParsedRequest&& request, uint16_t& status)
{
    std::shared_ptr<RequestQueue> queue;   // released after the lock: it may be the last handle
    std::shared_lock routes(m_routesLock);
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
    queue = best->queue.lock();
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
    const IoLoop* loop = IoLoop::Current();
    const uint32_t maxWaiting = loop ? loop->limits().MaxQueueLength : HttpGetServerLimits().MaxQueueLength;
    if (!queue->Enqueue(std::move(delivered), std::move(channel), maxWaiting)) {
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

void HttpService::OnListenerReady(IoLoop& loop, uint64_t listenerId, uint64_t nowMs)
{
    const auto found = m_listeners.find(listenerId);
    if (&loop != &ControlLoop() || found == m_listeners.end())
        return;
    const Listener& listener = found->second;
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
        if (!AdmitAddress(listener.id, remote.sin_addr.s_addr, loop.limits().MaxConnectionsPerAddress)) {
            RefuseBusy(fd);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in local{};
        length = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        // Round-robin: consecutive ids fall on consecutive loops.
        const HTTP_CONNECTION_ID id = m_nextConnectionId++;
        LoopOf(id).HandOver(fd, id, listener.id, HttpTransportAddresses{AddressOf(remote), AddressOf(local)});
    }
}

bool HttpService::AdmitAddress(uint64_t listenerId, uint32_t address, uint32_t maxPerAddress)
{
    std::lock_guard lock(m_addressLock);
    uint32_t& count = m_perAddress[AddressKey(listenerId, address)];
    if (count >= maxPerAddress)
        return false;
    ++count;
    return true;
}

void HttpService::OnConnectionGone(uint64_t listenerId, const HttpTransportAddresses& addresses)
{
    std::lock_guard lock(m_addressLock);
    const auto found = m_perAddress.find(AddressKey(listenerId, addresses.RemoteAddress.Ipv4));
    if (found != m_perAddress.end() && --found->second == 0)
        m_perAddress.erase(found);
}

void HttpService::SeekShed(size_t fromIndex, unsigned retries)
{
    ShedSearch search;
    // Loops adopt at their own pace: the loop that found the server over its cap may hold an
    // old connection, while the newest may not be adopted anywhere yet.
    search.keep = m_nextConnectionId.load() - 1;
    search.visitsLeft = m_loops.size();
    search.retries = retries;
    // Posted, also to the calling loop: the search runs after the command that started it.
    IoLoop& first = *m_loops[fromIndex];
    first.Post([&first, search] { first.ShedVisit(search); });
}

void HttpService::ContinueShed(size_t fromIndex, const ShedSearch& search)
{
    IoLoop& next = *m_loops[(fromIndex + 1) % m_loops.size()];
    next.Post([&next, search] { next.ShedVisit(search); });
}

void HttpService::FinishShed(const ShedSearch& search)
{
    IoLoop& owner = LoopOf(search.best);
    owner.Post([&owner, search] { owner.ShedChosen(search); });
}

void HttpService::OnTick(IoLoop& loop, uint64_t nowMs)
{
    if (&loop == &ControlLoop() && m_acceptPausedUntilMs != 0 && nowMs >= m_acceptPausedUntilMs)
        SetAccepting(true);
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
    if (const int error = ControlLoop().WatchListener(fd, out.id, m_acceptPausedUntilMs == 0); error != 0) {
        ::close(fd);
        return ErrorFromErrno(error);
    }
    return NO_ERROR;
}

std::vector<uint64_t> HttpService::CloseUnusedListeners()
{
    std::vector<uint64_t> unused;
    {
        std::shared_lock routes(m_routesLock);
        for (const auto& [id, listener] : m_listeners)
            if (std::none_of(m_registrations.begin(), m_registrations.end(),
                             [id = id](const Registration& r) { return r.listenerId == id; }))
                unused.push_back(id);
    }
    for (const uint64_t id : unused) {
        const auto found = m_listeners.find(id);
        ::close(found->second.fd);   // which takes it out of the control loop's epoll set
        m_listeners.erase(found);
    }
    return unused;
}

void HttpService::SetAccepting(bool accepting)
{
    if (accepting)
        m_acceptPausedUntilMs = 0;
    ControlLoop().SetTicking(!accepting);
    for (const auto& [id, listener] : m_listeners)
        ControlLoop().SetListenerAccepting(listener.fd, id, accepting);
}

} // namespace platform::httpapi
