#pragma once
// platform/httpapi/: the HTTP server layer in place of the HTTP Server API: request queues over our
// own epoll server, requests read with libhttp-parser, files sent with sendfile.
//
// The HTTP server layer that the media server and the UPnP host are built on: request queues
// that receive the requests under their registered URL prefixes, and responses sent from
// memory and from file handles. The operations carry the names of the server API they stand
// in for (HttpInitialize, HttpCreateHttpHandle, HttpAddUrl, HttpReceiveHttpRequest,
// HttpSendHttpResponse, HttpSendResponseEntityBody) so the callers read the same.
//
// Use (tests/TestFileServer.cpp is a complete example):
//   HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER);
//   HttpCreateHttpHandle(&queue);  HttpAddUrl(queue, "http://127.0.0.1:50000/");
//   receive thread: HttpReceiveHttpRequest(queue, id, HTTP_RECEIVE_REQUEST_FLAG_COPY_BODY,
//       &request, size, &needed); ERROR_MORE_DATA: size = needed, id = request.RequestId and
//       again; ERROR_OPERATION_ABORTED: the queue was closed, end the thread.
//   worker: HttpSendHttpResponse(queue, request.RequestId, HTTP_SEND_RESPONSE_FLAG_MORE_DATA,
//       response);  HttpSendResponseEntityBody(queue, request.RequestId, 0, fileChunks);
//       close(fd) at once.
//   stop: HttpRemoveUrl, HttpCloseRequestQueue, join the threads, HttpTerminate.
//
// Contract
// - Model. One process-wide server, running from the first HttpInitialize to the matching
//   last HttpTerminate (the calls are counted). A request queue (HttpCreateHttpHandle)
//   receives every request whose path falls under one of the URL prefixes registered on it
//   (HttpAddUrl "http://127.0.0.1:50000/"); the longest matching prefix wins. The first
//   prefix of an address and port opens a listening socket bound to exactly that address and
//   port; when the last prefix of it goes, the socket closes with all its connections. A
//   request no prefix claims is answered 404 by the layer; one whose queue is closed or full
//   (HttpServerLimits::MaxQueueLength waiting requests) 503.
// - Threads. Every function may be called from any thread. The layer runs I/O threads of its
//   own: epoll loops (two per processor, 8 to 16), which accept, read, parse and write; they
//   call into the caller only to run a send's completion (`written`). Each accepted
//   connection is given to one loop, round-robin, and stays there for its life, so one
//   connection's input and output are handled in order on one thread while different
//   connections are served in parallel (a file that sendfile must first read from disk
//   holds up only the connections of its own loop). Requests of
//   different connections reach a queue in the order their loops finish reading them.
//   HttpReceiveHttpRequest blocks its caller until a request arrives or the queue closes.
//   The send calls never wait for the network: they check their arguments, format the
//   status line and headers, copy memory chunks, duplicate file descriptors, hand everything
//   to the connection's loop and return. The loop writes it as the socket drains, file ranges
//   with sendfile, so a slow, paused or idle client costs a socket and no caller thread.
//   Sends on one request keep their order when they come from different threads.
//   HttpAddUrl, HttpRemoveUrl and HttpCloseRequestQueue return once the change has reached
//   every loop: a removed prefix receives no further request and the connections the call
//   drops are closed.
// - Connections. One request at a time: the next request of a keep-alive connection is read
//   only after the previous response has been written out. Idle connections close after
//   IdleConnectionTimeoutMs; a request whose line and headers have not all arrived
//   HeaderWaitTimeoutMs after its first byte (or a new connection's first request after its
//   acceptance) is dropped; a body that arrives slower than MinBodyBytesPerSecond on average,
//   after a grace of HeaderWaitTimeoutMs, is dropped; a response that makes no progress
//   for IdleConnectionTimeoutMs is dropped.
// - Admission. So that one host cannot take every descriptor, a listening socket holds at
//   most MaxConnectionsPerAddress connections from one client address (more are closed as
//   they are accepted, after a 503 when the socket takes it at once), and the server at most
//   MaxConnections in all (0: two fifths of what the descriptor limit leaves after a reserve
//   of 128, since a connection may also hold the file it sends). At that cap a new
//   connection is still taken: the longest-held connection that is not being answered
//   (waiting for or reading a request) is closed for it, on the new connection's I/O loop or
//   else on the next loop that has one; only when none has one and the server is a quarter
//   over its cap is the new connection closed instead. A request line and headers above
//   MaxRequestHeaderBytes get 431 (414 when the URL alone is that long), a body above
//   MaxRequestBodyBytes 413, input the parser cannot read 400, an HTTP major version other
//   than 1 gets 505; each of these closes the connection. A client that disconnects is
//   dropped at once, also in the middle of a transfer. SIGPIPE never ends the process and
//   the program's own disposition is left alone: every socket write happens on an I/O
//   thread, each of which blocks SIGPIPE, and memory is sent with MSG_NOSIGNAL.
// - Ownership. RequestQueueHandle is a shared reference: copies may be used by several
//   threads; the queue closes when HttpCloseRequestQueue is called or the last copy goes.
//   A received HttpRequest is the caller's copy. Memory chunks are copied and file
//   descriptors duplicated during a send call, so the caller may free its buffers and close
//   its file (or delete a temporary file) as soon as the call returns.
// - Framing. The layer owns the headers that frame a message: it writes Date, Connection,
//   Content-Length and never Transfer-Encoding, whatever the caller puts there. Content-Length
//   is the caller's when given (a HEAD response keeps the GET's length); otherwise, for a
//   response sent complete in one call, the sum of its chunks. A response sent with
//   HTTP_SEND_RESPONSE_FLAG_MORE_DATA and no Content-Length is delimited by closing the
//   connection. A HEAD response never carries a body; 1xx, 204 and 304 never carry one
//   either. Keep-alive follows the request (HTTP/1.1 unless "close", HTTP/1.0 only with
//   "keep-alive") unless the caller sends HTTP_SEND_RESPONSE_FLAG_DISCONNECT or
//   "Connection: close", or the body falls short of its Content-Length.
// - Errors travel as Win32 error numbers (NO_ERROR and the constants below); nothing throws
//   and the layer logs nothing. A failure after a send call has returned (client gone, file
//   shrunk under the transfer) closes the connection, so the client sees a cut-off response.
// - Addresses. Prefix hosts are IPv4 literals, "localhost" (127.0.0.1), or "+" and "*" (every
//   address). Host names are not matched against the Host header; routing is by the
//   listening address, the port and the path. Port 0 picks a free port; HttpAddUrl reports
//   the prefix with the port it got.
// - Paths. HttpRequest::CookedUrl.AbsPath is percent-decoded with "." and ".." segments
//   resolved (never above "/"), and prefixes match it without regard to ASCII case. RawUrl is
//   the request target exactly as sent, for keys that must survive an escaped "/". A path
//   with a malformed escape or an escaped NUL is answered 400.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::httpapi {

