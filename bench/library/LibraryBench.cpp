// library_bench [items]: adds items to a new library in a temporary folder and times the
// adds and the listing of a container that holds them all.
//
//   add, one statement each    every AddObject commits on its own, as the folder watcher adds
//   add, in one transaction    the same adds inside one BEGIN ... END
//   list smart playlist        the default "every audio file" playlist, all items
//   list tree node children    a tree node with as many child containers
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "library/MediaLibrary.h"
#include "library/SmartPlaylist.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Report(const char* what, size_t count, double seconds)
{
    std::printf("%-34s %7zu entries %9.3f s %10.0f per s\n", what, count, seconds,
                seconds > 0 ? double(count) / seconds : 0.0);
}

bool AddItems(CMediaLibrary& library, int count, int first)
{
    for (int i = 0; i < count; ++i) {
        CMediaItem item;
        item.m_lKind = LibraryKind::Audio;
        item.m_strPath = "/bench/Artist " + std::to_string((first + i) % 200) + "/Track " +
                         std::to_string(first + i) + ".mp3";
        item.m_strArtist = "Artist " + std::to_string((first + i) % 200);
        item.m_strAlbum = "Album " + std::to_string((first + i) % 1000);
        item.m_strGenre = "Genre " + std::to_string((first + i) % 20);
        item.m_lYear = 1960 + (first + i) % 60;
        item.m_llDuration = 2400000000LL + i;
        item.m_llSize = 5000000 + i;
        if (FAILED(library.AddObject(&item, false, false)))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const fs::path root = fs::temp_directory_path() / ("zorvan-library-bench-" + std::to_string(getpid()));
    fs::create_directories(root);
    const std::string path = (root / "Zorvan.db").string();

    CMediaLibrary library;
    if (!library.Create(path) || !library.SetPragmas()) {
        std::fprintf(stderr, "cannot create %s\n", path.c_str());
        return 1;
    }

    auto start = Clock::now();
    if (!AddItems(library, count, 0)) {
        std::fprintf(stderr, "adding failed (SQLite %d)\n", library.GetLastResult());
        return 1;
    }
    Report("add, one statement each", count, Seconds(start));

    start = Clock::now();
    {
        library::DbLock lock;
        library.BeginTransaction();
        const bool added = AddItems(library, count, count);
        library.Exec("END TRANSACTION");
        if (!added)
            return 1;
    }
    Report("add, in one transaction", count, Seconds(start));

    // The "every audio file" default playlist (number 6) now selects every item.
    start = Clock::now();
    LibraryObjectMap items;
    {
        library::DbLock lock;
        std::unique_ptr<CLibraryObject> entry;
        library.GetObjectByIDImpl(6, LibraryKind::SmartPlaylist, entry);
        CSmartPlaylistQuery query(&library, dynamic_cast<CSmartPlaylistContainer*>(entry.get()), 6);
        library.ReadSmartPlaylistRules(6, query);
        library.QueryObjectsImpl(LibraryKind::AllFiles, query.GetWhere(), items, 0, true, "bnx-ps:6");
    }
    Report("list smart playlist", items.size(), Seconds(start));

    // A tree node with `count` child containers.
    {
        library::DbLock lock;
        library.BeginTransaction();
        for (int i = 0; i < count; ++i) {
            CPlaylistContainer node("bnx-pn:", nullptr, "Node " + std::to_string(i), "", "", 1000000, 5);
            library.AddObjectImpl(&node, false, false);
        }
        library.Exec("END TRANSACTION");
    }
    start = Clock::now();
    LibraryObjectMap children;
    library.QueryObjects(LibraryKind::AllContainers, "ParentID=1000000", children, 0x7F000001, true, "bnx-pn:7");
    Report("list tree node children", children.size(), Seconds(start));

    library.Close();
    std::error_code ec;
    fs::remove_all(root, ec);
    return items.size() == size_t(2 * count) && children.size() == size_t(count) ? 0 : 1;
}
