// SOAP actions and GENA subscriptions of the control point.
//
// One event manager per process holds the subscriptions: the HTTP listener that NOTIFY
// requests arrive on (one prefix per local address, all on one request queue), a receive
// thread, and a maintenance thread that renews subscriptions before they run out and sends
// the UNSUBSCRIBE of services that went away.
#include "platform/upnp/ControlPoint.h"
#include "platform/upnp/ControlPointInternal.h"
#include "platform/upnp/GenaMessage.h"
#include "platform/upnp/SoapMessage.h"
#include "platform/upnp/SsdpMessage.h"
#include "platform/upnp/TextUtil.h"
#include "platform/upnp/XmlDom.h"

#include "platform/httpapi/HttpApi.h"
#include "platform/net/HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

namespace platform::upnp {

namespace hapi = platform::httpapi;
using platform::com::E_ABORT;
using platform::com::FAILED;
using platform::com::E_FAIL;
using platform::com::E_INVALIDARG;
using platform::com::E_POINTER;
using platform::com::S_OK;

namespace {

// Sends SOAP actions and keeps GENA event subscriptions alive. InvokeAction builds an envelope,
// exchanges it through a pooled session and turns the answer into out-arguments or an HRESULT.
// EnsureSubscribed announces itself to the process-wide EventManager, sends SUBSCRIBE and
// registers the returned SID; NOTIFY requests then find the service's EventState through that SID.
// The service owns the state and the manager refers to it weakly, so a late event or renewal meets
// a state without an owner, not a dangling service. Where both locks are needed, the manager's is
// taken before the state's.
std::mutex g_logLock;
std::function<void(const std::string&)> g_log;
// Per thread, so a ScopedAbort affects just the exchanges made on its own thread. Null means that
// a transfer ends by its time-outs alone.
thread_local const std::atomic<bool>* t_abort = nullptr;

constexpr std::string_view kEventNs = "urn:schemas-upnp-org:event-1-0";
constexpr int kSubscriptionSeconds = 1800;
// Bounds the events held for SIDs that are not known yet; when 16 are held, a further one is
// answered 412.
constexpr size_t kMaxEarlyEvents = 16;
constexpr auto kResubscribePause = std::chrono::seconds(30);

std::string Trimmed(std::string_view text)
{
    return std::string(Trim(text));
}

platform::net::HttpLimits SoapLimits()
{
    platform::net::HttpLimits limits;
    limits.connectTimeout = std::chrono::milliseconds(5000);
    limits.totalTimeout = std::chrono::milliseconds(30000);
    limits.maxResponseBytes = kMaxSoapResponseBytes;
    limits.maxRedirects = 0;
    return limits;
}

// An answer above the size limit counts as a response that could not be processed, not as a
// transport failure, because the device was reached and did answer.
HRESULT TransportResult(long rc)
{
    switch (rc) {
    case platform::net::ERROR_INTERNET_OPERATION_CANCELLED:
        return E_ABORT;
    case platform::net::ERROR_INTERNET_TIMEOUT:
        return UPNP_E_DEVICE_TIMEOUT;
    case platform::net::ERROR_FILE_TOO_LARGE:
        return UPNP_E_ERROR_PROCESSING_RESPONSE;
    default:
        return UPNP_E_TRANSPORT_ERROR;
    }
}

// A pool of HTTP sessions per service, so that concurrent calls each have their own and a
// finished call leaves its kept-alive connection for the next.
class SessionPool {
public:
    // Hands over the session given back last, or a new one when none is idle, so a caller does not
    // wait for another's transfer. The caller owns the session until it calls Give.
    std::unique_ptr<platform::net::HttpSession> Take()
    {
        std::lock_guard lock(m_lock);
        if (m_idle.empty())
            return std::make_unique<platform::net::HttpSession>(UserAgent(), SoapLimits());
        auto session = std::move(m_idle.back());
        m_idle.pop_back();
        return session;
    }
    void Give(std::unique_ptr<platform::net::HttpSession> session)
    {
        // The flag belongs to the caller's ScopedAbort and may no longer exist when the next call
        // takes this session.
        session->SetAbortFlag(nullptr);
        std::lock_guard lock(m_lock);
        // At most four sessions stay idle; a fifth is destroyed when it comes back.
        if (m_idle.size() < 4)
            m_idle.push_back(std::move(session));
    }

private:
    std::mutex m_lock;
    std::vector<std::unique_ptr<platform::net::HttpSession>> m_idle;
};

// One exchange with the calling thread's abort flag.
long Exchange(SessionPool& pool, const platform::net::HttpRequestSpec& request, platform::net::HttpReply& reply,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(0))
{
    auto session = pool.Take();
    // A pooled session still carries the limits of its last use, so both branches set them. A
    // timeout of 2000 ms lowers the connect limit from 5000 to 2000 as well; zero means the normal
    // SOAP limits.
    if (timeout.count() > 0) {
        auto limits = SoapLimits();
        limits.totalTimeout = timeout;
        limits.connectTimeout = std::min(limits.connectTimeout, timeout);
        session->SetLimits(limits);
    } else {
        session->SetLimits(SoapLimits());
    }
    session->SetAbortFlag(t_abort);
    const long rc = session->Request(request, reply);
    pool.Give(std::move(session));
    return rc;
}

} // namespace

// ---- small shared helpers ------------------------------------------------------------------

void SetControlPointLog(std::function<void(const std::string&)> log)
{
    std::lock_guard lock(g_logLock);
    g_log = std::move(log);
}

void CpLog(const std::string& line)
{
    // The function is copied out and runs without the lock, so it may log or replace itself
    // without a deadlock, and a slow one does not hold up SetControlPointLog.
    std::function<void(const std::string&)> log;
    {
        std::lock_guard lock(g_logLock);
        log = g_log;
    }
    if (log)
        log(line);
}

const std::string& UserAgent()
{
    // Built on first use, once even when several threads arrive together.
    static const std::string value = [] {
        utsname name{};
        uname(&name);
        return std::string(name.sysname) + "/" + name.release + " UPnP/1.0 Zorvan-ControlPoint/1.0";
    }();
    return value;
}

// Lets the kernel choose: a UDP socket is connected to the peer and then asked for its own
// address. Text that is not a dotted IPv4 address, or a peer without a route, gives an empty
// string.
std::string LocalAddressFor(const std::string& peer)
{
    in_addr address{};
    if (inet_pton(AF_INET, peer.c_str(), &address) != 1)
        return {};
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = address;
    to.sin_port = htons(9);   // connect() on UDP sends nothing; it only picks the route
    std::string local;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0) {
        sockaddr_in me{};
        socklen_t size = sizeof(me);
        char text[INET_ADDRSTRLEN] = {};
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &size) == 0 &&
            inet_ntop(AF_INET, &me.sin_addr, text, sizeof(text)))
            local = text;
    }
    close(fd);
    return local;
}

