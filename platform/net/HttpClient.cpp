/*
 * Runs HTTP and HTTPS requests through libcurl and reports each outcome as a Windows-style error
 * code. HttpSession keeps one handle, and with it the open connections, across requests, while the
 * header query and the large download make a handle for each request. Body bytes flow through
 * WriteBody into a Sink that enforces the size cap, header lines flow through CollectHeader, and
 * MapError turns the Sink's flags and libcurl's result into the returned code. Downloads go to a
 * temporary file beside the target and are renamed over it only after the transfer, the status and
 * the close have succeeded. The date and length parsers accept a text only when all of it fits.
 */
#include "platform/net/HttpClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "platform/win/CodePage.h"
#include "platform/win/Folders.h"

namespace platform::net {

namespace {

// curl_global_init has to come before other libcurl use, so both places that create a handle call
// this first. With call_once a second thread waits until the first has finished the set-up.
void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the body goes: a text or an open file, never more than `cap` bytes.
struct Sink {
    // The default of 0 refuses any body, so the cap must be set before a transfer starts.
    size_t cap = 0;
    // Never above `cap`, which keeps the subtraction in WriteBody from wrapping.
    size_t total = 0;
    // One of `text` and `file` must be set; `text` wins when both are. The Sink owns neither.
    std::string* text = nullptr;
    FILE* file = nullptr;
    bool overflow = false;
    bool writeFailed = false;
};

// Returning fewer bytes than offered makes libcurl fail with a write error. The flag set
// beforehand is what lets MapError tell a full cap from a failed disk write.
size_t WriteBody(char* data, size_t size, size_t count, void* user)
{
    auto& sink = *static_cast<Sink*>(user);
    const size_t bytes = size * count;
    // Compares with the room left, because adding to `total` first could overflow. With a cap of
    // 100 and 90 stored, a chunk of 10 fits, and one of 11 is refused whole.
    if (bytes > sink.cap - sink.total) {
        sink.overflow = true;
        return 0;  // makes libcurl end the transfer
    }
    if (sink.text) {
        sink.text->append(data, bytes);
    } else if (std::fwrite(data, 1, bytes, sink.file) != bytes) {
        sink.writeFailed = true;
        return 0;
    }
    sink.total += bytes;
    return bytes;
}

// The Sink's flags come first: both stops reach here as libcurl's write error, which the switch
// would turn into the general internal error. An HTTP error status such as 404 still arrives as
// CURLE_OK, so callers have to look at the status themselves.
long MapError(CURLcode rc, const Sink& sink)
{
    if (sink.overflow)
        return ERROR_FILE_TOO_LARGE;
    if (sink.writeFailed)
        return ERROR_WRITE_FAULT;
    switch (rc) {
    case CURLE_OK:
        return ERROR_SUCCESS;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    case CURLE_URL_MALFORMAT:
        return ERROR_INTERNET_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
        return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
        return ERROR_INTERNET_TIMEOUT;
    case CURLE_TOO_MANY_REDIRECTS:
        return ERROR_HTTP_REDIRECT_FAILED;
    // Comes from the size option when the announced length is over the limit; it gives the same
    // code as a Sink overflow.
    case CURLE_FILESIZE_EXCEEDED:
        return ERROR_FILE_TOO_LARGE;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        return ERROR_INTERNET_SECURE_FAILURE;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
        return ERROR_INTERNET_CONNECTION_ABORTED;
    default:
        return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

// Stops a transfer once the caller's abort flag is up; libcurl calls this at least once a
// second, also while a peer sends nothing.
int CheckAbort(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A non-zero return ends curl_easy_perform with CURLE_ABORTED_BY_CALLBACK, which Perform
    // reports as a cancellation.
    const auto* flag = static_cast<const std::atomic<bool>*>(user);
    return flag && flag->load() ? 1 : 0;
}

// Response header lines into a list (the status line and the blank line are skipped); the
// list restarts at every status line, so it holds the final response's headers.
size_t CollectHeader(char* data, size_t size, size_t count, void* user)
{
    auto& headers = *static_cast<HttpHeaders*>(user);
    const size_t bytes = size * count;
    // libcurl's data has no terminating zero, so the view takes its length from the arguments.
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    // After a redirect or an interim 100 response another status line follows, and the headers of
    // the earlier response must not mix with the final ones.
    if (line.starts_with("HTTP/")) {
        headers.clear();
        return bytes;
    }
    const size_t colon = line.find(':');
    // Lines without a colon, and those after the 200th entry, are dropped. The full count is still
    // returned, since any other number would fail the transfer.
    if (colon == std::string_view::npos || headers.size() >= 200)
        return bytes;
    std::string_view value = line.substr(colon + 1);
    // Only leading blanks go. Trailing ones stay in the value, and the date and length parsers
    // trim for themselves.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return bytes;
}

// Guards text that goes into the request head: a CR or LF would start a new header line, and a
// zero byte would cut the string short where it is passed as a C string.
bool HasLineBreak(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos || text.find('\0') != std::string_view::npos;
}

// The options every transfer has: the scheme rule, time-outs, size cap, no proxy, the body sink
// and the abort check.
bool SetCommonOptions(CURL* curl, const std::string& url, const std::string& userAgent, const HttpLimits& limits,
                      bool followRedirects, const std::atomic<bool>* abort, Sink& sink)
{
    // libcurl reads a time-out of 0 as its default or as no limit, so 0 and negative durations
    // become 1 ms.
    const auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(d.count() > 0 ? d.count() : 1); };
    // The first option that fails turns `ok` false and the rest are skipped. libcurl copies these
    // strings, but it keeps the plain pointers to the Sink and the abort flag, which must live
    // until the transfer ends.
    bool ok = curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK;
    // The scheme rule holds for the first request and for every redirect.
    ok = ok && curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_MAXREDIRS, limits.maxRedirects) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ms(limits.connectTimeout)) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms(limits.totalTimeout)) == CURLE_OK;
    // Keeps libcurl from using signals for its time-outs, which does not mix with a program of
    // several threads.
    ok = ok && curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    // Direct access: an http_proxy in the environment must not reroute the lookups.
    ok = ok && curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK;
    // Lets libcurl refuse a response by its announced length. WriteBody counts the real bytes, so
    // a response without a length is held to the cap too.
    ok = ok && curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                                static_cast<curl_off_t>(limits.maxResponseBytes)) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
    // NOPROGRESS must be turned off or libcurl never calls the function. Without a flag nothing is
    // installed.
    if (abort) {
        ok = ok && curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CheckAbort) == CURLE_OK;
        ok = ok && curl_easy_setopt(curl, CURLOPT_XFERINFODATA, abort) == CURLE_OK;
        ok = ok && curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    }
    return ok;
}

} // namespace

