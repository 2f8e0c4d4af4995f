// Figures of the signal stages:
//  - time per call of get_ibi, get_rsa, the two monitors and the CSV append;
//  - time per message of the pulse and RSA stage (all helpers and monitors
//    on, windows full) and of the output gate (with and without the CSV);
//  - heart rate and RSA errors as the sample noise grows beyond the range
//    the accuracy test asserts;
//  - a driver-level accuracy table (the stage's chain of get_ibi, bounds,
//    get_rsa and both quality monitors on synthetic samples with their
//    times) over camera rates, dropped frames (at random and in runs of a
//    few in a row), jitter, heart rates with a dicrotic wave, breathing
//    rates, a heart-rate ramp, lighting drift, a Mayer wave or 1/f
//    variability beside breathing that changes breath by breath, a slow
//    heart breathing slowly, a weak pulse (half the size, in the usual or in
//    twice the sample noise: a darker skin, a dim room) and beats timed at
//    their foot whose shape does or does not stretch with their interval,
//    with the share of time called good / reliable, the errors there and the
//    share of good rows outside the bounds. `signal_bench matrix [TEXT]`
//    prints this table alone (with TEXT: only the cases whose name holds it).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/accuracy/right_rows.h"
#include "host/csv.h"
#include "host/deque.h"
#include "host/event.h"
#include "host/queue.h"
#include "host/textforms.h"
#include "processes/messages.h"
#include "processes/stages.h"
#include "settings/constants.h"
#include "signal/signal_dsp.h"
#include "signal/signal_pulse.h"
#include "signal/signal_quality.h"
#include "signal/signal_rsa.h"
#include "synthetic/signal_synth.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

template <typename F>
void time_calls(const char* name, int calls, F f) {
    f(0);  // warm up
    std::vector<double> us;
    for (int i = 0; i < calls; ++i) {
        const auto t0 = Clock::now();
        f(i);
        us.push_back(micros_since(t0));
    }
    std::sort(us.begin(), us.end());
    std::printf("%-44s median %8.1f us   p95 %8.1f us   (%d calls)\n", name, us[us.size() / 2],
                us[us.size() * 95 / 100], calls);
}

// A queue in this process: gets hand out the prepared items (the stop event
// is set with the last one), puts are kept.
class ListQueue final : public host::PipelineQueue {
public:
    explicit ListQueue(host::EventPtr stop = nullptr) : stop_(std::move(stop)) {}
    std::deque<host::Value> items;
    host::Value get(bool = true, host::Timeout = std::nullopt) override {
        host::Value v = std::move(items.front());
        items.pop_front();
        if (items.empty() && stop_) stop_->set();
        return v;
    }
    host::Value get_nowait() override { return get(); }
    void put(const host::Value& v, bool = true, host::Timeout = std::nullopt) override { items.push_back(v); }
    void put_nowait(const host::Value& v) override { put(v); }
    bool empty() override { return items.empty(); }
    bool full() override { return false; }
    std::int64_t qsize() override { return static_cast<std::int64_t>(items.size()); }
    void close() override {}
    void join_thread() override {}
    void cancel_join_thread() override {}
    host::Value save(host::ArgWriter&) const override { return {}; }

private:
    host::EventPtr stop_;
};

host::Value analysis_message(const synth::PulseStream& s, int i) {
    processes::AnalysisMessage m;
    m.phys_data_dict = processes::MeasurementRecord(s.frame_times[i], 30.0);
    m.phys_data_dict.pulse_wave = s.samples[i];
    m.phys_data_dict.skin_red = 150.0;
    m.frame_rate = 30;
    m.pulse_window = synth::window_at(s, i, 150);
    m.pulse_window_size = 150;
    m.capture_time = s.frame_times[i];
    return host::encode(m);
}

// Runs a stage over `messages` (stop with the last); microseconds per message.
template <typename Make>
double per_message(std::deque<host::Value> messages, Make make, std::vector<host::Value>* out = nullptr) {
    auto stop = std::make_shared<host::Event>();
    auto pause = std::make_shared<host::Event>();
    auto in = std::make_shared<ListQueue>(stop);
    auto sink = std::make_shared<ListQueue>();
    const std::size_t n = messages.size();
    in->items = std::move(messages);
    auto stage = make(in, sink, pause, stop);
    const std::string log_name = "/tmp/corvane_signal_bench_" + std::to_string(::getpid()) + ".log";
    // The stages print a few lines; they go to a file, not into the figures.
    std::fflush(stdout);
    const int saved = dup(1);
    FILE* log = std::fopen(log_name.c_str(), "w");
    dup2(fileno(log), 1);
    const auto t0 = Clock::now();
    stage->run();
    const double us = micros_since(t0);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::fclose(log);
    std::filesystem::remove(log_name);
    if (out) out->assign(sink->items.begin(), sink->items.end());
    return us / static_cast<double>(n);
}

