/*
 * Connects a DirectShow graph to a CAVWriter through a renderer filter with one input pin per
 * video, audio or text stream. Upstream threads queue counted samples on the pins, and
 * PrepareSample turns each into the writer's record, converting pictures where the formats differ.
 * In the push variant a worker thread picks the next stream and calls the writer; in the pull
 * variant the writer asks for samples itself. MakeGenericMuxerFilter chooses by the writer's
 * m_bPull, and sets the pull source and joins the graph before SetWriter makes the pins. Pause
 * then clears the pins' state for a new run, and Run wakes the push thread.
 */
#include "graphs/GenDShowMuxer.h"

#include "engine/model/AVFormat.h"
#include "engine/model/AVHelper.h"
#include "engine/model/AVImageInfo.h"
#include "engine/model/AVWriter.h"
#include "engine/model/DestStreamDef.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/PixelFormat.h"
#include "engine/model/GenDShowEditorParams.h"
#include "engine/model/StreamInfo.h"
#include "foundation/log/LogClient.h"
#include "foundation/threads/ThreadComplex.h"
#include "graphs/BnxMediaTypes.h"
#include "platform/dshow/DShow.h"
#include "platform/dshow/PosPassThru.h"
#include "platform/win/Sync.h"
#include "platform/win/Thread.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace bnx {

using namespace platform::com;
using namespace platform::dshow;
namespace win = platform::win;

// Translates a writer result into the HRESULT that SetWriter returns and the end events carry. Any
// value not listed, other positive ones included, comes out as E_FAIL.
HRESULT MapWriterError(int32_t result)
{
    switch (result) {
    case RC_OK:
        return S_OK;
    case RC_NOT_AVAILABLE:
    case RC_NOT_SUPPORTED:
        return E_NOTIMPL;
    case RC_OUT_OF_MEMORY:
        return E_OUTOFMEMORY;
    case RC_DISK_FULL:
        // The Win32 disk-full error (112, hex 70) in HRESULT form, so the application can tell a
        // full disk from other failures.
        return static_cast<HRESULT>(0x80070070);
    default:
        return E_FAIL;
    }
}

namespace {

constexpr int kThreadCategory = 37;
constexpr int kFormatCategory = 38;
constexpr int kQueueCategory = 39;
constexpr long kMaxQueued = 1000;

// The samples one pin received and the writing side has not taken yet, each counted. The pins
// push (never blocking); the writing side takes the oldest. The count semaphore and the
// sample-ready event tell the writing side; the end-of-stream event is the pin's.
class CConsumerPool {
public:
    // The semaphore holds one count per queued sample, for a wait that takes a sample. The ready
    // event is manual-reset and stays set while samples remain, for a wait that just looks at
    // several pins.
    CConsumerPool()
        : m_Count(win::CreateSemaphore(0, kMaxQueued)), m_Ready(win::CreateEvent(true, false))
    {
    }
    ~CConsumerPool() { Clear(); }

    void Push(IMediaSample* sample)
    {
        // The queue needs its own reference, since the upstream filter may drop its own as soon as
        // Receive returns.
        sample->AddRef();
        {
            std::lock_guard lock(m_Lock);
            m_Queue.push_back(sample);
        }
        // Both signals come after the sample is in the queue, so a wait that wakes on the count
        // finds the sample there.
        win::SetEvent(m_Ready);
        win::ReleaseSemaphore(m_Count, 1);
    }
    // The oldest sample, after its count was taken from the semaphore by the caller's wait.
    IMediaSample* PopCounted()
    {
        std::lock_guard lock(m_Lock);
        if (m_Queue.empty())
            return nullptr;
        // The queue's reference passes to the caller, who has to release the sample.
        IMediaSample* s = m_Queue.front();
        m_Queue.erase(m_Queue.begin());
        if (m_Queue.empty())
            win::ResetEvent(m_Ready);
        return s;
    }
    // The oldest sample without waiting, or null.
    IMediaSample* TryPop()
    {
        // Takes one count with a zero timeout, so the semaphore and the queue go down together.
        // Calling PopCounted without a count would leave a count that promises a sample already
        // gone.
        if (win::WaitForSingleObject(m_Count, 0) != win::WAIT_OBJECT_0)
            return nullptr;
        return PopCounted();
    }
    // Releases every queued sample; returns how many there were.
    size_t Clear()
    {
        size_t n = 0;
        // Emptying goes through TryPop rather than clearing the vector, so the counts and the
        // ready event are brought down as well.
        while (IMediaSample* s = TryPop()) {
            s->Release();
            ++n;
        }
        return n;
    }
    const win::Handle& Count() const { return m_Count; }
    const win::Handle& Ready() const { return m_Ready; }

private:
    std::mutex m_Lock;
    std::vector<IMediaSample*> m_Queue;   // counted references
    win::Handle m_Count;
    win::Handle m_Ready;
};

// The pixel format a connection's subtype carries, None for others.
PixelFormat FormatOfSubtype(const GUID& subtype)
{
    if (subtype == MEDIASUBTYPE_IYUV)
        return PixelFormat::YUV420P;
    if (subtype == MEDIASUBTYPE_YUY2)
        return PixelFormat::YUV422;
    if (subtype == MEDIASUBTYPE_RGB24)
        return PixelFormat::BGR24;
    // Both 32-bit subtypes share one layout here; whether the fourth byte carries alpha makes no
    // difference to the picture's size or rows.
    if (subtype == MEDIASUBTYPE_RGB32 || subtype == MEDIASUBTYPE_ARGB32)
        return PixelFormat::RGBA32;
    return PixelFormat::None;
}

// Average bits per pixel of the whole picture. Planar 4:2:0 has 8 bits of luma plus two
// quarter-size chroma planes, 8 + 2 + 2 = 12.
int BitsOf(PixelFormat f)
{
    switch (f) {
    case PixelFormat::YUV420P:
        return 12;
    case PixelFormat::YUV422:
        return 16;
    case PixelFormat::BGR24:
        return 24;
    default:
        return 32;
    }
}

bool IsRgb(PixelFormat f) { return f == PixelFormat::BGR24 || f == PixelFormat::RGBA32; }

// Bytes from one row to the next in a one-plane picture. BGR24 rows are padded to a multiple of 4,
// as in a DIB: width 5 gives 15 bytes, rounded up to 16. YUV422 at width 720 gives 1440. The
// 64-bit arithmetic keeps large sizes from overflowing.
int64_t RowBytes(PixelFormat f, int width)
{
    return f == PixelFormat::BGR24 ? (int64_t{width} * 3 + 3) / 4 * 4 : int64_t{width} * BitsOf(f) / 8;
}

// Size of a packed picture, used both for the offered media type and for the length check before a
// conversion, so the two agree. RGB24 at 640 x 480 gives 1920 x 480 = 921600.
int64_t ImageBytes(PixelFormat f, int width, int height)
{
    return f == PixelFormat::YUV420P ? PackedYuv420Bytes(width, height) : RowBytes(f, width) * height;
}

// Points the planes of `s` into a packed picture at `buffer`, as the decoders and the source
// pins lay them out.
void LayoutPicture(MediaSample& s, uint8_t* buffer, PixelFormat f, int width, int height)
{
    // Only pointers and strides are set and nothing is copied, so the buffer has to outlive the
    // record. A one-plane format fills entry 0 alone; callers pass a fresh record so that the
    // other entries hold nothing old.
    if (f == PixelFormat::YUV420P) {
        PackedYuv420Planes(buffer, width, height, s.data, s.linesize);
    } else {
        s.data[0] = buffer;
        s.linesize[0] = static_cast<int32_t>(RowBytes(f, width));
    }
}

class CGenDShowMuxer;

class CGenDSMuxerInputPin final : public CRenderedInputPin {
public:
    CGenDSMuxerInputPin(HRESULT* phr, CGenDShowMuxer* filter, CCritSec* receiveLock, CAVOutputStream* stream,
                        int index);
    ~CGenDSMuxerInputPin() override
    {
        if (m_pHeld)
            m_pHeld->Release();
        if (m_Queue.Clear() > 0)
            g_log.PrintA(0, kQueueCategory, "Still samples left at muxer pin when destructing!\n");
        FreeScaler();
    }

    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT GetMediaType(int position, CMediaType* mt) override;
    HRESULT SetMediaType(const CMediaType* mt) override;
    HRESULT CompleteConnect(IPin* receivePin) override
    {
        win::ResetEvent(m_Disconnect);
        return CRenderedInputPin::CompleteConnect(receivePin);
    }
    HRESULT BreakConnect() override;
    HRESULT Receive(IMediaSample* sample) override;
    HRESULT EndOfStream() override;
    HRESULT EndFlush() override
    {
        // Samples still queued belong to the data being flushed, so they go before the base class
        // lets new ones in.
        m_Queue.Clear();
        return CRenderedInputPin::EndFlush();
    }
    HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override
    {
        if (!props)
            return E_POINTER;
        *props = ALLOCATOR_PROPERTIES{};
        // A queued sample keeps its buffer busy until the writing side releases it. With three
        // buffers the upstream filter can go on while one is being written, and as Receive does
        // not wait, the allocator running out is what slows the source down. The fields left at
        // zero ask for nothing.
        props->cBuffers = 3;
        return S_OK;
    }

