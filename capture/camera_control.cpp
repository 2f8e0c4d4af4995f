/*
 * Readies a camera for measuring and undoes it afterwards. configure_camera() reads warm-up
 * frames, records brightness and gain in the report, then holds exposure and white balance and
 * caps the gain. Those writes go through change(), which stores each earlier value on the capture,
 * and restore_camera_defaults() works through that list backwards. request_camera_mode()
 * negotiates size, rate and frame form separately and stores nothing for restoring. The MacCamera
 * functions judge the scene from sensor metadata instead of pixels.
 */
#include "capture/camera_control.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <opencv2/videoio.hpp>

#include "settings/constants.h"
#include "host/console.h"
#include "host/textforms.h"

namespace capture {
namespace {

const char* control_name(int prop) {
    switch (prop) {
        case cv::CAP_PROP_AUTO_EXPOSURE: return "auto exposure";
        case cv::CAP_PROP_EXPOSURE: return "exposure";
        case cv::CAP_PROP_AUTO_WB: return "auto white balance";
        case cv::CAP_PROP_WB_TEMPERATURE: return "white balance temperature";
        case cv::CAP_PROP_GAIN: return "gain";
        default: return "property";
    }
}

// The value that switches automatic exposure off, by backend (each backend
// has its own scale); none where it is not known, and then the automatic
// exposure is left alone.
std::optional<double> manual_exposure_value(const std::string& backend) {
    if (backend == "V4L2") return 1.0;  // V4L2_EXPOSURE_MANUAL
    if (backend == "DSHOW") return 0.25;
    // Any other backend, "FILE" for one, gets none, which makes lock_exposure() give up before it
    // writes anything.
    return std::nullopt;
}

// A backend answers -1 (V4L2) or NaN for a control the camera lacks.
std::optional<double> read_control(const Capture& cam, int prop) {
    const double v = cam.get(prop);
    if (!std::isfinite(v)) return std::nullopt;
    // The sign means a missing control on V4L2 alone: DirectShow gives ordinary exposures as
    // negative numbers, such as -6.
    if (v < 0 && cam.backend_name() == "V4L2") return std::nullopt;
    return v;
}

std::optional<double> number_in(const host::Value& map, std::string_view key) {
    if (!map.is_dict()) return std::nullopt;
    const host::Value* v = map.as_dict().find(key);
    if (v == nullptr || !v->is_number() || v->is_bool()) return std::nullopt;
    const double d = v->to_real();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

class Log {
public:
    Log(const char* function, bool on) : prefix_(std::string(function) + "() - "), on_(on) {}
    void operator()(const std::string& text) const {
        if (on_) host::print_line(prefix_ + text);
    }

private:
    std::string prefix_;
    bool on_;
};

// Sets `prop` to `value`, remembering the value it had; true when accepted.
bool change(Capture& cam, int prop, double original, double value, const Log& log) {
    if (!cam.set(prop, value)) {
        log(std::string(control_name(prop)) + " refused by the camera; left as it is");
        return false;
    }
    // Remembered only once the camera has accepted the change, so a refused control is not added
    // to the list to be restored.
    cam.remember_control(prop, original);
    return true;
}

// Reads mode and exposure before writing either, so a camera that lacks one of them keeps its
// automatic exposure untouched.
void lock_exposure(Capture& cam, const Log& log) {
    const std::optional<double> manual = manual_exposure_value(cam.backend_name());
    const std::optional<double> mode = read_control(cam, cv::CAP_PROP_AUTO_EXPOSURE);
    const std::optional<double> exposure = read_control(cam, cv::CAP_PROP_EXPOSURE);
    if (!manual || !mode || !exposure) {
        log("exposure control not available; left as it is");
        return;
    }
    if (*mode == *manual) {
        log("exposure already manual at " + host::real_repr(*exposure));
        return;
    }
    // The mode changes first, since drivers commonly refuse an exposure written while the
    // automatic control runs. It is also remembered first, so the backward restore puts it back
    // last.
    if (!change(cam, cv::CAP_PROP_AUTO_EXPOSURE, *mode, *manual, log)) return;
    // Hold the exposure where the automatic control left it.
    if (change(cam, cv::CAP_PROP_EXPOSURE, *exposure, *exposure, log))
        log("exposure locked at " + host::real_repr(*exposure));
}

void lock_white_balance(Capture& cam, const Log& log) {
    const std::optional<double> autowb = read_control(cam, cv::CAP_PROP_AUTO_WB);
    const std::optional<double> temperature = read_control(cam, cv::CAP_PROP_WB_TEMPERATURE);
    // A temperature of zero or less is no usable reading: a backend may answer 0 or -1 for a
    // property it does not know.
    if (!autowb || !temperature || *temperature <= 0) {
        log("white balance control not available; left as it is");
        return;
    }
    if (*autowb == 0) {
        log("white balance already manual at " + host::real_repr(*temperature));
        return;
    }
    if (!change(cam, cv::CAP_PROP_AUTO_WB, *autowb, 0.0, log)) return;
    if (change(cam, cv::CAP_PROP_WB_TEMPERATURE, *temperature, *temperature, log))
        log("white balance locked at " + host::real_repr(*temperature));
}

// Only lowers the gain: with a cap of 100, a reading of 180 is set to 100 and 180 is remembered,
// while 80 or exactly 100 stays.
void cap_gain(Capture& cam, std::optional<double> gain, const std::optional<CameraProfile>& profile, const Log& log) {
    std::optional<double> cap;
    // A cap named as null in the profile arrives as NaN and counts as no cap.
    if (profile && profile->gain_cap && std::isfinite(*profile->gain_cap)) cap = profile->gain_cap;
    if (!cap || !gain || *gain <= *cap) return;
    if (change(cam, cv::CAP_PROP_GAIN, *gain, *cap, log))
        log("gain capped at " + host::real_repr(*cap) + " (was " + host::real_repr(*gain) + ")");
}

}  // namespace

CapturePtr configure_camera(CapturePtr camera, bool debug_mode, const CameraSource& source,
                            const std::optional<CameraProfile>& profile, CaptureReport& capture_report) {
    const Log log("configure_camera", debug_mode);
    Capture& cam = *camera;

    // Let the automatic controls settle on the scene before holding them.
    const std::int64_t warmup = settings::Constants::get_or("CAMERA_WARMUP_FRAMES", 5).as_int();
    int good = 0;
    double brightness = 0.0;
    cv::Mat frame;
    for (std::int64_t i = 0; i < warmup; ++i) {
        // A failed read uses up one of the warm-up attempts, so a camera that delivers nothing
        // ends the loop after `warmup` reads.
        if (!cam.read(frame)) continue;
        ++good;
        // Overwritten by each good frame, so the last one, where the automatic controls have had
        // longest to settle, decides.
        brightness = mean_brightness(frame);
    }
    const std::optional<double> gain = read_control(cam, cv::CAP_PROP_GAIN);
    log("camera " + source.text() + " (" + cam.backend_name() + "): " + std::to_string(good) + " of " +
        std::to_string(warmup) + " warm-up frames, brightness " + host::fixed(brightness, 2) + ", gain " +
        (gain ? host::real_repr(*gain) : "n/a"));
    // Without a frame the brightness is still its initial 0.0, which would pass for a dark scene,
    // so the report's fields stay as they were.
    if (good > 0) {
        const double dark_below = settings::Constants::get_or("CAMERA_DARK_SCENE_BRIGHTNESS", 40.0).to_real();
        const bool dark = brightness < dark_below;
        capture_report.dark_scene = dark;
        if (gain) capture_report.warmup_gain = *gain;
        capture_report.warmup_brightness = brightness;
        if (dark)
            log("dark scene: brightness " + host::fixed(brightness, 2) + " below " +
                host::fixed(dark_below, 2));
    }

    lock_exposure(cam, log);
    lock_white_balance(cam, log);
    cap_gain(cam, gain, profile, log);
    return camera;
}

namespace {

std::string fourcc_text(double code) {
    // The range is checked before the cast because converting a double that does not fit
    // std::uint32_t is undefined; NaN, 0 and -1 end here as an empty text.
    if (!(std::isfinite(code) && code > 0 && code <= 0xFFFFFFFFu)) return {};
    const auto c = static_cast<std::uint32_t>(code);
    std::string text;
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first: 1196444237 is 0x47504A4D, whose bytes 4D 4A 50 47 spell "MJPG".
        const char ch = static_cast<char>((c >> (8 * i)) & 0xFF);
        if (ch < ' ' || ch > '~') return {};
        text += ch;
    }
    return text;
}

int size_of(const Capture& cam, int prop) {
    const double v = cam.get(prop);
    // Zero stands for unknown; NaN, -1 and absurdly large answers become 0 before they can reach
    // the conversion to int.
    return std::isfinite(v) && v >= 1 && v <= 1e5 ? static_cast<int>(std::lround(v)) : 0;
}

CameraMode mode_of(const Capture& cam) {
    CameraMode m;
    m.width = size_of(cam, cv::CAP_PROP_FRAME_WIDTH);
    m.height = size_of(cam, cv::CAP_PROP_FRAME_HEIGHT);
    const double fps = cam.get(cv::CAP_PROP_FPS);
    m.fps = std::isfinite(fps) && fps > 0 ? fps : 0.0;
    m.fourcc = fourcc_text(cam.get(cv::CAP_PROP_FOURCC));
    return m;
}

}  // namespace

std::string mode_text(const CameraMode& mode) {
    const auto whole = [](int v) { return v > 0 ? std::to_string(v) : std::string("?"); };
    // A whole rate is printed without decimals, another with two: 30.0 gives "30", 29.97 gives
    // "29.97".
    return whole(mode.width) + "x" + whole(mode.height) + " at " +
           (mode.fps > 0 ? host::fixed(mode.fps, std::floor(mode.fps) == mode.fps ? 0 : 2) : std::string("?")) +
           " fps, " + (mode.fourcc.empty() ? std::string("?") : mode.fourcc);
}

CameraMode request_camera_mode(Capture& camera, const CameraMode& wanted, bool debug_mode, const CameraSource& source) {
    const Log log("request_camera_mode", debug_mode);
    // Read before the first write, so that there is a size and rate to go back to.
    const CameraMode own = mode_of(camera);
    // The form first: a camera offers its larger sizes only in some forms.
    const bool mjpeg = camera.set(cv::CAP_PROP_FOURCC, kMotionJpegFourcc);
    const bool sized =
        camera.set(cv::CAP_PROP_FRAME_WIDTH, wanted.width) && camera.set(cv::CAP_PROP_FRAME_HEIGHT, wanted.height);
    // Both sides are written back together, as the width may have been accepted before the height
    // was refused: from 640x480, asking for 1280x720 could otherwise leave 1280 beside 480.
    if (!sized && own.width > 0 && own.height > 0) {
        camera.set(cv::CAP_PROP_FRAME_WIDTH, own.width);
        camera.set(cv::CAP_PROP_FRAME_HEIGHT, own.height);
    }
    const bool paced = camera.set(cv::CAP_PROP_FPS, wanted.fps);
    if (!paced && own.fps > 0) camera.set(cv::CAP_PROP_FPS, own.fps);
    // Read back instead of assumed, since a camera may accept a request and settle on a nearby
    // value.
    const CameraMode got = mode_of(camera);
    std::string refused;
    if (!mjpeg) refused += ", Motion JPEG";
    if (!sized) refused += ", the size";
    if (!paced) refused += ", the rate";
    log("camera " + source.text() + " (" + camera.backend_name() + "): " + mode_text(got) + " (asked " +
        mode_text(CameraMode{wanted.width, wanted.height, wanted.fps, "MJPG"}) + ")" +
        (refused.empty() ? "" : "; refused by the camera:" + refused.substr(1)));
    return got;
}

void configure_camera(MacCamera& camera, bool debug_mode, const CameraSource& source) {
    const Log log("configure_camera", debug_mode);
    const double fps = settings::Constants::real("CAM_FPS");
    const bool ok = camera.set_frame_rate(fps);
    log("camera " + source.text() + ": " + host::real_repr(fps) + " frames per second " +
        (ok ? "requested" : "refused by the camera"));
}

void lock_external_camera(MacCamera& camera, CaptureReport& capture_report, bool debug_mode) {
    const Log log("lock_external_camera", debug_mode);
    const host::Value metadata = camera.get_metadata();
    const std::optional<double> agc = number_in(metadata, "AGC");
    const std::optional<double> average = number_in(metadata, "AEAverage");
    const std::optional<double> target = number_in(metadata, "AETarget");
    if (agc) capture_report.warmup_gain = *agc;
    // The target must be positive to serve as the yardstick: at a fraction of 0.5 and a target of
    // 120, an average of 59 is dark and 60 is not.
    if (average && target && *target > 0) {
        const double fraction = settings::Constants::get_or("MAC_DARK_SCENE_AE_FRACTION", 0.5).to_real();
        const bool dark = *average < fraction * *target;
        capture_report.dark_scene = dark;
        log("exposure " + host::real_repr(*average) + " of target " + host::real_repr(*target) +
            (dark ? ": dark scene" : ""));
    } else {
        log("no exposure values from the camera");
    }
    const bool locked = camera.lock_auto_adjustments();
    log(locked ? "exposure, white balance and focus locked"
               : "the camera refused the lock; automatic adjustments stay on");
}

void restore_camera_defaults(Capture& camera, bool debug_mode) {
    const Log log("restore_camera_defaults", debug_mode);
    const std::vector<Capture::SavedControl> saved = camera.take_saved_controls();
    // With auto exposure 3 and then exposure 250 saved, 250 is written first, while the mode is
    // still manual, and 3 last, which hands control back to the camera.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        const std::string what = std::string(control_name(it->prop)) + " to " +
                                 host::real_repr(it->value);
        std::string failure;
        try {
            if (camera.set(it->prop, it->value)) {
                log("restored " + what);
                continue;
            }
            failure = "refused";
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // Printed directly, not through `log`, so a control left changed is reported with
        // debug_mode off as well.
        host::print_line("restore_camera_defaults() - could not restore " + what + ": " + failure);
    }
}

}  // namespace capture