void accuracy_sweep() {
    std::printf("\nHeart rate and RSA vs sample noise (72 bpm, 0.25 Hz, 80 ms; pulse depth 0.006):\n");
    std::printf("%8s %10s %12s %14s %14s\n", "noise", "HR MAE", "IBI MAE ms", "RSA f err Hz", "RSA mag err");
    const int win = 150, rsa_n = 900;
    const signal_proc::SignalParams params = signal_proc::signal_params_from_constants();
    const std::vector<double> coeffs = signal_proc::savgol_coeffs(settings::Constants::rsa_savgol_window_samples(),
                                                                  settings::Constants::integer("RSA_SAVGOL_POLYORDER"));
    for (double noise : {0.0, 0.0006, 0.0012, 0.002, 0.003}) {
        synth::PulseStreamOptions o;
        o.noise_sd = noise;
        o.seconds = 80;
        const auto s = synth::make_pulse_stream(o);
        host::BoundedDeque<double> rsa(rsa_n);
        double ibi = 750.0, hr_err = 0, ibi_err = 0, f_err = 0, m_err = 0;
        int nh = 0, nr = 0;
        for (int i = win - 1; i < s.frame_count(); ++i) {
            const auto w = synth::window_at(s, i, win);
            const auto wt = synth::times_at(s, i, win);
            const signal_proc::PulseAnalysis a = signal_proc::analyse_pulse(w, wt, params);
            ibi = signal_proc::check_ibi_bounds(a.reading.ibi, ibi, params);
            rsa.appendleft(ibi);
            const double t0 = (i - win + 1) / 30.0;
            double sum = 0, last_true = 0, last_found = 0;
            int k_n = 0;
            for (std::size_t k = 1; k < a.peaks.size(); ++k) {
                if (!a.accepted[k - 1]) continue;
                const auto b1 = s.nearest_beat(t0 + a.peaks[k - 1] / 30.0);
                const auto b2 = s.nearest_beat(t0 + a.peaks[k] / 30.0);
                last_true = 1000.0 * (s.beat_times[b2] - s.beat_times[b1]);
                last_found = a.intervals_ms[k - 1];
                sum += last_true;
                ++k_n;
            }
            if (k_n && std::isfinite(a.reading.hr)) {
                hr_err += std::abs(a.reading.hr - 60000.0 / (sum / k_n));
                ibi_err += std::abs(last_found - last_true);
                ++nh;
            }
            if (static_cast<int>(rsa.size()) == rsa_n && i % 15 == 0) {
                const auto v = rsa.to_vector();
                const auto vt = synth::times_at(s, i, rsa_n);
                const signal_proc::RsaReading r = signal_proc::get_rsa(v, vt, coeffs, rsa_n, params);
                const double t = i / 30.0;
                const double truth = s.rsa_peak_to_trough(t - 31.0, t);
                f_err += std::abs(r.frequency - 0.25);
                m_err += std::abs(r.magnitude - truth) / truth;
                ++nr;
            }
        }
        std::printf("%8.4f %10.3f %12.2f %14.4f %13.1f%%\n", noise, hr_err / nh, ibi_err / nh, f_err / nr,
                    100.0 * m_err / nr);
    }
}

// The pulse and RSA chain of the stage on one stream: each sample's time
// is the time the frame was taken; the newest interval is held once its
// beat is placed, and the RSA magnitude brought back to the swing of the
// heart's intervals from the upstrokes that hold read, as the stage does.
signal_proc::IntervalHold g_hold;
signal_proc::PulseReading get_ibi_adapter(const std::vector<double>& w, const std::vector<double>& wt) {
    return g_hold.read(w, wt, signal_proc::signal_params_from_constants());
}
// The beat the reported interval ends at.
double last_beat_adapter(const signal_proc::PulseReading&, const std::vector<double>&, const std::vector<double>& wt) {
    return std::isfinite(g_hold.beat_time()) ? g_hold.beat_time() : wt.front();
}
signal_proc::RsaReading get_rsa_adapter(const std::vector<double>& v, const std::vector<double>& vt,
                                        const std::vector<double>& coeffs, int n) {
    return signal_proc::rise_corrected_rsa(
        signal_proc::get_rsa(v, vt, coeffs, n, signal_proc::signal_params_from_constants()), g_hold);
}

