/*
 * Puts a filter under test between a source that plays a prepared list of samples and a sink that
 * writes down what reaches it. Data runs from the source's streaming thread through the filter
 * into the sink's pin, which turns each streaming call into an Entry and appends it to a Journal
 * shared with the test. Graph events reach the same list by polling: the sink drains the graph's
 * queue before recording a call, and the journal's wait loop drains it again while a test waits. A
 * test adds filters to TestGraph in stream order, connects them, runs the graph and then reads the
 * journal. Journal state is guarded by two locks, one for the entries and one for the event
 * source, and the event lock is the outer one.
 */
#include "graphs/tests/support/GraphTestSupport.h"

#include <algorithm>
#include <cstring>

namespace zorvan::graphtest {

namespace {

constexpr CLSID CLSID_ScriptedSource = MakeGuid("B7A10000-5C1E-4D2B-9E11-000000000001");
constexpr CLSID CLSID_RecordingSink = MakeGuid("B7A10000-5C1E-4D2B-9E11-000000000002");

// ---------------------------------------------------------------------------------------
// Scripted source

class ScriptedSource;

class ScriptedPin final : public CSourceStream {
public:
    ScriptedPin(HRESULT* phr, ScriptedSource* filter, const SourceScript& script);

    HRESULT GetMediaType(int position, CMediaType* mt) override
    {
        // The end-of-list answer is what stops a type enumeration, so a script without types
        // offers nothing, and CheckMediaType then accepts nothing either.
        if (position < 0 || static_cast<size_t>(position) >= m_script.types.size())
            return VFW_S_NO_MORE_ITEMS;
        *mt = m_script.types[static_cast<size_t>(position)];
        return S_OK;
    }
    HRESULT CheckMediaType(const CMediaType* mt) override
    {
        for (const CMediaType& t : m_script.types)
            if (MediaTypeEquals(t, *mt))
                return S_OK;
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override
    {
        // The downstream request acts as a floor: each value is raised to the script's need and
        // never lowered. A request for 1 buffer of 65536 bytes with a script asking for 4 buffers
        // of 17640 becomes 4 of 65536.
        ALLOCATOR_PROPERTIES want = *request, actual;
        want.cBuffers = std::max<LONG>(want.cBuffers, m_script.buffers);
        want.cbBuffer = std::max<LONG>(want.cbBuffer, BufferSize());
        HRESULT hr = allocator->SetProperties(&want, &actual);
        if (FAILED(hr))
            return hr;
        // SetProperties may succeed and still grant less than was asked. Connecting with buffers
        // that are too small would only show up later as a failed stream, so it is refused here.
        return actual.cbBuffer < BufferSize() ? E_FAIL : S_OK;
    }
    HRESULT OnThreadCreate() override
    {
        // The base class starts a new thread each time streaming starts, which is what rewinds the
        // script. Both this method and FillBuffer run on that thread, so m_next needs no lock.
        m_next = 0;
        return S_OK;
    }
    HRESULT FillBuffer(IMediaSample* sample) override;

private:
    LONG BufferSize() const
    {
        // A positive script value is taken as it is, even when a payload is larger. Otherwise the
        // largest need wins: a type with sample size 4 and one sample of length 17640 give 17640.
        // The starting value of 1 covers empty payloads, and it also outweighs a length of -1.
        LONG size = m_script.bufferSize;
        if (size <= 0) {
            size = 1;
            for (const CMediaType& t : m_script.types)
                size = std::max<LONG>(size, static_cast<LONG>(t.lSampleSize));
            for (const ScriptedSample& s : m_script.samples)
                size = std::max<LONG>(size, std::max<LONG>(s.length, static_cast<LONG>(s.data.size())));
        }
        return size;
    }

    // The pin's own copy, so changes a test makes to its SourceScript after creating the source
    // have no effect. What the beforeSample callback captures by reference is still shared with
    // the test.
    SourceScript m_script;
    size_t m_next = 0;
};

class ScriptedSource final : public CSource {
public:
    ScriptedSource(const SourceScript& script, HRESULT* phr) : CSource("scripted source", nullptr, CLSID_ScriptedSource, phr)
    {
        new ScriptedPin(phr, this, script); // the filter owns its pin
    }
};

ScriptedPin::ScriptedPin(HRESULT* phr, ScriptedSource* filter, const SourceScript& script)
    : CSourceStream("scripted pin", phr, filter, "Out"), m_script(script)
{
}

HRESULT ScriptedPin::FillBuffer(IMediaSample* sample)
{
    // S_FALSE tells the base class's loop that the stream is over, and the loop then sends the end
    // of stream. An empty script therefore delivers just that.
    if (m_next >= m_script.samples.size())
        return S_FALSE;
    // The position moves on before anything can fail, so an entry is used at most once per run.
    const size_t index = m_next++;
    if (m_script.beforeSample)
        m_script.beforeSample(index);
    const ScriptedSample& s = m_script.samples[index];
    // The flush is sent from the thread that also delivers the samples, so no scripted sample can
    // fall between BeginFlush and EndFlush. The new segment follows because a flush ends the old
    // one and the next sample needs a segment to belong to.
    if (s.flushBefore) {
        DeliverBeginFlush();
        DeliverEndFlush();
        DeliverNewSegment(0, MAX_TIME, 1.0);
    }
    // An explicit length overrides the payload's size. With 3 bytes of data, length -1 sends those
    // 3 bytes, length 5 sends them followed by 2 zeros, and length 2 sends the first 2.
    const LONG length = s.length >= 0 ? s.length : static_cast<LONG>(s.data.size());
    if (length > sample->GetSize())
        return E_FAIL;
    BYTE* buffer = nullptr;
    sample->GetPointer(&buffer);
    if (length > 0) {
        // The allocator hands out the same buffers again and again, so bytes of an earlier sample
        // would show through beyond the payload if the buffer were not cleared.
        std::memset(buffer, 0, static_cast<size_t>(length));
        if (!s.data.empty())
            std::memcpy(buffer, s.data.data(), std::min<size_t>(s.data.size(), static_cast<size_t>(length)));
    }
    sample->SetActualDataLength(length);
    // From here on every property is set, including the absent ones. Samples are reused like their
    // buffers, and a time, flag or media type left over from an earlier entry would otherwise
    // travel with this one.
    if (s.start) {
        REFERENCE_TIME start = *s.start;
        REFERENCE_TIME stop = s.stop.value_or(0);
        sample->SetTime(&start, s.stop ? &stop : nullptr);
    } else {
        sample->SetTime(nullptr, nullptr);
    }
    if (s.mediaTime) {
        LONGLONG a = s.mediaTime->first, b = s.mediaTime->second;
        sample->SetMediaTime(&a, &b);
    } else {
        sample->SetMediaTime(nullptr, nullptr);
    }
    sample->SetSyncPoint(s.syncPoint);
    sample->SetDiscontinuity(s.discontinuity);
    sample->SetPreroll(s.preroll);
    sample->SetMediaType(s.mediaType ? &*s.mediaType : nullptr);
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// Recording sink

class RecordingSink;

class SinkPin final : public CRenderedInputPin {
public:
    SinkPin(RecordingSink* filter, CCritSec* lock, HRESULT* phr);

    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT SetMediaType(const CMediaType* mt) override;
    HRESULT Receive(IMediaSample* sample) override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double rate) override;
    // FindPin in the filter looks for this same id; the two strings must change together.
    HRESULT QueryId(std::string* id) override
    {
        if (!id)
            return E_POINTER;
        *id = "In";
        return S_OK;
    }

private:
    RecordingSink* m_sink;
    // Set by EndOfStream and cleared by EndFlush alone, so a NewSegment without a flush leaves
    // later samples marked as late.
    bool m_afterEos = false; // streaming thread only
};

class RecordingSink final : public CBaseFilter, public IAMFilterMiscFlags {
public:
    RecordingSink(std::shared_ptr<Journal> journal, SinkOptions options, HRESULT* phr)
        : CBaseFilter("recording sink", nullptr, &m_lock, CLSID_RecordingSink, phr), m_journal(std::move(journal)),
          m_options(std::move(options))
    {
        // The pin shares the filter's lock. It forwards its reference counting to the filter, as
        // base class pins do, so the filter deletes it and nobody else may.
        m_pin = new SinkPin(this, &m_lock, phr);
    }
    ~RecordingSink() override
    {
        // The journal may live on in the test, so its uncounted event pointer has to be dropped
        // before this filter goes away.
        m_journal->SetEventSource(nullptr);
        delete m_pin;
    }

