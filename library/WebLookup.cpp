/*
 * Looks up album art and lyrics over HTTP and hands the results to the library's follow-up work.
 * Settings come from the registry on top of built-in defaults and give the hosts, keys and limits
 * for the session. Each look-up builds a URL from an accepted host and escaped values, sends it
 * through Request, and walks the XML reply with a forward-moving reader. Request returns a pointer
 * into m_response, so a reply has to be used up before the next request on the same object
 * succeeds. Album art takes a search and then a download through a temporary file; lyrics take a
 * search for an ID and then a fetch by that ID.
 */
#include "library/WebLookup.h"

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <system_error>

#include "library/LibraryObject.h"
#include "library/ObjectID.h"
#include "library/PictureWork.h"
#include "mediaserver/xml/XmlReader.h"
#include "platform/win/CodePage.h"
#include "platform/win/Registry.h"

using platform::win::Hive;
using platform::win::Registry;

namespace {

constexpr int kRegionUS = 2;
constexpr int kRegionJP = 1;

// A stored 0 turns the switch off and a larger number turns it on; `fallback` counts only when no
// value can be read.
bool ReadSwitch(const char* name, bool fallback)
{
    const auto value = Registry::GetDword(Hive::CurrentUser, kWebLookupKey, name);
    return value ? *value > 0 : fallback;
}

// A missing value leaves the field's default, but a stored empty text replaces it. For a host this
// makes BaseUrl return nothing, and the look-up then ends with kErrorMissingUrl.
void ReadText(const char* name, std::string& field)
{
    if (auto value = Registry::GetString(Hive::CurrentUser, kWebLookupKey, name))
        field = std::move(*value);
}

// A DWORD setting; 0 (which libcurl would take as "no limit") keeps the default.
template <typename T>
void ReadNumber(const char* name, T& field)
{
    if (const auto value = Registry::GetDword(Hive::CurrentUser, kWebLookupKey, name); value && *value > 0)
        field = T(*value);
}

// The root element entered; false when the reply did not parse.
bool EnterRoot(CXmlReader& reader)
{
    return reader.HasRootElement() && reader.FindElement() && reader.EnterElement();
}

// The search goes forward from the reader's current child, so children must be asked for in
// document order or the reader moved back first. On success the reader is inside the child, and
// the caller must leave it to see its siblings.
bool EnterChild(CXmlReader& reader, std::string_view name)
{
    return reader.FindElement(name) && reader.EnterElement();
}

// Inside the entered item (below Items), moves back before its first child, so that the next
// FindElement searches the item from its start.
void BackToItemStart(CXmlReader& reader)
{
    reader.LeaveElement();  // the item is current
    reader.LeaveElement();  // Items is current, the item its current child
    reader.EnterElement();  // the item is current again, with no current child
    reader.EnterElement();  // inside the item, before its first child
}

// The URL text of the item's first child element `image`; empty when there is none.
std::string ImageURL(CXmlReader& reader, std::string_view image)
{
    // Found or not, the reader ends before the item's first child, so the sizes can be tried in
    // any order whatever their order in the reply. The LeaveElement below pairs with EnterChild
    // and brings both cases to the same level before the move back.
    std::string url;
    if (EnterChild(reader, image)) {
        if (reader.FindElement("URL"))
            url = reader.GetCurrentData();
        reader.LeaveElement();
    }
    BackToItemStart(reader);
    return url;
}

// Whether downloaded bytes start like a JPEG, PNG, GIF or BMP picture. Anything else is not
// handed to the imaging kit, whose decoders would run outside converter programs on some
// formats (HTML, PostScript, SVG ...) chosen by whoever answers the request.
bool LooksLikePicture(const std::vector<uint8_t>& bytes)
{
    // The length check comes first, so empty or very short data is simply no match and std::equal
    // never reads past the end.
    const auto startsWith = [&](std::initializer_list<uint8_t> magic) {
        return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
    };
    return startsWith({0xFF, 0xD8, 0xFF}) || startsWith({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}) ||
           startsWith({'G', 'I', 'F', '8', '7', 'a'}) || startsWith({'G', 'I', 'F', '8', '9', 'a'}) ||
           startsWith({'B', 'M'});
}

// `what` must not be empty: an empty text is found at every position and erasing it removes
// nothing, so the loop would not end. The search resumes at the place of the erasure, which also
// catches adjacent occurrences.
void RemoveAll(std::string& text, std::string_view what)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
        text.erase(at, what.size());
}

} // namespace

