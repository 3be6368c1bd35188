#pragma once
// The real servers of the browser's peer tests, in the test's own network namespace: MiniDLNA
// and ZorvanService sharing folders the test fills, a logging proxy in front of a server, and
// tones made with ffmpeg. Only the first test of a process makes the namespace; each test
// process starts its own servers.
#include "mediaserver/service/tests/ServiceProgramSupport.h"
#include "platform/upnp/tests/NetTestSupport.h"
#include "platform/win/Process.h"
#include "tests/support/TestSupport.h"

#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace browser::test {

namespace fs = std::filesystem;

inline constexpr const char* kSystemPython = "/usr/bin/python3";
inline constexpr int kMiniDlnaPort = 8200;
inline constexpr int kZorvanPort = 8300;

inline std::vector<nlohmann::json> JsonLines(const std::string& text)
{
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.front() == '{')
            lines.push_back(nlohmann::json::parse(line, nullptr, false));
    return lines;
}

inline fs::path Bin(const char* name)
{
    return zorvan::test::BinaryDir() / "bin" / name;
}

// A child process that is ended by SIGTERM (then SIGKILL) when the object goes.
class Child {
public:
    Child() = default;
    Child(const std::string& program, const std::vector<std::string>& args, const fs::path& out,
          std::map<std::string, std::string> env = {})
    {
        platform::win::SpawnOptions options;
        options.stdoutFile = out;
        options.stderrFile = out.string() + ".err";
        for (const auto& [k, v] : env)
            options.extraEnv.push_back(k + "=" + v);
        const auto pid = platform::win::CreateProcess(program, args, options);
        if (pid)
            m_pid = *pid;
    }
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t Pid() const { return m_pid; }
    int Stop(int graceMs = 15000)
    {
        int code = -1;
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            if (!platform::win::WaitForProcess(m_pid, graceMs, &code)) {
                ::kill(m_pid, SIGKILL);
                platform::win::WaitForProcess(m_pid, 5000, &code);
            }
            m_pid = -1;
        }
        return code;
    }

private:
    pid_t m_pid = -1;
};

// A one-second tagged tone. Made by ffmpeg once per build tree and copied: the peer suites make
// 25 or more in every case's process, and each start of ffmpeg costs most of a second of
// processor time in loading its libraries.
inline bool MakeTone(const fs::path& file, int n, const std::string& title)
{
    const fs::path made = zorvan::test::SharedFixtures(
        "browser-tone-" + std::to_string(n) + "|" + title, [&](const fs::path& into) -> std::string {
            const auto run = zorvan::test::Run(
                {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "sine=frequency=" + std::to_string(300 + 20 * n) + ":duration=1", "-metadata", "title=" + title,
                 "-metadata", "artist=Tone Maker", "-metadata", "album=Tones", "-metadata",
                 "track=" + std::to_string(n), "-c:a", "libmp3lame", (into / "tone.mp3").string()},
                60);
            return run.exitCode == 0 ? std::string() : "ffmpeg: " + run.err;
        });
    std::error_code ec;
    return !made.empty() && fs::copy_file(made / "tone.mp3", file, fs::copy_options::overwrite_existing, ec);
}

// The 25 tagged tones "tone01.mp3" ... titled "Tone 1" ...
inline bool MakeTones(const fs::path& folder)
{
    fs::create_directories(folder);
    for (int i = 1; i <= 25; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "tone%02d.mp3", i);
        if (!MakeTone(folder / name, i, "Tone " + std::to_string(i)))
            return false;
    }
    return true;
}

