#include "synthetic/signal_synth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

namespace synth {

double beat_shape(double tau, double ibi_s, double dicrotic_depth) {
    const double t = std::clamp(ibi_s, 0.25, 2.0);
    if (tau < 0) {
        // Systolic upstroke: about a tenth of a second.
        const double s = 0.045 + 0.03 * t;
        return std::exp(-0.5 * (tau / s) * (tau / s));
    }
    const double fall = 0.2 * t;
    const double notch = tau - 0.42 * t;
    const double dw = 0.07 * t;
    return std::exp(-0.5 * (tau / fall) * (tau / fall)) +
           dicrotic_depth * std::exp(-0.5 * (notch / dw) * (notch / dw));
}

namespace {

// The mean interval (s) of the heart rate at time t.
double mean_ibi_at(const PulseStreamOptions& o, double t) {
    double hr = o.heart_rate_bpm;
    if (std::isfinite(o.hr_ramp_to_bpm)) {
        const double f = o.hr_ramp_s > 0 ? std::clamp((t - o.hr_ramp_start_s) / o.hr_ramp_s, 0.0, 1.0)
                                         : (t >= o.hr_ramp_start_s ? 1.0 : 0.0);
        hr += f * (o.hr_ramp_to_bpm - o.heart_rate_bpm);
    }
    return 60.0 / hr;
}

// Breaths taken by time t, and the breathing rate (Hz) there, of the
// breathing rate changing linearly over the stream.
double smooth_breath_cycles(const PulseStreamOptions& o, double t) {
    double cycles = o.breathing_hz * t;
    if (std::isfinite(o.breathing_to_hz) && o.seconds > 0)
        cycles += (o.breathing_to_hz - o.breathing_hz) * t * t / (2.0 * o.seconds);
    return cycles;
}

double breathing_rate_at(const PulseStreamOptions& o, double t) {
    if (!std::isfinite(o.breathing_to_hz) || o.seconds <= 0) return o.breathing_hz;
    return o.breathing_hz + (o.breathing_to_hz - o.breathing_hz) * std::min(t, o.seconds) / o.seconds;
}

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The random draws of a stream, in the order the stream takes them.
struct Draws {
    explicit Draws(std::uint64_t seed) : rng(seed) {}
    std::mt19937_64 rng;
    std::normal_distribution<double> gauss{0.0, 1.0};
    std::uniform_real_distribution<double> unit{0.0, 1.0};
};

// The breathing of a stream: its phase (radians) at time t.
class Breathing {
public:
    explicit Breathing(const PulseStreamOptions& o)
        : o_(o),
          clock_([&o](double t) { return smooth_breath_cycles(o, t); },
                 [&o](double t) { return breathing_rate_at(o, t); }, o.heart.breath_spread_hz, o.seed, o.seconds) {}
    double phase_at(double t) const { return o_.breathing_phase + kTwoPi * clock_.cycles(t); }

private:
    const PulseStreamOptions& o_;
    const BreathClock clock_;
};

// Beats: each interval is set by the heart rate, the breathing phase, the
// Mayer wave and the 1/f wander at its start. Returns the interval (s) at
// each beat without breathing.
std::vector<double> add_beats(PulseStream& s, const Breathing& breathing, Draws& draws) {
    const PulseStreamOptions& o = s.options;
    const IntervalWander wander(o.heart, o.seed);
    std::vector<double> trend;
    double t = o.first_beat_s;
    while (t < o.seconds + 2.0) {
        s.beat_times.push_back(t);
        const double mean_ibi = mean_ibi_at(o, t) + wander.at(t);
        trend.push_back(mean_ibi);
        double ibi = mean_ibi + (o.rsa_depth_ms / 2000.0) * std::sin(breathing.phase_at(t));
        if (o.ibi_jitter_ms > 0) ibi += o.ibi_jitter_ms / 1000.0 * draws.gauss(draws.rng);
        t += std::max(ibi, 0.2);
    }
    for (std::size_t k = 0; k + 1 < s.beat_times.size(); ++k)
        s.ibis_ms.push_back(1000.0 * (s.beat_times[k + 1] - s.beat_times[k]));
    return trend;
}

// Where breaths start: whole cycles of the breathing phase, from phase 0 (a
// multiple of 2 pi), found on a millisecond grid.
std::vector<double> breath_starts(const Breathing& breathing, double seconds) {
    std::vector<double> starts;
    double last_cycle = std::floor(breathing.phase_at(0.0) / kTwoPi);
    for (double g = 0.001; g <= seconds + 1.0; g += 0.001) {
        const double c = std::floor(breathing.phase_at(g) / kTwoPi);
        if (c != last_cycle) starts.push_back(g);
        last_cycle = c;
    }
    return starts;
}

// The breaths between the starts that hold two intervals or more, each with
// the swing of its intervals around their trend.
void add_breaths(PulseStream& s, const std::vector<double>& starts, const std::vector<double>& trend) {
    for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
        double hi = -std::numeric_limits<double>::infinity();
        double lo = std::numeric_limits<double>::infinity();
        int count = 0;
        for (std::size_t k = 0; k < s.ibis_ms.size(); ++k) {
            if (s.beat_times[k] >= starts[b] && s.beat_times[k] < starts[b + 1]) {
                const double v = s.ibis_ms[k] - 1000.0 * trend[k];
                hi = std::max(hi, v);
                lo = std::min(lo, v);
                ++count;
            }
        }
        if (count >= 2) s.breaths.push_back({starts[b], starts[b + 1], hi - lo});
    }
}

bool in_dropout(const PulseStreamOptions& o, double ft) {
    bool lost = false;
    for (const Dropout& d : o.dropouts)
        if (ft >= d.start_s && ft < d.start_s + d.seconds) lost = true;
    return lost;
}

// The blood volume at time ft: the waves of the beats around it, from the
// beat `first` on (moved on past the beats long gone).
double blood_at(const PulseStream& s, const std::vector<double>& trend, std::size_t& first, double ft) {
    double blood = 0.0;
    while (first < s.beat_times.size() && s.beat_times[first] < ft - 2.0) ++first;
    const PulseStreamOptions& o = s.options;
    for (std::size_t k = first; k < s.beat_times.size() && s.beat_times[k] < ft + 1.0; ++k) {
        const double tau = ft - s.beat_times[k];
        if (o.beat == PulseStreamOptions::Beat::peak_timed) {
            blood += beat_shape(tau, trend[k], o.dicrotic_depth);
            continue;
        }
        const bool stretched = o.beat == PulseStreamOptions::Beat::stretched && k < s.ibis_ms.size();
        const double stretch = stretched ? s.ibis_ms[k] / 1000.0 / trend[k] : 1.0;
        blood += beat_wave(tau, stretch, o.systole_rise_s, o.dicrotic_delay_s, o.dicrotic_depth);
    }
    return blood;
}

// Which frames the runs of lost frames take (drop_run_frames); drawn apart
// from the stream's other draws, so that a stream without runs stays as it
// was.
std::vector<bool> lost_in_runs(const PulseStreamOptions& o, int frames) {
    std::vector<bool> lost(static_cast<std::size_t>(std::max(frames, 0)), false);
    const int stretch = static_cast<int>(std::lround(o.drop_run_every_s * o.fps));
    if (o.drop_run_frames <= 0 || stretch <= o.drop_run_frames) return lost;
    std::mt19937_64 rng(o.seed ^ 0x9e3779b97f4a7c15ULL);
    std::uniform_int_distribution<int> at(0, stretch - o.drop_run_frames);
    for (int from = stretch; from + stretch <= frames; from += stretch) {
        const int first = from + at(rng);
        for (int k = 0; k < o.drop_run_frames; ++k) lost[static_cast<std::size_t>(first + k)] = true;
    }
    return lost;
}

// Samples: per frame that reaches the pipeline, its time and its sample (the
// newest good one held through a dropout).
void add_samples(PulseStream& s, const std::vector<double>& trend, Draws& draws) {
    const PulseStreamOptions& o = s.options;
    const int frames = static_cast<int>(std::floor(o.seconds * o.fps));
    s.frame_times.reserve(frames);
    s.samples.reserve(frames);
    s.bad_face.reserve(frames);
    const double drift_phase = kTwoPi * draws.unit(draws.rng);
    std::size_t first = 0;
    double held = std::numeric_limits<double>::quiet_NaN();
    const std::vector<bool> in_run = lost_in_runs(o, frames);
    for (int i = 0; i < frames; ++i) {
        double ft = i / o.fps;
        if (o.timing_jitter_ms > 0) ft += (2.0 * draws.unit(draws.rng) - 1.0) * o.timing_jitter_ms / 1000.0;
        if (i > 0 && o.drop_fraction > 0 && draws.unit(draws.rng) < o.drop_fraction) continue;
        if (in_run[static_cast<std::size_t>(i)]) continue;
        ft = std::max(ft, 0.0);
        s.frame_times.push_back(ft);
        const bool lost = in_dropout(o, ft);
        const double blood = blood_at(s, trend, first, ft);
        double level = 1.0 + o.drift * std::sin(kTwoPi * o.drift_hz * ft + drift_phase);
        if (i < o.raw_frames) level *= o.raw_level;
        double x = level * (1.0 - o.pulse_depth * blood);
        if (o.noise_sd > 0) x += o.noise_sd * draws.gauss(draws.rng);
        if (lost && !std::isnan(held)) x = held;
        if (!lost) held = x;
        s.samples.push_back(x);
        s.bad_face.push_back(lost);
    }
}

}  // namespace

