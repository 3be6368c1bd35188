// The nftables backend against the real kernel, in a network namespace of the test's own:
// each test moves its process into a fresh, empty namespace first, so neither the host's
// ruleset nor another test's is ever touched.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/firewall/Firewall.h"
#include "tests/support/TestSupport.h"

namespace platform::firewall {
namespace {

// Drives the nftables backend against the kernel and reads the outcome back both through the
// backend and with the nft program, so an error made alike in writing and reading still shows.
// SetUp enters a new network namespace before it creates the manager, and nft runs as a child that
// inherits that namespace, so both see the same ruleset. Without root or namespaces these tests
// are skipped. The two plain tests at the end need no namespace: they feed the element parser text
// and check which table names are accepted.
class NftablesFirewall : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This has to come before any nftables work: GTEST_SKIP leaves SetUp and the test body
        // does not run, so nothing reaches the host's ruleset.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace of its own";
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "network namespaces unavailable: " << std::strerror(errno);
        ASSERT_EQ(S_OK, CreateNftablesManager(m_manager));
        std::shared_ptr<Profile> profile;
        ASSERT_EQ(S_OK, m_manager->CurrentProfile(profile));
        ASSERT_EQ(S_OK, profile->GloballyOpenPorts(m_ports));
    }

    // Runs nft in this namespace; fails the test when it fails.
    std::string Nft(std::vector<std::string> args)
    {
        args.insert(args.begin(), "nft");
        const auto result = zorvan::test::Run(args, 30);
        EXPECT_EQ(0, result.exitCode) << result.err;
        return result.out;
    }

    // Rules of our input chain, as nft prints them.
    int CountOurRules()
    {
        // The JSON listing is one array of objects, each keyed by its kind. The contains test
        // guards the lookup after it, because indexing a const object by a missing key is
        // undefined. Map elements are not rule objects, so added ports do not raise the count.
        const auto document = nlohmann::json::parse(Nft({"-j", "list", "ruleset"}));
        int rules = 0;
        for (const auto& object : document["nftables"])
            if (object.contains("rule") && object["rule"]["table"] == kNftTable)
                ++rules;
        return rules;
    }

    std::shared_ptr<Manager> m_manager;
    std::shared_ptr<OpenPorts> m_ports;
};

TEST_F(NftablesFirewall, EmptyRulesetHasNoEntry)
{
    OpenPort entry;
    // Also covers a ruleset without the backend's table: that reads as "no entry", not as an
    // error.
    EXPECT_EQ(E_NOT_FOUND, m_ports->Item(50000, IpProtocol::Tcp, entry));
}

TEST_F(NftablesFirewall, AddedEntryIsFoundWithNameAndState)
{
    ASSERT_EQ(S_OK, m_ports->Add({50000, IpProtocol::Tcp, "Zorvan Media Sharing Service", true}));
    OpenPort entry;
    ASSERT_EQ(S_OK, m_ports->Item(50000, IpProtocol::Tcp, entry));
    EXPECT_EQ(50000, entry.Port);
    EXPECT_EQ(IpProtocol::Tcp, entry.Protocol);
    EXPECT_EQ("Zorvan Media Sharing Service", entry.Name);
    EXPECT_TRUE(entry.Enabled);
    // The same port on the other protocol is another entry.
    EXPECT_EQ(E_NOT_FOUND, m_ports->Item(50000, IpProtocol::Udp, entry));
    EXPECT_EQ(E_NOT_FOUND, m_ports->Item(50001, IpProtocol::Tcp, entry));

    // nft prints the protocol by name, or by number on a machine without /etc/protocols.
    const std::string text = Nft({"list", "ruleset"});
    EXPECT_TRUE(text.find("50000 . tcp comment \"Zorvan Media Sharing Service\" : accept") != std::string::npos ||
                text.find("50000 . 6 comment \"Zorvan Media Sharing Service\" : accept") != std::string::npos)
        << text;
    // A chain the backend creates itself accepts by default, so adding one port does not cut off
    // other traffic.
    EXPECT_NE(std::string::npos, text.find("policy accept")) << text;
}

