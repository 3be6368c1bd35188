// quicktime_bench [--seconds N] [--runs N] [--library PATH]: the QuickTime engine's reader beside
// the ffmpeg CLI, both measured in the same run.
//
//   reading   a 1080p H.264 MP4 (default 60 s, made by ffmpeg at the start) through the engine's
//             reader, every picture as 24-bit BGR into a buffer as the generic source lays it
//             out, beside `ffmpeg -i F -pix_fmt bgr24 -f null -`.
//
// Prints wall and CPU seconds of each, the median of the runs, and the ratios engine / ffmpeg
// (target: 1.2 or less). The toolbox library is the program folder's, or --library's.
// Everything runs in a private folder under /tmp.
#include "bench/BenchSupport.h"
#include "engine/model/AVReader.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engine/model/StreamInfo.h"
#include "engines/quicktime/QuickTimeEngine.h"
#include "platform/win/Folders.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A failed read comes back as this default, with both times zero.
struct Cost {
    double wall = 0;
    double cpu = 0;
};

// Adds user and system time. With RUSAGE_CHILDREN the kernel counts only children that have ended
// and been waited for, so a difference taken around a child program is right only once that
// program has been reaped.
double CpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Opens the file, reads each picture of its video stream into one reused buffer and closes it
// again. The pictures read are counted through frames, which is reset first, so an early return
// leaves 0 there.
Cost TimeReader(bnx::QuickTimeEngine& engine, const fs::path& file, long long* frames)
{
    // The clocks start before the probe because ffmpeg's time also includes starting up and
    // opening the file.
    const auto start = Clock::now();
    const double cpu0 = CpuSeconds(RUSAGE_SELF);
    *frames = 0;
    bnx::CSrcFile src;
    if (engine.ProbeFile(file.string(), &src) != 0)
        return {};
    bnx::CAVReader* reader = nullptr;
    if (engine.CreateReader(&src, nullptr, reader, 0) != bnx::RC_OK)
        return {};
    bnx::CAVInputStream* video = nullptr;
    // The loop doesn't stop at a match, so with several video streams the last one is read.
    for (int32_t i = 0; i < reader->GetStreamCount(); ++i)
        if (reader->GetStream(i)->GetStreamType() == bnx::STREAM_TYPE_VIDEO)
            video = reader->GetStream(i);
    if (video) {
        const bnx::CBasicVideoInfo* info = video->m_pSrcStream->GetVideoInfo();
        // Rows are padded to a multiple of 4 bytes: 1920 pixels take 5760 bytes and need no
        // padding, while 322 pixels take 966 and are rounded up to 968.
        const int stride = (info->m_iWidth * 3 + 3) / 4 * 4;
        std::vector<uint8_t> buffer(static_cast<size_t>(stride) * static_cast<size_t>(info->m_iHeight));
        for (;;) {
            // A fresh sample for each read states the full buffer size again, whatever the
            // previous read left in the fields.
            bnx::MediaSample s;
            s.data[0] = buffer.data();
            s.linesize[0] = stride;
            s.iByteCount = static_cast<int32_t>(buffer.size());
            // The end of the file leaves the loop here, as does any other result than RC_OK.
            if (reader->ReadStreamSample(video, &s) != bnx::RC_OK)
                break;
            ++*frames;
        }
    }
    // Destroyed before the clocks are read, so closing the file is part of the cost.
    engine.DestroyReader(reader);
    return {std::chrono::duration<double>(Clock::now() - start).count(), CpuSeconds(RUSAGE_SELF) - cpu0};
}

// Runs ffmpeg as a child process, so its CPU time is found under RUSAGE_CHILDREN and not under
// this process. The null muxer discards the converted pictures, which leaves decoding and
// conversion as the work measured.
Cost TimeFfmpeg(const fs::path& file, const fs::path& scratch)
{
    const auto start = Clock::now();
    const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
    bench::RunProgram({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", file.string(), "-pix_fmt",
                       "bgr24", "-f", "null", "-"},
                      "/dev/null", scratch / "ffmpeg-errors.txt");
    return {std::chrono::duration<double>(Clock::now() - start).count(), CpuSeconds(RUSAGE_CHILDREN) - cpu0};
}

// Sorts its own copy, so the caller's run order stays. An even count gives the upper of the two
// middle values: four runs yield the third smallest.
double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 60, runs = 3;
    fs::path library;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last without its value falls through to the usage message. Text that is
        // not a number becomes 0 in atoi and is raised to 1.
        if (arg == "--seconds" && i + 1 < argc)
            seconds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--library" && i + 1 < argc)
            library = fs::absolute(argv[++i]);
        else {
            std::fprintf(stderr, "usage: quicktime_bench [--seconds N] [--runs N] [--library PATH]\n");
            return 1;
        }
    }
    if (library.empty())
        library = platform::win::ProgramFolder() / "QuickTime" / "libqtml.so";
    const fs::path scratch = bench::MakeScratch("quicktime-bench");
    if (scratch.empty())
        return 1;
    // Set before the engine is constructed, so that code reading the variable during Init already
    // finds the scratch folder.
    setenv("ZORVAN_ROOT", scratch.c_str(), 1);
    const fs::path file = scratch / "clip1080.mp4";
    std::printf("making %d s of 1080p H.264...\n", seconds);
    // Flushed because piped output is buffered and the message would otherwise appear only after
    // ffmpeg has finished.
    std::fflush(stdout);
    // At 25 pictures a second the default 60 s clip holds 1500 pictures, the number to expect in
    // each run's line. Its pixels are yuv420p, so both sides must convert to BGR.
    const int made = bench::RunProgram({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc2=size=1920x1080:rate=25:duration=" + std::to_string(seconds), "-c:v",
                                        "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", file.string()},
                                       "/dev/null", scratch / "make-errors.txt");
    if (made != 0) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        fs::remove_all(scratch);
        return 1;
    }
    bnx::QuickTimeEngine engine(library);
    if (engine.Init() != bnx::RC_OK) {
        std::fprintf(stderr, "the QuickTime engine did not start with %s\n", library.c_str());
        fs::remove_all(scratch);
        return 1;
    }
    std::vector<double> oursWall, oursCpu, theirsWall, theirsCpu;
    long long frames = 0;
    for (int r = 0; r < runs; ++r) {
        // Alternating, so a change of load hits both alike.
        const Cost ours = TimeReader(engine, file, &frames);
        const Cost theirs = TimeFfmpeg(file, scratch);
        std::printf("run %d: reader %.2f s wall %.2f s CPU (%lld pictures), ffmpeg %.2f s wall %.2f s CPU\n", r + 1,
                    ours.wall, ours.cpu, frames, theirs.wall, theirs.cpu);
        std::fflush(stdout);
        oursWall.push_back(ours.wall);
        oursCpu.push_back(ours.cpu);
        theirsWall.push_back(theirs.wall);
        theirsCpu.push_back(theirs.cpu);
    }
    // A ratio of medians, not a median of ratios: 3.0 s against 2.5 s gives 1.2. The tiny floor
    // keeps the division finite when ffmpeg's median is zero.
    const double w = Median(oursWall) / std::max(1e-9, Median(theirsWall));
    const double c = Median(oursCpu) / std::max(1e-9, Median(theirsCpu));
    std::printf("reading %d s 1080p H.264 MP4 to BGR24: reader/ffmpeg wall %.2fx, CPU %.2fx (target 1.2x)\n", seconds, w, c);
    // The engine is shut down before the folder ZORVAN_ROOT points to is deleted.
    engine.Shutdown();
    fs::remove_all(scratch);
    return 0;
}
