#include "host/queue.h"

#include <errno.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "host/codec.h"
#include "host/queue_hooks.h"
#include "host/shm.h"

namespace host {

namespace {

constexpr std::uint32_t kQueueMagic = 0x45555551;  // "QUEE"
// Each item in the ring: its length (8 bytes), then its byte form padded to
// a multiple of 8.
constexpr std::size_t kFrameHeader = 8;
// An item too large for the ring travels in the queue's overflow area: the
// ring holds its place in the order, a length word with this bit set and the
// item's offset in the overflow area (8 bytes).
constexpr std::uint64_t kOverflowBit = std::uint64_t{1} << 63;
constexpr std::uint64_t kOverflowFrame = kFrameHeader + 8;
// An item may start the ring's next lap early, at its first byte, when there
// is room for it and one more there before the oldest item: the length word
// left at the old place has this bit set and the bytes to the lap's end. So
// a queue whose reader never quite empties it, or one that drops its oldest
// items, keeps reusing its first pages instead of touching every page of its
// ring as the items go round.
constexpr std::uint64_t kSkipBit = std::uint64_t{1} << 62;
// A waiting process tries the queue's lock this often, so that a process
// that died holding it is noticed even when nobody else uses the queue.
constexpr double kDeathCheckSeconds = 0.1;
// Buffers of written items a process keeps for the next ones.
constexpr std::size_t kSpareBuffers = 2;
// Largest shared buffer a queue may ask for.
constexpr std::size_t kMaxBufferBytes = std::size_t{1} << 40;

std::uint64_t padded(std::uint64_t len) { return (len + 7) / 8 * 8; }
std::uint64_t frame_bytes(std::uint64_t len) { return kFrameHeader + padded(len); }

// The shared state of a queue, at the start of its shared memory; the ring
// of items follows it.
struct QueueHeader {
    std::uint32_t magic;
    std::uint64_t capacity;  // ring bytes
    std::uint64_t limit;     // largest byte form of an item
    std::uint64_t overflow_capacity;  // bytes of the overflow area; 0: none
    std::int64_t maxsize;    // 0: unbounded
    std::uint32_t drop_oldest;  // a put on a full queue drops the oldest item
    // Robust and process-shared: when its holder dies, the next locker
    // learns of it instead of waiting for ever.
    pthread_mutex_t lock;
    // Under the lock. Byte offsets, taken modulo capacity: they grow while
    // items are in the ring and both go back to 0 whenever it empties, so
    // that a queue whose reader keeps up touches only its first pages.
    std::uint64_t head;  // oldest item
    std::uint64_t tail;  // past the newest item
    // Under the lock. The overflow area is a ring of its own: items are
    // placed after the newest one, or at its start when they do not fit
    // before its end, and their bytes are free again as each is taken. Both
    // offsets go back to 0 whenever it empties, and pages past two items
    // that a backlog reached go back to the system then.
    std::uint64_t overflow_head;   // start of the oldest item's bytes
    std::uint64_t overflow_tail;   // past the newest item's bytes
    std::uint64_t overflow_reach;  // past the furthest bytes used since it last emptied
    std::uint64_t overflow_items;
    std::atomic<std::uint64_t> items;  // items in the ring
    // Items put and not yet taken, including those still in a process's
    // local buffer. A bounded put changes it only under the lock.
    std::atomic<std::int64_t> count;
    std::atomic<std::uint32_t> damaged;
    // Futex words: bumped under the lock when an item arrives / is taken.
    std::atomic<std::uint32_t> put_seq;
    std::atomic<std::uint32_t> put_waiters;
    std::atomic<std::uint32_t> take_seq;
    std::atomic<std::uint32_t> take_waiters;
};

void wake_if_waited(std::atomic<std::uint32_t>& seq, std::atomic<std::uint32_t>& waiters) {
    if (waiters.load() != 0) futex_wake_all(seq);
}

void wake_everyone(QueueHeader& h) {
    h.put_seq.fetch_add(1);
    h.take_seq.fetch_add(1);
    futex_wake_all(h.put_seq);
    futex_wake_all(h.take_seq);
}

[[noreturn]] void damaged(const char* why) { throw QueueDamaged(std::string("queue damaged: ") + why); }

// The queue's shared lock, held for the life of the object.
class Locked {
public:
    explicit Locked(QueueHeader& h) : h_(h) {
        const int rc = pthread_mutex_lock(&h.lock);
        if (rc == EOWNERDEAD) {
            // Not made consistent again: every later lock fails at once.
            h.damaged.store(1);
            pthread_mutex_unlock(&h.lock);
            wake_everyone(h);
            damaged("a process died while using it");
        }
        if (rc == ENOTRECOVERABLE) damaged("a process died while using it");
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "queue lock");
        held_ = true;
        if (h.damaged.load()) {
            unlock();
            damaged("its shared state is inconsistent");
        }
    }
    ~Locked() { unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    void unlock() {
        if (held_) pthread_mutex_unlock(&h_.lock);
        held_ = false;
    }

private:
    QueueHeader& h_;
    bool held_ = false;
};

// Waits on a futex word for at most the deadline, and never longer than
// the death-check interval.
void wait_for_change(std::atomic<std::uint32_t>& seq, std::uint32_t seen, const Deadline& deadline) {
    double slice = kDeathCheckSeconds;
    if (auto left = deadline.remaining()) slice = std::min(slice, *left);
    if (slice > 0) futex_wait(seq, seen, slice);
}

// `n` fewer items counted, never below zero.
void uncount(QueueHeader& h, std::int64_t n) {
    std::int64_t v = h.count.load();
    while (n > 0 && v > 0) {
        const std::int64_t next = v > n ? v - n : 0;
        if (h.count.compare_exchange_weak(v, next)) return;
    }
}

std::atomic<bool>& qsize_flag() {
    static std::atomic<bool> flag{true};
    return flag;
}

}  // namespace

struct Queue::Impl {
    Impl(std::shared_ptr<SharedMemory> m, std::shared_ptr<SharedMemory> o)
        : mem(std::move(m)),
          overflow_mem(std::move(o)),
          h(*reinterpret_cast<QueueHeader*>(mem->data())),
          ring(mem->ring()),
          overflow(overflow_mem ? overflow_mem->data() : nullptr) {}
    ~Impl() { finish(); }

