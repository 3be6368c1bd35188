#pragma once
// Helpers of the browser window's tests: the stub player (stub_player) as a child process and
// its log of frames, and pumping the Qt loop until a condition holds.
#include "platform/win/Process.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <QTest>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace browser::test {

// Runs the Qt loop until `done` or `seconds` pass.
inline bool Pump(const std::function<bool()>& done, int seconds = 30)
{
    return QTest::qWaitFor(done, seconds * 1000);
}

class StubPlayer {
public:
    explicit StubPlayer(const std::string& mode = "answer")
    {
        const auto program = zorvan::test::BinaryDir() / "bin" / "stub_player";
        const auto pid = platform::win::CreateProcess(program.string(), {Log().string(), "--mode", mode});
        if (!pid) {
            ADD_FAILURE() << "cannot start " << program;
            return;
        }
        m_pid = *pid;
        if (!Pump([this] { return zorvan::test::ReadFile(Log()).starts_with("ready"); }, 30))
            ADD_FAILURE() << "the stub player did not register";
    }
    ~StubPlayer() { Stop(); }
    StubPlayer(const StubPlayer&) = delete;
    StubPlayer& operator=(const StubPlayer&) = delete;

    void Stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            if (!platform::win::WaitForProcess(m_pid, 10000)) {
                ::kill(m_pid, SIGKILL);
                platform::win::WaitForProcess(m_pid, 5000);
            }
            m_pid = -1;
        }
    }
    // The frames received so far: {"code", "cb", "text"} each.
    std::vector<nlohmann::json> Frames() const
    {
        std::vector<nlohmann::json> frames;
        std::istringstream lines(zorvan::test::ReadFile(Log()));
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("{"))
                frames.push_back(nlohmann::json::parse(line, nullptr, false));
        return frames;
    }
    bool WaitForFrames(size_t count, int seconds = 30)
    {
        return Pump([&] { return Frames().size() >= count; }, seconds);
    }

private:
    std::filesystem::path Log() const { return m_dir.path() / "frames"; }
    zorvan::test::TempDir m_dir;
    pid_t m_pid = -1;
};

} // namespace browser::test