// Win32 error numbers the layer returns.
inline constexpr uint32_t NO_ERROR = 0;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;           // HttpRemoveUrl: not registered on this queue
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;            // the port needs privileges
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;           // null or closed queue
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;        // no thread, descriptor or memory
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;       // the port is taken by another socket
inline constexpr uint32_t ERROR_HANDLE_EOF = 38;              // a file range beyond the file's end
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;           // a prefix other than http://
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;         // the prefix is registered already
inline constexpr uint32_t ERROR_MORE_DATA = 234;              // the request does not fit the buffer
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;      // the queue was closed
inline constexpr uint32_t ERROR_DLL_INIT_FAILED = 1114;       // HttpInitialize was not called
inline constexpr uint32_t ERROR_CONNECTION_INVALID = 1229;    // the request's connection is gone

// A short English text for the codes above; empty for others.
std::string_view HttpErrorText(uint32_t error);

struct HTTPAPI_VERSION {
    uint16_t HttpApiMajorVersion = 1;
    uint16_t HttpApiMinorVersion = 0;
};
inline constexpr HTTPAPI_VERSION HTTPAPI_VERSION_1{1, 0};
inline constexpr uint32_t HTTP_INITIALIZE_SERVER = 0x1;

using HTTP_REQUEST_ID = uint64_t;
using HTTP_CONNECTION_ID = uint64_t;
inline constexpr HTTP_REQUEST_ID HTTP_NULL_ID = 0;

struct HTTP_VERSION {
    uint16_t MajorVersion = 1;
    uint16_t MinorVersion = 1;
};

enum HTTP_VERB : int {
    HttpVerbUnparsed, HttpVerbUnknown, HttpVerbInvalid, HttpVerbOPTIONS, HttpVerbGET, HttpVerbHEAD,
    HttpVerbPOST, HttpVerbPUT, HttpVerbDELETE, HttpVerbTRACE, HttpVerbCONNECT, HttpVerbTRACK,
    HttpVerbMOVE, HttpVerbCOPY, HttpVerbPROPFIND, HttpVerbPROPPATCH, HttpVerbMKCOL, HttpVerbLOCK,
    HttpVerbUNLOCK, HttpVerbSEARCH, HttpVerbMaximum
};

