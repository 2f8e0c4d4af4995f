// Figures of the signal stages:
//  - time per call of get_ibi, get_rsa, the two monitors and the CSV append;
//  - time per message of the pulse and RSA stage (all helpers and monitors
//    on, windows full) and of the output gate (with and without the CSV);
//  - heart rate and RSA errors as the sample noise grows beyond the range
//    the accuracy test asserts.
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

#include "settings/constants.h"
#include "processes/csv_append.h"
#include "signal/signal_math.h"
#include "signal/signal_quality.h"
#include "synthetic/signal_synth.h"
#include "host/deque.h"
#include "host/event.h"
#include "host/queue.h"
#include "processes/messages.h"
#include "processes/stages.h"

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

host::Value analysis_message(const app::synth::PulseStream& s, int i) {
    processes::AnalysisMessage m;
    m.phys_data_dict = processes::new_phys_data_dict(s.frame_times[i], 30.0);
    m.phys_data_dict.set("pulse_wave", s.samples[i]);
    m.phys_data_dict.set("skin_red", 150.0);
    m.display_dict = processes::new_display_dict(processes::new_blank_image());
    m.frame_rate = 30;
    m.ibi_win = app::synth::window_at(s, i, 150);
    m.ibi_winsize = 150;
    return m.to_value();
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
    const std::vector<double> coeffs = app::savgol_coeffs(app::Constants::rsa_savgol_window_samples(),
                                                          app::Constants::integer("RSA_SAVGOL_POLYORDER"));
    for (double noise : {0.0, 0.0006, 0.0012, 0.002, 0.003}) {
        app::synth::PulseStreamOptions o;
        o.noise_sd = noise;
        o.seconds = 80;
        const auto s = app::synth::make_pulse_stream(o);
        host::BoundedDeque<double> rsa(rsa_n);
        double ibi = 750.0, hr_err = 0, ibi_err = 0, f_err = 0, m_err = 0;
        int nh = 0, nr = 0;
        for (int i = win - 1; i < s.frame_count(); ++i) {
            const auto w = app::synth::window_at(s, i, win);
            const app::PulseAnalysis a = app::analyse_pulse(w, 30.0);
            ibi = app::check_ibi_bounds(a.reading.ibi, ibi);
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
                const app::RsaReading r = app::get_rsa(v, 30.0, coeffs, rsa_n);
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

}  // namespace

int main() {
    app::Constants::reset_defaults();
    app::synth::PulseStreamOptions o;
    o.noise_sd = 0.0006;
    o.seconds = 60;
    const auto s = app::synth::make_pulse_stream(o);
    const int n = s.frame_count();

    std::printf("Signal mathematics (30 fps, pulse window 150, RSA window 900):\n");
    time_calls("get_ibi (150 samples)", 600, [&](int i) {
        const auto w = app::synth::window_at(s, 150 + i % (n - 150), 150);
        (void)app::get_ibi(w, 30.0);
    });
    std::vector<double> ibis;
    for (int i = 0; i < 900; ++i) ibis.push_back(833.0 + 40.0 * std::sin(i / 30.0 * 2 * M_PI * 0.25) + (i % 7));
    const std::vector<double> coeffs = app::savgol_coeffs(15, 2);
    time_calls("get_rsa (900 intervals)", 300, [&](int i) {
        std::rotate(ibis.begin(), ibis.begin() + 1 + i % 3, ibis.end());
        (void)app::get_rsa(ibis, 30.0, coeffs, 900);
    });
    {
        auto m = app::monitor_from_constants(app::Constants{}, 30.0);
        for (int i = 0; i < 400; ++i) m->update(s.samples[i], false, 150.0, s.frame_times[i]);
        time_calls("pulse quality monitor update", 600, [&](int i) {
            const int k = 400 + i % (n - 400);
            m->update(s.samples[k], false, 150.0, s.frame_times[k]);
        });
    }
    {
        auto m = app::rsa_monitor_from_constants(app::Constants{}, 30.0);
        time_calls("RSA reliability monitor update", 600, [&](int i) {
            const int k = 150 + i % (n - 150);
            const auto w = app::synth::window_at(s, k, 150);
            m->update(w, 833.0 + (i % 5), false, false, s.frame_times[k]);
        });
    }
    {
        const std::string file = "/tmp/corvane_signal_bench_" + std::to_string(::getpid()) + ".csv";
        const host::Dict record = processes::new_phys_data_dict(12.5, 30.0);
        time_calls("append_dict_to_csv (31 fields, one row)", 2000,
                   [&](int) { app::append_dict_to_csv(file, record); });
        std::filesystem::remove(file);
    }

    std::printf("\nStages, time per message (in process, queues not counted):\n");
    std::deque<host::Value> msgs;
    for (int i = 150; i < n; ++i) msgs.push_back(analysis_message(s, i));
    std::vector<host::Value> results;
    const double b_us = per_message(
        msgs,
        [](auto in, auto out, auto pause, auto stop) {
            return std::make_unique<processes::ProcessBWorker>(in, out, pause, stop);
        },
        &results);
    std::printf("%-44s %8.1f us  (%zu messages, RSA updates from message 750)\n",
                "ProcessBWorker, helpers and monitors on", b_us, msgs.size());
    app::Constants::set("PULSE_QUALITY_ENABLED", false);
    app::Constants::set("RSA_QUALITY_ENABLED", false);
    const double b_plain = per_message(msgs, [](auto in, auto out, auto pause, auto stop) {
        return std::make_unique<processes::ProcessBWorker>(in, out, pause, stop);
    });
    std::printf("%-44s %8.1f us\n", "ProcessBWorker, monitors off", b_plain);
    app::Constants::reset_defaults();

    std::deque<host::Value> res(results.begin(), results.end());
    const std::string csv = "/tmp/corvane_signal_bench_" + std::to_string(::getpid()) + "_gate.csv";
    app::Constants::set("ENABLE_SESSION_LOGGING", true);
    const double c_us = per_message(res, [&](auto in, auto out, auto pause, auto stop) {
        return std::make_unique<processes::ProcessCWorker>(in, out, pause, stop, csv);
    });
    std::filesystem::remove(csv);
    std::printf("%-44s %8.1f us\n", "ProcessCWorker, session CSV on", c_us);
    app::Constants::set("ENABLE_SESSION_LOGGING", false);
    const double c_off = per_message(res, [&](auto in, auto out, auto pause, auto stop) {
        return std::make_unique<processes::ProcessCWorker>(in, out, pause, stop, csv);
    });
    std::printf("%-44s %8.1f us\n", "ProcessCWorker, session CSV off", c_off);
    std::printf("(one frame at 30 fps: 33333 us)\n");

    app::Constants::reset_defaults();
    accuracy_sweep();
    return 0;
}
