#include "session/corvane.h"

#include <mutex>

#include <opencv2/core.hpp>

#include "host/clock.h"
#include "host/console.h"
#include "host/counted_queue.h"
#include "host/csv.h"
#include "host/textforms.h"
#include "session/camera_profile.h"
#include "session/session_state.h"
#include "session/upload_session.h"
#include "settings/constants.h"

namespace session {

using settings::Constants;

// ---------------------------------------------------------------- module

host::QueuePtr QueueFactory::plain(std::int64_t maxsize, std::size_t ring_bytes) {
    return std::make_shared<host::Queue>(maxsize, host::Queue::kDefaultBufferBytes, ring_bytes);
}

host::QueuePtr QueueFactory::counted(std::int64_t maxsize, std::size_t ring_bytes) {
    return std::make_shared<host::CountedQueue>(maxsize, ring_bytes);
}

host::QueuePtr QueueFactory::newest_wins(std::int64_t maxsize, std::size_t ring_bytes) {
    if (maxsize <= 0) throw std::invalid_argument("a queue that keeps the newest items needs a capacity");
    return std::make_shared<host::Queue>(maxsize, host::Queue::kDefaultBufferBytes, ring_bytes,
                                         host::Queue::WhenFull::DropOldest);
}

void SessionWindows::named_window(const std::string&, bool) {}
void SessionWindows::show(const std::string&, const cv::Mat&) {}
int SessionWindows::wait_key(int ms) {
    host::clock().sleep(ms / 1000.0);
    return -1;
}
void SessionWindows::destroy_all() {}

namespace {

// Items a bounded queue holds: the analysis frames that wait while the face
// stage runs a detection (the newest of them when it falls further behind),
// the newest results, and the records on their way to the session file. One
// record between two stages keeps them working side by side; more would only
// wait, each one adding a pass of the slower stage to the readout's lateness
// when the stages cannot keep up with the camera.
constexpr std::int64_t kAnalysisItems = processes::kFaceStageFramesBehind;
constexpr std::int64_t kNewestItems = 2;
constexpr std::int64_t kRecordItems = 1;

// The shared ring of each queue holds its items at the largest camera
// picture a session is sized for (1920 x 1080, BGR); a larger item
// still travels, outside the ring. The analysis copy is a third of the
// camera's width and height. A record carries pictures only while debug
// views show them (the analysis copy, the face, the mask and the 300 x 300
// output picture); the record rings are sized for that case, and a ring's
// pages that no item reaches are never touched.
constexpr std::size_t kCameraFrameBytes = std::size_t{1920} * 1080 * 3;
constexpr std::size_t kDirectRingBytes = 3 * kCameraFrameBytes + (64u << 10);
constexpr std::size_t kAnalysisRingBytes = (kAnalysisItems + 2) * (kCameraFrameBytes / 9) + (64u << 10);
constexpr std::size_t kRecordBytes = 3 * (kCameraFrameBytes / 9) + 300 * 300 * 3;
constexpr std::size_t kRecordRingBytes = 4 * kRecordBytes + (64u << 10);
constexpr std::size_t kTelemetryRingBytes = 256u << 10;

Module& bindings() {
    static Module m;
    return m;
}

Helpers app_helpers() {
    Helpers h;
    h.resolve_camera_profile = [](const capture::CameraSource& source) {
        return session::resolve_camera_profile(source);
    };
    h.create_meter_gradient = &session::create_meter_gradient;
    h.WarningBannerState = [](double show_after_s, double hide_after_s) {
        return std::make_unique<session::WarningBannerState>(show_after_s, hide_after_s);
    };
    h.draw_meter_overlay = &session::draw_meter_overlay;
    h.build_meter_label = &session::build_meter_label;
    h.add_warning_banner = &session::add_warning_banner;
    h.uploadToAWS = [](const host::Value& credentials) { session::uploadToAWS(credentials); };
    return h;
}

corvane::vcam::VirtualCameraClass shared_queue_writer() {
    return [](int width, int height, double fps) -> std::unique_ptr<corvane::vcam::VirtualCamera> {
        return std::make_unique<corvane::vcam::WindowsVirtualCamera>(width, height, fps);
    };
}

}  // namespace

void bind_corvane_module(Module& m) {
    m.util = app_helpers();
    m.queues = std::make_shared<QueueFactory>();
    m.workers = std::make_shared<WorkerControl>();
    m.windows = std::make_shared<SessionWindows>();
    // The macOS build binds its frame server here; no other build ships one,
    // so a session that runs as macOS must have one bound by then.
    m.WebSocketFrameServer = nullptr;
    m.virtual_camera_class = shared_queue_writer();
    if (Constants::flag("IS_WINDOWS")) say("[Corvane] Using Windows native virtual camera (no pyvirtualcam needed)");
}

void init_corvane_module() {
    static std::once_flag once;
    std::call_once(once, [] { bind_corvane_module(bindings()); });
}

Module& module() {
    init_corvane_module();
    return bindings();
}

SessionQueues make_session_queues(QueueFactory& factory, bool macos) {
    SessionQueues q;
    if (macos) {
        q.analysis_frames = factory.counted(0, kAnalysisRingBytes);
        q.camera_frames = factory.plain(2, kDirectRingBytes);
        q.skin_samples = factory.counted(10, kRecordRingBytes);
        q.results = factory.counted(10, kRecordRingBytes);
        q.logged_results = factory.counted(10, kRecordRingBytes);
    } else {
        q.analysis_frames = factory.newest_wins(kAnalysisItems, kAnalysisRingBytes);
        // The capture stage hands on no frame while three wait here.
        q.camera_frames = factory.plain(0, kDirectRingBytes);
        q.skin_samples = factory.plain(kRecordItems, kRecordRingBytes);
        q.results = factory.plain(kRecordItems, kRecordRingBytes);
        q.logged_results = factory.newest_wins(kNewestItems, kRecordRingBytes);
    }
    q.telemetry = factory.plain(100, kTelemetryRingBytes);
    return q;
}

bool should_surface_capture(const std::string& condition, const std::set<std::string>& already_shown, bool flag_enabled,
                            bool has_callback) {
    if (!flag_enabled || !has_callback || condition.empty()) return false;
    return already_shown.count(condition) == 0;
}

// ---------------------------------------------------------------- Corvane

Corvane::Corvane(host::EventPtr stop_button_event, host::EventPtr overlay_toggle_button_event,
                 FrameCallback update_frame_callback, LabelCallback update_label_callback,
                 SourceCallback get_camera_source_callback, host::Value user_credentials,
                 AlertCallback performance_alert_callback, AlertCallback capture_alert_callback)
    : output_file("no_date_found"),
      stop_button_event(std::move(stop_button_event)),
      overlay_toggle_button_event(std::move(overlay_toggle_button_event)),
      update_frame_callback(std::move(update_frame_callback)),
      update_label_callback(std::move(update_label_callback)),
      get_camera_source_callback(std::move(get_camera_source_callback)),
      user_credentials(std::move(user_credentials)),
      performance_alert_callback(std::move(performance_alert_callback)),
      capture_alert_callback(std::move(capture_alert_callback)) {
    if (Constants::flag("IS_MACOS")) {
        const session::FrameServerClass& server_class = module().WebSocketFrameServer;
        if (!server_class) throw std::runtime_error("WebSocketFrameServer is not available in this build");
        websocket_server = server_class("127.0.0.1", 8765, 85);
    }
}

namespace {

// The debug views' windows, made before the session starts.
void open_debug_windows(SessionWindows& windows) {
    windows.named_window("Corvane Output", true);
    const cv::Mat display_img = cv::Mat::zeros(300, 300, CV_8UC3);
    windows.show("Corvane Output", display_img);
    windows.named_window("Camera", false);
    windows.named_window("Face", false);
    windows.named_window("Mask", false);
}

}  // namespace

std::string Corvane::create_session_file(const settings::SessionOptions& options) {
    const std::string date = host::format_local_time(host::clock().time(), "%m_%d_%Y_%H_%M_%S");
    output_file = "cvData_" + date + ".csv";
    std::string created_csv;
    if (options.session_logging) {
        // The session's own file, created exclusively: a session started in
        // the same second takes the next free name, never another's file. A
        // session that could not keep its measurements does not start.
        try {
            created_csv = host::create_session_csv(output_file);
        } catch (const std::exception& e) {
            throw SessionFileError(std::string("the session file cannot be created: ") + e.what());
        }
        if (created_csv != output_file) {
            say("[Corvane] " + output_file + " exists already; this session writes " + created_csv);
            output_file = created_csv;
        }
    }
    say("[Corvane] output_file set to " + output_file);
    return created_csv;
}

void Session::choose_camera() {
    camera_source = owner.get_camera_source_callback();
    say("corvane.Corvane.run() - camera_source_index from callback = " + camera_source.text() + " (<class '" +
        camera_source.kind_name() + "'>)");
    if (options.windows || options.macos) camera_profile = mod.util.resolve_camera_profile(camera_source);
    if (camera_profile) {
        say("[Corvane] camera profile: " + camera_profile->matched +
            " (gain_cap=" + capture::profile_number_text(camera_profile->gain_cap) +
            ", red_band=" + capture::profile_number_text(camera_profile->face_red_low) + "-" +
            capture::profile_number_text(camera_profile->face_red_high) + ")");
    }
}

void Session::make_stages() {
    stop_event = std::make_shared<host::Event>();
    pause_event = std::make_shared<host::Event>();
    const bool pictures = record_pictures_shown(owner, options);
    capture_stage = std::make_unique<processes::CaptureStage>(queues.camera_frames, queues.analysis_frames, pause_event,
                                                              stop_event, camera_source, queues.telemetry,
                                                              camera_profile, settings::read_capture_options());
    face_stage = std::make_unique<processes::FaceStage>(queues.analysis_frames, queues.skin_samples, pause_event,
                                                        stop_event, queues.telemetry, camera_profile, pictures,
                                                        settings::read_face_options());
    pulse_stage = std::make_unique<processes::PulseStage>(queues.skin_samples, queues.results, pause_event, stop_event,
                                                          queues.telemetry, pictures, settings::read_pulse_options());
    output_gate =
        std::make_unique<processes::OutputGate>(queues.results, queues.logged_results, pause_event, stop_event,
                                                owner.output_file, queues.telemetry, settings::read_gate_options());
}

void Session::start_workers() {
    say("[Corvane] starting worker processes");
    for (host::Process* w : workers()) {
        mod.workers->start(*w);
        ++workers_started;
    }
    say("[Corvane] worker processes started: process0, processA, processB, processC");

    if (options.macos && owner.websocket_server) {
        frame_server_started = true;
        owner.websocket_server->start();
        say("[Corvane] WebSocket server started on ws://127.0.0.1:8765");
    }
}

void Session::open_writer() {
    // A failure to open leaves the session preview-only.
    try {
        if (!mod.virtual_camera_class) throw std::runtime_error("Virtual camera backend not available");
        virtual_cam = mod.virtual_camera_class(static_cast<int>(options.virtual_cam_width),
                                               static_cast<int>(options.virtual_cam_height), options.virtual_cam_fps);
        if (!virtual_cam) throw std::runtime_error("Virtual camera backend not available");
        say("[Corvane] Virtual camera initialized (backend: " + virtual_cam->backend().value_or("unknown") + ")");
    } catch (const std::exception& e) {
        virtual_cam.reset();
        say(std::string("[Corvane] Virtual camera unavailable: ") + e.what() + " - running preview-only.");
    }
}

namespace {

// Runs the image library's calls of this process on the calling thread while
// it lives, and puts the earlier count of worker threads back after. The
// display loop's pictures are a few milliseconds of work a frame: worker
// threads would save no time there, and would spin after each call beside
// the stages.
class OneImageThread {
public:
    OneImageThread() : before_(cv::getNumThreads()) { cv::setNumThreads(1); }
    ~OneImageThread() { cv::setNumThreads(before_); }
    OneImageThread(const OneImageThread&) = delete;
    OneImageThread& operator=(const OneImageThread&) = delete;

private:
    int before_;
};

}  // namespace

void Corvane::run() {
    Module& mod = module();
    const OneImageThread one_image_thread;
    say("[Corvane] run() called");
    end_reason.clear();
    camera_pictures = 0;
    rows_lost = 0;
    // Every setting the session and its stages work with is read here, once,
    // and checked: a bad one stops the session before anything starts.
    const settings::SessionOptions options = settings::read_session_options();

    if (debug_views) open_debug_windows(*mod.windows);
    const std::string created_csv = create_session_file(options);
    const capture::CameraSource first_source = get_camera_source_callback();
    say("[Corvane] camera_source_index: " + first_source.text());

    auto s = std::make_unique<Session>(*this, mod);
    s->options = options;
    s->created_csv = created_csv;
    try {
        s->queues = make_session_queues(*mod.queues, options.macos);
        s->choose_camera();
        s->make_stages();
        s->start_workers();
        s->open_writer();
        s->meter = mod.util.create_meter_gradient(options.cam_height);
        s->set_loop_start_values();
        s->run_loop();
    } catch (...) {
        s->abort_session();
        throw;
    }

    // After a normal end: the writer first, then the rest of the shutdown.
    s->close_writer();
    try {
        s->shutdown();
    } catch (...) {
        s->abort_session();
        throw;
    }
}

}  // namespace session
