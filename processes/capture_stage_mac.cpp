// The capture stage's macOS camera: the source by index or unique id, the
// start and its refusals, the baseline frame, contention with another
// application and the recovery from it, and the sensor line.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/textforms.h"
#include "host/value.h"
#include "processes/capture_stage_running.h"
#include "processes/debug_views.h"
#include "processes/messages.h"

namespace processes {

using namespace capture_parts;

namespace {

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

// Width comes first, so a 1280 by 720 frame reads "(1280, 720)", and a size that is not known yet
// reads "None". The contention line uses this form; the other messages use size_text, which gives
// "1280x720".
std::string dims_text(const std::optional<Dims>& d) {
    if (!d) return "None";
    return "(" + std::to_string(d->width) + ", " + std::to_string(d->height) + ")";
}

}  // namespace

// ---------------------------------------------------------------- start-up

int CaptureStage::Running::resolve_mac_source() {
    const capture::CameraSource& requested = w_.camera_source;
    say_module("Requested camera source: " + requested.text() + " (" + requested.kind_name() + ")");
    if (!requested.is_index()) {
        // A unique id that matches no device does not stop the start: index 0 is used instead, and
        // the messages are the only trace of the change.
        const std::optional<std::int64_t> index = mac_cam_->get_cv2_index_from_uid(requested.identifier);
        if (!index) {
            say_module("UID resolution failed, falling back to 0");
            return 0;
        }
        say_module("UID resolved -> cv2 index " + std::to_string(*index));
        return static_cast<int>(*index);
    }
    // The user's number counts devices in AVFoundation's order, which need not be OpenCV's order,
    // so it is converted even though it is already an index.
    const std::optional<std::int64_t> index = mac_cam_->cv2IndexFromAVFIndex(*requested.index);
    if (!index) {
        say_module("AVF->cv2 conversion failed, falling back to 0");
        return 0;
    }
    say_module("AVF index " + requested.text() + " -> cv2 index " + std::to_string(*index));
    return static_cast<int>(*index);
}

bool CaptureStage::Running::start_mac_camera() {
    mac_cam_ = capture::make_mac_camera();
    mac_cam_->list_devices();
    // The answer replaces the user's choice, so from here on the source is an index whatever form
    // it was given in. The next line relies on that when it dereferences the index.
    w_.camera_source = resolve_mac_source();
    mac_cam_->select_device_from_cv2_index(*w_.camera_source.index);

    // Asked before the camera is configured or started, so that a device another application holds
    // is left with its settings as they are.
    if (mac_cam_->is_in_use_by_another_app()) {
        say("Camera busy before capture start");
        give_up();
        return false;
    }
    capture::configure_camera(*mac_cam_, true, w_.camera_source);
    if (!mac_cam_->start_capture()) {
        say("ERROR: Failed to start MacCamera capture");
        give_up();
        return false;
    }
    say("MacCamera capture started successfully");

    capture::CaptureReport capture_report;
    try {
        // A failed lock is reported but does not end the start: capture is already running, and
        // the health report below is made from whatever the lock had filled in by then.
        capture::lock_external_camera(*mac_cam_, capture_report, true);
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
    // The interval is the inverse of the rate: at 30 frames a second it is about 0.033 s.
    // acquire_mac_frame paces itself by it, so it has to be set before the first pass.
    target_frame_interval_ = 1.0 / camera_rate(w_.options);
    last_frame_time_ = mono();
    expected_dims_.reset();
    contended_ = false;
    last_recovery_attempt_ = 0.0;

    const double baseline_deadline = mono() + 2.0;
    while (mono() < baseline_deadline) {
        // A stop request ends the wait early, so that shutting down does not have to sit out the
        // two seconds.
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
    // Having no baseline is not a failure. The expected size stays empty, and acquire_mac_frame
    // takes it from the first frame that arrives later, though without saving a snapshot.
    if (!expected_dims_) say("WARNING: No baseline frame available yet");
}

// ---------------------------------------------------------------- pass

CaptureStage::Running::Pass CaptureStage::Running::acquire_mac_frame(cv::Mat& frame) {
    const double current_time = mono();
    const double elapsed = current_time - last_frame_time_;
    // Sleeps only for what is left of the interval: with 0.033 s wanted and 0.010 s gone, it waits
    // 0.023 s. A pass that is already late does not wait.
    if (elapsed < target_frame_interval_) pause_for(target_frame_interval_ - elapsed);
    // The clock is read again because the sleep has moved it on. The next interval counts from
    // here, so time lost in a slow pass is not made up by faster ones.
    last_frame_time_ = mono();

    std::optional<cv::Mat> got = mac_cam_->get_frame();
    const bool ret = got && !got->empty();
    std::optional<Dims> frame_dims;
    if (ret) frame_dims = dims_of(*got);
    if (!expected_dims_ && frame_dims) expected_dims_ = frame_dims;

    const bool in_use_elsewhere = mac_cam_->is_in_use_by_another_app();
    // The order of the tests matters: both sizes are known to be present before they are
    // dereferenced. Without a frame there is no mismatch, so a silent camera alone does not count
    // as contention.
    const bool dims_mismatch = ret && expected_dims_ && !(*frame_dims == *expected_dims_);
    const bool should_contend = in_use_elsewhere || dims_mismatch;
    // Only the change into contention is printed, not each pass spent in it. The flag then stays
    // set even if the next frame looks right; within the loop's passes only a successful
    // attempt_recovery clears it.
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
    // Copying a cv::Mat shares the pixels and counts the reference, so the caller's frame stays
    // valid after the local optional is gone.
    frame = *got;
    return Pass::Frame;
}

// While another application holds the camera nothing goes downstream: the
// display loop is told the camera is busy, and frames the face and skin
// stage has not taken are dropped.
void CaptureStage::Running::contended_pass() {
    // Emptying the queue first makes room for the marker and keeps the display loop from working
    // through old frames before it sees it. If the put still fails, the next contended pass puts
    // the marker again.
    drain(*w_.camera_frames.queue());
    try {
        w_.camera_frames.put_nowait(CAMERA_UNAVAILABLE);
    } catch (const std::exception&) {
    }
    drain(*w_.analysis_frames.queue());
    const double t = mono();
    // The second is counted from the start of an attempt, not from its end. An attempt begun at
    // 10.0 that waits its full second ends at about 11.0, so the next pass may try again at once.
    if (t - last_recovery_attempt_ >= 1.0) attempt_recovery(t);
    last_good_frame_time_ = mono();  // contention is reported on its own
    pause_for(0.01);
}

void CaptureStage::Running::attempt_recovery(double started) {
    last_recovery_attempt_ = started;
    say("Attempting camera recovery...");
    try {
        // An error while stopping is only reported; the restart below is tried all the same.
        mac_cam_->stop_capture();
    } catch (const std::exception& e) {
        say(std::string("Recovery stop_capture error: ") + e.what());
    }
    bool recovered = false;
    try {
        if (mac_cam_->start_capture()) {
            // Waits up to one second for a frame, and holds up the stage's loop meanwhile. A stop
            // request breaks the wait.
            const double recovery_deadline = mono() + 1.0;
            while (mono() < recovery_deadline) {
                if (w_.stop_event->is_set()) break;
                const std::optional<cv::Mat> candidate = mac_cam_->get_frame();
                if (candidate && !candidate->empty()) {
                    const Dims candidate_dims = dims_of(*candidate);
                    // A frame alone does not prove that the camera is free, so the other
                    // application must also have let go. The size of this frame becomes the
                    // expected one; otherwise a camera that came back in another mode would be
                    // taken for contended again on the next pass.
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
    // Without a recovery the flag stays set, so contended_pass goes on sending the marker and
    // tries again later.
    if (recovered) {
        contended_ = false;
        say("Camera recovery succeeded (" + size_text(*expected_dims_) + ")");
    }
}

void CaptureStage::Running::log_mac_frame(const cv::Mat& frame) {
    // Prints on frame counts that are exact multiples of the rate: 30, 60, 90 at 30 a second. A
    // rate of 7.5 gives 15, 30, 45, since 7.5 itself is no frame count.
    if (std::fmod(static_cast<double>(frame_count_), camera_rate(w_.options)) != 0.0) return;
    const host::Value metadata = mac_cam_->get_metadata();
    const std::string count = std::to_string(frame_count_);
    const std::string size = size_text(dims_of(frame));
    if (!metadata.truthy()) {
        host::print_line("Frame: " + count + " | " + size + " | No metadata");
        return;
    }
    try {
        // Thrown to the handler below, so that metadata of the wrong kind costs one error line and
        // does not end the loop.
        if (!metadata.is_dict())
            throw host::WrongKind("sensor values are a " + type_name(metadata) + ", not a map");
        const host::Dict& m = metadata.as_dict();
        // A key that is missing shows as "0", so a zero in the line can also mean that the camera
        // did not give the value.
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

}  // namespace processes
