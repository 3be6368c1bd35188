#pragma once
// mediaserver/http/: the media server's HTTP side: streaming library items and files, picture
// variants and thumbnails, on the HTTP server layer (platform/httpapi).
//
// The HTTP media server: renderers fetch library items, files inside watch folders and image
// variants from "http://<address>:<port>/<item key>".
//
// Contract
// - Life cycle: UlvexHttpInitialize (address and base URL) -> UlvexSetDataAccess (library)
//   -> UlvexHttpStartServer (request queue, URL, receive thread, worker pool) -> ... ->
//   UlvexHttpStopServer -> UlvexHttpTerminate. The same steps exist as methods of
//   UlvexHttpServer. StartServer on a running server stops it first.
// - Threads: the caller of the handle functions (the device-control object), one receive
//   thread that takes requests off the queue and posts them to the pool, and the workers that
//   answer them in any order. Workers never wait for the network: the HTTP layer sends
//   bodies from file handles on its own I/O thread, so a slow, paused or vanished client
//   holds no worker. The server holds no lock while it handles a request; every library call
//   takes the library's own lock.
// - Handles: the handle functions may be called from any thread; queries (FileExists,
//   FindUrl, FindContentType) run beside each other, the life-cycle functions exclusively.
//   The caller owns the handle and must not use it after UlvexHttpTerminate.
// - Requests: GET and HEAD only (others 501). The device must pass the library's device
//   admission (403 otherwise). The item key is the last segment of the request path as the
//   client sent it, percent-decoded, so keys that hold "/" (sent as %2F) survive. Unknown
//   keys get 404, a handler failure before the headers 500. Only regular files are opened;
//   files named by a path key are sent only when the opened file lies inside a stored watch
//   folder. Byte ranges: 206 with Content-Range; a range that starts at or beyond the end
//   (every range of an empty file) gets 416 with "Content-Range: bytes */<size>"; a range
//   that cannot be read is ignored (200, whole file).
// - Errors: the handle functions log their failures through the log client (SERVICE_LOG)
//   and return false; handlers return Win32 error numbers. Nothing throws.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mediaserver/http/HttpWorkerPool.h"
#include "platform/httpapi/HttpApi.h"
#include "platform/win/Sync.h"

class CMediaLibrary;
class CMediaItem;

// What the handlers ask of content types and image variants. Each member may be called from
// several workers at once.
struct HttpContentServices {
    // The MIME type of a file path, in `type` (may be empty); 0 on success, else an error number.
    std::function<uint32_t(const std::string& path, std::string& type)> findContentType;
    // The file to send for an image variant of `item` (`outerKind` 0x8000..0x800A or 0x9003):
    // a new rendering (deleted by the server after the reply), the item's own file when
    // nothing could be rendered, or empty when the kind has no rendering.
    std::function<std::string(CMediaLibrary& library, const CMediaItem& item, int32_t outerKind)> getVariantFile;
    // A device that the admission check saw for the first time and that the library asks to
    // announce (client address, first octet most significant; admitted or not).
    std::function<void(uint32_t client, bool admitted)> announceDevice;
};

// FindContentType and GetVariantFile of the content target; no announcements (the service
// wires its notifier hand-off).
HttpContentServices DefaultHttpContentServices();

class UlvexHttpServer {
public:
    // Port from the settings file; starts the service log when its marker exists.
    UlvexHttpServer();
    virtual ~UlvexHttpServer();
    UlvexHttpServer(const UlvexHttpServer&) = delete;
    UlvexHttpServer& operator=(const UlvexHttpServer&) = delete;