    std::shared_ptr<SharedMemory> mem;
    std::shared_ptr<SharedMemory> overflow_mem;  // none when every item fits the ring
    QueueHeader& h;
    unsigned char* ring;
    unsigned char* overflow;

    // This process's side: the local buffer and its feeder thread.
    std::mutex mu;
    std::condition_variable wake_feeder;
    std::condition_variable drained;
    std::deque<std::string> buffer;  // the front item is the one being written
    // Buffers of items written out, kept for the next items: a stream that
    // waits for room keeps encoding into the same pages instead of new ones
    // (which the allocator may give back between items, so that every page
    // of every item would fault again).
    std::vector<std::string> spare;
    bool writing = false;
    bool closed = false;
    bool cancelled = false;
    bool stopping = false;
    std::atomic<bool> dropping{false};
    std::thread feeder;

    bool bounded() const { return h.maxsize > 0; }

    void check_usable() const {
        if (h.damaged.load()) damaged("its shared state is inconsistent");
    }

    // Under the shared lock: appends an item of `len` bytes when the ring
    // (and, for an item larger than the ring, the overflow area) has room,
    // its bytes written by `fill` where they go; false when there is none.
    template <typename Fill>
    bool try_place(std::uint64_t len, Fill&& fill) {
        const std::uint64_t room = h.capacity - (h.tail - h.head);
        unsigned char* at = ring + h.tail % h.capacity;
        if (frame_bytes(len) <= h.capacity) {
            if (frame_bytes(len) > room) return false;
            start_lap_early(frame_bytes(len), at);
            std::memcpy(at, &len, kFrameHeader);
            fill(at + kFrameHeader);
            h.tail += frame_bytes(len);
        } else {
            std::uint64_t offset = 0;
            if (kOverflowFrame > room || !overflow_room(padded(len), offset)) return false;
            const std::uint64_t word = len | kOverflowBit;
            fill(overflow + offset);
            std::memcpy(at, &word, kFrameHeader);
            std::memcpy(at + kFrameHeader, &offset, 8);
            h.overflow_tail = offset + padded(len);
            h.overflow_reach = std::max(h.overflow_reach, h.overflow_tail);
            h.overflow_items += 1;
            h.tail += kOverflowFrame;
        }
        h.items.fetch_add(1);
        h.put_seq.fetch_add(1);
        return true;
    }

