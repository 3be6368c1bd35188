/*
 * Turns the owner's pushed samples into data that the plug-in pulls. Open derives the settings,
 * BeginWriting starts a thread on which Run makes one long MPEG_Write call, Write queues pictures
 * and sound, and the plug-in's callbacks fetch them through Serve. The queues are shared under
 * m_QueueLock, semaphores count their items, and events signal the end of input, full queues, room
 * and pass changes. The owner calls Open, BeginWriting, Write, WriteDone once per pass, then
 * EndWriting. Failures on its side go through Abandon, which joins the thread and removes the
 * output.
 */
#include "engines/nec/NECWriter.h"

#include "engine/model/DestFile.h"
#include "engine/model/DestStreamDef.h"
#include "engine/model/AVHelper.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/StreamInfo.h"
#include "engines/nec/NECMpeg2Engine.h"
#include "foundation/log/LogClient.h"
#include "platform/com/HResult.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>

namespace bnx {

namespace win = platform::win;
using platform::com::CO_E_PATHTOOLONG;
using platform::com::E_FAIL;
using platform::com::E_OUTOFMEMORY;
using platform::com::S_OK;

namespace {

constexpr int kLogLevel = 99;
constexpr int kLogCategory = 99;
constexpr size_t kMaxPathUnits = 259;

#define NEC_LOG(...) g_log.PrintA(kLogLevel, kLogCategory, __VA_ARGS__)

// UTF-16 units of a UTF-8 path: one per character, two for characters beyond the basic plane.
size_t Utf16Units(const std::string& text)
{
    size_t units = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A two-byte character such as C3 A9 counts once, at its lead byte; a four-byte one, led
        // by F0 or above, counts as a surrogate pair, so 2.
        if ((c & 0xC0) == 0x80)
            continue;   // continuation byte
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

void Put32(uint8_t* b, int32_t v)
{
    // Little-endian whatever the host's byte order: 640 is stored as 80 02 00 00. The unsigned
    // copy keeps the shifts free of sign extension.
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<uint8_t>(u >> (8 * i));
}

void Put16(uint8_t* b, uint16_t v)
{
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}

uint32_t WaitAny(std::initializer_list<win::Handle> handles, uint32_t ms)
{
    // Empty handles are left out, which moves the later ones down. A caller that lists an optional
    // handle such as m_hStopEvent has to put it last or correct the index it compares with.
    std::vector<win::Handle> list;
    for (const win::Handle& h : handles)
        if (h)
            list.push_back(h);
    return win::WaitForMultipleObjects(list, false, ms);
}

// Settings for stream types 8 and 9 from the destination's video and audio.
std::optional<NECEncoderSettings> MakeSettings(int32_t streamType, const CExtVideoInfo* video,
                                               const CBasicAudioInfo* audio)
{
    if (streamType != 8 && streamType != 9)
        return std::nullopt;
    NECEncoderSettings s;
    // Without video or without audio the matching fields keep the defaults of NECEncoderSettings.
    if (video) {
        const int32_t mode = video->iBitRateMode;
        s.averageKbps = video->m_iBitrate / 1000;
        // Mode 2 gives rate control 2, modes 3 and 4 give 3, and these three always use quality 2.
        // Every other mode gives rate control 0 and lets iHighQuality choose between 1 and 2. Open
        // gives modes 3 and 4 two passes, so the two places have to change together.
        s.quality = (mode == 2 || mode == 3 || mode == 4) ? 2 : (video->iHighQuality ? 2 : 1);
        s.rateControl = mode == 2 ? 2 : (mode == 3 || mode == 4) ? 3 : 0;
        s.searchRange = video->iMotionSearchRange;
        s.bFrames = video->iBFrames;
        s.gopLength = video->gop_size;
        s.frameSizeCode = NECFrameSizeCode(video->m_iWidth, video->m_iHeight);
        s.sceneChange = video->iSceneDetection ? 1 : 0;
        // Built from rateControl and averageKbps, so both have to be filled in before this line.
        s.maxKbps = NECMaxRateKbps(s.rateControl, s.averageKbps, video->iMaxBitRate);
        s.closedGop = video->iClosedGopInterval != 0 ? 1 : 0;
        s.aspectCode = NECAspectCode(video->iAspectRatioCode);
    }
    if (audio) {
        s.audioCodec = audio->m_iCodecID;
        s.audioKbps = audio->iBitRate / 1000;
    }
    // Fixed at 48000 and not taken from the destination's sample rate.
    s.audioRate = 48000;
    s.value220 = 2;
    s.value224 = 1;
    s.videoSystem = streamType == 9 ? 1 : 0;
    s.value230 = 5;
    return s;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Output streams

int64_t NECStreamOut::Advance(int64_t units)
{
    // The atomic add returns the count before this call, hence the second addition. What
    // accumulates is the count and not the position, so the truncation in PositionOf does not add
    // up over a long file.
    const int64_t count = m_llCount.fetch_add(units) + units;
    const int64_t position = PositionOf(count);
    m_llPosition = position;
    return position;
}

NECVideoStreamOut::NECVideoStreamOut(CDestStreamDef* def, int32_t rate, int32_t scale)
    : CVideoOutputStream(def), m_iRate(rate), m_iScale(scale)
{
    // 4:2:0 is what the decoders and the scaler give: the writer converts it once, straight
    // into the buffer it queues for the plug-in, where the muxer would convert it into a
    // picture of its own that the writer then copied.
    SetPicturePixelFormat(PixelFormat::YUV420P);
}

int64_t NECVideoStreamOut::PositionOf(int64_t frames) const
{
    // Open refuses a video rate that is not positive; this keeps the division defined all the
    // same. At 30000/1001 one frame ends at 33,366 us, truncated, and 30 frames at exactly
    // 1,001,000 us.
    if (m_iRate <= 0)
        return 0;
    return frames * m_iScale * 1000000 / m_iRate;
}

NECAudioStreamOut::NECAudioStreamOut(CDestStreamDef* def, int32_t sampleRate)
    : CAudioOutputStream(def), m_iSampleRate(sampleRate)
{
}

int64_t NECAudioStreamOut::PositionOf(int64_t samples) const
{
    // At 48000 samples a second, 1536 samples give 32,000 us.
    if (m_iSampleRate <= 0)
        return 0;
    return samples * 1000000 / m_iSampleRate;
}

// ---------------------------------------------------------------------------------------
// Opening

NECWriter::NECWriter(NECMpeg2Engine* engine) : CLegacyAVWriter(engine), m_pNEC(engine) {}

NECWriter::~NECWriter()
{
    // The plug-in's thread calls back into this object and uses the queues, so it has to end
    // before anything is released.
    StopAndJoin();
    DropQueues();
    if (m_pScaler)
        if (CAVHelper* helper = GetAVHelper())
            helper->img_convert_close(m_pScaler);
}

// Reads everything the writer needs from the destination and starts nothing; the file itself is
// not touched before BeginWriting.
int32_t NECWriter::Open(int32_t streamType, CDestFile* file)
{
    if (!m_pNEC || !m_pNEC->GetPlugIn() || !file)
        return E_FAIL;
    if (Utf16Units(file->GetDestFileName()) > kMaxPathUnits)
        return CO_E_PATHTOOLONG;
    m_szOutputPath = file->GetDestFileName();
    m_iStreamType = streamType;
    m_pFormat = file->GetFormat();

    const CExtVideoInfo* video = nullptr;
    CBasicAudioInfo* audio = nullptr;
    try {
        // The first video and the first audio stream get an adapter. Further streams and other
        // types are entered as null, and skipped ones are not entered at all.
        for (const auto& def : file->GetStreamDefs()) {
            if (def->m_bSkip) {
                continue;
            }
            const int32_t type = def->GetStreamType();
            if (type == STREAM_TYPE_VIDEO && !m_pVideoOut) {
                // The cast fails for a parameter set of another kind as well as for a missing one,
                // and either ends Open.
                const auto* v = dynamic_cast<const CExtVideoInfo*>(def->GetEncoderParamSet());
                if (!v)
                    return E_FAIL;
                video = v;
                m_iRate = v->m_iRate;
                m_iScale = v->m_iScale;
                m_iWidth = v->m_iWidth;
                m_iHeight = v->m_iHeight;
                m_iFieldOrder = v->m_iInterlaceMode;
                m_iVideoBitRate = v->m_iBitrate;
                m_bHasVideoCodec = v->m_iCodecID >= 0;
                auto out = std::make_unique<NECVideoStreamOut>(def.get(), m_iRate, m_iScale);
                m_pVideoOut = out.get();
                AddOutputStream(std::move(out))->m_iIndex = GetStreamCount() - 1;
            } else if (type == STREAM_TYPE_AUDIO && !m_pAudioOut) {
                auto* a = dynamic_cast<CBasicAudioInfo*>(def->GetEncoderParamSet());
                if (!a)
                    return E_FAIL;
                // This changes the destination's own parameter set, so the caller sees 16 bits
                // there afterwards.
                a->nBitsPerSample = 16;
                audio = a;
                m_iSampleRate = a->iSampleRate;
                m_iChannels = a->nChannels;
                m_iAudioBitRate = a->iBitRate;
                m_bHasAudioCodec = a->m_iCodecID >= 0;
                auto out = std::make_unique<NECAudioStreamOut>(def.get(), m_iSampleRate);
                m_pAudioOut = out.get();
                AddOutputStream(std::move(out))->m_iIndex = GetStreamCount() - 1;
            } else {
                AddOutputStream(nullptr);
            }
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    // Only streams that are present are tested, so a destination with just video or just audio
    // passes.
    if ((m_pVideoOut && (m_iScale == 0 || m_iRate <= 0)) || (m_pAudioOut && (m_iSampleRate == 0 || m_iChannels == 0)))
        return E_FAIL;
    const std::optional<NECEncoderSettings> settings = MakeSettings(streamType, video, audio);
    if (!settings)
        return E_FAIL;
    m_Settings = *settings;
    // Kept in a member because Run gives the plug-in a pointer into it that has to last for the
    // whole of MPEG_Write.
    m_SettingsBlock = m_Settings.Serialize();

    m_llByteCounter = 0;
    const int32_t mode = video ? video->iBitRateMode : 0;
    // Modes 3 and 4 run one pass without output and then the writing pass; everything else writes
    // at once.
    m_iPassCount = (mode == 3 || mode == 4) ? 2 : 1;
    m_iExternalPasses = m_iPassCount;
    m_iCurrentPass = 0;
    return S_OK;
}

// ---------------------------------------------------------------------------------------
// The owner's side

int32_t NECWriter::BeginWriting()
{
    NEC_LOG("NEC::BeginWriting\n");
    // A thread left from an earlier start must end before the semaphores and events it may be
    // waiting on are replaced.
    if (IsRunning() || m_bStarted)
        StopAndJoin();
    if (!m_VideoSem.Recreate() || !m_AudioSem.Recreate())
        return RC_OUT_OF_MEMORY;
    // Manual-reset events, initially unset: once set they stay so until reset, so a wait that
    // begins late still sees the signal.
    for (win::Handle* h : {&m_hProducerDone, &m_hPassDone, &m_hNextPass, &m_hReady, &m_hAudioFull, &m_hVideoFull}) {
        *h = win::CreateEvent(true, false);
        if (!*h)
            return RC_OUT_OF_MEMORY;
    }
    // Auto-reset, unlike the others: one signal ends one wait of WaitForRoom and then clears
    // itself.
    m_hRoom = win::CreateEvent(false, false);
    if (!m_hRoom)
        return RC_OUT_OF_MEMORY;
    m_bReadySignalled = false;
    m_iProducerWaits = 0;
    m_bAudioWanted = false;
    for (const auto& stream : m_OutputStreams)
        if (auto* nec = dynamic_cast<NECStreamOut*>(stream.get()))
            nec->ResetPosition();

    m_bSizeLimit = false;
    m_bPlugInResult = false;
    m_bPlugInFailed = false;
    m_bDataLeft = true;
    m_bCompleted = false;
    m_iCurrentPass = 0;
    m_llByteCounter = 0;
    DropQueues();
    ResetPassFigures();
    m_iVideoFillers = 0;
    m_iAudioFillers = 0;
    m_bPictureQueued = false;
    // The header, the flags and the empty queues have to be in place before Start, because the
    // plug-in may ask for data as soon as its thread runs.
    MakeFrameHeader();
    if (!Start(0))
        return RC_OUT_OF_MEMORY;
    m_bStarted = true;

    // The first ReadVideo or ReadAudio sets m_hReady. By then Run has filled m_Params, which
    // WaitForRoom and WriteAudio read on the owner's thread. The optional stop event is last, so
    // its absence does not move the other two.
    const uint32_t r = WaitAny({GetFinishedEvent(), m_hReady, m_hStopEvent}, m_dwWaitLimitMs);
    if (r == win::WAIT_OBJECT_0 + 1) {
        m_llPrevAudioPts = m_llPrevAudioNext = -1;
        m_llAudioMissing = 0;
        NEC_LOG("NEC::BeginWriting OK\n");
        return RC_OK;
    }
    if (r == win::WAIT_OBJECT_0 + 2 && m_hStopEvent)
        return Abandon(RC_USER_ABORT);
    if (r == win::WAIT_TIMEOUT)
        NEC_LOG("NEC::BeginWriting : the plug-in asked for nothing in %u ms\n", m_dwWaitLimitMs);
    // Reached when the thread ended before asking for data or when the wait ran out.
    return Abandon(RC_DISK_FULL);
}

// Answers 0 when the sample was taken or passed over, 1 when the plug-in needs no more in this
// pass, and an error code otherwise.
int32_t NECWriter::Write(CAVOutputStream* stream, MediaSample* sample)
{
    if (m_bSizeLimit)
        return 1;
    // In a pass without output the plug-in stops asking after its last frame. The rest of the
    // owner's samples would fill a queue that nobody empties, so the owner is told to finish.
    if (!IsLastPass() && win::IsSignaled(m_hPassDone))
        return 1;
    if (IsLastPass() && !IsRunning() && m_bPlugInResult && !m_bPlugInFailed)
        return 1;
    if (!stream || !sample)
        return 0;
    if (stream == m_pVideoOut)
        return WriteVideo(sample);
    if (stream == m_pAudioOut)
        return WriteAudio(sample);
    return 0;
}

// The thread ending by itself is a normal finish only in the last pass and only when MPEG_Write
// reported success. In other cases the output is dropped.
int32_t NECWriter::ThreadEndedResult()
{
    NEC_LOG("thread is killed! (%d)\n", m_bPlugInResult ? 1 : 0);
    if (IsLastPass() && m_bPlugInResult && !m_bPlugInFailed)
        return 1;
    return Abandon(RC_DISK_FULL);
}

// Holds the owner until the queue for this kind of sample may take one more. Answers 0 for room,
// otherwise what Write has to return.
int32_t NECWriter::WaitForRoom(bool video)
{
    const win::Handle& fullEvent = video ? m_hVideoFull : m_hAudioFull;
    for (;;) {
        if (!IsRunning())
            return ThreadEndedResult();
        bool room;
        bool full = true;   // at the queue's limit, not only ahead of the plug-in
        {
            std::lock_guard lock(m_QueueLock);
            if (video) {
                // Normally pictures stay only kVideoQueuedAhead ahead. While the plug-in waits for
                // sound the limit rises to kMaxVideoQueued: the owner may have pictures to deliver
                // before that sound, and holding them back would leave both threads waiting for
                // each other.
                const size_t count = m_VideoQueue.Count();
                full = count >= kMaxVideoQueued;
                room = !full && (count < kVideoQueuedAhead || m_bAudioWanted);
            } else {
                const size_t count = m_AudioQueue.Count();
                const SysQueueItem<unsigned char>* head = m_AudioQueue.Front();
                // Taken as the size of every queued block. An empty queue counts as 1 byte, which
                // keeps the division below defined.
                const int64_t headBytes = head && head->GetSize() > 0 ? head->GetSize() : 1;
                const int64_t ms = m_bPictureQueued ? kAudioQueueMs : kAudioBeforeFirstPictureMs;
                // The limit is a playing time turned into blocks. At 192,000 bytes a second and
                // blocks of 6,144 bytes, each 1000 ms of it allows 31 blocks. However short the
                // time, up to kMinAudioBlocks are let in.
                const int64_t held = static_cast<int64_t>(m_Params.wave.avgBytesPerSec) * ms / 1000;
                const auto blocksHeld = static_cast<size_t>(std::max<int64_t>(held / headBytes, 0));
                room = !(count >= kMinAudioBlocks && count >= blocksHeld);
                full = !room;
            }
            // 1 stands for waiting with a picture, 2 for waiting with sound. It is set under the
            // lock the readers pop under, so a reader that makes room afterwards sees the waiter
            // and sets m_hRoom, which stays set until the wait picks it up.
            m_iProducerWaits = room ? 0 : video ? 1 : 2;
        }
        if (room) {
            win::ResetEvent(fullEvent);
            return 0;
        }
        // Only a full queue tells the plug-in to make do with fillers; ahead of it the
        // producer just waits for the plug-in to take a picture or to want sound.
        if (full)
            win::SetEvent(fullEvent);
        else
            win::ResetEvent(fullEvent);
        // The owner's abort, the thread's end or room made cut the poll short.
        const uint32_t r = WaitAny({m_hStopEvent, GetFinishedEvent(), m_hRoom}, kPollMs);
        // Index 0 is the stop event only when there is one; without it the thread's finished event
        // takes that place. Any other result just goes round to test the queue again.
        if (m_hStopEvent && r == win::WAIT_OBJECT_0) {
            win::ResetEvent(fullEvent);
            return Abandon(RC_USER_ABORT);
        }
    }
}

int32_t NECWriter::WriteVideo(MediaSample* sample)
{
    if (const int32_t r = WaitForRoom(true); r != 0)
        return r;
    // Each filler picture ReadVideo handed out took the place of a real one. Dropping as many
    // incoming pictures keeps the video from growing longer: after two fillers the next two are
    // skipped.
    if (m_iVideoFillers > 0) {
        --m_iVideoFillers;
        NEC_LOG("\t<<buffer full>>skipping video\n");
        return 0;
    }
    // For 720x480 a line is 2,160 bytes and the BGR picture 1,036,800, while the 4:2:0 input needs
    // 345,600 + 2 x 360 x 240 = 518,400. Chroma sizes round up for odd dimensions.
    const int64_t line = static_cast<int64_t>(m_iWidth) * 3;
    const int64_t bytes = line * m_iHeight;
    const bool yuv = m_pVideoOut->GetPicturePixelFormat() == PixelFormat::YUV420P;
    const int64_t chromaWidth = (m_iWidth + 1) / 2;
    const int64_t chromaHeight = (m_iHeight + 1) / 2;
    const int64_t given = yuv ? static_cast<int64_t>(m_iWidth) * m_iHeight + 2 * chromaWidth * chromaHeight : bytes;
    // A line size of zero or less is read as rows without padding.
    const int64_t stride = sample->linesize[0] > 0 ? sample->linesize[0] : (yuv ? m_iWidth : line);
    const bool planes = !yuv || (sample->data[1] && sample->data[2] && sample->linesize[1] >= chromaWidth &&
                                 sample->linesize[2] >= chromaWidth);
    // A picture that is too small or lacks a plane ends the whole job, because the conversion
    // below would read beyond it. The upper bound is there because buffer sizes are 32-bit.
    if (!sample->data[0] || !planes || bytes <= 0 || sample->iByteCount < given || stride < (yuv ? m_iWidth : line) ||
        bytes > std::numeric_limits<int32_t>::max()) {
        NEC_LOG("NEC::WriteVideo : a picture of %d bytes, %lld expected\n", sample->iByteCount,
                static_cast<long long>(given));
        return Abandon(RC_DISK_FULL);
    }
    // Each picture is queued as the plug-in reads it, header and rows, so its thread hands the
    // buffer on without copying it again; the buffers go round rather than being allocated for
    // every picture.
    std::unique_ptr<SysQueueItem<unsigned char>> item = TakePictureBuffer(static_cast<int32_t>(kHeaderBytes + bytes));
    if (!item)
        return Abandon(RC_OUT_OF_MEMORY);
    uint8_t* pixels = item->GetData() + kHeaderBytes;
    std::memcpy(item->GetData(), m_FrameHeader, kHeaderBytes);
    // Rows go bottom-up, as the plug-in reads them: a 4:2:0 picture is converted through a
    // negative line size starting at the last row, a BGR one copied row by row.
    if (yuv) {
        CAVHelper* helper = GetAVHelper();
        AVPictureHeader from;
        AVPictureHeader to;
        for (int i = 0; i < 3; ++i) {
            from.data[i] = sample->data[i];
            from.linesize[i] = i == 0 ? static_cast<int>(stride) : sample->linesize[i];
        }
        // For 480 rows of 2,160 bytes the first source row lands at offset 479 x 2,160 =
        // 1,034,640, and each later one 2,160 bytes before it. Rows follow each other without
        // alignment padding.
        to.data[0] = pixels + (m_iHeight - 1) * line;
        to.linesize[0] = -static_cast<int>(line);
        if (!helper || helper->img_convert_cached(&m_pScaler, &to, PixelFormat::BGR24, &from, PixelFormat::YUV420P,
                                                  m_iWidth, m_iHeight) < 0) {
            NEC_LOG("NEC::WriteVideo : the picture could not be converted to 24-bit BGR\n");
            return Abandon(RC_DISK_FULL);
        }
    } else {
        // Source row 0 becomes the last row of the buffer. Only the line's own bytes are copied,
        // so padding in the source stays behind.
        for (int32_t row = 0; row < m_iHeight; ++row)
            std::memcpy(pixels + (m_iHeight - 1 - row) * line, sample->data[0] + row * stride, static_cast<size_t>(line));
    }
    bool queued;
    {
        std::lock_guard lock(m_QueueLock);
        // The smart pointer still owns the item here, so a failed push frees it.
        queued = m_VideoQueue.PushItem(item.get());
    }
    if (!queued)
        return Abandon(RC_OUT_OF_MEMORY);
    item.release();   // the queue's now
    m_bPictureQueued = true;
    // Released after the push, so that a permit stands for a picture already in the queue when the
    // reader wakes.
    m_VideoSem.Release(1);
    return 0;
}

int32_t NECWriter::WriteAudio(MediaSample* sample)
{
    NEC_LOG("NEC::WriteAudio %d bytes\n", sample->iByteCount);
    // Sound is queued in the last pass only; earlier passes accept it and let it go.
    if (!IsLastPass())
        return 0;
    // Gaps are only reported: nothing is inserted.
    const int64_t rate = m_Params.wave.avgBytesPerSec;
    // 6,144 bytes at 192,000 bytes a second last 32,000 us.
    const int64_t duration = rate > 0 ? static_cast<int64_t>(sample->iByteCount) * 1000000 / rate : 0;
    NEC_LOG("             <previous> pts is %lld, next_pts is %lld\n", static_cast<long long>(m_llPrevAudioPts),
            static_cast<long long>(m_llPrevAudioNext));
    NEC_LOG("             <current > pts is %lld, next_pts is %lld\n", static_cast<long long>(sample->llPts),
            static_cast<long long>(sample->llPts + duration));
    // A negative m_llPrevAudioNext means there was no block before, so the first one is not
    // compared. If 32,000 was expected and 64,000 arrives, 32,000 us are logged as missing; an
    // overlap gives a negative figure.
    if (m_llPrevAudioNext >= 0 && sample->llPts != m_llPrevAudioNext) {
        const int64_t missing = sample->llPts - m_llPrevAudioNext;
        m_llAudioMissing += missing;
        NEC_LOG("             @@@@NO@@@ %lld of audio is missing! total %d\n", static_cast<long long>(missing),
                static_cast<int>(m_llAudioMissing));
    } else {
        NEC_LOG("             @@@@YES@@@@\n");
    }
    // Noted before the block may be dropped below, so a dropped block does not show up as a gap at
    // the next call.
    m_llPrevAudioPts = sample->llPts;
    m_llPrevAudioNext = sample->llPts + duration;

    if (const int32_t r = WaitForRoom(false); r != 0)
        return r;
    // The counterpart of the fillers ReadAudio hands out: one incoming block is dropped for each
    // of them.
    if (m_iAudioFillers > 0) {
        --m_iAudioFillers;
        NEC_LOG("\t<<buffer full>>skipping audio\n");
        return 0;
    }
    if (!sample->data[0] || sample->iByteCount <= 0)
        return 0;
    bool queued;
    {
        std::lock_guard lock(m_QueueLock);
        queued = m_AudioQueue.Push(sample->data[0], sample->iByteCount);
    }
    if (!queued)
        return Abandon(RC_OUT_OF_MEMORY);
    // The sound the plug-in waited for is there: until it wants more, the pictures stay a few
    // ahead again (it may not have run yet to say so itself).
    m_bAudioWanted = false;
    m_AudioSem.Release(1);
    return 0;
}

// Ends the owner's feeding of one pass. In the last pass it waits for the plug-in to finish the
// file; in an earlier one it waits for the pass to end, resets the shared state and lets the next
// pass begin.
int32_t NECWriter::WriteDone()
{
    NEC_LOG("NEC::WriteDone\n");
    // Set before any waiting, since the plug-in may itself be waiting for samples that will not
    // come.
    win::SetEvent(m_hProducerDone);
    if (IsLastPass()) {
        NEC_LOG("NEC::WriteDone : this is last pass\n");
        if (IsRunning()) {
            const uint32_t r = WaitAny({m_hStopEvent, GetFinishedEvent()}, m_dwWaitLimitMs);
            if (m_hStopEvent && r == win::WAIT_OBJECT_0)
                return Abandon(RC_USER_ABORT);
            if (r == win::WAIT_TIMEOUT) {
                NEC_LOG("NEC::WriteDone : the plug-in did not end in %u ms\n", m_dwWaitLimitMs);
                return Abandon(RC_DISK_FULL);
            }
        }
        // Joined before the result flags are read, so that Run has stored the value of MPEG_Write.
        StopAndJoin();
        // A short file is only a success when the size limit ended it.
        if (m_bSizeLimit || (m_bPlugInResult && !m_bPlugInFailed)) {
            // Keeps EndWriting from removing the finished file.
            m_bCompleted = true;
            return RC_OK;
        }
        return Abandon(RC_DISK_FULL);
    }
    if (!IsRunning())
        return Abandon(RC_DISK_FULL);
    NEC_LOG("NEC::WriteDone : waiting until current pass is finished\n");
    const uint32_t r = WaitAny({m_hStopEvent, GetStopEvent(), GetFinishedEvent(), m_hPassDone}, m_dwWaitLimitMs);
    NEC_LOG("\tdw is %u\n", r);
    if (m_hStopEvent && r == win::WAIT_OBJECT_0)
        return Abandon(RC_USER_ABORT);
    // The pass event is fourth in the list, or third when there is no m_hStopEvent. Every other
    // outcome, including the thread's end and a timeout, fails the job.
    const uint32_t passDone = win::WAIT_OBJECT_0 + (m_hStopEvent ? 3 : 2);
    if (r != passDone)
        return Abandon(RC_DISK_FULL);
    // The plug-in's thread waits in FrameEncoded for the next pass: nothing of the queues is
    // in use until it is told to go on.
    m_bSizeLimit = false;
    m_bPlugInResult = false;
    m_bDataLeft = true;
    DropQueues();
    // Permits left from the last pass would wake the readers for items that were just dropped.
    if (!m_VideoSem.Recreate() || !m_AudioSem.Recreate())
        return Abandon(RC_OUT_OF_MEMORY);
    for (const auto& stream : m_OutputStreams)
        if (auto* nec = dynamic_cast<NECStreamOut*>(stream.get()))
            nec->ResetPosition();
    // Bytes of a pass without output do not count toward the size of the file.
    m_llByteCounter = 0;
    m_iVideoFillers = 0;
    m_iAudioFillers = 0;
    m_bPictureQueued = false;
    m_llVideoTested = m_llAudioTested = 0;
    // Left set, this event would make the readers take the next pass for finished at their first
    // empty queue.
    win::ResetEvent(m_hProducerDone);
    win::ResetEvent(m_hPassDone);
    // Counted up before m_hNextPass is set, because the woken thread decides by IsLastPass whether
    // it may end. Everything above has to be finished by then too.
    ++m_iCurrentPass;
    win::SetEvent(m_hNextPass);
    return RC_OK;
}

// Closes the job from any state. If WriteDone did not complete the file, it is removed here, yet
// the answer stays RC_OK unless the plug-in overran the wait limit.
int32_t NECWriter::EndWriting()
{
    NEC_LOG("NEC::EndWriting\n");
    int32_t result = RC_OK;
    if (m_bStarted) {
        Stop(false);
        // Running out of time only changes the answer: StopAndJoin below still waits for the
        // thread, since it uses the handles and queues released afterwards.
        if (WaitAny({GetFinishedEvent()}, m_dwWaitLimitMs) == win::WAIT_TIMEOUT) {
            NEC_LOG("NEC::EndWriting : the plug-in did not end in %u ms\n", m_dwWaitLimitMs);
            result = RC_DISK_FULL;
        }
        StopAndJoin();
        if (!m_bCompleted)
            Abandon(RC_DISK_FULL);
    }
    for (win::Handle* h : {&m_hProducerDone, &m_hPassDone, &m_hNextPass, &m_hReady, &m_hAudioFull, &m_hVideoFull, &m_hRoom})
        h->reset();
    DropQueues();
    return result;
}

// Gives the time, in seconds, of what the plug-in has taken, not of what is queued: the positions
// move in ReadVideo and ReadAudio. A stream other than these two gives 0.
double NECWriter::GetStreamTime(CAVOutputStream* stream)
{
    if (stream && stream == m_pVideoOut)
        return static_cast<double>(m_pVideoOut->GetPositionUs()) * 0.000001;
    if (stream && stream == m_pAudioOut)
        return static_cast<double>(m_pAudioOut->GetPositionUs()) * 0.000001;
    return 0.0;
}

void NECWriter::StopAndJoin()
{
    Stop(false);
    Wait();
}

// For the owner's thread only, as it joins the plug-in's. The code passed in comes back unchanged,
// so callers can return the call directly.
int32_t NECWriter::Abandon(int32_t result)
{
    StopAndJoin();
    m_bCompleted = false;
    // The thread has ended, so the plug-in no longer writes the file. Before the first start
    // nothing is removed, which spares a file that already had this name. With the error code, a
    // failed removal does not throw.
    if (m_bStarted && !m_szOutputPath.empty()) {
        std::error_code ec;
        if (std::filesystem::remove(m_szOutputPath, ec))
            NEC_LOG("NEC : removed the unfinished %s\n", m_szOutputPath.c_str());
    }
    return result;
}

// Also clears state the plug-in's thread uses without the lock, so it may run only while that
// thread is absent or parked in FrameEncoded. The buffer in m_pHeldFrame stays for reuse; only its
// flag is cleared.
void NECWriter::DropQueues()
{
    std::lock_guard lock(m_QueueLock);
    m_VideoQueue.Clear();
    m_AudioQueue.Clear();
    delete m_pAudioPart;
    m_pAudioPart = nullptr;
    m_bFrameHeld = false;
    m_bAudioHeld = false;
}

void NECWriter::ResetPassFigures()
{
    m_llFramesEncoded = 0;
    m_llVideoTested = m_llAudioTested = 0;
    m_llAudioOutBytes = 0;
    m_llHeldIndex = -1;
    m_PrevAudioBlock.clear();
}

bool NECWriter::VideoQueueEmpty()
{
    std::lock_guard lock(m_QueueLock);
    return m_VideoQueue.IsEmpty();
}

bool NECWriter::AudioQueueEmpty()
{
    std::lock_guard lock(m_QueueLock);
    // A block that ReadAudio has taken out but not used up still counts as sound to come.
    return m_AudioQueue.IsEmpty() && (!m_pAudioPart || m_pAudioPart->GetSize() == 0);
}

// Reuses a returned buffer or makes a new one, and answers null when memory runs out. Callers
// write all of it themselves, so nothing depends on what an earlier picture left there.
std::unique_ptr<SysQueueItem<unsigned char>> NECWriter::TakePictureBuffer(int32_t bytes)
{
    std::unique_ptr<SysQueueItem<unsigned char>> item;
    {
        std::lock_guard lock(m_QueueLock);
        if (!m_SparePictures.empty()) {
            item = std::move(m_SparePictures.back());
            m_SparePictures.pop_back();
        }
    }
    if (!item)
        item.reset(new (std::nothrow) SysQueueItem<unsigned char>());
    if (!item || !item->SetData(nullptr, bytes))
        return nullptr;
    return item;
}

void NECWriter::ReturnPictureBuffer(std::unique_ptr<SysQueueItem<unsigned char>> item)
{
    // The first picture of a run may have no predecessor to give back, so null is accepted.
    if (!item)
        return;
    std::lock_guard lock(m_QueueLock);
    // Beyond this number the item is freed when the function returns, which bounds the memory kept
    // in spares.
    if (m_SparePictures.size() < kMaxVideoQueued)
        m_SparePictures.push_back(std::move(item));
}

// The fields lie as at the start of a Windows BITMAPINFOHEADER: size, width, height, one plane, 24
// bits per pixel. A positive height means bottom-up rows there, which is the order WriteVideo
// stores. The header is built once per start and copied in front of each picture.
void NECWriter::MakeFrameHeader()
{
    std::memset(m_FrameHeader, 0, sizeof m_FrameHeader);
    Put32(m_FrameHeader + 0, kHeaderBytes);
    Put32(m_FrameHeader + 4, m_iWidth);
    Put32(m_FrameHeader + 8, m_iHeight);
    Put16(m_FrameHeader + 12, 1);
    Put16(m_FrameHeader + 14, 24);
}

// ---------------------------------------------------------------------------------------
// The plug-in's thread

int32_t NECWriter::Run(int32_t)
{
    // One MPEG_Write call covers all passes; the passes are told apart in FrameEncoded. The
    // plug-in gets pointers into members of this object, which is why the thread has to be joined
    // before the writer goes away.
    m_Params = MakeNECWriteParams(m_pVideoOut && m_bHasVideoCodec, m_iRate, m_iScale, m_iWidth, m_iHeight,
                                  m_pAudioOut && m_bHasAudioCodec, m_iChannels, m_iSampleRate, m_iFieldOrder,
                                  m_llExpectedDuration);
    m_Params.callback = &NECWriter::EncoderCallback;
    m_Params.settings = m_SettingsBlock.data();
    std::memset(m_Zeros, 0, sizeof m_Zeros);
    m_Counts[0] = m_Counts[1] = 0;
    // The array holds 32-bit values, so a larger sample count is capped instead of wrapping round.
    m_Counts[2] = static_cast<int32_t>(std::min<int64_t>(m_Params.audioSamples, std::numeric_limits<int32_t>::max()));
    ResetPassFigures();
    NECPlugAPI* plugIn = m_pNEC->GetPlugIn();
    // The path is handed over as it is: file names are UTF-8 on this system.
    const int written = plugIn && plugIn->MPEG_Write ? plugIn->MPEG_Write(this, m_szOutputPath.c_str(), &m_Params, 0) : 0;
    m_bPlugInResult = written != 0;
    NEC_LOG("\tMPEG_Write returned %d\n", written);
    return written != 0 ? 1 : 0;
}

// Static so that the plug-in can call it; the writer comes back as the context passed to
// MPEG_Write. Once the thread has been told to stop, every request is answered with -1 and no
// longer reaches Serve.
int NECWriter::EncoderCallback(void* context, int id, int value1, int value2, void* out)
{
    auto* self = static_cast<NECWriter*>(context);
    if (!self || !self->IsRunning())
        return -1;
    NEC_LOG("MPEG Writer callback : id = %d, param1 = %d, param2 = %d\n", id, value1, value2);
    const int r = self->Serve(id, value1, value2, out);
    NEC_LOG("\tMPEG Writer callback : ret = %d\n", r);
    return r;
}

// What the values and out mean depends on the id: 5 and 6 ask for a picture and for sound, 3 and 4
// report output. Ids it does not know are answered with 1.
int NECWriter::Serve(int id, int value1, int value2, void* out)
{
    switch (id) {
    case 1:
    case 2: return -1;
    case 3: return FrameEncoded(value1);
    case 4:
        if (m_pAudioOut) {
            const int64_t bytes = static_cast<int64_t>(value1) * m_Params.wave.blockAlign;
            m_llByteCounter += bytes;
            m_llLargestAudio = std::max(m_llLargestAudio.load(), bytes);
        }
        return 1;
    case 5: return ReadVideo(value1, static_cast<void**>(out));
    case 6: return ReadAudio(value1, value2, static_cast<void**>(out));
    // Ids 7 and 8 receive the address of a member array, not a copy; id 9 receives an int by
    // value.
    case 7:
        if (out)
            *static_cast<void**>(out) = m_Zeros;
        return 1;
    case 8:
        if (out)
            *static_cast<void**>(out) = m_Counts;
        return 1;
    case 9:
        if (out)
            *static_cast<int*>(out) = m_Params.fieldOrder;
        return 1;
    default: return 1;
    }
}

// Runs on the plug-in's thread, so it only asks for the stop: joining from here would make the
// thread wait for itself.
void NECWriter::PlugInWaitExpired(const char* what)
{
    NEC_LOG("NEC : no %s for the plug-in in %u ms\n", what, m_dwWaitLimitMs);
    // Makes the job fail even if MPEG_Write still returns a non-zero value after the stop.
    m_bPlugInFailed = true;
    m_bDataLeft = false;
    // Every later call of the plug-in answers -1; the owner joins the thread.
    Stop(false);
}

// Answers 1 with *out pointing at header and pixels, or 0 when there is no picture to give. The
// memory belongs to m_pHeldFrame and holds until a later request replaces the picture.
int NECWriter::ReadVideo(int index, void** out)
{
    // Only the first request sets the event. It comes before the checks, so BeginWriting wakes
    // even if this call then answers 0.
    if (!m_bReadySignalled.exchange(true))
        win::SetEvent(m_hReady);
    if (!m_pVideoOut || !out)
        return 0;
    // The size test comes before a picture is taken and looks one frame ahead. Only the growth
    // since the last picture handed out is passed on, as m_llVideoTested moves along on success.
    const int64_t expected = NECExpectedBytes(m_iVideoBitRate, m_pVideoOut->PositionAfter(1));
    if (IsSizeLimitReached(expected - m_llVideoTested)) {
        m_bSizeLimit = true;
        m_bDataLeft = false;
        return 0;
    }
    const size_t frameBytes = kHeaderBytes + static_cast<size_t>(m_iWidth) * 3 * static_cast<size_t>(m_iHeight);
    // With picture 5 held, another request for 5 or for an earlier index gets the same buffer
    // without waiting; a request for 6 goes to the queue.
    if (!(IsRunning() && m_bFrameHeld && m_llHeldIndex >= index)) {
        // Under Win32 rules the lowest signalled index is reported, so this order matters:
        // pictures still queued are taken before the end of input is noticed, and a filler is
        // considered only when no picture is there.
        const uint32_t r = WaitAny({GetStopEvent(), m_VideoSem.GetHandle(), m_hProducerDone, m_hAudioFull}, m_dwWaitLimitMs);
        if (r == win::WAIT_OBJECT_0 + 1) {
            std::unique_ptr<SysQueueItem<unsigned char>> item;
            bool wake;
            {
                std::lock_guard lock(m_QueueLock);
                item.reset(m_VideoQueue.Pop());
                // A producer waiting for room is woken once the queue is down to half its lead,
                // so that it then queues several pictures in a row: each wake-up is a switch
                // between the threads, and a set event wakes every waiting thread of the process.
                wake = m_iProducerWaits == 1 && m_VideoQueue.Count() <= kVideoQueuedAhead / 2;
            }
            if (wake)
                win::SetEvent(m_hRoom);
            if (!item || static_cast<size_t>(item->GetSize()) < frameBytes)
                return 0;
            // The previous picture is done with: its buffer goes back to the producer.
            ReturnPictureBuffer(std::move(m_pHeldFrame));
            m_pHeldFrame = std::move(item);
            m_bFrameHeld = true;
            m_llHeldIndex = index;
        } else if (r == win::WAIT_OBJECT_0 + 2) {
            // All pictures are out. In the last pass the video ends once the sound is used up too;
            // until then the last picture is repeated, so the remaining sound has something to go
            // with.
            if (IsLastPass() && AudioQueueEmpty()) {
                m_bDataLeft = false;
                return 0;
            }
            if (!m_bFrameHeld)
                return 0;
        } else if (r == win::WAIT_OBJECT_0 + 3) {
            // The owner is stuck with a full sound queue while the plug-in wants a picture, so one
            // is made up to get both moving. Before the first real picture that is a black one,
            // since zero bytes are black in BGR.
            if (!m_bFrameHeld) {
                if (!m_pHeldFrame || !m_pHeldFrame->SetData(nullptr, static_cast<int32_t>(frameBytes)))
                    m_pHeldFrame = TakePictureBuffer(static_cast<int32_t>(frameBytes));
                if (!m_pHeldFrame)
                    return 0;
                std::memset(m_pHeldFrame->GetData(), 0, frameBytes);
                std::memcpy(m_pHeldFrame->GetData(), m_FrameHeader, kHeaderBytes);
                m_bFrameHeld = true;
                m_llHeldIndex = index;
            }
            // WriteVideo counts this down by skipping one real picture.
            ++m_iVideoFillers;
            NEC_LOG("\t<<buffer full>>writing previous image\n");
        } else {
            // The remaining case is the stop event, which needs no report of its own.
            if (r == win::WAIT_TIMEOUT)
                PlugInWaitExpired("picture");
            return 0;
        }
    }
    *out = m_pHeldFrame->GetData();
    m_pVideoOut->Advance(1);
    m_llVideoTested = expected;
    return 1;
}

// Gathers count sample frames from start position first into one contiguous block. Answers 1 with
// *out pointing into a member buffer, or 0 when the sound has ended or cannot be had.
int NECWriter::ReadAudio(int first, int count, void** out)
{
    const int64_t align = m_Params.wave.blockAlign;
    // 1536 sample frames of 16-bit stereo, 4 bytes each, make 6,144 bytes.
    const int64_t bytes = static_cast<int64_t>(count) * align;
    m_llAudioOutBytes += bytes > 0 ? bytes : 0;
    const int64_t rate = m_Params.wave.avgBytesPerSec;
    NEC_LOG("nec write audio out (%d bytes, %d sec)\n", static_cast<int>(m_llAudioOutBytes),
            static_cast<int>(rate > 0 ? m_llAudioOutBytes / rate : 0));
    if (!m_bReadySignalled.exchange(true))
        win::SetEvent(m_hReady);
    if (!m_pAudioOut || !out || first < 0 || bytes <= 0 || bytes > std::numeric_limits<int32_t>::max())
        return 0;
    const int64_t expected = NECExpectedBytes(m_iAudioBitRate, m_pAudioOut->PositionAfter(count));
    if (IsSizeLimitReached(expected - m_llAudioTested)) {
        m_bSizeLimit = true;
        m_bDataLeft = false;
        return 0;
    }
    const auto t = static_cast<size_t>(bytes);
    // There are three cases: a start beyond the held block fetches new sound, the same start gets
    // the held block again, and anything else is pieced together from it.
    if (!IsRunning() || !m_bAudioHeld || m_llHeldAudioStart < first) {
        // Zeroed at the start, so whatever is not filled plays as silence.
        std::vector<uint8_t> buffer(t, 0);
        size_t filled = 0;
        while (filled < t) {
            if (m_pAudioPart) {
                // Queued blocks and requests differ in size. From a block of 8,192 bytes a request
                // for 6,144 leaves 2,048 in m_pAudioPart; the next request starts with those and
                // then waits for another block.
                const size_t take = std::min<size_t>(t - filled, static_cast<size_t>(m_pAudioPart->GetSize()));
                std::memcpy(buffer.data() + filled, m_pAudioPart->GetData(), take);
                filled += take;
                std::lock_guard lock(m_QueueLock);
                m_pAudioPart->Advance(static_cast<int32_t>(take));
                if (m_pAudioPart->GetSize() == 0) {
                    delete m_pAudioPart;
                    m_pAudioPart = nullptr;
                }
                continue;
            }
            // A producer holding pictures back lets the queue fill while this thread waits for
            // sound that is not queued yet.
            if (AudioQueueEmpty()) {
                m_bAudioWanted = true;
                win::SetEvent(m_hRoom);
            }
            const uint32_t r =
                WaitAny({GetStopEvent(), m_AudioSem.GetHandle(), m_hProducerDone, m_hVideoFull}, m_dwWaitLimitMs);
            m_bAudioWanted = false;
            if (r == win::WAIT_OBJECT_0 + 1) {
                bool wake;
                {
                    std::lock_guard lock(m_QueueLock);
                    m_pAudioPart = m_AudioQueue.Pop();
                    // A copy of the whole block, kept to be repeated if the picture queue fills up
                    // before more sound comes.
                    if (m_pAudioPart)
                        m_PrevAudioBlock.assign(m_pAudioPart->GetData(),
                                                m_pAudioPart->GetData() + m_pAudioPart->GetSize());
                    wake = m_iProducerWaits == 2;
                }
                if (wake)
                    win::SetEvent(m_hRoom);
            } else if (r == win::WAIT_OBJECT_0 + 2) {
                // The source's last sound rarely fills a whole block: it goes out with silence
                // after it, and only the next call, with nothing left, ends the sound.
                if (VideoQueueEmpty() && filled == 0) {
                    m_bDataLeft = false;
                    return 0;
                }
                // Also reached with nothing filled while pictures are still queued: silence then
                // keeps the sound going until they are taken.
                break;   // the rest stays silent
            } else if (r == win::WAIT_OBJECT_0 + 3) {
                // The mirror of the case in ReadVideo: the owner is stuck with a full picture
                // queue. The last block is repeated to the end of the request. With 2,048 of 6,144
                // bytes filled and a block of 3,000, copies go to 2,048 and to 5,048, the second
                // cut to 1,096 bytes.
                if (!m_PrevAudioBlock.empty()) {
                    for (size_t at = filled; at < t; at += m_PrevAudioBlock.size())
                        std::memcpy(buffer.data() + at, m_PrevAudioBlock.data(),
                                    std::min(m_PrevAudioBlock.size(), t - at));
                    NEC_LOG("\t<<buffer full>>writing previous audio\n");
                } else {
                    NEC_LOG("\t<<buffer full>>writing silent audio\n");
                }
                ++m_iAudioFillers;
                break;
            } else {
                if (r == win::WAIT_TIMEOUT)
                    PlugInWaitExpired("audio");
                return 0;
            }
        }
        // The member now owns the bytes behind *out, so they outlast this call.
        m_HeldAudio.swap(buffer);
        m_bAudioHeld = true;
        m_llHeldAudioStart = first;
        *out = m_HeldAudio.data();
    } else if (m_llHeldAudioStart == first && m_HeldAudio.size() >= t) {
        *out = m_HeldAudio.data();
    } else {
        // An earlier start than the held block: silence with whatever part of it overlaps.
        m_AudioOut.assign(t, 0);
        // With first at 0, the held start at 512 and 4-byte frames, the held sound begins 2,048
        // bytes in, after silence. The offset is 0 when the start is the same but more is asked
        // for than is held; then the silence follows it.
        const int64_t offset = (m_llHeldAudioStart - first) * align;
        if (offset >= 0 && offset < bytes) {
            const size_t n = std::min(m_HeldAudio.size(), t - static_cast<size_t>(offset));
            std::memcpy(m_AudioOut.data() + offset, m_HeldAudio.data(), n);
        }
        *out = m_AudioOut.data();
    }
    m_pAudioOut->Advance(count);
    m_llAudioTested = expected;
    return 1;
}

// Called for each encoded frame, and the place where the passes are separated. At the end of a
// pass without output it parks the plug-in's thread until WriteDone has reset the shared state.
int NECWriter::FrameEncoded(int bytes)
{
    if (m_pVideoOut) {
        m_llByteCounter += bytes;
        m_llLargestFrame = std::max<int64_t>(m_llLargestFrame.load(), bytes);
    }
    // With 300 frames in the pass, calls 1 to 299 return at once and the 300th goes on to wait. In
    // the last pass no call waits.
    const int64_t frames = ++m_llFramesEncoded;
    if (IsLastPass() || frames < m_Params.videoFrames)
        return 1;
    // The end of a pass without output: wait until the owner has fed the pass and allows the next.
    win::SetEvent(m_hPassDone);
    const uint32_t r = WaitAny({GetStopEvent(), m_hNextPass}, m_dwWaitLimitMs);
    // A stop or a timeout answers 0, and only the timeout is recorded as a failure.
    if (r != win::WAIT_OBJECT_0 + 1) {
        if (r == win::WAIT_TIMEOUT)
            PlugInWaitExpired("next pass");
        return 0;
    }
    // The plug-in starts again from its first index, so a picture or block still held from the
    // last pass would wrongly satisfy the new requests.
    m_llFramesEncoded = 0;
    m_bFrameHeld = false;
    m_llHeldIndex = -1;
    m_bAudioHeld = false;
    m_PrevAudioBlock.clear();
    m_llAudioOutBytes = 0;
    win::ResetEvent(m_hPassDone);
    // A manual-reset event has to be cleared by hand, or the end of a further pass would not wait.
    win::ResetEvent(m_hNextPass);
    return 1;
}

} // namespace bnx
