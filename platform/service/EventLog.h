#pragma once
// The event log: events of a named source go to syslog under the source's name.
//
// Contract
// - RegisterEventSource opens a source by name; ReportEvent writes one event of it as one
//   syslog line, tagged with the source name and the process id, at the priority of the
//   event's type (information: LOG_INFO, warning: LOG_WARNING, error: LOG_ERR) in the daemon
//   facility. The line is "Event <id>: <strings joined by blanks>", or "Event <id>." without
//   strings. Under systemd the journal receives it with the source as SYSLOG_IDENTIFIER.
// - A source handle is owned by the caller and freed by DeregisterEventSource.
// - Every function may be called from any thread; lines never interleave.
// - SetEventSink sends the events to a function instead of syslog (tests read them there).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::service {

inline constexpr uint16_t EVENTLOG_SUCCESS = 0;
inline constexpr uint16_t EVENTLOG_ERROR_TYPE = 1;
inline constexpr uint16_t EVENTLOG_WARNING_TYPE = 2;
inline constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 4;

struct EventRecord {
    std::string source;
    uint16_t type = EVENTLOG_INFORMATION_TYPE;
    uint16_t category = 0;
    uint32_t eventId = 0;
    std::vector<std::string> strings;
};

class EventSource;
using EVENT_SOURCE_HANDLE = EventSource*;

// Null for an empty name.
EVENT_SOURCE_HANDLE RegisterEventSource(const std::string& sourceName);
// False for a null handle.
bool ReportEvent(EVENT_SOURCE_HANDLE source, uint16_t type, uint16_t category, uint32_t eventId,
                 const std::vector<std::string>& strings);
bool DeregisterEventSource(EVENT_SOURCE_HANDLE source);

// The syslog text of an event (see the contract).
std::string FormatEventMessage(const EventRecord& event);

// While `sink` is set, events go to it (on the reporting thread) and not to syslog; an empty
// function restores syslog.
void SetEventSink(std::function<void(const EventRecord&)> sink);

} // namespace platform::service
