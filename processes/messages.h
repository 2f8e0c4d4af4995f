// The messages the stages of a session hand on, and the two per-frame
// records that travel inside them.
//
// Records and messages are types with named members. On a queue each one is
// a tuple of values (host::Value) in the order of its members, serialised by
// the queue codec: no field names travel. A receiver fails with a clear
// error when a message does not have the number or kinds of fields of its
// type. Field names appear only where the record is written as text (the
// session CSV file, console lines).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "host/value.h"

namespace processes {

// A whole number that is NaN until a stage sets it; it is written as an
// integer once set ("255"), as "nan" before.
class Count {
public:
    Count() = default;
    Count(std::int64_t n) : n_(n) {}
    bool known() const { return n_.has_value(); }
    std::int64_t value() const { return n_.value(); }
    double to_real() const;
    host::Value to_value() const;
    // A NaN real or an integer; host::TypeError otherwise.
    static Count from_value(const host::Value& v);
    bool operator==(const Count&) const = default;

private:
    std::optional<std::int64_t> n_;
};

// The per-frame measurement record. The face and skin stage creates it
// (numbers not yet computed NaN, flags false, quality states at their
// warm-up values, causes empty), the pulse and RSA stage fills it, and it is
// also one row of the session CSV file, with its fields in this order.
struct MeasurementRecord {
    double time = 0.0;  // seconds since the face and skin stage's session epoch
    double fps = 0.0;
    double pulse_wave, hr, pulse_amplitude, pulse_slope, lf_hrv, vasomotor_mag;
    double rsa_mag, rsa_freq, rsa_base, rsa_std, ibi;
    Count color_red, color_green;
    bool bad_face = false, bad_ibi = false, bad_rsa = false;
    double face_confidence;
    Count face_count;
    double skin_red;
    Count skin_mask_px;
    double pulse_quality;
    host::State pulse_quality_state;
    std::string pulse_quality_cause;
    double rsa_quality;
    host::State rsa_quality_state;
    std::string rsa_quality_cause;
    double rsa_conf_p10, rsa_step_count, rsa_contam_frac;

    // A new record: `time` and `fps` as given, everything else at its
    // starting value.
    explicit MeasurementRecord(double time = 0.0, double fps = 0.0);

    host::Value to_value() const;
    static MeasurementRecord from_value(const host::Value& v);
    // The fields by name, in their order: the form written as text.
    host::Dict to_dict() const;
};

// The meter colour of a pass as blue, green, red.
using BgrTriple = std::array<std::int64_t, 3>;

// The per-frame display record. The pictures travel only while a view that
// shows them is open (the session's debug views); otherwise they are
// absent.
struct DisplayRecord {
    std::optional<cv::Mat> face;            // the face's skin region
    std::optional<cv::Mat> mask;            // the skin mask of that region
    std::optional<cv::Mat> corvane_output;  // a square picture of the meter colour
    std::int64_t scale = 0;                 // the meter position, -255..255
    BgrTriple marker_color{0, 0, 0};
    bool bad_data = false;
    std::int64_t rsa_fill = 0, rsa_size = 0, baseline_fill = 0, baseline_size = 0;
    // Copied from the measurement record by the output gate.
    host::State pulse_quality_state;
    std::string pulse_quality_cause;

    DisplayRecord();

    host::Value to_value() const;
    static DisplayRecord from_value(const host::Value& v);
};

// (ret, frame, capture_time): a camera picture for the display loop (direct
// queue) or for the face and skin stage (analysis queue, the reduced
// analysis copy). `capture_time` is when the camera (or the video file's
// own clock) delivered the frame, on the session's monotonic clock
// (host::clock().monotonic()).
struct CaptureMessage {
    bool ret = false;
    std::optional<cv::Mat> frame;  // none only in CAMERA_UNAVAILABLE
    double capture_time = 0.0;

    host::Value to_value() const;
    static CaptureMessage from_value(const host::Value& v);
};

// (false, None): no camera picture will come. Sent on the direct queue only.
extern const host::Value CAMERA_UNAVAILABLE;

// From the face and skin stage to the pulse and RSA stage, one per analysed
// frame.
struct AnalysisMessage {
    MeasurementRecord phys_data_dict;
    DisplayRecord display_dict;
    host::Value frame_rate;  // CAM_FPS at the put; ignored by the receiver
    // The window of pulse samples (skin colour samples, one per analysed
    // frame, from which the intervals are found) at the put, newest first,
    // at most `pulse_window_size` of them.
    std::vector<double> pulse_window;
    std::int64_t pulse_window_size = 0;
    // The capture time of this message's frame (CaptureMessage): the time
    // of the sample it adds to the window, without the time the frame
    // waited in the queues (which the record's `time` includes).
    double capture_time = 0.0;

    host::Value to_value() const;
    static AnalysisMessage from_value(const host::Value& v);
};

// From the pulse and RSA stage to the output gate, and on to the display loop.
struct ResultMessage {
    MeasurementRecord phys_data_dict;
    DisplayRecord display_dict;
    double capture_time = 0.0;  // the capture time of the frame the result was measured on

    host::Value to_value() const;
    static ResultMessage from_value(const host::Value& v);
};

// Field names of the measurement record, in their order (also the column
// order of the session CSV file).
inline constexpr std::array<std::string_view, 31> PHYS_DATA_FIELDS = {"time",
                                                                      "fps",
                                                                      "pulse_wave",
                                                                      "hr",
                                                                      "pulse_amplitude",
                                                                      "pulse_slope",
                                                                      "lf_hrv",
                                                                      "vasomotor_mag",
                                                                      "rsa_mag",
                                                                      "rsa_freq",
                                                                      "rsa_base",
                                                                      "rsa_std",
                                                                      "ibi",
                                                                      "color_red",
                                                                      "color_green",
                                                                      "bad_face",
                                                                      "bad_ibi",
                                                                      "bad_rsa",
                                                                      "face_confidence",
                                                                      "face_count",
                                                                      "skin_red",
                                                                      "skin_mask_px",
                                                                      "pulse_quality",
                                                                      "pulse_quality_state",
                                                                      "pulse_quality_cause",
                                                                      "rsa_quality",
                                                                      "rsa_quality_state",
                                                                      "rsa_quality_cause",
                                                                      "rsa_conf_p10",
                                                                      "rsa_step_count",
                                                                      "rsa_contam_frac"};

// Side of the square pictures of the meter colour.
inline constexpr int BLANK_IMAGE_SIZE = 300;

// A new 300 x 300 all-zero 8-bit BGR image.
cv::Mat new_blank_image();

}  // namespace processes
