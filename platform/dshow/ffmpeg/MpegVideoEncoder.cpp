// The Elecard video encoder of this layer (MpegFilters.h): uncompressed video in, MPEG-1 or
// MPEG-2 video out, steered through its module configuration only. Pictures are scaled to the
// preset's size and placed on the output's frame grid by their times (a picture is dropped when
// its slot is taken, repeated when slots were skipped), as a disc's fixed rate needs.
#include "platform/dshow/Transform.h"
#include "platform/dshow/ffmpeg/CodecMap.h"
#include "platform/dshow/ffmpeg/EncoderInput.h"
#include "platform/dshow/ffmpeg/EncoderOutput.h"
#include "platform/dshow/ffmpeg/MpegFilters.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace platform::dshow::ffmpeg {

namespace {

using platform::com::VARIANT;
using platform::com::VT_INT;
using platform::com::VT_R8;

// MPEG-1's pixel aspect codes as the height/width ratio of one pixel.
constexpr double kMpeg1PixelAspect[15] = {0,      1.0,    0.6735, 0.7031, 0.7615, 0.8055, 0.8437, 0.8935,
                                          0.9157, 0.9815, 1.0255, 1.0695, 1.0950, 1.1575, 1.2015};

// The numbers are the values of EMC_PRESET itself, and ValidPreset tests the range from kMpeg1 to
// kDvd, so they must stay contiguous with these two at the ends.
enum Preset { kMpeg1 = 0, kVcd = 1, kMpeg2 = 2, kSvcd = 3, kDvd = 4 };

// What one run encodes with, worked out from the committed parameters and the input.
struct Plan {
    bool mpeg1 = false;
    int width = 0;
    int height = 0;
    // Stands when neither the input's frame time nor a video format gives a rate.
    AVRational rate{25, 1};
    int64_t bitRate = 0;
    int64_t maxRate = 0;
    int64_t minRate = 0;
    // In bits; 0 while no peak rate is known, and OpenCodec then sets no initial fill either.
    int bufferSize = 0;
    int gop = 12;
    int bFrames = 2;
    bool closedGop = false;
    // 0 leaves the codec's own range in place.
    int meRange = 0;
    bool rdDecision = false;
    bool sceneChange = true;
    bool interlaced = false;
    bool topFirst = true;
    AVRational sar{1, 1};
    // 0 encodes in one go, 1 writes the statistics file, 2 reads it back.
    int pass = 0;
    bool scanOffsets = false;   // SVCD players seek through scan offsets in the user data
};

// These checks read the union directly, lVal or dblVal, so each has to be attached to a parameter
// registered with the matching type in the constructor.
bool ValidPreset(const VARIANT& v) { return v.lVal >= kMpeg1 && v.lVal <= kDvd; }
bool ValidVideoFormat(const VARIANT& v) { return v.lVal >= 0 && v.lVal <= 2; }
bool ValidPass(const VARIANT& v) { return v.lVal >= 0 && v.lVal <= 2; }
// Zero passes because MakePlan takes it as "not set": the average then falls back to the preset's
// rate.
bool ValidRate(const VARIANT& v) { return v.dblVal >= 0 && v.dblVal <= 100e6; }
bool NotNegative(const VARIANT& v) { return v.lVal >= 0; }

// Type negotiation works on a fresh MakePlan each time, so it follows the configuration as it
// stands. StartStreaming freezes one plan in m_plan and opens the codec with it; Receive then
// scales and feeds pictures, and Encode delivers the packets. EndOfStream drains the codec, and
// StopStreaming closes it.
class CMpegVideoEncoder final : public CTransformFilter {
public:
    explicit CMpegVideoEncoder(IUnknown* outer) : CTransformFilter("Elecard Video Encoder", outer, CLSID_EM2VE)
    {
        InitLibav();
        m_config = std::make_unique<CModuleParams>(
            GetOwner(), std::vector<CModuleParams::Known>{
                            {EMC_PRESET, VT_INT},         {EM2VE_VideoFormat, VT_INT},
                            {EMC_ASPECT_RATIO, VT_INT},   {EMC_BITRATE_MODE, VT_INT},
                            {EMC_BITRATE_AVG, VT_R8},     {EMC_BITRATE_MAX, VT_R8},
                            {EMC_BITRATE_MIN, VT_R8},     {EMC_GOP_LENGTH, VT_INT},
                            {EMC_GOP_BCOUNT, VT_INT},     {EM2VE_ClosedGOP_Interval, VT_INT},
                            {EM2VE_ME_Range, VT_INT},     {EM2VE_ME_Level, VT_INT},
                            {EM2VE_SCD, VT_INT},          {EM2VE_ProgSeq, VT_INT},
                            {EM2VE_ProgFrame, VT_INT},    {EM2VE_TopFirst, VT_INT},
                            {EMC_BITRATE_PASS, VT_INT},
                        });
        m_config->SetCheck(EMC_PRESET, &ValidPreset);
        m_config->SetCheck(EM2VE_VideoFormat, &ValidVideoFormat);
        m_config->SetCheck(EMC_BITRATE_PASS, &ValidPass);
        for (const GUID& g : {EMC_BITRATE_AVG, EMC_BITRATE_MAX, EMC_BITRATE_MIN})
            m_config->SetCheck(g, &ValidRate);
        // The parameters left without a check need none: MakePlan only compares them with known
        // values or ranges, and other numbers take the default branch.
        for (const GUID& g : {EMC_GOP_LENGTH, EMC_GOP_BCOUNT, EM2VE_ClosedGOP_Interval, EM2VE_ME_Range})
            m_config->SetCheck(g, &NotNegative);
    }
    ~CMpegVideoEncoder() override
    {
        // Closing comes first, since a first pass still holds the statistics file open. The
        // removal here covers a job whose second pass never ran.
        CloseCodec();
        RemoveStats();
    }

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IModuleConfig)
            return GetInterface(static_cast<IModuleConfig*>(m_config.get()), ppv);
        return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
    }

    HRESULT CheckInputType(const CMediaType* mt) override
    {
        // Parsed into a local, so that merely proposing a type leaves the m_in of the current
        // connection alone.
        InputFormat f;
        return mt && InputOfType(*mt, &f) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* mt) override
    {
        if (direction == PINDIR_INPUT) {
            if (!InputOfType(*mt, &m_in))
                return VFW_E_TYPE_NOT_ACCEPTED;
            m_inputSet = true;
        }
        return S_OK;
    }
    HRESULT BreakConnect(PIN_DIRECTION direction) override
    {
        if (direction == PINDIR_INPUT) {
            CloseCodec();
            m_inputSet = false;
        }
        return S_OK;
    }
    HRESULT GetMediaType(int position, CMediaType* mt) override
    {
        if (position < 0)
            return E_INVALIDARG;
        if (position > 0 || !m_inputSet)
            return VFW_S_NO_MORE_ITEMS;
        // One type is offered, and only once the input is known, because size and rate may come
        // from it.
        return BuildOutputType(MakePlan(), mt);
    }
    HRESULT CheckTransform(const CMediaType*, const CMediaType* out) override
    {
        if (!out || out->majortype != MEDIATYPE_Video || !m_inputSet)
            return VFW_E_TYPE_NOT_ACCEPTED;
        const Plan plan = MakePlan();
        // Has to be the same choice as in BuildOutputType, or the filter would refuse the type it
        // offers itself.
        const GUID subtype = plan.mpeg1 ? MEDIASUBTYPE_MPEG1Payload : MEDIASUBTYPE_MPEG2_VIDEO;
        return out->subtype == subtype ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override
    {
        const Plan plan = MakePlan();
        // Twice the size of a raw 4:2:0 picture plus 64 KiB: for 720x576 that is 1244160 + 65536 =
        // 1309696 bytes per buffer.
        return SetOutputBuffers(allocator, request, 4, plan.width * plan.height * 3 + 65536);
    }
    HRESULT StartStreaming() override { return OpenCodec(); }
    HRESULT StopStreaming() override
    {
        // Taken from the plan the run was started with, not from the configuration, which may name
        // another pass by now.
        const int pass = m_plan.pass;
        CloseCodec();
        if (pass == 2)
            RemoveStats(); // the second pass has used them: nothing outlives the job
        return S_OK;
    }
    HRESULT Receive(IMediaSample* sample) override;
    HRESULT EndOfStream() override
    {
        {
            CAutoLock lock(&m_csReceive);
            // A null frame tells the encoder that no more pictures come, so it gives out those it
            // still holds for reordering. This must be done before the end of stream goes
            // downstream.
            if (m_ctx)
                Encode(nullptr);
            FlushStats();
        }
        return CTransformFilter::EndOfStream();
    }
    HRESULT EndFlush() override
    {
        {
            CAutoLock lock(&m_csReceive);
            // A drained encoder takes no more pictures, and pictures from before the flush must
            // not be mixed with later ones, so the codec is opened afresh. The frame grid restarts
            // at 0, and a first pass starts its statistics file over.
            if (m_ctx)
                OpenCodec();
        }
        return CTransformFilter::EndFlush();
    }

private:
    Plan MakePlan() const;
    HRESULT BuildOutputType(const Plan& plan, CMediaType* mt) const;
    HRESULT OpenCodec();
    void CloseCodec();
    HRESULT Encode(const AVFrame* frame);
    void FlushStats();
    void RemoveStats();

    std::unique_ptr<CModuleParams> m_config;
    InputFormat m_in;
    bool m_inputSet = false;

    Plan m_plan;
    CodecContextPtr m_ctx;
    SwsContext* m_sws = nullptr;
    FramePtr m_frame;
    PacketPtr m_packet = MakePacket();
    // Counted in units of the codec's time base, so a slot number is also the picture's pts.
    int64_t m_nextSlot = 0;   // the next free slot of the output's frame grid

    // Outlives the codec on purpose: pass 1 and pass 2 are two runs of the same filter object, and
    // the path is what links them.
    std::string m_statsPath;  // the two-pass statistics (the user's temporary folder)
    std::string m_statsIn;    // pass 2: what pass 1 wrote, alive while the encoder is open
    std::FILE* m_statsOut = nullptr;
};

