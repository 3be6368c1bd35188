/*
 * Implements monikers, which are named handles to objects, and the running object table. The
 * display name ties them together: MkParseDisplayName turns it back into a device moniker, IsEqual
 * compares it, and the table looks objects up by it. Binding a device moniker reads a class id
 * from the registry and creates a new object through CoCreateInstance. Binding an item moniker
 * creates nothing and only finds an object that was registered in the table before.
 */
#include "platform/com/Moniker.h"

#include "platform/com/Enumerator.h"

#include "platform/win/Registry.h"

#include <map>
#include <mutex>

namespace platform::com {

using platform::win::Hive;
using platform::win::Registry;
using platform::win::RegValue;

namespace {

constexpr CLSID CLSID_DeviceMoniker = MakeGuid("4315D437-5B8C-11D0-BD3B-00A0C911CE86");
constexpr CLSID CLSID_ItemMoniker = MakeGuid("00000304-0000-0000-C000-000000000046");

// Carries no options or state; the monikers below ignore the context they are given.
class BindCtx final : public CUnknown, public IBindCtx {
public:
    BindCtx() : CUnknown("bind context", nullptr) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IBindCtx)
            return GetInterface(static_cast<IBindCtx*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
};

// Enumerates a fixed list of monikers.
HRESULT EnumerateMonikers(std::vector<ComPtr<IMoniker>> items, IEnumMoniker** ppEnum)
{
    // The lambda returns a copy of its captured list each time, so Reset starts over on the same
    // monikers. With no version function the enumerator is never out of sync, which leaves the
    // S_OK passed for that case unused.
    return CEnumItems<IEnumMoniker, IMoniker>::Create(
        [items = std::move(items)](LONG*) { return items; }, nullptr, S_OK, ppEnum);
}

// Holds only the key path. Each Read and Write goes to the registry again, so a bag shows values
// changed after it was handed out.
class RegistryPropertyBag final : public CUnknown, public IPropertyBag {
public:
    explicit RegistryPropertyBag(std::string key) : CUnknown("property bag", nullptr), m_key(std::move(key)) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IPropertyBag)
            return GetInterface(static_cast<IPropertyBag*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT Read(const char* propName, VARIANT* var, IErrorLog*) override
    {
        if (!propName || !var)
            return E_POINTER;
        RegValue value;
        if (Registry::QueryValue(Hive::ClassesRoot, m_key, propName, value) != platform::win::ERROR_SUCCESS)
            return E_FAIL;
        // Cleared only after the lookup succeeded: a missing value leaves the caller's variant as
        // it was, while an unsupported registry type leaves it empty.
        VariantClear(var);
        switch (value.type) {
        case platform::win::REG_SZ:
        case platform::win::REG_EXPAND_SZ:
            var->vt = VT_BSTR;
            var->bstrVal = value.text;
            return S_OK;
        case platform::win::REG_DWORD:
            var->vt = VT_I4;
            // The bits are kept, not the range: 0xFFFFFFFF reads as -1, and Write casts it back to
            // 0xFFFFFFFF.
            var->lVal = static_cast<LONG>(value.dword);
            return S_OK;
        case platform::win::REG_BINARY:
            var->vt = VT_ARRAY | VT_UI1;
            var->parray = value.binary;
            return S_OK;
        default:
            return E_FAIL;
        }
    }
    HRESULT Write(const char* propName, const VARIANT* var) override
    {
        if (!propName || !var)
            return E_POINTER;
        // Write takes just the three variant types that Read produces. Any other type is refused
        // before the registry is touched.
        RegValue value;
        if (var->vt == VT_BSTR)
            value = RegValue::String(var->bstrVal);
        else if (var->vt == VT_I4)
            value = RegValue::Dword(static_cast<uint32_t>(var->lVal));
        else if (var->vt == (VT_ARRAY | VT_UI1))
            value = RegValue::Binary(var->parray);
        else
            return E_INVALIDARG;
        return Registry::SetValue(Hive::ClassesRoot, m_key, propName, value) == platform::win::ERROR_SUCCESS
                   ? S_OK
                   : E_FAIL;
    }

private:
    std::string m_key;
};

// Common face of our monikers: the display name identifies them, the class id names their kind.
class MonikerBase : public CUnknown, public IMoniker {
public:
    MonikerBase(const char* name, REFCLSID clsid, std::string displayName)
        : CUnknown(name, nullptr), m_clsid(clsid), m_displayName(std::move(displayName))
    {
    }
    HRESULT GetClassID(CLSID* clsid) override
    {
        if (!clsid)
            return E_POINTER;
        *clsid = m_clsid;
        return S_OK;
    }
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IMoniker)
            return GetInterface(static_cast<IMoniker*>(this), ppv);
        if (riid == IID_IPersist)
            return GetInterface(static_cast<IPersist*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT GetDisplayName(IBindCtx*, IMoniker*, std::string* displayName) override
    {
        if (!displayName)
            return E_POINTER;
        *displayName = m_displayName;
        return S_OK;
    }
    // Compares display names only, case-sensitively, and ignores the class ids. The other name is
    // fetched through the interface, so a foreign implementation can be compared too; if it can't
    // give its name, the answer is "not equal" and not an error.
    HRESULT IsEqual(IMoniker* other) override
    {
        if (!other)
            return E_INVALIDARG;
        std::string name;
        if (FAILED(other->GetDisplayName(nullptr, nullptr, &name)))
            return S_FALSE;
        return name == m_displayName ? S_OK : S_FALSE;
    }

protected:
    const CLSID m_clsid;
    std::string m_displayName;
};

class DeviceMoniker final : public MonikerBase {
public:
    // The kind goes into the display name but not into the registry key. A software and a
    // compression manager moniker with the same category and instance therefore bind to the same
    // key, yet IsEqual tells them apart.
    DeviceMoniker(DeviceKind kind, REFGUID category, const std::string& instance)
        : MonikerBase("device moniker", CLSID_DeviceMoniker, std::string(kind == DeviceKind::Software ? "@device:sw:" : "@device:cm:") +
                                            GuidToString(category) + "\\" + instance),
          m_key(DeviceInstanceKey(category, instance))
    {
    }
    HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        // Read at bind time, so a moniker may be made before its key exists. A missing or
        // malformed id gives MK_E_NOOBJECT; a well-formed id of an unregistered class gives
        // REGDB_E_CLASSNOTREG from CoCreateInstance.
        auto text = Registry::GetString(Hive::ClassesRoot, m_key, "CLSID");
        CLSID clsid;
        if (!text || FAILED(CLSIDFromString(*text, &clsid)))
            return MK_E_NOOBJECT;
        return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
    }
    HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IPropertyBag)
            return MK_E_NOSTORAGE;
        // Without this check a bag for a missing key would be handed out and fail only later, on
        // the first Read.
        if (!Registry::KeyExists(Hive::ClassesRoot, m_key))
            return MK_E_NOOBJECT;
        return GetInterface(static_cast<IPropertyBag*>(new RegistryPropertyBag(m_key)), ppv);
    }