    // Fills the record from the sample (times as the sample carries them, also given back):
    // 0, or 1 when the picture could not be converted into the destination's format.
    int32_t PrepareSample(IMediaSample* sample, REFERENCE_TIME* start, REFERENCE_TIME* stop);
    // A new writing: nothing queued, not at the end, nothing written.
    void ResetForWriting()
    {
        m_Queue.Clear();
        win::ResetEvent(m_EndOfStream);
        m_bAtEnd = false;
        m_bStarved = false;
        // The push muxer compares this time between pins, so a value left from an earlier run
        // would hold this stream back behind the others.
        m_rtLastStop = 0;
    }

    CAVOutputStream* Stream() const { return m_pStream; }
    int32_t Type() const { return m_iType; }
    int Index() const { return m_iIndex; }
    char Letter() const { return m_iType == STREAM_TYPE_VIDEO ? 'V' : m_iType == STREAM_TYPE_AUDIO ? 'A' : 'T'; }
    MediaSample& Record() { return m_Record; }
    CConsumerPool& Queue() { return m_Queue; }
    const win::Handle& EndOfStreamEvent() const { return m_EndOfStream; }

    // Set by the push variant's writing side once the end was signalled and nothing is queued. The
    // end-of-stream event alone says less: it is set when the end arrives, while samples may still
    // be waiting.
    std::atomic<bool> m_bAtEnd{false};
    // Push variant, writing side only: the stream kept the writer waiting its whole limit and has
    // delivered nothing since. The source reads every stream in file order, one thread for all:
    // when this stream's next sample lies behind a run of another stream's, that run has to be
    // written first, and waiting the limit again before each of its samples wrote it at one
    // sample a limit (a damaged file's sample tables can make such a run the whole file).
    bool m_bStarved = false;
    // Stop time, in 100 ns, of the last sample taken from this pin. It decides which stream the
    // push variant writes next and stands in for the times of a sample that has none.
    std::atomic<REFERENCE_TIME> m_rtLastStop{0};
    IMediaSample* m_pHeld = nullptr;   // pull variant: the sample handed out with the record

private:
    bool DestinationVideo(CBasicVideoInfo& info, PixelFormat& format) const;
    HRESULT MakeVideoType(PixelFormat format, CMediaType* mt) const;
    bool DestinationAudio(WAVEFORMATEX& wfx) const;

    CGenDShowMuxer* m_pMuxer;
    CCritSec* m_pReceiveLock;
    // Borrowed from the writer's stream list, not owned. The pin reads the destination format from
    // it, so the stream has to live as long as the pin is used.
    CAVOutputStream* m_pStream;
    int32_t m_iType;
    int m_iIndex;
    CConsumerPool m_Queue;
    // Manual-reset, so it stays set for every later wait until ResetForWriting or BreakConnect
    // clears it.
    win::Handle m_EndOfStream{win::CreateEvent(true, false)};
    win::Handle m_Data{win::CreateEvent(true, false)};
    win::Handle m_Disconnect{win::CreateEvent(true, true)};
    // One record per pin, overwritten by each PrepareSample. Its address also tells the pull
    // variant's ReleaseSample which pin a record came from.
    MediaSample m_Record;
    // Video: the connection's format and, when it differs from the destination's, the picture
    // the samples are converted into.
    PixelFormat m_ConnFormat = PixelFormat::None;
    PixelFormat m_DestFormat = PixelFormat::YUV420P;
    int m_iWidth = 0, m_iHeight = 0;
    // Null means the samples already have the destination's format and are handed on without a
    // copy; PrepareSample decides by this pointer.
    std::unique_ptr<AVImageInfo> m_pConverted;
    SwsContext* m_pScaler = nullptr;   // the conversion's, kept from one picture to the next

    void FreeScaler()
    {
        if (CAVHelper* helper = m_pScaler ? GetAVHelper() : nullptr)
            helper->img_convert_close(m_pScaler);
    }
};

class CGenDShowMuxer : public CBaseFilter, public IDSWriter, public IGenDShowMuxer {
public:
    CGenDShowMuxer(HRESULT* phr)
        : CBaseFilter("CGenDShowMuxer", nullptr, &m_FilterLock, CLSID_GenDShowMuxer, phr)
    {
    }
    ~CGenDShowMuxer() override
    {
        // Gives back the reference that GetPosPassThru took when it made the object.
        if (CRendererPosPassThru* position = m_pPosition.load())
            position->NonDelegatingRelease();
    }

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        // Seeking and position requests go to the pass-through object, which is made on the first
        // such query.
        if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition)
            return GetPosPassThru(riid, ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }

    int GetPinCount() override
    {
        CAutoLock lock(&m_PinListLock);
        return static_cast<int>(m_Pins.size());
    }
    CBasePin* GetPin(int n) override
    {
        CAutoLock lock(&m_PinListLock);
        return n >= 0 && n < static_cast<int>(m_Pins.size()) ? m_Pins[static_cast<size_t>(n)].get() : nullptr;
    }

    // IDSWriter
    HRESULT SetInputPin(CAVOutputStream* stream, IPin* pin, IPin** ppEncoderInputPin) override;
    // A writer that counts external passes takes each through its samples and WriteDone, as the
    // muxer hands them on every run; the muxer itself has no passes to begin.
    HRESULT BeginExternalPass(int /*pass*/) override
    {
        CAutoLock lock(&m_FilterLock);
        return m_pWriter && m_pWriter->m_iExternalPasses > 1 ? S_OK : E_UNEXPECTED;
    }

    // IGenDShowMuxer
    void SetSilent(bool silent) override { m_bSilent = silent; }
    bool IsCompleted() const override { return m_bCompleted; }

    HRESULT SetWriter(CAVWriter* writer);
    virtual HRESULT GetPosPassThru(REFIID riid, void** ppv);
    virtual void OnSampleReceived(CGenDSMuxerInputPin* pin, IMediaSample* sample) { pin->Queue().Push(sample); }
    virtual HRESULT StartWriting() = 0;
    // The event that ends the writing side's waits (the writer's stop-event field gets it).
    virtual win::Handle StopEventForWriter() = 0;