// Gives the first match, ignoring case, or null. The pointer refers into `headers` and is good
// only while that list stays unchanged.
const std::string* FindHeader(const HttpHeaders& headers, std::string_view name)
{
    for (const auto& [key, value] : headers)
        if (platform::win::EqualsNoCase(key, name))
            return &value;
    return nullptr;
}

// Holds the session's one libcurl handle. Such a handle must not be used by two threads at once,
// so requests on a session have to follow one another.
struct HttpSession::Impl {
    CURL* curl = nullptr;
    ~Impl()
    {
        if (curl)
            curl_easy_cleanup(curl);
    }

    // The handle made on first use, or reset for the next request (its connection cache kept);
    // false when libcurl could not make one.
    bool Ready()
    {
        if (curl) {
            // The reset drops every option, including pointers to the last request's Sink and
            // reply, but keeps live connections. Each request therefore has to set all its options
            // again.
            curl_easy_reset(curl);
            return true;
        }
        GlobalInit();
        curl = curl_easy_init();
        return curl != nullptr;
    }

    // One GET into the sink; the handle is kept between requests for its connection cache.
    long Transfer(const std::string& url, const std::string& userAgent, const HttpLimits& limits, Sink& sink,
                  long* status)
    {
        // Cleared first, so a request that fails before it is sent leaves 0 and not the caller's
        // old value.
        if (status)
            *status = 0;
        if (!IsHttpUrl(url))
            return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
        if (!Ready())
            return ERROR_INTERNET_INTERNAL_ERROR;
        sink.cap = limits.maxResponseBytes;
        // Redirects are followed and no abort flag is given, so a silent peer is ended by the
        // time-outs alone.
        if (!SetCommonOptions(curl, url, userAgent, limits, true, nullptr, sink))
            return ERROR_INTERNET_INTERNAL_ERROR;
        bool ok = true;
        if (!ok)
            return ERROR_INTERNET_INTERNAL_ERROR;

        const CURLcode rc = curl_easy_perform(curl);
        if (status) {
            long code = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
            *status = code;
        }
        // ERROR_SUCCESS means that a response arrived whole, whatever its status.
        return MapError(rc, sink);
    }

