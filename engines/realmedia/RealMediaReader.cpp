/*
 * Pulls pictures and sound out of a playing RealMedia presentation and returns them as timed
 * samples. A read normally stops the player, seeks it to the stream's next sample time and plays
 * again; the player's side then calls Write, which stores the bytes and signals an event that
 * doGet waits on. Pictures are timed by a frame counter and sound by a count of delivered bytes,
 * so both streams ignore the time handed to Write. The two sides meet in the event handles and in
 * the buffers behind m_CaptureLock and m_QueueLock. Open has to succeed before BeginReading, which
 * claims the single active-reader slot that EndReading gives back.
 */
#include "engines/realmedia/RealMediaReader.h"

#include "engine/model/EngineDefs.h"
#include "engine/model/StreamInfo.h"
#include "engines/realmedia/RealMediaEngine.h"
#include "engines/realmedia/RealMediaTables.h"
#include "foundation/log/LogClient.h"
#include "platform/win/CodePage.h"

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <new>

namespace bnx {

using namespace platform::realmedia;
namespace win = platform::win;

namespace {
// Which of the two events came first; WAIT_TIMEOUT when neither came in time.
uint32_t WaitDataOrEnd(const win::Handle& data, const win::Handle& end)
{
    // The order matters: callers read WAIT_OBJECT_0 as data and WAIT_OBJECT_0 + 1 as end. With
    // both signaled the lower index is reported, so data that came before the end is still taken.
    const win::Handle handles[] = {data, end};
    return win::WaitForMultipleObjects(handles, false, RealMediaWaitLimits::commandMs.load());
}

// UTF-16 units of a UTF-8 text: characters above U+FFFF take two.
size_t Utf16Units(const std::string& text)
{
    size_t units = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Continuation bytes add nothing, so a character is counted once, at its lead byte: C3 A9
        // gives 1 unit, F0 9F 98 80 gives 2.
        if ((c & 0xC0) == 0x80)
            continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}
} // namespace

// The reader between BeginReading and EndReading, or null. It is changed by compare-exchange so
// that two readers cannot both claim it and a reader cannot release another's claim.
std::atomic<RealMediaReader*> RealMediaReader::s_pActive{nullptr};

// ---- block queue ----

bool RealMediaList::Push(const uint8_t* data, int32_t length)
{
    try {
        std::unique_ptr<Item> item;
        // Items that were read come back through m_Spare, so a steady stream of blocks soon stops
        // allocating.
        if (!m_Spare.empty()) {
            item = std::move(m_Spare.back());
            m_Spare.pop_back();
        } else {
            item = std::make_unique<Item>();
        }
        // A reused buffer grows but does not shrink, so data.size() may exceed the block;
        // item->length is the count to trust.
        if (item->data.size() < static_cast<size_t>(length))
            item->data.resize(static_cast<size_t>(length));
        std::memcpy(item->data.data(), data, static_cast<size_t>(length));
        item->length = length;
        m_Queue.push_back(std::move(item));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The pointer refers to the queue's own buffer. Copy the bytes out before popping the item,
// because a popped buffer may be overwritten by the next Push.
const uint8_t* RealMediaList::Front(int32_t& length) const
{
    if (m_Queue.empty()) {
        length = 0;
        return nullptr;
    }
    length = m_Queue.front()->length;
    return m_Queue.front()->data.data();
}

void RealMediaList::PopFront()
{
    if (m_Queue.empty())
        return;
    m_Spare.push_back(std::move(m_Queue.front()));
    m_Queue.erase(m_Queue.begin());
}

void RealMediaList::Clear()
{
    for (auto& item : m_Queue)
        m_Spare.push_back(std::move(item));
    m_Queue.clear();
}

// Adds up in 64 bits and clamps to INT32_MAX, so a large backlog cannot wrap to a negative count
// and look like free room to Write.
int32_t RealMediaList::QueuedBytes() const
{
    int64_t total = 0;
    for (const auto& item : m_Queue)
        total += item->length;
    return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
}

// ---- streams ----

RealMediaStreamIn::RealMediaStreamIn(int32_t type) : m_Src(type)
{
    m_Src.m_bSkip = 0;
    m_pSrcStream = &m_Src;
    // The events are manual-reset: they stay signaled through IsSignaled checks and waits until
    // code here resets them. That lets Write use m_hData as a "still unread" flag.
    m_hHeader = win::CreateEvent(true, false);
    m_hFormat = win::CreateEvent(true, false);
    m_hData = win::CreateEvent(true, false);
    m_hEnd = win::CreateEvent(true, false);
}

int32_t RealMediaStreamIn::Write(const uint8_t* data, int32_t size, int64_t time)
{
    // While the last block is unread, new ones are dropped and 0 is returned, so the sender does
    // not take it for an error.
    if (win::IsSignaled(m_hData))
        return 0;
    try {
        m_Data.assign(data, data + std::max(0, size));
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
    m_iDataSize = size;
    m_llDataTime = time;
    win::SetEvent(m_hData);
    return 0;
}

// Forgets what was learnt about a presentation, including the header event that Open tests to see
// whether the stream exists. The data and end events are left as they are.
void RealMediaStreamIn::ResetHeader()
{
    win::ResetEvent(m_hHeader);
    win::ResetEvent(m_hFormat);
    m_szMimeType.clear();
    m_iBitRate = 0;
    m_iStartTime = 0;
    m_iDuration = 0;
}

void RealMediaStreamIn::finish()
{
    g_log.PrintA(kRealLogLevel, kRealLogCategory, "\t - - - - - - - - - - ->> finish method is called\n");
    win::SetEvent(m_hEnd);
}

RealMediaStreamVideoIn::RealMediaStreamVideoIn() : RealMediaStreamIn(STREAM_TYPE_VIDEO) {}

// Takes over the picture layout and raises m_hHeader, by which Open knows that there is video. The
// codec ID and the rate of 2/1 are provisional until SetCodecInfo replaces them. A header of 320
// by -240 gives height 240, m_bTopDown 1 and a ratio of 1.333.
void RealMediaStreamVideoIn::SetFormat(const RMABitmapInfoHeader& header)
{
    CBasicVideoInfo* info = m_Src.GetVideoInfo();
    info->m_iCodecID = 100;
    info->m_iBitrate = m_iBitRate;
    info->m_iRate = 2;
    info->m_iScale = 1;
    info->m_iWidth = header.biWidth;
    info->m_iHeight = header.biHeight < 0 ? -header.biHeight : header.biHeight;
    info->m_PixelFormat = PixelFormat::BGR24;
    // A positive height is a bitmap stored bottom row first; the pictures go on in that order.
    info->m_bTopDown = header.biHeight < 0 ? 1 : 0;
    info->m_dAspectRatio = info->m_iHeight > 0 ? static_cast<double>(info->m_iWidth) / info->m_iHeight : 1.0;
    win::SetEvent(m_hHeader);
    win::ResetEvent(m_hData);
    win::ResetEvent(m_hEnd);
    g_log.PrintA(kRealLogLevel, kRealLogCategory, "reset eof 1\n");
    m_Header = header;
}

void RealMediaStreamVideoIn::SetCodecInfo(int32_t code, const std::string& name, double frameRate)
{
    CBasicVideoInfo* info = m_Src.GetVideoInfo();
    // A rate the statistics do not give (or give as 0) stays unset: the frame duration is then
    // the unset-rate duration instead of a division by zero.
    const int32_t rate = frameRate >= 1.0 ? static_cast<int32_t>(frameRate) : 0;
    // The rate is cut to whole frames: 29.97 becomes 29, with a frame duration of 34482
    // microseconds. The value -1 marks an unset rate, which FrameTime and Seek test for before
    // dividing.
    info->m_iRate = rate > 0 ? rate : -1;
    info->m_iScale = 1;
    m_llFrameDuration = rate > 0 ? 1000000 / rate : UNSET_FRAME_DURATION / 10;
    info->m_iCodecID = code;
    m_szCodecName = name;
    win::ResetEvent(m_hData);
    win::ResetEvent(m_hEnd);
    g_log.PrintA(kRealLogLevel, kRealLogCategory, "reset eof 2\n");
}

// Start of a frame in microseconds. It multiplies before it divides, so rounding does not build
// up: at rate 29, frame 29 starts at exactly 1000000, while 29 steps of 34482 would give 999978.
int64_t RealMediaStreamVideoIn::FrameTime(int64_t index) const
{
    const CBasicVideoInfo* info = m_Src.GetVideoInfo();
    if (info->m_iRate <= 0 || info->m_iScale <= 0)
        return index * UNSET_FRAME_DURATION / 10;
    return index * 1000000 * info->m_iScale / info->m_iRate;
}

int32_t RealMediaStreamVideoIn::Write(const uint8_t* data, int32_t size, int64_t)
{
    // The first picture after m_hData is reset wins; later ones are dropped until the next reset.
    // As ReadNext seeks before it resets, that first picture belongs to the requested frame.
    if (win::IsSignaled(m_hData) || size <= 0)
        return 0;
    {
        std::lock_guard lock(m_CaptureLock);
        try {
            if (m_Capture.size() < static_cast<size_t>(size))
                m_Capture.resize(static_cast<size_t>(size));
        } catch (const std::bad_alloc&) {
            return RC_OUT_OF_MEMORY;
        }
        // m_Capture may be larger than the picture, so m_iCaptureSize is stored under the same
        // lock for doGet to copy the right amount.
        std::memcpy(m_Capture.data(), data, static_cast<size_t>(size));
        m_iCaptureSize = size;
    }
    // Signaled after the lock is released, so the woken reader can enter m_CaptureLock at once.
    win::SetEvent(m_hData);
    return 0;
}

// Restarts playback at the frame m_llFrameIndex points to. The order is stop, seek, reset, play:
// resetting m_hData after the seek throws away the signal of a picture that arrived from the old
// position.
int32_t RealMediaStreamVideoIn::ReadNext(RealMediaPlayerControl* control)
{
    g_log.PrintA(kRealLogLevel, kRealLogCategory, "real video read next in\n");
    control->doStop();
    const int64_t at = FrameTime(m_llFrameIndex);
    int32_t r = control->doSeek(at);
    g_log.PrintA(kRealLogLevel, kRealLogCategory, "\tseeking to %d\n", static_cast<int>(at / 1000));
    if (r >= 0) {
        win::ResetEvent(m_hData);
        r = control->doPlay(this, 0);
    }
    g_log.PrintA(kRealLogLevel, kRealLogCategory, "real video read next out\n");
    return r;
}

int32_t RealMediaStreamVideoIn::doGet(RealMediaPlayerControl* control, const uint8_t*& data, int32_t& size)
{
    data = nullptr;
    size = 0;
    g_log.PrintA(kRealLogLevel, kRealLogCategory, " \treal video do get 1\n");
    // Sample times are microseconds while start and duration are milliseconds, hence the division.
    // Past the stream's own end the player is not asked again and TakeLastFrame decides.
    if (m_llNextSampleTime / 1000 < int64_t{m_iStartTime} + m_iDuration) {
        g_log.PrintA(kRealLogLevel, kRealLogCategory, "  real video do get 3\n");
        win::ResetEvent(m_hEnd);
        win::ResetEvent(m_hData);
        const int32_t r = ReadNext(control);
        if (r < 0) {
            g_log.PrintA(kRealLogLevel, kRealLogCategory, "  real video do get 4\n");
            g_log.PrintA(kRealLogLevel, kRealLogCategory, "real video do read next failed (%d)\n", r);
            return r;
        }
        g_log.PrintA(kRealLogLevel, kRealLogCategory, "  real video do get 5\n");
        const uint32_t wait = WaitDataOrEnd(m_hData, m_hEnd);
        // m_hData stays signaled from here to the next reset, so Write discards further pictures
        // and the captured one cannot be replaced before it is copied.
        if (wait == win::WAIT_OBJECT_0) {
            g_log.PrintA(kRealLogLevel, kRealLogCategory, "  real video do get 7\n");
            control->doStop();
            int32_t captured = 0;
            {
                std::lock_guard lock(m_CaptureLock);
                captured = m_iCaptureSize;
                try {
                    if (m_Delivery.size() < static_cast<size_t>(captured))
                        m_Delivery.resize(static_cast<size_t>(captured));
                    std::memcpy(m_Delivery.data(), m_Capture.data(), static_cast<size_t>(captured));
                    m_iDeliverySize = captured;
                    g_log.PrintA(kRealLogLevel, kRealLogCategory, "  real video do get 10\n");
                    g_log.PrintA(kRealLogLevel, kRealLogCategory, "  real video do get 11\n");
                } catch (const std::bad_alloc&) {
                    // The size of 0 carries the failure out of the locked block. The frame index
                    // still advances below, so a later read goes on with the following frame.
                    m_iDeliverySize = 0;
                    g_log.PrintA(kRealLogLevel, kRealLogCategory, "  real video do get 12\n");
                }
            }
            ++m_llFrameIndex;
            // The index already points past this picture. At 25 frames a second, taking frame 10
            // leaves the index at 11, the current time at 400000 and the next at 440000.
            m_llCurSampleTime = FrameTime(m_llFrameIndex - 1);
            m_llNextSampleTime = FrameTime(m_llFrameIndex);
            g_log.PrintA(kRealLogLevel, kRealLogCategory, " real video do get 13\n");
            if (m_iDeliverySize == 0)
                return RC_OUT_OF_MEMORY;
            // The caller gets a pointer into m_Delivery, not a copy; the next picture read
            // overwrites it.
            data = m_Delivery.data();
            size = m_iDeliverySize;
            return RC_OK;
        }
        // Neither event came within the limit, or the wait failed. An end event instead falls
        // through to TakeLastFrame.
        if (wait != win::WAIT_OBJECT_0 + 1) {
            g_log.PrintA(kRealLogLevel, kRealLogCategory, "  real video do get 9\n");
            return RC_FAIL;
        }
        g_log.PrintA(kRealLogLevel, kRealLogCategory, "  real video do get 8\n");
        g_log.PrintA(kRealLogLevel, kRealLogCategory, "real video eof is signaled\n");
    } else {
        g_log.PrintA(kRealLogLevel, kRealLogCategory,
                     "real video do get (pts is %lld, next_pts is %lld): startTime_ + duration_ <= next_pts/1000\n",
                     static_cast<long long>(m_llCurSampleTime), static_cast<long long>(m_llNextSampleTime));
        g_log.PrintA(kRealLogLevel, kRealLogCategory, " \treal video do get 2\n");
    }
    return TakeLastFrame(control, data, size);
}

int32_t RealMediaStreamVideoIn::TakeLastFrame(RealMediaPlayerControl* control, const uint8_t*& data, int32_t& size)
{
    // The last picture lasts to the end of the presentation, once.
    const int64_t length = control->GetLength();
    if (length <= int64_t{m_iStartTime} + m_iDuration || m_iDeliverySize == 0)
        return RC_END_OF_FILE;
    data = m_Delivery.data();
    size = m_iDeliverySize;
    // Zeroing the size is what makes this happen once: the next call finds nothing to repeat and
    // returns RC_END_OF_FILE. With video ending at 8000 ms and a length of 10000 ms, the repeated
    // picture runs up to 10000000.
    m_iDeliverySize = 0;
    m_llCurSampleTime = FrameTime(m_llFrameIndex);
    m_llNextSampleTime = length * 1000;
    return RC_OK;
}

// Moves the stream's own clock; the player is not told until the next ReadNext. The position is
// rounded down to a frame start: at 25 frames a second, 1050000 gives index 26 and a current time
// of 1040000.
bool RealMediaStreamVideoIn::Seek(int64_t position)
{
    const CBasicVideoInfo* info = m_Src.GetVideoInfo();
    if (info->m_iRate > 0 && info->m_iScale > 0)
        m_llFrameIndex = position * info->m_iRate / (int64_t{info->m_iScale} * 1000000);
    else
        m_llFrameIndex = position * 10 / UNSET_FRAME_DURATION;
    m_llCurSampleTime = FrameTime(m_llFrameIndex);
    m_llNextSampleTime = FrameTime(m_llFrameIndex + 1);
    win::ResetEvent(m_hData);
    win::ResetEvent(m_hEnd);
    g_log.PrintA(kRealLogLevel, kRealLogCategory, "reset eof 3\n");
    std::lock_guard lock(m_CaptureLock);
    // Drops both pictures, so TakeLastFrame cannot repeat one from before the seek.
    m_iDeliverySize = 0;
    m_iCaptureSize = 0;
    return true;
}

RealMediaStreamAudioIn::RealMediaStreamAudioIn() : RealMediaStreamIn(STREAM_TYPE_AUDIO) {}

void RealMediaStreamAudioIn::SetFormat(const RMAAudioFormat& format)
{
    CBasicAudioInfo* info = m_Src.GetAudioInfo();
    info->m_iCodecID = 100;
    info->iSampleRate = static_cast<int32_t>(format.ulSamplesPerSec);
    info->nChannels = format.uChannels;
    info->nBitsPerSample = format.uBitsPerSample;
    // The floor of 1 keeps the later divisions by the frame size valid. For 16-bit stereo at 44100
    // Hz this gives 4 bytes a frame and 176400 bytes a second.
    info->nBlockAlign = static_cast<uint16_t>(std::max(1, format.uChannels * format.uBitsPerSample / 8));
    info->iAvgBytesPerSec = static_cast<int32_t>(info->nBlockAlign * format.ulSamplesPerSec);
    win::SetEvent(m_hHeader);
    win::ResetEvent(m_hData);
    win::ResetEvent(m_hEnd);
    m_Format = format;
    // Calculated in 64 bits before narrowing. ByteTime depends on this value, so sound has no
    // usable times until SetFormat has run.
    m_iBytesPerSecond = static_cast<int32_t>(int64_t{format.uBitsPerSample} * format.ulSamplesPerSec * format.uChannels / 8);
}

void RealMediaStreamAudioIn::SetCodecInfo(int32_t code, const std::string& text)
{
    CBasicAudioInfo* info = m_Src.GetAudioInfo();
    info->m_iCodecID = code;
    // The code's four bytes in memory order, lowest first, as a name.
    std::string name;
    // For example, the code 0x44434241 gives the name "ABCD". If the resulting ID is not a known
    // codec, the text passed in is used as the display name.
    for (int i = 0; i < 4; ++i)
        name.push_back(static_cast<char>((static_cast<uint32_t>(code) >> (8 * i)) & 0xFF));
    const int32_t id = FourCCFromName(name);
    m_szCodecName = IsKnownAudioCodec(id) ? AudioCodecDisplayName(id) : text;
    win::ResetEvent(m_hData);
    win::ResetEvent(m_hEnd);
}

void RealMediaStreamAudioIn::SetBitRate(int32_t value)
{
    m_Src.GetAudioInfo()->iBitRate = value;
    m_iBitRate = value;
}

int32_t RealMediaStreamAudioIn::BlockAlign() const
{
    return std::max(1, m_Format.uChannels * m_Format.uBitsPerSample / 8);
}

// Turns a byte count into microseconds, cut to whole milliseconds: at 176400 bytes a second, 1000
// bytes give 5000. Without a known byte rate it returns 0 rather than divide by zero.
int64_t RealMediaStreamAudioIn::ByteTime(int64_t bytes) const
{
    if (m_iBytesPerSecond <= 0)
        return 0;
    return (bytes * 1000 / m_iBytesPerSecond) * 1000;
}

int32_t RealMediaStreamAudioIn::Write(const uint8_t* data, int32_t size, int64_t)
{
    if (win::IsSignaled(m_hData) || size <= 0)
        return 0;
    {
        std::lock_guard lock(m_QueueLock);
        // A block must be strictly smaller than the free room. With a capacity of 16384 and 12288
        // bytes queued, a block of 4096 already counts as full. For sound, m_hData therefore means
        // "no more fits", not "something has arrived".
        if (size < m_Queue.m_iCapacity - m_Queue.QueuedBytes()) {
            if (!m_Queue.Push(data, size))
                return RC_OUT_OF_MEMORY;
            return 0;
        }
    }
    // Full: this block is dropped, and the next read seeks back to the end of what it takes.
    win::SetEvent(m_hData);
    return 0;
}

int32_t RealMediaStreamAudioIn::ReadNext(RealMediaPlayerControl* control)
{
    control->doStop();
    g_log.PrintA(kRealLogLevel, kRealLogCategory, "real audio real next: seeking to %d\n", static_cast<int>(m_llNextSampleTime));
    const int32_t r = control->doSeek(m_llNextSampleTime);
    if (r < 0)
        return r;
    win::ResetEvent(m_hData);
    {
        std::lock_guard lock(m_QueueLock);
        // Cleared after the seek and before play, so blocks from the old position are not mixed
        // with the new ones.
        m_Queue.Clear();
    }
    return control->doPlay(this, 1);
}

int32_t RealMediaStreamAudioIn::doGet(RealMediaPlayerControl* control, uint8_t* buffer, int32_t& size, int32_t capacity)
{
    size = 0;
    if (!buffer || capacity <= 0)
        return RC_FAIL;
    if (m_llNextSampleTime / 1000 >= int64_t{m_iStartTime} + m_iDuration)
        return Silence(control, buffer, size, capacity);
    win::ResetEvent(m_hEnd);
    win::ResetEvent(m_hData);
    {
        std::lock_guard lock(m_QueueLock);
        // Write fills the queue up to the size of the caller's buffer, so this has to be set
        // before ReadNext starts playback.
        m_Queue.m_iCapacity = capacity;
    }
    int32_t r = ReadNext(control);
    if (r < 0)
        return r;
    const uint32_t wait = WaitDataOrEnd(m_hData, m_hEnd);
    if (wait == win::WAIT_OBJECT_0 + 1) {
        std::lock_guard lock(m_QueueLock);
        // The end came with nothing queued. Silence runs here with m_QueueLock held, so it must
        // not take that lock itself. If blocks are queued, they are delivered first as a last,
        // shorter sample.
        if (m_Queue.Empty())
            return Silence(control, buffer, size, capacity);
    } else if (wait != win::WAIT_OBJECT_0) {
        return RC_FAIL;
    }
    control->doStop();
    {
        std::lock_guard lock(m_QueueLock);
        if (!m_Queue.Empty()) {
            int32_t length = 0;
            const uint8_t* block = m_Queue.Front(length);
            // Whole blocks are copied, never part of one. What stays behind is cleared by the next
            // ReadNext and played again, because the next sample time counts the copied bytes
            // alone.
            while (block && size + length <= capacity) {
                std::memcpy(buffer + size, block, static_cast<size_t>(length));
                size += length;
                m_Queue.PopFront();
                block = m_Queue.Front(length);
            }
        } else {
            // Reached when m_hData was raised with nothing queued, as when the first block was not
            // smaller than the buffer. The silence is cut to whole sample frames: 1001 bytes of
            // room at 4 bytes a frame gives 1000.
            const int32_t align = BlockAlign();
            size = std::min<int32_t>(m_Format.uMaxBlockSize, capacity) / align * align;
            std::memset(buffer, 0, static_cast<size_t>(size));
        }
    }
    // Times come from the running byte count, not from adding up durations, so rounding cannot
    // accumulate. At 176400 bytes a second, 17640 bytes delivered after the first 176400 run from
    // 1000000 to 1100000.
    m_llCurSampleTime = ByteTime(m_llBytesDelivered);
    m_llBytesDelivered += size;
    m_llNextSampleTime = ByteTime(m_llBytesDelivered);
    g_log.PrintA(kRealLogLevel, kRealLogCategory, "Real total size is %d, audio sample size %d bytes, pts %lld ms, next pts %lld ms\n",
                 static_cast<int>(m_llBytesDelivered), size, static_cast<long long>(m_llCurSampleTime),
                 static_cast<long long>(m_llNextSampleTime));
    g_log.PrintA(kRealLogLevel, kRealLogCategory, "\tReal duration is %lld\n",
                 static_cast<long long>(m_llNextSampleTime - m_llCurSampleTime));
    return RC_OK;
}

int32_t RealMediaStreamAudioIn::Silence(RealMediaPlayerControl* control, uint8_t* buffer, int32_t& size,
                                        int32_t capacity)
{
    // After the sound ends, a presentation that goes on gets one sample frame of silence up
    // to its end.
    const int64_t length = control->GetLength();
    // When the presentation is no longer than the sound, as with 8000 ms for both, this is the
    // ordinary end of the stream.
    if (length <= int64_t{m_iStartTime} + m_iDuration)
        return RC_END_OF_FILE;
    size = std::min(capacity, BlockAlign());
    std::memset(buffer, 0, static_cast<size_t>(size));
    m_llCurSampleTime = ByteTime(m_llBytesDelivered);
    m_llNextSampleTime = length * 1000;
    return RC_OK;
}

bool RealMediaStreamAudioIn::Seek(int64_t position)
{
    // Whole sample frames: on the 10 ms grid the player cuts its sound on, where a byte count
    // and a millisecond stand for the same sample; else a whole frame below the position.
    const int32_t align = BlockAlign();
    const int32_t rate = static_cast<int32_t>(m_Format.ulSamplesPerSec);
    if (rate > 0 && rate % 100 == 0) {
        // At 44100 Hz and 4 bytes a frame, position 1234567 gives 123 steps of 441 frames, or
        // 216972 bytes, which ByteTime turns into exactly 1230000.
        const int64_t tens = std::max<int64_t>(0, position) / 10000;
        m_llBytesDelivered = tens * (rate / 100) * align;
    } else {
        // Dividing and multiplying by align rounds down to a frame. At 11025 Hz, 16-bit mono,
        // position 500000 gives 11025 bytes, cut to 11024, and a time of 499000.
        m_llBytesDelivered = m_iBytesPerSecond > 0 ? std::max<int64_t>(0, position) * m_iBytesPerSecond / 1000000 / align * align : 0;
    }
    m_llCurSampleTime = m_llNextSampleTime = ByteTime(m_llBytesDelivered);
    std::lock_guard lock(m_QueueLock);
    m_Queue.Clear();
    return true;
}

// ---- reader ----

RealMediaReader::RealMediaReader(RealMediaEngine* engine) : CAVReader(engine) {}

RealMediaReader::~RealMediaReader()
{
    RealMediaReader* self = this;
    // Does nothing when another reader holds the slot. The local copy is needed because a failed
    // exchange overwrites its first argument.
    s_pActive.compare_exchange_strong(self, nullptr);
    // The control keeps plain pointers to m_Audio and m_Video, so it goes while they still exist.
    m_pControl.reset();
    m_Streams.clear();
}

int32_t RealMediaReader::Open(const std::string& given)
{
    m_pControl.reset();
    m_Streams.clear();
    // The client opens file URLs, which name absolute paths: a relative one is the caller's, from
    // its current folder (which nothing here changes).
    std::error_code ec;
    const std::string path =
        given.empty() ? given : std::filesystem::absolute(given, ec).lexically_normal().string();
    if (ec)
        return RC_CANNOT_SEEK;
    // The path must fit the 260 units the reader keeps (terminator included).
    if (path.empty() || Utf16Units(path) > kMaxPathUnits)
        return RC_CANNOT_SEEK;
    // Refuses while a reader is active, this one included. This is a check and not a claim; the
    // slot is taken in BeginReading.
    if (s_pActive.load())
        return RC_NOT_AVAILABLE;
    auto* engine = dynamic_cast<RealMediaEngine*>(m_pEngine);
    try {
        m_pControl = std::make_unique<RealMediaPlayerControl>(engine ? engine->GetFolder() : DefaultRealMediaFolder());
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
    int32_t r = m_pControl->doOpen(path, &m_Audio, &m_Video);
    if (r < 0)
        return r;
    int32_t audioId = -1;
    // A signaled header event is the sign that SetFormat ran for the stream. Sound is optional:
    // without it audioId stays -1 and the video gets index 0 instead of 1.
    if (win::IsSignaled(m_Audio.m_hHeader)) {
        m_Audio.m_iIndex = static_cast<int32_t>(m_Streams.size());
        AddStream(&m_Audio);
        audioId = m_Audio.m_Src.GetAudioInfo()->m_iCodecID;
    }
    // Video is required. A presentation with sound alone is refused, and the audio stream just
    // added is taken out again.
    if (!win::IsSignaled(m_Video.m_hHeader)) {
        m_Streams.clear();
        return RC_NOT_AVAILABLE;
    }
    m_Video.m_iIndex = static_cast<int32_t>(m_Streams.size());
    AddStream(&m_Video);
    const int32_t videoId = m_Video.m_Src.GetVideoInfo()->m_iCodecID;
    if (!engine)
        return RC_FAIL;
    CAVFormat* format =
        engine->RegisterSourceFormat(FORMAT_ID_REALMEDIA, audioId, m_Audio.m_szCodecName, videoId, m_Video.m_szCodecName);
    if (!format)
        return RC_OUT_OF_MEMORY;
    m_pFormat = format;
    m_szPath = path;
    return RC_OK;
}

int64_t RealMediaReader::GetDuration() const { return m_pControl ? m_pControl->GetLength() * 1000 : 0; }

// Claims the active slot first and then restarts the player. If the restart fails the slot is
// given back, since otherwise no reader could open or begin again.
int32_t RealMediaReader::BeginReading()
{
    if (!m_pControl || !m_pControl->GetPlayer())
        return RC_NOT_AVAILABLE;
    RealMediaReader* none = nullptr;
    if (!s_pActive.compare_exchange_strong(none, this))
        return RC_NOT_AVAILABLE;
    const int32_t r = m_pControl->GetPlayer()->Restart();
    if (r < 0) {
        s_pActive = nullptr;
        return r;
    }
    return RC_OK;
}

int32_t RealMediaReader::EndReading()
{
    g_log.PrintA(kRealLogLevel, kRealLogCategory, "\treal EndReading\n");
    RealMediaReader* self = this;
    // Shuts the player down only if this reader held the slot, so a second call, or one without
    // BeginReading, leaves the player alone.
    if (s_pActive.compare_exchange_strong(self, nullptr) && m_pControl && m_pControl->GetPlayer())
        m_pControl->GetPlayer()->Shutdown();
    return RC_OK;
}

int32_t RealMediaReader::ReadVideoSample(MediaSample* sample)
{
    if (!sample || !m_pControl)
        return RC_FAIL;
    const uint8_t* data = nullptr;
    int32_t size = 0;
    const int32_t r = m_Video.doGet(m_pControl.get(), data, size);
    if (r < 0)
        return r;
    // The row size is derived by dividing by the height, so the floor of 1 guards against zero. A
    // 320 by 240 BGR24 picture has 230400 bytes, which gives rows of 960.
    const int32_t height = std::max(1, m_Video.m_Src.GetVideoInfo()->m_iHeight);
    if (sample->data[0]) {
        // On entry iByteCount is the room in the caller's buffer. At 0 or less it sets no limit,
        // so such a buffer must hold a whole picture.
        const int32_t room = sample->iByteCount > 0 ? std::min(sample->iByteCount, size) : size;
        std::memcpy(sample->data[0], data, static_cast<size_t>(room));
    } else {
        // Without a buffer the caller borrows the stream's own picture, which lasts until the next
        // video read and must not be freed.
        sample->data[0] = const_cast<uint8_t*>(data);
    }
    sample->iStreamType = STREAM_TYPE_VIDEO;
    sample->iByteCount = size;
    sample->linesize[0] = size / height;
    sample->iRowSize = size / height;
    sample->llPts = m_Video.m_llCurSampleTime;
    sample->llStop = m_Video.m_llNextSampleTime;
    sample->llDuration = 0;
    sample->bKeyFrame = 1;
    return RC_OK;
}

int32_t RealMediaReader::ReadAudioSample(MediaSample* sample)
{
    if (!sample || !m_pControl)
        return RC_FAIL;
    int32_t size = 0;
    // iByteCount is the buffer's capacity on the way in and the bytes written on the way out.
    // Unlike video, sound needs a buffer from the caller: doGet fails on null.
    const int32_t r = m_Audio.doGet(m_pControl.get(), sample->data[0], size, sample->iByteCount);
    if (r < 0)
        return r;
    sample->iStreamType = STREAM_TYPE_AUDIO;
    sample->iByteCount = size;
    sample->llPts = m_Audio.m_llCurSampleTime;
    sample->llStop = m_Audio.m_llNextSampleTime;
    return RC_OK;
}

// Delivers the sample that is due first and reports its stream through the reference. The stream
// passed in is the starting choice and loses only to a strictly earlier one; with null, a tie goes
// to the stream added first. Sound goes to extra when one is given, pictures go to sample.
int32_t RealMediaReader::ReadNextSample(CAVInputStream*& stream, MediaSample* extra, MediaSample* sample)
{
    CAVInputStream* chosen = stream;
    for (CAVInputStream* s : m_Streams)
        if (!chosen || s->m_llNextSampleTime < chosen->m_llNextSampleTime)
            chosen = s;
    if (!chosen)
        return RC_FAIL;
    stream = chosen;
    int32_t r;
    if (chosen == &m_Audio)
        r = ReadAudioSample(extra ? extra : sample);
    else if (chosen == &m_Video)
        r = ReadVideoSample(sample);
    else
        return dynamic_cast<RealMediaStreamIn*>(chosen) ? RC_EMPTY_SLOT : RC_FAIL;
    if (r >= 0)
        PrefetchNext();
    return r;
}

// Starts the player on the stream that is due next, so it is already working while the caller
// handles the current sample. The result is ignored because doGet calls ReadNext itself and
// reports a failure then.
void RealMediaReader::PrefetchNext()
{
    RealMediaStreamIn* next = nullptr;
    for (CAVInputStream* s : m_Streams)
        if (!next || s->m_llNextSampleTime < next->m_llNextSampleTime)
            next = static_cast<RealMediaStreamIn*>(s);
    if (next && m_pControl && next->m_llNextSampleTime / 1000 < int64_t{next->m_iStartTime} + next->m_iDuration)
        next->ReadNext(m_pControl.get());
}

// Reads from the stream the caller names, whichever is due first, and does not prefetch.
int32_t RealMediaReader::ReadStreamSample(CAVInputStream* stream, MediaSample* sample)
{
    g_log.PrintA(kRealLogLevel, kRealLogCategory, "Real reader in\n");
    int32_t r;
    if (stream == &m_Audio) {
        g_log.PrintA(kRealLogLevel, kRealLogCategory, "\taudio\n");
        r = ReadAudioSample(sample);
    } else if (stream == &m_Video) {
        g_log.PrintA(kRealLogLevel, kRealLogCategory, "\tvideo\n");
        r = ReadVideoSample(sample);
    } else {
        r = RC_EMPTY_SLOT;
    }
    g_log.PrintA(kRealLogLevel, kRealLogCategory, "\tret = %d\n", r);
    return r;
}

// Repositions the streams' counters; the player follows at the next read. A failure partway leaves
// the streams before it already moved.
int32_t RealMediaReader::Seek(int64_t position)
{
    for (CAVInputStream* s : m_Streams) {
        auto* in = dynamic_cast<RealMediaStreamIn*>(s);
        if (!in)
            return RC_EMPTY_SLOT;
        if (!in->Seek(position))
            return RC_CANNOT_SEEK;
    }
    return RC_OK;
}

} // namespace bnx
