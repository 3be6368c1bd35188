// Paging a folder against a scripted server on 127.0.0.1: the pages asked for (as the server
// logged them), servers that return fewer entries than asked, nothing, empty texts or empty
// pages forever, answers that are not SOAP, faults, a stalled server that a stop must cut
// short, and descriptions that must be refused.
#include "browser/FolderBrowse.h"
#include "browser/tests/FakeCdsServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using browser::test::Children;
using browser::test::FakeCdsServer;
using Pages = std::vector<std::pair<uint32_t, uint32_t>>;

nlohmann::json Config(nlohmann::json folders, const std::string& description = "normal")
{
    return {{"name", "Fake"}, {"udn", "uuid:fake-1"}, {"description", description}, {"folders", std::move(folders)}};
}

std::shared_ptr<MediaServerRecord> RecordOf(const FakeCdsServer& server)
{
    const auto device = platform::upnp::LoadDevice(server.DescriptionUrl(), kMediaServerType);
    if (!device)
        return nullptr;
    auto record = std::make_shared<MediaServerRecord>(device->UniqueDeviceName(), device->FriendlyName(), device);
    record->SetService(device->FindService(kContentDirectoryType));
    return record;
}

TEST(FolderBrowse, PagesAsTheServerAnswers)
{
    const struct {
        const char* name;
        const char* folder;
        nlohmann::json script;
        bool ok;
        size_t items;
        Pages pages;
    } cases[] = {
        {"25 children, 10 a page", "a", {{"children", Children("a", 25)}}, true, 25, {{0, 10}, {10, 10}, {20, 5}}},
        {"7 of 10", "b", {{"children", Children("b", 25)}, {"pageMax", 7}}, true, 25,
         {{0, 10}, {7, 7}, {14, 7}, {21, 4}}},
        {"TotalMatches 0", "c", {{"children", Children("c", 25)}, {"mode", "total_zero"}}, true, 0, {{0, 10}}},
        {"an empty Result still counts", "d", {{"children", Children("d", 25)}, {"mode", "empty_result_at_10"}}, true, 15,
         {{0, 10}, {10, 10}, {20, 5}}},
        {"NumberReturned 0 forever ends at the first empty page", "e",
         {{"children", Children("e", 25)}, {"mode", "zero_forever"}}, true, 0, {{0, 10}}},
        {"an answer that is not SOAP", "f", {{"children", Children("f", 3)}, {"mode", "not_xml"}}, false, 0, {}},
        {"a fault", "missing", nullptr, false, 0, {}},
    };
    nlohmann::json folders = nlohmann::json::object();
    for (const auto& c : cases)
        if (!c.script.is_null())
            folders[c.folder] = c.script;
    FakeCdsServer server(Config(folders));
    const auto record = RecordOf(server);
    ASSERT_TRUE(record && record->Service()) << "the fake server's description was not read";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stop{false};
        const FolderBrowseResult result = BrowseFolder(*record, c.folder, stop);
        EXPECT_EQ(c.ok, result.ok);
        EXPECT_EQ(c.items, result.items.size());
        if (c.ok) {
            EXPECT_EQ(c.pages, result.requests);
            EXPECT_EQ(c.pages, server.ChildPages(c.folder)) << "as the server saw them";
            EXPECT_EQ(1u, result.ownMetadata.size());
        }
    }
    EXPECT_EQ(701, record->Service()->LastUPnPError()) << "the fault's error number is kept";
}

TEST(FolderBrowse, AStopCutsAStalledServerShort)
{
    FakeCdsServer server(Config({{"s", {{"mode", "stall"}}}}));
    const auto record = RecordOf(server);
    ASSERT_TRUE(record && record->Service());
    std::atomic<bool> stop{false};
    std::thread raise([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const FolderBrowseResult result = BrowseFolder(*record, "s", stop);
    const auto took = std::chrono::steady_clock::now() - start;
    raise.join();
    EXPECT_FALSE(result.ok);
    EXPECT_LT(took, std::chrono::seconds(2)) << "the transfer in flight was not aborted";
}

TEST(DeviceDescription, RefusesWhatItCannotTrust)
{
    for (const char* kind : {"not_xml", "oversized", "other_host"}) {
        SCOPED_TRACE(kind);
        FakeCdsServer server(Config(nlohmann::json::object(), kind));
        const auto device = platform::upnp::LoadDevice(server.DescriptionUrl(), kMediaServerType);
        if (std::string(kind) == "other_host") {
            ASSERT_TRUE(device);
            EXPECT_EQ(nullptr, device->FindService(kContentDirectoryType))
                << "a service whose URLs point at another host is left out";
        } else {
            EXPECT_EQ(nullptr, device);
        }
    }
    EXPECT_EQ(nullptr, platform::upnp::LoadDevice("ftp://127.0.0.1/desc.xml", kMediaServerType));
}

} // namespace
