/*
 * Forwards queue operations to an inner queue and keeps a shared count in step with them. The
 * inner call comes first, so one that throws leaves the count alone. Both parts are saved and
 * loaded together, so a process that loads the queue works on the same pair. Two helpers at the
 * end let callers query or release queues without handling exceptions.
 */
#include "host/counted_queue.h"

#include <exception>
#include <string>

#include "host/console.h"

namespace host {

// ---------------------------------------------------------------- counted queue

CountedQueue::CountedQueue(std::int64_t maxsize, std::size_t ring_bytes)
    : items(std::make_shared<Queue>(maxsize, Queue::kDefaultBufferBytes, ring_bytes)),
      count(std::make_shared<SharedCell>(0)) {}

CountedQueue::CountedQueue(std::shared_ptr<Queue> q, std::shared_ptr<SharedCell> depth)
    : items(std::move(q)), count(std::move(depth)) {}

void CountedQueue::put(const Value& item, bool block, Timeout timeout) {
    items->put(item, block, timeout);
    count->add(1);
}

void CountedQueue::put_nowait(const Value& item) {
    items->put_nowait(item);
    count->add(1);
}

Value CountedQueue::get(bool block, Timeout timeout) {
    Value item = items->get(block, timeout);
    // Taking the item and lowering the count are separate steps, so a reader can overtake the
    // writer's add(1). The count is then still 0 and stays there, and the late add leaves 1 for an
    // empty queue.
    count->decrement_if_positive();
    return item;
}

Value CountedQueue::get_nowait() {
    Value item = items->get_nowait();
    count->decrement_if_positive();
    return item;
}

std::optional<Value> CountedQueue::get_newest_nowait(std::int64_t* dropped) {
    std::int64_t older = 0;
    std::optional<Value> item = items->get_newest_nowait(&older);
    if (item) {
        // Runs older + 1 times, for the items dropped and the one returned: with three older items
        // the count falls by four, or stops at 0.
        for (std::int64_t i = 0; i <= older; ++i) count->decrement_if_positive();
    }
    if (dropped != nullptr) *dropped = older;
    return item;
}

std::int64_t CountedQueue::qsize() { return count->load(); }
bool CountedQueue::empty() { return items->empty(); }
bool CountedQueue::full() { return items->full(); }
void CountedQueue::close() { items->close(); }
void CountedQueue::join_thread() { items->join_thread(); }
void CountedQueue::cancel_join_thread() { items->cancel_join_thread(); }

Value CountedQueue::save(ArgWriter& w) const {
    // load() looks up "queue" and "depth" by these names, so both sides must change together.
    return Dict{{"kind", KIND}, {"queue", items->save(w)}, {"depth", count->save(w)}};
}

std::shared_ptr<CountedQueue> CountedQueue::load(ArgReader& r, const Value& desc) {
    const Dict& d = desc.as_dict();
    return std::shared_ptr<CountedQueue>(
        new CountedQueue(Queue::load(r, d.at("queue")), SharedCell::load(r, d.at("depth"))));
}

// ---------------------------------------------------------------- queue helpers

std::optional<std::int64_t> safe_queue_size(PipelineQueue* queue) {
    if (queue == nullptr) return std::nullopt;
    try {
        return queue->qsize();
    } catch (...) {
        return std::nullopt;
    }
}

namespace detail {

void release_each(PipelineQueue* const* queues, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (queues[i] == nullptr) continue;
        // Inside the loop, so that an exception from one queue does not keep the later ones from
        // being released.
        try {
            queues[i]->cancel_join_thread();
        } catch (const std::exception& e) {
            print_line(std::string("_release_queues() - error releasing queue: ") + e.what());
        } catch (...) {
            print_line("_release_queues() - error releasing queue: unknown error");
        }
    }
}

}  // namespace detail

}  // namespace host
