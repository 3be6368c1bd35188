#pragma once
// Message boxes by string id, help pages by context id, and pop-up menus from the menu
// resource (Resources.h), on Qt Widgets. All of it runs on the user-interface thread.
//
// Tests install hooks in place of the modal parts: a message-box hook sees every box and answers
// it, a pop-up hook sees every menu (with each item's state from the router) and chooses an item
// or nothing. Without hooks the real modal Qt dialogs run.
#include "platform/ui/CommandRouter.h"
#include "platform/ui/Resources.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QWidget;
class QMenu;
class QPoint;

namespace platform::ui {

// Buttons and icons, with the Windows values so callers can pass what they know.
inline constexpr uint32_t MB_OK = 0x0;
inline constexpr uint32_t MB_OKCANCEL = 0x1;
inline constexpr uint32_t MB_YESNO = 0x4;
inline constexpr uint32_t MB_ICONERROR = 0x10;
inline constexpr uint32_t MB_ICONQUESTION = 0x20;
inline constexpr uint32_t MB_ICONWARNING = 0x30;
inline constexpr uint32_t MB_ICONINFORMATION = 0x40;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

struct MessageBoxCall {
    uint32_t stringId = 0;
    std::string text;     // the formatted text that was shown
    uint32_t flags = 0;
};
using MessageBoxHook = std::function<int(const MessageBoxCall&)>;
// Replaces the modal box (empty hook: the real one again). Returns the previous hook.
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);

// Shows the string of `id` formatted with `args`; returns the button pressed (IDOK ...).
int MessageBoxById(QWidget* parent, uint32_t id, uint32_t flags = MB_OK, const std::vector<FormatArg>& args = {});

// Opens "help/<context>.html" in the program folder with the desktop's handler; false when the
// page is missing or could not be handed over. A help hook (tests) answers in its place.
bool ShowHelpContext(int context);
using HelpHook = std::function<bool(int context)>;
HelpHook SetHelpHook(HelpHook hook);

// A menu item as it was offered: the resource item with its state from the router.
struct PopupItem {
    uint32_t id = 0;
    std::string text;
    bool separator = false;
    bool enabled = true;
    bool checked = false;
    std::vector<PopupItem> children;
};
struct PopupCall {
    uint32_t menuId = 0;
    std::vector<PopupItem> items;
    int x = 0, y = 0;     // screen position asked for
};
// Answers with the chosen command id, or 0 for none.
using PopupHook = std::function<uint32_t(const PopupCall&)>;
PopupHook SetPopupHook(PopupHook hook);

// Shows `menu` at the screen point, asks `router` for every item's state first, and routes the
// chosen item's command. Returns the chosen id, 0 when the menu was dismissed.
uint32_t TrackPopupMenu(const Menu& menu, int x, int y, CommandRouter& router, QWidget* owner);

// The menu text with "&" accelerators shown as Qt shows them and the "\t" key hint apart.
std::string MenuText(const std::string& text, std::string* shortcut = nullptr);

} // namespace platform::ui
