// realmedia_bench [--seconds N] [--runs N]: reading a RealMedia file through the RealMedia
// engine's reader beside `ffmpeg -i F -pix_fmt bgr24 -f null -`, both measured in the same run.
//
// The file (default 60 s, 320x240 at 25 fps, rv20 video with AC-3 sound) is made by ffmpeg.
// The reader reads every picture (BGR24) and all the sound (16-bit PCM) as the generic source
// reads them: the stream that lags most first, half a second of sound per read.
//
// Prints wall and CPU seconds of both, the ratio reader / ffmpeg (target: 2.0 or less) and how
// many times faster than real time the reader went. Everything runs in a private ZORVAN_ROOT
// under /tmp, removed at the end.
#include "bench/BenchSupport.h"
#include "engine/model/EngineDefs.h"
#include "engine/model/SrcFile.h"
#include "engine/model/StreamInfo.h"
#include "engines/realmedia/RealMediaAPI.h"
#include "engines/realmedia/RealMediaEngine.h"
#include "engines/realmedia/RealMediaReader.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// User plus system time, with the microseconds summed before they are scaled. For RUSAGE_CHILDREN
// the figure grows only when a finished child has been waited for.
double CpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The ok flag starts false, so a function that returns early reports a failed run without further
// work.
struct Timing {
    double wall = 0;
    double cpu = 0;
    long frames = 0;
    long long soundBytes = 0;
    bool ok = false;
};

// Reads all streams to their ends through one reader, interleaved by time. BeginReading must
// succeed before the streams are read, and EndReading comes before the reader is destroyed; if
// BeginReading fails, the reader is only destroyed.
Timing ReadThroughEngine(bnx::RealMediaEngine& engine, const fs::path& file)
{
    Timing t;
    const double cpu = CpuSeconds(RUSAGE_SELF);
    const auto start = Clock::now();
    bnx::CSrcFile src;
    src.m_szSrcFile = file.string();
    bnx::CAVReader* made = nullptr;
    if (engine.CreateReader(&src, nullptr, made, 0) < 0)
        return t;
    // BeginReading, GetStreams and EndReading are called through the derived type. The cast is not
    // checked at run time, so it relies on this engine creating RealMediaReader objects.
    auto* reader = static_cast<bnx::RealMediaReader*>(made);
    if (reader->BeginReading() < 0) {
        engine.DestroyReader(reader);
        return t;
    }
    std::vector<uint8_t> video, audio;
    for (bnx::CAVInputStream* s : reader->GetStreams()) {
        if (s->GetStreamType() == bnx::STREAM_TYPE_VIDEO) {
            const auto* v = s->m_pSrcStream->GetVideoInfo();
            // Rows are rounded up to 4 bytes. At 320 x 240 a row is 960 bytes and the buffer
            // 230400.
            video.resize(static_cast<size_t>((v->m_iWidth * 3 + 3) / 4 * 4) * v->m_iHeight);
        } else {
            const auto* a = s->m_pSrcStream->GetAudioInfo();
            // Half a second of sound: 16-bit stereo has 4 bytes a block, so 48000 Hz gives 4 *
            // 48000 / 2 = 96000 bytes.
            audio.resize(static_cast<size_t>(a->GetBlockAlign()) * a->iSampleRate / 2);
        }
    }
    std::vector<bool> ended(reader->GetStreams().size());
    int32_t last = 0;
    for (;;) {
        // The stream count serves as "none chosen yet"; if it is still there after the search,
        // every stream has ended. Otherwise the unfinished stream with the smallest next sample
        // time wins. With next times of 400 and 500 the first is served, and equal times go to the
        // lower index.
        size_t serve = ended.size();
        for (size_t i = 0; i < ended.size(); ++i)
            if (!ended[i] && (serve == ended.size() || reader->GetStreams()[i]->m_llNextSampleTime <
                                                           reader->GetStreams()[serve]->m_llNextSampleTime))
                serve = i;
        if (serve == ended.size())
            break;
        bnx::CAVInputStream* s = reader->GetStreams()[serve];
        const bool isVideo = s->GetStreamType() == bnx::STREAM_TYPE_VIDEO;
        bnx::MediaSample sample;
        sample.data[0] = isVideo ? video.data() : audio.data();
        // Going in, this is the room in the buffer. After a successful read it is taken as the
        // number of bytes delivered, which is what the sound total adds up.
        sample.iByteCount = static_cast<int32_t>(isVideo ? video.size() : audio.size());
        last = reader->ReadStreamSample(s, &sample);
        if (last < 0) {
            // One stream reaching its end must not stop the other, so only its flag is set and the
            // search runs again. Any other error abandons the whole read.
            ended[serve] = true;
            if (last != bnx::RC_END_OF_FILE)
                break;
            continue;
        }
        if (isVideo)
            ++t.frames;
        else
            t.soundBytes += sample.iByteCount;
    }
    reader->EndReading();
    engine.DestroyReader(reader);
    t.wall = Seconds(start);
    t.cpu = CpuSeconds(RUSAGE_SELF) - cpu;
    // The loop's final read decides. When all streams finish, it returned the end of file; after
    // an error, last holds that error; with no streams it is still 0 and the run counts as failed.
    t.ok = last == bnx::RC_END_OF_FILE;
    return t;
}

