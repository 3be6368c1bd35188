// Video decoders on libavcodec, converting with libswscale. One class serves every video
// decoder of the table (the codecs each takes differ) and the "AVI Decompressor", which also
// converts between the uncompressed formats.
//
// Output: RGB32 (bottom-up, as bitmaps are), YUY2 and IYUV, in the order closest to the
// decoded picture (planar 4:2:0 pictures offer IYUV first). Frames keep the decoder's best
// timestamp in 100 ns; frames that end before the segment start (decoded only to reach a seek
// position) are not delivered. Damaged data is skipped and reported once per run as
// EC_STREAM_ERROR_STILLPLAYING.
#include "platform/dshow/Allocator.h"
#include "platform/dshow/DvdInterfaces.h"
#include "platform/dshow/ffmpeg/CodecMap.h"
#include "platform/dshow/ffmpeg/CodecTransform.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/Filters.h"
#include "platform/dshow/ffmpeg/FrameSample.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/dshow/ffmpeg/PacketSample.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <type_traits>
#include <cstdio>
#include <deque>
#include <functional>
#include <cstring>
#include <map>
#include <mutex>
#include <memory>

namespace platform::dshow::ffmpeg {

namespace {

struct OutputChoice {
    const GUID* subtype;
    AVPixelFormat format;
    WORD bitCount;
    DWORD compression;
    bool bottomUp;
};

const OutputChoice kRgb32{&MEDIASUBTYPE_RGB32, AV_PIX_FMT_BGR0, 32, BI_RGB, true};
const OutputChoice kYuy2{&MEDIASUBTYPE_YUY2, AV_PIX_FMT_YUYV422, 16, 0x32595559, false};
const OutputChoice kIyuv{&MEDIASUBTYPE_IYUV, AV_PIX_FMT_YUV420P, 12, 0x56555949, false};

constexpr int kMaxSkippedBeforeKey = 300;
// The longest a decoded picture waits for the sub-pictures of its time (one second of
// pictures after it): a DVD stream carries a sub-picture well within that of its pictures.
constexpr REFERENCE_TIME kLongestHold = 10'000'000;

const OutputChoice* ChoiceOf(const GUID& subtype)
{
    for (const OutputChoice* c : {&kRgb32, &kYuy2, &kIyuv})
        if (*c->subtype == subtype)
            return c;
    return nullptr;
}

// The decoder's output samples (see FrameSample.h).
class CFrameSample final : public CMediaSample, public IFrameSample {
public:
    CFrameSample(CBaseAllocator* allocator, BYTE* buffer, LONG length)
        : CMediaSample("frame sample", allocator, nullptr, buffer, length), m_frame(av_frame_alloc())
    {
    }
    ~CFrameSample() override { av_frame_free(&m_frame); }

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IFrameSample::kIID) {
            if (!ppv)
                return E_POINTER;
            *ppv = static_cast<IFrameSample*>(this);
            AddRef();
            return S_OK;
        }
        return CMediaSample::QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return CMediaSample::AddRef(); }
    ULONG Release() override { return CMediaSample::Release(); }

    HRESULT AttachFrame(const AVFrame* frame, AVPixelFormat format, int width, int height) override
    {
        DropFrame();
        if (!m_frame || av_frame_ref(m_frame, frame) < 0)
            return E_OUTOFMEMORY;
        m_format = format;
        m_width = width;
        m_height = height;
        return S_OK;
    }
    const AVFrame* Frame() override { return m_frame && m_frame->buf[0] ? m_frame : nullptr; }
    void DropFrame()
    {
        if (m_frame)
            av_frame_unref(m_frame);
    }
    HRESULT GetPointer(BYTE** buffer) override
    {
        if (m_frame && m_frame->buf[0]) {
            uint8_t* planes[4] = {};
            int strides[4] = {};
            av_image_fill_arrays(planes, strides, m_pBuffer, m_format, m_width, m_height, 1);
            av_image_copy(planes, strides, const_cast<const uint8_t**>(m_frame->data), m_frame->linesize, m_format, m_width,
                          m_height);
            av_frame_unref(m_frame);
        }
        return CMediaSample::GetPointer(buffer);
    }

private:
    AVFrame* m_frame;
    AVPixelFormat m_format = AV_PIX_FMT_NONE;
    int m_width = 0;
    int m_height = 0;
};

class CFrameAllocator final : public CBaseAllocator {
public:
    explicit CFrameAllocator(HRESULT* phr) : CBaseAllocator("frame allocator", nullptr, phr) {}
    ~CFrameAllocator() override
    {
        std::lock_guard lock(m_lock);
        Free();
    }
    HRESULT ReleaseBuffer(IMediaSample* sample) override
    {
        if (sample)
            static_cast<CFrameSample*>(static_cast<CMediaSample*>(sample))->DropFrame();
        return CBaseAllocator::ReleaseBuffer(sample);
    }

protected:
    HRESULT Alloc() override
    {
        for (LONG i = 0; i < m_lCount; ++i) {
            auto block = std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[static_cast<size_t>(m_lSize) + 64]);
            if (!block)
                return E_OUTOFMEMORY;
            BYTE* aligned = reinterpret_cast<BYTE*>((reinterpret_cast<uintptr_t>(block.get()) + 63) & ~uintptr_t(63));
            m_free.push_back(new CFrameSample(this, aligned, m_lSize));
            m_blocks.push_back(std::move(block));
            ++m_lAllocated;
        }
        m_bChanged = false;
        return NOERROR;
    }
    void Free() override
    {
        for (CMediaSample* sample : m_free)
            delete sample;
        m_free.clear();
        m_blocks.clear();
        m_lAllocated = 0;
    }

private:
    std::vector<std::unique_ptr<BYTE[]>> m_blocks;
};

