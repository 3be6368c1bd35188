// The FLV encoder-writer (WriterFilters.h): flv1 video and MP3 audio encoded by libavcodec,
// written by libavformat's FLV muxer into a file of its own (FileOutput).
#include "platform/dshow/BaseFilter.h"
#include "platform/dshow/ffmpeg/EncodedStream.h"
#include "platform/dshow/ffmpeg/EncoderInput.h"
#include "platform/dshow/ffmpeg/EncoderOutput.h"
#include "platform/dshow/ffmpeg/FileOutput.h"
#include "platform/dshow/ffmpeg/FileSinkName.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/WriterFilters.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>

namespace platform::dshow::ffmpeg {

namespace {

constexpr int32_t kDefaultVideoBitRate = 800000;
constexpr int32_t kDefaultAudioBitRate = 128000;

class CFlvEncoder;

class CFlvInputPin final : public CBaseInputPin {
public:
    CFlvInputPin(CFlvEncoder* filter, CCritSec* lock, HRESULT* phr, const char* name, bool video);
    HRESULT CheckMediaType(const CMediaType* mt) override;
    HRESULT Receive(IMediaSample* sample) override;
    HRESULT EndOfStream() override;
    bool IsVideo() const { return m_video; }

private:
    CFlvEncoder* m_encoder;
    bool m_video;
};

class CFlvEncoder final : public CBaseFilter, public IFileSinkFilter {
public:
    CFlvEncoder(IUnknown* outer, HRESULT* phr) : CBaseFilter("Brennix FLV Encoder", outer, &m_lock, CLSID_FLVEncoder, phr)
    {
        InitLibav();
        m_videoPin = new CFlvInputPin(this, &m_lock, phr, "Video", true);
        m_audioPin = new CFlvInputPin(this, &m_lock, phr, "Audio", false);
        m_settings.owner = GetOwner();
    }
    ~CFlvEncoder() override
    {
        Close();
        delete m_videoPin;
        delete m_audioPin;
    }

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_FLVEncoder) {
            GetOwner()->AddRef(); // the block's owner word carries it
            *ppv = &m_settings;
            return S_OK;
        }
        if (riid == IID_IFileSinkFilter)
            return GetInterface(static_cast<IFileSinkFilter*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }

    int GetPinCount() override { return 2; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_videoPin : n == 1 ? m_audioPin : nullptr; }

    HRESULT SetFileName(const char* fileName, const AM_MEDIA_TYPE*) override
    {
        return SetSinkFileName(*this, &m_lock, fileName, &m_fileName);
    }
    HRESULT GetCurFile(std::string* fileName, AM_MEDIA_TYPE* mt) override
    {
        return GetSinkFileName(&m_lock, m_fileName, fileName, mt);
    }

    HRESULT Pause() override
    {
        CAutoLock lock(&m_lock);
        if (IsStopped()) {
            std::lock_guard guard(m_runLock);
            HRESULT hr = Open();
            if (FAILED(hr)) {
                LogMessage("Brennix FLV Encoder: %s could not be started (hr=0x%08x)\n", m_fileName.c_str(), unsigned(hr));
                Close();
                return hr;
            }
        }
        return CBaseFilter::Pause();
    }
    HRESULT Run(REFERENCE_TIME start) override
    {
        CAutoLock lock(&m_lock);
        HRESULT hr = CBaseFilter::Run(start);
        if (SUCCEEDED(hr) && m_completePending.exchange(false))
            NotifyEvent(EC_COMPLETE, S_OK, 0);
        return hr;
    }
    HRESULT Stop() override
    {
        CAutoLock lock(&m_lock);
        HRESULT hr = CBaseFilter::Stop();
        std::lock_guard guard(m_runLock);
        Close(); // an unfinished file is removed
        return hr;
    }

    HRESULT ReceiveOn(CFlvInputPin* pin, IMediaSample* sample)
    {
        std::lock_guard guard(m_runLock);
        if (FAILED(m_failed))
            return m_failed;
        EncodedStream& s = pin->IsVideo() ? m_video : m_audio;
        if (!s.ctx)
            return VFW_E_WRONG_STATE;
        BYTE* data = nullptr;
        if (FAILED(sample->GetPointer(&data)) || !data)
            return E_POINTER;
        const LONG size = sample->GetActualDataLength();
        REFERENCE_TIME start = 0, stop = 0;
        const bool timed = SUCCEEDED(sample->GetTime(&start, &stop));
        HRESULT hr = pin->IsVideo() ? EncodeVideo(data, size, timed ? start : kNoTime)
                                    : EncodeAudio(data, size, timed ? start : kNoTime);
        return FAILED(hr) ? Fail(hr, "encoding failed") : S_OK;
    }

