// Video compressors on libavcodec. One class serves every video compressor of the table: it
// takes uncompressed video (IYUV, YV12, YUY2, RGB24, RGB32 in VIDEOINFOHEADER), converts it
// with libswscale to what the encoder wants (and to the chosen size), and delivers the
// packets with their presentation time as sample time and their decoding time as media time.
//
// The output type is worked out by opening the encoder with the current settings, so that it
// carries the codec's headers (extradata after the VIDEOINFOHEADER and the exact codec
// parameters in pUnk); a capability's type, which is only changed and given back, is not. Opening an encoder costs as much as encoding several pictures (Xvid
// clears tens of megabytes for a 720p picture), and building a graph asks for the type many
// times, so the type is kept until a setting changes, and the first run takes the encoder
// that was opened for it when it has not been used since.
#include "platform/dshow/ffmpeg/CodecMap.h"
#include "platform/dshow/ffmpeg/CodecTransform.h"
#include "platform/dshow/ffmpeg/EncoderInput.h"
#include "platform/dshow/ffmpeg/EncoderOutput.h"
#include "platform/dshow/ffmpeg/Encoders.h"
#include "platform/dshow/ffmpeg/SdVideoFilters.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

namespace platform::dshow::ffmpeg {

namespace {

constexpr LONGLONG kMinFrameInterval = UNITS / 120;
constexpr LONGLONG kMaxFrameInterval = UNITS * 10;
constexpr LONG kMinBitRate = 16000;
constexpr LONG kMaxBitRate = 100000000;
constexpr REFERENCE_TIME kPalFrame = 400000;
constexpr REFERENCE_TIME kNtscFrame = 333667;

class CVideoEncoder;

// IAMStreamConfig (CStreamConfigOutputPin), IAMVideoCompression, and the SD-Video encoder's
// property records.
class CVideoEncoderOutputPin final : public CStreamConfigOutputPin, public IAMVideoCompression, public IKsPropertySet {
public:
    CVideoEncoderOutputPin(CVideoEncoder* filter, HRESULT* phr);
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT put_KeyFrameRate(LONG rate) override;
    HRESULT get_KeyFrameRate(LONG* rate) override;
    HRESULT put_PFramesPerKeyFrame(LONG) override { return E_NOTIMPL; }
    HRESULT get_PFramesPerKeyFrame(LONG*) override { return E_NOTIMPL; }
    HRESULT put_Quality(double quality) override;
    HRESULT get_Quality(double* quality) override;
    HRESULT GetInfo(std::string* version, std::string* description, LONG* defaultKeyFrameRate,
                    LONG* defaultPFramesPerKey, double* defaultQuality, LONG* capabilities) override;

    // IKsPropertySet (the SD-Video encoder's records)
    HRESULT Set(REFGUID set, DWORD id, void* instance, DWORD instanceSize, void* data, DWORD size) override;
    HRESULT Get(REFGUID set, DWORD id, void* instance, DWORD instanceSize, void* data, DWORD size,
                DWORD* returned) override;
    HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) override;

private:
    CVideoEncoder* m_encoder;
};

class CVideoEncoder final : public CEncoderTransform, public IDVEnc {
public:
    CVideoEncoder(const VideoEncoderKind& kind, IUnknown* outer)
        : CEncoderTransform(kind.name, outer, kind.clsid), m_kind(kind)
    {
    }
    ~CVideoEncoder() override { CloseCodec(); }

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IDVEnc && m_kind.dv)
            return GetInterface(static_cast<IDVEnc*>(this), ppv);
        return CEncoderTransform::NonDelegatingQueryInterface(riid, ppv);
    }

    HRESULT CheckInputType(const CMediaType* mt) override;
    HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override;
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
    HRESULT GetMediaType(int position, CMediaType* mt) override;
    HRESULT Receive(IMediaSample* sample) override;
    HRESULT EndOfStream() override;

    bool HasStreamConfig() const override { return true; }
    HRESULT ChooseFormat(const AM_MEDIA_TYPE& mt) override;
    HRESULT CurrentFormat(CMediaType* mt) override;
    HRESULT CapabilityCount(int* count, int* capsSize) override;
    HRESULT Capability(int index, CMediaType* mt, BYTE* caps) override;

    // IDVEnc
    HRESULT get_IFormatResolution(int* videoFormat, int* dvFormat, int* resolution, BYTE fDVInfo,
                                  DVINFO* dvInfo) override;
    HRESULT put_IFormatResolution(int videoFormat, int dvFormat, int resolution, BYTE fDVInfo,
                                  DVINFO* dvInfo) override;

    const VideoEncoderKind& Kind() const { return m_kind; }
    // Settings: under the filter lock; refused while the output is connected.
    HRESULT ChangeSettings(const std::function<HRESULT()>& change);
    HRESULT BuildOutputType(CMediaType* mt);
    void FillCaps(VIDEO_STREAM_CONFIG_CAPS* caps);
    CCritSec* FilterLock() { return &m_csFilter; }

    LONG m_keyFrameRate = -1; // -1: the encoder's default
    double m_quality = -1;    // -1: the encoder's default
    // The SD-Video records: which one a set and property name (null: unsupported), its size.
    HRESULT SdRecord(REFGUID set, DWORD id, DWORD size, void** record);
    LONG BitRate() const { return m_bitRate; }
    void SetBitRate(LONG bitRate) { m_bitRate = bitRate; }

