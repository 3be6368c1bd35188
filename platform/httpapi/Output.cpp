/*
 * Prepares what goes out on a connection: the chunks of a send call become segments that own their
 * data, and response heads become text. SegmentsFromChunks walks the chunks in order and stops at
 * the first bad one, leaving in its outputs what it had built so far, so they count only after
 * NO_ERROR. FormatStatusResponse builds on FormatResponseHead, which stamps each head with
 * HttpDate.
 */
#include "platform/httpapi/Output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

namespace platform::httpapi {

OwnedFile::~OwnedFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

uint32_t SegmentsFromChunks(std::span<const HttpDataChunk> chunks, OutputSegments& out, uint64_t& total)
{
    out.clear();
    total = 0;
    // Chunks naming the same descriptor share one OwnedFile and one size reading, which is why the
    // merge test below can compare pointers.
    std::map<int, std::pair<std::shared_ptr<OwnedFile>, uint64_t>> files;   // caller's fd -> ours, size
    for (const HttpDataChunk& chunk : chunks) {
        if (chunk.DataChunkType == HttpDataChunkFromMemory) {
            const auto& memory = chunk.FromMemory;
            // Comes before the null test, so a null buffer of length 0 is skipped rather than
            // refused.
            if (memory.BufferLength == 0)
                continue;
            if (!memory.pBuffer)
                return ERROR_INVALID_PARAMETER;
            const char* bytes = static_cast<const char*>(memory.pBuffer);
            if (!out.empty() && !out.back().IsFile())
                out.back().bytes.append(bytes, memory.BufferLength);
            else
                out.push_back({std::string(bytes, memory.BufferLength), nullptr, 0, 0});
            total += memory.BufferLength;
            continue;
        }
        if (chunk.DataChunkType != HttpDataChunkFromFileHandle)
            return ERROR_INVALID_PARAMETER;

        const int fd = chunk.FromFileHandle.FileHandle;
        auto found = files.find(fd);
        if (found == files.end()) {
            struct stat info {};
            if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
                return ERROR_INVALID_PARAMETER;
            // The access mode is a value, not a flag, so it is masked out and compared; a file
            // open only for writing could not be read for sending.
            if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY)
                return ERROR_INVALID_PARAMETER;
            const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (copy < 0)
                return ERROR_NOT_ENOUGH_MEMORY;
            found = files.emplace(fd, std::make_pair(std::make_shared<OwnedFile>(copy),
                                                     static_cast<uint64_t>(info.st_size))).first;
        }
        const auto& [file, size] = found->second;
        const HTTP_BYTE_RANGE& range = chunk.FromFileHandle.ByteRange;
        // Must come before the subtractions below, which would wrap around for an offset past the
        // end. With size 100, offset 100 passes and leaves 0 bytes, while 101 gives
        // ERROR_HANDLE_EOF.
        if (range.StartingOffset > size)
            return ERROR_HANDLE_EOF;
        uint64_t length = range.Length;
        if (length == HTTP_BYTE_RANGE_TO_EOF)
            length = size - range.StartingOffset;
        else if (length > size - range.StartingOffset)
            return ERROR_HANDLE_EOF;
        if (length == 0)
            continue;
        OutputSegment* last = out.empty() ? nullptr : &out.back();
        // Only the last segment is tried, which keeps the body in chunk order: offset 0 length 100
        // followed by offset 100 length 50 becomes one range of 150.
        if (last && last->file == file && last->offset + last->length == range.StartingOffset)
            last->length += length;
        else
            out.push_back({{}, file, range.StartingOffset, length});
        total += length;
    }
    return NO_ERROR;
}

std::string HttpDate(std::time_t time)
{
    // Fixed tables rather than strftime, whose day and month names follow the locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7], utc.tm_mday,
                  kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::string FormatResponseHead(const ResponseHead& head)
{
    std::string text = "HTTP/1.1 " + std::to_string(head.status) + " ";
    text += head.reason.empty() ? ReasonPhrase(head.status) : head.reason;
    text += "\r\n";
    auto add = [&text](std::string_view name, std::string_view value) {
        text.append(name).append(": ").append(value).append("\r\n");
    };
    add("Date", HttpDate(std::time(nullptr)));
    if (head.headers) {
        for (int id = 0; id < HttpHeaderResponseMaximum; ++id) {
            const std::string& value = head.headers->KnownHeaders[id];
            // An empty value means the header was not set. The caller's framing headers are
            // dropped because they could contradict the Date, Content-Length and Connection
            // written here.
            if (value.empty() || id == HttpHeaderDate || id == HttpHeaderConnection ||
                id == HttpHeaderContentLength || id == HttpHeaderTransferEncoding)
                continue;
            add(ResponseHeaderWireName(id), value);
        }
        for (const auto& header : head.headers->UnknownHeaders) {
            // A caller can also pass a framing header by name in this list, so the name is looked
            // up and the same four are dropped.
            const int known = FindRequestHeader(header.Name);
            if (known == HttpHeaderDate || known == HttpHeaderConnection || known == HttpHeaderContentLength ||
                known == HttpHeaderTransferEncoding)
                continue;
            add(header.Name, header.RawValue);
        }
    }
    if (head.contentLength)
        add("Content-Length", std::to_string(*head.contentLength));
    add("Connection", head.keepAlive ? "keep-alive" : "close");
    text += "\r\n";
    return text;
}

std::string FormatStatusResponse(uint16_t status, bool keepAlive, bool withBody)
{
    const std::string body = "<html><body><h1>" + std::to_string(status) + " " + std::string(ReasonPhrase(status)) +
                             "</h1></body></html>\n";
    HttpResponseHeaders headers;
    headers.KnownHeaders[HttpHeaderContentType] = "text/html";
    // The length is that of the body even when the body is left out, so a HEAD answer carries the
    // Content-Length a GET would get.
    std::string text = FormatResponseHead({status, {}, &headers, body.size(), keepAlive});
    if (withBody)
        text += body;
    return text;
}

} // namespace platform::httpapi
