/*
 * Puts one thin layer over the platform's code page conversions, plus a byte swapper for UTF-16.
 * Each conversion first gets a whole converted string and then either copies it into a
 * caller-owned array or assigns it to the output string. No state is kept between calls.
 */
#include "foundation/threads/TextConversions.h"

#include "platform/win/CodePage.h"

#include <cstring>
#include <new>

namespace {
size_t Length16(const char16_t* s, int length)
{
    if (length >= 0)
        return static_cast<size_t>(length);
    // Any negative length lands here, not just -1, so the text must then end in a zero.
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}
} // namespace

std::unique_ptr<char[]> WideToMultiByteAlloc(const char16_t* text, int length, uint32_t codePage)
{
    if (!text)
        return nullptr;
    auto converted = platform::win::WideToMultiByte(std::u16string_view(text, Length16(text, length)), codePage);
    if (!converted)
        return nullptr;
    // The non-throwing new turns a failed allocation of this buffer into null, the same answer as
    // a failed conversion.
    std::unique_ptr<char[]> out(new (std::nothrow) char[converted->size() + 1]);
    if (!out)
        return nullptr;
    // The extra element is the terminator that c_str() guarantees. Zeros inside a text of explicit
    // length are copied too, so the buffer may hold more than its first zero suggests.
    std::memcpy(out.get(), converted->c_str(), converted->size() + 1);
    return out;
}

std::unique_ptr<char16_t[]> MultiByteToWideAlloc(const char* text, int length, uint32_t codePage)
{
    if (!text)
        return nullptr;
    const size_t n = length >= 0 ? static_cast<size_t>(length) : std::strlen(text);
    auto converted = platform::win::MultiByteToWide(std::string_view(text, n), codePage);
    if (!converted)
        return nullptr;
    std::unique_ptr<char16_t[]> out(new (std::nothrow) char16_t[converted->size() + 1]);
    if (!out)
        return nullptr;
    std::memcpy(out.get(), converted->c_str(), (converted->size() + 1) * sizeof(char16_t));
    return out;
}

size_t SwapUtf16Bytes(const void* source, void* destination, size_t byteCount)
{
    const auto* s = static_cast<const unsigned char*>(source);
    auto* d = static_cast<unsigned char*>(destination);
    // Clearing the lowest bit turns 5 into 4; the odd last byte is neither read nor written.
    const size_t even = byteCount & ~static_cast<size_t>(1);
    for (size_t i = 0; i < even; i += 2) {
        const unsigned char a = s[i], b = s[i + 1]; // source and destination may be the same
        d[i] = b;
        d[i + 1] = a;
    }
    return even;
}

size_t WideToStdString(std::u16string_view text, std::string& out)
{
    auto converted = platform::win::WideToMultiByte(text, platform::win::CP_ACP);
    // A result of 0 can mean empty text or a failed conversion; the old content of out is gone
    // either way.
    out = converted ? *converted : std::string();
    return out.size();
}

size_t StdStringToWide(std::string_view text, std::u16string& out)
{
    auto converted = platform::win::MultiByteToWide(text, platform::win::CP_ACP);
    out = converted ? *converted : std::u16string();
    return out.size();
}
