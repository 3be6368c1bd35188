// graphprobe: renders a media file with the installed filters, prints the graph (filters, pins,
// media types) and plays it to the end with headless outputs, printing what the renderers saw.
//
//   graphprobe [--realtime] [--audio-file PATH] [--seek SECONDS] [--no-play] [--timeout SECONDS]
//              [--engines [--quicktime-library PATH]] FILE
//
// With --engines the file is probed and read through the engine factory, as the player reads it:
// a file of another engine (QuickTime, RealMedia) comes in through "BNX Source Filter", each of
// its streams rendered; --quicktime-library names the QuickTime engine's toolbox library in
// place of the one in the program folder. A RealMedia file, which no installed filter reads,
// takes that road without --engines too.
//
// Without --realtime the graph runs without a clock (as fast as the filters go) and SDL's disk
// audio driver writes without pacing; with it the audio device and the clock set the pace.
// Audio goes to PATH (raw PCM as played) or nowhere. Exit status: 0 played to the end, 3 played
// to the end with stream errors, 4 ended by an error, 2 not rendered, 5 timed out, 1 usage.
#include "engine/dshow/DSReader.h"
#include "engine/factory/EngineFactory.h"
#include "engine/model/AVReader.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engines/quicktime/QuickTimeEngine.h"
#include "platform/com/ClassTable.h"
#include "platform/dshow/DShow.h"
#include "platform/dshow/ffmpeg/FileSniffer.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/GraphWalk.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "tools/common/Unreadable.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    bool engines = false;
    std::string quickTimeLibrary;
    std::string file;
};

int Usage()
{
    std::fprintf(stderr,
                 "usage: graphprobe [--realtime] [--audio-file PATH] [--seek SECONDS] [--no-play] [--timeout SECONDS] "
                 "[--engines [--quicktime-library PATH]] FILE\n");
    return 1;
}

