#include "platform/httpapi/IoLoop.h"

#include "platform/win/Thread.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <future>
#include <string>

namespace platform::httpapi {
namespace {

// epoll data: 0 is the wake-up eventfd, listeners carry the top bit, connections their id.
constexpr uint64_t kWakeId = 0;
constexpr uint64_t kListenerBit = uint64_t{1} << 63;
constexpr int kTimerTickMs = 100;
constexpr int kMaxEvents = 64;
// New searches for a connection to close when the one chosen began a request meanwhile.
constexpr unsigned kShedRetries = 2;

thread_local IoLoop* t_currentLoop = nullptr;

} // namespace

uint64_t MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

IoLoop::IoLoop(LoopHost& host, size_t index, std::atomic<size_t>& openConnections)
    : m_host(host), m_index(index), m_openConnections(openConnections)
{
}

IoLoop::~IoLoop()
{
    Stop();
}

IoLoop* IoLoop::Current()
{
    return t_currentLoop;
}

uint32_t IoLoop::Start()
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
    m_cap = HttpConnectionCap(m_limits);
    m_thread = platform::win::CreateThread([this] { return Run(); });
    if (!m_thread) {
        Stop();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return NO_ERROR;
}

void IoLoop::Stop()
{
    assert(!OnThread());
    {
        std::lock_guard lock(m_commandLock);
        m_stopping = true;
        if (m_thread)
            m_commands.push_back([this] { m_stop = true; });
    }
    if (m_thread) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
        platform::win::WaitForSingleObject(m_thread, platform::win::INFINITE);
        m_thread.reset();
    }
    // The thread has ended (or never ran): what is left belongs to this thread now.
    for (auto& [id, connection] : m_connections) {
        connection->Close();
        m_host.OnConnectionGone(connection->listenerId(), connection->addresses());
    }
    m_openConnections -= m_connections.size();
    m_connections.clear();
    m_interest.clear();
    if (m_wake >= 0)
        ::close(m_wake);
    if (m_epoll >= 0)
        ::close(m_epoll);
    m_wake = m_epoll = -1;
}

bool IoLoop::Post(std::function<void()> work)
{
    bool wake = false;
    {
        std::lock_guard lock(m_commandLock);
        if (m_stopping)
            return false;
        // One wake-up covers every command queued before the loop takes the batch.
        wake = m_commands.empty();
        m_commands.push_back(std::move(work));
    }
    if (wake) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    }
    return true;
}

uint32_t IoLoop::Call(const std::function<uint32_t()>& work)
{
    if (OnThread())
        return work();
    assert(Current() == nullptr && "one loop never waits for another");
    std::promise<uint32_t> done;
    auto result = done.get_future();
    if (!Post([&work, &done] { done.set_value(work()); }))
        return ERROR_INVALID_HANDLE;
    return result.get();
}

void IoLoop::HandOver(int fd, HTTP_CONNECTION_ID id, uint64_t listenerId, const HttpTransportAddresses& addresses)
{
    ++m_openConnections;
    // Held from now, not from when this loop gets to it: the longest held is closed first at
    // the cap, and loops adopt at their own pace.
    const uint64_t acceptedMs = MonotonicMs();
    if (OnThread()) {
        Adopt(fd, id, listenerId, addresses, acceptedMs);
        return;
    }
    if (!Post([this, fd, id, listenerId, addresses, acceptedMs] { Adopt(fd, id, listenerId, addresses, acceptedMs); })) {
        ::close(fd);
        --m_openConnections;
        m_host.OnConnectionGone(listenerId, addresses);
    }
}

void IoLoop::Adopt(int fd, HTTP_CONNECTION_ID id, uint64_t listenerId, const HttpTransportAddresses& addresses,
                   uint64_t nowMs)
{
    auto connection = std::make_unique<HttpConnection>(m_host, fd, id, listenerId, addresses, m_limits, nowMs);
    // Over the cap: the longest-held connection that is not being answered makes room, so a new
    // client is still served while others hoard connections. It is looked for on every loop,
    // and the new connection stays meanwhile, within a margin that the cap leaves below the
    // descriptor limit; past that margin room is made on this loop at once or the new
    // connection goes.
    const size_t open = m_openConnections.load();
    bool refuse = false;
    if (open > m_cap + m_cap / 4)
        refuse = !ShedOne(id);
    else if (open > m_cap)
        m_host.SeekShed(m_index, kShedRetries);
    epoll_event event{};
    event.events = connection->Interest();
    event.data.u64 = id;
    if (refuse || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        --m_openConnections;
        m_host.OnConnectionGone(listenerId, addresses);
        return;   // the connection's destructor closes the socket
    }
    m_interest[id] = event.events;
    m_connections.emplace(id, std::move(connection));
}

void IoLoop::CloseConnection(HTTP_CONNECTION_ID id)
{
    const auto found = m_connections.find(id);
    if (found == m_connections.end())
        return;
    found->second->Close();
    AfterEvents(*found->second);
}

void IoLoop::CloseConnectionsOf(const std::vector<uint64_t>& listenerIds)
{
    if (listenerIds.empty())
        return;
    CloseWhere([&listenerIds](const HttpConnection& connection) {
        return std::find(listenerIds.begin(), listenerIds.end(), connection.listenerId()) != listenerIds.end();
    });
}

void IoLoop::CloseWhere(const std::function<bool(const HttpConnection&)>& match)
{
    std::vector<HttpConnection*> matching;
    for (auto& [id, connection] : m_connections)
        if (match(*connection))
            matching.push_back(connection.get());
    for (HttpConnection* connection : matching) {
        connection->Close();
        AfterEvents(*connection);
    }
}

