// DIDL-Lite records as the browser reads them: the fields, the first resource's derived
// values, names in any case, 64-bit sizes and bit rates, durations beyond a day, documents
// that must be refused, and the hand-off text that a server's text must not break.
#include "browser/MediaItemRecord.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Wraps a fragment in a root that declares the default, dc and upnp namespaces, so that a case
// spells out only its records. An empty body gives a root without children.
std::string Didl(const std::string& body)
{
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">" +
           body + "</DIDL-Lite>";
}

// What the first record must hold, in the order in which the table's braces fill it. The defaults
// describe a record with nothing set, so {} also serves the texts that give no record.
struct Expected {
    size_t records = 0;
    int kind = 0;
    const char* id = "";
    const char* parentId = "";
    const char* title = "";
    const char* mime = "";
    int mediaClass = 0;
    int64_t size = 0;
    // Whole seconds with the fraction dropped: 0:01:05.500 is 65.
    int64_t duration = 0;
    int width = 0, height = 0;
    // Eight times the bitrate attribute: 1000 in the text gives 8000 here.
    int64_t bitRate = 0;
    // Counts every res element, although the values above come from the first one only.
    int resources = 0;
};

struct Case {
    const char* name;
    std::string text;
    // The parser's return value. It is separate from the record count: a root without children is
    // accepted and gives 0 records.
    bool ok;
    Expected expected;
};

// The first entry is also read by index in the test of the resources below, so it has to stay
// first.
const Case kCases[] = {
    {"two resources, the first with every attribute",
     Didl("<item id=\"5\" parentID=\"1\"><dc:title>A</dc:title>"
          "<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL\" size=\"3000\" duration=\"0:01:05.500\" "
          "resolution=\"720x576\" bitrate=\"1000\">http://h/1</res><res>http://h/2</res></item>"),
     true, {1, 0, "5", "1", "A", "video/mpeg", kMediaClassVideo, 3000, 65, 720, 576, 8000, 2}},
    {"tag names in any case, attribute names exactly",
     Didl("<Item ID=\"7\" parentID=\"1\"><DC:TITLE>B</DC:TITLE><RES protocolInfo=\"http-get:*:audio/mpeg:*\">u</RES></Item>"),
     true, {1, 0, "", "1", "B", "audio/mpeg", kMediaClassAudio, 0, 0, 0, 0, 0, 1}},
    {"a root without children", Didl(""), true, {}},
    {"a resolution without width sets neither",
     Didl("<item id=\"1\"><res protocolInfo=\"http-get:*:image/jpeg:*\" resolution=\"x480\">u</res></item>"), true,
     {1, 0, "1", "", "", "image/jpeg", kMediaClassImage, 0, 0, 0, 0, 0, 1}},
    {"a three-field protocolInfo has no MIME type",
     Didl("<item id=\"1\"><res protocolInfo=\"http-get:*:image/jpeg\">u</res></item>"), true,
     {1, 0, "1", "", "", "", kMediaClassNone, 0, 0, 0, 0, 0, 1}},
    {"desc makes no record and what follows is read",
     Didl("<desc id=\"d\">x</desc><container id=\"9\" parentID=\"0\"><dc:title>F</dc:title></container>"), true,
     {1, 1, "9", "0", "F", "", kMediaClassNone, 0, 0, 0, 0, 0, 0}},
    {"sizes and bit rates beyond 32 bits",
     Didl("<item id=\"1\"><res protocolInfo=\"http-get:*:video/mp4:*\" size=\"6000000000\" bitrate=\"400000000\">u</res></item>"),
     true, {1, 0, "1", "", "", "video/mp4", kMediaClassVideo, 6000000000LL, 0, 0, 0, 3200000000LL, 1}},
    {"a duration of more than a day",
     Didl("<item id=\"1\"><res duration=\"25:00:00\">u</res></item>"), true,
     {1, 0, "1", "", "", "", kMediaClassNone, 0, 90000, 0, 0, 0, 1}},
    {"entities and CDATA in texts",
     Didl("<item id=\"a&amp;b\"><dc:title><![CDATA[x < y]]></dc:title></item>"), true,
     {1, 0, "a&b", "", "x < y", "", kMediaClassNone, 0, 0, 0, 0, 0, 0}},
    {"text without a root element", "not xml at all", false, {}},
    {"a nesting bomb inside an item", Didl([] {
         // The tags are balanced, so it is the depth of 100000 elements that gets the text
         // refused, and the item that was already open must not be left in the list.
         std::string deep = "<item id=\"1\">";
         for (int i = 0; i < 100000; ++i)
             deep += "<a>";
         for (int i = 0; i < 100000; ++i)
             deep += "</a>";
         return deep + "</item>";
     }()),
     false, {}},
};

