/*
 * Turns string ids, help contexts and menu descriptions into Qt dialogs, or hands the same data to
 * a hook when one is installed. Each hook lives in a function-local static, and the text or item
 * states are worked out before the hook is asked, so a hook and the real dialog get the same
 * content. A pop-up goes from Offer, which asks the router for states, to a hook or Fill, and the
 * chosen id then goes back to the same router.
 */
#include "platform/ui/Dialogs.h"

#include "platform/win/Folders.h"
#include "platform/win/Process.h"

#include <QAction>
#include <QMenu>
#include <QMessageBox>

#include <filesystem>

namespace platform::ui {
namespace {

// Returns a reference, so the setter can replace the stored hook and callers can test whether it
// is empty.
MessageBoxHook& BoxHook()
{
    static MessageBoxHook hook;
    return hook;
}
PopupHook& MenuHook()
{
    static PopupHook hook;
    return hook;
}
HelpHook& TopicHook()
{
    static HelpHook hook;
    return hook;
}

// Builds the offered tree recursively. Only plain items ask the router; a popup keeps its own
// check mark, and a separator has no state.
std::vector<PopupItem> Offer(const std::vector<MenuItem>& items, const CommandRouter& router)
{
    std::vector<PopupItem> out;
    for (const auto& item : items) {
        PopupItem p;
        p.id = item.id;
        p.text = item.text;
        p.separator = item.separator;
        if (item.IsPopup()) {
            p.children = Offer(item.children, router);
            p.checked = item.checked;
        } else if (!item.separator) {
            CommandState s = router.Update(item.id);
            // Either side can disable: an item grayed in the resource stays disabled even when the
            // router reports it enabled. For check marks either side can set one.
            p.enabled = s.enabled && !item.grayed;
            p.checked = s.checked || item.checked;
            if (s.text)
                p.text = *s.text;
        }
        out.push_back(std::move(p));
    }
    return out;
}

// The actions keep the chosen pointer, so its target must live as long as qmenu can still trigger
// them.
void Fill(QMenu* qmenu, const std::vector<PopupItem>& items, uint32_t* chosen)
{
    for (const auto& item : items) {
        if (item.separator) {
            qmenu->addSeparator();
            continue;
        }
        std::string shortcut;
        QString text = QString::fromStdString(MenuText(item.text, &shortcut));
        // Joined again with a tab, which QMenu uses to set the key hint in its own column.
        if (!shortcut.empty())
            text += '\t' + QString::fromStdString(shortcut);
        // An item with id 0 becomes a submenu even without children, since 0 as a choice would
        // mean that nothing was picked.
        if (!item.children.empty() || item.id == 0) {
            QMenu* sub = qmenu->addMenu(text);
            sub->menuAction()->setCheckable(item.checked);
            sub->menuAction()->setChecked(item.checked);
            Fill(sub, item.children, chosen);
            continue;
        }
        QAction* action = qmenu->addAction(text);
        action->setEnabled(item.enabled);
        action->setCheckable(item.checked);
        action->setChecked(item.checked);
        uint32_t id = item.id;
        QObject::connect(action, &QAction::triggered, qmenu, [chosen, id] { *chosen = id; });
    }
}

} // namespace

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook)
{
    // The move leaves the stored hook unspecified, so the next line must assign it before anyone
    // tests it.
    MessageBoxHook previous = std::move(BoxHook());
    BoxHook() = std::move(hook);
    return previous;
}

int MessageBoxById(QWidget* parent, uint32_t id, uint32_t flags, const std::vector<FormatArg>& args)
{
    MessageBoxCall call{id, FormatString(id, args), flags};
    if (BoxHook())
        return BoxHook()(call);
    QMessageBox box(parent);
    box.setText(QString::fromStdString(call.text));
    box.setWindowTitle(QString::fromStdString(Resources::LoadString(57344)));
    // The icon sits in bits 4 to 7 and the buttons in bits 0 to 3: flags 0x24 split into 0x20, a
    // question icon, and 0x4, Yes and No.
    switch (flags & 0xF0) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
    }
    switch (flags & 0xF) {
    case MB_OKCANCEL: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    case MB_YESNO: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    default: box.setStandardButtons(QMessageBox::Ok); break;
    }
    switch (box.exec()) {
    case QMessageBox::Ok: return IDOK;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    default: return IDCANCEL;
    }
}

HelpHook SetHelpHook(HelpHook hook)
{
    HelpHook previous = std::move(TopicHook());
    TopicHook() = std::move(hook);
    return previous;
}

bool ShowHelpContext(int context)
{
    if (TopicHook())
        return TopicHook()(context);
    std::error_code ec;
    std::filesystem::path page = platform::win::ProgramFolder() / "help" / (std::to_string(context) + ".html");
    // With the error code passed in, a path that cannot be examined counts as a missing page
    // instead of throwing.
    if (!std::filesystem::is_regular_file(page, ec))
        return false;
    return platform::win::ShellExecuteOpen(page.string());
}

PopupHook SetPopupHook(PopupHook hook)
{
    PopupHook previous = std::move(MenuHook());
    MenuHook() = std::move(hook);
    return previous;
}

uint32_t TrackPopupMenu(const Menu& menu, int x, int y, CommandRouter& router, QWidget* owner)
{
    PopupCall call{menu.id, Offer(menu.items, router), x, y};
    uint32_t chosen = 0;
    if (MenuHook()) {
        chosen = MenuHook()(call);
    } else {
        // Scoped to this branch, so the menu is destroyed before the command runs; a handler may
        // open its own dialog or menu.
        QMenu qmenu(owner);
        Fill(&qmenu, call.items, &chosen);
        qmenu.exec(QPoint(x, y));
    }
    if (chosen)
        router.Route(chosen);
    return chosen;
}

// Splits at the first tab: "&Open" + tab + "Ctrl+O" returns "&Open" and sets the shortcut to
// "Ctrl+O". Without a tab the shortcut is left as it was, so callers pass in an empty string.
std::string MenuText(const std::string& text, std::string* shortcut)
{
    std::string label = text;
    size_t tab = label.find('\t');
    if (tab != std::string::npos) {
        if (shortcut)
            *shortcut = label.substr(tab + 1);
        label.resize(tab);
    }
    return label;   // Qt reads "&" as Windows does
}

} // namespace platform::ui