Timing Ffmpeg(const fs::path& file, const fs::path& scratch)
{
    Timing t;
    const double cpu = CpuSeconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    // No stream is excluded, so ffmpeg decodes the sound as well as the pictures, matching the
    // reader's work.
    t.ok = bench::RunProgram({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", file.string(), "-pix_fmt",
                              "bgr24", "-f", "null", "-"},
                             "/dev/null", scratch / "ffmpeg-errors.txt") == 0;
    t.wall = Seconds(start);
    t.cpu = CpuSeconds(RUSAGE_CHILDREN) - cpu;
    return t;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 60;
    int runs = 3;
    // Arguments are taken in pairs. An unknown name is skipped together with its value, and a
    // single argument left at the end is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--runs"))
            runs = std::max(1, std::atoi(argv[i + 1]));
    }
    const fs::path scratch = bench::MakeScratch("realmedia_bench");
    if (scratch.empty())
        return 1;
    setenv("ZORVAN_ROOT", scratch.c_str(), 1);
    const fs::path file = scratch / "bench.rm";
    // Both generated inputs are endless, so -t sets the length. The sine source is mono; -ac 2
    // makes it stereo, which the bytes-per-second figure in the run report depends on.
    if (bench::RunProgram({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                           "-t", std::to_string(seconds), "-c:v", "rv20", "-b:v", "400k", "-c:a", "ac3", "-ac", "2",
                           "-ar", "48000", "-f", "rm", file.string()},
                          "/dev/null", scratch / "make-errors.txt") != 0) {
        std::fprintf(stderr, "realmedia_bench: ffmpeg could not make the file\n");
        fs::remove_all(scratch);
        return 1;
    }
    const fs::path folder = REALMEDIA_STANDIN_DIR;
    // Registration and engine use the same folder, and registration is done before Init.
    bnx::RegisterRealMediaClient(folder);
    bnx::RealMediaEngine engine(folder);
    if (engine.Init() < 0) {
        std::fprintf(stderr, "realmedia_bench: the RealMedia engine did not start\n");
        fs::remove_all(scratch);
        return 1;
    }
    std::printf("reading %d s of 320x240 rv20 + AC-3, %d runs\n", seconds, runs);
    std::vector<double> ratios;
    for (int run = 0; run < runs; ++run) {
        // The two readings run one after the other, so they don't compete for the processor.
        const Timing ours = ReadThroughEngine(engine, file);
        const Timing peer = Ffmpeg(file, scratch);
        // A failed run ends the benchmark, so no ratio is ever taken from partial timings.
        if (!ours.ok || !peer.ok) {
            std::fprintf(stderr, "realmedia_bench: run %d failed (reader %d, ffmpeg %d)\n", run + 1, ours.ok, peer.ok);
            fs::remove_all(scratch);
            return 1;
        }
        // Each ratio pairs two readings made back to back, so a change of load between runs
        // affects it less.
        ratios.push_back(ours.wall / peer.wall);
        // 192000 is one second of the sound: 48000 samples x 2 channels x 2 bytes. The speed is
        // clip length over wall time, so 60 s read in 1.5 s prints 40x.
        std::printf("run %d: reader %.2f s wall %.2f s CPU (%ld pictures, %.1f s of sound, %.0fx real time); "
                    "ffmpeg %.2f s wall %.2f s CPU; ratio %.2f wall, %.2f CPU\n",
                    run + 1, ours.wall, ours.cpu, ours.frames, ours.soundBytes / 192000.0, seconds / ours.wall, peer.wall,
                    peer.cpu, ours.wall / peer.wall, peer.cpu > 0 ? ours.cpu / peer.cpu : 0.0);
    }
    std::sort(ratios.begin(), ratios.end());
    // At least one run is guaranteed, so the list is not empty. Three runs give the middle ratio,
    // four the third smallest.
    std::printf("median ratio reader / ffmpeg (wall): %.2f (target 2.0 or less)\n", ratios[ratios.size() / 2]);
    engine.Shutdown();
    fs::remove_all(scratch);
    return 0;
}
