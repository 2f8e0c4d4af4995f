// The signal mathematics of the pulse and RSA stage: beat intervals and
// heart rate from the skin pulse samples, RSA magnitude and frequency from
// the series of beat intervals, their bounds and the dynamic RSA baseline.
//
// Units throughout: beat-to-beat interval (IBI) in ms, heart rate in bpm,
// RSA magnitude in ms (peak-to-trough of the IBI within one breath), RSA
// frequency in Hz, camera rate in frames per second.
//
// None of these functions throws on ordinary data (short, flat, noisy or
// gappy windows, a NaN sample): what cannot be measured comes back as NaN,
// and the bounds turn a NaN into the last good value, so that nothing
// non-finite ever reaches the stage's windows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace app {

// ------------------------------------------------------------ Savitzky-Golay

// Least-squares smoothing coefficients (derivative 0, unit sample spacing)
// for the centre of a window of `window_length` samples and a polynomial of
// order `polyorder`, in convolution order. Window 5, order 2 gives
// [-3, 12, 17, 12, -3] / 35. Throws std::invalid_argument unless
// 0 <= polyorder < window_length.
std::vector<double> savgol_coeffs(std::int64_t window_length, std::int64_t polyorder);

// `x` convolved with `coeffs` (odd length), the same length as `x`; the ends
// are continued by odd reflection about the first and last sample, which
// keeps a local straight line straight. Empty coefficients give `x` back.
std::vector<double> savgol_smooth(std::span<const double> x, std::span<const double> coeffs);

// ---------------------------------------------------------------- the pulse

// What get_ibi() returns, in this order: the newest accepted beat-to-beat
// interval (ms), the heart rate over the window (bpm), the pulse amplitude
// (trough to systolic peak of the band-limited blood-volume wave, in units of
// the pulse sample) and the pulse slope (steepest systolic upstroke, pulse
// sample units per second).
struct PulseReading {
    double ibi;
    double hr;
    double amplitude;
    double slope;
};

// The beats found in one pulse window, for get_ibi() and the quality
// monitors.
struct PulseAnalysis {
    PulseReading reading;
    // The band-limited blood-volume wave, oldest sample first (same length
    // as the window).
    std::vector<double> wave;
    // Systolic peaks, in fractional sample indices into `wave`, oldest
    // first.
    std::vector<double> peaks;
    // Intervals between consecutive peaks (ms) and whether each passed the
    // plausibility test (rate range, closeness to the window's median).
    std::vector<double> intervals_ms;
    std::vector<bool> accepted;
    // The dominant pulse frequency of the window (Hz), NaN when none.
    double pulse_hz;
};

// Finds the beats in `newest_first` (the skin pulse samples, newest first:
// green over red, so that more blood gives a lower value) at `fps` frames
// per second.
//
// The samples are freed of level steps and single-sample spikes (a lost and
// found face, the start of the normalisation), band-limited to the heart
// rate range with a zero-phase filter, and the systolic peaks are located to
// a fraction of a sample by fitting a parabola through each peak sample and
// its two neighbours. Intervals outside the heart rate range, or further
// than IBI_MAX_CHANGE_FRAC from the window's median interval (a missed or an
// extra beat), are not accepted.
PulseAnalysis analyse_pulse(std::span<const double> newest_first, double fps);

// The pulse reading of a window: IBI = the newest accepted interval, heart
// rate = 60000 / the mean accepted interval, amplitude and slope as medians
// over the beats. Without two beats IBI and heart rate are NaN; amplitude
// and slope are NaN only for a window too short to filter or a bad `fps`.
PulseReading get_ibi(std::span<const double> ibi_win, double fps);

// The IBI to keep: `raw_ibi` when it is finite and within the heart rate
// range [HR_MIN_BPM, HR_MAX_BPM]; otherwise `last_ibi` (brought into that
// range); 60000 / the range's mid rate when neither is usable. Never NaN.
double check_ibi_bounds(double raw_ibi, double last_ibi);

// ----------------------------------------------------------------- the RSA

// What get_rsa() returns: the magnitude (ms) and the frequency (Hz).
struct RsaReading {
    double magnitude;
    double frequency;
};

// RSA of the newest `winsize` values of `rsa_win` (bounded IBIs, one per
// analysed frame, newest first) at `fps` frames per second. The series is
// smoothed with `coeffs` (Savitzky-Golay, convolution order). The breathing
// frequency is that of the sinusoid (over a straight-line trend) that fits
// the smoothed series best, searched within [RSA_FREQ_MIN_HZ,
// RSA_FREQ_MAX_HZ]. The magnitude is the peak-to-trough of the breathing
// pattern at that frequency (fundamental and second harmonic fitted over the
// whole window): the IBI swing of a typical breath of the window, free of the
// beat-to-beat timing noise that the highest minus the lowest single
// interval of each breath would add. NaN for both when the window is too
// short (a few seconds) or flat.
RsaReading get_rsa(std::span<const double> rsa_win, double fps, std::span<const double> coeffs,
                   std::int64_t winsize);

// The RSA magnitude to keep: `new_mag` when it is finite and within
// [RSA_MAG_MIN_MS, RSA_MAG_MAX_MS]; otherwise `last_mag` (brought into that
// range). Never NaN.
double check_rsa_bounds(double new_mag, double last_mag);

// The RSA baseline after one more update: it follows the median of `window`
// (the recent bounded magnitudes, newest first) with a time constant of
// DYNAMIC_BASELINE_TAU_SEC, starting from that median when `base` is NaN, and
// stays within [RSA_BASELINE_LOWER, RSA_BASELINE_UPPER]. An empty window
// leaves `base` as it is.
double update_dynamic_baseline(double base, std::span<const double> window);

// --------------------------------------------------------- shared pieces

// The median of the finite values of `x`; NaN when there are none.
double finite_median(std::span<const double> x);

// The q-quantile (0..1, linear between order statistics) of the finite
// values of `x`; NaN when there are none.
double finite_quantile(std::span<const double> x, double q);

}  // namespace app