// A logging proxy in front of a server on 127.0.0.1.
class Proxy {
public:
    explicit Proxy(int target)
        : m_child(kSystemPython,
                  {(zorvan::test::SourceDir() / "browser/tests/peers/logging_proxy.py").string(), std::to_string(target),
                   (m_dir.path() / "log").string(), (m_dir.path() / "port").string()},
                  m_dir.path() / "out")
    {
        for (int i = 0; i < 400 && !fs::exists(m_dir.path() / "port"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        m_port = std::atoi(zorvan::test::ReadFile(m_dir.path() / "port").c_str());
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    fs::path Log() const { return m_dir.path() / "log"; }
    std::vector<nlohmann::json> Entries() const { return JsonLines(zorvan::test::ReadFile(Log())); }
    int Posts() const
    {
        int n = 0;
        for (const auto& e : Entries())
            n += e.value("method", "") == "POST";
        return n;
    }

private:
    zorvan::test::TempDir m_dir;
    Child m_child;
    int m_port = 0;
};

// GUPnP-AV's parse of the Browse answers for `objectId` that a proxy saw, one JSON object per
// record; empty with `error` set when the oracle fails.
inline std::vector<nlohmann::json> GupnpRecords(const Proxy& proxy, const std::string& objectId, std::string* error)
{
    const auto oracle = zorvan::test::Run(
        {kSystemPython, (zorvan::test::SourceDir() / "browser/tests/peers/gupnp_didl.py").string(), proxy.Log().string(), objectId},
        120);
    if (oracle.exitCode != 0) {
        *error = oracle.err;
        return {};
    }
    return JsonLines(oracle.out);
}

// cdsbrowse's records of a folder (and the pages it asked for).
inline std::vector<nlohmann::json> Browse(const std::string& location, const std::string& objectId,
                                          nlohmann::json* requests = nullptr)
{
    const auto run = zorvan::test::Run({Bin("cdsbrowse").string(), "--location", location, "--object", objectId}, 120);
    std::vector<nlohmann::json> records;
    for (const nlohmann::json& line : JsonLines(run.out)) {
        if (line.contains("requests") && requests)
            *requests = line["requests"];
        else if (line.contains("kind"))
            records.push_back(line);
    }
    return records;
}

// MiniDLNA sharing one folder and ZorvanService sharing another, both answering.
struct PeerServers {
    zorvan::test::TempDir work;
    zorvan::test::TempRoot root;
    mediaserver::test::ProgramFolder program;
    fs::path miniFolder = work.path() / "minidlna-media";
    fs::path zorvanFolder = work.path() / "zorvan-media";
    std::unique_ptr<Child> minidlna;
    std::unique_ptr<Child> zorvan;
    std::string zorvanLocation;
    std::string why;      // why the servers cannot run here (the tests are skipped)
    std::string failed;   // why they did not come up though they can run (the tests fail)

    PeerServers()
    {
        fs::create_directories(miniFolder);
        fs::create_directories(zorvanFolder);
    }

    std::string MiniLocation() const { return "http://127.0.0.1:" + std::to_string(kMiniDlnaPort) + "/rootDesc.xml"; }

    // Checks what the servers need; empty when they can run, else why not.
    std::string CanRun()
    {
        std::string reason = platform::upnp::test::EnterTestNamespace();
        for (const char* tool : {"minidlnad", "ffmpeg", "bash"})
            if (reason.empty() && !zorvan::test::HaveProgram(tool))
                reason = std::string(tool) + " is missing";
        if (reason.empty() && (!program.Exists() || !fs::exists(Bin("cdsbrowse"))))
            reason = "ZorvanService or cdsbrowse is not built";
        if (reason.empty()) {
            const auto probe = zorvan::test::Run({kSystemPython, "-c", "import gi; gi.require_version('GUPnPAV', '1.0')"}, 60);
            if (probe.exitCode != 0)
                reason = "GUPnP-AV for python is missing";
        }
        return reason;
    }

    // Starts both on the filled folders and waits until MiniDLNA's "Browse Folders" (64) holds
    // `miniRecords` records and ZorvanService has said where its description is. Sets `failed`
    // when they do not come up.
    void Start(size_t miniRecords)
    {
        fs::create_directories(miniFolder);
        fs::create_directories(zorvanFolder);
        const fs::path mini = work.path() / "minidlna";
        fs::create_directories(mini / "db");
        fs::create_directories(mini / "log");
        zorvan::test::WriteFile(mini / "minidlna.conf",
                                "media_dir=" + miniFolder.string() + "\nnetwork_interface=lo\nport=" +
                                    std::to_string(kMiniDlnaPort) + "\ndb_dir=" + (mini / "db").string() +
                                    "\nlog_dir=" + (mini / "log").string() +
                                    "\nfriendly_name=MiniDLNA peer\ninotify=yes\nnotify_interval=895\n");
        minidlna = std::make_unique<Child>(
            "minidlnad", std::vector<std::string>{"-S", "-R", "-f", (mini / "minidlna.conf").string(), "-P", (mini / "pid").string()},
            mini / "out");

        const fs::path settings = root.path() / "CommonDocuments/Brennix/Zorvan";
        fs::create_directories(settings);
        zorvan::test::WriteFile(settings / "ORVSettings.ini", "[DB]\nPort=" + std::to_string(kZorvanPort) + "\nInterface=lo\n");
        zorvan = std::make_unique<Child>(
            "bash",
            std::vector<std::string>{(zorvan::test::SourceDir() / "mediaserver/service/start-service.sh").string(),
                                     program.Folder().string(), zorvanFolder.string()},
            work.path() / "zorvan.out", std::map<std::string, std::string>{{"ZORVAN_ROOT", root.path().string()}});

        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        bool miniReady = false;
        while (std::chrono::steady_clock::now() < end && (!miniReady || zorvanLocation.empty())) {
            if (zorvanLocation.empty()) {
                const std::string out = zorvan::test::ReadFile(work.path() / "zorvan.out");
                const size_t at = out.find("device description is at ");
                if (at != std::string::npos)
                    zorvanLocation = out.substr(at + 25, out.find_first_of(" \n", at + 25) - at - 25);
            }
            if (!miniReady)
                miniReady = Browse(MiniLocation(), "64").size() == miniRecords;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        if (!miniReady || zorvanLocation.empty())
            failed = "the servers did not come up:\n" + zorvan::test::ReadFile(work.path() / "zorvan.out.err") +
                  zorvan::test::ReadFile(mini / "out.err");
    }
};

} // namespace browser::test