PulseStream make_pulse_stream(const PulseStreamOptions& o) {
    PulseStream s;
    s.options = o;
    Draws draws(o.seed);
    const Breathing breathing(s.options);
    const std::vector<double> trend = add_beats(s, breathing, draws);
    if (o.breathing_hz > 0) add_breaths(s, breath_starts(breathing, o.seconds), trend);
    add_samples(s, trend, draws);
    return s;
}

double PulseStream::rsa_peak_to_trough(double t0, double t1) const {
    double sum = 0;
    int n = 0;
    for (const Breath& b : breaths) {
        if (b.start_s >= t0 && b.end_s <= t1) {
            sum += b.peak_to_trough_ms;
            ++n;
        }
    }
    return n ? sum / n : std::numeric_limits<double>::quiet_NaN();
}

std::size_t PulseStream::nearest_beat(double t) const {
    auto it = std::lower_bound(beat_times.begin(), beat_times.end(), t);
    if (it == beat_times.end()) return beat_times.size() - 1;
    if (it != beat_times.begin() && t - *(it - 1) < *it - t) --it;
    return static_cast<std::size_t>(it - beat_times.begin());
}

double PulseStream::heart_rate(double t0, double t1) const {
    double sum = 0;
    int n = 0;
    for (std::size_t k = 0; k < ibis_ms.size(); ++k)
        if (beat_times[k] >= t0 && beat_times[k + 1] <= t1) {
            sum += ibis_ms[k];
            ++n;
        }
    return n ? 60000.0 * n / sum : std::numeric_limits<double>::quiet_NaN();
}

double PulseStream::breathing_rate(double t0, double t1) const {
    double first = std::numeric_limits<double>::quiet_NaN(), last = first;
    int n = 0;
    for (const Breath& b : breaths)
        if (b.start_s >= t0 && b.end_s <= t1) {
            if (n == 0) first = b.start_s;
            last = b.end_s;
            ++n;
        }
    return n ? n / (last - first) : std::numeric_limits<double>::quiet_NaN();
}

namespace {

std::vector<double> newest_first(const std::vector<double>& v, int frame, int winsize) {
    std::vector<double> w;
    for (int i = frame; i >= 0 && static_cast<int>(w.size()) < winsize; --i) w.push_back(v[i]);
    return w;
}

}  // namespace

std::vector<double> window_at(const PulseStream& s, int frame, int winsize) {
    return newest_first(s.samples, frame, winsize);
}

std::vector<double> times_at(const PulseStream& s, int frame, int winsize) {
    return newest_first(s.frame_times, frame, winsize);
}

}  // namespace synth