    // One request of any method into `reply`; the handle (and its connection cache) is kept.
    long Perform(const HttpRequestSpec& request, const std::string& userAgent, const HttpLimits& limits,
                 const std::atomic<bool>* abort, HttpReply& reply)
    {
        // Empties the reply before any check can return. If the transfer breaks off later, the
        // reply may hold the part that had arrived.
        reply = HttpReply{};
        if (!IsHttpUrl(request.url))
            return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
        // The method goes into the request line as it stands, where a blank or a line break would
        // change the line's meaning.
        if (request.method.empty() || HasLineBreak(request.method) || request.method.find(' ') != std::string::npos)
            return ERROR_INTERNET_INVALID_URL;
        for (const auto& [name, value] : request.headers)
            if (name.empty() || HasLineBreak(name) || HasLineBreak(value))
                return ERROR_INTERNET_INVALID_URL;
        // Answers a flag that is already up without opening a connection; from then on CheckAbort
        // watches it.
        if (abort && abort->load())
            return ERROR_INTERNET_OPERATION_CANCELLED;
        if (!Ready())
            return ERROR_INTERNET_INTERNAL_ERROR;
        Sink sink;
        sink.text = &reply.body;
        sink.cap = limits.maxResponseBytes;
        bool ok = SetCommonOptions(curl, request.url, userAgent, limits, request.followRedirects, abort, sink);
        ok = ok && curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader) == CURLE_OK;
        ok = ok && curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers) == CURLE_OK;
        const bool isGet = request.method == "GET";
        const bool isHead = request.method == "HEAD";
        // NOBODY makes libcurl send HEAD and not wait for a body that the headers may announce. A
        // body in the request is ignored here.
        if (isHead) {
            ok = ok && curl_easy_setopt(curl, CURLOPT_NOBODY, 1L) == CURLE_OK;
        } else if (!request.body.empty() || request.method == "POST") {
            // The explicit size lets the body hold zero bytes and gives an empty POST a length of
            // 0. libcurl does not copy POSTFIELDS, so `request.body` has to stay in place until
            // the transfer returns.
            ok = ok && curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                        static_cast<curl_off_t>(request.body.size())) == CURLE_OK;
            ok = ok && curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK;
        }
        // Changes only the verb sent. A PUT with a body still travels by the POST options set
        // above.
        if (!isGet && !isHead && request.method != "POST")
            ok = ok && curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
        curl_slist* list = nullptr;
        // libcurl adds these on its own for a body; the peers that answer SOAP do not want them.
        list = curl_slist_append(list, "Expect:");
        // A name with nothing after its colon removes a header libcurl would add itself, here the
        // form type it gives to posted data. A caller's own Content-Type is left to the loop
        // below.
        if (!request.body.empty() && !FindHeader(request.headers, "Content-Type"))
            list = curl_slist_append(list, "Content-Type:");
        for (const auto& [name, value] : request.headers) {
            // libcurl takes "Name:" as an order to remove the header; "Name;" is its way to send
            // one with an empty value.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            // A failed append returns null and leaves the old list intact, so that list still has
            // to be freed here.
            curl_slist* next = curl_slist_append(list, line.c_str());
            if (!next) {
                curl_slist_free_all(list);
                return ERROR_INTERNET_INTERNAL_ERROR;
            }
            list = next;
        }
        // Testing `list` catches a failed append of the fixed entries above.
        ok = ok && list && curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list) == CURLE_OK;
        if (!ok) {
            curl_slist_free_all(list);
            return ERROR_INTERNET_INTERNAL_ERROR;
        }
        const CURLcode rc = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        // The list must outlive the handle's use of it; the next reset forgets it.
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(list);
        // Has to come before MapError, which would report the abort as an internal error.
        if (rc == CURLE_ABORTED_BY_CALLBACK)
            return ERROR_INTERNET_OPERATION_CANCELLED;
        return MapError(rc, sink);
    }
};

