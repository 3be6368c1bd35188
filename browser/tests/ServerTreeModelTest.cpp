// The server-tree model driven by real SSDP inside a network namespace of the test's own:
// scripted servers announce themselves with NOTIFY, the model finds them through its finder,
// browses on workers and changes the tree on its own thread. Covers servers that must not
// show up (a LOCATION on another host, a description that is not XML, a stalled one) without
// holding up the good one, one browse for two requests of a busy node, collection with
// sub-folders over a server's container cycle, titles with line breaks in the hand-off text,
// byebye, StopThreads against a stalled server, an answer with a stray LOCATION that must not
// hide the device's own, a flood of devices from one address that must leave room for a
// server announced after it, a root without end that cdsbrowse must cut at its caps, and a
// server on loopback while another interface is up.
#include "browser/BrowserMessages.h"
#include "browser/ServerTreeModel.h"
#include "browser/tests/FakeCdsServer.h"
#include "platform/upnp/tests/NetTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>

namespace {

using browser::test::Alive;
using browser::test::Byebye;
using browser::test::Children;
using browser::test::FakeCdsServer;
using Clock = std::chrono::steady_clock;

nlohmann::json Server(const std::string& name, const std::string& udn, nlohmann::json folders,
                      const std::string& description = "normal")
{
    return {{"name", name}, {"udn", udn}, {"description", description}, {"folders", std::move(folders)}};
}

class ServerTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = platform::upnp::test::EnterTestNamespace();
        if (!why.empty())
            GTEST_SKIP() << why;
        m_model = std::make_unique<ServerTreeModel>(m_queue, m_list);
        m_model->OnInitialUpdate();
    }
    void TearDown() override
    {
        m_model.reset();
        platform::upnp::ShutdownControlPoint();
    }

    // Runs the model's thread until `done` or `seconds` pass.
    bool Pump(const std::function<bool()>& done, double seconds = 20)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        while (Clock::now() < end) {
            if (done())
                return true;
            platform::win::Message message;
            if (m_queue->GetMessage(message, 50))
                m_model->HandleMessage(message);
        }
        return done();
    }

    void Announce(const std::string& datagram)
    {
        platform::upnp::test::SsdpSocket socket(false);
        socket.SendMulticast(datagram);
    }

    // An announcement sent from another loopback address (a second host of the namespace).
    static void AnnounceFrom(const char* address, const std::string& datagram)
    {
        platform::upnp::test::Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, address, &local.sin_addr);
        ASSERT_EQ(0, bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)));
        setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof(local.sin_addr));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(1900);
        inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
        sendto(fd.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    ServerTreeModel::TreeItem* Child(ServerTreeModel::TreeItem* item, const std::string& objectId)
    {
        for (const auto& child : item->children)
            if (child->node && child->node->objectId == objectId)
                return child.get();
        return nullptr;
    }

    std::shared_ptr<platform::win::MessageQueue> m_queue = std::make_shared<platform::win::MessageQueue>();
    std::shared_ptr<platform::win::MessageQueue> m_list = std::make_shared<platform::win::MessageQueue>();
    std::unique_ptr<ServerTreeModel> m_model;
};

TEST_F(ServerTree, ShowsTheGoodServerWhateverTheOthersSend)
{
    FakeCdsServer good(Server("Good", "uuid:good-1", {{"0", {{"children", Children("g", 3, 3)}}}}));
    FakeCdsServer stalled(Server("Stalled", "uuid:stalled-1", {}, "stall"));
    FakeCdsServer broken(Server("Broken", "uuid:broken-1", {}, "not_xml"));
    FakeCdsServer elsewhere(Server("Elsewhere", "uuid:elsewhere-1", {{"0", {{"children", Children("x", 1)}}}}));
    // The stalled one first, so a finder that waits for it would show the good one late.
    Announce(Alive("uuid:stalled-1", stalled.DescriptionUrl()));
    Announce(Alive("uuid:broken-1", broken.DescriptionUrl()));
    Announce(Alive("uuid:elsewhere-1", "http://127.0.0.2:" + std::to_string(elsewhere.Port()) + "/desc.xml"));
    Announce(Alive("uuid:good-1", good.DescriptionUrl()));
    const auto start = Clock::now();
    ASSERT_TRUE(Pump([&] { return m_model->FindServerNode("uuid:good-1"); })) << "the good server never showed";
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << "another server's stall held it up";
    Pump([] { return false; }, 1.5);
    EXPECT_EQ(1u, m_model->Root().children.size());
    EXPECT_TRUE(m_model->Root().childrenButton);
    EXPECT_TRUE(m_model->Root().expanded);
    EXPECT_TRUE(elsewhere.Requests().empty()) << "a LOCATION on another host was followed";

    auto* server = m_model->ServerItem("uuid:good-1");
    ASSERT_NE(nullptr, server);
    EXPECT_EQ("Good", server->text);
    EXPECT_TRUE(server->node->loaded);
    ASSERT_EQ(1u, server->children.size()) << "one container among three children";
    EXPECT_EQ("g3", server->children[0]->node->objectId);

    // The same server again gets no second node; its byebye removes it.
    Announce(Alive("uuid:good-1", good.DescriptionUrl()));
    Announce(Byebye("uuid:good-1"));
    EXPECT_TRUE(Pump([&] { return !m_model->FindServerNode("uuid:good-1"); })) << "the byebye did not remove it";
    EXPECT_TRUE(m_model->Root().children.empty());
}

