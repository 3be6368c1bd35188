/*
 * Splits a media source into one output pin per usable stream and plays it out on threads of its
 * own. A reader thread takes packets from the demuxer, puts them into the queue of their stream's
 * pin and waits while queues are full; a thread per connected pin turns packets into samples and
 * delivers them. m_queueLock guards the queues and the stop request, m_seekLock the positions and
 * the rate, m_filterLock the pins and the filter's state. A seek never touches a demuxer that is
 * being read: the threads are joined first, and the next start does the seek.
 */
#include "platform/dshow/ffmpeg/DemuxFilter.h"

#include "platform/dshow/Allocator.h"
#include "platform/dshow/ffmpeg/CodecMap.h"
#include "platform/dshow/ffmpeg/PacketSample.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace platform::dshow::ffmpeg {

namespace {

// A pin's queue counts as full beyond these; the reader then waits (unless a pin starves) until
// every queue is down to half.
constexpr size_t kQueueBytes = 16u << 20;
// With 16 MiB allowed, packets that average less than about 41,900 bytes reach this count first,
// so it is what bounds streams of small packets.
constexpr size_t kQueuePackets = 400;
// Beyond this for all pins together the reader waits in every case.
constexpr size_t kHardCapBytes = 256u << 20;
// Packets in flight between a pin and the filter downstream.
constexpr LONG kPacketBuffers = 32;
// A file that states its length may end this much early before it counts as cut off.
constexpr REFERENCE_TIME kTruncationTolerance = 500 * MILLISECONDS;

// Data that cannot be parsed counts as a bad file and lack of memory keeps its own code;
// everything else, read errors included, becomes E_FAIL.
HRESULT ErrorFromAv(int error)
{
    if (error == AVERROR_INVALIDDATA || error == AVERROR_PATCHWELCOME)
        return VFW_E_INVALID_FILE_FORMAT;
    if (error == AVERROR(ENOMEM))
        return E_OUTOFMEMORY;
    return E_FAIL;
}

} // namespace

// ---------------------------------------------------------------------------------------
// CDemuxOutputPin

CDemuxOutputPin::CDemuxOutputPin(CDemuxFilter* filter, HRESULT* phr, const std::string& name, int stream,
                                 const CMediaType& mt)
    : CBaseOutputPin("demux output pin", filter, &filter->m_filterLock, phr, name.c_str()), m_demux(filter),
      m_stream(stream), m_type(mt), m_starves(mt.majortype == MEDIATYPE_Video || mt.majortype == MEDIATYPE_Audio)
{
}

CDemuxOutputPin::~CDemuxOutputPin()
{
    // Destroying a std::thread that is still joinable ends the process. JoinThread merely waits,
    // so the stop must have been requested before, as StopStreaming does.
    JoinThread();
}

HRESULT CDemuxOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) {
        // One pin alone offers seeking, and it hands out the filter's own interface. If several
        // did, a seek that reaches the filter through more than one renderer would flush and
        // restart it once per stream.
        if (!m_demux->IsSeekingPin(this)) {
            if (ppv)
                *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return m_demux->NonDelegatingQueryInterface(riid, ppv);
    }
    return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CDemuxOutputPin::CheckMediaType(const CMediaType* mt)
{
    if (!mt)
        return E_POINTER;
    // The format block is not compared, just the three GUIDs. S_FALSE is a success code, so a
    // caller has to compare with S_OK to notice the refusal.
    if (mt->majortype != m_type.majortype || mt->subtype != m_type.subtype || mt->formattype != m_type.formattype)
        return S_FALSE;
    return S_OK;
}

HRESULT CDemuxOutputPin::GetMediaType(int position, CMediaType* mt)
{
    if (position < 0)
        return E_INVALIDARG;
    if (position > 0)
        return VFW_S_NO_MORE_ITEMS;
    *mt = m_type;
    return S_OK;
}

HRESULT CDemuxOutputPin::DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator)
{
    if (!pin || !allocator)
        return E_POINTER;
    *allocator = nullptr;
    // Our packet allocator first: no copy, and the packet's side data reaches our decoders.
    HRESULT hr = S_OK;
    auto* packets = new CPacketAllocator(&hr);
    IMemAllocator* ours = nullptr;
    // This query takes the reference that goes to the caller on success and is released below when
    // the peer refuses the allocator.
    packets->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&ours));
    ALLOCATOR_PROPERTIES request, actual;
    request.cBuffers = kPacketBuffers;
    request.cbBuffer = 1; // nominal: each sample takes the size of its packet
    request.cbAlign = 1;
    if (SUCCEEDED(ours->SetProperties(&request, &actual)) && SUCCEEDED(pin->NotifyAllocator(ours, 1))) {
        m_packetSamples = true;
        *allocator = ours;
        return S_OK;
    }
    ours->Release();
    // FillSample goes by this flag, so it has to match the allocator agreed on: packets attached
    // to our samples, or bytes copied into foreign ones.
    m_packetSamples = false;
    return CBaseOutputPin::DecideAllocator(pin, allocator);
}

