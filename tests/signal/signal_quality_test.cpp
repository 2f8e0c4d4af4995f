// The pulse quality and RSA reliability monitors on synthetic pulse samples:
// their verdicts for clean, noisy, faceless and badly lit streams, the
// warm-up and sustain rules, the summaries and the construction from the
// settings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/uniform_noise.h"
#include "settings/constants.h"
#include "signal/signal_dsp.h"
#include "signal/signal_pulse.h"
#include "signal/signal_quality.h"
#include "signal/signal_rsa.h"
#include "synthetic/signal_synth.h"
#include "host/deque.h"

namespace {

constexpr double kFps = 30.0;

class SignalQuality : public ::testing::Test {
protected:
    void SetUp() override { settings::Constants::reset_defaults(); }
    void TearDown() override { settings::Constants::reset_defaults(); }
};

// `rise_s` > 0: beats timed at their foot, whose systole rises in that
// time whatever the interval; else beats timed at their peak.
synth::PulseStream stream(double noise, double seconds, double hr = 72.0, double rise_s = 0.0) {
    synth::PulseStreamOptions o;
    o.heart_rate_bpm = hr;
    o.noise_sd = noise;
    o.seconds = seconds;
    o.raw_frames = 30;
    if (rise_s > 0) {
        o.beat = synth::PulseStreamOptions::Beat::fixed_systole;
        o.systole_rise_s = rise_s;
    }
    return synth::make_pulse_stream(o);
}

// Feeds frames [from, to) of `s`; `skin_red` for every frame with a face.
void feed(signal_proc::PulseQualityMonitor& m, const synth::PulseStream& s, int from, int to, double skin_red = 150.0,
          bool lose_face = false) {
    for (int i = from; i < to; ++i) {
        const bool lost = lose_face || s.bad_face[i];
        m.update(s.samples[i], lost, skin_red, s.frame_times[i]);
    }
}

TEST_F(SignalQuality, PulseVerdictsForCleanNoisyFacelessAndDarkStreams) {
    struct Case {
        const char* name;
        double noise;
        double skin_red;
        bool lose_face;
        host::State state;
        const char* cause;
    };
    const Case cases[] = {
        {"clean", 0.0, 150.0, false, signal_proc::STATE_GOOD, ""},
        {"noise 20 to 1", 0.0003, 150.0, false, signal_proc::STATE_GOOD, ""},
        // Ten to one moves the beats by some 10 ms an interval: beyond the
        // 15 ms an interval may miss in one beat of four.
        {"noise 10 to 1", 0.0006, 150.0, false, signal_proc::STATE_MARGINAL, "low_snr"},
        {"noise swamping the pulse", 0.008, 150.0, false, signal_proc::STATE_INSUFFICIENT, nullptr},
        {"no face", 0.0, 150.0, true, signal_proc::STATE_INSUFFICIENT, "no_face"},
        {"skin too dark", 0.0, 20.0, false, signal_proc::STATE_MARGINAL, "too_dark"},
        {"skin too bright", 0.0, 252.0, false, signal_proc::STATE_MARGINAL, "too_bright"},
    };
    for (const Case& c : cases) {
        const auto s = stream(c.noise, 30.0);
        auto m = signal_proc::monitor_from_constants(settings::Constants{}, kFps);
        feed(*m, s, 0, s.frame_count(), c.skin_red, c.lose_face);
        EXPECT_EQ(m->state, c.state) << c.name << " got " << m->state.name;
        if (c.cause)
            EXPECT_EQ(m->cause, c.cause) << c.name;
        else
            EXPECT_FALSE(m->cause.empty()) << c.name;
        EXPECT_TRUE(m->score >= 0.0 && m->score <= 1.0) << c.name;
        for (const char* key : {"templ_corr", "beat_cv", "snr_db", "bad_face_frac", "skin_red"})
            EXPECT_EQ(m->metrics.count(key), 1u) << c.name << " " << key;
    }
}

TEST_F(SignalQuality, PulseWarmUpThenSustainedChangesOnly) {
    // Warm-up 8 s, sustain 2 s: clean for 20 s, then the face is lost.
    const auto s = stream(0.0, 40.0);
    auto m = signal_proc::monitor_from_constants(settings::Constants{}, kFps);
    feed(*m, s, 0, static_cast<int>(7.9 * kFps));
    EXPECT_EQ(m->state, signal_proc::STATE_WARMUP);
    EXPECT_EQ(m->cause, "");
    feed(*m, s, static_cast<int>(7.9 * kFps), static_cast<int>(20 * kFps));
    EXPECT_EQ(m->state, signal_proc::STATE_GOOD);

    // The verdicts turn at the first faceless frame at the earliest, so the
    // state holds for the sustain time at least.
    feed(*m, s, static_cast<int>(20 * kFps), static_cast<int>(21.9 * kFps), 150.0, true);
    EXPECT_EQ(m->state, signal_proc::STATE_GOOD);
    feed(*m, s, static_cast<int>(21.9 * kFps), static_cast<int>(30 * kFps), 150.0, true);
    EXPECT_EQ(m->state, signal_proc::STATE_INSUFFICIENT);
    EXPECT_EQ(m->cause, "no_face");

    const signal_proc::PulseQualitySummary sum = m->summary();
    EXPECT_NEAR(sum.evaluated_sec, 30.0 - 8.0, 0.1);
    EXPECT_NEAR(sum.good_frac + sum.marginal_frac + sum.insufficient_frac, 1.0, 1e-9);
    // Good from 8 s to at least 21.9 s of the 22 s judged; insufficient at
    // the end.
    EXPECT_GT(sum.good_frac, (21.9 - 8.0) / 22.0);
    EXPECT_GT(sum.insufficient_frac, 0.1);
    EXPECT_TRUE(std::isfinite(sum.mean_score));
    EXPECT_EQ(sum.final_state, signal_proc::STATE_INSUFFICIENT);
}

// `s` with noise added that is alike on neighbouring frames: uniform noise
// averaged over `frames` frames, scaled to a standard deviation of `sd`.
synth::PulseStream with_slow_noise(synth::PulseStream s, double sd, int frames) {
    test_support::UniformNoise uniform(7);
    std::vector<double> white(s.samples.size() + static_cast<std::size_t>(frames));
    for (double& w : white) w = uniform();
    // The mean of `frames` uniforms has a standard deviation of
    // sqrt(1 / (12 frames)).
    const double scale = sd * std::sqrt(12.0 * frames) / frames;
    for (std::size_t i = 0; i < s.samples.size(); ++i) {
        double sum = 0.0;
        for (int k = 0; k < frames; ++k) sum += white[i + static_cast<std::size_t>(k)];
        s.samples[i] += scale * sum;
    }
    return s;
}

// Noise that moves the beats more than the intervals may miss by keeps the
// pulse from good, whatever the beats' likeness and the band's power say:
// wherever the monitor says good, the held interval is within 15 ms of the
// true one it ends at in nineteen beats of twenty or more (at 0.0006 and more
// the intervals miss by 10 to 45 ms while the beats still look alike). So
// does noise alike on neighbouring frames, which timing the beats again on
// the halves of the samples does not see. A fast heart with a steep
// upstroke leaves each half of the samples a rise of about one sample, whose
// timing there turns with where the rise falls between them: the halves'
// own coarseness, no noise of the beats, which keeps a clean pulse good.
TEST_F(SignalQuality, NoiseThatMovesTheBeatsIsNotGood) {
    struct Case {
        double hr, noise;
        bool good_most;       // good for most of the judged time
        int slow_frames = 0;  // the noise alike over this many frames (0: white)
        double rise_s = 0.0;  // a systole rising in this time (s; 0: peak-timed beats)
    };
    const Case cases[] = {
        {72, 0.0003, true},      {72, 0.0006, false},          {60, 0.0015, false},
        {72, 0.0020, false},     {95, 0.0015, false},          {72, 0.0010, false, 12},
        {60, 0.0010, false, 12}, {150, 0.0002, true, 0, 0.06}, {150, 0.0010, false, 0, 0.06},
    };
    const signal_proc::SignalParams params = signal_proc::signal_params_from_constants();
    for (const Case& c : cases) {
        const auto s = c.slow_frames > 0 ? with_slow_noise(stream(0.0, 60.0, c.hr), c.noise, c.slow_frames)
                                         : stream(c.noise, 60.0, c.hr, c.rise_s);
        auto m = signal_proc::monitor_from_constants(settings::Constants{}, kFps);
        signal_proc::IntervalHold hold;
        double good_err = 0.0;
        int judged = 0, good = 0, good_off = 0;
        for (int i = 0; i < s.frame_count(); ++i) {
            m->update(s.samples[i], false, 150.0, s.frame_times[i]);
            const std::vector<double> w = synth::window_at(s, i, 150);
            if (w.size() < 150 || s.frame_times[i] < 10.0) continue;
            const signal_proc::PulseReading r = hold.read(w, synth::times_at(s, i, 150), params);
            if (!std::isfinite(r.ibi)) continue;
            ++judged;
            if (m->state != signal_proc::STATE_GOOD) continue;
            const std::size_t b = s.nearest_beat(hold.beat_time());
            const double err = std::abs(r.ibi - s.ibis_ms[b > 0 ? b - 1 : 0]);
            good_err += err;
            good_off += err > 15.0 ? 1 : 0;
            ++good;
        }
        const std::string id = std::to_string(c.hr) + " bpm, noise " + std::to_string(c.noise) +
                               (c.slow_frames > 0 ? " alike over " + std::to_string(c.slow_frames) + " frames" : "") +
                               (c.rise_s > 0 ? ", systole rising in " + std::to_string(c.rise_s) + " s" : "");
        ASSERT_GT(judged, 1000) << id;
        if (good > 0) {
            EXPECT_LE(good_err / good, 15.0) << id;
            EXPECT_LE(good_off, good / 20) << id << ": " << good_off << " of " << good << " good frames off by 15 ms";
        }
        EXPECT_EQ(good > judged / 2, c.good_most) << id << ": good " << good << " of " << judged;
        if (!c.good_most) {
            EXPECT_EQ(m->cause, "low_snr") << id;
            EXPECT_GT(m->metrics.at("beat_jitter_ms"), 6.0) << id;  // beyond what good allows at 30 fps
        }
    }
}

TEST_F(SignalQuality, PulseSummaryBeforeAnyVerdict) {
    auto m = signal_proc::monitor_from_constants(settings::Constants{}, kFps);
    const signal_proc::PulseQualitySummary sum = m->summary();
    EXPECT_EQ(sum.evaluated_sec, 0.0);
    EXPECT_TRUE(std::isnan(sum.mean_score));
    EXPECT_EQ(sum.good_frac + sum.marginal_frac + sum.insufficient_frac, 0.0);
    EXPECT_EQ(sum.final_state, signal_proc::STATE_WARMUP);
}

TEST_F(SignalQuality, MonitorsAreBuiltFromTheSettings) {
    settings::Constants::set("PULSE_QUALITY_WARMUP_SEC", 3.0);
    settings::Constants::set("PULSE_QUALITY_SUSTAIN_SEC", 1.5);
    auto balanced = signal_proc::monitor_from_constants(settings::Constants{}, kFps);
    EXPECT_EQ(balanced->warmup_sec, 3.0);
    EXPECT_EQ(balanced->sustain_sec, 1.5);
    settings::Constants::set("PULSE_QUALITY_PROFILE", "strict");
    auto strict = signal_proc::monitor_from_constants(settings::Constants{}, kFps);
    settings::Constants::set("PULSE_QUALITY_PROFILE", "lenient");
    auto lenient = signal_proc::monitor_from_constants(settings::Constants{}, kFps);
    EXPECT_GT(strict->enter_thr, balanced->enter_thr);
    EXPECT_GT(balanced->enter_thr, lenient->enter_thr);
    for (const auto* m : {strict.get(), balanced.get(), lenient.get()}) {
        EXPECT_GT(m->enter_thr, m->exit_thr);
        EXPECT_GT(m->exit_thr, m->marginal_thr);
    }

    settings::Constants::set("PULSE_QUALITY_PROFILE", "relaxed");
    EXPECT_THROW(signal_proc::monitor_from_constants(settings::Constants{}, kFps), std::invalid_argument);
    settings::Constants::unset("PULSE_QUALITY_PROFILE");
    EXPECT_THROW(signal_proc::monitor_from_constants(settings::Constants{}, kFps), settings::MissingSetting);
    settings::Constants::reset_defaults();
    EXPECT_THROW(signal_proc::monitor_from_constants(settings::Constants{}, 0.0), std::invalid_argument);

    settings::Constants::set("RSA_WINDOW_SEC", 20.0);
    auto rsa = signal_proc::rsa_monitor_from_constants(settings::Constants{}, 15.0);
    EXPECT_EQ(rsa->rsa_window_frames, 300);
    EXPECT_EQ(rsa->step_bpm_per_s, settings::Constants::real("RSA_QUALITY_STEP_BPM_PER_S"));
    settings::Constants::unset("RSA_QUALITY_STEP_BPM_PER_S");
    EXPECT_THROW(signal_proc::rsa_monitor_from_constants(settings::Constants{}, kFps), settings::MissingSetting);
}

// No pulse quality monitor.
struct NoPulseQuality {
    std::optional<host::State> operator()(int) const { return std::nullopt; }
};

// Runs the RSA monitor over a stream the way the stage feeds it: one
// update per frame with a full pulse window. `ibi_of` may replace the
// interval, `flag` mark frames bad and `pulse_of` give a frame's pulse
// quality state.
template <typename IbiOf, typename Flag, typename PulseOf = NoPulseQuality>
void feed_rsa(signal_proc::RsaReliabilityMonitor& m, const synth::PulseStream& s, IbiOf ibi_of, Flag flag,
              PulseOf pulse_of = {}) {
    double ibi = 750.0;
    for (int i = 0; i < s.frame_count(); ++i) {
        const std::vector<double> w = synth::window_at(s, i, 150);
        if (w.size() < 150) continue;
        ibi = signal_proc::check_ibi_bounds(
            signal_proc::get_ibi(w, synth::times_at(s, i, 150), signal_proc::signal_params_from_constants()).ibi, ibi,
            signal_proc::signal_params_from_constants());
        m.update(w, ibi_of(i, ibi), s.bad_face[i], flag(i), s.frame_times[i], pulse_of(i));
    }
}

TEST_F(SignalQuality, RsaReliabilityVerdicts) {
    settings::Constants::set("RSA_WINDOW_SEC", 20.0);
    const auto s = stream(0.0, 40.0);
    auto same = [](int, double ibi) { return ibi; };
    auto never = [](int) { return false; };

    // Clean: warm-up until the window has filled once, then reliable.
    {
        auto m = signal_proc::rsa_monitor_from_constants(settings::Constants{}, kFps);
        int updates = 0;
        double ibi = 750.0;
        for (int i = 0; i < s.frame_count() && updates < 599; ++i) {
            const std::vector<double> w = synth::window_at(s, i, 150);
            if (w.size() < 150) continue;
            ibi = signal_proc::check_ibi_bounds(
                signal_proc::get_ibi(w, synth::times_at(s, i, 150), signal_proc::signal_params_from_constants()).ibi,
                ibi, signal_proc::signal_params_from_constants());
            m->update(w, ibi, false, false, s.frame_times[i], std::nullopt);
            ++updates;
        }
        EXPECT_EQ(m->state, signal_proc::RSA_STATE_WARMUP);
        EXPECT_TRUE(std::isnan(m->score));
        EXPECT_TRUE(std::isnan(m->step_count));
        auto full = signal_proc::rsa_monitor_from_constants(settings::Constants{}, kFps);
        feed_rsa(*full, s, same, never);
        EXPECT_EQ(full->state, signal_proc::RSA_STATE_RELIABLE);
        EXPECT_EQ(full->cause, "");
        EXPECT_GT(full->conf_p10, 0.9);
        EXPECT_EQ(full->step_count, 0.0);
        EXPECT_EQ(full->contam_frac, 0.0);
    }
    // Four frames in ten flagged bad.
    {
        auto m = signal_proc::rsa_monitor_from_constants(settings::Constants{}, kFps);
        feed_rsa(*m, s, same, [](int i) { return i % 10 < 4; });
        EXPECT_NEAR(m->contam_frac, 0.4, 0.01);
        EXPECT_NE(m->state, signal_proc::RSA_STATE_RELIABLE);
        EXPECT_EQ(m->cause, "contaminated");
    }
    // Every two seconds one beat counted twice (half the interval for a
    // second): the rate jumps far faster than a heart can change.
    {
        auto m = signal_proc::rsa_monitor_from_constants(settings::Constants{}, kFps);
        feed_rsa(*m, s, [](int i, double ibi) { return i % 60 < 30 ? ibi / 2 : ibi; }, never);
        EXPECT_GE(m->step_count, 10.0);
        EXPECT_EQ(m->state, signal_proc::RSA_STATE_UNRELIABLE);
        EXPECT_EQ(m->cause, "artifact_steps");
        const signal_proc::RsaQualitySummary sum = m->summary();
        EXPECT_GT(sum.unreliable_frac, 0.9);
        EXPECT_NEAR(sum.reliable_frac + sum.doubtful_frac + sum.unreliable_frac, 1.0, 1e-9);
        EXPECT_EQ(sum.final_state, signal_proc::RSA_STATE_UNRELIABLE);
    }
}

// The RSA is read from the beat times the pulse quality judges: a window
// with more than a fifth of its steps judged insufficient (beats that cannot
// be told apart) is not reliable; fewer, a stretch that has left the window,
// the pulse quality's warm-up, or a marginal pulse (beats found, each timed
// too coarsely for its own interval, which the window's own timing measure
// judges) leave a clean window reliable, and without a pulse quality
// monitor the verdict is the one of the intervals alone. Lost faces stay the
// cause where they also spoil the window.
TEST_F(SignalQuality, RsaIsNotReliableWhereThePulseQualityDoesNotVouchForTheBeats) {
    settings::Constants::set("RSA_WINDOW_SEC", 20.0);
    const auto s = stream(0.0, 40.0);
    const int frames = s.frame_count();
    using PulseOf = std::function<std::optional<host::State>(int)>;
    auto every = [](const host::State& st) { return PulseOf([st](int) { return st; }); };
    // `n` frames in ten judged `st`, the others good.
    auto some = [](int n, const host::State& st) {
        return PulseOf([n, st](int i) { return i % 10 < n ? st : signal_proc::STATE_GOOD; });
    };
    auto never = [](int) { return false; };
    struct Case {
        const char* name;
        PulseOf pulse_of;
        std::function<bool(int)> flag;
        bool reliable;
        const char* cause;
        double doubt_frac;
    };
    const host::State& bad = signal_proc::STATE_INSUFFICIENT;
    const Case cases[] = {
        {"good throughout", every(signal_proc::STATE_GOOD), never, true, "", 0.0},
        {"no pulse quality monitor", NoPulseQuality{}, never, true, "", 0.0},
        {"pulse quality warming up", every(signal_proc::STATE_WARMUP), never, true, "", 0.0},
        {"marginal throughout", every(signal_proc::STATE_MARGINAL), never, true, "", 0.0},
        {"one step in ten insufficient", some(1, bad), never, true, "", 0.1},
        {"two steps in ten insufficient", some(2, bad), never, true, "", 0.2},
        {"three steps in ten insufficient", some(3, bad), never, false, "low_confidence", 0.3},
        {"insufficient throughout", every(bad), never, false, "low_confidence", 1.0},
        {"insufficient for the last 8 s",
         PulseOf([frames, &bad](int i) { return i >= frames - 240 ? bad : signal_proc::STATE_GOOD; }), never, false,
         "low_confidence", 0.4},
        {"insufficient stretch older than the window",
         PulseOf([&bad](int i) { return i < 500 ? bad : signal_proc::STATE_GOOD; }), never, true, "", 0.0},
        {"insufficient throughout, four frames in ten flagged bad", every(bad), [](int i) { return i % 10 < 4; }, false,
         "contaminated", 1.0},
    };
    // The score of the intervals alone, which a vouched window keeps.
    auto alone = signal_proc::rsa_monitor_from_constants(settings::Constants{}, kFps);
    feed_rsa(
        *alone, s, [](int, double ibi) { return ibi; }, never);
    for (const Case& c : cases) {
        auto m = signal_proc::rsa_monitor_from_constants(settings::Constants{}, kFps);
        feed_rsa(
            *m, s, [](int, double ibi) { return ibi; }, c.flag, c.pulse_of);
        EXPECT_EQ(m->state == signal_proc::RSA_STATE_RELIABLE, c.reliable) << c.name << ": " << m->state.name;
        EXPECT_EQ(m->cause, c.cause) << c.name;
        EXPECT_NEAR(m->pulse_doubt_frac, c.doubt_frac, 0.01) << c.name;
        if (c.reliable) {
            EXPECT_EQ(m->score, alone->score) << c.name;
        }
    }
}

// A steady fast pulse with its breathing is reliable: at 180 bpm the
// breathing changes the beat rate by as many bpm as at rest, in a beat a
// third as long. A beat counted twice is still a step at that rate.
TEST_F(SignalQuality, AFastSteadyPulseIsReliableAndItsStepsAreStillSeen) {
    settings::Constants::set("RSA_WINDOW_SEC", 20.0);
    synth::PulseStreamOptions o;
    o.heart_rate_bpm = 180;
    o.rsa_depth_ms = 30;
    o.noise_sd = 0.0006;
    o.seconds = 40;
    const auto s = synth::make_pulse_stream(o);
    auto steady = signal_proc::rsa_monitor_from_constants(settings::Constants{}, kFps);
    feed_rsa(*steady, s, [](int, double ibi) { return ibi; }, [](int) { return false; });
    EXPECT_EQ(steady->state, signal_proc::RSA_STATE_RELIABLE) << steady->cause;
    EXPECT_EQ(steady->step_count, 0.0);
    EXPECT_GT(steady->summary().reliable_frac, 0.9);

    auto doubled = signal_proc::rsa_monitor_from_constants(settings::Constants{}, kFps);
    feed_rsa(*doubled, s, [](int i, double ibi) { return i % 60 < 10 ? ibi / 2 : ibi; },
             [](int) { return false; });
    EXPECT_GE(doubled->step_count, 10.0);
    EXPECT_EQ(doubled->state, signal_proc::RSA_STATE_UNRELIABLE);
    EXPECT_EQ(doubled->cause, "artifact_steps");
}

// Three beats to a breath: a breath's highest and lowest interval are a
// matter of where its few beats fall, from a 10 fps camera as from a 30 fps
// one, so the RSA magnitude is not called reliable, with that cause. Five
// beats to a breath from the same camera are.
TEST_F(SignalQuality, FewBeatsPerBreathAreNotReliable) {
    settings::Constants::set("RSA_WINDOW_SEC", 20.0);
    struct Case {
        double fps, hr;
        bool reliable;
    };
    for (const Case& c : {Case{10, 45, false}, Case{30, 45, false}, Case{30, 75, true}}) {
        synth::PulseStreamOptions o;
        o.fps = c.fps;
        o.heart_rate_bpm = c.hr;
        o.breathing_hz = 0.25;
        o.rsa_depth_ms = 60;
        o.dicrotic_depth = 0.4;
        o.noise_sd = 0.0006;
        // The monitor's window is 600 updates, a minute at 10 fps.
        o.seconds = 100;
        const auto s = synth::make_pulse_stream(o);
        auto m = signal_proc::rsa_monitor_from_constants(settings::Constants{}, kFps);
        feed_rsa(*m, s, [](int, double ibi) { return ibi; }, [](int) { return false; });
        const std::string id = std::to_string(c.fps) + " fps " + std::to_string(c.hr) + " bpm";
        if (!c.reliable) {
            EXPECT_NE(m->state, signal_proc::RSA_STATE_RELIABLE) << id;
            EXPECT_EQ(m->cause, "few_beats_per_breath") << id;
            EXPECT_LT(m->summary().reliable_frac, 0.1) << id;
        } else {
            EXPECT_EQ(m->state, signal_proc::RSA_STATE_RELIABLE) << id << " " << m->cause;
        }
    }
}

// What the frames' timing and the beats support: a camera too slow for the
// heart rate, a gap that can hide a beat and a window whose intervals are
// mostly missed or extra beats keep the pulse from "good", with that cause.
TEST_F(SignalQuality, TimingAndCorrectedBeatsKeepThePulseFromGood) {
    struct Case {
        const char* name;
        double fps, hr, gap_s;
        bool every_other_beat_missed;
        int level;
        const char* cause;
    };
    const Case cases[] = {
        {"30 fps, 72 bpm", 30, 72, 0, false, 0, ""},
        {"10 fps, 72 bpm", 10, 72, 0, false, 0, ""},
        {"10 fps, 170 bpm: 3.5 samples a beat", 10, 170, 0, false, 1, "low_frame_rate"},
        {"6 fps, 150 bpm: 2.4 samples a beat", 6, 150, 0, false, 2, "low_frame_rate"},
        {"30 fps with 0.45 s lost", 30, 72, 0.45, false, 1, "frame_gaps"},
    };
    for (const Case& c : cases) {
        synth::PulseStreamOptions o;
        o.fps = c.fps;
        o.heart_rate_bpm = c.hr;
        o.seconds = 12;
        o.noise_sd = 0.0003;
        synth::PulseStream s = synth::make_pulse_stream(o);
        // Frames lost before the pipeline: the stream lacks them.
        std::vector<double> w, t;
        for (int i = s.frame_count() - 1; i >= 0 && w.size() < 150; --i) {
            const double ft = s.frame_times[i];
            if (c.gap_s > 0 && ft > 9.0 && ft < 9.0 + c.gap_s) continue;
            w.push_back(s.samples[i]);
            t.push_back(ft);
        }
        const signal_proc::PulseAnalysis a =
            signal_proc::analyse_pulse(w, t, signal_proc::signal_params_from_constants());
        const signal_proc::TimingVerdict v = signal_proc::timing_verdict(a);
        EXPECT_EQ(v.level, c.level) << c.name;
        EXPECT_EQ(v.cause, c.cause) << c.name;
    }
    // Every other interval left out: more than a quarter corrected.
    signal_proc::PulseAnalysis a;
    a.pulse_hz = 1.2;
    a.timing.rate_hz = 30;
    a.accepted = {true, false, true, false, true, true};
    EXPECT_EQ(signal_proc::timing_verdict(a).cause, "corrected_beats");
    EXPECT_EQ(signal_proc::timing_verdict(a).level, 1);
    a.accepted = {false, false, true, false, true, false};
    EXPECT_EQ(signal_proc::timing_verdict(a).level, 2);

    // The monitor: a 10 fps camera at 170 bpm is not called good.
    synth::PulseStreamOptions o;
    o.fps = 10;
    o.heart_rate_bpm = 170;
    o.seconds = 30;
    o.noise_sd = 0.0003;
    const auto s = synth::make_pulse_stream(o);
    auto m = signal_proc::monitor_from_constants(settings::Constants{}, kFps);
    feed(*m, s, 0, s.frame_count());
    EXPECT_NE(m->state, signal_proc::STATE_GOOD);
    EXPECT_EQ(m->cause, "low_frame_rate");
    EXPECT_NEAR(m->metrics.at("rate_hz"), 10.0, 0.01);
}

// A heart rate ramping from 60 to 90 bpm is no breathing: while the ramp is
// in the RSA window, the RSA is not reliable, with the cause "hr_trend".
TEST_F(SignalQuality, AHeartRateRampMakesTheRsaUnreliable) {
    settings::Constants::set("RSA_WINDOW_SEC", 20.0);
    synth::PulseStreamOptions o;
    o.seconds = 80;  // long enough for the ramp to leave the window again
    o.heart_rate_bpm = 60;
    o.hr_ramp_to_bpm = 90;
    o.hr_ramp_start_s = 30;
    o.hr_ramp_s = 10;
    o.rsa_depth_ms = 80;
    o.noise_sd = 0.0003;
    const auto s = synth::make_pulse_stream(o);
    auto m = signal_proc::rsa_monitor_from_constants(settings::Constants{}, kFps);
    const signal_proc::SignalParams p = signal_proc::signal_params_from_constants();
    double ibi = 750.0;
    signal_proc::IntervalHold hold;  // each beat's interval held until the next, as the pulse stage holds it
    bool reliable_before = false, trend_seen = false;
    host::BoundedDeque<double> rsa_win(600), rsa_times(600);
    const std::vector<double> coeffs = signal_proc::savgol_coeffs(15, 2);
    int reliable_scored = 0;
    for (int i = 149; i < s.frame_count(); ++i) {
        const auto w = synth::window_at(s, i, 150);
        ibi = signal_proc::check_ibi_bounds(hold.read(w, synth::times_at(s, i, 150), p).ibi, ibi, p);
        m->update(w, ibi, false, false, s.frame_times[i], std::nullopt);
        rsa_win.appendleft(ibi);
        rsa_times.appendleft(s.frame_times[i]);
        const double t = s.frame_times[i];
        if (t > 28 && t < 30) reliable_before = reliable_before || m->state == signal_proc::RSA_STATE_RELIABLE;
        if (t > 38 && t < 48) {
            EXPECT_NE(m->state, signal_proc::RSA_STATE_RELIABLE) << "t " << t;
            trend_seen = trend_seen || m->cause == "hr_trend";
        }
        // Wherever the RSA is called reliable, before, during and after the
        // ramp, its magnitude is that of the breaths (a swing of 80 ms, with
        // some 4 ms of timing noise on each interval: within 15 %).
        if (!rsa_win.full() || i % 10 != 0 || m->state != signal_proc::RSA_STATE_RELIABLE) continue;
        const std::vector<double> v = rsa_win.to_vector(), vt = rsa_times.to_vector();
        const double mag = signal_proc::get_rsa(v, vt, coeffs, 600, p).magnitude;
        const double truth = s.rsa_peak_to_trough(vt.back() + 1.0, vt.front() - 0.3);
        EXPECT_NEAR(mag, truth, 0.15 * truth) << "t " << t;
        ++reliable_scored;
    }
    EXPECT_TRUE(reliable_before);
    EXPECT_TRUE(trend_seen);
    EXPECT_GT(reliable_scored, 10);
}

}  // namespace