    // Both base classes bring in IUnknown. The macro sends their calls to one owner, so the object
    // has a single reference count whichever interface is held.
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IAMFilterMiscFlags)
            return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }
    ULONG GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

    int GetPinCount() override { return 1; }
    // No reference is added here, unlike in FindPin, whose caller receives a pointer it must
    // release.
    CBasePin* GetPin(int n) override { return n == 0 ? m_pin : nullptr; }
    HRESULT FindPin(const char* id, IPin** ppPin) override
    {
        if (!id || !ppPin)
            return E_POINTER;
        if (std::string(id) == "In") {
            *ppPin = m_pin;
            m_pin->AddRef();
            return S_OK;
        }
        return CBaseFilter::FindPin(id, ppPin);
    }
    HRESULT JoinFilterGraph(IFilterGraph* graph, const char* name) override
    {
        // Leaving a graph is the same call with a null graph. The pointer below then stays null
        // and the journal stops taking events.
        HRESULT hr = CBaseFilter::JoinFilterGraph(graph, name);
        IMediaEvent* events = nullptr;
        if (graph && SUCCEEDED(graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events))))
            events->Release(); // kept without a reference: the graph holds us, not the other way
        m_journal->SetEventSource(events);
        return hr;
    }

    Journal& Log() { return *m_journal; }
    const SinkOptions& Options() const { return m_options; }