HRESULT CDemuxOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request)
{
    // Copying samples (a downstream pin that insists on its own allocator): room for the largest
    // packet we expect of this stream.
    LONG size = 256 * 1024;
    if (m_type.majortype == MEDIATYPE_Video) {
        const auto* p = CarriedCodecParameters(m_type);
        // Three bytes per pixel, held between 1 MiB and 64 MiB: 1920 x 1080 gives 6,220,800 bytes,
        // while missing parameters give 0 and so 1 MiB. The product is formed in 64 bits because
        // large dimensions would overflow an int.
        const int64_t frame = p ? int64_t(p->width) * p->height * 3 : 0;
        size = static_cast<LONG>(std::clamp<int64_t>(frame, 1 << 20, 64 << 20));
    }
    return AskForBuffers(allocator, *request, 8, size);
}

HRESULT CDemuxOutputPin::QueryId(std::string* id)
{
    if (!id)
        return E_POINTER;
    *id = Name();
    return S_OK;
}

void CDemuxOutputPin::StartThread(REFERENCE_TIME start, REFERENCE_TIME stop, double rate)
{
    m_thread = std::thread([this, start, stop, rate] { ThreadProc(start, stop, rate); });
}

void CDemuxOutputPin::JoinThread()
{
    if (m_thread.joinable())
        m_thread.join();
}

// The caller holds m_queueLock. Sizes below zero count as 0 here and again when ThreadProc takes
// the packet out, so the byte count returns to 0 with an empty queue.
void CDemuxOutputPin::Push(PacketPtr packet)
{
    m_queuedBytes += static_cast<size_t>(std::max(packet->size, 0));
    m_queue.push_back(Item{std::move(packet)});
    // The pin's thread waits only on an empty queue.
    if (m_queue.size() == 1)
        m_queued.notify_one();
}

void CDemuxOutputPin::PushEndOfStream()
{
    // The end travels through the queue as an item without a packet, so it is delivered after the
    // data before it. The flag keeps a second marker out when EndAllStreams reaches a pin that
    // already ended at the stop position.
    if (m_ended)
        return;
    m_ended = true;
    m_queue.push_back(Item{nullptr});
    if (m_queue.size() == 1)
        m_queued.notify_one();
}

bool CDemuxOutputPin::Full(bool half) const
{
    const size_t bytes = half ? kQueueBytes / 2 : kQueueBytes;
    const size_t packets = half ? kQueuePackets / 2 : kQueuePackets;
    // A pin that is not running or has died takes nothing from its queue any more. Counting it as
    // full would leave the reader waiting for space that never comes.
    return m_running && !m_dead && (m_queuedBytes > bytes || m_queue.size() > packets);
}

