/*
 * Applies colour adjustments, greyscale and flips to uncompressed video by running each picture
 * through a libavfilter graph. put_EffectParam turns a parameter block into a VideoEffects entry
 * and appends it to a list; VideoEffectChain writes that list as filter text, and Transform builds
 * a graph from it when the list has changed, or copies the picture if the text is empty. m_lock
 * guards the list, the change flag and the refusal text. The graph itself is used outside the
 * lock, so Transform and StopStreaming must not overlap.
 */
#include "graphs/VideoEffectFilter.h"

#include "foundation/log/LogClient.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace bnx {

using namespace platform::dshow;

namespace {

constexpr int kEffectLogCategory = 47;

struct VideoEffectFilterRegistration {
    VideoEffectFilterRegistration()
    {
        platform::com::RegisterClass(CLSID_UlvexQTFilter, "BNX Video Effect Filter", &CVideoEffectFilter::CreateInstance);
    }
};

const VideoEffectFilterRegistration g_effectRegistration;

// Fields of the record that carry the effects this filter has.
constexpr int kBrightness = 5, kContrast = 6, kSaturation = 7, kHue = 8, kGamma = 9, kFlips = 11, kGrey = 13;
// Bits of iValues1[11]; the value 3 asks for both flips.
constexpr int kFlipMirror = 1, kFlipUpsideDown = 2;

// A field that differs from its default, named for the refusal; "" when none does. The
// effects this filter has are left out; every other field must keep its default.
std::string OtherFieldChanged(const VideoEffectParams& p)
{
    // The defaults come from InitVideoEffectParams, so this check follows any change made there.
    VideoEffectParams d;
    InitVideoEffectParams(d);
    char text[96];
    for (int i = 0; i < 15; ++i) {
        if (i == kBrightness || i == kContrast || i == kSaturation || i == kHue || i == kGamma || i == kFlips || i == kGrey)
            continue;
        if (p.iValues1[i] != d.iValues1[i]) {
            std::snprintf(text, sizeof text, "iValues1[%d] = %d", i, p.iValues1[i]);
            return text;
        }
    }
    // These helpers share the text buffer, which works because each returns its own std::string
    // copy. Single fields are passed as arrays of length 1.
    auto ints = [&](const char* name, const int32_t* a, const int32_t* b, int n) -> std::string {
        for (int i = 0; i < n; ++i)
            if (a[i] != b[i]) {
                std::snprintf(text, sizeof text, "%s[%d] = %d", name, i, a[i]);
                return text;
            }
        return {};
    };
    auto shorts = [&](const char* name, const int16_t* a, const int16_t* b) -> std::string {
        for (int i = 0; i < 3; ++i)
            if (a[i] != b[i]) {
                std::snprintf(text, sizeof text, "%s[%d] = %d", name, i, a[i]);
                return text;
            }
        return {};
    };
    auto real = [&](const char* name, double a, double b) -> std::string {
        if (a == b)
            return {};
        std::snprintf(text, sizeof text, "%s = %g", name, a);
        return text;
    };
    auto bytes = [&](const char* name, const uint8_t* a, const uint8_t* b, size_t n) -> std::string {
        return std::memcmp(a, b, n) == 0 ? std::string() : std::string(name) + " (not zero)";
    };
    const VideoEffectNestedParams& pn = p.nested;
    const VideoEffectNestedParams& dn = d.nested;
    // The whole list is evaluated before the loop starts, and the first nonempty entry in this
    // order becomes the message, so only one changed field is reported.
    for (const std::string& changed : {
             shorts("sUnset", p.sUnset, d.sUnset),
             bytes("reserved1", p.reserved1, d.reserved1, sizeof p.reserved1),
             real("dValue1", p.dValue1, d.dValue1),
             ints("iValues2", p.iValues2, d.iValues2, 8),
             real("nested.dValues1[0]", pn.dValues1[0], dn.dValues1[0]),
             real("nested.dValues1[1]", pn.dValues1[1], dn.dValues1[1]),
             ints("nested.iValue1", &pn.iValue1, &dn.iValue1, 1),
             shorts("nested.sUnset", pn.sUnset, dn.sUnset),
             real("nested.dValues2[0]", pn.dValues2[0], dn.dValues2[0]),
             real("nested.dValues2[1]", pn.dValues2[1], dn.dValues2[1]),
             ints("nested.iValue2", &pn.iValue2, &dn.iValue2, 1),
             bytes("nested.reserved1", pn.reserved1, dn.reserved1, sizeof pn.reserved1),
             ints("nested.iValues3", pn.iValues3, dn.iValues3, 4),
             bytes("nested.reserved2", pn.reserved2, dn.reserved2, sizeof pn.reserved2),
             ints("iValues3", p.iValues3, d.iValues3, 2),
             bytes("reserved2", p.reserved2, d.reserved2, sizeof p.reserved2),
             real("dValue2", p.dValue2, d.dValue2),
             bytes("reserved3", p.reserved3, d.reserved3, sizeof p.reserved3),
             ints("iValue4", &p.iValue4, &d.iValue4, 1),
             real("dValue3", p.dValue3, d.dValue3),
             ints("iValue5", &p.iValue5, &d.iValue5, 1),
         })
        if (!changed.empty())
            return changed;
    return {};
}

} // namespace