// The 256 action-specific numbers fill the low byte of the base: 600 gives 0x80040300, 701 gives
// 0x80040365 and 855 gives 0x800403FF.
HRESULT UPnPFaultResult(LONG error)
{
    if (error == 401)
        return UPNP_E_INVALID_ACTION;
    if (error == 402)
        return UPNP_E_INVALID_ARGUMENTS;
    if (error >= 600 && error <= 855)
        return UPNP_E_ACTION_SPECIFIC_BASE + (error - 600);
    return UPNP_E_DEVICE_ERROR;
}

// Saving the previous flag is what makes scopes nest: the destructor puts the outer one back. A
// null flag switches aborting off for its scope.
ScopedAbort::ScopedAbort(const std::atomic<bool>* flag) : m_previous(t_abort)
{
    t_abort = flag;
}

ScopedAbort::~ScopedAbort()
{
    t_abort = m_previous;
}

const std::atomic<bool>* ScopedAbort::Current()
{
    return t_abort;
}

// ---- event state ---------------------------------------------------------------------------

struct EventState {
    // Guards everything below; held while callbacks run, so the owner cannot go meanwhile.
    std::recursive_mutex lock;
    // Set to null by the service's destructor; events that are applied after that still store
    // values but call nobody.
    UPnPService* owner = nullptr;
    std::string eventUrl;
    std::string deviceAddress;
    // Empty while no subscription is held, which is what IsSubscribed and EnsureSubscribed test.
    std::string sid;
    int timeoutSeconds = kSubscriptionSeconds;
    std::chrono::steady_clock::time_point renewAt;
    std::chrono::steady_clock::time_point lastAttempt;
    // Until this is true, lastAttempt holds no real time and must not be compared.
    bool attempted = false;
    // Last evented value by variable name. It is kept when a subscription ends, so later queries
    // can still be answered from it.
    std::map<std::string, std::string> values;
    std::vector<std::shared_ptr<IUPnPServiceCallback>> callbacks;
    SessionPool sessions;

    void Apply(const std::vector<std::pair<std::string, std::string>>& properties)
    {
        std::lock_guard guard(lock);
        for (const auto& [name, value] : properties) {
            // Stored before the callbacks run, so the new value is already in place when they are
            // told of it.
            values[name] = value;
            if (!owner)
                continue;
            for (const auto& callback : callbacks)
                callback->StateVariableChanged(*owner, name, value);
        }
    }
};

