/*
 * Provides small DirectShow filters that play a script instead of real media and records what
 * arrives at the end of the graph. The source turns each StreamScript into an output pin whose
 * worker thread stamps and fills the samples; a converter or a pass-through may sit in between,
 * and the renderer writes samples, flushes and ends of stream to a RenderLog. The logs are locked
 * because streaming threads write them while tests read. RegisterFakeFilters has to run before
 * these filters can be created by class id, and renderers created that way write to two shared
 * logs.
 */
#include "platform/dshow/tests/FakeFilters.h"

#include "tests/support/TestSupport.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace fakes {

namespace win = platform::win;

namespace {

constexpr LONG kWidth = 16;
constexpr LONG kHeight = 16;
// 16 by 16 pixels of 4 bytes make 1024 bytes. A row of 64 bytes needs no padding.
constexpr LONG kFrameBytes = kWidth * kHeight * 4;
// Room for 256 stereo blocks of 4 bytes, whatever frame length the script asks for.
constexpr LONG kAudioBytes = 1024;

class FakeSource;

// One output pin with its own worker thread. The base class calls OnThreadStartPlay when streaming
// starts and then FillBuffer again and again, until it returns S_FALSE at the end of the stream or
// the thread is told to stop.
class FakeStream final : public CSourceStream {
public:
    FakeStream(HRESULT* phr, FakeSource* filter, const StreamScript& script, int index);

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    // The pin offers the script's type and nothing else, so every position but 0 ends the list.
    HRESULT GetMediaType(int position, CMediaType* mt) override
    {
        if (position != 0)
            return VFW_S_NO_MORE_ITEMS;
        *mt = MakeType(m_script);
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override
    {
        // Starting from the request keeps the alignment and prefix that the other side asked for;
        // only count and size are replaced.
        ALLOCATOR_PROPERTIES want = *request, actual;
        want.cBuffers = m_script.buffers;
        want.cbBuffer = m_script.kind == StreamScript::Video ? kFrameBytes : kAudioBytes;
        return allocator->SetProperties(&want, &actual);
    }
    HRESULT OnThreadStartPlay() override;
    HRESULT FillBuffer(IMediaSample* sample) override;
    // A seek: flush downstream and start again from the new position.
    void Restart();

private:
    // A plain pointer without a reference: the filter owns the pin, and a counted one would keep
    // both alive for ever.
    FakeSource* m_source;
    StreamScript m_script;
    int m_index;
    // Counts frames since the last seek, not since the start of the stream. FillBuffer adds the
    // seek position when it checks for the end.
    int m_next = 0;
    // Marks the first sample after each start of streaming and is cleared once a sample has
    // carried it.
    bool m_discontinuity = true;
};

class FakeSource final : public CSource, public CSourceSeeking, public IFileSourceFilter {
public:
    // An empty gate lets the streams run freely. With a gate, each sample waits for it to be
    // signalled.
    FakeSource(std::vector<StreamScript> streams, win::Handle gate, HRESULT* phr)
        : CSource("fake source", nullptr, CLSID_FakeSource, phr),
          CSourceSeeking("fake source seeking", CSource::GetOwner(), phr, &m_seekLock), m_gate(std::move(gate))
    {
        m_dwSeekingCaps |= AM_SEEKING_CanSeekAbsolute;
        MakePins(streams, phr);
    }

