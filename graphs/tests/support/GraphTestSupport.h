#pragma once
// Test support for the program's own graph filters: a scripted source, a recording sink and
// the few helpers that put them into a graph around the filter under test.
//
// Typical use
//   SourceScript script;
//   script.types = {PcmType(44100, 2, 16)};
//   script.samples = {Timed(0, 100 * MILLISECONDS, 17640), Timed(300 * MILLISECONDS, ...)};
//   auto journal = std::make_shared<Journal>();
//   TestGraph g;                                   // a filter graph
//   g.Add(CreateScriptedSource(script), "src");
//   g.Add(filterUnderTest, "under test");
//   g.Add(CreateRecordingSink(journal), "sink");
//   ASSERT_EQ(S_OK, g.ConnectChain());             // src -> under test -> sink, directly
//   ASSERT_TRUE(g.RunToCompletion(*journal));      // Run, wait for EC_COMPLETE, Stop
//   for (const Entry& e : journal->Entries()) ...  // samples, flushes, EOS and events in order
//
// ScriptedSource (one output pin "Out")
// - Offers `types` in order (enumeration and connection); accepts exactly those types.
// - Once the graph pauses, its streaming thread delivers `samples` in order, each with the
//   times, media times, flags, payload and attached media type its entry gives, then one end
//   of stream. A stop and a new run start the script again from the first sample.
// - An entry with `flushBefore` first sends BeginFlush, EndFlush and NewSegment(0, MAX_TIME, 1)
//   downstream. `beforeSample(i)` runs on the streaming thread before entry i is handled:
//   a test changes the filter under test there to hit an exact point in the stream.
// - Buffers: `buffers` of `bufferSize` bytes (0: the largest payload or type sample size, at
//   least 1). A payload larger than the buffer fails the stream with EC_ERRORABORT.
//
// RecordingSink (one input pin "In"; flagged as a renderer, so the graph counts it for
// EC_COMPLETE; no clock, so samples are taken as soon as they arrive)
// - Accepts every type unless SinkOptions::accept says otherwise; the agreed connection type
//   is kept in the journal (Journal::ConnectionType).
// - Records, in arrival order, every accepted sample (GetTime's answer and times, media
//   times, discontinuity, sync point, preroll, length, a copy of the payload when
//   `keepData`, an attached media type), BeginFlush, EndFlush, NewSegment and EndOfStream.
// - Graph events: the sink takes the graph's queued events into the journal before it
//   records each streaming call, so an event a filter sends before delivering a sample appears
//   before that sample. The journal's Wait functions take the events that come later (such as
//   the graph's EC_COMPLETE). The graph's event queue therefore belongs to the journal while
//   a sink is in the graph: tests read events from the journal, never with GetEvent or
//   WaitForCompletion.
//
// Threads: the journal is thread-safe; Entries() returns a copy. The source and sink live as
// COM objects (the graph holds them); the journal is shared and may outlive both.
#include "platform/dshow/DShow.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorvan::graphtest {

using namespace platform::dshow;

struct ScriptedSample {
    // No start: the sample has no time stamp (GetTime answers VFW_E_SAMPLE_TIME_NOT_SET).
    // A start without a stop: GetTime answers VFW_S_NO_STOP_TIME.
    std::optional<REFERENCE_TIME> start;
    std::optional<REFERENCE_TIME> stop;
    std::optional<std::pair<LONGLONG, LONGLONG>> mediaTime;
    bool syncPoint = true;
    bool discontinuity = false;
    bool preroll = false;
    std::vector<BYTE> data; // the payload
    LONG length = -1;       // actual length; -1: data.size(); beyond data.size() the bytes are 0
    std::optional<CMediaType> mediaType; // attached to the sample (a dynamic type change)
    bool flushBefore = false;
};

// A sample with both times and `length` zero bytes.
ScriptedSample Timed(REFERENCE_TIME start, REFERENCE_TIME stop, LONG length = 1);
// A sample without any time stamp.
ScriptedSample Untimed(LONG length = 1);

struct SourceScript {
    std::vector<CMediaType> types;
    std::vector<ScriptedSample> samples;
    LONG buffers = 4;
    LONG bufferSize = 0;
    std::function<void(size_t index)> beforeSample;
};

// A source that plays `script` (see above); handed out with one reference.
ComPtr<IBaseFilter> CreateScriptedSource(SourceScript script);

struct Entry {
    enum Kind { Sample, EndOfStream, BeginFlush, EndFlush, NewSegment, GraphEvent };
    Kind kind = Sample;

