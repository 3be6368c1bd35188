#pragma once
// platform/dshow/: the DirectShow-style graph layer: filters, pins, allocators, media types, clocks
// and filter graphs, in our own code.
//
// The graph layer in one include: COM basics, records, GUIDs, interfaces, base classes,
// clocks and the installed-filter table. Callers create graphs with
// CoCreateInstance(CLSID_FilterGraph, ...), capture graph builders with
// CLSID_CaptureGraphBuilder2, device enumerators with CLSID_SystemDeviceEnum and clocks with
// CLSID_SystemClock; everything else is reached through the interfaces.
//
// Adding an installed filter (what the FFmpeg-backed filters do):
// - derive from CSource + CSourceStream (+ CSourceSeeking, answered by one pin only, and
//   IFileSourceFilter for a file source), CTransformFilter / CTransInPlaceFilter, or
//   CBaseRenderer, and give it a CLSID and a class creator;
// - RegisterFilter({clsid, name, merit, categories, pins, create, extensions/protocols/
//   checkFile}) before the first graph is built; the table entry is what intelligent
//   connect, Render, RenderFile and the device enumerator see, and the registry hive lets a
//   user or a test switch it off or change its merit;
// - a renderer that offers IReferenceClock becomes the graph's clock.
// The registration must sit in code that the program links for sure (an object that is
// referenced, or a registration function called at start-up): a static registrar alone in a
// static library member that nothing references is dropped by the linker.
#include "platform/com/ClassTable.h"
#include "platform/com/Moniker.h"
#include "platform/com/Unknown.h"
#include "platform/dshow/Acm.h"
#include "platform/dshow/Allocator.h"
#include "platform/dshow/BaseFilter.h"
#include "platform/dshow/Codes.h"
#include "platform/dshow/DvdTypes.h"
#include "platform/dshow/FilterRegistry.h"
#include "platform/dshow/Guids.h"
#include "platform/dshow/Interfaces.h"
#include "platform/dshow/Locale.h"
#include "platform/dshow/MediaType.h"
#include "platform/dshow/PosPassThru.h"
#include "platform/dshow/RefClock.h"
#include "platform/dshow/Renderer.h"
#include "platform/dshow/Source.h"
#include "platform/dshow/Transform.h"
#include "platform/dshow/Types.h"
#include "platform/dshow/Vmr.h"
