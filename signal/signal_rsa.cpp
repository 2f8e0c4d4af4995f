#include "signal/signal_rsa.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "signal/signal_dsp.h"
#include "signal/signal_pulse.h"

namespace signal_proc {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool finite(double x) { return std::isfinite(x); }

// Interval values with their times, oldest first.
struct Points {
    std::vector<double> t, v;
};

// The newest `winsize` values within the newest `window_sec` seconds, oldest
// first. A run of equal values is a held interval: up to `longest_beat_s`
// it is one beat's interval, kept as a step (its first and last value); a
// longer run (held while no beat could be measured) becomes one point at
// its middle.
Points rsa_points(std::span<const double> rsa_win, std::span<const double> times,
                  std::int64_t winsize, double window_sec, double longest_beat_s) {
    Points raw, out;
    std::size_t n = std::min(rsa_win.size(), times.size());
    if (winsize > 0) n = std::min(n, static_cast<std::size_t>(winsize));
    if (n == 0 || !finite(times[0])) return out;
    const double newest = times[0];
    for (std::size_t k = n; k-- > 0;) {
        const double tk = times[k];
        if (!finite(tk) || tk < newest - window_sec - 1e-9) continue;
        if (!raw.t.empty() && !(tk > raw.t.back())) continue;
        raw.t.push_back(tk);
        raw.v.push_back(rsa_win[k]);
    }
    if (raw.t.empty() || !dsp::fill_gaps(raw.v)) return out;
    for (std::size_t i = 0; i < raw.v.size();) {
        std::size_t j = i;
        while (j + 1 < raw.v.size() && raw.v[j + 1] == raw.v[i]) ++j;
        if (raw.t[j] - raw.t[i] <= longest_beat_s) {
            // One interval held until the next beat: a step, kept at both
            // ends (a point at its middle alone would round off the
            // breaths' extremes).
            out.t.push_back(raw.t[i]);
            out.v.push_back(raw.v[i]);
            if (j > i) {
                out.t.push_back(raw.t[j]);
                out.v.push_back(raw.v[i]);
            }
        } else {
            out.t.push_back(0.5 * (raw.t[i] + raw.t[j]));
            out.v.push_back(raw.v[i]);
        }
        i = j + 1;
    }
    return out;
}

// `pts` linearly interpolated onto an even grid at `fs` Hz from the first
// point's time.
std::vector<double> even_grid(const Points& pts, double fs) {
    const double span = pts.t.back() - pts.t.front();
    const auto count = static_cast<std::size_t>(std::floor(span * fs + 1e-9)) + 1;
    std::vector<double> y(count);
    std::size_t i = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const double tk = pts.t.front() + static_cast<double>(k) / fs;
        while (i + 2 < pts.t.size() && pts.t[i + 1] < tk) ++i;
        if (pts.t.size() == 1) {
            y[k] = pts.v[0];
            continue;
        }
        const double f = std::clamp((tk - pts.t[i]) / (pts.t[i + 1] - pts.t[i]), 0.0, 1.0);
        y[k] = pts.v[i] + f * (pts.v[i + 1] - pts.v[i]);
    }
    return y;
}

// Alternating troughs and peaks of `b`: a turn counts once the series has
// moved back by at least `h` from it.
void turning_points(std::span<const double> b, double h, std::vector<std::size_t>& troughs,
                    std::vector<std::size_t>& peaks) {
    int dir = 0;  // +1 after a trough (looking for a peak), -1 after a peak
    std::size_t hi = 0, lo = 0;
    for (std::size_t i = 1; i < b.size(); ++i) {
        if (dir >= 0) {
            if (b[i] > b[hi]) hi = i;
            if (b[hi] - b[i] >= h) {
                peaks.push_back(hi);
                dir = -1;
                lo = i;
                continue;
            }
        }
        if (dir <= 0) {
            if (b[i] < b[lo]) lo = i;
            if (b[i] - b[lo] >= h) {
                troughs.push_back(lo);
                dir = 1;
                hi = i;
            }
        }
    }
}

// The smoothed series at a few points a second (plenty for breathing), on
// seconds from its start.
struct Coarse {
    std::vector<double> t, v;
    double fs = 0.0;
};

Coarse coarse_series(const std::vector<double>& y, double fs) {
    Coarse c;
    const std::size_t step = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(fs / 5.0)));
    c.fs = fs / static_cast<double>(step);
    for (std::size_t k = 0; k < y.size(); k += step) {
        c.t.push_back(static_cast<double>(k) / fs);
        c.v.push_back(y[k]);
    }
    return c;
}

