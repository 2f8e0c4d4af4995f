#include "virtual_camera/common/nv12.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace corvane::vcam {
namespace {

constexpr std::uint32_t kOpaqueBlack = 0xFF000000u;

// Below 1 becomes 0, above 255 becomes 255 (branch free: the data decides nothing).
inline std::uint32_t Clamp8(int v) { return static_cast<std::uint32_t>(std::min(std::max(v, 0), 255)); }

// Chroma contributions of one U, V pair; arithmetic shifts round down.
struct Chroma {
    int blue, green, red;
};

inline Chroma ChromaOf(int u, int v) {
    return {((u - 128) * 1814) >> 10, (u * 352 + v * 731 - 138624) >> 10, ((v - 128) * 1436) >> 10};
}

inline std::uint32_t Pack(int y, const Chroma& c) {
    return Clamp8(y + c.blue) | (Clamp8(y - c.green) << 8) | (Clamp8(y + c.red) << 16) | kOpaqueBlack;
}

inline void Store(std::uint8_t* at, std::uint32_t pixel) { std::memcpy(at, &pixel, sizeof pixel); }

#if defined(__x86_64__) || defined(__i386__)
#define CORVANE_NV12_AVX2 1

// 16 destination pixels from the 16 source columns starting at `luma` and
// `chroma` (an even column), mirrored: destination pixel i shows source
// column 15 - i. The arithmetic of Pack: the chroma terms once per pair (with
// U and V less 128 the green sum is the same as U * 352 + V * 731 - 138624),
// luma added in 16-bit lanes, saturating packs clamping to 0..255.
__attribute__((target("avx2"))) void Convert16Mirrored(const std::uint8_t* luma, const std::uint8_t* chroma,
                                                       std::uint8_t* out) {
    const __m256i y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(luma)));
    const __m256i uv = _mm256_sub_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chroma))), _mm256_set1_epi16(128));
    // One term per pair: pairs 0-3 in the low half, 4-7 in the high half.
    const __m256i db = _mm256_srai_epi32(_mm256_madd_epi16(uv, _mm256_set1_epi32(1814)), 10);
    const __m256i dg = _mm256_srai_epi32(_mm256_madd_epi16(uv, _mm256_set1_epi32((731 << 16) | 352)), 10);
    const __m256i dr = _mm256_srai_epi32(_mm256_madd_epi16(uv, _mm256_set1_epi32(1436 << 16)), 10);
    const __m256i bg_terms = _mm256_packs_epi32(db, dg);  // per half: db of 4 pairs, dg of 4 pairs
    const __m256i r_terms = _mm256_packs_epi32(dr, dr);
    // Each term twice, once for each pixel of its pair, lined up with y.
    const __m256i b16 = _mm256_add_epi16(y, _mm256_unpacklo_epi16(bg_terms, bg_terms));
    const __m256i g16 = _mm256_sub_epi16(y, _mm256_unpackhi_epi16(bg_terms, bg_terms));
    const __m256i r16 = _mm256_add_epi16(y, _mm256_unpacklo_epi16(r_terms, r_terms));
    const __m256i br = _mm256_packus_epi16(b16, r16);                          // B0-7 R0-7 | B8-15 R8-15
    const __m256i ga = _mm256_packus_epi16(g16, _mm256_set1_epi16(255));       // G0-7 A    | G8-15 A
    const __m256i bgbg = _mm256_unpacklo_epi8(br, ga);                         // B G pairs
    const __m256i rara = _mm256_unpackhi_epi8(br, ga);                         // R A pairs
    // Pixels 0-3 | 8-11 and 4-7 | 12-15, each group of four reversed.
    const __m256i p0 = _mm256_shuffle_epi32(_mm256_unpacklo_epi16(bgbg, rara), 0x1B);
    const __m256i p1 = _mm256_shuffle_epi32(_mm256_unpackhi_epi16(bgbg, rara), 0x1B);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(p1, p0, 0x31));       // 15 .. 8
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(p1, p0, 0x20));  // 7 .. 0
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// One destination row from one source row, same width, mirrored.
void ConvertRowMirrored(const std::uint8_t* luma, const std::uint8_t* chroma, int width, std::uint8_t* out) {
    int x = 0;
    int sx = width - 1;
    if ((width & 1) != 0) {
        // The rightmost source column of an odd width is the first half of a pair on its own.
        Store(out, Pack(luma[sx], ChromaOf(chroma[sx], chroma[sx + 1])));
        ++x;
        --sx;
    }
    // From here source columns come in pairs (sx odd, sx - 1 even) sharing one chroma pair.
#ifdef CORVANE_NV12_AVX2
    if (HasAvx2()) {
        for (; x + 16 <= width; x += 16, sx -= 16) Convert16Mirrored(luma + sx - 15, chroma + sx - 15, out + x * 4);
    }
#endif
    for (; x + 1 < width; x += 2, sx -= 2) {
        const Chroma c = ChromaOf(chroma[sx - 1], chroma[sx]);
        Store(out + x * 4, Pack(luma[sx], c));
        Store(out + x * 4 + 4, Pack(luma[sx - 1], c));
    }
}

}  // namespace

