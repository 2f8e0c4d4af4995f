// The capture stage's run, shared by its parts: capture_stage.cpp (the
// start, the loop and the hand-off of frames, the end), capture_stage_opencv.cpp
// (the camera through OpenCV: backend probe, black frames, the camera's
// mode) and capture_stage_mac.cpp (the macOS camera and its contention).
// Only those three include it.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "capture/camera_capture.h"
#include "capture/camera_control.h"
#include "capture/mac_camera.h"
#include "host/clock.h"
#include "host/console.h"
#include "host/counted_queue.h"
#include "processes/stages.h"

namespace processes {
namespace capture_parts {

inline void say(const std::string& text) { host::print_line("Process0Worker.run() - " + text); }
inline void say_module(const std::string& text) { host::print_line("processes.Process0Worker.run() - " + text); }

inline double now() { return host::clock().time(); }
inline double mono() { return host::clock().monotonic(); }
inline void pause_for(double seconds) { host::clock().sleep(seconds); }

// "<kind>: <message>" of a failure, the kind demangled.
std::string describe(const std::exception& e);

struct Dims {
    int width = 0;
    int height = 0;
    bool operator==(const Dims&) const = default;
};

inline Dims dims_of(const cv::Mat& frame) { return Dims{frame.cols, frame.rows}; }

inline std::string size_text(const Dims& d) { return std::to_string(d.width) + "x" + std::to_string(d.height); }

// Takes every item off `q` without blocking; a take that fails (the other
// side took the last one first) ends the emptying. Returns how many it took.
int drain(host::PipelineQueue& q);

// CAM_FPS, checked.
double camera_rate(const settings::CaptureOptions& options);

struct Counts {
    std::int64_t captured = 0;
    std::int64_t pipeline_enqueued = 0;
    std::int64_t pipeline_dropped = 0;
    std::int64_t direct_enqueued = 0;
    std::int64_t direct_dropped = 0;
};

}  // namespace capture_parts

// One run of the stage: the state that run() keeps for its life.
class CaptureStage::Running {
public:
    explicit Running(CaptureStage& w);
    void run();

private:
    enum class Pass { Frame, NoFrame, Contended };

    // Opening (OpenCV).
    bool open_opencv_camera();
    capture::CapturePtr open_with_backend(int backend);
    bool looks_black(capture::Capture& cam, int samples = 5, double threshold = 5.0);
    // Asks the camera for the options' mode (a video file has none).
    void request_mode();
    // Lets the lost camera go and opens it again, as it was opened.
    void reopen_camera();
    // Opening (macOS).
    bool start_mac_camera();
    int resolve_mac_source();
    void wait_for_baseline();
    // Both.
    void give_up();
    void report_capture_health(const capture::CaptureReport& capture_report);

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
    capture_parts::Counts counts_;
    // The reduced copy of the frame for the face stage, made in the same
    // memory every time (a put has copied it by the time it is made again).
    cv::Mat analysis_;

    // OpenCV branch.
    std::int64_t requested_index_ = 0;
    capture::CapturePtr camera_;               // none while a lost camera could not be opened again
    std::optional<int> selected_backend_;  // none: opened without a backend
    bool video_file_ = false;              // a video file stands in for the camera
    double target_period_ = 0.0;
    double next_due_ = 0.0;

    // macOS branch.
    std::unique_ptr<capture::MacCamera> mac_cam_;
    double target_frame_interval_ = 0.0;
    double last_frame_time_ = 0.0;
    std::optional<capture_parts::Dims> expected_dims_;
    bool contended_ = false;
    double last_recovery_attempt_ = 0.0;

    // A camera that stops delivering is reported, and retried at a gentle
    // pace instead of at full speed.
    double stall_warning_sec_ = 5.0;
    double read_retry_sec_ = 0.01;
    double last_good_frame_time_ = 0.0;
    bool stalled_ = false;
    // A camera silent for CAMERA_LOST_SEC is lost: reported by name and
    // (OpenCV) opened again at that interval until it delivers.
    double lost_after_sec_ = 3.0;
    bool lost_ = false;
    double next_reopen_ = 0.0;
};

}  // namespace processes
