/*
 * Serves a reader's streams to a DirectShow graph as a source filter with one output pin per
 * usable stream. MakeGenericSourceFilter builds the filter and SetReader makes its pins. One
 * thread runs ReadLoop, which reads for the connected pin that lags most and posts the sample into
 * that pin's ring; the pin's own thread takes it out in FillBuffer and copies it downstream.
 * Reader times are microseconds, graph times 100 ns units from the seek position. Stop and seek
 * end the waits, stop the reader, stop the pins, then reset the rings, in that order.
 */
#include "graphs/GenDShowSource.h"

#include "engine/model/AVFormat.h"
#include "engine/model/AVReader.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/PixelFormat.h"
#include "engine/model/SrcStream.h"
#include "engine/model/StreamInfo.h"
#include "foundation/log/LogClient.h"
#include "foundation/threads/ThreadComplex.h"
#include "graphs/BnxMediaTypes.h"
#include "platform/dshow/DShow.h"
#include "platform/win/Sync.h"
#include "platform/win/Thread.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace bnx {

using namespace platform::com;
using namespace platform::dshow;
namespace win = platform::win;

namespace {

constexpr int kFilterCategory = 36;
constexpr int kPinCategory = 38;
// Upper bounds on the buffers in one ring, by stream type. SetStream divides kRingBytes by the
// buffer size and clamps the result, so tiny buffers cannot make a ring of unbounded length.
constexpr int kMaxVideo = 500;
constexpr int kMaxAudio = 300;
constexpr int kMaxText = 10;
// A text buffer above this is no sample size a text stream can mean.
constexpr int32_t kMaxTextSample = 1 << 20;

// A fixed ring shared by one producer (the reader thread) and one consumer (a pin's thread).
// Each element's buffer is allocated once; a record is handed out with its pointers and
// capacity restored.
class CPCPool {
public:
    // The three events belong to the caller: the reader thread's stop event, then the pin's break
    // and drained events. False means the buffers could not be allocated, and those already made
    // are let go.
    bool Init(int count, size_t bufferBytes, const win::Handle& producerAbort, const win::Handle& consumerAbort,
              const win::Handle& drained)
    {
        m_Count = count;
        m_Bytes = bufferBytes;
        m_ProducerAbort = producerAbort;
        m_ConsumerAbort = consumerAbort;
        m_Drained = drained;
        m_Buffers.clear();
        try {
            m_Buffers.resize(static_cast<size_t>(count));
            for (auto& b : m_Buffers)
                b.reset(new uint8_t[bufferBytes]);
        } catch (const std::bad_alloc&) {
            m_Buffers.clear();
            return false;
        }
        m_Samples.assign(static_cast<size_t>(count), MediaSample{});
        Reset();
        return true;
    }

    // Producer: the next free element, or null when the producer's abort came first.
    MediaSample* TakeFree(int32_t type, const std::function<void(MediaSample&, uint8_t*)>& layout)
    {
        // The abort comes first because a wait for one of several objects reports the lowest
        // signalled index: a reader told to stop gets null even while elements are free.
        const win::Handle waits[2] = {m_ProducerAbort, m_Free};
        if (win::WaitForMultipleObjects(waits, false, win::INFINITE) != win::WAIT_OBJECT_0 + 1)
            return nullptr;
        // Going from no element out to one clears the drained event; Returned sets it again on the
        // way back to none.
        if (m_Outstanding++ == 0)
            win::ResetEvent(m_Drained);
        MediaSample& s = m_Samples[static_cast<size_t>(m_Produce)];
        // The reader may have changed the pointers and byte count on the last round, so the record
        // is cleared and laid out anew over the same buffer.
        s = MediaSample{};
        s.iStreamType = type;
        layout(s, m_Buffers[static_cast<size_t>(m_Produce)].get());
        return &s;
    }
    void PostFilled()
    {
        // The index moves before the semaphore is released and only for elements that were filled.
        // In a ring of 3, slot 2 is followed by (2 + 1) % 3 = 0.
        m_Produce = (m_Produce + 1) % m_Count;
        win::ReleaseSemaphore(m_Filled, 1);
    }
    // The producer read nothing into the element it took.
    void GiveBackUnused()
    {
        // m_Produce stays where it is, so the next TakeFree hands out the same slot and the
        // consumer finds no gap in the order.
        win::ReleaseSemaphore(m_Free, 1);
        Returned();
    }

    // Consumer: the oldest filled element (filled ones win over the abort), or null.
    MediaSample* TakeFilled()
    {
        // With the filled semaphore first, a pin whose break is set still empties its ring before
        // it gets null. The last samples before the end of the file reach the graph this way.
        const win::Handle waits[2] = {m_Filled, m_ConsumerAbort};
        if (win::WaitForMultipleObjects(waits, false, win::INFINITE) != win::WAIT_OBJECT_0)
            return nullptr;
        // The slot is still the consumer's: m_Consume moves only in GiveBack, so the caller must
        // call that once for each element before taking another.
        return &m_Samples[static_cast<size_t>(m_Consume)];
    }
    void GiveBack()
    {
        m_Consume = (m_Consume + 1) % m_Count;
        win::ReleaseSemaphore(m_Free, 1);
        Returned();
    }

    // Both semaphores back to their first counts; only while neither thread uses the ring.
    void Reset()
    {
        // New semaphores replace the old ones, so a thread still waiting on an old handle would
        // not see later releases. Filled elements nobody took are forgotten; the buffers stay
        // allocated.
        m_Free = win::CreateSemaphore(m_Count, m_Count);
        m_Filled = win::CreateSemaphore(0, m_Count);
        m_Produce = m_Consume = 0;
        m_Outstanding = 0;
        win::SetEvent(m_Drained);
    }
    size_t BufferBytes() const { return m_Bytes; }

private:
    // Every element taken by the producer comes back once, read into or not.
    void Returned()
    {
        // Runs on the pin's thread through GiveBack and on the reader's through GiveBackUnused,
        // while TakeFree counts up on the reader's, hence the atomic counter.
        if (--m_Outstanding == 0)
            win::SetEvent(m_Drained);
    }

    int m_Count = 0;
    size_t m_Bytes = 0;
    int m_Produce = 0;
    int m_Consume = 0;
    std::atomic<int> m_Outstanding{0};   // elements taken and not yet given back
    win::Handle m_Free, m_Filled, m_ProducerAbort, m_ConsumerAbort, m_Drained;
    std::vector<std::unique_ptr<uint8_t[]>> m_Buffers;
    std::vector<MediaSample> m_Samples;
};

class CGenDShowSource;

// One output pin: the reader stream it carries, its ring and the events that end its waits.
class CGenDShowSrcPin final : public CSourceStream {
public:
    CGenDShowSrcPin(HRESULT* phr, CGenDShowSource* filter, CAVInputStream* stream);