// The output pin: our frame samples (see FrameSample.h), for our video renderer and for any
// filter that takes a new allocator. A downstream pin whose allocator is in use already (an
// in-place filter connected downstream first, which passes its downstream's allocator up) keeps
// it: samples of another allocator would be copied there.
class CVideoOutputPin final : public CTransformOutputPin {
public:
    CVideoOutputPin(CTransformFilter* filter, HRESULT* phr, const char* name)
        : CTransformOutputPin("video decoder output pin", filter, phr, name)
    {
    }

    HRESULT DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator) override
    {
        if (!pin || !allocator)
            return E_POINTER;
        *allocator = nullptr;
        if (DownstreamIsOurRenderer() || !AllocatorInUse(pin)) {
            HRESULT hr = S_OK;
            auto* frames = new CFrameAllocator(&hr);
            IMemAllocator* ours = nullptr;
            frames->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&ours));
            ALLOCATOR_PROPERTIES request;
            pin->GetAllocatorRequirements(&request);
            if (SUCCEEDED(DecideBufferSize(ours, &request)) && SUCCEEDED(pin->NotifyAllocator(ours, 0))) {
                *allocator = ours;
                return S_OK;
            }
            ours->Release();
        }
        return CTransformOutputPin::DecideAllocator(pin, allocator);
    }

private:
    static bool AllocatorInUse(IMemInputPin* pin)
    {
        IMemAllocator* theirs = nullptr;
        if (FAILED(pin->GetAllocator(&theirs)) || !theirs)
            return false;
        ALLOCATOR_PROPERTIES props{};
        const bool inUse = SUCCEEDED(theirs->GetProperties(&props)) && props.cBuffers > 0;
        theirs->Release();
        return inUse;
    }
    bool DownstreamIsOurRenderer()
    {
        PIN_INFO info;
        if (!m_Connected || FAILED(m_Connected->QueryPinInfo(&info)) || !info.pFilter)
            return false;
        IVideoSinkControl* control = nullptr;
        const bool ours = SUCCEEDED(info.pFilter->QueryInterface(IID_IVideoSinkControl, reinterpret_cast<void**>(&control)));
        if (control)
            control->Release();
        info.pFilter->Release();
        return ours;
    }
};

// The Elecard decoder's module configuration: a part of the decoder, counted with it.
class CModuleConfig final : public CUnknown, public IModuleConfig {
public:
    explicit CModuleConfig(IUnknown* owner) : CUnknown("module configuration", owner) {}
    DECLARE_IUNKNOWN

    HRESULT Slot3() override { return E_NOTIMPL; }
    HRESULT Slot4() override { return E_NOTIMPL; }
    HRESULT Slot5() override { return E_NOTIMPL; }
    HRESULT Slot6() override { return E_NOTIMPL; }
    HRESULT Slot7() override { return E_NOTIMPL; }
    HRESULT Slot10() override { return E_NOTIMPL; }
    HRESULT Slot11() override { return E_NOTIMPL; }
    HRESULT Slot12() override { return E_NOTIMPL; }
    HRESULT Slot13() override { return E_NOTIMPL; }

    HRESULT SetValue(const GUID* parameter, const VARIANT* value) override
    {
        if (!parameter || !value)
            return E_POINTER;
        if (value->vt != platform::com::VT_I4 && value->vt != kVtUI4)
            return E_INVALIDARG;
        std::lock_guard lock(m_mutex);
        m_pending[*parameter] = *value;
        return S_OK;
    }
    HRESULT GetValue(const GUID* parameter, VARIANT* value) override
    {
        if (!parameter || !value)
            return E_POINTER;
        std::lock_guard lock(m_mutex);
        for (const auto* map : {&m_pending, &m_committed}) {
            auto it = map->find(*parameter);
            if (it != map->end()) {
                *value = it->second;
                return S_OK;
            }
        }
        return E_INVALIDARG;
    }
    HRESULT CommitChanges(VARIANT*) override
    {
        std::lock_guard lock(m_mutex);
        for (auto& [key, value] : m_pending)
            m_committed[key] = value;
        m_pending.clear();
        return S_OK;
    }

private:
    static constexpr platform::com::VARTYPE kVtUI4 = 19;
    struct GuidLess {
        bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
    };
    std::mutex m_mutex;
    std::map<GUID, VARIANT, GuidLess> m_pending, m_committed;
};

