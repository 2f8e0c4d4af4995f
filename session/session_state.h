// One session of Corvane::run: what start-up creates, what the display loop
// carries from pass to pass, and the steps of the loop and of shutdown.
// Internal to the session library.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "host/event.h"
#include "host/queue.h"
#include "host/value.h"
#include "processes/messages.h"
#include "processes/stages.h"
#include "session/banner_state.h"
#include "session/corvane.h"
#include "session/meter_overlay.h"
#include "session/session_watch.h"
#include "settings/options.h"
#include "virtual_camera/writer/vcam_writer.h"

namespace session {

// Prints one console line.
void say(const std::string& line);

// A failure as the console shows it: its kind without namespaces and its
// message in quotes, as in QueueDamaged('writer died mid-item').
std::string failure_repr(const std::exception& e);

// Takes at most `max_items` items from `queue` without blocking and drops
// them. An empty queue ends the pass silently; any other failure of the
// queue (a damaged one included) ends it with a console line.
void clear_queue(host::PipelineQueue& queue, std::int64_t max_items = 10000);

// True when the session shows the pictures of the display record (the face,
// skin mask and meter-colour debug views, on macOS); the stages put them in
// the record only then.
bool record_pictures_shown(const Corvane& owner, const settings::SessionOptions& options);

struct PipelinePerfState {
    std::optional<double> warn_since;
    bool warn_shown = false;
};

struct Session {
    Session(Corvane& owner, Module& mod) : owner(owner), mod(mod) {}

    Corvane& owner;
    Module& mod;
    settings::SessionOptions options;  // read once, when the session starts

    // ---- start-up
    SessionQueues queues;
    capture::CameraSource camera_source;
    std::optional<capture::CameraProfile> camera_profile;
    host::EventPtr stop_event;
    host::EventPtr pause_event;
    std::unique_ptr<processes::CaptureStage> capture_stage;
    std::unique_ptr<processes::FaceStage> face_stage;
    std::unique_ptr<processes::PulseStage> pulse_stage;
    std::unique_ptr<processes::OutputGate> output_gate;
    std::unique_ptr<corvane::vcam::VirtualCamera> virtual_cam;

    // ---- display loop state
    session::MeterGradient meter;  // gradient, meter_height, meter_width
    std::int64_t scale = 0;
    cv::Scalar marker_color{255, 255, 255};
    double gradient_alpha = 1.0;
    std::optional<session::MeterLabel> meter_label;
    std::int64_t debug_counter = 0;
    double telemetry_last = 0.0;
    // The newest statistics of each stage, as the summary prints them.
    std::map<std::string, std::string> stage_statistics;
    std::string camera_busy_message;
    std::set<std::string> capture_conditions_shown;
    std::unique_ptr<session::WarningBannerState> quality_banner;
    double perf_monitor_started = 0.0;
    std::optional<double> perf_backlog_critical_since;
    std::optional<double> perf_warn_since;
    bool perf_warn_shown = false;
    std::optional<double> perf_critical_since;
    std::optional<std::int64_t> perf_critical_depth;
    std::vector<std::pair<std::string, host::QueuePtr>> monitored_queues;
    std::map<std::string, PipelinePerfState> queue_perf_state;
    std::set<const host::PipelineQueue*> damaged_queues;
    SessionWatch watch;  // stalled stages, a failing session file, no face
    // The camera's silence: when its last picture came (none before the
    // first, or while the session is paused), the size it had, and whether
    // the readings are shown paused for it.
    std::optional<double> last_camera_picture;
    cv::Size last_picture_size;
    bool camera_lost_shown = false;

    // ---- what has to be undone
    std::string created_csv;  // the session file made at start-up; empty when none
    int workers_started = 0;  // in start order
    bool stage_died = false;  // a stage ended by itself during the session
    bool frame_server_started = false;
    bool frame_server_stopped = false;

    std::array<host::Process*, 4> workers() const {
        return {capture_stage.get(), face_stage.get(), pulse_stage.get(), output_gate.get()};
    }

    // Start-up, in order: the camera and its profile, the stages, the
    // workers (and the frame server), the virtual-camera writer, the loop's
    // start values.
    void choose_camera();
    void make_stages();
    void start_workers();
    void open_writer();
    void set_loop_start_values();

    // The display loop: passes until a stop; throws what fails in a pass.
    void run_loop();
    // True when a worker has ended: the owner's end_reason says which stage
    // and how, and a console line says so.
    bool check_workers();
    // Why the capture stage gave up: the video it cannot read, or the camera
    // it cannot open.
    std::string source_failure_text() const;
    // The newest message of `channel` (taking every one it holds), or none.
    template <typename T>
    std::optional<T> newest_item(processes::Channel<T>& channel);
    // The next message of `channel` when it is not empty, or none.
    template <typename T>
    std::optional<T> next_item(processes::Channel<T>& channel);
    // A damaged queue is treated as the drain treats it: one console line
    // (once per queue), and no item from it.
    void report_damaged(host::PipelineQueue& queue, const std::exception& e);
    void debug_depth_line();
    void drain_telemetry();
    void take_telemetry(const processes::CaptureHealth& health);
    void take_telemetry(const processes::SessionFileHealth& health);
    template <typename Stats>
    void take_telemetry(const Stats& stats);
    void telemetry_summary(double now);
    // True when the monitor has ended the session.
    bool performance_monitor(double now);
    // Prints what the session watch concludes; true when it has ended the
    // session (the owner's end_reason says why).
    bool session_watch(double now);
    void windows_pass();
    void mac_pass();
    // The newest camera frame of this pass, or none: without a frame the
    // pass idles 5 ms; a camera-unavailable item shows the busy text and
    // idles `busy_sleep`.
    std::optional<cv::Mat> newest_frame(double busy_sleep);
    // Once no camera picture has come for CAMERA_LOST_SEC (the session not
    // paused), the readings are shown paused: the meter without numbers on
    // a black picture, published once, and the status text says so; the
    // last heart rate and RSA are no longer shown as live.
    void watch_camera_silence(double now);
    // The meter over `frame` with the scale, colour, opacity and label in
    // force: drawn into `frame` itself unless `keep_raw` (the unmarked
    // picture is still to be sent), then into a copy.
    cv::Mat overlay_with_last_values(cv::Mat& frame, bool keep_raw);
    cv::Mat result_steps(cv::Mat& frame, bool keep_raw, const processes::ResultMessage& result);
    void set_status(const processes::MeasurementRecord& data_dict, const std::string& suffix);
    // True when the loop is to end (Esc key or stop button); sets stop_event.
    bool stop_test();

    // Shutdown after a normal end (after the writer is closed).
    void shutdown();
    // The last step of every session: closes the writer; failures ignored.
    void close_writer();
    // Removes the session file made at start-up when no row reached it, so
    // that a session which recorded nothing leaves no file; nothing here
    // throws. Called once the workers have ended.
    void discard_empty_csv() noexcept;
    // After a failure: closes the writer, stops the frame server, stops the
    // workers and waits for them (terminating those that do not end). Each
    // step is attempted whatever the others do; nothing here throws.
    void abort_session() noexcept;
};

}  // namespace session
