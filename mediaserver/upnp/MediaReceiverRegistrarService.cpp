/*
 * Dispatches the registrar's three actions by name: OnAction finds the input argument, calls the
 * matching method and puts its output into the out list, passing the method's error number back
 * unchanged. IsAuthorized and IsValidated ignore the device ID and yield 1, while RegisterDevice
 * accepts any message. None of these methods touches a member, so they need no order among
 * themselves.
 */
#include "mediaserver/upnp/MediaReceiverRegistrarService.h"

using namespace platform::upnp;

CMediaReceiverRegistrarService::CMediaReceiverRegistrarService() : CUPnPServiceObject("CMediaReceiverRegistrarService") {}

LONG CMediaReceiverRegistrarService::IsAuthorized(const std::string&, LONG* pResult)
{
    if (!pResult)
        return UPNP_ERROR_INVALID_ARGS;
    *pResult = 1;
    return UPNP_ERROR_NONE;
}

LONG CMediaReceiverRegistrarService::RegisterDevice(const std::string&, std::string*)
{
    return UPNP_ERROR_NONE;
}

LONG CMediaReceiverRegistrarService::IsValidated(const std::string&, LONG* pResult)
{
    if (!pResult)
        return UPNP_ERROR_INVALID_ARGS;
    *pResult = 1;
    return UPNP_ERROR_NONE;
}

LONG CMediaReceiverRegistrarService::OnAction(std::string_view action, const UPnPArguments& in, UPnPArguments& out,
                                              IUPnPRemoteEndpointInfo*)
{
    // A missing DeviceID is no error: the null pointer becomes an empty string in the calls below,
    // and the answer is "1" all the same.
    const std::string* deviceId = FindArgument(in, "DeviceID");
    if (action == "IsAuthorized" || action == "IsValidated") {
        LONG result = 0;
        const LONG error = action == "IsAuthorized" ? IsAuthorized(deviceId ? *deviceId : "", &result)
                                                    : IsValidated(deviceId ? *deviceId : "", &result);
        if (error == UPNP_ERROR_NONE)
            SetArgument(out, "Result", std::to_string(result));
        return error;
    }
    if (action == "RegisterDevice") {
        const std::string* request = FindArgument(in, "RegistrationReqMsg");
        std::string response;
        const LONG error = RegisterDevice(request ? *request : "", &response);
        // RegisterDevice leaves the string untouched, so the response argument is present but
        // empty.
        SetArgument(out, "RegistrationRespMsg", response);
        return error;
    }
    return UPNP_ERROR_INVALID_ACTION;
}

LONG CMediaReceiverRegistrarService::OnVariable(std::string_view variable, std::string*)
{
    // Every variable is declared and none is tracked: the value stays as the caller set it.
    static const std::string_view kVariables[] = {
        "A_ARG_TYPE_DeviceID", "A_ARG_TYPE_Result", "A_ARG_TYPE_RegistrationReqMsg", "A_ARG_TYPE_RegistrationRespMsg",
        "AuthorizationGrantedUpdateID", "AuthorizationDeniedUpdateID", "ValidationSucceededUpdateID",
        "ValidationRevokedUpdateID"};
    // Names must match exactly, case included; anything else is answered with
    // UPNP_ERROR_INVALID_VAR.
    for (const std::string_view name : kVariables)
        if (variable == name)
            return UPNP_ERROR_NONE;
    return UPNP_ERROR_INVALID_VAR;
}
