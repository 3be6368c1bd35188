// convertjob SOURCE DESTINATION --format ID [options]: converts a file through the engines the
// way a conversion job runs (see ConvertRun.h), printing progress; convertjob --list prints the
// output formats and their codecs. Exit status 0 on success, 1 when the conversion failed (its
// destinations removed), 2 for a bad command line, 130 or 143 when SIGINT or SIGTERM stopped it
// (its destinations and temporary files removed).
#include "engine/factory/EngineFactory.h"
#include "engine/model/AVHelper.h"
#include "engine/model/GenDShowEditorParams.h"
#include "platform/com/ClassTable.h"
#include "platform/dshow/ffmpeg/InstalledFilters.h"
#include "tools/convertjob/ConvertRun.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <pthread.h>

namespace {

std::atomic<int> g_stopSignal{0};

// SIGINT and SIGTERM are blocked in every thread (children get them back when they are spawned)
// and taken by one thread of their own, so the job sees them as a flag on its own thread and
// stops the way a user's stop does, instead of dying with its files half written. A second
// signal while the stop runs is taken too and changes nothing.
void CatchStopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) == 0) {
                int none = 0;
                g_stopSignal.compare_exchange_strong(none, signal);
            }
        }
    }).detach();
}

const char kUsage[] =
    "usage: convertjob --list\n"
    "       convertjob SOURCE DESTINATION --format ID [options]\n"
    "streams:   --vcodec ID|NAME --acodec ID|NAME   (default: the format's default codec)\n"
    "           --no-video --no-audio --video-stream N --audio-stream N (source stream index)\n"
    "           --no-text   (timed text goes along with the video into a format that carries it)\n"
    "           --vmode M --amode M   (0 encode, 1 transcode, 2 take over the source's stream)\n"
    "video:     --vbitrate N[k|M] --size WxH --rate R[/S] --gop N --quality P --aspect CODE\n"
    "           --keyint SECONDS --encoding-type N --two-pass\n"
    "           --encoder-quality N   (the encoder's quality value; QuickTime: 1 lowest to 5 highest)\n"
    "           --vbr INDEX --vmaxbitrate N --vbuffer N --scene-detection N\n"
    "           --field-order N   (0 progressive, 1 bottom field first, 2 top field first)\n"
    "audio:     --abitrate N[k] --samplerate N --channels N --abr INDEX --amaxbitrate N --abuffer N\n"
    "           --normalize   (scan the audio's levels first, then convert at the gains found)\n"
    "AVI:       --avi-interleave MS --avi-preroll MS --avi-mode N --avi-master N --avi-compat 0|1\n"
    "tags:      --title T --artist T --album T --year N --comment T --genre N (-1 none)\n"
    "           --copyright T --description T --rating T\n"
    "size:      --size-limit N[k|M]   (the job ends, as done, when the destination reaches it)\n"
    "run:       --timeout SECONDS (a pass without progress) --quiet --settings FILE (engine settings, as Orvello.dat)\n";

int Usage(const char* why = nullptr)
{
    if (why)
        std::fprintf(stderr, "convertjob: %s\n", why);
    std::fputs(kUsage, stderr);
    return 2;
}

