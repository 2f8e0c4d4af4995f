// Start-up of the pipeline in a process.
#pragma once

namespace processes {

// Once per process, before any stage or queue is used (and, in an executable
// that can act as a worker, before host::run_worker_if_requested): silences
// the debug printer, makes the standard streams safe to write, and registers
// the stage roles and the counted queue kind so that they can be rebuilt in a
// worker process. Later calls do nothing.
void init_processes_module();

}  // namespace processes
