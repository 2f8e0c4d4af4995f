// The messages the stages of a session hand on, and the two per-frame
// records that travel inside them.
//
// On a queue every message is a tuple of values (host::Value), so that field
// names, order and kinds survive the crossing into another process; the
// structures below are the typed view that senders build and receivers take
// apart. A receiver fails with a clear error when a message does not have
// the number of fields of its kind.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "host/value.h"

namespace processes {

// (ret, frame): a camera picture for the display loop (direct queue) or for
// the face and skin stage (analysis queue, the reduced analysis copy).
struct CaptureMessage {
    bool ret = false;
    std::optional<cv::Mat> frame;  // none only in CAMERA_UNAVAILABLE

    host::Value to_value() const;
    static CaptureMessage from_value(const host::Value& v);
};

// (false, None): no camera picture will come. Sent on the direct queue only.
extern const host::Value CAMERA_UNAVAILABLE;

// From the face and skin stage to the pulse and RSA stage.
struct AnalysisMessage {
    host::Dict phys_data_dict;
    host::Dict display_dict;
    host::Value frame_rate;       // CAM_FPS at the put; ignored by the receiver
    std::vector<double> ibi_win;  // the pulse window at the put, newest first
    std::int64_t ibi_winsize = 0;

    host::Value to_value() const;
    static AnalysisMessage from_value(const host::Value& v);
};

// From the pulse and RSA stage to the output gate, and on to the display loop.
struct ResultMessage {
    host::Dict phys_data_dict;
    host::Dict display_dict;

    host::Value to_value() const;
    static ResultMessage from_value(const host::Value& v);
};

// Field names of the measurement record, in their order (also the column
// order of the session CSV file).
inline constexpr std::array<std::string_view, 31> PHYS_DATA_FIELDS = {
    "time",          "fps",           "pulse_wave",          "hr",
    "pulse_amplitude", "pulse_slope", "lf_hrv",              "vasomotor_mag",
    "rsa_mag",       "rsa_freq",      "rsa_base",            "rsa_std",
    "ibi",           "color_red",     "color_green",         "bad_face",
    "bad_ibi",       "bad_rsa",       "face_confidence",     "face_count",
    "skin_red",      "skin_mask_px",  "pulse_quality",       "pulse_quality_state",
    "pulse_quality_cause", "rsa_quality", "rsa_quality_state", "rsa_quality_cause",
    "rsa_conf_p10",  "rsa_step_count", "rsa_contam_frac"};

// Field names of the display record as the face and skin stage creates it.
inline constexpr std::array<std::string_view, 11> DISPLAY_FIELDS = {
    "camera",   "face",     "mask",          "corvane_output", "scale",       "marker_color",
    "bad_data", "rsa_fill", "rsa_size",      "baseline_fill",  "baseline_size"};

// Side of the square blank image of a pass.
inline constexpr int BLANK_IMAGE_SIZE = 300;

// A new measurement record: `time` and `fps` as given, numbers not yet
// computed NaN, flags false, quality states at their warm-up values, causes
// empty.
host::Dict new_phys_data_dict(double time, double fps);

// A new display record whose four image fields all refer to `blank`.
host::Dict new_display_dict(const cv::Mat& blank);

// A new 300 x 300 all-zero 8-bit BGR image.
cv::Mat new_blank_image();

}  // namespace processes
