// The signal mathematics on small, exactly known inputs: the Savitzky-Golay
// coefficients, the bounds, the dynamic baseline, and how the interval and
// RSA computations behave on windows that hold no measurement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <numeric>
#include <vector>

#include "settings/constants.h"
#include "signal/signal_dsp.h"
#include "signal/signal_pulse.h"
#include "signal/signal_quality.h"
#include "signal/signal_rsa.h"
#include "synthetic/heart_variation.h"
#include "synthetic/signal_synth.h"
#include "tests/support/uniform_noise.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Times (s) of `n` samples `1 / fps` apart, newest first, the newest at `end`.
std::vector<double> evenly(std::size_t n, double fps, double end = 100.0) {
    std::vector<double> t(n);
    for (std::size_t k = 0; k < n; ++k) t[k] = end - static_cast<double>(k) / fps;
    return t;
}

// The stage's series of held intervals for beats at `beat_t` (s) with the
// intervals `ibis` (ms) that start at them: one value per frame at `fps`
// over `seconds`, newest first (at most 900), each interval held until the
// next beat, plus `noise()` at every frame (the per-frame re-measurement).
template <typename Noise>
std::vector<double> held_intervals(const std::vector<double>& beat_t, const std::vector<double>& ibis,
                                   double fps, double seconds, Noise noise) {
    std::vector<double> newest_first;
    for (int i = static_cast<int>(fps * seconds) - 1; i >= 0 && newest_first.size() < 900; --i) {
        std::size_t k = 0;
        while (k + 2 < beat_t.size() && beat_t[k + 2] <= i / fps) ++k;
        newest_first.push_back(ibis[k] + noise());
    }
    return newest_first;
}

// Beats of a heart at 833 ms (with 4 ms of beat-to-beat noise) whose
// intervals swing 30 ms with breathing that sweeps between 0.15 and 0.30 Hz
// and back, 20 s each way, from 0 s until `until`; and the times (s) where
// each breath starts (the phase passes a whole cycle).
struct SweptBreathing {
    std::vector<double> beat_t = {0.0}, ibis, breath_starts = {0.0};
};
SweptBreathing swept_breathing(double until, test_support::UniformNoise& uniform) {
    SweptBreathing b;
    double phase = 0.0;
    while (b.beat_t.back() < until) {
        const double t = b.beat_t.back();
        b.ibis.push_back(833.0 + 30.0 * std::sin(phase) + 4.0 * uniform());
        b.beat_t.push_back(t + b.ibis.back() / 1000.0);
        // The phase over the beat, at the rate of the sweep at its middle.
        const double r = std::fmod(t + b.ibis.back() / 2000.0, 40.0) / 20.0;
        const double hz = 0.15 + 0.15 * (r <= 1.0 ? r : 2.0 - r);
        const double next = phase + 2 * std::numbers::pi * hz * b.ibis.back() / 1000.0;
        const double cycle = 2 * std::numbers::pi * static_cast<double>(b.breath_starts.size());
        if (next >= cycle) b.breath_starts.push_back(t + (cycle - phase) / (2 * std::numbers::pi * hz));
        phase = next;
    }
    return b;
}

signal_proc::SignalParams params() { return signal_proc::signal_params_from_constants(); }

// The stage's RSA reading of the window ending at `end` (s) of a 30 fps
// series of the intervals `ibis` held from the beats at `beat_t` (noise()
// added at every frame).
template <typename Noise>
signal_proc::RsaReading rsa_of_window(const std::vector<double>& beat_t, const std::vector<double>& ibis, double end,
                                      Noise noise) {
    const double fps = 30.0;
    const std::vector<double> newest_first = held_intervals(beat_t, ibis, fps, end, noise);
    const std::vector<double> times = evenly(newest_first.size(), fps, end - 1.0 / fps);
    return signal_proc::get_rsa(newest_first, times, signal_proc::savgol_coeffs(15, 2), 900, params());
}

class SignalMath : public ::testing::Test {
protected:
    void SetUp() override { settings::Constants::reset_defaults(); }
    void TearDown() override { settings::Constants::reset_defaults(); }
};

TEST_F(SignalMath, SavgolCoefficientsMatchTheLeastSquaresTables) {
    struct Case {
        int window, order;
        std::vector<double> numerators;
        double denominator;
    };
    // The classical convolution tables of Savitzky and Golay.
    const Case cases[] = {
        {5, 2, {-3, 12, 17, 12, -3}, 35},
        {7, 2, {-2, 3, 6, 7, 6, 3, -2}, 21},
        {9, 2, {-21, 14, 39, 54, 59, 54, 39, 14, -21}, 231},
        {7, 4, {5, -30, 75, 131, 75, -30, 5}, 231},
        {5, 3, {-3, 12, 17, 12, -3}, 35},  // an odd order adds nothing at the centre
        {5, 0, {1, 1, 1, 1, 1}, 5},        // order 0: the moving average
    };
    for (const Case& c : cases) {
        const std::vector<double> got = signal_proc::savgol_coeffs(c.window, c.order);
        ASSERT_EQ(got.size(), c.numerators.size()) << c.window << "/" << c.order;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.numerators[i] / c.denominator, 1e-12)
                << "window " << c.window << " order " << c.order << " index " << i;
    }
}

TEST_F(SignalMath, SavgolRejectsAWindowNotAboveTheOrder) {
    EXPECT_THROW(signal_proc::savgol_coeffs(3, 3), std::invalid_argument);
    EXPECT_THROW(signal_proc::savgol_coeffs(0, 0), std::invalid_argument);
    EXPECT_THROW(signal_proc::savgol_coeffs(5, -1), std::invalid_argument);
}

TEST_F(SignalMath, SavgolSmoothingKeepsAPolynomialOfItsOrderEverywhere) {
    // Order 2 reproduces any parabola exactly, also at the ends (the odd
    // reflection keeps a straight line straight; for a parabola the ends
    // may differ, so only a line is checked there).
    const std::vector<double> c = signal_proc::savgol_coeffs(7, 2);
    std::vector<double> parabola, line;
    for (int i = 0; i < 40; ++i) {
        parabola.push_back(0.5 * i * i - 3.0 * i + 2.0);
        line.push_back(7.0 - 0.25 * i);
    }
    const std::vector<double> sp = signal_proc::savgol_smooth(parabola, c);
    const std::vector<double> sl = signal_proc::savgol_smooth(line, c);
    for (int i = 3; i < 37; ++i) EXPECT_NEAR(sp[i], parabola[i], 1e-9) << i;
    for (int i = 0; i < 40; ++i) EXPECT_NEAR(sl[i], line[i], 1e-12) << i;
}