private:
    CCritSec m_lock;
    SinkPin* m_pin = nullptr;
    std::shared_ptr<Journal> m_journal;
    SinkOptions m_options;
};

SinkPin::SinkPin(RecordingSink* filter, CCritSec* lock, HRESULT* phr)
    : CRenderedInputPin("recording sink pin", filter, lock, phr, "In"), m_sink(filter)
{
}

HRESULT SinkPin::CheckMediaType(const CMediaType* mt)
{
    // The test's answer is returned unchanged, so its HRESULT is the one the connecting side sees.
    if (m_sink->Options().accept)
        return m_sink->Options().accept(mt);
    return S_OK;
}

HRESULT SinkPin::SetMediaType(const CMediaType* mt)
{
    // The base class goes first so that the journal holds only a type that was really set.
    HRESULT hr = CRenderedInputPin::SetMediaType(mt);
    if (SUCCEEDED(hr))
        m_sink->Log().SetConnectionType(mt);
    return hr;
}

HRESULT SinkPin::Receive(IMediaSample* sample)
{
    // Anything but S_OK, such as the S_FALSE given during a flush, goes back upstream without an
    // entry. The journal thus lists accepted samples only.
    HRESULT hr = CRenderedInputPin::Receive(sample);
    if (hr != S_OK)
        return hr;
    m_sink->Log().TakeEvents();
    Entry e;
    e.kind = Entry::Sample;
    // The code is kept along with the times because success has two forms here: both times set, or
    // a start without a stop.
    e.timeResult = sample->GetTime(&e.start, &e.stop);
    e.hasMediaTime = sample->GetMediaTime(&e.mediaStart, &e.mediaStop) == S_OK;
    e.discontinuity = sample->IsDiscontinuity() == S_OK;
    e.syncPoint = sample->IsSyncPoint() == S_OK;
    e.preroll = sample->IsPreroll() == S_OK;
    e.length = sample->GetActualDataLength();
    if (m_sink->Options().keepData && e.length > 0) {
        BYTE* data = nullptr;
        // The bytes are copied because the buffer returns to its allocator once the sample is
        // released, while entries stay in the journal.
        if (SUCCEEDED(sample->GetPointer(&data)) && data)
            e.data.assign(data, data + e.length);
    }
    AM_MEDIA_TYPE* mt = nullptr;
    // GetMediaType answers S_OK only when a type is attached, and then allocates a copy the caller
    // must free. CMediaType makes its own copy of the format block, so freeing this one leaves the
    // entry intact.
    if (sample->GetMediaType(&mt) == S_OK && mt) {
        e.mediaType = CMediaType(*mt);
        DeleteMediaType(mt);
    }
    e.afterEndOfStream = m_afterEos;
    if (m_sink->Options().received) {
        // The entry is moved into the journal before the callback runs, so the callback gets a
        // copy. No journal lock is held at that point: the callback can read the journal, or block
        // while another thread waits on it.
        const Entry copy = e;
        m_sink->Log().Append(std::move(e));
        m_sink->Options().received(copy);
        return S_OK;
    }
    m_sink->Log().Append(std::move(e));
    return S_OK;
}