    // Under the shared lock: where an item of `need` bytes goes in the
    // overflow area (`offset`), false when it has no room for it now. Free
    // are the bytes after the newest item up to the oldest one, going round
    // the area's end; an item never wraps, so one that does not fit before
    // the end goes to the start, and the bytes it leaves at the end are
    // free again once the oldest item has passed them.
    bool overflow_room(std::uint64_t need, std::uint64_t& offset) const {
        const std::uint64_t cap = h.overflow_capacity, head = h.overflow_head, tail = h.overflow_tail;
        if (h.overflow_items == 0 || tail > head) {
            if (need <= cap - tail) {
                offset = tail;
                return true;
            }
            offset = 0;
            return h.overflow_items != 0 && need <= head;
        }
        offset = tail;
        return tail < head && need <= head - tail;
    }

    // Under the shared lock: moves the tail to the start of the ring's next
    // lap when the items lie in one stretch short of the lap's end and the
    // free bytes before the oldest one hold this item of `frame` bytes twice
    // (so the ring can still take another after it). Leaves `at` where the
    // item goes.
    void start_lap_early(std::uint64_t frame, unsigned char*& at) {
        const std::uint64_t pos = h.tail % h.capacity;
        const std::uint64_t first = h.head % h.capacity;
        if (h.tail == h.head || pos <= first || 2 * frame > first) return;
        const std::uint64_t skip = h.capacity - pos;
        const std::uint64_t word = skip | kSkipBit;
        std::memcpy(at, &word, kFrameHeader);
        h.tail += skip;
        at = ring;
    }

    // Under the shared lock: the head past the end of a lap left early.
    void pass_lap_end() {
        const std::uint64_t used = h.tail - h.head;
        if (used < kFrameHeader || used > h.capacity) return;
        std::uint64_t word = 0;
        std::memcpy(&word, ring + h.head % h.capacity, kFrameHeader);
        if ((word & (kSkipBit | kOverflowBit)) != kSkipBit) return;
        const std::uint64_t skip = word & ~kSkipBit;
        // An item always follows the lap's end.
        if (skip != h.capacity - h.head % h.capacity || skip + kFrameHeader > used) {
            h.damaged.store(1);
            damaged("its shared state is inconsistent");
        }
        h.head += skip;
    }

    bool try_write(const std::string& bytes) {
        return try_place(bytes.size(), [&](unsigned char* to) { std::memcpy(to, bytes.data(), bytes.size()); });
    }

    // Where the oldest item lies: its frame header, read under the shared
    // lock, and the length and place in the overflow region it gives.
    struct OldestFrame {
        bool outside = false;       // the item lies in the overflow region
        std::uint64_t len = 0;      // its encoded bytes
        std::uint64_t frame = 0;    // the ring bytes its frame takes
        std::uint64_t offset = 0;   // its place in the overflow region
    };
    OldestFrame oldest_frame(std::uint64_t used, const unsigned char* at) const {
        OldestFrame f;
        std::uint64_t word = 0;
        if (used >= kFrameHeader && used <= h.capacity) std::memcpy(&word, at, kFrameHeader);
        f.outside = (word & kOverflowBit) != 0;
        f.len = word & ~kOverflowBit;
        f.frame = f.outside ? kOverflowFrame : frame_bytes(f.len);
        if (f.outside && used >= kOverflowFrame) std::memcpy(&f.offset, at + kFrameHeader, 8);
        return f;
    }

