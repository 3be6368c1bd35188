// Web look-ups of album art and lyrics against stub services on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "library/Thumbnails.h"
#include "library/WebLookup.h"
#include "library/tests/LibraryFixture.h"
#include "platform/imaging/Image.h"
#include "platform/imaging/tests/PictureFixtures.h"
#include "platform/net/tests/HttpStub.h"
#include "platform/win/Registry.h"
#include "tests/support/TestSupport.h"

namespace {

using platform::win::Hive;
using platform::win::Registry;
using platform::win::RegValue;
using zorvan::test::HttpStub;
using Route = HttpStub::Route;

// The start of the request line as the stub logs it. Tests append the artist, the keywords and the
// HTTP version and compare whole lines, so the order of the parameters is part of what they check.
constexpr const char* kSearchPrefix =
    "GET /onca/xml?Service=AWSECommerceService&Version=2007-04-11&Operation=ItemSearch"
    "&SubscriptionId=Q9WLMZ4PAE7NCVUD5KRY&AssociateTag=pormelta-20&SearchIndex=Music";

// Writes one text setting under the key that WebLookupSettings::Read reads. A failed ASSERT in
// here leaves only this helper, not the test that called it, which goes on with the setting
// missing.
void SetText(const char* name, const std::string& value)
{
    ASSERT_EQ(Registry::SetValue(Hive::CurrentUser, kWebLookupKey, name, RegValue::String(value)), 0) << name;
}

// The number counterpart of SetText. The type matters to the reader of the settings: a switch
// stored as a string is ignored, as SwitchesAndDefaults shows.
void SetDword(const char* name, uint32_t value)
{
    ASSERT_EQ(Registry::SetValue(Hive::CurrentUser, kWebLookupKey, name, RegValue::Dword(value)), 0) << name;
}

// One picture element of a product, with the size given by the tag. The URL goes in as it is, so a
// caller that wants an ampersand in it must write the entity itself.
std::string ImageXml(const std::string& tag, const std::string& url)
{
    return "<" + tag + "><URL>" + url + "</URL><Height Units=\"pixels\">75</Height></" + tag + ">";
}

// A product-search reply holding the given Item elements.
std::string ProductReply(const std::string& items)
{
    // The reply has a default namespace and other elements ahead of the items, so the look-up has
    // to find Item by its name and place rather than take the first child.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<ItemSearchResponse xmlns=\"http://example.invalid/2007-04-11\">"
           "<OperationRequest><RequestId>1</RequestId></OperationRequest>"
           "<Items><Request><IsValid>True</IsValid></Request><TotalResults>1</TotalResults>" +
           items + "</Items></ItemSearchResponse>";
}

// Files left in the user's own temporary folder under a ZORVAN_ROOT.
size_t FilesInUserTemp(const std::filesystem::path& root)
{
    // The folder name ends in the user's number. A folder that was never made counts as empty, so
    // a test that downloads nothing also gets 0.
    const auto folder = root / "Temp" / ("zorvan-" + std::to_string(::getuid()));
    size_t count = 0;
    if (std::filesystem::exists(folder))
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
            ++count;
    return count;
}

// The product number stands ahead of the pictures, so a picture is not the first child of its
// Item. An empty argument gives an item without pictures.
std::string Item(const std::string& images) { return "<Item><ASIN>B000</ASIN>" + images + "</Item>"; }

std::string SearchReply(const std::string& results)
{
    return "<?xml version=\"1.0\"?><lyrics><searchResults>" + results + "</searchResults></lyrics>";
}

// Takes ready-made text elements, so that a test can pass several of them or none at all; the
// title ahead of them is not a text and must not be taken for the words.
std::string LyricReply(const std::string& texts)
{
    return "<?xml version=\"1.0\"?><lyrics><lyric><title>t</title>" + texts + "</lyric></lyrics>";
}

// A private ZORVAN_ROOT (so the registry and the temporary folder are the test's own) and a
// stub service that the host settings point at, with a short time limit.
class WebLookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A port of 0 means that the stub is not listening. A fatal failure in SetUp keeps the
        // test body from running at all.
        ASSERT_GT(m_stub.Port(), 0);
        // Bounds how long a test can hang on a service that stalls. Tests that wait for a time-out
        // on purpose write a shorter limit over it.
        SetDword("TimeoutMs", 2000);
    }
    // Kept out of SetUp because several tests depend on a host that is not set, for which no
    // request goes out.
    void PointAllHostsAtStub()
    {
        SetText("ProductSearchHostUS", m_stub.Host());
        SetText("ProductSearchHostJP", m_stub.Host());
        SetText("LyricsHost", m_stub.Host());
    }
    // The leading colons are needed: inside the class the plain name finds this member, which
    // takes no argument and hides the function outside.
    size_t FilesInUserTemp() const { return ::FilesInUserTemp(m_root.path()); }

    // Declared ahead of the stub, so the private root is in place before the stub starts and goes
    // away after it.
    zorvan::test::TempRoot m_root;
    HttpStub m_stub;
};

