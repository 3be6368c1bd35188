/*
 * Keeps a list of media filters, connects their pins into chains from source to renderer, and runs
 * them together against one clock. Rendering and connecting search depth first, with filters
 * already in the graph before newly created ones, and undo failed attempts. Pause picks the clock
 * and counts the renderers, Run fixes the start time, and position is computed from base, stream
 * time and rate. m_graphLock guards structure and state and is taken again by nested calls, so it
 * must stay recursive; m_eventLock guards the event queue and completion data and is the inner
 * lock of the two.
 */
#include "platform/dshow/FilterGraph.h"
#include "platform/dshow/Pins.h"

#include "platform/com/Enumerator.h"
#include "platform/dshow/FilterRegistry.h"
#include "platform/win/CodePage.h"
#include "platform/win/Thread.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace platform::dshow {

namespace win = platform::win;

namespace {

// Deep enough for source -> splitter -> decoder -> converter -> renderer and a little more.
constexpr int kMaxIntermediates = 4;
// RenderPin refuses a depth above 6, so depths 0 to 6 allow seven filters in a row. The limit
// above is tested with >=, so depths 0 to 3 allow four inserted filters.
constexpr int kMaxRenderDepth = 6;


// Returns a snapshot that holds a reference to each pin, so callers may connect and disconnect
// while they loop over it. The free-pin test is made once, when the list is built.
std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* filter, PIN_DIRECTION dir, bool onlyUnconnected)
{
    std::vector<ComPtr<IPin>> result;
    for (auto& pin : PinsOf(filter))
        if (DirectionOf(pin) == dir && (!onlyUnconnected || !IsPinConnected(pin)))
            result.push_back(pin);
    return result;
}

// Copies the types a pin proposes. An empty result covers both a failed enumeration and a pin
// without proposals; MatchingFilters treats it as "could be anything".
std::vector<CMediaType> OfferedTypes(IPin* pin)
{
    std::vector<CMediaType> types;
    ComPtr<IEnumMediaTypes> e;
    if (FAILED(pin->EnumMediaTypes(&e)) || !e)
        return types;
    AM_MEDIA_TYPE* mt = nullptr;
    while (e->Next(1, &mt, nullptr) == S_OK && mt) {
        types.emplace_back(*mt);
        // Next allocates the type and leaves it to the caller; the copy is already in the list, so
        // this one must be freed in each round.
        DeleteMediaType(mt);
    }
    return types;
}

// When a filter offers the flags interface, its answer is final. Otherwise a filter counts as a
// renderer if it has no output pin at all and at least one connected input, so a sink that was
// added but left unconnected is not waited for at the end of playback.
bool IsRenderer(IBaseFilter* filter)
{
    ComPtr<IAMFilterMiscFlags> flags;
    if (SUCCEEDED(filter->QueryInterface(IID_IAMFilterMiscFlags, reinterpret_cast<void**>(&flags))))
        return (flags->GetMiscFlags() & AM_FILTER_MISC_FLAGS_IS_RENDERER) != 0;
    bool anyInputConnected = false;
    for (auto& pin : PinsOf(filter)) {
        if (DirectionOf(pin) == PINDIR_OUTPUT)
            return false;
        anyInputConnected = anyInputConnected || IsPinConnected(pin);
    }
    return anyInputConnected;
}

// The result starts as GUID_NULL, which is what a null filter yields.
CLSID ClassOf(IBaseFilter* filter)
{
    CLSID clsid = GUID_NULL;
    if (filter)
        filter->GetClassID(&clsid);
    return clsid;
}

// The registered filters whose input pins take one of the offered types.
std::vector<InstalledFilter> MatchingFilters(const std::vector<CMediaType>& offered, bool needOutputs)
{
    std::vector<InstalledFilter> result;
    // The order of InstalledFilters is kept, and it is the order in which the callers try the
    // candidates. Candidates at or below MERIT_DO_NOT_USE are passed over here but can still be
    // added by hand with AddFilter.
    for (auto& candidate : InstalledFilters()) {
        const FilterRegistration& entry = *candidate.entry;
        if (candidate.merit <= MERIT_DO_NOT_USE || !entry.HasInputPins())
            continue;
        if (needOutputs && !entry.HasOutputPins())
            continue;
        // With no offered types the candidate is accepted on its pins alone. Otherwise one match
        // between any offered type and any input pin is enough; whether the pins really agree
        // shows only when they connect.
        bool accepts = offered.empty();
        for (const auto& pin : entry.pins) {
            if (pin.output)
                continue;
            for (const auto& mt : offered)
                accepts = accepts || PinTypesMatch(pin.mediaTypes, mt.majortype, mt.subtype);
        }
        if (accepts)
            result.push_back(candidate);
    }
    return result;
}

// Keeps the dot: "/media/Clip.AVI" gives ".avi", so registered extensions must be stored in that
// form. A dot before the last slash belongs to a directory: in "/my.dir/clip" the dot is at 3 and
// the slash at 7, and the result is empty.
std::string LowerExtension(const std::string& file)
{
    auto dot = file.find_last_of('.');
    auto slash = file.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    return win::AsciiLower(file.substr(dot));
}

// Returns the lower-case text before "://". An empty result stands for a local path, also when
// nothing comes before the colon.
std::string Scheme(const std::string& file)
{
    auto colon = file.find("://");
    if (colon == std::string::npos || colon == 0)
        return "";
    return win::AsciiLower(file.substr(0, colon));
}

} // namespace

// ---------------------------------------------------------------------------------------
// Construction and identity

CUnknown* CFilterGraph::CreateInstance(IUnknown* outer, HRESULT*)
{
    return new CFilterGraph(outer);
}

// The event is created as manual-reset and unset. It has to stay set while events are queued, so
// GetEvent resets it by hand after taking the last one.
CFilterGraph::CFilterGraph(IUnknown* outer)
    : CUnknown("filter graph", outer), m_eventHandle(win::CreateEvent(true, false))
{
}

CFilterGraph::~CFilterGraph()
{
    CAutoLock lock(&m_graphLock);
    StopGraph();
    CancelPauseWaiter();
    // Each removal takes the front entry out of the list, so the loop ends. The clock is released
    // after it, because removal still tells each filter to let go of its clock.
    while (!m_filters.empty())
        RemoveFilterLocked(m_filters.front().filter);
    if (m_clock)
        m_clock->Release();
}

