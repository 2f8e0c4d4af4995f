#include "signal/signal_dsp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

namespace signal_proc::dsp {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// One second-order section, a0 normalised to 1.
struct Biquad {
    double b0, b1, b2, a1, a2;
};

Biquad butterworth(double f0, double fs, bool highpass) {
    const double w0 = kTwoPi * f0 / fs;
    const double c = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * std::numbers::sqrt2 / 2.0);  // Q = 1/sqrt(2)
    const double a0 = 1.0 + alpha;
    Biquad q{};
    if (highpass) {
        q.b0 = (1.0 + c) / 2.0 / a0;
        q.b1 = -(1.0 + c) / a0;
    } else {
        q.b0 = (1.0 - c) / 2.0 / a0;
        q.b1 = (1.0 - c) / a0;
    }
    q.b2 = q.b0;
    q.a1 = -2.0 * c / a0;
    q.a2 = (1.0 - alpha) / a0;
    return q;
}

// Runs one section over `x` in place (transposed direct form II), starting
// in the steady state for a constant input equal to x[0].
void run_section(const Biquad& q, std::vector<double>& x) {
    if (x.empty()) return;
    const double gain = (q.b0 + q.b1 + q.b2) / (1.0 + q.a1 + q.a2);
    double z1 = (gain - q.b0) * x[0];
    double z2 = (q.b2 - q.a2 * gain) * x[0];
    for (double& v : x) {
        const double in = v;
        const double out = q.b0 * in + z1;
        z1 = q.b1 * in - q.a1 * out + z2;
        z2 = q.b2 * in - q.a2 * out;
        v = out;
    }
}

}  // namespace

std::vector<double> solve_linear(std::vector<double> g, std::vector<double> rhs, std::size_t m) {
    for (std::size_t col = 0; col < m; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < m; ++r)
            if (std::abs(g[r * m + col]) > std::abs(g[pivot * m + col])) pivot = r;
        if (!(std::abs(g[pivot * m + col]) > 1e-300))
            throw std::runtime_error("singular linear system");
        if (pivot != col) {
            for (std::size_t c = 0; c < m; ++c) std::swap(g[col * m + c], g[pivot * m + c]);
            std::swap(rhs[col], rhs[pivot]);
        }
        for (std::size_t r = col + 1; r < m; ++r) {
            const double f = g[r * m + col] / g[col * m + col];
            if (f == 0.0) continue;
            for (std::size_t c = col; c < m; ++c) g[r * m + c] -= f * g[col * m + c];
            rhs[r] -= f * rhs[col];
        }
    }
    std::vector<double> x(m);
    for (std::size_t i = m; i-- > 0;) {
        double s = rhs[i];
        for (std::size_t c = i + 1; c < m; ++c) s -= g[i * m + c] * x[c];
        x[i] = s / g[i * m + i];
    }
    return x;
}

std::vector<double> odd_extend(std::span<const double> x, std::size_t pad) {
    const std::size_t n = x.size();
    if (n == 0) return {};
    pad = std::min(pad, n - 1);
    std::vector<double> ext;
    ext.reserve(n + 2 * pad);
    for (std::size_t k = pad; k >= 1; --k) ext.push_back(2.0 * x[0] - x[k]);
    ext.insert(ext.end(), x.begin(), x.end());
    for (std::size_t k = 1; k <= pad; ++k) ext.push_back(2.0 * x[n - 1] - x[n - 1 - k]);
    return ext;
}

bool fill_gaps(std::vector<double>& x) {
    const auto first = std::find_if(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
    if (first == x.end()) return false;
    double last = *first;
    for (double& v : x) {
        if (std::isfinite(v))
            last = v;
        else
            v = last;
    }
    return true;
}

void remove_steps(std::vector<double>& x) {
    const std::size_t n = x.size();
    if (n < 3) return;
    std::vector<double> d(n - 1), mags;
    mags.reserve(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        d[i] = x[i + 1] - x[i];
        if (d[i] != 0.0) mags.push_back(std::abs(d[i]));
    }
    if (mags.empty()) return;
    // A pulse's own upstroke, in one or two samples from a slow camera, is
    // far above the typical change of a quiet series; it comes once a beat,
    // so a tenth of the changes reach it, while steps and spikes are few.
    std::sort(mags.begin(), mags.end());
    const double limit = std::max(6.0 * mags[mags.size() / 2], 3.0 * mags[mags.size() * 9 / 10]);
    std::vector<bool> wild(d.size());
    bool any = false;
    for (std::size_t i = 0; i < d.size(); ++i) any |= (wild[i] = std::abs(d[i]) > limit);
    if (!any) return;
    std::vector<double> fixed = d;
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (!wild[i]) continue;
        double sum = 0.0;
        int count = 0;
        for (std::size_t j = i; j-- > 0;)
            if (!wild[j]) {
                sum += d[j];
                ++count;
                break;
            }
        for (std::size_t j = i + 1; j < d.size(); ++j)
            if (!wild[j]) {
                sum += d[j];
                ++count;
                break;
            }
        fixed[i] = count ? sum / count : 0.0;
    }
    for (std::size_t i = 0; i + 1 < n; ++i) x[i + 1] = x[i] + fixed[i];
}

