#pragma once
// The installed filters: one ordered table of entries (class id, name, categories, merit,
// pin types, backing factory), mirrored into the registry hive so that a filter can be
// switched off, or its merit changed, the way it is done on Windows.
//
// Registry layout (HKEY_CLASSES_ROOT):
//   CLSID\{clsid}                      default value: the name; the class is installed while
//                                      this key exists
//   CLSID\{clsid}\InprocServer32       default value: the program file
//   CLSID\{category}\Instance\<inst>   "FriendlyName", "CLSID", "FilterData" (REG_BINARY:
//                                      32-bit version 2, 32-bit merit, 32-bit pin count,
//                                      32-bit 0), one per category of the filter
// and the record of what was installed once (HKEY_LOCAL_MACHINE
// "SOFTWARE\Zorvan\DirectShow\Installed", one DWORD value per class id).
//
// Contract
// - RegisterFilter adds the entry to the table and its class to the COM class table (created
//   only while installed). The hive is brought up to date lazily, at the first use of the
//   table in a given hive: an entry that this hive has never installed is installed
//   (keys written, recorded); one that was installed before is left as the hive says, so a
//   filter switched off stays off and a changed merit stays changed.
// - SetFilterInstalled(clsid, false) switches a filter off (removes its class key and its
//   instance keys); true installs it again with its table merit.
// - The merit that counts is the one in the hive's "FilterData" of the legacy-category
//   instance (the table merit when that value is unreadable). Filters whose merit is not
//   above MERIT_DO_NOT_USE are never picked by intelligent connect or by file rendering, but
//   can still be created by class id.
// - Pin types use GUID_NULL as "any".
// - Thread-safe; the table lives as long as the process.
#include "platform/com/ClassTable.h"
#include "platform/com/Moniker.h"
#include "platform/dshow/Guids.h"
#include "platform/dshow/Types.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::dshow {

struct RegPinTypes {
    GUID majorType;
    GUID subType;
};

struct RegFilterPin {
    bool output = false;
    std::vector<RegPinTypes> mediaTypes; // empty: any type
};

struct FilterRegistration {
    // Every field has a default, so that a table row names only what it sets.
    CLSID clsid{};
    std::string name{};
    DWORD merit = MERIT_NORMAL;
    // The categories it is listed in; empty means the legacy filter category alone.
    std::vector<GUID> categories{};
    platform::com::DeviceKind kind = platform::com::DeviceKind::Software;
    // The instance key's name; the class id in registry form when empty.
    std::string instanceName{};
    std::vector<RegFilterPin> pins{};
    platform::com::ClassCreator create{};
    // Run after the filter's keys were written (true) or removed (false) in the current hive:
    // for what an installer of that filter would also leave in the registry.
    std::function<void(bool installed)> onInstallChange{};

    // Source filters: the file name extensions (".avi", lower case) and URL schemes ("http")
    // they open, and an optional check of a file's contents that decides first.
    std::vector<std::string> extensions{};
    std::vector<std::string> protocols{};
    std::function<bool(const std::string& path)> checkFile{};

    bool IsSource() const { return !extensions.empty() || !protocols.empty() || checkFile != nullptr; }
    std::vector<GUID> Categories() const;
    bool HasOutputPins() const;
    bool HasInputPins() const;
};

// Adds (or replaces) a filter in the table.
void RegisterFilter(FilterRegistration registration);
// Removes a filter from the table and the class table (the hive keeps what it has).
bool RemoveFilterRegistration(REFCLSID clsid);

// Switches an installed filter on or off in the current hive.
HRESULT SetFilterInstalled(REFCLSID clsid, bool installed);
bool IsFilterInstalled(REFCLSID clsid);

struct InstalledFilter {
    std::shared_ptr<const FilterRegistration> entry;
    DWORD merit = 0;
};

// The installed filters of a category, highest merit first (table order among equals).
std::vector<InstalledFilter> InstalledFilters(REFGUID category = CLSID_LegacyAmFilterCategory);
// The table entry of a class (installed or not); null when unknown.
std::shared_ptr<const FilterRegistration> FindFilterRegistration(REFCLSID clsid);

// True when a registered pin type list accepts a media type (GUID_NULL matches anything).
bool PinTypesMatch(const std::vector<RegPinTypes>& registered, REFGUID majorType, REFGUID subType);

// Brings the current hive up to date with the table (see above); callers of the table do it
// themselves, this is for code that reads the hive directly.
void EnsureFiltersInstalled();

} // namespace platform::dshow
