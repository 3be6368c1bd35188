#pragma once
// Browsing one folder page by page on a worker thread: BrowseMetadata of the folder, then
// its children in pages (10 first, then as many as the server returned last time, never
// beyond the largest TotalMatches the server gave).
//
// Contract
// - Runs on the calling (worker) thread; every request honours `stop` (raised: the browse
//   ends with ok false within about a second, transfers in flight aborted).
// - Paging goes on while the start is below TotalMatches, and also while pages come back full
//   and the start is below the largest TotalMatches seen (some servers count down as the start
//   grows). It ends at the first page that adds no entry (a server that answers empty pages, or
//   claims entries it never sends, would otherwise be asked for ever) and when the folder holds
//   kMaxFolderEntries entries or kMaxFolderBytes of records: `truncated` is then set and the
//   entries so far are kept.
// - Any failing request or unreadable page makes the whole result ok false: the caller keeps
//   nothing of it, and `error` says in words what went wrong.
#include "browser/MediaItemRecord.h"
#include "browser/MediaServerRecord.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

inline constexpr size_t kMaxFolderEntries = 100'000;
inline constexpr size_t kMaxFolderBytes = size_t{64} << 20;
inline constexpr uint32_t kFirstPageSize = 10;

// What the list shows in its place when a folder's answer is not DIDL-Lite or not XML.
inline constexpr const char* kUnreadableAnswer = "The server's answer could not be read.";

struct FolderBrowseResult {
    bool ok = false;
    MediaItemList ownMetadata;
    MediaItemList items;
    uint32_t updateId = 0xFFFFFFFFu;
    bool truncated = false;   // the folder holds more than the entries kept
    std::string error;        // when not ok: what went wrong, for the user
    // (StartingIndex, RequestedCount) of each BrowseDirectChildren sent, for tests and tools.
    std::vector<std::pair<uint32_t, uint32_t>> requests;
};

FolderBrowseResult BrowseFolder(const MediaServerRecord& server, const std::string& objectId,
                                const std::atomic<bool>& stop, size_t maxEntries = kMaxFolderEntries,
                                size_t maxBytes = kMaxFolderBytes);

// "Showing the first N entries." for a truncated folder.
std::string TruncatedNote(size_t shown);