    // Whether the frame fits what the shared state says the queue holds.
    bool consistent(const OldestFrame& f, std::uint64_t used) const {
        if (used < kFrameHeader || used > h.capacity || f.len > h.limit || f.frame > used) return false;
        if (!f.outside) return true;
        return h.overflow_items != 0 && f.offset <= h.overflow_capacity &&
               padded(f.len) <= h.overflow_capacity - f.offset;
    }

    // An item of `len` bytes at `offset` in the overflow region is taken:
    // its bytes are free. Once the last one is gone the next starts afresh,
    // and pages past two items of this size go back to the system: a stream
    // whose reader keeps up reuses the first ones, and one with a backlog
    // keeps going round the pages it has (giving them back each time would
    // cost the writer a fault on every page of every item).
    void overflow_taken(std::uint64_t offset, std::uint64_t len) {
        h.overflow_head = offset + padded(len);
        if (--h.overflow_items != 0) return;
        const std::uint64_t keep = 2 * padded(len);
        if (h.overflow_reach > keep) overflow_mem->discard(keep, h.overflow_reach - keep);
        h.overflow_head = h.overflow_tail = h.overflow_reach = 0;
    }

    // Under the shared lock: removes the oldest item and decodes it. A
    // damaged item is removed and reported; broken framing marks the whole
    // queue damaged.
    // The oldest item, decoded unless `decode` is false (then none).
    Value take(std::string& error, bool decode_it = true) {
        pass_lap_end();
        const std::uint64_t used = h.tail - h.head;
        const unsigned char* at = ring + h.head % h.capacity;
        const OldestFrame f = oldest_frame(used, at);
        if (!consistent(f, used)) {
            h.damaged.store(1);
            damaged("its shared state is inconsistent");
        }
        Value v;
        try {
            if (decode_it) v = decode(f.outside ? overflow + f.offset : at + kFrameHeader, f.len);
        } catch (const DecodeError& e) {
            error = e.what();
        }
        h.head += f.frame;
        if (h.head == h.tail) h.head = h.tail = 0;
        if (f.outside) overflow_taken(f.offset, f.len);
        h.items.fetch_sub(1);
        uncount(h, 1);
        h.take_seq.fetch_add(1);
        return v;
    }

    // Counts a new item; a bounded queue first makes room, by dropping its
    // oldest item undecoded when it is kept that way, else by waiting.
    void reserve(bool block, const Deadline& deadline) {
        if (!bounded()) {
            h.count.fetch_add(1);
            return;
        }
        for (;;) {
            std::uint32_t seen;
            {
                Locked lock(h);
                if (h.count.load() < h.maxsize) {
                    h.count.fetch_add(1);
                    return;
                }
                if (h.drop_oldest != 0 && h.items.load() > 0) {
                    std::string unused;
                    take(unused, false);
                    h.count.fetch_add(1);
                    return;
                }
                if (!block || deadline.expired()) throw Full();
                seen = h.take_seq.load();
                h.take_waiters.fetch_add(1);
            }
            wait_for_change(h.take_seq, seen, deadline);
            h.take_waiters.fetch_sub(1);
        }
    }

    void unreserve() {
        try {
            Locked lock(h);
            uncount(h, 1);
            h.take_seq.fetch_add(1);
            lock.unlock();
            wake_if_waited(h.take_seq, h.take_waiters);
        } catch (const std::exception&) {
            // A damaged queue keeps no count that matters.
        }
    }

    // Hands a counted item of `len` encoded bytes on: encoded straight into
    // the ring when nothing of this process is waiting before it and there
    // is room (no copy of its bytes is made on the way), else encoded into
    // the local buffer for the feeder.
    void send(const Value& item, std::size_t len) {
        std::unique_lock lock(mu);
        if (buffer.empty()) {
            Locked shared(h);
            if (try_place(len, [&](unsigned char* to) { encode_to(item, to); })) {
                shared.unlock();
                wake_if_waited(h.put_seq, h.put_waiters);
                return;
            }
        }
        std::string bytes;
        if (!spare.empty()) {
            bytes = std::move(spare.back());
            spare.pop_back();
            bytes.clear();  // keeps its memory
        }
        encode_into(item, bytes);
        buffer.push_back(std::move(bytes));
        if (!feeder.joinable()) feeder = std::thread([this] { feed(); });
        wake_feeder.notify_one();
    }

