#pragma once
// The common part of the service objects that answer the device's UPnP services: what the
// host calls (actions and state-variable reads through IUPnPServiceDispatch, the event sink
// through IUPnPEventSource) and the event sink they raise events on.
//
// Contract
// - A service derives from CUPnPServiceObject and implements OnAction and OnVariable; both
//   return UPnP error numbers (0 success). An allocation failure inside them becomes 501;
//   no exception leaves the object.
// - OnAction receives the in-arguments already checked by the host against the service
//   description, and the out-arguments to fill by name.
// - OnVariable answers 0 with the value untouched for a declared variable that the service
//   does not track, and 404 for a name it does not know.
// - Advise keeps the subscriber's IUPnPEventSink (E_POINTER for null, its QueryInterface
//   failure otherwise); Unadvise drops it (S_OK). FireStateChanged passes the names to the
//   sink when one is advised (S_OK without one). Any thread may call any of these.
#include "platform/com/Unknown.h"
#include "platform/upnp/UPnPHost.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class CUPnPServiceObject : public platform::com::CUnknown,
                           public platform::upnp::IUPnPServiceDispatch,
                           public platform::upnp::IUPnPEventSource {
public:
    using HRESULT = platform::com::HRESULT;
    using LONG = platform::com::LONG;
    using IUnknown = platform::com::IUnknown;
    using UPnPArguments = platform::upnp::UPnPArguments;

    explicit CUPnPServiceObject(const char* name);
    DECLARE_IUNKNOWN

    HRESULT NonDelegatingQueryInterface(const platform::com::IID& riid, void** ppv) override;

    // IUPnPServiceDispatch
    LONG InvokeAction(std::string_view action, const UPnPArguments& in, UPnPArguments& out,
                      platform::upnp::IUPnPRemoteEndpointInfo* caller) final;
    LONG QueryStateVariable(std::string_view variable, std::string* value) final;

    // IUPnPEventSource
    HRESULT Advise(IUnknown* subscriber) override;
    HRESULT Unadvise(IUnknown* subscriber) override;

protected:
    virtual LONG OnAction(std::string_view action, const UPnPArguments& in, UPnPArguments& out,
                          platform::upnp::IUPnPRemoteEndpointInfo* caller) = 0;
    virtual LONG OnVariable(std::string_view variable, std::string* value) = 0;

    HRESULT FireStateChanged(const std::vector<std::string>& variables);

private:
    std::mutex m_sinkLock;
    platform::com::ComPtr<platform::upnp::IUPnPEventSink> m_pEventSink;
};
