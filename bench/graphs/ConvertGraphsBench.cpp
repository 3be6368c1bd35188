// graphs_convert_bench [--seconds N] [--runs N] [--vbitrate N] [--abitrate N] [--file SRC.avi]:
// conversions of a 1080p source to Matroska beside the ffmpeg CLI with the same encoders and bit
// rates, in the same run, and the peak memory of a job whose source is read through the generic
// source filter.
//
// Makes 1920x1080 at 25 fps (default 60 s) of MPEG-4 video and MP3 audio in AVI with the ffmpeg
// CLI unless --file names one, then runs each row's pair --runs times (default 3, alternating which
// side goes first; the median counts: a single pair on a loaded machine swung from 0.86x to 1.6x),
// every job a process of its own so that its wall time, CPU time (user + system) and peak
// resident size are its own (wait4):
//
//   convertjob        `convertjob SRC out.mkv --format 33` with "MPEG-4 Video Encoder" and
//                     "Vorbis Encoder" at fixed bit rates (the shipped engines' reader and
//                     writer), beside `ffmpeg -i SRC -c:v mpeg4 -b:v .. -g 12 -c:a libvorbis -b:a ..`.
//   generic source    the same job in a process of this program whose factory holds the test
//                     engine first: its reader, behind "BNX Source Filter", feeds the shipped
//                     Matroska writer. Its peak RSS is the memory figure (target under 300 MB).
//   generic muxer     (when convertjob runs its jobs through the media editor) the test engine
//                     reads and writes: its writer behind "BNX Muxer", pushed to and pulling. It
//                     always encodes MPEG-4 video and AAC audio with one encoder thread each, so
//                     its ffmpeg pair is `-c:v mpeg4 -c:a aac -threads 1` at the same bit rates.
//
// Printed per row: both wall and CPU times, the wall time ratio job / ffmpeg (target 1.15 or
// less) with the CPU ratio beside it, the sizes, and the load average before and after the row.
#include "engine/factory/EngineFactory.h"
#include "engine/model/AVFormat.h"
#include "engine/model/AVHelper.h"
#include "engine/model/EngineDefs.h"
#include "graphs/tests/LavEngine.h"
#include "platform/com/ClassTable.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "tools/convertjob/ConvertRun.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kTimeTarget = 1.15;
constexpr double kMemoryTargetMb = 300;

struct Measured {
    bool ok = false;
    double wall = 0, cpu = 0, rssMb = 0;
    uintmax_t bytes = 0;
};

