#pragma once
// The interfaces of the graph layer: filters, pins, samples, allocators, clocks, the graph
// and its control, event and seeking faces, the capture graph builder, the device enumerator,
// and the few interfaces of installed filters that callers ask for.
//
// Contract (applies to every interface here)
// - Methods return HRESULTs as the callers expect (S_FALSE is "no"/"not complete", negative is
//   failure) and never throw. A pointer handed out through an out parameter carries a
//   reference that the caller releases; pointers passed in are borrowed for the call.
// - Text (filter and pin names, file names) is UTF-8.
// - Thread rules: graph calls (IFilterGraph, IGraphBuilder, IMediaControl, IMediaSeeking,
//   IMediaPosition) may come from any thread and are serialised by the graph; IMediaEventSink
//   ::Notify and the streaming calls (IMemInputPin::Receive, IPin::EndOfStream/BeginFlush/
//   EndFlush/NewSegment) come from streaming threads; see BaseFilter.h for the filter side.
// - Times are REFERENCE_TIME (100 ns) unless a name says seconds (REFTIME).
#include "platform/com/Moniker.h"
#include "platform/dshow/Codes.h"
#include "platform/dshow/Types.h"
#include "platform/win/Messages.h"
#include "platform/win/Sync.h"

#include <string>

namespace platform::dshow {

struct IPin;
struct IEnumPins;
struct IEnumMediaTypes;
struct IEnumFilters;
struct IFilterGraph;
struct IMemAllocator;

// An event handle for clock advises: an event (AdviseTime) or a semaphore (AdvisePeriodic).
using HEVENT = platform::win::Handle;
using HSEMAPHORE = platform::win::Handle;
// Where graph event notifications go: a message target held weakly.
using OAHWND = platform::win::WindowRef;

#define ZORVAN_INTERFACE_END(Name) \
protected:                         \
    ~Name() = default;

struct IReferenceClock : IUnknown {
    static constexpr IID kIID = MakeGuid("56A86897-0AD4-11CE-B03A-0020AF0BA770");
    virtual HRESULT GetTime(REFERENCE_TIME* time) = 0;
    // Sets `event` once the clock reaches baseTime + streamTime.
    virtual HRESULT AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT event, DWORD_PTR* cookie) = 0;
    // Releases `semaphore` once at startTime and then every `period`.
    virtual HRESULT AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME period, HSEMAPHORE semaphore,
                                   DWORD_PTR* cookie) = 0;
    virtual HRESULT Unadvise(DWORD_PTR cookie) = 0;
    ZORVAN_INTERFACE_END(IReferenceClock)
};

struct IMediaFilter : IPersist {
    static constexpr IID kIID = MakeGuid("56A86899-0AD4-11CE-B03A-0020AF0BA770");
    virtual HRESULT Stop() = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Run(REFERENCE_TIME tStart) = 0;
    // VFW_S_STATE_INTERMEDIATE while a transition is still completing after `milliseconds`.
    virtual HRESULT GetState(DWORD milliseconds, FILTER_STATE* state) = 0;
    virtual HRESULT SetSyncSource(IReferenceClock* clock) = 0;
    virtual HRESULT GetSyncSource(IReferenceClock** clock) = 0;
    ZORVAN_INTERFACE_END(IMediaFilter)
};

struct IBaseFilter : IMediaFilter {
    static constexpr IID kIID = MakeGuid("56A86895-0AD4-11CE-B03A-0020AF0BA770");
    virtual HRESULT EnumPins(IEnumPins** ppEnum) = 0;
    virtual HRESULT FindPin(const char* id, IPin** ppPin) = 0;
    virtual HRESULT QueryFilterInfo(FILTER_INFO* info) = 0;
    // The graph calls this when the filter is added (graph and name) or removed (nulls). The
    // filter keeps the graph pointer without a reference.
    virtual HRESULT JoinFilterGraph(IFilterGraph* graph, const char* name) = 0;
    virtual HRESULT QueryVendorInfo(std::string* vendorInfo) = 0;
    ZORVAN_INTERFACE_END(IBaseFilter)
};