HRESULT SinkPin::EndOfStream()
{
    m_sink->Log().TakeEvents();
    Entry e;
    e.kind = Entry::EndOfStream;
    // Recorded before the base class is called, because that call can raise the sink's completion
    // event. The EndOfStream entry therefore stands ahead of the EC_COMPLETE it leads to.
    m_sink->Log().Append(std::move(e));
    m_afterEos = true;
    return CRenderedInputPin::EndOfStream();
}

HRESULT SinkPin::BeginFlush()
{
    m_sink->Log().TakeEvents();
    Entry e;
    e.kind = Entry::BeginFlush;
    m_sink->Log().Append(std::move(e));
    return CRenderedInputPin::BeginFlush();
}

HRESULT SinkPin::EndFlush()
{
    m_sink->Log().TakeEvents();
    Entry e;
    e.kind = Entry::EndFlush;
    m_sink->Log().Append(std::move(e));
    // Cleared before the base class lets samples in again, so the first sample after the flush is
    // not marked as late.
    m_afterEos = false;
    return CRenderedInputPin::EndFlush();
}

HRESULT SinkPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double rate)
{
    m_sink->Log().TakeEvents();
    Entry e;
    e.kind = Entry::NewSegment;
    e.start = tStart;
    e.stop = tStop;
    e.rate = rate;
    m_sink->Log().Append(std::move(e));
    return CRenderedInputPin::NewSegment(tStart, tStop, rate);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Scripts

ScriptedSample Timed(REFERENCE_TIME start, REFERENCE_TIME stop, LONG length)
{
    ScriptedSample s;
    s.start = start;
    s.stop = stop;
    s.length = length;
    return s;
}

ScriptedSample Untimed(LONG length)
{
    ScriptedSample s;
    s.length = length;
    return s;
}

ComPtr<IBaseFilter> CreateScriptedSource(SourceScript script)
{
    HRESULT hr = S_OK;
    auto* source = new ScriptedSource(script, &hr);
    ComPtr<IBaseFilter> filter;
    // A new base class object starts with a count of zero, and this query adds the one reference
    // the caller receives. The non-delegating form is called on the concrete class, where the
    // choice of IUnknown base is not ambiguous.
    source->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter));
    return filter;
}

ComPtr<IBaseFilter> CreateRecordingSink(std::shared_ptr<Journal> journal, SinkOptions options)
{
    HRESULT hr = S_OK;
    auto* sink = new RecordingSink(std::move(journal), std::move(options), &hr);
    ComPtr<IBaseFilter> filter;
    // Takes the first reference in the same way as for the source.
    sink->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter));
    return filter;
}

// ---------------------------------------------------------------------------------------
// Journal

Journal::Journal() = default;

Journal::~Journal() = default;

std::vector<Entry> Journal::Entries() const
{
    std::lock_guard lock(m_lock);
    return m_entries;
}

