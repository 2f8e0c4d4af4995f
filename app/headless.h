// `corvane --headless --source FILE|INDEX --seconds N`: one whole session
// without a window, for scripts and CI. The console shows the session's own
// lines and telemetry; the session CSV lands in the working directory. The
// session ends after N seconds (or at an interrupt) through the stop event.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app {

struct HeadlessOptions {
    std::string source;   // a video file, or a camera index
    double seconds = 0;   // how long the session runs
};

// Reads the options after --headless; nullopt and `error` set on bad input.
std::optional<HeadlessOptions> parse_headless_options(const std::vector<std::string>& args, std::string& error);

// Runs the session; returns the process exit code: 0 for a session that
// ran and ended cleanly, 1 for one that failed or never got a camera
// picture (with a line saying why on standard error).
int run_headless(const HeadlessOptions& options);

}  // namespace app