HRESULT CFilterGraph::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    // The casts choose one base each, since every interface base has its own IUnknown part and a
    // bare "this" would be ambiguous. IGraphBuilder extends IFilterGraph, so one pointer serves
    // both.
    if (riid == IID_IFilterGraph || riid == IID_IGraphBuilder)
        return GetInterface(static_cast<IGraphBuilder*>(this), ppv);
    if (riid == IID_IMediaControl)
        return GetInterface(static_cast<IMediaControl*>(this), ppv);
    if (riid == IID_IMediaEvent || riid == IID_IMediaEventEx)
        return GetInterface(static_cast<IMediaEventEx*>(this), ppv);
    if (riid == IID_IMediaEventSink)
        return GetInterface(static_cast<IMediaEventSink*>(this), ppv);
    if (riid == IID_IMediaSeeking)
        return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    if (riid == IID_IMediaPosition)
        return GetInterface(static_cast<IMediaPosition*>(this), ppv);
    if (riid == IID_IMediaFilter)
        return GetInterface(static_cast<IMediaFilter*>(this), ppv);
    if (riid == IID_IPersist)
        return GetInterface(static_cast<IPersist*>(this), ppv);
    if (riid == IID_IFilterChain)
        return GetInterface(static_cast<IFilterChain*>(this), ppv);
    if (riid == IID_IBasicAudio)
        return GetInterface(static_cast<IBasicAudio*>(this), ppv);
    if (riid == IID_IVideoWindow || riid == IID_IBasicVideo) {
        // The video renderer answers these for the graph.
        CAutoLock lock(&m_graphLock);
        // The pointer handed out belongs to the filter, not to the graph, and the newest filter
        // that has the interface wins. Asking again after filters have changed can give a
        // different object.
        for (auto& entry : m_filters)
            if (SUCCEEDED(entry.filter->QueryInterface(riid, ppv)))
                return S_OK;
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CFilterGraph::GetClassID(CLSID* clsid)
{
    if (!clsid)
        return E_POINTER;
    *clsid = CLSID_FilterGraph;
    return S_OK;
}

// Checks the state rules in debug builds and aborts when one is broken. It locks m_eventLock, a
// mutex that is not recursive, so a caller must not hold that lock.
void CFilterGraph::AssertState() const
{
#ifndef NDEBUG
    auto fail = [](const char* what) {
        std::fprintf(stderr, "filter graph state broken: %s\n", what);
        std::abort();
    };
    if (m_pausePending && m_state != State_Paused)
        fail("a pause is pending outside the paused state");
    if (m_state == State_Running && m_clock && m_tStart == 0)
        fail("running without a stream start time");
    std::lock_guard lock(const_cast<std::mutex&>(m_eventLock));
    if (m_completed.size() > m_renderers.size())
        fail("more renderers completed than exist");
#endif
}

// ---------------------------------------------------------------------------------------
// Filters

bool CFilterGraph::InGraph(IBaseFilter* filter) const
{
    return std::any_of(m_filters.begin(), m_filters.end(), [&](const FilterEntry& e) { return e.filter == filter; });
}

// Registers a filter and takes a reference to it. A filter that is already in the graph is
// refused, while a taken name is only changed and reported with a success code, so callers must
// test with FAILED and not compare with S_OK.
HRESULT CFilterGraph::AddFilter(IBaseFilter* filter, const char* name)
{
    if (!filter)
        return E_POINTER;
    CAutoLock lock(&m_graphLock);
    if (InGraph(filter))
        return E_INVALIDARG;
    std::string unique = (name && *name) ? name : "Unnamed filter";
    HRESULT result = S_OK;
    auto taken = [&](const std::string& candidate) {
        return std::any_of(m_filters.begin(), m_filters.end(), [&](const FilterEntry& e) { return e.name == candidate; });
    };
    if (taken(unique)) {
        const std::string base = unique;
        // If "Decoder" is taken, the first try is "Decoder 0001", then "Decoder 0002" and so on up
        // to 9999. The number is always appended to the original name, so suffixes do not pile up.
        for (int n = 1; n < 10000 && taken(unique); ++n) {
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, " %04d", n);
            unique = base + suffix;
        }
        if (taken(unique))
            return VFW_E_DUPLICATE_NAME;
        result = VFW_S_DUPLICATE_NAME;
    }
    // The filter is told first. If it refuses, the list, the version and its reference count are
    // still untouched.
    HRESULT hr = filter->JoinFilterGraph(static_cast<IGraphBuilder*>(this), unique.c_str());
    if (FAILED(hr))
        return hr;
    filter->AddRef();
    // New filters go to the front. This order shows in enumeration, in the choice of the clock,
    // and in which existing filter is tried first when rendering.
    m_filters.insert(m_filters.begin(), FilterEntry{filter, unique});
    ++m_version;
    // A clock chosen earlier reaches filters that are added later, too.
    if (m_clock)
        filter->SetSyncSource(m_clock);
    return result;
}

HRESULT CFilterGraph::RemoveFilter(IBaseFilter* filter)
{
    if (!filter)
        return E_POINTER;
    CAutoLock lock(&m_graphLock);
    return RemoveFilterLocked(filter);
}

// Takes one filter out completely; the caller holds the graph lock. It stops the filter first,
// because pins of an active filter refuse to disconnect, then breaks its connections, takes back
// the clock and the graph pointer, and drops the graph's reference.
HRESULT CFilterGraph::RemoveFilterLocked(IBaseFilter* filter)
{
    auto it = std::find_if(m_filters.begin(), m_filters.end(), [&](const FilterEntry& e) { return e.filter == filter; });
    if (it == m_filters.end())
        return VFW_E_NOT_FOUND;
    FILTER_STATE state = State_Stopped;
    filter->GetState(0, &state);
    if (state != State_Stopped)
        filter->Stop();
    // A connection is stored at both ends, so both pins must be told; otherwise the neighbour
    // would go on pointing at a filter that has left.
    for (auto& pin : PinsOf(filter)) {
        ComPtr<IPin> peer;
        if (SUCCEEDED(pin->ConnectedTo(&peer))) {
            peer->Disconnect();
            pin->Disconnect();
        }
    }
    filter->SetSyncSource(nullptr);
    filter->JoinFilterGraph(nullptr, nullptr);
    m_filters.erase(it);
    ++m_version;
    // This may be the last reference, so the filter must not be touched afterwards unless the
    // caller holds one of its own.
    filter->Release();
    return S_OK;
}

HRESULT CFilterGraph::EnumFilters(IEnumFilters** ppEnum)
{
    ComPtr<IGraphBuilder> self(static_cast<IGraphBuilder*>(this)); // the enumerator keeps the graph alive
    // The first function takes the list and its version under one lock, so the two belong
    // together. The second reads the current version without the lock, and a difference makes the
    // enumerator report VFW_E_ENUM_OUT_OF_SYNC.
    return CEnumItems<IEnumFilters, IBaseFilter>::Create(
        [this, self](LONG* version) {
            CAutoLock lock(&m_graphLock);
            *version = m_version;
            std::vector<ComPtr<IBaseFilter>> filters;
            for (auto& entry : m_filters)
                filters.emplace_back(entry.filter);
            return filters;
        },
        [this, self] { return m_version.load(); }, VFW_E_ENUM_OUT_OF_SYNC, ppEnum);
}

HRESULT CFilterGraph::FindFilterByName(const char* name, IBaseFilter** filter)
{
    if (!name || !filter)
        return E_POINTER;
    CAutoLock lock(&m_graphLock);
    for (auto& entry : m_filters) {
        if (entry.name == name) {
            *filter = entry.filter;
            entry.filter->AddRef();
            return S_OK;
        }
    }
    *filter = nullptr;
    return VFW_E_NOT_FOUND;
}

// Connects two pins with nothing in between. Both owners must be in this graph, and the order of
// the arguments matters: swapped pins are refused. A null type leaves the choice to the pins.
HRESULT CFilterGraph::ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt)
{
    if (!out || !in)
        return E_POINTER;
    CAutoLock lock(&m_graphLock);
    if (!InGraph(OwnerOf(out)) || !InGraph(OwnerOf(in)))
        return VFW_E_NOT_IN_GRAPH;
    if (DirectionOf(out) != PINDIR_OUTPUT || DirectionOf(in) != PINDIR_INPUT)
        return VFW_E_INVALID_DIRECTION;
    return out->Connect(in, mt);
}

HRESULT CFilterGraph::Reconnect(IPin* pin)
{
    if (!pin)
        return E_POINTER;
    CAutoLock lock(&m_graphLock);
    ComPtr<IPin> peer;
    if (FAILED(pin->ConnectedTo(&peer)))
        return VFW_E_NOT_CONNECTED;
    // The type has to be read before the pins part, as a disconnected pin no longer has one.
    CMediaType mt;
    pin->ConnectionMediaType(&mt);
    IPin* out = DirectionOf(pin) == PINDIR_OUTPUT ? pin : peer.Get();
    IPin* in = out == pin ? peer.Get() : pin;
    out->Disconnect();
    in->Disconnect();
    // The old type is offered first, so that a reconnection changes nothing without need; if it is
    // refused, the pins negotiate freely. When that fails too, the pins stay apart and the caller
    // gets the error.
    HRESULT hr = out->Connect(in, &mt);
    return FAILED(hr) ? out->Connect(in, nullptr) : hr;
}

// Breaks this end only. The peer needs a call of its own.
HRESULT CFilterGraph::Disconnect(IPin* pin)
{
    if (!pin)
        return E_POINTER;
    CAutoLock lock(&m_graphLock);
    return pin->Disconnect();
}

// ---------------------------------------------------------------------------------------
// Intelligent connect and rendering