bool ParseInt(const std::string& text, int64_t& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    int64_t factor = 1;
    if (*end == 'k' || *end == 'K')
        factor = 1000, ++end;
    else if (*end == 'M')
        factor = 1000000, ++end;
    if (*end != '\0' || end == text.c_str())
        return false;
    value = v * factor;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Under a file size limit every write past it would end the tool with SIGXFSZ, the first one
    // perhaps to the log before any destination is open; ignored, the limit is an EFBIG error
    // that the job answers as a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    // Before any other thread starts, so that every thread inherits the mask.
    CatchStopSignals();
    convertjob::Options o;
    bool list = false;
    std::vector<std::string> positional;

    auto intInto = [](int& target) {
        return [&target](const std::string& v) {
            int64_t n = 0;
            if (!ParseInt(v, n))
                return false;
            target = static_cast<int>(n);
            return true;
        };
    };
    auto bigInto = [](int64_t& target) { return [&target](const std::string& v) { return ParseInt(v, target); }; };
    auto textInto = [&o](std::string& target) {
        return [&o, &target](const std::string& v) {
            target = v;
            o.tags = true;
            return true;
        };
    };
    auto tagInt = [&o](int& target) {
        return [&o, &target](const std::string& v) {
            int64_t n = 0;
            if (!ParseInt(v, n))
                return false;
            target = static_cast<int>(n);
            o.tags = true;
            return true;
        };
    };
    const std::map<std::string, std::function<bool(const std::string&)>> valued = {
        {"--format", intInto(o.formatId)},
        {"--vcodec", [&](const std::string& v) { o.video.codec = v; return true; }},
        {"--acodec", [&](const std::string& v) { o.audio.codec = v; return true; }},
        {"--video-stream", intInto(o.video.sourceIndex)},
        {"--audio-stream", intInto(o.audio.sourceIndex)},
        {"--vmode", intInto(o.video.mode)},
        {"--amode", intInto(o.audio.mode)},
        {"--vbitrate", bigInto(o.video.bitRate)},
        {"--abitrate", bigInto(o.audio.bitRate)},
        {"--vbr", intInto(o.video.vbrIndex)},
        {"--abr", intInto(o.audio.vbrIndex)},
        {"--vmaxbitrate", intInto(o.video.maxBitRate)},
        {"--amaxbitrate", intInto(o.audio.maxBitRate)},
        {"--vbuffer", intInto(o.video.bufferSize)},
        {"--abuffer", intInto(o.audio.bufferSize)},
        {"--quality", intInto(o.video.quality)},
        {"--encoder-quality", intInto(o.encoderQuality)},
        {"--gop", intInto(o.gop)},
        {"--keyint", intInto(o.keyInterval)},
        {"--size-limit", bigInto(o.sizeLimit)},
        {"--encoding-type", intInto(o.encodingType)},
        {"--aspect", intInto(o.aspect)},
        {"--scene-detection", intInto(o.sceneDetection)},
        {"--field-order", intInto(o.fieldOrder)},
        {"--samplerate", intInto(o.sampleRate)},
        {"--channels", intInto(o.channels)},
        {"--size",
         [&](const std::string& v) {
             return std::sscanf(v.c_str(), "%dx%d", &o.width, &o.height) == 2 && o.width > 0 && o.height > 0;
         }},
        {"--rate",
         [&](const std::string& v) {
             o.scale = 1;
             const int n = std::sscanf(v.c_str(), "%d/%d", &o.rate, &o.scale);
             return n >= 1 && o.rate > 0 && o.scale > 0;
         }},
        {"--avi-interleave", intInto(o.aviInterleave)},
        {"--avi-preroll", intInto(o.aviPreroll)},
        {"--avi-mode", intInto(o.aviMode)},
        {"--avi-master", intInto(o.aviMaster)},
        {"--avi-compat", intInto(o.aviCompatIndex)},
        {"--title", textInto(o.title)},
        {"--artist", textInto(o.artist)},
        {"--album", textInto(o.album)},
        {"--comment", textInto(o.comment)},
        {"--copyright", textInto(o.copyright)},
        {"--description", textInto(o.description)},
        {"--rating", textInto(o.rating)},
        {"--year", tagInt(o.year)},
        {"--genre", tagInt(o.genre)},
        {"--timeout", intInto(o.timeoutSeconds)},
        {"--settings", [&](const std::string& v) { o.settings = v; return !v.empty(); }},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--list") {
            list = true;
        } else if (arg == "--no-video") {
            o.video.disabled = true;
        } else if (arg == "--no-audio") {
            o.audio.disabled = true;
        } else if (arg == "--no-text") {
            o.noText = true;
        } else if (arg == "--two-pass") {
            o.twoPass = true;
        } else if (arg == "--quiet") {
            o.quiet = true;
        } else if (arg == "--normalize") {
            o.normalize = true;
        } else if (auto it = valued.find(arg); it != valued.end()) {
            if (i + 1 >= argc)
                return Usage((arg + " needs a value").c_str());
            if (!it->second(argv[++i]))
                return Usage(("bad value for " + arg + ": " + argv[i]).c_str());
        } else if (arg.rfind("--", 0) == 0) {
            return Usage(("unknown option " + arg).c_str());
        } else {
            positional.push_back(arg);
        }
    }
    if (!list && (positional.size() != 2 || o.formatId <= 0))
        return Usage();
    if (!list) {
        o.source = positional[0];
        o.destination = positional[1];
    }
    if (o.timeoutSeconds <= 0)
        return Usage("the time-out must be positive");

    o.stopSignal = &g_stopSignal;

    platform::com::CoInitialize(nullptr);
    platform::dshow::RegisterInstalledFilters();
    // As the player does at start: the engines convert pictures through it.
    if (bnx::GetAVHelper()->Load() < 0) {
        std::fprintf(stderr, "convertjob: %s\n", bnx::GetAVHelper()->GetLoadError().c_str());
        return 1;
    }
    int status = 0;
    {
        bnx::CEngineFactory factory;
        // The engines read their settings while they are made; the writers read them as they run.
        if (!o.settings.empty())
            bnx::gDShowEditorParams.Load(o.settings);
        if (list)
            convertjob::ListFormats(factory, stdout);
        else
            status = convertjob::RunJob(factory, o, stdout, stderr);
    }
    platform::com::CoUninitialize();
    return status;
}