    // Several bases bring in the IUnknown methods. These overrides send all of them to one owner,
    // so there is a single reference count whichever interface is used.
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return CSource::GetOwner()->QueryInterface(riid, ppv); }
    ULONG AddRef() override { return CSource::GetOwner()->AddRef(); }
    ULONG Release() override { return CSource::GetOwner()->Release(); }
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IFileSourceFilter)
            return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
        if (riid == IID_IMediaSeeking)
            return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
        return CSource::NonDelegatingQueryInterface(riid, ppv);
    }

    // Reads one stream per line after the header. The line "video 10 40 FAKV" gives ten compressed
    // frames of 40 ms each. Any kind but "audio" is taken as video, and any video subtype but
    // "FAKV" as RGB32.
    HRESULT Load(const char* fileName, const AM_MEDIA_TYPE*) override
    {
        std::ifstream in(fileName);
        std::string line;
        // Reading a line also fails when the file cannot be opened, so a missing file and a wrong
        // header give the same error.
        if (!std::getline(in, line) || line.rfind("FAKEMEDIA", 0) != 0)
            return VFW_E_INVALID_FILE_FORMAT;
        std::vector<StreamScript> streams;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string kind, subtype;
            int frames = 0, ms = 0;
            words >> kind >> frames >> ms >> subtype;
            StreamScript s;
            s.kind = kind == "audio" ? StreamScript::Audio : StreamScript::Video;
            s.subtype = s.kind == StreamScript::Audio ? MEDIASUBTYPE_PCM
                        : subtype == "FAKV"           ? MEDIASUBTYPE_FakeCompressed
                                                      : MEDIASUBTYPE_RGB32;
            s.frames = frames;
            s.frameDuration = ms * MILLISECONDS;
            streams.push_back(s);
        }
        HRESULT hr = S_OK;
        MakePins(streams, &hr);
        m_file = fileName;
        return hr;
    }
    // Before Load the name is empty and the call still succeeds. The media type is optional and
    // comes back blank.
    HRESULT GetCurFile(std::string* fileName, AM_MEDIA_TYPE* mt) override
    {
        if (!fileName)
            return E_POINTER;
        *fileName = m_file;
        if (mt)
            *mt = AM_MEDIA_TYPE{};
        return S_OK;
    }

    // Copies all three values under one lock, so that a streaming thread cannot pair a new start
    // with an old stop.
    void Positions(REFERENCE_TIME* start, REFERENCE_TIME* stop, double* rate)
    {
        CAutoLock lock(&m_seekLock);
        *start = m_rtStart;
        *stop = m_rtStop;
        *rate = m_dRateSeeking;
    }
    const win::Handle& Gate() const { return m_gate; }

protected:
    // Restarts the pins so that they count from the new position. It does not take the seek lock:
    // Restart waits for the worker thread, and that thread needs the same lock in Positions.
    HRESULT ChangeStart() override
    {
        for (int i = 0; i < m_iPins; ++i)
            static_cast<FakeStream*>(m_paStreams[i])->Restart();
        return S_OK;
    }
    // A new stop also flushes and plays again from the current start position.
    HRESULT ChangeStop() override { return ChangeStart(); }
    // Nothing is restarted for a new rate. It is read when streaming next starts and goes out with
    // the new segment.
    HRESULT ChangeRate() override { return S_OK; }

private:
    // The source is as long as its longest stream: ten frames of 40 ms next to five of 100 ms give
    // 500 ms. The stop position is set to the same value, so a source that was never sought plays
    // to its end.
    void MakePins(const std::vector<StreamScript>& streams, HRESULT* phr)
    {
        REFERENCE_TIME duration = 0;
        for (size_t i = 0; i < streams.size(); ++i) {
            // The base constructor adds the pin to the filter's list, so the pointer need not be
            // kept here.
            new FakeStream(phr, this, streams[i], static_cast<int>(i)); // the filter owns its pins
            duration = std::max(duration, streams[i].frames * streams[i].frameDuration);
        }
        CAutoLock lock(&m_seekLock);
        m_rtDuration = duration;
        m_rtStop = duration;
    }

    CCritSec m_seekLock;
    win::Handle m_gate;
    std::string m_file;
};

FakeStream::FakeStream(HRESULT* phr, FakeSource* filter, const StreamScript& script, int index)
    : CSourceStream("fake stream", phr, filter, index == 0 ? "Out0" : ("Out" + std::to_string(index)).c_str()),
      m_source(filter), m_script(script), m_index(index)
{
}

HRESULT FakeStream::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    // Only the first pin answers seeking, as splitters do: the graph reaches the source once.
    if (riid == IID_IMediaSeeking && m_index == 0)
        return m_source->NonDelegatingQueryInterface(riid, ppv);
    return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

// Runs on the worker thread each time streaming starts, also after a seek. The segment has to go
// out before the first sample, because the sample times count from its start.
HRESULT FakeStream::OnThreadStartPlay()
{
    REFERENCE_TIME start, stop;
    double rate;
    m_source->Positions(&start, &stop, &rate);
    m_discontinuity = true;
    return DeliverNewSegment(start, stop, rate);
}