    CAVWriter* Writer() const { return m_pWriter; }
    bool Silent() const { return m_bSilent; }
    // Sends an end event unless the silent flag is set.
    void EndEvent(LONG code, HRESULT hr)
    {
        // The event carries the filter as a bare number, so the cast to IBaseFilter first picks
        // the right address among this class's several bases.
        if (!m_bSilent)
            NotifyEvent(code, hr, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
    }

protected:
    // Copies the pin pointers under the list lock so that callers can loop, and even wait, without
    // holding it. The pins are not counted: the pointers hold only until SetWriter rebuilds the
    // list.
    std::vector<CGenDSMuxerInputPin*> Pins()
    {
        CAutoLock lock(&m_PinListLock);
        std::vector<CGenDSMuxerInputPin*> pins;
        for (auto& p : m_Pins)
            pins.push_back(p.get());
        return pins;
    }
    CGenDSMuxerInputPin* PinOf(CAVOutputStream* stream)
    {
        for (CGenDSMuxerInputPin* pin : Pins())
            if (pin->Stream() == stream)
                return pin;
        // Null for a stream that got no pin, such as one of a type SetWriter skips.
        return nullptr;
    }
    void ResetPinsForWriting()
    {
        for (CGenDSMuxerInputPin* pin : Pins())
            pin->ResetForWriting();
        // The object exists only after someone asked for a seeking interface, so each user of
        // Position tests for null.
        if (CRendererPosPassThru* position = Position())
            position->ResetMediaTime();
    }
    // Read by the writing side without the filter lock (Stop holds it while that side ends).
    CRendererPosPassThru* Position() const { return m_pPosition.load(); }
    void ClearQueues()
    {
        for (CGenDSMuxerInputPin* pin : Pins())
            pin->Queue().Clear();
    }
    // Lets the writer go (EndWriting) once the writing side has ended.
    void ReleaseWriter()
    {
        // The push thread reads m_pWriter without a lock, so it has to be stopped before this
        // runs. A second call finds null and does nothing, which keeps EndWriting to one call for
        // each writer set.
        if (m_pWriter)
            m_pWriter->EndWriting();
        m_pWriter = nullptr;
    }

    CCritSec m_FilterLock;
    CCritSec m_PinListLock;
    CCritSec m_ReceiveLock;
    CAVWriter* m_pWriter = nullptr;
    std::vector<std::unique_ptr<CGenDSMuxerInputPin>> m_Pins;
    std::atomic<CRendererPosPassThru*> m_pPosition{nullptr};   // counted; made on first use
    ComPtr<IBaseFilter> m_Decompressor;            // kept in the graph when it ended up connected
    std::atomic<bool> m_bCompleted{false};
    std::atomic<bool> m_bSilent{false};
};

// ---------------------------------------------------------------------------------------
// Input pins

const char* PinName(int32_t type)
{
    return type == STREAM_TYPE_VIDEO ? "InputPinV" : type == STREAM_TYPE_AUDIO ? "InputPinA" : "Input3GText";
}

CGenDSMuxerInputPin::CGenDSMuxerInputPin(HRESULT* phr, CGenDShowMuxer* filter, CCritSec* receiveLock,
                                         CAVOutputStream* stream, int index)
    : CRenderedInputPin("CGenDSMuxerInputPin", filter, filter->FilterLock(), phr, PinName(stream->GetStreamType())),
      m_pMuxer(filter), m_pReceiveLock(receiveLock), m_pStream(stream), m_iType(stream->GetStreamType()),
      m_iIndex(index)
{
    m_Record.iStreamType = m_iType;
}

// Reads the destination picture from the stream's encoder parameters. It fails when there is no
// video parameter set, a side is not positive, or the format is none of the four this pin can lay
// out. The output arguments may be partly filled even then, so callers must use them only after
// true.
bool CGenDSMuxerInputPin::DestinationVideo(CBasicVideoInfo& info, PixelFormat& format) const
{
    const CDestStreamDef* def = m_pStream->GetStreamDef();
    const auto* set = def ? dynamic_cast<const CBasicVideoInfo*>(def->GetEncoderParamSet()) : nullptr;
    if (!set || set->m_iWidth <= 0 || set->m_iHeight <= 0)
        return false;
    info.m_iWidth = set->m_iWidth;
    info.m_iHeight = set->m_iHeight;
    info.m_iRate = set->m_iRate;
    info.m_iScale = set->m_iScale;
    // The muxer hands pictures top row first.
    info.m_bTopDown = 1;
    format = set->m_PixelFormat;
    // A format the video stream itself names wins over the one in the encoder parameters.
    if (const auto* video = dynamic_cast<const CVideoOutputStream*>(m_pStream))
        if (video->GetPicturePixelFormat() != PixelFormat::None)
            format = video->GetPicturePixelFormat();
    return format == PixelFormat::YUV420P || format == PixelFormat::YUV422 || format == PixelFormat::BGR24 ||
           format == PixelFormat::RGBA32;
}

// Builds the full type for one pixel format at the destination's size and frame duration. The
// format may differ from the destination's, since GetMediaType also offers layouts that
// PrepareSample converts from.
HRESULT CGenDSMuxerInputPin::MakeVideoType(PixelFormat format, CMediaType* mt) const
{
    CBasicVideoInfo info;
    PixelFormat dest;
    if (!DestinationVideo(info, dest))
        return E_UNEXPECTED;
    const int w = info.m_iWidth, h = info.m_iHeight;
    const int64_t bytes = ImageBytes(format, w, h);
    mt->InitMediaType();
    mt->SetType(&MEDIATYPE_Video);
    const GUID& subtype = format == PixelFormat::YUV420P ? MEDIASUBTYPE_IYUV
                          : format == PixelFormat::YUV422 ? MEDIASUBTYPE_YUY2
                          : format == PixelFormat::BGR24  ? MEDIASUBTYPE_RGB24
                                                          : MEDIASUBTYPE_RGB32;
    mt->SetSubtype(&subtype);
    mt->SetFormatType(&FORMAT_VideoInfo);
    mt->SetSampleSize(static_cast<ULONG>(bytes));
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (!vih)
        return E_OUTOFMEMORY;
    *vih = VIDEOINFOHEADER{};
    vih->AvgTimePerFrame = info.GetAvgTimePerFrame();
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = w;
    // A negative height marks an RGB bitmap as top row first, the order in which pictures are
    // handed to the writer. YUV pictures are top row first with a positive height. CheckMediaType
    // expects the same signs.
    vih->bmiHeader.biHeight = IsRgb(format) ? -h : h;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = static_cast<WORD>(BitsOf(format));
    // For the YUV subtypes the first GUID field is the FOURCC code, which is what biCompression
    // holds; 0 means uncompressed RGB.
    vih->bmiHeader.biCompression = IsRgb(format) ? 0 : subtype.Data1;
    vih->bmiHeader.biSizeImage = static_cast<DWORD>(bytes);
    vih->rcSource = vih->rcTarget = RECT{0, 0, w, h};
    return S_OK;
}

// Describes the PCM the destination stream wants. It fails without an audio parameter set, a
// positive sample rate or a channel count, and then the pin neither offers nor accepts a type.
bool CGenDSMuxerInputPin::DestinationAudio(WAVEFORMATEX& wfx) const
{
    const CDestStreamDef* def = m_pStream->GetStreamDef();
    const auto* info = def ? dynamic_cast<const CBasicAudioInfo*>(def->GetEncoderParamSet()) : nullptr;
    if (!info || info->iSampleRate <= 0 || info->nChannels == 0)
        return false;
    wfx = WAVEFORMATEX{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = info->nChannels;
    wfx.nSamplesPerSec = static_cast<DWORD>(info->iSampleRate);
    // Without a sample size the samples are 16-bit, as the block align of two bytes per
    // channel says.
    const bool bitsSet = info->nBitsPerSample != 0 && info->nBitsPerSample != 0xFFFF;
    wfx.wBitsPerSample = bitsSet ? info->nBitsPerSample : 16;
    wfx.nBlockAlign = info->nBlockAlign ? info->nBlockAlign : info->GetBlockAlign();
    // Applies when neither the sample size nor the block align is given. Stereo at 44100 Hz then
    // gets 16 bits, a block align of 4 and, without a set byte rate, 4 x 44100 = 176400 bytes per
    // second.
    if (!bitsSet && !info->nBlockAlign)
        wfx.nBlockAlign = static_cast<WORD>(2 * info->nChannels);
    wfx.nAvgBytesPerSec = info->iAvgBytesPerSec > 0 ? static_cast<DWORD>(info->iAvgBytesPerSec)
                                                    : wfx.nBlockAlign * wfx.nSamplesPerSec;
    return true;
}

// Offers the destination's own format first, so a connection without conversion is tried before
// the others. A YUV destination then adds the two RGB layouts, while an RGB destination lists just
// its own, though CheckMediaType also takes YUV for it.
HRESULT CGenDSMuxerInputPin::GetMediaType(int position, CMediaType* mt)
{
    if (!mt)
        return E_POINTER;
    if (position < 0)
        return E_INVALIDARG;
    if (m_iType == STREAM_TYPE_VIDEO) {
        CBasicVideoInfo info;
        PixelFormat dest;
        if (!DestinationVideo(info, dest))
            return E_UNEXPECTED;
        const bool yuv = !IsRgb(dest);
        if (position == 0)
            return MakeVideoType(dest, mt);
        if (yuv && position == 1)
            return MakeVideoType(PixelFormat::BGR24, mt);
        if (yuv && position == 2)
            return MakeVideoType(PixelFormat::RGBA32, mt);
        return VFW_S_NO_MORE_ITEMS;
    }
    if (position > 0)
        return VFW_S_NO_MORE_ITEMS;
    mt->InitMediaType();
    if (m_iType == STREAM_TYPE_AUDIO) {
        WAVEFORMATEX wfx;
        if (!DestinationAudio(wfx))
            return E_UNEXPECTED;
        mt->SetType(&MEDIATYPE_Audio);
        mt->SetSubtype(&MEDIASUBTYPE_PCM);
        mt->SetFormatType(&FORMAT_WaveFormatEx);
        mt->SetSampleSize(wfx.nBlockAlign);
        // Audio buffers vary in length, so the type must not promise a fixed sample size even
        // though the block align is set above.
        mt->bFixedSizeSamples = 0;
        if (!mt->SetFormat(reinterpret_cast<const BYTE*>(&wfx), sizeof(wfx)))
            return E_OUTOFMEMORY;
        return S_OK;
    }
    // Text needs no format block; the major type is the one thing CheckMediaType compares for it.
    mt->SetType(&MEDIATYPE_BNX_3GTextInfo);
    return S_OK;
}

HRESULT CGenDSMuxerInputPin::CheckMediaType(const CMediaType* mt)
{
    if (!mt)
        return E_POINTER;
    if (m_iType == STREAM_TYPE_AUDIO) {
        WAVEFORMATEX want;
        // The least length leaves out the trailing cbSize field, so a plain 16-byte PCM format
        // block is accepted too.
        if (!DestinationAudio(want) || mt->majortype != MEDIATYPE_Audio || mt->subtype != MEDIASUBTYPE_PCM ||
            mt->formattype != FORMAT_WaveFormatEx || mt->cbFormat < sizeof(WAVEFORMATEX) - sizeof(WORD))
            return E_FAIL;
        const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt->pbFormat);
        // Audio is not converted here, so each field that shapes the samples has to match. The
        // byte rate is left out of the comparison, because it follows from the others.
        return wfx->wFormatTag == want.wFormatTag && wfx->nChannels == want.nChannels &&
                       wfx->nSamplesPerSec == want.nSamplesPerSec && wfx->wBitsPerSample == want.wBitsPerSample &&
                       wfx->nBlockAlign == want.nBlockAlign
                   ? S_OK
                   : E_FAIL;
    }
    if (m_iType != STREAM_TYPE_VIDEO)
        return mt->majortype == MEDIATYPE_BNX_3GTextInfo ? S_OK : E_FAIL;

    CBasicVideoInfo info;
    PixelFormat dest;
    if (!DestinationVideo(info, dest))
        return E_FAIL;
    if (mt->majortype != MEDIATYPE_Video || !mt->bFixedSizeSamples)
        return E_FAIL;
    const PixelFormat offered = FormatOfSubtype(mt->subtype);
    if (offered == PixelFormat::None)
        return E_FAIL;
    // A YUV destination converts from any of the layouts; an RGB one takes its own RGB layout or
    // converts from YUV (a writer that wants RGB pictures behind a decoder that gives only YUV).
    if (IsRgb(dest) && IsRgb(offered) && offered != dest)
        return E_FAIL;
    if (mt->formattype != FORMAT_VideoInfo)
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (!mt->pbFormat || mt->cbFormat < sizeof(VIDEOINFOHEADER))
        return E_FAIL;
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
    // The sign has to match as well. PrepareSample lays rows out from the top, so a bottom-up RGB
    // picture would be written upside down.
    const LONG height = IsRgb(offered) ? -info.m_iHeight : info.m_iHeight;
    if (vih->bmiHeader.biWidth != info.m_iWidth || vih->bmiHeader.biHeight != height)
        return E_FAIL;
    return S_OK;
}

HRESULT CGenDSMuxerInputPin::SetMediaType(const CMediaType* mt)
{
    if (m_iType == STREAM_TYPE_VIDEO) {
        if (!mt || !mt->pbFormat || mt->cbFormat < sizeof(VIDEOINFOHEADER))
            return E_FAIL;
        CBasicVideoInfo info;
        if (!DestinationVideo(info, m_DestFormat))
            return E_FAIL;
        m_iWidth = info.m_iWidth;
        m_iHeight = info.m_iHeight;
        m_ConnFormat = FormatOfSubtype(mt->subtype);
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
        const char* names[] = {"IYUV", "YUY2", "RGB24", "RGB24", "", "", "RGB32"};
        auto name = [&](PixelFormat f) { return names[std::clamp(static_cast<int>(f), 0, 6)]; };
        g_log.PrintA(0, kFormatCategory, "Input format: %s %d x %d\n", name(m_ConnFormat),
                     static_cast<int>(vih->bmiHeader.biWidth), static_cast<int>(vih->bmiHeader.biHeight));
        // A reconnection may bring another format, so the previous conversion goes first; a
        // picture left here would make PrepareSample convert where none is needed.
        m_pConverted.reset();
        FreeScaler();
        if (m_ConnFormat != m_DestFormat) {
            m_pConverted = std::make_unique<AVImageInfo>(m_DestFormat, m_iWidth, m_iHeight);
            CAVHelper* helper = GetAVHelper();
            // The target picture is allocated while connecting, so a lack of memory refuses the
            // connection instead of ending a writing half way.
            if (!helper || !m_pConverted->Allocate(*helper)) {
                m_pConverted.reset();
                return E_OUTOFMEMORY;
            }
            g_log.PrintA(0, kFormatCategory, "PixelFormat converting required: %s -> %s\n", name(m_ConnFormat),
                         name(m_DestFormat));
        }
    }
    return CRenderedInputPin::SetMediaType(mt);
}

HRESULT CGenDSMuxerInputPin::BreakConnect()
{
    win::SetEvent(m_Disconnect);
    m_bAtEnd = false;
    win::ResetEvent(m_EndOfStream);
    m_rtLastStop = 0;
    // The end state and the last stop time are reset above this check, so that happens even for a
    // pin without an allocator, where the base class is not called.
    if (!m_pAllocator)
        return VFW_E_NO_ALLOCATOR;
    return CRenderedInputPin::BreakConnect();
}

HRESULT CGenDSMuxerInputPin::Receive(IMediaSample* sample)
{
    const HRESULT hr = CRenderedInputPin::Receive(sample);
    // Anything but S_OK, S_FALSE included, goes back to the upstream filter and the sample is not
    // queued.
    if (hr != S_OK)
        return hr;
    // In both variants this queues the sample and returns without waiting for the writer, so one
    // stream's delivery is not held up while another stream is written.
    m_pMuxer->OnSampleReceived(this, sample);
    win::SetEvent(m_Data);
    return S_OK;
}

HRESULT CGenDSMuxerInputPin::EndOfStream()
{
    CAutoLock lock(m_pReceiveLock);
    const HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    g_log.PrintA(0, kQueueCategory, "EOS received on pin %d %c\n", m_iIndex, Letter());
    // Samples already queued are still written: the writing side looks at the queue before it
    // believes this event.
    win::SetEvent(m_EndOfStream);
    return S_OK;
}

// The record points into the sample's buffer, or into the pin's converted picture, so the sample
// must stay referenced until the writer is done with the record. The caller keeps that reference
// whatever the result.
int32_t CGenDSMuxerInputPin::PrepareSample(IMediaSample* sample, REFERENCE_TIME* start, REFERENCE_TIME* stop)
{
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const LONG length = sample->GetActualDataLength();
    REFERENCE_TIME t0 = m_rtLastStop, t1 = m_rtLastStop;
    // A sample without times becomes a zero-length one at the last stop, which keeps the stream's
    // position from moving back.
    if (FAILED(sample->GetTime(&t0, &t1)))
        t0 = t1 = m_rtLastStop;
    *start = t0;
    *stop = t1;
    MediaSample& r = m_Record;
    r = MediaSample{};
    r.iStreamType = m_iType;
    // The graph counts in 100 ns and the record in microseconds: a start of 400000 becomes 40000.
    r.llPts = t0 / 10;
    r.llStop = t1 / 10;
    r.iByteCount = length;
    r.bKeyFrame = sample->IsSyncPoint() == S_OK ? 1 : 0;
    if (m_iType == STREAM_TYPE_VIDEO) {
        if (!m_pConverted) {
            LayoutPicture(r, data, m_DestFormat, m_iWidth, m_iHeight);
            return 0;
        }
        CAVHelper* helper = GetAVHelper();
        AVPictureHeader from;
        // The conversion reads a whole picture, so a shorter sample is turned down before it would
        // read past the end of the buffer.
        if (!helper || length < ImageBytes(m_ConnFormat, m_iWidth, m_iHeight))
            return 1;
        MediaSample laid;
        LayoutPicture(laid, data, m_ConnFormat, m_iWidth, m_iHeight);
        for (int i = 0; i < 4; ++i) {
            from.data[i] = laid.data[i];
            from.linesize[i] = laid.linesize[i];
        }
        // The scaler is passed by address so that it can be kept in the pin and used again for the
        // next picture.
        if (helper->img_convert_cached(&m_pScaler, &m_pConverted->m_Picture, m_DestFormat, &from, m_ConnFormat,
                                       m_iWidth, m_iHeight) < 0)
            return 1;
        // The record now shows the pin's own picture, which the next conversion overwrites; the
        // writer must be done with it by then.
        for (int i = 0; i < 4; ++i) {
            r.data[i] = m_pConverted->m_Picture.data[i];
            r.linesize[i] = m_pConverted->m_Picture.linesize[i];
        }
        r.iByteCount = m_pConverted->GetSize();
        return 0;
    }
    r.data[0] = data;
    if (m_iType == STREAM_TYPE_3GPPTEXT)
        r.llDuration = (t1 - t0) / 10;
    return 0;
}

// ---------------------------------------------------------------------------------------
// The filter

HRESULT CGenDShowMuxer::SetWriter(CAVWriter* writer)
{
    CAutoLock lock(&m_FilterLock);
    if (!writer) {
        ReleaseWriter();
        return S_OK;
    }
    m_pWriter = writer;
    {
        CAutoLock pins(&m_PinListLock);
        m_Pins.clear();
        int index = 0;
        for (const auto& stream : writer->GetOutputStreams()) {
            // The index counts skipped streams too, so a pin's number is the stream's place in the
            // writer's list: with an unsupported stream first, video and audio get 1 and 2.
            const int i = index++;
            if (!stream)
                continue;
            const int32_t type = stream->GetStreamType();
            if (type != STREAM_TYPE_VIDEO && type != STREAM_TYPE_AUDIO && type != STREAM_TYPE_3GPPTEXT)
                continue;
            HRESULT hr = S_OK;
            std::unique_ptr<CGenDSMuxerInputPin> pin(new (std::nothrow)
                                                         CGenDSMuxerInputPin(&hr, this, &m_ReceiveLock, stream.get(), i));
            if (!pin)
                return E_OUTOFMEMORY;
            if (FAILED(hr))
                return hr;
            m_Pins.push_back(std::move(pin));
        }
    }
    // Tells enumerators made before that the pin list has changed.
    IncrementPinVersion();
    // Given before BeginWriting, so the writer has the event from its first step on.
    writer->m_hStopEvent = StopEventForWriter();
    const int32_t r = writer->BeginWriting();
    if (r < 0)
        return MapWriterError(r);
    return StartWriting();
}

// Makes the position object on first use and then answers from it. The filter lock keeps two
// callers from making two; GetPin takes the pin list lock inside it, the same order as in
// SetWriter.
HRESULT CGenDShowMuxer::GetPosPassThru(REFIID riid, void** ppv)
{
    {
        CAutoLock lock(&m_FilterLock);
        if (!m_pPosition) {
            CBasePin* first = GetPin(0);
            // Position requests are passed upstream through the first pin, so without pins there
            // is nothing to ask.
            if (!first)
                return E_NOINTERFACE;
            HRESULT hr = S_OK;
            auto* position = new (std::nothrow) CRendererPosPassThru("muxer position", GetOwner(), &hr, first);
            if (!position)
                return E_OUTOFMEMORY;
            // The filter's own reference, taken before the result is tested so that both the
            // failure path and the destructor can end it with a release.
            position->NonDelegatingAddRef();
            if (FAILED(hr)) {
                position->NonDelegatingRelease();
                return E_NOINTERFACE;
            }
            // Published once it is fully built, because the writing side reads this pointer
            // without the lock.
            m_pPosition = position;
        }
    }
    return Position()->NonDelegatingQueryInterface(riid, ppv);
}

// Connects an upstream pin to the pin of the given stream through the graph builder, which may put
// filters in between. The filter must already be in a graph, and SetWriter must have made the
// pins.
HRESULT CGenDShowMuxer::SetInputPin(CAVOutputStream* stream, IPin* pin, IPin** ppEncoderInputPin)
{
    if (ppEncoderInputPin)
        *ppEncoderInputPin = nullptr;
    if (!pin)
        return E_POINTER;
    CGenDSMuxerInputPin* ours = stream ? PinOf(stream) : nullptr;
    if (!ours)
        return static_cast<HRESULT>(0x8004025F);
    ComPtr<IGraphBuilder> builder;
    if (!m_pGraph || FAILED(m_pGraph->QueryInterface(IID_IGraphBuilder, reinterpret_cast<void**>(&builder))))
        return E_UNEXPECTED;
    ComPtr<IBaseFilter> decompressor;
    // The graph builder tries filters already in the graph, so the AVI decompressor is put there
    // before connecting. One that was kept from an earlier call is enough. Failing to create or
    // add it is no error; the connection is tried without it.
    if (ours->Type() == STREAM_TYPE_VIDEO && !m_Decompressor) {
        if (SUCCEEDED(CoCreateInstance(CLSID_AVIDec, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                       reinterpret_cast<void**>(&decompressor))) &&
            FAILED(m_pGraph->AddFilter(decompressor.Get(), "AVI Decompressor for Muxer workaround")))
            decompressor = nullptr;
    }
    const HRESULT hr = builder->Connect(pin, ours);
    if (decompressor) {
        // Kept only when the connection went through it.
        bool used = false;
        ComPtr<IEnumPins> pins;
        if (SUCCEEDED(decompressor->EnumPins(&pins))) {
            IPin* p = nullptr;
            while (pins->Next(1, &p, nullptr) == S_OK) {
                ComPtr<IPin> peer;
                // One connected pin is enough to show that the builder used the filter. The test
                // runs whether or not Connect succeeded, so an unused decompressor is taken out
                // again in both cases.
                used = used || SUCCEEDED(p->ConnectedTo(&peer));
                p->Release();
            }
        }
        if (used)
            m_Decompressor = decompressor;
        else
            m_pGraph->RemoveFilter(decompressor.Get());
    }
    if (SUCCEEDED(hr) && ppEncoderInputPin) {
        *ppEncoderInputPin = ours;
        // The caller gets its own reference to the pin and has to release it.
        ours->AddRef();
    }
    return hr;
}

// ---------------------------------------------------------------------------------------
// Push variant

class CGenDShowPushMuxer final : public CGenDShowMuxer {
public:
    explicit CGenDShowPushMuxer(HRESULT* phr) : CGenDShowMuxer(phr) {}
    ~CGenDShowPushMuxer() override
    {
        // The thread writes through m_pWriter and reads the pins, so it ends before the writer is
        // let go and before any member is destroyed.
        m_Thread.Stop(false);
        ReleaseWriter();
    }