    // Sample
    HRESULT timeResult = S_OK; // GetTime's answer
    REFERENCE_TIME start = 0;  // also NewSegment's start
    REFERENCE_TIME stop = 0;   // also NewSegment's stop
    bool hasMediaTime = false;
    LONGLONG mediaStart = 0;
    LONGLONG mediaStop = 0;
    bool discontinuity = false;
    bool syncPoint = false;
    bool preroll = false;
    LONG length = 0;
    std::vector<BYTE> data;              // only when the sink keeps data
    std::optional<CMediaType> mediaType; // a type attached to the sample
    bool afterEndOfStream = false;       // arrived after an EndOfStream with no flush between

    // NewSegment
    double rate = 1.0;

    // GraphEvent
    LONG eventCode = 0;
    LONG_PTR param1 = 0;
    LONG_PTR param2 = 0;
    // The order in which events left the graph's queue, across every journal that shares it.
    uint64_t sequence = 0;

    bool HasTime() const { return kind == Sample && SUCCEEDED(timeResult); }
};

class Journal {
public:
    Journal();
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    std::vector<Entry> Entries() const;
    std::vector<Entry> Samples() const;
    size_t Count(Entry::Kind kind) const;
    // The graph events with this code, in order.
    std::vector<Entry> Events(LONG code) const;
    std::optional<CMediaType> ConnectionType() const;
    void Clear();

    // True once the predicate holds for the entries (graph events are taken in meanwhile);
    // false after `timeout`.
    bool WaitFor(const std::function<bool(const std::vector<Entry>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool WaitForEvent(LONG code, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool WaitForEndOfStream(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // ---- for the sink ----
    void Append(Entry entry);
    void SetConnectionType(const CMediaType* mt);
    // The graph whose events the journal takes (null: none); not counted, the sink clears it
    // when it leaves the graph.
    void SetEventSource(IMediaEvent* events);
    // Takes the graph's queued events into the journal.
    void TakeEvents();

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Entry> m_entries;
    std::optional<CMediaType> m_connectionType;
    std::mutex m_eventLock; // held while taking events, so they enter in queue order
    IMediaEvent* m_events = nullptr;
};

struct SinkOptions {
    // Decides CheckMediaType; null accepts every type.
    std::function<HRESULT(const CMediaType*)> accept;
    bool keepData = false;
    // Called on the streaming thread with each sample once it is in the journal; it may block
    // to hold the stream where a test needs it held.
    std::function<void(const Entry&)> received;
};

// A sink writing into `journal` (see above); handed out with one reference.
ComPtr<IBaseFilter> CreateRecordingSink(std::shared_ptr<Journal> journal, SinkOptions options = {});

// A filter graph with the helpers the tests need. Owns its graph; the filters added are held
// by the graph.
class TestGraph {
public:
    TestGraph();
    ~TestGraph();
    TestGraph(const TestGraph&) = delete;
    TestGraph& operator=(const TestGraph&) = delete;

    HRESULT Add(IBaseFilter* filter, const char* name);
    // Connects each added filter's first unconnected output pin to the next one's first
    // unconnected input pin, in the order they were added, directly (no filters inserted).
    HRESULT ConnectChain();
    // Connects two filters directly (first free output to first free input); `mt` may be null.
    HRESULT ConnectDirect(IBaseFilter* from, IBaseFilter* to, const AM_MEDIA_TYPE* mt = nullptr);
    // Intelligent connect (installed decoders and splitters may be inserted).
    HRESULT Connect(IBaseFilter* from, IBaseFilter* to);
    // Run, wait until the journal holds EC_COMPLETE, EC_ERRORABORT or EC_USERABORT, Stop.
    // True when EC_COMPLETE came in time.
    bool RunToCompletion(Journal& journal, std::chrono::milliseconds timeout = std::chrono::seconds(60));

    IGraphBuilder* Graph() const { return m_graph.Get(); }
    IMediaControl* Control() const { return m_control.Get(); }

private:
    ComPtr<IGraphBuilder> m_graph;
    ComPtr<IMediaControl> m_control;
    std::vector<ComPtr<IBaseFilter>> m_filters;
};

// The first pin of a direction that is not connected (null when none), with a reference.
ComPtr<IPin> FreePin(IBaseFilter* filter, PIN_DIRECTION dir);

// Media types for scripts.
CMediaType PcmType(DWORD samplesPerSec, WORD channels, WORD bitsPerSample);
// Uncompressed video described by a VIDEOINFOHEADER (or a VIDEOINFOHEADER2 with the given
// picture aspect when `vih2`), fixed-size samples of one picture.
CMediaType VideoType(const GUID& subtype, LONG width, LONG height, REFERENCE_TIME avgTimePerFrame,
                     bool vih2 = false, DWORD aspectX = 0, DWORD aspectY = 0);

} // namespace zorvan::graphtest
