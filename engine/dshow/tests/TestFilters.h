#pragma once
// Scripted filters and graphs for the graph utility and diagnostics tests: a filter with
// the pins a test lists (direction, name, offered media type), optionally staying in an
// intermediate state, and a graph wrapper whose removal of one filter fails.
#include "platform/dshow/DShow.h"

#include <string>
#include <vector>

namespace testfilters {

using namespace platform::dshow;
using platform::com::ComPtr;

struct PinSpec {
    PIN_DIRECTION dir = PINDIR_OUTPUT;
    std::string name;
    GUID major = GUID_NULL;          // GUID_NULL: the pin offers no media type
    GUID subtype = GUID_NULL;
    GUID format = GUID_NULL;
    std::vector<uint8_t> block;      // the format block it offers
    bool enumFails = false;          // EnumMediaTypes answers E_FAIL
};

PinSpec In(const std::string& name, const GUID& major = MEDIATYPE_Video);
PinSpec Out(const std::string& name, const GUID& major = MEDIATYPE_Video);

struct FilterSpec {
    std::string name = "Test Filter";
    std::vector<PinSpec> pins;
    // GetState answers VFW_S_STATE_INTERMEDIATE (after waiting its time-out) while not stopped.
    bool staysIntermediate = false;
    // QueryFilterInfo fails.
    bool infoFails = false;
};

ComPtr<IBaseFilter> MakeFilter(const FilterSpec& spec);
// The same object uncounted (reference count 0), for class-table creators.
CBaseFilter* NewFilter(const FilterSpec& spec);

// A graph that forwards to a real one, except that removing `stubborn` fails with `failure`
// (and leaves it in the graph). RemoveCalls counts removals asked for.
class FailingRemovalGraph;
ComPtr<IFilterGraph> MakeFailingRemovalGraph(IFilterGraph* inner, IBaseFilter* stubborn, HRESULT failure,
                                             int* removeCalls);

} // namespace testfilters