// Below this rate (Hz) a slow wave of the heart rate (the Mayer wave, about
// 0.1 Hz) may be read as breathing.
constexpr double kSlowWaveHz = 0.13;
// Breaths found below this rate (Hz) may be such a slow wave read in place
// of faster breathing.
constexpr double kSlowBreathHz = 0.17;
// The longest stretch (s) without fresh values over which a slow wave of the
// heart rate is still followed.
constexpr double kLongestFreshGapS = 3.0;
// The share of the intervals' changes a faster rhythm beside a slow wave
// explains where it clearly stands out, and where it may still be the
// breathing (breathing_fit()).
constexpr double kClearChangeShare = 0.1;
constexpr double kFaintChangeShare = 0.05;
// How far (relative, times the number of breaths counted) the breaths
// counted per second may lie from the best-fitting sinusoid's frequency
// while the breathing is steady. A count over n whole breaths is uncertain
// by where its first and last breath start, a part of one breath each, so
// by about that part over n of the rate; a sinusoid further from it than
// that stands for breaths that changed their rate within the window, whose
// rate is what they count.
constexpr double kCountedBreathsSpread = 0.6;

// The best-fitting breathing sinusoid of the series. It is checked against
// the breathing rate from the changes of the series: a heart-rate ramp,
// which a slow sinusoid could imitate, is only a stretch of constant change
// there; where the two disagree and the changes are mostly breathing (not
// beat-to-beat noise), the change series is believed.
dsp::SineFit breathing_fit(const Coarse& c, double span_s, const SignalParams& p, bool& slow_wave_beside) {
    const std::vector<double>& t = c.t;
    const std::vector<double>& v = c.v;
    const dsp::SineFit fit = dsp::best_sine_fit(t, v, p.rsa_freq_min_hz, p.rsa_freq_max_hz);
    if (!finite(fit.frequency) || v.size() <= 8) return fit;
    std::vector<double> tc(v.size() - 1), dv(v.size() - 1);
    for (std::size_t k = 0; k + 1 < v.size(); ++k) {
        tc[k] = 0.5 * (t[k] + t[k + 1]);
        dv[k] = v[k + 1] - v[k];
    }
    const dsp::SineFit change = dsp::best_sine_fit(tc, dv, p.rsa_freq_min_hz, p.rsa_freq_max_hz);
    // A sinusoid of under two cycles in the window cannot be told from a
    // slow wander of the heart rate either: where the change series finds
    // at least two, it is believed too.
    const bool few_cycles = fit.frequency * span_s < 2.0 && change.frequency * span_s >= 2.0;
    // A slow wave of the heart rate near 0.1 Hz (the blood pressure's Mayer
    // wave) fits better than breathing whose rate changes from breath to
    // breath; in the changes, which weigh a rhythm by its rate, such
    // breathing still stands out. A rhythm there at least half as fast
    // again, explaining a tenth of the changes, is the breathing where the
    // intervals swing with it by at least 0.4 of the slow wave's swing
    // (beat-to-beat noise alone makes a far smaller one); from 0.3 up the
    // two cannot be told apart with confidence. Breaths that change their
    // rate from breath to breath spread over the band and explain less of
    // the changes, down to a twentieth beside the wave with the beats timed
    // 8-10 ms off. Beat-to-beat noise alone may explain as much, so there the
    // rhythm is the breathing only where the intervals swing with it nearly
    // as much as with the slow wave (0.7 of it). Either way the slow wave
    // bends the breaths.
    if (fit.frequency < kSlowWaveHz && change.frequency >= 1.5 * fit.frequency &&
        change.explained > kFaintChangeShare) {
        const dsp::SineFit faster = dsp::best_sine_fit(t, v, 0.85 * change.frequency, 1.15 * change.frequency);
        const bool clear = change.explained > kClearChangeShare;
        if (finite(faster.frequency) && faster.amplitude >= (clear ? 0.3 : 0.7) * fit.amplitude)
            slow_wave_beside = true;
        if (finite(faster.frequency) && faster.amplitude >= (clear ? 0.4 : 0.7) * fit.amplitude) return faster;
    }
    if (finite(change.frequency) && (change.explained > 0.3 || few_cycles) &&
        std::abs(change.frequency - fit.frequency) > 0.15 * change.frequency)
        return dsp::best_sine_fit(t, v, 0.85 * change.frequency, 1.15 * change.frequency);
    return fit;
}

