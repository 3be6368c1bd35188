// UlvexHttpServer: the request handlers and the helpers they use (keys, ranges, dates,
// headers, error texts, request dumps).
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

#include "foundation/log/LogClient.h"
#include "library/MediaItemFiles.h"
#include "library/MediaLibrary.h"
#include "mediaserver/http/DlnaProtocolInfo.h"
#include "mediaserver/http/UlvexHttpServer.h"
#include "platform/win/CodePage.h"

using namespace platform::httpapi;

namespace {

// Windows error numbers. Win32ErrorFromErrno produces several of them, and HandleRequest sorts
// them into 404 and 500 answers, so both places must agree on the values.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorCantResolveFilename = 1921;   // a loop of links
constexpr uint32_t kErrorNotReady = 21;
constexpr uint32_t kErrorInvalidParameter = 87;

// Closes the descriptor at the end of the handler; the layer has its own duplicate by then.
class FileDescriptor {
public:
    // Takes a negative descriptor too, so the result of open can be wrapped first and tested
    // afterwards.
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // by another thread in between.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Deletes a rendered variant once the reply is on its way (empty: nothing to delete).
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : m_path(std::move(path)) {}
    ~TemporaryFile()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    // A copy would delete the file when the first of the two objects goes, while the other still
    // counts on it.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

private:
    std::string m_path;
};

// Digits after optional blanks, as an unsigned 64-bit number; false for no digits or overflow.
bool ReadRangeNumber(std::string_view text, uint64_t& value)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    const size_t first = i;
    value = 0;
    // Stops at the first character that is not a digit and ignores the rest, so "499,600-700"
    // reads as 499.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. Value * 10 +
        // digit fits exactly when value is at most (UINT64_MAX - digit) / 10, rounded down.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return i > first;
}

// The value of one hex digit in either case ('F' and 'f' give 15), or -1 for any other character,
// which UnescapeUrl takes as a malformed escape.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

struct ErrorText {
    uint32_t code;
    const char* text;
};
// The system messages of the errors the server reports itself.
constexpr ErrorText kErrorTexts[] = {
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {8, "Not enough memory resources are available to process this command."},
    {21, "The device is not ready."},
    {31, "A device attached to the system is not functioning."},
    {87, "The parameter is incorrect."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1921, "The name of the file cannot be resolved by the system."},
};

// Sends the status line and headers (and the response's chunks); logs a failure.
uint32_t SendLogged(const RequestQueueHandle& queue, HTTP_REQUEST_ID requestId, uint32_t flags,
                    const HttpResponse& response)
{
    const uint32_t error = HttpSendHttpResponse(queue, requestId, flags, response);
    if (error != NO_ERROR)
        SERVICE_LOG("SendHttpResponse: HttpSendHttpResponse failed(%s)", GetErrorText(error).c_str());
    return error;
}

} // namespace

// ---- Helpers ----

bool IsRemoteUrl(std::string_view text)
{
    return text.size() >= 7 && platform::win::EqualsNoCase(text.substr(0, 7), "http://");
}

// Percent-encodes every byte outside the plain set, byte by byte: a space becomes "%20" and a
// two-byte UTF-8 letter becomes two escapes. "/", "?", "#" and "%" are escaped as well, so the
// result stays a single path segment that ItemKeyFromRawUrl can cut out and UnescapeUrl can turn
// back.
std::string EscapeUrl(std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        // Bytes from 0x80 up may be negative as char; the shift below would then give an index
        // outside kHex.
        const auto b = static_cast<unsigned char>(c);
        const bool plain = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                           b == '*' || b == '-' || b == '.' || b == '@' || b == '_';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    return out;
}

// Reverses EscapeUrl and copies everything that is not an escape as it stands, "+" included. On
// false, `out` may hold the part decoded so far and must not be used.
bool UnescapeUrl(std::string_view text, std::string& out)
{
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, "%4" does not.
        if (i + 2 >= text.size())
            return false;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0)
            return false;
        const char byte = static_cast<char>(high * 16 + low);
        // A zero byte would end the key early wherever it is used as a C string, as in the log
        // lines.
        if (byte == '\0')
            return false;
        out += byte;
        i += 2;
    }
    return true;
}

