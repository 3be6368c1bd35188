#pragma once
// SSDP for the host's devices: alive announcements at registration and again well within
// the max-age, byebye at removal, answers to M-SEARCH after the requested delay.
//
// Contract
// - Start opens the SSDP port (shared with other SSDP programs of the machine), joins the
//   multicast group on each announcing interface (MulticastInterfaces) and starts one
//   thread; false when the port cannot be opened. Stop sends nothing and ends the thread.
// - Add announces a device on every interface (twice, since datagrams get lost) and renews
//   the announcement every third of its max-age, re-reading the interfaces each time.
//   Remove sends byebye for it (twice) before it returns. Locations are
//   "http://<interface address>:<httpPort><descriptionPath>".
// - Searches are answered only for datagrams that came in on an announcing interface from
//   an address of that interface's subnet, and only to that address: a forged source
//   elsewhere gets nothing. At most kMaxPendingReplies answers wait at a time.
// - Every function may be called from any thread.
#include "platform/upnp/NetworkInterfaces.h"
#include "platform/upnp/SsdpMessage.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace platform::upnp {

class SsdpAdvertiser {
public:
    static constexpr size_t kMaxPendingReplies = 1024;

    struct Device {
        std::string id;
        std::vector<SsdpTarget> targets;
        std::string descriptionPath;
        int maxAge = 1800;
    };

    SsdpAdvertiser(std::string onlyAddress, uint16_t ssdpPort, uint16_t httpPort);
    ~SsdpAdvertiser();
    SsdpAdvertiser(const SsdpAdvertiser&) = delete;
    SsdpAdvertiser& operator=(const SsdpAdvertiser&) = delete;

    bool Start();
    void Stop();
    void Add(const Device& device);
    void Remove(const std::string& id);

private:
    using Clock = std::chrono::steady_clock;

    struct Interface {
        NetworkInterface iface;
        int socket = -1;
    };
    struct Reply {
        Clock::time_point due;
        std::string datagram;
        uint32_t address = 0;   // network order
        uint16_t port = 0;      // host order
        unsigned ifindex = 0;
        std::string deviceId;
    };
    struct Timer {
        Clock::time_point due;
        std::string deviceId;
        bool repeat = false;    // the second sending of an announcement
    };

    void Run();
    void ReadDatagram();
    void AnswerSearch(const std::string& datagram, uint32_t source, uint16_t port, unsigned ifindex,
                      bool multicast);
    void RefreshInterfaces();
    void CloseInterfaces();
    void Announce(const Device& device);
    void SendTo(const Interface& iface, const std::string& datagram, uint32_t address, uint16_t port);
    std::string Location(const Interface& iface, const Device& device) const;
    Clock::time_point RenewalTime(int maxAge);

    const std::string m_onlyAddress;
    const uint16_t m_ssdpPort;
    const uint16_t m_httpPort;

    std::mutex m_lock;
    int m_receiver = -1;
    int m_wake = -1;   // eventfd that wakes the thread
    bool m_stopping = false;
    std::thread m_thread;
    std::vector<Interface> m_interfaces;
    std::map<std::string, Device> m_devices;
    std::vector<Reply> m_replies;
    std::vector<Timer> m_timers;
    std::mt19937 m_random;
};

} // namespace platform::upnp