struct IPin : IUnknown {
    static constexpr IID kIID = MakeGuid("56A86891-0AD4-11CE-B03A-0020AF0BA770");
    // Called on an output pin; `mt` may be null or partly specified.
    virtual HRESULT Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) = 0;
    // Called by the connecting output pin on the input pin with a complete media type.
    virtual HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) = 0;
    virtual HRESULT Disconnect() = 0;
    virtual HRESULT ConnectedTo(IPin** pin) = 0;
    virtual HRESULT ConnectionMediaType(AM_MEDIA_TYPE* mt) = 0;
    virtual HRESULT QueryPinInfo(PIN_INFO* info) = 0;
    virtual HRESULT QueryDirection(PIN_DIRECTION* dir) = 0;
    virtual HRESULT QueryId(std::string* id) = 0;
    virtual HRESULT QueryAccept(const AM_MEDIA_TYPE* mt) = 0;
    virtual HRESULT EnumMediaTypes(IEnumMediaTypes** ppEnum) = 0;
    virtual HRESULT QueryInternalConnections(IPin** pins, ULONG* count) = 0;
    virtual HRESULT EndOfStream() = 0;
    virtual HRESULT BeginFlush() = 0;
    virtual HRESULT EndFlush() = 0;
    virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double rate) = 0;
    ZORVAN_INTERFACE_END(IPin)
};

struct IEnumPins : IUnknown {
    static constexpr IID kIID = MakeGuid("56A86892-0AD4-11CE-B03A-0020AF0BA770");
    // S_OK when `count` pins were handed out, S_FALSE when fewer; VFW_E_ENUM_OUT_OF_SYNC when
    // the filter's pins changed since the enumerator was made (Reset resynchronises).
    virtual HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumPins** ppEnum) = 0;
    ZORVAN_INTERFACE_END(IEnumPins)
};

struct IEnumMediaTypes : IUnknown {
    static constexpr IID kIID = MakeGuid("89C31040-846B-11CE-97D3-00AA0055595A");
    // Each type is a new block (CreateMediaType) that the caller frees with DeleteMediaType.
    virtual HRESULT Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumMediaTypes** ppEnum) = 0;
    ZORVAN_INTERFACE_END(IEnumMediaTypes)
};

struct IEnumFilters : IUnknown {
    static constexpr IID kIID = MakeGuid("56A86893-0AD4-11CE-B03A-0020AF0BA770");
    // VFW_E_ENUM_OUT_OF_SYNC once filters were added or removed since the last Reset.
    virtual HRESULT Next(ULONG count, IBaseFilter** filters, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumFilters** ppEnum) = 0;
    ZORVAN_INTERFACE_END(IEnumFilters)
};

struct IMediaSample : IUnknown {
    static constexpr IID kIID = MakeGuid("56A8689A-0AD4-11CE-B03A-0020AF0BA770");
    virtual HRESULT GetPointer(BYTE** buffer) = 0;
    virtual LONG GetSize() = 0;
    // VFW_E_SAMPLE_TIME_NOT_SET without times; VFW_S_NO_STOP_TIME (stop = start + 1) when
    // only the start is set.
    virtual HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) = 0;
    // A null start clears both times; a null end clears the stop time only.
    virtual HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) = 0;
    virtual HRESULT IsSyncPoint() = 0;
    virtual HRESULT SetSyncPoint(BOOL sync) = 0;
    virtual HRESULT IsPreroll() = 0;
    virtual HRESULT SetPreroll(BOOL preroll) = 0;
    virtual LONG GetActualDataLength() = 0;
    virtual HRESULT SetActualDataLength(LONG length) = 0;
    // S_FALSE and null when the type did not change; otherwise a new block for the caller.
    virtual HRESULT GetMediaType(AM_MEDIA_TYPE** mt) = 0;
    virtual HRESULT SetMediaType(const AM_MEDIA_TYPE* mt) = 0;
    virtual HRESULT IsDiscontinuity() = 0;
    virtual HRESULT SetDiscontinuity(BOOL discontinuity) = 0;
    virtual HRESULT GetMediaTime(LONGLONG* start, LONGLONG* end) = 0;
    virtual HRESULT SetMediaTime(LONGLONG* start, LONGLONG* end) = 0;
    ZORVAN_INTERFACE_END(IMediaSample)
};