std::string ItemKeyFromRawUrl(std::string_view rawUrl)
{
    std::string_view path = rawUrl;
    if (IsRemoteUrl(path)) {   // absolute form: drop scheme and authority
        const size_t slash = path.find('/', 7);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    }
    // The query and fragment go before the search for the last slash, since a query may contain
    // slashes itself.
    const size_t end = path.find_first_of("?#");
    if (end != std::string_view::npos)
        path = path.substr(0, end);
    const size_t last = path.rfind('/');
    const std::string_view segment = last == std::string_view::npos ? path : path.substr(last + 1);
    std::string key;
    // Decoding comes last, so an escaped "/" or "?" within the key is not taken for a separator.
    if (!UnescapeUrl(segment, key))
        return {};
    return key;
}

// Writes the date form HTTP headers use, in UTC: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". The
// English names come from the tables here because strftime would follow the process locale.
std::string FormatHttpDate(int64_t unixSeconds)
{
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t time = static_cast<std::time_t>(unixSeconds);
    std::tm utc{};
    // gmtime_r fails when the year does not fit its field; the date is then empty.
    if (!gmtime_r(&time, &utc))
        return {};
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7], utc.tm_mday,
                  kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// Reads one byte range and turns it into an offset and a length within the file. A header that
// cannot be understood counts as absent and gives Whole, while a well-formed range that names no
// byte gives Unsatisfiable. Of a list of ranges the first is used, because ReadRangeNumber stops
// at the comma.
RangeResult ParseRangeHeader(std::string_view header, uint64_t size, uint64_t& offset, uint64_t& length)
{
    // Set before anything is checked, so a Whole result already describes the entire file.
    offset = 0;
    length = size;
    const size_t at = header.find("bytes=");
    if (at == std::string_view::npos)
        return RangeResult::Whole;
    const std::string_view spec = header.substr(at + 6);
    const size_t dash = spec.find('-');
    if (dash == std::string_view::npos)
        return RangeResult::Whole;
    const std::string_view firstText = spec.substr(0, dash);
    const std::string_view lastText = spec.substr(dash + 1);
    const bool hasFirst = !firstText.empty();
    const bool hasLast = !lastText.empty();
    uint64_t first = 0, last = 0;
    // Refuses "-" alone, a side without digits, a number too large for 64 bits, and a last byte
    // before the first. This comes before the tests against the size, so a malformed range on an
    // empty file still gives Whole.
    if ((!hasFirst && !hasLast) || (hasFirst && !ReadRangeNumber(firstText, first)) ||
        (hasLast && !ReadRangeNumber(lastText, last)) || (hasFirst && hasLast && last < first))
        return RangeResult::Whole;

    // No byte of an empty file can be named, and a range must not start past the last byte.
    if (size == 0 || (hasFirst && first >= size) || (!hasFirst && last == 0))
        return RangeResult::Unsatisfiable;
    // With size 1000, "900-5000" is clipped to byte 999 and gives offset 900, length 100; "900-"
    // gives the same. The subtraction cannot wrap, since first is below size by now.
    if (hasFirst) {
        offset = first;
        length = (hasLast ? std::min(last, size - 1) : size - 1) - first + 1;
    } else {
        // Without a first byte the number counts from the end: with size 1000, "-300" gives offset
        // 700, length 300, and "-5000" is clipped to the whole file.
        length = std::min(last, size);
        offset = size - length;
    }
    return RangeResult::Partial;
}

RangeResult ParseRangeHeader(const HttpRequest& request, uint64_t size, uint64_t& offset, uint64_t& length)
{
    return ParseRangeHeader(request.Headers.KnownHeaders[HttpHeaderRange], size, offset, length);
}

// Chooses how much of the body goes into one chunk. Versions other than HTTP/1.1 get the whole
// body as one chunk.
uint64_t BodyChunkSize(uint64_t length, HTTP_VERSION version)
{
    if (version.MajorVersion != 1 || version.MinorVersion != 1)
        return length;
    // Keeps the chunk list under 10,000 entries for any length.
    uint64_t size = 2048;
    // For 100,000,000 bytes, 2048 would give 48,828 full chunks, so the size becomes 20,480 with
    // 4,882 full chunks and one shorter one. The limit of 9998 leaves room for that last partial
    // chunk.
    while (length / size > 9998)
        size *= 10;
    return size;
}