bool IsHttpUrl(std::string_view url)
{
    const auto colon = url.find("://");
    if (colon == std::string_view::npos || colon + 3 >= url.size())
        return false;
    const std::string scheme = platform::win::AsciiLower(url.substr(0, colon));
    return scheme == "http" || scheme == "https";
}

// Makes no libcurl handle yet; the first request does that in Ready.
HttpSession::HttpSession(std::string userAgent, HttpLimits limits)
    : m_userAgent(std::move(userAgent)), m_limits(limits), m_impl(std::make_unique<Impl>())
{
}

// Defined here because unique_ptr can delete an Impl only where its full definition is known.
HttpSession::~HttpSession() = default;

// Success does not imply a 2xx status, so a caller that cares must pass `status`. After a failure
// `body` may hold the part received so far.
long HttpSession::Get(const std::string& url, std::string& body, long* status)
{
    body.clear();
    Sink sink;
    sink.text = &body;
    return m_impl->Transfer(url, m_userAgent, m_limits, sink, status);
}

long HttpSession::Request(const HttpRequestSpec& request, HttpReply& reply)
{
    return m_impl->Perform(request, m_userAgent, m_limits, m_abort, reply);
}

// The target is touched only by the final rename, so until then an older file stays as it was.
// Each failure after the temporary file is made also removes that file.
long HttpSession::DownloadToFile(const std::string& url, const std::filesystem::path& file)
{
    if (!IsHttpUrl(url))
        return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    // The temporary file lies in the target's own folder because rename cannot move a file to
    // another file system. For "data.bin" it is named ".data.bin.part" plus six random characters.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    const auto part = MakeTempFile(folder, "." + file.filename().string() + ".part");
    if (!part)
        return ERROR_WRITE_FAULT;
    FILE* out = std::fopen(part->c_str(), "wb");
    long result = ERROR_WRITE_FAULT;
    if (out) {
        Sink sink;
        sink.file = out;
        long status = 0;
        result = m_impl->Transfer(url, m_userAgent, m_limits, sink, &status);
        // fclose writes out what is still buffered, so a full disk may show only here. An earlier
        // error is kept, as it is the cause.
        if (std::fclose(out) != 0 && result == ERROR_SUCCESS)
            result = ERROR_WRITE_FAULT;
        // Transfer also succeeds for a 404, whose error page now fills the temporary file; this
        // keeps it from replacing the target.
        if (result == ERROR_SUCCESS && (status < 200 || status > 299))
            result = ERROR_HTTP_INVALID_SERVER_RESPONSE;
        if (result == ERROR_SUCCESS && std::rename(part->c_str(), file.c_str()) != 0)
            result = ERROR_WRITE_FAULT;
    }
    if (result != ERROR_SUCCESS)
        ::unlink(part->c_str());
    return result;
}

// ---- HTTP dates and lengths -----------------------------------------------------------------

