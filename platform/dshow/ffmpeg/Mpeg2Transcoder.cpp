// The MPEG-2 video transcoder of this layer: MPEG-2 video in, MPEG-2 video out at the same size,
// rate, aspect and field order, re-encoded at ratio/100 of the input's bit rate
// (IMPG2Transcoder::SetParamsWithSize). The output keeps the input's times.
//
// Contract
// - Input: MEDIASUBTYPE_MPEG2_VIDEO with the stream's codec parameters (what the splitters
//   offer). Output: MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_VideoInfo, the codec parameters carried.
// - The input's bit rate is the one its parameters state, else 6,000,000 bit/s; a ratio of 0
//   or below keeps it. Settings take effect at the next run.
#include "platform/dshow/Transform.h"
#include "platform/dshow/VendorInterfaces.h"
#include "platform/dshow/ffmpeg/CodecMap.h"
#include "platform/dshow/ffmpeg/EncoderOutput.h"
#include "platform/dshow/ffmpeg/MpegFilters.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace platform::dshow::ffmpeg {

namespace {

constexpr int64_t kDefaultInputRate = 6000000;

class CMpeg2Transcoder final : public CTransformFilter, public IMPG2Transcoder {
public:
    explicit CMpeg2Transcoder(IUnknown* outer) : CTransformFilter("MPEG-2 Video Transcoder", outer, CLSID_Mpeg2VideoTranscoder)
    {
        InitLibav();
    }
    ~CMpeg2Transcoder() override { Close(); }

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IMPG2Transcoder)
            return GetInterface(static_cast<IMPG2Transcoder*>(this), ppv);
        return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
    }

    // IMPG2Transcoder
    HRESULT SetMaxOutputBufSize(LONGLONG bytes) override
    {
        if (bytes < 0)
            return E_INVALIDARG;
        std::lock_guard lock(m_settingsLock);
        m_maxOutput = bytes;
        return S_OK;
    }
    HRESULT SetParamsWithSize(LONGLONG streamSize, LONG ratio) override
    {
        std::lock_guard lock(m_settingsLock);
        m_streamSize = streamSize;
        m_ratio = ratio;
        return S_OK;
    }
    HRESULT GetProgress(LONGLONG* current, LONGLONG* total) override
    {
        if (!current || !total)
            return E_POINTER;
        *current = m_taken.load();
        std::lock_guard lock(m_settingsLock);
        *total = m_streamSize > 0 ? m_streamSize : 0;
        return S_OK;
    }

    HRESULT CheckInputType(const CMediaType* mt) override
    {
        if (!mt || mt->majortype != MEDIATYPE_Video || mt->subtype != MEDIASUBTYPE_MPEG2_VIDEO)
            return VFW_E_TYPE_NOT_ACCEPTED;
        CodecParametersPtr p(avcodec_parameters_alloc());
        return p && CodecParametersFromMediaType(*mt, p.get()) && p->codec_id == AV_CODEC_ID_MPEG2VIDEO && p->width > 0 &&
                       p->height > 0
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* mt) override
    {
        if (direction == PINDIR_INPUT) {
            m_in.reset(avcodec_parameters_alloc());
            if (!m_in || !CodecParametersFromMediaType(*mt, m_in.get()))
                return VFW_E_TYPE_NOT_ACCEPTED;
            m_inFrameTime = 0;
            int64_t stated = 0;
            // The same offsets in VIDEOINFOHEADER2 and MPEG2VIDEOINFO.
            if (mt->pbFormat && mt->cbFormat >= sizeof(VIDEOINFOHEADER)) {
                m_inFrameTime = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat)->AvgTimePerFrame;
                stated = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat)->dwBitRate;
            }
            std::lock_guard lock(m_settingsLock);
            m_inStatedRate = stated;
        }
        return S_OK;
    }
    HRESULT BreakConnect(PIN_DIRECTION direction) override
    {
        if (direction == PINDIR_INPUT) {
            Close();
            m_in.reset();
        }
        return S_OK;
    }
    HRESULT GetMediaType(int position, CMediaType* mt) override
    {
        if (position < 0)
            return E_INVALIDARG;
        if (position > 0 || !m_in)
            return VFW_S_NO_MORE_ITEMS;
        return BuildOutputType(mt);
    }
    HRESULT CheckTransform(const CMediaType*, const CMediaType* out) override
    {
        return out && out->majortype == MEDIATYPE_Video && out->subtype == MEDIASUBTYPE_MPEG2_VIDEO ? S_OK
                                                                                                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override
    {
        return SetOutputBuffers(allocator, request, 4, m_in ? m_in->width * m_in->height * 3 + 65536 : 1 << 20);
    }
    HRESULT StartStreaming() override
    {
        m_taken = 0;
        return Open();
    }
    HRESULT StopStreaming() override
    {
        Close();
        return S_OK;
    }
    HRESULT Receive(IMediaSample* sample) override;
    HRESULT EndOfStream() override
    {
        {
            CAutoLock lock(&m_csReceive);
            if (m_decoder)
                Decode(nullptr);
            if (m_encoder)
                Encode(nullptr);
        }
        return CTransformFilter::EndOfStream();
    }
    HRESULT EndFlush() override
    {
        {
            CAutoLock lock(&m_csReceive);
            if (m_decoder)
                Open();
        }
        return CTransformFilter::EndFlush();
    }

private:
    AVRational Rate() const
    {
        if (m_in && m_inFrameTime > 0)
            return av_d2q(double(UNITS) / double(m_inFrameTime), 100000);
        return AVRational{25, 1};
    }
    int64_t TargetRate() const
    {
        std::lock_guard lock(m_settingsLock);
        // The rate the source states for its stream (a DVD navigator's is measured from the
        // title) comes first: an MPEG-2 sequence header's rate is only the encoder's ceiling.
        const int64_t input = m_inStatedRate > 0                 ? m_inStatedRate
                              : m_in && m_in->bit_rate > 0 ? m_in->bit_rate
                                                           : kDefaultInputRate;
        return m_ratio > 0 ? std::max<int64_t>(input * m_ratio / 100, 100000) : input;
    }
    HRESULT BuildOutputType(CMediaType* mt) const;
    HRESULT Open();
    HRESULT OpenEncoder(const AVFrame& first);
    void Close();
    HRESULT Decode(const AVPacket* packet);
    HRESULT Encode(const AVFrame* frame);

    mutable std::mutex m_settingsLock;
    LONGLONG m_maxOutput = 0;
    LONGLONG m_streamSize = 0;
    LONG m_ratio = 100;
    int64_t m_inStatedRate = 0;   // the input type's dwBitRate; 0 when it states none
    std::atomic<LONGLONG> m_taken{0};   // input bytes since streaming began

    CodecParametersPtr m_in;
    REFERENCE_TIME m_inFrameTime = 0;
    CodecContextPtr m_decoder;
    CodecContextPtr m_encoder;
    FramePtr m_frame;
    PacketPtr m_packet = MakePacket();
    PacketPtr m_out = MakePacket();
    int64_t m_nextSlot = 0;
};

