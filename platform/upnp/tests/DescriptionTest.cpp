/*
 * Feeds fixed device and service descriptions to PublishDescription, ParseServiceDescription and
 * IsValidValue and checks both the parsed structures and the refusals. The refusal tests take a
 * good document, change one spot in it and expect an empty result, so each case has a single
 * reason to fail. The last test goes straight to the XML layer and swaps the process's stderr for
 * a temporary file while a parse runs. The cases share nothing but constant documents, so they can
 * run in any order.
 */
#include "platform/upnp/DeviceDescription.h"
#include "platform/upnp/ServiceDescription.h"
#include "platform/upnp/XmlDom.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace platform::upnp {
namespace {

// Each oddity here is checked by a test: a URLBase, escaped characters in the friendly name, one
// relative and one absolute icon URL, an SCPDURL with a leading slash, a service without
// controlURL and eventSubURL elements, and an embedded device whose serviceId ends in the same
// part as one of the root device's.
const char* const kDescription = R"(<?xml version="1.0" encoding="utf-8"?>
<root xmlns="urn:schemas-upnp-org:device-1-0" xmlns:dlna="urn:schemas-dlna-org:device-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <URLBase>http://192.0.2.1:1234/</URLBase>
  <device>
    <dlna:X_DLNADOC xmlns="urn:schemas-dlna-org:device-1-0">DMS-1.00</dlna:X_DLNADOC>
    <deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>
    <friendlyName>A &amp; B &lt;test&gt;</friendlyName>
    <UDN>uuid:8b748481-b0be-4a55-81f1-42c2f58aa730</UDN>
    <iconList>
      <icon><mimetype>image/png</mimetype><width>48</width><height>48</height><depth>24</depth><url>SmallIcon.png</url></icon>
      <icon><mimetype>image/png</mimetype><width>48</width><height>48</height><depth>24</depth><url>http://example.invalid/x.png</url></icon>
    </iconList>
    <serviceList>
      <service>
        <serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>
        <serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId>
        <SCPDURL>ConnectionManager.xml</SCPDURL>
        <controlURL></controlURL>
        <eventSubURL></eventSubURL>
      </service>
      <service>
        <serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>
        <serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>
        <SCPDURL>/scpd/ContentDirectory.xml</SCPDURL>
      </service>
    </serviceList>
    <deviceList>
      <device>
        <deviceType>urn:example:device:Part:1</deviceType>
        <UDN>uuid:00000000-0000-0000-0000-000000000001</UDN>
        <serviceList>
          <service>
            <serviceType>urn:example:service:Thing:1</serviceType>
            <serviceId>urn:example:serviceId:ConnectionManager</serviceId>
            <SCPDURL>Thing.xml</SCPDURL>
          </service>
        </serviceList>
      </device>
    </deviceList>
  </device>
</root>)";

// Stands in for the source of unique device names: the root's template UDN gets the "aaaaaaaa"
// name and whatever else is passed gets the "bbbbbbbb" one. A mix-up between root and embedded
// device therefore shows in the result.
std::string Unique(const std::string& templateUdn) { return templateUdn == "uuid:8b748481-b0be-4a55-81f1-42c2f58aa730" ? "uuid:aaaaaaaa-0000-0000-0000-000000000000" : "uuid:bbbbbbbb-0000-0000-0000-000000000000"; }

