#include "platform/nec/PictureConvert.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define NEC_PICTURE_AVX2 1
#endif

namespace necplug {

namespace {

// Weights at 2^15 for Y (summing to 219/255 of it) and at 2^15 for a 2x2 sum's U and V (each
// summing to zero, so grey stays at 128 exactly).
constexpr int32_t kRY = 8414, kGY = 16519, kBY = 3208;
constexpr int32_t kRU = -4857, kGU = -9535, kBU = 14392;
constexpr int32_t kRV = 14392, kGV = -12052, kBV = -2340;
// 16 and a half at 2^15; 128 and a half at 2^17 (a 2x2 sum is four pixels).
constexpr int32_t kYOffset = (16 << 15) + (1 << 14);
constexpr int32_t kCOffset = (128 << 17) + (1 << 16);

inline uint8_t Luma(int32_t b, int32_t g, int32_t r)
{
    return static_cast<uint8_t>((kRY * r + kGY * g + kBY * b + kYOffset) >> 15);
}

inline uint8_t ChromaU(int32_t b4, int32_t g4, int32_t r4)
{
    return static_cast<uint8_t>((kBU * b4 + kGU * g4 + kRU * r4 + kCOffset) >> 17);
}

inline uint8_t ChromaV(int32_t b4, int32_t g4, int32_t r4)
{
    return static_cast<uint8_t>((kBV * b4 + kGV * g4 + kRV * r4 + kCOffset) >> 17);
}

// Columns [from, width) of a row pair; `from` is even. `row1` is `row0` again for the last row
// of a picture of odd height, and then `y1` is null.
void PlainPair(const uint8_t* row0, const uint8_t* row1, int from, int width, uint8_t* y0, uint8_t* y1, uint8_t* u,
               uint8_t* v)
{
    for (int x = from; x < width; ++x) {
        y0[x] = Luma(row0[3 * x], row0[3 * x + 1], row0[3 * x + 2]);
        if (y1)
            y1[x] = Luma(row1[3 * x], row1[3 * x + 1], row1[3 * x + 2]);
    }
    for (int x = from; x < width; x += 2) {
        const int x1 = x + 1 < width ? x + 1 : x;
        int32_t sum[3];
        for (int c = 0; c < 3; ++c)
            sum[c] = row0[3 * x + c] + row0[3 * x1 + c] + row1[3 * x + c] + row1[3 * x1 + c];
        u[x / 2] = ChromaU(sum[0], sum[1], sum[2]);
        v[x / 2] = ChromaV(sum[0], sum[1], sum[2]);
    }
}

#ifdef NEC_PICTURE_AVX2

// vpshufb masks gathering one colour of 16 BGR pixels (48 bytes, three loads) into 16 bytes:
// m[colour][load], the same in both halves of a register (each half takes 16 pixels).
struct GatherMasks {
    alignas(32) int8_t m[3][3][32];
    GatherMasks()
    {
        for (int colour = 0; colour < 3; ++colour)
            for (int load = 0; load < 3; ++load)
                for (int i = 0; i < 32; ++i) {
                    const int byte = 3 * (i % 16) + colour - 16 * load;
                    m[colour][load][i] = byte >= 0 && byte < 16 ? static_cast<int8_t>(byte) : int8_t(-128);
                }
    }
};

const GatherMasks& Masks()
{
    static const GatherMasks masks;
    return masks;
}

struct Colours {
    // B, G, R as 16-bit lanes: `lo` pixels 0-7 and 16-23, `hi` 8-15 and 24-31.
    __m256i lo[3], hi[3];
};

// 32 pixels: the low half of each register takes pixels 0-15, the high half 16-31, so every
// step below stays within its half.
__attribute__((target("avx2"))) inline Colours Load32(const uint8_t* p, const GatherMasks& k)
{
    __m256i part[3];
    for (int load = 0; load < 3; ++load)
        part[load] = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * load))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48 + 16 * load)), 1);
    const __m256i zero = _mm256_setzero_si256();
    Colours out;
    for (int colour = 0; colour < 3; ++colour) {
        __m256i bytes = zero;
        for (int load = 0; load < 3; ++load)
            bytes = _mm256_or_si256(bytes, _mm256_shuffle_epi8(part[load], _mm256_load_si256(
                                                                   reinterpret_cast<const __m256i*>(k.m[colour][load]))));
        out.lo[colour] = _mm256_unpacklo_epi8(bytes, zero);
        out.hi[colour] = _mm256_unpackhi_epi8(bytes, zero);
    }
    return out;
}

// Two 16-bit weights side by side for _mm256_madd_epi16: `first` on the even lanes.
__attribute__((target("avx2"))) inline __m256i Pair(int32_t first, int32_t second)
{
    return _mm256_set1_epi32(
        static_cast<int32_t>((static_cast<uint32_t>(second) << 16) | (static_cast<uint32_t>(first) & 0xFFFF)));
}

