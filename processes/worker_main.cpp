// corvane-worker: the executable that runs the stages of a session, each in
// its own process, started by the application with a worker role.
#include <exception>
#include <string>

#include "settings/constants.h"
#include "host/console.h"
#include "host/process.h"
#include "processes/debug_views_highgui.h"
#include "processes/module.h"

int main(int argc, char** argv) {
    try {
        app::init_constants();
        processes::init_processes_module();
        processes::install_highgui_debug_windows();
        if (auto status = host::run_worker_if_requested(argc, argv)) return *status;
    } catch (const std::exception& e) {
        host::print_err_line(std::string("corvane-worker: ") + e.what());
        return 1;
    }
    host::print_err_line(
        "usage: corvane-worker --corvane-worker ROLE (started by the Corvane application, "
        "not by hand)");
    return 2;
}
