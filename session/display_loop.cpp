// The display loop: on every pass the newest camera frame gets the meter and
// goes to the window; a pass that also brings a result moves the meter,
// feeds the quality banner, publishes one frame to the virtual camera and
// sets the status label. The virtual camera takes the picture in the
// camera's BGR order and converts it once, at its own size; the window's
// preview is made only when a window is there to show it.
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "settings/constants.h"
#include "host/clock.h"
#include "host/textforms.h"
#include "session/session_state.h"

namespace session {

using settings::Constants;

namespace {

constexpr int kEscKey = 27;
const cv::Size kPreviewSize(960, 540);
// The readout while no camera picture comes, in the style of the face-loss
// readout.
constexpr const char* kNoCameraText = "No camera - readings paused";

// What the user knows each stage by.
std::string stage_name(const std::string& role) {
    if (role == processes::CaptureStage::ROLE) return "capture stage";
    if (role == processes::FaceStage::ROLE) return "face and skin stage";
    if (role == processes::PulseStage::ROLE) return "pulse and RSA stage";
    if (role == processes::OutputGate::ROLE) return "output gate";
    return "stage";
}

// How a worker process ended, from its exit code (minus the signal number
// for one ended by a signal).
std::string ending_text(const std::optional<int>& exitcode) {
    if (!exitcode) return "ended";
    if (*exitcode < 0) return "ended with signal " + std::to_string(-*exitcode);
    return "ended with exit status " + std::to_string(*exitcode);
}

// The window's preview, the picture fitted with its aspect kept; made only
// for a window that shows it (a session without one passes no frame
// callback).
cv::Mat preview(const cv::Mat& frame) { return session::letterbox(frame, kPreviewSize); }

void show_preview(const FrameCallback& show, const cv::Mat& frame) {
    if (show) show(preview(frame));
}

cv::Scalar bgr_scalar(const processes::BgrTriple& c) {
    return cv::Scalar(static_cast<double>(c[0]), static_cast<double>(c[1]), static_cast<double>(c[2]));
}

// A picture of the display record for a debug view; a blank one when the
// record came without it.
cv::Mat debug_picture(const std::optional<cv::Mat>& picture) {
    return picture ? *picture : processes::new_blank_image();
}

}  // namespace

bool record_pictures_shown(const Corvane& owner, const settings::SessionOptions& options) {
    return owner.debug_views && options.macos;
}

std::string Session::source_failure_text() const {
    if (!options.capture_source_file.empty()) return "cannot read video " + options.capture_source_file;
    return "cannot open camera " + camera_source.text();
}

void Session::set_loop_start_values() {
    host::Clock& clock = host::clock();
    scale = 0;
    marker_color = cv::Scalar(255, 255, 255);
    gradient_alpha = 1.0;
    meter_label.reset();
    debug_counter = 0;
    // Every period of the loop runs on the monotonic clock: a step of the
    // wall clock neither stops nor floods the summaries and the monitor.
    telemetry_last = clock.monotonic();
    stage_statistics.clear();
    camera_busy_message = "Camera busy \u2014 close other apps or switch them to Corvane Virtual Camera";
    capture_conditions_shown.clear();
    quality_banner = mod.util.WarningBannerState(options.banner_show_after_sec, options.banner_hide_after_sec);
    perf_monitor_started = clock.monotonic();
    perf_backlog_critical_since.reset();
    perf_warn_since.reset();
    perf_warn_shown = false;
    perf_critical_since.reset();
    perf_critical_depth.reset();
    monitored_queues = {{"P0->A", queues.analysis_frames.queue()},
                        {"PA->B", queues.skin_samples.queue()},
                        {"PB->C", queues.results.queue()},
                        {"PC->display", queues.logged_results.queue()}};
    queue_perf_state.clear();
    for (const auto& [label, queue] : monitored_queues) queue_perf_state[label] = {};
    watch = SessionWatch({options.stall_warn_sec, options.stall_end_sec, options.no_face_end_sec});
    last_camera_picture.reset();
    last_picture_size = cv::Size();
    camera_lost_shown = false;
}

void Session::run_loop() {
    for (;;) {
        debug_depth_line();
        drain_telemetry();
        const double now = host::clock().monotonic();
        telemetry_summary(now);
        if (performance_monitor(now)) return;
        if (session_watch(now)) return;
        // A stage that has ended cannot be replaced: this pass still shows
        // what it left, then the session ends through the usual shutdown.
        const bool stage_ended = check_workers();
        if (options.macos) {
            mac_pass();
        } else {
            windows_pass();
        }
        if (stage_ended) {
            stop_event->set();
            return;
        }
        if (stop_test()) return;
    }
}

bool Session::check_workers() {
    for (host::Process* worker : workers()) {
        if (worker == nullptr || mod.workers->is_alive(*worker)) continue;
        const std::string role = worker->role();
        const std::optional<int> exitcode = mod.workers->exitcode(*worker);
        // The capture stage ends by itself with success only when it has
        // given up on its source: say which source, not "exit status 0".
        std::string how = ending_text(exitcode);
        if (role == processes::CaptureStage::ROLE && exitcode == 0) how = "ended: " + source_failure_text();
        owner.end_reason = stage_name(role) + " (" + role + ") " + how;
        stage_died = true;
        say("[Corvane] " + owner.end_reason + "; ending the session");
        return true;
    }
    return false;
}

template <typename T>
std::optional<T> Session::newest_item(processes::Channel<T>& channel) {
    std::optional<T> kept;
    try {
        // Until the queue is empty: the writer may still be moving items in
        // while the older ones are dropped.
        while (!channel.empty())
            if (std::optional<T> newest = channel.get_newest_nowait()) kept = std::move(newest);
    } catch (const host::Empty&) {
    } catch (const host::DecodeError&) {
        throw;  // a message of another kind: its sender's fault, not the queue's
    } catch (const std::exception& e) {
        report_damaged(*channel.queue(), e);
    }
    return kept;
}

template <typename T>
std::optional<T> Session::next_item(processes::Channel<T>& channel) {
    try {
        if (!channel.empty()) return channel.get();
    } catch (const host::Empty&) {
    } catch (const host::DecodeError&) {
        throw;
    } catch (const std::exception& e) {
        report_damaged(*channel.queue(), e);
    }
    return std::nullopt;
}

void Session::report_damaged(host::PipelineQueue& queue, const std::exception& e) {
    // Once per queue: the queue stays damaged, and the stage that damaged
    // it has ended, which ends the session at the next pass.
    if (!damaged_queues.insert(&queue).second) return;
    say("[Corvane] discarding damaged queue contents: " + failure_repr(e));
}

bool Session::stop_test() {
    const int key = mod.windows->wait_key(1);
    if (key == kEscKey || owner.stop_button_event->is_set()) {
        stop_event->set();
        return true;
    }
    return false;
}

std::optional<cv::Mat> Session::newest_frame(double busy_sleep) {
    std::optional<processes::CaptureMessage> latest_item = newest_item(queues.camera_frames);
    if (!latest_item) {
        watch_camera_silence(host::clock().monotonic());
        host::clock().sleep(0.005);
        return std::nullopt;
    }
    watch.camera_frame(host::clock().monotonic());
    processes::CaptureMessage& item = *latest_item;
    if (!item.ret || !item.frame) {
        // The busy text tells what happened: no silence is counted after it.
        last_camera_picture.reset();
        owner.update_label_callback(camera_busy_message);
        if (busy_sleep > 0) host::clock().sleep(busy_sleep);
        return std::nullopt;
    }
    ++owner.camera_pictures;
    last_camera_picture = host::clock().monotonic();
    last_picture_size = item.frame->size();
    camera_lost_shown = false;
    return std::move(item.frame);
}

void Session::watch_camera_silence(double now) {
    if (pause_event && pause_event->is_set()) {
        // A paused session sends no pictures: its silence counts from the resume.
        if (last_camera_picture) last_camera_picture = now;
        return;
    }
    if (camera_lost_shown || !last_camera_picture || now - *last_camera_picture < options.camera_lost_sec) return;
    camera_lost_shown = true;
    // Until the next result, the meter shows no reading: the pictures that
    // come back first get this label, not the numbers of before the loss.
    meter_label = session::MeterLabel{{kNoCameraText}, false};
    gradient_alpha = 0.0;
    cv::Mat picture(last_picture_size.empty() ? cv::Size(static_cast<int>(options.virtual_cam_width),
                                                         static_cast<int>(options.virtual_cam_height))
                                              : last_picture_size,
                    CV_8UC3, cv::Scalar::all(0));
    picture = overlay_with_last_values(picture, false);
    if (options.show_quality_banner) picture = mod.util.add_warning_banner(picture, kNoCameraText);
    if (virtual_cam) virtual_cam->send_bgr(picture);
    if (owner.websocket_server) owner.websocket_server->send_frame(picture);
    show_preview(owner.update_frame_callback, picture);
    if (owner.debug_views) mod.windows->show("Camera", picture);
    owner.update_label_callback(kNoCameraText);
}

cv::Mat Session::overlay_with_last_values(cv::Mat& frame, bool keep_raw) {
    // The frame was decoded for this pass alone: unless its unmarked pixels
    // are still to be sent, the meter is drawn into it instead of a copy.
    cv::Mat out = keep_raw ? frame.clone() : frame;
    mod.util.draw_meter_overlay(out, scale, meter.gradient, meter.meter_height, meter.meter_width, marker_color,
                                gradient_alpha, meter_label);
    return out;
}

void Session::windows_pass() {
    std::optional<cv::Mat> frame = newest_frame(0.0);
    if (!frame) return;
    cv::Mat& latest_frame = *frame;

    const std::optional<processes::ResultMessage> latest_c = newest_item(queues.logged_results);
    if (!latest_c) {
        // Without a result only the window, the frame server and the debug
        // view show the frame: with none of them nothing is drawn.
        if (!owner.update_frame_callback && !owner.websocket_server && !owner.debug_views) return;
        const cv::Mat frame_with_overlay = overlay_with_last_values(latest_frame, false);
        if (owner.websocket_server) {
            say("[Corvane DEBUG] About to call websocket_server.send_frame() - early path");
            owner.websocket_server->send_frame(frame_with_overlay);
        }
        show_preview(owner.update_frame_callback, frame_with_overlay);
        if (owner.debug_views) mod.windows->show("Camera", frame_with_overlay);
        return;
    }

    const processes::ResultMessage& result = *latest_c;
    const bool send_raw = owner.overlay_toggle_button_event->is_set() && (virtual_cam || owner.websocket_server);
    const cv::Mat frame_with_overlay = result_steps(latest_frame, send_raw, result);
    const cv::Mat& sent_frame = send_raw ? latest_frame : frame_with_overlay;
    if (virtual_cam) {
        virtual_cam->send_bgr(sent_frame);
        virtual_cam->sleep_until_next_frame();
    }
    if (owner.websocket_server) {
        say("[Corvane DEBUG] About to call websocket_server.send_frame() - processC path");
        owner.websocket_server->send_frame(sent_frame);
    }
    show_preview(owner.update_frame_callback, frame_with_overlay);
    set_status(result.phys_data_dict, virtual_cam ? "" : " (Not Streaming)");
}

void Session::mac_pass() {
    std::optional<cv::Mat> latest_frame = newest_frame(0.01);
    if (!latest_frame) return;
    cv::Mat& frame = *latest_frame;
    // This pass serves the frame server without asking whether there is
    // one: a macOS session always has one from its construction.
    auto server = [this]() -> session::WebSocketFrameServer& {
        if (!owner.websocket_server) throw std::runtime_error("the session has no frame server");
        return *owner.websocket_server;
    };

    const std::optional<processes::ResultMessage> next_c = next_item(queues.logged_results);
    if (!next_c) {
        const bool send_raw = owner.overlay_toggle_button_event->is_set();
        const cv::Mat frame_with_overlay = overlay_with_last_values(frame, send_raw);
        const cv::Mat& broadcast_frame = send_raw ? frame : frame_with_overlay;
        server().send_frame(broadcast_frame);
        show_preview(owner.update_frame_callback, frame_with_overlay);
        if (owner.debug_views) mod.windows->show("Camera", frame_with_overlay);
        return;
    }

    const processes::ResultMessage& result = *next_c;
    const bool send_raw = owner.overlay_toggle_button_event->is_set();
    const cv::Mat frame_with_overlay = result_steps(frame, send_raw, result);
    const cv::Mat& broadcast_frame = send_raw ? frame : frame_with_overlay;
    server().send_frame(broadcast_frame);
    if (virtual_cam) {
        virtual_cam->send_bgr(broadcast_frame);
        virtual_cam->sleep_until_next_frame();
    }
    if (owner.debug_views) {
        const processes::DisplayRecord& display_dict = result.display_dict;
        mod.windows->show("Camera", frame_with_overlay);
        mod.windows->show("Face", debug_picture(display_dict.face));
        mod.windows->show("Mask", debug_picture(display_dict.mask));
        mod.windows->show("Corvane Output", debug_picture(display_dict.corvane_output));
    }
    show_preview(owner.update_frame_callback, frame_with_overlay);
    const bool preview_only = !virtual_cam && !owner.websocket_server;
    set_status(result.phys_data_dict, preview_only ? " (Preview only)" : "");
}

cv::Mat Session::result_steps(cv::Mat& frame, bool keep_raw, const processes::ResultMessage& result) {
    const processes::MeasurementRecord& data_dict = result.phys_data_dict;
    const processes::DisplayRecord& display_dict = result.display_dict;

    // Opacity: the meter fades while the data is bad and returns with good data.
    gradient_alpha += display_dict.bad_data ? -0.05 : 0.05;
    if (!(gradient_alpha > 0.0)) gradient_alpha = 0.0;
    if (!(gradient_alpha < 1.0)) gradient_alpha = 1.0;

    quality_banner->set_pulse_quality(display_dict.pulse_quality_state, display_dict.pulse_quality_cause);
    const bool multiple_faces = data_dict.face_count.known() && data_dict.face_count.value() > 1;
    const double t = host::clock().monotonic();
    watch.result(t, data_dict.time, data_dict.face_count.known() && data_dict.face_count.value() > 0);
    quality_banner->update(t, display_dict.bad_data, data_dict.bad_face, data_dict.bad_ibi, data_dict.bad_rsa,
                           multiple_faces);

    scale = display_dict.scale;
    marker_color = bgr_scalar(display_dict.marker_color);
    meter_label = mod.util.build_meter_label(data_dict, display_dict);
    cv::Mat frame_with_overlay = overlay_with_last_values(frame, keep_raw);
    if (options.show_quality_banner) {
        frame_with_overlay = mod.util.add_warning_banner(frame_with_overlay, quality_banner->message());
    }
    return frame_with_overlay;
}

void Session::set_status(const processes::MeasurementRecord& data_dict, const std::string& suffix) {
    const char* text = "Live";
    if (std::isnan(data_dict.pulse_amplitude)) {
        text = "Setting Up";
    } else if (std::isnan(data_dict.rsa_mag)) {
        text = "Collecting Pulses";
    } else if (!data_dict.color_red.known()) {
        text = "Creating Baseline";
    }
    owner.update_label_callback(text + suffix);
}

}  // namespace session
