// A convertjob job run in the test's own process: how it ended and what it printed.
#pragma once

#include "tools/convertjob/ConvertRun.h"

#include <cstdio>
#include <string>

namespace convertjob::test {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string ReadAll(std::FILE* f)
{
    std::string text;
    std::rewind(f);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    return text;
}

inline Outcome RunCaptured(bnx::CEngineFactory& factory, const Options& options)
{
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Outcome r;
    r.status = RunJob(factory, options, out, err);
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    std::fclose(out);
    std::fclose(err);
    return r;
}

} // namespace convertjob::test
