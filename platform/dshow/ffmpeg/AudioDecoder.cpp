// Audio decoders on libavcodec, converting with libswresample: 16-bit PCM (8-bit when asked)
// with at most two channels (more are mixed down), at the stream's rate unless the output
// format was chosen through IAMStreamConfig (the "ACM Wrapper", which also resamples, and
// which takes the PCM format downstream asks for when none was chosen). One
// class serves every audio decoder of the table.
//
// The samples to skip that a packet carries (encoder delay, padding) are honoured, so the
// decoded length is the stream's real length. Audio before the segment start (decoded only to
// reach a seek position) is cut off. Damaged data is skipped and reported once per run as
// EC_STREAM_ERROR_STILLPLAYING.
//
// AC-3 may come as a byte stream whose samples cut frames anywhere (a DVD navigator's PES
// payloads): it goes through FFmpeg's frame parser, so the decoder sees whole frames.
#include "platform/dshow/Allocator.h"
#include "platform/dshow/ffmpeg/CodecMap.h"
#include "platform/dshow/ffmpeg/CodecTransform.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/Filters.h"
#include "platform/dshow/ffmpeg/PacketSample.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform::dshow::ffmpeg {

namespace {

struct PcmFormat {
    int rate = 0;
    int channels = 0;
    int bits = 0;
    int BlockAlign() const { return channels * bits / 8; }
    bool operator==(const PcmFormat&) const = default;
};

const int kConfigRates[] = {48000, 44100, 32000, 22050, 16000, 11025, 8000};

bool PcmOfType(const AM_MEDIA_TYPE& mt, PcmFormat* out)
{
    if (mt.majortype != MEDIATYPE_Audio || mt.subtype != MEDIASUBTYPE_PCM || mt.formattype != FORMAT_WaveFormatEx ||
        !mt.pbFormat || mt.cbFormat < sizeof(WAVEFORMATEX))
        return false;
    const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
    if (wf->wFormatTag != WAVE_FORMAT_PCM || (wf->wBitsPerSample != 8 && wf->wBitsPerSample != 16) ||
        wf->nChannels < 1 || wf->nChannels > 2 || wf->nSamplesPerSec < 1000 || wf->nSamplesPerSec > 192000)
        return false;
    *out = PcmFormat{static_cast<int>(wf->nSamplesPerSec), wf->nChannels, wf->wBitsPerSample};
    return true;
}

HRESULT PcmMediaType(const PcmFormat& f, CMediaType* mt)
{
    mt->InitMediaType();
    auto* wf = reinterpret_cast<WAVEFORMATEX*>(mt->AllocFormatBuffer(sizeof(WAVEFORMATEX)));
    if (!wf)
        return E_OUTOFMEMORY;
    *wf = WAVEFORMATEX{};
    wf->wFormatTag = WAVE_FORMAT_PCM;
    wf->nChannels = static_cast<WORD>(f.channels);
    wf->nSamplesPerSec = static_cast<DWORD>(f.rate);
    wf->nBlockAlign = static_cast<WORD>(f.BlockAlign());
    wf->nAvgBytesPerSec = wf->nSamplesPerSec * wf->nBlockAlign;
    wf->wBitsPerSample = static_cast<WORD>(f.bits);
    mt->SetType(&MEDIATYPE_Audio);
    mt->SetSubtype(&MEDIASUBTYPE_PCM);
    mt->SetFormatType(&FORMAT_WaveFormatEx);
    mt->SetTemporalCompression(0);
    mt->SetSampleSize(wf->nBlockAlign);
    return S_OK;
}

// Its output pin answers IAMStreamConfig when its output format can be chosen.
class CAudioDecoder final : public CDecoderTransform {
public:
    CAudioDecoder(const DecoderKind& kind, bool configurable, IUnknown* outer)
        : CDecoderTransform(kind.name, outer, kind.clsid), m_kind(kind), m_configurable(configurable)
    {
    }
    ~CAudioDecoder() override { CloseCodec(); }

    HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override;
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
    HRESULT GetMediaType(int position, CMediaType* mt) override;
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* mt) override;
    HRESULT BreakConnect(PIN_DIRECTION direction) override;
    HRESULT Receive(IMediaSample* sample) override;
    HRESULT EndOfStream() override;
    HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

    bool HasStreamConfig() const override { return m_configurable; }
    HRESULT ChooseFormat(const AM_MEDIA_TYPE& mt) override;
    HRESULT CurrentFormat(CMediaType* mt) override;
    HRESULT CapabilityCount(int* count, int* capsSize) override;
    HRESULT Capability(int index, CMediaType* mt, BYTE* caps) override;

    // The format the output offers: the chosen one, else the input's rate with at most two
    // 16-bit channels. Invalid (rate 0) before the input is connected and nothing was chosen.
    PcmFormat Target() const;
    HRESULT Choose(const PcmFormat& format);
    bool OutputConnected() const { return m_pOutput && m_pOutput->IsConnected(); }

private:
    CTransformOutputPin* CreateOutputPin(HRESULT* phr) override
    {
        return new CStreamConfigOutputPin("audio decoder output pin", this, phr, "XForm Out");
    }
    const GUID& InputMajorType() const override { return MEDIATYPE_Audio; }
    bool Accepts(const AVCodecParameters& p, const CMediaType& mt) const override;
    HRESULT OpenCodec() override;
    void CloseCodec() override;
    void Flushed() override;
    HRESULT ConvertFrame(const AVFrame* frame);
    HRESULT DeliverPcm(const uint8_t* data, int samples, REFERENCE_TIME start);
    HRESULT FlushResampler();
    bool EnsureResampler(const AVFrame* frame);
    // The packet (or the end, null) through the frame parser into the decoder.
    HRESULT DecodeParsed(const AVPacket* packet);
    void OpenParser();
    void CloseParser();

    DecoderKind m_kind;
    bool m_configurable;
    PcmFormat m_chosen;   // rate 0: not chosen
    PcmFormat m_out;      // the connected output format

    AVCodecParserContext* m_parser = nullptr;   // AC-3 only
    CodecContextPtr m_parserContext;             // what the parser may write to
    PacketPtr m_frame = MakePacket();
    SwrContext* m_swr = nullptr;
    int m_swrFormat = -1;
    int m_swrRate = 0;
    AVChannelLayout m_swrLayout{};
    std::vector<uint8_t> m_scratch;
    REFERENCE_TIME m_next = kNoTime;
};

HRESULT CAudioDecoder::ChooseFormat(const AM_MEDIA_TYPE& mt)
{
    PcmFormat format;
    if (!PcmOfType(mt, &format))
        return VFW_E_INVALIDMEDIATYPE;
    return Choose(format);
}

HRESULT CAudioDecoder::CurrentFormat(CMediaType* mt)
{
    const PcmFormat target = Target();
    if (target.rate == 0)
        return VFW_E_NOT_CONNECTED;
    return PcmMediaType(target, mt);
}

HRESULT CAudioDecoder::CapabilityCount(int* count, int* capsSize)
{
    *count = static_cast<int>(std::size(kConfigRates)) * 2 * 2;
    *capsSize = sizeof(AUDIO_STREAM_CONFIG_CAPS);
    return S_OK;
}

HRESULT CAudioDecoder::Capability(int index, CMediaType* mt, BYTE* caps)
{
    const int rates = static_cast<int>(std::size(kConfigRates));
    if (index < 0 || index >= rates * 4)
        return S_FALSE;
    // Rates from high to low, each as 16-bit stereo, 16-bit mono, 8-bit stereo, 8-bit mono.
    const PcmFormat f{kConfigRates[index / 4], (index % 2) == 0 ? 2 : 1, (index % 4) < 2 ? 16 : 8};
    HRESULT hr = PcmMediaType(f, mt);
    if (FAILED(hr))
        return hr;
    const AUDIO_STREAM_CONFIG_CAPS c = FixedPcmCaps(f.rate, f.channels, f.bits);
    std::memcpy(caps, &c, sizeof c);
    return S_OK;
}

