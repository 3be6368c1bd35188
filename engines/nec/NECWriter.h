#pragma once
// NECWriter: the NEC engine's writer. The owner (the muxer's writing thread) pushes pictures and
// audio into two queues; the plug-in, running MPEG_Write on the writer's own thread, pulls them
// back through EncoderCallback in its own order.
//
// Contract
// - Life: Open (through NECMpeg2Engine::CreateWriter) -> BeginWriting -> per pass Write... then
//   WriteDone -> EndWriting. Write, WriteDone and EndWriting come from one owner thread.
// - Video arrives top row first in the video stream's picture format: 4:2:0 (what the stream
//   asks the muxer for), converted once into the queued buffer, or 24-bit BGR, copied. Either
//   is queued as 24-bit BGR bottom-up (the plug-in's layout). A picture shorter than its
//   format's bytes, or a 4:2:0 one without its chroma planes, is refused with -2.
// - The producer never waits without limit: while a queue is full (100 pictures; about 5 s of
//   audio, at least 5 blocks) it polls the owner's abort event every 250 ms (-14 when set).
// - When the plug-in waits for one kind of data while the producer waits for room for the other,
//   the plug-in gets fillers (the previous picture again; repeated or silent audio) and the
//   producer later drops as many samples of that kind.
// - Two passes (rate-control modes 3 and 4): audio is only queued in the second pass.
// - Every wait for the plug-in (BeginWriting's, the WriteDones', EndWriting's and the plug-in's
//   own waits for data) ends after the wait limit (60 s): the result is -2, the thread is told
//   to stop and is joined.
// - Results: 0; -2 when the plug-in failed or its thread ended early; -14 when the owner's abort
//   event was set; -5 without memory or events. Only a reached size limit ends a short file as
//   success. Whenever the writing does not end in success (failure, abort, EndWriting before
//   the last pass finished) the destination is removed once the thread has ended.
#include "engine/model/AVWriter.h"
#include "foundation/threads/SysBuffer.h"
#include "foundation/threads/SysSync.h"
#include "foundation/threads/SysThread.h"
#include "platform/nec/NECTables.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bnx {

class CDestFile;
class NECMpeg2Engine;
}

struct SwsContext;

namespace bnx {

// The engine's part of an output stream: microseconds written and frames or samples handed to
// the plug-in. The plug-in's thread advances it; the owner reads it.
class NECStreamOut {
public:
    virtual ~NECStreamOut() = default;
    void ResetPosition()
    {
        m_llPosition = 0;
        m_llCount = 0;
    }
    int64_t GetPositionUs() const { return m_llPosition.load(); }
    int64_t GetCount() const { return m_llCount.load(); }
    // Counts `units` more and recomputes the position; answers the new position.
    int64_t Advance(int64_t units);
    // The position `units` further on, without moving.
    int64_t PositionAfter(int64_t units) const { return PositionOf(m_llCount.load() + units); }

protected:
    virtual int64_t PositionOf(int64_t count) const = 0;

private:
    std::atomic<int64_t> m_llPosition{0};
    std::atomic<int64_t> m_llCount{0};
};

class NECVideoStreamOut final : public CVideoOutputStream, public NECStreamOut {
public:
    // Asks the muxer for 4:2:0 pictures.
    NECVideoStreamOut(CDestStreamDef* def, int32_t rate, int32_t scale);

protected:
    int64_t PositionOf(int64_t frames) const override;

private:
    int32_t m_iRate;
    int32_t m_iScale;
};

class NECAudioStreamOut final : public CAudioOutputStream, public NECStreamOut {
public:
    NECAudioStreamOut(CDestStreamDef* def, int32_t sampleRate);

protected:
    int64_t PositionOf(int64_t samples) const override;

private:
    int32_t m_iSampleRate;
};

class NECWriter final : public CLegacyAVWriter, public SysThread {
public:
    static constexpr int kHeaderBytes = 40;
    static constexpr size_t kMaxVideoQueued = 100;
    // How many pictures the producer queues ahead while the plug-in is not waiting for sound:
    // each holds a whole 24-bit picture (1.2 MB at 720x576), and a producer always 100 ahead
    // cycled 124 MB through the caches and faulted every buffer in, which cost as much as the
    // MPEG-2 encoding of the pictures. When the plug-in waits for sound the queue may fill to
    // kMaxVideoQueued, so sound that lags the pictures reaches it as before.
    static constexpr size_t kVideoQueuedAhead = 8;
    static constexpr int64_t kAudioQueueMs = 5000;
    // Before a pass's first picture is queued the sound may run further ahead: a source whose
    // pictures come slowly at first (a large picture scaled on a busy machine) filled the
    // queue, and the plug-in, asking for its first picture, got black ones in its place.
    static constexpr int64_t kAudioBeforeFirstPictureMs = 30000;
    static constexpr size_t kMinAudioBlocks = 5;
    static constexpr uint32_t kPollMs = 250;

