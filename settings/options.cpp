/*
 * Gathers the settings of one area into a plain options struct, so that they are read and checked
 * together. Each read function makes a Reader, fills its struct through it and calls check() last,
 * so a struct is returned only after the rules have passed or been waived. The values come from
 * the shared Constants store, and the Reader keeps its own copy for the check. A required setting
 * that is missing or of the wrong kind throws at the read itself, before check() and whatever the
 * Rules argument says.
 */
#include "settings/options.h"

#include <string_view>

#include "host/value.h"
#include "settings/constants.h"
#include "settings/setting_rules.h"

namespace settings {
namespace {

// Reads settings by name and keeps what it read, so that the whole set can
// be checked against the rules at once.
class Reader {
public:
    explicit Reader(Rules rules) : rules_(rules) {}

    bool flag(std::string_view name) { return keep(name, settings::Constants::get(name)).truthy(); }
    double real(std::string_view name) { return keep(name, settings::Constants::get(name)).to_real(); }
    // keep() only records the value here; the conversion is left to Constants::integer(), which
    // takes 10.0 as 10 and a flag as 0 or 1, but throws on 2.5.
    std::int64_t integer(std::string_view name) {
        keep(name, settings::Constants::get(name));
        return settings::Constants::integer(name);
    }
    std::string text(std::string_view name) { return keep(name, settings::Constants::get(name)).as_text(); }
    // The fallback is not recorded, so check() judges this setting only when the store holds it.
    host::Value value_or(std::string_view name, host::Value fallback) {
        if (!settings::Constants::has(name)) return fallback;
        return keep(name, settings::Constants::get(name));
    }
    // Samples in a window of `seconds` at CAM_FPS.
    std::int64_t window_samples(std::string_view seconds_name) {
        // processing_window_samples() reads CAM_FPS from the store by itself, so this read is
        // there to record it for check(). With CAM_FPS at 30, a 5.0 second window gives
        // round(150.0) = 150 samples; the result is never below 1.
        real("CAM_FPS");
        return settings::Constants::processing_window_samples(real(seconds_name));
    }