// The power of many frequencies at once is each one's alone, and the
// transform's; quantiles are those of the sorted finite values, however
// many there are and wherever the quantile falls.
TEST_F(SignalMath, PowersAtManyFrequenciesAndQuantilesAreTheDirectOnes) {
    std::vector<double> x(150);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = std::sin(0.37 * static_cast<double>(i)) + 0.3 * std::cos(1.9 * static_cast<double>(i)) + 0.01 * i;
    const double fs = 30.0;
    const double mean = std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(x.size());
    const signal_proc::dsp::HannSeries series(x, fs);
    for (std::size_t count = 1; count <= 9; ++count) {
        std::vector<double> hz(count), got(count);
        for (std::size_t k = 0; k < count; ++k) hz[k] = 0.5 + 0.35 * static_cast<double>(k);
        series.powers(hz, got);
        for (std::size_t k = 0; k < count; ++k) {
            EXPECT_EQ(got[k], signal_proc::dsp::power_at(x, fs, hz[k])) << count << " frequencies, #" << k;
            double re = 0.0, im = 0.0;
            for (std::size_t i = 0; i < x.size(); ++i) {
                const double hann = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                          static_cast<double>(x.size() - 1)));
                const double w = 2.0 * std::numbers::pi * hz[k] / fs * static_cast<double>(i);
                re += (x[i] - mean) * hann * std::cos(w);
                im -= (x[i] - mean) * hann * std::sin(w);
            }
            EXPECT_NEAR(got[k], re * re + im * im, 1e-9 * (re * re + im * im)) << hz[k] << " Hz";
        }
    }

    for (std::size_t n = 1; n <= 9; ++n) {
        std::vector<double> v, finite;
        for (std::size_t i = 0; i < n; ++i) {
            const double e = std::fmod(7.3 * static_cast<double>(i * i) + 1.1, 5.0) - 2.0;
            v.push_back(e);
            finite.push_back(e);
            if (i % 3 == 1) v.push_back(i % 2 ? kNaN : kInf);
        }
        std::sort(finite.begin(), finite.end());
        for (double q : {0.0, 0.1, 0.25, 0.5, 0.9, 1.0}) {
            const double pos = q * static_cast<double>(n - 1);
            const auto i = static_cast<std::size_t>(std::floor(pos));
            const double want =
                i + 1 >= n ? finite.back() : finite[i] + (pos - static_cast<double>(i)) * (finite[i + 1] - finite[i]);
            EXPECT_EQ(signal_proc::finite_quantile(v, q), want) << n << " values, q " << q;
        }
    }
    EXPECT_TRUE(std::isnan(signal_proc::finite_quantile(std::vector<double>{kNaN, kInf}, 0.5)));
}

TEST_F(SignalMath, IbiBoundsKeepAPlausibleIntervalAndNeverReturnNaN) {
    // Heart rate range 40..180 bpm, a tenth wider: intervals 303.0..1666.7 ms.
    struct Case {
        double raw, last, expected;
    };
    const Case cases[] = {
        {812.5, 750.0, 812.5},   // plausible: kept as it is
        {1500.0, 750.0, 1500.0}, // 40 and 180 bpm are inside
        {333.0, 750.0, 333.0},
        {60000.0 / 198.0, 750.0, 60000.0 / 198.0},  // the widened ends too
        {60000.0 / 36.0, 750.0, 60000.0 / 36.0},
        {kNaN, 750.0, 750.0},    // nothing measured: the last one held
        {kInf, 640.0, 640.0},
        {250.0, 700.0, 700.0},   // faster than 198 bpm
        {2400.0, 700.0, 700.0},  // slower than 36 bpm
        {2400.0, 90000.0, 60000.0 / 36.0},  // an implausible last one is brought into range
        {kNaN, kNaN, 2.0 / (198.0 / 60000.0 + 36.0 / 60000.0)},
    };
    for (const Case& c : cases) {
        const double got = signal_proc::check_ibi_bounds(c.raw, c.last, signal_proc::signal_params_from_constants());
        EXPECT_TRUE(std::isfinite(got));
        EXPECT_NEAR(got, c.expected, 1e-9) << "raw " << c.raw << " last " << c.last;
    }
}