    HRESULT EndOfStreamOn(CFlvInputPin* pin)
    {
        std::lock_guard guard(m_runLock);
        if (FAILED(m_failed))
            return m_failed;
        EncodedStream& s = pin->IsVideo() ? m_video : m_audio;
        if (!s.ctx || s.eos)
            return S_OK;
        HRESULT hr = pin->IsVideo() ? S_OK : DrainFifo(true);
        if (SUCCEEDED(hr))
            hr = Encode(s, nullptr);
        if (FAILED(hr))
            return Fail(hr, "the encoder could not be flushed");
        s.eos = true;
        if ((m_video.ctx && !m_video.eos) || (m_audio.ctx && !m_audio.eos))
            return S_OK;
        const int err = av_write_trailer(m_mux);
        avformat_free_context(m_mux);
        m_mux = nullptr;
        hr = err < 0 ? WriteError() : m_file.Commit();
        if (FAILED(hr))
            return Fail(hr, "the file could not be completed");
        if (State() == State_Running)
            NotifyEvent(EC_COMPLETE, S_OK, 0);
        else
            m_completePending = true;
        return S_OK;
    }

private:
    HRESULT Open()
    {
        Close();
        m_failed = S_OK;
        m_completePending = false;
        if (m_fileName.empty())
            return E_FAIL;
        if (!m_videoPin->IsConnected() && !m_audioPin->IsConnected())
            return VFW_E_NOT_CONNECTED;
        HRESULT hr = m_file.Open(m_fileName);
        if (FAILED(hr))
            return hr;
        if (avformat_alloc_output_context2(&m_mux, nullptr, "flv", nullptr) < 0 || !m_mux)
            return E_OUTOFMEMORY;
        m_mux->pb = m_file.Io();
        m_mux->flags |= AVFMT_FLAG_CUSTOM_IO;
        if (m_videoPin->IsConnected() && FAILED(hr = OpenVideo()))
            return hr;
        if (m_audioPin->IsConnected() && FAILED(hr = OpenAudio()))
            return hr;
        if (avformat_write_header(m_mux, nullptr) < 0)
            return WriteError();
        return S_OK;
    }

    // Why libavformat failed to write: the file's error (a full disk stays a full disk), else
    // E_FAIL.
    HRESULT WriteError() const { return FAILED(m_file.Error()) ? m_file.Error() : E_FAIL; }

    HRESULT AddStream(EncodedStream& s)
    {
        AVStream* st = avformat_new_stream(m_mux, nullptr);
        if (!st || avcodec_parameters_from_context(st->codecpar, s.ctx.get()) < 0)
            return E_OUTOFMEMORY;
        st->time_base = s.ctx->time_base;
        s.index = st->index;
        s.frame = MakeFrame();
        return s.frame ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT OpenVideo()
    {
        EncodedStream& s = m_video;
        if (!InputOfType(m_videoPin->CurrentMediaType(), &s.in))
            return VFW_E_TYPE_NOT_ACCEPTED;
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FLV1);
        if (!codec)
            return REGDB_E_CLASSNOTREG;
        s.ctx.reset(avcodec_alloc_context3(codec));
        if (!s.ctx)
            return E_OUTOFMEMORY;
        AVCodecContext* c = s.ctx.get();
        c->width = s.in.width & ~1;
        c->height = s.in.height & ~1;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        const REFERENCE_TIME frame = s.in.frameTime > 0 ? s.in.frameTime : UNITS / 25;
        av_reduce(&c->time_base.num, &c->time_base.den, frame, UNITS, 65535);
        c->framerate = av_inv_q(c->time_base);
        c->bit_rate = m_settings.videoBitRate > 0 ? m_settings.videoBitRate : kDefaultVideoBitRate;
        if (m_settings.sceneDetection == 0)
            av_opt_set_int(c->priv_data, "sc_threshold", 1000000000, 0);
        if (m_mux->oformat->flags & AVFMT_GLOBALHEADER)
            c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(c, codec, nullptr) < 0)
            return VFW_E_TYPE_NOT_ACCEPTED;
        HRESULT hr = AddStream(s);
        if (FAILED(hr))
            return hr;
        return OpenScaler(s.in, *c, &s.sws, s.frame.get());
    }

    HRESULT OpenAudio()
    {
        EncodedStream& s = m_audio;
        if (!PcmOfType(m_audioPin->CurrentMediaType(), &s.pcm))
            return VFW_E_TYPE_NOT_ACCEPTED;
        const AVCodec* codec = avcodec_find_encoder_by_name("libmp3lame");
        if (!codec)
            return REGDB_E_CLASSNOTREG;
        s.ctx.reset(avcodec_alloc_context3(codec));
        if (!s.ctx)
            return E_OUTOFMEMORY;
        AVCodecContext* c = s.ctx.get();
        const int rate = s.pcm.rate;
        c->sample_rate = (rate == 44100 || rate == 22050 || rate == 11025) ? rate : 44100;
        av_channel_layout_default(&c->ch_layout, std::min(s.pcm.channels, 2));
        c->sample_fmt = AV_SAMPLE_FMT_S16P;
        c->bit_rate = m_settings.audioBitRate > 0 ? m_settings.audioBitRate : kDefaultAudioBitRate;
        c->time_base = AVRational{1, c->sample_rate};
        if (avcodec_open2(c, codec, nullptr) < 0)
            return VFW_E_TYPE_NOT_ACCEPTED;
        if (FAILED(OpenResampler(s.pcm, *c, &s.swr)))
            return E_OUTOFMEMORY;
        s.fifo = av_audio_fifo_alloc(c->sample_fmt, c->ch_layout.nb_channels, std::max(c->frame_size, 1152) * 4);
        if (!s.fifo)
            return E_OUTOFMEMORY;
        return AddStream(s);
    }