TEST(WebLookupEscape, EscapesEveryByteButTheSafeOnes)
{
    // The buffer size counts the closing zero, as for a C string. With "ab/cd" in 5 bytes, "ab"
    // takes two and "%2f" would need three more plus the zero, six in all, so the result ends at
    // "ab". Sizes 1 and 0 leave no room for a character and both give an empty string.
    const struct {
        // A std::string rather than a literal pointer, because the case with a zero byte in the
        // middle needs an explicit length of 3 to reach EscapeURL whole.
        std::string text;
        size_t buffer;
        std::string escaped;
    } cases[] = {
        {"AC/DC", 2048, "AC%2fDC"},
        {"Back In Black", 2048, "Back%20In%20Black"},
        {"\xC3\xA9t\xC3\xA9", 2048, "%c3%a9t%c3%a9"},
        {"azAZ09-._@", 2048, "azAZ09-._@"},
        {"a+b&c=d?e#f~g*h'\"", 2048, "a%2bb%26c%3dd%3fe%23f%7eg%2ah%27%22"},
        {std::string("a\0b", 3), 2048, "a%00b"},
        {"\x7F\xFF", 2048, "%7f%ff"},
        {"ab/cd", 6, "ab%2f"},  // "ab%2f" and the zero fill six bytes; "c" no longer fits
        {"ab/cd", 5, "ab"},     // escaping stops at the first form that does not fit
        {"abc", 1, ""},
        {"abc", 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EscapeURL(c.text, c.buffer), c.escaped) << c.text << " in " << c.buffer;
    // Without a size the limit is 2048 bytes, of which the closing zero takes one, so 3000 plain
    // characters are cut to 2047.
    EXPECT_EQ(EscapeURL(std::string(3000, 'x')).size(), 2047u);
}

TEST(WebLookupSettingsTest, SwitchesAndDefaults)
{
    // This test has no fixture, so it makes its own root; the switches then start from a registry
    // without any of these values.
    zorvan::test::TempRoot root;
    EXPECT_TRUE(IsArtworkLookupEnabled()) << "missing GetArtwork means on";
    EXPECT_FALSE(IsLyricsLookupEnabled()) << "missing GetLyrics means off";

    const WebLookupSettings defaults = WebLookupSettings::Read();
    // The hosts have no built-in value. Until one is set the look-ups make no request, whatever
    // the switches say.
    EXPECT_EQ(defaults.productSearchHostUS, "");
    EXPECT_EQ(defaults.productSearchHostJP, "");
    EXPECT_EQ(defaults.lyricsHost, "");
    EXPECT_EQ(defaults.subscriptionId, "Q9WLMZ4PAE7NCVUD5KRY");
    EXPECT_EQ(defaults.associateTag, "pormelta-20");
    EXPECT_EQ(defaults.lyricsKey, "dravuple");

    // Each case sets a single value, so the expectation for the other switch is its default:
    // artwork on, lyrics off. Any DWORD other than 0 counts as on, as 0xFFFFFFFF shows.
    const struct {
        const char* name;
        RegValue value;
        bool artwork;
        bool lyrics;
    } cases[] = {
        {"GetArtwork", RegValue::Dword(0), false, false},
        {"GetArtwork", RegValue::Dword(1), true, false},
        {"GetArtwork", RegValue::Dword(0xFFFFFFFF), true, false},
        {"GetArtwork", RegValue::String("0"), true, false},  // not a DWORD: ignored
        {"GetLyrics", RegValue::Dword(1), true, true},
        {"GetLyrics", RegValue::Dword(0), true, false},
        {"GetLyrics", RegValue::String("1"), true, false},
    };
    for (const auto& c : cases) {
        // Clears what the previous case wrote; otherwise a GetArtwork of 0 would still be in force
        // when the GetLyrics cases run.
        Registry::DeleteKey(Hive::CurrentUser, kWebLookupKey);
        Registry::SetValue(Hive::CurrentUser, kWebLookupKey, c.name, c.value);
        EXPECT_EQ(IsArtworkLookupEnabled(), c.artwork) << c.name;
        EXPECT_EQ(IsLyricsLookupEnabled(), c.lyrics) << c.name;
    }

    SetText("LyricsHost", "127.0.0.1:9");
    SetText("LyricsKey", "other");
    SetDword("ConnectTimeoutMs", 1500);
    SetDword("TimeoutMs", 0);  // 0 would mean "no limit" to the client: the default stays
    SetDword("MaxResponseBytes", 4096);
    const WebLookupSettings set = WebLookupSettings::Read();
    EXPECT_EQ(set.lyricsHost, "127.0.0.1:9");
    EXPECT_EQ(set.lyricsKey, "other");
    EXPECT_EQ(set.limits.connectTimeout, std::chrono::milliseconds(1500));
    // Compared with a default-made HttpLimits rather than a number, so the test holds when that
    // default changes.
    EXPECT_EQ(set.limits.totalTimeout, platform::net::HttpLimits{}.totalTimeout);
    EXPECT_EQ(set.limits.maxResponseBytes, 4096u);
}

TEST_F(WebLookupTest, ProductSearchRequestLineAndUserAgent)
{
    PointAllHostsAtStub();
    m_stub.SetRoutes({{"/onca/xml", Route{.body = ProductReply(Item(ImageXml("LargeImage", "http://x/l.jpg")))}}});
    CWebLookup lookup;
    std::string url;
    // Region 2 asks the US host and region 1 the JP host. Both are the stub here, so the two
    // requests land in one log in the order of the calls.
    ASSERT_TRUE(lookup.GetAlbumArtURL("AC/DC", "Back In Black", url, 2));
    EXPECT_EQ(url, "http://x/l.jpg");
    // The names are UTF-8 and are escaped byte by byte: the accented e is the two bytes C3 A9 and
    // goes out as %c3%a9.
    ASSERT_TRUE(lookup.GetAlbumArtURL("Beyonc\xC3\xA9", "D\xC3\xA9j\xC3\xA0 Vu", url, 1));

    EXPECT_EQ(m_stub.RequestLines(),
              (std::vector<std::string>{
                  std::string(kSearchPrefix) + "&Artist=AC%2fDC&Keywords=Back%20In%20Black&ResponseGroup=Images HTTP/1.1",
                  std::string(kSearchPrefix) +
                      "&Artist=Beyonc%c3%a9&Keywords=D%c3%a9j%c3%a0%20Vu&ResponseGroup=Images HTTP/1.1"}));
    for (const auto& agent : m_stub.UserAgents())
        EXPECT_EQ(agent, "Kestrow Software HTTP Retriever 1.0");

    // The keys are settings; what they hold goes into the query escaped.
    SetText("SubscriptionId", "MY ID");
    // Without escaping, the ampersand would end the tag and x=1 would arrive as a parameter of its
    // own.
    SetText("AssociateTag", "tag&x=1");
    // Empties the log so that the first entry below is the request made with the new settings.
    m_stub.ClearLog();
    // A new object is made after the settings change, so the test does not depend on an existing
    // one noticing it.
    CWebLookup other;
    ASSERT_TRUE(other.GetAlbumArtURL("a", "b", url, 2));
    EXPECT_EQ(m_stub.RequestLines().at(0),
              "GET /onca/xml?Service=AWSECommerceService&Version=2007-04-11&Operation=ItemSearch"
              "&SubscriptionId=MY%20ID&AssociateTag=tag%26x%3d1&SearchIndex=Music&Artist=a&Keywords=b"
              "&ResponseGroup=Images HTTP/1.1");
}

TEST_F(WebLookupTest, RegionsPickTheirOwnHost)
{
    SetText("ProductSearchHostJP", m_stub.Host());
    m_stub.SetRoutes({{"/onca/xml", Route{.body = ProductReply(Item(ImageXml("SmallImage", "http://x/s.jpg")))}}});
    CWebLookup lookup;
    std::string url;
    // The other region's host is set, yet it is not used in place of the missing one; each region
    // stands for itself.
    EXPECT_FALSE(lookup.GetAlbumArtURL("a", "b", url, 2)) << "the region-2 host is not set";
    EXPECT_TRUE(m_stub.RequestLines().empty());
    // Numbers other than 1 and 2 name no region and fail before any request, even though a working
    // host is configured.
    EXPECT_FALSE(lookup.GetAlbumArtURL("a", "b", url, 3));
    EXPECT_FALSE(lookup.GetAlbumArtURL("a", "b", url, 0));
    EXPECT_TRUE(m_stub.RequestLines().empty());
    EXPECT_TRUE(lookup.GetAlbumArtURL("a", "b", url, 1));
    EXPECT_EQ(m_stub.RequestLines().size(), 1u);
}

TEST_F(WebLookupTest, PictureUrlFallsBackFromLargeToMediumToSmall)
{
    PointAllHostsAtStub();
    const std::string large = ImageXml("LargeImage", "http://x/large.jpg");
    const std::string medium = ImageXml("MediumImage", "http://x/medium.jpg");
    const std::string small = ImageXml("SmallImage", "http://x/small.jpg");
    // The order of preference goes by size and not by the place in the reply, and an element whose
    // URL is missing or empty is passed over for the next size. Only the first Item is looked at:
    // its small picture wins over the large one of the second. In the unterminated case the large
    // URL itself is complete, but a reply that is not well-formed XML is refused as a whole.
    const struct {
        const char* what;
        std::string reply;
        // The null pointer keeps "no URL found" apart from an empty text and also gives the
        // expected return value below.
        const char* url;  // null: no URL
    } cases[] = {
        {"all three, small first", ProductReply(Item(small + medium + large)), "http://x/large.jpg"},
        {"medium and small", ProductReply(Item(small + medium)), "http://x/medium.jpg"},
        {"small only", ProductReply(Item(small)), "http://x/small.jpg"},
        {"large without URL", ProductReply(Item("<LargeImage><Height>1</Height></LargeImage>" + small)),
         "http://x/small.jpg"},
        {"large with empty URL", ProductReply(Item(ImageXml("LargeImage", "") + medium)), "http://x/medium.jpg"},
        {"medium before an empty large", ProductReply(Item(medium + ImageXml("LargeImage", ""))),
         "http://x/medium.jpg"},
        {"entities in the URL", ProductReply(Item(ImageXml("LargeImage", "http://x/a.jpg?b=1&amp;c=2"))),
         "http://x/a.jpg?b=1&c=2"},
        {"only the first item counts", ProductReply(Item(small) + Item(large)), "http://x/small.jpg"},
        {"item without pictures", ProductReply(Item("")), nullptr},
        {"no item", ProductReply(""), nullptr},
        {"no items", "<ItemSearchResponse><Error>x</Error></ItemSearchResponse>", nullptr},
        {"not XML", "Service unavailable", nullptr},
        {"empty", "", nullptr},
        {"unterminated", "<ItemSearchResponse><Items><Item>" + large, nullptr},
    };
    for (const auto& c : cases) {
        m_stub.SetRoutes({{"/onca/xml", Route{.body = c.reply}}});
        CWebLookup lookup;
        // The text put in beforehand shows that a failed search leaves the caller's string alone.
        std::string url = "unchanged";
        EXPECT_EQ(lookup.GetAlbumArtURL("a", "b", url, 2), c.url != nullptr) << c.what;
        EXPECT_EQ(url, c.url ? c.url : "unchanged") << c.what;
    }
}

TEST_F(WebLookupTest, LyricsTakeTheLastExactMatch)
{
    PointAllHostsAtStub();
    // Of the four results two are exact matches, because the value is compared without regard to
    // case, and a result without the attribute is no match. The later of the two wins, so the
    // second request carries hid=second.
    m_stub.SetRoutes({
        {"/api_search.php",
         Route{.body = SearchReply("<result exactMatch=\"true\" hid=\"first\"><title>x</title></result>"
                                   "<result exactMatch=\"false\" hid=\"inexact\"/>"
                                   "<result exactMatch=\"TRUE\" hid=\"second\"/>"
                                   "<result hid=\"unmarked\"/>")}},
        {"/api_lyrics.php", Route{.body = LyricReply("<text>old</text><text>Line one&#xD;\nLine two&#xD;\n"
                                                     "Caf\xC3\xA9 &amp; more&#xD;</text>")}},
    });
    CWebLookup lookup;
    std::string lyrics;
    ASSERT_TRUE(lookup.GetLyrics("AC/DC", "Hells Bells", lyrics));
    // The last text element is used. Its carriage returns are removed and its line feeds kept.
    // They are written as &#xD; in the reply because an XML parser turns a plain CR LF into a line
    // feed by itself, and the removal would then go untested.
    EXPECT_EQ(lyrics, "Line one\nLine two\nCaf\xC3\xA9 & more");
    EXPECT_EQ(m_stub.RequestLines(),
              (std::vector<std::string>{"GET /api_search.php?auth=dravuple&artist=AC%2fDC&songtitle=Hells%20Bells HTTP/1.1",
                                        "GET /api_lyrics.php?auth=dravuple&hid=second HTTP/1.1"}));
}

TEST_F(WebLookupTest, LyricsFailures)
{
    PointAllHostsAtStub();
    const std::string found = SearchReply("<result exactMatch=\"true\" hid=\"h1\"/>");
    // The number of requests tells how far the look-up came: 1 means that the search gave no
    // usable hid and the lyrics were not asked for, 2 that the fetched reply was of no use. With
    // an empty last text the look-up does not fall back to the words in the text before it.
    const struct {
        const char* what;
        std::string search;
        std::string fetch;
        size_t requests;
    } cases[] = {
        {"no exact match", SearchReply("<result exactMatch=\"false\" hid=\"h\"/>"), "", 1},
        {"no results", SearchReply(""), "", 1},
        {"no searchResults", "<lyrics><other/></lyrics>", "", 1},
        {"search not XML", "oops", "", 1},
        {"fetch not XML", found, "oops", 2},
        {"no lyric element", found, "<lyrics><text>x</text></lyrics>", 2},
        {"last text empty", found, LyricReply("<text>words</text><text></text>"), 2},
        {"only carriage returns", found, LyricReply("<text>&#xD;&#xD;</text>"), 2},
    };
    for (const auto& c : cases) {
        // Both routes are set in every case, so a fetch that should not happen would be answered
        // and show up in the count.
        m_stub.SetRoutes({{"/api_search.php", Route{.body = c.search}}, {"/api_lyrics.php", Route{.body = c.fetch}}});
        m_stub.ClearLog();
        std::string lyrics;
        LookupLyrics("a", "b", lyrics);
        EXPECT_EQ(lyrics, "") << c.what;
        EXPECT_EQ(m_stub.RequestLines().size(), c.requests) << c.what;
    }
}

TEST_F(WebLookupTest, HidFromTheReplyStaysOneParameter)
{
    PointAllHostsAtStub();
    // Once the XML is decoded the hid is "1&auth=x #y". Put into the URL as it stands, the
    // ampersand would start a second auth parameter, the space would break the request line and
    // the # would cut off the rest.
    m_stub.SetRoutes({
        {"/api_search.php", Route{.body = SearchReply("<result exactMatch=\"true\" hid=\"1&amp;auth=x #y\"/>")}},
        {"/api_lyrics.php", Route{.body = LyricReply("<text>la</text>")}},
    });
    std::string lyrics;
    LookupLyrics("a", "b", lyrics);
    EXPECT_EQ(lyrics, "la");
    ASSERT_EQ(m_stub.RequestLines().size(), 2u);
    // The whole value arrives as one parameter: & became %26, = became %3d, the space %20 and #
    // became %23.
    EXPECT_EQ(m_stub.RequestLines()[1], "GET /api_lyrics.php?auth=dravuple&hid=1%26auth%3dx%20%23y HTTP/1.1");
}

TEST_F(WebLookupTest, DownloadsArtThroughATemporaryFile)
{
    PointAllHostsAtStub();
    const auto art = m_stub.Folder() / "art.jpg";
    ASSERT_TRUE(zorvan::test::MakePicture(art, 120, 90));
    // The product reply points back at the stub, so a single service plays both the search and the
    // picture server.
    m_stub.SetRoutes({{"/onca/xml", Route{.body = ProductReply(Item(ImageXml("LargeImage", m_stub.Url("/art.jpg"))))}},
                      {"/art.jpg", Route{.bodyFile = art}}});
    CWebLookup lookup;
    std::vector<uint8_t> bytes;
    // One call does both steps: it searches for the URL and then fetches the picture behind it.
    ASSERT_TRUE(lookup.DownloadAlbumArt("a", "b", bytes, 2));
    const std::string expected = zorvan::test::ReadFile(art);
    // The bytes are compared with the served file, as the download hands them on unchanged;
    // turning them into the library's format comes later, in AddObject.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
    EXPECT_EQ(m_stub.RequestLines().back(), "GET /art.jpg HTTP/1.1");
    EXPECT_EQ(FilesInUserTemp(), 0u) << "the DIF file must be removed";
}

TEST_F(WebLookupTest, ArtThatDoesNotArriveGivesNoBytes)
{
    PointAllHostsAtStub();
    // The search succeeds in each case and the picture fails for a different reason, which
    // GetLastError must name. The scheme rule covers the target of a redirect as well as the URL
    // in the reply, so neither way leads to a local file.
    const struct {
        const char* what;
        std::string url;
        Route route;
        long error;
    } cases[] = {
        {"file scheme", "file:///etc/passwd", {}, platform::net::ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"missing picture", m_stub.Url("/none.jpg"), Route{.status = 404, .body = "gone"},
         platform::net::ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {"redirect to a file", m_stub.Url("/moved.jpg"), Route{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}},
         platform::net::ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"stalled picture", m_stub.Url("/slow.jpg"), Route{.body = "late", .bodyDelay = 10},
         platform::net::ERROR_INTERNET_TIMEOUT},
    };
    for (const auto& c : cases) {
        // Takes the route from the last slash on, so the URL of the missing picture gives
        // "/none.jpg". For the file URL this makes a route that nothing asks for.
        const std::string path = c.url.substr(c.url.rfind('/'));
        m_stub.SetRoutes({{"/onca/xml", Route{.body = ProductReply(Item(ImageXml("LargeImage", c.url)))}}, {path, c.route}});
        CWebLookup lookup;
        // Bytes from before the call must not survive it, or the caller could take them for the
        // new picture.
        std::vector<uint8_t> bytes{1, 2, 3};
        // True means only that the search gave a URL. Whether the picture arrived shows in the
        // bytes, so a caller has to look at both.
        EXPECT_TRUE(lookup.DownloadAlbumArt("a", "b", bytes, 2)) << c.what << ": a URL was found";
        EXPECT_TRUE(bytes.empty()) << c.what;
        EXPECT_EQ(lookup.GetLastError(), c.error) << c.what;
        // The temporary file must also be gone after a failed download, not just after one that
        // worked.
        EXPECT_EQ(FilesInUserTemp(), 0u) << c.what;
    }
}

TEST_F(WebLookupTest, StalledServiceEndsInTheTimeOut)
{
    PointAllHostsAtStub();
    // Shortens the limit from SetUp, since this test waits it out twice.
    SetDword("TimeoutMs", 300);
    // The two routes stall in different ways, one with delay and the other with bodyDelay, and the
    // limit has to end both.
    m_stub.SetRoutes({{"/onca/xml", Route{.body = ProductReply(""), .delay = 10}},
                      {"/api_search.php", Route{.body = SearchReply(""), .bodyDelay = 10}}});
    const auto start = std::chrono::steady_clock::now();
    CWebLookup lookup;
    std::string url;
    EXPECT_FALSE(lookup.GetAlbumArtURL("a", "b", url, 2));
    EXPECT_EQ(lookup.GetLastError(), platform::net::ERROR_INTERNET_TIMEOUT);
    std::string lyrics;
    EXPECT_FALSE(lookup.GetLyrics("a", "b", lyrics));
    EXPECT_EQ(lookup.GetLastError(), platform::net::ERROR_INTERNET_TIMEOUT);
    // Two waits of 300 ms make about 0.6 seconds; the bound of 4 leaves room for a slow machine.
    // The steady clock is not moved by changes to the system time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(WebLookupTest, NothingIsRequestedWithoutHosts)
{
    // The stub could answer the search, so the empty log at the end shows that nothing was sent,
    // rather than that nobody was listening.
    m_stub.SetRoutes({{"/onca/xml", Route{.body = ProductReply(Item(ImageXml("LargeImage", "http://x/l.jpg")))}}});
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(LookupAlbumArt("a", "b", bytes));
    std::string lyrics;
    LookupLyrics("a", "b", lyrics);
    EXPECT_EQ(lyrics, "");
    CWebLookup lookup;
    std::string url;
    EXPECT_FALSE(lookup.GetAlbumArtURL("a", "b", url, 2));
    // A host that is not set is reported in the same way as an empty URL given to Request.
    EXPECT_EQ(lookup.GetLastError(), CWebLookup::kErrorMissingUrl);
    EXPECT_EQ(lookup.Request(""), nullptr);
    EXPECT_EQ(lookup.GetLastError(), CWebLookup::kErrorMissingUrl);

    // A host setting that carries more than a host and a port is no host.
    for (const std::string& host : {m_stub.Host() + "/onca/xml?", "user@" + m_stub.Host(), m_stub.Host() + " x"}) {
        // Each value has the stub's real host in it, so a look-up that accepted it could reach the
        // stub and leave a line in the log.
        SetText("ProductSearchHostUS", host);
        CWebLookup refused;
        EXPECT_FALSE(refused.GetAlbumArtURL("a", "b", url, 2)) << host;
    }
    EXPECT_TRUE(m_stub.RequestLines().empty());
}

TEST_F(WebLookupTest, RequestCutsTheReplyAtAZeroByte)
{
    // The length 12 is 6 for "before", 1 for the zero and 5 for "after". Without it the string
    // would end at the zero and the stub would send nothing to cut.
    m_stub.SetRoutes({{"/z", Route{.body = std::string("before\0after", 12)}}});
    CWebLookup lookup;
    // The reply comes back as a C string, so whatever follows a zero byte is out of the caller's
    // reach.
    const char* text = lookup.Request(m_stub.Url("/z"));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "before");
}

TEST_F(WebLookupTest, PostSendsTheFormAndReturnsTheReply)
{
    m_stub.SetRoutes({{"/submit", Route{.body = "<ok/>"}}});
    CWebLookup lookup;
    // A length of -1 sends the whole text. The form data is posted as given, which is why the
    // caller has already escaped the slash.
    const char* reply = lookup.Request(m_stub.Url("/submit"), true, "artist=AC%2fDC&title=x", -1);
    ASSERT_NE(reply, nullptr) << lookup.GetLastError();
    EXPECT_STREQ(reply, "<ok/>");
    // A length sends only that much of the data.
    ASSERT_NE(lookup.Request(m_stub.Url("/submit"), true, "a=1&b=2", 3), nullptr);
    // Header lines of the caller's travel with the form's own.
    ASSERT_TRUE(lookup.HttpPost(m_stub.Url("/submit"), "k=v", -1, {{"X-Client-Key", "abc"}}));

    EXPECT_EQ(m_stub.RequestLines(), (std::vector<std::string>(3, "POST /submit HTTP/1.1")));
    EXPECT_EQ(m_stub.UserAgents(), (std::vector<std::string>(3, CWebLookup::kUserAgent)));
    // The posts are in the order of the calls above, so index 1 is the one cut to three characters
    // and index 2 the one with the extra header.
    const auto posts = m_stub.Posts();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].body, "artist=AC%2fDC&title=x");
    EXPECT_EQ(posts[1].body, "a=1");
    EXPECT_EQ(posts[2].body, "k=v");
    // The headers of the form are expected on the last post too: a caller's own lines are added to
    // them and do not replace them.
    for (const auto& post : posts) {
        EXPECT_NE(post.headers.find("Content-Type: application/x-www-form-urlencoded\n"), std::string::npos)
            << post.headers;
        EXPECT_NE(post.headers.find("Accept: */*\n"), std::string::npos) << post.headers;
    }
    EXPECT_NE(posts[2].headers.find("X-Client-Key: abc\n"), std::string::npos) << posts[2].headers;
}

