// The capture graph builder (CLSID_CaptureGraphBuilder2): stream rendering and output files on
// top of a filter graph.
#include "platform/dshow/FilterRegistry.h"
#include "platform/dshow/Pins.h"
#include "platform/dshow/Guids.h"
#include "platform/dshow/Interfaces.h"
#include "platform/dshow/MediaType.h"

#include <vector>

namespace platform::dshow {

namespace {

// Only the first type the pin offers is compared, so a pin that lists the wanted major type second
// does not match. A null majorType accepts the pin without asking it, even if it offers no types
// at all; with a type given, a failed or empty enumeration counts as no match.
bool FirstTypeIs(IPin* pin, const GUID* majorType)
{
    if (!majorType)
        return true;
    ComPtr<IEnumMediaTypes> e;
    AM_MEDIA_TYPE* mt = nullptr;
    // Next answers S_FALSE for an empty list, which SUCCEEDED would let through, hence the test
    // against S_OK.
    if (FAILED(pin->EnumMediaTypes(&e)) || !e || e->Next(1, &mt, nullptr) != S_OK || !mt)
        return false;
    // The answer is taken before the record is freed; Next gave this function ownership of it.
    const bool match = mt->majortype == *majorType;
    DeleteMediaType(mt);
    return match;
}

// Keeps the order of PinsOf, on which FindPin's index and the callers that take element 0 depend.
// With `unconnected` false, connected and free pins both pass. The result may be empty, so test it
// before taking element 0.
std::vector<ComPtr<IPin>> FilterPins(IBaseFilter* filter, PIN_DIRECTION dir, bool unconnected, const GUID* type)
{
    std::vector<ComPtr<IPin>> pins;
    for (auto& pin : PinsOf(filter))
        if (DirectionOf(pin) == dir && (!unconnected || !IsPinConnected(pin)) && FirstTypeIs(pin, type))
            pins.push_back(pin);
    return pins;
}

// Works on one filter graph, either handed in through SetFiltergraph or created on first need by
// EnsureGraph. Pins are chosen through FilterPins, and RenderStream gives its candidates one by
// one to RenderFrom, which makes the connections.
class CCaptureGraphBuilder final : public CUnknown, public ICaptureGraphBuilder2 {
public:
    CCaptureGraphBuilder() : CUnknown("capture graph builder", nullptr) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_ICaptureGraphBuilder2)
            return GetInterface(static_cast<ICaptureGraphBuilder2*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    HRESULT SetFiltergraph(IGraphBuilder* graph) override
    {
        if (!graph)
            return E_POINTER;
        // The graph can be set once, and only before another method has created one: after a
        // successful GetFiltergraph, for example, this answers E_UNEXPECTED.
        if (m_graph)
            return E_UNEXPECTED;
        m_graph = graph;
        return S_OK;
    }

    HRESULT GetFiltergraph(IGraphBuilder** graph) override
    {
        if (!graph)
            return E_POINTER;
        HRESULT hr = EnsureGraph();
        if (FAILED(hr))
            return hr;
        *graph = m_graph;
        // Copying the raw pointer adds no reference, so the caller's own is taken here.
        m_graph->AddRef();
        return S_OK;
    }

    HRESULT SetOutputFileName(const GUID* type, const char* fileName, IBaseFilter** mux,
                              IFileSinkFilter** sink) override
    {
        if (!type || !fileName || !mux)
            return E_POINTER;
        *mux = nullptr;
        if (sink)
            *sink = nullptr;
        HRESULT hr = EnsureGraph();
        if (FAILED(hr))
            return hr;
        // MEDIASUBTYPE_Avi stands for a pair of filters, a multiplexer and a separate file writer.
        // Any other GUID is used directly as the class id of a single filter, which must offer
        // IFileSinkFilter itself.
        const bool avi = *type == MEDIASUBTYPE_Avi;
        ComPtr<IBaseFilter> multiplexer;
        hr = AddByClass(avi ? CLSID_AviDest : *type, avi ? "AVI Mux" : nullptr, multiplexer);
        if (FAILED(hr))
            return hr;
        ComPtr<IBaseFilter> writer = multiplexer;
        if (avi) {
            hr = AddByClass(CLSID_FileWriter, "File writer", writer);
            if (FAILED(hr)) {
                // The multiplexer is already in the graph by now and has to come out again, or a
                // failed call would leave it behind.
                m_graph->RemoveFilter(multiplexer);
                return hr;
            }
        }
        ComPtr<IFileSinkFilter> fileSink;
        hr = writer.QueryInterface(&fileSink);
        if (SUCCEEDED(hr))
            hr = fileSink->SetFileName(fileName, nullptr);
        if (SUCCEEDED(hr) && avi) {
            auto outs = FilterPins(multiplexer, PINDIR_OUTPUT, true, nullptr);
            auto ins = FilterPins(writer, PINDIR_INPUT, true, nullptr);
            // ConnectDirect joins exactly these two pins, with no converter put between them. The
            // step is reached only once the file name has been accepted.
            hr = (outs.empty() || ins.empty()) ? VFW_E_NOT_FOUND : m_graph->ConnectDirect(outs[0], ins[0], nullptr);
        }
        if (FAILED(hr)) {
            m_graph->RemoveFilter(multiplexer);
            // In the single-filter case both pointers name the same object, which must not be
            // removed twice.
            if (writer != multiplexer)
                m_graph->RemoveFilter(writer);
            return hr;
        }
        *mux = multiplexer.Detach();
        if (sink)
            *sink = fileSink.Detach();
        return S_OK;
    }

    // Breadth-first search in which the first match wins; the category and type arguments do not
    // narrow it. Started at B in a chain A to B to C, it asks B and its pins, then C and its pins,
    // then A, because output pins are walked before input pins.
    HRESULT FindInterface(const GUID*, const GUID*, IBaseFilter* filter, REFIID riid, void** ppv) override
    {
        if (!filter || !ppv)
            return E_POINTER;
        *ppv = nullptr;
        // The filter, its pins, then the filters downstream and upstream of it.
        std::vector<ComPtr<IBaseFilter>> visit{filter};
        // Indexed on purpose: push_back in the body can reallocate `visit`, which would invalidate
        // iterators.
        for (size_t i = 0; i < visit.size(); ++i) {
            if (SUCCEEDED(visit[i]->QueryInterface(riid, ppv)))
                return S_OK;
            for (PIN_DIRECTION dir : {PINDIR_OUTPUT, PINDIR_INPUT}) {
                for (auto& pin : FilterPins(visit[i], dir, false, nullptr)) {
                    if (SUCCEEDED(pin->QueryInterface(riid, ppv)))
                        return S_OK;
                    ComPtr<IPin> peer;
                    PIN_INFO info;
                    if (SUCCEEDED(pin->ConnectedTo(&peer)) && SUCCEEDED(peer->QueryPinInfo(&info)) && info.pFilter) {
                        // QueryPinInfo returns pFilter with a reference. `next` takes its own, so
                        // the returned one is released straight away.
                        ComPtr<IBaseFilter> next(info.pFilter);
                        info.pFilter->Release();
                        // Each connection also leads back to the filter the walk came from, so
                        // without this test the search would never end.
                        bool seen = false;
                        for (auto& v : visit)
                            seen = seen || v.Get() == next.Get();
                        if (!seen)
                            visit.push_back(next);
                    }
                }
            }
        }
        return E_NOINTERFACE;
    }

    // Renders one stream per call. Connected outputs of a source filter are left out, so calling
    // again moves on to its next free output. A source that is itself a pin is used as given,
    // without the type test.
    HRESULT RenderStream(const GUID*, const GUID* type, IUnknown* source, IBaseFilter* intermediate,
                         IBaseFilter* sink) override
    {
        if (!source)
            return E_POINTER;
        HRESULT hr = EnsureGraph();
        if (FAILED(hr))
            return hr;
        std::vector<ComPtr<IPin>> outputs;
        ComPtr<IPin> pin;
        ComPtr<IBaseFilter> filter;
        if (SUCCEEDED(pin.QueryFrom(source)))
            outputs.push_back(pin);
        else if (SUCCEEDED(filter.QueryFrom(source)))
            outputs = FilterPins(filter, PINDIR_OUTPUT, true, type);
        else
            return E_INVALIDARG;
        if (outputs.empty())
            return VFW_E_NOT_FOUND;
        HRESULT last = VFW_E_CANNOT_CONNECT;
        for (auto& out : outputs) {
            last = RenderFrom(out, intermediate, sink);
            // Every success code becomes plain S_OK here, so a partial success is not visible to
            // the caller.
            if (SUCCEEDED(last))
                return S_OK;
        }
        return last;
    }

    HRESULT FindPin(IUnknown* source, PIN_DIRECTION dir, const GUID*, const GUID* type, BOOL unconnected, int index,
                    IPin** pin) override
    {
        if (!source || !pin)
            return E_POINTER;
        *pin = nullptr;
        ComPtr<IPin> asPin;
        // A pin can only stand for itself: its direction must match and the index must be 0. The
        // type and `unconnected` arguments are not consulted on this path.
        if (SUCCEEDED(asPin.QueryFrom(source))) {
            if (DirectionOf(asPin) != dir || index != 0)
                return E_FAIL;
            *pin = asPin.Detach();
            return S_OK;
        }
        ComPtr<IBaseFilter> filter;
        if (FAILED(filter.QueryFrom(source)))
            return E_INVALIDARG;
        auto pins = FilterPins(filter, dir, unconnected != 0, type);
        // With two matching pins, index 1 is accepted and index 2 gives E_FAIL. Negative values
        // are refused here, before the cast to size_t would turn them into huge ones.
        if (index < 0 || index >= static_cast<int>(pins.size()))
            return E_FAIL;
        *pin = pins[static_cast<size_t>(index)].Detach();
        return S_OK;
    }

private:
    // Must succeed before m_graph is used; AddByClass and RenderFrom rely on their callers for
    // that.
    HRESULT EnsureGraph()
    {
        if (m_graph)
            return S_OK;
        return m_graph.CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER);
    }

