#pragma once
// Timers by id on a window, as SetTimer/KillTimer give them: setting an id that runs restarts
// it with the new period; every expiry calls the owner's handler with the id until the id is
// killed. Lives on the user-interface thread with its owner.
#include <cstdint>
#include <functional>
#include <map>

#include <QObject>

class QTimer;

namespace platform::ui {

class TimerSet : public QObject {
public:
    using Handler = std::function<void(uint32_t id)>;
    explicit TimerSet(Handler handler, QObject* parent = nullptr);
    ~TimerSet() override;

    // Starts (or restarts) the id with the period; returns the id (0 is refused and gives 0).
    uint32_t SetTimer(uint32_t id, uint32_t milliseconds);
    // Stops the id; false when it was not running.
    bool KillTimer(uint32_t id);
    bool IsRunning(uint32_t id) const;
    // The period of a running id, 0 when it is not running.
    uint32_t Interval(uint32_t id) const;
    // Expires the id now as if its period had passed (tests); false when it is not running.
    bool Fire(uint32_t id);

private:
    Handler m_handler;
    std::map<uint32_t, QTimer*> m_timers;
};

} // namespace platform::ui
