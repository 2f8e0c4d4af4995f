// corvane: the application. Without arguments it opens the main window;
// `corvane --headless --source FILE|INDEX --seconds N` runs one session
// without a window; `corvane --help` lists the options. The stages of a session
// run in the worker executable corvane-worker, which lies beside this one.
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "settings/constants.h"
#include "app/headless.h"
#include "app/window_app.h"
#include "host/console.h"
#include "host/memory.h"
#include "host/process.h"
#include "processes/module.h"
#include "session/corvane.h"

namespace {

// Shown in two places: as the second line of the help, and after the error when the headless
// options are wrong.
constexpr const char* kUsage = "usage: corvane --headless --source FILE|INDEX --seconds N";

// `corvane --help`: every way to start the application, every option.
constexpr const char* kHelp[] = {
    "usage: corvane [--debug]",
    kUsage,
    "",
    "Without --headless, corvane opens its main window.",
    "  --debug            with the window: show the session's debug windows",
    "  --headless         run one session without a window, for scripts",
    "  --source FILE      the video file the session reads in the camera's place",
    "  --source INDEX     the camera to use, by its index (0 for the first)",
    "  --seconds N        how long the headless session runs (N > 0, in seconds)",
    "  -h, --help         print this help and exit",
    "",
    "The session file (cvData_<date>_<time>.csv) is written to the working folder.",
    "CORVANE_SETTINGS may name a JSON file of settings.",
};

// Looks at every argument, not just the first, so "--headless --help" prints the help and starts
// no session.
bool asks_for_help(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; });
}

// The link leads to the real executable, so the folder is right even when corvane was started
// through PATH or a symbolic link. If the link cannot be read, the current folder stands in.
std::filesystem::path own_folder() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : self.parent_path();
}

}  // namespace

// Exit codes on this path: 0 after the help, 2 for wrong headless options, 1 for an exception;
// otherwise the code of the window or of the headless run.
int main(int argc, char** argv) {
    host::init_process_streams();
    host::use_picture_allocator();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (asks_for_help(args)) {
        for (const char* line : kHelp) host::print_line(line);
        return 0;
    }
    // Only a first argument of --headless selects the headless run. "--seconds 5 --headless" goes
    // to the window application, which gets the untouched argv.
    if (args.empty() || args.front() != "--headless") return app::run_window_app(argc, argv);
    try {
        // Settings warnings are printed but do not stop the run.
        for (const std::string& warning : settings::init_constants()) host::print_err_line("corvane: " + warning);
        processes::init_processes_module();
        session::init_corvane_module();
        // Set before run_headless, because a session's stages run in this executable.
        host::set_worker_executable((own_folder() / "corvane-worker").string());

        std::string error;
        // begin() + 1 skips --headless itself, which the option parser would refuse as unknown.
        const auto options = app::parse_headless_options({args.begin() + 1, args.end()}, error);
        if (!options) {
            host::print_err_line("corvane: " + error);
            host::print_err_line(kUsage);
            return 2;
        }
        return app::run_headless(*options);
    } catch (const std::exception& e) {
        host::print_err_line(std::string("corvane: ") + e.what());
        return 1;
    }
}
