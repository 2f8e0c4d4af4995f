// Platform switches, camera rate and the pipeline's shared settings.
#include "settings/constants_defaults.h"

namespace settings::defaults {

// Both switches are set on every build, so a flag() read of either finds a value; on Linux both
// are false. Constants::reset_defaults() brings these compiled-in values back.
void platform(host::Dict& d) {
#if defined(_WIN32)
    d.set("IS_WINDOWS", true);
#else
    d.set("IS_WINDOWS", false);
#endif
#if defined(__APPLE__)
    d.set("IS_MACOS", true);
#else
    d.set("IS_MACOS", false);
#endif
    // Turns window lengths in seconds into sample counts: the IBI_WINDOW_SEC of 5.0 below gives
    // 150.
    d.set("CAM_FPS", 30);
    d.set("ANALYSIS_DOWNSCALE_FACTOR", 3);
    d.set("ANALYSIS_DOWNSCALE_INTERP", "linear");
    d.set("RUNTIME_TELEMETRY_INTERVAL_SEC", 5.0);
    d.set("ENABLE_RUNTIME_TELEMETRY", true);
    d.set("ENABLE_SKIN_CALIBRATION_DEBUG_VIEW", false);
    d.set("CALIBRATION_FACE_FRAMES_REQUIRED", 10);
    d.set("CAMERA_SETTLE_TIME_SEC", 1.0);
    d.set("WINDOWS_FACE_RED_LOW", 60);
    d.set("WINDOWS_FACE_RED_HIGH", 235);
    d.set("IBI_WINDOW_SEC", 5.0);
    d.set("ENABLE_PULSE_DIAGNOSTICS", false);
    d.set("PULSE_DIAGNOSTIC_INTERVAL_SEC", 5.0);
}

}  // namespace settings::defaults