// Sample times count from the segment start. With ten frames of 40 ms and a seek to 200 ms, the
// samples are stamped 0, 40, 80, 120 and 160; the next would start at 200 + 200 = 400, the end, so
// the stream finishes after five.
HRESULT FakeStream::FillBuffer(IMediaSample* sample)
{
    // The thread waits for the gate or for a request from its owner, whichever comes first.
    // Waiting for the gate alone would hold up a stop or a seek while the gate is closed.
    if (m_source->Gate()) {
        const win::Handle waits[2] = {m_source->Gate(), GetRequestHandle()};
        if (win::WaitForMultipleObjects(waits, false, 30000) == win::WAIT_TIMEOUT)
            return E_ABORT;
    }
    REFERENCE_TIME start, stop;
    double rate;
    m_source->Positions(&start, &stop, &rate);
    // A stream may be shorter than the source as a whole, so its own length limits it as well as
    // the stop position.
    const REFERENCE_TIME end = std::min<REFERENCE_TIME>(stop, m_script.frames * m_script.frameDuration);
    REFERENCE_TIME t = m_next * m_script.frameDuration;
    if (start + t >= end)
        return S_FALSE;
    REFERENCE_TIME e = t + m_script.frameDuration;
    sample->SetTime(&t, &e);
    sample->SetSyncPoint(1);
    sample->SetDiscontinuity(m_discontinuity ? 1 : 0);
    m_discontinuity = false;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    // Every byte holds the frame number, so the content tells which frame it is. The number wraps
    // at 256, and frame 257 looks like frame 1.
    std::memset(data, m_next & 0xFF, static_cast<size_t>(sample->GetSize()));
    sample->SetActualDataLength(sample->GetSize());
    ++m_next;
    return S_OK;
}

// The order of these steps matters. The begin-flush frees a worker that is blocked downstream, so
// that Stop can return. The end-flush waits until the worker has stopped, or an old sample could
// follow it. The frame counter is reset while no FillBuffer runs, and Pause then starts the stream
// with a new segment.
void FakeStream::Restart()
{
    // With no worker thread, nothing is on its way downstream, so there is nothing to flush and
    // resetting the counter is enough.
    if (!ThreadExists()) {
        m_next = 0;
        return;
    }
    DeliverBeginFlush();
    Stop();
    DeliverEndFlush();
    m_next = 0;
    Pause();
}