    HRESULT AddByClass(REFCLSID clsid, const char* name, ComPtr<IBaseFilter>& filter)
    {
        HRESULT hr = filter.CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER);
        if (FAILED(hr))
            return hr;
        // The name in the graph is the caller's if given, else the registered one, else "Mux".
        std::string graphName = name ? name : "";
        if (graphName.empty()) {
            auto entry = FindFilterRegistration(clsid);
            graphName = entry ? entry->name : "Mux";
        }
        hr = m_graph->AddFilter(filter, graphName.c_str());
        // Clearing the pointer keeps the caller from holding a filter that the graph refused.
        if (FAILED(hr))
            filter = nullptr;
        return hr;
    }

    // Connects `out` through the optional intermediate to the sink, or lets the graph choose the
    // rest when sink is null. Unlike ConnectDirect, Connect may insert further filters between two
    // pins.
    HRESULT RenderFrom(IPin* out, IBaseFilter* intermediate, IBaseFilter* sink)
    {
        ComPtr<IPin> current(out);
        ComPtr<IPin> intermediateIn;
        if (intermediate) {
            auto ins = FilterPins(intermediate, PINDIR_INPUT, true, nullptr);
            if (ins.empty())
                return VFW_E_NOT_FOUND;
            HRESULT hr = m_graph->Connect(current, ins[0]);
            if (FAILED(hr))
                return hr;
            intermediateIn = ins[0];
            // Looked up only after the input is connected, since a transform filter commonly has
            // no output type to offer before that.
            auto outs = FilterPins(intermediate, PINDIR_OUTPUT, true, nullptr);
            // An intermediate without a free output ends the chain, which is a success only if no
            // sink was asked for.
            if (outs.empty())
                return sink ? VFW_E_NOT_FOUND : S_OK;
            current = outs[0];
        }
        HRESULT hr;
        if (sink) {
            auto ins = FilterPins(sink, PINDIR_INPUT, true, nullptr);
            hr = ins.empty() ? VFW_E_NOT_FOUND : m_graph->Connect(current, ins[0]);
        } else {
            hr = m_graph->Render(current);
        }
        // Frees the intermediate's input again, so that RenderStream can try its next output
        // against it. Both pins are told, because each keeps its own side of a connection.
        if (FAILED(hr) && intermediateIn) {
            out->Disconnect();
            intermediateIn->Disconnect();
        }
        return hr;
    }

    ComPtr<IGraphBuilder> m_graph;
};

// Answers ICreateDevEnum by passing the category on to ListCategory; it keeps no state of its own.
class CSystemDeviceEnum final : public CUnknown, public ICreateDevEnum {
public:
    CSystemDeviceEnum() : CUnknown("system device enumerator", nullptr) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_ICreateDevEnum)
            return GetInterface(static_cast<ICreateDevEnum*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** ppEnum, DWORD) override;
};

} // namespace

// Declared outside the unnamed namespace, because inside it the name would mean a different
// function, local to this unit. That is also why CreateClassEnumerator is defined below and not in
// the class.
HRESULT ListCategory(REFCLSID category, IEnumMoniker** ppEnum);

HRESULT CSystemDeviceEnum::CreateClassEnumerator(REFCLSID category, IEnumMoniker** ppEnum, DWORD)
{
    return ListCategory(category, ppEnum);
}

CUnknown* CreateCaptureGraphBuilder(IUnknown*, HRESULT*)
{
    return new CCaptureGraphBuilder;
}

CUnknown* CreateSystemDeviceEnum(IUnknown*, HRESULT*)
{
    return new CSystemDeviceEnum;
}

} // namespace platform::dshow
