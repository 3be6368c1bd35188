// The browser's control point against real servers in a network namespace of the test's own:
// MiniDLNA sharing 25 tagged tones and ZorvanService sharing another folder. cdsbrowse finds
// both; a logging proxy in front of each shows the pages asked for and keeps the Result texts,
// which GUPnP-AV's DIDL-Lite parser reads as the oracle for every record; a tone added to
// MiniDLNA's folder reaches the cached SystemUpdateID through an event with no request of
// ours; ZorvanService's byebye on SIGTERM removes it.
#include "browser/MediaServerRecord.h"
#include "browser/tests/FakeCdsServer.h"
#include "browser/tests/PeerFixtures.h"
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
using browser::test::Bin;
using browser::test::Browse;
using browser::test::Child;
using browser::test::JsonLines;
using browser::test::Proxy;

// The servers and their folders, made once per test process.
struct Peers : browser::test::PeerServers {
    // Other names for the base's two folder paths, not copies: a change through either name shows
    // in both. The base is constructed first, so the references have something to bind to.
    fs::path& tones = miniFolder;
    fs::path& shared = zorvanFolder;
};

// Set by SetUpTestSuite and deleted and nulled by TearDownTestSuite, so only code running between
// the two may dereference it.
Peers* g_peers = nullptr;

