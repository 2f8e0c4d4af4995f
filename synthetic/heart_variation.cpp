#include "synthetic/heart_variation.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace synth {

namespace {

// Random streams of the variation, apart from those of the callers.
constexpr std::uint64_t kMayerStream = 101;
constexpr std::uint64_t kPinkStream = 102;
constexpr std::uint64_t kBreathStream = 103;
// Sinusoids making up the 1/f wander, one per equal step of log frequency.
constexpr int kPinkWaves = 48;

}  // namespace

double uniform01(std::uint64_t seed, std::uint64_t stream, std::uint64_t index) {
    std::uint64_t z = seed * 0x9E3779B97F4A7C15ULL + stream * 0xD1B54A32D192ED03ULL + index * 0xAEF17502108EF2D9ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

void HeartVariation::check(const char* who, double lowest_breathing_hz) const {
    auto at_least_0 = [](double v) { return std::isfinite(v) && v >= 0; };
    if (!at_least_0(mayer_depth_ms) || !at_least_0(pink_sd_ms) || !at_least_0(breath_spread_hz) ||
        !(std::isfinite(mayer_hz) && mayer_hz > 0))
        throw std::invalid_argument(std::string(who) +
                                    ": Mayer wave, 1/f variability and breath spread must be at least 0, the Mayer "
                                    "rate positive");
    if (breath_spread_hz > 0 && !(breath_spread_hz < lowest_breathing_hz))
        throw std::invalid_argument(std::string(who) +
                                    ": the breath-by-breath spread must stay below the breathing rate");
}

IntervalWander::IntervalWander(const HeartVariation& v, std::uint64_t seed) {
    const double two_pi = 2 * std::numbers::pi;
    if (v.mayer_depth_ms > 0)
        waves_.push_back({v.mayer_depth_ms / 2000.0, v.mayer_hz, two_pi * uniform01(seed, kMayerStream, 0)});
    if (v.pink_sd_ms > 0) {
        // Power per Hz falling as 1/f gives every equal step of log frequency
        // the same power: equal amplitudes, each at a random frequency within
        // its step and a random phase. Their variances add up to pink_sd_ms^2.
        const double amplitude = v.pink_sd_ms / 1000.0 * std::sqrt(2.0 / kPinkWaves);
        const double span = std::log(HeartVariation::kPinkHighHz / HeartVariation::kPinkLowHz);
        for (int i = 0; i < kPinkWaves; ++i) {
            const double step = (i + uniform01(seed, kPinkStream, 2 * i)) / kPinkWaves;
            const double hz = HeartVariation::kPinkLowHz * std::exp(span * step);
            waves_.push_back({amplitude, hz, two_pi * uniform01(seed, kPinkStream, 2 * i + 1)});
        }
    }
}

double IntervalWander::at(double t) const {
    double s = 0;
    for (const Wave& w : waves_) s += w.amplitude_s * std::sin(2 * std::numbers::pi * w.hz * t + w.phase);
    return s;
}

BreathClock::BreathClock(std::function<double(double)> smooth_cycles, std::function<double(double)> rate_at,
                         double spread_hz, std::uint64_t seed, double seconds)
    : smooth_(std::move(smooth_cycles)) {
    if (!(spread_hz > 0)) return;
    double t = 0;
    starts_.push_back(t);
    for (std::uint64_t k = 0; t <= seconds + 30.0; ++k) {
        const double rate = rate_at(t) + spread_hz * (2 * uniform01(seed, kBreathStream, k) - 1);
        t += 1.0 / std::max(rate, 1e-3);
        starts_.push_back(t);
    }
}

double BreathClock::cycles(double t) const {
    if (starts_.empty()) return smooth_(t);
    if (t <= 0) return (t - starts_[0]) / (starts_[1] - starts_[0]);
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), t);
    if (it == starts_.end()) {
        const std::size_t n = starts_.size() - 1;
        return static_cast<double>(n) + (t - starts_[n]) / (starts_[n] - starts_[n - 1]);
    }
    const std::size_t k = static_cast<std::size_t>(it - starts_.begin()) - 1;
    return static_cast<double>(k) + (t - starts_[k]) / (starts_[k + 1] - starts_[k]);
}

// The systolic fall's width and the dicrotic wave's width (standard
// deviations, seconds, before stretching).
constexpr double kSystoleFallS = 0.10;
constexpr double kDicroticWidthS = 0.05;

double beat_wave(double tau, double stretch, double systole_rise_s, double dicrotic_delay_s, double dicrotic_depth) {
    if (tau < 0) return 0.0;
    const double rise = systole_rise_s * stretch;
    const double fall = kSystoleFallS * stretch;
    // A raised cosine from the foot to the peak (no kink at either), then a
    // half Gaussian down; the dicrotic wave on top.
    const double systolic = tau < rise ? 0.5 * (1 - std::cos(std::numbers::pi * tau / rise))
                                       : std::exp(-(tau - rise) * (tau - rise) / (2 * fall * fall));
    const double d = tau - rise - dicrotic_delay_s * stretch;
    const double width = kDicroticWidthS * stretch;
    return systolic + dicrotic_depth * std::exp(-d * d / (2 * width * width));
}

}  // namespace synth
