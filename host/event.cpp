/*
 * Keeps an event as one 32-bit flag in shared memory and sleeps on that flag through futex calls.
 * Saving describes the memory for another process, and loading checks its size and magic number
 * before the flag is used.
 */
#include "host/event.h"

#include <atomic>
#include <stdexcept>

#include "host/shm.h"

namespace host {

namespace {

constexpr std::uint32_t kEventMagic = 0x544e5645;  // "EVNT"

struct EventLayout {
    std::uint32_t magic;
    std::atomic<std::uint32_t> flag;  // 0 clear, 1 set; the futex word
};

std::atomic<std::uint32_t>& flag(const std::shared_ptr<SharedMemory>& mem) {
    return reinterpret_cast<EventLayout*>(mem->data())->flag;
}

}  // namespace

Event::Event() : mem_(SharedMemory::create("corvane-event", sizeof(EventLayout))) {
    new (mem_->data()) EventLayout{kEventMagic, {0}};
}

Event::Event(std::shared_ptr<SharedMemory> mem) : mem_(std::move(mem)) {
    if (mem_->bytes() < sizeof(EventLayout) || reinterpret_cast<EventLayout*>(mem_->data())->magic != kEventMagic)
        throw std::invalid_argument("received memory is not an event");
}

void Event::set() {
    // The exchange returns the old value, so only the call that turns 0 into 1 wakes the waiters.
    if (flag(mem_).exchange(1) == 0) futex_wake_all(flag(mem_));
}

void Event::clear() { flag(mem_).store(0); }

bool Event::is_set() const { return flag(mem_).load() != 0; }

bool Event::wait(std::optional<double> timeout) const {
    const Deadline deadline(timeout);
    // The flag is tested again after each futex return, so a waiter that finds it still clear goes
    // on for the time left.
    while (!is_set()) {
        const auto left = deadline.remaining();
        if (left && *left <= 0) break;
        futex_wait(flag(mem_), 0, left);
    }
    return is_set();
}

Value Event::save(ArgWriter& w) const {
    Dict desc{{"kind", "Event"}};
    mem_->describe(w, desc);
    return desc;
}

std::shared_ptr<Event> Event::load(ArgReader& r, const Value& desc) {
    return std::shared_ptr<Event>(new Event(SharedMemory::from_description(r, expect_kind(desc, "Event"))));
}

}  // namespace host