    void feed() {
        pthread_setname_np(pthread_self(), "queue-feeder");
        std::unique_lock lock(mu);
        for (;;) {
            wake_feeder.wait(lock, [&] { return stopping || !buffer.empty(); });
            if (buffer.empty()) return;
            writing = true;
            const std::string& item = buffer.front();  // stays put: only the feeder pops
            lock.unlock();
            const bool written = write_waiting(item);
            lock.lock();
            writing = false;
            if (written) {
                if (spare.size() < kSpareBuffers) spare.push_back(std::move(buffer.front()));
                buffer.pop_front();
            } else {
                drop_buffer();
            }
            if (buffer.empty()) drained.notify_all();
        }
    }

    // Writes the item once the ring has room. False when the items are to
    // be dropped or the queue is damaged.
    bool write_waiting(const std::string& item) {
        const Deadline forever(std::nullopt);
        for (;;) {
            if (dropping.load()) return false;
            std::uint32_t seen;
            try {
                Locked shared(h);
                if (try_write(item)) {
                    shared.unlock();
                    wake_if_waited(h.put_seq, h.put_waiters);
                    return true;
                }
                seen = h.take_seq.load();
                h.take_waiters.fetch_add(1);
            } catch (const std::exception&) {
                return false;
            }
            wait_for_change(h.take_seq, seen, forever);
            h.take_waiters.fetch_sub(1);
        }
    }

    // With `mu` held: forgets the buffered items and their count.
    void drop_buffer() {
        const auto n = static_cast<std::int64_t>(buffer.size());
        buffer.clear();
        if (n == 0) return;
        try {
            Locked shared(h);
            uncount(h, n);
            h.take_seq.fetch_add(1);
            shared.unlock();
            wake_if_waited(h.take_seq, h.take_waiters);
        } catch (const std::exception&) {
        }
    }

    void join() {
        std::unique_lock lock(mu);
        drained.wait(lock, [&] { return cancelled || (buffer.empty() && !writing); });
    }

    // Exit of this process (or of the last copy of the queue in it): writes
    // the buffered items out, or drops them after cancel_join_thread(), and
    // ends the feeder.
    void finish() {
        std::unique_lock lock(mu);
        drained.wait(lock, [&] { return cancelled || (buffer.empty() && !writing); });
        if (cancelled) {
            dropping.store(true);
            if (writing) {
                // Ends the feeder's wait for room (other waiters just look again).
                h.take_seq.fetch_add(1);
                futex_wake_all(h.take_seq);
            } else {
                drop_buffer();
            }
        }
        stopping = true;
        wake_feeder.notify_all();
        lock.unlock();
        if (feeder.joinable()) feeder.join();
        lock.lock();
        stopping = false;
        dropping.store(false);
    }
};

namespace {

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

std::vector<std::weak_ptr<Queue::Impl>>& live_queues() {
    static std::vector<std::weak_ptr<Queue::Impl>> v;
    return v;
}

void enroll(const std::shared_ptr<Queue::Impl>& impl) {
    std::lock_guard lock(registry_mutex());
    auto& v = live_queues();
    std::erase_if(v, [](const auto& w) { return w.expired(); });
    v.push_back(impl);
}

std::map<std::string, QueueLoader>& queue_kinds() {
    static std::map<std::string, QueueLoader> kinds{
        {"Queue", [](ArgReader& r, const Value& desc) -> QueuePtr { return Queue::load(r, desc); }}};
    return kinds;
}

}  // namespace

Queue::Queue(std::int64_t maxsize, std::size_t buffer_bytes, std::size_t ring_bytes, WhenFull when_full) {
    if (buffer_bytes == 0) throw std::invalid_argument("a queue needs a buffer of at least one byte");
    if (buffer_bytes > kMaxBufferBytes || ring_bytes > kMaxBufferBytes) throw std::length_error("queue buffer too large");
    const std::size_t whole = frame_bytes(buffer_bytes);
    auto mem = SharedMemory::create("corvane-queue", sizeof(QueueHeader),
                                    ring_bytes == 0 ? whole : std::min<std::size_t>(ring_bytes, whole));
    // Room for the largest item outside the ring, when the ring cannot hold
    // it; pages are taken only while items are there.
    std::shared_ptr<SharedMemory> overflow;
    if (whole > mem->ring_bytes()) overflow = SharedMemory::create("corvane-queue-overflow", padded(buffer_bytes));
    auto* h = new (mem->data()) QueueHeader{};
    h->magic = kQueueMagic;
    h->capacity = mem->ring_bytes();
    h->limit = buffer_bytes;
    h->overflow_capacity = overflow ? overflow->bytes() : 0;
    h->maxsize = maxsize > 0 ? maxsize : 0;
    h->drop_oldest = when_full == WhenFull::DropOldest ? 1 : 0;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    const int rc = pthread_mutex_init(&h->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "queue lock");
    impl_ = std::make_shared<Impl>(std::move(mem), std::move(overflow));
    enroll(impl_);
}

Queue::Queue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) { enroll(impl_); }

