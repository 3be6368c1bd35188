/*
 * Turns the bytes of a connection into ParsedRequest values by driving http_parser. Feed runs the
 * library, whose callbacks collect the URL, the header pieces and the body; when the headers end,
 * FinishHeaders works out verb, path, query and host. The callbacks pause the library after the
 * headers and after the message, which is how Feed gets back to its caller at these two points.
 * The first failure is kept and every later Feed reports it. After MessageComplete, Feed uses no
 * more bytes until TakeRequest has reset the state.
 */
#include "platform/httpapi/RequestParser.h"

#include "platform/httpapi/Url.h"
#include "platform/win/CodePage.h"

#include <http_parser.h>

#include <algorithm>

namespace platform::httpapi {
namespace {

// Methods the library knows but this list lacks, such as PATCH, give HttpVerbUnknown;
// FinishHeaders then keeps their name as text.
HTTP_VERB VerbFromMethod(unsigned method)
{
    switch (method) {
    case HTTP_DELETE: return HttpVerbDELETE;
    case HTTP_GET: return HttpVerbGET;
    case HTTP_HEAD: return HttpVerbHEAD;
    case HTTP_POST: return HttpVerbPOST;
    case HTTP_PUT: return HttpVerbPUT;
    case HTTP_CONNECT: return HttpVerbCONNECT;
    case HTTP_OPTIONS: return HttpVerbOPTIONS;
    case HTTP_TRACE: return HttpVerbTRACE;
    case HTTP_COPY: return HttpVerbCOPY;
    case HTTP_LOCK: return HttpVerbLOCK;
    case HTTP_MKCOL: return HttpVerbMKCOL;
    case HTTP_MOVE: return HttpVerbMOVE;
    case HTTP_PROPFIND: return HttpVerbPROPFIND;
    case HTTP_PROPPATCH: return HttpVerbPROPPATCH;
    case HTTP_SEARCH: return HttpVerbSEARCH;
    case HTTP_UNLOCK: return HttpVerbUNLOCK;
    default: return HttpVerbUnknown;
    }
}

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The host of a Host header or an absolute URL, without its port; false when it holds
// anything a host name or address cannot.
bool HostWithoutPort(std::string_view authority, std::string& host)
{
    std::string_view name = authority;
    // A bracketed IPv6 address holds colons itself, so it is cut after the bracket: "[::1]:8080"
    // gives "[::1]", while "example.com:80" is cut at its first colon.
    if (!name.empty() && name.front() == '[') {
        const size_t close = name.find(']');
        if (close == std::string_view::npos)
            return false;
        name = name.substr(0, close + 1);
    } else if (const size_t colon = name.find(':'); colon != std::string_view::npos) {
        name = name.substr(0, colon);
    }
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
        if (!ok)
            return false;
    }
    // An empty name passes the loop, so a request without a Host header gets an empty host, not an
    // error.
    host = std::string(name);
    return true;
}

} // namespace

// Binds the library to one RequestParser: parser.data holds the owner's address, from which the
// static callbacks find their state. A callback that returns -1 stops http_parser_execute; the
// status to answer has been recorded through Fail by then.
struct RequestParser::Machine {
    http_parser parser{};
    http_parser_settings settings{};

    explicit Machine(RequestParser* owner)
    {
        http_parser_settings_init(&settings);
        settings.on_message_begin = &OnMessageBegin;
        settings.on_url = &OnUrl;
        settings.on_header_field = &OnHeaderField;
        settings.on_header_value = &OnHeaderValue;
        settings.on_headers_complete = &OnHeadersComplete;
        settings.on_body = &OnBody;
        settings.on_message_complete = &OnMessageComplete;
        Reset(owner);
    }

    void Reset(RequestParser* owner)
    {
        http_parser_init(&parser, HTTP_REQUEST);
        parser.data = owner;
    }

    static RequestParser& Owner(http_parser* parser) { return *static_cast<RequestParser*>(parser->data); }

    static int OnMessageBegin(http_parser* parser)
    {
        Owner(parser).m_started = true;
        return 0;
    }

    // Keeps the text held for one request within the header limit, so a flood of header
    // bytes is refused before it is stored rather than after.
    static bool HoldText(RequestParser& self, size_t length)
    {
        self.m_headerTextBytes += length;
        return self.m_headerTextBytes <= self.m_limits.maxHeaderBytes;
    }

    static int OnUrl(http_parser* parser, const char* at, size_t length)
    {
        RequestParser& self = Owner(parser);
        if (!HoldText(self, length))
            return self.Fail(self.m_request.rawUrl.size() + length > self.m_limits.maxHeaderBytes ? 414 : 431,
                             "request line too long");
        self.m_request.rawUrl.append(at, length);
        return 0;
    }

