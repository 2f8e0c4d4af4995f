// The camera capture stage: opens the camera, then hands every frame to the
// display loop (direct queue) and a reduced copy to the face and skin stage
// (analysis queue) until the session stops.
//
// Two branches, chosen by IS_MACOS (read once when the stage starts; a
// worker's settings do not change while it runs): the OpenCV capture with
// its backend probe and black-frame check, and the macOS camera with its
// contention handling. The camera is reached through app::capture_factory()
// and app::make_mac_camera(). All time and every sleep come from
// host::clock(): pacing, deadlines and rates from its monotonic time, which
// a change of the wall clock does not move; console time stamps from the
// wall clock.
#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "capture/camera_capture.h"
#include "capture/camera_control.h"
#include "capture/mac_camera.h"
#include "host/clock.h"
#include "host/console.h"
#include "host/counted_queue.h"
#include "host/textforms.h"
#include "processes/debug_views.h"
#include "processes/messages.h"
#include "processes/stages.h"
#include "processes/telemetry.h"

namespace processes {
namespace {

// Highest device index the stage opens: OpenCV reads an index of 100 or more
// given without a backend as a backend number plus a device index.
constexpr std::int64_t kMaxCameraIndex = 99;
// Frames waiting for the display loop beyond which a new one is not handed
// to it (it shows only the newest).
constexpr std::int64_t kDirectBacklog = 3;

void say(const std::string& text) { host::print_line("Process0Worker.run() - " + text); }
void say_module(const std::string& text) {
    host::print_line("processes.Process0Worker.run() - " + text);
}

double now() { return host::clock().time(); }
double mono() { return host::clock().monotonic(); }
void pause_for(double seconds) { host::clock().sleep(seconds); }

// "<kind>: <message>" of a failure, the kind demangled.
std::string describe(const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string text = (status == 0 && name != nullptr) ? name : typeid(e).name();
    std::free(name);
    return text + ": " + e.what();
}

// The host's name of a value's type, as the source line shows it.
std::string type_name(const host::Value& v) {
    switch (v.kind()) {
        case host::Value::Kind::None: return "NoneType";
        case host::Value::Kind::Bool: return "bool";
        case host::Value::Kind::Int: return "int";
        case host::Value::Kind::Real: return "float";
        case host::Value::Kind::Text: return "str";
        case host::Value::Kind::List: return "list";
        case host::Value::Kind::Tuple: return "tuple";
        case host::Value::Kind::Dict: return "dict";
        case host::Value::Kind::Image: return "ndarray";
        case host::Value::Kind::State: return "State";
    }
    return v.kind_name();
}

struct Dims {
    int width = 0;
    int height = 0;
    bool operator==(const Dims&) const = default;
};

Dims dims_of(const cv::Mat& frame) { return Dims{frame.cols, frame.rows}; }

std::string dims_text(const std::optional<Dims>& d) {
    if (!d) return "None";
    return "(" + std::to_string(d->width) + ", " + std::to_string(d->height) + ")";
}

std::string size_text(const Dims& d) {
    return std::to_string(d.width) + "x" + std::to_string(d.height);
}

std::string backend_text(int backend) {
    switch (backend) {
        case cv::CAP_DSHOW: return "DSHOW";
        case cv::CAP_MSMF: return "MSMF";
        case cv::CAP_ANY: return "ANY";
        default: return std::to_string(backend);
    }
}

// `text` without the blanks (space, tab, line breaks) around it.
std::string_view trim_blanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The backends to probe, from CORVANE_CAPTURE_BACKEND.
std::vector<int> backends_to_probe() {
    const char* env = std::getenv("CORVANE_CAPTURE_BACKEND");
    std::string word(trim_blanks(env != nullptr ? env : ""));
    for (char& c : word)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (word == "DSHOW") return {cv::CAP_DSHOW};
    if (word == "MSMF") return {cv::CAP_MSMF};
    if (word == "DEFAULT" || word == "ANY") return {cv::CAP_ANY};
    return {cv::CAP_DSHOW, cv::CAP_MSMF, cv::CAP_ANY};
}

// The camera index the user's choice names.
struct RequestedIndex {
    std::int64_t index = 0;
    bool whole = true;      // false: not a whole number; index 0 is used
    bool in_range = true;   // false: no device index (negative, or above kMaxCameraIndex)
};

// `text` read as a decimal integer, blanks around it and one sign allowed;
// none for any other text. A number past the 64-bit range comes back as the
// range's end on its side.
std::optional<std::int64_t> decimal_integer(std::string_view text) {
    text = trim_blanks(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Unsigned, so that a second sign is refused like any other non-digit.
    std::uint64_t magnitude = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, magnitude);
    if (error == std::errc::invalid_argument || stop != end) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (error == std::errc::result_out_of_range || magnitude > kMax)
        return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

RequestedIndex resolve_index(const app::CameraSource& source) {
    const std::optional<std::int64_t> value = source.is_index() ? source.index : decimal_integer(source.identifier);
    if (!value) return RequestedIndex{0, false, true};
    return RequestedIndex{*value, true, *value >= 0 && *value <= kMaxCameraIndex};
}

// Takes every item off `q` without blocking; a take that fails (the other
// side took the last one first) ends the emptying. Returns how many it took.
int drain(host::PipelineQueue& q) {
    int taken = 0;
    while (!q.empty()) {
        try {
            q.get_nowait();
        } catch (const std::exception&) {
            break;
        }
        ++taken;
    }
    return taken;
}

double camera_rate(const settings::CaptureOptions& options) {
    const double fps = options.camera_fps;
    if (!(std::isfinite(fps) && fps > 0))
        throw std::invalid_argument("CAM_FPS must be a number above 0, got " + host::real_repr(fps));
    return fps;
}

struct Counts {
    std::int64_t captured = 0;
    std::int64_t pipeline_enqueued = 0;
    std::int64_t pipeline_dropped = 0;
    std::int64_t direct_enqueued = 0;
    std::int64_t direct_dropped = 0;
};

}  // namespace

// One run of the stage: the state that run() keeps for its life.
class CaptureStage::Running {
public:
    explicit Running(CaptureStage& w)
        : w_(w),
          passes_(StageControl{w.pause_event, w.stop_event, w.telemetry.queue(), w.options.telemetry.interval_sec},
                  {w.camera_frames.queue(), w.analysis_frames.queue(), w.telemetry.queue()},
                  "Process0Worker.run() - Process0 is paused.") {}
    void run();

private:
    enum class Pass { Frame, NoFrame, Contended };

