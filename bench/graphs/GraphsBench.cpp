// graphs_bench [--seconds N] [--seeks N] [--file PATH]: headless playback through the media editor
// beside the ffmpeg CLI on the same file, in the same run.
//
// Makes a 1080p H.264 + AAC Matroska file (N seconds at 25 frames a second, default 60) with the
// ffmpeg CLI unless --file names one, then measures:
//
//   CPU time      the editor playing the file as the player does (probe, OpenFile, Run, graph
//                 messages until EC_COMPLETE) on the real-time clock, frames dropped by the
//                 mixing renderer's default (null) sink and the sound written by SDL's disk
//                 driver to /dev/null at the pace of a sound card; beside `ffmpeg -i F -f null -`.
//                 Both are user + system time (getrusage): this process's own for the play, the
//                 waited-for child's for ffmpeg, which runs before and after the play (the mean
//                 of the two counts). Target: the editor 1.2x ffmpeg's or less.
//   seek latency  on a paused job, SeekTo to targets spread over the file, each timed until the
//                 first picture at or after the target reaches the sink; beside ffmpeg's
//                 `-ss T -i F -frames:v 1 -f null -` less an `-ss 0` start-up run made just before it.
//                 Median and p95 of each; target: the editor's median within 1.5x ffmpeg's.
#include "bench/BenchSupport.h"
#include "engine/factory/EngineFactory.h"
#include "engine/model/AVHelper.h"
#include "graphs/DShowMediaEditor.h"
#include "platform/com/ClassTable.h"
#include "platform/dshow/DShow.h"
#include "platform/dshow/ffmpeg/FilterInterfaces.h"
#include "platform/win/Process.h"
#include "tools/playfile/PlayRun.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace platform::dshow;
using platform::com::ComPtr;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Runs a program to its end (10 minutes at most); the exit code, or -1.
int RunProgram(const std::vector<std::string>& args, const fs::path& errFile)
{
    return bench::RunProgram(args, "/dev/null", errFile);
}

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
    return values[at];
}

