#include "platform/net/HttpClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "platform/win/CodePage.h"
#include "platform/win/Folders.h"

namespace platform::net {

namespace {

void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the body goes: a text or an open file, never more than `cap` bytes.
struct Sink {
    size_t cap = 0;
    size_t total = 0;
    std::string* text = nullptr;
    FILE* file = nullptr;
    bool overflow = false;
    bool writeFailed = false;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user)
{
    auto& sink = *static_cast<Sink*>(user);
    const size_t bytes = size * count;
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
    const auto* flag = static_cast<const std::atomic<bool>*>(user);
    return flag && flag->load() ? 1 : 0;
}

// Response header lines into a list (the status line and the blank line are skipped); the
// list restarts at every status line, so it holds the final response's headers.
size_t CollectHeader(char* data, size_t size, size_t count, void* user)
{
    auto& headers = *static_cast<HttpHeaders*>(user);
    const size_t bytes = size * count;
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        headers.clear();
        return bytes;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || headers.size() >= 200)
        return bytes;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return bytes;
}

bool HasLineBreak(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos || text.find('\0') != std::string_view::npos;
}

// The options every transfer has: the scheme rule, time-outs, size cap, no proxy, the body sink
// and the abort check.
bool SetCommonOptions(CURL* curl, const std::string& url, const std::string& userAgent, const HttpLimits& limits,
                      bool followRedirects, const std::atomic<bool>* abort, Sink& sink)
{
    const auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(d.count() > 0 ? d.count() : 1); };
    bool ok = curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK;
    // The scheme rule holds for the first request and for every redirect.
    ok = ok && curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_MAXREDIRS, limits.maxRedirects) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ms(limits.connectTimeout)) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms(limits.totalTimeout)) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    // Direct access: an http_proxy in the environment must not reroute the lookups.
    ok = ok && curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                                static_cast<curl_off_t>(limits.maxResponseBytes)) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody) == CURLE_OK;
    ok = ok && curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
    if (abort) {
        ok = ok && curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CheckAbort) == CURLE_OK;
        ok = ok && curl_easy_setopt(curl, CURLOPT_XFERINFODATA, abort) == CURLE_OK;
        ok = ok && curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    }
    return ok;
}

} // namespace

const std::string* FindHeader(const HttpHeaders& headers, std::string_view name)
{
    for (const auto& [key, value] : headers)
        if (platform::win::EqualsNoCase(key, name))
            return &value;
    return nullptr;
}

struct HttpSession::Impl {
    CURL* curl = nullptr;
    ~Impl()
    {
        if (curl)
            curl_easy_cleanup(curl);
    }

    // One GET into the sink; the handle is kept between requests for its connection cache.
    long Transfer(const std::string& url, const std::string& userAgent, const HttpLimits& limits, Sink& sink,
                  long* status)
    {
        if (status)
            *status = 0;
        if (!IsHttpUrl(url))
            return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
        if (!curl) {
            GlobalInit();
            curl = curl_easy_init();
            if (!curl)
                return ERROR_INTERNET_INTERNAL_ERROR;
        } else {
            curl_easy_reset(curl);
        }
        sink.cap = limits.maxResponseBytes;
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
        return MapError(rc, sink);
    }

    // One request of any method into `reply`; the handle (and its connection cache) is kept.
    long Perform(const HttpRequestSpec& request, const std::string& userAgent, const HttpLimits& limits,
                 const std::atomic<bool>* abort, HttpReply& reply)
    {
        reply = HttpReply{};
        if (!IsHttpUrl(request.url))
            return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
        if (request.method.empty() || HasLineBreak(request.method) || request.method.find(' ') != std::string::npos)
            return ERROR_INTERNET_INVALID_URL;
        for (const auto& [name, value] : request.headers)
            if (name.empty() || HasLineBreak(name) || HasLineBreak(value))
                return ERROR_INTERNET_INVALID_URL;
        if (abort && abort->load())
            return ERROR_INTERNET_OPERATION_CANCELLED;
        if (!curl) {
            GlobalInit();
            curl = curl_easy_init();
            if (!curl)
                return ERROR_INTERNET_INTERNAL_ERROR;
        } else {
            curl_easy_reset(curl);
        }
        Sink sink;
        sink.text = &reply.body;
        sink.cap = limits.maxResponseBytes;
        bool ok = SetCommonOptions(curl, request.url, userAgent, limits, request.followRedirects, abort, sink);
        ok = ok && curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader) == CURLE_OK;
        ok = ok && curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers) == CURLE_OK;
        const bool isGet = request.method == "GET";
        const bool isHead = request.method == "HEAD";
        if (isHead) {
            ok = ok && curl_easy_setopt(curl, CURLOPT_NOBODY, 1L) == CURLE_OK;
        } else if (!request.body.empty() || request.method == "POST") {
            ok = ok && curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                        static_cast<curl_off_t>(request.body.size())) == CURLE_OK;
            ok = ok && curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK;
        }
        if (!isGet && !isHead && request.method != "POST")
            ok = ok && curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
        curl_slist* list = nullptr;
        // libcurl adds these on its own for a body; the peers that answer SOAP do not want them.
        list = curl_slist_append(list, "Expect:");
        if (!request.body.empty() && !FindHeader(request.headers, "Content-Type"))
            list = curl_slist_append(list, "Content-Type:");
        for (const auto& [name, value] : request.headers) {
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            curl_slist* next = curl_slist_append(list, line.c_str());
            if (!next) {
                curl_slist_free_all(list);
                return ERROR_INTERNET_INTERNAL_ERROR;
            }
            list = next;
        }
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

HttpSession::HttpSession(std::string userAgent, HttpLimits limits)
    : m_userAgent(std::move(userAgent)), m_limits(limits), m_impl(std::make_unique<Impl>())
{
}

HttpSession::~HttpSession() = default;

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

long HttpSession::DownloadToFile(const std::string& url, const std::filesystem::path& file)
{
    if (!IsHttpUrl(url))
        return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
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
        if (std::fclose(out) != 0 && result == ERROR_SUCCESS)
            result = ERROR_WRITE_FAULT;
        if (result == ERROR_SUCCESS && (status < 200 || status > 299))
            result = ERROR_HTTP_INVALID_SERVER_RESPONSE;
        if (result == ERROR_SUCCESS && std::rename(part->c_str(), file.c_str()) != 0)
            result = ERROR_WRITE_FAULT;
    }
    if (result != ERROR_SUCCESS)
        ::unlink(part->c_str());
    return result;
}

std::optional<std::filesystem::path> UserTempFolder()
{
    const std::filesystem::path base = platform::win::GetFolder(platform::win::Folder::Temp);
    if (!platform::win::CreateFolder(base))
        return std::nullopt;
    const std::filesystem::path folder = base / ("zorvan-" + std::to_string(::getuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return std::nullopt;
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return std::nullopt;
    return folder;
}

std::optional<std::filesystem::path> MakeTempFile(const std::filesystem::path& folder, std::string_view prefix)
{
    std::string name = (folder / std::string(prefix)).string() + "XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return std::nullopt;
    ::close(fd);
    return std::filesystem::path(name);
}

} // namespace platform::net