// The MPEG-2 decoder's "SubPicture" input: DVD sub-pictures decoded with FFmpeg's dvdsub
// (colours from the connection's colour table) and kept until their display time has passed,
// to be laid over the pictures shown meanwhile. The samples come from the navigator's one
// reading thread, the pictures are laid on the video's streaming thread: the list has a lock.
// An empty timed sample is the source's word that its sub-picture stream is complete up to
// that time (a sub-picture's data comes in the disc's stream after the pictures it starts
// with); the video waits for it, see CVideoDecoder::DeliverFrame.
// The navigator tells the highlighted menu button through IKsPropertySet (DvdHighlight): the
// pixels of the shown sub-pictures inside its rectangle take the button's colours, and a
// change while a still picture is shown sends that picture again (`onHighlight`).
class CSubpictureInputPin final : public CBaseInputPin, public IKsPropertySet {
public:
    CSubpictureInputPin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr, std::function<void()> onHighlight)
        : CBaseInputPin("sub-picture input pin", filter, lock, phr, "SubPicture"), m_onHighlight(std::move(onHighlight))
    {
    }
    ~CSubpictureInputPin() override { Close(); }

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IKsPropertySet)
            return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
        return CBaseInputPin::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT Set(REFGUID set, DWORD id, void*, DWORD, void* data, DWORD size) override
    {
        if (const HRESULT hr = CheckHighlight(set, id, data, size); FAILED(hr))
            return hr;
        DvdHighlight h;
        std::memcpy(&h, data, sizeof h);
        {
            std::lock_guard lock(m_mutex);
            if (h == m_highlight)
                return S_OK;
            m_highlight = h;
        }
        // A button highlighted over a still picture is seen only when that picture is sent again.
        if (h.on && m_onHighlight)
            m_onHighlight();
        return S_OK;
    }
    HRESULT Get(REFGUID set, DWORD id, void*, DWORD, void* data, DWORD size, DWORD* returned) override
    {
        if (const HRESULT hr = CheckHighlight(set, id, data, size); FAILED(hr))
            return hr;
        std::lock_guard lock(m_mutex);
        std::memcpy(data, &m_highlight, sizeof m_highlight);
        if (returned)
            *returned = sizeof m_highlight;
        return S_OK;
    }
    HRESULT QuerySupported(REFGUID set, DWORD id, DWORD* support) override
    {
        if (const HRESULT hr = CheckHighlight(set, id); FAILED(hr))
            return hr;
        if (support)
            *support = KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET;
        return S_OK;
    }

    // Whether a property call names the highlight (and, with a buffer to read or fill, brings
    // one large enough); the answer for the call when not.
    static HRESULT CheckHighlight(REFGUID set, DWORD id)
    {
        if (set != BNX_PROPSETID_DvdSubpicture)
            return E_PROP_SET_UNSUPPORTED;
        return id == kDvdHighlightProperty ? S_OK : E_PROP_ID_UNSUPPORTED;
    }
    static HRESULT CheckHighlight(REFGUID set, DWORD id, const void* data, DWORD size)
    {
        const HRESULT hr = CheckHighlight(set, id);
        if (FAILED(hr))
            return hr;
        return data && size >= sizeof(DvdHighlight) ? S_OK : E_INVALIDARG;
    }

    HRESULT CheckMediaType(const CMediaType* mt) override
    {
        return mt && mt->subtype == MEDIASUBTYPE_DVD_SUBPICTURE ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT SetMediaType(const CMediaType* mt) override
    {
        std::lock_guard lock(m_mutex);
        TakePalette(*mt);
        return CBaseInputPin::SetMediaType(mt);
    }
    HRESULT Active() override
    {
        const HRESULT hr = CBaseInputPin::Active();
        std::lock_guard lock(m_mutex);
        Open();
        return hr;
    }
    HRESULT Inactive() override
    {
        {
            std::lock_guard lock(m_mutex);
            Close();
        }
        return CBaseInputPin::Inactive();
    }
    HRESULT Receive(IMediaSample* sample) override
    {
        HRESULT hr = CBaseInputPin::Receive(sample);
        if (hr != S_OK)
            return hr;
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        const LONG length = sample->GetActualDataLength();
        REFERENCE_TIME start = 0, stop = 0;
        const bool timed = SUCCEEDED(sample->GetTime(&start, &stop));
        AM_MEDIA_TYPE* changed = nullptr;
        std::lock_guard lock(m_mutex);
        if (sample->GetMediaType(&changed) == S_OK && changed) {
            // A new colour table (a menu's, a title's): the decoder starts again with it.
            TakePalette(CMediaType(*changed));
            DeleteMediaType(changed);
            if (m_codec)
                Open();
        }
        if (length == 0 && timed)
            m_complete = start;
        if (!m_codec || length <= 0)
            return S_OK;
        AVPacket* packet = av_packet_alloc();
        if (!packet)
            return E_OUTOFMEMORY;
        packet->data = data;
        packet->size = length;
        packet->pts = timed ? start : AV_NOPTS_VALUE;
        AVSubtitle sub{};
        int got = 0;
        if (avcodec_decode_subtitle2(m_codec, &sub, &got, packet) >= 0 && got) {
            if (timed)
                m_last = start;
            Keep(sub, m_last);
            avsubtitle_free(&sub);
        }
        av_packet_free(&packet);
        return S_OK;
    }
    HRESULT EndFlush() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_shown.clear();
            m_complete = kNoTime;
            if (m_codec)
                avcodec_flush_buffers(m_codec);
        }
        return CBaseInputPin::EndFlush();
    }

    // The sub-pictures end with the title (nothing more is to come); the video's end decides
    // the filter's.
    HRESULT EndOfStream() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_complete = MAX_TIME;
        }
        return CheckStreaming();
    }

    // The time up to which the source has sent every sub-picture, or kNoTime when it does not
    // say.
    REFERENCE_TIME CompleteUpTo()
    {
        std::lock_guard lock(m_mutex);
        return m_complete;
    }

    // Whether a sub-picture is shown at `time`; drops those whose time has passed.
    bool Showing(REFERENCE_TIME time)
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_shown, [&](const Shown& s) { return s.stop <= time && s.stop != kNoTime; });
        return std::any_of(m_shown.begin(), m_shown.end(), [&](const Shown& s) { return s.start <= time; });
    }
    // Lays the sub-pictures shown at `time` over a writable YUV 4:2:0 picture.
    void Overlay(AVFrame* frame, REFERENCE_TIME time)
    {
        if (frame->format != AV_PIX_FMT_YUV420P)
            return;
        std::lock_guard lock(m_mutex);
        for (const Shown& s : m_shown) {
            if (s.start > time || (s.stop != kNoTime && s.stop <= time))
                continue;
            for (const Shown::Rect& r : s.rects)
                Blend(frame, m_highlight.on ? Highlighted(r) : r);
        }
    }

