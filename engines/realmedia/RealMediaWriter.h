#pragma once
// The RealMedia writer: a conversion's decoded pictures and sound fed to an encoding job of the
// producer library (RealMediaAPIOut), which writes the RealMedia file (format 30).
//
// Contract
// - Open (through RealMediaEngine::CreateWriter) builds one job: a file destination, a
//   media-sink input with a video pin and, when the destination has audio, an audio pin, and
//   one audience with those streams. E_FAIL without the producer, a job part it refuses, a
//   codec the output format does not list, or a destination without a video stream (nothing
//   could read such a file back); E_OUTOFMEMORY when the event sink or log observer cannot be
//   installed. With the video's two-pass flag the job encodes in two passes (external passes 2).
// - Life: BeginWriting (starts the job once; later passes go on with it) -> Write ... ->
//   WriteDone per pass -> EndWriting. One thread drives the writer; the producer's events and
//   log come from any thread.
// - Write: 0; 1 once the destination's size limit is reached (then for every later call);
//   after a fatal error of the producer -2 when its destination could not be written (a full
//   disk), -1 when its encoder failed; -7 when a sample cannot be made or written.
//   Pictures come as planar 4:2:0 (as FFmpeg packs one), top row first; sound as 16-bit samples.
// - WriteDone: end of stream on every pin, then a wait for the pass or the job to end: 0, or
//   the producer's error as Write gives it, else -1 when the stop event was set first, the job
//   ended early, or nothing came within the wait limit. Every wait for the producer has that
//   limit (60 s).
// - A job that did not finish in success leaves no file: the producer writes under a temporary
//   name, and a file it put in place before a stop is removed when the writer closes.
// - GetStreamTime: seconds written on the stream.
#include "engine/model/AVWriter.h"
#include "engine/model/MediaSample.h"
#include "engines/realmedia/RealMediaAPI.h"
#include "platform/win/Sync.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace bnx {

class CDestFile;
class CExtAudioInfo;
class CExtVideoInfo;
class RealMediaCodecAudioOut;
class RealMediaCodecVideoOut;
class RealMediaEngine;

// Job events: started, finished and pass ended (manual-reset events), the output file name and
// the last status text.
class RealMediaEncodingSink final : public platform::realmedia::IHXTEventSink {
public:
    RealMediaEncodingSink();

    platform::com::HRESULT QueryInterface(platform::com::REFIID iid, void** ppv) override;
    platform::com::ULONG AddRef() override { return ++m_refs; }
    platform::com::ULONG Release() override;
    platform::com::HRESULT HandleEvent(uint32_t event, uint32_t value, const char* text,
                                       platform::com::IUnknown* object) override;

    bool Install(platform::realmedia::IHXTEncodingJob* job);
    void Uninstall();
    // True only when the awaited event came first: the stop event (when given), the unused
    // fourth event and the other events end the wait too, as does the limit.
    bool WaitStarted(const platform::win::Handle& stop, uint32_t limitMs);
    bool WaitPassDone(const platform::win::Handle& stop, uint32_t limitMs);
    // False at once when the job never started.
    bool WaitJobDone(const platform::win::Handle& stop, uint32_t limitMs);

    bool IsFinished() const { return platform::win::IsSignaled(m_hFinished); }
    std::string GetOutputFileName() const;
    std::string GetStatusText() const;

private:
    ~RealMediaEncodingSink();
    // The index of the first signalled entry of `events` (null entries skipped), -1 on time-out.
    static int WaitFirst(std::initializer_list<const platform::win::Handle*> events, uint32_t limitMs);

    std::atomic<platform::com::ULONG> m_refs{1};
    platform::win::Handle m_hStarted, m_hFinished, m_hPassEnded, m_hUnused;
    mutable std::mutex m_TextLock;
    std::string m_szStatus;
    std::string m_szOutputFile;
    platform::realmedia::IHXTEventManager* m_pManager = nullptr;
};

// The producer's log, written to our log; codes 0xFF00 (its encoder failed) and 0xFF02 (its
// destination failed) set the error flag, and the first of them is kept.
class RealMediaEncodingLog final : public platform::realmedia::IHXTLogObserver {
public:
    platform::com::HRESULT QueryInterface(platform::com::REFIID iid, void** ppv) override;
    platform::com::ULONG AddRef() override { return ++m_refs; }
    platform::com::ULONG Release() override;
    platform::com::HRESULT OnEndService() override { return 0; }
    platform::com::HRESULT OnLogMessage(uint32_t nameSpace, uint32_t code, uint32_t areaCode, uint32_t areaText,
                                        uint32_t timeStamp, uint32_t message, const char* text,
                                        const char* helpUrl) override;

    bool Install(const RealMediaAPIOut& producer);
    void Uninstall();
    bool HasError() const { return m_uErrorCode.load() != 0; }
    // The writer's code of that error: -2 for the destination (only a write that fails is a
    // full disk to the user), -1 for the encoder; 0 without one.
    int32_t ErrorResult() const;

private:
    ~RealMediaEncodingLog() = default;
    std::atomic<platform::com::ULONG> m_refs{1};
    platform::realmedia::IHXTLogSystem* m_pLogSystem = nullptr;
    std::atomic<uint32_t> m_uErrorCode{0};
};