// Depends only on the committed parameters and m_in and changes nothing, so it can be called at
// any time. The order matters: the preset sets size, buffer and disc peak first, then the rates
// are settled, and the buffer is derived from the peak only if still unset.
Plan CMpegVideoEncoder::MakePlan() const
{
    Plan p;
    const CModuleParams& c = *m_config;
    const int preset = c.Int(EMC_PRESET).value_or(kMpeg2);
    const int format = c.Int(EM2VE_VideoFormat).value_or(0); // 1 PAL, 2 NTSC
    const bool pal = format == 1;
    p.mpeg1 = preset == kMpeg1 || preset == kVcd;
    p.width = m_in.width;
    p.height = m_in.height;
    // The frame time is in 100 ns units: 400000 gives 10000000 / 400000 = 25 pictures a second. A
    // chosen video format overrides this below.
    if (m_in.frameTime > 0)
        p.rate = av_d2q(double(UNITS) / double(m_in.frameTime), 100000);
    if (format != 0)
        p.rate = pal ? AVRational{25, 1} : AVRational{30000, 1001};
    // The disc's size and limits need a video format as well, since the number of lines depends on
    // it. A disc preset without one keeps the input's size and takes only its codec and fallback
    // bit rate from the preset.
    const bool disc = (preset == kVcd || preset == kSvcd || preset == kDvd) && format != 0;
    int64_t discMaxRate = 0; // the disc's peak video rate
    if (disc) {
        const int lines = pal ? 576 : 480;
        switch (preset) {
        case kVcd:
            p.width = 352;
            // A quarter-size picture: 288 lines for PAL, 240 for NTSC.
            p.height = lines / 2;
            p.bufferSize = 327680;
            discMaxRate = 1150000;
            break;
        case kSvcd:
            p.width = 480;
            p.height = lines;
            p.bufferSize = 1835008;
            p.scanOffsets = true;
            discMaxRate = 2646848;
            break;
        default:
            p.width = 720;
            p.height = lines;
            p.bufferSize = 1835008;
            discMaxRate = 9000000;
            break;
        }
    }
    const int64_t fallback = preset == kVcd ? 1150000 : preset == kSvcd ? 2520000 : p.mpeg1 ? 1150000 : 4000000;
    p.bitRate = int64_t(c.Double(EMC_BITRATE_AVG).value_or(0));
    if (p.bitRate <= 0)
        p.bitRate = fallback;
    // Mode 1, also assumed when nothing is set, is a constant rate: the three rates are equal and
    // the configured maximum and minimum are ignored.
    if (c.Int(EMC_BITRATE_MODE).value_or(1) == 1) {
        p.minRate = p.maxRate = p.bitRate;
    } else {
        p.maxRate = int64_t(c.Double(EMC_BITRATE_MAX).value_or(0));
        p.minRate = int64_t(c.Double(EMC_BITRATE_MIN).value_or(0));
        // The average wins over limits that contradict it. With an average of 4000000, a maximum
        // of 3000000 is raised to 4000000 and a minimum of 5000000 becomes 0; a maximum of 0 still
        // means no peak given.
        if (p.maxRate > 0 && p.maxRate < p.bitRate)
            p.maxRate = p.bitRate;
        if (p.minRate > p.bitRate)
            p.minRate = 0;
    }
    // A variable rate without a peak on a disc: the disc's peak, since its rate buffer holds
    // the stream only up to that rate (and the encoder refuses a buffer without a peak).
    if (p.maxRate <= 0 && discMaxRate > 0)
        p.maxRate = std::max(discMaxRate, p.bitRate);
    if (p.bufferSize == 0 && p.maxRate > 0) {
        // Half a second at the peak rate, within what the stream's rate buffer field holds.
        const int64_t most = p.mpeg1 ? 16 * 1024 * 1023 : 1835008;
        // MPEG-2 at a peak of 4000000 would get 2000000 and is cut to 1835008; a peak of 500000
        // would get 250000 and is raised to 327680.
        p.bufferSize = int(std::clamp<int64_t>(p.maxRate / 2, 327680, most));
    }
    // A length of 0 counts as not set. The disc defaults both last about 0.6 s (15 pictures at 25,
    // 18 at 29.97); without a disc the plan's 12 stays.
    if (const auto gop = c.Int(EMC_GOP_LENGTH); gop && *gop > 0)
        p.gop = std::min<LONG>(*gop, 300);
    else if (disc)
        p.gop = pal ? 15 : 18;
    if (const auto b = c.Int(EMC_GOP_BCOUNT))
        p.bFrames = std::clamp<LONG>(*b, 0, 8);
    // A group needs at least one picture that is not a B-picture: a length of 2 allows one
    // B-picture, a length of 1 none.
    p.bFrames = std::min(p.bFrames, std::max(p.gop - 1, 0));
    // The interval serves only as a switch: any value above 0 closes every group.
    p.closedGop = c.Int(EM2VE_ClosedGOP_Interval).value_or(0) > 0;
    p.meRange = c.Int(EM2VE_ME_Range).value_or(0);
    p.rdDecision = c.Int(EM2VE_ME_Level).value_or(0) >= 8;
    p.sceneChange = c.Int(EM2VE_SCD).value_or(1) != 0;
    const bool progressiveSequence = c.Int(EM2VE_ProgSeq).value_or(0) == 1;
    const bool progressiveFrame = c.Int(EM2VE_ProgFrame).value_or(1) != 0;
    // With nothing configured the output is progressive. Interlaced coding takes MPEG-2,
    // EM2VE_ProgFrame set to 0 and EM2VE_ProgSeq other than 1.
    p.interlaced = !p.mpeg1 && !progressiveSequence && !progressiveFrame;
    p.topFirst = c.Int(EM2VE_TopFirst).value_or(1) != 0;
    const int aspect = c.Int(EMC_ASPECT_RATIO).value_or(0);
    if (p.mpeg1) {
        // The table holds height/width while libavcodec wants width/height, hence the inverse:
        // code 8 gives 1 / 0.9157, about 1.092. Code 0 is kept out because its entry would divide
        // by zero.
        if (aspect >= 1 && aspect <= 14)
            p.sar = av_d2q(1.0 / kMpeg1PixelAspect[aspect], 10000);
    } else {
        // For MPEG-2 the parameter states the shape of the whole picture, so the pixel's shape is
        // worked out from the size: 16:9 at 720x576 gives (16 * 576) / (9 * 720) = 64/45. Other
        // codes leave square pixels.
        AVRational dar{0, 1};
        switch (aspect) {
        case 2: dar = {4, 3}; break;
        case 3: dar = {16, 9}; break;
        case 4: dar = {221, 100}; break;
        default: break;
        }
        if (dar.num > 0)
            av_reduce(&p.sar.num, &p.sar.den, int64_t(dar.num) * p.height, int64_t(dar.den) * p.width, 65535);
    }
    p.pass = c.Int(EMC_BITRATE_PASS).value_or(0);
    return p;
}