std::vector<double> bandpass_zero_phase(std::span<const double> x, double fs, double lo_hz,
                                        double hi_hz) {
    const std::size_t n = x.size();
    if (n == 0) return {};
    const std::size_t pad = n - 1;
    std::vector<double> ext = odd_extend(x, pad);
    const Biquad sections[] = {butterworth(lo_hz, fs, true), butterworth(hi_hz, fs, false)};
    for (const Biquad& q : sections) run_section(q, ext);
    std::reverse(ext.begin(), ext.end());
    for (const Biquad& q : sections) run_section(q, ext);
    std::reverse(ext.begin(), ext.end());
    const std::size_t used = std::min(pad, n - 1);
    return std::vector<double>(ext.begin() + static_cast<std::ptrdiff_t>(used),
                               ext.begin() + static_cast<std::ptrdiff_t>(used + n));
}

HannSeries::HannSeries(std::span<const double> x, double fs) : fs_(fs) {
    const std::size_t n = x.size();
    if (n < 2) return;
    double mean = 0.0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(n);
    const double hw = kTwoPi / static_cast<double>(n - 1);
    const double chw = std::cos(hw), shw = std::sin(hw);
    double hc = 1.0, hs = 0.0;  // cos, sin of hw * i
    v_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        v_[i] = (x[i] - mean) * 0.5 * (1.0 - hc);
        const double hc2 = hc * chw - hs * shw;
        hs = hs * chw + hc * shw;
        hc = hc2;
    }
}

// Four frequencies at a time: each goes through the same steps as alone,
// side by side.
void HannSeries::powers(std::span<const double> hz, std::span<double> out) const {
    constexpr std::size_t kWays = 4;
    for (std::size_t first = 0; first < hz.size(); first += kWays) {
        const std::size_t ways = std::min(kWays, hz.size() - first);
        if (v_.empty()) {
            for (std::size_t k = 0; k < ways; ++k) out[first + k] = 0.0;
            continue;
        }
        double cw[kWays], sw[kWays], c[kWays], s[kWays], re[kWays], im[kWays];
        for (std::size_t k = 0; k < kWays; ++k) {
            const double w = kTwoPi * hz[first + std::min(k, ways - 1)] / fs_;
            cw[k] = std::cos(w);
            sw[k] = std::sin(w);
            c[k] = 1.0;  // cos, sin of w * i
            s[k] = 0.0;
            re[k] = im[k] = 0.0;
        }
        for (double v : v_) {
            for (std::size_t k = 0; k < kWays; ++k) {
                re[k] += v * c[k];
                im[k] -= v * s[k];
                const double c2 = c[k] * cw[k] - s[k] * sw[k];
                s[k] = s[k] * cw[k] + c[k] * sw[k];
                c[k] = c2;
            }
        }
        for (std::size_t k = 0; k < ways; ++k) out[first + k] = re[k] * re[k] + im[k] * im[k];
    }
}

double power_at(std::span<const double> x, double fs, double hz) {
    double p = 0.0;
    HannSeries(x, fs).powers(std::span<const double>(&hz, 1), std::span<double>(&p, 1));
    return p;
}

double dominant_frequency(std::span<const double> x, double fs, double lo_hz, double hi_hz) {
    const std::size_t n = x.size();
    if (n < 4 || !(hi_hz > lo_hz)) return kNaN;
    const HannSeries series(x, fs);
    const double duration = static_cast<double>(n) / fs;
    const double df = 0.25 / duration;
    std::vector<double> freqs;
    for (double f = lo_hz; f <= hi_hz + 1e-12; f += df) freqs.push_back(f);
    std::vector<double> powers(freqs.size());
    series.powers(freqs, powers);
    const auto best = std::max_element(powers.begin(), powers.end());
    if (!(*best > 0.0)) return kNaN;
    const std::size_t k = static_cast<std::size_t>(best - powers.begin());
    double f = freqs[k];
    if (k > 0 && k + 1 < powers.size())
        f += df * parabolic_offset(powers[k - 1], powers[k], powers[k + 1]);
    // A strong second harmonic can outshine a weaker fundamental.
    const double half = f / 2.0;
    if (half >= lo_hz) {
        std::vector<double> near;
        for (double g = half - df; g <= half + df + 1e-12; g += df / 2.0) near.push_back(g);
        std::vector<double> near_powers(near.size());
        series.powers(near, near_powers);
        double p_half = 0.0;
        for (double p : near_powers) p_half = std::max(p_half, p);
        if (p_half >= 0.5 * *best) return half;
    }
    return f;
}

