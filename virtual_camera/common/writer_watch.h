// Whether the writer of the "OBSVirtualCamVideo" queue still publishes, so
// that the camera never passes a gone writer's last picture off as live.
//
// A writer that ends normally sets the queue's state to "not started". One
// that crashes or is killed cannot: the state stays ready and the frame index
// just stands still, as it also does while a live writer has no new frame
// (its last picture is then repeated). The two are told apart by the writer's
// process, which the writer names in the header while it publishes
// (QueueHeader::writer_process) and which the stream asks the system about.
//
// The queue's frames are shown while its state is ready and either the index
// moved within the stall limit or the writer's process runs. A writer judged
// gone stays gone until the index moves again: a writer that takes the queue
// over keeps the old index (over blanked slots) until its own first frame,
// and the gone writer's picture must not come back meanwhile.
#pragma once

#include <cstdint>

#include "virtual_camera/common/shared_queue.h"

namespace corvane::vcam {

// How long the index may stand still before the writer's process decides: a
// few of the writer's frame intervals, so that a writer's jitter is not taken
// for its end, but never more than half a second, so that a gone writer's
// picture leaves the camera within a second at every rate.
inline constexpr int kStallFrames = 3;
inline constexpr double kMinStallMs = 200.0;
inline constexpr double kMaxStallMs = 500.0;
double StallLimitMs(std::uint64_t interval);  // interval: the header's, 100-ns units (0: unknown)

class WriterWatch {
public:
    // One look per sample: `header` as the stream read it for this sample,
    // `mapped` whether a queue is mapped at all, `writer_running` whether the
    // process the header names runs, `now_ms` the stream's clock. True while
    // the queue's frames may be shown.
    bool Look(const QueueHeader& header, bool mapped, bool writer_running, double now_ms);

private:
    bool seen_ = false;        // an index has been looked at
    std::uint32_t index_ = 0;  // the index at the last look
    bool has_moved_ = false;   // the index has moved since the first look
    double moved_ms_ = 0;      // when it moved last
    bool gone_ = false;        // the writer is gone until the index moves
};

}  // namespace corvane::vcam
