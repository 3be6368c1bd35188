#pragma once
// CStringConverter: conversions between UTF-16 text and a code page (UTF-8, or the ANSI code
// page, which is UTF-8 here) for the places where UTF-16 still crosses: the folder records of
// the watch-folder interface and other wire formats.
//
// One converter per operation, on the stack, never shared between threads. Every buffer it
// hands out is zero-terminated, belongs to the converter and stays valid (unchanged) until the
// converter is destroyed; callers never free it.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

class CStringConverter {
public:
    // The text converted, with its terminating zero. `length` (when given) receives the
    // converted count including the terminator. When the conversion yields nothing (empty text,
    // unknown code page) the result is an empty text and `length` is left alone.
    const char* ToMultiByte(std::u16string_view text, uint32_t codePage, int* length = nullptr);
    const char16_t* ToWide(std::string_view text, uint32_t codePage, int* length = nullptr);
    // The length computed by the last successful conversion (terminator included).
    int LastLength() const { return m_nLastLength; }

private:
    std::deque<std::string> m_MultiByte;   // a deque keeps earlier buffers where they are
    std::deque<std::u16string> m_Wide;
    int m_nLastLength = 0;
};