struct IMediaSample2 : IMediaSample {
    static constexpr IID kIID = MakeGuid("36B73884-C2C8-11CF-8B46-00805F6CEF60");
    // Copies the fields lying wholly inside the first `size` bytes of AM_SAMPLE2_PROPERTIES.
    virtual HRESULT GetProperties(DWORD size, BYTE* properties) = 0;
    virtual HRESULT SetProperties(DWORD size, const BYTE* properties) = 0;
    ZORVAN_INTERFACE_END(IMediaSample2)
};

struct IMemAllocator : IUnknown {
    static constexpr IID kIID = MakeGuid("56A8689C-0AD4-11CE-B03A-0020AF0BA770");
    virtual HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) = 0;
    virtual HRESULT GetProperties(ALLOCATOR_PROPERTIES* props) = 0;
    virtual HRESULT Commit() = 0;
    virtual HRESULT Decommit() = 0;
    // Waits (without a limit, unless AM_GBF_NOWAIT) for a free buffer; VFW_E_NOT_COMMITTED once
    // decommitted, which is how a stopping graph wakes a waiting source thread.
    virtual HRESULT GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end, DWORD flags) = 0;
    virtual HRESULT ReleaseBuffer(IMediaSample* sample) = 0;
    ZORVAN_INTERFACE_END(IMemAllocator)
};

struct IMemInputPin : IUnknown {
    static constexpr IID kIID = MakeGuid("56A8689D-0AD4-11CE-B03A-0020AF0BA770");
    virtual HRESULT GetAllocator(IMemAllocator** allocator) = 0;
    virtual HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) = 0;
    virtual HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) = 0;
    virtual HRESULT Receive(IMediaSample* sample) = 0;
    virtual HRESULT ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) = 0;
    virtual HRESULT ReceiveCanBlock() = 0;
    ZORVAN_INTERFACE_END(IMemInputPin)
};

struct IQualityControl : IUnknown {
    static constexpr IID kIID = MakeGuid("56A868A5-0AD4-11CE-B03A-0020AF0BA770");
    virtual HRESULT Notify(IBaseFilter* self, Quality q) = 0;
    virtual HRESULT SetSink(IQualityControl* sink) = 0;
    ZORVAN_INTERFACE_END(IQualityControl)
};

struct IFilterGraph : IUnknown {
    static constexpr IID kIID = MakeGuid("56A8689F-0AD4-11CE-B03A-0020AF0BA770");
    // VFW_S_DUPLICATE_NAME when the name was taken and a numbered one was used instead.
    virtual HRESULT AddFilter(IBaseFilter* filter, const char* name) = 0;
    virtual HRESULT RemoveFilter(IBaseFilter* filter) = 0;
    virtual HRESULT EnumFilters(IEnumFilters** ppEnum) = 0;
    virtual HRESULT FindFilterByName(const char* name, IBaseFilter** filter) = 0;
    virtual HRESULT ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) = 0;
    virtual HRESULT Reconnect(IPin* pin) = 0;
    // Disconnects this pin only; the caller disconnects the other side too.
    virtual HRESULT Disconnect(IPin* pin) = 0;
    virtual HRESULT SetDefaultSyncSource() = 0;
    ZORVAN_INTERFACE_END(IFilterGraph)
};

struct IGraphBuilder : IFilterGraph {
    static constexpr IID kIID = MakeGuid("56A868A9-0AD4-11CE-B03A-0020AF0BA770");
    // Intelligent connect: directly, else through filters of the graph and installed filters.
    virtual HRESULT Connect(IPin* out, IPin* in) = 0;
    // Builds the rest of the graph behind an output pin down to renderers.
    virtual HRESULT Render(IPin* out) = 0;
    virtual HRESULT RenderFile(const char* file, const char* playList) = 0;
    virtual HRESULT AddSourceFilter(const char* file, const char* filterName, IBaseFilter** filter) = 0;
    virtual HRESULT SetLogFile(DWORD_PTR file) = 0;
    virtual HRESULT Abort() = 0;
    virtual HRESULT ShouldOperationContinue() = 0;
    ZORVAN_INTERFACE_END(IGraphBuilder)
};

