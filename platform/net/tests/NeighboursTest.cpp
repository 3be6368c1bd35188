// The neighbour table read in place of SendARP.
#include <gtest/gtest.h>

#include "platform/net/Neighbours.h"
#include "tests/support/TestSupport.h"

namespace {

using platform::net::FindInArpTable;
using platform::net::KernelNeighbourTable;
using platform::net::MacAddress;

// Checks the lookup in ARP table text and the cache over it, without touching the machine's real
// table. The parser is given this text directly; the cache test writes it to a temporary file and
// moves a clock of its own, so no test sleeps. Apart from the heading, each row stands for one
// case: complete, incomplete, all-zero or unreadable.
const char* kTable =
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "192.168.1.20     0x1         0x2         3c:22:fb:0a:1B:ff     *        eth0\n"
    "192.168.1.21     0x1         0x0         00:00:00:00:00:00     *        eth0\n"
    "192.168.1.22     0x1         0x2         00:00:00:00:00:00     *        eth0\n"
    "192.168.1.23     0x1         0x6         aa:bb:cc:dd:ee:01     *        wlan0\n"
    "10.0.0.1         0x1         0x2         garbage               *        eth1\n";

constexpr uint32_t Ip(int a, int b, int c, int d) { return uint32_t(a) << 24 | b << 16 | c << 8 | d; }

TEST(Neighbours, ReadsCompleteEntriesOnly)
{
    // Flags 0x6 on .23 contain the 0x2 bit for a complete entry, so the flags must be tested by
    // bit, not by equality.
    struct {
        uint32_t ip;
        std::optional<MacAddress> mac;
    } cases[] = {
        {Ip(192, 168, 1, 20), MacAddress{0x3c, 0x22, 0xfb, 0x0a, 0x1b, 0xff}},
        {Ip(192, 168, 1, 21), std::nullopt},  // incomplete
        {Ip(192, 168, 1, 22), std::nullopt},  // no address
        {Ip(192, 168, 1, 23), MacAddress{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01}},
        {Ip(10, 0, 0, 1), std::nullopt},      // unreadable address
        {Ip(127, 0, 0, 1), std::nullopt},     // not in the table
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindInArpTable(kTable, c.ip), c.mac) << std::hex << c.ip;
    EXPECT_EQ(FindInArpTable("", Ip(192, 168, 1, 20)), std::nullopt);
}

TEST(Neighbours, AnswersAreCachedForTheirTimeToLive)
{
    zorvan::test::TempDir dir;
    const auto table = dir / "arp";
    zorvan::test::WriteFile(table, kTable);
    auto now = std::chrono::steady_clock::time_point{};
    // The clock reads `now` by reference, so adding to it ages the cache.
    KernelNeighbourTable neighbours(std::chrono::seconds(10), table, [&] { return now; });

    const uint32_t known = Ip(192, 168, 1, 20), unknown = Ip(192, 168, 1, 99);
    EXPECT_TRUE(neighbours.SendARP(known));
    EXPECT_FALSE(neighbours.SendARP(unknown));

    // The table changes; within the time to live the cached answers stand.
    zorvan::test::WriteFile(table, "IP address HW type Flags HW address Mask Device\n"
                                   "192.168.1.99 0x1 0x2 01:02:03:04:05:06 * eth0\n");
    now += std::chrono::seconds(9);
    EXPECT_TRUE(neighbours.SendARP(known));
    EXPECT_FALSE(neighbours.SendARP(unknown));

    // 11 seconds in all, past the 10-second limit: both answers are read afresh and swap, which
    // shows that misses expire like hits.
    now += std::chrono::seconds(2);
    EXPECT_FALSE(neighbours.SendARP(known));
    EXPECT_EQ(neighbours.SendARP(unknown), (MacAddress{1, 2, 3, 4, 5, 6}));
}

TEST(Neighbours, MissingTableGivesNoAddress)
{
    // A table that cannot be opened reads as no entry, not as an exception.
    KernelNeighbourTable neighbours(std::chrono::seconds(1), "/nonexistent/arp");
    EXPECT_FALSE(neighbours.SendARP(Ip(192, 168, 1, 20)));
}

} // namespace
