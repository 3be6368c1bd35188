/*
 * Turns SSDP datagrams into messages and back, and works out which announced targets a search
 * reaches. Incoming text goes through ParseSsdpMessage, which yields a kind and a header list; an
 * M-SEARCH then passes ReadSearch, and MatchSearch compares the target it asks for with the
 * device's own, giving pairs that FormatSearchResponse can write out. Announcements and outgoing
 * searches go straight from arguments to text. Nothing is carried from one call to the next except
 * the SERVER string, which is built once.
 */
#include "platform/upnp/SsdpMessage.h"

#include "platform/upnp/TextUtil.h"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace platform::upnp {

// Scans in arrival order, so a repeated header yields its first value. The pointer refers into
// `headers` and goes stale when that vector changes or the message is destroyed.
const std::string* SsdpMessage::Header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (EqualsNoCase(key, name))
            return &value;
    return nullptr;
}

namespace {

// Splits off the next line (without its CRLF or LF); false when no line ending is left.
bool NextLine(std::string_view& rest, std::string_view& line)
{
    const size_t end = rest.find('\n');
    // A last piece without LF does not count as a line, so a datagram cut off in its headers fails
    // in ParseSsdpMessage.
    if (end == std::string_view::npos)
        return false;
    line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    rest.remove_prefix(end + 1);
    return true;
}

bool ParseStartLine(std::string_view line, SsdpMessage& message)
{
    if (line == "M-SEARCH * HTTP/1.1" || line == "M-SEARCH * HTTP/1.0") {
        message.kind = SsdpKind::MSearch;
        return true;
    }
    if (line == "NOTIFY * HTTP/1.1" || line == "NOTIFY * HTTP/1.0") {
        message.kind = SsdpKind::Notify;
        return true;
    }
    // The length test keeps the status, at offsets 9 to 11, inside the view. In "HTTP/1.1 200 OK"
    // the number ends right after "200" and line[12] is a space; "HTTP/1.1 2000" fails because
    // line[12] is '0'.
    if (line.size() >= 12 && (line.starts_with("HTTP/1.1 ") || line.starts_with("HTTP/1.0 "))) {
        int status = 0;
        const char* first = line.data() + 9;
        const auto [end, ec] = std::from_chars(first, first + 3, status);
        if (ec != std::errc() || end != first + 3 || (line.size() > 12 && line[12] != ' '))
            return false;
        message.kind = SsdpKind::Response;
        message.status = status;
        return true;
    }
    return false;
}

// The version number at the end of "urn:domain:device:Type:3"; -1 when there is none.
int TypeVersion(std::string_view type, std::string_view& stem)
{
    const size_t colon = type.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= type.size())
        return -1;
    int version = 0;
    const auto [end, ec] = std::from_chars(type.data() + colon + 1, type.data() + type.size(), version);
    // The number has to run to the end of the text, so "Type:1x" gives -1. On that path `stem` is
    // left untouched.
    if (ec != std::errc() || end != type.data() + type.size() || version < 1)
        return -1;
    // The stem keeps its colon: "urn:domain:device:Type:3" gives "urn:domain:device:Type:" and 3.
    // It is a view into the caller's text and must not outlive it.
    stem = type.substr(0, colon + 1);
    return version;
}

} // namespace

std::optional<SsdpMessage> ParseSsdpMessage(std::string_view datagram)
{
    if (datagram.size() > kMaxSsdpDatagram || datagram.find('\0') != std::string_view::npos)
        return std::nullopt;
    SsdpMessage message;
    std::string_view rest = datagram;
    std::string_view line;
    if (!NextLine(rest, line) || !ParseStartLine(line, message))
        return std::nullopt;
    while (true) {
        if (!NextLine(rest, line))
            return std::nullopt;   // no empty line ends the headers
        // Whatever follows the empty line is ignored.
        if (line.empty())
            break;
        const size_t colon = line.find(':');
        // The count is checked before the append, so a 65th header fails the whole datagram.
        // Splitting at the first colon leaves later ones in the value, which a URL in LOCATION
        // needs.
        if (colon == std::string_view::npos || colon == 0 || message.headers.size() >= kMaxSsdpHeaders)
            return std::nullopt;
        const std::string_view name = Trim(line.substr(0, colon));
        if (name.empty() || name.find_first_of(" \t") != std::string_view::npos)
            return std::nullopt;
        message.headers.emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1))));
    }
    return message;
}

std::optional<SsdpSearch> ReadSearch(const SsdpMessage& message, bool multicast)
{
    if (message.kind != SsdpKind::MSearch)
        return std::nullopt;
    const std::string* man = message.Header("MAN");
    if (!man || (*man != "\"ssdp:discover\"" && *man != "ssdp:discover"))
        return std::nullopt;
    const std::string* st = message.Header("ST");
    if (!st || st->empty())
        return std::nullopt;
    SsdpSearch search;
    search.target = *st;
    const std::string* mx = message.Header("MX");
    if (mx) {
        long value = 0;
        // A malformed MX voids the search on unicast too, where leaving it out is allowed.
        if (!ParseDecimal(*mx, value))
            return std::nullopt;
        // Capped while still a long, so a huge value cannot wrap in the cast: an MX of 120 becomes
        // 5.
        search.delaySeconds = static_cast<int>(std::min<long>(value, kMaxSearchDelaySeconds));
    } else if (multicast) {
        return std::nullopt;
    }
    return search;
}

