/*
 * Builds scripted filters from plain specs, a graph wrapper that refuses one removal, and undoable
 * changes to the class table. MakeFilter and NewFilter construct the same filter class, which
 * makes one pin per PinSpec; each pin answers media type queries from its own copy of that spec
 * and shares the filter's lock. The wrapper passes its graph calls on to the inner graph except
 * the removal it is told to refuse. ScopedClasses notes a class id before changing its entry, so
 * that Restore knows what to put back.
 */
#include "engine/dshow/tests/TestFilters.h"

#include "platform/dshow/FilterRegistry.h"

#include <algorithm>
#include <memory>

namespace testfilters {

namespace {

class CTestPin : public CBasePin {
public:
    CTestPin(CBaseFilter* filter, CCritSec* lock, const PinSpec& spec, HRESULT* phr)
        : CBasePin("test pin", filter, lock, phr, spec.name.c_str(), spec.dir), m_spec(spec)
    {
    }
    // This check refuses nothing, so a pin also accepts types its spec does not offer.
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    HRESULT EnumMediaTypes(IEnumMediaTypes** ppEnum) override
    {
        // Fails before the base makes an enumerator, so ppEnum is left unwritten.
        if (m_spec.enumFails)
            return E_FAIL;
        return CBasePin::EnumMediaTypes(ppEnum);
    }
    HRESULT EndOfStream() override { return S_OK; }
    HRESULT BeginFlush() override { return S_OK; }
    HRESULT EndFlush() override { return S_OK; }
    HRESULT GetMediaType(int position, CMediaType* mt) override
    {
        if (position < 0)
            return E_INVALIDARG;
        // A pin offers at most one type: position 0 gives it and position 1 ends the list. With a
        // GUID_NULL major type, position 0 ends it already.
        if (position > 0 || m_spec.major == GUID_NULL)
            return VFW_S_NO_MORE_ITEMS;
        mt->InitMediaType();
        mt->SetType(&m_spec.major);
        mt->SetSubtype(&m_spec.subtype);
        mt->SetFormatType(&m_spec.format);
        // With an empty block the format type is still set, but no format block is attached.
        if (!m_spec.block.empty())
            mt->SetFormat(m_spec.block.data(), static_cast<ULONG>(m_spec.block.size()));
        return S_OK;
    }

private:
    PinSpec m_spec;
};

class CTestFilter : public CBaseFilter {
public:
    // Bases are constructed before members, so the base can only keep the address of m_lock here;
    // the lock exists by the time the body makes the pins.
    explicit CTestFilter(const FilterSpec& spec)
        : CBaseFilter("test filter", nullptr, &m_lock, GUID_NULL), m_spec(spec)
    {
        HRESULT hr = S_OK;
        for (const auto& p : spec.pins)
            m_pins.push_back(std::make_unique<CTestPin>(this, &m_lock, p, &hr));
    }
    int GetPinCount() override { return static_cast<int>(m_pins.size()); }
    CBasePin* GetPin(int n) override
    {
        // The range check runs before the cast, so a negative n never turns into a huge index. The
        // pin returned stays owned by m_pins.
        return n >= 0 && n < GetPinCount() ? m_pins[static_cast<size_t>(n)].get() : nullptr;
    }
    HRESULT GetState(DWORD milliseconds, FILTER_STATE* state) override
    {
        HRESULT hr = CBaseFilter::GetState(milliseconds, state);
        // The result is tested first, so *state is read only after the base has answered S_OK.
        if (hr != S_OK || !m_spec.staysIntermediate || *state == State_Stopped)
            return hr;
        // Nothing sets this event, so the wait lasts the whole time-out: 200 blocks for 200 ms,
        // and an infinite time-out would never return.
        m_never.Wait(milliseconds);
        return VFW_S_STATE_INTERMEDIATE;
    }
    HRESULT QueryFilterInfo(FILTER_INFO* info) override
    {
        // The base is not reached, so info stays unwritten and holds no graph reference for the
        // caller to release.
        if (m_spec.infoFails)
            return E_FAIL;
        return CBaseFilter::QueryFilterInfo(info);
    }

private:
    // Declared before m_pins so that it is destroyed after them: the pins were given its address.
    CCritSec m_lock;
    FilterSpec m_spec;
    std::vector<std::unique_ptr<CTestPin>> m_pins;
    CAMEvent m_never{true};
};

} // namespace

PinSpec In(const std::string& name, const GUID& major)
{
    PinSpec p;
    p.dir = PINDIR_INPUT;
    p.name = name;
    p.major = major;
    return p;
}

PinSpec Out(const std::string& name, const GUID& major)
{
    PinSpec p = In(name, major);
    p.dir = PINDIR_OUTPUT;
    return p;
}

ComPtr<IBaseFilter> MakeFilter(const FilterSpec& spec)
{
    return ComPtr<IBaseFilter>(new CTestFilter(spec));
}

// Nothing owns the object until the caller takes the first reference.
CBaseFilter* NewFilter(const FilterSpec& spec)
{
    return new CTestFilter(spec);
}

class FailingRemovalGraph : public platform::com::CUnknown, public IFilterGraph {
public:
    FailingRemovalGraph(IFilterGraph* inner, IBaseFilter* stubborn, HRESULT failure, int* calls)
        : CUnknown("failing removal graph", nullptr), m_inner(inner), m_stubborn(stubborn), m_failure(failure),
          m_calls(calls)
    {
    }
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IFilterGraph)
            return platform::com::GetInterface(static_cast<IFilterGraph*>(this), ppv);
        // Other interfaces are not looked up on the inner graph, so a query cannot hand out the
        // inner graph in place of the wrapper.
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT AddFilter(IBaseFilter* f, const char* name) override { return m_inner->AddFilter(f, name); }
    HRESULT RemoveFilter(IBaseFilter* f) override
    {
        // Counted before the outcome is chosen, so the refused removal counts too. A null pointer
        // turns counting off.
        if (m_calls)
            ++*m_calls;
        // Compares interface pointers, so f must be the very IBaseFilter pointer the wrapper was
        // given.
        return f == m_stubborn.Get() ? m_failure : m_inner->RemoveFilter(f);
    }
    HRESULT EnumFilters(IEnumFilters** e) override { return m_inner->EnumFilters(e); }
    HRESULT FindFilterByName(const char* n, IBaseFilter** f) override { return m_inner->FindFilterByName(n, f); }
    HRESULT ConnectDirect(IPin* o, IPin* i, const AM_MEDIA_TYPE* mt) override { return m_inner->ConnectDirect(o, i, mt); }
    HRESULT Reconnect(IPin* p) override { return m_inner->Reconnect(p); }
    HRESULT Disconnect(IPin* p) override { return m_inner->Disconnect(p); }
    HRESULT SetDefaultSyncSource() override { return m_inner->SetDefaultSyncSource(); }

private:
    ComPtr<IFilterGraph> m_inner;
    ComPtr<IBaseFilter> m_stubborn;
    HRESULT m_failure;
    // Borrowed: the caller's counter has to outlive the wrapper.
    int* m_calls;
};

