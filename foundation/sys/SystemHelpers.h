#pragma once
// foundation/sys/: small system services the programs share: ini files, version resources, file
// stamps and system helpers.
//
// Small system functions. Every one reports failure through its result (false, 0 or an empty
// text); none throws or shows anything.
#include "platform/win/Registry.h"

#include <cstdint>
#include <filesystem>
#include <string>

// Loads the library (an absolute path, a name in the program folder, or a system soname; never
// the current folder), calls its "DllGetVersion" and frees it again.
uint32_t GetDllVersion(const std::string& library);                      // (major << 16) | minor; 0 on failure
bool GetDllVersionString(const std::string& library, std::string& out);  // "major.minor.build"
// The "ProductVersion" value of a file's version table under its first translation.
bool GetFileProductVersion(const std::filesystem::path& file, std::string& out);
// A REG_SZ value (any other type fails).
bool ReadRegistryString(platform::win::Hive root, const std::string& subKey, const std::string& valueName,
                        std::string& out);
// Resolves `relative` against `base` (null or empty base: `relative` as it stands).
bool CombineUrl(const char* base, const std::string& relative, std::string& out);
bool GetAppDataFolder(std::filesystem::path& out);
// The program folder with a trailing "/" (Linux has no short names; the current folder when
// the executable's path cannot be had).
bool GetProgramFolderShortPath(std::string& out);
// The size of a regular file; 0 when it is missing, empty or not a regular file (a folder).
uint64_t GetFileSize64(const std::filesystem::path& file);
std::string FormatSystemError(int error);
