#pragma once
// What the benchmarks that time our graphs beside the ffmpeg tools share: running a peer program
// to its end and a scratch folder of their own. Header only; each benchmark is one program.
#include "platform/win/Process.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// Runs `argv` (the program first, looked up on the PATH) to its end, 10 minutes at most, with
// its standard output and error going to the files named; the exit code, or -1.
inline int RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& outFile,
                      const std::filesystem::path& errFile)
{
    platform::win::SpawnOptions options;
    options.stdoutFile = outFile;
    options.stderrFile = errFile;
    auto pid = platform::win::CreateProcess(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), options);
    int code = -1;
    if (!pid || !platform::win::WaitForProcess(*pid, 600000, &code))
        return -1;
    return code;
}

// A new folder /tmp/NAME.XXXXXX for the run; empty (the reason printed) when none could be made.
inline std::filesystem::path MakeScratch(const std::string& name)
{
    std::string pattern = "/tmp/" + name + ".XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return {};
    }
    return pattern;
}

} // namespace bench
