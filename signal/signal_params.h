// The parameters of the signal mathematics of the pulse and RSA stage
// (signal_pulse.h, signal_rsa.h) and how the stage reads them from the
// settings.
#pragma once

namespace signal_proc {

// What the signal mathematics needs from the settings. The stage builds it
// once (signal_params_from_constants) and hands it to every call; the
// functions themselves read no setting.
struct SignalParams {
    // Heart rate range (bpm): the pulse band-pass and the interval bounds.
    double hr_min_bpm = 40.0;
    double hr_max_bpm = 180.0;
    // An interval further than this fraction from the window's median
    // interval is a missed or an extra beat.
    double ibi_max_change_frac = 0.3;
    // RSA: the seconds of intervals judged together, the breathing band
    // searched (Hz) and the plausible magnitudes (ms).
    double rsa_window_sec = 30.0;
    double rsa_freq_min_hz = 0.05;
    double rsa_freq_max_hz = 0.5;
    double rsa_mag_min_ms = 0.0;
    double rsa_mag_max_ms = 300.0;
    // The rate (Hz) at which the RSA smoothing coefficients apply: the
    // interval series is brought onto an even grid at this rate first.
    double rsa_grid_hz = 30.0;
    // The seconds of RSA readings whose median the stage keeps as the
    // magnitude. Each window's reading moves with the beats that enter and
    // leave the window and with where its breaths' peaks and troughs happen
    // to fall, by more than the breathing changes in a few seconds; the
    // median of the last few seconds keeps the window's swing without that
    // flicker, half the span later.
    double rsa_steady_sec = 3.0;
    // Dynamic RSA baseline: its bounds, its time constant (s) and how many
    // updates it gets per second.
    double baseline_lower = 5.0;
    double baseline_upper = 200.0;
    double baseline_tau_sec = 60.0;
    double baseline_updates_per_sec = 30.0;
};

// HR_MIN_BPM, HR_MAX_BPM, IBI_MAX_CHANGE_FRAC, RSA_WINDOW_SEC,
// RSA_FREQ_MIN_HZ, RSA_FREQ_MAX_HZ, RSA_MAG_MIN_MS, RSA_MAG_MAX_MS,
// RSA_BASELINE_LOWER, RSA_BASELINE_UPPER, DYNAMIC_BASELINE_TAU_SEC; the grid
// and update rates from CAM_FPS (the rate the window lengths and the
// smoothing coefficients were made for). A missing setting throws.
SignalParams signal_params_from_constants();

}  // namespace signal_proc
