// Fuzzes the request parser the way a connection drives it: arbitrary bytes, cut into pieces
// at the positions the first input bytes choose, with every complete request taken.
#include "platform/httpapi/RequestParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace platform::httpapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte picks the piece size, the second small limits (to reach the limit paths).
    const size_t step = 1 + data[0] % 64;
    ParserLimits limits;
    if (data[1] & 1) {
        limits.maxHeaderBytes = 64 + data[1];
        limits.maxBodyBytes = 16 + data[1];
    }
    std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

    RequestParser parser(limits);
    std::string pending;
    size_t position = 0;
    while (position < input.size()) {
        const size_t take = std::min(step, input.size() - position);
        pending.append(input.substr(position, take));
        position += take;
        while (!pending.empty()) {
            RequestParser::Result result;
            const size_t used = parser.Feed(pending, result);
            if (used > pending.size())
                std::abort();
            pending.erase(0, used);
            if (result == RequestParser::Result::Error) {
                const uint16_t status = parser.ErrorStatus();
                if (status != 400 && status != 413 && status != 414 && status != 431 && status != 505)
                    std::abort();
                return 0;
            }
            if (result == RequestParser::Result::MessageComplete) {
                const ParsedRequest request = parser.TakeRequest();
                if (request.absPath.empty() || request.absPath.front() != '/' ||
                    request.body.size() > limits.maxBodyBytes)
                    std::abort();
                continue;
            }
            if (result == RequestParser::Result::NeedMore)
                break;
        }
    }
    return 0;
}