void IoLoop::QueueResponse(HTTP_CONNECTION_ID id, HTTP_REQUEST_ID request, OutputSegments&& segments, bool final,
                           bool closeAfter, HttpSendCompletion written)
{
    const auto found = m_connections.find(id);
    if (found == m_connections.end()) {
        // The client has gone; the segments close their files.
        if (written)
            written(ERROR_CONNECTION_INVALID);
        return;
    }
    found->second->QueueResponse(request, std::move(segments), final, closeAfter, std::move(written), MonotonicMs());
    AfterEvents(*found->second);
}

int IoLoop::WatchListener(int fd, uint64_t listenerId, bool accepting)
{
    epoll_event event{};
    event.events = accepting ? uint32_t{EPOLLIN} : 0u;
    event.data.u64 = kListenerBit | listenerId;
    return ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
}

void IoLoop::SetListenerAccepting(int fd, uint64_t listenerId, bool accepting)
{
    epoll_event event{};
    event.events = accepting ? uint32_t{EPOLLIN} : 0u;
    event.data.u64 = kListenerBit | listenerId;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
}

uint32_t IoLoop::Run()
{
    t_currentLoop = this;
    platform::win::SetCurrentThreadName("HttpIo" + std::to_string(m_index));
    // Every socket write of the layer happens on a loop thread; sendfile has no MSG_NOSIGNAL,
    // so a write to a client that has gone must not raise SIGPIPE here.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    uint64_t nextCheckMs = MonotonicMs() + kTimerTickMs;
    epoll_event events[kMaxEvents];
    while (!m_stop) {
        uint64_t nowMs = MonotonicMs();
        int timeout = -1;
        if (!m_connections.empty() || m_ticking)
            timeout = nextCheckMs > nowMs ? static_cast<int>(nextCheckMs - nowMs) : 0;
        const int count = ::epoll_wait(m_epoll, events, kMaxEvents, timeout);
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
                m_host.OnListenerReady(*this, id & ~kListenerBit, nowMs);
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
            m_host.OnTick(*this, nowMs);
            nextCheckMs = nowMs + kTimerTickMs;
        }
    }
    t_currentLoop = nullptr;
    return 0;
}

void IoLoop::RunCommands()
{
    std::vector<std::function<void()>> commands;
    {
        std::lock_guard lock(m_commandLock);
        commands.swap(m_commands);
    }
    for (auto& command : commands)
        command();
}

void IoLoop::AfterEvents(HttpConnection& connection)
{
    const HTTP_CONNECTION_ID id = connection.id();
    if (connection.state() == HttpConnection::State::Closed) {
        // Closing the socket took it out of the epoll set.
        m_interest.erase(id);
        const uint64_t listenerId = connection.listenerId();
        const HttpTransportAddresses addresses = connection.addresses();
        if (m_connections.erase(id)) {   // `connection` is gone from here on
            --m_openConnections;
            m_host.OnConnectionGone(listenerId, addresses);
        }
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

HttpConnection* IoLoop::OldestSheddable(HTTP_CONNECTION_ID keep)
{
    HttpConnection* oldest = nullptr;
    for (auto& [id, connection] : m_connections)
        if (id != keep && connection->Sheddable() &&
            (!oldest || connection->acceptedMs() < oldest->acceptedMs() ||
             (connection->acceptedMs() == oldest->acceptedMs() && id < oldest->id())))
            oldest = connection.get();
    return oldest;
}

bool IoLoop::ShedOne(HTTP_CONNECTION_ID keep)
{
    HttpConnection* oldest = OldestSheddable(keep);
    if (!oldest)
        return false;
    oldest->Close();
    AfterEvents(*oldest);
    return true;
}

void IoLoop::ShedVisit(ShedSearch search)
{
    if (m_openConnections.load() <= m_cap)
        return;   // room was made meanwhile
    if (const HttpConnection* oldest = OldestSheddable(search.keep)) {
        // Ids are handed out in order, so they settle a tie of acceptance times.
        if (search.best == 0 || oldest->acceptedMs() < search.bestAcceptedMs ||
            (oldest->acceptedMs() == search.bestAcceptedMs && oldest->id() < search.best)) {
            search.best = oldest->id();
            search.bestAcceptedMs = oldest->acceptedMs();
        }
    }
    if (--search.visitsLeft > 0)
        m_host.ContinueShed(m_index, search);
    else if (search.best != 0)
        m_host.FinishShed(search);
}

void IoLoop::ShedChosen(ShedSearch search)
{
    if (m_openConnections.load() <= m_cap)
        return;
    const auto found = m_connections.find(search.best);
    if (found != m_connections.end() && found->second->Sheddable()) {
        found->second->Close();
        AfterEvents(*found->second);
        return;
    }
    // The choice closed or began a request while the search went round.
    if (search.retries > 0)
        m_host.SeekShed(m_index, search.retries - 1);
}

void IoLoop::CheckTimeouts(uint64_t nowMs)
{
    m_limits = HttpGetServerLimits();
    m_cap = HttpConnectionCap(m_limits);
    std::vector<HttpConnection*> connections;
    connections.reserve(m_connections.size());
    for (auto& [id, connection] : m_connections)
        connections.push_back(connection.get());
    for (HttpConnection* connection : connections) {
        connection->CheckTimeouts(m_limits, nowMs);
        AfterEvents(*connection);
    }
}

} // namespace platform::httpapi