private:
    struct Shown {
        struct Rect {
            int x = 0, y = 0, w = 0, h = 0;
            std::vector<uint32_t> argb;   // w * h
            std::vector<uint8_t> codes;   // w * h, the pixels' codes (0..3)
        };
        REFERENCE_TIME start = 0;
        REFERENCE_TIME stop = kNoTime;    // none: until the next one
        std::vector<Rect> rects;
    };

    void TakePalette(const CMediaType& mt)
    {
        if (mt.formattype != FORMAT_BnxDvdSubpictureClut || mt.cbFormat < 16 * sizeof(uint32_t))
            return;
        const auto* entries = reinterpret_cast<const uint32_t*>(mt.pbFormat);
        m_palette.assign(entries, entries + 16);
    }
    // A colour table entry (0x00YYCrCb) as RGB.
    static uint32_t Rgb(uint32_t e)
    {
        const double y = (e >> 16) & 0xFF, cr = ((e >> 8) & 0xFF) - 128.0, cb = (e & 0xFF) - 128.0;
        const auto clip = [](double v) { return uint32_t(std::clamp(v + 0.5, 0.0, 255.0)); };
        return clip(y + 1.402 * cr) << 16 | clip(y - 0.344 * cb - 0.714 * cr) << 8 | clip(y + 1.772 * cb);
    }
    // The rectangle with the highlighted button's colours inside the button's rectangle.
    Shown::Rect Highlighted(const Shown::Rect& r) const
    {
        Shown::Rect out = r;
        if (r.codes.size() != r.argb.size())
            return out;
        uint32_t colours[4];
        for (int c = 0; c < 4; ++c) {
            const uint32_t rgb = m_palette.size() == 16 ? Rgb(m_palette[m_highlight.colour[c] & 15]) : 0xFFFFFF;
            colours[c] = uint32_t(m_highlight.contrast[c] & 15) * 17 << 24 | rgb;
        }
        for (int y = std::max(0, m_highlight.startY - r.y); y < r.h && r.y + y <= m_highlight.stopY; ++y)
            for (int x = std::max(0, m_highlight.startX - r.x); x < r.w && r.x + x <= m_highlight.stopX; ++x) {
                const size_t at = size_t(y) * size_t(r.w) + size_t(x);
                out.argb[at] = colours[r.codes[at] & 3];
            }
        return out;
    }

    void Open()
    {
        Close();
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_DVD_SUBTITLE);
        if (!codec)
            return;
        m_codec = avcodec_alloc_context3(codec);
        if (!m_codec)
            return;
        AVDictionary* options = nullptr;
        if (m_palette.size() == 16) {
            // The colour table is Y, Cr, Cb; the decoder takes RGB.
            std::string text;
            for (uint32_t e : m_palette) {
                char item[12];
                std::snprintf(item, sizeof item, "%s%06x", text.empty() ? "" : ",", unsigned(Rgb(e)));
                text += item;
            }
            av_dict_set(&options, "palette", text.c_str(), 0);
        }
        if (avcodec_open2(m_codec, codec, &options) < 0)
            avcodec_free_context(&m_codec);
        av_dict_free(&options);
    }
    void Close()
    {
        avcodec_free_context(&m_codec);
        m_shown.clear();
        m_complete = kNoTime;
    }
    void Keep(const AVSubtitle& sub, REFERENCE_TIME at)
    {
        // A new sub-picture ends the one before it that had no end of its own.
        for (Shown& s : m_shown)
            if (s.stop == kNoTime)
                s.stop = at + REFERENCE_TIME(sub.start_display_time) * 10000;
        Shown shown;
        shown.start = at + REFERENCE_TIME(sub.start_display_time) * 10000;
        if (sub.end_display_time > sub.start_display_time && sub.end_display_time != UINT32_MAX)
            shown.stop = at + REFERENCE_TIME(sub.end_display_time) * 10000;
        for (unsigned i = 0; i < sub.num_rects; ++i) {
            const AVSubtitleRect* r = sub.rects[i];
            if (r->type != SUBTITLE_BITMAP || r->w <= 0 || r->h <= 0 || !r->data[0] || !r->data[1])
                continue;
            Shown::Rect rect{r->x, r->y, r->w, r->h, {}, {}};
            const auto* colours = reinterpret_cast<const uint32_t*>(r->data[1]);
            const int count = std::clamp(r->nb_colors, 0, 256);
            rect.argb.resize(size_t(r->w) * size_t(r->h));
            rect.codes.resize(rect.argb.size());
            for (int y = 0; y < r->h; ++y)
                for (int x = 0; x < r->w; ++x) {
                    const int index = r->data[0][y * r->linesize[0] + x];
                    rect.argb[size_t(y) * size_t(r->w) + size_t(x)] = index < count ? colours[index] : 0;
                    rect.codes[size_t(y) * size_t(r->w) + size_t(x)] = uint8_t(index & 3);
                }
            shown.rects.push_back(std::move(rect));
        }
        if (!shown.rects.empty())
            m_shown.push_back(std::move(shown));
    }
    static void Blend(AVFrame* frame, const Shown::Rect& r)
    {
        for (int y = 0; y < r.h; ++y) {
            const int fy = r.y + y;
            if (fy < 0 || fy >= frame->height)
                continue;
            for (int x = 0; x < r.w; ++x) {
                const int fx = r.x + x;
                if (fx < 0 || fx >= frame->width)
                    continue;
                const uint32_t c = r.argb[size_t(y) * size_t(r.w) + size_t(x)];
                const int a = int(c >> 24);
                if (a == 0)
                    continue;
                const int red = (c >> 16) & 0xFF, green = (c >> 8) & 0xFF, blue = c & 0xFF;
                const int luma = ((66 * red + 129 * green + 25 * blue + 128) >> 8) + 16;
                const auto mix = [a](uint8_t& to, int from) { to = uint8_t((to * (255 - a) + from * a) / 255); };
                mix(frame->data[0][fy * frame->linesize[0] + fx], luma);
                if ((fx & 1) == 0 && (fy & 1) == 0) {
                    const int u = ((-38 * red - 74 * green + 112 * blue + 128) >> 8) + 128;
                    const int v = ((112 * red - 94 * green - 18 * blue + 128) >> 8) + 128;
                    mix(frame->data[1][(fy / 2) * frame->linesize[1] + fx / 2], u);
                    mix(frame->data[2][(fy / 2) * frame->linesize[2] + fx / 2], v);
                }
            }
        }
    }

    std::mutex m_mutex;
    std::function<void()> m_onHighlight;
    DvdHighlight m_highlight;
    std::vector<uint32_t> m_palette;
    AVCodecContext* m_codec = nullptr;
    std::vector<Shown> m_shown;
    REFERENCE_TIME m_last = 0;
    REFERENCE_TIME m_complete = kNoTime;
};