TEST_F(SignalMath, RsaBoundsHoldTheLastMagnitudeForAnImplausibleOne) {
    struct Case {
        double mag, last, expected;
    };
    const Case cases[] = {
        {42.0, 7.0, 42.0},  {0.0, 7.0, 0.0},     {300.0, 7.0, 300.0},
        {kNaN, 7.0, 7.0},   {-1.0, 12.0, 12.0},  {512.0, 12.0, 12.0},
        {kNaN, kNaN, 0.0},  {kNaN, 900.0, 300.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(signal_proc::check_rsa_bounds(c.mag, c.last, params()), c.expected)
            << "mag " << c.mag << " last " << c.last;
}

TEST_F(SignalMath, DynamicBaselineFollowsTheWindowMedianSlowlyWithinItsBounds) {
    // Time constant 60 s at 30 fps: 1/1800 of the way per update.
    const std::vector<double> window{40, 41, 39, 500, 40};  // median 40: the outlier is ignored
    EXPECT_DOUBLE_EQ(signal_proc::update_dynamic_baseline(kNaN, window, params()), 40.0);
    EXPECT_NEAR(signal_proc::update_dynamic_baseline(58.0, window, params()), 58.0 - 18.0 / 1800.0, 1e-12);
    EXPECT_DOUBLE_EQ(signal_proc::update_dynamic_baseline(58.0, std::vector<double>{}, params()), 58.0);
    EXPECT_DOUBLE_EQ(signal_proc::update_dynamic_baseline(kNaN, std::vector<double>{1, 2, 3}, params()), 5.0);
    EXPECT_DOUBLE_EQ(signal_proc::update_dynamic_baseline(kNaN, std::vector<double>{900, 950}, params()), 200.0);
    // It converges: after many updates it sits at the median.
    double base = 20.0;
    for (int i = 0; i < 30 * 600; ++i) base = signal_proc::update_dynamic_baseline(base, window, params());
    // The time constant is in seconds: at 15 updates a second, twice the
    // step per update.
    signal_proc::SignalParams slow = params();
    slow.baseline_updates_per_sec = 15.0;
    EXPECT_NEAR(signal_proc::update_dynamic_baseline(58.0, window, slow), 58.0 - 18.0 / 900.0, 1e-12);
    EXPECT_NEAR(base, 40.0, 0.01);
}

TEST_F(SignalMath, WindowsWithoutAPulseGiveNaNInsteadOfFailing) {
    const std::vector<double> empty;
    const std::vector<double> flat(150, 0.7);
    const std::vector<double> gappy(150, kNaN);
    const std::vector<double> short_win{1.0, 0.99, 1.01};
    for (const std::vector<double>* w : {&empty, &flat, &gappy, &short_win}) {
        const signal_proc::PulseReading r = signal_proc::get_ibi(*w, evenly(w->size(), 30.0), params());
        EXPECT_TRUE(std::isnan(r.ibi));
        EXPECT_TRUE(std::isnan(r.hr));
    }
    // A flat window still tells that nothing moves.
    const signal_proc::PulseReading f = signal_proc::get_ibi(flat, evenly(flat.size(), 30.0), params());
    EXPECT_EQ(f.amplitude, 0.0);
    EXPECT_EQ(f.slope, 0.0);
    // Samples without usable times measure nothing.
    synth::PulseStreamOptions o;
    o.seconds = 6;
    const auto s = synth::make_pulse_stream(o);
    const auto w = synth::window_at(s, s.frame_count() - 1, 150);
    const std::vector<double> no_times, nan_times(150, kNaN), same_time(150, 3.0);
    for (const std::vector<double>* t : {&no_times, &nan_times, &same_time})
        EXPECT_TRUE(std::isnan(signal_proc::get_ibi(w, *t, params()).ibi));

    const std::vector<double> coeffs = signal_proc::savgol_coeffs(15, 2);
    const std::vector<double> flat_ibi(900, 812.0);
    for (const std::vector<double>* v : {&empty, &flat_ibi}) {
        const signal_proc::RsaReading r = signal_proc::get_rsa(*v, evenly(v->size(), 30.0), coeffs, 900, params());
        EXPECT_TRUE(std::isnan(r.magnitude));
        EXPECT_TRUE(std::isnan(r.frequency));
    }
}

TEST_F(SignalMath, PulseWindowWithStepsSpikesAndGapsStillGivesTheRate) {
    // 72 bpm without breathing: every interval 833.3 ms. The window holds the
    // raw (not yet normalised) level of the session start, a single-sample
    // spike, a NaN and a held stretch of a lost face.
    synth::PulseStreamOptions o;
    o.heart_rate_bpm = 72;
    o.rsa_depth_ms = 0;
    o.seconds = 5;
    o.raw_frames = 30;
    o.dropouts = {{3.1, 0.3}};
    auto s = synth::make_pulse_stream(o);
    s.samples[70] += 0.2;
    s.samples[100] = kNaN;
    const auto w = synth::window_at(s, s.frame_count() - 1, 150);
    const signal_proc::PulseReading r = signal_proc::get_ibi(w, synth::times_at(s, s.frame_count() - 1, 150), params());
    EXPECT_NEAR(r.ibi, 60000.0 / 72.0, 5.0);
    EXPECT_NEAR(r.hr, 72.0, 0.5);
    EXPECT_GT(r.amplitude, 0.5 * o.pulse_depth);
    EXPECT_GT(r.slope, 0.0);
}

TEST_F(SignalMath, RsaOfAKnownIntervalSeries) {
    // A staircase of beat intervals as the stage holds them, one value per
    // frame: 900 ms +- 40 ms at 0.2 Hz, each interval held until the next
    // beat. The swing of a breath is the highest minus the lowest interval.
    const double fps = 30.0;
    synth::PulseStreamOptions o;
    o.heart_rate_bpm = 60000.0 / 900.0;
    o.breathing_hz = 0.2;
    o.rsa_depth_ms = 80;
    o.seconds = 40;
    const auto s = synth::make_pulse_stream(o);
    std::vector<double> newest_first;
    for (int i = static_cast<int>(fps * 40) - 1; i >= 0 && newest_first.size() < 900; --i) {
        const double t = i / fps;
        std::size_t k = 0;
        while (k + 1 < s.ibis_ms.size() && s.beat_times[k + 1] <= t) ++k;
        newest_first.push_back(s.ibis_ms[k]);
    }
    const std::vector<double> times = evenly(newest_first.size(), fps, 40.0 - 1.0 / fps);
    const signal_proc::RsaReading r =
        signal_proc::get_rsa(newest_first, times, signal_proc::savgol_coeffs(15, 2), 900, params());
    EXPECT_NEAR(r.frequency, 0.2, 0.005);
    const double truth = s.rsa_peak_to_trough(10, 40);
    EXPECT_NEAR(r.magnitude, truth, 0.1 * truth);
    // Only the newest `winsize` values count.
    const signal_proc::RsaReading same =
        signal_proc::get_rsa(newest_first, times, signal_proc::savgol_coeffs(15, 2), 900, params());
    std::vector<double> longer = newest_first;
    longer.insert(longer.end(), 300, 5000.0);
    const std::vector<double> longer_times = evenly(longer.size(), fps, 40.0 - 1.0 / fps);
    const signal_proc::RsaReading cut =
        signal_proc::get_rsa(longer, longer_times, signal_proc::savgol_coeffs(15, 2), 900, params());
    EXPECT_DOUBLE_EQ(cut.magnitude, same.magnitude);
    EXPECT_DOUBLE_EQ(cut.frequency, same.frequency);
}

TEST_F(SignalMath, RsaFrequencyIsTheBreathingRatherThanASlowWanderOfTheHeartRate) {
    // Three beats to a 0.4 Hz breath with beat-to-beat noise, a slow wander
    // of the heart rate that makes under two cycles in the 30 s window, and
    // the newest interval re-measured a little differently at every frame:
    // the breathing rate is the 0.4 Hz one, wherever the wander stands.
    const double fps = 30.0;
    for (int step = 0; step < 12; ++step) {
        const double phase = 0.5 * step;
        test_support::UniformNoise uniform(12345u + static_cast<std::uint32_t>(step));
        std::vector<double> beat_t = {0.0}, ibis;
        while (beat_t.back() < 31.0) {
            const double t = beat_t.back();
            ibis.push_back(833.0 + 30.0 * std::sin(2 * std::numbers::pi * 0.4 * t) +
                           40.0 * std::sin(2 * std::numbers::pi * 0.05 * t + phase) + 40.0 * uniform());
            beat_t.push_back(t + ibis.back() / 1000.0);
        }
        const std::vector<double> newest_first =
            held_intervals(beat_t, ibis, fps, 31.0, [&uniform] { return 3.0 * uniform(); });
        const std::vector<double> times = evenly(newest_first.size(), fps, 31.0 - 1.0 / fps);
        const signal_proc::RsaReading r =
            signal_proc::get_rsa(newest_first, times, signal_proc::savgol_coeffs(15, 2), 900, params());
        EXPECT_NEAR(r.frequency, 0.4, 0.02) << "wander phase " << phase;
    }
}

}  // namespace

namespace {

// Samples missing in stretches (0.45 s lost every 2.3 s, the times of the
// others true) put power below the pulse. No window reads the heart at half
// its rate: a window either reads the rate of its beats, or, where its gaps
// leave open whether every other beat is missing, reads nothing, and its
// timing verdict says the gaps are why.
TEST_F(SignalMath, MissingSamplesNeverReadTheHeartAtHalfItsRate) {
    for (const double hr : {110.0}) {
        synth::PulseStreamOptions o;
        o.heart_rate_bpm = hr;
        o.seconds = 60;
        o.noise_sd = 0.0006;
        o.rsa_depth_ms = 60;
        o.dicrotic_depth = 0.3;
        o.seed = 3;
        const auto s = synth::make_pulse_stream(o);
        std::vector<double> x, t;
        for (int i = 0; i < s.frame_count(); ++i) {
            if (std::fmod(s.frame_times[i], 2.3) < 0.45) continue;
            x.push_back(s.samples[i]);
            t.push_back(s.frame_times[i]);
        }
        for (std::size_t end = 150; end < x.size(); end += 3) {
            std::vector<double> w, wt;
            for (std::size_t k = end; k-- > 0 && w.size() < 150;) {
                w.push_back(x[k]);
                wt.push_back(t[k]);
            }
            const signal_proc::PulseAnalysis a = signal_proc::analyse_pulse(w, wt, params());
            const double truth = s.heart_rate(wt.back(), wt.front());
            if (std::isfinite(a.reading.hr)) {
                EXPECT_NEAR(a.reading.hr, truth, 6.0) << hr << " bpm, window ending at " << wt.front();
            } else {
                const signal_proc::TimingVerdict v = signal_proc::timing_verdict(a);
                EXPECT_EQ(v.level, 2) << hr << " bpm, window ending at " << wt.front();
                EXPECT_EQ(v.cause, "frame_gaps");
            }
        }
    }
}

}  // namespace

namespace {

// A held-interval series (newest first; one value per frame at 30 fps over
// 41 s, each interval held until the next beat, re-measured a few ms apart)
// of a heart at 800 ms whose intervals swing `breath_ms` either way with
// breathing whose rate changes from breath to breath between 0.18 and 0.30
// Hz (with the 0.1 Hz wave itself when `slow_breathing`), `mayer_ms` either
// way with a 0.1 Hz Mayer wave, plus uniform beat-to-beat noise `noise_ms`
// wide. The values' times go to `times`.
std::vector<double> mayer_and_breathing(std::uint32_t seed, double breath_ms, bool slow_breathing, double mayer_ms,
                                        double noise_ms, std::vector<double>& times) {
    const double fps = 30.0;
    test_support::UniformNoise uniform(seed);
    std::vector<double> beat_t = {0.0}, ibis;
    double phase = 0.0, f = 0.24, last = 0.0;
    while (beat_t.back() < 41.0) {
        const double t = beat_t.back();
        phase += 2 * std::numbers::pi * f * (t - last);
        last = t;
        if (phase > 2 * std::numbers::pi) {  // a new breath, at its own rate
            phase -= 2 * std::numbers::pi;
            f = 0.24 + 0.12 * uniform();
        }
        const double mayer = std::sin(2 * std::numbers::pi * 0.1 * t);
        const double breath = slow_breathing ? mayer : std::sin(phase);
        ibis.push_back(800.0 + breath_ms * breath + mayer_ms * mayer + noise_ms * uniform());
        beat_t.push_back(t + ibis.back() / 1000.0);
    }
    std::vector<double> newest_first = held_intervals(beat_t, ibis, fps, 41.0, [&uniform] { return 3.0 * uniform(); });
    times = evenly(newest_first.size(), fps, 41.0 - 1.0 / fps);
    return newest_first;
}

// A heart whose rate carries a 0.1 Hz Mayer wave of 40 ms beside breathing
// of 30 ms whose rate changes from breath to breath, with 40 ms of
// beat-to-beat noise: the breathing is read, not the Mayer wave. Breathing at
// 0.1 Hz alone is still read as such.
TEST_F(SignalMath, RsaFrequencyIsTheBreathingRatherThanAMayerWave) {
    struct Case {
        bool mayer, slow_breathing;
        double lo_hz, hi_hz;
    };
    for (const Case c : {Case{true, false, 0.18, 0.30}, Case{false, true, 0.09, 0.11}}) {
        for (std::uint32_t seed = 0; seed < 4; ++seed) {
            std::vector<double> times;
            const std::vector<double> newest_first =
                mayer_and_breathing(777u + seed, 30.0, c.slow_breathing, c.mayer ? 40.0 : 0.0, 40.0, times);
            const signal_proc::RsaReading r =
                signal_proc::get_rsa(newest_first, times, signal_proc::savgol_coeffs(15, 2), 900, params());
            EXPECT_GE(r.frequency, c.lo_hz) << (c.mayer ? "Mayer wave" : "slow breathing") << " seed " << seed;
            EXPECT_LE(r.frequency, c.hi_hz) << (c.mayer ? "Mayer wave" : "slow breathing") << " seed " << seed;
        }
    }
}

// Breaths whose rate changes from breath to breath between 0.17 and 0.33 Hz
// (60 ms from peak to trough) beside a 0.1 Hz Mayer wave of 40 ms, the beats
// timed with 8 ms of noise, read in 30-s windows 5 s apart over 200 s: so
// spread over the band, the breaths explain as little as a twentieth of the
// intervals' changes in some windows, and the wave fits the intervals about
// as well as they do. The window reads the breaths per second it holds, not
// the wave's rate. (Taking the breathing only where it explains a tenth of
// the changes, 14 of the 136 windows read the wave and 17 miss the breaths
// by more than 0.02 Hz; now 2 and 6.)
TEST_F(SignalMath, BreathsThatChangeFromBreathToBreathAreReadBesideAMayerWave) {
    const double seconds = 200.0;
    int windows = 0, right = 0, wave = 0;
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        synth::HeartVariation variation;
        variation.mayer_depth_ms = 40.0;
        variation.breath_spread_hz = 0.08;
        const synth::IntervalWander wander(variation, seed);
        const synth::BreathClock breathing([](double t) { return 0.25 * t; }, [](double) { return 0.25; },
                                           variation.breath_spread_hz, seed, seconds);
        test_support::UniformNoise uniform(static_cast<std::uint32_t>(seed));
        std::vector<double> beat_t = {0.3};
        while (beat_t.back() < seconds + 2.0) {
            const double t = beat_t.back();
            beat_t.push_back(t + 60.0 / 68.0 + wander.at(t) +
                             0.03 * std::sin(2 * std::numbers::pi * breathing.cycles(t)));
        }
        // Each beat timed 8 ms (standard deviation) off: uniform() spreads
        // over a width of 1, whose standard deviation is 1 / sqrt(12).
        std::vector<double> timed(beat_t.size()), ibis;
        for (std::size_t k = 0; k < beat_t.size(); ++k) timed[k] = beat_t[k] + 0.008 * std::sqrt(12.0) * uniform();
        for (std::size_t k = 0; k + 1 < timed.size(); ++k) ibis.push_back(1000.0 * (timed[k + 1] - timed[k]));
        for (double end = 35.0; end <= seconds; end += 5.0) {
            const signal_proc::RsaReading r = rsa_of_window(beat_t, ibis, end, [] { return 0.0; });
            const double truth = (breathing.cycles(end) - breathing.cycles(end - 30.0)) / 30.0;
            ++windows;
            if (std::abs(r.frequency - truth) <= 0.02) ++right;
            if (r.frequency < 0.15) ++wave;
        }
    }
    EXPECT_LE(wave, 4) << "of " << windows << " windows";
    EXPECT_GE(right, windows - 8) << "of " << windows << " windows";
}

}  // namespace

