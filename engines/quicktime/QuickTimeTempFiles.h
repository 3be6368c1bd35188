#pragma once
// Temporary files of the QuickTime writers (temporary movies, PSP rewrites, thumbnails).
//
// Every such file is made with O_EXCL under a unique name in the calling user's own folder
// "zorvan-<uid>" (mode 0700, owned by the user) below a parent folder: the Temp folder, or the
// folder the user's settings name. A parent that does not exist is not made (the writer's open
// then fails, as the settings ask); the Temp folder is made when missing. Only files this run
// made are ever deleted by their callers.
#include <filesystem>
#include <optional>
#include <string>

namespace bnx {

// The user's 0700 folder below `parent` (the Temp folder when empty); nullopt when the parent
// is missing, or the folder cannot be made or belongs to someone else.
std::optional<std::filesystem::path> QuickTimeTempFolder(const std::filesystem::path& parent = {});

// A new empty file "<prefix>XXXXXX<suffix>" (mode 0600, O_EXCL) in that folder; nullopt when
// none can be made. The caller deletes it.
std::optional<std::filesystem::path> MakeQuickTimeTempFile(const std::string& prefix, const std::string& suffix,
                                                          const std::filesystem::path& parent = {});

// Deletes a file MakeQuickTimeTempFile made, and its user folder when that is left empty and
// lies anywhere but in the Temp folder (a folder beside a destination is not left behind).
void RemoveQuickTimeTempFile(const std::filesystem::path& file);

// Puts `from` in the place of `to` (replacing it) and removes `from`: a rename, or, when the two
// lie on different file systems, a copy checked to its last byte and close, then the removal.
// False when the move or the copy fails; `from` then stays for the caller to delete.
bool MoveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace bnx
