/*
 * Prints tagged debug lines while an atomic switch, off at start, is on.
 */
#include "settings/debug_tools.h"

#include <string>

#include "host/console.h"

namespace settings {

std::atomic<bool> DebugTools::verbose{false};

void DebugTools::dprint(std::string_view text) {
    if (!verbose.load()) return;
    host::print_line("[DEBUG] " + std::string(text));
}

}  // namespace settings
