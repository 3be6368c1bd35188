#pragma once
// SSDP datagrams: parsing what arrives on the SSDP port and writing what the host sends.
//
// Contract
// - ParseSsdpMessage reads one datagram (at most kMaxSsdpDatagram bytes) of the HTTP-over-UDP
//   form: a start line, header lines, an empty line. It accepts the three kinds that SSDP
//   uses (M-SEARCH and NOTIFY requests with the target "*", and "HTTP/1.x 200" responses)
//   and rejects anything else, a header line without a colon, more than kMaxSsdpHeaders
//   headers and NUL bytes with nullopt; it never reads past the datagram. Lines may end in
//   CRLF or LF. Header names compare without regard to ASCII case; values are trimmed.
// - The Format functions build complete datagrams from their arguments; they take values
//   the host made itself (no CR or LF inside).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::upnp {

inline constexpr size_t kMaxSsdpDatagram = 8192;
inline constexpr size_t kMaxSsdpHeaders = 64;
inline constexpr const char* kSsdpMulticastAddress = "239.255.255.250";
// The longest delay a search may ask for; larger MX values count as this.
inline constexpr int kMaxSearchDelaySeconds = 5;

enum class SsdpKind { MSearch, Notify, Response };

struct SsdpMessage {
    SsdpKind kind = SsdpKind::MSearch;
    int status = 0;   // responses only
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name (any case); null when absent.
    const std::string* Header(std::string_view name) const;
};

std::optional<SsdpMessage> ParseSsdpMessage(std::string_view datagram);

// What a valid M-SEARCH asks for.
struct SsdpSearch {
    std::string target;   // ST
    int delaySeconds = 0; // MX, capped at kMaxSearchDelaySeconds; 0 when absent on a unicast search
};
// Checks an M-SEARCH: MAN "ssdp:discover" (quoted or not), a non-empty ST, and for a search
// sent to the multicast group an MX of 0 or more. nullopt when the search is not valid.
std::optional<SsdpSearch> ReadSearch(const SsdpMessage& message, bool multicast);

// One (NT or ST, USN) pair that the host announces and answers for.
struct SsdpTarget {
    std::string type;   // "upnp:rootdevice", "uuid:...", "urn:...:device:X:1", "urn:...:service:Y:1"
    std::string usn;    // "uuid:...::upnp:rootdevice", "uuid:..." (for the UDN itself), ...
};

// The targets of a search target among a device's announced ones: all of them for ssdp:all,
// otherwise those whose type equals the search target, or that are the same device or
// service type in the same or a higher version (then answered with the searched type).
std::vector<SsdpTarget> MatchSearch(const std::vector<SsdpTarget>& targets, std::string_view searchTarget);

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpDate(std::chrono::system_clock::time_point when);
// "<OS>/<release> UPnP/1.0 Zorvan-UPnP-Host/1.0", the SERVER value of every host message.
const std::string& ServerHeaderValue();

std::string FormatAlive(const SsdpTarget& target, const std::string& location, int maxAge, uint16_t ssdpPort);
std::string FormatByebye(const SsdpTarget& target, uint16_t ssdpPort);
std::string FormatSearchResponse(const SsdpTarget& target, const std::string& location, int maxAge,
                                 std::chrono::system_clock::time_point now);
std::string FormatSearch(std::string_view searchTarget, int delaySeconds, uint16_t ssdpPort);

} // namespace platform::upnp
