// The browser's control point against Rygel, a server of a later version (MediaServer:3 with
// ContentDirectory:3), sharing a folder of tones in a network namespace of the test's own:
// the server is found over SSDP, its ContentDirectory is taken though it is not version 1,
// and its folders are browsed down to the tones (needs root and rygel; skipped otherwise).
#include "browser/FolderBrowse.h"
#include "browser/tests/PeerFixtures.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

namespace fs = std::filesystem;
using browser::test::Bin;
using browser::test::Child;
using browser::test::JsonLines;

TEST(RygelPeer, ALaterVersionIsFoundAndBrowsed)
{
    const std::string why = platform::upnp::test::EnterTestNamespace();
    if (!why.empty())
        GTEST_SKIP() << why;
    if (!zorvan::test::HaveProgram("rygel"))
        GTEST_SKIP() << "rygel is missing";
    zorvan::test::TempDir work;
    const fs::path media = work.path() / "media";
    fs::create_directories(media);
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(browser::test::MakeTone(media / ("tone" + std::to_string(i) + ".mp3"), i, "Tone " + std::to_string(i)));
    // Rygel reads its settings from the user's configuration folder; every plug-in but the
    // folder sharer is off, and it serves on loopback only.
    const fs::path config = work.path() / "config";
    fs::create_directories(config);
    std::string settings = "[general]\nupnp-enabled=true\ninterface=lo\nport=0\nenable-transcoding=false\n"
                           "acl-fallback-policy=true\nallow-upload=false\nallow-deletion=false\n"
                           "[MediaExport]\nenabled=true\ntitle=Rygel peer\nuris=" + media.string() +
                           "\nextract-metadata=true\nmonitor-changes=false\n";
    for (const char* off : {"Tracker", "Tracker3", "LMS", "Playbin", "GstLaunch", "External", "MPRIS", "Ruih"})
        settings += "[" + std::string(off) + "]\nenabled=false\n";
    zorvan::test::WriteFile(config / "rygel.conf", settings);
    const std::string home = (work.path() / "home").string();
    Child rygel("rygel", {}, work.path() / "rygel.out",
                {{"HOME", home}, {"XDG_CONFIG_HOME", config.string()}, {"XDG_CACHE_HOME", home + "/cache"},
                 {"XDG_DATA_HOME", home + "/data"}, {"GSETTINGS_BACKEND", "memory"}});

    // Found over SSDP as any server is (Rygel announces once its folders are harvested).
    std::string location;
    for (int attempt = 0; attempt < 12 && location.empty(); ++attempt) {
        const auto run = zorvan::test::Run({Bin("cdsbrowse").string(), "--seconds", "4"}, 60);
        for (const nlohmann::json& line : JsonLines(run.out))
            if (line.value("server", "") == "Rygel peer")
                location = line.value("location", "");
    }
    ASSERT_FALSE(location.empty()) << "Rygel was never listed\n" << zorvan::test::ReadFile(work.path() / "rygel.out.err");

    const auto device = platform::upnp::LoadDevice(location, kMediaServerType);
    ASSERT_TRUE(device);
    const auto service = device->FindService(kContentDirectoryType);
    ASSERT_TRUE(service) << "its ContentDirectory was not taken";
    EXPECT_NE(kContentDirectoryType, service->ServiceTypeIdentifier()) << "Rygel offers a later version";
    MediaServerRecord record(device->UniqueDeviceName(), device->FriendlyName(), device);
    record.SetService(service);

    // Down the folders, breadth first, until the three tones are seen.
    std::set<std::string> tones;
    std::deque<std::pair<std::string, int>> folders = {{"0", 0}};
    std::set<std::string> seen = {"0"};
    std::atomic<bool> stop{false};
    while (!folders.empty() && tones.size() < 3) {
        const auto [id, depth] = folders.front();
        folders.pop_front();
        const FolderBrowseResult result = BrowseFolder(record, id, stop);
        ASSERT_TRUE(result.ok) << "browsing \"" << id << "\" failed: " << result.error;
        for (const MediaItemRecord& entry : result.items) {
            if (entry.IsContainer() && depth < 4 && seen.insert(entry.id).second)
                folders.emplace_back(entry.id, depth + 1);
            else if (!entry.IsContainer() && entry.title.rfind("Tone ", 0) == 0 && entry.resourceCount > 0)
                tones.insert(entry.title);
        }
    }
    EXPECT_EQ((std::set<std::string>{"Tone 1", "Tone 2", "Tone 3"}), tones);
}

} // namespace