namespace {

// Frame by frame, the interval reported for a beat is the one measured when
// the beat was placed: it stays exactly the same until a newer beat is
// placed (re-measured, it moved by a few ms from frame to frame, and the
// newest beat accepted could change back and forth), and it is the true
// interval ending at that beat. A steady camera and one that drops a tenth
// of its frames and jitters by 8 ms.
TEST_F(SignalMath, TheNewestIntervalIsHeldOnceItsBeatIsPlaced) {
    struct Case {
        double drop, jitter_ms;
    };
    for (const Case c : {Case{0.0, 0.0}, Case{0.1, 8.0}}) {
        synth::PulseStreamOptions o;
        o.seconds = 40;
        o.noise_sd = 0.0006;
        o.rsa_depth_ms = 60;
        o.drop_fraction = c.drop;
        o.timing_jitter_ms = c.jitter_ms;
        o.seed = 11;
        const auto s = synth::make_pulse_stream(o);
        signal_proc::IntervalHold hold;
        std::size_t last_beat = 0;
        double last_ibi = kNaN, err = 0.0;
        int beats = 0;
        for (int i = 149; i < s.frame_count(); ++i) {
            const double ibi = hold.read(synth::window_at(s, i, 150), synth::times_at(s, i, 150), params()).ibi;
            if (!std::isfinite(ibi)) continue;
            const std::size_t b = s.nearest_beat(hold.beat_time());
            if (b == last_beat) {
                EXPECT_EQ(ibi, last_ibi) << "frame " << i << ", drop " << c.drop;
                continue;
            }
            EXPECT_GT(b, last_beat) << "frame " << i << ", drop " << c.drop;
            last_beat = b;
            last_ibi = ibi;
            err += std::abs(ibi - s.ibis_ms[b - 1]);
            ++beats;
        }
        // Every beat after the first window is placed and held in turn.
        EXPECT_GE(beats, static_cast<int>(0.9 * (o.seconds - 5.0) * 72.0 / 60.0)) << "drop " << c.drop;
        EXPECT_LE(err / beats, 15.0) << "drop " << c.drop;
    }
}

}  // namespace