// Header ids. Request and response ids share the numbers from 20 on, as in the API.
enum HTTP_HEADER_ID : int {
    HttpHeaderCacheControl, HttpHeaderConnection, HttpHeaderDate, HttpHeaderKeepAlive,
    HttpHeaderPragma, HttpHeaderTrailer, HttpHeaderTransferEncoding, HttpHeaderUpgrade,
    HttpHeaderVia, HttpHeaderWarning, HttpHeaderAllow, HttpHeaderContentLength,
    HttpHeaderContentType, HttpHeaderContentEncoding, HttpHeaderContentLanguage,
    HttpHeaderContentLocation, HttpHeaderContentMd5, HttpHeaderContentRange, HttpHeaderExpires,
    HttpHeaderLastModified,
    // request headers
    HttpHeaderAccept = 20, HttpHeaderAcceptCharset, HttpHeaderAcceptEncoding,
    HttpHeaderAcceptLanguage, HttpHeaderAuthorization, HttpHeaderCookie, HttpHeaderExpect,
    HttpHeaderFrom, HttpHeaderHost, HttpHeaderIfMatch, HttpHeaderIfModifiedSince,
    HttpHeaderIfNoneMatch, HttpHeaderIfRange, HttpHeaderIfUnmodifiedSince, HttpHeaderMaxForwards,
    HttpHeaderProxyAuthorization, HttpHeaderReferer, HttpHeaderRange, HttpHeaderTe,
    HttpHeaderTranslate, HttpHeaderUserAgent, HttpHeaderRequestMaximum,
    // response headers
    HttpHeaderAcceptRanges = 20, HttpHeaderAge, HttpHeaderEtag, HttpHeaderLocation,
    HttpHeaderProxyAuthenticate, HttpHeaderRetryAfter, HttpHeaderServer, HttpHeaderSetCookie,
    HttpHeaderVary, HttpHeaderWwwAuthenticate, HttpHeaderResponseMaximum
};

// Names for logs and for writing headers: the enumerator name ("HttpVerbGET",
// "HttpHeaderRange") and the name on the wire ("GET", "Range"); empty outside the tables.
std::string_view VerbEnumName(HTTP_VERB verb);
std::string_view VerbWireName(HTTP_VERB verb);
std::string_view RequestHeaderEnumName(int id);
std::string_view RequestHeaderWireName(int id);
std::string_view ResponseHeaderEnumName(int id);
std::string_view ResponseHeaderWireName(int id);
// The id of a request header name (any case); -1 when it is not one of the known headers.
int FindRequestHeader(std::string_view name);
// The standard reason phrase of a status ("Not Found"); "Unknown" for codes without one.
std::string_view ReasonPhrase(uint16_t status);

struct HttpUnknownHeader {
    std::string Name;
    std::string RawValue;
};

struct HttpRequestHeaders {
    std::vector<HttpUnknownHeader> UnknownHeaders;    // in arrival order
    // Indexed by HTTP_HEADER_ID; empty when absent. Repeated headers are joined with ", ".
    std::array<std::string, HttpHeaderRequestMaximum> KnownHeaders;
};

struct HttpResponseHeaders {
    std::vector<HttpUnknownHeader> UnknownHeaders;
    std::array<std::string, HttpHeaderResponseMaximum> KnownHeaders;   // empty: not sent
};

struct HttpCookedUrl {
    std::string FullUrl;       // "http://" host ":" port AbsPath QueryString
    std::string Host;          // from the Host header (the local address when none), port removed
    std::string AbsPath;       // percent-decoded, dot segments resolved, begins with "/"
    std::string QueryString;   // "?..." as sent, or empty
};

struct HttpTransportAddress {
    uint32_t Ipv4 = 0;         // network byte order, as inet_addr gives it
    uint16_t Port = 0;         // host byte order
    std::string ToString() const;   // dotted address
};

struct HttpTransportAddresses {
    HttpTransportAddress RemoteAddress;
    HttpTransportAddress LocalAddress;
};

inline constexpr uint32_t HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS = 0x1;

