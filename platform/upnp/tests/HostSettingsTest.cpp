/*
 * Pins down how the host reads its settings and handles action arguments. The settings test first
 * reads with nothing written, then writes registry values and reads again, expecting bad ones to
 * give way to defaults. The argument test works purely in memory.
 */
#include "platform/upnp/UPnPHost.h"
#include "platform/win/Registry.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace platform::upnp {
namespace {

using platform::win::Hive;
using platform::win::Registry;
using platform::win::RegValue;

constexpr const char* kKey = "SOFTWARE\\Zorvan\\UPnP Device Host";

TEST(HostSettings, ReadsPortAndAddressWithDefaults)
{
    zorvan::test::TempRoot root;
    HostSettings settings = ReadHostSettings();
    EXPECT_EQ(2869, settings.httpPort);
    EXPECT_EQ("", settings.address);
    EXPECT_EQ(1900, settings.ssdpPort);

    struct Case {
        RegValue port;
        const char* address;
        uint16_t expectedPort;
        const char* expectedAddress;
    };
    // Port and address are judged separately: the last row loses its port for being a string, yet
    // keeps its address. 70000 exceeds uint16_t and must yield 2869, not the truncated 4464.
    const Case cases[] = {
        {RegValue::Dword(8080), "192.168.1.5", 8080, "192.168.1.5"},
        {RegValue::Dword(0), "not an address", 2869, ""},
        {RegValue::Dword(70000), "300.1.1.1", 2869, ""},
        {RegValue::String("8080"), "127.0.0.1", 2869, "127.0.0.1"},
    };
    // Both values are overwritten each round, so no row inherits from the one before.
    for (const Case& c : cases) {
        Registry::SetValue(Hive::LocalMachine, kKey, "HttpPort", c.port);
        Registry::SetValue(Hive::LocalMachine, kKey, "Address", RegValue::String(c.address));
        settings = ReadHostSettings();
        EXPECT_EQ(c.expectedPort, settings.httpPort) << c.address;
        EXPECT_EQ(c.expectedAddress, settings.address) << c.address;
    }
}

TEST(HostSettings, ArgumentHelpersFindAndSetByName)
{
    UPnPArguments arguments = {{"A", "1"}, {"B", ""}};
    // ASSERT stops the test here, since the next line dereferences the result.
    ASSERT_NE(nullptr, FindArgument(arguments, "A"));
    EXPECT_EQ("1", *FindArgument(arguments, "A"));
    EXPECT_EQ(nullptr, FindArgument(arguments, "a"));
    EXPECT_TRUE(SetArgument(arguments, "B", "2"));
    EXPECT_EQ("2", arguments[1].value);
    // Setting an unknown name must fail without appending, hence the size check.
    EXPECT_FALSE(SetArgument(arguments, "C", "3"));
    EXPECT_EQ(2u, arguments.size());
    EXPECT_EQ("Invalid Args", UPnPErrorDescription(402));
    EXPECT_EQ("Action Failed", UPnPErrorDescription(799));
}

} // namespace
} // namespace platform::upnp
