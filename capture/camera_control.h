// Camera configuration for pulse measurement: the picture's colour must not
// be moved by the camera's own automatic exposure, gain and white balance
// while a session measures it. The helpers let the automatic controls settle,
// then hold them where they settled, tell whether the scene is too dark for
// a good signal, and put every control they changed back afterwards.
//
// They only touch a control whose current value they could read, and they
// remember that value on the capture (Capture::remember_control), so that
// restore_camera_defaults() can put back exactly what was there before;
// a capture let go without it (a probe rejected for black frames) puts the
// values back itself in Capture::release().
//
// What they measured goes into a CaptureReport; what could not be measured
// stays none there.
#pragma once

#include <optional>
#include <string>

#include "capture/camera_capture.h"
#include "capture/camera_profile.h"
#include "capture/mac_camera.h"

namespace capture {

struct CaptureReport {
    // True when the settled picture is darker than the setting
    // CAMERA_DARK_SCENE_BRIGHTNESS (mean pixel value) allows, or on macOS
    // when the automatic exposure stays below MAC_DARK_SCENE_AE_FRACTION of
    // its target.
    std::optional<bool> dark_scene;
    // The gain the camera settled at, when it reports one.
    std::optional<double> warmup_gain;
    // The settled picture's mean pixel value (OpenCV captures).
    std::optional<double> warmup_brightness;
};

// Reads CAMERA_WARMUP_FRAMES frames so that the automatic controls settle,
// measures the scene, then locks exposure and white balance at their settled
// values and caps the gain at the profile's gain cap when it is above it.
// `camera` and `profile` as the stage holds them. Returns the capture to
// use from now on (this one, configured). With `debug_mode` each step is
// printed.
CapturePtr configure_camera(CapturePtr camera, bool debug_mode, const CameraSource& source,
                            const std::optional<CameraProfile>& profile, CaptureReport& capture_report);

// A camera's picture mode: its size, frame rate and the four-character code
// of the form it delivers frames in ("MJPG", "YUYV"); 0 or empty for what a
// camera does not tell.
struct CameraMode {
    int width = 0;
    int height = 0;
    double fps = 0.0;
    std::string fourcc;
};

// "1280x720 at 30 fps, MJPG": the parts a camera told, "?" for the others.
std::string mode_text(const CameraMode& mode);

// Asks the camera for `wanted`'s size and rate, delivered as Motion JPEG
// where the camera offers it (a camera without it keeps its own form). A
// camera that refuses the size or the rate keeps its own. Returns the mode
// the camera gives now; with `debug_mode` it is printed beside what was
// asked.
CameraMode request_camera_mode(Capture& camera, const CameraMode& wanted, bool debug_mode, const CameraSource& source);

// macOS, before capture starts: asks the camera for CAM_FPS frames per second.
void configure_camera(MacCamera& camera, bool debug_mode, const CameraSource& source);

// macOS, once capture runs: measures the scene from the camera's sensor
// values into `capture_report`, then holds exposure, white balance and focus
// where the automatic control has brought them. Failures of the camera's
// calls reach the caller; what was reported before stays in the report.
void lock_external_camera(MacCamera& camera, CaptureReport& capture_report, bool debug_mode);

// Puts back, newest first, every control that configure_camera() changed on
// this capture. A control that cannot be put back is printed and the others
// are still restored; nothing is thrown for it.
void restore_camera_defaults(Capture& camera, bool debug_mode);

}  // namespace capture
