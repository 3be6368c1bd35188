#pragma once
// CWnd4DSPlayer: the editor's video child window. It takes a placeholder window record over
// (its procedure is replaced and put back when the child goes) and passes the paints and the
// display changes of that record to the editor attached to it.
//
// Contract
// - Used on the UI thread only, like the records it takes over.
// - The placeholder record stays its maker's: the child borrows it from SubclassWindow until
//   DestroyWindow (or its own end), which gives the record its old procedure back and hides it.
// - The attached editor is borrowed; it detaches itself (AttachEditor(nullptr)) before it goes.
// - WM_PAINT: the editor's OnPaint, or a plain paint without an editor; WM_DISPLAYCHANGE: the
//   editor's OnDisplayChange, answered 1. Other messages go to the record's old procedure.
#include "platform/win/Window.h"

namespace bnx {

class CDShowMediaEditor;

class CWnd4DSPlayer {
public:
    CWnd4DSPlayer() = default;
    ~CWnd4DSPlayer();
    CWnd4DSPlayer(const CWnd4DSPlayer&) = delete;
    CWnd4DSPlayer& operator=(const CWnd4DSPlayer&) = delete;

    // Takes the record over; false for a null record or when a record is already held.
    bool SubclassWindow(platform::win::HWND window);
    // Lets the record go: old procedure back, hidden. Nothing without a record.
    void DestroyWindow();
    platform::win::HWND GetSafeHwnd() const { return m_hWnd; }

    void AttachEditor(CDShowMediaEditor* editor) { m_pEditor = editor; }
    CDShowMediaEditor* GetEditor() const { return m_pEditor; }

private:
    intptr_t WindowProc(platform::win::Window& window, uint32_t message, uintptr_t wParam, intptr_t lParam);

    platform::win::HWND m_hWnd = nullptr;
    platform::win::Window::Procedure m_oldProcedure;
    CDShowMediaEditor* m_pEditor = nullptr;
};

} // namespace bnx
