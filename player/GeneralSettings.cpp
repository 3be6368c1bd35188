/*
 * Holds the settings of the main, playlist and video windows as fields, copies them from and to
 * the registry, and places the windows by them. The settings classes share one cycle: SetDefaults
 * fills the fields, Load calls it and then lets stored values replace them, and Save writes the
 * fields back. Playlist and video defaults are offsets from the main window's position, read
 * through a reference to the general settings, so the general part must be loaded first, as
 * LoadAll does. For placement, ChoosePlacement keeps a stored rectangle or swaps in a fallback,
 * and Place applies the result.
 */
#include "player/GeneralSettings.h"

#include "platform/win/Registry.h"
#include "player/PlayerUtils.h"

#include <QWidget>

#include <algorithm>

using platform::win::Hive;
using platform::win::Registry;
using platform::win::RegValue;

namespace {
// Both names are part of the registry path; changing either makes the stored settings unreachable,
// and the next load gives defaults.
constexpr const char* kMaker = "Brennix";
constexpr const char* kTitle = "Zorvan Media Player";

std::string SectionKey(const std::string& section) { return GetPlayerSettingsKey() + "\\" + section; }
} // namespace

std::string GetPlayerSettingsKey() { return std::string("Software\\") + kMaker + "\\" + kTitle; }

std::string GetAppKeyName() { return "OvPlayer"; }

// The type is checked as well as the status, so a text value under the same name gives the
// default.
int GetProfileInt(const std::string& section, const std::string& key, int defaultValue)
{
    RegValue v;
    if (Registry::QueryValue(Hive::CurrentUser, SectionKey(section), key, v) != platform::win::ERROR_SUCCESS ||
        v.type != platform::win::REG_DWORD)
        return defaultValue;
    // The signed cast undoes the unsigned one in WriteProfileInt: -200 is stored as 0xFFFFFF38 and
    // reads back as -200, which a window left of the primary screen needs.
    return int(int32_t(v.dword));
}

// Accepts both string types; a number stored under the name gives the default.
std::string GetProfileString(const std::string& section, const std::string& key, const std::string& defaultValue)
{
    RegValue v;
    if (Registry::QueryValue(Hive::CurrentUser, SectionKey(section), key, v) != platform::win::ERROR_SUCCESS ||
        (v.type != platform::win::REG_SZ && v.type != platform::win::REG_EXPAND_SZ))
        return defaultValue;
    return v.text;
}

void WriteProfileInt(const std::string& section, const std::string& key, int value)
{
    Registry::SetValue(Hive::CurrentUser, SectionKey(section), key, RegValue::Dword(uint32_t(value)));
}

void WriteProfileString(const std::string& section, const std::string& key, const std::string& value)
{
    Registry::SetValue(Hive::CurrentUser, SectionKey(section), key, RegValue::String(value));
}

// --- General -------------------------------------------------------------------------------

CGeneralSettings::CGeneralSettings() : PlayList(*this), VideoWnd(*this) { SetDefaults(); }

// Resets the general fields only; PlayList and VideoWnd keep theirs until their own SetDefaults or
// Load runs.
void CGeneralSettings::SetDefaults()
{
    SkinName = "ZorvanMediaPlayer.smf";
    EnableLogging = false;
    StickWindows = true;
    TitleDisplay = 2;
    TitleEffect = 1;
    Volume = 100;
    Muted = false;
    WindowX = 100;
    WindowY = 100;
    SingleInstance = true;
}

void CGeneralSettings::Load()
{
    // Each read below passes the field itself as the default, so this call has to come first;
    // otherwise a missing value would keep whatever the field held before.
    SetDefaults();
    const char* s = "General";
    SkinName = GetProfileString(s, "SkinName", SkinName);
    // Flags are stored as 0 or 1, but any number other than zero reads as true.
    EnableLogging = GetProfileInt(s, "EnableLogging", EnableLogging) != 0;
    StickWindows = GetProfileInt(s, "StickWindows", StickWindows) != 0;
    TitleDisplay = GetProfileInt(s, "TitleDisplay", TitleDisplay);
    TitleEffect = GetProfileInt(s, "TitleEffect", TitleEffect);
    Volume = GetProfileInt(s, "Volume", Volume);
    Muted = GetProfileInt(s, "Muted", Muted) != 0;
    WindowX = GetProfileInt(s, "WindowX", WindowX);
    WindowY = GetProfileInt(s, "WindowY", WindowY);
    SingleInstance = GetProfileInt(s, "SingleInstance", SingleInstance) != 0;
}

