#include "processes/pipeline_support.h"
#include "processes/stages.h"

namespace processes {

void ProcessCWorker::run() {
    // The output gate loop comes later; for now the stage only lets go of the queues it writes.
    _release_queues(output_queue, telemetry_queue);
}

}  // namespace processes
