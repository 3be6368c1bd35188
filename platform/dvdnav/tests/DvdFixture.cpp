/*
 * Every accessor gets the same shared folder, filled by one run of a shell script, and appends the
 * name of its own disc.
 */
#include "platform/dvdnav/tests/DvdFixture.h"

#include "tests/support/TestSupport.h"

namespace dvdfixture {

namespace {

std::filesystem::path Folder(std::string* error)
{
    const auto script = zorvan::test::SourceDir() / "platform/dvdnav/tests/make-fixture-disc.sh";
    // The script's stamp is part of the key, so that an edited script asks for a new folder.
    const auto dir = zorvan::test::SharedFixtures(
        "dvd-disc|" + zorvan::test::FileStamp(script),
        [&script](const std::filesystem::path& dir) -> std::string {
            const auto r = zorvan::test::Run({"sh", script.string(), dir.string()}, 600);
            // An empty string reports success; a failure carries the script's output.
            return r.exitCode == 0 ? std::string() : "make-fixture-disc.sh: " + r.err + r.out;
        },
        error);
    return dir;
}

} // namespace

std::filesystem::path Disc(std::string* error)
{
    const auto dir = Folder(error);
    // An empty path stays empty: joined, it would become the relative path "DISC" and pass the
    // callers' empty() check.
    return dir.empty() ? dir : dir / "DISC";
}

std::filesystem::path MenuDisc(std::string* error)
{
    const auto dir = Folder(error);
    return dir.empty() ? dir : dir / "MENUDISC";
}

std::filesystem::path PostCommandDisc(std::string* error)
{
    const auto dir = Folder(error);
    return dir.empty() ? dir : dir / "POSTDISC";
}

std::filesystem::path JumpDisc(std::string* error)
{
    const auto dir = Folder(error);
    return dir.empty() ? dir : dir / "JUMPDISC";
}

} // namespace dvdfixture