std::vector<std::size_t> find_peaks(std::span<const double> x, double min_distance) {
    const std::size_t n = x.size();
    std::vector<std::size_t> cand;
    for (std::size_t i = 1; i + 1 < n; ++i)
        if (x[i - 1] < x[i] && x[i] >= x[i + 1]) cand.push_back(i);
    std::sort(cand.begin(), cand.end(), [&](std::size_t a, std::size_t b) { return x[a] > x[b]; });
    std::vector<std::size_t> kept;
    for (std::size_t c : cand) {
        const bool clear = std::none_of(kept.begin(), kept.end(), [&](std::size_t k) {
            return std::abs(static_cast<double>(k) - static_cast<double>(c)) < min_distance;
        });
        if (clear) kept.push_back(c);
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

double parabolic_offset(double left, double centre, double right) {
    const double den = left - 2.0 * centre + right;
    if (!(den < 0.0)) return 0.0;
    return std::clamp(0.5 * (left - right) / den, -0.5, 0.5);
}

std::vector<double> upsample(std::span<const double> x, std::size_t factor) {
    const std::size_t n = x.size();
    if (n == 0 || factor == 0) return {};
    constexpr long kLobes = 3;
    const auto last = static_cast<long>(n) - 1;
    // The kernel's weights depend only on the phase between samples.
    std::vector<std::array<double, 2 * kLobes>> weights(factor);
    for (std::size_t ph = 0; ph < factor; ++ph) {
        const double f = static_cast<double>(ph) / static_cast<double>(factor);
        double sum = 0.0;
        for (long k = 0; k < 2 * kLobes; ++k) {
            const double d = f - static_cast<double>(k - kLobes + 1);
            double w = 1.0;
            if (std::abs(d) > 1e-12) {
                const double a = std::numbers::pi * d;
                w = static_cast<double>(kLobes) * std::sin(a) * std::sin(a / static_cast<double>(kLobes)) / (a * a);
            }
            weights[ph][static_cast<std::size_t>(k)] = w;
            sum += w;
        }
        for (double& w : weights[ph]) w /= sum;
    }
    std::vector<double> out(static_cast<std::size_t>(last) * factor + 1);
    for (std::size_t j = 0; j < out.size(); ++j) {
        const auto i = static_cast<long>(j / factor);
        const std::size_t ph = j % factor;
        double v = 0.0;
        for (long k = 0; k < 2 * kLobes; ++k) {
            const long at = std::clamp(i + k - kLobes + 1, 0L, last);
            v += weights[ph][static_cast<std::size_t>(k)] * x[static_cast<std::size_t>(at)];
        }
        out[j] = v;
    }
    return out;
}

namespace {

// Points per sample of the fine wave the upstrokes are placed on.
constexpr std::size_t kFine = 8;

// The fine wave at a fractional fine index, linear between its points (the
// fine wave is smooth at that spacing).
double fine_at(const std::vector<double>& f, double pos) {
    const double last = static_cast<double>(f.size() - 1);
    pos = std::clamp(pos, 0.0, last);
    const auto i = std::min(static_cast<std::size_t>(pos), f.size() - 2);
    const double frac = pos - static_cast<double>(i);
    return f[i] + frac * (f[i + 1] - f[i]);
}

// The segment of the fine wave from `start` (fine index) over `len` points,
// its mean taken out.
void segment(const std::vector<double>& f, double start, std::vector<double>& seg) {
    double mean = 0.0;
    for (std::size_t j = 0; j < seg.size(); ++j) {
        seg[j] = fine_at(f, start + static_cast<double>(j));
        mean += seg[j];
    }
    mean /= static_cast<double>(seg.size());
    for (double& v : seg) v -= mean;
}

}  // namespace

namespace {

// A beat's steepest rise: its fine index, its steepness and the coarse
// index it came from.
struct Rise {
    double pos;
    double slope;
    std::size_t coarse;
};

// The steepest rise of the smooth fine wave before each coarse beat (half a
// period before it to a tenth after); two closer than 0.6 of a period are
// one beat, the steeper kept.
std::vector<Rise> steepest_rises(const std::vector<double>& smooth, std::span<const std::size_t> coarse, double period,
                                 double up) {
    std::vector<Rise> rises;
    for (std::size_t c : coarse) {
        const double from = std::max(1.0, (static_cast<double>(c) - 0.5 * period) * up);
        const double to = std::min(static_cast<double>(smooth.size()) - 2.0, (static_cast<double>(c) + 0.1 * period) * up);
        if (!(to > from)) continue;
        std::size_t best = static_cast<std::size_t>(from);
        double steepest = -std::numeric_limits<double>::infinity();
        for (auto j = static_cast<std::size_t>(from); j <= static_cast<std::size_t>(to); ++j) {
            const double d = smooth[j + 1] - smooth[j - 1];
            if (d > steepest) {
                steepest = d;
                best = j;
            }
        }
        const double pos = static_cast<double>(best);
        if (!rises.empty() && pos - rises.back().pos < 0.6 * period * up) {
            if (steepest > rises.back().slope) rises.back() = {pos, steepest, c};
            continue;
        }
        rises.push_back({pos, steepest, c});
    }
    return rises;
}

// The segment of the fine wave a rise is matched on: `before` fine points
// before its steepest point (the foot), `len` points in all.
struct RiseSegment {
    double before;
    std::size_t len;
};

// The mean of the rises' segments.
std::vector<double> mean_upstroke(const std::vector<double>& fine, const std::vector<Rise>& placed,
                                  const RiseSegment& rs) {
    std::vector<double> templ(rs.len, 0.0), seg(rs.len);
    for (const Rise& r : placed) {
        segment(fine, r.pos - rs.before, seg);
        for (std::size_t j = 0; j < rs.len; ++j) templ[j] += seg[j] / static_cast<double>(placed.size());
    }
    return templ;
}

// Moves each rise to where its segment matches `templ` best, searched
// `shifts` fine points either side, to a fraction of a point. The fine wave
// is read once per rise, over all the shifts' segments together.
void match_to(const std::vector<double>& fine, const std::vector<double>& templ, const RiseSegment& rs, long shifts,
              std::vector<Rise>& placed) {
    const std::size_t len = rs.len, count = static_cast<std::size_t>(2 * shifts + 1);
    std::vector<double> strip(len + count - 1);
    std::vector<double> score(count);
    for (Rise& r : placed) {
        const double first = r.pos - rs.before - static_cast<double>(shifts);
        for (std::size_t k = 0; k < strip.size(); ++k) strip[k] = fine_at(fine, first + static_cast<double>(k));
        // Four shifts side by side, each summed in the same order as alone.
        constexpr std::size_t kWays = 4;
        for (std::size_t l0 = 0; l0 < count; l0 += kWays) {
            const std::size_t ways = std::min(kWays, count - l0);
            const double* seg[kWays];
            for (std::size_t k = 0; k < kWays; ++k) seg[k] = strip.data() + l0 + std::min(k, ways - 1);
            double mean[kWays] = {}, acc[kWays] = {};
            for (std::size_t j = 0; j < len; ++j)
                for (std::size_t k = 0; k < kWays; ++k) mean[k] += seg[k][j];
            for (double& m : mean) m /= static_cast<double>(len);
            for (std::size_t j = 0; j < len; ++j)
                for (std::size_t k = 0; k < kWays; ++k) acc[k] += templ[j] * (seg[k][j] - mean[k]);
            for (std::size_t k = 0; k < ways; ++k) score[l0 + k] = acc[k];
        }
        const auto b = static_cast<std::size_t>(std::max_element(score.begin(), score.end()) - score.begin());
        double frac = 0.0;
        if (b > 0 && b + 1 < score.size()) frac = parabolic_offset(score[b - 1], score[b], score[b + 1]);
        r.pos += static_cast<double>(b) - static_cast<double>(shifts) + frac;
    }
}

constexpr std::size_t kLags = 3;
// Sums of products of a residual at lags 0..kLags (samples), and how many
// products each holds.
struct LagSums {
    std::array<double, kLags + 1> cov{};
    std::array<double, kLags + 1> pairs{};
};

// Adds what the scaled mean upstroke leaves of a beat's segment, at the
// samples' spacing; returns the beat's scale against the mean squared.
double add_rise_residual(const std::vector<double>& seg, const std::vector<double>& templ, double tt, LagSums& sums) {
    double st = 0.0;
    for (std::size_t j = 0; j < seg.size(); ++j) st += seg[j] * templ[j];
    const double g = st / tt;
    for (std::size_t lag = 0; lag <= kLags; ++lag)
        for (std::size_t j = 0; j + lag * kFine < seg.size(); j += kFine) {
            sums.cov[lag] += (seg[j] - g * templ[j]) * (seg[j + lag * kFine] - g * templ[j + lag * kFine]);
            sums.pairs[lag] += 1.0;
        }
    return g * g;
}

// Adds what a parabola fitted by least squares leaves of x[from..to];
// nothing when the fit cannot be solved.
void add_late_residual(std::span<const double> x, std::size_t from, std::size_t to, LagSums& sums) {
    // On centred times.
    const double mid = 0.5 * static_cast<double>(from + to);
    double m[3][4] = {};
    for (std::size_t i = from; i <= to; ++i) {
        const double u = static_cast<double>(i) - mid, b[3] = {1.0, u, u * u};
        for (int a = 0; a < 3; ++a) {
            m[a][3] += b[a] * x[i];
            for (int c = 0; c < 3; ++c) m[a][c] += b[a] * b[c];
        }
    }
    std::vector<double> gm = {m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]};
    std::vector<double> coef;
    try {
        coef = solve_linear(gm, {m[0][3], m[1][3], m[2][3]}, 3);
    } catch (const std::runtime_error&) {
        return;
    }
    std::vector<double> rest;
    for (std::size_t i = from; i <= to; ++i) {
        const double u = static_cast<double>(i) - mid;
        rest.push_back(x[i] - (coef[0] + coef[1] * u + coef[2] * u * u));
    }
    // Three values fitted: the spread is that of one point fewer in three.
    const double dof = static_cast<double>(rest.size()) / static_cast<double>(rest.size() - 3);
    for (std::size_t lag = 0; lag <= kLags; ++lag)
        for (std::size_t i = 0; i + lag < rest.size(); ++i) {
            sums.cov[lag] += rest[i] * rest[i + lag] * dof;
            sums.pairs[lag] += 1.0;
        }
}

// The spread along `slope` that a residual's covariance gives; infinite
// without one.
double spread_along(const std::vector<double>& slope, const LagSums& sums) {
    if (!(sums.pairs[0] > 0)) return std::numeric_limits<double>::infinity();
    std::array<double, kLags + 1> c = sums.cov;
    for (std::size_t lag = 0; lag <= kLags; ++lag) c[lag] = sums.pairs[lag] > 0 ? c[lag] / sums.pairs[lag] : 0.0;
    double q = 0.0;
    for (std::size_t a = 0; a < slope.size(); ++a)
        for (std::size_t b = 0; b < slope.size(); ++b) {
            const std::size_t lag = a > b ? a - b : b - a;
            if (lag <= kLags) q += slope[a] * slope[b] * c[lag];
        }
    return q > 0 ? q : std::numeric_limits<double>::infinity();
}

// How far noise moves a placement (samples, standard deviation): its part
// along the mean upstroke's slope. The noise is measured twice: as what the
// mean upstroke leaves of each beat's, and where the wave is smooth late in
// each beat (from half to nine tenths of a period after the rise, beyond
// the systolic peak), as what a parabola over that stretch leaves. Each also
// takes something of the beats' shape for noise (an upstroke that stretches
// with its interval, a dicrotic wave late in the beat), so the smaller of
// the two counts. The wave is band-limited, so its noise is not independent
// from one sample to the next: its covariance over a few samples enters.
// NaN where it cannot be told.
double placement_spread(std::span<const double> x, const std::vector<double>& fine, const std::vector<double>& templ,
                        const std::vector<Rise>& placed, const RiseSegment& rs, double period, double guard) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const double up = static_cast<double>(kFine);
    const double last = static_cast<double>(x.size() - 1);
    double tt = 0.0;
    for (std::size_t j = 0; j < rs.len; ++j) tt += templ[j] * templ[j];
    if (!(tt > 0)) return kNaN;
    std::vector<double> slope;  // the mean upstroke's slope per sample, at the samples' spacing
    for (std::size_t j = kFine; j + kFine < rs.len; j += kFine) slope.push_back(0.5 * (templ[j + kFine] - templ[j - kFine]));
    LagSums late, rise;
    double gain2 = 0.0;
    std::vector<double> seg(rs.len);
    for (const Rise& r : placed) {
        segment(fine, r.pos - rs.before, seg);
        gain2 += add_rise_residual(seg, templ, tt, rise);
        const double at = r.pos / up;
        const auto from = static_cast<std::size_t>(std::ceil(at + 0.5 * period));
        const auto to = static_cast<std::size_t>(std::floor(std::min(at + 0.9 * period, last - guard)));
        if (to < from + 4) continue;
        add_late_residual(x, from, to, late);
    }
    double slope2 = 0.0;
    for (double v : slope) slope2 += v * v;
    const double spread2 = std::min(spread_along(slope, late), spread_along(slope, rise));
    const double beats = static_cast<double>(placed.size());
    if (!(slope2 > 0) || !std::isfinite(spread2) || !(gain2 > 0)) return kNaN;
    // Each beat is part of the mean it is measured against.
    return std::sqrt(spread2 * beats / (beats - 1.0) / (gain2 / beats)) / slope2;
}

// The distance (fine points) from the mean upstroke's foot to its steepest
// point: the steepest rise within `reach` points of where the segment puts
// it, and the lowest point before that.
double steepest_after_foot(const std::vector<double>& templ, const RiseSegment& rs, std::size_t reach) {
    const auto centre = static_cast<std::size_t>(std::lround(rs.before));
    const std::size_t from = std::max<std::size_t>(centre > reach ? centre - reach : 0, 1);
    const std::size_t to = std::min(centre + reach, templ.size() - 2);
    std::size_t steep = centre;
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t j = from; j <= to; ++j)
        if (const double d = templ[j + 1] - templ[j - 1]; d > best) {
            best = d;
            steep = j;
        }
    const auto foot = std::min_element(templ.begin(), templ.begin() + static_cast<std::ptrdiff_t>(steep) + 1);
    return static_cast<double>(steep) - static_cast<double>(foot - templ.begin());
}

}  // namespace

