// UlvexHttpServer: life cycle, address, receive thread, worker pool and the handle functions.
#include "mediaserver/http/UlvexHttpServer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <thread>

#include "foundation/log/Fault.h"
#include "foundation/log/LogClient.h"
#include "library/MediaLibrary.h"
#include "library/ObjectID.h"
#include "library/ServiceSettings.h"
#include "mediaserver/http/ContentTypes.h"
#include "mediaserver/http/ImageVariants.h"
#include "mediaserver/http/ThreadTrampoline.h"
#include "platform/win/Profile.h"

using namespace platform::httpapi;
namespace win = platform::win;

namespace {

// A starting size only: ReceiveRequestThreadProc raises it when a request needs more and keeps the
// raised size for later ones.
constexpr uint32_t kFirstRequestBufferSize = 2512;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kLoopback = 0x0100007F;   // 127.0.0.1 in network byte order

// What the receive thread hands to a worker: the server and the request (owned).
struct WorkItem {
    // Not owned; the pool callbacks find their way back to the server through it.
    UlvexHttpServer* server = nullptr;
    std::unique_ptr<HttpRequest> request;
};

std::string DottedAddress(uint32_t address)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = address;
    if (inet_ntop(AF_INET, &in, text, sizeof text))
        return text;
    // The bytes of a network-order value lie in memory in the order they are written: on a
    // little-endian machine 0x0100007F lies as 7F 00 00 01 and gives 127.0.0.1.
    const auto* b = reinterpret_cast<const uint8_t*>(&address);
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return fallback;
}

// The machine's IPv4 addresses in the order the system lists them; false when the list
// cannot be read.
bool ReadAddressTable(std::vector<ServerAddressRow>& rows)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // `ifa_addr` can be null for an interface without an address, so it is tested before the
        // family. An interface with two IPv4 addresses gives two rows of the same name.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        ServerAddressRow row;
        row.interfaceName = entry->ifa_name ? entry->ifa_name : "";
        row.address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        row.up = (entry->ifa_flags & IFF_UP) != 0;
        rows.push_back(std::move(row));
    }
    freeifaddrs(list);
    return true;
}

// The port of a registered prefix "http://host:port/".
int PortOfUrl(const std::string& url)
{
    const size_t hostStart = url.find("://");
    const size_t colon = url.find(':', hostStart == std::string::npos ? 0 : hostStart + 3);
    if (colon == std::string::npos)
        return 0;
    return std::atoi(url.c_str() + colon + 1);
}

} // namespace

// ---- Services ----

HttpContentServices DefaultHttpContentServices()
{
    HttpContentServices services;
    services.findContentType = [](const std::string& path, std::string& type) { return FindContentType(path, type); };
    services.getVariantFile = [](CMediaLibrary& library, const CMediaItem& item, int32_t outerKind) {
        return GetVariantFile(library, item, outerKind);
    };
    // Does nothing by default, but has to be set so that it can be called without a test.
    services.announceDevice = [](uint32_t, bool) {};
    return services;
}

// ---- Settings and address ----

int GetServerPort()
{
    return library::ReadHttpPort();
}

// The interface the user chose, as a name or a dotted address. Empty when the setting is missing,
// which leaves the choice to ChooseServerAddress.
std::string ReadServerInterface()
{
    return win::GetPrivateProfileString("DB", "Interface", "", library::SettingsFile());
}

uint32_t ChooseServerAddress(const std::vector<ServerAddressRow>& rows, const std::string& wanted)
{
    if (!wanted.empty()) {
        in_addr literal{};
        const bool isAddress = inet_pton(AF_INET, wanted.c_str(), &literal) == 1;
        for (const ServerAddressRow& row : rows) {
            if (isAddress ? row.address == literal.s_addr : row.interfaceName == wanted)
                return row.address;
        }
        // A named interface that is gone: stay on loopback rather than on some other network.
        return kLoopback;
    }
    for (const ServerAddressRow& row : rows) {
        if (row.up && row.address != kLoopback && row.address != 0)
            return row.address;
    }
    return kLoopback;
}