struct IFilterChain : IUnknown {
    static constexpr IID kIID = MakeGuid("DCFBDCF6-0DC2-45F5-9AB2-7C330EA09C29");
    virtual HRESULT StartChain(IBaseFilter* start, IBaseFilter* end) = 0;
    virtual HRESULT PauseChain(IBaseFilter* start, IBaseFilter* end) = 0;
    virtual HRESULT StopChain(IBaseFilter* start, IBaseFilter* end) = 0;
    // Removes `start` and every filter downstream of it, up to and including `end` (null:
    // to the end of every branch).
    virtual HRESULT RemoveChain(IBaseFilter* start, IBaseFilter* end) = 0;
    ZORVAN_INTERFACE_END(IFilterChain)
};

struct IMediaControl : IUnknown {
    static constexpr IID kIID = MakeGuid("56A868B1-0AD4-11CE-B03A-0020AF0BA770");
    virtual HRESULT Run() = 0;
    virtual HRESULT Pause() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT GetState(LONG msTimeout, OAFilterState* state) = 0;
    virtual HRESULT RenderFile(const char* file) = 0;
    virtual HRESULT StopWhenReady() = 0;
    ZORVAN_INTERFACE_END(IMediaControl)
};

struct IMediaEvent : IUnknown {
    static constexpr IID kIID = MakeGuid("56A868B6-0AD4-11CE-B03A-0020AF0BA770");
    // A manual-reset event that is set while events are queued.
    virtual HRESULT GetEventHandle(HEVENT* event) = 0;
    // Takes the oldest event; waits up to msTimeout (INFINITE: no limit); E_ABORT when none.
    virtual HRESULT GetEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG msTimeout) = 0;
    // Waits until EC_COMPLETE, EC_USERABORT or EC_ERRORABORT is queued (without taking it).
    virtual HRESULT WaitForCompletion(LONG msTimeout, LONG* code) = 0;
    virtual HRESULT CancelDefaultHandling(LONG code) = 0;
    virtual HRESULT RestoreDefaultHandling(LONG code) = 0;
    virtual HRESULT FreeEventParams(LONG code, LONG_PTR param1, LONG_PTR param2) = 0;
    ZORVAN_INTERFACE_END(IMediaEvent)
};

struct IMediaEventEx : IMediaEvent {
    static constexpr IID kIID = MakeGuid("56A868C0-0AD4-11CE-B03A-0020AF0BA770");
    // Posts (message, 0, instanceData) to `window` for every event queued; an empty window
    // stops the notifications.
    virtual HRESULT SetNotifyWindow(OAHWND window, LONG message, LONG_PTR instanceData) = 0;
    virtual HRESULT SetNotifyFlags(LONG flags) = 0;
    virtual HRESULT GetNotifyFlags(LONG* flags) = 0;
    ZORVAN_INTERFACE_END(IMediaEventEx)
};

struct IMediaEventSink : IUnknown {
    static constexpr IID kIID = MakeGuid("56A868A2-0AD4-11CE-B03A-0020AF0BA770");
    virtual HRESULT Notify(LONG code, LONG_PTR param1, LONG_PTR param2) = 0;
    ZORVAN_INTERFACE_END(IMediaEventSink)
};

