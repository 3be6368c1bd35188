/*
 * Runs a scripted server as a child process and gives tests its address and the requests it
 * logged. The constructor writes the JSON configuration to a temporary directory, starts the
 * script and blocks until a port file appears there; after that the log file in the same directory
 * is the only channel back, read afresh on each call. The free functions build announcement texts
 * and folder contents for tests to feed in. EventRecorder collects event values under a lock, so
 * that a test can wait for them while they are delivered on another thread.
 */
#pragma once
// The scripted ContentDirectory server (peers/fake_cds.py) run on 127.0.0.1 for a test: the
// test gives its configuration as JSON and reads back the requests it received.
#include "platform/upnp/ControlPoint.h"
#include "platform/win/Process.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace browser::test {

// Owns the process and its directory. A copy would signal the same process a second time, so
// copying is deleted.
class FakeCdsServer {
public:
    // A failed start is recorded as a test failure and leaves the port at 0; the object still
    // exists, so the test body goes on.
    explicit FakeCdsServer(const nlohmann::json& config) : m_host(config.value("host", "127.0.0.1"))
    {
        zorvan::test::WriteFile(m_dir.path() / "config.json", config.dump());
        const auto script = zorvan::test::SourceDir() / "browser/tests/peers/fake_cds.py";
        const auto portFile = m_dir.path() / "port";
        const auto pid = platform::win::CreateProcess(
            "/usr/bin/python3", {script.string(), (m_dir.path() / "config.json").string(), LogFile().string(), portFile.string()});
        if (!pid) {
            ADD_FAILURE() << "cannot start the fake server";
            return;
        }
        m_pid = *pid;
        // Waits at most 400 times 25 ms, ten seconds in all. Waiting on the process doubles as the
        // sleep, so a script that exits early ends the loop at once.
        for (int i = 0; i < 400 && !std::filesystem::exists(portFile); ++i)
            if (platform::win::WaitForProcess(m_pid, 25)) {
                // The process is gone; -1 keeps the destructor from signalling a number that the
                // system may have given to another process.
                m_pid = -1;
                break;
            }
        // atoi gives 0 for text without a number, which the check below reports as a failed start.
        m_port = std::atoi(zorvan::test::ReadFile(portFile).c_str());
        if (m_port <= 0)
            ADD_FAILURE() << "the fake server did not start";
    }
    ~FakeCdsServer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            // Waits for the end of the process before the members, the directory among them, are
            // destroyed.
            platform::win::WaitForProcess(m_pid, 5000);
        }
    }
    FakeCdsServer(const FakeCdsServer&) = delete;
    FakeCdsServer& operator=(const FakeCdsServer&) = delete;

    int Port() const { return m_port; }
    std::string DescriptionUrl() const { return "http://" + m_host + ":" + std::to_string(m_port) + "/desc.xml"; }

    // Every request logged so far, one JSON object each.
    std::vector<nlohmann::json> Requests() const
    {
        std::vector<nlohmann::json> requests;
        std::istringstream lines(zorvan::test::ReadFile(LogFile()));
        // With exceptions turned off, a line that is not JSON becomes a discarded value and still
        // takes its place in the result.
        for (std::string line; std::getline(lines, line);)
            requests.push_back(nlohmann::json::parse(line, nullptr, false));
        return requests;
    }
    // (StartingIndex, RequestedCount) of the BrowseDirectChildren requests for `objectId`.
    std::vector<std::pair<uint32_t, uint32_t>> ChildPages(const std::string& objectId) const
    {
        // Keeps the order of the log, so a test can compare the whole sequence of pages, repeats
        // included.
        std::vector<std::pair<uint32_t, uint32_t>> pages;
        for (const auto& request : Requests())
            if (request.value("flag", "") == "BrowseDirectChildren" && request.value("object", "") == objectId)
                pages.emplace_back(request["start"].get<uint32_t>(), request["count"].get<uint32_t>());
        return pages;
    }

private:
    std::filesystem::path LogFile() const { return m_dir.path() / "log"; }
    std::string m_host;
    zorvan::test::TempDir m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

// SSDP announcements of a MediaServer:1 device, as a server multicasts them.
inline std::string Alive(const std::string& udn, const std::string& location, int maxAge = 1800)
{
    // Each header ends in CR LF and an empty line ends the message. The USN is the device's UDN,
    // two colons and the type given in NT.
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=" + std::to_string(maxAge) +
           "\r\nLOCATION: " + location +
           "\r\nNT: urn:schemas-upnp-org:device:MediaServer:1\r\nNTS: ssdp:alive\r\nSERVER: test/1 UPnP/1.0 t/1\r\n"
           "USN: " + udn + "::urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n";
}

inline std::string Byebye(const std::string& udn)
{
    // Carries no LOCATION and no max-age, so the USN is what ties it to an earlier announcement.
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: urn:schemas-upnp-org:device:MediaServer:1\r\n"
           "NTS: ssdp:byebye\r\nUSN: " + udn + "::urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n";
}

// A folder of `count` children titled "<prefix> n"; every `containerEvery`th is a container.
inline nlohmann::json Children(const std::string& prefix, int count, int containerEvery = 0)
{
    // An explicit array, so that a count of 0 gives an empty list and not null.
    nlohmann::json children = nlohmann::json::array();
    // Numbers start at 1: prefix "a" gives id "a1" and title "a 1". With containerEvery 3 the
    // children 3, 6 and 9 are containers; 0 makes none and must not reach the modulo.
    for (int i = 1; i <= count; ++i)
        children.push_back({{"id", prefix + std::to_string(i)},
                            {"title", prefix + " " + std::to_string(i)},
                            {"container", containerEvery > 0 && i % containerEvery == 0}});
    return children;
}

// The SystemUpdateID values a service's events carried, in order.
class EventRecorder final : public platform::upnp::IUPnPServiceCallback {
public:
    void StateVariableChanged(platform::upnp::UPnPService&, const std::string& variable, const std::string& value) override
    {
        std::lock_guard lock(m_lock);
        if (variable == "SystemUpdateID")
            m_values.push_back(value);
        // Wakes the waiter for other variables too, which is harmless because it checks the count
        // again.
        m_changed.notify_all();
    }
    void ServiceInstanceDied(platform::upnp::UPnPService&) override {}
    // Waits until `count` values have come; all values so far.
    std::vector<std::string> WaitFor(size_t count, int seconds)
    {
        std::unique_lock lock(m_lock);
        // Gives up the lock while it waits. A timeout is not reported, so the caller has to check
        // how many values came back.
        m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_values.size() >= count; });
        return m_values;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_values;
};

} // namespace browser::test
