// What every stage of a session shares: the counted queue and the queue
// helpers, runtime telemetry, the detector confidence, the configuration
// snapshot and the skin-calibration debug views.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <opencv2/core/mat.hpp>

#include "host/queue.h"
#include "host/shared_cell.h"
#include "host/value.h"

namespace processes {

// An inter-process queue that keeps, beside its items, an approximate count
// of them in a shared cell, so that its depth can be watched where the plain
// queue cannot report its size (macOS).
//
// Every item operation is the inner queue's; the count moves only after the
// matching operation succeeded (+1 per put, -1 per get while above 0). It
// takes no lock: a worker killed while holding a shared lock would leave it
// held and hang the session's teardown, so the count is a lock-free atomic
// instead. It is advisory: it feeds telemetry and depth reports only and is
// answered by qsize(); empty() and full() ask the real queue, because a
// decision to take an item must never rest on a count that may have drifted.
class CountedQueue final : public host::PipelineQueue {
public:
    static constexpr const char* KIND = "CountedQueue";

    // maxsize 0: unbounded.
    explicit CountedQueue(std::int64_t maxsize = 0);

    void put(const host::Value& item, bool block = true,
             host::Timeout timeout = std::nullopt) override;
    void put_nowait(const host::Value& item) override;
    host::Value get(bool block = true, host::Timeout timeout = std::nullopt) override;
    host::Value get_nowait() override;
    // The count; the inner queue is not asked.
    std::int64_t qsize() override;
    bool empty() override;
    bool full() override;
    void close() override;
    void join_thread() override;
    void cancel_join_thread() override;

    host::Value save(host::ArgWriter& w) const override;
    static std::shared_ptr<CountedQueue> load(host::ArgReader& r, const host::Value& desc);

    // The items, and the count seen by every process that holds the queue.
    std::shared_ptr<host::Queue> _q;
    std::shared_ptr<host::SharedCell> _depth;

private:
    CountedQueue(std::shared_ptr<host::Queue> q, std::shared_ptr<host::SharedCell> depth);
};

// Best-effort queue size lookup: the queue's qsize(), or none when the queue
// is none or the query fails for any reason (a plain queue on macOS). Never
// throws and prints nothing.
std::optional<std::int64_t> safe_queue_size(host::PipelineQueue* queue);
inline std::optional<std::int64_t> safe_queue_size(const host::QueuePtr& queue) {
    return safe_queue_size(queue.get());
}

namespace detail {
inline host::PipelineQueue* queue_ptr(host::PipelineQueue* q) { return q; }
inline host::PipelineQueue* queue_ptr(std::nullptr_t) { return nullptr; }
template <typename Q>
host::PipelineQueue* queue_ptr(const std::shared_ptr<Q>& q) {
    return q.get();
}
void release_queues(host::PipelineQueue* const* queues, std::size_t count);
}  // namespace detail

// Detaches a worker from the queues it writes so that its process can exit
// without blocking: items it put that are not yet written out are dropped
// instead of waited for. When a session stops with a backlog nobody reads
// those queues any more, and a worker waiting for them would hang until the
// orchestrator killed it in the middle of a write.
//
// Queues that are none are skipped; a queue that cannot be released is
// reported on the console and the rest are still released. Never throws.
template <typename... Queues>
void _release_queues(const Queues&... queues) {
    const std::array<host::PipelineQueue*, sizeof...(Queues)> list{detail::queue_ptr(queues)...};
    detail::release_queues(list.data(), list.size());
}

// Sends {"component", "stats"} to the orchestrator without ever blocking:
// nothing while ENABLE_RUNTIME_TELEMETRY is off or there is no queue, and a
// message the queue refuses is dropped silently. The setting must exist.
void publish_runtime_telemetry(host::PipelineQueue* telemetry_queue, std::string_view component,
                               host::Dict stats);
inline void publish_runtime_telemetry(const host::QueuePtr& telemetry_queue,
                                      std::string_view component, host::Dict stats) {
    publish_runtime_telemetry(telemetry_queue.get(), component, std::move(stats));
}

// key=value pieces joined by single spaces, in the map's order: none as
// key=n/a, a real with two decimals, anything else in its plain text form.
// Throws host::TypeError when `stats` is not a map.
std::string format_runtime_telemetry_stats(const host::Value& stats);

// Prints "<time stamp> | <component> | <payload>" while
// ENABLE_RUNTIME_TELEMETRY is on. The payload is the text itself for a map
// holding only a text "summary", else the formatted map.
void emit_runtime_telemetry(std::string_view component, const host::Value& stats);

// The face detector's unbounded margin as a 0..1 confidence (a logistic that
// cannot overflow); NaN for a missing or non-finite score.
double detector_score_to_confidence(std::optional<double> score);

// Saves one post-configuration frame as "config_snapshot.png" in the folder
// CORVANE_SNAPSHOT_DIR names, for the archive of a test run; does nothing
// when the variable is unset or blank or there is no frame. The frame is
// written as it is, in BGR order. Every failure is printed, never thrown.
void _save_config_snapshot(const cv::Mat* frame);
inline void _save_config_snapshot(const cv::Mat& frame) { _save_config_snapshot(&frame); }

// Temporary visual debug helper for skin calibration: shows `image` enlarged
// `scale` times (nearest neighbour) while ENABLE_SKIN_CALIBRATION_DEBUG_VIEW
// is on. Failures of the image library reach the caller.
void _show_debug_calibration_image(const std::string& window_name, const cv::Mat& image,
                                   int scale = 3);

// Shows N HSV samples (one row of three 8-bit values each) as an image of
// `tile_width` samples per row, black-padded, each sample enlarged to a
// `scale` x `scale` block.
void _show_debug_hsv_array(const std::string& window_name, const cv::Mat& hsv_arr,
                           int tile_width = 32, int scale = 8);

}  // namespace processes
