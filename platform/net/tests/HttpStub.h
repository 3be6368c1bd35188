#pragma once
// A scripted HTTP server on 127.0.0.1 (an ephemeral port) for tests of code that fetches over
// HTTP: the test says what each path answers and reads back the request lines that arrived.
// The server is http_stub.py beside this file, run with Debian's python3.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/Process.h"
#include "tests/support/TestSupport.h"

namespace zorvan::test {

class HttpStub {
public:
    struct Route {
        int status = 200;
        std::string body{};
        std::filesystem::path bodyFile{};  // served instead of `body` when set
        std::map<std::string, std::string> headers{};
        double delay = 0;      // seconds before anything is sent
        double bodyDelay = 0;  // seconds between the headers and the body
        size_t repeat = 1;     // the body sent this many times over
        bool noLength = false; // no Content-Length: the body ends when the connection closes
        double trickle = 0;    // seconds between the body's bytes, sent one at a time
        int headStatus = 0;    // the status of a HEAD request, when not 0
    };

    HttpStub()
    {
        SetRoutes({});
        const std::string python =
            std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        const auto script = SourceDir() / "platform/net/tests/http_stub.py";
        const auto portFile = m_dir / "port";
        auto pid = platform::win::CreateProcess(
            python, {script.string(), (m_dir / "routes.json").string(), (m_dir / "log").string(), portFile.string()});
        if (!pid) {
            ADD_FAILURE() << "cannot start " << python;
            return;
        }
        m_pid = *pid;
        for (int i = 0; i < 200 && !std::filesystem::exists(portFile); ++i) {
            if (platform::win::WaitForProcess(m_pid, 50)) {
                m_pid = -1;
                break;
            }
        }
        m_port = std::atoi(ReadFile(portFile).c_str());
        if (m_port <= 0)
            ADD_FAILURE() << "the HTTP stub did not start";
    }
    ~HttpStub()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            platform::win::WaitForProcess(m_pid, 5000);
        }
    }
    HttpStub(const HttpStub&) = delete;
    HttpStub& operator=(const HttpStub&) = delete;

    int Port() const { return m_port; }
    // "127.0.0.1:<port>", as a host setting names the stub.
    std::string Host() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string Url(const std::string& path) const { return "http://" + Host() + path; }
    const std::filesystem::path& Folder() const { return m_dir.path(); }

    // Replaces what the paths answer (paths without query).
    void SetRoutes(const std::map<std::string, Route>& routes)
    {
        std::ostringstream json;
        json << "{";
        const char* comma = "";
        for (const auto& [path, route] : routes) {
            json << comma << Quote(path) << ": {\"status\": " << route.status << ", \"body\": " << Quote(route.body)
                 << ", \"delay\": " << route.delay << ", \"bodyDelay\": " << route.bodyDelay
                 << ", \"repeat\": " << route.repeat << ", \"trickle\": " << route.trickle
                 << ", \"headStatus\": " << route.headStatus
                 << ", \"noLength\": " << (route.noLength ? "true" : "false") << ", \"headers\": {";
            const char* headerComma = "";
            for (const auto& [name, value] : route.headers) {
                json << headerComma << Quote(name) << ": " << Quote(value);
                headerComma = ", ";
            }
            json << "}";
            if (!route.bodyFile.empty())
                json << ", \"bodyFile\": " << Quote(route.bodyFile.string());
            json << "}";
            comma = ", ";
        }
        json << "}";
        WriteFile(m_dir / "routes.tmp", json.str());
        std::filesystem::rename(m_dir / "routes.tmp", m_dir / "routes.json");
    }

    // The request lines received so far ("GET /path?query HTTP/1.1"), in order.
    std::vector<std::string> RequestLines() const { return Column(0); }
    // The User-Agent header of each request.
    std::vector<std::string> UserAgents() const { return Column(1); }
    // What each POST carried, in order: its header lines ("Name: value\n" as received) and body.
    struct Posted {
        std::string headers;
        std::string body;
    };
    std::vector<Posted> Posts() const
    {
        std::vector<Posted> posts;
        for (int n = 1;; ++n) {
            const auto stem = (m_dir / "log").string() + ".post" + std::to_string(n);
            if (!std::filesystem::exists(stem + ".body"))
                return posts;
            posts.push_back({ReadFile(stem + ".headers"), ReadFile(stem + ".body")});
        }
    }
    void ClearLog() { std::filesystem::remove(m_dir / "log"); }

private:
    static std::string Quote(const std::string& text)
    {
        std::string out = "\"";
        for (const unsigned char c : text) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out += static_cast<char>(c);
            }
        }
        return out + "\"";
    }

    std::vector<std::string> Column(size_t index) const
    {
        std::vector<std::string> values;
        if (!std::filesystem::exists(m_dir / "log"))
            return values;
        std::istringstream lines(ReadFile(m_dir / "log"));
        for (std::string line; std::getline(lines, line);) {
            const size_t tab = line.find('\t');
            values.push_back(index == 0 ? line.substr(0, tab) : (tab == std::string::npos ? "" : line.substr(tab + 1)));
        }
        return values;
    }

    TempDir m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

} // namespace zorvan::test