namespace {

using Properties = std::vector<std::pair<std::string, std::string>>;

// <e:propertyset><e:property><Name>value</Name></e:property>...</e:propertyset>
std::optional<Properties> ParsePropertySet(std::string_view body)
{
    const xml::DocPtr doc = xml::Parse(body);
    if (!doc)
        return std::nullopt;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!xml::Is(root, kEventNs, "propertyset"))
        return std::nullopt;
    // A property set without properties is valid and gives an empty list, while nullopt is kept
    // for bodies of another shape. Several variables inside one property element are accepted, in
    // document order.
    Properties properties;
    for (const xmlNode* property : xml::Children(root)) {
        if (!xml::Is(property, kEventNs, "property"))
            continue;
        for (const xmlNode* variable : xml::Children(property))
            properties.emplace_back(std::string(xml::Name(variable)), xml::Text(variable));
    }
    return properties;
}

// Owns the listener, its two threads and the table from SID to EventState. It starts with the
// first subscription, and after Shutdown a later one can start it again. m_lock guards the tables,
// and transfers to devices are made with it released.
class EventManager {
public:
    static EventManager& Instance()
    {
        static EventManager manager;
        return manager;
    }

    ~EventManager() { Shutdown(); }

    // The callback URL for events from `deviceAddress`: a prefix on the local address of the
    // route to it. Empty when no listener could be made.
    std::string CallbackUrl(const std::string& deviceAddress)
    {
        const std::string local = LocalAddressFor(deviceAddress);
        if (local.empty())
            return {};
        std::lock_guard lock(m_lock);
        if (!StartLocked())
            return {};
        auto found = m_prefixes.find(local);
        if (found == m_prefixes.end()) {
            std::string registered;
            // Port 0 leaves the choice of port to the listener, so the prefix reported back in
            // registered, not the one asked for, is cached and sent to devices.
            const uint32_t error = hapi::HttpAddUrl(m_queue, "http://" + local + ":0/upnp-events/", &registered);
            if (error != hapi::NO_ERROR) {
                CpLog("event listener on " + local + " not opened: " + std::string(hapi::HttpErrorText(error)));
                return {};
            }
            found = m_prefixes.emplace(local, registered).first;
        }
        // The number makes each callback URL different. Handle finds the subscription by its SID,
        // not by this path.
        return found->second + std::to_string(++m_nextPath);
    }

    // Must come before the SUBSCRIBE is sent: the count tells Handle that an event with an unknown
    // SID from this address may belong to an answer still on its way. Each call needs one
    // EndSubscribe, also after a failure.
    void BeginSubscribe(const std::string& address)
    {
        std::lock_guard lock(m_lock);
        ++m_subscribing[address];
    }

    // Registers a granted SID; events that came before the answer are applied now.
    void EndSubscribe(const std::string& address, const std::string& sid, const std::shared_ptr<EventState>& state)
    {
        Properties early;
        {
            std::lock_guard lock(m_lock);
            // A Shutdown in between empties the map. The lookup then creates the entry at 0, the
            // decrement gives -1, and the test removes it again.
            if (--m_subscribing[address] <= 0)
                m_subscribing.erase(address);
            if (!sid.empty()) {
                // Registering the SID and collecting its early event happen under one lock, so an
                // event cannot slip in between the two.
                m_bySid[sid] = state;
                Wake();
                const auto pending = m_early.find(sid);
                if (pending != m_early.end()) {
                    early = std::move(pending->second);
                    m_early.erase(pending);
                }
            }
            // With no SUBSCRIBE in flight, nobody will come for the events still held.
            if (m_subscribing.empty())
                m_early.clear();
        }
        // Applied after the manager's lock is released, because Apply runs callbacks.
        if (!early.empty())
            state->Apply(early);
    }

    // Called from the service's destructor. It only queues the UNSUBSCRIBE, so the destructor does
    // not wait for the device. When the maintenance thread is stopping or not running, nobody
    // would send it, so nothing is queued.
    void Forget(const std::string& sid, const std::string& eventUrl)
    {
        std::lock_guard lock(m_lock);
        m_bySid.erase(sid);
        if (m_thread.joinable() && !m_stopping)
            m_unsubscribes.emplace_back(eventUrl, sid);
        Wake();
    }

    // The order matters. The maintenance thread ends first, so that no renewal runs beside the
    // UNSUBSCRIBEs; closing the queue afterwards is what makes the receiver return. Both joins are
    // made without m_lock, because both threads may need it to finish. Each UNSUBSCRIBE is limited
    // to two seconds, so the total grows with the number of subscriptions.
    void Shutdown()
    {
        std::vector<std::pair<std::string, std::string>> last;
        {
            std::unique_lock lock(m_lock);
            if (!m_started)
                return;
            m_stopping = true;
            for (auto& [sid, weak] : m_bySid)
                if (auto state = weak.lock()) {
                    std::lock_guard guard(state->lock);
                    last.emplace_back(state->eventUrl, sid);
                    // The service now counts as unsubscribed: a later query can subscribe anew,
                    // and its destructor has no SID left to forget.
                    state->sid.clear();
                }
            m_bySid.clear();
            Wake();
        }
        if (m_thread.joinable())
            m_thread.join();
        for (const auto& [url, sid] : last)
            SendUnsubscribe(url, sid);
        hapi::HttpCloseRequestQueue(m_queue);
        if (m_receiver.joinable())
            m_receiver.join();
        hapi::HttpTerminate(0);
        std::lock_guard lock(m_lock);
        m_queue.reset();
        m_prefixes.clear();
        m_early.clear();
        m_subscribing.clear();
        m_started = false;
        m_stopping = false;
    }