    // Binds the pin to its stream: the media type's facts and the ring with its buffers.
    HRESULT SetStream(const win::Handle& producerAbort);

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    HRESULT GetMediaType(int position, CMediaType* mt) override;
    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
    HRESULT FillBuffer(IMediaSample* sample) override;
    HRESULT DeliverEndOfStream() override;
    HRESULT OnThreadStartPlay() override;
    HRESULT OnThreadDestroy() override;
    // Quality messages from downstream are refused, so the pace of reading and delivery does not
    // react to them.
    HRESULT Notify(IBaseFilter*, Quality) override { return E_FAIL; }

    // Reader side.
    MediaSample* TakeFree() { return m_Pool.TakeFree(m_iType, [this](MediaSample& s, uint8_t* b) { Layout(s, b); }); }
    void PostFilled() { m_Pool.PostFilled(); }
    void GiveBackUnused() { m_Pool.GiveBackUnused(); }
    // Needs both the reader thread and this pin's thread out of the ring; Stop and UpdateFromSeek
    // arrange that first.
    void ResetRing() { m_Pool.Reset(); }

    CAVInputStream* Stream() const { return m_pStream; }
    int32_t Type() const { return m_iType; }
    char Letter() const { return m_iType == STREAM_TYPE_VIDEO ? 'V' : m_iType == STREAM_TYPE_AUDIO ? 'A' : 'T'; }
    size_t SampleSize() const { return m_SampleSize; }
    // Ends the pin's wait for a filled element. It is a manual-reset event, so it stays set for
    // each later wait until SetBreaks(false).
    CAMEvent m_Break{true};
    CAMEvent m_Drained{true};
    // End of the last delivered sample as a position in the file, not relative to the seek
    // position. ChangeStart sets it to the new start.
    std::atomic<REFERENCE_TIME> m_rtLastStop{0};
    // Set by GetOutputPin on the first pin it hands out; only a pin with this flag passes
    // IMediaSeeking queries on to the filter.
    std::atomic<bool> m_bSeeking{false};

private:
    void Layout(MediaSample& s, uint8_t* buffer) const;

    CGenDShowSource* m_pSource;
    CAVInputStream* m_pStream;
    int32_t m_iType;
    CPCPool m_Pool;
    CCritSec m_FillLock;
    CMediaType m_Type;                 // the one type the pin offers
    size_t m_SampleSize = 0;           // bytes of one buffer
    int m_iWidth = 0, m_iHeight = 0;
    PixelFormat m_PixelFormat = PixelFormat::YUV420P;
    REFERENCE_TIME m_rtFrame = UNSET_FRAME_DURATION;
    // Number of video frames sent so far, used as their media time. Frames dropped before the seek
    // position are not counted, and a seek does not rewind it.
    int64_t m_llFrames = 0;
    // Set each time the pin's thread begins to play and cleared after one sample, so just the
    // first sample after a start or seek is marked as a discontinuity.
    bool m_bDiscontinuity = true;
};

// The filter, its seeking interface and the reader thread's owner in one object. m_cStateLock
// covers making and finding pins; m_SeekLock covers the start, stop and rate, which the graph's
// calls change while the reader and pin threads read them.
class CGenDShowSource final : public CSource, public CSourceSeeking, public IDSReader {
public:
    explicit CGenDShowSource(HRESULT* phr);
    ~CGenDShowSource() override;

    // Several bases bring their own IUnknown methods. Sending all three to the owner keeps one
    // reference count and one identity, whichever interface the caller holds.
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return CSource::GetOwner()->QueryInterface(riid, ppv); }
    ULONG AddRef() override { return CSource::GetOwner()->AddRef(); }
    ULONG Release() override { return CSource::GetOwner()->Release(); }
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        // IMediaSeeking comes from the CSourceSeeking base, which CSource's own lookup does not
        // cover, so it is answered here first.
        if (riid == IID_IMediaSeeking)
            return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
        return CSource::NonDelegatingQueryInterface(riid, ppv);
    }

    HRESULT SetReader(CAVReader* reader);
    // After a read failure other than the end of file, the first pin that delivered all it
    // had raises EC_ERRORABORT with the failure, once, so the job fails instead of finishing.
    // Any other failure is the system's read fault, so the job can say the source failed.
    void ReportReadFailure()
    {
        // The exchange hands the code to one caller and leaves 0 for the rest, so pins that run
        // dry at the same moment cannot raise the event twice.
        const int32_t code = m_iReadFailure.exchange(0);
        if (code < 0 && code != RC_END_OF_FILE)
            NotifyEvent(EC_ERRORABORT, code == RC_DISK_FULL ? static_cast<HRESULT>(0x80070070) : kReadFaultHr, 0);
    }
    // Whether the reading since the last start or seek ended in a failure: the streams did not
    // end, so no pin sends end-of-stream. Set before the pins' breaks, so a pin that finds its
    // ring empty and broken sees it.
    bool ReadFailed() const { return m_bReadFailed; }
    HRESULT GetOutputPin(CSrcStream* stream, IPin** ppPin) override;

    HRESULT Stop() override;
    HRESULT Pause() override;

    void Positions(REFERENCE_TIME* start, REFERENCE_TIME* stop, double* rate)
    {
        // The three values are copied under one lock, so a new segment cannot mix an old start
        // with a new stop.
        CAutoLock lock(&m_SeekLock);
        *start = m_rtStart;
        *stop = m_rtStop;
        *rate = m_dRateSeeking;
    }
    REFERENCE_TIME CurrentStart()
    {
        CAutoLock lock(&m_SeekLock);
        return m_rtStart;
    }

protected:
    HRESULT ChangeStart() override;
    HRESULT ChangeStop() override;
    HRESULT ChangeRate() override;