// Rebuilds the announced protocolInfo from the item and keeps the part that the header carries.
// The content type counts for the item's own file; renderings take theirs from the kind.
std::string DlnaContentFeatures(const CMediaItem& item, int32_t variantKind, const std::string& contentType)
{
    dlna::Resource resource;
    resource.variantKind = variantKind;
    resource.mime = contentType;
    resource.storedProtocolInfo = item.m_strProtocolInfo;
    resource.width = item.m_lWidth;
    resource.height = item.m_lHeight;
    return dlna::ContentFeatures(dlna::ResourceProtocolInfo(resource));
}

// Looks in the server's own table first, then asks the HTTP layer, and falls back to the bare
// number, so a log line has something to show for an unknown code too.
std::string GetErrorText(uint32_t code)
{
    for (const ErrorText& row : kErrorTexts) {
        if (row.code == code)
            return row.text;
    }
    const std::string_view layer = HttpErrorText(code);
    if (!layer.empty())
        return std::string(layer);
    return std::to_string(code);
}

std::string GetLastErrorText()
{
    // Read before any other call, since the formatting below may change errno.
    const int error = errno;
    std::string text = platform::win::FormatSystemError(error);
    return text.empty() ? std::to_string(error) : text;
}

// Maps errno to the Windows numbers used throughout the handlers. The choice reaches the client:
// 2, 3, 5 and 1921 become 404 in HandleRequest, while 4, 8, 31 and 1117 become 500. A process out
// of descriptors (EMFILE) therefore does not report an existing file as missing.
uint32_t Win32ErrorFromErrno(int error)
{
    switch (error) {
    case ENOENT:
        return 2;
    case ENOTDIR:
    case ENAMETOOLONG:
        return 3;
    case EMFILE:
    case ENFILE:
        return 4;
    case EACCES:
    case EPERM:
    case EISDIR:
        return 5;
    case ENOMEM:
        return 8;
    case ELOOP:
        return 1921;
    case EIO:
        return 1117;
    default:
        return 31;
    }
}

// Replaces the whole response, headers and chunks included, so it has to run before SetKnownHeader
// or any push into the response.
void InitHttpResponse(HttpResponse& response, uint16_t status, const char* reason)
{
    response = HttpResponse{};
    response.StatusCode = status;
    response.Reason = reason ? reason : "";
}

void SetKnownHeader(HttpResponse& response, HTTP_HEADER_ID id, std::string value)
{
    response.Headers.KnownHeaders[id] = std::move(value);
}

// The attribute lets the compiler check the arguments against the format: argument 1 is the
// format, and the values start at argument 2.
__attribute__((format(printf, 1, 2))) void DebugLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    g_log.VPrintA(0, 0, format, args);
    va_end(args);
}