    // Starts the use of the HTTP layer and picks the address (see ChooseServerAddress) and
    // the base URL. Port 0 takes a free port when the server starts.
    bool Initialize(int port);
    bool Terminate();
    bool StartServer(int threads);
    bool StopServer();
    // Whether the key names an object the library would serve (no library: false).
    bool FileExists(const std::string& key);
    // Not owned; must outlive the server or be replaced before it goes.
    void SetDataAccess(CMediaLibrary* library);
    // Replaces the content services; call before StartServer.
    void SetContentServices(HttpContentServices services);
    const HttpContentServices& ContentServices() const { return m_services; }
    // Base URL + EscapeUrl(key).
    std::string FindUrl(const std::string& key) const;
    std::string GetBaseUrl() const;
    int GetPort() const { return m_nPort; }
    bool IsStarted() const;

    // Answers one request (a worker's job).
    void HandleRequest(const platform::httpapi::HttpRequest& request);
    // A status-only reply: Content-Type text/html and `body` when given. 21 when the server is
    // not started, 87 for a null request, else the layer's result.
    uint32_t SendHttpResponse(const platform::httpapi::HttpRequest* request, uint16_t status, const char* reason,
                              const char* body);
    // The GET or HEAD answer for a key that names an object (the request's verb decides).
    // 0 when the reply went out; otherwise an error number and, when the headers had not been
    // sent, nothing was.
    uint32_t SendHttpResponse(const platform::httpapi::HttpRequest& request, const std::string& key);
    // The file to send for a variant (see HttpContentServices::getVariantFile).
    std::string GetVariantFile(const CMediaItem& item, int32_t outerKind);
    // Body of each pool thread: answers the work item and frees it.
    void WorkerThreadProc(void* workItem);
    // Whether a request asks for a rendering (an image variant), which runs on the rendering
    // pool so that it never holds up a media transfer.
    static bool IsRenderingRequest(const platform::httpapi::HttpRequest& request);
    // Hands a request to its pool: false when it was refused (the rendering queue is full,
    // and the request has been answered 503) or the pool is not running.
    bool Dispatch(std::unique_ptr<platform::httpapi::HttpRequest>& request);
    // Renderings at once, and renderings that may wait for them.
    static int RenderingThreads();
    static int RenderingQueueLimit() { return 4 * RenderingThreads(); }
    // Renderings queued or running now.
    int RenderingLoad() const { return m_renderLoad.load(); }

    friend uint32_t ReceiveRequestThreadProc(void* server);

private:
    platform::httpapi::RequestQueueHandle Queue() const;
    // False for a refused device (403).
    bool AdmitDevice(CMediaLibrary& library, const platform::httpapi::HttpRequest& request);

    mutable std::mutex m_lock;               // guards the queue handle and the base URL
    bool m_bInitialized = false;
    platform::httpapi::RequestQueueHandle m_hReqQueue;
    uint32_t m_nAddress = 0;                 // network byte order
    int m_nPort = 0;
    std::string m_strBaseUrl;
    platform::win::Handle m_hReceiveThread;
    uint32_t m_nReceiveThreadId = 0;
    HttpWorkerPool m_Pool;
    // Renderings take seconds of processor time each: their own few threads, and a bounded
    // queue in front of them (m_renderLoad counts what is queued or running).
    HttpWorkerPool m_RenderPool;
    std::atomic<int> m_renderLoad{0};
    std::atomic<CMediaLibrary*> m_pLibrary{nullptr};   // replaced while workers run
    HttpContentServices m_services;
};

// ---- Handle interface (what the device-control object and the DIDL-Lite writer call) ----

struct UlvexHttpHandleBlock;
using HULVEXHTTP = UlvexHttpHandleBlock*;

bool UlvexHttpInitialize(HULVEXHTTP* handle, int port);
bool UlvexHttpTerminate(HULVEXHTTP* handle);
bool UlvexHttpStartServer(HULVEXHTTP handle, int threads);
bool UlvexHttpStopServer(HULVEXHTTP handle);
bool UlvexHttpFileExists(HULVEXHTTP handle, const std::string& key);
// `contentDirectory` is not used.
bool UlvexSetDataAccess(void* contentDirectory, HULVEXHTTP handle, CMediaLibrary* library);
// The item URL of a key into *url.
bool UlvexHttpFindUrl(HULVEXHTTP handle, const std::string& key, std::string* url);
// The content type of a file path into *type.
bool UlvexHttpFindContentType(HULVEXHTTP handle, const std::string& path, std::string* type);

