#pragma once
// Window records and the monitor record: what the program's own code knows of a window when no
// windowing system stands under it. A record has a rectangle in its parent's client coordinates
// (screen coordinates for a record without a parent), a style (the visible flag among it), an
// owner, a control id, a pending-paint flag and a procedure that receives the messages sent to
// it. The player's Qt shim binds records to widgets; headless, the records are the windows.
//
// Contract
// - A record is used on the thread that made it (the UI thread). Nothing here locks, except
//   the monitor record, which a renderer's thread may read.
// - A record does not own its parent, owner or children; whoever made a record keeps it alive
//   at least as long as any record that names it as parent or owner.
// - SendMessage calls the procedure at once on the caller's thread; without a procedure the
//   default answer is 0 (WM_PAINT: the pending paint is taken).
// - A paint is BeginPaint ... EndPaint: BeginPaint takes the pending paint, the painter draws
//   into the PaintDC (solid fills are recorded), EndPaint keeps the DC's fills as the record's
//   last paint, which the Qt shim copies to the screen and tests read.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::win {

struct RECT {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    friend bool operator==(const RECT&, const RECT&) = default;
};
static_assert(sizeof(RECT) == 16);

struct POINT {
    int32_t x = 0, y = 0;
    friend bool operator==(const POINT&, const POINT&) = default;
};

inline bool PtInRect(const RECT& r, POINT p)
{
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

inline constexpr uint32_t WM_PAINT = 0x000F;
inline constexpr uint32_t WM_DISPLAYCHANGE = 0x007E;

inline constexpr uint32_t WS_CHILD = 0x40000000;
inline constexpr uint32_t WS_VISIBLE = 0x10000000;
inline constexpr uint32_t WS_CLIPSIBLINGS = 0x04000000;

inline constexpr uint32_t SWP_NOSIZE = 0x0001;
inline constexpr uint32_t SWP_NOMOVE = 0x0002;
inline constexpr uint32_t SWP_NOZORDER = 0x0004;
inline constexpr uint32_t SWP_NOACTIVATE = 0x0010;

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;

using COLORREF = uint32_t;   // 0x00BBGGRR
inline constexpr COLORREF RGB(uint8_t r, uint8_t g, uint8_t b)
{
    return static_cast<COLORREF>(r) | static_cast<COLORREF>(g) << 8 | static_cast<COLORREF>(b) << 16;
}

class Window;
using HWND = Window*;

// What a painter drew during one paint, in the window's client coordinates.
struct PaintDC {
    struct Fill {
        RECT rect;
        COLORREF colour = 0;
        friend bool operator==(const Fill&, const Fill&) = default;
    };
    HWND window = nullptr;
    RECT rcPaint;   // the whole client rectangle: records repaint whole
    std::vector<Fill> fills;
    void FillSolidRect(const RECT& rect, COLORREF colour) { fills.push_back({rect, colour}); }
};
using HDC = PaintDC*;

class Window {
public:
    // The procedure of a record: its message handling. Returns the message's answer.
    using Procedure = std::function<intptr_t(Window& window, uint32_t message, uintptr_t wParam, intptr_t lParam)>;

    // `rect` is in the parent's client coordinates (screen coordinates without a parent).
    explicit Window(Window* parent = nullptr, const RECT& rect = {}, uint32_t style = WS_CHILD | WS_VISIBLE,
                    int id = 0);
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    Window* GetParent() const { return m_parent; }
    int GetDlgCtrlID() const { return m_id; }
    Window* GetOwner() const { return m_owner; }
    void SetOwner(Window* owner) { m_owner = owner; }

    // The rectangle in the parent's client coordinates.
    RECT GetWindowRectInParent() const { return m_rect; }
    // (0, 0, width, height).
    RECT GetClientRect() const;
    // A client point in screen coordinates (the parents' offsets added up).
    POINT ClientToScreen(POINT p) const;
    // Moves and sizes the record (SWP_NOMOVE / SWP_NOSIZE keep that part) and marks it for
    // a paint when its size changed.
    void SetWindowPos(const RECT& rect, uint32_t flags);

    uint32_t GetStyle() const { return m_style; }
    void ModifyStyle(uint32_t remove, uint32_t add);
    bool IsWindowVisible() const { return (m_style & WS_VISIBLE) != 0; }
    // SW_HIDE clears the visible flag, anything else sets it (and asks for a paint).
    void ShowWindow(int command);

    // Replaces the procedure (subclassing); returns the previous one so that it can be chained
    // or put back.
    Procedure SetProcedure(Procedure procedure);
    intptr_t SendMessage(uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);

    void Invalidate() { ++m_invalidations; m_paintPending = true; }
    bool IsPaintPending() const { return m_paintPending; }
    // How often the record was invalidated since it was made.
    uint64_t InvalidateCount() const { return m_invalidations; }
    // Sends WM_PAINT when a paint is pending.
    void UpdateWindow();

    PaintDC BeginPaint();
    void EndPaint(PaintDC& dc);
    const std::vector<PaintDC::Fill>& LastPaint() const { return m_lastPaint; }

private:
    Window* m_parent;
    Window* m_owner = nullptr;
    RECT m_rect;
    uint32_t m_style;
    int m_id;
    Procedure m_procedure;
    bool m_paintPending = true;
    uint64_t m_invalidations = 0;
    std::vector<PaintDC::Fill> m_lastPaint;
};

// The one monitor the program knows: the screen the Qt shim reports, or a fixed 1920x1080
// display at (0, 0) when it reports none (headless).
struct MonitorInfo {
    RECT rcMonitor;
    RECT rcWork;
    bool primary = true;
    std::string device;   // "\\.\DISPLAY1"
};
MonitorInfo GetMonitorInfo();
// Replaces the monitor record (the Qt shim, tests); thread-safe.
void SetMonitorInfo(const MonitorInfo& info);
// Back to the headless record.
void ResetMonitorInfo();

} // namespace platform::win