private:
    CTransformOutputPin* CreateOutputPin(HRESULT* phr) override { return new CVideoEncoderOutputPin(this, phr); }
    bool Pal() const;
    int OutWidth() const;
    int OutHeight() const;
    REFERENCE_TIME OutFrameTime() const;
    AVPixelFormat EncoderFormat(const AVCodec* codec) const;
    // A context set up for the current settings, not opened.
    HRESULT ConfigureEncoder(CodecContextPtr* out);
    HRESULT OpenEncoder(CodecContextPtr* out);
    // The output type described by ctx (its codec headers when it is open).
    HRESULT TypeOfContext(const AVCodecContext& ctx, CMediaType* mt);
    // The output type of the current settings without the codec's headers unless the kept
    // type has them: what a capability hands out to be changed and given back to SetFormat,
    // which reads only its header. Opening the encoder there cost a whole open (a 720p Xvid
    // open is a tenth of a second) that the setting given back then made stale.
    HRESULT SettingsType(CMediaType* mt);
    // Everything OpenEncoder reads besides the kind: two equal keys open the same encoder.
    struct OpenKey {
        int width = 0, height = 0;
        REFERENCE_TIME frameTime = 0;
        bool pal = false;
        LONG keyFrameRate = 0, bitRate = 0;
        double quality = 0;
        bool operator==(const OpenKey&) const = default;
    };
    OpenKey CurrentKey() const;
    bool TakeInputType(const CMediaType& mt) override { return InputOfType(mt, &m_in); }
    void ForgetInputType() override { m_in = InputFormat{}; }
    HRESULT OpenCodec() override;
    void CloseCodec() override;
    void Flushed() override;
    HRESULT Encode(const AVFrame* frame);

    VideoEncoderKind m_kind;
    InputFormat m_in;
    // Chosen through SetFormat (0: from the input) and IDVEnc.
    int m_chosenWidth = 0;
    int m_chosenHeight = 0;
    REFERENCE_TIME m_chosenFrameTime = 0;
    LONG m_bitRate = 0;
    int m_dvVideoFormat = 0; // 0: from the input's frame rate
    SdVideoDirectShowRecord m_sdCommon;
    SdVideoWords m_sdMpeg4;

    // The output type for m_typeKey, and the encoder opened to build it while no run has taken
    // it. Guarded by m_typeLock: pin enumerations ask for the type without the filter lock.
    std::mutex m_typeLock;
    std::optional<OpenKey> m_typeKey;
    CMediaType m_type;
    CodecContextPtr m_typeCtx;

    CodecContextPtr m_ctx;
    SwsContext* m_sws = nullptr;
    FramePtr m_frame;
    FramePtr m_borrowed; // a decoder's picture handed on by reference (see TakePicture)
    int64_t m_lastPts = INT64_MIN;
};

