#pragma once
// Free functions over filter graphs that the DirectShow engine, its format handlers and the
// playback and editing graphs share: finding pins and filters, connecting chains, creating
// filters, emptying a graph, finding the splitter of a rendered file, registering a graph in
// the running object table, copying sample properties, VIDEOINFOHEADER2 conversions and
// emptying the engine's stream arrays.
//
// Contract (every function here)
// - Stateless and lock-free; callable from any thread (the graph serialises its own calls).
// - Never throws. Failure travels as the result (HRESULT, null or false); a null graph, filter
//   or pin argument gives E_POINTER (or null / false where the result is not an HRESULT).
// - References: a pin or filter handed out (returned or through an out parameter) carries a
//   reference that the caller releases. Pointers passed in are borrowed for the call. An out
//   parameter is set to null first whenever the function can reach it.
// - Format blocks are read only after `pbFormat` and `cbFormat` were checked against the size
//   of the structure that is read (88 bytes VIDEOINFOHEADER, 112 VIDEOINFOHEADER2).
// - Blocks handed out (NewVIHFromVIH2, GetVideoInfoHeader) come from CoTaskMemAlloc and are
//   freed by the caller with CoTaskMemFree.
// - Failures named in the functions' descriptions are logged in category 0 at level 0 as
//   "Error AT" lines (foundation/log/ErrorLine.h) with the source name "DShowEngine".
#include "platform/dshow/DShow.h"

#include <memory>
#include <string>
#include <vector>

// ---- pins and filters ----
// The position-th media type the pin offers, from a new enumeration (a block for
// DeleteMediaType): S_OK; S_FALSE and null when it offers fewer; the enumeration's failure
// code (E_FAIL when it gives no enumerator).
platform::com::HRESULT GetOfferedMediaType(platform::dshow::IPin* pin, int position,
                                           platform::dshow::AM_MEDIA_TYPE** ppType);

// The index-th pin of that direction (counting only that direction, in enumeration order):
// S_OK; E_FAIL and null when there is none; a failing pin enumeration returns its code.
platform::com::HRESULT GetPinAt(platform::dshow::IBaseFilter* filter, platform::dshow::PIN_DIRECTION dir,
                                platform::dshow::IPin** ppPin, int index = 0);
// GetPinAt with index 0: the pin (counted) or null.
platform::dshow::IPin* GetPin(platform::dshow::IBaseFilter* filter, platform::dshow::PIN_DIRECTION dir);
// The index-th unconnected pin of that direction: S_OK; S_FALSE (a success) and null when
// there is none; a failing pin enumeration returns its code.
platform::com::HRESULT GetUnconnectedPin(platform::dshow::IBaseFilter* filter, platform::dshow::PIN_DIRECTION dir,
                                         platform::dshow::IPin** ppPin, int index = 0);
bool IsPinConnected(platform::dshow::IPin* pin);
// Any pin connected; false also when the pins cannot be enumerated.
bool IsFilterConnected(platform::dshow::IBaseFilter* filter);
// The filter that owns the pin on the other side of the connection (counted): the peer's
// QueryPinInfo result; E_FAIL and null when the pin is not connected.
platform::com::HRESULT GetConnectedFilter(platform::dshow::IPin* pin, platform::dshow::IBaseFilter** ppFilter);
// The first pin of that direction whose name equals `name` without regard to case: S_OK;
// E_UNEXPECTED and null when none.
platform::com::HRESULT FindPinByName(platform::dshow::IBaseFilter* filter, platform::dshow::PIN_DIRECTION dir,
                                     platform::dshow::IPin** ppPin, const char* name);
// The first pin of that direction whose first offered media type is video (video true), or
// audio / FORMAT_WaveFormatEx (video false); only the first type of each pin counts. Counted,
// or null.
platform::dshow::IPin* FindPinByMediaType(platform::dshow::IBaseFilter* filter, platform::dshow::PIN_DIRECTION dir,
                                          bool video);