namespace {

// A 0.1 Hz Mayer wave (80 ms from peak to trough) swings the intervals more
// than the breathing beside it (44 ms, its rate changing from breath to
// breath between 0.18 and 0.30 Hz), with 20 ms of beat-to-beat noise. Wherever the breaths are read at the Mayer
// wave's rate, the analysis says a slow wave is beside them: the breathing
// they leave over is the breathing.
TEST_F(SignalMath, BreathsReadAtAMayerWavesRateSayASlowWaveIsBeside) {
    int slow_reads = 0;
    for (std::uint32_t seed = 0; seed < 8; ++seed) {
        std::vector<double> times;
        const std::vector<double> newest_first = mayer_and_breathing(4242u + seed, 22.0, false, 40.0, 20.0, times);
        const signal_proc::RsaAnalysis a =
            signal_proc::analyse_rsa(newest_first, times, signal_proc::savgol_coeffs(15, 2), 900, params());
        if (a.reading.frequency < 0.17) {
            ++slow_reads;
            EXPECT_TRUE(a.slow_wave_beside) << "seed " << seed << ": read at " << a.reading.frequency << " Hz";
        }
    }
    EXPECT_GT(slow_reads, 0);
}

}  // namespace

namespace {

// Breaths of 0.24 Hz (60 ms from peak to trough) beside a 0.1 Hz Mayer wave
// of 40 ms, with a little beat-to-beat noise: a breath spans four tenths of
// the wave's cycle, over which the wave bends the intervals; the swing read
// is the breaths', not bent by the wave, wherever the wave stands.
TEST_F(SignalMath, RsaMagnitudeBesideAMayerWaveIsTheBreaths) {
    const double fps = 30.0;
    for (int step = 0; step < 8; ++step) {
        const double mayer_phase = 0.785 * step;
        test_support::UniformNoise uniform(99u + static_cast<std::uint32_t>(step));
        std::vector<double> beat_t = {0.0}, ibis;
        while (beat_t.back() < 41.0) {
            const double t = beat_t.back();
            ibis.push_back(833.0 + 30.0 * std::sin(2 * std::numbers::pi * 0.24 * t) +
                           20.0 * std::sin(2 * std::numbers::pi * 0.1 * t + mayer_phase) + 4.0 * uniform());
            beat_t.push_back(t + ibis.back() / 1000.0);
        }
        // The breathing's part of each interval, peak to trough over the
        // window's whole breaths.
        double hi = -1e9, lo = 1e9;
        for (std::size_t k = 0; k < ibis.size(); ++k)
            if (beat_t[k] > 41.0 - 30.0) {
                hi = std::max(hi, 30.0 * std::sin(2 * std::numbers::pi * 0.24 * beat_t[k]));
                lo = std::min(lo, 30.0 * std::sin(2 * std::numbers::pi * 0.24 * beat_t[k]));
            }
        const std::vector<double> newest_first =
            held_intervals(beat_t, ibis, fps, 41.0, [&uniform] { return 2.0 * uniform(); });
        const std::vector<double> times = evenly(newest_first.size(), fps, 41.0 - 1.0 / fps);
        const signal_proc::RsaReading r =
            signal_proc::get_rsa(newest_first, times, signal_proc::savgol_coeffs(15, 2), 900, params());
        EXPECT_NEAR(r.frequency, 0.24, 0.01) << "Mayer phase " << mayer_phase;
        EXPECT_NEAR(r.magnitude, hi - lo, 0.1 * (hi - lo)) << "Mayer phase " << mayer_phase;
    }
}

// Breathing that sweeps from 0.15 to 0.30 Hz over 20 s and back (60 ms from
// peak to trough, with a little beat-to-beat noise) speeds up and slows down
// within every window. That is the breathing changing, not the heart rate
// wandering beside it: wherever the window ends in the sweep, the wandering
// read stays below the 0.15 of the swing that keeps the RSA from reliable.
// About one steady cycle, the same intervals leave more over in most
// windows: the breathing's own change, which one reading cannot follow.
TEST_F(SignalMath, BreathingThatChangesRateWithinTheWindowIsNotReadAsWandering) {
    const double fps = 30.0;
    int unsteady = 0;
    for (int step = 0; step < 8; ++step) {
        const double end = 35.0 + 5.0 * step;
        test_support::UniformNoise uniform(31u + static_cast<std::uint32_t>(step));
        const SweptBreathing b = swept_breathing(end, uniform);
        const std::vector<double> newest_first =
            held_intervals(b.beat_t, b.ibis, fps, end, [&uniform] { return 2.0 * uniform(); });
        const std::vector<double> times = evenly(newest_first.size(), fps, end - 1.0 / fps);
        const signal_proc::RsaAnalysis a =
            signal_proc::analyse_rsa(newest_first, times, signal_proc::savgol_coeffs(15, 2), 900, params());
        ASSERT_TRUE(std::isfinite(a.wander_ms)) << "window ending at " << end << " s";
        EXPECT_LT(a.wander_ms, 0.15 * a.reading.magnitude) << "window ending at " << end << " s";
        if (a.steady_wander_ms > 0.15 * a.reading.magnitude) ++unsteady;
    }
    EXPECT_GE(unsteady, 5);
}

// The beats' timing noise is what of the intervals' scatter comes back the
// other way on the next interval: beats placed off by 10 ms (uniform, as a
// standard deviation) read about that, with or without each interval's own
// change of 8 ms beside them; the own change alone, or a heart rate
// wandering by itself (1/f variability of 25 ms), read little (the fit of
// the breathing takes a little of any scatter with it, which leaves its
// neighbours' rests slightly opposed).
TEST_F(SignalMath, TimingNoiseIsWhatComesBackOnTheNextInterval) {
    struct Case {
        const char* name;
        double placed_ms, own_change_ms, pink_ms, lo, hi;
    };
    const Case cases[] = {
        {"placed 10 ms off", 10.0, 0.0, 0.0, 7.5, 12.0},
        {"placed 10 ms off beside own change", 10.0, 8.0, 0.0, 7.5, 12.5},
        {"own change alone", 0.0, 8.0, 0.0, 0.0, 4.5},
        {"wandering alone", 0.0, 0.0, 25.0, 0.0, 3.0},
    };
    const double fps = 30.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::UniformNoise uniform(23u);
        synth::HeartVariation variation;
        variation.pink_sd_ms = c.pink_ms;
        const synth::IntervalWander wander(variation, 5u);
        // True beats at 72 bpm swinging 80 ms with breathing at 0.25 Hz, and
        // the intervals between the beats as placed.
        std::vector<double> beat_t = {0.3};
        while (beat_t.back() < 130.0) {
            const double t = beat_t.back();
            beat_t.push_back(t +
                             (833.0 + 40.0 * std::sin(2 * std::numbers::pi * 0.25 * t) +
                              c.own_change_ms * std::sqrt(12.0) * uniform()) /
                                 1000.0 +
                             wander.at(t));
        }
        std::vector<double> placed, ibis;
        for (const double t : beat_t) placed.push_back(t + c.placed_ms / 1000.0 * std::sqrt(12.0) * uniform());
        for (std::size_t k = 0; k + 1 < placed.size(); ++k) ibis.push_back(1000.0 * (placed[k + 1] - placed[k]));
        std::vector<double> read;
        for (double end = 40.0; end <= 120.0; end += 10.0) {
            const std::vector<double> newest_first = held_intervals(beat_t, ibis, fps, end, [] { return 0.0; });
            const std::vector<double> times = evenly(newest_first.size(), fps, end - 1.0 / fps);
            const signal_proc::RsaAnalysis a =
                signal_proc::analyse_rsa(newest_first, times, signal_proc::savgol_coeffs(15, 2), 900, params());
            ASSERT_TRUE(std::isfinite(a.timing_noise_ms)) << "window ending at " << end << " s";
            read.push_back(a.timing_noise_ms);
        }
        std::sort(read.begin(), read.end());
        const double median = read[read.size() / 2];
        EXPECT_GE(median, c.lo);
        EXPECT_LE(median, c.hi);
    }
}

