/*
 * Builds a small fixed property tree with the DirectX version and serves it through COM. The class
 * table creates a provider, Initialize builds a root container with one child that holds the
 * version properties, and GetRootContainer hands out the root. The provider's mutex covers the
 * building, so a caller gets either no tree or a complete one. After that the containers are read
 * without a lock, which holds only as long as nothing calls their setters later.
 */
#include "platform/dshow/DxDiag.h"

#include "platform/com/ClassTable.h"
#include "platform/win/Registry.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace platform::dshow {
namespace {

using platform::com::ComPtr;
using platform::com::CUnknown;
using platform::com::REFIID;
using platform::com::VARIANT;

constexpr const char* kSwitchKey = "SOFTWARE\\Zorvan\\DirectX";
constexpr const char* kSwitchValue = "DiagnosticsProviderOff";

class CDxDiagContainer final : public CUnknown, public IDxDiagContainer {
public:
    CDxDiagContainer() : CUnknown("DxDiag container", nullptr) {}
    DECLARE_IUNKNOWN

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IDxDiagContainer)
            return platform::com::GetInterface(static_cast<IDxDiagContainer*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    HRESULT GetChildContainer(const char* name, IDxDiagContainer** child) override
    {
        if (!name || !child)
            return platform::com::E_POINTER;
        *child = nullptr;
        // The map orders names by plain string comparison, so a name that differs in case is not
        // found. The child goes out with a reference that the caller must release.
        auto it = m_children.find(name);
        if (it == m_children.end())
            return platform::com::E_INVALIDARG;
        *child = it->second.Get();
        (*child)->AddRef();
        return platform::com::S_OK;
    }

    HRESULT GetProp(const char* name, VARIANT* value) override
    {
        if (!name || !value)
            return platform::com::E_POINTER;
        // For an unknown name the caller's VARIANT is left as it was, unlike the child pointer
        // above, which is cleared.
        auto it = m_props.find(name);
        if (it == m_props.end())
            return platform::com::E_INVALIDARG;
        *value = it->second;
        return platform::com::S_OK;
    }

    // With emplace a second child of the same name is dropped and the first stays, whereas
    // SetNumber and SetText overwrite.
    void AddChild(std::string name, ComPtr<IDxDiagContainer> child) { m_children.emplace(std::move(name), std::move(child)); }
    void SetNumber(std::string name, DWORD number)
    {
        VARIANT v;
        v.vt = VT_UI4;
        v.lVal = static_cast<platform::com::LONG>(number);
        m_props[std::move(name)] = v;
    }
    void SetText(std::string name, std::string text)
    {
        VARIANT v;
        v.vt = platform::com::VT_BSTR;
        v.bstrVal = std::move(text);
        m_props[std::move(name)] = v;
    }

private:
    std::map<std::string, ComPtr<IDxDiagContainer>> m_children;
    std::map<std::string, VARIANT> m_props;
};

class CDxDiagProvider final : public CUnknown, public IDxDiagProvider {
public:
    CDxDiagProvider() : CUnknown("DxDiag provider", nullptr) {}
    DECLARE_IUNKNOWN

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IDxDiagProvider)
            return platform::com::GetInterface(static_cast<IDxDiagProvider*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    HRESULT Initialize(const DXDIAG_INIT_PARAMS* params) override
    {
        if (!params)
            return platform::com::E_POINTER;
        // The size is compared with the literal 16 and not with sizeof, which is 24 where pointers
        // take 8 bytes. The other two fields are not read.
        if (params->dwSize != 16 || params->dwDxDiagHeaderVersion != DXDIAG_DX9_SDK_VERSION)
            return platform::com::E_INVALIDARG;
        std::lock_guard lock(m_mutex);
        // A later call checks its parameters again but keeps the existing tree, so containers
        // already handed out stay part of it.
        if (!m_root) {
            auto* system = new CDxDiagContainer;
            ComPtr<IDxDiagContainer> systemRef(system);
            system->SetNumber("dwDirectXVersionMajor", 9);
            system->SetNumber("dwDirectXVersionMinor", 0);
            system->SetText("szDirectXVersionLetter", "c");
            system->SetText("szDirectXVersionLongEnglish", "DirectX 9.0c");
            auto* root = new CDxDiagContainer;
            // The root becomes a member before its child is added. The mutex, which
            // GetRootContainer takes too, hides that half-built moment.
            m_root = ComPtr<IDxDiagContainer>(root);
            root->AddChild("DxDiag_SystemInfo", systemRef);
        }
        return platform::com::S_OK;
    }

    HRESULT GetRootContainer(IDxDiagContainer** root) override
    {
        if (!root)
            return platform::com::E_POINTER;
        std::lock_guard lock(m_mutex);
        *root = nullptr;
        if (!m_root)
            return platform::com::CO_E_NOTINITIALIZED;
        *root = m_root.Get();
        (*root)->AddRef();
        return platform::com::S_OK;
    }

private:
    std::mutex m_mutex;
    ComPtr<IDxDiagContainer> m_root;
};

bool ProviderInstalled()
{
    // A missing value counts as installed; only a stored value other than 0 switches the provider
    // off.
    auto off = platform::win::Registry::GetDword(platform::win::Hive::LocalMachine, kSwitchKey, kSwitchValue);
    return !off || *off == 0;
}

} // namespace

void RegisterDxDiagProvider()
{
    static std::once_flag once;
    std::call_once(once, [] {
        platform::com::RegisterClass(
            CLSID_DxDiagProvider, "DxDiag provider",
            [](platform::com::IUnknown* outer, HRESULT* phr) -> CUnknown* {
                // The provider cannot be part of another object, so an outer unknown is refused
                // before anything is created.
                if (outer) {
                    *phr = platform::com::CLASS_E_NOAGGREGATION;
                    return nullptr;
                }
                return new CDxDiagProvider;
            },
            ProviderInstalled);
    });
}

void SetDxDiagProviderInstalled(bool installed)
{
    // The stored value is the inverse of the argument, because its name says "off": true writes 0
    // and false writes 1.
    platform::win::Registry::SetValue(platform::win::Hive::LocalMachine, kSwitchKey, kSwitchValue,
                                      platform::win::RegValue::Dword(installed ? 0 : 1));
}

} // namespace platform::dshow