    explicit NECWriter(NECMpeg2Engine* engine);
    ~NECWriter() override;

    // HRESULT: E_FAIL (no plug-in, a zero scale, sample rate or channel count, a stream type
    // without settings), CO_E_PATHTOOLONG (over 259 UTF-16 units), E_OUTOFMEMORY.
    int32_t Open(int32_t streamType, CDestFile* file);

    int32_t BeginWriting() override;
    int32_t WriteDone() override;
    int32_t EndWriting() override;
    int32_t Reserved5(intptr_t, intptr_t) override { return 0; }
    double GetStreamTime(CAVOutputStream* stream) override;
    int32_t SetMetaData(const std::string&, const std::string&, const std::string&, const std::string&) override
    {
        return 0;
    }
    int64_t GetBytesWritten() const override { return m_llByteCounter.load(); }
    // 0 queued; 1 no more data wanted; negative: failure.
    int32_t Write(CAVOutputStream* stream, MediaSample* sample) override;

    // The plug-in's callback; the context is the writer.
    static int EncoderCallback(void* context, int id, int value1, int value2, void* out);

    const std::string& GetOutputPath() const { return m_szOutputPath; }
    int32_t GetStreamType() const { return m_iStreamType; }
    int32_t GetPassCount() const { return m_iPassCount; }
    int32_t GetCurrentPass() const { return m_iCurrentPass.load(); }
    const NECEncoderSettings& GetSettings() const { return m_Settings; }
    // The record MPEG_Write gets; filled when the writer thread starts.
    const NECWriteParams& GetWriteParams() const { return m_Params; }
    int32_t GetVideoFillers() const { return m_iVideoFillers.load(); }
    int32_t GetAudioFillers() const { return m_iAudioFillers.load(); }
    int64_t GetFramesEncoded() const { return m_llFramesEncoded.load(); }
    bool IsSizeLimitHit() const { return m_bSizeLimit.load(); }

    // How long any wait for the plug-in may take (ms).
    uint32_t m_dwWaitLimitMs = 60000;

protected:
    int32_t Run(int32_t argument) override;

private:
    int Serve(int id, int value1, int value2, void* out);
    int ReadVideo(int index, void** out);
    int ReadAudio(int first, int count, void** out);
    int FrameEncoded(int bytes);
    int32_t WriteVideo(MediaSample* sample);
    int32_t WriteAudio(MediaSample* sample);
    // While the queue is full: -14 on abort, 1/-2 when the thread has ended, 0 once there is room.
    int32_t WaitForRoom(bool video);
    int32_t ThreadEndedResult();
    bool IsLastPass() const { return m_iCurrentPass.load() >= m_iPassCount - 1; }
    bool VideoQueueEmpty();
    bool AudioQueueEmpty();
    // A wait of the plug-in's thread ran out: the writing fails and the thread is told to stop.
    void PlugInWaitExpired(const char* what);
    // Stops the thread, joins it and removes what it wrote; answers `result`.
    int32_t Abandon(int32_t result);
    void StopAndJoin();
    void DropQueues();
    void ResetPassFigures();
    void MakeFrameHeader();
    // A picture buffer of `bytes` (header + pixels): a spare one when there is one, else a new one.
    std::unique_ptr<SysQueueItem<unsigned char>> TakePictureBuffer(int32_t bytes);
    void ReturnPictureBuffer(std::unique_ptr<SysQueueItem<unsigned char>> item);