UpstrokePlacement place_upstrokes(std::span<const double> x, std::span<const double> guide,
                                  std::span<const std::size_t> coarse, double period, double guard) {
    UpstrokePlacement out;
    const std::size_t n = x.size();
    if (n < 4 || guide.size() != n || !(period > 2.0) || coarse.empty()) return out;
    const std::vector<double> fine = upsample(x, kFine);
    const double up = static_cast<double>(kFine);
    const double last = static_cast<double>(n - 1);
    const std::vector<Rise> rises = steepest_rises(upsample(guide, kFine), coarse, period, up);

    // The segment of a rise: a quarter of a period before its steepest point
    // (the foot) and 0.35 after (the systolic top), short of where a
    // dicrotic wave comes.
    const double half = 0.25 * period * up, after = 0.35 * period * up, reach = 0.1 * period * up;
    const RiseSegment rs{std::round(half), static_cast<std::size_t>(std::lround(half + after)) + 1};
    const double lo = (guard * up) + half + reach, hi = (last - guard) * up - after - reach;
    std::vector<Rise> placed;
    for (const Rise& r : rises)
        if (r.pos >= lo && r.pos <= hi) placed.push_back(r);
    if (placed.size() < 2) return out;

    std::vector<double> templ;
    for (int round = 0; round < 2; ++round) {
        templ = mean_upstroke(fine, placed, rs);
        match_to(fine, templ, rs, static_cast<long>(std::lround(reach)), placed);
    }
    out.rise = steepest_after_foot(templ, rs, static_cast<std::size_t>(std::lround(reach))) / up;
    for (const Rise& r : placed) {
        out.positions.push_back(r.pos / up);
        out.coarse.push_back(r.coarse);
    }
    if (placed.size() < 3) return out;
    out.placement_sd = placement_spread(x, fine, templ, placed, rs, period, guard);
    return out;
}

