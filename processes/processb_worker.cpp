#include "processes/pipeline_support.h"
#include "processes/stages.h"

namespace processes {

void ProcessBWorker::run() {
    // The pulse and RSA loop comes later; for now the stage only lets go of the queues it writes.
    _release_queues(output_queue, telemetry_queue);
}

}  // namespace processes