Queue::~Queue() = default;

void Queue::put(const Value& item, bool block, Timeout timeout) {
    Impl& q = *impl_;
    {
        std::lock_guard lock(q.mu);
        if (q.closed) throw QueueClosed();
    }
    q.check_usable();
    const Deadline deadline(block ? timeout : std::nullopt);
    const std::size_t len = encoded_size(item);
    if (len > q.h.limit)
        throw std::length_error("an item of " + std::to_string(len) + " bytes does not fit a queue buffer of " +
                                std::to_string(q.h.limit) + " bytes");
    q.reserve(block, deadline);
    try {
        q.send(item, len);
    } catch (...) {
        q.unreserve();
        throw;
    }
}

Value Queue::get(bool block, Timeout timeout) {
    Impl& q = *impl_;
    QueueHeader& h = q.h;
    const Deadline deadline(block ? timeout : std::optional<double>(0.0));
    for (;;) {
        std::uint32_t seen;
        {
            Locked lock(h);
            if (h.items.load() > 0) {
                std::string error;
                Value v = q.take(error);
                lock.unlock();
                wake_if_waited(h.take_seq, h.take_waiters);
                if (!error.empty()) throw QueueDamaged(error);
                return v;
            }
            if (!block || deadline.expired()) throw Empty();
            seen = h.put_seq.load();
            h.put_waiters.fetch_add(1);
        }
        wait_for_change(h.put_seq, seen, deadline);
        h.put_waiters.fetch_sub(1);
    }
}

std::optional<Value> PipelineQueue::get_newest_nowait(std::int64_t* dropped) {
    std::optional<Value> newest;
    std::int64_t taken = 0;
    try {
        while (!empty()) {
            newest = get_nowait();
            ++taken;
        }
    } catch (const Empty&) {
    }
    if (dropped != nullptr) *dropped = std::max<std::int64_t>(0, taken - 1);
    return newest;
}

std::optional<Value> Queue::get_newest_nowait(std::int64_t* dropped) {
    Impl& q = *impl_;
    QueueHeader& h = q.h;
    if (dropped != nullptr) *dropped = 0;
    std::string error;
    Value v;
    {
        Locked lock(h);
        const std::int64_t waiting = h.items.load();
        if (waiting <= 0) return std::nullopt;
        for (std::int64_t i = 0; i + 1 < waiting; ++i) q.take(error, false);
        v = q.take(error);
        lock.unlock();
        if (dropped != nullptr) *dropped = waiting - 1;
    }
    wake_if_waited(h.take_seq, h.take_waiters);
    if (!error.empty()) throw QueueDamaged(error);
    return v;
}

