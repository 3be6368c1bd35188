#pragma once
// foundation/tags/: the player's tag readers (Windows Media, QuickTime and MP3 files) behind one
// manager.
//
// The player's front object for tags: picks a reader by the file's extension and keeps the one
// reader of the last file read.
//
// Ownership: the manager owns its current reader; the pointer from GetMetaData stays valid until
// the next ReadMetaData or the manager's destruction. Not shared between threads.
#include <memory>
#include <string>

#include "foundation/tags/MetaData.h"

class CMetaDataManager {
public:
    using HRESULT = platform::com::HRESULT;

    explicit CMetaDataManager(int unused = 0);
    virtual ~CMetaDataManager();
    CMetaDataManager(const CMetaDataManager&) = delete;
    CMetaDataManager& operator=(const CMetaDataManager&) = delete;

    // Drops the current reader, then reads `path` (UTF-8) with the reader of its type:
    // E_INVALIDARG and no reader for an unknown type, else the reader's result.
    HRESULT ReadMetaData(const std::string& path);

    // The current reader and its record; null before the first known type was read.
    CMetaData* GetMetaData() const { return m_pMetaData.get(); }

    // The type by extension, compared case-sensitively: ".mp3" 1; ".qt", ".mov", ".m4v",
    // ".m4a" 2; ".rm" 3; ".asf", ".wma", ".wmv" 4; anything else 0.
    static int GetFileType(const std::string& path);

private:
    std::unique_ptr<CMetaData> m_pMetaData;
};
