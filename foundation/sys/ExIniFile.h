#pragma once
// Reader (and writer) of one ini file with the private-profile rules of platform/win/Profile.h.
// A default-constructed reader has an empty path and reads only defaults.
#include <cstdint>
#include <filesystem>
#include <string>

class CExIniFile {
public:
    CExIniFile() = default;
    explicit CExIniFile(std::filesystem::path path) : m_path(std::move(path)) {}
    virtual ~CExIniFile() = default;

    uint32_t GetInt(const std::string& section, const std::string& key, int defaultValue) const;
    // The whole value however long: read again into a buffer twice as large while the value
    // filled the buffer (2,048, 4,096, 8,192, ... characters).
    std::string GetString(const std::string& section, const std::string& key, const std::string& defaultValue) const;
    bool WriteString(const std::string& section, const std::string& key, const std::string& value) const;
    bool WriteInt(const std::string& section, const std::string& key, int64_t value) const;

    const std::filesystem::path& GetPath() const { return m_path; }
    void SetPath(std::filesystem::path path) { m_path = std::move(path); }

private:
    std::filesystem::path m_path;
};