namespace {

void TrimBlanks(std::string_view& text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
}

// Leaves `text` untouched on a mismatch, so a failed Take can also serve as a test for an optional
// part.
bool Take(std::string_view& text, std::string_view what)
{
    if (!text.starts_with(what))
        return false;
    text.remove_prefix(what.size());
    return true;
}

// Between `least` and `most` digits.
bool TakeNumber(std::string_view& text, size_t least, size_t most, int& value)
{
    // Stops at `most` digits, and then fails if another digit follows: "1994" is no two-digit
    // number, nor is "6" when two are asked for. The callers ask for four digits at most, so
    // `value` cannot overflow.
    size_t n = 0;
    value = 0;
    while (n < text.size() && n < most && text[n] >= '0' && text[n] <= '9')
        value = value * 10 + (text[n++] - '0');
    if (n < least || (n < text.size() && text[n] >= '0' && text[n] <= '9'))
        return false;
    text.remove_prefix(n);
    return true;
}

// May return an empty word, which matches no day or month name.
std::string_view TakeLetters(std::string_view& text)
{
    size_t n = 0;
    while (n < text.size() && ((text[n] >= 'A' && text[n] <= 'Z') || (text[n] >= 'a' && text[n] <= 'z')))
        ++n;
    const std::string_view word = text.substr(0, n);
    text.remove_prefix(n);
    return word;
}

// Returns 1 to 12, or 0 for an unknown name, which ends the caller's chain of conditions.
int MonthNumber(std::string_view name)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i)
        if (platform::win::EqualsNoCase(name, kMonths[i]))
            return i + 1;
    return 0;
}

