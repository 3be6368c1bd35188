/*
 * Reads an ini skin file into a set of pictures, rects and colours and draws widgets from it.
 * LoadSkinFile has to succeed first. SetWindowSkin and SetDialogSkin then look up an object in the
 * loaded skin and hang a SkinWindow on the widget, which holds its own share of that skin. For a
 * window skin it filters the widget's events: paints come from the pictures, and clicks run from
 * ButtonAt through Activate to the caller's callbacks. Two statics are shared, the loaded skin and
 * the map from widget to SkinWindow, which the object state functions use to reach a window's
 * state.
 */
#include "platform/ui/SkinKit.h"

#include "platform/win/Profile.h"

#include <QBitmap>
#include <QEvent>
#include <QFont>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QRegion>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cctype>
#include <memory>

namespace platform::ui {
namespace {

// Bounds each number of a rect, in both directions, and the width and height of a picture in
// pixels.
constexpr int kMaxExtent = 16384;

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char can
// hold.
std::string Lower(std::string s)
{
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads "x,y,width,height", so "10,40,32,32" gives a 32 by 32 rect at (10, 40). Spaces around a
// number are accepted, other trailing characters are not. Reading stops after the fourth number
// and ignores the rest.
std::optional<QRect> ParseRect(const std::string& text)
{
    long long v[4];
    int n = 0;
    size_t pos = 0;
    while (n < 4) {
        size_t comma = text.find(',', pos);
        std::string part = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // stoll throws both for text that is no number and for one too large for long long; either
        // way the rect is refused.
        try {
            size_t used = 0;
            v[n] = std::stoll(part, &used);
            while (used < part.size() && part[used] == ' ')
                ++used;
            if (used != part.size())
                return std::nullopt;
        } catch (...) {
            return std::nullopt;
        }
        ++n;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    if (n != 4)
        return std::nullopt;
    for (long long x : v)
        if (x < -kMaxExtent || x > kMaxExtent)
            return std::nullopt;
    // x and y may be negative, but an empty or negative size is refused.
    if (v[2] <= 0 || v[3] <= 0)
        return std::nullopt;
    return QRect(int(v[0]), int(v[1]), int(v[2]), int(v[3]));
}

// A picture of the skin, or a null image when the path leaves the skin folder, is missing, is
// too large or does not decode.
QImage LoadPicture(const std::filesystem::path& folder, const std::string& relative)
{
    std::filesystem::path rel(relative);
    if (relative.empty() || rel.is_absolute())
        return {};
    // The test is on whole path components, so "a..b.png" passes while "../b.png" does not.
    for (const auto& part : rel)
        if (part == "..")
            return {};
    QImageReader reader(QString::fromStdString((folder / rel).string()));
    // The size is asked of the reader before decoding, so an oversized picture is refused before
    // memory is spent on its pixels. A format that cannot tell its size beforehand is refused too.
    QSize size = reader.size();
    if (!size.isValid() || size.width() > kMaxExtent || size.height() > kMaxExtent)
        return {};
    QImage image = reader.read();
    if (image.isNull())
        return {};
    // One format for all pictures, and one with an alpha channel, which SetWindowSkin needs to
    // make a shape from a mask.
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Accepts whatever QColor reads from text, so "#ff0000" and names such as "red" both work.
std::optional<QColor> ParseColour(const std::string& text)
{
    QColor c(QString::fromStdString(text));
    if (!c.isValid())
        return std::nullopt;
    return c;
}

// One loaded skin. It is not changed once LoadSkinFile has published it, so pointers to its
// objects hold for as long as some shared_ptr keeps the skin alive.
struct Skin {
    std::filesystem::path file;
    std::vector<SkinObject> objects;   // file order
    std::map<std::string, size_t> byName;   // lower-case name -> index

    const SkinObject* Find(const std::string& name) const
    {
        auto it = byName.find(Lower(name));
        return it == byName.end() ? nullptr : &objects[it->second];
    }
};

// The skin that new lookups use. Skinned windows hold shares of their own, so replacing or
// resetting this one does not pull objects from under them.
std::shared_ptr<Skin>& CurrentSkin()
{
    static std::shared_ptr<Skin> skin;
    return skin;
}

class SkinWindow;
// One entry per skinned widget. The map does not own the SkinWindow: its QObject parent, the
// widget, does, unless RemoveWindowSkin deletes it first.
std::map<const QWidget*, SkinWindow*>& Windows()
{
    static std::map<const QWidget*, SkinWindow*> windows;
    return windows;
}

// The skinning of one window: an event filter that paints the window object and its children
// and turns clicks into commands.
class SkinWindow : public QObject {
public:
    // A null `window` means a dialog skin: the name stays empty, there are no children, and
    // eventFilter lets everything through.
    SkinWindow(QWidget* widget, std::shared_ptr<Skin> skin, const SkinObject* window, SkinWindowEvents events)
        : QObject(widget), m_widget(widget), m_skin(std::move(skin)), m_events(std::move(events))
    {
        if (window) {
            m_window = window->name;
            // Children are collected in file order, which is also the drawing order. The pointers
            // lead into m_skin, which this object keeps alive.
            for (const auto& o : m_skin->objects)
                if (Lower(o.parent) == Lower(window->name) && o.type != "window")
                    m_children.push_back(&o);
            // Each child gets a state copied from the skin's initial values, so two windows
            // skinned with the same object change independently.
            for (const SkinObject* o : m_children)
                m_state[Lower(o->name)] = {o->visible, o->enabled, o->text, false, false};
        }
        m_oldPalette = widget->palette();
        m_hadMouseTracking = widget->hasMouseTracking();
        widget->installEventFilter(this);
        // Drops the map entry when the widget dies. With `this` as context the connection ends
        // with the SkinWindow, so a widget whose skin was removed no longer triggers it.
        connect(widget, &QObject::destroyed, this, [w = widget] { Windows().erase(w); });
    }

    bool IsWindowSkin() const { return !m_window.empty(); }
    QPalette OldPalette() const { return m_oldPalette; }
    bool HadMouseTracking() const { return m_hadMouseTracking; }

    // Knows only the children of this window; the window object itself has no state and gives
    // null.
    SkinObjectState* State(const std::string& name)
    {
        auto it = m_state.find(Lower(name));
        return it == m_state.end() ? nullptr : &it->second;
    }
    const SkinObject* Child(const std::string& name) const
    {
        for (const SkinObject* o : m_children)
            if (Lower(o->name) == Lower(name))
                return o;
        return nullptr;
    }
    void Changed() { m_widget->update(); }

    // Shared by the mouse and SkinKit::Click. A button with command 0 counts as activated and
    // returns true, but the handler is not called.
    bool Activate(const SkinObject* o)
    {
        SkinObjectState* s = State(o->name);
        if (!s || !s->visible || !s->enabled || o->type != "button")
            return false;
        if (m_events.command && o->command)
            m_events.command(o->command);
        return true;
    }

protected:
    // Returning true keeps an event from the widget. Only the window itself is filtered, so
    // attached controls paint and take the mouse as usual.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_widget || !IsWindowSkin())
            return false;
        switch (event->type()) {
        case QEvent::Paint:
            Paint();
            // The widget's own paintEvent must not run afterwards, or it could draw over the skin.
            return true;
        case QEvent::MouseButtonPress: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (e->button() != Qt::LeftButton)
                return false;
            // A disabled button is found too: it takes the press instead of starting a drag, and
            // Activate refuses it on release.
            m_pressed = ButtonAt(e->position().toPoint());
            if (m_pressed) {
                State(m_pressed->name)->pressed = true;
                Changed();
            } else {
                m_dragging = true;
                // Remembers where in the window it was grabbed. With the cursor at (500, 300) and
                // the window at (450, 280) the offset is (50, 20); moving the cursor to (510, 300)
                // puts the window at (460, 280).
                m_dragOffset = e->globalPosition().toPoint() - m_widget->frameGeometry().topLeft();
            }
            return true;
        }
        case QEvent::MouseMove: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (m_dragging && (e->buttons() & Qt::LeftButton)) {
                m_widget->move(e->globalPosition().toPoint() - m_dragOffset);
                return true;
            }
            Hover(ButtonAt(e->position().toPoint()));
            return false;
        }
        case QEvent::MouseButtonRelease: {
            auto* e = static_cast<QMouseEvent*>(event);
            if (e->button() == Qt::RightButton) {
                // Over a button the right click is swallowed without a menu.
                if (!ButtonAt(e->position().toPoint()) && m_events.contextMenu) {
                    QPoint g = e->globalPosition().toPoint();
                    m_events.contextMenu(g.x(), g.y());
                }
                return true;
            }
            if (e->button() != Qt::LeftButton)
                return false;
            // Any left press off the buttons starts a drag, so dragEnd also follows a plain click
            // that moved nothing.
            if (m_dragging) {
                m_dragging = false;
                if (m_events.dragEnd)
                    m_events.dragEnd();
                return true;
            }
            // The pressed state is cleared before Activate, so the command handler already sees
            // the button as up.
            const SkinObject* pressed = m_pressed;
            m_pressed = nullptr;
            if (pressed) {
                if (SkinObjectState* s = State(pressed->name))
                    s->pressed = false;
                Changed();
                // Only a release over the button that took the press is a click; sliding off it
                // first cancels.
                if (pressed == ButtonAt(e->position().toPoint()))
                    Activate(pressed);
            }
            return true;
        }
        case QEvent::Leave:
            // No further moves arrive once the pointer is outside, so the hover picture has to be
            // dropped here.
            Hover(nullptr);
            return false;
        case QEvent::Show:
        case QEvent::WinIdChange:
            // Some platforms take a shape only once the native window exists.
            // The X11 platform can lose a shape set before the window is mapped: set it again
            // once the window is on screen.
            if (!m_widget->mask().isEmpty())
                QTimer::singleShot(0, m_widget, [w = m_widget] {
                    // The mask is read again when the timer fires, since the skin may have been
                    // removed meanwhile. Clearing it first makes setMask a real change instead of
                    // a repeat of the same region.
                    QRegion shape = w->mask();
                    if (shape.isEmpty())
                        return;
                    w->clearMask();
                    w->setMask(shape);
                });
            return false;
        default:
            return false;
        }
    }

private:
    // Only buttons are considered, so an image or text drawn over a button does not shield it from
    // clicks. Hidden buttons are passed over.
    const SkinObject* ButtonAt(QPoint p)
    {
        // The last drawn object is on top.
        for (auto it = m_children.rbegin(); it != m_children.rend(); ++it) {
            const SkinObject* o = *it;
            SkinObjectState* s = State(o->name);
            if (o->type == "button" && s && s->visible && o->rect.contains(p))
                return o;
        }
        return nullptr;
    }

    // Moves the hover mark from the old button to the new one; null just clears it. The early
    // return avoids a repaint for every mouse move within one button.
    void Hover(const SkinObject* o)
    {
        if (o == m_hovered)
            return;
        if (m_hovered)
            if (SkinObjectState* s = State(m_hovered->name))
                s->hovered = false;
        m_hovered = o;
        if (o)
            State(o->name)->hovered = true;
        Changed();
    }

    // Draws the window picture, then the children in file order, so later ones cover earlier ones.
    // Other types, such as sliders, have a state but are not drawn here.
    void Paint()
    {
        QPainter p(m_widget);
        const SkinObject* window = m_skin->Find(m_window);
        if (window) {
            auto it = window->images.find("image");
            if (it != window->images.end())
                p.drawImage(0, 0, it->second);
        }
        for (const SkinObject* o : m_children) {
            SkinObjectState* s = State(o->name);
            if (!s || !s->visible)
                continue;
            if (o->type == "text") {
                PaintText(p, *o, s->text);
                continue;
            }
            if (o->type != "button" && o->type != "image")
                continue;
            // Disabled wins over pressed, and pressed over hovered. A button without the special
            // picture falls back to its main one, which LoadSkinFile requires for buttons and
            // images.
            const char* key = "image";
            if (!s->enabled)
                key = "imagedisabled";
            else if (s->pressed)
                key = "imagedown";
            else if (s->hovered)
                key = "imagehover";
            auto img = o->images.find(key);
            if (img == o->images.end())
                img = o->images.find("image");
            if (img != o->images.end())
                p.drawImage(o->rect.topLeft(), img->second);
        }
    }

    // A font such as "Sans,9,bold" is split at the commas. A missing family, or a size outside 1
    // to 199, leaves the painter's current one, while bold is set or cleared each time. Text is
    // white without a usable colour, and left-aligned unless "center" or "right" is given.
    static void PaintText(QPainter& p, const SkinObject& o, const std::string& text)
    {
        auto get = [&](const char* key) {
            auto it = o.values.find(key);
            return it == o.values.end() ? std::string() : it->second;
        };
        if (auto back = ParseColour(get("backcolor")))
            p.fillRect(o.rect, *back);
        QFont font = p.font();
        QString spec = QString::fromStdString(o.font);
        QStringList parts = spec.split(',');
        if (!parts.value(0).trimmed().isEmpty())
            font.setFamily(parts.value(0).trimmed());
        bool ok = false;
        int points = parts.value(1).trimmed().toInt(&ok);
        if (ok && points > 0 && points < 200)
            font.setPointSize(points);
        font.setBold(parts.value(2).trimmed().toLower() == "bold");
        p.setFont(font);
        p.setPen(ParseColour(get("textcolor")).value_or(QColor(Qt::white)));
        Qt::Alignment align = Qt::AlignVCenter;
        std::string a = Lower(o.align);
        align |= a == "center" ? Qt::AlignHCenter : a == "right" ? Qt::AlignRight : Qt::AlignLeft;
        p.drawText(o.rect, int(align), QString::fromStdString(text));
    }

    // Also the QObject parent, so it is not owned here.
    QWidget* m_widget;
    std::shared_ptr<Skin> m_skin;
    SkinWindowEvents m_events;
    std::string m_window;
    // Pointers into m_skin's objects; m_pressed and m_hovered are taken from this list or null.
    std::vector<const SkinObject*> m_children;
    // Keyed by lower-case name, so lookups must go through State.
    std::map<std::string, SkinObjectState> m_state;
    const SkinObject* m_pressed = nullptr;
    const SkinObject* m_hovered = nullptr;
    bool m_dragging = false;
    QPoint m_dragOffset;
    QPalette m_oldPalette;
    bool m_hadMouseTracking = false;
};

SkinWindow* WindowOf(const QWidget* w)
{
    auto it = Windows().find(w);
    return it == Windows().end() ? nullptr : it->second;
}

} // namespace

bool SkinKit::Init(const std::string&) { return true; }

// Builds the new skin aside and publishes it only at the end, so a failed load leaves the current
// skin in place. Unusable objects are dropped one by one; the load fails only when the file is
// missing or nothing is left.
bool SkinKit::LoadSkinFile(const std::filesystem::path& file, std::string* error)
{
    namespace win = platform::win;
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        return fail("no skin file at " + file.string());
    auto skin = std::make_shared<Skin>();
    skin->file = file;
    std::filesystem::path folder = file.parent_path();
    std::string firstWindow;
    for (const std::string& section : win::GetPrivateProfileSectionNames(file)) {
        SkinObject o;
        o.name = section;
        for (const std::string& key : win::GetPrivateProfileKeys(section, file))
            o.values[Lower(key)] = win::GetPrivateProfileString(section, key, "", file);
        auto value = [&](const char* key) {
            auto it = o.values.find(key);
            return it == o.values.end() ? std::string() : it->second;
        };
        o.type = Lower(value("type"));
        // Sections without a type are ignored. Names are compared without case, and the first
        // accepted object of a name wins.
        if (o.type.empty() || skin->byName.count(Lower(o.name)))
            continue;
        if (o.type == "window" && firstWindow.empty())
            firstWindow = o.name;
        o.parent = value("parent");
        // The default parent is the first window seen so far. If that window is later dropped, the
        // second pass drops these children with it.
        if (o.parent.empty() && o.type != "window")
            o.parent = firstWindow;
        // Types not listed here, unknown ones included, are left out unless they have a valid
        // rect.
        bool needsRect = o.type != "dialog" && o.type != "imagelist" && o.type != "frame" && o.type != "colour";
        if (needsRect) {
            auto rect = ParseRect(value("rect"));
            if (!rect)
                continue;
            o.rect = *rect;
        }
        try {
            // "7000" becomes 7000; a missing or unreadable command becomes 0, which Activate never
            // sends.
            o.command = uint32_t(std::stoul(value("command").empty() ? "0" : value("command")));
        } catch (...) {
            o.command = 0;
        }
        // Only "0" turns these off; a missing key or any other text means on.
        o.visible = value("visible") != "0";
        o.enabled = value("enabled") != "0";
        o.text = value("text");
        o.font = value("font");
        o.align = value("align");
        bool broken = false;
        // Every key beginning with "image" is taken as a picture path, so a key for anything else
        // must not start that way. One bad picture drops the whole object.
        for (const auto& [key, v] : o.values) {
            if (key.rfind("image", 0) != 0 && key != "mask")
                continue;
            QImage img = LoadPicture(folder, v);
            if (img.isNull()) {
                broken = true;
                break;
            }
            o.images[key] = std::move(img);
        }
        if (broken)
            continue;
        if ((o.type == "window" || o.type == "image" || o.type == "button") && !o.images.count("image"))
            continue;
        // The window picture is stretched to the rect without keeping its proportions: 1004 by 350
        // becomes 502 by 175 for a rect of that size.
        if (o.type == "window" && o.images.at("image").size() != o.rect.size())
            o.images["image"] = o.images.at("image").scaled(o.rect.size());
        // The index is taken before the push, when size() is the position the object is about to
        // get.
        skin->byName[Lower(o.name)] = skin->objects.size();
        skin->objects.push_back(std::move(o));
    }
    // Children must lie (at least partly) inside their window.
    std::vector<SkinObject> kept;
    // A separate pass, because a child may come before its parent in the file. Objects without a
    // rect or a parent skip the test.
    for (auto& o : skin->objects) {
        if (o.type != "window" && !o.parent.empty() && o.rect.isValid()) {
            auto it = skin->byName.find(Lower(o.parent));
            if (it == skin->byName.end())
                continue;
            // The parent may already have been moved to `kept`, but its rect is still readable
            // because moving a QRect copies it. In a window 502 wide, a child at x 501 still
            // overlaps and one at x 502 is dropped.
            QRect bounds(QPoint(0, 0), skin->objects[it->second].rect.size());
            if (!bounds.intersects(o.rect))
                continue;
        }
        kept.push_back(std::move(o));
    }
    skin->objects = std::move(kept);
    // Dropped objects shift the ones after them, so the old indices no longer fit.
    skin->byName.clear();
    for (size_t i = 0; i < skin->objects.size(); ++i)
        skin->byName[Lower(skin->objects[i].name)] = i;
    if (skin->objects.empty())
        return fail("no usable skin object in " + file.string());
    CurrentSkin() = std::move(skin);
    return true;
}

void SkinKit::Exit()
{
    // Works on a copy, because RemoveWindowSkin erases from the map being walked.
    auto windows = Windows();
    for (auto& [w, sw] : windows)
        RemoveWindowSkin(const_cast<QWidget*>(w));
    CurrentSkin().reset();
}

bool SkinKit::IsLoaded() { return CurrentSkin() != nullptr; }

// The pointer belongs to the skin: do not keep it across LoadSkinFile or Exit.
const SkinObject* SkinKit::FindObject(const std::string& name)
{
    return CurrentSkin() ? CurrentSkin()->Find(name) : nullptr;
}

std::optional<QRect> SkinKit::ObjectRect(const std::string& name)
{
    const SkinObject* o = FindObject(name);
    if (!o)
        return std::nullopt;
    // Relative to the window. A type that needs no rect, such as a dialog, gives an invalid QRect
    // here rather than nullopt.
    return o->rect;
}

QImage SkinKit::Image(const std::string& name, const std::string& key)
{
    const SkinObject* o = FindObject(name);
    if (!o)
        return {};
    // Keys are stored in lower case, so "ImageLeft" has to be lowered to match.
    auto it = o->images.find(Lower(key));
    return it == o->images.end() ? QImage() : it->second;
}

// Parses the stored text on each call. The fallback covers a missing object, a missing key and a
// text that is no colour.
QColor SkinKit::Colour(const std::string& name, const std::string& key, QColor fallback)
{
    const SkinObject* o = FindObject(name);
    if (!o)
        return fallback;
    auto it = o->values.find(Lower(key));
    if (it == o->values.end())
        return fallback;
    return ParseColour(it->second).value_or(fallback);
}

// Cuts the strip into equal pieces: 100 pixels with a count of 3 gives pieces 33 wide at 0, 33 and
// 66, and the last column is left over. A missing count means 1.
std::vector<QImage> SkinKit::ImageList(const std::string& name)
{
    const SkinObject* o = FindObject(name);
    std::vector<QImage> out;
    if (!o || !o->images.count("image"))
        return out;
    const QImage& strip = o->images.at("image");
    int count = 0;
    try {
        count = std::stoi(o->values.count("count") ? o->values.at("count") : "1");
    } catch (...) {
        count = 0;
    }
    // An unreadable count arrives here as 0. More pieces than pixels would make the width 0.
    if (count <= 0 || count > strip.width())
        return out;
    int w = strip.width() / count;
    for (int i = 0; i < count; ++i)
        out.push_back(strip.copy(i * w, 0, w, strip.height()));
    return out;
}

bool SkinKit::SetWindowSkin(QWidget* window, const std::string& objectName, SkinWindowEvents events)
{
    const SkinObject* o = FindObject(objectName);
    if (!window || !o || o->type != "window")
        return false;
    // Takes off an earlier skin first, so a widget never has two filters. `o` stays valid, as the
    // loaded skin still holds it.
    RemoveWindowSkin(window);
    // Changing the window flags hides a widget, so its visibility is noted here and restored
    // below.
    bool shown = window->isVisible();
    window->setWindowFlags(window->windowFlags() | Qt::FramelessWindowHint);
    window->setFixedSize(o->rect.size());
    auto mask = o->images.find("mask");
    if (mask != o->images.end()) {
        QImage m = mask->second.scaled(o->rect.size());
        // The region is made of the mask's opaque pixels, after scaling to the window's size.
        window->setMask(QRegion(QBitmap::fromImage(m.createAlphaMask())));
    }
    // Without tracking, Qt reports moves only while a button is held, and hovering would go
    // unnoticed.
    window->setMouseTracking(true);
    Windows()[window] = new SkinWindow(window, CurrentSkin(), o, std::move(events));
    if (shown)
        window->show();
    window->update();
    return true;
}

// Only changes the palette: type 3 takes its colours from the object "WindowType3". A colour that
// is missing or unreadable leaves its roles as they were.
bool SkinKit::SetDialogSkin(QWidget* window, int windowType)
{
    const SkinObject* o = FindObject("WindowType" + std::to_string(windowType));
    if (!window || !o || o->type != "dialog")
        return false;
    RemoveWindowSkin(window);
    // Must come before setPalette below: the constructor saves the palette that RemoveWindowSkin
    // puts back.
    Windows()[window] = new SkinWindow(window, CurrentSkin(), nullptr, {});
    QPalette pal = window->palette();
    auto set = [&](const char* key, std::initializer_list<QPalette::ColorRole> roles) {
        auto it = o->values.find(key);
        if (it == o->values.end())
            return;
        if (auto c = ParseColour(it->second))
            for (auto role : roles)
                pal.setColor(role, *c);
    };
    set("backcolor", {QPalette::Window, QPalette::Base, QPalette::Button});
    set("textcolor", {QPalette::WindowText, QPalette::Text, QPalette::ButtonText});
    set("highlightcolor", {QPalette::Highlight});
    set("alternatecolor", {QPalette::AlternateBase});
    window->setPalette(pal);
    window->setAutoFillBackground(true);
    return true;
}

// The map entry goes first, so no lookup can find the object being deleted. Deleting it may also
// release the last share of an older skin.
bool SkinKit::RemoveWindowSkin(QWidget* window)
{
    SkinWindow* sw = WindowOf(window);
    if (!sw)
        return false;
    Windows().erase(window);
    window->removeEventFilter(sw);
    if (sw->IsWindowSkin()) {
        window->clearMask();
        window->setMouseTracking(sw->HadMouseTracking());
    } else {
        window->setPalette(sw->OldPalette());
    }
    delete sw;
    window->update();
    return true;
}

bool SkinKit::IsSkinned(const QWidget* window) { return WindowOf(window) != nullptr; }

// The object only supplies the place and may be of any type, typically one that Paint does not
// draw.
bool SkinKit::AttachControl(QWidget* window, QWidget* control, const std::string& objectName)
{
    SkinWindow* sw = WindowOf(window);
    const SkinObject* o = FindObject(objectName);
    if (!sw || !sw->IsWindowSkin() || !o || !control)
        return false;
    control->setParent(window);
    control->setGeometry(o->rect);
    // setParent hides a widget, so it has to be shown again.
    control->show();
    return true;
}

// Returns true when the object exists, even if nothing changed; a repaint is asked for only on a
// change. A hidden button also stops taking clicks, since ButtonAt skips it.
bool SkinKit::ShowObject(QWidget* window, const std::string& name, bool show)
{
    SkinWindow* sw = WindowOf(window);
    SkinObjectState* s = sw ? sw->State(name) : nullptr;
    if (!s)
        return false;
    if (s->visible != show) {
        s->visible = show;
        sw->Changed();
    }
    return true;
}

bool SkinKit::EnableObject(QWidget* window, const std::string& name, bool enable)
{
    SkinWindow* sw = WindowOf(window);
    SkinObjectState* s = sw ? sw->State(name) : nullptr;
    if (!s)
        return false;
    if (s->enabled != enable) {
        s->enabled = enable;
        sw->Changed();
    }
    return true;
}

// Setting the same text again costs no repaint, so callers may refresh it often.
bool SkinKit::SetObjectText(QWidget* window, const std::string& name, const std::string& text)
{
    SkinWindow* sw = WindowOf(window);
    SkinObjectState* s = sw ? sw->State(name) : nullptr;
    if (!s)
        return false;
    if (s->text != text) {
        s->text = text;
        sw->Changed();
    }
    return true;
}

// Gives an empty string both for an absent object and for an empty text; ObjectState tells them
// apart.
std::string SkinKit::GetObjectText(QWidget* window, const std::string& name)
{
    SkinWindow* sw = WindowOf(window);
    SkinObjectState* s = sw ? sw->State(name) : nullptr;
    return s ? s->text : std::string();
}

std::optional<SkinObjectState> SkinKit::ObjectState(QWidget* window, const std::string& name)
{
    SkinWindow* sw = WindowOf(window);
    SkinObjectState* s = sw ? sw->State(name) : nullptr;
    if (!s)
        return std::nullopt;
    // A copy, so later changes to the window do not show in it.
    return *s;
}

// Goes through the same Activate as a mouse click, but neither sets the pressed state nor
// repaints.
bool SkinKit::Click(QWidget* window, const std::string& name)
{
    SkinWindow* sw = WindowOf(window);
    const SkinObject* o = sw ? sw->Child(name) : nullptr;
    return o && sw->Activate(o);
}

} // namespace platform::ui