    // BadSettings naming every value read that breaks its rule.
    void check() const {
        // With Rules::as_set the values are taken even if they break a rule.
        if (rules_ == Rules::as_set) return;
        const std::vector<std::string> problems = settings::setting_problems(read_);
        if (problems.empty()) return;
        std::string text = "bad settings: ";
        for (std::size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
        throw BadSettings(text);
    }

private:
    // The returned reference points into read_, so it has to be used before the next keep(); the
    // callers convert or copy it at once.
    const host::Value& keep(std::string_view name, host::Value v) {
        read_.set(name, std::move(v));
        return *read_.find(name);
    }

    Rules rules_;
    host::Dict read_;
};

// Takes the caller's Reader rather than making its own, so that these two settings fall under the
// caller's check() and are reported in the same message.
TelemetryOptions telemetry(Reader& r) {
    TelemetryOptions o;
    o.enabled = r.flag("ENABLE_RUNTIME_TELEMETRY");
    o.interval_sec = r.real("RUNTIME_TELEMETRY_INTERVAL_SEC");
    return o;
}

}  // namespace

TelemetryOptions read_telemetry_options(Rules rules) {
    Reader r(rules);
    const TelemetryOptions o = telemetry(r);
    r.check();
    return o;
}

CaptureOptions read_capture_options(Rules rules) {
    Reader r(rules);
    CaptureOptions o;
    o.macos = r.flag("IS_MACOS");
    o.camera_fps = r.real("CAM_FPS");
    o.camera_width = r.integer("CAM_WIDTH");
    o.camera_height = r.integer("CAM_HEIGHT");
    const host::Value factor = r.value_or("ANALYSIS_DOWNSCALE_FACTOR", 3);
    // A factor that tests false, such as 0, becomes 0.0 without a call to to_real(); an absent
    // setting gives 3.0 through the fallback.
    o.analysis_downscale_factor = factor.truthy() ? factor.to_real() : 0.0;
    const host::Value interp = r.value_or("ANALYSIS_DOWNSCALE_INTERP", "linear");
    // Only the text "area" selects this; any other text or kind leaves it false rather than
    // failing.
    o.analysis_downscale_area = interp.is_text() && interp.as_text() == "area";
    o.stall_warning_sec = r.real("CAMERA_STALL_WARNING_SEC");
    o.read_retry_sec = r.real("CAMERA_READ_RETRY_SEC");
    o.camera_lost_sec = r.real("CAMERA_LOST_SEC");
    o.telemetry = telemetry(r);
    r.check();
    return o;
}

FaceOptions read_face_options(Rules rules) {
    Reader r(rules);
    FaceOptions o;
    o.windows = r.flag("IS_WINDOWS");
    o.macos = r.flag("IS_MACOS");
    o.camera_fps = r.real("CAM_FPS");
    o.detect_max_rows = r.integer("FACE_DETECT_MAX_ROWS");
    o.detect_interval_frames = r.integer("FACE_DETECT_INTERVAL_FRAMES");
    // Fewer than one frame is one frame.
    const host::Value required = settings::Constants::get("CALIBRATION_FACE_FRAMES_REQUIRED");
    // The comparison uses a value read past the Reader. At 1 or below, the setting is neither
    // recorded for check() nor required to be whole, so 0.5 gives 1. Above 1 it is read again
    // through the Reader, so 10 gives 10 and 2.5 throws.
    o.calibration_face_frames = required.to_real() > 1 ? r.integer("CALIBRATION_FACE_FRAMES_REQUIRED") : 1;
    o.camera_settle_sec = r.real("CAMERA_SETTLE_TIME_SEC");
    // Either setting is enough. Both are optional and have no built-in default, so this is false
    // until one is set. Once the first holds a value, the second is not read and so not checked
    // either.
    o.windows_gain_bounded = !r.value_or("WINDOWS_GAIN_CAP", host::Value()).is_none() ||
                             !r.value_or("WINDOWS_FIXED_GAIN", host::Value()).is_none();
    o.face_red_low = r.real("WINDOWS_FACE_RED_LOW");
    o.face_red_high = r.real("WINDOWS_FACE_RED_HIGH");
    o.pulse_window_samples = r.window_samples("IBI_WINDOW_SEC");
    // A fixed 30 seconds, not a setting: 900 samples at 30 fps.
    o.pulse_norm_window_samples = settings::Constants::processing_window_samples(30);
    o.skin_calibration_debug_view = r.flag("ENABLE_SKIN_CALIBRATION_DEBUG_VIEW");
    o.pulse_diagnostics = r.flag("ENABLE_PULSE_DIAGNOSTICS");
    o.pulse_diagnostic_interval_sec = r.real("PULSE_DIAGNOSTIC_INTERVAL_SEC");
    o.telemetry = telemetry(r);
    r.check();
    return o;
}

PulseOptions read_pulse_options(Rules rules) {
    Reader r(rules);
    PulseOptions o;
    o.camera_fps = r.real("CAM_FPS");
    o.hr_min_bpm = r.real("HR_MIN_BPM");
    o.hr_max_bpm = r.real("HR_MAX_BPM");
    o.ibi_max_change_frac = r.real("IBI_MAX_CHANGE_FRAC");
    o.rsa_window_sec = r.real("RSA_WINDOW_SEC");
    o.rsa_freq_min_hz = r.real("RSA_FREQ_MIN_HZ");
    o.rsa_freq_max_hz = r.real("RSA_FREQ_MAX_HZ");
    o.rsa_mag_min_ms = r.real("RSA_MAG_MIN_MS");
    o.rsa_mag_max_ms = r.real("RSA_MAG_MAX_MS");
    o.baseline_lower = r.real("RSA_BASELINE_LOWER");
    o.baseline_upper = r.real("RSA_BASELINE_UPPER");
    o.baseline_tau_sec = r.real("DYNAMIC_BASELINE_TAU_SEC");
    // With the default lengths at 30 fps, 30 s gives 900 samples, 60 s gives 1800 and 120 s gives
    // 3600.
    o.rsa_window_samples = r.window_samples("RSA_WINDOW_SEC");
    o.baseline_samples = r.window_samples("BASELINE_WINDOW_SEC");
    o.dynamic_baseline_samples = r.window_samples("DYNAMIC_BASELINE_WINDOW_SEC");
    o.dynamic_baseline_min_samples = r.window_samples("DYNAMIC_BASELINE_MIN_SEC");
    // The result is unused: rsa_savgol_window_samples() reads this setting from the store itself,
    // and the read here puts it under check(). The default 0.5 s at 30 fps gives 15 samples,
    // already odd.
    r.real("RSA_SAVGOL_WINDOW_SEC");
    o.savgol_polyorder = r.integer("RSA_SAVGOL_POLYORDER");
    o.savgol_window_samples = settings::Constants::rsa_savgol_window_samples();
    o.pulse_quality_enabled = r.flag("PULSE_QUALITY_ENABLED");
    // The profile is needed only while the monitor is on; with it off, the setting may be absent
    // and the field keeps the struct's initial value.
    if (o.pulse_quality_enabled) o.pulse_quality_profile = r.text("PULSE_QUALITY_PROFILE");
    o.rsa_quality_enabled = r.flag("RSA_QUALITY_ENABLED");
    o.pulse_diagnostics = r.flag("ENABLE_PULSE_DIAGNOSTICS");
    o.telemetry = telemetry(r);
    r.check();
    return o;
}

GateOptions read_gate_options(Rules rules) {
    Reader r(rules);
    GateOptions o;
    o.session_logging = r.flag("ENABLE_SESSION_LOGGING");
    o.macos = r.flag("IS_MACOS");
    o.telemetry = telemetry(r);
    r.check();
    return o;
}

SessionOptions read_session_options(Rules rules) {
    Reader r(rules);
    SessionOptions o;
    o.windows = r.flag("IS_WINDOWS");
    o.macos = r.flag("IS_MACOS");
    o.session_logging = r.flag("ENABLE_SESSION_LOGGING");
    // The upload switch matters (and must exist) only for logged sessions.
    o.upload = o.session_logging && r.flag("ENABLE_AWS_UPLOAD");
    const host::Value file = r.value_or("CAPTURE_SOURCE_FILE", "");
    // A value that is not text gives an empty name instead of throwing.
    o.capture_source_file = file.is_text() ? file.as_text() : std::string();
    o.virtual_cam_width = r.integer("VIRTUAL_CAM_WIDTH");
    o.virtual_cam_height = r.integer("VIRTUAL_CAM_HEIGHT");
    o.virtual_cam_fps = r.real("VIRTUAL_CAM_FPS");
    o.cam_height = r.integer("CAM_HEIGHT");
    o.show_quality_banner = r.flag("SHOW_QUALITY_BANNER");
    o.banner_show_after_sec = r.real("QUALITY_BANNER_SHOW_AFTER_SEC");
    o.banner_hide_after_sec = r.real("QUALITY_BANNER_HIDE_AFTER_SEC");
    o.surface_capture_warnings = r.flag("SURFACE_CAPTURE_WARNINGS");
    o.stall_warn_sec = r.real("STAGE_STALL_WARN_SEC");
    o.stall_end_sec = r.real("STAGE_STALL_END_SEC");
    o.camera_lost_sec = r.real("CAMERA_LOST_SEC");
    o.no_face_end_sec = r.real("NO_FACE_END_SEC");
    o.perf_monitor = r.flag("PERF_MONITOR_ENABLED");
    o.perf_startup_grace_sec = r.real("PERF_STARTUP_GRACE_SEC");
    o.perf_warn_sustain_sec = r.real("PERF_WARN_SUSTAIN_SEC");
    o.perf_critical_sustain_sec = r.real("PERF_CRITICAL_SUSTAIN_SEC");
    o.perf_direct_q_warn_depth = r.real("PERF_DIRECT_Q_WARN_DEPTH");
    o.perf_direct_q_critical_depth = r.real("PERF_DIRECT_Q_CRITICAL_DEPTH");
    o.perf_pipeline_q_warn_depth = r.real("PERF_PIPELINE_Q_WARN_DEPTH");
    const host::Value item_bytes = r.value_or("PERF_QUEUE_ITEM_BYTES", host::Dict());
    // A value that is no dictionary adds no entries, and an entry that is not a number is skipped
    // while the others still count. With the defaults, "P0->A" maps to 110000.0.
    if (item_bytes.is_dict())
        for (const host::DictEntry& e : item_bytes.as_dict().entries())
            if (e.value.is_number()) o.perf_queue_item_bytes[e.key] = e.value.to_real();
    // Has to be whole, unlike the limits read with real(): 1024.5 would throw.
    o.perf_backlog_memory_limit_mb = r.integer("PERF_BACKLOG_MEMORY_LIMIT_MB");
    o.perf_backlog_sustain_sec = r.real("PERF_BACKLOG_SUSTAIN_SEC");
    o.camera_worker_join_timeout_sec = r.real("CAMERA_WORKER_JOIN_TIMEOUT_SEC");
    o.worker_join_timeout_sec = r.real("WORKER_JOIN_TIMEOUT_SEC");
    o.telemetry = telemetry(r);
    r.check();
    return o;
}

}  // namespace settings