// Checks the spelling only; whether the day fits the date is not examined.
bool IsDayName(std::string_view name, bool full)
{
    static const char* const kShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const kLong[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    for (int i = 0; i < 7; ++i)
        if (platform::win::EqualsNoCase(name, full ? kLong[i] : kShort[i]))
            return true;
    return false;
}

// Allows second 60 for a leap second. MakeTime adds it as plain seconds, so 23:59:60 becomes
// 00:00:00 of the next day.
bool TakeClock(std::string_view& text, int& hour, int& minute, int& second)
{
    return TakeNumber(text, 2, 2, hour) && Take(text, ":") && TakeNumber(text, 2, 2, minute) && Take(text, ":") &&
           TakeNumber(text, 2, 2, second) && hour < 24 && minute < 60 && second <= 60;
}

std::optional<std::chrono::sys_seconds> MakeTime(int y, int m, int d, int hour, int minute, int second)
{
    using namespace std::chrono;
    // ok() refuses days the month does not have, such as 30 February or day 0. The time of day is
    // added as UTC, without any zone.
    const year_month_day date{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
    if (y < 1601 || y > 9999 || !date.ok())
        return std::nullopt;
    return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

} // namespace

// Reads the three HTTP date forms. A comma after the day name leads to the first two, where the
// length of the name picks between them; without one only the third can match. Each chain ends
// with a test that nothing is left over.
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text)
{
    TrimBlanks(text);
    int y = 0, m = 0, d = 0, hour = 0, minute = 0, second = 0;
    std::string_view rest = text;
    const std::string_view dayName = TakeLetters(rest);
    if (Take(rest, ", ")) {
        if (IsDayName(dayName, false)) {
            // Sun, 06 Nov 1994 08:49:37 GMT
            if (TakeNumber(rest, 1, 2, d) && Take(rest, " ") && (m = MonthNumber(TakeLetters(rest))) != 0 &&
                Take(rest, " ") && TakeNumber(rest, 4, 4, y) && Take(rest, " ") && TakeClock(rest, hour, minute, second) &&
                Take(rest, " GMT") && rest.empty())
                return MakeTime(y, m, d, hour, minute, second);
        } else if (IsDayName(dayName, true)) {
            // Sunday, 06-Nov-94 08:49:37 GMT: a two-digit year is taken from 1970 to 2069.
            if (TakeNumber(rest, 2, 2, d) && Take(rest, "-") && (m = MonthNumber(TakeLetters(rest))) != 0 &&
                Take(rest, "-") && TakeNumber(rest, 2, 2, y) && Take(rest, " ") && TakeClock(rest, hour, minute, second) &&
                Take(rest, " GMT") && rest.empty())
                return MakeTime(y < 70 ? 2000 + y : 1900 + y, m, d, hour, minute, second);
        }
        return std::nullopt;
    }
    // Sun Nov  6 08:49:37 1994
    if (IsDayName(dayName, false) && Take(rest, " ") && (m = MonthNumber(TakeLetters(rest))) != 0 && Take(rest, " ")) {
        // The day is padded to two places, so "Nov  6" has a second blank and "Nov 16" has not;
        // the result is ignored on purpose.
        Take(rest, " ");
        if (TakeNumber(rest, 1, 2, d) && Take(rest, " ") && TakeClock(rest, hour, minute, second) && Take(rest, " ") &&
            TakeNumber(rest, 4, 4, y) && rest.empty())
            return MakeTime(y, m, d, hour, minute, second);
    }
    return std::nullopt;
}

// Accepts digits only, with blanks around them: a sign, a comma or an empty text gives nullopt,
// never 0.
std::optional<uint64_t> ParseContentLength(std::string_view text)
{
    TrimBlanks(text);
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so the value stays within INT64_MAX. At 922337203685477580 a
        // further 7 still fits, while for 8 the bound falls to ...579 and the text is refused.
        if (value > (uint64_t{INT64_MAX} - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// ---- header queries and large downloads ----------------------------------------------------

namespace {

// Owns a handle and its header list for one request. `curl` is null when libcurl could not make a
// handle, so users must test it.
struct CurlHandle {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    CurlHandle()
    {
        GlobalInit();
        curl = curl_easy_init();
    }
    ~CurlHandle()
    {
        if (curl)
            curl_easy_cleanup(curl);
        // Freed after the handle, which refers to the list without owning it; a null list is
        // accepted.
        curl_slist_free_all(headers);
    }
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;
};

long MillisecondsOption(std::chrono::milliseconds d)
{
    return static_cast<long>(d.count() > 0 ? d.count() : 1);
}

// The rules every request here has: the schemes, redirects within them, no proxy, no signals.
bool SetBaseOptions(CURL* curl, const std::string& url, long maxRedirects, std::chrono::milliseconds connectTimeout,
                    const std::string& userAgent)
{
    // Sets no limit on the whole transfer. Each caller adds its own: a total time for header
    // queries, a lowest speed for downloads.
    bool ok = curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_MAXREDIRS, maxRedirects) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, MillisecondsOption(connectTimeout)) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK;
    // With no agent set, libcurl sends no User-Agent header; the header query relies on this by
    // passing an empty text.
    if (!userAgent.empty())
        ok = ok && curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str()) == CURLE_OK;
    return ok;
}

struct TransferWatch {
    const std::atomic<bool>* cancel = nullptr;
    const std::function<void(uint64_t, uint64_t)>* progress = nullptr;
    // Starts at the clock's epoch, so the first callback normally reports at once.
    std::chrono::steady_clock::time_point lastReport{};
    // Tells the caller that the stop came from the cancel flag and not from the network.
    bool cancelled = false;
};

// libcurl calls this at least once a second, also while a peer sends nothing.
int WatchTransfer(void* user, curl_off_t total, curl_off_t done, curl_off_t, curl_off_t)
{
    auto& watch = *static_cast<TransferWatch*>(user);
    if (watch.cancel && watch.cancel->load()) {
        watch.cancelled = true;
        return 1;
    }
    // The pointer may be set while the function behind it is empty, and calling an empty
    // std::function throws.
    if (watch.progress && *watch.progress) {
        const auto now = std::chrono::steady_clock::now();
        if (now - watch.lastReport >= std::chrono::seconds(1)) {
            // At most one report a second, since libcurl may call far more often. The total is 0
            // while the length is unknown.
            watch.lastReport = now;
            (*watch.progress)(static_cast<uint64_t>(done > 0 ? done : 0), static_cast<uint64_t>(total > 0 ? total : 0));
        }
    }
    return 0;
}

// libcurl keeps the address of `watch`, so it has to live until the transfer returns.
bool SetWatch(CURL* curl, TransferWatch& watch)
{
    bool ok = curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &WatchTransfer) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch) == CURLE_OK;
    return ok && curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
}

} // namespace