    HRESULT EncodeVideo(const BYTE* data, LONG size, REFERENCE_TIME start)
    {
        const HRESULT hr = PictureToFrame(m_video, data, size, start);
        if (hr == S_FALSE) {
            NotifyEvent(EC_STREAM_ERROR_STILLPLAYING, VFW_E_SIZENOTSET, 0);
            return S_OK; // a short picture is skipped, never read past its end
        }
        return FAILED(hr) ? hr : Encode(m_video, m_video.frame.get());
    }

    HRESULT EncodeAudio(const BYTE* data, LONG size, REFERENCE_TIME start)
    {
        const HRESULT hr = PcmToFifo(m_audio, data, size, start);
        if (hr != S_OK)
            return FAILED(hr) ? hr : S_OK;
        return DrainFifo(false);
    }

    HRESULT DrainFifo(bool all)
    {
        // The last frame goes out as short as it is.
        return ffmpeg::DrainFifo(m_audio, all, 1152, false, [this](const AVFrame* frame) { return Encode(m_audio, frame); });
    }

    HRESULT Encode(EncodedStream& s, const AVFrame* frame)
    {
        if (avcodec_send_frame(s.ctx.get(), frame) < 0)
            return E_FAIL;
        PacketPtr packet = MakePacket();
        return ReceivePackets(s.ctx.get(), packet.get(), [&](AVPacket* p) -> HRESULT {
            p->stream_index = s.index;
            av_packet_rescale_ts(p, s.ctx->time_base, m_mux->streams[s.index]->time_base);
            std::lock_guard mux(m_muxLock);
            return av_interleaved_write_frame(m_mux, p) < 0 ? WriteError() : S_OK;
        });
    }

    HRESULT Fail(HRESULT hr, const char* what)
    {
        m_failed = hr;
        LogMessage("Brennix FLV Encoder: %s: %s (hr=0x%08x)\n", m_fileName.c_str(), what, unsigned(hr));
        if (m_mux) {
            avformat_free_context(m_mux);
            m_mux = nullptr;
        }
        m_file.Discard();
        NotifyEvent(EC_ERRORABORT, hr, 0);
        return hr;
    }

    void Close()
    {
        m_video.Close();
        m_audio.Close();
        if (m_mux) {
            avformat_free_context(m_mux);
            m_mux = nullptr;
        }
        m_file.Discard();
    }

    CCritSec m_lock;
    CFlvInputPin* m_videoPin = nullptr;
    CFlvInputPin* m_audioPin = nullptr;
    FlvEncoderSettings m_settings;
    std::string m_fileName;

    // The run: both inputs' threads take it (one encodes while the other waits; the encoders
    // are cheap next to the decoding upstream), state changes too.
    std::recursive_mutex m_runLock;
    std::mutex m_muxLock;
    EncodedStream m_video;
    EncodedStream m_audio;
    AVFormatContext* m_mux = nullptr;
    FileOutput m_file;
    HRESULT m_failed = S_OK;
    std::atomic<bool> m_completePending{false};
};

CFlvInputPin::CFlvInputPin(CFlvEncoder* filter, CCritSec* lock, HRESULT* phr, const char* name, bool video)
    : CBaseInputPin("flv encoder input", filter, lock, phr, name), m_encoder(filter), m_video(video)
{
}

HRESULT CFlvInputPin::CheckMediaType(const CMediaType* mt)
{
    if (!mt)
        return E_POINTER;
    if (m_video) {
        InputFormat in;
        return InputOfType(*mt, &in) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    PcmInput in;
    return PcmOfType(*mt, &in) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CFlvInputPin::Receive(IMediaSample* sample)
{
    HRESULT hr = CBaseInputPin::Receive(sample);
    if (hr != S_OK)
        return hr;
    return m_encoder->ReceiveOn(this, sample);
}

HRESULT CFlvInputPin::EndOfStream()
{
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    return m_encoder->EndOfStreamOn(this);
}

} // namespace

CUnknown* CreateFlvEncoder(IUnknown* outer, HRESULT* phr)
{
    HRESULT hr = S_OK;
    auto* filter = new CFlvEncoder(outer, &hr);
    if (phr)
        *phr = hr;
    return filter;
}

} // namespace platform::dshow::ffmpeg