bool Queue::empty() {
    Locked lock(impl_->h);
    return impl_->h.items.load() == 0;
}

bool Queue::full() {
    impl_->check_usable();
    return impl_->bounded() && impl_->h.count.load() >= impl_->h.maxsize;
}

std::int64_t Queue::qsize() {
    if (!qsize_supported()) throw NotImplementedError("the size of a queue cannot be read on this platform");
    impl_->check_usable();
    return std::max<std::int64_t>(0, impl_->h.count.load());
}

void Queue::close() {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
}

void Queue::join_thread() { impl_->join(); }

void Queue::cancel_join_thread() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->cancelled = true;
    }
    impl_->drained.notify_all();
}

std::int64_t Queue::maxsize() const { return impl_->h.maxsize; }

Value Queue::save(ArgWriter& w) const {
    Dict desc{{"kind", "Queue"}, {"maxsize", static_cast<long long>(impl_->h.maxsize)}};
    impl_->mem->describe(w, desc);
    if (impl_->overflow_mem) {
        Dict overflow;
        impl_->overflow_mem->describe(w, overflow);
        desc.set("overflow", std::move(overflow));
    }
    return desc;
}

std::shared_ptr<Queue> Queue::load(ArgReader& r, const Value& desc) {
    const Dict& d = expect_kind(desc, "Queue");
    auto mem = SharedMemory::from_description(r, d);
    std::shared_ptr<SharedMemory> overflow;
    if (const Value* o = d.find("overflow")) {
        if (!o->is_dict()) throw std::invalid_argument("received memory is not a queue");
        overflow = SharedMemory::from_description(r, o->as_dict());
    }
    const auto* h = reinterpret_cast<const QueueHeader*>(mem->data());
    const std::uint64_t outside = overflow ? overflow->bytes() : 0;
    if (mem->bytes() < sizeof(QueueHeader) || h->magic != kQueueMagic || h->capacity != mem->ring_bytes() ||
        h->capacity < kOverflowFrame || h->overflow_capacity != outside ||
        (frame_bytes(h->limit) > h->capacity && padded(h->limit) > outside))
        throw std::invalid_argument("received memory is not a queue");
    return std::shared_ptr<Queue>(new Queue(std::make_shared<Impl>(std::move(mem), std::move(overflow))));
}

void set_qsize_supported(bool supported) { qsize_flag().store(supported); }

bool qsize_supported() { return qsize_flag().load(); }

void register_queue_kind(const std::string& kind, QueueLoader loader) {
    std::lock_guard lock(registry_mutex());
    queue_kinds()[kind] = std::move(loader);
}

QueuePtr load_queue(ArgReader& r, const Value& desc) {
    const Value* kind = desc.is_dict() ? desc.as_dict().find("kind") : nullptr;
    if (!kind || !kind->is_text()) throw std::invalid_argument("a queue description names no kind");
    QueueLoader loader;
    {
        std::lock_guard lock(registry_mutex());
        const auto it = queue_kinds().find(kind->as_text());
        if (it == queue_kinds().end()) throw std::invalid_argument("unknown queue kind '" + kind->as_text() + "'");
        loader = it->second;
    }
    return loader(r, desc);
}

void flush_all_queues() {
    std::vector<std::shared_ptr<Queue::Impl>> live;
    {
        std::lock_guard lock(registry_mutex());
        for (const auto& w : live_queues())
            if (auto impl = w.lock()) live.push_back(std::move(impl));
    }
    for (const auto& impl : live) impl->finish();
}

}  // namespace host

namespace host::queue_hooks {

void hold_lock(Queue& q) {
    ArgWriter w;
    const Value desc = q.save(w);
    ArgReader r(w.args(), w.fds());
    // Kept mapped for the rest of the process.
    static std::shared_ptr<SharedMemory> mem;
    mem = SharedMemory::from_description(r, desc.as_dict());
    pthread_mutex_lock(&reinterpret_cast<QueueHeader*>(mem->data())->lock);
}

}  // namespace host::queue_hooks