private:
    class CReaderThread final : public CThreadComplex {
    public:
        explicit CReaderThread(CGenDShowSource* owner) : m_pOwner(owner) { SetThreadName("XReader"); }
        // Run works on the owner's members, so the thread must be stopped before the owner goes.
        ~CReaderThread() override { Stop(false); }
        int32_t Run() override;

    private:
        CGenDShowSource* m_pOwner;
    };

    std::vector<CGenDShowSrcPin*> Pins();
    void SetBreaks(bool set);
    // Before the reader starts again (no thread reads or delivers): an earlier failure is gone.
    void ClearReadFailure()
    {
        m_iReadFailure = 0;
        m_bReadFailed = false;
    }
    void StartReaderThread();
    void WaitSettled();
    HRESULT UpdateFromSeek();
    int32_t ReadLoop();

    CCritSec m_SeekLock;
    std::atomic<int32_t> m_iReadFailure{0};   // the failed read's code until reported
    std::atomic<bool> m_bReadFailed{false};   // until the reader starts again
    // Borrowed: the destructor does not delete the reader, which must outlive the reader thread.
    CAVReader* m_pReader = nullptr;
    bool m_bPinHandedOut = false;
    // Declared last so that it is destroyed first, while the lock and flags that ReadLoop uses
    // still exist.
    CReaderThread m_Thread{this};
};

CGenDShowSrcPin::CGenDShowSrcPin(HRESULT* phr, CGenDShowSource* filter, CAVInputStream* stream)
    : CSourceStream("CGenDShowSrcPin", phr, filter,
                    stream->GetStreamType() == STREAM_TYPE_VIDEO   ? "OutputV"
                    : stream->GetStreamType() == STREAM_TYPE_AUDIO ? "OutputA"
                                                                   : "Output3GT"),
      m_pSource(filter), m_pStream(stream), m_iType(stream->GetStreamType())
{
    // Nothing has been taken from the ring yet, so it counts as drained.
    m_Drained.Set();
}

// Called once for a new pin, after SetReader has checked the stream's facts. The sizes are
// therefore above zero, and the divisions below rely on it.
HRESULT CGenDShowSrcPin::SetStream(const win::Handle& producerAbort)
{
    const CSrcStream* src = m_pStream->m_pSrcStream;
    int count = 1;
    if (m_iType == STREAM_TYPE_VIDEO) {
        const CBasicVideoInfo* info = src->GetVideoInfo();
        m_iWidth = info->m_iWidth;
        m_iHeight = info->m_iHeight;
        m_PixelFormat = info->m_PixelFormat;
        m_rtFrame = info->GetAvgTimePerFrame();
        const bool yuv420 = m_PixelFormat == PixelFormat::YUV420P;
        // SetReader lets four pixel formats through, so the last branch, 32 bits, stands for
        // RGBA32. The 12 bits of YUV420P average a full luma plane and two quarter-size chroma
        // planes.
        const int bits = yuv420 ? 12 : m_PixelFormat == PixelFormat::YUV422 ? 16 : m_PixelFormat == PixelFormat::BGR24 ? 24 : 32;
        // BGR24 rows are padded to a multiple of 4 bytes: a width of 101 needs 303 bytes, and (303
        // + 3) / 4 * 4 gives 304. The other packed formats already have whole rows, such as 640 *
        // 16 / 8 = 1280.
        const int64_t rowBytes = m_PixelFormat == PixelFormat::BGR24 ? (int64_t{m_iWidth} * 3 + 3) / 4 * 4
                                                                   : int64_t{m_iWidth} * bits / 8;
        const int64_t bytes = yuv420 ? PackedYuv420Bytes(m_iWidth, m_iHeight) : rowBytes * m_iHeight;
        // At the largest picture SetReader admits, 16384 x 16384 with 4 bytes per pixel, this is
        // 1073741824, which still fits the 32-bit signed fields it is cast to later.
        m_SampleSize = static_cast<size_t>(bytes);
        // At least 3 frames, even if they take more than kRingBytes together, so that the reader
        // can work ahead of the pin when pictures are large.
        count = static_cast<int>(std::clamp<int64_t>(kRingBytes / bytes, 3, kMaxVideo));

        m_Type.InitMediaType();
        m_Type.SetType(&MEDIATYPE_Video);
        const GUID& subtype = yuv420 ? MEDIASUBTYPE_IYUV
                              : m_PixelFormat == PixelFormat::YUV422 ? MEDIASUBTYPE_YUY2
                              : m_PixelFormat == PixelFormat::BGR24  ? MEDIASUBTYPE_RGB24
                                                                     : MEDIASUBTYPE_RGB32;
        m_Type.SetSubtype(&subtype);
        m_Type.SetFormatType(&FORMAT_VideoInfo);
        m_Type.SetSampleSize(static_cast<ULONG>(bytes));
        auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(m_Type.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
        if (!vih)
            return E_OUTOFMEMORY;
        *vih = VIDEOINFOHEADER{};
        vih->AvgTimePerFrame = m_rtFrame;
        vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vih->bmiHeader.biWidth = m_iWidth;
        const bool rgb = !yuv420 && m_PixelFormat != PixelFormat::YUV422;
        // In a RGB header the sign gives the row order: a bottom-up picture of 480 rows says 480,
        // a top-down one says -480. YUV pictures keep a positive height whatever m_bTopDown says.
        vih->bmiHeader.biHeight = rgb && !info->m_bTopDown ? m_iHeight : (rgb ? -m_iHeight : m_iHeight);
        vih->bmiHeader.biPlanes = 1;
        vih->bmiHeader.biBitCount = static_cast<WORD>(bits);
        // Zero is BI_RGB. For the YUV subtypes the first field of the GUID is the FOURCC code that
        // belongs here.
        vih->bmiHeader.biCompression = rgb ? 0 : subtype.Data1;
        vih->bmiHeader.biSizeImage = static_cast<DWORD>(bytes);
        vih->rcSource = vih->rcTarget = RECT{0, 0, m_iWidth, m_iHeight};
    } else if (m_iType == STREAM_TYPE_3GPPTEXT) {
        const auto* info = dynamic_cast<const CBasicTextInfo*>(src->GetStreamInfo());
        m_Type.InitMediaType();
        m_Type.SetType(&MEDIATYPE_BNX_3GTextInfo);
        m_SampleSize = static_cast<size_t>(info ? info->m_iSampleSize : 0);
        // Covers both a stream without text info and one with a size of 0, before the size is used
        // as a divisor.
        if (m_SampleSize == 0)
            return E_UNEXPECTED;
        count = static_cast<int>(std::clamp<int64_t>(kRingBytes / static_cast<int64_t>(m_SampleSize), 1, kMaxText));
    } else {
        const CBasicAudioInfo* info = src->GetAudioInfo();
        WAVEFORMATEX wfx{};
        wfx.wFormatTag = WAVE_FORMAT_PCM;
        wfx.nChannels = info->nChannels;
        wfx.nSamplesPerSec = static_cast<DWORD>(info->iSampleRate);
        wfx.wBitsPerSample = info->nBitsPerSample;
        wfx.nBlockAlign = info->GetBlockAlign();
        // Falls back to the PCM rate when the stream gives none: 4 bytes per frame at 44100 Hz is
        // 176400 bytes per second. FillBuffer divides by this value to get a sample's duration.
        wfx.nAvgBytesPerSec = info->iAvgBytesPerSec > 0 ? static_cast<DWORD>(info->iAvgBytesPerSec)
                                                        : wfx.nBlockAlign * wfx.nSamplesPerSec;
        m_Type.InitMediaType();
        m_Type.SetType(&MEDIATYPE_Audio);
        m_Type.SetSubtype(&MEDIASUBTYPE_PCM);
        m_Type.SetFormatType(&FORMAT_WaveFormatEx);
        m_Type.SetSampleSize(wfx.nBlockAlign);
        if (!m_Type.SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof(wfx)))
            return E_OUTOFMEMORY;
        // Half a second per buffer, whole sample frames.
        m_SampleSize = static_cast<size_t>(wfx.nBlockAlign) * std::max<DWORD>(1, wfx.nSamplesPerSec / 2);
        count = static_cast<int>(std::clamp<int64_t>(kRingBytes / static_cast<int64_t>(m_SampleSize), 1, kMaxAudio));
    }
    g_log.PrintA(0, kPinCategory, "CGenDShowSrcPin %c: individual sample size: %d\n", Letter(),
                 static_cast<int>(m_SampleSize));
    // Each ring ends the reader's wait with the shared stop event and the pin's wait with the
    // pin's own break, so the two sides can be released separately.
    if (!m_Pool.Init(count, m_SampleSize, producerAbort, m_Break.Handle(), m_Drained.Handle()))
        return E_OUTOFMEMORY;
    return S_OK;
}