private:
    std::string m_key;
};

class ItemMoniker final : public MonikerBase {
public:
    // The two parts are joined and not kept apart: delimiter "!" with item "cam" equals an empty
    // delimiter with item "!cam". EnumRunning relies on this.
    ItemMoniker(const std::string& delimiter, const std::string& item)
        : MonikerBase("item moniker", CLSID_ItemMoniker, delimiter + item)
    {
    }
    // Only a running object can be had through an item moniker.
    HRESULT BindToObject(IBindCtx*, IMoniker*, REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        ComPtr<IRunningObjectTable> rot;
        ComPtr<IUnknown> object;
        // The table finds the object by this moniker's display name, so another moniker with the
        // same name serves as well. `object` holds a reference until the query is done, so a
        // Revoke on another thread can't free it in between.
        if (FAILED(GetRunningObjectTable(0, &rot)) || rot->GetObject(this, &object) != S_OK)
            return MK_E_UNAVAILABLE;
        return object->QueryInterface(riid, ppv);
    }
    HRESULT BindToStorage(IBindCtx*, IMoniker*, REFIID, void** ppv) override
    {
        if (ppv)
            *ppv = nullptr;
        return MK_E_NOSTORAGE;
    }
};

// The table lives as long as the process; it is no counted object.
class RunningObjectTable final : public IRunningObjectTable {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IRunningObjectTable::kIID) {
            *ppv = static_cast<IRunningObjectTable*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The table is a static object that no Release may delete, so both counts are constants and
    // ComPtr can hold it like any other interface.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    HRESULT Register(DWORD, IUnknown* object, IMoniker* name, DWORD* cookie) override
    {
        if (!object || !name || !cookie)
            return E_INVALIDARG;
        std::string displayName;
        // Asked for before the lock is taken, because the moniker may be foreign code that calls
        // back into the table.
        HRESULT hr = name->GetDisplayName(nullptr, nullptr, &displayName);
        if (FAILED(hr))
            return hr;
        std::lock_guard lock(m_lock);
        bool duplicate = false;
        // A duplicate name is accepted and only reported, through a success code. If "!cam" is
        // registered twice with cookies 1 and 2, GetObject finds the first, since the map is
        // ordered by cookie; after Revoke(1) it finds the second.
        for (const auto& [key, entry] : m_entries)
            duplicate = duplicate || entry.displayName == displayName;
        *cookie = m_nextCookie++;
        // The entry holds a counted reference whatever the flags say, so a registered object stays
        // alive until its cookie is revoked.
        m_entries.emplace(*cookie, Entry{displayName, ComPtr<IUnknown>(object)});
        return duplicate ? MK_S_MONIKERALREADYREGISTERED : S_OK;
    }
    HRESULT Revoke(DWORD cookie) override
    {
        // Declared outside the locked block so that it outlives the guard. The object's destructor
        // may call Revoke itself, which would deadlock on the held mutex.
        ComPtr<IUnknown> released;
        {
            std::lock_guard lock(m_lock);
            auto it = m_entries.find(cookie);
            if (it == m_entries.end())
                return E_INVALIDARG;
            released = std::move(it->second.object);
            m_entries.erase(it);
        }
        return S_OK; // `released` lets go of the object outside the lock
    }
    HRESULT IsRunning(IMoniker* name) override
    {
        ComPtr<IUnknown> object;
        HRESULT hr = GetObject(name, &object);
        // MK_E_UNAVAILABLE is a failure code but here just means "not running", so it becomes
        // S_FALSE. Other failures, such as E_POINTER for a null name, pass through.
        return hr == S_OK ? S_OK : (FAILED(hr) && hr != MK_E_UNAVAILABLE ? hr : S_FALSE);
    }
    HRESULT GetObject(IMoniker* name, IUnknown** object) override
    {
        if (!name || !object)
            return E_POINTER;
        *object = nullptr;
        std::string displayName;
        HRESULT hr = name->GetDisplayName(nullptr, nullptr, &displayName);
        if (FAILED(hr))
            return hr;
        std::lock_guard lock(m_lock);
        for (auto& [key, entry] : m_entries) {
            // The reference is added while the lock is still held; otherwise a Revoke could drop
            // the last one before the caller has its own.
            if (entry.displayName == displayName) {
                *object = entry.object;
                (*object)->AddRef();
                return S_OK;
            }
        }
        return MK_E_UNAVAILABLE;
    }
    HRESULT EnumRunning(IEnumMoniker** ppEnum) override
    {
        if (!ppEnum)
            return E_POINTER;
        // Only the names are copied under the lock. The result is fixed at this moment, and later
        // registrations don't show up in it.
        std::vector<std::string> names;
        {
            std::lock_guard lock(m_lock);
            for (auto& [key, entry] : m_entries)
                names.push_back(entry.displayName);
        }
        std::vector<ComPtr<IMoniker>> monikers;
        // Each entry comes back as an item moniker, even one registered under a device moniker.
        // The whole name is passed as the item, so binding it looks up the same name in the table.
        for (const auto& n : names)
            monikers.emplace_back(static_cast<IMoniker*>(new ItemMoniker("", n)));
        return EnumerateMonikers(std::move(monikers), ppEnum);
    }

private:
    struct Entry {
        std::string displayName;
        ComPtr<IUnknown> object;
    };
    std::mutex m_lock;
    std::map<DWORD, Entry> m_entries;
    DWORD m_nextCookie = 1;
};