// Converts the made-up compressed video into RGB32 of the same size.
class FakeConverter final : public CTransformFilter {
public:
    FakeConverter() : CTransformFilter("fake converter", nullptr, CLSID_FakeConverter) {}
    HRESULT CheckInputType(const CMediaType* mt) override
    {
        return (mt->majortype == MEDIATYPE_Video && mt->subtype == MEDIASUBTYPE_FakeCompressed &&
                mt->formattype == FORMAT_VideoInfo)
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // The input was already checked by CheckInputType, so only the output side is looked at.
    HRESULT CheckTransform(const CMediaType*, const CMediaType* out) override
    {
        return (out->majortype == MEDIATYPE_Video && out->subtype == MEDIASUBTYPE_RGB32 &&
                out->formattype == FORMAT_VideoInfo)
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // The output type is built from a default script, which works because the frame size is the
    // same constant for every script.
    HRESULT GetMediaType(int position, CMediaType* mt) override
    {
        if (position != 0)
            return VFW_S_NO_MORE_ITEMS;
        StreamScript s;
        s.subtype = MEDIASUBTYPE_RGB32;
        *mt = MakeType(s);
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override
    {
        ALLOCATOR_PROPERTIES want = *request, actual;
        want.cBuffers = 2;
        want.cbBuffer = kFrameBytes;
        return allocator->SetProperties(&want, &actual);
    }
    HRESULT Transform(IMediaSample* in, IMediaSample* out) override
    {
        BYTE* from = nullptr;
        BYTE* to = nullptr;
        in->GetPointer(&from);
        out->GetPointer(&to);
        // The smaller of the data present and the room available is copied, so neither buffer is
        // overrun. The bytes stay the same, and the frame number can still be read after the
        // conversion.
        const LONG length = std::min(in->GetActualDataLength(), out->GetSize());
        std::memcpy(to, from, static_cast<size_t>(length));
        out->SetActualDataLength(length);
        return S_OK;
    }
};

// Accepts every type and passes on the very sample it was given, so no data is copied in
// Transform.
class FakePassThrough final : public CTransInPlaceFilter {
public:
    explicit FakePassThrough(HRESULT* phr) : CTransInPlaceFilter("fake pass-through", nullptr, CLSID_FakePassThrough, phr) {}
    HRESULT CheckInputType(const CMediaType*) override { return S_OK; }
    HRESULT Transform(IMediaSample*) override { return S_OK; }
};

class FakeRenderer final : public CBaseRenderer {
public:
    FakeRenderer(StreamScript::Kind kind, RenderLog* log, HRESULT* phr, IReferenceClock* clock = nullptr)
        : CBaseRenderer(kind == StreamScript::Video ? CLSID_FakeVideoRenderer : CLSID_FakeAudioRenderer,
                        "fake renderer", nullptr, phr),
          m_kind(kind), m_log(log), m_clock(clock)
    {
    }
    // The clock's own interface is handed out, so a graph that looks for a clock among its filters
    // can find the one given to this renderer. Without one, the question goes to the base class.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IReferenceClock && m_clock)
            return m_clock->QueryInterface(riid, ppv);
        return CBaseRenderer::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT CheckMediaType(const CMediaType* mt) override
    {
        if (m_kind == StreamScript::Video)
            return (mt->majortype == MEDIATYPE_Video && mt->subtype == MEDIASUBTYPE_RGB32 &&
                    mt->formattype == FORMAT_VideoInfo)
                       ? S_OK
                       : E_FAIL;
        return (mt->majortype == MEDIATYPE_Audio && mt->subtype == MEDIASUBTYPE_PCM) ? S_OK : E_FAIL;
    }
    HRESULT DoRenderSample(IMediaSample* sample) override
    {
        RenderedSample r{};
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        // Only the address is logged. The allocator may fill the buffer again later, so the
        // address serves to compare buffers and not to read their content.
        r.buffer = data;
        REFERENCE_TIME stop;
        sample->GetTime(&r.start, &stop);
        // Start time and segment start together give the place in the stream: a sample at 40 ms in
        // a segment from 200 ms is the frame at 240 ms.
        r.segmentStart = m_pInputPin->CurrentStartTime();
        r.discontinuity = sample->IsDiscontinuity() == S_OK;
        m_log->AddSample(r);
        return S_OK;
    }
    // The flush is logged before the base class acts on it, so its mark counts the samples
    // rendered up to the moment it arrived.
    HRESULT BeginFlush() override
    {
        m_log->AddFlush();
        return CBaseRenderer::BeginFlush();
    }
    // Logs the arrival of the end of stream, which can come before the base class reports the end
    // of playback.
    HRESULT EndOfStream() override
    {
        m_log->AddEndOfStream();
        return CBaseRenderer::EndOfStream();
    }

private:
    StreamScript::Kind m_kind;
    RenderLog* m_log;
    ComPtr<IReferenceClock> m_clock;
};

// Renderers created by class id have no way to be given a log, so they write to these two. They
// last as long as the process and gather from every graph until they are reset.
RenderLog g_sharedVideo;
RenderLog g_sharedAudio;

} // namespace

// Builds the full media type for a script. Audio comes out as the same PCM format for every
// script, and the size of video frames is fixed too.
CMediaType MakeType(const StreamScript& script)
{
    CMediaType mt;
    if (script.kind == StreamScript::Audio) {
        mt.SetType(&MEDIATYPE_Audio);
        mt.SetSubtype(&MEDIASUBTYPE_PCM);
        mt.SetFormatType(&FORMAT_WaveFormatEx);
        mt.SetSampleSize(4);
        auto* wfx = reinterpret_cast<WAVEFORMATEX*>(mt.AllocFormatBuffer(sizeof(WAVEFORMATEX)));
        // The fields have to agree with each other: 2 channels of 2 bytes make a block of 4, and
        // 8000 blocks a second make 32000 bytes.
        wfx->wFormatTag = WAVE_FORMAT_PCM;
        wfx->nChannels = 2;
        wfx->nSamplesPerSec = 8000;
        wfx->wBitsPerSample = 16;
        wfx->nBlockAlign = 4;
        wfx->nAvgBytesPerSec = 32000;
        return mt;
    }
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&script.subtype);
    mt.SetFormatType(&FORMAT_VideoInfo);
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    vih->AvgTimePerFrame = script.frameDuration;
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = kWidth;
    vih->bmiHeader.biHeight = kHeight;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = 32;
    // The first field of a subtype made from a four-character code is that code, which is what
    // biCompression needs. Compressed frames differ in size and may depend on each other, while
    // RGB32 frames have one fixed size.
    if (script.subtype == MEDIASUBTYPE_FakeCompressed) {
        vih->bmiHeader.biCompression = script.subtype.Data1;
        mt.SetVariableSize();
        mt.SetTemporalCompression(1);
    } else {
        vih->bmiHeader.biSizeImage = kFrameBytes;
        mt.SetSampleSize(kFrameBytes);
    }
    return mt;
}

void RenderLog::AddSample(const RenderedSample& s)
{
    std::lock_guard lock(m_lock);
    m_samples.push_back(s);
}

// The mark is the number of samples logged so far. A flush after three samples gives the mark 3,
// which is also the index of the first sample after the flush.
void RenderLog::AddFlush()
{
    std::lock_guard lock(m_lock);
    ++m_flushes;
    m_flushMarks.push_back(m_samples.size());
}

std::vector<size_t> RenderLog::FlushMarks() const
{
    std::lock_guard lock(m_lock);
    return m_flushMarks;
}

void RenderLog::AddEndOfStream()
{
    std::lock_guard lock(m_lock);
    ++m_eos;
}

// Returns a copy, so the caller can go through it without the lock while the renderer goes on
// adding samples.
std::vector<RenderedSample> RenderLog::Samples() const
{
    std::lock_guard lock(m_lock);
    return m_samples;
}

int RenderLog::Flushes() const
{
    std::lock_guard lock(m_lock);
    return m_flushes;
}

int RenderLog::EndsOfStream() const
{
    std::lock_guard lock(m_lock);
    return m_eos;
}

size_t RenderLog::SampleCount() const
{
    std::lock_guard lock(m_lock);
    return m_samples.size();
}

// Everything is cleared under one lock, so no reader finds flush marks that point past an emptied
// list.
void RenderLog::Reset()
{
    std::lock_guard lock(m_lock);
    m_samples.clear();
    m_flushes = 0;
    m_flushMarks.clear();
    m_eos = 0;
}

RenderLog& SharedLog(StreamScript::Kind kind)
{
    return kind == StreamScript::Video ? g_sharedVideo : g_sharedAudio;
}

void ResetSharedLogs()
{
    g_sharedVideo.Reset();
    g_sharedAudio.Reset();
}

ComPtr<IBaseFilter> CreateFakeSource(const std::vector<StreamScript>& streams, platform::win::Handle gate)
{
    HRESULT hr = S_OK;
    auto* source = new FakeSource(streams, std::move(gate), &hr);
    ComPtr<IBaseFilter> filter;
    // A new filter starts without a reference. This query takes the first one and leaves the smart
    // pointer as the only owner.
    source->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter));
    return filter;
}

