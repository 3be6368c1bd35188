/*
 * Takes over a window record by swapping its procedure for one that routes paints and display
 * changes to the attached editor. SubclassWindow keeps the old procedure, WindowProc falls back on
 * it for other messages, and DestroyWindow hands it back.
 */
#include "graphs/Wnd4DSPlayer.h"

#include "graphs/DShowMediaEditor.h"

namespace bnx {

using namespace platform::win;

CWnd4DSPlayer::~CWnd4DSPlayer()
{
    DestroyWindow();
}

bool CWnd4DSPlayer::SubclassWindow(HWND window)
{
    if (!window || m_hWnd)
        return false;
    m_hWnd = window;
    // The lambda captures this, so the record must get its old procedure back before this object
    // goes; the destructor sees to that.
    m_oldProcedure = window->SetProcedure(
        [this](Window& w, uint32_t message, uintptr_t wParam, intptr_t lParam) { return WindowProc(w, message, wParam, lParam); });
    return true;
}

void CWnd4DSPlayer::DestroyWindow()
{
    if (!m_hWnd)
        return;
    m_hWnd->SetProcedure(std::move(m_oldProcedure));
    m_oldProcedure = nullptr;
    m_hWnd->ShowWindow(SW_HIDE);
    m_hWnd = nullptr;
}

intptr_t CWnd4DSPlayer::WindowProc(Window& window, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    switch (message) {
    case WM_PAINT:
        if (m_pEditor) {
            m_pEditor->OnPaint(&window);
        } else {
            PaintDC dc = window.BeginPaint();
            window.EndPaint(dc);
        }
        return 0;
    case WM_DISPLAYCHANGE:
        if (m_pEditor)
            m_pEditor->OnDisplayChange();
        return 1;
    default:
        return m_oldProcedure ? m_oldProcedure(window, message, wParam, lParam) : 0;
    }
}

} // namespace bnx