TEST_F(NftablesFirewall, AddReplacesEntryWithoutRepeatingTheRule)
{
    // A disabled entry is still stored and found, with its name, rather than being left out.
    ASSERT_EQ(S_OK, m_ports->Add({50000, IpProtocol::Tcp, "first", false}));
    OpenPort entry;
    ASSERT_EQ(S_OK, m_ports->Item(50000, IpProtocol::Tcp, entry));
    EXPECT_FALSE(entry.Enabled);
    EXPECT_EQ("first", entry.Name);

    ASSERT_EQ(S_OK, m_ports->Add({50000, IpProtocol::Tcp, "second", true}));
    ASSERT_EQ(S_OK, m_ports->Item(50000, IpProtocol::Tcp, entry));
    EXPECT_TRUE(entry.Enabled);
    EXPECT_EQ("second", entry.Name);

    ASSERT_EQ(S_OK, m_ports->Add({50001, IpProtocol::Udp, "", true}));
    ASSERT_EQ(S_OK, m_ports->Item(50001, IpProtocol::Udp, entry));
    // entry still holds "second" from the lookup above, so an empty name has to be written over
    // it.
    EXPECT_EQ("", entry.Name);
    // Three Adds over two ports and both protocols leave one rule: ports are elements of a map
    // which that rule consults.
    EXPECT_EQ(1, CountOurRules());
}

TEST_F(NftablesFirewall, KeepsThePolicyAnAdministratorChose)
{
    // The table and chain exist before the first Add, with a policy other than the backend's own,
    // so Add has to reuse them and put in only what is absent.
    Nft({"add", "table", "inet", kNftTable});
    Nft({"add", "chain", "inet", kNftTable, kNftInputChain,
         "{ type filter hook input priority filter; policy drop; }"});
    ASSERT_EQ(S_OK, m_ports->Add({50000, IpProtocol::Tcp, "x", true}));
    const std::string text = Nft({"list", "chain", "inet", kNftTable, kNftInputChain});
    EXPECT_NE(std::string::npos, text.find("policy drop")) << text;
    EXPECT_EQ(1, CountOurRules());
}

TEST_F(NftablesFirewall, NameCannotChangeTheCommand)
{
    Nft({"add", "table", "inet", "bystander"});
    // Pasted unescaped into a command, this name would close its quotes and flush the ruleset. The
    // bystander table would then be gone, which is what the check below looks for.
    const std::string name = "a\" ; flush ruleset ; comment \"b";
    ASSERT_EQ(S_OK, m_ports->Add({50000, IpProtocol::Tcp, name, true}));
    OpenPort entry;
    ASSERT_EQ(S_OK, m_ports->Item(50000, IpProtocol::Tcp, entry));
    EXPECT_EQ(name, entry.Name);
    EXPECT_NE(std::string::npos, Nft({"list", "tables"}).find("bystander"));
    // libnftnl keeps at most 127 bytes of a comment: a longer name is refused, not cut.
    EXPECT_EQ(E_INVALIDARG, m_ports->Add({50001, IpProtocol::Tcp, std::string(128, 'n'), true}));
    // 127 bytes is the longest name that fits, so this and the refusal above pin both sides of the
    // limit.
    EXPECT_EQ(S_OK, m_ports->Add({50001, IpProtocol::Tcp, std::string(127, 'n'), true}));
}

TEST_F(NftablesFirewall, RefusesPortsTheFilterCannotHold)
{
    struct Case {
        int32_t port;
        IpProtocol protocol;
    };
    // Cutting these to 16 bits would hide the error: 65536 becomes 0, 99999 becomes 34463 and -1
    // becomes 65535, a valid port. The last case has a good port but a protocol that is neither
    // Tcp nor Udp.
    const Case cases[] = {{0, IpProtocol::Tcp},     {65536, IpProtocol::Tcp}, {99999, IpProtocol::Tcp},
                          {-1, IpProtocol::Tcp},    {50000, static_cast<IpProtocol>(1)}};
    for (const Case& c : cases) {
        OpenPort entry;
        EXPECT_EQ(E_INVALIDARG, m_ports->Item(c.port, c.protocol, entry)) << c.port;
        EXPECT_EQ(E_INVALIDARG, m_ports->Add({c.port, c.protocol, "x", true})) << c.port;
    }
    // Nothing was created on the way.
    EXPECT_EQ(std::string::npos, Nft({"list", "tables"}).find(kNftTable));
    // The edges of the range are fine.
    EXPECT_EQ(S_OK, m_ports->Add({1, IpProtocol::Tcp, "low", true}));
    EXPECT_EQ(S_OK, m_ports->Add({65535, IpProtocol::Udp, "high", true}));
}

