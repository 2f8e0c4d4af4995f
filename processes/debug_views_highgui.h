// The real debug windows of the worker executable (the image library's own
// windows). Linked only into the worker, never into the application process.
#pragma once

namespace processes {

// Makes the image library's windows the debug windows of this process.
void install_highgui_debug_windows();

}  // namespace processes