// ---- Free functions ----

// [DB] Port of the settings file, 50000 when the folder, the file or the key is missing.
int GetServerPort();

// One IPv4 address of an interface, as the system lists them.
struct ServerAddressRow {
    std::string interfaceName;
    uint32_t address = 0;   // network byte order
    bool up = true;
};
// The address to serve on: with `wanted` empty, the first address of an interface that is up
// and is neither 127.0.0.1 nor 0.0.0.0, else 127.0.0.1. With `wanted` naming an interface (or
// giving a dotted address), that interface's first address; 127.0.0.1 when it has none.
uint32_t ChooseServerAddress(const std::vector<ServerAddressRow>& rows, const std::string& wanted);
// The settings value that names the interface: [DB] Interface, empty when absent.
std::string ReadServerInterface();
// The dotted address that the server serves on with the settings and interfaces as they are
// now (what Initialize picks): the address to give users.
std::string ServerAddressText();

// "http://" text of at least 7 characters, compared without regard to case.
bool IsRemoteUrl(std::string_view text);
// Every byte below 0x20, at or above 0x80, or outside "*-.0-9@A-Z_a-z" as %XX (upper case).
std::string EscapeUrl(std::string_view bytes);
// Percent-decodes a URL text; false for a malformed escape or an escaped NUL.
bool UnescapeUrl(std::string_view text, std::string& out);
// The item key of a request target: the path's last segment, percent-decoded; empty when
// the target has none or cannot be decoded.
std::string ItemKeyFromRawUrl(std::string_view rawUrl);
// "Sun, 06 Nov 1994 08:49:37 GMT" for seconds since 1970 (UTC).
std::string FormatHttpDate(int64_t unixSeconds);

enum class RangeResult {
    Whole,          // no usable Range header: 200 with the whole file
    Partial,        // 206 with offset and length
    Unsatisfiable,  // 416: the range starts at or beyond the end
};
// The Range header of a file of `size` bytes. `offset` and `length` are 0 and `size` unless
// the result is Partial.
RangeResult ParseRangeHeader(std::string_view header, uint64_t size, uint64_t& offset, uint64_t& length);
RangeResult ParseRangeHeader(const platform::httpapi::HttpRequest& request, uint64_t size, uint64_t& offset,
                             uint64_t& length);
// The size of each file chunk of a body of `length` bytes: for HTTP/1.1, 2048 times ten
// until the body takes at most 9,998 whole chunks; for other versions the whole length.
uint64_t BodyChunkSize(uint64_t length, platform::httpapi::HTTP_VERSION version);
// The contentFeatures.dlna.org value of a resource of `item`: the fourth field of the protocolInfo
// that the ContentDirectory announces for it (see mediaserver/http/DlnaProtocolInfo.h), empty
// where that carries no DLNA fields (no header then). `variantKind` is the key's outer kind (0
// for the item's own file); `contentType` the type of the item's own file.
std::string DlnaContentFeatures(const CMediaItem& item, int32_t variantKind, const std::string& contentType);

// Text of a Win32 error number (the layer's and the file errors the server reports), without
// line ends; the number in decimal when there is none.
std::string GetErrorText(uint32_t code);
// The same for the calling thread's last system error (errno).
std::string GetLastErrorText();
// The Win32 error number for an errno value.
uint32_t Win32ErrorFromErrno(int error);
// Logs every field of the request between BEGIN and END lines (only while logging).
void DebugHttpRequest(const platform::httpapi::HttpRequest& request);
// A response with the status and the reason (empty: the standard phrase).
void InitHttpResponse(platform::httpapi::HttpResponse& response, uint16_t status, const char* reason);
void SetKnownHeader(platform::httpapi::HttpResponse& response, platform::httpapi::HTTP_HEADER_ID id,
                    std::string value);
uint32_t ReceiveRequestThreadProc(void* server);
