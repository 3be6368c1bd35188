// Asynchronous device searches over SSDP.
//
// Each started search has one thread that owns its sockets (a listener on the SSDP port,
// joined to the group on every multicast interface, and one search socket per interface),
// sends the searches, reads answers and announcements, expires devices and makes every
// callback. Descriptions are fetched on short-lived threads of their own (at most
// kMaxFetches at once) that hand their result back through a queue and a wake-up pipe.
#include "platform/upnp/ControlPoint.h"
#include "platform/upnp/ControlPointInternal.h"
#include "platform/upnp/GenaMessage.h"
#include "platform/upnp/NetworkInterfaces.h"
#include "platform/upnp/SsdpMessage.h"
#include "platform/upnp/TextUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <set>
#include <thread>

namespace platform::upnp {

using platform::com::E_FAIL;
using platform::com::E_INVALIDARG;
using platform::com::S_OK;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxFetches = 8;
constexpr size_t kMaxDevices = 256;
// Descriptions waiting or being fetched, and devices known, per sending address: one host that
// announces hundreds of devices must leave room for the others.
constexpr size_t kMaxDevicesPerAddress = 8;
// Devices announced whose description is not read yet. Devices whose description was read and
// parsed have their own table (kMaxDevices), so a flood of announcements never keeps one out.
constexpr size_t kMaxPending = 64;
// A failure at second 10 makes Seen ignore that uuid until second 40, so repeated announcements
// don't cause a fetch each time.
constexpr auto kRetryAfterFailure = std::chrono::seconds(30);
constexpr auto kSearchSpacing = std::chrono::milliseconds(500);
// Counted from the end of the search time: the longest that SearchComplete is held back for
// descriptions still being fetched.
constexpr auto kCompleteWaitLimit = std::chrono::seconds(10);

// Cuts a USN down to the device part, which keys the tables below: "uuid:abc::upnp:rootdevice"
// gives "uuid:abc". Without "::" the whole USN is kept, since substr accepts npos as the length.
std::string UuidOf(std::string_view usn)
{
    const size_t end = usn.find("::");
    return std::string(Trim(usn.substr(0, end)));
}

// Reads the seconds after "max-age", falling back to 1800 when the header, the name, the '=' or a
// readable number is missing. The result is held between 1 second and one day: "max-age=0" gives 1
// and "max-age=100000" gives 86400.
int MaxAgeOf(const std::string* cacheControl)
{
    if (!cacheControl)
        return 1800;
    const std::string lower = AsciiLower(*cacheControl);
    const size_t at = lower.find("max-age");
    if (at == std::string::npos)
        return 1800;
    size_t i = lower.find('=', at);
    if (i == std::string::npos)
        return 1800;
    ++i;
    while (i < lower.size() && lower[i] == ' ')
        ++i;
    size_t end = i;
    while (end < lower.size() && std::isdigit(static_cast<unsigned char>(lower[end])))
        ++end;
    long value = 0;
    if (!ParseDecimal(std::string_view(lower).substr(i, end - i), value))
        return 1800;
    return static_cast<int>(std::clamp<long>(value, 1, 86400));
}

// Owns one descriptor and closes it on destruction; a negative value means none. Moving leaves -1
// behind, so the descriptor is closed once even as sockets pass from StartAsyncFind through the
// thread's lambda into Run.
class Socket {
public:
    explicit Socket(int fd = -1) : m_fd(fd) {}
    ~Socket()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Socket(Socket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Socket& operator=(Socket&&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

// State of one search, from CreateAsyncFind until the last shared_ptr goes. The mutex here guards
// results and fetchers; the tables below them are used without it, so code on a fetch thread must
// not touch them. stop is atomic because CancelAsyncFind sets it from another thread.
struct UPnPDeviceFinder::Search {
    long cookie = 0;
    std::string type;
    std::shared_ptr<IUPnPDeviceFinderCallback> callback;
    FinderSettings settings;
    std::atomic<bool> stop{false};
    // Read and set under the finder's m_lock, not under the lock of this struct.
    bool started = false;
    std::thread thread;
    // Pipe ends: Run polls and drains wake[0], Wake writes to wake[1]. They stay -1 until
    // StartAsyncFind opens the pipe.
    int wake[2] = {-1, -1};

    struct Known {
        std::string udn;   // as the description gives it (reported in DeviceRemoved)
        Clock::time_point expires;
        std::string sender;
    };
    struct Fetched {
        std::string uuid;
        UPnPDevicePtr device;
        int maxAge = 1800;
        std::string sender;
    };
    // Shared with the fetch threads.
    std::mutex lock;
    std::deque<Fetched> results;
    // Each thread comes with a flag it sets when its result is queued, which tells ReapFetchers
    // that a join will be short.
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> fetchers;

    // Finder thread only.
    std::map<std::string, Known> known;                 // SSDP uuid -> device
    std::map<std::string, std::string> fetching;         // SSDP uuid -> sender, waiting or being fetched
    std::map<std::string, size_t> perSender;            // known and fetching devices of each sender
    std::map<std::string, Clock::time_point> failedAt;  // SSDP uuids whose description failed
    // An entry leaves here when its thread starts, but its uuid stays in fetching until
    // TakeResults handles the result.
    std::deque<std::tuple<std::string, std::string, int, std::string>> waiting;   // uuid, location, max-age, sender
    std::set<std::string> removedWhileFetching;
    bool searchPhase = true;
    size_t searchFetches = 0;   // fetches started by answers to our searches, still open

    ~Search()
    {
        for (int fd : wake)
            if (fd >= 0)
                close(fd);
    }

    // The write end is non-blocking. If the pipe is full the byte is lost without harm, because
    // the bytes already in it make poll return.
    void Wake()
    {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(wake[1], &byte, 1);
    }

    // Body of the finder thread. A pass does the work that is due, sleeps in poll until the next
    // deadline or input, then reads the sockets. The sockets arrive by value and are closed when
    // this returns.
    void Run(std::vector<Socket> listeners, std::vector<Socket> searchers)
    {
        const std::string datagram = FormatSearch(type, settings.searchDelaySeconds, settings.ssdpPort);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(settings.ssdpPort);
        inet_pton(AF_INET, kSsdpMulticastAddress, &group.sin_addr);

        const Clock::time_point start = Clock::now();
        int sent = 0;
        // The last search goes out after (repeats - 1) spacings, devices may delay their answers
        // by searchDelaySeconds, and half a second is left for the way back. With 3 repeats and a
        // delay of 2 this is 1 + 2 + 0.5 = 3.5 seconds after the start, and completeLimit is 13.5.
        const Clock::time_point searchesEnd =
            start + kSearchSpacing * (settings.searchRepeats - 1) + std::chrono::seconds(settings.searchDelaySeconds) +
            std::chrono::milliseconds(500);
        const Clock::time_point completeLimit = searchesEnd + kCompleteWaitLimit;

        std::vector<pollfd> fds;
        for (const Socket& s : listeners)
            fds.push_back({s.get(), POLLIN, 0});
        for (const Socket& s : searchers)
            fds.push_back({s.get(), POLLIN, 0});
        // The wake-up pipe must stay last: the reading loop below stops one short of the end and
        // the drain uses back().
        fds.push_back({wake[0], POLLIN, 0});

        while (!stop) {
            const Clock::time_point now = Clock::now();
            if (sent < settings.searchRepeats && now >= start + kSearchSpacing * sent) {
                for (const Socket& s : searchers)
                    sendto(s.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                           sizeof(group));
                ++sent;
            }
            // searchPhase is cleared before the callback, so SearchComplete is reported once per
            // search.
            if (searchPhase && now >= searchesEnd && (searchFetches == 0 || now >= completeLimit)) {
                searchPhase = false;
                callback->SearchComplete(cookie);
            }
            // Expiry runs first, so that devices which have run out free their places before new
            // results are tested against kMaxDevices.
            Expire(now);
            TakeResults();
            ReapFetchers();

            Clock::time_point next = now + std::chrono::seconds(1);
            if (sent < settings.searchRepeats)
                next = std::min(next, start + kSearchSpacing * sent);
            if (searchPhase)
                next = std::min(next, std::max(now, searchesEnd));
            for (const auto& [uuid, device] : known)
                next = std::min(next, device.expires);
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            for (auto& p : fds)
                p.revents = 0;
            // A timeout or an interrupted call goes back to the top, where the work bound to time
            // is done. The wait is limited to one second.
            if (poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 1000))) <= 0)
                continue;
            // Listeners were put in front of the search sockets, so the index alone tells which
            // kind received the datagram.
            for (size_t i = 0; i + 1 < fds.size(); ++i)
                if (fds[i].revents & POLLIN)
                    ReadDatagrams(fds[i].fd, i >= listeners.size());
            if (fds.back().revents & POLLIN) {
                char buffer[64];
                // Empties the pipe until the non-blocking read fails. No result is missed, as
                // fetch threads queue theirs before writing the byte and the next pass calls
                // TakeResults after this drain.
                while (read(wake[0], buffer, sizeof(buffer)) > 0) {
                }
            }
        }
        // Stop: the fetches see the flag through their abort flags.
        std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> all;
        {
            std::lock_guard guard(lock);
            all.swap(fetchers);
        }
        // The joins happen without the lock, because a fetch thread needs it to queue its result
        // before it can end. They must finish before Run returns, as those threads hold a plain
        // pointer to this Search.
        for (auto& [t, done] : all)
            t.join();
    }

