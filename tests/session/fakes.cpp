/*
 * Builds the test data and bindings that let a session run in one process on a fake clock. SetUp
 * saves the session module and then overwrites its factories and utility hooks, so a Corvane made
 * afterwards picks up the fakes; TearDown puts the saved module back. What the session does lands
 * in logs shared between the fixture and the fakes, which a test reads after run returns. The
 * banner and the meter overlay log a call and then pass it on to the real code, so its effects
 * still happen.
 */
#include "tests/session/fakes.h"

#include "session/meter_overlay.h"
#include "signal/signal_quality_states.h"
#include "host/textforms.h"
#include "processes/module.h"

namespace session_test {

std::string FakeWorkerControl::host_real(double x) { return host::real_repr(x); }

// Copies the queues, events and settings out of the worker by its concrete stage type.
// Neighbouring stages can be checked against each other: the capture stage's output and the face
// stage's input both come from analysis_frames. A worker of another type yields just its role.
StageArgs FakeWorkerControl::args_of(host::Process& w) {
    StageArgs a;
    a.role = w.role();
    // Generic because the stages are matched as separate types; each one passed in must have these
    // three members under the same names.
    const auto common = [&a](const auto& stage) {
        a.telemetry = stage.telemetry.queue();
        a.pause_event = stage.pause_event;
        a.stop_event = stage.stop_event;
    };
    if (auto* capture = dynamic_cast<processes::CaptureStage*>(&w)) {
        common(*capture);
        a.camera_frames = capture->camera_frames.queue();
        a.output = capture->analysis_frames.queue();
        a.camera_source = capture->camera_source;
        a.camera_profile = capture->camera_profile;
    } else if (auto* face = dynamic_cast<processes::FaceStage*>(&w)) {
        common(*face);
        a.input = face->analysis_frames.queue();
        a.output = face->skin_samples.queue();
        a.camera_profile = face->camera_profile;
        a.debug_pictures = face->debug_pictures;
    } else if (auto* pulse = dynamic_cast<processes::PulseStage*>(&w)) {
        common(*pulse);
        a.input = pulse->skin_samples.queue();
        a.output = pulse->results.queue();
        a.debug_pictures = pulse->debug_pictures;
    } else if (auto* gate = dynamic_cast<processes::OutputGate*>(&w)) {
        common(*gate);
        a.input = gate->results.queue();
        a.output = gate->logged_results.queue();
        a.output_file = gate->output_file;
    }
    return a;
}

void RecordingBanner::set_pulse_quality(const host::State& state, const std::string& cause) {
    // Logged before the base class runs, so the call is on record even if the base throws.
    log_->calls.push_back("set_pulse_quality " + host::str(state) + " " + host::quote(cause));
    session::WarningBannerState::set_pulse_quality(state, cause);
}

void RecordingBanner::update(double now, bool bad_data, bool bad_face, bool bad_ibi, bool bad_rsa,
                             bool multiple_faces) {
    log_->calls.push_back("update " + host::bool_text(bad_data) + " " + host::bool_text(bad_face) + " " +
                          host::bool_text(bad_ibi) + " " + host::bool_text(bad_rsa) + " " +
                          host::bool_text(multiple_faces));
    // Times are kept apart from the call text, so entry n here belongs to the nth update call, not
    // to calls[n].
    log_->update_times.push_back(now);
    session::WarningBannerState::update(now, bad_data, bad_face, bad_ibi, bad_rsa, multiple_faces);
}

void RecordingBanner::set_capture_condition(const std::string& condition) {
    log_->calls.push_back("set_capture_condition " + condition);
    session::WarningBannerState::set_capture_condition(condition);
}

void RecordingBanner::set_video_lag(bool lagging) {
    log_->calls.push_back("set_video_lag " + host::bool_text(lagging));
    session::WarningBannerState::set_video_lag(lagging);
}

host::Value make_result(const ResultFields& fields) {
    processes::MeasurementRecord phys(fields.time, 30.0);
    phys.pulse_amplitude = fields.pulse_amplitude;
    phys.rsa_mag = fields.rsa_mag;
    phys.color_red = fields.color_red;
    phys.hr = fields.hr;
    phys.face_count = fields.face_count;
    processes::DisplayRecord display;
    display.bad_data = fields.bad_data;
    display.scale = fields.scale;
    display.marker_color = {fields.marker[0], fields.marker[1], fields.marker[2]};
    return host::encode(processes::ResultMessage{phys, display});
}

host::Value make_frame_item(int value, cv::Size size) {
    // The scalar fills all three channels alike and saturates to 8 bits, so 300 is stored as 255.
    // The default size of 320 by 240 gives 240 rows and 320 columns.
    return host::encode(processes::CaptureMessage{true, cv::Mat(size, CV_8UC3, cv::Scalar::all(value))});
}

void SessionTest::SetUp() {
    settings::Constants::reset_defaults();
    processes::init_processes_module();
    session::init_corvane_module();
    // Copied after the module is initialised and before any fake is bound, so TearDown restores a
    // usable module.
    saved = session::module();
    scoped_clock = std::make_unique<host::ScopedClock>(clock);
    saved_cwd = std::filesystem::current_path();
    work_dir = std::make_unique<processes_test::TempDir>();
    std::filesystem::current_path(work_dir->path());

    stop_button = std::make_shared<host::Event>();
    overlay_toggle = std::make_shared<host::Event>();
    queues = std::make_shared<FakeQueueFactory>();
    workers = std::make_shared<FakeWorkerControl>();
    windows = std::make_shared<ScriptedWindows>();
    // The same event goes to the Corvane, so reaching max_passes stops the session under test.
    windows->stop_button = stop_button;

    session::Module& m = session::module();
    m.queues = queues;
    m.workers = workers;
    m.windows = windows;
    // The lambda holds its own shared pointer to the log, so it does not depend on the fixture's
    // member.
    m.virtual_camera_class = [log = writer](int w, int h, double fps) -> std::unique_ptr<corvane::vcam::VirtualCamera> {
        log->calls.push_back("open " + std::to_string(w) + "x" + std::to_string(h) + "@" + host::real_repr(fps));
        return std::make_unique<RecordingWriter>(log, "recording", false);
    };
    m.WebSocketFrameServer = [log = server](const std::string& host, int port,
                                            int quality) -> std::unique_ptr<session::WebSocketFrameServer> {
        log->calls.push_back("new " + host + " " + std::to_string(port) + " " + std::to_string(quality));
        return std::make_unique<RecordingServer>(log);
    };
    m.util.resolve_camera_profile = [this](const capture::CameraSource& source) {
        profile_requests.push_back(source);
        return profile_answer;
    };
    m.util.WarningBannerState = [log = banner](double show_after_s, double hide_after_s) {
        return std::make_unique<RecordingBanner>(log, show_after_s, hide_after_s);
    };
    m.util.draw_meter_overlay = [this](cv::Mat& frame, std::int64_t scale, const cv::Mat& gradient, int meter_height,
                                       int meter_width, const cv::Scalar& marker, double alpha,
                                       const std::optional<session::MeterLabel>& label) {
        // Keeps three cases apart: no label gives "None", a label without lines gives "[]", and
        // otherwise the first line is logged.
        std::string text = label ? (label->lines.empty() ? "[]" : label->lines.front()) : "None";
        overlay_calls.push_back("scale=" + std::to_string(scale) + " alpha=" + host::real_repr(alpha) +
                                " label=" + text + " marker=" + std::to_string(static_cast<int>(marker[0])) + "," +
                                std::to_string(static_cast<int>(marker[1])) + "," +
                                std::to_string(static_cast<int>(marker[2])));
        // Calls the drawing function directly; going through m.util.draw_meter_overlay would
        // re-enter this lambda without end.
        session::draw_meter_overlay(frame, scale, gradient, meter_height, meter_width, marker, alpha, label);
    };
    m.util.uploadToAWS = [this](const host::Value& credentials) { uploads.push_back(credentials); };
}

void SessionTest::TearDown() {
    // Also drops the hooks that captured this fixture, which would dangle once it is destroyed.
    session::module() = saved;
    scoped_clock.reset();
    settings::Constants::reset_defaults();
    // Leaves the temporary directory before releasing it, since some systems refuse to delete a
    // process's working directory.
    std::filesystem::current_path(saved_cwd);
    work_dir.reset();
}

std::unique_ptr<session::Corvane> SessionTest::make_corvane() {
    // Each Corvane counts from zero. With two sources the calls answer 0, 1, 1 and so on. With
    // none, size() - 1 wraps to the largest value, min returns 0 and at() throws
    // std::out_of_range.
    auto next_source = [this, i = std::size_t{0}]() mutable {
        const capture::CameraSource v = sources.at(std::min(i, sources.size() - 1));
        ++i;
        return v;
    };
    session::AlertCallback alert;
    if (with_alert_callback) alert = [this](const std::string& name) { alerts.push_back(name); };
    host::Dict credentials;
    credentials.set("role", "clinician");
    return std::make_unique<session::Corvane>(
        stop_button, overlay_toggle,
        [this](const cv::Mat& f) {
            // Thrown before the frame is stored, so a rejected frame does not appear in previews.
            if (!frame_callback_failure.empty()) throw std::runtime_error(frame_callback_failure);
            // Copying a cv::Mat shares its pixels; the clone keeps this preview unchanged if the
            // session reuses the buffer.
            previews.push_back(f.clone());
        },
        [this](const std::string& s) { labels.push_back(s); }, next_source, credentials, alert);
}

// An empty optional means a normal return, while a failure with an empty message still gives a set
// optional. Exceptions not derived from std::exception pass through to the test.
std::optional<std::string> SessionTest::run(session::Corvane& c) {
    try {
        c.run();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

}  // namespace session_test