CVideoEncoderOutputPin::CVideoEncoderOutputPin(CVideoEncoder* filter, HRESULT* phr)
    : CStreamConfigOutputPin("video encoder output pin", filter, phr, "Out"), m_encoder(filter)
{
}

HRESULT CVideoEncoderOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (riid == IID_IAMVideoCompression)
        return GetInterface(static_cast<IAMVideoCompression*>(this), ppv);
    if (riid == IID_IKsPropertySet && m_encoder->Kind().sdVideo)
        return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    return CStreamConfigOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CVideoEncoder::SdRecord(REFGUID set, DWORD id, DWORD size, void** record)
{
    if (set == MX_KSPROPERTYSETID_Common) {
        if (id != MX_PROPERTY_COMMON_DIRECTSHOW)
            return E_PROP_ID_UNSUPPORTED;
        *record = &m_sdCommon;
        return size == sizeof m_sdCommon ? S_OK : E_INVALIDARG;
    }
    if (set == MX_KSPROPERTYSETID_Mpeg4VideoEncoder) {
        if (id != MX_PROPERTY_MPEG4VIDEOENC_PARAMETER)
            return E_PROP_ID_UNSUPPORTED;
        *record = &m_sdMpeg4;
        return size == sizeof m_sdMpeg4 ? S_OK : E_INVALIDARG;
    }
    return E_PROP_SET_UNSUPPORTED;
}

HRESULT CVideoEncoderOutputPin::Set(REFGUID set, DWORD id, void*, DWORD, void* data, DWORD size)
{
    void* record = nullptr;
    HRESULT hr = m_encoder->SdRecord(set, id, size, &record);
    if (FAILED(hr))
        return hr;
    if (!data)
        return E_POINTER;
    return m_encoder->ChangeSettings([&] {
        std::memcpy(record, data, size);
        // Word 0 of the encoder record is the bit rate in units of 400 bit/s.
        if (set == MX_KSPROPERTYSETID_Mpeg4VideoEncoder)
            m_encoder->SetBitRate(LONG(std::min<uint64_t>(uint64_t(static_cast<const uint32_t*>(data)[0]) * 400,
                                                          INT32_MAX)));
        return S_OK;
    });
}

HRESULT CVideoEncoderOutputPin::Get(REFGUID set, DWORD id, void*, DWORD, void* data, DWORD size, DWORD* returned)
{
    void* record = nullptr;
    HRESULT hr = m_encoder->SdRecord(set, id, size, &record);
    if (FAILED(hr))
        return hr;
    if (!data)
        return E_POINTER;
    CAutoLock lock(m_encoder->FilterLock());
    std::memcpy(data, record, size);
    if (set == MX_KSPROPERTYSETID_Mpeg4VideoEncoder)
        static_cast<uint32_t*>(data)[0] = uint32_t(std::max<LONG>(m_encoder->BitRate(), 0) / 400);
    if (returned)
        *returned = size;
    return S_OK;
}

HRESULT CVideoEncoderOutputPin::QuerySupported(REFGUID set, DWORD id, DWORD* support)
{
    void* record = nullptr;
    const DWORD size = set == MX_KSPROPERTYSETID_Common ? DWORD(sizeof(SdVideoDirectShowRecord)) : DWORD(sizeof(SdVideoWords));
    HRESULT hr = m_encoder->SdRecord(set, id, size, &record);
    if (SUCCEEDED(hr) && support)
        *support = KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET;
    return hr;
}

HRESULT CVideoEncoder::CurrentFormat(CMediaType* mt)
{
    CAutoLock lock(&m_csFilter);
    return BuildOutputType(mt);
}

HRESULT CVideoEncoder::CapabilityCount(int* count, int* capsSize)
{
    *count = 1;
    *capsSize = sizeof(VIDEO_STREAM_CONFIG_CAPS);
    return S_OK;
}

HRESULT CVideoEncoder::Capability(int index, CMediaType* mt, BYTE* caps)
{
    if (index != 0)
        return S_FALSE;
    CAutoLock lock(&m_csFilter);
    const HRESULT hr = SettingsType(mt);
    if (FAILED(hr))
        return hr;
    VIDEO_STREAM_CONFIG_CAPS c;
    FillCaps(&c);
    std::memcpy(caps, &c, sizeof c);
    return S_OK;
}

