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
#include <vector>

#include "settings/constants.h"
#include "processes/csv_append.h"
#include "settings/debug_tools.h"
#include "signal/signal_hooks.h"
#include "signal/signal_quality_states.h"
#include "host/clock.h"
#include "host/console.h"
#include "host/textforms.h"
#include "processes/messages.h"
#include "processes/counted_queue.h"
#include "processes/telemetry.h"
#include "processes/stages.h"

namespace processes {
namespace {

using app::Constants;

constexpr const char* kPrefix = "ProcessCWorker.run() - ";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A failing CSV append is reported at once, then at most this often.
constexpr double kCsvReportSec = 5.0;

void say(const std::string& text) { host::print_line(kPrefix + text); }
// Intervals run on the monotonic clock; printed times of day read the wall clock.
double now() { return host::clock().monotonic(); }
double wall() { return host::clock().time(); }

host::Value depth(const host::QueuePtr& q) {
    const std::optional<std::int64_t> n = safe_queue_size(q);
    return n ? host::Value(*n) : host::Value();
}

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

class OutputGate {
public:
    explicit OutputGate(ProcessCWorker& w) : w_(w) {}

    void run() {
        say("Starting ProcessC");
        telemetry_last_ = now();
        while (!w_.stop_event->is_set()) {
            if (w_.pause_event->is_set()) {
                say("ProcessC is paused");
                while (w_.pause_event->is_set()) host::clock().sleep(1.0);
            }
            ResultMessage m = ResultMessage::from_value(w_.input_queue->get());
            ++inputs_;
            mark_bad_data(m);
            copy_quality(m);
            if (Constants::flag("ENABLE_SESSION_LOGGING")) log_row(m.phys_data_dict);
            const host::Dict& p = m.phys_data_dict;
            app::DebugTools::dprint(std::string(kPrefix) + "TIME: " + host::str(p.at("time")) +
                                    "\tFPS: " + host::str(p.at("fps")) +
                                    "\tPULSE: " + host::str(p.at("pulse_wave")) +
                                    "\tHR: " + host::str(p.at("hr")) +
                                    "\tRSA: " + host::str(p.at("rsa_mag")));
            if (Constants::flag("IS_MACOS")) averages(p);
            w_.output_queue->put(m.to_value());
            ++outputs_;
            statistics();
        }
        say("ProcessC ending...");
        report_csv_failures(true);
        _release_queues(w_.output_queue, w_.telemetry_queue);
        say("ProcessC ended.");
    }

private:
    void mark_bad_data(ResultMessage& m) {
        static constexpr const char* kFlags[] = {"bad_face", "bad_ibi", "bad_rsa"};
        std::int64_t* counters[] = {&bad_face_, &bad_ibi_, &bad_rsa_};
        for (int i = 0; i < 3; ++i) {
            if (m.phys_data_dict.at(kFlags[i]) == host::Value(true)) {
                m.display_dict.set("bad_data", true);
                ++*counters[i];
            }
        }
    }

    void copy_quality(ResultMessage& m) {
        const host::Value* state = m.phys_data_dict.find("pulse_quality_state");
        const host::Value* cause = m.phys_data_dict.find("pulse_quality_cause");
        m.display_dict.set("pulse_quality_state", state ? *state : host::Value(app::STATE_WARMUP));
        m.display_dict.set("pulse_quality_cause", cause ? *cause : host::Value(""));
        if (state && *state == host::Value(app::STATE_INSUFFICIENT)) ++insufficient_;
    }

    // A row that cannot be written is reported and the result still goes on
    // to the display: losing the log must not stop the live meter.
    void log_row(const host::Dict& phys) {
        try {
            const auto& h = app::signal_helpers();
            if (h.append_dict_to_csv) {
                h.append_dict_to_csv(w_.output_file, phys);
            } else {
                // Opened once and held: every row goes to the file the
                // session created, whatever is done to its name meanwhile.
                if (!csv_) csv_ = std::make_unique<app::CsvAppender>(w_.output_file);
                csv_->append(phys);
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
        publish_session_file_health(w_.telemetry_queue.get(), csv_lost_, csv_error_);
        csv_unreported_ = 0;
        csv_last_report_ = t;
    }

    // One line of one-second averages (macOS).
    void averages(const host::Dict& p) {
        const double t = now();
        if (!avg_) {
            avg_.emplace();
            avg_last_ = t;
        }
        avg_->fps.push_back(p.at("fps").to_real());
        avg_->pulse.push_back(p.at("pulse_wave").to_real());
        avg_->hr.push_back(p.at("hr").to_real());
        avg_->rsa.push_back(p.at("rsa_mag").to_real());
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
        const double t = now();
        const double elapsed = t - telemetry_last_;
        if (elapsed < Constants::real("RUNTIME_TELEMETRY_INTERVAL_SEC")) return;
        host::Dict stats{
            {"input_fps", static_cast<double>(inputs_) / elapsed},
            {"output_fps", static_cast<double>(outputs_) / elapsed},
            {"bad_face_fps", static_cast<double>(bad_face_) / elapsed},
            {"bad_ibi_fps", static_cast<double>(bad_ibi_) / elapsed},
            {"bad_rsa_fps", static_cast<double>(bad_rsa_) / elapsed},
            {"insufficient_quality_fps", static_cast<double>(insufficient_) / elapsed},
            {"input_q", depth(w_.input_queue)},
            {"output_q", depth(w_.output_queue)},
        };
        publish_runtime_telemetry(w_.telemetry_queue, "ProcessC", std::move(stats));
        telemetry_last_ = t;
        inputs_ = bad_face_ = bad_ibi_ = bad_rsa_ = insufficient_ = outputs_ = 0;
    }

    ProcessCWorker& w_;

    double telemetry_last_ = 0.0;
    std::int64_t inputs_ = 0, bad_face_ = 0, bad_ibi_ = 0, bad_rsa_ = 0, insufficient_ = 0, outputs_ = 0;

    struct Averages {
        std::vector<double> fps, pulse, hr, rsa;
    };
    std::optional<Averages> avg_;
    double avg_last_ = 0.0;

    std::unique_ptr<app::CsvAppender> csv_;
    std::int64_t csv_unreported_ = 0;
    std::int64_t csv_lost_ = 0;  // rows not written in the whole session
    std::string csv_error_;
    double csv_last_report_ = kNaN;
};

}  // namespace

void ProcessCWorker::run() {
    try {
        OutputGate(*this).run();
    } catch (...) {
        // Whatever ended the stage, the display loop must not wait on this
        // process: let go of the queues it writes, then report.
        _release_queues(output_queue, telemetry_queue);
        throw;
    }
}

}  // namespace processes