// Accuracy over camera rates, dropped frames, jitter, heart rates with a
// dicrotic wave, breathing, a heart-rate ramp, lighting drift and what a
// real heart adds.
struct MatrixCase {
    const char* name;
    double fps = 30, hr = 72, hr_to = NAN, breath = 0.25, breath_to = NAN, depth = 60;
    double drop = 0, jitter = 0, drift = 0, dicrotic = 0.22;
    // Each interval's own change beside its rhythms (ms, standard deviation).
    double beat_change = 0;
    // Runs of this many frames in a row lost once every `run_every` s.
    int run_frames = 0;
    double run_every = 1.0;
    // What a real heart adds: a 0.1 Hz Mayer wave (ms peak to trough), 1/f
    // variability (ms) and breathing that changes breath by breath (+- Hz).
    double mayer = 0, pink = 0, spread = 0;
    // The pulse's size and the sample noise (a darker skin or a dim room).
    double pulse_depth = 0.006, noise = 0.0006;
    // The beats' wave (timed at the peak, or at the foot: stretched by each
    // interval or with a systole of fixed length).
    synth::PulseStreamOptions::Beat beat = synth::PulseStreamOptions::Beat::peak_timed;
};

struct MatrixScore {
    double hr_mae = 0, hr_p95 = 0, ibi_mae = 0, f_err = 0, mag_err = 0;
    int hr_n = 0, rsa_n = 0;
    double pulse_good = 0, rsa_reliable = 0;
    double hr_mae_good = 0, f_err_good = 0, mag_err_good = 0;
    int hr_good_n = 0, rsa_good_n = 0;
    // Where good: the interval's error, and the share of rows outside the
    // bounds the accuracy benchmark holds a row to (bench/accuracy/right_rows.h).
    double ibi_mae_good = 0, wrong_good = 0;
    // The measured RSA magnitude over the true one, on average (1: unbiased).
    double mag_ratio = 0;
};

// The stream of a matrix case: long enough to fill the RSA window of `rsa_n`
// samples and score a minute after; a heart-rate ramp starts 45 s before
// its end.
synth::PulseStream matrix_stream(const MatrixCase& c, int rsa_n) {
    synth::PulseStreamOptions o;
    o.fps = c.fps;
    o.seconds = 20.0 + rsa_n / c.fps + 60.0;
    o.heart_rate_bpm = c.hr;
    o.hr_ramp_to_bpm = c.hr_to;
    o.hr_ramp_start_s = o.seconds - 45.0;
    o.breathing_hz = c.breath;
    o.breathing_to_hz = c.breath_to;
    o.rsa_depth_ms = c.depth;
    o.ibi_jitter_ms = c.beat_change;
    o.drop_fraction = c.drop;
    o.timing_jitter_ms = c.jitter;
    o.drop_run_frames = c.run_frames;
    o.drop_run_every_s = c.run_every;
    o.drift = c.drift;
    o.drift_hz = 0.05;
    o.dicrotic_depth = c.dicrotic;
    o.heart.mayer_depth_ms = c.mayer;
    o.heart.pink_sd_ms = c.pink;
    o.heart.breath_spread_hz = c.spread;
    o.pulse_depth = c.pulse_depth;
    o.noise_sd = c.noise;
    o.beat = c.beat;
    o.seed = 7;
    return synth::make_pulse_stream(o);
}

// One matrix case run through the stage's chain frame by frame, its errors
// and the time its quality fields call good and reliable summed up as it
// goes.
class MatrixRun {
public:
    explicit MatrixRun(const MatrixCase& c)
        : cam_(settings::Constants::real("CAM_FPS")),
          ibi_n_(window_samples("IBI_WINDOW_SEC", c)),
          rsa_n_(window_samples("RSA_WINDOW_SEC", c)),
          s_(matrix_stream(c, rsa_n_)),
          coeffs_(signal_proc::savgol_coeffs(settings::Constants::rsa_savgol_window_samples(),
                                             settings::Constants::integer("RSA_SAVGOL_POLYORDER"))),
          pq_(signal_proc::monitor_from_constants(settings::Constants{}, cam_)),
          rq_(signal_proc::rsa_monitor_from_constants(settings::Constants{}, cam_)),
          rsa_(static_cast<std::size_t>(rsa_n_)) {
        g_hold = signal_proc::IntervalHold{};
    }

