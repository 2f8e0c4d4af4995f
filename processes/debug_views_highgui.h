// The real debug windows of the worker executable (the image library's own
// windows). Linked only into the worker, never into the application process.
#pragma once

#include "processes/debug_views.h"

// Entry of the module corvane-debugview.so: the image library's windows.
extern "C" processes::DebugWindows* corvane_highgui_debug_windows();

namespace processes {

// Makes the image library's windows the debug windows of this process. The
// module that holds them (corvane-debugview.so, beside the executable) is
// loaded when a debug view is first shown; a module that cannot be loaded
// fails that show.
void install_highgui_debug_windows();

}  // namespace processes