// Runs on the reader thread for each element taken. The byte count goes in as the buffer's
// capacity; for audio and text the reader's reported length is what ReadLoop and FillBuffer check
// afterwards.
void CGenDShowSrcPin::Layout(MediaSample& s, uint8_t* buffer) const
{
    s.data[0] = buffer;
    if (m_iType != STREAM_TYPE_VIDEO) {
        s.iByteCount = static_cast<int32_t>(m_SampleSize);
        return;
    }
    s.iByteCount = static_cast<int32_t>(m_SampleSize);
    if (m_PixelFormat == PixelFormat::YUV420P) {
        PackedYuv420Planes(buffer, m_iWidth, m_iHeight, s.data, s.linesize);
    } else {
        // The size is row bytes times height, so the division gives back the exact row length with
        // its padding: 304 * 50 / 50 = 304 for a BGR24 picture 101 wide and 50 high.
        s.linesize[0] = static_cast<int32_t>(m_SampleSize / static_cast<size_t>(m_iHeight));
    }
}

HRESULT CGenDShowSrcPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    // If each pin offered seeking, the graph could pass one seek to the filter several times, and
    // each would stop and restart the threads. Pins without the flag leave the query to the base
    // class.
    if (riid == IID_IMediaSeeking && m_bSeeking)
        return m_pSource->NonDelegatingQueryInterface(riid, ppv);
    return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CGenDShowSrcPin::GetMediaType(int position, CMediaType* mt)
{
    if (!mt)
        return E_POINTER;
    if (position < 0)
        return E_INVALIDARG;
    // This is a success code, so a caller that lists types must compare with S_OK and not just
    // test for failure.
    if (position > 0)
        return VFW_S_NO_MORE_ITEMS;
    *mt = m_Type;
    return S_OK;
}

