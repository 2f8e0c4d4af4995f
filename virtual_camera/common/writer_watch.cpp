/*
 * Judges from successive looks at the queue header whether its writer still publishes. The looks
 * share state, so they must come in time order from one clock.
 */
#include "virtual_camera/common/writer_watch.h"

#include <algorithm>

namespace corvane::vcam {

double StallLimitMs(std::uint64_t interval) {
    if (interval == 0) return kMaxStallMs;
    // An interval of 1000000 (100 ms) gives 300 ms; 250000 gives 75, raised to 200.
    const double frames_ms = kStallFrames * static_cast<double>(interval) / 10000.0;
    return std::clamp(frames_ms, kMinStallMs, kMaxStallMs);
}

bool WriterWatch::Look(const QueueHeader& header, bool mapped, bool writer_running, double now_ms) {
    if (!mapped) return false;
    // The first look has nothing to compare with, so it records the index without counting as
    // movement.
    const bool moved = seen_ && header.frame_index != index_;
    seen_ = true;
    index_ = header.frame_index;
    if (moved) {
        has_moved_ = true;
        moved_ms_ = now_ms;
        gone_ = false;
    }
    if (header.state != kQueueStateReady) gone_ = true;
    if (gone_) return false;
    const bool moved_lately = has_moved_ && now_ms - moved_ms_ < StallLimitMs(header.interval);
    if (moved_lately || writer_running) return true;
    gone_ = true;
    return false;
}

}  // namespace corvane::vcam
