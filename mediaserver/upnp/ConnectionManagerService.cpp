/*
 * Answers the ConnectionManager actions and state variables from fixed data. OnAction and
 * OnVariable pick a method by exact name; the action methods fill local values, which OnAction
 * copies into the output arguments as text. The property getters are the common base:
 * GetProtocolInfo and GetCurrentConnectionIDs are built on them. The protocol texts are read under
 * m_lock, and the source list is joined from the table on first use and then reused.
 */
#include "mediaserver/upnp/ConnectionManagerService.h"

#include <cstdlib>

using namespace platform::upnp;

// The array has external linkage through its extern declaration in the header, so the size here
// and there must change together.
const char* const kSourceProtocolInfoEntries[12] = {
    "http-get:*:audio/wav:*",
    "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01",
    "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=01;DLNA.ORG_CI=0",
    "http-get:*:audio/l16:*",
    "http-get:*:video/avi:*",
    "http-get:*:video/mpeg:*",
    "http-get:*:video/x-ms-wmv:*",
    "http-get:*:image/bmp:*",
    "http-get:*:image/gif:*",
    "http-get:*:image/jpeg:*",
    "http-get:*:image/png:*",
    "http-get:*:image/tiff:*",
};

std::string BuildSourceProtocolInfo()
{
    std::string text;
    for (const char* entry : kSourceProtocolInfoEntries)
        text.append(entry).append(",");
    return text;
}

CConnectionManagerService::CConnectionManagerService() : CUPnPServiceObject("CConnectionManagerService") {}

LONG CConnectionManagerService::get_SourceProtocolInfo(std::string* pSourceProtocolInfo)
{
    // The out place is checked before the lock is taken, so a bad call neither waits nor builds
    // the list.
    if (!pSourceProtocolInfo)
        return UPNP_ERROR_INVALID_ARGS;
    std::lock_guard lock(m_lock);
    // An empty text doubles as the mark for not built yet, which works because the joined table is
    // not empty. The lock keeps two first callers from writing the cached string at once.
    if (m_sourceProtocolInfo.empty())
        m_sourceProtocolInfo = BuildSourceProtocolInfo();
    *pSourceProtocolInfo = m_sourceProtocolInfo;
    return UPNP_ERROR_NONE;
}

LONG CConnectionManagerService::get_SinkProtocolInfo(std::string* pSinkProtocolInfo)
{
    if (!pSinkProtocolInfo)
        return UPNP_ERROR_INVALID_ARGS;
    std::lock_guard lock(m_lock);
    *pSinkProtocolInfo = m_sinkProtocolInfo;
    return UPNP_ERROR_NONE;
}

LONG CConnectionManagerService::get_CurrentConnectionIDs(std::string* pCurrentConnectionIDs)
{
    if (!pCurrentConnectionIDs)
        return UPNP_ERROR_INVALID_ARGS;
    *pCurrentConnectionIDs = "0";
    return UPNP_ERROR_NONE;
}

LONG CConnectionManagerService::GetCurrentConnectionIDs(std::string* pConnectionIDs)
{
    return get_CurrentConnectionIDs(pConnectionIDs);
}

LONG CConnectionManagerService::GetCurrentConnectionInfo(LONG, LONG* pRcsID, LONG* pAVTransportID,
                                                         std::string* pProtocolInfo, std::string* pPeerConnectionManager,
                                                         LONG* pPeerConnectionID, std::string* pDirection,
                                                         std::string* pStatus)
{
    // Every out place is checked before one is written, so a refused call leaves the caller's
    // values untouched.
    if (!pRcsID || !pAVTransportID || !pProtocolInfo || !pPeerConnectionManager || !pPeerConnectionID || !pDirection ||
        !pStatus)
        return UPNP_ERROR_INVALID_ARGS;
    ConnectionInfo info;
    {
        // Whatever the connection id: the server keeps no connections of its own.
        std::lock_guard lock(m_lock);
        // Direction 2 is not 1, so the mapping below yields Output: the server is the sending
        // side.
        info = ConnectionInfo{-1, -1, "http-get:*:*:*", "", -1, 2, "Unknown"};
    }
    *pRcsID = info.rcsID;
    *pAVTransportID = info.avTransportID;
    *pProtocolInfo = info.protocolInfo;
    *pPeerConnectionManager = info.peerConnectionManager;
    *pPeerConnectionID = info.peerConnectionID;
    *pDirection = info.direction == 1 ? "Input" : "Output";
    *pStatus = info.status;
    return UPNP_ERROR_NONE;
}

