// Window records: geometry in parent and screen coordinates, moves, the procedure chain and
// paints, and the monitor record.
#include "platform/win/Window.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::win;

// A child's rectangle is relative to its parent: its client size is 650 - 10 by 500 - 20, or 640
// by 480, and its origin on the screen is 100 + 10, 50 + 20.
TEST(WindowRecord, PlacesChildrenInTheirParentsAndOnTheScreen)
{
    Window top(nullptr, RECT{100, 50, 900, 650}, WS_VISIBLE);
    Window area(&top, RECT{10, 20, 650, 500}, WS_CHILD | WS_VISIBLE, 1001);
    EXPECT_EQ(area.GetClientRect(), (RECT{0, 0, 640, 480}));
    EXPECT_EQ(area.ClientToScreen({0, 0}), (POINT{110, 70}));
    EXPECT_EQ(area.GetDlgCtrlID(), 1001);

    struct Move {
        RECT to;
        uint32_t flags;
        RECT expected;
        bool repaint;
    };
    // Each move starts from the result of the one before, so the order matters. Without sizing,
    // {5, 5, 1, 1} keeps 640 by 360 and ends at 645, 365. Without moving, 320 by 240 stays at 5,
    // 5. The last one changes only the position and needs no paint.
    const Move moves[] = {
        {{0, 60, 640, 420}, SWP_NOACTIVATE, {0, 60, 640, 420}, true},
        {{5, 5, 1, 1}, SWP_NOSIZE, {5, 5, 645, 365}, false},
        {{0, 0, 320, 240}, SWP_NOMOVE, {5, 5, 325, 245}, true},
        {{7, 9, 327, 249}, SWP_NOZORDER, {7, 9, 327, 249}, false},
    };
    for (const Move& m : moves) {
        // Takes any pending paint, so that the flag checked below comes from this move alone.
        area.BeginPaint();
        area.SetWindowPos(m.to, m.flags);
        EXPECT_EQ(area.GetWindowRectInParent(), m.expected) << m.flags;
        EXPECT_EQ(area.IsPaintPending(), m.repaint) << "a new size needs a paint";
    }
}

TEST(WindowRecord, ProceduresChainAndPaintsAreRecorded)
{
    Window area(nullptr, RECT{0, 0, 64, 48});
    EXPECT_EQ(area.SendMessage(WM_DISPLAYCHANGE), 0) << "no procedure: the default answer";
    area.UpdateWindow();
    EXPECT_FALSE(area.IsPaintPending()) << "the default paint takes the pending paint";

    int seen = 0;
    area.SetProcedure([&](Window&, uint32_t message, uintptr_t, intptr_t) -> intptr_t {
        ++seen;
        return message == WM_DISPLAYCHANGE ? 7 : 0;
    });
    // Setting a procedure returns the one it replaces. The new one does not call it by itself;
    // chaining is left to whoever holds the returned procedure.
    auto old = area.SetProcedure([&](Window& w, uint32_t message, uintptr_t wp, intptr_t lp) -> intptr_t {
        if (message != WM_PAINT)
            return 0;
        PaintDC dc = w.BeginPaint();
        dc.FillSolidRect(dc.rcPaint, RGB(0, 0, 0));
        w.EndPaint(dc);
        return wp + lp;
    });
    ASSERT_TRUE(old);
    EXPECT_EQ(old(area, WM_DISPLAYCHANGE, 0, 0), 7) << "the previous procedure can be chained";
    area.Invalidate();
    EXPECT_EQ(area.InvalidateCount(), 1u);
    area.UpdateWindow();
    ASSERT_EQ(area.LastPaint().size(), 1u);
    // The paint rectangle covers the whole client area, and RGB(0, 0, 0) is recorded as the colour
    // 0.
    EXPECT_EQ(area.LastPaint()[0], (PaintDC::Fill{RECT{0, 0, 64, 48}, 0}));
    area.UpdateWindow();
    EXPECT_EQ(seen, 1) << "nothing pending: no second paint";

    area.ShowWindow(SW_HIDE);
    EXPECT_FALSE(area.IsWindowVisible());
    area.ShowWindow(SW_SHOW);
    EXPECT_TRUE(area.IsWindowVisible());
    EXPECT_TRUE(area.IsPaintPending()) << "shown again: painted again";
}

TEST(MonitorRecord, IsAFixedFullHdScreenUntilOneIsGiven)
{
    // The record is shared by the whole process, so it is reset first, in case another test
    // changed it, and again at the end.
    ResetMonitorInfo();
    MonitorInfo info = GetMonitorInfo();
    EXPECT_EQ(info.rcMonitor, (RECT{0, 0, 1920, 1080}));
    EXPECT_TRUE(info.primary);
    // This changes a local copy; the shared record follows only with SetMonitorInfo.
    info.rcMonitor = RECT{0, 0, 2560, 1440};
    SetMonitorInfo(info);
    EXPECT_EQ(GetMonitorInfo().rcMonitor.right, 2560);
    ResetMonitorInfo();
    EXPECT_EQ(GetMonitorInfo().rcMonitor.right, 1920);
}

} // namespace
