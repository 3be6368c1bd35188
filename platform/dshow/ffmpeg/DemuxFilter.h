#pragma once
// The demultiplexing half shared by the splitters and the ASF reader: one output pin per
// usable stream of a Demuxer, a reading thread, a delivery thread per output pin, and seeking.
//
// Threads and queues
// - While the filter is active (paused or running) one thread reads packets and queues each on
//   the pin of its stream; each connected pin has a thread that sends NewSegment, then
//   delivers its queue, then EndOfStream. The per-pin threads keep one stream from holding up
//   another (a paused renderer blocks its own pin only).
// - The reader waits while some pin's queue is full and no pin waits for data, so a file with
//   its streams far apart still reaches every renderer; a hard cap bounds the memory. Once it
//   waits it reads again only when every queue is down to half (or a pin starves), so that the
//   reader and the delivery threads hand over in batches instead of a wake-up per packet.
// - All queues share one lock; each pin's thread waits on a condition of its own, told only
//   when its queue gets a packet after being empty, and the reader on the filter's condition,
//   told only when what it waits for has come. No thread holds the filter lock while it waits
//   on them, and the streaming threads never take the filter lock.
// - Stop, a seek and the destructor end the threads (they notice the stop flag, and the
//   delivery threads poll for buffers instead of blocking on the allocator).
//
// Errors travel as graph events: a read error ends every stream after EC_ERRORABORT; a
// container that states its length but ends early (a cut-off file) gives
// EC_STREAM_ERROR_STILLPLAYING (VFW_E_FILE_TOO_SHORT) when the reading ends, and what was read
// still plays to the end; a damaged packet (a damaged time among them) gives one
// EC_STREAM_ERROR_STILLPLAYING, and so does data that goes on without anything to read, which
// ends every stream.
//
// Seeking: every stream's chain reaches the filter's IMediaSeeking through the first connected
// output pin (the others answer E_NOINTERFACE, so the graph moves the source once). Positions
// are 100-ns media times from the start of the file.
#include "platform/dshow/BaseFilter.h"
#include "platform/dshow/MediaPosition.h"
#include "platform/dshow/ffmpeg/Demuxer.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::dshow::ffmpeg {

class CDemuxFilter;

class CDemuxOutputPin final : public CBaseOutputPin {
public:
    CDemuxOutputPin(CDemuxFilter* filter, HRESULT* phr, const std::string& name, int stream, const CMediaType& mt);
    ~CDemuxOutputPin() override;

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT GetMediaType(int position, CMediaType* mt) override;
    HRESULT DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator) override;
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
    HRESULT QueryId(std::string* id) override;

    int Stream() const { return m_stream; }

private:
    friend class CDemuxFilter;
    struct Item {
        PacketPtr packet; // null: end of stream
    };

    // Filter side (under the filter's queue lock unless noted).
    void StartThread(REFERENCE_TIME start, REFERENCE_TIME stop, double rate); // no lock
    void JoinThread();                                                         // no lock
    void Push(PacketPtr packet);
    void PushEndOfStream();
    // Beyond the queue's length; `half`: beyond half of it (what a waiting reader waits below).
    bool Full(bool half = false) const;
    // A sound or picture stream whose thread has nothing to deliver (subtitles are sparse and
    // never hold the reader back).
    bool Waiting() const { return m_running && !m_ended && !m_dead && m_starves && m_queue.empty(); }

    void ThreadProc(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);
    HRESULT FillSample(IMediaSample* sample, const AVPacket& packet, REFERENCE_TIME segmentStart, bool discontinuity);

    CDemuxFilter* m_demux;
    int m_stream;
    CMediaType m_type;
    bool m_packetSamples = false; // the downstream pin took our packet allocator
    bool m_starves;               // audio or video

    std::deque<Item> m_queue;
    size_t m_queuedBytes = 0;
    bool m_running = false; // a delivery thread is active
    bool m_ended = false;   // end of stream queued (nothing more is read for it)
    bool m_dead = false;    // downstream stopped taking samples
    std::condition_variable m_queued; // a packet or the end queued, or a stop requested
    std::thread m_thread;
};

class CDemuxFilter : public CBaseFilter, public CMediaTimeSeeking, public CMediaPositionFromSeeking<CDemuxFilter> {
public:
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    HRESULT Pause() override;
    HRESULT Stop() override;

    // IMediaSeeking (the rest is CMediaTimeSeeking's)
    DECLARE_IMEDIASEEKING_POSITIONS

    // The pin that answers IMediaSeeking for the filter: the first connected output pin.
    bool IsSeekingPin(const CDemuxOutputPin* pin);

protected:
    CDemuxFilter(const char* name, IUnknown* outer, REFCLSID clsid);
    ~CDemuxFilter() override;

    // A splitter's input pin (first in the pin list); none for a source.
    virtual CBasePin* InputPin() { return nullptr; }
    // True when the container shows that its end is missing (checked once the reading ended;
    // for containers whose length libavformat does not expose). Called on the reading thread.
    virtual bool EndMissing() { return false; }
    // The length of the content in 100 ns (the demuxer's unless the container says better).
    virtual REFERENCE_TIME ContentDuration();
    // Takes the demuxer and makes the output pins; fails when no stream can be described.
    HRESULT SetDemuxer(std::unique_ptr<Demuxer> demuxer);
    // Disconnects and drops the output pins and the demuxer (filter stopped).
    void ClearDemuxer();
    Demuxer* CurrentDemuxer() const { return m_demuxer.get(); }

    CCritSec m_filterLock;

private:
    friend class CDemuxOutputPin;

    void StartStreaming();
    void StopStreaming();
    void RequestStop();
    void ReadThread();
    // Whether the reader waits (under m_queueLock); `waiting`: it waits already, and goes on
    // only once every queue is down to half.
    bool Throttled(bool waiting) const;
    // Whether the reader waits and may go on now (under m_queueLock): then it is to be told.
    bool ReaderMayGoOn() const { return m_readerWaiting && (m_stopRequested || !Throttled(true)); }
    void EndAllStreams();          // under m_queueLock
    REFERENCE_TIME StopTime();     // the stop position, MAX_TIME when none was set

    std::unique_ptr<Demuxer> m_demuxer;
    std::vector<CDemuxOutputPin*> m_outputs;        // in stream order
    std::vector<CDemuxOutputPin*> m_retired;        // pins of an earlier input (deleted with the filter)
    std::vector<CDemuxOutputPin*> m_pinOfStream;    // by stream index; null for unused streams

    std::mutex m_queueLock;
    std::condition_variable m_queueChanged; // the reader's: room in the queues, or a stop
    bool m_readerWaiting = false;
    bool m_stopRequested = false;
    bool m_streaming = false;
    std::thread m_reader;

    CCritSec m_seekLock;
    REFERENCE_TIME m_rtStart = 0;
    REFERENCE_TIME m_rtStop = MAX_TIME; // MAX_TIME: to the end
    double m_rate = 1.0;
    bool m_needSeek = false;
};

} // namespace platform::dshow::ffmpeg
