// Motion JPEG frames as cameras and video files carry them, decoded once,
// with libjpeg-turbo, straight into an 8-bit BGR picture: the library does
// the chroma upsampling and the colour conversion in the same pass, so no
// separate conversion of a YUV picture follows.
//
// The encoder exists for tests and benchmarks, which need frames of a chosen
// chroma subsampling (webcams send 4:2:2, some 4:4:4).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace capture {

// Decodes one JPEG image (`size` bytes at `data`) into `bgr` (8-bit, three
// channels), reusing its memory when it already has the picture's size.
// `reduce` of 2, 4 or 8 decodes at that fraction of the size, which costs
// less; 1 is the full size. A frame with missing Huffman tables (as many
// cameras send them) decodes with the standard tables; a frame whose data
// ends early decodes with its missing rows grey, as the library makes them.
// False, with `error` set (and what `bgr` holds undefined), when the data is
// no JPEG image, or not a colour or grey one.
bool decode_jpeg_bgr(const std::uint8_t* data, std::size_t size, cv::Mat& bgr, std::string& error, int reduce = 1);

// The ways a JPEG image stores its colour: chroma at half the width and
// height (4:2:0), at half the width (4:2:2), or at full size (4:4:4).
enum class ChromaSampling { k420, k422, k444 };

// `bgr` (8-bit, three channels) as a JPEG image of `quality` (1..100).
std::vector<std::uint8_t> encode_jpeg(const cv::Mat& bgr, int quality, ChromaSampling sampling);

}  // namespace capture
