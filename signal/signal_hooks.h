// Seams of the pulse and RSA stage and the output gate: the helpers they
// call, replaceable by scripted ones in tests. An empty entry means the real
// helper (signal_proc::get_ibi, signal_proc::get_rsa, ...). The bounds and the baseline
// are scripted without their parameters; the real ones get the stage's. The
// table is per process: a worker process started for a session always uses
// the real helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "settings/constants.h"
#include "signal/signal_pulse.h"
#include "signal/signal_quality.h"
#include "signal/signal_rsa.h"
#include "host/value.h"

namespace signal_proc {

struct SignalHelpers {
    std::function<PulseReading(std::span<const double> ibi_win, std::span<const double> times,
                               const SignalParams& params)>
        get_ibi;
    std::function<double(double raw_ibi, double last_ibi)> check_ibi_bounds;
    std::function<RsaReading(std::span<const double> rsa_win, std::span<const double> times,
                             std::span<const double> coeffs, std::int64_t winsize,
                             const SignalParams& params)>
        get_rsa;
    std::function<double(double new_mag, double last_mag)> check_rsa_bounds;
    std::function<double(double base, std::span<const double> window)> update_dynamic_baseline;
    std::function<std::unique_ptr<PulseQualityMonitor>(const settings::Constants&, double cam_fps)>
        monitor_from_constants;
    std::function<std::unique_ptr<RsaReliabilityMonitor>(const settings::Constants&, double cam_fps)>
        rsa_monitor_from_constants;
    std::function<void(const std::string& file_name, const host::Dict& data_dict)>
        append_dict_to_csv;
};

// The table in force in this process.
SignalHelpers& signal_helpers();

// Puts `helpers` in force for the life of the scope.
class ScopedSignalHelpers {
public:
    explicit ScopedSignalHelpers(SignalHelpers helpers) : saved_(signal_helpers()) {
        signal_helpers() = std::move(helpers);
    }
    ~ScopedSignalHelpers() { signal_helpers() = std::move(saved_); }
    ScopedSignalHelpers(const ScopedSignalHelpers&) = delete;
    ScopedSignalHelpers& operator=(const ScopedSignalHelpers&) = delete;

private:
    SignalHelpers saved_;
};

}  // namespace signal_proc