struct IMediaSeeking : IUnknown {
    static constexpr IID kIID = MakeGuid("36B73880-C2C8-11CF-8B46-00805F6CEF60");
    virtual HRESULT GetCapabilities(DWORD* capabilities) = 0;
    virtual HRESULT CheckCapabilities(DWORD* capabilities) = 0;
    virtual HRESULT IsFormatSupported(const GUID* format) = 0;
    virtual HRESULT QueryPreferredFormat(GUID* format) = 0;
    virtual HRESULT GetTimeFormat(GUID* format) = 0;
    virtual HRESULT IsUsingTimeFormat(const GUID* format) = 0;
    virtual HRESULT SetTimeFormat(const GUID* format) = 0;
    virtual HRESULT GetDuration(LONGLONG* duration) = 0;
    virtual HRESULT GetStopPosition(LONGLONG* stop) = 0;
    virtual HRESULT GetCurrentPosition(LONGLONG* current) = 0;
    virtual HRESULT ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                      const GUID* sourceFormat) = 0;
    virtual HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) = 0;
    virtual HRESULT GetPositions(LONGLONG* current, LONGLONG* stop) = 0;
    virtual HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) = 0;
    virtual HRESULT SetRate(double rate) = 0;
    virtual HRESULT GetRate(double* rate) = 0;
    virtual HRESULT GetPreroll(LONGLONG* preroll) = 0;
    ZORVAN_INTERFACE_END(IMediaSeeking)
};

struct IMediaPosition : IUnknown {
    static constexpr IID kIID = MakeGuid("56A868B2-0AD4-11CE-B03A-0020AF0BA770");
    virtual HRESULT get_Duration(REFTIME* length) = 0;
    virtual HRESULT put_CurrentPosition(REFTIME time) = 0;
    virtual HRESULT get_CurrentPosition(REFTIME* time) = 0;
    virtual HRESULT get_StopTime(REFTIME* time) = 0;
    virtual HRESULT put_StopTime(REFTIME time) = 0;
    virtual HRESULT get_PrerollTime(REFTIME* time) = 0;
    virtual HRESULT put_PrerollTime(REFTIME time) = 0;
    virtual HRESULT put_Rate(double rate) = 0;
    virtual HRESULT get_Rate(double* rate) = 0;
    virtual HRESULT CanSeekForward(LONG* canSeek) = 0;
    virtual HRESULT CanSeekBackward(LONG* canSeek) = 0;
    ZORVAN_INTERFACE_END(IMediaPosition)
};

struct IAMFilterMiscFlags : IUnknown {
    static constexpr IID kIID = MakeGuid("2DD74950-A890-11D1-ABE8-00A0C905F375");
    virtual ULONG GetMiscFlags() = 0;
    ZORVAN_INTERFACE_END(IAMFilterMiscFlags)
};

struct IFileSourceFilter : IUnknown {
    static constexpr IID kIID = MakeGuid("56A868A6-0AD4-11CE-B03A-0020AF0BA770");
    virtual HRESULT Load(const char* fileName, const AM_MEDIA_TYPE* mt) = 0;
    // `mt` may be null; a non-null one receives a copy the caller frees (FreeMediaType).
    virtual HRESULT GetCurFile(std::string* fileName, AM_MEDIA_TYPE* mt) = 0;
    ZORVAN_INTERFACE_END(IFileSourceFilter)
};

struct IFileSinkFilter : IUnknown {
    static constexpr IID kIID = MakeGuid("A2104830-7C70-11CF-8BCE-00AA00A3F1A6");
    virtual HRESULT SetFileName(const char* fileName, const AM_MEDIA_TYPE* mt) = 0;
    virtual HRESULT GetCurFile(std::string* fileName, AM_MEDIA_TYPE* mt) = 0;
    ZORVAN_INTERFACE_END(IFileSinkFilter)
};

struct ICreateDevEnum : IUnknown {
    static constexpr IID kIID = MakeGuid("29840822-5B84-11D0-BD3B-00A0C911CE86");
    // S_FALSE and a null enumerator when the category has no installed member.
    virtual HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** ppEnum, DWORD flags) = 0;
    ZORVAN_INTERFACE_END(ICreateDevEnum)
};

