// Settings of the application, read at the point of use.
//
// Every member has a name in upper case; values come from the built-in
// defaults, then an optional JSON settings file, then whatever a test or a
// controller sets. Reading a member that is absent and has no default at the
// call is a failure that names the member (MissingSetting). A snapshot of
// all members goes with every worker process, so workers read the same
// values as the process that started them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/value.h"

namespace settings {

struct MissingSetting : std::runtime_error {
    explicit MissingSetting(std::string_view setting)
        : std::runtime_error("Constants has no setting " + std::string(setting)), name(setting) {}
    std::string name;
};

class Constants {
public:
    // The member's value; MissingSetting when absent.
    static host::Value get(std::string_view name);
    // The member's value, or `fallback` when absent.
    static host::Value get_or(std::string_view name, host::Value fallback);
    static bool has(std::string_view name);

    // Typed reads (MissingSetting when absent, host::WrongKind when the kind
    // does not fit). flag() tests truth; real() accepts integers and flags;
    // integer() accepts a real only when it is whole.
    static bool flag(std::string_view name);
    static double real(std::string_view name);
    static std::int64_t integer(std::string_view name);
    static std::string text(std::string_view name);

    static void set(std::string_view name, host::Value value);
    static void unset(std::string_view name);
    // Back to the built-in defaults (and nothing else).
    static void reset_defaults();
    // Applies a JSON object of NAME: value pairs on top of what is set.
    // Throws std::runtime_error naming the file, and applies nothing, on a
    // read failure, on text that is not JSON (one line: the line and column
    // where the parser stopped, and what it found there), on values nested
    // too deep, and on a value that breaks its kind or range
    // (settings/setting_rules.h): the message names each such setting, its
    // value and what is allowed. Returns one warning line for each name that
    // is no setting (in the order of the names), naming the nearest setting
    // there is; the rest applies.
    static std::vector<std::string> load_file(const std::string& path);

    // All members, for a worker process; restore() replaces every member.
    static host::Value snapshot();
    static void restore(const host::Value& snapshot);

    // Whole number of samples in a window of that many seconds at CAM_FPS.
    static std::int64_t processing_window_samples(double seconds);
    // Savitzky-Golay window length for the RSA smoothing: odd, above the
    // polynomial order RSA_SAVGOL_POLYORDER.
    static std::int64_t rsa_savgol_window_samples();
};

// Applies a settings file named by CORVANE_SETTINGS, when set; registers the
// settings as state that worker processes inherit. Called once at start-up
// by every main(); throws what load_file() throws. Returns load_file()'s
// warnings for the caller to show (nothing is printed here: a worker, which
// loads the file again before it takes its parent's settings, need not say
// them a second time); a later call returns none.
std::vector<std::string> init_constants();

}  // namespace settings