// Breathing that sweeps between 0.15 and 0.30 Hz and back, 20 s each way,
// three to six beats to a breath: the breathing rate of a window is the
// breaths it holds per second. A sinusoid fitted over the whole window
// misses that by up to 0.037 Hz in some windows while lying within 15 % of
// the breaths counted.
TEST_F(SignalMath, BreathsThatChangeRateWithinTheWindowAreReadAtTheRateTheyCount) {
    test_support::UniformNoise uniform(77u);
    const SweptBreathing b = swept_breathing(200.0, uniform);
    const std::vector<double>& breath_starts = b.breath_starts;
    // Breaths taken by x (s), between breath starts.
    auto breaths_at = [&](double x) {
        const auto it = std::upper_bound(breath_starts.begin(), breath_starts.end(), x);
        const auto k = static_cast<std::size_t>(it - breath_starts.begin()) - 1;
        return static_cast<double>(k) + (x - breath_starts[k]) / (breath_starts[k + 1] - breath_starts[k]);
    };
    int right = 0, windows = 0;
    for (double end = 40.0; end <= 190.0; end += 5.0) {
        const signal_proc::RsaReading r = rsa_of_window(b.beat_t, b.ibis, end, [&uniform] { return 2.0 * uniform(); });
        const double truth = (breaths_at(end) - breaths_at(end - 30.0)) / 30.0;
        ASSERT_TRUE(std::isfinite(r.frequency)) << "window ending at " << end << " s";
        if (std::abs(r.frequency - truth) <= 0.02) ++right;
        EXPECT_NEAR(r.frequency, truth, 0.045) << "window ending at " << end << " s";
        ++windows;
    }
    // A window with the sweep's fastest breaths in its middle and its
    // slowest at both ends reads up to 0.04 Hz fast (the breaths it finds are
    // the fast ones); nearly every other is within 0.02 Hz.
    EXPECT_GE(right, windows - windows / 4);
}