std::vector<Entry> Journal::Samples() const
{
    std::lock_guard lock(m_lock);
    std::vector<Entry> out;
    for (const Entry& e : m_entries)
        if (e.kind == Entry::Sample)
            out.push_back(e);
    return out;
}

size_t Journal::Count(Entry::Kind kind) const
{
    std::lock_guard lock(m_lock);
    return static_cast<size_t>(
        std::count_if(m_entries.begin(), m_entries.end(), [kind](const Entry& e) { return e.kind == kind; }));
}

// Looks only at events already taken from the graph. One still waiting in the queue is not found
// until TakeEvents or a wait has run.
std::vector<Entry> Journal::Events(LONG code) const
{
    std::lock_guard lock(m_lock);
    std::vector<Entry> out;
    for (const Entry& e : m_entries)
        if (e.kind == Entry::GraphEvent && e.eventCode == code)
            out.push_back(e);
    return out;
}

std::optional<CMediaType> Journal::ConnectionType() const
{
    std::lock_guard lock(m_lock);
    return m_connectionType;
}

// Keeps the connection type and the event source. Events still queued in the graph are not dropped
// either and turn up as entries at the next take.
void Journal::Clear()
{
    std::lock_guard lock(m_lock);
    m_entries.clear();
}

void Journal::Append(Entry entry)
{
    {
        std::lock_guard lock(m_lock);
        m_entries.push_back(std::move(entry));
    }
    // Notified after the lock is released, so a woken waiter does not at once block on it.
    m_changed.notify_all();
}

void Journal::SetConnectionType(const CMediaType* mt)
{
    std::lock_guard lock(m_lock);
    if (mt)
        m_connectionType = *mt;
    else
        m_connectionType.reset();
}

void Journal::SetEventSource(IMediaEvent* events)
{
    // TakeEvents holds this lock for its whole loop. Once this method returns, no thread is still
    // using the previous pointer, which is what makes an uncounted pointer workable.
    std::lock_guard lock(m_eventLock);
    m_events = events;
}

// Locks are taken in the order m_eventLock, takeLock, then m_lock inside Append. A caller that
// already holds m_lock would deadlock.
void Journal::TakeEvents()
{
    // Journals that share one graph's queue take events from it on their own threads: taking
    // and numbering under one lock keeps the queue's order across them.
    static std::mutex takeLock;
    static uint64_t taken = 0;
    std::lock_guard lock(m_eventLock);
    if (!m_events)
        return;
    std::lock_guard order(takeLock);
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // A timeout of 0 makes GetEvent return at once on an empty queue, so the streaming thread is
    // never held up here.
    while (m_events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
        Entry e;
        e.kind = Entry::GraphEvent;
        e.eventCode = code;
        e.param1 = p1;
        e.param2 = p2;
        // Counts across the whole process and is not reset between graphs or by Clear. If one
        // journal takes two events and another the next one, they are numbered 1, 2 and 3. Entries
        // that are not graph events keep 0.
        e.sequence = ++taken;
        // Releases strings or objects the parameters may refer to. The entry keeps the plain
        // numbers, so tests may compare param1 and param2 but must not use them as pointers.
        m_events->FreeEventParams(code, p1, p2);
        Append(std::move(e));
    }
}

bool Journal::WaitFor(const std::function<bool(const std::vector<Entry>&)>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Has to come before m_lock is taken, since Append locks the same non-recursive mutex.
        TakeEvents();
        std::unique_lock lock(m_lock);
        // The predicate runs with m_lock held and gets the live list. It must use its argument and
        // not call the journal's own methods, which would lock again. It is tested before the
        // deadline, so even a zero timeout looks once.
        if (done(m_entries))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Graph events do not wake us (they wait in the graph's queue until taken): look
        // again after a short while, or at once when the sink records something.
        m_changed.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    }
}

// An event already in the journal counts, so an earlier occurrence satisfies the wait immediately
// unless the journal was cleared.
bool Journal::WaitForEvent(LONG code, std::chrono::milliseconds timeout)
{
    return WaitFor(
        [code](const std::vector<Entry>& entries) {
            return std::any_of(entries.begin(), entries.end(), [code](const Entry& e) {
                return e.kind == Entry::GraphEvent && e.eventCode == code;
            });
        },
        timeout);
}