// The time of every picture that reaches the sink, for the seek waits.
class Pictures final : public IVideoFrameSink {
public:
    void OnFrame(const VideoFrame& frame) override
    {
        std::lock_guard lock(m_lock);
        m_last = frame.start + frame.segmentStart;
        ++m_count;
        m_cv.notify_all();
    }
    size_t Count()
    {
        std::lock_guard lock(m_lock);
        return m_count;
    }
    // Waits (30 s at most) for a picture after the first `count` whose end lies beyond
    // `target` (the picture on screen at the target or a later one).
    bool WaitFor(size_t count, int64_t target, int64_t frameDuration)
    {
        std::unique_lock lock(m_lock);
        return m_cv.wait_for(lock, std::chrono::seconds(30),
                             [&] { return m_count > count && m_last + frameDuration > target; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    int64_t m_last = 0;
    size_t m_count = 0;
};

HRESULT SetSink(bnx::CDShowMediaEditor& editor, IVideoFrameSink* sink)
{
    if (!editor.GetVideoRenderer())
        return E_POINTER;
    ComPtr<IVideoSinkControl> control;
    HRESULT hr = editor.GetVideoRenderer()->QueryInterface(IID_IVideoSinkControl, reinterpret_cast<void**>(&control));
    return SUCCEEDED(hr) ? control->SetFrameSink(sink) : hr;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 60, seeks = 20;
    fs::path file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc)
            seconds = std::max(2, std::atoi(argv[++i]));
        else if (arg == "--seeks" && i + 1 < argc)
            seeks = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--file" && i + 1 < argc)
            file = argv[++i];
        else {
            std::fprintf(stderr, "usage: graphs_bench [--seconds N] [--seeks N] [--file PATH]\n");
            return 1;
        }
    }
    // Sound at a sound card's pace into nothing: the disk driver's own delay is left as it is.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    unsetenv("SDL_DISKAUDIODELAY");

    const fs::path scratch = bench::MakeScratch("graphs_bench");
    if (scratch.empty())
        return 1;
    if (file.empty()) {
        file = scratch / "h264-aac-1080p.mkv";
        std::printf("making %d s of 1080p H.264 + AAC in Matroska...\n", seconds);
        std::fflush(stdout);
        const std::string d = std::to_string(seconds);
        if (RunProgram({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=1920x1080:rate=25:d=" + d, "-f", "lavfi", "-i", "sine=d=" + d, "-c:v",
                        "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", file.string()},
                       scratch / "make.txt") != 0) {
            std::fprintf(stderr, "graphs_bench: ffmpeg could not make the file (is libx264 there?)\n");
            fs::remove_all(scratch);
            return 1;
        }
    }

    platform::com::CoInitialize(nullptr);
    if (bnx::GetAVHelper()->Load() < 0) {
        std::fprintf(stderr, "graphs_bench: %s\n", bnx::GetAVHelper()->GetLoadError().c_str());
        return 1;
    }
    bnx::CEngineFactory factory;
    bool ok = true;

    // ---- CPU time of a whole play ----
    // ffmpeg decodes the file once before the play and once after it, and its figure is the mean
    // of the two: the play takes the file's length, ffmpeg a fraction of it, and on a shared
    // machine the load drifts in between.
    double loadBefore[1] = {0}, loadAfter[1] = {0};
    getloadavg(loadBefore, 1);
    auto ffmpegDecode = [&](double& cpu, double& wall) {
        const double before = CpuSeconds(RUSAGE_CHILDREN);
        const auto start = Clock::now();
        ok = ok && RunProgram({"ffmpeg", "-hide_banner", "-nostdin", "-i", file.string(), "-f", "null", "-"},
                              scratch / "ffmpeg-null.txt") == 0;
        wall = Seconds(Clock::now() - start);
        cpu = CpuSeconds(RUSAGE_CHILDREN) - before;
    };
    double ffmpegCpuFirst = 0, ffmpegWallFirst = 0, ffmpegCpuSecond = 0, ffmpegWallSecond = 0;
    ffmpegDecode(ffmpegCpuFirst, ffmpegWallFirst);

    const double playCpuBefore = CpuSeconds(RUSAGE_SELF);
    const auto playStart = Clock::now();
    playfile::PlayOptions play;
    play.timeoutSeconds = seconds * 3 + 60;
    const playfile::PlayResult played = ok ? playfile::PlayFile(factory, file.string(), play) : playfile::PlayResult{};
    const double playWall = Seconds(Clock::now() - playStart);
    const double playCpu = CpuSeconds(RUSAGE_SELF) - playCpuBefore;

    ffmpegDecode(ffmpegCpuSecond, ffmpegWallSecond);
    getloadavg(loadAfter, 1);
    const double ffmpegCpu = (ffmpegCpuFirst + ffmpegCpuSecond) / 2;
    const double ffmpegWall = (ffmpegWallFirst + ffmpegWallSecond) / 2;
    if (ok && (played.answer != bnx::EDITOR_EVENT_FINISHED || played.timedOut)) {
        std::fprintf(stderr, "graphs_bench: the play ended with answer %d%s\n", played.answer,
                     played.timedOut ? " (timed out)" : "");
        ok = false;
    }

    // ---- seek latency ----
    std::vector<double> ours, theirs;
    int64_t frameDuration = 400000;
    if (ok) {
        playfile::PlayOptions paused;
        paused.onPrepared = [&](bnx::CDShowMediaEditor& editor) {
            Pictures pictures;
            int64_t total = 0;
            if (SetSink(editor, &pictures) != S_OK || editor.GetDuration(&total) != S_OK || total <= 0) {
                ok = false;
                editor.Close();
                return;
            }
            for (int i = 0; i < seeks && ok; ++i) {
                // Spread over the file, off the key frames, the last a frame before the end.
                const int64_t target = total * (2 * i + 1) / (2 * seeks) - frameDuration;
                const size_t before = pictures.Count();
                const auto start = Clock::now();
                ok = editor.SeekTo(target) == S_OK && pictures.WaitFor(before, target, frameDuration);
                ours.push_back(Seconds(Clock::now() - start));
            }
            SetSink(editor, nullptr);
            editor.Close();
        };
        playfile::PlayFile(factory, file.string(), paused);
        if (!ok)
            std::fprintf(stderr, "graphs_bench: a seek of the editor failed\n");
    }
    if (ok) {
        auto ffmpegFirstFrame = [&](double at) {
            const auto start = Clock::now();
            char t[32];
            std::snprintf(t, sizeof t, "%.3f", at);
            if (RunProgram({"ffmpeg", "-hide_banner", "-nostdin", "-ss", t, "-i", file.string(), "-frames:v", "1",
                            "-f", "null", "-"},
                           scratch / "ffmpeg-seek.txt") != 0)
                ok = false;
            return Seconds(Clock::now() - start);
        };
        // Each seek is paired with a start-up run just before it: on a shared machine the cost
        // of starting the program drifts with the load, and one start-up figure taken at the
        // beginning made the differences meaningless.
        for (int i = 0; i < seeks && ok; ++i) {
            const double target = (seconds * 1e7 * (2 * i + 1) / (2 * seeks) - frameDuration) / 1e7;
            const double startUp = ffmpegFirstFrame(0);
            theirs.push_back(std::max(0.0, ffmpegFirstFrame(target) - startUp));
        }
        if (!ok)
            std::fprintf(stderr, "graphs_bench: an ffmpeg seek failed\n");
    }
    platform::com::CoUninitialize();
    fs::remove_all(scratch);
    if (!ok)
        return 1;

    std::printf("file: %s, %d s\n", file.filename().string().c_str(), seconds);
    std::printf("frames at the sink: %lld\n", static_cast<long long>(played.frames));
    std::printf("load average (1 min) before / after the CPU runs: %.1f / %.1f\n", loadBefore[0], loadAfter[0]);
    std::printf("%-42s %8.2f s CPU %8.2f s wall (runs: %.2f s, %.2f s CPU)\n", "ffmpeg -i F -f null -, mean of 2",
                ffmpegCpu, ffmpegWall, ffmpegCpuFirst, ffmpegCpuSecond);
    std::printf("%-42s %8.2f s CPU %8.2f s wall\n", "editor, OpenFile to EC_COMPLETE (real time)", playCpu, playWall);
    std::printf("ratio CPU, editor / ffmpeg: %.3f (target 1.2 or less)\n", playCpu / ffmpegCpu);
    std::printf("%-42s median %7.1f ms  p95 %7.1f ms  (%zu seeks)\n", "editor, paused SeekTo to picture",
                Percentile(ours, 0.5) * 1000, Percentile(ours, 0.95) * 1000, ours.size());
    std::printf("%-42s median %7.1f ms  p95 %7.1f ms\n", "ffmpeg -ss T ... -frames:v 1, less start-up",
                Percentile(theirs, 0.5) * 1000, Percentile(theirs, 0.95) * 1000);
    const double theirMedian = Percentile(theirs, 0.5);
    if (theirMedian > 0)
        std::printf("ratio seek median, editor / ffmpeg: %.3f (target 1.5 or less)\n", Percentile(ours, 0.5) / theirMedian);
    return 0;
}
