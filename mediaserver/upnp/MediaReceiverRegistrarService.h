#pragma once
// The service object behind X_MS_MediaReceiverRegistrar:1, which an Xbox 360 asks before it
// uses a media server: every console is authorised and validated, and a registration
// request gets no response message. Its evented update IDs never change.
//
// Methods return UPnP error numbers: 0, 402 for a missing out place. Any thread may call.
#include "mediaserver/upnp/UPnPServiceObject.h"

#include <string>

class CMediaReceiverRegistrarService final : public CUPnPServiceObject {
public:
    CMediaReceiverRegistrarService();

    LONG IsAuthorized(const std::string& DeviceID, LONG* pResult);
    LONG RegisterDevice(const std::string& RegistrationReqMsg, std::string* pRegistrationRespMsg);
    LONG IsValidated(const std::string& DeviceID, LONG* pResult);

protected:
    LONG OnAction(std::string_view action, const UPnPArguments& in, UPnPArguments& out,
                  platform::upnp::IUPnPRemoteEndpointInfo* caller) override;
    LONG OnVariable(std::string_view variable, std::string* value) override;
};
