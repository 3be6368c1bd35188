/*
 * Runs an HTTP server over one folder with a receive thread and a pool of workers. The receive
 * thread moves each request into a deque guarded by one mutex and wakes a worker, which answers it
 * outside the lock as an echo, a bare status or a file. Start sets up the queue and base URL
 * before any thread exists. Stop ends the receiver first and the workers second, so requests
 * already queued are still answered by the pool.
 */
#include "TestFileServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

using namespace platform::httpapi;

namespace zorvan::test {
namespace {

constexpr uint32_t kFirstBufferSize = 2512;

// "bytes=a-b" or "bytes=a-" within a file of `size` bytes; false for anything else.
bool SimpleRange(const std::string& header, uint64_t size, uint64_t& offset, uint64_t& length)
{
    const std::string prefix = "bytes=";
    // An empty file has no byte to name, and size - 1 below would wrap around at zero.
    if (header.compare(0, prefix.size(), prefix) != 0 || size == 0)
        return false;
    const std::string spec = header.substr(prefix.size());
    const size_t dash = spec.find('-');
    // A leading dash is the suffix form, such as "bytes=-500", which is refused; the caller then
    // sends the whole file with 200.
    if (dash == std::string::npos || dash == 0)
        return false;
    // Starting at the final byte covers the open form: with size 1000, "bytes=200-" leaves last at
    // 999 and gives length 800.
    uint64_t first = 0, last = size - 1;
    if (std::from_chars(spec.data(), spec.data() + dash, first).ec != std::errc())
        return false;
    if (dash + 1 < spec.size() && std::from_chars(spec.data() + dash + 1, spec.data() + spec.size(), last).ec != std::errc())
        return false;
    if (first >= size || last < first)
        return false;
    // An end beyond the file is cut, not refused: with size 1000, "bytes=900-5000" gives last 999
    // and length 100.
    last = std::min(last, size - 1);
    // The outputs are written only on success, so the caller's whole-file defaults survive a false
    // result.
    offset = first;
    length = last - first + 1;
    return true;
}

} // namespace

TestFileServer::TestFileServer(std::filesystem::path folder, int workers)
    : m_folder(std::move(folder)), m_workerCount(workers)
{
}

TestFileServer::~TestFileServer()
{
    // Destroying a joinable std::thread terminates the process, so the threads are joined here.
    // This also works after an explicit Stop or a Start that failed halfway, as each step there
    // acts only on what exists.
    Stop();
}

uint32_t TestFileServer::Start()
{
    uint32_t error = HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_SERVER);
    if (error != NO_ERROR)
        return error;
    // Set before the later steps can fail, so that Stop still pairs this initialisation with
    // HttpTerminate.
    m_initialized = true;
    if ((error = HttpCreateHttpHandle(&m_queue)) != NO_ERROR)
        return error;
    std::string registered;
    if ((error = HttpAddUrl(m_queue, "http://127.0.0.1:0/files/", &registered)) != NO_ERROR)
        return error;
    const size_t colon = registered.rfind(':');
    m_port = static_cast<uint16_t>(std::stoi(registered.substr(colon + 1)));
    m_base = registered;
    // Threads start last: they use m_queue without a lock, and the early returns above leave none
    // running.
    m_receiver = std::thread([this] { ReceiveLoop(); });
    for (int i = 0; i < m_workerCount; ++i)
        m_workers.emplace_back([this] { WorkerLoop(); });
    return NO_ERROR;
}

