#pragma once
// Scripted filters and graphs for the graph utility and diagnostics tests: a filter with
// the pins a test lists (direction, name, offered media type), optionally staying in an
// intermediate state, a graph wrapper whose removal of one filter fails, and the class table
// changes of one test undone when it ends.
#include "platform/com/ClassTable.h"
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

// Classes a test puts in (or takes out of) the process-wide class table for as long as this
// lives. The table outlives the test, and the cases that run next in the same process would
// otherwise create the test's stand-in where they expect the installed filter. When it ends,
// every class id it touched is put back: the installed filter of that id where there is one
// (FindFilterRegistration), otherwise the class is revoked.
class ScopedClasses {
public:
    ScopedClasses() = default;
    ScopedClasses(const ScopedClasses&) = delete;
    ScopedClasses& operator=(const ScopedClasses&) = delete;
    ~ScopedClasses() { Restore(); }

    void Register(const CLSID& clsid, std::string name, platform::com::ClassCreator creator);
    void Revoke(const CLSID& clsid);
    // Puts back every class touched so far (also done when it ends).
    void Restore();

private:
    void Touch(const CLSID& clsid);
    std::vector<CLSID> m_touched;
};

} // namespace testfilters
