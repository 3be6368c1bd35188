/*
 * Copies one string between m_drive and a value under the current user's registry hive: Load
 * replaces whatever the member held, Save writes it as it stands.
 */
#include "graphs/dvd/DVDSettings.h"

#include "platform/win/Registry.h"

namespace {
// The player's settings key (the player's other sections sit beside this one).
constexpr const char* kDvdKey = "Software\\Brennix\\Zorvan Media Player\\DVD";
constexpr const char* kDriveValue = "DVDDrive";
} // namespace

void CDVDSettings::Load()
{
    using platform::win::Registry;
    platform::win::RegValue v;
    // The status is tested first, so v.type is looked at only after a successful query.
    if (Registry::QueryValue(platform::win::Hive::CurrentUser, kDvdKey, kDriveValue, v) != platform::win::ERROR_SUCCESS ||
        (v.type != platform::win::REG_SZ && v.type != platform::win::REG_EXPAND_SZ))
        m_drive.clear();
    else
        m_drive = v.text;
}

void CDVDSettings::Save() const
{
    platform::win::Registry::SetValue(platform::win::Hive::CurrentUser, kDvdKey, kDriveValue,
                                      platform::win::RegValue::String(m_drive));
}