HRESULT CVideoEncoderOutputPin::put_KeyFrameRate(LONG rate)
{
    if (!(m_encoder->Kind().caps & CompressionCaps_CanKeyFrame)) {
        // An encoder whose every picture is a key frame (Motion JPEG) meets any key-frame rate;
        // refusing it failed the set-up that sets the rate with the quality.
        const AVCodecDescriptor* codec = avcodec_descriptor_get_by_name(m_encoder->Kind().encoder);
        return codec && (codec->props & AV_CODEC_PROP_INTRA_ONLY) ? S_OK : E_NOTIMPL;
    }
    return m_encoder->ChangeSettings([&] {
        m_encoder->m_keyFrameRate = rate < 0 ? -1 : rate;
        return S_OK;
    });
}

HRESULT CVideoEncoderOutputPin::get_KeyFrameRate(LONG* rate)
{
    if (!rate)
        return E_POINTER;
    CAutoLock lock(m_encoder->FilterLock());
    *rate = m_encoder->m_keyFrameRate < 0 ? m_encoder->Kind().defaultKeyFrameRate : m_encoder->m_keyFrameRate;
    return S_OK;
}

HRESULT CVideoEncoderOutputPin::put_Quality(double quality)
{
    if (!(m_encoder->Kind().caps & CompressionCaps_CanQuality))
        return E_NOTIMPL;
    if (quality > 1.0 || std::isnan(quality))
        return E_INVALIDARG;
    return m_encoder->ChangeSettings([&] {
        m_encoder->m_quality = quality < 0 ? -1 : quality;
        return S_OK;
    });
}

HRESULT CVideoEncoderOutputPin::get_Quality(double* quality)
{
    if (!quality)
        return E_POINTER;
    CAutoLock lock(m_encoder->FilterLock());
    *quality = m_encoder->m_quality < 0 ? m_encoder->Kind().defaultQuality : m_encoder->m_quality;
    return S_OK;
}

HRESULT CVideoEncoderOutputPin::GetInfo(std::string* version, std::string* description, LONG* defaultKeyFrameRate,
                                        LONG* defaultPFramesPerKey, double* defaultQuality, LONG* capabilities)
{
    const VideoEncoderKind& k = m_encoder->Kind();
    if (version)
        *version = std::string("libavcodec ") + AV_STRINGIFY(LIBAVCODEC_VERSION) + " " + k.encoder;
    if (description)
        *description = k.name;
    if (defaultKeyFrameRate)
        *defaultKeyFrameRate = k.defaultKeyFrameRate;
    if (defaultPFramesPerKey)
        *defaultPFramesPerKey = 0;
    if (defaultQuality)
        *defaultQuality = k.defaultQuality;
    if (capabilities)
        *capabilities = k.caps;
    return S_OK;
}

HRESULT CVideoEncoder::ChangeSettings(const std::function<HRESULT()>& change)
{
    CAutoLock lock(&m_csFilter);
    if (m_pOutput && m_pOutput->IsConnected())
        return VFW_E_ALREADY_CONNECTED;
    return change();
}

bool CVideoEncoder::Pal() const
{
    if (m_dvVideoFormat)
        return m_dvVideoFormat == DVENCODERVIDEOFORMAT_PAL;
    if (m_chosenHeight)
        return m_chosenHeight == 576;
    return m_inputSet && m_in.frameTime >= 380000;
}

int CVideoEncoder::OutWidth() const
{
    if (m_kind.dv)
        return 720;
    return m_chosenWidth ? m_chosenWidth : m_in.width;
}

int CVideoEncoder::OutHeight() const
{
    if (m_kind.dv)
        return Pal() ? 576 : 480;
    return m_chosenHeight ? m_chosenHeight : m_in.height;
}

REFERENCE_TIME CVideoEncoder::OutFrameTime() const
{
    if (m_kind.dv)
        return Pal() ? kPalFrame : kNtscFrame;
    if (m_chosenFrameTime > 0)
        return m_chosenFrameTime;
    return m_in.frameTime > 0 ? m_in.frameTime : kPalFrame;
}