struct ICaptureGraphBuilder2 : IUnknown {
    static constexpr IID kIID = MakeGuid("93E5A4E0-2D50-11D2-ABFA-00A0C9C6E38D");
    virtual HRESULT SetFiltergraph(IGraphBuilder* graph) = 0;
    // Makes a new graph when none was set.
    virtual HRESULT GetFiltergraph(IGraphBuilder** graph) = 0;
    // `type` is MEDIASUBTYPE_Avi (an AVI multiplexer feeding a file writer) or the class id of
    // a multiplexer that writes the file itself; both are added to the graph.
    virtual HRESULT SetOutputFileName(const GUID* type, const char* fileName, IBaseFilter** mux,
                                      IFileSinkFilter** sink) = 0;
    virtual HRESULT FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter, REFIID riid,
                                  void** ppv) = 0;
    // `source` is an output pin or a filter (its unconnected output pins are tried in turn);
    // the stream goes through `intermediate` when given and ends in `sink` (rendered when null).
    virtual HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source,
                                 IBaseFilter* intermediate, IBaseFilter* sink) = 0;
    virtual HRESULT FindPin(IUnknown* source, PIN_DIRECTION dir, const GUID* category, const GUID* type,
                            BOOL unconnected, int index, IPin** pin) = 0;
    ZORVAN_INTERFACE_END(ICaptureGraphBuilder2)
};

// ---- interfaces of installed filters that callers ask for (the filters implement them) ----

struct IBasicAudio : IUnknown {
    static constexpr IID kIID = MakeGuid("56A868B3-0AD4-11CE-B03A-0020AF0BA770");
    virtual HRESULT put_Volume(LONG volume) = 0; // hundredths of a decibel, -10000..0
    virtual HRESULT get_Volume(LONG* volume) = 0;
    virtual HRESULT put_Balance(LONG balance) = 0;
    virtual HRESULT get_Balance(LONG* balance) = 0;
    ZORVAN_INTERFACE_END(IBasicAudio)
};

struct IBasicVideo : IUnknown {
    static constexpr IID kIID = MakeGuid("56A868B5-0AD4-11CE-B03A-0020AF0BA770");
    virtual HRESULT GetVideoSize(LONG* width, LONG* height) = 0;
    ZORVAN_INTERFACE_END(IBasicVideo)
};

struct IVideoWindow : IUnknown {
    static constexpr IID kIID = MakeGuid("56A868B4-0AD4-11CE-B03A-0020AF0BA770");
    virtual HRESULT put_Owner(platform::win::Window* owner) = 0;
    virtual HRESULT put_WindowStyle(LONG style) = 0;
    virtual HRESULT put_AutoShow(LONG autoShow) = 0;
    virtual HRESULT put_Visible(LONG visible) = 0;
    virtual HRESULT SetWindowPosition(LONG left, LONG top, LONG width, LONG height) = 0;
    virtual HRESULT SetWindowForeground(LONG focus) = 0;
    ZORVAN_INTERFACE_END(IVideoWindow)
};

struct IQualProp : IUnknown {
    static constexpr IID kIID = MakeGuid("1BD0ECB0-F8E2-11CE-AAC6-0020AF0B99A3");
    virtual HRESULT get_FramesDroppedInRenderer(int* frames) = 0;
    virtual HRESULT get_FramesDrawn(int* frames) = 0;
    virtual HRESULT get_AvgFrameRate(int* rateTimes100) = 0;
    virtual HRESULT get_Jitter(int* jitter) = 0;
    virtual HRESULT get_AvgSyncOffset(int* offset) = 0;
    virtual HRESULT get_DevSyncOffset(int* deviation) = 0;
    ZORVAN_INTERFACE_END(IQualProp)
};

struct IAMStreamConfig : IUnknown {
    static constexpr IID kIID = MakeGuid("C6E13340-30AC-11D0-A18C-00A0C9118956");
    virtual HRESULT SetFormat(AM_MEDIA_TYPE* mt) = 0;
    virtual HRESULT GetFormat(AM_MEDIA_TYPE** mt) = 0;
    virtual HRESULT GetNumberOfCapabilities(int* count, int* capsSize) = 0;
    // `mt` receives a new block for the caller (DeleteMediaType); `caps` capsSize bytes.
    virtual HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** mt, BYTE* caps) = 0;
    ZORVAN_INTERFACE_END(IAMStreamConfig)
};

