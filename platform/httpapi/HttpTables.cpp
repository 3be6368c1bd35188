// Name tables of the HTTP layer: verbs, headers, reason phrases and error texts.
#include "platform/httpapi/HttpApi.h"

#include "platform/win/CodePage.h"

#include <arpa/inet.h>

namespace platform::httpapi {
namespace {

// One row of the verb table. The views point at string literals, so the lookups below can return
// them by value and callers may keep them for the life of the process.
struct VerbName {
    std::string_view enumName;
    std::string_view wireName;
};

// Indexed by HTTP_VERB.
constexpr VerbName kVerbs[HttpVerbMaximum] = {
    {"HttpVerbUnparsed", ""},          {"HttpVerbUnknown", ""},          {"HttpVerbInvalid", ""},
    {"HttpVerbOPTIONS", "OPTIONS"},    {"HttpVerbGET", "GET"},           {"HttpVerbHEAD", "HEAD"},
    {"HttpVerbPOST", "POST"},          {"HttpVerbPUT", "PUT"},           {"HttpVerbDELETE", "DELETE"},
    {"HttpVerbTRACE", "TRACE"},        {"HttpVerbCONNECT", "CONNECT"},   {"HttpVerbTRACK", "TRACK"},
    {"HttpVerbMOVE", "MOVE"},          {"HttpVerbCOPY", "COPY"},         {"HttpVerbPROPFIND", "PROPFIND"},
    {"HttpVerbPROPPATCH", "PROPPATCH"}, {"HttpVerbMKCOL", "MKCOL"},      {"HttpVerbLOCK", "LOCK"},
    {"HttpVerbUNLOCK", "UNLOCK"},      {"HttpVerbSEARCH", "SEARCH"},
};

// One row of a header table. No id is stored, because a row's position is its id; inserting or
// reordering rows renames every header after the change.
struct HeaderName {
    std::string_view enumName;
    // The spelling handed out by the wire-name lookups; FindRequestHeader ignores case when
    // comparing against it.
    std::string_view wireName;
};

// The first 20 ids are general and entity headers, shared by requests and responses.
constexpr HeaderName kRequestHeaders[HttpHeaderRequestMaximum] = {
    {"HttpHeaderCacheControl", "Cache-Control"},
    {"HttpHeaderConnection", "Connection"},
    {"HttpHeaderDate", "Date"},
    {"HttpHeaderKeepAlive", "Keep-Alive"},
    {"HttpHeaderPragma", "Pragma"},
    {"HttpHeaderTrailer", "Trailer"},
    {"HttpHeaderTransferEncoding", "Transfer-Encoding"},
    {"HttpHeaderUpgrade", "Upgrade"},
    {"HttpHeaderVia", "Via"},
    {"HttpHeaderWarning", "Warning"},
    {"HttpHeaderAllow", "Allow"},
    {"HttpHeaderContentLength", "Content-Length"},
    {"HttpHeaderContentType", "Content-Type"},
    {"HttpHeaderContentEncoding", "Content-Encoding"},
    {"HttpHeaderContentLanguage", "Content-Language"},
    {"HttpHeaderContentLocation", "Content-Location"},
    {"HttpHeaderContentMd5", "Content-MD5"},
    {"HttpHeaderContentRange", "Content-Range"},
    {"HttpHeaderExpires", "Expires"},
    {"HttpHeaderLastModified", "Last-Modified"},
    {"HttpHeaderAccept", "Accept"},
    {"HttpHeaderAcceptCharset", "Accept-Charset"},
    {"HttpHeaderAcceptEncoding", "Accept-Encoding"},
    {"HttpHeaderAcceptLanguage", "Accept-Language"},
    {"HttpHeaderAuthorization", "Authorization"},
    {"HttpHeaderCookie", "Cookie"},
    {"HttpHeaderExpect", "Expect"},
    {"HttpHeaderFrom", "From"},
    {"HttpHeaderHost", "Host"},
    {"HttpHeaderIfMatch", "If-Match"},
    {"HttpHeaderIfModifiedSince", "If-Modified-Since"},
    {"HttpHeaderIfNoneMatch", "If-None-Match"},
    {"HttpHeaderIfRange", "If-Range"},
    {"HttpHeaderIfUnmodifiedSince", "If-Unmodified-Since"},
    {"HttpHeaderMaxForwards", "Max-Forwards"},
    {"HttpHeaderProxyAuthorization", "Proxy-Authorization"},
    {"HttpHeaderReferer", "Referer"},
    {"HttpHeaderRange", "Range"},
    {"HttpHeaderTe", "TE"},
    {"HttpHeaderTranslate", "Translate"},
    {"HttpHeaderUserAgent", "User-Agent"},
};

// Rows for the ids from HttpHeaderAcceptRanges up, stored from index 0. These ids overlap the
// request-only ones: 22 is ETag in a response but Accept-Encoding in a request, so an id means
// nothing without knowing which side it belongs to. A row left out would still compile and leave
// empty names at the end of the array.
constexpr HeaderName kResponseOnlyHeaders[HttpHeaderResponseMaximum - HttpHeaderAcceptRanges] = {
    {"HttpHeaderAcceptRanges", "Accept-Ranges"},
    {"HttpHeaderAge", "Age"},
    {"HttpHeaderEtag", "ETag"},
    {"HttpHeaderLocation", "Location"},
    {"HttpHeaderProxyAuthenticate", "Proxy-Authenticate"},
    {"HttpHeaderRetryAfter", "Retry-After"},
    {"HttpHeaderServer", "Server"},
    {"HttpHeaderSetCookie", "Set-Cookie"},
    {"HttpHeaderVary", "Vary"},
    {"HttpHeaderWwwAuthenticate", "WWW-Authenticate"},
};

// Picks the table for a response header id, so that the 20 shared names are stored once. Returns
// null for an id outside the response range, which both response lookups turn into an empty view.
const HeaderName* ResponseHeader(int id)
{
    if (id < 0 || id >= HttpHeaderResponseMaximum)
        return nullptr;
    // Id 11 is below 20 and reads the shared row Content-Length; id 22 becomes 22 - 20 = 2 in the
    // response-only table, which is ETag.
    return id < HttpHeaderAcceptRanges ? &kRequestHeaders[id] : &kResponseOnlyHeaders[id - HttpHeaderAcceptRanges];
}

// Status codes are sparse, so each row carries its code and is found by search, not by index.
struct Reason {
    uint16_t status;
    std::string_view text;
};

constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

// A row pairs an error code with its message; as with Reason, the code is the search key, so the
// order of the rows is free.
struct ErrorText {
    uint32_t code;
    std::string_view text;
};

constexpr ErrorText kErrorTexts[] = {
    {NO_ERROR, "The operation completed successfully."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_DLL_INIT_FAILED, "A dynamic link library (DLL) initialization routine failed."},
    {ERROR_CONNECTION_INVALID, "An operation was attempted on a nonexistent network connection."},
};

} // namespace

// Gives an empty view for a code that has no row. NO_ERROR has a row of its own, so an empty
// result means an unlisted code and not success.
std::string_view HttpErrorText(uint32_t error)
{
    for (const auto& entry : kErrorTexts)
        if (entry.code == error)
            return entry.text;
    return {};
}

// The range check comes before the indexing because an enum variable can hold a number cast from
// outside its named values; such a verb gives an empty view.
std::string_view VerbEnumName(HTTP_VERB verb)
{
    return verb >= 0 && verb < HttpVerbMaximum ? kVerbs[verb].enumName : std::string_view{};
}

std::string_view VerbWireName(HTTP_VERB verb)
{
    return verb >= 0 && verb < HttpVerbMaximum ? kVerbs[verb].wireName : std::string_view{};
}

std::string_view RequestHeaderEnumName(int id)
{
    return id >= 0 && id < HttpHeaderRequestMaximum ? kRequestHeaders[id].enumName : std::string_view{};
}

// Accepts the -1 that FindRequestHeader returns for an unlisted name and answers it with an empty
// view, so the two can be chained without a check between them.
std::string_view RequestHeaderWireName(int id)
{
    return id >= 0 && id < HttpHeaderRequestMaximum ? kRequestHeaders[id].wireName : std::string_view{};
}

std::string_view ResponseHeaderEnumName(int id)
{
    const HeaderName* header = ResponseHeader(id);
    return header ? header->enumName : std::string_view{};
}

std::string_view ResponseHeaderWireName(int id)
{
    const HeaderName* header = ResponseHeader(id);
    return header ? header->wireName : std::string_view{};
}

// Maps a header name to its request id, ignoring case as HTTP requires: "content-length" gives 11.
// The whole name must match. Only the request table is searched, so a response-only name such as
// ETag gives -1, as does any unlisted name.
int FindRequestHeader(std::string_view name)
{
    for (int id = 0; id < HttpHeaderRequestMaximum; ++id)
        if (platform::win::EqualsNoCase(kRequestHeaders[id].wireName, name))
            return id;
    return -1;
}

// Unlike the other lookups this one has a fallback text, so an unlisted status such as 418 still
// gets a phrase.
std::string_view ReasonPhrase(uint16_t status)
{
    for (const auto& reason : kReasons)
        if (reason.status == status)
            return reason.text;
    return "Unknown";
}

// Formats the address in dotted form and returns its own copy of the text.
std::string HttpTransportAddress::ToString() const
{
    // INET_ADDRSTRLEN covers the longest dotted address, 15 characters, and its terminator. The
    // buffer starts zeroed, so it is a valid string even before inet_ntop fills it.
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    // Copied without a byte swap: Ipv4 has to be in network order already, so bytes 127, 0, 0, 1
    // in memory print as 127.0.0.1.
    address.s_addr = Ipv4;
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Adds up the bytes a request is counted as taking: a fixed part, its strings, its headers and,
// when asked for, the body.
uint32_t HttpRequestBufferSize(const HttpRequest& request, bool withBody)
{
    // Summed in 64 bits so that large parts cannot wrap the total before the clamp at the end.
    uint64_t size = kHttpRequestFixedBytes;
    // Each string counts one byte more than its text, so an empty verb, URL or URL part still adds
    // 1.
    auto add = [&size](const std::string& text) { size += text.size() + 1; };
    add(request.UnknownVerb);
    add(request.RawUrl);
    add(request.CookedUrl.FullUrl);
    add(request.CookedUrl.Host);
    add(request.CookedUrl.AbsPath);
    add(request.CookedUrl.QueryString);
    // Known headers sit in fixed slots; an empty slot is skipped, so it does not add the extra
    // byte. Only the values count here, as the slot implies the name.
    for (const auto& value : request.Headers.KnownHeaders)
        if (!value.empty())
            add(value);
    for (const auto& header : request.Headers.UnknownHeaders) {
        // An unknown header costs 16 bytes besides its two strings: name "X-A" with value "1" adds
        // 16 + 4 + 2 = 22.
        size += 16;
        add(header.Name);
        add(header.RawValue);
    }
    // The body counts at its exact size, without the extra byte that strings get.
    if (withBody)
        size += request.EntityBody.size();
    // Clamps instead of wrapping: a plain cast would turn 4 GiB plus 10 bytes into 10.
    return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
}

// Describes bytes without copying them: the chunk keeps only the pointer and a 32-bit length, so
// the buffer must outlive its use and stay below 4 GiB.
HttpDataChunk HttpDataChunk::Memory(std::string_view bytes)
{
    HttpDataChunk chunk;
    chunk.DataChunkType = HttpDataChunkFromMemory;
    chunk.FromMemory.pBuffer = bytes.data();
    chunk.FromMemory.BufferLength = static_cast<uint32_t>(bytes.size());
    return chunk;
}

// Describes a range of an open file. Nothing is read or checked here; offset and length are
// recorded as given, both in bytes.
HttpDataChunk HttpDataChunk::File(int fd, uint64_t offset, uint64_t length)
{
    HttpDataChunk chunk;
    chunk.DataChunkType = HttpDataChunkFromFileHandle;
    chunk.FromFileHandle.FileHandle = fd;
    chunk.FromFileHandle.ByteRange.StartingOffset = offset;
    chunk.FromFileHandle.ByteRange.Length = length;
    return chunk;
}

} // namespace platform::httpapi
