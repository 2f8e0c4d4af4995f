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
#else
#define CORVANE_NV12_INLINE inline
#endif

namespace corvane::vcam {

// Whether the loops built for AVX2 are to run: the processor has it, and
// use_plain_nv12_loops() has not asked for the plain ones.
bool nv12_avx2_loops();

}  // namespace corvane::vcam