namespace {

// Sums of the normal equations of y on [1, t, cos wt, sin wt], given the
// cosines and sines at every point; the residual sum of squares of the fit.
struct FitEval {
    double rss;
    double a, b, c, d;
};

// The sums of the normal equations that do not depend on the frequency:
// those of 1 and t alone, with each other and with y.
struct LineSums {
    double n = 0, t = 0, tt = 0, y = 0, ty = 0;
};

LineSums line_sums(std::span<const double> t, std::span<const double> y) {
    LineSums l;
    for (std::size_t i = 0; i < t.size(); ++i) {
        l.n += 1.0;
        l.t += t[i];
        l.tt += t[i] * t[i];
        l.y += y[i];
        l.ty += t[i] * y[i];
    }
    return l;
}

FitEval solve_fit(std::span<const double> t, std::span<const double> y, std::span<const double> cs,
                  std::span<const double> sn, double yy, const LineSums& line) {
    // The sums of the normal equations, then elimination with partial
    // pivoting on the 4 x 4 system (this runs for every grid frequency, so
    // it stays on the stack).
    double g[4][5] = {};
    g[0][0] = line.n;
    g[0][1] = line.t;
    g[1][1] = line.tt;
    g[0][4] = line.y;
    g[1][4] = line.ty;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double c = cs[i], s = sn[i];
        g[0][2] += c;
        g[0][3] += s;
        g[1][2] += t[i] * c;
        g[1][3] += t[i] * s;
        g[2][2] += c * c;
        g[2][3] += c * s;
        g[3][3] += s * s;
        g[2][4] += c * y[i];
        g[3][4] += s * y[i];
    }
    double r[4];
    for (int p = 0; p < 4; ++p) {
        r[p] = g[p][4];
        for (int q = 0; q < p; ++q) g[p][q] = g[q][p];
    }
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        for (int row = col + 1; row < 4; ++row)
            if (std::abs(g[row][col]) > std::abs(g[pivot][col])) pivot = row;
        if (!(std::abs(g[pivot][col]) > 1e-300)) return {std::numeric_limits<double>::infinity(), 0, 0, 0, 0};
        if (pivot != col)
            for (int c = 0; c < 5; ++c) std::swap(g[col][c], g[pivot][c]);
        for (int row = col + 1; row < 4; ++row) {
            const double f = g[row][col] / g[col][col];
            for (int c = col; c < 5; ++c) g[row][c] -= f * g[col][c];
        }
    }
    double beta[4];
    for (int i = 3; i >= 0; --i) {
        double v = g[i][4];
        for (int c = i + 1; c < 4; ++c) v -= g[i][c] * beta[c];
        beta[i] = v / g[i][i];
    }
    double fitted = 0.0;
    for (int p = 0; p < 4; ++p) fitted += beta[p] * r[p];
    return {yy - fitted, beta[0], beta[1], beta[2], beta[3]};
}