// Named (not anonymous): the filter's graph record holds a layout.
namespace effectpicture {

// Once LayoutOf has filled it, the height is positive and the row order is held in bottomUp alone.
struct PictureLayout {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int width = 0, height = 0;
    bool bottomUp = false;   // an RGB bitmap with a positive height
};

// Leaves *layout untouched when it returns false. Type negotiation, buffer sizing and Transform
// all rely on it, so supporting another pixel format starts here.
bool LayoutOf(const AM_MEDIA_TYPE& mt, PictureLayout* layout)
{
    if (mt.majortype != MEDIATYPE_Video || mt.formattype != FORMAT_VideoInfo || !mt.pbFormat ||
        mt.cbFormat < sizeof(VIDEOINFOHEADER))
        return false;
    const BITMAPINFOHEADER& bmi = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
    PictureLayout l;
    bool rgb = false;
    // DirectShow stores RGB pixels with blue first, hence the BGR formats of libav for the RGB
    // subtypes.
    if (mt.subtype == MEDIASUBTYPE_IYUV)
        l.format = AV_PIX_FMT_YUV420P;
    else if (mt.subtype == MEDIASUBTYPE_YUY2)
        l.format = AV_PIX_FMT_YUYV422;
    else if (mt.subtype == MEDIASUBTYPE_RGB24)
        l.format = AV_PIX_FMT_BGR24, rgb = true;
    else if (mt.subtype == MEDIASUBTYPE_RGB32)
        l.format = AV_PIX_FMT_BGR0, rgb = true;
    else
        return false;
    l.width = bmi.biWidth;
    l.height = bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight;
    // The sign of the height sets the row order for RGB only; YUV pictures are taken as top-down
    // whatever the sign.
    l.bottomUp = rgb && bmi.biHeight > 0;
    // Pictures beyond any video size are refused before a buffer is sized from them.
    if (l.width <= 0 || l.height <= 0 || l.width > 16384 || l.height > 16384)
        return false;
    *layout = l;
    return true;
}

// The planes of a picture in a DirectShow buffer: rows of RGB padded to 4 bytes, bottom-up when
// the bitmap says so; YUV packed without padding.
int PictureSize(const PictureLayout& l)
{
    // RGB24 needs its own sum because an alignment of 1 adds no row padding. At 322x240 a row is
    // 966 bytes, padded to 968, so the picture takes 232320 bytes instead of 231840. With both
    // sides limited to 16384, even four bytes a pixel give 1073741824, which fits an int.
    if (l.format == AV_PIX_FMT_BGR24)
        return ((l.width * 3 + 3) & ~3) * l.height;
    return av_image_get_buffer_size(l.format, l.width, l.height, 1);
}

void PointPlanes(const PictureLayout& l, uint8_t* buffer, uint8_t* data[4], int linesize[4])
{
    av_image_fill_arrays(data, linesize, buffer, l.format, l.width, l.height, 1);
    if (l.format == AV_PIX_FMT_BGR24)
        linesize[0] = (l.width * 3 + 3) & ~3;
    // A bottom-up picture is described by pointing at its last stored row and stepping backwards.
    // With 240 rows of 968 bytes the pointer moves by 239 * 968 = 231352 and the line size becomes
    // -968. The padded line size must be set before this, and only plane 0 matters since RGB has a
    // single plane.
    if (l.bottomUp) {
        data[0] += static_cast<ptrdiff_t>(l.height - 1) * linesize[0];
        linesize[0] = -linesize[0];
    }
}

} // namespace effectpicture