HRESULT CFilterGraph::Connect(IPin* out, IPin* in)
{
    if (!out || !in)
        return E_POINTER;
    CAutoLock lock(&m_graphLock);
    // A direct connection is tried first, so that no converter is inserted between pins that
    // already agree.
    HRESULT hr = ConnectDirect(out, in, nullptr);
    if (SUCCEEDED(hr))
        return S_OK;
    // Another filter in between cannot cure these errors, so they go back unchanged. Other
    // failures start the search, whose outcome is reduced to S_OK or VFW_E_CANNOT_CONNECT.
    if (hr == VFW_E_NOT_IN_GRAPH || hr == VFW_E_INVALID_DIRECTION || hr == VFW_E_ALREADY_CONNECTED ||
        hr == VFW_E_NOT_STOPPED)
        return hr;
    hr = ConnectViaIntermediate(out, in, 0);
    return SUCCEEDED(hr) ? S_OK : VFW_E_CANNOT_CONNECT;
}

// Tests one filter as the next link after "out". It connects the filter's input, then tries each
// free output directly on "in", and failing that through further filters one level deeper. On
// failure its own connection is undone, so "out" is free for the next candidate.
HRESULT CFilterGraph::TryIntermediate(IBaseFilter* filter, IPin* out, IPin* in, int depth)
{
    for (auto& filterIn : PinsOf(filter, PINDIR_INPUT, true)) {
        if (FAILED(out->Connect(filterIn, nullptr)))
            continue;
        for (auto& filterOut : PinsOf(filter, PINDIR_OUTPUT, true)) {
            if (SUCCEEDED(filterOut->Connect(in, nullptr)))
                return S_OK;
            if (SUCCEEDED(ConnectViaIntermediate(filterOut, in, depth + 1)))
                return S_OK;
        }
        out->Disconnect();
        filterIn->Disconnect();
        // Only the first input that accepts "out" is explored.
        break;
    }
    return VFW_E_CANNOT_CONNECT;
}

HRESULT CFilterGraph::ConnectViaIntermediate(IPin* out, IPin* in, int depth)
{
    // Depth counts the filters already inserted: the call at depth 0 places the first one and the
    // call at depth 3 the fourth.
    if (depth >= kMaxIntermediates)
        return VFW_E_CANNOT_CONNECT;
    ComPtr<IBaseFilter> upstream = OwnerOf(out);
    ComPtr<IBaseFilter> downstream = OwnerOf(in);

    // Filters already in the graph with a free input come first.
    std::vector<ComPtr<IBaseFilter>> present;
    // Works on a copy with references, because deeper levels add and remove filters, and that
    // would invalidate an iterator over m_filters.
    for (auto& entry : m_filters)
        if (entry.filter != upstream.Get() && entry.filter != downstream.Get())
            present.emplace_back(entry.filter);
    for (auto& filter : present) {
        // An intermediate needs a free pin on both sides; a renderer or a fully connected filter
        // cannot help.
        if (PinsOf(filter, PINDIR_INPUT, true).empty() || PinsOf(filter, PINDIR_OUTPUT, true).empty())
            continue;
        if (SUCCEEDED(TryIntermediate(filter, out, in, depth)))
            return S_OK;
    }

    const CLSID upstreamClass = ClassOf(upstream);
    const CLSID downstreamClass = ClassOf(downstream);
    // Asks for candidates with output pins, as data has to flow on to "in".
    for (auto& candidate : MatchingFilters(OfferedTypes(out), true)) {
        const FilterRegistration& entry = *candidate.entry;
        // The same class again would only repeat this step.
        if (entry.clsid == upstreamClass || entry.clsid == downstreamClass)
            continue;
        ComPtr<IBaseFilter> filter;
        if (FAILED(filter.CoCreateInstance(entry.clsid, nullptr, CLSCTX_INPROC_SERVER)))
            continue;
        if (FAILED(AddFilter(filter, entry.name.c_str())))
            continue;
        if (SUCCEEDED(TryIntermediate(filter, out, in, depth)))
            return S_OK;
        // TryIntermediate has already undone its connections, so taking the filter out restores
        // the graph. The local pointer keeps the filter alive through the removal.
        RemoveFilterLocked(filter);
    }
    return VFW_E_CANNOT_CONNECT;
}

HRESULT CFilterGraph::Render(IPin* out)
{
    if (!out)
        return E_POINTER;
    CAutoLock lock(&m_graphLock);
    if (!InGraph(OwnerOf(out)))
        return VFW_E_NOT_IN_GRAPH;
    if (DirectionOf(out) != PINDIR_OUTPUT)
        return VFW_E_INVALID_DIRECTION;
    // RenderPin assumes a free output of a filter in this graph; these checks establish that for
    // outside callers.
    if (IsPinConnected(out))
        return VFW_E_ALREADY_CONNECTED;
    return RenderPin(out, 0);
}

// Connects "out" to the filter and then renders what comes out of it. S_OK means that every branch
// reached a renderer, VFW_S_PARTIAL_RENDER that some did, and VFW_E_CANNOT_RENDER that none did
// and the connection was undone.
HRESULT CFilterGraph::RenderThrough(IBaseFilter* filter, IPin* out, int depth)
{
    for (auto& filterIn : PinsOf(filter, PINDIR_INPUT, true)) {
        if (FAILED(out->Connect(filterIn, nullptr)))
            continue;
        // Read after the input is connected, because some filters, such as splitters, create their
        // outputs only then. The list is also empty when all outputs are already in use, so
        // joining a further input of such a filter counts as rendered.
        auto outputs = PinsOf(filter, PINDIR_OUTPUT, true);
        if (outputs.empty())
            return S_OK; // a renderer
        size_t rendered = 0;
        bool partial = false;
        for (auto& filterOut : outputs) {
            HRESULT hr = RenderPin(filterOut, depth + 1);
            if (SUCCEEDED(hr)) {
                ++rendered;
                partial = partial || hr != S_OK;
            }
        }
        // A splitter with a video and an audio output whose audio fails has rendered = 1 of 2: the
        // result is partial and the video branch stays connected. A partial result from further
        // down counts as rendered but keeps this level from reporting S_OK.
        if (rendered == outputs.size() && !partial)
            return S_OK;
        if (rendered > 0)
            return VFW_S_PARTIAL_RENDER;
        out->Disconnect();
        filterIn->Disconnect();
        break;
    }
    return VFW_E_CANNOT_RENDER;
}

// Finds a way from one output pin to a renderer. RenderThrough and this method call each other,
// one level for each filter, until a filter without free outputs ends the branch.
HRESULT CFilterGraph::RenderPin(IPin* out, int depth)
{
    if (depth > kMaxRenderDepth)
        return VFW_E_CANNOT_RENDER;
    ComPtr<IBaseFilter> owner = OwnerOf(out);
    std::vector<ComPtr<IBaseFilter>> present;
    // Only the owner of the pin is left out, so a stream cannot be led straight back into its own
    // filter. The copy protects the loop from changes made further down.
    for (auto& entry : m_filters)
        if (entry.filter != owner.Get())
            present.emplace_back(entry.filter);
    for (auto& filter : present) {
        if (PinsOf(filter, PINDIR_INPUT, true).empty())
            continue;
        // A partial success ends the search as well; later candidates are not tried for a fuller
        // result.
        HRESULT hr = RenderThrough(filter, out, depth);
        if (SUCCEEDED(hr))
            return hr;
    }
    const CLSID ownerClass = ClassOf(owner);
    for (auto& candidate : MatchingFilters(OfferedTypes(out), false)) {
        const FilterRegistration& entry = *candidate.entry;
        // Skipping the owner's class avoids endless rows of the same converter, each of which
        // would accept the output of the one before.
        if (entry.clsid == ownerClass)
            continue;
        ComPtr<IBaseFilter> filter;
        if (FAILED(filter.CoCreateInstance(entry.clsid, nullptr, CLSCTX_INPROC_SERVER)))
            continue;
        if (FAILED(AddFilter(filter, entry.name.c_str())))
            continue;
        HRESULT hr = RenderThrough(filter, out, depth);
        if (SUCCEEDED(hr))
            return hr;
        // Whatever this attempt added further down was removed by the deeper levels.
        RemoveFilterLocked(filter);
    }
    return VFW_E_CANNOT_RENDER;
}

