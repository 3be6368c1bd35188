// graphprobe: renders a media file with the installed filters, prints the graph (filters, pins,
// media types) and plays it to the end with headless outputs, printing what the renderers saw.
//
//   graphprobe [--realtime] [--audio-file PATH] [--seek SECONDS] [--no-play] [--timeout SECONDS] FILE
//
// Without --realtime the graph runs without a clock (as fast as the filters go) and SDL's disk
// audio driver writes without pacing; with it the audio device and the clock set the pace.
// Audio goes to PATH (raw PCM as played) or nowhere. Exit status: 0 played to the end, 3 played
// to the end with stream errors, 4 ended by an error, 2 not rendered, 5 timed out, 1 usage.
#include "platform/com/ClassTable.h"
#include "platform/dshow/DShow.h"
#include "platform/dshow/ffmpeg/CodecMap.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace platform::dshow;
using platform::com::ComPtr;

namespace {

struct Options {
    bool realtime = false;
    bool play = true;
    std::string audioFile = "/dev/null";
    double seek = -1;
    int timeout = 120;
    std::string file;
};

int Usage()
{
    std::fprintf(stderr,
                 "usage: graphprobe [--realtime] [--audio-file PATH] [--seek SECONDS] [--no-play] [--timeout SECONDS] "
                 "FILE\n");
    return 1;
}

std::string Name(const GUID& g)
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
    base.Data1 = 0;
    if (base == FourCCMap(0)) {
        if (g.Data1 < 0x10000) {
            char tag[16];
            std::snprintf(tag, sizeof tag, "tag 0x%04X", g.Data1);
            return tag;
        }
        return platform::dshow::ffmpeg::FourCCText(g.Data1);
    }
    return platform::com::GuidToString(g);
}

std::string Describe(const AM_MEDIA_TYPE& mt)
{
    std::string text = Name(mt.majortype) + "/" + Name(mt.subtype) + " " + Name(mt.formattype);
    char detail[160] = {};
    const BYTE* f = mt.pbFormat;
    if ((mt.formattype == FORMAT_VideoInfo || mt.formattype == FORMAT_MPEGVideo) && f && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
        const auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(f);
        std::snprintf(detail, sizeof detail, " %dx%d %.3f fps", v->bmiHeader.biWidth, v->bmiHeader.biHeight,
                      v->AvgTimePerFrame > 0 ? double(UNITS) / double(v->AvgTimePerFrame) : 0.0);
    } else if ((mt.formattype == FORMAT_VideoInfo2 || mt.formattype == FORMAT_MPEG2Video) && f &&
               mt.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
        const auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(f);
        std::snprintf(detail, sizeof detail, " %dx%d %.3f fps aspect %u:%u%s", v->bmiHeader.biWidth, v->bmiHeader.biHeight,
                      v->AvgTimePerFrame > 0 ? double(UNITS) / double(v->AvgTimePerFrame) : 0.0, v->dwPictAspectRatioX,
                      v->dwPictAspectRatioY, (v->dwInterlaceFlags & AMINTERLACE_IsInterlaced) ? " interlaced" : "");
    } else if (mt.formattype == FORMAT_WaveFormatEx && f && mt.cbFormat >= sizeof(WAVEFORMATEX)) {
        const auto* w = reinterpret_cast<const WAVEFORMATEX*>(f);
        std::snprintf(detail, sizeof detail, " tag 0x%04X %u Hz %u ch %u bits", w->wFormatTag, w->nSamplesPerSec,
                      w->nChannels, w->wBitsPerSample);
    }
    return text + detail;
}

std::string FilterName(IBaseFilter* filter)
{
    FILTER_INFO info;
    if (FAILED(filter->QueryFilterInfo(&info)))
        return "?";
    if (info.pGraph)
        info.pGraph->Release();
    return info.achName;
}

std::string PinName(IPin* pin)
{
    PIN_INFO info;
    if (FAILED(pin->QueryPinInfo(&info)))
        return "?";
    if (info.pFilter)
        info.pFilter->Release();
    return info.achName;
}

ComPtr<IBaseFilter> OwnerOf(IPin* pin)
{
    PIN_INFO info;
    if (FAILED(pin->QueryPinInfo(&info)))
        return nullptr;
    ComPtr<IBaseFilter> owner(info.pFilter);
    if (info.pFilter)
        info.pFilter->Release();
    return owner;
}

std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* filter)
{
    std::vector<ComPtr<IPin>> pins;
    ComPtr<IEnumPins> e;
    if (FAILED(filter->EnumPins(&e)))
        return pins;
    IPin* pin = nullptr;
    while (e->Next(1, &pin, nullptr) == S_OK) {
        pins.emplace_back(pin);
        pin->Release();
    }
    return pins;
}