TEST_F(ServerTree, AStrayLocationDropsTheAnswerNotTheDevice)
{
    FakeCdsServer server(Server("Two Faces", "uuid:multi-1", {{"0", {{"children", Children("m", 1)}}}}));
    // Its answer on one interface names its address on another: that answer is not followed...
    Announce(Alive("uuid:multi-1", "http://127.0.0.2:" + std::to_string(server.Port()) + "/desc.xml"));
    Pump([] { return false; }, 0.5);
    EXPECT_FALSE(m_model->FindServerNode("uuid:multi-1"));
    // ...but its own answer right after it is.
    Announce(Alive("uuid:multi-1", server.DescriptionUrl()));
    EXPECT_TRUE(Pump([&] { return m_model->FindServerNode("uuid:multi-1"); }, 10))
        << "one mismatching answer hid the device";
}

TEST_F(ServerTree, AFloodFromOneAddressLeavesRoomForOthers)
{
    FakeCdsServer flood(Server("Flood", "uuid:flood", {{"0", {{"children", Children("f", 1)}}}}));
    nlohmann::json real = Server("Real", "uuid:real-1", {{"0", {{"children", Children("r", 1)}}}});
    real["host"] = "127.0.0.2";
    FakeCdsServer server(real);
    for (int i = 0; i < 300; ++i)
        Announce(Alive("uuid:flood-" + std::to_string(i), flood.DescriptionUrl()));
    Pump([] { return false; }, 1);
    AnnounceFrom("127.0.0.2", Alive("uuid:real-1", server.DescriptionUrl()));
    EXPECT_TRUE(Pump([&] { return m_model->FindServerNode("uuid:real-1"); }, 10))
        << "the server announced after the flood was never listed";
    int fetched = 0;
    for (const auto& request : flood.Requests())
        fetched += request.value("path", "") == "/desc.xml";
    EXPECT_LE(fetched, 8) << "one address had its many devices described";
}

// A server claims 2^32-1 entries in its root and sends 5,000 a page for ever: the root, browsed
// as the server is found, stops at the caps, in bounded memory, and the tool says so.
TEST_F(ServerTree, AnEndlessRootStopsAtTheCapsInTheTool)
{
    FakeCdsServer server(Server("Endless", "uuid:endless-1", {{"0", {{"mode", "endless"}, {"pageMax", 5000}}}}));
    zorvan::test::TempDir out;
    platform::win::SpawnOptions options;
    options.stdoutFile = out.path() / "out";
    options.stderrFile = out.path() / "err";
    const auto pid = platform::win::CreateProcess(
        (zorvan::test::BinaryDir() / "bin" / "cdsbrowse").string(),
        {"--seconds", "3", "--server", "Endless", "--object", "0"}, options);
    ASSERT_TRUE(pid);
    int code = -1;
    for (int i = 0; i < 12 && !platform::win::WaitForProcess(*pid, 250, &code); ++i)
        Announce(Alive("uuid:endless-1", server.DescriptionUrl()));
    ASSERT_TRUE(platform::win::WaitForProcess(*pid, 120000, &code)) << "cdsbrowse never ended";
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    ASSERT_EQ(0, code) << zorvan::test::ReadFile(out.path() / "err");
    const std::string text = zorvan::test::ReadFile(out.path() / "out");
    const size_t last = text.rfind('{');
    ASSERT_NE(std::string::npos, last);
    const auto summary = nlohmann::json::parse(text.substr(last), nullptr, false);
    // The memory cap (64 MiB of records) comes before the entry cap with these records.
    EXPECT_EQ(0u, summary.value("truncated", "").find("Showing the first ")) << summary.dump();
    EXPECT_GE(20u, summary["requests"].size()) << "pages of 5,000 beyond 100,000 entries";
    // ru_maxrss is in KiB: the largest child so far, this tool or a scripted server.
    EXPECT_LT(usage.ru_maxrss, 512 * 1024) << "the tool grew to " << usage.ru_maxrss / 1024 << " MiB";
}

