// The signal stage tests' binary is also the worker executable of the pulse
// and RSA stages and output gates its tests start.
#include "processes/module.h"
#include "settings/constants.h"

namespace {

[[maybe_unused]] const bool registered = [] {
    settings::init_constants();
    processes::init_processes_module();
    return true;
}();

}  // namespace