// ---- Settings ----

WebLookupSettings WebLookupSettings::Read()
{
    WebLookupSettings settings;
    ReadText("ProductSearchHostUS", settings.productSearchHostUS);
    ReadText("ProductSearchHostJP", settings.productSearchHostJP);
    ReadText("LyricsHost", settings.lyricsHost);
    ReadText("SubscriptionId", settings.subscriptionId);
    ReadText("AssociateTag", settings.associateTag);
    ReadText("LyricsKey", settings.lyricsKey);
    // The two timeouts go through plain numbers because the limits hold durations. 0 stands for
    // "not set" and leaves the default limit in place.
    uint32_t connectMs = 0;
    uint32_t totalMs = 0;
    ReadNumber("ConnectTimeoutMs", connectMs);
    ReadNumber("TimeoutMs", totalMs);
    ReadNumber("MaxResponseBytes", settings.limits.maxResponseBytes);
    if (connectMs > 0)
        settings.limits.connectTimeout = std::chrono::milliseconds(connectMs);
    if (totalMs > 0)
        settings.limits.totalTimeout = std::chrono::milliseconds(totalMs);
    return settings;
}

// Without a registry value artwork is looked up and lyrics are not.
bool IsArtworkLookupEnabled() { return ReadSwitch("GetArtwork", true); }
bool IsLyricsLookupEnabled() { return ReadSwitch("GetLyrics", false); }

// ---- Escaping ----

std::string EscapeURL(std::string_view utf8, size_t bufferSize)
{
    // `bufferSize` counts a terminating zero, as for a C buffer, and text that does not fit is
    // dropped at a whole character or escape. With size 5, "a b" gives "a%20": the escape needs 1
    // + 3 + 1 = 5, while "b" would need 6. Multi-byte UTF-8 is escaped byte by byte, so a cut may
    // fall between the bytes of one character.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : utf8) {
        // Unsigned, because a negative char from a non-ASCII byte would give a wrong index into
        // kHex. The byte 0xC3 becomes "%c3".
        const auto byte = static_cast<unsigned char>(c);
        const bool keep = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= 'a' && byte <= 'z') || byte == '-' || byte == '.' || byte == '@' ||
                          byte == '_';
        if (out.size() + (keep ? 1 : 3) + 1 > bufferSize)  // room for the terminating zero
            break;
        if (keep) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

// ---- CWebLookup ----

CWebLookup::CWebLookup(WebLookupSettings settings)
    : m_settings(std::move(settings)), m_session(kUserAgent, m_settings.limits)
{
}

std::string CWebLookup::BaseUrl(const std::string& host)
{
    // A host setting names a host and maybe a port; anything that could carry a path, a query
    // or credentials into the URL is not a host.
    if (host.empty())
        return {};
    for (const char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        const bool ok = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
                        (byte >= 'a' && byte <= 'z') || c == '.' || c == '-' || c == '_' || c == ':' ||
                        c == '[' || c == ']';
        if (!ok)
            return {};
    }
    return "http://" + host;
}

// The reply goes to m_pending, not m_response, so a failed request leaves the text of the last
// successful one intact. A partial body is discarded with the error.
bool CWebLookup::HttpGet(const std::string& url)
{
    m_pending.clear();
    const long rc = m_session.Get(url, m_pending);
    if (rc != platform::net::ERROR_SUCCESS) {
        m_lLastError = rc;
        m_pending.clear();
        return false;
    }
    return true;
}

bool CWebLookup::HttpPost(const std::string& url, std::string_view data, long length,
                          const platform::net::HttpHeaders& headers)
{
    m_pending.clear();
    // A negative length, or one beyond the data, sends everything; a shorter one cuts the body.
    // Length 3 of "a=1&b=2" sends "a=1". The sign is tested before the cast, which would turn a
    // negative number into a huge one.
    if (length >= 0 && static_cast<size_t>(length) < data.size())
        data = data.substr(0, static_cast<size_t>(length));
    platform::net::HttpRequestSpec request;
    request.method = "POST";
    request.url = url;
    request.body = std::string(data);
    request.headers = {{"Accept", "*/*"}};
    // The form type is added only when the caller names no type of its own, so the header is not
    // sent twice.
    if (!platform::net::FindHeader(headers, "Content-Type"))
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.headers.insert(request.headers.end(), headers.begin(), headers.end());
    platform::net::HttpReply reply;
    long rc = m_session.Request(request, reply);
    // A completed exchange with a status outside 200 to 299, such as 404, is turned into an error,
    // so its body never reaches m_pending.
    if (rc == platform::net::ERROR_SUCCESS && (reply.status < 200 || reply.status > 299))
        rc = platform::net::ERROR_HTTP_INVALID_SERVER_RESPONSE;
    if (rc != platform::net::ERROR_SUCCESS) {
        m_lLastError = rc;
        return false;
    }
    m_pending = std::move(reply.body);
    return true;
}

