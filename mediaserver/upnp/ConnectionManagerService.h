#pragma once
// The service object behind the device's ConnectionManager:1 service. The server offers its
// media only as a source over HTTP GET and keeps no connections, so every answer is fixed:
// one connection "0", the fixed connection record, the source protocol list and an empty
// sink list. The service never raises events itself; the host reads the evented variables
// for its initial events.
//
// Action and property methods return UPnP error numbers: 0, 402 for a missing out place.
// Any thread may call any method; the cached texts are guarded by the object's lock.
#include "mediaserver/upnp/UPnPServiceObject.h"

#include <mutex>
#include <string>

// The protocolInfo values the server offers as a source, in this order; SourceProtocolInfo
// is each of them followed by a comma.
extern const char* const kSourceProtocolInfoEntries[12];
std::string BuildSourceProtocolInfo();

class CConnectionManagerService final : public CUPnPServiceObject {
public:
    CConnectionManagerService();

    // Evented state variables.
    LONG get_SourceProtocolInfo(std::string* pSourceProtocolInfo);
    LONG get_SinkProtocolInfo(std::string* pSinkProtocolInfo);
    LONG get_CurrentConnectionIDs(std::string* pCurrentConnectionIDs);

    // Actions.
    LONG GetCurrentConnectionIDs(std::string* pConnectionIDs);
    LONG GetCurrentConnectionInfo(LONG ConnectionID, LONG* pRcsID, LONG* pAVTransportID, std::string* pProtocolInfo,
                                  std::string* pPeerConnectionManager, LONG* pPeerConnectionID,
                                  std::string* pDirection, std::string* pStatus);
    LONG GetProtocolInfo(std::string* pSource, std::string* pSink);

protected:
    LONG OnAction(std::string_view action, const UPnPArguments& in, UPnPArguments& out,
                  platform::upnp::IUPnPRemoteEndpointInfo* caller) override;
    LONG OnVariable(std::string_view variable, std::string* value) override;

private:
    // The answer of GetCurrentConnectionInfo.
    struct ConnectionInfo {
        LONG rcsID;
        LONG avTransportID;
        std::string protocolInfo;
        std::string peerConnectionManager;
        LONG peerConnectionID;
        int direction;   // 1 Input, anything else Output
        std::string status;
    };

    std::mutex m_lock;
    std::string m_sourceProtocolInfo;   // built on first request
    std::string m_sinkProtocolInfo;     // stays empty
};