// Runs a program to its end with its output in `log`: its own wall time, CPU time and peak RSS.
Measured Run(const std::vector<std::string>& args, const fs::path& log, const fs::path& out)
{
    Measured m;
    std::error_code ec;
    fs::remove(out, ec);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const auto start = Clock::now();
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return m;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return m;
    m.wall = std::chrono::duration<double>(Clock::now() - start).count();
    m.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    m.rssMb = usage.ru_maxrss / 1024.0;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::exists(out, ec);
    m.bytes = m.ok ? fs::file_size(out, ec) : 0;
    return m;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string LastLines(const fs::path& log)
{
    std::string text;
    if (std::FILE* f = std::fopen(log.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            text.append(buffer, n);
        std::fclose(f);
    }
    return text.size() > 1500 ? text.substr(text.size() - 1500) : text;
}

// One job of this program's own (a child of the measuring process): the factory holds the test
// engine first, so it reads the source; `writer` "shipped" leaves the writing to the shipped
// Matroska writer, "push" or "pull" gives it to the test engine's writer of that kind.
int RunChildJob(const std::string& writer, const std::string& src, const std::string& dst, int64_t vbitrate,
                int64_t abitrate)
{
    platform::com::CoInitialize(nullptr);
    platform::dshow::RegisterInstalledFilters();
    if (bnx::GetAVHelper()->Load() < 0) {
        std::fprintf(stderr, "graphs_convert_bench: %s\n", bnx::GetAVHelper()->GetLoadError().c_str());
        return 1;
    }
    int status = 1;
    {
        std::vector<bnx::EngineMaker> makers;
        makers.push_back(bnx::lavtest::LavEngineMaker({".avi"}));
        for (auto& m : bnx::DefaultEngineMakers())
            makers.push_back(std::move(m));
        bnx::CEngineFactory factory(std::move(makers));
        convertjob::Options o;
        o.source = src;
        o.destination = dst;
        o.formatId = bnx::FORMAT_ID_MATROSKA;
        o.video.codec = "MPEG-4 Video Encoder";
        o.video.bitRate = vbitrate;
        o.gop = 12;
        o.audio.codec = "Vorbis Encoder";
        o.audio.bitRate = abitrate;
        o.quiet = true;
#ifdef GRAPHS_BENCH_EDITOR_JOBS
        bnx::CAVFormat mkv(bnx::lavtest::ENGINE_ID_LAVTEST, bnx::FORMAT_ID_MATROSKA, false);
        if (writer != "shipped") {
            static_cast<bnx::lavtest::CLavEngine*>(factory.FindEngine(bnx::lavtest::ENGINE_ID_LAVTEST))
                ->SetPullWriters(writer == "pull");
            o.format = &mkv;
            o.video.codec.clear();
            o.audio.codec.clear();
        }
#else
        if (writer != "shipped") {
            std::fprintf(stderr, "graphs_convert_bench: this convertjob cannot be given the test engine's writer\n");
            return 1;
        }
#endif
        status = convertjob::RunJob(factory, o, stdout, stderr);
    }
    platform::com::CoUninitialize();
    return status;
}

struct Row {
    std::string name;
    std::vector<std::string> job;      // the job's command line, without the output path
    bool jobOutputLast = true;
    std::vector<std::string> ffmpeg;   // ffmpeg's output options
};

} // namespace

int main(int argc, char** argv)
{
    if (argc == 7 && std::strcmp(argv[1], "--child-job") == 0)
        return RunChildJob(argv[2], argv[3], argv[4], std::atoll(argv[5]), std::atoll(argv[6]));

    int seconds = 60, runs = 3;
    int64_t vbitrate = 8000000, abitrate = 128000;
    fs::path file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc)
            seconds = std::max(2, std::atoi(argv[++i]));
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--vbitrate" && i + 1 < argc)
            vbitrate = std::max(100000LL, std::atoll(argv[++i]));
        else if (arg == "--abitrate" && i + 1 < argc)
            abitrate = std::max(32000LL, std::atoll(argv[++i]));
        else if (arg == "--file" && i + 1 < argc)
            file = fs::absolute(argv[++i]);
        else {
            std::fprintf(stderr, "usage: graphs_convert_bench [--seconds N] [--runs N] [--vbitrate N] [--abitrate N] "
                                 "[--file SRC.avi]\n");
            return 2;
        }
    }
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path convertjob = self.parent_path() / "convertjob";
    if (!fs::exists(convertjob)) {
        std::fprintf(stderr, "graphs_convert_bench: %s is not built\n", convertjob.c_str());
        return 1;
    }
    char pattern[] = "/tmp/graphs_convert_bench.XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path scratch(made);
    // The jobs' engines keep their settings and registry under the program's root: a private one.
    setenv("ZORVAN_ROOT", (scratch / "root").c_str(), 1);
    fs::create_directories(scratch / "root" / "System32");
    // The build's stand-in files of the system folder, as an installed system has them.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(self.parent_path() / "system32", ec))
        fs::copy_file(entry.path(), scratch / "root" / "System32" / entry.path().filename(), ec);
    if (file.empty()) {
        file = scratch / "src-1080p.avi";
        std::printf("making %d s of 1920x1080 MPEG-4 + MP3 in AVI...\n", seconds);
        std::fflush(stdout);
        const std::string d = std::to_string(seconds);
        if (!Run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                  "testsrc2=size=1920x1080:rate=25:d=" + d, "-f", "lavfi", "-i", "sine=d=" + d, "-c:v", "mpeg4",
                  "-b:v", "12M", "-c:a", "libmp3lame", "-b:a", "192k", file.string()},
                 scratch / "make.txt", file)
                 .ok) {
            std::fprintf(stderr, "graphs_convert_bench: ffmpeg could not make the source:\n%s\n",
                         LastLines(scratch / "make.txt").c_str());
            fs::remove_all(scratch);
            return 1;
        }
    }
    const std::string vb = std::to_string(vbitrate), ab = std::to_string(abitrate);
    const std::vector<std::string> ffmpegVorbis = {"-c:v", "mpeg4", "-b:v", vb, "-g", "12", "-c:a", "libvorbis", "-b:a", ab};
    std::vector<Row> rows = {
        {"convertjob (shipped reader and writer)",
         {convertjob.string(), file.string(), "--format", "33", "--vcodec", "MPEG-4 Video Encoder", "--vbitrate", vb,
          "--gop", "12", "--acodec", "Vorbis Encoder", "--abitrate", ab, "--quiet"},
         false, ffmpegVorbis},
        {"generic source (test engine reader)", {self.string(), "--child-job", "shipped", file.string()}, true,
         ffmpegVorbis},
    };
