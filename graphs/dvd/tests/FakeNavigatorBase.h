#pragma once
// The plumbing of a scripted DVD navigator for tests: a filter without pins that answers
// IDvdControl2 and IDvdInfo2. A fake derives from it and scripts the calls it needs.
#include "platform/dshow/BaseFilter.h"
#include "platform/dshow/DvdInterfaces.h"

namespace graphs::dvd::test {

// The filter's Stop and the DVD control's Stop share a signature: one face each.
class CFakeNavFilterFace : public platform::dshow::CBaseFilter {
public:
    using CBaseFilter::CBaseFilter;
    platform::dshow::HRESULT Stop() final { return CBaseFilter::Stop(); }
};
class CFakeNavControlFace : public platform::dshow::IDvdControl2 {
public:
    platform::dshow::HRESULT Stop() final { return platform::dshow::S_OK; }
};

class CFakeNavigatorBase : public CFakeNavFilterFace, public CFakeNavControlFace, public platform::dshow::IDvdInfo2 {
public:
    CFakeNavigatorBase() : CFakeNavFilterFace("fake navigator", nullptr, &m_lock, platform::dshow::GUID_NULL) {}
    DECLARE_IUNKNOWN
    platform::dshow::HRESULT NonDelegatingQueryInterface(platform::dshow::REFIID riid, void** ppv) override
    {
        if (riid == platform::dshow::IID_IDvdControl2)
            return GetInterface(static_cast<platform::dshow::IDvdControl2*>(this), ppv);
        if (riid == platform::dshow::IID_IDvdInfo2)
            return GetInterface(static_cast<platform::dshow::IDvdInfo2*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }
    int GetPinCount() override { return 0; }
    platform::dshow::CBasePin* GetPin(int) override { return nullptr; }
    platform::dshow::IBaseFilter* Filter() { return static_cast<CFakeNavFilterFace*>(this); }

private:
    platform::dshow::CCritSec m_lock;
};

} // namespace graphs::dvd::test