TEST_F(WebLookupTest, PostFailuresReturnNothing)
{
    SetDword("TimeoutMs", 500);
    // The body of /huge is one byte above this limit. The one of /endless, 50 times 100 bytes,
    // comes without an announced length, so its size can only be found by counting what arrives.
    SetDword("MaxResponseBytes", 1000);
    m_stub.SetRoutes({
        {"/refused", Route{.status = 403, .body = "no"}},
        {"/broken", Route{.status = 500, .body = "oops"}},
        {"/moved", Route{.status = 304}},
        {"/stalled", Route{.body = "late", .delay = 10}},
        {"/huge", Route{.body = std::string(1001, 'x')}},
        {"/endless", Route{.body = std::string(100, 'x'), .repeat = 50, .noLength = true}},
    });
    using namespace platform::net;
    // The first six URLs lead to the stub's routes and fail by status, time or size. The last
    // three are turned down before anything is sent, the ftp one as well, although it names the
    // stub's own host.
    const struct {
        std::string url;
        long error;
    } cases[] = {
        {m_stub.Url("/refused"), ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {m_stub.Url("/broken"), ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {m_stub.Url("/moved"), ERROR_HTTP_INVALID_SERVER_RESPONSE},
        {m_stub.Url("/stalled"), ERROR_INTERNET_TIMEOUT},
        {m_stub.Url("/huge"), ERROR_FILE_TOO_LARGE},
        {m_stub.Url("/endless"), ERROR_FILE_TOO_LARGE},
        {"ftp://" + m_stub.Host() + "/submit", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"file:///etc/passwd", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"", CWebLookup::kErrorMissingUrl},
    };
    for (const auto& c : cases) {
        // A new object for each case, so an error code cannot be left over from the case before.
        CWebLookup lookup;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(lookup.Request(c.url, true, "a=1", -1), nullptr) << c.url;
        EXPECT_EQ(lookup.GetLastError(), c.error) << c.url;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.url;
    }
    // Six posts for nine cases: the refused URLs did not reach the stub, and no failed post was
    // tried again.
    EXPECT_EQ(m_stub.Posts().size(), 6u) << "the stub's own paths were each posted to once";
}

TEST_F(WebLookupTest, AlbumArtTriesTheSecondRegionOnlyWithoutAUrl)
{
    // A second stub, so that each log shows which region was asked.
    HttpStub japan;
    SetText("ProductSearchHostUS", m_stub.Host());
    SetText("ProductSearchHostJP", japan.Host());
    japan.SetRoutes({{"/onca/xml", Route{.body = ProductReply(Item(ImageXml("LargeImage", japan.Url("/a.jpg"))))}},
                     {"/a.jpg", Route{.body = "jp art"}}});

    // A valid reply without an item gives no URL, and that is what sends the look-up on to the
    // other region.
    m_stub.SetRoutes({{"/onca/xml", Route{.body = ProductReply("")}}});
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(LookupAlbumArt("a", "b", bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "jp art");

    // A URL found in region 2 ends the look-up, even when its picture does not arrive.
    japan.ClearLog();
    // The stub has no route for this picture, so the search succeeds and the download fails.
    m_stub.SetRoutes({{"/onca/xml", Route{.body = ProductReply(Item(ImageXml("LargeImage", m_stub.Url("/gone.jpg"))))}}});
    EXPECT_TRUE(LookupAlbumArt("a", "b", bytes));
    // The vector still held the art from the first look-up; it must be emptied and not handed out
    // again.
    EXPECT_TRUE(bytes.empty());
    EXPECT_TRUE(japan.RequestLines().empty());
}

// ---- Wired into AddObject ----

// The library with the thumbnail code and the web look-ups plugged in, the hosts pointing at a
// stub that knows one song.
class WebLookupLibraryTest : public library::test::LibraryFixture {
protected:
    void SetUp() override
    {
        LibraryFixture::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the
        // set-up would go on with a library that is not ready.
        if (IsSkipped())
            return;
        ASSERT_GT(m_stub.Port(), 0);
        SetText("ProductSearchHostUS", m_stub.Host());
        SetText("LyricsHost", m_stub.Host());
        // Lyrics are off unless switched on. GetArtwork needs no such line, as a missing value
        // means on.
        SetDword("GetLyrics", 1);
        SetDword("TimeoutMs", 2000);
        m_art = m_stub.Folder() / "cover.jpg";
        // At 64 x 48 the picture fits the thumbnail box already, so it keeps this size when it is
        // stored.
        ASSERT_TRUE(zorvan::test::MakePicture(m_art, 64, 48, "gradient:red-blue"));
        m_stub.SetRoutes({
            {"/onca/xml", Route{.body = ProductReply(Item(ImageXml("LargeImage", m_stub.Url("/cover.jpg"))))}},
            {"/cover.jpg", Route{.bodyFile = m_art}},
            {"/api_search.php", Route{.body = SearchReply("<result exactMatch=\"true\" hid=\"7\"/>")}},
            {"/api_lyrics.php", Route{.body = LyricReply("<text>Verse&#xD;\nChorus</text>")}},
        });
        m_library.SetLookups(&m_lookups);
    }
    void TearDown() override
    {
        // The library must drop the pointer before m_lookups is destroyed, which happens ahead of
        // the base class's members.
        m_library.SetLookups(nullptr);
        LibraryFixture::TearDown();
    }

    // An item filled in by hand; the file at its path is not created here. The title, artist and
    // album are what the look-ups put into their requests.
    CMediaItem Song(int32_t kind = LibraryKind::Audio)
    {
        CMediaItem item;
        item.m_lKind = kind;
        item.m_strPath = (m_root / "music/song.mp3").string();
        item.m_strTitle = "Hells Bells";
        item.m_strArtist = "AC/DC";
        item.m_strAlbum = "Back In Black";
        return item;
    }
    std::string StoredLyrics(const CMediaItem& item)
    {
        // The lyrics are in a table of their own, reached through m_lAdditionalInfoID. The result
        // has quotes around a text and reads NULL for a missing value, which is how the tests tell
        // the two apart.
        return Sql("SELECT Lyrics FROM ORVFileAdditionalInformation WHERE ID=" +
                   std::to_string(item.m_lAdditionalInfoID) + ";");
    }
    // std::stoi stops at the line feed that ends the result.
    int ThumbnailRows() { return std::stoi(Sql("SELECT COUNT(*) FROM ORVThumbnailData;")); }

    HttpStub m_stub;
    std::filesystem::path m_art;
    // Must stay ahead of m_lookups, which is constructed with it; members are made in the order of
    // their declaration.
    library::CThumbnailLookups m_thumbnails;
    CLibraryWebLookups m_lookups{m_thumbnails};
};

TEST_F(WebLookupLibraryTest, AddingASongStoresItsArtAsThumbnailAndItsLyrics)
{
    CMediaItem item = Song();
    // The first flag is the one that lets AddObject look for album art on the web.
    ASSERT_EQ(m_library.AddObject(&item, true, false), S_OK);

    ASSERT_GE(item.m_lThumbnailID, 1);
    const int32_t number = CObjectID(item.m_strObjectID, false).m_lID;
    EXPECT_EQ(Sql("SELECT ThumbnailID FROM ORVFile WHERE ID=" + std::to_string(number) + ";"),
              std::to_string(item.m_lThumbnailID) + "\n");
    std::vector<uint8_t> stored;
    ASSERT_TRUE(library::GetThumbnailData(m_library, item, stored));
    platform::imaging::ImageInfo info;
    ASSERT_EQ(platform::imaging::ReadInfo(stored, info), platform::imaging::kSuccess);
    // The service sent a JPEG file, so the art was encoded again before it was stored; its width
    // and height stay as they were.
    EXPECT_EQ(info.format, platform::imaging::Format::Png) << "stored in the library's picture format";
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.height, 48);
    // The hash belongs to the bytes as stored, not to those that were downloaded.
    EXPECT_EQ(Sql("SELECT Hash FROM ORVThumbnailData WHERE ID=" + std::to_string(item.m_lThumbnailID) + ";"),
              "'" + library::ThumbnailHash(stored.data(), stored.size()) + "'\n");

    EXPECT_EQ(StoredLyrics(item), "'Verse\nChorus'\n");
    // The art is looked up before the lyrics, and each search is followed at once by its fetch.
    // The comparison fixes this order and also shows that nothing is requested twice.
    EXPECT_EQ(m_stub.RequestLines(),
              (std::vector<std::string>{
                  std::string(kSearchPrefix) + "&Artist=AC%2fDC&Keywords=Back%20In%20Black&ResponseGroup=Images HTTP/1.1",
                  "GET /cover.jpg HTTP/1.1",
                  "GET /api_search.php?auth=dravuple&artist=AC%2fDC&songtitle=Hells%20Bells HTTP/1.1",
                  "GET /api_lyrics.php?auth=dravuple&hid=7 HTTP/1.1"}));
    EXPECT_EQ(FilesInUserTemp(m_root.path()), 0u);
}

TEST_F(WebLookupLibraryTest, SwitchesAndTheLookupFlagKeepRequestsAway)
{
    // The look-up flag and the kind of item hold back only the album art: with the flag off, or
    // for a video, the lyrics are still requested. They depend on the GetLyrics switch alone.
    const struct {
        const char* what;
        bool lookupFlag;
        int32_t kind;
        // An empty optional leaves the value out of the registry, so the default applies; that is
        // a different case from a stored 0.
        std::optional<uint32_t> getArtwork;
        std::optional<uint32_t> getLyrics;
        bool picture;  // the item brings its own picture
        bool artRequested;
        bool lyricsRequested;
    } cases[] = {
        {"caller asks for no look-up", false, LibraryKind::Audio, {}, 1, false, false, true},
        {"artwork switched off", true, LibraryKind::Audio, 0, 1, false, false, true},
        {"lyrics switched off", true, LibraryKind::Audio, 1, 0, false, true, false},
        {"lyrics switch missing", true, LibraryKind::Audio, 1, {}, false, true, false},
        {"a video gets no album art", true, LibraryKind::Video, {}, 1, false, false, true},
        {"an embedded picture wins", true, LibraryKind::Audio, {}, 1, true, false, true},
    };
    for (const auto& c : cases) {
        // Only the two switches are deleted and not the whole key, because the hosts and the time
        // limit from SetUp are stored under it too.
        Registry::DeleteValue(Hive::CurrentUser, kWebLookupKey, "GetArtwork");
        Registry::DeleteValue(Hive::CurrentUser, kWebLookupKey, "GetLyrics");
        if (c.getArtwork)
            SetDword("GetArtwork", *c.getArtwork);
        if (c.getLyrics)
            SetDword("GetLyrics", *c.getLyrics);
        m_stub.ClearLog();
        // The cases share one database and their rows add up, so each case counts only what it
        // added.
        const int rowsBefore = ThumbnailRows();

        CMediaItem item = Song(c.kind);
        // These bytes are no picture, yet they are stored as the thumbnail: a picture that comes
        // with the item is not checked the way downloaded art is.
        if (c.picture)
            item.m_PictureData = {1, 2, 3};
        ASSERT_EQ(m_library.AddObject(&item, c.lookupFlag, false), S_OK) << c.what;

        bool art = false;
        bool lyrics = false;
        for (const auto& line : m_stub.RequestLines()) {
            // Only the two searches are looked for; the fetches that follow them do not matter
            // here.
            art = art || line.starts_with("GET /onca/xml");
            lyrics = lyrics || line.starts_with("GET /api_search.php");
        }
        EXPECT_EQ(art, c.artRequested) << c.what;
        EXPECT_EQ(lyrics, c.lyricsRequested) << c.what;
        // One row comes either from the web art or from the item's own picture; no case has both.
        EXPECT_EQ(ThumbnailRows() - rowsBefore, (c.artRequested || c.picture) ? 1 : 0) << c.what;
        EXPECT_EQ(StoredLyrics(item), c.lyricsRequested ? "'Verse\nChorus'\n" : "NULL\n") << c.what;
    }
}

TEST_F(WebLookupLibraryTest, ArtThatIsNoPictureIsNotStored)
{
    // Keeps the lyrics requests out of a test that is only about the art.
    SetDword("GetLyrics", 0);
    // The last body starts with the JPEG signature FF D8 FF but cannot be decoded, so a look at
    // the first bytes alone would let it through.
    for (const char* body : {"<html>not a picture</html>", "%!PS-Adobe-3.0\n", "\xFF\xD8\xFF but broken"}) {
        m_stub.SetRoutes({
            {"/onca/xml", Route{.body = ProductReply(Item(ImageXml("LargeImage", m_stub.Url("/cover.jpg"))))}},
            {"/cover.jpg", Route{.body = body}},
        });
        const int rowsBefore = ThumbnailRows();
        CMediaItem item = Song();
        // Unusable art does not make adding the song fail; the song is stored without a thumbnail.
        ASSERT_EQ(m_library.AddObject(&item, true, false), S_OK) << body;
        EXPECT_EQ(ThumbnailRows(), rowsBefore) << body;
        // Valid IDs start at 1, so this accepts both 0 and -1 as "no thumbnail".
        EXPECT_LT(item.m_lThumbnailID, 1) << body;
    }
}

} // namespace
