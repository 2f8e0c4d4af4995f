#include "processes/pipeline_support.h"
#include "processes/stages.h"

namespace processes {

void ProcessAWorker::run() {
    // The face and skin loop comes later; for now the stage only lets go of the queues it writes.
    _release_queues(output_queue, telemetry_queue);
}

}  // namespace processes