    static void SendUnsubscribe(const std::string& url, const std::string& sid)
    {
        static SessionPool pool;
        platform::net::HttpRequestSpec request;
        request.method = "UNSUBSCRIBE";
        request.url = url;
        request.followRedirects = false;
        request.headers = {{"SID", sid}};
        platform::net::HttpReply reply;
        // A failure is only logged, since a subscription that is not renewed runs out at the
        // device by itself.
        const long rc = Exchange(pool, request, reply, std::chrono::milliseconds(2000));
        if (rc != platform::net::ERROR_SUCCESS || reply.status != 200)
            CpLog("UNSUBSCRIBE " + sid + " at " + url + ": error " + std::to_string(rc) + ", status " +
                  std::to_string(reply.status));
    }

private:
    EventManager() = default;

    void Wake() { m_changed.notify_all(); }

    // The caller holds m_lock. m_started is set only once the queue exists, so a failure before
    // that leaves it false and the next subscription tries again.
    bool StartLocked()
    {
        if (m_started)
            return true;
        if (hapi::HttpInitialize(hapi::HTTPAPI_VERSION_1, hapi::HTTP_INITIALIZE_SERVER) != hapi::NO_ERROR)
            return false;
        if (hapi::HttpCreateHttpHandle(&m_queue) != hapi::NO_ERROR) {
            hapi::HttpTerminate(0);
            return false;
        }
        m_started = true;
        // The receiver gets its own copy of the handle and so does not depend on m_queue, which
        // Shutdown resets.
        m_receiver = std::thread([this, queue = m_queue] { Receive(queue); });
        m_thread = std::thread([this] { Maintain(); });
        return true;
    }

    void Receive(hapi::RequestQueueHandle queue)
    {
        while (true) {
            hapi::HttpRequest request;
            uint32_t bytes = 0;
            const uint32_t error = hapi::HttpReceiveHttpRequest(queue, hapi::HTTP_NULL_ID,
                                                                hapi::HTTP_RECEIVE_REQUEST_FLAG_COPY_BODY, &request,
                                                                8u << 20, &bytes);
            // These three errors end the thread; closing the queue in Shutdown leads here. After
            // another error the loop simply asks for the next request.
            if (error == hapi::ERROR_OPERATION_ABORTED || error == hapi::ERROR_INVALID_HANDLE ||
                error == hapi::ERROR_DLL_INIT_FAILED)
                return;
            if (error == hapi::NO_ERROR) {
                const uint16_t status = Handle(request);
                if (status != 200)
                    CpLog("event request " + request.UnknownVerb + " " + request.RawUrl + " from " +
                          request.Address.RemoteAddress.ToString() + " answered " + std::to_string(status));
                Respond(queue, request, status);
            }
        }
    }

    static void Respond(const hapi::RequestQueueHandle& queue, const hapi::HttpRequest& request, uint16_t status)
    {
        hapi::HttpResponse response;
        response.StatusCode = status;
        // Tells the device that no body follows, so it need not wait for one.
        response.Headers.KnownHeaders[hapi::HttpHeaderContentLength] = "0";
        hapi::HttpSendHttpResponse(queue, request.RequestId, 0, response);
    }

    // The event headers are not among the HTTP API's known headers, so they are searched by name
    // without regard to case, and the first match counts. The pointer refers into the request and
    // is good only as long as that lives.
    static const std::string* UnknownHeader(const hapi::HttpRequest& request, std::string_view name)
    {
        for (const auto& header : request.Headers.UnknownHeaders)
            if (EqualsNoCase(header.Name, name))
                return &header.RawValue;
        return nullptr;
    }