    HRESULT Stop() override
    {
        CAutoLock lock(&m_FilterLock);
        // Ended before the base class stops, so nothing is being written while the pins are shut
        // down.
        if (m_Thread.HasThread())
            m_Thread.Stop(false);
        const HRESULT hr = CGenDShowMuxer::Stop();
        // Cleared after the base class has stopped the filter, when no further samples are taken
        // in, so that buffers held by the queues go back to their allocators.
        ClearQueues();
        return hr;
    }
    HRESULT Run(REFERENCE_TIME tStart) override
    {
        CAutoLock lock(&m_FilterLock);
        // The thread has been waiting since it was started. Samples that arrived while paused are
        // queued already and are written from here on.
        if (m_Thread.HasThread())
            m_Thread.Wake();
        return CGenDShowMuxer::Run(tStart);
    }
    HRESULT Pause() override
    {
        CAutoLock lock(&m_FilterLock);
        // Only the step from stopped to paused begins a new writing. Pausing a running graph must
        // keep the queued samples and the stream times.
        if (IsStopped()) {
            // Each run writes from the start of its streams; the thread of a run that ended
            // is gone by now.
            ResetPinsForWriting();
            if (!m_Thread.HasThread())
                StartWriting();
        }
        return CGenDShowMuxer::Pause();
    }

