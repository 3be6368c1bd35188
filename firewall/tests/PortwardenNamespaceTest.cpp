// The real Portwarden against the kernel's packet filter. Each test first moves its
// process into a fresh network namespace (unshare), so Portwarden, nft and ip run there
// and the host's ruleset is never touched; the connection test adds a second, named
// namespace joined by a veth pair, deleted again however the test ends.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using zorvan::test::CommandResult;

constexpr const char* kName = "Zorvan Media Sharing Service";
constexpr const char* kTable = "zorvan_firewall";
constexpr const char* kNamespacePrefix = "zvfw-";

struct Element {
    int port = 0;
    std::string protocol, comment, verdict;
};

// A named network namespace of this test, deleted with the object. Namespaces left by a
// test process that was killed are deleted on the next run.
class NamedNamespace {
public:
    NamedNamespace()
    {
        DeleteOrphans();
        static std::atomic<int> counter{0};
        m_name = kNamespacePrefix + std::to_string(getpid()) + "-" + std::to_string(counter++);
        const CommandResult made = zorvan::test::Run({"ip", "netns", "add", m_name}, 30);
        m_made = made.exitCode == 0;
        m_error = made.err;
    }
    ~NamedNamespace()
    {
        if (m_made)
            zorvan::test::Run({"ip", "netns", "del", m_name}, 30);
    }
    NamedNamespace(const NamedNamespace&) = delete;
    NamedNamespace& operator=(const NamedNamespace&) = delete;

    bool Made() const { return m_made; }
    const std::string& Error() const { return m_error; }
    const std::string& Name() const { return m_name; }

    // Runs a command inside the namespace. nsenter joins only the network namespace, where
    // `ip netns exec` would also make / a slave mount, which fails where / is no mount point
    // (a chroot or a container).
    CommandResult Exec(std::vector<std::string> argv, int timeoutSeconds = 30) const
    {
        argv.insert(argv.begin(), {"nsenter", "--net=/run/netns/" + m_name, "--"});
        return zorvan::test::Run(argv, timeoutSeconds);
    }

private:
    static void DeleteOrphans()
    {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(kNamespacePrefix, 0) != 0)
                continue;
            const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + std::strlen(kNamespacePrefix)));
            if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH)
                zorvan::test::Run({"ip", "netns", "del", name}, 30);
        }
    }

    std::string m_name;
    std::string m_error;
    bool m_made = false;
};

class PortwardenInNamespace : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces";
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "network namespaces unavailable: " << std::strerror(errno);
        // A firewalld of the host filters the host's namespace, not this one; keep it out of
        // reach all the same.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zorvan-firewall-test", 1);
        Must({"ip", "link", "set", "lo", "up"});
    }

    static CommandResult Portwarden(std::vector<std::string> args)
    {
        args.insert(args.begin(), (zorvan::test::BinaryDir() / "bin" / "Portwarden").string());
        return zorvan::test::Run(args, 60);
    }

    static std::string Must(const std::vector<std::string>& argv)
    {
        const CommandResult result = zorvan::test::Run(argv, 30);
        EXPECT_EQ(0, result.exitCode) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << result.err;
        return result.out;
    }

    // Loads an nft script (text) into this namespace's ruleset.
    static void LoadRules(const std::string& script)
    {
        zorvan::test::TempDir dir;
        zorvan::test::WriteFile(dir / "rules.nft", script);
        Must({"nft", "-f", (dir / "rules.nft").string()});
    }

    // Elements of our open-port map, as `nft -j list ruleset` shows them.
    static std::vector<Element> Elements()
    {
        std::vector<Element> elements;
        const auto document = nlohmann::json::parse(Must({"nft", "-j", "list", "ruleset"}));
        for (const auto& object : document["nftables"]) {
            if (!object.contains("map") || object["map"]["table"] != kTable || !object["map"].contains("elem"))
                continue;
            for (const auto& pair : object["map"]["elem"]) {
                Element element;
                auto key = pair[0];
                if (key.contains("elem")) {
                    element.comment = key["elem"].value("comment", "");
                    key = key["elem"]["val"];
                }
                element.port = key["concat"][0].get<int>();
                // By name, or by number on a machine without /etc/protocols.
                const auto& protocol = key["concat"][1];
                element.protocol = protocol.is_string() ? protocol.get<std::string>()
                                   : protocol == 6      ? "tcp"
                                   : protocol == 17     ? "udp"
                                                        : protocol.dump();
                element.verdict = pair[1].begin().key();
                elements.push_back(element);
            }
        }
        return elements;
    }

    static void ExpectOneOpenEntry(int port)
    {
        const auto elements = Elements();
        ASSERT_EQ(1u, elements.size());
        EXPECT_EQ(port, elements[0].port);
        EXPECT_EQ("tcp", elements[0].protocol);
        EXPECT_EQ(kName, elements[0].comment);
        EXPECT_EQ("accept", elements[0].verdict);
    }
};

TEST_F(PortwardenInNamespace, CreatesTheNamedEntry)
{
    const CommandResult run = Portwarden({"50000"});
    ASSERT_EQ(0, run.exitCode) << run.err;
    ExpectOneOpenEntry(50000);
    // The chain it made lets other traffic through.
    EXPECT_NE(std::string::npos, Must({"nft", "list", "chain", "inet", kTable, "input"}).find("policy accept"));
}