HRESULT CGenDShowSrcPin::CheckMediaType(const CMediaType* mt)
{
    if (!mt)
        return E_POINTER;
    // Audio and text must match the offered type in full. Video is compared field by field below,
    // so a proposal may differ in details such as the rectangles or the frame duration.
    if (m_iType != STREAM_TYPE_VIDEO)
        return *mt == m_Type ? S_OK : E_FAIL;
    if (mt->majortype != MEDIATYPE_Video || !mt->bFixedSizeSamples)
        return E_FAIL;
    const bool rgb32 = m_Type.subtype == MEDIASUBTYPE_RGB32;
    // ARGB32 has the same 32-bit pixel layout as RGB32, so the bytes can be delivered unchanged
    // under either name.
    if (mt->subtype != m_Type.subtype && !(rgb32 && mt->subtype == MEDIASUBTYPE_ARGB32))
        return E_FAIL;
    // Checked before the cast below, which would otherwise read past a short format block.
    if (mt->formattype != FORMAT_VideoInfo || mt->cbFormat < sizeof(VIDEOINFOHEADER))
        return VFW_E_TYPE_NOT_ACCEPTED;
    const auto* theirs = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
    const auto* ours = reinterpret_cast<const VIDEOINFOHEADER*>(m_Type.pbFormat);
    // The heights are compared with their sign: a proposal of -480 against an offered 480 is
    // refused, because FillBuffer copies the rows as they are and cannot flip them.
    if (theirs->bmiHeader.biWidth != ours->bmiHeader.biWidth || theirs->bmiHeader.biHeight != ours->bmiHeader.biHeight) {
        g_log.PrintA(0, kPinCategory, "Query for %d x %d denied!\n", static_cast<int>(theirs->bmiHeader.biWidth),
                     static_cast<int>(theirs->bmiHeader.biHeight));
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CGenDShowSrcPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request)
{
    if (!allocator || !request)
        return E_POINTER;
    // Starting from the request keeps its alignment and prefix; the buffer size and count are
    // replaced, since one sample must hold one whole ring buffer.
    ALLOCATOR_PROPERTIES want = *request, actual{};
    want.cbBuffer = static_cast<LONG>(m_SampleSize);
    want.cBuffers = m_iType == STREAM_TYPE_3GPPTEXT ? 1 : 3;
    if (m_iType == STREAM_TYPE_AUDIO) {
        const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(m_Type.pbFormat);
        const int64_t perSecond = int64_t{wfx->nChannels} * wfx->wBitsPerSample * wfx->nSamplesPerSec;
        // perSecond is in bits. For 16-bit stereo at 44100 Hz it is 1411200; a buffer of 88200
        // bytes holds 705600 bits, so 1411200 / 705600 / 2 gives 1 buffer.
        want.cBuffers = static_cast<LONG>(std::max<int64_t>(1, perSecond / (static_cast<int64_t>(m_SampleSize) * 8) / 2));
    }
    const HRESULT hr = allocator->SetProperties(&want, &actual);
    if (FAILED(hr))
        return hr;
    // An allocator may grant less than asked. A smaller buffer would make FillBuffer cut samples
    // short, so the connection fails instead.
    return actual.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
}

HRESULT CGenDShowSrcPin::OnThreadStartPlay()
{
    REFERENCE_TIME start, stop;
    double rate;
    // The base class calls this on the pin's thread before the first sample. The segment has to go
    // first, as sample times are counted from its start.
    m_pSource->Positions(&start, &stop, &rate);
    m_bDiscontinuity = true;
    return DeliverNewSegment(start, stop, rate);
}

HRESULT CGenDShowSrcPin::OnThreadDestroy()
{
    g_log.PrintA(0, kPinCategory, "CGenDShowSrcPin %c: thread stopped\n", Letter());
    m_Drained.Set();
    return NOERROR;
}

// A stream that failed has not ended: an end-of-stream would let what is downstream finish on
// the cut stream (a muxer would complete its file and report the job done if the graph's owner
// handled EC_ERRORABORT only after that). The pin stops delivering instead; the owner stops
// the graph on the error.
HRESULT CGenDShowSrcPin::DeliverEndOfStream()
{
    if (m_pSource->ReadFailed()) {
        g_log.PrintA(0, kPinCategory, "CGenDShowSrcPin %c: no EOS after the read failure\n", Letter());
        return S_OK;
    }
    // After an ordinary end of the file, a reached stop position or a break, the base class sends
    // the end-of-stream.
    return CSourceStream::DeliverEndOfStream();
}

HRESULT CGenDShowSrcPin::FillBuffer(IMediaSample* sample)
{
    CAutoLock lock(&m_FillLock);
    for (;;) {
        MediaSample* element = m_Pool.TakeFilled();
        // Null means the ring is empty and the break is set. S_FALSE makes the base class leave
        // its loop and call DeliverEndOfStream, so a read failure is reported before that call
        // withholds the end-of-stream.
        if (!element) {
            if (m_iType != STREAM_TYPE_3GPPTEXT)
                g_log.PrintA(0, kPinCategory, "CGenDShowSrcPin %c: EOS to be delivered ...\n", Letter());
            m_pSource->ReportReadFailure();
            return S_FALSE;
        }
        const REFERENCE_TIME current = m_pSource->CurrentStart();
        // Microseconds become 100 ns units relative to the seek position: an llPts of 2500000 with
        // a start of 20000000 gives 25000000 - 20000000 = 5000000, half a second into the segment.
        REFERENCE_TIME start = element->llPts * 10 - current;
        if (start < 0) {
            // Before the seek position: dropped.
            m_Pool.GiveBack();
            continue;
        }
        REFERENCE_TIME stop;
        if (m_iType == STREAM_TYPE_VIDEO) {
            stop = start + m_rtFrame;
            REFERENCE_TIME mediaStart = m_llFrames, mediaStop = m_llFrames + 1;
            // The media time is the frame's number, one unit per frame, apart from the stream time
            // set below.
            sample->SetMediaTime(&mediaStart, &mediaStop);
            ++m_llFrames;
        } else if (m_iType == STREAM_TYPE_3GPPTEXT) {
            stop = start + element->llDuration * 10;
        } else {
            const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(m_Type.pbFormat);
            // The duration follows from the byte count: 88200 bytes at 176400 bytes per second
            // give 10000000 * 88200 / 176400 = 5000000, half a second. The lower bound avoids a
            // division by zero.
            stop = start + 10000000LL * element->iByteCount / std::max<DWORD>(1, wfx->nAvgBytesPerSec);
        }
        sample->SetTime(&start, &stop);
        // Adding the start back turns the segment time into a position in the file.
        m_rtLastStop = stop + current;

        BYTE* data = nullptr;
        sample->GetPointer(&data);
        const size_t room = static_cast<size_t>(std::max<LONG>(0, sample->GetSize()));
        // Never more than the ring's buffer holds, whatever length the reader reported.
        const size_t length = m_iType == STREAM_TYPE_VIDEO
                                  ? m_SampleSize
                                  : std::min(m_SampleSize, static_cast<size_t>(std::max<int32_t>(0, element->iByteCount)));
        // The sample's own buffer sets a second limit beside the ring's. A video frame counts with
        // its full size, whatever byte count the reader left in the record.
        const size_t n = std::min(room, length);
        std::memcpy(data, element->data[0], n);
        sample->SetActualDataLength(static_cast<LONG>(n));
        // Must come after the copy and the last use of element: from here on the reader may
        // overwrite the buffer.
        m_Pool.GiveBack();
        sample->SetSyncPoint(1);
        sample->SetDiscontinuity(m_bDiscontinuity ? 1 : 0);
        m_bDiscontinuity = false;
        return S_OK;
    }
}

CGenDShowSource::CGenDShowSource(HRESULT* phr)
    : CSource("CGenDShowSource", nullptr, CLSID_GenDShowSource, phr),
      CSourceSeeking("CGenDShowSource seeking", CSource::GetOwner(), phr, &m_SeekLock)
{
    // Absolute seeks, the stop position and the duration are announced; reporting the current
    // position is not.
    m_dwSeekingCaps = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;
}

CGenDShowSource::~CGenDShowSource()
{
    // Breaks first, so a pin waiting on an empty ring is released, then the reader, while the pins
    // and rings it uses still exist.
    SetBreaks(true);
    m_Thread.Stop(false);
}

std::vector<CGenDShowSrcPin*> CGenDShowSource::Pins()
{
    std::vector<CGenDShowSrcPin*> pins;
    // The cast holds because SetReader is where this filter's pins are made, all of them
    // CGenDShowSrcPin.
    for (int i = 0; i < m_iPins; ++i)
        pins.push_back(static_cast<CGenDShowSrcPin*>(m_paStreams[static_cast<size_t>(i)]));
    return pins;
}

void CGenDShowSource::SetBreaks(bool set)
{
    for (CGenDShowSrcPin* pin : Pins())
        set ? pin->m_Break.Set() : pin->m_Break.Reset();
}

// The input as the log describes it: the file, its duration and bit rate, each stream.
void DescribeInput(const CAVReader& reader)
{
    std::string format;
    if (reader.m_pFormat)
        reader.m_pFormat->GetFormatName(format);
    g_log.PrintA(0, kFilterCategory, "Input #%d, %s, from '%s':\n", 0, format.c_str(), reader.m_szPath.c_str());
    // A negative duration is shown as zero. The parts below split it up: 3725400000 microseconds
    // are 3725 seconds and print as 01:02:05.4.
    const int64_t us = std::max<int64_t>(0, reader.GetDuration());
    const int64_t seconds = us / 1000000;
    g_log.PrintA(0, kFilterCategory, "  Duration: ");
    g_log.PrintA(0, kFilterCategory, "%02d:%02d:%02d.%01d", static_cast<int>(seconds / 3600),
                 static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60),
                 static_cast<int>(us % 1000000 / 100000));
    g_log.PrintA(0, kFilterCategory, ", bitrate: %d kb/s\n", reader.GetBitRate() / 1000);
    for (int i = 0; i < reader.GetStreamCount(); ++i) {
        const CAVInputStream* stream = reader.GetStream(i);
        const CSrcStream* src = stream ? stream->m_pSrcStream : nullptr;
        g_log.PrintA(0, kFilterCategory, "  Stream #%d.%d: ", 0, i);
        // A missing source stream gets -1 and ends in the unknown branch, so src is not
        // dereferenced when it is null.
        const int32_t type = src ? src->GetStreamType() : -1;
        // The stream's own name where the engine gave one, else its codec id.
        auto codec = [&](int32_t id) { return src->m_szName.empty() ? "codec " + std::to_string(id) : src->m_szName; };
        if (type == STREAM_TYPE_VIDEO) {
            const CBasicVideoInfo* v = src->GetVideoInfo();
            g_log.PrintA(0, kFilterCategory, "Video, %s", codec(v->m_iCodecID).c_str());
            // Indexed by the numeric value of PixelFormat, so the order must follow the enum;
            // values outside 0 to 6 print as unknown.
            static const char* const names[] = {"yuv420p", "yuyv422", "rgb24", "bgr24", "yuv422p", "yuv444p", "rgba32"};
            const int f = static_cast<int>(v->m_PixelFormat);
            g_log.PrintA(0, kFilterCategory, ", %s", f >= 0 && f < 7 ? names[f] : "unknown");
            g_log.PrintA(0, kFilterCategory, ", %dx%d, %0.2f fps", v->m_iWidth, v->m_iHeight,
                         v->m_iRate > 0 && v->m_iScale > 0 ? double(v->m_iRate) / v->m_iScale : 0.0);
        } else if (type == STREAM_TYPE_AUDIO) {
            const CBasicAudioInfo* a = src->GetAudioInfo();
            g_log.PrintA(0, kFilterCategory, "Audio, %s", codec(a->m_iCodecID).c_str());
            g_log.PrintA(0, kFilterCategory, ", %d Hz", a->iSampleRate);
            if (a->nChannels == 1)
                g_log.PrintA(0, kFilterCategory, ", mono");
            else if (a->nChannels == 2)
                g_log.PrintA(0, kFilterCategory, ", stereo");
            else if (a->nChannels == 6)
                g_log.PrintA(0, kFilterCategory, ", 5:1");
            else
                g_log.PrintA(0, kFilterCategory, ", %d channels", a->nChannels);
            g_log.PrintA(0, kFilterCategory, ", %d kb/s", std::max(0, a->iBitRate) / 1000);
        } else if (type == STREAM_TYPE_3GPPTEXT) {
            g_log.PrintA(0, kFilterCategory, "3GP Text");
        } else {
            g_log.PrintA(0, kFilterCategory, "unknown stream type.");
        }
        g_log.PrintA(0, kFilterCategory, "\n");
    }
}