    static int OnHeaderField(http_parser* parser, const char* at, size_t length)
    {
        RequestParser& self = Owner(parser);
        // The library may deliver a name or value in several pieces. A name after a value shows
        // that the previous header is whole: "Ho", "st", value "a", then "Accept" commits Host
        // with "a" first.
        if (self.m_inValue && !self.CommitHeader())
            return -1;
        if (!HoldText(self, length))
            return self.Fail(431, "headers too large");
        self.m_field.append(at, length);
        return 0;
    }

    static int OnHeaderValue(http_parser* parser, const char* at, size_t length)
    {
        RequestParser& self = Owner(parser);
        self.m_inValue = true;
        if (!HoldText(self, length))
            return self.Fail(431, "headers too large");
        self.m_value.append(at, length);
        return 0;
    }

    static int OnHeadersComplete(http_parser* parser)
    {
        RequestParser& self = Owner(parser);
        // 1 and 2 mean "no body" to the library; any other non-zero value is an error.
        const int result = self.FinishHeaders();
        if (result != 0)
            return -1;
        http_parser_pause(parser, 1);
        return 0;
    }

    static int OnBody(http_parser* parser, const char* at, size_t length)
    {
        RequestParser& self = Owner(parser);
        // Tested before the append, so the body never grows past the limit. A chunked body
        // declares no length for FinishHeaders to test, so this is where it is caught.
        if (self.m_request.body.size() + length > self.m_limits.maxBodyBytes)
            return self.Fail(413, "body too large");
        self.m_request.body.append(at, length);
        return 0;
    }

    static int OnMessageComplete(http_parser* parser)
    {
        Owner(parser).m_complete = true;
        // Without the pause the library would go on into the next request in the same data and mix
        // its text into this one.
        http_parser_pause(parser, 1);
        return 0;
    }
};

RequestParser::RequestParser(ParserLimits limits)
    : m_limits(limits), m_machine(std::make_unique<Machine>(this))
{
}

RequestParser::~RequestParser() = default;

// Leaves m_failed and the error as they are: a parser that has failed stays failed.
void RequestParser::Reset()
{
    m_machine->Reset(this);
    m_request = ParsedRequest{};
    m_field.clear();
    m_value.clear();
    m_inValue = false;
    m_started = false;
    m_headersDone = false;
    m_complete = false;
    m_headerBytes = 0;
    m_headerTextBytes = 0;
}

// Only the first failure counts, so a precise status from a callback is not replaced by the
// library's general error after it. The constant -1 lets callbacks and FinishHeaders return the
// call directly.
int RequestParser::Fail(uint16_t status, std::string detail)
{
    if (!m_failed) {
        m_failed = true;
        m_errorStatus = status;
        m_errorDetail = std::move(detail);
    }
    return -1;
}

void RequestParser::FailOverLimit()
{
    // Still on the request line: the URL is what is too long.
    const bool inRequestLine = !m_inValue && m_field.empty() && m_request.headers.UnknownHeaders.empty() &&
                               std::all_of(m_request.headers.KnownHeaders.begin(), m_request.headers.KnownHeaders.end(),
                                           [](const std::string& value) { return value.empty(); });
    if (inRequestLine)
        Fail(414, "request line too long");
    else
        Fail(431, "headers too large");
}

bool RequestParser::CommitHeader()
{
    const std::string_view value = TrimBlanks(m_value);
    // The length 3 is needed because the set holds a null character, at which a plain literal
    // would end.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        Fail(400, "control character in a header");
        return false;
    }
    const int id = FindRequestHeader(m_field);
    if (id < 0) {
        m_request.headers.UnknownHeaders.push_back({m_field, std::string(value)});
    } else {
        std::string& known = m_request.headers.KnownHeaders[id];
        // Other repeated known headers are joined below, "a" and "b" becoming "a, b", which would
        // make no usable name of two hosts.
        if (id == HttpHeaderHost && !known.empty()) {
            Fail(400, "more than one Host header");
            return false;
        }
        if (!known.empty())
            known += ", ";
        known += value;
    }
    m_field.clear();
    m_value.clear();
    m_inValue = false;
    return true;
}