    HRESULT StartWriting() override
    {
        // Starts the worker, which writes nothing yet: it waits for the wake event that Run sets.
        return m_Thread.StartWorker(win::THREAD_PRIORITY_NORMAL, false) ? S_OK : E_OUTOFMEMORY;
    }
    win::Handle StopEventForWriter() override { return m_Thread.GetStopEvent(); }

private:
    class CWriterThread final : public CThreadComplex {
    public:
        explicit CWriterThread(CGenDShowPushMuxer* owner) : m_pOwner(owner) { SetThreadName("PushMuxer"); }
        ~CWriterThread() override { Stop(false); }
        int32_t Run() override;

    private:
        CGenDShowPushMuxer* m_pOwner;
    };

    // What the wait for the next sample gave.
    struct Next {
        int32_t rc = 0;                       // 0 a sample, 1 every stream ended, 2 a picture not
                                              // converted, negative: stopped
        CGenDSMuxerInputPin* pin = nullptr;
        IMediaSample* sample = nullptr;       // counted
        REFERENCE_TIME start = 0, stop = 0;
    };

    CGenDSMuxerInputPin* ChoosePin(const std::vector<CGenDSMuxerInputPin*>& pins) const;
    Next Prepared(CGenDSMuxerInputPin* pin, IMediaSample* sample);
    Next WaitForNext(const std::vector<CGenDSMuxerInputPin*>& pins);
    int32_t WriteLoop();

