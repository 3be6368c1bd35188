#pragma once
// Text conversions between UTF-16 ("wide") and a code page (the ANSI code page is UTF-8).
// The Alloc forms return a new zero-terminated buffer that the caller owns, or null on
// failure; the string forms replace their output and return its length (empty on failure).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// `length` -1 means "up to the terminating zero".
std::unique_ptr<char[]> WideToMultiByteAlloc(const char16_t* text, int length, uint32_t codePage);
std::unique_ptr<char16_t[]> MultiByteToWideAlloc(const char* text, int length, uint32_t codePage);
// Copies `byteCount` bytes swapping each pair (UTF-16 big-endian <-> little-endian); an odd
// count is rounded down to even. Returns the number of bytes written.
size_t SwapUtf16Bytes(const void* source, void* destination, size_t byteCount);
size_t WideToStdString(std::u16string_view text, std::string& out);
size_t StdStringToWide(std::string_view text, std::u16string& out);