// The callers pass objects just made with a count of 0, so the reference added by GetInterface is
// the one the receiver owns.
template <class T> HRESULT HandOut(T* object, void** ppv)
{
    return GetInterface(object, ppv);
}

} // namespace

HRESULT CreateBindCtx(DWORD, IBindCtx** ppbc)
{
    if (!ppbc)
        return E_POINTER;
    return HandOut(static_cast<IBindCtx*>(new BindCtx), reinterpret_cast<void**>(ppbc));
}

void VariantInit(VARIANT* var)
{
    if (var)
        *var = VARIANT{};
}

// The same reset as VariantInit, but null is reported and not ignored.
HRESULT VariantClear(VARIANT* var)
{
    if (!var)
        return E_POINTER;
    *var = VARIANT{};
    return S_OK;
}

HRESULT CreateEnumMoniker(const std::vector<IMoniker*>& monikers, IEnumMoniker** ppEnum)
{
    if (!ppEnum)
        return E_POINTER;
    // The copy holds its own references, so the caller may release its pointers afterwards. The
    // list must not contain null, because Next calls AddRef on each item without a test.
    return EnumerateMonikers(std::vector<ComPtr<IMoniker>>(monikers.begin(), monikers.end()), ppEnum);
}

std::string DeviceInstanceKey(REFGUID category, const std::string& instance)
{
    return "CLSID\\" + GuidToString(category) + "\\Instance\\" + instance;
}