    void ReadDatagrams(int fd, bool fromSearchSocket)
    {
        // Takes at most 64 datagrams per call, so a busy socket cannot keep the others, the timers
        // and the stop flag waiting. What is left makes the next poll return at once.
        for (int i = 0; i < 64; ++i) {
            char buffer[kMaxSsdpDatagram];
            sockaddr_in from{};
            socklen_t size = sizeof(from);
            const ssize_t n = recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &size);
            if (n <= 0)
                return;
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
            Handle(std::string_view(buffer, static_cast<size_t>(n)), text, fromSearchSocket);
        }
    }

    // Sorts one datagram: a byebye goes to Remove, an alive or a search answer to Seen. Searches
    // by other control points are dropped, as are messages whose USN does not hold "uuid:" and at
    // least one more character.
    void Handle(std::string_view datagram, const std::string& sender, bool fromSearchSocket)
    {
        const auto message = ParseSsdpMessage(datagram);
        if (!message || message->kind == SsdpKind::MSearch)
            return;
        const std::string* usn = message->Header("USN");
        if (!usn)
            return;
        const std::string uuid = UuidOf(*usn);
        if (uuid.size() < 6 || !EqualsNoCase(std::string_view(uuid).substr(0, 5), "uuid:"))
            return;
        if (message->kind == SsdpKind::Notify) {
            const std::string* nts = message->Header("NTS");
            const std::string* nt = message->Header("NT");
            if (!nts || !nt)
                return;
            if (*nts == "ssdp:byebye") {
                Remove(uuid);
                return;
            }
            if (*nts != "ssdp:alive")
                return;
            Seen(uuid, *nt, message->Header("LOCATION"), MaxAgeOf(message->Header("CACHE-CONTROL")), sender, false);
            return;
        }
        // Answers count when they arrive on a search socket, the one the search was sent from; the
        // listener is there for announcements.
        if (message->status != 200 || !fromSearchSocket)
            return;
        const std::string* st = message->Header("ST");
        if (!st)
            return;
        Seen(uuid, *st, message->Header("LOCATION"), MaxAgeOf(message->Header("CACHE-CONTROL")), sender, searchPhase);
    }

