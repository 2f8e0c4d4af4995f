#include "signal/signal_math.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <stdexcept>
#include <string>

#include "settings/constants.h"
#include "signal/signal_dsp.h"

namespace app {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool finite(double x) { return std::isfinite(x); }

}  // namespace

// ------------------------------------------------------------ Savitzky-Golay

std::vector<double> savgol_coeffs(std::int64_t window_length, std::int64_t polyorder) {
    if (polyorder < 0 || window_length <= polyorder)
        throw std::invalid_argument("Savitzky-Golay: window length " +
                                    std::to_string(window_length) +
                                    " must be above the polynomial order " +
                                    std::to_string(polyorder));
    const std::size_t n = static_cast<std::size_t>(window_length);
    const std::size_t m = static_cast<std::size_t>(polyorder) + 1;
    // Positions relative to the centre, scaled to [-1, 1] for a well
    // conditioned system: the value fitted at the centre is invariant to the
    // scaling.
    const double half = (static_cast<double>(n) - 1.0) / 2.0;
    const double scale = half > 0 ? half : 1.0;
    std::vector<double> pos(n);
    for (std::size_t j = 0; j < n; ++j) pos[j] = (static_cast<double>(j) - half) / scale;

    // Normal equations G a = e0 with G = A^T A, A[j][k] = pos[j]^k; the
    // coefficient of sample j is then (A a)[j].
    std::vector<double> g(m * m, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        double pk = 1.0;
        std::vector<double> powers(2 * m - 1);
        for (std::size_t k = 0; k < 2 * m - 1; ++k) {
            powers[k] = pk;
            pk *= pos[j];
        }
        for (std::size_t r = 0; r < m; ++r)
            for (std::size_t c = 0; c < m; ++c) g[r * m + c] += powers[r + c];
    }
    std::vector<double> rhs(m, 0.0);
    rhs[0] = 1.0;
    const std::vector<double> a = dsp::solve_linear(g, rhs, m);

    std::vector<double> coeffs(n);
    for (std::size_t j = 0; j < n; ++j) {
        double v = 0.0, pk = 1.0;
        for (std::size_t k = 0; k < m; ++k) {
            v += a[k] * pk;
            pk *= pos[j];
        }
        // Convolution order: the coefficient applied to the newest sample of
        // the span comes first.
        coeffs[n - 1 - j] = v;
    }
    return coeffs;
}

std::vector<double> savgol_smooth(std::span<const double> x, std::span<const double> coeffs) {
    std::vector<double> out(x.begin(), x.end());
    const std::size_t n = x.size();
    const std::size_t w = coeffs.size();
    if (w < 2 || n == 0) return out;
    const std::size_t half = w / 2;
    const std::vector<double> ext = dsp::odd_extend(x, half);
    for (std::size_t i = 0; i < n; ++i) {
        double acc = 0.0;
        // Convolution: out[i] = sum_k coeffs[k] * ext[i + half + half - k].
        for (std::size_t k = 0; k < w; ++k) acc += coeffs[k] * ext[i + 2 * half - k];
        out[i] = acc;
    }
    return out;
}

// ---------------------------------------------------------------- the pulse