// Makes the pins, then lets the reader begin and takes over its duration. On failure the pins made
// so far stay with the filter and go when the caller releases it.
HRESULT CGenDShowSource::SetReader(CAVReader* reader)
{
    if (!reader)
        return E_POINTER;
    CAutoLock lock(&m_cStateLock);
    m_pReader = reader;
    reader->m_bHosted = 1;
    for (int i = 0; i < reader->GetStreamCount(); ++i) {
        CAVInputStream* stream = reader->GetStream(i);
        if (!stream || !stream->m_pSrcStream)
            continue;
        stream->ResetReadingState();
        const int32_t type = stream->GetStreamType();
        bool usable = false;
        if (type == STREAM_TYPE_VIDEO) {
            const CBasicVideoInfo* info = stream->m_pSrcStream->GetVideoInfo();
            const PixelFormat f = info->m_PixelFormat;
            // These are the formats SetStream can describe. Its buffer size and frame count depend
            // on both sides being above zero and at most 16384.
            usable = (f == PixelFormat::YUV420P || f == PixelFormat::YUV422 || f == PixelFormat::BGR24 ||
                      f == PixelFormat::RGBA32) &&
                     info->m_iWidth > 0 && info->m_iHeight > 0 && info->m_iWidth <= 16384 && info->m_iHeight <= 16384;
        } else if (type == STREAM_TYPE_AUDIO) {
            const CBasicAudioInfo* info = stream->m_pSrcStream->GetAudioInfo();
            // A zero rate or channel count would leave SetStream without a usable buffer size, so
            // such a stream is skipped while the others still get their pins.
            usable = info->iSampleRate > 0 && info->iSampleRate <= 768000 && info->nChannels > 0 && info->nChannels <= 64 &&
                     (info->nBitsPerSample == 8 || info->nBitsPerSample == 16 || info->nBitsPerSample == 24 ||
                      info->nBitsPerSample == 32);
        } else if (type == STREAM_TYPE_3GPPTEXT) {
            const auto* info = dynamic_cast<const CBasicTextInfo*>(stream->m_pSrcStream->GetStreamInfo());
            usable = info && info->m_iSampleSize > 0 && info->m_iSampleSize <= kMaxTextSample;
        }
        if (!usable) {
            g_log.PrintA(0, kFilterCategory, "CGenDShowSource: stream %d (type %d) gets no pin\n", i, type);
            continue;
        }
        HRESULT hr = S_OK;
        auto* pin = new (std::nothrow) CGenDShowSrcPin(&hr, this, stream);   // the filter owns its pins
        if (!pin)
            return E_OUTOFMEMORY;
        if (FAILED(hr))
            return hr;
        // One reader thread fills all the rings, so they all get the same stop event and a single
        // stop ends its wait in whichever ring it is.
        hr = pin->SetStream(m_Thread.GetStopEvent());
        if (FAILED(hr))
            return hr;
    }
    if (g_log.IsLogging())
        DescribeInput(*reader);
    if (reader->BeginReading() < 0)
        return VFW_E_INVALID_FILE_FORMAT;
    const int64_t duration = reader->GetDuration();
    CAutoLock seek(&m_SeekLock);
    m_rtStart = 0;
    // An unknown or negative duration becomes 0; otherwise microseconds turn into 100 ns units, so
    // 5000000 gives 50000000. The stop position starts at the end of the file.
    m_rtDuration = m_rtStop = duration == INT64_MIN || duration < 0 ? 0 : duration * 10;
    return S_OK;
}