// The names must match those in Load letter for letter, or a setting is written under one name and
// read under another.
void CGeneralSettings::Save()
{
    const char* s = "General";
    WriteProfileString(s, "SkinName", SkinName);
    WriteProfileInt(s, "EnableLogging", EnableLogging ? 1 : 0);
    WriteProfileInt(s, "StickWindows", StickWindows ? 1 : 0);
    WriteProfileInt(s, "TitleDisplay", TitleDisplay);
    WriteProfileInt(s, "TitleEffect", TitleEffect);
    WriteProfileInt(s, "Volume", Volume);
    WriteProfileInt(s, "Muted", Muted ? 1 : 0);
    WriteProfileInt(s, "WindowX", WindowX);
    WriteProfileInt(s, "WindowY", WindowY);
    WriteProfileInt(s, "SingleInstance", SingleInstance ? 1 : 0);
}

void CGeneralSettings::LoadAll()
{
    // Has to run before the other two, whose defaults are computed from the WindowX and WindowY it
    // loads.
    Load();
    PlayList.Load();
    VideoWnd.Load();
}

void CGeneralSettings::SaveAll()
{
    // The order is free here, as each part writes its own section and reads nothing from the
    // others.
    Save();
    PlayList.Save();
    VideoWnd.Save();
}

// --- PlayList ------------------------------------------------------------------------------

void CPlayListSettings::SetDefaults()
{
    // With the main window at 100,100 this gives 602,100, two pixels right of the default video
    // window, which ends at 600. Both windows end at 675: 100 + 575 here, 275 + 400 there.
    WindowX = m_general.WindowX + 502;
    WindowY = m_general.WindowY;
    Width = 250;
    Height = 575;
    Visible = true;
    Random = false;
    RepeatMode = 2;
    AllowSystem = false;
    AllowHidden = false;
}

void CPlayListSettings::Load()
{
    // Uses the main window's position as it is now, so a playlist without a stored place follows a
    // main window that has one.
    SetDefaults();
    const char* s = "PlayList";
    WindowX = GetProfileInt(s, "WindowX", WindowX);
    WindowY = GetProfileInt(s, "WindowY", WindowY);
    Width = GetProfileInt(s, "Width", Width);
    Height = GetProfileInt(s, "Height", Height);
    Visible = GetProfileInt(s, "Visible", Visible) != 0;
    Random = GetProfileInt(s, "Random", Random) != 0;
    RepeatMode = GetProfileInt(s, "RepeatMode", 2);
    AllowSystem = GetProfileInt(s, "AllowSystem", AllowSystem) != 0;
    AllowHidden = GetProfileInt(s, "AllowHidden", AllowHidden) != 0;
}

void CPlayListSettings::Save()
{
    const char* s = "PlayList";
    WriteProfileInt(s, "WindowX", WindowX);
    WriteProfileInt(s, "WindowY", WindowY);
    WriteProfileInt(s, "Width", Width);
    WriteProfileInt(s, "Height", Height);
    WriteProfileInt(s, "Visible", Visible ? 1 : 0);
    WriteProfileInt(s, "Random", Random ? 1 : 0);
    WriteProfileInt(s, "RepeatMode", RepeatMode);
    WriteProfileInt(s, "AllowSystem", AllowSystem ? 1 : 0);
    WriteProfileInt(s, "AllowHidden", AllowHidden ? 1 : 0);
}

// --- VideoWnd ------------------------------------------------------------------------------

void CVideoSettings::SetDefaults()
{
    WindowX = m_general.WindowX;
    // Leaves 175 pixels below the main window's top edge: a main window at 100,100 puts the video
    // window at 100,275.
    WindowY = m_general.WindowY + 175;
    Width = 500;
    Height = 400;
    ShowInfo = false;
    ShowStatus = 3;
    OSDPosition = 2;
    AutoBookmarkDVD = 0;
    OSDDisplay = 0;
    FitMode = 0;
    TransparencyMode = 0;
    ChangeImageTime = 5;
    StretchImage = false;
}

void CVideoSettings::Load()
{
    // Also sets the position from the main window, which then serves as the default for the four
    // placement values below.
    SetDefaults();
    const char* s = "VideoWnd";
    WindowX = GetProfileInt(s, "WindowX", WindowX);
    WindowY = GetProfileInt(s, "WindowY", WindowY);
    Width = GetProfileInt(s, "Width", Width);
    Height = GetProfileInt(s, "Height", Height);
    ShowInfo = GetProfileInt(s, "ShowInfo", ShowInfo) != 0;
    ChangeImageTime = GetProfileInt(s, "ChangeImageTime", ChangeImageTime);
    FitMode = GetProfileInt(s, "FitMode", FitMode);
    // These keys read with their constant defaults, whatever SetDefaults chose.
    TransparencyMode = GetProfileInt(s, "TransparencyMode", 0);
    AutoBookmarkDVD = GetProfileInt(s, "AutoBookmarkDVD", 0);
    StretchImage = GetProfileInt(s, "StretchImage", StretchImage) != 0;
    OSDDisplay = GetProfileInt(s, "OSDDisplay", 0);
    ShowStatus = GetProfileInt(s, "ShowStatus", 3);
    OSDPosition = GetProfileInt(s, "OSDPosition", 2);
}