std::uint64_t Nv12ReadBytes(std::int64_t sw, std::int64_t sh) {
    if (sw <= 0 || sh <= 0) return 0;
    return static_cast<std::uint64_t>(sw * sh + sw * ((sh + 1) / 2) + (sw & 1));
}

std::uint32_t Nv12ToBgra(int y, int u, int v) { return Pack(y, ChromaOf(u, v)); }

void ConvertNV12ToBGRA(const std::uint8_t* src, std::int32_t sw, std::int32_t sh,
                       std::uint8_t* dst, std::int32_t dw, std::int32_t dh, std::int32_t dst_stride) {
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
    const std::ptrdiff_t src_w = sw;
    const std::uint8_t* chroma_plane = src + src_w * sh;
    auto row_out = [&](std::int64_t y) { return dst + static_cast<std::ptrdiff_t>(y) * dst_stride; };

    if (sw == dw && sh == dh) {
        for (std::int32_t y = 0; y < dh; ++y) {
            ConvertRowMirrored(src + y * src_w, chroma_plane + (y / 2) * src_w, sw, row_out(y));
        }
        return;
    }

    // Fit inside the destination with the aspect kept, centred.
    const float s = std::min(static_cast<float>(dw) / static_cast<float>(sw),
                             static_cast<float>(dh) / static_cast<float>(sh));
    const std::int64_t W = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<float>(sw) * s + 0.5f));
    const std::int64_t H = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<float>(sh) * s + 0.5f));
    const std::int64_t off_x = (dw - W) / 2;
    const std::int64_t off_y = (dh - H) / 2;

    for (std::int64_t y = 0; y < dh; ++y) {
        std::uint8_t* out = row_out(y);
        if (y < off_y || y >= off_y + H) {
            for (std::int32_t x = 0; x < dw; ++x) Store(out + x * 4, kOpaqueBlack);
            continue;
        }
        const std::int64_t sy = ((y - off_y) * sh) / H;
        const std::uint8_t* luma = src + sy * src_w;
        const std::uint8_t* chroma = chroma_plane + (sy / 2) * src_w;
        for (std::int64_t x = 0; x < dw; ++x) {
            std::uint32_t pixel = kOpaqueBlack;
            if (x >= off_x && x < off_x + W) {
                const std::int64_t sx = sw - 1 - ((x - off_x) * sw) / W;
                const std::int64_t c = sx & ~std::int64_t{1};
                pixel = Pack(luma[sx], ChromaOf(chroma[c], chroma[c + 1]));
            }
            Store(out + x * 4, pixel);
        }
    }
}

}  // namespace corvane::vcam
