#include "signal/signal_pulse.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <utility>

#include "signal/signal_dsp.h"

namespace signal_proc {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Seconds at either end of a window where the zero-phase filter's start
// bends the wave: no beat is timed there.
constexpr double kEdgeGuardSec = 0.25;

bool finite(double x) { return std::isfinite(x); }

}  // namespace

IntervalRange interval_range(const SignalParams& p) {
    return {60000.0 / (1.1 * p.hr_max_bpm), 60000.0 / (0.9 * p.hr_min_bpm)};
}

double PulseAnalysis::corrected_frac() const {
    if (accepted.empty()) return kNaN;
    const auto bad = std::count(accepted.begin(), accepted.end(), false);
    return static_cast<double>(bad) / static_cast<double>(accepted.size());
}

namespace {

// Timed samples, oldest first, on an even grid.
struct Grid {
    std::vector<double> x;
    std::vector<bool> held;  // the grid point lies next to a held sample
    double t0 = 0.0;
    double fs = 0.0;
    SampleTiming timing;
};

// Evenly spaced samples keep their places at the measured rate; others are
// interpolated onto a grid at the rate of their median spacing. A sample
// equal to its neighbour is a held one (a frame without a usable face
// repeats the newest sample; a camera never gives the same ratio of two
// means twice); a grid point within a gap of three or more missing frames
// counts as held too.
Grid to_grid(std::span<const double> newest_first, std::span<const double> times) {
    Grid g;
    const std::size_t n = std::min(newest_first.size(), times.size());
    std::vector<double> t, x;
    t.reserve(n);
    x.reserve(n);
    for (std::size_t k = n; k-- > 0;) {
        const double tk = times[k];
        if (!finite(tk) || (!t.empty() && !(tk > t.back()))) continue;
        t.push_back(tk);
        x.push_back(newest_first[k]);
    }
    const std::size_t m = t.size();
    if (m < 8 || !dsp::fill_gaps(x)) return g;
    std::vector<bool> held(m, false);
    for (std::size_t i = 1; i < m; ++i)
        if (x[i] == x[i - 1]) held[i] = held[i - 1] = true;

    std::vector<double> dt(m - 1);
    for (std::size_t i = 1; i < m; ++i) dt[i - 1] = t[i] - t[i - 1];
    const double med = finite_median(dt);
    const double span = t.back() - t.front();
    if (!(med > 0) || !(span > 0)) return g;
    const auto [lo, hi] = std::minmax_element(dt.begin(), dt.end());
    g.timing.rate_hz = static_cast<double>(m - 1) / span;
    g.timing.max_gap_s = *hi;
    g.timing.regular = *lo >= 0.75 * med && *hi <= 1.25 * med;
    g.t0 = t.front();
    if (g.timing.regular) {
        g.fs = g.timing.rate_hz;
        g.x = std::move(x);
        g.held = std::move(held);
        return g;
    }
    g.fs = 1.0 / med;
    const auto count = static_cast<std::size_t>(std::floor(span * g.fs + 1e-9)) + 1;
    g.x.resize(count);
    g.held.resize(count);
    std::size_t i = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const double tk = g.t0 + static_cast<double>(k) / g.fs;
        while (i + 2 < m && t[i + 1] < tk) ++i;
        const double f = std::clamp((tk - t[i]) / (t[i + 1] - t[i]), 0.0, 1.0);
        g.x[k] = x[i] + f * (x[i + 1] - x[i]);
        // A point inside a gap of missing frames (three or more in a row)
        // is drawn, not measured: no beat is timed on it.
        g.held[k] = held[i] || held[i + 1] || t[i + 1] - t[i] > 3.5 * med;
    }
    return g;
}

// Level and spread of the wave as a fallback when no beat is found: the
// whole window's range and steepest rise.
void whole_window_shape(PulseAnalysis& a) {
    const std::vector<double>& w = a.wave;
    const auto [lo_it, hi_it] = std::minmax_element(w.begin(), w.end());
    a.reading.amplitude = *hi_it - *lo_it;
    double steepest = 0.0;
    for (std::size_t i = 0; i + 1 < w.size(); ++i) steepest = std::max(steepest, (w[i + 1] - w[i]) * a.fs);
    a.reading.slope = steepest;
}