std::vector<SsdpTarget> MatchSearch(const std::vector<SsdpTarget>& targets, std::string_view searchTarget)
{
    std::vector<SsdpTarget> found;
    if (searchTarget == "ssdp:all")
        return targets;
    std::string_view searchStem;
    const int searchVersion = TypeVersion(searchTarget, searchStem);
    for (const SsdpTarget& target : targets) {
        // An exact match keeps the target's own pair and skips the version test, so one target
        // gives at most one answer.
        if (target.type == searchTarget) {
            found.push_back(target);
            continue;
        }
        // A device of version 2 also answers a search for version 1 of its type.
        std::string_view stem;
        const int version = TypeVersion(target.type, stem);
        // An unversioned search has searchVersion -1 and stops here. The "urn:" test keeps out
        // other types whose last part happens to be a number, such as a "uuid:" ending in digits.
        if (searchVersion > 0 && version >= searchVersion && stem == searchStem && stem.starts_with("urn:")) {
            SsdpTarget answer;
            answer.type = std::string(searchTarget);
            // Keeps the USN up to "::" and appends the searched type:
            // "uuid:X::urn:domain:device:Type:2" becomes "uuid:X::urn:domain:device:Type:1" for a
            // version 1 search. Without "::" the whole USN is the prefix.
            answer.usn = target.usn.substr(0, target.usn.find("::")) + "::" + answer.type;
            found.push_back(std::move(answer));
        }
    }
    return found;
}

std::string HttpDate(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Fixed English names, because strftime would follow the process locale. The order matches
    // tm_wday (0 is Sunday) and tm_mon (0 is January).
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

const std::string& ServerHeaderValue()
{
    // Built on the first call; C++ makes this initialisation safe between threads, and later calls
    // return the same string.
    static const std::string value = [] {
        utsname name{};
        std::string os = "Linux/unknown";
        if (uname(&name) == 0) {
            std::string release = name.release;
            // Only the leading version numbers: nothing that could upset a header parser.
            release = release.substr(0, release.find_first_not_of("0123456789."));
            // A release of "6.1.0-18-generic" has been cut to "6.1.0" by now; one that does not
            // start with a digit or dot is empty and becomes "unknown".
            os = std::string(name.sysname) + "/" + (release.empty() ? "unknown" : release);
        }
        return os + " UPnP/1.0 Zorvan-UPnP-Host/1.0";
    }();
    return value;
}

// The empty line at the end is required: ParseSsdpMessage rejects a message without it. HOST
// carries the port passed in, so it follows a changed SSDP port.
std::string FormatAlive(const SsdpTarget& target, const std::string& location, int maxAge, uint16_t ssdpPort)
{
    return "NOTIFY * HTTP/1.1\r\n"
           "HOST: " + std::string(kSsdpMulticastAddress) + ":" + std::to_string(ssdpPort) + "\r\n"
           "CACHE-CONTROL: max-age=" + std::to_string(maxAge) + "\r\n"
           "LOCATION: " + location + "\r\n"
           "NT: " + target.type + "\r\n"
           "NTS: ssdp:alive\r\n"
           "SERVER: " + ServerHeaderValue() + "\r\n"
           "USN: " + target.usn + "\r\n"
           "\r\n";
}

std::string FormatByebye(const SsdpTarget& target, uint16_t ssdpPort)
{
    return "NOTIFY * HTTP/1.1\r\n"
           "HOST: " + std::string(kSsdpMulticastAddress) + ":" + std::to_string(ssdpPort) + "\r\n"
           "NT: " + target.type + "\r\n"
           "NTS: ssdp:byebye\r\n"
           "USN: " + target.usn + "\r\n"
           "\r\n";
}

// The type goes out as ST, where announcements use NT. For a versioned match it must therefore be
// the searched type, as MatchSearch sets it.
std::string FormatSearchResponse(const SsdpTarget& target, const std::string& location, int maxAge,
                                 std::chrono::system_clock::time_point now)
{
    return "HTTP/1.1 200 OK\r\n"
           "CACHE-CONTROL: max-age=" + std::to_string(maxAge) + "\r\n"
           "DATE: " + HttpDate(now) + "\r\n"
           "EXT:\r\n"
           "LOCATION: " + location + "\r\n"
           "SERVER: " + ServerHeaderValue() + "\r\n"
           "ST: " + target.type + "\r\n"
           "USN: " + target.usn + "\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

// MX is written as given; the cap is applied by ReadSearch on the receiving side.
std::string FormatSearch(std::string_view searchTarget, int delaySeconds, uint16_t ssdpPort)
{
    return "M-SEARCH * HTTP/1.1\r\n"
           "HOST: " + std::string(kSsdpMulticastAddress) + ":" + std::to_string(ssdpPort) + "\r\n"
           "MAN: \"ssdp:discover\"\r\n"
           "MX: " + std::to_string(delaySeconds) + "\r\n"
           "ST: " + std::string(searchTarget) + "\r\n"
           "\r\n";
}

} // namespace platform::upnp