HRESULT CFilterGraph::AddSourceFilter(const char* file, const char* filterName, IBaseFilter** filter)
{
    if (!file || !filter)
        return E_POINTER;
    CAutoLock lock(&m_graphLock);
    return AddSourceFilterLocked(file, filterName, filter);
}

// Picks, loads and adds a reader for a file or a stream address; the caller holds the graph lock.
// The result is cleared first, so it stays null on each failure.
HRESULT CFilterGraph::AddSourceFilterLocked(const char* file, const char* filterName, IBaseFilter** filter)
{
    *filter = nullptr;
    const std::string path(file);
    const std::string scheme = Scheme(path);
    // Only local paths are looked up on disk. The overload with an error code does not throw, and
    // a path that cannot be examined counts as missing.
    if (scheme.empty()) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec))
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND_CODE);
    }
    // Sources that recognise the contents first, then those that go by extension or scheme.
    const std::string extension = LowerExtension(path);
    // Two lists keep the priorities apart: a match on contents outranks a match on the name,
    // whatever order the registry gives.
    std::vector<std::shared_ptr<const FilterRegistration>> byContents, byName;
    for (auto& candidate : InstalledFilters()) {
        const FilterRegistration& entry = *candidate.entry;
        if (!entry.IsSource())
            continue;
        // For a stream address checkFile is not called, as there is no local file to open. A
        // source whose check rejects the file can still enter the second list through its
        // extension.
        if (scheme.empty() && entry.checkFile && entry.checkFile(path))
            byContents.push_back(candidate.entry);
        else if (scheme.empty() ? std::count(entry.extensions.begin(), entry.extensions.end(), extension) > 0
                                : std::count(entry.protocols.begin(), entry.protocols.end(), scheme) > 0)
            byName.push_back(candidate.entry);
    }
    byContents.insert(byContents.end(), byName.begin(), byName.end());
    // Stands if no candidate could be created and asked to load. Once one has refused the file,
    // the answer becomes VFW_E_CANNOT_LOAD_SOURCE_FILTER.
    HRESULT failure = VFW_E_UNKNOWN_FILE_TYPE;
    for (auto& entry : byContents) {
        ComPtr<IBaseFilter> source;
        if (FAILED(source.CoCreateInstance(entry->clsid, nullptr, CLSCTX_INPROC_SERVER)))
            continue;
        ComPtr<IFileSourceFilter> fileSource;
        if (FAILED(source.QueryInterface(&fileSource)))
            continue;
        // Loading comes before adding, so a reader that refuses the file does not enter the graph
        // and needs no removal.
        HRESULT hr = fileSource->Load(file, nullptr);
        if (FAILED(hr)) {
            failure = VFW_E_CANNOT_LOAD_SOURCE_FILTER;
            continue;
        }
        // Without a name the file path itself is used. On success the local reference passes to
        // the caller, next to the one that the graph holds.
        hr = AddFilter(source, filterName ? filterName : file);
        if (FAILED(hr))
            return hr;
        *filter = source.Detach();
        return S_OK;
    }
    return failure;
}

// Adds a source and renders each of its free outputs. One rendered output is enough for success,
// with VFW_S_PARTIAL_RENDER if others fail. The second parameter is not used.
HRESULT CFilterGraph::RenderFile(const char* file, const char*)
{
    if (!file)
        return E_POINTER;
    CAutoLock lock(&m_graphLock);
    ComPtr<IBaseFilter> source;
    HRESULT hr = AddSourceFilterLocked(file, nullptr, &source);
    // A missing file keeps its own code, so that it can be told from a file that no reader can
    // play.
    if (FAILED(hr))
        return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND_CODE) ? hr : VFW_E_CANNOT_RENDER;
    auto outputs = PinsOf(source, PINDIR_OUTPUT, true);
    size_t rendered = 0;
    bool partial = false;
    for (auto& pin : outputs) {
        hr = RenderPin(pin, 0);
        if (SUCCEEDED(hr)) {
            ++rendered;
            partial = partial || hr != S_OK;
        }
    }
    if (rendered == 0) {
        // The chain is listed in full before the first removal; this matters because each removal
        // breaks the connections that ChainFrom follows. A source without outputs ends here, too.
        for (IBaseFilter* f : ChainFrom(source, nullptr))
            RemoveFilterLocked(f);
        return VFW_E_CANNOT_RENDER;
    }
    return (rendered == outputs.size() && !partial) ? S_OK : VFW_S_PARTIAL_RENDER;
}

HRESULT CFilterGraph::RenderFile(const char* file)
{
    return RenderFile(file, nullptr);
}

HRESULT CFilterGraph::SetLogFile(DWORD_PTR)
{
    return S_OK;
}

HRESULT CFilterGraph::Abort()
{
    return S_OK;
}

HRESULT CFilterGraph::ShouldOperationContinue()
{
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// Chains

std::vector<IBaseFilter*> CFilterGraph::ChainFrom(IBaseFilter* start, IBaseFilter* end) const
{
    // The vector is both the work queue and the record of visited filters, so a loop or a joined
    // branch is listed once. The walk goes by index, since push_back may move the elements.
    std::vector<IBaseFilter*> chain{start};
    for (size_t i = 0; i < chain.size(); ++i) {
        // The end filter is included, but the walk does not go past it. For source, splitter and
        // two renderers, a null end gives all four and the splitter as end gives two.
        if (chain[i] == end)
            continue;
        for (auto& pin : PinsOf(chain[i], PINDIR_OUTPUT, false)) {
            ComPtr<IPin> peer;
            if (FAILED(pin->ConnectedTo(&peer)))
                continue;
            ComPtr<IBaseFilter> next = OwnerOf(peer);
            if (next && InGraph(next) && std::find(chain.begin(), chain.end(), next.Get()) == chain.end())
                chain.push_back(next);
        }
    }
    return chain;
}

HRESULT CFilterGraph::RemoveChain(IBaseFilter* start, IBaseFilter* end)
{
    if (!start)
        return E_POINTER;
    CAutoLock lock(&m_graphLock);
    if (!InGraph(start))
        return VFW_E_NOT_IN_GRAPH;
    // Holds a reference to each filter, as removal drops the graph's. The loop goes on after a
    // failure, so one stubborn filter does not keep the rest in the graph; the last failure is
    // returned.
    std::vector<ComPtr<IBaseFilter>> chain;
    for (IBaseFilter* f : ChainFrom(start, end))
        chain.emplace_back(f);
    HRESULT hr = S_OK;
    for (auto& f : chain) {
        HRESULT r = RemoveFilterLocked(f);
        if (FAILED(r))
            hr = r;
    }
    return hr;
}

// Calls a function on each filter of a chain, upstream first, and gives up at the first failure.
// Filters already handled are not rolled back, and the graph's own state does not change.
HRESULT CFilterGraph::EachInChain(IBaseFilter* start, IBaseFilter* end, const std::function<HRESULT(IBaseFilter*)>& call)
{
    if (!start)
        return E_POINTER;
    CAutoLock lock(&m_graphLock);
    if (!InGraph(start))
        return VFW_E_NOT_IN_GRAPH;
    for (IBaseFilter* f : ChainFrom(start, end)) {
        HRESULT hr = call(f);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT CFilterGraph::StartChain(IBaseFilter* start, IBaseFilter* end)
{
    // Passing the graph's start time puts the chain on the same time line as the filters that
    // already run.
    return EachInChain(start, end, [this](IBaseFilter* f) { return f->Run(m_tStart); });
}

HRESULT CFilterGraph::PauseChain(IBaseFilter* start, IBaseFilter* end)
{
    return EachInChain(start, end, [](IBaseFilter* f) { return f->Pause(); });
}

HRESULT CFilterGraph::StopChain(IBaseFilter* start, IBaseFilter* end)
{
    return EachInChain(start, end, [](IBaseFilter* f) { return f->Stop(); });
}

// ---------------------------------------------------------------------------------------
// Clock

void CFilterGraph::SelectClock()
{
    // A clock set by the application stays, and so does its choice of no clock at all.
    if (m_clockSetByApp)
        return;
    IReferenceClock* chosen = nullptr;
    // A renderer's clock first (an audio renderer follows its device), then any filter's.
    for (int pass = 0; pass < 2 && !chosen; ++pass) {
        for (auto& entry : m_filters) {
            if (pass == 0 && !IsRenderer(entry.filter))
                continue;
            if (SUCCEEDED(entry.filter->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&chosen))))
                break;
            // Clears whatever a failed query may have left, as the loop condition and the fallback
            // both test this pointer.
            chosen = nullptr;
        }
    }
    if (!chosen) {
        HRESULT hr = S_OK;
        auto* clock = new CSystemClock("graph system clock", nullptr, &hr);
        // The query gives the new object its first reference, which then belongs to m_clock.
        clock->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&chosen));
    }
    // The old clock is released after the new one is held. Both may be the same object, which must
    // not lose its last reference in between.
    if (m_clock)
        m_clock->Release();
    m_clock = chosen;
}

