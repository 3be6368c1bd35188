#pragma once
// The object map of the ZorvanService program: the classes its module registers at start.
#include "mediaserver/service/ServiceModule.h"

#include <vector>

namespace mediaserver {

std::vector<ServiceClassObject> ServiceClassObjects();

} // namespace mediaserver