TEST_F(PortwardenInNamespace, SecondRunChangesNothing)
{
    ASSERT_EQ(0, Portwarden({"50000"}).exitCode);
    // Watch the ruleset during a second run. The run starts only once the monitor has
    // reported a change of ours (so it is listening), and the monitor is stopped only once
    // it has reported the marker made after the run; an empty log between the two means no
    // change at all. Waiting for what the monitor prints, not for a fixed time, keeps this
    // right on a busy machine.
    zorvan::test::TempDir dir;
    const fs::path log = dir / "monitor.log";
    const char* script = "nft monitor > \"$1\" 2>&1 & m=$!\n"
                         "i=0\n"
                         "until grep -q zorvan_ready \"$1\"; do\n"
                         "  nft add table inet zorvan_ready; nft delete table inet zorvan_ready\n"
                         "  i=$((i+1)); [ $i -ge 300 ] && break; sleep 0.1\n"
                         "done\n"
                         "\"$2\" 50000; rc=$?\n"
                         "nft add table inet zorvan_marker\n"
                         "i=0\n"
                         "until grep -q zorvan_marker \"$1\"; do i=$((i+1)); [ $i -ge 300 ] && break; sleep 0.1; done\n"
                         "kill $m; wait $m\n"
                         "exit $rc\n";
    const CommandResult run = zorvan::test::Run({"sh", "-c", script, "sh", log.string(),
                                   (zorvan::test::BinaryDir() / "bin" / "Portwarden").string()}, 60);
    EXPECT_EQ(0, run.exitCode) << run.err;
    const std::string events = zorvan::test::ReadFile(log);
    EXPECT_NE(std::string::npos, events.find("zorvan_marker")) << events;
    EXPECT_EQ(std::string::npos, events.find(kTable)) << events;
    ExpectOneOpenEntry(50000);
}

TEST_F(PortwardenInNamespace, EnablesADisabledEntry)
{
    LoadRules(std::string("table inet ") + kTable + " {\n"
              "  map open_ports {\n"
              "    type inet_service . inet_proto : verdict\n"
              "    elements = { 50000 . tcp comment \"Old entry\" : continue }\n"
              "  }\n"
              "}\n");
    ASSERT_EQ("continue", Elements().at(0).verdict);
    const CommandResult run = Portwarden({"50000"});
    ASSERT_EQ(0, run.exitCode) << run.err;
    ExpectOneOpenEntry(50000);
}

TEST_F(PortwardenInNamespace, ExitsNonZeroWhenItCannotOpenThePort)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    };
    const Case cases[] = {
        {{}, 2}, {{"abc"}, 2}, {{"100000"}, 2}, {{"70000"}, 1},
    };
    for (const Case& c : cases) {
        const CommandResult run = Portwarden(c.args);
        EXPECT_EQ(c.exitCode, run.exitCode) << (c.args.empty() ? "" : c.args[0]) << ": " << run.err;
    }

    // Without the right to change the ruleset. The copy lies where that user may run it,
    // whatever the permissions of the build tree.
    zorvan::test::TempDir dir;
    const fs::path copy = dir / "Portwarden";
    fs::copy_file(zorvan::test::BinaryDir() / "bin" / "Portwarden", copy);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                    | fs::perms::others_read | fs::perms::others_exec);
    const CommandResult run = zorvan::test::Run(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy.string(), "50000"}, 60);
    EXPECT_EQ(1, run.exitCode) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("access denied")) << run.err;

    EXPECT_EQ(std::string::npos, Must({"nft", "list", "tables"}).find(kTable));
}

// A listener on the port behind a default-drop profile: a client in a second namespace
// cannot connect before the run and can after it.
TEST_F(PortwardenInNamespace, OpensTheWayThroughADefaultDropProfile)
{
    LoadRules(std::string("table inet ") + kTable + " {\n"
              "  chain input { type filter hook input priority filter; policy drop; }\n"
              "}\n");
    NamedNamespace client;
    ASSERT_TRUE(client.Made()) << client.Error();
    Must({"ip", "link", "add", "zvfw0", "type", "veth", "peer", "name", "zvfw1"});
    Must({"ip", "link", "set", "zvfw1", "netns", client.Name()});
    Must({"ip", "addr", "add", "10.231.0.1/30", "dev", "zvfw0"});
    Must({"ip", "link", "set", "zvfw0", "up"});
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"ip", "addr", "add", "10.231.0.2/30", "dev", "zvfw1"},
          std::vector<std::string>{"ip", "link", "set", "zvfw1", "up"},
          std::vector<std::string>{"ip", "link", "set", "lo", "up"}}) {
        const CommandResult result = client.Exec(step);
        ASSERT_EQ(0, result.exitCode) << result.err;
    }

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(50000);
    inet_pton(AF_INET, "10.231.0.1", &address.sin_addr);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address)) << std::strerror(errno);
    ASSERT_EQ(0, listen(listener, 8));

    // bash connects through /dev/tcp; the kernel completes the handshake from the backlog.
    const auto connect = [&] {
        return client.Exec({"timeout", "3", "bash", "-c", "exec 3<>/dev/tcp/10.231.0.1/50000"}).exitCode;
    };
    EXPECT_NE(0, connect()) << "the profile let the connection through before the run";
    const CommandResult run = Portwarden({"50000"});
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_EQ(0, connect()) << "the connection is still refused after the run";
    close(listener);
}

} // namespace
