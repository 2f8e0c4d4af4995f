#include "processes/messages.h"

#include <stdexcept>
#include <string>

#include "signal/signal_quality_states.h"

namespace processes {
namespace {

// The fields of a message tuple; a clear failure when the value is not a
// tuple of exactly `count` fields.
const host::List& message_fields(const host::Value& v, std::size_t count, const char* kind) {
    if (!v.is_tuple())
        throw std::runtime_error(std::string(kind) + ": expected a tuple of " +
                                 std::to_string(count) + " fields, got " + v.kind_name());
    const host::List& items = v.as_tuple().items;
    if (items.size() != count)
        throw std::runtime_error(std::string(kind) + ": expected " + std::to_string(count) +
                                 " fields, got " + std::to_string(items.size()));
    return items;
}

const host::Dict& record_field(const host::Value& v, const char* kind, const char* field) {
    if (!v.is_dict())
        throw std::runtime_error(std::string(kind) + ": field " + field + " must be a map, got " +
                                 v.kind_name());
    return v.as_dict();
}

}  // namespace

const host::Value CAMERA_UNAVAILABLE = host::tuple(false, nullptr);

host::Value CaptureMessage::to_value() const {
    return host::tuple(ret, frame ? host::Value(*frame) : host::Value());
}

CaptureMessage CaptureMessage::from_value(const host::Value& v) {
    const host::List& f = message_fields(v, 2, "CaptureMessage");
    CaptureMessage m;
    m.ret = f[0].truthy();
    if (f[1].is_image()) {
        m.frame = f[1].as_image();
    } else if (!f[1].is_none()) {
        throw std::runtime_error("CaptureMessage: frame must be an image or None, got " +
                                 f[1].kind_name());
    }
    return m;
}

host::Value AnalysisMessage::to_value() const {
    // The window is copied here: later samples of the sender never reach the
    // receiver.
    host::List window;
    window.reserve(ibi_win.size());
    for (double x : ibi_win) window.emplace_back(x);
    return host::tuple(phys_data_dict, display_dict, frame_rate, std::move(window), ibi_winsize);
}

AnalysisMessage AnalysisMessage::from_value(const host::Value& v) {
    const host::List& f = message_fields(v, 5, "AnalysisMessage");
    AnalysisMessage m;
    m.phys_data_dict = record_field(f[0], "AnalysisMessage", "phys_data_dict");
    m.display_dict = record_field(f[1], "AnalysisMessage", "display_dict");
    m.frame_rate = f[2];
    const host::List& window = f[3].items();
    m.ibi_win.reserve(window.size());
    for (const host::Value& x : window) m.ibi_win.push_back(x.to_real());
    m.ibi_winsize = f[4].as_int();
    return m;
}

host::Value ResultMessage::to_value() const { return host::tuple(phys_data_dict, display_dict); }

ResultMessage ResultMessage::from_value(const host::Value& v) {
    const host::List& f = message_fields(v, 2, "ResultMessage");
    return ResultMessage{record_field(f[0], "ResultMessage", "phys_data_dict"),
                         record_field(f[1], "ResultMessage", "display_dict")};
}

host::Dict new_phys_data_dict(double time, double fps) {
    const double nan = host::nan();
    return host::Dict{
        {"time", time},
        {"fps", fps},
        {"pulse_wave", nan},
        {"hr", nan},
        {"pulse_amplitude", nan},
        {"pulse_slope", nan},
        {"lf_hrv", nan},
        {"vasomotor_mag", nan},
        {"rsa_mag", nan},
        {"rsa_freq", nan},
        {"rsa_base", nan},
        {"rsa_std", nan},
        {"ibi", nan},
        {"color_red", nan},
        {"color_green", nan},
        {"bad_face", false},
        {"bad_ibi", false},
        {"bad_rsa", false},
        {"face_confidence", nan},
        {"face_count", nan},
        {"skin_red", nan},
        {"skin_mask_px", nan},
        {"pulse_quality", nan},
        {"pulse_quality_state", app::STATE_WARMUP},
        {"pulse_quality_cause", ""},
        {"rsa_quality", nan},
        {"rsa_quality_state", app::RSA_STATE_WARMUP},
        {"rsa_quality_cause", ""},
        {"rsa_conf_p10", nan},
        {"rsa_step_count", nan},
        {"rsa_contam_frac", nan},
    };
}

host::Dict new_display_dict(const cv::Mat& blank) {
    return host::Dict{
        {"camera", blank},
        {"face", blank},
        {"mask", blank},
        {"corvane_output", blank},
        {"scale", 0},
        {"marker_color", host::tuple(0, 0, 0)},
        {"bad_data", false},
        {"rsa_fill", 0},
        {"rsa_size", 0},
        {"baseline_fill", 0},
        {"baseline_size", 0},
    };
}

cv::Mat new_blank_image() {
    return cv::Mat::zeros(BLANK_IMAGE_SIZE, BLANK_IMAGE_SIZE, CV_8UC3);
}

}  // namespace processes