    MatrixScore run() {
        for (int i = 0; i < s_.frame_count(); ++i) step(i);
        return finish();
    }

private:
    // Samples in a window of the setting `name` (s) at the faster of the
    // camera's rate and the settings' rate.
    int window_samples(const char* name, const MatrixCase& c) const {
        return static_cast<int>(std::lround(settings::Constants::real(name) * std::max(cam_, c.fps)));
    }

    void step(int i) {
        pq_->update(s_.samples[i], false, 150.0, s_.frame_times[i]);
        const double dt = i > 0 ? s_.frame_times[i] - s_.frame_times[i - 1] : 0.0;
        const auto w = synth::window_at(s_, i, ibi_n_);
        if (static_cast<int>(w.size()) < ibi_n_) return;
        const auto wt = synth::times_at(s_, i, ibi_n_);
        const signal_proc::PulseReading r = get_ibi_adapter(w, wt);
        const double raw = r.ibi;
        ibi_ = signal_proc::check_ibi_bounds(raw, ibi_, signal_proc::signal_params_from_constants());
        const bool bad_ibi = !std::isfinite(r.hr) || std::abs(ibi_ - raw) > 1e-9;
        rsa_.appendleft(ibi_);
        rq_->update(w, ibi_, false, bad_ibi, s_.frame_times[i], pq_->state);
        const bool good = pq_->state == signal_proc::STATE_GOOD;
        pulse_t_ += dt;
        if (good) good_t_ += dt;
        if (!bad_ibi) score_pulse(r, w, wt, good);
        if (static_cast<int>(rsa_.size()) < rsa_n_) return;
        rsa_t_ += dt;
        const bool reliable = rq_->state == signal_proc::RSA_STATE_RELIABLE;
        if (reliable) rel_t_ += dt;
        if (i % 10 != 0 || bad_ibi) return;
        score_rsa(i, reliable);
    }

    void score_pulse(const signal_proc::PulseReading& r, const std::vector<double>& w, const std::vector<double>& wt,
                     bool good) {
        const double truth = s_.heart_rate(wt.back(), wt.front());
        const double e = std::abs(r.hr - truth);
        hr_errs_.push_back(e);
        sc_.hr_mae += e;
        if (good) {
            sc_.hr_mae_good += e;
            ++sc_.hr_good_n;
        }
        const std::size_t b = s_.nearest_beat(last_beat_adapter(r, w, wt));
        const double ti = b > 0 ? s_.ibis_ms[b - 1] : s_.ibis_ms[0];
        const double ei = std::abs(r.ibi - ti);
        sc_.ibi_mae += ei;
        ++sc_.hr_n;
        if (good) {
            sc_.ibi_mae_good += ei;
            const bool hr_ok =
                accuracy::hr_right_for_window(r.hr, wt.front(), wt.front() - wt.back(),
                                              [&](double from, double to) { return s_.heart_rate(from, to); });
            if (!(hr_ok && ei <= accuracy::bounds_for(s_.options.fps).ibi_right_ms)) sc_.wrong_good += 1.0;
        }
    }

    void score_rsa(int i, bool reliable) {
        const auto v = rsa_.to_vector();
        const auto vt = synth::times_at(s_, i, rsa_n_);
        const signal_proc::RsaReading rr = get_rsa_adapter(v, vt, coeffs_, rsa_n_);
        mag_ = signal_proc::check_rsa_bounds(rr.magnitude, mag_, signal_proc::signal_params_from_constants());
        freq_ = rr.frequency;
        const double t1 = vt.front() - 0.3, t0 = vt.back() + 1.0;
        const double truth_mag = s_.rsa_peak_to_trough(t0, t1);
        const double truth_f = s_.breathing_rate(t0, t1);
        if (!std::isfinite(truth_mag)) return;
        const double fe = std::abs(freq_ - truth_f), me = std::abs(mag_ - truth_mag) / truth_mag;
        sc_.mag_ratio += mag_ / truth_mag;
        sc_.f_err += fe;
        sc_.mag_err += me;
        ++sc_.rsa_n;
        if (reliable) {
            sc_.f_err_good += fe;
            sc_.mag_err_good += me;
            ++sc_.rsa_good_n;
        }
    }

