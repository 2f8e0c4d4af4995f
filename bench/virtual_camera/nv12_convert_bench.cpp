// Time to convert one 1280x720 NV12 frame to mirrored BGRA, against a plain
// copy of the same number of output bytes (the memory-bandwidth reference).
// Prints both and their ratio; the target is a ratio of at most 3.
// Then the session's side: the time to make the 1280x720 NV12 frame from a
// camera's BGR picture of 640x480 (scaled, between black bands), 1280x720
// and 1920x1080, as the writer does for every published frame: with the
// conversion's loops built for this processor, and built for any.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "virtual_camera/common/nv12.h"
#include "virtual_camera/writer/queue_writer.h"
#include "virtual_camera/writer/vcam_writer.h"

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

    for (const cv::Size camera : {cv::Size(640, 480), cv::Size(1280, 720), cv::Size(1920, 1080)}) {
        cv::Mat bgr(camera, CV_8UC3);
        cv::randu(bgr, cv::Scalar::all(0), cv::Scalar::all(256));
        for (const bool plain : {false, true}) {
            corvane::vcam::use_plain_nv12_loops(plain);
            corvane::vcam::Nv12Converter converter;
            const double us = BestMicroseconds(kRounds, [&] {
                converter.convert(bgr, true, kWidth, kHeight, nv12.data());
                sink = sink + nv12[nv12.size() / 2];
            });
            std::printf("BGR %dx%d -> NV12 %dx%d (the writer%s): %.1f us per frame\n", camera.width, camera.height,
                        kWidth, kHeight, plain ? ", loops built for any processor" : "", us);
        }
    }
    corvane::vcam::use_plain_nv12_loops(false);
    return 0;
}