// Whether the points leave a stretch without fresh values within the
// breath from t0 to t1 (s, on the points' clock) that lasts `d` seconds.
bool gap_within(const Points& pts, double t0, double t1, double d) {
    for (std::size_t i = 1; i < pts.t.size(); ++i)
        if (pts.t[i] > t0 && pts.t[i - 1] < t1 && pts.t[i] - pts.t[i - 1] > std::max(1.5, 0.3 * d)) return true;
    return false;
}

// Least-squares fit of y over a polynomial of order `order` (1: a straight
// line) plus one sinusoid at each of `freqs` (Hz), with time taken from
// `tmid`: the polynomial's coefficients, then cosine and sine per frequency.
// Empty when the fit fails.
struct CycleFit {
    double tmid = 0.0;
    std::size_t terms = 2;  // of the polynomial
    std::vector<double> freqs, beta;
    // The fit's value `ti` seconds from its middle, where `phase(h)` gives
    // the cosine and sine of frequency h's phase.
    template <typename Phase>
    double value(double ti, Phase phase) const {
        double v = 0.0, tk = 1.0;
        for (std::size_t k = 0; k < terms; ++k, tk *= ti) v += beta[k] * tk;
        for (std::size_t h = 0; h < freqs.size(); ++h) {
            const auto [c, s] = phase(h);
            v += beta[terms + 2 * h] * c + beta[terms + 1 + 2 * h] * s;
        }
        return v;
    }
    double at(double t) const {
        const double ti = t - tmid;
        return value(ti, [&](std::size_t h) {
            const double ph = 2 * std::numbers::pi * freqs[h] * ti;
            return std::pair{std::cos(ph), std::sin(ph)};
        });
    }
    double amplitude(std::size_t h) const { return std::hypot(beta[terms + 2 * h], beta[terms + 1 + 2 * h]); }
};

// The cosine and sine of one frequency's phase at each point of `t`
// (time taken from `tmid`): the fit's columns for that frequency.
struct Phase {
    std::vector<double> cos, sin;
};

Phase phase_at(std::span<const double> t, double tmid, double f) {
    Phase ph;
    ph.cos.resize(t.size());
    ph.sin.resize(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double a = 2 * std::numbers::pi * f * (t[i] - tmid);
        ph.cos[i] = std::cos(a);
        ph.sin[i] = std::sin(a);
    }
    return ph;
}

// The fit on the columns of `phases` (one per frequency, at the fit's
// middle time).
CycleFit fit_on(std::span<const double> t, std::span<const double> y, std::vector<double> freqs, std::size_t order,
                std::span<const Phase* const> phases) {
    CycleFit fit;
    fit.terms = order + 1;
    const std::size_t m = fit.terms + 2 * freqs.size();
    if (t.size() < m + 2) return fit;
    fit.tmid = 0.5 * (t.front() + t.back());
    fit.freqs = std::move(freqs);
    std::vector<double> g(m * m, 0.0), r(m, 0.0), basis(m);
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double ti = t[i] - fit.tmid;
        double tk = 1.0;
        for (std::size_t k = 0; k < fit.terms; ++k, tk *= ti) basis[k] = tk;
        for (std::size_t h = 0; h < fit.freqs.size(); ++h) {
            basis[fit.terms + 2 * h] = phases[h]->cos[i];
            basis[fit.terms + 1 + 2 * h] = phases[h]->sin[i];
        }
        // The matrix is symmetric: one half summed, the other copied after.
        for (std::size_t a = 0; a < m; ++a) {
            r[a] += basis[a] * y[i];
            for (std::size_t b = a; b < m; ++b) g[a * m + b] += basis[a] * basis[b];
        }
    }
    for (std::size_t a = 0; a < m; ++a)
        for (std::size_t b = 0; b < a; ++b) g[a * m + b] = g[b * m + a];
    try {
        fit.beta = dsp::solve_linear(g, r, m);
    } catch (const std::runtime_error&) {
        fit.beta.clear();
    }
    return fit;
}

CycleFit fit_cycles(std::span<const double> t, std::span<const double> y, std::vector<double> freqs,
                    std::size_t order = 1) {
    if (t.size() < order + 1 + 2 * freqs.size() + 2) return fit_on(t, y, std::move(freqs), order, {});
    const double tmid = 0.5 * (t.front() + t.back());
    std::vector<Phase> phases;
    std::vector<const Phase*> columns;
    for (double f : freqs) phases.push_back(phase_at(t, tmid, f));
    for (const Phase& ph : phases) columns.push_back(&ph);
    return fit_on(t, y, std::move(freqs), order, columns);
}