    // The sums turned into means and shares.
    MatrixScore finish() {
        MatrixScore sc = sc_;
        if (sc.hr_n) {
            sc.hr_mae /= sc.hr_n;
            sc.ibi_mae /= sc.hr_n;
            std::sort(hr_errs_.begin(), hr_errs_.end());
            sc.hr_p95 = hr_errs_[hr_errs_.size() * 95 / 100];
        }
        if (sc.hr_good_n) {
            sc.hr_mae_good /= sc.hr_good_n;
            sc.ibi_mae_good /= sc.hr_good_n;
            sc.wrong_good /= sc.hr_good_n;
        }
        if (sc.rsa_n) {
            sc.f_err /= sc.rsa_n;
            sc.mag_err /= sc.rsa_n;
            sc.mag_ratio /= sc.rsa_n;
        }
        if (sc.rsa_good_n) {
            sc.f_err_good /= sc.rsa_good_n;
            sc.mag_err_good /= sc.rsa_good_n;
        }
        sc.pulse_good = pulse_t_ > 0 ? good_t_ / pulse_t_ : 0;
        sc.rsa_reliable = rsa_t_ > 0 ? rel_t_ / rsa_t_ : 0;
        return sc;
    }

    const double cam_;
    const int ibi_n_, rsa_n_;
    const synth::PulseStream s_;
    const std::vector<double> coeffs_;
    std::unique_ptr<signal_proc::PulseQualityMonitor> pq_;
    std::unique_ptr<signal_proc::RsaReliabilityMonitor> rq_;
    host::BoundedDeque<double> rsa_;
    double ibi_ = 750.0, mag_ = 7.0, freq_ = 0.1;
    std::vector<double> hr_errs_;
    MatrixScore sc_;
    double good_t_ = 0, rel_t_ = 0, pulse_t_ = 0, rsa_t_ = 0;
};

MatrixScore run_matrix_case(const MatrixCase& c) { return MatrixRun(c).run(); }