AVPixelFormat CVideoEncoder::EncoderFormat(const AVCodec* codec) const
{
    if (m_kind.dv)
        return Pal() ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV411P;
    return codec->pix_fmts ? codec->pix_fmts[0] : AV_PIX_FMT_YUV420P;
}

HRESULT CVideoEncoder::ConfigureEncoder(CodecContextPtr* out)
{
    if (!m_inputSet)
        return VFW_E_NOT_CONNECTED;
    const AVCodec* codec = avcodec_find_encoder_by_name(m_kind.encoder);
    if (!codec)
        return VFW_E_NO_TYPES;
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx)
        return E_OUTOFMEMORY;
    ctx->width = OutWidth();
    ctx->height = OutHeight();
    ctx->pix_fmt = EncoderFormat(codec);
    const REFERENCE_TIME frameTime = OutFrameTime();
    AVRational rate = m_kind.dv ? (Pal() ? AVRational{25, 1} : AVRational{30000, 1001})
                                : av_d2q(double(UNITS) / double(frameTime), 65535);
    if (rate.num <= 0 || rate.den <= 0)
        rate = AVRational{25, 1};
    ctx->framerate = rate;
    ctx->time_base = av_inv_q(rate);
    ctx->sample_aspect_ratio = AVRational{1, 1};
    ctx->thread_count = 0; // as the command line: as many as the machine has
    if (m_kind.fourcc)
        ctx->codec_tag = m_kind.fourcc;
    if (m_kind.caps & CompressionCaps_CanKeyFrame) {
        if (m_keyFrameRate > 0)
            ctx->gop_size = m_keyFrameRate;
        else if (m_keyFrameRate == 0)
            ctx->gop_size = m_kind.defaultKeyFrameRate;
    }
    if ((m_kind.caps & CompressionCaps_CanCrunch) && m_bitRate > 0) {
        ctx->bit_rate = m_bitRate;
    } else if ((m_kind.caps & CompressionCaps_CanQuality) && m_quality >= 0) {
        const std::string name = m_kind.encoder;
        if (name == "libx264") {
            av_opt_set_double(ctx->priv_data, "crf", 51.0 * (1.0 - m_quality), 0);
        } else {
            // Quantiser scale: 31 (worst) .. 1 (best); Theora's quality runs 0..10.
            const double q = name == "libtheora" ? 10.0 * m_quality : 31.0 - 30.0 * m_quality;
            ctx->flags |= AV_CODEC_FLAG_QSCALE;
            ctx->global_quality = static_cast<int>(std::lround(FF_QP2LAMBDA * q));
        }
    }
    if (std::string(m_kind.encoder) == "mjpeg")
        ctx->color_range = AVCOL_RANGE_JPEG;
    // H.264's parameter sets go into the format block, as containers that store them once
    // (Matroska, MP4) need; the muxer refused a stream that carried them only in band.
    if (std::string(m_kind.encoder) == "libx264")
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    *out = std::move(ctx);
    return S_OK;
}

