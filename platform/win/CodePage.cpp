/*
 * Converts text between UTF-8, UTF-16, wide strings and numbered code pages, with small helpers
 * for ASCII case and system error texts. The UTF forms are converted by hand through single code
 * points; other code pages go through iconv, with UTF-16 carried as little-endian bytes. Malformed
 * or unconvertible input does not make a conversion fail but leaves a replacement in the output.
 * An empty optional means that iconv could not open the requested conversion. The functions share
 * no state.
 */
#include "platform/win/CodePage.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform::win {

namespace {
// Decodes one code point from UTF-8; returns false for a malformed sequence (one byte eaten).
bool DecodeUtf8(std::string_view s, size_t& i, char32_t& cp)
{
    // The caller must make sure that i is inside the text.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    }
    int extra = 0;
    // Smallest code point that needs this sequence length. It exposes overlong forms: C0 80
    // decodes to 0, which is below 0x80.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return false;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC. A missing or
    // wrong byte moves i by just one, so decoding resumes at the next byte and a valid character
    // after a broken lead byte is not lost.
    for (int k = 1; k <= extra; ++k) {
        if (i + k >= s.size()) {
            ++i;
            return false;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return false;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Surrogates and values above 0x10FFFF are not valid in UTF-8 even when the bit pattern fits.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return false;
    }
    i += static_cast<size_t>(extra) + 1;
    return true;
}

// Does no checking of its own, so callers must filter out surrogates and values above 0x10FFFF
// first. U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void EncodeUtf8(char32_t cp, std::string& out)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The two system default code pages count as UTF-8 here, so they do not reach iconv.
bool IsUtf8CodePage(uint32_t cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_UTF8; }

std::optional<std::string> Iconv(const char* to, const char* from, std::string_view in)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::string out;
    std::vector<char> buf(4096);
    // The iconv interface takes a non-const pointer, though it does not write to the input.
    char* inp = const_cast<char*>(in.data());
    size_t inLeft = in.size();
    while (inLeft > 0) {
        char* outp = buf.data();
        size_t outLeft = buf.size();
        size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
        // Output is collected before the result is examined, because a failing call may already
        // have converted part of the input.
        out.append(buf.data(), buf.size() - outLeft);
        if (r == static_cast<size_t>(-1)) {
            // The buffer is full but the input position has moved on, so the next pass continues
            // there with an empty buffer.
            if (errno == E2BIG)
                continue;
            // An unconvertible or malformed unit: skip it and put the default character.
            const size_t unit = std::strcmp(from, "UTF-16LE") == 0 ? 2 : 1;
            // Limited to what is left, since an odd last byte of UTF-16 would otherwise make the
            // unsigned count wrap and the loop run past the input.
            const size_t skip = inLeft < unit ? inLeft : unit;
            inp += skip;
            inLeft -= skip;
            // These two bytes are U+FFFD in little-endian order, matching the output encoding.
            if (std::strcmp(to, "UTF-16LE") == 0)
                out.append("\xFD\xFF", 2);
            else
                out += '?';
        }
    }
    iconv_close(cd);
    return out;
}

std::string CodePageName(uint32_t cp) { return "CP" + std::to_string(cp); }
} // namespace

std::u16string Utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    // One unit per input byte is enough: a four-byte sequence gives two units, and a malformed
    // byte gives one.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        if (!DecodeUtf8(text, i, cp)) {
            out += u'\uFFFD';
            continue;
        }
        // Code points above 0xFFFF become a surrogate pair. U+1F600 leaves 0xF600, whose upper
        // bits 0x3D give D83D and lower bits 0x200 give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // A high surrogate counts only with a low one right behind it, and the pair then uses up
        // two units. A surrogate on its own becomes '?', unlike the U+FFFD used in the opposite
        // direction.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            out += '?';
            continue;
        }
        EncodeUtf8(c, out);
    }
    return out;
}

std::wstring Utf8ToWide(std::string_view text)
{
    std::wstring out;
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        // A code point is stored in one wchar_t without being split, which relies on wchar_t being
        // 32 bits wide, as on Linux. DecodeUtf8 moves i forward on failure too, so the loop always
        // ends.
        out += DecodeUtf8(text, i, cp) ? static_cast<wchar_t>(cp) : L'\uFFFD';
    }
    return out;
}

std::string WideToUtf8(std::wstring_view text)
{
    std::string out;
    for (wchar_t wc : text) {
        // The cast turns a negative wchar_t into a very large number, so the range check below
        // catches it before EncodeUtf8 sees it.
        auto c = static_cast<char32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            out += '?';
        else
            EncodeUtf8(c, out);
    }
    return out;
}

std::optional<std::string> WideToMultiByte(std::u16string_view text, uint32_t codePage)
{
    if (IsUtf8CodePage(codePage))
        return Utf16ToUtf8(text);
    // Both temporary strings live until the call returns, so the pointer and the view into them
    // stay valid.
    return Iconv(CodePageName(codePage).c_str(), "UTF-16LE", Utf16ToLeBytes(text));
}

std::optional<std::u16string> MultiByteToWide(std::string_view text, uint32_t codePage)
{
    if (IsUtf8CodePage(codePage))
        return Utf8ToUtf16(text);
    auto bytes = Iconv("UTF-16LE", CodePageName(codePage).c_str(), text);
    if (!bytes)
        return std::nullopt;
    return Utf16FromLeBytes(*bytes);
}

std::string Utf16ToLeBytes(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size() * 2);
    // Writes the low byte first by arithmetic, so the result doesn't depend on the byte order of
    // the machine.
    for (char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

std::u16string Utf16FromLeBytes(std::string_view bytes)
{
    std::u16string out;
    out.reserve(bytes.size() / 2);
    // A leftover odd byte at the end is dropped. The casts to unsigned char stop bytes from 0x80
    // up from being sign-extended and spoiling the other half of the unit.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    return out;
}

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string AsciiLower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Folds the same letters as AsciiLower but allocates nothing; accented letters must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string FormatSystemError(int error)
{
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be `buf`.
    const char* text = strerror_r(error, buf, sizeof buf);
    // The text is copied here because it may lie in the local buffer, which is gone after the
    // return.
    std::string out = text ? text : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

} // namespace platform::win