using namespace effectpicture;

// Refuses the whole record on the first setting that cannot be honoured, rather than applying the
// rest. *effects is written only on success and *refusal only on failure; either pointer may be
// null.
bool ReadVideoEffects(const VideoEffectParams& p, VideoEffects* effects, std::string* refusal)
{
    std::string other = OtherFieldChanged(p);
    // Any bit besides the two known ones is refused: 4 & ~3 leaves 4, while 3 leaves 0.
    if (other.empty() && (p.iValues1[kFlips] & ~(kFlipMirror | kFlipUpsideDown)) != 0)
        other = "iValues1[11] = " + std::to_string(p.iValues1[kFlips]) + " (flips other than mirror and upside down)";
    if (other.empty() && p.iValues1[kGrey] != 0 && p.iValues1[kGrey] != 1)
        other = "iValues1[13] = " + std::to_string(p.iValues1[kGrey]) + " (grey is 0 or 1)";
    if (!other.empty()) {
        if (refusal)
            *refusal = "the video effect " + other + " has no counterpart in this program";
        return false;
    }
    VideoEffects e;
    // Brightness is an offset around 100, so 100 gives 0.0, 150 gives 0.5 and 250 is clamped to
    // 1.0. Contrast, saturation and gamma are factors with 100 as 1.0; a saturation of 400 is
    // clamped to 3.0 and a gamma of 0 to 0.1.
    e.brightness = std::clamp((p.iValues1[kBrightness] - 100) / 100.0, -1.0, 1.0);
    e.contrast = std::clamp(p.iValues1[kContrast] / 100.0, 0.0, 10.0);
    e.saturation = std::clamp(p.iValues1[kSaturation] / 100.0, 0.0, 3.0);
    e.gamma = std::clamp(p.iValues1[kGamma] / 100.0, 0.1, 10.0);
    // The remainder keeps its sign: 390 becomes 30 and -30 stays -30.
    e.hue = p.iValues1[kHue] % 360;
    e.grey = p.iValues1[kGrey] == 1;
    e.mirror = (p.iValues1[kFlips] & kFlipMirror) != 0;
    e.upsideDown = (p.iValues1[kFlips] & kFlipUpsideDown) != 0;
    if (effects)
        *effects = e;
    return true;
}

// Effects run in list order, and within one entry as eq, hue, hflip, vflip. Neutral settings add
// nothing, so an empty result means that no filtering is needed. Brightness 0.2 with mirror gives
// "eq=brightness=0.200:contrast=1.000:saturation=1.000:gamma=1.000,hflip".
std::string VideoEffectChain(const std::vector<VideoEffects>& list)
{
    std::string chain;
    char part[160];
    auto add = [&](const char* text) {
        if (!chain.empty())
            chain += ',';
        chain += text;
    };
    for (const VideoEffects& e : list) {
        // Exact comparison works here because a stored 100 converts to exactly 0.0 or 1.0.
        if (e.brightness != 0.0 || e.contrast != 1.0 || e.saturation != 1.0 || e.gamma != 1.0) {
            std::snprintf(part, sizeof part, "eq=brightness=%.3f:contrast=%.3f:saturation=%.3f:gamma=%.3f", e.brightness,
                          e.contrast, e.saturation, e.gamma);
            add(part);
        }
        if (e.hue != 0 || e.grey) {
            // Grey is done by a saturation of 0 in the hue filter; otherwise 1 leaves the
            // saturation alone.
            std::snprintf(part, sizeof part, "hue=h=%d:s=%d", e.hue, e.grey ? 0 : 1);
            add(part);
        }
        if (e.mirror)
            add("hflip");
        if (e.upsideDown)
            add("vflip");
    }
    return chain;
}

