/*
 * Keeps event subscriptions for services and posts variable values to subscribers over plain
 * sockets. Callers change the tables or append a task under m_lock; one worker thread takes the
 * tasks in queue order, reads the current values, builds one body and posts it to the matching
 * subscribers. The lock is let go while values are read and while the network is used, so a slow
 * subscriber delays later events but not the callers. A subscription gets change events only after
 * an initial event task has marked it started.
 */
#include "platform/upnp/EventPublisher.h"

#include "platform/upnp/TextUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform::upnp {

namespace {

constexpr int kInitialEventTries = 3;
constexpr auto kInitialEventRetryDelay = std::chrono::milliseconds(250);

// Closes the descriptor on every return path of PostNotify. Copying is ruled out because two
// owners would close the same number twice; a negative number from a failed socket call is not
// closed.
class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Waits only for the time left until the deadline, so all waits of one exchange share a single
// limit: if connecting takes 3000 of 5000 ms, 2000 remain for sending and the answer. Less than a
// full millisecond left counts as time out.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    pollfd p{fd, events, 0};
    // An error or hang-up also counts as ready, so that the caller's next socket call reports it
    // at once.
    return poll(&p, 1, static_cast<int>(left.count())) == 1 && (p.revents & (events | POLLHUP | POLLERR));
}

} // namespace

int PostNotify(const HttpUrl& url, const std::string& sid, uint32_t seq, const std::string& body, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(url.port);
    if (inet_pton(AF_INET, url.host.c_str(), &to.sin_addr) != 1)
        return -1;
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0)
        return -1;
    if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
        if (errno != EINPROGRESS || !WaitFor(socket.get(), POLLOUT, deadline))
            return -1;
        // Being writable only says that the connect has ended; SO_ERROR tells whether it
        // succeeded.
        int error = 0;
        socklen_t size = sizeof(error);
        if (getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            return -1;
    }
    const std::string request = "NOTIFY " + url.path + " HTTP/1.1\r\n"
                                "HOST: " + url.host + ":" + std::to_string(url.port) + "\r\n"
                                "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
                                "NT: upnp:event\r\n"
                                "NTS: upnp:propchange\r\n"
                                "SID: " + sid + "\r\n"
                                "SEQ: " + std::to_string(seq) + "\r\n"
                                "CONTENT-LENGTH: " + std::to_string(body.size()) + "\r\n"
                                "Connection: close\r\n"
                                "\r\n" + body;
    size_t sent = 0;
    while (sent < request.size()) {
        // send may take only part of the request, so sent marks where the next call goes on.
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return; SIGPIPE would
        // by default end the process.
        const ssize_t n = send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(socket.get(), POLLOUT, deadline))
            continue;
        return -1;
    }
    // Only the status line matters.
    std::string answer;
    while (answer.find("\r\n") == std::string::npos && answer.size() < 1024) {
        char buffer[512];
        const ssize_t n = recv(socket.get(), buffer, sizeof(buffer), 0);
        if (n > 0) {
            answer.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(socket.get(), POLLIN, deadline))
            continue;
        break;
    }
    // In "HTTP/1.1 200 OK" the version and the space fill offsets 0 to 8 and the status is at 9 to
    // 11, so 12 characters are the least that can hold it.
    if (answer.size() < 12 || !answer.starts_with("HTTP/1."))
        return -1;
    long status = 0;
    if (!ParseDecimal(std::string_view(answer).substr(9, 3), status))
        return -1;
    return static_cast<int>(status);
}

// The thread uses the other members as soon as it starts, which works because m_thread is declared
// last in the class and so is built last.
EventPublisher::EventPublisher() : m_thread([this] { Run(); }) {}