// The spectrum's pulse rate checked against the beats. The spectrum takes
// half of its strongest frequency where that half is nearly as strong (the
// fundamental under a strong harmonic); but samples missing in stretches
// put power below the pulse too, and the half is then a rate at which every
// other beat is passed over. At twice the rate a dicrotic wave gives peaks
// that alternate strong and weak and intervals that alternate short and
// long; beats that are all alike and evenly spaced at twice the rate are
// the pulse.
double checked_pulse_rate(const PulseAnalysis& a, double hi_hz) {
    const double f2 = 2.0 * a.pulse_hz;
    if (!(f2 <= hi_hz)) return a.pulse_hz;
    const std::vector<double>& w = a.wave;
    const std::vector<std::size_t> idx = dsp::find_peaks(w, 0.6 * a.fs / f2);
    if (idx.size() < 4) return a.pulse_hz;
    std::vector<double> alike, change, spacing;
    for (std::size_t k = 1; k < idx.size(); ++k) {
        const double h0 = w[idx[k - 1]], h1 = w[idx[k]];
        alike.push_back(h0 > 0 && h1 > 0 ? std::min(h0, h1) / std::max(h0, h1) : 0.0);
        spacing.push_back(static_cast<double>(idx[k] - idx[k - 1]));
    }
    for (std::size_t k = 1; k < spacing.size(); ++k) change.push_back(std::abs(spacing[k] - spacing[k - 1]));
    const double period = a.fs / f2;
    // Every beat near the doubled period, alike in height and spacing.
    const double near = finite_median(spacing);
    if (std::abs(near - period) > 0.2 * period) return a.pulse_hz;
    if (finite_median(alike) < 0.5 || finite_median(change) > 0.2 * period) return a.pulse_hz;
    return f2;
}

// Candidate systolic peaks: at least 60 % of the dominant period apart (a
// dicrotic wave is not a beat), and none much weaker than the typical beat. Also measures the
// amplitude and slope of the kept beats.
std::vector<std::size_t> systolic_peaks(PulseAnalysis& a, const SignalParams& p) {
    const std::vector<double>& w = a.wave;
    const std::size_t n = w.size();
    const double fs = a.fs;
    // (A beat at the top of the range, shortened by its breathing, must
    // still count: the floor lies a quarter below the fastest interval.)
    const double min_dist = std::max(0.75 * fs * 60.0 / p.hr_max_bpm, 0.6 * fs / a.pulse_hz);
    const std::vector<std::size_t> idx = dsp::find_peaks(w, min_dist);
    std::vector<std::size_t> kept;
    if (idx.empty()) return kept;

    std::vector<double> prom(idx.size()), trough(idx.size());
    std::vector<std::size_t> trough_at(idx.size());
    const std::size_t span = static_cast<std::size_t>(std::lround(fs / a.pulse_hz));
    for (std::size_t k = 0; k < idx.size(); ++k) {
        const std::size_t left_from = k > 0 ? idx[k - 1] : (idx[k] > span ? idx[k] - span : 0);
        const std::size_t right_to = k + 1 < idx.size() ? idx[k + 1] : std::min(n - 1, idx[k] + span);
        const auto lmin = std::min_element(w.begin() + left_from, w.begin() + idx[k] + 1);
        const double rmin = *std::min_element(w.begin() + idx[k], w.begin() + right_to + 1);
        trough[k] = *lmin;
        trough_at[k] = static_cast<std::size_t>(lmin - w.begin());
        // A peak at an end of the window has only one side to judge by.
        const bool left_short = idx[k] - left_from < span / 3;
        const bool right_short = right_to - idx[k] < span / 3;
        double base = std::max(*lmin, rmin);
        if (left_short && !right_short) base = rmin;
        if (right_short && !left_short) base = *lmin;
        prom[k] = w[idx[k]] - base;
    }
    const double typical = finite_median(prom);
    std::vector<double> amps, slopes;
    for (std::size_t k = 0; k < idx.size(); ++k) {
        if (!(prom[k] >= 0.35 * typical)) continue;
        const std::size_t pk = idx[k];
        kept.push_back(pk);
        if (pk - trough_at[k] >= 2) {
            amps.push_back(w[pk] - trough[k]);
            double s = 0.0;
            for (std::size_t i = trough_at[k]; i < pk; ++i) s = std::max(s, (w[i + 1] - w[i]) * fs);
            slopes.push_back(s);
        }
    }
    if (!amps.empty()) {
        a.reading.amplitude = finite_median(amps);
        a.reading.slope = finite_median(slopes);
    }
    return kept;
}

