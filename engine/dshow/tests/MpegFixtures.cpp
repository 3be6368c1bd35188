/*
 * Runs ffmpeg once per table row on a generated test picture and tone, and returns the shared
 * folder that holds the resulting MPEG files.
 */
#include "engine/dshow/tests/MpegFixtures.h"

#include "tests/support/TestSupport.h"

namespace mpegfixtures {

std::filesystem::path Folder(std::string* error)
{
    return zorvan::test::SharedFixtures(
        "mpeg-targets-1",
        [](const std::filesystem::path& dir) -> std::string {
            for (const Fixture& f : kFixtures) {
                const auto r = zorvan::test::Run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                  "testsrc=d=1:rate=25", "-f", "lavfi", "-i", "sine=d=1:sample_rate=48000",
                                                  "-target", f.target, (dir / f.file).string()},
                                                 120);
                // The first failure ends the loop with ffmpeg's own error text; an empty string
                // reports success.
                if (r.exitCode != 0)
                    return std::string("ffmpeg -target ") + f.target + ": " + r.err;
            }
            return {};
        },
        error);
}

} // namespace mpegfixtures
