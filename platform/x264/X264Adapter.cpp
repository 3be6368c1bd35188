// <program folder>/x264/x264: takes the encoder command line the PSP H.264 job gives and runs
// Debian's x264 with it, which lacks some of those options and writes no MP4.
//
//   x264 --pass 1 --bitrate K --subme Q --keyint N --analyse none --direct none --me dia
//        --threads 1 --fps F --progress --no-psnr --output OUT.mp4 IN WxH
//
// - x264 is started with an argv array (no shell): --progress and --no-psnr are dropped, WxH
//   becomes --input-res, the pass statistics go into a private temp folder (never the current
//   one), and --bframes 0 (the PSP layout has no composition offsets), --input-range pc (the job
//   writes full-range pictures) and --profile main --level 2.1 (what the PSP's profile atom says)
//   are added. The raw H.264 goes to a private O_EXCL file.
// - x264's progress ("[51.1%] 46/90 frames ...", CR-separated on its stderr) is written as
//   "(51.1%)" lines on stdout; its other lines go to stderr.
// - The raw stream is put into OUT with libavformat's mp4 muxer (stream copy, one tick of 1/F
//   per picture). Exit 0 only when OUT is complete; 1 when x264 or the mux fails (OUT removed);
//   2 for arguments outside that form (x264 not started, OUT untouched); 143 (OUT removed) after SIGTERM/SIGINT/SIGHUP, which
//   stop x264 (SIGTERM, SIGKILL after 2 s) and reap it. The temp folder is always removed.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kEncoder = "/usr/bin/x264";
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStopped = 143;

int g_stopPipe[2] = {-1, -1};

void OnStopSignal(int)
{
    const char c = 's';
    const ssize_t ignored = ::write(g_stopPipe[1], &c, 1);
    (void)ignored;
}

struct Arguments {
    std::map<std::string, std::string> values;   // option -> value
    std::string output;
    std::string input;
    std::string size;   // "WxH"
    double fps = 0;
};

bool IsNumber(const std::string& text, bool fraction)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    if (fraction) {
        const double v = std::strtod(text.c_str(), &end);
        return errno == 0 && *end == '\0' && std::isfinite(v) && v > 0;
    }
    const long v = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && v >= 0 && v <= 1000000;
}

bool IsSize(const std::string& text)
{
    const size_t x = text.find('x');
    if (x == std::string::npos)
        return false;
    const std::string w = text.substr(0, x), h = text.substr(x + 1);
    return IsNumber(w, false) && IsNumber(h, false) && std::stol(w) > 0 && std::stol(h) > 0 && std::stol(w) % 2 == 0 &&
           std::stol(h) % 2 == 0;
}

// The job's form only: its options (each at most once, with a value of the right kind), then the
// input and the size. The message says what is wrong.
std::optional<Arguments> Parse(int argc, char** argv, std::string& message)
{
    // option -> the value it takes ("" none, "n" integer, "f" positive number, "=x" exactly x)
    static const std::map<std::string, std::string> kOptions = {
        {"--pass", "=1"},      {"--bitrate", "n"},   {"--subme", "n"},   {"--keyint", "n"},
        {"--analyse", "=none"}, {"--direct", "=none"}, {"--me", "=dia"},  {"--threads", "n"},
        {"--fps", "f"},        {"--progress", ""},   {"--no-psnr", ""},  {"--output", "s"},
    };
    Arguments args;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
            const auto known = kOptions.find(a);
            if (known == kOptions.end()) {
                message = "unknown option " + a;
                return std::nullopt;
            }
            if (args.values.count(a) != 0) {
                message = "option given twice: " + a;
                return std::nullopt;
            }
            std::string value;
            if (!known->second.empty()) {
                if (i + 1 >= argc) {
                    message = a + " needs a value";
                    return std::nullopt;
                }
                value = argv[++i];
                const std::string& kind = known->second;
                const bool ok = kind == "n" ? IsNumber(value, false)
                                : kind == "f" ? IsNumber(value, true)
                                : kind == "s" ? !value.empty()
                                              : value == kind.substr(1);
                if (!ok) {
                    message = "bad value for " + a + ": " + value;
                    return std::nullopt;
                }
            }
            args.values[a] = value;
        } else {
            positional.push_back(a);
        }
    }
    for (const char* needed : {"--bitrate", "--fps", "--output"})
        if (args.values.count(needed) == 0) {
            message = std::string("missing ") + needed;
            return std::nullopt;
        }
    if (positional.size() != 2 || positional[0].empty() || !IsSize(positional[1])) {
        message = "expected: options, then the input file and WxH";
        return std::nullopt;
    }
    args.output = args.values["--output"];
    args.input = positional[0];
    args.size = positional[1];
    args.fps = std::strtod(args.values["--fps"].c_str(), nullptr);
    return args;
}

