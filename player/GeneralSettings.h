#pragma once
// The player's per-user settings in the registry, under
// HKEY_CURRENT_USER\Software\Brennix\Zorvan Media Player\{General,PlayList,VideoWnd}, and the
// placement of the three top-level windows from them. Read and written on the user-interface
// thread only. A value that is missing or of another type reads as the default; write failures
// are ignored.
#include <cstdint>
#include <string>

class QWidget;

// The settings key of the player: the maker's key and the application title.
std::string GetPlayerSettingsKey();
// Integer and string profile values under the player's key, as the framework's profile calls
// give them (integers are REG_DWORD read as signed 32-bit values).
int GetProfileInt(const std::string& section, const std::string& key, int defaultValue);
std::string GetProfileString(const std::string& section, const std::string& key, const std::string& defaultValue);
void WriteProfileInt(const std::string& section, const std::string& key, int value);
void WriteProfileString(const std::string& section, const std::string& key, const std::string& value);
// The profile name that the two-pass writer reads its temporary-folder values under.
std::string GetAppKeyName();

class CSettings {
public:
    virtual ~CSettings() = default;
    virtual void SetDefaults() = 0;
    virtual void Load() = 0;
    virtual void Save() = 0;
};

class CGeneralSettings;

class CPlayListSettings : public CSettings {
public:
    explicit CPlayListSettings(const CGeneralSettings& general) : m_general(general) {}
    void SetDefaults() override;
    void Load() override;
    void Save() override;

    int WindowX = 0, WindowY = 0, Width = 250, Height = 575;
    bool Visible = true;
    bool Random = false;
    int RepeatMode = 2;
    bool AllowSystem = false;
    bool AllowHidden = false;

private:
    const CGeneralSettings& m_general;
};

class CVideoSettings : public CSettings {
public:
    explicit CVideoSettings(const CGeneralSettings& general) : m_general(general) {}
    void SetDefaults() override;
    void Load() override;
    void Save() override;

    int WindowX = 0, WindowY = 0, Width = 500, Height = 400;
    bool ShowInfo = false;
    int ShowStatus = 3;
    int OSDPosition = 2;
    int AutoBookmarkDVD = 0;
    int OSDDisplay = 0;
    int FitMode = 0;
    int TransparencyMode = 0;
    int ChangeImageTime = 5;
    bool StretchImage = false;

private:
    const CGeneralSettings& m_general;
};

class CGeneralSettings : public CSettings {
public:
    CGeneralSettings();
    void SetDefaults() override;
    void Load() override;
    void Save() override;

    void LoadAll();
    void SaveAll();
    std::string GetSkinName() const { return SkinName; }

    // Move the window to its stored place, or to the fallback when that place lies off every
    // screen; without activating it.
    void PlaceMainWindow(QWidget* window) const;
    void PlaceVideoWindow(QWidget* window) const;
    void PlacePlaylistWindow(QWidget* window) const;

    std::string SkinName;
    bool EnableLogging = false;
    bool StickWindows = true;
    int TitleDisplay = 2;
    int TitleEffect = 1;
    int Volume = 100;
    bool Muted = false;
    bool SingleInstance = true;
    int WindowX = 100;
    int WindowY = 100;
    CPlayListSettings PlayList;
    CVideoSettings VideoWnd;
};

// The rectangle (x, y, width, height) a window gets: the stored one when it meets the virtual
// screen, else the fallback. 64-bit arithmetic, so huge or negative stored sizes cannot wrap.
struct PlaceRect {
    int64_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PlaceRect&) const = default;
};
PlaceRect ChoosePlacement(const PlaceRect& stored, const PlaceRect& screen, const PlaceRect& fallback);
