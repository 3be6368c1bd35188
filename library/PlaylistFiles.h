#pragma once
// Readers of M3U and PLS playlist files: each turns a playlist into the list of the paths it
// names, in the file's order. Used when a playlist-file container is browsed and when a local
// program asks for a playlist's entries.
//
// Contract
// - Paths keep their case and their bytes (UTF-8 on this system; a leading UTF-8 byte-order
//   mark is skipped). "/..." is absolute; a text holding "://" after its first character is a
//   URL and stays one; a Windows drive path ("C:\...") stays as it stands (it names a file
//   here only if such a file exists; callers skip entries that do not exist). Every other
//   entry is relative and is joined to the playlist's folder (its path up to and including
//   the last "/"); backslashes in it are kept.
// - The readers only read: they never check that an entry exists or where it points. Callers
//   that serve entries decide that (the library lists only files inside watch folders).
// - Outside input: a file that is not a regular file, is larger than kMaxPlaylistFileSize or
//   cannot be read is refused (false, empty list); any content gives a list, never a crash.
//   Lines are read whole (a long line is one entry, never several).
// - Free functions without shared state; safe on any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Playlist files larger than this are refused: no real playlist comes near it, and the
// library reads playlists while holding its lock.
inline constexpr uint64_t kMaxPlaylistFileSize = 32ull << 20;

// Empties the list; by the extension, compared without regard to case: ".m3u" and ".m3u8"
// read as M3U, ".pls" as PLS. False for an empty path, a missing file or another extension.
bool ReadPlaylistFile(const std::string& path, std::vector<std::string>& list);

// An M3U list, plain or extended ("#EXTM3U" on the first line), lines ended by LF or CR LF.
// Lines are trimmed; empty lines and lines starting with "#" (directives such as "#EXTINF:",
// comments) are skipped. False when the file cannot be read or holds no line at all.
bool ReadM3uPlaylist(const std::string& path, std::vector<std::string>& list);

// A PLS list: section [playlist], NumberOfEntries, then File1 ... FileN (names compared without
// regard to case, the first of equal names wins, values trimmed and unquoted as ini values
// are); empty values are skipped. False when the file cannot be read.
bool ReadPlsPlaylist(const std::string& path, std::vector<std::string>& list);

// The text forms behind the readers, for callers that hold the bytes already. `folder` is the
// prefix joined to relative entries (normally ending in "/"). ParseM3uText returns false when
// the text holds no line.
bool ParseM3uText(std::string_view text, const std::string& folder, std::vector<std::string>& list);
void ParsePlsText(std::string_view text, const std::string& folder, std::vector<std::string>& list);

// The folder prefix of a playlist path: up to and including its last "/" (empty without one).
std::string PlaylistFolderOf(const std::string& path);
// An entry as the list means it: absolute, URL and drive entries unchanged, others joined to
// the folder.
std::string ResolvePlaylistEntry(const std::string& entry, const std::string& folder);