// Removes the private folder and what is in it.
struct TempFolder {
    std::string path;
    ~TempFolder()
    {
        if (!path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
};

std::vector<std::string> EncoderArguments(const Arguments& a, const std::string& stats, const std::string& raw)
{
    std::vector<std::string> v = {kEncoder};
    // The job's options in its order, less the two this x264 does not know.
    static const char* const kPassed[] = {"--pass",   "--bitrate", "--subme",   "--keyint", "--analyse",
                                          "--direct", "--me",      "--threads", "--fps"};
    for (const char* option : kPassed) {
        const auto it = a.values.find(option);
        if (it != a.values.end()) {
            v.push_back(option);
            v.push_back(it->second);
        }
    }
    for (const char* extra : {"--bframes", "0", "--input-range", "pc", "--profile", "main", "--level", "2.1",
                              "--stats"})
        v.push_back(extra);
    v.push_back(stats);
    v.insert(v.end(), {"--input-res", a.size, "--output", raw, a.input});
    return v;
}

// Rewrites x264's progress records; other text goes to stderr. Records end with CR or LF.
class ProgressFilter {
public:
    void Feed(const char* data, size_t size)
    {
        for (size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (c == '\r' || c == '\n') {
                Emit();
                m_Line.clear();
            } else {
                m_Line.push_back(c);
            }
        }
    }
    void Finish()
    {
        Emit();
        m_Line.clear();
    }

private:
    void Emit()
    {
        if (m_Line.empty())
            return;
        const size_t close = m_Line.find("%]");
        if (m_Line[0] == '[' && close != std::string::npos && close > 1) {
            const std::string figure = m_Line.substr(1, close - 1);
            std::printf("(%s%%)\n", figure.c_str());
            std::fflush(stdout);
            return;
        }
        std::fprintf(stderr, "%s\n", m_Line.c_str());
    }
    std::string m_Line;
};

void Stop(pid_t child)
{
    ::kill(child, SIGTERM);
    for (int waited = 0; waited < 200; ++waited) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child)
            return;
        ::poll(nullptr, 0, 10);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// Runs x264 and relays its output: its exit code, or -1 when stopped or not started.
int RunEncoder(const std::vector<std::string>& argv, bool& stopped)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> cargv;
    for (const auto& s : argv)
        cargv.push_back(const_cast<char*>(s.c_str()));
    cargv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, cargv[0], &actions, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        std::fprintf(stderr, "x264 adapter: cannot start %s: %s\n", cargv[0], std::strerror(spawned));
        return -1;
    }
    ProgressFilter filter;
    bool open = true;
    while (open) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {g_stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            stopped = true;
            ::close(out[0]);
            Stop(child);
            return -1;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            const ssize_t got = ::read(out[0], buffer, sizeof buffer);
            if (got > 0)
                filter.Feed(buffer, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                open = false;
        }
    }
    filter.Finish();
    ::close(out[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool StopAsked()
{
    pollfd fd = {g_stopPipe[0], POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0;
}

// The raw stream into an MP4 file: stream copy, picture n at n ticks of 1/fps.
bool Mux(const std::string& raw, const std::string& output, double fps)
{
    const AVInputFormat* h264 = av_find_input_format("h264");
    AVFormatContext* in = nullptr;
    if (!h264 || avformat_open_input(&in, raw.c_str(), h264, nullptr) < 0)
        return false;
    bool ok = false;
    AVFormatContext* out = nullptr;
    AVPacket* packet = av_packet_alloc();
    const AVRational rate = av_d2q(fps, 100000);
    const AVRational tick = {rate.den, rate.num};
    int64_t pictures = 0;
    do {
        if (!packet || avformat_find_stream_info(in, nullptr) < 0 || in->nb_streams != 1)
            break;
        if (avformat_alloc_output_context2(&out, nullptr, "mp4", output.c_str()) < 0 || !out)
            break;
        AVStream* stream = avformat_new_stream(out, nullptr);
        if (!stream || avcodec_parameters_copy(stream->codecpar, in->streams[0]->codecpar) < 0)
            break;
        stream->codecpar->codec_tag = 0;
        stream->time_base = tick;
        stream->avg_frame_rate = rate;
        if (avio_open(&out->pb, output.c_str(), AVIO_FLAG_WRITE) < 0)
            break;
        if (avformat_write_header(out, nullptr) < 0)
            break;
        bool failed = false;
        for (;;) {
            const int got = av_read_frame(in, packet);
            if (got == AVERROR_EOF)
                break;
            if (got < 0 || StopAsked()) {
                failed = true;
                break;
            }
            // No B-pictures: decode order is display order.
            packet->stream_index = 0;
            packet->pts = packet->dts = av_rescale_q(pictures, tick, stream->time_base);
            packet->duration = av_rescale_q(1, tick, stream->time_base);
            packet->pos = -1;
            ++pictures;
            if (av_interleaved_write_frame(out, packet) < 0) {
                failed = true;
                break;
            }
        }
        if (failed || pictures == 0)
            break;
        ok = av_write_trailer(out) == 0;
    } while (false);
    av_packet_free(&packet);
    if (out) {
        if (out->pb)
            ok = avio_closep(&out->pb) == 0 && ok;
        avformat_free_context(out);
    }
    avformat_close_input(&in);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    std::string message;
    const std::optional<Arguments> args = Parse(argc, argv, message);
    if (!args) {
        std::fprintf(stderr, "x264 adapter: %s\n", message.c_str());
        return kExitUsage;
    }
    if (::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return kExitFailed;
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaction(s, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    TempFolder folder;
    {
        std::error_code ec;
        std::filesystem::path parent = std::filesystem::temp_directory_path(ec);
        if (ec)
            parent = "/tmp";
        std::string pattern = (parent / "x264-adapter-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::fprintf(stderr, "x264 adapter: no temp folder: %s\n", std::strerror(errno));
            return kExitFailed;
        }
        folder.path = pattern;
    }
    const std::string stats = folder.path + "/pass.log";
    const std::string raw = folder.path + "/video.264";
    const int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return kExitFailed;
    ::close(fd);

    bool stopped = false;
    const int encoded = RunEncoder(EncoderArguments(*args, stats, raw), stopped);
    if (stopped || encoded != 0) {
        ::unlink(args->output.c_str());
        if (stopped)
            return kExitStopped;
        std::fprintf(stderr, "x264 adapter: x264 failed (%d)\n", encoded);
        return kExitFailed;
    }
    av_log_set_level(AV_LOG_ERROR);
    if (!Mux(raw, args->output, args->fps)) {
        ::unlink(args->output.c_str());
        if (StopAsked())
            return kExitStopped;
        std::fprintf(stderr, "x264 adapter: the MP4 file cannot be written\n");
        return kExitFailed;
    }
    return 0;
}
