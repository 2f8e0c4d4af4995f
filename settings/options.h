// The settings each part of a session works with, read once when the
// session starts, checked against the rules of settings/setting_rules.h,
// and handed to the part as one struct: nothing in the pipeline reads a
// setting by name. The stages' options travel with their arguments to the
// worker processes. Tests set options directly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace settings {

// A setting read at the start breaks its rule: the message names each such
// setting, its value and what is allowed.
struct BadSettings : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The telemetry every stage sends.
struct TelemetryOptions {
    bool enabled = false;        // ENABLE_RUNTIME_TELEMETRY
    double interval_sec = 10.0;  // RUNTIME_TELEMETRY_INTERVAL_SEC

    template <typename Self, typename Visit>
    static void fields(Self& o, Visit&& visit) {
        visit("enabled", o.enabled);
        visit("interval_sec", o.interval_sec);
    }
};

// The capture stage.
struct CaptureOptions {
    bool macos = false;                    // IS_MACOS
    double camera_fps = 30.0;              // CAM_FPS
    std::int64_t camera_width = 1280;      // CAM_WIDTH: the camera mode asked for
    std::int64_t camera_height = 720;      // CAM_HEIGHT
    double analysis_downscale_factor = 3;  // ANALYSIS_DOWNSCALE_FACTOR (0 and 1: the full frame)
    bool analysis_downscale_area = false;  // ANALYSIS_DOWNSCALE_INTERP is "area" (else linear)
    double stall_warning_sec = 5.0;        // CAMERA_STALL_WARNING_SEC
    double read_retry_sec = 0.01;          // CAMERA_READ_RETRY_SEC
    double camera_lost_sec = 3.0;          // CAMERA_LOST_SEC
    TelemetryOptions telemetry;

    template <typename Self, typename Visit>
    static void fields(Self& o, Visit&& visit) {
        visit("macos", o.macos);
        visit("camera_fps", o.camera_fps);
        visit("camera_width", o.camera_width);
        visit("camera_height", o.camera_height);
        visit("analysis_downscale_factor", o.analysis_downscale_factor);
        visit("analysis_downscale_area", o.analysis_downscale_area);
        visit("stall_warning_sec", o.stall_warning_sec);
        visit("read_retry_sec", o.read_retry_sec);
        visit("camera_lost_sec", o.camera_lost_sec);
        visit("telemetry", o.telemetry);
    }
};

// The face and skin stage.
struct FaceOptions {
    bool windows = false;                              // IS_WINDOWS
    bool macos = false;                                // IS_MACOS
    double camera_fps = 30.0;                          // CAM_FPS
    std::int64_t detect_max_rows = 0;                  // FACE_DETECT_MAX_ROWS
    std::int64_t detect_interval_frames = 1;           // FACE_DETECT_INTERVAL_FRAMES
    std::int64_t calibration_face_frames = 1;          // CALIBRATION_FACE_FRAMES_REQUIRED
    double camera_settle_sec = 0.0;                    // CAMERA_SETTLE_TIME_SEC
    bool windows_gain_bounded = false;                 // WINDOWS_GAIN_CAP or WINDOWS_FIXED_GAIN set
    double face_red_low = 0.0, face_red_high = 255.0;  // WINDOWS_FACE_RED_LOW, WINDOWS_FACE_RED_HIGH
    std::int64_t pulse_window_samples = 1;             // IBI_WINDOW_SEC at CAM_FPS
    std::int64_t pulse_norm_window_samples = 1;        // 30 s at CAM_FPS
    bool skin_calibration_debug_view = false;          // ENABLE_SKIN_CALIBRATION_DEBUG_VIEW
    bool pulse_diagnostics = false;                    // ENABLE_PULSE_DIAGNOSTICS
    double pulse_diagnostic_interval_sec = 10.0;       // PULSE_DIAGNOSTIC_INTERVAL_SEC
    TelemetryOptions telemetry;