HRESULT CVideoEncoder::OpenEncoder(CodecContextPtr* out)
{
    CodecContextPtr ctx;
    const HRESULT hr = ConfigureEncoder(&ctx);
    if (FAILED(hr))
        return hr;
    const int err = avcodec_open2(ctx.get(), ctx->codec, nullptr);
    if (err < 0) {
        LogMessage("%s: the encoder %s did not open: %s", m_kind.name, m_kind.encoder, AvErrorText(err).c_str());
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    *out = std::move(ctx);
    return S_OK;
}

CVideoEncoder::OpenKey CVideoEncoder::CurrentKey() const
{
    return OpenKey{OutWidth(), OutHeight(), OutFrameTime(), Pal(), m_keyFrameRate, m_bitRate, m_quality};
}

HRESULT CVideoEncoder::BuildOutputType(CMediaType* mt)
{
    std::lock_guard<std::mutex> lock(m_typeLock);
    if (m_inputSet && m_typeKey == CurrentKey())
        return mt->Set(m_type);
    m_typeKey.reset();
    m_typeCtx.reset();
    CodecContextPtr ctx;
    HRESULT hr = OpenEncoder(&ctx);
    if (FAILED(hr))
        return hr;
    hr = TypeOfContext(*ctx, mt);
    if (FAILED(hr) || FAILED(m_type.Set(*mt)))
        return hr;
    m_typeKey = CurrentKey();
    m_typeCtx = std::move(ctx);
    return S_OK;
}

HRESULT CVideoEncoder::SettingsType(CMediaType* mt)
{
    {
        std::lock_guard<std::mutex> lock(m_typeLock);
        if (m_inputSet && m_typeKey == CurrentKey())
            return mt->Set(m_type);
    }
    CodecContextPtr ctx;
    const HRESULT hr = ConfigureEncoder(&ctx);
    return FAILED(hr) ? hr : TypeOfContext(*ctx, mt);
}

HRESULT CVideoEncoder::TypeOfContext(const AVCodecContext& ctx, CMediaType* mt)
{
    const size_t extra = ctx.extradata_size > 0 ? static_cast<size_t>(ctx.extradata_size) : 0;
    mt->InitMediaType();
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER) + extra));
    if (!vih)
        return E_OUTOFMEMORY;
    *vih = VIDEOINFOHEADER{};
    vih->rcSource = RECT{0, 0, ctx.width, ctx.height};
    vih->rcTarget = vih->rcSource;
    vih->AvgTimePerFrame = m_kind.dv ? OutFrameTime() : av_rescale_q(1, ctx.time_base, kRefTimeBase);
    vih->dwBitRate = static_cast<DWORD>(std::clamp<int64_t>(ctx.bit_rate, 0, UINT32_MAX));
    vih->bmiHeader.biSize = static_cast<DWORD>(sizeof(BITMAPINFOHEADER) + extra);
    vih->bmiHeader.biWidth = ctx.width;
    vih->bmiHeader.biHeight = ctx.height;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = 24;
    vih->bmiHeader.biCompression = m_kind.fourcc;
    vih->bmiHeader.biSizeImage = static_cast<DWORD>(ctx.width * ctx.height * 3);
    if (extra)
        std::memcpy(reinterpret_cast<BYTE*>(vih) + sizeof(VIDEOINFOHEADER), ctx.extradata, extra);
    mt->SetType(&MEDIATYPE_Video);
    const GUID subtype = FourCCMap(m_kind.fourcc);
    mt->SetSubtype(&subtype);
    mt->SetFormatType(&FORMAT_VideoInfo);
    mt->SetTemporalCompression(1);
    mt->SetVariableSize();
    return CarryCodecParameters(ctx, m_kind.fourcc, mt);
}

void CVideoEncoder::FillCaps(VIDEO_STREAM_CONFIG_CAPS* c)
{
    *c = VIDEO_STREAM_CONFIG_CAPS{};
    c->guid = FORMAT_VideoInfo;
    c->InputSize = SIZE{m_in.width, m_in.height};
    if (m_kind.dv) {
        c->MinOutputSize = SIZE{720, 480};
        c->MaxOutputSize = SIZE{720, 576};
        c->OutputGranularityY = 96;
        c->MinFrameInterval = kNtscFrame;
        c->MaxFrameInterval = kPalFrame;
        c->MinBitsPerSecond = c->MaxBitsPerSecond = 25000000;
        return;
    }
    c->MinOutputSize = SIZE{kMinSize, kMinSize};
    c->MaxOutputSize = SIZE{kMaxSize, kMaxSize};
    c->OutputGranularityX = c->OutputGranularityY = 2;
    c->MinFrameInterval = kMinFrameInterval;
    c->MaxFrameInterval = kMaxFrameInterval;
    if (m_kind.caps & CompressionCaps_CanCrunch) {
        c->MinBitsPerSecond = kMinBitRate;
        c->MaxBitsPerSecond = kMaxBitRate;
    }
}