std::string ServerAddressText()
{
    std::vector<ServerAddressRow> rows;
    // The result can be ignored here: without rows the choice falls to loopback.
    ReadAddressTable(rows);
    return DottedAddress(ChooseServerAddress(rows, ReadServerInterface()));
}

// ---- UlvexHttpServer ----

UlvexHttpServer::UlvexHttpServer() : m_nPort(GetServerPort()), m_services(DefaultHttpContentServices())
{
    // The service module starts the log before the library opens; a server made on its own
    // (tools, tests) starts it here. Never twice: that would move the log's start time.
    if (!g_log.IsEnabled() && g_log.SetLogFile("ZorvanService.txt", true, true, ""))
        g_log.Start();
    SERVICE_LOG("**************************************************");
}

// The receive thread and the workers use this object through plain pointers, so a running server
// is stopped before its members go.
UlvexHttpServer::~UlvexHttpServer()
{
    Terminate();
}

// Prepares the address and base URL without listening yet; StartServer does that. May be called
// again: Terminate first undoes an earlier call, which keeps HttpInitialize and HttpTerminate in
// pairs.
bool UlvexHttpServer::Initialize(int port)
{
    Terminate();
    const uint32_t error = HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER);
    if (error != NO_ERROR) {
        SERVICE_LOG("Initialize: HttpInitialize failed(%s)", GetErrorText(error).c_str());
        return false;
    }

    std::vector<ServerAddressRow> rows;
    // Not fatal: with no rows the server goes on at loopback.
    if (!ReadAddressTable(rows))
        SERVICE_LOG("Initialize: GetIpAddrTable failed(%s)", GetLastErrorText().c_str());
    const std::string wanted = ReadServerInterface();
    const uint32_t address = ChooseServerAddress(rows, wanted);

    std::lock_guard lock(m_lock);
    m_nAddress = address;
    m_nPort = port;
    // The closing slash matters: FindUrl appends the escaped key directly to this text.
    m_strBaseUrl = "http://" + DottedAddress(address) + ":" + std::to_string(port) + "/";
    SERVICE_LOG("Initialize: BaseUrl = [%s]", m_strBaseUrl.c_str());
    m_bInitialized = true;
    return true;
}

bool UlvexHttpServer::Terminate()
{
    // Done before the lock is taken. StopServer waits for the receive thread, which itself needs
    // `m_lock` for Queue(), so waiting with the lock held could deadlock.
    if (Queue())
        StopServer();
    std::lock_guard lock(m_lock);
    if (m_bInitialized) {
        const uint32_t error = HttpTerminate(HTTP_INITIALIZE_SERVER);
        if (error != NO_ERROR) {
            SERVICE_LOG("Terminate: HttpTerminate failed(%s)", GetErrorText(error).c_str());
            // `m_bInitialized`, the address and the URL stay as they are, so that a later call
            // tries HttpTerminate again.
            return false;
        }
        m_bInitialized = false;
    }
    m_nAddress = 0;
    m_strBaseUrl.clear();
    return true;
}