void TestFileServer::Stop()
{
    // The receiver leaves its loop only on ERROR_OPERATION_ABORTED, so the close must come before
    // the join.
    if (m_queue)
        HttpCloseRequestQueue(m_queue);
    if (m_receiver.joinable())
        m_receiver.join();
    {
        // Changing the flag under the lock keeps a worker from missing the wake-up between testing
        // its condition and falling asleep.
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_ready.notify_all();
    for (auto& worker : m_workers)
        worker.join();
    m_workers.clear();
    // Workers send through the queue handle, so it is released only after they have all been
    // joined.
    m_queue.reset();
    if (m_initialized)
        HttpTerminate(HTTP_INITIALIZE_SERVER);
    m_initialized = false;
}

std::string TestFileServer::Url(const std::string& name) const
{
    // The name is appended as it stands, without percent-encoding.
    return m_base + name;
}

void TestFileServer::ReceiveLoop()
{
    uint32_t bufferSize = kFirstBufferSize;
    HTTP_REQUEST_ID requestId = HTTP_NULL_ID;
    while (true) {
        HttpRequest request;
        uint32_t needed = 0;
        const uint32_t error = HttpReceiveHttpRequest(m_queue, requestId, HTTP_RECEIVE_REQUEST_FLAG_COPY_BODY,
                                                      &request, bufferSize, &needed);
        if (error == NO_ERROR) {
            {
                std::lock_guard lock(m_lock);
                m_work.push_back(std::move(request));
            }
            // Notified after the lock is released, so the woken worker does not run straight into
            // a held mutex.
            m_ready.notify_one();
            requestId = HTTP_NULL_ID;
        } else if (error == ERROR_MORE_DATA) {
            // Asking again by id fetches the same request with enough room. If 6000 bytes are
            // needed, the next call offers 6000, and later requests keep that size.
            requestId = request.RequestId;
            bufferSize = needed;
            // Only growth is recorded, so the value stays 0 while every request fits the first
            // buffer. This thread is the sole writer, which makes the separate compare and store
            // sufficient.
            if (needed > m_largestBuffer)
                m_largestBuffer = needed;
        } else if (error == ERROR_CONNECTION_INVALID && requestId != HTTP_NULL_ID) {
            // The request awaiting its larger buffer went away with its connection, so the loop
            // returns to taking whichever comes next.
            requestId = HTTP_NULL_ID;
        } else if (error == ERROR_OPERATION_ABORTED) {
            return;
        }
    }
}

void TestFileServer::WorkerLoop()
{
    while (true) {
        HttpRequest request;
        {
            std::unique_lock lock(m_lock);
            m_ready.wait(lock, [this] { return m_stopping || !m_work.empty(); });
            // Testing the deque rather than the flag lets workers drain the remaining requests
            // before they leave.
            if (m_work.empty())
                return;
            request = std::move(m_work.front());
            m_work.pop_front();
        }
        // Counted before the answer goes out: a client that has read its answer must find it
        // counted, while counting after the send left a moment where it was not.
        ++m_answered;
        Handle(request);
    }
}

void TestFileServer::Handle(const HttpRequest& request)
{
    const std::string prefix = "/files/";
    const std::string name = request.CookedUrl.AbsPath.substr(prefix.size());
    // Tested before the verb check so that every verb reaches the echo; a file named "echo" cannot
    // be fetched.
    if (name == "echo")
        return SendEcho(request);
    if (request.Verb != HttpVerbGET && request.Verb != HttpVerbHEAD)
        return SendStatus(request, 501);
    SendFile(request, name);
}

void TestFileServer::SendStatus(const HttpRequest& request, uint16_t status)
{
    HttpResponse response;
    response.StatusCode = status;
    response.Headers.KnownHeaders[HttpHeaderContentType] = "text/html";
    response.Headers.UnknownHeaders.push_back({"X-Connection-Id", std::to_string(request.ConnectionId)});
    HttpSendHttpResponse(m_queue, request.RequestId, 0, response);
}

void TestFileServer::SendEcho(const HttpRequest& request)
{
    std::string verb(VerbWireName(request.Verb));
    // A verb without a wire name is echoed from the text kept in the request.
    if (verb.empty())
        verb = request.UnknownVerb;
    std::string nt;
    for (const auto& header : request.Headers.UnknownHeaders)
        if (header.Name == "NT")
            nt = header.RawValue;
    const std::string body = verb + "\n" + request.RawUrl + "\n" + nt + "\n" +
                             std::to_string(request.EntityBody.size()) + "\n";
    HttpResponse response;
    response.Headers.KnownHeaders[HttpHeaderContentType] = "text/plain";
    response.Headers.UnknownHeaders.push_back({"X-Connection-Id", std::to_string(request.ConnectionId)});
    response.EntityChunks.push_back(HttpDataChunk::Memory(body));
    HttpSendHttpResponse(m_queue, request.RequestId, 0, response);
}

void TestFileServer::SendFile(const HttpRequest& request, const std::string& name)
{
    const std::filesystem::path path = m_folder / name;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file test
    // then turns it into a 404. Using fstat on the descriptor ties type and size to the file
    // actually opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        return SendStatus(request, 404);
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    uint64_t offset = 0, length = size;
    HttpResponse response;
    response.StatusCode = 200;
    if (SimpleRange(request.Headers.KnownHeaders[HttpHeaderRange], size, offset, length)) {
        response.StatusCode = 206;
        response.Headers.KnownHeaders[HttpHeaderContentRange] = "bytes " + std::to_string(offset) + "-" +
                                                                 std::to_string(offset + length - 1) + "/" +
                                                                 std::to_string(size);
    }
    // Set explicitly because the headers leave before the body, and for HEAD no body follows.
    response.Headers.KnownHeaders[HttpHeaderContentLength] = std::to_string(length);
    response.Headers.KnownHeaders[HttpHeaderContentType] = "application/octet-stream";
    response.Headers.KnownHeaders[HttpHeaderAcceptRanges] = "bytes";
    response.Headers.UnknownHeaders.push_back({"X-Connection-Id", std::to_string(request.ConnectionId)});

    if (request.Verb == HttpVerbHEAD) {
        HttpSendHttpResponse(m_queue, request.RequestId, 0, response);
        ::close(fd);
        return;
    }
    if (HttpSendHttpResponse(m_queue, request.RequestId, HTTP_SEND_RESPONSE_FLAG_MORE_DATA, response) != NO_ERROR) {
        ::close(fd);
        return;
    }
    // The body as a list of file chunks, the way the media server cuts it: chunk size 2048
    // growing tenfold while the list would be longer than 9,998 entries.
    uint64_t chunk = 2048;
    // For 100,000,000 bytes the first quotient is 48,828, so the chunk becomes 20,480 and the
    // quotient 4,882.
    while (length / chunk > 9998)
        chunk *= 10;
    std::vector<HttpDataChunk> chunks;
    for (uint64_t at = 0; at < length; at += chunk)
        chunks.push_back(HttpDataChunk::File(fd, offset + at, std::min(chunk, length - at)));
    // Flag 0 ends the answer begun with the more-data flag, so the call is made even when an empty
    // file gives no chunks.
    HttpSendResponseEntityBody(m_queue, request.RequestId, 0, chunks);
    ::close(fd);   // the layer keeps its own descriptor
}

} // namespace zorvan::test