void CFilterGraph::DistributeClock()
{
    for (auto& entry : m_filters)
        entry.filter->SetSyncSource(m_clock);
}

HRESULT CFilterGraph::SetDefaultSyncSource()
{
    CAutoLock lock(&m_graphLock);
    if (m_state != State_Stopped)
        return VFW_E_NOT_STOPPED;
    // Gives the choice back to the graph: from now on each start from the stopped state selects a
    // clock again, until SetSyncSource is called.
    m_clockSetByApp = false;
    SelectClock();
    DistributeClock();
    return S_OK;
}

// Sets the application's clock while the graph is stopped. Null is allowed and leaves the graph
// without a clock; positions then come from the renderers.
HRESULT CFilterGraph::SetSyncSource(IReferenceClock* clock)
{
    CAutoLock lock(&m_graphLock);
    if (m_state != State_Stopped)
        return VFW_E_NOT_STOPPED;
    if (clock)
        clock->AddRef();
    // Compared before the old pointer is replaced, as it decides whether EC_CLOCK_CHANGED is sent.
    // The AddRef above comes before the Release for the case that both are the same clock.
    const bool changed = clock != m_clock;
    if (m_clock)
        m_clock->Release();
    m_clock = clock;
    m_clockSetByApp = true;
    DistributeClock();
    if (changed)
        QueueEvent(EC_CLOCK_CHANGED, 0, 0);
    return S_OK;
}

HRESULT CFilterGraph::GetSyncSource(IReferenceClock** clock)
{
    if (!clock)
        return E_POINTER;
    CAutoLock lock(&m_graphLock);
    *clock = m_clock;
    if (m_clock)
        m_clock->AddRef();
    return S_OK;
}

REFERENCE_TIME CFilterGraph::ClockNow() const
{
    REFERENCE_TIME now = 0;
    // Without a usable clock, system time in the same 100 ns units takes its place, so the start
    // time can still be computed.
    if (m_clock && SUCCEEDED(m_clock->GetTime(&now)))
        return now;
    return SystemTime100ns();
}

REFERENCE_TIME CFilterGraph::StreamTimeNow() const
{
    // The result is negative between Run and the arrival of m_tStart, which lies a little in the
    // future; callers that need a position must clamp it.
    if (m_state == State_Running)
        return ClockNow() - m_tStart;
    return m_streamTimeAtPause;
}

// ---------------------------------------------------------------------------------------
// State

std::vector<IBaseFilter*> CFilterGraph::FiltersDownstreamFirst() const
{
    // Orders the filters so that each comes after those it feeds. Receivers are then ready before
    // a source begins to deliver, which is why state changes go through this list.
    std::vector<IBaseFilter*> order;
    std::map<IBaseFilter*, std::vector<IBaseFilter*>> downstream;
    for (auto& entry : m_filters) {
        auto& next = downstream[entry.filter];
        for (auto& pin : PinsOf(entry.filter, PINDIR_OUTPUT, false)) {
            ComPtr<IPin> peer;
            if (SUCCEEDED(pin->ConnectedTo(&peer)))
                if (auto f = OwnerOf(peer); f && InGraph(f))
                    next.push_back(f);
        }
    }
    auto placed = [&](IBaseFilter* f) { return std::find(order.begin(), order.end(), f) != order.end(); };
    bool progress = true;
    while (order.size() < m_filters.size() && progress) {
        progress = false;
        for (auto& entry : m_filters) {
            if (placed(entry.filter))
                continue;
            const auto& next = downstream[entry.filter];
            // A filter that feeds nobody passes at once. With the list source, decoder, renderer,
            // the first pass places the renderer, the second the decoder and the third the source.
            if (std::all_of(next.begin(), next.end(), placed)) {
                order.push_back(entry.filter);
                progress = true;
            }
        }
    }
    for (auto& entry : m_filters) // a cycle cannot be ordered; take the rest as they are
        if (!placed(entry.filter))
            order.push_back(entry.filter);
    return order;
}

void CFilterGraph::CountRenderers()
{
    // Filters are identified by their address as an integer, the form in which Notify receives the
    // sender. The set is built before m_eventLock is taken, so no filter is called under that
    // lock.
    std::set<LONG_PTR> renderers;
    for (auto& entry : m_filters)
        if (IsRenderer(entry.filter))
            renderers.insert(reinterpret_cast<LONG_PTR>(entry.filter));
    std::lock_guard lock(m_eventLock);
    m_renderers = std::move(renderers);
    m_completed.clear();
    m_completeResult = S_OK;
}

HRESULT CFilterGraph::PauseGraph(bool notifyWhenPaused)
{
    // An older waiter must be gone first, or its EC_PAUSED could be taken for the end of this
    // pause.
    CancelPauseWaiter();
    m_pausePending = false;
    // Leaving the stopped state is the moment when the clock is chosen and the renderers are
    // counted, so connections made earlier are seen. Stream time starts again at 0.
    if (m_state == State_Stopped) {
        SelectClock();
        DistributeClock();
        CountRenderers();
        m_streamTimeAtPause = 0;
    } else if (m_state == State_Running) {
        // Must be read while m_state still says running, since StreamTimeNow looks at the clock
        // only then.
        m_streamTimeAtPause = StreamTimeNow();
    }
    bool pending = false;
    for (IBaseFilter* f : FiltersDownstreamFirst()) {
        HRESULT hr = f->Pause();
        if (FAILED(hr)) {
            StopGraph();
            return hr;
        }
        // S_FALSE means that the filter has accepted the pause but is still waiting for data. One
        // such filter makes the whole graph's pause pending.
        pending = pending || hr == S_FALSE;
    }
    m_state = State_Paused;
    if (pending) {
        // The end of a pending pause is reported by the helper thread; a finished one is reported
        // directly below.
        m_pausePending = true;
        if (notifyWhenPaused)
            StartPauseWaiter();
    } else if (notifyWhenPaused) {
        QueueEvent(EC_PAUSED, S_OK, 0);
    }
    AssertState();
    return pending ? S_FALSE : S_OK;
}

HRESULT CFilterGraph::RunGraph(const REFERENCE_TIME* tStart)
{
    if (m_state == State_Stopped) {
        // The filters go through paused on the way to running, so that they are prepared before
        // time starts. The argument suppresses EC_PAUSED, which the caller did not ask for.
        HRESULT hr = PauseGraph(false);
        if (FAILED(hr))
            return hr;
    }
    CancelPauseWaiter();
    m_pausePending = false;
    // Chosen so that stream time goes on where it paused. With the clock at 50 s, a pause at 3 s
    // and latency L, the start is 47 s + L; when the clock shows 50 s + L, stream time is 3 s
    // again. The latency gives the filters time to start.
    m_tStart = tStart ? *tStart : ClockNow() + kRunLatency - m_streamTimeAtPause;
    bool pending = false;
    for (IBaseFilter* f : FiltersDownstreamFirst()) {
        HRESULT hr = f->Run(m_tStart);
        if (FAILED(hr)) {
            StopGraph();
            return hr;
        }
        pending = pending || hr == S_FALSE;
    }
    m_state = State_Running;
    AssertState();
    return pending ? S_FALSE : S_OK;
}

