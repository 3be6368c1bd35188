// The HTTP functions: argument checks, the counted server, and responses made ready for the
// I/O loops (status line and framing headers formatted, memory copied, files duplicated).
#include "platform/httpapi/HttpApi.h"

#include "platform/httpapi/HttpService.h"
#include "platform/httpapi/Output.h"
#include "platform/httpapi/RequestQueue.h"
#include "platform/win/CodePage.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <mutex>

namespace platform::httpapi {
namespace {

// Puts a C-style HTTP server interface over the shared service object and its request queues. Most
// calls check their arguments, turn a queue handle into its service and pass the work on; the real
// work here is in Send, which both response calls share. It finds the request's channel, turns
// chunks into output segments, decides framing and connection reuse, and posts the result. What
// the first send decides stays in the channel for later body sends, so the headers have to go
// first and the channel's lock is held throughout. The server limits are a separate global under
// their own lock.
std::mutex g_limitsLock;
HttpServerLimits g_limits;

// The characters HTTP allows in a header name. A space or colon is not among them, so a name
// cannot run into its value.
bool IsTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header value or reason may hold no line break and no NUL: either would let the text
// end the header early and write headers, or a whole response, of its own.
bool IsSafeText(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool AreSafeHeaders(const HttpResponse& response)
{
    if (!IsSafeText(response.Reason))
        return false;
    for (const auto& value : response.Headers.KnownHeaders)
        if (!IsSafeText(value))
            return false;
    for (const auto& header : response.Headers.UnknownHeaders) {
        if (header.Name.empty() || !IsSafeText(header.RawValue))
            return false;
        for (char c : header.Name)
            if (!IsTokenChar(c))
                return false;
    }
    return true;
}

// The caller's Content-Length, from the known header or an unknown header of that name.
// False when one is given and is not a plain decimal number.
bool CallerContentLength(const HttpResponse& response, std::optional<uint64_t>& length)
{
    length.reset();
    std::string_view text = response.Headers.KnownHeaders[HttpHeaderContentLength];
    // An unknown header of this name overrides the known one, and the last of several wins.
    for (const auto& header : response.Headers.UnknownHeaders)
        if (platform::win::EqualsNoCase(header.Name, "Content-Length"))
            text = header.RawValue;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    // An empty or blank value counts as not given, so length stays unset and the result is true.
    if (text.empty())
        return true;
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be digits: "12x" stops early, "-1" and "+1" do not parse, and a number
    // too big for 64 bits gives a range error.
    if (ec != std::errc() || end != text.data() + text.size())
        return false;
    length = value;
    return true;
}

bool CallerWantsClose(const HttpResponse& response)
{
    const std::string lower = platform::win::AsciiLower(response.Headers.KnownHeaders[HttpHeaderConnection]);
    // A case-blind substring search, so "Keep-Alive, Close" counts too.
    return lower.find("close") != std::string::npos;
}

bool StatusHasBody(uint16_t status)
{
    // HTTP gives 1xx, 204 and 304 responses no body whatever their headers say.
    return status >= 200 && status != 204 && status != 304;
}

// Both send calls: `response` is null for HttpSendResponseEntityBody.
uint32_t Send(const RequestQueueHandle& queue, HTTP_REQUEST_ID requestId, uint32_t flags,
              const HttpResponse* response, std::span<const HttpDataChunk> chunks, HttpSendCompletion written)
{
    if (!queue)
        return ERROR_INVALID_HANDLE;
    std::shared_ptr<ResponseChannel> channel;
    if (const uint32_t error = queue->FindChannel(requestId, channel); error != NO_ERROR)
        return error;
    // The queue holds the service only weakly, so after the service has gone a send fails here
    // instead of using a dead object.
    const auto service = queue->service().lock();
    if (!service)
        return ERROR_INVALID_HANDLE;

    // Held until the output is posted, so two sends for one request cannot interleave their byte
    // counts or swap their order.
    std::lock_guard lock(channel->lock);
    const bool final = (flags & HTTP_SEND_RESPONSE_FLAG_MORE_DATA) == 0;
    OutputSegments segments;
    uint64_t bodyLength = 0;
    if (const uint32_t error = SegmentsFromChunks(chunks, segments, bodyLength); error != NO_ERROR)
        return error;

    std::string head;
    if (response) {
        // The head can go out once per request; a second response for the same id is refused.
        if (channel->headersSent || response->StatusCode < 100 || response->StatusCode > 999 ||
            !AreSafeHeaders(*response))
            return ERROR_INVALID_PARAMETER;
        std::optional<uint64_t> length;
        if (!CallerContentLength(*response, length))
            return ERROR_INVALID_PARAMETER;
        const bool statusHasBody = StatusHasBody(response->StatusCode);
        // Fills in a length only when this send is the whole response. A HEAD answer with no
        // chunks gets none, since a length of 0 would misstate the size a GET would have.
        if (!length && final && (statusHasBody && (!channel->isHead || bodyLength > 0)))
            length = bodyLength;
        channel->bodyAllowed = statusHasBody && !channel->isHead;
        channel->declaredLength = channel->bodyAllowed ? length : std::optional<uint64_t>(0);
        // With more data to come and no length given, only the end of the connection can mark the
        // end of the body, so keep-alive is ruled out below.
        const bool delimitedByClose = channel->bodyAllowed && !length;
        const bool keepAlive = channel->clientKeepAlive && !(flags & HTTP_SEND_RESPONSE_FLAG_DISCONNECT) &&
                               !CallerWantsClose(*response) && !delimitedByClose;
        channel->closeAfter = !keepAlive;
        head = FormatResponseHead({response->StatusCode, response->Reason, &response->Headers,
                                   statusHasBody ? length : std::nullopt, keepAlive});
    } else if (!channel->headersSent) {
        return ERROR_INVALID_PARAMETER;
    }

    if (!channel->bodyAllowed) {
        // Body bytes given for a HEAD request or a bodiless status are dropped without an error,
        // and the head still goes out.
        segments.clear();
    } else {
        // With 10 bytes declared and 6 sent, another 5 would make 11 and are refused before they
        // count. If a final send brings only 3, the total of 9 falls short and the connection
        // closes.
        if (channel->declaredLength && channel->bodyBytes + bodyLength > *channel->declaredLength)
            return ERROR_INVALID_PARAMETER;
        channel->bodyBytes += bodyLength;
        // A body that ends short of its Content-Length can only be told by closing.
        if (final && channel->declaredLength && channel->bodyBytes < *channel->declaredLength)
            channel->closeAfter = true;
    }
    if (response) {
        channel->headersSent = true;
        OutputSegment headSegment;
        headSegment.bytes = std::move(head);
        // The head goes in front of the body segments so that both leave in one post.
        segments.insert(segments.begin(), std::move(headSegment));
    }
    if (final)
        queue->Retire(requestId);
    if (!service->PostResponse(channel->connectionId, requestId, std::move(segments), final, channel->closeAfter,
                               std::move(written)))
        return ERROR_INVALID_HANDLE;
    return NO_ERROR;
}

} // namespace

uint32_t HttpSetServerLimits(const HttpServerLimits& limits)
{
    // A zero in any of these refuses the whole set and keeps the old limits. MaxConnections is not
    // tested, because there 0 means "work it out" in HttpConnectionCap.
    if (limits.IdleConnectionTimeoutMs == 0 || limits.HeaderWaitTimeoutMs == 0 || limits.MaxRequestHeaderBytes == 0 ||
        limits.MaxRequestBodyBytes == 0 || limits.MaxQueueLength == 0 || limits.LingerTimeoutMs == 0 ||
        limits.MinBodyBytesPerSecond == 0 || limits.MaxConnectionsPerAddress == 0)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(g_limitsLock);
    g_limits = limits;
    return NO_ERROR;
}

HttpServerLimits HttpGetServerLimits()
{
    std::lock_guard lock(g_limitsLock);
    // Returns a copy, so the caller's limits do not follow a later HttpSetServerLimits.
    return g_limits;
}

size_t HttpConnectionCap(const HttpServerLimits& limits)
{
    if (limits.MaxConnections != 0)
        return limits.MaxConnections;
    // Each connection may hold a second descriptor (the file it sends), and the server may
    // run a quarter over the cap for a moment while room is made; the reserve keeps
    // descriptors for the database, the listeners, the event sockets and renderings.
    constexpr uint64_t kReserve = 128;
    constexpr uint64_t kFloor = 16;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 65536;
    const uint64_t soft = limit.rlim_cur;
    // Two descriptors per connection and a quarter extra make 2.5 each, hence the 2/5. A soft
    // limit of 1024 gives 896 * 2 / 5 = 358; one of 160 gives 12, raised to the floor of 16. The
    // comparison keeps the unsigned subtraction from wrapping at 128 or less.
    return static_cast<size_t>(std::max(kFloor, soft > kReserve ? (soft - kReserve) * 2 / 5 : 0));
}

uint64_t RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    // A process may raise its soft limit up to the hard one without privileges. If that fails, the
    // old soft limit stays and is returned; 0 means it could not be read.
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur;
}

uint32_t HttpInitialize(HTTPAPI_VERSION version, uint32_t flags)
{
    // Only the major version is compared, and the server flag must be set.
    if (version.HttpApiMajorVersion != 1 || !(flags & HTTP_INITIALIZE_SERVER))
        return ERROR_INVALID_PARAMETER;
    return HttpService::Initialize();
}

uint32_t HttpTerminate(uint32_t flags)
{
    if (!(flags & HTTP_INITIALIZE_SERVER))
        return ERROR_INVALID_PARAMETER;
    return HttpService::Terminate();
}

uint32_t HttpCreateHttpHandle(RequestQueueHandle* queue, uint32_t /*reserved*/)
{
    if (!queue)
        return ERROR_INVALID_PARAMETER;
    // Cleared first, so after a failure the caller holds no queue, not even the one it passed in.
    queue->reset();
    const auto service = HttpService::Current();
    if (!service)
        return ERROR_DLL_INIT_FAILED;
    *queue = service->CreateQueue();
    return NO_ERROR;
}

uint32_t HttpCloseRequestQueue(const RequestQueueHandle& queue)
{
    if (!queue)
        return ERROR_INVALID_HANDLE;
    queue->Close();
    return NO_ERROR;
}

uint32_t HttpAddUrl(const RequestQueueHandle& queue, std::string_view fullyQualifiedUrl, std::string* registeredUrl)
{
    if (!queue || queue->IsClosed())
        return ERROR_INVALID_HANDLE;
    const auto service = queue->service().lock();
    if (!service)
        return ERROR_INVALID_HANDLE;
    return service->AddUrl(queue, fullyQualifiedUrl, registeredUrl);
}

uint32_t HttpRemoveUrl(const RequestQueueHandle& queue, std::string_view fullyQualifiedUrl)
{
    if (!queue || queue->IsClosed())
        return ERROR_INVALID_HANDLE;
    const auto service = queue->service().lock();
    if (!service)
        return ERROR_INVALID_HANDLE;
    return service->RemoveUrl(queue.get(), fullyQualifiedUrl);
}

uint32_t HttpReceiveHttpRequest(const RequestQueueHandle& queue, HTTP_REQUEST_ID requestId, uint32_t flags,
                                HttpRequest* request, uint32_t requestBufferLength, uint32_t* bytesReturned)
{
    if (!queue)
        return ERROR_INVALID_HANDLE;
    return queue->Receive(requestId, flags, request, requestBufferLength, bytesReturned);
}

uint32_t HttpSendHttpResponse(const RequestQueueHandle& queue, HTTP_REQUEST_ID requestId, uint32_t flags,
                              const HttpResponse& response, HttpSendCompletion written)
{
    return Send(queue, requestId, flags, &response, response.EntityChunks, std::move(written));
}

uint32_t HttpSendResponseEntityBody(const RequestQueueHandle& queue, HTTP_REQUEST_ID requestId, uint32_t flags,
                                    std::span<const HttpDataChunk> chunks, HttpSendCompletion written)
{
    // The null response marks a continuation: Send refuses it until the headers have been sent.
    return Send(queue, requestId, flags, nullptr, chunks, std::move(written));
}

size_t HttpOpenConnectionCount()
{
    const auto service = HttpService::Current();
    // Reads as 0 when no service is running, so it may be called before HttpInitialize.
    return service ? service->ConnectionCount() : 0;
}

} // namespace platform::httpapi