    // Opening.
    bool open_opencv_camera();
    app::CapturePtr open_with_backend(int backend);
    bool looks_black(app::Capture& cam, int samples = 5, double threshold = 5.0);
    bool start_mac_camera();
    int resolve_mac_source();
    void wait_for_baseline();
    void give_up();
    void report_capture_health(const app::CaptureReport& capture_report);

    // Loop.
    void loop();
    void after_pause();
    bool next_frame(cv::Mat& frame);
    Pass acquire_mac_frame(cv::Mat& frame);
    void contended_pass();
    void attempt_recovery(double started);
    void on_missing_frame();
    void on_good_frame();
    void log_opencv_frame(const cv::Mat& frame);
    void log_mac_frame(const cv::Mat& frame);
    const cv::Mat& analysis_copy(const cv::Mat& frame);
    // `captured_at`: when the camera delivered the frame (monotonic clock).
    void hand_off(const cv::Mat& frame, double captured_at);
    void publish_statistics();
    void clean_up();

    CaptureStage& w_;
    StagePasses passes_;
    bool macos_ = false;

    std::int64_t frame_count_ = 0;
    Counts counts_;
    // The reduced copy of the frame for the face stage, made in the same
    // memory every time (a put has copied it by the time it is made again).
    cv::Mat analysis_;

