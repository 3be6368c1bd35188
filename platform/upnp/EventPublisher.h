#pragma once
// GENA subscriptions and event delivery for the host's services.
//
// Contract
// - A service is added with its key (the event URL path), the names of its evented state
//   variables in description order and a reader that returns a variable's current value.
//   The reader is called on the publisher's thread only, never with a lock of the
//   publisher held.
// - Subscribe makes a subscription (SID "uuid:...") for callback URLs that the caller has
//   already checked; SendInitialEvent, called once the SUBSCRIBE answer has gone out,
//   sends every evented variable with SEQ 0. StateChanged sends the named variables to
//   every subscriber that has had its initial event, SEQ counting up from 1 (after
//   4294967295 it goes on at 1). Expired subscriptions receive nothing and are dropped.
// - Delivery runs on one thread: NOTIFY to the first callback URL that accepts it, each
//   with a connect and answer time limit. A failed initial event is tried again twice
//   (the subscriber may not have read its SID yet); other failures are not retried.
// - Every function may be called from any thread.
#include "platform/upnp/GenaMessage.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::upnp {

class EventPublisher {
public:
    using Reader = std::function<bool(const std::string& variable, std::string* value)>;
    static constexpr int kDefaultTimeoutSeconds = 1800;
    static constexpr int kMinTimeoutSeconds = 60;
    static constexpr int kMaxTimeoutSeconds = 1800;
    static constexpr size_t kMaxSubscriptionsPerService = 100;
    // Under the service's cap, so that one host cannot take every place (callbacks go to the
    // subscriber's own address, so the first callback's host is the subscriber).
    static constexpr size_t kMaxSubscriptionsPerHost = 16;

    EventPublisher();
    ~EventPublisher();
    EventPublisher(const EventPublisher&) = delete;
    EventPublisher& operator=(const EventPublisher&) = delete;

    void AddService(const std::string& key, std::vector<std::string> eventedVariables, Reader reader);
    // Drops the service with its subscriptions and the events not yet sent.
    void RemoveService(const std::string& key);

    struct Granted {
        int status = 0;      // 200, 412 (unknown SID), 503 (too many subscriptions, in all or of the host)
        std::string sid;
        int timeoutSeconds = 0;
    };
    Granted Subscribe(const std::string& key, std::vector<HttpUrl> callbacks, int timeoutSeconds);
    Granted Renew(const std::string& key, const std::string& sid, int timeoutSeconds);
    // 200, or 412 for an unknown SID.
    int Unsubscribe(const std::string& key, const std::string& sid);
    void SendInitialEvent(const std::string& key, const std::string& sid);
    void StateChanged(const std::string& key, const std::vector<std::string>& variables);

    size_t SubscriptionCount(const std::string& key);

private:
    using Clock = std::chrono::steady_clock;
    struct Subscription {
        std::string key;
        std::vector<HttpUrl> callbacks;
        Clock::time_point expires;
        uint32_t nextSeq = 0;
        bool started = false;   // the initial event has been taken up
    };
    struct Service {
        std::vector<std::string> evented;
        Reader reader;
    };
    struct Task {
        std::string key;
        std::string sid;                   // initial event: this subscriber only
        std::vector<std::string> variables;
        bool initial = false;
    };

    void Run();
    void Deliver(const Task& task);
    void DropExpired();

    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::map<std::string, Service> m_services;
    std::map<std::string, Subscription> m_subscriptions;   // by SID
    std::deque<Task> m_tasks;
    std::thread m_thread;
};

// Sends one NOTIFY and returns the HTTP status of the answer, or -1 when no answer came in
// time. The URL's host must be an IPv4 literal.
int PostNotify(const HttpUrl& url, const std::string& sid, uint32_t seq, const std::string& body,
               int timeoutMs = 5000);

} // namespace platform::upnp