// Builds the server from the back to the front: request queue and URL, then the two pools, and the
// receive thread last, so that a place for the work exists before the first request is taken.
// `threads` sizes the ordinary pool only; renderings have their own pool, so slow decoding does
// not use up the threads that serve other requests. A running server is stopped first.
bool UlvexHttpServer::StartServer(int threads)
{
    {
        std::lock_guard lock(m_lock);
        if (!m_bInitialized) {
            SERVICE_LOG("StartServer: Not initialized.");
            return false;
        }
    }
    StopServer();

    // One way out for the failures below: StopServer takes back what has been set up so far, and
    // skips the queue or the thread if there is none.
    auto fail = [this] {
        StopServer();
        return false;
    };

    RequestQueueHandle queue;
    uint32_t error = HttpCreateHttpHandle(&queue);
    if (error != NO_ERROR) {
        SERVICE_LOG("StartServer: HttpCreateHttpHandle failed(%s)", GetErrorText(error).c_str());
        return fail();
    }
    {
        std::lock_guard lock(m_lock);
        // Stored before the URL is registered, so that fail() finds the queue and closes it if
        // HttpAddUrl refuses.
        m_hReqQueue = queue;
        std::string registered;
        error = HttpAddUrl(queue, m_strBaseUrl, &registered);
        if (error == NO_ERROR) {
            // Port 0 got a port of its own: the item URLs carry that one from now on.
            m_strBaseUrl = registered;
            m_nPort = PortOfUrl(registered);
        }
    }
    // Tested outside the block above because fail() leads to StopServer, which takes `m_lock`
    // itself.
    if (error != NO_ERROR) {
        SERVICE_LOG("StartServer: HttpAddUrl failed(%s)", GetErrorText(error).c_str());
        const std::string port = std::to_string(m_nPort);
        zorvan::fault::NoteStartFailure(
            error == ERROR_SHARING_VIOLATION ? "port " + port + " is in use"
            : error == ERROR_ACCESS_DENIED   ? "port " + port + " may not be opened by this user"
                                             : "the HTTP server cannot listen at " + m_strBaseUrl + " (" +
                                                   GetErrorText(error) + ")");
        return fail();
    }

    // The first callback runs an item and WorkerThreadProc frees it; the second frees an item that
    // is not run. An item must go through just one of them.
    error = m_Pool.Initialize(
        threads, [](void* item) { static_cast<WorkItem*>(item)->server->WorkerThreadProc(item); },
        [](void* item) { delete static_cast<WorkItem*>(item); });
    if (error != 0) {
        SERVICE_LOG("StartServer: CThreadPool::Initialize failed(%s)", GetErrorText(error).c_str());
        return fail();
    }
    // Dispatch has counted each item of this pool in `m_renderLoad`, so both callbacks count it
    // down again, whether the item ran or was dropped. A missed count would shorten the queue for
    // good.
    error = m_RenderPool.Initialize(
        RenderingThreads(),
        [](void* item) {
            // Read before the call, because WorkerThreadProc deletes the item.
            UlvexHttpServer* server = static_cast<WorkItem*>(item)->server;
            server->WorkerThreadProc(item);
            --server->m_renderLoad;
        },
        [](void* item) {
            --static_cast<WorkItem*>(item)->server->m_renderLoad;
            delete static_cast<WorkItem*>(item);
        });
    if (error != 0) {
        SERVICE_LOG("StartServer: CThreadPool::Initialize failed(%s)", GetErrorText(error).c_str());
        return fail();
    }

    ThreadStartBlock block;
    block.started = win::CreateEvent(true, false);
    block.go = win::CreateEvent(true, false);
    if (!block.started || !block.go) {
        SERVICE_LOG("StartServer: CreateEvent failed(%s)", GetErrorText(kErrorNotEnoughMemory).c_str());
        return fail();
    }
    block.function = ReceiveRequestThreadProc;
    block.argument = this;
    // The thread is created suspended, so its handle and id are stored before it runs.
    m_hReceiveThread = StartThroughTrampoline(&block, &m_nReceiveThreadId);
    if (!m_hReceiveThread) {
        SERVICE_LOG("StartServer: _beginthreadex failed(%s)", GetErrorText(kErrorNotEnoughMemory).c_str());
        return fail();
    }
    win::ResumeThread(m_hReceiveThread);
    // `block` lives in this stack frame; returning before the thread has copied it would leave the
    // thread reading a frame that is gone.
    win::WaitForSingleObject(block.started, win::INFINITE);
    block.started.reset();
    win::SetEvent(block.go);
    return true;
}