    // Renews a device already known, or queues its description for fetching. The tests run from
    // cheap to costly and all come before any table entry or count is made for the fetch, so a
    // refusal needs no undoing there.
    void Seen(const std::string& uuid, const std::string& target, const std::string* location, int maxAge,
              const std::string& sender, bool forSearch)
    {
        const auto found = known.find(uuid);
        // Tested ahead of the type: a device announces itself under several targets, and each of
        // them proves that it is still there.
        if (found != known.end()) {
            found->second.expires = Clock::now() + std::chrono::seconds(maxAge);
            return;
        }
        if (!TypeAtLeast(target, type) || fetching.count(uuid))
            return;
        const auto failed = failedAt.find(uuid);
        if (failed != failedAt.end() && Clock::now() - failed->second < kRetryAfterFailure)
            return;
        if (!location) {
            CpLog("SSDP from " + sender + " for " + uuid + " without LOCATION ignored");
            return;
        }
        // A device describes itself: a LOCATION elsewhere would make us fetch from a third host.
        // Only this answer is dropped: a device with several addresses may answer on one
        // interface with the LOCATION of another, and its own answer there must still count.
        const auto url = ParseHttpUrl(Trim(*location));
        if (!url || url->host != sender) {
            CpLog("SSDP from " + sender + " for " + uuid + " ignored: LOCATION " + *location +
                  " is not an http URL on the sender");
            return;
        }
        if (known.size() >= kMaxDevices) {
            CpLog("SSDP from " + sender + " ignored: " + std::to_string(kMaxDevices) + " devices known already");
            return;
        }
        if (perSender[sender] >= kMaxDevicesPerAddress) {
            CpLog("SSDP from " + sender + " for " + uuid + " ignored: " + std::to_string(kMaxDevicesPerAddress) +
                  " devices of that address are known or being described");
            return;
        }
        if (fetching.size() >= kMaxPending) {
            CpLog("SSDP from " + sender + " for " + uuid + " ignored for now: " + std::to_string(kMaxPending) +
                  " descriptions are waiting");
            return;
        }
        fetching[uuid] = sender;
        // Counts the device once for its sender. The count stays while the entry moves from
        // fetching to known, and Forget gives it back when the fetch yields nothing to keep or the
        // device is removed.
        ++perSender[sender];
        if (forSearch)
            ++searchFetches;
        waiting.emplace_back(uuid, std::string(Trim(*location)), maxAge, sender);
        StartFetches();
    }