struct HttpRequest {
    uint32_t Flags = 0;
    HTTP_CONNECTION_ID ConnectionId = 0;
    HTTP_REQUEST_ID RequestId = HTTP_NULL_ID;
    uint64_t UrlContext = 0;
    HTTP_VERSION Version;
    HTTP_VERB Verb = HttpVerbUnparsed;
    std::string UnknownVerb;   // the method for HttpVerbUnknown (SUBSCRIBE, NOTIFY, ...)
    std::string RawUrl;        // the request target as sent
    HttpCookedUrl CookedUrl;
    HttpTransportAddresses Address;
    HttpRequestHeaders Headers;
    uint64_t BytesReceived = 0;   // request line, headers and body as they came in
    // The whole body (bodies are read before the request is handed over), present when the
    // receive call asked for HTTP_RECEIVE_REQUEST_FLAG_COPY_BODY; otherwise empty and
    // HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS tells that the request had one.
    std::string EntityBody;
    HTTP_CONNECTION_ID RawConnectionId = 0;
};

// The receive buffer a request needs: a fixed part plus its strings and copied body.
// HttpReceiveHttpRequest answers ERROR_MORE_DATA with this size when the caller's is smaller.
inline constexpr uint32_t kHttpRequestFixedBytes = 512;
uint32_t HttpRequestBufferSize(const HttpRequest& request, bool withBody);

enum HTTP_DATA_CHUNK_TYPE : int { HttpDataChunkFromMemory, HttpDataChunkFromFileHandle };

inline constexpr uint64_t HTTP_BYTE_RANGE_TO_EOF = ~uint64_t{0};

struct HTTP_BYTE_RANGE {
    uint64_t StartingOffset = 0;
    uint64_t Length = HTTP_BYTE_RANGE_TO_EOF;
};

// One piece of a response body. Neither the memory nor the descriptor is owned by the chunk.
struct HttpDataChunk {
    HTTP_DATA_CHUNK_TYPE DataChunkType = HttpDataChunkFromMemory;
    struct {
        const void* pBuffer = nullptr;
        uint32_t BufferLength = 0;
    } FromMemory;
    struct {
        HTTP_BYTE_RANGE ByteRange;
        int FileHandle = -1;   // a regular file open for reading
    } FromFileHandle;

    static HttpDataChunk Memory(std::string_view bytes);
    static HttpDataChunk File(int fd, uint64_t offset = 0, uint64_t length = HTTP_BYTE_RANGE_TO_EOF);
};

struct HttpResponse {
    uint32_t Flags = 0;
    HTTP_VERSION Version;      // not used: the layer answers HTTP/1.1
    uint16_t StatusCode = 200;
    std::string Reason;        // empty: the standard phrase
    HttpResponseHeaders Headers;
    std::vector<HttpDataChunk> EntityChunks;
};

// Told when a response has gone out (see HttpSendHttpResponse): NO_ERROR, or
// ERROR_CONNECTION_INVALID when its connection closed first.
using HttpSendCompletion = std::function<void(uint32_t error)>;

inline constexpr uint32_t HTTP_RECEIVE_REQUEST_FLAG_COPY_BODY = 0x1;
inline constexpr uint32_t HTTP_SEND_RESPONSE_FLAG_DISCONNECT = 0x1;
inline constexpr uint32_t HTTP_SEND_RESPONSE_FLAG_MORE_DATA = 0x2;

// Process-wide limits and time-outs. Time-outs and the queue length apply from the next
// check on (within 100 ms); the header and body sizes to connections accepted afterwards.
struct HttpServerLimits {
    uint32_t IdleConnectionTimeoutMs = 30000;      // keep-alive idle, stalled responses
    uint32_t HeaderWaitTimeoutMs = 15000;          // request line and headers
    uint32_t MaxRequestHeaderBytes = 16384;        // request line and headers
    uint64_t MaxRequestBodyBytes = 1024 * 1024;
    uint32_t MaxQueueLength = 1000;                // requests waiting in one queue
    uint32_t LingerTimeoutMs = 2000;               // reading what a refused client still sends
    uint32_t MinBodyBytesPerSecond = 1024;         // average, after HeaderWaitTimeoutMs of grace
    uint32_t MaxConnectionsPerAddress = 64;        // per client address and listening socket
    uint32_t MaxConnections = 0;                   // 0: from the descriptor limit
};
// ERROR_INVALID_PARAMETER for a zero time-out, size, rate or per-address count.
// The cap on connections in all that `limits` gives in this process now.
size_t HttpConnectionCap(const HttpServerLimits& limits);
// Raises the soft descriptor limit to the hard one (a server wants every descriptor it may
// have); returns the soft limit in force afterwards.
uint64_t RaiseDescriptorLimit();
uint32_t HttpSetServerLimits(const HttpServerLimits& limits);
HttpServerLimits HttpGetServerLimits();

class RequestQueue;
using RequestQueueHandle = std::shared_ptr<RequestQueue>;