// Stops in the order the work flows: the URL goes first, then the queue, the receive thread that
// feeds the pools, and at last the pools. Returns false when not initialized. With no queue it
// still clears up the thread and the pools, which a failed start relies on.
bool UlvexHttpServer::StopServer()
{
    RequestQueueHandle queue;
    std::string baseUrl;
    {
        std::lock_guard lock(m_lock);
        if (!m_bInitialized) {
            SERVICE_LOG("StopServer: Not initialized.");
            return false;
        }
        // Copied out so that the calls and waits below run without the lock, which the receive
        // thread needs in order to finish.
        queue = m_hReqQueue;
        baseUrl = m_strBaseUrl;
    }
    if (queue) {
        const uint32_t error = HttpRemoveUrl(queue, baseUrl);
        // A queue whose URL never got registered (a failed start), or one the layer closed
        // already, has nothing to remove.
        if (error != NO_ERROR && error != ERROR_FILE_NOT_FOUND && error != ERROR_INVALID_HANDLE) {
            SERVICE_LOG("StopServer: HttpRemoveUrl failed(%s)", GetErrorText(error).c_str());
            return false;
        }
        HttpCloseRequestQueue(queue);   // ends the receive thread's wait
    }
    if (m_hReceiveThread) {
        win::WaitForSingleObject(m_hReceiveThread, win::INFINITE);
        m_hReceiveThread.reset();
        m_nReceiveThreadId = 0;
    }
    // Only after the receive thread has ended, since it is the one that queues new items.
    m_Pool.Shutdown();
    m_RenderPool.Shutdown();
    std::lock_guard lock(m_lock);
    // Cleared last, so IsStarted() stays true until the threads are done.
    m_hReqQueue.reset();
    return true;
}

bool UlvexHttpServer::FileExists(const std::string& key)
{
    // Read once, so that the test and the call use the same pointer even if SetDataAccess changes
    // it in between.
    CMediaLibrary* library = m_pLibrary.load();
    return library && library->ObjectExists(key);
}

void UlvexHttpServer::SetDataAccess(CMediaLibrary* library)
{
    m_pLibrary = library;
}

// Replaces the services as a whole. Members left empty get the default, so callers need not test
// them before a call.
void UlvexHttpServer::SetContentServices(HttpContentServices services)
{
    const HttpContentServices defaults = DefaultHttpContentServices();
    if (!services.findContentType)
        services.findContentType = defaults.findContentType;
    if (!services.getVariantFile)
        services.getVariantFile = defaults.getVariantFile;
    if (!services.announceDevice)
        services.announceDevice = defaults.announceDevice;
    m_services = std::move(services);
}

// Builds the URL from the text alone; whether the key names an existing object is not checked.
std::string UlvexHttpServer::FindUrl(const std::string& key) const
{
    return GetBaseUrl() + EscapeUrl(key);
}

std::string UlvexHttpServer::GetBaseUrl() const
{
    std::lock_guard lock(m_lock);
    return m_strBaseUrl;
}

bool UlvexHttpServer::IsStarted() const
{
    return Queue() != nullptr;
}

// Hands out a copy taken under the lock, so the caller can use it without holding the lock. Null
// while no server is started.
RequestQueueHandle UlvexHttpServer::Queue() const
{
    std::lock_guard lock(m_lock);
    return m_hReqQueue;
}

int UlvexHttpServer::RenderingThreads()
{
    // At most one a processor, and no more than four: each holds a decoded picture.
    const unsigned processors = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the number is unknown. 0 gives 1 thread, 2 gives 2,
    // and 16 gives 4.
    return static_cast<int>(std::clamp(processors, 1u, 4u));
}

// Decides the pool for a request: a GET or HEAD whose key is a variant ID goes to the rendering
// pool. HEAD counts too; other verbs and an empty key stay with the ordinary pool.
bool UlvexHttpServer::IsRenderingRequest(const HttpRequest& request)
{
    if (request.Verb != HttpVerbGET && request.Verb != HttpVerbHEAD)
        return false;
    const std::string key = ItemKeyFromRawUrl(request.RawUrl);
    return !key.empty() && CObjectID(key, true).IsVariant();
}

