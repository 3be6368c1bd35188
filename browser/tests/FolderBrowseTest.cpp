// Paging a folder against a scripted server on 127.0.0.1: the pages asked for (as the server
// logged them), servers that return fewer entries than asked, nothing, empty texts, empty
// pages forever, entries claimed but never sent, counts that shrink as the start grows,
// folders without end, answers that are not SOAP or not XML or too large, faults, a stalled
// server that a stop must cut short, a server of a later version, and descriptions that must
// be refused.
#include "browser/FolderBrowse.h"
#include "browser/tests/FakeCdsServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using browser::test::Children;
using browser::test::FakeCdsServer;
using Pages = std::vector<std::pair<uint32_t, uint32_t>>;

// The braces hold pairs that start with a string, so they build a JSON object. The folders are
// keyed by object id, and the description text selects how the server presents its device
// description.
nlohmann::json Config(nlohmann::json folders, const std::string& description = "normal")
{
    return {{"name", "Fake"}, {"udn", "uuid:fake-1"}, {"description", description}, {"folders", std::move(folders)}};
}

// Loads the description over HTTP as the browser would. The result is null when the device is
// refused, and its service can be null when the description offers no usable one, so callers check
// both.
std::shared_ptr<MediaServerRecord> RecordOf(const FakeCdsServer& server)
{
    const auto device = platform::upnp::LoadDevice(server.DescriptionUrl(), kMediaServerType);
    if (!device)
        return nullptr;
    auto record = std::make_shared<MediaServerRecord>(device->UniqueDeviceName(), device->FriendlyName(), device);
    record->SetService(device->FindService(kContentDirectoryType));
    return record;
}

// All cases share one server and one record and run in table order, each in its own folder, so the
// requests logged for one case cannot mix with those of another.
TEST(FolderBrowse, PagesAsTheServerAnswers)
{
    const struct {
        const char* name;
        const char* folder;
        // Null leaves the folder out of the server's configuration, which is how the fault is
        // provoked.
        nlohmann::json script;
        bool ok;
        size_t items;
        // Start and count of each request, in order. The count follows the size of the page before
        // and what is left: when 7 of 10 come back, the next request asks for 7 from 7, then 7
        // from 14, and last 25 - 21 = 4 from 21.
        Pages pages;
        const char* error = "";
    } cases[] = {
        {"25 children, 10 a page", "a", {{"children", Children("a", 25)}}, true, 25, {{0, 10}, {10, 10}, {20, 5}}},
        {"7 of 10", "b", {{"children", Children("b", 25)}, {"pageMax", 7}}, true, 25,
         {{0, 10}, {7, 7}, {14, 7}, {21, 4}}},
        {"TotalMatches 0", "c", {{"children", Children("c", 25)}, {"mode", "total_zero"}}, true, 0, {{0, 10}}},
        {"an empty Result ends the folder", "d", {{"children", Children("d", 25)}, {"mode", "empty_result_at_10"}}, true,
         10, {{0, 10}, {10, 10}}},
        {"NumberReturned 0 forever ends at the first empty page", "e",
         {{"children", Children("e", 25)}, {"mode", "zero_forever"}}, true, 0, {{0, 10}}},
        {"an entry claimed but not sent, of 2^32-1, ends the folder", "g",
         {{"children", Children("g", 25)}, {"mode", "claims_without_items"}}, true, 0, {{0, 10}}},
        {"TotalMatches that shrinks as the start grows", "h", {{"children", Children("h", 50)}, {"mode", "shrinking_total"}},
         true, 50, {{0, 10}, {10, 10}, {20, 10}, {30, 10}, {40, 10}}},
        {"an answer that is not SOAP", "f", {{"children", Children("f", 3)}, {"mode", "not_xml"}}, false, 0, {},
         kUnreadableAnswer},
        {"titles with & and < left unescaped in the DIDL-Lite", "r",
         {{"children", {{{"id", "r1"}, {"title", "Rock & <Roll>"}}}}, {"mode", "raw_didl"}}, false, 0, {}, kUnreadableAnswer},
        {"a page over the 10 MB answer cap", "big", {{"children", Children("big", 3)}, {"mode", "huge_page"}}, false, 0, {}, kUnreadableAnswer},
        {"a fault", "missing", nullptr, false, 0, {}, "The server refused to list this folder."},
    };
    nlohmann::json folders = nlohmann::json::object();
    for (const auto& c : cases)
        if (!c.script.is_null())
            folders[c.folder] = c.script;
    // The configuration is written when the server starts, so every folder has to be in it by now.
    FakeCdsServer server(Config(folders));
    const auto record = RecordOf(server);
    ASSERT_TRUE(record && record->Service()) << "the fake server's description was not read";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stop{false};
        const FolderBrowseResult result = BrowseFolder(*record, c.folder, stop);
        EXPECT_EQ(c.ok, result.ok);
        EXPECT_EQ(c.items, result.items.size());
        EXPECT_EQ(c.error, result.error);
        EXPECT_FALSE(result.truncated);
        // The pages are compared only for folders that could be read; a failed case is judged by
        // its error text and its empty item list.
        if (c.ok) {
            EXPECT_EQ(c.pages, result.requests);
            // Compares with the server's own log as well, so that the result cannot claim requests
            // that were never sent.
            EXPECT_EQ(c.pages, server.ChildPages(c.folder)) << "as the server saw them";
            // The folder's own record is fetched besides its children; that request is not among
            // the pages.
            EXPECT_EQ(1u, result.ownMetadata.size());
        }
    }
    // Reads what the last case, the fault, left in the service. A case added after it could change
    // the number.
    EXPECT_EQ(701, record->Service()->LastUPnPError()) << "the fault's error number is kept";
}

