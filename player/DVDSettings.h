#pragma once
// The DVD record of the player's settings: the path of the DVD last played
// (HKCU\...\Zorvan Media Player\DVD, value DVDDrive).
#include <string>

class CDVDSettings {
public:
    void Load();
    void Save() const;
    std::string GetDrive() const { return m_drive; }
    void SetDrive(const std::string& path) { m_drive = path; }

private:
    std::string m_drive;
};
