// The classes this layer implements, defined here together with their entries in the class
// table: a program that names one of these class ids links this unit and so its registration.
#include "platform/com/ClassTable.h"
#include "platform/dshow/FilterGraph.h"
#include "platform/dshow/Guids.h"
#include "platform/dshow/RefClock.h"

namespace platform::dshow {

const CLSID CLSID_FilterGraph = MakeGuid("E436EBB3-524F-11CE-9F53-0020AF0BA770");
const CLSID CLSID_CaptureGraphBuilder2 = MakeGuid("BF87B6E1-8C27-11D0-B3F0-00AA003761C5");
const CLSID CLSID_SystemDeviceEnum = MakeGuid("62BE5D10-60EB-11D0-BD3B-00A0C911CE86");
const CLSID CLSID_SystemClock = MakeGuid("E436EBB1-524F-11CE-9F53-0020AF0BA770");

CUnknown* CreateCaptureGraphBuilder(IUnknown* outer, HRESULT* phr);
CUnknown* CreateSystemDeviceEnum(IUnknown* outer, HRESULT* phr);

namespace {

struct CoreClassRegistration {
    CoreClassRegistration()
    {
        platform::com::RegisterClass(CLSID_FilterGraph, "Filter Graph", &CFilterGraph::CreateInstance);
        platform::com::RegisterClass(CLSID_CaptureGraphBuilder2, "Capture Graph Builder", &CreateCaptureGraphBuilder);
        platform::com::RegisterClass(CLSID_SystemDeviceEnum, "System Device Enumerator", &CreateSystemDeviceEnum);
        platform::com::RegisterClass(CLSID_SystemClock, "System Clock", &CSystemClock::CreateInstance);
    }
};

const CoreClassRegistration g_coreClasses;

} // namespace

} // namespace platform::dshow