FitEval eval_fit(std::span<const double> t, std::span<const double> y, double f, double yy, const LineSums& line) {
    std::vector<double> cs(t.size()), sn(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double ph = kTwoPi * f * t[i];
        cs[i] = std::cos(ph);
        sn[i] = std::sin(ph);
    }
    return solve_fit(t, y, cs, sn, yy, line);
}

}  // namespace

SineFit best_sine_fit(std::span<const double> t_in, std::span<const double> y,
                      double fmin, double fmax) {
    SineFit out{kNaN, kNaN, kNaN, kNaN, 0.0};
    const std::size_t m = std::min(t_in.size(), y.size());
    if (m < 6 || !(fmax > fmin) || !(fmin > 0)) return out;
    // Times about the middle keep the line's terms well conditioned.
    const double tmid = 0.5 * (t_in.front() + t_in[m - 1]);
    std::vector<double> t(m);
    for (std::size_t i = 0; i < m; ++i) t[i] = t_in[i] - tmid;
    const std::span<const double> ys = y.first(m);

    // The straight line alone.
    double st = 0, sy = 0, stt = 0, sty = 0, syy = 0;
    for (std::size_t i = 0; i < m; ++i) {
        st += t[i];
        sy += ys[i];
        stt += t[i] * t[i];
        sty += t[i] * ys[i];
        syy += ys[i] * ys[i];
    }
    const double mm = static_cast<double>(m);
    const double den = mm * stt - st * st;
    const double lb = den != 0.0 ? (mm * sty - st * sy) / den : 0.0;
    const double la = (sy - lb * st) / mm;
    const double rss_line = syy - la * sy - lb * sty;
    const double duration = t[m - 1] - t[0];
    if (!(rss_line > 1e-12 * std::max(1.0, syy)) || !(duration > 0)) return out;

    // The grid, four points per resolution step (1 / duration): each
    // point's phasor turned on by one grid step at a time.
    const double df = 0.25 / duration;
    const LineSums line = line_sums(t, ys);
    std::vector<double> cs(m), sn(m), rc(m), rs(m);
    for (std::size_t i = 0; i < m; ++i) {
        cs[i] = std::cos(kTwoPi * fmin * t[i]);
        sn[i] = std::sin(kTwoPi * fmin * t[i]);
        rc[i] = std::cos(kTwoPi * df * t[i]);
        rs[i] = std::sin(kTwoPi * df * t[i]);
    }
    double best_f = fmin, best_rss = std::numeric_limits<double>::infinity();
    for (double f = fmin; f <= fmax + 1e-12; f += df) {
        const double rss = solve_fit(t, ys, cs, sn, syy, line).rss;
        if (rss < best_rss) {
            best_rss = rss;
            best_f = f;
        }
        for (std::size_t i = 0; i < m; ++i) {
            const double c2 = cs[i] * rc[i] - sn[i] * rs[i];
            sn[i] = sn[i] * rc[i] + cs[i] * rs[i];
            cs[i] = c2;
        }
    }
    // Golden-section search around the best grid point.
    double lo = std::max(fmin, best_f - df), hi = std::min(fmax, best_f + df);
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    double x1 = hi - g * (hi - lo), x2 = lo + g * (hi - lo);
    double f1 = eval_fit(t, ys, x1, syy, line).rss, f2 = eval_fit(t, ys, x2, syy, line).rss;
    for (int it = 0; it < 14; ++it) {
        if (f1 < f2) {
            hi = x2;
            x2 = x1;
            f2 = f1;
            x1 = hi - g * (hi - lo);
            f1 = eval_fit(t, ys, x1, syy, line).rss;
        } else {
            lo = x1;
            x1 = x2;
            f1 = f2;
            x2 = lo + g * (hi - lo);
            f2 = eval_fit(t, ys, x2, syy, line).rss;
        }
    }
    double f = 0.5 * (lo + hi);
    FitEval e = eval_fit(t, ys, f, syy, line);
    if (best_rss < e.rss) {
        f = best_f;
        e = eval_fit(t, ys, f, syy, line);
    }
    out.frequency = f;
    out.amplitude = std::hypot(e.c, e.d);
    out.slope = e.b;
    out.offset = e.a - e.b * tmid;
    out.explained = std::clamp(1.0 - e.rss / rss_line, 0.0, 1.0);
    return out;
}