const char* CWebLookup::Request(const std::string& url) { return Request(url, false); }

// Null on failure, with the reason in m_lLastError. Otherwise the text belongs to this object and
// holds until the next successful Request replaces it.
const char* CWebLookup::Request(const std::string& url, bool post, std::string_view data, long length)
{
    if (url.empty()) {
        m_lLastError = kErrorMissingUrl;
        return nullptr;
    }
    if (!(post ? HttpPost(url, data, length) : HttpGet(url)))
        return nullptr;
    // Only a successful request gets here. The explicit clear matters because a moved-from string
    // has no guaranteed content.
    m_response = std::move(m_pending);
    m_pending.clear();
    // Cut at the first zero byte, so that m_response is exactly as long as the text a reader of
    // the returned C string sees.
    if (const size_t zero = m_response.find('\0'); zero != std::string::npos)
        m_response.resize(zero);
    return m_response.c_str();
}

// `url` is written only on success. Regions other than the two constants are refused before a host
// is chosen or a request sent.
bool CWebLookup::GetAlbumArtURL(const std::string& artist, const std::string& album, std::string& url, int region)
{
    if (region != kRegionUS && region != kRegionJP)
        return false;
    const std::string base =
        BaseUrl(region == kRegionUS ? m_settings.productSearchHostUS : m_settings.productSearchHostJP);
    if (base.empty()) {
        m_lLastError = kErrorMissingUrl;
        return false;
    }
    const std::string request =
        base + "/onca/xml?Service=AWSECommerceService&Version=2007-04-11&Operation=ItemSearch&SubscriptionId=" +
        EscapeURL(m_settings.subscriptionId) + "&AssociateTag=" + EscapeURL(m_settings.associateTag) +
        "&SearchIndex=Music&Artist=" + EscapeURL(artist) + "&Keywords=" + EscapeURL(album) +
        "&ResponseGroup=Images";
    const char* response = Request(request);
    if (!response)
        return false;

    // The path is root, Items, Item, and only the first Item is examined: when it has no image
    // URL, later ones are not tried.
    CXmlReader reader(response);
    if (!EnterRoot(reader) || !EnterChild(reader, "Items") || !EnterChild(reader, "Item"))
        return false;
    // The largest picture wins; a smaller size is asked for only when the one before gave no URL.
    std::string found = ImageURL(reader, "LargeImage");
    if (found.empty())
        found = ImageURL(reader, "MediumImage");
    if (found.empty())
        found = ImageURL(reader, "SmallImage");
    if (found.empty())
        return false;
    url = std::move(found);
    return true;
}

// True means that the search gave a URL, not that a picture arrived: a failed temporary file or
// download also returns true, with `bytes` empty. When the result is false, `bytes` is left as it
// was passed in.
bool CWebLookup::DownloadAlbumArt(const std::string& artist, const std::string& album, std::vector<uint8_t>& bytes,
                                  int region)
{
    std::string url;
    if (!GetAlbumArtURL(artist, album, url, region))
        return false;
    bytes.clear();
    const auto folder = platform::net::UserTempFolder();
    const auto file = folder ? platform::net::MakeTempFile(*folder, "DIF") : std::nullopt;
    if (!file)
        return true;
    if (const long rc = m_session.DownloadToFile(url, *file); rc == platform::net::ERROR_SUCCESS) {
        std::ifstream in(*file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof())
            bytes.clear();
    } else {
        m_lLastError = rc;
    }
    // The temporary file is removed after a failed download too. The error_code form keeps a
    // failed removal from throwing, and the result is the same either way.
    std::error_code ec;
    std::filesystem::remove(*file, ec);
    return true;
}