#ifdef GRAPHS_BENCH_EDITOR_JOBS
    const std::vector<std::string> ffmpegAac = {"-c:v", "mpeg4", "-b:v", vb, "-g", "12", "-c:a", "aac",
                                                "-b:a", ab, "-threads", "1"};
    rows.push_back({"generic muxer, push (test engine writer)", {self.string(), "--child-job", "push", file.string()},
                    true, ffmpegAac});
    rows.push_back({"generic muxer, pull (test engine writer)", {self.string(), "--child-job", "pull", file.string()},
                    true, ffmpegAac});
#endif

    std::printf("source: %s, %d s; video %s bit/s, audio %s bit/s; %d run(s) a side, median\n",
                file.filename().c_str(), seconds, vb.c_str(), ab.c_str(), runs);
    std::printf("%-42s %9s %9s %9s %9s %7s %7s %8s %8s  load 1m\n", "row", "wall", "ffm wall", "CPU", "ffm CPU",
                "wall x", "CPU x", "RSS MB", "MB/ffm MB");
    std::fflush(stdout);
    bool ok = true;
    double sourceRss = 0;
    for (const Row& row : rows) {
        std::vector<double> wall, cpu, ffWall, ffCpu, rss;
        uintmax_t bytes = 0, ffBytes = 0;
        double loadBefore[1] = {0}, loadAfter[1] = {0};
        getloadavg(loadBefore, 1);
        for (int r = 0; r < runs && ok; ++r) {
            const fs::path out = scratch / "job.mkv", ffOut = scratch / "ffmpeg.mkv";
            std::vector<std::string> job = row.job;
            if (row.jobOutputLast) {
                job.push_back(out.string());
                job.push_back(vb);
                job.push_back(ab);
            } else {
                job.insert(job.begin() + 2, out.string());
            }
            std::vector<std::string> ff = {"ffmpeg", "-hide_banner", "-nostdin", "-y", "-i", file.string()};
            ff.insert(ff.end(), row.ffmpeg.begin(), row.ffmpeg.end());
            ff.push_back(ffOut.string());
            for (int side = 0; side < 2 && ok; ++side) {
                const bool jobSide = (side == 0) == (r % 2 == 0);
                const Measured m = jobSide ? Run(job, scratch / "job.txt", out) : Run(ff, scratch / "ffmpeg.txt", ffOut);
                if (!m.ok) {
                    std::fprintf(stderr, "graphs_convert_bench: %s: the %s failed:\n%s\n", row.name.c_str(),
                                 jobSide ? "job" : "ffmpeg run",
                                 LastLines(scratch / (jobSide ? "job.txt" : "ffmpeg.txt")).c_str());
                    ok = false;
                    break;
                }
                (jobSide ? wall : ffWall).push_back(m.wall);
                (jobSide ? cpu : ffCpu).push_back(m.cpu);
                if (jobSide) {
                    rss.push_back(m.rssMb);
                    bytes = m.bytes;
                } else {
                    ffBytes = m.bytes;
                }
            }
        }
        getloadavg(loadAfter, 1);
        if (!ok)
            break;
        const double maxRss = *std::max_element(rss.begin(), rss.end());
        if (row.job[1] == "--child-job" && row.job[2] == "shipped")
            sourceRss = maxRss;
        std::printf("%-42s %8.2fs %8.2fs %8.2fs %8.2fs %7.3f %7.3f %8.1f %5.1f/%-5.1f %.1f -> %.1f\n", row.name.c_str(),
                    Median(wall), Median(ffWall), Median(cpu), Median(ffCpu), Median(wall) / Median(ffWall),
                    Median(cpu) / Median(ffCpu), maxRss, bytes / 1e6, ffBytes / 1e6, loadBefore[0], loadAfter[0]);
        std::fflush(stdout);
    }
    fs::remove_all(scratch);
    if (!ok)
        return 1;
    std::printf("wall time ratio target: %.2f or less (CPU ratio beside it for the load's share)\n", kTimeTarget);
    std::printf("peak RSS, 1080p read through \"BNX Source Filter\": %.1f MB (target under %.0f MB)\n", sourceRss,
                kMemoryTargetMb);
#ifndef GRAPHS_BENCH_EDITOR_JOBS
    std::printf("(the test engine's writer rows need convertjob's jobs on the media editor)\n");
#endif
    return 0;
}