// A sinusoid of the heart rate slower than the breathing (ms, on the
// series' seconds).
struct SlowWave {
    bool bends = false;  // swings the intervals by 0.3 of the breathing's swing
    bool periodic = false;  // a wave rather than a trend
    double hz = 0.0, cos_ms = 0.0, sin_ms = 0.0, tmid = 0.0;
    double at(double t) const {
        if (!periodic) return 0.0;
        const double ph = 2 * std::numbers::pi * hz * (t - tmid);
        return cos_ms * std::cos(ph) + sin_ms * std::sin(ph);
    }
};

// What `fit` (made on the columns of `phases`) leaves of the series,
// squared and summed: the fit's value at each point as CycleFit::at gives
// it.
double squared_residual(const Coarse& c, const CycleFit& fit, std::span<const Phase* const> phases) {
    double sq = 0.0;
    for (std::size_t i = 0; i < c.t.size(); ++i) {
        const double v = fit.value(c.t[i] - fit.tmid,
                                   [&](std::size_t h) { return std::pair{phases[h]->cos[i], phases[h]->sin[i]}; });
        sq += (c.v[i] - v) * (c.v[i] - v);
    }
    return sq;
}

// The share of what a smooth trend leaves of the window below which a slow
// sinusoid is a wave rather than a trend or a wander.
constexpr double kWaveOverTrend = 0.7;

// The slow wave of the heart rate (below kSlowWaveHz and well below the
// breathing at `f`): the sinusoid that fits best together with the
// breathing over the whole window. It bends the breaths where it swings the
// intervals by at least 0.3 of the breathing's swing. It is a wave (the
// blood pressure's Mayer wave) where, with the breathing, it leaves less
// than kWaveOverTrend of what a smooth trend (a cubic) leaves: the start or
// end of a heart-rate ramp, or a 1/f wander, is imitated by a slow sinusoid
// only in part, and taking that part out of the whole window would bend
// the breaths elsewhere. Never where the breathing is too slow to be told
// from such a wave.
SlowWave slow_wave(const Coarse& c, double f, const SignalParams& p) {
    SlowWave w;
    if (c.t.empty()) return w;
    const double lo = std::max(p.rsa_freq_min_hz, 1.5 / std::max(c.t.back(), 1.0));
    const double hi = std::min(kSlowWaveHz, f / 1.6);
    if (!(hi - lo >= 0.02)) return w;
    // The breathing's columns are the same for every slow rate tried.
    const double tmid = 0.5 * (c.t.front() + c.t.back());
    const Phase breathing = phase_at(c.t, tmid, f);
    double least = std::numeric_limits<double>::infinity();
    CycleFit best;
    for (double fs = lo; fs <= hi + 1e-9; fs += 0.0025) {
        const Phase slow = phase_at(c.t, tmid, fs);
        const Phase* const columns[] = {&slow, &breathing};
        CycleFit fit = fit_on(c.t, c.v, {fs, f}, 1, columns);
        if (fit.beta.empty()) continue;
        const double sq = squared_residual(c, fit, columns);
        if (sq < least) {
            least = sq;
            best = std::move(fit);
        }
    }
    if (best.beta.empty()) return w;
    w.bends = best.amplitude(0) >= 0.3 * best.amplitude(1);
    if (!w.bends) return w;
    const Phase* const columns[] = {&breathing};
    const CycleFit trend = fit_on(c.t, c.v, {f}, 3, columns);
    w.periodic = !trend.beta.empty() && least < kWaveOverTrend * squared_residual(c, trend, columns);
    w.hz = best.freqs[0];
    w.cos_ms = best.beta[best.terms];
    w.sin_ms = best.beta[best.terms + 1];
    w.tmid = best.tmid;
    return w;
}

