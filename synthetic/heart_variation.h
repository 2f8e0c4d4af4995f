// What a real heart adds to its beat intervals besides the mean rate and the
// breathing, shared by the synthetic pulse video and the synthetic sample
// streams:
//  - the Mayer wave: a slow wave of the heart rate near 0.1 Hz (the blood
//    pressure's own rhythm), independent of breathing;
//  - 1/f variability: a random wander of the intervals whose power falls as
//    1/frequency, from minutes down to a couple of beats;
//  - breathing that changes breath by breath: each breath takes its own
//    length around the set rate;
// and the wave of one beat timed at its foot.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace synth {

struct HeartVariation {
    // Mayer wave: the intervals swing this many ms from peak to trough at
    // mayer_hz.
    double mayer_depth_ms = 0.0;
    double mayer_hz = 0.1;
    // 1/f variability: standard deviation (ms) of the wander it adds to the
    // intervals, from kPinkLowHz to kPinkHighHz.
    double pink_sd_ms = 0.0;
    // Breath by breath: each breath's rate is the set rate at its start plus
    // a uniform random offset within +- this many Hz.
    double breath_spread_hz = 0.0;

    static constexpr double kPinkLowHz = 0.005;
    static constexpr double kPinkHighHz = 0.5;

    // Throws std::invalid_argument (message starting with `who`) for a
    // negative or non-finite figure, or a spread that could stop the
    // breathing at `lowest_breathing_hz`.
    void check(const char* who, double lowest_breathing_hz) const;
};

// The interval addition (s) of the Mayer wave and the 1/f wander at time t,
// the same for the same seed on every call.
class IntervalWander {
public:
    IntervalWander(const HeartVariation& v, std::uint64_t seed);
    double at(double t) const;

private:
    struct Wave {
        double amplitude_s, hz, phase;
    };
    std::vector<Wave> waves_;
};

// The breaths taken by time t (the breathing phase in turns). With no
// spread it is `smooth_cycles`; with a spread, each breath is one turn at its
// own rate, drawn at its start from `rate_at` (Hz) plus the spread, for the
// first `seconds` (and a little beyond).
class BreathClock {
public:
    BreathClock(std::function<double(double)> smooth_cycles, std::function<double(double)> rate_at, double spread_hz,
                std::uint64_t seed, double seconds);
    double cycles(double t) const;

private:
    std::function<double(double)> smooth_;
    std::vector<double> starts_;  // breath k starts at starts_[k]; empty: smooth
};

// A fixed uniform number in [0, 1) per (seed, stream, index).
double uniform01(std::uint64_t seed, std::uint64_t stream, std::uint64_t index);

// One beat of the synthetic pulse wave timed at its foot, `tau` seconds after
// its foot, its times scaled by `stretch` (1: as set): 0 before the foot, a
// smooth rise to 1 at the systolic peak (systole_rise_s), a fall, and the
// dicrotic wave of about dicrotic_depth dicrotic_delay_s after the peak. The
// wave is the sum of its beats (the stretched and fixed_systole shapes of the
// synthetic video, the foot-timed beats of the sample streams).
double beat_wave(double tau, double stretch, double systole_rise_s, double dicrotic_delay_s, double dicrotic_depth);

}  // namespace synth