// Follows the chain downstream from an output pin (through the first output pin of each
// filter behind a connection) to the first output pin that is not connected; that is the
// given pin itself when it is not connected. Always counted, the given pin too: the caller
// releases whatever it gets. Null when the given pin is no output pin or a filter on the way
// has no output pin.
platform::dshow::IPin* FindChainEndPin(platform::dshow::IPin* outputPin);

namespace bnx {
// The filter that owns the pin (counted); null for a null pin or a failed query (logged).
platform::dshow::IBaseFilter* GetFilter(platform::dshow::IPin* pin);
} // namespace bnx

// ---- creating and connecting ----

// Creates the class in process and adds it to the graph under `name`; on success hands the
// filter out (counted) and returns the add's result (VFW_S_DUPLICATE_NAME is a success). A
// failed creation or add leaves nothing in the graph and *ppFilter null.
platform::com::HRESULT AddFilterByCLSID(platform::dshow::IFilterGraph* graph, platform::com::REFCLSID clsid,
                                        const char* name, platform::dshow::IBaseFilter** ppFilter);
// Binds a moniker display name ("@device:sw:{category}\instance") to a filter (counted).
platform::com::HRESULT CreateFilterFromDisplayName(const char* displayName, platform::dshow::IBaseFilter** ppFilter);
// Joins the first unconnected output pin of `upstream` to the first unconnected input pin of
// `downstream` with ConnectDirect and no media type.
platform::com::HRESULT ConnectFiltersDirect(platform::dshow::IFilterGraph* graph, platform::dshow::IBaseFilter* upstream,
                                            platform::dshow::IBaseFilter* downstream);
// Connects the pin held in *ppPin to the first free input pin of `filter` that accepts the
// graph builder's intelligent Connect. After a connection the held reference is released and
// *ppPin receives the filter's first unconnected output pin (counted; null with S_FALSE when
// it has none). Without a connection *ppPin keeps its pin and the result is the last Connect
// failure, or the pin enumeration's success code when there was no free input pin.
platform::com::HRESULT ConnectPinChain(platform::dshow::IGraphBuilder* graph, platform::dshow::IBaseFilter* filter,
                                       platform::dshow::IPin** ppPin);
// Removes every filter. Stops at the first removal that fails and returns its code (a
// removal that keeps failing must not loop); else the last removal's result, or the
// enumeration's result when the graph was empty or cannot be enumerated. Null graph: S_OK.
platform::com::HRESULT FreeAllFilters(platform::dshow::IFilterGraph* graph);

namespace bnx {
// Connects `out` to the first unconnected input pin of `dest` through the graph builder's
// intelligent Connect and returns its result. When `dest` has no free input pin the null
// pin goes to Connect, which answers E_POINTER.
platform::com::HRESULT ConnectFilters(platform::dshow::IGraphBuilder* graph, platform::dshow::IPin* out,
                                      platform::dshow::IBaseFilter* dest);
// ConnectFiltersDirect under the name the graphs use.
platform::com::HRESULT DirectConnectFilters(platform::dshow::IFilterGraph* graph, platform::dshow::IBaseFilter* upstream,
                                            platform::dshow::IBaseFilter* downstream);

// ---- searching a rendered graph ----

// The splitter of a rendered source (counted), found by three passes over the graph's
// filters: more than one output pin and at most one input pin; else a name holding
// "splitter" in any case; else no input pin and at least one output pin. S_OK; E_UNEXPECTED
// and null without a match; enumeration failures are logged and returned.
platform::com::HRESULT FindSplitter(platform::dshow::IGraphBuilder* graph, platform::dshow::IBaseFilter** ppFilter);
} // namespace bnx

// ---- registration for inspection ----