// (w0 a + w1 b + w2 c + offset) >> shift for 16-bit lanes, as 16-bit lanes in the same places.
// The offset is `unit` x the third pair's second weight, both within 16 bits.
__attribute__((target("avx2"))) inline __m256i Weigh(__m256i a, __m256i b, __m256i c, __m256i ab, __m256i cUnit,
                                                     __m256i unit, int shift)
{
    const __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), ab),
                                        _mm256_madd_epi16(_mm256_unpacklo_epi16(c, unit), cUnit));
    const __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), ab),
                                        _mm256_madd_epi16(_mm256_unpackhi_epi16(c, unit), cUnit));
    return _mm256_packs_epi32(_mm256_srai_epi32(lo, shift), _mm256_srai_epi32(hi, shift));
}

__attribute__((target("avx2"))) void Avx2Pair(const uint8_t* row0, const uint8_t* row1, int columns, uint8_t* y0,
                                              uint8_t* y1, uint8_t* u, uint8_t* v)
{
    const GatherMasks& k = Masks();
    // Y: R and G weighed as a pair, then B with 32 x 16896 = the offset.
    const __m256i rg = Pair(kRY, kGY);
    const __m256i bY = Pair(kBY, kYOffset / 32);
    const __m256i thirtyTwo = _mm256_set1_epi16(32);
    // U and V: B and G as a pair, then R with 1028 x 16384 = the offset.
    const __m256i bgU = Pair(kBU, kGU), rU = Pair(kRU, kCOffset / 1028);
    const __m256i bgV = Pair(kBV, kGV), rV = Pair(kRV, kCOffset / 1028);
    const __m256i unitC = _mm256_set1_epi16(1028);
    static_assert(kYOffset % 32 == 0 && kYOffset / 32 < 32768 && kCOffset % 1028 == 0 && kCOffset / 1028 < 32768,
                  "the offsets ride in 16-bit weights");
    for (int x = 0; x < columns; x += 32) {
        const Colours p0 = Load32(row0 + 3 * x, k);
        const Colours p1 = Load32(row1 + 3 * x, k);
        // Luma: (R, G) pairs and (B, 32) pairs; packing the halves' 8 + 8 pixels puts all 32
        // back in order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x),
                            _mm256_packus_epi16(Weigh(p0.lo[2], p0.lo[1], p0.lo[0], rg, bY, thirtyTwo, 15),
                                                Weigh(p0.hi[2], p0.hi[1], p0.hi[0], rg, bY, thirtyTwo, 15)));
        if (y1)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x),
                                _mm256_packus_epi16(Weigh(p1.lo[2], p1.lo[1], p1.lo[0], rg, bY, thirtyTwo, 15),
                                                    Weigh(p1.hi[2], p1.hi[1], p1.hi[0], rg, bY, thirtyTwo, 15)));
        // Chroma: the rows added, then neighbouring columns: each half holds eight 2x2 sums.
        __m256i sum[3];
        for (int c = 0; c < 3; ++c)
            sum[c] = _mm256_hadd_epi16(_mm256_add_epi16(p0.lo[c], p1.lo[c]), _mm256_add_epi16(p0.hi[c], p1.hi[c]));
        const __m256i uu = Weigh(sum[0], sum[1], sum[2], bgU, rU, unitC, 17);
        const __m256i vv = Weigh(sum[0], sum[1], sum[2], bgV, rV, unitC, 17);
        // Each half's eight bytes are the first 64 bits of that half: gather them.
        const __m256i uv = _mm256_permute4x64_epi64(_mm256_packus_epi16(uu, vv), 0xD8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(uv));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(uv, 1));
    }
}

bool HasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

#endif

} // namespace

void BgrToYuv420(const uint8_t* bgr, ptrdiff_t bgrStride, int width, int height, const YuvPlanes& out, bool simd)
{
    if (!bgr || width <= 0 || height <= 0)
        return;
#ifdef NEC_PICTURE_AVX2
    const int fast = simd && HasAvx2() ? width & ~31 : 0;
#else
    (void)simd;
    const int fast = 0;
#endif
    for (int y = 0; y < height; y += 2) {
        const bool pair = y + 1 < height;
        const uint8_t* row0 = bgr + bgrStride * y;
        const uint8_t* row1 = pair ? row0 + bgrStride : row0;
        uint8_t* y0 = out.y + out.yStride * y;
        uint8_t* y1 = pair ? y0 + out.yStride : nullptr;
        uint8_t* u = out.u + out.chromaStride * (y / 2);
        uint8_t* v = out.v + out.chromaStride * (y / 2);
#ifdef NEC_PICTURE_AVX2
        if (fast > 0)
            Avx2Pair(row0, row1, fast, y0, y1, u, v);
#endif
        PlainPair(row0, row1, fast, width, y0, y1, u, v);
    }
}

} // namespace necplug