TEST(DeviceDescription, PublishesWithUniqueNamesAndHostUrls)
{
    const auto published = PublishDescription(kDescription, Unique, "/upnphost/id/");
    ASSERT_TRUE(published);
    // The devices come as a flat list with the root first and the embedded device after it; the
    // indexes used below depend on that order.
    ASSERT_EQ(2u, published->devices.size());
    const PublishedDevice& root = published->devices[0];
    EXPECT_EQ("urn:schemas-upnp-org:device:MediaServer:1", root.deviceType);
    EXPECT_EQ("uuid:8b748481-b0be-4a55-81f1-42c2f58aa730", root.templateUdn);
    EXPECT_EQ("uuid:aaaaaaaa-0000-0000-0000-000000000000", root.udn);
    ASSERT_EQ(2u, root.services.size());
    // The paths are the prefix, the last part of the serviceId and a fixed ending:
    // "urn:upnp-org:serviceId:ConnectionManager" under "/upnphost/id/" gives
    // "/upnphost/id/ConnectionManager/control".
    EXPECT_EQ("/upnphost/id/ConnectionManager/control", root.services[0].controlPath);
    EXPECT_EQ("/upnphost/id/ConnectionManager/event", root.services[0].eventPath);
    EXPECT_EQ("/upnphost/id/ConnectionManager.xml", root.services[0].scpdPath);
    EXPECT_EQ("ConnectionManager.xml", root.services[0].scpdFile);
    // The template says "/scpd/ContentDirectory.xml"; the leading slash is dropped, so the file
    // name is relative to the resource folder.
    EXPECT_EQ("scpd/ContentDirectory.xml", root.services[1].scpdFile);
    // The embedded device's service has the same last serviceId part: its key is made unique.
    EXPECT_EQ("/upnphost/id/ConnectionManager-2/control", published->devices[1].services[0].controlPath);
    EXPECT_EQ("uuid:bbbbbbbb-0000-0000-0000-000000000000", published->devices[1].udn);

    // Maps the URL path to the file that is served for it. The icon with an absolute http URL has
    // no entry, because it is not the host's to serve, and the comparison of whole maps also
    // catches an entry too many.
    const std::map<std::string, std::string> resources = {
        {"/upnphost/id/SmallIcon.png", "SmallIcon.png"},
        {"/upnphost/id/ConnectionManager.xml", "ConnectionManager.xml"},
        {"/upnphost/id/scpd/ContentDirectory.xml", "scpd/ContentDirectory.xml"},
        {"/upnphost/id/Thing.xml", "Thing.xml"},
    };
    EXPECT_EQ(resources, published->resources);

    const std::string& text = published->text;
    EXPECT_EQ(std::string::npos, text.find("URLBase"));
    // No trace of the template's root UDN may remain in the text, so part of the old UUID is
    // searched for rather than a whole element.
    EXPECT_EQ(std::string::npos, text.find("8b748481"));
    EXPECT_NE(std::string::npos, text.find("<friendlyName>A &amp; B &lt;test&gt;</friendlyName>")) << text;
    EXPECT_NE(std::string::npos, text.find("<controlURL>/upnphost/id/ConnectionManager/control</controlURL>"));
    // The template's ContentDirectory service has no eventSubURL at all, so this element must have
    // been added, not just filled in.
    EXPECT_NE(std::string::npos, text.find("<eventSubURL>/upnphost/id/ContentDirectory/event</eventSubURL>"));
    EXPECT_NE(std::string::npos, text.find("<url>http://example.invalid/x.png</url>"));
    EXPECT_NE(std::string::npos, text.find("DMS-1.00"));
    // What is published can be published again (a second pass changes nothing but names).
    EXPECT_TRUE(PublishDescription(text, [](const std::string& udn) { return udn; }, "/upnphost/id/"));
}

