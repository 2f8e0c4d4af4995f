#include "processes/messages.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "signal/signal_quality_states.h"

namespace processes {
namespace {

// The fields of a message tuple; a clear failure when the value is not a
// tuple of exactly `count` fields.
const host::List& message_fields(const host::Value& v, std::size_t count, const char* kind) {
    if (!v.is_tuple())
        throw std::runtime_error(std::string(kind) + ": expected a tuple of " + std::to_string(count) +
                                 " fields, got " + v.kind_name());
    const host::List& items = v.as_tuple().items;
    if (items.size() != count)
        throw std::runtime_error(std::string(kind) + ": expected " + std::to_string(count) + " fields, got " +
                                 std::to_string(items.size()));
    return items;
}

// ------------------------------------------------ one field to and from its value

host::Value wire(double x) { return x; }
host::Value wire(bool b) { return b; }
host::Value wire(std::int64_t n) { return n; }
host::Value wire(const Count& c) { return c.to_value(); }
host::Value wire(const host::State& s) { return s; }
host::Value wire(const std::string& s) { return s; }
host::Value wire(const std::optional<cv::Mat>& m) { return m ? host::Value(*m) : host::Value(); }
host::Value wire(const BgrTriple& c) { return host::tuple(c[0], c[1], c[2]); }

void unwire(const host::Value& v, double& x) { x = v.as_real(); }
void unwire(const host::Value& v, bool& b) { b = v.as_bool(); }
void unwire(const host::Value& v, std::int64_t& n) { n = v.as_int(); }
void unwire(const host::Value& v, Count& c) { c = Count::from_value(v); }
void unwire(const host::Value& v, host::State& s) { s = v.as_state(); }
void unwire(const host::Value& v, std::string& s) { s = v.as_text(); }
void unwire(const host::Value& v, std::optional<cv::Mat>& m) {
    if (v.is_none()) {
        m.reset();
    } else {
        m = v.as_image();
    }
}
void unwire(const host::Value& v, BgrTriple& c) {
    const host::List& items = v.items();
    if (items.size() != 3) throw host::TypeError("a colour holds three values, got " + std::to_string(items.size()));
    for (std::size_t i = 0; i < 3; ++i) c[i] = items[i].as_int();
}

// Calls f(name, field) for every field of the measurement record, in order.
template <typename Record, typename F>
void measurement_fields(Record& r, F&& f) {
    f("time", r.time);
    f("fps", r.fps);
    f("pulse_wave", r.pulse_wave);
    f("hr", r.hr);
    f("pulse_amplitude", r.pulse_amplitude);
    f("pulse_slope", r.pulse_slope);
    f("lf_hrv", r.lf_hrv);
    f("vasomotor_mag", r.vasomotor_mag);
    f("rsa_mag", r.rsa_mag);
    f("rsa_freq", r.rsa_freq);
    f("rsa_base", r.rsa_base);
    f("rsa_std", r.rsa_std);
    f("ibi", r.ibi);
    f("color_red", r.color_red);
    f("color_green", r.color_green);
    f("bad_face", r.bad_face);
    f("bad_ibi", r.bad_ibi);
    f("bad_rsa", r.bad_rsa);
    f("face_confidence", r.face_confidence);
    f("face_count", r.face_count);
    f("skin_red", r.skin_red);
    f("skin_mask_px", r.skin_mask_px);
    f("pulse_quality", r.pulse_quality);
    f("pulse_quality_state", r.pulse_quality_state);
    f("pulse_quality_cause", r.pulse_quality_cause);
    f("rsa_quality", r.rsa_quality);
    f("rsa_quality_state", r.rsa_quality_state);
    f("rsa_quality_cause", r.rsa_quality_cause);
    f("rsa_conf_p10", r.rsa_conf_p10);
    f("rsa_step_count", r.rsa_step_count);
    f("rsa_contam_frac", r.rsa_contam_frac);
}

template <typename Record, typename F>
void display_fields(Record& r, F&& f) {
    f("face", r.face);
    f("mask", r.mask);
    f("corvane_output", r.corvane_output);
    f("scale", r.scale);
    f("marker_color", r.marker_color);
    f("bad_data", r.bad_data);
    f("rsa_fill", r.rsa_fill);
    f("rsa_size", r.rsa_size);
    f("baseline_fill", r.baseline_fill);
    f("baseline_size", r.baseline_size);
    f("pulse_quality_state", r.pulse_quality_state);
    f("pulse_quality_cause", r.pulse_quality_cause);
}

// A record as the tuple of its fields.
template <typename Record, typename Visit>
host::Value record_value(const Record& r, Visit visit) {
    host::List items;
    visit(r, [&items](const char*, const auto& field) { items.push_back(wire(field)); });
    return host::Value(host::Tuple{std::move(items)});
}

// A record from the tuple of its fields; a clear failure naming the field
// whose kind is wrong.
template <typename Record, typename Visit>
void record_from(const host::Value& v, Record& r, std::size_t count, const char* kind, Visit visit) {
    const host::List& items = message_fields(v, count, kind);
    std::size_t i = 0;
    visit(r, [&](const char* name, auto& field) {
        try {
            unwire(items[i++], field);
        } catch (const host::TypeError& e) {
            throw std::runtime_error(std::string(kind) + ": field " + name + ": " + e.what());
        }
    });
}

constexpr std::size_t kDisplayFields = 12;

}  // namespace

// ---------------------------------------------------------------- Count

double Count::to_real() const { return n_ ? static_cast<double>(*n_) : host::nan(); }

host::Value Count::to_value() const { return n_ ? host::Value(*n_) : host::Value(host::nan()); }

Count Count::from_value(const host::Value& v) {
    if (v.is_int()) return Count(v.as_int());
    if (v.is_real() && std::isnan(v.as_real())) return Count();
    throw host::TypeError("a count is an integer or NaN, got " + v.kind_name());
}

// ---------------------------------------------------------------- records

MeasurementRecord::MeasurementRecord(double time, double fps)
    : time(time),
      fps(fps),
      pulse_wave(host::nan()),
      hr(host::nan()),
      pulse_amplitude(host::nan()),
      pulse_slope(host::nan()),
      lf_hrv(host::nan()),
      vasomotor_mag(host::nan()),
      rsa_mag(host::nan()),
      rsa_freq(host::nan()),
      rsa_base(host::nan()),
      rsa_std(host::nan()),
      ibi(host::nan()),
      face_confidence(host::nan()),
      skin_red(host::nan()),
      pulse_quality(host::nan()),
      pulse_quality_state(app::STATE_WARMUP),
      rsa_quality(host::nan()),
      rsa_quality_state(app::RSA_STATE_WARMUP),
      rsa_conf_p10(host::nan()),
      rsa_step_count(host::nan()),
      rsa_contam_frac(host::nan()) {}

host::Value MeasurementRecord::to_value() const {
    return record_value(*this, [](auto& r, auto&& f) { measurement_fields(r, f); });
}

MeasurementRecord MeasurementRecord::from_value(const host::Value& v) {
    MeasurementRecord r;
    record_from(v, r, PHYS_DATA_FIELDS.size(), "MeasurementRecord",
                [](auto& rec, auto&& f) { measurement_fields(rec, f); });
    return r;
}

host::Dict MeasurementRecord::to_dict() const {
    host::Dict d;
    measurement_fields(*this, [&d](const char* name, const auto& field) { d.set(name, wire(field)); });
    return d;
}

DisplayRecord::DisplayRecord() : pulse_quality_state(app::STATE_WARMUP) {}

host::Value DisplayRecord::to_value() const {
    return record_value(*this, [](auto& r, auto&& f) { display_fields(r, f); });
}

DisplayRecord DisplayRecord::from_value(const host::Value& v) {
    DisplayRecord r;
    record_from(v, r, kDisplayFields, "DisplayRecord", [](auto& rec, auto&& f) { display_fields(rec, f); });
    return r;
}

// ---------------------------------------------------------------- messages

const host::Value CAMERA_UNAVAILABLE = CaptureMessage{}.to_value();

host::Value CaptureMessage::to_value() const {
    return host::tuple(ret, frame ? host::Value(*frame) : host::Value(), capture_time);
}

CaptureMessage CaptureMessage::from_value(const host::Value& v) {
    const host::List& f = message_fields(v, 3, "CaptureMessage");
    CaptureMessage m;
    m.ret = f[0].truthy();
    if (f[1].is_image()) {
        m.frame = f[1].as_image();
    } else if (!f[1].is_none()) {
        throw std::runtime_error("CaptureMessage: frame must be an image or None, got " + f[1].kind_name());
    }
    m.capture_time = f[2].to_real();
    return m;
}

host::Value AnalysisMessage::to_value() const {
    // The window is copied here: later samples of the sender never reach the
    // receiver.
    host::List window;
    window.reserve(pulse_window.size());
    for (double x : pulse_window) window.emplace_back(x);
    return host::tuple(phys_data_dict.to_value(), display_dict.to_value(), frame_rate, std::move(window),
                       pulse_window_size, capture_time);
}

AnalysisMessage AnalysisMessage::from_value(const host::Value& v) {
    const host::List& f = message_fields(v, 6, "AnalysisMessage");
    AnalysisMessage m;
    m.phys_data_dict = MeasurementRecord::from_value(f[0]);
    m.display_dict = DisplayRecord::from_value(f[1]);
    m.frame_rate = f[2];
    const host::List& window = f[3].items();
    m.pulse_window.reserve(window.size());
    for (const host::Value& x : window) m.pulse_window.push_back(x.to_real());
    m.pulse_window_size = f[4].as_int();
    m.capture_time = f[5].to_real();
    return m;
}

host::Value ResultMessage::to_value() const {
    return host::tuple(phys_data_dict.to_value(), display_dict.to_value(), capture_time);
}

ResultMessage ResultMessage::from_value(const host::Value& v) {
    const host::List& f = message_fields(v, 3, "ResultMessage");
    return ResultMessage{MeasurementRecord::from_value(f[0]), DisplayRecord::from_value(f[1]), f[2].to_real()};
}

cv::Mat new_blank_image() { return cv::Mat::zeros(BLANK_IMAGE_SIZE, BLANK_IMAGE_SIZE, CV_8UC3); }

}  // namespace processes
