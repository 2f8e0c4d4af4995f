// `corvane --headless --source FILE|INDEX --seconds N`: one whole session
// without a window, for scripts and CI. The console shows the session's own
// lines and telemetry; the session CSV lands in the working directory. The
// session ends after N seconds (or at an interrupt) through the stop event.
#pragma once

#include <cstdint>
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
// ran its time (or until an interrupt) and ended cleanly, 1 for one that
// failed, ended by itself before that (a stage ended, the analysis or the
// display could not keep up) or never got a camera picture, with a line
// saying why on standard error. With session logging on, the run ends with
// one line on what the session recorded: the seconds analysed, the rows
// written and the file, the median heart rate and RSA where measured, and
// the share of time the pulse quality was good.
int run_headless(const HeadlessOptions& options);

// One line on what the session recorded in `csv_path`: the seconds
// analysed, the rows written (and the `rows_lost`), the median heart rate
// over the rows where it was measured on a face with a pulse quality past
// warm-up and not insufficient, the median RSA over the rows where it was
// measured and not flagged, and the share of time the pulse quality was good.
// The window shows it after a session too.
std::string session_summary(const std::string& csv_path, std::int64_t rows_lost = 0);

}  // namespace app