ComPtr<IFilterGraph> MakeFailingRemovalGraph(IFilterGraph* inner, IBaseFilter* stubborn, HRESULT failure,
                                             int* removeCalls)
{
    return ComPtr<IFilterGraph>(new FailingRemovalGraph(inner, stubborn, failure, removeCalls));
}

void ScopedClasses::Touch(const CLSID& clsid)
{
    // An id is kept once however often it is changed, so Restore handles it once.
    if (std::find(m_touched.begin(), m_touched.end(), clsid) == m_touched.end())
        m_touched.push_back(clsid);
}

void ScopedClasses::Register(const CLSID& clsid, std::string name, platform::com::ClassCreator creator)
{
    Touch(clsid);
    platform::com::RegisterClass(clsid, std::move(name), std::move(creator));
}

void ScopedClasses::Revoke(const CLSID& clsid)
{
    Touch(clsid);
    platform::com::RevokeClass(clsid);
}

void ScopedClasses::Restore()
{
    for (const CLSID& clsid : m_touched) {
        // The entry from before the test is not saved; the installed registration decides what
        // comes back.
        if (auto entry = FindFilterRegistration(clsid))
            RegisterFilter(*entry);
        else
            platform::com::RevokeClass(clsid);
    }
    // Makes a second Restore, such as the destructor's after an explicit call, do nothing.
    m_touched.clear();
}

} // namespace testfilters