inline constexpr LONG CompressionCaps_CanQuality = 0x01;
inline constexpr LONG CompressionCaps_CanCrunch = 0x02;
inline constexpr LONG CompressionCaps_CanKeyFrame = 0x04;
inline constexpr LONG CompressionCaps_CanBFrame = 0x08;
inline constexpr LONG CompressionCaps_CanWindow = 0x10;

struct IAMVideoCompression : IUnknown {
    static constexpr IID kIID = MakeGuid("C6E13343-30AC-11D0-A18C-00A0C9118956");
    virtual HRESULT put_KeyFrameRate(LONG rate) = 0;
    virtual HRESULT get_KeyFrameRate(LONG* rate) = 0;
    virtual HRESULT put_PFramesPerKeyFrame(LONG frames) = 0;
    virtual HRESULT get_PFramesPerKeyFrame(LONG* frames) = 0;
    virtual HRESULT put_Quality(double quality) = 0;
    virtual HRESULT get_Quality(double* quality) = 0;
    // Any out parameter may be null.
    virtual HRESULT GetInfo(std::string* version, std::string* description, LONG* defaultKeyFrameRate,
                            LONG* defaultPFramesPerKey, double* defaultQuality, LONG* capabilities) = 0;
    ZORVAN_INTERFACE_END(IAMVideoCompression)
};

struct IAMOpenProgress : IUnknown {
    static constexpr IID kIID = MakeGuid("8E1C39A1-DE53-11CF-AA63-0080C744528D");
    virtual HRESULT QueryProgress(LONGLONG* total, LONGLONG* current) = 0;
    virtual HRESULT AbortOperation() = 0;
    ZORVAN_INTERFACE_END(IAMOpenProgress)
};

// The AVI multiplexer's settings. The master stream (-1: none) and the compatibility index
// are recorded and reported back; the written file always carries the legacy index.
struct IConfigAviMux : IUnknown {
    static constexpr IID kIID = MakeGuid("5ACD6AA0-F482-11CE-8B67-00AA00A3F1A6");
    virtual HRESULT SetMasterStream(LONG stream) = 0;
    virtual HRESULT GetMasterStream(LONG* stream) = 0;
    virtual HRESULT SetOutputCompatibilityIndex(BOOL oldIndex) = 0;
    virtual HRESULT GetOutputCompatibilityIndex(BOOL* oldIndex) = 0;
    ZORVAN_INTERFACE_END(IConfigAviMux)
};

enum InterleavingMode : LONG {
    INTERLEAVE_NONE = 0,          // chunks written as they arrive
    INTERLEAVE_CAPTURE = 1,       // interleaved by time
    INTERLEAVE_FULL = 2,          // interleaved by time
    INTERLEAVE_NONE_BUFFERED = 3, // as they arrive
};

// How a multiplexer interleaves its streams. Settings are changed only while the filter is
// stopped (VFW_E_NOT_STOPPED otherwise); times are 100 ns. Either pointer of put_Interleaving
// may be null to keep that value.
struct IConfigInterleaving : IUnknown {
    static constexpr IID kIID = MakeGuid("BEE3D220-157B-11D0-BD23-00A0C911CE86");
    virtual HRESULT put_Mode(InterleavingMode mode) = 0;
    virtual HRESULT get_Mode(InterleavingMode* mode) = 0;
    virtual HRESULT put_Interleaving(const REFERENCE_TIME* interleave, const REFERENCE_TIME* preroll) = 0;
    virtual HRESULT get_Interleaving(REFERENCE_TIME* interleave, REFERENCE_TIME* preroll) = 0;
    ZORVAN_INTERFACE_END(IConfigInterleaving)
};

