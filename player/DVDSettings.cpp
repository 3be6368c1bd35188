/*
 * Moves m_drive between memory and the profile; SetDrive alone stores nothing.
 */
#include "player/DVDSettings.h"

#include "player/GeneralSettings.h"

void CDVDSettings::Load() { m_drive = GetProfileString("DVD", "DVDDrive", ""); }

void CDVDSettings::Save() const { WriteProfileString("DVD", "DVDDrive", m_drive); }
