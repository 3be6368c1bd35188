// browse_bench [files]: pages through a watch folder of `files` tagged MP3 files (10,000 by
// default) the way a ContentDirectory client does, and prints what it measured:
//
//   first page, folder read      one page of 10 on a cold browser: the folder is listed and
//                                every file's tags are read
//   page through, pages of N     every page of the folder in turn with BrowseChildrenPage
//   whole listing per page, N    every page taken from BrowseChildren's whole listing, as a
//                                caller that slices the complete map itself
//   reading per page (estimate)  the first page's time for every page: what paging costs
//                                when each page lists the folder again
//
// "reads" is how often the folder was listed from disk during the run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "library/ContainerBrowser.h"
#include "library/MediaLibrary.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Report(const char* what, uint32_t pageSize, size_t pages, size_t entries, uint64_t reads, double seconds)
{
    std::printf("%-28s %4u  %6zu pages %7zu entries %3llu reads %9.3f s %9.3f ms per page\n", what, pageSize, pages,
                entries, static_cast<unsigned long long>(reads), seconds,
                pages ? seconds * 1000.0 / double(pages) : 0.0);
}

// A small MP3 file: an ID3v2.3 tag with a title, then a few silent MPEG-1 Layer III frames
// (128 kbit/s, 44.1 kHz: 417 bytes each), so that the tag reader and the stream probe both work.
bool WriteTaggedFile(const fs::path& file, const std::string& title)
{
    std::string frame = "TIT2";
    const std::string body = std::string(1, '\0') + title;
    for (int shift = 24; shift >= 0; shift -= 8)
        frame += static_cast<char>((body.size() >> shift) & 0xFF);
    frame += std::string(2, '\0') + body;
    std::string tag = "ID3";
    tag += '\3';
    tag += std::string(2, '\0');
    for (int shift = 21; shift >= 0; shift -= 7)  // sync-safe size
        tag += static_cast<char>((frame.size() >> shift) & 0x7F);
    std::string audio;
    for (int i = 0; i < 8; ++i)
        audio += std::string("\xFF\xFB\x90\x64", 4) + std::string(413, '\0');
    std::ofstream out(file, std::ios::binary);
    out << tag << frame << audio;
    return static_cast<bool>(out);
}

struct Run {
    size_t pages = 0;
    size_t entries = 0;
};

Run PageThrough(CContainerBrowser& browser, CLibraryObject& folder, uint32_t pageSize)
{
    Run run;
    for (uint32_t start = 0;; start += pageSize) {
        LibraryObjectMap page;
        uint32_t total = 0;
        browser.BrowseChildrenPage(&folder, page, 0, LibraryKind::All, true, "-1", start, pageSize, total);
        ++run.pages;
        run.entries += page.size();
        if (page.size() < pageSize)
            return run;
    }
}

Run SliceWholeListing(CContainerBrowser& browser, CLibraryObject& folder, uint32_t pageSize)
{
    Run run;
    for (uint32_t start = 0;; start += pageSize) {
        LibraryObjectMap all;
        browser.BrowseChildren(&folder, all, 0, LibraryKind::All, true, "-1");
        const size_t taken = all.size() > start ? std::min<size_t>(pageSize, all.size() - start) : 0;
        ++run.pages;
        run.entries += taken;
        if (taken < pageSize)
            return run;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    av_log_set_level(AV_LOG_ERROR);  // the stream probe's notes on every generated file
    const fs::path root = fs::temp_directory_path() / ("zorvan-browse-bench-" + std::to_string(getpid()));
    const fs::path media = root / "Media";
    fs::create_directories(media);
    char name[64];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "Track %05d.mp3", i);
        if (!WriteTaggedFile(media / name, "Song " + std::to_string(i))) {
            std::fprintf(stderr, "cannot write %s\n", (media / name).c_str());
            return 1;
        }
    }
    // A folder changed in the last seconds is read again on every request; this one is old.
    fs::last_write_time(media, fs::file_time_type::clock::now() - std::chrono::hours(1));

    const std::string path = (root / "Zorvan.db").string();
    CMediaLibrary library;
    if (!library.Create(path) || !library.SetPragmas()) {
        std::fprintf(stderr, "cannot create %s\n", path.c_str());
        return 1;
    }
    CWatchFolderContainer stored("bnx-wf:", nullptr, "Media", media.string(), "", 0, 5, 2, "");
    if (FAILED(library.AddObject(&stored, false, false)))
        return 1;
    CWatchFolderContainer folder(CObjectID(library.GetLastInsertID(), LibraryKind::WatchFolder, "-1", media.string()).m_strID,
                                 nullptr, "Media", media.string(), "", 0, 5, 2, "");

    std::printf("%d files\n", count);
    bool complete = true;
    for (const uint32_t pageSize : {10u, 100u}) {
        CContainerBrowser browser(library);
        auto start = Clock::now();
        LibraryObjectMap first;
        uint32_t total = 0;
        browser.BrowseChildrenPage(&folder, first, 0, LibraryKind::All, true, "-1", 0, 10, total);
        const double firstPage = Seconds(start);
        Report("first page, folder read", 10, 1, first.size(), browser.DiskListings(), firstPage);

        start = Clock::now();
        Run run = PageThrough(browser, folder, pageSize);
        Report("page through, pages of", pageSize, run.pages, run.entries, browser.DiskListings(), Seconds(start));
        complete = complete && run.entries == size_t(count) && total == uint32_t(count);
        Report("reading per page (estimate)", pageSize, run.pages, run.entries, run.pages,
               firstPage * double(run.pages));

        start = Clock::now();
        run = SliceWholeListing(browser, folder, pageSize);
        Report("whole listing per page", pageSize, run.pages, run.entries, browser.DiskListings(), Seconds(start));
        complete = complete && run.entries == size_t(count);
    }

    library.Close();
    std::error_code ec;
    fs::remove_all(root, ec);
    return complete ? 0 : 1;
}