std::vector<ComPtr<IBaseFilter>> Filters(IGraphBuilder* graph)
{
    std::vector<ComPtr<IBaseFilter>> all;
    ComPtr<IEnumFilters> e;
    if (FAILED(graph->EnumFilters(&e)))
        return all;
    IBaseFilter* f = nullptr;
    while (e->Next(1, &f, nullptr) == S_OK) {
        all.emplace_back(f);
        f->Release();
    }
    return all;
}

// Sources first, then each filter after the one feeding it: the order of the streams.
std::vector<ComPtr<IBaseFilter>> Ordered(IGraphBuilder* graph)
{
    std::vector<ComPtr<IBaseFilter>> all = Filters(graph), order;
    std::set<IBaseFilter*> seen;
    std::vector<IBaseFilter*> roots;
    for (auto& f : all) {
        bool fed = false;
        for (auto& pin : PinsOf(f)) {
            PIN_DIRECTION dir;
            ComPtr<IPin> peer;
            if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == PINDIR_INPUT && SUCCEEDED(pin->ConnectedTo(&peer)))
                fed = true;
        }
        if (!fed)
            roots.push_back(f);
    }
    std::vector<IBaseFilter*> stack(roots.rbegin(), roots.rend());
    while (!stack.empty()) {
        IBaseFilter* f = stack.back();
        stack.pop_back();
        if (!seen.insert(f).second)
            continue;
        order.emplace_back(f);
        auto pins = PinsOf(f);
        for (auto it = pins.rbegin(); it != pins.rend(); ++it) {
            ComPtr<IPin> peer;
            PIN_DIRECTION dir;
            if (SUCCEEDED((*it)->QueryDirection(&dir)) && dir == PINDIR_OUTPUT && SUCCEEDED((*it)->ConnectedTo(&peer)))
                if (auto next = OwnerOf(peer))
                    stack.push_back(next);
        }
    }
    for (auto& f : all)
        if (!seen.count(f))
            order.push_back(f);
    return order;
}

void DumpGraph(IGraphBuilder* graph)
{
    std::printf("graph:\n");
    for (auto& filter : Ordered(graph)) {
        CLSID clsid{};
        filter->GetClassID(&clsid);
        std::printf("  filter \"%s\" %s\n", FilterName(filter).c_str(), platform::com::GuidToString(clsid).c_str());
        for (auto& pin : PinsOf(filter)) {
            PIN_DIRECTION dir = PINDIR_INPUT;
            pin->QueryDirection(&dir);
            ComPtr<IPin> peer;
            std::string link = "unconnected";
            std::string type;
            if (SUCCEEDED(pin->ConnectedTo(&peer))) {
                link = (dir == PINDIR_OUTPUT ? "-> \"" : "<- \"") + FilterName(OwnerOf(peer)) + "\".\"" + PinName(peer) + "\"";
                CMediaType mt;
                if (SUCCEEDED(pin->ConnectionMediaType(&mt)))
                    type = Describe(mt);
            } else {
                ComPtr<IEnumMediaTypes> types;
                AM_MEDIA_TYPE* mt = nullptr;
                if (SUCCEEDED(pin->EnumMediaTypes(&types)) && types && types->Next(1, &mt, nullptr) == S_OK && mt) {
                    type = Describe(*mt);
                    DeleteMediaType(mt);
                }
            }
            std::printf("    %s pin \"%s\" %s%s%s\n", dir == PINDIR_OUTPUT ? "out" : "in ", PinName(pin).c_str(),
                        link.c_str(), type.empty() ? "" : "  ", type.c_str());
        }
    }
}

const char* EventName(LONG code)
{
    switch (code) {
    case EC_COMPLETE:
        return "EC_COMPLETE";
    case EC_USERABORT:
        return "EC_USERABORT";
    case EC_ERRORABORT:
        return "EC_ERRORABORT";
    case EC_STREAM_ERROR_STOPPED:
        return "EC_STREAM_ERROR_STOPPED";
    case EC_STREAM_ERROR_STILLPLAYING:
        return "EC_STREAM_ERROR_STILLPLAYING";
    case EC_ERROR_STILLPLAYING:
        return "EC_ERROR_STILLPLAYING";
    default:
        return nullptr;
    }
}