// Hands a request to its pool. True means the request now belongs to the work item and the caller
// needs a new buffer. False with `request` still set means the buffer can be reused; false with
// `request` null means memory ran out.
bool UlvexHttpServer::Dispatch(std::unique_ptr<HttpRequest>& request)
{
    const bool rendering = IsRenderingRequest(*request);
    // Counted first and compared afterwards, so the request includes itself: with a limit of 10,
    // the one that makes the count 11 is refused and counted off again. The count covers waiting
    // and running renderings. Other requests never touch it, because `&&` stops before the
    // increment.
    if (rendering && ++m_renderLoad > RenderingQueueLimit()) {
        --m_renderLoad;
        // The client may ask again shortly; nothing waits for a place meanwhile.
        const RequestQueueHandle queue = Queue();
        // Null once the server has been stopped; then there is nobody to answer.
        if (queue) {
            HttpResponse response;
            InitHttpResponse(response, 503, "Service Unavailable");
            SetKnownHeader(response, HttpHeaderContentType, "text/html");
            SetKnownHeader(response, HttpHeaderRetryAfter, "2");
            HttpSendHttpResponse(queue, request->RequestId, 0, response);
        }
        return false;   // the caller reuses the request buffer
    }
    auto* item = new (std::nothrow) WorkItem{this, std::move(request)};
    if (!item) {
        if (rendering)
            --m_renderLoad;
        // When the allocation fails the initializer is not evaluated, so the request has not been
        // moved and still sits in the caller's buffer. Clearing it is the signal for out of
        // memory.
        request.reset();   // out of memory: the caller ends
        return false;
    }
    if (!(rendering ? m_RenderPool : m_Pool).QueueRequest(item)) {
        SERVICE_LOG("ReceiveRequestThreadProc: QueueRequest failed(%s)", GetErrorText(ERROR_INVALID_HANDLE).c_str());
        if (rendering)
            --m_renderLoad;
        // The request is taken back before the item is deleted, or the caller would see null and
        // take it for lack of memory.
        request = std::move(item->request);
        delete item;
        return false;
    }
    return true;
}

void UlvexHttpServer::WorkerThreadProc(void* workItem)
{
    // Takes ownership, so that the item and its request are freed however HandleRequest ends. The
    // caller must not touch the item afterwards.
    std::unique_ptr<WorkItem> item(static_cast<WorkItem*>(workItem));
    HandleRequest(*item->request);
}

// Receives requests one at a time and passes each to Dispatch, until the queue is closed or memory
// runs out. `requestId` steers the next call: HTTP_NULL_ID asks for any new request, another value
// fetches one the layer has kept because the buffer was too small. The result becomes the thread's
// exit code.
uint32_t ReceiveRequestThreadProc(void* argument)
{
    auto* server = static_cast<UlvexHttpServer*>(argument);
    // Held for the whole loop. StartServer stores the queue before it creates this thread, so null
    // means the server was not started properly.
    const RequestQueueHandle queue = server ? server->Queue() : nullptr;
    if (!queue) {
        SERVICE_LOG("ReceiveRequestThreadProc: Invalid parameter.");
        return kErrorInvalidParameter;
    }
    uint32_t bufferSize = kFirstRequestBufferSize;
    auto buffer = std::unique_ptr<HttpRequest>(new (std::nothrow) HttpRequest);
    if (!buffer) {
        SERVICE_LOG("ReceiveRequestThreadProc: %s", GetErrorText(kErrorNotEnoughMemory).c_str());
        return kErrorNotEnoughMemory;
    }

    HTTP_REQUEST_ID requestId = HTTP_NULL_ID;
    while (true) {
        *buffer = HttpRequest{};
        uint32_t bytes = 0;
        const uint32_t error = HttpReceiveHttpRequest(queue, requestId, HTTP_RECEIVE_REQUEST_FLAG_COPY_BODY,
                                                      buffer.get(), bufferSize, &bytes);
        if (error == NO_ERROR) {
            DebugHttpRequest(*buffer);
            if (!server->Dispatch(buffer)) {
                if (!buffer) {
                    SERVICE_LOG("ReceiveRequestThreadProc: %s", GetErrorText(kErrorNotEnoughMemory).c_str());
                    return kErrorNotEnoughMemory;
                }
            } else {
                // The old buffer now belongs to a worker, which may still be reading it.
                buffer.reset(new (std::nothrow) HttpRequest);
                if (!buffer) {
                    SERVICE_LOG("ReceiveRequestThreadProc: %s", GetErrorText(kErrorNotEnoughMemory).c_str());
                    return kErrorNotEnoughMemory;
                }
            }
            requestId = HTTP_NULL_ID;
        } else if (error == ERROR_MORE_DATA) {
            // The layer keeps the request under its id; the next call takes it with room enough.
            requestId = buffer->RequestId;
            // If a request needs 6000 bytes, the first call with 2512 reports 6000 and the next
            // one passes that size. The id has to be saved before, because the loop clears the
            // buffer on each round.
            bufferSize = bytes;
        } else if (error == ERROR_CONNECTION_INVALID && requestId != HTTP_NULL_ID) {
            requestId = HTTP_NULL_ID;   // its client went away while it waited
        } else if (error == ERROR_OPERATION_ABORTED) {
            // The normal end: StopServer has closed the queue under the waiting call.
            return error;
        } else {
            SERVICE_LOG("ReceiveRequestThreadProc: HttpReceiveHttpRequest failed(%s)", GetErrorText(error).c_str());
            // These never heal: a closed handle or a layer that is gone would spin here.
            if (error == ERROR_INVALID_HANDLE || error == ERROR_DLL_INIT_FAILED)
                return error;
            // For other errors the kept request is given up and the loop goes on with the next new
            // one.
            requestId = HTTP_NULL_ID;
        }
    }
}

