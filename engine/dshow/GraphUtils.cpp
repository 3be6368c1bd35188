/*
 * Helpers for finding pins and filters in a DirectShow graph, joining them, and converting their
 * media types. The searches rest on one enumeration loop: VisitEach feeds ForEachPin, which feeds
 * NthPin and the lookups by name or type, and a visitor returns true to stop. Pins and filters
 * returned to a caller carry a reference that the caller must release. Media types and converted
 * headers live in COM task memory, so they must be freed with the matching functions. Several
 * searches report "nothing found" with a success code or a null pointer, so the result code alone
 * may not be enough.
 */
#include "engine/dshow/GraphUtils.h"

#include "foundation/log/ErrorLine.h"
#include "platform/win/CodePage.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace platform::dshow;
using platform::com::ComPtr;

namespace {

constexpr int kGraphUtilsLogCategory = 0;
constexpr const char* kGraphUtilsSource = "DShowEngine";
// A graph cannot hold a cycle, but a chain walk must end even if a filter lies about it.
constexpr int kMaxChainLength = 4096;

// Frees both the structure and its format block, which a plain delete would not do for task
// memory.
struct MediaTypeDeleter {
    void operator()(AM_MEDIA_TYPE* mt) const { DeleteMediaType(mt); }
};
using MediaTypePtr = std::unique_ptr<AM_MEDIA_TYPE, MediaTypeDeleter>;

// Takes the enumerator's items one at a time (each borrowed for the call) until `visit` returns
// true or the items end: S_OK then, else the failure of the enumerator's Next.
template <class Item, class Enum, class Visit> HRESULT VisitEach(Enum* items, Visit visit)
{
    while (true) {
        // The item is declared inside the loop, so its reference is dropped on each turn. A
        // visitor that wants to keep an item must add its own reference.
        ComPtr<Item> item;
        ULONG fetched = 0;
        const HRESULT hr = items->Next(1, &item, &fetched);
        if (FAILED(hr))
            return hr;
        // S_FALSE is how a COM enumerator says it has no more items, so it ends the walk as a
        // success.
        if (hr != S_OK || !item)
            return S_OK;
        if (visit(item.Get()))
            return S_OK;
    }
}

// A new enumeration of the filter's pins in *pins: S_OK, the failure of EnumPins, or E_FAIL
// when it gives no enumerator.
HRESULT EnumPinsOf(IBaseFilter* filter, IEnumPins** pins)
{
    const HRESULT hr = filter->EnumPins(pins);
    if (FAILED(hr) || !*pins)
        return FAILED(hr) ? hr : E_FAIL;
    return S_OK;
}

// Walks the filter's pins of `dir` one at a time; `visit` returns true to stop. The result is
// the enumeration's failure, or S_OK.
template <class Visit> HRESULT ForEachPin(IBaseFilter* filter, PIN_DIRECTION dir, Visit visit)
{
    ComPtr<IEnumPins> pins;
    const HRESULT hr = EnumPinsOf(filter, &pins);
    if (FAILED(hr))
        return hr;
    return VisitEach<IPin>(pins.Get(), [&](IPin* pin) {
        PIN_DIRECTION d;
        // A pin whose direction cannot be read is passed over instead of ending the walk.
        return SUCCEEDED(pin->QueryDirection(&d)) && d == dir && visit(pin);
    });
}

// Counts the pins of a filter by direction; a failure of the enumeration is returned.
HRESULT CountPins(IBaseFilter* filter, int* inputs, int* outputs, const char* function)
{
    *inputs = *outputs = 0;
    ComPtr<IEnumPins> pins;
    HRESULT hr = EnumPinsOf(filter, &pins);
    // One walk counts both directions. A pin that hides its direction is logged and added to
    // neither count, and the visitor always returns false so that the walk reaches the last pin.
    // After a failure the counts may be partial.
    if (SUCCEEDED(hr))
        hr = VisitEach<IPin>(pins.Get(), [&](IPin* pin) {
            PIN_DIRECTION dir;
            const HRESULT queried = pin->QueryDirection(&dir);
            if (FAILED(queried))
                LOG_ERROR_AT(kGraphUtilsLogCategory, function, "pPin->QueryDirection(&ThisPinDir)", queried, kGraphUtilsSource);
            else
                ++(dir == PINDIR_INPUT ? *inputs : *outputs);
            return false;
        });
    if (FAILED(hr))
        LOG_ERROR_AT(kGraphUtilsLogCategory, function, "pFilter->EnumPins(&pPinsEnum)", hr, kGraphUtilsSource);
    return hr;
}

// The `index`-th pin of `dir` that `counts` accepts, with a reference for the caller; `missing`
// when there are fewer, or the enumeration's failure.
template <class Counts>
HRESULT NthPin(IBaseFilter* filter, PIN_DIRECTION dir, IPin** ppPin, int index, Counts counts, HRESULT missing)
{
    if (!ppPin)
        return E_POINTER;
    *ppPin = nullptr;
    if (!filter)
        return E_POINTER;
    int seen = 0;
    HRESULT hr = ForEachPin(filter, dir, [&](IPin* pin) {
        if (!counts(pin))
            return false;
        // Only accepted pins advance the counter. With index 1, the first accepted pin compares 0
        // with 1 and is skipped, and the second compares 1 with 1 and is taken. A negative index
        // matches nothing and gives `missing`.
        if (seen++ != index)
            return false;
        // The walk releases its own reference after the visit, so the caller's must be added here.
        pin->AddRef();
        *ppPin = pin;
        return true;
    });
    if (FAILED(hr))
        return hr;
    return *ppPin ? S_OK : missing;
}

// Tests the block before it is read as a header: a format GUID alone does not prove that enough
// bytes are there.
bool BlockHolds(const AM_MEDIA_TYPE* mt, size_t bytes)
{
    return mt->pbFormat != nullptr && mt->cbFormat >= bytes;
}

} // namespace