    CWriterThread m_Thread{this};
};

// Names the stream that should be written next, or null when the rule finds none still open.
// WaitForNext treats the answer as a preference and takes another stream if this one delivers
// nothing in time.
CGenDSMuxerInputPin* CGenDShowPushMuxer::ChoosePin(const std::vector<CGenDSMuxerInputPin*>& pins) const
{
    const int32_t format = m_pWriter && m_pWriter->m_pFormat ? m_pWriter->m_pFormat->GetFormatID() : 0;
    const bool mpeg2 = format == FORMAT_ID_MPEG2 || format == FORMAT_ID_SVCD_NTSC || format == FORMAT_ID_SVCD_PAL ||
                       format == FORMAT_ID_DVD_NTSC || format == FORMAT_ID_DVD_PAL;
    if (mpeg2) {
        CGenDSMuxerInputPin* video = nullptr;
        CGenDSMuxerInputPin* audio = nullptr;
        for (CGenDSMuxerInputPin* pin : pins) {
            if (pin->Type() == STREAM_TYPE_VIDEO && !video)
                video = pin;
            else if (pin->Type() == STREAM_TYPE_AUDIO && !audio)
                audio = pin;
        }
        const bool videoEnded = !video || video->m_bAtEnd;
        const bool audioEnded = !audio || audio->m_bAtEnd;
        if (!audio)
            return videoEnded ? nullptr : video;
        // With one side ended the other goes on alone; when both have ended the answer is null,
        // and a text pin is then served by the general wait.
        if (audioEnded)
            return videoEnded ? nullptr : video;
        if (videoEnded)
            return audio;
        // Audio goes first and may lead video by up to the setting.
        const REFERENCE_TIME lead = REFERENCE_TIME{gDShowEditorParams.m_iTimeAudioShouldLead4Mpeg2} * 10000;
        // The setting is in milliseconds. At 500 the lead is 5000000: with video at 10000000,
        // audio at 14000000 still goes next, while audio at 16000000 has to wait for video.
        return video->m_rtLastStop + lead < audio->m_rtLastStop ? video : audio;
    }
    CGenDSMuxerInputPin* least = nullptr;
    for (CGenDSMuxerInputPin* pin : pins)
        if (!pin->m_bAtEnd && (!least || pin->m_rtLastStop < least->m_rtLastStop))
            least = pin;
    return least;
}

CGenDShowPushMuxer::Next CGenDShowPushMuxer::Prepared(CGenDSMuxerInputPin* pin, IMediaSample* sample)
{
    Next n;
    n.pin = pin;
    n.sample = sample;
    // The sample stays in the result on failure too, because the caller has to release it.
    if (pin->PrepareSample(sample, &n.start, &n.stop) != 0)
        n.rc = 2;
    return n;
}

// Works in two stages. First it waits a limited time for the stream ChoosePin prefers, to keep the
// interleaving; if that brings no sample, it takes whichever open stream has one. The end of the
// preferred stream and the stop event also drop through to the second stage, which deals with
// them.
CGenDShowPushMuxer::Next CGenDShowPushMuxer::WaitForNext(const std::vector<CGenDSMuxerInputPin*>& pins)
{
    const win::Handle stop = m_Thread.GetStopEvent();
    // The stop event is the last of the three handles, so a queued sample is taken first even
    // during a stop; WriteLoop therefore tests the event itself before each call.
    if (CGenDSMuxerInputPin* chosen = ChoosePin(pins)) {
        // A queued sample wins over the end of the stream; the stop event ends the wait early.
        const win::Handle waits[3] = {chosen->Queue().Count(), chosen->EndOfStreamEvent(), stop};
        const uint32_t limit = chosen->m_bStarved
                                   ? 0
                                   : static_cast<uint32_t>(std::max(0, gDShowEditorParams.m_iTimeWaitForSampleOfLeastStream));
        const uint32_t r = win::WaitForMultipleObjects(waits, false, limit);
        if (r == win::WAIT_OBJECT_0) {
            if (IMediaSample* s = chosen->Queue().PopCounted()) {
                chosen->m_bStarved = false;
                return Prepared(chosen, s);
            }
        } else if (r == win::WAIT_TIMEOUT) {
            // From now on this stream is asked with a zero limit until it delivers again.
            chosen->m_bStarved = true;
        }
    }
    for (;;) {
        // Every ready event comes before every end-of-stream event, so a pin is taken as ended
        // only once nothing of it is queued.
        std::vector<win::Handle> waits{stop};
        std::vector<CGenDSMuxerInputPin*> open;
        for (CGenDSMuxerInputPin* pin : pins)
            if (!pin->m_bAtEnd)
                open.push_back(pin);
        if (open.empty())
            return Next{1};
        for (CGenDSMuxerInputPin* pin : open)
            waits.push_back(pin->Queue().Ready());
        for (CGenDSMuxerInputPin* pin : open)
            waits.push_back(pin->EndOfStreamEvent());
        const uint32_t r = win::WaitForMultipleObjects(waits, false, win::INFINITE);
        // The stop event is handle 0. A failed wait lands here too and ends the writing rather
        // than looping on it.
        if (r == win::WAIT_OBJECT_0 || r >= win::WAIT_OBJECT_0 + waits.size())
            return Next{-1};
        // With two open pins the handles are stop, ready 0, ready 1, end 0, end 1. A result of 3
        // gives index 2, which is the end of pin 0.
        const size_t index = r - win::WAIT_OBJECT_0 - 1;
        if (index >= open.size()) {
            // The wait reports just the lowest signalled handle, so the later pins are tested as
            // well. Each ready event is looked at again, because a sample may have come in since
            // the wait returned; that pin then stays open.
            for (size_t i = index - open.size(); i < open.size(); ++i)
                if (win::WaitForSingleObject(open[i]->EndOfStreamEvent(), 0) == win::WAIT_OBJECT_0 &&
                    win::WaitForSingleObject(open[i]->Queue().Ready(), 0) != win::WAIT_OBJECT_0)
                    open[i]->m_bAtEnd = true;
            continue;
        }
        CGenDSMuxerInputPin* least = nullptr;
        // Several pins may be ready while the wait named one, so all are tested and the one
        // furthest behind in time is taken.
        for (CGenDSMuxerInputPin* pin : open)
            if (win::WaitForSingleObject(pin->Queue().Ready(), 0) == win::WAIT_OBJECT_0 &&
                (!least || pin->m_rtLastStop < least->m_rtLastStop))
                least = pin;
        // The wait was on the ready event, which takes no count, so TryPop has to take it here.
        // PopCounted is right only after a wait on the semaphore.
        IMediaSample* s = least ? least->Queue().TryPop() : nullptr;
        if (!s) {
            g_log.PrintA(0, kThreadCategory, "EXCEPTION: failed to read ready node???\n");
            continue;
        }
        least->m_bStarved = false;
        return Prepared(least, s);
    }
}

int32_t CGenDShowPushMuxer::CWriterThread::Run()
{
    const win::Handle waits[2] = {GetStopEvent(), GetWakeEvent()};
    // Nothing is written before Run wakes the thread. A stop before that, or a failed wait, ends
    // it without an end event.
    if (win::WaitForMultipleObjects(waits, false, win::INFINITE) != win::WAIT_OBJECT_0 + 1)
        return RC_USER_ABORT;
    return m_pOwner->WriteLoop();
}

// Writes samples until every stream has ended, the writer fails or a stop comes, and sends the
// matching end event unless the muxer is silent. The result stays -1 while writing goes on and
// ends as 0 for completed, 4 for a user abort and 6 for a failure.
int32_t CGenDShowPushMuxer::WriteLoop()
{
    g_log.PrintA(0, kThreadCategory, ">>> %s: started.\n", m_Thread.GetThreadName().c_str());
    m_bCompleted = false;
    const std::vector<CGenDSMuxerInputPin*> pins = Pins();
    // Samples go in through CLegacyAVWriter's Write. With a writer of another kind the first
    // sample yields RC_FAIL and ends the writing.
    auto* writer = dynamic_cast<CLegacyAVWriter*>(m_pWriter);
    const win::Handle stop = m_Thread.GetStopEvent();
    int32_t result = -1;
    bool userAbort = false;
    while (result < 0 && !userAbort) {
        // Tested before each sample, because a steady flow of queued samples would win every wait
        // over the stop event.
        if (win::WaitForSingleObject(stop, 0) == win::WAIT_OBJECT_0) {
            g_log.PrintA(0, kThreadCategory, "User aborted!\n");
            userAbort = true;
            break;
        }
        Next n = WaitForNext(pins);
        if (n.rc == 1) {
            if (CRendererPosPassThru* position = Position())
                position->EOS();
            // Finishing can be aborted as well, as the RC_USER_ABORT result shows, so the writer
            // gets the stop event once more.
            m_pWriter->m_hStopEvent = stop;
            const int32_t r = m_pWriter->WriteDone();
            if (r == RC_USER_ABORT) {
                g_log.PrintA(0, kThreadCategory, "User aborted from WriteDone(), writing aborted!\n");
                userAbort = true;
            } else if (r < 0) {
                g_log.PrintA(0, kThreadCategory, "Failed to finish writing: %d, writing aborted!\n", r);
                EndEvent(EC_ERRORABORT, MapWriterError(r));
                result = 6;
            } else {
                if (!Silent()) {
                    // Set before the event goes out, so whoever asks IsCompleted on receiving it
                    // gets true. A silent run has it set at the end of the loop.
                    m_bCompleted = true;
                    EndEvent(EC_COMPLETE, S_OK);
                }
                result = 0;
            }
            break;
        }
        if (n.rc < 0) {
            userAbort = true;
            break;
        }
        if (n.rc == 2) {
            // A picture that could not be converted is a failure, not the end of the streams:
            // writing on without it (or finishing) would report a lost frame as written.
            n.sample->Release();
            g_log.PrintA(0, kThreadCategory, "Failed to convert a picture of stream %c, writing aborted!\n",
                         n.pin->Letter());
            EndEvent(EC_ERRORABORT, E_FAIL);
            result = 6;
            break;
        }
        const char letter = n.pin->Letter();
        // A stop time that goes back is logged, and the sample is written all the same.
        if (n.pin->m_rtLastStop > n.stop)
            g_log.PrintA(0, kThreadCategory, "EXCEPTION: Stream %c: Last Stop Time: %12lld, Current Sample: %12lld\n",
                         letter, static_cast<long long>(n.pin->m_rtLastStop.load()), static_cast<long long>(n.stop));
        n.pin->m_rtLastStop = n.stop;
        // With several streams the video alone moves the reported position, so it does not jump
        // between streams; a single stream moves it whatever its type.
        if (pins.size() == 1 || n.pin->Type() == STREAM_TYPE_VIDEO)
            if (CRendererPosPassThru* position = Position())
                position->RegisterMediaTime(n.start, n.stop);
        const int32_t r = writer ? writer->Write(n.pin->Stream(), &n.pin->Record()) : RC_FAIL;
        const char* line = n.pin->Type() == STREAM_TYPE_VIDEO   ? "                    Writ: %c  %12lld%s\n"
                           : n.pin->Type() == STREAM_TYPE_AUDIO ? "                    Writ:  %c %12lld%s\n"
                                                                : "                    Writ:   %c%12lld%s\n";
        g_log.PrintA(0, kThreadCategory, line, letter, static_cast<long long>(n.start), r < 0 ? " failed" : "");
        // Released only after Write, since the record may point into this sample's buffer.
        n.sample->Release();
        if (r < 0) {
            g_log.PrintA(0, kThreadCategory, "Failed to write sample to the writer: %d, writing aborted!\n", r);
            EndEvent(EC_ERRORABORT, MapWriterError(r));
            result = 6;
            break;
        }
    }
    if (userAbort) {
        // Both ways to a user abort, the stop event and the writer's own result, meet here, so one
        // event is sent for them.
        EndEvent(EC_USERABORT, S_OK);
        result = 4;
    }
    m_bCompleted = result == 0;
    g_log.PrintA(0, kThreadCategory, ">>> %s: terminated (RC=%d) %s !\n", m_Thread.GetThreadName().c_str(), result,
                 Silent() ? "Silently" : "");
    return result;
}

// ---------------------------------------------------------------------------------------
// Pull variant

class CGenDShowPullMuxer final : public CGenDShowMuxer, public IPullSource {
public:
    explicit CGenDShowPullMuxer(HRESULT* phr) : CGenDShowMuxer(phr) {}
    ~CGenDShowPullMuxer() override
    {
        // The pulling writer's waits end before it is let go.
        win::SetEvent(m_Stop);
        ReleaseWriter();
    }

