// A queue that carries one type of message: what is put is a `T`, what is
// taken is decoded as a `T` at once, so a wrong message on a queue fails at
// the take with the message type's own error, never later where a field of
// it is first used.
//
// The queue underneath is the inter-process one (host::PipelineQueue); the
// channel only adds the type. Copies share the queue.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "host/counted_queue.h"
#include "host/fields.h"
#include "host/queue.h"
#include "host/value.h"

namespace processes {

template <typename T>
class Channel {
public:
    using Message = T;

    Channel() = default;
    // Over any inter-process queue (or none).
    template <typename Queue>
    requires std::convertible_to<Queue, host::QueuePtr> Channel(Queue queue) : queue_(std::move(queue)) {}

    // Blocking by default, as host::PipelineQueue::put.
    void put(const T& message, bool block = true, host::Timeout timeout = std::nullopt) {
        q().put(host::encode(message), block, timeout);
    }
    void put_nowait(const T& message) { q().put_nowait(host::encode(message)); }
    T get(bool block = true, host::Timeout timeout = std::nullopt) { return host::decode<T>(q().get(block, timeout)); }
    T get_nowait() { return host::decode<T>(q().get_nowait()); }
    // Every message waiting now taken, the newest decoded and given (the
    // older ones are never decoded); none when the queue is empty.
    std::optional<T> get_newest_nowait(std::int64_t* dropped = nullptr) {
        auto item = q().get_newest_nowait(dropped);
        if (!item) return std::nullopt;
        return host::decode<T>(*item);
    }
    bool empty() { return q().empty(); }
    bool full() { return q().full(); }
    // The messages waiting, or none when the queue cannot tell (see
    // safe_queue_size); never throws.
    std::optional<std::int64_t> depth() const { return host::safe_queue_size(queue_); }

    // The queue underneath, for what is the same for every queue: its
    // release, its description for a worker process, its size for a debug
    // line.
    const host::QueuePtr& queue() const { return queue_; }
    explicit operator bool() const { return queue_ != nullptr; }

private:
    host::PipelineQueue& q() const {
        if (!queue_) throw std::logic_error("a channel without a queue");
        return *queue_;
    }

    host::QueuePtr queue_;
};

}  // namespace processes
