/*
 * Turns a connected filter graph into readable text: an ordered list of its filters, their names
 * and their pins' names, and one line per media type. The ordering starts at filters that nothing
 * feeds and follows output pins to their peers, using an explicit stack instead of recursion.
 * Descriptions join three GUID names with details read from the format block when it is large
 * enough. Nothing is kept between calls except a constant name table, and the graph itself is not
 * changed.
 */
#include "platform/dshow/ffmpeg/GraphWalk.h"

#include "platform/dshow/MediaType.h"
#include "platform/dshow/ffmpeg/CodecMap.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"

#include <cstdio>
#include <map>
#include <set>

namespace platform::dshow {

using platform::com::ComPtr;

namespace {

bool IsFed(IBaseFilter* filter)
{
    for (auto& pin : PinsOf(filter)) {
        PIN_DIRECTION dir;
        ComPtr<IPin> peer;
        // ConnectedTo fails on an unconnected pin, so its success is the whole test; the peer is
        // only held to be released.
        if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == PINDIR_INPUT && SUCCEEDED(pin->ConnectedTo(&peer)))
            return true;
    }
    return false;
}

// Tries the table first, then the FourCC pattern, and prints the plain GUID when neither fits, so
// there is text for any input.
std::string GuidName(const GUID& g)
{
    static const std::map<GUID, const char*> kNames = {
        {MEDIATYPE_Video, "Video"},
        {MEDIATYPE_Audio, "Audio"},
        {MEDIATYPE_Stream, "Stream"},
        {MEDIATYPE_Text, "Text"},
        {MEDIATYPE_Subtitle, "Subtitle"},
        {MEDIASUBTYPE_RGB32, "RGB32"},
        {MEDIASUBTYPE_RGB24, "RGB24"},
        {MEDIASUBTYPE_MPEG1Packet, "MPEG1Packet"},
        {MEDIASUBTYPE_MPEG1Payload, "MPEG1Payload"},
        {MEDIASUBTYPE_MPEG1System, "MPEG1System"},
        {MEDIASUBTYPE_MPEG1VideoCD, "MPEG1VideoCD"},
        {MEDIASUBTYPE_MPEG1Video, "MPEG1Video"},
        {MEDIASUBTYPE_MPEG1Audio, "MPEG1Audio"},
        {MEDIASUBTYPE_MPEG2_PROGRAM, "MPEG2_PROGRAM"},
        {MEDIASUBTYPE_MPEG2_VIDEO, "MPEG2_VIDEO"},
        {MEDIASUBTYPE_MPEG2_AUDIO, "MPEG2_AUDIO"},
        {MEDIASUBTYPE_DOLBY_AC3, "DOLBY_AC3"},
        {MEDIASUBTYPE_DVD_LPCM_AUDIO, "DVD_LPCM_AUDIO"},
        {MEDIASUBTYPE_Avi, "Avi"},
        {MEDIASUBTYPE_WAVE, "WAVE"},
        {MEDIASUBTYPE_Asf, "Asf"},
        {MEDIASUBTYPE_Matroska, "Matroska"},
        {MEDIASUBTYPE_Ogg, "Ogg"},
        {MEDIASUBTYPE_FLV, "FLV"},
        {MEDIASUBTYPE_DVStream, "DV"},
        {MEDIASUBTYPE_Vorbis, "Vorbis"},
        {MEDIASUBTYPE_PCM, "PCM"},
        {MEDIASUBTYPE_IEEE_FLOAT, "IEEE_FLOAT"},
        {MEDIASUBTYPE_MP3, "MP3"},
        {MEDIASUBTYPE_MPEG1AudioPayload, "MPEG1AudioPayload"},
        {FORMAT_VideoInfo, "VideoInfo"},
        {FORMAT_VideoInfo2, "VideoInfo2"},
        {FORMAT_MPEGVideo, "MPEGVideo"},
        {FORMAT_MPEG2Video, "MPEG2Video"},
        {FORMAT_WaveFormatEx, "WaveFormatEx"},
        {FORMAT_VorbisFormat, "VorbisFormat"},
        {FORMAT_SubtitleInfo, "SubtitleInfo"},
        {GUID_NULL, "none"},
    };
    auto it = kNames.find(g);
    if (it != kNames.end())
        return it->second;
    GUID base = g;
    // GUIDs made from a FourCC or a wave format tag differ only in Data1. With that cleared, they
    // all equal FourCCMap(0).
    base.Data1 = 0;
    if (base == FourCCMap(0)) {
        // Wave format tags have 16 bits, so 0x0161 prints as "tag 0x0161"; larger values are read
        // as four characters.
        if (g.Data1 < 0x10000) {
            char tag[16];
            std::snprintf(tag, sizeof tag, "tag 0x%04X", g.Data1);
            return tag;
        }
        return ffmpeg::FourCCText(g.Data1);
    }
    return platform::com::GuidToString(g);
}

} // namespace