namespace {

// Ends a GET at its first body byte: only its headers were wanted.
size_t StopAtBody(char*, size_t, size_t, void* user)
{
    *static_cast<bool*>(user) = true;
    // Taking 0 bytes of the chunk makes libcurl stop with a write error; the flag marks that error
    // as wanted.
    return 0;
}

// One request for the headers of `url`: HEAD, or a GET that stops before the body.
long AskForHeaders(const std::string& url, bool head, std::chrono::milliseconds total, const HeaderQueryLimits& limits,
                   const std::atomic<bool>* abort, HttpHeaders& headers, long& status)
{
    // Clears what an earlier attempt left, because QueryHttpResource passes the same list and
    // status to both of its tries.
    headers.clear();
    status = 0;
    CurlHandle handle;
    if (!handle.curl)
        return ERROR_INTERNET_INTERNAL_ERROR;
    CURL* curl = handle.curl;
    bool bodyStarted = false;
    TransferWatch watch;
    watch.cancel = abort;
    bool ok = SetBaseOptions(curl, url, limits.maxRedirects, limits.connectTimeout, {});
    ok = ok && curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, MillisecondsOption(total)) == CURLE_OK;
    if (head)
        ok = ok && curl_easy_setopt(curl, CURLOPT_NOBODY, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &StopAtBody) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bodyStarted) == CURLE_OK;
    ok = ok && SetWatch(curl, watch);
    if (!ok)
        return ERROR_INTERNET_INTERNAL_ERROR;
    const CURLcode rc = curl_easy_perform(curl);
    if (watch.cancelled)
        return ERROR_INTERNET_OPERATION_CANCELLED;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A write error counts as success only if StopAtBody caused it. A GET with an empty body never
    // gets that far and ends with CURLE_OK. The default Sink has no flags set, so MapError goes by
    // `rc` alone.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && bodyStarted))
        return MapError(rc, Sink{});
    return ERROR_SUCCESS;
}

} // namespace

long QueryHttpResource(const std::string& url, HttpResourceFacts& facts, const HeaderQueryLimits& limits,
                       const std::atomic<bool>* abort)
{
    facts = HttpResourceFacts{};
    if (!IsHttpUrl(url))
        return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    if (abort && abort->load())
        return ERROR_INTERNET_OPERATION_CANCELLED;
    // One deadline covers both tries: if HEAD uses 4 of 10 seconds, the GET gets the remaining 6.
    const auto deadline = std::chrono::steady_clock::now() + limits.totalTimeout;
    HttpHeaders headers;
    long result = AskForHeaders(url, true, limits.totalTimeout, limits, abort, headers, facts.status);
    // A server that does not know HEAD is asked with a GET that ends before the body, within
    // what is left of the query's time.
    if (result == ERROR_SUCCESS && (facts.status == 405 || facts.status == 501)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Has to return here, because MillisecondsOption would raise 0 to 1 ms and start another
        // request.
        if (left.count() <= 0)
            return ERROR_INTERNET_TIMEOUT;
        result = AskForHeaders(url, false, left, limits, abort, headers, facts.status);
    }
    if (result != ERROR_SUCCESS)
        return result;
    // The status stays in `facts`, so the caller can still see which one it was.
    if (facts.status < 200 || facts.status > 299)
        return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    // A header that is missing or cannot be read leaves its field empty, and the query still
    // succeeds.
    if (const std::string* date = FindHeader(headers, "Date"))
        facts.date = ParseHttpDate(*date);
    if (const std::string* modified = FindHeader(headers, "Last-Modified"))
        facts.lastModified = ParseHttpDate(*modified);
    if (const std::string* length = FindHeader(headers, "Content-Length"))
        facts.contentLength = ParseContentLength(*length);
    if (const std::string* type = FindHeader(headers, "Content-Type"))
        facts.contentType = *type;
    return ERROR_SUCCESS;
}

