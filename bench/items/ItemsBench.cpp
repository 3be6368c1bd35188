// items_bench [pictures]: makes camera-size JPEG pictures (4000 x 3000) in a temporary folder,
// then times
//
//   thumbnail, decode hint      the thumbnail as the library makes it: decoded at a reduced
//                               scale, resampled into 200 x 240, stored form (PNG) and SHA-1
//   add picture to library      item from the file (facts, comments) and AddObject with the
//                               thumbnail follow-up, one statement each
//   thumbnail, full decode      the same thumbnail from a full-size decode, for comparison
//
// and reports the peak resident memory after each stage. Needs GraphicsMagick's gm program to
// make the pictures; four distinct pictures are made and copied to the requested count.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "library/MediaItemFiles.h"
#include "library/MediaLibrary.h"
#include "library/Thumbnails.h"
#include "platform/imaging/Image.h"
#include "platform/win/Process.h"

namespace fs = std::filesystem;
namespace imaging = platform::imaging;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long PeakMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

void Report(const char* what, size_t count, double seconds)
{
    std::printf("%-28s %5zu pictures %8.2f s %8.1f per s   peak %5ld MB\n", what, count, seconds,
                seconds > 0 ? double(count) / seconds : 0.0, PeakMegabytes());
}

bool MakePicture(const fs::path& file)
{
    // A plasma fractal has the detail of a photograph, so it decodes at a camera picture's cost.
    const auto pid = platform::win::CreateProcess(
        "gm", {"convert", "-size", "4000x3000", "plasma:fractal", "-quality", "90", file.string()});
    int exitCode = -1;
    return pid && platform::win::WaitForProcess(*pid, 120000, &exitCode) && exitCode == 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const fs::path root = fs::temp_directory_path() / ("zorvan-items-bench-" + std::to_string(getpid()));
    fs::create_directories(root / "Pictures");
    setenv("ZORVAN_ROOT", root.c_str(), 1);

    std::printf("making %d pictures of 4000 x 3000 in %s\n", count, root.c_str());
    std::vector<fs::path> pictures;
    for (int i = 0; i < count; ++i) {
        const fs::path file = root / "Pictures" / ("IMG_" + std::to_string(1000 + i) + ".jpg");
        if (i < 4) {
            if (!MakePicture(file)) {
                std::fprintf(stderr, "gm could not make %s\n", file.c_str());
                fs::remove_all(root);
                return 1;
            }
        } else {
            fs::copy_file(pictures[i % 4], file);
        }
        pictures.push_back(file);
    }
    std::printf("peak before timing: %ld MB\n", PeakMegabytes());

    size_t bytes = 0;
    auto start = Clock::now();
    for (const fs::path& file : pictures) {
        imaging::Image thumbnail;
        std::vector<uint8_t> stored;
        if (imaging::MakeThumbnail(file, library::kThumbnailBox, thumbnail) != imaging::kSuccess ||
            imaging::SaveOpaquePng(thumbnail, stored) != imaging::kSuccess) {
            std::fprintf(stderr, "no thumbnail for %s\n", file.c_str());
            return 1;
        }
        bytes += library::ThumbnailHash(stored.data(), stored.size()).size() ? stored.size() : 0;
    }
    Report("thumbnail, decode hint", pictures.size(), Seconds(start));
    std::printf("%28s average stored thumbnail %zu bytes\n", "", bytes / pictures.size());

    CMediaLibrary mediaLibrary;
    library::CThumbnailLookups thumbnails;
    std::string database;
    if (!mediaLibrary.GetDatabasePath(database) || !mediaLibrary.Create(database) || !mediaLibrary.SetPragmas()) {
        std::fprintf(stderr, "cannot create the library in %s\n", root.c_str());
        return 1;
    }
    mediaLibrary.SetLookups(&thumbnails);
    start = Clock::now();
    size_t added = 0;
    for (const fs::path& file : pictures) {
        std::unique_ptr<CMediaItem> item;
        if (library::CreateItemFromFile(mediaLibrary, file.string(), item, true) < 0 || !item ||
            FAILED(mediaLibrary.AddObject(item.get(), false, false)) || item->m_lThumbnailID < 1) {
            std::fprintf(stderr, "%s was not added with a thumbnail\n", file.c_str());
            continue;
        }
        ++added;
    }
    Report("add picture to library", added, Seconds(start));
    mediaLibrary.SetLookups(nullptr);
    mediaLibrary.Close();

    const size_t fullCount = std::min<size_t>(pictures.size(), 20);
    start = Clock::now();
    for (size_t i = 0; i < fullCount; ++i) {
        imaging::Image picture;
        std::vector<uint8_t> stored;
        if (imaging::Load(pictures[i], picture) != imaging::kSuccess ||
            imaging::Resize(picture, imaging::FitWithin({picture.width(), picture.height()}, library::kThumbnailBox)) !=
                imaging::kSuccess ||
            imaging::SaveOpaquePng(picture, stored) != imaging::kSuccess)
            return 1;
    }
    Report("thumbnail, full decode", fullCount, Seconds(start));

    fs::remove_all(root);
    return 0;
}
