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

namespace session {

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

// Lines shown beside the marker (none drawn when empty), and whether the
// marker is provisional: drawn hollow while no session baseline exists, as
// its position means nothing yet.
struct MeterLabel {
    std::vector<std::string> lines;
    bool provisional = false;
};

// How long the face may be missing before the readout stops showing
// numbers: long enough that a single missed frame does not blank it.
inline constexpr double kFaceLossHoldSec = 0.5;

// The readout beside the marker, built once per result:
// - "HR 72 bpm" and "RSA 45 ms" from the measurement record, each only while
//   its reading is a finite number and its quality monitor does not call it
//   untrustworthy (pulse "insufficient", RSA "rsa_unreliable");
// - while the session warms up, what is being collected and how far along
//   ("Collecting pulses 40%" until the first RSA, then "Creating baseline
//   25%" from the display record's fill and size), and "Meter provisional"
//   with a hollow marker until the baseline exists (the record's
//   `color_red` becomes a number);
// - once the record's `bad_face` has held for kFaceLossHoldSec, no numbers
//   at all but "No face - readings paused"; and while a frame lacks the
//   face, no reading appears that the previous result did not show.
class MeterReadout {
public:
    // `now`: the session's monotonic clock in seconds when the result is shown.
    MeterLabel label(double now, const processes::MeasurementRecord& phys_data_dict,
                     const processes::DisplayRecord& display_dict);

private:
    std::optional<double> face_lost_since_;
    bool hr_shown_ = false;
    bool rsa_shown_ = false;
};

// The label of a result, by the readout of the session's display loop (one
// runs at a time) on the session's monotonic clock (host::clock()). The
// face-loss memory ends with the first record that has a face.
MeterLabel build_meter_label(const processes::MeasurementRecord& phys_data_dict,
                             const processes::DisplayRecord& display_dict);

// `text` in white with a dark outline, readable on any picture, its
// baseline starting at `at` in `img` (8-bit BGR): FONT_HERSHEY_SIMPLEX at
// scale `size`, letters `thickness` wide, the outline two more, both
// anti-aliased. What falls outside the picture is left out. Each line is
// drawn as the font draws it once, then laid over each picture it is shown
// on, so that a label costs little per frame.
void draw_outlined_text(cv::Mat& img, const std::string& text, cv::Point at, double size, int thickness);

// `src` (8-bit, any channels) scaled to fit inside `size` with its aspect
// kept (bilinear; by area averaging where it shrinks to half or less),
// centred, on black bands; the same size is a plain copy. An empty
// picture or size gives an empty picture.
cv::Mat letterbox(const cv::Mat& src, cv::Size size);

// Draws the meter into `frame` (8-bit BGR) itself, near its right edge,
// vertically centred: the bar blended at opacity `alpha` (0 to 1), the
// marker at `scale` (-255 to 255) in `marker_color` (hollow, outlined in
// that colour, for a provisional label), and the label. A bar taller than
// the picture is shrunk to fit; a picture too small for any bar, or not
// 8-bit BGR, is left as it is. For a frame whose pixels nobody needs
// unmarked afterwards: it saves the copy add_meter_overlay() makes.
void draw_meter_overlay(cv::Mat& frame, std::int64_t scale, const cv::Mat& gradient, int meter_height, int meter_width,
                        const cv::Scalar& marker_color, double alpha, const std::optional<MeterLabel>& marker_label);

// A copy of `frame` with the meter drawn as draw_meter_overlay() draws it;
// `frame` itself is never changed.
cv::Mat add_meter_overlay(const cv::Mat& frame, std::int64_t scale, const cv::Mat& gradient,
                          int meter_height, int meter_width, const cv::Scalar& marker_color,
                          double alpha, const std::optional<MeterLabel>& marker_label);

}  // namespace session
