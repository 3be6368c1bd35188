// wmvcore.dll: the Windows Media runtime as the module that programs find in the system folder
// and load by its absolute path. Only the profile manager is served; the reader and writer
// objects of the runtime are not part of this system (the engine reads Windows Media files with
// its installed filters and writes them with the WM ASF Writer).
#include "platform/wmf/Runtime.h"

#define ZORVAN_EXPORT extern "C" __attribute__((visibility("default")))

using namespace platform::wmf;

// Programs find this by name and call it through an untyped out-pointer, as with any loaded
// module: the export takes void** so that the call's type is the function's own.
ZORVAN_EXPORT HRESULT WMCreateProfileManager(void** manager)
{
    IWMProfileManager* created = nullptr;
    const HRESULT hr = CreateProfileManager(manager ? &created : nullptr);
    if (manager)
        *manager = created;
    return hr;
}

ZORVAN_EXPORT HRESULT WMCreateSyncReader(IUnknown*, DWORD, void** reader)
{
    if (reader)
        *reader = nullptr;
    return E_NOTIMPL;
}

ZORVAN_EXPORT HRESULT WMCreateWriter(IUnknown*, void** writer)
{
    if (writer)
        *writer = nullptr;
    return E_NOTIMPL;
}