HRESULT CVideoEncoder::ChooseFormat(const AM_MEDIA_TYPE& mt)
{
    if (mt.majortype != MEDIATYPE_Video || mt.subtype != FourCCMap(m_kind.fourcc) ||
        mt.formattype != FORMAT_VideoInfo || !mt.pbFormat || mt.cbFormat < sizeof(VIDEOINFOHEADER))
        return VFW_E_INVALIDMEDIATYPE;
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
    const LONG w = vih->bmiHeader.biWidth;
    const LONG h = vih->bmiHeader.biHeight < 0 ? -vih->bmiHeader.biHeight : vih->bmiHeader.biHeight;
    const REFERENCE_TIME frame = vih->AvgTimePerFrame;
    const LONG bitRate = static_cast<LONG>(std::min<DWORD>(vih->dwBitRate, INT32_MAX));
    if (m_kind.dv) {
        if (w != 720 || (h != 576 && h != 480))
            return VFW_E_TYPE_NOT_ACCEPTED;
        if (frame != 0 && frame != (h == 576 ? kPalFrame : kNtscFrame) && frame != (h == 576 ? kPalFrame : 333666))
            return VFW_E_TYPE_NOT_ACCEPTED;
    } else {
        if (w < kMinSize || w > kMaxSize || h < kMinSize || h > kMaxSize || (w % 2) || (h % 2))
            return VFW_E_TYPE_NOT_ACCEPTED;
        if (frame != 0 && (frame < kMinFrameInterval || frame > kMaxFrameInterval))
            return VFW_E_TYPE_NOT_ACCEPTED;
        if (bitRate != 0 && (m_kind.caps & CompressionCaps_CanCrunch) && (bitRate < kMinBitRate || bitRate > kMaxBitRate))
            return VFW_E_TYPE_NOT_ACCEPTED;
    }
    return ChangeSettings([&] {
        m_chosenWidth = w;
        m_chosenHeight = h;
        m_chosenFrameTime = frame;
        if (m_kind.caps & CompressionCaps_CanCrunch)
            m_bitRate = bitRate;
        if (m_kind.dv)
            m_dvVideoFormat = h == 576 ? DVENCODERVIDEOFORMAT_PAL : DVENCODERVIDEOFORMAT_NTSC;
        return S_OK;
    });
}

HRESULT CVideoEncoder::get_IFormatResolution(int* videoFormat, int* dvFormat, int* resolution, BYTE fDVInfo,
                                             DVINFO* dvInfo)
{
    CAutoLock lock(&m_csFilter);
    if (videoFormat)
        *videoFormat = Pal() ? DVENCODERVIDEOFORMAT_PAL : DVENCODERVIDEOFORMAT_NTSC;
    if (dvFormat)
        *dvFormat = DVENCODERFORMAT_DVSD;
    if (resolution)
        *resolution = DVENCODERRESOLUTION_720x480;
    if (fDVInfo) {
        if (!dvInfo)
            return E_POINTER;
        *dvInfo = DVINFO{};
    }
    return S_OK;
}

HRESULT CVideoEncoder::put_IFormatResolution(int videoFormat, int dvFormat, int resolution, BYTE, DVINFO*)
{
    if ((videoFormat != DVENCODERVIDEOFORMAT_PAL && videoFormat != DVENCODERVIDEOFORMAT_NTSC) ||
        dvFormat != DVENCODERFORMAT_DVSD || resolution != DVENCODERRESOLUTION_720x480)
        return E_INVALIDARG;
    return ChangeSettings([&] {
        m_dvVideoFormat = videoFormat;
        m_chosenWidth = m_chosenHeight = 0;
        m_chosenFrameTime = 0;
        return S_OK;
    });
}