// The intervals a whole session measured from a video of a face whose heart
// has a 0.1 Hz Mayer wave of 40 ms and breathing that changes its rate from
// breath to breath between 0.18 and 0.30 Hz (each interval from the frame
// it was first read on). Its breaths swing 55.4 ms on average over the
// windows read here (47 to 59 ms each). The beats' timing noise and the
// slow wave together bend every breath differently; the slow wave's cycles
// show over the whole window, not within a breath.
TEST_F(SignalMath, RsaMagnitudeOfASessionsIntervalsBesideAMayerWave) {
    struct Read {
        double t, ibi;
    };
    const Read reads[] = {
        {4.95, 853}, {4.98, 820}, {5.78, 788}, {6.55, 796}, {7.38, 836}, {8.25, 861}, {9.11, 846}, {9.91, 818},
        {10.75, 833}, {11.61, 889}, {12.51, 852}, {13.31, 825}, {14.11, 800}, {14.91, 834}, {15.75, 846},
        {16.58, 820}, {17.38, 819}, {18.18, 796}, {19.03, 836}, {19.88, 837}, {20.78, 921}, {21.68, 858},
        {22.48, 813}, {23.32, 802}, {24.08, 833}, {24.91, 836}, {25.72, 809}, {26.55, 830}, {27.35, 809},
        {28.18, 830}, {29.05, 870}, {29.95, 858}, {30.78, 831}, {31.61, 837}, {32.45, 841}, {33.31, 877},
        {34.15, 839}, {34.98, 804}, {35.72, 787}, {36.52, 801}, {37.35, 834}, {38.22, 851}, {39.05, 831},
        {39.85, 834}, {40.72, 850}, {41.62, 873}, {42.48, 883}, {43.35, 839}, {44.12, 795}, {44.88, 793},
        {45.68, 796}, {46.52, 853}, {47.38, 844}, {48.18, 817}, {49.05, 815}, {49.85, 864}, {50.78, 876},
        {51.62, 855}, {52.45, 813}, {53.25, 827}, {54.05, 807}, {54.92, 886}, {55.72, 804}, {56.55, 798},
        {57.32, 812}};
    const double fps = 30.0;
    std::vector<double> t, ibi;  // oldest first
    for (int k = static_cast<int>(5.0 * fps); k / fps <= 57.4; ++k) {
        const double now = k / fps;
        std::size_t j = 0;
        while (j + 1 < std::size(reads) && reads[j + 1].t <= now) ++j;
        t.push_back(now);
        ibi.push_back(reads[j].ibi);
    }
    double sum = 0.0;
    int count = 0;
    for (std::size_t end = 0; end < t.size(); end += 10) {
        if (t[end] < 36.0) continue;
        std::vector<double> window, times;
        for (std::size_t k = end + 1; k-- > 0 && window.size() < 900;) {
            window.push_back(ibi[k]);
            times.push_back(t[k]);
        }
        const signal_proc::RsaReading r =
            signal_proc::get_rsa(window, times, signal_proc::savgol_coeffs(15, 2), 900, params());
        EXPECT_NEAR(r.frequency, 0.24, 0.02) << "window ending " << t[end];
        sum += r.magnitude;
        ++count;
    }
    ASSERT_GT(count, 50);
    EXPECT_NEAR(sum / count, 55.4, 0.12 * 55.4);
}

// A breath's RSA is the peak-to-trough of its beats' intervals. Beats from
// 0 s with intervals 0.5 * `swing_ms` * sin(2 pi `breath_hz` t) about
// 60000 / `bpm`, placed with a normal timing error (`timing_ms`: a late
// beat lengthens its interval and shortens the next), held per frame as the
// stage holds them: the reading over the newest 30 s against the mean
// peak-to-trough of the true intervals over the breaths (from 0 s, one
// breath a cycle) within it.
struct BeatSeries {
    double bpm, breath_hz, swing_ms, timing_ms;
};
struct BeatReading {
    double read_ms, truth_ms;
};
BeatReading read_beats(const BeatSeries& b, std::uint32_t seed) {
    test_support::UniformNoise uniform(seed);
    auto normal = [&uniform] {
        double sum = 0.0;
        for (int i = 0; i < 12; ++i) sum += uniform();
        return sum;
    };
    const double fps = 30.0, seconds = 60.0;
    std::vector<double> beat_t = {0.0}, ibis;
    while (beat_t.back() < seconds + 2.0) {
        const double t = beat_t.back();
        ibis.push_back(60000.0 / b.bpm + 0.5 * b.swing_ms * std::sin(2 * std::numbers::pi * b.breath_hz * t));
        beat_t.push_back(t + ibis.back() / 1000.0);
    }
    std::vector<double> placed_t = beat_t, placed_ibis(ibis.size());
    for (double& t : placed_t) t += b.timing_ms / 1000.0 * normal();
    for (std::size_t k = 0; k < ibis.size(); ++k) placed_ibis[k] = 1000.0 * (placed_t[k + 1] - placed_t[k]);
    const std::vector<double> newest_first = held_intervals(beat_t, placed_ibis, fps, seconds, [] { return 0.0; });
    const std::vector<double> times = evenly(newest_first.size(), fps, seconds - 1.0 / fps);
    const signal_proc::RsaReading r =
        signal_proc::get_rsa(newest_first, times, signal_proc::savgol_coeffs(15, 2), 900, params());
    double sum = 0.0;
    int count = 0;
    for (double start = 0.0; start + 1.0 / b.breath_hz <= seconds; start += 1.0 / b.breath_hz) {
        if (start < seconds - 30.0) continue;
        double hi = -1e9, lo = 1e9;
        for (std::size_t k = 0; k < ibis.size(); ++k)
            if (beat_t[k] >= start && beat_t[k] < start + 1.0 / b.breath_hz) {
                hi = std::max(hi, ibis[k]);
                lo = std::min(lo, ibis[k]);
            }
        sum += hi - lo;
        ++count;
    }
    return {r.magnitude, sum / count};
}

