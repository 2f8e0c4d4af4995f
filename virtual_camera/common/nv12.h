// NV12 to 32-bit BGRA conversion of one queued picture into a stream frame.
#pragma once

#include <cstdint>

namespace corvane::vcam {

// Bytes ConvertNV12ToBGRA may read from a sw x sh picture: the NV12 picture,
// plus one byte for an odd width, whose last chroma pair starts at the last
// byte of a chroma row.
std::uint64_t Nv12ReadBytes(std::int64_t sw, std::int64_t sh);

// Colour of one pixel, packed as the four bytes blue, green, red, alpha (255)
// of a little-endian 32-bit value. Integer arithmetic; luma enters unscaled.
std::uint32_t Nv12ToBgra(int y, int u, int v);

// Converts the sw x sh NV12 picture `src` into dh rows of dw BGRA pixels,
// row y at dst + y * dst_stride (the stride may be negative). The picture is
// mirrored left to right; a picture of another size is scaled by nearest
// neighbour to fit inside the destination with its aspect kept, centred, with
// opaque black bands. Every destination pixel is written. Non-positive sizes
// write nothing.
void ConvertNV12ToBGRA(const std::uint8_t* src, std::int32_t sw, std::int32_t sh,
                       std::uint8_t* dst, std::int32_t dw, std::int32_t dh, std::int32_t dst_stride);

}  // namespace corvane::vcam
