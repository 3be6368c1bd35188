// The DIDL-Lite writer: the protocol tables, durations and sizes, the running length count, and
// whole elements for library entries read back with libxml2 and checked with xmllint.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "library/DateValue.h"
#include "library/Thumbnails.h"
#include "mediaserver/upnp/DidlFragmentCache.h"
#include "mediaserver/upnp/DidlLite.h"
#include "mediaserver/upnp/tests/CdsFixture.h"
#include "platform/imaging/tests/PictureFixtures.h"

namespace {

namespace fs = std::filesystem;
using cds::test::CdsFixture;
using cds::test::Didl;
using cds::test::DidlObject;
using cds::test::ParseDidl;

// Hours count on past 24 and are not carried into days: 90061 is 25 x 3600 + 60 + 1, so 25:01:01,
// and 360000 needs three digits for its 100 hours. The input is whole seconds, so the fraction is
// .000 throughout, and a negative duration is written as zero.
TEST(DidlTables, DurationsAreHoursMinutesSecondsAndDoNotWrapAtADay)
{
    struct Case {
        int64_t seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "00:00:00.000"},     {125, "00:02:05.000"},    {3599, "00:59:59.000"},  {86399, "23:59:59.000"},
        {86400, "24:00:00.000"}, {90061, "25:01:01.000"},  {360000, "100:00:00.000"}, {-5, "00:00:00.000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(didl::FormatDuration(c.seconds), c.text) << c.seconds;
}

TEST(DidlTables, PicturesFitIntoTheirBoxTruncatingAndNeverGrow)
{
    struct Case {
        didl::PictureSize source, box, fitted;
    };
    // The side that is tighter sets the scale and the other side loses its fraction. For 3000x2000
    // in 640x480 the width decides: 2000 x 640 / 3000 = 426.67, cut to 426. For 1200x1600 the
    // height decides: 1200 x 480 / 1600 = 360. A smaller picture keeps its size, and an empty
    // picture or box gives 0x0 instead of a division by zero.
    const Case cases[] = {
        {{3000, 2000}, {640, 480}, {640, 426}},   {{3000, 2000}, {1024, 768}, {1024, 682}},
        {{3000, 2000}, {160, 160}, {160, 106}},   {{3000, 2000}, {48, 48}, {48, 32}},
        {{1600, 1200}, {640, 480}, {640, 480}},   {{1200, 1600}, {640, 480}, {360, 480}},
        {{100, 50}, {640, 480}, {100, 50}},       {{300, 300}, {160, 160}, {160, 160}},
        {{0, 0}, {160, 160}, {0, 0}},             {{3000, 2000}, {0, 0}, {0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(didl::FitIntoBox(c.source, c.box), c.fitted)
            << c.source.width << "x" << c.source.height << " in " << c.box.width << "x" << c.box.height;
}

TEST(DidlTables, MainProtocolInfoByMimeTypeAndStoredText)
{
    struct Case {
        const char* mime;
        const char* stored;
        int width, height;
        const char* protocolInfo;
    };
    // The type is matched without regard to case but written as it came, while audio/m4a and
    // video/x-m4v are rewritten to the mp4 types. A picture must fit a JPEG class on both sides:
    // 1024x480 is too wide for SM and becomes MED, and 800x769 is one line too high for MED and
    // becomes LRG. A stored text that is already a full protocol info is passed through; one that
    // is a bare type, as in the last row, is looked up like any other.
    const Case cases[] = {
        {"audio/mpeg", "", 0, 0, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01"},
        {"AUDIO/MPEG", "", 0, 0, "http-get:*:AUDIO/MPEG:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01"},
        {"audio/m4a", "", 0, 0, "http-get:*:audio/mp4:DLNA.ORG_PN=AAC_ISO;DLNA.ORG_OP=01"},
        {"video/x-m4v", "", 0, 0, "http-get:*:video/mp4:DLNA.ORG_OP=01"},
        {"video/mpeg", "", 0, 0, "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=01"},
        {"audio/x-ms-wma", "", 0, 0, "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
        {"video/avi", "", 0, 0, "http-get:*:video/avi:DLNA.ORG_OP=01"},
        {"image/jpeg", "", 640, 480, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
        {"image/jpeg", "", 1024, 480, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_MED;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
        {"image/jpeg", "", 3000, 2000, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
        {"image/jpeg", "", 800, 769, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0"},
        {"image/png", "", 100, 100, "http-get:*:image/png:*"},
        {"", "", 0, 0, "http-get:*::*"},
        {"http-get:*:audio/L16:*", "http-get:*:audio/L16:*", 0, 0, "http-get:*:audio/L16:*"},
        {"audio/mp4", "audio/mp4", 0, 0, "http-get:*:audio/mp4:DLNA.ORG_PN=AAC_ISO;DLNA.ORG_OP=01"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(didl::MainProtocolInfo(c.mime, c.stored, c.width, c.height), c.protocolInfo) << c.mime;

    // The Xbox form agrees with the main one where a profile is known. Without one it differs:
    // video/avi ends in a bare asterisk here, but in DLNA.ORG_OP=01 above. A stored full text is
    // returned as it stands.
    EXPECT_EQ(didl::XboxProtocolInfo("video/mpeg", ""), "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=01");
    EXPECT_EQ(didl::XboxProtocolInfo("audio/mpeg", ""), "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01");
    EXPECT_EQ(didl::XboxProtocolInfo("video/avi", ""), "http-get:*:video/avi:*");
    EXPECT_EQ(didl::XboxProtocolInfo("image/jpeg", "http-get:*:image/jpeg:*"), "http-get:*:image/jpeg:*");
}

TEST(DidlTables, ClassesByExtensionAndMimeType)
{
    struct Case {
        const char* extension;
        const char* mime;
        const char* upnpClass;
    };
    // The extension may come with or without its dot and in upper case. For playlists it outranks
    // the type: asx is a container although its type says video, and .pls needs no type at all.
    // The last row gives a full protocol info text in place of the plain type and still gets the
    // track class.
    const Case cases[] = {
        {"mp3", "audio/mpeg", "object.item.audioItem.musicTrack"},
        {".jpg", "image/jpeg", "object.item.imageItem.photo"},
        {"mkv", "video/mkv", "object.item.videoItem"},
        {"txt", "text/plain", "object.item.textItem"},
        {"bin", "application/octet-stream", "object.item"},
        {"M3U", "audio/x-mpegurl", "object.container.playlistContainer"},
        {".pls", "", "object.container.playlistContainer"},
        {"asx", "video/x-ms-asf", "object.container.playlistContainer"},
        {"mp3", "http-get:*:audio/mpeg:*", "object.item.audioItem.musicTrack"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(didl::ItemClass(c.extension, c.mime), c.upnpClass) << c.extension << " " << c.mime;
}

TEST(DidlTables, TextsXmlCannotCarryAreCleaned)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // Control characters that XML forbids vanish, while tab, line feed and return stay. Each byte
    // that is not part of a valid UTF-8 sequence becomes one U+FFFD (ef bf bd): the overlong c0 af
    // gives two, the encoded surrogate ed a0 80 gives three. U+FFFE is valid UTF-8 but no XML
    // character, so it is dropped and not replaced. Markup characters pass untouched, since
    // escaping is the document's work. The row with the null gives its length of 5, as the literal
    // would otherwise end there.
    const Case cases[] = {
        {"plain <&> \"'", "plain <&> \"'"},
        {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
        {std::string("nul\0x", 5), "nulx"},
        {"bell\x07 vt\x0b", "bell vt"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {"cut \xc3", "cut \xef\xbf\xbd"},
        {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"nonchar \xef\xbf\xbe", "nonchar "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(didl::CleanXmlText(c.in), c.out) << c.in;

    // Counts UTF-16 units, not bytes: the accented letter takes two bytes and the euro sign three,
    // but each is one unit. The running length of a document is kept in the same units.
    EXPECT_EQ(didl::Utf16Length("abc"), 3u);
    EXPECT_EQ(didl::Utf16Length("caf\xc3\xa9"), 4u);
    EXPECT_EQ(didl::Utf16Length("\xe2\x82\xac"), 1u);
    EXPECT_EQ(didl::Utf16Length("\xf0\x9f\x8e\xb5"), 2u) << "a character beyond the BMP is a surrogate pair";
}

TEST(DidlTables, StoredDatesComeBackAsTheirCalendarParts)
{
    const DateParts parts{2007, 6, 15, 10, 20, 30};
    std::tm date{};
    ASSERT_TRUE(didl::DateOfStoredValue(DateFromParts(parts), date));
    EXPECT_EQ(didl::FormatDidlDate(date, false), "2007-06-15T10:20:30");
    // The short form keeps the year alone and fills it up to 1 January. A song that has a year but
    // no full date comes out in this shape, as 1999-01-01 does further down.
    EXPECT_EQ(didl::FormatDidlDate(date, true), "2007-01-01");
    // 1900 was not a leap year, so a conversion that counted a 29 February would be a day off at
    // this date.
    ASSERT_TRUE(didl::DateOfStoredValue(DateFromParts({1900, 3, 1, 0, 0, 0}), date));
    EXPECT_EQ(didl::FormatDidlDate(date, false), "1900-03-01T00:00:00");
    // Values far outside the calendar are refused in both directions. The caller has to look at
    // the result before it uses the date.
    EXPECT_FALSE(didl::DateOfStoredValue(1e12, date));
    EXPECT_FALSE(didl::DateOfStoredValue(-1e12, date));
}

TEST(DidlDocument, RunningLengthMatchesTheTextInUtf16Units)
{
    didl::CDidlDocument document;
    didl::StartDidlLite(document);
    // The count already has to be exact with the root alone, before there is a child to force its
    // start tag closed.
    EXPECT_EQ(document.TrackedLength16(), document.GetDocumentLength16());
    for (int i = 0; i < 3; ++i) {
        document.AddElement("item", "");
        const int item = document.GetCurrentElement();
        document.SetAttribute(item, "id", "bnx-fa:" + std::to_string(i) + ":bnx-pn:0");
        // Attribute values are escaped too, so the count must follow the written form and not the
        // length of the value passed in.
        document.SetAttribute(item, "parentID", "a \"quoted\" & 'apostrophe' <x>");
        document.EnterElement();
        // The value is plain text, so the entity in it is escaped once more: its ampersand alone
        // grows from one unit to five. The note sign is four bytes but two units, which a count of
        // bytes or of characters would get wrong.
        document.AddElement("dc:title", "Caf\xc3\xa9 \xf0\x9f\x8e\xb5 <b>&amp;");
        document.AddElement("upnp:class", "object.item.audioItem.musicTrack");
        document.AddElement("dc:creator", "");
        document.AddElement("res", "http://127.0.0.1:1/x");
        document.SetAttribute(document.GetCurrentElement(), "protocolInfo", "http-get:*:audio/mpeg:*");
        document.LeaveElement();
        EXPECT_EQ(document.TrackedLength16(), document.GetDocumentLength16()) << document.GetDocument();
    }
    // The limit is reached when the length equals it: a document of n units has reached n but not
    // n + 1.
    EXPECT_FALSE(document.HasReached(document.GetDocumentLength16() + 1));
    EXPECT_TRUE(document.HasReached(document.GetDocumentLength16()));
}

// An element written by a document of its own and copied in reads as one written in place,
// first child or not, with the running length still exact.
TEST(DidlDocument, ElementsWrittenElsewhereAreCopiedInAsTheyWouldBeWritten)
{
    // Both documents are filled through the same calls, so a difference between them can only come
    // from the copying.
    const auto writeItem = [](didl::CDidlDocument& document, int i) {
        document.AddElement("item", "");
        document.SetAttribute(document.GetCurrentElement(), "id", "bnx-fa:" + std::to_string(i));
        document.EnterElement();
        document.AddElement("dc:title", "Caf\xc3\xa9 & \xf0\x9f\x8e\xb5 " + std::to_string(i));
        document.AddElement("upnp:album", "");
        document.LeaveElement();
    };
    didl::CDidlDocument direct;
    didl::CDidlDocument copied;
    didl::StartDidlLite(direct);
    didl::StartDidlLite(copied);
    for (int i = 0; i < 3; ++i) {
        writeItem(direct, i);
        // Item 0 is copied in as the first child, item 1 is written in place after it, and item 2
        // is copied in after that, so the change from one way to the other is covered in both
        // directions.
        if (i == 1) {
            writeItem(copied, i);  // written in place between two copied ones
            continue;
        }
        // The item is the root of this small document and declares no namespaces. Its dc and upnp
        // prefixes are bound only once the text stands inside the DIDL-Lite root. Its length goes
        // along in UTF-16 units, the unit of the receiving count.
        didl::CDidlDocument one;
        writeItem(one, i);
        ASSERT_TRUE(copied.AddWrittenElement(one.GetDocument(), one.TrackedLength16()));
        // Zero stands for no current element. A copied element is finished text, so it can take
        // neither attributes nor children afterwards.
        EXPECT_EQ(copied.GetCurrentElement(), 0) << "nothing to give attributes to";
        EXPECT_FALSE(copied.EnterElement());
    }
    EXPECT_EQ(copied.GetDocument(), direct.GetDocument());
    EXPECT_EQ(copied.TrackedLength16(), copied.GetDocumentLength16());

    didl::CDidlDocument empty;
    // A copied fragment cannot become the root, since no element has been entered that could hold
    // it. The 7 is the length of the text.
    EXPECT_FALSE(empty.AddWrittenElement("<item/>", 7)) << "only inside an element";
}

// Kept elements come back only while what they were written from holds, within the byte cap.
TEST(DidlFragmentCache, FindsAnElementOnlyForTheSameFileTypeAndUrlWithinItsCap)
{
    // Device and inode are the same in every case, so each row that must miss differs from the
    // kept source in one property only.
    const auto source = [](int64_t size, int64_t modified, const char* mime, const char* base) {
        didl::DidlFragmentCache::Source s;
        s.file.device = 1;
        s.file.inode = 2;
        s.file.size = size;
        s.file.modified = modified;
        s.mime = mime;
        s.baseUrl = base;
        return s;
    };
    const auto kept = source(10, 100, "audio/mpeg", "http://127.0.0.1:1/");
    struct Case {
        const char* what;
        didl::DidlFragmentCache::Source asked;
        bool found;
    };
    const Case cases[] = {
        {"the same", kept, true},
        {"rewritten, same size", source(10, 101, "audio/mpeg", "http://127.0.0.1:1/"), false},
        {"another size", source(11, 100, "audio/mpeg", "http://127.0.0.1:1/"), false},
        {"another type", source(10, 100, "audio/x-mpeg", "http://127.0.0.1:1/"), false},
        {"another server address", source(10, 100, "audio/mpeg", "http://127.0.0.2:1/"), false},
    };
    for (const Case& c : cases) {
        // A new cache for each case, because a lookup that finds a stale element also drops it and
        // would spoil the next row.
        didl::DidlFragmentCache cache;
        cache.Store("bnx-wc:1:/m", "/m/a.mp3", kept, "<item/>", 7);
        const auto element = cache.Find("bnx-wc:1:/m", "/m/a.mp3", c.asked);
        EXPECT_EQ(element != nullptr, c.found) << c.what;
        EXPECT_EQ(cache.Count(), c.found ? 1u : 0u) << c.what << ": a stale element is dropped";
        // The container is part of the key beside the path. An element carries its parent's ID, so
        // text written for one container would be wrong in another.
        EXPECT_EQ(cache.Find("bnx-wc:1:/other", "/m/a.mp3", kept), nullptr) << "reached through another container";
    }

    // Least recently used out once the cap is passed; the bytes never above the cap.
    const std::string text(400, 'x');
    // By their text alone at most seven entries of 400 fit into 3000 (7 x 400 = 2800). The counts
    // checked below leave room, from 3 to 19, so they do not depend on what else an entry is
    // charged for.
    didl::DidlFragmentCache small(3000);
    for (int i = 0; i < 20; ++i) {
        small.Store("p", "/m/" + std::to_string(i), kept, text, text.size());
        // The lookup is itself the use that keeps entry 0 fresh in each round. Entry 1 is not
        // looked up after it is stored, so it has to go although it is younger than entry 0.
        ASSERT_NE(small.Find("p", "/m/0", kept), nullptr) << "the first one stays in use at " << i;
        EXPECT_LE(small.Bytes(), 3000u);
    }
    EXPECT_NE(small.Find("p", "/m/19", kept), nullptr);
    EXPECT_EQ(small.Find("p", "/m/1", kept), nullptr);
    EXPECT_GT(small.Count(), 2u);
    EXPECT_LT(small.Count(), 20u);
    small.Store("p", "/m/big", kept, std::string(4000, 'x'), 4000);
    EXPECT_EQ(small.Find("p", "/m/big", kept), nullptr) << "larger than the cap: not kept";
}

TEST(DidlDocument, WritesElementsInTheFormTheClientsGet)
{
    didl::CDidlDocument document;
    EXPECT_FALSE(document.EnterElement()) << "nothing to enter yet";
    ASSERT_TRUE(document.AddElement("root", ""));
    EXPECT_FALSE(document.AddElement("second", "")) << "one root only";
    ASSERT_TRUE(document.EnterElement());
    // GetDocument may be called halfway: it returns text with the open elements closed, and
    // writing goes on afterwards as if it had not been called.
    EXPECT_EQ(document.GetDocument(), "<root/>") << "an entered element without children stays empty";

    ASSERT_TRUE(document.AddElement("item", ""));
    // Attributes can be set through this number until the start tag is written. Once the first
    // child is in, the number is still valid but the element takes no more.
    const int item = document.GetCurrentElement();
    EXPECT_TRUE(document.SetAttribute(item, "id", "1"));
    EXPECT_TRUE(document.SetAttribute(item, "title", "a<b"));
    // The new value takes the place of the old one, so id still stands before title in the text
    // expected below.
    EXPECT_TRUE(document.SetAttribute(item, "id", "2 & \"3\"")) << "set again: replaced";
    ASSERT_TRUE(document.EnterElement());
    ASSERT_TRUE(document.AddElement("dc:title", "x > y"));
    EXPECT_FALSE(document.SetAttribute(item, "late", "1")) << "its start tag is written";
    ASSERT_TRUE(document.AddElement("res", "http://h/1?a=1&b=2"));
    EXPECT_TRUE(document.SetAttribute(document.GetCurrentElement(), "size", "10"));
    ASSERT_TRUE(document.AddElement("empty", ""));
    ASSERT_TRUE(document.LeaveElement());
    // Leaving makes the parent current again, but does not reopen it: its start tag was written
    // long before.
    EXPECT_EQ(document.GetCurrentElement(), item);
    EXPECT_FALSE(document.SetAttribute(item, "late", "1"));
    // An element may have both a value and children; the value is written first and the children
    // follow it.
    ASSERT_TRUE(document.AddElement("valued", "v"));
    ASSERT_TRUE(document.EnterElement());
    ASSERT_TRUE(document.AddElement("inner", ""));
    // No whitespace between elements: it means nothing in DIDL-Lite and every client reads it.
    EXPECT_EQ(document.GetDocument(), "<root>"
                                      "<item id=\"2 &amp; &quot;3&quot;\" title=\"a&lt;b\">"
                                      "<dc:title>x &gt; y</dc:title>"
                                      "<res size=\"10\">http://h/1?a=1&amp;b=2</res>"
                                      "<empty/>"
                                      "</item>"
                                      "<valued>v<inner/>"
                                      "</valued>"
                                      "</root>");
    // With elements still open the count may be ahead of the real length but must not be behind
    // it. A size limit checked against it is then met too early at worst, and not overrun.
    EXPECT_GE(document.TrackedLength16(), document.GetDocumentLength16());
    // The element named inner was not entered, so two calls lead out: one from valued and one from
    // root.
    ASSERT_TRUE(document.LeaveElement());
    ASSERT_TRUE(document.LeaveElement());
    EXPECT_FALSE(document.LeaveElement()) << "back at the document level";
}

TEST(DidlDocument, RootCarriesTheFourNamespaces)
{
    didl::CDidlDocument document;
    didl::StartDidlLite(document);
    const std::string text = document.GetDocument();
    // Looked for in the raw text because the exact URIs matter: a client that reads namespaces
    // recognises dc, upnp and dlna names by these and not by their prefixes.
    EXPECT_NE(text.find("xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\""), std::string::npos) << text;
    EXPECT_NE(text.find("xmlns:dc=\"http://purl.org/dc/elements/1.1/\""), std::string::npos) << text;
    EXPECT_NE(text.find("xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\""), std::string::npos) << text;
    EXPECT_NE(text.find("xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\""), std::string::npos) << text;
    const Didl didl = ParseDidl(text);
    EXPECT_TRUE(didl.ok) << didl.error;
    EXPECT_TRUE(didl.objects.empty());
}

// Writes single library entries through the service of the base fixture and reads them back. The
// order in a test matters: an object ID contains the row number that Store returns, so it can only
// be set after storing and has to be set before writing. The media files lie inside the temporary
// root.
class DidlWriter : public CdsFixture {
protected:
    void SetUp() override
    {
        // The base goes first, as the tests rely on the library and the service it provides.
        CdsFixture::SetUp();
        m_media = m_root.path() / "media";
        fs::create_directories(m_media);
    }

    // An item whose file exists (its content does not matter to the writer).
    CMediaItem Item(int32_t kind, const std::string& title, const std::string& file)
    {
        CMediaItem item;
        item.m_lKind = kind;
        item.m_strTitle = title;
        item.m_strPath = (m_media / file).string();
        // Drops the leading dot. The file name must have an extension: with an empty one,
        // substr(1) would throw.
        item.m_strExtension = fs::path(file).extension().string().substr(1);
        zorvan::test::WriteFile(item.m_strPath, "x");
        return item;
    }

    fs::path m_media;
};

TEST_F(DidlWriter, Mp3WithPictureIsAMusicTrackWithVariantsAndAlbumArt)
{
    CMediaItem item = Item(LibraryKind::Audio, "Song & Dance", "song.mp3");
    item.m_strArtist = "O'Brien";
    item.m_strAlbum = "Album";
    item.m_strGenre = "Folk";
    item.m_lTrack = 7;
    item.m_llDuration = 125;
    item.m_lBitRate = 128000;
    item.m_lSampleRate = 44100;
    item.m_llSize = 2000000;
    item.m_lYear = 1999;
    // Stored before the cover is inserted, and its row number becomes part of the object ID below.
    const int32_t number = Store(item);
    const fs::path cover = m_media / "cover.jpg";
    ASSERT_TRUE(zorvan::test::MakePicture(cover, 300, 200));
    const std::string bytes = zorvan::test::ReadFile(cover);
    ASSERT_EQ(library::InsertThumbnail(m_library, item, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              S_OK);
    // The item has to carry its thumbnail number before it is written. The picture variants and
    // the album art depend on it; the song in the next test has no picture and gets a single res.
    ASSERT_GE(item.m_lThumbnailID, 1);

    item.m_strObjectID = "bnx-fa:" + std::to_string(number) + ":bnx-pn:7";
    const std::string text = Written(item, "bnx-pn:7");
    const Didl didl = ParseDidl(text);
    ASSERT_TRUE(didl.ok) << didl.error << "\n" << text;
    ASSERT_EQ(didl.objects.size(), 1u) << text;
    const DidlObject& o = didl.objects[0];
    EXPECT_FALSE(o.container);
    EXPECT_EQ(o.Attribute("id"), item.m_strObjectID);
    EXPECT_EQ(o.Attribute("parentID"), "bnx-pn:7");
    EXPECT_EQ(o.Attribute("restricted"), "true");
    EXPECT_EQ(o.Attribute("searchable"), "<missing>") << "a container's attribute only";
    EXPECT_EQ(o.Field("dc:title"), "Song & Dance");
    EXPECT_EQ(o.Field("upnp:class"), "object.item.audioItem.musicTrack");
    EXPECT_EQ(o.Field("dc:creator"), "O'Brien") << "the artist when there is no composer";
    EXPECT_EQ(o.Field("upnp:artist"), "O'Brien");
    EXPECT_EQ(o.Field("upnp:album"), "Album");
    EXPECT_EQ(o.Field("upnp:genre"), "Folk");
    EXPECT_EQ(o.Field("upnp:originalTrackNumber"), "7");
    EXPECT_EQ(o.Field("dc:date"), "1999-01-01");

    // One res for the song itself, which comes first, and six for renderings of its cover.
    ASSERT_EQ(o.res.size(), 7u) << text;
    const auto& main = o.res[0];
    EXPECT_EQ(main.url, Url(item.m_strObjectID));
    EXPECT_EQ(main.attributes.at("protocolInfo"), "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01");
    EXPECT_EQ(main.attributes.at("duration"), "00:02:05.000");
    // A res gives its bit rate in bytes per second: 128000 / 8 = 16000.
    EXPECT_EQ(main.attributes.at("bitrate"), "16000");
    EXPECT_EQ(main.attributes.at("sampleFrequency"), "44100");
    EXPECT_EQ(main.attributes.at("size"), "2000000");
    EXPECT_EQ(main.attributes.count("importUri"), 0u) << "the server takes no uploads";
    EXPECT_EQ(main.attributes.count("resolution"), 0u);

    struct Variant {
        const char* prefix;
        const char* profile;
        const char* mime;
        const char* resolution;
        bool profileAttribute;
    };
    // The cover is 300x200, and each size is a truncating fit into a square: 200 x 160 / 300 =
    // 106.67 gives 160x106, and the 120 and 48 boxes give 80 and 32 lines. The prefix selects the
    // rendering and stands in front of the whole object ID in the URL. Only the two TN profiles
    // also carry the dlna:profileID attribute.
    const Variant variants[] = {
        {"bnx-01:", "JPEG_TN", "image/jpeg", "160x106", true},
        {"bnx-05:", "JPEG_SM_ICO", "image/jpeg", "48x32", false},
        {"bnx-06:", "JPEG_LRG_ICO", "image/jpeg", "120x80", false},
        {"bnx-09:", "PNG_TN", "image/png", "160x106", true},
        {"bnx-07:", "PNG_SM_ICO", "image/png", "48x32", false},
        {"bnx-08:", "PNG_LRG_ICO", "image/png", "120x80", false},
    };
    for (size_t i = 0; i < std::size(variants); ++i) {
        const Variant& v = variants[i];
        // Shifted by one, because index 0 is the song.
        const auto& res = o.res[i + 1];
        EXPECT_EQ(res.url, Url(v.prefix + item.m_strObjectID)) << v.profile;
        EXPECT_EQ(res.attributes.at("protocolInfo"),
                  std::string("http-get:*:") + v.mime + ":DLNA.ORG_PN=" + v.profile + ";DLNA.ORG_OP=01;DLNA.ORG_CI=1");
        EXPECT_EQ(res.attributes.at("resolution"), v.resolution) << v.profile;
        EXPECT_EQ(res.attributes.count("dlna:profileID"), v.profileAttribute ? 1u : 0u) << v.profile;
        if (v.profileAttribute) {
            EXPECT_EQ(res.attributes.at("dlna:profileID"), v.profile);
        }
    }
    // The album art has a prefix of its own, bnx-00, although it names the same profile as the
    // bnx-01 variant.
    EXPECT_EQ(o.albumArt.at(""), Url("bnx-00:" + item.m_strObjectID));
    EXPECT_EQ(o.albumArt.at("dlna:profileID"), "JPEG_TN");
}

TEST_F(DidlWriter, UntaggedSongCarriesNoEmptyTagsAndNoTrackZero)
{
    CMediaItem item = Item(LibraryKind::Audio, "Untagged", "untagged.mp3");
    const int32_t number = Store(item);
    item.m_strObjectID = "bnx-fa:" + std::to_string(number) + ":bnx-pn:0";
    const std::string text = Written(item, "bnx-pn:0");
    const Didl didl = ParseDidl(text);
    ASSERT_TRUE(didl.ok) << didl.error << "\n" << text;
    ASSERT_EQ(didl.objects.size(), 1u);
    // Names are collected without their values, so an empty album or a track number of 0 would
    // still show up as an extra entry.
    std::set<std::string> fields;
    for (const auto& [name, value] : didl.objects[0].fields)
        fields.insert(name);
    EXPECT_EQ(fields, (std::set<std::string>{"dc:title", "upnp:class", "dc:date"})) << text;
    EXPECT_EQ(didl.objects[0].res.size(), 1u) << text;

    // A composer but no artist: the creator is still written.
    item.m_strComposer = "Bach";
    // The composer is set on the item only and not stored again, so the writer takes it from the
    // item it is given and not from the row.
    EXPECT_EQ(ParseDidl(Written(item, "bnx-pn:0")).objects.at(0).Field("dc:creator"), "Bach");
}

TEST_F(DidlWriter, LargeJpegGetsItsProfileAndTheVariantsForItsSize)
{
    CMediaItem item = Item(LibraryKind::Image, "Beach", "beach.jpg");
    item.m_lWidth = 3000;
    item.m_lHeight = 2000;
    item.m_lColorDepth = 24;
    // Unlike a song's bare year, this date has a time of day, and dc:date must keep it down to the
    // second.
    item.m_dFullDate = DateFromParts({2010, 7, 4, 12, 30, 15});
    const int32_t number = Store(item);
    item.m_strObjectID = "bnx-fi:" + std::to_string(number) + ":bnx-pn:0";

    const std::string text = Written(item, "bnx-pn:0");
    const Didl didl = ParseDidl(text);
    ASSERT_TRUE(didl.ok) << didl.error << "\n" << text;
    ASSERT_EQ(didl.objects.size(), 1u);
    const DidlObject& o = didl.objects[0];
    EXPECT_EQ(o.Attribute("parentID"), "0") << "the root is written \"0\"";
    EXPECT_EQ(o.Field("upnp:class"), "object.item.imageItem.photo");
    EXPECT_EQ(o.Field("dc:date"), "2010-07-04T12:30:15");
    // The picture itself and eight renderings. Compared with the song's cover, the two larger
    // sizes bnx-03 and bnx-02 are added, as 3000x2000 exceeds both of their boxes.
    ASSERT_EQ(o.res.size(), 9u) << text;
    EXPECT_EQ(o.res[0].attributes.at("protocolInfo"),
              "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_OP=01;DLNA.ORG_CI=0");
    EXPECT_EQ(o.res[0].attributes.at("resolution"), "3000x2000");
    EXPECT_EQ(o.res[0].attributes.at("colorDepth"), "24");

    // Not 0x8004: the picture is within 4096 x 4096.
    const std::pair<const char*, const char*> variants[] = {
        {"bnx-03:", "1024x682"}, {"bnx-02:", "640x426"}, {"bnx-01:", "160x106"}, {"bnx-05:", "48x32"},
        {"bnx-06:", "120x80"},   {"bnx-09:", "160x106"}, {"bnx-07:", "48x32"},   {"bnx-08:", "120x80"},
    };
    for (size_t i = 0; i < std::size(variants); ++i) {
        // The variants run from index 1 on, and their order in the document is part of what is
        // checked: the large sizes come before the thumbnails and icons.
        EXPECT_EQ(o.res[i + 1].url, Url(variants[i].first + item.m_strObjectID));
        EXPECT_EQ(o.res[i + 1].attributes.at("resolution"), variants[i].second) << variants[i].first;
        EXPECT_EQ(o.res[i + 1].attributes.at("colorDepth"), "24");
    }
}

TEST_F(DidlWriter, RootIsZeroWithParentMinusOneAndCountsItsMembers)
{
    const CPlaylistContainer root("bnx-pn:0", nullptr, "Root");
    const Didl didl = ParseDidl(Written(root, "-1"));
    ASSERT_TRUE(didl.ok) << didl.error;
    ASSERT_EQ(didl.objects.size(), 1u);
    const DidlObject& o = didl.objects[0];
    EXPECT_TRUE(o.container);
    // Inside the library the root is bnx-pn:0. ContentDirectory clients know it as 0 with the
    // parent -1, so both are translated on the way out.
    EXPECT_EQ(o.Attribute("id"), "0");
    EXPECT_EQ(o.Attribute("parentID"), "-1");
    EXPECT_EQ(o.Attribute("searchable"), "true");
    // Counted from what a new library holds, so a change to its default playlists changes this
    // number.
    EXPECT_EQ(o.Attribute("childCount"), "11") << "the default smart playlists";
    EXPECT_EQ(o.Field("upnp:class"), "object.container");
    EXPECT_TRUE(o.res.empty());
}

TEST_F(DidlWriter, ItemsTheServerCannotServeAreLeftOut)
{
    CMediaItem unknown = Item(LibraryKind::Audio, "Nowhere", "nowhere.mp3");
    unknown.m_strObjectID = "bnx-fa:4711:bnx-pn:0";  // no such row
    didl::CDidlDocument document;
    didl::StartDidlLite(document);
    // The file is there, so only the missing row can be the reason. Both calls must refuse, and
    // neither may leave a half-written element in the document.
    EXPECT_FALSE(m_service->WriteItem(document, unknown, unknown.m_strPath, "bnx-pn:0"));
    EXPECT_FALSE(m_service->WriteContainer(document, unknown, unknown.m_strPath, "bnx-pn:0"));
    EXPECT_TRUE(ParseDidl(document.GetDocument()).objects.empty());
}

TEST_F(DidlWriter, HostileTagsStillGiveAWellFormedDocument)
{
    if (!zorvan::test::HaveProgram("xmllint"))
        GTEST_SKIP() << "xmllint is missing";
    // Markup, both kinds of quote, two control characters and a byte that is not UTF-8. After
    // parsing, the controls are gone, the byte is U+FFFD and the rest is back unchanged.
    CMediaItem item = Item(LibraryKind::Audio, "<b>\"Q\" & 'A'\x01\x1f </item>\xff", "odd.mp3");
    // Starts with the sequence that ends a CDATA section, which XML does not allow unescaped in
    // ordinary text either.
    item.m_strArtist = "]]><!-- x -->";
    item.m_strAlbum = "Caf\xc3\xa9 \xf0\x9f\x8e\xb5";
    const int32_t number = Store(item);
    item.m_strObjectID = "bnx-fa:" + std::to_string(number) + ":bnx-pn:3";
    // The parent ID becomes an attribute value. Its double quote would end the attribute and let
    // the rest through as markup if it were not escaped.
    const std::string text = Written(item, "bnx-pn:3\"><x y='");

    const fs::path file = m_root.path() / "odd.xml";
    zorvan::test::WriteFile(file, text);
    // A check that does not rest on the fixture's own reader: xmllint exits with a code other than
    // 0 when the file is not well-formed.
    const auto lint = zorvan::test::Run({"xmllint", "--noout", file.string()});
    EXPECT_EQ(lint.exitCode, 0) << lint.err << "\n" << text;
    const Didl didl = ParseDidl(text);
    ASSERT_TRUE(didl.ok) << didl.error;
    ASSERT_EQ(didl.objects.size(), 1u);
    EXPECT_EQ(didl.objects[0].Field("dc:title"), "<b>\"Q\" & 'A' </item>\xef\xbf\xbd");
    EXPECT_EQ(didl.objects[0].Field("upnp:artist"), "]]><!-- x -->");
    EXPECT_EQ(didl.objects[0].Field("upnp:album"), "Caf\xc3\xa9 \xf0\x9f\x8e\xb5");
    EXPECT_EQ(didl.objects[0].Attribute("parentID"), "bnx-pn:3\"><x y='");
}

TEST_F(DidlWriter, Xbox360FormOffersOtherPicturesAsTheirJpegRendering)
{
    CMediaItem png = Item(LibraryKind::Image, "Diagram", "diagram.png");
    png.m_lWidth = 800;
    png.m_lHeight = 600;
    const int32_t number = Store(png);
    png.m_strObjectID = "bnx-fi:" + std::to_string(number) + ":bnx-pn:16";
    // The last argument asks for the Xbox 360 form.
    const Didl didl = ParseDidl(Written(png, "bnx-pn:16", true));
    ASSERT_TRUE(didl.ok) << didl.error;
    ASSERT_EQ(didl.objects.size(), 1u);
    const DidlObject& o = didl.objects[0];
    EXPECT_EQ(o.Attribute("id"), png.m_strObjectID);
    EXPECT_EQ(o.Attribute("parentID"), "bnx-pn:16");
    EXPECT_EQ(o.Attribute("searchable"), "<missing>");
    EXPECT_EQ(o.Field("upnp:class"), "object.item.imageItem.photo");
    // A single res in this form: the PNG is not offered under its own type. The bnx-x3 prefix
    // leads to a JPEG rendering instead, which is announced at the full 800x600 and without a
    // profile.
    ASSERT_EQ(o.res.size(), 1u);
    EXPECT_EQ(o.res[0].url, Url("bnx-x3:" + png.m_strObjectID));
    EXPECT_EQ(o.res[0].attributes.at("protocolInfo"), "http-get:*:image/jpeg:*");
    EXPECT_EQ(o.res[0].attributes.at("resolution"), "800x600");

    // Built from an ID and a name alone, with no row stored. It comes out as a music artist, while
    // the root, of the same C++ type, was a plain object.container. The apostrophe in its ID must
    // survive the round trip.
    const CPlaylistContainer artist("bnx-x2:O'Brien", nullptr, "O'Brien");
    const Didl container = ParseDidl(Written(artist, "bnx-pn:6", true));
    ASSERT_EQ(container.objects.size(), 1u);
    EXPECT_TRUE(container.objects[0].container);
    EXPECT_EQ(container.objects[0].Attribute("id"), "bnx-x2:O'Brien");
    EXPECT_EQ(container.objects[0].Field("upnp:class"), "object.container.person.musicArtist");
}

} // namespace
