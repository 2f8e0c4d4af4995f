// The capture stage's camera through OpenCV: the requested index, the
// backends probed in turn (CORVANE_CAPTURE_BACKEND), the black-frame check,
// the fallback, and the camera's line every thirtieth frame.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include "host/text.h"
#include "host/textforms.h"
#include "processes/capture_stage_running.h"

namespace processes {

using namespace capture_parts;

namespace {

// Highest device index the stage opens: OpenCV reads an index of 100 or more
// given without a backend as a backend number plus a device index.
constexpr std::int64_t kMaxCameraIndex = 99;

std::string backend_text(int backend) {
    switch (backend) {
        case cv::CAP_DSHOW: return "DSHOW";
        case cv::CAP_MSMF: return "MSMF";
        case cv::CAP_ANY: return "ANY";
        default: return std::to_string(backend);
    }
}

// The backends to probe, from CORVANE_CAPTURE_BACKEND.
std::vector<int> backends_to_probe() {
    // An unset variable counts as an empty word. That, like a word not listed here, leads to all
    // three backends, while a known word narrows the probe to one. Letter case does not matter:
    // "msmf" works as "MSMF" does.
    const char* env = std::getenv("CORVANE_CAPTURE_BACKEND");
    std::string word(host::trim_blanks(env != nullptr ? env : ""));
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

// An index of 2 gives {2, true, true}, 100 gives {100, true, false}, and text that is not a whole
// number gives {0, false, true}. The caller refuses the second and goes on with index 0, after a
// warning, for the third.
RequestedIndex resolve_index(const capture::CameraSource& source) {
    const std::optional<std::int64_t> value =
        source.is_index() ? source.index : host::decimal_integer(source.identifier);
    if (!value) return RequestedIndex{0, false, true};
    return RequestedIndex{*value, true, *value >= 0 && *value <= kMaxCameraIndex};
}

}  // namespace

// Needs requested_index_ to be set and checked, since the cast relies on its being 0 to 99. A
// capture that exists but is not open is returned as null, so the caller has one case to test.
capture::CapturePtr CaptureStage::Running::open_with_backend(int backend) {
    capture::CapturePtr cam =
        capture::capture_factory().open(static_cast<int>(requested_index_), backend);
    if (cam && cam->isOpened()) return cam;
    return nullptr;
}

// Averages the brightness of the frames that did arrive; failed reads are left out of the average.
// Readings of 2, 4 and 3 give 3, which is below 5 and so black. If no read succeeds the answer is
// also black, which makes the probe pass over a backend that opens but delivers nothing.
bool CaptureStage::Running::looks_black(capture::Capture& cam, int samples, double threshold) {
    int ok_frames = 0;
    double bright_sum = 0.0;
    for (int i = 0; i < samples; ++i) {
        cv::Mat frame;
        if (!cam.read(frame) || frame.empty()) continue;
        ++ok_frames;
        bright_sum += capture::mean_brightness(frame);
        pause_for(0.02);
    }
    if (ok_frames == 0) return true;
    return bright_sum / ok_frames < threshold;
}

// Tries the backends in order and keeps the first that opens, takes its configuration and shows a
// picture that is not black. Only if none does is the index opened without a backend.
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
    // From here on the source holds the plain index, so configuring and reopening work with the
    // number used and not with the text the user gave.
    w_.camera_source = requested_index_;
    const std::string index_text = std::to_string(requested_index_);
    say("requested camera index=" + index_text);

