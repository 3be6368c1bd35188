#pragma once
// Private-profile (ini) files with the Windows rules:
// - section and key names compare without regard to ASCII case;
// - blanks around names and values are trimmed; a value wrapped in matching single or double
//   quotes loses them; lines that start with ";" are comments;
// - the first matching section and the first matching key in it win;
// - a missing file, section or key gives the default; nothing here ever throws.
// Files are read as UTF-8 bytes (a leading UTF-8 byte-order mark is skipped) and written as
// UTF-8; writing keeps every other line of the file as it was.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace platform::win {

// The Windows call: copies the value (or the default; a null default is "") into `buffer` of
// `size` characters and returns the number copied without the terminating zero. When the
// value does not fit it is cut and the result is size - 1. With a null `key` the buffer
// receives every key of the section, each zero-terminated, with a final extra zero (cut lists
// return size - 2); with a null `section`, every section name the same way.
uint32_t GetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                 char* buffer, uint32_t size, const std::filesystem::path& file);
// Convenience form without a length limit.
std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& defaultValue, const std::filesystem::path& file);
// The value read as an integer from its leading characters (optional sign, "0x" for hex, else
// decimal digits); the default when the key is missing or empty; 0 when it starts with no digit.
uint32_t GetPrivateProfileInt(const char* section, const char* key, int defaultValue,
                              const std::filesystem::path& file);
// Writes key=value in the section (made when missing, file made when missing). A null value
// deletes the key; a null key deletes the whole section. False when the file cannot be written.
bool WritePrivateProfileString(const char* section, const char* key, const char* value,
                               const std::filesystem::path& file);

// Every key of the first section of that name with its value (values as GetPrivateProfileString
// gives them), in file order, read in one pass; empty when the file or section is missing.
std::vector<std::pair<std::string, std::string>> GetPrivateProfileSection(const std::string& section,
                                                                          const std::filesystem::path& file);
// Replaces the section's keys by `entries` in that order in one write (the section is made when
// missing, the file too). False when the file cannot be written.
bool WritePrivateProfileSection(const std::string& section,
                                const std::vector<std::pair<std::string, std::string>>& entries,
                                const std::filesystem::path& file);

std::vector<std::string> GetPrivateProfileSectionNames(const std::filesystem::path& file);
std::vector<std::string> GetPrivateProfileKeys(const std::string& section, const std::filesystem::path& file);

} // namespace platform::win
