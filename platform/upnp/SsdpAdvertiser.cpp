/*
 * Announces devices over SSDP and answers searches for them, with one thread that sleeps in poll
 * until a datagram, a wake-up or the next due time. Add, Remove and the thread share the device
 * map, the timers and the pending replies under m_lock, which the thread releases while it polls
 * and reads. One socket receives for all interfaces, and each interface has its own sending
 * socket. Searches become entries in m_replies that Run sends when due, and timers drive the
 * repeats and renewals. Start must come before announcements can leave, since it fills the
 * interface list; Stop clears devices, timers and replies.
 */
#include "platform/upnp/SsdpAdvertiser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace platform::upnp {

namespace {

constexpr auto kRepeatDelay = std::chrono::milliseconds(300);

uint32_t MulticastAddress() { return inet_addr(kSsdpMulticastAddress); }

// Serves both for joining or leaving the group and for choosing the outgoing interface. The index
// is set along with the address, so the choice does not rest on the address alone.
ip_mreqn Membership(const NetworkInterface& iface)
{
    ip_mreqn request{};
    request.imr_multiaddr.s_addr = MulticastAddress();
    request.imr_address.s_addr = iface.address;
    request.imr_ifindex = static_cast<int>(iface.index);
    return request;
}

// Returns a non-blocking socket that the caller must close, or -1. The bind uses port 0, so the
// system picks a free port, and datagrams carry this interface's address as their source.
int OpenSender(const NetworkInterface& iface)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = iface.address;
    const ip_mreqn outgoing = Membership(iface);
    const int ttl = 2;
    // Looped back so that control points on this same machine hear the announcements too.
    const int loop = 1;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof(outgoing)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

SsdpAdvertiser::SsdpAdvertiser(std::string onlyAddress, uint16_t ssdpPort, uint16_t httpPort)
    : m_onlyAddress(std::move(onlyAddress)), m_ssdpPort(ssdpPort), m_httpPort(httpPort), m_random(std::random_device{}())
{
}

SsdpAdvertiser::~SsdpAdvertiser() { Stop(); }

bool SsdpAdvertiser::Start()
{
    std::lock_guard lock(m_lock);
    if (m_receiver >= 0)
        return true;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    const int on = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(m_ssdpPort);
    // SO_REUSEADDR has to be set before bind to share the port. IP_PKTINFO makes each datagram
    // carry its arrival interface and destination address, without which ReadDatagram drops it.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
        close(fd);
        return false;
    }
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        close(fd);
        return false;
    }
    // Set before RefreshInterfaces, which joins the multicast group on this socket. The new thread
    // waits for m_lock until Start returns.
    m_receiver = fd;
    m_stopping = false;
    RefreshInterfaces();
    m_thread = std::thread([this] { Run(); });
    return true;
}

void SsdpAdvertiser::Stop()
{
    {
        std::lock_guard lock(m_lock);
        if (m_receiver < 0)
            return;
        // The flag is set before the eventfd is written, so the woken thread is sure to see it.
        // The write is needed because poll may have no timeout at all.
        m_stopping = true;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(m_wake, &one, sizeof(one));
    }
    // Joined without holding m_lock, because Run takes that lock before it can see the flag and
    // return.
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_lock);
    // Must precede closing m_receiver, since leaving the groups needs that socket. The sockets are
    // closed only after the join, so the thread never polls a closed descriptor.
    CloseInterfaces();
    close(m_receiver);
    close(m_wake);
    m_receiver = m_wake = -1;
    m_devices.clear();
    m_replies.clear();
    m_timers.clear();
}

void SsdpAdvertiser::Add(const Device& device)
{
    std::lock_guard lock(m_lock);
    m_devices[device.id] = device;
    Announce(device);
    const Clock::time_point now = Clock::now();
    m_timers.push_back({now + kRepeatDelay, device.id, true});
    m_timers.push_back({RenewalTime(device.maxAge), device.id, false});
    // The thread may be sleeping towards a later due time, or without a timeout; waking it makes
    // it take the new timers into account.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(m_wake, &one, sizeof(one));
}

void SsdpAdvertiser::Remove(const std::string& id)
{
    std::lock_guard lock(m_lock);
    const auto found = m_devices.find(id);
    if (found == m_devices.end())
        return;
    for (int round = 0; round < 2; ++round)
        for (const Interface& iface : m_interfaces)
            for (const SsdpTarget& target : found->second.targets)
                SendTo(iface, FormatByebye(target, m_ssdpPort), MulticastAddress(), m_ssdpPort);
    m_devices.erase(found);
    // Drops what is still queued, so that no alive message or search answer follows the byebye.
    std::erase_if(m_timers, [&](const Timer& timer) { return timer.deviceId == id; });
    std::erase_if(m_replies, [&](const Reply& reply) { return reply.deviceId == id; });
}

