// Anonymous shared memory (memfd) and the waiting primitives the
// inter-process objects build on. Internal to host/: queues, events and
// shared cells use it; nothing outside host/ needs it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "host/handles.h"

namespace host {

// A region of anonymous shared memory mapped into this process. Every copy
// handed to a worker process maps the same pages; the region lives as long
// as any process holds a descriptor or a mapping of it.
class SharedMemory {
public:
    // A new region of `bytes` zero bytes followed by a ring of `ring` bytes
    // (both rounded up to whole pages). The ring is mapped twice in a row,
    // so that a byte range running off its end continues, contiguous in
    // memory, at its start.
    static std::shared_ptr<SharedMemory> create(const char* name, std::size_t bytes,
                                                std::size_t ring = 0);
    // Maps the region behind a received descriptor, which stays the
    // caller's (the region keeps a duplicate). The descriptor must hold
    // exactly `bytes` + `ring` bytes.
    static std::shared_ptr<SharedMemory> attach(int fd, std::size_t bytes, std::size_t ring = 0);

    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // The first `bytes()` bytes; the ring starts right after them.
    unsigned char* data() const { return base_; }
    std::size_t bytes() const { return bytes_; }
    unsigned char* ring() const { return base_ + bytes_; }
    std::size_t ring_bytes() const { return ring_; }

    // Gives the pages of the `length` bytes from `offset` (counted from
    // data(), outside the ring), from the first page that starts in them to
    // the last page they touch, back to the system in every process: they
    // read as zero afterwards and take memory again only when written.
    // Best effort: a failure leaves the pages as they are.
    void discard(std::size_t offset, std::size_t length);

    // Records the region in an object's description ("fd", "bytes", "ring").
    void describe(ArgWriter& w, Dict& desc) const;
    // Maps the region that a description names.
    static std::shared_ptr<SharedMemory> from_description(ArgReader& r, const Dict& desc);

    static std::size_t page_size();

private:
    SharedMemory(int fd, std::size_t bytes, std::size_t ring);
    int fd_ = -1;
    std::size_t bytes_ = 0;
    std::size_t ring_ = 0;
    unsigned char* base_ = nullptr;
    std::size_t mapped_ = 0;
};

// The description of an inter-process object of the given kind; throws
// std::invalid_argument when `desc` is not one.
const Dict& expect_kind(const Value& desc, std::string_view kind);

// A point in time `timeout` seconds from now on the monotonic clock (none:
// never). A negative time-out counts as 0; NaN is refused.
//
// Waits between processes run on the system's monotonic clock, not on the
// injectable host::clock(): they are kernel waits that another process ends.
class Deadline {
public:
    explicit Deadline(std::optional<double> timeout);
    bool expired() const;
    // Seconds left (0 when expired); none without a deadline.
    std::optional<double> remaining() const;

private:
    std::optional<double> at_;
};

double monotonic_seconds();

// Futex waits on a word in shared memory. Returns when the word no longer
// holds `expected`, when woken, after `timeout` seconds (none: no limit) or
// on a signal; callers re-check their condition.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                std::optional<double> timeout);
void futex_wake_all(std::atomic<std::uint32_t>& word);

}  // namespace host
