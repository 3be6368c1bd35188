// cds_bench [items] [threads]: the ContentDirectory service answering Browse for a library with
// a container of `items` songs (10,000 by default), called the way the device host calls it,
// from `threads` threads at once (1 by default). Prints for each case the requests made, the
// requests per second and the latency (median, 95th percentile, worst):
//
//   pages of 100      BrowseDirectChildren through the whole container, 100 entries a page
//   root children     BrowseDirectChildren of "0": the default smart playlists and the big
//                     container, each with its childCount
//   item metadata     BrowseMetadata of one song reached through the container
//   listing only      the library's listing of the container alone (CContainerBrowser::
//                     BrowseChildren), the part of a page that does not depend on the page
//
// Everything runs in a temporary ZORVAN_ROOT; no socket is opened (the HTTP media server only
// makes the URLs).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library/ContainerBrowser.h"
#include "library/MediaLibrary.h"
#include "library/ServiceSettings.h"
#include "mediaserver/http/UlvexHttpServer.h"
#include "mediaserver/upnp/ContentDirectoryService.h"
#include "platform/win/Folders.h"
#include "platform/win/Profile.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ULONG = CContentDirectoryService::ULONG;

namespace {

class Caller final : public platform::com::CUnknown, public platform::upnp::IUPnPRemoteEndpointInfo {
public:
    Caller() : CUnknown("Caller", nullptr) {}
    DECLARE_IUNKNOWN
    platform::com::HRESULT NonDelegatingQueryInterface(const platform::com::IID& riid, void** ppv) override
    {
        if (riid == IUPnPRemoteEndpointInfo::kIID)
            return platform::com::GetInterface(static_cast<IUPnPRemoteEndpointInfo*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    platform::com::HRESULT GetStringValue(std::string_view, std::string* value) override
    {
        *value = "192.168.1.20";
        return platform::com::S_OK;
    }
};

struct Request {
    std::string objectID;
    std::string flag;
    ULONG start = 0;
    ULONG count = 0;
};

// Runs `rounds` passes over the requests on `threads` threads and prints the figures. `call`
// answers one request with the number of entries returned, or -1 for an error.
template <typename Call>
bool Measure(const char* what, const std::vector<Request>& requests, int rounds, int threads, Call call)
{
    std::vector<double> latencies;
    std::mutex latencyLock;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<size_t> entries{0};
    const size_t total = requests.size() * static_cast<size_t>(rounds);
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            std::vector<double> mine;
            for (size_t i; (i = next++) < total;) {
                const auto began = Clock::now();
                const long returned = call(requests[i % requests.size()]);
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
                if (returned < 0)
                    failed = true;
                else
                    entries += static_cast<size_t>(returned);
            }
            std::lock_guard lock(latencyLock);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return latencies.empty() ? 0.0 : latencies[size_t(q * double(latencies.size() - 1))]; };
    std::printf("%-16s %2d threads %6zu requests %8zu entries %9.1f req/s   latency ms: median %8.2f  p95 %8.2f  max %8.2f%s\n",
                what, threads, total, entries.load(), seconds > 0 ? double(total) / seconds : 0.0, at(0.5), at(0.95),
                latencies.empty() ? 0.0 : latencies.back(), failed ? "  (errors)" : "");
    return !failed;
}

} // namespace

int main(int argc, char** argv)
{
    const int items = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;

    char pattern[] = "/tmp/cds_bench.XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("cds_bench: mkdtemp");
        return 1;
    }
    const fs::path root = pattern;
    ::setenv("ZORVAN_ROOT", root.c_str(), 1);
    fs::create_directories(library::SettingsFolder());
    platform::win::WritePrivateProfileString("DB", "Interface", "lo", library::SettingsFile());
    const fs::path song = root / "song.mp3";
    std::ofstream(song) << "x";

    int code = 0;
    {
        CMediaLibrary library;
        std::string path;
        if (!library.GetDatabasePath(path) || !library.Create(path) || !library.SetPragmas()) {
            std::fprintf(stderr, "cds_bench: cannot create the library\n");
            return 1;
        }
        CPlaylistContainer big("bnx-pn:", nullptr, "Big", "", "", 0);
        library.AddObject(&big, false, false);
        const int32_t node = library.GetLastInsertID();
        const auto filled = Clock::now();
        const std::string fill =
            "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(items) +
            ") INSERT INTO ORVFile (TypeUID, File, Title, Extension, Artist, Album, Genre, Track, Duration, BitRate, "
            "SampleRate, Size, VisibleInList, ThumbnailID) SELECT 1, '" + song.string() +
            "', 'Song ' || i, 'mp3', 'Artist ' || (i % 50), 'Album ' || (i % 200), 'Genre ' || (i % 10), i % 20, "
            "180 + i % 120, 128000, 44100, 4000000 + i, 1, -1 FROM n; "
            "INSERT INTO ORVPlaylist_To_File SELECT " + std::to_string(node) + ", ID, ID, 0 FROM ORVFile; COMMIT;";
        if (library.ExecuteSQL(fill.c_str()) != 0) {
            std::fprintf(stderr, "cds_bench: cannot fill the library\n");
            return 1;
        }
        std::printf("library: %d songs in one container, stored in %.2f s\n", items,
                    std::chrono::duration<double>(Clock::now() - filled).count());

        HULVEXHTTP http = nullptr;
        if (!UlvexHttpInitialize(&http, 0)) {
            std::fprintf(stderr, "cds_bench: cannot initialise the HTTP media server\n");
            return 1;
        }
        {
            platform::com::ComPtr<CContentDirectoryService> service = new CContentDirectoryService;
            service->SetHttpServer(http);
            service->SetMediaLibrary(&library);

            const std::string container = "bnx-pn:" + std::to_string(node) + ":bnx-pn:0";
            std::vector<Request> pages;
            for (int start = 0; start < items; start += 100)
                pages.push_back({container, "BrowseDirectChildren", static_cast<ULONG>(start), 100});
            const std::vector<Request> rootChildren = {{"0", "BrowseDirectChildren", 0, 0}};
            const std::vector<Request> metadata = {{"bnx-fa:1:" + container, "BrowseMetadata", 0, 0}};

            platform::com::ComPtr<Caller> caller = new Caller;
            const auto browse = [&](const Request& r) -> long {
                std::string result;
                ULONG returned = 0, matches = 0, updateID = 0;
                return service->Browse(caller, r.objectID, r.flag, "*", r.start, r.count, "", &result, &returned,
                                       &matches, &updateID) == 0
                           ? static_cast<long>(returned)
                           : -1;
            };
            CContainerBrowser browser(library);
            CPlaylistContainer bigNode("bnx-pn:" + std::to_string(node));
            const auto listing = [&](const Request&) -> long {
                LibraryObjectMap map;
                return browser.BrowseChildren(&bigNode, map, 0, LibraryKind::All, true, "bnx-pn:0") == 0
                           ? static_cast<long>(map.size())
                           : -1;
            };
            bool ok = Measure("pages of 100", pages, 1, threads, browse);
            ok = Measure("root children", rootChildren, 10, threads, browse) && ok;
            ok = Measure("item metadata", metadata, 200, threads, browse) && ok;
            ok = Measure("listing only", rootChildren, 10, threads, listing) && ok;
            code = ok ? 0 : 2;
        }
        UlvexHttpTerminate(&http);
        library.Close();
    }
    std::error_code error;
    fs::remove_all(root, error);
    return code;
}