// ---- Handle interface ----

struct UlvexHttpHandleBlock {
    // Held shared by the lookups and exclusively by calls that start, stop, change or delete the
    // server. It lives here and not in the server, so that it can still be held while the server
    // is deleted.
    std::shared_mutex lock;
    UlvexHttpServer* server = nullptr;
};

namespace {

// The server behind a handle with the block held for the call (shared or exclusive); null
// (logged) when the block holds none.
template <class Lock> UlvexHttpServer* LockHttpServer(HULVEXHTTP handle, Lock& lock)
{
    // Moved into the caller's variable, so the hold lasts until the caller returns. The returned
    // pointer is good only for that long.
    lock = Lock(handle->lock);
    if (!handle->server) {
        SERVICE_LOG("LockHttpServer: UlvexHttpServer is not allocated.\n");
        return nullptr;
    }
    return handle->server;
}

using SharedHold = std::shared_lock<std::shared_mutex>;
using ExclusiveHold = std::unique_lock<std::shared_mutex>;

} // namespace

// Creates the block and the server and sets the address; listening begins with
// UlvexHttpStartServer. `*handle` is set only on full success and is null after any failure past
// the first test.
bool UlvexHttpInitialize(HULVEXHTTP* handle, int port)
{
    if (!handle) {
        SERVICE_LOG("UlvexHttpInitialize: Invalid parameter.\n");
        return false;
    }
    *handle = nullptr;
    auto block = std::unique_ptr<UlvexHttpHandleBlock>(new (std::nothrow) UlvexHttpHandleBlock);
    if (!block) {
        SERVICE_LOG("UlvexHttpInitialize: GlobalAlloc failed(%s).\n", GetErrorText(kErrorNotEnoughMemory).c_str());
        return false;
    }
    auto server = std::unique_ptr<UlvexHttpServer>(new (std::nothrow) UlvexHttpServer);
    if (!server) {
        SERVICE_LOG("UlvexHttpInitialize: new failed(%s).\n", GetErrorText(kErrorNotEnoughMemory).c_str());
        return false;
    }
    if (!server->Initialize(port))
        return false;
    // Ownership passes to the plain pointers only now; until here each early return frees both
    // objects.
    block->server = server.release();
    *handle = block.release();
    return true;
}

