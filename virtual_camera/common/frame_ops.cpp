/*
 * Turns a 32-bit frame or a row number into pixels: frames are mirrored in place, filled with a
 * dark gradient, or copied out into a sample buffer. FillGradient takes one colour per row from
 * GradientRowColour, while SampleBytes and WriteSample both take their row length from
 * SampleStride, so a buffer sized by the first holds every row the second writes. No state is kept
 * between calls, and non-positive sizes leave the buffers untouched.
 */
#include "virtual_camera/common/frame_ops.h"

#include <algorithm>
#include <cstring>

namespace corvane::vcam {

void MirrorRows(std::uint8_t* frame, std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0) return;
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    for (std::int32_t r = 0; r < height; ++r) {
        std::uint8_t* row = frame + r * stride;
        // Stopping at width / 2 keeps each pair from being swapped back: width 5 swaps 0 with 4
        // and 1 with 3.
        for (std::int32_t j = 0; j < width / 2; ++j) {
            std::uint8_t tmp[4];
            std::uint8_t* a = row + static_cast<std::size_t>(j) * 4;
            std::uint8_t* b = row + static_cast<std::size_t>(width - 1 - j) * 4;
            std::memcpy(tmp, a, 4);
            std::memcpy(a, b, 4);
            std::memcpy(b, tmp, 4);
        }
    }
}

std::uint32_t GradientRowColour(std::int32_t row, std::int32_t height) {
    // Single precision throughout; the slopes are the single-precision
    // differences of the end colours (0.15f - 0.1f is 0.050000004f).
    constexpr float kTopBlueGreen = 0.1f;
    constexpr float kBottomBlueGreen = 0.05f;
    constexpr float kTopRed = 0.15f;
    constexpr float kSlopeBlueGreen = kTopBlueGreen - kBottomBlueGreen;
    constexpr float kSlopeRed = kTopRed - kTopBlueGreen;
    // Runs from 0 at the top row to 1 at the bottom; a single row takes 0, which avoids dividing
    // by zero.
    const float t = height < 2 ? 0.0f : static_cast<float>(row) / static_cast<float>(height - 1);
    // The cast truncates: the top row gives 25 (from 25.5), the bottom row 12 (from 12.75). Red
    // goes from 38 to 25 the same way.
    const auto blue_green = static_cast<std::uint32_t>(static_cast<int>((kTopBlueGreen - t * kSlopeBlueGreen) * 255.0f));
    const auto red = static_cast<std::uint32_t>(static_cast<int>((kTopRed - t * kSlopeRed) * 255.0f));
    return blue_green | (blue_green << 8) | (red << 16) | 0xFF000000u;
}

void FillGradient(std::uint8_t* frame, std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0) return;
    for (std::int32_t r = 0; r < height; ++r) {
        const std::uint32_t colour = GradientRowColour(r, height);
        std::uint8_t* row = frame + static_cast<std::size_t>(r) * width * 4;
        for (std::int32_t c = 0; c < width; ++c) std::memcpy(row + static_cast<std::size_t>(c) * 4, &colour, 4);
    }
}

std::int64_t SampleStride(std::int32_t width, std::int32_t bytes_per_pixel) {
    if (width <= 0 || bytes_per_pixel <= 0) return -1;
    // Rounds up to a multiple of 4 in 64 bits, so the product cannot overflow: 5 pixels of 3 bytes
    // are 15 bytes and give 16.
    return (static_cast<std::int64_t>(width) * bytes_per_pixel + 3) / 4 * 4;
}

std::int64_t SampleBytes(std::int32_t width, std::int32_t height, std::int32_t bytes_per_pixel) {
    const std::int64_t stride = SampleStride(width, bytes_per_pixel);
    if (stride < 0 || height <= 0) return -1;
    return stride * height;
}

std::int32_t WriteSample(const std::uint8_t* frame, std::int32_t width, std::int32_t height,
                         std::int32_t bytes_per_pixel, bool bottom_up, std::uint8_t* dst, std::size_t dst_size) {
    const std::int64_t stride = SampleStride(width, bytes_per_pixel);
    if (stride < 0 || height <= 0 || (bytes_per_pixel != 3 && bytes_per_pixel != 4)) return 0;
    // The division drops a partial last row, and the check above guarantees that stride is not
    // zero.
    const auto rows = static_cast<std::int32_t>(std::min<std::int64_t>(height, static_cast<std::int64_t>(dst_size) / stride));
    const std::size_t src_stride = static_cast<std::size_t>(width) * 4;
    for (std::int32_t out_row = 0; out_row < rows; ++out_row) {
        // With bottom_up, a short buffer loses the top of the image: height 4 with room for 2 rows
        // writes image rows 3 and 2.
        const std::int32_t image_row = bottom_up ? height - 1 - out_row : out_row;
        const std::uint8_t* in = frame + image_row * src_stride;
        std::uint8_t* out = dst + out_row * stride;
        if (bytes_per_pixel == 4) {
            // At 4 bytes per pixel the sample stride equals src_stride, so there is no padding to
            // fill.
            std::memcpy(out, in, src_stride);
            continue;
        }
        for (std::int32_t c = 0; c < width; ++c, in += 4, out += 3) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
        }
        // Padding bytes at the end of an RGB24 row are zero.
        std::memset(out, 0, static_cast<std::size_t>(stride - static_cast<std::int64_t>(width) * 3));
    }
    return rows;
}

}  // namespace corvane::vcam
