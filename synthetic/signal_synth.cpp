#include "synthetic/signal_synth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

namespace app::synth {

double beat_shape(double tau, double ibi_s) {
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
           0.22 * std::exp(-0.5 * (notch / dw) * (notch / dw));
}

PulseStream make_pulse_stream(const PulseStreamOptions& o) {
    PulseStream s;
    s.options = o;
    std::mt19937_64 rng(o.seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const double two_pi = 2.0 * std::numbers::pi;

    // Beats: each interval is set by the breathing phase at its start.
    const double mean_ibi = 60.0 / o.heart_rate_bpm;
    double t = o.first_beat_s;
    while (t < o.seconds + 2.0) {
        s.beat_times.push_back(t);
        double ibi = mean_ibi + (o.rsa_depth_ms / 2000.0) *
                                    std::sin(two_pi * o.breathing_hz * t + o.breathing_phase);
        if (o.ibi_jitter_ms > 0) ibi += o.ibi_jitter_ms / 1000.0 * gauss(rng);
        t += std::max(ibi, 0.2);
    }
    for (std::size_t k = 0; k + 1 < s.beat_times.size(); ++k)
        s.ibis_ms.push_back(1000.0 * (s.beat_times[k + 1] - s.beat_times[k]));

    // Breaths: whole cycles of the breathing sine, from phase 0.
    if (o.breathing_hz > 0) {
        const double period = 1.0 / o.breathing_hz;
        double start = -o.breathing_phase / (two_pi * o.breathing_hz);
        while (start < 0) start += period;
        for (; start + period <= o.seconds + 1.0; start += period) {
            double hi = -std::numeric_limits<double>::infinity();
            double lo = std::numeric_limits<double>::infinity();
            int count = 0;
            for (std::size_t k = 0; k < s.ibis_ms.size(); ++k) {
                if (s.beat_times[k] >= start && s.beat_times[k] < start + period) {
                    hi = std::max(hi, s.ibis_ms[k]);
                    lo = std::min(lo, s.ibis_ms[k]);
                    ++count;
                }
            }
            if (count >= 2) s.breaths.push_back({start, start + period, hi - lo});
        }
    }

    // Samples.
    const int frames = static_cast<int>(std::floor(o.seconds * o.fps));
    s.frame_times.reserve(frames);
    s.samples.reserve(frames);
    s.bad_face.reserve(frames);
    const double drift_phase = two_pi * std::uniform_real_distribution<double>(0, 1)(rng);
    std::size_t first = 0;
    double held = std::numeric_limits<double>::quiet_NaN();
    for (int i = 0; i < frames; ++i) {
        const double ft = i / o.fps;
        s.frame_times.push_back(ft);
        bool lost = false;
        for (const Dropout& d : o.dropouts)
            if (ft >= d.start_s && ft < d.start_s + d.seconds) lost = true;
        double blood = 0.0;
        while (first < s.beat_times.size() && s.beat_times[first] < ft - 2.0) ++first;
        for (std::size_t k = first; k < s.beat_times.size() && s.beat_times[k] < ft + 1.0; ++k)
            blood += beat_shape(ft - s.beat_times[k], mean_ibi);
        double level = 1.0 + o.drift * std::sin(two_pi * o.drift_hz * ft + drift_phase);
        if (i < o.raw_frames) level *= o.raw_level;
        double x = level * (1.0 - o.pulse_depth * blood);
        if (o.noise_sd > 0) x += o.noise_sd * gauss(rng);
        if (lost && !std::isnan(held)) x = held;
        if (!lost) held = x;
        s.samples.push_back(x);
        s.bad_face.push_back(lost);
    }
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

std::vector<double> window_at(const PulseStream& s, int frame, int winsize) {
    std::vector<double> w;
    for (int i = frame; i >= 0 && static_cast<int>(w.size()) < winsize; --i)
        w.push_back(s.samples[i]);
    return w;
}

}  // namespace app::synth
