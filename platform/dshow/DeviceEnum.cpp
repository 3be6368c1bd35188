// The system device enumerator's listing: the instances registered under a category.
#include "platform/dshow/FilterRegistry.h"
#include "platform/dshow/Interfaces.h"
#include "platform/win/Registry.h"

namespace platform::dshow {

using platform::win::Hive;
using platform::win::Registry;

HRESULT ListCategory(REFCLSID category, IEnumMoniker** ppEnum)
{
    // Without a place for the result there is nothing to do; otherwise it is nulled first, so the
    // early return below leaves null.
    if (!ppEnum)
        return E_POINTER;
    *ppEnum = nullptr;
    // Has to come before the registry is read, so that what it installs is listed.
    EnsureFiltersInstalled();
    std::vector<std::string> instances;
    Registry::EnumKeys(Hive::ClassesRoot, "CLSID\\" + GuidToString(category) + "\\Instance", instances);
    std::vector<ComPtr<IMoniker>> monikers;
    for (const auto& instance : instances) {
        // The table says whether the instance is a compression-manager device.
        DeviceKind kind = DeviceKind::Software;
        CLSID clsid;
        auto text = Registry::GetString(Hive::ClassesRoot, DeviceInstanceKey(category, instance), "CLSID");
        if (text && SUCCEEDED(CLSIDFromString(*text, &clsid)))
            if (auto entry = FindFilterRegistration(clsid))
                kind = entry->kind;
        ComPtr<IMoniker> moniker;
        // An instance whose moniker cannot be made is skipped; the rest are still listed.
        if (SUCCEEDED(CreateDeviceMoniker(kind, category, instance, &moniker)))
            monikers.push_back(moniker);
    }
    // S_FALSE passes SUCCEEDED although *ppEnum is null, so callers must compare with S_OK or test
    // the pointer.
    if (monikers.empty())
        return S_FALSE;
    // Borrowed pointers: `monikers` holds the references and must outlive the call.
    std::vector<IMoniker*> raw;
    for (auto& m : monikers)
        raw.push_back(m);
    return CreateEnumMoniker(raw, ppEnum);
}

} // namespace platform::dshow
