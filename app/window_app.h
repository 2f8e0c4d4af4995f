// `corvane` with a window: the main window in local mode (no sign-in), the
// camera choice with the bundled demo clip, and sessions started with START.
#pragma once

#include <string>

namespace app {

// Runs the application's window until the user closes it; returns the
// process exit code (2 for arguments it does not take, 1 when no display is
// reachable or the settings file is refused). Takes Qt's own options and
// `--debug` (the session's debug windows). A refused settings file is shown
// in a dialog (show_settings_refusal) before the application ends; warnings
// about the file go to standard error and the window opens.
int run_window_app(int argc, char** argv);

// Shows why the settings file was refused (`message`, also printed on
// standard error by the caller) in a modal message box named
// "settingsRefusedMessageBox", and returns once it is closed: by its OK
// button, or by an interrupt, terminate or hang-up signal. Needs the
// application object.
void show_settings_refusal(const std::string& message);

}  // namespace app
