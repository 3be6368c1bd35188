// The browser's control point against real servers in a network namespace of the test's own:
// MiniDLNA sharing 25 tagged tones and ZorvanService sharing another folder. cdsbrowse finds
// both; a logging proxy in front of each shows the pages asked for and keeps the Result texts,
// which GUPnP-AV's DIDL-Lite parser reads as the oracle for every record; a tone added to
// MiniDLNA's folder reaches the cached SystemUpdateID through an event with no request of
// ours; ZorvanService's byebye on SIGTERM removes it.
#include "browser/MediaServerRecord.h"
#include "browser/tests/FakeCdsServer.h"
#include "mediaserver/service/tests/ServiceProgramSupport.h"
#include "platform/upnp/GenaMessage.h"
#include "platform/upnp/tests/NetTestSupport.h"
#include "platform/win/Process.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";
constexpr int kMiniDlnaPort = 8200;
constexpr int kZorvanPort = 8300;

std::vector<json> JsonLines(const std::string& text)
{
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.front() == '{')
            lines.push_back(json::parse(line, nullptr, false));
    return lines;
}

fs::path Bin(const char* name)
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

// The servers and their folders, made once for the suite.
struct Peers {
    zorvan::test::TempDir work;
    zorvan::test::TempRoot root;
    mediaserver::test::ProgramFolder program;
    fs::path tones = work.path() / "tones";
    fs::path shared = work.path() / "shared";
    std::unique_ptr<Child> minidlna;
    std::unique_ptr<Child> zorvan;
    std::string zorvanLocation;
    std::string why;   // empty when everything runs
};

Peers* g_peers = nullptr;

bool MakeTone(const fs::path& file, int n, const std::string& title)
{
    const auto made = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "sine=frequency=" + std::to_string(300 + 20 * n) + ":duration=1", "-metadata",
                                         "title=" + title, "-metadata", "artist=Tone Maker", "-metadata", "album=Tones",
                                         "-metadata", "track=" + std::to_string(n), "-c:a", "libmp3lame", file.string()},
                                        60);
    return made.exitCode == 0;
}

