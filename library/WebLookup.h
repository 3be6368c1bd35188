#pragma once
// Album art and lyrics from web services, looked up when a new audio item enters the library.
//
// Contract
// - CWebLookup is a plain object on the stack, one per look-up, used on one thread. It asks a
//   product-search service (two regional endpoints) for an album's picture URL and a lyrics
//   service (search, then fetch) for a song's lyrics, over platform/net's HTTP client (http and
//   https only, time-outs and a size cap from the settings).
// - Where the requests go, and the service keys they carry, are per-user settings
//   (WebLookupSettings, next to the GetArtwork and GetLyrics switches). The hosts are empty
//   until a user sets them, and a look-up whose host is empty sends nothing.
// - Every failure (settings, network, reply, download) ends a look-up with false or an empty
//   answer; nothing is logged and nothing throws but std::bad_alloc. The library carries on
//   without art or lyrics.
// - Texts are UTF-8 on both sides.
// - CLibraryWebLookups plugs the look-ups into CMediaLibrary::AddObject (LibraryLookups.h),
//   which runs them synchronously under the database lock: the time-outs bound how long an add
//   can take.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/LibraryLookups.h"
#include "platform/net/HttpClient.h"

// Per-user settings of the web look-ups: values under HKEY_CURRENT_USER\<kWebLookupKey>.
// A missing value, or one of another type, keeps the default below.
//   GetArtwork          REG_DWORD  artwork look-up on when above 0 (default on)
//   GetLyrics           REG_DWORD  lyrics look-up on when above 0 (default off)
//   ProductSearchHostUS REG_SZ     host[:port] of the product search, region 2 (default empty)
//   ProductSearchHostJP REG_SZ     host[:port] of the product search, region 1 (default empty)
//   LyricsHost          REG_SZ     host[:port] of the lyrics service (default empty)
//   SubscriptionId      REG_SZ     the product search's subscription id
//   AssociateTag        REG_SZ     the product search's associate tag
//   LyricsKey           REG_SZ     the lyrics service's auth key
//   ConnectTimeoutMs    REG_DWORD  connect time-out per request (default 10000)
//   TimeoutMs           REG_DWORD  time limit of a whole request (default 30000)
//   MaxResponseBytes    REG_DWORD  size cap of a reply or a picture (default 8 MiB)
inline constexpr const char* kWebLookupKey = "Software\\Brennix\\Zorvan\\CDDB";

struct WebLookupSettings {
    std::string productSearchHostUS;
    std::string productSearchHostJP;
    std::string lyricsHost;
    std::string subscriptionId = "Q9WLMZ4PAE7NCVUD5KRY";
    std::string associateTag = "pormelta-20";
    std::string lyricsKey = "dravuple";
    platform::net::HttpLimits limits;

    static WebLookupSettings Read();
};

// The switches (defaults when the settings cannot be read: artwork on, lyrics off).
bool IsArtworkLookupEnabled();
bool IsLyricsLookupEnabled();

// Percent-escapes UTF-8 bytes for a query: "-", ".", "0"-"9", "@", "A"-"Z", "_", "a"-"z" stay,
// every other byte becomes "%" and two lower-case hex digits ("AC/DC" -> "AC%2fDC"). The
// result fits a buffer of `bufferSize` bytes with its terminating zero: it ends before the
// first byte whose escaped form would not fit.
std::string EscapeURL(std::string_view utf8, size_t bufferSize = 2048);

class CWebLookup {
public:
    static constexpr const char* kUserAgent = "Kestrow Software HTTP Retriever 1.0";
    static constexpr long kErrorMissingUrl = -1;

    explicit CWebLookup(WebLookupSettings settings = WebLookupSettings::Read());
    CWebLookup(const CWebLookup&) = delete;
    CWebLookup& operator=(const CWebLookup&) = delete;