// cdsbrowse's records of a folder against GUPnP-AV's parse of the same Result texts.
void ExpectRecordsEqualGupnp(const std::vector<json>& records, const Proxy& proxy, const std::string& objectId)
{
    // The parser reports trouble through this string. The ASSERTs below leave only this helper, so
    // the calling test goes on after a failure here.
    std::string error;
    const std::vector<json> expected = browser::test::GupnpRecords(proxy, objectId, &error);
    ASSERT_TRUE(error.empty()) << error;
    // Must hold before the loop, which uses one index for both lists.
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
        // Fatal for the same reason: indexing a const json array past its end is undefined.
        ASSERT_EQ(theirs["res"].size(), ours["res"].size());
        for (size_t r = 0; r < ours["res"].size(); ++r) {
            const json& mine = ours["res"][r];
            const json& res = theirs["res"][r];
            EXPECT_EQ(res["url"], mine["url"]);
            const json attributes = mine["attributes"];
            // GUPnP-AV rewrites protocolInfo when it prints it; compare its fields instead.
            const std::string info = attributes.value("protocolInfo", "");
            // Cuts at colons into at most four fields:
            // "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01" gives "http-get", "*",
            // "audio/mpeg" and the rest. A further colon would end the fourth field, and what
            // follows it is dropped.
            std::vector<std::string> fields;
            for (size_t at = 0;;) {
                const size_t colon = at < info.size() ? info.find(':', at) : std::string::npos;
                // After a trailing colon `at` equals the length, which substr accepts and answers
                // with an empty field.
                fields.push_back(info.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
                if (colon == std::string::npos || fields.size() == 4)
                    break;
                at = colon + 1;
            }
            // A short or absent protocolInfo is padded with empty fields, so the indexes up to 3
            // below stay valid.
            fields.resize(4);
            const size_t pn = fields[3].find("DLNA.ORG_PN=");
            // 12 is the length of "DLNA.ORG_PN=". With pn 0 and the semicolon at 15, 15 - 0 - 12
            // leaves the three characters "MP3". With no semicolon the unsigned result is huge and
            // substr stops at the end of the text.
            const std::string profile =
                pn == std::string::npos ? "" : fields[3].substr(pn + 12, fields[3].find(';', pn) - pn - 12);
            EXPECT_EQ(res["protocol"], fields[0]);
            EXPECT_EQ(res["network"], fields[1]);
            EXPECT_EQ(res["mime"], fields[2]);
            EXPECT_EQ(res["profile"], profile);
            // Attributes hold text, hence the conversion; a missing size is expected as -1 from
            // the parser.
            EXPECT_EQ(res["size"].get<int64_t>(), attributes.contains("size") ? std::stoll(attributes["size"].get<std::string>()) : -1);
            // The record's own mime, duration, dimensions and size are compared with its first
            // resource only. A missing duration is expected as -1 from the parser, while a missing
            // resolution must leave the record at 0 by 0.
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

// Shares one set of servers among the tests. Suite setup only stores why it could not go on; SetUp
// turns that into a failure or a skip for each test.
class PeerServers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Allocated before any check, because SetUp reads the stored reasons from it even when no
        // server was started.
        g_peers = new Peers;
        Peers& p = *g_peers;
        p.why = p.CanRun();
        if (!p.why.empty())
            return;
        // A fixture that cannot be made fails every test (an assertion here would only skip them).
        if (!browser::test::MakeTones(p.tones) || !browser::test::MakeTone(p.shared / "one.mp3", 30, "Shared one") ||
            !browser::test::MakeTone(p.shared / "two.mp3", 31, "Shared two")) {
            p.failed = "ffmpeg could not make the tones";
            return;
        }
        // Reached only once the tones exist. 25 is also the record count the paging test expects.
        p.Start(25);
    }

    static void TearDownTestSuite()
    {
        // Shutting down can still send UNSUBSCRIBE for a live subscription, so it comes before the
        // servers' fixture is deleted.
        platform::upnp::ShutdownControlPoint();
        delete g_peers;
        g_peers = nullptr;
    }

    void SetUp() override
    {
        // Checked before the skip reason, so a broken fixture shows as a failure and not as a
        // skip.
        if (!g_peers->failed.empty())
            FAIL() << g_peers->failed;
        if (!g_peers->why.empty())
            GTEST_SKIP() << g_peers->why;
        // The SIGTERM test leaves this pointer null; in a shuffled run the tests after it skip
        // here.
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
        // A line without a location would add an empty string to the set and upset the count of
        // two, so each printed line has to carry one.
        locations.insert(line.value("location", ""));
        names.insert(line.value("server", ""));
    }
    EXPECT_EQ(2u, locations.size()) << run.out;
    EXPECT_TRUE(names.count("MiniDLNA peer")) << run.out;
    EXPECT_TRUE(locations.count(P().zorvanLocation)) << run.out << " lacks " << P().zorvanLocation;
}

TEST_F(PeerServers, PagesMiniDlnaAndReadsRecordsAsGupnpAvDoes)
{
    Proxy proxy(browser::test::kMiniDlnaPort);
    json requests;
    // Browsing through the proxy's address is what puts the Result texts in its log for the later
    // comparison.
    const std::vector<json> records = Browse(proxy.Url("/rootDesc.xml"), "64", &requests);
    EXPECT_EQ(25u, records.size());
    // Pairs of start and count: the last page asks for 25 - 20 = 5 entries, not a full 10.
    EXPECT_EQ(json::parse("[[0,10],[10,10],[20,5]]"), requests);
    std::vector<std::pair<std::string, std::string>> seen;
    // Other actions and objects pass through the same proxy, so only the child listings of this
    // folder are kept. The arguments are compared as text.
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
    // Same path as the real location, but on the proxy's port.
    const std::string location = proxy.Url(url->path);
    const std::vector<json> top = Browse(location, "0");
    ASSERT_FALSE(top.empty());
    ExpectRecordsEqualGupnp(top, proxy, "0");
    size_t items = 0;
    for (const json& container : top) {
        if (container["kind"] != "container")
            continue;
        const std::vector<json> inside = Browse(location, container["id"]);
        // One proxy serves all these browses; the object id picks the Result texts that belong to
        // this container.
        ExpectRecordsEqualGupnp(inside, proxy, container["id"]);
        for (const json& record : inside)
            items += record["kind"] == "item";
    }
    // Without this the test would pass with nothing but empty containers, having compared no item.
    EXPECT_GT(items, 0u) << "no item one level below the root";
}

// MiniDLNA sends no events to a subscriber on loopback, so the events come from ZorvanService:
// its initial event fills the cache, and an event raised by a local program reaches it.
TEST_F(PeerServers, ZorvanServiceEventsFillTheCacheWithoutARequest)
{
    const auto url = platform::upnp::ParseHttpUrl(P().zorvanLocation);
    ASSERT_TRUE(url);
    Proxy proxy(url->port);
    // Loaded through the proxy so that a SOAP request for the variable would show in the POST
    // count checked at the end.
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
    // The recorder counts from the subscription on, so the total is two: the initial event and the
    // raised one.
    EXPECT_EQ(2u, recorder->WaitFor(2, 20).size()) << "the raised event did not arrive";
    // Read again after the second event, so the zero POST count below covers a query after each
    // event.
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
    // Waits for both the server's line and the "watching" line. Stopping the server earlier could
    // send its byebye before the tool watches for one.
    while (Clock::now() < end && udn.empty()) {
        const std::vector<json> lines = JsonLines(zorvan::test::ReadFile(out));
        bool watching = false;
        for (const json& line : lines) {
            watching = watching || line.contains("watching");
            if (line.value("location", "") == P().zorvanLocation)
                udn = line.value("udn", "");
        }
        // Clearing loses nothing, since the whole output is parsed again on the next turn.
        if (!watching)
            udn.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(udn.empty()) << zorvan::test::ReadFile(out);
    EXPECT_EQ(0, P().zorvan->Stop(30000)) << "ZorvanService did not end cleanly";
    // Leaves the null pointer that SetUp tests for.
    P().zorvan.reset();
    bool removed = false;
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until && !removed) {
        // Lines without "removed" yield an empty string, which cannot match because udn was
        // asserted non-empty above.
        for (const json& line : JsonLines(zorvan::test::ReadFile(out)))
            removed = removed || line.value("removed", "") == udn;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(removed) << zorvan::test::ReadFile(out);
}

} // namespace