    // Returns the HTTP status to answer with: 405 for another method, 400 for missing headers or
    // an unreadable body, and 412 for wrong header values, an unknown SID or a sender other than
    // the subscribed device.
    uint16_t Handle(const hapi::HttpRequest& request)
    {
        if (request.Verb != hapi::HttpVerbUnknown || request.UnknownVerb != "NOTIFY")
            return 405;
        const std::string* nt = UnknownHeader(request, "NT");
        const std::string* nts = UnknownHeader(request, "NTS");
        const std::string* sidHeader = UnknownHeader(request, "SID");
        if (!nt || !nts || !sidHeader)
            return 400;
        if (Trim(*nt) != "upnp:event" || Trim(*nts) != "upnp:propchange")
            return 412;
        const std::string sid = Trimmed(*sidHeader);
        const std::string sender = request.Address.RemoteAddress.ToString();
        std::shared_ptr<EventState> state;
        {
            std::lock_guard lock(m_lock);
            const auto found = m_bySid.find(sid);
            if (found != m_bySid.end())
                state = found->second.lock();
            // A state that has expired because its service is gone is treated like a SID that was
            // never registered.
            if (!state) {
                // The first event may overtake the SUBSCRIBE answer that names its SID.
                if (m_subscribing.count(sender) && m_early.size() < kMaxEarlyEvents && !m_early.count(sid)) {
                    // One event is held per SID and answered 200; a second one before the
                    // SUBSCRIBE answer is refused with 412. The body is parsed now because the
                    // request does not outlive this call.
                    if (auto properties = ParsePropertySet(request.EntityBody)) {
                        m_early.emplace(sid, std::move(*properties));
                        return 200;
                    }
                    return 400;
                }
                CpLog("event refused from " + sender + ": unknown SID " + sid);
                return 412;
            }
        }
        if (sender != state->deviceAddress) {
            CpLog("event for " + sid + " refused: sent by " + sender + ", not by " + state->deviceAddress);
            return 412;
        }
        const auto properties = ParsePropertySet(request.EntityBody);
        if (!properties) {
            CpLog("event for " + sid + " refused: the body is not a property set");
            return 400;
        }
        // Runs on the receive thread with the manager's lock released. A slow callback therefore
        // delays every event that comes after it, whichever service it is for.
        state->Apply(*properties);
        return 200;
    }

    // Renews what is due and sends the pending UNSUBSCRIBEs.
    void Maintain()
    {
        // The lock is held except during transfers and while waiting. A round sends the queued
        // UNSUBSCRIBEs, then renews what is due, and otherwise sleeps until the nearest renewal or
        // for 60 seconds at most.
        std::unique_lock lock(m_lock);
        while (!m_stopping) {
            while (!m_unsubscribes.empty()) {
                // Copied before the pop, because the lock is dropped for the transfer and the
                // queue may change meanwhile.
                const auto [url, sid] = m_unsubscribes.front();
                m_unsubscribes.pop_front();
                lock.unlock();
                SendUnsubscribe(url, sid);
                lock.lock();
            }
            const auto now = std::chrono::steady_clock::now();
            auto next = now + std::chrono::seconds(60);
            // Strong references keep these states alive while they are renewed without the lock.
            std::vector<std::shared_ptr<EventState>> due;
            for (const auto& [sid, weak] : m_bySid)
                if (auto state = weak.lock()) {
                    std::lock_guard guard(state->lock);
                    if (state->renewAt <= now)
                        due.push_back(state);
                    else
                        next = std::min(next, state->renewAt);
                }
            if (!due.empty()) {
                lock.unlock();
                for (const auto& state : due)
                    Renew(state);
                lock.lock();
                // Renewing takes time, so the clock and the queue are looked at again before
                // sleeping.
                continue;
            }
            m_changed.wait_until(lock, next, [&] { return m_stopping || !m_unsubscribes.empty(); });
        }
    }