LONG CConnectionManagerService::GetProtocolInfo(std::string* pSource, std::string* pSink)
{
    if (!pSource || !pSink)
        return UPNP_ERROR_INVALID_ARGS;
    // Each getter takes m_lock itself. std::mutex is not recursive, so this method must not hold
    // the lock around these calls.
    LONG result = get_SourceProtocolInfo(pSource);
    if (result != UPNP_ERROR_NONE)
        return result;
    result = get_SinkProtocolInfo(pSink);
    // Clears the source list again so that a failed call does not hand back half an answer.
    if (result != UPNP_ERROR_NONE)
        pSource->clear();
    return result;
}

LONG CConnectionManagerService::OnAction(std::string_view action, const UPnPArguments& in, UPnPArguments& out,
                                         IUPnPRemoteEndpointInfo*)
{
    if (action == "GetCurrentConnectionIDs") {
        std::string ids;
        const LONG result = GetCurrentConnectionIDs(&ids);
        SetArgument(out, "ConnectionIDs", ids);
        return result;
    }
    if (action == "GetCurrentConnectionInfo") {
        const std::string* id = FindArgument(in, "ConnectionID");
        LONG rcs = 0, avTransport = 0, peerConnection = 0;
        std::string protocolInfo, peerManager, direction, status;
        // A missing ConnectionID becomes 0, and strtol also gives 0 for text without a leading
        // number. Neither is refused, since the answer does not depend on the id.
        const LONG result = GetCurrentConnectionInfo(id ? static_cast<LONG>(std::strtol(id->c_str(), nullptr, 10)) : 0,
                                                     &rcs, &avTransport, &protocolInfo, &peerManager, &peerConnection,
                                                     &direction, &status);
        if (result != UPNP_ERROR_NONE)
            return result;
        SetArgument(out, "RcsID", std::to_string(rcs));
        SetArgument(out, "AVTransportID", std::to_string(avTransport));
        SetArgument(out, "ProtocolInfo", protocolInfo);
        SetArgument(out, "PeerConnectionManager", peerManager);
        SetArgument(out, "PeerConnectionID", std::to_string(peerConnection));
        SetArgument(out, "Direction", direction);
        SetArgument(out, "Status", status);
        return result;
    }
    if (action == "GetProtocolInfo") {
        std::string source, sink;
        const LONG result = GetProtocolInfo(&source, &sink);
        SetArgument(out, "Source", source);
        SetArgument(out, "Sink", sink);
        return result;
    }
    return UPNP_ERROR_INVALID_ACTION;
}

// Passes the caller's pointer on unchecked; the getters turn a null one into
// UPNP_ERROR_INVALID_ARGS.
LONG CConnectionManagerService::OnVariable(std::string_view variable, std::string* value)
{
    if (variable == "SourceProtocolInfo")
        return get_SourceProtocolInfo(value);
    if (variable == "SinkProtocolInfo")
        return get_SinkProtocolInfo(value);
    if (variable == "CurrentConnectionIDs")
        return get_CurrentConnectionIDs(value);
    // These names are known but carry no value: the query succeeds and leaves the text as it was.
    // Any other name falls through to UPNP_ERROR_INVALID_VAR.
    static const std::string_view kUntracked[] = {
        "A_ARG_TYPE_ProtocolInfo", "A_ARG_TYPE_ConnectionStatus", "A_ARG_TYPE_AVTransportID", "A_ARG_TYPE_RcsID",
        "A_ARG_TYPE_ConnectionID", "A_ARG_TYPE_ConnectionManager", "A_ARG_TYPE_Direction"};
    for (const std::string_view name : kUntracked)
        if (variable == name)
            return UPNP_ERROR_NONE;
    return UPNP_ERROR_INVALID_VAR;
}