TEST(DeviceDescription, RefusesWhatItCannotPublish)
{
    const std::string good = kDescription;
    // Changes the first occurrence only, so "ConnectionManager.xml" hits the first service's
    // SCPDURL. When `from` is not in the document, find gives npos and replace throws
    // std::out_of_range; a case can't quietly test the unchanged document.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
    };
    // Paths are refused by where they lead, not just by how they start: "icons/../../x.png" goes
    // one folder down and two up, which ends above the resource folder. The document type case
    // cuts the template at "<root" because an XML declaration may stand only at the very start of
    // a document.
    const Case cases[] = {
        {"not XML", "<root"},
        {"other namespace", replaced("urn:schemas-upnp-org:device-1-0", "urn:other")},
        {"no uuid UDN", replaced("uuid:8b748481", "8b748481")},
        {"SCPD climbs out", replaced("ConnectionManager.xml", "../secret.xml")},
        {"SCPD with query", replaced("ConnectionManager.xml", "a.xml?x=1")},
        {"icon climbs out", replaced("SmallIcon.png", "icons/../../x.png")},
        {"service without id", replaced("<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>", "")},
        {"document type", "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY a \"b\">]>" + good.substr(good.find("<root"))},
        {"no device", "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"/>"},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(PublishDescription(c.text, Unique, "/upnphost/id/")) << c.name;
}

// The second action has no argumentList and the last variable no sendEvents attribute; both are
// legal, and the reading test checks what the parser makes of the omission.
const char* const kScpd = R"(<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <actionList>
    <action><name>GetCurrentConnectionInfo</name><argumentList>
      <argument><name>ConnectionID</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_ConnectionID</relatedStateVariable></argument>
      <argument><name>RcsID</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_RcsID</relatedStateVariable></argument>
      <argument><name>Status</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_ConnectionStatus</relatedStateVariable></argument>
    </argumentList></action>
    <action><name>GetCurrentConnectionIDs</name></action>
  </actionList>
  <serviceStateTable>
    <stateVariable sendEvents="no"><name>A_ARG_TYPE_ConnectionID</name><dataType>i4</dataType></stateVariable>
    <stateVariable sendEvents="no"><name>A_ARG_TYPE_RcsID</name><dataType>i4</dataType></stateVariable>
    <stateVariable sendEvents="no"><name>A_ARG_TYPE_ConnectionStatus</name><dataType>string</dataType>
      <allowedValueList><allowedValue>OK</allowedValue><allowedValue>Unknown</allowedValue></allowedValueList></stateVariable>
    <stateVariable><name>CurrentConnectionIDs</name><dataType>string</dataType></stateVariable>
  </serviceStateTable>
</scpd>)";

TEST(ServiceDescription, ReadsActionsArgumentsAndVariables)
{
    const auto scpd = ParseServiceDescription(kScpd);
    ASSERT_TRUE(scpd);
    ASSERT_EQ(2u, scpd->actions.size());
    const ScpdAction* info = scpd->FindAction("GetCurrentConnectionInfo");
    ASSERT_NE(nullptr, info);
    ASSERT_EQ(3u, info->arguments.size());
    EXPECT_FALSE(info->arguments[0].out);
    EXPECT_TRUE(info->arguments[1].out);
    EXPECT_EQ("Status", info->arguments[2].name);
    EXPECT_EQ("i4", scpd->ArgumentType(info->arguments[0]));
    EXPECT_TRUE(scpd->FindAction("GetCurrentConnectionIDs")->arguments.empty());
    // Action names are compared with case, so the lower-case spelling finds nothing.
    EXPECT_EQ(nullptr, scpd->FindAction("getcurrentconnectionids"));
    ASSERT_EQ(4u, scpd->variables.size());
    EXPECT_FALSE(scpd->variables[0].sendEvents);
    // This variable has no sendEvents attribute, and a missing attribute counts as "yes".
    EXPECT_TRUE(scpd->FindVariable("CurrentConnectionIDs")->sendEvents);
    EXPECT_EQ((std::vector<std::string>{"OK", "Unknown"}), scpd->FindVariable("A_ARG_TYPE_ConnectionStatus")->allowedValues);
}

