// The pulse mathematics of the pulse and RSA stage: the beats in the skin
// pulse samples, beat intervals, heart rate, pulse amplitude and slope, the
// interval held for each beat, the estimated timing error of an interval,
// and the interval bounds.
//
// Units throughout: beat-to-beat interval (IBI) in ms, heart rate in bpm,
// camera rate in frames per second.
//
// None of these functions throws on ordinary data (short, flat, noisy or
// gappy windows, a NaN sample): what cannot be measured comes back as NaN,
// and the bounds turn a NaN into the last good value, so that nothing
// non-finite ever reaches the stage's windows.
#pragma once

#include <limits>
#include <span>
#include <vector>

#include "signal/signal_params.h"

namespace signal_proc {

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
    // window's noise causes: with `TimingError::split` from 20 samples a
    // second, the spread of the beats timed again on the even and the odd
    // samples; otherwise from how far the upstrokes stray from the mean
    // upstroke against its steepness. NaN with fewer than three beats.
    double beat_error_ms = std::numeric_limits<double>::quiet_NaN();
    // How far the window's mean upstroke rises from its foot to its steepest
    // point, where the beats are timed, as a share of the pulse period; NaN
    // when no beats were placed.
    double rise_share = std::numeric_limits<double>::quiet_NaN();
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
// How the beats' timing error is estimated: from the placement alone
// (enough for a reading, which does not use it), or also by timing the beats
// again on each half of the samples (for the quality monitors, which judge
// it; this costs about two more analyses of the window).
enum class TimingError { placement, split };
// The upper edge (Hz) of the band the beats are timed in: a systolic
// upstroke lasts about a tenth of a second.
inline constexpr double kTimingBandHz = 8.0;
PulseAnalysis analyse_pulse(std::span<const double> newest_first, std::span<const double> times,
                            const SignalParams& params, TimingError timing_error = TimingError::placement);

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
    // The rise share (PulseAnalysis::rise_share) of the newest window that
    // had one, and that window's mean interval (ms, from its heart rate);
    // NaN before.
    double rise_share() const { return rise_share_; }
    double rise_interval_ms() const { return rise_interval_ms_; }

private:
    double beat_time_ = std::numeric_limits<double>::quiet_NaN();
    double rise_share_ = std::numeric_limits<double>::quiet_NaN();
    double rise_interval_ms_ = std::numeric_limits<double>::quiet_NaN();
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

}  // namespace signal_proc