    // OpenCV branch.
    std::int64_t requested_index_ = 0;
    app::CapturePtr camera_;
    double target_period_ = 0.0;
    double next_due_ = 0.0;

    // macOS branch.
    std::unique_ptr<app::MacCamera> mac_cam_;
    double target_frame_interval_ = 0.0;
    double last_frame_time_ = 0.0;
    std::optional<Dims> expected_dims_;
    bool contended_ = false;
    double last_recovery_attempt_ = 0.0;

    // A camera that stops delivering is reported, and retried at a gentle
    // pace instead of at full speed.
    double stall_warning_sec_ = 5.0;
    double read_retry_sec_ = 0.01;
    double last_good_frame_time_ = 0.0;
    bool stalled_ = false;
};

void CaptureStage::Running::run() {
    // The reduction of each frame for the analysis is small work: OpenCV's
    // worker threads would only spin beside the other stages for it.
    cv::setNumThreads(1);
    host::print_line("processes.Process0Worker.run() - Starting Process0...");
    frame_count_ = 0;
    counts_ = Counts{};

    bool ready = false;
    try {
        macos_ = w_.options.macos;
        ready = macos_ ? start_mac_camera() : open_opencv_camera();
        if (ready && !macos_) {
            target_period_ = 1.0 / camera_rate(w_.options);
            next_due_ = mono();
        }
    } catch (...) {
        // The failure itself is printed by the worker's entry, which then
        // ends the process with a failure status; nothing it put may hold
        // the process at its exit.
        passes_.release();
        throw;
    }
    if (!ready) return;  // gave up; CAMERA_UNAVAILABLE is on its way out

    try {
        loop();
    } catch (...) {
        clean_up();
        throw;
    }
    clean_up();
}

// ---------------------------------------------------------------- OpenCV opening

app::CapturePtr CaptureStage::Running::open_with_backend(int backend) {
    app::CapturePtr cam =
        app::capture_factory().open(static_cast<int>(requested_index_), backend);
    if (cam && cam->isOpened()) return cam;
    return nullptr;
}

bool CaptureStage::Running::looks_black(app::Capture& cam, int samples, double threshold) {
    int ok_frames = 0;
    double bright_sum = 0.0;
    for (int i = 0; i < samples; ++i) {
        cv::Mat frame;
        if (!cam.read(frame) || frame.empty()) continue;
        ++ok_frames;
        bright_sum += app::mean_brightness(frame);
        pause_for(0.02);
    }
    if (ok_frames == 0) return true;
    return bright_sum / ok_frames < threshold;
}

bool CaptureStage::Running::open_opencv_camera() {
    const RequestedIndex r = resolve_index(w_.camera_source);
    if (!r.in_range) {
        say("ERROR: camera index " + w_.camera_source.quoted() + " is out of range (0 to " +
            std::to_string(kMaxCameraIndex) + ")");
        give_up();
        return false;
    }
    if (!r.whole) say("WARNING: camera source " + w_.camera_source.quoted() + " is not a camera index; using index 0");
    requested_index_ = r.index;
    w_.camera_source = requested_index_;
    const std::string index_text = std::to_string(requested_index_);
    say("requested camera index=" + index_text);

    app::CaptureReport capture_report;
    std::string selected_backend_name;
    for (int backend : backends_to_probe()) {
        const std::string name = backend_text(backend);
        say("trying index=" + index_text + ", backend=" + name);
        app::CapturePtr probe;
        try {
            probe = open_with_backend(backend);
            if (!probe) {
                say("open failed index=" + index_text + ", backend=" + name);
                continue;
            }
            app::CaptureReport report;
            probe = app::configure_camera(probe, true, w_.camera_source, w_.camera_profile, report);
            if (!probe) throw std::runtime_error("configure_camera returned no capture");
            if (looks_black(*probe)) {
                say("black frames index=" + index_text + ", backend=" + name);
                probe->release();
                continue;
            }
            camera_ = probe;
            selected_backend_name = name;
            capture_report = std::move(report);
            break;
        } catch (const std::exception& e) {
            say("exception while probing camera:\n" + describe(e));
            if (probe) {
                try {
                    probe->release();
                } catch (...) {
                }
            }
        }
    }

    if (!camera_) {
        w_.camera_source = requested_index_;
        say("fallback open with default backend on index=" + index_text);
        camera_ = app::capture_factory().open(static_cast<int>(requested_index_));
        if (camera_ && camera_->isOpened()) {
            camera_ = app::configure_camera(camera_, true, w_.camera_source, w_.camera_profile, capture_report);
            selected_backend_name = "DEFAULT";
        }
    }
    if (!camera_ || !camera_->isOpened()) {
        say("ERROR: failed to open camera (requested index=" + index_text + ")");
        give_up();
        return false;
    }
    say("camera opened index=" + index_text + ", backend=" + selected_backend_name);
    report_capture_health(capture_report);
    return true;
}

// Empties the direct queue and leaves CAMERA_UNAVAILABLE on it; failures of
// either are ignored. The queues are not released, so the message is written
// out before the process ends.
void CaptureStage::Running::give_up() {
    try {
        drain(*w_.camera_frames.queue());
    } catch (const std::exception&) {
    }
    try {
        w_.camera_frames.put_nowait(CAMERA_UNAVAILABLE);
    } catch (const std::exception&) {
    }
}

void CaptureStage::Running::report_capture_health(const app::CaptureReport& capture_report) {
    if (!capture_report.dark_scene.value_or(false)) return;
    CaptureHealth health{.condition = "dark_scene", .severity = "info"};
    health.warmup_gain = capture_report.warmup_gain;
    publish_runtime_telemetry(w_.telemetry, w_.options.telemetry.enabled, health);
}

// ---------------------------------------------------------------- macOS start-up

int CaptureStage::Running::resolve_mac_source() {
    const app::CameraSource& requested = w_.camera_source;
    say_module("Requested camera source: " + requested.text() + " (" + requested.kind_name() + ")");
    if (!requested.is_index()) {
        const std::optional<std::int64_t> index = mac_cam_->get_cv2_index_from_uid(requested.identifier);
        if (!index) {
            say_module("UID resolution failed, falling back to 0");
            return 0;
        }
        say_module("UID resolved -> cv2 index " + std::to_string(*index));
        return static_cast<int>(*index);
    }
    const std::optional<std::int64_t> index = mac_cam_->cv2IndexFromAVFIndex(*requested.index);
    if (!index) {
        say_module("AVF->cv2 conversion failed, falling back to 0");
        return 0;
    }
    say_module("AVF index " + requested.text() + " -> cv2 index " + std::to_string(*index));
    return static_cast<int>(*index);
}

bool CaptureStage::Running::start_mac_camera() {
    mac_cam_ = app::make_mac_camera();
    mac_cam_->list_devices();
    w_.camera_source = resolve_mac_source();
    mac_cam_->select_device_from_cv2_index(*w_.camera_source.index);

    if (mac_cam_->is_in_use_by_another_app()) {
        say("Camera busy before capture start");
        give_up();
        return false;
    }
    app::configure_camera(*mac_cam_, true, w_.camera_source);
    if (!mac_cam_->start_capture()) {
        say("ERROR: Failed to start MacCamera capture");
        give_up();
        return false;
    }
    say("MacCamera capture started successfully");

    app::CaptureReport capture_report;
    try {
        app::lock_external_camera(*mac_cam_, capture_report, true);
    } catch (const std::exception& e) {
        say("exception during external-camera lock:\n" + describe(e));
    }
    report_capture_health(capture_report);
    wait_for_baseline();
    return true;
}

// The first frame after the start fixes the size every later frame must
// have; it is archived as the configuration snapshot.
void CaptureStage::Running::wait_for_baseline() {
    target_frame_interval_ = 1.0 / camera_rate(w_.options);
    last_frame_time_ = mono();
    expected_dims_.reset();
    contended_ = false;
    last_recovery_attempt_ = 0.0;

    const double baseline_deadline = mono() + 2.0;
    while (mono() < baseline_deadline) {
        if (w_.stop_event->is_set()) break;
        const std::optional<cv::Mat> frame = mac_cam_->get_frame();
        if (frame && !frame->empty()) {
            expected_dims_ = dims_of(*frame);
            say("Baseline frame dimensions: " + size_text(*expected_dims_));
            save_config_snapshot(*frame);
            break;
        }
        pause_for(0.01);
    }
    if (!expected_dims_) say("WARNING: No baseline frame available yet");
}

// ---------------------------------------------------------------- loop

void CaptureStage::Running::loop() {
    stall_warning_sec_ = w_.options.stall_warning_sec;
    read_retry_sec_ = w_.options.read_retry_sec;
    last_good_frame_time_ = mono();

    // The camera reads every frame into the same memory: each frame is
    // serialised into the queues straight from it, and nothing else holds it
    // by the next read.
    cv::Mat frame;
    while (passes_.next_pass()) {
        if (passes_.resumed()) after_pause();
        if (!next_frame(frame)) continue;
        const double captured_at = !macos_ && camera_ ? camera_->delivered_at().value_or(mono()) : mono();
        on_good_frame();

        ++frame_count_;
        ++counts_.captured;
        if (macos_) {
            log_mac_frame(frame);
        } else if (frame_count_ % 30 == 0) {
            log_opencv_frame(frame);
        }
        hand_off(frame, captured_at);
        publish_statistics();
    }
}

// A pause is no stall, and the macOS pacing starts again from now.
void CaptureStage::Running::after_pause() {
    if (macos_) last_frame_time_ = mono();
    last_good_frame_time_ = mono();
}

// The camera's next frame, read into `frame`; false when this pass has none
// (a missing frame counts towards a stall; a contended macOS camera is
// handled on its own).
bool CaptureStage::Running::next_frame(cv::Mat& frame) {
    if (macos_) {
        const Pass pass = acquire_mac_frame(frame);
        if (pass == Pass::Contended) return false;
        if (pass == Pass::Frame) return true;
    } else if (camera_->read(frame) && !frame.empty()) {
        return true;
    }
    on_missing_frame();
    return false;
}

void CaptureStage::Running::on_missing_frame() {
    const double elapsed = mono() - last_good_frame_time_;
    if (!stalled_ && elapsed >= stall_warning_sec_) {
        stalled_ = true;
        say("WARNING: no frame from the camera for " + host::fixed(elapsed, 1) +
            " s (index=" + w_.camera_source.text() + "); still trying");
    }
    // The macOS fetch is paced already; a failing OpenCV read returns at
    // once and would otherwise be retried at full speed.
    if (!macos_) pause_for(read_retry_sec_);
}

void CaptureStage::Running::on_good_frame() {
    if (stalled_) {
        stalled_ = false;
        say("camera delivering frames again (index=" + w_.camera_source.text() + ")");
    }
    last_good_frame_time_ = mono();
}

void CaptureStage::Running::log_opencv_frame(const cv::Mat& frame) {
    try {
        const double exposure = camera_->get(cv::CAP_PROP_EXPOSURE);
        const double gain = camera_->get(cv::CAP_PROP_GAIN);
        const double brightness = app::mean_brightness(frame);
        host::print_line(host::timestamp_ms(now()) + " | Frame: " + std::to_string(frame_count_) +
                         " | Res: " + size_text(dims_of(frame)) +
                         " | Exposure: " + host::fixed(exposure, 4) +
                         " | Gain: " + host::fixed(gain, 2) +
                         " | Brightness: " + host::fixed(brightness, 2));
    } catch (const std::exception& e) {
        host::print_line("Frame: " + std::to_string(frame_count_) +
                         " | Windows camera telemetry error: " + e.what());
    }
}

const cv::Mat& CaptureStage::Running::analysis_copy(const cv::Mat& frame) {
    const int interpolation = w_.options.analysis_downscale_area ? cv::INTER_AREA : cv::INTER_LINEAR;
    if (!(w_.options.analysis_downscale_factor > 1)) return frame;
    const double f = w_.options.analysis_downscale_factor;
    const cv::Size size(static_cast<int>(std::floor(frame.cols / f)),
                        static_cast<int>(std::floor(frame.rows / f)));
    cv::resize(frame, analysis_, size, 0, 0, interpolation);
    return analysis_;
}

void CaptureStage::Running::hand_off(const cv::Mat& frame, double captured_at) {
    if (macos_) {
        counts_.direct_dropped += drain(*w_.camera_frames.queue());
        w_.camera_frames.put(CaptureMessage{true, frame, captured_at});
        ++counts_.direct_enqueued;
        w_.analysis_frames.put(CaptureMessage{true, analysis_copy(frame), captured_at});
        ++counts_.pipeline_enqueued;
        return;
    }
    // The analysis stream follows the camera rate: a frame goes on when it
    // is due, and the due time advances by exactly one period, so a late
    // stream catches up instead of losing frames.
    const double t = mono();
    // The display loop shows only the newest frame. While it is behind by
    // kDirectBacklog frames, more would only wait (6 MB each at 1920x1080,
    // held in this process) and make its picture later still: the frame
    // goes to the analysis stream alone and counts as dropped.
    const std::optional<std::int64_t> waiting = w_.camera_frames.depth();
    if (waiting && *waiting >= kDirectBacklog) {
        ++counts_.direct_dropped;
    } else {
        w_.camera_frames.put(CaptureMessage{true, frame, captured_at});
        ++counts_.direct_enqueued;
    }
    if (t >= next_due_) {
        // The analysis queue keeps the newest frames: while the face stage
        // is behind, this put drops the oldest waiting one.
        if (w_.analysis_frames.full()) ++counts_.pipeline_dropped;
        w_.analysis_frames.put(CaptureMessage{true, analysis_copy(frame), captured_at});
        ++counts_.pipeline_enqueued;
        next_due_ += target_period_;
    }
}

void CaptureStage::Running::publish_statistics() {
    const std::optional<double> due = passes_.statistics_due();
    if (!due) return;
    const double elapsed = *due;
    const auto rate = [elapsed](std::int64_t count) { return static_cast<double>(count) / elapsed; };
    const CaptureStats stats{rate(counts_.captured),        rate(counts_.pipeline_enqueued),
                             rate(counts_.direct_enqueued), rate(counts_.pipeline_dropped),
                             rate(counts_.direct_dropped),  w_.analysis_frames.depth(),
                             w_.camera_frames.depth()};
    publish_runtime_telemetry(w_.telemetry, w_.options.telemetry.enabled, stats);
    counts_ = Counts{};
}

// ---------------------------------------------------------------- macOS pass

CaptureStage::Running::Pass CaptureStage::Running::acquire_mac_frame(cv::Mat& frame) {
    const double current_time = mono();
    const double elapsed = current_time - last_frame_time_;
    if (elapsed < target_frame_interval_) pause_for(target_frame_interval_ - elapsed);
    last_frame_time_ = mono();

    std::optional<cv::Mat> got = mac_cam_->get_frame();
    const bool ret = got && !got->empty();
    std::optional<Dims> frame_dims;
    if (ret) frame_dims = dims_of(*got);
    if (!expected_dims_ && frame_dims) expected_dims_ = frame_dims;

    const bool in_use_elsewhere = mac_cam_->is_in_use_by_another_app();
    const bool dims_mismatch = ret && expected_dims_ && !(*frame_dims == *expected_dims_);
    const bool should_contend = in_use_elsewhere || dims_mismatch;
    if (should_contend && !contended_) {
        contended_ = true;
        say("Camera contention detected (in_use=" + host::bool_text(in_use_elsewhere) +
            ", dims=" + dims_text(frame_dims) + ", expected=" + dims_text(expected_dims_) + ")");
    }
    if (contended_) {
        contended_pass();
        return Pass::Contended;
    }
    if (!ret) return Pass::NoFrame;
    frame = *got;
    return Pass::Frame;
}

// While another application holds the camera nothing goes downstream: the
// display loop is told the camera is busy, and frames the face and skin
// stage has not taken are dropped.
void CaptureStage::Running::contended_pass() {
    drain(*w_.camera_frames.queue());
    try {
        w_.camera_frames.put_nowait(CAMERA_UNAVAILABLE);
    } catch (const std::exception&) {
    }
    drain(*w_.analysis_frames.queue());
    const double t = mono();
    if (t - last_recovery_attempt_ >= 1.0) attempt_recovery(t);
    last_good_frame_time_ = mono();  // contention is reported on its own
    pause_for(0.01);
}

void CaptureStage::Running::attempt_recovery(double started) {
    last_recovery_attempt_ = started;
    say("Attempting camera recovery...");
    try {
        mac_cam_->stop_capture();
    } catch (const std::exception& e) {
        say(std::string("Recovery stop_capture error: ") + e.what());
    }
    bool recovered = false;
    try {
        if (mac_cam_->start_capture()) {
            const double recovery_deadline = mono() + 1.0;
            while (mono() < recovery_deadline) {
                if (w_.stop_event->is_set()) break;
                const std::optional<cv::Mat> candidate = mac_cam_->get_frame();
                if (candidate && !candidate->empty()) {
                    const Dims candidate_dims = dims_of(*candidate);
                    if (!mac_cam_->is_in_use_by_another_app()) {
                        expected_dims_ = candidate_dims;
                        recovered = true;
                        break;
                    }
                }
                pause_for(0.01);
            }
        }
    } catch (const std::exception& e) {
        say(std::string("Recovery start_capture error: ") + e.what());
    }
    if (recovered) {
        contended_ = false;
        say("Camera recovery succeeded (" + size_text(*expected_dims_) + ")");
    }
}

void CaptureStage::Running::log_mac_frame(const cv::Mat& frame) {
    if (std::fmod(static_cast<double>(frame_count_), camera_rate(w_.options)) != 0.0) return;
    const host::Value metadata = mac_cam_->get_metadata();
    const std::string count = std::to_string(frame_count_);
    const std::string size = size_text(dims_of(frame));
    if (!metadata.truthy()) {
        host::print_line("Frame: " + count + " | " + size + " | No metadata");
        return;
    }
    try {
        if (!metadata.is_dict())
            throw host::TypeError("sensor values are a " + type_name(metadata) + ", not a map");
        const host::Dict& m = metadata.as_dict();
        const auto value = [&m](std::string_view key) {
            const host::Value* v = m.find(key);
            return v != nullptr ? host::str(*v) : std::string("0");
        };
        host::print_line(host::timestamp_ms(now()) + " | Frame: " + count + " | Res: " + size +
                         " | AE: " + value("AEAverage") + "/" + value("AETarget") +
                         " | AGC: " + value("AGC") + " | Lux: " + value("LuxLevel") +
                         " | isp: " + value("ispDGain") + " | sensor: " + value("sensorDGain") +
                         " | conv: " + value("ConversionGain"));
    } catch (const std::exception& e) {
        host::print_line("Frame: " + count + " | Metadata error: " + e.what());
    }
}

// ---------------------------------------------------------------- end

void CaptureStage::Running::clean_up() {
    say("Process0 ending...");
    passes_.release();
    if (macos_) {
        mac_cam_->stop_capture();
        say("MacCamera capture stopped");
    } else {
        app::restore_camera_defaults(*camera_, false);
        camera_->release();
        say("Camera released");
    }
    say("Process0 ended.");
}

void CaptureStage::run() { Running(*this).run(); }

}  // namespace processes
