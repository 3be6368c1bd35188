#pragma once
// Browsing one folder page by page on a worker thread: BrowseMetadata of the folder, then
// its children in pages (10 first, then as many as the server returned last time, never
// beyond TotalMatches).
//
// Contract
// - Runs on the calling (worker) thread; every request honours `stop` (raised: the browse
//   ends with ok false within about a second, transfers in flight aborted).
// - Paging ends at TotalMatches, at the first page with NumberReturned 0 (a server that keeps
//   answering empty pages would otherwise be asked forever) and at kMaxFolderEntries entries
//   (logged). Any failing request or unreadable page makes the whole result ok false: the
//   caller keeps nothing of it.
#include "browser/MediaItemRecord.h"
#include "browser/MediaServerRecord.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

inline constexpr size_t kMaxFolderEntries = 1'000'000;
inline constexpr uint32_t kFirstPageSize = 10;

struct FolderBrowseResult {
    bool ok = false;
    MediaItemList ownMetadata;
    MediaItemList items;
    uint32_t updateId = 0xFFFFFFFFu;
    // (StartingIndex, RequestedCount) of each BrowseDirectChildren sent, for tests and tools.
    std::vector<std::pair<uint32_t, uint32_t>> requests;
};

FolderBrowseResult BrowseFolder(const MediaServerRecord& server, const std::string& objectId,
                                const std::atomic<bool>& stop, size_t maxEntries = kMaxFolderEntries);
