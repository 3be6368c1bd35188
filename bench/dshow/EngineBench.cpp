// engine_bench [--files N] [--seconds N] [--runs N]: the DirectShow engine beside the ffmpeg
// tools, both measured in the same run.
//
//   probing     N files (default 1,000: copies of a PAL DVD, an NTSC DVD, a PAL SVCD and a
//               PAL VCD file made by ffmpeg -target) through CEngineFactory::ProbeFile, beside
//               `ffprobe -show_streams -show_format` on the same files, one process per file as
//               a program that asks ffprobe would run it.
//   reading     a 1080p H.264 Matroska file (default 10 s) through the engine's reader
//               (CEngineFactory::CreateDShowReader, the reader's video pin into a null renderer,
//               run without a clock to EC_COMPLETE), beside `ffmpeg -i F -map 0:v -f null -`.
//
// Prints the times and the ratios engine / peer (target for both: 1.10 or less). Everything
// runs in a private ZORVAN_ROOT under /tmp, removed at the end.
#include "bench/BenchSupport.h"
#include "engine/dshow/DSReader.h"
#include "engine/factory/EngineFactory.h"
#include "engine/model/SrcFile.h"
#include "engine/model/SrcStream.h"
#include "platform/com/ClassTable.h"
#include "platform/dshow/DShow.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/win/Folders.h"
#include "platform/win/Process.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace platform::dshow;
using platform::com::ComPtr;
using Clock = std::chrono::steady_clock;