    void Forget(const std::string& sender)
    {
        const auto count = perSender.find(sender);
        if (count != perSender.end() && --count->second == 0)
            perSender.erase(count);
    }

    void StartFetches()
    {
        std::lock_guard guard(lock);
        // fetchers also holds threads that have ended but are not joined yet, so a place becomes
        // free in ReapFetchers, which calls this again for the waiting entries.
        while (!waiting.empty() && fetchers.size() < kMaxFetches) {
            auto [uuid, location, maxAge, sender] = waiting.front();
            waiting.pop_front();
            auto done = std::make_shared<std::atomic<bool>>(false);
            // The thread gets its own copies of the strings, since the loop variables are gone
            // before it ends. It uses this directly, which holds because Run joins every fetcher
            // before returning.
            fetchers.emplace_back(std::thread([this, uuid = uuid, location = location, maxAge = maxAge,
                                               sender = sender, done] {
                UPnPDevicePtr device;
                {
                    ScopedAbort abort(&stop);
                    device = LoadDevice(location, type);
                }
                {
                    std::lock_guard g(lock);
                    results.push_back({uuid, std::move(device), maxAge, sender});
                }
                *done = true;
                // Comes last, after the result is queued and the flag is set, so the pass it
                // causes finds both.
                Wake();
            }), done);
        }
    }