    NECMpeg2Engine* m_pNEC;
    std::string m_szOutputPath;
    int32_t m_iStreamType = 0;
    NECEncoderSettings m_Settings;
    std::array<uint8_t, NECEncoderSettings::kSize> m_SettingsBlock{};
    NECWriteParams m_Params;
    uint8_t m_FrameHeader[kHeaderBytes] = {};
    int32_t m_iWidth = 0, m_iHeight = 0, m_iRate = 0, m_iScale = 0;
    int32_t m_iSampleRate = 0, m_iChannels = 0, m_iFieldOrder = 0;
    int32_t m_iVideoBitRate = 0, m_iAudioBitRate = 0;
    bool m_bHasVideoCodec = false, m_bHasAudioCodec = false;
    int32_t m_iPassCount = 1;
    std::atomic<int32_t> m_iCurrentPass{0};

    NECVideoStreamOut* m_pVideoOut = nullptr;
    SwsContext* m_pScaler = nullptr;   // 4:2:0 to the plug-in's BGR (the owner's thread only)
    NECAudioStreamOut* m_pAudioOut = nullptr;

    SysCriticalSection m_QueueLock;
    SysQueue m_VideoQueue;
    SysQueue m_AudioQueue;
    // Picture buffers the plug-in has finished with, for the producer's next pictures: they are
    // kept (no more than the queue holds) rather than given back to the system and faulted in
    // again, which cost more than the encoding itself.
    std::vector<std::unique_ptr<SysQueueItem<unsigned char>>> m_SparePictures;
    SysSemaphore m_VideoSem{0x7FFFFFFF};
    SysSemaphore m_AudioSem{0x7FFFFFFF};
    platform::win::Handle m_hProducerDone, m_hPassDone, m_hNextPass, m_hReady, m_hAudioFull, m_hVideoFull;
    // Auto-reset: the plug-in made room for a producer waiting for it (a picture queue down to
    // half the lead, any sound block) or began waiting for sound, so the producer looks again
    // (rather than at its next 250 ms poll).
    platform::win::Handle m_hRoom;
    std::atomic<bool> m_bAudioWanted{false};   // the plug-in waits for sound from the queue
    // Under m_QueueLock: 1 while the producer waits for room for a picture, 2 for sound.
    int m_iProducerWaits = 0;
    // The plug-in's first request was told (m_hReady): every later one would wake every
    // waiting thread of the process again for nothing.
    std::atomic<bool> m_bReadySignalled{false};

    // The plug-in's side (its thread only).
    std::unique_ptr<SysQueueItem<unsigned char>> m_pHeldFrame;   // header + pixels
    bool m_bFrameHeld = false;
    int64_t m_llHeldIndex = -1;
    std::vector<uint8_t> m_HeldAudio;
    bool m_bAudioHeld = false;
    int64_t m_llHeldAudioStart = 0;
    std::vector<uint8_t> m_AudioOut;           // what a later, overlapping request gets
    std::vector<uint8_t> m_PrevAudioBlock;     // the last block taken from the queue
    SysQueueItem<unsigned char>* m_pAudioPart = nullptr;   // a block being consumed in parts
    int64_t m_llVideoTested = 0, m_llAudioTested = 0;
    int64_t m_llAudioOutBytes = 0;
    int32_t m_Zeros[3] = {};
    int32_t m_Counts[3] = {};

    std::atomic<int32_t> m_iVideoFillers{0};
    bool m_bPictureQueued = false;   // this pass queued a picture (the owner's thread only)
    std::atomic<int32_t> m_iAudioFillers{0};
    std::atomic<int64_t> m_llFramesEncoded{0};
    std::atomic<int64_t> m_llByteCounter{0};
    std::atomic<int64_t> m_llLargestFrame{0};
    std::atomic<int64_t> m_llLargestAudio{0};
    std::atomic<bool> m_bPlugInResult{false};
    std::atomic<bool> m_bSizeLimit{false};
    std::atomic<bool> m_bDataLeft{false};
    std::atomic<bool> m_bPlugInFailed{false};  // a wait of the plug-in's thread ran out

    // The owner's side.
    bool m_bStarted = false;                   // the thread was started: the file may exist
    bool m_bCompleted = false;                 // the last pass ended in success
    int64_t m_llPrevAudioPts = -1, m_llPrevAudioNext = -1;
    int64_t m_llAudioMissing = 0;
};

} // namespace bnx
