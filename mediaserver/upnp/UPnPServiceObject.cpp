/*
 * Routes actions and variable queries to OnAction and OnVariable, turning a failed allocation
 * there into a UPnP error code, and passes state changes on to a subscriber. One event sink is
 * held at a time under m_sinkLock: Advise replaces it, Unadvise drops it and FireStateChanged
 * calls it.
 */
#include "mediaserver/upnp/UPnPServiceObject.h"

#include <new>

using namespace platform::com;
using namespace platform::upnp;

CUPnPServiceObject::CUPnPServiceObject(const char* name) : CUnknown(name, nullptr) {}

HRESULT CUPnPServiceObject::NonDelegatingQueryInterface(const IID& riid, void** ppv)
{
    if (riid == IUPnPServiceDispatch::kIID)
        return GetInterface(static_cast<IUPnPServiceDispatch*>(this), ppv);
    if (riid == IUPnPEventSource::kIID)
        return GetInterface(static_cast<IUPnPEventSource*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

LONG CUPnPServiceObject::InvokeAction(std::string_view action, const UPnPArguments& in, UPnPArguments& out,
                                      IUPnPRemoteEndpointInfo* caller)
{
    try {
        return OnAction(action, in, out, caller);
    } catch (const std::bad_alloc&) {
        return UPNP_ERROR_ACTION_FAILED;
    }
}

LONG CUPnPServiceObject::QueryStateVariable(std::string_view variable, std::string* value)
{
    if (!value)
        return UPNP_ERROR_INVALID_ARGS;
    try {
        return OnVariable(variable, value);
    } catch (const std::bad_alloc&) {
        return UPNP_ERROR_ACTION_FAILED;
    }
}

HRESULT CUPnPServiceObject::Advise(IUnknown* subscriber)
{
    if (!subscriber)
        return E_POINTER;
    // Queried before the lock is taken; a subscriber without the interface leaves the current sink
    // in place.
    ComPtr<IUPnPEventSink> sink;
    const HRESULT hr = sink.QueryFrom(subscriber);
    if (FAILED(hr))
        return hr;
    std::lock_guard lock(m_sinkLock);
    m_pEventSink = sink;
    return S_OK;
}

HRESULT CUPnPServiceObject::Unadvise(IUnknown*)
{
    // Declared before the lock, so it is destroyed after it: the sink's reference is dropped with
    // the mutex already free.
    ComPtr<IUPnPEventSink> released;
    std::lock_guard lock(m_sinkLock);
    released = std::move(m_pEventSink);
    return S_OK;
}

HRESULT CUPnPServiceObject::FireStateChanged(const std::vector<std::string>& variables)
{
    // The copy keeps the sink alive during a call made outside the lock, so the sink may call
    // Advise or Unadvise from it without deadlock.
    ComPtr<IUPnPEventSink> sink;
    {
        std::lock_guard lock(m_sinkLock);
        sink = m_pEventSink;
    }
    return sink ? sink->OnStateChanged(variables) : S_OK;
}