HRESULT CDemuxOutputPin::FillSample(IMediaSample* sample, const AVPacket& packet, REFERENCE_TIME segmentStart,
                                    bool discontinuity)
{
    HRESULT hr = S_OK;
    if (m_packetSamples) {
        IPacketSample* carrier = nullptr;
        if (FAILED(sample->QueryInterface(IPacketSample::kIID, reinterpret_cast<void**>(&carrier))))
            return E_UNEXPECTED;
        hr = static_cast<CPacketSample*>(carrier)->Attach(&packet);
        carrier->Release();
    } else {
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        const LONG size = std::min<LONG>(packet.size, sample->GetSize());
        if (size > 0)
            std::memcpy(data, packet.data, static_cast<size_t>(size));
        hr = sample->SetActualDataLength(size);
    }
    if (FAILED(hr))
        return hr;
    // Sample times count from the segment start. With a segment start of 50000000, a packet at
    // 48000000 lasting 400000 gets -2000000 to -1600000; as it ends before 0 it is marked preroll,
    // to be decoded but not shown. A duration of 0 means unknown, so no stop time is set and no
    // preroll is claimed.
    if (packet.pts != AV_NOPTS_VALUE) {
        REFERENCE_TIME start = packet.pts - segmentStart;
        REFERENCE_TIME stop = start + packet.duration;
        sample->SetTime(&start, packet.duration > 0 ? &stop : nullptr);
        sample->SetPreroll(packet.duration > 0 && stop <= 0 ? 1 : 0);
    } else {
        sample->SetTime(nullptr, nullptr);
    }
    if (packet.dts != AV_NOPTS_VALUE) {
        // The media time carries the decoding time to the decoder, where PacketFromSample can read
        // it back. It has to be a range, hence the end one unit later.
        LONGLONG dts = packet.dts - segmentStart, next = dts + 1;
        sample->SetMediaTime(&dts, &next);
    }
    sample->SetSyncPoint((packet.flags & AV_PKT_FLAG_KEY) ? 1 : 0);
    sample->SetDiscontinuity(discontinuity ? 1 : 0);
    return S_OK;
}