class CVideoDecoder final : public CDecoderTransform {
public:
    CVideoDecoder(const DecoderKind& kind, IUnknown* outer) : CDecoderTransform(kind.name, outer, kind.clsid), m_kind(kind)
    {
        if (kind.clsid == CLSID_ElecardMPEG2VideoDecoder) {
            m_config = std::make_unique<CModuleConfig>(GetOwner());
            m_dvd = true;
        }
    }
    ~CVideoDecoder() override
    {
        DropHeld();
        CloseCodec();
        av_frame_free(&m_lastFrame);
    }

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IModuleConfig && m_config)
            return GetInterface(static_cast<IModuleConfig*>(m_config.get()), ppv);
        return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
    }

    // The MPEG-2 decoder of DVD graphs also has the sub-picture input, and its output is
    // "Video Out" (the name DVD graphs look it up by).
    int GetPinCount() override { return m_dvd ? 3 : 2; }
    CBasePin* GetPin(int n) override
    {
        CBasePin* pin = CDecoderTransform::GetPin(n);
        if (n == 2 && m_dvd) {
            if (!m_subpicture) {
                HRESULT hr = S_OK;
                m_subpicture = std::make_unique<CSubpictureInputPin>(this, &m_csFilter, &hr, [this] { ShowAgain(); });
            }
            return m_subpicture.get();
        }
        return pin;
    }
    HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override;
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
    HRESULT GetMediaType(int position, CMediaType* mt) override;
    HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* mt) override;
    HRESULT BreakConnect(PIN_DIRECTION direction) override;
    HRESULT StopStreaming() override;
    HRESULT Receive(IMediaSample* sample) override;
    HRESULT EndOfStream() override;
    HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

private:
    CTransformOutputPin* CreateOutputPin(HRESULT* phr) override
    {
        return new CVideoOutputPin(this, phr, m_dvd ? "Video Out" : "XForm Out");
    }
    const GUID& InputMajorType() const override { return MEDIATYPE_Video; }
    bool Accepts(const AVCodecParameters& p, const CMediaType& mt) const override;
    std::vector<const OutputChoice*> Choices() const;
    HRESULT OpenCodec() override;
    void CloseCodec() override;
    void Flushed() override;
    HRESULT DeliverFrame(const AVFrame* frame);
    HRESULT Output(const AVFrame* frame, REFERENCE_TIME start, REFERENCE_TIME stop);
    HRESULT OutputPicture(const AVFrame* frame, REFERENCE_TIME start, REFERENCE_TIME stop, bool timed);
    // Sends the last picture again (a new menu highlight over a still).
    void ShowAgain();
    void ForgetLastPicture();
    // Sends the held pictures the sub-pictures have caught up with (all of them when `all`).
    HRESULT ReleaseHeld(bool all);
    void DropHeld();
    HRESULT Convert(const AVFrame* frame, BYTE* buffer, LONG size);
    void WaitForKeyFrame()
    {
        m_waitKey = true;
        m_skipped = 0;
    }

    DecoderKind m_kind;
    bool m_dvd = false;
    std::unique_ptr<CModuleConfig> m_config;
    std::unique_ptr<CSubpictureInputPin> m_subpicture;
    DWORD m_aspectX = 0, m_aspectY = 0;   // the picture's shape, from the input type
    bool m_interlaced = false;
    REFERENCE_TIME m_frameTime = 0;    // from the input type
    const OutputChoice* m_out = nullptr;
    LONG m_outSize = 0;

    SwsContext* m_sws = nullptr;
    REFERENCE_TIME m_next = kNoTime; // extrapolated start of the next frame
    // Decoded pictures waiting for the sub-pictures of their time, oldest first.
    struct HeldPicture {
        AVFrame* frame;
        REFERENCE_TIME start, stop;
    };
    std::deque<HeldPicture> m_held;
    std::mutex m_outputLock;           // a picture on its way out; the last one sent
    AVFrame* m_lastFrame = nullptr;
    REFERENCE_TIME m_lastStart = kNoTime, m_lastStop = kNoTime;
    // After a start, flush or new segment, packets before the first key frame cannot be decoded;
    // they are skipped (up to a limit, for streams that mark no key frames).
    bool m_waitKey = true;
    int m_skipped = 0;
};

bool CVideoDecoder::Accepts(const AVCodecParameters& p, const CMediaType& mt) const
{
    if (p.codec_type != AVMEDIA_TYPE_VIDEO || p.width <= 0 || p.height <= 0)
        return false;
    if (m_kind.videoInfoOnly && mt.formattype != FORMAT_VideoInfo)
        return false;
    if (p.codec_id == AV_CODEC_ID_RAWVIDEO && !m_kind.uncompressedInput)
        return false;
    return Decodes(m_kind.codecs, p.codec_id);
}