HRESULT CFilterGraph::StopGraph()
{
    CancelPauseWaiter();
    m_pausePending = false;
    if (m_state == State_Stopped)
        return S_OK;
    // Read before the state and the stream time are reset, as both go into the calculation.
    const REFERENCE_TIME position = CurrentPositionLocked();
    HRESULT result = S_OK;
    for (IBaseFilter* f : FiltersDownstreamFirst()) {
        HRESULT hr = f->Stop();
        // The first failure is kept for the caller, but the remaining filters are still stopped.
        if (FAILED(hr) && SUCCEEDED(result))
            result = hr;
    }
    m_state = State_Stopped;
    m_streamTimeAtPause = 0;
    // Playing on starts where it stopped: the sources are told the position.
    LONGLONG at = position;
    for (auto& seeking : RendererSeeking())
        seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
    // With stream time at 0, the base alone now carries the position, so GetCurrentPosition gives
    // the same answer after the stop as before it.
    m_positionBase = position;
    {
        std::lock_guard lock(m_eventLock);
        m_completed.clear();
    }
    AssertState();
    return result;
}

HRESULT CFilterGraph::Run()
{
    CAutoLock lock(&m_graphLock);
    if (m_state == State_Running)
        return S_OK;
    return RunGraph(nullptr);
}

HRESULT CFilterGraph::Run(REFERENCE_TIME tStart)
{
    CAutoLock lock(&m_graphLock);
    // A graph that is already running keeps its start time; the new one is ignored.
    if (m_state == State_Running)
        return S_OK;
    return RunGraph(&tStart);
}

HRESULT CFilterGraph::Pause()
{
    CAutoLock lock(&m_graphLock);
    if (m_state == State_Paused) {
        // Still waiting for a sample (also after a seek while paused)?
        for (auto& entry : m_filters) {
            FILTER_STATE s;
            if (entry.filter->GetState(0, &s) == VFW_S_STATE_INTERMEDIATE)
                return S_FALSE;
        }
        return S_OK;
    }
    return PauseGraph(true);
}

HRESULT CFilterGraph::Stop()
{
    CAutoLock lock(&m_graphLock);
    return StopGraph();
}

HRESULT CFilterGraph::GetStateImpl(DWORD milliseconds, FILTER_STATE* state)
{
    if (!state)
        return E_POINTER;
    // The references keep the filters alive during the wait, even if another thread removes them
    // from the graph.
    std::vector<ComPtr<IBaseFilter>> filters;
    {
        CAutoLock lock(&m_graphLock);
        *state = m_state;
        if (m_state == State_Stopped)
            return S_OK;
        for (auto& entry : m_filters)
            filters.emplace_back(entry.filter);
    }
    // Wait on the filters without the graph lock: they may need the graph to finish.
    const uint64_t deadline = win::GetTickCount64() + milliseconds;
    HRESULT result = S_OK;
    for (auto& f : filters) {
        const uint64_t now = win::GetTickCount64();
        // All filters share one deadline. With 100 ms and a first filter that takes 70, the second
        // gets 30; after the deadline the rest are asked with 0, which only polls. INFINITE is
        // passed on as it is, because it is a marker and not a number of milliseconds.
        const DWORD left = milliseconds == win::INFINITE ? win::INFINITE
                                                         : static_cast<DWORD>(now < deadline ? deadline - now : 0);
        FILTER_STATE filterState;
        HRESULT hr = f->GetState(left, &filterState);
        if (hr == VFW_S_STATE_INTERMEDIATE)
            result = VFW_S_STATE_INTERMEDIATE;
        else if (FAILED(hr) && SUCCEEDED(result))
            result = hr;
    }
    *state = m_state;
    return result;
}

HRESULT CFilterGraph::GetState(LONG msTimeout, OAFilterState* state)
{
    if (!state)
        return E_POINTER;
    FILTER_STATE s = State_Stopped;
    // The cast turns -1 into INFINITE, so -1 waits without a limit.
    HRESULT hr = GetStateImpl(static_cast<DWORD>(msTimeout), &s);
    *state = s;
    return hr;
}

HRESULT CFilterGraph::GetState(DWORD milliseconds, FILTER_STATE* state)
{
    return GetStateImpl(milliseconds, state);
}

// Pauses so that the renderers can get their first sample, then stops. The wait is limited to 10
// seconds and its result is not used, so the graph is stopped even if a filter does not get ready.
// No graph lock is held during the wait.
HRESULT CFilterGraph::StopWhenReady()
{
    HRESULT hr = Pause();
    if (FAILED(hr))
        return hr;
    FILTER_STATE state;
    GetStateImpl(10000, &state);
    return Stop();
}

// The helper thread that reports the end of an asynchronous pause.
void CFilterGraph::StartPauseWaiter()
{
    // The thread works on its own references, so it needs neither m_filters nor the graph lock.
    std::vector<ComPtr<IBaseFilter>> filters;
    for (auto& entry : m_filters)
        filters.emplace_back(entry.filter);
    LONG generation;
    {
        std::lock_guard lock(m_eventLock);
        // Identifies this pause. Each later start or cancellation raises the number, so an older
        // thread can see that its news is stale.
        generation = ++m_stateGeneration;
    }
    // The previous cancellation left the event set; without the reset the new thread would give up
    // at its first wait.
    m_waiterCancel.Reset();
    m_waiterThread = win::CreateThread([this, filters = std::move(filters), generation]() -> uint32_t {
        win::SetCurrentThreadName("GraphPauseWait");
        for (;;) {
            bool pending = false;
            for (auto& f : filters) {
                FILTER_STATE s;
                pending = pending || f->GetState(0, &s) == VFW_S_STATE_INTERMEDIATE;
            }
            if (!pending) {
                std::lock_guard lock(m_eventLock);
                // Checked under the lock that CancelPauseWaiter takes to raise the number. The
                // event is thus queued before the cancellation or not at all.
                if (m_stateGeneration == generation)
                    QueueEventLocked(EC_PAUSED, S_OK, 0);
                return 0;
            }
            if (m_waiterCancel.Wait(20))
                return 0;
        }
    });
}

void CFilterGraph::CancelPauseWaiter()
{
    {
        std::lock_guard lock(m_eventLock);
        // Raised before the thread is woken, also when there is none. The method then waits until
        // the thread has ended, as it uses this object through a plain pointer.
        ++m_stateGeneration;
    }
    if (!m_waiterThread)
        return;
    m_waiterCancel.Set();
    // It checks the cancel event every 20 ms and never takes the graph lock.
    while (win::WaitForSingleObject(m_waiterThread, 10000) == win::WAIT_TIMEOUT) {
    }
    m_waiterThread = nullptr;
}

// ---------------------------------------------------------------------------------------
// Events

void CFilterGraph::QueueEventLocked(LONG code, LONG_PTR param1, LONG_PTR param2)
{
    // The caller holds m_eventLock. One event is announced in three ways: the handle, the
    // condition variable, and a window message unless that is switched off.
    m_events.push_back(Event{code, param1, param2});
    win::SetEvent(m_eventHandle);
    // Wakes all waiters, since GetEvent and WaitForCompletion share the condition variable with
    // different conditions and a single wake-up could reach the wrong one.
    m_eventArrived.notify_all();
    if (!(m_notifyFlags & AM_MEDIAEVENT_NONOTIFY))
        win::PostMessage(m_notifyWindow, static_cast<uint32_t>(m_notifyMessage), 0, m_notifyData);
}

void CFilterGraph::QueueEvent(LONG code, LONG_PTR param1, LONG_PTR param2)
{
    std::lock_guard lock(m_eventLock);
    QueueEventLocked(code, param1, param2);
}

