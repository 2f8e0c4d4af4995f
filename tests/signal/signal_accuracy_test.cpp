// Accuracy of heart rate and RSA against synthetic pulse samples with known
// beats: heart rates 50 to 120 bpm, breathing 0.1 to 0.4 Hz, clean, with
// sample noise, beat jitter, lighting drift and short dropouts.
//
// The samples go through the same chain as in a session: the pulse window of
// the face and skin stage, get_ibi and the interval bounds on every frame,
// the held values on frames without a face, the window of bounded intervals
// and get_rsa with the RSA bounds once that window is full; frames flagged
// bad (no face, and the cooldown after a lost face) are not scored, as the
// stage does not compute RSA on them either.
//
// Truth: the heart rate over the beats the window's intervals span (each
// detected beat matched to the nearest true beat), the breathing frequency
// of the stream, and the mean per-breath peak-to-trough of the true beat
// intervals over the breaths within the RSA window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "settings/constants.h"
#include "signal/signal_math.h"
#include "synthetic/signal_synth.h"
#include "host/deque.h"

namespace {

struct Scores {
    double hr_mae = 0, ibi_mae = 0, freq_mae = 0, mag_rel = 0, mag_rel_max = 0;
    double mag_mean = 0, truth_mean = 0;
    int hr_frames = 0, rsa_frames = 0;
};

Scores score_stream(const app::synth::PulseStream& s) {
    const double fps = s.options.fps;
    const auto ibi_winsize =
        static_cast<int>(app::Constants::processing_window_samples(app::Constants::real("IBI_WINDOW_SEC")));
    const auto rsa_winsize =
        static_cast<int>(app::Constants::processing_window_samples(app::Constants::real("RSA_WINDOW_SEC")));
    const std::vector<double> coeffs = app::savgol_coeffs(
        app::Constants::rsa_savgol_window_samples(), app::Constants::integer("RSA_SAVGOL_POLYORDER"));
    const int cooldown_frames = static_cast<int>(fps * 7.5);

    host::BoundedDeque<double> rsa_win(rsa_winsize);
    double ibi = 750.0, rsa_mag = 7.0, rsa_freq = 0.1;
    int cooldown = 0;
    Scores sc;
    for (int i = 0; i < s.frame_count(); ++i) {
        bool bad_ibi = false;
        if (s.bad_face[i])
            cooldown = cooldown_frames;
        else if (cooldown > 0) {
            --cooldown;
            bad_ibi = true;
        }
        const std::vector<double> w = app::synth::window_at(s, i, ibi_winsize);
        if (static_cast<int>(w.size()) < ibi_winsize) continue;

        if (s.bad_face[i]) {
            bad_ibi = true;  // values held
        } else {
            const app::PulseAnalysis a = app::analyse_pulse(w, fps);
            const double last = ibi;
            ibi = app::check_ibi_bounds(a.reading.ibi, last);
            if (!std::isfinite(a.reading.hr) || std::abs(ibi - a.reading.ibi) > 1e-9) bad_ibi = true;
            if (!bad_ibi) {
                const double t0 = (i - ibi_winsize + 1) / fps;
                double sum = 0, last_true = 0, last_found = 0;
                int n = 0;
                for (std::size_t k = 1; k < a.peaks.size(); ++k) {
                    if (!a.accepted[k - 1]) continue;
                    const std::size_t b1 = s.nearest_beat(t0 + a.peaks[k - 1] / fps);
                    const std::size_t b2 = s.nearest_beat(t0 + a.peaks[k] / fps);
                    last_true = 1000.0 * (s.beat_times[b2] - s.beat_times[b1]);
                    last_found = a.intervals_ms[k - 1];
                    sum += last_true;
                    ++n;
                }
                if (n > 0) {
                    sc.hr_mae += std::abs(a.reading.hr - 60000.0 / (sum / n));
                    sc.ibi_mae += std::abs(last_found - last_true);
                    ++sc.hr_frames;
                }
            }
        }
        rsa_win.appendleft(ibi);
        if (static_cast<int>(rsa_win.size()) < rsa_winsize) continue;
        const double last_mag = rsa_mag;
        if (!bad_ibi) {
            const std::vector<double> v = rsa_win.to_vector();
            const app::RsaReading r = app::get_rsa(v, fps, coeffs, rsa_winsize);
            rsa_mag = r.magnitude;
            rsa_freq = r.frequency;
        }
        rsa_mag = app::check_rsa_bounds(rsa_mag, last_mag);
        if (bad_ibi) continue;
        const double t = i / fps;
        const double truth = s.rsa_peak_to_trough(t - rsa_winsize / fps - 1.0, t);
        if (!std::isfinite(truth)) continue;
        const double rel = std::abs(rsa_mag - truth) / truth;
        sc.freq_mae += std::abs(rsa_freq - s.options.breathing_hz);
        sc.mag_rel += rel;
        sc.mag_rel_max = std::max(sc.mag_rel_max, rel);
        sc.mag_mean += rsa_mag;
        sc.truth_mean += truth;
        ++sc.rsa_frames;
    }
    if (sc.hr_frames) {
        sc.hr_mae /= sc.hr_frames;
        sc.ibi_mae /= sc.hr_frames;
    }
    if (sc.rsa_frames) {
        sc.freq_mae /= sc.rsa_frames;
        sc.mag_rel /= sc.rsa_frames;
        sc.mag_mean /= sc.rsa_frames;
        sc.truth_mean /= sc.rsa_frames;
    }
    return sc;
}

struct Case {
    const char* name;
    double hr_bpm, breathing_hz, depth_ms;
    double noise, jitter_ms, drift;
    bool dropouts;
};

// Noise is per sample, against a pulse that lowers the sample by 0.006 at a
// systolic peak: 0.0006 is a signal-to-noise ratio of 10 per frame.
const Case kCases[] = {
    {"clean", 50, 0.10, 80, 0, 0, 0, false},
    {"clean", 60, 0.25, 100, 0, 0, 0, false},
    {"clean", 72, 0.40, 60, 0, 0, 0, false},
    {"clean", 90, 0.30, 60, 0, 0, 0, false},
    {"clean", 120, 0.40, 40, 0, 0, 0, false},
    {"clean", 120, 0.10, 40, 0, 0, 0, false},
    {"noise", 50, 0.25, 80, 0.0006, 0, 0, false},
    {"noise", 66, 0.15, 120, 0.0006, 0, 0.003, false},
    {"noise", 72, 0.25, 40, 0.0006, 0, 0, false},
    {"noise", 85, 0.35, 50, 0.0006, 0, 0.003, false},
    {"noise+jitter", 100, 0.20, 60, 0.0006, 5, 0, false},
    {"noise", 120, 0.40, 40, 0.0006, 0, 0, false},
    {"noise+dropouts", 60, 0.20, 120, 0.0006, 0, 0, true},
    {"noise+dropouts", 75, 0.30, 70, 0.0006, 0, 0.003, true},
    {"noise+dropouts", 110, 0.12, 50, 0.0006, 3, 0, true},
};

TEST(SignalAccuracy, HeartRateAndRsaMatchTheKnownBeats) {
    app::Constants::reset_defaults();
    std::printf(
        "\n| case | HR bpm | breath Hz | depth ms | HR MAE bpm | IBI MAE ms | RSA freq err Hz"
        " | RSA mag ms (truth) | RSA mag err mean / max |\n"
        "|---|---|---|---|---|---|---|---|---|\n");
    int seed = 1;
    for (const Case& c : kCases) {
        app::synth::PulseStreamOptions o;
        o.seconds = 100;
        o.heart_rate_bpm = c.hr_bpm;
        o.breathing_hz = c.breathing_hz;
        o.rsa_depth_ms = c.depth_ms;
        o.noise_sd = c.noise;
        o.ibi_jitter_ms = c.jitter_ms;
        o.drift = c.drift;
        o.raw_frames = 30;
        o.seed = static_cast<std::uint64_t>(seed++);
        if (c.dropouts) o.dropouts = {{22.0, 1.0}, {48.0, 0.5}, {71.0, 1.5}};
        const app::synth::PulseStream s = app::synth::make_pulse_stream(o);
        const Scores sc = score_stream(s);
        std::printf("| %s | %.0f | %.2f | %.0f | %.3f | %.2f | %.4f | %.1f (%.1f) | %.1f%% / %.1f%% |\n",
                    c.name, c.hr_bpm, c.breathing_hz, c.depth_ms, sc.hr_mae, sc.ibi_mae,
                    sc.freq_mae, sc.mag_mean, sc.truth_mean, 100 * sc.mag_rel,
                    100 * sc.mag_rel_max);
        const std::string id = std::string(c.name) + " " + std::to_string(c.hr_bpm) + " bpm " +
                               std::to_string(c.breathing_hz) + " Hz";
        // Enough of the stream was scored for the figures to mean something.
        EXPECT_GT(sc.hr_frames, 1000) << id;
        EXPECT_GT(sc.rsa_frames, 600) << id;
        EXPECT_LT(sc.hr_mae, 1.0) << id;
        EXPECT_LT(sc.freq_mae, 0.02) << id;
        EXPECT_LT(sc.mag_rel, 0.20) << id;
    }
    std::fflush(stdout);
}

}  // namespace
