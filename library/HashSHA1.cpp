/*
 * Hashes a byte stream with SHA-1: Update gathers input into 64-byte blocks and Transform folds
 * each full block into the five-word state. m_BitCount also tells how full m_Buffer is, so no
 * separate fill counter has to be kept in step. Final sends the padding and the length through
 * Update as ordinary data, writes the state to m_Digest and resets for the next message.
 * ReportHash reads only m_Digest, which Reset leaves alone.
 */
#include "library/HashSHA1.h"

#include <cstdio>
#include <cstring>

namespace {

// `bits` must lie between 1 and 31, because a shift of a 32-bit value by 32 is undefined.
constexpr uint32_t Rotate(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

} // namespace

void CHashSHA1::Reset()
{
    m_State[0] = 0x67452301;
    m_State[1] = 0xEFCDAB89;
    m_State[2] = 0x98BADCFE;
    m_State[3] = 0x10325476;
    m_State[4] = 0xC3D2E1F0;
    m_BitCount = 0;
    std::memset(m_Buffer, 0, sizeof m_Buffer);
}

void CHashSHA1::Transform(const uint8_t block[64])
{
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
               uint32_t(block[4 * i + 2]) << 8 | uint32_t(block[4 * i + 3]);
    for (int i = 16; i < 80; ++i)
        w[i] = Rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = m_State[0], b = m_State[1], c = m_State[2], d = m_State[3], e = m_State[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const uint32_t t = Rotate(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = Rotate(b, 30);
        b = a;
        a = t;
    }
    m_State[0] += a;
    m_State[1] += b;
    m_State[2] += c;
    m_State[3] += d;
    m_State[4] += e;
    std::memset(w, 0, sizeof w);
}

void CHashSHA1::Update(const void* data, size_t count)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The fill level is the byte count modulo 64: after 70 bytes the count is 560 bits, 560 >> 3
    // is 70, and 70 & 63 leaves 6 bytes waiting.
    size_t used = static_cast<size_t>((m_BitCount >> 3) & 63);
    m_BitCount += static_cast<uint64_t>(count) << 3;
    if (used) {
        const size_t take = count < 64 - used ? count : 64 - used;
        std::memcpy(m_Buffer + used, bytes, take);
        used += take;
        bytes += take;
        count -= take;
        if (used < 64)
            return;
        Transform(m_Buffer);
    }
    for (; count >= 64; bytes += 64, count -= 64)
        Transform(bytes);
    if (count)
        std::memcpy(m_Buffer, bytes, count);
}

void CHashSHA1::Final()
{
    // Saved before padding, because the Update calls below raise m_BitCount too.
    const uint64_t bits = m_BitCount;
    uint8_t length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    // A one bit, zeros up to 56 bytes into the last block, then the length.
    static const uint8_t kPad[64] = {0x80};
    const size_t used = static_cast<size_t>((bits >> 3) & 63);
    // With 3 bytes used, 53 bytes of padding reach 56; with 60 used, 60 bytes reach 120, which is
    // position 56 of a second block. The 8 length bytes then complete the block exactly.
    Update(kPad, used < 56 ? 56 - used : 120 - used);
    Update(length, 8);
    for (int i = 0; i < 20; ++i)
        m_Digest[i] = static_cast<uint8_t>(m_State[i / 4] >> (24 - 8 * (i % 4)));
    Reset();
}

std::string CHashSHA1::ReportHash(int reportType) const
{
    if (reportType != kReportHex && reportType != kReportDigits)
        return "Error: Unknown report type!";
    std::string text;
    char number[8];
    for (int i = 0; i < 20; ++i) {
        std::snprintf(number, sizeof number, reportType == kReportHex ? "%02X" : "%u", unsigned(m_Digest[i]));
        if (i)
            text += ' ';
        text += number;
    }
    return text;
}