// Describes the stream twice, as a VIDEOINFOHEADER and as libavcodec parameters attached through
// pUnk, which also carry what the header has no field for, such as pixel aspect and field order.
// Both come from the same plan and must agree.
HRESULT CMpegVideoEncoder::BuildOutputType(const Plan& plan, CMediaType* mt) const
{
    mt->InitMediaType();
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (!vih)
        return E_OUTOFMEMORY;
    *vih = VIDEOINFOHEADER{};
    vih->rcSource = RECT{0, 0, plan.width, plan.height};
    vih->rcTarget = vih->rcSource;
    vih->AvgTimePerFrame = FrameDuration(plan.rate);
    // The header's field has 32 bits, so a larger rate is capped instead of wrapping round.
    vih->dwBitRate = static_cast<DWORD>(std::clamp<int64_t>(plan.bitRate, 0, UINT32_MAX));
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = plan.width;
    vih->bmiHeader.biHeight = plan.height;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = 24;
    mt->SetType(&MEDIATYPE_Video);
    const GUID subtype = plan.mpeg1 ? MEDIASUBTYPE_MPEG1Payload : MEDIASUBTYPE_MPEG2_VIDEO;
    mt->SetSubtype(&subtype);
    mt->SetFormatType(&FORMAT_VideoInfo);
    mt->SetTemporalCompression(1);
    mt->SetVariableSize();
    CodecParametersPtr params(avcodec_parameters_alloc());
    if (!params)
        return E_OUTOFMEMORY;
    params->codec_type = AVMEDIA_TYPE_VIDEO;
    params->codec_id = plan.mpeg1 ? AV_CODEC_ID_MPEG1VIDEO : AV_CODEC_ID_MPEG2VIDEO;
    params->width = plan.width;
    params->height = plan.height;
    params->format = AV_PIX_FMT_YUV420P;
    params->bit_rate = plan.bitRate;
    params->sample_aspect_ratio = plan.sar;
    params->field_order = plan.interlaced ? (plan.topFirst ? AV_FIELD_TT : AV_FIELD_BB) : AV_FIELD_PROGRESSIVE;
    // MPEG-1 and MPEG-2 reorder by one picture, however many B-pictures stand in a row.
    params->video_delay = plan.bFrames > 0 ? 1 : 0;
    mt->pUnk = CreateCodecParametersHolder(params.get());
    return mt->pUnk ? S_OK : E_OUTOFMEMORY;
}

