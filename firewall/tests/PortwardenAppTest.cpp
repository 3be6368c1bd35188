// The program's flow against the in-memory firewall.
#include <memory>

#include <gtest/gtest.h>

#include "firewall/FirewallPort.h"
#include "firewall/PortwardenApp.h"
#include "firewall/Resource.h"
#include "platform/firewall/FakeFirewall.h"

namespace {

using fw::FakeFirewall;
using fw::IpProtocol;
using fw::OpenPort;

constexpr const char* kName = "Zorvan Media Sharing Service";

// Runs the program on an in-memory firewall that a test can prepare beforehand and inspect
// afterwards. The factory reads the fixture's members when it is called, so a test may replace
// m_firewall or set m_createFailure between runs.
class Portwarden : public ::testing::Test {
protected:
    int RunWith(const std::string& commandLine)
    {
        CPortwardenApp app([this](std::shared_ptr<fw::Manager>& manager) {
            // Counted before the failure check, so a failed attempt counts too; zero means that
            // the program never turned to the firewall.
            ++m_managersMade;
            if (fw::FAILED(m_createFailure))
                return m_createFailure;
            manager = m_firewall;
            return fw::S_OK;
        });
        const int code = app.InitInstance(commandLine);
        // app ends with this call, so its failure is kept in the fixture for the test to check.
        m_failure = app.Failure();
        return code;
    }

    // Looks under TCP only, so a UDP entry with the same number gives null. The pointer leads into
    // the current firewall's entries and must not be used once m_firewall is replaced.
    const OpenPort* Entry(int32_t port) const
    {
        const auto found = m_firewall->entries.find({port, IpProtocol::Tcp});
        return found == m_firewall->entries.end() ? nullptr : &found->second;
    }

