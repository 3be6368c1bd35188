// The FLV encoder-writer (WriterFilters.h): flv1 video and MP3 audio encoded by libavcodec,
// written by libavformat's FLV muxer into a file of its own (FileOutput).
#include "platform/dshow/ffmpeg/EncodingWriter.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/WriterFilters.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>

namespace platform::dshow::ffmpeg {

namespace {

// Bits per second, used when the matching setting is zero or negative.
constexpr int32_t kDefaultVideoBitRate = 800000;
constexpr int32_t kDefaultAudioBitRate = 128000;

// MP3's frames; the last one goes out as short as it is.
constexpr int kMp3FrameSize = 1152;

// Either pin may stay unconnected. A connected one gets its encoder in Open, and a stream without
// a context is skipped from then on.
class CFlvEncoder final : public CEncodingWriter {
public:
    CFlvEncoder(IUnknown* outer, HRESULT* phr)
        : CEncodingWriter("Brennix FLV Encoder", outer, CLSID_FLVEncoder, phr, kMp3FrameSize, false)
    {
        m_videoPin = new CEncodingWriterPin(this, &m_lock, phr, "flv encoder input", "Video", true, false);
        m_audioPin = new CEncodingWriterPin(this, &m_lock, phr, "flv encoder input", "Audio", false, false);
        // The block is handed out as an interface separate from the filter object, so it has to
        // know whose reference count it shares.
        m_settings.owner = GetOwner();
    }
    // Close has to run while this class still exists: a virtual call made from the base destructor
    // would no longer reach the overrides here.
    ~CFlvEncoder() override { Close(); }

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_FLVEncoder) {
            GetOwner()->AddRef(); // the block's owner word carries it
            *ppv = &m_settings;
            return S_OK;
        }
        return CEncodingWriter::NonDelegatingQueryInterface(riid, ppv);
    }

    int GetPinCount() override { return 2; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_videoPin : n == 1 ? m_audioPin : nullptr; }

    // Drains the encoder of the pin that ended and completes the file when no opened stream is
    // still running. With both pins connected, the end of video only flushes video; the end of
    // audio then finds both at eos and writes the trailer.
    HRESULT EndOfStreamOn(CEncodingWriterPin* pin) override
    {
        std::lock_guard guard(m_runLock);
        // A recorded failure sticks: it is returned again and no trailer is written.
        if (FAILED(m_failed))
            return m_failed;
        EncodedStream& s = pin->IsVideo() ? m_video : m_audio;
        // An end of stream without an encoder, or a repeated one, must not flush again or write a
        // second trailer.
        if (!s.ctx || s.eos)
            return S_OK;
        HRESULT hr = FlushStream(s, pin->IsVideo());
        if (FAILED(hr))
            return Fail(hr, "the encoder could not be flushed");
        if ((m_video.ctx && !m_video.eos) || (m_audio.ctx && !m_audio.eos))
            return S_OK;
        hr = WriteTrailer();
        if (FAILED(hr))
            return Fail(hr, "the file could not be completed");
        Completed();
        return S_OK;
    }

private:
    // The order matters: OpenVideo reads the muxer's flags, so the muxer comes first, and the
    // header describes the streams, so it comes after both encoders.
    HRESULT Open() override
    {
        BeginRun();
        if (m_fileName.empty())
            return E_FAIL;
        if (!m_videoPin->IsConnected() && !m_audioPin->IsConnected())
            return VFW_E_NOT_CONNECTED;
        HRESULT hr = OpenMuxer("flv");
        if (FAILED(hr))
            return hr;
        if (m_videoPin->IsConnected() && FAILED(hr = OpenVideo()))
            return hr;
        if (m_audioPin->IsConnected() && FAILED(hr = OpenAudio()))
            return hr;
        if (avformat_write_header(m_mux, nullptr) < 0)
            return WriteError();
        return S_OK;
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
        // 4:2:0 chroma has half the size in both directions, so odd sizes lose one column or row:
        // 721x577 becomes 720x576.
        c->width = s.in.width & ~1;
        c->height = s.in.height & ~1;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        const REFERENCE_TIME frame = s.in.frameTime > 0 ? s.in.frameTime : UNITS / 25;
        // One tick is one frame: 400000 over 10000000 reduces to 1/25. A fraction whose terms stay
        // above 65535 becomes the nearest one that fits.
        av_reduce(&c->time_base.num, &c->time_base.den, frame, UNITS, 65535);
        c->framerate = av_inv_q(c->time_base);
        c->bit_rate = m_settings.videoBitRate > 0 ? m_settings.videoBitRate : kDefaultVideoBitRate;
        // Only zero acts here: the threshold becomes so high that a scene change practically never
        // forces a key frame. Other values keep the encoder's default.
        if (m_settings.sceneDetection == 0)
            av_opt_set_int(c->priv_data, "sc_threshold", 1000000000, 0);
        if (m_mux->oformat->flags & AVFMT_GLOBALHEADER)
            c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(c, codec, nullptr) < 0)
            return VFW_E_TYPE_NOT_ACCEPTED;
        return FinishVideoOpen();
    }

    HRESULT OpenAudio()
    {
        EncodedStream& s = m_audio;
        if (!PcmOfType(m_audioPin->CurrentMediaType(), &s.pcm))
            return VFW_E_TYPE_NOT_ACCEPTED;
        // Asked for by name because the sample format set below has to suit this encoder; a
        // libavcodec built without it makes Open fail.
        const AVCodec* codec = avcodec_find_encoder_by_name("libmp3lame");
        if (!codec)
            return REGDB_E_CLASSNOTREG;
        s.ctx.reset(avcodec_alloc_context3(codec));
        if (!s.ctx)
            return E_OUTOFMEMORY;
        AVCodecContext* c = s.ctx.get();
        const int rate = s.pcm.rate;
        // FLV's audio tags can only name a few rates, so 48000 Hz input, for example, is encoded
        // at 44100.
        c->sample_rate = (rate == 44100 || rate == 22050 || rate == 11025) ? rate : 44100;
        // Mono stays mono, and six channels become stereo, as MP3 here takes two at most.
        av_channel_layout_default(&c->ch_layout, std::min(s.pcm.channels, 2));
        c->sample_fmt = AV_SAMPLE_FMT_S16P;
        c->bit_rate = m_settings.audioBitRate > 0 ? m_settings.audioBitRate : kDefaultAudioBitRate;
        c->time_base = AVRational{1, c->sample_rate};
        if (avcodec_open2(c, codec, nullptr) < 0)
            return VFW_E_TYPE_NOT_ACCEPTED;
        return FinishAudioOpen();
    }

    // Read when the encoders are opened, so a change made later does not reach an encoder already
    // running.
    FlvEncoderSettings m_settings;
};

} // namespace

// The local result gives the constructor a valid pointer even when phr is null. The filter is
// returned even when construction reports a failure, so the caller has to look at phr.
CUnknown* CreateFlvEncoder(IUnknown* outer, HRESULT* phr)
{
    HRESULT hr = S_OK;
    auto* filter = new CFlvEncoder(outer, &hr);
    if (phr)
        *phr = hr;
    return filter;
}

} // namespace platform::dshow::ffmpeg
