#pragma once
// The DirectX diagnostics provider: the one place that answers which DirectX version the
// machine has. Linux has no DirectX; the layer that stands in for it (this DirectShow layer
// over FFmpeg, the SDL2 audio output) offers what DirectX 9.0c offered the programs, so the
// provider answers 9.0c.
//
// Contract
// - RegisterDxDiagProvider adds CLSID_DxDiagProvider to the COM class table (once per process;
//   later calls do nothing). The class exists while it is switched on: SetDxDiagProviderInstalled
//   (false) switches it off in the registry hive (HKEY_LOCAL_MACHINE
//   "SOFTWARE\Zorvan\DirectX", DWORD "DiagnosticsProviderOff"), so callers fall back to reading
//   the system files, as on a machine without the provider.
// - Initialize must be called once before GetRootContainer (CO_E_NOTINITIALIZED otherwise);
//   a parameter block whose size is not 16 or whose header version is not 111 is refused
//   with E_INVALIDARG.
// - Containers are read-only trees of named properties; names compare exactly. GetProp fills
//   a VARIANT (VT_UI4 in lVal, VT_BSTR in bstrVal) and answers E_INVALIDARG for an unknown
//   name. Thread-safe: nothing changes after creation.
#include "platform/com/Moniker.h"
#include "platform/com/Unknown.h"

namespace platform::dshow {

using platform::com::BOOL;
using platform::com::DWORD;
using platform::com::HRESULT;

inline constexpr platform::com::VARTYPE VT_UI4 = 19;

inline constexpr platform::com::CLSID CLSID_DxDiagProvider =
    platform::com::MakeGuid("A65B8071-3BFE-4213-9A5B-491DA4461CA7");

struct DXDIAG_INIT_PARAMS {
    DWORD dwSize = 0;
    DWORD dwDxDiagHeaderVersion = 0;
    BOOL bAllowWHQLChecks = 0;
    void* pReserved = nullptr;
};
inline constexpr DWORD DXDIAG_DX9_SDK_VERSION = 111;

struct IDxDiagContainer : platform::com::IUnknown {
    static constexpr platform::com::IID kIID = platform::com::MakeGuid("7D0F462F-4064-4862-BC7F-933E5058C10F");
    // `child` receives a referenced container; E_INVALIDARG for an unknown name.
    virtual HRESULT GetChildContainer(const char* name, IDxDiagContainer** child) = 0;
    virtual HRESULT GetProp(const char* name, platform::com::VARIANT* value) = 0;

protected:
    ~IDxDiagContainer() = default;
};

struct IDxDiagProvider : platform::com::IUnknown {
    static constexpr platform::com::IID kIID = platform::com::MakeGuid("9C6B4CB0-23F8-49CC-A3ED-45A55000A6D2");
    virtual HRESULT Initialize(const DXDIAG_INIT_PARAMS* params) = 0;
    virtual HRESULT GetRootContainer(IDxDiagContainer** root) = 0;

protected:
    ~IDxDiagProvider() = default;
};
inline constexpr platform::com::IID IID_IDxDiagProvider = IDxDiagProvider::kIID;
inline constexpr platform::com::IID IID_IDxDiagContainer = IDxDiagContainer::kIID;

void RegisterDxDiagProvider();
void SetDxDiagProviderInstalled(bool installed);

} // namespace platform::dshow