std::string FilterName(IBaseFilter* filter)
{
    FILTER_INFO info;
    if (!filter || FAILED(filter->QueryFilterInfo(&info)))
        return "?";
    // QueryFilterInfo adds a reference to the graph, which would leak if it were not given back
    // here.
    if (info.pGraph)
        info.pGraph->Release();
    return info.achName;
}

std::string PinName(IPin* pin)
{
    PIN_INFO info;
    if (!pin || FAILED(pin->QueryPinInfo(&info)))
        return "?";
    // The owning filter also comes with a reference of its own.
    if (info.pFilter)
        info.pFilter->Release();
    return info.achName;
}

// The returned pointers hold references, so the list stays valid if filters leave the graph later.
// A null graph, or one that cannot be enumerated, gives an empty list.
std::vector<ComPtr<IBaseFilter>> FiltersInStreamOrder(IGraphBuilder* graph)
{
    std::vector<ComPtr<IBaseFilter>> all, order;
    ComPtr<IEnumFilters> e;
    if (!graph || FAILED(graph->EnumFilters(&e)))
        return all;
    IBaseFilter* f = nullptr;
    while (e->Next(1, &f, nullptr) == S_OK) {
        all.emplace_back(f);
        // The list has taken its own reference; this drops the one that Next gave.
        f->Release();
    }
    std::vector<IBaseFilter*> stack;
    // Pushed in reverse because the stack gives back the last one first: with sources A and B, B
    // is pushed, then A, and A is visited first.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (!IsFed(*it))
            stack.push_back(*it);
    std::set<IBaseFilter*> seen;
    while (!stack.empty()) {
        IBaseFilter* filter = stack.back();
        stack.pop_back();
        // A filter fed through two pins can be pushed twice. It keeps the place of its first
        // visit, which may come before its other feeder, and this test also ends loops.
        if (!seen.insert(filter).second)
            continue;
        order.emplace_back(filter);
        auto pins = PinsOf(filter);
        // Reversed for the same reason, so the first output pin's branch is followed to its end
        // before the second one starts.
        for (auto it = pins.rbegin(); it != pins.rend(); ++it) {
            PIN_DIRECTION dir;
            ComPtr<IPin> peer;
            if (SUCCEEDED((*it)->QueryDirection(&dir)) && dir == PINDIR_OUTPUT && SUCCEEDED((*it)->ConnectedTo(&peer)))
                if (auto next = OwnerOf(peer))
                    stack.push_back(next); // the graph holds it
        }
    }
    // What no source leads to, such as filters connected in a closed loop, is still listed, in
    // enumeration order.
    for (auto& filter : all)
        if (!seen.count(filter))
            order.push_back(filter);
    return order;
}

// A format block that is missing, too short or of another kind leaves the detail empty, and only
// the three names are returned.
std::string DescribeMediaType(const AM_MEDIA_TYPE& mt)
{
    std::string text = GuidName(mt.majortype) + "/" + GuidName(mt.subtype) + " " + GuidName(mt.formattype);
    char detail[160] = {};
    const BYTE* f = mt.pbFormat;
    // 400000 units per frame give 25.000; an unset or negative time gives 0 instead of a division
    // by zero.
    auto fps = [](REFERENCE_TIME t) { return t > 0 ? double(UNITS) / double(t) : 0.0; };
    // The MPEG-1 format block begins with a VIDEOINFOHEADER, so both kinds can be read through it
    // once the size is checked.
    if ((mt.formattype == FORMAT_VideoInfo || mt.formattype == FORMAT_MPEGVideo) && f &&
        mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
        const auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(f);
        // The height keeps its sign, so a top-down RGB picture shows a negative one.
        std::snprintf(detail, sizeof detail, " %dx%d %.3f fps", v->bmiHeader.biWidth, v->bmiHeader.biHeight,
                      fps(v->AvgTimePerFrame));
    } else if ((mt.formattype == FORMAT_VideoInfo2 || mt.formattype == FORMAT_MPEG2Video) && f &&
               mt.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
        // MPEG-2's block likewise begins with a VIDEOINFOHEADER2.
        const auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(f);
        std::snprintf(detail, sizeof detail, " %dx%d %.3f fps aspect %u:%u%s", v->bmiHeader.biWidth,
                      v->bmiHeader.biHeight, fps(v->AvgTimePerFrame), v->dwPictAspectRatioX, v->dwPictAspectRatioY,
                      (v->dwInterlaceFlags & AMINTERLACE_IsInterlaced) ? " interlaced" : "");
    } else if (mt.formattype == FORMAT_WaveFormatEx && f && mt.cbFormat >= sizeof(WAVEFORMATEX)) {
        const auto* w = reinterpret_cast<const WAVEFORMATEX*>(f);
        std::snprintf(detail, sizeof detail, " tag 0x%04X %u Hz %u ch %u bits", w->wFormatTag, w->nSamplesPerSec,
                      w->nChannels, w->wBitsPerSample);
    }
    return text + detail;
}

} // namespace platform::dshow
