#pragma once
// The graph layer in one include: COM basics, records, GUIDs, interfaces, base classes,
// clocks and the installed-filter table. Callers create graphs with
// CoCreateInstance(CLSID_FilterGraph, ...), capture graph builders with
// CLSID_CaptureGraphBuilder2, device enumerators with CLSID_SystemDeviceEnum and clocks with
// CLSID_SystemClock; everything else is reached through the interfaces.
#include "platform/com/ClassTable.h"
#include "platform/com/Moniker.h"
#include "platform/com/Unknown.h"
#include "platform/dshow/Allocator.h"
#include "platform/dshow/BaseFilter.h"
#include "platform/dshow/Codes.h"
#include "platform/dshow/DvdTypes.h"
#include "platform/dshow/FilterRegistry.h"
#include "platform/dshow/Guids.h"
#include "platform/dshow/Interfaces.h"
#include "platform/dshow/MediaType.h"
#include "platform/dshow/PosPassThru.h"
#include "platform/dshow/RefClock.h"
#include "platform/dshow/Renderer.h"
#include "platform/dshow/Source.h"
#include "platform/dshow/Transform.h"
#include "platform/dshow/Types.h"
