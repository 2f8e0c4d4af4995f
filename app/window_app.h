// `corvane` with a window: the main window in local mode (no sign-in), the
// camera choice with the bundled demo clip, and sessions started with START.
#pragma once

namespace app {

// Runs the application's window until the user closes it; returns the
// process exit code (2 for arguments it does not take, 1 when no display is
// reachable). Takes Qt's own options and `--debug` (the session's debug
// windows).
int run_window_app(int argc, char** argv);

}  // namespace app