namespace {

// Wall time since `start`; the steady clock does not jump when the system time is set.
double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Puts the program in front of its arguments, the order bench::RunProgram expects; `args` is a
// copy, so the caller's list stays as it was. Returns the exit code, or -1 when the program could
// not be started or did not end in time.
int RunProgram(const std::string& program, std::vector<std::string> args, const fs::path& outFile,
               const fs::path& errFile)
{
    args.insert(args.begin(), program);
    return bench::RunProgram(args, outFile, errFile);
}

// Makes a fixture: true only when ffmpeg exits with 0. The common options go first because ffmpeg
// ties options to the input or output that follows them; -nostdin keeps it from reading the
// terminal and -y from asking before it overwrites.
bool Ffmpeg(const std::vector<std::string>& args, const fs::path& scratch)
{
    std::vector<std::string> all = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram("ffmpeg", all, "/dev/null", scratch / "ffmpeg-errors.txt") == 0;
}

// Probes the files one after another in this process, each into a new CSrcFile so that no result
// carries over. A probe that returns 0 but leaves no m_pSrcFormat counts as failed too. Failures
// are added to the caller's count, and their time stays in the result.
double TimeEngineProbing(bnx::CEngineFactory& factory, const std::vector<fs::path>& files, int* failures)
{
    const auto start = Clock::now();
    for (const fs::path& file : files) {
        bnx::CSrcFile src;
        if (factory.ProbeFile(file.string(), &src) != 0 || !src.m_pSrcFormat)
            ++*failures;
    }
    return Seconds(start);
}

// Starts one ffprobe at a time and waits for it, so process start and exit are part of the figure
// for every file.
double TimeFfprobe(const std::vector<fs::path>& files, const fs::path& scratch, int* failures)
{
    const auto start = Clock::now();
    for (const fs::path& file : files)
        if (RunProgram("ffprobe", {"-v", "error", "-show_streams", "-show_format", file.string()}, "/dev/null",
                       scratch / "ffprobe-errors.txt") != 0)
            ++*failures;
    return Seconds(start);
}

// Seconds for the whole ffmpeg process, opening the file included, or -1 when it failed.
double TimeFfmpegRead(const fs::path& file, const fs::path& scratch)
{
    const auto start = Clock::now();
    if (RunProgram("ffmpeg", {"-hide_banner", "-nostdin", "-i", file.string(), "-map", "0:v", "-f", "null", "-"},
                   "/dev/null", scratch / "ffmpeg-read.txt") != 0)
        return -1;
    return Seconds(start);
}

// Probe, reader, video pin into a null renderer, run without a clock: the whole of it timed.
double TimeEngineRead(bnx::CEngineFactory& factory, const fs::path& file, long long* frames)
{
    // The clock starts before the probe because the ffmpeg figure also includes opening and
    // analysing the file.
    const auto start = Clock::now();
    bnx::CSrcFile src;
    if (factory.ProbeFile(file.string(), &src) != 0)
        return -1;
    bnx::CSrcStream* video = nullptr;
    // Takes the first video stream; `!video` ends the loop once one is found.
    for (int32_t i = 0; i < src.GetStreamCount() && !video; ++i)
        if (src.GetStream(i)->GetStreamType() == bnx::STREAM_TYPE_VIDEO)
            video = src.GetStream(i);
    if (!video)
        return -1;
    src.MapStream(video);
    ComPtr<IGraphBuilder> graph;
    if (FAILED(graph.CoCreateInstance(CLSID_FilterGraph)))
        return -1;
    bnx::IDSReader* face = nullptr;
    bnx::CAVReader* reader = nullptr;
    if (factory.CreateDShowReader(&src, graph.Get(), &face, &reader, bnx::CAVEngine::FLAG_FORCONVERSION) != 0)
        return -1;
    // Stays -1 unless the run reaches EC_COMPLETE. From here on a failure must not return early,
    // since the reader still has to be destroyed below.
    double result = -1;
    {
        // The inner block makes these pointers release the pin, the sink and the graph interfaces
        // before the reader is destroyed.
        ComPtr<IPin> pin;
        ComPtr<IBaseFilter> sink;
        ComPtr<IPin> sinkIn;
        ComPtr<IMediaFilter> filter;
        ComPtr<IMediaControl> control;
        ComPtr<IMediaEvent> events;
        LONG code = 0;
        // The chain stops at the first step that fails, so each pointer is used only after the
        // step that fills it. ConnectDirect joins the two pins without putting other filters
        // between them.
        if (face->GetOutputPin(video, &pin) == S_OK && SUCCEEDED(sink.CoCreateInstance(CLSID_NullRenderer)) &&
            SUCCEEDED(graph->AddFilter(sink.Get(), "Null Renderer")) &&
            SUCCEEDED(sink->FindPin("In", &sinkIn)) && SUCCEEDED(graph->ConnectDirect(pin.Get(), sinkIn.Get(), nullptr)) &&
            SUCCEEDED(graph.QueryInterface(&filter)) && SUCCEEDED(graph.QueryInterface(&control)) &&
            SUCCEEDED(graph.QueryInterface(&events))) {
            // Must come before Run: with no clock the graph is not paced by the time stamps, so a
            // 10 s film need not take 10 s.
            filter->SetSyncSource(nullptr);
            // Waits up to 600,000 ms, the same 10 minutes bench::RunProgram allows a peer. Ending
            // with any other event code, such as an abort, counts as a failure.
            if (SUCCEEDED(control->Run()) && events->WaitForCompletion(600000, &code) == S_OK && code == EC_COMPLETE) {
                // Taken before the frame count is read and the graph stopped, so neither is timed.
                result = Seconds(start);
                ComPtr<IRendererCounts> counts;
                LONGLONG n = 0;
                if (SUCCEEDED(sink.QueryInterface(&counts)))
                    counts->GetCounts(&n, nullptr);
                *frames = n;
            }
            // Also reached when Run failed or the wait ran out, so the graph is stopped before its
            // pins are released.
            control->Stop();
        }
    }
    reader->m_pEngine->DestroyReader(reader);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    int files = 1000, seconds = 10, runs = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // At least 4, so that each of the four kinds of fixture is copied once; atoi gives 0 for
        // text that is no number, which becomes 4 as well. An option without its value falls
        // through to the usage message.
        if (arg == "--files" && i + 1 < argc)
            files = std::max(4, std::atoi(argv[++i]));
        else if (arg == "--seconds" && i + 1 < argc)
            seconds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: engine_bench [--files N] [--seconds N] [--runs N]\n");
            return 1;
        }
    }
    // SDL's disk driver writes the sound to a file, here /dev/null, so no audio device is needed.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    const fs::path scratch = bench::MakeScratch("engine_bench");
    if (scratch.empty())
        return 1;
    setenv("ZORVAN_ROOT", (scratch / "root").c_str(), 1);
    fs::create_directories(scratch / "root" / "System32");
    std::error_code ec;
    // With `ec`, a folder that cannot be opened gives no entries and a file that cannot be copied
    // is passed over, instead of an exception.
    for (const auto& entry : fs::directory_iterator(platform::win::ProgramFolder() / "system32", ec))
        fs::copy_file(entry.path(), scratch / "root" / "System32" / entry.path().filename(), ec);

    std::printf("making the fixtures...\n");
    std::fflush(stdout);
    // ffmpeg's -target name, which also names the file, and the extension: pal-dvd.vob. The target
    // sets codecs, frame size and rate, so one 25 fps source serves the NTSC disc too.
    const char* targets[][2] = {{"pal-dvd", "vob"}, {"ntsc-dvd", "vob"}, {"pal-svcd", "mpg"}, {"pal-vcd", "mpg"}};
    std::vector<fs::path> kinds;
    for (const auto& t : targets) {
        const fs::path out = scratch / (std::string(t[0]) + "." + t[1]);
        if (!Ffmpeg({"-f", "lavfi", "-i", "testsrc=d=2:rate=25", "-f", "lavfi", "-i", "sine=d=2:sample_rate=48000",
                     "-target", t[0], out.string()},
                    scratch)) {
            std::fprintf(stderr, "engine_bench: ffmpeg could not make %s\n", out.c_str());
            return 1;
        }
        kinds.push_back(out);
    }
    fs::create_directories(scratch / "copies");
    std::vector<fs::path> copies;
    for (int i = 0; i < files; ++i) {
        // The kinds take turns: file 5 is a copy of kind 5 % 4 = 1, the NTSC DVD, named 5.vob.
        // With 1,000 files there are 250 of each.
        const fs::path& kind = kinds[i % kinds.size()];
        fs::path copy = scratch / "copies" / (std::to_string(i) + kind.extension().string());
        fs::copy_file(kind, copy, ec);
        copies.push_back(copy);
    }
    const fs::path movie = scratch / "h264-1080p.mkv";
    if (!Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-t", std::to_string(seconds), "-c:v", "libx264",
                 "-preset", "veryfast", "-pix_fmt", "yuv420p", movie.string()},
                scratch)) {
        std::fprintf(stderr, "engine_bench: ffmpeg could not make the 1080p file (is libx264 there?)\n");
        return 1;
    }

    platform::com::CoInitialize(nullptr);
    int probeFailures = 0, ffprobeFailures = 0;
    // Larger than any real time, so the first run replaces them.
    double bestProbe = 1e9, bestFfprobe = 1e9, bestRead = 1e9, bestFfmpeg = 1e9;
    long long frames = 0;
    bool ok = true;
    {
        // The block ends the factory's life before CoUninitialize.
        bnx::CEngineFactory factory;
        for (int run = 0; run < runs && ok; ++run) {
            // Engine and peer take turns within each run, so both meet similar conditions, and
            // keeping the lowest time drops runs slowed by a cold cache or other load.
            bestProbe = std::min(bestProbe, TimeEngineProbing(factory, copies, &probeFailures));
            bestFfprobe = std::min(bestFfprobe, TimeFfprobe(copies, scratch, &ffprobeFailures));
            const double read = TimeEngineRead(factory, movie, &frames);
            const double peer = TimeFfmpegRead(movie, scratch);
            // Only a failed reading ends the loop; failed probes are just counted. The -1 then
            // enters the best times, but main returns before printing them.
            ok = read > 0 && peer > 0;
            bestRead = std::min(bestRead, read);
            bestFfmpeg = std::min(bestFfmpeg, peer);
        }
    }
    platform::com::CoUninitialize();
    fs::remove_all(scratch);
    if (!ok) {
        std::fprintf(stderr, "engine_bench: a reading run failed\n");
        return 1;
    }
    std::printf("probing %d files (%d failed; ffprobe %d failed)\n", files, probeFailures, ffprobeFailures);
    std::printf("%-40s %8.3f s\n", "CEngineFactory::ProbeFile", bestProbe);
    std::printf("%-40s %8.3f s\n", "ffprobe -show_streams -show_format", bestFfprobe);
    // Below 1 the engine is faster: 2.2 s beside 2.0 s gives 1.100, just on the target.
    std::printf("ratio probing, engine / ffprobe: %.3f (target 1.10 or less)\n", bestProbe / bestFfprobe);
    std::printf("reading %lld frames of 1080p H.264 (Matroska)\n", frames);
    std::printf("%-40s %8.3f s\n", "engine reader into a null renderer", bestRead);
    std::printf("%-40s %8.3f s\n", "ffmpeg -map 0:v -f null", bestFfmpeg);
    // The two best times may come from different runs.
    std::printf("ratio reading, engine / ffmpeg: %.3f (target 1.10 or less)\n", bestRead / bestFfmpeg);
    return 0;
}