double harmonic_range(std::span<const double> t_in, std::span<const double> y, double f,
                      int harmonics) {
    const std::size_t h_count = static_cast<std::size_t>(std::max(1, harmonics));
    const std::size_t m = 2 + 2 * h_count;
    const std::size_t count = std::min(t_in.size(), y.size());
    if (count < m + 2 || !std::isfinite(f)) return kNaN;
    const double tmid = 0.5 * (t_in.front() + t_in[count - 1]);
    std::vector<double> g(m * m, 0.0), r(m, 0.0), basis(m);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = t_in[i] - tmid;
        basis[0] = 1.0;
        basis[1] = t;
        for (std::size_t h = 1; h <= h_count; ++h) {
            const double ph = kTwoPi * f * static_cast<double>(h) * t;
            basis[2 * h] = std::cos(ph);
            basis[2 * h + 1] = std::sin(ph);
        }
        for (std::size_t p = 0; p < m; ++p) {
            r[p] += basis[p] * y[i];
            for (std::size_t q = 0; q < m; ++q) g[p * m + q] += basis[p] * basis[q];
        }
    }
    std::vector<double> beta;
    try {
        beta = solve_linear(g, r, m);
    } catch (const std::runtime_error&) {
        return kNaN;
    }
    double hi = -std::numeric_limits<double>::infinity();
    double lo = std::numeric_limits<double>::infinity();
    constexpr int kPoints = 128;
    for (int k = 0; k < kPoints; ++k) {
        const double phi = kTwoPi * k / kPoints;
        double v = 0.0;
        for (std::size_t h = 1; h <= h_count; ++h)
            v += beta[2 * h] * std::cos(static_cast<double>(h) * phi) +
                 beta[2 * h + 1] * std::sin(static_cast<double>(h) * phi);
        hi = std::max(hi, v);
        lo = std::min(lo, v);
    }
    return hi - lo;
}

}  // namespace signal_proc::dsp

