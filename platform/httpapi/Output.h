#pragma once
// What a response is made of on its way to the socket: bytes the layer owns and file ranges
// over descriptors the layer duplicated, so the caller's buffers and files may go at once.
#include "platform/httpapi/HttpApi.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::httpapi {

// A descriptor the layer owns; closed with the last segment that uses it.
class OwnedFile {
public:
    explicit OwnedFile(int fd) : m_fd(fd) {}
    ~OwnedFile();
    OwnedFile(const OwnedFile&) = delete;
    OwnedFile& operator=(const OwnedFile&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

struct OutputSegment {
    std::string bytes;                  // used when `file` is null
    std::shared_ptr<OwnedFile> file;
    uint64_t offset = 0;                // file ranges: next byte to send
    uint64_t length = 0;                // file ranges: bytes still to send

    bool IsFile() const { return file != nullptr; }
    uint64_t Size() const { return IsFile() ? length : bytes.size(); }
};
using OutputSegments = std::vector<OutputSegment>;

// Turns a call's chunks into segments: memory copied, descriptors duplicated once per call,
// adjacent ranges of one file merged. `total` receives the body length.
// ERROR_INVALID_PARAMETER for a chunk of an unknown type, a null buffer with a length, or a
// descriptor that is not an open regular file; ERROR_HANDLE_EOF for a range past the end;
// ERROR_NOT_ENOUGH_MEMORY when no descriptor is left.
uint32_t SegmentsFromChunks(std::span<const HttpDataChunk> chunks, OutputSegments& out, uint64_t& total);

// "Sun, 06 Nov 1994 08:49:37 GMT" for a time in seconds since 1970.
std::string HttpDate(std::time_t time);

// The status line and headers of a response, ended by the empty line. `contentLength` is
// left out when empty. Header names and values are written as given (checked by the caller).
struct ResponseHead {
    uint16_t status = 200;
    std::string_view reason;
    const HttpResponseHeaders* headers = nullptr;   // the caller's, framing ones skipped
    std::optional<uint64_t> contentLength;
    bool keepAlive = true;
};
std::string FormatResponseHead(const ResponseHead& head);

// A whole response the layer gives by itself (404, 431, 503 ...): a short HTML text, without
// the text when `withBody` is false (HEAD).
std::string FormatStatusResponse(uint16_t status, bool keepAlive, bool withBody);

} // namespace platform::httpapi