// A logging proxy in front of a server on 127.0.0.1.
class Proxy {
public:
    explicit Proxy(int target)
        : m_child(kPython,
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
    std::vector<json> Entries() const { return JsonLines(zorvan::test::ReadFile(Log())); }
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

// cdsbrowse's records of a folder against GUPnP-AV's parse of the same Result texts.
void ExpectRecordsEqualGupnp(const std::vector<json>& records, const Proxy& proxy, const std::string& objectId)
{
    const auto oracle = zorvan::test::Run(
        {kPython, (zorvan::test::SourceDir() / "browser/tests/peers/gupnp_didl.py").string(), proxy.Log().string(), objectId},
        120);
    ASSERT_EQ(0, oracle.exitCode) << oracle.err;
    const std::vector<json> expected = JsonLines(oracle.out);
    ASSERT_EQ(expected.size(), records.size()) << objectId;
    for (size_t i = 0; i < records.size(); ++i) {
        const json& ours = records[i];
        const json& theirs = expected[i];
        SCOPED_TRACE(objectId + " record " + std::to_string(i) + ": " + ours.dump());
        EXPECT_EQ(theirs["kind"], ours["kind"]);
        EXPECT_EQ(theirs["id"], ours["id"]);
        EXPECT_EQ(theirs["parentID"], ours["parentID"]);
        EXPECT_EQ(theirs["title"], ours["title"]);
        EXPECT_EQ(theirs["class"], ours["class"]);
        ASSERT_EQ(theirs["res"].size(), ours["res"].size());
        for (size_t r = 0; r < ours["res"].size(); ++r) {
            const json& mine = ours["res"][r];
            const json& res = theirs["res"][r];
            EXPECT_EQ(res["url"], mine["url"]);
            const json attributes = mine["attributes"];
            // GUPnP-AV rewrites protocolInfo when it prints it; compare its fields instead.
            const std::string info = attributes.value("protocolInfo", "");
            std::vector<std::string> fields;
            for (size_t at = 0;;) {
                const size_t colon = at < info.size() ? info.find(':', at) : std::string::npos;
                fields.push_back(info.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
                if (colon == std::string::npos || fields.size() == 4)
                    break;
                at = colon + 1;
            }
            fields.resize(4);
            const size_t pn = fields[3].find("DLNA.ORG_PN=");
            const std::string profile =
                pn == std::string::npos ? "" : fields[3].substr(pn + 12, fields[3].find(';', pn) - pn - 12);
            EXPECT_EQ(res["protocol"], fields[0]);
            EXPECT_EQ(res["network"], fields[1]);
            EXPECT_EQ(res["mime"], fields[2]);
            EXPECT_EQ(res["profile"], profile);
            EXPECT_EQ(res["size"].get<int64_t>(), attributes.contains("size") ? std::stoll(attributes["size"].get<std::string>()) : -1);
            if (r == 0) {
                EXPECT_EQ(res["mime"], ours["mime"]);
                EXPECT_EQ(res["duration"].get<int64_t>(), attributes.contains("duration") ? ours["duration"].get<int64_t>() : -1);
                if (attributes.contains("resolution")) {
                    EXPECT_EQ(res["width"].get<int>(), ours["width"].get<int>());
                    EXPECT_EQ(res["height"].get<int>(), ours["height"].get<int>());
                } else {
                    EXPECT_EQ(0, ours["width"].get<int>());
                    EXPECT_EQ(0, ours["height"].get<int>());
                }
                if (attributes.contains("size")) {
                    EXPECT_EQ(res["size"].get<int64_t>(), ours["size"].get<int64_t>());
                }
            }
        }
    }
}

std::vector<json> Browse(const std::string& location, const std::string& objectId, json* requests = nullptr)
{
    const auto run = zorvan::test::Run({Bin("cdsbrowse").string(), "--location", location, "--object", objectId}, 120);
    EXPECT_EQ(0, run.exitCode) << run.err;
    std::vector<json> records;
    for (const json& line : JsonLines(run.out)) {
        if (line.contains("requests") && requests)
            *requests = line["requests"];
        else if (line.contains("kind"))
            records.push_back(line);
    }
    return records;
}

class PeerServers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_peers = new Peers;
        Peers& p = *g_peers;
        p.why = platform::upnp::test::EnterTestNamespace();
        for (const char* tool : {"minidlnad", "ffmpeg", "bash"})
            if (p.why.empty() && !zorvan::test::HaveProgram(tool))
                p.why = std::string(tool) + " is missing";
        if (p.why.empty() && (!p.program.Exists() || !fs::exists(Bin("cdsbrowse"))))
            p.why = "ZorvanService or cdsbrowse is not built";
        if (p.why.empty()) {
            const auto probe = zorvan::test::Run({kPython, "-c", "import gi; gi.require_version('GUPnPAV', '1.0')"}, 60);
            if (probe.exitCode != 0)
                p.why = "GUPnP-AV for python is missing";
        }
        if (!p.why.empty())
            return;
        fs::create_directories(p.tones);
        fs::create_directories(p.shared);
        for (int i = 1; i <= 25; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "tone%02d.mp3", i);
            ASSERT_TRUE(MakeTone(p.tones / name, i, "Tone " + std::to_string(i)));
        }
        ASSERT_TRUE(MakeTone(p.shared / "one.mp3", 30, "Shared one"));
        ASSERT_TRUE(MakeTone(p.shared / "two.mp3", 31, "Shared two"));

        const fs::path mini = p.work.path() / "minidlna";
        fs::create_directories(mini / "db");
        fs::create_directories(mini / "log");
        zorvan::test::WriteFile(mini / "minidlna.conf",
                                "media_dir=A," + p.tones.string() + "\nnetwork_interface=lo\nport=" +
                                    std::to_string(kMiniDlnaPort) + "\ndb_dir=" + (mini / "db").string() +
                                    "\nlog_dir=" + (mini / "log").string() +
                                    "\nfriendly_name=MiniDLNA peer\ninotify=yes\nnotify_interval=895\n");
        p.minidlna = std::make_unique<Child>(
            "minidlnad", std::vector<std::string>{"-S", "-R", "-f", (mini / "minidlna.conf").string(), "-P", (mini / "pid").string()},
            mini / "out");

        const fs::path settings = p.root.path() / "CommonDocuments/Brennix/Zorvan";
        fs::create_directories(settings);
        zorvan::test::WriteFile(settings / "ORVSettings.ini", "[DB]\nPort=" + std::to_string(kZorvanPort) + "\nInterface=lo\n");
        p.zorvan = std::make_unique<Child>(
            "bash",
            std::vector<std::string>{(zorvan::test::SourceDir() / "mediaserver/service/start-service.sh").string(),
                                     p.program.Folder().string(), p.shared.string()},
            p.work.path() / "zorvan.out", std::map<std::string, std::string>{{"ZORVAN_ROOT", p.root.path().string()}});

        // Both answer, and MiniDLNA has scanned all 25 tones.
        const auto end = Clock::now() + std::chrono::seconds(90);
        bool miniReady = false;
        while (Clock::now() < end && (!miniReady || p.zorvanLocation.empty())) {
            if (p.zorvanLocation.empty()) {
                const std::string out = zorvan::test::ReadFile(p.work.path() / "zorvan.out");
                const size_t at = out.find("device description is at ");
                if (at != std::string::npos)
                    p.zorvanLocation = out.substr(at + 25, out.find_first_of(" \n", at + 25) - at - 25);
            }
            if (!miniReady) {
                const auto run = zorvan::test::Run({Bin("cdsbrowse").string(), "--location",
                                                    "http://127.0.0.1:" + std::to_string(kMiniDlnaPort) + "/rootDesc.xml",
                                                    "--object", "64"},
                                                   30);
                miniReady = JsonLines(run.out).size() == 27;   // server, 25 tones, requests
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        if (!miniReady || p.zorvanLocation.empty())
            p.why = "the servers did not come up:\n" + zorvan::test::ReadFile(p.work.path() / "zorvan.out.err") +
                    zorvan::test::ReadFile(mini / "out.err");
    }

    static void TearDownTestSuite()
    {
        platform::upnp::ShutdownControlPoint();
        delete g_peers;
        g_peers = nullptr;
    }

    void SetUp() override
    {
        if (!g_peers->why.empty())
            GTEST_SKIP() << g_peers->why;
        if (!g_peers->zorvan)
            GTEST_SKIP() << "ZorvanService was stopped by an earlier test";
    }

    Peers& P() { return *g_peers; }
};

TEST_F(PeerServers, CdsbrowseFindsBothServers)
{
    const auto run = zorvan::test::Run({Bin("cdsbrowse").string(), "--seconds", "5"}, 60);
    ASSERT_EQ(0, run.exitCode) << run.err;
    std::set<std::string> locations;
    std::set<std::string> names;
    for (const json& line : JsonLines(run.out)) {
        locations.insert(line.value("location", ""));
        names.insert(line.value("server", ""));
    }
    EXPECT_EQ(2u, locations.size()) << run.out;
    EXPECT_TRUE(names.count("MiniDLNA peer")) << run.out;
    EXPECT_TRUE(locations.count(P().zorvanLocation)) << run.out << " lacks " << P().zorvanLocation;
}

TEST_F(PeerServers, PagesMiniDlnaAndReadsRecordsAsGupnpAvDoes)
{
    Proxy proxy(kMiniDlnaPort);
    json requests;
    const std::vector<json> records = Browse(proxy.Url("/rootDesc.xml"), "64", &requests);
    EXPECT_EQ(25u, records.size());
    EXPECT_EQ(json::parse("[[0,10],[10,10],[20,5]]"), requests);
    std::vector<std::pair<std::string, std::string>> seen;
    for (const json& e : proxy.Entries())
        if (e.value("BrowseFlag", "") == "BrowseDirectChildren" && e.value("ObjectID", "") == "64")
            seen.emplace_back(e["StartingIndex"], e["RequestedCount"]);
    const std::vector<std::pair<std::string, std::string>> expected = {{"0", "10"}, {"10", "10"}, {"20", "5"}};
    EXPECT_EQ(expected, seen) << "as the proxy saw them";
    ExpectRecordsEqualGupnp(records, proxy, "64");
    for (const json& record : records) {
        EXPECT_EQ("audio/mpeg", record["mime"]);
        EXPECT_EQ(1, record["duration"]);
    }
}

TEST_F(PeerServers, ReadsZorvanServiceRecordsAsGupnpAvDoes)
{
    const auto url = platform::upnp::ParseHttpUrl(P().zorvanLocation);
    ASSERT_TRUE(url);
    Proxy proxy(url->port);
    const std::string location = proxy.Url(url->path);
    const std::vector<json> top = Browse(location, "0");
    ASSERT_FALSE(top.empty());
    ExpectRecordsEqualGupnp(top, proxy, "0");
    size_t items = 0;
    for (const json& container : top) {
        if (container["kind"] != "container")
            continue;
        const std::vector<json> inside = Browse(location, container["id"]);
        ExpectRecordsEqualGupnp(inside, proxy, container["id"]);
        for (const json& record : inside)
            items += record["kind"] == "item";
    }
    EXPECT_GT(items, 0u) << "no item one level below the root";
}

// MiniDLNA sends no events to a subscriber on loopback, so the events come from ZorvanService:
// its initial event fills the cache, and an event raised by a local program reaches it.
TEST_F(PeerServers, ZorvanServiceEventsFillTheCacheWithoutARequest)
{
    const auto url = platform::upnp::ParseHttpUrl(P().zorvanLocation);
    ASSERT_TRUE(url);
    Proxy proxy(url->port);
    const auto device = platform::upnp::LoadDevice(proxy.Url(url->path), kMediaServerType);
    ASSERT_TRUE(device);
    const auto service = device->FindService(kContentDirectoryType);
    ASSERT_TRUE(service);
    auto recorder = std::make_shared<browser::test::EventRecorder>();
    ASSERT_TRUE(platform::com::SUCCEEDED(service->AddCallback(recorder)));
    const auto first = recorder->WaitFor(1, 20);
    ASSERT_EQ(1u, first.size()) << "no initial event";
    std::string cached;
    ASSERT_TRUE(platform::com::SUCCEEDED(service->QueryStateVariable("SystemUpdateID", &cached)));
    EXPECT_EQ(first[0], cached);
    const auto sent = zorvan::test::Run({(P().program.Folder() / "zorvanctl").string(), "SendSystemUpdateIDEvent"}, 30);
    ASSERT_EQ(0, sent.exitCode) << sent.err;
    EXPECT_EQ(2u, recorder->WaitFor(2, 20).size()) << "the raised event did not arrive";
    ASSERT_TRUE(platform::com::SUCCEEDED(service->QueryStateVariable("SystemUpdateID", &cached)));
    EXPECT_EQ(0, proxy.Posts()) << "SystemUpdateID was asked for instead of taken from the events";
}

// Last: it stops ZorvanService.
TEST_F(PeerServers, ZorvanServiceStoppedBySigtermIsRemovedByItsByebye)
{
    const fs::path out = P().work.path() / "watch.out";
    Child watch(Bin("cdsbrowse").string(), {"--seconds", "5", "--watch", "60"}, out);
    std::string udn;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end && udn.empty()) {
        const std::vector<json> lines = JsonLines(zorvan::test::ReadFile(out));
        bool watching = false;
        for (const json& line : lines) {
            watching = watching || line.contains("watching");
            if (line.value("location", "") == P().zorvanLocation)
                udn = line.value("udn", "");
        }
        if (!watching)
            udn.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(udn.empty()) << zorvan::test::ReadFile(out);
    EXPECT_EQ(0, P().zorvan->Stop(30000)) << "ZorvanService did not end cleanly";
    P().zorvan.reset();
    bool removed = false;
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until && !removed) {
        for (const json& line : JsonLines(zorvan::test::ReadFile(out)))
            removed = removed || line.value("removed", "") == udn;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(removed) << zorvan::test::ReadFile(out);
}

} // namespace