HRESULT GetPinAt(IBaseFilter* filter, PIN_DIRECTION dir, IPin** ppPin, int index)
{
    return NthPin(filter, dir, ppPin, index, [](IPin*) { return true; }, E_FAIL);
}

// Position counts from 0: for 2, two types are skipped and the third is returned. S_FALSE with a
// null type means the list is shorter than that. The caller frees a returned type with
// DeleteMediaType.
HRESULT GetOfferedMediaType(IPin* pin, int position, AM_MEDIA_TYPE** ppType)
{
    if (!ppType)
        return E_POINTER;
    *ppType = nullptr;
    if (!pin)
        return E_POINTER;
    ComPtr<IEnumMediaTypes> types;
    HRESULT hr = pin->EnumMediaTypes(&types);
    if (FAILED(hr) || !types)
        return FAILED(hr) ? hr : E_FAIL;
    if (position > 0 && types->Skip(static_cast<ULONG>(position)) != S_OK)
        return S_FALSE;
    AM_MEDIA_TYPE* next = nullptr;
    ULONG fetched = 0;
    if (types->Next(1, &next, &fetched) != S_OK || fetched != 1 || !next) {
        if (next)
            DeleteMediaType(next);
        return S_FALSE;
    }
    *ppType = next;
    return S_OK;
}

// The result code is dropped, so null stands for a null filter, a failed enumeration and a filter
// with no such pin. The returned pin carries a reference.
IPin* GetPin(IBaseFilter* filter, PIN_DIRECTION dir)
{
    IPin* pin = nullptr;
    GetPinAt(filter, dir, &pin, 0);
    return pin;
}

HRESULT GetUnconnectedPin(IBaseFilter* filter, PIN_DIRECTION dir, IPin** ppPin, int index)
{
    const auto unconnected = [](IPin* pin) {
        ComPtr<IPin> peer;
        // Only the explicit "not connected" answer makes a pin free. A pin that fails in another
        // way is not offered.
        return pin->ConnectedTo(&peer) == VFW_E_NOT_CONNECTED;
    };
    // Running out of free pins gives S_FALSE, which passes a FAILED test while *ppPin is null.
    // ConnectFiltersDirect checks the pointers for this reason.
    return NthPin(filter, dir, ppPin, index, unconnected, S_FALSE);
}

