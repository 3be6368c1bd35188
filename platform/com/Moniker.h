#pragma once
// Monikers, bind contexts, property bags and the running-object table.
//
// Contract
// - Device monikers name an instance registered under a category in the registry:
//   HKEY_CLASSES_ROOT "CLSID\{category}\Instance\<instance>", with the values "CLSID" (the
//   class to create, REG_SZ "{...}"), "FriendlyName" (REG_SZ) and whatever else the
//   registrar wrote (the graph layer writes "FilterData"). Their display name is
//   "@device:sw:{category}\<instance>" for software devices and "@device:cm:{category}\..."
//   for compression-manager devices. MkParseDisplayName turns such a name back into a
//   moniker (it does not check that the instance exists; binding does).
// - BindToObject creates the instance's class (CoCreateInstance, in process) and asks it for
//   the interface: MK_E_NOOBJECT when the instance key or its "CLSID" is missing, the
//   creation's error otherwise. BindToStorage with IID_IPropertyBag gives a property bag
//   over the instance key; it reads the registry at every Read, so a value changed by
//   someone else is seen at once.
// - Property bags map REG_SZ to VT_BSTR (UTF-8 text in bstrVal), REG_DWORD to VT_I4 and
//   REG_BINARY to VT_ARRAY|VT_UI1 (bytes in parray). Reading a missing value gives E_FAIL
//   and leaves the VARIANT untouched.
// - Item monikers ("!" + item name) exist for the running-object table only; they cannot be
//   bound.
// - The running-object table is per process: Register keeps a reference to the object until
//   Revoke (whatever the flags say), entries are found by the moniker's display name, and
//   nothing is visible to other processes. All of it is thread-safe.
// - Display names and property names are UTF-8; monikers and bags are counted objects that
//   the caller releases.
#include "platform/com/ClassTable.h"
#include "platform/com/Unknown.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform::com {

struct IBindCtx : IUnknown {
    static constexpr IID kIID = MakeGuid("0000000E-0000-0000-C000-000000000046");

protected:
    ~IBindCtx() = default;
};
inline constexpr IID IID_IBindCtx = IBindCtx::kIID;

HRESULT CreateBindCtx(DWORD reserved, IBindCtx** ppbc);

using VARTYPE = uint16_t;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_R8 = 5;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_INT = 22;
inline constexpr VARTYPE VT_UINT = 23;
inline constexpr VARTYPE VT_ARRAY = 0x2000;

struct VARIANT {
    VARTYPE vt = VT_EMPTY;
    LONG lVal = 0;      // VT_I4, VT_INT, VT_UINT (bits as they are)
    double dblVal = 0;  // VT_R8
    std::string bstrVal;
    std::vector<uint8_t> parray;
};
void VariantInit(VARIANT* var);
HRESULT VariantClear(VARIANT* var);

struct IErrorLog : IUnknown {
    static constexpr IID kIID = MakeGuid("3127CA40-446E-11CE-8135-00AA004BB851");

protected:
    ~IErrorLog() = default;
};

struct IPropertyBag : IUnknown {
    static constexpr IID kIID = MakeGuid("55272A00-42CB-11CE-8135-00AA004BB851");
    virtual HRESULT Read(const char* propName, VARIANT* var, IErrorLog* errorLog) = 0;
    virtual HRESULT Write(const char* propName, const VARIANT* var) = 0;

protected:
    ~IPropertyBag() = default;
};
inline constexpr IID IID_IPropertyBag = IPropertyBag::kIID;

struct IMoniker : IPersist {
    static constexpr IID kIID = MakeGuid("0000000F-0000-0000-C000-000000000046");
    virtual HRESULT BindToObject(IBindCtx* bc, IMoniker* left, REFIID riid, void** ppv) = 0;
    virtual HRESULT BindToStorage(IBindCtx* bc, IMoniker* left, REFIID riid, void** ppv) = 0;
    virtual HRESULT GetDisplayName(IBindCtx* bc, IMoniker* left, std::string* displayName) = 0;
    // S_OK when `other` names the same thing, else S_FALSE.
    virtual HRESULT IsEqual(IMoniker* other) = 0;

protected:
    ~IMoniker() = default;
};
inline constexpr IID IID_IMoniker = IMoniker::kIID;

struct IEnumMoniker : IUnknown {
    static constexpr IID kIID = MakeGuid("00000102-0000-0000-C000-000000000046");
    // S_OK when `count` monikers were handed out, S_FALSE when fewer (the rest null).
    virtual HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumMoniker** ppEnum) = 0;

protected:
    ~IEnumMoniker() = default;
};
inline constexpr IID IID_IEnumMoniker = IEnumMoniker::kIID;

// Enumerates a fixed list of monikers (takes its own references).
HRESULT CreateEnumMoniker(const std::vector<IMoniker*>& monikers, IEnumMoniker** ppEnum);

enum class DeviceKind { Software, CompressionManager };

// "CLSID\{category}\Instance\<instance>" (the key under HKEY_CLASSES_ROOT).
std::string DeviceInstanceKey(REFGUID category, const std::string& instance);
HRESULT CreateDeviceMoniker(DeviceKind kind, REFGUID category, const std::string& instance, IMoniker** ppmk);
HRESULT MkParseDisplayName(IBindCtx* bc, const char* displayName, ULONG* eaten, IMoniker** ppmk);
HRESULT CreateItemMoniker(const char* delimiter, const char* item, IMoniker** ppmk);

inline constexpr DWORD ROTFLAGS_REGISTRATIONKEEPSALIVE = 0x1;

struct IRunningObjectTable : IUnknown {
    static constexpr IID kIID = MakeGuid("00000010-0000-0000-C000-000000000046");
    virtual HRESULT Register(DWORD flags, IUnknown* object, IMoniker* name, DWORD* cookie) = 0;
    virtual HRESULT Revoke(DWORD cookie) = 0;
    // S_OK when an object is registered under that name, else S_FALSE.
    virtual HRESULT IsRunning(IMoniker* name) = 0;
    virtual HRESULT GetObject(IMoniker* name, IUnknown** object) = 0;
    virtual HRESULT EnumRunning(IEnumMoniker** ppEnum) = 0;

protected:
    ~IRunningObjectTable() = default;
};

HRESULT GetRunningObjectTable(DWORD reserved, IRunningObjectTable** pprot);

} // namespace platform::com