TEST_F(ServerTree, ALoopbackServerIsFoundWhileAnotherInterfaceIsUp)
{
    // A pair of virtual interfaces that lead only to each other, inside this namespace.
    const auto made = zorvan::test::Run({"bash", "-c",
                                         "ip link add zbr0 type veth peer name zbr1 && ip addr add 10.77.0.1/24 dev zbr0 && "
                                         "ip link set zbr0 up multicast on && ip link set zbr1 up"},
                                        30);
    if (made.exitCode != 0)
        GTEST_SKIP() << "no virtual interface can be made here: " << made.err;
    // The finder looks at the interfaces when its search starts.
    m_model = std::make_unique<ServerTreeModel>(m_queue, m_list);
    m_model->OnInitialUpdate();
    FakeCdsServer server(Server("Local", "uuid:local-1", {{"0", {{"children", Children("l", 1)}}}}));
    Announce(Alive("uuid:local-1", server.DescriptionUrl()));
    EXPECT_TRUE(Pump([&] { return m_model->FindServerNode("uuid:local-1"); }, 10))
        << "a server on loopback is not seen once another interface is up";
}

TEST_F(ServerTree, AServerThatStopsAnnouncingExpiresAtItsMaxAge)
{
    FakeCdsServer server(Server("Brief", "uuid:brief-1", {{"0", {{"children", Children("b", 1)}}}}));
    // Shown first under a long max-age: on a loaded machine, finding and browsing the server
    // can take longer than two seconds, and a server that expires before it is shown never is.
    Announce(Alive("uuid:brief-1", server.DescriptionUrl(), 60));
    ASSERT_TRUE(Pump([&] { return m_model->FindServerNode("uuid:brief-1"); }));
    // Its next announcement gives it two seconds.
    Announce(Alive("uuid:brief-1", server.DescriptionUrl(), 2));
    const auto shown = Clock::now();
    ASSERT_TRUE(Pump([&] { return !m_model->FindServerNode("uuid:brief-1"); }, 10)) << "it never expired";
    EXPECT_LT(Clock::now() - shown, std::chrono::seconds(3));
}

TEST_F(ServerTree, BrowsesABusyNodeOnceAndCollectsOverCycles)
{
    nlohmann::json loop = Children("i", 2);
    loop.push_back({{"id", "0"}, {"title", "back to the root"}, {"container", true}});
    loop.push_back({{"id", "loop"}, {"title", "itself"}, {"container", true}});
    loop.push_back({{"id", "nl"}, {"title", "Line1\nhttp://evil/\n\nX"}, {"container", false},
                    {"url", "http://127.0.0.1/a\r\nhttp://evil/b"}});
    nlohmann::json root = Children("r", 1);
    root.push_back({{"id", "loop"}, {"title", "Loop"}, {"container", true}});
    FakeCdsServer server(Server("Cyclic", "uuid:cyclic-1", {{"0", {{"children", root}}}, {"loop", {{"children", loop}}}}));
    Announce(Alive("uuid:cyclic-1", server.DescriptionUrl()));
    ASSERT_TRUE(Pump([&] { return m_model->FindServerNode("uuid:cyclic-1"); }));
    auto* top = m_model->ServerItem("uuid:cyclic-1");
    auto* folder = Child(top, "loop");
    ASSERT_NE(nullptr, folder);

    int answered = 0;
    m_model->BrowseNode(folder, [&](bool ok) { answered += ok ? 1 : 100; });
    m_model->BrowseNode(folder, [&](bool ok) { answered += ok ? 1 : 100; });
    ASSERT_TRUE(Pump([&] { return answered >= 2; }));
    EXPECT_EQ(2, answered);
    int metadata = 0;
    for (const auto& request : server.Requests())
        metadata += request.value("object", "") == "loop" && request.value("flag", "") == "BrowseMetadata";
    EXPECT_EQ(1, metadata) << "a second request for a busy node browsed it again";

    std::string text;
    bool collected = false;
    m_model->CollectFolderItems(top, true, [&](std::string t) {
        text = std::move(t);
        collected = true;
    });
    ASSERT_TRUE(Pump([&] { return collected; }, 30)) << "collection over a cycle never ended";
    // r1 from the root, then i1, i2 and the line-break item from "loop"; each object once.
    std::vector<std::string> records;
    for (size_t at = 0, end; (end = text.find("\n\n", at)) != std::string::npos; at = end + 2)
        records.push_back(text.substr(at, end - at));
    ASSERT_EQ(4u, records.size()) << text;
    EXPECT_EQ("http://127.0.0.1/r1.mp3\nr 1", records[0]);
    EXPECT_EQ(0u, records[3].find("http://127.0.0.1/a ")) << records[3];
    EXPECT_NE(std::string::npos, records[3].find("\nLine1 http://evil/  X")) << records[3];
    for (const auto& record : records) {
        EXPECT_EQ(1, std::count(record.begin(), record.end(), '\n')) << record;
        EXPECT_EQ(std::string::npos, record.find('\r')) << record;
    }
}