    void Renew(const std::shared_ptr<EventState>& state)
    {
        std::string sid, url;
        {
            std::lock_guard guard(state->lock);
            sid = state->sid;
            url = state->eventUrl;
        }
        // The service may have gone since its state was listed as due.
        if (sid.empty())
            return;
        platform::net::HttpRequestSpec request;
        request.method = "SUBSCRIBE";
        request.url = url;
        request.followRedirects = false;
        // A renewal names the SID and carries neither CALLBACK nor NT, which belong to a new
        // subscription.
        request.headers = {{"SID", sid}, {"TIMEOUT", "Second-" + std::to_string(kSubscriptionSeconds)}};
        platform::net::HttpReply reply;
        const long rc = Exchange(state->sessions, request, reply, std::chrono::milliseconds(5000));
        if (rc == platform::net::ERROR_SUCCESS && reply.status == 200) {
            std::lock_guard guard(state->lock);
            const std::string* timeout = platform::net::FindHeader(reply.headers, "TIMEOUT");
            state->timeoutSeconds = ParseTimeoutHeader(timeout, kSubscriptionSeconds, 60, 86400);
            // Renews 120 seconds before the end, or at half time for short subscriptions: 1800
            // gives max(900, 1680) = 1680 seconds from now, while 60 gives max(30, -60) = 30. The
            // two rules meet at 240 seconds.
            state->renewAt = std::chrono::steady_clock::now() +
                             std::chrono::seconds(std::max(state->timeoutSeconds / 2, state->timeoutSeconds - 120));
            return;
        }
        CpLog("renewing " + sid + " failed: error " + std::to_string(rc) + ", status " + std::to_string(reply.status));
        {
            // The manager's lock is taken before a state's, never inside it.
            std::lock_guard lock(m_lock);
            // Without this the maintenance loop would find the same state due again at once.
            // Further events for the SID are refused from here on.
            m_bySid.erase(sid);
        }
        std::lock_guard guard(state->lock);
        // The state was unlocked during the transfer. If its SID has changed, the service went
        // away or a shutdown ended the subscription, and no death is reported.
        if (state->sid != sid)
            return;
        // Cleared before the callbacks run, so IsSubscribed already answers false in them and a
        // later query can subscribe from scratch.
        state->sid.clear();
        if (state->owner)
            for (const auto& callback : state->callbacks)
                callback->ServiceInstanceDied(*state->owner);
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_started = false;
    bool m_stopping = false;
    hapi::RequestQueueHandle m_queue;
    std::map<std::string, std::string> m_prefixes;   // local address -> registered prefix
    // Not reset by Shutdown, so the numbers in callback URLs do not repeat within the process.
    uint64_t m_nextPath = 0;
    // Weak, so that a registered SID does not keep the state of a destroyed service alive.
    std::map<std::string, std::weak_ptr<EventState>> m_bySid;
    std::map<std::string, int> m_subscribing;        // device address -> SUBSCRIBEs in flight
    std::map<std::string, Properties> m_early;       // SID -> first event, before its answer
    // Event URL and SID of services that are gone, oldest first.
    std::deque<std::pair<std::string, std::string>> m_unsubscribes;
    std::thread m_receiver;
    std::thread m_thread;
};

// The SOAP envelope of an action call, values escaped.
std::string FormatActionRequest(std::string_view serviceType, std::string_view action, const UPnPArguments& in)
{
    // Action and argument names go in unescaped, which is why InvokeAction admits only names that
    // pass IsXmlName. The service type and the values are escaped, and the arguments keep the
    // caller's order.
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
    body.append(action).append(" xmlns:u=\"").append(XmlEscape(serviceType)).append("\">");
    for (const UPnPArgument& argument : in)
        body.append("<").append(argument.name).append(">").append(XmlEscape(argument.value))
            .append("</").append(argument.name).append(">");
    body.append("</u:").append(action).append("></s:Body></s:Envelope>");
    return body;
}

// A narrow form of an XML name, 1 to 128 characters long: Object_ID passes, 2nd fails on its first
// character and u:Browse on the colon.
bool IsXmlName(std::string_view name)
{
    if (name.empty() || name.size() > 128)
        return false;
    for (const char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
            return false;
    return std::isalpha(static_cast<unsigned char>(name.front())) || name.front() == '_';
}

} // namespace

// ---- UPnPService --------------------------------------------------------------------------

UPnPService::UPnPService(ServiceInfo info, std::string deviceAddress)
    : m_info(std::move(info)), m_deviceAddress(std::move(deviceAddress)), m_events(std::make_shared<EventState>())
{
    // Filled in before another thread can see the state. The URL and the address do not change
    // afterwards, so Handle can compare the address without the state's lock.
    m_events->owner = this;
    m_events->eventUrl = m_info.eventSubUrl;
    m_events->deviceAddress = m_deviceAddress;
}

UPnPService::~UPnPService()
{
    std::string sid;
    {
        // Waits for callbacks that are running on another thread. Once owner is null no new ones
        // start, though a receive or maintenance thread may hold the state a little longer.
        std::lock_guard guard(m_events->lock);
        m_events->owner = nullptr;
        m_events->callbacks.clear();
        sid = std::move(m_events->sid);
    }
    // Called with the state's lock released, because Forget takes the manager's lock.
    if (!sid.empty())
        EventManager::Instance().Forget(sid, m_info.eventSubUrl);
}

HRESULT UPnPService::InvokeAction(std::string_view action, const UPnPArguments& in, UPnPArguments* out,
                                  std::string_view spokenType)
{
    const std::string type(spokenType.empty() ? std::string_view(m_info.serviceType) : spokenType);
    // The type is also sent in a quoted HTTP header, where a quote or a line break would end the
    // value. Arguments refused here or below send nothing and leave out untouched.
    if (type.find_first_of("\r\n\"<>&") != std::string::npos)
        return E_INVALIDARG;
    if (!IsXmlName(action))
        return E_INVALIDARG;
    for (const UPnPArgument& argument : in)
        if (!IsXmlName(argument.name))
            return E_INVALIDARG;
    // Emptied before the call, so a failed one leaves no results of an earlier call behind.
    if (out)
        out->clear();
    platform::net::HttpRequestSpec request;
    request.method = "POST";
    request.url = m_info.controlUrl;
    request.followRedirects = false;
    request.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                       {"SOAPACTION", "\"" + type + "#" + std::string(action) + "\""}};
    request.body = FormatActionRequest(type, action, in);
    platform::net::HttpReply reply;
    const long rc = Exchange(m_events->sessions, request, reply);
    if (rc != platform::net::ERROR_SUCCESS) {
        if (rc == platform::net::ERROR_FILE_TOO_LARGE)
            CpLog(std::string(action) + " at " + m_info.controlUrl + ": the answer is larger than " +
                  std::to_string(kMaxSoapResponseBytes) + " bytes");
        else
            CpLog(std::string(action) + " at " + m_info.controlUrl + ": transfer error " + std::to_string(rc));
        return TransportResult(rc);
    }
    std::string why;
    // The body is parsed before the status is judged, since a SOAP fault is an envelope too and
    // arrives with an error status.
    const xml::DocPtr doc = xml::Parse(reply.body, &why);
    const xmlNode* body = doc ? xml::Child(xmlDocGetRootElement(doc.get()), kSoapEnvelopeNs, "Body") : nullptr;
    if (!doc || !xml::Is(xmlDocGetRootElement(doc.get()), kSoapEnvelopeNs, "Envelope") || !body) {
        CpLog(std::string(action) + " at " + m_info.controlUrl + ": status " + std::to_string(reply.status) +
              " with a body that is not a SOAP envelope" + (why.empty() ? "" : ": " + why));
        // Status 200 promised a result that cannot be read; with another status the device itself
        // reported a failure, only without a readable fault.
        return reply.status == 200 ? UPNP_E_ERROR_PROCESSING_RESPONSE : UPNP_E_DEVICE_ERROR;
    }
    const std::vector<xmlNode*> parts = xml::Children(body);
    if (reply.status != 200) {
        // Stays 0 when a step on the way from the fault through detail and UPnPError to errorCode
        // is missing, and then gives UPNP_E_DEVICE_ERROR.
        LONG error = 0;
        const xmlNode* fault = parts.empty() ? nullptr : parts.front();
        const xmlNode* detail = fault ? xml::Child(fault, "", "detail") : nullptr;
        const xmlNode* upnpError = detail ? xml::Child(detail, kControlNs, "UPnPError") : nullptr;
        long code = 0;
        // The cap keeps the number within the range of LONG. It does not change the result, as
        // 99999 and everything above it map to UPNP_E_DEVICE_ERROR alike.
        if (upnpError && ParseDecimal(xml::TrimmedText(xml::Child(upnpError, kControlNs, "errorCode")), code))
            error = static_cast<LONG>(std::min(code, 99999L));
        // A fault without a number sets this back to 0, while a successful call leaves the number
        // of the last fault in place.
        m_lastError = error;
        CpLog(std::string(action) + " at " + m_info.controlUrl + ": status " + std::to_string(reply.status) +
              ", UPnP error " + std::to_string(error));
        return error ? UPnPFaultResult(error) : UPNP_E_DEVICE_ERROR;
    }
    const xmlNode* answer = parts.empty() ? nullptr : parts.front();
    // The first element in the body must be named after the action, BrowseResponse for Browse; its
    // namespace is not compared.
    if (!answer || xml::Name(answer) != std::string(action) + "Response") {
        CpLog(std::string(action) + " at " + m_info.controlUrl + ": the answer is not " + std::string(action) +
              "Response");
        return UPNP_E_ERROR_PROCESSING_RESPONSE;
    }
    if (out)
        for (const xmlNode* argument : xml::Children(answer))
            out->push_back({std::string(xml::Name(argument)), xml::Text(argument)});
    return S_OK;
}