// The cases whose name holds `only` (all with an empty one).
void accuracy_matrix(const std::string& only = "") {
    std::vector<MatrixCase> cases;
    for (double f : {10.0, 15.0, 20.0, 25.0, 30.0, 60.0}) {
        MatrixCase c{"camera rate"};
        c.fps = f;
        cases.push_back(c);
    }
    { MatrixCase c{"10% dropped frames"}; c.drop = 0.1; cases.push_back(c); }
    { MatrixCase c{"+-8 ms jitter"}; c.jitter = 8; cases.push_back(c); }
    struct Run {
        const char* name;
        int frames;
        double every;
    };
    for (const Run& r : {Run{"1 frame lost every 0.5 s", 1, 0.5}, Run{"2 in a row lost every 1 s", 2, 1.0},
                         Run{"3 in a row lost every 1 s", 3, 1.0}, Run{"3 in a row lost every 3 s", 3, 3.0},
                         Run{"6 in a row lost every 3 s", 6, 3.0}}) {
        MatrixCase c{r.name};
        c.run_frames = r.frames;
        c.run_every = r.every;
        c.jitter = 4;
        cases.push_back(c);
    }
    { MatrixCase c{"drops+jitter 15 fps"}; c.fps = 15; c.drop = 0.1; c.jitter = 8; cases.push_back(c); }
    for (double hr : {45.0, 72.0, 110.0, 150.0, 180.0}) {
        MatrixCase c{"dicrotic 0.4"};
        c.hr = hr;
        c.dicrotic = 0.4;
        c.depth = hr > 100 ? 30 : 60;
        cases.push_back(c);
    }
    { MatrixCase c{"breathing 0.1 Hz"}; c.breath = 0.1; cases.push_back(c); }
    { MatrixCase c{"breathing 0.4 Hz"}; c.breath = 0.4; c.depth = 40; cases.push_back(c); }
    { MatrixCase c{"breathing 0.15->0.30"}; c.breath = 0.15; c.breath_to = 0.30; cases.push_back(c); }
    { MatrixCase c{"HR ramp 60->90/10 s"}; c.hr = 60; c.hr_to = 90; c.depth = 25; cases.push_back(c); }
    { MatrixCase c{"drift 5% 0.05 Hz"}; c.hr = 88; c.breath = 0.3; c.depth = 50; c.drift = 0.05; cases.push_back(c); }
    cases.push_back({.name = "Mayer 40 ms, breaths +-0.06", .breath = 0.24, .mayer = 40, .spread = 0.06});
    cases.push_back({.name = "1/f 25 ms, breaths +-0.05", .pink = 25, .spread = 0.05});
    cases.push_back({.name = "slow heart, slow breathing", .hr = 52, .breath = 0.1, .depth = 80});
    cases.push_back({.name = "half the pulse", .pulse_depth = 0.003});
    cases.push_back({.name = "half the pulse, noise 0.0012", .pulse_depth = 0.003, .noise = 0.0012});
    using Beat = synth::PulseStreamOptions::Beat;
    cases.push_back({.name = "foot-timed, stretched", .beat = Beat::stretched});
    cases.push_back({.name = "foot-timed, stretched", .hr = 90, .breath = 0.3, .depth = 50, .beat = Beat::stretched});
    cases.push_back({.name = "foot-timed, fixed systole", .beat = Beat::fixed_systole});
    // Four beats to a breath: where the two shapes are read furthest apart.
    cases.push_back({.name = "foot-timed, stretched", .hr = 60, .depth = 80, .beat = Beat::stretched});
    cases.push_back({.name = "foot-timed, fixed systole", .hr = 60, .depth = 80, .beat = Beat::fixed_systole});
    // Each beat's own change: part of every breath's swing.
    cases.push_back({.name = "own change 6 ms", .hr = 84, .breath = 0.2, .depth = 40, .beat_change = 6});
    cases.push_back({.name = "own change 8 ms", .beat_change = 8});
    cases.push_back({.name = "own change 5 ms", .hr = 110, .depth = 30, .beat_change = 5});
    cases.push_back(
        {.name = "own change 5 ms, stretched", .hr = 60, .depth = 80, .beat_change = 5, .beat = Beat::stretched});

    std::printf(
        "\nDriver accuracy matrix (noise 0.0006 per sample, pulse depth 0.006 unless the case says;"
        " settings at defaults, CAM_FPS %s):\n",
        host::real_repr(settings::Constants::real("CAM_FPS")).c_str());
    std::printf(
        "| case | fps | HR bpm | breath Hz | RSA ms | HR MAE | HR p95 | IBI MAE ms | RSA f err Hz |"
        " RSA mag err | mag ratio | pulse good | HR MAE good | IBI MAE good | wrong good | RSA reliable | f err rel. |"
        " mag err rel. |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const MatrixCase& c : cases) {
        if (std::string(c.name).find(only) == std::string::npos) continue;
        const MatrixScore m = run_matrix_case(c);
        std::printf(
            "| %s | %.0f | %.0f%s | %.2f%s | %.0f | %.2f | %.2f | %.1f | %.3f | %.0f%% | %.3f | %.0f%% | %.2f | %.1f |"
            " %.1f%% | %.0f%% | %.3f | %.0f%% |\n",
            c.name, c.fps, c.hr, std::isfinite(c.hr_to) ? "->90" : "", c.breath,
            std::isfinite(c.breath_to) ? "->0.30" : "", c.depth, m.hr_mae, m.hr_p95, m.ibi_mae, m.f_err,
            100 * m.mag_err, m.mag_ratio, 100 * m.pulse_good, m.hr_mae_good, m.ibi_mae_good, 100 * m.wrong_good,
            100 * m.rsa_reliable, m.f_err_good, 100 * m.mag_err_good);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    settings::Constants::reset_defaults();
    // `signal_bench matrix [TEXT]`: the accuracy matrix alone (the cases
    // whose name holds TEXT).
    if (argc > 1 && std::string(argv[1]) == "matrix") {
        accuracy_matrix(argc > 2 ? argv[2] : "");
        return 0;
    }
    synth::PulseStreamOptions o;
    o.noise_sd = 0.0006;
    o.seconds = 60;
    const auto s = synth::make_pulse_stream(o);
    const int n = s.frame_count();
    const signal_proc::SignalParams params = signal_proc::signal_params_from_constants();

    std::printf("Signal mathematics (30 fps, pulse window 150, RSA window 900):\n");
    time_calls("get_ibi (150 samples)", 600, [&](int i) {
        const auto w = synth::window_at(s, 150 + i % (n - 150), 150);
        (void)signal_proc::get_ibi(w, synth::times_at(s, 150 + i % (n - 150), 150), params);
    });
    std::vector<double> ibis;
    std::vector<double> ibi_times;
    for (int i = 0; i < 900; ++i) {
        ibis.push_back(833.0 + 40.0 * std::sin(i / 30.0 * 2 * M_PI * 0.25) + (i % 7));
        ibi_times.push_back((900 - i) / 30.0);
    }
    const std::vector<double> coeffs = signal_proc::savgol_coeffs(15, 2);
    time_calls("get_rsa (900 intervals)", 300, [&](int i) {
        std::rotate(ibis.begin(), ibis.begin() + 1 + i % 3, ibis.end());
        (void)signal_proc::get_rsa(ibis, ibi_times, coeffs, 900, params);
    });
    {
        auto m = signal_proc::monitor_from_constants(settings::Constants{}, 30.0);
        for (int i = 0; i < 400; ++i) m->update(s.samples[i], false, 150.0, s.frame_times[i]);
        time_calls("pulse quality monitor update", 600, [&](int i) {
            const int k = 400 + i % (n - 400);
            m->update(s.samples[k], false, 150.0, s.frame_times[k]);
        });
    }
    {
        auto m = signal_proc::rsa_monitor_from_constants(settings::Constants{}, 30.0);
        time_calls("RSA reliability monitor update", 600, [&](int i) {
            const int k = 150 + i % (n - 150);
            const auto w = synth::window_at(s, k, 150);
            m->update(w, 833.0 + (i % 5), false, false, s.frame_times[k], std::nullopt);
        });
    }
    {
        const std::string file = "/tmp/corvane_signal_bench_" + std::to_string(::getpid()) + ".csv";
        const host::Dict record = host::fields_to_dict(processes::MeasurementRecord(12.5, 30.0));
        time_calls("append_dict_to_csv (31 fields, one row)", 2000,
                   [&](int) { host::append_dict_to_csv(file, record); });
        std::filesystem::remove(file);
    }

    std::printf("\nStages, time per message (in process, queues not counted):\n");
    std::deque<host::Value> msgs;
    for (int i = 150; i < n; ++i) msgs.push_back(analysis_message(s, i));
    std::vector<host::Value> results;
    const double b_us = per_message(
        msgs,
        [](auto in, auto out, auto pause, auto stop) {
            return std::make_unique<processes::PulseStage>(in, out, pause, stop);
        },
        &results);
    std::printf("%-44s %8.1f us  (%zu messages, RSA updates from message 750)\n",
                "ProcessBWorker, helpers and monitors on", b_us, msgs.size());
    settings::Constants::set("PULSE_QUALITY_ENABLED", false);
    settings::Constants::set("RSA_QUALITY_ENABLED", false);
    const double b_plain = per_message(msgs, [](auto in, auto out, auto pause, auto stop) {
        return std::make_unique<processes::PulseStage>(in, out, pause, stop);
    });
    std::printf("%-44s %8.1f us\n", "ProcessBWorker, monitors off", b_plain);
    settings::Constants::reset_defaults();

    std::deque<host::Value> res(results.begin(), results.end());
    const std::string csv = "/tmp/corvane_signal_bench_" + std::to_string(::getpid()) + "_gate.csv";
    settings::Constants::set("ENABLE_SESSION_LOGGING", true);
    const double c_us = per_message(res, [&](auto in, auto out, auto pause, auto stop) {
        return std::make_unique<processes::OutputGate>(in, out, pause, stop, csv);
    });
    std::filesystem::remove(csv);
    std::printf("%-44s %8.1f us\n", "ProcessCWorker, session CSV on", c_us);
    settings::Constants::set("ENABLE_SESSION_LOGGING", false);
    const double c_off = per_message(res, [&](auto in, auto out, auto pause, auto stop) {
        return std::make_unique<processes::OutputGate>(in, out, pause, stop, csv);
    });
    std::printf("%-44s %8.1f us\n", "ProcessCWorker, session CSV off", c_off);
    std::printf("(one frame at 30 fps: 33333 us)\n");

    settings::Constants::reset_defaults();
    accuracy_sweep();
    accuracy_matrix();
    return 0;
}