// Can be called with a codec already open, as EndFlush does. The context stays local until
// avcodec_open2 succeeds, so a failure up to there leaves m_ctx null; statistics already opened
// are released by the next CloseCodec.
HRESULT CMpegVideoEncoder::OpenCodec()
{
    CloseCodec();
    if (!m_inputSet)
        return VFW_E_NOT_CONNECTED;
    m_plan = MakePlan();
    const Plan& p = m_plan;
    const AVCodec* codec = avcodec_find_encoder(p.mpeg1 ? AV_CODEC_ID_MPEG1VIDEO : AV_CODEC_ID_MPEG2VIDEO);
    if (!codec)
        return VFW_E_NO_TYPES;
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx)
        return E_OUTOFMEMORY;
    ctx->width = p.width;
    ctx->height = p.height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->framerate = p.rate;
    // One tick is one picture (1/25 s at 25 a second), which is what lets Receive use slot numbers
    // as time stamps.
    ctx->time_base = av_inv_q(p.rate);
    ctx->sample_aspect_ratio = p.sar;
    ctx->thread_count = 0;
    ctx->bit_rate = p.bitRate;
    ctx->rc_max_rate = p.maxRate;
    ctx->rc_min_rate = p.minRate;
    ctx->rc_buffer_size = p.bufferSize;
    // The rate control starts with the buffer three quarters full: 1376256 of 1835008 bits.
    if (p.bufferSize > 0)
        ctx->rc_initial_buffer_occupancy = p.bufferSize * 3 / 4;
    ctx->gop_size = p.gop;
    ctx->max_b_frames = p.bFrames;
    if (p.closedGop)
        ctx->flags |= AV_CODEC_FLAG_CLOSED_GOP;
    if (p.meRange > 0)
        ctx->me_range = p.meRange;
    if (p.rdDecision)
        ctx->mb_decision = FF_MB_DECISION_RD;
    // A threshold this high is not reached, so scene changes put in no key pictures of their own.
    if (!p.sceneChange)
        av_opt_set_int(ctx->priv_data, "sc_threshold", 1000000000, 0);
    if (p.scanOffsets)
        av_opt_set_int(ctx->priv_data, "scan_offset", 1, 0);
    if (p.interlaced) {
        ctx->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
        ctx->field_order = p.topFirst ? AV_FIELD_TT : AV_FIELD_BB;
    }
    if (p.pass == 1 || p.pass == 2) {
        // Made once and then reused, so the second pass finds the first one's file. If pass 2 runs
        // without a pass 1, the text read below is empty and the run is refused.
        if (m_statsPath.empty()) {
            const auto path = MakeUserTempFile("mpegpass-", ".log");
            if (!path) {
                LogMessage("Elecard Video Encoder: no file for the pass statistics\n");
                return E_FAIL;
            }
            m_statsPath = path->string();
        }
        if (p.pass == 1) {
            ctx->flags |= AV_CODEC_FLAG_PASS1;
            // Mode "w" empties the file, so a repeated first pass leaves only its own statistics.
            m_statsOut = std::fopen(m_statsPath.c_str(), "w");
            if (!m_statsOut)
                return E_FAIL;
        } else {
            std::ifstream in(m_statsPath, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            m_statsIn = text.str();
            if (m_statsIn.empty()) {
                LogMessage("Elecard Video Encoder: the second pass has no statistics of a first\n");
                return E_FAIL;
            }
            ctx->flags |= AV_CODEC_FLAG_PASS2;
            // The context only borrows this buffer, so m_statsIn must not change while the codec
            // is open.
            ctx->stats_in = m_statsIn.data();
        }
    }
    const int err = avcodec_open2(ctx.get(), codec, nullptr);
    if (err < 0) {
        // The context is freed on return, and the borrowed pointer must be out of it by then.
        ctx->stats_in = nullptr;
        LogMessage("Elecard Video Encoder: the encoder did not open: %s\n", AvErrorText(err).c_str());
        return E_FAIL;
    }
    m_ctx = std::move(ctx);
    m_frame = MakeFrame();
    if (!m_frame || !m_packet)
        return E_OUTOFMEMORY;
    const HRESULT hr = OpenScaler(m_in, *m_ctx, &m_sws, m_frame.get());
    if (FAILED(hr))
        return hr;
    m_nextSlot = 0;
    return S_OK;
}

