// Whole-frame operations on 32-bit BGRA frames (bytes blue, green, red,
// alpha; rows top to bottom; stride width * 4) and the writing of such a frame
// into a sample buffer in the negotiated layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::vcam {

// Swaps pixels j and width - 1 - j of every row; an odd width keeps its
// middle column.
void MirrorRows(std::uint8_t* frame, std::int32_t width, std::int32_t height);

// Colour of row `row` of the fallback image's dark vertical gradient, packed
// as blue, green, red, alpha (255) in a little-endian 32-bit value.
std::uint32_t GradientRowColour(std::int32_t row, std::int32_t height);

// Fills every row of the frame with its gradient colour.
void FillGradient(std::uint8_t* frame, std::int32_t width, std::int32_t height);

// Bytes of one row of a sample: rows of bitmap formats are padded to a
// multiple of 4 bytes (this matters for RGB24 only). -1 when not positive.
std::int64_t SampleStride(std::int32_t width, std::int32_t bytes_per_pixel);

// Bytes of a whole sample: stride * height. -1 when not positive.
std::int64_t SampleBytes(std::int32_t width, std::int32_t height, std::int32_t bytes_per_pixel);

// Writes the top-down BGRA frame into a sample of `bytes_per_pixel` 4 (BGRA)
// or 3 (BGR, alpha dropped), rows padded to SampleStride, the last image row
// first when `bottom_up`. Only whole rows that fit in dst_size are written;
// returns the number of image rows written.
std::int32_t WriteSample(const std::uint8_t* frame, std::int32_t width, std::int32_t height,
                         std::int32_t bytes_per_pixel, bool bottom_up, std::uint8_t* dst, std::size_t dst_size);

}  // namespace corvane::vcam
