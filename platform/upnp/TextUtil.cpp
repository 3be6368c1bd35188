#include "platform/upnp/TextUtil.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::upnp {

std::string_view Trim(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool ParseDecimal(std::string_view text, long& value)
{
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return false;
    long parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec != std::errc() || end != text.data() + text.size())
        return false;
    value = parsed;
    return true;
}

namespace {

// What each byte becomes in escaped text, padded to eight bytes: the writer copies a whole
// entry and moves on by its length, so no byte takes a branch.
struct Replacement {
    char text[7];
    uint8_t length;
};
static_assert(sizeof(Replacement) == 8);

constexpr std::array<Replacement, 256> kReplacements = [] {
    std::array<Replacement, 256> table{};
    for (size_t i = 0; i < table.size(); ++i) {
        table[i].text[0] = static_cast<char>(i);
        table[i].length = 1;
    }
    const auto set = [&table](char c, std::string_view escaped) {
        Replacement& entry = table[static_cast<unsigned char>(c)];
        for (size_t i = 0; i < escaped.size(); ++i)
            entry.text[i] = escaped[i];
        entry.length = static_cast<uint8_t>(escaped.size());
    };
    set('&', "&amp;");
    set('<', "&lt;");
    set('>', "&gt;");
    set('"', "&quot;");
    set('\'', "&apos;");
    return table;
}();

inline char* PutEscaped(char* to, char c)
{
    const Replacement& entry = kReplacements[static_cast<unsigned char>(c)];
    std::memcpy(to, &entry, sizeof entry);
    return to + entry.length;
}

// Appends `text` escaped to `out`, `added` bytes longer than it (counted by the caller): sixteen
// bytes at a time up to each byte that `markup(from)` marks in the block at `from` (one bit a
// byte), which `put(to, from)` writes escaped, answering where the next byte goes. The first
// `head` bytes are written one by one (a block may look back that far). The writes run up to
// 16 bytes past the escaped text into slack that is cut off at the end.
template <class Markup, class Put>
void WriteEscaped(std::string& out, std::string_view text, size_t added, size_t head, [[maybe_unused]] Markup markup,
                  Put put)
{
    constexpr size_t kSlack = 16;
    const size_t at = out.size();
    if (added == 0) {
        out.append(text);
        return;
    }
    out.resize(at + text.size() + added + kSlack);
    char* to = out.data() + at;
    const char* from = text.data();
    const char* const end = from + text.size();
    for (; from < end && from < text.data() + head; ++from)
        to = put(to, from);
#if defined(__SSE2__)
    while (end - from >= 16) {
        const unsigned mask = markup(from);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
        if (mask == 0) {
            from += 16;
            to += 16;
            continue;
        }
        // The plain bytes before the first marked one are in place already.
        const auto plain = static_cast<unsigned>(__builtin_ctz(mask));
        to = put(to + plain, from + plain);
        from += plain + 1;
    }
#endif
    for (; from < end; ++from)
        to = put(to, from);
    out.resize(at + text.size() + added);
}

} // namespace

void AppendXmlEscaped(std::string& out, std::string_view text)
{
    // A Browse answer is tens of kilobytes of DIDL-Lite escaped once more here: the output is
    // sized in one pass and written in a second (WriteEscaped), sixteen bytes at a time up to
    // each markup character.
    size_t added = 0;
    size_t counted = 0;
#if defined(__SSE2__)
    {
        const __m128i amp = _mm_set1_epi8('&');
        const __m128i lt = _mm_set1_epi8('<');
        const __m128i gt = _mm_set1_epi8('>');
        const __m128i quot = _mm_set1_epi8('"');
        const __m128i apos = _mm_set1_epi8('\'');
        __m128i sums = _mm_setzero_si128();
        for (; counted + 16 <= text.size(); counted += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + counted));
            // The bytes each character adds, summed by eight.
            const __m128i extra = _mm_or_si128(
                _mm_and_si128(_mm_cmpeq_epi8(block, amp), _mm_set1_epi8(4)),
                _mm_or_si128(
                    _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(block, lt), _mm_cmpeq_epi8(block, gt)), _mm_set1_epi8(3)),
                    _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quot), _mm_cmpeq_epi8(block, apos)),
                                  _mm_set1_epi8(5))));
            sums = _mm_add_epi64(sums, _mm_sad_epu8(extra, _mm_setzero_si128()));
        }
        added = static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
                static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; counted < text.size(); ++counted)
        added += kReplacements[static_cast<unsigned char>(text[counted])].length - 1u;
    const auto markup = [](const char* at) {
#if defined(__SSE2__)
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i found =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('&')), _mm_cmpeq_epi8(block, _mm_set1_epi8('<'))),
                         _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('>')),
                                                   _mm_cmpeq_epi8(block, _mm_set1_epi8('"'))),
                                      _mm_cmpeq_epi8(block, _mm_set1_epi8('\''))));
        return static_cast<unsigned>(_mm_movemask_epi8(found));