    template <typename Self, typename Visit>
    static void fields(Self& o, Visit&& visit) {
        visit("windows", o.windows);
        visit("macos", o.macos);
        visit("camera_fps", o.camera_fps);
        visit("detect_max_rows", o.detect_max_rows);
        visit("detect_interval_frames", o.detect_interval_frames);
        visit("calibration_face_frames", o.calibration_face_frames);
        visit("camera_settle_sec", o.camera_settle_sec);
        visit("windows_gain_bounded", o.windows_gain_bounded);
        visit("face_red_low", o.face_red_low);
        visit("face_red_high", o.face_red_high);
        visit("pulse_window_samples", o.pulse_window_samples);
        visit("pulse_norm_window_samples", o.pulse_norm_window_samples);
        visit("skin_calibration_debug_view", o.skin_calibration_debug_view);
        visit("pulse_diagnostics", o.pulse_diagnostics);
        visit("pulse_diagnostic_interval_sec", o.pulse_diagnostic_interval_sec);
        visit("telemetry", o.telemetry);
    }
};

// The pulse and RSA stage: the signal functions' parameters and the
// stage's windows.
struct PulseOptions {
    double camera_fps = 30.0;  // CAM_FPS
    double hr_min_bpm = 0.0, hr_max_bpm = 0.0, ibi_max_change_frac = 0.0;
    double rsa_window_sec = 0.0, rsa_freq_min_hz = 0.0, rsa_freq_max_hz = 0.0;
    double rsa_mag_min_ms = 0.0, rsa_mag_max_ms = 0.0;
    double baseline_lower = 0.0, baseline_upper = 0.0, baseline_tau_sec = 0.0;
    // Window lengths in samples at CAM_FPS.
    std::int64_t rsa_window_samples = 1;            // RSA_WINDOW_SEC
    std::int64_t baseline_samples = 1;              // BASELINE_WINDOW_SEC
    std::int64_t dynamic_baseline_samples = 1;      // DYNAMIC_BASELINE_WINDOW_SEC
    std::int64_t dynamic_baseline_min_samples = 1;  // DYNAMIC_BASELINE_MIN_SEC
    std::int64_t savgol_window_samples = 1;         // RSA_SAVGOL_WINDOW_SEC, odd, above the order
    std::int64_t savgol_polyorder = 0;              // RSA_SAVGOL_POLYORDER
    bool pulse_quality_enabled = false;             // PULSE_QUALITY_ENABLED
    std::string pulse_quality_profile;              // PULSE_QUALITY_PROFILE
    bool rsa_quality_enabled = false;               // RSA_QUALITY_ENABLED
    bool pulse_diagnostics = false;                 // ENABLE_PULSE_DIAGNOSTICS
    TelemetryOptions telemetry;

    template <typename Self, typename Visit>
    static void fields(Self& o, Visit&& visit) {
        visit("camera_fps", o.camera_fps);
        visit("hr_min_bpm", o.hr_min_bpm);
        visit("hr_max_bpm", o.hr_max_bpm);
        visit("ibi_max_change_frac", o.ibi_max_change_frac);
        visit("rsa_window_sec", o.rsa_window_sec);
        visit("rsa_freq_min_hz", o.rsa_freq_min_hz);
        visit("rsa_freq_max_hz", o.rsa_freq_max_hz);
        visit("rsa_mag_min_ms", o.rsa_mag_min_ms);
        visit("rsa_mag_max_ms", o.rsa_mag_max_ms);
        visit("baseline_lower", o.baseline_lower);
        visit("baseline_upper", o.baseline_upper);
        visit("baseline_tau_sec", o.baseline_tau_sec);
        visit("rsa_window_samples", o.rsa_window_samples);
        visit("baseline_samples", o.baseline_samples);
        visit("dynamic_baseline_samples", o.dynamic_baseline_samples);
        visit("dynamic_baseline_min_samples", o.dynamic_baseline_min_samples);
        visit("savgol_window_samples", o.savgol_window_samples);
        visit("savgol_polyorder", o.savgol_polyorder);
        visit("pulse_quality_enabled", o.pulse_quality_enabled);
        visit("pulse_quality_profile", o.pulse_quality_profile);
        visit("rsa_quality_enabled", o.rsa_quality_enabled);
        visit("pulse_diagnostics", o.pulse_diagnostics);
        visit("telemetry", o.telemetry);
    }
};