// A libavfilter graph bound to one picture layout and one chain text. Build is meant to be called
// once per object, as it does not free earlier allocations, and Run may follow only a successful
// Build with a nonempty chain.
struct CVideoEffectFilter::Graph {
    ~Graph()
    {
        // Freeing the graph also frees src and sink, which it owns. The free functions accept null
        // pointers, so a partly built object can be destroyed.
        avfilter_graph_free(&graph);
        av_frame_free(&in);
        av_frame_free(&out);
    }

    // Builds the chain for pictures of `layout`; false (logged) when libavfilter refuses it.
    bool Build(const PictureLayout& l, const std::string& text)
    {
        // Stored before anything can fail, because Transform logs the chain of a graph that could
        // not be built.
        layout = l;
        chain = text;
        if (chain.empty())
            return true;
        graph = avfilter_graph_alloc();
        in = av_frame_alloc();
        out = av_frame_alloc();
        if (!graph || !in || !out)
            return false;
        // Must be set before the first filter is added to the graph.
        graph->nb_threads = 1;
        char args[160];
        // The buffer source needs size, pixel format and time base up front. The time base is the
        // 100 ns unit of DirectShow times.
        std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/10000000:pixel_aspect=1/1", l.width,
                      l.height, static_cast<int>(l.format));
        if (avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args, nullptr, graph) < 0 ||
            avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph) < 0)
            return false;
        // Pins the output to the input's pixel format. The filters may work in another format, and
        // libavfilter then inserts conversions; without this the result could arrive in a format
        // that Run's copy does not expect.
        const AVPixelFormat formats[] = {l.format, AV_PIX_FMT_NONE};
        if (av_opt_set_int_list(sink, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN) < 0)
            return false;
        // The names are seen from outside the chain: the source's open output is labelled "in" and
        // feeds the chain's start, and the sink's open input is labelled "out" and takes its end.
        AVFilterInOut* outputs = avfilter_inout_alloc();
        AVFilterInOut* inputs = avfilter_inout_alloc();
        bool ok = outputs && inputs;
        if (ok) {
            // The names must come from av_strdup because avfilter_inout_free releases them.
            outputs->name = av_strdup("in");
            outputs->filter_ctx = src;
            inputs->name = av_strdup("out");
            inputs->filter_ctx = sink;
            ok = avfilter_graph_parse_ptr(graph, chain.c_str(), &inputs, &outputs, nullptr) >= 0 &&
                 avfilter_graph_config(graph, nullptr) >= 0;
        }
        // Parsing updates both pointers to whatever stayed unlinked, so the remainder is freed
        // here on success and failure alike.
        avfilter_inout_free(&inputs);
        avfilter_inout_free(&outputs);
        return ok;
    }

    // Runs one picture from `from` into `to` (both laid out as `layout`).
    bool Run(uint8_t* from, uint8_t* to)
    {
        av_frame_unref(in);
        in->format = layout.format;
        in->width = layout.width;
        in->height = layout.height;
        // For bottom-up RGB the negative line size makes the filters see the picture upright, and
        // the same mapping on the output restores the stored row order.
        PointPlanes(layout, from, in->data, in->linesize);
        // Not reference-counted: the source copies the picture, so the input buffer goes back
        // upstream as soon as this returns.
        if (av_buffersrc_write_frame(src, in) < 0)
            return false;
        // Releases a picture that an earlier failed run may have left in the frame. Each input
        // picture must yield one of equal size at once; a sink with nothing ready counts as
        // failure.
        av_frame_unref(out);
        if (av_buffersink_get_frame(sink, out) < 0 || out->width != layout.width || out->height != layout.height)
            return false;
        uint8_t* data[4] = {};
        int linesize[4] = {};
        PointPlanes(layout, to, data, linesize);
        // Copies row by row, since the graph's frames can have other line sizes than the
        // DirectShow buffer.
        av_image_copy(data, linesize, const_cast<const uint8_t**>(out->data), out->linesize, layout.format, layout.width,
                      layout.height);
        av_frame_unref(out);
        return true;
    }

    PictureLayout layout;
    std::string chain;
    AVFilterGraph* graph = nullptr;
    AVFilterContext* src = nullptr;
    AVFilterContext* sink = nullptr;
    AVFrame* in = nullptr;
    AVFrame* out = nullptr;
};