bool IsPinConnected(IPin* pin)
{
    if (!pin)
        return false;
    ComPtr<IPin> peer;
    return SUCCEEDED(pin->ConnectedTo(&peer));
}

bool IsFilterConnected(IBaseFilter* filter)
{
    if (!filter)
        return false;
    bool connected = false;
    for (PIN_DIRECTION dir : {PINDIR_INPUT, PINDIR_OUTPUT}) {
        // The assignment inside the return is intended: it records the answer and stops the walk
        // at the first connected pin. A failed enumeration counts as not connected.
        if (FAILED(ForEachPin(filter, dir, [&](IPin* pin) { return connected = IsPinConnected(pin); })))
            return false;
        if (connected)
            return true;
    }
    return false;
}

// Goes from the pin to its peer and from there to the filter that owns the peer. A pin without a
// peer gives E_FAIL.
HRESULT GetConnectedFilter(IPin* pin, IBaseFilter** ppFilter)
{
    if (!ppFilter)
        return E_POINTER;
    *ppFilter = nullptr;
    if (!pin)
        return E_POINTER;
    ComPtr<IPin> peer;
    if (FAILED(pin->ConnectedTo(&peer)) || !peer)
        return E_FAIL;
    PIN_INFO info;
    HRESULT hr = peer->QueryPinInfo(&info);
    if (SUCCEEDED(hr))
        *ppFilter = info.pFilter; // the reference QueryPinInfo added goes to the caller
    else if (info.pFilter)
        info.pFilter->Release();
    return hr;
}

IBaseFilter* bnx::GetFilter(IPin* pin)
{
    if (!pin)
        return nullptr;
    PIN_INFO info;
    HRESULT hr = pin->QueryPinInfo(&info);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kGraphUtilsLogCategory, "bnx::GetFilter", "_pPin->QueryPinInfo(&PinInfo)", hr, kGraphUtilsSource);
        if (info.pFilter)
            info.pFilter->Release();
        return nullptr;
    }
    // QueryPinInfo added a reference to the filter, and it passes to the caller, who should attach
    // it to a smart pointer instead of adding another.
    return info.pFilter;
}

HRESULT FindPinByName(IBaseFilter* filter, PIN_DIRECTION dir, IPin** ppPin, const char* name)
{
    if (!ppPin)
        return E_POINTER;
    *ppPin = nullptr;
    if (!filter || !name)
        return E_POINTER;
    // Names come through a 256-character conversion buffer: a longer one names no pin.
    const std::string_view wanted(name);
    if (wanted.size() > 256)
        return E_UNEXPECTED;
    HRESULT hr = ForEachPin(filter, dir, [&](IPin* pin) {
        PIN_INFO info;
        if (FAILED(pin->QueryPinInfo(&info)))
            return false;
        // Only the name is needed, so the filter reference that came with the pin information is
        // released before the comparison can return.
        if (info.pFilter)
            info.pFilter->Release();
        if (!platform::win::EqualsNoCase(info.achName, wanted))
            return false;
        pin->AddRef();
        *ppPin = pin;
        return true;
    });
    if (FAILED(hr))
        return hr;
    // When several pins share the name, the first in enumeration order is returned.
    return *ppPin ? S_OK : E_UNEXPECTED;
}