TEST_F(ServerTree, StopThreadsEndsWorkOnAStalledServerQuickly)
{
    FakeCdsServer server(Server("Slow", "uuid:slow-1", {{"0", {{"mode", "stall"}}}}));
    Announce(Alive("uuid:slow-1", server.DescriptionUrl()));
    // Wait until the add-server work hangs in the root's browse.
    ASSERT_TRUE(Pump([&] {
        for (const auto& request : server.Requests())
            if (request.value("flag", "") == "BrowseMetadata")
                return true;
        return false;
    }));
    const auto start = Clock::now();
    m_model->StopThreads();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(0u, m_model->RunningWorkers());
    Pump([] { return false; }, 0.5);
    EXPECT_FALSE(m_model->FindServerNode("uuid:slow-1"));
}

TEST_F(ServerTree, EventsUpdateTheCacheAndOnlyOursAreTaken)
{
    zorvan::test::TempDir share;
    nlohmann::json config = Server("Evented", "uuid:evented-1", {{"0", {{"children", Children("e", 1)}}}});
    config["watch"] = share.path().string();
    config["strayEvents"] = true;
    FakeCdsServer server(config);
    const auto device = platform::upnp::LoadDevice(server.DescriptionUrl(), kMediaServerType);
    ASSERT_TRUE(device);
    const auto service = device->FindService(kContentDirectoryType);
    ASSERT_TRUE(service);
    auto recorder = std::make_shared<browser::test::EventRecorder>();
    ASSERT_TRUE(platform::com::SUCCEEDED(service->AddCallback(recorder)));
    ASSERT_EQ(std::vector<std::string>{"0"}, recorder->WaitFor(1, 10)) << "the initial event";
    std::string value;
    ASSERT_TRUE(platform::com::SUCCEEDED(service->QueryStateVariable("SystemUpdateID", &value)));
    EXPECT_EQ("0", value);

    zorvan::test::WriteFile(share.path() / "new.mp3", "x");   // a file shared during the subscription
    const auto values = recorder->WaitFor(2, 10);
    ASSERT_EQ(2u, values.size());
    EXPECT_EQ("1", values[1]) << "a stray event was taken";
    ASSERT_TRUE(platform::com::SUCCEEDED(service->QueryStateVariable("SystemUpdateID", &value)));
    EXPECT_EQ("1", value);
    int posts = 0;
    std::vector<nlohmann::json> strays;
    for (const auto& request : server.Requests()) {
        posts += request.value("method", "") == "POST";
        if (request.value("method", "") == "NOTIFY" && request.value("value", 0) == 999)
            strays.push_back(request);
    }
    EXPECT_EQ(0, posts) << "the value was asked for instead of taken from the events";
    ASSERT_EQ(4u, strays.size());
    for (size_t i = 1; i < strays.size(); ++i)   // the first may be held as an early event, then dropped
        EXPECT_EQ(412, strays[i].value("status", 0)) << strays[i].dump();

    // Released with UNSUBSCRIBE when the service goes.
    const std::string sid = [&] {
        for (const auto& request : server.Requests())
            if (request.value("method", "") == "SUBSCRIBE")
                return request.value("sid", "");
        return std::string();
    }();
    platform::upnp::ShutdownControlPoint();
    bool released = false;
    for (const auto& request : server.Requests())
        released = released || (request.value("method", "") == "UNSUBSCRIBE" && request.value("sid", "") == sid);
    EXPECT_TRUE(released);
}

} // namespace