void CDemuxOutputPin::ThreadProc(REFERENCE_TIME start, REFERENCE_TIME stop, double rate)
{
    // The segment goes out before any sample, because FillSample makes the times relative to this
    // same start. Both stay fixed for the thread's life; a seek starts a new thread.
    DeliverNewSegment(start, stop, rate);
    bool discontinuity = true;
    for (;;) {
        Item item;
        bool wakeReader = false;
        {
            std::unique_lock lock(m_demux->m_queueLock);
            m_queued.wait(lock, [&] { return m_demux->m_stopRequested || !m_queue.empty(); });
            // The stop is tested before the queue, so packets still queued are left behind instead
            // of delivered.
            if (m_demux->m_stopRequested)
                return;
            item = std::move(m_queue.front());
            m_queue.pop_front();
            if (item.packet)
                m_queuedBytes -= static_cast<size_t>(std::max(item.packet->size, 0));
            // Worked out under the lock, since it depends on the queues; the reader is woken after
            // the lock is released so that it does not run straight into it.
            wakeReader = m_demux->ReaderMayGoOn();
        }
        if (wakeReader)
            m_demux->m_queueChanged.notify_one();
        if (!item.packet) {
            DeliverEndOfStream();
            return;
        }
        IMediaSample* sample = nullptr;
        HRESULT hr = S_OK;
        for (;;) {
            // Asking without waiting keeps the thread out of a blocking call in the allocator.
            // While no buffer is free it sleeps up to 5 ms on m_queued, which RequestStop also
            // signals, so a stop ends the wait at once.
            hr = GetDeliveryBuffer(&sample, nullptr, nullptr, AM_GBF_NOWAIT);
            if (hr != VFW_E_TIMEOUT)
                break;
            std::unique_lock lock(m_demux->m_queueLock);
            if (m_queued.wait_for(lock, std::chrono::milliseconds(5), [&] { return m_demux->m_stopRequested; }))
                return;
        }
        if (SUCCEEDED(hr))
            hr = FillSample(sample, *item.packet, start, discontinuity);
        if (SUCCEEDED(hr))
            hr = Deliver(sample);
        if (sample)
            sample->Release();
        discontinuity = false;
        if (hr != S_OK) {
            // S_FALSE: downstream wants nothing more (a flush is on its way). A failure ends this
            // stream for good; say so, and let the renderer complete.
            bool stopping;
            {
                std::lock_guard lock(m_demux->m_queueLock);
                m_dead = true;
                stopping = m_demux->m_stopRequested;
            }
            // The reader may be waiting because this pin's queue was full. A dead pin no longer
            // counts as full, so the reader has to test its condition again; later packets for
            // this pin are dropped.
            m_demux->m_queueChanged.notify_all();
            // A stop reaches the filters downstream first: their decommitted allocators and
            // stopped pins answer before this thread hears of the stop, and are no error.
            const bool downstreamStopped = hr == VFW_E_NOT_COMMITTED || hr == VFW_E_WRONG_STATE;
            if (FAILED(hr) && !stopping && !downstreamStopped) {
                m_demux->NotifyEvent(EC_ERRORABORT, hr, 0);
                DeliverEndOfStream();
            }
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------
// CDemuxFilter

CDemuxFilter::CDemuxFilter(const char* name, IUnknown* outer, REFCLSID clsid)
    : CBaseFilter(name, outer, &m_filterLock, clsid)
{
}

CDemuxFilter::~CDemuxFilter()
{
    // The threads use the pins and the demuxer, so they must be gone before either is deleted.
    StopStreaming();
    for (CDemuxOutputPin* pin : m_outputs)
        delete pin;
    for (CDemuxOutputPin* pin : m_retired)
        delete pin;
}

HRESULT CDemuxFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (riid == IID_IMediaSeeking)
        return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    if (riid == IID_IMediaPosition)
        return GetInterface(static_cast<IMediaPosition*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

int CDemuxFilter::GetPinCount()
{
    CAutoLock lock(&m_filterLock);
    return (InputPin() ? 1 : 0) + static_cast<int>(m_outputs.size());
}

CBasePin* CDemuxFilter::GetPin(int n)
{
    CAutoLock lock(&m_filterLock);
    if (n < 0)
        return nullptr;
    // With an input pin, number 0 is the input and number 1 is m_outputs[0]; without one, number 0
    // is m_outputs[0].
    if (CBasePin* input = InputPin()) {
        if (n == 0)
            return input;
        --n;
    }
    return n < static_cast<int>(m_outputs.size()) ? m_outputs[static_cast<size_t>(n)] : nullptr;
}

bool CDemuxFilter::IsSeekingPin(const CDemuxOutputPin* pin)
{
    // The first connected output is chosen, so the answer can move to another pin as connections
    // change. Without a connected output no pin offers seeking.
    CAutoLock lock(&m_filterLock);
    for (CDemuxOutputPin* output : m_outputs)
        if (output->IsConnected())
            return output == pin;
    return false;
}

HRESULT CDemuxFilter::SetDemuxer(std::unique_ptr<Demuxer> demuxer)
{
    CAutoLock lock(&m_filterLock);
    // The old demuxer and its pins go first, even if the new one then turns out to be null or to
    // have no stream that can be played. After a failure the filter has no outputs.
    ClearDemuxer();
    if (!demuxer)
        return E_POINTER;
    const AVFormatContext* ctx = demuxer->Context();
    // Indexed by the demuxer's stream number. Streams that get no pin keep a null entry, which
    // tells the reader to skip their packets.
    m_pinOfStream.assign(ctx->nb_streams, nullptr);
    int videos = 0, audios = 0, subtitles = 0;
    for (int index : demuxer->UsableStreams()) {
        const AVStream& st = demuxer->Stream(index);
        CMediaType mt;
        if (!MediaTypeFromStream(st, demuxer->IsMpegContainer(), &mt))
            continue;
        std::string name;
        int* count = nullptr;
        switch (st.codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            name = "Video";
            count = &videos;
            break;
        case AVMEDIA_TYPE_AUDIO:
            name = "Audio";
            count = &audios;
            break;
        default:
            name = "Subtitle";
            count = &subtitles;
            break;
        }
        // Numbers start with the second stream of a kind: two audio streams become "Audio" and
        // "Audio 2". QueryId answers these names, so they have to differ within the filter.
        if (++*count > 1)
            name += " " + std::to_string(*count);
        HRESULT hr = S_OK;
        auto* pin = new CDemuxOutputPin(this, &hr, name, index, mt);
        m_outputs.push_back(pin);
        m_pinOfStream[static_cast<size_t>(index)] = pin;
    }
    if (m_outputs.empty()) {
        m_pinOfStream.clear();
        return VFW_E_UNSUPPORTED_STREAM;
    }
    m_demuxer = std::move(demuxer);
    {
        CAutoLock seekLock(&m_seekLock);
        // Positions of the previous source mean nothing for this one. MAX_TIME as the stop stands
        // for playing to the end, and a fresh demuxer is read from where it stands, without a
        // seek.
        m_rtStart = 0;
        m_rtStop = MAX_TIME;
        m_rate = 1.0;
        m_needSeek = false;
    }
    IncrementPinVersion();
    return S_OK;
}

void CDemuxFilter::ClearDemuxer()
{
    CAutoLock lock(&m_filterLock);
    StopStreaming();
    for (CDemuxOutputPin* pin : m_outputs) {
        if (IPin* peer = pin->GetConnected()) {
            // Disconnecting our side gives up the pin's reference to its peer, so an extra one
            // keeps the peer alive until it has been disconnected too.
            peer->AddRef();
            pin->DisconnectInternal();
            peer->Disconnect();
            peer->Release();
        }
        // Someone outside may still hold a pointer to the pin. It is kept aside and deleted with
        // the filter instead of here.
        m_retired.push_back(pin);
    }
    if (!m_outputs.empty())
        IncrementPinVersion();
    m_outputs.clear();
    m_pinOfStream.clear();
    m_demuxer.reset();
}

HRESULT CDemuxFilter::Pause()
{
    CAutoLock lock(&m_filterLock);
    const bool wasStopped = m_State == State_Stopped;
    // The base class activates the pins first, so the allocators are ready before a thread asks
    // for a buffer. Pausing from the running state finds the threads at work and leaves them
    // alone.
    HRESULT hr = CBaseFilter::Pause();
    if (SUCCEEDED(hr) && wasStopped)
        StartStreaming();
    return hr;
}

HRESULT CDemuxFilter::Stop()
{
    CAutoLock lock(&m_filterLock);
    if (m_State == State_Stopped)
        return S_OK;
    // The request comes before the base class makes the pins inactive, so a delivery that fails
    // because of it finds m_stopRequested set and is not reported as an error. The threads are
    // joined last.
    RequestStop();
    HRESULT hr = CBaseFilter::Stop();
    StopStreaming();
    CAutoLock seekLock(&m_seekLock);
    m_needSeek = true; // the next run starts again at the current start position
    return hr;
}

void CDemuxFilter::RequestStop()
{
    {
        // Setting the flag under the lock closes the gap between a thread's test of its condition
        // and its going to sleep; otherwise the wake-up could be missed. Nothing is joined here,
        // and a second call does no harm.
        std::lock_guard lock(m_queueLock);
        m_stopRequested = true;
    }
    m_queueChanged.notify_all();
    for (CDemuxOutputPin* pin : m_outputs)
        pin->m_queued.notify_all();
}

void CDemuxFilter::StartStreaming()
{
    if (m_streaming || !m_demuxer)
        return;
    REFERENCE_TIME start, stop;
    double rate;
    {
        CAutoLock seekLock(&m_seekLock);
        // No reader runs at this point, so the demuxer can be moved without a lock of its own.
        if (m_needSeek) {
            m_demuxer->Seek(m_rtStart);
            m_needSeek = false;
        }
        start = m_rtStart;
        stop = m_rtStop == MAX_TIME ? ContentDuration() : m_rtStop;
        rate = m_rate;
    }
    {
        std::lock_guard lock(m_queueLock);
        m_stopRequested = false;
        m_readerWaiting = false;
        // Everything left from the last run is reset before any thread starts. An unconnected pin
        // gets no thread and counts as ended, so the reader neither fills its queue nor waits for
        // it.
        for (CDemuxOutputPin* pin : m_outputs) {
            pin->m_queue.clear();
            pin->m_queuedBytes = 0;
            pin->m_dead = false;
            pin->m_running = pin->IsConnected();
            pin->m_ended = !pin->m_running;
        }
    }
    for (CDemuxOutputPin* pin : m_outputs)
        if (pin->m_running)
            pin->StartThread(start, stop, rate);
    m_reader = std::thread([this] { ReadThread(); });
    m_streaming = true;
}

void CDemuxFilter::StopStreaming()
{
    if (!m_streaming)
        return;
    RequestStop();
    // Callers such as Stop hold m_filterLock during these joins, so the reader must not take that
    // lock or both would wait forever. That is why StopTime uses m_seekLock.
    if (m_reader.joinable())
        m_reader.join();
    for (CDemuxOutputPin* pin : m_outputs)
        pin->JoinThread();
    std::lock_guard lock(m_queueLock);
    for (CDemuxOutputPin* pin : m_outputs) {
        pin->m_queue.clear();
        pin->m_queuedBytes = 0;
        pin->m_running = false;
    }
    m_streaming = false;
}

bool CDemuxFilter::Throttled(bool waiting) const
{
    // Needs m_queueLock. The two limits keep the reader from switching on and off with each
    // packet: it stops at 401 packets in a queue and, testing with half the limit while it waits,
    // goes on at 200. A pin that waits for data overrides a full one, since its next packet may
    // lie behind more data for the full pin; the hard cap limits how far that goes.
    size_t total = 0;
    bool anyFull = false, anyWaiting = false;
    for (const CDemuxOutputPin* pin : m_outputs) {
        total += pin->m_queuedBytes;
        anyFull = anyFull || pin->Full(waiting);
        anyWaiting = anyWaiting || pin->Waiting();
    }
    if (total > kHardCapBytes)
        return true;
    return anyFull && !anyWaiting;
}

void CDemuxFilter::EndAllStreams()
{
    for (CDemuxOutputPin* pin : m_outputs)
        if (pin->m_running)
            pin->PushEndOfStream();
}

REFERENCE_TIME CDemuxFilter::ContentDuration()
{
    return m_demuxer ? m_demuxer->Duration() : 0;
}

REFERENCE_TIME CDemuxFilter::StopTime()
{
    CAutoLock seekLock(&m_seekLock);
    return m_rtStop;
}

void CDemuxFilter::ReadThread()
{
    PacketPtr packet = MakePacket();
    const REFERENCE_TIME duration = ContentDuration();
    REFERENCE_TIME lastEnd = kNoTime;
    bool stoppedEarly = false;
    bool damageReported = false;
    {
        std::lock_guard lock(m_queueLock);
        // With no pin running there is nobody to read for, and the thread ends before touching the
        // demuxer.
        if (std::none_of(m_outputs.begin(), m_outputs.end(), [](const CDemuxOutputPin* p) { return p->m_running; }))
            return;
    }
    for (;;) {
        {
            std::unique_lock lock(m_queueLock);
            if (!m_stopRequested && Throttled(false)) {
                m_readerWaiting = true;
                m_queueChanged.wait(lock, [&] { return m_stopRequested || !Throttled(true); });
                m_readerWaiting = false;
            }
            if (m_stopRequested)
                return;
        }
        // Pushing moves the packet away, so a new one is needed then; one that was skipped is
        // still here and is used again. A failed allocation is handled like a failed read. The
        // read happens outside m_queueLock, so the pins can go on emptying their queues meanwhile.
        if (!packet)
            packet = MakePacket();
        const int result = packet ? m_demuxer->Read(packet.get()) : AVERROR(ENOMEM);
        if (result < 0) {
            // With a declared length of 60 s, data ending at 59.6 s passes because the tolerance
            // brings it to 60.1 s, while data ending at 50 s counts as cut off. Once a pin has
            // ended at the stop position its later packets are dropped, so lastEnd no longer tells
            // where the data ends and the test is left out.
            const bool cutOff = result == AVERROR_EOF && !stoppedEarly &&
                                ((m_demuxer->DurationDeclared() && lastEnd != kNoTime &&
                                  lastEnd + kTruncationTolerance < duration) ||
                                 EndMissing());
            if (result == kErrorNothingFound) {
                // The data went on without anything to read (never written, or garbage): what
                // was read plays, and the damage is said.
                if (!damageReported)
                    NotifyEvent(EC_STREAM_ERROR_STILLPLAYING, VFW_E_INVALID_FILE_FORMAT, 0);
            } else if (result != AVERROR_EOF)
                NotifyEvent(EC_ERRORABORT, ErrorFromAv(result), 0);
            else if (cutOff)
                NotifyEvent(EC_STREAM_ERROR_STILLPLAYING, VFW_E_FILE_TOO_SHORT, 0); // what is there still plays
            std::lock_guard lock(m_queueLock);
            // Failures end the streams as well: the marker goes behind what is already queued, so
            // the pins play that out first and then deliver their end of stream.
            EndAllStreams();
            return;
        }
        const auto index = static_cast<size_t>(packet->stream_index);
        CDemuxOutputPin* pin = index < m_pinOfStream.size() ? m_pinOfStream[index] : nullptr;
        if (!pin)
            continue;
        if (((packet->flags & AV_PKT_FLAG_CORRUPT) || m_demuxer->DamageSeen()) && !damageReported) {
            damageReported = true;
            NotifyEvent(EC_STREAM_ERROR_STILLPLAYING, VFW_E_INVALID_FILE_FORMAT, 0);
        }
        // The decoding time stands in for a missing presentation time. With neither, the packet is
        // passed on and cannot end its stream.
        const REFERENCE_TIME at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        // Asked anew for each packet, so a stop position changed during playback takes effect
        // without a restart. It is read before m_queueLock is taken, so the two locks are not
        // nested.
        const REFERENCE_TIME stop = StopTime();
        bool allEnded = false;
        {
            std::lock_guard lock(m_queueLock);
            if (!pin->m_running || pin->m_ended || pin->m_dead)
                continue;
            // Reaching the stop ends this packet's stream alone; reading goes on for the others
            // until they have ended too.
            if (stop != MAX_TIME && at != AV_NOPTS_VALUE && at >= stop) {
                stoppedEarly = true;
                pin->PushEndOfStream();
            } else {
                // The latest end over all streams, kept as a maximum because presentation times
                // can step back from one packet to the next.
                if (at != AV_NOPTS_VALUE)
                    lastEnd = std::max(lastEnd == kNoTime ? at : lastEnd, at + packet->duration);
                pin->Push(std::move(packet));
            }
            allEnded = std::all_of(m_outputs.begin(), m_outputs.end(),
                                   [](const CDemuxOutputPin* p) { return !p->m_running || p->m_ended || p->m_dead; });
        }
        // The pins that still run have their end marker by now and dead ones need none, so the
        // rest of the data is left unread.
        if (allEnded)
            return;
    }
}

// ---------------------------------------------------------------------------------------
// IMediaSeeking

HRESULT CDemuxFilter::GetCapabilities(DWORD* capabilities)
{
    if (!capabilities)
        return E_POINTER;
    *capabilities = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards |
                    AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;
    return S_OK;
}

HRESULT CDemuxFilter::GetDuration(LONGLONG* duration)
{
    if (!duration)
        return E_POINTER;
    CAutoLock lock(&m_filterLock);
    if (!m_demuxer)
        return VFW_E_NOT_CONNECTED;
    *duration = ContentDuration();
    return S_OK;
}

HRESULT CDemuxFilter::GetStopPosition(LONGLONG* stop)
{
    if (!stop)
        return E_POINTER;
    // Where both locks are needed, m_filterLock is taken first; the opposite order could deadlock
    // with SetPositions.
    CAutoLock lock(&m_filterLock);
    CAutoLock seekLock(&m_seekLock);
    *stop = m_rtStop == MAX_TIME && m_demuxer ? ContentDuration() : m_rtStop;
    return S_OK;
}

HRESULT CDemuxFilter::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags)
{
    const DWORD startBits = currentFlags & AM_SEEKING_PositioningBitsMask;
    const DWORD stopBits = stopFlags & AM_SEEKING_PositioningBitsMask;
    if ((startBits && !current) || (stopBits && !stop))
        return E_POINTER;
    CAutoLock lock(&m_filterLock);
    if (!m_demuxer)
        return VFW_E_NOT_CONNECTED;
    const REFERENCE_TIME duration = ContentDuration();
    {
        CAutoLock seekLock(&m_seekLock);
        if (stopBits) {
            const REFERENCE_TIME oldStop = m_rtStop == MAX_TIME ? duration : m_rtStop;
            REFERENCE_TIME value = stopBits == AM_SEEKING_AbsolutePositioning ? *stop : oldStop + *stop;
            // An incremental stop counts from the start position, the one given in this call if
            // there is one. With a start of 100000000 and an increment of 50000000 the stop
            // becomes 150000000. The stop is handled before the start, so m_rtStart still holds
            // the old value here.
            if (stopBits == AM_SEEKING_IncrementalPositioning)
                value = (startBits ? *current : m_rtStart) + *stop;
            // A stop at or past a known duration is kept as MAX_TIME, so the reader runs to the
            // real end of the data even if that lies beyond the stated length.
            m_rtStop = (duration > 0 && value >= duration) ? MAX_TIME : std::max<REFERENCE_TIME>(value, 0);
            if (stopFlags & AM_SEEKING_ReturnTime)
                *stop = m_rtStop == MAX_TIME ? duration : m_rtStop;
        }
        // A new stop alone needs no flush, as the reader asks for it with each packet.
        if (!startBits)
            return S_OK;
        REFERENCE_TIME value = startBits == AM_SEEKING_AbsolutePositioning ? *current : m_rtStart + *current;
        m_rtStart = std::clamp<REFERENCE_TIME>(value, 0, duration > 0 ? duration : value);
        // The demuxer may be in use by the reader right now, so the seek is just noted here and
        // done by StartStreaming.
        m_needSeek = true;
        if (currentFlags & AM_SEEKING_ReturnTime)
            *current = m_rtStart;
    }
    if (m_State == State_Stopped)
        return S_OK;
    // Active: flush what is on its way, read again from the new position.
    for (CDemuxOutputPin* pin : m_outputs)
        if (pin->IsConnected())
            pin->DeliverBeginFlush();
    // The flush has to begin before the join, because it makes deliveries blocked downstream
    // return, and to end after it, so that no old sample slips in behind the flush. The new
    // threads then open a new segment.
    StopStreaming();
    for (CDemuxOutputPin* pin : m_outputs)
        if (pin->IsConnected())
            pin->DeliverEndFlush();
    StartStreaming();
    return S_OK;
}

HRESULT CDemuxFilter::GetPositions(LONGLONG* current, LONGLONG* stop)
{
    CAutoLock lock(&m_filterLock);
    CAutoLock seekLock(&m_seekLock);
    // This is the start position last set, not the point that playback has reached.
    if (current)
        *current = m_rtStart;
    if (stop)
        *stop = m_rtStop == MAX_TIME && m_demuxer ? ContentDuration() : m_rtStop;
    return S_OK;
}

HRESULT CDemuxFilter::GetAvailable(LONGLONG* earliest, LONGLONG* latest)
{
    CAutoLock lock(&m_filterLock);
    if (earliest)
        *earliest = 0;
    if (latest)
        *latest = m_demuxer ? ContentDuration() : 0;
    return S_OK;
}

HRESULT CDemuxFilter::SetRate(double rate)
{
    if (rate <= 0)
        return E_INVALIDARG;
    CAutoLock seekLock(&m_seekLock);
    // Just stored: the pins' threads receive the rate when they start and pass it on with their
    // segment, so a change during playback shows after the next start or seek.
    m_rate = rate;
    return S_OK;
}

HRESULT CDemuxFilter::GetRate(double* rate)
{
    if (!rate)
        return E_POINTER;
    CAutoLock seekLock(&m_seekLock);
    *rate = m_rate;
    return S_OK;
}

} // namespace platform::dshow::ffmpeg