bool CAudioDecoder::Accepts(const AVCodecParameters& p, const CMediaType&) const
{
    if (p.codec_type != AVMEDIA_TYPE_AUDIO || p.sample_rate <= 0 || p.ch_layout.nb_channels <= 0)
        return false;
    return Decodes(m_kind.codecs, p.codec_id);
}

PcmFormat CAudioDecoder::Target() const
{
    if (m_chosen.rate)
        return m_chosen;
    if (!m_params)
        return PcmFormat{};
    return PcmFormat{m_params->sample_rate, std::min(m_params->ch_layout.nb_channels, 2), 16};
}

HRESULT CAudioDecoder::Choose(const PcmFormat& format)
{
    CAutoLock lock(&m_csFilter);
    if (OutputConnected())
        return format == m_out ? S_OK : VFW_E_ALREADY_CONNECTED;
    m_chosen = format;
    return S_OK;
}

HRESULT CAudioDecoder::GetMediaType(int position, CMediaType* mt)
{
    if (position < 0)
        return E_INVALIDARG;
    const PcmFormat target = Target();
    if (position > 0 || target.rate == 0)
        return VFW_S_NO_MORE_ITEMS;
    return PcmMediaType(target, mt);
}

HRESULT CAudioDecoder::CheckTransform(const CMediaType*, const CMediaType* out)
{
    PcmFormat format;
    if (!out || !PcmOfType(*out, &format))
        return VFW_E_TYPE_NOT_ACCEPTED;
    if (format == Target())
        return S_OK;
    // The ACM Wrapper converts to the PCM that downstream asks for (a writer's rate) as long as
    // nobody chose its format.
    const bool convertible = format.rate >= 8000 && format.rate <= 192000 && (format.channels == 1 || format.channels == 2) &&
                             (format.bits == 8 || format.bits == 16);
    return m_configurable && m_chosen.rate == 0 && convertible ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAudioDecoder::SetMediaType(PIN_DIRECTION direction, const CMediaType* mt)
{
    if (direction == PINDIR_INPUT)
        return SetInputType(*mt);
    return PcmOfType(*mt, &m_out) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CAudioDecoder::BreakConnect(PIN_DIRECTION direction)
{
    if (direction == PINDIR_OUTPUT)
        m_out = PcmFormat{};
    return CDecoderTransform::BreakConnect(direction);
}

HRESULT CAudioDecoder::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request)
{
    const int align = std::max(m_out.BlockAlign(), 1);
    // About a tenth of a second per buffer.
    const LONG size = std::max<LONG>(4096, static_cast<LONG>(m_out.rate / 10 * align));
    return AskForBuffers(allocator, *request, 8, size - size % align);
}

HRESULT CAudioDecoder::OpenCodec()
{
    const HRESULT hr = OpenDecoder(false);
    if (FAILED(hr))
        return hr;
    OpenParser();
    m_next = kNoTime;
    m_discontinuity = true;
    return S_OK;
}

void CAudioDecoder::OpenParser()
{
    CloseParser();
    if (!m_params || (m_params->codec_id != AV_CODEC_ID_AC3 && m_params->codec_id != AV_CODEC_ID_EAC3))
        return;
    m_parser = av_parser_init(m_params->codec_id);
    m_parserContext.reset(avcodec_alloc_context3(nullptr));
    if (!m_parser || !m_parserContext) {
        CloseParser();
        return;
    }
    m_parserContext->codec_id = m_params->codec_id;
    m_parserContext->codec_type = AVMEDIA_TYPE_AUDIO;
}

void CAudioDecoder::CloseParser()
{
    if (m_parser)
        av_parser_close(m_parser);
    m_parser = nullptr;
    m_parserContext.reset();
}

HRESULT CAudioDecoder::DecodeParsed(const AVPacket* packet)
{
    const auto take = [this](AVFrame* frame) { return ConvertFrame(frame); };
    const uint8_t* data = packet ? packet->data : nullptr;
    int left = packet ? packet->size : 0;
    int64_t pts = packet ? packet->pts : AV_NOPTS_VALUE;
    // The end is one call with no data: the parser gives out the frame it holds.
    bool end = packet == nullptr;
    while (left > 0 || end) {
        uint8_t* out = nullptr;
        int size = 0;
        const int used = av_parser_parse2(m_parser, m_parserContext.get(), &out, &size, data, left, pts, AV_NOPTS_VALUE, 0);
        if (used < 0)
            return S_OK;
        data += used;
        left -= used;
        if (size > 0) {
            av_packet_unref(m_frame.get());
            if (av_new_packet(m_frame.get(), size) < 0)
                return E_OUTOFMEMORY;
            std::memcpy(m_frame->data, out, size_t(size));
            m_frame->pts = m_parser->pts;
            const HRESULT hr = m_core.Decode(m_frame.get(), take);
            av_packet_unref(m_frame.get());
            if (hr != S_OK)
                return hr;
        }
        if (end)
            break;
        if (used == 0 && size == 0)
            break;   // nothing taken and nothing given: wait for more data
    }
    return S_OK;
}

void CAudioDecoder::CloseCodec()
{
    CloseParser();
    m_core.Close();
    swr_free(&m_swr);
    av_channel_layout_uninit(&m_swrLayout);
    m_swrFormat = -1;
    m_swrRate = 0;
}

HRESULT CAudioDecoder::Receive(IMediaSample* sample)
{
    HRESULT hr = TakePacket(sample, false);
    if (hr != S_OK)
        return hr == S_FALSE ? S_OK : hr;
    if (m_parser)
        hr = DecodeParsed(m_packet.get());
    else
        hr = m_core.Decode(m_packet.get(), [this](AVFrame* frame) { return ConvertFrame(frame); });
    return Decoded(hr);
}

bool CAudioDecoder::EnsureResampler(const AVFrame* frame)
{
    if (m_swr && frame->format == m_swrFormat && frame->sample_rate == m_swrRate &&
        av_channel_layout_compare(&frame->ch_layout, &m_swrLayout) == 0)
        return true;
    swr_free(&m_swr);
    av_channel_layout_uninit(&m_swrLayout);
    AVChannelLayout in{};
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&frame->ch_layout) == 0)
        av_channel_layout_default(&in, frame->ch_layout.nb_channels);
    else
        av_channel_layout_copy(&in, &frame->ch_layout);
    AVChannelLayout out{};
    av_channel_layout_default(&out, m_out.channels);
    const AVSampleFormat outFormat = m_out.bits == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
    const int hr = swr_alloc_set_opts2(&m_swr, &out, outFormat, m_out.rate, &in, static_cast<AVSampleFormat>(frame->format),
                                       frame->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&out);
    if (hr < 0 || swr_init(m_swr) < 0) {
        av_channel_layout_uninit(&in);
        swr_free(&m_swr);
        return false;
    }
    av_channel_layout_uninit(&in);
    // Compared with the next frames' layout as they state it (an unspecified order included).
    av_channel_layout_copy(&m_swrLayout, &frame->ch_layout);
    m_swrFormat = frame->format;
    m_swrRate = frame->sample_rate;
    return true;
}

