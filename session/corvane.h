// The session orchestrator: one Corvane object runs one session per call of
// run(), from the start of the four stage workers to their shutdown, with
// the display loop in between (meter overlay, quality banner, performance
// monitor, publication to the window, the virtual camera and, on macOS, the
// local frame server).
//
// What the orchestrator uses from outside is bound once per process by
// init_corvane_module() and kept in module(): the virtual-camera writer
// class, the frame server class, the application helpers, and the seams for
// queues, worker processes and windows. Tests replace parts of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <opencv2/core/mat.hpp>

#include "capture/camera_profile.h"
#include "host/event.h"
#include "host/process.h"
#include "host/queue.h"
#include "host/value.h"
#include "processes/channel.h"
#include "processes/messages.h"
#include "processes/telemetry.h"
#include "session/banner_state.h"
#include "session/frame_server.h"
#include "session/meter_overlay.h"
#include "settings/options.h"
#include "virtual_camera/writer/vcam_writer.h"

namespace session {

// Decide whether a CaptureHealth condition should raise a GUI nudge.
//
// No side effects: recording the condition in `already_shown` after a true
// answer is the caller's task. True only when the switch is on, a callback
// exists, a condition is given (not empty) and it has not been shown this
// session.
bool should_surface_capture(const std::string& condition, const std::set<std::string>& already_shown, bool flag_enabled,
                            bool has_callback);

// Process control of the stage workers. The default acts on the worker
// processes themselves.
class WorkerControl {
public:
    virtual ~WorkerControl() = default;
    virtual void start(host::Process& worker) { worker.start(); }
    virtual void join(host::Process& worker, std::optional<double> timeout) { worker.join(timeout); }
    virtual bool is_alive(host::Process& worker) { return worker.is_alive(); }
    virtual void terminate(host::Process& worker) { worker.terminate(); }
    // The exit status of an ended worker, minus the signal number for one
    // ended by a signal; none while it runs or when it is not known.
    virtual std::optional<int> exitcode(host::Process& worker) { return worker.exitcode(); }
};

// The session's queues. The default makes the host's plain queue and the
// counted queue of the pipeline.
class QueueFactory {
public:
    virtual ~QueueFactory() = default;
    // maxsize 0: unbounded. ring_bytes: the shared ring the items travel
    // through (0: room for the largest item); an item larger than the ring
    // still travels (see host::Queue).
    virtual host::QueuePtr plain(std::int64_t maxsize, std::size_t ring_bytes);
    virtual host::QueuePtr counted(std::int64_t maxsize, std::size_t ring_bytes);
    // A plain queue of at most maxsize (above 0) items whose put, when it is
    // full, drops the oldest item unread: for a reader that takes only the
    // newest.
    virtual host::QueuePtr newest_wins(std::int64_t maxsize, std::size_t ring_bytes);
};

// The data queues of one session, in the order they are made.
struct SessionQueues {
    // capture stage -> face stage: reduced copies of the frames
    processes::Channel<processes::CaptureMessage> analysis_frames;
    // capture stage -> display loop: the camera's frames
    processes::Channel<processes::CaptureMessage> camera_frames;
    // face stage -> pulse stage: each frame's records and skin sample
    processes::Channel<processes::AnalysisMessage> skin_samples;
    // pulse stage -> output gate: the measured records
    processes::Channel<processes::ResultMessage> results;
    // output gate -> display loop: the records written to the session file
    processes::Channel<processes::ResultMessage> logged_results;
    // every stage -> performance monitor
    processes::TelemetryChannel telemetry;
};

// Makes the session's queues with `factory`, each holding at most a few
// items whatever the load. Where the reader takes only the newest item (the
// analysis frames, and the results the display loop shows, which the output
// gate has written out already) a full queue drops its oldest; between the
// face stage, the pulse stage and the output gate every record must reach
// the session file, so a full queue holds its producer back. On macOS the
// display loop takes every result, one per pass.
SessionQueues make_session_queues(QueueFactory& factory, bool macos);

// The orchestrator's image windows and its key wait. The application
// process never links the image library's own windows (they are built
// against another Qt than the application's); the windowed application
// installs its own, and a session without windows uses the default, which
// shows nothing and waits for no key.
class SessionWindows {
public:
    virtual ~SessionWindows() = default;
    // Creates a window; `resizable` for the user-resizable kind.
    virtual void named_window(const std::string& name, bool resizable);
    virtual void show(const std::string& name, const cv::Mat& image);
    // Lets the windows draw and waits at most `ms` milliseconds for a key:
    // its code (27 for Esc), or -1 for none. The default sleeps `ms` on the
    // session clock.
    virtual int wait_key(int ms);
    virtual void destroy_all();
};

// The application helpers the session calls; each defaults to the app's.
struct Helpers {
    std::function<std::optional<capture::CameraProfile>(const capture::CameraSource&)> resolve_camera_profile;
    std::function<session::MeterGradient(std::int64_t)> create_meter_gradient;
    std::function<std::unique_ptr<session::WarningBannerState>(double show_after_s, double hide_after_s)>
        WarningBannerState;
    // Draws the meter into the frame itself.
    std::function<void(cv::Mat& frame, std::int64_t scale, const cv::Mat& gradient, int meter_height, int meter_width,
                       const cv::Scalar& marker_color, double alpha,
                       const std::optional<session::MeterLabel>& marker_label)>
        draw_meter_overlay;
    std::function<session::MeterLabel(const processes::MeasurementRecord&, const processes::DisplayRecord&)>
        build_meter_label;
    std::function<cv::Mat(const cv::Mat&, const std::string&)> add_warning_banner;
    std::function<void(const host::Value&)> uploadToAWS;
};

// What every session of this process uses.
struct Module {
    // The virtual-camera writer class; empty when no writer is available.
    corvane::vcam::VirtualCameraClass virtual_camera_class;
    // The frame server class (macOS); empty when none is bound.
    session::FrameServerClass WebSocketFrameServer;
    Helpers util;
    std::shared_ptr<QueueFactory> queues;
    std::shared_ptr<WorkerControl> workers;
    std::shared_ptr<SessionWindows> windows;
};

// Binds the module once per process (bind_corvane_module on the process's
// bindings); later calls do nothing.
void init_corvane_module();
// Fills `m` by the platform switches as they are now: on Windows the
// shared-memory writer, announced with a console line; elsewhere the same
// writer in its POSIX shared-memory form, silently.
void bind_corvane_module(Module& m);
// The bindings in force; binds them first when that has not happened yet.
Module& module();

using FrameCallback = std::function<void(const cv::Mat&)>;
using LabelCallback = std::function<void(const std::string&)>;
using SourceCallback = std::function<capture::CameraSource()>;
using AlertCallback = std::function<void(const std::string&)>;

// The session file cannot be created: run() throws it before any stage
// starts, so that no session runs without keeping its measurements.
class SessionFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Corvane {
public:
    // stop_button_event ends the session once set; while
    // overlay_toggle_button_event is set, the virtual camera gets the raw
    // camera picture. update_frame_callback receives each 960 x 540 BGR
    // preview, the picture fitted with its aspect kept on black bands (a
    // session without a window passes none, and no preview is made),
    // update_label_callback each status text;
    // get_camera_source_callback names the camera. The credentials are only
    // passed on to the session upload. performance_alert_callback, when set,
    // receives "critical", "analysis_backlog" or "backlog_critical";
    // capture_alert_callback is kept only.
    Corvane(host::EventPtr stop_button_event, host::EventPtr overlay_toggle_button_event,
            FrameCallback update_frame_callback, LabelCallback update_label_callback,
            SourceCallback get_camera_source_callback, host::Value user_credentials,
            AlertCallback performance_alert_callback = {}, AlertCallback capture_alert_callback = {});

    // Runs one session in the calling thread; returns when it has ended, or
    // throws the failure that ended it. Whatever ends it, the workers have
    // ended, the frame server is stopped and the writer is closed by then.
    void run();

    std::string output_file;
    // Why the last run() ended by itself, with its shutdown as after a stop
    // (a stage that ended during the session, the performance monitor);
    // empty when it ended at the user's stop.
    std::string end_reason;
    // Camera pictures the display loop took in the last run().
    std::int64_t camera_pictures = 0;
    // Rows of the last run() that the session file could not take (the disk
    // full, the file unwritable); the run ends once the first is lost.
    std::int64_t rows_lost = 0;
    host::EventPtr stop_button_event;
    host::EventPtr overlay_toggle_button_event;
    FrameCallback update_frame_callback;
    LabelCallback update_label_callback;
    SourceCallback get_camera_source_callback;
    host::Value user_credentials;
    AlertCallback performance_alert_callback;
    AlertCallback capture_alert_callback;
    bool debug_views = false;
    std::unique_ptr<session::WebSocketFrameServer> websocket_server;

private:
    // Names the session file (output_file) and, while sessions are logged,
    // creates it; returns the name created, empty when none was.
    std::string create_session_file(const settings::SessionOptions& options);
};

}  // namespace session
