// Face and skin helpers of the face and skin stage: the face box, the skin
// mask, pixel and landmark arrays, and the substitute for a lost sample.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "face/face_detector.h"
#include "host/value.h"

namespace face {

// Skin range in OpenCV's 8-bit HSV (H 0..179, S and V 0..255), H, S, V order.
using HsvBound = cv::Vec3b;

// The range apply_mask() uses when it is given none: a broad skin tone
// range, used only for the calibration's debug view.
inline const HsvBound DEFAULT_SKIN_LOW{0, 48, 80};
inline const HsvBound DEFAULT_SKIN_HIGH{20, 255, 255};

// The face box (x, y, width, height) of a detector rectangle, clamped to a
// frame of `frame_size`: the box never starts left of or above the frame and
// never reaches past its right or bottom edge. A rectangle wholly outside
// the frame gives a box of width or height 0.
cv::Rect rect_to_bb(const FaceRect& rect, cv::Size frame_size);

// Keeps the pixels of the 8-bit BGR `image` whose HSV colour lies within
// [low, high] (both ends included, per channel) and zeroes the rest.
// Returns (the masked image in BGR, the same masked image in HSV); two
// empty images for an empty one.
std::pair<cv::Mat, cv::Mat> apply_mask(const cv::Mat& image, const HsvBound& low,
                                       const HsvBound& high);
std::pair<cv::Mat, cv::Mat> apply_mask(const cv::Mat& image);

// The pixels of `image` that no mask has zeroed (at least one channel not
// 0), one row each, one column per channel in the image's order, in row-major
// pixel order, with the image's depth. Empty (0 rows) when there are none.
cv::Mat image_to_array(const cv::Mat& image);

// Number of the landmark model's points.
inline constexpr int LANDMARK_COUNT = 68;
using Landmarks = std::array<cv::Point, LANDMARK_COUNT>;

// The 68 landmark points (x, y) indexed by landmark number. Throws
// std::invalid_argument when the shape does not hold exactly 68 points.
Landmarks shape_to_array(const FaceShape& shape);

// The skin region of a face as an 8-bit three-channel image of `size`: 255
// in every channel inside the region, 0 outside. The region runs down the
// jaw line (landmarks 0 to 5), under the nose between the mouth corners (48,
// 31 to 35, 54), up the other side (11 to 16) and over the forehead to the
// outer brow ends (26, 17) raised by the nose bridge's length (30 - 27); the
// eyes (36 to 41, 42 to 47) are blacked out. Points outside the image are
// fine: only the part inside is drawn.
cv::Mat skin_region(cv::Size size, const Landmarks& landmarks);

// The part of skin_region(frame_size, landmarks) that can be other than 0:
// `area`, the bounding rectangle of every landmark the region is drawn from
// (outline and eyes) clipped to the frame, and `region`, the region's
// pixels there, exactly as in the whole-frame picture. An empty area and
// picture when the face lies wholly outside the frame.
struct SkinRegionPart {
    cv::Rect area;
    cv::Mat region;
};
SkinRegionPart skin_region_part(cv::Size frame_size, const Landmarks& landmarks);

// What of a face's skin region in `frame` (8-bit BGR) is skin: the pixels
// of the region whose colour lies within [low, high] (as apply_mask()) and
// not black. `mask_pixels` counts them and `means` holds their mean B, G, R
// (NaN without any); the same numbers, to the bit, as masking the whole
// frame with skin_region(), apply_mask() and image_to_array() and averaging
// the array's columns. Only the region's area is worked on. With
// `pictures`, `face` (the frame within the region, black elsewhere) and
// `mask` (its skin, black elsewhere) are made frame-sized for a view; else
// they are left empty.
struct SkinMeasure {
    cv::Mat face, mask;
    std::int64_t mask_pixels = 0;
    bool has_skin = false;
    cv::Vec3d means{std::nan(""), std::nan(""), std::nan("")};
};
SkinMeasure measure_skin(const cv::Mat& frame, const Landmarks& landmarks, const HsvBound& low, const HsvBound& high,
                         bool pictures);

// The values to hold in place of measurements that could not be made (no
// usable face): for each item of `values`, the last good value itself.
// Holding adds nothing that was not measured: no invented variation that a
// later stage could mistake for a beat or a breath.
//
// The result is a list exactly as long as `values`. Each item is the input
// item unwrapped to a plain real number: a list or tuple is replaced by its
// first item, repeatedly; an integer or flag becomes a real. A non-finite
// number is held as it is. Throws host::WrongKind for an item that does not
// unwrap to a number (none, text, an empty list, ...).
host::List plus_minus(const host::List& values);

// The face detector's unbounded margin as a 0..1 confidence (a logistic that
// cannot overflow); NaN for a missing or non-finite score.
double detector_score_to_confidence(std::optional<double> score);

}  // namespace face
