// A filter library as the engine loads one by path: one class, made through the class object
// that DllGetClassObject hands out. Built twice: with the entry point (TestFilter.ax) and
// without it (NoEntry.ax, TEST_FILTER_NO_ENTRY).
#include "engine/dshow/tests/TestFilters.h"

using namespace platform::dshow;
using platform::com::CUnknown;
using platform::com::IClassFactory;

#ifndef TEST_FILTER_NO_ENTRY
namespace {

// {6E1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8}
constexpr CLSID kTestFilterClass = platform::com::MakeGuid("6E1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8");

class Factory : public CUnknown, public IClassFactory {
public:
    Factory() : CUnknown("test filter library factory", nullptr) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == platform::com::IID_IClassFactory)
            return platform::com::GetInterface(static_cast<IClassFactory*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return platform::com::CLASS_E_NOAGGREGATION;
        ComPtr<IBaseFilter> filter = testfilters::MakeFilter({"Library Filter", {testfilters::Out("Out")}});
        return filter->QueryInterface(riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (clsid != kTestFilterClass)
        return platform::com::CLASS_E_CLASSNOTAVAILABLE;
    ComPtr<IUnknown> factory(static_cast<IClassFactory*>(new Factory));
    return factory->QueryInterface(riid, ppv);
}
#else
extern "C" __attribute__((visibility("default"))) int TestFilterLibraryWithoutEntry()
{
    return 1;
}
#endif