// The troughs of the breathing band of `v` (on seconds at `fs` Hz, breathing
// at `f` Hz), for finding the breaths only: trends slower than half the
// breathing rate and the beat-to-beat noise are filtered out.
std::vector<std::size_t> breathing_troughs(const std::vector<double>& v, double fs, double f, const SignalParams& p) {
    const double band_lo = std::max(0.5 * p.rsa_freq_min_hz, 0.5 * f);
    const double band_hi = std::min({2.0 * f, 1.5 * p.rsa_freq_max_hz, 0.45 * fs});
    const std::vector<double> b = dsp::bandpass_zero_phase(v, fs, band_lo, band_hi);
    const double spread = finite_quantile(b, 0.95) - finite_quantile(b, 0.05);
    std::vector<std::size_t> troughs, peaks;
    if (spread > 0) turning_points(b, 0.3 * spread, troughs, peaks);
    return troughs;
}

// The index of the lowest value of `v` within `reach` points of `at`.
std::size_t lowest_near(const std::vector<double>& v, std::size_t at, std::size_t reach) {
    const std::size_t from = at > reach ? at - reach : 0, to = std::min(v.size() - 1, at + reach);
    return static_cast<std::size_t>(std::min_element(v.begin() + from, v.begin() + to + 1) - v.begin());
}

// The breathing cycle of the breath from point `i0` to point `i1` of the
// series (`t`, `v`): one cycle over a straight line fitted to the breath's
// points, or over a parabola where a trend bends the heart rate (`bend`).
// Empty when the fit fails.
CycleFit fit_breath(const std::vector<double>& t, const std::vector<double>& v, std::size_t i0, std::size_t i1,
                    bool bend) {
    const double d = t[i1] - t[i0];
    // Where a trend bends the heart rate, a breath spans a good part of
    // its bend, over which it is no straight line: the bend is fitted by
    // a parabola over the breath and a third of a breath either side
    // (over the breath alone the parabola would take the breath's own
    // swing).
    const std::size_t ext = bend ? static_cast<std::size_t>(std::lround(0.35 * static_cast<double>(i1 - i0))) : 0;
    const std::size_t j0 = i0 > ext ? i0 - ext : 0, j1 = std::min(v.size() - 1, i1 + ext);
    return fit_cycles(std::span<const double>(t.data() + j0, j1 - j0 + 1),
                      std::span<const double>(v.data() + j0, j1 - j0 + 1), {1.0 / d}, bend ? 2 : 1);
}

// The held intervals (runs of equal points) of `pts`: each one beat's
// interval, at the middle of its run (s, on the points' clock), oldest
// first.
struct HeldInterval {
    double mid = 0.0, ms = 0.0;
};
std::vector<HeldInterval> held_intervals(const Points& pts) {
    std::vector<HeldInterval> out;
    for (std::size_t i = 0; i < pts.t.size();) {
        std::size_t j = i;
        while (j + 1 < pts.t.size() && pts.v[j + 1] == pts.v[i]) ++j;
        out.push_back({0.5 * (pts.t[i] + pts.t[j]), pts.v[i]});
        i = j + 1;
    }
    return out;
}

// What holding each interval for a beat (`beat_s` seconds, until the next
// is measured) keeps of a cycle of `f` Hz in a fit to the held series:
// sin(pi f T) / (pi f T).
double hold_gain(double f, double beat_s) {
    const double x = std::numbers::pi * f * beat_s;
    return x > 1e-9 && x < 0.5 * std::numbers::pi ? std::sin(x) / x : 1.0;
}

// What measure_breaths() finds.
struct Breaths {
    // Each breath's swing: the peak-to-trough of its fitted cycle (ms).
    std::vector<double> cycle_ms;
    // Each breath's peak-to-trough of its beats' intervals (ms), where it
    // has two beats or more: see measure_breaths().
    std::vector<double> beats_ms;
    // The held intervals' scatter about their breath's cycle (ms).
    double noise_ms = kNaN;
    // The seconds the breaths span.
    double seconds = 0.0;
    // What the cycles leave of the series.
    Coarse rest;
};

