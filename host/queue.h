// How the processes and queues fit together: docs/architecture.md; how to change them: CONTRIBUTING.md.
// Inter-process first-in-first-out queues.
//
// Semantics follow the script host's process queue:
//  - put() serialises the item at once (the caller may change its data right
//    after); the bytes are then carried whole or not at all.
//  - an unbounded queue never blocks a put: when the shared buffer has no
//    room, the item waits in this process's local buffer and a background
//    feeder thread moves it on.
//  - a bounded queue (maxsize > 0) makes a blocking put wait for room, for at
//    most `timeout` seconds; without room it throws Full. One made to keep
//    the newest items (WhenFull::DropOldest) makes room instead by dropping
//    its oldest item unread, so that its put never waits while an item is
//    there to drop.
//  - get() waits for an item, for at most `timeout` seconds, else Empty.
//  - at the exit of a worker process, items still in the local buffer are
//    written out first (join_thread), unless cancel_join_thread() was called,
//    in which case they are dropped.
//  - a process killed in the middle of writing or reading an item never
//    leaves another process hung: the next operation on the queue throws
//    QueueDamaged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/handles.h"
#include "host/value.h"

namespace host {

using Timeout = std::optional<double>;

struct Empty : std::runtime_error {
    Empty() : std::runtime_error("queue is empty") {}
};
struct Full : std::runtime_error {
    Full() : std::runtime_error("queue is full") {}
};
// A put after close() in this process.
struct QueueClosed : std::runtime_error {
    QueueClosed() : std::runtime_error("Queue is closed") {}
};
// Another process died in the middle of an item, or the shared state is
// inconsistent: the queue cannot be used any more.
struct QueueDamaged : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The size query is not available (a plain queue on macOS).
struct NotImplementedError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What every session data queue offers, whatever kind it is.
class PipelineQueue {
public:
    virtual ~PipelineQueue() = default;
    virtual void put(const Value& item, bool block = true, Timeout timeout = std::nullopt) = 0;
    virtual void put_nowait(const Value& item) = 0;
    virtual Value get(bool block = true, Timeout timeout = std::nullopt) = 0;
    virtual Value get_nowait() = 0;
    // Takes every item waiting now and gives the newest, or none when the
    // queue is empty; `dropped` (when given) learns how many older ones were
    // taken with it. This default takes them one by one; a queue that can
    // drop an item without decoding it does so, so that a reader that only
    // wants the newest picture pays for one however far it fell behind.
    virtual std::optional<Value> get_newest_nowait(std::int64_t* dropped = nullptr);
    virtual bool empty() = 0;
    virtual bool full() = 0;
    virtual std::int64_t qsize() = 0;
    virtual void close() = 0;
    virtual void join_thread() = 0;
    virtual void cancel_join_thread() = 0;

    // Description for a worker process; the worker rebuilds the queue with
    // load_queue(). Every kind stores its name under "kind".
    virtual Value save(ArgWriter& w) const = 0;
};

using QueuePtr = std::shared_ptr<PipelineQueue>;

// The host's plain inter-process queue.
class Queue final : public PipelineQueue {
public:
    static constexpr std::size_t kDefaultBufferBytes = 32u << 20;

    // What a put on a full bounded queue does: wait for room (Full when none
    // comes), or drop the oldest item unread to make room, for a reader that
    // wants only the newest items.
    enum class WhenFull { Wait, DropOldest };

    // maxsize 0: unbounded. buffer_bytes: the largest byte form of an item;
    // a larger one is refused with std::length_error at put.
    // ring_bytes: size of the shared ring the items travel through (0: room
    // for one item of buffer_bytes), rounded up to whole pages. Pages of the
    // ring are taken as items fill it; the ring starts over from its first
    // page whenever it empties, so that a queue whose reader keeps up holds
    // little more than one item, and an item goes back to the first page
    // early when there is room there for it and one more, so that a queue
    // that never quite empties (a reader one item behind, a queue that drops
    // its oldest) holds the pages of a few items, not of its whole ring. An
    // item too large for the ring travels
    // whole, in order, through an overflow area; once the reader has taken
    // every item in it, its pages past two items of the last one's size go
    // back to the system.
    // when_full: see WhenFull; it holds for every process that uses the queue.
    explicit Queue(std::int64_t maxsize = 0, std::size_t buffer_bytes = kDefaultBufferBytes,
                   std::size_t ring_bytes = 0, WhenFull when_full = WhenFull::Wait);
    ~Queue() override;

    void put(const Value& item, bool block = true, Timeout timeout = std::nullopt) override;
    void put_nowait(const Value& item) override { put(item, false); }
    Value get(bool block = true, Timeout timeout = std::nullopt) override;
    Value get_nowait() override { return get(false); }
    // Under one hold of the lock: the items in the shared ring, the older
    // ones dropped undecoded.
    std::optional<Value> get_newest_nowait(std::int64_t* dropped = nullptr) override;
    bool empty() override;
    bool full() override;
    // Items put and not yet taken; NotImplementedError while the process
    // emulates a platform without the size query (set_qsize_supported).
    std::int64_t qsize() override;
    void close() override;
    void join_thread() override;
    void cancel_join_thread() override;
    std::int64_t maxsize() const;

    Value save(ArgWriter& w) const override;
    static std::shared_ptr<Queue> load(ArgReader& r, const Value& desc);

    struct Impl;

private:
    explicit Queue(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// Whether plain queues of this process answer qsize() (false emulates the
// macOS host, whose plain queue cannot report its size).
void set_qsize_supported(bool supported);
bool qsize_supported();

// Rebuilding a queue of any kind from its description.
using QueueLoader = std::function<QueuePtr(ArgReader&, const Value&)>;
void register_queue_kind(const std::string& kind, QueueLoader loader);
QueuePtr load_queue(ArgReader& r, const Value& desc);

// Worker exit: writes out every queue's local buffer in this process, except
// those released with cancel_join_thread().
void flush_all_queues();

}  // namespace host
