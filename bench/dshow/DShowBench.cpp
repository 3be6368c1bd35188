// dshow_bench [--seconds N] [--runs N] [--file PATH]: decode-to-null speed of the installed
// filters beside the ffmpeg CLI on the same file, in the same run.
//
// Makes a 1080p H.264 Matroska file (N seconds at 30 frames a second, default 10) with the
// ffmpeg CLI unless --file names one, then times, best of the runs (default 3):
//
//   ffmpeg -f null          `ffmpeg -benchmark -i FILE -map 0:v -f null -` (its own rtime and
//                           the process's wall time)
//   graph decode to null    RenderFile with the installed filters (Matroska splitter, FFmpeg
//                           video decoder, video renderer without a sink), run without a clock
//                           to EC_COMPLETE
//
// and prints frames, times, frames per second and the ratios graph / ffmpeg: of the decoding
// (Run to EC_COMPLETE beside ffmpeg's rtime, both without opening the file; target: 1.10 or
// less) and of the whole (RenderFile to EC_COMPLETE beside the ffmpeg process).
#include "bench/BenchSupport.h"
#include "platform/com/ClassTable.h"
#include "platform/dshow/DShow.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "platform/win/Process.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace platform::dshow;
using platform::com::ComPtr;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs a program; its standard error goes to `errFile`. The exit code, or -1.
int RunProgram(const std::string& program, std::vector<std::string> args, const fs::path& errFile)
{
    args.insert(args.begin(), program);
    return bench::RunProgram(args, "/dev/null", errFile);
}

struct FfmpegTime {
    double wall = 0;
    double rtime = 0; // ffmpeg's own measure of the decoding loop
};

bool TimeFfmpeg(const fs::path& file, const fs::path& scratch, FfmpegTime* time)
{
    const fs::path err = scratch / "ffmpeg-bench.txt";
    const auto start = Clock::now();
    if (RunProgram("ffmpeg", {"-hide_banner", "-nostdin", "-benchmark", "-i", file.string(), "-map", "0:v", "-f", "null", "-"},
                   err) != 0)
        return false;
    time->wall = Seconds(start);
    std::ifstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        const auto at = line.find("rtime=");
        if (at != std::string::npos)
            time->rtime = std::atof(line.c_str() + at + 6);
    }
    return true;
}

struct GraphTime {
    double whole = 0;  // RenderFile to EC_COMPLETE
    double decode = 0; // Run to EC_COMPLETE (opening excluded, as ffmpeg's rtime excludes it)
};

bool TimeGraph(const fs::path& file, GraphTime* time, long long* frames)
{
    const auto start = Clock::now();
    ComPtr<IGraphBuilder> graph;
    if (FAILED(graph.CoCreateInstance(CLSID_FilterGraph)) || graph->RenderFile(file.string().c_str(), nullptr) != S_OK)
        return false;
    ComPtr<IMediaFilter> filter;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEvent> events;
    graph.QueryInterface(&filter);
    graph.QueryInterface(&control);
    graph.QueryInterface(&events);
    filter->SetSyncSource(nullptr);
    const auto run = Clock::now();
    if (FAILED(control->Run()))
        return false;
    LONG code = 0;
    if (events->WaitForCompletion(600000, &code) != S_OK || code != EC_COMPLETE)
        return false;
    time->decode = Seconds(run);
    time->whole = Seconds(start);
    control->Stop();
    *frames = 0;
    ComPtr<IBaseFilter> renderer;
    if (SUCCEEDED(graph->FindFilterByName("Video Renderer", &renderer))) {
        ComPtr<IRendererCounts> counts;
        LONGLONG n = 0;
        if (SUCCEEDED(renderer.QueryInterface(&counts)))
            counts->GetCounts(&n, nullptr);
        *frames = n;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 10, runs = 3;
    fs::path file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc)
            seconds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--file" && i + 1 < argc)
            file = argv[++i];
        else {
            std::fprintf(stderr, "usage: dshow_bench [--seconds N] [--runs N] [--file PATH]\n");
            return 1;
        }
    }
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);

    const fs::path scratch = bench::MakeScratch("dshow_bench");
    if (scratch.empty())
        return 1;
    if (file.empty()) {
        file = scratch / "h264-1080p.mkv";
        std::printf("making %d s of 1080p H.264 in Matroska...\n", seconds);
        std::fflush(stdout);
        if (RunProgram("ffmpeg",
                       {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=1920x1080:rate=30", "-t", std::to_string(seconds), "-c:v", "libx264", "-preset",
                        "veryfast", "-pix_fmt", "yuv420p", file.string()},
                       scratch / "make.txt") != 0) {
            std::fprintf(stderr, "dshow_bench: ffmpeg could not make the file (is libx264 there?)\n");
            fs::remove_all(scratch);
            return 1;
        }
    }

    platform::com::CoInitialize(nullptr);
    RegisterInstalledFilters();
    FfmpegTime bestFfmpeg{1e9, 1e9};
    GraphTime bestGraph{1e9, 1e9};
    long long frames = 0;
    bool ok = true;
    for (int run = 0; run < runs && ok; ++run) {
        FfmpegTime t;
        GraphTime g;
        ok = TimeFfmpeg(file, scratch, &t) && TimeGraph(file, &g, &frames);
        bestFfmpeg.wall = std::min(bestFfmpeg.wall, t.wall);
        bestFfmpeg.rtime = std::min(bestFfmpeg.rtime, t.rtime > 0 ? t.rtime : t.wall);
        bestGraph.whole = std::min(bestGraph.whole, g.whole);
        bestGraph.decode = std::min(bestGraph.decode, g.decode);
    }
    platform::com::CoUninitialize();
    fs::remove_all(scratch);
    if (!ok) {
        std::fprintf(stderr, "dshow_bench: a run failed\n");
        return 1;
    }
    std::printf("file: %s\nframes: %lld\n", file.filename().string().c_str(), frames);
    std::printf("%-34s %8.3f s %8.1f fps\n", "ffmpeg -f null, decoding (rtime)", bestFfmpeg.rtime, frames / bestFfmpeg.rtime);
    std::printf("%-34s %8.3f s %8.1f fps\n", "graph, Run to EC_COMPLETE", bestGraph.decode, frames / bestGraph.decode);
    std::printf("%-34s %8.3f s\n", "ffmpeg -f null, whole process", bestFfmpeg.wall);
    std::printf("%-34s %8.3f s\n", "graph, RenderFile to EC_COMPLETE", bestGraph.whole);
    std::printf("ratio decoding, graph / ffmpeg: %.3f (target 1.10 or less)\n", bestGraph.decode / bestFfmpeg.rtime);
    std::printf("ratio whole, graph / ffmpeg: %.3f\n", bestGraph.whole / bestFfmpeg.wall);
    return 0;
}