// How far noise moves the beats, found from the samples themselves: the
// beats are timed again on the even and on the odd samples alone (each half
// on its own grid, so that no interpolation ties them together), whose noise
// is apart; the two timings of a beat differ by the noise of two half-rate
// placements, each twice as uncertain as the full one, so an interval (two
// full-rate placements) errs by the spread of the differences over the
// square root of two.

// The beats one half of the samples times, and that half's grid.
struct HalfBeats {
    std::vector<double> times;  // s, on the caller's clock
    double t0 = 0.0, fs = 0.0;  // the grid's first time (s) and rate (Hz)
};

// The beats timed on every other sample alone, from sample `parity` (0 the
// newest) on, on that half's own grid: the times of the beats it places
// from the coarse beats `coarse_s`. Nothing when the half is too short for
// a grid.
std::optional<HalfBeats> beats_on_half(std::span<const double> newest_first, std::span<const double> times,
                                       std::size_t parity, const std::vector<double>& coarse_s, double period_s,
                                       const SignalParams& p) {
    const double f_lo = p.hr_min_bpm / 60.0, f_hi = p.hr_max_bpm / 60.0;
    std::vector<double> xs, ts;
    for (std::size_t k = parity; k < newest_first.size() && k < times.size(); k += 2) {
        xs.push_back(newest_first[k]);
        ts.push_back(times[k]);
    }
    Grid g = to_grid(xs, ts);
    if (g.x.size() < 8 || !(g.fs > 0)) return std::nullopt;
    dsp::remove_steps(g.x);
    for (double& v : g.x) v = -v;
    const std::vector<double> guide =
        dsp::bandpass_zero_phase(g.x, g.fs, 0.75 * f_lo, std::min(1.25 * f_hi, 0.45 * g.fs));
    const std::vector<double> wave =
        dsp::bandpass_zero_phase(g.x, g.fs, 0.75 * f_lo, std::min(kTimingBandHz, 0.45 * g.fs));
    std::vector<std::size_t> c;
    for (double cs : coarse_s) {
        const double at = std::round((cs - g.t0) * g.fs);
        if (at >= 0 && at < static_cast<double>(g.x.size())) c.push_back(static_cast<std::size_t>(at));
    }
    const dsp::UpstrokePlacement placed = dsp::place_upstrokes(wave, guide, c, period_s * g.fs, kEdgeGuardSec * g.fs);
    HalfBeats half{{}, g.t0, g.fs};
    for (double q : placed.positions) half.times.push_back(g.t0 + q / g.fs);
    return half;
}

// The two halves' timings of the beats both time.
struct HalfDifferences {
    std::vector<double> diffs;  // the even half's timing less the odd half's (s)
    std::vector<double> place;  // where the beat falls between the even half's samples (0 to 1)
};

// For each beat of `beat_times` that both halves time within a quarter
// period of it (the nearest timing of each), the two timings' difference
// and the beat's place on the even half's grid.
HalfDifferences half_differences(const std::vector<double>& beat_times, const std::array<HalfBeats, 2>& timed,
                                 double period_s) {
    HalfDifferences out;
    for (double b : beat_times) {
        double d[2];
        bool found = true;
        for (std::size_t parity = 0; parity < 2 && found; ++parity) {
            const auto& t = timed[parity].times;
            const auto it = std::min_element(t.begin(), t.end(),
                                             [b](double u, double v) { return std::abs(u - b) < std::abs(v - b); });
            found = it != t.end() && std::abs(*it - b) < 0.25 * period_s;
            if (found) d[parity] = *it;
        }
        if (!found) continue;
        out.diffs.push_back(d[0] - d[1]);
        const double at = (d[0] - timed[0].t0) * timed[0].fs;
        out.place.push_back(at - std::floor(at));
    }
    return out;
}

// Below this many samples of a half to a beat, where a beat falls between a
// half's samples moves its timing there as much as noise does (a heart
// above 100 bpm from 30 fps).
constexpr double kFewHalfSamplesPerBeat = 9.0;

// The 95th percentile of the F distribution with 2 and `df` degrees of
// freedom: (alpha^(-2 / df) - 1) * df / 2, alpha = 0.05.
double f_two_over(double df) { return (std::pow(0.05, -2.0 / df) - 1.0) * df / 2.0; }