HRESULT CVideoEncoder::CheckInputType(const CMediaType* mt)
{
    InputFormat f;
    return mt && InputOfType(*mt, &f) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CVideoEncoder::GetMediaType(int position, CMediaType* mt)
{
    if (position < 0)
        return E_INVALIDARG;
    if (position > 0 || !m_inputSet)
        return VFW_S_NO_MORE_ITEMS;
    return BuildOutputType(mt);
}

HRESULT CVideoEncoder::CheckTransform(const CMediaType*, const CMediaType* out)
{
    if (!out || out->majortype != MEDIATYPE_Video || out->subtype != FourCCMap(m_kind.fourcc) ||
        out->formattype != FORMAT_VideoInfo || !out->pbFormat || out->cbFormat < sizeof(VIDEOINFOHEADER))
        return VFW_E_TYPE_NOT_ACCEPTED;
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(out->pbFormat);
    return vih->bmiHeader.biWidth == OutWidth() && std::abs(vih->bmiHeader.biHeight) == OutHeight()
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CVideoEncoder::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request)
{
    // A compressed picture stays below the raw one at four bytes a pixel, plus room for headers.
    return SetOutputBuffers(allocator, request, 4, OutWidth() * OutHeight() * 4 + 65536);
}

HRESULT CVideoEncoder::OpenCodec()
{
    CloseCodec();
    HRESULT hr = S_OK;
    {
        std::lock_guard<std::mutex> lock(m_typeLock);
        if (m_typeCtx && m_typeKey == CurrentKey())
            m_ctx = std::move(m_typeCtx);
        m_typeCtx.reset();
    }
    if (!m_ctx)
        hr = OpenEncoder(&m_ctx);
    if (FAILED(hr))
        return hr;
    m_frame = MakeFrame();
    m_borrowed = MakeFrame();
    if (!m_frame || !m_borrowed || !m_packet)
        return E_OUTOFMEMORY;
    hr = OpenScaler(m_in, *m_ctx, &m_sws, m_frame.get());
    if (FAILED(hr))
        return hr;
    m_lastPts = INT64_MIN;
    return S_OK;
}

void CVideoEncoder::CloseCodec()
{
    m_ctx.reset();
    sws_freeContext(m_sws);
    m_sws = nullptr;
    m_frame.reset();
    m_borrowed.reset();
}

HRESULT CVideoEncoder::Receive(IMediaSample* sample)
{
    if (!m_ctx || !m_sws)
        return VFW_E_WRONG_STATE;
    AVFrame* picture = nullptr;
    const HRESULT taken = TakePicture(sample, m_in, m_sws, *m_ctx, m_frame.get(), m_borrowed.get(), &picture);
    if (taken == S_FALSE) {
        NotifyEvent(EC_STREAM_ERROR_STILLPLAYING, VFW_E_SIZENOTSET, 0);
        return S_OK; // a short picture is skipped, never read past its end
    }
    if (FAILED(taken))
        return taken;

    REFERENCE_TIME start = 0, stop = 0;
    int64_t pts = m_lastPts == INT64_MIN ? 0 : m_lastPts + 1;
    if (SUCCEEDED(sample->GetTime(&start, &stop))) {
        const int64_t fromTime = av_rescale_q(start, kRefTimeBase, m_ctx->time_base);
        if (m_lastPts == INT64_MIN || fromTime > m_lastPts)
            pts = fromTime;
    }
    m_lastPts = pts;
    picture->pts = pts;
    picture->pict_type = AV_PICTURE_TYPE_NONE;
    const HRESULT hr = Encode(picture);
    // The encoder keeps its own reference where it needs the picture longer.
    av_frame_unref(m_borrowed.get());
    return hr;
}

HRESULT CVideoEncoder::Encode(const AVFrame* frame)
{
    return EncodeLogged(m_ctx.get(), frame, [this](const AVPacket* packet) {
        const int64_t duration = packet->duration > 0 ? packet->duration : 1;
        return DeliverPacket(m_pOutput, *packet, VideoPacketTimes(*packet, m_ctx->time_base, duration));
    });
}

HRESULT CVideoEncoder::EndOfStream()
{
    if (m_ctx)
        Encode(nullptr);
    return CTransformFilter::EndOfStream();
}

void CVideoEncoder::Flushed()
{
    // Encoders cannot forget what they hold: the next run of pictures starts a new one.
    if (m_ctx)
        OpenCodec();
}

} // namespace

CUnknown* CreateVideoEncoder(const VideoEncoderKind& kind, IUnknown* outer, HRESULT* phr)
{
    if (phr)
        *phr = S_OK;
    return new CVideoEncoder(kind, outer);
}

} // namespace platform::dshow::ffmpeg