    std::shared_ptr<FakeFirewall> m_firewall = std::make_shared<FakeFirewall>();
    fw::HRESULT m_createFailure = fw::S_OK;
    fw::HRESULT m_failure = fw::S_OK;
    int m_managersMade = 0;
};

TEST(PortwardenStrings, EntryNameIsString102)
{
    EXPECT_EQ(102, IDS_FIREWALL_ENTRY_NAME);
    // LoadResourceString returns a std::string, so this compares the text and not two pointers.
    EXPECT_EQ(kName, LoadResourceString(IDS_FIREWALL_ENTRY_NAME));
    EXPECT_EQ("", LoadResourceString(1));
}

TEST(PortwardenPort, ReadsLeadingDigitsWithoutWrapping)
{
    // The last row is capped at 2147483648 and then negated, which is exactly the int32 minimum.
    // It is written as -2147483647 - 1 because 2147483648 does not fit a 32-bit int.
    const std::pair<const char*, int32_t> cases[] = {
        {"50000", 50000}, {"500 00", 500}, {"  42x", 42}, {"+7", 7}, {"-7", -7}, {"", 0}, {"abc", 0},
        {"0050000", 50000}, {"2147483647", 2147483647},
        // 2^32 + 50000 would come out as 50000 in 32-bit arithmetic.
        {"4295017296", 2147483647}, {"99999999999999999999999", 2147483647}, {"-4295017296", -2147483647 - 1},
    };
    for (const auto& [text, port] : cases)
        EXPECT_EQ(port, CPortwardenApp::PortFromText(text)) << "text: [" << text << "]";
}

// Which command lines reach the firewall, and with which port.
TEST_F(Portwarden, OpensTheFirstArgumentsPortWhenItIsInRange)
{
    struct Case {
        const char* commandLine;
        int exitCode;
        int32_t openedPort; // 0: the firewall is not asked at all
    };
    // "-5" is a switch named 5 without a value and reads as 0, while "/port=-5" really reads as
    // -5; both are out of range. The quoted "500 00" stays one argument, but its digits end at the
    // blank, which gives 500.
    const Case cases[] = {
        {"50000", kExitPortOpen, 50000},
        {"\"50000\"", kExitPortOpen, 50000},
        {"/port=50000", kExitPortOpen, 50000},
        {"-port:\"50000\"", kExitPortOpen, 50000},
        {"\"500 00\"", kExitPortOpen, 500},
        {"1", kExitPortOpen, 1},
        {"65535", kExitPortOpen, 65535},
        {"8080 /port=9090 70000", kExitPortOpen, 8080},
        {"", kExitNoPort, 0},
        {"   ", kExitNoPort, 0},
        {"/port", kExitNoPort, 0},
        {"abc 50000", kExitNoPort, 0},
        {"0", kExitNoPort, 0},
        {"-5", kExitNoPort, 0},
        {"/port=-5", kExitNoPort, 0},
        {"100000", kExitNoPort, 0},
        {"4295017296", kExitNoPort, 0},
    };
    for (const Case& c : cases) {
        // A fresh firewall and counter for each row, so that the checks below speak of this row
        // alone.
        m_firewall = std::make_shared<FakeFirewall>();
        m_managersMade = 0;
        EXPECT_EQ(c.exitCode, RunWith(c.commandLine)) << "[" << c.commandLine << "]";
        if (c.openedPort == 0) {
            EXPECT_EQ(0, m_managersMade) << "[" << c.commandLine << "]";
            continue;
        }
        // Exactly one entry shows that later arguments open nothing: "8080 /port=9090 70000"
        // leaves just 8080.
        ASSERT_EQ(1u, m_firewall->entries.size()) << "[" << c.commandLine << "]";
        const OpenPort* entry = Entry(c.openedPort);
        ASSERT_NE(nullptr, entry) << "[" << c.commandLine << "]";
        EXPECT_EQ(kName, entry->Name);
        EXPECT_TRUE(entry->Enabled);
    }
}

TEST_F(Portwarden, PortsTheFirewallCannotHoldAreRefusedWithAFailure)
{
    // Both pass the program's own limit of 99999, so the refusal comes from the firewall and gives
    // kExitNotOpened, not kExitNoPort.
    for (const char* commandLine : {"65536", "99999"}) {
        EXPECT_EQ(kExitNotOpened, RunWith(commandLine)) << commandLine;
        EXPECT_EQ(fw::E_INVALIDARG, m_failure) << commandLine;
    }
    EXPECT_TRUE(m_firewall->entries.empty());
}

TEST_F(Portwarden, OpenAndEnabledPortIsLeftAlone)
{
    m_firewall->entries[{50000, IpProtocol::Tcp}] = {50000, IpProtocol::Tcp, "Someone else's", true};
    EXPECT_EQ(kExitPortOpen, RunWith("50000"));
    EXPECT_EQ(0, m_firewall->addCalls);
    EXPECT_EQ("Someone else's", Entry(50000)->Name);
}

TEST_F(Portwarden, DisabledEntryIsReplacedByAnEnabledOne)
{
    // The lookup finds this entry, but a disabled one counts as not open, so the program adds its
    // own under the same key.
    m_firewall->entries[{50000, IpProtocol::Tcp}] = {50000, IpProtocol::Tcp, "Old", false};
    // The same port for UDP does not make the TCP port open.
    m_firewall->entries[{50001, IpProtocol::Udp}] = {50001, IpProtocol::Udp, "Udp", true};
    EXPECT_EQ(kExitPortOpen, RunWith("50000"));
    EXPECT_EQ(kExitPortOpen, RunWith("50001"));
    // One Add for each run: 50000 was disabled, and 50001 was open for UDP only.
    EXPECT_EQ(2, m_firewall->addCalls);
    EXPECT_TRUE(Entry(50000)->Enabled);
    EXPECT_EQ(kName, Entry(50000)->Name);
    ASSERT_NE(nullptr, Entry(50001));
    EXPECT_TRUE(m_firewall->entries.at({50001, IpProtocol::Udp}).Enabled);
}

TEST_F(Portwarden, FailuresEndWithANonZeroExitAndNoChange)
{
    struct Case {
        const char* what;
        // Names the fake's member to set, so that one loop can make a different step fail in each
        // row.
        fw::HRESULT FakeFirewall::*failure; // null: the manager cannot be made
        fw::HRESULT result;
    };
    const Case cases[] = {
        {"no manager", nullptr, fw::E_SERVICE_NOT_ACTIVE},
        {"no profile", &FakeFirewall::failCurrentProfile, fw::E_ACCESSDENIED},
        {"no open-port list", &FakeFirewall::failGloballyOpenPorts, fw::E_FAIL},
        {"add refused", &FakeFirewall::failAdd, fw::E_ACCESSDENIED},
    };
    for (const Case& c : cases) {
        m_firewall = std::make_shared<FakeFirewall>();
        // Set again for each row because it lives in the fixture, not in the fresh firewall;
        // otherwise the first row's failure would stop the later rows too early.
        m_createFailure = c.failure ? fw::S_OK : c.result;
        if (c.failure)
            (*m_firewall).*c.failure = c.result;
        EXPECT_EQ(kExitNotOpened, RunWith("50000")) << c.what;
        EXPECT_EQ(c.result, m_failure) << c.what;
        EXPECT_TRUE(m_firewall->entries.empty()) << c.what;
    }
}

TEST_F(Portwarden, EntryThatCannotBeLookedUpCountsAsNotOpen)
{
    // The list itself is still reached, so IsFirewallPortOpen returns S_OK with open false, and
    // the port is added.
    m_firewall->failItem = fw::E_FAIL;
    EXPECT_EQ(kExitPortOpen, RunWith("50000"));
    EXPECT_EQ(1, m_firewall->addCalls);
    ASSERT_NE(nullptr, Entry(50000));
}

TEST_F(Portwarden, EmptyNameIsRefusedBeforeAnythingIsAdded)
{
    // Calls AddFirewallOpenPort directly, because the program itself passes a non-empty name from
    // its string table.
    std::shared_ptr<fw::Profile> profile;
    ASSERT_EQ(fw::S_OK, m_firewall->CurrentProfile(profile));
    EXPECT_EQ(fw::E_OUTOFMEMORY, AddFirewallOpenPort(*profile, 50000, IpProtocol::Tcp, ""));
    EXPECT_EQ(0, m_firewall->addCalls);
    // Already open: the name is not even looked at.
    m_firewall->entries[{50000, IpProtocol::Tcp}] = {50000, IpProtocol::Tcp, "x", true};
    EXPECT_EQ(fw::S_OK, AddFirewallOpenPort(*profile, 50000, IpProtocol::Tcp, ""));
}

} // namespace