void DebugHttpRequest(const HttpRequest& request)
{
    // Leaves before any text is built when the log would drop it.
    if (!g_log.WouldLog(0, 0))
        return;
    auto address = [](const char* name, const HttpTransportAddress& a) {
        DebugLine("\t%s", name);
        DebugLine("\t\tsin_family = %d", AF_INET);
        DebugLine("\t\tsin_addr = %s", a.ToString().c_str());
        DebugLine("\t\tsin_port = %u", static_cast<unsigned>(a.Port));
    };
    const auto size = [](const std::string& text) { return static_cast<unsigned>(text.size()); };

    SERVICE_LOG("--------------------------- DebugHttpRequest BEGIN");
    DebugLine("\tFlags = 0x%08x", request.Flags);
    DebugLine("\tConnectionId = 0x%016llx", static_cast<unsigned long long>(request.ConnectionId));
    DebugLine("\tRequestId = 0x%016llx", static_cast<unsigned long long>(request.RequestId));
    DebugLine("\tUrlContext = 0x%016llx", static_cast<unsigned long long>(request.UrlContext));
    DebugLine("\tVersion = %d.%d", request.Version.MajorVersion, request.Version.MinorVersion);
    // The string made here supplies the terminating zero that %s needs and lives until the call
    // returns.
    DebugLine("\tVerb = %s", std::string(VerbEnumName(request.Verb)).c_str());
    DebugLine("\tUnknownVerbLength = %u", size(request.UnknownVerb));
    DebugLine("\tRawUrlLength = %u", size(request.RawUrl));
    DebugLine("\tpUnknownVerb = %s", request.UnknownVerb.c_str());
    DebugLine("\tpRawUrl = %s", request.RawUrl.c_str());
    DebugLine("\tCookedUrl");
    DebugLine("\t\tFullUrlLength = %u", size(request.CookedUrl.FullUrl));
    DebugLine("\t\tHostLength = %u", size(request.CookedUrl.Host));
    DebugLine("\t\tAbsPathLength = %u", size(request.CookedUrl.AbsPath));
    DebugLine("\t\tQueryStringLength = %u", size(request.CookedUrl.QueryString));
    DebugLine("\t\tpFullUrl = %s", request.CookedUrl.FullUrl.c_str());
    DebugLine("\t\tpHost = %s", request.CookedUrl.Host.c_str());
    DebugLine("\t\tpAbsPath = %s", request.CookedUrl.AbsPath.c_str());
    DebugLine("\t\tpQueryString = %s", request.CookedUrl.QueryString.c_str());
    DebugLine("\tAddress");
    address("\tpRemoteAddress", request.Address.RemoteAddress);
    address("\tpLocalAddress", request.Address.LocalAddress);
    DebugLine("\tHeaders");
    DebugLine("\t\tUnknownHeaderCount = %u", static_cast<unsigned>(request.Headers.UnknownHeaders.size()));
    for (const HttpUnknownHeader& header : request.Headers.UnknownHeaders)
        DebugLine("\t\t\t%s = %s", header.Name.c_str(), header.RawValue.c_str());
    // Fixed text, like the pSslInfo line below; neither is read from the request.
    DebugLine("\t\tTrailerCount = 0");
    for (int id = 0; id < HttpHeaderRequestMaximum; ++id) {
        const std::string& value = request.Headers.KnownHeaders[id];
        if (!value.empty())
            DebugLine("\t\t%s = %s", std::string(RequestHeaderEnumName(id)).c_str(), value.c_str());
    }
    DebugLine("\tBytesReceived = %llu", static_cast<unsigned long long>(request.BytesReceived));
    // The body is held as one string, so the count is 0 or 1.
    DebugLine("\tEntityChunkCount = %u", request.EntityBody.empty() ? 0u : 1u);
    if (!request.EntityBody.empty())
        DebugLine("\t\tHttpDataChunkFromMemory = %u", size(request.EntityBody));
    DebugLine("\tRawConnectionId = 0x%016llx", static_cast<unsigned long long>(request.RawConnectionId));
    DebugLine("\tpSslInfo = NULL");
    SERVICE_LOG("--------------------------- DebugHttpRequest END");
}

// ---- Handlers ----

bool UlvexHttpServer::AdmitDevice(CMediaLibrary& library, const HttpRequest& request)
{
    // The address arrives in network byte order; the library and the announcement both get the
    // host order value.
    const uint32_t client = ntohl(request.Address.RemoteAddress.Ipv4);
    int32_t status = 0;
    // The announcement is made for refused devices too, with the flag telling which it was. Status
    // starts at 0, so a check that leaves it alone refuses the device.
    if (library.CheckDevice(client, 0, status))
        m_services.announceDevice(client, status == 1);
    return status == 1;
}