#else
        return (void)at, 0u;
#endif
    };
    WriteEscaped(out, text, added, 0, markup, [](char* to, const char* from) { return PutEscaped(to, *from); });
}

namespace {

// Element text needs only "&" and "<" escaped, and ">" where it would close "]]>": quotes
// and every other ">" stand as they are. A Browse answer, a DIDL-Lite document carried as text,
// shrinks by a fifth, and so does what each client has to read and unescape.
constexpr std::array<Replacement, 256> kTextReplacements = [] {
    std::array<Replacement, 256> table = kReplacements;
    for (const char c : {'"', '\''}) {
        Replacement& entry = table[static_cast<unsigned char>(c)];
        entry = Replacement{};
        entry.text[0] = c;
        entry.length = 1;
    }
    return table;
}();

// Whether the ">" at `at` ends "]]>".
inline bool ClosesCdata(const char* begin, const char* at)
{
    return at - begin >= 2 && at[-1] == ']' && at[-2] == ']';
}

#if defined(__SSE2__)
// The bytes of a 16-byte block at `at` (at least two bytes after `begin`) that element text
// must escape, as all-ones bytes: "&" in `amp`, "<" or a "]]>"-closing ">" in `other`.
inline void TextMarkup(const char* at, __m128i& amp, __m128i& other)
{
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i before1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 1));
    const __m128i before2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 2));
    const __m128i bracket = _mm_set1_epi8(']');
    const __m128i closing = _mm_and_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('>')),
                                          _mm_and_si128(_mm_cmpeq_epi8(before1, bracket), _mm_cmpeq_epi8(before2, bracket)));
    amp = _mm_cmpeq_epi8(block, _mm_set1_epi8('&'));
    other = _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('<')), closing);
}
#endif

inline size_t TextExtra(const char* begin, const char* at)
{
    if (*at == '>')
        return ClosesCdata(begin, at) ? 3 : 0;
    return kTextReplacements[static_cast<unsigned char>(*at)].length - 1u;
}

} // namespace

void AppendXmlTextEscaped(std::string& out, std::string_view text)
{
    // Sized in one pass and written in a second (WriteEscaped), sixteen bytes at a time up to
    // each character that needs escaping. The blocks start two bytes in, so that each can look
    // back for "]]".
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    size_t added = 0;
    const char* counted = begin;
    for (; counted < end && counted < begin + 2; ++counted)
        added += TextExtra(begin, counted);
#if defined(__SSE2__)
    {
        // The bytes each marked character adds ("&amp;" 4, "&lt;" and "&gt;" 3), summed by
        // eight in the register: a bit count per block is a library call on processors the
        // build does not assume to count bits, and cost an eighth of the escaping.
        __m128i sums = _mm_setzero_si128();
        for (; end - counted >= 16; counted += 16) {
            __m128i amp, other;
            TextMarkup(counted, amp, other);
            const __m128i extra = _mm_or_si128(_mm_and_si128(amp, _mm_set1_epi8(4)), _mm_and_si128(other, _mm_set1_epi8(3)));
            sums = _mm_add_epi64(sums, _mm_sad_epu8(extra, _mm_setzero_si128()));
        }
        added += static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; counted < end; ++counted)
        added += TextExtra(begin, counted);
    const auto markup = [](const char* at) {
#if defined(__SSE2__)
        __m128i amp, other;
        TextMarkup(at, amp, other);
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(amp, other)));
#else
        return (void)at, 0u;
#endif
    };
    const auto put = [begin](char* to, const char* c) {
        if (*c == '>' && !ClosesCdata(begin, c)) {
            *to = '>';
            return to + 1;
        }
        const Replacement& entry = kTextReplacements[static_cast<unsigned char>(*c)];
        std::memcpy(to, &entry, sizeof entry);
        return to + entry.length;
    };
    WriteEscaped(out, text, added, 2, markup, put);
}

std::string XmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    AppendXmlEscaped(out, text);
    return out;
}

} // namespace platform::upnp

#include <uuid/uuid.h>

namespace platform::upnp {

std::string NewUuid()
{
    uuid_t id;
    uuid_generate_random(id);
    char text[37] = {};
    uuid_unparse_lower(id, text);
    return text;
}

} // namespace platform::upnp