// One interval's error (ms) from the differences of the halves' timings.
//
// The spread of the differences is taken about their mean (the halves'
// grids may place every beat a little apart, which is no noise) and about
// one cycle over the beat's place between the samples. A half times a rise
// only a few of its samples long a little off by an amount that depends on
// where the rise falls between its samples; the two halves' grids lie half a
// sample of theirs apart, so the difference carries a part that turns with
// the beat's place, once a sample. With few samples of a half to a beat
// (kFewHalfSamplesPerBeat) that part can be as large as the noise, and it is
// the halves' own: the full rate's samples lie twice as close. So the cycle
// is fitted there (with more samples to a beat what it could take is mostly
// noise, which it would take with it), from six differences on, and taken
// out where it leaves less than noise alone would. A beat that one half
// times far off counts in full, as it would in an interval.
double interval_error_ms(const HalfDifferences& h, double half_samples_per_beat) {
    const std::vector<double>& diffs = h.diffs;
    const std::size_t n = diffs.size();
    std::vector<double> rest(n);
    double mean = 0.0;
    for (double d : diffs) mean += d / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) rest[i] = diffs[i] - mean;
    std::size_t terms = 1;
    if (n >= 6 && half_samples_per_beat < kFewHalfSamplesPerBeat) {
        // mean + c cos + s sin of 2 pi place, by least squares.
        std::vector<std::array<double, 3>> rows(n);
        std::vector<double> g(9, 0.0), rhs(3, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const double a = 2.0 * std::numbers::pi * h.place[i];
            rows[i] = {1.0, std::cos(a), std::sin(a)};
            for (std::size_t r = 0; r < 3; ++r) {
                rhs[r] += rows[i][r] * diffs[i];
                for (std::size_t c = 0; c < 3; ++c) g[r * 3 + c] += rows[i][r] * rows[i][c];
            }
        }
        try {
            const std::vector<double> beta = dsp::solve_linear(g, rhs, 3);
            std::vector<double> about_cycle(n);
            double before = 0.0, after = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                about_cycle[i] = diffs[i] - beta[0] * rows[i][0] - beta[1] * rows[i][1] - beta[2] * rows[i][2];
                before += rest[i] * rest[i];
                after += about_cycle[i] * about_cycle[i];
            }
            // The cycle is taken out only where noise alone would rarely
            // leave one as large (the F test at 5 %): fitted to noise alone,
            // it would take a share of the noise with it.
            const auto df = static_cast<double>(n - 3);
            if (after > 0.0 && (before - after) / 2.0 > f_two_over(df) * after / df) {
                rest = std::move(about_cycle);
                terms = 3;
            }
        } catch (const std::runtime_error&) {
            // The places do not span a cycle: the spread about the mean stands.
        }
    }
    double var = 0.0;
    for (double r : rest) var += r * r / static_cast<double>(n - terms);
    return std::sqrt(var / 2.0) * 1000.0;
}

// The estimate of one interval's error (ms, standard deviation) from the
// halves of the samples (above); NaN below 20 samples a second (halves of
// fewer than ten samples a second do not keep a beat's rise) or for fewer
// than three beats timed on both halves.
double split_error_ms(std::span<const double> newest_first, std::span<const double> times, const PulseAnalysis& a,
                      const std::vector<double>& coarse_s, const SignalParams& p) {
    if (a.fs < 20.0 || a.beat_times.size() < 3) return kNaN;
    const double period_s = 1.0 / a.pulse_hz;
    std::array<HalfBeats, 2> timed;
    for (std::size_t parity = 0; parity < 2; ++parity) {
        std::optional<HalfBeats> half = beats_on_half(newest_first, times, parity, coarse_s, period_s, p);
        if (!half) return kNaN;
        timed[parity] = std::move(*half);
    }
    const HalfDifferences h = half_differences(a.beat_times, timed, period_s);
    if (h.diffs.size() < 3) return kNaN;
    return interval_error_ms(h, 0.5 * a.fs / a.pulse_hz);
}