// Takes a request through the checks in order: verb, device, key, then the file itself. Each
// failed check sends its own answer and returns, so a refused device gets 403 without learning
// whether the key exists.
void UlvexHttpServer::HandleRequest(const HttpRequest& request)
{
    if (request.Verb != HttpVerbGET && request.Verb != HttpVerbHEAD) {
        SendHttpResponse(&request, 501, "Not Implemented", nullptr);
        DebugHttpRequest(request);
        return;
    }
    CMediaLibrary* library = m_pLibrary.load();
    // Without a library there is nothing to ask and the device check is skipped. A key that still
    // passes FileExists then ends in 500, because SendHttpResponse returns 87 for a missing
    // library.
    if (library && !AdmitDevice(*library, request)) {
        SendHttpResponse(&request, 403, "Forbidden", nullptr);
        return;
    }
    const std::string key = ItemKeyFromRawUrl(request.RawUrl);
    if (key.empty() || !FileExists(key)) {
        SendHttpResponse(&request, 404, "Not Found", nullptr);
        return;
    }
    // When the headers went out already, this answer fails and is only logged. A key that
    // names nothing servable after all (the file went or was swapped for a link since the
    // check above, a rendering of a kind that does not exist) is not found; other failures
    // are the server's.
    const uint32_t error = SendHttpResponse(request, key);
    // A directory, for instance, comes back as 5 and gives 404, while an I/O error comes back as
    // 1117 and gives 500.
    if (error == kErrorFileNotFound || error == kErrorPathNotFound || error == kErrorAccessDenied ||
        error == kErrorCantResolveFilename)
        SendHttpResponse(&request, 404, "Not Found", nullptr);
    else if (error != 0)
        SendHttpResponse(&request, 500, "Internal Server Error", nullptr);
}

// Sends a short answer made of a status, a reason and an optional body; HandleRequest uses it for
// its error replies. Returns 21 when there is no queue and 87 for a null request, otherwise the
// result of the send.
uint32_t UlvexHttpServer::SendHttpResponse(const HttpRequest* request, uint16_t status, const char* reason,
                                           const char* body)
{
    const RequestQueueHandle queue = Queue();
    if (!queue) {
        SERVICE_LOG("SendHttpResponse: Server not started.");
        return kErrorNotReady;
    }
    if (!request) {
        SERVICE_LOG("SendHttpResponse: Invalid parameter.");
        return kErrorInvalidParameter;
    }
    HttpResponse response;
    InitHttpResponse(response, status, reason);
    SetKnownHeader(response, HttpHeaderContentType, "text/html");
    // A null body adds no chunk, and the reply is then just status and headers.
    if (body)
        response.EntityChunks.push_back(HttpDataChunk::Memory(body));
    return SendLogged(queue, request->RequestId, 0, response);
}

// The result has three meanings for SendHttpResponse: empty when there is no library or no file,
// the item's own path when nothing was rendered, and any other path for a new file that the caller
// must delete.
std::string UlvexHttpServer::GetVariantFile(const CMediaItem& item, int32_t outerKind)
{
    CMediaLibrary* library = m_pLibrary.load();
    return library ? m_services.getVariantFile(*library, item, outerKind) : std::string();
}