namespace signal_proc {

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

// ----------------------------------------------------------------- quantiles

double finite_quantile(std::span<const double> x, double q) {
    std::vector<double> v;
    v.reserve(x.size());
    for (double e : x)
        if (std::isfinite(e)) v.push_back(e);
    if (v.empty()) return dsp::kNaN;
    // The i-th smallest and the one after it, as a sort would place them.
    const double pos = std::clamp(q, 0.0, 1.0) * static_cast<double>(v.size() - 1);
    const std::size_t i = static_cast<std::size_t>(std::floor(pos));
    const double frac = pos - static_cast<double>(i);
    const auto at = v.begin() + static_cast<std::ptrdiff_t>(std::min(i, v.size() - 1));
    std::nth_element(v.begin(), at, v.end());
    if (i + 1 >= v.size()) return *at;
    const double next = *std::min_element(at + 1, v.end());
    return *at + frac * (next - *at);
}

double finite_median(std::span<const double> x) { return finite_quantile(x, 0.5); }

double RecentMedian::add(double time, double value) {
    if (!values_.empty() && !(time >= values_.back().first)) values_.clear();
    if (std::isfinite(value) && std::isfinite(time)) values_.emplace_back(time, value);
    while (!values_.empty() && values_.front().first < time - span_sec_) values_.pop_front();
    std::vector<double> v;
    v.reserve(values_.size());
    for (const auto& [t, x] : values_) v.push_back(x);
    return finite_median(v);
}

}  // namespace signal_proc