HRESULT CAudioDecoder::ConvertFrame(const AVFrame* frame)
{
    if (m_out.rate == 0)
        return VFW_E_NOT_CONNECTED;
    if (frame->nb_samples <= 0 || frame->sample_rate <= 0)
        return S_OK;
    if (!EnsureResampler(frame)) {
        ReportDamage();
        return S_OK;
    }
    const int capacity = swr_get_out_samples(m_swr, frame->nb_samples);
    if (capacity <= 0)
        return S_OK;
    m_scratch.resize(static_cast<size_t>(capacity) * m_out.BlockAlign());
    uint8_t* outPlanes[1] = {m_scratch.data()};
    const int converted = swr_convert(m_swr, outPlanes, capacity, const_cast<const uint8_t**>(frame->extended_data),
                                      frame->nb_samples);
    if (converted <= 0)
        return S_OK;
    REFERENCE_TIME start = frame->best_effort_timestamp;
    if (m_next != kNoTime && (start == AV_NOPTS_VALUE || m_swrRate != m_out.rate))
        start = m_next; // keep the output continuous (the resampler's delay shifts the input times)
    return DeliverPcm(m_scratch.data(), converted, start);
}

HRESULT CAudioDecoder::DeliverPcm(const uint8_t* data, int samples, REFERENCE_TIME start)
{
    const int align = m_out.BlockAlign();
    if (start == kNoTime)
        start = 0;
    if (start < 0) {
        // Before the segment start: decoded only to reach the seek position.
        const int64_t skip = std::min<int64_t>(samples, av_rescale(-start, m_out.rate, UNITS));
        data += skip * align;
        samples -= static_cast<int>(skip);
        start += av_rescale(skip, UNITS, m_out.rate);
    }
    int64_t delivered = 0;
    const REFERENCE_TIME base = start;
    while (samples > 0) {
        IMediaSample* out = nullptr;
        HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
        if (FAILED(hr))
            return hr;
        const int room = out->GetSize() / align;
        const int chunk = std::min(samples, std::max(room, 1));
        if (room <= 0) {
            out->Release();
            return E_FAIL;
        }
        BYTE* buffer = nullptr;
        out->GetPointer(&buffer);
        std::memcpy(buffer, data, static_cast<size_t>(chunk) * align);
        out->SetActualDataLength(chunk * align);
        REFERENCE_TIME t0 = base + av_rescale(delivered, UNITS, m_out.rate);
        REFERENCE_TIME t1 = base + av_rescale(delivered + chunk, UNITS, m_out.rate);
        out->SetTime(&t0, &t1);
        hr = DeliverDecoded(out);
        out->Release();
        data += static_cast<size_t>(chunk) * align;
        samples -= chunk;
        delivered += chunk;
        if (hr != S_OK)
            return hr;
    }
    m_next = base + av_rescale(delivered, UNITS, m_out.rate);
    return S_OK;
}

