// The browser's window against real servers in a network namespace of the test's own: MiniDLNA
// sharing 25 tagged tones, an M3U and a sub-folder, ZorvanService sharing three videos and two
// JPEGs. The root lists both; a server opens by double-click; MiniDLNA's folder lists its rows
// and sorts; "Add Folder" hands a stub player the folder's records with the URLs GUPnP-AV reads
// from the same answers; the real player, run with a probe, takes the 25 tones.
#include "browser/LanbrowseApp.h"
#include "browser/PlayerHandOff.h"
#include "browser/tests/BrowserWindowSupport.h"
#include "browser/tests/PeerFixtures.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/tests/UiTestApp.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using browser::test::Bin;
using browser::test::Pump;
using browser::test::StubPlayer;

browser::test::PeerServers* g_peers = nullptr;

bool MakeVideo(const fs::path& file, const std::string& title)
{
    return zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=1:size=160x120:rate=10",
                              "-metadata", "title=" + title, "-pix_fmt", "yuv420p", file.string()},
                             60)
               .exitCode == 0;
}

bool MakePicture(const fs::path& file)
{
    return zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1",
                              file.string()},
                             60)
               .exitCode == 0;
}

class WindowPeers : public ::testing::Test, public browser::test::WindowDriver {
protected:
    static void SetUpTestSuite()
    {
        g_peers = new browser::test::PeerServers;
        browser::test::PeerServers& p = *g_peers;
        p.why = p.CanRun();
        if (!p.why.empty())
            return;
        // A fixture that cannot be made fails every test (an assertion here would only skip them).
        fs::create_directories(p.miniFolder / "extra");
        bool made = browser::test::MakeTones(p.miniFolder) &&
                    browser::test::MakeTone(p.miniFolder / "extra" / "extra.mp3", 26, "Extra tone");
        zorvan::test::WriteFile(p.miniFolder / "tones.m3u", "#EXTM3U\ntone01.mp3\ntone02.mp3\n");
        for (int i = 1; i <= 3; ++i)
            made = made && MakeVideo(p.zorvanFolder / ("clip" + std::to_string(i) + ".mp4"), "Clip " + std::to_string(i));
        made = made && MakePicture(p.zorvanFolder / "photo1.jpg") && MakePicture(p.zorvanFolder / "photo2.jpg");
        if (!made) {
            p.failed = "ffmpeg could not make the media";
            return;
        }
        p.Start(26);   // "Browse Folders": the sub-folder and the 25 tones
        if (!p.failed.empty())
            return;
        // MiniDLNA reads playlists after its scan; a folder once shown is never read again.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (browser::test::Browse(p.MiniLocation(), "1$F").size() != 1) {
            if (std::chrono::steady_clock::now() > end) {
                p.failed = "MiniDLNA did not read the playlist";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    static void TearDownTestSuite()
    {
        delete g_peers;
        g_peers = nullptr;
    }

    void SetUp() override
    {
        if (!g_peers->failed.empty())
            FAIL() << g_peers->failed;
        if (!g_peers->why.empty())
            GTEST_SKIP() << g_peers->why;
        zorvan::test::UiApp();
        platform::ui::SetMessageBoxHook([](const platform::ui::MessageBoxCall&) { return platform::ui::IDOK; });
        ASSERT_TRUE(theApp.InitInstance({}));
        Attach(theApp.GetMainFrame());
        ASSERT_TRUE(Pump([&] { return m_list->Model().rowCount() == 2; }, 60)) << "the root never listed both servers";
        m_mini = m_tree->Model().Root().children.empty() ? nullptr : ServerNamed("MiniDLNA peer");
        ASSERT_NE(nullptr, m_mini);
    }
    void TearDown() override
    {
        theApp.ExitInstance();
        platform::upnp::ShutdownControlPoint();
        platform::ui::SetMessageBoxHook(nullptr);
    }

    Item* ServerNamed(const std::string& name) { return Child(&m_tree->Model().Root(), name); }
    // MiniDLNA's "Browse Folders": the shared folder itself.
    Item* OpenMiniFolder()
    {
        EXPECT_TRUE(Open(m_mini));
        Item* folder = Child(m_mini, "Browse Folders");
        EXPECT_TRUE(Open(folder));
        return folder;
    }

    Item* m_mini = nullptr;
};

TEST_F(WindowPeers, BothServersTheirFoldersSortingAndTheHandOff)
{
    for (const auto& row : m_list->Model().Rows()) {
        EXPECT_EQ("Server", row.type);
        EXPECT_EQ(kImageFolder, RowImage(row));
    }
    EXPECT_FALSE(m_frame->UpdateCommand(ID_ADD_FOLDER).enabled) << "on the root";

    // Double-clicking the MiniDLNA row opens its node.
    SelectRows({RowOf("MiniDLNA peer")});
    m_list->OnDblClk();
    ASSERT_TRUE(Pump([&] { return m_tree->Model().Selected() == m_mini && ShowsNode(m_mini); }));
    EXPECT_FALSE(m_frame->UpdateCommand(ID_ADD_FOLDER).enabled) << "on a server node";
    EXPECT_FALSE(m_frame->UpdateCommand(ID_ADD_FOLDER_AND_SUBFOLDERS).enabled) << "on a server node";

    Item* folder = OpenMiniFolder();
    ASSERT_NE(nullptr, folder);
    ASSERT_EQ(26, m_list->Model().rowCount());
    EXPECT_EQ("extra", m_list->Model().Rows()[0].title) << "folders first, in server order";
    for (size_t i = 1; i < 26; ++i) {
        const ServerListRow& row = m_list->Model().Rows()[i];
        EXPECT_EQ("audio/mpeg", row.type) << row.title;
        EXPECT_EQ(kImageAudio, RowImage(row)) << row.title;
        EXPECT_FALSE(RowText(row, kColumnSize).empty()) << row.title;
    }
    EXPECT_TRUE(m_frame->UpdateCommand(ID_ADD_FOLDER).enabled);

    // Title ascending, then descending (items first, the folder last); Size puts folders first.
    std::vector<std::string> ascending = {"extra"};
    for (int i = 1; i <= 25; ++i)
        ascending.push_back("Tone " + std::to_string(i));
    std::sort(ascending.begin() + 1, ascending.end());
    m_list->OnColumnClick(kColumnTitle);
    EXPECT_EQ(ascending, Titles());
    m_list->OnColumnClick(kColumnTitle);
    EXPECT_EQ(std::vector<std::string>(ascending.rbegin(), ascending.rend()), Titles());
    m_list->OnColumnClick(kColumnSize);
    EXPECT_EQ("extra", Titles().front());
    for (size_t i = 2; i < 26; ++i)
        EXPECT_LE(m_list->Model().Rows()[i - 1].size, m_list->Model().Rows()[i].size);

    // "Add Folder": one frame of the 25 tones, with the URLs and titles GUPnP-AV reads from
    // the same server's answers.
    browser::test::Proxy proxy(browser::test::kMiniDlnaPort);
    ASSERT_EQ(26u, browser::test::Browse(proxy.Url("/rootDesc.xml"), "64").size());
    std::string error;
    const std::vector<json> oracle = browser::test::GupnpRecords(proxy, "64", &error);
    ASSERT_TRUE(error.empty()) << error;
    std::string expected;
    for (const json& record : oracle)
        if (record["kind"] == "item")
            expected += record["res"][0]["url"].get<std::string>() + "\n" + record["title"].get<std::string>() + "\n\n";
    StubPlayer player;
    m_frame->OnCommand(ID_ADD_FOLDER);
    ASSERT_TRUE(player.WaitForFrames(1));
    std::vector<json> frames = player.Frames();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(8082, frames[0]["code"]);
    EXPECT_EQ(expected + std::string(1, '\0'), frames[0]["text"].get<std::string>());
    size_t records = 0;
    for (size_t at = 0; (at = expected.find("\n\n", at)) != std::string::npos; at += 2)
        ++records;
    EXPECT_EQ(25u, records);

    // Only the folder selected: the empty text. Clear: 8081.
    SelectRows({RowOf("extra")});
    m_frame->OnCommand(ID_ADD_SELECTED_ITEMS);
    m_frame->OnCommand(ID_CLEAR_PLAYLIST);
    ASSERT_TRUE(player.WaitForFrames(3));
    frames = player.Frames();
    EXPECT_EQ(8082, frames[1]["code"]);
    EXPECT_EQ(2, frames[1]["cb"]);
    EXPECT_EQ(8081, frames[2]["code"]);
    EXPECT_EQ(30, frames[2]["cb"]);

    // MiniDLNA offers the M3U as a playlist container of its own, never as an item.
    Item* music = Child(m_mini, "Music");
    ASSERT_TRUE(Open(music));
    Item* playlists = Child(music, "Playlists");
    ASSERT_TRUE(Open(playlists));
    ASSERT_EQ(std::vector<std::string>{"tones"}, Titles());
    EXPECT_EQ(kImageFolder, RowImage(m_list->Model().Rows()[0]));
}

TEST_F(WindowPeers, ZorvanServiceShowsItsVideosAndPictures)
{
    Item* zorvan = nullptr;
    for (const auto& child : m_tree->Model().Root().children)
        if (child.get() != m_mini)
            zorvan = child.get();
    ASSERT_TRUE(Open(zorvan));
    // Breadth first through its folders until the videos and pictures are listed.
    std::map<std::string, int> images;
    std::vector<Item*> pending = {zorvan};
    for (size_t i = 0; i < pending.size() && i < 40 && images.size() < 2; ++i) {
        ASSERT_TRUE(Open(pending[i]));
        for (const auto& row : m_list->Model().Rows()) {
            if (row.type.starts_with("video/") || row.type.starts_with("image/"))
                images[row.type.substr(0, 6)] = RowImage(row);
        }
        for (const auto& child : pending[i]->children)
            pending.push_back(child.get());
    }
    EXPECT_EQ(kImageVideo, images["video/"]);
    EXPECT_EQ(kImageImage, images["image/"]);
}

TEST_F(WindowPeers, TheRealPlayerTakesTheFolder)
{
    zorvan::test::TempDir dir;
    browser::test::Child probe(Bin("player_probe").string(), {(dir / "probe").string()}, dir / "out");
    ASSERT_TRUE(Pump([&] { return FindPlayerWindow().has_value(); }, 60)) << zorvan::test::ReadFile(dir / "out.err");
    ASSERT_NE(nullptr, OpenMiniFolder());
    m_frame->OnCommand(ID_ADD_FOLDER);
    json last;
    ASSERT_TRUE(Pump([&] {
        const auto lines = browser::test::JsonLines(zorvan::test::ReadFile(dir / "probe"));
        for (const json& line : lines)
            if (line.contains("count"))
                last = line;
        return last.is_object() && last.value("count", 0) == 25;
    }, 60)) << zorvan::test::ReadFile(dir / "probe");
    std::vector<std::string> titles = last["titles"].get<std::vector<std::string>>();
    EXPECT_EQ("Tone 1", titles.front());
    for (const json& path : last["paths"])
        EXPECT_TRUE(path.get<std::string>().starts_with("http://127.0.0.1:8200/")) << path;
}

} // namespace
