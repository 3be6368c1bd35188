// CMediaLibrary: items of files on disk that the library has not stored (kinds 2048, 16384).
#include "library/MediaLibrary.h"

// Items are described from the files themselves by the disk listings (tags, pictures and
// dates); until those are built in, a path names no item, which callers treat as "not found".
HRESULT CMediaLibrary::GetPathItemFFImpl(const std::string&, LibraryObjectMap&) { return S_OK; }
HRESULT CMediaLibrary::GetPathItemRFImpl(const std::string&, LibraryObjectMap&) { return S_OK; }