std::vector<const OutputChoice*> CVideoDecoder::Choices() const
{
    AVPixelFormat native = AV_PIX_FMT_YUV420P;
    if (m_params && m_params->format != AV_PIX_FMT_NONE)
        native = static_cast<AVPixelFormat>(m_params->format);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(native);
    if (d && (d->flags & AV_PIX_FMT_FLAG_RGB))
        return {&kRgb32, &kYuy2, &kIyuv};
    if (d && d->log2_chroma_h == 0 && d->nb_components >= 3)
        return {&kYuy2, &kIyuv, &kRgb32};
    return {&kIyuv, &kYuy2, &kRgb32};
}

HRESULT CVideoDecoder::GetMediaType(int position, CMediaType* mt)
{
    if (position < 0)
        return E_INVALIDARG;
    if (!m_params)
        return VFW_S_NO_MORE_ITEMS;
    const auto choices = Choices();
    const int count = static_cast<int>(choices.size());
    // The DVD decoder offers each picture format with a VIDEOINFOHEADER2 first (the shape and
    // the interlacing travel in it), then the plain headers.
    const bool second = m_dvd && position < count;
    if (m_dvd)
        position = position < count ? position : position - count;
    if (position >= count)
        return VFW_S_NO_MORE_ITEMS;
    const OutputChoice& c = *choices[static_cast<size_t>(position)];
    const int w = m_params->width, h = m_params->height;
    // The picture's header, the same in both format blocks; the height is positive: bottom-up
    // for RGB, top-down for the YUV codes.
    auto describe = [&](BITMAPINFOHEADER& header) {
        header.biSize = sizeof(BITMAPINFOHEADER);
        header.biWidth = w;
        header.biHeight = h;
        header.biPlanes = 1;
        header.biBitCount = c.bitCount;
        header.biCompression = c.compression;
        header.biSizeImage = static_cast<DWORD>(av_image_get_buffer_size(c.format, w, h, 1));
    };
    auto finish = [&](const GUID& formatType, DWORD sampleSize) {
        mt->SetType(&MEDIATYPE_Video);
        mt->SetSubtype(c.subtype);
        mt->SetFormatType(&formatType);
        mt->SetTemporalCompression(0);
        mt->SetSampleSize(sampleSize);
        return S_OK;
    };
    // The format block of type Block (named by a null pointer of it), with what both kinds hold
    // filled in; null when it could not be allocated.
    auto allocate = [&](auto* none) {
        using Block = std::remove_pointer_t<decltype(none)>;
        auto* block = reinterpret_cast<Block*>(mt->AllocFormatBuffer(sizeof(Block)));
        if (!block)
            return block;
        *block = Block{};
        block->rcSource = RECT{0, 0, w, h};
        block->rcTarget = block->rcSource;
        block->AvgTimePerFrame = m_frameTime;
        describe(block->bmiHeader);
        return block;
    };
    if (second) {
        auto* vih2 = allocate(static_cast<VIDEOINFOHEADER2*>(nullptr));
        if (!vih2)
            return E_OUTOFMEMORY;
        vih2->dwPictAspectRatioX = m_aspectX ? m_aspectX : DWORD(w);
        vih2->dwPictAspectRatioY = m_aspectY ? m_aspectY : DWORD(h);
        vih2->dwInterlaceFlags = m_interlaced ? AMINTERLACE_IsInterlaced : 0;
        return finish(FORMAT_VideoInfo2, vih2->bmiHeader.biSizeImage);
    }
    auto* vih = allocate(static_cast<VIDEOINFOHEADER*>(nullptr));
    if (!vih)
        return E_OUTOFMEMORY;
    vih->dwBitRate = static_cast<DWORD>(std::min<int64_t>(int64_t(vih->bmiHeader.biSizeImage) * 8 *
                                                              (m_frameTime > 0 ? UNITS / m_frameTime : 25),
                                                          UINT32_MAX));
    return finish(FORMAT_VideoInfo, vih->bmiHeader.biSizeImage);
}

HRESULT CVideoDecoder::CheckTransform(const CMediaType*, const CMediaType* out)
{
    if (!out || !m_params || out->majortype != MEDIATYPE_Video || !ChoiceOf(out->subtype))
        return VFW_E_TYPE_NOT_ACCEPTED;
    const BITMAPINFOHEADER* bmi = nullptr;
    if (out->formattype == FORMAT_VideoInfo && out->cbFormat >= sizeof(VIDEOINFOHEADER))
        bmi = &reinterpret_cast<const VIDEOINFOHEADER*>(out->pbFormat)->bmiHeader;
    else if (out->formattype == FORMAT_VideoInfo2 && out->cbFormat >= sizeof(VIDEOINFOHEADER2))
        bmi = &reinterpret_cast<const VIDEOINFOHEADER2*>(out->pbFormat)->bmiHeader;
    if (!bmi || bmi->biWidth != m_params->width || std::abs(bmi->biHeight) != m_params->height)
        return VFW_E_TYPE_NOT_ACCEPTED;
    // A positive height only: RGB comes bottom-up, the YUV codes top-down.
    if (bmi->biHeight < 0)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CVideoDecoder::SetMediaType(PIN_DIRECTION direction, const CMediaType* mt)
{
    if (direction == PINDIR_INPUT) {
        const HRESULT hr = SetInputType(*mt);
        if (FAILED(hr))
            return hr;
        m_frameTime = 0;
        m_aspectX = m_aspectY = 0;
        m_interlaced = m_params->field_order != AV_FIELD_PROGRESSIVE && m_params->field_order != AV_FIELD_UNKNOWN;
        if ((mt->formattype == FORMAT_VideoInfo2 || mt->formattype == FORMAT_MPEG2Video) &&
            mt->cbFormat >= sizeof(VIDEOINFOHEADER2)) {
            const auto* h2 = reinterpret_cast<const VIDEOINFOHEADER2*>(mt->pbFormat);
            m_aspectX = h2->dwPictAspectRatioX;
            m_aspectY = h2->dwPictAspectRatioY;
            m_interlaced = m_interlaced || (h2->dwInterlaceFlags & AMINTERLACE_IsInterlaced);
        } else if (m_params->sample_aspect_ratio.num > 0 && m_params->sample_aspect_ratio.den > 0) {
            AVRational dar;
            av_reduce(&dar.num, &dar.den, int64_t(m_params->width) * m_params->sample_aspect_ratio.num,
                      int64_t(m_params->height) * m_params->sample_aspect_ratio.den, 1 << 20);
            m_aspectX = DWORD(dar.num);
            m_aspectY = DWORD(dar.den);
        }
        if (mt->formattype == FORMAT_VideoInfo && mt->cbFormat >= sizeof(VIDEOINFOHEADER))
            m_frameTime = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat)->AvgTimePerFrame;
        else if ((mt->formattype == FORMAT_VideoInfo2 || mt->formattype == FORMAT_MPEG2Video) &&
                 mt->cbFormat >= sizeof(VIDEOINFOHEADER2))
            m_frameTime = reinterpret_cast<const VIDEOINFOHEADER2*>(mt->pbFormat)->AvgTimePerFrame;
        else if (mt->formattype == FORMAT_MPEGVideo && mt->cbFormat >= sizeof(VIDEOINFOHEADER))
            m_frameTime = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat)->AvgTimePerFrame;
        return S_OK;
    }
    m_out = ChoiceOf(mt->subtype);
    m_outSize = av_image_get_buffer_size(m_out->format, m_params->width, m_params->height, 1);
    return m_out && m_outSize > 0 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CVideoDecoder::BreakConnect(PIN_DIRECTION direction)
{
    if (direction == PINDIR_OUTPUT)
        m_out = nullptr;
    return CDecoderTransform::BreakConnect(direction);
}

