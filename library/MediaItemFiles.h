#pragma once
// Media items built straight from files on disk: the kind from the extension, title and
// extension from the name, size and date from the file system, tags through the tag reader and
// picture facts and comments through the imaging kit. On this rest the listings of watched
// folders and folders on disk that the ContentDirectory shows without storing them, and the
// path items (kinds 2048 "bnx-ff:" and 16384 "bnx-rf:") that Browse and the HTTP server serve.
//
// Contract
// - Paths are UTF-8 and keep their case; file titles and item paths keep it too.
// - A path that came from a client is trusted only through the watch folders: listings are
//   made only of folders whose canonical path is a stored watch folder or lies inside one, a
//   listing shows only entries whose canonical path lies inside one (a symbolic link out of the
//   folder is left out), and a path item is made only for a regular file inside one.
// - Entries added to a map belong to the map's owner. Results: S_OK, or a negative code.
// - The locked operations take the library's database lock; the ...Impl ones expect the
//   caller to hold it (as every operation of CMediaLibrary that runs them does).
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/LibraryObject.h"
#include "library/LibraryResult.h"

class CMediaLibrary;
namespace tagwell {
class CMetaDataManager;
}

namespace library {

// A new item for the file: kind from the extension (0 when unknown), title the name without its
// extension, extension without dots or blanks at its ends, object ID the kind's prefix alone
// ("bnx-fa:", "bnx-fv:", "bnx-fi:", else "bnx-fo:"), then ReadMetaData (in a helper process when
// those are in use: library/TagReaderProcesses.h). A negative result
// (a picture the imaging kit cannot read) gives no item.
HRESULT CreateItemFromFile(CMediaLibrary& library, const std::string& path,
                           std::unique_ptr<CMediaItem>& item, bool resolve);

// Size and date from the file system; with `resolve` also tags (audio and the extensions the
// tag reader knows), picture facts and comments (pictures) and the album from the folder name.
// 0, or the imaging kit's negative code for a picture it cannot read.
HRESULT ReadMetaData(CMediaItem& item, tagwell::CMetaDataManager& manager, bool resolve);

// Applies one picture comment (0 artist, 2 date and time, 3 description; others are dropped).
// A date text is used only when it parses completely as a date and time of the user's locale, or
// when it has the form "YYYY:MM:DD HH:MM:SS" (any separators) with fields in range; a text too
// short for the fields it needs sets only what it validly holds.
void ApplyImageComment(CMediaItem& item, int type, std::string_view text);

// Decodes "%XX" (two hexadecimal digits) sequences in place; everything else stays as it is.
void UnescapeURL(std::string& text);

// ---- Listings (entries appended to the map in name order) ----
//
// With `readFiles` false a listing opens no file: its items carry kind, title, extension, path
// and object ID from the name alone, marked m_bFactsPending, and ResolveListedItem fills in the
// rest when an item is about to be shown. Every listed item is marked m_bListedInside.

// What a listing that opens no file makes of a file's name: its title (the name without its
// extension) and its extension (without the dot and surrounding spaces or dots).
std::string ListedTitleOf(const std::string& name);
std::string ListedExtensionOf(const std::string& name);

// Reads the facts of a listed item (size, date, tags, picture facts) through the shared tag
// cache (library/TagCache.h), keyed by the file's state now: a file changed since it was last
// read is read again. False when the file is gone, is no longer a regular file, or cannot be
// read as what its extension says (a damaged picture): such an item is not shown. Needs no
// lock; reads the file only on a cache miss. With `cachedOnly` a file that is not in the cache
// is left pending (and true returned) instead of read.
bool ResolveListedItem(CMediaItem& item, bool cachedOnly = false);
// The same with the file's state already taken (stat of item.m_strPath, followed links);
// `found` false when that stat failed.
bool ResolveListedItem(CMediaItem& item, bool cachedOnly, bool found, const struct stat& info);
// ResolveListedItem for several items; the files the tag cache does not know are read in one
// exchange with a helper process when those are in use (library/TagReaderProcesses.h), else
// one after another here. An element of the result is what ResolveListedItem would return.
std::vector<bool> ResolveListedItems(const std::vector<CMediaItem*>& items);

// The members of a watch-folder or subfolder container: subfolders (when its traverse value is
// neither 0 nor 1) and the files its filter admits (an empty filter admits every file), titled
// by their full path. Runs inside the locked operations that list containers (and takes the
// recursive lock itself).
HRESULT ListWatchFolderForMembers(CMediaLibrary& library, const CWatchFolderContainer& container,
                                  LibraryObjectMap& map, bool readFiles = true);
// The same for Browse: files titled by their name without extension.
HRESULT ListWatchFolderForBrowse(CMediaLibrary& library, const CWatchFolderContainer& container,
                                 LibraryObjectMap& map, bool readFiles = true);
// A folder on disk reached through a subfolder object ID; `number` is the watch folder's number
// carried in the subfolder IDs, `parentText` "-1" for none or "0" for the root. Locked.
HRESULT BrowseDiskFolder(CMediaLibrary& library, const std::string& folder, int32_t traverse,
                         const std::string& filter, LibraryObjectMap& map, int32_t number,
                         const std::string& parentText);
HRESULT BrowseDiskFolderImpl(CMediaLibrary& library, const std::string& folder, int32_t traverse,
                             const std::string& filter, LibraryObjectMap& map, int32_t number,
                             const std::string& parentText, bool readFiles = true);

// ---- Path items ----

// The one item of a file inside a watch folder, kind + 2048 ("bnx-ff:-1:<path>") or + 16384
// ("bnx-rf:-1:<path>"), titled by its path. Nothing is added for a path outside the watch
// folders, a file that is not regular or a picture that cannot be read. The locked forms hold
// the library lock only for the watch-folder check: the file's tags are read without it, so
// reading a large picture never keeps other requests from the library.
HRESULT GetPathItemFF(CMediaLibrary& library, const std::string& path, LibraryObjectMap& map);
HRESULT GetPathItemRF(CMediaLibrary& library, const std::string& path, LibraryObjectMap& map);
HRESULT GetPathItemFFImpl(CMediaLibrary& library, const std::string& path, LibraryObjectMap& map);
HRESULT GetPathItemRFImpl(CMediaLibrary& library, const std::string& path, LibraryObjectMap& map);

} // namespace library
