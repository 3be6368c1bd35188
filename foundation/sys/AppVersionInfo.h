#pragma once
// Reader of a file's version table (platform/win/VersionResource.h): the fixed part, the
// first translation and the string values under it.
#include "platform/win/VersionResource.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

class CAppVersionInfo {
public:
    CAppVersionInfo() = default;
    virtual ~CAppVersionInfo() = default;

    // True when the table was read and its fixed part carries the signature 0xFEEF04BD. On a
    // file without a table the previously loaded data stays.
    bool Load(const std::filesystem::path& file);
    // The value of "\StringFileInfo\<language><code page>\<name>"; empty when nothing was
    // loaded or the value is missing.
    std::string GetValue(const std::string& name) const;
    // "%04x%04x" of the first translation (language 0 and code page 1252 when none).
    std::string GetBlockName() const;

    const platform::win::FixedFileInfo& GetFixedInfo() const { return m_fixedInfo; }
    uint16_t GetLanguage() const { return m_language; }
    uint16_t GetCodePage() const { return m_codePage; }

private:
    platform::win::FixedFileInfo m_fixedInfo{};
    std::optional<platform::win::VersionResource> m_versionData;
    uint16_t m_language = 0;
    uint16_t m_codePage = 1252;
};