// Beat times: each beat is timed on its systolic upstroke in the timing
// wave (see dsp::place_upstrokes), a fraction of a sample at a time; a
// dicrotic wave, which can move a peak, does not move a rise. No beat is
// timed from a stretch that holds a held sample.
std::vector<bool> place_beats(PulseAnalysis& a, const std::vector<std::size_t>& kept,
                              const std::vector<std::size_t>& held_before, const std::vector<double>& timing,
                              std::vector<std::size_t>& clean) {
    const std::size_t n = timing.size();
    auto held_within = [&](double from, double to) {
        const auto lo = static_cast<std::size_t>(std::clamp(std::floor(from), 0.0, double(n)));
        const auto hi = static_cast<std::size_t>(std::clamp(std::ceil(to) + 1.0, 0.0, double(n)));
        return hi > lo && held_before[hi] > held_before[lo];
    };
    const double period = a.fs / a.pulse_hz;
    // A beat's rise lies within half a period before its peak; the filter
    // spreads a held sample by a few samples more.
    const double spread = 0.15 * a.fs;
    clean.clear();
    for (std::size_t pk : kept) {
        const double pos = static_cast<double>(pk);
        if (!held_within(pos - 0.6 * period - spread, pos + spread)) clean.push_back(pk);
    }
    const dsp::UpstrokePlacement placed = dsp::place_upstrokes(timing, a.wave, clean, period, kEdgeGuardSec * a.fs);
    a.peaks = placed.positions;
    a.rise_share = placed.rise / period;
    // An interval takes the error of two beats.
    a.beat_error_ms = std::sqrt(2.0) * placed.placement_sd * 1000.0 / a.fs;
    // Intervals across held samples: beats may be missing in between.
    std::vector<bool> across_held;
    for (std::size_t k = 1; k < a.peaks.size(); ++k) {
        a.intervals_ms.push_back(1000.0 * (a.peaks[k] - a.peaks[k - 1]) / a.fs);
        across_held.push_back(held_within(a.peaks[k - 1], a.peaks[k]));
        a.accepted.push_back(!across_held.back());
    }
    return across_held;
}

// The heart rate and the newest interval from the plausible intervals: an
// interval outside the rate range or further than the allowed fraction from
// the window's typical interval (a missed or an extra beat) is left out. The
// typical interval is the median of those near the period of the dominant
// pulse frequency, so that a run of missed beats cannot become the norm.
// The rate also counts the time across a gap of missing frames between two
// beats timed outside it, as the whole number of intervals it spans.
void judge_intervals(PulseAnalysis& a, const std::vector<bool>& across_held, const SignalParams& p) {
    const double period_ms = 1000.0 / a.pulse_hz;
    std::vector<double> candidates;
    for (std::size_t k = 0; k < a.intervals_ms.size(); ++k)
        if (a.accepted[k] && std::abs(a.intervals_ms[k] - period_ms) <= p.ibi_max_change_frac * period_ms)
            candidates.push_back(a.intervals_ms[k]);
    const double med = finite_median(candidates);
    const auto [ibi_min, ibi_max] = interval_range(p);
    double sum = 0.0, beats = 0.0;
    for (std::size_t k = 0; k < a.intervals_ms.size(); ++k) {
        const double iv = a.intervals_ms[k];
        const bool ok = a.accepted[k] && iv >= ibi_min && iv <= ibi_max &&
                        std::abs(iv - med) <= p.ibi_max_change_frac * med;
        a.accepted[k] = ok;
        if (ok) {
            sum += iv;
            beats += 1.0;
            a.reading.ibi = iv;  // the newest accepted one wins
        } else if (across_held[k] && finite(med)) {
            // Two beats either side of missing frames, both timed on
            // measured samples: the beats between them are not seen, but
            // where the time between is a whole number of intervals it
            // still tells the rate.
            const double whole = std::round(iv / med);
            if (whole >= 2.0 && whole <= 4.0 && std::abs(iv / med - whole) <= 0.12 * whole) {
                sum += iv;
                beats += whole;
            }
        }
    }
    if (beats > 0) a.reading.hr = 60000.0 / (sum / beats);
}

}  // namespace

