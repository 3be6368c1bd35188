/*
 * Keeps one QTimer per id, made on the first start and reused afterwards. A stopped id stays in
 * the map, so its timer's active state, not its presence there, tells whether it runs.
 */
#include "platform/ui/Timers.h"

#include <QTimer>

namespace platform::ui {

TimerSet::TimerSet(Handler handler, QObject* parent) : QObject(parent), m_handler(std::move(handler)) {}

TimerSet::~TimerSet() = default;   // the QTimers are children

uint32_t TimerSet::SetTimer(uint32_t id, uint32_t milliseconds)
{
    if (id == 0)
        return 0;
    QTimer*& timer = m_timers[id];
    if (!timer) {
        timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this, id] {
            if (m_handler)
                m_handler(id);
        });
    }
    // start() on an active QTimer begins its period anew. The period is capped because QTimer
    // takes an int: 0xFFFFFFFF would turn into -1, so it becomes 0x7FFFFFFF.
    timer->start(int(std::min<uint32_t>(milliseconds, 0x7FFFFFFF)));
    return id;
}

bool TimerSet::KillTimer(uint32_t id)
{
    auto it = m_timers.find(id);
    if (it == m_timers.end() || !it->second->isActive())
        return false;
    it->second->stop();
    return true;
}

bool TimerSet::IsRunning(uint32_t id) const
{
    auto it = m_timers.find(id);
    return it != m_timers.end() && it->second->isActive();
}

uint32_t TimerSet::Interval(uint32_t id) const
{
    return IsRunning(id) ? uint32_t(m_timers.at(id)->interval()) : 0;
}

bool TimerSet::Fire(uint32_t id)
{
    if (!IsRunning(id))
        return false;
    if (m_handler)
        m_handler(id);
    return true;
}

} // namespace platform::ui
