/*
 * Picks a tag reader from the file name alone, without opening the file. The extension becomes a
 * type number and the number a reader class; a fresh instance does the read and its result is
 * returned unchanged. That instance stays in the manager even when its read failed, so a non-null
 * reader does not mean success.
 */
#include "foundation/tags/MetaDataManager.h"

#include <string_view>

#include "foundation/tags/MetaDataMP3.h"
#include "foundation/tags/MetaDataQT.h"
#include "foundation/tags/MetaDataWM.h"

namespace {

struct TypeByExtension {
    std::string_view extension;
    int type;
};

constexpr TypeByExtension kTypes[] = {
    {".mp3", 1},
    {".qt", 2},  {".mov", 2}, {".m4v", 2}, {".m4a", 2},
    {".rm", 3},
    {".asf", 4}, {".wma", 4}, {".wmv", 4},
};

} // namespace

CMetaDataManager::CMetaDataManager(int /*unused*/) {}

CMetaDataManager::~CMetaDataManager() = default;

int CMetaDataManager::GetFileType(const std::string& path)
{
    // The extension runs from the last "." of the file name; a "." in a folder name is none.
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // In "/a.b/song" the last "." is at 2 and the last "/" at 4, so the type is 0.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return 0;
    const std::string_view extension = std::string_view(path).substr(dot);
    for (const auto& entry : kTypes) {
        if (entry.extension == extension)
            return entry.type;
    }
    return 0;
}

CMetaDataManager::HRESULT CMetaDataManager::ReadMetaData(const std::string& path)
{
    m_pMetaData.reset();
    switch (GetFileType(path)) {
    case 1:
    case 3: m_pMetaData = std::make_unique<CMetaDataMP3>(); break;
    case 2: m_pMetaData = std::make_unique<CMetaDataQT>(); break;
    case 4: m_pMetaData = std::make_unique<CMetaDataWM>(); break;
    default: return platform::com::E_INVALIDARG;
    }
    return m_pMetaData->ReadMetaData(path);
}
