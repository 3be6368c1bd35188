#pragma once
// platform/net/: network stand-ins: an HTTP client on libcurl in place of WinINet, and IPv4
// neighbours in place of IP Helper.
//
// A small HTTP client in place of WinINet (open a URL, read the whole response) and of
// URLDownloadToFile, on libcurl.
//
// Contract
// - Only http and https are spoken, also after a redirect; any other scheme (file:, ftp:,
//   data: ...) is refused before anything is opened. Redirects are followed up to a limit.
// - Every transfer has a connect time-out, a total time-out and a cap on the response size,
//   so a stalled or endless peer cannot hold the caller for long or fill its memory or disk.
// - No proxy is used, whatever the environment says (direct access, as the programs always
//   asked for); https checks the server's certificate.
// - Results are Windows error codes: ERROR_SUCCESS (0) or one of the codes below. Nothing here
//   throws except std::bad_alloc.
// - An HttpSession belongs to one thread at a time; separate sessions may run at once.
// - Downloads go to a temporary file in the target's folder and are renamed over the target
//   only when complete with a success status, so a target never holds half a download.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::net {

inline constexpr long ERROR_SUCCESS = 0;
inline constexpr long ERROR_WRITE_FAULT = 29;                        // the download file could not be written
inline constexpr long ERROR_FILE_TOO_LARGE = 223;                    // the response passed the size cap
inline constexpr long ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr long ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr long ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr long ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;    // not http or https
inline constexpr long ERROR_INTERNET_OPERATION_CANCELLED = 12017;    // the abort flag was raised
inline constexpr long ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr long ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr long ERROR_INTERNET_CONNECTION_ABORTED = 12030;
inline constexpr long ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;    // a download answered without success
inline constexpr long ERROR_HTTP_REDIRECT_FAILED = 12156;            // too many redirects
inline constexpr long ERROR_INTERNET_SECURE_FAILURE = 12175;         // TLS or certificate failure

