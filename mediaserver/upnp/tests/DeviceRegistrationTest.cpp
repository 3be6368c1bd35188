/*
 * Tests the code that puts the UPnP description files into a folder, fills in the friendly name
 * and reads a description back for registration. The fixture gives each test a temporary root,
 * which holds the settings, and a separate output folder. A test stores a switch or a name in the
 * settings file where it needs one, calls the code and then looks at the files, the error code or
 * the returned text. The expected file names come from one table, so a folder listing has a fixed
 * order and can be compared as a whole.
 */
#include "mediaserver/upnp/DeviceRegistration.h"

#include "library/ServiceSettings.h"
#include "mediaserver/resources/Resources.h"
#include "platform/win/Folders.h"
#include "platform/win/Profile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/support/TestSupport.h"

namespace mediaserver {
namespace {

namespace fs = std::filesystem;

// The order here is the order FilesIn reports, so the expected lists in the tests follow it. A
// name missing from this table goes unnoticed in every listing, also in the check that deletion
// leaves nothing behind.
const char* const kAllFiles[] = {
    "DeviceDescription.xml", "DeviceDescriptionXBox360.xml", "UPnP_AV_X_MS_MediaReceiverRegistrar_1.0.xml",
    "ContentDirectory.xml", "ConnectionManager.xml", "SmallIcon.png", "LargeIcon.png", "SmallIcon.jpg", "LargeIcon.jpg"};

class DeviceRegistrationTest : public ::testing::Test {
protected:
    // Stores the switch that GetSupportXbox reads, as text. Creating the folder first makes this
    // work in a fresh root, and it does nothing when the folder is there, so a test may call this
    // repeatedly.
    void SetXbox(const char* value)
    {
        fs::create_directories(library::SettingsFolder());
        platform::win::WritePrivateProfileString("Sharehost", "SupportXbox", value, library::SettingsFile());
    }
    // Asks for each known name instead of reading the directory, whose order is unspecified. Files
    // under other names are not reported.
    std::vector<std::string> FilesIn(const fs::path& folder)
    {
        std::vector<std::string> names;
        for (const char* name : kAllFiles)
            if (fs::exists(folder / name))
                names.push_back(name);
        return names;
    }

    // Declared before m_folder, so it is built first and destroyed last; the settings paths lead
    // into it while a test runs.
    zorvan::test::TempRoot m_root;
    zorvan::test::TempDir m_folder;
};

TEST_F(DeviceRegistrationTest, WritesThePlainSetAndDeletesEverything)
{
    // A start value that is not empty shows that the call replaces the string and does not append
    // to it.
    std::string path = "stale";
    EXPECT_EQ(0u, WriteDescriptionFiles(&path, m_folder.path()));
    EXPECT_EQ((m_folder / "DeviceDescription.xml").string(), path);
    // Seven of the nine known files: with no switch stored, the Xbox description and the registrar
    // service are left out.
    EXPECT_EQ((std::vector<std::string>{"DeviceDescription.xml", "ContentDirectory.xml", "ConnectionManager.xml",
                                        "SmallIcon.png", "LargeIcon.png", "SmallIcon.jpg", "LargeIcon.jpg"}),
              FilesIn(m_folder.path()));
    // The file must equal the resource byte for byte, so the friendly name is not put in at this
    // stage. Building the string from pointer and size keeps a zero byte from ending the
    // comparison early.
    const auto* resource = resources::FindResource(resources::IDR_DEVICEDESCRIPTION, resources::kTypeUPnP);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(resource->data.data()), resource->data.size()),
              zorvan::test::ReadFile(path));

    // Files of an earlier run of the other variant go too.
    zorvan::test::WriteFile(m_folder / "DeviceDescriptionXBox360.xml", "old");
    DeleteDescriptionFiles(m_folder.path());
    EXPECT_TRUE(FilesIn(m_folder.path()).empty());
}

TEST_F(DeviceRegistrationTest, XboxSupportWritesTheXboxSet)
{
    // Here 2 turns support on just as 1 does in a later test; 0 turns it off.
    SetXbox("2");
    EXPECT_TRUE(GetSupportXbox());
    // Put there first so that the last check can tell overwriting from keeping a file that already
    // exists.
    zorvan::test::WriteFile(m_folder / "ConnectionManager.xml", "left by an earlier run");
    std::string path;
    WriteDescriptionFiles(&path, m_folder.path());
    EXPECT_EQ((m_folder / "DeviceDescriptionXBox360.xml").string(), path);
    const std::vector<std::string> files = FilesIn(m_folder.path());
    EXPECT_EQ(std::find(files.begin(), files.end(), "DeviceDescription.xml"), files.end());
    EXPECT_NE(std::find(files.begin(), files.end(), "UPnP_AV_X_MS_MediaReceiverRegistrar_1.0.xml"), files.end());
    // The plain seven, less the plain description, plus the Xbox description and the registrar
    // service: 7 - 1 + 2 = 8.
    EXPECT_EQ(8u, files.size());
    EXPECT_NE("left by an earlier run", zorvan::test::ReadFile(m_folder / "ConnectionManager.xml"));
}

TEST_F(DeviceRegistrationTest, DescriptionsGoWhereTheProgramMayWrite)
{
    // Not written to here: the program folder of the build is shared by every test.
    EXPECT_EQ(platform::win::WritableProgramFolder(), DescriptionFolder());
}