int RequestParser::FinishHeaders()
{
    // No further name follows the last header to commit it, so that is done here.
    if (m_inValue && !CommitHeader())
        return -1;
    if (!m_field.empty())
        return Fail(400, "header without a value");

    http_parser& parser = m_machine->parser;
    ParsedRequest& request = m_request;
    if (parser.http_major != 1)
        return Fail(505, "HTTP version not supported");
    request.version = {parser.http_major, parser.http_minor};
    request.verb = VerbFromMethod(parser.method);
    if (request.verb == HttpVerbUnknown)
        request.unknownVerb = http_method_str(static_cast<http_method>(parser.method));

    // Origin form "/path?query" or absolute form "http://host:port/path?query".
    std::string_view target = request.rawUrl;
    std::string urlHost;
    // A target that does not start with a slash must be a full http URL; "*" or an https URL ends
    // in 400.
    if (!target.empty() && target.front() != '/') {
        http_parser_url url{};
        http_parser_url_init(&url);
        if (http_parser_parse_url(target.data(), target.size(), 0, &url) != 0 ||
            !(url.field_set & (1 << UF_SCHEMA)) || !(url.field_set & (1 << UF_HOST)) ||
            !platform::win::EqualsNoCase(target.substr(url.field_data[UF_SCHEMA].off, url.field_data[UF_SCHEMA].len),
                                         "http"))
            return Fail(400, "unreadable request target");
        if (!HostWithoutPort(target.substr(url.field_data[UF_HOST].off, url.field_data[UF_HOST].len), urlHost))
            return Fail(400, "invalid host");
        target = (url.field_set & (1 << UF_PATH)) ? target.substr(url.field_data[UF_PATH].off) : std::string_view("/");
    }
    // The fragment goes first so that a question mark inside it starts no query: "/a?b=1#c" gives
    // path "/a" and query "?b=1", "/a#b?c" just "/a".
    const size_t fragment = target.find('#');
    target = target.substr(0, fragment);
    const size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    if (question != std::string_view::npos)
        request.query = std::string(target.substr(question));
    if (!DecodeRequestPath(path, request.absPath))
        return Fail(400, "invalid path");

    if (!urlHost.empty()) {
        request.host = urlHost;
    } else if (!HostWithoutPort(request.headers.KnownHeaders[HttpHeaderHost], request.host)) {
        return Fail(400, "invalid Host header");
    }

    // Refuses a declared length before any of the body is read. The flag is tested because
    // content_length holds a length only when the header was sent.
    if ((parser.flags & F_CONTENTLENGTH) && parser.content_length > m_limits.maxBodyBytes)
        return Fail(413, "body too large");
    request.keepAlive = http_should_keep_alive(&parser) != 0;
    // 100 Continue came with HTTP/1.1, so the header is ignored from a 1.0 client.
    request.expectContinue = request.version.MinorVersion >= 1 &&
                             platform::win::EqualsNoCase(request.headers.KnownHeaders[HttpHeaderExpect], "100-continue");
    m_headersDone = true;
    return 0;
}

size_t RequestParser::Feed(std::string_view data, Result& result)
{
    if (m_failed) {
        result = Result::Error;
        return 0;
    }
    if (m_complete) {
        result = Result::MessageComplete;
        return 0;
    }
    result = Result::NeedMore;
    if (data.empty())
        return 0;   // the library reads an empty call as the end of the stream

    http_parser& parser = m_machine->parser;
    // Read before the library runs: FinishHeaders sets m_headersDone during the call that ends the
    // headers, and the bytes of that call still count as header bytes.
    const bool inHeaders = !m_headersDone;
    const size_t used = http_parser_execute(&parser, &m_machine->settings, data.data(), data.size());
    if (m_started)
        m_request.bytesReceived += used;
    if (inHeaders)
        m_headerBytes += used;

    const auto error = HTTP_PARSER_ERRNO(&parser);
    // Goes before the library's own error, which for a failed callback says only that the callback
    // failed.
    if (m_failed) {
        result = Result::Error;
        return used;
    }
    if (error == HPE_PAUSED) {
        http_parser_pause(&parser, 0);
        // The headers may arrive whole in one call, so their size is tested here too. HoldText
        // does not count separators: "a:b" with its CRLF takes 5 bytes but holds 2.
        if (inHeaders && m_headerBytes > m_limits.maxHeaderBytes) {
            FailOverLimit();
            result = Result::Error;
        } else {
            result = m_complete ? Result::MessageComplete : Result::HeadersComplete;
        }
        return used;
    }
    if (error != HPE_OK) {
        Fail(error == HPE_HEADER_OVERFLOW ? 431 : 400, http_errno_description(error));
        result = Result::Error;
        return used;
    }
    // The headers are unfinished but already too long, so they are refused without waiting for
    // their end.
    if (!m_headersDone && m_headerBytes > m_limits.maxHeaderBytes) {
        FailOverLimit();
        result = Result::Error;
    }
    return used;
}

ParsedRequest RequestParser::TakeRequest()
{
    // Moved out before Reset, which would otherwise clear it.
    ParsedRequest request = std::move(m_request);
    Reset();
    return request;
}

} // namespace platform::httpapi