// Kernel-streaming property sets: records read (Get) and written (Set) by set and property id.
// E_PROP_SET_UNSUPPORTED for a set the object does not have, E_PROP_ID_UNSUPPORTED for a
// property it does not have in that set, E_INVALIDARG for a record of the wrong size.
struct IKsPropertySet : IUnknown {
    static constexpr IID kIID = MakeGuid("31EFAC30-515C-11D0-A9AA-00AA0061BE93");
    virtual HRESULT Set(REFGUID set, DWORD id, void* instance, DWORD instanceSize, void* data, DWORD size) = 0;
    virtual HRESULT Get(REFGUID set, DWORD id, void* instance, DWORD instanceSize, void* data, DWORD size,
                        DWORD* returned) = 0;
    // KSPROPERTY_SUPPORT_GET (1) | KSPROPERTY_SUPPORT_SET (2).
    virtual HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) = 0;
    ZORVAN_INTERFACE_END(IKsPropertySet)
};

inline constexpr HRESULT E_PROP_ID_UNSUPPORTED = MakeHResult(0x80070490);
inline constexpr HRESULT E_PROP_SET_UNSUPPORTED = MakeHResult(0x80070492);
inline constexpr DWORD KSPROPERTY_SUPPORT_GET = 1;
inline constexpr DWORD KSPROPERTY_SUPPORT_SET = 2;

#undef ZORVAN_INTERFACE_END

inline constexpr IID IID_IReferenceClock = IReferenceClock::kIID;
inline constexpr IID IID_IMediaFilter = IMediaFilter::kIID;
inline constexpr IID IID_IBaseFilter = IBaseFilter::kIID;
inline constexpr IID IID_IPin = IPin::kIID;
inline constexpr IID IID_IEnumPins = IEnumPins::kIID;
inline constexpr IID IID_IEnumMediaTypes = IEnumMediaTypes::kIID;
inline constexpr IID IID_IEnumFilters = IEnumFilters::kIID;
inline constexpr IID IID_IMediaSample = IMediaSample::kIID;
inline constexpr IID IID_IMediaSample2 = IMediaSample2::kIID;
inline constexpr IID IID_IMemAllocator = IMemAllocator::kIID;
inline constexpr IID IID_IMemInputPin = IMemInputPin::kIID;
inline constexpr IID IID_IQualityControl = IQualityControl::kIID;
inline constexpr IID IID_IFilterGraph = IFilterGraph::kIID;
inline constexpr IID IID_IGraphBuilder = IGraphBuilder::kIID;
inline constexpr IID IID_IFilterChain = IFilterChain::kIID;
inline constexpr IID IID_IMediaControl = IMediaControl::kIID;
inline constexpr IID IID_IMediaEvent = IMediaEvent::kIID;
inline constexpr IID IID_IMediaEventEx = IMediaEventEx::kIID;
inline constexpr IID IID_IMediaEventSink = IMediaEventSink::kIID;
inline constexpr IID IID_IMediaSeeking = IMediaSeeking::kIID;
inline constexpr IID IID_IMediaPosition = IMediaPosition::kIID;
inline constexpr IID IID_IAMFilterMiscFlags = IAMFilterMiscFlags::kIID;
inline constexpr IID IID_IFileSourceFilter = IFileSourceFilter::kIID;
inline constexpr IID IID_IFileSinkFilter = IFileSinkFilter::kIID;
inline constexpr IID IID_ICreateDevEnum = ICreateDevEnum::kIID;
inline constexpr IID IID_ICaptureGraphBuilder2 = ICaptureGraphBuilder2::kIID;
inline constexpr IID IID_IBasicAudio = IBasicAudio::kIID;
inline constexpr IID IID_IBasicVideo = IBasicVideo::kIID;
inline constexpr IID IID_IVideoWindow = IVideoWindow::kIID;
inline constexpr IID IID_IQualProp = IQualProp::kIID;
inline constexpr IID IID_IAMStreamConfig = IAMStreamConfig::kIID;
inline constexpr IID IID_IAMVideoCompression = IAMVideoCompression::kIID;
inline constexpr IID IID_IAMOpenProgress = IAMOpenProgress::kIID;
inline constexpr IID IID_IConfigAviMux = IConfigAviMux::kIID;
inline constexpr IID IID_IConfigInterleaving = IConfigInterleaving::kIID;
inline constexpr IID IID_IKsPropertySet = IKsPropertySet::kIID;

} // namespace platform::dshow