SsdpAdvertiser::Clock::time_point SsdpAdvertiser::RenewalTime(int maxAge)
{
    // A third of the max-age, less up to a tenth of it so that devices do not fall into step.
    const int64_t third = std::max<int64_t>(1000, int64_t(maxAge) * 1000 / 3);
    // m_random is shared with AnswerSearch, so callers hold m_lock.
    std::uniform_int_distribution<int64_t> jitter(0, third / 10);
    return Clock::now() + std::chrono::milliseconds(third - jitter(m_random));
}

std::string SsdpAdvertiser::Location(const Interface& iface, const Device& device) const
{
    // Built per interface, so a control point gets an address on the network where it heard the
    // device.
    return "http://" + iface.iface.AddressText() + ":" + std::to_string(m_httpPort) + device.descriptionPath;
}

void SsdpAdvertiser::Announce(const Device& device)
{
    for (const Interface& iface : m_interfaces)
        for (const SsdpTarget& target : device.targets)
            SendTo(iface, FormatAlive(target, Location(iface, device), device.maxAge, m_ssdpPort), MulticastAddress(),
                   m_ssdpPort);
}

void SsdpAdvertiser::SendTo(const Interface& iface, const std::string& datagram, uint32_t address, uint16_t port)
{
    // OpenSender failed for this interface; it stays in the list, but nothing is sent on it.
    if (iface.socket < 0)
        return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(port);
    sendto(iface.socket, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
           sizeof(to));
}

void SsdpAdvertiser::RefreshInterfaces()
{
    const std::vector<NetworkInterface> current = MulticastInterfaces(m_onlyAddress);
    // Compares entry by entry in order, every field included, so a changed address or netmask also
    // counts. An unchanged list keeps its sockets and memberships; otherwise all are closed and
    // built anew.
    bool same = current.size() == m_interfaces.size();
    for (size_t i = 0; same && i < current.size(); ++i)
        same = current[i] == m_interfaces[i].iface;
    if (same)
        return;
    CloseInterfaces();
    for (const NetworkInterface& iface : current) {
        const ip_mreqn join = Membership(iface);
        // The result is not checked, so a failed join does not keep the interface from being used
        // for sending.
        setsockopt(m_receiver, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join));
        m_interfaces.push_back({iface, OpenSender(iface)});
    }
}

void SsdpAdvertiser::CloseInterfaces()
{
    for (const Interface& iface : m_interfaces) {
        const ip_mreqn leave = Membership(iface.iface);
        setsockopt(m_receiver, IPPROTO_IP, IP_DROP_MEMBERSHIP, &leave, sizeof(leave));
        if (iface.socket >= 0)
            close(iface.socket);
    }
    m_interfaces.clear();
}

void SsdpAdvertiser::Run()
{
    while (true) {
        int timeoutMs = -1;
        {
            std::lock_guard lock(m_lock);
            if (m_stopping)
                return;
            std::optional<Clock::time_point> next;
            for (const Reply& reply : m_replies)
                next = next ? std::min(*next, reply.due) : reply.due;
            for (const Timer& timer : m_timers)
                next = next ? std::min(*next, timer.due) : timer.due;
            if (next) {
                // Rounded up: rounding down would give a timeout of 0 for the last fraction of a
                // millisecond, and the loop would spin until the time came. Waits above 60 seconds
                // are cut; the thread then wakes, finds nothing due and computes the rest.
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
                timeoutMs = static_cast<int>(std::clamp<int64_t>(wait, 0, 60000));
            }
        }
        // Both descriptors can be used without the lock, because Stop closes them only after this
        // thread has ended.
        pollfd fds[2] = {{m_receiver, POLLIN, 0}, {m_wake, POLLIN, 0}};
        poll(fds, 2, timeoutMs);
        if (fds[1].revents & POLLIN) {
            // Reading resets the eventfd's counter; left unread, it would make every later poll
            // return at once.
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = read(m_wake, &count, sizeof(count));
        }
        // Called without m_lock, since AnswerSearch locks it and std::mutex cannot be locked twice
        // by one thread. It runs before the replies are sent, so an answer without delay leaves in
        // this same pass.
        if (fds[0].revents & POLLIN)
            ReadDatagram();

        std::lock_guard lock(m_lock);
        if (m_stopping)
            return;
        const Clock::time_point now = Clock::now();
        for (auto it = m_replies.begin(); it != m_replies.end();) {
            if (it->due > now) {
                ++it;
                continue;
            }
            // Looked up by index when sending, because the interfaces may have been rebuilt since
            // the search came in. If the index is gone, the reply is dropped.
            for (const Interface& iface : m_interfaces)
                if (iface.iface.index == it->ifindex)
                    SendTo(iface, it->datagram, it->address, it->port);
            it = m_replies.erase(it);
        }
        // Due timers are moved out first, because handling them appends to m_timers, which would
        // invalidate an iterator into it.
        std::vector<Timer> due;
        for (auto it = m_timers.begin(); it != m_timers.end();) {
            if (it->due <= now) {
                due.push_back(*it);
                it = m_timers.erase(it);
            } else {
                ++it;
            }
        }
        for (const Timer& timer : due) {
            const auto device = m_devices.find(timer.deviceId);
            if (device == m_devices.end())
                continue;
            // A renewal schedules the next renewal and its own second sending 300 ms later. A
            // repeat schedules nothing, so each round ends after two announcements.
            if (!timer.repeat) {
                RefreshInterfaces();
                m_timers.push_back({RenewalTime(device->second.maxAge), timer.deviceId, false});
                m_timers.push_back({now + kRepeatDelay, timer.deviceId, true});
            }
            Announce(device->second);
        }
    }
}