// The breaths of the series at breathing rate `f`: from a trough of its
// breathing band to the next. Each breath's cycle is one breathing cycle
// over a straight line fitted to the breath's intervals (a heart-rate
// trend within the breath is not RSA, and the fit averages out the
// beat-to-beat timing noise); its swing is the cycle's peak-to-trough. A
// breath that spans a stretch without fresh values is not measured. The
// intervals' scatter about their breath's cycle (robust standard deviation
// of each held interval from the cycle at its middle) goes to `noise_ms`.
//
// The RSA is the peak-to-trough of the intervals within a breath, and a
// breath holds only a few beats: at four beats a breath they may all fall
// beside the cycle's extremes, or two of them on them. So each breath is
// also read at its beats: the cycle as the intervals themselves swing (a
// fit to intervals each held for a beat keeps sin(pi f T) / (pi f T) of
// their swing), taken at each held interval from one rising mid-swing of
// the cycle to the next (the extremes well inside). Intervals read afresh
// at every frame are no beats: their breaths are read by the cycle alone.
//
// A slow wave of the heart rate also bends each breath; fitted over the
// whole window, where its cycles show, it is taken out of the series first.
Breaths measure_breaths(const Coarse& c, const Points& pts, double f, const SlowWave& slow, const SignalParams& p) {
    Breaths out;
    const std::vector<double>& t = c.t;
    std::vector<double> v = c.v;
    for (std::size_t i = 0; i < v.size(); ++i) v[i] -= slow.at(t[i]);
    const bool bend = slow.bends && !slow.periodic;
    const std::vector<std::size_t> troughs = breathing_troughs(v, c.fs, f, p);
    const std::vector<HeldInterval> held = held_intervals(pts);
    std::vector<double> beat_ms;
    for (const HeldInterval& h : held) beat_ms.push_back(h.ms);
    const double beat_s = finite_median(beat_ms) / 1000.0;
    // Intervals held for a beat each (not read afresh at every frame).
    const double span = pts.t.back() - pts.t.front();
    const bool per_beat = beat_s > 0 && static_cast<double>(held.size()) <= 1.5 * span / beat_s + 2.0;

    const double shortest = 0.5 / p.rsa_freq_max_hz, longest = 1.5 / p.rsa_freq_min_hz;
    const std::size_t reach = static_cast<std::size_t>(std::lround(0.15 * c.fs / f));
    std::vector<double> scatter;
    for (std::size_t k = 0; k + 1 < troughs.size(); ++k) {
        const std::size_t i0 = lowest_near(v, troughs[k], reach), i1 = lowest_near(v, troughs[k + 1], reach);
        if (i1 <= i0 + 1) continue;
        const double d = t[i1] - t[i0];
        if (d < shortest || d > longest) continue;
        const double origin = pts.t.front(), t0 = origin + t[i0], t1 = origin + t[i1];
        if (gap_within(pts, t0, t1, d)) continue;
        const CycleFit fit = fit_breath(t, v, i0, i1, bend);
        if (fit.beta.empty()) continue;
        out.cycle_ms.push_back(2.0 * fit.amplitude(0));
        out.seconds += d;
        for (std::size_t i = i0; i < i1; ++i) {
            out.rest.t.push_back(t[i]);
            out.rest.v.push_back(v[i] - fit.at(t[i]));
        }
        // The cycle as a sine: r sin(w (x - tmid) + phi), rising through its
        // middle at tmid - phi / w and every cycle on; the rising mid-swing
        // nearest the breath's start.
        const double f_breath = fit.freqs[0], w = 2.0 * std::numbers::pi * f_breath;
        const double bc = fit.beta[fit.terms], bs = fit.beta[fit.terms + 1];
        const double r = std::hypot(bc, bs) / hold_gain(f_breath, beat_s),
                     mid_swing = fit.tmid - std::atan2(bc, bs) / w;
        const double rising = mid_swing + std::round((t[i0] - mid_swing) * f_breath) / f_breath;
        double hi = -kInf, lo = kInf;
        std::size_t beats = 0;
        for (const HeldInterval& h : held) {
            const double x = h.mid - origin;
            if (per_beat && x >= rising && x < rising + d) {
                const double swing = r * std::sin(w * (x - rising));
                hi = std::max(hi, swing);
                lo = std::min(lo, swing);
                ++beats;
            }
            if (h.mid >= t0 && h.mid < t1) scatter.push_back(std::abs(h.ms - slow.at(x) - fit.at(x)));
        }
        if (beats >= 2) out.beats_ms.push_back(hi - lo);
    }
    out.noise_ms = scatter.size() >= 4 ? 1.4826 * finite_median(scatter) : kNaN;
    return out;
}

