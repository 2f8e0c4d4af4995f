#include "processes/pipeline_support.h"
#include "processes/stages.h"

namespace processes {

void Process0Worker::run() {
    // The capture loop comes later; for now the stage only lets go of the queues it writes.
    _release_queues(direct_frame_queue, output_queue, telemetry_queue);
}

}  // namespace processes
