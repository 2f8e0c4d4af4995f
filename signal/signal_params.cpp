/*
 * Copies the settings' values into a plain struct, so a set already built doesn't follow later
 * changes.
 */
#include "signal/signal_params.h"

#include "settings/constants.h"

namespace signal_proc {

SignalParams signal_params_from_constants() {
    // rsa_steady_sec is not assigned below and keeps its default of 3 s.
    SignalParams p;
    // Must be above zero: interval_range divides by it, and 40 bpm gives a longest interval of
    // 60000 / 36, about 1667 ms.
    p.hr_min_bpm = settings::Constants::real("HR_MIN_BPM");
    p.hr_max_bpm = settings::Constants::real("HR_MAX_BPM");
    p.ibi_max_change_frac = settings::Constants::real("IBI_MAX_CHANGE_FRAC");
    p.rsa_window_sec = settings::Constants::real("RSA_WINDOW_SEC");
    p.rsa_freq_min_hz = settings::Constants::real("RSA_FREQ_MIN_HZ");
    p.rsa_freq_max_hz = settings::Constants::real("RSA_FREQ_MAX_HZ");
    p.rsa_mag_min_ms = settings::Constants::real("RSA_MAG_MIN_MS");
    p.rsa_mag_max_ms = settings::Constants::real("RSA_MAG_MAX_MS");
    p.baseline_lower = settings::Constants::real("RSA_BASELINE_LOWER");
    p.baseline_upper = settings::Constants::real("RSA_BASELINE_UPPER");
    p.baseline_tau_sec = settings::Constants::real("DYNAMIC_BASELINE_TAU_SEC");
    const double cam = settings::Constants::real("CAM_FPS");
    p.rsa_grid_hz = cam;
    p.baseline_updates_per_sec = cam;
    return p;
}

}  // namespace signal_proc
