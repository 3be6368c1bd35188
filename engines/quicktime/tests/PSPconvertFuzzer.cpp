// libFuzzer target over the PSP rewrite: the bytes as an exported MP4, rewritten for both video
// codecs into a file of the run. It must end (every walk moves forward) and stay in bounds.
#include "engines/quicktime/PSPconvert.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::filesystem::path base =
        std::filesystem::temp_directory_path() / ("psp-fuzz-" + std::to_string(getpid()));
    static const std::filesystem::path in = base.string() + ".in", out = base.string() + ".out";
    // libFuzzer ends with exit(), which runs this destructor: no run leaves its files in /tmp.
    static const struct Cleanup {
        ~Cleanup()
        {
            std::error_code ec;
            std::filesystem::remove(in, ec);
            std::filesystem::remove(out, ec);
        }
    } cleanup;
    if (FILE* f = std::fopen(in.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        return 0;
    }
    for (const uint32_t codec : {0x6D703476u, 0x61766331u}) {
        bnx::PSPconvertParams params;
        params.m_Video = {codec, 500000, 30000, 1001, 320, 240};
        params.m_Audio = {128000, 48000, 2};
        params.m_szTitle = u"fuzz";
        bnx::PSPconvert convert;
        convert.Convert(in, out, params);
    }
    return 0;
}