HRESULT CVideoDecoder::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request)
{
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = AskForBuffers(allocator, *request, 3, m_outSize, 16, &actual);
    if (FAILED(hr))
        return hr;
    return actual.cbBuffer < m_outSize ? E_FAIL : S_OK;
}

HRESULT CVideoDecoder::OpenCodec()
{
    const HRESULT hr = OpenDecoder(true);
    if (FAILED(hr))
        return hr;
    m_next = kNoTime;
    m_discontinuity = true;
    WaitForKeyFrame();
    return S_OK;
}

void CVideoDecoder::CloseCodec()
{
    m_core.Close();
    sws_freeContext(m_sws);
    m_sws = nullptr;
}

HRESULT CVideoDecoder::StopStreaming()
{
    DropHeld();
    ForgetLastPicture();
    return CDecoderTransform::StopStreaming();
}

HRESULT CVideoDecoder::Receive(IMediaSample* sample)
{
    HRESULT hr = TakePacket(sample, true);
    if (hr != S_OK)
        return hr == S_FALSE ? S_OK : hr;
    if (m_waitKey) {
        if (sample->IsSyncPoint() != S_OK && ++m_skipped < kMaxSkippedBeforeKey)
            return S_OK;
        m_waitKey = false;
    }
    hr = m_core.Decode(m_packet.get(), [this](AVFrame* frame) { return DeliverFrame(frame); });
    return Decoded(hr);
}

HRESULT CVideoDecoder::DeliverFrame(const AVFrame* frame)
{
    if (!m_out)
        return VFW_E_NOT_CONNECTED;
    REFERENCE_TIME start = frame->best_effort_timestamp;
    if (start == AV_NOPTS_VALUE)
        start = m_next;
    REFERENCE_TIME length = frame->pkt_duration > 0 ? frame->pkt_duration : m_frameTime;
    // A container that counts whole milliseconds (Matroska) gives 29.97 pictures a second 33 ms
    // each: taken as they stand, the timestamp corrector closed the 0.37 ms gap after every
    // picture, the pictures ran ahead of the sound and the rate converter dropped one every
    // three seconds. A duration within a millisecond of the stream's frame time is that time.
    if (m_frameTime > 0 && length != m_frameTime && std::abs(length - m_frameTime) < 10000)
        length = m_frameTime;
    if (length <= 0)
        length = 400000; // 25 frames a second when nothing says otherwise
    if (start != kNoTime) {
        m_next = start + length;
        if (start + length <= 0)
            return S_OK; // decoded only to reach the segment start
    }
    const REFERENCE_TIME stop = start + length;
    // A DVD source sends a sub-picture's data after the pictures that show it, and says how far
    // its sub-picture stream has come: a picture past that waits, so that the sub-picture
    // starting with it is there to be laid over it. The wait is bounded by kLongestHold of
    // pictures, for a source that stops saying.
    const REFERENCE_TIME complete =
        m_subpicture && m_subpicture->IsConnected() ? m_subpicture->CompleteUpTo() : kNoTime;
    if (complete == kNoTime || start == kNoTime) {
        const HRESULT hr = ReleaseHeld(true);
        return FAILED(hr) ? hr : Output(frame, start, stop);
    }
    AVFrame* copy = av_frame_clone(frame);
    if (!copy)
        return E_OUTOFMEMORY;
    m_held.push_back({copy, start, stop});
    return ReleaseHeld(false);
}

HRESULT CVideoDecoder::ReleaseHeld(bool all)
{
    const REFERENCE_TIME complete =
        m_subpicture && m_subpicture->IsConnected() ? m_subpicture->CompleteUpTo() : kNoTime;
    while (!m_held.empty()) {
        const HeldPicture next = m_held.front();
        const bool ready = all || complete == kNoTime || next.start <= complete ||
                           m_held.back().start - next.start > kLongestHold;
        if (!ready)
            break;
        m_held.pop_front();
        const HRESULT hr = Output(next.frame, next.start, next.stop);
        AVFrame* done = next.frame;
        av_frame_free(&done);
        if (FAILED(hr)) {
            DropHeld();
            return hr;
        }
    }
    return S_OK;
}