CVideoEffectFilter::CVideoEffectFilter(IUnknown* outer, HRESULT*)
    : CTransformFilter("BNX Video Effect Filter", outer, CLSID_UlvexQTFilter)
{
}

// Defined here, where Graph is a complete type, so that the member holding it can be destroyed.
CVideoEffectFilter::~CVideoEffectFilter() = default;

CUnknown* CVideoEffectFilter::CreateInstance(IUnknown* outer, HRESULT* phr)
{
    return new CVideoEffectFilter(outer, phr);
}

// Adds IUlvexQTFilter to the interfaces of the base class, which answers every other request.
HRESULT CVideoEffectFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (riid == IUlvexQTFilter::kIID)
        return GetInterface(static_cast<IUlvexQTFilter*>(this), ppv);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

// Each accepted block is added to the earlier ones instead of replacing them, so two blocks with
// brightness 120 brighten twice. A refused block leaves the list as it was and keeps its reason
// for GetRefusal; the next accepted one clears that reason.
HRESULT CVideoEffectFilter::put_EffectParam(const uint8_t* block, uint32_t size)
{
    if (!block)
        return E_POINTER;
    std::lock_guard lock(m_lock);
    if (size != kVideoEffectBlockSize) {
        m_szRefusal = "a video effect block of " + std::to_string(size) + " bytes (not " +
                      std::to_string(kVideoEffectBlockSize) + ")";
        return E_INVALIDARG;
    }
    VideoEffectParams params;
    // Copied rather than cast, as the caller's bytes need not be aligned for the structure.
    std::memcpy(&params, block, sizeof params);
    VideoEffects effects;
    if (!ReadVideoEffects(params, &effects, &m_szRefusal))
        return E_INVALIDARG;
    m_szRefusal.clear();
    m_Effects.push_back(effects);
    m_bChanged = true;
    return S_OK;
}

// An empty list yields an empty chain, so later pictures are copied unchanged. The refusal text is
// kept.
HRESULT CVideoEffectFilter::RemoveEffectParamAll()
{
    std::lock_guard lock(m_lock);
    m_Effects.clear();
    m_bChanged = true;
    return S_OK;
}

std::string CVideoEffectFilter::GetRefusal()
{
    std::lock_guard lock(m_lock);
    return m_szRefusal;
}