struct HttpLimits {
    std::chrono::milliseconds connectTimeout{10'000};
    std::chrono::milliseconds totalTimeout{30'000};   // the whole transfer, redirects included
    size_t maxResponseBytes = size_t{8} << 20;         // body bytes
    long maxRedirects = 5;
};

// Header lines of a request or a response, in order; names as sent.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
// The value of the first header of that name (any case); null when absent.
const std::string* FindHeader(const HttpHeaders& headers, std::string_view name);

// One request of any method (GET, POST, SUBSCRIBE, NOTIFY ...).
struct HttpRequestSpec {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;       // sent as given; no CR or LF inside (refused otherwise)
    std::string body;          // sent with a Content-Length when not empty or when the method is POST
    bool followRedirects = true;
};

struct HttpReply {
    long status = 0;
    HttpHeaders headers;       // of the final response
    std::string body;          // what arrived, also on failure
};

// True when `url` is an absolute http:// or https:// URL (scheme in any case).
bool IsHttpUrl(std::string_view url);

class HttpSession {
public:
    // `userAgent` is sent with every request.
    HttpSession(std::string userAgent, HttpLimits limits = {});
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // GET `url`; `body` receives the response body whatever the status (as WinINet hands an
    // error page to its reader), `status` (when given) the final HTTP status. On failure
    // `body` holds what arrived before it.
    long Get(const std::string& url, std::string& body, long* status = nullptr);
    // GET `url` into `file` (replaced when it exists). Fails, leaving `file` as it was, unless
    // the whole body arrived with a 2xx status.
    long DownloadToFile(const std::string& url, const std::filesystem::path& file);

    // Any method with headers and a body. The session's limits hold (a body above the cap
    // fails with ERROR_FILE_TOO_LARGE); connections to the same host are kept open between
    // requests of this session and reused. `reply` is filled whatever the status.
    long Request(const HttpRequestSpec& request, HttpReply& reply);

    // While *flag is true every transfer of this session ends within about a second with
    // ERROR_INTERNET_OPERATION_CANCELLED; another thread raises it to stop a stalled peer.
    // The flag must outlive the session (or be cleared with nullptr first).
    void SetAbortFlag(const std::atomic<bool>* flag) { m_abort = flag; }

    const HttpLimits& Limits() const { return m_limits; }
    void SetLimits(const HttpLimits& limits) { m_limits = limits; }

private:
    struct Impl;
    std::string m_userAgent;
    HttpLimits m_limits;
    const std::atomic<bool>* m_abort = nullptr;
    std::unique_ptr<Impl> m_impl;
};

// ---- facts of a resource and downloads of large files ---------------------------------------

// An HTTP date in any of its three forms ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94
// 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"), always UTC; nullopt for anything else (a field out
// of range, trailing text, a year before 1601 or after 9999).
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text);
// A Content-Length value: decimal digits only (blanks around allowed) that fit 63 bits.
std::optional<uint64_t> ParseContentLength(std::string_view text);

// What a header query learns: the final response's status and, for a 2xx answer only, its
// Date, Last-Modified, Content-Length and Content-Type (as sent, parameters included). Fields
// the response does not carry, or carries in a form that does not read, stay empty.
struct HttpResourceFacts {
    long status = 0;
    std::optional<std::chrono::sys_seconds> date;
    std::optional<std::chrono::sys_seconds> lastModified;
    std::optional<uint64_t> contentLength;
    std::string contentType;
};

struct HeaderQueryLimits {
    std::chrono::milliseconds connectTimeout{10'000};
    std::chrono::milliseconds totalTimeout{15'000};   // the query in all, redirects included
    long maxRedirects = 5;
};

// A HEAD request for `url` (http or https, redirects followed within the same schemes): no body
// is asked for or read. A server that answers HEAD with 405 or 501 is asked again with a GET
// that ends at the first byte of the body (within the same time in all). ERROR_SUCCESS only for a 2xx answer; any other status gives
// ERROR_HTTP_INVALID_SERVER_RESPONSE with only `facts.status` set. `abort`, when given and
// raised, ends the query within about a second.
long QueryHttpResource(const std::string& url, HttpResourceFacts& facts, const HeaderQueryLimits& limits = {},
                       const std::atomic<bool>* abort = nullptr);

struct DownloadOptions {
    std::chrono::milliseconds connectTimeout{10'000};
    // No total time: a large file takes what it takes. A transfer slower than this many bytes a
    // second for `lowSpeedTime` ends it instead.
    long lowSpeedBytesPerSecond = 1024;
    std::chrono::seconds lowSpeedTime{30};
    uint64_t maxBytes = uint64_t{16} << 30;   // the body, announced or counted
    long maxRedirects = 5;
    // Raised by another thread: the download ends within about a second, cancelled.
    const std::atomic<bool>* cancel = nullptr;
    // Called on the downloading thread about once a second and at the end with the bytes so far
    // and the announced total (0 when unknown).
    std::function<void(uint64_t done, uint64_t total)> progress;
    std::string userAgent;
};

// GETs `url` into `file` with "Accept-Encoding: identity", through a temporary file (mode 0600)
// in the same folder that is renamed over `file` only when the whole body arrived with a 2xx
// status; on any failure `file` is left as it was and the temporary is removed.
long DownloadHttpFile(const std::string& url, const std::filesystem::path& file, const DownloadOptions& options);

// The calling user's own folder for downloads and other short-lived files:
// <Temp>/zorvan-<uid>, mode 0700. Nullopt when it cannot be made, or when it exists as
// something other than a folder of this user (another user could then read or plant files).
std::optional<std::filesystem::path> UserTempFolder();

// A new empty file with a unique name beginning with `prefix` in `folder` (mode 0600), as
// GetTempFileName makes one; nullopt when none can be made. The caller deletes it.
std::optional<std::filesystem::path> MakeTempFile(const std::filesystem::path& folder, std::string_view prefix);

} // namespace platform::net