// Map elements as `nft -j` lists them, with the protocol by name and by number.
TEST(NftablesManager, ReadsMapElementsWithTheProtocolAsNameOrNumber)
{
    struct Case {
        const char* json;
        std::optional<OpenPort> entry;
    };
    // In the numeric forms 6 is TCP and 17 is UDP. Only an accept verdict reads as enabled;
    // continue and drop both give a disabled entry. The last case is cut-off JSON, which has to
    // give no entry instead of an exception.
    const Case cases[] = {
        {R"([{"concat": [50000, "tcp"]}, {"accept": null}])", OpenPort{50000, IpProtocol::Tcp, "", true}},
        {R"([{"concat": [50000, 6]}, {"accept": null}])", OpenPort{50000, IpProtocol::Tcp, "", true}},
        {R"([{"concat": [1900, "udp"]}, {"continue": null}])", OpenPort{1900, IpProtocol::Udp, "", false}},
        {R"([{"concat": [1900, 17]}, {"continue": null}])", OpenPort{1900, IpProtocol::Udp, "", false}},
        {R"([{"elem": {"val": {"concat": [50000, 6]}, "comment": "Zorvan Media Sharing Service"}}, {"accept": null}])",
         OpenPort{50000, IpProtocol::Tcp, "Zorvan Media Sharing Service", true}},
        {R"([{"elem": {"val": {"concat": [443, "tcp"]}, "comment": "Web"}}, {"drop": null}])",
         OpenPort{443, IpProtocol::Tcp, "Web", false}},
        // Other protocols, malformed pairs and other shapes are no entry of ours.
        {R"([{"concat": [50000, "sctp"]}, {"accept": null}])", std::nullopt},
        {R"([{"concat": [50000, 132]}, {"accept": null}])", std::nullopt},
        {R"([{"concat": [50000, 6.5]}, {"accept": null}])", std::nullopt},
        {R"([{"concat": ["50000", "tcp"]}, {"accept": null}])", std::nullopt},
        {R"([{"concat": [50000]}, {"accept": null}])", std::nullopt},
        {R"([{"elem": {"comment": "no value"}}, {"accept": null}])", std::nullopt},
        {R"([50000, {"accept": null}])", std::nullopt},
        {R"({"concat": [50000, "tcp"]})", std::nullopt},
        {R"([{"concat": [50000, "tcp"]}])", std::nullopt},
        {"[{\"concat\": [50000, ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const std::optional<OpenPort> entry = ReadNftOpenPortElement(c.json);
        // Stops at a mismatch, so past the check below both optionals hold a value and can be
        // dereferenced.
        ASSERT_EQ(c.entry.has_value(), entry.has_value());
        if (!entry)
            continue;
        EXPECT_EQ(c.entry->Port, entry->Port);
        EXPECT_EQ(c.entry->Protocol, entry->Protocol);
        EXPECT_EQ(c.entry->Name, entry->Name);
        EXPECT_EQ(c.entry->Enabled, entry->Enabled);
    }
}

// The refused names are empty, start with a digit, or hold a space, semicolon or quote. Digits and
// underscores after the first letter are accepted.
TEST(NftablesManager, RefusesTableNamesThatAreNotIdentifiers)
{
    std::shared_ptr<Manager> manager;
    for (const char* name : {"", "1abc", "a b", "a;b", "a\"b"})
        EXPECT_EQ(E_INVALIDARG, CreateNftablesManager(manager, name)) << name;
    EXPECT_EQ(S_OK, CreateNftablesManager(manager, "zorvan_test_2"));
}

} // namespace
} // namespace platform::firewall