HRESULT CMpeg2Transcoder::BuildOutputType(CMediaType* mt) const
{
    mt->InitMediaType();
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (!vih)
        return E_OUTOFMEMORY;
    *vih = VIDEOINFOHEADER{};
    vih->rcSource = RECT{0, 0, m_in->width, m_in->height};
    vih->rcTarget = vih->rcSource;
    vih->AvgTimePerFrame = FrameDuration(Rate());
    const int64_t rate = TargetRate();
    vih->dwBitRate = static_cast<DWORD>(std::clamp<int64_t>(rate, 0, UINT32_MAX));
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = m_in->width;
    vih->bmiHeader.biHeight = m_in->height;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = 24;
    mt->SetType(&MEDIATYPE_Video);
    mt->SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
    mt->SetFormatType(&FORMAT_VideoInfo);
    mt->SetTemporalCompression(1);
    mt->SetVariableSize();
    CodecParametersPtr params(avcodec_parameters_alloc());
    if (!params || avcodec_parameters_copy(params.get(), m_in.get()) < 0)
        return E_OUTOFMEMORY;
    params->bit_rate = rate;
    av_freep(&params->extradata);
    params->extradata_size = 0;
    mt->pUnk = CreateCodecParametersHolder(params.get());
    return mt->pUnk ? S_OK : E_OUTOFMEMORY;
}

HRESULT CMpeg2Transcoder::Open()
{
    Close();
    if (!m_in)
        return VFW_E_NOT_CONNECTED;
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
    if (!decoder)
        return VFW_E_NO_TYPES;
    CodecContextPtr dec(avcodec_alloc_context3(decoder));
    if (!dec || avcodec_parameters_to_context(dec.get(), m_in.get()) < 0)
        return E_OUTOFMEMORY;
    dec->pkt_timebase = kRefTimeBase;
    if (avcodec_open2(dec.get(), decoder, nullptr) < 0)
        return E_FAIL;
    m_decoder = std::move(dec);
    m_frame = MakeFrame();
    m_nextSlot = 0;
    return m_frame && m_packet && m_out ? S_OK : E_OUTOFMEMORY;
}

