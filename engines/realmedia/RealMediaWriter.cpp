/*
 * Encodes pictures and sound into a RealMedia file by driving the producer's encoding job. Open
 * builds the job in a fixed order: destination, input pins, audience, sample allocator.
 * BeginWriting starts it, Write sends timed samples to the pins, and WriteDone ends the streams
 * and waits for the pass or the job. The event sink turns the producer's progress into events the
 * writer waits on, while the log observer keeps the first error, which takes precedence over the
 * general failure codes. Close releases everything and removes a finished file whose writing did
 * not succeed.
 */
#include "engines/realmedia/RealMediaWriter.h"

#include "engine/model/AVFormat.h"
#include "engine/model/DestFile.h"
#include "engine/model/DestStreamDef.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/StreamInfo.h"
#include "engines/realmedia/RealMediaCodecs.h"
#include "engines/realmedia/RealMediaEngine.h"
#include "foundation/log/LogClient.h"
#include "platform/com/HResult.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>
#include <vector>

namespace bnx {

namespace fs = std::filesystem;
namespace win = platform::win;
using namespace platform::realmedia;
using platform::com::E_FAIL;
using platform::com::E_NOINTERFACE;
using platform::com::E_OUTOFMEMORY;
using platform::com::E_POINTER;
using platform::com::HRESULT;
using platform::com::IUnknown;
using platform::com::REFIID;
using platform::com::S_OK;
using platform::com::ULONG;

namespace {

constexpr int kLogLevel = 99;
constexpr int kLogCategory = 99;

// Releases a counted object at the end of a scope.
template <class T> struct Held {
    // Owned: the destructor releases it. To hand the object on, copy the pointer out and set p to
    // null, as Build does with the finished audience.
    T* p = nullptr;
    Held() = default;
    // Not copyable, since two holders of one pointer would release it twice.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held()
    {
        if (p)
            p->Release();
    }
    // Gives out the address of p itself for calls that return an object. p must still be null
    // then, or the object it held would be overwritten without a Release.
    IUnknown** out() { return reinterpret_cast<IUnknown**>(&p); }
    T* operator->() const { return p; }
};

// A new property bag of the producer, or null.
IHXTPropertyBag* NewBag(IHXTJobFactory* factory)
{
    IUnknown* bag = nullptr;
    // A negative result and a null object both count as failure, so callers need to test only for
    // null. The returned bag belongs to the caller, who puts it into a Held.
    if (!factory || factory->CreateInstance(IHXTPropertyBag::kIID, &bag) < 0 || !bag)
        return nullptr;
    return static_cast<IHXTPropertyBag*>(bag);
}

// Null for a type without a name; Build then leaves the encodingType property unset instead of
// failing.
const char* EncodingTypeName(int32_t type)
{
    switch (type) {
    case 0: return "cbr";
    case 1: return "vbrQuality";
    case 2: return "vbrBitrate";
    case 3: return "vbrUnconstrainedQuality";
    case 4: return "vbrUnconstrainedBitrate";
    default: return nullptr;
    }
}

// The pin's channel format: the channel mask of the count.
uint32_t ChannelMask(int channels)
{
    // ChannelsFromMask turns these masks back into the count. Counts without a mask of their own
    // set that many low bits: 3 channels give (1 << 3) - 1 = 7. A count of 0 or less is taken as
    // stereo.
    switch (channels) {
    case 1: return 4;
    case 2: return 3;
    case 4: return 51;
    case 5: return 55;
    case 6: return 63;
    default: return channels > 0 ? (1u << channels) - 1 : 3;
    }
}

// A null format carries nothing, so without one no stream passes this test.
bool Carries(const CAVFormat* format, int32_t type) { return format && format->SupportsStreamType(type); }

} // namespace

// ---------------------------------------------------------------------------------------
// Event sink

RealMediaEncodingSink::RealMediaEncodingSink()
    : m_hStarted(win::CreateEvent(true, false)), m_hFinished(win::CreateEvent(true, false)),
      m_hPassEnded(win::CreateEvent(true, false)), m_hUnused(win::CreateEvent(true, false))
{
}

// Unsubscribes a sink that is still installed; after an earlier Uninstall this does nothing.
RealMediaEncodingSink::~RealMediaEncodingSink() { Uninstall(); }

HRESULT RealMediaEncodingSink::QueryInterface(REFIID iid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // Only its own interface: the producer asks for nothing else.
    if (iid != IHXTEventSink::kIID)
        return E_FAIL;
    *ppv = static_cast<IHXTEventSink*>(this);
    // The pointer handed out counts as a reference of its own, which the receiver gives back with
    // Release.
    AddRef();
    return S_OK;
}

ULONG RealMediaEncodingSink::Release()
{
    // The new count is kept in a local, because m_refs must not be read once the object has been
    // deleted.
    const ULONG left = --m_refs;
    if (left == 0)
        delete this;
    return left;
}

bool RealMediaEncodingSink::Install(IHXTEncodingJob* job)
{
    // A repeated Install drops the earlier subscription first, so the sink listens to one job at
    // most.
    Uninstall();
    if (!m_hStarted || !m_hFinished || !m_hPassEnded || !m_hUnused)
        return false;
    // The events stay set once signaled. Without this reset, signals left by an earlier job would
    // satisfy the waits for the new one at once.
    for (const win::Handle* h : {&m_hStarted, &m_hFinished, &m_hPassEnded, &m_hUnused})
        if (!win::ResetEvent(*h))
            return false;
    if (!job || job->GetEventManager(&m_pManager) < 0 || !m_pManager) {
        m_pManager = nullptr;
        return false;
    }
    // The reset has to come before this call: from here on HandleEvent can set the events, and a
    // later reset could wipe out a signal already given.
    if (m_pManager->Subscribe(this) < 0) {
        m_pManager->Release();
        m_pManager = nullptr;
        return false;
    }
    std::lock_guard lock(m_TextLock);
    m_szStatus.clear();
    m_szOutputFile.clear();
    return true;
}

void RealMediaEncodingSink::Uninstall()
{
    if (!m_pManager)
        return;
    IHXTEventManager* manager = m_pManager;
    // Cleared before the calls below, so that an Uninstall reached again through them returns at
    // once.
    m_pManager = nullptr;
    // Unsubscribing may drop the manager's reference to this sink: keep one meanwhile.
    AddRef();
    manager->Unsubscribe(this);
    manager->Release();
    // A plain decrement and not Release: this also runs in the destructor, where a Release down to
    // zero would delete the object a second time.
    --m_refs;
}

// Called by the producer for its events. Progress events become signals for the waits, while the
// file name and the status text are stored under m_TextLock for the getters. Events not handled
// here are accepted with S_OK as well.
HRESULT RealMediaEncodingSink::HandleEvent(uint32_t event, uint32_t, const char* text, IUnknown* object)
{
    switch (event) {
    case kEventJobStarted:
        win::SetEvent(m_hStarted);
        break;
    case kEventJobFinished:
        win::SetEvent(m_hFinished);
        break;
    case kEventPassEnded:
        win::SetEvent(m_hPassEnded);
        break;
    case kEventOutputFile: {
        std::string name;
        IHXTPropertyBag* bag = nullptr;
        // The file name is a property of the event's object. Without an object or such a property
        // the stored name becomes empty, and Close then has no file to remove.
        if (object && object->QueryInterface(IHXTPropertyBag::kIID, reinterpret_cast<void**>(&bag)) >= 0 && bag) {
            const char* value = nullptr;
            if (bag->GetString("filename", &value) >= 0 && value)
                name = value;
            bag->Release();
        }
        std::lock_guard lock(m_TextLock);
        m_szOutputFile = name;
        break;
    }
    case kEventStatusText: {
        std::lock_guard lock(m_TextLock);
        m_szStatus = text ? text : "";
        break;
    }
    default:
        break;
    }
    return S_OK;
}

// Waits for one of the events and gives its position in the list, or -1 on a timeout or failure.
// Null and empty handles are left out of the wait but still counted, so positions stay fixed: when
// WaitStarted gets an empty stop handle, m_hStarted is the second handle waited for and still
// gives 2.
int RealMediaEncodingSink::WaitFirst(std::initializer_list<const win::Handle*> events, uint32_t limitMs)
{
    std::vector<win::Handle> handles;
    std::vector<int> index;
    int i = 0;
    for (const win::Handle* h : events) {
        if (h && *h) {
            handles.push_back(*h);
            index.push_back(i);
        }
        ++i;
    }
    const uint32_t r = win::WaitForMultipleObjects(handles, false, limitMs);
    if (r >= win::WAIT_OBJECT_0 && r < win::WAIT_OBJECT_0 + handles.size())
        return index[r - win::WAIT_OBJECT_0];
    return -1;
}

bool RealMediaEncodingSink::WaitStarted(const win::Handle& stop, uint32_t limitMs)
{
    // Position 2 is m_hStarted. A stop, a job seen to finish without a start, and the time limit
    // all give false.
    return WaitFirst({&stop, &m_hUnused, &m_hStarted, &m_hFinished}, limitMs) == 2;
}

bool RealMediaEncodingSink::WaitPassDone(const win::Handle& stop, uint32_t limitMs)
{
    // m_hFinished is in the list so that a job ending during the pass breaks the wait instead of
    // letting it run to the limit. That case gives false.
    return WaitFirst({&stop, &m_hUnused, &m_hPassEnded, &m_hFinished}, limitMs) == 2;
}

bool RealMediaEncodingSink::WaitJobDone(const win::Handle& stop, uint32_t limitMs)
{
    // A job that has not reported its start is not waited for, so the call fails at once rather
    // than after the limit.
    if (!win::IsSignaled(m_hStarted))
        return false;
    // Position 2 is m_hFinished here, as the list has no event for the start or the pass.
    return WaitFirst({&stop, &m_hUnused, &m_hFinished}, limitMs) == 2;
}

std::string RealMediaEncodingSink::GetOutputFileName() const
{
    // The string is copied under the lock, because HandleEvent may replace it meanwhile.
    std::lock_guard lock(m_TextLock);
    return m_szOutputFile;
}

std::string RealMediaEncodingSink::GetStatusText() const
{
    std::lock_guard lock(m_TextLock);
    return m_szStatus;
}

// ---------------------------------------------------------------------------------------
// Log observer

HRESULT RealMediaEncodingLog::QueryInterface(REFIID iid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // Unlike the event sink, the observer also answers for IUnknown.
    if (iid != IHXTLogObserver::kIID && iid != platform::com::IID_IUnknown)
        return E_FAIL;
    *ppv = static_cast<IHXTLogObserver*>(this);
    AddRef();
    return S_OK;
}

ULONG RealMediaEncodingLog::Release()
{
    const ULONG left = --m_refs;
    if (left == 0)
        delete this;
    return left;
}

bool RealMediaEncodingLog::Install(const RealMediaAPIOut& producer)
{
    Uninstall();
    IHXTJobFactory* factory = producer.GetJobFactory();
    IUnknown* made = nullptr;
    if (!factory || factory->CreateInstance(IHXTLogSystem::kIID, &made) < 0 || !made)
        return false;
    // Kept after the subscription, because Uninstall has to ask the log system for the observer
    // manager again.
    m_pLogSystem = static_cast<IHXTLogSystem*>(made);
    Held<IHXTLogObserverManager> manager;
    // The producer's own folder, by its absolute path: the current folder means nothing here.
    const std::string folder = (producer.GetFolder() / "tools").string();
    if (m_pLogSystem->SetLogFolder(folder.c_str()) < 0 || m_pLogSystem->GetObserverManager(&manager.p) < 0 ||
        !manager.p ||
        manager->Subscribe(this, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Filter LOGCODE=\"2147483634\"></Filter>", 0,
                           1) < 0) {
        // A failed step gives the log system back at once, so m_pLogSystem is set after Install
        // only when the subscription stands.
        m_pLogSystem->Release();
        m_pLogSystem = nullptr;
        return false;
    }
    m_uErrorCode = 0;
    return true;
}

void RealMediaEncodingLog::Uninstall()
{
    if (!m_pLogSystem)
        return;
    IHXTLogSystem* system = m_pLogSystem;
    m_pLogSystem = nullptr;
    // Holds the observer through Unsubscribe, which may drop the manager's reference. The count is
    // lowered again without Release, so Uninstall itself never deletes the object.
    AddRef();
    Held<IHXTLogObserverManager> manager;
    if (system->GetObserverManager(&manager.p) >= 0 && manager.p)
        manager->Unsubscribe(this);
    system->Release();
    --m_refs;
}

HRESULT RealMediaEncodingLog::OnLogMessage(uint32_t nameSpace, uint32_t code, uint32_t areaCode, uint32_t areaText,
                                           uint32_t, uint32_t message, const char* text, const char*)
{
    g_log.PrintA(kLogLevel, kLogCategory,
                 "<RealEncoder: nameSpace = %d, code = 0x%08x, areaCode = %d, areaStr = %d, msg = 0x%08x> %s\n",
                 static_cast<int>(nameSpace), code, static_cast<int>(areaCode), static_cast<int>(areaText), message,
                 text ? text : "");
    // All messages go to the log, but just these two codes count as errors that stop the writing.
    if (code == kLogEncoderFailed || code == kLogDestinationFailed) {
        uint32_t none = 0;
        // The exchange succeeds only while the code is still 0, so the first error stays. If the
        // encoder fails and the destination then reports a failure too, ErrorResult keeps giving
        // RC_FAIL and not RC_DISK_FULL.
        m_uErrorCode.compare_exchange_strong(none, code);
    }
    return 0;
}

int32_t RealMediaEncodingLog::ErrorResult() const
{
    switch (m_uErrorCode.load()) {
    case 0:
        return RC_OK;
    case kLogDestinationFailed:
        return RC_DISK_FULL;
    default:
        return RC_FAIL;
    }
}

// ---------------------------------------------------------------------------------------
// Audience

int32_t RealMediaAudience::ChooseFlavor(const CExtAudioInfo& audio, const RealMediaCodecAudioOut& codec)
{
    // A flavor set in the audio settings is taken as it is, without a look at the codec's table.
    if (audio.iFlavor >= 0)
        return audio.iFlavor;
    // The table ends with a row whose sample rate is -1. A missing or empty table gives -1, which
    // Build refuses.
    const AudioConstraint* rows = codec.GetRunTimeParamSets();
    if (!rows || rows[0].iSampleRate == -1)
        return -1;
    // The rate, channels and bit rate; else the rate and channels; else the rate alone.
    const AudioConstraint* near = nullptr;
    const AudioConstraint* sameRate = nullptr;
    // For 44100 Hz, 2 channels and 64000 bit/s, a row with all three values ends the search at
    // once. Failing that, the first 44100 Hz stereo row is taken, then the first 44100 Hz row,
    // then the first row of the table. A requested bit rate of 0 or less never matches exactly.
    for (const AudioConstraint* r = rows; r->iSampleRate != -1; ++r) {
        if (r->iSampleRate != audio.iSampleRate)
            continue;
        if (!sameRate)
            sameRate = r;
        if (r->nChannels != audio.nChannels)
            continue;
        if (audio.iBitRate > 0 && r->iBitRate == audio.iBitRate)
            return r->iValue3;
        if (!near)
            near = r;
    }
    return near ? near->iValue3 : sameRate ? sameRate->iValue3 : rows[0].iValue3;
}

// Gives the bit rate of the first row with the flavor that ChooseFlavor picks, so that the figures
// follow the flavor and not the request. When no row has that flavor the requested rate is used, a
// negative one as 0.
int64_t RealMediaAudience::AudioBitRate(const CExtAudioInfo& audio, const RealMediaCodecAudioOut& codec)
{
    const int32_t flavor = ChooseFlavor(audio, codec);
    if (const AudioConstraint* rows = codec.GetRunTimeParamSets())
        for (const AudioConstraint* r = rows; r->iSampleRate != -1; ++r)
            if (r->iValue3 == flavor)
                return r->iBitRate;
    return std::max(audio.iBitRate, 0);
}

// Makes an audience with a video stream and, when both audio arguments are given, an audio stream.
// A failure gives RC_NOT_AVAILABLE and leaves *audience null; on success the caller owns the
// reference.
int32_t RealMediaAudience::Build(IHXTJobFactory* factory, const CExtVideoInfo* video,
                                 const RealMediaCodecVideoOut* videoCodec, const CExtAudioInfo* audio,
                                 const RealMediaCodecAudioOut* audioCodec, IHXTAudience** audience)
{
    *audience = nullptr;
    if (!factory || !video || !videoCodec)
        return RC_NOT_AVAILABLE;
    const int64_t audioRate = audio && audioCodec ? AudioBitRate(*audio, *audioCodec) : 0;
    // With 96000 bit/s of sound and 400000 of pictures, avgBitrate is 496000 and maxBitrate twice
    // that, 992000. The sum is 64-bit and capped at UINT32_MAX, because a plain cast of a larger
    // value would wrap to a small rate.
    const int64_t total = audioRate + std::max(video->m_iBitrate, 0);
    Held<IHXTPropertyBag> bag;
    bag.p = NewBag(factory);
    if (!bag.p || bag->SetUint("avgBitrate", static_cast<uint32_t>(std::min<int64_t>(total, UINT32_MAX))) < 0 ||
        bag->SetUint("maxBitrate", static_cast<uint32_t>(std::min<int64_t>(2 * total, UINT32_MAX))) < 0)
        return RC_NOT_AVAILABLE;
    Held<IHXTAudience> made;
    if (factory->BuildInstance(IHXTAudience::kIID, bag.p, made.out()) < 0 || !made.p)
        return RC_NOT_AVAILABLE;

    // Builds a stream from its bag and adds it to the audience. The local reference is dropped on
    // return, whether or not AddStream accepted the stream.
    auto addStream = [&](IHXTPropertyBag* streamBag) {
        Held<IHXTAudienceStream> stream;
        return factory->BuildInstance(IHXTAudienceStream::kIID, streamBag, stream.out()) >= 0 && stream.p &&
               made->AddStream(stream.p) >= 0;
    };

    // The video stream.
    {
        Held<IHXTPropertyBag> v;
        v.p = NewBag(factory);
        if (!v.p)
            return RC_NOT_AVAILABLE;
        bool ok = v->SetString("pluginType", "videoStream") >= 0 &&
                  v->SetString("pluginName", "rn-videocodec-realvideo") >= 0;
        if (const char* type = EncodingTypeName(video->iEncodingType))
            ok = ok && v->SetString("encodingType", type) >= 0;
        // Settings out of range are clamped and not refused: a quality of 0 becomes 1, and a key
        // frame interval of 90 becomes 60. The first property that fails stops the chain.
        ok = ok && v->SetString("codecName", videoCodec->m_szCodecName.c_str()) >= 0 &&
             v->SetBool("enableLossProtection", false) >= 0 && v->SetString("encodingComplexity", "high") >= 0 &&
             v->SetUint("quality", static_cast<uint32_t>(std::clamp(video->m_iQuality, 1, 100))) >= 0 &&
             v->SetDouble("maxKeyFrameInterval", std::clamp(static_cast<double>(video->iKeyFrameInterval), 0.0, 60.0)) >= 0;
        if (!ok || !addStream(v.p))
            return RC_NOT_AVAILABLE;
    }
    // The audio stream, with the context bag that says what the sound is for.
    if (audio && audioCodec) {
        Held<IHXTPropertyBag> a, context;
        a.p = NewBag(factory);
        context.p = NewBag(factory);
        const int32_t flavor = ChooseFlavor(*audio, *audioCodec);
        // The flavor is tested before the cast, since -1 would otherwise become a huge unsigned
        // flavor.
        const bool ok = a.p && context.p && flavor >= 0 && a->SetUint("codecFlavor", static_cast<uint32_t>(flavor)) >= 0 &&
                        a->SetString("pluginType", "audioStream") >= 0 &&
                        a->SetString("pluginName", "rn-audiocodec-realaudio") >= 0 &&
                        a->SetString("codecName", audioCodec->m_szCodecName.c_str()) >= 0 &&
                        a->SetString("encodingComplexity", "high") >= 0 &&
                        context->SetString("audioMode", "music") >= 0 &&
                        context->SetString("presentationType", "audio-video") >= 0 &&
                        a->SetUnknown("streamContext", context.p) >= 0;
        if (!ok || !addStream(a.p))
            return RC_NOT_AVAILABLE;
    }
    *audience = made.p;
    // The reference belongs to the caller now; without this line Held would release it on return.
    made.p = nullptr;
    return RC_OK;
}

// ---------------------------------------------------------------------------------------
// Output streams

RealMediaStreamOut::~RealMediaStreamOut() { DropPin(); }

void RealMediaStreamOut::DropPin()
{
    if (m_pSink)
        m_pSink->Release();
    m_pSink = nullptr;
}

// Gets the named pin, its sample sink and its format interface. The sink is kept in m_pSink as the
// stream's own reference, while the format is the caller's to release. After a failure m_pSink is
// null.
int32_t RealMediaStreamOut::OpenPin(IHXTInput* input, const char* name, REFIID formatIid, IUnknown** format)
{
    DropPin();
    *format = nullptr;
    if (!input)
        return RC_CANNOT_SEEK;
    Held<IUnknown> pin;
    if (input->GetInputPin(name, &pin.p) < 0 || !pin.p)
        return RC_NOT_AVAILABLE;
    if (pin->QueryInterface(IHXTMediaSink::kIID, reinterpret_cast<void**>(&m_pSink)) < 0 || !m_pSink ||
        m_pSink->Configure(1) < 0 || pin->QueryInterface(formatIid, reinterpret_cast<void**>(format)) < 0 || !*format) {
        // The sink may already have been obtained when a later step failed, so it is released here
        // and the stream is left without a half-configured pin.
        m_pSink = m_pSink ? (m_pSink->Release(), nullptr) : nullptr;
        return RC_NOT_AVAILABLE;
    }
    return RC_OK;
}

int32_t RealMediaStreamOut::SendEndOfStream(IHXTSampleAllocator* allocator)
{
    if (!m_pSink || !allocator)
        return RC_NOT_AVAILABLE;
    Held<IHXTMediaSample> sample;
    // The end mark is a sample without data. Its start and end are both the end of the last
    // sample, so it adds no time to the stream.
    if (allocator->GetMediaSample(0, &sample.p) < 0 || !sample.p)
        return RC_NOT_AVAILABLE;
    sample->SetSampleFlags(kSampleEndOfStream);
    sample->SetTime(m_llPositionMs, m_llPositionMs);
    return m_pSink->WriteSample(sample.p) < 0 ? RC_NOT_AVAILABLE : RC_OK;
}

// Sends one sample that lasts from m_llPositionMs to endMs. Gives RC_OK, 1 when the size limit is
// reached, or a negative code. Position and byte count move only after a successful write, so
// after any other result they still describe what was sent.
int32_t RealMediaStreamOut::Send(IHXTSampleAllocator* allocator, size_t bytes, const std::function<void(uint8_t*)>& fill,
                                 int64_t endMs, int64_t bitRate, CAVWriter& writer, CAVOutputStream& face,
                                 const uint8_t* packed)
{
    // The encoded size is not known here, so it is estimated from the bit rate: 400000 bit/s up to
    // 1000 ms gives 400000 * 1000 / 8000 = 50000 bytes. The writer is asked about the growth since
    // the last sample only.
    const int64_t expected = bitRate * endMs / 8000;
    if (writer.IsSizeLimitReached(expected - face.m_llBytesWritten))
        return 1;
    if (!m_pSink || !allocator || bytes > UINT32_MAX)
        return RC_NOT_AVAILABLE;
    Held<IHXTMediaSample> sample;
    Held<IHXTBorrowingAllocator> borrowing;
    // When the data is already packed and the allocator can make a sample over existing memory,
    // that memory is used and fill is not called. Otherwise a sample of the producer's own is
    // allocated and filled.
    if (packed && bytes > 0 &&
        allocator->QueryInterface(IHXTBorrowingAllocator::kIID, reinterpret_cast<void**>(&borrowing.p)) >= 0 &&
        borrowing.p) {
        if (borrowing->GetMediaSampleOver(packed, static_cast<uint32_t>(bytes), &sample.p) < 0 || !sample.p)
            return RC_NOT_AVAILABLE;
    } else {
        void* area = nullptr;
        // A null area is accepted only for a sample of zero bytes, for which fill is not called.
        if (allocator->GetMediaSample(static_cast<uint32_t>(bytes), &sample.p) < 0 || !sample.p ||
            sample->GetDataStartForWriting(&area) < 0 || (!area && bytes > 0))
            return RC_NOT_AVAILABLE;
        if (bytes > 0)
            fill(static_cast<uint8_t*>(area));
    }
    sample->SetTime(m_llPositionMs, endMs);
    if (m_pSink->WriteSample(sample.p) < 0)
        return RC_NOT_AVAILABLE;
    // The next sample starts where this one ended, so the times have neither gaps nor overlaps.
    m_llPositionMs = endMs;
    face.m_llBytesWritten = expected;
    // From milliseconds to microseconds: an end at 33 ms is stored as 33000.
    face.m_llPosition = endMs * 1000;
    return RC_OK;
}

RealMediaStreamVideoOut::RealMediaStreamVideoOut(CDestStreamDef* def) : CVideoOutputStream(def)
{
    // The decoder's 4:2:0 pictures of any size, as the producer's codecs take them.
    SetPicturePixelFormat(PixelFormat::YUV420P);
}

int32_t RealMediaStreamVideoOut::Init(IHXTInput* input, const CExtVideoInfo& video)
{
    Held<IHXTVideoPinFormat> format;
    if (const int32_t r = OpenPin(input, "videoInputPin", IHXTVideoPinFormat::kIID, format.out()); r < 0)
        return r;
    // A rate that is not set is the unset frame duration's rate.
    m_iRate = video.m_iRate > 0 ? video.m_iRate : 30000;
    m_iScale = video.m_iRate > 0 && video.m_iScale > 0 ? video.m_iScale : 1001;
    m_llBitRate = std::max(video.m_iBitrate, 0);
    // An empty picture size or a refused format drops the pin again, so a stream whose Init failed
    // has nothing to write to.
    if (video.m_iWidth <= 0 || video.m_iHeight <= 0 ||
        format->SetFrameSize(static_cast<uint32_t>(video.m_iWidth), static_cast<uint32_t>(video.m_iHeight)) < 0 ||
        format->SetColorFormat(kColorFormatI420) < 0 ||
        format->SetFrameRate(static_cast<double>(m_iRate) / m_iScale) < 0) {
        DropPin();
        return RC_NOT_AVAILABLE;
    }
    ResetCounters();
    return RC_OK;
}

// Checks the three planes, sends the picture packed, and counts it only when Send gives RC_OK. The
// count alone sets the times, so a refused picture takes up no time.
int32_t RealMediaStreamVideoOut::WriteSample(IHXTSampleAllocator* allocator, const MediaSample& picture, int32_t width,
                                             int32_t height, CAVWriter& writer)
{
    if (!picture.data[0] || width <= 0 || height <= 0)
        return RC_NOT_AVAILABLE;
    // The planes the sample carries, packed one after the other with rows of their widths.
    struct Plane {
        const uint8_t* data;
        int64_t stride, rowBytes, rows;
    };
    Plane planes[3] = {};
    constexpr int count = 3;
    // The halves round up: a width of 321 needs 161 chroma samples in a row.
    const int64_t halfWidth = (width + 1) / 2, halfHeight = (height + 1) / 2;
    const auto start = reinterpret_cast<uintptr_t>(picture.data[0]);
    for (int i = 0; i < count; ++i) {
        planes[i] = {picture.data[i], picture.linesize[i], i == 0 ? width : halfWidth, i == 0 ? height : halfHeight};
        // The bound counts the last row by its row bytes, without padding. In a packed 320x240
        // picture the third plane begins at 96000 and ends at 96000 + 160 * 119 + 160 = 115200,
        // just within a byte count of 115200. With an iByteCount of 0 this bound is not checked.
        const auto at = reinterpret_cast<uintptr_t>(planes[i].data);
        // A picture in one buffer (as the muxer lays one out) holds each of its planes whole.
        if (!planes[i].data || planes[i].stride < planes[i].rowBytes ||
            (picture.iByteCount > 0 &&
             (at < start || static_cast<int64_t>(at - start) + planes[i].stride * (planes[i].rows - 1) +
                                    planes[i].rowBytes >
                                picture.iByteCount)))
            return RC_NOT_AVAILABLE;
    }
    size_t bytes = 0;
    for (int i = 0; i < count; ++i)
        bytes += static_cast<size_t>(planes[i].rowBytes * planes[i].rows);
    // Planes that already lie packed one after the other, as the muxer lays a picture out, go
    // to the producer as they are.
    bool packed = true;
    for (int i = 0; i < count; ++i)
        packed = packed && planes[i].stride == planes[i].rowBytes &&
                 (i == 0 || planes[i].data == planes[i - 1].data + planes[i - 1].rowBytes * planes[i - 1].rows);
    const auto fill = [&](uint8_t* to) {
        for (int i = 0; i < count; ++i) {
            const Plane& p = planes[i];
            // A plane without padding is copied as one block; the others go row by row, which
            // leaves their padding out.
            if (p.stride == p.rowBytes) {
                std::memcpy(to, p.data, static_cast<size_t>(p.rowBytes * p.rows));
                to += p.rowBytes * p.rows;
                continue;
            }
            for (int64_t row = 0; row < p.rows; ++row, to += p.rowBytes)
                std::memcpy(to, p.data + row * p.stride, static_cast<size_t>(p.rowBytes));
        }
    };
    // The end comes from the frame count and not from adding up rounded durations, so rounding
    // does not pile up. At 30000/1001 the first three frames end at 33, 66 and 100 ms.
    const int64_t end = (m_llWritten + 1) * m_iScale * 1000 / m_iRate;
    const int32_t r = Send(allocator, bytes, fill, end, m_llBitRate, writer, *this, packed ? planes[0].data : nullptr);
    if (r == RC_OK)
        ++m_llWritten;
    return r;
}

int32_t RealMediaStreamAudioOut::Init(IHXTInput* input, const CExtAudioInfo& audio, int64_t bitRate)
{
    Held<IHXTAudioPinFormat> format;
    if (const int32_t r = OpenPin(input, "audioInputPin", IHXTAudioPinFormat::kIID, format.out()); r < 0)
        return r;
    m_iSampleRate = audio.iSampleRate;
    m_llBitRate = bitRate;
    // A rate of 0 or less has to be refused here, because WriteSample divides by m_iSampleRate.
    if (audio.iSampleRate <= 0 || audio.nChannels == 0 ||
        format->SetSampleRate(static_cast<uint32_t>(audio.iSampleRate)) < 0 ||
        format->SetSampleFormat(kSampleFormatS16) < 0 || format->SetChannelFormat(ChannelMask(audio.nChannels)) < 0) {
        DropPin();
        return RC_NOT_AVAILABLE;
    }
    ResetCounters();
    return RC_OK;
}

int32_t RealMediaStreamAudioOut::WriteSample(IHXTSampleAllocator* allocator, const uint8_t* data, size_t bytes,
                                             int64_t samples, CAVWriter& writer)
{
    // Derived from the total of sample frames, so rounding does not pile up: at 44100 Hz five
    // blocks of 1024 end at 5120 * 1000 / 44100 = 116 ms, where five durations of 23 ms would give
    // 115.
    const int64_t end = (m_llWritten + samples) * 1000 / m_iSampleRate;
    const int32_t r = Send(
        allocator, bytes, [&](uint8_t* to) { std::memcpy(to, data, bytes); }, end, m_llBitRate, writer, *this);
    if (r == RC_OK)
        m_llWritten += samples;
    return r;
}

// ---------------------------------------------------------------------------------------
// Writer

RealMediaWriter::RealMediaWriter(RealMediaEngine* engine) : CLegacyAVWriter(engine), m_pRealMedia(engine) {}

// Releases the job and the producer even when EndWriting was never called.
RealMediaWriter::~RealMediaWriter() { Close(); }

// Prepares the whole job without starting it. A failing step runs Close, so no half-built job
// stays behind.
int32_t RealMediaWriter::Open(CDestFile* destination)
{
    Close();
    if (!destination || !m_pRealMedia)
        return E_FAIL;
    try {
        m_pProducer = std::make_unique<RealMediaAPIOut>(m_pRealMedia->GetFolder());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // The job, the bags, the pins and the allocator all come from the producer's job factory, so
    // loading it is the first step.
    if (m_pProducer->Load() < 0 || !m_pProducer->GetJobFactory()) {
        Close();
        return E_FAIL;
    }
    // The producer takes absolute paths only; a relative one is the caller's, from its folder.
    std::error_code ec;
    const std::string path = std::filesystem::absolute(destination->GetDestFileName(), ec).lexically_normal().string();
    if (ec || path.empty()) {
        Close();
        return E_FAIL;
    }
    if (const int32_t r = SetupDestination(path); r < 0) {
        Close();
        return r;
    }
    m_pFormat = destination->GetFormat();
    const RealMediaCodecVideoOut* video = nullptr;
    const RealMediaCodecAudioOut* audio = nullptr;
    // Has to run before SetupAudience, which takes the codecs found here.
    if (const int32_t r = SetupMediaSinkInput(destination, video, audio); r < 0) {
        Close();
        return r;
    }
    // Without pictures the file could not be read back by the client: refused.
    if (!video) {
        g_log.PrintA(kLogLevel, kLogCategory, "RealMediaWriter::Open: a destination without video is not written\n");
        Close();
        return E_FAIL;
    }
    if (const int32_t r = SetupAudience(video, audio); r < 0) {
        Close();
        return r;
    }
    IUnknown* allocator = nullptr;
    if (m_pProducer->GetJobFactory()->CreateInstance(IHXTSampleAllocator::kIID, &allocator) < 0 || !allocator) {
        Close();
        return E_FAIL;
    }
    m_pAllocator = static_cast<IHXTSampleAllocator*>(allocator);
    // Two passes must be switched on before BeginWriting starts the job. The count of 2 makes the
    // first WriteDone wait for the end of the pass and not of the job.
    if (const auto* v = dynamic_cast<const CExtVideoInfo*>(GetVideoEncoderParamSet()); v && v->bTwoPass) {
        if (m_pJob->SetBool("enableTwoPass", true) < 0) {
            Close();
            return E_FAIL;
        }
        m_iExternalPasses = 2;
    }
    // Set only when everything has succeeded. Close removes a file only under this name, so a
    // failed Open leaves a file already at the destination alone.
    m_szDestination = path;
    m_bSizeLimit = false;
    return RC_OK;
}

int32_t RealMediaWriter::SetupDestination(const std::string& path)
{
    if (!m_pProducer)
        return E_FAIL;
    IHXTJobFactory* factory = m_pProducer->GetJobFactory();
    IUnknown* job = nullptr;
    if (!factory || factory->CreateInstance(IHXTEncodingJob::kIID, &job) < 0 || !job)
        return E_FAIL;
    // The members own the job, the sink and the log from here on. After an error they are left as
    // they are, and Close, called by Open, releases them.
    m_pJob = static_cast<IHXTEncodingJob*>(job);

    m_pSink = new (std::nothrow) RealMediaEncodingSink;
    m_pLog = new (std::nothrow) RealMediaEncodingLog;
    // Both are subscribed before the job can start, so neither its start event nor an early error
    // is missed.
    if (!m_pSink || !m_pLog || !m_pSink->Install(m_pJob) || !m_pLog->Install(*m_pProducer))
        return E_OUTOFMEMORY;

    Held<IHXTOutputProfile> profile;
    Held<IHXTPropertyBag> empty, bag;
    Held<IHXTDestination> destination;
    empty.p = NewBag(factory);
    bag.p = NewBag(factory);
    if (!empty.p || !bag.p || factory->BuildInstance(IHXTOutputProfile::kIID, empty.p, profile.out()) < 0 ||
        !profile.p || m_pJob->AddOutputProfile(profile.p) < 0)
        return E_FAIL;
    const std::filesystem::path p(path);
    // The temporary files go to the destination's own folder: /films/a.rm gives /films/. The slash
    // is added only when it is missing, so the root stays a single slash.
    std::string folder = p.parent_path().string();
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    if (bag->SetString("pluginType", "fileDestination") < 0 || bag->SetString("pluginName", "rn-file-realmedia") < 0 ||
        bag->SetString("filename", path.c_str()) < 0 || bag->SetString("tempDir", folder.c_str()) < 0 ||
        factory->BuildInstance(IHXTDestination::kIID, bag.p, destination.out()) < 0 || !destination.p ||
        profile->AddDestination(destination.p) < 0)
        return E_FAIL;
    return RC_OK;
}

// Adds one input to the job and gives the first video and the first audio stream a pin on it.
// video and audio return their codecs, or null when there is no such stream to write. A stream
// whose codec is not found makes the whole Open fail.
int32_t RealMediaWriter::SetupMediaSinkInput(CDestFile* destination, const RealMediaCodecVideoOut*& video,
                                             const RealMediaCodecAudioOut*& audio)
{
    video = nullptr;
    audio = nullptr;
    if (!m_pJob || !m_pProducer)
        return E_FAIL;
    IHXTJobFactory* factory = m_pProducer->GetJobFactory();
    Held<IHXTPropertyBag> bag;
    Held<IHXTInput> input;
    bag.p = NewBag(factory);
    if (!bag.p || bag->SetString("pluginType", "mediaSinkInput") < 0 || bag->SetBool("isRealTime", false) < 0 ||
        factory->BuildInstance(IHXTInput::kIID, bag.p, input.out()) < 0 || !input.p || m_pJob->AddInput(input.p) < 0)
        return E_FAIL;

    const CAVFormat* format = destination->GetFormat();
    for (const auto& def : destination->GetStreamDefs()) {
        CParamSet* params = def->GetEncoderParamSet();
        const int32_t type = def->GetStreamType();
        // Streams that are skipped, have no encoder parameters or are not carried by the format
        // are passed over without an output stream.
        if (!params || def->m_bSkip || !Carries(format, type))
            continue;
        if (type == STREAM_TYPE_VIDEO && !video) {
            const auto* v = dynamic_cast<const CExtVideoInfo*>(params);
            video = v ? m_pRealMedia->FindVideoCodecOut(v->m_iCodecID) : nullptr;
            if (!video)
                return E_FAIL;
            auto stream = std::unique_ptr<RealMediaStreamVideoOut>(new (std::nothrow) RealMediaStreamVideoOut(def.get()));
            if (!stream)
                return E_OUTOFMEMORY;
            if (stream->Init(input.p, *v) < 0)
                return E_FAIL;
            AddOutputStream(std::move(stream))->m_iIndex = GetStreamCount() - 1;
        } else if (type == STREAM_TYPE_AUDIO && !audio) {
            const auto* a = dynamic_cast<const CExtAudioInfo*>(params);
            audio = a ? m_pRealMedia->FindAudioCodecOut(a->m_iCodecID) : nullptr;
            if (!audio)
                return E_FAIL;
            auto stream = std::unique_ptr<RealMediaStreamAudioOut>(new (std::nothrow) RealMediaStreamAudioOut(def.get()));
            if (!stream)
                return E_OUTOFMEMORY;
            // Send estimates the file size with this rate, and the audience takes its bandwidth
            // from the same function, so both follow the chosen flavor.
            m_llAudioBitRate = RealMediaAudience::AudioBitRate(*a, *audio);
            if (stream->Init(input.p, *a, m_llAudioBitRate) < 0)
                return E_FAIL;
            AddOutputStream(std::move(stream))->m_iIndex = GetStreamCount() - 1;
        } else {
            // Reached by a second video or audio stream and by other types that the format
            // carries. They get no pin, and nothing is sent for them.
            AddOutputStream(nullptr);
        }
    }
    return RC_OK;
}

int32_t RealMediaWriter::SetupAudience(const RealMediaCodecVideoOut* video, const RealMediaCodecAudioOut* audio)
{
    Held<IHXTAudience> audience;
    if (RealMediaAudience::Build(m_pProducer->GetJobFactory(), dynamic_cast<const CExtVideoInfo*>(GetVideoEncoderParamSet()), video,
                                 dynamic_cast<const CExtAudioInfo*>(GetAudioEncoderParamSet()), audio, &audience.p) < 0)
        return E_FAIL;
    Held<IHXTOutputProfile> profile;
    Held<IHXTAudienceHolder> holder;
    // Profile 0 is the one SetupDestination added to the job, so that step must have run before
    // this one.
    if (m_pJob->GetOutputProfile(0, &profile.p) < 0 || !profile.p || profile->GetAudienceHolder(&holder.p) < 0 ||
        !holder.p || holder->AddAudience(audience.p) < 0)
        return E_FAIL;
    return RC_OK;
}

int32_t RealMediaWriter::BeginWriting()
{
    if (!m_pJob || !m_pSink)
        return RC_NOT_AVAILABLE;
    // A later pass goes on with the job that the first one started.
    if (m_bStarted)
        return RC_OK;
    // The stop handle is empty, so a stop request does not end this wait; only the job's own
    // events or the time limit do.
    if (m_pJob->StartEncoding() < 0 || !m_pSink->WaitStarted(win::Handle(), m_dwWaitLimitMs)) {
        g_log.PrintA(kLogLevel, kLogCategory, "RealMediaWriter::BeginWriting: the job did not start (%s)\n",
                     m_pSink->GetStatusText().c_str());
        return Failure(RC_FAIL);
    }
    m_bStarted = true;
    m_bSizeLimit = false;
    m_iPassesDone = 0;
    return RC_OK;
}

int32_t RealMediaWriter::Write(CAVOutputStream* stream, MediaSample* sample)
{
    // An error the producer has logged since the last call ends the writing before more data is
    // sent.
    if (m_pLog && m_pLog->HasError())
        return m_pLog->ErrorResult();
    // The limit holds for all streams: after one refused sample the following ones get 1 too.
    // WriteDone clears it after the first of two passes.
    if (m_bSizeLimit)
        return 1;
    if (!stream || !sample)
        return RC_OK;
    int32_t r = RC_OK;
    if (auto* video = dynamic_cast<RealMediaStreamVideoOut*>(stream); video && stream->GetStreamType() == STREAM_TYPE_VIDEO) {
        // The same encoder settings gave the pin its frame size in Init, so the planes are checked
        // and packed for the size the producer expects.
        const auto* v = dynamic_cast<const CExtVideoInfo*>(stream->GetStreamDef()->GetEncoderParamSet());
        if (!v)
            return RC_NOT_AVAILABLE;
        r = video->WriteSample(m_pAllocator, *sample, v->m_iWidth, v->m_iHeight, *this);
    } else if (auto* audio = dynamic_cast<RealMediaStreamAudioOut*>(stream);
               audio && stream->GetStreamType() == STREAM_TYPE_AUDIO) {
        const auto* a = dynamic_cast<const CBasicAudioInfo*>(stream->GetStreamDef()->GetEncoderParamSet());
        if (!a || sample->iByteCount <= 0)
            return RC_OK;
        // A sample size that is not set counts as 16 bits.
        const int bytesPerSample = a->nBitsPerSample > 0 && a->nBitsPerSample != ANY_BITS_PER_SAMPLE ? a->nBitsPerSample / 8 : 2;
        // 16-bit stereo has 4 bytes to a frame: of 4098 bytes, 1024 frames or 4096 bytes are sent
        // and the last 2 are dropped. The lower bounds of 1 keep the divisor below from being 0.
        const int64_t frame = int64_t(std::max(bytesPerSample, 1)) * std::max<int>(a->nChannels, 1);
        // Whole sample frames only: a cut frame would swap the channels of everything after it.
        const int64_t samples = sample->iByteCount / frame;
        if (samples <= 0)
            return RC_OK;
        r = audio->WriteSample(m_pAllocator, sample->data[0], static_cast<size_t>(samples * frame), samples, *this);
    } else {
        return RC_OK;
    }
    if (r == 1) {
        m_bSizeLimit = true;
        return 1;
    }
    // The logged error says more than the result of the call: a failed destination reaches the
    // caller as RC_DISK_FULL.
    if (r < 0 && m_pLog && m_pLog->HasError())
        return m_pLog->ErrorResult();
    return r < 0 ? r : RC_OK;
}

// Ends a pass: marks the end of each stream, resets its counters and waits for the producer. With
// a single pass, or in the second of two, it waits for the end of the job, otherwise only for the
// end of the pass.
int32_t RealMediaWriter::WriteDone()
{
    if (m_pLog && m_pLog->HasError())
        return m_pLog->ErrorResult();
    for (const auto& stream : m_OutputStreams) {
        auto* out = dynamic_cast<RealMediaStreamOut*>(stream.get());
        if (!out)
            continue;
        out->SendEndOfStream(m_pAllocator);
        out->ResetCounters();
    }
    if (!m_pSink)
        return RC_FAIL;
    // The producer's error ends the job too: it is a failure, never the end of the pass.
    if (m_iExternalPasses < 2 || m_iPassesDone > 0) {
        if (!m_pSink->WaitJobDone(m_hStopEvent, m_dwWaitLimitMs) || (m_pLog && m_pLog->HasError()))
            return Failure(RC_FAIL);
        // The one place where the file counts as complete. Without this flag Close takes a
        // finished output file for a failed one and removes it.
        m_bCompleted = true;
        return RC_OK;
    }
    if (!m_pSink->WaitPassDone(m_hStopEvent, m_dwWaitLimitMs) || (m_pLog && m_pLog->HasError()))
        return Failure(RC_FAIL);
    // The next WriteDone now waits for the end of the job. m_bStarted stays set, so BeginWriting
    // lets the second pass go on with the running job.
    ++m_iPassesDone;
    m_bSizeLimit = false;
    return RC_OK;
}

// Prefers the error the producer logged to the given code, which is used only when nothing was
// logged.
int32_t RealMediaWriter::Failure(int32_t otherwise) const
{
    return m_pLog && m_pLog->HasError() ? m_pLog->ErrorResult() : otherwise;
}

int32_t RealMediaWriter::EndWriting()
{
    // The result is RC_OK however the writing went; whether the file is complete is told by
    // WriteDone.
    Close();
    return RC_OK;
}

double RealMediaWriter::GetStreamTime(CAVOutputStream* stream)
{
    // A null stream or one of another kind fails the cast and has the time 0. Otherwise
    // milliseconds become seconds: 100 gives 0.1.
    auto* out = dynamic_cast<RealMediaStreamOut*>(stream);
    return out ? static_cast<double>(out->GetPositionMs()) * 0.001 : 0.0;
}

void RealMediaWriter::Close()
{
    // The file the producer put in place, when the writing then failed or was stopped.
    const std::string putInPlace =
        m_pSink && m_pSink->IsFinished() && !m_bCompleted ? m_pSink->GetOutputFileName() : std::string();
    // The file name was read first because it needs the sink. The streams now give back their
    // pins, then the sink and the log are unsubscribed, and the job and the allocator follow. The
    // producer goes last, after the objects its factory made.
    m_OutputStreams.clear();
    if (m_pSink) {
        m_pSink->Uninstall();
        m_pSink->Release();
        m_pSink = nullptr;
    }
    if (m_pLog) {
        m_pLog->Uninstall();
        m_pLog->Release();
        m_pLog = nullptr;
    }
    // A job released before it finished removes what it wrote itself.
    if (m_pJob)
        m_pJob->Release();
    // Set to null like the other members, so that a second Close, as at the start of Open or in
    // the destructor, finds nothing left to release.
    m_pJob = nullptr;
    if (m_pAllocator)
        m_pAllocator->Release();
    m_pAllocator = nullptr;
    m_pProducer.reset();
    std::error_code ec;
    // Removed only when the name the producer reported is exactly this writer's destination and a
    // regular file, so a file under another name is left alone.
    if (!putInPlace.empty() && putInPlace == m_szDestination && fs::is_regular_file(putInPlace, ec)) {
        fs::remove(putInPlace, ec);
        g_log.PrintA(kLogLevel, kLogCategory, "RealMediaWriter: the writing did not end in success, %s removed\n",
                     putInPlace.c_str());
    }
    m_bStarted = false;
    m_bCompleted = false;
    m_iPassesDone = 0;
    m_szDestination.clear();
}

} // namespace bnx