    HRESULT Pause() override
    {
        CAutoLock lock(&m_FilterLock);
        if (IsStopped()) {
            m_bCompleted = false;
            m_bPullingEnded = false;
            m_bStoppedBeforeEnd = false;
            // The event is manual-reset and still set from the last Stop; left so, PullSample
            // would fail as soon as a queue ran empty.
            win::ResetEvent(m_Stop);
            ResetPinsForWriting();
        }
        return CGenDShowMuxer::Pause();
    }
    HRESULT Stop() override
    {
        CAutoLock lock(&m_FilterLock);
        // Skipped when EndPulling has already reported how the writing ended, so a stop after that
        // does not change the outcome.
        if (!m_bPullingEnded) {
            win::SetEvent(m_Stop);
            IPullClient* client = m_pWriter ? m_pWriter->Reserved9() : nullptr;
            // The writer may have finished without having called EndPulling yet; its own state
            // then decides that this was a completion and not an abort.
            if (client && client->GetPullState() == PULL_STATE_COMPLETED)
                m_bCompleted = true;
            else
                m_bStoppedBeforeEnd = true;
            m_bPullingEnded = true;
        }
        const HRESULT hr = CGenDShowMuxer::Stop();
        ClearQueues();
        return hr;
    }

    // No thread is needed, since the writer does the work by calling PullSample.
    HRESULT StartWriting() override { return S_OK; }
    win::Handle StopEventForWriter() override { return m_Stop; }