PulseAnalysis analyse_pulse(std::span<const double> newest_first, double fps) {
    PulseAnalysis a;
    a.reading = {kNaN, kNaN, kNaN, kNaN};
    a.pulse_hz = kNaN;
    const std::size_t n = newest_first.size();
    if (!(fps > 0) || !finite(fps) || n < 8) return a;

    const double hr_min = Constants::real("HR_MIN_BPM");
    const double hr_max = Constants::real("HR_MAX_BPM");
    const double max_change = Constants::real("IBI_MAX_CHANGE_FRAC");
    const double f_lo = hr_min / 60.0, f_hi = hr_max / 60.0;

    // Oldest first, gaps filled, steps and spikes taken out.
    std::vector<double> x(newest_first.rbegin(), newest_first.rend());
    if (!dsp::fill_gaps(x)) return a;
    // A sample equal to its neighbour is a held one (a frame without a usable
    // face repeats the newest sample; a camera never gives the same ratio of
    // two means twice): no beat is timed from a stretch that holds one.
    // held_before[i] counts the held samples before index i.
    std::vector<std::size_t> held_before(n + 1, 0);
    {
        std::vector<bool> held(n, false);
        for (std::size_t i = 1; i < n; ++i)
            if (x[i] == x[i - 1]) held[i] = held[i - 1] = true;
        for (std::size_t i = 0; i < n; ++i) held_before[i + 1] = held_before[i] + (held[i] ? 1 : 0);
    }
    auto held_within = [&](double from, double to) {
        const auto lo = static_cast<std::size_t>(std::clamp(std::floor(from), 0.0, double(n)));
        const auto hi = static_cast<std::size_t>(std::clamp(std::ceil(to) + 1.0, 0.0, double(n)));
        return hi > lo && held_before[hi] > held_before[lo];
    };
    dsp::remove_steps(x);

    // Blood volume rises as the green over red ratio falls.
    for (double& v : x) v = -v;
    const double band_lo = 0.75 * f_lo;
    const double band_hi = std::min(1.25 * f_hi, 0.45 * fps);
    a.wave = dsp::bandpass_zero_phase(x, fps, band_lo, band_hi);
    const std::vector<double>& w = a.wave;

    // Amplitude and slope fall back to the whole window when no beat is
    // found, so that a flat or noisy window still reports how much moves.
    const auto [lo_it, hi_it] = std::minmax_element(w.begin(), w.end());
    a.reading.amplitude = *hi_it - *lo_it;
    double steepest = 0.0;
    for (std::size_t i = 0; i + 1 < n; ++i) steepest = std::max(steepest, (w[i + 1] - w[i]) * fps);
    a.reading.slope = steepest;

    a.pulse_hz = dsp::dominant_frequency(w, fps, f_lo, f_hi);
    if (!finite(a.pulse_hz)) return a;

    // Peaks at least 60 % of the dominant period apart (never closer than
    // the fastest rate allows): a dicrotic wave is not a beat.
    const double min_dist = std::max(fps * 60.0 / hr_max, 0.6 * fps / a.pulse_hz);
    std::vector<std::size_t> idx = dsp::find_peaks(w, min_dist);
    if (idx.empty()) return a;

    // Drop peaks much weaker than the typical beat.
    std::vector<double> prom(idx.size()), trough(idx.size());
    std::vector<std::size_t> trough_at(idx.size());
    const std::size_t span = static_cast<std::size_t>(std::lround(fps / a.pulse_hz));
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
    std::vector<std::size_t> kept;
    std::vector<double> amps, slopes;
    for (std::size_t k = 0; k < idx.size(); ++k) {
        if (!(prom[k] >= 0.35 * typical)) continue;
        const std::size_t p = idx[k];
        kept.push_back(p);
        if (p - trough_at[k] >= 2) {
            amps.push_back(w[p] - trough[k]);
            double s = 0.0;
            for (std::size_t i = trough_at[k]; i < p; ++i) s = std::max(s, (w[i + 1] - w[i]) * fps);
            slopes.push_back(s);
        }
    }
    if (!amps.empty()) {
        a.reading.amplitude = finite_median(amps);
        a.reading.slope = finite_median(slopes);
    }

    // Beat times: matched against the window's mean beat, which uses the
    // whole beat rather than the three samples at its top; beats too near an
    // end of the window for a whole beat fall back to the parabola only when
    // fewer than two whole beats exist.
    const double period = fps / a.pulse_hz;
    const std::size_t half = static_cast<std::size_t>(std::lround(0.5 * period));
    const std::size_t reach = std::max<std::size_t>(2, static_cast<std::size_t>(std::lround(0.15 * period)));
    const double guard = static_cast<double>(half) + 0.15 * fps;  // the filter's spread
    std::vector<std::size_t> clean;
    for (std::size_t p : kept) {
        const double pos = static_cast<double>(p);
        if (!held_within(pos - guard, pos + guard)) clean.push_back(p);
    }
    const std::vector<dsp::RefinedBeat> beats = dsp::refine_beats(w, clean, half, reach);
    if (beats.size() >= 2) {
        for (const dsp::RefinedBeat& b : beats) a.peaks.push_back(b.position);
    } else {
        for (std::size_t p : clean)
            a.peaks.push_back(static_cast<double>(p) + dsp::parabolic_offset(w[p - 1], w[p], w[p + 1]));
    }
    if (a.peaks.size() < 2) return a;

    for (std::size_t k = 1; k < a.peaks.size(); ++k)
        a.intervals_ms.push_back(1000.0 * (a.peaks[k] - a.peaks[k - 1]) / fps);
    // Intervals across held samples: beats may be missing in between.
    std::vector<bool> spans_gap(a.intervals_ms.size());
    for (std::size_t k = 1; k < a.peaks.size(); ++k)
        spans_gap[k - 1] = held_within(a.peaks[k - 1], a.peaks[k]);
    const double med = finite_median(a.intervals_ms);
    const double ibi_min = 60000.0 / hr_max, ibi_max = 60000.0 / hr_min;
    double sum = 0.0;
    int count = 0;
    for (std::size_t k = 0; k < a.intervals_ms.size(); ++k) {
        const double iv = a.intervals_ms[k];
        const bool ok = !spans_gap[k] && iv >= ibi_min && iv <= ibi_max &&
                        std::abs(iv - med) <= max_change * med;
        a.accepted.push_back(ok);
        if (ok) {
            sum += iv;
            ++count;
            a.reading.ibi = iv;  // the newest accepted one wins
        }
    }
    if (count > 0) a.reading.hr = 60000.0 / (sum / count);
    return a;
}