IPin* FindPinByMediaType(IBaseFilter* filter, PIN_DIRECTION dir, bool video)
{
    if (!filter)
        return nullptr;
    IPin* found = nullptr;
    // Judges a pin by the first type it offers and ignores later ones. The result code of
    // GetOfferedMediaType is not needed, since the type stays null in the cases where none was
    // obtained.
    ForEachPin(filter, dir, [&](IPin* pin) {
        AM_MEDIA_TYPE* first = nullptr;
        GetOfferedMediaType(pin, 0, &first);
        MediaTypePtr mt(first);
        if (!mt)
            return false;
        // An audio search also accepts a pin whose major type is something else, as long as its
        // format block is declared as WAVEFORMATEX.
        const bool match = video ? mt->majortype == MEDIATYPE_Video
                                 : (mt->majortype == MEDIATYPE_Audio || mt->formattype == FORMAT_WaveFormatEx);
        if (!match)
            return false;
        pin->AddRef();
        found = pin;
        return true;
    });
    return found;
}

// Walks downstream to the last output pin that is still unconnected. If a source feeds a decoder
// whose output is free, the first step moves to the decoder's output and the second returns it.
// Where a filter has several outputs, only the first is followed.
IPin* FindChainEndPin(IPin* outputPin)
{
    if (!outputPin)
        return nullptr;
    PIN_DIRECTION dir;
    if (FAILED(outputPin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT)
        return nullptr;
    ComPtr<IPin> pin(outputPin);
    for (int step = 0; step < kMaxChainLength; ++step) {
        ComPtr<IPin> peer;
        // No peer means the chain ends here. Detach gives the caller the reference held by the
        // local pointer, and this also covers an outputPin that was unconnected from the start.
        if (FAILED(pin->ConnectedTo(&peer)) || !peer)
            return pin.Detach();
        ComPtr<IBaseFilter> next;
        // Attach takes over the reference that GetFilter returned; a plain assignment would add a
        // second one and leak the filter.
        next.Attach(bnx::GetFilter(peer));
        if (!next)
            return nullptr;
        ComPtr<IPin> out;
        out.Attach(GetPin(next, PINDIR_OUTPUT));
        // A filter without outputs, such as a renderer, closes the chain, so there is no pin to
        // continue from and the answer is null.
        if (!out)
            return nullptr;
        pin = out;
    }
    return nullptr;
}

HRESULT AddFilterByCLSID(IFilterGraph* graph, REFCLSID clsid, const char* name, IBaseFilter** ppFilter)
{
    if (!graph || !ppFilter)
        return E_POINTER;
    *ppFilter = nullptr;
    ComPtr<IBaseFilter> filter;
    HRESULT hr = filter.CoCreateInstance(clsid, nullptr, platform::com::CLSCTX_INPROC_SERVER);
    if (FAILED(hr))
        return hr;
    // If the graph refuses the filter, the local pointer destroys the new instance. On success the
    // graph and the caller both hold it, and a success code other than S_OK from AddFilter is
    // passed on.
    hr = graph->AddFilter(filter, name);
    if (FAILED(hr))
        return hr;
    *ppFilter = filter.Detach();
    return hr;
}

HRESULT CreateFilterFromDisplayName(const char* displayName, IBaseFilter** ppFilter)
{
    if (!ppFilter)
        return E_POINTER;
    *ppFilter = nullptr;
    if (!displayName)
        return E_POINTER;
    ComPtr<platform::com::IBindCtx> bindCtx;
    HRESULT hr = platform::com::CreateBindCtx(0, &bindCtx);
    if (FAILED(hr))
        return hr;
    ComPtr<platform::com::IMoniker> moniker;
    ULONG eaten = 0;
    hr = platform::com::MkParseDisplayName(bindCtx, displayName, &eaten, &moniker);
    if (FAILED(hr))
        return hr;
    // The filter is only created here; adding it to a graph is left to the caller.
    return moniker->BindToObject(bindCtx, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(ppFilter));
}

HRESULT bnx::ConnectFilters(IGraphBuilder* graph, IPin* out, IBaseFilter* dest)
{
    if (!graph || !out || !dest)
        return E_POINTER;
    ComPtr<IPin> in;
    HRESULT hr = GetUnconnectedPin(dest, PINDIR_INPUT, &in);
    if (FAILED(hr)) {
        LOG_ERROR_AT(kGraphUtilsLogCategory, "bnx::ConnectFilters", "GetUnconnectedPin(pDest, PINDIR_INPUT, &pIn)", hr, kGraphUtilsSource);
        return hr;
    }
    // Connect may bring in intermediate filters to make the formats fit, which ConnectDirect in
    // ConnectFiltersDirect does not do.
    hr = graph->Connect(out, in);
    if (FAILED(hr))
        LOG_ERROR_AT(kGraphUtilsLogCategory, "bnx::ConnectFilters", "pGraph->Connect(pOut, pIn)", hr, kGraphUtilsSource);
    return hr;
}

HRESULT ConnectFiltersDirect(IFilterGraph* graph, IBaseFilter* upstream, IBaseFilter* downstream)
{
    if (!graph || !upstream || !downstream)
        return E_POINTER;
    ComPtr<IPin> out;
    HRESULT hr = GetUnconnectedPin(upstream, PINDIR_OUTPUT, &out);
    if (FAILED(hr))
        return hr;
    ComPtr<IPin> in;
    hr = GetUnconnectedPin(downstream, PINDIR_INPUT, &in);
    if (FAILED(hr))
        return hr;
    // GetUnconnectedPin reports a filter with no free pin as S_FALSE, which the checks above let
    // through, so the pointers are tested as well.
    if (!out || !in)
        return E_POINTER; // what ConnectDirect answers for a missing pin
    return graph->ConnectDirect(out, in, nullptr);
}

HRESULT bnx::DirectConnectFilters(IFilterGraph* graph, IBaseFilter* upstream, IBaseFilter* downstream)
{
    return ConnectFiltersDirect(graph, upstream, downstream);
}

// Moves a chain one filter further: *ppPin goes in as the current output pin and comes back as a
// free output pin of `filter`. A successful connection uses up the caller's reference to the old
// pin; until then the caller keeps it.
HRESULT ConnectPinChain(IGraphBuilder* graph, IBaseFilter* filter, IPin** ppPin)
{
    if (!graph || !filter || !ppPin || !*ppPin)
        return E_POINTER;
    IPin* held = *ppPin;
    bool connected = false;
    HRESULT last = S_OK;
    HRESULT hr = ForEachPin(filter, PINDIR_INPUT, [&](IPin* in) {
        if (IsPinConnected(in))
            return false;
        // Free inputs are tried in order until one connects, so `last` ends up holding the code of
        // the latest attempt.
        last = graph->Connect(held, in);
        connected = SUCCEEDED(last);
        return connected;
    });
    // A failure of the enumeration itself outranks the code of the last attempt.
    if (!connected)
        return FAILED(hr) ? hr : last;
    held->Release();
    *ppPin = nullptr;
    // This can return S_FALSE with a null pin when the filter has no free output, as at the end of
    // a chain.
    return GetUnconnectedPin(filter, PINDIR_OUTPUT, ppPin);
}

HRESULT FreeAllFilters(IFilterGraph* graph)
{
    if (!graph)
        return S_OK;
    // One pass over a snapshot: restarting the enumeration after every removal never ends
    // when a removal keeps failing (or a graph keeps a filter it reported removed).
    std::vector<ComPtr<IBaseFilter>> all;
    ComPtr<IEnumFilters> filters;
    HRESULT hr = graph->EnumFilters(&filters);
    if (FAILED(hr) || !filters)
        return FAILED(hr) ? hr : E_FAIL;
    hr = VisitEach<IBaseFilter>(filters.Get(), [&](IBaseFilter* filter) {
        // Storing the filter in a ComPtr adds a reference, which keeps it alive after the graph
        // has let go of it.
        all.emplace_back(filter);
        return false;
    });
    if (FAILED(hr))
        return hr;
    HRESULT result = S_OK;
    for (auto& filter : all) {
        result = graph->RemoveFilter(filter);
        // The first refusal ends the work, and the filters after it stay in the graph.
        if (FAILED(result))
            return result;
    }
    return all.empty() ? S_OK : result;
}

HRESULT bnx::FindSplitter(IGraphBuilder* graph, IBaseFilter** ppFilter)
{
    if (!ppFilter)
        return E_POINTER;
    *ppFilter = nullptr;
    if (!graph)
        return E_POINTER;
    // The passes go from the strongest sign to the weakest: first more than one output with at
    // most one input, then "splitter" in the name, then no input and at least one output. A filter
    // with one input and two outputs is found in pass 1, while a source with a single output and a
    // neutral name waits for pass 3.
    for (int pass = 1; pass <= 3; ++pass) {
        ComPtr<IEnumFilters> filters;
        HRESULT hr = graph->EnumFilters(&filters);
        if (FAILED(hr) || !filters) {
            hr = FAILED(hr) ? hr : E_FAIL;
            LOG_ERROR_AT(kGraphUtilsLogCategory, "bnx::FindSplitter", "pGB->EnumFilters(&pFiltersEnum)", hr, kGraphUtilsSource);
            return hr;
        }
        HRESULT counted = S_OK; // a pin count's failure ends the search with its code
        hr = VisitEach<IBaseFilter>(filters.Get(), [&](IBaseFilter* filter) {
            bool match = false;
            if (pass == 2) {
                FILTER_INFO info;
                const HRESULT queried = filter->QueryFilterInfo(&info);
                // QueryFilterInfo adds a reference to the graph, which must be released or the
                // graph would never be destroyed.
                if (info.pGraph)
                    info.pGraph->Release();
                if (FAILED(queried)) {
                    LOG_ERROR_AT(kGraphUtilsLogCategory, "bnx::FindSplitter", "pFilter->QueryFilterInfo(&pInfo)", queried, kGraphUtilsSource);
                    return false;
                }
                // The name is lowered first, so "AVI Splitter" matches too.
                match = platform::win::AsciiLower(info.achName).find("splitter") != std::string::npos;
            } else {
                int inputs = 0, outputs = 0;
                counted = CountPins(filter, &inputs, &outputs, "bnx::FindSplitter");
                // Returning true only stops the walk, and VisitEach then reports S_OK. The real
                // failure travels in `counted`, which is checked after the walk.
                if (FAILED(counted))
                    return true;
                match = pass == 1 ? (outputs > 1 && inputs <= 1) : (inputs == 0 && outputs >= 1);
            }
            if (match) {
                filter->AddRef();
                *ppFilter = filter;
            }
            return match;
        });
        if (FAILED(hr)) {
            LOG_ERROR_AT(kGraphUtilsLogCategory, "bnx::FindSplitter", "pGB->EnumFilters(&pFiltersEnum)", hr, kGraphUtilsSource);
            return hr;
        }
        if (FAILED(counted))
            return counted;
        if (*ppFilter)
            return S_OK;
    }
    return E_UNEXPECTED;
}

std::string RotItemName(const void* graph, unsigned long processId)
{
    char name[64];
    // Both numbers are in hexadecimal, padded to eight digits: address 0x1234 in process 255 gives
    // "FilterGraph 00001234 pid 000000ff". Even with two 16-digit numbers the text has 49
    // characters, so it fits the buffer.
    std::snprintf(name, sizeof name, "FilterGraph %08llx pid %08lx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(graph)), processId);
    return name;
}

HRESULT AddGraphToRot(platform::com::IUnknown* graph, DWORD* cookie)
{
    if (!graph || !cookie)
        return E_POINTER;
    ComPtr<platform::com::IRunningObjectTable> rot;
    if (FAILED(platform::com::GetRunningObjectTable(0, &rot)) || !rot)
        return E_FAIL;
    const std::string item = RotItemName(graph, static_cast<unsigned long>(getpid()));
    ComPtr<platform::com::IMoniker> moniker;
    HRESULT hr = platform::com::CreateItemMoniker("!", item.c_str(), &moniker);
    if (FAILED(hr))
        return hr;
    // With this flag the table holds a strong reference, so the graph stays alive until
    // RemoveGraphFromRot is called with the cookie written here.
    return rot->Register(platform::com::ROTFLAGS_REGISTRATIONKEEPSALIVE, graph, moniker, cookie);
}

void RemoveGraphFromRot(DWORD cookie)
{
    ComPtr<platform::com::IRunningObjectTable> rot;
    if (SUCCEEDED(platform::com::GetRunningObjectTable(0, &rot)) && rot)
        rot->Revoke(cookie);
}

// Copies times and flags only; the sample's data, length and media type are left to the caller.
HRESULT CopySampleProperties(IMediaSample* source, IMediaSample* dest)
{
    if (!source || !dest)
        return E_POINTER;
    REFERENCE_TIME start = 0, stop = 0;
    HRESULT hr = source->GetTime(&start, &stop);
    // A success code other than S_OK means that the source has a start but no valid stop, so the
    // stop is passed as null. When GetTime fails, the times of `dest` are left alone.
    if (SUCCEEDED(hr))
        dest->SetTime(&start, hr == S_OK ? &stop : nullptr);
    LONGLONG mediaStart = 0, mediaStop = 0;
    if (SUCCEEDED(source->GetMediaTime(&mediaStart, &mediaStop)))
        dest->SetMediaTime(&mediaStart, &mediaStop);

    struct Flag {
        HRESULT (IMediaSample::*get)();
        HRESULT (IMediaSample::*set)(BOOL);
    };
    // Pairs a getter with its setter so that one loop handles all three flags.
    const Flag flags[] = {{&IMediaSample::IsSyncPoint, &IMediaSample::SetSyncPoint},
                          {&IMediaSample::IsPreroll, &IMediaSample::SetPreroll},
                          {&IMediaSample::IsDiscontinuity, &IMediaSample::SetDiscontinuity}};
    for (const Flag& f : flags) {
        hr = (source->*f.get)();
        // The getters answer S_OK for true and S_FALSE for false, so a SUCCEEDED test could not
        // tell them apart. Another code ends the copy, with the times and earlier flags already
        // written.
        if (hr != S_OK && hr != S_FALSE)
            return E_UNEXPECTED;
        (dest->*f.set)(hr == S_OK ? 1 : 0);
    }
    return S_OK;
}

bool IsVideoInfo2Type(const AM_MEDIA_TYPE* mt)
{
    return mt && mt->formattype == FORMAT_VideoInfo2 && BlockHolds(mt, sizeof(VIDEOINFOHEADER2));
}

// Rewrites a VIDEOINFOHEADER2 type as a plain VIDEOINFOHEADER type. `source` and `dest` may be the
// same object, which dictates the order of the steps. `dest` must be initialised, because its old
// format block is freed.
HRESULT VIH2ToVIHMediaType(const AM_MEDIA_TYPE* source, AM_MEDIA_TYPE* dest)
{
    if (!source || !dest)
        return E_UNEXPECTED;
    if (source->formattype == FORMAT_VideoInfo && BlockHolds(source, sizeof(VIDEOINFOHEADER))) {
        // The type already has the wanted form. Without this test, freeing `dest` would destroy
        // the source before it is copied.
        if (source == dest)
            return S_OK;
        FreeMediaType(*dest);
        return CopyMediaType(dest, source);
    }
    if (!IsVideoInfo2Type(source))
        return E_UNEXPECTED;
    VIDEOINFOHEADER2 vih2;
    // The header must be copied out before the block is freed, since both may belong to the same
    // media type. Only the fixed header is taken, not bytes that follow it.
    std::memcpy(&vih2, source->pbFormat, sizeof vih2);
    const AM_MEDIA_TYPE in = *source; // GUIDs and flags, read before dest may change them
    // The old block goes whatever happens next (the source's block was copied above).
    if (dest->pbFormat)
        platform::com::CoTaskMemFree(dest->pbFormat);
    // Clearing the pointer and size keeps `dest` consistent if the allocation below fails;
    // otherwise a later FreeMediaType would free the block twice.
    dest->pbFormat = nullptr;
    dest->cbFormat = 0;
    auto* vih = static_cast<VIDEOINFOHEADER*>(platform::com::CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
    if (!vih)
        return E_OUTOFMEMORY;
    *vih = VIDEOINFOHEADER{};
    // The fields common to both headers are carried over. The interlace, copy protection and
    // aspect ratio fields have no place in the older header and are dropped.
    vih->rcSource = vih2.rcSource;
    vih->rcTarget = vih2.rcTarget;
    vih->dwBitRate = vih2.dwBitRate;
    vih->dwBitErrorRate = vih2.dwBitErrorRate;
    vih->AvgTimePerFrame = vih2.AvgTimePerFrame;
    vih->bmiHeader = vih2.bmiHeader;
    dest->pbFormat = reinterpret_cast<BYTE*>(vih);
    dest->cbFormat = sizeof(VIDEOINFOHEADER);
    dest->majortype = MEDIATYPE_Video;
    dest->subtype = in.subtype;
    dest->formattype = FORMAT_VideoInfo;
    dest->bTemporalCompression = in.bTemporalCompression;
    dest->lSampleSize = in.lSampleSize;
    return S_OK;
}

// The caller owns the result and frees it with CoTaskMemFree.
VIDEOINFOHEADER* NewVIHFromVIH2(const VIDEOINFOHEADER2* vih2)
{
    if (!vih2)
        return nullptr;
    auto* vih = static_cast<VIDEOINFOHEADER*>(platform::com::CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
    if (!vih)
        return nullptr;
    *vih = VIDEOINFOHEADER{};
    vih->rcSource = vih2->rcSource;
    vih->rcTarget = vih2->rcTarget;
    vih->dwBitRate = vih2->dwBitRate;
    vih->dwBitErrorRate = vih2->dwBitErrorRate;
    vih->AvgTimePerFrame = vih2->AvgTimePerFrame;
    vih->bmiHeader = vih2->bmiHeader;
    return vih;
}

// Ownership of the result depends on the format type. For the older headers it points into
// `format` and must not be freed; for the newer ones it is a new block that the caller must free.
// Only the second case writes *given, so the caller should set it to null beforehand and test it
// afterwards.
const VIDEOINFOHEADER* GetVideoInfoHeader(const BYTE* format, ULONG size, REFGUID formatType, int* interlaced,
                                          const VIDEOINFOHEADER2** given)
{
    if (!format)
        return nullptr;
    // The MPEG-1 format block begins with a VIDEOINFOHEADER, so the same view fits both types.
    if (formatType == FORMAT_VideoInfo || formatType == FORMAT_MPEGVideo) {
        if (size < sizeof(VIDEOINFOHEADER))
            return nullptr;
        if (interlaced)
            *interlaced = 0;
        return reinterpret_cast<const VIDEOINFOHEADER*>(format);
    }
    // Likewise, the MPEG-2 block begins with a VIDEOINFOHEADER2.
    if (formatType == FORMAT_VideoInfo2 || formatType == FORMAT_MPEG2Video) {
        if (size < sizeof(VIDEOINFOHEADER2))
            return nullptr;
        // The caller learns through `given` that it owns the new block.
        if (!given)
            return nullptr;
        const auto* vih2 = reinterpret_cast<const VIDEOINFOHEADER2*>(format);
        VIDEOINFOHEADER* vih = NewVIHFromVIH2(vih2);
        if (!vih)
            return nullptr;
        *given = vih2;
        if (interlaced)
            GetInterlaceFlag(vih2->dwInterlaceFlags, 0, interlaced);
        return vih;
    }
    return nullptr;
}

// Writes 1 when the interlaced bit is set and otherwise leaves the caller's value as it was, so
// the flag needs a value before the call. A null pointer is accepted.
HRESULT GetInterlaceFlag(DWORD interlaceFlags, DWORD, int* flag)
{
    if (flag && (interlaceFlags & AMINTERLACE_IsInterlaced))
        *flag = 1;
    return 0;
}