// The encoder opens with the first picture, whose aspect the stream's parameters may not state.
HRESULT CMpeg2Transcoder::OpenEncoder(const AVFrame& first)
{
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
    if (!encoder)
        return VFW_E_NO_TYPES;
    CodecContextPtr enc(avcodec_alloc_context3(encoder));
    if (!enc)
        return E_OUTOFMEMORY;
    const AVRational rate = Rate();
    enc->width = m_in->width;
    enc->height = m_in->height;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->framerate = rate;
    enc->time_base = av_inv_q(rate);
    enc->sample_aspect_ratio = first.sample_aspect_ratio.num > 0 ? first.sample_aspect_ratio : m_in->sample_aspect_ratio;
    enc->thread_count = 0;
    const int64_t target = TargetRate();
    enc->bit_rate = target;
    enc->rc_max_rate = std::max<int64_t>(target, std::min<int64_t>(target * 3 / 2, 9000000));
    enc->rc_buffer_size = 1835008;
    // The rate control's drift allowance: one second of the target. FFmpeg's default is a
    // fixed 4,000,000 bits, which on a short or low-rate title is most of what it may spend, so
    // the first seconds went out near the quality floor and the title came out half as large
    // again as aimed (12 s at 0.42 Mbit/s: 0.96 MB for 0.63 MB); with one second the size stays
    // within a few percent of the aim (0.67 MB), while the VBV buffer still smooths the peaks.
    enc->bit_rate_tolerance = int(std::clamp<int64_t>(target, 1, INT32_MAX));
    enc->gop_size = 15;
    enc->max_b_frames = 2;
    if (m_in->field_order == AV_FIELD_TT || m_in->field_order == AV_FIELD_BB) {
        enc->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
        enc->field_order = m_in->field_order;
    }
    if (avcodec_open2(enc.get(), encoder, nullptr) < 0)
        return E_FAIL;
    m_encoder = std::move(enc);
    return S_OK;
}

void CMpeg2Transcoder::Close()
{
    m_decoder.reset();
    m_encoder.reset();
    m_frame.reset();
}

HRESULT CMpeg2Transcoder::Receive(IMediaSample* sample)
{
    if (!m_decoder)
        return VFW_E_WRONG_STATE;
    BYTE* data = nullptr;
    const LONG size = sample->GetActualDataLength();
    if (FAILED(sample->GetPointer(&data)) || !data || size <= 0)
        return S_OK;
    m_taken += size;
    av_packet_unref(m_packet.get());
    if (av_new_packet(m_packet.get(), size) < 0)
        return E_OUTOFMEMORY;
    std::memcpy(m_packet->data, data, size_t(size));
    REFERENCE_TIME start = 0, stop = 0;
    m_packet->pts = SUCCEEDED(sample->GetTime(&start, &stop)) ? start : AV_NOPTS_VALUE;
    const HRESULT hr = Decode(m_packet.get());
    av_packet_unref(m_packet.get());
    return hr;
}

HRESULT CMpeg2Transcoder::Decode(const AVPacket* packet)
{
    int err = avcodec_send_packet(m_decoder.get(), packet);
    if (err < 0 && err != AVERROR_EOF && err != AVERROR_INVALIDDATA)
        return S_OK; // a damaged picture is skipped
    for (;;) {
        err = avcodec_receive_frame(m_decoder.get(), m_frame.get());
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return S_OK;
        if (err < 0)
            return S_OK;
        if (!m_encoder) {
            const HRESULT opened = OpenEncoder(*m_frame);
            if (FAILED(opened)) {
                av_frame_unref(m_frame.get());
                return opened;
            }
        }
        // The picture's slot on the output's frame grid, by its time.
        int64_t slot = m_nextSlot;
        if (m_frame->best_effort_timestamp != AV_NOPTS_VALUE)
            slot = av_rescale_q_rnd(m_frame->best_effort_timestamp, kRefTimeBase, m_encoder->time_base,
                                    AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
        HRESULT hr = S_OK;
        if (slot >= m_nextSlot && m_frame->format == AV_PIX_FMT_YUV420P && m_frame->width == m_encoder->width &&
            m_frame->height == m_encoder->height) {
            m_frame->pts = slot;
            m_frame->pict_type = AV_PICTURE_TYPE_NONE;
            m_nextSlot = slot + 1;
            hr = Encode(m_frame.get());
        }
        av_frame_unref(m_frame.get());
        if (hr != S_OK)
            return hr;
    }
}

HRESULT CMpeg2Transcoder::Encode(const AVFrame* frame)
{
    return EncodeFrame(m_encoder.get(), frame, m_out.get(), nullptr, [this](const AVPacket* packet) {
        return DeliverPacket(m_pOutput, *packet, VideoPacketTimes(*packet, m_encoder->time_base, 1));
    });
}

} // namespace

CUnknown* CreateMpeg2Transcoder(IUnknown* outer, HRESULT* phr)
{
    if (phr)
        *phr = S_OK;
    return new CMpeg2Transcoder(outer);
}

} // namespace platform::dshow::ffmpeg