TEST(DidlLite, ReadsRecordsAsTheTableSays)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        MediaItemList list;
        EXPECT_EQ(c.ok, ParseDidlLite(list, c.text));
        // A wrong count ends the whole test, so the cases after it do not run.
        ASSERT_EQ(c.expected.records, list.size());
        // Without a record there is nothing to compare, and front() of an empty list is undefined.
        if (list.empty())
            continue;
        const MediaItemRecord& r = list.front();
        EXPECT_EQ(c.expected.kind, r.kind);
        EXPECT_EQ(c.expected.id, r.id);
        EXPECT_EQ(c.expected.parentId, r.parentId);
        EXPECT_EQ(c.expected.title, r.title);
        EXPECT_EQ(c.expected.mime, r.mimeType);
        EXPECT_EQ(c.expected.mediaClass, r.mediaClass);
        EXPECT_EQ(c.expected.size, r.size);
        EXPECT_EQ(c.expected.duration, r.duration);
        EXPECT_EQ(c.expected.width, r.width);
        EXPECT_EQ(c.expected.height, r.height);
        EXPECT_EQ(c.expected.bitRate, r.bitRate);
        EXPECT_EQ(c.expected.resources, r.resourceCount);
        EXPECT_EQ(r.resourceUrls.size(), r.resourceAttributes.size());
    }
}

// Uses the entry whose second res has no attributes, to show that the second resource neither
// borrows the first one's values nor shifts the indexes.
TEST(DidlLite, KeepsEveryResourceWithItsOwnAttributes)
{
    MediaItemList list;
    ASSERT_TRUE(ParseDidlLite(list, kCases[0].text));
    const MediaItemRecord& r = list.front();
    ASSERT_EQ(2u, r.resourceUrls.size());
    EXPECT_EQ("http://h/1", r.resourceUrls[0]);
    EXPECT_EQ("http://h/2", r.resourceUrls[1]);
    EXPECT_EQ("3000", r.ResourceAttribute(0, "size"));
    // An element without attributes still gets its own empty set, which keeps index 1 meaning the
    // same resource in both vectors.
    EXPECT_TRUE(r.resourceAttributes[1].empty());
    EXPECT_EQ("", r.ResourceAttribute(2, "size")) << "an index past the resources gives nothing";
}

// Hours have no upper limit, so 100:00:01 is 360000 + 1 seconds, while 60 minutes are refused. All
// three fields must be there, and a sign or a trailing blank makes the whole text bad instead of
// being skipped.
TEST(DidlLite, ReadsDurationsAsHoursMinutesSeconds)
{
    const struct {
        const char* text;
        int64_t seconds;
    } cases[] = {
        {"0:01:05.500", 65}, {"25:00:00", 90000}, {"100:00:01.000", 360001}, {"1:02:03", 3723},
        {"0:00:00", 0},      {"garbage", kBadDuration}, {"1:60:00", kBadDuration}, {"1:00", kBadDuration},
        {"-1:00:00", kBadDuration}, {"1:00:00 ", kBadDuration}, {"", kBadDuration}, {"1::00", kBadDuration},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.seconds, ParseDurationSeconds(c.text)) << c.text;
}

// A record is the URL, a line feed, the title and two line feeds, so a line feed inside either
// text would forge a boundary. Each control character becomes one blank: CR LF gives two, the tab
// after B gives one.
TEST(HandOff, ControlCharactersNeverAddOrSplitRecords)
{
    std::string text;
    AppendHandOffRecord(text, "http://h/a\r\nhttp://evil/", "Title\n\nhttp://evil/\nX");
    AppendHandOffRecord(text, "http://h/b", "B\t");
    EXPECT_EQ("http://h/a  http://evil/\nTitle  http://evil/ X\n\nhttp://h/b\nB \n\n", text);
}

} // namespace
