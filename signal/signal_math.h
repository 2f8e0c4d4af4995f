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
#include <limits>
#include <span>
#include <vector>

namespace app {

// ---------------------------------------------------------------- parameters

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

// How well the timing of a window supports a pulse measurement.
struct SampleTiming {
    double rate_hz = 0.0;     // samples per second actually received
    double max_gap_s = 0.0;   // longest time between two samples
    bool regular = false;     // evenly spaced (taken at the measured rate)
};

// The beats found in one pulse window, for get_ibi() and the quality
// monitors.
struct PulseAnalysis {
    PulseReading reading{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
    SampleTiming timing;
    // The rate (Hz) of the even grid the window was analysed on: the
    // measured rate of an evenly spaced window, else the median spacing's.
    double fs = 0.0;
    // The band-limited blood-volume wave on that grid, oldest first.
    std::vector<double> wave;
    // The beats, timed on their systolic upstrokes, in fractional indices
    // into `wave`, oldest first, and the same as times on the caller's clock
    // (s).
    std::vector<double> peaks;
    std::vector<double> beat_times;
    // Intervals between consecutive peaks (ms) and whether each passed the
    // plausibility test (rate range, closeness to the window's median, no
    // lost face in between). An interval that is not accepted is a missed
    // or an extra beat and is never averaged in.
    std::vector<double> intervals_ms;
    std::vector<bool> accepted;
    // The estimated error (ms, standard deviation) of one interval that the
    // window's noise causes: how far its upstrokes stray from their mean
    // against the mean upstroke's steepness. NaN with fewer than three beats.
    double beat_error_ms = std::numeric_limits<double>::quiet_NaN();
    // The dominant pulse frequency of the window (Hz), NaN when none.
    double pulse_hz = std::numeric_limits<double>::quiet_NaN();
    // Whether the window's gaps leave it open if the pulse is that rate or
    // twice it (every other beat missing): its interval and heart rate are
    // then left out (NaN).
    bool rate_ambiguous = false;
    // Share of the intervals not accepted (NaN without intervals).
    double corrected_frac() const;
};

// Finds the beats in `newest_first` (the skin pulse samples, newest first:
// green over red, so that more blood gives a lower value), taken at `times`
// (s, newest first, one per sample; only samples with a time are used).
//
// Timing: evenly spaced samples are taken at their measured rate (the span
// of their times over their count), unevenly spaced ones (dropped frames,
// jitter) are first brought onto an even grid by linear interpolation in
// time. The samples are freed of level steps and single-sample spikes (a
// lost and found face, the start of the normalisation), band-limited to the
// heart rate range with a zero-phase filter; the pulse rate is the
// frequency whose fundamental and second harmonic together carry the most
// power (a dicrotic wave strengthens the harmonic, never the rate); peaks
// closer than 60 % of its period are one beat, and each beat is timed on its
// systolic upstroke, to a fraction of a sample against the window's mean
// upstroke (on a wider band, which keeps the rise steep).
PulseAnalysis analyse_pulse(std::span<const double> newest_first, std::span<const double> times,
                            const SignalParams& params);

// The pulse reading of a window: IBI = the newest accepted interval, heart
// rate = 60000 / the mean accepted interval, amplitude and slope as medians
// over the beats. Without two beats IBI and heart rate are NaN; amplitude
// and slope are NaN only for a window too short to filter or without
// usable times.
PulseReading get_ibi(std::span<const double> ibi_win, std::span<const double> times,
                     const SignalParams& params);

// The newest interval, held once its beat is placed. A window's newest
// interval is measured again at every frame, and which beat is the newest
// the window accepts can change from one frame to the next; the interval
// reported for a beat is the one measured when the beat was first placed,
// and it stays until a newer beat is placed. A beat at most half an
// interval from the held one is the same beat; an older one never replaces
// it. One per pulse stage, fed every analysed window in order.
class IntervalHold {
public:
    // The reading of `a` with its interval held; NaN as `a` has it when the
    // window accepts no interval.
    PulseReading read(const PulseAnalysis& a);
    // Analyses the window and reads it.
    PulseReading read(std::span<const double> ibi_win, std::span<const double> times,
                      const SignalParams& params);
    // The end beat of the interval held (s; NaN while none).
    double beat_time() const { return beat_time_; }

private:
    double beat_time_ = std::numeric_limits<double>::quiet_NaN();
    double ibi_ = std::numeric_limits<double>::quiet_NaN();
};

// The plausible beat intervals (ms): the heart rate range widened by a tenth
// at either end, for the beat-to-beat variation (breathing) of a heart that
// beats at the range's very edge.
struct IntervalRange {
    double min_ms;
    double max_ms;
};
IntervalRange interval_range(const SignalParams& params);

// The IBI to keep: `raw_ibi` when it is finite and within interval_range();
// otherwise `last_ibi` (brought into that range); 60000 / the range's
// mid rate when neither is usable. Never NaN.
double check_ibi_bounds(double raw_ibi, double last_ibi, const SignalParams& params);

// ----------------------------------------------------------------- the RSA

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
// is not RSA), and the magnitude is the median swing. The frequency is the
// sinusoid's where it agrees with the breaths counted per second, else the
// count. Without a whole breath: the sinusoid's frequency and the
// peak-to-trough of its pattern (fundamental and second harmonic). NaN for
// both when the window is too short (a few seconds) or flat.
RsaAnalysis analyse_rsa(std::span<const double> rsa_win, std::span<const double> times,
                        std::span<const double> coeffs, std::int64_t winsize,
                        const SignalParams& params);
RsaReading get_rsa(std::span<const double> rsa_win, std::span<const double> times,
                   std::span<const double> coeffs, std::int64_t winsize,
                   const SignalParams& params);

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

}  // namespace app