void SsdpAdvertiser::ReadDatagram()
{
    // At most 64 datagrams per call, so that a flood cannot hold up timers and replies. Anything
    // left makes the next poll return at once.
    for (int i = 0; i < 64; ++i) {
        // One byte more than allowed, so that a datagram just over the limit shows by its size;
        // longer ones set MSG_TRUNC.
        char buffer[kMaxSsdpDatagram + 1];
        char control[CMSG_SPACE(sizeof(in_pktinfo))];
        sockaddr_in from{};
        iovec io{buffer, sizeof(buffer)};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof(from);
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t size = recvmsg(m_receiver, &message, MSG_DONTWAIT);
        if (size < 0)
            return;
        if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || size > static_cast<ssize_t>(kMaxSsdpDatagram))
            continue;
        const in_pktinfo* info = nullptr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                info = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c));
        if (!info)
            continue;
        // Taken from the datagram's destination address, since ReadSearch needs to know whether
        // the search was multicast or sent to this host alone.
        const bool multicast = IN_MULTICAST(ntohl(info->ipi_addr.s_addr));
        AnswerSearch(std::string(buffer, static_cast<size_t>(size)), from.sin_addr.s_addr, ntohs(from.sin_port),
                     static_cast<unsigned>(info->ipi_ifindex), multicast);
    }
}

void SsdpAdvertiser::AnswerSearch(const std::string& datagram, uint32_t source, uint16_t port, unsigned ifindex,
                                  bool multicast)
{
    // Parsing needs no shared state, so the lock is taken only for a valid search. A source port
    // of 0 could not be answered.
    const std::optional<SsdpMessage> message = ParseSsdpMessage(datagram);
    if (!message || message->kind != SsdpKind::MSearch || port == 0)
        return;
    const std::optional<SsdpSearch> search = ReadSearch(*message, multicast);
    if (!search)
        return;
    std::lock_guard lock(m_lock);
    const Interface* iface = nullptr;
    for (const Interface& candidate : m_interfaces)
        if (candidate.iface.index == ifindex)
            iface = &candidate;
    if (!iface || !iface->iface.InSubnet(source))
        return;
    const Clock::time_point now = Clock::now();
    // Each answer gets its own random delay, which spreads them over the requested time: 3 seconds
    // gives 0 to 2999 ms. The lower bound of 0 keeps the range valid when no delay is asked for.
    std::uniform_int_distribution<int> delay(0, std::max(0, search->delaySeconds * 1000 - 1));
    for (const auto& [id, device] : m_devices) {
        for (const SsdpTarget& target : MatchSearch(device.targets, search->target)) {
            // Checked for each answer, so a search matching many targets may be answered in part;
            // answers already queued are still sent.
            if (m_replies.size() >= kMaxPendingReplies)
                return;
            const auto due = now + std::chrono::milliseconds(search->delaySeconds > 0 ? delay(m_random) : 0);
            // The text is fixed now, location included, while the device id is kept so that Remove
            // can withdraw the reply.
            m_replies.push_back({due, FormatSearchResponse(target, Location(*iface, device), device.maxAge,
                                                           std::chrono::system_clock::now()),
                                 source, port, ifindex, id});
        }
    }
}

} // namespace platform::upnp