// Starts (first call) or counts (later calls) the use of the server. `flags` must hold
// HTTP_INITIALIZE_SERVER; the major version must be 1. ERROR_NOT_ENOUGH_MEMORY when an I/O
// thread or its descriptors cannot be made.
uint32_t HttpInitialize(HTTPAPI_VERSION version, uint32_t flags);
// Ends one use; the last one closes every queue (blocked receivers get
// ERROR_OPERATION_ABORTED), every listening socket and connection, and stops the I/O threads.
uint32_t HttpTerminate(uint32_t flags);

// A new queue in `queue` (reset to null first). ERROR_DLL_INIT_FAILED before HttpInitialize.
uint32_t HttpCreateHttpHandle(RequestQueueHandle* queue, uint32_t reserved = 0);
// Closes the queue for every holder: its prefixes are removed, a blocked or later receive
// gets ERROR_OPERATION_ABORTED, and the connections of requests it still holds (waiting or
// received and not fully answered) are dropped. Closing twice is harmless.
uint32_t HttpCloseRequestQueue(const RequestQueueHandle& queue);

// Registers "http://host:port/path/" (the path ends with "/") on the queue. `registeredUrl`,
// when given, receives the prefix as registered, with the port that port 0 got.
// ERROR_INVALID_PARAMETER for a malformed prefix, ERROR_NOT_SUPPORTED for another scheme,
// ERROR_ALREADY_EXISTS when any queue has the same host, port and path, ERROR_SHARING_VIOLATION
// when the port is held by another socket, ERROR_ACCESS_DENIED when it needs privileges.
uint32_t HttpAddUrl(const RequestQueueHandle& queue, std::string_view fullyQualifiedUrl,
                    std::string* registeredUrl = nullptr);
// Removes a prefix of this queue, given as registered or as passed to HttpAddUrl.
uint32_t HttpRemoveUrl(const RequestQueueHandle& queue, std::string_view fullyQualifiedUrl);

// Waits for the next request (requestId HTTP_NULL_ID) or takes up again the request whose id a
// previous ERROR_MORE_DATA gave. When HttpRequestBufferSize of the request exceeds
// `requestBufferLength`, only request->RequestId is set, *bytesReturned receives the size
// needed and the result is ERROR_MORE_DATA; the request waits under its id. Otherwise the
// request is copied into *request and *bytesReturned is its size. ERROR_CONNECTION_INVALID when
// the id is unknown or its connection has gone; ERROR_OPERATION_ABORTED once the queue is closed.
uint32_t HttpReceiveHttpRequest(const RequestQueueHandle& queue, HTTP_REQUEST_ID requestId, uint32_t flags,
                                HttpRequest* request, uint32_t requestBufferLength,
                                uint32_t* bytesReturned);

// Sends the status line and headers, with the response's entity chunks after them. Without
// HTTP_SEND_RESPONSE_FLAG_MORE_DATA the response is complete; with it, the body follows in
// HttpSendResponseEntityBody calls. ERROR_INVALID_PARAMETER for a second response to the same
// request, a CR or LF in the reason or a header, an unreadable Content-Length, or a chunk
// that is not memory or a regular file; ERROR_HANDLE_EOF for a file range past the file's end.
// ERROR_CONNECTION_INVALID when the request is unknown, answered already or its client gone.
//
// `written`, when given, is the completion of the whole response (this part and any that
// follow): it runs once, on an I/O thread (or on the thread that ends the server), when the
// response's last byte has been handed to the socket, with NO_ERROR, or with
// ERROR_CONNECTION_INVALID when the connection closes before that. It runs only when the call
// returns NO_ERROR. It must not block: the connections of its loop wait for it.
uint32_t HttpSendHttpResponse(const RequestQueueHandle& queue, HTTP_REQUEST_ID requestId, uint32_t flags,
                              const HttpResponse& response, HttpSendCompletion written = {});
// More body for a response sent with HTTP_SEND_RESPONSE_FLAG_MORE_DATA; without that flag
// here, the response is complete. ERROR_INVALID_PARAMETER before the response, or when the
// body would exceed the response's Content-Length; errors otherwise as above. `written` as
// for HttpSendHttpResponse.
uint32_t HttpSendResponseEntityBody(const RequestQueueHandle& queue, HTTP_REQUEST_ID requestId, uint32_t flags,
                                    std::span<const HttpDataChunk> chunks, HttpSendCompletion written = {});

// Connections open now (accepted and not yet closed), for tests and benchmarks.
size_t HttpOpenConnectionCount();

} // namespace platform::httpapi