// By entries, three pages of 10 bring 30, cut to 25. By memory, a limit of one byte is already
// passed by the first page, which is still kept whole, so 10 entries and one request remain.
TEST(FolderBrowse, AFolderWithoutEndStopsAtTheCaps)
{
    FakeCdsServer server(Config({{"n", {{"mode", "endless"}, {"pageMax", 10}}}}));
    const auto record = RecordOf(server);
    ASSERT_TRUE(record && record->Service());
    const struct {
        const char* name;
        size_t maxEntries, maxBytes, kept, pages;
    } cases[] = {
        {"by entries", 25, kMaxFolderBytes, 25, 3},
        {"by memory", kMaxFolderEntries, 1, 10, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stop{false};
        const FolderBrowseResult result = BrowseFolder(*record, "n", stop, c.maxEntries, c.maxBytes);
        // Reaching a cap is not an error: the entries read so far are shown, and only the
        // truncated flag tells that there are more.
        EXPECT_TRUE(result.ok);
        EXPECT_TRUE(result.truncated);
        EXPECT_EQ(c.kept, result.items.size());
        EXPECT_EQ(c.pages, result.requests.size());
    }
    EXPECT_EQ("Showing the first 25 entries.", TruncatedNote(25));
}

// The service keeps the type it announced, version 3, while the SOAPACTION header of each Browse
// names version 1.
TEST(FolderBrowse, ALaterContentDirectoryIsSpokenToInVersionOne)
{
    // The raw title mixes decimal references (&#39; and &#34;) with a hexadecimal one (&#x26;), so
    // both notations have to be decoded.
    nlohmann::json config = Config({{"0", {{"children", {{{"id", "p"}, {"title", ""}, {"rawTitle",
                                                                                        "Pictures &#39;n&#39; &#34;More&#34; &#x26; Co"}}}}}}});
    // Must be set before the server is made, since its constructor writes the configuration out.
    config["version"] = 3;
    FakeCdsServer server(config);
    const auto record = RecordOf(server);
    ASSERT_TRUE(record && record->Service()) << "a MediaServer:3 with ContentDirectory:3 was not taken";
    EXPECT_EQ("urn:schemas-upnp-org:service:ContentDirectory:3", record->Service()->ServiceTypeIdentifier());
    std::atomic<bool> stop{false};
    const FolderBrowseResult result = BrowseFolder(*record, "0", stop);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(1u, result.items.size());
    EXPECT_EQ("Pictures 'n' \"More\" & Co", result.items[0].title) << "character references are decoded";
    for (const auto& request : server.Requests()) {
        // The log holds requests of other kinds as well, and only Browse has the header compared
        // here.
        if (request.value("action", "") == "Browse") {
            EXPECT_EQ("\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", request.value("soapaction", ""));
        }
    }
}

// The server never finishes its answer, so only the flag can end the call early.
TEST(FolderBrowse, AStopCutsAStalledServerShort)
{
    FakeCdsServer server(Config({{"s", {{"mode", "stall"}}}}));
    const auto record = RecordOf(server);
    ASSERT_TRUE(record && record->Service());
    std::atomic<bool> stop{false};
    // BrowseFolder blocks this thread, so the flag is raised from another one, late enough for the
    // request to be under way.
    std::thread raise([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const FolderBrowseResult result = BrowseFolder(*record, "s", stop);
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the checks: the thread refers to the local flag, and destroying a thread that
    // is still joinable ends the program.
    raise.join();
    EXPECT_FALSE(result.ok);
    // The flag goes up after 0.3 seconds, so two seconds leave slack for a slow machine and still
    // catch a call that waits for its own timeout.
    EXPECT_LT(took, std::chrono::seconds(2)) << "the transfer in flight was not aborted";
}

// Each kind needs its own server, because the description is part of the configuration. Two kinds
// lose the whole device; the foreign host costs only the service.
TEST(DeviceDescription, RefusesWhatItCannotTrust)
{
    for (const char* kind : {"not_xml", "oversized", "other_host"}) {
        SCOPED_TRACE(kind);
        FakeCdsServer server(Config(nlohmann::json::object(), kind));
        const auto device = platform::upnp::LoadDevice(server.DescriptionUrl(), kMediaServerType);
        if (std::string(kind) == "other_host") {
            // An assertion, since the next line uses the device.
            ASSERT_TRUE(device);
            EXPECT_EQ(nullptr, device->FindService(kContentDirectoryType))
                << "a service whose URLs point at another host is left out";
        } else {
            EXPECT_EQ(nullptr, device);
        }
    }
    // No server is needed here: the address is refused for its scheme.
    EXPECT_EQ(nullptr, platform::upnp::LoadDevice("ftp://127.0.0.1/desc.xml", kMediaServerType));
}

} // namespace
