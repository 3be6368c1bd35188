/*
 * Turns an event of a named source into one syslog line, or hands it to a sink that replaces
 * syslog. A source handle is a heap object carrying just the name, so it must stay registered
 * while events are reported through it. ReportEvent copies its arguments into an EventRecord, then
 * chooses sink or syslog under the lock that SetEventSink also takes.
 */
#include "platform/service/EventLog.h"

#include <syslog.h>

#include <mutex>

namespace platform::service {

class EventSource {
public:
    std::string name;
};

namespace {

std::mutex g_lock;   // openlog's identity is process-wide: one event at a time
std::function<void(const EventRecord&)> g_sink;

int PriorityOf(uint16_t type)
{
    switch (type) {
    case EVENTLOG_ERROR_TYPE:
        return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
        return LOG_WARNING;
    default:
        return LOG_INFO;
    }
}

} // namespace

EVENT_SOURCE_HANDLE RegisterEventSource(const std::string& sourceName)
{
    if (sourceName.empty())
        return nullptr;
    return new EventSource{sourceName};
}

bool DeregisterEventSource(EVENT_SOURCE_HANDLE source)
{
    if (!source)
        return false;
    delete source;
    return true;
}

std::string FormatEventMessage(const EventRecord& event)
{
    std::string text = "Event " + std::to_string(event.eventId);
    if (event.strings.empty())
        return text + ".";
    text += ":";
    for (const std::string& s : event.strings)
        text += " " + s;
    return text;
}

bool ReportEvent(EVENT_SOURCE_HANDLE source, uint16_t type, uint16_t category, uint32_t eventId,
                 const std::vector<std::string>& strings)
{
    if (!source)
        return false;
    const EventRecord event{source->name, type, category, eventId, strings};
    // The lock stays held during the sink call, so a sink must not call ReportEvent or
    // SetEventSink itself.
    std::lock_guard lock(g_lock);
    if (g_sink) {
        g_sink(event);
        return true;
    }
    openlog(source->name.c_str(), LOG_PID, LOG_DAEMON);
    // The fixed format keeps percent signs in the event's strings from being read as conversions.
    syslog(PriorityOf(type), "%s", FormatEventMessage(event).c_str());
    closelog();
    return true;
}

void SetEventSink(std::function<void(const EventRecord&)> sink)
{
    std::lock_guard lock(g_lock);
    g_sink = std::move(sink);
}

} // namespace platform::service