HRESULT CAudioDecoder::FlushResampler()
{
    if (!m_swr)
        return S_OK;
    const int capacity = swr_get_out_samples(m_swr, 0);
    if (capacity <= 0)
        return S_OK;
    m_scratch.resize(static_cast<size_t>(capacity) * m_out.BlockAlign());
    uint8_t* outPlanes[1] = {m_scratch.data()};
    const int converted = swr_convert(m_swr, outPlanes, capacity, nullptr, 0);
    if (converted <= 0)
        return S_OK;
    return DeliverPcm(m_scratch.data(), converted, m_next);
}

HRESULT CAudioDecoder::EndOfStream()
{
    if (m_core.Opened()) {
        if (m_parser) {
            DecodeParsed(nullptr);
            OpenParser();
        }
        m_core.Decode(nullptr, [this](AVFrame* frame) { return ConvertFrame(frame); });
        FlushResampler();
        m_core.Flush();
        swr_free(&m_swr);
        m_swrFormat = -1;
        ReportDamage();
    }
    return CTransformFilter::EndOfStream();
}

void CAudioDecoder::Flushed()
{
    m_core.Flush();
    if (m_parser)
        OpenParser();   // a part frame from before the flush is no frame
    swr_free(&m_swr);
    m_swrFormat = -1;
    m_next = kNoTime;
    m_discontinuity = true;
}

HRESULT CAudioDecoder::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate)
{
    m_next = kNoTime;
    return CTransformFilter::NewSegment(start, stop, rate);
}

} // namespace

CUnknown* CreateAudioDecoder(const DecoderKind& kind, bool configurable, IUnknown* outer, HRESULT* phr)
{
    if (phr)
        *phr = S_OK;
    return new CAudioDecoder(kind, configurable, outer);
}

} // namespace platform::dshow::ffmpeg
