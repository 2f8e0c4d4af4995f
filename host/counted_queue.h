// An inter-process queue that also counts its items in a shared cell, and the
// queue helpers a worker uses: a size lookup that never throws and the
// release of its output queues on its way out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "host/queue.h"
#include "host/shared_cell.h"
#include "host/value.h"

namespace host {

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
class CountedQueue final : public PipelineQueue {
public:
    static constexpr const char* KIND = "CountedQueue";

    // maxsize 0: unbounded; ring_bytes: the inner queue's shared ring (0:
    // room for its largest item).
    explicit CountedQueue(std::int64_t maxsize = 0, std::size_t ring_bytes = 0);

    void put(const Value& item, bool block = true, Timeout timeout = std::nullopt) override;
    void put_nowait(const Value& item) override;
    Value get(bool block = true, Timeout timeout = std::nullopt) override;
    Value get_nowait() override;
    std::optional<Value> get_newest_nowait(std::int64_t* dropped = nullptr) override;
    // The count; the inner queue is not asked.
    std::int64_t qsize() override;
    bool empty() override;
    bool full() override;
    void close() override;
    void join_thread() override;
    void cancel_join_thread() override;

    Value save(ArgWriter& w) const override;
    static std::shared_ptr<CountedQueue> load(ArgReader& r, const Value& desc);

    // The items, and the count seen by every process that holds the queue.
    std::shared_ptr<Queue> items;
    std::shared_ptr<SharedCell> count;

private:
    CountedQueue(std::shared_ptr<Queue> q, std::shared_ptr<SharedCell> depth);
};

// Best-effort queue size lookup: the queue's qsize(), or none when the queue
// is none or the query fails for any reason (a plain queue on macOS). Never
// throws and prints nothing.
std::optional<std::int64_t> safe_queue_size(PipelineQueue* queue);
inline std::optional<std::int64_t> safe_queue_size(const QueuePtr& queue) { return safe_queue_size(queue.get()); }

namespace detail {
inline PipelineQueue* queue_ptr(PipelineQueue* q) { return q; }
inline PipelineQueue* queue_ptr(std::nullptr_t) { return nullptr; }
template <typename Q>
PipelineQueue* queue_ptr(const std::shared_ptr<Q>& q) {
    return q.get();
}
void release_each(PipelineQueue* const* queues, std::size_t count);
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
void release_queues(const Queues&... queues) {
    const std::array<PipelineQueue*, sizeof...(Queues)> list{detail::queue_ptr(queues)...};
    detail::release_each(list.data(), list.size());
}

}  // namespace host