namespace {

// Pulse samples at 30 fps of a heart at 75 bpm whose breathing (30 ms either
// way) changes its rate from breath to breath between 0.18 and 0.30 Hz,
// with or without a 0.1 Hz Mayer wave of 40 ms either way, and the newest
// frame's time.
synth::PulseStream breathing_heart(bool mayer, double seconds) {
    synth::PulseStream s;
    test_support::UniformNoise uniform(99u);
    double phase = 0.0, f = 0.24;
    s.beat_times = {0.3};
    while (s.beat_times.back() < seconds + 2.0) {
        const double t = s.beat_times.back();
        const double ibi = 800.0 + 30.0 * std::sin(phase) +
                           (mayer ? 40.0 * std::sin(2 * std::numbers::pi * 0.1 * t) : 0.0) + 10.0 * uniform();
        phase += 2 * std::numbers::pi * f * ibi / 1000.0;
        if (phase > 2 * std::numbers::pi) {  // a new breath, at its own rate
            phase -= 2 * std::numbers::pi;
            f = 0.24 + 0.12 * uniform();
        }
        s.ibis_ms.push_back(ibi);
        s.beat_times.push_back(t + ibi / 1000.0);
    }
    for (int i = 0; i < static_cast<int>(seconds * kFps); ++i) {
        const double t = i / kFps;
        double wave = 0.0;
        for (std::size_t k = 0; k < s.ibis_ms.size(); ++k)
            if (std::abs(t - s.beat_times[k]) < 2.0) wave += synth::beat_shape(t - s.beat_times[k], 0.8);
        s.frame_times.push_back(t);
        s.samples.push_back(1.0 - 0.006 * wave + 0.0003 * uniform());
        s.bad_face.push_back(false);
    }
    return s;
}

// Where a Mayer wave swings the intervals beside the breathing, each
// breath's swing carries part of it: the RSA is not called reliable, with
// the cause "slow_hr_wave"; the same breathing without it is reliable.
TEST_F(SignalQuality, AMayerWaveBesideTheBreathingIsNotReliable) {
    for (const bool mayer : {true, false}) {
        const auto s = breathing_heart(mayer, 60.0);
        auto m = signal_proc::rsa_monitor_from_constants(settings::Constants{}, kFps);
        int reliable_late = 0, late = 0;
        double ibi = 750.0;
        const signal_proc::SignalParams p = signal_proc::signal_params_from_constants();
        for (int i = 149; i < s.frame_count(); ++i) {
            const auto w = synth::window_at(s, i, 150);
            ibi = signal_proc::check_ibi_bounds(signal_proc::get_ibi(w, synth::times_at(s, i, 150), p).ibi, ibi, p);
            m->update(w, ibi, false, false, s.frame_times[i], std::nullopt);
            if (s.frame_times[i] < 45.0) continue;
            ++late;
            if (m->state == signal_proc::RSA_STATE_RELIABLE) ++reliable_late;
        }
        if (mayer) {
            EXPECT_EQ(reliable_late, 0) << "of " << late;
            EXPECT_EQ(m->cause, "slow_hr_wave");
        } else {
            EXPECT_EQ(reliable_late, late) << m->cause;
        }
    }
}

}  // namespace