// Finds the file behind a key and queues it as the reply. Returns 0 once a reply is queued, which
// includes the 416 answer, and otherwise a Windows error number. Errors up to the opening and
// checking of the file come before anything is sent, so HandleRequest can still answer with a
// status of its own.
uint32_t UlvexHttpServer::SendHttpResponse(const HttpRequest& request, const std::string& key)
{
    const RequestQueueHandle queue = Queue();
    if (!queue) {
        SERVICE_LOG("SendHttpResponse: Server not started.");
        return kErrorNotReady;
    }
    CMediaLibrary* const mediaLibrary = m_pLibrary.load();
    if (!mediaLibrary)
        return kErrorInvalidParameter;
    // HEAD goes through the same steps as GET, rendering included, so its headers match, and it
    // stops before the body.
    const bool head = request.Verb == HttpVerbHEAD;

    // 1. The entry the key names.
    const CObjectID id(key, true);
    if (!id.IsValid())
        return kErrorFileNotFound;
    // Path keys carry a path in place of a library ID. They need a different lookup here and the
    // watch folder check after opening.
    const bool pathKey = id.m_lKind == LibraryKind::DiskFile || id.m_lKind == LibraryKind::PathFile;
    std::unique_ptr<CLibraryObject> entry;
    if (pathKey) {
        LibraryObjectMap map;
        if (id.m_lKind == LibraryKind::DiskFile)
            library::GetPathItemFF(*mediaLibrary, id.m_strPath, map);
        else
            library::GetPathItemRF(*mediaLibrary, id.m_strPath, map);
        if (!map.empty())
            entry = std::move(map.begin()->second);
    } else {
        mediaLibrary->GetObjectByID(id.m_lID, id.m_lKind, entry);
    }
    // Gives null both when the lookup found nothing and when the entry is not a media item; either
    // way there is no file to send.
    const auto* item = dynamic_cast<const CMediaItem*>(entry.get());
    if (!item) {
        SERVICE_LOG("SendHttpResponse: no item for [%s]", key.c_str());
        return kErrorFileNotFound;
    }

    // 2. A variant is sent from its rendering; a new rendering goes once the reply is queued.
    std::string file = item->m_strPath;
    bool temporary = false;
    if (id.IsVariant()) {
        file = GetVariantFile(*item, id.m_lOuterKind);
        // The comparison protects the item's own file: when GetVariantFile hands back its path,
        // the file must survive the reply. An empty result stays non-temporary, and open then
        // fails with ENOENT, which becomes a 404.
        temporary = !file.empty() && file != item->m_strPath;
    }
    // Declared before the descriptor, so it is destroyed after it, and it removes the rendering on
    // the error returns as well. Unlinking takes away the name only; duplicates of the descriptor
    // can still read the data.
    const TemporaryFile rendering(temporary ? file : std::string{});

    // 3., 4. Content type; a network item has only its extension to go by (and cannot be opened).
    const std::string typeSource = IsRemoteUrl(file) ? "." + item->m_strExtension : file;
    std::string contentType;
    // An unknown type is no reason to refuse the file; the reply goes on with an empty one.
    if (m_services.findContentType(typeSource, contentType) != 0)
        contentType.clear();
    // The DLNA features that the ContentDirectory announced for this resource. A variant that
    // could not be rendered is sent as the item's own file, which the rendering's profile would
    // misdescribe, so it goes without them.
    const std::string features =
        id.IsVariant() && !temporary ? std::string() : DlnaContentFeatures(*item, id.m_lOuterKind, contentType);
    // Everything needed from the entry has been copied by now. It is released before the file
    // work, and `item` pointed into it, so neither may be used below.
    entry.reset();
    item = nullptr;
    // Done after the features are built, so that the DLNA lookup sees the bare MIME type.
    if (platform::win::EqualsNoCase(contentType, "text/xml"))
        contentType = "text/xml; charset=utf-8";

    // 5. Only regular files: O_NONBLOCK keeps a FIFO from stalling the worker in open.
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        // errno is taken before the log call, which could overwrite it.
        const uint32_t error = Win32ErrorFromErrno(errno);
        SERVICE_LOG("SendHttpResponse: CreateFile(%s) failed(%s)", file.c_str(), GetErrorText(error).c_str());
        return error;
    }
    struct stat info {};
    // Asks the descriptor, not the path, so size, type and date belong to the file being sent even
    // if the name has been given to another one.
    if (::fstat(fd.get(), &info) != 0) {
        const uint32_t error = Win32ErrorFromErrno(errno);
        SERVICE_LOG("SendHttpResponse: GetFileSize() failed(%s)", GetErrorText(error).c_str());
        return error;
    }
    // A directory opens without error for reading, so it is turned away here, as are FIFOs and
    // devices.
    if (!S_ISREG(info.st_mode)) {
        SERVICE_LOG("SendHttpResponse: CreateFile(%s) failed(%s)", file.c_str(),
                    GetErrorText(kErrorAccessDenied).c_str());
        return kErrorAccessDenied;
    }
    // A path key is checked again on the file actually opened, so a link swapped in after
    // the existence check cannot lead out of the watch folders.
    if (pathKey && !temporary) {
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
        // The link under /proc/self/fd gives the path of the open file with symbolic links
        // resolved. readlink adds no terminating zero, so the length n delimits the text; a
        // failure leaves `inside` false and the file is refused.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        bool inside = false;
        if (n > 0) {
            // The lock covers the folder check alone and is released before any sending.
            library::DbLock lock;
            inside = mediaLibrary->IsInsideWatchFolderImpl(std::string(target, static_cast<size_t>(n)));
        }
        if (!inside) {
            SERVICE_LOG("SendHttpResponse: CreateFile(%s) failed(%s)", file.c_str(),
                        GetErrorText(kErrorAccessDenied).c_str());
            return kErrorAccessDenied;
        }
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);

    // 6. Range.
    uint64_t offset = 0, length = size;
    const RangeResult range = ParseRangeHeader(request, size, offset, length);
    HttpResponse response;
    if (range == RangeResult::Unsatisfiable) {
        InitHttpResponse(response, 416, "Requested Range Not Satisfiable");
        SetKnownHeader(response, HttpHeaderContentRange, "bytes */" + std::to_string(size));
        SetKnownHeader(response, HttpHeaderContentType, "text/html");
        return SendLogged(queue, request.RequestId, 0, response);
    }
    // Content-Range names the last byte inclusively: offset 900 and length 100 of 1000 bytes give
    // "bytes 900-999/1000".
    if (range == RangeResult::Partial) {
        InitHttpResponse(response, 206, "Partial Content");
        SetKnownHeader(response, HttpHeaderContentRange,
                       "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) + "/" +
                           std::to_string(size));
    } else {
        InitHttpResponse(response, 200, "OK");
    }

    // 7. Headers.
    SetKnownHeader(response, HttpHeaderContentLength, std::to_string(length));
    SetKnownHeader(response, HttpHeaderContentType, contentType);
    SetKnownHeader(response, HttpHeaderAcceptRanges, "bytes");
    SetKnownHeader(response, HttpHeaderConnection, "keep-alive");
    SetKnownHeader(response, HttpHeaderLastModified, FormatHttpDate(info.st_mtim.tv_sec));
    if (!features.empty())
        response.Headers.UnknownHeaders.push_back({"contentFeatures.dlna.org", features});
    // A DLNA renderer that names its transfer mode expects it confirmed on the answer.
    for (const HttpUnknownHeader& header : request.Headers.UnknownHeaders) {
        if (!platform::win::EqualsNoCase(header.Name, dlna::kTransferModeHeader))
            continue;
        // A value that is none of the three modes gets no header. The first header with this name
        // decides, and repeats are not looked at.
        if (const std::string_view mode = dlna::TransferModeAnswer(header.RawValue); !mode.empty())
            response.Headers.UnknownHeaders.push_back({std::string(dlna::kTransferModeHeader), std::string(mode)});
        break;
    }

    // No body follows, so the headers go without the MORE_DATA flag, which ends the reply here. An
    // empty file takes this way too and never builds an empty chunk list.
    if (head || length == 0) {
        return SendLogged(queue, request.RequestId, 0, response);
    }

    // 8. Status and headers, more to come.
    uint32_t error = SendLogged(queue, request.RequestId, HTTP_SEND_RESPONSE_FLAG_MORE_DATA, response);
    if (error != NO_ERROR)
        return error;

    // 9. The body as file ranges; the layer sends them while this worker moves on.
    const uint64_t chunkSize = BodyChunkSize(length, request.Version);
    std::vector<HttpDataChunk> chunks;
    // Rounds up: 5000 bytes in chunks of 2048 make three entries of 2048, 2048 and 904 bytes.
    chunks.reserve(static_cast<size_t>((length + chunkSize - 1) / chunkSize));
    // `done` counts from the start of the range, so the range's offset is added to get the place
    // in the file. The last chunk is cut to what remains.
    for (uint64_t done = 0; done < length; done += chunkSize)
        chunks.push_back(HttpDataChunk::File(fd.get(), offset + done, std::min(chunkSize, length - done)));
    error = HttpSendResponseEntityBody(queue, request.RequestId, 0, chunks);
    if (error != NO_ERROR) {
        SERVICE_LOG("SendHttpResponse: HttpSendResponseEntityBody failed(%s)", GetErrorText(error).c_str());
        // End the reply short of its length, which closes the connection, so the client is
        // not left waiting for bytes that never come.
        HttpSendResponseEntityBody(queue, request.RequestId, 0, {});
    }
    return error;
}
