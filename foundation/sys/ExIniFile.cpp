/*
 * Reads and writes single values of one ini file through the private-profile functions. Nothing is
 * cached, so each call goes to the file again. With an empty path, reads return the default and
 * writes return false.
 */
#include "foundation/sys/ExIniFile.h"

#include "platform/win/Profile.h"

#include <vector>

uint32_t CExIniFile::GetInt(const std::string& section, const std::string& key, int defaultValue) const
{
    if (m_path.empty())
        return static_cast<uint32_t>(defaultValue);
    return platform::win::GetPrivateProfileInt(section.c_str(), key.c_str(), defaultValue, m_path);
}

std::string CExIniFile::GetString(const std::string& section, const std::string& key,
                                  const std::string& defaultValue) const
{
    if (m_path.empty())
        return defaultValue;
    std::vector<char> buffer(2048);
    for (;;) {
        const uint32_t n = platform::win::GetPrivateProfileString(section.c_str(), key.c_str(), defaultValue.c_str(),
                                                                  buffer.data(), static_cast<uint32_t>(buffer.size()),
                                                                  m_path);
        // A count of size - 1 means the text was cut or just fits, and the two look alike, so the
        // read is repeated. A value of 5,000 characters fills 2,048 and 4,096 and comes back whole
        // from 8,192.
        if (n != buffer.size() - 1)
            return std::string(buffer.data(), n);
        if (buffer.size() >= (1u << 26)) // 64 MiB: no ini value of ours comes near; stop growing
            return std::string(buffer.data(), n);
        buffer.resize(buffer.size() * 2);
    }
}

bool CExIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) const
{
    return !m_path.empty() && platform::win::WritePrivateProfileString(section.c_str(), key.c_str(), value.c_str(), m_path);
}

bool CExIniFile::WriteInt(const std::string& section, const std::string& key, int64_t value) const
{
    return WriteString(section, key, std::to_string(value));
}
