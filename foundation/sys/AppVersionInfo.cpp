/*
 * Loads a file's version table and answers questions about it from memory. Load fills the members
 * that the other methods read, so before a successful Load they give defaults or empty text.
 */
#include "foundation/sys/AppVersionInfo.h"

#include <cstdio>

bool CAppVersionInfo::Load(const std::filesystem::path& file)
{
    m_codePage = 1252;
    m_fixedInfo = {};
    auto resource = platform::win::ReadVersionResource(file);
    if (!resource)
        return false;
    m_versionData = std::move(resource);
    m_fixedInfo = m_versionData->fixed;
    m_language = 0;
    if (m_versionData->translation) {
        m_language = m_versionData->translation->first;
        m_codePage = m_versionData->translation->second;
    }
    return m_fixedInfo.dwSignature == platform::win::VS_FFI_SIGNATURE;
}

std::string CAppVersionInfo::GetBlockName() const
{
    char block[16];
    // Both numbers are padded to four hex digits: language 0 with code page 1252 gives "000004e4".
    std::snprintf(block, sizeof block, "%04x%04x", m_language, m_codePage);
    return block;
}

std::string CAppVersionInfo::GetValue(const std::string& name) const
{
    if (!m_versionData)
        return {};
    // A table holds one string block, the one of its first translation.
    for (const auto& [key, value] : m_versionData->strings)
        if (key == name)
            return value;
    return {};
}
