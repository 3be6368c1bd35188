// The service's settings file.
#include <gtest/gtest.h>

#include "library/ServiceSettings.h"
#include "platform/win/Folders.h"
#include "platform/win/Profile.h"
#include "tests/support/TestSupport.h"

namespace {

using platform::win::GetPrivateProfileString;
using platform::win::WritePrivateProfileString;

// Run on an empty TempRoot, so the values read first are the built-in defaults. The order matters:
// reading the friendly name is what puts the Name entry into the file, and the direct read after
// it depends on that.
TEST(ServiceSettings, MissingFileGivesDefaultsAndWritesTheName)
{
    zorvan::test::TempRoot root;
    EXPECT_EQ(library::SettingsFile(), root.path() / "CommonDocuments/Brennix/Zorvan/ORVSettings.ini");
    EXPECT_EQ(library::ReadHttpPort(), 50000);
    EXPECT_EQ(library::ReadSupportXbox(), 0);

    const std::string computer = platform::win::GetComputerName();
    EXPECT_EQ(library::ReadFriendlyName(), "Zorvan (" + computer + ")");
    // Reads the raw entry past ReadFriendlyName, which returns the text with the computer name
    // filled in. A later change of the computer name therefore still shows up in the friendly
    // name.
    EXPECT_EQ(GetPrivateProfileString("DB", "Name", "", library::SettingsFile()), "Zorvan (<COMPUTER_NAME>)")
        << "the file keeps the placeholder";

    ASSERT_TRUE(WritePrivateProfileString("DB", "Name", "Living Room", library::SettingsFile()));
    EXPECT_EQ(library::ReadFriendlyName(), "Living Room");
    ASSERT_TRUE(WritePrivateProfileString("DB", "Name", "<COMPUTER_NAME> and <COMPUTER_NAME>",
                                          library::SettingsFile()));
    EXPECT_EQ(library::ReadFriendlyName(), computer + " and <COMPUTER_NAME>") << "only the first is replaced";
}

TEST(ServiceSettings, PortMustLieInOneTo65535)
{
    zorvan::test::TempRoot root;
    platform::win::CreateFolder(library::SettingsFolder());
    // Several rejected texts would look valid if cut to fewer bits before the range check: 70000
    // becomes 4464 and -65535 becomes 1 in 16 bits, and 4294967297 (2^32 + 1) becomes 1 in 32
    // bits. They must give the default 50000 instead.
    struct {
        const char* text;
        uint16_t port;
    } cases[] = {{"8080", 8080}, {"1", 1},         {"65535", 65535}, {"0", 50000},
                 {"65536", 50000}, {"70000", 50000}, {"-1", 50000},    {"-65535", 50000},
                 {"abc", 50000}, {"", 50000},        {"4294967297", 50000}};
    for (const auto& c : cases) {
        // Overwrites the same key on each pass, so the port must come from the file's present
        // content and not from an earlier read.
        ASSERT_TRUE(WritePrivateProfileString("DB", "Port", c.text, library::SettingsFile()));
        EXPECT_EQ(library::ReadHttpPort(), c.port) << "Port=" << c.text;
    }
}

TEST(ServiceSettings, AnyNonZeroXboxValueCountsAsOn)
{
    zorvan::test::TempRoot root;
    platform::win::CreateFolder(library::SettingsFolder());
    ASSERT_TRUE(WritePrivateProfileString("Sharehost", "SupportXbox", "2", library::SettingsFile()));
    EXPECT_NE(library::ReadSupportXbox(), 0);
    ASSERT_TRUE(WritePrivateProfileString("Sharehost", "SupportXbox", "0", library::SettingsFile()));
    EXPECT_EQ(library::ReadSupportXbox(), 0);
}

} // namespace
