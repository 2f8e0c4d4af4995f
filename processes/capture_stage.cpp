// The camera capture stage: opens the camera, then hands every frame to the
// display loop (direct queue) and a reduced copy to the face and skin stage
// (analysis queue) until the session stops.
//
// Two branches, chosen by IS_MACOS (read once when the stage starts; a
// worker's settings do not change while it runs): the OpenCV capture with
// its backend probe and black-frame check (capture_stage_opencv.cpp), and
// the macOS camera with its contention handling (capture_stage_mac.cpp).
// The camera is reached through capture::capture_factory() and
// capture::make_mac_camera(). All time and every sleep come from host::clock():
// pacing, deadlines and rates from its monotonic time, which a change of the
// wall clock does not move; console time stamps from the wall clock.
#include <cxxabi.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "host/textforms.h"
#include "processes/capture_stage_running.h"
#include "processes/messages.h"
#include "processes/telemetry.h"

namespace processes {

using namespace capture_parts;

namespace {

// Frames waiting for the display loop beyond which a new one is not handed
// to it (it shows only the newest).
constexpr std::int64_t kDirectBacklog = 3;

}  // namespace

namespace capture_parts {

// "<kind>: <message>" of a failure, the kind demangled.
std::string describe(const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string text = (status == 0 && name != nullptr) ? name : typeid(e).name();
    std::free(name);
    return text + ": " + e.what();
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

}  // namespace capture_parts

CaptureStage::Running::Running(CaptureStage& w)
    : w_(w),
      passes_(StageControl{w.pause_event, w.stop_event, w.telemetry.queue(), w.options.telemetry.interval_sec},
              {w.camera_frames.queue(), w.analysis_frames.queue(), w.telemetry.queue()},
              "Process0Worker.run() - Process0 is paused.") {}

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

void CaptureStage::Running::report_capture_health(const capture::CaptureReport& capture_report) {
    if (!capture_report.dark_scene.value_or(false)) return;
    CaptureHealth health{.condition = "dark_scene", .severity = "info"};
    health.warmup_gain = capture_report.warmup_gain;
    publish_runtime_telemetry(w_.telemetry, w_.options.telemetry.enabled, health);
}

// ---------------------------------------------------------------- loop

void CaptureStage::Running::loop() {
    stall_warning_sec_ = w_.options.stall_warning_sec;
    read_retry_sec_ = w_.options.read_retry_sec;
    lost_after_sec_ = w_.options.camera_lost_sec;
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
    } else if (camera_ && camera_->read(frame) && !frame.empty()) {
        return true;
    }
    on_missing_frame();
    return false;
}

void CaptureStage::Running::on_missing_frame() {
    const double elapsed = mono() - last_good_frame_time_;
    if (!lost_ && elapsed >= lost_after_sec_) {
        lost_ = true;
        next_reopen_ = mono();
        say("WARNING: camera lost (index=" + w_.camera_source.text() + "): no frame for " + host::fixed(elapsed, 1) +
            " s; the readings pause until it delivers again");
    }
    // A video file that ended is not opened again: it would start over.
    if (lost_ && !macos_ && !video_file_ && mono() >= next_reopen_) {
        next_reopen_ = mono() + lost_after_sec_;
        reopen_camera();
    }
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
    if (stalled_ || lost_) {
        stalled_ = lost_ = false;
        say("camera delivering frames again (index=" + w_.camera_source.text() + ")");
    }
    last_good_frame_time_ = mono();
}

namespace {

// Linear interpolation at an odd whole factor that divides the frame places
// every pixel of the copy on the centre of its block of the frame, where the
// interpolation is that one pixel: copied directly, it costs a third of the
// resize (a 1920x1080 camera at the default factor of 3).
bool copy_block_centres(const cv::Mat& frame, double factor, cv::Mat& out) {
    const int k = static_cast<int>(factor);
    if (k != factor || k % 2 == 0 || frame.type() != CV_8UC3 || frame.cols % k != 0 || frame.rows % k != 0)
        return false;
    out.create(frame.rows / k, frame.cols / k, CV_8UC3);
    const int centre = k / 2;
    for (int y = 0; y < out.rows; ++y) {
        const cv::Vec3b* from = frame.ptr<cv::Vec3b>(k * y + centre) + centre;
        cv::Vec3b* to = out.ptr<cv::Vec3b>(y);
        for (int x = 0; x < out.cols; ++x) to[x] = from[k * x];
    }
    return true;
}

}  // namespace

const cv::Mat& CaptureStage::Running::analysis_copy(const cv::Mat& frame) {
    const int interpolation = w_.options.analysis_downscale_area ? cv::INTER_AREA : cv::INTER_LINEAR;
    if (!(w_.options.analysis_downscale_factor > 1)) return frame;
    const double f = w_.options.analysis_downscale_factor;
    if (interpolation == cv::INTER_LINEAR && copy_block_centres(frame, f, analysis_)) return analysis_;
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

// ---------------------------------------------------------------- end

void CaptureStage::Running::clean_up() {
    say("Process0 ending...");
    passes_.release();
    if (macos_) {
        mac_cam_->stop_capture();
        say("MacCamera capture stopped");
    } else if (camera_) {
        capture::restore_camera_defaults(*camera_, false);
        camera_->release();
        say("Camera released");
    }
    say("Process0 ended.");
}

void CaptureStage::run() { Running(*this).run(); }

}  // namespace processes
