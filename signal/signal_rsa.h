// The RSA mathematics of the pulse and RSA stage: RSA magnitude and
// frequency from the series of beat intervals (the breaths, and a slow wave
// of the heart rate beside them), the RSA bounds and the dynamic RSA
// baseline.
//
// Units throughout: beat-to-beat interval (IBI) in ms, RSA magnitude in ms
// (peak-to-trough of the IBI within one breath), RSA frequency in Hz.
//
// None of these functions throws on ordinary data (short, flat, noisy or
// gappy windows, a NaN sample): what cannot be measured comes back as NaN,
// and the bounds turn a NaN into the last good value, so that nothing
// non-finite ever reaches the stage's windows.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "signal/signal_params.h"

namespace signal_proc {

class IntervalHold;

// What get_rsa() returns: the magnitude (ms) and the frequency (Hz).
struct RsaReading {
    double magnitude;
    double frequency;
};

// The RSA of one window: the breaths found and what they support.
struct RsaAnalysis {
    RsaReading reading{std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::quiet_NaN()};
    // Per-breath peak-to-trough (ms), oldest first.
    std::vector<double> breaths_ms;
    // Seconds the window spans, and its longest stretch without a fresh
    // value (an interval held longer than a beat collapsed).
    double span_s = 0.0;
    double max_gap_s = 0.0;
    // A slow wave of the heart rate (near 0.1 Hz, below 0.13 Hz) swings the
    // intervals beside faster breathing, or the two cannot be told apart:
    // the breaths' swings carry part of the slow wave. Also where the breaths
    // were found at a slow rate and leave a faster rhythm over (they are the
    // slow wave, read in place of the breathing).
    bool slow_wave_beside = false;
    // The scatter (ms, a robust standard deviation) of the held intervals
    // about their breath's fitted cycle: the beat-to-beat noise the breaths'
    // swings are measured against; NaN without whole breaths.
    double beat_noise_ms = std::numeric_limits<double>::quiet_NaN();
    // How far the intervals wander about the window's breathing (ms): what
    // a straight trend, the breathing's cycle (let change its size and rate
    // over the window) and its second harmonic, and the slow wave where one
    // swings the intervals, leave over the whole window, as far as it
    // carries over from one beat to the next (the square root of its
    // autocovariance a beat apart; 0 where that is negative). A heart rate
    // wandering at rates of its own carries over; the beats' timing noise
    // and each beat's own change do not. Each breath's swing holds part of
    // the wandering that the breath's cycle does not follow. NaN without
    // whole breaths.
    double wander_ms = std::numeric_limits<double>::quiet_NaN();
    // The same about one steady breathing cycle over the window: beside
    // wander_ms, what the breathing's own changes of rate and size within
    // the window leave over, which one reading of the window cannot follow.
    double steady_wander_ms = std::numeric_limits<double>::quiet_NaN();
    // How far the beats are placed off their times (ms, a standard
    // deviation), from the part of the intervals' scatter about the
    // window's steady breathing (its cycle and second harmonic over a
    // parabola, the slow wave taken out first) that comes back the other
    // way on the next interval: a beat placed late lengthens its interval
    // and shortens the next by as much. Each beat's own change and a heart
    // rate wandering by itself do not come back so, and wandering lowers
    // the estimate (0 where the intervals' scatter carries over from beat
    // to beat). NaN with fewer than 12 beats.
    double timing_noise_ms = std::numeric_limits<double>::quiet_NaN();
};

// RSA of the newest `winsize` values of `rsa_win` (bounded IBIs, one per
// analysed frame, newest first) taken at `times` (s, newest first), limited
// to the newest params.rsa_window_sec seconds. A run of equal values no
// longer than the longest plausible interval is one beat's interval held
// until the next beat (a step); a longer run is one held value and counts
// once, at its middle; a breath that spans a long stretch without fresh
// values is not measured. The series is brought onto
// an even grid in time and smoothed with `coeffs` (Savitzky-Golay,
// convolution order, made for params.rsa_grid_hz). The breathing rate is
// that of the best-fitting sinusoid over a straight line (checked against
// the sinusoid that fits the series' changes, which a heart-rate ramp cannot
// imitate and in which breathing shows beside a slower Mayer wave); the
// breaths run from trough to trough of the series' breathing band. Each
// breath's swing is the peak-to-trough of one breathing cycle
// fitted over a straight line to that breath's intervals (a heart-rate trend
// is not RSA). Where the intervals are held a beat each, each breath is
// read at its beats: the peak-to-trough of the cycle (as the intervals
// themselves swing) at each held interval over one cycle from a rising
// mid-swing, for a breath of a few beats swings by what its beats catch
// of the cycle. The magnitude is the median of these (else of the
// swings). The frequency is the sinusoid's where it agrees with the
// breaths counted per second as closely as counting n breaths can tell
// (0.6 / n of the rate), else the count: breathing that changes its rate
// within the window is read at the rate its breaths count. Without a whole
// breath: the sinusoid's frequency and the peak-to-trough of its pattern
// (fundamental and second harmonic). NaN for both when the window is too
// short (a few seconds) or flat.
RsaAnalysis analyse_rsa(std::span<const double> rsa_win, std::span<const double> times,
                        std::span<const double> coeffs, std::int64_t winsize,
                        const SignalParams& params);
RsaReading get_rsa(std::span<const double> rsa_win, std::span<const double> times,
                   std::span<const double> coeffs, std::int64_t winsize,
                   const SignalParams& params);

// The magnitude (ms) of `r`, read from beats timed on their upstrokes,
// brought back to the swing of the heart's own intervals. Where a pulse
// wave's upstroke stretches with an interval, its steepest point moves by
// `rise_share` (its distance from the foot over the period) of that
// interval's change, so each measured interval takes in a share c of its
// neighbour and keeps sqrt(1 - 2 c (1 - c) (1 - cos 2 pi f T)) of a swing
// at the breathing rate f, T being the interval (`ibi_ms`). Whether a
// heart's upstroke stretches cannot be told from its wave, so c is taken
// halfway between an upstroke that keeps its time (c = 0) and one that
// stretches wholly (c = rise_share): either way the magnitude is then off
// by at most half of what the stretch can take. `r` unchanged where an
// input is not finite or the rise share is not within (0, 0.5).
RsaReading rise_corrected_rsa(RsaReading r, double ibi_ms, double rise_share);
// The same with the rise share and interval that `hold` last read.
RsaReading rise_corrected_rsa(RsaReading r, const IntervalHold& hold);

// The RSA magnitude to keep: `new_mag` when it is finite and within
// [rsa_mag_min_ms, rsa_mag_max_ms]; otherwise `last_mag` (brought into that
// range). Never NaN.
double check_rsa_bounds(double new_mag, double last_mag, const SignalParams& params);

// The RSA baseline after one more update: it follows the median of `window`
// (the recent bounded magnitudes, newest first) with a time constant of
// baseline_tau_sec at baseline_updates_per_sec updates a second, starting
// from that median when `base` is NaN, and stays within [baseline_lower,
// baseline_upper]. An empty window leaves `base` as it is.
double update_dynamic_baseline(double base, std::span<const double> window,
                               const SignalParams& params);

}  // namespace signal_proc