// Filters report here, often from their streaming threads. It takes only m_eventLock: a stop holds
// the graph lock while it waits for those threads, so asking for that lock here could block both.
HRESULT CFilterGraph::Notify(LONG code, LONG_PTR param1, LONG_PTR param2)
{
    std::lock_guard lock(m_eventLock);
    if (code == EC_COMPLETE && m_completeDefault && !m_renderers.empty()) {
        // One EC_COMPLETE for the graph once every renderer has sent its own.
        if (!m_renderers.count(param2) || m_completed.count(param2))
            return S_OK;
        // With two renderers, the first report makes the count 1 of 2 and stays silent; the second
        // makes it 2 of 2 and queues a single event. A repeated report or one from an unknown
        // sender has already been dropped above.
        m_completed.insert(param2);
        // A failed renderer marks the whole result as failed, even if others end well.
        if (FAILED(static_cast<HRESULT>(param1)))
            m_completeResult = static_cast<HRESULT>(param1);
        if (m_completed.size() == m_renderers.size())
            QueueEventLocked(EC_COMPLETE, m_completeResult, 0);
        return S_OK;
    }
    QueueEventLocked(code, param1, param2);
    return S_OK;
}

HRESULT CFilterGraph::GetEventHandle(HEVENT* event)
{
    if (!event)
        return E_POINTER;
    *event = m_eventHandle;
    return S_OK;
}

// Takes the oldest event off the queue. -1 waits without a limit, 0 and other negative values do
// not wait, and an empty queue gives E_ABORT.
HRESULT CFilterGraph::GetEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG msTimeout)
{
    if (!code || !param1 || !param2)
        return E_POINTER;
    std::unique_lock lock(m_eventLock);
    auto ready = [this] { return !m_events.empty(); };
    if (static_cast<DWORD>(msTimeout) == win::INFINITE)
        m_eventArrived.wait(lock, ready); // the caller asked to wait for as long as it takes
    else if (msTimeout > 0)
        m_eventArrived.wait_for(lock, std::chrono::milliseconds(msTimeout), ready);
    if (m_events.empty())
        return E_ABORT;
    const Event e = m_events.front();
    m_events.pop_front();
    // The handle is reset only when the queue is empty, under the lock that guards queuing, so an
    // event that arrives at the same moment cannot be lost.
    if (m_events.empty())
        win::ResetEvent(m_eventHandle);
    *code = e.code;
    *param1 = e.param1;
    *param2 = e.param2;
    return S_OK;
}

HRESULT CFilterGraph::WaitForCompletion(LONG msTimeout, LONG* code)
{
    if (!code)
        return E_POINTER;
    *code = 0;
    if (m_state != State_Running)
        return VFW_E_WRONG_STATE;
    std::unique_lock lock(m_eventLock);
    // Only looks at the queue: the event stays there and GetEvent still delivers it. If several
    // match, the oldest one gives the code.
    auto finished = [this, code] {
        for (const auto& e : m_events)
            if (e.code == EC_COMPLETE || e.code == EC_USERABORT || e.code == EC_ERRORABORT) {
                *code = e.code;
                return true;
            }
        return false;
    };
    if (static_cast<DWORD>(msTimeout) == win::INFINITE)
        m_eventArrived.wait(lock, finished);
    else
        m_eventArrived.wait_for(lock, std::chrono::milliseconds(std::max<LONG>(msTimeout, 0)), finished);
    // The code was set to 0 at the start, so 0 here means that the time ran out.
    return *code ? S_OK : E_ABORT;
}

HRESULT CFilterGraph::CancelDefaultHandling(LONG code)
{
    if (code != EC_COMPLETE)
        return E_INVALIDARG;
    std::lock_guard lock(m_eventLock);
    // From now on the EC_COMPLETE of each renderer is queued as it arrives, with its own sender,
    // and the application does the counting.
    m_completeDefault = false;
    return S_OK;
}

HRESULT CFilterGraph::RestoreDefaultHandling(LONG code)
{
    if (code != EC_COMPLETE)
        return E_INVALIDARG;
    std::lock_guard lock(m_eventLock);
    m_completeDefault = true;
    return S_OK;
}

HRESULT CFilterGraph::FreeEventParams(LONG, LONG_PTR, LONG_PTR)
{
    return S_OK;
}

HRESULT CFilterGraph::SetNotifyWindow(OAHWND window, LONG message, LONG_PTR instanceData)
{
    std::lock_guard lock(m_eventLock);
    m_notifyWindow = std::move(window);
    m_notifyMessage = message;
    m_notifyData = instanceData;
    // Events already queued must not go unnoticed.
    if (!(m_notifyFlags & AM_MEDIAEVENT_NONOTIFY))
        for (size_t i = 0; i < m_events.size(); ++i)
            win::PostMessage(m_notifyWindow, static_cast<uint32_t>(m_notifyMessage), 0, m_notifyData);
    return S_OK;
}

// Accepts 0 or AM_MEDIAEVENT_NONOTIFY. The flag silences only the window messages; the event
// handle and waiting calls work as before.
HRESULT CFilterGraph::SetNotifyFlags(LONG flags)
{
    if (flags != 0 && flags != AM_MEDIAEVENT_NONOTIFY)
        return E_INVALIDARG;
    std::lock_guard lock(m_eventLock);
    m_notifyFlags = flags;
    return S_OK;
}

HRESULT CFilterGraph::GetNotifyFlags(LONG* flags)
{
    if (!flags)
        return E_POINTER;
    std::lock_guard lock(m_eventLock);
    *flags = m_notifyFlags;
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// Seeking: asked of the renderers, which pass it upstream to the pin that answers.

std::vector<ComPtr<IMediaSeeking>> CFilterGraph::RendererSeeking() const
{
    // Lists the renderers that can seek, in graph order. Filters without the interface are left
    // out, so an empty list is normal, and most callers answer it with E_NOTIMPL.
    std::vector<ComPtr<IMediaSeeking>> result;
    for (auto& entry : m_filters) {
        if (!IsRenderer(entry.filter))
            continue;
        ComPtr<IMediaSeeking> seeking;
        if (SUCCEEDED(entry.filter->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking))))
            result.push_back(seeking);
    }
    return result;
}

// Computes the position; the caller holds the graph lock. With a base of 60 s, a stream time of 10
// s and a rate of 1.5 it is 60 + 10 * 1.5 = 75 s.
REFERENCE_TIME CFilterGraph::CurrentPositionLocked() const
{
    REFERENCE_TIME position = m_positionBase;
    if (m_clock) {
        // Stream time is negative just after Run; the clamp keeps the position from stepping back
        // before the base.
        const REFERENCE_TIME stream = std::max<REFERENCE_TIME>(StreamTimeNow(), 0);
        position += static_cast<REFERENCE_TIME>(static_cast<double>(stream) * m_rate);
    } else {
        // Without a clock only the renderers know how far they got.
        LONGLONG rendered = 0;
        bool known = false;
        for (auto& seeking : RendererSeeking()) {
            LONGLONG p = 0;
            if (SUCCEEDED(seeking->GetCurrentPosition(&p))) {
                // Takes the renderer that is furthest behind, so the answer is a point that all of
                // them have reached.
                rendered = known ? std::min(rendered, p) : p;
                known = true;
            }
        }
        if (known)
            position = rendered;
    }
    LONGLONG stop = 0;
    for (auto& seeking : RendererSeeking())
        if (SUCCEEDED(seeking->GetStopPosition(&stop))) {
            // The clock runs on after the end of the media, so the position is capped at the stop
            // position of the first renderer that knows one.
            position = std::min<REFERENCE_TIME>(position, stop);
            break;
        }
    return std::max<REFERENCE_TIME>(position, 0);
}

HRESULT CFilterGraph::GetCapabilities(DWORD* capabilities)
{
    if (!capabilities)
        return E_POINTER;
    CAutoLock lock(&m_graphLock);
    bool any = false;
    DWORD caps = ~0u;
    for (auto& seeking : RendererSeeking()) {
        DWORD c = 0;
        if (SUCCEEDED(seeking->GetCapabilities(&c))) {
            // Starts with all bits and keeps those that every answering renderer has: 0x3 and 0x5
            // leave 0x1. Reading the position is added afterwards, as the graph computes that
            // itself.
            caps &= c;
            any = true;
        }
    }
    if (!any)
        return E_NOTIMPL;
    *capabilities = caps | AM_SEEKING_CanGetCurrentPos;
    return S_OK;
}

