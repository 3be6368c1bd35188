#pragma once
// Version information of ELF files.
//
// ELF has no version resource, so each program carries its table in a section named
// ".zorvan_version": one zero-terminated text of "Name=Value" lines. The numeric versions
// come from the "FileVersion" and "ProductVersion" lines ("a.b.c.d"); "Translation=LLLL CCCC"
// (hexadecimal language and code page) names the first translation; without it the
// language is 0 and the code page 1252. CMake's zorvan_version_resource() writes the section
// for a program; ReadVersionResource finds it in any file, ours or another program's.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::win {

struct FixedFileInfo { // VS_FIXEDFILEINFO: 13 x uint32
    uint32_t dwSignature = 0;
    uint32_t dwStrucVersion = 0;
    uint32_t dwFileVersionMS = 0;
    uint32_t dwFileVersionLS = 0;
    uint32_t dwProductVersionMS = 0;
    uint32_t dwProductVersionLS = 0;
    uint32_t dwFileFlagsMask = 0;
    uint32_t dwFileFlags = 0;
    uint32_t dwFileOS = 0;
    uint32_t dwFileType = 0;
    uint32_t dwFileSubtype = 0;
    uint32_t dwFileDateMS = 0;
    uint32_t dwFileDateLS = 0;
};
static_assert(sizeof(FixedFileInfo) == 52);

inline constexpr uint32_t VS_FFI_SIGNATURE = 0xFEEF04BDu;

struct VersionResource {
    FixedFileInfo fixed;
    std::optional<std::pair<uint16_t, uint16_t>> translation; // language, code page
    std::vector<std::pair<std::string, std::string>> strings;   // in file order
};

// nullopt when the file cannot be read, is not a 64-bit ELF file or has no such section.
std::optional<VersionResource> ReadVersionResource(const std::filesystem::path& file);
// Parses the section's text (exposed for tests).
VersionResource ParseVersionText(const std::string& text);

} // namespace platform::win
