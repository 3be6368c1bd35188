#pragma once
// The skin kit: windows drawn from a skin file instead of the toolkit's own look.
//
// A skin file is an ini text file with one section per skin object, named as the programs name
// them ("PlayerWindow", "btnPlay", "SliderSeek", "strTime", "imgPause" ...):
//     [PlayerWindow]
//     Type=window                 window | button | image | text | slider | frame | dialog | imagelist | colour
//     Rect=0,0,502,175            x,y,width,height; a child's rect is relative to its window
//     Image=player.png            PNG files, relative to the skin file's folder (no "..")
//     Mask=player_mask.png        window shape: the opaque pixels of the mask are the window
//     [btnPlay]
//     Type=button
//     Parent=PlayerWindow         default: the first window object of the file
//     Rect=10,40,32,32
//     Command=7000                what a click sends to the window's command handler
//     Image=play.png              further states: ImageHover, ImageDown, ImageDisabled
//     Visible=1                   initial state (default 1); Enabled=1 likewise
//     [strTime]
//     Type=text                   Text=, TextColor=#rrggbb, BackColor=, Font=family,points[,bold], Align=left|center|right
//     [WindowType3]
//     Type=dialog                 colours applied to dialogs skinned by window type 3
//     [ilPlaylist]
//     Type=imagelist              Image= split into Count= pictures side by side
//     [StaticColorListText]
//     Type=colour                 Color=#rrggbb: a colour a window reads by name
// Colours are read from every object the same way (TextColor, BackColor, and any other key).
//
// Bad input never crashes the kit: a file without sections does not load; an object whose
// rect is absurd (empty, larger than 16384, outside its window) or whose images do not decode
// or lie outside the skin folder is left out, so FindObject says it is absent and nothing
// draws it.
//
// Everything here runs on the user-interface thread. The kit keeps one loaded skin; windows
// skinned with it keep their own copy of each object's state (visible, enabled, text), which
// tests read with ObjectState.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <QRect>

class QWidget;

namespace platform::ui {

struct SkinObject {
    std::string name;
    std::string type;
    std::string parent;
    QRect rect;
    uint32_t command = 0;
    bool visible = true;
    bool enabled = true;
    std::string text;
    std::string font;
    std::string align;
    std::map<std::string, QImage> images;        // by key: Image, ImageHover, Mask, ImageLeft ...
    std::map<std::string, std::string> values;   // every key as written (lower-case names)
};

struct SkinObjectState {
    bool visible = false;
    bool enabled = false;
    std::string text;
    bool pressed = false;
    bool hovered = false;
};

// What a skinned window reports.
struct SkinWindowEvents {
    std::function<void(uint32_t command)> command;   // a skin button was clicked
    std::function<void()> dragEnd;                   // the left button released after dragging the window
    std::function<void(int x, int y)> contextMenu;   // right button released off every button (screen point)
};

class SkinKit {
public:
    // The application's name, kept for the kit's messages; true.
    static bool Init(const std::string& appName);
    // Loads a skin file in place of the current one; false (with `error`) when it cannot be read
    // or holds no object.
    static bool LoadSkinFile(const std::filesystem::path& file, std::string* error = nullptr);
    // Forgets the skin and every window's skinning.
    static void Exit();
    static bool IsLoaded();

    // The skin's object by name, or null when the skin has none (or left it out).
    static const SkinObject* FindObject(const std::string& name);
    static std::optional<QRect> ObjectRect(const std::string& name);
    // A picture of an object (key "Image", "ImageLeft" ...) and its size; null image when absent.
    static QImage Image(const std::string& name, const std::string& key = "Image");
    static QColor Colour(const std::string& name, const std::string& key, QColor fallback = QColor());
    static std::vector<QImage> ImageList(const std::string& name);

    // Skins `window` with a window object: frameless, the object's size and mask, its children
    // drawn and clickable. False when the object is missing or not a window.
    static bool SetWindowSkin(QWidget* window, const std::string& objectName, SkinWindowEvents events = {});
    // Skins a dialog by window type (colours of "WindowType<type>"); false when the skin has no such type.
    static bool SetDialogSkin(QWidget* window, int windowType);
    // Removes what SetWindowSkin or SetDialogSkin did; true when the window was skinned.
    static bool RemoveWindowSkin(QWidget* window);
    static bool IsSkinned(const QWidget* window);

    // Places `control` over the object's rect as a child of the skinned window; false when the
    // object is absent or the window is not skinned.
    static bool AttachControl(QWidget* window, QWidget* control, const std::string& objectName);

    // Object state of a skinned window; false when the window is not skinned or the object absent.
    static bool ShowObject(QWidget* window, const std::string& name, bool show);
    static bool EnableObject(QWidget* window, const std::string& name, bool enable);
    static bool SetObjectText(QWidget* window, const std::string& name, const std::string& text);
    static std::string GetObjectText(QWidget* window, const std::string& name);
    static std::optional<SkinObjectState> ObjectState(QWidget* window, const std::string& name);
    // Clicks an object as the mouse would (tests); false when it is absent, hidden or disabled.
    static bool Click(QWidget* window, const std::string& name);
};

} // namespace platform::ui