HRESULT CFilterGraph::GetDuration(LONGLONG* duration)
{
    if (!duration)
        return E_POINTER;
    CAutoLock lock(&m_graphLock);
    bool any = false;
    LONGLONG longest = 0;
    for (auto& seeking : RendererSeeking()) {
        LONGLONG d = 0;
        if (SUCCEEDED(seeking->GetDuration(&d))) {
            // The longest stream counts: 90 s of audio with 88 s of video gives 90 s.
            longest = std::max(longest, d);
            any = true;
        }
    }
    if (!any)
        return E_NOTIMPL;
    *duration = longest;
    return S_OK;
}

HRESULT CFilterGraph::GetStopPosition(LONGLONG* stop)
{
    if (!stop)
        return E_POINTER;
    CAutoLock lock(&m_graphLock);
    for (auto& seeking : RendererSeeking())
        if (SUCCEEDED(seeking->GetStopPosition(stop)))
            return S_OK;
    return E_NOTIMPL;
}

HRESULT CFilterGraph::GetCurrentPosition(LONGLONG* current)
{
    if (!current)
        return E_POINTER;
    CAutoLock lock(&m_graphLock);
    *current = CurrentPositionLocked();
    return S_OK;
}

// Turns each request into absolute times, sends these to the renderers that can seek, and rebases
// the graph's own position. Either half can be left out by giving no positioning bits, and its
// pointer may then be null.
HRESULT CFilterGraph::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags)
{
    const DWORD startBits = currentFlags & AM_SEEKING_PositioningBitsMask;
    const DWORD stopBits = stopFlags & AM_SEEKING_PositioningBitsMask;
    if ((startBits && !current) || (stopBits && !stop))
        return E_POINTER;
    CAutoLock lock(&m_graphLock);
    auto renderers = RendererSeeking();
    if (renderers.empty())
        return E_NOTIMPL;

    const REFERENCE_TIME now = CurrentPositionLocked();
    LONGLONG newCurrent = now;
    if (startBits == AM_SEEKING_AbsolutePositioning)
        newCurrent = *current;
    else if (startBits)
        newCurrent = now + *current;
    LONGLONG newStop = 0;
    if (stopBits) {
        LONGLONG oldStop = 0;
        for (auto& s : renderers)
            if (SUCCEEDED(s->GetStopPosition(&oldStop)))
                break;
        // A relative stop counts from the old stop, an incremental one from the new start. With a
        // new start of 30 s, an old stop of 60 s and a value of 10 s, the results are 70 s and 40
        // s.
        if (stopBits == AM_SEEKING_AbsolutePositioning)
            newStop = *stop;
        else if (stopBits == AM_SEEKING_IncrementalPositioning)
            newStop = newCurrent + *stop;
        else
            newStop = oldStop + *stop;
    }

    // A running graph pauses for the seek and runs again with stream time 0 at the new position.
    const bool wasRunning = m_state == State_Running;
    if (wasRunning) {
        for (IBaseFilter* f : FiltersDownstreamFirst())
            f->Pause();
        m_state = State_Paused;
    }
    // Only the remaining flags are passed on. The positioning bits are replaced because the values
    // are absolute by now, and returning the time is done by the graph below.
    const DWORD extra = ~AM_SEEKING_PositioningBitsMask & ~AM_SEEKING_ReturnTime;
    HRESULT firstFailure = S_OK;
    bool any = false;
    for (auto& seeking : renderers) {
        // Each renderer gets fresh copies, as the parameters are pointers and a call may change
        // them.
        LONGLONG c = newCurrent, s = newStop;
        HRESULT hr = seeking->SetPositions(startBits ? &c : nullptr,
                                           startBits ? (AM_SEEKING_AbsolutePositioning | (currentFlags & extra)) : 0,
                                           stopBits ? &s : nullptr,
                                           stopBits ? (AM_SEEKING_AbsolutePositioning | (stopFlags & extra)) : 0);
        if (SUCCEEDED(hr))
            any = true;
        else if (SUCCEEDED(firstFailure))
            firstFailure = hr;
    }
    if (startBits) {
        // New base with stream time 0: the position is now exactly the requested one. Clearing the
        // completed set makes each renderer report its end again.
        m_positionBase = newCurrent;
        m_streamTimeAtPause = 0;
        std::lock_guard eventLock(m_eventLock);
        m_completed.clear();
    }
    if (current && (currentFlags & AM_SEEKING_ReturnTime))
        *current = newCurrent;
    if (stop && (stopFlags & AM_SEEKING_ReturnTime))
        *stop = newStop;
    if (wasRunning)
        RunGraph(nullptr);
    AssertState();
    return any ? S_OK : firstFailure;
}

HRESULT CFilterGraph::GetPositions(LONGLONG* current, LONGLONG* stop)
{
    if (current) {
        HRESULT hr = GetCurrentPosition(current);
        if (FAILED(hr))
            return hr;
    }
    return stop ? GetStopPosition(stop) : S_OK;
}

HRESULT CFilterGraph::GetAvailable(LONGLONG* earliest, LONGLONG* latest)
{
    if (earliest)
        *earliest = 0;
    return latest ? GetDuration(latest) : S_OK;
}

HRESULT CFilterGraph::SetRate(double rate)
{
    if (rate <= 0)
        return E_INVALIDARG;
    CAutoLock lock(&m_graphLock);
    bool any = false;
    // The call stands before the ||, so it is made for every renderer, even after one has
    // succeeded.
    for (auto& seeking : RendererSeeking())
        any = SUCCEEDED(seeking->SetRate(rate)) || any;
    if (!any)
        return E_NOTIMPL;
    // Keep the position continuous: from here on stream time counts at the new rate.
    const REFERENCE_TIME position = CurrentPositionLocked();
    // The position above was computed with the old rate, so m_rate is replaced last. After 10 s at
    // rate 1 the base becomes 10 s and stream time restarts at 0; 5 s later at rate 2 the position
    // is 10 + 5 * 2 = 20 s.
    if (m_state == State_Running) {
        m_tStart = ClockNow();
        m_streamTimeAtPause = 0;
    } else {
        m_streamTimeAtPause = 0;
    }
    m_positionBase = position;
    m_rate = rate;
    return S_OK;
}

HRESULT CFilterGraph::GetRate(double* rate)
{
    if (!rate)
        return E_POINTER;
    CAutoLock lock(&m_graphLock);
    *rate = m_rate;
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// IBasicAudio: every filter that has it gets a change; the first one answers reads.

HRESULT CFilterGraph::EachBasicAudio(const std::function<HRESULT(IBasicAudio*)>& call, bool firstOnly)
{
    CAutoLock lock(&m_graphLock);
    bool any = false;
    for (auto& entry : m_filters) {
        ComPtr<IBasicAudio> audio;
        if (FAILED(entry.filter->QueryInterface(IID_IBasicAudio, reinterpret_cast<void**>(&audio))))
            continue;
        // For reads, the first filter with the interface gives the answer, even if that is a
        // failure.
        if (firstOnly)
            return call(audio);
        // For changes, all filters are called whatever the earlier results were, and one success
        // is enough for S_OK.
        any = SUCCEEDED(call(audio)) || any;
    }
    return any ? S_OK : E_NOTIMPL;
}

HRESULT CFilterGraph::put_Volume(LONG volume)
{
    return EachBasicAudio([volume](IBasicAudio* audio) { return audio->put_Volume(volume); }, false);
}

HRESULT CFilterGraph::get_Volume(LONG* volume)
{
    if (!volume)
        return E_POINTER;
    return EachBasicAudio([volume](IBasicAudio* audio) { return audio->get_Volume(volume); }, true);
}

HRESULT CFilterGraph::put_Balance(LONG balance)
{
    return EachBasicAudio([balance](IBasicAudio* audio) { return audio->put_Balance(balance); }, false);
}

HRESULT CFilterGraph::get_Balance(LONG* balance)
{
    if (!balance)
        return E_POINTER;
    return EachBasicAudio([balance](IBasicAudio* audio) { return audio->get_Balance(balance); }, true);
}

} // namespace platform::dshow
