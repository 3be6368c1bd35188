#pragma once
// The DVD record of the player's settings: the path of the DVD last played
// (HKEY_CURRENT_USER\Software\Brennix\Zorvan Media Player\DVD, value DVDDrive). It lives here,
// below the player, because the DVD player object loads and saves it itself.
#include <string>

class CDVDSettings {
public:
    // A missing or non-text value reads as empty.
    void Load();
    void Save() const;
    std::string GetDrive() const { return m_drive; }
    void SetDrive(const std::string& path) { m_drive = path; }

private:
    std::string m_drive;
};