    // Moves ended threads out under the lock and joins them after releasing it. StartFetches takes
    // the same non-recursive mutex, so calling it inside the locked block would deadlock.
    void ReapFetchers()
    {
        std::vector<std::thread> finished;
        {
            std::lock_guard guard(lock);
            for (auto it = fetchers.begin(); it != fetchers.end();) {
                if (*it->second) {
                    finished.push_back(std::move(it->first));
                    it = fetchers.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (std::thread& t : finished)
            t.join();
        if (!finished.empty())
            StartFetches();
    }

    // Swaps the queue out under the lock, so the callbacks below run without it and fetch threads
    // can go on delivering.
    void TakeResults()
    {
        std::deque<Fetched> taken;
        {
            std::lock_guard guard(lock);
            taken.swap(results);
        }
        for (Fetched& result : taken) {
            fetching.erase(result.uuid);
            if (searchPhase && searchFetches > 0)
                --searchFetches;
            // The device said goodbye while its description was being read, so the result is
            // dropped and DeviceAdded is not called.
            if (removedWhileFetching.erase(result.uuid)) {
                Forget(result.sender);
                continue;
            }
            // The table can fill up after Seen let the device in: with 255 known, several pending
            // fetches may all succeed. Such a device gets no retry delay, as its description was
            // readable.
            if (!result.device || known.size() >= kMaxDevices) {
                Forget(result.sender);
                if (!result.device)
                    failedAt[result.uuid] = Clock::now();
                continue;
            }
            failedAt.erase(result.uuid);
            // Entered before the callback, with the lifetime counted from now and not from the
            // announcement that started the fetch.
            known[result.uuid] = {result.device->UniqueDeviceName(), Clock::now() + std::chrono::seconds(result.maxAge),
                                  result.sender};
            if (!stop)
                callback->DeviceAdded(cookie, std::move(result.device));
        }
    }

    // Serves both byebye and expiry. A uuid still being fetched is marked for TakeResults; one
    // that is neither known nor being fetched is ignored.
    void Remove(const std::string& uuid)
    {
        if (fetching.count(uuid))
            removedWhileFetching.insert(uuid);
        const auto found = known.find(uuid);
        if (found == known.end())
            return;
        // Copied because erase destroys the entry while the callback still needs the name. Forget
        // also reads the entry and so comes before the erase.
        const std::string udn = found->second.udn;
        Forget(found->second.sender);
        known.erase(found);
        if (!stop)
            callback->DeviceRemoved(cookie, udn);
    }

    void Expire(Clock::time_point now)
    {
        // Collected first, because Remove erases from known and would invalidate the iterator of a
        // loop over it.
        std::vector<std::string> gone;
        for (const auto& [uuid, device] : known)
            if (device.expires <= now)
                gone.push_back(uuid);
        for (const std::string& uuid : gone) {
            CpLog("device " + uuid + " expired: no announcement within its max-age");
            Remove(uuid);
        }
    }
};

UPnPDeviceFinder::UPnPDeviceFinder(FinderSettings settings) : m_settings(settings) {}

UPnPDeviceFinder::~UPnPDeviceFinder()
{
    // The cookies are copied because CancelAsyncFind locks m_lock itself and erases from
    // m_searches.
    std::vector<long> cookies;
    {
        std::lock_guard guard(m_lock);
        for (const auto& [cookie, search] : m_searches)
            cookies.push_back(cookie);
    }
    for (long cookie : cookies)
        CancelAsyncFind(cookie);
}

// Registers a search without starting it and returns its cookie, or 0 when the arguments are
// refused. CR and LF are refused because the type goes into the text of the search message, where
// a line break would begin a new header.
long UPnPDeviceFinder::CreateAsyncFind(std::string_view deviceType, DWORD, std::shared_ptr<IUPnPDeviceFinderCallback> callback)
{
    if (deviceType.empty() || !callback || deviceType.find_first_of("\r\n") != std::string_view::npos)
        return 0;
    auto search = std::make_shared<Search>();
    search->type = std::string(deviceType);
    search->callback = std::move(callback);
    search->settings = m_settings;
    // Run multiplies by searchRepeats - 1, which must not be negative, and at least one search has
    // to be sent.
    search->settings.searchRepeats = std::max(1, m_settings.searchRepeats);
    search->settings.searchDelaySeconds = std::clamp(m_settings.searchDelaySeconds, 1, kMaxSearchDelaySeconds);
    std::lock_guard guard(m_lock);
    search->cookie = m_nextCookie++;
    m_searches[search->cookie] = search;
    return search->cookie;
}

HRESULT UPnPDeviceFinder::StartAsyncFind(long findData)
{
    std::shared_ptr<Search> search;
    {
        std::lock_guard guard(m_lock);
        const auto found = m_searches.find(findData);
        if (found == m_searches.end() || found->second->started)
            return E_INVALIDARG;
        search = found->second;
        // Set in the same locked block as the test, so that of two simultaneous calls one gets
        // E_INVALIDARG.
        search->started = true;
    }
    // Every multicast interface, loopback too: a server on this machine is as much a server
    // of the network as one on another.
    const std::vector<NetworkInterface> interfaces = AllMulticastInterfaces();
    std::vector<Socket> listeners, searchers;
    Socket listener(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int on = 1;
    // Both options allow other programs on this machine that also set them to share the SSDP port.
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(search->settings.ssdpPort);
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)) == 0) {
        bool joined = false;
        for (const NetworkInterface& iface : interfaces) {
            ip_mreqn join{};
            inet_pton(AF_INET, kSsdpMulticastAddress, &join.imr_multiaddr);
            join.imr_ifindex = static_cast<int>(iface.index);
            // The setsockopt stands left of the || on purpose: the other way round, the first
            // success would skip the join on the remaining interfaces.
            joined = setsockopt(listener.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) == 0 || joined;
        }
        if (joined)
            listeners.push_back(std::move(listener));
    } else {
        CpLog("SSDP port " + std::to_string(search->settings.ssdpPort) + " not opened: announcements are not heard");
    }
    for (const NetworkInterface& iface : interfaces) {
        Socket s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        // The port stays 0, so the system picks a free one, and answers to a search come back to
        // that port on this interface's address.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = iface.address;
        in_addr out{};
        out.s_addr = iface.address;
        const int ttl = 2;
        // An interface that fails here is skipped and its socket closed by the destructor; the
        // others are still used.
        if (s.get() < 0 || bind(s.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
            setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof(out)) != 0)
            continue;
        setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
        searchers.push_back(std::move(s));
    }
    // One kind of socket is enough: without searchers announcements are still heard, without the
    // listener searches still get answers.
    if (searchers.empty() && listeners.empty())
        return E_FAIL;
    // Has to exist before the thread, which puts wake[0] in its poll list. Non-blocking ends let
    // the drain loop in Run finish.
    if (pipe2(search->wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return E_FAIL;
    try {
        // The lambda holds a shared_ptr, so the Search outlives its removal from m_searches while
        // Run is working.
        search->thread = std::thread([search, l = std::move(listeners), s = std::move(searchers)]() mutable {
            search->Run(std::move(l), std::move(s));
        });
    } catch (const std::system_error&) {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT UPnPDeviceFinder::CancelAsyncFind(long findData)
{
    std::shared_ptr<Search> search;
    {
        std::lock_guard guard(m_lock);
        const auto found = m_searches.find(findData);
        if (found == m_searches.end())
            return E_INVALIDARG;
        search = found->second;
        // Taken out of the map under the lock, but joined below without it, so other calls on the
        // finder are not held up while fetches end.
        m_searches.erase(found);
    }
    search->stop = true;
    // A search that was never started has no thread and no pipe, so there is nothing to wake.
    // Otherwise stop is set before the wake-up, so that Run sees it when poll returns, and after
    // the join no callback of this search can follow.
    if (search->thread.joinable()) {
        search->Wake();
        search->thread.join();
    }
    return S_OK;
}

} // namespace platform::upnp