void DumpGraph(IGraphBuilder* graph)
{
    std::printf("graph:\n");
    for (auto& filter : FiltersInStreamOrder(graph)) {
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
                    type = DescribeMediaType(mt);
            } else {
                ComPtr<IEnumMediaTypes> types;
                AM_MEDIA_TYPE* mt = nullptr;
                if (SUCCEEDED(pin->EnumMediaTypes(&types)) && types && types->Next(1, &mt, nullptr) == S_OK && mt) {
                    type = DescribeMediaType(*mt);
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

constexpr int32_t kFormatDvd = 46;
// The types that the installed filters read, as the README lists them.
constexpr const char* kReadTypes =
    "MPEG-1 and MPEG-2 program streams (.mpg, .vob), Video CD files (.dat), MPEG video, MP3 and MPEG audio, "
    "AVI, WAV, "
    "Windows Media (.wmv, .wma, .asf), Matroska (.mkv), Ogg, Flash video (.flv) and DV";

// Says in a sentence why a file did not render: which type it is, that no installed filter
// reads it, and what plays it instead.
void ExplainRenderFailure(const std::string& file, HRESULT hr)
{
    using namespace platform::dshow::ffmpeg;
    if (!platform::win::IsOpenableMediaFile(file)) {
        std::fprintf(stderr, "graphprobe: cannot read %s: %s\n", file.c_str(), tools::WhyUnreadable(file).c_str());
        return;
    }
    const platform::com::GUID type = SniffFile(file);
    if (type == MEDIASUBTYPE_QuickTimeStream) {
        std::fprintf(stderr,
                     "graphprobe: %s is a QuickTime movie (.mov, .mp4, .m4a); no installed filter reads it: "
                     "the player plays it with its QuickTime engine.\n",
                     file.c_str());
    } else if (type == MEDIASUBTYPE_RealMediaStream) {
        std::fprintf(stderr,
                     "graphprobe: %s is a RealMedia file (.rm, .rmvb); no installed filter reads it: "
                     "the player plays it with its RealMedia engine.\n",
                     file.c_str());
    } else if (type == platform::com::GUID{}) {
        std::fprintf(stderr,
                     "graphprobe: %s is of no type that an installed filter reads; they read %s.\n",
                     file.c_str(), kReadTypes);
    } else {
        std::fprintf(stderr,
                     "graphprobe: %s is of a type the installed filters read, but its streams could not be "
                     "connected to renderers (0x%08X): a codec inside it has no installed decoder, or the "
                     "file is damaged.\n",
                     file.c_str(), static_cast<unsigned>(hr));
    }
}

int Play(const Options& options, ComPtr<IGraphBuilder>& graph);
int ProbeWithEngines(const Options& options);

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
    if (FAILED(hr)) {
        // No installed filter reads RealMedia: the player reads it through its engine, and so
        // does this tool.
        if (platform::dshow::ffmpeg::SniffFile(options.file) == platform::dshow::MEDIASUBTYPE_RealMediaStream) {
            std::printf("graphprobe: a RealMedia file: read through the engines\n");
            graph = nullptr;
            return ProbeWithEngines(options);
        }
        ExplainRenderFailure(options.file, hr);
        return 2;
    }
    return Play(options, graph);
}

// The file through the engine factory: probed by the engines in turn, its reader made into the
// graph, every stream of it rendered.
int ProbeWithEngines(const Options& options)
{
    std::vector<bnx::EngineMaker> makers = bnx::DefaultEngineMakers();
    if (!options.quickTimeLibrary.empty())
        for (bnx::EngineMaker& maker : makers)
            if (maker.engineId == bnx::ENGINE_ID_QUICKTIME) {
                const std::string library = options.quickTimeLibrary;
                maker.make = [library] { return static_cast<bnx::CAVEngine*>(new bnx::QuickTimeEngine(library)); };
            }
    bnx::CEngineFactory factory(std::move(makers));
    bnx::CSrcFile file;
    const int32_t probed = factory.ProbeFile(options.file, &file);
    if (probed != 0 || !file.m_pSrcFormat) {
        std::printf("probe: 0x%08X\n", static_cast<unsigned>(probed));
        const std::string why = tools::WhyNotRead(options.file);
        std::fprintf(stderr, "graphprobe: cannot read %s: %s (0x%08x)\n", options.file.c_str(), why.c_str(),
                     static_cast<unsigned>(probed));
        return 2;
    }
    std::printf("probe: engine %d format %d, %d streams, duration %.3f s\n", file.m_pSrcFormat->GetEngineID(),
                file.m_pSrcFormat->GetFormatID(), file.GetStreamCount(), double(file.GetDurationUs()) / 1e6);
    // A DVD title's reader builds the chains of the streams a job maps, no others: the first
    // video and the first audio stream, as the player plays a title.
    if (file.m_pSrcFormat->GetFormatID() == kFormatDvd) {
        bool mapped[bnx::STREAM_TYPE_COUNT] = {};
        for (int32_t i = 0; i < file.GetStreamCount(); ++i) {
            bnx::CSrcStream* stream = file.GetStream(i);
            const int32_t type = stream->GetStreamType();
            if ((type == bnx::STREAM_TYPE_VIDEO || type == bnx::STREAM_TYPE_AUDIO) && !mapped[type]) {
                mapped[type] = true;
                file.MapStream(stream);
            }
        }
    }
    bnx::CAVReader* reader = nullptr;
    int status = 2;
    {
        ComPtr<IGraphBuilder> graph;
        HRESULT hr = graph.CoCreateInstance(CLSID_FilterGraph, nullptr, platform::com::CLSCTX_INPROC_SERVER);
        if (FAILED(hr)) {
            std::fprintf(stderr, "graphprobe: no filter graph (0x%08X)\n", static_cast<unsigned>(hr));
            return 2;
        }
        bnx::IDSReader* face = nullptr;
        const int32_t made = factory.CreateDShowReader(&file, graph, &face, &reader, 0);
        std::printf("reader: 0x%08X\n", static_cast<unsigned>(made));
        if (made < 0 || !face) {
            std::fprintf(stderr, "graphprobe: the engine could not make a reader of %s.\n", options.file.c_str());
            return 2;
        }
        int rendered = 0;
        for (int32_t i = 0; i < file.GetStreamCount(); ++i) {
            ComPtr<IPin> pin;
            if (face->GetOutputPin(file.GetStream(i), &pin) != S_OK || !pin)
                continue;
            hr = graph->Render(pin);
            std::printf("render stream %d (%c): 0x%08X\n", i, bnx::StreamTypeLetter(file.GetStream(i)->GetStreamType()),
                        static_cast<unsigned>(hr));
            if (SUCCEEDED(hr))
                ++rendered;
        }
        if (rendered == 0) {
            std::fprintf(stderr, "graphprobe: no stream of %s could be rendered.\n", options.file.c_str());
        } else {
            status = Play(options, graph);
        }
        ComPtr<IMediaControl> control;
        graph.QueryInterface(&control);
        if (control)
            control->Stop();
    }
    // The graph has let go of the source filter: the reader goes back to its engine.
    if (reader)
        if (bnx::CAVEngine* engine = factory.FindEngine(file.m_pSrcFormat->GetEngineID()))
            engine->DestroyReader(reader);
    return status;
}

int Play(const Options& options, ComPtr<IGraphBuilder>& graph)
{
    HRESULT hr = S_OK;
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
    for (auto& filter : FiltersInStreamOrder(graph)) {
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
        } else if (arg == "--engines") {
            options.engines = true;
        } else if (arg == "--quicktime-library" && i + 1 < argc) {
            options.quickTimeLibrary = argv[++i];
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
    const int status = options.engines ? ProbeWithEngines(options) : Probe(options);
    std::fflush(stdout);
    platform::com::CoUninitialize();
    return status;
}