int Probe(const Options& options)
{
    ComPtr<IGraphBuilder> graph;
    HRESULT hr = graph.CoCreateInstance(CLSID_FilterGraph, nullptr, platform::com::CLSCTX_INPROC_SERVER);
    if (FAILED(hr)) {
        std::fprintf(stderr, "graphprobe: no filter graph (0x%08X)\n", static_cast<unsigned>(hr));
        return 2;
    }
    hr = graph->RenderFile(options.file.c_str(), nullptr);
    std::printf("render: 0x%08X%s\n", static_cast<unsigned>(hr), hr == S_OK ? " S_OK" : "");
    if (FAILED(hr))
        return 2;
    DumpGraph(graph);

    ComPtr<IMediaSeeking> seeking;
    graph.QueryInterface(&seeking);
    LONGLONG duration = 0;
    if (seeking && SUCCEEDED(seeking->GetDuration(&duration)))
        std::printf("duration: %.3f s\n", double(duration) / UNITS);
    else
        std::printf("duration: unknown\n");
    if (!options.play)
        return 0;

    ComPtr<IMediaFilter> mediaFilter;
    graph.QueryInterface(&mediaFilter);
    if (!options.realtime && mediaFilter)
        mediaFilter->SetSyncSource(nullptr);
    if (options.seek >= 0 && seeking) {
        LONGLONG at = static_cast<LONGLONG>(options.seek * UNITS);
        hr = seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
        std::printf("seek: %.3f s 0x%08X\n", options.seek, static_cast<unsigned>(hr));
    }

    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;
    graph.QueryInterface(&control);
    graph.QueryInterface(&events);
    hr = control->Run();
    if (FAILED(hr)) {
        std::printf("run: 0x%08X\n", static_cast<unsigned>(hr));
        return 4;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout);
    LONG endCode = 0;
    HRESULT endResult = S_OK;
    int streamErrors = 0;
    while (!endCode) {
        if (std::chrono::steady_clock::now() > deadline)
            break;
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        if (events->GetEvent(&code, &p1, &p2, 100) != S_OK)
            continue;
        if (const char* name = EventName(code)) {
            std::printf("event: %s 0x%08X\n", name, static_cast<unsigned>(p1));
            if (code == EC_COMPLETE || code == EC_USERABORT || code == EC_ERRORABORT) {
                endCode = code;
                endResult = static_cast<HRESULT>(p1);
            } else {
                ++streamErrors;
            }
        }
        events->FreeEventParams(code, p1, p2);
    }
    control->Stop();

    LONGLONG frames = 0, audioBytes = 0, otherSamples = 0;
    for (auto& filter : Ordered(graph)) {
        ComPtr<IRendererCounts> counts;
        if (FAILED(filter.QueryInterface(&counts)))
            continue;
        LONGLONG samples = 0, bytes = 0;
        counts->GetCounts(&samples, &bytes);
        CLSID clsid{};
        filter->GetClassID(&clsid);
        std::printf("renderer \"%s\": samples %lld bytes %lld\n", FilterName(filter).c_str(), static_cast<long long>(samples),
                    static_cast<long long>(bytes));
        if (clsid == CLSID_VideoRenderer)
            frames += samples;
        else if (clsid == CLSID_DSoundRender)
            audioBytes += bytes;
        else
            otherSamples += samples;
    }
    std::printf("video frames: %lld\naudio bytes: %lld\nother samples: %lld\n", static_cast<long long>(frames),
                static_cast<long long>(audioBytes), static_cast<long long>(otherSamples));
    if (!endCode) {
        std::printf("end: timeout\n");
        return 5;
    }
    std::printf("end: %s 0x%08X\n", EventName(endCode), static_cast<unsigned>(endResult));
    if (endCode != EC_COMPLETE)
        return 4;
    return streamErrors ? 3 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--realtime") {
            options.realtime = true;
        } else if (arg == "--no-play") {
            options.play = false;
        } else if (arg == "--audio-file" && i + 1 < argc) {
            options.audioFile = argv[++i];
        } else if (arg == "--seek" && i + 1 < argc) {
            options.seek = std::atof(argv[++i]);
        } else if (arg == "--timeout" && i + 1 < argc) {
            options.timeout = std::max(1, std::atoi(argv[++i]));
        } else if (!arg.empty() && arg[0] == '-') {
            return Usage();
        } else if (options.file.empty()) {
            options.file = arg;
        } else {
            return Usage();
        }
    }
    if (options.file.empty())
        return Usage();
    // Headless audio: SDL's disk driver, unless the caller chose a driver.
    if (!std::getenv("SDL_AUDIODRIVER")) {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", options.audioFile.c_str(), 1);
        if (!options.realtime)
            setenv("SDL_DISKAUDIODELAY", "0", 1);
    }
    platform::com::CoInitialize(nullptr);
    RegisterInstalledFilters();
    const int status = Probe(options);
    std::fflush(stdout);
    platform::com::CoUninitialize();
    return status;
}
