/*
 * Checks the built-in resources at three depths: the table against the source files byte for byte,
 * the icons against the format and size expected of them, and the XML descriptions against the
 * platform's own UPnP parsers. The tests read the data through FindResource and Text, so an entry
 * that is missing shows up as empty text and a failed expectation. Fixed counts and names here
 * have to change together with the resource files.
 */
#include "mediaserver/resources/Resources.h"
#include "platform/upnp/DeviceDescription.h"
#include "platform/upnp/ServiceDescription.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace mediaserver::resources {
namespace {

// A null entry gives an empty view, so a failed lookup can be passed straight in. The view points
// at the entry's own data and copies nothing.
std::string_view Text(const ResourceEntry* entry)
{
    return entry ? std::string_view(reinterpret_cast<const char*>(entry->data.data()), entry->data.size())
                 : std::string_view();
}

TEST(Resources, EveryResourceHoldsItsFileByteForByte)
{
    struct Case {
        int id;
        const char* file;
    };
    const Case cases[] = {
        {IDR_SMALLICON_PNG, "SmallIcon.png"}, {IDR_SMALLICON_JPG, "SmallIcon.jpg"},
        {IDR_LARGEICON_PNG, "LargeIcon.png"}, {IDR_LARGEICON_JPG, "LargeIcon.jpg"},
        {IDR_DEVICEDESCRIPTION, "DeviceDescription.xml"}, {IDR_CONTENTDIRECTORY, "ContentDirectory.xml"},
        {IDR_CONNECTIONMANAGER, "ConnectionManager.xml"}, {IDR_DEVICEDESCRIPTION_XBOX360, "DeviceDescriptionXBox360.xml"},
        {IDR_MEDIARECEIVERREGISTRAR, "UPnP_AV_X_MS_MediaReceiverRegistrar_1.0.xml"},
    };
    // The loop below only proves that the listed files are present; comparing the counts also
    // catches a table entry that has no case here.
    EXPECT_EQ(std::size(cases), AllResources().size());
    for (const Case& c : cases) {
        const ResourceEntry* entry = FindResource(c.id, kTypeUPnP);
        // Must be an ASSERT, because the lines after it dereference the entry.
        ASSERT_NE(nullptr, entry) << c.file;
        EXPECT_EQ(c.file, entry->fileName);
        const std::string expected =
            zorvan::test::ReadFile(zorvan::test::SourceDir() / "mediaserver/resources/upnp" / c.file);
        EXPECT_EQ(expected, Text(entry)) << c.file;
    }
    // A known id under another type and an unknown id under the right type must both miss, which
    // shows that the lookup compares both parts.
    EXPECT_EQ(nullptr, FindResource(IDR_DEVICEDESCRIPTION, "REGISTRY"));
    EXPECT_EQ(nullptr, FindResource(999, kTypeUPnP));
}

TEST(Resources, IconsHaveTheAnnouncedFormats)
{
    // PNG: signature, IHDR width and height, 8 bits, colour type 2 (RGB, 24-bit).
    for (const auto& [id, size] : {std::pair{IDR_SMALLICON_PNG, 48}, std::pair{IDR_LARGEICON_PNG, 120}}) {
        const std::string_view png = Text(FindResource(id, kTypeUPnP));
        // The checks below index up to offset 25, so the size has to be settled first.
        ASSERT_GT(png.size(), 26u);
        EXPECT_EQ(std::string_view("\x89PNG\r\n\x1a\n", 8), png.substr(0, 8));
        // Width and height are big-endian 32-bit numbers at offsets 16 and 20, so bytes 19 and 23
        // are their low bytes. 48 and 120 fit in that byte; the cast keeps the comparison
        // unsigned.
        EXPECT_EQ(size, static_cast<unsigned char>(png[19]));
        EXPECT_EQ(size, static_cast<unsigned char>(png[23]));
        EXPECT_EQ(8, png[24]);
        EXPECT_EQ(2, png[25]);
    }
    // JPEG (JFIF): the baseline frame header gives the size and three components.
    for (const auto& [id, size] : {std::pair{IDR_SMALLICON_JPG, 48}, std::pair{IDR_LARGEICON_JPG, 120}}) {
        const std::string_view jpg = Text(FindResource(id, kTypeUPnP));
        ASSERT_GT(jpg.size(), 20u);
        EXPECT_EQ(std::string_view("\xFF\xD8", 2), jpg.substr(0, 2));
        EXPECT_NE(std::string_view::npos, jpg.find("JFIF"));
        // After the two marker bytes come two of length and one of precision, then height at +5
        // and +6, width at +7 and +8, and the component count at +9.
        const size_t sof = jpg.find("\xFF\xC0");
        ASSERT_NE(std::string_view::npos, sof);
        EXPECT_EQ(size, static_cast<unsigned char>(jpg[sof + 6]));   // height (low byte)
        EXPECT_EQ(size, static_cast<unsigned char>(jpg[sof + 8]));   // width (low byte)
        EXPECT_EQ(3, jpg[sof + 9]);
    }
}

TEST(Resources, DescriptionsAreUsableByTheHost)
{
    // Hands back the UDN it is given, so publishing works without a generated device identity.
    const auto same = [](const std::string& udn) { return udn; };
    const auto plain = platform::upnp::PublishDescription(Text(FindResource(IDR_DEVICEDESCRIPTION, kTypeUPnP)), same, "/d/");
    ASSERT_TRUE(plain);
    ASSERT_EQ(1u, plain->devices.size());
    EXPECT_EQ("urn:schemas-upnp-org:device:MediaServer:1", plain->devices[0].deviceType);
    EXPECT_EQ("uuid:8b748481-b0be-4a55-81f1-42c2f58aa730", plain->devices[0].templateUdn);
    EXPECT_EQ(2u, plain->devices[0].services.size());
    EXPECT_EQ(6u, plain->resources.size());   // four icons, two service descriptions

    const auto xbox = platform::upnp::PublishDescription(Text(FindResource(IDR_DEVICEDESCRIPTION_XBOX360, kTypeUPnP)), same, "/d/");
    ASSERT_TRUE(xbox);
    // Stops the test before index 2 is read if the third service, the one the plain description
    // does not have, is absent.
    ASSERT_EQ(3u, xbox->devices[0].services.size());
    EXPECT_EQ("urn:microsoft.com:serviceId:X_MS_MediaReceiverRegistrar", xbox->devices[0].services[2].serviceId);
    EXPECT_EQ(std::string_view::npos, Text(FindResource(IDR_DEVICEDESCRIPTION_XBOX360, kTypeUPnP)).find("<UPC>"));

    struct Scpd {
        int id;
        size_t actions;
        size_t variables;
        std::vector<std::string> evented;
    };
    // The evented names stand in the order the parser yields the variables, because the vectors
    // are compared whole; a reordered description fails even with the same names.
    const Scpd scpds[] = {
        {IDR_CONTENTDIRECTORY, 5, 13, {"ContainerUpdateIDs", "SystemUpdateID"}},
        {IDR_CONNECTIONMANAGER, 3, 10, {"SourceProtocolInfo", "SinkProtocolInfo", "CurrentConnectionIDs"}},
        {IDR_MEDIARECEIVERREGISTRAR, 3, 8, {"AuthorizationGrantedUpdateID", "AuthorizationDeniedUpdateID",
                                            "ValidationSucceededUpdateID", "ValidationRevokedUpdateID"}},
    };
    for (const Scpd& s : scpds) {
        const auto scpd = platform::upnp::ParseServiceDescription(Text(FindResource(s.id, kTypeUPnP)));
        ASSERT_TRUE(scpd) << s.id;
        EXPECT_EQ(s.actions, scpd->actions.size()) << s.id;
        EXPECT_EQ(s.variables, scpd->variables.size()) << s.id;
        std::vector<std::string> evented;
        for (const auto& variable : scpd->variables)
            if (variable.sendEvents)
                evented.push_back(variable.name);
        EXPECT_EQ(s.evented, evented) << s.id;
        // Every argument names a declared state variable.
        for (const auto& action : scpd->actions)
            for (const auto& argument : action.arguments)
                EXPECT_NE(nullptr, scpd->FindVariable(argument.relatedStateVariable)) << action.name << "." << argument.name;
    }
}

} // namespace
} // namespace mediaserver::resources
