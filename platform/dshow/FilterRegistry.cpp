/*
 * Keeps a process-wide table of filter entries and mirrors it into the registry, which then
 * decides whether a filter counts as installed and with which merit. RegisterFilter touches only
 * memory and the COM class table. The first query, switch or class check afterwards goes through
 * EnsureFiltersInstalled, which writes the keys of entries the hive has no record of. Lookups work
 * on a snapshot of shared pointers, so an entry stays valid for its holder even if it is replaced
 * or removed meanwhile. Where both locks are needed, installLock is taken before the table lock.
 */
#include "platform/dshow/FilterRegistry.h"

#include "platform/win/CodePage.h"
#include "platform/win/Folders.h"
#include "platform/win/Registry.h"

#include <algorithm>
#include <mutex>
#include <set>

namespace platform::dshow {

using platform::win::Hive;
using platform::win::Registry;
using platform::win::RegValue;

namespace {

constexpr const char* kInstalledKey = "SOFTWARE\\Zorvan\\DirectShow\\Installed";

struct FilterTable {
    std::mutex lock;
    std::vector<std::shared_ptr<const FilterRegistration>> entries;
    std::mutex installLock; // one hive update at a time
};

FilterTable& Table()
{
    static FilterTable table;
    return table;
}

// Copies the list under the lock, so callers can loop over it, read the registry and run hooks
// without blocking registration.
std::vector<std::shared_ptr<const FilterRegistration>> Entries()
{
    auto& table = Table();
    std::lock_guard lock(table.lock);
    return table.entries;
}

std::string ClassKey(REFCLSID clsid)
{
    return "CLSID\\" + GuidToString(clsid);
}

// Writing, deleting and querying instance keys must all take the name from here, or a record
// written under one name would not be found under the other.
std::string InstanceName(const FilterRegistration& entry)
{
    return entry.instanceName.empty() ? GuidToString(entry.clsid) : entry.instanceName;
}

// Appends the value low byte first, whatever the host's byte order: 0x00600000 becomes 00 00 60
// 00.
void PutDword(std::vector<uint8_t>& bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Builds the 16 bytes that ReadMerit expects, with the merit at offset 4. A change of layout has
// to be made in both functions.
std::vector<uint8_t> FilterData(DWORD merit, size_t pins)
{
    std::vector<uint8_t> bytes;
    PutDword(bytes, 2); // layout version
    PutDword(bytes, merit);
    PutDword(bytes, static_cast<uint32_t>(pins));
    PutDword(bytes, 0);
    return bytes;
}

// The merit in a "FilterData" value of layout 2, or nothing.
std::optional<DWORD> ReadMerit(const std::string& instanceKey)
{
    RegValue value;
    if (Registry::QueryValue(Hive::ClassesRoot, instanceKey, "FilterData", value) != platform::win::ERROR_SUCCESS)
        return std::nullopt;
    // The size check comes before the reads below, which index the bytes directly. A value of
    // another type or a shorter one gives no merit, and the caller falls back.
    if (value.type != platform::win::REG_BINARY || value.binary.size() < 16)
        return std::nullopt;
    auto word = [&](size_t at) {
        return uint32_t(value.binary[at]) | uint32_t(value.binary[at + 1]) << 8 | uint32_t(value.binary[at + 2]) << 16 |
               uint32_t(value.binary[at + 3]) << 24;
    };
    if (word(0) != 2)
        return std::nullopt;
    return word(4);
}

// The values that install a filter: its class key and one record per category.
void AddFilterKeys(const FilterRegistration& entry, std::vector<Registry::ValueWrite>& writes)
{
    const std::string classKey = ClassKey(entry.clsid);
    writes.push_back({Hive::ClassesRoot, classKey, "", RegValue::String(entry.name)});
    writes.push_back({Hive::ClassesRoot, classKey + "\\InprocServer32", "",
                      RegValue::String(platform::win::ModulePath().string())});
    writes.push_back({Hive::ClassesRoot, classKey + "\\InprocServer32", "ThreadingModel", RegValue::String("Both")});
    for (const GUID& category : entry.Categories()) {
        const std::string key = DeviceInstanceKey(category, InstanceName(entry));
        writes.push_back({Hive::ClassesRoot, key, "FriendlyName", RegValue::String(entry.name)});
        writes.push_back({Hive::ClassesRoot, key, "CLSID", RegValue::String(GuidToString(entry.clsid))});
        writes.push_back({Hive::ClassesRoot, key, "FilterData", RegValue::Binary(FilterData(entry.merit, entry.pins.size()))});
    }
}

// Installs one filter regardless of the install record, overwriting a changed merit with the
// table's. The hook runs last, so it finds the keys in place.
void WriteFilterKeys(const FilterRegistration& entry)
{
    std::vector<Registry::ValueWrite> writes;
    AddFilterKeys(entry, writes);
    Registry::SetValues(writes);
    if (entry.onInstallChange)
        entry.onInstallChange(true);
}

// Leaves the install record alone; that is what keeps EnsureFiltersInstalled from putting the keys
// back at the next query.
long DeleteFilterKeys(const FilterRegistration& entry)
{
    long result = Registry::DeleteKey(Hive::ClassesRoot, ClassKey(entry.clsid));
    for (const GUID& category : entry.Categories())
        Registry::DeleteKey(Hive::ClassesRoot, DeviceInstanceKey(category, InstanceName(entry)));
    if (entry.onInstallChange)
        entry.onInstallChange(false);
    // Only the class key's result is reported. A key that is already gone counts as success, so
    // switching a filter off twice succeeds.
    return result == platform::win::ERROR_FILE_NOT_FOUND ? platform::win::ERROR_SUCCESS : result;
}

bool ClassKeyExists(REFCLSID clsid)
{
    return Registry::KeyExists(Hive::ClassesRoot, ClassKey(clsid));
}

} // namespace

std::vector<GUID> FilterRegistration::Categories() const
{
    if (categories.empty())
        return {CLSID_LegacyAmFilterCategory};
    return categories;
}

bool FilterRegistration::HasOutputPins() const
{
    return std::any_of(pins.begin(), pins.end(), [](const RegFilterPin& p) { return p.output; });
}

bool FilterRegistration::HasInputPins() const
{
    return std::any_of(pins.begin(), pins.end(), [](const RegFilterPin& p) { return !p.output; });
}

// Reads the record from the hive on each call instead of remembering that it ran, so later
// registrations and a different hive are both picked up. The hooks run with installLock held and
// must not call anything that leads back here.
void EnsureFiltersInstalled()
{
    auto& table = Table();
    std::lock_guard installLock(table.installLock);
    std::vector<std::string> recorded;
    Registry::EnumValues(Hive::LocalMachine, kInstalledKey, recorded);
    std::set<std::string> done;
    // Both sides of the comparison are lowered, so a class id recorded in another letter case
    // still counts as installed.
    for (const auto& name : recorded)
        done.insert(platform::win::AsciiLower(name));
    // Every filter not installed yet, in one write of each hive.
    std::vector<Registry::ValueWrite> writes;
    std::vector<std::shared_ptr<const FilterRegistration>> installed;
    for (const auto& entry : Entries()) {
        const std::string id = GuidToString(entry->clsid);
        if (done.count(platform::win::AsciiLower(id)))
            continue;
        AddFilterKeys(*entry, writes);
        // The record goes into the same batch as the keys it stands for.
        writes.push_back({Hive::LocalMachine, kInstalledKey, id, RegValue::Dword(1)});
        installed.push_back(entry);
    }
    if (writes.empty())
        return;
    Registry::SetValues(writes);
    for (const auto& entry : installed)
        if (entry->onInstallChange)
            entry->onInstallChange(true);
}

void RegisterFilter(FilterRegistration registration)
{
    auto entry = std::make_shared<const FilterRegistration>(std::move(registration));
    {
        auto& table = Table();
        std::lock_guard lock(table.lock);
        auto it = std::find_if(table.entries.begin(), table.entries.end(),
                               [&](const auto& e) { return e->clsid == entry->clsid; });
        // Replacing in place keeps the entry's position, which decides the order among filters of
        // equal merit.
        if (it != table.entries.end())
            *it = entry;
        else
            table.entries.push_back(entry);
    }
    // The callback outlives this call, so it captures its own copy of the class id. It asks the
    // hive each time, which lets a filter be switched on or off without registering it again.
    const CLSID clsid = entry->clsid;
    platform::com::RegisterClass(clsid, entry->name, entry->create, [clsid] {
        EnsureFiltersInstalled();
        return ClassKeyExists(clsid);
    });
}

// Returns false for an unknown class id. The class is revoked after the table lock is released.
bool RemoveFilterRegistration(REFCLSID clsid)
{
    bool removed = false;
    {
        auto& table = Table();
        std::lock_guard lock(table.lock);
        auto it = std::find_if(table.entries.begin(), table.entries.end(),
                               [&](const auto& e) { return e->clsid == clsid; });
        if (it != table.entries.end()) {
            table.entries.erase(it);
            removed = true;
        }
    }
    if (removed)
        platform::com::RevokeClass(clsid);
    return removed;
}

HRESULT SetFilterInstalled(REFCLSID clsid, bool installed)
{
    // Must come first: if an entry not yet recorded were switched off, the next query would
    // install it again.
    EnsureFiltersInstalled();
    auto entry = FindFilterRegistration(clsid);
    if (!entry)
        return REGDB_E_CLASSNOTREG;
    if (installed) {
        WriteFilterKeys(*entry);
        return ClassKeyExists(clsid) ? S_OK : E_FAIL;
    }
    return DeleteFilterKeys(*entry) == platform::win::ERROR_SUCCESS ? S_OK : E_FAIL;
}

bool IsFilterInstalled(REFCLSID clsid)
{
    EnsureFiltersInstalled();
    return ClassKeyExists(clsid);
}

std::shared_ptr<const FilterRegistration> FindFilterRegistration(REFCLSID clsid)
{
    for (const auto& entry : Entries())
        if (entry->clsid == clsid)
            return entry;
    return nullptr;
}

// Lists a filter only if both its instance key and its class key exist. Low merits are not dropped
// here; callers have to apply their own limit.
std::vector<InstalledFilter> InstalledFilters(REFGUID category)
{
    EnsureFiltersInstalled();
    std::vector<InstalledFilter> result;
    for (const auto& entry : Entries()) {
        const auto categories = entry->Categories();
        if (std::find(categories.begin(), categories.end(), category) == categories.end())
            continue;
        const std::string key = DeviceInstanceKey(category, InstanceName(*entry));
        if (!Registry::KeyExists(Hive::ClassesRoot, key) || !ClassKeyExists(entry->clsid))
            continue;
        // The legacy category's record is where a merit is changed; fall back to this one's.
        auto merit = ReadMerit(DeviceInstanceKey(CLSID_LegacyAmFilterCategory, InstanceName(*entry)));
        // Needed for a filter not listed in the legacy category, which has no record there. If
        // neither record is readable, the table merit is used.
        if (!merit)
            merit = ReadMerit(key);
        result.push_back({entry, merit.value_or(entry->merit)});
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const InstalledFilter& a, const InstalledFilter& b) { return a.merit > b.merit; });
    return result;
}

// Major type and subtype must match within one registered pair. With (video, A) and (audio, B)
// registered, a query for (video, B) fails, while (video, GUID_NULL) matches the first pair. An
// empty list accepts everything.
bool PinTypesMatch(const std::vector<RegPinTypes>& registered, REFGUID majorType, REFGUID subType)
{
    if (registered.empty())
        return true;
    for (const auto& t : registered) {
        const bool majorOk = t.majorType == GUID_NULL || majorType == GUID_NULL || t.majorType == majorType;
        const bool subOk = t.subType == GUID_NULL || subType == GUID_NULL || t.subType == subType;
        if (majorOk && subOk)
            return true;
    }
    return false;
}

} // namespace platform::dshow