bool UPnPService::IsSubscribed() const
{
    std::lock_guard guard(m_events->lock);
    return !m_events->sid.empty();
}

HRESULT UPnPService::EnsureSubscribed()
{
    // A second caller waits here for the first one's SUBSCRIBE and then finds its SID, so a
    // service does not end up with two subscriptions.
    std::lock_guard once(m_subscribeLock);
    {
        std::lock_guard guard(m_events->lock);
        if (!m_events->sid.empty())
            return S_OK;
        if (m_info.eventSubUrl.empty())
            return UPNP_E_EVENT_SUBSCRIPTION_FAILED;
        // A device that refused a moment ago is not asked again on every poll.
        const auto now = std::chrono::steady_clock::now();
        // The pause counts from the start of the last attempt: after one at second 0, a call at
        // second 12 fails at once and a call at second 30 tries again.
        if (m_events->attempted && now - m_events->lastAttempt < kResubscribePause)
            return UPNP_E_EVENT_SUBSCRIPTION_FAILED;
        m_events->attempted = true;
        m_events->lastAttempt = now;
    }
    // The state's lock has been dropped by now, since CallbackUrl takes the manager's and the
    // transfer may last five seconds.
    EventManager& manager = EventManager::Instance();
    const std::string callback = manager.CallbackUrl(m_deviceAddress);
    if (callback.empty())
        return UPNP_E_EVENT_SUBSCRIPTION_FAILED;
    platform::net::HttpRequestSpec request;
    request.method = "SUBSCRIBE";
    request.url = m_info.eventSubUrl;
    request.followRedirects = false;
    request.headers = {{"CALLBACK", "<" + callback + ">"},
                       {"NT", "upnp:event"},
                       {"TIMEOUT", "Second-" + std::to_string(kSubscriptionSeconds)}};
    platform::net::HttpReply reply;
    manager.BeginSubscribe(m_deviceAddress);
    const long rc = Exchange(m_events->sessions, request, reply, std::chrono::milliseconds(5000));
    const std::string* sidHeader = platform::net::FindHeader(reply.headers, "SID");
    // A 200 answer without a SID counts as a failure, because neither events nor renewals could be
    // matched to it.
    std::string sid = rc == platform::net::ERROR_SUCCESS && reply.status == 200 && sidHeader ? Trimmed(*sidHeader) : "";
    // The SID is sent back as a header value in renewals and in UNSUBSCRIBE, so one with a line
    // break or above 256 characters is not accepted.
    if (sid.size() > 256 || sid.find_first_of("\r\n") != std::string::npos)
        sid.clear();
    if (!sid.empty()) {
        // Stored before EndSubscribe registers the state: the maintenance thread may look at
        // renewAt right after that, and its default value would make the subscription look due.
        std::lock_guard guard(m_events->lock);
        m_events->sid = sid;
        const std::string* timeout = platform::net::FindHeader(reply.headers, "TIMEOUT");
        m_events->timeoutSeconds = ParseTimeoutHeader(timeout, kSubscriptionSeconds, 60, 86400);
        m_events->renewAt = std::chrono::steady_clock::now() +
                            std::chrono::seconds(std::max(m_events->timeoutSeconds / 2, m_events->timeoutSeconds - 120));
    }
    // Called after a failure too, with an empty SID, to balance BeginSubscribe.
    manager.EndSubscribe(m_deviceAddress, sid, m_events);
    if (sid.empty()) {
        CpLog("SUBSCRIBE at " + m_info.eventSubUrl + ": error " + std::to_string(rc) + ", status " +
              std::to_string(reply.status));
        return rc == platform::net::ERROR_INTERNET_OPERATION_CANCELLED ? E_ABORT : UPNP_E_EVENT_SUBSCRIPTION_FAILED;
    }
    CpLog("subscribed at " + m_info.eventSubUrl + " as " + sid + ", events to " + callback);
    return S_OK;
}