// Tasks still queued are dropped, but a delivery in progress is finished first, so join can wait
// through its time limits and pauses.
EventPublisher::~EventPublisher()
{
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void EventPublisher::AddService(const std::string& key, std::vector<std::string> eventedVariables, Reader reader)
{
    std::lock_guard lock(m_lock);
    m_services[key] = Service{std::move(eventedVariables), std::move(reader)};
}

void EventPublisher::RemoveService(const std::string& key)
{
    std::lock_guard lock(m_lock);
    m_services.erase(key);
    std::erase_if(m_subscriptions, [&](const auto& entry) { return entry.second.key == key; });
    std::erase_if(m_tasks, [&](const Task& task) { return task.key == key; });
}

// The caller must hold m_lock. No timer removes old entries; the functions that look up or count
// subscriptions call this first.
void EventPublisher::DropExpired()
{
    const Clock::time_point now = Clock::now();
    std::erase_if(m_subscriptions, [&](const auto& entry) { return entry.second.expires <= now; });
}

EventPublisher::Granted EventPublisher::Subscribe(const std::string& key, std::vector<HttpUrl> callbacks,
                                                  int timeoutSeconds)
{
    std::lock_guard lock(m_lock);
    DropExpired();
    if (!m_services.count(key))
        return {412, {}, 0};
    const std::string& host = callbacks.empty() ? std::string() : callbacks.front().host;
    size_t count = 0;
    size_t ofHost = 0;
    for (const auto& [sid, subscription] : m_subscriptions) {
        if (subscription.key != key)
            continue;
        ++count;
        ofHost += !subscription.callbacks.empty() && subscription.callbacks.front().host == host;
    }
    // The new subscription is not yet in either count: with 16 from one host, the next from that
    // host gets 503 even if the service has room.
    if (count >= kMaxSubscriptionsPerService || ofHost >= kMaxSubscriptionsPerHost)
        return {503, {}, 0};
    const std::string sid = "uuid:" + NewUuid();
    Subscription& subscription = m_subscriptions[sid];
    subscription.key = key;
    subscription.callbacks = std::move(callbacks);
    subscription.expires = Clock::now() + std::chrono::seconds(timeoutSeconds);
    return {200, sid, timeoutSeconds};
}

// A SID that belongs to another service counts as unknown. The new time runs from now and is not
// added to what was left; the SID and the SEQ count go on unchanged.
EventPublisher::Granted EventPublisher::Renew(const std::string& key, const std::string& sid, int timeoutSeconds)
{
    std::lock_guard lock(m_lock);
    DropExpired();
    const auto found = m_subscriptions.find(sid);
    if (found == m_subscriptions.end() || found->second.key != key)
        return {412, {}, 0};
    found->second.expires = Clock::now() + std::chrono::seconds(timeoutSeconds);
    return {200, sid, timeoutSeconds};
}

int EventPublisher::Unsubscribe(const std::string& key, const std::string& sid)
{
    std::lock_guard lock(m_lock);
    DropExpired();
    const auto found = m_subscriptions.find(sid);
    if (found == m_subscriptions.end() || found->second.key != key)
        return 412;
    m_subscriptions.erase(found);
    return 200;
}

void EventPublisher::SendInitialEvent(const std::string& key, const std::string& sid)
{
    {
        std::lock_guard lock(m_lock);
        m_tasks.push_back({key, sid, {}, true});
    }
    m_wake.notify_all();
}

// Only names are queued; the values are read at delivery. A variable that goes quickly from 1 to 2
// and then 3 may therefore be sent as 3 twice.
void EventPublisher::StateChanged(const std::string& key, const std::vector<std::string>& variables)
{
    {
        std::lock_guard lock(m_lock);
        m_tasks.push_back({key, {}, variables, false});
    }
    m_wake.notify_all();
}

size_t EventPublisher::SubscriptionCount(const std::string& key)
{
    std::lock_guard lock(m_lock);
    DropExpired();
    size_t count = 0;
    for (const auto& [sid, subscription] : m_subscriptions)
        count += subscription.key == key;
    return count;
}

void EventPublisher::Run()
{
    std::unique_lock lock(m_lock);
    while (true) {
        m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
        if (m_stopping)
            return;
        // Moved out before unlocking, as other threads may change the deque meanwhile. The lock
        // must be released because Deliver takes it itself and std::mutex is not recursive.
        const Task task = std::move(m_tasks.front());
        m_tasks.pop_front();
        lock.unlock();
        Deliver(task);
        lock.lock();
    }
}

void EventPublisher::Deliver(const Task& task)
{
    Reader reader;
    std::vector<std::string> names;
    {
        std::lock_guard lock(m_lock);
        const auto service = m_services.find(task.key);
        if (service == m_services.end())
            return;
        reader = service->second.reader;
        // For an initial event the list is checked against itself and passes whole; for a change,
        // names that are not evented fall out here.
        for (const std::string& name : task.initial ? service->second.evented : task.variables)
            if (std::find(service->second.evented.begin(), service->second.evented.end(), name) !=
                service->second.evented.end())
                names.push_back(name);
    }
    if (names.empty())
        return;
    std::vector<std::pair<std::string, std::string>> values;
    for (const std::string& name : names) {
        std::string value;
        if (reader(name, &value))
            values.emplace_back(name, std::move(value));
    }
    if (values.empty())
        return;
    const std::string body = FormatPropertySet(values);

    struct Delivery {
        std::string sid;
        std::vector<HttpUrl> callbacks;
        uint32_t seq;
    };
    std::vector<Delivery> deliveries;
    {
        std::lock_guard lock(m_lock);
        DropExpired();
        for (auto& [sid, subscription] : m_subscriptions) {
            if (subscription.key != task.key)
                continue;
            // An initial task picks just its own SID, and only once; a change picks those already
            // started. A subscriber skipped by a change loses nothing, as its initial event reads
            // the values later.
            if (task.initial ? sid != task.sid || subscription.started : !subscription.started)
                continue;
            subscription.started = true;
            deliveries.push_back({sid, subscription.callbacks, subscription.nextSeq});
            // The number is not given back when the post fails, so after a lost SEQ 4 the
            // subscriber next sees 5 and can notice the gap.
            subscription.nextSeq = subscription.nextSeq == UINT32_MAX ? 1 : subscription.nextSeq + 1;
        }
    }
    for (const Delivery& delivery : deliveries) {
        // With two callbacks that never answer, an initial event takes about 3 x 2 x 5 s plus two
        // pauses of 250 ms, 30.5 s in all, and later tasks wait behind it. Retries repeat the same
        // SEQ and body.
        const int tries = task.initial ? kInitialEventTries : 1;
        for (int attempt = 0; attempt < tries; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(kInitialEventRetryDelay);
            bool accepted = false;
            for (const HttpUrl& url : delivery.callbacks) {
                const int status = PostNotify(url, delivery.sid, delivery.seq, body);
                if (status >= 200 && status < 300) {
                    accepted = true;
                    break;
                }
            }
            if (accepted)
                break;
        }
    }
}

} // namespace platform::upnp