// "FilterGraph %08llx pid %08x": the graph pointer's full value and the process id.
std::string RotItemName(const void* graph, unsigned long processId);
// Registers the graph in the running object table under an item moniker ("!" + RotItemName);
// the table keeps a reference until RemoveGraphFromRot. E_FAIL when the table cannot be had.
platform::com::HRESULT AddGraphToRot(platform::com::IUnknown* graph, platform::com::DWORD* cookie);
void RemoveGraphFromRot(platform::com::DWORD cookie);

// ---- samples and media types ----

// Times (the stop time only when GetTime answered S_OK), media times, then sync point,
// preroll and discontinuity (S_OK sets, S_FALSE clears, any other answer ends the call with
// E_UNEXPECTED, keeping what was copied). S_OK.
platform::com::HRESULT CopySampleProperties(platform::dshow::IMediaSample* source, platform::dshow::IMediaSample* dest);
// FORMAT_VideoInfo2 with a present block of at least 112 bytes.
bool IsVideoInfo2Type(const platform::dshow::AM_MEDIA_TYPE* mt);
// A FORMAT_VideoInfo source (block >= 88 bytes) is copied whole into `dest`; a
// FORMAT_VideoInfo2 source (block >= 112 bytes) becomes the FORMAT_VideoInfo type of the
// same video (dest's fixed-size flag kept). Anything else, or a null source: E_UNEXPECTED with
// `dest` untouched. `dest` must hold a valid (possibly empty) type; its old block is freed.
platform::com::HRESULT VIH2ToVIHMediaType(const platform::dshow::AM_MEDIA_TYPE* source,
                                          platform::dshow::AM_MEDIA_TYPE* dest);
// A new VIDEOINFOHEADER (CoTaskMemAlloc, the caller frees it) with the rectangles, bit rates,
// frame time and bitmap header of `vih2`; null for a null argument or without memory.
platform::dshow::VIDEOINFOHEADER* NewVIHFromVIH2(const platform::dshow::VIDEOINFOHEADER2* vih2);
// A VIDEOINFOHEADER view of a video format block of `size` bytes:
// - FORMAT_VideoInfo, FORMAT_MPEGVideo (>= 88 bytes): the block itself (not a copy; owned by
//   whoever owns the block); *interlaced = 0; *given untouched.
// - FORMAT_VideoInfo2, FORMAT_MPEG2Video (>= 112 bytes): a new block from NewVIHFromVIH2 that
//   the caller frees; *given = the VIDEOINFOHEADER2 block; *interlaced = 1 when its flags
//   hold AMINTERLACE_IsInterlaced (untouched otherwise).
// - anything else, a null or short block: null.
// `given` is required for the second kind (without it: null): a caller knows it owns the
// result when *given was set (start it at null).
const platform::dshow::VIDEOINFOHEADER* GetVideoInfoHeader(const platform::dshow::BYTE* format,
                                                           platform::dshow::ULONG size,
                                                           platform::com::REFGUID formatType, int* interlaced,
                                                           const platform::dshow::VIDEOINFOHEADER2** given);
// Sets *flag to 1 when AMINTERLACE_IsInterlaced is in `interlaceFlags` (untouched
// otherwise); the second argument is not used. Returns 0.
platform::com::HRESULT GetInterlaceFlag(platform::com::DWORD interlaceFlags, platform::com::DWORD unused, int* flag);

// ---- stream arrays of the engine ----

// Deletes every element, empties the array and returns 0; a null array gives 0. The array
// owns raw pointers (the reader's and writer's stream maps).
template <class T> platform::com::HRESULT DeleteStreamMap(std::vector<T*>* streams)
{
    if (!streams)
        return 0;
    for (T* s : *streams)
        delete s;
    streams->clear();
    streams->shrink_to_fit();
    return 0;
}
template <class T> platform::com::HRESULT DeleteStreamMap(std::vector<std::unique_ptr<T>>* streams)
{
    if (!streams)
        return 0;
    streams->clear();
    streams->shrink_to_fit();
    return 0;
}
