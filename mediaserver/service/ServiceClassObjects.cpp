/*
 * Supplies the one class the program offers, pairing its class id and name with its creator
 * function.
 */
#include "mediaserver/service/ServiceClassObjects.h"

#include "mediaserver/upnp/MediaServerDevice.h"

namespace mediaserver {

std::vector<ServiceClassObject> ServiceClassObjects()
{
    return {{CLSID_UlvexUPnPMediaServer, "UlvexUPnPMediaServer", CreateMediaServerDevice}};
}

} // namespace mediaserver
