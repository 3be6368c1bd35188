#pragma once
// What the NEC tests share to judge the program streams the stand-in plug-in writes: ffprobe
// and ffmpeg through the shell.
#include <cstdio>
#include <filesystem>
#include <string>

namespace bnx::nectest {

// Runs a shell command line; answers what it wrote to its standard output.
inline std::string Shell(const std::string& command)
{
    std::string text;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            text.append(buf, n);
        pclose(p);
    }
    return text;
}

// The lengths in seconds of the first two streams (video, then audio) as ffprobe gives them;
// -1 for a length it does not give. `text` is what it said.
struct StreamLengths {
    double video = -1, audio = -1;
    std::string text;
};
inline StreamLengths StreamSeconds(const std::filesystem::path& file)
{
    StreamLengths lengths;
    lengths.text = Shell("ffprobe -v error -show_entries stream=duration -of csv=p=0 '" + file.string() + "'");
    std::sscanf(lengths.text.c_str(), "%lf %lf", &lengths.video, &lengths.audio);
    return lengths;
}

// The mean luma of the 16 rows from row `top` in the first five pictures (ffmpeg's crop and
// signalstats); -1 when ffmpeg gives no figure.
inline double BandLuma(const std::filesystem::path& file, int width, int top)
{
    const std::string text = Shell("ffmpeg -v error -i '" + file.string() + "' -frames:v 5 -vf crop=" +
                                   std::to_string(width) + ":16:0:" + std::to_string(top) +
                                   ",signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=- -f null - 2>&1");
    const auto at = text.rfind("YAVG=");
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + 5));
}

} // namespace bnx::nectest
