/*
 * Matches command ids against two lists kept in insertion order, inclusive ranges for running
 * commands and single ids for item state, and passes what it cannot match to the next router, so a
 * chain must not loop back on itself.
 */
#include "platform/ui/CommandRouter.h"

namespace platform::ui {

void CommandRouter::On(uint32_t id, Handler handler)
{
    // Stored as a range of one, so 57 becomes 57 to 57 and Route needs a single test.
    m_entries.push_back({id, id, [h = std::move(handler)](uint32_t) { h(); }});
}

void CommandRouter::OnRange(uint32_t first, uint32_t last, RangeHandler handler)
{
    m_entries.push_back({first, last, std::move(handler)});
}

void CommandRouter::OnUpdate(uint32_t id, UpdateHandler handler)
{
    m_updates.emplace_back(id, std::move(handler));
}

bool CommandRouter::Route(uint32_t id)
{
    for (const auto& e : m_entries) {
        if (id >= e.first && id <= e.last) {
            m_routed.push_back(id);
            // Copy first: a handler may add handlers and so move the vector.
            auto handler = e.handler;
            handler(id);
            return true;
        }
    }
    // An id handled further down is recorded in that router's m_routed, not in this one's.
    return m_next ? m_next->Route(id) : false;
}

CommandState CommandRouter::Update(uint32_t id) const
{
    CommandState state;
    for (const auto& [uid, handler] : m_updates) {
        if (uid == id) {
            handler(state);
            return state;
        }
    }
    if (m_next)
        return m_next->Update(id);
    return state;
}

bool CommandRouter::HasHandler(uint32_t id) const
{
    for (const auto& e : m_entries)
        if (id >= e.first && id <= e.last)
            return true;
    return m_next && m_next->HasHandler(id);
}

} // namespace platform::ui
