// The writer's conversion loops are built twice where the compiler can: for
// any processor, and for one with AVX2 (x86), where they run on 32-byte
// vectors (the colour conversion written with AVX2 intrinsics, its channels
// gathered from interleaved pixels by byte shuffles); which build runs is
// chosen once, by the processor. Both
// builds do the same arithmetic in the same order (AVX2 brings no fused
// multiply-add), so the bytes are the same on every processor.
//
// A loop's body is written once, as an always inlined function, and called
// from a function of each build.
#pragma once

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define CORVANE_NV12_AVX2 1
#define CORVANE_NV12_INLINE [[gnu::always_inline]] inline
#define CORVANE_NV12_FOR_AVX2 [[gnu::target("avx2")]]
#define CORVANE_NV12_AVX2_INLINE [[gnu::always_inline, gnu::target("avx2")]] inline
#include <immintrin.h>

#include <array>
#include <cstdint>
#else
#define CORVANE_NV12_INLINE inline
#endif

namespace corvane::vcam {

#if defined(CORVANE_NV12_AVX2)
// The shuffle that gathers channel C of 16 pixels (48 bytes) from their
// sixteen bytes at `part` (0, 1 or 2): the bytes of that channel that lie
// there go to their pixel's place, the rest are zero.
constexpr std::array<std::int8_t, 32> gather_mask(int channel, int part) {
    std::array<std::int8_t, 32> mask{};
    for (int p = 0; p < 32; ++p) {
        const int at = 3 * (p % 16) + channel;
        mask[p] = static_cast<std::int8_t>(at / 16 == part ? at % 16 : -128);
    }
    return mask;
}

// The three channels of 32 interleaved pixels (96 bytes), in their order in
// memory: pixels 0 to 15 in the low half of each vector, 16 to 31 in the high.
CORVANE_NV12_AVX2_INLINE void split_32(const std::uint8_t* pixels, __m256i (&channel)[3]) {
    static constexpr std::array<std::int8_t, 32> masks[3][3] = {
        {gather_mask(0, 0), gather_mask(0, 1), gather_mask(0, 2)},
        {gather_mask(1, 0), gather_mask(1, 1), gather_mask(1, 2)},
        {gather_mask(2, 0), gather_mask(2, 1), gather_mask(2, 2)},
    };
    __m256i part[3];
    for (int k = 0; k < 3; ++k) {
        part[k] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(pixels + 48 + 16 * k),
                                      reinterpret_cast<const __m128i*>(pixels + 16 * k));
    }
    for (int c = 0; c < 3; ++c) {
        __m256i m[3];
        for (int k = 0; k < 3; ++k) m[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(masks[c][k].data()));
        channel[c] =
            _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(part[0], m[0]), _mm256_shuffle_epi8(part[1], m[1])),
                            _mm256_shuffle_epi8(part[2], m[2]));
    }
}

#endif

// Whether the loops built for AVX2 are to run: the processor has it, and
// use_plain_nv12_loops() has not asked for the plain ones.
bool nv12_avx2_loops();

}  // namespace corvane::vcam