// Builds a job's audience: one video stream and, with an audio codec, one audio stream.
class RealMediaAudience {
public:
    // -7 when the producer refuses a part.
    static int32_t Build(platform::realmedia::IHXTJobFactory* factory, const CExtVideoInfo* video,
                         const RealMediaCodecVideoOut* videoCodec, const CExtAudioInfo* audio,
                         const RealMediaCodecAudioOut* audioCodec, platform::realmedia::IHXTAudience** audience);
    // The flavor the audio parameters ask for: their own, else the codec's row with their rate,
    // channels and bit rate (or rate and channels, or the rate), else the codec's first row; -1
    // without rows.
    static int32_t ChooseFlavor(const CExtAudioInfo& audio, const RealMediaCodecAudioOut& codec);
    // The bit rate of that flavor (bit/s), else the parameters' own; 0 when neither is known.
    static int64_t AudioBitRate(const CExtAudioInfo& audio, const RealMediaCodecAudioOut& codec);
};

// An output stream's producer side: samples (or frames) written, the position in milliseconds
// and the input pin's sample interface.
class RealMediaStreamOut {
public:
    virtual ~RealMediaStreamOut();
    // An empty sample flagged as the end, at the position.
    int32_t SendEndOfStream(platform::realmedia::IHXTSampleAllocator* allocator);
    void ResetCounters()
    {
        m_llWritten = 0;
        m_llPositionMs = 0;
    }
    int64_t GetPositionMs() const { return m_llPositionMs; }
    int64_t GetWritten() const { return m_llWritten; }

protected:
    // Asks the input for the pin, its sample interface (configured with 1) and its format face.
    int32_t OpenPin(platform::realmedia::IHXTInput* input, const char* name, platform::com::REFIID formatIid,
                    platform::com::IUnknown** format);
    void DropPin();
    // Makes and writes one sample of `bytes`, which `fill` writes: 1 without writing when the
    // size limit would be passed. With `packed`, the bytes as they already lie in one piece: the
    // sample is made over them where the allocator can (no copy), else filled.
    int32_t Send(platform::realmedia::IHXTSampleAllocator* allocator, size_t bytes,
                 const std::function<void(uint8_t*)>& fill, int64_t endMs, int64_t bitRate, CAVWriter& writer,
                 CAVOutputStream& face, const uint8_t* packed = nullptr);

    int64_t m_llWritten = 0;
    int64_t m_llPositionMs = 0;
    platform::realmedia::IHXTMediaSink* m_pSink = nullptr;
};

class RealMediaStreamVideoOut final : public CVideoOutputStream, public RealMediaStreamOut {
public:
    // Asks the muxer for planar 4:2:0 pictures of any size, as decoders give them and the codecs
    // code them, so that no side converts colours.
    explicit RealMediaStreamVideoOut(CDestStreamDef* def);
    int32_t Init(platform::realmedia::IHXTInput* input, const CExtVideoInfo& video);
    // One picture of the muxer's, in the format asked for, of `width` x `height`: RC_NOT_AVAILABLE,
    // nothing written, for one shorter than its size says.
    int32_t WriteSample(platform::realmedia::IHXTSampleAllocator* allocator, const MediaSample& picture, int32_t width,
                        int32_t height, CAVWriter& writer);

private:
    int32_t m_iRate = 0, m_iScale = 1;
    int64_t m_llBitRate = 0;
};

class RealMediaStreamAudioOut final : public CAudioOutputStream, public RealMediaStreamOut {
public:
    explicit RealMediaStreamAudioOut(CDestStreamDef* def) : CAudioOutputStream(def) {}
    int32_t Init(platform::realmedia::IHXTInput* input, const CExtAudioInfo& audio, int64_t bitRate);
    int32_t WriteSample(platform::realmedia::IHXTSampleAllocator* allocator, const uint8_t* data, size_t bytes,
                        int64_t samples, CAVWriter& writer);

private:
    int32_t m_iSampleRate = 0;
    int64_t m_llBitRate = 0;
};

class RealMediaWriter final : public CLegacyAVWriter {
public:
    explicit RealMediaWriter(RealMediaEngine* engine);
    ~RealMediaWriter() override;

    int32_t Open(CDestFile* destination);
    int32_t BeginWriting() override;
    int32_t WriteDone() override;
    int32_t EndWriting() override;
    int32_t Reserved5(intptr_t, intptr_t) override { return 0; }
    double GetStreamTime(CAVOutputStream* stream) override;
    int32_t SetMetaData(const std::string&, const std::string&, const std::string&, const std::string&) override
    {
        return 0;
    }
    int32_t Write(CAVOutputStream* stream, MediaSample* sample) override;
    void Close();

    const std::string& GetDestination() const { return m_szDestination; }
    int32_t GetPassesDone() const { return m_iPassesDone; }
    bool IsSizeLimitHit() const { return m_bSizeLimit; }

    // How long any wait for the producer may take (ms).
    uint32_t m_dwWaitLimitMs = 60000;

private:
    int32_t SetupDestination(const std::string& path);
    int32_t SetupMediaSinkInput(CDestFile* destination, const RealMediaCodecVideoOut*& video,
                                const RealMediaCodecAudioOut*& audio);
    int32_t SetupAudience(const RealMediaCodecVideoOut* video, const RealMediaCodecAudioOut* audio);
    // The producer's error, else `otherwise`.
    int32_t Failure(int32_t otherwise) const;

    RealMediaEngine* m_pRealMedia;
    std::string m_szDestination;
    std::unique_ptr<RealMediaAPIOut> m_pProducer;
    platform::realmedia::IHXTEncodingJob* m_pJob = nullptr;
    platform::realmedia::IHXTSampleAllocator* m_pAllocator = nullptr;
    RealMediaEncodingSink* m_pSink = nullptr;
    RealMediaEncodingLog* m_pLog = nullptr;
    bool m_bSizeLimit = false;
    bool m_bStarted = false;
    bool m_bCompleted = false;   // the last pass ended in success
    int32_t m_iPassesDone = 0;
    int64_t m_llAudioBitRate = 0;
};

} // namespace bnx