HRESULT CreateDeviceMoniker(DeviceKind kind, REFGUID category, const std::string& instance, IMoniker** ppmk)
{
    if (!ppmk)
        return E_POINTER;
    *ppmk = nullptr;
    // A backslash would make the instance name a deeper registry key, and an empty one would leave
    // the key without its last part.
    if (instance.empty() || instance.find('\\') != std::string::npos)
        return E_INVALIDARG;
    return HandOut(static_cast<IMoniker*>(new DeviceMoniker(kind, category, instance)), reinterpret_cast<void**>(ppmk));
}

HRESULT MkParseDisplayName(IBindCtx*, const char* displayName, ULONG* eaten, IMoniker** ppmk)
{
    if (!displayName || !ppmk)
        return E_POINTER;
    *ppmk = nullptr;
    if (eaten)
        *eaten = 0;
    std::string_view text(displayName);
    DeviceKind kind;
    if (text.starts_with("@device:sw:"))
        kind = DeviceKind::Software;
    else if (text.starts_with("@device:cm:"))
        kind = DeviceKind::CompressionManager;
    else
        return MK_E_SYNTAX;
    // Both prefixes are 11 characters long.
    std::string_view rest = text.substr(11);
    CLSID category;
    // The braced category fills positions 0 to 37, the backslash is at 38 and the instance starts
    // at 39, so 40 is the shortest length with a non-empty instance. The size test must come
    // first, as it keeps rest[38] in range.
    if (rest.size() < 40 || rest[38] != '\\' || FAILED(CLSIDFromString(rest.substr(0, 38), &category)))
        return MK_E_SYNTAX;
    // The moniker builds its own display name, so a category typed in lower case comes back in
    // upper case.
    HRESULT hr = CreateDeviceMoniker(kind, category, std::string(rest.substr(39)), ppmk);
    // The instance came out of the text, so a bad one counts as a syntax error here and not as a
    // bad argument.
    if (FAILED(hr))
        return hr == E_INVALIDARG ? MK_E_SYNTAX : hr;
    // The instance runs to the end of the text, so success always consumes all of it.
    if (eaten)
        *eaten = static_cast<ULONG>(text.size());
    return S_OK;
}

HRESULT CreateItemMoniker(const char* delimiter, const char* item, IMoniker** ppmk)
{
    if (!item || !ppmk)
        return E_POINTER;
    return HandOut(static_cast<IMoniker*>(new ItemMoniker(delimiter ? delimiter : "", item)),
                   reinterpret_cast<void**>(ppmk));
}

HRESULT GetRunningObjectTable(DWORD, IRunningObjectTable** pprot)
{
    if (!pprot)
        return E_POINTER;
    // One table shared by all callers and built on first use. No AddRef is needed on handing it
    // out, since its count is a constant.
    static RunningObjectTable table;
    *pprot = &table;
    return S_OK;
}

} // namespace platform::com
