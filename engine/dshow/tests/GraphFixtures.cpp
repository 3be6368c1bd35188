/*
 * Runs ffmpeg to synthesise short clips and ffprobe to report what they hold, so that tests can
 * compare a graph with an independent reading of the same file. The makers supply only inputs and
 * codecs; a shared runner adds the common options and the output path, and turns a failed run into
 * an empty path. The probes parse the printed text without looking at the exit code, so a failed
 * probe shows up as missing values.
 */
#include "engine/dshow/tests/GraphFixtures.h"

#include "tests/support/TestSupport.h"

#include <sstream>

namespace graphfixtures {

using zorvan::test::Run;

namespace {

std::filesystem::path Make(const std::filesystem::path& out, std::vector<std::string> args)
{
    // With -y a leftover file is overwritten, so the run cannot stall at a prompt.
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out.string());
    const auto result = Run(argv, 120);
    if (result.exitCode != 0 || !std::filesystem::exists(out))
        return {};
    return out;
}

} // namespace

bool HaveFfmpeg()
{
    return zorvan::test::HaveProgram("ffmpeg") && zorvan::test::HaveProgram("ffprobe");
}

std::filesystem::path MakeAvi(const std::filesystem::path& dir)
{
    return Make(dir / "t.avi", {"-f", "lavfi", "-i", "testsrc=d=2", "-f", "lavfi", "-i", "sine=d=2", "-c:v", "mpeg4",
                                "-c:a", "libmp3lame"});
}

std::filesystem::path MakeVob(const std::filesystem::path& dir)
{
    return Make(dir / "t.vob", {"-f", "lavfi", "-i", "testsrc=d=2:size=720x576:rate=25", "-f", "lavfi", "-i",
                                "sine=d=2:sample_rate=48000", "-target", "pal-dvd", "-aspect", "16:9", "-b:v", "1500k"});
}

std::vector<int> ProbeStreamIndexes(const std::filesystem::path& file)
{
    const auto r = Run({"ffprobe", "-v", "error", "-show_entries", "stream=index", "-of", "csv=p=0", file.string()}, 60);
    std::vector<int> indexes;
    std::istringstream in(r.out);
    int i;
    // Extraction ends at the first text that is not a number; empty output gives an empty vector.
    while (in >> i)
        indexes.push_back(i);
    return indexes;
}

std::string ProbeVideoEntry(const std::filesystem::path& file, const std::string& entry)
{
    const auto r = Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=" + entry, "-of",
                        "csv=p=0", file.string()},
                       60);
    std::string value = r.out;
    // ffprobe ends the line with a comma for the stream's (empty) side data.
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ','))
        value.pop_back();
    return value;
}

} // namespace graphfixtures
