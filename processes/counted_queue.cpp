/*
 * Pairs a message queue with a separate shared count, so that the size can be read without asking
 * the queue itself. Puts and takes go to the queue first and adjust the count afterwards, so one
 * that throws leaves the count alone. Between the two steps the count may differ from the
 * contents, which makes it a figure for reports and not for deciding whether a take will succeed.
 * Saving and loading carry both halves together. The helpers at the end read a size and release
 * queues without letting a queue's exception out.
 */
#include "processes/counted_queue.h"

#include <exception>
#include <string>

#include "host/console.h"

namespace processes {

// ---------------------------------------------------------------- counted queue

CountedQueue::CountedQueue(std::int64_t maxsize, std::size_t ring_bytes)
    : _q(std::make_shared<host::Queue>(maxsize, host::Queue::kDefaultBufferBytes, ring_bytes)),
      _depth(std::make_shared<host::SharedCell>(0)) {}

CountedQueue::CountedQueue(std::shared_ptr<host::Queue> q, std::shared_ptr<host::SharedCell> depth)
    : _q(std::move(q)), _depth(std::move(depth)) {}

void CountedQueue::put(const host::Value& item, bool block, host::Timeout timeout) {
    _q->put(item, block, timeout);
    _depth->add(1);
}

void CountedQueue::put_nowait(const host::Value& item) {
    _q->put_nowait(item);
    _depth->add(1);
}

host::Value CountedQueue::get(bool block, host::Timeout timeout) {
    host::Value item = _q->get(block, timeout);
    // Another process can take an item before its put has been counted, so the count stops at zero
    // and does not go negative.
    _depth->decrement_if_positive();
    return item;
}

host::Value CountedQueue::get_nowait() {
    host::Value item = _q->get_nowait();
    _depth->decrement_if_positive();
    return item;
}

std::optional<host::Value> CountedQueue::get_newest_nowait(std::int64_t* dropped) {
    std::int64_t older = 0;
    std::optional<host::Value> item = _q->get_newest_nowait(&older);
    if (item) {
        // Runs once for the item returned and once for each older one: with three older items, i
        // goes from 0 to 3 and the count drops by four.
        for (std::int64_t i = 0; i <= older; ++i) _depth->decrement_if_positive();
    }
    if (dropped != nullptr) *dropped = older;
    return item;
}

std::int64_t CountedQueue::qsize() { return _depth->load(); }
bool CountedQueue::empty() { return _q->empty(); }
bool CountedQueue::full() { return _q->full(); }
void CountedQueue::close() { _q->close(); }
void CountedQueue::join_thread() { _q->join_thread(); }
void CountedQueue::cancel_join_thread() { _q->cancel_join_thread(); }

host::Value CountedQueue::save(host::ArgWriter& w) const {
    return host::Dict{{"kind", KIND}, {"queue", _q->save(w)}, {"depth", _depth->save(w)}};
}

std::shared_ptr<CountedQueue> CountedQueue::load(host::ArgReader& r, const host::Value& desc) {
    const host::Dict& d = desc.as_dict();
    return std::shared_ptr<CountedQueue>(new CountedQueue(host::Queue::load(r, d.at("queue")),
                                                          host::SharedCell::load(r, d.at("depth"))));
}

// ---------------------------------------------------------------- queue helpers

std::optional<std::int64_t> safe_queue_size(host::PipelineQueue* queue) {
    // No queue and a failed reading both give an empty result, which a caller can tell from a real
    // size of 0.
    if (queue == nullptr) return std::nullopt;
    try {
        return queue->qsize();
    } catch (...) {
        return std::nullopt;
    }
}

namespace detail {

void release_each(host::PipelineQueue* const* queues, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (queues[i] == nullptr) continue;
        // Each queue has its own try, so one that fails to release does not keep the rest from
        // being released.
        try {
            queues[i]->cancel_join_thread();
        } catch (const std::exception& e) {
            host::print_line(std::string("_release_queues() - error releasing queue: ") + e.what());
        } catch (...) {
            host::print_line("_release_queues() - error releasing queue: unknown error");
        }
    }
}

}  // namespace detail

}  // namespace processes