void CVideoDecoder::DropHeld()
{
    for (HeldPicture& h : m_held)
        av_frame_free(&h.frame);
    m_held.clear();
}

HRESULT CVideoDecoder::Output(const AVFrame* frame, REFERENCE_TIME start, REFERENCE_TIME stop)
{
    std::lock_guard lock(m_outputLock);
    // A DVD decoder keeps the picture it sent last: a menu button highlighted over a still
    // shows only when that picture is sent again.
    if (m_subpicture && m_subpicture->IsConnected()) {
        av_frame_free(&m_lastFrame);
        m_lastFrame = av_frame_clone(frame);
        m_lastStart = start;
        m_lastStop = stop;
    }
    return OutputPicture(frame, start, stop, true);
}

void CVideoDecoder::ShowAgain()
{
    // Only while running (a paused renderer would hold the caller until Run) and when no
    // picture is on its way (the next one carries the highlight anyway). Untimed, so that it
    // is shown at once.
    if (State() != State_Running)
        return;
    std::unique_lock lock(m_outputLock, std::try_to_lock);
    if (!lock.owns_lock() || !m_lastFrame)
        return;
    OutputPicture(m_lastFrame, m_lastStart, m_lastStop, false);
}

void CVideoDecoder::ForgetLastPicture()
{
    std::lock_guard lock(m_outputLock);
    av_frame_free(&m_lastFrame);
}

HRESULT CVideoDecoder::OutputPicture(const AVFrame* frame, REFERENCE_TIME start, REFERENCE_TIME stop, bool timed)
{
    // A sub-picture shown now is laid over a copy of the decoder's picture.
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> overlaid(nullptr, [](AVFrame* f) { av_frame_free(&f); });
    if (m_subpicture && m_subpicture->IsConnected() && start != kNoTime && m_subpicture->Showing(start)) {
        overlaid.reset(av_frame_clone(frame));
        if (overlaid && av_frame_make_writable(overlaid.get()) >= 0) {
            m_subpicture->Overlay(overlaid.get(), start);
            frame = overlaid.get();
        }
    }
    IMediaSample* out = nullptr;
    HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
    if (FAILED(hr))
        return hr;
    const auto source = static_cast<AVPixelFormat>(frame->format);
    const bool plainCopy = source == m_out->format && frame->width == m_params->width &&
                           frame->height == m_params->height && !m_out->bottomUp;
    IFrameSample* lazy = nullptr;
    if (out->GetSize() < m_outSize) {
        hr = E_FAIL;
    } else if (plainCopy && SUCCEEDED(out->QueryInterface(IFrameSample::kIID, reinterpret_cast<void**>(&lazy)))) {
        hr = lazy->AttachFrame(frame, m_out->format, m_params->width, m_params->height);
        lazy->Release();
    } else {
        BYTE* buffer = nullptr;
        out->GetPointer(&buffer);
        hr = Convert(frame, buffer, m_outSize);
    }
    if (SUCCEEDED(hr)) {
        out->SetActualDataLength(m_outSize);
        if (start != kNoTime && timed)
            out->SetTime(&start, &stop);
        else
            out->SetTime(nullptr, nullptr);
        hr = DeliverDecoded(out);
    }
    out->Release();
    return hr;
}

HRESULT CVideoDecoder::Convert(const AVFrame* frame, BYTE* buffer, LONG size)
{
    const int w = m_params->width, h = m_params->height;
    const auto source = static_cast<AVPixelFormat>(frame->format);
    uint8_t* planes[4] = {};
    int strides[4] = {};
    if (av_image_fill_arrays(planes, strides, buffer, m_out->format, w, h, 1) < 0)
        return E_FAIL;
    if (source == m_out->format && frame->width == w && frame->height == h && !m_out->bottomUp) {
        av_image_copy(planes, strides, const_cast<const uint8_t**>(frame->data), frame->linesize, source, w, h);
        return S_OK;
    }
    if (m_out->bottomUp) {
        planes[0] += static_cast<ptrdiff_t>(strides[0]) * (h - 1);
        strides[0] = -strides[0];
    }
    m_sws = sws_getCachedContext(m_sws, frame->width, frame->height, source, w, h, m_out->format, SWS_BILINEAR, nullptr,
                                 nullptr, nullptr);
    if (!m_sws)
        return E_FAIL;
    sws_scale(m_sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
    (void)size;
    return S_OK;
}

HRESULT CVideoDecoder::EndOfStream()
{
    if (m_core.Opened()) {
        m_core.Decode(nullptr, [this](AVFrame* frame) { return DeliverFrame(frame); });
        m_core.Flush();
        ReportDamage();
    }
    ReleaseHeld(true);
    return CTransformFilter::EndOfStream();
}

void CVideoDecoder::Flushed()
{
    m_core.Flush();
    DropHeld();
    ForgetLastPicture();
    m_next = kNoTime;
    m_discontinuity = true;
    WaitForKeyFrame();
}

HRESULT CVideoDecoder::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate)
{
    {
        // The pictures of the segment before go out before the new one begins (under the
        // receive lock, as a flush from another thread drops them).
        CAutoLock lock(&m_csReceive);
        ReleaseHeld(true);
    }
    m_next = kNoTime;
    WaitForKeyFrame();
    return CTransformFilter::NewSegment(start, stop, rate);
}

} // namespace

CUnknown* CreateVideoDecoder(const DecoderKind& kind, IUnknown* outer, HRESULT* phr)
{
    if (phr)
        *phr = S_OK;
    return new CVideoDecoder(kind, outer);
}

} // namespace platform::dshow::ffmpeg