HRESULT CGenDShowSource::GetOutputPin(CSrcStream* stream, IPin** ppPin)
{
    if (!ppPin)
        return E_POINTER;
    *ppPin = nullptr;
    if (!stream)
        return E_FAIL;
    CAutoLock lock(&m_cStateLock);
    // A stream made for the job (a video with text over it) is the reader's stream made from the
    // same streams, not the file's stream whose id it carries.
    const auto sameJobStream = [stream](const CSrcStream* src) {
        // Both streams must carry the created flag, and their type and their list of source ids
        // must agree.
        return (stream->m_uFlags & CSrcStream::FLAG_CREATED) && (src->m_uFlags & CSrcStream::FLAG_CREATED) &&
               src->GetStreamType() == stream->GetStreamType() && src->m_Ids == stream->m_Ids;
    };
    CGenDShowSrcPin* made = nullptr;
    // A search of its own before the one by id: the file's stream can carry the same id and come
    // earlier in the list. The first match is kept.
    for (CGenDShowSrcPin* pin : Pins())
        if (const CSrcStream* src = pin->Stream()->m_pSrcStream; src && !made && sameJobStream(src))
            made = pin;
    for (CGenDShowSrcPin* pin : Pins()) {
        const CSrcStream* src = pin->Stream()->m_pSrcStream;
        if (made ? pin == made : src && src->m_iID == stream->m_iID && src->GetStreamType() == stream->GetStreamType()) {
            // Happens once in the filter's life; pins handed out later do not offer seeking.
            if (!m_bPinHandedOut) {
                m_bPinHandedOut = true;
                pin->m_bSeeking = true;
            }
            *ppPin = pin;
            // The caller receives a counted reference and has to release it.
            pin->AddRef();
            return S_OK;
        }
    }
    return E_FAIL;
}

void CGenDShowSource::WaitSettled()
{
    FILTER_STATE state;
    HRESULT hr;
    // Each call waits up to a second for the state change and is repeated for as long as the
    // change is pending. A failure is only logged and the caller goes on.
    while ((hr = GetState(1000, &state)) == VFW_S_STATE_INTERMEDIATE) {
    }
    if (FAILED(hr))
        g_log.PrintA(0, kFilterCategory, "GetState(1000, &state) failed: 0x%08x\n", static_cast<unsigned>(hr));
}

void CGenDShowSource::StartReaderThread()
{
    if (!m_Thread.HasThread())
        m_Thread.StartWorker(win::THREAD_PRIORITY_NORMAL, false);
    // Run waits for this wake before it enters ReadLoop, so starting the worker alone reads
    // nothing.
    m_Thread.Wake();
}

HRESULT CGenDShowSource::Stop()
{
    // A pin's thread may be waiting on an empty ring; CSource::Stop has to wait for that thread,
    // so the break must come first.
    SetBreaks(true);
    // The reader may wait for a free buffer: its stop event ends that wait before the pins
    // are told to stop.
    m_Thread.Stop(false);
    const HRESULT hr = CSource::Stop();
    if (hr == S_FALSE)
        WaitSettled();
    // Only now do neither the reader nor the pins use the rings. Samples that were read but not
    // delivered are discarded here.
    for (CGenDShowSrcPin* pin : Pins())
        pin->ResetRing();
    SetBreaks(false);
    return hr;
}

HRESULT CGenDShowSource::Pause()
{
    // Going from running to paused leaves the reader alone. From stopped, the breaks are cleared
    // before the base class starts the pins' threads, or a pin would take its empty ring for the
    // end of the stream.
    if (IsStopped()) {
        ClearReadFailure();
        SetBreaks(false);
        StartReaderThread();
    }
    return CSource::Pause();
}

int32_t CGenDShowSource::CReaderThread::Run()
{
    const win::Handle waits[2] = {GetStopEvent(), GetWakeEvent()};
    if (win::WaitForMultipleObjects(waits, false, win::INFINITE) != win::WAIT_OBJECT_0 + 1)
        return RC_USER_ABORT;
    // Looks once more for a stop that came after the wait returned, so that no reading begins for
    // a filter that is being stopped.
    if (win::WaitForSingleObject(GetStopEvent(), 0) == win::WAIT_OBJECT_0)
        return RC_USER_ABORT;
    return m_pOwner->ReadLoop();
}

int32_t CGenDShowSource::ReadLoop()
{
    g_log.PrintA(0, kFilterCategory, ">>> %s: started.\n", m_Thread.GetThreadName().c_str());
    // Kept when the loop ends through a stop or because no pin is left to serve; a failed read or
    // the end of the file replaces it.
    int32_t rc = RC_USER_ABORT;
    const std::vector<CGenDShowSrcPin*> pins = Pins();
    while (win::WaitForSingleObject(m_Thread.GetStopEvent(), 0) != win::WAIT_OBJECT_0) {
        REFERENCE_TIME stopAt;
        {
            // Read again on each pass, so a stop position changed during playback takes effect
            // without restarting the thread.
            CAutoLock lock(&m_SeekLock);
            stopAt = m_rtStop;
        }
        // The connected pin whose stream lags most, last listed first on equal positions.
        CGenDShowSrcPin* serve = nullptr;
        REFERENCE_TIME least = 0;
        for (auto it = pins.rbegin(); it != pins.rend(); ++it) {
            if (!(*it)->IsConnected())
                continue;
            const REFERENCE_TIME at = (*it)->Stream()->m_llNextSampleTime * 10;
            // With video at 0.40 s and audio at 0.36 s, audio is served next, which keeps the
            // streams close together. A stream at or past the stop position is passed over.
            if (at < stopAt && (!serve || at < least)) {
                serve = *it;
                least = at;
            }
        }
        if (!serve) {
            g_log.PrintA(0, kFilterCategory, "No pins ready for reading any more!\n");
            // Wakes the pins so that they deliver what is left in their rings and then end their
            // streams.
            SetBreaks(true);
            break;
        }
        // Waits while this pin's ring is full, even if other rings have room, so a slow consumer
        // holds back the whole reader instead of letting the streams drift apart.
        MediaSample* element = serve->TakeFree();
        if (!element)
            break;
        const int32_t r = m_pReader->ReadStreamSample(serve->Stream(), element);
        if (r < 0) {
            // No sample was read, so the slot returns to the ring before the pins are woken. The
            // end of the file takes this path too and ends reading for all streams.
            serve->GiveBackUnused();
            if (r == RC_END_OF_FILE) {
                g_log.PrintA(0, kFilterCategory, "avreader reached EOF!\n");
            } else {
                m_pReader->m_bReadFailed = 1;
                m_iReadFailure = r;
                m_bReadFailed = true;
                g_log.PrintA(0, kFilterCategory, "Failed to read from avreader rc = %d!\n", r);
            }
            rc = r;
            SetBreaks(true);
            break;
        }
        if (serve->Type() != STREAM_TYPE_VIDEO &&
            static_cast<size_t>(std::max<int32_t>(0, element->iByteCount)) > serve->SampleSize()) {
            g_log.PrintA(0, kFilterCategory, "Sample of stream %c clipped from %d to %d bytes\n", serve->Letter(),
                         element->iByteCount, static_cast<int>(serve->SampleSize()));
            // FillBuffer computes an audio sample's stop time from this count, so the clipped
            // length also shortens the duration.
            element->iByteCount = static_cast<int32_t>(serve->SampleSize());
        }
        g_log.PrintA(0, kFilterCategory,
                     serve->Type() == STREAM_TYPE_VIDEO   ? "Read: %c  %12lld\n"
                     : serve->Type() == STREAM_TYPE_AUDIO ? "Read:  %c %12lld\n"
                                                          : "Read:   %c%12lld\n",
                     serve->Letter(), static_cast<long long>(element->llPts * 10));
        // From here the element belongs to the pin's thread and may already be overwritten by a
        // later round, which is why the log line above comes first.
        serve->PostFilled();
        m_pReader->ReleaseSample(serve->Stream());
    }
    g_log.PrintA(0, kFilterCategory, ">>> %s: terminated. (rc = %d)!\n", m_Thread.GetThreadName().c_str(), rc);
    return rc;
}

