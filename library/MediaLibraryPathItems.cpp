// CMediaLibrary: items of files on disk that the library has not stored (kinds 2048, 16384).
#include "library/MediaLibrary.h"
#include "library/MediaItemFiles.h"

// Described from the files themselves (tags, pictures and dates); only regular files inside a
// stored watch folder give an item.
HRESULT CMediaLibrary::GetPathItemFFImpl(const std::string& path, LibraryObjectMap& map)
{
    return library::GetPathItemFFImpl(*this, path, map);
}

HRESULT CMediaLibrary::GetPathItemRFImpl(const std::string& path, LibraryObjectMap& map)
{
    return library::GetPathItemRFImpl(*this, path, map);
}
