/*
 * Keeps the geometry, style and paint state of window records, and one monitor record shared
 * behind a lock. Invalidate marks a record, UpdateWindow turns the mark into WM_PAINT through
 * SendMessage, and BeginPaint and EndPaint clear the mark and store the fills. Resizing a record
 * or showing a hidden one sets the mark again.
 */
#include "platform/win/Window.h"

#include <mutex>
#include <utility>

namespace platform::win {

Window::Window(Window* parent, const RECT& rect, uint32_t style, int id)
    : m_parent(parent), m_rect(rect), m_style(style), m_id(id)
{
}

RECT Window::GetClientRect() const
{
    return RECT{0, 0, m_rect.right - m_rect.left, m_rect.bottom - m_rect.top};
}

POINT Window::ClientToScreen(POINT p) const
{
    // Point (5, 5) in a child at (10, 20) whose parent sits at (100, 100) becomes (115, 125).
    for (const Window* w = this; w; w = w->m_parent) {
        p.x += w->m_rect.left;
        p.y += w->m_rect.top;
    }
    return p;
}

void Window::SetWindowPos(const RECT& rect, uint32_t flags)
{
    const RECT old = m_rect;
    RECT next = old;
    if (!(flags & SWP_NOMOVE)) {
        next.left = rect.left;
        next.top = rect.top;
    }
    // With SWP_NOSIZE the old extent follows the new corner: {10, 10, 110, 60} moved to (50, 50)
    // becomes {50, 50, 150, 100}.
    const int32_t width = (flags & SWP_NOSIZE) ? old.right - old.left : rect.right - rect.left;
    const int32_t height = (flags & SWP_NOSIZE) ? old.bottom - old.top : rect.bottom - rect.top;
    next.right = next.left + width;
    next.bottom = next.top + height;
    m_rect = next;
    if (width != old.right - old.left || height != old.bottom - old.top)
        Invalidate();
}

void Window::ModifyStyle(uint32_t remove, uint32_t add)
{
    // Bits are removed first, so a bit named in both masks ends up set.
    m_style = (m_style & ~remove) | add;
}

void Window::ShowWindow(int command)
{
    if (command == SW_HIDE) {
        m_style &= ~WS_VISIBLE;
        return;
    }
    if (!(m_style & WS_VISIBLE))
        Invalidate();
    m_style |= WS_VISIBLE;
}

Window::Procedure Window::SetProcedure(Procedure procedure)
{
    return std::exchange(m_procedure, std::move(procedure));
}

intptr_t Window::SendMessage(uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    if (m_procedure)
        return m_procedure(*this, message, wParam, lParam);
    if (message == WM_PAINT) {
        PaintDC dc = BeginPaint();
        EndPaint(dc);
    }
    return 0;
}

void Window::UpdateWindow()
{
    if (m_paintPending)
        SendMessage(WM_PAINT);
}

PaintDC Window::BeginPaint()
{
    // Cleared before the painter draws, so an Invalidate made during the paint leaves another one
    // pending.
    m_paintPending = false;
    PaintDC dc;
    dc.window = this;
    dc.rcPaint = GetClientRect();
    return dc;
}

void Window::EndPaint(PaintDC& dc)
{
    m_lastPaint = std::move(dc.fills);
    dc.fills.clear();
}

namespace {

MonitorInfo Headless()
{
    MonitorInfo info;
    info.rcMonitor = RECT{0, 0, 1920, 1080};
    info.rcWork = info.rcMonitor;
    info.primary = true;
    info.device = "\\\\.\\DISPLAY1";
    return info;
}

std::mutex g_monitorLock;
MonitorInfo g_monitor = Headless();

} // namespace

MonitorInfo GetMonitorInfo()
{
    // The copy is made before the lock is released, so a reader cannot see a half-written record.
    std::lock_guard lock(g_monitorLock);
    return g_monitor;
}

void SetMonitorInfo(const MonitorInfo& info)
{
    std::lock_guard lock(g_monitorLock);
    g_monitor = info;
}

void ResetMonitorInfo()
{
    SetMonitorInfo(Headless());
}

} // namespace platform::win