HRESULT CGenDShowSource::ChangeStart()
{
    {
        // The lock is given up before UpdateFromSeek, which stops threads that take the same lock
        // in ReadLoop and FillBuffer.
        CAutoLock lock(&m_SeekLock);
        for (CGenDShowSrcPin* pin : Pins())
            if (pin->IsConnected())
                pin->m_rtLastStop = m_rtStart;
    }
    return UpdateFromSeek();
}

HRESULT CGenDShowSource::ChangeStop()
{
    bool seek = false;
    {
        CAutoLock lock(&m_SeekLock);
        m_rtDuration = m_rtStop - m_rtStart;
        REFERENCE_TIME least = m_rtDuration;
        for (CGenDShowSrcPin* pin : Pins())
            if (pin->IsConnected())
                least = std::min<REFERENCE_TIME>(least, pin->m_rtLastStop);
        seek = least >= m_rtStop;
    }
    // Without a seek the threads go on undisturbed, and ReadLoop picks up the new stop position on
    // its next pass.
    return seek ? UpdateFromSeek() : S_OK;
}

HRESULT CGenDShowSource::ChangeRate()
{
    CAutoLock lock(&m_SeekLock);
    // A rate of zero or below is refused and the stored one falls back to 1.0. A valid rate
    // travels downstream with the next new segment; reading itself does not depend on it.
    if (m_dRateSeeking <= 0) {
        m_dRateSeeking = 1.0;
        return E_FAIL;
    }
    return S_OK;
}

// Moves the reader to the new start with all threads at rest, then restarts them if the filter was
// not stopped. Each pin's restart sends a new segment through OnThreadStartPlay.
HRESULT CGenDShowSource::UpdateFromSeek()
{
    const REFERENCE_TIME start = CurrentStart();
    g_log.PrintA(0, kFilterCategory, "Seeking to %12lld ...\n", static_cast<long long>(start));
    // IsStopped below is only meaningful once a pending state change has finished.
    WaitSettled();
    const bool running = !IsStopped();
    // Breaks and the reader's stop first, so that no thread stays in a wait.
    SetBreaks(true);
    if (running)
        g_log.PrintA(0, kFilterCategory, "Stopping source thread for seeking purpose ...\n");
    m_Thread.Stop(false);
    for (CGenDShowSrcPin* pin : Pins()) {
        if (pin->IsConnected() && pin->ThreadExists()) {
            // The flush makes downstream let go of a sample the pin's thread may be blocked on, so
            // the Stop that follows can complete. The end of the flush lets data through again.
            pin->DeliverBeginFlush();
            // The base class's Stop ends the delivery but leaves the thread alive, so ThreadExists
            // still holds below and Pause can set it going again.
            pin->CSourceStream::Stop();
            pin->DeliverEndFlush();
        }
    }
    // Back to microseconds: 45000000 becomes 4500000. If the reader lands earlier than asked,
    // FillBuffer drops the samples before the start.
    if (m_pReader)
        m_pReader->Seek(start / 10);
    ClearReadFailure();
    for (CGenDShowSrcPin* pin : Pins()) {
        pin->Stream()->ResetReadingState();
        pin->ResetRing();
    }
    if (running) {
        g_log.PrintA(0, kFilterCategory, "Resuming source thread after seeking ...\n");
        // Has to precede the restart: a pin that met its empty ring with the break still set would
        // end its stream at once.
        SetBreaks(false);
        StartReaderThread();
        for (CGenDShowSrcPin* pin : Pins())
            if (pin->IsConnected() && pin->ThreadExists())
                pin->CSourceStream::Pause();
    } else {
        SetBreaks(false);
    }
    return S_OK;
}

} // namespace

HRESULT MakeGenericSourceFilter(CAVReader* reader, IFilterGraph* graph, IDSReader** face, IBaseFilter** filter)
{
    if (!reader || !graph || !face || !filter)
        return E_POINTER;
    *face = nullptr;
    *filter = nullptr;
    HRESULT hr = S_OK;
    auto* source = new (std::nothrow) CGenDShowSource(&hr);
    if (!source)
        return E_OUTOFMEMORY;
    // A new object starts with no references, so this one keeps it alive while the graph adds and
    // releases its own. On success it passes to the caller.
    source->CSource::NonDelegatingAddRef();
    if (SUCCEEDED(hr))
        hr = source->SetReader(reader);
    if (SUCCEEDED(hr))
        hr = graph->AddFilter(static_cast<IBaseFilter*>(static_cast<CSource*>(source)), "BNX Source Filter");
    if (FAILED(hr)) {
        // Undoes the mark SetReader puts on the reader, which stays with the caller. The release
        // then drops the reference taken above.
        reader->m_bHosted = 0;
        source->CSource::NonDelegatingRelease();
        return hr;
    }
    *face = source;
    *filter = static_cast<CSource*>(source);
    // Both results point to the same object and share the single reference taken above; no second
    // one is added for the other pointer.
    return S_OK;
}

} // namespace bnx