bool Journal::WaitForEndOfStream(std::chrono::milliseconds timeout)
{
    return WaitFor(
        [](const std::vector<Entry>& entries) {
            return std::any_of(entries.begin(), entries.end(),
                               [](const Entry& e) { return e.kind == Entry::EndOfStream; });
        },
        timeout);
}

// ---------------------------------------------------------------------------------------
// Graph helpers

ComPtr<IPin> FreePin(IBaseFilter* filter, PIN_DIRECTION dir)
{
    ComPtr<IEnumPins> pins;
    if (!filter || FAILED(filter->EnumPins(&pins)))
        return {};
    ComPtr<IPin> pin;
    ULONG fetched = 0;
    while (pins->Next(1, &pin, &fetched) == S_OK && fetched == 1) {
        PIN_DIRECTION d;
        pin->QueryDirection(&d);
        ComPtr<IPin> other;
        // QueryDirection alone is not enough: the explicit not-connected code is required, so a
        // pin that fails in another way is passed over.
        if (d == dir && pin->ConnectedTo(&other) == VFW_E_NOT_CONNECTED)
            return pin;
    }
    return {};
}

TestGraph::TestGraph()
{
    // When the graph cannot be created, both pointers stay null. Add then answers E_UNEXPECTED and
    // RunToCompletion answers false.
    m_graph.CoCreateInstance(CLSID_FilterGraph);
    if (m_graph)
        m_graph.QueryInterface(&m_control);
}

TestGraph::~TestGraph()
{
    // Streaming threads have to end before the members release the filters and the graph they work
    // in.
    if (m_control)
        m_control->Stop();
}

HRESULT TestGraph::Add(IBaseFilter* filter, const char* name)
{
    if (!m_graph)
        return E_UNEXPECTED;
    HRESULT hr = m_graph->AddFilter(filter, name);
    // Only filters the graph accepted are listed, in call order, because ConnectChain takes its
    // neighbours from this list.
    if (SUCCEEDED(hr))
        m_filters.emplace_back(filter);
    return hr;
}

HRESULT TestGraph::ConnectDirect(IBaseFilter* from, IBaseFilter* to, const AM_MEDIA_TYPE* mt)
{
    ComPtr<IPin> out = FreePin(from, PINDIR_OUTPUT);
    ComPtr<IPin> in = FreePin(to, PINDIR_INPUT);
    if (!out || !in)
        return VFW_E_NOT_FOUND;
    return m_graph->ConnectDirect(out, in, mt);
}

HRESULT TestGraph::Connect(IBaseFilter* from, IBaseFilter* to)
{
    ComPtr<IPin> out = FreePin(from, PINDIR_OUTPUT);
    ComPtr<IPin> in = FreePin(to, PINDIR_INPUT);
    if (!out || !in)
        return VFW_E_NOT_FOUND;
    return m_graph->Connect(out, in);
}

