// stub_player: a window of class "OrvelloMediaPlayerClass" (or --class NAME) that writes one
// JSON line per WM_COPYDATA frame it gets to LOG: {"code", "cb", "text"} with the payload read
// as UTF-16LE (its terminating zero kept as "\u0000"). It answers 1, or with --mode hang never
// answers, or with --mode close closes every connection unread. "ready" is written to LOG once
// the class is registered. Ends on SIGTERM.
//
//   stub_player LOG [--class NAME] [--mode answer|hang|close]
#include "platform/win/CodePage.h"
#include "platform/win/CopyData.h"

#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void Append(const std::string& log, const std::string& line)
{
    std::ofstream out(log, std::ios::app);
    out << line << "\n";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    const std::string log = argv[1];
    std::string className = "OrvelloMediaPlayerClass";
    std::string mode = "answer";
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--class")
            className = argv[i + 1];
        else if (arg == "--mode")
            mode = argv[i + 1];
    }
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::string error;
    auto window = platform::win::ClassWindow::RegisterClass(className, &error);
    if (!window) {
        std::fprintf(stderr, "stub_player: %s\n", error.c_str());
        return 2;
    }
    Append(log, "ready");
    std::vector<std::unique_ptr<platform::win::CopyDataConnection>> held;   // hang: kept open
    while (!g_stop) {
        pollfd p{window->ListenFd(), POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        const int fd = window->Accept();
        if (fd < 0)
            continue;
        auto connection = std::make_unique<platform::win::CopyDataConnection>(fd);
        if (mode == "close") {
            connection->Close();
            continue;
        }
        // One frame, read within a few seconds.
        for (int i = 0; i < 100 && connection->GetState() == platform::win::CopyDataConnection::State::Reading; ++i) {
            pollfd c{connection->Fd(), POLLIN, 0};
            if (::poll(&c, 1, 50) > 0)
                connection->Feed();
        }
        if (connection->GetState() != platform::win::CopyDataConnection::State::Complete)
            continue;
        const auto& data = connection->Data();
        std::u16string text;
        for (size_t i = 0; i + 1 < data.size(); i += 2)
            text.push_back(static_cast<char16_t>(std::to_integer<unsigned>(data[i]) | std::to_integer<unsigned>(data[i + 1]) << 8));
        const nlohmann::json line = {{"code", connection->dwData()}, {"cb", data.size()},
                                     {"text", platform::win::Utf16ToUtf8(text)}};
        Append(log, line.dump());
        if (mode == "hang")
            held.push_back(std::move(connection));
        else
            connection->Reply(1);
    }
    return 0;
}
