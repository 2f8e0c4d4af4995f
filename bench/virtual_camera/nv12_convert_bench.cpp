// Time to convert one 1280x720 NV12 frame to mirrored BGRA, against a plain
// copy of the same number of output bytes (the memory-bandwidth reference).
// Prints both and their ratio; the target is a ratio of at most 3.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "virtual_camera/common/nv12.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class Body>
double BestMicroseconds(int rounds, Body body) {
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        body();
        const auto end = Clock::now();
        best = std::min(best, std::chrono::duration<double, std::micro>(end - start).count());
    }
    return best;
}

}  // namespace

int main() {
    constexpr int kWidth = 1280, kHeight = 720, kRounds = 200;
    std::vector<std::uint8_t> nv12(corvane::vcam::Nv12ReadBytes(kWidth, kHeight));
    for (std::size_t i = 0; i < nv12.size(); ++i) nv12[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    const std::size_t out_bytes = static_cast<std::size_t>(kWidth) * kHeight * 4;
    std::vector<std::uint8_t> bgra(out_bytes);
    std::vector<std::uint8_t> source(out_bytes, 7), copy(out_bytes);

    volatile std::uint8_t sink = 0;
    const double convert_us = BestMicroseconds(kRounds, [&] {
        corvane::vcam::ConvertNV12ToBGRA(nv12.data(), kWidth, kHeight, bgra.data(), kWidth, kHeight, kWidth * 4);
        sink = sink + bgra[out_bytes / 2];
    });
    const double copy_us = BestMicroseconds(kRounds, [&] {
        std::memcpy(copy.data(), source.data(), out_bytes);
        sink = sink + copy[out_bytes / 2];
    });
    const double scaled_us = BestMicroseconds(kRounds / 4, [&] {
        corvane::vcam::ConvertNV12ToBGRA(nv12.data(), kWidth, kHeight, bgra.data(), 640, 480, 640 * 4);
        sink = sink + bgra[1000];
    });

    std::printf("NV12 1280x720 -> BGRA 1280x720 (mirrored): %.1f us per frame\n", convert_us);
    std::printf("plain copy of %zu bytes (reference):     %.1f us\n", out_bytes, copy_us);
    std::printf("ratio conversion / copy: %.2f (target: at most 3)\n", convert_us / copy_us);
    std::printf("NV12 1280x720 -> BGRA 640x480 (letterboxed, scaled): %.1f us per frame\n", scaled_us);
    return 0;
}