// Releases whatever is there and may be called at any stage, also twice. The context goes before
// the text it points into. m_plan and m_statsPath are kept, because StopStreaming and the second
// pass still need them.
void CMpegVideoEncoder::CloseCodec()
{
    if (m_ctx)
        m_ctx->stats_in = nullptr; // ours, not the codec's to free
    m_ctx.reset();
    m_statsIn.clear();
    if (m_statsOut) {
        std::fclose(m_statsOut);
        m_statsOut = nullptr;
    }
    sws_freeContext(m_sws);
    m_sws = nullptr;
    m_frame.reset();
}

void CMpegVideoEncoder::FlushStats()
{
    if (m_statsOut)
        std::fflush(m_statsOut);
}

void CMpegVideoEncoder::RemoveStats()
{
    if (!m_statsPath.empty()) {
        std::remove(m_statsPath.c_str());
        // The empty path makes a second call do nothing and has the next pass run make a new file.
        m_statsPath.clear();
    }
}

HRESULT CMpegVideoEncoder::Receive(IMediaSample* sample)
{
    // The scaler is tested too, because OpenCodec can still fail after m_ctx has been set.
    if (!m_ctx || !m_sws)
        return VFW_E_WRONG_STATE;
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data)) || !data)
        return E_POINTER;
    // Scaling would read past the end of a sample this short. It is reported and skipped with
    // S_OK, so the stream goes on.
    if (sample->GetActualDataLength() < InputImageSize(m_in)) {
        NotifyEvent(EC_STREAM_ERROR_STILLPLAYING, VFW_E_SIZENOTSET, 0);
        return S_OK;
    }
    // The picture's slot on the output grid: by its time, else the next one.
    int64_t slot = m_nextSlot;
    REFERENCE_TIME start = 0, stop = 0;
    // Rounded to the nearest slot: at 25 pictures a second a start of 1210000 is 3.025 slots and
    // goes to 3. Only the start is used, so a sample without a stop time works as well.
    if (SUCCEEDED(sample->GetTime(&start, &stop)) && start >= 0)
        slot = av_rescale_q_rnd(start, kRefTimeBase, m_ctx->time_base, AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    if (slot < m_nextSlot)
        return S_OK; // its slot is taken: the rate goes down
    const HRESULT scaled = ScalePicture(m_sws, m_in, data, m_frame.get());
    if (FAILED(scaled))
        return scaled;
    m_frame->interlaced_frame = m_plan.interlaced ? 1 : 0;
    m_frame->top_field_first = m_plan.interlaced && m_plan.topFirst ? 1 : 0;
    // The frame object is used again for every picture; this leaves the choice of I, P or B to the
    // encoder.
    m_frame->pict_type = AV_PICTURE_TYPE_NONE;
    // Skipped slots take this picture too, so the rate goes up without gaps.
    for (; m_nextSlot <= slot; ++m_nextSlot) {
        // If slot 3 is next and the picture belongs to 5, it is encoded as 3, 4 and 5, and 6 is
        // next. The time stamps thus rise by exactly one.
        m_frame->pts = m_nextSlot;
        const HRESULT hr = Encode(m_frame.get());
        // Success codes other than S_OK, such as S_FALSE from downstream, also end the repeats and
        // are passed on.
        if (hr != S_OK)
            return hr;
    }
    return S_OK;
}

HRESULT CMpegVideoEncoder::Encode(const AVFrame* frame)
{
    int refused = 0;
    const HRESULT hr = EncodeFrame(m_ctx.get(), frame, m_packet.get(), &refused, [this](const AVPacket* packet) {
        // stats_out belongs to the packet just produced and is replaced with the next one, so it
        // is written here, inside the callback. The file is open in a first pass only.
        if (m_statsOut && m_ctx->stats_out)
            std::fputs(m_ctx->stats_out, m_statsOut);
        return DeliverPacket(m_pOutput, *packet, VideoPacketTimes(*packet, m_ctx->time_base, 1));
    });
    if (refused)
        LogMessage("Elecard Video Encoder: encoding failed: %s\n", AvErrorText(refused).c_str());
    return hr;
}

} // namespace

CUnknown* CreateMpegVideoEncoder(IUnknown* outer, HRESULT* phr)
{
    // Says nothing about the codec: whether the encoder exists and opens shows only when streaming
    // starts, in OpenCodec.
    if (phr)
        *phr = S_OK;
    return new CMpegVideoEncoder(outer);
}

} // namespace platform::dshow::ffmpeg