HRESULT CVideoEffectFilter::CheckInputType(const CMediaType* mt)
{
    if (!mt)
        return E_POINTER;
    PictureLayout layout;
    return LayoutOf(*mt, &layout) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CVideoEffectFilter::CheckTransform(const CMediaType* in, const CMediaType* out)
{
    if (!in || !out)
        return E_POINTER;
    // Compares layouts instead of whole media types, so differences in frame rate do not matter,
    // but a top-down and a bottom-up RGB type do not match.
    PictureLayout a, b;
    if (!LayoutOf(*in, &a) || !LayoutOf(*out, &b) || a.format != b.format || a.width != b.width ||
        a.height != b.height || a.bottomUp != b.bottomUp)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

HRESULT CVideoEffectFilter::GetMediaType(int position, CMediaType* mt)
{
    if (!mt)
        return E_POINTER;
    if (position < 0)
        return E_INVALIDARG;
    if (!m_pInput || !m_pInput->IsConnected())
        return VFW_E_NOT_CONNECTED;
    // The input's current type is the only one offered, because the filter converts neither format
    // nor size.
    if (position > 0)
        return VFW_S_NO_MORE_ITEMS;
    *mt = m_pInput->CurrentMediaType();
    return S_OK;
}

HRESULT CVideoEffectFilter::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request)
{
    if (!allocator || !request)
        return E_POINTER;
    PictureLayout layout;
    if (!m_pInput || !LayoutOf(m_pInput->CurrentMediaType(), &layout))
        return E_UNEXPECTED;
    // Raises the request only where it is too low: at least two buffers, one full picture each and
    // an alignment of 1, since allocators refuse 0. For 1280x720 RGB32 a buffer is at least
    // 3686400 bytes.
    request->cBuffers = std::max<LONG>(request->cBuffers, 2);
    request->cbBuffer = std::max<LONG>(request->cbBuffer, PictureSize(layout));
    request->cbAlign = std::max<LONG>(request->cbAlign, 1);
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = allocator->SetProperties(request, &actual);
    if (FAILED(hr))
        return hr;
    // An allocator may succeed and still grant less than was asked for.
    return actual.cbBuffer < PictureSize(layout) ? E_FAIL : S_OK;
}

HRESULT CVideoEffectFilter::StopStreaming()
{
    // The graph is tied to the layout it was built for, so dropping it makes the next run build
    // one for the type connected by then.
    m_pGraph.reset();
    std::lock_guard lock(m_lock);
    m_bChanged = true;
    return S_OK;
}

HRESULT CVideoEffectFilter::Transform(IMediaSample* in, IMediaSample* out)
{
    if (!in || !out)
        return E_POINTER;
    PictureLayout layout;
    if (!m_pInput || !LayoutOf(m_pInput->CurrentMediaType(), &layout))
        return E_UNEXPECTED;
    {
        std::lock_guard lock(m_lock);
        // The lock is held from reading the list to clearing the flag, so a change cannot slip in
        // between and be lost. The new graph replaces the old one only after a successful build;
        // on failure the flag stays set and the next picture tries again.
        if (m_bChanged || !m_pGraph) {
            auto graph = std::make_unique<Graph>();
            if (!graph->Build(layout, VideoEffectChain(m_Effects))) {
                g_log.PrintA(0, kEffectLogCategory, "Error: the video effects \"%s\" cannot be built\n",
                             graph->chain.c_str());
                return E_FAIL;
            }
            m_pGraph = std::move(graph);
            m_bChanged = false;
        }
    }
    const int size = PictureSize(layout);
    BYTE* from = nullptr;
    BYTE* to = nullptr;
    in->GetPointer(&from);
    out->GetPointer(&to);
    // The input may hold more than one picture's bytes, of which only the first size bytes are
    // used, but never fewer.
    if (!from || !to || in->GetActualDataLength() < size || out->GetSize() < size)
        return E_UNEXPECTED;
    HRESULT hr = out->SetActualDataLength(size);
    if (FAILED(hr))
        return hr;
    // With an empty chain Build created no filters or frames, so Run must not be reached.
    if (m_pGraph->chain.empty()) {
        std::memcpy(to, from, static_cast<size_t>(size));
        return S_OK;
    }
    if (!m_pGraph->Run(from, to)) {
        g_log.PrintA(0, kEffectLogCategory, "Error: the video effects \"%s\" failed on a picture\n", m_pGraph->chain.c_str());
        return E_FAIL;
    }
    return S_OK;
}

} // namespace bnx
