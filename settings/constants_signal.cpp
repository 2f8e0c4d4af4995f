// Default settings of the pulse, RSA and output stages and of the signal
// mathematics and quality monitors behind them. Window lengths are seconds
// (turned into frame counts at CAM_FPS); intervals ms, rates bpm, RSA
// magnitudes ms, frequencies Hz.
#include "settings/constants_defaults.h"

namespace settings::defaults {

void signal(host::Dict& d) {
    // Heart rate range: the pulse band-pass and the interval bounds.
    d.set("HR_MIN_BPM", 40.0);
    d.set("HR_MAX_BPM", 180.0);
    // An interval further than this fraction from the window's median
    // interval is a missed or an extra beat.
    d.set("IBI_MAX_CHANGE_FRAC", 0.3);

    // RSA: the window of beat intervals (one per frame), its smoothing, the
    // breathing band searched and the plausible magnitudes.
    d.set("RSA_WINDOW_SEC", 30.0);
    d.set("RSA_SAVGOL_WINDOW_SEC", 0.5);
    d.set("RSA_SAVGOL_POLYORDER", 2);
    d.set("RSA_FREQ_MIN_HZ", 0.05);
    d.set("RSA_FREQ_MAX_HZ", 0.5);
    d.set("RSA_MAG_MIN_MS", 0.0);
    d.set("RSA_MAG_MAX_MS", 300.0);

    // Baselines of the RSA magnitude: the static one is learned from the
    // first BASELINE_WINDOW_SEC of RSA updates and its mean clipped to
    // [RSA_BASELINE_LOWER, RSA_BASELINE_UPPER]; the dynamic one follows the
    // median of the last DYNAMIC_BASELINE_WINDOW_SEC once it holds
    // DYNAMIC_BASELINE_MIN_SEC, with a time constant of
    // DYNAMIC_BASELINE_TAU_SEC.
    d.set("BASELINE_WINDOW_SEC", 60.0);
    d.set("DYNAMIC_BASELINE_WINDOW_SEC", 120.0);
    d.set("DYNAMIC_BASELINE_MIN_SEC", 60.0);
    d.set("DYNAMIC_BASELINE_TAU_SEC", 60.0);
    d.set("RSA_BASELINE_LOWER", 5.0);
    d.set("RSA_BASELINE_UPPER", 200.0);

    // Pulse quality monitor.
    d.set("PULSE_QUALITY_ENABLED", true);
    d.set("PULSE_QUALITY_PROFILE", "balanced");
    d.set("PULSE_QUALITY_WINDOW_SEC", 8.0);
    d.set("PULSE_QUALITY_WARMUP_SEC", 8.0);
    d.set("PULSE_QUALITY_SUSTAIN_SEC", 2.0);
    d.set("PULSE_QUALITY_SKIN_RED_LOW", 40.0);
    d.set("PULSE_QUALITY_SKIN_RED_HIGH", 245.0);

    // RSA reliability monitor: beat-rate steps faster than this are
    // artefacts.
    d.set("RSA_QUALITY_ENABLED", true);
    d.set("RSA_QUALITY_STEP_BPM_PER_S", 30.0);

    // Output gate: hand every frame's measurements to the session CSV file.
    d.set("ENABLE_SESSION_LOGGING", true);
}

}  // namespace settings::defaults
