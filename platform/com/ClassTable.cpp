/*
 * Keeps a process-wide map from class id to creator and makes objects from it. CoCreateInstance
 * and CoGetClassObject both copy the entry out under the lock and then work on the copy: the first
 * runs the creator at once, the second wraps the copy in a factory that runs it on each valid
 * CreateInstance. The per-thread start-up count and the malloc-based task allocator don't touch
 * the table.
 */
#include "platform/com/ClassTable.h"

#include <cstdlib>
#include <malloc.h>
#include <map>
#include <mutex>
#include <optional>

namespace platform::com {

namespace {

struct ClassEntry {
    std::string name;
    ClassCreator creator;
    ClassInstalledTest installed;
};

struct ClassTable {
    std::mutex lock;
    std::map<CLSID, ClassEntry> classes;
};

ClassTable& Table()
{
    // Built on the first call, so registrations made from static initialisers elsewhere find a
    // constructed table.
    static ClassTable table;
    return table;
}

// The entry of an available class, copied out so that it runs without the table lock.
std::optional<ClassEntry> FindAvailable(REFCLSID clsid)
{
    std::optional<ClassEntry> entry;
    {
        auto& table = Table();
        std::lock_guard lock(table.lock);
        auto it = table.classes.find(clsid);
        if (it == table.classes.end())
            return std::nullopt;
        entry = it->second;
    }
    // The test runs after the lock is released because it is foreign code: calling back into the
    // table under this non-recursive mutex would deadlock. An empty test counts as installed.
    if (entry->installed && !entry->installed())
        return std::nullopt;
    return entry;
}

HRESULT CreateFromEntry(const ClassEntry& entry, IUnknown* outer, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (outer && riid != IID_IUnknown)
        return CLASS_E_NOAGGREGATION;
    HRESULT hr = S_OK;
    CUnknown* object = entry.creator(outer, &hr);
    // A creator that returns null without setting a failure is reported as out of memory, so null
    // never passes for success.
    if (!object)
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    // The count goes from 0 to 1 here, to 2 if the query succeeds, and back to 1 for the caller.
    // After a failure the release takes it from 1 to 0. The non-delegating calls keep this on the
    // object itself, not on an outer unknown.
    object->NonDelegatingAddRef();
    if (SUCCEEDED(hr))
        hr = object->NonDelegatingQueryInterface(riid, ppv);
    object->NonDelegatingRelease();
    return hr;
}

class ClassObject final : public CUnknown, public IClassFactory {
public:
    explicit ClassObject(ClassEntry entry) : CUnknown("class object", nullptr), m_entry(std::move(entry)) {}
    DECLARE_IUNKNOWN

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IClassFactory)
            return GetInterface(static_cast<IClassFactory*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        return CreateFromEntry(m_entry, outer, riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    // An own copy, so revoking or replacing the class later leaves a factory already handed out
    // working as before.
    ClassEntry m_entry;
};

thread_local int t_comInitCount = 0;

} // namespace

void RegisterClass(REFCLSID clsid, std::string name, ClassCreator creator, ClassInstalledTest installed)
{
    auto& table = Table();
    std::lock_guard lock(table.lock);
    table.classes[clsid] = ClassEntry{std::move(name), std::move(creator), std::move(installed)};
}

bool RevokeClass(REFCLSID clsid)
{
    auto& table = Table();
    std::lock_guard lock(table.lock);
    return table.classes.erase(clsid) > 0;
}

bool IsClassAvailable(REFCLSID clsid)
{
    return FindAvailable(clsid).has_value();
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    auto entry = FindAvailable(clsid);
    if (!entry)
        return REGDB_E_CLASSNOTREG;
    return CreateFromEntry(*entry, outer, riid, ppv);
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD, void*, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    auto entry = FindAvailable(clsid);
    if (!entry)
        return REGDB_E_CLASSNOTREG;
    auto* object = new ClassObject(std::move(*entry));
    object->NonDelegatingAddRef();
    HRESULT hr = object->NonDelegatingQueryInterface(riid, ppv);
    object->NonDelegatingRelease();
    return hr;
}

HRESULT CoInitialize(void*)
{
    return t_comInitCount++ == 0 ? S_OK : S_FALSE;
}

HRESULT CoInitializeEx(void* reserved, DWORD)
{
    return CoInitialize(reserved);
}

void CoUninitialize()
{
    // Stopping at zero keeps surplus calls from making the count negative, which would make the
    // next CoInitialize answer S_FALSE.
    if (t_comInitCount > 0)
        --t_comInitCount;
}

HRESULT OleRun(IUnknown* object)
{
    return object ? S_OK : E_INVALIDARG;
}

void* CoTaskMemAlloc(size_t bytes)
{
    // malloc(0) may return null, which a caller would take for a failure.
    return std::malloc(bytes ? bytes : 1);
}

void* CoTaskMemRealloc(void* block, size_t bytes)
{
    return std::realloc(block, bytes ? bytes : 1);
}

void CoTaskMemFree(void* block)
{
    std::free(block);
}

size_t CoTaskMemGetSize(const void* block)
{
    return block ? malloc_usable_size(const_cast<void*>(block)) : 0;
}

} // namespace platform::com