// How far the series wanders about its breathing at `f` Hz over a straight
// trend, the slow wave taken out first, from one beat (`beat_s` seconds) to
// the next (RsaAnalysis::wander_ms and steady_wander_ms). Where the
// breathing is let change its size and rate over the window (`span_s`
// seconds: `let_change`), frequencies one and two cycles a window either
// side of `f` go with it, so breathing that speeds up and slows down within
// the window is not taken for wandering; else the breathing is one steady
// cycle. Taken a beat apart on the series' clock, it asks the same of
// intervals held until the next beat as of intervals read afresh at every
// frame.
double wander_about(const Coarse& c, double f, const SlowWave& slow, double beat_s, double span_s, bool let_change) {
    std::vector<double> v(c.v.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = c.v[i] - slow.at(c.t[i]);
    std::vector<double> freqs{f, 2.0 * f};
    // Sidebands slower than a cycle a window are the trend's; none is let
    // come near the second harmonic.
    const double d = 1.0 / span_s;
    if (let_change)
        for (double side : {f - 2.0 * d, f - d, f + d, f + 2.0 * d})
            if (side >= d && std::abs(side - 2.0 * f) > 0.5 * d) freqs.push_back(side);
    const CycleFit fit = fit_cycles(c.t, v, std::move(freqs));
    const double lag_samples = std::round(beat_s * c.fs);
    if (fit.beta.empty() || !(lag_samples >= 1.0) || lag_samples >= static_cast<double>(v.size())) return kNaN;
    const auto lag = static_cast<std::size_t>(lag_samples);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] -= fit.at(c.t[i]);
    double sum = 0.0;
    for (std::size_t i = 0; i + lag < v.size(); ++i) sum += v[i] * v[i + lag];
    return std::sqrt(std::max(0.0, sum / static_cast<double>(v.size() - lag)));
}

// How far the window's beats are placed off their times (ms): see
// RsaAnalysis::timing_noise_ms. With each beat placed e_k off, the interval
// from beat k to k + 1 is off by e_(k+1) - e_k, so neighbouring intervals'
// errors share one beat's with opposite signs: their covariance is minus
// the beats' variance.
double timing_noise(const Points& pts, double f, const SlowWave& slow) {
    std::vector<double> t, v;
    for (const HeldInterval& h : held_intervals(pts)) {
        const double x = h.mid - pts.t.front();
        t.push_back(x);
        v.push_back(h.ms - slow.at(x));
    }
    if (t.size() < 12) return kNaN;
    const CycleFit fit = fit_cycles(t, v, {f, 2.0 * f}, 2);
    if (fit.beta.empty()) return kNaN;
    for (std::size_t k = 0; k < t.size(); ++k) v[k] -= fit.at(t[k]);
    double sum = 0.0;
    for (std::size_t k = 0; k + 1 < v.size(); ++k) sum += v[k] * v[k + 1];
    return std::sqrt(std::max(0.0, -sum / static_cast<double>(v.size() - 1)));
}

