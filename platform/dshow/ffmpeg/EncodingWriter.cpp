/*
 * Encodes the samples of two input pins and muxes the packets into one file. A sample passes from
 * a pin's Receive to ReceiveOn, through EncodeVideo or EncodeAudio to Encode, which hands the
 * packets to the muxer writing into m_file. Pause out of the stopped state opens this run through
 * the subclass's Open, and Stop closes it. State changes take m_lock before m_runLock, ReceiveOn
 * takes m_runLock, and m_positionLock comes after either. The first failure sticks in m_failed
 * until BeginRun clears it.
 */
#include "platform/dshow/ffmpeg/EncodingWriter.h"

#include "platform/dshow/ffmpeg/EncoderInput.h"
#include "platform/dshow/ffmpeg/EncoderOutput.h"
#include "platform/dshow/ffmpeg/FileSinkName.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"

namespace platform::dshow::ffmpeg {

CEncodingWriterPin::CEncodingWriterPin(CEncodingWriter* writer, CCritSec* lock, HRESULT* phr, const char* objectName,
                                       const char* name, bool video, bool offersType)
    : CBaseInputPin(objectName, writer, lock, phr, name), m_writer(writer), m_video(video), m_offersType(offersType)
{
}

HRESULT CEncodingWriterPin::CheckMediaType(const CMediaType* mt)
{
    if (!mt)
        return E_POINTER;
    if (m_video) {
        // The parsed description is dropped here; what counts is whether the type can be parsed at
        // all.
        InputFormat in;
        return InputOfType(*mt, &in) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    PcmInput in;
    return PcmOfType(*mt, &in) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CEncodingWriterPin::GetMediaType(int position, CMediaType* mt)
{
    if (!m_offersType)
        return CBaseInputPin::GetMediaType(position, mt);
    if (!mt)
        return E_POINTER;
    if (position < 0)
        return E_INVALIDARG;
    if (position > 0)
        return VFW_S_NO_MORE_ITEMS;
    // The offered type is a hint without a format block: it names no picture size or sample rate,
    // so the upstream has to supply those.
    mt->InitMediaType();
    mt->SetType(m_video ? &MEDIATYPE_Video : &MEDIATYPE_Audio);
    mt->SetSubtype(m_video ? &MEDIASUBTYPE_IYUV : &MEDIASUBTYPE_PCM);
    mt->SetFormatType(m_video ? &FORMAT_VideoInfo : &FORMAT_WaveFormatEx);
    return S_OK;
}

HRESULT CEncodingWriterPin::Receive(IMediaSample* sample)
{
    HRESULT hr = CBaseInputPin::Receive(sample);
    // S_FALSE, the base class's answer while flushing, also ends here, so a flushed sample never
    // reaches the encoder.
    if (hr != S_OK)
        return hr;
    return m_writer->ReceiveOn(this, sample);
}

HRESULT CEncodingWriterPin::EndOfStream()
{
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    // The position learns of the end first, because EndOfStreamOn may finish the whole run.
    m_writer->AdvancePosition(this, -1);
    return m_writer->EndOfStreamOn(this);
}

CEncodingWriter::CEncodingWriter(const char* name, IUnknown* outer, REFCLSID clsid, HRESULT* phr, int audioFrameSize,
                                 bool padLastAudioFrame)
    : CBaseFilter(name, outer, &m_lock, clsid, phr), m_name(name), m_audioFrameSize(audioFrameSize),
      m_padLastAudioFrame(padLastAudioFrame)
{
    InitLibav();
}

CEncodingWriter::~CEncodingWriter()
{
    delete m_videoPin;
    delete m_audioPin;
}

HRESULT CEncodingWriter::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IFileSinkFilter)
        return GetInterface(static_cast<IFileSinkFilter*>(this), ppv);
    if (riid == IID_IMediaSeeking || riid == IID_IMediaPosition) {
        // Made on first use over the first input that exists (the subclass makes its pins):
        // upstream answers for the duration through it.
        CAutoLock lock(&m_positionLock);
        // The video pin is taken if it is connected or is the sole pin, otherwise the audio pin:
        // with both made and just audio connected, audio answers. The choice holds for the
        // filter's life, since m_position is made once.
        CEncodingWriterPin* pin = m_videoPin && (m_videoPin->IsConnected() || !m_audioPin) ? m_videoPin : m_audioPin;
        if (!m_position && pin) {
            HRESULT hr = S_OK;
            m_position = std::make_unique<CWriterPosition>("encoding writer position", GetOwner(), &hr, pin);
        }
        if (!m_position)
            return E_NOINTERFACE;
        // The position object has this filter's owner as its own, so its delegating QueryInterface
        // would lead back here without end.
        return m_position->NonDelegatingQueryInterface(riid, ppv);
    }
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CEncodingWriter::SetFileName(const char* fileName, const AM_MEDIA_TYPE*)
{
    return SetSinkFileName(*this, &m_lock, fileName, &m_fileName);
}

HRESULT CEncodingWriter::GetCurFile(std::string* fileName, AM_MEDIA_TYPE* mt)
{
    return GetSinkFileName(&m_lock, m_fileName, fileName, mt);
}

HRESULT CEncodingWriter::Pause()
{
    CAutoLock lock(&m_lock);
    // Pausing from the running state keeps the run and its file. A failed Open may leave streams
    // or a file half set up; Close clears them, and the filter stays stopped because the base
    // Pause is not reached.
    if (IsStopped()) {
        std::lock_guard guard(m_runLock);
        HRESULT hr = Open();
        if (FAILED(hr)) {
            LogMessage("%s: %s could not be started (hr=0x%08x)\n", m_name, m_fileName.c_str(), unsigned(hr));
            Close();
            return hr;
        }
    }
    return CBaseFilter::Pause();
}

HRESULT CEncodingWriter::Run(REFERENCE_TIME start)
{
    CAutoLock lock(&m_lock);
    HRESULT hr = CBaseFilter::Run(start);
    // The exchange takes the pending flag down as it reads it, so an end of stream reached while
    // paused raises EC_COMPLETE once, not again at each later Run.
    if (SUCCEEDED(hr) && m_completePending.exchange(false))
        NotifyEvent(EC_COMPLETE, S_OK, 0);
    return hr;
}

HRESULT CEncodingWriter::Stop()
{
    CAutoLock lock(&m_lock);
    HRESULT hr = CBaseFilter::Stop();
    // Waits for a sample still being encoded, so that Close does not free the codec contexts under
    // the streaming thread.
    std::lock_guard guard(m_runLock);
    Close(); // an unfinished file is removed
    return hr;
}

HRESULT CEncodingWriter::ReceiveOn(CEncodingWriterPin* pin, IMediaSample* sample)
{
    std::lock_guard guard(m_runLock);
    if (FAILED(m_failed))
        return m_failed;
    EncodedStream& s = pin->IsVideo() ? m_video : m_audio;
    // This answer is not stored in m_failed: a stream without an encoder does not fail the run for
    // the other one.
    if (!s.ctx)
        return NoEncoder();
    REFERENCE_TIME start = 0, stop = 0;
    // A sample without a time is still encoded, with kNoTime for its start, but does not move the
    // position.
    const bool timed = SUCCEEDED(sample->GetTime(&start, &stop));
    if (timed)
        AdvancePosition(pin, start);
    HRESULT hr = S_OK;
    if (pin->IsVideo()) {
        hr = EncodeVideo(sample, timed ? start : kNoTime);
    } else {
        BYTE* data = nullptr;
        if (FAILED(sample->GetPointer(&data)) || !data)
            return E_POINTER;
        hr = EncodeAudio(data, sample->GetActualDataLength(), timed ? start : kNoTime);
    }
    return FAILED(hr) ? Fail(hr, "encoding failed") : S_OK;
}

void CEncodingWriter::AdvancePosition(CEncodingWriterPin* pin, REFERENCE_TIME start)
{
    CAutoLock lock(&m_positionLock);
    // The reach does not go back: samples starting at 400000 and then 300000 leave it at 400000.
    StreamReach& mine = pin->IsVideo() ? m_videoReached : m_audioReached;
    if (start < 0)
        mine.ended = true;
    else
        mine.at = std::max(mine.at, start);
    // An unconnected input gets no samples and its reach would stay at the initial value, so it is
    // left out.
    std::vector<StreamReach> inputs;
    if (m_videoPin && m_videoPin->IsConnected())
        inputs.push_back(m_videoReached);
    if (m_audioPin && m_audioPin->IsConnected())
        inputs.push_back(m_audioReached);
    if (m_position)
        m_position->AdvanceStreams(inputs);
}

void CEncodingWriter::BeginRun()
{
    Close();
    CAutoLock lock(&m_positionLock);
    m_videoReached = m_audioReached = StreamReach{};
    if (m_position)
        m_position->ResetMediaTime();
    // Without this reset every sample of the new run would get the old run's error. The pending
    // flag goes too, or a run that ended while paused and was then stopped would report its
    // completion in the next one.
    m_failed = S_OK;
    m_completePending = false;
}

HRESULT CEncodingWriter::OpenMuxer(const char* format)
{
    // The file comes first because the muxer's pb is the file's AVIO context. Errors return
    // without cleaning up; Pause calls Close when Open fails.
    HRESULT hr = m_file.Open(m_fileName);
    if (FAILED(hr))
        return hr;
    if (avformat_alloc_output_context2(&m_mux, nullptr, format, nullptr) < 0 || !m_mux)
        return E_OUTOFMEMORY;
    m_mux->pb = m_file.Io();
    // Marks pb as the caller's: FileOutput frees it, libavformat must not.
    m_mux->flags |= AVFMT_FLAG_CUSTOM_IO;
    return S_OK;
}

HRESULT CEncodingWriter::AddStream(EncodedStream& s)
{
    s.frame = MakeFrame();
    s.borrowed = MakeFrame();
    if (!s.frame || !s.borrowed)
        return E_OUTOFMEMORY;
    // A run may go without a muxer; the stream then needs just its frames, and Encode drops the
    // packets after PacketMade.
    if (!m_mux)
        return S_OK;
    AVStream* st = avformat_new_stream(m_mux, nullptr);
    // Copies the encoder's parameters as they are now, so the encoder must be open already for its
    // extradata to be included.
    if (!st || avcodec_parameters_from_context(st->codecpar, s.ctx.get()) < 0)
        return E_OUTOFMEMORY;
    // This is a wish: writing the header may change the stream's time base, which is why Encode
    // rescales to the one it finds there.
    st->time_base = s.ctx->time_base;
    st->sample_aspect_ratio = s.ctx->sample_aspect_ratio;
    s.index = st->index;
    return S_OK;
}

HRESULT CEncodingWriter::FinishVideoOpen()
{
    // Has to precede OpenScaler, which is given the frame that AddStream makes.
    HRESULT hr = AddStream(m_video);
    if (FAILED(hr))
        return hr;
    return OpenScaler(m_video.in, *m_video.ctx, &m_video.sws, m_video.frame.get());
}

HRESULT CEncodingWriter::FinishAudioOpen()
{
    EncodedStream& s = m_audio;
    AVCodecContext* c = s.ctx.get();
    if (FAILED(OpenResampler(s.pcm, *c, &s.swr)))
        return E_OUTOFMEMORY;
    // Room for four frames to start with; libavutil enlarges the FIFO when a write needs more. An
    // encoder with frame_size 0 and an m_audioFrameSize of 1024 gets 4096 samples per channel.
    s.fifo = av_audio_fifo_alloc(c->sample_fmt, c->ch_layout.nb_channels, std::max(c->frame_size, m_audioFrameSize) * 4);
    if (!s.fifo)
        return E_OUTOFMEMORY;
    return AddStream(s);
}

HRESULT CEncodingWriter::EncodeVideo(IMediaSample* sample, REFERENCE_TIME start)
{
    AVFrame* picture = nullptr;
    HRESULT hr = PictureToFrame(m_video, sample, start, &picture);
    if (hr == S_FALSE) {
        NotifyEvent(EC_STREAM_ERROR_STILLPLAYING, VFW_E_SIZENOTSET, 0);
        return S_OK; // a short picture is skipped, never read past its end
    }
    if (FAILED(hr))
        return hr;
    // The result is held until the borrowed frame is released, so the upstream buffer is let go on
    // failure as well.
    hr = Encode(m_video, picture);
    // The encoder keeps its own reference where it needs the picture longer; the decoder's
    // buffer goes back to it as soon as it can.
    av_frame_unref(m_video.borrowed.get());
    return hr;
}

HRESULT CEncodingWriter::EncodeAudio(const BYTE* data, LONG size, REFERENCE_TIME start)
{
    const HRESULT hr = PcmToFifo(m_audio, data, size, start);
    // A success code other than S_OK skips the drain and counts as success.
    if (hr != S_OK)
        return FAILED(hr) ? hr : S_OK;
    // A remainder shorter than a frame waits in the FIFO for the next sample; FlushStream passes
    // true to send it.
    return DrainFifo(false);
}

HRESULT CEncodingWriter::DrainFifo(bool all)
{
    // The namespace is spelled out because the member of the same name hides the shared function.
    return ffmpeg::DrainFifo(m_audio, all, m_audioFrameSize, m_padLastAudioFrame,
                             [this](const AVFrame* frame) { return Encode(m_audio, frame); });
}

HRESULT CEncodingWriter::FlushStream(EncodedStream& s, bool video)
{
    // The audio remainder must go in before the null frame, since an encoder accepts no more
    // frames once it is draining.
    HRESULT hr = video ? S_OK : DrainFifo(true);
    if (SUCCEEDED(hr))
        hr = Encode(s, nullptr);
    if (SUCCEEDED(hr))
        s.eos = true;
    return hr;
}

HRESULT CEncodingWriter::WriteTrailer()
{
    const int err = av_write_trailer(m_mux);
    // The muxer goes before Commit, which frees the AVIO context it points to. After a trailer
    // error the file stays uncommitted, for Fail or Close to discard.
    avformat_free_context(m_mux);
    m_mux = nullptr;
    return err < 0 ? WriteError() : m_file.Commit();
}

void CEncodingWriter::Completed()
{
    if (State() == State_Running)
        NotifyEvent(EC_COMPLETE, S_OK, 0);
    else
        m_completePending = true;
}

HRESULT CEncodingWriter::Encode(EncodedStream& s, const AVFrame* frame)
{
    // A null frame starts the encoder's drain.
    if (avcodec_send_frame(s.ctx.get(), frame) < 0)
        return E_FAIL;
    PacketPtr packet = MakePacket();
    return ReceivePackets(s.ctx.get(), packet.get(), [&](AVPacket* p) -> HRESULT {
        PacketMade(s);
        if (!m_mux)
            return S_OK;
        p->stream_index = s.index;
        // For example, pts 3 in 1/25 second units becomes 120 in a muxer stream counting
        // milliseconds.
        av_packet_rescale_ts(p, s.ctx->time_base, m_mux->streams[s.index]->time_base);
        std::lock_guard mux(m_muxLock);
        // The muxer takes over the packet's reference and leaves it blank, ready for the next one.
        return av_interleaved_write_frame(m_mux, p) < 0 ? WriteError() : S_OK;
    });
}

HRESULT CEncodingWriter::Fail(HRESULT hr, const char* what)
{
    m_failed = hr;
    LogMessage("%s: %s: %s (hr=0x%08x)\n", m_name, m_fileName.c_str(), what, unsigned(hr));
    // No trailer is written, and the muxer is freed before Discard because it points into m_file.
    // The encoders stay allocated until Close, while m_failed keeps samples away from them.
    if (m_mux) {
        avformat_free_context(m_mux);
        m_mux = nullptr;
    }
    m_file.Discard();
    NotifyEvent(EC_ERRORABORT, hr, 0);
    return hr;
}

void CEncodingWriter::Close()
{
    // Can be called repeatedly: after WriteTrailer m_mux is null and a committed file is no longer
    // open, so Discard leaves it on disk.
    m_video.Close();
    m_audio.Close();
    if (m_mux) {
        avformat_free_context(m_mux);
        m_mux = nullptr;
    }
    m_file.Discard();
}

} // namespace platform::dshow::ffmpeg