HRESULT UPnPService::QueryStateVariable(std::string_view variable, std::string* value)
{
    if (!value)
        return E_POINTER;
    if (variable.empty())
        return E_INVALIDARG;
    // A failure does not end the query, as a value from an earlier subscription or the action
    // below may still answer it. The call waits for the SUBSCRIBE answer but not for the first
    // event, so a first query may find no value yet.
    EnsureSubscribed();
    {
        std::lock_guard guard(m_events->lock);
        const auto found = m_events->values.find(std::string(variable));
        if (found != m_events->values.end()) {
            *value = found->second;
            return S_OK;
        }
    }
    // Some servers refuse the SOAP QueryStateVariable; this one has an action of its own.
    if (variable == "SystemUpdateID") {
        UPnPArguments out;
        const HRESULT hr = InvokeAction("GetSystemUpdateID", {}, &out);
        if (FAILED(hr))
            return hr;
        const std::string* id = FindArgument(out, "Id");
        if (!id)
            return UPNP_E_ERROR_PROCESSING_RESPONSE;
        *value = *id;
        return S_OK;
    }
    return UPNP_E_VARIABLE_VALUE_UNKNOWN;
}

HRESULT UPnPService::AddCallback(std::shared_ptr<IUPnPServiceCallback> callback)
{
    if (!callback)
        return E_POINTER;
    {
        std::lock_guard guard(m_events->lock);
        // Added before subscribing, so that the first event, which carries the initial values,
        // reaches this callback. On a service that is already subscribed, stored values are not
        // replayed to it.
        m_events->callbacks.push_back(std::move(callback));
    }
    const HRESULT hr = EnsureSubscribed();
    if (FAILED(hr)) {
        std::lock_guard guard(m_events->lock);
        m_events->callbacks.pop_back();
    }
    return hr;
}

void ShutdownControlPoint()
{
    EventManager::Instance().Shutdown();
}

} // namespace platform::upnp