    // IPullSource
    int32_t PullSample(CAVOutputStream* stream, int32_t& streamType, MediaSample*& sample) override;
    void ReleaseSample(MediaSample* sample) override;
    int32_t EndPulling(int32_t status) override;

private:
    win::Handle m_Stop{win::CreateEvent(true, false)};
    std::atomic<bool> m_bPullingEnded{false};
    std::atomic<bool> m_bStoppedBeforeEnd{false};
};

// Gives the writer the next record of one stream: S_OK with a record, 1 at the end of that stream,
// E_FAIL on a stop, a timeout, an unknown stream or a failed conversion. The record stays valid
// until ReleaseSample or the next pull from the same stream.
int32_t CGenDShowPullMuxer::PullSample(CAVOutputStream* stream, int32_t& streamType, MediaSample*& sample)
{
    sample = nullptr;
    CGenDSMuxerInputPin* pin = stream ? PinOf(stream) : nullptr;
    if (!pin)
        return E_FAIL;
    // A queued sample wins over the end of the stream, both over the stop.
    const win::Handle waits[3] = {pin->Queue().Count(), pin->EndOfStreamEvent(), m_Stop};
    // The setting is in seconds and the wait in milliseconds, so 60 becomes 60000; a negative
    // setting counts as 0 and does not wait.
    const uint32_t limit = static_cast<uint32_t>(std::max(0, gDShowEditorParams.m_iTimeWaitForPullSample)) * 1000u;
    const uint32_t r = win::WaitForMultipleObjects(waits, false, limit);
    if (r == win::WAIT_OBJECT_0 + 1)
        return 1;
    if (r != win::WAIT_OBJECT_0) {
        if (r == win::WAIT_TIMEOUT)
            g_log.PrintA(0, kQueueCategory, "No sample on pin %d %c in %d s!\n", pin->Index(), pin->Letter(),
                         gDShowEditorParams.m_iTimeWaitForPullSample);
        return E_FAIL;
    }
    IMediaSample* s = pin->Queue().PopCounted();
    if (!s)
        return E_FAIL;
    REFERENCE_TIME start, stop;
    if (pin->PrepareSample(s, &start, &stop) != 0) {
        s->Release();
        g_log.PrintA(0, kQueueCategory, "Failed to convert a picture of stream %c!\n", pin->Letter());
        return E_FAIL;
    }
    pin->m_rtLastStop = stop;
    if (GetPinCount() == 1 || pin->Type() == STREAM_TYPE_VIDEO)
        if (CRendererPosPassThru* position = Position())
            position->RegisterMediaTime(start, stop);
    // Each pin holds one sample at a time. A writer that pulls again without ReleaseSample gives
    // up the previous one here.
    if (pin->m_pHeld)
        pin->m_pHeld->Release();
    pin->m_pHeld = s;
    streamType = pin->Type();
    sample = &pin->Record();
    return S_OK;
}

void CGenDShowPullMuxer::ReleaseSample(MediaSample* sample)
{
    // The record's address identifies the pin. A null record, or one released before, matches
    // nothing and is ignored.
    for (CGenDSMuxerInputPin* pin : Pins())
        if (&pin->Record() == sample && pin->m_pHeld) {
            pin->m_pHeld->Release();
            pin->m_pHeld = nullptr;
        }
}

// The writer reports here how its pulling ended, and the matching end event goes to the graph. A
// silent muxer returns 1 before changing any state.
int32_t CGenDShowPullMuxer::EndPulling(int32_t status)
{
    if (Silent())
        return 1;
    m_bPullingEnded = true;
    // A stop before the writer finished counts as the user's abort, whatever the writer saw.
    if (m_bStoppedBeforeEnd && status != PULL_STATE_COMPLETED)
        status = PULL_STATE_ABORTED;
    switch (status) {
    case PULL_STATE_ABORTED:
        EndEvent(EC_USERABORT, S_OK);
        return 0;
    case PULL_STATE_FAILED: {
        IPullClient* client = m_pWriter ? m_pWriter->Reserved9() : nullptr;
        const HRESULT hr = client ? MapWriterError(client->GetPullError()) : E_FAIL;
        // An abort event must carry a failure code, so E_FAIL replaces an error that maps to
        // success.
        EndEvent(EC_ERRORABORT, FAILED(hr) ? hr : E_FAIL);
        return 0;
    }
    case PULL_STATE_COMPLETED:
        if (CRendererPosPassThru* position = Position())
            position->EOS();
        m_bCompleted = true;
        EndEvent(EC_COMPLETE, S_OK);
        return 0;
    default:
        return status - 2;
    }
}

} // namespace

// Null when the given writer interface belongs to a filter without IGenDShowMuxer.
IGenDShowMuxer* AsGenericMuxer(IDSWriter* face) { return dynamic_cast<IGenDShowMuxer*>(face); }

// Makes the muxer variant the writer asks for, puts it in the graph and begins the writing. On
// failure each step taken is undone and both output pointers stay null.
HRESULT MakeGenericMuxerFilter(CAVWriter* writer, IFilterGraph* graph, IDSWriter** face, IBaseFilter** filter)
{
    if (!writer || !graph || !face || !filter)
        return E_POINTER;
    *face = nullptr;
    *filter = nullptr;
    HRESULT hr = S_OK;
    CGenDShowMuxer* muxer = nullptr;
    CGenDShowPullMuxer* pull = nullptr;
    if (writer->m_bPull) {
        pull = new (std::nothrow) CGenDShowPullMuxer(&hr);
        muxer = pull;
    } else {
        muxer = new (std::nothrow) CGenDShowPushMuxer(&hr);
    }
    if (!muxer)
        return E_OUTOFMEMORY;
    // The one reference the caller receives. Both returned pointers show the same object, so the
    // face is not counted separately and must not be used after the filter is released.
    muxer->NonDelegatingAddRef();
    if (SUCCEEDED(hr) && pull) {
        // The pulling writer learns where to pull from before it begins writing.
        IPullClient* client = writer->Reserved9();
        if (client)
            client->SetPullSource(pull);
        else
            hr = E_NOINTERFACE;
    }
    // In the graph first: connecting the pins needs it.
    if (SUCCEEDED(hr))
        hr = graph->AddFilter(muxer, "BNX Muxer");
    if (SUCCEEDED(hr)) {
        // After AddFilter, because this makes the pins that SetInputPin later connects through the
        // graph.
        hr = muxer->SetWriter(writer);
        if (FAILED(hr))
            graph->RemoveFilter(muxer);
    }
    if (FAILED(hr)) {
        // The pulling writer must forget the source before the release below, or it would keep a
        // pointer to a destroyed filter.
        if (pull)
            if (IPullClient* client = writer->Reserved9())
                client->SetPullSource(nullptr);
        muxer->NonDelegatingRelease();
        return hr;
    }
    *face = muxer;
    *filter = muxer;
    return S_OK;
}

} // namespace bnx