// analyse_rsa(), the wandering measured only where `judged` (the reading
// alone does not need it).
RsaAnalysis analyse(std::span<const double> rsa_win, std::span<const double> times, std::span<const double> coeffs,
                    std::int64_t winsize, const SignalParams& p, bool judged) {
    RsaAnalysis a;
    const double fs = p.rsa_grid_hz;
    if (!(fs > 0) || !finite(fs)) return a;
    const Points pts = rsa_points(rsa_win, times, winsize, p.rsa_window_sec, interval_range(p).max_ms / 1000.0);
    if (pts.t.size() < 4) return a;
    a.span_s = pts.t.back() - pts.t.front();
    for (std::size_t i = 1; i < pts.t.size(); ++i) a.max_gap_s = std::max(a.max_gap_s, pts.t[i] - pts.t[i - 1]);
    if (!(a.span_s > 2.0)) return a;

    const std::vector<double> x = even_grid(pts, fs);
    const std::vector<double> y =
        (coeffs.size() % 2 == 1 && coeffs.size() <= x.size()) ? savgol_smooth(x, coeffs) : x;
    const Coarse c = coarse_series(y, fs);
    const dsp::SineFit fit = breathing_fit(c, a.span_s, p, a.slow_wave_beside);
    if (!finite(fit.frequency)) return a;

    // A window with a long stretch without fresh values (a lost face) shows
    // no slow wave's cycles.
    const SlowWave slow = a.max_gap_s <= kLongestFreshGapS ? slow_wave(c, fit.frequency, p) : SlowWave{};
    Breaths breaths = measure_breaths(c, pts, fit.frequency, slow, p);
    a.breaths_ms = std::move(breaths.cycle_ms);
    a.beat_noise_ms = breaths.noise_ms;
    const double seconds = breaths.seconds;
    const Coarse& rest = breaths.rest;
    // Breaths found at a slow rate that leave a faster rhythm swinging by
    // at least 0.3 of their swing, at 1.5 to 3.5 times their rate (where
    // breathing beside a slow wave lies; faster is the beats' own timing):
    // the breaths are a slow wave of the heart rate, read in place of the
    // breathing left over beside them. Beat-to-beat noise leaves less.
    if (!a.breaths_ms.empty() && fit.frequency < kSlowBreathHz && rest.t.size() > 8) {
        const dsp::SineFit faster =
            dsp::best_sine_fit(rest.t, rest.v, 1.5 * fit.frequency, std::min(p.rsa_freq_max_hz, 3.5 * fit.frequency));
        if (finite(faster.frequency) && 2.0 * faster.amplitude >= 0.3 * finite_median(a.breaths_ms))
            a.slow_wave_beside = true;
    }
    if (!a.breaths_ms.empty()) {
        if (judged) {
            const double beat_s = finite_median(pts.v) / 1000.0;
            a.wander_ms = wander_about(c, fit.frequency, slow, beat_s, a.span_s, true);
            a.steady_wander_ms = wander_about(c, fit.frequency, slow, beat_s, a.span_s, false);
            a.timing_noise_ms = timing_noise(pts, fit.frequency, slow);
        }
        // The median breath: one breath bent by a sudden change of the heart
        // rate (the start or end of a ramp) does not move it.
        a.reading.magnitude = finite_median(breaths.beats_ms.empty() ? a.breaths_ms : breaths.beats_ms);
        // The breaths per second; the best-fitting sinusoid's frequency, which
        // is finer, where the two agree (a steady breathing rate).
        const double breaths = static_cast<double>(a.breaths_ms.size());
        const double counted = breaths / seconds;
        a.reading.frequency =
            std::abs(fit.frequency - counted) <= kCountedBreathsSpread / breaths * counted ? fit.frequency : counted;
        return a;
    }
    // No whole breath: the pattern of the best-fitting breathing sinusoid
    // (fundamental and second harmonic over the window's trend).
    a.reading.frequency = fit.frequency;
    a.reading.magnitude = dsp::harmonic_range(c.t, c.v, fit.frequency, 2);
    return a;
}

}  // namespace

RsaAnalysis analyse_rsa(std::span<const double> rsa_win, std::span<const double> times, std::span<const double> coeffs,
                        std::int64_t winsize, const SignalParams& params) {
    return analyse(rsa_win, times, coeffs, winsize, params, true);
}

RsaReading get_rsa(std::span<const double> rsa_win, std::span<const double> times,
                   std::span<const double> coeffs, std::int64_t winsize, const SignalParams& params) {
    return analyse(rsa_win, times, coeffs, winsize, params, false).reading;
}

double check_rsa_bounds(double new_mag, double last_mag, const SignalParams& p) {
    if (finite(new_mag) && new_mag >= p.rsa_mag_min_ms && new_mag <= p.rsa_mag_max_ms) return new_mag;
    if (finite(last_mag)) return std::clamp(last_mag, p.rsa_mag_min_ms, p.rsa_mag_max_ms);
    return p.rsa_mag_min_ms;
}

double update_dynamic_baseline(double base, std::span<const double> window, const SignalParams& p) {
    const double target = finite_median(window);
    if (!finite(target)) return base;
    if (!finite(base)) return std::clamp(target, p.baseline_lower, p.baseline_upper);
    const double updates = p.baseline_tau_sec * p.baseline_updates_per_sec;
    const double alpha = updates > 1.0 ? 1.0 / updates : 1.0;
    return std::clamp(base + alpha * (target - base), p.baseline_lower, p.baseline_upper);
}

RsaReading rise_corrected_rsa(RsaReading r, double ibi_ms, double rise_share) {
    if (!finite(r.magnitude) || !finite(r.frequency) || !(ibi_ms > 0) || !finite(ibi_ms) || !(rise_share > 0) ||
        !(rise_share < 0.5))
        return r;
    const double c = 0.5 * rise_share;
    const double kept =
        std::sqrt(1.0 - 2.0 * c * (1.0 - c) * (1.0 - std::cos(2.0 * std::numbers::pi * r.frequency * ibi_ms / 1000.0)));
    r.magnitude /= kept;
    return r;
}

RsaReading rise_corrected_rsa(RsaReading r, const IntervalHold& hold) {
    return rise_corrected_rsa(r, hold.rise_interval_ms(), hold.rise_share());
}

}  // namespace signal_proc
