// The device gate and folder permissions.
#include <gtest/gtest.h>

#include <map>

#include "library/tests/LibraryFixture.h"
#include "platform/net/Neighbours.h"

namespace {

using library::test::LibraryFixture;
using platform::net::MacAddress;

constexpr uint32_t Ip(int a, int b, int c, int d) { return uint32_t(a) << 24 | b << 16 | c << 8 | d; }

// A neighbour table the test fills.
class FakeNeighbours : public platform::net::NeighbourTable {
public:
    std::optional<MacAddress> SendARP(uint32_t ipv4) override
    {
        ++asked;
        auto it = macs.find(ipv4);
        return it == macs.end() ? std::nullopt : std::optional<MacAddress>(it->second);
    }
    std::map<uint32_t, MacAddress> macs;
    int asked = 0;
};

class Devices : public LibraryFixture {
protected:
    void SetUp() override
    {
        LibraryFixture::SetUp();
        m_neighbours.macs[Ip(192, 168, 1, 20)] = {0x3c, 0x22, 0xfb, 0x0a, 0x1b, 0xff};
        m_library.SetNeighbourTable(&m_neighbours);
    }
    FakeNeighbours m_neighbours;
};

TEST_F(Devices, NewDevicesFollowTheConnectionSettingKnownOnesTheirRow)
{
    struct {
        const char* settings;   // SQL run first
        uint32_t ip;
        bool announce;          // the first request's answer
        int32_t status;
        const char* row;        // the stored row
    } cases[] = {
        {"", Ip(192, 168, 1, 20), true, 1, "'New Device',3232235796,'3C:22:FB:0A:1B:FF',1"},
        {"UPDATE ORVSettings SET Quillnote = 0", Ip(192, 168, 1, 20), false, 1,
         "'New Device',3232235796,'3C:22:FB:0A:1B:FF',1"},
        {"UPDATE ORVSettings SET Connection = 0", Ip(192, 168, 1, 20), true, 0,
         "'New Device',3232235796,'3C:22:FB:0A:1B:FF',0"},
        {"UPDATE ORVSettings SET Connection = '-1'", Ip(10, 0, 0, 9), true, 0, "'New Device',167772169,'',0"},
        // Without a settings row new devices are admitted and not announced.
        {"DELETE FROM ORVSettings", Ip(10, 0, 0, 9), false, 1, "'New Device',167772169,'',1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        Sql("DELETE FROM ORVDevices WHERE ID > 1; DELETE FROM ORVSettings; INSERT INTO ORVSettings VALUES (1, 1, 1, 104);");
        if (*c.settings)
            Sql(c.settings);
        int32_t status = -7;
        EXPECT_EQ(m_library.CheckDevice(c.ip, 0, status), c.announce);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(Sql("SELECT Name, IP, MAC, Status FROM ORVDevices WHERE ID > 1"), std::string(c.row) + "\n");

        // The second request finds the row: no announcement, the stored status.
        status = -7;
        EXPECT_FALSE(m_library.CheckDevice(c.ip, 0, status));
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(Sql("SELECT count(*) FROM ORVDevices WHERE ID > 1"), "1\n");
    }
}

TEST_F(Devices, ChangedStatusAndChangedHardwareAddress)
{
    int32_t status = 0;
    EXPECT_TRUE(m_library.CheckDevice(Ip(192, 168, 1, 20), 0, status));
    EXPECT_EQ(status, 1);

    Sql("UPDATE ORVDevices SET Status = 0 WHERE ID > 1");
    EXPECT_FALSE(m_library.CheckDevice(Ip(192, 168, 1, 20), 0, status));
    EXPECT_EQ(status, 0) << "a device refused in the table stays refused";
    Sql("UPDATE ORVDevices SET Status = 5 WHERE ID > 1");
    EXPECT_FALSE(m_library.CheckDevice(Ip(192, 168, 1, 20), 0, status));
    EXPECT_EQ(status, 5) << "any status but 1 refuses; the caller compares with 1";

    // Another machine behind the same address is another device.
    m_neighbours.macs[Ip(192, 168, 1, 20)] = {1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(m_library.CheckDevice(Ip(192, 168, 1, 20), 0, status));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(Sql("SELECT MAC, Status FROM ORVDevices WHERE ID > 1 ORDER BY ID"),
              "'3C:22:FB:0A:1B:FF',5\n'01:02:03:04:05:06',1\n");

    // The local row of a new database admits 127.0.0.1 without an address.
    EXPECT_FALSE(m_library.CheckDevice(Ip(127, 0, 0, 1), 0, status));
    EXPECT_EQ(status, 1);
}

TEST_F(Devices, FolderPermissionRules)
{
    const uint32_t c20 = Ip(192, 168, 1, 20), c21 = Ip(192, 168, 1, 21), c7 = Ip(192, 168, 1, 7);
    // Container 5: default deny, 192.168.1.20 allowed. Container 6: range allow over a default
    // deny. Container 7: rows stored as texts and with bits above 32 (only the low 32 count).
    Sql("INSERT INTO ORVPermissions VALUES (5, 0, 0, 0), (5, " + std::to_string(c20) + ", 0, 1);"
        "INSERT INTO ORVPermissions VALUES (6, 0, 0, 0), (6, " + std::to_string(Ip(192, 168, 1, 0)) + ", " +
        std::to_string(Ip(192, 168, 1, 255)) + ", 1);"
        "INSERT INTO ORVPermissions VALUES (7, '" + std::to_string(c21) + "', '0', '1'),"
        " (7, " + std::to_string((1ull << 32) + c7) + ", 0, 0);"
        "INSERT INTO ORVPermissions VALUES (8, " + std::to_string(Ip(10, 0, 0, 0)) + ", " +
        std::to_string(Ip(10, 255, 255, 255)) + ", 0), (8, 0, 0, 1), (8, 0, 0, 0);");
    struct {
        uint32_t client;
        int32_t container;
        bool applies;
        bool allowed;
    } cases[] = {
        {c20, 5, true, true},   {c21, 5, true, false},  // single address beats the default
        {c7, 6, true, true},    {Ip(192, 168, 2, 7), 6, true, false},
        {c21, 7, true, true},   {c7, 7, true, false},   {c20, 7, false, false},
        {Ip(10, 1, 2, 3), 8, true, false},  {c20, 8, true, false},  // the later default rule wins
        {c20, 9, false, false},                          // no rows: no rule
        {0, 5, false, false},                            // no client: nothing is read
    };
    for (const auto& c : cases) {
        bool allowed = false;
        EXPECT_EQ(m_library.CheckFolderPermission(c.client, c.container, allowed), c.applies)
            << std::hex << c.client << " container " << std::dec << c.container;
        if (c.applies) {
            EXPECT_EQ(allowed, c.allowed) << std::hex << c.client << " container " << std::dec << c.container;
        }
    }
    bool untouched = true;
    EXPECT_FALSE(m_library.CheckFolderPermission(0, 5, untouched));
    EXPECT_TRUE(untouched);
}

} // namespace