PulseAnalysis analyse_pulse(std::span<const double> newest_first, std::span<const double> times, const SignalParams& p,
                            TimingError timing_error) {
    PulseAnalysis a;
    a.reading = {kNaN, kNaN, kNaN, kNaN};
    a.pulse_hz = kNaN;
    Grid g = to_grid(newest_first, times);
    a.timing = g.timing;
    if (g.x.size() < 8 || !(g.fs > 0) || !finite(g.fs)) return a;
    a.fs = g.fs;
    const std::size_t n = g.x.size();
    std::vector<std::size_t> held_before(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) held_before[i + 1] = held_before[i] + (g.held[i] ? 1 : 0);

    std::vector<double>& x = g.x;
    dsp::remove_steps(x);
    // Blood volume rises as the green over red ratio falls.
    for (double& v : x) v = -v;
    const double f_lo = p.hr_min_bpm / 60.0, f_hi = p.hr_max_bpm / 60.0;
    a.wave = dsp::bandpass_zero_phase(x, a.fs, 0.75 * f_lo, std::min(1.25 * f_hi, 0.45 * a.fs));
    whole_window_shape(a);

    // Searched a little beyond the range, so that a rate at its very edge is
    // a peak of the spectrum rather than its slope.
    const double f_top = std::min(1.1 * f_hi, 0.45 * a.fs);
    a.pulse_hz = dsp::dominant_frequency(a.wave, a.fs, f_lo, f_top);
    if (!finite(a.pulse_hz)) return a;
    a.pulse_hz = checked_pulse_rate(a, f_top);
    // Still the half of a stronger frequency, with a gap in the samples
    // that could hide a beat at that frequency: whether every other beat is
    // missing cannot be told, and the reading is left out.
    const double f2 = 2.0 * a.pulse_hz;
    if (f2 <= f_top && a.timing.max_gap_s > 0.4 / f2) {
        const double hz[2] = {f2, a.pulse_hz};
        double power[2];
        dsp::HannSeries(a.wave, a.fs).powers(hz, power);
        a.rate_ambiguous = power[0] >= 0.3 * power[1];
    }
    const std::vector<std::size_t> kept = systolic_peaks(a, p);
    // The beats are timed on a wave that keeps more of the upstroke's
    // steepness than the band used to find them.
    const std::vector<double> timing =
        dsp::bandpass_zero_phase(x, a.fs, 0.75 * f_lo, std::min(kTimingBandHz, 0.45 * a.fs));
    std::vector<std::size_t> clean;
    const std::vector<bool> across_held = place_beats(a, kept, held_before, timing, clean);
    for (double pk : a.peaks) a.beat_times.push_back(g.t0 + pk / a.fs);
    // From a fast enough camera the beats timed on the halves of the samples
    // say how far noise moves them; from a slower one, or where only the
    // reading is wanted, the placement's own estimate stands (above).
    if (timing_error == TimingError::split) {
        std::vector<double> coarse_s;
        for (std::size_t c : clean) coarse_s.push_back(g.t0 + static_cast<double>(c) / a.fs);
        if (const double split = split_error_ms(newest_first, times, a, coarse_s, p); finite(split))
            a.beat_error_ms = split;
    }
    judge_intervals(a, across_held, p);
    if (a.rate_ambiguous) a.reading.ibi = a.reading.hr = kNaN;
    return a;
}

PulseReading get_ibi(std::span<const double> ibi_win, std::span<const double> times,
                     const SignalParams& params) {
    return analyse_pulse(ibi_win, times, params).reading;
}

PulseReading IntervalHold::read(const PulseAnalysis& a) {
    if (finite(a.rise_share) && finite(a.reading.hr) && a.reading.hr > 0) {
        rise_share_ = a.rise_share;
        rise_interval_ms_ = 60000.0 / a.reading.hr;
    }
    PulseReading r = a.reading;
    std::size_t newest = a.accepted.size();
    for (std::size_t k = 0; k < a.accepted.size(); ++k)
        if (a.accepted[k]) newest = k;
    if (newest == a.accepted.size() || !finite(r.ibi)) return r;
    const double beat = a.beat_times[newest + 1];
    // A clock that went back (a new run) starts afresh.
    if (finite(beat_time_) && !a.beat_times.empty() && beat_time_ > a.beat_times.back() + 5.0) beat_time_ = kNaN;
    if (finite(beat_time_) && beat <= beat_time_ + 0.0005 * ibi_) {
        r.ibi = ibi_;
        return r;
    }
    beat_time_ = beat;
    ibi_ = a.intervals_ms[newest];
    r.ibi = ibi_;
    return r;
}

PulseReading IntervalHold::read(std::span<const double> ibi_win, std::span<const double> times,
                                const SignalParams& params) {
    return read(analyse_pulse(ibi_win, times, params));
}

double check_ibi_bounds(double raw_ibi, double last_ibi, const SignalParams& p) {
    const auto [ibi_min, ibi_max] = interval_range(p);
    if (finite(raw_ibi) && raw_ibi >= ibi_min && raw_ibi <= ibi_max) return raw_ibi;
    if (finite(last_ibi)) return std::clamp(last_ibi, ibi_min, ibi_max);
    return 2.0 / (1.0 / ibi_min + 1.0 / ibi_max);  // the interval of the range's mid rate
}

}  // namespace signal_proc
