// The messages the stages of a session hand on, and the two per-frame
// records that travel inside them.
//
// Records and messages are types with named members, each listing its fields
// once (fields(), see host/fields.h). On a queue each one is a tuple of
// its fields' values in the order of that list, serialised by the queue
// codec: no field names travel. A receiver fails with a clear error naming
// the type and the field when a message does not have the number or kinds
// of fields of its type. Field names appear only where the record is written
// as text (the session CSV file, console lines).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "host/fields.h"
#include "host/value.h"

namespace processes {

// The per-frame measurement record. The face and skin stage creates it
// (numbers not yet computed NaN, flags false, quality states at their
// warm-up values, causes empty), the pulse and RSA stage fills it, and it is
// also one row of the session CSV file, with its fields in this order.
struct MeasurementRecord {
    static constexpr const char* kind = "MeasurementRecord";

    double time = 0.0;  // seconds since the face and skin stage's session epoch
    double fps = 0.0;
    double pulse_wave, hr, pulse_amplitude, pulse_slope, lf_hrv, vasomotor_mag;
    double rsa_mag, rsa_freq, rsa_base, rsa_std, ibi;
    host::Count color_red, color_green;  // NaN until a stage sets them
    bool bad_face = false, bad_ibi = false, bad_rsa = false;
    double face_confidence;
    host::Count face_count;
    double skin_red;
    host::Count skin_mask_px;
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

    template <typename Self, typename Visit>
    static void fields(Self& r, Visit&& visit) {
        visit("time", r.time);
        visit("fps", r.fps);
        visit("pulse_wave", r.pulse_wave);
        visit("hr", r.hr);
        visit("pulse_amplitude", r.pulse_amplitude);
        visit("pulse_slope", r.pulse_slope);
        visit("lf_hrv", r.lf_hrv);
        visit("vasomotor_mag", r.vasomotor_mag);
        visit("rsa_mag", r.rsa_mag);
        visit("rsa_freq", r.rsa_freq);
        visit("rsa_base", r.rsa_base);
        visit("rsa_std", r.rsa_std);
        visit("ibi", r.ibi);
        visit("color_red", r.color_red);
        visit("color_green", r.color_green);
        visit("bad_face", r.bad_face);
        visit("bad_ibi", r.bad_ibi);
        visit("bad_rsa", r.bad_rsa);
        visit("face_confidence", r.face_confidence);
        visit("face_count", r.face_count);
        visit("skin_red", r.skin_red);
        visit("skin_mask_px", r.skin_mask_px);
        visit("pulse_quality", r.pulse_quality);
        visit("pulse_quality_state", r.pulse_quality_state);
        visit("pulse_quality_cause", r.pulse_quality_cause);
        visit("rsa_quality", r.rsa_quality);
        visit("rsa_quality_state", r.rsa_quality_state);
        visit("rsa_quality_cause", r.rsa_quality_cause);
        visit("rsa_conf_p10", r.rsa_conf_p10);
        visit("rsa_step_count", r.rsa_step_count);
        visit("rsa_contam_frac", r.rsa_contam_frac);
    }
};

// The meter colour of a pass as blue, green, red.
using BgrTriple = std::array<std::int64_t, 3>;

// The per-frame display record. The pictures travel only while a view that
// shows them is open (the session's debug views); otherwise they are
// absent.
struct DisplayRecord {
    static constexpr const char* kind = "DisplayRecord";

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

    template <typename Self, typename Visit>
    static void fields(Self& r, Visit&& visit) {
        visit("face", r.face);
        visit("mask", r.mask);
        visit("corvane_output", r.corvane_output);
        visit("scale", r.scale);
        visit("marker_color", r.marker_color);
        visit("bad_data", r.bad_data);
        visit("rsa_fill", r.rsa_fill);
        visit("rsa_size", r.rsa_size);
        visit("baseline_fill", r.baseline_fill);
        visit("baseline_size", r.baseline_size);
        visit("pulse_quality_state", r.pulse_quality_state);
        visit("pulse_quality_cause", r.pulse_quality_cause);
    }
};

// (ret, frame, capture_time): a camera picture for the display loop (direct
// queue) or for the face and skin stage (analysis queue, the reduced
// analysis copy). `capture_time` is when the camera (or the video file's
// own clock) delivered the frame, on the session's monotonic clock
// (host::clock().monotonic()).
struct CaptureMessage {
    static constexpr const char* kind = "CaptureMessage";

    bool ret = false;
    std::optional<cv::Mat> frame;  // none only in CAMERA_UNAVAILABLE
    double capture_time = 0.0;

    template <typename Self, typename Visit>
    static void fields(Self& m, Visit&& visit) {
        visit("ret", m.ret);
        visit("frame", m.frame);
        visit("capture_time", m.capture_time);
    }
};

// (false, None): no camera picture will come. Sent to the display loop only.
extern const CaptureMessage CAMERA_UNAVAILABLE;

// From the face and skin stage to the pulse and RSA stage, one per analysed
// frame.
struct AnalysisMessage {
    static constexpr const char* kind = "AnalysisMessage";

    MeasurementRecord phys_data_dict;
    DisplayRecord display_dict;
    double frame_rate = 0.0;  // CAM_FPS at the put; ignored by the receiver
    // The window of pulse samples (skin colour samples, one per analysed
    // frame, from which the intervals are found) at the put, newest first,
    // at most `pulse_window_size` of them.
    std::vector<double> pulse_window;
    std::int64_t pulse_window_size = 0;
    // The capture time of this message's frame (CaptureMessage): the time
    // of the sample it adds to the window, without the time the frame
    // waited in the queues (which the record's `time` includes).
    double capture_time = 0.0;

    template <typename Self, typename Visit>
    static void fields(Self& m, Visit&& visit) {
        visit("phys_data_dict", m.phys_data_dict);
        visit("display_dict", m.display_dict);
        visit("frame_rate", m.frame_rate);
        visit("pulse_window", m.pulse_window);
        visit("pulse_window_size", m.pulse_window_size);
        visit("capture_time", m.capture_time);
    }
};

// From the pulse and RSA stage to the output gate, and on to the display loop.
struct ResultMessage {
    static constexpr const char* kind = "ResultMessage";

    MeasurementRecord phys_data_dict;
    DisplayRecord display_dict;
    double capture_time = 0.0;  // the capture time of the frame the result was measured on

    template <typename Self, typename Visit>
    static void fields(Self& m, Visit&& visit) {
        visit("phys_data_dict", m.phys_data_dict);
        visit("display_dict", m.display_dict);
        visit("capture_time", m.capture_time);
    }
};

// Side of the square pictures of the meter colour.
inline constexpr int BLANK_IMAGE_SIZE = 300;

// A new 300 x 300 all-zero 8-bit BGR image.
cv::Mat new_blank_image();

}  // namespace processes