// The filter keeps the bare log pointer, so the caller's log has to outlive it. The clock is held
// with a reference.
ComPtr<IBaseFilter> CreateFakeRenderer(StreamScript::Kind kind, RenderLog* log, IReferenceClock* clock)
{
    HRESULT hr = S_OK;
    auto* renderer = new FakeRenderer(kind, log, &hr, clock);
    ComPtr<IBaseFilter> filter;
    renderer->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter));
    return filter;
}

// Writes the format that Load reads: ten RGB32 frames of 40 ms become "video 10 40 RGB32". Lengths
// are cut to whole milliseconds, so 333333 units come back as 33 ms. Audio lines carry no subtype
// because Load gives them PCM.
void WriteFakeMedia(const std::string& path, const std::vector<StreamScript>& streams)
{
    std::ostringstream text;
    text << "FAKEMEDIA\n";
    for (const auto& s : streams) {
        text << (s.kind == StreamScript::Audio ? "audio " : "video ") << s.frames << ' '
             << s.frameDuration / MILLISECONDS;
        if (s.kind == StreamScript::Video)
            text << (s.subtype == MEDIASUBTYPE_FakeCompressed ? " FAKV" : " RGB32");
        text << '\n';
    }
    zorvan::test::WriteFile(path, text.str());
}

