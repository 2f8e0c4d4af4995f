// The window application's entry on its own, so that tests can start it as a
// process of its own and talk to it the way a user's system does (arguments,
// display, signals).
#include "app/window_app.h"

int main(int argc, char** argv) { return app::run_window_app(argc, argv); }
