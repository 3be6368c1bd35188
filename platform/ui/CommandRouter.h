#pragma once
// platform/ui/: the user-interface layer on Qt 6 Widgets in place of MFC and Win32 windows: command
// routing, string tables and menus, timers, message boxes, help and the skin kit.
//
// Command ids to handlers, the way a frame window routes WM_COMMAND.
//
// Handlers are tried in the order they were added: a single id, or a range of ids whose handler
// receives the id. An unhandled id goes to the next router in the chain (frame -> application).
// Update handlers say whether a menu item or button is enabled and checked before it is shown.
// A router belongs to the user-interface thread; nothing here is thread-safe.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::ui {

struct CommandState {
    bool enabled = true;
    bool checked = false;
    std::optional<std::string> text;   // replaces the item's text when set
};

class CommandRouter {
public:
    using Handler = std::function<void()>;
    using RangeHandler = std::function<void(uint32_t id)>;
    using UpdateHandler = std::function<void(CommandState&)>;

    void On(uint32_t id, Handler handler);
    void OnRange(uint32_t first, uint32_t last, RangeHandler handler);
    void OnUpdate(uint32_t id, UpdateHandler handler);
    // The router asked when none of this router's handlers takes an id (not owned).
    void SetNext(CommandRouter* next) { m_next = next; }

    // Runs the first handler of the id here or down the chain; false when none has one.
    bool Route(uint32_t id);
    // The state an item of this id shows: enabled and unchecked unless an update handler says
    // otherwise.
    CommandState Update(uint32_t id) const;
    bool HasHandler(uint32_t id) const;

    // The ids routed so far that found a handler, oldest first (tests read what a key or a
    // button did).
    const std::vector<uint32_t>& Routed() const { return m_routed; }
    void ClearRouted() { m_routed.clear(); }

private:
    struct Entry {
        uint32_t first = 0, last = 0;
        RangeHandler handler;
    };
    std::vector<Entry> m_entries;
    std::vector<std::pair<uint32_t, UpdateHandler>> m_updates;
    CommandRouter* m_next = nullptr;
    std::vector<uint32_t> m_routed;
};

} // namespace platform::ui
