// The meter drawn over the session video: a vertical colour bar from green
// (RSA well below the session baseline, bottom) through yellow to red (well
// above, top), a marker at the current meter position and, beside the
// marker, a short label with the newest readings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "host/value.h"
#include "processes/messages.h"

namespace app {

// The bar's colours and its size in pixels.
struct MeterGradient {
    cv::Mat gradient;  // meter_height x meter_width, 8-bit BGR
    int meter_height = 0;
    int meter_width = 0;
};

// The bar for camera pictures `cam_height` pixels high: 60 % of that height,
// a twentieth of it wide (never below 40 x 12). Row 0 shows meter position
// +255 (red), the last row -255 (green).
MeterGradient create_meter_gradient(std::int64_t cam_height);

// The meter colour of a position, as the pulse and RSA stage colours it:
// (0, 255 - scale, 255) above 0, (0, 255, 255 + scale) below, yellow at 0.
cv::Scalar meter_colour(std::int64_t scale);

// Lines shown beside the marker (none drawn when empty).
struct MeterLabel {
    std::vector<std::string> lines;
};

// "HR 72 bpm" and "RSA 45 ms" from a result's measurement record, each only
// while its reading is a finite number and its quality monitor does not
// call it untrustworthy (pulse "insufficient", RSA "rsa_unreliable").
MeterLabel build_meter_label(const processes::MeasurementRecord& phys_data_dict);

// A copy of `frame` (8-bit BGR) with the meter drawn near its right edge,
// vertically centred: the bar blended at opacity `alpha` (0 to 1), the
// marker at `scale` (-255 to 255) in `marker_color`, and the label. A bar
// taller than the picture is shrunk to fit; a picture too small for any bar
// comes back unchanged. `frame` itself is never changed.
cv::Mat add_meter_overlay(const cv::Mat& frame, std::int64_t scale, const cv::Mat& gradient,
                          int meter_height, int meter_width, const cv::Scalar& marker_color,
                          double alpha, const std::optional<MeterLabel>& marker_label);

}  // namespace app