TEST_F(SignalMath, RsaMagnitudeIsThePeakToTroughOfTheBeatsWithinABreath) {
    struct Case {
        const char* what;
        BeatSeries series;
    };
    const Case cases[] = {
        // Four beats a breath from the breath's start: two of them on the
        // extremes, so the breaths swing by all of the 80 ms (a cycle fitted
        // to the held intervals keeps 0.9 of it).
        {"four beats a breath on the extremes", {60, 0.25, 80, 0}},
        {"four beats a breath on the extremes, placed with 4 ms timing noise", {60, 0.25, 80, 4}},
        // 4.8 beats a breath: they fall on other phases of every breath.
        {"beats moving through the breaths", {72, 0.25, 80, 0}},
        {"beats moving through the breaths, placed with 4 ms timing noise", {84, 0.2, 40, 4}},
        {"eight beats a breath, placed with 4 ms timing noise", {110, 0.25, 30, 4}},
    };
    for (const Case& c : cases) {
        double read = 0.0, truth = 0.0;
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            const BeatReading r = read_beats(c.series, 7919u * seed);
            read += r.read_ms;
            truth += r.truth_ms;
        }
        EXPECT_NEAR(read / truth, 1.0, 0.06) << c.what << ": read " << read / 4 << " ms, true " << truth / 4 << " ms";
    }
}

}  // namespace

TEST_F(SignalMath, RecentMedianIsTheMedianOfTheLastSecondsValues) {
    signal_proc::RecentMedian steady(3.0);
    EXPECT_TRUE(std::isnan(steady.add(10.0, kNaN)));
    EXPECT_DOUBLE_EQ(steady.add(10.0, 60.0), 60.0);
    EXPECT_DOUBLE_EQ(steady.add(11.0, 90.0), 75.0);
    EXPECT_DOUBLE_EQ(steady.add(12.0, 62.0), 62.0);
    EXPECT_DOUBLE_EQ(steady.add(12.5, kNaN), 62.0);  // a window without a reading adds nothing
    EXPECT_DOUBLE_EQ(steady.add(13.5, 64.0), 64.0);  // the reading at 10 s has gone
    EXPECT_DOUBLE_EQ(steady.add(20.0, 70.0), 70.0);  // after a gap only the new one
    EXPECT_DOUBLE_EQ(steady.add(5.0, 40.0), 40.0);   // a clock set back starts afresh
}

// A heart at 72 bpm whose intervals swing 80 ms with breathing at 0.25 Hz,
// its beats placed 4 ms off, read as the stage reads it: one window a
// frame. Each window's reading jumps as beats enter and leave it; the
// steady magnitude keeps the level of the readings without the jumps.
TEST_F(SignalMath, SteadyRsaMagnitudeHoldsTheSwingThatEachWindowsReadingScattersAbout) {
    test_support::UniformNoise uniform(7u);
    std::vector<double> beat_t = {0.3};
    while (beat_t.back() < 100.0) {
        const double t = beat_t.back();
        beat_t.push_back(t + (833.0 + 40.0 * std::sin(2 * std::numbers::pi * 0.25 * t)) / 1000.0);
    }
    std::vector<double> placed, ibis;
    for (const double t : beat_t) placed.push_back(t + 0.004 * std::sqrt(12.0) * uniform());
    for (std::size_t k = 0; k + 1 < placed.size(); ++k) ibis.push_back(1000.0 * (placed[k + 1] - placed[k]));
    const double fps = 30.0;
    signal_proc::RecentMedian steady(params().rsa_steady_sec);
    std::vector<double> raw, held;
    for (double end = 35.0; end < 95.0; end += 1.0 / fps) {
        const std::vector<double> newest_first = held_intervals(beat_t, ibis, fps, end, [] { return 0.0; });
        const std::vector<double> times = evenly(newest_first.size(), fps, end - 1.0 / fps);
        const double r =
            signal_proc::get_rsa(newest_first, times, signal_proc::savgol_coeffs(15, 2), 900, params()).magnitude;
        const double h = steady.add(end, r);
        if (end < 40.0) continue;
        raw.push_back(r);
        held.push_back(h);
    }
    const auto mean = [](const std::vector<double>& v) {
        return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    };
    // The frames more than 5 % from the readings' mean, and the typical
    // (root mean square) change from one frame to the next.
    const double level = mean(raw);
    const auto off = [level](const std::vector<double>& v) {
        return std::count_if(v.begin(), v.end(), [level](double x) { return std::abs(x / level - 1.0) > 0.05; });
    };
    const auto step = [](const std::vector<double>& v) {
        double sum = 0.0;
        for (std::size_t i = 1; i < v.size(); ++i) sum += (v[i] - v[i - 1]) * (v[i] - v[i - 1]);
        return std::sqrt(sum / static_cast<double>(v.size() - 1));
    };
    EXPECT_NEAR(mean(held), level, 0.01 * level);
    EXPECT_GT(off(raw), 150);
    EXPECT_LE(off(held), off(raw) / 10);
    EXPECT_LT(step(held), step(raw) / 5.0);
}