namespace {

// Beats placed loosely (each interval off by up to 40 ms either way, as a
// weak or noisy pulse places them) leave the breaths' swing a matter of the
// noise: the RSA is not called reliable, with the cause "low_confidence";
// placed closely (4 ms) the same breathing is reliable. Each beat's interval
// is held until the next, so its error is held with it.
TEST_F(SignalQuality, LooselyPlacedBeatsAreNotReliable) {
    settings::Constants::set("RSA_WINDOW_SEC", 20.0);
    synth::PulseStreamOptions o;
    o.heart_rate_bpm = 75;
    o.breathing_hz = 0.25;
    o.rsa_depth_ms = 60;
    o.noise_sd = 0.0006;
    o.seconds = 50;
    const auto s = synth::make_pulse_stream(o);
    for (const double spread_ms : {80.0, 8.0}) {
        auto m = signal_proc::rsa_monitor_from_constants(settings::Constants{}, kFps);
        // The same error for the same held interval.
        auto loose = [spread_ms](int, double ibi) {
            const auto k = static_cast<std::uint64_t>(std::llround(ibi * 1000.0));
            return ibi + spread_ms * (synth::uniform01(5, 1, k) - 0.5);
        };
        feed_rsa(*m, s, loose, [](int) { return false; });
        if (spread_ms > 10.0) {
            EXPECT_NE(m->state, signal_proc::RSA_STATE_RELIABLE);
            EXPECT_EQ(m->cause, "low_confidence");
            EXPECT_LT(m->summary().reliable_frac, 0.1);
        } else {
            EXPECT_EQ(m->state, signal_proc::RSA_STATE_RELIABLE) << m->cause;
        }
    }
}

// A stream of a heart at 72 bpm whose breathing at 0.25 Hz swings the
// intervals 60 ms, with 1/f variability and each interval's own change
// (ms) beside it.
synth::PulseStream breathing_at_72(double pink_ms, double own_change_ms) {
    synth::PulseStreamOptions o;
    o.heart_rate_bpm = 72;
    o.breathing_hz = 0.25;
    o.rsa_depth_ms = 60;
    o.noise_sd = 0.0003;
    o.seconds = 75;
    o.heart.pink_sd_ms = pink_ms;
    o.ibi_jitter_ms = own_change_ms;
    return synth::make_pulse_stream(o);
}

// The RSA monitor fed `s` from its 150th frame with the interval
// `interval_at(i, window)` at frame i: of the frames from 45 s on, those
// called reliable and those doubted for `cause`; fails the test where the
// RSA should be reliable (`reliable`) and is not at least nine times in
// ten, or should not and is half the time or more, or is doubted for
// another cause half the time or more.
template <typename IntervalAt>
void expect_late_verdicts(const synth::PulseStream& s, IntervalAt interval_at, bool reliable_expected,
                          const std::string& cause) {
    auto m = signal_proc::rsa_monitor_from_constants(settings::Constants{}, kFps);
    int late = 0, reliable = 0, with_cause = 0;
    for (int i = 149; i < s.frame_count(); ++i) {
        const auto w = synth::window_at(s, i, 150);
        m->update(w, interval_at(i, w), false, false, s.frame_times[i], std::nullopt);
        if (s.frame_times[i] < 45.0) continue;
        ++late;
        if (m->state == signal_proc::RSA_STATE_RELIABLE) ++reliable;
        if (m->cause == cause) ++with_cause;
    }
    if (reliable_expected) {
        EXPECT_GT(reliable, 0.9 * late) << m->cause;
    } else {
        EXPECT_LT(reliable, 0.5 * late);
        EXPECT_GT(with_cause, late / 2);
    }
}

// Beats placed late and early by a noisy pulse, 12 ms on average either way
// (a late beat lengthens its interval and shortens the next), widen the
// breaths' swings by more than the scatter about their cycles shows: the RSA
// is mostly not called reliable, with the cause "low_confidence". The same
// breathing with beats placed within 3 ms, or with each interval changing
// by itself by 8 ms (the heart's own change, which the swing keeps), stays
// reliable.
TEST_F(SignalQuality, BeatsPlacedLateAndEarlyAreNotReliable) {
    struct Case {
        const char* name;
        double placed_ms, own_change_ms;
        bool reliable;
    };
    const Case cases[] = {
        {"placed 12 ms off", 12.0, 0.0, false},
        {"placed 3 ms off", 3.0, 0.0, true},
        {"own change", 0.0, 8.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = breathing_at_72(0.0, c.own_change_ms);
        // Each beat placed off by its own error (uniform, of the given
        // standard deviation); an interval is measured once its beat has
        // passed and held until the next.
        test_support::UniformNoise uniform(17u);
        std::vector<double> placed;
        for (const double t : s.beat_times) placed.push_back(t + c.placed_ms / 1000.0 * std::sqrt(12.0) * uniform());
        std::size_t k = 0;
        auto interval_at = [&](int i, const std::vector<double>&) {
            while (k + 2 < placed.size() && s.beat_times[k + 2] <= s.frame_times[i]) ++k;
            return 1000.0 * (placed[k + 1] - placed[k]);
        };
        expect_late_verdicts(s, interval_at, c.reliable, "low_confidence");
    }
}

// A heart rate that wanders at rates of its own (1/f variability of 30 ms
// beside breathing that swings the intervals by 60 ms) leaves each breath's
// peak-to-trough partly the wandering: the RSA is mostly not called
// reliable, with the cause "slow_hr_wave". The same breathing with each
// beat's own change of 6 ms (white, from beat to beat), or with nothing
// beside it, stays reliable.
TEST_F(SignalQuality, AHeartRateWanderingBesideTheBreathingIsNotReliable) {
    struct Case {
        const char* name;
        double pink_ms, own_change_ms;
        bool reliable;
    };
    const Case cases[] = {
        {"wandering", 30.0, 0.0, false},
        {"own change", 0.0, 6.0, true},
        {"breathing alone", 0.0, 0.0, true},
    };
    const signal_proc::SignalParams p = signal_proc::signal_params_from_constants();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = breathing_at_72(c.pink_ms, c.own_change_ms);
        double ibi = 750.0;
        signal_proc::IntervalHold hold;
        auto interval_at = [&](int i, const std::vector<double>& w) {
            ibi = signal_proc::check_ibi_bounds(hold.read(w, synth::times_at(s, i, 150), p).ibi, ibi, p);
            return ibi;
        };
        expect_late_verdicts(s, interval_at, c.reliable, "slow_hr_wave");
    }
}

}  // namespace