bool CWebLookup::GetLyrics(const std::string& artist, const std::string& title, std::string& lyrics)
{
    const std::string base = BaseUrl(m_settings.lyricsHost);
    if (base.empty()) {
        m_lLastError = kErrorMissingUrl;
        return false;
    }
    const std::string auth = EscapeURL(m_settings.lyricsKey);
    const char* response =
        Request(base + "/api_search.php?auth=" + auth + "&artist=" + EscapeURL(artist) + "&songtitle=" + EscapeURL(title));
    if (!response)
        return false;

    // The search reader lives in its own block and is gone before the second Request replaces the
    // text that `response` points to. Only `hid` is carried over.
    std::string hid;
    {
        CXmlReader reader(response);
        if (!EnterRoot(reader))
            return false;
        if (!EnterChild(reader, "searchResults"))
            return false;
        // Every result is visited and each exact match overwrites `hid`, so with several exact
        // matches the last one counts.
        while (reader.FindElement("result")) {
            if (platform::win::EqualsNoCase(reader.GetCurrentAttribute("exactMatch"), "true"))
                hid = reader.GetCurrentAttribute("hid");
        }
    }
    // Nothing has been written to `lyrics` yet, so without an exact match the answer depends on
    // what the caller passed in. LookupLyrics clears the text first and therefore gets false.
    if (hid.empty())
        return !lyrics.empty();

    // The hid comes from the reply: escaped, it can only ever be the value of its parameter.
    response = Request(base + "/api_lyrics.php?auth=" + auth + "&hid=" + EscapeURL(hid));
    if (!response)
        return false;
    CXmlReader reader(response);
    if (!EnterRoot(reader) || !EnterChild(reader, "lyric"))
        return false;
    // Each text element replaces the one before, so the last one is kept and decides the result.
    while (reader.FindElement("text")) {
        lyrics = reader.GetCurrentData();
        // The service ends its lines with "&#xD;" before the line feed; the reader decodes it
        // to a carriage return, which lyrics shown here do not keep.
        RemoveAll(lyrics, "\r");
    }
    return !lyrics.empty();
}

// ---- Free look-ups ----

void LookupLyrics(const std::string& artist, const std::string& title, std::string& lyrics)
{
    // The result of GetLyrics is not needed: the text is cleared first, so an empty `lyrics`
    // afterwards stands for any failure.
    lyrics.clear();
    CWebLookup lookup;
    lookup.GetLyrics(artist, title, lyrics);
}

// The second region is tried only when the first yields no picture URL. A URL whose download fails
// ends the look-up with true and empty bytes, so callers must check the bytes as well.
bool LookupAlbumArt(const std::string& artist, const std::string& album, std::vector<uint8_t>& bytes)
{
    CWebLookup lookup;
    return lookup.DownloadAlbumArt(artist, album, bytes, kRegionUS) ||
           lookup.DownloadAlbumArt(artist, album, bytes, kRegionJP);
}

// ---- CLibraryWebLookups ----

void CLibraryWebLookups::InsertThumbnail(CMediaLibrary& library, CMediaItem& item, const std::vector<uint8_t>& bytes)
{
    m_thumbnails.InsertThumbnail(library, item, bytes);
}

void CLibraryWebLookups::FindLocalArtwork(CMediaLibrary& library, CMediaItem& item)
{
    m_thumbnails.FindLocalArtwork(library, item);
}

// The kind is compared as a whole, not as a bit, so an audio item with further bits set is
// skipped. Empty bytes after a failed download are stopped by LooksLikePicture, and what gets
// stored is the output of StoredPictureOf, not the downloaded data.
void CLibraryWebLookups::FetchWebArtwork(CMediaLibrary& library, CMediaItem& item)
{
    if (item.m_lKind != LibraryKind::Audio)
        return;
    std::vector<uint8_t> bytes;
    if (!LookupAlbumArt(item.m_strArtist, item.m_strAlbum, bytes) || !LooksLikePicture(bytes))
        return;
    const std::vector<uint8_t> stored = library::StoredPictureOf(bytes, 0);
    if (stored.empty())
        return;
    InsertThumbnail(library, item, stored);
}

// The leading :: picks the free function; without it each member would call itself without end.
bool CLibraryWebLookups::IsArtworkLookupEnabled() { return ::IsArtworkLookupEnabled(); }
bool CLibraryWebLookups::IsLyricsLookupEnabled() { return ::IsLyricsLookupEnabled(); }

// Creates its own CWebLookup through the free function, so no session or reply is shared between
// calls; an empty text means no lyrics.
std::string CLibraryWebLookups::LookupLyrics(const std::string& artist, const std::string& title)
{
    std::string lyrics;
    ::LookupLyrics(artist, title, lyrics);
    return lyrics;
}
