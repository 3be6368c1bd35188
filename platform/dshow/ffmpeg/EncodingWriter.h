#pragma once
// CEncodingWriter: the base of the writers that encode their inputs themselves with libavcodec
// and write them with a libavformat muxer into a file of their own (FileOutput): the FLV encoder
// and the WM ASF Writer. It carries what they share: the two inputs, the file name, the states,
// the run (the streams, the audio FIFO, the muxer and the file), encoding each sample and
// delivering the packets to the muxer, failing a run and completing one. A writer adds how its
// run opens (its container and its encoders' settings), how its end of stream ends the run, and
// its own interfaces.
//
// Contract
// - The filter lock guards the states and the settings; the run lock is taken by both inputs'
//   streaming threads (one encodes while the other waits) and by the state changes.
// - A failed run keeps its result (every later sample gets it), logs it with the file's name
//   and the writer's name, raises EC_ERRORABORT and removes the unfinished file. Stop removes an
//   unfinished file too; only a completed run commits it.
// - The writer owns its pins (made by the writer, deleted here) and closes its run in its own
//   destructor, before this one runs.
#include "platform/dshow/BaseFilter.h"
#include "platform/dshow/WriterPosition.h"
#include "platform/dshow/ffmpeg/EncodedStream.h"
#include "platform/dshow/ffmpeg/FileOutput.h"

#include <atomic>
#include <mutex>
#include <string>

namespace platform::dshow::ffmpeg {

class CEncodingWriter;

// One input of an encoding writer: pictures or PCM of the types its encoders take.
class CEncodingWriterPin final : public CBaseInputPin {
public:
    // `offersType`: the pin names the type it is for when asked (the upstream's own types
    // still decide the connection); otherwise it offers none.
    CEncodingWriterPin(CEncodingWriter* writer, CCritSec* lock, HRESULT* phr, const char* objectName, const char* name,
                       bool video, bool offersType);
    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT GetMediaType(int position, CMediaType* mt) override;
    HRESULT Receive(IMediaSample* sample) override;
    HRESULT EndOfStream() override;
    bool IsVideo() const { return m_video; }

private:
    CEncodingWriter* m_writer;
    bool m_video;
    bool m_offersType;
};

class CEncodingWriter : public CBaseFilter, public IFileSinkFilter {
public:
    // `name` is the filter's name and the start of its log lines. The audio encoder is fed
    // frames of its own frame size, or of `audioFrameSize` when it has none; with
    // `padLastAudioFrame` the last short frame is filled up with silence (for encoders that
    // take whole frames only), otherwise it goes out as short as it is.
    CEncodingWriter(const char* name, IUnknown* outer, REFCLSID clsid, HRESULT* phr, int audioFrameSize,
                    bool padLastAudioFrame);
    ~CEncodingWriter() override;

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // ---- IFileSinkFilter ----
    HRESULT SetFileName(const char* fileName, const AM_MEDIA_TYPE* mt) override;
    HRESULT GetCurFile(std::string* fileName, AM_MEDIA_TYPE* mt) override;

    // ---- states: Pause opens the run, Stop closes it ----
    HRESULT Pause() override;
    HRESULT Run(REFERENCE_TIME start) override;
    HRESULT Stop() override;

    // ---- streaming, from the pins ----
    HRESULT ReceiveOn(CEncodingWriterPin* pin, IMediaSample* sample);
    // How far the samples taken reach, for whoever asks the writer's position: a sample of the
    // pin's starting at `start`, or (-1) the pin's end of stream.
    void AdvancePosition(CEncodingWriterPin* pin, REFERENCE_TIME start);
    virtual HRESULT EndOfStreamOn(CEncodingWriterPin* pin) = 0;

protected:
    // Opens the run (under the run lock): BeginRun, then the writer's muxer and encoders.
    virtual HRESULT Open() = 0;
    // Closes the run: the streams, the muxer and an unfinished file.
    virtual void Close();
    // The answer to a sample for a stream that has no encoder in this run.
    virtual HRESULT NoEncoder() const { return VFW_E_WRONG_STATE; }
    // Called for each packet the encoder gives, before it is muxed.
    virtual void PacketMade(EncodedStream&) {}

    // Closes what a previous run left and clears its result.
    void BeginRun();
    // The file and a muxer of `format` writing into it.
    HRESULT OpenMuxer(const char* format);
    // The stream's frame, and its stream in the muxer when there is one.
    HRESULT AddStream(EncodedStream& s);
    // The video stream's muxer stream and its scaler, once its encoder is open.
    HRESULT FinishVideoOpen();
    // The audio stream's resampler, FIFO and muxer stream, once its encoder is open.
    HRESULT FinishAudioOpen();
    // The rest of the stream's input encoded and the encoder drained; the stream is at its end.
    HRESULT FlushStream(EncodedStream& s, bool video);
    // The muxer's trailer written and the file committed; the muxer is gone either way.
    HRESULT WriteTrailer();
    // EC_COMPLETE now when running, else when Run comes.
    void Completed();
    HRESULT Encode(EncodedStream& s, const AVFrame* frame);
    HRESULT Fail(HRESULT hr, const char* what);
    // Why libavformat failed to write: the file's error (a full disk stays a full disk), else
    // E_FAIL.
    HRESULT WriteError() const { return FAILED(m_file.Error()) ? m_file.Error() : E_FAIL; }

    const char* const m_name;
    CCritSec m_lock;
    CEncodingWriterPin* m_videoPin = nullptr;
    CEncodingWriterPin* m_audioPin = nullptr;
    std::string m_fileName;

    std::recursive_mutex m_runLock;
    EncodedStream m_video;
    EncodedStream m_audio;
    AVFormatContext* m_mux = nullptr;
    FileOutput m_file;
    HRESULT m_failed = S_OK;

private:
    HRESULT EncodeVideo(IMediaSample* sample, REFERENCE_TIME start);
    HRESULT EncodeAudio(const BYTE* data, LONG size, REFERENCE_TIME start);
    HRESULT DrainFifo(bool all);

    const int m_audioFrameSize;
    const bool m_padLastAudioFrame;
    std::mutex m_muxLock;
    std::atomic<bool> m_completePending{false};
    // Made when first asked for; the streaming threads advance it. Its lock is taken last.
    CCritSec m_positionLock;
    std::unique_ptr<CWriterPosition> m_position;
    StreamReach m_videoReached, m_audioReached;
};

} // namespace platform::dshow::ffmpeg