long DownloadHttpFile(const std::string& url, const std::filesystem::path& file, const DownloadOptions& options)
{
    if (!IsHttpUrl(url))
        return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    // Checked before the temporary file is made, so this exit has nothing to remove.
    if (options.cancel && options.cancel->load())
        return ERROR_INTERNET_OPERATION_CANCELLED;
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    const auto part = MakeTempFile(folder, "." + file.filename().string() + ".part");
    if (!part)
        return ERROR_WRITE_FAULT;
    long result = ERROR_WRITE_FAULT;
    // mkstemp made the file 0600; it is opened again without following a link.
    const int fd = ::open(part->c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    FILE* out = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    // Once fdopen succeeds, the descriptor belongs to `out` and fclose ends it; only after a
    // failure must it be closed by hand.
    if (fd >= 0 && !out)
        ::close(fd);
    CurlHandle handle;
    if (out && handle.curl) {
        CURL* curl = handle.curl;
        Sink sink;
        sink.file = out;
        // The limit has 64 bits, so it is cut to what size_t can hold where that type is narrower.
        sink.cap = options.maxBytes > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(options.maxBytes);
        TransferWatch watch;
        watch.cancel = options.cancel;
        watch.progress = &options.progress;
        // Asks for the file's bytes unencoded, so that what is counted and stored is the file
        // itself.
        handle.headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
        bool ok = handle.headers && SetBaseOptions(curl, url, options.maxRedirects, options.connectTimeout, options.userAgent);
        ok = ok && curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle.headers) == CURLE_OK;
        // Ends the transfer at a status of 400 or more, before the error page reaches the file.
        ok = ok && curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L) == CURLE_OK;
        // Takes the place of a total time-out: a large file may take as long as it needs, and only
        // a transfer that stays below this speed for the whole period ends, as a time-out.
        ok = ok && curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.lowSpeedBytesPerSecond) == CURLE_OK;
        ok = ok && curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.lowSpeedTime.count())) == CURLE_OK;
        ok = ok && curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                                    static_cast<curl_off_t>(std::min<uint64_t>(options.maxBytes, INT64_MAX))) == CURLE_OK;
        ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody) == CURLE_OK;
        ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
        ok = ok && SetWatch(curl, watch);
        if (ok) {
            const CURLcode rc = curl_easy_perform(curl);
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            // Asked first, because MapError would turn the callback's abort into an internal
            // error.
            if (watch.cancelled)
                result = ERROR_INTERNET_OPERATION_CANCELLED;
            else if (rc == CURLE_HTTP_RETURNED_ERROR)
                result = ERROR_HTTP_INVALID_SERVER_RESPONSE;
            else
                result = MapError(rc, sink);
            // FAILONERROR covers 400 and above; this also refuses a final status such as 304.
            if (result == ERROR_SUCCESS && (status < 200 || status > 299))
                result = ERROR_HTTP_INVALID_SERVER_RESPONSE;
            // The once-a-second limit may have swallowed the last report, so the full count is
            // sent here. The close and the rename still follow, so only the return value tells
            // that the file is in place.
            if (result == ERROR_SUCCESS && options.progress)
                options.progress(sink.total, sink.total);
        } else {
            result = ERROR_INTERNET_INTERNAL_ERROR;
        }
    }
    // Runs whenever the file was opened, also after a failed transfer, and must come before the
    // rename so that buffered bytes reach the file.
    if (out && std::fclose(out) != 0 && result == ERROR_SUCCESS)
        result = ERROR_WRITE_FAULT;
    if (result == ERROR_SUCCESS && std::rename(part->c_str(), file.c_str()) != 0)
        result = ERROR_WRITE_FAULT;
    if (result != ERROR_SUCCESS)
        ::unlink(part->c_str());
    return result;
}

// Gives a folder of the user's own below the shared temporary folder, made when missing, or
// nullopt when it cannot be had with the right owner and mode.
std::optional<std::filesystem::path> UserTempFolder()
{
    const std::filesystem::path base = platform::win::GetFolder(platform::win::Folder::Temp);
    if (!platform::win::CreateFolder(base))
        return std::nullopt;
    const std::filesystem::path folder = base / ("zorvan-" + std::to_string(::getuid()));
    // A folder that already exists is accepted at first and then examined below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link under this name fails the directory test,
    // and a folder of another user fails the owner test.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return std::nullopt;
    // Takes rights away from group and others: 0755 has 055 left under the mask and is set back to
    // 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return std::nullopt;
    return folder;
}

// The file stays behind, empty and closed, and the caller has to rename or delete it.
std::optional<std::filesystem::path> MakeTempFile(const std::filesystem::path& folder, std::string_view prefix)
{
    // mkstemp writes the chosen characters over the six X's, so the name needs a buffer it can
    // change. It creates the file in the same step, so two callers cannot get the same name.
    std::string name = (folder / std::string(prefix)).string() + "XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return std::nullopt;
    ::close(fd);
    return std::filesystem::path(name);
}

} // namespace platform::net