void RegisterFakeFilters()
{
    // The initialiser of a local static runs once, even when several threads arrive together, so
    // repeated calls do not register the filters twice.
    static const bool once = [] {
        FilterRegistration source;
        source.clsid = CLSID_FakeSource;
        source.name = "Fake Source";
        source.pins = {RegFilterPin{true, {}}};
        source.extensions = {".fake"};
        // Makes the same test of the first line as Load, so a file chosen here is not refused
        // there for its header.
        source.checkFile = [](const std::string& path) {
            std::ifstream in(path);
            std::string first;
            return std::getline(in, first) && first.rfind("FAKEMEDIA", 0) == 0;
        };
        // The new source has no pins and no gate; its pins come with Load. The cast names the base
        // to go through because CUnknown can be reached by more than one.
        source.create = [](IUnknown*, HRESULT* phr) -> CUnknown* {
            return static_cast<CSource*>(new FakeSource({}, {}, phr));
        };
        RegisterFilter(source);

        FilterRegistration converter;
        converter.clsid = CLSID_FakeConverter;
        converter.name = "Fake Converter";
        converter.pins = {RegFilterPin{false, {{MEDIATYPE_Video, MEDIASUBTYPE_FakeCompressed}}},
                          RegFilterPin{true, {{MEDIATYPE_Video, MEDIASUBTYPE_RGB32}}}};
        converter.create = [](IUnknown*, HRESULT*) -> CUnknown* { return new FakeConverter; };
        RegisterFilter(converter);

        FilterRegistration video;
        video.clsid = CLSID_FakeVideoRenderer;
        video.name = "Fake Video Renderer";
        video.pins = {RegFilterPin{false, {{MEDIATYPE_Video, MEDIASUBTYPE_RGB32}}}};
        video.create = [](IUnknown*, HRESULT* phr) -> CUnknown* {
            return new FakeRenderer(StreamScript::Video, &g_sharedVideo, phr);
        };
        RegisterFilter(video);

        FilterRegistration audio;
        audio.clsid = CLSID_FakeAudioRenderer;
        audio.name = "Fake Audio Renderer";
        // Being in the audio renderer category as well lets the device enumerator list this filter
        // there.
        audio.categories = {CLSID_LegacyAmFilterCategory, CLSID_AudioRendererCategory};
        audio.pins = {RegFilterPin{false, {{MEDIATYPE_Audio, MEDIASUBTYPE_PCM}}}};
        audio.create = [](IUnknown*, HRESULT* phr) -> CUnknown* {
            return new FakeRenderer(StreamScript::Audio, &g_sharedAudio, phr);
        };
        RegisterFilter(audio);

        FilterRegistration passThrough;
        passThrough.clsid = CLSID_FakePassThrough;
        passThrough.name = "Fake Pass-Through";
        // This filter takes any type, so with an ordinary merit the graph could put it into every
        // connection it builds. At this merit it is used only when it is added by hand.
        passThrough.merit = MERIT_DO_NOT_USE;
        passThrough.pins = {RegFilterPin{false, {}}, RegFilterPin{true, {}}};
        passThrough.create = [](IUnknown*, HRESULT* phr) -> CUnknown* { return new FakePassThrough(phr); };
        RegisterFilter(passThrough);
        return true;
    }();
    (void)once;
}

// Finds the pin with the given place among the pins of one direction. The count goes down only for
// pins of that direction, so index 1 with PINDIR_OUTPUT is the second output even if inputs come
// in between. The result is null when there are too few.
ComPtr<IPin> PinOf(IBaseFilter* filter, PIN_DIRECTION dir, int index)
{
    ComPtr<IEnumPins> e;
    filter->EnumPins(&e);
    IPin* pin = nullptr;
    while (e->Next(1, &pin, nullptr) == S_OK) {
        // A reference of its own is taken before the enumerator's is given back, so skipped pins
        // are released and the one returned stays alive.
        ComPtr<IPin> held(pin);
        pin->Release();
        PIN_DIRECTION d;
        held->QueryDirection(&d);
        if (d == dir && index-- == 0)
            return held;
    }
    return nullptr;
}

} // namespace fakes
