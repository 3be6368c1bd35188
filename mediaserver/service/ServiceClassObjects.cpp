#include "mediaserver/service/ServiceClassObjects.h"

namespace mediaserver {

std::vector<ServiceClassObject> ServiceClassObjects()
{
    // The device-control class (coclass UlvexUPnPMediaServer) is added here with its creator.
    return {};
}

} // namespace mediaserver