    capture::CaptureReport capture_report;
    std::string selected_backend_name;
    for (int backend : backends_to_probe()) {
        const std::string name = backend_text(backend);
        say("trying index=" + index_text + ", backend=" + name);
        // Declared outside the try so that the handler can still release a camera that opened and
        // then failed in a later step.
        capture::CapturePtr probe;
        try {
            probe = open_with_backend(backend);
            if (!probe) {
                say("open failed index=" + index_text + ", backend=" + name);
                continue;
            }
            // Each attempt fills its own report, and only the chosen camera's is moved out, so
            // that the health report says nothing of rejected backends.
            capture::CaptureReport report;
            probe = capture::configure_camera(probe, true, w_.camera_source, w_.camera_profile, report);
            if (!probe) throw std::runtime_error("configure_camera returned no capture");
            if (looks_black(*probe)) {
                say("black frames index=" + index_text + ", backend=" + name);
                // The device is let go before the next backend tries to open the same index.
                probe->release();
                continue;
            }
            camera_ = probe;
            selected_backend_ = backend;
            selected_backend_name = name;
            capture_report = std::move(report);
            break;
        } catch (const std::exception& e) {
            say("exception while probing camera:\n" + describe(e));
            if (probe) {
                try {
                    // A failure to release is swallowed so that the remaining backends still get
                    // their turn.
                    probe->release();
                } catch (...) {
                }
            }
        }
    }

    // The black check is not repeated here, so a camera in a dark room or behind a closed cover,
    // refused by each backend above, can still be used. selected_backend_ stays empty, and
    // reopen_camera then opens without a backend too.
    if (!camera_) {
        w_.camera_source = requested_index_;
        say("fallback open with default backend on index=" + index_text);
        camera_ = capture::capture_factory().open(static_cast<int>(requested_index_));
        if (camera_ && camera_->isOpened()) {
            camera_ = capture::configure_camera(camera_, true, w_.camera_source, w_.camera_profile, capture_report);
            selected_backend_name = "DEFAULT";
        }
    }
    // Tested again because the fallback may have given nothing, a capture that is not open, or a
    // null from configure_camera.
    if (!camera_ || !camera_->isOpened()) {
        say("ERROR: failed to open camera (requested index=" + index_text + ")");
        give_up();
        return false;
    }
    say("camera opened index=" + index_text + ", backend=" + selected_backend_name);
    // Has to be known before request_mode runs, which returns at once for a video file.
    video_file_ = camera_->backend_name() == "FILE";
    request_mode();
    report_capture_health(capture_report);
    return true;
}

void CaptureStage::Running::request_mode() {
    if (video_file_) return;
    const capture::CameraMode wanted{static_cast<int>(w_.options.camera_width), static_cast<int>(w_.options.camera_height),
                                 w_.options.camera_fps, "MJPG"};
    capture::request_camera_mode(*camera_, wanted, true, w_.camera_source);
}

void CaptureStage::Running::reopen_camera() {
    if (camera_) {
        // Puts back what the configuration changed, where the camera still
        // answers, and lets the device go, so that it can be opened afresh.
        try {
            camera_->release();
        } catch (const std::exception& e) {
            say("exception while letting the lost camera go:\n" + describe(e));
        }
        // Done even when the release threw, so that the old capture is not kept if the opening
        // below fails.
        camera_.reset();
    }
    const int index = static_cast<int>(requested_index_);
    capture::CapturePtr again =
        selected_backend_ ? capture::capture_factory().open(index, *selected_backend_) : capture::capture_factory().open(index);
    // camera_ stays null here, which marks the camera as still lost. The black check is not made
    // on this path.
    if (!again || !again->isOpened()) return;
    try {
        capture::CaptureReport report;
        camera_ = capture::configure_camera(again, true, w_.camera_source, w_.camera_profile, report);
        request_mode();
    } catch (const std::exception& e) {
        say("exception while opening the lost camera again:\n" + describe(e));
        // request_mode can throw after camera_ was already set. Clearing it keeps a
        // half-configured camera from being read as a working one, and the device is then let go
        // through the handle that opened it.
        camera_.reset();
        try {
            again->release();
        } catch (...) {
        }
    }
}

void CaptureStage::Running::log_opencv_frame(const cv::Mat& frame) {
    // Reading the properties may throw; the handler turns that into a line of its own, so a failed
    // reading does not cost the frame.
    try {
        const double exposure = camera_->get(cv::CAP_PROP_EXPOSURE);
        const double gain = camera_->get(cv::CAP_PROP_GAIN);
        const double brightness = capture::mean_brightness(frame);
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

}  // namespace processes
