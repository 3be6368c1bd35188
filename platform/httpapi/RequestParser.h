#pragma once
// Reads HTTP/1.x requests from a connection's byte stream (libhttp-parser underneath).
//
// The parser is fed whatever arrived; it consumes at most one request per call sequence and
// stops after the headers (once, so the connection can answer "100 Continue" and switch
// time-outs) and after the end of the request, leaving the bytes that follow for the next
// request. Input it cannot handle ends in Result::Error with the status to answer; it never
// crashes on any input (it is fuzzed). After Error the connection is closed: the parser is
// not reused.
//
// One parser per connection, used by one thread at a time.
#include "platform/httpapi/HttpApi.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform::httpapi {

struct ParserLimits {
    uint32_t maxHeaderBytes = 16384;       // request line and headers
    uint64_t maxBodyBytes = 1024 * 1024;
};

// A request as read; HttpRequest is built from it with the connection's facts.
struct ParsedRequest {
    HTTP_VERB verb = HttpVerbUnparsed;
    std::string unknownVerb;
    HTTP_VERSION version;
    std::string rawUrl;
    std::string absPath;       // decoded and canonical (see DecodeRequestPath)
    std::string query;         // "?..." as sent
    std::string host;          // from the Host header, port removed; empty when none
    HttpRequestHeaders headers;
    std::string body;
    bool keepAlive = false;
    bool expectContinue = false;
    uint64_t bytesReceived = 0;
};

class RequestParser {
public:
    enum class Result { NeedMore, HeadersComplete, MessageComplete, Error };

    explicit RequestParser(ParserLimits limits = {});
    ~RequestParser();
    RequestParser(const RequestParser&) = delete;
    RequestParser& operator=(const RequestParser&) = delete;

    // Parses from `data`; returns how many bytes it used and sets `result`. NeedMore: all of
    // `data` was used. HeadersComplete: the headers are in Request(); call again for the
    // body. MessageComplete: the request is whole; TakeRequest, then feed what is left.
    size_t Feed(std::string_view data, Result& result);

    // True once a request has begun (a byte other than the blank lines allowed between
    // requests has been read) and until it is taken.
    bool Started() const { return m_started; }
    bool HeadersDone() const { return m_headersDone; }
    const ParsedRequest& Request() const { return m_request; }
    // Hands over the complete request and makes the parser ready for the next one.
    ParsedRequest TakeRequest();

    // After Error: the status to answer (400, 413, 414, 431, 505) and a short reason.
    uint16_t ErrorStatus() const { return m_errorStatus; }
    const std::string& ErrorDetail() const { return m_errorDetail; }

private:
    struct Machine;   // the library's parser and its callbacks
    friend struct Machine;

    void Reset();
    int Fail(uint16_t status, std::string detail);
    void FailOverLimit();
    bool CommitHeader();
    int FinishHeaders();

    ParserLimits m_limits;
    std::unique_ptr<Machine> m_machine;
    ParsedRequest m_request;
    std::string m_field;
    std::string m_value;
    bool m_inValue = false;
    bool m_started = false;
    bool m_headersDone = false;
    bool m_complete = false;
    bool m_failed = false;
    uint64_t m_headerBytes = 0;       // bytes of the request line and headers so far
    uint64_t m_headerTextBytes = 0;   // of them, URL, names and values held in memory
    uint16_t m_errorStatus = 0;
    std::string m_errorDetail;
};

} // namespace platform::httpapi