    // Runs a GET of `url`; the reply waits for Request to read it. False keeps the error.
    bool HttpGet(const std::string& url);
    // POSTs the first `length` bytes of `data` (all of it for -1) to `url` as a form
    // ("Content-Type: application/x-www-form-urlencoded", "Accept: */*"), with the extra
    // headers `headers` (a Content-Type among them replaces the form's).
    // The reply waits for Request to read it. False, keeping the error, when the request
    // fails or the reply's status is not 2xx (ERROR_HTTP_INVALID_SERVER_RESPONSE): nothing
    // that was posted is known to have been taken. TLS follows the URL's scheme (https),
    // with the server's certificate checked.
    bool HttpPost(const std::string& url, std::string_view data, long length = -1,
                  const platform::net::HttpHeaders& headers = {});
    // GETs `url` and returns the whole reply as a zero-terminated text (a zero byte inside it
    // ends the text), owned by this object until the next request; null on failure or for an
    // empty URL (last error kErrorMissingUrl).
    const char* Request(const std::string& url);
    // The same with `post`: HttpPost of `data` (`length` bytes, -1 for all) instead of HttpGet.
    const char* Request(const std::string& url, bool post, std::string_view data = {}, long length = -1);
    // The picture URL of an album from the product search: region 2 or region 1; the first
    // item's LargeImage, else its MediumImage, else its SmallImage URL. False for another
    // region, an unset host, a failed request, a reply without items or without a URL.
    bool GetAlbumArtURL(const std::string& artist, const std::string& album, std::string& url, int region);
    // GetAlbumArtURL, then downloads the picture through a temporary file of the user's own
    // temporary folder (removed again) into `bytes`. True once a URL was found, whether or
    // not bytes arrived (`bytes` is then empty).
    bool DownloadAlbumArt(const std::string& artist, const std::string& album, std::vector<uint8_t>& bytes,
                          int region);
    // Searches the lyrics service; the last result marked exactMatch="true" names the song,
    // whose lyrics are then fetched into `lyrics` (the last "text" element, "&#xD;" removed).
    // True when `lyrics` ends up non-empty.
    bool GetLyrics(const std::string& artist, const std::string& title, std::string& lyrics);

    // The HTTP client's error of the last failing request (platform/net codes), or
    // kErrorMissingUrl; 0 when nothing failed.
    long GetLastError() const { return m_lLastError; }

private:
    // "http://<host>" for a host setting that names a host and maybe a port, else empty.
    static std::string BaseUrl(const std::string& host);

    WebLookupSettings m_settings;
    platform::net::HttpSession m_session;
    std::string m_pending;   // the reply HttpGet received, until Request reads it
    std::string m_response;  // the last reply Request returned
    long m_lLastError = 0;
};

// Clears `lyrics`, then CWebLookup::GetLyrics on a new look-up.
void LookupLyrics(const std::string& artist, const std::string& title, std::string& lyrics);
// Album art bytes: CWebLookup::DownloadAlbumArt with region 2, and with region 1 when that
// gives false.
bool LookupAlbumArt(const std::string& artist, const std::string& album, std::vector<uint8_t>& bytes);

// The follow-up look-ups of CMediaLibrary::AddObject with the web parts filled in. The
// thumbnail parts (storing a picture, pictures beside the file) go to `thumbnails`, which
// must outlive this object. Plug in with CMediaLibrary::SetLookups.
class CLibraryWebLookups : public ILibraryLookups {
public:
    explicit CLibraryWebLookups(ILibraryLookups& thumbnails) : m_thumbnails(thumbnails) {}

    void InsertThumbnail(CMediaLibrary& library, CMediaItem& item, const std::vector<uint8_t>& bytes) override;
    void FindLocalArtwork(CMediaLibrary& library, CMediaItem& item) override;
    // Audio items only: LookupAlbumArt with the item's artist and album; a JPEG, PNG, GIF or
    // BMP picture that decodes is stored, in the library's picture format at its own size, as
    // the item's thumbnail through InsertThumbnail. Other bytes never reach the imaging kit.
    void FetchWebArtwork(CMediaLibrary& library, CMediaItem& item) override;
    bool IsArtworkLookupEnabled() override;
    bool IsLyricsLookupEnabled() override;
    std::string LookupLyrics(const std::string& artist, const std::string& title) override;

private:
    ILibraryLookups& m_thumbnails;
};