// Stops and deletes the server, then the block. Callers must not use other copies of the handle
// afterwards, since the lock they would take goes with the block.
bool UlvexHttpTerminate(HULVEXHTTP* handle)
{
    if (!handle) {
        SERVICE_LOG("UlvexHttpTerminate: Invalid parameter.\n");
        return false;
    }
    if (!*handle) {
        SERVICE_LOG("UlvexHttpTerminate: Invalid handle.\n");
        return false;
    }
    // Waits for lookups in progress, so none of them is still using the server when it is deleted.
    ExclusiveHold hold;
    UlvexHttpServer* server = LockHttpServer(*handle, hold);
    if (!server)
        return false;
    // On failure the server and the handle stay, so the call can be repeated.
    if (!server->Terminate())
        return false;
    delete server;
    (*handle)->server = nullptr;
    // The mutex is part of the block, so it has to be released before the block is deleted;
    // leaving that to the end of the function would unlock freed memory.
    hold.unlock();
    delete *handle;
    *handle = nullptr;
    return true;
}

bool UlvexHttpStartServer(HULVEXHTTP handle, int threads)
{
    if (!handle) {
        SERVICE_LOG("UlvexHttpStartServer: Invalid handle.\n");
        return false;
    }
    if (threads <= 0) {
        SERVICE_LOG("UlvexHttpStartServer: Invalid parameter.\n");
        return false;
    }
    // Held for the whole start, so lookups wait and never see a base URL whose port is about to
    // change.
    ExclusiveHold hold;
    UlvexHttpServer* server = LockHttpServer(handle, hold);
    return server && server->StartServer(threads);
}

bool UlvexHttpStopServer(HULVEXHTTP handle)
{
    if (!handle) {
        SERVICE_LOG("UlvexHttpStopServer: Invalid handle.\n");
        return false;
    }
    // Kept until the threads have ended; lookups through the handle wait as long.
    ExclusiveHold hold;
    UlvexHttpServer* server = LockHttpServer(handle, hold);
    return server && server->StopServer();
}

bool UlvexHttpFileExists(HULVEXHTTP handle, const std::string& key)
{
    if (!handle) {
        SERVICE_LOG("UlvexHttpFileExists: Invalid handle.\n");
        return false;
    }
    SharedHold hold;
    UlvexHttpServer* server = LockHttpServer(handle, hold);
    return server && server->FileExists(key);
}

// The first argument is ignored. A null library is accepted and makes FileExists answer false.
bool UlvexSetDataAccess(void* /*contentDirectory*/, HULVEXHTTP handle, CMediaLibrary* library)
{
    if (!handle) {
        SERVICE_LOG("UlvexSetDataAccess: Invalid handle.\n");
        return false;
    }
    ExclusiveHold hold;
    UlvexHttpServer* server = LockHttpServer(handle, hold);
    if (!server)
        return false;
    server->SetDataAccess(library);
    return true;
}

bool UlvexHttpFindUrl(HULVEXHTTP handle, const std::string& key, std::string* url)
{
    if (!handle) {
        SERVICE_LOG("UlvexHttpFindUrl: Invalid handle.\n");
        return false;
    }
    if (!url) {
        SERVICE_LOG("UlvexHttpFindUrl: Invalid parameter.\n");
        return false;
    }
    SharedHold hold;
    UlvexHttpServer* server = LockHttpServer(handle, hold);
    if (!server)
        return false;
    *url = server->FindUrl(key);
    return true;
}

bool UlvexHttpFindContentType(HULVEXHTTP handle, const std::string& path, std::string* type)
{
    if (!handle) {
        SERVICE_LOG("UlvexHttpFindContentType: Invalid handle.\n");
        return false;
    }
    if (!type) {
        SERVICE_LOG("UlvexHttpFindContentType: Invalid parameter.\n");
        return false;
    }
    SharedHold hold;
    UlvexHttpServer* server = LockHttpServer(handle, hold);
    if (!server)
        return false;
    // The service reports success as 0. The result goes through a local, so `*type` keeps its old
    // value when no type is found.
    std::string found;
    if (server->ContentServices().findContentType(path, found) != 0)
        return false;
    *type = std::move(found);
    return true;
}