// The output gate.
struct GateOptions {
    bool session_logging = true;  // ENABLE_SESSION_LOGGING
    bool macos = false;           // IS_MACOS
    TelemetryOptions telemetry;

    template <typename Self, typename Visit>
    static void fields(Self& o, Visit&& visit) {
        visit("session_logging", o.session_logging);
        visit("macos", o.macos);
        visit("telemetry", o.telemetry);
    }
};

// The session: start-up, display loop, performance monitor, session watch
// and shutdown.
struct SessionOptions {
    bool windows = false, macos = false;                              // IS_WINDOWS, IS_MACOS
    bool session_logging = true;                                      // ENABLE_SESSION_LOGGING
    bool upload = false;                                              // ENABLE_AWS_UPLOAD (read only with logging on)
    std::string capture_source_file;                                  // CAPTURE_SOURCE_FILE ("" for a camera)
    std::int64_t virtual_cam_width = 1280, virtual_cam_height = 720;  // VIRTUAL_CAM_WIDTH, _HEIGHT
    double virtual_cam_fps = 30.0;                                    // VIRTUAL_CAM_FPS
    std::int64_t cam_height = 1080;                                   // CAM_HEIGHT
    bool show_quality_banner = true;                                  // SHOW_QUALITY_BANNER
    double banner_show_after_sec = 2.0, banner_hide_after_sec = 2.0;  // QUALITY_BANNER_SHOW_AFTER_SEC, _HIDE_
    bool surface_capture_warnings = true;                             // SURFACE_CAPTURE_WARNINGS
    double stall_warn_sec = 5.0, stall_end_sec = 30.0;                // STAGE_STALL_WARN_SEC, STAGE_STALL_END_SEC
    double camera_lost_sec = 3.0;                                     // CAMERA_LOST_SEC
    double no_face_end_sec = 20.0;                                    // NO_FACE_END_SEC
    // The performance monitor (PERF_*).
    bool perf_monitor = true;
    double perf_startup_grace_sec = 0.0, perf_warn_sustain_sec = 0.0, perf_critical_sustain_sec = 0.0;
    double perf_direct_q_warn_depth = 0.0, perf_direct_q_critical_depth = 0.0, perf_pipeline_q_warn_depth = 0.0;
    std::map<std::string, double> perf_queue_item_bytes;  // by queue label
    std::int64_t perf_backlog_memory_limit_mb = 0;
    double perf_backlog_sustain_sec = 0.0;
    double camera_worker_join_timeout_sec = 5.0, worker_join_timeout_sec = 5.0;
    TelemetryOptions telemetry;
};

// Whether the values read are held to the rules (settings/setting_rules.h).
// `as_set` is for a test that goes outside them on purpose (a window of one
// second, a rule switched off by a depth no queue reaches).
enum class Rules { checked, as_set };

// Each reads its settings as they stand now and checks them; BadSettings
// when one breaks its rule, settings::MissingSetting when one is absent.
TelemetryOptions read_telemetry_options(Rules rules = Rules::checked);
CaptureOptions read_capture_options(Rules rules = Rules::checked);
FaceOptions read_face_options(Rules rules = Rules::checked);
PulseOptions read_pulse_options(Rules rules = Rules::checked);
GateOptions read_gate_options(Rules rules = Rules::checked);
SessionOptions read_session_options(Rules rules = Rules::checked);

}  // namespace settings