HRESULT TestGraph::ConnectChain()
{
    // Written as i + 1 < size because size - 1 would wrap around for an empty list. Three filters
    // give the pairs 0-1 and 1-2; fewer than two give none and S_OK. After a failure the earlier
    // connections stay in place.
    for (size_t i = 0; i + 1 < m_filters.size(); ++i) {
        HRESULT hr = ConnectDirect(m_filters[i], m_filters[i + 1]);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

bool TestGraph::RunToCompletion(Journal& journal, std::chrono::milliseconds timeout)
{
    if (!m_control || FAILED(m_control->Run()))
        return false;
    // The result is not needed: success is read from the journal below, and Stop must follow a
    // timeout or an abort as well. An EC_COMPLETE left from an earlier run ends the wait at once,
    // so clear the journal before running again.
    journal.WaitFor(
        [](const std::vector<Entry>& entries) {
            return std::any_of(entries.begin(), entries.end(), [](const Entry& e) {
                return e.kind == Entry::GraphEvent &&
                       (e.eventCode == EC_COMPLETE || e.eventCode == EC_ERRORABORT || e.eventCode == EC_USERABORT);
            });
        },
        timeout);
    m_control->Stop();
    return !journal.Events(EC_COMPLETE).empty();
}

// ---------------------------------------------------------------------------------------
// Media types

CMediaType PcmType(DWORD samplesPerSec, WORD channels, WORD bitsPerSample)
{
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Audio);
    mt.SetSubtype(&MEDIASUBTYPE_PCM);
    mt.SetFormatType(&FORMAT_WaveFormatEx);
    auto* wfx = reinterpret_cast<WAVEFORMATEX*>(mt.AllocFormatBuffer(sizeof(WAVEFORMATEX)));
    wfx->wFormatTag = WAVE_FORMAT_PCM;
    wfx->nChannels = channels;
    wfx->nSamplesPerSec = samplesPerSec;
    wfx->wBitsPerSample = bitsPerSample;
    // One block holds one sample of every channel. 44100 Hz, 2 channels and 16 bits give 2 * 16 /
    // 8 = 4 bytes per block and 176400 bytes per second, so 17640 bytes last 100 ms.
    wfx->nBlockAlign = static_cast<WORD>(channels * bitsPerSample / 8);
    wfx->nAvgBytesPerSec = samplesPerSec * wfx->nBlockAlign;
    mt.SetSampleSize(wfx->nBlockAlign);
    return mt;
}

CMediaType VideoType(const GUID& subtype, LONG width, LONG height, REFERENCE_TIME avgTimePerFrame, bool vih2,
                     DWORD aspectX, DWORD aspectY)
{
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&subtype);
    BITMAPINFOHEADER bmi;
    bmi.biSize = sizeof(BITMAPINFOHEADER);
    bmi.biWidth = width;
    bmi.biHeight = height;
    bmi.biPlanes = 1;
    if (subtype == MEDIASUBTYPE_RGB32) {
        bmi.biBitCount = 32;
    } else if (subtype == MEDIASUBTYPE_RGB24) {
        bmi.biBitCount = 24;
    } else if (subtype == MEDIASUBTYPE_YUY2) {
        bmi.biBitCount = 16;
        // For these formats the first field of the subtype GUID is the FOURCC code, which is also
        // what biCompression expects.
        bmi.biCompression = subtype.Data1;
    } else {
        // The three planes average 12 bits per pixel: 320 x 240 gives 320 * 240 * 12 / 8 = 115200
        // bytes. No row padding is counted.
        bmi.biBitCount = 12; // planar 4:2:0
        bmi.biCompression = subtype.Data1;
    }
    bmi.biSizeImage = bmi.biCompression == BI_RGB ? GetBitmapSize(&bmi)
                                                  : static_cast<DWORD>(width * std::abs(height) * bmi.biBitCount / 8);
    // The height may be negative, which marks a top-down picture. The header keeps the sign, while
    // the rectangles and sizes need the absolute value.
    const RECT rect{0, 0, width, std::abs(height)};
    if (vih2) {
        mt.SetFormatType(&FORMAT_VideoInfo2);
        auto* v = reinterpret_cast<VIDEOINFOHEADER2*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER2)));
        v->rcSource = rect;
        v->rcTarget = rect;
        v->AvgTimePerFrame = avgTimePerFrame;
        v->dwPictAspectRatioX = aspectX;
        v->dwPictAspectRatioY = aspectY;
        v->bmiHeader = bmi;
    } else {
        mt.SetFormatType(&FORMAT_VideoInfo);
        auto* v = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
        v->rcSource = rect;
        v->rcTarget = rect;
        v->AvgTimePerFrame = avgTimePerFrame;
        v->bmiHeader = bmi;
    }
    // The source reads this size when the script sets no buffer size, so its buffers hold at least
    // one whole picture.
    mt.SetSampleSize(bmi.biSizeImage);
    return mt;
}

} // namespace zorvan::graphtest
