// copydata: sends one WM_COPYDATA frame to a window of another program of this user and prints
// the LRESULT it answered.
//
//   copydata [--class NAME] --code N [--text UTF8] [--zero] [--raw FILE] [--cb N] [--timeout MS]
//
// --text is sent as UTF-16LE; --zero appends a zero character; --raw sends the file's bytes as
// they are (after any --text); --cb announces another byte count than the bytes sent (a half
// frame). Exit codes: 0 sent, 2 no window of the class, 3 time-out, 4 refused, 1 usage.
#include "platform/win/CodePage.h"
#include "platform/win/CopyData.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

int Usage(const char* why)
{
    std::fprintf(stderr,
                 "copydata: %s\nusage: copydata [--class NAME] --code N [--text UTF8] [--zero] [--raw FILE] "
                 "[--cb N] [--timeout MS]\n",
                 why);
    return 1;
}

std::optional<unsigned long long> Number(const char* text)
{
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (!*text || *end || errno)
        return std::nullopt;
    return v;
}

} // namespace

int main(int argc, char** argv)
{
    std::string className = "OrvelloMediaPlayerClass";
    std::optional<unsigned long long> code, cb;
    unsigned long long timeout = 5000;
    std::string payload;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--zero") {
            payload.append(2, '\0');
        } else if (!hasValue) {
            return Usage(("missing value or unknown option " + arg).c_str());
        } else if (arg == "--class") {
            className = argv[++i];
        } else if (arg == "--code") {
            if (!(code = Number(argv[++i])) || *code > 0xFFFFFFFFull)
                return Usage("bad --code");
        } else if (arg == "--text") {
            payload += platform::win::Utf16ToLeBytes(platform::win::Utf8ToUtf16(argv[++i]));
        } else if (arg == "--raw") {
            std::ifstream in(argv[++i], std::ios::binary);
            if (!in)
                return Usage("cannot read --raw file");
            payload.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else if (arg == "--cb") {
            if (!(cb = Number(argv[++i])) || *cb > 0xFFFFFFFFull)
                return Usage("bad --cb");
        } else if (arg == "--timeout") {
            auto t = Number(argv[++i]);
            if (!t || *t > 600000)
                return Usage("bad --timeout");
            timeout = *t;
        } else {
            return Usage(("unknown option " + arg).c_str());
        }
    }
    if (!code)
        return Usage("--code is required");
    auto window = platform::win::FindWindow(className);
    if (!window) {
        std::fprintf(stderr, "copydata: no window of class %s\n", className.c_str());
        return 2;
    }
    platform::win::LRESULT result = 0;
    const auto limit = std::chrono::milliseconds(timeout);
    const auto sent = cb ? platform::win::SendRawFrame(*window, uint32_t(*code), uint32_t(*cb), payload.data(),
                                                       payload.size(), result, limit)
                         : platform::win::SendCopyData(*window, uint32_t(*code), payload.data(), payload.size(),
                                                       result, limit);
    switch (sent) {
    case platform::win::SendResult::Sent:
        std::printf("%lld\n", static_cast<long long>(result));
        return 0;
    case platform::win::SendResult::NoWindow:
        std::fprintf(stderr, "copydata: the window of class %s is gone\n", className.c_str());
        return 2;
    case platform::win::SendResult::TimedOut:
        std::fprintf(stderr, "copydata: no answer within %llu ms\n", timeout);
        return 3;
    case platform::win::SendResult::Refused:
        std::fprintf(stderr, "copydata: refused\n");
        return 4;
    }
    return 4;
}