TEST_F(DeviceRegistrationTest, XboxSupportNeedsTheSettingsFolder)
{
    // Nothing has been stored in this root yet, and a missing switch reads as off.
    EXPECT_FALSE(GetSupportXbox());
    SetXbox("0");
    EXPECT_FALSE(GetSupportXbox());
    SetXbox("1");
    EXPECT_TRUE(GetSupportXbox());
    // The switch was last stored as 1, so a false answer now shows that it is read afresh and not
    // remembered from the call before.
    fs::remove_all(library::SettingsFolder());
    EXPECT_FALSE(GetSupportXbox());
}

TEST_F(DeviceRegistrationTest, WriteFailuresReportAndLeaveNoFile)
{
    // No resource of this type has the number 999. The failure must not leave an empty file behind
    // under the target name.
    EXPECT_EQ(ERROR_RESOURCE_DATA_NOT_FOUND_CODE, WriteResourceToFile(m_folder / "x", 999, resources::kTypeUPnP));
    EXPECT_FALSE(fs::exists(m_folder / "x"));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND_CODE,
              WriteResourceToFile(m_folder / "missing" / "x", resources::IDR_SMALLICON_PNG, resources::kTypeUPnP));
    if (geteuid() != 0) {
        // Root is not held back by permission bits, hence the check of the user. Mode 0500 allows
        // reading and entering the folder but no new files; 0700 has to come back afterwards,
        // because the next step creates a link in it.
        chmod(m_folder.path().c_str(), 0500);
        EXPECT_EQ(ERROR_ACCESS_DENIED_CODE,
                  WriteResourceToFile(m_folder / "x", resources::IDR_SMALLICON_PNG, resources::kTypeUPnP));
        chmod(m_folder.path().c_str(), 0700);
    }
    // A full disk, through a link to the full device: the link (the "file") is removed.
    if (fs::exists("/dev/full")) {
        // This device can be opened but fails each write for lack of space, so the call gets past
        // opening, unlike the two cases above.
        fs::create_symlink("/dev/full", m_folder / "full.png");
        EXPECT_EQ(ERROR_WRITE_FAULT_CODE,
                  WriteResourceToFile(m_folder / "full.png", resources::IDR_LARGEICON_PNG, resources::kTypeUPnP));
        // symlink_status looks at the link itself and not at its target. Together with the next
        // check it shows that the clean-up removes the name it was given and leaves the device
        // alone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_folder / "full.png")));
        EXPECT_TRUE(fs::exists("/dev/full"));
    }
}

TEST_F(DeviceRegistrationTest, FriendlyNameGoesInEscaped)
{
    // The default elements, one for each variant. Only the name part of the Xbox text is replaced,
    // the rest of it stays.
    const std::string plain = "<device><friendlyName>Zorvan Media Server</friendlyName></device>";
    const std::string xbox = "<device><friendlyName>Zorvan Media Server : 1 : Windows Media Connect</friendlyName></device>";
    struct Case {
        std::string description;
        std::string name;
        bool xbox;
        std::string expected;
    };
    // In order: markup characters in the name are escaped, the Xbox suffix survives, an empty name
    // keeps the default, and an element that no longer holds the default text is left as it is.
    const Case cases[] = {
        {plain, "A & B <test>", false, "<device><friendlyName>A &amp; B &lt;test&gt;</friendlyName></device>"},
        {xbox, "Den", true, "<device><friendlyName>Den : 1 : Windows Media Connect</friendlyName></device>"},
        {plain, "", false, plain},
        {"<device><friendlyName>Edited</friendlyName></device>", "Den", false,
         "<device><friendlyName>Edited</friendlyName></device>"},
        {plain, "Den", true, plain},   // the Xbox element is looked for with Xbox support on
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, ApplyFriendlyName(c.description, c.name, c.xbox)) << c.name;
}

TEST_F(DeviceRegistrationTest, FriendlyNameComesFromTheSettings)
{
    // Missing: the default is written back with its placeholder and registered with the name.
    const std::string computer = platform::win::GetComputerName();
    EXPECT_EQ(computer.empty() ? "Zorvan (" : "Zorvan (" + computer + ")", GetServerFriendlyName());
    EXPECT_EQ("Zorvan (<COMPUTER_NAME>)",
              platform::win::GetPrivateProfileString("DB", "Name", "", library::SettingsFile()));
    // A name without the placeholder comes back unchanged, and the next call already sees it, so
    // the name is not cached between calls.
    platform::win::WritePrivateProfileString("DB", "Name", "Living room", library::SettingsFile());
    EXPECT_EQ("Living room", GetServerFriendlyName());
}

TEST_F(DeviceRegistrationTest, ReadsDescriptionFilesAsText)
{
    std::string text;
    EXPECT_FALSE(ReadFileToText(m_folder / "none.xml", &text));
    zorvan::test::WriteFile(m_folder / "empty.xml", "");
    // An empty file fails just as a missing one does, so a caller that got true has some text to
    // work with.
    EXPECT_FALSE(ReadFileToText(m_folder / "empty.xml", &text));
    zorvan::test::WriteFile(m_folder / "d.xml", "<root/>");
    EXPECT_TRUE(ReadFileToText(m_folder / "d.xml", &text));
    EXPECT_EQ("<root/>", text);
    // Registration fails before the host when the description can be read from neither place.
    std::string id;
    EXPECT_EQ(platform::com::E_FAIL, RegisterWithDeviceHost("none.xml", nullptr, "", m_folder.path(), 1800, &id));
}

} // namespace
} // namespace mediaserver