TEST(ServiceDescription, RefusesBrokenDocuments)
{
    const std::string good = kScpd;
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // One fault per line: not XML, a foreign namespace, a direction that is neither in nor out, an
    // argument with an empty name, and a state variable without a data type (the first "i4" in the
    // text belongs to A_ARG_TYPE_ConnectionID).
    EXPECT_FALSE(ParseServiceDescription("not xml"));
    EXPECT_FALSE(ParseServiceDescription(replaced("urn:schemas-upnp-org:service-1-0", "urn:x")));
    EXPECT_FALSE(ParseServiceDescription(replaced("<direction>in</direction>", "<direction>both</direction>")));
    EXPECT_FALSE(ParseServiceDescription(replaced("<name>RcsID</name>", "<name></name>")));
    EXPECT_FALSE(ParseServiceDescription(replaced("<dataType>i4</dataType>", "")));
}

TEST(ServiceDescription, ChecksValuesAgainstDataTypes)
{
    struct Case {
        const char* type;
        const char* value;
        bool ok;
    };
    // Most numbers sit on a range's edge: 4294967295 is the largest ui4 and one more is refused,
    // -32769 is one below the smallest i2. The whole text must be the number, so "12a" and " 1"
    // fail, while a leading plus sign is accepted even for an unsigned type.
    const Case cases[] = {
        {"ui4", "0", true}, {"ui4", "4294967295", true}, {"ui4", "4294967296", false}, {"ui4", "-1", false},
        {"ui4", "", false}, {"ui4", "12a", false}, {"ui4", " 1", false}, {"ui4", "+7", true},
        {"i4", "-2147483648", true}, {"i4", "2147483648", false}, {"int", "-5", true},
        {"ui1", "255", true}, {"ui1", "256", false}, {"i2", "-32769", false},
        {"boolean", "true", true}, {"boolean", "0", true}, {"boolean", "maybe", false},
        {"string", "", true}, {"bin.base64", "anything", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.ok, IsValidValue(c.type, c.value)) << c.type << " '" << c.value << "'";
}

} // namespace
} // namespace platform::upnp

// libxml2 writes some reports (a text node over its 10 MB limit) to stderr whatever the parse
// options say; they must come back to the caller instead, and such a document is refused.
TEST(XmlDom, ReportsComeBackToTheCallerNotToStderr)
{
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"a text node over 10 MB once decoded", [] {
             // As a Browse answer carries its Result: escaped markup in lines, which libxml2
             // gathers piece by piece into one text node.
             std::string text = "<a>";
             // One line is 50 bytes escaped and 28 decoded. The loop adds 400,000 of them, so the
             // parser has to build a text node of about 11.2 million bytes, past its limit, from
             // markup that is itself well-formed.
             while (text.size() < 20'000'000)   // about 11 MB of text once decoded
                 text += "&lt;item id=&quot;1&quot;&gt;a title&lt;/item&gt;\n";
             return text + "</a>";
         }()},
        {"not well-formed", "<a><b></a>"},
        {"no root", "   "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Flushed before the swap, so that text still buffered from earlier doesn't land in the
        // capture file and count as libxml2's.
        std::fflush(stderr);
        // mkstemp writes the real name over the X's, so the array must be writable and is made
        // afresh for each case.
        char path[] = "/tmp/xmldom-stderr-XXXXXX";
        const int capture = mkstemp(path);
        ASSERT_GE(capture, 0);
        // Descriptor 2 is kept in `saved` and put back after the parse. No ASSERT may stand
        // between the two dup2 calls: it would leave the function with the process's stderr still
        // pointing at the file.
        const int saved = dup(2);
        dup2(capture, 2);
        std::string why;
        const bool parsed = platform::upnp::xml::Parse(c.text, &why) != nullptr;
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        // The offset of the end is the number of bytes written; 0 means the parse stayed silent.
        const off_t written = lseek(capture, 0, SEEK_END);
        close(capture);
        unlink(path);
        EXPECT_FALSE(parsed);
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(0, written) << "libxml2 wrote to stderr";
    }
    std::string why;
    // The counterpart to the refusals: a numeric character reference needs no document type
    // declaration, so this document must parse.
    EXPECT_NE(nullptr, platform::upnp::xml::Parse("<a>&#39;</a>", &why)) << why;
}
