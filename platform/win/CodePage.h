#pragma once
// Text conversions. Inside the programs text is UTF-8 (the ANSI code page is UTF-8);
// UTF-16 appears only where a file format or wire needs it; other code pages go through iconv.
//
// Malformed input never fails a conversion: an invalid UTF-8 sequence or a lone surrogate
// becomes the default character ("?" in narrow output, U+FFFD in UTF-16 output), as the
// Windows conversions substitute a default character.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::win {

inline constexpr uint32_t CP_ACP = 0;
inline constexpr uint32_t CP_OEMCP = 1;
inline constexpr uint32_t CP_UTF8 = 65001;

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
std::wstring Utf8ToWide(std::string_view text);    // wchar_t is UTF-32 on Linux
std::string WideToUtf8(std::wstring_view text);

// Code-page conversions; CP_ACP, CP_OEMCP and CP_UTF8 are UTF-8. Another code page (for
// example 1252) goes through iconv; nullopt when iconv does not know it.
std::optional<std::string> WideToMultiByte(std::u16string_view text, uint32_t codePage = CP_ACP);
std::optional<std::u16string> MultiByteToWide(std::string_view text, uint32_t codePage = CP_ACP);

// Little-endian UTF-16 bytes, as files and wires carry them.
std::string Utf16ToLeBytes(std::u16string_view text);
std::u16string Utf16FromLeBytes(std::string_view bytes);

// ASCII case folding for the names that are compared without regard to case.
std::string AsciiLower(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);

// The text of a system error (errno value); trailing line ends removed; empty when unknown.
std::string FormatSystemError(int error);

} // namespace platform::win
