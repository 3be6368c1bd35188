// playfile FILE [--range a-b]... [--effect NAME[=VALUE]]... [--graph]: plays a file headless
// through the media editor (frames to the video renderer's sink, sound to SDL's audio driver,
// SDL_AUDIODRIVER=disk or dummy for no device) and prints what the renderers counted. Ranges
// are in seconds, both ends included. Each --effect is one video effect of the job (percent
// for brightness, contrast, saturation and gamma, degrees for hue; grey, mirror, upside-down
// take no value); --graph prints the clip graph's filters once it is built.
#include "engine/factory/EngineFactory.h"
#include "engine/model/AVHelper.h"
#include "platform/com/ClassTable.h"
#include "tools/playfile/PlayRun.h"
#include "tools/common/Unreadable.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool ParseRange(const std::string& text, bnx::tagFrameRange& range)
{
    const size_t dash = text.find('-', 1);
    if (dash == std::string::npos)
        return false;
    char* end = nullptr;
    const double a = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + dash)
        return false;
    const double b = std::strtod(text.c_str() + dash + 1, &end);
    if (*end != '\0')
        return false;
    range.llFirst = static_cast<int64_t>(a * 1e6);
    range.llLast = static_cast<int64_t>(b * 1e6);
    return true;
}

// One effect from NAME[=VALUE]; false for a name it does not know or a value it cannot read.
bool ParseEffect(const std::string& text, bnx::VideoEffectParams& params)
{
    bnx::InitVideoEffectParams(params);
    const size_t eq = text.find('=');
    const std::string name = text.substr(0, eq);
    int value = 0;
    if (eq != std::string::npos) {
        char* end = nullptr;
        value = static_cast<int>(std::strtol(text.c_str() + eq + 1, &end, 10));
        if (end == text.c_str() + eq + 1 || *end != '\0')
            return false;
    }
    const bool valued = eq != std::string::npos;
    if (name == "brightness" && valued)
        params.iValues1[5] = value;
    else if (name == "contrast" && valued)
        params.iValues1[6] = value;
    else if (name == "saturation" && valued)
        params.iValues1[7] = value;
    else if (name == "hue" && valued)
        params.iValues1[8] = value;
    else if (name == "gamma" && valued)
        params.iValues1[9] = value;
    else if (name == "mirror" && !valued)
        params.iValues1[11] |= 1;
    else if (name == "upside-down" && !valued)
        params.iValues1[11] |= 2;
    else if (name == "grey" && !valued)
        params.iValues1[13] = 1;
    else
        return false;
    return true;
}

int Usage()
{
    std::fprintf(stderr, "usage: playfile FILE [--range START-END]... [--effect NAME[=VALUE]]... [--graph]\n"
                         "  ranges in seconds; effects: brightness=%%, contrast=%%, saturation=%%, gamma=%%, hue=DEG,\n"
                         "  grey, mirror, upside-down\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    playfile::PlayOptions options;
    std::string path;
    bool graph = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--range" && i + 1 < argc) {
            bnx::tagFrameRange range;
            if (!ParseRange(argv[++i], range)) {
                std::fprintf(stderr, "playfile: bad range \"%s\"\n", argv[i]);
                return 2;
            }
            options.ranges.push_back(range);
        } else if (arg == "--effect" && i + 1 < argc) {
            bnx::VideoEffectParams params;
            if (!ParseEffect(argv[++i], params)) {
                std::fprintf(stderr, "playfile: unknown effect \"%s\"\n", argv[i]);
                return 2;
            }
            options.videoEffects.push_back(params);
        } else if (arg == "--graph") {
            graph = true;
        } else if (path.empty() && arg.rfind("--", 0) != 0) {
            path = arg;
        } else {
            return Usage();
        }
    }
    if (path.empty())
        return Usage();
    platform::com::CoInitialize(nullptr);
    // As the player does at start: the resizer and the engines convert pictures through it.
    if (bnx::GetAVHelper()->Load() < 0) {
        std::fprintf(stderr, "playfile: %s\n", bnx::GetAVHelper()->GetLoadError().c_str());
        return 1;
    }
    bnx::CEngineFactory factory;
    const playfile::PlayResult r = playfile::PlayFile(factory, path, options);
    if (r.probe < 0) {
        const std::string why = tools::WhyNotRead(path);
        std::fprintf(stderr, "playfile: cannot read %s: %s (0x%08x)\n", path.c_str(), why.c_str(),
                     static_cast<unsigned>(r.probe));
        return 1;
    }
    if (graph)
        for (const std::string& name : r.filters)
            std::printf("filter %s\n", name.c_str());
    if (r.open < 0) {
        std::fprintf(stderr, "playfile: opening failed (0x%08x)%s%s\n", static_cast<unsigned>(r.open),
                     r.failedStep.empty() ? "" : ": ", r.failedStep.c_str());
        return 1;
    }
    if (r.run < 0) {
        std::fprintf(stderr, "playfile: running failed (0x%08x)\n", static_cast<unsigned>(r.run));
        return 1;
    }
    std::printf("frames %lld\naudio_bytes %lld\nanswer %d\nerror_code %d\n", static_cast<long long>(r.frames),
                static_cast<long long>(r.audioBytes), r.answer, r.errorCode);
    if (r.timedOut) {
        std::fprintf(stderr, "playfile: the job did not end in time\n");
        return 1;
    }
    return r.answer == 0 ? 0 : 1;
}
