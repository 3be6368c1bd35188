#pragma once
// The RealMedia reader: turns the client engine's playing into the engine model's pull reads.
// For every sample asked for it seeks the player to where the stream's next sample begins,
// lets it play until the data has arrived, pauses it and hands the data over.
//
// Contract
// - Only one RealMedia reader of the process reads at a time (the active reader): a second open
//   or BeginReading meanwhile gives RC_NOT_AVAILABLE (-7).
// - A file without video cannot be opened (-8 from the control). The stream array holds the
//   audio stream first (when the file has sound), then the video stream.
// - Pictures are BGR24 (pixel format 3) with rows bottom to top (m_bTopDown 0), each row padded
//   to 4 bytes. Sound is 16-bit PCM at the file's rate and channels.
// - Every wait for data is limited (kCommandWaitMs): a stream whose data does not come gives -1.
// - Reads of one reader come from one thread at a time.
#include "engine/model/AVReader.h"
#include "engine/model/SrcStream.h"
#include "engines/realmedia/RealMediaPlayer.h"
#include "platform/realmedia/ClientInterfaces.h"
#include "platform/win/Sync.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bnx {

class RealMediaEngine;

class RealMediaList {
public:
    // False when the item cannot be allocated.
    bool Push(const uint8_t* data, int32_t length);
    // The first item, or null (length 0) when the queue is empty.
    const uint8_t* Front(int32_t& length) const;
    void PopFront();
    void Clear();
    int32_t QueuedBytes() const;
    bool Empty() const { return m_Queue.empty(); }
    int32_t m_iCapacity = 0;

private:
    struct Item {
        std::vector<uint8_t> data;
        int32_t length = 0;
    };
    std::vector<std::unique_ptr<Item>> m_Queue;   // front first
    std::vector<std::unique_ptr<Item>> m_Spare;
};

class RealMediaStream {
public:
    virtual ~RealMediaStream() = default;
};

class RealMediaStreamIn : public RealMediaStream, public CAVInputStream {
public:
    explicit RealMediaStreamIn(int32_t type);

    virtual bool Seek(int64_t position) = 0;
    virtual int32_t ReadNext(RealMediaPlayerControl* control) = 0;
    // Data from the player thread; nothing while the data event is set.
    virtual int32_t Write(const uint8_t* data, int32_t size, int64_t time);
    virtual void SetBitRate(int32_t value) { m_iBitRate = value; }

    // Header and format events reset, MIME type empty, bit rate, start and duration 0.
    void ResetHeader();
    // The end of the stream.
    void finish();

    CSrcStream m_Src;
    std::string m_szMimeType;
    int32_t m_iBitRate = 0;
    int32_t m_iStartTime = 0;      // ms
    int32_t m_iDuration = 0;       // ms
    platform::win::Handle m_hHeader;
    platform::win::Handle m_hFormat;
    platform::win::Handle m_hData;
    platform::win::Handle m_hEnd;
    std::vector<uint8_t> m_Data;
    int32_t m_iDataSize = 0;
    int64_t m_llDataTime = 0;
    std::string m_szCodecName;
    int32_t m_iIndex = -1;
    RealMediaPlayerControl* m_pControl = nullptr;   // for the presentation length
};

class RealMediaStreamVideoIn : public RealMediaStreamIn {
public:
    RealMediaStreamVideoIn();

    bool Seek(int64_t position) override;
    int32_t ReadNext(RealMediaPlayerControl* control) override;
    int32_t Write(const uint8_t* data, int32_t size, int64_t time) override;

    void SetFormat(const platform::realmedia::RMABitmapInfoHeader& header);
    void SetCodecInfo(int32_t code, const std::string& name, double frameRate);
    // Start of frame n in microseconds (the unset-rate frame duration when there is no rate).
    int64_t FrameTime(int64_t index) const;
    // The next frame: RC_OK with its bytes, RC_END_OF_FILE at the end, -1 on a failed wait.
    int32_t doGet(RealMediaPlayerControl* control, const uint8_t*& data, int32_t& size);
    const platform::realmedia::RMABitmapInfoHeader& Header() const { return m_Header; }

private:
    int32_t TakeLastFrame(RealMediaPlayerControl* control, const uint8_t*& data, int32_t& size);

    int64_t m_llFrameIndex = 0;
    std::vector<uint8_t> m_Delivery;
    int32_t m_iDeliverySize = 0;
    std::vector<uint8_t> m_Capture;
    int32_t m_iCaptureSize = 0;
    std::mutex m_CaptureLock;
    int64_t m_llFrameDuration = 0;    // microseconds
    platform::realmedia::RMABitmapInfoHeader m_Header;
};

class RealMediaStreamAudioIn : public RealMediaStreamIn {
public:
    RealMediaStreamAudioIn();

    bool Seek(int64_t position) override;
    int32_t ReadNext(RealMediaPlayerControl* control) override;
    int32_t Write(const uint8_t* data, int32_t size, int64_t time) override;
    void SetBitRate(int32_t value) override;

    void SetFormat(const platform::realmedia::RMAAudioFormat& format);
    void SetCodecInfo(int32_t code, const std::string& text);
    // Microseconds of b bytes, each division truncating.
    int64_t ByteTime(int64_t bytes) const;
    // Fills `buffer` (capacity bytes): RC_OK with the size, RC_END_OF_FILE, -1 on a failed wait.
    int32_t doGet(RealMediaPlayerControl* control, uint8_t* buffer, int32_t& size, int32_t capacity);
    int32_t BlockAlign() const;

private:
    int32_t Silence(RealMediaPlayerControl* control, uint8_t* buffer, int32_t& size, int32_t capacity);

    RealMediaList m_Queue;
    int64_t m_llBytesDelivered = 0;
    int32_t m_iBytesPerSecond = 0;
    std::mutex m_QueueLock;
    platform::realmedia::RMAAudioFormat m_Format;
};

class RealMediaReader : public CAVReader {
public:
    explicit RealMediaReader(RealMediaEngine* engine);
    ~RealMediaReader() override;

    // RC_OK; RC_NOT_AVAILABLE (-7) while another reader reads or without a video format; the
    // control's failures (-5, -6, -8, -12); RC_CANNOT_SEEK for a path longer than 259 units.
    int32_t Open(const std::string& path);

    int64_t GetDuration() const override;
    int32_t BeginReading() override;
    int32_t ReadNextSample(CAVInputStream*& stream, MediaSample* extra, MediaSample* sample) override;
    int32_t ReadStreamSample(CAVInputStream* stream, MediaSample* sample) override;
    int32_t Seek(int64_t position) override;
    void ReleaseSample(CAVInputStream*) override {}
    int32_t EndReading() override;

    RealMediaStreamVideoIn& VideoStream() { return m_Video; }
    RealMediaStreamAudioIn& AudioStream() { return m_Audio; }
    // The reader that reads now, or null.
    static RealMediaReader* ActiveReader() { return s_pActive.load(); }

    // The longest path the reader takes, in UTF-16 units without the terminator.
    static constexpr size_t kMaxPathUnits = 259;

private:
    int32_t ReadVideoSample(MediaSample* sample);
    int32_t ReadAudioSample(MediaSample* sample);
    void PrefetchNext();

    std::unique_ptr<RealMediaPlayerControl> m_pControl;
    RealMediaStreamVideoIn m_Video;
    RealMediaStreamAudioIn m_Audio;
    static std::atomic<RealMediaReader*> s_pActive;
};

} // namespace bnx