void CVideoSettings::Save()
{
    const char* s = "VideoWnd";
    WriteProfileInt(s, "WindowX", WindowX);
    WriteProfileInt(s, "WindowY", WindowY);
    WriteProfileInt(s, "Width", Width);
    WriteProfileInt(s, "Height", Height);
    WriteProfileInt(s, "ShowInfo", ShowInfo ? 1 : 0);
    WriteProfileInt(s, "ChangeImageTime", ChangeImageTime);
    WriteProfileInt(s, "FitMode", FitMode);
    WriteProfileInt(s, "TransparencyMode", TransparencyMode);
    WriteProfileInt(s, "AutoBookmarkDVD", AutoBookmarkDVD);
    WriteProfileInt(s, "StretchImage", StretchImage ? 1 : 0);
    WriteProfileInt(s, "OSDDisplay", OSDDisplay);
    WriteProfileInt(s, "ShowStatus", ShowStatus);
    WriteProfileInt(s, "OSDPosition", OSDPosition);
}

// --- Placement -----------------------------------------------------------------------------

PlaceRect ChoosePlacement(const PlaceRect& stored, const PlaceRect& screen, const PlaceRect& fallback)
{
    // The four values are the edges of the area shared by both rectangles. Stored 1900,100 with
    // size 500 x 400 on a 1920 x 1080 screen at 0,0 gives left 1900 and right 1920, so 20 columns
    // are visible and the stored place is kept unchanged.
    int64_t left = std::max(stored.x, screen.x);
    int64_t top = std::max(stored.y, screen.y);
    int64_t right = std::min(stored.x + stored.width, screen.x + screen.width);
    int64_t bottom = std::min(stored.y + stored.height, screen.y + screen.height);
    // Touching edges do not count as meeting: with x 1920 on that screen, left and right are both
    // 1920 and the fallback is taken. An empty or negative stored size is refused as well.
    if (stored.width <= 0 || stored.height <= 0 || right <= left || bottom <= top)
        return fallback;
    return stored;
}

namespace {

// Passes on width and height instead of QRect::right, which is one less than x + width and would
// cost ChoosePlacement the last column.
PlaceRect ScreenRect()
{
    QRect r = GetVirtualScreenRect();
    return {r.x(), r.y(), r.width(), r.height()};
}

// Takes a null window and does nothing, which the video and playlist callers rely on.
void Place(QWidget* window, const PlaceRect& r, bool resize)
{
    if (!window)
        return;
    // The size a window can really take; the stored one was checked against the screen.
    int w = int(std::clamp<int64_t>(r.width, 1, 32767));
    int h = int(std::clamp<int64_t>(r.height, 1, 32767));
    if (resize)
        window->resize(w, h);
    // Clamped while still 64 bits wide, so the cast to int cannot change the value.
    window->move(int(std::clamp<int64_t>(r.x, -32767, 32767)), int(std::clamp<int64_t>(r.y, -32767, 32767)));
}

} // namespace

void CGeneralSettings::PlaceMainWindow(QWidget* window) const
{
    // Tested here as well as in Place, because the window's size is read before Place is called.
    if (!window)
        return;
    // Only the position of the main window is stored, so its present size completes the rectangle
    // and the last argument of Place leaves that size alone.
    PlaceRect stored{WindowX, WindowY, window->width(), window->height()};
    Place(window, ChoosePlacement(stored, ScreenRect(), {100, 100, window->width(), window->height()}), false);
}

// Unlike the main window, this one also gets its stored size; when the stored place is refused,
// both position and size come from the fallback.
void CGeneralSettings::PlaceVideoWindow(QWidget* window) const
{
    PlaceRect stored{VideoWnd.WindowX, VideoWnd.WindowY, VideoWnd.Width, VideoWnd.Height};
    Place(window, ChoosePlacement(stored, ScreenRect(), {0, 0, 300, 300}), true);
}

void CGeneralSettings::PlacePlaylistWindow(QWidget* window) const
{
    PlaceRect stored{PlayList.WindowX, PlayList.WindowY, PlayList.Width, PlayList.Height};
    // With no stored place and the main window at x 1500, the default x is 2002; on a single
    // 1920-wide screen at 0,0 that lies outside, so the window opens at 200,200 with size 200 x
    // 300.
    Place(window, ChoosePlacement(stored, ScreenRect(), {200, 200, 200, 300}), true);
}
