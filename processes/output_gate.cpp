// The output gate: marks each result whose measurement record carries a bad
// flag, copies the pulse quality verdict into the display record, hands the
// measurement record to the session CSV file and forwards the result to the
// orchestrator's display loop.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/clock.h"
#include "host/console.h"
#include "host/counted_queue.h"
#include "host/csv.h"
#include "host/textforms.h"
#include "processes/messages.h"
#include "processes/stages.h"
#include "processes/telemetry.h"
#include "settings/debug_tools.h"
#include "signal/signal_hooks.h"
#include "signal/signal_quality_states.h"

namespace processes {
namespace {

constexpr const char* kPrefix = "ProcessCWorker.run() - ";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A failing CSV append is reported at once, then at most this often.
constexpr double kCsvReportSec = 5.0;

void say(const std::string& text) { host::print_line(kPrefix + text); }
// Intervals run on the monotonic clock; printed times of day read the wall clock.
double now() { return host::clock().monotonic(); }
double wall() { return host::clock().time(); }

// The mean of the values that are not NaN; NaN when there are none.
double nan_mean(const std::vector<double>& xs) {
    double sum = 0.0;
    int n = 0;
    for (double x : xs)
        if (!std::isnan(x)) {
            sum += x;
            ++n;
        }
    return n ? sum / n : kNaN;
}

}  // namespace

class OutputGate::Running {
public:
    explicit Running(OutputGate& w)
        : w_(w),
          loop_(StageControl{w.pause_event, w.stop_event, w.telemetry.queue(), w.options.telemetry.interval_sec},
                w.results, w.logged_results, std::string(kPrefix) + "ProcessC is paused") {}

    void run() {
        say("Starting ProcessC");
        while (loop_.next_pass()) {
            std::optional<ResultMessage> taken = loop_.get();
            if (!taken) break;  // the stop came while nothing was there
            ResultMessage& m = *taken;
            ++inputs_;
            mark_bad_data(m);
            copy_quality(m);
            if (w_.options.session_logging) log_row(m.phys_data_dict);
            const MeasurementRecord& p = m.phys_data_dict;
            settings::DebugTools::dprint(std::string(kPrefix) + "TIME: " + host::real_repr(p.time) +
                                    "\tFPS: " + host::real_repr(p.fps) +
                                    "\tPULSE: " + host::real_repr(p.pulse_wave) +
                                    "\tHR: " + host::real_repr(p.hr) +
                                    "\tRSA: " + host::real_repr(p.rsa_mag));
            if (w_.options.macos) averages(p);
            loop_.put(m);
            ++outputs_;
            statistics();
        }
        say("ProcessC ending...");
        report_csv_failures(true);
        loop_.release();
        say("ProcessC ended.");
    }

private:
    void mark_bad_data(ResultMessage& m) {
        const MeasurementRecord& p = m.phys_data_dict;
        const std::pair<bool, std::int64_t*> flags[] = {
            {p.bad_face, &bad_face_}, {p.bad_ibi, &bad_ibi_}, {p.bad_rsa, &bad_rsa_}};
        for (const auto& [flag, counter] : flags) {
            if (flag) {
                m.display_dict.bad_data = true;
                ++*counter;
            }
        }
    }

    void copy_quality(ResultMessage& m) {
        m.display_dict.pulse_quality_state = m.phys_data_dict.pulse_quality_state;
        m.display_dict.pulse_quality_cause = m.phys_data_dict.pulse_quality_cause;
        if (m.phys_data_dict.pulse_quality_state == signal_proc::STATE_INSUFFICIENT) ++insufficient_;
    }

    // A row that cannot be written is reported and the result still goes on
    // to the display: losing the log must not stop the live meter.
    void log_row(const MeasurementRecord& phys) {
        try {
            const host::Dict row = host::fields_to_dict(phys);
            const auto& h = signal_proc::signal_helpers();
            if (h.append_dict_to_csv) {
                h.append_dict_to_csv(w_.output_file, row);
            } else {
                // Opened once and held: every row goes to the file the
                // session created, whatever is done to its name meanwhile.
                if (!csv_) csv_ = std::make_unique<host::CsvAppender>(w_.output_file);
                csv_->append(row);
            }
        } catch (const std::exception& e) {
            ++csv_unreported_;
            ++csv_lost_;
            csv_error_ = e.what();
            report_csv_failures(false);
        }
    }

    void report_csv_failures(bool final) {
        if (csv_unreported_ == 0) return;
        const double t = now();
        if (!final && std::isfinite(csv_last_report_) && t - csv_last_report_ < kCsvReportSec) return;
        say("session CSV append failed (" + std::to_string(csv_unreported_) +
            (csv_unreported_ == 1 ? " row" : " rows") + " not written): " + csv_error_);
        // The session learns it too, with the total, so that it can end.
        publish_session_file_health(w_.telemetry, csv_lost_, csv_error_);
        csv_unreported_ = 0;
        csv_last_report_ = t;
    }

    // One line of one-second averages (macOS).
    void averages(const MeasurementRecord& p) {
        const double t = now();
        if (!avg_) {
            avg_.emplace();
            avg_last_ = t;
        }
        avg_->fps.push_back(p.fps);
        avg_->pulse.push_back(p.pulse_wave);
        avg_->hr.push_back(p.hr);
        avg_->rsa.push_back(p.rsa_mag);
        if (t - avg_last_ < 1.0) return;
        host::print_line(host::timestamp_ms(wall()) + " | FPS: " + host::fixed(nan_mean(avg_->fps), 2) +
                         " | PULSE: " + host::fixed(nan_mean(avg_->pulse), 3) +
                         " | HR: " + host::fixed(nan_mean(avg_->hr), 2) +
                         " | RSA: " + host::fixed(nan_mean(avg_->rsa), 3));
        host::print_line("---");
        *avg_ = Averages{};
        avg_last_ = t;
    }

    void statistics() {
        const std::optional<double> due = loop_.statistics_due();
        if (!due) return;
        const double elapsed = *due;
        const auto rate = [elapsed](std::int64_t count) { return static_cast<double>(count) / elapsed; };
        GateStats stats;
        loop_.flow_statistics(stats, elapsed, inputs_, outputs_);
        stats.bad_face_fps = rate(bad_face_);
        stats.bad_ibi_fps = rate(bad_ibi_);
        stats.bad_rsa_fps = rate(bad_rsa_);
        stats.insufficient_quality_fps = rate(insufficient_);
        publish_runtime_telemetry(w_.telemetry, w_.options.telemetry.enabled, stats);
        inputs_ = bad_face_ = bad_ibi_ = bad_rsa_ = insufficient_ = outputs_ = 0;
    }

    OutputGate& w_;
    StageLoop<ResultMessage, ResultMessage> loop_;

    std::int64_t inputs_ = 0, bad_face_ = 0, bad_ibi_ = 0, bad_rsa_ = 0, insufficient_ = 0, outputs_ = 0;

    struct Averages {
        std::vector<double> fps, pulse, hr, rsa;
    };
    std::optional<Averages> avg_;
    double avg_last_ = 0.0;

    std::unique_ptr<host::CsvAppender> csv_;
    std::int64_t csv_unreported_ = 0;
    std::int64_t csv_lost_ = 0;  // rows not written in the whole session
    std::string csv_error_;
    double csv_last_report_ = kNaN;
};

void OutputGate::run() {
    run_releasing({logged_results.queue(), telemetry.queue()}, [this] { Running(*this).run(); });
}

}  // namespace processes