PulseReading get_ibi(std::span<const double> ibi_win, double fps) {
    return analyse_pulse(ibi_win, fps).reading;
}

double check_ibi_bounds(double raw_ibi, double last_ibi) {
    const double ibi_min = 60000.0 / Constants::real("HR_MAX_BPM");
    const double ibi_max = 60000.0 / Constants::real("HR_MIN_BPM");
    if (finite(raw_ibi) && raw_ibi >= ibi_min && raw_ibi <= ibi_max) return raw_ibi;
    if (finite(last_ibi)) return std::clamp(last_ibi, ibi_min, ibi_max);
    return 2.0 / (1.0 / ibi_min + 1.0 / ibi_max);  // the interval of the range's mid rate
}

// ----------------------------------------------------------------- the RSA

RsaReading get_rsa(std::span<const double> rsa_win, double fps, std::span<const double> coeffs,
                   std::int64_t winsize) {
    RsaReading r{kNaN, kNaN};
    std::size_t n = rsa_win.size();
    if (winsize > 0) n = std::min(n, static_cast<std::size_t>(winsize));
    if (!(fps > 0) || !finite(fps) || n < 4) return r;

    std::vector<double> x(rsa_win.begin(), rsa_win.begin() + static_cast<std::ptrdiff_t>(n));
    std::reverse(x.begin(), x.end());
    if (!dsp::fill_gaps(x)) return r;
    const std::vector<double> y = (coeffs.size() % 2 == 1 && coeffs.size() <= x.size())
                                      ? savgol_smooth(x, coeffs)
                                      : x;

    // A value equal to the one before it is a held one (the stage holds the
    // interval while the face is lost, and the bounds hold it for an
    // implausible one; a fresh measurement always differs a little): a run
    // of equal values carries one value, so it counts once, at its middle,
    // where the smoothing has not mixed in its neighbours. A few points a
    // second are plenty for breathing.
    std::vector<std::size_t> points;
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        while (j + 1 < n && x[j + 1] == x[i]) ++j;
        points.push_back((i + j) / 2);
        i = j + 1;
    }
    const double duration = static_cast<double>(n) / fps;
    const std::size_t stride = std::max<std::size_t>(
        1, points.size() / static_cast<std::size_t>(std::max(1.0, 5.0 * duration)));
    std::vector<double> t, v;
    for (std::size_t k = 0; k < points.size(); k += stride) {
        t.push_back(static_cast<double>(points[k]) / fps);
        v.push_back(y[points[k]]);
    }

    const dsp::SineFit fit = dsp::best_sine_fit(t, v, Constants::real("RSA_FREQ_MIN_HZ"),
                                                Constants::real("RSA_FREQ_MAX_HZ"));
    if (!finite(fit.frequency)) return r;
    r.frequency = fit.frequency;

    // The breathing pattern: the fundamental and its second harmonic (a
    // breath is seldom a pure sine) over the window's trend. Its peak to
    // trough is the IBI swing of a typical breath, without the beat-to-beat
    // noise that the highest minus the lowest single interval would add.
    r.magnitude = dsp::harmonic_range(t, v, fit.frequency, 2);
    return r;
}

double check_rsa_bounds(double new_mag, double last_mag) {
    const double lo = Constants::real("RSA_MAG_MIN_MS");
    const double hi = Constants::real("RSA_MAG_MAX_MS");
    if (finite(new_mag) && new_mag >= lo && new_mag <= hi) return new_mag;
    if (finite(last_mag)) return std::clamp(last_mag, lo, hi);
    return lo;
}

double update_dynamic_baseline(double base, std::span<const double> window) {
    const double target = finite_median(window);
    if (!finite(target)) return base;
    const double lo = Constants::real("RSA_BASELINE_LOWER");
    const double hi = Constants::real("RSA_BASELINE_UPPER");
    if (!finite(base)) return std::clamp(target, lo, hi);
    const double updates = Constants::real("DYNAMIC_BASELINE_TAU_SEC") * Constants::real("CAM_FPS");
    const double alpha = updates > 1.0 ? 1.0 / updates : 1.0;
    return std::clamp(base + alpha * (target - base), lo, hi);
}

// --------------------------------------------------------- shared pieces

double finite_quantile(std::span<const double> x, double q) {
    std::vector<double> v;
    v.reserve(x.size());
    for (double e : x)
        if (finite(e)) v.push_back(e);
    if (v.empty()) return kNaN;
    std::sort(v.begin(), v.end());
    const double pos = std::clamp(q, 0.0, 1.0) * static_cast<double>(v.size() - 1);
    const std::size_t i = static_cast<std::size_t>(std::floor(pos));
    const double frac = pos - static_cast<double>(i);
    if (i + 1 >= v.size()) return v.back();
    return v[i] + frac * (v[i + 1] - v[i]);
}

double finite_median(std::span<const double> x) { return finite_quantile(x, 0.5); }

}  // namespace app
