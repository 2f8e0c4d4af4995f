// The pulse quality and RSA reliability monitors on synthetic pulse samples:
// their verdicts for clean, noisy, faceless and badly lit streams, the
// warm-up and sustain rules, the summaries and the construction from the
// settings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "settings/constants.h"
#include "signal/signal_math.h"
#include "signal/signal_quality.h"
#include "synthetic/signal_synth.h"

namespace {

constexpr double kFps = 30.0;

class SignalQuality : public ::testing::Test {
protected:
    void SetUp() override { app::Constants::reset_defaults(); }
    void TearDown() override { app::Constants::reset_defaults(); }
};

app::synth::PulseStream stream(double noise, double seconds, double hr = 72.0) {
    app::synth::PulseStreamOptions o;
    o.heart_rate_bpm = hr;
    o.noise_sd = noise;
    o.seconds = seconds;
    o.raw_frames = 30;
    return app::synth::make_pulse_stream(o);
}

// Feeds frames [from, to) of `s`; `skin_red` for every frame with a face.
void feed(app::PulseQualityMonitor& m, const app::synth::PulseStream& s, int from, int to,
          double skin_red = 150.0, bool lose_face = false) {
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
        {"clean", 0.0, 150.0, false, app::STATE_GOOD, ""},
        {"noise 10 to 1", 0.0006, 150.0, false, app::STATE_GOOD, ""},
        {"noise swamping the pulse", 0.008, 150.0, false, app::STATE_INSUFFICIENT, nullptr},
        {"no face", 0.0, 150.0, true, app::STATE_INSUFFICIENT, "no_face"},
        {"skin too dark", 0.0, 20.0, false, app::STATE_MARGINAL, "too_dark"},
        {"skin too bright", 0.0, 252.0, false, app::STATE_MARGINAL, "too_bright"},
    };
    for (const Case& c : cases) {
        const auto s = stream(c.noise, 30.0);
        auto m = app::monitor_from_constants(app::Constants{}, kFps);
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
    auto m = app::monitor_from_constants(app::Constants{}, kFps);
    feed(*m, s, 0, static_cast<int>(7.9 * kFps));
    EXPECT_EQ(m->state, app::STATE_WARMUP);
    EXPECT_EQ(m->cause, "");
    feed(*m, s, static_cast<int>(7.9 * kFps), static_cast<int>(20 * kFps));
    EXPECT_EQ(m->state, app::STATE_GOOD);

    // The verdicts turn at the first faceless frame at the earliest, so the
    // state holds for the sustain time at least.
    feed(*m, s, static_cast<int>(20 * kFps), static_cast<int>(21.9 * kFps), 150.0, true);
    EXPECT_EQ(m->state, app::STATE_GOOD);
    feed(*m, s, static_cast<int>(21.9 * kFps), static_cast<int>(30 * kFps), 150.0, true);
    EXPECT_EQ(m->state, app::STATE_INSUFFICIENT);
    EXPECT_EQ(m->cause, "no_face");

    const app::PulseQualitySummary sum = m->summary();
    EXPECT_NEAR(sum.evaluated_sec, 30.0 - 8.0, 0.1);
    EXPECT_NEAR(sum.good_frac + sum.marginal_frac + sum.insufficient_frac, 1.0, 1e-9);
    // Good from 8 s to at least 21.9 s of the 22 s judged; insufficient at
    // the end.
    EXPECT_GT(sum.good_frac, (21.9 - 8.0) / 22.0);
    EXPECT_GT(sum.insufficient_frac, 0.1);
    EXPECT_TRUE(std::isfinite(sum.mean_score));
    EXPECT_EQ(sum.final_state, app::STATE_INSUFFICIENT);
}

TEST_F(SignalQuality, PulseSummaryBeforeAnyVerdict) {
    auto m = app::monitor_from_constants(app::Constants{}, kFps);
    const app::PulseQualitySummary sum = m->summary();
    EXPECT_EQ(sum.evaluated_sec, 0.0);
    EXPECT_TRUE(std::isnan(sum.mean_score));
    EXPECT_EQ(sum.good_frac + sum.marginal_frac + sum.insufficient_frac, 0.0);
    EXPECT_EQ(sum.final_state, app::STATE_WARMUP);
}

TEST_F(SignalQuality, MonitorsAreBuiltFromTheSettings) {
    app::Constants::set("PULSE_QUALITY_WARMUP_SEC", 3.0);
    app::Constants::set("PULSE_QUALITY_SUSTAIN_SEC", 1.5);
    auto balanced = app::monitor_from_constants(app::Constants{}, kFps);
    EXPECT_EQ(balanced->warmup_sec, 3.0);
    EXPECT_EQ(balanced->sustain_sec, 1.5);
    app::Constants::set("PULSE_QUALITY_PROFILE", "strict");
    auto strict = app::monitor_from_constants(app::Constants{}, kFps);
    app::Constants::set("PULSE_QUALITY_PROFILE", "lenient");
    auto lenient = app::monitor_from_constants(app::Constants{}, kFps);
    EXPECT_GT(strict->enter_thr, balanced->enter_thr);
    EXPECT_GT(balanced->enter_thr, lenient->enter_thr);
    for (const auto* m : {strict.get(), balanced.get(), lenient.get()}) {
        EXPECT_GT(m->enter_thr, m->exit_thr);
        EXPECT_GT(m->exit_thr, m->marginal_thr);
    }

    app::Constants::set("PULSE_QUALITY_PROFILE", "relaxed");
    EXPECT_THROW(app::monitor_from_constants(app::Constants{}, kFps), std::invalid_argument);
    app::Constants::unset("PULSE_QUALITY_PROFILE");
    EXPECT_THROW(app::monitor_from_constants(app::Constants{}, kFps), app::MissingSetting);
    app::Constants::reset_defaults();
    EXPECT_THROW(app::monitor_from_constants(app::Constants{}, 0.0), std::invalid_argument);

    app::Constants::set("RSA_WINDOW_SEC", 20.0);
    auto rsa = app::rsa_monitor_from_constants(app::Constants{}, 15.0);
    EXPECT_EQ(rsa->rsa_window_frames, 300);
    EXPECT_EQ(rsa->step_bpm_per_s, app::Constants::real("RSA_QUALITY_STEP_BPM_PER_S"));
    app::Constants::unset("RSA_QUALITY_STEP_BPM_PER_S");
    EXPECT_THROW(app::rsa_monitor_from_constants(app::Constants{}, kFps), app::MissingSetting);
}

// Runs the RSA monitor over a stream the way the stage feeds it: one
// update per frame with a full pulse window. `ibi_of` may replace the
// interval and `flag` mark frames bad.
template <typename IbiOf, typename Flag>
void feed_rsa(app::RsaReliabilityMonitor& m, const app::synth::PulseStream& s, IbiOf ibi_of,
              Flag flag) {
    double ibi = 750.0;
    for (int i = 0; i < s.frame_count(); ++i) {
        const std::vector<double> w = app::synth::window_at(s, i, 150);
        if (w.size() < 150) continue;
        ibi = app::check_ibi_bounds(app::get_ibi(w, kFps).ibi, ibi);
        m.update(w, ibi_of(i, ibi), s.bad_face[i], flag(i), s.frame_times[i]);
    }
}

TEST_F(SignalQuality, RsaReliabilityVerdicts) {
    app::Constants::set("RSA_WINDOW_SEC", 20.0);
    const auto s = stream(0.0, 40.0);
    auto same = [](int, double ibi) { return ibi; };
    auto never = [](int) { return false; };

    // Clean: warm-up until the window has filled once, then reliable.
    {
        auto m = app::rsa_monitor_from_constants(app::Constants{}, kFps);
        int updates = 0;
        double ibi = 750.0;
        for (int i = 0; i < s.frame_count() && updates < 599; ++i) {
            const std::vector<double> w = app::synth::window_at(s, i, 150);
            if (w.size() < 150) continue;
            ibi = app::check_ibi_bounds(app::get_ibi(w, kFps).ibi, ibi);
            m->update(w, ibi, false, false, s.frame_times[i]);
            ++updates;
        }
        EXPECT_EQ(m->state, app::RSA_STATE_WARMUP);
        EXPECT_TRUE(std::isnan(m->score));
        EXPECT_TRUE(std::isnan(m->step_count));
        auto full = app::rsa_monitor_from_constants(app::Constants{}, kFps);
        feed_rsa(*full, s, same, never);
        EXPECT_EQ(full->state, app::RSA_STATE_RELIABLE);
        EXPECT_EQ(full->cause, "");
        EXPECT_GT(full->conf_p10, 0.9);
        EXPECT_EQ(full->step_count, 0.0);
        EXPECT_EQ(full->contam_frac, 0.0);
    }
    // Four frames in ten flagged bad.
    {
        auto m = app::rsa_monitor_from_constants(app::Constants{}, kFps);
        feed_rsa(*m, s, same, [](int i) { return i % 10 < 4; });
        EXPECT_NEAR(m->contam_frac, 0.4, 0.01);
        EXPECT_NE(m->state, app::RSA_STATE_RELIABLE);
        EXPECT_EQ(m->cause, "contaminated");
    }
    // Every two seconds one beat counted twice (half the interval for a
    // second): the rate jumps far faster than a heart can change.
    {
        auto m = app::rsa_monitor_from_constants(app::Constants{}, kFps);
        feed_rsa(*m, s, [](int i, double ibi) { return i % 60 < 30 ? ibi / 2 : ibi; }, never);
        EXPECT_GE(m->step_count, 10.0);
        EXPECT_EQ(m->state, app::RSA_STATE_UNRELIABLE);
        EXPECT_EQ(m->cause, "artifact_steps");
        const app::RsaQualitySummary sum = m->summary();
        EXPECT_GT(sum.unreliable_frac, 0.9);
        EXPECT_NEAR(sum.reliable_frac + sum.doubtful_frac + sum.unreliable_frac, 1.0, 1e-9);
        EXPECT_EQ(sum.final_state, app::RSA_STATE_UNRELIABLE);
    }
}

}  // namespace
