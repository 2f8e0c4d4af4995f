// dlib's frontal face detector in dlib's serialised form, as the dlib the
// project builds with writes it; made at build time (embed_detector.cpp).
#pragma once

#include <span>

namespace face {

std::span<const unsigned char> built_in_detector_bytes();

}  // namespace face
